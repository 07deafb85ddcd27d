// WebRTC data channels over one SCTP association: the Data Channel
// Establishment Protocol codec (RFC 8832) and the channel table (RFC 8831):
// stream ids by DTLS role, OPEN/ACK, payload identifiers, reliability, and
// closing through stream resets.
//
// The table is a sans-I/O state machine like the association under it: it
// sends through `send` and `reset_stream` and reports through `on_open`,
// `on_message` and `on_closed`, with the caller's `owner` pointer. The
// association's events are handed in through dcep_on_*. Output calls are
// made directly from the entry points (the association queues its own
// packets, so this never re-enters usrsctp). An event callback may call
// any dcep_* function on the same table, including dcep_destroy; after
// dcep_destroy the table is not touched again.
#pragma once

#include <cstddef>
#include <cstdint>

// RFC 8832 message types.
enum DcepMessageType : uint8_t {
    DCEP_MESSAGE_ACK = 0x02,
    DCEP_MESSAGE_OPEN = 0x03,
};

// RFC 8832 section 5.1 channel types; the 0x80 bit means unordered.
enum DcepChannelType : uint8_t {
    DCEP_CHANNEL_RELIABLE = 0x00,
    DCEP_CHANNEL_RELIABLE_UNORDERED = 0x80,
    DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01,
    DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED = 0x81,
    DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02,
    DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED_UNORDERED = 0x82,
};
constexpr uint8_t DCEP_UNORDERED_BIT = 0x80;

// Fixed part of an OPEN message before label and protocol (RFC 8832
// section 5.1: type, channel type, priority, reliability parameter and the
// two lengths).
constexpr size_t DCEP_OPEN_HEADER_SIZE = 12;
// Longest label and protocol accepted or sent. The wire allows 65535 each;
// the game's labels are a few bytes, and 1 KiB keeps an OPEN (2060 bytes at
// most) small enough to parse from one buffer.
constexpr size_t DCEP_MAX_LABEL = 1024;
constexpr size_t DCEP_MAX_PROTOCOL = 1024;
constexpr size_t DCEP_MAX_OPEN_SIZE = DCEP_OPEN_HEADER_SIZE + DCEP_MAX_LABEL + DCEP_MAX_PROTOCOL;
// Channels of one association: the game opens two, so 32 is plenty. Those
// the remote opened are capped apart at half, so a remote cannot take every
// slot from our own channels.
constexpr size_t DCEP_MAX_CHANNELS = 32;
constexpr size_t DCEP_MAX_INCOMING_CHANNELS = 16;
// Stream ids the association negotiates: SCTP_STREAM_COUNT each way.
constexpr uint16_t DCEP_STREAM_COUNT = 1024;

// Payload protocol identifiers (RFC 8831 section 8).
constexpr uint32_t DCEP_PPID_CONTROL = 50;
constexpr uint32_t DCEP_PPID_STRING = 51;
constexpr uint32_t DCEP_PPID_BINARY_PARTIAL = 52;  // deprecated, accepted
constexpr uint32_t DCEP_PPID_BINARY = 53;
constexpr uint32_t DCEP_PPID_STRING_PARTIAL = 54;  // deprecated, accepted
constexpr uint32_t DCEP_PPID_STRING_EMPTY = 56;
constexpr uint32_t DCEP_PPID_BINARY_EMPTY = 57;

enum DcepResult : int {
    DCEP_OK = 0,
    DCEP_ERR_INVALID = -1,    // bad argument or channel (the API's -1)
    DCEP_ERR_NOT_OPEN = -2,   // the channel can't send now (the API's -2)
    DCEP_ERR_TRUNCATED = -3,  // decode: bytes end before the fields do
    DCEP_ERR_TOO_LONG = -4,   // decode/encode: label or protocol over 1 KiB
    DCEP_ERR_BAD_TYPE = -5,   // decode: unknown message or channel type
    DCEP_ERR_NO_ROOM = -6,    // encode: output too small; open: table full
};

// A decoded DCEP message; label and protocol point into the decoded bytes.
struct DcepMessage {
    uint8_t type;  // DcepMessageType
    uint8_t channel_type;
    uint16_t priority;
    uint32_t reliability_parameter;
    uint16_t label_length;
    uint16_t protocol_length;
    const uint8_t* label;
    const uint8_t* protocol;
};

// Checks every length against the bytes and the 1 KiB bounds, and logs
// what it rejects. Trailing bytes after the protocol are ignored.
int dcep_decode(const uint8_t* data, size_t size, DcepMessage* out);
// Writes an OPEN or an ACK; *out_size gets the length.
int dcep_encode(const DcepMessage* message, uint8_t* out, size_t capacity, size_t* out_size);
bool dcep_channel_type_valid(uint8_t channel_type);

// Turns the API's reliability settings into a channel type and parameter.
// Unreliable with no lifetime limits retransmissions (0 allowed).
void dcep_channel_type_for(bool unordered, bool unreliable, uint32_t max_packet_life_time_ms,
                           uint32_t max_retransmits, uint8_t* channel_type, uint32_t* reliability_parameter);

enum DcepChannelState : uint8_t {
    DCEP_STATE_FREE = 0,
    DCEP_STATE_WAITING,     // ours: waiting for a stream id or for the association
    DCEP_STATE_CONNECTING,  // ours: OPEN sent, waiting for the ACK
    DCEP_STATE_OPEN,
    DCEP_STATE_CLOSING,  // we reset our side; waiting for the remote's reset
};

struct DcepChannel {
    DcepChannelState state;
    bool remote_opened;  // the remote sent the OPEN
    int32_t stream;      // -1 until assigned
    uint8_t channel_type;
    uint16_t priority;
    uint32_t reliability_parameter;
    uint16_t label_length;
    uint16_t protocol_length;
    // NUL-terminated copies, in one allocation that the channel holds while
    // its slot is in use (label first); null in a free slot.
    char* label;
    char* protocol;
};

// How one message leaves; `reliability` is 0 reliable, 1 retransmission
// limit, 2 lifetime limit in milliseconds (the association's numbering).
struct DcepOutgoing {
    uint16_t stream;
    uint32_t ppid;
    bool unordered;
    uint8_t reliability;
    uint32_t reliability_value;
};

struct DcepDispatchGuard {
    bool alive;
    DcepDispatchGuard* outer;
};

enum DcepRole : uint8_t {
    DCEP_ROLE_UNKNOWN = 0,
    DCEP_ROLE_DTLS_CLIENT,  // opens channels on even streams
    DCEP_ROLE_DTLS_SERVER,  // opens channels on odd streams
};

struct DcepTable {
    // Set by the caller before dcep_init.
    void* owner;
    // Returns 0 or a negative error (passed on by dcep_send).
    int (*send)(void* owner, const DcepOutgoing* how, const uint8_t* data, size_t size);
    int (*reset_stream)(void* owner, uint16_t stream);
    // The channel opened: ours on the ACK (or the first message), the
    // remote's once our ACK went out. Read its label etc. in `channels`.
    void (*on_open)(void* owner, int channel);
    // binary false: a text message. Empty messages have size 0.
    void (*on_message)(void* owner, int channel, bool binary, const uint8_t* data, size_t size);
    // The channel is finished and its slot free for reuse after this returns.
    void (*on_closed)(void* owner, int channel);

    // Module state below.
    DcepRole role;
    bool connected;
    DcepDispatchGuard* guards;
    DcepChannel channels[DCEP_MAX_CHANNELS];
};

// Clears the table's state, keeping the caller's fields.
void dcep_init(DcepTable* table);
// Stops any delivery in progress and frees every channel (and the memory
// that holds its names); the table is not touched afterwards. A second call
// does nothing more.
void dcep_destroy(DcepTable* table);

// The DTLS role decides the parity of our stream ids; waiting channels get
// their streams now.
void dcep_set_role(DcepTable* table, DcepRole role);
// The association is up: OPENs of waiting channels go out.
void dcep_on_connected(DcepTable* table);
// The association is gone: every channel closes (on_closed each).
void dcep_on_disconnected(DcepTable* table);
// A whole message from the association.
void dcep_on_message(DcepTable* table, uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size);
// The remote reset its side of a stream (or broke it with an oversize
// message).
void dcep_on_stream_reset(DcepTable* table, uint16_t stream);

// Opens a channel of ours; returns its index or DCEP_ERR_INVALID /
// DCEP_ERR_NO_ROOM. The OPEN goes out once the role is known and the
// association is up (at once if both are already so).
int dcep_open_channel(DcepTable* table, const char* label, const char* protocol, uint8_t channel_type,
                      uint32_t reliability_parameter, uint16_t priority);
// Sends one message. Returns 0, DCEP_ERR_INVALID, DCEP_ERR_NOT_OPEN or the
// send function's negative result.
int dcep_send(DcepTable* table, int channel, bool binary, const uint8_t* data, size_t size);
// Closes by resetting our side of the stream; on_closed follows when the
// remote resets its side. A channel that has sent no OPEN is freed at once
// without an event.
void dcep_close_channel(DcepTable* table, int channel);
// The channel's record, or null for a bad index or a free slot.
const DcepChannel* dcep_channel(const DcepTable* table, int channel);
