// What only the server side of the link protocol knows (host.cpp): its
// client callback and the answer half of the signaling it hands the shared
// layer, its deadlines and clock, the room-making by what links have shown,
// and the loopback self-test. The client never includes this; the tests of the
// server side do.
#pragma once

#include <stdint.h>

#include <atomic>

#include "net/net_internal.h"

// A server-side link that has not reported NET_EVENT_CONNECTED this long
// after its WebSocket was upgraded ends like any lost link. A game client
// replaces an attempt that has not got in NET_RETRY_CONNECTING_MS after
// starting it, and the upgrade comes after that start: by then its client
// has given the link up. Peers that never finish cannot hold a slot longer.
constexpr uint64_t HOST_CONNECT_DEADLINE_MS = NET_RETRY_CONNECTING_MS;

// A newcomer on a full server is held until its offer comes, for it has
// shown nothing yet. Held places go oldest first, so under a flood of
// upgrades that never offer a newcomer keeps its place for 1024 arrivals:
// 365 ms at 2800 a second, 3.4 s at 300, where a player 50 ms away offers
// about 100 ms after its upgrade. Each is an open socket: with the pending
// upgrades and the slots, a server under such a flood wants a descriptor
// limit above 1700 (else accepting pauses until some are freed).
constexpr int32_t HOST_HELD_PLACES = 1024;

// The server side's clock, monotonic milliseconds; tests put in their own.
extern uint64_t (*net_host_clock_ms)();

// The part of a WebSocket peer's address ("a.b.c.d:port" or "[v6]:port")
// that one party is taken to hold: an IPv4 address whole, an IPv6 /64.
// All zero when the text is no address.
void net_host_address_key(const char* text, uint8_t key[16]);

// The WebSocket server's callback for every upgraded client.
void host_on_client(int server, int ws, void* user);
// Under peer_lock, with every slot in use: the slot whose link makes room
// for a newcomer that has shown `shown` (SHOWN_*), or -1 when none may.
int32_t host_pick_room_locked(const NetContext* context, uint8_t shown);
// Under peer_lock, when that finds none: the oldest unconnected link of an
// address holding several and more than the newcomer's `key`, or -1.
int32_t host_pick_crowded_locked(const NetContext* context, const uint8_t key[16]);
// The offer half of on_signaling_message on the host (peer_lock held).
void host_take_offer(NetContext* context, PeerRef* ref, const char* body);
// Sends the extra host candidates after the server's own description.
void host_send_extra_candidates(NetContext* context, int32_t ws, const char* mid);

// The self-test's outcome: 0 while waiting, 1 once "pong" came, -1 after an
// error; written by its callbacks on a library thread.
extern std::atomic<int32_t> selftest_result;
void selftest_on_open(int ws, void* user);
void selftest_on_message(int ws, const char* message, int size, void* user);
void selftest_on_error(int ws, const char* error, void* user);
