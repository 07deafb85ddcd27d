/*
 * Parses and builds the byte formats a WebSocket connection needs, without touching a socket.
 * ws_parse_url splits a ws or wss URL into host, port and request target. The two upgrade parsers
 * wait for a complete HTTP head through http_head_length, check the first line, then walk the
 * header lines with http_for_each_header and a lambda that records which required headers were
 * seen. ws_receive builds on ws_parse_frame_header to unmask payloads in place, check control
 * frames and UTF-8, and join fragments. The only state kept between calls is the WsReceiver passed
 * to ws_receive, which holds an unfinished fragmented message.
 */
#include "ws_codec.h"

#include "crypto.h"
#include "log.h"
#include "text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

// ============================================================================
// URL
// ============================================================================

namespace {

// Characters allowed in a host name; anything else, such as '%' or a space, fails the URL. IPv6
// literals skip this check because their brackets take the other branch.
bool host_char_ok(char c) { return is_alnum(c) || c == '-' || c == '.' || c == '_'; }

// Digits only, 1..65535.
bool parse_port(const char* text, size_t length, uint16_t* out) {
    uint64_t value = 0;
    // Zero is refused here on top of the 65535 ceiling, so a URL ending in ":0" fails.
    if (!parse_number(text, length, 5, 65535, &value) || value == 0) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ws_parse_url(const char* url, WsUrl* out) {
    *out = WsUrl{};
    if (!url) return false;
    // strnlen stops at WS_MAX_URL + 1, so an overlong string is detected without scanning all of
    // it.
    size_t url_length = strnlen(url, WS_MAX_URL + 1);
    if (url_length > WS_MAX_URL) {
        LOG_WARNING("WebSocket URL rejected: longer than %zu characters", WS_MAX_URL);
        return false;
    }
    const char* p = url;
    if (strncasecmp(p, "wss://", 6) == 0) {
        out->secure = true;
        p += 6;
    } else if (strncasecmp(p, "ws://", 5) == 0) {
        p += 5;
    } else if (strstr(p, "://")) {
        LOG_WARNING("WebSocket URL rejected: scheme is not ws or wss: %.64s", url);
        return false;
    }
    // The authority runs to the first '/', '?' or '#', or to the end of the string; rest keeps
    // everything after it, which becomes the target.
    size_t authority_length = strcspn(p, "/?#");
    const char* authority = p;
    const char* rest = p + authority_length;
    if (memchr(authority, '@', authority_length)) {
        LOG_WARNING("WebSocket URL rejected: user information is not supported");
        return false;
    }

    const char* host = authority;
    size_t host_length;
    const char* port_text = nullptr;
    size_t port_length = 0;
    // A bracketed host is an IPv6 literal, whose colons must not be read as the port separator, so
    // the port is looked for only after ']'.
    if (authority_length > 0 && authority[0] == '[') {
        const char* close = static_cast<const char*>(memchr(authority, ']', authority_length));
        if (!close) {
            LOG_WARNING("WebSocket URL rejected: unterminated IPv6 address");
            return false;
        }
        host = authority + 1;
        // Counts only the characters between the brackets, e.g. 3 for "[::1]".
        host_length = static_cast<size_t>(close - host);
        const char* after = close + 1;
        size_t after_length = authority_length - static_cast<size_t>(after - authority);
        if (after_length > 0) {
            if (after[0] != ':') {
                LOG_WARNING("WebSocket URL rejected: text after the IPv6 address");
                return false;
            }
            port_text = after + 1;
            port_length = after_length - 1;
        }
        if (host_length == 0 || host_length > WS_MAX_HOST) {
            LOG_WARNING("WebSocket URL rejected: bad IPv6 address length %zu", host_length);
            return false;
        }
        // The copy comes before the address check because inet_pton needs a NUL-terminated string;
        // host_length was bounded by WS_MAX_HOST just above, so it fits.
        memcpy(out->host, host, host_length);
        out->host[host_length] = '\0';
        in6_addr address6;
        if (inet_pton(AF_INET6, out->host, &address6) != 1) {
            LOG_WARNING("WebSocket URL rejected: bad IPv6 address");
            return false;
        }
        out->host_is_ip = true;
    } else {
        // The first colon ends the host; everything after it, even further colons, is handed to
        // parse_port.
        const char* colon = static_cast<const char*>(memchr(authority, ':', authority_length));
        host_length = colon ? static_cast<size_t>(colon - authority) : authority_length;
        if (colon) {
            port_text = colon + 1;
            port_length = authority_length - host_length - 1;
        }
        if (host_length == 0 || host_length > WS_MAX_HOST) {
            LOG_WARNING("WebSocket URL rejected: host length %zu", host_length);
            return false;
        }
        for (size_t i = 0; i < host_length; i++) {
            if (!host_char_ok(host[i])) {
                LOG_WARNING("WebSocket URL rejected: bad character 0x%02x in the host",
                            static_cast<unsigned char>(host[i]));
                return false;
            }
        }
        memcpy(out->host, host, host_length);
        out->host[host_length] = '\0';
        in_addr address4;
        // A dotted IPv4 literal also passes the host character check; inet_pton is what tells it
        // apart from a name.
        out->host_is_ip = inet_pton(AF_INET, out->host, &address4) == 1;
    }

    // The default port follows the scheme; an explicit port replaces it only once it parses.
    out->port = out->secure ? 443 : 80;
    if (port_text && !parse_port(port_text, port_length, &out->port)) {
        LOG_WARNING("WebSocket URL rejected: bad port");
        return false;
    }

    // Stopping at '#' drops the fragment.
    size_t target_length = strcspn(rest, "#");
    size_t prefix = (target_length == 0 || rest[0] == '?') ? 1 : 0;
    if (target_length + prefix > WS_MAX_TARGET) {
        LOG_WARNING("WebSocket URL rejected: path of %zu characters", target_length);
        return false;
    }
    for (size_t i = 0; i < target_length; i++) {
        unsigned char c = static_cast<unsigned char>(rest[i]);
        // Space is refused along with control characters and DEL, so the target never holds a byte
        // that would split an HTTP request line.
        if (c <= 0x20 || c == 0x7f) {
            LOG_WARNING("WebSocket URL rejected: character 0x%02x in the path", c);
            return false;
        }
    }
    if (prefix) out->target[0] = '/';
    memcpy(out->target + prefix, rest, target_length);
    out->target[prefix + target_length] = '\0';
    return true;
}

// ============================================================================
// HTTP upgrade
// ============================================================================

namespace {

// Appended to the client key before hashing, as RFC 6455 4.2.2 defines for Sec-WebSocket-Accept.
const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A non-owning slice of the head buffer; nothing in it is NUL-terminated, so every comparison goes
// by size.
struct TextView {
    const char* data;
    size_t size;
};

bool view_equals_nocase(TextView view, const char* text) {
    return equals_ignoring_case(view.data, view.size, text);
}

// Strips spaces and tabs at both ends, the optional whitespace allowed around header values and
// list items.
TextView view_trim(TextView view) {
    while (view.size > 0 && (view.data[0] == ' ' || view.data[0] == '\t')) {
        view.data++;
        view.size--;
    }
    while (view.size > 0 && (view.data[view.size - 1] == ' ' || view.data[view.size - 1] == '\t'))
        view.size--;
    return view;
}

// True when a comma-separated header value holds the token (any case).
bool header_has_token(TextView value, const char* token) {
    // The loop runs while start <= size, so the item after the last comma, or an empty value, is
    // still checked once. Example: "keep-alive, Upgrade" splits into "keep-alive" and "Upgrade",
    // and the second matches "upgrade".
    size_t start = 0;
    while (start <= value.size) {
        size_t end = start;
        while (end < value.size && value.data[end] != ',') end++;
        if (view_equals_nocase(view_trim(TextView{value.data + start, end - start}), token)) return true;
        start = end + 1;
    }
    return false;
}

// Header names are limited to HTTP token characters, so a space before the colon fails the line.
bool header_name_char_ok(char c) { return is_alnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// Finds the blank line that ends the head. Returns its end offset, 0 when
// not there yet, or -1 when the head is too long or holds a NUL.
long http_head_length(const uint8_t* data, size_t size) {
    // Only the first WS_MAX_HEADER_BYTES are searched, so a peer sending endless header bytes is
    // cut off at that size rather than scanned further.
    size_t limit = std::min(size, WS_MAX_HEADER_BYTES);
    for (size_t i = 0; i < limit; i++) {
        if (data[i] == 0) return -1;
        // Checks the four bytes ending at i for CR LF CR LF; the returned length includes them,
        // e.g. 18 for "GET / HTTP/1.1\r\n\r\n".
        if (i >= 3 && data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' && data[i] == '\n')
            return static_cast<long>(i + 1);
    }
    // No terminator yet: once the buffer holds the limit or more, waiting longer cannot help, so
    // this is an error rather than incomplete.
    return size >= WS_MAX_HEADER_BYTES ? -1 : 0;
}

// Walks the header lines after the first line. visit returns false to stop
// with an error. Returns false for malformed lines.
template <typename Visit>
bool http_for_each_header(const char* head, size_t head_length, size_t first_line_end, Visit visit) {
    // The first line's end was found as its first CR; the LF must follow,
    // or the headers would be read from one byte past a bare CR.
    if (first_line_end + 1 >= head_length || head[first_line_end + 1] != '\n') {
        LOG_WARNING("HTTP head rejected: bare carriage return in the first line");
        return false;
    }
    // Header lines start right after the first line's CR LF.
    size_t pos = first_line_end + 2;
    // Each pass needs at least a CR LF left; the blank line that ends the head stops the walk
    // through the return inside the loop.
    while (pos + 2 <= head_length) {
        const char* line = head + pos;
        const char* end = static_cast<const char*>(memchr(line, '\r', head_length - pos));
        // Each line ends at its first CR, and that CR must be followed by LF within the head.
        if (!end || static_cast<size_t>(end - head) + 1 >= head_length || end[1] != '\n') {
            LOG_WARNING("HTTP head rejected: bare line feed or carriage return");
            return false;
        }
        size_t line_length = static_cast<size_t>(end - line);
        if (line_length == 0) return true;  // the blank line
        const char* colon = static_cast<const char*>(memchr(line, ':', line_length));
        if (!colon || colon == line) {
            LOG_WARNING("HTTP head rejected: header line without a name");
            return false;
        }
        for (const char* c = line; c < colon; c++) {
            if (!header_name_char_ok(*c)) {
                LOG_WARNING("HTTP head rejected: character 0x%02x in a header name",
                            static_cast<unsigned char>(*c));
                return false;
            }
        }
        TextView name{line, static_cast<size_t>(colon - line)};
        // The value is everything after the first colon, trimmed, so a colon inside the value, as
        // in "Host: h:8080", stays in it.
        TextView value = view_trim(TextView{colon + 1, line_length - name.size - 1});
        // The visitor can reject a line, for example a repeated key, and that ends the whole
        // parse.
        if (!visit(name, value)) return false;
        // Skips the line and its CR LF.
        pos += line_length + 2;
    }
    LOG_WARNING("HTTP head rejected: no blank line");
    return false;
}

bool base64_char_ok(char c) { return is_alnum(c) || c == '+' || c == '/'; }

// A key is 16 bytes in base64: 22 characters and "==".
bool ws_key_ok(TextView key) {
    // Indexes 22 and 23 hold the padding; checking the size first keeps them inside the view.
    if (key.size != WS_KEY_SIZE || key.data[22] != '=' || key.data[23] != '=') return false;
    for (size_t i = 0; i < 22; i++)
        if (!base64_char_ok(key.data[i])) return false;
    // The last character carries 2 bits; the other 4 must be zero.
    return strchr("AQgw", key.data[21]) != nullptr;
}

}  // namespace

// Joins at most WS_KEY_SIZE key characters with the GUID, without its NUL, hashes them with SHA-1
// and base64-encodes the 20-byte digest, which gives exactly 28 characters. If the encoder reports
// any other length, out is left as an empty string.
void ws_accept_for_key(const char* key, char out[WS_ACCEPT_SIZE + 1]) {
    // Room for a full key plus the GUID; sizeof counts the GUID's NUL, one byte more than is used.
    char joined[WS_KEY_SIZE + sizeof WS_GUID];
    size_t key_length = strnlen(key, WS_KEY_SIZE);
    memcpy(joined, key, key_length);
    memcpy(joined + key_length, WS_GUID, sizeof WS_GUID - 1);
    uint8_t digest[CRYPTO_SHA1_SIZE];
    crypto_sha1(joined, key_length + sizeof WS_GUID - 1, digest);
    if (crypto_base64_encode(digest, sizeof digest, out, WS_ACCEPT_SIZE + 1) != WS_ACCEPT_SIZE) out[0] = '\0';
}

// Zeroes out first, so after INCOMPLETE or ERROR no earlier target or key is left in it. Succeeds
// only with a GET line for an origin-form target in HTTP/1.1, a Host header, Upgrade naming
// websocket, Connection naming upgrade, version 13 and exactly one valid key. Bytes past
// out->length are not part of the head.
int ws_parse_upgrade_request(const uint8_t* data, size_t size, WsUpgradeRequest* out) {
    *out = WsUpgradeRequest{};
    long head_length = http_head_length(data, size);
    if (head_length == 0) return WS_PARSE_INCOMPLETE;
    if (head_length < 0) {
        LOG_WARNING("upgrade request rejected: head over %zu bytes or with a NUL", WS_MAX_HEADER_BYTES);
        return WS_PARSE_ERROR;
    }
    const char* head = reinterpret_cast<const char*>(data);
    size_t length = static_cast<size_t>(head_length);
    // The head ends in CR LF CR LF, so a CR is always found and line_end is never null. 14 below
    // is the length of the shortest allowed line, "GET / HTTP/1.1".
    const char* line_end = static_cast<const char*>(memchr(head, '\r', length));
    size_t line_length = static_cast<size_t>(line_end - head);

    // GET <target> HTTP/1.1
    if (line_length < 14 || memcmp(head, "GET ", 4) != 0) {
        LOG_WARNING("upgrade request rejected: not a GET request line");
        return WS_PARSE_ERROR;
    }
    const char* target = head + 4;
    // The target ends at the first space after "GET ", and everything after that space must be the
    // version, so "GET /a b HTTP/1.1" fails because its version is read as "b HTTP/1.1".
    const char* space = static_cast<const char*>(memchr(target, ' ', line_length - 4));
    if (!space || space == target) {
        LOG_WARNING("upgrade request rejected: no request target");
        return WS_PARSE_ERROR;
    }
    size_t target_length = static_cast<size_t>(space - target);
    TextView version{space + 1, line_length - 4 - target_length - 1};
    if (!view_equals_nocase(version, "HTTP/1.1")) {
        LOG_WARNING("upgrade request rejected: version %.*s",
                    static_cast<int>(std::min<size_t>(version.size, 16)), version.data);
        return WS_PARSE_ERROR;
    }
    // Only origin-form targets are taken; an absolute URL or "*" fails because it does not begin
    // with '/'.
    if (target_length > WS_MAX_TARGET || target[0] != '/') {
        LOG_WARNING("upgrade request rejected: target of %zu bytes", target_length);
        return WS_PARSE_ERROR;
    }
    for (size_t i = 0; i < target_length; i++) {
        unsigned char c = static_cast<unsigned char>(target[i]);
        if (c < 0x20 || c == 0x7f) {
            LOG_WARNING("upgrade request rejected: character 0x%02x in the target", c);
            return WS_PARSE_ERROR;
        }
    }
    memcpy(out->target, target, target_length);
    out->target[target_length] = '\0';

    // Upgrade and Connection stay true once set, so any one of several such headers may carry the
    // token, while Sec-WebSocket-Version takes the last one seen.
    bool has_host = false, has_upgrade = false, has_connection = false, has_version = false;
    int keys = 0;
    bool ok = http_for_each_header(head, length, line_length, [&](TextView name, TextView value) {
        if (view_equals_nocase(name, "Host")) {
            has_host = true;
        } else if (view_equals_nocase(name, "Upgrade")) {
            has_upgrade = has_upgrade || header_has_token(value, "websocket");
        } else if (view_equals_nocase(name, "Connection")) {
            has_connection = has_connection || header_has_token(value, "upgrade");
        } else if (view_equals_nocase(name, "Sec-WebSocket-Version")) {
            has_version = view_equals_nocase(value, "13");
        } else if (view_equals_nocase(name, "Sec-WebSocket-Key")) {
            // The count is raised before the check, so a second key fails even when it is well
            // formed.
            if (++keys > 1 || !ws_key_ok(value)) {
                LOG_WARNING("upgrade request rejected: bad or repeated Sec-WebSocket-Key");
                return false;
            }
            // ws_key_ok has confirmed that the value is exactly WS_KEY_SIZE bytes.
            memcpy(out->key, value.data, WS_KEY_SIZE);
            out->key[WS_KEY_SIZE] = '\0';
        }
        return true;
    });
    if (!ok) return WS_PARSE_ERROR;
    // keys != 1 catches a missing key; a repeated one has already stopped the walk.
    if (!has_host || !has_upgrade || !has_connection || !has_version || keys != 1) {
        LOG_WARNING("upgrade request rejected: host %d upgrade %d connection %d version %d key %d", has_host,
                    has_upgrade, has_connection, has_version, keys);
        return WS_PARSE_ERROR;
    }
    out->length = length;
    return WS_PARSE_DONE;
}

// Accepts only "HTTP/1.1 " followed by a three-digit status whose first digit is 1 to 5, then
// either the end of the line or a space; the reason phrase is not checked. The status is stored
// even for a refusal so the warning can report it, and only 101 goes on to the headers.
int ws_parse_upgrade_response(const uint8_t* data, size_t size, WsUpgradeResponse* out) {
    *out = WsUpgradeResponse{};
    long head_length = http_head_length(data, size);
    if (head_length == 0) return WS_PARSE_INCOMPLETE;
    if (head_length < 0) {
        LOG_WARNING("upgrade response rejected: head over %zu bytes or with a NUL", WS_MAX_HEADER_BYTES);
        return WS_PARSE_ERROR;
    }
    const char* head = reinterpret_cast<const char*>(data);
    size_t length = static_cast<size_t>(head_length);
    const char* line_end = static_cast<const char*>(memchr(head, '\r', length));
    size_t line_length = static_cast<size_t>(line_end - head);

    // HTTP/1.1 101 Switching Protocols
    if (line_length < 12 || strncasecmp(head, "HTTP/1.1 ", 9) != 0 || head[9] < '1' || head[9] > '5' ||
        head[10] < '0' || head[10] > '9' || head[11] < '0' || head[11] > '9' ||
        (line_length > 12 && head[12] != ' ')) {
        LOG_WARNING("upgrade response rejected: bad status line");
        return WS_PARSE_ERROR;
    }
    // Example: "HTTP/1.1 101 Switching Protocols" gives 1*100 + 0*10 + 1 = 101.
    out->status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    if (out->status != 101) {
        LOG_WARNING("upgrade response rejected: status %d", out->status);
        return WS_PARSE_ERROR;
    }
    bool has_upgrade = false, has_connection = false;
    int accepts = 0;
    bool ok = http_for_each_header(head, length, line_length, [&](TextView name, TextView value) {
        if (view_equals_nocase(name, "Upgrade")) {
            has_upgrade = has_upgrade || header_has_token(value, "websocket");
        } else if (view_equals_nocase(name, "Connection")) {
            has_connection = has_connection || header_has_token(value, "upgrade");
        } else if (view_equals_nocase(name, "Sec-WebSocket-Accept")) {
            // A second accept header fails even if it equals the first; only its size is checked
            // here, not its content.
            if (++accepts > 1 || value.size != WS_ACCEPT_SIZE) {
                LOG_WARNING("upgrade response rejected: bad or repeated Sec-WebSocket-Accept");
                return false;
            }
            memcpy(out->accept, value.data, WS_ACCEPT_SIZE);
            out->accept[WS_ACCEPT_SIZE] = '\0';
        } else if (view_equals_nocase(name, "Sec-WebSocket-Extensions") ||
                   view_equals_nocase(name, "Sec-WebSocket-Protocol")) {
            // Neither was asked for, so the server must not choose one.
            LOG_WARNING("upgrade response rejected: unrequested %.*s", static_cast<int>(name.size),
                        name.data);
            return false;
        }
        return true;
    });
    if (!ok) return WS_PARSE_ERROR;
    if (!has_upgrade || !has_connection || accepts != 1) {
        LOG_WARNING("upgrade response rejected: upgrade %d connection %d accept %d", has_upgrade,
                    has_connection, accepts);
        return WS_PARSE_ERROR;
    }
    out->length = length;
    return WS_PARSE_DONE;
}

// ============================================================================
// Frames
// ============================================================================

namespace {

// The 7-bit length field holds lengths up to 125 itself; 126 and 127 say
// that a 16-bit or a 64-bit length follows (RFC 6455 5.2).
constexpr uint64_t WS_MAX_7BIT_LENGTH = 125;
// Markers in the 7-bit field: 126 means 2 more length bytes follow, 127 means 8.
constexpr uint8_t WS_LENGTH_IN_16_BITS = 126;
constexpr uint8_t WS_LENGTH_IN_64_BITS = 127;
constexpr uint64_t WS_MAX_16BIT_LENGTH = 0xFFFF;

}  // namespace

// Reads fields in wire order and returns INCOMPLETE wherever the next field is not yet in data, so
// it can be called again on the same, longer buffer. On DONE, header_size is 2, 4 or 10, plus 4
// when masked, and payload_size has passed every length rule; on ERROR close_code holds the code
// to send.
int ws_parse_frame_header(const uint8_t* data, size_t size, WsFrameHeader* out, uint16_t* close_code) {
    *out = WsFrameHeader{};
    *close_code = 0;
    if (size < 2) return WS_PARSE_INCOMPLETE;
    out->fin = (data[0] & 0x80) != 0;
    out->opcode = data[0] & 0x0F;
    out->masked = (data[1] & 0x80) != 0;
    // RSV1 to RSV3 must be zero because no extension is negotiated.
    if (data[0] & 0x70) {
        LOG_WARNING("WebSocket frame rejected: reserved bits 0x%02x", data[0] & 0x70);
        *close_code = WS_CLOSE_PROTOCOL_ERROR;
        return WS_PARSE_ERROR;
    }
    switch (out->opcode) {
    case WS_OP_CONTINUATION:
    case WS_OP_TEXT:
    case WS_OP_BINARY:
    case WS_OP_CLOSE:
    case WS_OP_PING:
    case WS_OP_PONG: break;
    default:
        LOG_WARNING("WebSocket frame rejected: opcode 0x%x", out->opcode);
        *close_code = WS_CLOSE_PROTOCOL_ERROR;
        return WS_PARSE_ERROR;
    }
    uint64_t length = data[1] & 0x7F;
    // Opcodes with bit 0x8 set (close, ping and pong) are control frames.
    bool control = (out->opcode & 0x8) != 0;
    // Checked on the 7-bit field alone: a control frame over 125 bytes would need 126 or 127
    // there, which is already above the limit, so its extended length never has to be read.
    if (control && (!out->fin || length > WS_MAX_CONTROL_PAYLOAD)) {
        LOG_WARNING("WebSocket frame rejected: control frame fin %d length %llu", out->fin,
                    static_cast<unsigned long long>(length));
        *close_code = WS_CLOSE_PROTOCOL_ERROR;
        return WS_PARSE_ERROR;
    }
    size_t pos = 2;
    uint64_t min_length = 0;
    if (length == WS_LENGTH_IN_16_BITS) {
        if (size < 4) return WS_PARSE_INCOMPLETE;
        // Big-endian on the wire, e.g. bytes 01 2C give 300.
        length = (uint64_t{data[2]} << 8) | data[3];
        pos = 4;
        // Example: marker 126 followed by 00 7D encodes 125, which is below this minimum and is
        // refused by the check below.
        min_length = WS_MAX_7BIT_LENGTH + 1;
    } else if (length == WS_LENGTH_IN_64_BITS) {
        if (size < 10) return WS_PARSE_INCOMPLETE;
        length = 0;
        for (int i = 0; i < 8; i++) length = (length << 8) | data[2 + i];
        pos = 10;
        min_length = WS_MAX_16BIT_LENGTH + 1;
        // The most significant bit of the 64-bit length must be zero.
        if (length >> 63) {
            LOG_WARNING("WebSocket frame rejected: length with the top bit set");
            *close_code = WS_CLOSE_PROTOCOL_ERROR;
            return WS_PARSE_ERROR;
        }
    }
    // Senders must use the shortest length form (RFC 6455 5.2); a longer
    // one is a broken or probing peer.
    if (length < min_length) {
        LOG_WARNING("WebSocket frame rejected: length %llu in the %zu-byte form",
                    static_cast<unsigned long long>(length), pos - 2);
        *close_code = WS_CLOSE_PROTOCOL_ERROR;
        return WS_PARSE_ERROR;
    }
    // Checked before the payload is waited for, so an oversized frame fails as soon as its header
    // is in.
    if (length > WS_MAX_MESSAGE) {
        LOG_WARNING("WebSocket frame rejected: %llu bytes, limit %zu",
                    static_cast<unsigned long long>(length), WS_MAX_MESSAGE);
        *close_code = WS_CLOSE_TOO_BIG;
        return WS_PARSE_ERROR;
    }
    // The 4 mask bytes follow the length and are present only when the mask bit is set.
    if (out->masked) {
        if (size < pos + 4) return WS_PARSE_INCOMPLETE;
        memcpy(out->mask, data + pos, 4);
        pos += 4;
    }
    out->payload_size = length;
    out->header_size = pos;
    return WS_PARSE_DONE;
}

// Chooses the shortest length form, the one ws_parse_frame_header demands, and always writes the
// reserved bits as zero. Example: a final text frame of 300 bytes with a mask gives 0x81, 0xFE,
// 0x01, 0x2C and the 4 mask bytes, and returns 8.
size_t ws_write_frame_header(uint8_t out[WS_MAX_FRAME_HEADER], bool fin, uint8_t opcode,
                             uint64_t payload_size, const uint8_t* mask) {
    out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
    size_t pos;
    if (payload_size <= WS_MAX_7BIT_LENGTH) {
        out[1] = static_cast<uint8_t>(payload_size);
        pos = 2;
    } else if (payload_size <= WS_MAX_16BIT_LENGTH) {
        out[1] = WS_LENGTH_IN_16_BITS;
        out[2] = static_cast<uint8_t>(payload_size >> 8);
        out[3] = static_cast<uint8_t>(payload_size);
        pos = 4;
    } else {
        out[1] = WS_LENGTH_IN_64_BITS;
        // Most significant byte first.
        for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>(payload_size >> (56 - 8 * i));
        pos = 10;
    }
    if (mask) {
        // The mask bit shares byte 1 with the length marker, so it is ORed in after that byte is
        // written.
        out[1] |= 0x80;
        memcpy(out + pos, mask, 4);
        pos += 4;
    }
    return pos;
}

// Works 8 bytes at a time with the mask written out twice, lined up so that byte 0 of data uses
// mask[offset % 4]; since 8 is a multiple of 4, the same word fits every chunk. Example: offset 2
// gives rotated = m2 m3 m0 m1 m2 m3 m0 m1.
void ws_apply_mask(uint8_t* data, size_t size, const uint8_t mask[4], size_t offset) {
    uint8_t rotated[8];
    for (int i = 0; i < 8; i++) rotated[i] = mask[(offset + static_cast<size_t>(i)) & 3];
    uint64_t word;
    // memcpy avoids unaligned loads and stores; the XOR works byte by byte, so byte order does not
    // matter.
    memcpy(&word, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        memcpy(&chunk, data + i, 8);
        chunk ^= word;
        memcpy(data + i, &chunk, 8);
    }
    // For the tail, rotated[i & 7] still holds mask[(offset + i) % 4], because i & 7 and i agree
    // modulo 4.
    for (; i < size; i++) data[i] ^= rotated[i & 7];
}

// Rejects overlong forms, surrogates and code points above 0x10FFFF. Lead bytes C0, C1 and F5 to
// FF are refused outright, since C0 and C1 could only start overlong two-byte forms and F5 and up
// would exceed 0x10FFFF.
bool ws_valid_utf8(const uint8_t* data, size_t size) {
    size_t i = 0;
    while (i < size) {
        uint8_t c = data[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t extra;
        uint32_t code;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // Fewer than extra bytes remain after the lead byte, so the sequence is cut off.
        if (size - i <= extra) return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        // Example: ED A0 80 decodes to 0xD800, a surrogate, and fails; E0 80 80 decodes to 0 and
        // fails as overlong.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

namespace {

// Example: 1000 and 3000 pass; 999, 1004, 1005, 1006, 1015 and 2999 fail.
bool close_code_ok(uint16_t code) {
    if (code >= WS_CLOSE_FIRST_APPLICATION && code <= WS_CLOSE_LAST_APPLICATION) return true;
    if (code < WS_CLOSE_NORMAL || code > WS_CLOSE_LAST_REGISTERED) return false;
    return code != WS_CLOSE_RESERVED && code != WS_CLOSE_NO_STATUS && code != WS_CLOSE_ABNORMAL;
}

// Returns 0 so the caller consumes nothing; kind ERROR is what tells this apart from an incomplete
// frame.
size_t receive_error(WsReceived* out, uint16_t code) {
    out->kind = WS_RECEIVED_ERROR;
    out->close_code = code;
    return 0;
}

}  // namespace

// Handles exactly one frame per call. Control frames are reported at once, even in the middle of a
// fragmented message, without touching in_message; data frames either finish a message or add to
// receiver->message.
size_t ws_receive(WsReceiver* receiver, uint8_t* data, size_t size, WsReceived* out) {
    *out = WsReceived{};
    out->kind = WS_RECEIVED_NOTHING;
    WsFrameHeader header;
    uint16_t code;
    int parsed = ws_parse_frame_header(data, size, &header, &code);
    if (parsed == WS_PARSE_ERROR) return receive_error(out, code);
    if (parsed == WS_PARSE_INCOMPLETE) return 0;
    // Frames from a client must be masked and frames from a server must not; expect_masked says
    // which side this receiver is on.
    if (header.masked != receiver->expect_masked) {
        LOG_WARNING("WebSocket frame rejected: %s frame", header.masked ? "masked" : "unmasked");
        return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
    }
    size_t payload_size = static_cast<size_t>(header.payload_size);
    // Waits for the whole payload before unmasking, so a frame that is still incomplete is never
    // changed and can be parsed again from the same bytes.
    if (size - header.header_size < payload_size) return 0;
    uint8_t* payload = data + header.header_size;
    // From here the frame's payload in data is unmasked, and used tells the caller how far to
    // advance past it.
    if (header.masked) ws_apply_mask(payload, payload_size, header.mask, 0);
    size_t used = header.header_size + payload_size;

    switch (header.opcode) {
    case WS_OP_PING:
    case WS_OP_PONG:
        out->kind = header.opcode == WS_OP_PING ? WS_RECEIVED_PING : WS_RECEIVED_PONG;
        out->data = payload;
        out->size = payload_size;
        return used;
    case WS_OP_CLOSE:
        // A close payload is either empty or starts with a 2-byte code; one byte cannot hold a
        // code.
        if (payload_size == 1) {
            LOG_WARNING("WebSocket close frame rejected: 1-byte payload");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        // An empty close payload is reported with WS_CLOSE_NO_STATUS.
        out->close_code = WS_CLOSE_NO_STATUS;
        if (payload_size >= 2) {
            // Big-endian, e.g. bytes 03 E8 give 1000.
            out->close_code = static_cast<uint16_t>((payload[0] << 8) | payload[1]);
            if (!close_code_ok(out->close_code)) {
                LOG_WARNING("WebSocket close frame rejected: code %u", out->close_code);
                return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
            }
            if (!ws_valid_utf8(payload + 2, payload_size - 2)) {
                LOG_WARNING("WebSocket close frame rejected: reason is not UTF-8");
                return receive_error(out, WS_CLOSE_INVALID_DATA);
            }
        }
        out->kind = WS_RECEIVED_CLOSE;
        // data still includes the 2 code bytes when present; the reason starts at data + 2.
        out->data = payload;
        out->size = payload_size;
        return used;
    case WS_OP_TEXT:
    case WS_OP_BINARY:
        // No new text or binary frame may start while fragments are pending; only continuation
        // frames may follow.
        if (receiver->in_message) {
            LOG_WARNING("WebSocket frame rejected: new message inside a fragmented one");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        if (!header.fin) {
            receiver->in_message = true;
            receiver->message_opcode = header.opcode;
            // The first fragment's UTF-8 is not checked yet, since a character may be split across
            // fragments; text is checked once the message is whole.
            receiver->message.assign(reinterpret_cast<const char*>(payload), payload_size);
            return used;
        }
        // A single-frame message is reported straight from the input buffer, without copying.
        if (header.opcode == WS_OP_TEXT && !ws_valid_utf8(payload, payload_size)) {
            LOG_WARNING("WebSocket text message rejected: not UTF-8");
            return receive_error(out, WS_CLOSE_INVALID_DATA);
        }
        out->kind = header.opcode == WS_OP_TEXT ? WS_RECEIVED_TEXT : WS_RECEIVED_BINARY;
        out->data = payload;
        out->size = payload_size;
        return used;
    default:  // continuation
        if (!receiver->in_message) {
            LOG_WARNING("WebSocket frame rejected: continuation without a message");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        // The header check limited each frame to WS_MAX_MESSAGE, but the running total must be
        // checked too.
        if (receiver->message.size() + payload_size > WS_MAX_MESSAGE) {
            LOG_WARNING("WebSocket message rejected: over %zu bytes", WS_MAX_MESSAGE);
            return receive_error(out, WS_CLOSE_TOO_BIG);
        }
        receiver->message.append(reinterpret_cast<const char*>(payload), payload_size);
        if (!header.fin) return used;
        // The message is complete; in_message is cleared before the UTF-8 check, so the next frame
        // starts a new message whether or not this one passes.
        receiver->in_message = false;
        // out->data points into receiver->message, which the next fragmented message overwrites
        // through assign.
        const auto* message = reinterpret_cast<const uint8_t*>(receiver->message.data());
        if (receiver->message_opcode == WS_OP_TEXT && !ws_valid_utf8(message, receiver->message.size())) {
            LOG_WARNING("WebSocket text message rejected: not UTF-8");
            return receive_error(out, WS_CLOSE_INVALID_DATA);
        }
        out->kind = receiver->message_opcode == WS_OP_TEXT ? WS_RECEIVED_TEXT : WS_RECEIVED_BINARY;
        out->data = message;
        out->size = receiver->message.size();
        return used;
    }
}
