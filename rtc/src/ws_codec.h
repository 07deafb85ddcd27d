// WebSocket (RFC 6455) codecs: the URL, the HTTP upgrade in both directions,
// frames, UTF-8 and message assembly. Pure functions, bytes in and result
// out: no socket, TLS, timer or object registry, so that they can be tested
// and fuzzed on their own. The connections in ws.h are built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Limits ----------------------------------------------------------------

// One message after reassembly, in either direction. Each frame header is
// checked against it before its payload is waited for, so a peer cannot
// make a connection buffer more.
constexpr size_t WS_MAX_MESSAGE = 256 * 1024;
// An HTTP upgrade request or response head through its blank line. RFC 6455
// sets no limit; 8 KiB is what common HTTP servers accept, many times the
// few hundred bytes a real upgrade takes.
constexpr size_t WS_MAX_HEADER_BYTES = 8192;
// A DNS name in text form: 255 octets on the wire (RFC 1035 2.3.4) less the
// first length octet and the root label.
constexpr size_t WS_MAX_HOST = 253;
constexpr size_t WS_MAX_TARGET = 2048;  // path and query
// A whole URL: "wss://", the host in brackets, ":65535" (14 characters)
// with a little room, around host and target.
constexpr size_t WS_MAX_URL = WS_MAX_TARGET + WS_MAX_HOST + 16;
// Sec-WebSocket-Key is a 16-byte nonce in base64 (RFC 6455 4.1), and
// Sec-WebSocket-Accept the base64 of a 20-byte SHA-1 (4.2.2).
constexpr size_t WS_KEY_SIZE = 24;
constexpr size_t WS_ACCEPT_SIZE = 28;
// A control frame's payload (RFC 6455 5.5).
constexpr size_t WS_MAX_CONTROL_PAYLOAD = 125;

// ---- URL -------------------------------------------------------------------

struct WsUrl {
    bool secure;                 // wss
    bool host_is_ip;             // an IPv4 or bracketed IPv6 literal
    char host[WS_MAX_HOST + 1];  // without brackets
    uint16_t port;
    char target[WS_MAX_TARGET + 1];  // path and query, at least "/"
};

// "ws://", "wss://" or no scheme (ws); host; optional port 1..65535; path,
// query; a fragment is dropped. False (logged) for anything else.
bool ws_parse_url(const char* url, WsUrl* out);

// ---- HTTP upgrade ----------------------------------------------------------

enum WsParseResult {
    WS_PARSE_ERROR = -1,
    WS_PARSE_INCOMPLETE = 0,
    WS_PARSE_DONE = 1,
};

struct WsUpgradeRequest {
    char target[WS_MAX_TARGET + 1];
    char key[WS_KEY_SIZE + 1];
    size_t length;  // bytes of the request, through the blank line
};

struct WsUpgradeResponse {
    int status;
    char accept[WS_ACCEPT_SIZE + 1];
    size_t length;  // bytes of the response, through the blank line
};

// A client's GET request with Upgrade: websocket, a Connection header naming
// "upgrade", version 13 and a 16-byte key. INCOMPLETE until the blank line
// has arrived; ERROR for anything malformed or above WS_MAX_HEADER_BYTES.
int ws_parse_upgrade_request(const uint8_t* data, size_t size, WsUpgradeRequest* out);

// A server's answer; DONE only for a well-formed 101 with Upgrade and
// Connection; the accept value is returned for the caller to compare.
int ws_parse_upgrade_response(const uint8_t* data, size_t size, WsUpgradeResponse* out);

// The Sec-WebSocket-Accept value for a key (base64 of SHA-1 of key + GUID).
void ws_accept_for_key(const char* key, char out[WS_ACCEPT_SIZE + 1]);

// ---- Frames ----------------------------------------------------------------

enum WsOpcode : uint8_t {
    WS_OP_CONTINUATION = 0x0,
    WS_OP_TEXT = 0x1,
    WS_OP_BINARY = 0x2,
    WS_OP_CLOSE = 0x8,
    WS_OP_PING = 0x9,
    WS_OP_PONG = 0xA,
};

constexpr size_t WS_MAX_FRAME_HEADER = 14;

struct WsFrameHeader {
    bool fin;
    uint8_t opcode;
    bool masked;
    uint8_t mask[4];
    uint64_t payload_size;
    size_t header_size;
};

// Close codes (RFC 6455 7.4). A peer may send 1000..1003, 1007..1014 (those
// the IANA registry has given out) and the application range 3000..4999;
// 1004 is reserved, and 1005 and 1006 only stand for "no code" and "no
// close frame" at the receiving end, never on the wire.
constexpr uint16_t WS_CLOSE_NORMAL = 1000;
constexpr uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;
constexpr uint16_t WS_CLOSE_RESERVED = 1004;
constexpr uint16_t WS_CLOSE_NO_STATUS = 1005;
constexpr uint16_t WS_CLOSE_ABNORMAL = 1006;
constexpr uint16_t WS_CLOSE_INVALID_DATA = 1007;
constexpr uint16_t WS_CLOSE_POLICY_VIOLATION = 1008;
constexpr uint16_t WS_CLOSE_TOO_BIG = 1009;
constexpr uint16_t WS_CLOSE_LAST_REGISTERED = 1014;
constexpr uint16_t WS_CLOSE_FIRST_APPLICATION = 3000;
constexpr uint16_t WS_CLOSE_LAST_APPLICATION = 4999;

// Parses one frame header. INCOMPLETE when more bytes are needed; ERROR for
// reserved bits, unknown opcodes, fragmented control frames or ones over 125
// bytes, a length not written in its shortest form, and payloads above
// WS_MAX_MESSAGE (close_code tells which).
int ws_parse_frame_header(const uint8_t* data, size_t size, WsFrameHeader* out, uint16_t* close_code);

// Writes a frame header; mask is null for an unmasked frame. Returns its size.
size_t ws_write_frame_header(uint8_t out[WS_MAX_FRAME_HEADER], bool fin, uint8_t opcode,
                             uint64_t payload_size, const uint8_t* mask);

// XORs data with the mask, starting at the mask byte offset % 4.
void ws_apply_mask(uint8_t* data, size_t size, const uint8_t mask[4], size_t offset);

bool ws_valid_utf8(const uint8_t* data, size_t size);

// Message reassembly for one direction of one connection.
struct WsReceiver {
    bool expect_masked;  // true on the server side
    bool in_message;     // a fragmented message is under way
    uint8_t message_opcode;
    std::string message;  // the fragments so far
};

enum WsReceivedKind {
    WS_RECEIVED_NOTHING,  // a fragment was taken in; nothing to report yet
    WS_RECEIVED_TEXT,
    WS_RECEIVED_BINARY,
    WS_RECEIVED_PING,
    WS_RECEIVED_PONG,
    WS_RECEIVED_CLOSE,
    WS_RECEIVED_ERROR,  // fail the connection with close_code
};

struct WsReceived {
    WsReceivedKind kind;
    const uint8_t* data;  // into the input or into the receiver's message
    size_t size;
    uint16_t close_code;  // CLOSE: the peer's code (WS_CLOSE_NO_STATUS when none); ERROR: ours
};

// Takes one whole frame from data (unmasking it in place). Returns the bytes
// used, 0 when the frame is not complete yet (out->kind NOTHING) or when the
// input is malformed (out->kind ERROR). The returned data stays valid until
// the next call or until data changes.
size_t ws_receive(WsReceiver* receiver, uint8_t* data, size_t size, WsReceived* out);
