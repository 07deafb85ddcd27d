// The loop's timers, which every peer connection's scheduling rests on:
// set, moved sooner or later, cancelled and re-armed from their own fire,
// on the real loop thread; a timer that keeps re-arming itself in the past,
// which must make the loop go round rather than spin in one pass; and a
// thread held up while a datagram comes in, which must be read before the
// next timer judges anything.
#include "loop.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Fired {
    int index;
    uint64_t due;
    uint64_t at;
};

struct Entry {
    LoopTimer timer;
    int index = 0;
    int rearm = 0;  // times to set itself again from its own fire
    std::vector<Fired>* log = nullptr;
};

void entry_fire(LoopTimer* timer) {
    auto* entry = static_cast<Entry*>(timer->owner);
    uint64_t now = loop_now_ms();
    entry->log->push_back({entry->index, timer->due_ms, now});
    if (entry->rearm > 0) {
        entry->rearm--;
        loop_timer_set(timer, now + 10);
    }
    rtc_changed.notify_all();
}

TEST(LoopTimer, EachFiresOnceInDueOrderNeverEarlyAndCancelledOnesNever) {
    constexpr int count = 200;
    std::vector<Entry> entries(count);
    std::vector<Fired> log;
    std::vector<bool> cancelled(count, false);
    std::vector<uint64_t> final_due(count, 0);
    int expected_fires = 0;
    std::unique_lock<std::mutex> lock(rtc_lock);
    ASSERT_TRUE(loop_start(lock, nullptr));
    std::mt19937 rng(20);
    uint64_t start = loop_now_ms();
    for (int i = 0; i < count; i++) {
        Entry& entry = entries[static_cast<size_t>(i)];
        entry.index = i;
        entry.log = &log;
        loop_timer_init(&entry.timer, entry_fire, &entry);
        loop_timer_set(&entry.timer, start + 100 + rng() % 300);
        EXPECT_TRUE(loop_timer_pending(&entry.timer));
    }
    // Every kind of change while they wait: later, sooner, set to the same
    // time, cancelled, cancelled and set again, re-armed from the fire.
    for (int i = 0; i < count; i++) {
        Entry& entry = entries[static_cast<size_t>(i)];
        switch (i % 6) {
        case 0: loop_timer_set(&entry.timer, start + 500 + rng() % 100); break;
        case 1: loop_timer_set(&entry.timer, start + 40 + rng() % 40); break;
        case 2: loop_timer_set(&entry.timer, entry.timer.due_ms); break;
        case 3:
            loop_timer_cancel(&entry.timer);
            EXPECT_FALSE(loop_timer_pending(&entry.timer));
            cancelled[static_cast<size_t>(i)] = true;
            break;
        case 4:
            loop_timer_cancel(&entry.timer);
            loop_timer_set(&entry.timer, start + 200 + rng() % 200);
            break;
        case 5: entry.rearm = 1; break;
        }
        if (!cancelled[static_cast<size_t>(i)]) {
            final_due[static_cast<size_t>(i)] = entry.timer.due_ms;
            expected_fires += 1 + entry.rearm;
        }
    }
    bool all = rtc_changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return static_cast<int>(log.size()) >= expected_fires; });
    // A little longer: nothing more may come.
    rtc_changed.wait_for(lock, std::chrono::milliseconds(100), [] { return false; });
    loop_request_stop();
    lock.unlock();
    loop_stop(loop_now_ms() + 5000);

    ASSERT_TRUE(all) << log.size() << " of " << expected_fires << " fired";
    EXPECT_EQ(static_cast<int>(log.size()), expected_fires);
    std::vector<int> fires(count, 0);
    uint64_t previous_due = 0;
    for (const Fired& fired : log) {
        size_t i = static_cast<size_t>(fired.index);
        EXPECT_FALSE(cancelled[i]) << "cancelled timer " << i << " fired";
        if (fires[i] == 0) {
            EXPECT_EQ(fired.due, final_due[i]) << "timer " << i;
        }
        EXPECT_GE(fired.at, fired.due) << "timer " << i << " fired early";
        EXPECT_GE(fired.due, previous_due) << "timer " << i << " fired out of order";
        previous_due = fired.due;
        fires[i]++;
    }
    for (int i = 0; i < count; i++) {
        size_t at = static_cast<size_t>(i);
        EXPECT_EQ(fires[at], cancelled[at] ? 0 : (i % 6 == 5 ? 2 : 1)) << "timer " << i;
        EXPECT_FALSE(loop_timer_pending(&entries[at].timer));
    }
}

// ---- A timer that re-arms itself at or before now ----------------------------

// A socket that is always readable: its handler counts the loop's looks at
// its sockets, one a round.
struct AlwaysReadable {
    PollTarget target;
    int fd = -1;
    int looks = 0;
};

void count_look(PollTarget* target, uint32_t) { static_cast<AlwaysReadable*>(target->owner)->looks++; }

enum RearmKind : unsigned char {
    REARM_OWNED,  // a LoopTimer set again from its own fire
    REARM_ADDED,  // a loop_add_timer entry that adds itself again
};

struct RearmCase {
    const char* name;
    RearmKind kind;
    bool at_own_due;  // again at the time it was due (in the past), else at the clock's now
};

void PrintTo(const RearmCase& c, std::ostream* out) { *out << c.name; }

// What the re-arming timer saw, shared with its fire functions.
struct Rearming {
    AlwaysReadable* socket = nullptr;
    LoopTimer timer;
    bool at_own_due = false;
    int wanted = 0;
    std::vector<int> looks_at_fire;  // the socket's look count at each fire
    bool other_fired = false;
};
Rearming* rearming = nullptr;

uint64_t rearm_due(uint64_t due) { return rearming->at_own_due ? due : loop_now_ms(); }

void owned_rearm_fire(LoopTimer* timer) {
    rearming->looks_at_fire.push_back(rearming->socket->looks);
    if (static_cast<int>(rearming->looks_at_fire.size()) < rearming->wanted)
        loop_timer_set(timer, rearm_due(timer->due_ms));
    rtc_changed.notify_all();
}

void added_rearm_fire(int id, uint64_t due) {
    rearming->looks_at_fire.push_back(rearming->socket->looks);
    if (static_cast<int>(rearming->looks_at_fire.size()) < rearming->wanted) {
        uint64_t next = rearm_due(due);
        loop_add_timer(next, added_rearm_fire, id, next);
    }
    rtc_changed.notify_all();
}

void other_fire(int, uint64_t) {
    rearming->other_fired = true;
    rtc_changed.notify_all();
}

class LoopRearm : public ::testing::TestWithParam<RearmCase> {};

// Each fire comes in a pass of its own, after the loop has looked at its
// sockets again; a timer due meanwhile still fires; and the lock is free
// between passes (the test takes it to look).
TEST_P(LoopRearm, FiresOncePerPassAndLetsTheLoopGoRound) {
    const RearmCase& c = GetParam();
    AlwaysReadable socket;
    socket.fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(socket.fd, 0);
    socket.target = PollTarget{count_look, &socket};
    Rearming state;
    state.socket = &socket;
    state.at_own_due = c.at_own_due;
    state.wanted = 200;
    rearming = &state;

    std::unique_lock<std::mutex> lock(rtc_lock);
    ASSERT_TRUE(loop_start(lock, nullptr));
    ASSERT_TRUE(loop_watch(socket.fd, EPOLLIN, &socket.target));
    uint64_t start = loop_now_ms();
    if (c.kind == REARM_OWNED) {
        loop_timer_init(&state.timer, owned_rearm_fire, &state);
        loop_timer_set(&state.timer, start);
    } else {
        loop_add_timer(start, added_rearm_fire, 1, start);
    }
    loop_add_timer(start + 20, other_fire, 2, 0);
    bool all = rtc_changed.wait_for(lock, std::chrono::seconds(20), [&] {
        return static_cast<int>(state.looks_at_fire.size()) >= state.wanted && state.other_fired;
    });
    // A little longer: nothing more may come.
    rtc_changed.wait_for(lock, std::chrono::milliseconds(50), [] { return false; });
    loop_unwatch(socket.fd);
    loop_request_stop();
    lock.unlock();
    loop_stop(loop_now_ms() + 5000);
    close(socket.fd);
    rearming = nullptr;

    ASSERT_TRUE(all) << state.looks_at_fire.size() << " of " << state.wanted << " fires; other "
                     << (state.other_fired ? "fired" : "never fired");
    EXPECT_EQ(static_cast<int>(state.looks_at_fire.size()), state.wanted);
    for (size_t i = 1; i < state.looks_at_fire.size(); i++) {
        ASSERT_GT(state.looks_at_fire[i], state.looks_at_fire[i - 1])
            << "fires " << i - 1 << " and " << i << " came in one pass";
    }
    if (c.kind == REARM_OWNED) {
        EXPECT_FALSE(loop_timer_pending(&state.timer));
    }
}

INSTANTIATE_TEST_SUITE_P(InThePastOrAtNow, LoopRearm,
                         ::testing::Values(RearmCase{"owned_timer_at_its_own_due", REARM_OWNED, true},
                                           RearmCase{"owned_timer_at_now", REARM_OWNED, false},
                                           RearmCase{"added_timer_at_its_own_due", REARM_ADDED, true},
                                           RearmCase{"added_timer_at_now", REARM_ADDED, false}),
                         [](const ::testing::TestParamInfo<RearmCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Handlers that change timers of their own pass ---------------------------

struct PassEntry {
    LoopTimer timer;
    std::vector<uint64_t> fired_at;
};

struct PassChanges {
    PassEntry first, cancelled, moved, rearmed;
    uint64_t moved_to = 0;
};
PassChanges* pass_changes = nullptr;

void pass_entry_fire(LoopTimer* timer) {
    auto* entry = static_cast<PassEntry*>(timer->owner);
    entry->fired_at.push_back(loop_now_ms());
    PassChanges& changes = *pass_changes;
    if (entry == &changes.first) {
        loop_timer_cancel(&changes.cancelled.timer);
        loop_timer_set(&changes.moved.timer, changes.moved_to);
        // Due in this pass and not fired yet: set to the past, it still
        // waits for the next pass, and fires once there.
        loop_timer_set(&changes.rearmed.timer, timer->due_ms);
    }
    rtc_changed.notify_all();
}

// All four are due when one pass starts; the first one's handler cancels
// one, moves one later and sets one again in the past.
TEST(LoopTimer, AHandlerCancelsMovesAndResetsTimersOfItsOwnPass) {
    PassChanges changes;
    pass_changes = &changes;
    PassEntry* entries[] = {&changes.first, &changes.cancelled, &changes.moved, &changes.rearmed};
    std::unique_lock<std::mutex> lock(rtc_lock);
    ASSERT_TRUE(loop_start(lock, nullptr));
    uint64_t now = loop_now_ms();
    changes.moved_to = now + 100;
    for (PassEntry* entry : entries) loop_timer_init(&entry->timer, pass_entry_fire, entry);
    // In the past, the first earliest; with the lock held all along, one
    // pass takes them all.
    loop_timer_set(&changes.first.timer, now - 4);
    loop_timer_set(&changes.cancelled.timer, now - 3);
    loop_timer_set(&changes.moved.timer, now - 2);
    loop_timer_set(&changes.rearmed.timer, now - 1);
    bool done = rtc_changed.wait_for(lock, std::chrono::seconds(20), [&] {
        return !changes.moved.fired_at.empty() && !changes.rearmed.fired_at.empty();
    });
    rtc_changed.wait_for(lock, std::chrono::milliseconds(50), [] { return false; });
    for (PassEntry* entry : entries) EXPECT_FALSE(loop_timer_pending(&entry->timer));
    loop_request_stop();
    lock.unlock();
    loop_stop(loop_now_ms() + 5000);
    pass_changes = nullptr;

    ASSERT_TRUE(done);
    EXPECT_EQ(changes.first.fired_at.size(), 1u);
    EXPECT_TRUE(changes.cancelled.fired_at.empty());
    ASSERT_EQ(changes.moved.fired_at.size(), 1u);
    EXPECT_GE(changes.moved.fired_at[0], changes.moved_to);
    EXPECT_EQ(changes.rearmed.fired_at.size(), 1u);
}

// ---- A held thread reads its sockets before its next timer -------------------

// Whoever holds the loop thread waits for a byte on this pipe; read() is
// safe in a signal handler.
int catch_up_release[2] = {-1, -1};
std::atomic<bool> catch_up_held{false};

void catch_up_hold() {
    catch_up_held.store(true);
    char byte = 0;
    while (read(catch_up_release[0], &byte, 1) < 0 && errno == EINTR) {}
}

void catch_up_on_signal(int) {
    int saved = errno;
    catch_up_hold();
    errno = saved;
}

// A UDP socket the loop watches, whose handler reads it dry; and a timer
// that stands for a silence verdict: every 20 ms it looks at what has been
// read, and the first time after the test sent its datagram it notes that.
struct CatchUp {
    PollTarget target;
    int fd = -1;
    int datagrams_read = 0;
    LoopTimer judge;
    LoopTimer holder;
    std::atomic<bool> sent{false};
    int read_at_judgement = -1;
    pthread_t loop_thread{};
};
CatchUp* catch_up = nullptr;

void catch_up_read(PollTarget* target, uint32_t) {
    auto* state = static_cast<CatchUp*>(target->owner);
    char buffer[64];
    while (recv(state->fd, buffer, sizeof buffer, 0) >= 0) state->datagrams_read++;
}

void catch_up_judge(LoopTimer* timer) {
    catch_up->loop_thread = pthread_self();
    if (catch_up->sent.load() && catch_up->read_at_judgement < 0) {
        catch_up->read_at_judgement = catch_up->datagrams_read;
        rtc_changed.notify_all();
        return;
    }
    loop_timer_set(timer, loop_now_ms() + 20);
    rtc_changed.notify_all();
}

void catch_up_holder(LoopTimer*) { catch_up_hold(); }

enum CatchUpHold : unsigned char {
    CATCH_UP_SIGNAL,  // a signal whose handler waits, in the middle of epoll_wait
    CATCH_UP_TIMER,   // a timer handler that blocks, just before the judge in the same pass
};

struct CatchUpCase {
    const char* name;
    CatchUpHold hold;
};

void PrintTo(const CatchUpCase& c, std::ostream* out) { *out << c.name; }

class LoopCatchUp : public ::testing::TestWithParam<CatchUpCase> {};

// Held for a second, long past what a round may take, while a datagram
// comes in: the judge's next look already counts it.
TEST_P(LoopCatchUp, AHeldThreadReadsItsSocketsBeforeItsNextTimer) {
    const CatchUpCase& c = GetParam();
    CatchUp state;
    catch_up = &state;
    catch_up_held.store(false);
    ASSERT_EQ(pipe2(catch_up_release, O_CLOEXEC), 0);
    struct sigaction action {};
    struct sigaction old_action {};
    action.sa_handler = catch_up_on_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);

    state.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(state.fd, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(state.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(getsockname(state.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    state.target = PollTarget{catch_up_read, &state};

    std::unique_lock<std::mutex> lock(rtc_lock);
    ASSERT_TRUE(loop_start(lock, nullptr));
    ASSERT_TRUE(loop_watch(state.fd, EPOLLIN, &state.target));
    loop_timer_init(&state.judge, catch_up_judge, &state);
    loop_timer_init(&state.holder, catch_up_holder, &state);
    uint64_t now = loop_now_ms();
    if (c.hold == CATCH_UP_TIMER) {
        // Both due when one pass starts (the lock is held until then), the
        // holder first.
        loop_timer_set(&state.holder, now - 2);
        loop_timer_set(&state.judge, now - 1);
        lock.unlock();
    } else {
        loop_timer_set(&state.judge, now);
        bool known = rtc_changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return !pthread_equal(state.loop_thread, pthread_t{}); });
        pthread_t loop_thread = state.loop_thread;
        lock.unlock();
        // Not with the lock held, so that the thread is in its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_TRUE(known && pthread_kill(loop_thread, SIGUSR1) == 0) << "cannot signal the library thread";
    }
    for (int i = 0; i < 2000 && !catch_up_held.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bool held = catch_up_held.load();
    if (held) {
        EXPECT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
        state.sent.store(true);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    char byte = 1;
    EXPECT_EQ(write(catch_up_release[1], &byte, 1), 1);

    lock.lock();
    bool judged =
        rtc_changed.wait_for(lock, std::chrono::seconds(20), [&] { return state.read_at_judgement >= 0; });
    loop_timer_cancel(&state.judge);
    loop_timer_cancel(&state.holder);
    loop_unwatch(state.fd);
    loop_request_stop();
    lock.unlock();
    loop_stop(loop_now_ms() + 5000);
    sigaction(SIGUSR1, &old_action, nullptr);
    close(state.fd);
    close(sender);
    close(catch_up_release[0]);
    close(catch_up_release[1]);
    catch_up = nullptr;

    ASSERT_TRUE(held) << "the library thread was not held";
    ASSERT_TRUE(judged) << "the judge never looked again";
    EXPECT_EQ(state.read_at_judgement, 1)
        << "a timer ran before the datagram that came during the hold was read";
}

INSTANTIATE_TEST_SUITE_P(HeldThread, LoopCatchUp,
                         ::testing::Values(CatchUpCase{"by_a_signal_in_its_wait", CATCH_UP_SIGNAL},
                                           CatchUpCase{"in_a_timer_before_the_judge", CATCH_UP_TIMER}),
                         [](const ::testing::TestParamInfo<CatchUpCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
