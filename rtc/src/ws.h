// WebSocket (RFC 6455) client and server connections: sockets, TLS, timers
// and the C interface, built on the codecs of ws_codec.h.
#pragma once

#include "ws_codec.h"

#include <cstddef>
#include <cstdint>

// ---- Limits ----------------------------------------------------------------

// Accepted sockets per server that have not finished their upgrade yet.
// Each may wait ws_timeouts.upgrade_ms; when all are taken, one that has
// sent nothing makes room (see ws_pending_victim). 512, so that under 2800
// connects a second from as many addresses a player's request still has
// 180 ms to come after its TCP handshake (a player 50 ms away needs about
// 50), and a slower flood leaves it longer: 500 ms at 1000 a second. A
// pending request is refused past WS_MAX_HEADER_BYTES, so what waits is at
// most 512 x 16 KiB of input (the string's growth included): 8 MiB.
constexpr int WS_MAX_PENDING_UPGRADES = 512;
// Output queued for one client connection's socket: frames the library
// answers with and the application's messages alike: 32 of the largest
// messages.
constexpr size_t WS_MAX_PENDING_OUTPUT = 8u << 20;
// The same for a connection a server accepted. A server has many of them
// and its peers may be anyone: a peer that pings and never reads must not
// cost it 8 MiB. Signaling texts are a few KiB; this still takes one of the
// largest messages (256 KiB, with its framing) on an idle connection, so any
// message the interface accepts can be sent, plus 64 KiB of control frames
// and signaling queued ahead of it. 64 such peers hold at most 20 MiB.
constexpr size_t WS_SERVER_MAX_PENDING_OUTPUT = 320u << 10;

// Time limits (values and their reasons in ws.cpp); tests shorten them.
struct WsTimeouts {
    uint64_t connect_ms;        // client: from create to open
    uint64_t upgrade_ms;        // server: from accept to a complete upgrade request
    uint64_t ping_interval_ms;  // a ping after this long without input
    uint64_t dead_after_ms;     // no input at all for this long fails the connection
    uint64_t close_linger_ms;   // how long a closing connection may take to flush
};
extern WsTimeouts ws_timeouts;

// ---- Connections -----------------------------------------------------------

struct WsConn;
struct WsServer;

// Both need rtc_lock. Closing the socket and freeing happen here or later on
// the loop; no event of the object is posted any more.
void ws_release(WsConn* conn);
void ws_server_release(WsServer* server);

// Frames and queues one message; 0, RTC_ERR_INVALID or RTC_ERR_FAILURE.
int ws_send_message(WsConn* conn, bool text, const uint8_t* data, size_t size);
bool ws_is_open(const WsConn* conn);

// Output bytes queued and not yet taken by the socket; every frame counts,
// and none is queued past the connection's limit (WS_MAX_PENDING_OUTPUT,
// or WS_SERVER_MAX_PENDING_OUTPUT on a server's connection).
size_t ws_pending_output(const WsConn* conn);

// Accepted connections of a server still waiting for their upgrade request.
size_t ws_server_pending_count(const WsServer* server);
// Of those, the ones that have begun their request.
size_t ws_server_pending_heard(const WsServer* server);

// Closes every connection that is still lingering after its object was
// deleted, and drops the TLS context. For rtcCleanup; needs rtc_lock.
void ws_close_all();
