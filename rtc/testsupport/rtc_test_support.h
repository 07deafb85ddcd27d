// Helpers for tests that drive the library through its C interface: a
// recorder of callback events, waiting with generous time-outs, and raw
// TCP sockets for feeding a server bytes it must survive.
#pragma once

#include <rtc/rtc.h>

#include "loop.h"
#include "registry.h"
#include "tests/free_port.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedMessage {
    bool text;
    std::string data;
};

// What one object's callbacks reported, in order.
struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> order;  // "open", "error", "closed", "message"
    int opens = 0;
    int closes = 0;
    int errors = 0;
    std::string last_error;
    std::vector<RecordedMessage> messages;
    std::vector<int> clients;
    std::vector<std::thread::id> threads;

    template <typename Predicate>
    bool wait(Predicate predicate, int timeout_ms = 15000) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return predicate(); });
    }
};

// Recorders that live as long as the test fixture, so that they outlive the
// objects still attached to them when the fixture's rtcCleanup runs.
struct RecorderPool {
    std::vector<std::unique_ptr<Recorder>> recorders;
    Recorder& make() {
        recorders.push_back(std::make_unique<Recorder>());
        return *recorders.back();
    }
};

inline void recorder_note(void* ptr, const char* what, void (*update)(Recorder&, const void*),
                          const void* arg) {
    auto* recorder = static_cast<Recorder*>(ptr);
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->order.push_back(what);
    recorder->threads.push_back(std::this_thread::get_id());
    if (update) update(*recorder, arg);
    recorder->changed.notify_all();
}

inline void recorder_on_open(int, void* ptr) {
    recorder_note(
        ptr, "open", [](Recorder& r, const void*) { r.opens++; }, nullptr);
}

inline void recorder_on_closed(int, void* ptr) {
    recorder_note(
        ptr, "closed", [](Recorder& r, const void*) { r.closes++; }, nullptr);
}

inline void recorder_on_error(int, const char* error, void* ptr) {
    recorder_note(
        ptr, "error",
        [](Recorder& r, const void* arg) {
            r.errors++;
            r.last_error = static_cast<const char*>(arg);
        },
        error);
}

inline void recorder_on_message(int, const char* message, int size, void* ptr) {
    RecordedMessage recorded{size < 0, size < 0 ? std::string(message, static_cast<size_t>(-size - 1))
                                                : std::string(message, static_cast<size_t>(size))};
    if (size < 0 && message[-size - 1] != '\0') recorded.data = "<text without its terminator>";
    recorder_note(
        ptr, "message",
        [](Recorder& r, const void* arg) { r.messages.push_back(*static_cast<const RecordedMessage*>(arg)); },
        &recorded);
}

inline void recorder_on_client(int, int ws, void* ptr) {
    recorder_note(
        ptr, "client",
        [](Recorder& r, const void* arg) { r.clients.push_back(*static_cast<const int*>(arg)); }, &ws);
}

// Sets the user pointer and every channel callback of id to the recorder,
// closed last so that events already queued come out in their order.
inline void recorder_attach(int id, Recorder* recorder) {
    rtcSetUserPointer(id, recorder);
    rtcSetOpenCallback(id, recorder_on_open);
    rtcSetErrorCallback(id, recorder_on_error);
    rtcSetMessageCallback(id, recorder_on_message);
    rtcSetClosedCallback(id, recorder_on_closed);
}

// Sends every message back as it came.
inline void echo_on_message(int ws, const char* message, int size, void*) {
    rtcSendMessage(ws, message, size);
}

inline void echo_on_client(int, int ws, void*) { rtcSetMessageCallback(ws, echo_on_message); }

// A server of ours on an ephemeral port with the given client callback.
inline int make_server(rtcWebSocketClientCallbackFunc on_client, void* user, uint16_t* port) {
    rtcWsServerConfiguration config{};
    int server = rtcCreateWebSocketServer(&config, on_client);
    if (server < 0) return server;
    rtcSetUserPointer(server, user);
    *port = static_cast<uint16_t>(rtcGetWebSocketServerPort(server));
    return server;
}

inline std::string local_url(uint16_t port, const char* path = "/") {
    return "ws://127.0.0.1:" + std::to_string(port) + path;
}

// Waits until the object holds count events that no callback has taken, so
// that a test can set its callbacks only after the events have happened.
inline bool wait_for_queued_events(int id, size_t count, int timeout_ms = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(rtc_lock);
            Object* object = registry_find(id);
            if (object && object->events.size() >= count) return object->events.size() == count;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// ---- Raw TCP ---------------------------------------------------------------

inline int raw_connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool raw_send(int fd, const std::string& data) {
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// Reads until the peer hangs up; what arrived before, or "<timeout>".
inline std::string raw_read_to_end(int fd, int timeout_ms = 15000) {
    std::string received;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (left <= 0) return received + "<timeout>";
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return received;
        received.append(chunk, static_cast<size_t>(n));
    }
}

// What arrives next, empty on hang-up or after the time-out.
inline std::string raw_read_some(int fd, int timeout_ms = 15000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    return n > 0 ? std::string(chunk, static_cast<size_t>(n)) : "";
}

// The local port a socket is bound to.
inline uint16_t bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

// A non-blocking socket of type bound to 127.0.0.1 on a port the kernel
// picks; a stream socket also listens. -1 when either fails.
inline int loopback_socket(int type) {
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A listening socket on 127.0.0.1 that the test accepts from itself, or
// never: the kernel completes the TCP handshake either way, so a client of
// ours waits for an upgrade answer that only the test can give.
inline int listen_local(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    *port = bound_port(fd);
    return fd;
}

// A TCP port on which nothing listens, for as long as the process runs: its
// socket stays bound (never listening), so no one else can take the port.
inline uint16_t unused_port() {
    uint16_t port = 0;
    return free_port_refusing(&port) >= 0 ? port : 0;
}

// A UDP port that is free right now, for a server's shared ICE port; it is
// not held, so a peer that binds it must say when it can't and be started
// again with a fresh one. Our own servers take free_port_shared_ice's.
inline uint16_t free_udp_port() { return free_port(SOCK_DGRAM); }

// Descriptors the process has open now.
inline int count_open_fds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) count++;
    closedir(dir);
    return count;
}

inline const char* const RAW_UPGRADE_REQUEST = "GET / HTTP/1.1\r\n"
                                               "Host: 127.0.0.1\r\n"
                                               "Upgrade: websocket\r\n"
                                               "Connection: Upgrade\r\n"
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                               "Sec-WebSocket-Version: 13\r\n"
                                               "\r\n";
