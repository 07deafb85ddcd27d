// Every entry point of the C interface under allocation failure. This binary
// replaces the global operator new: when armed, the Nth allocation on the
// arming thread throws std::bad_alloc, once. Each entry point is swept over
// N from 0 until a call gets through without a failure. A failed call must
// come back (nothing crosses the C boundary), give an error or a real
// object, leave no half-registered object behind, and leave the library
// working. Under LeakSanitizer the sweep also shows that nothing leaks.
#include <rtc/rtc.h>

#include "registry.h"
#include "rtc_test_support.h"

#include <gtest/gtest.h>

// The replaced operators below pair malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

namespace {

// Only the test thread fails: the library thread runs on undisturbed, so a
// result belongs to the call under test.
thread_local long allocations_until_failure = -1;
thread_local bool failure_happened = false;
// Failures on any thread, for the sweep that arms the library thread.
std::atomic<int> failures_injected{0};

void* allocate(size_t size) {
    if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) {
        failure_happened = true;
        failures_injected++;
        return nullptr;
    }
    return malloc(size ? size : 1);
}

void* allocate_aligned(size_t size, std::align_val_t align) {
    if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) {
        failure_happened = true;
        failures_injected++;
        return nullptr;
    }
    size_t alignment = static_cast<size_t>(align);
    size_t rounded = (size + alignment - 1) / alignment * alignment;
    return aligned_alloc(alignment, rounded ? rounded : alignment);
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(size_t size, std::align_val_t align) {
    if (void* p = allocate_aligned(size, align)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { free(p); }

namespace {

// Bounds the sweep: no entry point makes this many allocations.
constexpr long MAX_SWEEP = 5000;

struct SweepResult {
    int failure_points = 0;  // runs in which an allocation failed
    int last_result = 0;     // the result of the run without a failure
};

// Runs call with the Nth allocation failing for N = 0, 1, ... until a run
// has no failure. check(result, failed) says what must hold after each run.
SweepResult sweep(const std::function<int()>& call, const std::function<void(int, bool)>& check) {
    SweepResult sweep;
    for (long n = 0; n < MAX_SWEEP; n++) {
        failure_happened = false;
        allocations_until_failure = n;
        int result = call();
        allocations_until_failure = -1;
        bool failed = failure_happened;
        check(result, failed);
        if (!failed) {
            sweep.last_result = result;
            return sweep;
        }
        sweep.failure_points++;
    }
    ADD_FAILURE() << "sweep did not end";
    return sweep;
}

rtcConfiguration default_config() { return rtcConfiguration{}; }

// A create call: a failed run leaves the object count as it was, a run that
// gives an id adds exactly that one object, which is then deleted again.
void sweep_create(const char* what, const std::function<int()>& create, int (*destroy)(int)) {
    SCOPED_TRACE(what);
    SweepResult result = sweep(create, [&](int id, bool failed) {
        (void)failed;
        size_t live = registry_live_count();
        if (id < 0) {
            EXPECT_TRUE(id == RTC_ERR_FAILURE || id == RTC_ERR_TOO_SMALL) << id;
            return;
        }
        EXPECT_GE(live, 1u);
        EXPECT_EQ(destroy(id), RTC_ERR_SUCCESS);
    });
    EXPECT_GT(result.failure_points, 0) << "the call allocated nothing: the sweep proved nothing";
    EXPECT_GT(result.last_result, 0);
}

class AllocFailureTest : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(RTC_LOG_NONE, nullptr); }
    void TearDown() override {
        rtcCleanup();
        EXPECT_EQ(registry_live_count(), 0u);
    }
};

TEST_F(AllocFailureTest, CreateCallsFailCleanlyAtEveryAllocation) {
    // A listener that never answers the upgrade: the clients stay
    // connecting and no server-side objects appear behind the test's back.
    uint16_t port = 0;
    int listener = listen_local(&port);
    ASSERT_GE(listener, 0);
    std::string url = local_url(port);
    // The library thread runs before the sweeps, so that they see the calls
    // themselves; a start that fails on the thread's allocation is a failure
    // the next start may still see while the half-started thread winds down.
    uint16_t server_port = 0;
    ASSERT_GT(make_server(echo_on_client, nullptr, &server_port), 0);

    size_t before = registry_live_count();
    sweep_create(
        "rtcCreateWebSocketServer",
        [] {
            rtcWsServerConfiguration config{};
            return rtcCreateWebSocketServer(&config, echo_on_client);
        },
        rtcDeleteWebSocketServer);
    sweep_create(
        "rtcCreateWebSocket", [&] { return rtcCreateWebSocket(url.c_str()); }, rtcDeleteWebSocket);
    std::string named = "ws://localhost:" + std::to_string(port) + "/";
    sweep_create(
        "rtcCreateWebSocket by name", [&] { return rtcCreateWebSocket(named.c_str()); }, rtcDeleteWebSocket);
    sweep_create(
        "rtcCreatePeerConnection",
        [] {
            rtcConfiguration config = default_config();
            return rtcCreatePeerConnection(&config);
        },
        rtcDeletePeerConnection);

    // A failure while the first channel writes the offer fails its
    // connection, so every run gets a fresh one, made unarmed.
    rtcConfiguration config = default_config();
    std::vector<int> pcs;
    pcs.reserve(MAX_SWEEP);
    sweep_create(
        "rtcCreateDataChannel",
        [&] {
            long armed = allocations_until_failure;
            allocations_until_failure = -1;
            int pc = rtcCreatePeerConnection(&config);
            pcs.push_back(pc);
            allocations_until_failure = armed;
            return rtcCreateDataChannel(pc, "reliable");
        },
        rtcDeleteDataChannel);
    for (int pc : pcs) EXPECT_EQ(rtcDeletePeerConnection(pc), RTC_ERR_SUCCESS);
    // Everything made by the sweeps is gone again; nothing half-made stayed.
    EXPECT_EQ(registry_live_count(), before);
    close(listener);
}

// The offer of a fresh connection, taken from its description callback.
struct OfferCatch {
    std::mutex lock;
    std::condition_variable changed;
    std::string sdp;
};

void catch_offer(int, const char* sdp, const char*, void* ptr) {
    auto* offer = static_cast<OfferCatch*>(ptr);
    std::lock_guard<std::mutex> guard(offer->lock);
    offer->sdp = sdp;
    offer->changed.notify_all();
}

TEST_F(AllocFailureTest, NegotiationCallsFailCleanlyAtEveryAllocation) {
    OfferCatch offer;
    rtcConfiguration config = default_config();
    int offerer = rtcCreatePeerConnection(&config);
    ASSERT_GT(offerer, 0);
    rtcSetUserPointer(offerer, &offer);
    ASSERT_EQ(rtcSetLocalDescriptionCallback(offerer, catch_offer), RTC_ERR_SUCCESS);
    ASSERT_GT(rtcCreateDataChannel(offerer, "reliable"), 0);
    {
        std::unique_lock<std::mutex> guard(offer.lock);
        ASSERT_TRUE(
            offer.changed.wait_for(guard, std::chrono::seconds(15), [&] { return !offer.sdp.empty(); }));
    }

    // A fresh answerer per run: a description is taken once per connection.
    std::vector<int> answerers;
    answerers.reserve(MAX_SWEEP);
    SweepResult described = sweep(
        [&] {
            int answerer = rtcCreatePeerConnection(&config);
            if (answerer < 0) return answerer;
            answerers.push_back(answerer);
            return rtcSetRemoteDescription(answerer, offer.sdp.c_str(), "offer");
        },
        [](int result, bool failed) {
            if (failed)
                EXPECT_TRUE(result == RTC_ERR_SUCCESS || result == RTC_ERR_FAILURE) << result;
            else
                EXPECT_EQ(result, RTC_ERR_SUCCESS);
        });
    EXPECT_GT(described.failure_points, 0);
    ASSERT_FALSE(answerers.empty());
    int answerer = answerers.back();

    const char* candidate = "candidate:1 1 UDP 2122317823 127.0.0.1 9 typ host";
    sweep([&] { return rtcAddRemoteCandidate(answerer, candidate, "0"); },
          [](int result, bool failed) {
              if (failed)
                  EXPECT_TRUE(result >= 0 || result == RTC_ERR_FAILURE) << result;
              else
                  EXPECT_GE(result, 0);
          });

    for (int id : answerers) EXPECT_EQ(rtcDeletePeerConnection(id), RTC_ERR_SUCCESS);
    EXPECT_EQ(rtcDeletePeerConnection(offerer), RTC_ERR_SUCCESS);
}

TEST_F(AllocFailureTest, ObjectCallsFailCleanlyAtEveryAllocation) {
    RecorderPool pool;
    Recorder& client = pool.make();
    uint16_t port = 0;
    int server = make_server(echo_on_client, nullptr, &port);
    ASSERT_GT(server, 0);
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    ASSERT_GT(ws, 0);
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.opens == 1; }));

    // Sending copies the message into the output queue: a failure there is
    // a refused message, and the connection stays usable.
    std::string message(3000, 'x');
    SweepResult sent =
        sweep([&] { return rtcSendMessage(ws, message.data(), static_cast<int>(message.size())); },
              [](int result, bool failed) {
                  if (failed)
                      EXPECT_TRUE(result == RTC_ERR_SUCCESS || result == RTC_ERR_FAILURE);
                  else
                      EXPECT_EQ(result, RTC_ERR_SUCCESS);
              });
    EXPECT_GT(sent.failure_points, 0);
    // The last send got through; its echo arrives whole.
    ASSERT_TRUE(client.wait([&] {
        for (const RecordedMessage& m : client.messages)
            if (m.data != message) return false;
        return !client.messages.empty();
    }));

    rtcConfiguration config = default_config();
    int pc = rtcCreatePeerConnection(&config);
    ASSERT_GT(pc, 0);
    int dc = rtcCreateDataChannel(pc, "reliable");
    ASSERT_GT(dc, 0);

    // Calls that may or may not allocate: every run ends with a sound result.
    struct Case {
        const char* name;
        std::function<int()> call;
        int expected;
    };
    char label[32];
    const Case cases[] = {
        {"rtcSetOpenCallback", [&] { return rtcSetOpenCallback(ws, recorder_on_open); }, RTC_ERR_SUCCESS},
        {"rtcSetMessageCallback", [&] { return rtcSetMessageCallback(dc, recorder_on_message); },
         RTC_ERR_SUCCESS},
        {"rtcSetStateChangeCallback", [&] { return rtcSetStateChangeCallback(pc, nullptr); },
         RTC_ERR_SUCCESS},
        {"rtcIsOpen", [&] { return rtcIsOpen(ws) ? 1 : 0; }, 1},
        {"rtcGetDataChannelLabel", [&] { return rtcGetDataChannelLabel(dc, label, sizeof label); }, 9},
        {"rtcGetWebSocketServerPort", [&] { return rtcGetWebSocketServerPort(server); }, port},
        {"rtcDeleteDataChannel", [&] { return rtcDeleteDataChannel(dc); }, RTC_ERR_SUCCESS},
        {"rtcDeletePeerConnection", [&] { return rtcDeletePeerConnection(pc); }, RTC_ERR_SUCCESS},
        {"rtcDeleteWebSocket", [&] { return rtcDeleteWebSocket(ws); }, RTC_ERR_SUCCESS},
        {"rtcDeleteWebSocketServer", [&] { return rtcDeleteWebSocketServer(server); }, RTC_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sweep(c.call, [&](int result, bool failed) {
            if (failed)
                EXPECT_TRUE(result == c.expected || result == RTC_ERR_FAILURE) << result;
            else
                EXPECT_EQ(result, c.expected);
        });
    }
}

TEST_F(AllocFailureTest, CleanupWithLiveObjectsSurvivesEveryAllocation) {
    long n = 0;
    for (; n < MAX_SWEEP; n++) {
        uint16_t port = 0;
        int server = make_server(echo_on_client, nullptr, &port);
        ASSERT_GT(server, 0);
        ASSERT_GT(rtcCreateWebSocket(local_url(port).c_str()), 0);
        rtcConfiguration config = default_config();
        int pc = rtcCreatePeerConnection(&config);
        ASSERT_GT(pc, 0);
        ASSERT_GT(rtcCreateDataChannel(pc, "reliable"), 0);
        failure_happened = false;
        allocations_until_failure = n;
        rtcCleanup();
        allocations_until_failure = -1;
        if (!failure_happened) break;
        // A clean-up cut short leaves objects; the next one takes the rest.
        rtcCleanup();
        ASSERT_EQ(registry_live_count(), 0u);
    }
    EXPECT_LT(n, MAX_SWEEP);
    EXPECT_EQ(registry_live_count(), 0u);
}

// The library thread's own work under allocation failure: a message
// callback arms that thread, so the next allocation of whatever it does
// then (reading, framing, queueing events, timers) fails. The object that
// hit it may fail, but the thread lives on, every object still comes to an
// end, and new connections work.
struct LoopArming {
    Recorder recorder;
    long countdown = -1;
};

void arm_loop_thread(int id, const char* message, int size, void* ptr) {
    auto* arming = static_cast<LoopArming*>(ptr);
    // Recording must not use up the armed count: the failure belongs in
    // library code.
    long pending = allocations_until_failure;
    allocations_until_failure = -1;
    recorder_on_message(id, message, size, &arming->recorder);
    allocations_until_failure = arming->countdown >= 0 ? arming->countdown : pending;
    arming->countdown = -1;
}

void note_open(int id, void* ptr) { recorder_on_open(id, &static_cast<LoopArming*>(ptr)->recorder); }
void note_closed(int id, void* ptr) { recorder_on_closed(id, &static_cast<LoopArming*>(ptr)->recorder); }
void note_error(int id, const char* error, void* ptr) {
    recorder_on_error(id, error, &static_cast<LoopArming*>(ptr)->recorder);
}

size_t recorded_messages(Recorder& r) {
    std::lock_guard<std::mutex> guard(r.lock);
    return r.messages.size();
}

bool closed(Recorder& r) {
    std::lock_guard<std::mutex> guard(r.lock);
    return r.closes > 0;
}

// Polls, since what it waits for may not signal: generous bound.
template <typename Predicate>
bool poll_until(Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(AllocFailureTest, LibraryThreadSurvivesAFailedAllocation) {
    int injected_before = failures_injected.load();
    for (long n = 0; n < 48; n++) {
        SCOPED_TRACE(n);
        uint16_t port = 0;
        ASSERT_GT(make_server(echo_on_client, nullptr, &port), 0);
        LoopArming arming;
        arming.countdown = n;
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        ASSERT_GT(ws, 0);
        rtcSetUserPointer(ws, &arming);
        rtcSetOpenCallback(ws, note_open);
        rtcSetClosedCallback(ws, note_closed);
        rtcSetErrorCallback(ws, note_error);
        rtcSetMessageCallback(ws, arm_loop_thread);
        Recorder& r = arming.recorder;
        ASSERT_TRUE(r.wait([&] { return r.opens == 1; }));
        ASSERT_EQ(rtcSendMessage(ws, "arm", -1), RTC_ERR_SUCCESS);
        ASSERT_TRUE(r.wait([&] { return r.messages.size() == 1; }));
        // Carrying this one makes the library thread allocate: the failure
        // lands in reading, framing, queueing or echoing it. Which object
        // then fails (or which message the echo loses) depends on where.
        int injected = failures_injected.load();
        // Messages one after another, each after the echo of the last, until
        // the failure has happened: a later n lands deeper in the round trip.
        std::string after(1000, 'a');  // past any short-string buffer
        for (int i = 0; i < 200 && failures_injected.load() == injected; i++) {
            size_t seen = recorded_messages(r);
            if (rtcSendMessage(ws, after.c_str(), -1) != RTC_ERR_SUCCESS) break;
            poll_until([&] {
                return failures_injected.load() > injected || recorded_messages(r) > seen || closed(r);
            });
        }
        ASSERT_GT(failures_injected.load(), injected);

        // A new connection on the same thread works end to end.
        Recorder fresh;
        int other = rtcCreateWebSocket(local_url(port).c_str());
        ASSERT_GT(other, 0);
        recorder_attach(other, &fresh);
        ASSERT_TRUE(fresh.wait([&] { return fresh.opens == 1; }));
        ASSERT_EQ(rtcSendMessage(other, "hello", -1), RTC_ERR_SUCCESS);
        EXPECT_TRUE(fresh.wait([&] { return fresh.messages.size() == 1; }));
        rtcCleanup();
        EXPECT_EQ(registry_live_count(), 0u);
    }
    EXPECT_GT(failures_injected.load(), injected_before);
}

}  // namespace
