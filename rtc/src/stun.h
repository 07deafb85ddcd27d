// STUN messages (RFC 8489, formerly RFC 5389) as ICE (RFC 8445) uses them:
// Binding requests, success and error responses and indications, with the
// attributes a connectivity check carries, MESSAGE-INTEGRITY (short-term
// credentials, HMAC-SHA1) and FINGERPRINT.
//
// Decoding fills a plain StunMessage record and remembers where the
// integrity and fingerprint attributes sit, so the caller can check both
// against the raw datagram before acting on anything in it. Encoding turns
// such a record back into a datagram.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t STUN_HEADER_SIZE = 20;
constexpr size_t STUN_TRANSACTION_ID_SIZE = 12;
constexpr uint32_t STUN_MAGIC_COOKIE = 0x2112A442;
constexpr uint32_t STUN_FINGERPRINT_XOR = 0x5354554E;
// Largest datagram the codec reads or writes: a UDP payload can't be longer.
constexpr size_t STUN_MAX_MESSAGE_SIZE = 65535;
// RFC 5389 section 15.3: USERNAME is less than 513 bytes. RFC 8489 asks
// senders for under 509; reading the older bound keeps old peers working.
constexpr size_t STUN_MAX_USERNAME = 512;
// RFC 8489 section 14.8: the reason phrase is less than 128 characters,
// which UTF-8 can spell in up to 763 bytes.
constexpr size_t STUN_MAX_REASON = 763;
// Attribute types remembered from an UNKNOWN-ATTRIBUTES attribute, and
// unknown comprehension-required types remembered from a decoded message.
constexpr size_t STUN_MAX_UNKNOWN = 16;

enum StunMethod : uint16_t {
    STUN_METHOD_BINDING = 0x001,
};

enum StunClass : uint8_t {
    STUN_CLASS_REQUEST = 0,
    STUN_CLASS_INDICATION = 1,
    STUN_CLASS_SUCCESS = 2,
    STUN_CLASS_ERROR = 3,
};

enum StunAttributeType : uint16_t {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_PRIORITY = 0x0024,
    STUN_ATTR_USE_CANDIDATE = 0x0025,
    STUN_ATTR_FINGERPRINT = 0x8028,
    STUN_ATTR_ICE_CONTROLLED = 0x8029,
    STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// Error codes ICE answers with (RFC 8489 section 14.8, RFC 8445 section 7.3.1.1).
enum StunErrorCode : uint16_t {
    STUN_ERROR_BAD_REQUEST = 400,
    STUN_ERROR_UNAUTHORIZED = 401,
    STUN_ERROR_UNKNOWN_ATTRIBUTE = 420,
    STUN_ERROR_ROLE_CONFLICT = 487,
    STUN_ERROR_SERVER_ERROR = 500,
};

// What stun_decode and stun_encode report.
enum StunResult : int {
    STUN_OK = 0,
    STUN_ERR_TOO_SHORT = -1,          // shorter than the 20-byte header
    STUN_ERR_NOT_STUN = -2,           // top two bits of the type set: not STUN
    STUN_ERR_BAD_COOKIE = -3,         // magic cookie missing (RFC 3489 or not STUN)
    STUN_ERR_BAD_LENGTH = -4,         // length field not a multiple of 4 or not the datagram's
    STUN_ERR_ATTRIBUTE_OVERRUN = -5,  // an attribute or its padding runs past the end
    STUN_ERR_BAD_ATTRIBUTE = -6,      // a known attribute with an impossible value
    STUN_ERR_FINGERPRINT_NOT_LAST = -7,
    STUN_ERR_TOO_LONG = -8,          // datagram over STUN_MAX_MESSAGE_SIZE
    STUN_ERR_BUFFER_TOO_SMALL = -9,  // encode: the output buffer can't hold the message
    STUN_ERR_BAD_ARGUMENT = -10,     // encode: the record can't be written as given
    STUN_ERR_CRYPTO = -11,           // OpenSSL failed
};

struct StunAddress {
    uint8_t family;  // 4 or 6
    uint16_t port;
    uint8_t address[16];  // network order; the first 4 bytes for IPv4
};

struct StunMessage {
    uint8_t msg_class;  // StunClass
    uint16_t method;    // StunMethod
    uint8_t transaction_id[STUN_TRANSACTION_ID_SIZE];

    bool has_mapped_address;
    StunAddress mapped_address;
    bool has_xor_mapped_address;
    StunAddress xor_mapped_address;  // already un-XORed

    bool has_username;
    size_t username_size;
    // NUL-terminated for convenience, but the value itself may hold NUL
    // bytes: compare username_size bytes.
    char username[STUN_MAX_USERNAME + 1];

    bool has_priority;
    uint32_t priority;
    bool use_candidate;
    bool ice_controlling;
    bool ice_controlled;
    uint64_t tie_breaker;  // from whichever of the two role attributes is present

    bool has_error_code;
    uint16_t error_code;  // 300 to 699
    char reason[STUN_MAX_REASON + 1];

    // From an UNKNOWN-ATTRIBUTES attribute (in a 420 response), or to be
    // written as one.
    size_t unknown_attribute_count;
    uint16_t unknown_attributes[STUN_MAX_UNKNOWN];

    // Decode only: comprehension-required attributes (type below 0x8000)
    // this codec doesn't know. A request carrying any must be answered
    // with 420 listing them (RFC 8489 section 6.3.1). The count goes on
    // past STUN_MAX_UNKNOWN; only the first ones are kept.
    size_t unknown_required_count;
    uint16_t unknown_required[STUN_MAX_UNKNOWN];

    // Decode only: where MESSAGE-INTEGRITY and FINGERPRINT start (offset of
    // the attribute header in the datagram), for the checks below.
    bool has_integrity;
    size_t integrity_offset;
    bool has_fingerprint;
    size_t fingerprint_offset;
};

// Parses one datagram. Checks the header (type, cookie, a length field that
// is a multiple of 4 and equal to what follows), every attribute length and
// its padding against the end, and the value of every known attribute.
// Unknown attributes at or above 0x8000 are skipped; unknown ones below
// are listed in unknown_required. After MESSAGE-INTEGRITY only FINGERPRINT
// is read, and FINGERPRINT must be the last attribute.
StunResult stun_decode(const uint8_t* data, size_t size, StunMessage* out);

// What a router needs of a datagram before any agent decodes and verifies
// it: its class, its transaction id and USERNAME's value. Cheaper than
// stun_decode, for the datagrams of a flood that no agent of ours would take.
struct StunGlance {
    uint8_t msg_class;
    const uint8_t* transaction_id;  // STUN_TRANSACTION_ID_SIZE bytes in the datagram
    const uint8_t* username;        // in the datagram; null when there is none
    size_t username_size;
};

// Checks the header as stun_decode does and walks the attributes up to
// USERNAME (or MESSAGE-INTEGRITY, after which nothing counts), checking
// their lengths against the end. False when the header is not STUN's or an
// attribute before USERNAME runs past the end.
bool stun_glance(const uint8_t* data, size_t size, StunGlance* out);

// True if the message has a FINGERPRINT attribute and it matches the
// CRC-32 of everything before it, XORed with 0x5354554E.
bool stun_check_fingerprint(const uint8_t* data, size_t size, const StunMessage* msg);

// True if the message has MESSAGE-INTEGRITY and it matches HMAC-SHA1 keyed
// with key (the short-term password) over the message up to the attribute,
// with the header's length field set to end just after the attribute
// (RFC 8489 section 14.5). The comparison takes constant time.
bool stun_check_integrity(const uint8_t* data, size_t size, const StunMessage* msg, const void* key,
                          size_t key_size);

// Writes msg as a datagram: its header and the attributes the record says
// are present, then MESSAGE-INTEGRITY keyed with key when key is not null,
// then FINGERPRINT when add_fingerprint is set. Returns the datagram's size
// in *out_size.
StunResult stun_encode(const StunMessage* msg, const void* key, size_t key_size, bool add_fingerprint,
                       uint8_t* out, size_t out_capacity, size_t* out_size);

// A fresh, random 96-bit transaction id. False if the generator fails.
bool stun_new_transaction_id(uint8_t out[STUN_TRANSACTION_ID_SIZE]);

// Zeroes msg and sets its class and method.
void stun_init(StunMessage* msg, StunClass msg_class, StunMethod method);

// Which protocol a datagram on an ICE transport belongs to, from its first
// byte (RFC 7983 section 7).
enum StunDemux : uint8_t {
    STUN_DEMUX_STUN,   // 0 to 3
    STUN_DEMUX_DTLS,   // 20 to 63
    STUN_DEMUX_OTHER,  // anything else, or empty
};
StunDemux stun_demux(const uint8_t* data, size_t size);

// Name of a StunResult, for log lines.
const char* stun_result_name(StunResult result);
