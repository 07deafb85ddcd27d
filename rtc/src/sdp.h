// Session descriptions (RFC 8866) for a data-channel-only WebRTC session:
// one application m-section carrying SCTP over DTLS (RFC 8841), ICE
// credentials and options (RFC 8839), the DTLS fingerprint and role
// (RFC 8122, RFC 8842), and optionally candidates inline.
//
// sdp_write produces our offer or answer; sdp_parse reads the remote one,
// taking attributes at session or media level (media level wins) and
// ignoring every line it doesn't need.
#pragma once

#include "candidate.h"

#include <cstddef>
#include <cstdint>

constexpr size_t SDP_MAX_SIZE = 64 * 1024;
constexpr size_t SDP_MAX_LINE = 1024;  // without the line end
constexpr size_t SDP_MAX_CANDIDATES = 32;
constexpr size_t SDP_MAX_CREDENTIAL = 256;  // ice-ufrag and ice-pwd (RFC 8839)
// RFC 8839 section 5.4: at least 24 bits of randomness in the ufrag and 128
// in the pwd, at 6 bits a character.
constexpr size_t SDP_MIN_UFRAG = 4;
constexpr size_t SDP_MIN_PWD = 22;
constexpr size_t SDP_MAX_MID = 32;
constexpr size_t SDP_MAX_DIGEST = 64;  // SHA-512
constexpr size_t SDP_UFRAG_SIZE = 8;   // what we generate
constexpr size_t SDP_PWD_SIZE = 24;
constexpr uint16_t SDP_DEFAULT_SCTP_PORT = 5000;
// RFC 8841 section 6.1: no a=max-message-size means 64 KiB.
constexpr uint32_t SDP_DEFAULT_MAX_MESSAGE_SIZE = 65536;
// What we announce in a=max-message-size, and the largest message we send
// whatever the peer allows.
constexpr uint32_t SDP_LOCAL_MAX_MESSAGE_SIZE = 262144;

enum SdpSetup : uint8_t {
    SDP_SETUP_NONE,  // not given
    SDP_SETUP_ACTPASS,
    SDP_SETUP_ACTIVE,
    SDP_SETUP_PASSIVE,
    SDP_SETUP_HOLDCONN,
};

enum SdpHash : uint8_t {
    SDP_HASH_NONE,
    SDP_HASH_SHA1,
    SDP_HASH_SHA224,
    SDP_HASH_SHA256,
    SDP_HASH_SHA384,
    SDP_HASH_SHA512,
};

struct SdpFingerprint {
    SdpHash hash;
    size_t digest_size;  // 20, 28, 32, 48 or 64 by hash
    uint8_t digest[SDP_MAX_DIGEST];
};

struct SdpDescription {
    char mid[SDP_MAX_MID + 1];
    char ice_ufrag[SDP_MAX_CREDENTIAL + 1];
    char ice_pwd[SDP_MAX_CREDENTIAL + 1];
    SdpFingerprint fingerprint;
    SdpSetup setup;
    uint16_t sctp_port;
    uint32_t max_message_size;  // 0 means no limit
    size_t candidate_count;
    Candidate candidates[SDP_MAX_CANDIDATES];  // usable ones only (UDP, component 1)
    bool end_of_candidates;
};

enum SdpResult : int {
    SDP_OK = 0,
    SDP_ERR_TOO_LONG = -1,          // over SDP_MAX_SIZE
    SDP_ERR_LINE_TOO_LONG = -2,     // a line over SDP_MAX_LINE
    SDP_ERR_NOT_SDP = -3,           // doesn't begin with v=0
    SDP_ERR_NO_APPLICATION = -4,    // no usable m=application ... DTLS/SCTP section
    SDP_ERR_NO_CREDENTIALS = -5,    // ice-ufrag or ice-pwd missing
    SDP_ERR_NO_FINGERPRINT = -6,    // no fingerprint with a hash we know
    SDP_ERR_BAD_ATTRIBUTE = -7,     // one of the attributes we use is malformed
    SDP_ERR_BUFFER_TOO_SMALL = -8,  // sdp_write
    SDP_ERR_BAD_ARGUMENT = -9,      // sdp_write: the record can't be written
};

// Parses a remote description of size bytes (no NUL needed), CRLF or LF
// line ends. On SDP_OK, out holds the data-channel section's values; a
// missing max-message-size reads as 65536 and a missing sctp-port as 5000.
// Malformed, unusable or surplus candidate lines are dropped, not fatal.
SdpResult sdp_parse(const char* text, size_t size, SdpDescription* out);

// Writes our offer (setup actpass) or answer (setup active) with CRLF line
// ends, NUL-terminated, candidates inline if the record has any. The mid,
// ufrag, pwd, fingerprint, setup and sctp-port must be valid. Returns the
// length in *out_size.
SdpResult sdp_write(const SdpDescription* description, uint64_t session_id, char* out, size_t out_capacity,
                    size_t* out_size);

// Fresh random ICE credentials: ufrag of 8 and pwd of 24 characters from
// [A-Za-z0-9+/], NUL-terminated. False if the generator fails.
bool sdp_generate_credentials(char ufrag[SDP_UFRAG_SIZE + 1], char pwd[SDP_PWD_SIZE + 1]);

// Largest message we may send to the peer that wrote remote: its
// max-message-size (0 meaning no limit, RFC 8841 section 6), capped at
// SDP_LOCAL_MAX_MESSAGE_SIZE.
uint32_t sdp_max_send_size(const SdpDescription* remote);

// Digest size for a hash, 0 for SDP_HASH_NONE or an unknown value.
size_t sdp_hash_size(SdpHash hash);

// Name of a result, for log lines.
const char* sdp_result_name(SdpResult result);
