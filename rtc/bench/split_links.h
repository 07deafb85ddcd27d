// Links between two processes of one measuring tool: this process is the
// server, whose peer connections all share one UDP port, and a second copy
// of the same program (started with "--clients FD ...") holds the clients,
// so that each side's cost is counted apart. The signaling texts travel
// over a socket pair as "<link> <kind> <length>\n" and the bytes, where the
// kind is the description's type or, for a candidate, its mid. Each tool is
// one source file, so the state below is the tool's own.
#pragma once

#include <rtc/rtc.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tests/free_port.h"

extern char** environ;

namespace split_links {

inline std::mutex lock;
inline std::condition_variable changed;
inline int signaling_fd = -1;
inline bool is_server = false;
inline uint16_t shared_port = 0;

// One link's end in this process.
struct Side {
    int index = 0;
    int pc = -1;
    int opens = 0;  // channels that reported open
};
inline std::deque<Side> sides;

inline void send_text(int index, const char* kind, const std::string& body) {
    std::string frame = std::to_string(index) + " " + kind + " " + std::to_string(body.size()) + "\n" + body;
    std::lock_guard<std::mutex> guard(lock);
    size_t at = 0;
    while (at < frame.size()) {
        ssize_t n = write(signaling_fd, frame.data() + at, frame.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

inline void on_open(int, void* ptr) {
    std::lock_guard<std::mutex> guard(lock);
    static_cast<Side*>(ptr)->opens++;
    changed.notify_all();
}

inline void on_data_channel(int, int dc, void* ptr) {
    rtcSetUserPointer(dc, ptr);
    rtcSetOpenCallback(dc, on_open);
}

inline void on_description(int, const char* sdp, const char* type, void* ptr) {
    send_text(static_cast<Side*>(ptr)->index, type, sdp);
}

inline void on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    if (strstr(candidate, " 127.0.0.1 ")) send_text(static_cast<Side*>(ptr)->index, mid, candidate);
}

inline Side* side_at(int index) {
    std::lock_guard<std::mutex> guard(lock);
    while (static_cast<int>(sides.size()) <= index) {
        sides.emplace_back();
        sides.back().index = static_cast<int>(sides.size()) - 1;
    }
    return &sides[static_cast<size_t>(index)];
}

inline void make_pc(Side* side) {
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

// Reads signaling texts until the other process goes.
inline void read_signaling() {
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

// The clients' copy: link `index` with the game's two channels.
inline void open_client_link(int index) {
    Side* side = side_at(index);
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

// Whether links first .. first + count - 1 have both channels open within
// timeout_seconds.
inline bool wait_open(int first, int count, int timeout_seconds) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(timeout_seconds), [&] {
        if (static_cast<int>(sides.size()) < first + count) return false;
        for (int i = first; i < first + count; i++)
            if (sides[static_cast<size_t>(i)].opens != 2) return false;
        return true;
    });
}

// Makes this process the server on a fresh shared port and starts the
// clients' copy as "self --clients FD [extra]", its standard input the read
// end of a pipe whose write end goes to *control. The clients' pid, or -1.
inline pid_t start_clients(const char* self, const char* extra, int* control) {
    is_server = true;
    shared_port = free_port_shared_ice();
    if (shared_port == 0) return -1;
    int pair[2];
    int pipe_fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    if (pipe(pipe_fds) != 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    signaling_fd = pair[0];
    std::string fd_text = std::to_string(pair[1]);
    std::string extra_text = extra ? extra : "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, pair[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    char* child_argv[] = {const_cast<char*>(self), const_cast<char*>("--clients"), fd_text.data(),
                          extra ? extra_text.data() : nullptr, nullptr};
    pid_t child = -1;
    int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    close(pipe_fds[0]);
    if (spawned != 0) {
        close(pipe_fds[1]);
        return -1;
    }
    *control = pipe_fds[1];
    std::thread(read_signaling).detach();
    return child;
}

}  // namespace split_links
