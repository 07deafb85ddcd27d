/*
 * Reads a remote session description down to what a single data-channel connection needs, and
 * writes our own in the same shape. sdp_parse splits the text into lines and hands each to
 * parse_line, which follows the section the line is in; parse_attribute stores values either at
 * session level or for the first usable application section, and at the end the section's values
 * take precedence over the session's. sdp_write checks a filled description, then lays out a fixed
 * sequence of lines through SdpWriter. Both sides use the same hash table and the same credential
 * and mid checks, so a description this side writes passes this side's own parser.
 */
#include "sdp.h"

#include "crypto.h"
#include "log.h"
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// A piece of the input text; never NUL-terminated.
struct Span {
    // Points into the caller's text, so comparisons use memcmp with explicit sizes and never
    // strcmp.
    const char* text;
    size_t size;
};

// Exact, case-sensitive match of the whole span: "ice-ufrag" matches only a span of exactly those
// 9 bytes.
bool span_equals(Span span, const char* word) {
    size_t size = strlen(word);
    return span.size == size && memcmp(span.text, word, size) == 0;
}

bool span_equals_ignoring_case(Span span, const char* word) {
    return equals_ignoring_case(span.text, span.size, word);
}

bool span_ends_with(Span span, const char* suffix) {
    size_t size = strlen(suffix);
    // Compares the last strlen(suffix) bytes, so "UDP/DTLS/SCTP" and "TCP/DTLS/SCTP" both end in
    // "DTLS/SCTP".
    return span.size >= size && memcmp(span.text + span.size - size, suffix, size) == 0;
}

// Splits off the next blank-separated word of *rest.
Span next_word(Span* rest) {
    // Leading blanks are skipped, and rest is advanced only to the end of the word, so the next
    // call skips the blank after it. With nothing left, the result is an empty span at the end of
    // the text, which callers treat as a missing word.
    size_t i = 0;
    while (i < rest->size && is_blank(rest->text[i])) {
        i++;
    }
    size_t start = i;
    while (i < rest->size && !is_blank(rest->text[i])) {
        i++;
    }
    Span word = {rest->text + start, i - start};
    rest->text += i;
    rest->size -= i;
    return word;
}

bool is_ice_credential(const char* text, size_t size, size_t min_size) {
    // Bounded both ways: shorter than min_size or longer than SDP_MAX_CREDENTIAL is refused before
    // any character is checked.
    if (size < min_size || size > SDP_MAX_CREDENTIAL) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        if (!is_ice_char(text[i])) {
            return false;
        }
    }
    return true;
}

// token-char of RFC 8866 section 9: visible ASCII except a few separators.
// Unlike HTTP's token, SDP's keeps "{" and "}".
bool is_token_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    // Rejects control bytes, space, DEL and every byte with the high bit set.
    if (u <= 0x20 || u >= 0x7F) {
        return false;
    }
    return strchr("\"(),/:;<=>?@[\\]", c) == nullptr;
}

bool is_mid(const char* text, size_t size) {
    // An empty mid is refused, and so is one longer than SDP_MAX_MID.
    if (size == 0 || size > SDP_MAX_MID) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        if (!is_token_char(text[i])) {
            return false;
        }
    }
    return true;
}

struct HashName {
    const char* name;
    SdpHash hash;
    size_t digest_size;
};

// Names are matched without regard to case when parsing and written exactly as they stand here;
// the size is the digest length in bytes.
const HashName kHashes[] = {
    {"sha-1", SDP_HASH_SHA1, 20},     {"sha-224", SDP_HASH_SHA224, 28}, {"sha-256", SDP_HASH_SHA256, 32},
    {"sha-384", SDP_HASH_SHA384, 48}, {"sha-512", SDP_HASH_SHA512, 64},
};

const HashName* find_hash(SdpHash hash) {
    for (const HashName& entry : kHashes) {
        if (entry.hash == hash) {
            return &entry;
        }
    }
    // Also reached for SDP_HASH_NONE, which is not in the table.
    return nullptr;
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    // Lowered only after the digit test, so 'C' and 'c' both give 12.
    c = to_lower_ascii(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// "XX:XX:...:XX", exactly digest_size bytes, hex digits of either case.
bool parse_digest(Span text, size_t digest_size, uint8_t* out) {
    // Each byte takes two hex digits and a colon, except the last byte, which has no colon: for
    // sha-256, 32 bytes need 32*3-1 = 95 characters.
    if (text.size != digest_size * 3 - 1) {
        return false;
    }
    for (size_t i = 0; i < digest_size; i++) {
        const char* p = text.text + 3 * i;
        int high = hex_value(p[0]);
        int low = hex_value(p[1]);
        // The colon is checked only between bytes; p[2] of the last byte would lie past the span.
        if (high < 0 || low < 0 || (i + 1 < digest_size && p[2] != ':')) {
            return false;
        }
        out[i] = uint8_t(high * 16 + low);
    }
    return true;
}

// The values that may stand at session level and be overridden in the
// media section.
struct LevelValues {
    // Credentials are kept NUL-terminated in place, which allows the strcpy at the end of
    // sdp_parse.
    bool has_ufrag;
    char ufrag[SDP_MAX_CREDENTIAL + 1];
    bool has_pwd;
    char pwd[SDP_MAX_CREDENTIAL + 1];
    SdpFingerprint fingerprint;  // hash NONE when absent
    SdpSetup setup;
};

enum Section {
    SECTION_SESSION,
    SECTION_DATA,   // our application section
    SECTION_OTHER,  // any other media section: its attributes are ignored
};

// One parse keeps two copies of the level values, and sdp_parse chooses between them only after
// every line has been read.
struct ParseState {
    Section section;
    bool found_data_section;
    LevelValues session;
    LevelValues media;
    SdpDescription* out;
};

SdpResult bad_attribute(Span line) {
    // The line is not NUL-terminated, so it is printed with a length, clipped to 80 bytes.
    LOG_WARNING("SDP: malformed attribute line \"%.*s\"", int(line.size > 80 ? 80 : line.size), line.text);
    return SDP_ERR_BAD_ATTRIBUTE;
}

// m=<media> <port> <proto> <fmt> ...: ours is "application" over
// UDP/DTLS/SCTP (or the older DTLS/SCTP, TCP/DTLS/SCTP) with a port other
// than 0, which would mark a rejected section.
bool is_data_section(Span value) {
    Span rest = value;
    Span media = next_word(&rest);
    Span port_text = next_word(&rest);
    // Words after the protocol (the fmt list, such as webrtc-datachannel) are not checked.
    Span proto = next_word(&rest);
    // The port may carry "/<count>" (RFC 8866 section 5.14); take the port.
    for (size_t i = 0; i < port_text.size; i++) {
        if (port_text.text[i] == '/') {
            port_text.size = i;
            break;
        }
    }
    uint64_t port = 0;
    return span_equals(media, "application") &&
           parse_number(port_text.text, port_text.size, 5, 65535, &port) && port != 0 &&
           span_ends_with(proto, "DTLS/SCTP");
}

SdpResult parse_fingerprint(Span line, Span value, LevelValues* level) {
    Span rest = value;
    Span hash_name = next_word(&rest);
    Span digest_text = next_word(&rest);
    const HashName* hash = nullptr;
    // No break: the entry names differ, so at most one can match.
    for (const HashName& entry : kHashes) {
        if (span_equals_ignoring_case(hash_name, entry.name)) {
            hash = &entry;
        }
    }
    // An unknown hash returns SDP_OK, so a description that carries only such fingerprints fails
    // later with SDP_ERR_NO_FINGERPRINT and not as a malformed line.
    if (hash == nullptr) {
        // A hash we can't check (md5, ...) is as good as no fingerprint;
        // another line may carry one we know.
        LOG_INFO("SDP: ignoring fingerprint with hash \"%.*s\"",
                 int(hash_name.size > 16 ? 16 : hash_name.size), hash_name.text);
        return SDP_OK;
    }
    SdpFingerprint parsed = {};
    parsed.hash = hash->hash;
    parsed.digest_size = hash->digest_size;
    // A known hash with a digest of the wrong length, a bad hex digit or a third word makes the
    // whole description fail.
    if (!parse_digest(digest_text, hash->digest_size, parsed.digest) || next_word(&rest).size != 0) {
        return bad_attribute(line);
    }
    // At one level the first fingerprint with a known hash is kept; later ones are checked but not
    // stored.
    if (level->fingerprint.hash == SDP_HASH_NONE) {
        level->fingerprint = parsed;
    }
    return SDP_OK;
}

SdpResult parse_setup(Span line, Span value, LevelValues* level) {
    static const struct {
        const char* name;
        SdpSetup setup;
    } setups[] = {
        {"actpass", SDP_SETUP_ACTPASS},
        {"active", SDP_SETUP_ACTIVE},
        {"passive", SDP_SETUP_PASSIVE},
        {"holdconn", SDP_SETUP_HOLDCONN},
    };
    // Matching ignores case, so "ACTPASS" is accepted. A value with extra words or a trailing
    // blank inside the line matches no entry and is refused.
    for (const auto& entry : setups) {
        if (span_equals_ignoring_case(value, entry.name)) {
            level->setup = entry.setup;
            return SDP_OK;
        }
    }
    return bad_attribute(line);
}

SdpResult parse_credential(Span line, Span value, size_t min_size, bool* has, char* out) {
    if (!is_ice_credential(value.text, value.size, min_size)) {
        return bad_attribute(line);
    }
    // Unlike the fingerprint, a repeated credential at the same level replaces the earlier one.
    memcpy(out, value.text, value.size);
    out[value.size] = '\0';
    *has = true;
    return SDP_OK;
}

void add_candidate(Span line, SdpDescription* out) {
    Candidate candidate;
    // The whole line, "a=" included, goes to the candidate parser.
    CandidateResult result = candidate_parse(line.text, line.size, &candidate);
    // A candidate we cannot parse is dropped and the rest of the description still counts.
    if (result != CANDIDATE_OK) {
        LOG_DEBUG("SDP: candidate line dropped (%s)", candidate_result_name(result));
        return;
    }
    // The limit is checked only after parsing succeeds, so lines past it are parsed and then
    // dropped.
    if (out->candidate_count >= SDP_MAX_CANDIDATES) {
        LOG_INFO("SDP: more than %zu candidates; dropping the rest", SDP_MAX_CANDIDATES);
        return;
    }
    out->candidates[out->candidate_count++] = candidate;
}

// One "a=" line. Attributes of sections other than ours are skipped, and so
// is every attribute we have no use for.
SdpResult parse_attribute(ParseState* state, Span line) {
    if (state->section == SECTION_OTHER) {
        return SDP_OK;
    }
    // parse_line checked for "a=", so the two bytes exist. "a=setup:active" gives the name "setup"
    // and the value "active"; "a=end-of-candidates" has no colon and gives an empty value placed
    // at the end of the body.
    Span body = {line.text + 2, line.size - 2};
    const char* colon = static_cast<const char*>(memchr(body.text, ':', body.size));
    Span name = {body.text, colon != nullptr ? size_t(colon - body.text) : body.size};
    Span value = {colon != nullptr ? colon + 1 : body.text + body.size,
                  colon != nullptr ? body.size - name.size - 1 : 0};
    bool media = state->section == SECTION_DATA;
    // The same attribute lands in a separate copy depending on where it stands, so a session-level
    // ice-pwd and a media-level ice-pwd are both kept until the resolution at the end of
    // sdp_parse.
    LevelValues* level = media ? &state->media : &state->session;
    SdpDescription* out = state->out;

    if (span_equals(name, "ice-ufrag")) {
        return parse_credential(line, value, SDP_MIN_UFRAG, &level->has_ufrag, level->ufrag);
    }
    if (span_equals(name, "ice-pwd")) {
        return parse_credential(line, value, SDP_MIN_PWD, &level->has_pwd, level->pwd);
    }
    if (span_equals(name, "fingerprint")) {
        return parse_fingerprint(line, value, level);
    }
    if (span_equals(name, "setup")) {
        return parse_setup(line, value, level);
    }
    // Accepted at either level, and recorded directly in the output.
    if (span_equals(name, "end-of-candidates")) {
        out->end_of_candidates = true;
        return SDP_OK;
    }
    // mid, sctp-port, max-message-size and candidate lines count only inside our section; at
    // session level they are ignored.
    if (!media) {
        return SDP_OK;
    }
    uint64_t number = 0;
    if (span_equals(name, "mid")) {
        // The length check in is_mid keeps the copy below within SDP_MAX_MID characters.
        if (!is_mid(value.text, value.size)) {
            return bad_attribute(line);
        }
        memcpy(out->mid, value.text, value.size);
        out->mid[value.size] = '\0';
    } else if (span_equals(name, "sctp-port")) {
        // Port 0 is refused here as in the m= line.
        if (!parse_number(value.text, value.size, 5, 65535, &number) || number == 0) {
            return bad_attribute(line);
        }
        out->sctp_port = uint16_t(number);
    } else if (span_equals(name, "max-message-size")) {
        if (!parse_number(value.text, value.size, 10, 0xFFFFFFFF, &number)) {
            return bad_attribute(line);
        }
        // Kept as written, 0 included; sdp_max_send_size reads 0 as "no limit of the remote's
        // own".
        out->max_message_size = uint32_t(number);
    } else if (span_equals(name, "candidate")) {
        add_candidate(line, out);
    }
    return SDP_OK;
}

SdpResult parse_line(ParseState* state, Span line) {
    // Every m= line ends the section before it. After the first data section has been found, each
    // later m= line starts a section whose attributes are ignored, even another application
    // section.
    if (line.size >= 2 && line.text[0] == 'm' && line.text[1] == '=') {
        if (state->found_data_section) {
            state->section = SECTION_OTHER;  // only the first data section counts
        } else if (is_data_section(Span{line.text + 2, line.size - 2})) {
            state->section = SECTION_DATA;
            state->found_data_section = true;
        } else {
            state->section = SECTION_OTHER;
        }
        return SDP_OK;
    }
    if (line.size >= 2 && line.text[0] == 'a' && line.text[1] == '=') {
        return parse_attribute(state, line);
    }
    // Lines other than m= and a= (o=, s=, t=, c=, ...) are read past without a check.
    return SDP_OK;
}

}  // namespace

SdpResult sdp_parse(const char* text, size_t size, SdpDescription* out) {
    // Cleared first, so a description refused as too long leaves out all zero.
    memset(out, 0, sizeof *out);
    if (size > SDP_MAX_SIZE) {
        LOG_WARNING("SDP: description of %zu bytes is over %zu", size, SDP_MAX_SIZE);
        return SDP_ERR_TOO_LONG;
    }
    ParseState state = {};
    state.section = SECTION_SESSION;
    state.out = out;
    // Defaults that a=sctp-port and a=max-message-size in our section may replace.
    out->sctp_port = SDP_DEFAULT_SCTP_PORT;
    out->max_message_size = SDP_DEFAULT_MAX_MESSAGE_SIZE;

    size_t position = 0;
    bool first = true;
    while (position < size) {
        const char* start = text + position;
        // The last line may lack a newline: it then runs to the end of the text.
        const char* newline = static_cast<const char*>(memchr(start, '\n', size - position));
        size_t line_size = newline != nullptr ? size_t(newline - start) : size - position;
        // Advanced before trimming, so the position always moves past the whole line and its
        // newline.
        position += line_size + (newline != nullptr ? 1 : 0);
        // Lines end in CRLF (RFC 8866 section 5) or, leniently, in LF alone;
        // trailing blanks are not part of any value we read.
        while (line_size > 0 && (start[line_size - 1] == '\r' || is_blank(start[line_size - 1]))) {
            line_size--;
        }
        // The limit applies to the trimmed line, so trailing blanks and the CR do not count toward
        // it.
        if (line_size > SDP_MAX_LINE) {
            LOG_WARNING("SDP: line of %zu bytes is over %zu", line_size, SDP_MAX_LINE);
            memset(out, 0, sizeof *out);
            return SDP_ERR_LINE_TOO_LONG;
        }
        Span line = {start, line_size};
        if (first) {
            // The very first line must be exactly "v=0" once trimmed; a leading empty line fails
            // here.
            if (!span_equals(line, "v=0")) {
                LOG_WARNING("SDP: first line is \"%.*s\", not v=0", int(line_size > 40 ? 40 : line_size),
                            start);
                memset(out, 0, sizeof *out);
                return SDP_ERR_NOT_SDP;
            }
            first = false;
            continue;
        }
        SdpResult result = parse_line(&state, line);
        if (result != SDP_OK) {
            memset(out, 0, sizeof *out);
            return result;
        }
    }
    // Reached only when the input has no line at all (size 0).
    if (first) {
        LOG_WARNING("SDP: empty description");
        return SDP_ERR_NOT_SDP;
    }

    SdpResult result = SDP_OK;
    const LevelValues& media = state.media;
    const LevelValues& session = state.session;
    // A value in our section wins over the session's; with neither present the result is nullptr
    // and the checks below fail.
    const char* ufrag = media.has_ufrag ? media.ufrag : session.has_ufrag ? session.ufrag : nullptr;
    const char* pwd = media.has_pwd ? media.pwd : session.has_pwd ? session.pwd : nullptr;
    const SdpFingerprint& fingerprint =
        media.fingerprint.hash != SDP_HASH_NONE ? media.fingerprint : session.fingerprint;
    // Only the first failing check is reported, in this order: section, credentials, fingerprint.
    if (!state.found_data_section) {
        LOG_WARNING("SDP: no m=application section for data channels");
        result = SDP_ERR_NO_APPLICATION;
    } else if (ufrag == nullptr || pwd == nullptr) {
        LOG_WARNING("SDP: ice-ufrag or ice-pwd missing");
        result = SDP_ERR_NO_CREDENTIALS;
    } else if (fingerprint.hash == SDP_HASH_NONE) {
        LOG_WARNING("SDP: no fingerprint with a supported hash");
        result = SDP_ERR_NO_FINGERPRINT;
    }
    if (result != SDP_OK) {
        memset(out, 0, sizeof *out);
        return result;
    }
    strcpy(out->ice_ufrag, ufrag);
    strcpy(out->ice_pwd, pwd);
    out->fingerprint = fingerprint;
    // SDP_SETUP_NONE in both places stays NONE; choosing a role is left to the caller.
    out->setup = media.setup != SDP_SETUP_NONE ? media.setup : session.setup;
    return SDP_OK;
}

namespace {

// Output buffer for sdp_write; `overflow` sticks once a line didn't fit.
struct SdpWriter {
    char* out;
    size_t capacity;
    size_t size;
    bool overflow;
};

void writer_line(SdpWriter* w, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Appends one formatted line and its CRLF, keeping the text NUL-terminated.
void writer_line(SdpWriter* w, const char* format, ...) {
    // Once a line has not fit, every later line is skipped, so one check at the end covers the
    // whole description.
    if (w->overflow) {
        return;
    }
    va_list args;
    va_start(args, format);
    int length = vsnprintf(w->out + w->size, w->capacity - w->size, format, args);
    va_end(args);
    // The line needs length bytes, then CRLF, then the NUL: length+3 must not exceed what is left.
    // With 10 bytes free, a line of 7 fits and a line of 8 does not.
    if (length < 0 || size_t(length) + 2 >= w->capacity - w->size) {
        w->overflow = true;
        // vsnprintf may have written part of the line; this cuts it off.
        w->out[w->size] = '\0';
        return;
    }
    w->size += size_t(length);
    // Three bytes: CR, LF and the terminating NUL.
    memcpy(w->out + w->size, "\r\n", 3);
    w->size += 2;
}

const char* setup_name(SdpSetup setup) {
    switch (setup) {
    case SDP_SETUP_ACTPASS: return "actpass";
    case SDP_SETUP_ACTIVE: return "active";
    case SDP_SETUP_PASSIVE: return "passive";
    // holdconn and NONE cannot be written, and sdp_write refuses them.
    default: return nullptr;
    }
}

}  // namespace

SdpResult sdp_write(const SdpDescription* d, uint64_t session_id, char* out, size_t out_capacity,
                    size_t* out_size) {
    *out_size = 0;
    const HashName* hash = find_hash(d->fingerprint.hash);
    const char* setup = setup_name(d->setup);
    // Every field is checked before anything is written, so a refused description leaves out
    // untouched. strnlen keeps a field with no NUL within its array.
    if (!is_mid(d->mid, strnlen(d->mid, sizeof d->mid)) ||
        !is_ice_credential(d->ice_ufrag, strnlen(d->ice_ufrag, sizeof d->ice_ufrag), SDP_MIN_UFRAG) ||
        !is_ice_credential(d->ice_pwd, strnlen(d->ice_pwd, sizeof d->ice_pwd), SDP_MIN_PWD) ||
        hash == nullptr || d->fingerprint.digest_size != hash->digest_size || setup == nullptr ||
        d->sctp_port == 0 || d->candidate_count > SDP_MAX_CANDIDATES) {
        return SDP_ERR_BAD_ARGUMENT;
    }
    if (out_capacity == 0) {
        return SDP_ERR_BUFFER_TOO_SMALL;
    }
    // "AB:CD:...": three characters a byte, the last colon becomes the NUL.
    char digest[SDP_MAX_DIGEST * 3];
    static const char kHex[] = "0123456789ABCDEF";
    // A byte 0x3F becomes "3F:"; for sha-1, 20 bytes fill 60 characters and the last colon is
    // replaced by the NUL.
    for (size_t i = 0; i < hash->digest_size; i++) {
        digest[3 * i] = kHex[d->fingerprint.digest[i] >> 4];
        digest[3 * i + 1] = kHex[d->fingerprint.digest[i] & 15];
        digest[3 * i + 2] = ':';
    }
    digest[3 * hash->digest_size - 1] = '\0';

    SdpWriter w = {out, out_capacity, 0, false};
    // Keeps out a valid empty string even if the first line does not fit.
    out[0] = '\0';
    writer_line(&w, "v=0");
    // RFC 3264 section 5: the session id fits in 63 bits.
    writer_line(&w, "o=- %llu 0 IN IP4 127.0.0.1",
                static_cast<unsigned long long>(session_id & 0x7FFFFFFFFFFFFFFFull));
    writer_line(&w, "s=-");
    writer_line(&w, "t=0 0");
    writer_line(&w, "a=group:BUNDLE %s", d->mid);
    writer_line(&w, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    writer_line(&w, "c=IN IP4 0.0.0.0");
    writer_line(&w, "a=mid:%s", d->mid);
    writer_line(&w, "a=ice-ufrag:%s", d->ice_ufrag);
    writer_line(&w, "a=ice-pwd:%s", d->ice_pwd);
    writer_line(&w, "a=ice-options:trickle");
    writer_line(&w, "a=fingerprint:%s %s", hash->name, digest);
    writer_line(&w, "a=setup:%s", setup);
    writer_line(&w, "a=sctp-port:%u", unsigned(d->sctp_port));
    writer_line(&w, "a=max-message-size:%lu", static_cast<unsigned long>(d->max_message_size));
    for (size_t i = 0; i < d->candidate_count; i++) {
        char line[CANDIDATE_MAX_WRITTEN];
        // Refusing the description here returns before any overflow check, so out is cleared
        // explicitly.
        if (candidate_write(&d->candidates[i], line, sizeof line) < 0) {
            out[0] = '\0';
            return SDP_ERR_BAD_ARGUMENT;
        }
        writer_line(&w, "a=%s", line);
    }
    if (d->end_of_candidates) {
        writer_line(&w, "a=end-of-candidates");
    }
    if (w.overflow) {
        // The writer has cleared only from the failed line on; this also drops the lines that did
        // fit.
        out[0] = '\0';
        return SDP_ERR_BUFFER_TOO_SMALL;
    }
    *out_size = w.size;
    return SDP_OK;
}

bool sdp_generate_credentials(char ufrag[SDP_UFRAG_SIZE + 1], char pwd[SDP_PWD_SIZE + 1]) {
    // 64 symbols, so the low six bits of each random byte pick one without bias.
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint8_t random[SDP_UFRAG_SIZE + SDP_PWD_SIZE];
    // Bytes are drawn in one call: the ufrag uses the first SDP_UFRAG_SIZE bytes and the pwd the
    // rest, so no byte is used twice.
    if (!crypto_random_bytes(random, sizeof random)) {
        return false;
    }
    for (size_t i = 0; i < SDP_UFRAG_SIZE; i++) {
        // The low six bits pick the symbol: the byte 0xC1 (193) gives 193 & 63 = 1, so 'B'.
        ufrag[i] = kAlphabet[random[i] & 63];
    }
    ufrag[SDP_UFRAG_SIZE] = '\0';
    for (size_t i = 0; i < SDP_PWD_SIZE; i++) {
        pwd[i] = kAlphabet[random[SDP_UFRAG_SIZE + i] & 63];
    }
    pwd[SDP_PWD_SIZE] = '\0';
    return true;
}

uint32_t sdp_max_send_size(const SdpDescription* remote) {
    uint32_t remote_max = remote->max_message_size;
    // Both 0 and a value above our own limit give our limit; a remote 65536 gives 65536.
    if (remote_max == 0 || remote_max > SDP_LOCAL_MAX_MESSAGE_SIZE) {
        return SDP_LOCAL_MAX_MESSAGE_SIZE;
    }
    return remote_max;
}

size_t sdp_hash_size(SdpHash hash) {
    const HashName* entry = find_hash(hash);
    // 0 for SDP_HASH_NONE and for any value not in the table.
    return entry != nullptr ? entry->digest_size : 0;
}

const char* sdp_result_name(SdpResult result) {
    switch (result) {
    case SDP_OK: return "ok";
    case SDP_ERR_TOO_LONG: return "description too long";
    case SDP_ERR_LINE_TOO_LONG: return "line too long";
    case SDP_ERR_NOT_SDP: return "not a session description";
    case SDP_ERR_NO_APPLICATION: return "no data-channel media section";
    case SDP_ERR_NO_CREDENTIALS: return "ICE credentials missing";
    case SDP_ERR_NO_FINGERPRINT: return "fingerprint missing";
    case SDP_ERR_BAD_ATTRIBUTE: return "malformed attribute";
    case SDP_ERR_BUFFER_TOO_SMALL: return "buffer too small";
    case SDP_ERR_BAD_ARGUMENT: return "description cannot be written";
    }
    // Reached only for a value outside the enumeration.
    return "unknown";
}
