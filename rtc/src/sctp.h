// One SCTP association (RFC 4960, carried over DTLS as RFC 8261 describes)
// built on usrsctp in its no-threads mode, as a sans-I/O state machine.
//
// Packets come in through sctp_feed and go out through the record's `send`
// function; time comes in through sctp_tick, when sctp_next_timeout_ms
// asks for it. usrsctp's own timers are process-wide, so every
// association's tick, feed and send advances them by the time passed since
// the last of any association's. What one association's timer brings out
// during another's call is sent at once; an event it raises (a lost
// association) is delivered at the owner's own next tick, at most
// SCTP_IDLE_TICK_MS later.
//
// Output: usrsctp hands out packets while it runs (inside conninput, sendv,
// its timers and close), for any association: its timers are shared. Those
// packets wait in one process-wide queue and are handed to their
// association's `send` once usrsctp has returned, before the entry point
// that caused them returns, so `send` never runs inside usrsctp and never
// while this module is half-way through a change. Events (`on_state`,
// `on_message`, `on_stream_reset`) are delivered after usrsctp returned,
// and only from sctp_feed and sctp_tick (sctp_send and sctp_reset_stream
// only hand packets to `send`). An event callback may call sctp_send,
// sctp_reset_stream and sctp_destroy on the same association; after
// sctp_destroy the module no longer touches the record, so the caller may
// free it at once. `send` itself must not call back into this module.
//
// Memory: an idle association holds no large buffer. A message that
// arrives in several pieces is put together in a buffer taken for it and
// given back once it is delivered; the process keeps a few of those for
// the next such message.
//
// now_ms must advance at the rate of real time (a monotonic clock):
// usrsctp also reads the wall clock itself, to time round trips and to pick
// which chunks a retransmission timer resends.
#pragma once

#include <cstddef>
#include <cstdint>

struct socket;

// The port both sides use unless the description names another (a=sctp-port).
constexpr uint16_t SCTP_DEFAULT_PORT = 5000;
// Largest message received or sent, 256 KiB: the same limit as the
// WebSocket side (WS_MAX_MESSAGE), which we also write as our own
// a=max-message-size (RFC 8841 section 6); the remote's may lower the send
// limit but never raise it.
constexpr size_t SCTP_MAX_MESSAGE_SIZE = 262144;
// When the remote names no a=max-message-size (RFC 8841 section 6).
constexpr size_t SCTP_DEFAULT_REMOTE_MAX_MESSAGE_SIZE = 65536;
// Path MTU: an SCTP packet of this size and the 37-byte AEAD record overhead
// (1209 bytes) fit one DTLS record in one DTLS_MTU (1232-byte) datagram,
// 23 bytes to spare; peerconnection.cpp checks this at compile time.
constexpr uint32_t SCTP_PATH_MTU = 1172;
// Streams offered and accepted in each direction: far more than the 32
// channels a connection may have (DCEP_MAX_CHANNELS), the stream id space
// DCEP splits by DTLS role (RFC 8832 section 6).
constexpr uint16_t SCTP_STREAM_COUNT = 1024;
// Retransmission timing suited to a real-time game link (sctp.cpp sets
// these with the rest of usrsctp's settings): the retransmission timeout
// never goes below 200 ms (RFC 4960 section 15 suggests 1 s; a game
// recovers faster), and an idle path gets a heartbeat every 10 s plus up to
// 1.5 RTOs of jitter (RFC 4960 section 8.3; its default 30 s).
constexpr uint64_t SCTP_RTO_MIN_MS = 200;
constexpr uint64_t SCTP_HEARTBEAT_INTERVAL_MS = 10000;
// usrsctp's timers advance only when we tick it, and it cannot say when
// its next timer is due, so an association asks for ticks by what may be
// running. While anything can have a short timer running (the handshake, a
// shutdown, DATA not yet acknowledged, a stream reset not yet answered, a
// SACK we may be holding back) it asks for a tick every SCTP_TICK_MS: the
// shortest of those timers is the 20 ms delayed SACK (SCTP_DELAYED_SACK_MS),
// then the 200 ms minimum retransmission timeout (SCTP_RTO_MIN_MS), so every
// timer fires within 10 ms of its due time, at most 5 % of an RTO late.
constexpr uint64_t SCTP_TICK_MS = 10;
// How long usrsctp may hold back the SACK for a packet of DATA (its
// delayed_sack_time, which sctp.cpp sets; RFC 4960 section 6.2 allows up to
// 500 ms). Ticks stay every SCTP_TICK_MS for this long after such a packet.
constexpr uint64_t SCTP_DELAYED_SACK_MS = 20;
// With none of that, only the heartbeat timer runs (every
// SCTP_HEARTBEAT_INTERVAL_MS) beside the stack's housekeeping timers of a
// minute or more. Such an association asks for a tick at the next whole
// multiple of this on the monotonic clock: a heartbeat then goes out at
// most 1 s late (10 % of its interval), and every idle association of the
// process is ticked at the same instant, so together they cost the loop
// one wake-up a second.
constexpr uint64_t SCTP_IDLE_TICK_MS = 1000;
// Live associations in the process (64 server links plus a few clients);
// also bounds the slot part of the association tokens (sctp.cpp).
constexpr size_t SCTP_MAX_ASSOCIATIONS = 128;
// Packets of every association produced during one entry point, waiting to
// be handed to `send` (one queue for the process): 1 MiB, four of the
// largest messages (SCTP_MAX_MESSAGE_SIZE) in flight at once.
constexpr size_t SCTP_OUTPUT_BUFFER_SIZE = 1048576;
// Assembly buffers the process keeps for reuse once messages that came in
// pieces have been delivered (freed when the last association goes).
constexpr size_t SCTP_SPARE_ASSEMBLY_BUFFERS = 2;
// Read buffer: notifications, whole messages up to this size (delivered
// from here), and the pieces of larger ones.
constexpr size_t SCTP_SCRATCH_SIZE = 8192;
// How long the process-wide finish keeps retrying after the last
// association went away (usrsctp refuses while closed sockets linger): the
// same 10 s that rtcCleanup waits at most.
constexpr uint64_t SCTP_FINISH_TIMEOUT_MS = 10000;

// Payload protocol identifiers of WebRTC data channels (RFC 8831 section 8).
enum SctpPpid : uint32_t {
    SCTP_PPID_DCEP = 50,
    SCTP_PPID_STRING = 51,
    SCTP_PPID_BINARY_PARTIAL = 52,  // deprecated, still accepted
    SCTP_PPID_BINARY = 53,
    SCTP_PPID_STRING_PARTIAL = 54,  // deprecated, still accepted
    SCTP_PPID_STRING_EMPTY = 56,
    SCTP_PPID_BINARY_EMPTY = 57,
};

enum SctpState : int {
    SCTP_STATE_NEW = 0,
    SCTP_STATE_CONNECTING = 1,
    SCTP_STATE_CONNECTED = 2,
    SCTP_STATE_FAILED = 3,  // the association never came up
    SCTP_STATE_CLOSED = 4,  // it was up and is gone: lost, aborted or shut down
};

// What sctp_send and the other calls report.
enum SctpResult : int {
    SCTP_OK = 0,
    SCTP_ERR_INVALID = -1,     // bad argument, or a message over the send limit
    SCTP_ERR_NOT_OPEN = -2,    // not connected (yet or any more)
    SCTP_ERR_QUEUE_FULL = -3,  // the send buffer can't take the message now
    SCTP_ERR_FAILURE = -4,     // usrsctp refused for another reason
};

// Partial reliability of one send (RFC 3758, RFC 7496).
enum SctpReliability : uint8_t {
    SCTP_RELIABLE = 0,
    SCTP_LIMIT_RETRANSMITS = 1,  // value: how many retransmissions at most
    SCTP_LIMIT_LIFETIME = 2,     // value: milliseconds before it is abandoned
};

struct SctpSendParams {
    uint16_t stream;
    uint32_t ppid;
    bool unordered;
    SctpReliability reliability;
    uint32_t reliability_value;
};

struct SctpConfig {
    uint16_t local_port;   // 0 means SCTP_DEFAULT_PORT
    uint16_t remote_port;  // 0 means SCTP_DEFAULT_PORT
    // The remote's a=max-message-size: 0 means unlimited (our own limit).
    size_t remote_max_message_size;
};

// Lets a callback destroy the association while the module is still
// walking events: the module keeps one of these on its stack per dispatch.
struct SctpDispatchGuard {
    bool alive;
    SctpDispatchGuard* outer;
};

struct SctpAssociation {
    // Set by the caller before sctp_create; `send` is required.
    void* owner;
    void (*send)(void* owner, const uint8_t* data, size_t size);
    void (*on_state)(void* owner, SctpState state);
    // One whole message (always under SCTP_MAX_MESSAGE_SIZE bytes).
    void (*on_message)(void* owner, uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size);
    // The remote reset its side of the stream, or sent a message over our
    // limit on it: whatever used the stream is finished.
    void (*on_stream_reset)(void* owner, uint16_t stream);

    // Module state below.
    struct socket* sock;
    uintptr_t token;  // what usrsctp knows this association's address by
    SctpState state;
    uint16_t local_port;
    uint16_t remote_port;
    size_t max_send_size;
    SctpDispatchGuard* guards;

    // Incoming message being put together until MSG_EOR; the buffer
    // (SCTP_MAX_MESSAGE_SIZE bytes) exists only while one is.
    uint16_t recv_stream;
    uint32_t recv_ppid;
    size_t recv_size;
    bool recv_discarding;  // over the limit: drop the rest, then reset
    uint8_t* recv_assembly;

    // Outgoing stream resets usrsctp could not take yet (one at a time).
    uint8_t reset_pending[SCTP_STREAM_COUNT / 8];
    bool reset_any_pending;
    // Our last reset request is out and its answer has not come: its
    // retransmission timer runs.
    bool reset_in_flight;

    // When sctp_tick should next run, and until when ticks stay frequent
    // for a SACK usrsctp may be holding back.
    uint64_t tick_due_ms;
    uint64_t sack_pending_until_ms;

    uint8_t scratch[SCTP_SCRATCH_SIZE];
};

// Opens the association's socket and starts connecting to the remote port
// (the INIT is queued and goes out at the next sctp_tick or sctp_feed).
// Calls no callback. Returns SCTP_OK, or SCTP_ERR_INVALID / SCTP_ERR_FAILURE
// (logged) and leaves nothing to destroy.
int sctp_create(SctpAssociation* assoc, const SctpConfig* config, uint64_t now_ms);

// Aborts the association (the ABORT goes out through `send` at once) and
// releases it. Safe from inside any of its callbacks, and on a record whose
// sctp_create failed or that was already destroyed.
void sctp_destroy(SctpAssociation* assoc);

// One inbound SCTP packet (what DTLS decrypted).
void sctp_feed(SctpAssociation* assoc, const uint8_t* data, size_t size, uint64_t now_ms);

// Advances usrsctp's timers and retries postponed stream resets.
void sctp_tick(SctpAssociation* assoc, uint64_t now_ms);

// When sctp_tick should next run (see SCTP_TICK_MS and SCTP_IDLE_TICK_MS);
// UINT64_MAX once the association is destroyed. Every entry point may move
// it: ask again after each call.
uint64_t sctp_next_timeout_ms(const SctpAssociation* assoc);

// Sends one message; a size of 0 is refused (the data-channel layer turns
// empty messages into one-byte ones under their own PPIDs).
int sctp_send(SctpAssociation* assoc, const SctpSendParams* params, const uint8_t* data, size_t size,
              uint64_t now_ms);

// Resets our outgoing side of the stream (RFC 6525); postponed and retried
// while another reset is still outstanding.
int sctp_reset_stream(SctpAssociation* assoc, uint16_t stream, uint64_t now_ms);

// Process-wide: how many associations are alive, and whether usrsctp is
// currently initialised (it is finished once the last association is gone
// and usrsctp agrees, or given up on after SCTP_FINISH_TIMEOUT_MS).
size_t sctp_live_associations();
bool sctp_library_initialized();

// Drives the process-wide finish when no association is left to tick; the
// caller's loop calls it on its own timer until it returns true.
bool sctp_library_poll_finish(uint64_t now_ms);
