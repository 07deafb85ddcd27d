// The server side against many libdatachannel clients (node-datachannel, a
// black-box peer) that connect at once while every core is kept busy, each
// closing its signaling socket as soon as its connection is up: every link
// whose two channels open at its client must be reported connected on the
// server exactly once, and none lost.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net_test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 64;

// pc_peer.js in its many-clients mode: its lines are read without blocking,
// and closing its standard input ends it.
struct NodeClients {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
    std::string buffered;

    bool start(const std::string& url, int count) {
        std::string node = NET_NODE_EXECUTABLE;
        std::string script = std::string(NET_INTEROP_DIR) + "/pc_peer.js";
        if (node.empty() || access(script.c_str(), R_OK) != 0) return false;
        int out_fds[2];
        int in_fds[2];
        if (pipe2(out_fds, O_CLOEXEC) != 0) return false;
        if (pipe2(in_fds, O_CLOEXEC) != 0) {
            close(out_fds[0]);
            close(out_fds[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, NET_INTEROP_DIR);
        std::vector<std::string> text = {node, script, "clients", url, std::to_string(count)};
        std::vector<char*> argv;
        for (std::string& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        int result = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out_fds[1]);
        close(in_fds[0]);
        if (result != 0) {
            close(out_fds[0]);
            close(in_fds[1]);
            pid = -1;
            return false;
        }
        out = out_fds[0];
        in = in_fds[1];
        return true;
    }

    // The lines that have arrived so far, waiting at most `wait_ms` for one.
    std::vector<std::string> read_lines(int wait_ms) {
        std::vector<std::string> lines;
        if (out >= 0) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, wait_ms) > 0) {
                char chunk[4096];
                ssize_t n = read(out, chunk, sizeof chunk);
                if (n > 0) {
                    buffered.append(chunk, static_cast<size_t>(n));
                } else {
                    close(out);
                    out = -1;
                }
            }
        }
        for (size_t newline = buffered.find('\n'); newline != std::string::npos;
             newline = buffered.find('\n')) {
            lines.push_back(buffered.substr(0, newline));
            buffered.erase(0, newline + 1);
        }
        return lines;
    }

    void stop() {
        if (in >= 0) close(in);
        in = -1;
        if (pid > 0) {
            // It ends by itself once its input is closed; a stuck one is killed.
            auto deadline = Clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }

    ~NodeClients() { stop(); }
};

// One spinning thread per core, as a machine running much else would be.
struct BusyCores {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    void start() {
        unsigned cores = std::thread::hardware_concurrency();
        if (cores == 0) cores = 4;
        for (unsigned i = 0; i < cores; ++i) {
            threads.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    void finish() {
        stop = true;
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
    ~BusyCores() { finish(); }
};

struct HostInteropTest : ::testing::Test {
    int ws_port = 0;

    void SetUp() override { start_test_host(&ws_port); }
    void TearDown() override {
        net_host_stop();
        drain(&net_host_context);
    }
};

TEST_F(HostInteropTest, EveryLinkOpenAtItsClientIsReportedConnectedOnceUnderLoad) {
    BusyCores busy;
    busy.start();
    NodeClients clients;
    ASSERT_TRUE(clients.start(local_url(ws_port), CLIENTS)) << "node or pc_peer.js missing";

    int opened = 0;
    int connected[MAX_PEERS] = {};
    int disconnected = 0;
    int total_connected = 0;
    std::vector<std::string> errors;
    auto deadline = Clock::now() + std::chrono::seconds(25);
    // Once every client has reported, the server gets a further while (its
    // events may trail the clients' on a busy machine) before the count.
    Clock::time_point settle_until = Clock::time_point::max();
    while (Clock::now() < deadline && Clock::now() < settle_until) {
        for (const std::string& line : clients.read_lines(2)) {
            if (line.rfind("OPEN ", 0) == 0) opened += 1;
            if (line.rfind("ERROR", 0) == 0) errors.push_back(line);
        }
        NetEvent event;
        while (net_host_poll(&event)) {
            if (event.kind == NET_EVENT_CONNECTED) {
                connected[event.peer] += 1;
                total_connected += 1;
            }
            if (event.kind == NET_EVENT_DISCONNECTED) disconnected += 1;
        }
        if (opened == CLIENTS && settle_until == Clock::time_point::max()) {
            settle_until = Clock::now() + std::chrono::seconds(3);
        }
        if (opened == CLIENTS && total_connected == CLIENTS) break;
    }
    busy.finish();
    clients.stop();

    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(opened, CLIENTS) << "clients whose two channels opened";
    EXPECT_EQ(total_connected, opened) << "links reported connected on the server";
    EXPECT_EQ(disconnected, 0);
    for (int32_t peer = 0; peer < MAX_PEERS; ++peer) EXPECT_LE(connected[peer], 1) << "slot " << peer;
    printf("%d clients: %d opened both channels, %d reported connected on the server\n", CLIENTS, opened,
           total_connected);
}

}  // namespace
