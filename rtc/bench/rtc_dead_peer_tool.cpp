// How long our side takes to report a dead peer: node-datachannel's server
// (against our client) or its client (against our server) is killed
// (SIGKILL) or frozen (SIGSTOP) in the middle of a link carrying 30
// messages a second each way, ten times per case, and the time from the
// signal to our peer connection's disconnected state is printed as
// min/median/max. A measuring tool, not part of the test suite: run
//   build/rtc/rtc_dead_peer_tool [--gtest_filter=*Kill*]
#include <rtc/rtc.h>

#include "node_peer.h"
#include "pc_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

const int kDefaultWaitMs = 25000;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;

std::deque<SignalingLink> g_links;
uint16_t g_shared_port;

void on_client(int, int ws, void*) { link_accept_client(g_links, ws, g_shared_port); }

bool channels_open(const SignalingLink* link) {
    if (link->channels.size() != 2) return false;
    for (const ChannelRecord& channel : link->channels)
        if (channel.opens != 1) return false;
    return true;
}

// One round: a link with node's side, a second of traffic, the signal, and
// traffic on until ours reports the link gone. Seconds from the signal to
// the report, or a negative value when the round could not be run.
double one_round(bool their_server, int signal) {
    NodePeer node;
    SignalingLink* link = nullptr;
    int ws_server = -1;
    if (their_server) {
        uint16_t port = node_peer_start_ice_server(&node);
        if (port == 0) return -1;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_links.emplace_back();
            link = &g_links.back();
        }
        std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
        link->ws = rtcCreateWebSocket(url.c_str());
        link_make_pc(link);
        rtcSetUserPointer(link->ws, link);
        rtcSetMessageCallback(link->ws, link_on_game_signaling);
        rtcSetOpenCallback(link->ws, link_on_game_signaling_open);
    } else {
        g_shared_port = free_port_shared_ice();
        if (g_shared_port == 0) return -1;
        rtcWsServerConfiguration config{};
        ws_server = rtcCreateWebSocketServer(&config, on_client);
        if (ws_server < 0) return -1;
        size_t before;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            before = g_links.size();
        }
        std::string url = "ws://127.0.0.1:" + std::to_string(rtcGetWebSocketServerPort(ws_server)) + "/";
        if (!node_peer_start(&node, {"client", url, "stay"}, "pc_peer.js") ||
            !node_peer_expect(&node, "DONE")) {
            node_peer_stop(&node);
            return -1;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_links.size() != before + 1) return -1;
        link = &g_links.back();
    }
    double seconds = -1;
    if (wait_for([&] { return channels_open(link); })) {
        int fast = link->channels[1].label == "fast" ? link->channels[1].dc : link->channels[0].dc;
        auto gone = [&] {
            for (int state : link->states)
                if (state == RTC_DISCONNECTED || state == RTC_FAILED) return true;
            return false;
        };
        std::string input(30, 'i');
        Clock::time_point start = Clock::now();
        Clock::time_point signalled{};
        for (int tick = 1; tick < 30 + 30 * 30; tick++) {
            rtcSendMessage(fast, input.data(), static_cast<int>(input.size()));
            if (tick == 30) {
                kill(node.pid, signal);
                signalled = Clock::now();
            }
            Clock::time_point next = start + std::chrono::milliseconds(tick * 1000 / 30);
            if (tick < 30) {
                std::this_thread::sleep_until(next);
                continue;
            }
            // Woken by the state callback itself, so the time is the report's.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            if (wait_for(gone, static_cast<int>(std::max<long long>(left, 0)))) break;
        }
        if (wait_for(gone, 0)) seconds = std::chrono::duration<double>(Clock::now() - signalled).count();
    }
    node_peer_stop(&node);
    if (link->pc > 0) rtcDeletePeerConnection(link->pc);
    if (link->ws > 0) rtcDeleteWebSocket(link->ws);
    if (ws_server > 0) rtcDeleteWebSocketServer(ws_server);
    return seconds;
}

struct Case {
    const char* name;
    bool their_server;
    int signal;
};

void measure(const Case& c) {
    std::vector<double> times;
    for (int round = 0; round < kRounds; round++) {
        double seconds = one_round(c.their_server, c.signal);
        ASSERT_GE(seconds, 0) << c.name << ": round " << round << " could not run or was never reported";
        times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    double median = (times[kRounds / 2 - 1] + times[kRounds / 2]) / 2;
    printf("%-40s min %.2f s  median %.2f s  max %.2f s  (%d rounds)\n", c.name, times.front(), median,
           times.back(), kRounds);
    fflush(stdout);
}

class DeadPeer : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(RTC_LOG_ERROR, nullptr); }
    void TearDown() override {
        rtcCleanup();
        std::lock_guard<std::mutex> guard(g_lock);
        g_links.clear();
    }
};

TEST_F(DeadPeer, KilledServerSeenByOurClient) { measure({"their server killed, our client", true, SIGKILL}); }
TEST_F(DeadPeer, KilledClientSeenByOurServer) {
    measure({"their client killed, our server", false, SIGKILL});
}
TEST_F(DeadPeer, FrozenServerSeenByOurClient) { measure({"their server frozen, our client", true, SIGSTOP}); }
TEST_F(DeadPeer, FrozenClientSeenByOurServer) {
    measure({"their client frozen, our server", false, SIGSTOP});
}

}  // namespace
