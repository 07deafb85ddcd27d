// Starts a Node script from tests/interop as a child process and reads the
// lines it prints. A missing node or script is a test failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "tests/free_port.h"

extern char** environ;

struct NodePeer {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;
    std::vector<std::string> lines;  // everything read so far
};

inline bool node_peer_start(NodePeer* peer, const std::vector<std::string>& args,
                            const char* script_name = "ws_peer.js") {
    std::string node = RTC_NODE_EXECUTABLE;
    if (node.empty()) return false;
    std::string script = std::string(RTC_INTEROP_DIR) + "/" + script_name;
    if (access(script.c_str(), R_OK) != 0) return false;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<std::string> argv_text = {node, script};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int result = posix_spawn(&peer->pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (result != 0) {
        close(pipe_fds[0]);
        peer->pid = -1;
        return false;
    }
    peer->out = pipe_fds[0];
    return true;
}

// The next line the peer prints, or "" after the time-out or its exit.
inline std::string node_peer_line(NodePeer* peer, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t newline = peer->buffered.find('\n');
        if (newline != std::string::npos) {
            std::string line = peer->buffered.substr(0, newline);
            peer->buffered.erase(0, newline + 1);
            peer->lines.push_back(line);
            return line;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0 || peer->out < 0) return "";
        pollfd p{peer->out, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char chunk[1024];
        ssize_t n = read(peer->out, chunk, sizeof chunk);
        if (n <= 0) {
            close(peer->out);
            peer->out = -1;
            continue;
        }
        peer->buffered.append(chunk, static_cast<size_t>(n));
    }
}

// Reads lines until one equals want (true) or none comes in time (false).
inline bool node_peer_expect(NodePeer* peer, const std::string& want, int timeout_ms = 20000) {
    for (;;) {
        std::string line = node_peer_line(peer, timeout_ms);
        if (line == want) return true;
        if (line.empty() && peer->out < 0) return false;
        if (line.empty()) return false;
    }
}

// The exit status once the peer has ended by itself, -1 after the time-out.
inline int node_peer_wait(NodePeer* peer, int timeout_ms = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = waitpid(peer->pid, &status, WNOHANG);
        if (done == peer->pid) {
            peer->pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

inline void node_peer_stop(NodePeer* peer) {
    if (peer->pid > 0) {
        kill(peer->pid, SIGKILL);
        waitpid(peer->pid, nullptr, 0);
        peer->pid = -1;
    }
    if (peer->out >= 0) close(peer->out);
    peer->out = -1;
}

// Starts a server mode and returns the port it prints, 0 on failure.
inline uint16_t node_peer_start_server(NodePeer* peer, const std::vector<std::string>& args,
                                       const char* script_name = "ws_peer.js") {
    if (!node_peer_start(peer, args, script_name)) return 0;
    std::string line = node_peer_line(peer);
    if (line.rfind("PORT ", 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(line.substr(5)));
}

// pc_peer.js's server, with the extra arguments, on a picked shared ICE port
// (the script claims it before it prints its WebSocket port); that port, or
// 0. A port another process holds already is given up for a fresh one.
inline uint16_t node_peer_start_ice_server(NodePeer* peer, const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < FREE_PORT_CLASH_RETRIES; attempt++) {
        std::vector<std::string> args = {"server", std::to_string(free_port(SOCK_DGRAM))};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!node_peer_start(peer, args, "pc_peer.js")) return 0;
        std::string line = node_peer_line(peer);
        if (line.rfind("PORT ", 0) == 0) return static_cast<uint16_t>(std::stoi(line.substr(5)));
        node_peer_stop(peer);
        if (line.rfind("ICE_PORT_TAKEN ", 0) != 0) return 0;
        peer->buffered.clear();
        peer->lines.clear();
    }
    return 0;
}
