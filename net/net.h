// The message layer between the game and its server link: events polled on
// the main thread, and binary messages sent on one of two data channels.
#pragma once

#include <stdint.h>

constexpr int MAX_PEERS = 64;  // peer slots per context; the client uses slot 0

constexpr int32_t NET_EVENT_CONNECTED = 1;     // both data channels are open
constexpr int32_t NET_EVENT_DISCONNECTED = 2;  // the link is lost or closed
constexpr int32_t NET_EVENT_MESSAGE = 3;       // one binary message arrived

constexpr int32_t CHANNEL_RELIABLE = 0;  // "reliable": ordered and reliable
constexpr int32_t CHANNEL_FAST = 1;      // "fast": unordered, no retransmissions

struct NetEvent {
    int32_t kind;         // NET_EVENT_*
    int32_t peer;         // peer slot on the host side; always 0 on the client
    int32_t channel;      // CHANNEL_* for a message, else 0
    int32_t length;       // message bytes, 0 for the other kinds
    const uint8_t* data;  // valid until the next poll; null when length is 0
};

// The game client's retry schedule: an attempt that has not got in is
// replaced by a new one this long after it started, and after a failed or
// lost attempt the next comes this long after. The server side's deadline
// for links that never connect is derived from the first.
constexpr uint64_t NET_RETRY_CONNECTING_MS = 8000;
constexpr uint64_t NET_RETRY_OFFLINE_MS = 3000;

// Starts a new link to the server (replacing any previous one); true when the
// attempt is under way.
bool net_connect(const char* server_url);
// Takes the next live event of the client link; false when there is none.
bool net_poll(NetEvent* event);
// Hands one binary message to the link's data channel; true when handed over.
bool net_send(int32_t channel, const uint8_t* bytes, int32_t length);
// Tears the client link down if there is one.
void net_disconnect();

// ---- Server side: up to MAX_PEERS links on one WebSocket server ----------

struct HostConfig {
    uint16_t ws_port;              // TCP port of the WebSocket server
    uint16_t ice_port;             // the one UDP port all peer connections share
    const char* public_addresses;  // extra host candidates, comma or blank separated; may be null
    const char* ice_server;        // one ICE server URL; may be null or empty
};

// A peer exists for the server's application from its NET_EVENT_CONNECTED
// on: only then do its messages and its one NET_EVENT_DISCONNECTED come. A
// link that ends before it connected (too late, refused, lost, or making
// room for another) gives no event at all.

// Starts the WebSocket server; true when it was created. Not while one runs.
bool net_host_start(const HostConfig* config);
// Takes the next live event of the server side; `peer` names the link's slot.
bool net_host_poll(NetEvent* event);
// Hands one binary message to a connected link; true when handed over.
bool net_host_send(int32_t peer, int32_t channel, const uint8_t* bytes, int32_t length);
// Ends a link through a queued NET_EVENT_DISCONNECTED.
void net_host_kick(int32_t peer);
// Deletes the server and every link, then releases the library as a whole.
void net_host_stop();
// 0 when a WebSocket server on this machine at `port` answers "ping" with
// "pong", 1 otherwise.
int32_t net_selftest(uint16_t port);
