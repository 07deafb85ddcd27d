// Our own pause is not the peer's silence: the library thread is held for
// five seconds, past the 4 s after which a silent peer counts as gone, while
// a node-datachannel client (whose own limit is far longer) keeps sending
// 30 numbered messages a second on "reliable" and our server echoes them.
// Once the thread goes on, the link must still be up, everything the peer
// sent meanwhile must arrive in order, and traffic must go on both ways.
//
// The thread is held two ways: by a signal whose handler waits, which also
// cuts its epoll_wait short on return, as a stopped process does on
// SIGCONT; and by a message callback that blocks.
#include <rtc/rtc.h>

#include "loop.h"
#include "node_peer.h"
#include "pc_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const int kDefaultWaitMs = 20000;

namespace {

// Longer than the 4 s silence limit with a margin that load only widens.
constexpr auto HOLD = std::chrono::milliseconds(5000);

// The hold: whoever is held reads a byte from this pipe, which the test
// writes to let it go. read() is safe in a signal handler.
int release_fds[2] = {-1, -1};
std::atomic<bool> held{false};
std::atomic<bool> hold_next_message{false};
// Messages on "reliable" so far, for looking during the hold without the
// records' lock: the thread may be held in a callback that has it.
std::atomic<size_t> reliable_count{0};

void hold_here() {
    held.store(true);
    char byte = 0;
    while (read(release_fds[0], &byte, 1) < 0 && errno == EINTR) {}
}

void hold_on_signal(int) {
    int saved = errno;
    hold_here();
    errno = saved;
}

// The server's message callback on "reliable": records and echoes as usual,
// counts, and holds the library thread once when asked.
void holding_message(int dc, const char* message, int size, void* ptr) {
    link_on_channel_message(dc, message, size, ptr);
    reliable_count++;
    if (hold_next_message.exchange(false)) hold_here();
}

pthread_t loop_thread_id;
void note_loop_thread(int, uint64_t) {
    loop_thread_id = pthread_self();
    rtc_changed.notify_all();
}

enum HoldKind : unsigned char {
    HOLD_SIGNAL,    // a signal whose handler waits, in the middle of epoll_wait
    HOLD_CALLBACK,  // a message callback that blocks
};

struct HoldCase {
    const char* name;
    HoldKind kind;
};

void PrintTo(const HoldCase& c, std::ostream* out) { *out << c.name; }

class PcPause : public ::testing::TestWithParam<HoldCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(release_fds, O_CLOEXEC), 0);
        held.store(false);
        hold_next_message.store(false);
        reliable_count = 0;
        struct sigaction action {};
        action.sa_handler = hold_on_signal;
        sigemptyset(&action.sa_mask);
        // No SA_RESTART: the wait returns EINTR as after a SIGSTOP.
        action.sa_flags = 0;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);
    }

    void TearDown() override {
        hold_next_message.store(false);
        release();
        if (HasFailure())
            for (const std::string& line : node.lines) printf("peer: %s\n", line.c_str());
        node_peer_stop(&node);
        rtcCleanup();
        sigaction(SIGUSR1, &old_action, nullptr);
        close(release_fds[0]);
        close(release_fds[1]);
        release_fds[0] = release_fds[1] = -1;
        std::lock_guard<std::mutex> guard(g_lock);
        links.clear();
    }

    void release() {
        if (!held.exchange(false)) return;
        char byte = 1;
        EXPECT_EQ(write(release_fds[1], &byte, 1), 1);
    }

    // Our server on one shared UDP port and the peer's streaming client.
    void start() {
        static uint16_t shared_port;
        shared_port = free_udp_port();
        rtcWsServerConfiguration config{};
        int server = rtcCreateWebSocketServer(&config, [](int, int ws, void* ptr) {
            link_accept_client(*static_cast<std::deque<SignalingLink>*>(ptr), ws, shared_port);
        });
        ASSERT_GT(server, 0);
        rtcSetUserPointer(server, &links);
        int port = rtcGetWebSocketServerPort(server);
        ASSERT_GT(port, 0);
        ASSERT_TRUE(
            node_peer_start(&node, {"stream", "ws://127.0.0.1:" + std::to_string(port) + "/"}, "pc_peer.js"))
            << "node or pc_peer.js missing";
    }

    // Our server's "reliable" channel, once it has carried a second's worth.
    ChannelRecord* flowing_reliable() {
        ChannelRecord* reliable = nullptr;
        bool flowing = wait_for([&] {
            for (SignalingLink& link : links)
                for (ChannelRecord& channel : link.channels)
                    if (channel.label == "reliable" && channel.messages.size() >= 30) reliable = &channel;
            return reliable != nullptr;
        });
        EXPECT_TRUE(flowing) << "no traffic on reliable";
        return reliable;
    }

    size_t received(const ChannelRecord* channel) {
        std::lock_guard<std::mutex> guard(g_lock);
        return channel->messages.size();
    }

    static void wait_until_held() {
        for (int i = 0; i < kDefaultWaitMs / 10 && !held.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Holds the library thread the case's way; true once it is held.
    bool hold(const HoldCase& c, int reliable_dc) {
        EXPECT_EQ(rtcSetMessageCallback(reliable_dc, holding_message), 0);
        if (!wait_for([] { return reliable_count > 0; })) return false;
        if (c.kind == HOLD_CALLBACK) {
            hold_next_message.store(true);
        } else {
            {
                std::unique_lock<std::mutex> lock(rtc_lock);
                loop_thread_id = pthread_t{};
                loop_add_timer(loop_now_ms(), note_loop_thread, 0, 0);
                if (!rtc_changed.wait_for(lock, std::chrono::seconds(10),
                                          [] { return !pthread_equal(loop_thread_id, pthread_t{}); }))
                    return false;
            }
            // Not with the lock held: the thread would then wait for it, and
            // once let go it would first handle what its last wait gave.
            // Without, the thread is almost always in epoll_wait: the peer's
            // 30 messages a second keep it busy well under 1 % of the time.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (pthread_kill(loop_thread_id, SIGUSR1) != 0) return false;
        }
        wait_until_held();
        return held.load();
    }

    NodePeer node;
    std::deque<SignalingLink> links;
    struct sigaction old_action {};
};

// The highest count in the peer's lines that start with prefix.
long last_count(const NodePeer& node, const std::string& prefix) {
    long count = -1;
    for (const std::string& line : node.lines)
        if (line.rfind(prefix, 0) == 0) count = std::stol(line.substr(prefix.size()));
    return count;
}

TEST_P(PcPause, TheLinkOutlivesOurThreadHeldFiveSeconds) {
    const HoldCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    ChannelRecord* reliable = flowing_reliable();
    ASSERT_NE(reliable, nullptr);
    SignalingLink* link = &links[0];

    ASSERT_TRUE(hold(c, reliable->dc)) << "the library thread was not held";
    auto held_at = std::chrono::steady_clock::now();
    size_t before = reliable_count;
    long sent_before = last_count(node, "SENT ");
    // The peer's lines go on meanwhile; its count of messages sent by the
    // end of the hold is what must all come through.
    while (std::chrono::steady_clock::now() < held_at + HOLD) node_peer_line(&node, 100);
    EXPECT_EQ(reliable_count, before) << "the library thread was not held after all";
    long sent = last_count(node, "SENT ");
    ASSERT_GT(sent, sent_before) << "the peer sent nothing during the hold";
    release();

    // Everything sent during the hold and a second's more, in order, and
    // the peer has its echoes of it all.
    size_t wanted = static_cast<size_t>(sent) + 30;
    auto ended = [&] {
        for (int state : link->states)
            if (state == RTC_DISCONNECTED || state == RTC_FAILED || state == RTC_CLOSED) return true;
        return false;
    };
    EXPECT_TRUE(wait_for([&] { return reliable->messages.size() >= wanted || ended(); }) && !ended())
        << received(reliable) << " of " << wanted << " messages";
    bool echoed = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDefaultWaitMs);
         !echoed && !wait_for(ended, 0) && std::chrono::steady_clock::now() < until;) {
        node_peer_line(&node, 100);
        echoed = last_count(node, "ECHOED ") >= static_cast<long>(wanted);
    }
    EXPECT_TRUE(echoed) << "the peer's echoes stopped at " << last_count(node, "ECHOED ");

    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < reliable->messages.size(); i++)
        ASSERT_EQ(reliable->messages[i].second, std::to_string(i)) << "message " << i;
    for (int state : link->states) {
        EXPECT_NE(state, RTC_DISCONNECTED);
        EXPECT_NE(state, RTC_FAILED);
    }
    for (const std::string& line : node.lines) {
        EXPECT_EQ(line.rfind("STATE disconnected", 0), std::string::npos);
        EXPECT_EQ(line.rfind("STATE failed", 0), std::string::npos);
        EXPECT_EQ(line.rfind("ECHO bad", 0), std::string::npos) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(HeldThread, PcPause,
                         ::testing::Values(HoldCase{"by_a_signal_in_its_wait", HOLD_SIGNAL},
                                           HoldCase{"in_a_message_callback", HOLD_CALLBACK}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
