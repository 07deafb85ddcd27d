// The records behind net.h: the two contexts, their peer slots and event
// queues, the user record every library object carries, and the library
// callbacks both roles register. Only the net sources and their tests
// include this; what only the server side knows is in host_internal.h.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include <rtc/rtc.h>

#include "net/net.h"
#include "net/repeat_log.h"

struct NetContext;

// Handed to the library with every object of a link. The fields change only
// under the context's peer_lock: a channel's record, once the channel is set
// aside (displaced or refused), takes NET_SET_ASIDE_GENERATION and a place on
// its slot's `displaced` list; a newcomer held by the server side has a
// record that names no slot until it moves to the slot it takes.
struct PeerRef {
    NetContext* context;
    int32_t slot;
    int32_t generation;
    PeerRef* next_displaced;
    int32_t object;  // the library id the record is attached to
};

// No slot ever has this generation: a record that carries it is never live.
constexpr int32_t NET_SET_ASIDE_GENERATION = -1;

struct NetQueueEntry {
    int32_t kind;
    int32_t slot;
    int32_t generation;
    int32_t channel;
    int32_t length;
    uint8_t* data;  // heap copy owned by the queue; null when length <= 0
};

// Which PeerRef of a slot belongs to which of its library objects.
constexpr int REF_WS = 0;
constexpr int REF_PC = 1;
constexpr int REF_DC = 2;  // REF_DC + channel index
constexpr int REF_COUNT = 4;

struct PeerSlot {
    uint8_t in_use;
    int32_t generation;
    int32_t ws;
    int32_t pc;
    int32_t dc[2];
    uint8_t open[2];
    uint8_t connected;
    uint8_t closed;
    // The remote description has been applied: from then on the peer
    // connection's own states tell whether the link lives, and its signaling
    // socket may close without ending it.
    uint8_t negotiated;
    char mid[32];
    // This link's message events waiting in the queue, and their bytes.
    int32_t queued_messages;
    int32_t queued_bytes;
    // `closed` is set but its NET_EVENT_DISCONNECTED found no room in the
    // queue: the poll hands the loss out in its place.
    uint8_t loss_unqueued;
    // The records attached to ws, pc and the two channels; freed once the
    // objects are deleted, never earlier.
    PeerRef* refs[REF_COUNT];
    // The records of channels that are not the link's two: displaced from
    // `dc` by the client's own, or opened by the remote beyond the first of
    // each kind. Each names its channel: still alive, and deleted with the
    // link.
    PeerRef* displaced;
    // Server side: when the slot was taken (its WebSocket had just been
    // upgraded), on net_host_clock_ms, and whose address the WebSocket's
    // peer holds (net_host_address_key).
    uint64_t taken_ms;
    uint8_t remote[16];
    // How far the link has got (SHOWN_*): what ranks it when a newcomer
    // on a full server wants room.
    uint8_t shown;
};

// How far a link has got, as the layer sees it through the library: its
// WebSocket upgraded (the slot taken), its offer applied, its peer
// connection checking ICE (RTC_CONNECTING), its transport up
// (RTC_CONNECTED: an ICE pair answered, DTLS and SCTP done). This library
// reports RTC_CONNECTING as soon as its answer is out; a library that waits
// for a checked pair ranks the same way.
constexpr uint8_t SHOWN_UPGRADE = 0;
constexpr uint8_t SHOWN_OFFER = 1;
constexpr uint8_t SHOWN_ICE = 2;
constexpr uint8_t SHOWN_TRANSPORT = 3;

struct NetContext {
    pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
    NetQueueEntry* entries = nullptr;
    int32_t head = 0;
    int32_t count = 0;
    int32_t capacity = 0;
    uint8_t* last_payload = nullptr;
    // Set under peer_lock when a slot has a loss_unqueued; lets the poll
    // look for one without taking peer_lock each time.
    std::atomic<uint8_t> losses_unqueued{0};
    pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;
    PeerSlot peers[MAX_PEERS] = {};
    uint8_t is_host = 0;
    rtcConfiguration pc_config = {};
    const char* ice_servers[1] = {};
    char ice_server_url[256] = {};
    char public_addresses[256] = {};
    uint16_t ice_port = 0;
    int32_t ws_server = -1;
    // What only the server side does, handed in by it when it starts: answer
    // an offer (peer_lock held), and announce its extra candidates after its
    // own description. Null on the client, which never takes an offer.
    void (*take_offer)(NetContext* context, PeerRef* ref, const char* body) = nullptr;
    void (*after_local_description)(NetContext* context, int32_t ws, const char* mid) = nullptr;
    // Client side, under peer_lock: the signaling error last printed. A
    // retry that fails the same way prints nothing; a link that connects
    // ends the failure with a line of its own.
    uint8_t signaling_failing = 0;
    char signaling_error[128] = {};
    // The server side's newcomers held while every slot is taken: each takes
    // the peer_lock and is true when `ref` is such a newcomer's, whose offer
    // (or the close of its socket) it then took.
    bool (*take_held_offer)(NetContext* context, PeerRef* ref, const char* body) = nullptr;
    bool (*held_closed)(NetContext* context, PeerRef* ref) = nullptr;
    // A link that floods its queue ends with a warning, which a peer that
    // keeps coming back could repeat without end (under peer_lock).
    RepeatLog flood_log = {"a link ends with its queue full", 0, 0, 0};
    RepeatLog signaling_error_log = {"signaling error", 0, 0, 0};
};

extern NetContext net_client_context;
extern NetContext net_host_context;

// The ids and records of one torn-down link, deleted and freed after the
// peer lock is released.
struct LinkObjects {
    int32_t ws;
    int32_t pc;
    int32_t dc[2];
    PeerRef* refs[REF_COUNT];
    PeerRef* displaced;
};

// What one link may have waiting in its context's event queue, on either
// side. A client at 30 Hz sends a few dozen small messages a second, and
// the server sends the client 30 snapshots a second of at most 1085 bytes
// (16 goats) plus a few events: 2048 messages are over a minute of either,
// 4 MiB about two minutes of full snapshots, so a main thread that stops
// polling for many seconds (a long stall, a hidden window whose presenting
// blocks) loses nothing. A peer that sends past them loses its link through
// the usual disconnect event, so that it cannot grow memory without bound:
// at most 4 MiB of message bytes and 2048 queue entries of 32 bytes per
// link.
constexpr int32_t LINK_QUEUED_MESSAGES = 2048;
constexpr int32_t LINK_QUEUED_BYTES = 4 << 20;

// ---- Signaling ---------------------------------------------------------------
//
// Every signaling message is a WebSocket text message (binary ones are
// ignored). A message is told by its first bytes; its body is what follows
// its first line feed.
//
//   "ping"                     from the server (or the self-test); both sides
//                              answer "pong" at once on the same socket
//   "pong"                     the answer; ignored (no line feed)
//   "offer\n" SDP              client -> server: the client offers; the server
//                              side answers it, the client ignores one
//   "answer\n" SDP             server -> client: applied as the remote
//                              description; the server side ignores one
//   "candidate " MID "\n" LINE both ways: LINE added with media id MID (its
//                              first word, "0" when there is none)
//   "candidate\n" MID          a local candidate without text; it does not
//                              begin with "candidate ", so it is ignored
//   "full\n"                   server -> client when all 64 slots are taken;
//                              the server then closes the socket
//
// The server side sends its extra candidates (one per configured public
// address) right after its answer, in the same "candidate " form.
//
// Each library thread formats its signaling texts in its own buffer; longer
// texts are cut.
constexpr int SIGNALING_TEXT_SIZE = 16384;
extern thread_local char signaling_text[SIGNALING_TEXT_SIZE];

// First call in the process: recursive peer locks and the library's log level.
void net_initialise_once();
// The library's log level for the text of NET_LOG (null when it is not set).
rtcLogLevel net_log_level(const char* text);

// Under peer_lock: appends one event; false when it could not be had (out
// of memory), and then nothing was queued.
bool net_queue_push(NetContext* context, int32_t kind, int32_t slot, int32_t generation, int32_t channel,
                    const uint8_t* bytes, int32_t length);
// Under peer_lock, on an in-use slot: ends the link through its one
// NET_EVENT_DISCONNECTED. When even that event cannot be queued the poll
// hands it out all the same, after the link's messages already waiting.
void net_report_loss_locked(NetContext* context, int32_t slot);
bool net_context_poll(NetContext* context, NetEvent* event);

// Under peer_lock: true when the record names an in-use slot of its
// generation (a newcomer held by the server side names none).
bool net_ref_is_live(const PeerRef* ref);
// A record for the library object `object` of a link.
PeerRef* net_make_ref(NetContext* context, int32_t slot, int32_t generation, int32_t object);
// Under peer_lock: takes the link's channel of this kind out of `dc` to make
// room for one the remote opened; it stays alive until the link's teardown.
void net_displace_channel_locked(NetContext* context, int32_t slot, int32_t channel);
// Under peer_lock: files a channel the remote opened beyond the link's two
// with the displaced ones, to be deleted with the link; it gets no callbacks.
void net_refuse_channel_locked(NetContext* context, int32_t slot, int32_t dc);
// Under peer_lock: frees an in-use slot, raises its generation and hands its
// objects (displaced channels included) to the caller, who deletes them with
// net_delete_link after releasing the lock.
LinkObjects net_release_slot_locked(PeerSlot* slot);
void net_delete_link(const LinkObjects& objects);
// Takes the peer_lock: releases the slot's link, if any, and deletes its
// objects after letting the lock go (net_disconnect, net_host_stop).
void net_tear_down_slot(NetContext* context, int32_t slot);
// Clears a slot to the state of a fresh link, keeping its generation.
void net_reset_slot(PeerSlot* slot);

// Under peer_lock, for the link of the live record `live`: each attaches a
// fresh record to the link's new object and files it in the slot's refs,
// then registers the callbacks below that both roles want on that kind of
// object. A failed create (negative id) gets neither. A peer connection or
// channel whose record cannot be had gets its callbacks all the same, which
// then find no record and do nothing; a socket gets none, for without its
// record it could never report the link's loss: net_watch_signaling is then
// false and the caller gives the socket up.
bool net_watch_signaling(PeerRef* live, int32_t ws);
// The same for a newcomer the server side holds before it has a slot: its
// record, made by the caller, names no slot yet.
void net_watch_held_signaling(PeerRef* ref, int32_t ws);
void net_watch_peer_connection(PeerRef* live, int32_t pc);
void net_watch_channel(PeerRef* live, int32_t dc, int32_t channel);

// Takes the peer_lock: sends on a slot's channel when its link is connected
// and not closed; the one path of net_send and net_host_send.
bool net_context_send(NetContext* context, int32_t slot, int32_t channel, const uint8_t* bytes,
                      int32_t length);

// Library callbacks shared by the client and the server side (link.cpp).
void on_signaling_message(int ws, const char* message, int size, void* user);
void on_signaling_closed(int ws, void* user);
void on_signaling_error(int ws, const char* error, void* user);
void on_local_description(int pc, const char* sdp, const char* type, void* user);
void on_local_candidate(int pc, const char* candidate, const char* mid, void* user);
void on_peer_state(int pc, rtcState state, void* user);
void on_data_channel(int pc, int dc, void* user);
void on_channel_open(int dc, void* user);
void on_channel_closed(int dc, void* user);
void on_channel_message(int dc, const char* message, int size, void* user);

// True for a text message (size -(length + 1)) of exactly `text`: a text
// that carries a zero byte is longer than its C string and is not a match.
bool net_text_is(const char* message, int size, const char* text);

// The media id of a "candidate " signaling message: its first word after
// the prefix, at most 31 characters, or "0" when there is none.
constexpr int CANDIDATE_MID_SIZE = 32;
void net_candidate_media_id(const char* message, char* mid);
