/*
 * Parses and writes ICE candidate lines. candidate_parse trims the line, checks the prefix, splits
 * exactly eight fields with a bounded cursor, and validates them into a local record. Malformed
 * fields give negative results and well-formed lines this side can't use give positive skips; the
 * record is copied to the caller only on success. candidate_write runs the same field bounds
 * before printing, so a line it writes parses back. reject logs each failure and passes the result
 * through.
 */
#include "candidate.h"

#include "log.h"
#include "text.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// A piece of the line between blanks.
struct Token {
    // Points into the caller's line and is not NUL-terminated; size is the byte count.
    const char* text;
    size_t size;
};

// Walks the line token by token; never reads at or past `end`.
struct Cursor {
    const char* at;
    const char* end;
};

// Skips blanks, then takes the run of non-blanks up to end; false when only blanks remain, which
// is how a missing field is detected.
bool next_token(Cursor* cursor, Token* token) {
    while (cursor->at < cursor->end && is_blank(*cursor->at)) {
        cursor->at++;
    }
    const char* start = cursor->at;
    while (cursor->at < cursor->end && !is_blank(*cursor->at)) {
        cursor->at++;
    }
    token->text = start;
    token->size = size_t(cursor->at - start);
    return token->size > 0;
}

// The suffix is compared without case, so "printer.LOCAL" counts as ending in ".local".
bool ends_with_ignoring_case(Token token, const char* suffix) {
    size_t size = strlen(suffix);
    return token.size >= size && equals_ignoring_case(token.text + token.size - size, size, suffix);
}

bool is_foundation(const char* text, size_t size) {
    if (size == 0 || size > CANDIDATE_MAX_FOUNDATION) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        if (!is_ice_char(text[i])) {
            return false;
        }
    }
    return true;
}

// A DNS name (RFC 1123): dot-separated labels of letters, digits and
// hyphens, 1 to 63 characters, not starting or ending with a hyphen; the
// last label is not all digits, so that a malformed IPv4 literal such as
// "1.2.3" is not taken for a name.
bool is_host_name(Token token) {
    // The loop runs to i == size so the last label is checked too: "a..b" fails on an empty label,
    // "-x.org" on a leading hyphen, "1.2.3" because its last label is all digits, while
    // "123.example" passes.
    if (token.size == 0 || token.size > CANDIDATE_MAX_ADDRESS) {
        return false;
    }
    size_t label_start = 0;
    bool label_all_digits = true;
    for (size_t i = 0; i <= token.size; i++) {
        if (i == token.size || token.text[i] == '.') {
            size_t label_size = i - label_start;
            if (label_size == 0 || label_size > 63 || token.text[label_start] == '-' ||
                token.text[i - 1] == '-') {
                return false;
            }
            if (i == token.size && label_all_digits) {
                return false;
            }
            label_start = i + 1;
            label_all_digits = true;
            continue;
        }
        char c = token.text[i];
        if (!is_alnum(c) && c != '-') {
            return false;
        }
        if (!is_digit(c)) {
            label_all_digits = false;
        }
    }
    return true;
}

// Classifies the address field and fills the record's address fields.
bool parse_address(Token token, Candidate* out) {
    if (token.size == 0 || token.size > CANDIDATE_MAX_ADDRESS) {
        return false;
    }
    // The NUL-terminated copy is what inet_pton reads; the size bound keeps it inside the 254-byte
    // array.
    memcpy(out->address, token.text, token.size);
    out->address[token.size] = '\0';
    // Zeroing ip leaves bytes 4 to 15 at zero for an IPv4 address.
    memset(out->ip, 0, sizeof out->ip);
    if (inet_pton(AF_INET, out->address, out->ip) == 1) {
        out->address_kind = CANDIDATE_ADDRESS_IPV4;
        return true;
    }
    // A colon can only mean IPv6, since names cannot contain one; a failed IPv6 parse fails the
    // field instead of falling through to the name check.
    if (memchr(token.text, ':', token.size) != nullptr) {
        if (inet_pton(AF_INET6, out->address, out->ip) == 1) {
            out->address_kind = CANDIDATE_ADDRESS_IPV6;
            return true;
        }
        return false;
    }
    if (!is_host_name(token)) {
        return false;
    }
    // Names ending in ".local" are marked MDNS, all other names HOSTNAME.
    out->address_kind =
        ends_with_ignoring_case(token, ".local") ? CANDIDATE_ADDRESS_MDNS : CANDIDATE_ADDRESS_HOSTNAME;
    return true;
}

// Types are matched without case, so "HOST" gives CANDIDATE_TYPE_HOST.
bool parse_type(Token token, CandidateType* out) {
    static const struct {
        const char* name;
        CandidateType type;
    } types[] = {
        {"host", CANDIDATE_TYPE_HOST},
        {"srflx", CANDIDATE_TYPE_SRFLX},
        {"prflx", CANDIDATE_TYPE_PRFLX},
        {"relay", CANDIDATE_TYPE_RELAY},
    };
    for (const auto& entry : types) {
        if (equals_ignoring_case(token.text, token.size, entry.name)) {
            *out = entry.type;
            return true;
        }
    }
    return false;
}

// Returns nullptr for a value outside the enum, which candidate_write checks.
const char* type_name(CandidateType type) {
    switch (type) {
    case CANDIDATE_TYPE_HOST: return "host";
    case CANDIDATE_TYPE_SRFLX: return "srflx";
    case CANDIDATE_TYPE_PRFLX: return "prflx";
    case CANDIDATE_TYPE_RELAY: return "relay";
    }
    return nullptr;
}

// Returns its result unchanged so every failure reads as a single return statement.
CandidateResult reject(CandidateResult result, Token token) {
    // Log at most 64 characters of the offending field.
    LOG_DEBUG("candidate: %s: \"%.*s\"", candidate_result_name(result),
              int(token.size > 64 ? 64 : token.size), token.text);
    return result;
}

}  // namespace

CandidateResult candidate_parse(const char* text, size_t size, Candidate* out) {
    // Trimming comes before the length check, so a 1024-byte line followed by "\r\n" is still
    // accepted.
    while (size > 0 && (text[size - 1] == '\r' || text[size - 1] == '\n' || is_blank(text[size - 1]))) {
        size--;
    }
    Token whole = {text, size};
    if (size > CANDIDATE_MAX_LINE) {
        return reject(CANDIDATE_ERR_TOO_LONG, whole);
    }
    static const char kAttribute[] = "a=candidate:";
    static const char kBare[] = "candidate:";
    size_t prefix = 0;
    // The prefix is matched with its case exactly, unlike "typ", the transport and the type.
    if (size >= sizeof kAttribute - 1 && memcmp(text, kAttribute, sizeof kAttribute - 1) == 0) {
        prefix = sizeof kAttribute - 1;
    } else if (size >= sizeof kBare - 1 && memcmp(text, kBare, sizeof kBare - 1) == 0) {
        prefix = sizeof kBare - 1;
    } else {
        return reject(CANDIDATE_ERR_PREFIX, whole);
    }
    // The foundation follows the colon directly: no blank in between.
    if (prefix < size && is_blank(text[prefix])) {
        return reject(CANDIDATE_ERR_FOUNDATION, whole);
    }

    Cursor cursor = {text + prefix, text + size};
    Token foundation, component, transport, priority, address, port, typ, type;
    // All eight fields are required; the chain stops at the first one missing.
    if (!next_token(&cursor, &foundation) || !next_token(&cursor, &component) ||
        !next_token(&cursor, &transport) || !next_token(&cursor, &priority) ||
        !next_token(&cursor, &address) || !next_token(&cursor, &port) || !next_token(&cursor, &typ) ||
        !next_token(&cursor, &type)) {
        return reject(CANDIDATE_ERR_FIELD_MISSING, whole);
    }
    // Whatever follows the type is extensions, which we don't use.

    Candidate parsed;
    // A zeroed local keeps foundation NUL-terminated (at most 32 bytes into 33) and leaves out
    // untouched on every failure.
    memset(&parsed, 0, sizeof parsed);
    if (!is_foundation(foundation.text, foundation.size)) {
        return reject(CANDIDATE_ERR_FOUNDATION, foundation);
    }
    memcpy(parsed.foundation, foundation.text, foundation.size);
    uint64_t value = 0;
    // component-id = 1*3DIGIT, 1 to 256 (RFC 8445 section 5.1.1.1)
    if (!parse_number(component.text, component.size, 3, 256, &value) || value == 0) {
        return reject(CANDIDATE_ERR_COMPONENT, component);
    }
    parsed.component = uint16_t(value);
    // priority = 1*10DIGIT, 1 to 2^31 - 1 (RFC 8445 section 5.1.2)
    if (!parse_number(priority.text, priority.size, 10, 0x7FFFFFFF, &value) || value == 0) {
        return reject(CANDIDATE_ERR_PRIORITY, priority);
    }
    parsed.priority = uint32_t(value);
    if (!parse_address(address, &parsed)) {
        return reject(CANDIDATE_ERR_ADDRESS, address);
    }
    // Port 0 is malformed, as is anything past 65535.
    if (!parse_number(port.text, port.size, 5, 65535, &value) || value == 0) {
        return reject(CANDIDATE_ERR_PORT, port);
    }
    parsed.port = uint16_t(value);
    if (!equals_ignoring_case(typ.text, typ.size, "typ")) {
        return reject(CANDIDATE_ERR_TYP, typ);
    }

    // Well-formed from here on; what remains decides whether it is usable.
    if (!equals_ignoring_case(transport.text, transport.size, "udp")) {
        return reject(CANDIDATE_SKIP_TRANSPORT, transport);
    }
    if (parsed.component != 1) {
        return reject(CANDIDATE_SKIP_COMPONENT, component);
    }
    // An unknown type such as "foo" on an otherwise valid line is skipped, not malformed.
    if (!parse_type(type, &parsed.type)) {
        return reject(CANDIDATE_SKIP_TYPE, type);
    }
    *out = parsed;
    return CANDIDATE_OK;
}

uint32_t candidate_host_priority(uint16_t local_preference) {
    // Example: local preference 65535 gives (126 << 24) + (65535 << 8) + 255 = 2130706431;
    // loopback's 0 gives 2113929471. The 255 is 256 minus component 1.
    return (126u << 24) | (uint32_t(local_preference) << 8) | 255u;
}

int candidate_write(const Candidate* candidate, char* out, size_t out_size) {
    // strnlen is bounded by the arrays, so a record without a NUL cannot be read past its fields.
    size_t foundation_size = strnlen(candidate->foundation, sizeof candidate->foundation);
    size_t address_size = strnlen(candidate->address, sizeof candidate->address);
    const char* type = type_name(candidate->type);
    // Only host candidates: RFC 8839 section 5.1 requires raddr and rport on
    // the other types, and the record has no related address to give.
    if (candidate->type != CANDIDATE_TYPE_HOST) {
        return CANDIDATE_ERR_FIELD_MISSING;
    }
    // The same bounds candidate_parse applies, so a written line parses back to the same values.
    if (!is_foundation(candidate->foundation, foundation_size) || candidate->component == 0 ||
        candidate->component > 256 || candidate->priority == 0 || candidate->priority > 0x7FFFFFFF ||
        candidate->port == 0 || type == nullptr || address_size == 0 ||
        address_size > CANDIDATE_MAX_ADDRESS) {
        return CANDIDATE_ERR_FIELD_MISSING;
    }
    // The address must stay one token on the line.
    for (size_t i = 0; i < address_size; i++) {
        // Control characters, space, DEL and bytes above 0x7E would split or corrupt the line.
        unsigned char c = static_cast<unsigned char>(candidate->address[i]);
        if (c <= ' ' || c >= 0x7F) {
            return CANDIDATE_ERR_ADDRESS;
        }
    }
    int length = snprintf(out, out_size, "candidate:%s %u UDP %u %s %u typ %s", candidate->foundation,
                          unsigned(candidate->component), unsigned(candidate->priority), candidate->address,
                          unsigned(candidate->port), type);
    // A truncated line is reported and out is emptied, so a partial line cannot be sent by
    // mistake.
    if (length < 0 || size_t(length) >= out_size) {
        if (out_size > 0) {
            out[0] = '\0';
        }
        return CANDIDATE_ERR_BUFFER_TOO_SMALL;
    }
    return length;
}

const char* candidate_result_name(CandidateResult result) {
    switch (result) {
    case CANDIDATE_OK: return "ok";
    case CANDIDATE_SKIP_TRANSPORT: return "skipped: not UDP";
    case CANDIDATE_SKIP_COMPONENT: return "skipped: component other than 1";
    case CANDIDATE_SKIP_TYPE: return "skipped: unknown type";
    case CANDIDATE_ERR_PREFIX: return "not a candidate line";
    case CANDIDATE_ERR_TOO_LONG: return "line too long";
    case CANDIDATE_ERR_FIELD_MISSING: return "field missing";
    case CANDIDATE_ERR_FOUNDATION: return "bad foundation";
    case CANDIDATE_ERR_COMPONENT: return "bad component";
    case CANDIDATE_ERR_PRIORITY: return "bad priority";
    case CANDIDATE_ERR_ADDRESS: return "bad address";
    case CANDIDATE_ERR_PORT: return "bad port";
    case CANDIDATE_ERR_TYP: return "\"typ\" missing";
    case CANDIDATE_ERR_BUFFER_TOO_SMALL: return "buffer too small";
    }
    // Values outside the enum get "unknown" rather than a null pointer.
    return "unknown";
}
