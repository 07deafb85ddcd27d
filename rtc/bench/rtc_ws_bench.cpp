// Round-trip time of a 64-byte binary message over loopback: our WebSocket
// client against our server, and the npm ws client against a ws server in
// one Node process. The Node pair drives each next message from its message
// handler on its one event loop; BM_RtcWebSocketRoundTrip64InLoop does the
// same on the library thread, and the last line compares those two.
// BM_RtcWebSocketRoundTrip64 adds what an application thread pays: its send
// and the wait for the echo happen on the calling thread.
#include "node_peer.h"
#include "rtc_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

constexpr int NODE_ROUND_TRIPS = 5000;

std::atomic<int> echoes{0};
double our_median_us = 0;
double our_threaded_median_us = 0;
double ws_median_us = 0;

void count_echo(int, const char*, int, void*) { echoes.fetch_add(1, std::memory_order_release); }

double median(std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

void BM_RtcWebSocketRoundTrip64(benchmark::State& state) {
    uint16_t port = 0;
    int server = make_server(echo_on_client, nullptr, &port);
    Recorder opened;
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    rtcSetUserPointer(ws, &opened);
    rtcSetOpenCallback(ws, recorder_on_open);
    rtcSetMessageCallback(ws, count_echo);
    if (server < 0 || !opened.wait([&] { return opened.opens == 1; })) {
        state.SkipWithError("our WebSocket did not open");
        return;
    }
    char payload[64];
    for (int i = 0; i < 64; i++) payload[i] = static_cast<char>(i);
    std::vector<double> samples;
    for (auto _ : state) {
        int before = echoes.load(std::memory_order_acquire);
        auto start = std::chrono::steady_clock::now();
        if (rtcSendMessage(ws, payload, sizeof payload) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        // The echo arrives on the library thread; wait for it without
        // sleeping, but not forever if the connection is gone.
        auto give_up = start + std::chrono::seconds(10);
        while (echoes.load(std::memory_order_acquire) == before &&
               std::chrono::steady_clock::now() < give_up) {}
        if (echoes.load(std::memory_order_acquire) == before) {
            state.SkipWithError("no echo within 10 s");
            break;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    our_threaded_median_us = median(samples);
    state.counters["median_us"] = our_threaded_median_us;
    rtcCleanup();
}
BENCHMARK(BM_RtcWebSocketRoundTrip64)->MinTime(2.0)->UseRealTime();

// Ping-pong run from the client's message callback, as the Node pair does.
struct InLoop {
    std::vector<double> samples;
    std::chrono::steady_clock::time_point started;
    int wanted = 0;
    char payload[64];
    Recorder done;
};

void in_loop_send(int ws, InLoop* run) {
    run->started = std::chrono::steady_clock::now();
    rtcSendMessage(ws, run->payload, sizeof run->payload);
}

void in_loop_on_message(int ws, const char*, int, void* ptr) {
    auto* run = static_cast<InLoop*>(ptr);
    run->samples.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - run->started).count());
    if (static_cast<int>(run->samples.size()) < run->wanted) {
        in_loop_send(ws, run);
        return;
    }
    recorder_on_closed(ws, &run->done);  // tells the benchmark thread
}

void BM_RtcWebSocketRoundTrip64InLoop(benchmark::State& state) {
    uint16_t port = 0;
    int server = make_server(echo_on_client, nullptr, &port);
    for (auto _ : state) {
        InLoop run;
        run.wanted = NODE_ROUND_TRIPS;
        for (int i = 0; i < 64; i++) run.payload[i] = static_cast<char>(i);
        int ws = rtcCreateWebSocket(local_url(port).c_str());
        rtcSetUserPointer(ws, &run);
        rtcSetMessageCallback(ws, in_loop_on_message);
        rtcSetOpenCallback(ws, [](int id, void* ptr) { in_loop_send(id, static_cast<InLoop*>(ptr)); });
        if (server < 0 || !run.done.wait([&] { return run.done.closes == 1; }, 60000)) {
            state.SkipWithError("round trips did not finish");
            rtcCleanup();  // run's callbacks must not outlive it
            return;
        }
        rtcDeleteWebSocket(ws);
        our_median_us = median(run.samples);
    }
    state.counters["median_us"] = our_median_us;
    state.counters["round_trips"] = NODE_ROUND_TRIPS;
    rtcCleanup();
}
BENCHMARK(BM_RtcWebSocketRoundTrip64InLoop)->Iterations(1)->UseRealTime();

void BM_NodeWsRoundTrip64(benchmark::State& state) {
    for (auto _ : state) {
        NodePeer peer;
        if (!node_peer_start(&peer, {"rtt-pair", std::to_string(NODE_ROUND_TRIPS)})) {
            state.SkipWithError("node or tests/interop/ws_peer.js missing");
            return;
        }
        std::string line = node_peer_line(&peer, 60000);
        node_peer_stop(&peer);
        if (line.rfind("MEDIAN_US ", 0) != 0) {
            state.SkipWithError(("unexpected output from the ws pair: " + line).c_str());
            return;
        }
        ws_median_us = std::stod(line.substr(10));
    }
    state.counters["median_us"] = ws_median_us;
    state.counters["round_trips"] = NODE_ROUND_TRIPS;
}
BENCHMARK(BM_NodeWsRoundTrip64)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (our_median_us > 0 && ws_median_us > 0)
        printf(
            "median round trip, 64-byte binary, driven from the message callback: ours %.2f us, ws %.2f us, "
            "ratio ours/ws %.3f\n",
            our_median_us, ws_median_us, our_median_us / ws_median_us);
    if (our_threaded_median_us > 0)
        printf("median round trip, 64-byte binary, sent and awaited on an application thread: ours %.2f us\n",
               our_threaded_median_us);
    return 0;
}
