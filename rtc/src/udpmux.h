// The UDP sockets under the ICE agents. A client's peer connection gets a
// socket of its own on an ephemeral port; a server's peer connections all
// share one socket on a fixed port, and datagrams are routed to the agent
// they belong to:
// - a STUN request goes to the agent whose local ufrag opens its USERNAME
//   (all of it "local:remote" once the agent knows the remote ufrag),
//   whatever its source; one that names no agent here is dropped, and so
//   is one for an agent that has already refused too many this second;
// - a STUN response goes to the agent that owns its transaction id;
// - anything else goes by source address;
// - a source is mapped to an agent only once the agent has verified a
//   message from it (MESSAGE-INTEGRITY with its password);
// - anything but a request from a source that no agent knows (neither
//   mapped nor a remote candidate it checks) is dropped.
// The refusals read only the STUN header and USERNAME, and compare a few
// bytes: a flood of checks that can never verify costs no HMAC, no decode
// and no text formatting per datagram.
// IPv4-mapped IPv6 sources are stored as IPv4, and an agent keeps at most
// UDPMUX_MAX_ADDRESSES_PER_AGENT addresses.
//
// Everything runs with rtc_lock held: on the loop thread once the socket is
// watched (udpmux_watch), or in the test's own thread through udpmux_pump.
#pragma once

#include "addr.h"
#include "ice.h"
#include "loop.h"

#include <cstddef>
#include <cstdint>

// ICE agents sharing one socket: every association the process may have
// (SCTP_MAX_ASSOCIATIONS).
constexpr size_t UDPMUX_MAX_AGENTS = 128;
// Remote addresses routed to one agent: its remote candidates plus the
// peer-reflexive ones checks discover; a game peer offers two or three.
constexpr size_t UDPMUX_MAX_ADDRESSES_PER_AGENT = 8;
// Datagrams read in one go before the loop gets to its other work: one
// 30 Hz tick of a full 64-link server, so a busy port cannot starve timers.
constexpr int UDPMUX_READ_BUDGET = 64;
// Requests that fail the agent's checks (most often MESSAGE-INTEGRITY)
// that one agent takes in a second; after that, requests naming it wait for
// the next second, refused unread. Only someone who knows both of the
// link's ufrags can send these: its own peer, whose checks (a few a second
// at most, while checking) all verify, or one that wants the link's HMAC to
// eat the server's time: each costs a decode and an HMAC, some 3 us of the
// loop thread. At this budget a flood of them costs at most 64 of those a
// second for its target and nothing for the other links. Requests from the
// addresses the agent already has (its peer's) and from any other source
// keep separate budgets, so a flood from elsewhere never refuses the
// peer's own consent checks, which the peer needs answered to keep the
// link.
constexpr uint32_t UDPMUX_UNVERIFIED_PER_SECOND = 64;

struct UdpMuxRoute {
    IceAgent* agent;  // null for a free entry
    uint64_t serial;  // tells a reused entry from the one a dispatch started with
    IceAddress addresses[UDPMUX_MAX_ADDRESSES_PER_AGENT];
    size_t address_count;
    // Requests this agent refused in the second that began at second_ms:
    // [0] from other sources, [1] from its own addresses.
    uint64_t second_ms;
    uint32_t unverified[2];
};

// Datagrams the shared socket handed to an agent, and those it refused
// before any agent saw them (for tests and diagnostics).
struct UdpMuxCounts {
    uint64_t delivered;
    uint64_t unnamed;         // STUN requests whose USERNAME names no agent here
    uint64_t unknown_source;  // anything else from a source no agent knows
    uint64_t over_budget;     // requests for an agent past its UDPMUX_UNVERIFIED_PER_SECOND
};

struct UdpMux {
    int fd;
    int family;  // of the socket: AF_INET, or AF_INET6 taking IPv4 as mapped addresses
    uint16_t port;
    bool shared;
    bool watched;
    PollTarget target;
    // The monotonic clock handed to the agents; tests may replace it.
    uint64_t (*now_ms)();
    // Optional: runs after an agent has taken a datagram (unless its
    // callbacks removed it), since a datagram can make the agent's work due
    // sooner. It runs last for that datagram, so it may remove the agent or
    // close the socket.
    void (*on_delivered)(IceAgent* agent);
    uint64_t next_serial;
    UdpMuxCounts counts;
    UdpMuxRoute routes[UDPMUX_MAX_AGENTS];
    uint8_t buffer[65536];
};

// Opens a non-blocking UDP socket on bind_address (null: every local
// address, IPv6 and IPv4) and port (0: an ephemeral one, read back into
// mux->port). shared allows many agents. False (logged) on failure; the
// record then holds no socket.
bool udpmux_open(UdpMux* mux, const IceAddress* bind_address, uint16_t port, bool shared);

// Closes the socket (stops watching it first). Safe to call from inside a
// callback of a dispatch on this mux: the read loop stops after it; the
// memory must stay valid until that callback has returned (free it with
// loop_defer_free when on the loop).
void udpmux_close(UdpMux* mux);

// Registers an agent; a socket that is not shared takes one. False when
// full. The agent's send callback is the caller's; it typically calls
// udpmux_send.
bool udpmux_add_agent(UdpMux* mux, IceAgent* agent);
// Forgets the agent and every address mapped to it. Safe from inside the
// agent's own callbacks.
void udpmux_remove_agent(UdpMux* mux, IceAgent* agent);

// Sends one datagram. False (logged) when the socket refuses it; a full
// socket buffer drops the datagram the way the network could.
bool udpmux_send(UdpMux* mux, const IceAddress* destination, const uint8_t* data, size_t size);

// Reads and routes every datagram waiting, at most UDPMUX_READ_BUDGET.
// Returns how many were read.
int udpmux_read(UdpMux* mux);

// Watches the socket on the loop (needs rtc_lock); udpmux_read then runs
// whenever it is readable.
bool udpmux_watch(UdpMux* mux);

// For tests without the loop thread: waits up to timeout_ms for the socket
// to become readable, then reads. Returns how many datagrams were read.
int udpmux_pump(UdpMux* mux, int timeout_ms);

// Number of addresses mapped to agent (for tests and diagnostics).
size_t udpmux_address_count(const UdpMux* mux, const IceAgent* agent);
