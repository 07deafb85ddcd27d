// Our peer connections against each other on 127.0.0.1, through the public
// API with the signaling passed by hand:
// - BM_PcConnect: from creating the client's connection and its two
//   channels to both channels open at both ends (ICE, DTLS, SCTP, DCEP);
// - BM_PcRoundTrip: one binary message of the given size to the server and
//   its echo back, on the reliable channel.
#include <rtc/rtc.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex lock;
std::condition_variable changed;

struct Side {
    int pc = -1;
    Side* remote = nullptr;
    bool server = false;
    std::atomic<int> opens{0};
    std::atomic<int> echoes{0};
};

void on_open(int, void* ptr) {
    std::lock_guard<std::mutex> guard(lock);
    static_cast<Side*>(ptr)->opens++;
    changed.notify_all();
}

void on_message(int dc, const char* message, int size, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    if (side->server) {
        rtcSendMessage(dc, message, size);
        return;
    }
    std::lock_guard<std::mutex> guard(lock);
    side->echoes++;
    changed.notify_all();
}

void on_data_channel(int, int dc, void* ptr) {
    rtcSetUserPointer(dc, ptr);
    rtcSetOpenCallback(dc, on_open);
    rtcSetMessageCallback(dc, on_message);
}

void on_description(int, const char* sdp, const char* type, void* ptr);

void on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    if (strstr(candidate, " 127.0.0.1 "))
        rtcAddRemoteCandidate(static_cast<Side*>(ptr)->remote->pc, candidate, mid);
}

int make_pc(Side* side) {
    rtcConfiguration config{};
    side->pc = rtcCreatePeerConnection(&config);
    rtcSetUserPointer(side->pc, side);
    rtcSetLocalDescriptionCallback(side->pc, on_description);
    rtcSetLocalCandidateCallback(side->pc, on_candidate);
    rtcSetDataChannelCallback(side->pc, on_data_channel);
    return side->pc;
}

void on_description(int, const char* sdp, const char* type, void* ptr) {
    Side* remote = static_cast<Side*>(ptr)->remote;
    if (remote->pc < 0) make_pc(remote);
    rtcSetRemoteDescription(remote->pc, sdp, type);
}

struct Link {
    Side client;
    Side server;
    int reliable = -1;
};

bool connect(Link& link) {
    link.client.remote = &link.server;
    link.server.remote = &link.client;
    link.server.server = true;
    make_pc(&link.client);
    link.reliable = rtcCreateDataChannel(link.client.pc, "reliable");
    rtcDataChannelInit init{};
    init.reliability.unordered = true;
    init.reliability.unreliable = true;
    int fast = rtcCreateDataChannelEx(link.client.pc, "fast", &init);
    for (int dc : {link.reliable, fast}) {
        rtcSetUserPointer(dc, &link.client);
        rtcSetOpenCallback(dc, on_open);
        rtcSetMessageCallback(dc, on_message);
    }
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(10),
                            [&] { return link.client.opens == 2 && link.server.opens == 2; });
}

void BM_PcConnect(benchmark::State& state) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    for (auto _ : state) {
        Link link;
        if (!connect(link)) {
            state.SkipWithError("the link did not open");
            break;
        }
        state.PauseTiming();
        rtcCleanup();  // every object of the link, before its records go
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PcConnect)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_PcRoundTrip(benchmark::State& state) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    Link link;
    if (!connect(link)) {
        state.SkipWithError("the link did not open");
        rtcCleanup();
        return;
    }
    std::string message(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        int before = link.client.echoes;
        rtcSendMessage(link.reliable, message.data(), static_cast<int>(message.size()));
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return link.client.echoes > before; })) {
            state.SkipWithError("no echo");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    rtcCleanup();
}
BENCHMARK(BM_PcRoundTrip)
    ->Arg(64)
    ->Arg(1172)
    ->Arg(65536)
    ->Arg(262144)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
