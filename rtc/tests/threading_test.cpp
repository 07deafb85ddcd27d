// The threading contract: callbacks on the library thread only, API calls
// from anywhere (also under a lock that callbacks take), deletes that end
// all callbacks, and clean-up with live objects.
#include "rtc_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

namespace {

class Threading : public ::testing::Test {
protected:
    void SetUp() override {
        rtcInitLogger(RTC_LOG_WARNING, nullptr);
        server = make_server(echo_on_client, nullptr, &port);
        ASSERT_GT(server, 0);
    }
    void TearDown() override { rtcCleanup(); }

    RecorderPool recorders;
    int server = -1;
    uint16_t port = 0;
};

// ---- Deleting from inside the object's own callback -------------------------

struct SelfDelete {
    std::atomic<int> deleted_id{0};
    std::atomic<int> delete_result{1};
    std::atomic<int> calls_after_delete{0};
    Recorder done;
};

void self_delete_on_message(int ws, const char*, int, void* ptr) {
    auto* state = static_cast<SelfDelete*>(ptr);
    if (state->deleted_id.load() == ws) {
        state->calls_after_delete++;
        return;
    }
    state->delete_result = rtcDeleteWebSocket(ws);
    state->deleted_id = ws;
    recorder_on_open(ws, &state->done);  // signals the test
}

void self_delete_on_closed(int ws, void* ptr) {
    auto* state = static_cast<SelfDelete*>(ptr);
    if (state->deleted_id.load() == ws) state->calls_after_delete++;
}

TEST_F(Threading, CallbackDeletesItsOwnObject) {
    SelfDelete state;
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    rtcSetUserPointer(ws, &state);
    rtcSetMessageCallback(ws, self_delete_on_message);
    rtcSetClosedCallback(ws, self_delete_on_closed);
    rtcSetOpenCallback(ws, [](int id, void*) {
        // Several echoes are in flight when the first one deletes.
        for (int i = 0; i < 20; i++) rtcSendMessage(id, "x", 1);
    });
    ASSERT_TRUE(state.done.wait([&] { return state.done.opens == 1; }));
    EXPECT_EQ(state.delete_result.load(), 0);
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_INVALID);
    // A later round trip on another socket shows the loop kept running and
    // nothing more reached the deleted one.
    Recorder& other = recorders.make();
    int probe = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(probe, &other);
    ASSERT_TRUE(other.wait([&] { return other.opens == 1; }));
    ASSERT_EQ(rtcSendMessage(probe, "probe", -1), 0);
    ASSERT_TRUE(other.wait([&] { return other.messages.size() == 1; }));
    EXPECT_EQ(state.calls_after_delete.load(), 0);
}

// ---- The networking layer's lock pattern -------------------------------------

struct Link {
    std::recursive_mutex peer_lock;
    std::atomic<int> echoes{0};
    std::atomic<int> ws{-1};
};

void locked_on_message(int id, const char*, int size, void* ptr) {
    auto* link = static_cast<Link*>(ptr);
    std::lock_guard<std::recursive_mutex> guard(link->peer_lock);
    // Library calls under the lock, from the library thread.
    rtcSetUserPointer(id, link);
    if (size >= 0) link->echoes++;
}

TEST_F(Threading, MainThreadSendsWhileCallbacksWaitForItsLock) {
    Link link;
    Recorder& opened = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    link.ws = ws;
    rtcSetUserPointer(ws, &opened);
    rtcSetOpenCallback(ws, recorder_on_open);
    ASSERT_TRUE(opened.wait([&] { return opened.opens == 1; }));
    rtcSetUserPointer(ws, &link);
    rtcSetMessageCallback(ws, locked_on_message);

    constexpr int ROUNDS = 200;
    // Everything the main thread does runs under peer_lock, long enough for
    // the library thread to block on it inside a callback. Any API call that
    // waited for the library thread would hang here.
    auto work = std::async(std::launch::async, [&] {
        for (int round = 0; round < ROUNDS; round++) {
            std::lock_guard<std::recursive_mutex> guard(link.peer_lock);
            char byte = static_cast<char>(round);
            if (rtcSendMessage(ws, &byte, 1) != 0) return false;
            rtcSetMessageCallback(ws, locked_on_message);
            rtcSetUserPointer(ws, &link);
            if (!rtcIsOpen(ws)) return false;
            if (round % 50 == 0) {
                // Creating and deleting other objects under the lock too.
                int extra = rtcCreateWebSocket(local_url(port).c_str());
                if (extra <= 0 || rtcDeleteWebSocket(extra) != 0) return false;
            }
            std::this_thread::yield();
        }
        return true;
    });
    ASSERT_EQ(work.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(work.get());
    for (int i = 0; i < 3000 && link.echoes.load() < ROUNDS; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(link.echoes.load(), ROUNDS);
    rtcCleanup();  // before link goes out of scope
}

// ---- No callback after delete --------------------------------------------------

struct Watched {
    std::atomic<bool> deleted{false};
    std::atomic<int> late_calls{0};
    std::atomic<int> calls{0};
    std::atomic<bool> in_callback{false};
};

void watched_note(void* ptr) {
    auto* watched = static_cast<Watched*>(ptr);
    watched->in_callback = true;
    watched->calls++;
    if (watched->deleted.load()) watched->late_calls++;
    // Keep the window open a little so deletes often land mid-callback.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (watched->deleted.load()) watched->late_calls++;
    watched->in_callback = false;
}

void watched_on_message(int id, const char* message, int size, void* ptr) {
    watched_note(ptr);
    rtcSendMessage(id, message, size);  // keeps the echo going
}

TEST_F(Threading, NoCallbackRunsAfterDeleteReturns) {
    constexpr int SOCKETS = 20;
    std::vector<std::unique_ptr<Watched>> watched;
    for (int i = 0; i < SOCKETS; i++) {
        watched.push_back(std::make_unique<Watched>());
        Watched* w = watched.back().get();
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        ASSERT_GT(ws, 0);
        rtcSetUserPointer(ws, w);
        rtcSetMessageCallback(ws, watched_on_message);
        rtcSetClosedCallback(ws, [](int, void* ptr) { watched_note(ptr); });
        rtcSetErrorCallback(ws, [](int, const char*, void* ptr) { watched_note(ptr); });
        rtcSetOpenCallback(ws, [](int id, void* ptr) {
            watched_note(ptr);
            for (int k = 0; k < 4; k++) rtcSendMessage(id, "ping-pong", -1);
        });
        // Let traffic flow, then delete at an arbitrary moment.
        for (int spin = 0; spin < 2000 && w->calls.load() < 10 + i; spin++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(rtcDeleteWebSocket(ws), 0);
        w->deleted = true;
        EXPECT_FALSE(w->in_callback.load());
    }
    // Give any stray callback time to show up on another socket's traffic.
    Recorder& probe = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(ws, &probe);
    ASSERT_TRUE(probe.wait([&] { return probe.opens == 1; }));
    ASSERT_EQ(rtcSendMessage(ws, "last", -1), 0);
    ASSERT_TRUE(probe.wait([&] { return probe.messages.size() == 1; }));
    for (const auto& w : watched) {
        EXPECT_GT(w->calls.load(), 0);
        EXPECT_EQ(w->late_calls.load(), 0);
    }
}

TEST_F(Threading, DeleteFromAnotherThreadWaitsForTheRunningCallback) {
    struct Slow {
        std::atomic<bool> running{false};
        std::atomic<bool> entered{false};
        std::atomic<bool> deleting{false};
    } slow;
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    rtcSetUserPointer(ws, &slow);
    rtcSetOpenCallback(ws, [](int, void* ptr) {
        auto* s = static_cast<Slow*>(ptr);
        s->running = true;
        s->entered = true;
        // Stay inside until the main thread is about to delete, then a little
        // longer, so that the delete meets a running callback.
        for (int i = 0; i < 15000 && !s->deleting.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s->running = false;
    });
    for (int i = 0; i < 1500 && !slow.entered.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(slow.entered.load());
    slow.deleting = true;
    EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
    EXPECT_FALSE(slow.running.load());
}

// ---- The networking layer's teardown: delete, then free the record at once ----

struct PeerRecord {
    std::recursive_mutex* peer_lock;
    std::atomic<int>* live_calls;
    int magic;
};

constexpr int PEER_MAGIC = 0x5eed;

void peer_on_message(int id, const char* message, int size, void* ptr) {
    auto* record = static_cast<PeerRecord*>(ptr);
    std::lock_guard<std::recursive_mutex> guard(*record->peer_lock);
    // A freed record shows up here under AddressSanitizer, and as a wrong
    // magic value without it.
    if (record->magic != PEER_MAGIC) std::abort();
    (*record->live_calls)++;
    rtcSendMessage(id, message, size);
}

TEST_F(Threading, RecordsFreedRightAfterDeleteAreNeverTouchedAgain) {
    std::recursive_mutex peer_lock;
    std::atomic<int> live_calls{0};
    std::atomic<bool> stop{false};
    std::mutex ids_lock;
    std::vector<int> ids;
    // Other threads send on every live socket under peer_lock meanwhile.
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; t++) {
        senders.emplace_back([&] {
            while (!stop.load()) {
                std::vector<int> now;
                {
                    std::lock_guard<std::mutex> guard(ids_lock);
                    now = ids;
                }
                for (int id : now) {
                    std::lock_guard<std::recursive_mutex> guard(peer_lock);
                    rtcSendMessage(id, "s", 1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    constexpr int ROUNDS = 40;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int round = 0; round < ROUNDS && std::chrono::steady_clock::now() < deadline; round++) {
        auto* record = new PeerRecord{&peer_lock, &live_calls, PEER_MAGIC};
        int ws;
        {
            std::lock_guard<std::recursive_mutex> guard(peer_lock);
            ws = rtcCreateWebSocket(local_url(port).c_str());
            ASSERT_GT(ws, 0);
            rtcSetUserPointer(ws, record);
            rtcSetMessageCallback(ws, peer_on_message);
            rtcSetOpenCallback(ws, [](int id, void*) { rtcSendMessage(id, "first", -1); });
        }
        {
            std::lock_guard<std::mutex> guard(ids_lock);
            ids.push_back(ws);
        }
        int target = live_calls.load() + 5 + round % 7;
        for (int i = 0; i < 5000 && live_calls.load() < target; i++)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        {
            std::lock_guard<std::mutex> guard(ids_lock);
            ids.erase(std::remove(ids.begin(), ids.end(), ws), ids.end());
        }
        // As the networking layer does: no peer_lock around the delete, and
        // the record is freed as soon as it returns.
        ASSERT_EQ(rtcDeleteWebSocket(ws), 0);
        record->magic = 0;
        delete record;
    }
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_GT(live_calls.load(), ROUNDS * 5);
}

// ---- Deleting from inside another object's callback ----------------------------

struct CrossDelete {
    std::atomic<int> victim{-1};
    std::atomic<bool> victim_deleted{false};
    std::atomic<int> delete_result{1};
    std::atomic<int> victim_calls{0};
    std::atomic<int> victim_late_calls{0};
};

CrossDelete cross;

void victim_on_message(int, const char*, int, void*) {
    cross.victim_calls++;
    if (cross.victim_deleted.load()) cross.victim_late_calls++;
}

void killer_on_message(int, const char* message, int size, void* ptr) {
    if (size < 0 && strcmp(message, "kill") == 0) {
        cross.delete_result = rtcDeleteWebSocket(cross.victim.load());
        cross.victim_deleted = true;
    }
    recorder_on_message(0, message, size, ptr);
}

TEST_F(Threading, DeleteFromAnotherObjectsCallbackDropsEverythingQueued) {
    Recorder& killer_side = recorders.make();
    Recorder& victim_side = recorders.make();
    int killer = rtcCreateWebSocket(local_url(port).c_str());
    int victim = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(killer, &killer_side);
    recorder_attach(victim, &victim_side);
    ASSERT_TRUE(killer_side.wait([&] { return killer_side.opens == 1; }));
    ASSERT_TRUE(victim_side.wait([&] { return victim_side.opens == 1; }));
    cross.victim = victim;
    rtcSetMessageCallback(killer, nullptr);
    rtcSetMessageCallback(victim, nullptr);
    // Both sides' echoes pile up unseen. Then the victim's callback is set,
    // and the killer's right after, so that the killer's message deletes the
    // victim while its echoes are being handed out.
    for (int i = 0; i < 200; i++) ASSERT_EQ(rtcSendMessage(victim, "v", -1), 0);
    ASSERT_TRUE(wait_for_queued_events(victim, 200));
    ASSERT_EQ(rtcSendMessage(killer, "kill", -1), 0);
    ASSERT_TRUE(wait_for_queued_events(killer, 1));
    ASSERT_EQ(rtcSetMessageCallback(victim, victim_on_message), 0);
    ASSERT_EQ(rtcSetMessageCallback(killer, killer_on_message), 0);
    ASSERT_TRUE(killer_side.wait([&] { return killer_side.messages.size() == 1; }));
    ASSERT_TRUE(cross.victim_deleted.load());
    EXPECT_EQ(cross.delete_result.load(), 0);
    // A later round trip shows the loop has moved past anything queued.
    ASSERT_EQ(rtcSendMessage(killer, "after", -1), 0);
    ASSERT_TRUE(killer_side.wait([&] { return killer_side.messages.size() == 2; }));
    EXPECT_EQ(cross.victim_late_calls.load(), 0);
    EXPECT_EQ(rtcSendMessage(victim, "x", 1), RTC_ERR_INVALID);
}

// ---- rtcCleanup from inside a callback -------------------------------------------

struct CleanupInside {
    std::atomic<bool> cleaned{false};
    std::atomic<int> calls_after{0};
};

TEST_F(Threading, CleanupFromACallbackDeletesAllAndTheLibraryGoesOn) {
    CleanupInside state;
    std::vector<int> others;
    std::vector<Recorder*> other_recorders;
    for (int i = 0; i < 3; i++) {
        other_recorders.push_back(&recorders.make());
        others.push_back(rtcCreateWebSocket(local_url(port).c_str()));
        recorder_attach(others.back(), other_recorders.back());
        ASSERT_TRUE(other_recorders.back()->wait([&] { return other_recorders.back()->opens == 1; }));
    }
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    rtcSetUserPointer(ws, &state);
    rtcSetClosedCallback(ws, [](int, void* ptr) { static_cast<CleanupInside*>(ptr)->calls_after++; });
    rtcSetMessageCallback(ws, [](int, const char*, int, void* ptr) {
        auto* s = static_cast<CleanupInside*>(ptr);
        if (s->cleaned.load()) {
            s->calls_after++;
            return;
        }
        rtcCleanup();
        s->cleaned = true;
    });
    rtcSetOpenCallback(ws, [](int id, void*) {
        for (int i = 0; i < 5; i++) rtcSendMessage(id, "x", 1);
    });
    for (int i = 0; i < 1500 && !state.cleaned.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(state.cleaned.load());
    EXPECT_EQ(rtcGetWebSocketServerPort(server), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_INVALID);
    for (int other : others) EXPECT_EQ(rtcSendMessage(other, "x", 1), RTC_ERR_INVALID);
    size_t other_calls = 0;
    for (Recorder* r : other_recorders) {
        std::lock_guard<std::mutex> guard(r->lock);
        other_calls += r->order.size();
    }

    // The library thread carries on: a new server and client work.
    uint16_t new_port = 0;
    ASSERT_GT(make_server(echo_on_client, nullptr, &new_port), 0);
    Recorder& after = recorders.make();
    int again = rtcCreateWebSocket(local_url(new_port).c_str());
    recorder_attach(again, &after);
    ASSERT_TRUE(after.wait([&] { return after.opens == 1; }));
    ASSERT_EQ(rtcSendMessage(again, "again", -1), 0);
    ASSERT_TRUE(after.wait([&] { return after.messages.size() == 1; }));
    EXPECT_EQ(state.calls_after.load(), 0);
    size_t other_calls_now = 0;
    for (Recorder* r : other_recorders) {
        std::lock_guard<std::mutex> guard(r->lock);
        other_calls_now += r->order.size();
    }
    EXPECT_EQ(other_calls_now, other_calls);
}

// ---- Callbacks never run on the caller's stack ---------------------------------

TEST_F(Threading, CallbacksRunOnTheLibraryThreadOnly) {
    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(unused_port()).c_str());
    // The failure is already known by the time the callbacks are set; they
    // still run later, on the library thread.
    ASSERT_TRUE(wait_for_queued_events(ws, 2));
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(client.order, (std::vector<std::string>{"error", "closed"}));
    std::lock_guard<std::mutex> guard(client.lock);
    for (std::thread::id thread : client.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

// ---- Clean-up ---------------------------------------------------------------------

TEST_F(Threading, CleanupWithLiveObjectsReturnsPromptlyAndIdsAreNotReused) {
    std::vector<int> ids;
    std::vector<Recorder*> live;
    for (int i = 0; i < 8; i++) {
        live.push_back(&recorders.make());
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        recorder_attach(ws, live.back());
        ids.push_back(ws);
    }
    for (Recorder* r : live) ASSERT_TRUE(r->wait([&] { return r->opens == 1; }));
    for (int ws : ids) ASSERT_EQ(rtcSendMessage(ws, "in flight", -1), 0);
    int pending = rtcCreateWebSocket(local_url(unused_port()).c_str());
    ASSERT_GT(pending, 0);

    auto start = std::chrono::steady_clock::now();
    rtcCleanup();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10));

    for (int ws : ids) EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcGetWebSocketServerPort(server), RTC_ERR_INVALID);
    size_t calls_at_cleanup = 0;
    for (Recorder* r : live) {
        std::lock_guard<std::mutex> guard(r->lock);
        calls_at_cleanup += r->order.size();
    }

    // The library starts again and keeps counting ids.
    uint16_t new_port = 0;
    int new_server = make_server(echo_on_client, nullptr, &new_port);
    ASSERT_GT(new_server, pending);
    Recorder& after = recorders.make();
    int ws = rtcCreateWebSocket(local_url(new_port).c_str());
    recorder_attach(ws, &after);
    ASSERT_TRUE(after.wait([&] { return after.opens == 1; }));
    ASSERT_EQ(rtcSendMessage(ws, "again", -1), 0);
    ASSERT_TRUE(after.wait([&] { return after.messages.size() == 1; }));
    size_t calls_now = 0;
    for (Recorder* r : live) {
        std::lock_guard<std::mutex> guard(r->lock);
        calls_now += r->order.size();
    }
    EXPECT_EQ(calls_now, calls_at_cleanup);
}

// A callback that outlasts the start of rtcCleanup and creates an object
// meanwhile: clean-up must not leave that object behind.
struct CreatesDuringCleanup {
    std::string url;
    std::atomic<bool> entered{false};
    std::atomic<int> created{0};
};

TEST_F(Threading, CleanupAlsoDeletesObjectsMadeWhileItWaits) {
    CreatesDuringCleanup state;
    state.url = local_url(unused_port());
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    ASSERT_GT(ws, 0);
    rtcSetUserPointer(ws, &state);
    rtcSetOpenCallback(ws, [](int id, void* ptr) {
        auto* s = static_cast<CreatesDuringCleanup*>(ptr);
        s->entered = true;
        // Once rtcCleanup has taken this object's id it waits for this
        // callback to return; create another object meanwhile.
        for (int i = 0; i < 15000 && rtcGetUserPointer(id) != nullptr; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        s->created = rtcCreateWebSocket(s->url.c_str());
    });
    for (int i = 0; i < 1500 && !state.entered.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(state.entered.load());
    rtcCleanup();
    int created = state.created.load();
    ASSERT_GT(created, ws);
    EXPECT_EQ(rtcSendMessage(created, "x", 1), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(created));
    EXPECT_EQ(rtcDeleteWebSocket(created), RTC_ERR_INVALID);
}

// rtcCleanup while another thread keeps creating: every object either is
// gone after it or lives in a library that runs, and so reaches its end.
TEST_F(Threading, ObjectsCreatedDuringCleanupAreGoneOrWork) {
    std::vector<std::unique_ptr<Recorder>> records;
    std::vector<int> ids;
    for (int round = 0; round < 20; round++) {
        uint16_t round_port = 0;
        int round_server = make_server(echo_on_client, nullptr, &round_port);
        ASSERT_GT(round_server, 0);
        std::string url = local_url(round_port);
        std::atomic<bool> stop{false};
        std::mutex made_lock;
        std::thread maker([&] {
            while (!stop.load()) {
                auto recorder = std::make_unique<Recorder>();
                int ws = rtcCreateWebSocket(url.c_str());
                if (ws > 0) recorder_attach(ws, recorder.get());
                std::lock_guard<std::mutex> guard(made_lock);
                ids.push_back(ws);
                records.push_back(std::move(recorder));
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
        rtcCleanup();
        stop = true;
        maker.join();
    }
    // Whatever still exists belongs to a running library: it opens or fails.
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] <= 0 || rtcGetUserPointer(ids[i]) == nullptr) continue;
        Recorder& r = *records[i];
        EXPECT_TRUE(r.wait([&] { return r.opens > 0 || r.closes > 0; }, 5000))
            << "object " << ids[i] << " is stuck";
    }
}

TEST_F(Threading, CreateAndDeleteFromManyThreadsThenCleanupTwice) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            int ws = rtcCreateWebSocket(local_url(port).c_str());
            if (ws <= 0 || rtcSetMessageCallback(ws, echo_on_message) != 0) failures++;
            // Open or not yet: either answer is fine, a bad id is not.
            int sent = rtcSendMessage(ws, "x", -1);
            if (sent != 0 && sent != RTC_ERR_FAILURE) failures++;
            if (rtcDeleteWebSocket(ws) != 0) failures++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    rtcCleanup();
    rtcCleanup();
    EXPECT_EQ(rtcGetWebSocketServerPort(server), RTC_ERR_INVALID);
}

}  // namespace
