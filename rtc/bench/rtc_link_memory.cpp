// Resident memory per idle link on the server side.
//
//   rtc_link_memory [LINKS]    (default 64)
//
// This process is the server: every peer connection shares one UDP port.
// The clients run in a second copy of this program, so that their memory
// is not counted; the signaling texts travel between the two over a socket
// pair. One warm-up link first pays for what the library sets up once
// (usrsctp, the loop, the certificate, the shared socket); then LINKS more
// links open both their channels and stay idle, and the growth of VmRSS
// divided by LINKS is the figure printed.
#include <rtc/rtc.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::mutex lock;
std::condition_variable changed;
int signaling_fd = -1;
bool is_server = false;
uint16_t shared_port = 0;

struct Side {
    int index = 0;
    int pc = -1;
    int opens = 0;
};
std::deque<Side> sides;

// One signaling text: "<link> <kind> <length>\n" and the bytes.
void send_text(int index, const char* kind, const std::string& body) {
    std::string frame = std::to_string(index) + " " + kind + " " + std::to_string(body.size()) + "\n" + body;
    std::lock_guard<std::mutex> guard(lock);
    size_t at = 0;
    while (at < frame.size()) {
        ssize_t n = write(signaling_fd, frame.data() + at, frame.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

void on_open(int, void* ptr) {
    std::lock_guard<std::mutex> guard(lock);
    static_cast<Side*>(ptr)->opens++;
    changed.notify_all();
}

void on_data_channel(int, int dc, void* ptr) {
    rtcSetUserPointer(dc, ptr);
    rtcSetOpenCallback(dc, on_open);
}

void on_description(int, const char* sdp, const char* type, void* ptr) {
    send_text(static_cast<Side*>(ptr)->index, type, sdp);
}

void on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    if (strstr(candidate, " 127.0.0.1 ")) send_text(static_cast<Side*>(ptr)->index, mid, candidate);
}

Side* side_at(int index) {
    std::lock_guard<std::mutex> guard(lock);
    while (static_cast<int>(sides.size()) <= index) {
        sides.emplace_back();
        sides.back().index = static_cast<int>(sides.size()) - 1;
    }
    return &sides[static_cast<size_t>(index)];
}

void make_pc(Side* side) {
    rtcConfiguration config{};
    if (is_server) {
        config.enableIceUdpMux = true;
        config.portRangeBegin = shared_port;
        config.portRangeEnd = shared_port;
    }
    side->pc = rtcCreatePeerConnection(&config);
    rtcSetUserPointer(side->pc, side);
    rtcSetLocalDescriptionCallback(side->pc, on_description);
    rtcSetLocalCandidateCallback(side->pc, on_candidate);
    rtcSetDataChannelCallback(side->pc, on_data_channel);
}

// Reads signaling texts until the other process goes; the kind is the
// description's type or, for a candidate, its mid.
void read_signaling() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
        size_t newline = buffer.find('\n');
        if (newline != std::string::npos) {
            int index = 0;
            char kind[32] = {};
            size_t length = 0;
            if (sscanf(buffer.c_str(), "%d %31s %zu", &index, kind, &length) == 3 &&
                buffer.size() >= newline + 1 + length) {
                std::string body = buffer.substr(newline + 1, length);
                buffer.erase(0, newline + 1 + length);
                Side* side = side_at(index);
                if (strcmp(kind, "offer") == 0 || strcmp(kind, "answer") == 0) {
                    if (side->pc < 0) make_pc(side);
                    rtcSetRemoteDescription(side->pc, body.c_str(), kind);
                } else if (side->pc > 0) {
                    rtcAddRemoteCandidate(side->pc, body.c_str(), kind);
                }
                continue;
            }
        }
        ssize_t n = read(signaling_fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

size_t resident_kib() {
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof line, status))
        if (sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    fclose(status);
    return kib;
}

// Client: opens links on request ("<first> <count>" on standard input).
int run_clients() {
    std::thread reader(read_signaling);
    reader.detach();
    int first = 0;
    int count = 0;
    while (scanf("%d %d", &first, &count) == 2) {
        for (int i = first; i < first + count; i++) {
            Side* side = side_at(i);
            make_pc(side);
            int reliable = rtcCreateDataChannel(side->pc, "reliable");
            rtcDataChannelInit init{};
            init.reliability.unordered = true;
            init.reliability.unreliable = true;
            int fast = rtcCreateDataChannelEx(side->pc, "fast", &init);
            for (int dc : {reliable, fast}) {
                rtcSetUserPointer(dc, side);
                rtcSetOpenCallback(dc, on_open);
            }
        }
    }
    return 0;
}

uint16_t free_udp_port() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

bool wait_open(int first, int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(60), [&] {
        if (static_cast<int>(sides.size()) < first + count) return false;
        for (int i = first; i < first + count; i++)
            if (sides[static_cast<size_t>(i)].opens != 2) return false;
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    rtcInitLogger(RTC_LOG_ERROR, nullptr);
    if (argc == 3 && strcmp(argv[1], "--clients") == 0) {
        signaling_fd = atoi(argv[2]);
        return run_clients();
    }
    int links = argc > 1 ? atoi(argv[1]) : 64;
    if (links <= 0 || links > 100) {
        fprintf(stderr, "usage: %s [LINKS (1..100)]\n", argv[0]);
        return 2;
    }
    is_server = true;
    shared_port = free_udp_port();
    int pair[2];
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || pipe(control) != 0) return 1;
    signaling_fd = pair[0];
    std::string fd_text = std::to_string(pair[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, control[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pair[0]);
    posix_spawn_file_actions_addclose(&actions, control[1]);
    char* child_argv[] = {argv[0], const_cast<char*>("--clients"), fd_text.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/proc/self/exe", &actions, nullptr, child_argv, environ) != 0) return 1;
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    close(control[0]);
    std::thread reader(read_signaling);
    reader.detach();

    auto request = [&](int first, int count) {
        std::string line = std::to_string(first) + " " + std::to_string(count) + "\n";
        return write(control[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    int result = 0;
    if (!request(0, 1) || !wait_open(0, 1)) {
        fprintf(stderr, "the warm-up link did not open\n");
        result = 1;
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t before = resident_kib();
        if (!request(1, links) || !wait_open(1, links)) {
            fprintf(stderr, "not every link opened\n");
            result = 1;
        } else {
            // Idle: let every handshake's leftovers settle.
            std::this_thread::sleep_for(std::chrono::seconds(2));
            size_t after = resident_kib();
            printf("server VmRSS with 1 link %.1f MiB, with %d more %.1f MiB: %.1f KiB (%.3f MiB) per link\n",
                   before / 1024.0, links, after / 1024.0, static_cast<double>(after - before) / links,
                   static_cast<double>(after - before) / links / 1024.0);
        }
    }
    close(control[1]);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    return result;
}
