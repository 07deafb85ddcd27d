// How long node-datachannel (libdatachannel) clients take to connect to our
// server role: our WebSocket server hands each client's offer to a peer
// connection on one shared UDP port, as the game's server does, and
// pc_peer.js times each client from opening its signaling socket until both
// of its channels are open. Per round: 200 clients one after another (each
// closes once open), then 64 at once (the time until the last one is open).
// Three rounds; min/median/max of the connect times, the count at or above
// 500 ms, and the 64-at-once totals. A measuring tool, not part of the test
// suite: run
//   build/rtc/rtc_connect_tool [rounds]
#include <rtc/rtc.h>

#include "node_peer.h"
#include "pc_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

const int kDefaultWaitMs = 20000;

namespace {

constexpr int kSequential = 200;
constexpr int kParallel = 64;
constexpr double kSlowMs = 500;

std::deque<SignalingLink> g_links;
uint16_t g_shared_port;

void on_signaling(int ws, const char* message, int size, void* ptr) {
    auto* link = static_cast<SignalingLink*>(ptr);
    bool had_pc = link->pc > 0;
    link_on_game_signaling(ws, message, size, ptr);
    if (!had_pc && link->pc > 0) rtcSetStateChangeCallback(link->pc, link_on_state_keep_finished);
}

void on_client(int, int ws, void*) { link_accept_client(g_links, ws, g_shared_port, on_signaling); }

// Runs pc_peer.js's timed mode; the connect times in ms, and the total of
// the all-at-once run in *all_ms. False when the run failed.
bool run_clients(const std::string& url, int count, bool sequential, std::vector<double>* times,
                 double* all_ms) {
    NodePeer node;
    if (!node_peer_start(&node, {"timed", url, std::to_string(count), sequential ? "sequential" : "parallel"},
                         "pc_peer.js")) {
        fprintf(stderr, "cannot start node\n");
        return false;
    }
    int opened = 0;
    bool all = sequential;
    while (opened < count || !all) {
        std::string line = node_peer_line(&node, 100);
        link_reap_finished();
        if (line.empty()) {
            if (node.out < 0) break;
            continue;
        }
        if (line.rfind("OPEN ", 0) == 0) {
            size_t space = line.find(' ', 5);
            times->push_back(std::atof(line.c_str() + space + 1));
            opened++;
        } else if (line.rfind("ALL ", 0) == 0) {
            *all_ms = std::atof(line.c_str() + 4);
            all = true;
        } else if (line.rfind("ERROR", 0) == 0) {
            fprintf(stderr, "node: %s\n", line.c_str());
        }
    }
    int status = node_peer_wait(&node, 20000);
    node_peer_stop(&node);
    for (int i = 0; i < 50; i++) {
        link_reap_finished();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (opened < count || status != 0) {
        fprintf(stderr, "%d of %d clients connected (node exit %d)\n", opened, count, status);
        return false;
    }
    return true;
}

void summary(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    size_t n = times.size();
    if (n == 0) return;
    double median = n % 2 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    size_t slow =
        static_cast<size_t>(std::count_if(times.begin(), times.end(), [](double t) { return t >= kSlowMs; }));
    printf("%-34s n %4zu  min %6.1f ms  median %6.1f ms  max %6.1f ms  >= %.0f ms: %zu\n", what, n,
           times.front(), median, times.back(), kSlowMs, slow);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    rtcInitLogger(getenv("CONNECT_LOG") ? RTC_LOG_DEBUG : RTC_LOG_ERROR, nullptr);
    std::string url;
    int server = link_start_tool_server(on_client, &g_shared_port, &url);
    if (server < 0) return 1;
    std::vector<double> sequential_all, parallel_all, totals;
    bool ok = true;
    for (int round = 0; round < rounds && ok; round++) {
        std::vector<double> sequential, parallel;
        double all_ms = 0;
        ok = run_clients(url, kSequential, true, &sequential, &all_ms) &&
             run_clients(url, kParallel, false, &parallel, &all_ms);
        char name[64];
        snprintf(name, sizeof name, "round %d: %d one after another", round + 1, kSequential);
        summary(name, sequential);
        snprintf(name, sizeof name, "round %d: %d at once", round + 1, kParallel);
        summary(name, parallel);
        printf("round %d: all %d at once connected after %.1f ms\n", round + 1, kParallel, all_ms);
        sequential_all.insert(sequential_all.end(), sequential.begin(), sequential.end());
        parallel_all.insert(parallel_all.end(), parallel.begin(), parallel.end());
        totals.push_back(all_ms);
    }
    summary("all rounds: one after another", sequential_all);
    summary("all rounds: at once", parallel_all);
    std::sort(totals.begin(), totals.end());
    if (!totals.empty())
        printf("all %d at once: min %.1f ms  max %.1f ms over %zu rounds\n", kParallel, totals.front(),
               totals.back(), totals.size());
    rtcDeleteWebSocketServer(server);
    rtcCleanup();
    return ok ? 0 : 1;
}
