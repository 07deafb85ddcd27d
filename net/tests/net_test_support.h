// Helpers for the net tests: plain WebSockets of the data-channel library
// that record what they receive, a recording WebSocket server, waits with a
// generous deadline, and reads of a context's slots under its peer lock.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/net_internal.h"
#include "tests/free_port.h"

// What one test WebSocket received, in order.
struct SocketLog {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    bool opened = false;
    bool closed = false;
    int id = -1;

    template <typename Predicate>
    bool wait(Predicate predicate) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return predicate(); });
    }
    bool wait_text_count(size_t count) {
        return wait([&] { return texts.size() >= count; });
    }
    std::vector<std::string> texts_copy() {
        std::lock_guard<std::mutex> guard(lock);
        return texts;
    }
};

inline void socket_log_open(int, void* user) {
    auto* log = static_cast<SocketLog*>(user);
    std::lock_guard<std::mutex> guard(log->lock);
    log->opened = true;
    log->changed.notify_all();
}

inline void socket_log_closed(int, void* user) {
    auto* log = static_cast<SocketLog*>(user);
    std::lock_guard<std::mutex> guard(log->lock);
    log->closed = true;
    log->changed.notify_all();
}

inline void socket_log_message(int, const char* message, int size, void* user) {
    auto* log = static_cast<SocketLog*>(user);
    std::lock_guard<std::mutex> guard(log->lock);
    if (size < 0) {
        log->texts.emplace_back(message);
    } else {
        log->binaries.emplace_back(message, static_cast<size_t>(size));
    }
    log->changed.notify_all();
}

inline void socket_log_attach(int ws, SocketLog* log) {
    log->id = ws;
    rtcSetUserPointer(ws, log);
    rtcSetOpenCallback(ws, socket_log_open);
    rtcSetClosedCallback(ws, socket_log_closed);
    rtcSetMessageCallback(ws, socket_log_message);
}

// Logs that outlive every socket attached to them (the library's clean-up
// may still call back while a test ends).
struct SocketLogPool {
    std::vector<std::unique_ptr<SocketLog>> logs;
    SocketLog* make() {
        logs.push_back(std::make_unique<SocketLog>());
        return logs.back().get();
    }
};

inline std::string local_url(int port) { return "ws://127.0.0.1:" + std::to_string(port) + "/"; }

// A test client WebSocket that records what it receives; waits for it to open.
inline SocketLog* open_test_client(SocketLogPool& pool, int port) {
    SocketLog* log = pool.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    EXPECT_GE(ws, 0);
    if (ws < 0) return log;
    socket_log_attach(ws, log);
    EXPECT_TRUE(log->wait([&] { return log->opened || log->closed; }));
    EXPECT_TRUE(log->opened);
    return log;
}

// A plain recording WebSocket server: every accepted socket gets a log.
struct TestServer {
    std::mutex lock;
    std::condition_variable changed;
    SocketLogPool pool;
    std::vector<SocketLog*> accepted;
    int id = -1;
    int port = 0;
};

inline void test_server_on_client(int server, int ws, void*) {
    TestServer* owner = static_cast<TestServer*>(rtcGetUserPointer(server));
    std::lock_guard<std::mutex> guard(owner->lock);
    SocketLog* log = owner->pool.make();
    socket_log_attach(ws, log);
    owner->accepted.push_back(log);
    owner->changed.notify_all();
}

inline bool test_server_start(TestServer* server) {
    rtcWsServerConfiguration config = {};
    server->id = rtcCreateWebSocketServer(&config, test_server_on_client);
    if (server->id < 0) return false;
    rtcSetUserPointer(server->id, server);
    server->port = rtcGetWebSocketServerPort(server->id);
    return server->port > 0;
}

inline SocketLog* test_server_wait_client(TestServer* server, size_t index) {
    std::unique_lock<std::mutex> guard(server->lock);
    if (!server->changed.wait_for(guard, std::chrono::seconds(10),
                                  [&] { return server->accepted.size() > index; })) {
        return nullptr;
    }
    return server->accepted[index];
}

// Waits until a condition read under the context's peer lock holds.
template <typename Predicate>
bool wait_for_slots(NetContext* context, Predicate predicate) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pthread_mutex_lock(&context->peer_lock);
        bool done = predicate(context->peers);
        pthread_mutex_unlock(&context->peer_lock);
        if (done) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline PeerSlot read_slot(NetContext* context, int32_t index) {
    pthread_mutex_lock(&context->peer_lock);
    PeerSlot copy = context->peers[index];
    pthread_mutex_unlock(&context->peer_lock);
    return copy;
}

// Every queued event is taken off; returns how many were live.
inline int drain(NetContext* context) {
    NetEvent event;
    int live = 0;
    while (net_context_poll(context, &event)) ++live;
    return live;
}

// A server's shared ICE port, bound already and held until net_host_stop's
// rtcCleanup, so that nothing else can take it before the first client.
inline uint16_t free_udp_port() { return free_port_shared_ice(); }

// Starts the server side on a free shared ICE port and reads its WebSocket
// port into *ws_port; fails the test when either is missing.
inline void start_test_host(int* ws_port) {
    uint16_t ice_port = free_udp_port();
    ASSERT_GT(ice_port, 0);
    HostConfig config = {0, ice_port, nullptr, nullptr};
    ASSERT_TRUE(net_host_start(&config));
    *ws_port = rtcGetWebSocketServerPort(net_host_context.ws_server);
    ASSERT_GT(*ws_port, 0);
}

// The server side runs on loopback for the test, with the game's client
// free to link to it at ws_port; both end with the test, and what either
// still has queued is dropped, so the next test starts from nothing.
struct ClientAndHostTest : ::testing::Test {
    int ws_port = 0;

    void SetUp() override { start_test_host(&ws_port); }
    void TearDown() override {
        net_disconnect();
        net_host_stop();
        drain(&net_client_context);
        drain(&net_host_context);
    }
};
