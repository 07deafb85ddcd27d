#include "ws.h"

#include "boundary.h"
#include "crypto.h"
#include "log.h"
#include "loop.h"
#include "registry.h"
#include "tls.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

// RFC 6455 leaves every one of these to the endpoint.
WsTimeouts ws_timeouts = {
    // Resolution, TCP to each address in turn, TLS and the upgrade share
    // this one budget; it ends a connect long before the kernel's own SYN
    // retries would (about 127 s with Linux's default of 6).
    .connect_ms = 30000,
    // How long an accepted socket may hold one of the server's
    // WS_MAX_PENDING_UPGRADES slots without finishing its request. A real
    // client sends it the moment TCP is up; 5 s still covers its loss and
    // two retransmissions (TCP's first time-out is 1 s, then 2 s: RFC 6298).
    .upgrade_ms = 5000,
    // The ping timer runs every ping_interval_ms from the open and pings
    // when nothing came in for that long. With dead_after_ms at three
    // intervals, a peer gone silent is dropped after two unanswered pings,
    // 30 to 40 s after its last byte depending on the timer's phase.
    .ping_interval_ms = 10000,
    .dead_after_ms = 30000,
    // After our close frame: how long the peer has to answer with its own
    // (and a refused upgrade's answer to drain) before the socket goes.
    .close_linger_ms = 1000,
};

namespace {

// A connection reads at most 8 chunks of 64 KiB (512 KiB, two of the
// largest messages) per wake-up, so one busy peer cannot starve the rest.
constexpr size_t WS_READ_CHUNK = 65536;
constexpr int WS_READS_PER_EVENT = 8;
// Likewise a listening socket accepts at most 32 connections per wake-up.
constexpr int WS_ACCEPTS_PER_EVENT = 32;
// Completed TCP handshakes the kernel holds for accept: as many as the
// upgrades a server lets wait (Linux caps it at net.core.somaxconn).
constexpr int WS_LISTEN_BACKLOG = WS_MAX_PENDING_UPGRADES;
// The pause in listening after accept ran out of descriptors or memory.
constexpr uint64_t WS_ACCEPT_RETRY_MS = 100;
// The written front of the output is cut off once it passes 64 KiB and half
// the buffer, so a slow socket costs linear copying at most.
constexpr size_t WS_OUTPUT_COMPACT_BYTES = 65536;
// The most plaintext one TLS record carries (RFC 8446 5.1, RFC 5246 6.2.1),
// and more than a record adds around it: 22 bytes with TLS 1.3's AEAD
// suites, under 100 with TLS 1.2's CBC ones (header, IV, MAC, padding).
constexpr size_t WS_TLS_RECORD_PLAINTEXT = 16384;
constexpr size_t WS_TLS_RECORD_ALLOWANCE = 256;
static_assert(WS_MAX_PENDING_OUTPUT >=
                  WS_MAX_FRAME_HEADER + WS_MAX_MESSAGE +
                      (WS_MAX_MESSAGE / WS_TLS_RECORD_PLAINTEXT + 2) * WS_TLS_RECORD_ALLOWANCE,
              "an empty output queue takes the largest message, TLS framing and all");
static_assert(WS_SERVER_MAX_PENDING_OUTPUT >=
                  WS_MAX_FRAME_HEADER + WS_MAX_MESSAGE +
                      (WS_MAX_MESSAGE / WS_TLS_RECORD_PLAINTEXT + 2) * WS_TLS_RECORD_ALLOWANCE,
              "an empty output queue of a server's connection takes the largest message too");
// Buckets for counting the pending upgrades per remote address: twice the
// table, so that probing stays short.
constexpr size_t WS_ADDRESS_BUCKETS = 2 * WS_MAX_PENDING_UPGRADES;
// Room for "[", an IPv6 address (INET6_ADDRSTRLEN with its zero), "]:" and
// a port.
constexpr size_t WS_ADDRESS_TEXT_SIZE = 64;

enum WsState : uint8_t {
    WS_STATE_RESOLVING,
    WS_STATE_CONNECTING,  // TCP
    WS_STATE_TLS,
    WS_STATE_UPGRADING,
    WS_STATE_OPEN,
    WS_STATE_CLOSING,  // a close frame went out or came in
    WS_STATE_CLOSED,
};

enum WsTimerKind : uint64_t {
    WS_TIMER_CONNECT = 1,
    WS_TIMER_UPGRADE,
    WS_TIMER_PING,
    WS_TIMER_LINGER,
};

}  // namespace

struct WsConn {
    PollTarget target;
    int serial;  // key in live_conns and in timers; unique in the process
    int id;      // object id; 0 for a server's connection before its upgrade
    bool is_client;
    bool released;  // the object is gone: post nothing, free once closed
    bool closed_reported;
    bool close_sent;
    bool close_received;
    bool close_after_flush;
    WsState state;
    int fd;
    uint32_t watched;
    SSL* ssl;
    WsServer* server;  // before the upgrade: the server that accepted it
    WsUrl url;
    sockaddr_storage addresses[LOOP_MAX_ADDRESSES];
    int address_count;
    int address_next;
    size_t output_limit;
    bool has_remote;
    sockaddr_storage remote;  // the peer's address once TCP is up
    uint8_t remote_key[16];   // server side: whose pending upgrade this is
    char expected_accept[WS_ACCEPT_SIZE + 1];
    std::string in;  // plaintext not yet parsed, from in_start
    size_t in_start;
    std::string out;  // socket bytes not yet written, from out_sent
    size_t out_sent;
    WsReceiver receiver;
    uint64_t last_input_ms;
    bool heard;  // some bytes have come in (a pending upgrade has begun its request)
};

struct WsServer {
    PollTarget target;
    int id;
    int fd;
    uint16_t port;
    std::vector<WsConn*> pending;
};

namespace {

// What the registry does with the two kinds of object this module makes.
const ObjectOps WS_OPS = {
    [](void* impl) { ws_release(static_cast<WsConn*>(impl)); },
    nullptr,
    [](void* impl, bool text, const uint8_t* data, size_t size) {
        return ws_send_message(static_cast<WsConn*>(impl), text, data, size);
    },
    [](const void* impl) { return ws_is_open(static_cast<const WsConn*>(impl)); },
};
const ObjectOps WS_SERVER_OPS = {
    [](void* impl) { ws_server_release(static_cast<WsServer*>(impl)); },
    nullptr,
    nullptr,
    nullptr,
};

int next_serial = 1;
// Every connection with an open socket (or waiting for a resolver),
// lingering ones included, whose objects are gone. A program may exit
// without rtcCleanup while one lingers: like the object table, this is never
// destroyed, so what it holds stays reachable to the end and the library
// thread, if it is still running then, never sees it torn down.
std::unordered_map<int, WsConn*>& live_conns = *new std::unordered_map<int, WsConn*>;

void ws_conn_on_io(PollTarget* target, uint32_t events);
void ws_timer_fire(int serial, uint64_t kind);
void ws_on_resolved(int serial, uint64_t token, const sockaddr_storage* addresses, int count);

WsConn* ws_conn_new(bool is_client) {
    auto made = std::make_unique<WsConn>();
    WsConn* conn = made.get();
    conn->target.on_io = ws_conn_on_io;
    conn->target.owner = conn;
    conn->serial = next_serial++;
    conn->is_client = is_client;
    conn->fd = -1;
    conn->receiver.expect_masked = !is_client;
    conn->output_limit = is_client ? WS_MAX_PENDING_OUTPUT : WS_SERVER_MAX_PENDING_OUTPUT;
    conn->last_input_ms = loop_now_ms();
    live_conns.emplace(conn->serial, conn);
    return made.release();
}

void ws_conn_free(void* p) {
    auto* conn = static_cast<WsConn*>(p);
    SSL_free(conn->ssl);
    delete conn;
}

Object* ws_object(const WsConn* conn) {
    if (conn->released || conn->id == 0) return nullptr;
    return registry_find(conn->id);
}

void ws_report_closed(WsConn* conn) {
    if (conn->closed_reported) return;
    conn->closed_reported = true;
    if (Object* object = ws_object(conn)) registry_post(object, Event{EVENT_CLOSED, false, 0, {}, {}});
}

void ws_close_socket(WsConn* conn) {
    if (conn->state == WS_STATE_CLOSED) return;
    conn->state = WS_STATE_CLOSED;
    if (conn->fd >= 0) {
        loop_unwatch(conn->fd);
        close(conn->fd);
        conn->fd = -1;
    }
    if (conn->server) {
        auto& pending = conn->server->pending;
        pending.erase(std::remove(pending.begin(), pending.end(), conn), pending.end());
        conn->server = nullptr;
    }
    live_conns.erase(conn->serial);
    loop_cancel_resolves(conn->serial, ws_on_resolved);
    conn->in.clear();
    conn->in_start = 0;
    conn->out.clear();
    conn->out_sent = 0;
    conn->receiver.message.clear();
    if (conn->released || conn->id == 0) loop_defer_free(ws_conn_free, conn);
}

// A client's connections that keep failing the same way (a server that is
// down, a name that does not resolve, tried again every few seconds) warn
// once; the same failure again is a debug line until the server's next
// open. What a server's peers cause is counted instead.
LogFailures ws_client_failures;

void ws_failure_subject(const WsConn* conn, char* out, size_t size) {
    snprintf(out, size, "%s:%u", conn->url.host, static_cast<unsigned>(conn->url.port));
}

void ws_fail(WsConn* conn, const char* reason) {
    if (conn->id != 0 && conn->url.host[0] != '\0') {
        char subject[WS_MAX_HOST + 8];
        ws_failure_subject(conn, subject, sizeof subject);
        log_write(log_failure_level(&ws_client_failures, subject, reason, RTC_LOG_WARNING),
                  "WebSocket %d: %s", conn->id, reason);
    } else if (conn->id != 0) {
        LOG_WARNING_COUNTED("WebSocket %d: %s", conn->id, reason);
    } else {
        LOG_INFO("WebSocket connection dropped: %s", reason);
    }
    if (!conn->closed_reported) {
        if (Object* object = ws_object(conn)) registry_post(object, Event{EVENT_ERROR, false, 0, reason, {}});
    }
    ws_report_closed(conn);
    ws_close_socket(conn);
}

// The normal end: the close handshake is done or the peer hung up.
void ws_finish(WsConn* conn) {
    ws_report_closed(conn);
    ws_close_socket(conn);
}

void ws_update_watch(WsConn* conn) {
    if (conn->fd < 0) return;
    uint32_t wanted = EPOLLIN;
    if (conn->state == WS_STATE_CONNECTING || conn->out_sent < conn->out.size()) wanted |= EPOLLOUT;
    if (wanted == conn->watched) return;
    if (loop_modify(conn->fd, wanted, &conn->target)) conn->watched = wanted;
}

// Writes what the socket takes now. False when the connection ended.
bool ws_flush(WsConn* conn) {
    if (conn->fd < 0) return false;
    if (conn->state == WS_STATE_CONNECTING) return true;
    while (conn->out_sent < conn->out.size()) {
        ssize_t n = send(conn->fd, conn->out.data() + conn->out_sent, conn->out.size() - conn->out_sent,
                         MSG_NOSIGNAL);
        if (n > 0) {
            conn->out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        char reason[128];
        snprintf(reason, sizeof reason, "send failed: %s", strerror(errno));
        ws_fail(conn, reason);
        return false;
    }
    if (conn->out_sent == conn->out.size()) {
        conn->out.clear();
        conn->out_sent = 0;
        if (conn->close_after_flush) {
            ws_finish(conn);
            return false;
        }
    } else if (conn->out_sent > WS_OUTPUT_COMPACT_BYTES && conn->out_sent * 2 > conn->out.size()) {
        conn->out.erase(0, conn->out_sent);
        conn->out_sent = 0;
    }
    ws_update_watch(conn);
    return true;
}

// Adds plaintext to the output, through TLS when the connection has it.
bool ws_queue(WsConn* conn, const void* data, size_t size) {
    if (size == 0) return true;
    if (!conn->ssl) {
        conn->out.append(static_cast<const char*>(data), size);
        return true;
    }
    int n = SSL_write(conn->ssl, data, static_cast<int>(size));
    if (n != static_cast<int>(size)) {
        std::string reason = "TLS write failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return false;
    }
    tls_take_output(conn->ssl, conn->out);
    return true;
}

// Whether a frame with this payload still fits under the pending-output
// limit, TLS record framing included.
bool ws_output_has_room(const WsConn* conn, size_t payload_size) {
    size_t wire_size = WS_MAX_FRAME_HEADER + payload_size;
    if (conn->ssl) wire_size += (wire_size / WS_TLS_RECORD_PLAINTEXT + 1) * WS_TLS_RECORD_ALLOWANCE;
    return ws_pending_output(conn) + wire_size <= conn->output_limit;
}

// Every frame, ours (pong, ping, close) or the application's, goes through
// here. A peer that stops reading must not make the output grow without
// bound, so a frame that does not fit ends the connection.
bool ws_send_frame(WsConn* conn, uint8_t opcode, const uint8_t* payload, size_t size) {
    if (!ws_output_has_room(conn, size)) {
        char reason[96];
        snprintf(reason, sizeof reason, "peer not reading: over %zu bytes of output pending",
                 conn->output_limit);
        ws_fail(conn, reason);
        return false;
    }
    uint8_t mask[4];
    const uint8_t* mask_used = nullptr;
    if (conn->is_client) {
        // Client frames are masked with unpredictable keys (RFC 6455 5.3).
        if (!crypto_random_bytes(mask, sizeof mask)) {
            ws_fail(conn, "no random numbers for a frame mask");
            return false;
        }
        mask_used = mask;
    }
    uint8_t header[WS_MAX_FRAME_HEADER];
    size_t header_size = ws_write_frame_header(header, true, opcode, size, mask_used);
    if (!conn->ssl) {
        // Room first: a header queued without its payload would corrupt the
        // stream if the payload's allocation failed.
        conn->out.reserve(conn->out.size() + header_size + size);
        conn->out.append(reinterpret_cast<const char*>(header), header_size);
        size_t at = conn->out.size();
        if (size > 0) conn->out.append(reinterpret_cast<const char*>(payload), size);
        if (mask_used) ws_apply_mask(reinterpret_cast<uint8_t*>(&conn->out[at]), size, mask_used, 0);
    } else {
        std::string frame(reinterpret_cast<const char*>(header), header_size);
        if (size > 0) frame.append(reinterpret_cast<const char*>(payload), size);
        if (mask_used) ws_apply_mask(reinterpret_cast<uint8_t*>(&frame[header_size]), size, mask_used, 0);
        if (!ws_queue(conn, frame.data(), frame.size())) return false;
    }
    return ws_flush(conn);
}

// Starts (or answers) the close handshake. False when the connection ended.
bool ws_send_close(WsConn* conn, uint16_t code) {
    if (conn->close_sent) return true;
    conn->close_sent = true;
    conn->state = WS_STATE_CLOSING;
    loop_add_timer(loop_now_ms() + ws_timeouts.close_linger_ms, ws_timer_fire, conn->serial, WS_TIMER_LINGER);
    uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    return ws_send_frame(conn, WS_OP_CLOSE, payload, code == WS_CLOSE_NO_STATUS ? 0 : 2);
}

// Malformed input: tell the peer why and end this one connection.
void ws_protocol_failure(WsConn* conn, uint16_t code) {
    char reason[96];
    snprintf(reason, sizeof reason, "WebSocket protocol error (close code %u)", code);
    if (ws_send_close(conn, code)) ws_fail(conn, reason);
}

void ws_arm_ping(WsConn* conn) {
    loop_add_timer(loop_now_ms() + ws_timeouts.ping_interval_ms, ws_timer_fire, conn->serial, WS_TIMER_PING);
}

void ws_start_upgrade(WsConn* conn) {
    uint8_t raw_key[16];
    char key[WS_KEY_SIZE + 1];
    if (!crypto_random_bytes(raw_key, sizeof raw_key) ||
        crypto_base64_encode(raw_key, sizeof raw_key, key, sizeof key) != WS_KEY_SIZE) {
        ws_fail(conn, "cannot make a WebSocket key");
        return;
    }
    ws_accept_for_key(key, conn->expected_accept);

    const WsUrl& url = conn->url;
    bool bracket = url.host_is_ip && strchr(url.host, ':') != nullptr;
    bool default_port = url.port == (url.secure ? 443 : 80);
    char host[WS_MAX_HOST + 16];
    snprintf(host, sizeof host, "%s%s%s", bracket ? "[" : "", url.host, bracket ? "]" : "");
    if (!default_port) {
        size_t length = strlen(host);
        snprintf(host + length, sizeof host - length, ":%u", static_cast<unsigned>(url.port));
    }
    char request[WS_MAX_TARGET + WS_MAX_HOST + 256];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\n"
                          "Host: %s\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "\r\n",
                          url.target, host, key);
    if (length < 0 || static_cast<size_t>(length) >= sizeof request) {
        ws_fail(conn, "upgrade request too long");
        return;
    }
    conn->state = WS_STATE_UPGRADING;
    if (ws_queue(conn, request, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_connect_next(WsConn* conn) {
    int last_error = 0;
    while (conn->address_next < conn->address_count) {
        const sockaddr_storage& address = conn->addresses[conn->address_next++];
        socklen_t address_size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), address_size) != 0 &&
            errno != EINPROGRESS) {
            last_error = errno;
            close(fd);
            continue;
        }
        conn->fd = fd;
        conn->state = WS_STATE_CONNECTING;
        conn->watched = EPOLLIN | EPOLLOUT;
        if (!loop_watch(fd, conn->watched, &conn->target)) {
            ws_fail(conn, "cannot watch the socket");
            return;
        }
        return;
    }
    char reason[WS_MAX_HOST + 96];
    snprintf(reason, sizeof reason, "cannot connect to %s port %u: %s", conn->url.host,
             static_cast<unsigned>(conn->url.port), last_error ? strerror(last_error) : "no address");
    ws_fail(conn, reason);
}

void ws_resolved_work(int serial, uint64_t token, const sockaddr_storage* addresses, int count) {
    (void)token;
    auto it = live_conns.find(serial);
    if (it == live_conns.end()) return;
    WsConn* conn = it->second;
    if (conn->state != WS_STATE_RESOLVING) return;
    if (count == 0) {
        char reason[WS_MAX_HOST + 32];
        snprintf(reason, sizeof reason, "cannot resolve %s", conn->url.host);
        ws_fail(conn, reason);
        return;
    }
    conn->address_count = std::min(count, LOOP_MAX_ADDRESSES);
    memcpy(conn->addresses, addresses, sizeof(sockaddr_storage) * static_cast<size_t>(conn->address_count));
    conn->address_next = 0;
    ws_connect_next(conn);
}

// Fails the connection with this serial, if it is still there.
void ws_fail_serial(int serial) {
    auto it = live_conns.find(serial);
    if (it != live_conns.end()) ws_fail(it->second, "out of memory");
}

void ws_on_resolved(int serial, uint64_t token, const sockaddr_storage* addresses, int count) {
    loop_guard(
        "WebSocket name lookup", [&] { ws_resolved_work(serial, token, addresses, count); },
        [&] { ws_fail_serial(serial); });
}

void ws_tcp_connected(WsConn* conn) {
    int error = 0;
    socklen_t error_size = sizeof error;
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    if (error != 0) {
        loop_unwatch(conn->fd);
        close(conn->fd);
        conn->fd = -1;
        conn->watched = 0;
        if (conn->address_next < conn->address_count) {
            ws_connect_next(conn);
            return;
        }
        char reason[WS_MAX_HOST + 96];
        snprintf(reason, sizeof reason, "cannot connect to %s port %u: %s", conn->url.host,
                 static_cast<unsigned>(conn->url.port), strerror(error));
        ws_fail(conn, reason);
        return;
    }
    conn->remote = conn->addresses[conn->address_next - 1];
    conn->has_remote = true;
    if (!conn->url.secure) {
        conn->state = WS_STATE_UPGRADING;
        ws_update_watch(conn);
        ws_start_upgrade(conn);
        return;
    }
    conn->ssl = tls_client_new(conn->url.host, conn->url.host_is_ip);
    if (!conn->ssl) {
        ws_fail(conn, "cannot start TLS");
        return;
    }
    conn->state = WS_STATE_TLS;
    ws_update_watch(conn);
    int result = SSL_do_handshake(conn->ssl);
    if (result <= 0 && SSL_get_error(conn->ssl, result) != SSL_ERROR_WANT_READ) {
        std::string reason = "TLS handshake failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return;
    }
    tls_take_output(conn->ssl, conn->out);
    ws_flush(conn);
}

void ws_client_upgrade(WsConn* conn) {
    WsUpgradeResponse response;
    int result = ws_parse_upgrade_response(reinterpret_cast<const uint8_t*>(conn->in.data()) + conn->in_start,
                                           conn->in.size() - conn->in_start, &response);
    if (result == WS_PARSE_INCOMPLETE) return;
    if (result == WS_PARSE_ERROR) {
        char reason[96];
        if (response.status != 0 && response.status != 101)
            snprintf(reason, sizeof reason, "WebSocket upgrade refused: HTTP status %d", response.status);
        else
            snprintf(reason, sizeof reason, "WebSocket upgrade failed: malformed response");
        ws_fail(conn, reason);
        return;
    }
    if (strcmp(response.accept, conn->expected_accept) != 0) {
        ws_fail(conn, "WebSocket upgrade failed: wrong Sec-WebSocket-Accept");
        return;
    }
    conn->in_start += response.length;
    conn->state = WS_STATE_OPEN;
    ws_arm_ping(conn);
    LOG_INFO("WebSocket %d open", conn->id);
    char subject[WS_MAX_HOST + 8];
    ws_failure_subject(conn, subject, sizeof subject);
    log_failure_over(&ws_client_failures, subject);
    if (Object* object = ws_object(conn)) registry_post(object, Event{EVENT_OPEN, false, 0, {}, {}});
}

// Refuses a client before its upgrade and hangs up once the answer is out.
void ws_refuse(WsConn* conn, const char* status_line) {
    char response[160];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status_line);
    conn->state = WS_STATE_CLOSING;
    conn->close_after_flush = true;
    // A client that does not read its answer still goes after a while.
    loop_add_timer(loop_now_ms() + ws_timeouts.close_linger_ms, ws_timer_fire, conn->serial, WS_TIMER_LINGER);
    if (ws_queue(conn, response, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_server_upgrade(WsConn* conn) {
    WsUpgradeRequest request;
    int result = ws_parse_upgrade_request(reinterpret_cast<const uint8_t*>(conn->in.data()) + conn->in_start,
                                          conn->in.size() - conn->in_start, &request);
    if (result == WS_PARSE_INCOMPLETE) return;
    if (result == WS_PARSE_ERROR) {
        ws_refuse(conn, "400 Bad Request");
        return;
    }
    Object* server_object = conn->server ? registry_find(conn->server->id) : nullptr;
    Object* object = server_object ? registry_create(OBJECT_WEBSOCKET, &WS_OPS, conn) : nullptr;
    if (!object) {
        ws_refuse(conn, "503 Service Unavailable");
        return;
    }
    conn->id = object->id;
    auto& pending = conn->server->pending;
    pending.erase(std::remove(pending.begin(), pending.end(), conn), pending.end());
    conn->server = nullptr;

    char accept[WS_ACCEPT_SIZE + 1];
    ws_accept_for_key(request.key, accept);
    char response[192];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n"
                          "\r\n",
                          accept);
    conn->in_start += request.length;
    conn->state = WS_STATE_OPEN;
    ws_arm_ping(conn);
    LOG_INFO("WebSocket %d accepted on server %d", conn->id, server_object->id);
    registry_post(server_object, Event{EVENT_CLIENT, false, conn->id, {}, {}});
    if (ws_queue(conn, response, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_read_frames(WsConn* conn) {
    while (conn->fd >= 0 && (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING)) {
        WsReceived received;
        size_t used = ws_receive(&conn->receiver, reinterpret_cast<uint8_t*>(&conn->in[0]) + conn->in_start,
                                 conn->in.size() - conn->in_start, &received);
        if (received.kind == WS_RECEIVED_ERROR) {
            ws_protocol_failure(conn, received.close_code);
            return;
        }
        if (used == 0) break;
        conn->in_start += used;
        switch (received.kind) {
        case WS_RECEIVED_TEXT:
        case WS_RECEIVED_BINARY: {
            if (conn->close_sent) break;  // the peer has not seen our close yet
            Object* object = ws_object(conn);
            if (!object) break;
            Event event{EVENT_MESSAGE,
                        received.kind == WS_RECEIVED_TEXT,
                        0,
                        std::string(reinterpret_cast<const char*>(received.data), received.size),
                        {}};
            if (!registry_post(object, std::move(event))) {
                // The application has let its message queue fill up; the
                // peer is told it broke a policy of ours, not the protocol.
                ws_protocol_failure(conn, WS_CLOSE_POLICY_VIOLATION);
                return;
            }
            break;
        }
        case WS_RECEIVED_PING:
            if (!conn->close_sent && !ws_send_frame(conn, WS_OP_PONG, received.data, received.size)) return;
            break;
        case WS_RECEIVED_CLOSE:
            conn->close_received = true;
            if (conn->close_sent) {
                ws_finish(conn);
                return;
            }
            conn->close_after_flush = true;
            ws_send_close(conn, received.close_code);
            return;
        default: break;
        }
    }
    if (conn->in_start == conn->in.size()) {
        conn->in.clear();
        conn->in_start = 0;
    }
}

void ws_process_input(WsConn* conn) {
    if (conn->state == WS_STATE_UPGRADING) {
        if (conn->is_client)
            ws_client_upgrade(conn);
        else
            ws_server_upgrade(conn);
    }
    if (conn->id == 0 && conn->state == WS_STATE_CLOSING) {
        // A refused upgrade waits for its answer to drain; what the client
        // sent is HTTP, never frames, and nothing more of it matters.
        conn->in.clear();
        conn->in_start = 0;
        return;
    }
    if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING) ws_read_frames(conn);
    if (conn->in_start > 0 && conn->fd >= 0) {
        conn->in.erase(0, conn->in_start);
        conn->in_start = 0;
    }
}

// Runs received TLS records through the session. False when it ended.
bool ws_tls_input(WsConn* conn, const char* data, size_t size) {
    if (!tls_give_input(conn->ssl, data, size)) {
        ws_fail(conn, "TLS input buffer failure");
        return false;
    }
    if (conn->state == WS_STATE_TLS) {
        int result = SSL_do_handshake(conn->ssl);
        tls_take_output(conn->ssl, conn->out);
        if (result == 1) {
            LOG_INFO("WebSocket %d: TLS up (%s)", conn->id, SSL_get_version(conn->ssl));
            if (!ws_flush(conn)) return false;
            ws_start_upgrade(conn);
            if (conn->fd < 0) return false;
        } else if (SSL_get_error(conn->ssl, result) == SSL_ERROR_WANT_READ) {
            return ws_flush(conn);
        } else {
            std::string reason = "TLS handshake failed: " + tls_failure_text(conn->ssl);
            ws_fail(conn, reason.c_str());
            return false;
        }
    }
    char plain[WS_TLS_RECORD_PLAINTEXT];
    for (;;) {
        int n = SSL_read(conn->ssl, plain, sizeof plain);
        if (n > 0) {
            conn->in.append(plain, static_cast<size_t>(n));
            continue;
        }
        int error = SSL_get_error(conn->ssl, n);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // close_notify: what came before it still counts.
            tls_take_output(conn->ssl, conn->out);
            ws_process_input(conn);
            if (conn->fd >= 0) {
                if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING)
                    ws_finish(conn);
                else
                    ws_fail(conn, "connection closed during the handshake");
            }
            return false;
        }
        std::string reason = "TLS read failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return false;
    }
    tls_take_output(conn->ssl, conn->out);
    return ws_flush(conn);
}

void ws_on_end_of_stream(WsConn* conn) {
    if (conn->id == 0) {
        ws_close_socket(conn);
        return;
    }
    if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING) {
        if (!conn->close_received) LOG_INFO("WebSocket %d: peer hung up without a close frame", conn->id);
        ws_finish(conn);
        return;
    }
    ws_fail(conn, "connection closed during the handshake");
}

void ws_on_readable(WsConn* conn) {
    char chunk[WS_READ_CHUNK];
    for (int round = 0; round < WS_READS_PER_EVENT && conn->fd >= 0; round++) {
        ssize_t n = recv(conn->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            conn->last_input_ms = loop_now_ms();
            conn->heard = true;
            if (conn->ssl) {
                if (!ws_tls_input(conn, chunk, static_cast<size_t>(n))) return;
            } else {
                conn->in.append(chunk, static_cast<size_t>(n));
            }
            ws_process_input(conn);
            if (static_cast<size_t>(n) < sizeof chunk) return;
            continue;
        }
        if (n == 0) {
            ws_on_end_of_stream(conn);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (conn->id == 0) {
            ws_close_socket(conn);
            return;
        }
        char reason[128];
        snprintf(reason, sizeof reason, "receive failed: %s", strerror(errno));
        ws_fail(conn, reason);
        return;
    }
}

void ws_conn_io_work(PollTarget* target, uint32_t events) {
    auto* conn = static_cast<WsConn*>(target->owner);
    if (conn->fd < 0) return;  // closed earlier in this round
    if (conn->state == WS_STATE_CONNECTING) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ws_tcp_connected(conn);
        return;
    }
    if ((events & EPOLLOUT) && !ws_flush(conn)) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ws_on_readable(conn);
}

void ws_conn_on_io(PollTarget* target, uint32_t events) {
    auto* conn = static_cast<WsConn*>(target->owner);
    loop_guard(
        "WebSocket input", [&] { ws_conn_io_work(target, events); }, [&] { ws_fail(conn, "out of memory"); });
}

void ws_timer_work(int serial, uint64_t kind) {
    auto it = live_conns.find(serial);
    if (it == live_conns.end()) return;
    WsConn* conn = it->second;
    switch (kind) {
    case WS_TIMER_CONNECT:
        if (conn->state < WS_STATE_OPEN) ws_fail(conn, "connection timed out");
        break;
    case WS_TIMER_UPGRADE:
        if (conn->state == WS_STATE_UPGRADING) {
            LOG_INFO("WebSocket client did not finish its upgrade in time");
            ws_close_socket(conn);
        }
        break;
    case WS_TIMER_PING: {
        if (conn->state != WS_STATE_OPEN) break;
        uint64_t idle = loop_now_ms() - conn->last_input_ms;
        if (idle >= ws_timeouts.dead_after_ms) {
            ws_fail(conn, "connection timed out: no answer to pings");
            break;
        }
        if (idle >= ws_timeouts.ping_interval_ms && !ws_send_frame(conn, WS_OP_PING, nullptr, 0)) break;
        ws_arm_ping(conn);
        break;
    }
    case WS_TIMER_LINGER:
        if (conn->state == WS_STATE_CLOSING) ws_finish(conn);
        break;
    }
}

void ws_timer_fire(int serial, uint64_t kind) {
    loop_guard(
        "WebSocket timer", [&] { ws_timer_work(serial, kind); }, [&] { ws_fail_serial(serial); });
}

// The part of a remote address that one party is taken to hold: an IPv4
// address whole (also when the dual-stack socket shows it mapped into
// IPv6), and an IPv6 address's /64, the least a subscriber is given
// (RFC 6177), so that one host cannot pose as many by varying the rest.
void ws_address_key(const sockaddr_storage& address, uint8_t key[16]) {
    memset(key, 0, 16);
    if (address.ss_family == AF_INET) {
        key[10] = key[11] = 0xff;
        memcpy(key + 12, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, 4);
    } else if (address.ss_family == AF_INET6) {
        const in6_addr& six = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
        memcpy(key, &six, IN6_IS_ADDR_V4MAPPED(&six) ? 16 : 8);
    }
}

struct AddressCount {
    bool used;
    uint8_t key[16];
    int count;
    WsConn* oldest;
};

size_t ws_address_bucket(const uint8_t key[16]) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (int i = 0; i < 16; i++) hash = (hash ^ key[i]) * 16777619u;
    return hash % WS_ADDRESS_BUCKETS;
}

// With every pending place taken: the connection that makes room for a
// newcomer from `key`, or nullptr when the newcomer is refused instead.
// A connection that has begun its request has shown more than one that has
// sent nothing, and keeps its place while any of those is left. Among those
// that sent nothing (or, when every one has begun, among all), the address
// holding the most places gives up its oldest, so that no single address
// can keep the others out however fast it reconnects; a newcomer from that
// address itself is refused. When every address holds one place, the
// oldest goes: a player far away keeps its place for as long as the table
// takes to turn over (WS_MAX_PENDING_UPGRADES).
WsConn* ws_pending_victim(const WsServer* server, const uint8_t key[16]) {
    bool any_silent = false;
    for (const WsConn* conn : server->pending) any_silent = any_silent || !conn->heard;
    AddressCount counts[WS_ADDRESS_BUCKETS] = {};
    const AddressCount* most_entry = nullptr;
    for (WsConn* conn : server->pending) {  // oldest first
        if (any_silent && conn->heard) continue;
        size_t bucket = ws_address_bucket(conn->remote_key);
        while (counts[bucket].used && memcmp(counts[bucket].key, conn->remote_key, 16) != 0)
            bucket = (bucket + 1) % WS_ADDRESS_BUCKETS;
        AddressCount& entry = counts[bucket];
        if (!entry.used) {
            entry.used = true;
            memcpy(entry.key, conn->remote_key, 16);
            entry.oldest = conn;
        }
        entry.count++;
        // Strictly more: of addresses tied, the one that got there first.
        if (!most_entry || entry.count > most_entry->count) most_entry = &entry;
    }
    size_t bucket = ws_address_bucket(key);
    while (counts[bucket].used && memcmp(counts[bucket].key, key, 16) != 0)
        bucket = (bucket + 1) % WS_ADDRESS_BUCKETS;
    int newcomer_holds = counts[bucket].used ? counts[bucket].count : 0;
    if (!most_entry || newcomer_holds >= most_entry->count) return nullptr;
    return most_entry->oldest;
}

// Listens again after a pause forced by a lack of descriptors or memory.
void ws_server_resume(int id, uint64_t) {
    Object* object = registry_find_kind(id, OBJECT_WS_SERVER);
    if (!object) return;
    auto* server = static_cast<WsServer*>(object->impl);
    if (server->fd >= 0) loop_modify(server->fd, EPOLLIN, &server->target);
}

void ws_server_on_io(PollTarget* target, uint32_t events) {
    (void)events;
    auto* server = static_cast<WsServer*>(target->owner);
    if (server->fd < 0) return;
    for (int i = 0; i < WS_ACCEPTS_PER_EVENT; i++) {
        sockaddr_storage remote{};
        socklen_t remote_size = sizeof remote;
        int fd = accept4(server->fd, reinterpret_cast<sockaddr*>(&remote), &remote_size,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            int error = errno;
            LOG_WARNING_COUNTED("WebSocket server %d: accept failed: %s", server->id, strerror(error));
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // The waiting connection keeps the socket readable, so the
                // loop would spin on it; stop listening for a moment.
                loop_modify(server->fd, 0, &server->target);
                loop_add_timer(loop_now_ms() + WS_ACCEPT_RETRY_MS, ws_server_resume, server->id, 0);
            }
            return;
        }
        uint8_t key[16];
        ws_address_key(remote, key);
        if (server->pending.size() >= static_cast<size_t>(WS_MAX_PENDING_UPGRADES)) {
            // Counted: under a flood, a line per connection would cost
            // more than the connection and fill the disk.
            WsConn* victim = ws_pending_victim(server, key);
            if (!victim) {
                LOG_WARNING_COUNTED("WebSocket server %d: %d upgrades pending, the most from this address; "
                                    "refusing a connection",
                                    server->id, WS_MAX_PENDING_UPGRADES);
                close(fd);
                continue;
            }
            LOG_WARNING_COUNTED(
                "WebSocket server %d: %d upgrades pending; dropping one that has shown the least", server->id,
                WS_MAX_PENDING_UPGRADES);
            ws_close_socket(victim);
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        WsConn* conn = ws_conn_new(false);
        conn->fd = fd;
        conn->remote = remote;
        conn->has_remote = true;
        memcpy(conn->remote_key, key, sizeof key);
        conn->state = WS_STATE_UPGRADING;
        conn->server = server;
        conn->watched = EPOLLIN;
        server->pending.push_back(conn);
        if (!loop_watch(fd, EPOLLIN, &conn->target)) {
            ws_close_socket(conn);
            continue;
        }
        loop_add_timer(loop_now_ms() + ws_timeouts.upgrade_ms, ws_timer_fire, conn->serial, WS_TIMER_UPGRADE);
    }
}

void ws_server_free(void* p) { delete static_cast<WsServer*>(p); }

int ws_listen(uint16_t port, uint16_t* bound_port) {
    // One dual-stack socket where IPv6 exists, plain IPv4 otherwise.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool six = fd >= 0;
    if (!six) fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("cannot make a listening socket: %s", strerror(errno));
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result;
    if (six) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || listen(fd, WS_LISTEN_BACKLOG) != 0) {
        LOG_WARNING("cannot listen on port %u: %s", static_cast<unsigned>(port), strerror(errno));
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

}  // namespace

void ws_release(WsConn* conn) {
    conn->released = true;
    switch (conn->state) {
    case WS_STATE_CLOSED: loop_defer_free(ws_conn_free, conn); return;
    case WS_STATE_OPEN:
        // Say goodbye properly; the connection lingers without an object
        // until the peer answers or close_linger_ms passes.
        ws_send_close(conn, WS_CLOSE_NORMAL);
        return;
    case WS_STATE_CLOSING: return;  // already lingering, with its timer
    default: ws_close_socket(conn); return;
    }
}

void ws_server_release(WsServer* server) {
    if (server->fd >= 0) {
        loop_unwatch(server->fd);
        close(server->fd);
        server->fd = -1;
    }
    std::vector<WsConn*> pending = server->pending;
    for (WsConn* conn : pending) ws_close_socket(conn);
    loop_defer_free(ws_server_free, server);
}

int ws_send_message(WsConn* conn, bool text, const uint8_t* data, size_t size) {
    if (size > WS_MAX_MESSAGE) {
        LOG_WARNING("WebSocket %d: message of %zu bytes refused, limit %zu", conn->id, size, WS_MAX_MESSAGE);
        return RTC_ERR_INVALID;
    }
    if (text && !ws_valid_utf8(data, size)) {
        LOG_WARNING("WebSocket %d: text message refused: not UTF-8", conn->id);
        return RTC_ERR_INVALID;
    }
    if (conn->state != WS_STATE_OPEN) return RTC_ERR_FAILURE;
    // The application is told and may retry; only a frame of the library's
    // own that cannot be queued ends the connection.
    if (!ws_output_has_room(conn, size)) {
        LOG_WARNING("WebSocket %d: output queue full", conn->id);
        return RTC_ERR_FAILURE;
    }
    if (!ws_send_frame(conn, text ? WS_OP_TEXT : WS_OP_BINARY, data, size)) return RTC_ERR_FAILURE;
    return RTC_ERR_SUCCESS;
}

bool ws_is_open(const WsConn* conn) { return conn->state == WS_STATE_OPEN; }

size_t ws_pending_output(const WsConn* conn) { return conn->out.size() - conn->out_sent; }

size_t ws_server_pending_count(const WsServer* server) { return server->pending.size(); }

size_t ws_server_pending_heard(const WsServer* server) {
    size_t heard = 0;
    for (const WsConn* conn : server->pending) heard += conn->heard ? 1 : 0;
    return heard;
}

void ws_close_all() {
    std::vector<WsConn*> conns;
    for (const auto& entry : live_conns) conns.push_back(entry.second);
    for (WsConn* conn : conns) {
        conn->released = true;
        ws_close_socket(conn);
    }
    tls_release_context();
}

// ---- What the C interface asks of WebSockets --------------------------------

namespace {

// The address of a host given as an IP literal, so no lookup is needed.
void ws_address_from_literal(const WsUrl& url, sockaddr_storage* address) {
    if (strchr(url.host, ':')) {
        auto* six = reinterpret_cast<sockaddr_in6*>(address);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(url.port);
        inet_pton(AF_INET6, url.host, &six->sin6_addr);
    } else {
        auto* four = reinterpret_cast<sockaddr_in*>(address);
        four->sin_family = AF_INET;
        four->sin_port = htons(url.port);
        inet_pton(AF_INET, url.host, &four->sin_addr);
    }
}

// Registers a client connection and starts connecting in the background.
int ws_create_client(const WsUrl& url) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!registry_start_loop(lock)) return RTC_ERR_FAILURE;
    WsConn* conn = ws_conn_new(true);
    conn->url = url;
    Object* object = nullptr;
    try {
        object = registry_create(OBJECT_WEBSOCKET, &WS_OPS, conn);
    } catch (...) {
        live_conns.erase(conn->serial);
        ws_conn_free(conn);
        throw;
    }
    if (!object) {
        live_conns.erase(conn->serial);
        ws_conn_free(conn);
        return RTC_ERR_FAILURE;
    }
    conn->id = object->id;
    int id = object->id;
    try {
        loop_add_timer(loop_now_ms() + ws_timeouts.connect_ms, ws_timer_fire, conn->serial, WS_TIMER_CONNECT);
        if (url.host_is_ip) {
            ws_address_from_literal(url, &conn->addresses[0]);
            conn->address_count = 1;
            ws_connect_next(conn);
        } else if (!loop_resolve(RESOLVE_CONNECT, url.host, url.port, conn->serial, 0, ws_on_resolved)) {
            ws_fail(conn, "cannot resolve the host name now");
        }
    } catch (...) {
        // The caller never learns the id, so nobody else could delete it.
        registry_delete(lock, object, 0);
        throw;
    }
    LOG_DEBUG("WebSocket %d: connecting to %s port %u", id, url.host, static_cast<unsigned>(url.port));
    return id;
}

// Registers a listening server; its client callback is set at once, so no
// client can arrive before it.
int ws_create_server(uint16_t wanted_port, rtcWebSocketClientCallbackFunc cb) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!registry_start_loop(lock)) return RTC_ERR_FAILURE;
    uint16_t port = 0;
    int fd = ws_listen(wanted_port, &port);
    if (fd < 0) return RTC_ERR_FAILURE;
    WsServer* server = nullptr;
    Object* object = nullptr;
    try {
        server = new WsServer{};
        server->target.on_io = ws_server_on_io;
        server->target.owner = server;
        server->fd = fd;
        server->port = port;
        object = registry_create(OBJECT_WS_SERVER, &WS_SERVER_OPS, server);
    } catch (...) {
        close(fd);
        delete server;
        throw;
    }
    if (!object) {
        close(fd);
        delete server;
        return RTC_ERR_FAILURE;
    }
    server->id = object->id;
    object->callbacks.on_client = cb;
    if (!loop_watch(fd, EPOLLIN, &server->target)) {
        registry_delete(lock, object, 0);
        return RTC_ERR_FAILURE;
    }
    LOG_INFO("WebSocket server %d listening on port %u", server->id, static_cast<unsigned>(port));
    return server->id;
}

// "a.b.c.d:port" for IPv4 (also when mapped into IPv6), "[v6]:port" else.
void ws_format_address(const sockaddr_storage& address, char* text, size_t size) {
    char host[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (address.ss_family == AF_INET) {
        const auto* four = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &four->sin_addr, host, sizeof host);
        port = ntohs(four->sin_port);
        snprintf(text, size, "%s:%u", host, port);
        return;
    }
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&address);
    port = ntohs(six->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
        inet_ntop(AF_INET, &six->sin6_addr.s6_addr[12], host, sizeof host);
        snprintf(text, size, "%s:%u", host, port);
    } else {
        inet_ntop(AF_INET6, &six->sin6_addr, host, sizeof host);
        snprintf(text, size, "[%s]:%u", host, port);
    }
}

int ws_remote_address(int id, char* buffer, int size) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(id, OBJECT_WEBSOCKET);
    if (!object) return RTC_ERR_INVALID;
    const auto* conn = static_cast<const WsConn*>(object->impl);
    if (!conn->has_remote) return RTC_ERR_NOT_AVAIL;
    char text[WS_ADDRESS_TEXT_SIZE];
    ws_format_address(conn->remote, text, sizeof text);
    int needed = static_cast<int>(strlen(text)) + 1;
    if (needed > size) return RTC_ERR_TOO_SMALL;
    memcpy(buffer, text, static_cast<size_t>(needed));
    return needed;
}

int ws_server_port(int id) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(id, OBJECT_WS_SERVER);
    if (!object) return RTC_ERR_INVALID;
    return static_cast<WsServer*>(object->impl)->port;
}

}  // namespace

extern "C" {

int rtcCreateWebSocket(const char* url) {
    WsUrl parsed;
    if (!ws_parse_url(url, &parsed)) return RTC_ERR_INVALID;
    return api_call("rtcCreateWebSocket", RTC_ERR_FAILURE, [&] { return ws_create_client(parsed); });
}

int rtcDeleteWebSocket(int ws) {
    return api_call("rtcDeleteWebSocket", RTC_ERR_FAILURE,
                    [&] { return registry_delete_id(ws, OBJECT_WEBSOCKET); });
}

int rtcCreateWebSocketServer(const rtcWsServerConfiguration* config, rtcWebSocketClientCallbackFunc cb) {
    if (!config || !cb) return RTC_ERR_INVALID;
    if (config->enableTls) {
        LOG_WARNING("WebSocket server with TLS is not supported");
        return RTC_ERR_INVALID;
    }
    return api_call("rtcCreateWebSocketServer", RTC_ERR_FAILURE,
                    [&] { return ws_create_server(config->port, cb); });
}

int rtcDeleteWebSocketServer(int wsserver) {
    return api_call("rtcDeleteWebSocketServer", RTC_ERR_FAILURE,
                    [&] { return registry_delete_id(wsserver, OBJECT_WS_SERVER); });
}

int rtcGetWebSocketRemoteAddress(int ws, char* buffer, int size) {
    if (!buffer || size < 0) return RTC_ERR_INVALID;
    return api_call("rtcGetWebSocketRemoteAddress", RTC_ERR_FAILURE,
                    [&] { return ws_remote_address(ws, buffer, size); });
}

int rtcGetWebSocketServerPort(int wsserver) {
    return api_call("rtcGetWebSocketServerPort", RTC_ERR_FAILURE, [&] { return ws_server_port(wsserver); });
}

}  // extern "C"
