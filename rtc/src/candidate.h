// ICE candidate lines (RFC 8839 section 5.1) as they travel in SDP and in
// trickled signaling messages:
//   [a=]candidate:<foundation> <component> <transport> <priority>
//                 <address> <port> typ <type> [<name> <value>]...
// Only what a UDP, single-component data-channel session needs is kept;
// extensions (raddr, rport, generation, ufrag, network-id, network-cost,
// tcptype, ...) are ignored.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CANDIDATE_MAX_LINE = 1024;
constexpr size_t CANDIDATE_MAX_FOUNDATION = 32;  // RFC 8839: 1*32ice-char
constexpr size_t CANDIDATE_MAX_ADDRESS = 253;    // longest DNS name
// Longest line candidate_write can produce, with its NUL.
constexpr size_t CANDIDATE_MAX_WRITTEN = 400;

enum CandidateType : uint8_t {
    CANDIDATE_TYPE_HOST,
    CANDIDATE_TYPE_SRFLX,
    CANDIDATE_TYPE_PRFLX,
    CANDIDATE_TYPE_RELAY,
};

enum CandidateAddressKind : uint8_t {
    CANDIDATE_ADDRESS_IPV4,
    CANDIDATE_ADDRESS_IPV6,
    CANDIDATE_ADDRESS_HOSTNAME,  // to be resolved
    CANDIDATE_ADDRESS_MDNS,      // a name ending in ".local": needs mDNS, which we don't do
};

struct Candidate {
    char foundation[CANDIDATE_MAX_FOUNDATION + 1];
    uint16_t component;
    uint32_t priority;
    CandidateType type;
    CandidateAddressKind address_kind;
    char address[CANDIDATE_MAX_ADDRESS + 1];  // as written in the line
    uint8_t ip[16];                           // network order, for IPV4 (first 4 bytes) and IPV6
    uint16_t port;
};

// Positive results mean a well-formed line the caller should skip; negative
// ones a malformed line.
enum CandidateResult : int {
    CANDIDATE_OK = 0,
    CANDIDATE_SKIP_TRANSPORT = 1,  // not UDP (TCP, ssltcp, ...)
    CANDIDATE_SKIP_COMPONENT = 2,  // component other than 1 (RTCP)
    CANDIDATE_SKIP_TYPE = 3,       // a type this side doesn't know
    CANDIDATE_ERR_PREFIX = -1,     // doesn't start with "candidate:" or "a=candidate:"
    CANDIDATE_ERR_TOO_LONG = -2,
    CANDIDATE_ERR_FIELD_MISSING = -3,
    CANDIDATE_ERR_FOUNDATION = -4,
    CANDIDATE_ERR_COMPONENT = -5,
    CANDIDATE_ERR_PRIORITY = -6,
    CANDIDATE_ERR_ADDRESS = -7,
    CANDIDATE_ERR_PORT = -8,
    CANDIDATE_ERR_TYP = -9,                // the "typ" keyword is missing
    CANDIDATE_ERR_BUFFER_TOO_SMALL = -10,  // candidate_write only
};

// Parses one line of exactly size bytes (no NUL needed). Trailing CR, LF,
// blanks and tabs are ignored. Fills out only on CANDIDATE_OK.
CandidateResult candidate_parse(const char* text, size_t size, Candidate* out);

// Priority of one of our host candidates (RFC 8445 section 5.1.2.1 with
// type preference 126 and component 1).
uint32_t candidate_host_priority(uint16_t local_preference);

// Writes "candidate:<foundation> <component> UDP <priority> <address> <port>
// typ host" with a NUL, without "a=". Host candidates only: the other types
// need a related address (raddr, rport) the record doesn't hold, and we
// announce no others. Returns its length, or a negative CandidateResult
// when the record is invalid or out_size too small.
int candidate_write(const Candidate* candidate, char* out, size_t out_size);

// Name of a result, for log lines.
const char* candidate_result_name(CandidateResult result);
