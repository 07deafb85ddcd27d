// What a flood of STUN checks that can never verify costs our server role,
// and how long an honest player takes to get in meanwhile. Our WebSocket
// server hands each client's offer to a peer connection on one shared UDP
// port, as the game's server does; one node-datachannel client holds a link
// on it. A forked child sends Binding requests with MESSAGE-INTEGRITY keyed
// with a wrong password and FINGERPRINT from 16 loopback addresses, at a
// fixed rate, to that port:
// - "foreign": USERNAME names no agent of ours (a ufrag of nobody's);
// - "half": USERNAME names the held link's agent, with another remote ufrag;
// - "named": USERNAME is the held link's own "server:client" ufrags, so
//   only its password can tell (what the link's own peer can always send).
// For each kind, the server process's CPU time (getrusage, minus what it
// spends idle over as long) over 3 s of flood, divided by the datagrams the
// socket took in (sent minus the kernel's drop count for the port, from
// /proc/net/udp and udp6). Then, under a flood of the first kind at the
// join rate, node-datachannel clients connect one after another, each timed
// from opening its signaling socket until both channels are open.
// A measuring tool, not part of the test suite: run
//   build/rtc/rtc_stun_flood [cpu-rate] [join-rate] [joins]
// (defaults 100000, 500000 and 30 datagrams a second / clients).
// With "log" first, the held link's own peer sends checks that verify, with
// the link's credentials, from 64 addresses instead, and the tool counts
// what the library logs at the default level meanwhile:
//   build/rtc/rtc_stun_flood log [rate] [ignored] [seconds]
// (defaults 100000 and 30; the held link lasts some 25 s).
#include <rtc/rtc.h>

#include "node_peer.h"
#include "pc_test_support.h"
#include "stun.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

const int kDefaultWaitMs = 20000;

namespace {

constexpr int kMaxSources = 64;
int g_sources = 16;  // source addresses of the flood, 127.0.0.100 and on
constexpr int kBatch = 32;
constexpr double kMeasureSeconds = 3;

std::deque<SignalingLink> g_links;
uint16_t g_shared_port;

// The first link's descriptions (under g_lock): their ufrags are what the
// "named" flood puts in USERNAME.
std::string g_first_offer, g_first_answer;

void on_description(int pc, const char* sdp, const char* type, void* ptr) {
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_first_answer.empty()) g_first_answer = sdp;
        g_changed.notify_all();
    }
    link_on_description(pc, sdp, type, ptr);
}

void on_signaling(int ws, const char* message, int size, void* ptr) {
    auto* link = static_cast<SignalingLink*>(ptr);
    if (size < 0 && strncmp(message, "offer\n", 6) == 0 && link->pc < 0) {
        link_make_pc(link);
        rtcSetStateChangeCallback(link->pc, link_on_state_keep_finished);
        rtcSetLocalDescriptionCallback(link->pc, on_description);
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (g_first_offer.empty()) g_first_offer = message + 6;
        }
        rtcSetRemoteDescription(link->pc, message + 6, "offer");
        return;
    }
    link_on_game_signaling(ws, message, size, ptr);
}

void on_client(int, int ws, void*) { link_accept_client(g_links, ws, g_shared_port, on_signaling); }

// The process's CPU time, and the part of it spent in the kernel.
double cpu_seconds(double* system = nullptr) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double kernel = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    if (system) *system = kernel;
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 + kernel;
}

double now_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Datagrams the kernel dropped for the socket on this local port (its
// receive buffer was full).
uint64_t socket_drops(uint16_t port) {
    uint64_t drops = 0;
    for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, field, last;
            fields >> slot >> local;
            size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            while (fields >> field) last = field;
            drops += std::stoull(last);
        }
    }
    return drops;
}

std::vector<uint8_t> flood_datagram(const std::string& username,
                                    const char* password = "not the password of anyone") {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    stun_new_transaction_id(msg.transaction_id);
    msg.has_username = true;
    msg.username_size = username.size();
    memcpy(msg.username, username.data(), username.size());
    msg.has_priority = true;
    msg.priority = 0x6E0000FF;
    msg.ice_controlling = true;
    msg.tie_breaker = 1;
    std::vector<uint8_t> bytes(512);
    size_t size = 0;
    if (stun_encode(&msg, password, strlen(password), true, bytes.data(), bytes.size(), &size) != STUN_OK)
        return {};
    bytes.resize(size);
    return bytes;
}

// Runs in the forked child until killed: no allocation, only system calls.
[[noreturn]] void flood(uint16_t port, double rate, const uint8_t* data, size_t size,
                        std::atomic<uint64_t>* sent) {
    // The server's sockets came along with the fork: keeping them would
    // keep their ports bound after the server closes them.
    close_range(3, ~0u, 0);
    int fds[kMaxSources];
    for (int i = 0; i < g_sources; i++) {
        fds[i] = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000064 + uint32_t(i));  // 127.0.0.100 and on
        bind(fds[i], reinterpret_cast<sockaddr*>(&source), sizeof source);
        // Not the shared port's number: the server binds it on every
        // address whenever its socket was closed for want of links.
        socklen_t size = sizeof source;
        getsockname(fds[i], reinterpret_cast<sockaddr*>(&source), &size);
        if (ntohs(source.sin_port) == port) {
            close(fds[i]);
            i--;
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port);
    iovec vector{const_cast<uint8_t*>(data), size};
    mmsghdr messages[kBatch];
    for (mmsghdr& message : messages) {
        message = {};
        message.msg_hdr.msg_name = &target;
        message.msg_hdr.msg_namelen = sizeof target;
        message.msg_hdr.msg_iov = &vector;
        message.msg_hdr.msg_iovlen = 1;
    }
    double start = now_seconds();
    uint64_t count = 0;
    for (int turn = 0;; turn++) {
        uint64_t due = uint64_t((now_seconds() - start) * rate);
        if (count + kBatch > due) {
            timespec pause{0, 50000};
            nanosleep(&pause, nullptr);
            continue;
        }
        int done = sendmmsg(fds[turn % g_sources], messages, kBatch, 0);
        if (done > 0) count += uint64_t(done);
        sent->store(count, std::memory_order_relaxed);
    }
}

struct Flooder {
    pid_t pid = -1;
    std::atomic<uint64_t>* sent = nullptr;
};

Flooder start_flood(double rate, const std::vector<uint8_t>& datagram) {
    Flooder flooder;
    void* shared = mmap(nullptr, sizeof(std::atomic<uint64_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    flooder.sent = new (shared) std::atomic<uint64_t>(0);
    flooder.pid = fork();
    if (flooder.pid == 0) flood(g_shared_port, rate, datagram.data(), datagram.size(), flooder.sent);
    return flooder;
}

uint64_t stop_flood(Flooder* flooder) {
    kill(flooder->pid, SIGKILL);
    waitpid(flooder->pid, nullptr, 0);
    uint64_t sent = flooder->sent->load();
    munmap(flooder->sent, sizeof(std::atomic<uint64_t>));
    return sent;
}

// The value of an attribute line ("a=ice-ufrag:") of a description.
std::string sdp_value(const std::string& sdp, const char* attribute) {
    size_t at = sdp.find(attribute);
    if (at == std::string::npos) return "";
    at += strlen(attribute);
    return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

bool held_link_up(const SignalingLink* link) {
    std::lock_guard<std::mutex> guard(g_lock);
    return std::find(link->states.begin(), link->states.end(), RTC_CONNECTED) != link->states.end() &&
           std::find(link->states.begin(), link->states.end(), RTC_DISCONNECTED) == link->states.end() &&
           std::find(link->states.begin(), link->states.end(), RTC_FAILED) == link->states.end();
}

void measure_cpu(const char* kind, const std::vector<uint8_t>& datagram, double rate, double idle_per_second,
                 const SignalingLink* held) {
    uint64_t drops_before = socket_drops(g_shared_port);
    double system_before = 0;
    double cpu_before = cpu_seconds(&system_before);
    double start = now_seconds();
    Flooder flooder = start_flood(rate, datagram);
    std::this_thread::sleep_for(std::chrono::milliseconds(int(kMeasureSeconds * 1000)));
    uint64_t sent = stop_flood(&flooder);
    // What is still queued is read within a few ms; let it be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double elapsed = now_seconds() - start;
    double system = 0;
    double cpu = cpu_seconds(&system) - cpu_before - idle_per_second * elapsed;
    system -= system_before;
    uint64_t drops = socket_drops(g_shared_port) - drops_before;
    uint64_t taken = sent > drops ? sent - drops : 0;
    printf("%-8s %8.0f/s sent %9llu, dropped by the kernel %9llu: server CPU %.2f s, %.3f us a datagram "
           "(%.3f us in the kernel); held link %s\n",
           kind, rate, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(drops), cpu,
           taken > 0 ? cpu * 1e6 / double(taken) : 0.0, taken > 0 ? system * 1e6 / double(taken) : 0.0,
           held_link_up(held) ? "up" : "LOST");
    fflush(stdout);
}

bool timed_joins(const std::string& url, int count, std::vector<double>* times) {
    NodePeer node;
    if (!node_peer_start(&node, {"timed", url, std::to_string(count), "sequential"}, "pc_peer.js")) {
        fprintf(stderr, "cannot start node\n");
        return false;
    }
    int opened = 0;
    while (opened < count) {
        std::string line = node_peer_line(&node, 100);
        link_reap_finished();
        if (line.empty()) {
            if (node.out < 0) break;
            continue;
        }
        if (line.rfind("OPEN ", 0) == 0) {
            times->push_back(std::atof(line.c_str() + line.find(' ', 5) + 1));
            opened++;
        } else if (line.rfind("ERROR", 0) == 0) {
            fprintf(stderr, "node: %s\n", line.c_str());
        }
    }
    node_peer_wait(&node, 20000);
    node_peer_stop(&node);
    return opened == count;
}

bool join_under_flood(const char* kind, const std::vector<uint8_t>& datagram, double rate, int joins,
                      const std::string& url, const SignalingLink* held) {
    std::vector<double> times;
    Flooder flooder = start_flood(rate, datagram);
    double cpu_before = cpu_seconds();
    double start = now_seconds();
    bool ok = timed_joins(url, joins, &times);
    double elapsed = now_seconds() - start;
    double share = (cpu_seconds() - cpu_before) / elapsed;
    uint64_t sent = stop_flood(&flooder);
    std::sort(times.begin(), times.end());
    printf("joins under a %-7s flood of %.0f/s (%.0f/s sent, server at %3.0f %% of a core, held link %s): "
           "n %zu",
           kind, rate, double(sent) / elapsed, share * 100, held_link_up(held) ? "up" : "gone", times.size());
    if (!times.empty())
        printf("  min %.1f ms  median %.1f ms  max %.1f ms", times.front(), times[times.size() / 2],
               times.back());
    printf("\n");
    fflush(stdout);
    return ok;
}

// What the library logs at the default level, as the default output would
// write it (time and level before each message).
std::atomic<uint64_t> g_log_lines{0}, g_log_bytes{0};

void count_line(rtcLogLevel level, const char* message) {
    if (level > RTC_LOG_WARNING) return;
    g_log_lines++;
    g_log_bytes += strlen(message) + strlen("00:00:00.000 rtc WARNING \n");
    fprintf(stderr, "%s\n", message);
}

// The held link's own peer sends valid checks from many addresses: each one
// verifies, so only the log's counting keeps it from writing lines per
// datagram.
void measure_log(const std::vector<uint8_t>& valid, double rate, double seconds, const SignalingLink* held) {
    g_log_lines = 0;
    g_log_bytes = 0;
    Flooder flooder = start_flood(rate, valid);
    double start = now_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(int(seconds * 1000)));
    uint64_t sent = stop_flood(&flooder);
    double elapsed = now_seconds() - start;
    printf("valid checks from %d addresses, %.0f/s for %.1f s (%llu sent): %llu lines, %llu bytes of log, "
           "%.1f KB a minute; held link %s\n",
           g_sources, rate, elapsed, static_cast<unsigned long long>(sent),
           static_cast<unsigned long long>(g_log_lines.load()),
           static_cast<unsigned long long>(g_log_bytes.load()),
           double(g_log_bytes.load()) / 1024 * 60 / elapsed, held_link_up(held) ? "up" : "gone");
}

}  // namespace

int main(int argc, char** argv) {
    bool log_mode = argc > 1 && strcmp(argv[1], "log") == 0;
    if (log_mode) {
        argv++;
        argc--;
    }
    double cpu_rate = argc > 1 ? std::atof(argv[1]) : 100000;
    double join_rate = argc > 2 ? std::atof(argv[2]) : 500000;
    int joins = argc > 3 ? std::atoi(argv[3]) : 30;
    rtcInitLogger(RTC_LOG_WARNING, log_mode ? count_line : nullptr);
    std::string url;
    int server = link_start_tool_server(on_client, &g_shared_port, &url);
    if (server < 0) return 1;

    // The held link: its agent is the one the "named" flood names. Its node
    // holds the link until its standard input (a pipe we keep open) ends.
    int hold[2];
    if (pipe(hold) != 0 || dup2(hold[0], STDIN_FILENO) < 0) return 1;
    NodePeer holder;
    if (!node_peer_start(&holder, {"clients", url, "1"}, "pc_peer.js")) {
        fprintf(stderr, "cannot start node\n");
        return 1;
    }
    bool up = wait_for([] { return !g_links.empty() && g_links.front().pc > 0; });
    SignalingLink* held = up ? &g_links.front() : nullptr;
    up = up && wait_for([&] {
             return std::find(held->states.begin(), held->states.end(), RTC_CONNECTED) != held->states.end();
         });
    std::string local, remote, password;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        local = sdp_value(g_first_answer, "a=ice-ufrag:");
        remote = sdp_value(g_first_offer, "a=ice-ufrag:");
        password = sdp_value(g_first_answer, "a=ice-pwd:");
    }
    if (!up || local.empty() || remote.empty()) {
        fprintf(stderr, "the held link did not come up (%d, offer %zu, answer %zu bytes)\n", int(up),
                g_first_offer.size(), g_first_answer.size());
        return 1;
    }
    std::vector<uint8_t> foreign = flood_datagram("zzzzzzzz:" + remote);
    std::vector<uint8_t> half = flood_datagram(local + ":zzzzzzzz");
    std::vector<uint8_t> named = flood_datagram(local + ":" + remote);

    if (log_mode) {
        g_sources = kMaxSources;
        measure_log(flood_datagram(local + ":" + remote, password.c_str()), cpu_rate, joins, held);
        node_peer_stop(&holder);
        link_reap_finished();
        rtcDeleteWebSocketServer(server);
        rtcCleanup();
        return 0;
    }
    double cpu_before = cpu_seconds(), start = now_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double idle_per_second = (cpu_seconds() - cpu_before) / (now_seconds() - start);
    printf("idle: %.4f CPU seconds a second\n", idle_per_second);
    measure_cpu("foreign", foreign, cpu_rate, idle_per_second, held);
    measure_cpu("half", half, cpu_rate, idle_per_second, held);
    measure_cpu("named", named, cpu_rate, idle_per_second, held);

    std::vector<double> quiet;
    timed_joins(url, 5, &quiet);
    std::sort(quiet.begin(), quiet.end());
    if (!quiet.empty()) printf("joins without a flood: median %.1f ms\n", quiet[quiet.size() / 2]);
    // The named flood first: the held link, which it names, lasts 30 s.
    bool ok = join_under_flood("named", named, join_rate, joins, url, held) &&
              join_under_flood("half", half, join_rate, joins, url, held) &&
              join_under_flood("foreign", foreign, join_rate, joins, url, held);
    node_peer_stop(&holder);
    link_reap_finished();
    rtcDeleteWebSocketServer(server);
    rtcCleanup();
    return ok ? 0 : 1;
}
