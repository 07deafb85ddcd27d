#include "ws.h"

#include "crypto.h"
#include "log.h"
#include "loop.h"
#include "registry.h"
#include "text.h"
#include "tls.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unordered_map>
#include <vector>

WsTimeouts ws_timeouts = {
    30000, // connect_ms
    30000, // upgrade_ms
    10000, // ping_interval_ms
    30000, // dead_after_ms
    1000,  // close_linger_ms
};

// ============================================================================
// URL
// ============================================================================

namespace {

bool host_char_ok(char c)
{
    return is_alnum(c) || c == '-' || c == '.' || c == '_';
}

// Digits only, 1..65535.
bool parse_port(const char* text, size_t length, uint16_t* out)
{
    uint64_t value = 0;
    if (!parse_number(text, length, 5, 65535, &value) || value == 0) return false;
    *out = static_cast<uint16_t>(value);
    return true;
}

} // namespace

bool ws_parse_url(const char* url, WsUrl* out)
{
    *out = WsUrl{};
    if (!url) return false;
    size_t url_length = strnlen(url, WS_MAX_TARGET + WS_MAX_HOST + 32);
    if (url_length > WS_MAX_TARGET + WS_MAX_HOST + 16) {
        LOG_WARNING("WebSocket URL rejected: longer than %zu characters", WS_MAX_TARGET + WS_MAX_HOST + 16);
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
    if (authority_length > 0 && authority[0] == '[') {
        const char* close = static_cast<const char*>(memchr(authority, ']', authority_length));
        if (!close) {
            LOG_WARNING("WebSocket URL rejected: unterminated IPv6 address");
            return false;
        }
        host = authority + 1;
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
        memcpy(out->host, host, host_length);
        out->host[host_length] = '\0';
        in6_addr address6;
        if (inet_pton(AF_INET6, out->host, &address6) != 1) {
            LOG_WARNING("WebSocket URL rejected: bad IPv6 address");
            return false;
        }
        out->host_is_ip = true;
    } else {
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
        out->host_is_ip = inet_pton(AF_INET, out->host, &address4) == 1;
    }

    out->port = out->secure ? 443 : 80;
    if (port_text && !parse_port(port_text, port_length, &out->port)) {
        LOG_WARNING("WebSocket URL rejected: bad port");
        return false;
    }

    size_t target_length = strcspn(rest, "#");
    size_t prefix = (target_length == 0 || rest[0] == '?') ? 1 : 0;
    if (target_length + prefix > WS_MAX_TARGET) {
        LOG_WARNING("WebSocket URL rejected: path of %zu characters", target_length);
        return false;
    }
    for (size_t i = 0; i < target_length; i++) {
        unsigned char c = static_cast<unsigned char>(rest[i]);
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

const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

struct TextView {
    const char* data;
    size_t size;
};

bool view_equals_nocase(TextView view, const char* text)
{
    return equals_ignoring_case(view.data, view.size, text);
}

TextView view_trim(TextView view)
{
    while (view.size > 0 && (view.data[0] == ' ' || view.data[0] == '\t')) {
        view.data++;
        view.size--;
    }
    while (view.size > 0 && (view.data[view.size - 1] == ' ' || view.data[view.size - 1] == '\t'))
        view.size--;
    return view;
}

// True when a comma-separated header value holds the token (any case).
bool header_has_token(TextView value, const char* token)
{
    size_t start = 0;
    while (start <= value.size) {
        size_t end = start;
        while (end < value.size && value.data[end] != ',') end++;
        if (view_equals_nocase(view_trim(TextView{value.data + start, end - start}), token))
            return true;
        start = end + 1;
    }
    return false;
}

bool header_name_char_ok(char c)
{
    return is_alnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Finds the blank line that ends the head. Returns its end offset, 0 when
// not there yet, or -1 when the head is too long or holds a NUL.
long http_head_length(const uint8_t* data, size_t size)
{
    size_t limit = std::min(size, WS_MAX_HEADER_BYTES);
    for (size_t i = 0; i < limit; i++) {
        if (data[i] == 0) return -1;
        if (i >= 3 && data[i - 3] == '\r' && data[i - 2] == '\n' && data[i - 1] == '\r' &&
            data[i] == '\n')
            return static_cast<long>(i + 1);
    }
    return size >= WS_MAX_HEADER_BYTES ? -1 : 0;
}

// Walks the header lines after the first line. visit returns false to stop
// with an error. Returns false for malformed lines.
template <typename Visit>
bool http_for_each_header(const char* head, size_t head_length, size_t first_line_end, Visit visit)
{
    // The first line's end was found as its first CR; the LF must follow,
    // or the headers would be read from one byte past a bare CR.
    if (first_line_end + 1 >= head_length || head[first_line_end + 1] != '\n') {
        LOG_WARNING("HTTP head rejected: bare carriage return in the first line");
        return false;
    }
    size_t pos = first_line_end + 2;
    while (pos + 2 <= head_length) {
        const char* line = head + pos;
        const char* end = static_cast<const char*>(memchr(line, '\r', head_length - pos));
        if (!end || static_cast<size_t>(end - head) + 1 >= head_length || end[1] != '\n') {
            LOG_WARNING("HTTP head rejected: bare line feed or carriage return");
            return false;
        }
        size_t line_length = static_cast<size_t>(end - line);
        if (line_length == 0) return true; // the blank line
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
        TextView value = view_trim(TextView{colon + 1, line_length - name.size - 1});
        if (!visit(name, value)) return false;
        pos += line_length + 2;
    }
    LOG_WARNING("HTTP head rejected: no blank line");
    return false;
}

bool base64_char_ok(char c)
{
    return is_alnum(c) || c == '+' || c == '/';
}

// A key is 16 bytes in base64: 22 characters and "==".
bool ws_key_ok(TextView key)
{
    if (key.size != WS_KEY_SIZE || key.data[22] != '=' || key.data[23] != '=') return false;
    for (size_t i = 0; i < 22; i++)
        if (!base64_char_ok(key.data[i])) return false;
    // The last character carries 2 bits; the other 4 must be zero.
    return strchr("AQgw", key.data[21]) != nullptr;
}

} // namespace

void ws_accept_for_key(const char* key, char out[WS_ACCEPT_SIZE + 1])
{
    char joined[WS_KEY_SIZE + sizeof WS_GUID];
    size_t key_length = strnlen(key, WS_KEY_SIZE);
    memcpy(joined, key, key_length);
    memcpy(joined + key_length, WS_GUID, sizeof WS_GUID - 1);
    uint8_t digest[CRYPTO_SHA1_SIZE];
    crypto_sha1(joined, key_length + sizeof WS_GUID - 1, digest);
    if (crypto_base64_encode(digest, sizeof digest, out, WS_ACCEPT_SIZE + 1) != WS_ACCEPT_SIZE)
        out[0] = '\0';
}

int ws_parse_upgrade_request(const uint8_t* data, size_t size, WsUpgradeRequest* out)
{
    *out = WsUpgradeRequest{};
    long head_length = http_head_length(data, size);
    if (head_length == 0) return WS_PARSE_INCOMPLETE;
    if (head_length < 0) {
        LOG_WARNING("upgrade request rejected: head over %zu bytes or with a NUL", WS_MAX_HEADER_BYTES);
        return WS_PARSE_ERROR;
    }
    const char* head = reinterpret_cast<const char*>(data);
    size_t length = static_cast<size_t>(head_length);
    const char* line_end = static_cast<const char*>(memchr(head, '\r', length));
    size_t line_length = static_cast<size_t>(line_end - head);

    // GET <target> HTTP/1.1
    if (line_length < 14 || memcmp(head, "GET ", 4) != 0) {
        LOG_WARNING("upgrade request rejected: not a GET request line");
        return WS_PARSE_ERROR;
    }
    const char* target = head + 4;
    const char* space = static_cast<const char*>(memchr(target, ' ', line_length - 4));
    if (!space || space == target) {
        LOG_WARNING("upgrade request rejected: no request target");
        return WS_PARSE_ERROR;
    }
    size_t target_length = static_cast<size_t>(space - target);
    TextView version{space + 1, line_length - 4 - target_length - 1};
    if (!view_equals_nocase(version, "HTTP/1.1")) {
        LOG_WARNING("upgrade request rejected: version %.*s", static_cast<int>(std::min<size_t>(version.size, 16)),
                    version.data);
        return WS_PARSE_ERROR;
    }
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
            if (++keys > 1 || !ws_key_ok(value)) {
                LOG_WARNING("upgrade request rejected: bad or repeated Sec-WebSocket-Key");
                return false;
            }
            memcpy(out->key, value.data, WS_KEY_SIZE);
            out->key[WS_KEY_SIZE] = '\0';
        }
        return true;
    });
    if (!ok) return WS_PARSE_ERROR;
    if (!has_host || !has_upgrade || !has_connection || !has_version || keys != 1) {
        LOG_WARNING("upgrade request rejected: host %d upgrade %d connection %d version %d key %d",
                    has_host, has_upgrade, has_connection, has_version, keys);
        return WS_PARSE_ERROR;
    }
    out->length = length;
    return WS_PARSE_DONE;
}

int ws_parse_upgrade_response(const uint8_t* data, size_t size, WsUpgradeResponse* out)
{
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
            if (++accepts > 1 || value.size != WS_ACCEPT_SIZE) {
                LOG_WARNING("upgrade response rejected: bad or repeated Sec-WebSocket-Accept");
                return false;
            }
            memcpy(out->accept, value.data, WS_ACCEPT_SIZE);
            out->accept[WS_ACCEPT_SIZE] = '\0';
        } else if (view_equals_nocase(name, "Sec-WebSocket-Extensions") ||
                   view_equals_nocase(name, "Sec-WebSocket-Protocol")) {
            // Neither was asked for, so the server must not choose one.
            LOG_WARNING("upgrade response rejected: unrequested %.*s", static_cast<int>(name.size), name.data);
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

int ws_parse_frame_header(const uint8_t* data, size_t size, WsFrameHeader* out, uint16_t* close_code)
{
    *out = WsFrameHeader{};
    *close_code = 0;
    if (size < 2) return WS_PARSE_INCOMPLETE;
    out->fin = (data[0] & 0x80) != 0;
    out->opcode = data[0] & 0x0F;
    out->masked = (data[1] & 0x80) != 0;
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
    bool control = (out->opcode & 0x8) != 0;
    if (control && (!out->fin || length > 125)) {
        LOG_WARNING("WebSocket frame rejected: control frame fin %d length %llu", out->fin,
                    static_cast<unsigned long long>(length));
        *close_code = WS_CLOSE_PROTOCOL_ERROR;
        return WS_PARSE_ERROR;
    }
    size_t pos = 2;
    if (length == 126) {
        if (size < 4) return WS_PARSE_INCOMPLETE;
        length = (uint64_t{data[2]} << 8) | data[3];
        pos = 4;
    } else if (length == 127) {
        if (size < 10) return WS_PARSE_INCOMPLETE;
        length = 0;
        for (int i = 0; i < 8; i++) length = (length << 8) | data[2 + i];
        pos = 10;
        if (length >> 63) {
            LOG_WARNING("WebSocket frame rejected: length with the top bit set");
            *close_code = WS_CLOSE_PROTOCOL_ERROR;
            return WS_PARSE_ERROR;
        }
    }
    if (length > WS_MAX_MESSAGE) {
        LOG_WARNING("WebSocket frame rejected: %llu bytes, limit %zu",
                    static_cast<unsigned long long>(length), WS_MAX_MESSAGE);
        *close_code = WS_CLOSE_TOO_BIG;
        return WS_PARSE_ERROR;
    }
    if (out->masked) {
        if (size < pos + 4) return WS_PARSE_INCOMPLETE;
        memcpy(out->mask, data + pos, 4);
        pos += 4;
    }
    out->payload_size = length;
    out->header_size = pos;
    return WS_PARSE_DONE;
}

size_t ws_write_frame_header(uint8_t out[WS_MAX_FRAME_HEADER], bool fin, uint8_t opcode,
                             uint64_t payload_size, const uint8_t* mask)
{
    out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F));
    size_t pos;
    if (payload_size < 126) {
        out[1] = static_cast<uint8_t>(payload_size);
        pos = 2;
    } else if (payload_size <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<uint8_t>(payload_size >> 8);
        out[3] = static_cast<uint8_t>(payload_size);
        pos = 4;
    } else {
        out[1] = 127;
        for (int i = 0; i < 8; i++) out[2 + i] = static_cast<uint8_t>(payload_size >> (56 - 8 * i));
        pos = 10;
    }
    if (mask) {
        out[1] |= 0x80;
        memcpy(out + pos, mask, 4);
        pos += 4;
    }
    return pos;
}

void ws_apply_mask(uint8_t* data, size_t size, const uint8_t mask[4], size_t offset)
{
    uint8_t rotated[8];
    for (int i = 0; i < 8; i++) rotated[i] = mask[(offset + static_cast<size_t>(i)) & 3];
    uint64_t word;
    memcpy(&word, rotated, 8);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t chunk;
        memcpy(&chunk, data + i, 8);
        chunk ^= word;
        memcpy(data + i, &chunk, 8);
    }
    for (; i < size; i++) data[i] ^= rotated[i & 7];
}

bool ws_valid_utf8(const uint8_t* data, size_t size)
{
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
        if (size - i <= extra) return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((data[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

namespace {

bool close_code_ok(uint16_t code)
{
    if (code >= 3000 && code <= 4999) return true;
    if (code < 1000 || code > 1014) return false;
    return code != 1004 && code != 1005 && code != 1006;
}

size_t receive_error(WsReceived* out, uint16_t code)
{
    out->kind = WS_RECEIVED_ERROR;
    out->close_code = code;
    return 0;
}

} // namespace

size_t ws_receive(WsReceiver* receiver, uint8_t* data, size_t size, WsReceived* out)
{
    *out = WsReceived{};
    out->kind = WS_RECEIVED_NOTHING;
    WsFrameHeader header;
    uint16_t code;
    int parsed = ws_parse_frame_header(data, size, &header, &code);
    if (parsed == WS_PARSE_ERROR) return receive_error(out, code);
    if (parsed == WS_PARSE_INCOMPLETE) return 0;
    if (header.masked != receiver->expect_masked) {
        LOG_WARNING("WebSocket frame rejected: %s frame", header.masked ? "masked" : "unmasked");
        return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
    }
    size_t payload_size = static_cast<size_t>(header.payload_size);
    if (size - header.header_size < payload_size) return 0;
    uint8_t* payload = data + header.header_size;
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
        if (payload_size == 1) {
            LOG_WARNING("WebSocket close frame rejected: 1-byte payload");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        out->close_code = 1005;
        if (payload_size >= 2) {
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
        out->data = payload;
        out->size = payload_size;
        return used;
    case WS_OP_TEXT:
    case WS_OP_BINARY:
        if (receiver->in_message) {
            LOG_WARNING("WebSocket frame rejected: new message inside a fragmented one");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        if (!header.fin) {
            receiver->in_message = true;
            receiver->message_opcode = header.opcode;
            receiver->message.assign(reinterpret_cast<const char*>(payload), payload_size);
            return used;
        }
        if (header.opcode == WS_OP_TEXT && !ws_valid_utf8(payload, payload_size)) {
            LOG_WARNING("WebSocket text message rejected: not UTF-8");
            return receive_error(out, WS_CLOSE_INVALID_DATA);
        }
        out->kind = header.opcode == WS_OP_TEXT ? WS_RECEIVED_TEXT : WS_RECEIVED_BINARY;
        out->data = payload;
        out->size = payload_size;
        return used;
    default: // continuation
        if (!receiver->in_message) {
            LOG_WARNING("WebSocket frame rejected: continuation without a message");
            return receive_error(out, WS_CLOSE_PROTOCOL_ERROR);
        }
        if (receiver->message.size() + payload_size > WS_MAX_MESSAGE) {
            LOG_WARNING("WebSocket message rejected: over %zu bytes", WS_MAX_MESSAGE);
            return receive_error(out, WS_CLOSE_TOO_BIG);
        }
        receiver->message.append(reinterpret_cast<const char*>(payload), payload_size);
        if (!header.fin) return used;
        receiver->in_message = false;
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

// ============================================================================
// Connections
// ============================================================================

namespace {

constexpr size_t WS_READ_CHUNK = 65536;
constexpr int WS_READS_PER_EVENT = 8;
constexpr int WS_ACCEPTS_PER_EVENT = 32;
constexpr int WS_LISTEN_BACKLOG = 128;
constexpr uint64_t WS_ACCEPT_RETRY_MS = 100;

enum WsState : uint8_t {
    WS_STATE_RESOLVING,
    WS_STATE_CONNECTING, // TCP
    WS_STATE_TLS,
    WS_STATE_UPGRADING,
    WS_STATE_OPEN,
    WS_STATE_CLOSING, // a close frame went out or came in
    WS_STATE_CLOSED,
};

enum WsTimerKind : uint64_t {
    WS_TIMER_CONNECT = 1,
    WS_TIMER_UPGRADE,
    WS_TIMER_PING,
    WS_TIMER_LINGER,
};

} // namespace

struct WsConn {
    PollTarget target;
    int serial;       // key in live_conns and in timers; unique in the process
    int id;           // object id; 0 for a server's connection before its upgrade
    bool is_client;
    bool released;    // the object is gone: post nothing, free once closed
    bool closed_reported;
    bool close_sent;
    bool close_received;
    bool close_after_flush;
    WsState state;
    int fd;
    uint32_t watched;
    SSL* ssl;
    WsServer* server; // before the upgrade: the server that accepted it
    WsUrl url;
    sockaddr_storage addresses[LOOP_MAX_ADDRESSES];
    int address_count;
    int address_next;
    char expected_accept[WS_ACCEPT_SIZE + 1];
    std::string in; // plaintext not yet parsed, from in_start
    size_t in_start;
    std::string out; // socket bytes not yet written, from out_sent
    size_t out_sent;
    WsReceiver receiver;
    uint64_t last_input_ms;
};

struct WsServer {
    PollTarget target;
    int id;
    int fd;
    uint16_t port;
    std::vector<WsConn*> pending;
};

namespace {

int next_serial = 1;
// Every connection with an open socket (or waiting for a resolver).
std::unordered_map<int, WsConn*> live_conns;

void ws_conn_on_io(PollTarget* target, uint32_t events);
void ws_timer_fire(int serial, uint64_t kind);

WsConn* ws_conn_new(bool is_client)
{
    auto* conn = new WsConn{};
    conn->target.on_io = ws_conn_on_io;
    conn->target.owner = conn;
    conn->serial = next_serial++;
    conn->is_client = is_client;
    conn->fd = -1;
    conn->receiver.expect_masked = !is_client;
    conn->last_input_ms = loop_now_ms();
    live_conns.emplace(conn->serial, conn);
    return conn;
}

void ws_conn_free(void* p)
{
    auto* conn = static_cast<WsConn*>(p);
    SSL_free(conn->ssl);
    delete conn;
}

Object* ws_object(const WsConn* conn)
{
    if (conn->released || conn->id == 0) return nullptr;
    return registry_find(conn->id);
}

void ws_report_closed(WsConn* conn)
{
    if (conn->closed_reported) return;
    conn->closed_reported = true;
    if (Object* object = ws_object(conn)) registry_post(object, Event{EVENT_CLOSED, false, 0, {}, {}});
}

void ws_close_socket(WsConn* conn)
{
    if (conn->state == WS_STATE_CLOSED) return;
    conn->state = WS_STATE_CLOSED;
    if (conn->fd >= 0) {
        loop_unwatch(conn->fd);
        close(conn->fd);
        conn->fd = -1;
    }
    if (conn->server) {
        auto& pending = conn->server->pending;
        pending.erase(std::remove(pending.begin(), pending.end(), conn), pending.end());
        conn->server = nullptr;
    }
    live_conns.erase(conn->serial);
    conn->in.clear();
    conn->in_start = 0;
    conn->out.clear();
    conn->out_sent = 0;
    conn->receiver.message.clear();
    if (conn->released || conn->id == 0) loop_defer_free(ws_conn_free, conn);
}

void ws_fail(WsConn* conn, const char* reason)
{
    if (conn->id != 0) LOG_WARNING("WebSocket %d: %s", conn->id, reason);
    else LOG_INFO("WebSocket connection dropped: %s", reason);
    if (!conn->closed_reported) {
        if (Object* object = ws_object(conn))
            registry_post(object, Event{EVENT_ERROR, false, 0, reason, {}});
    }
    ws_report_closed(conn);
    ws_close_socket(conn);
}

// The normal end: the close handshake is done or the peer hung up.
void ws_finish(WsConn* conn)
{
    ws_report_closed(conn);
    ws_close_socket(conn);
}

void ws_update_watch(WsConn* conn)
{
    if (conn->fd < 0) return;
    uint32_t wanted = EPOLLIN;
    if (conn->state == WS_STATE_CONNECTING || conn->out_sent < conn->out.size()) wanted |= EPOLLOUT;
    if (wanted == conn->watched) return;
    if (loop_modify(conn->fd, wanted, &conn->target)) conn->watched = wanted;
}

// Writes what the socket takes now. False when the connection ended.
bool ws_flush(WsConn* conn)
{
    if (conn->fd < 0) return false;
    if (conn->state == WS_STATE_CONNECTING) return true;
    while (conn->out_sent < conn->out.size()) {
        ssize_t n = send(conn->fd, conn->out.data() + conn->out_sent, conn->out.size() - conn->out_sent,
                         MSG_NOSIGNAL);
        if (n > 0) {
            conn->out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        char reason[128];
        snprintf(reason, sizeof reason, "send failed: %s", strerror(errno));
        ws_fail(conn, reason);
        return false;
    }
    if (conn->out_sent == conn->out.size()) {
        conn->out.clear();
        conn->out_sent = 0;
        if (conn->close_after_flush) {
            ws_finish(conn);
            return false;
        }
    } else if (conn->out_sent > 65536 && conn->out_sent * 2 > conn->out.size()) {
        conn->out.erase(0, conn->out_sent);
        conn->out_sent = 0;
    }
    ws_update_watch(conn);
    return true;
}

// Adds plaintext to the output, through TLS when the connection has it.
bool ws_queue(WsConn* conn, const void* data, size_t size)
{
    if (size == 0) return true;
    if (!conn->ssl) {
        conn->out.append(static_cast<const char*>(data), size);
        return true;
    }
    int n = SSL_write(conn->ssl, data, static_cast<int>(size));
    if (n != static_cast<int>(size)) {
        std::string reason = "TLS write failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return false;
    }
    tls_take_output(conn->ssl, conn->out);
    return true;
}

// Whether a frame with this payload still fits under the pending-output
// limit. Under TLS each record adds a header, a tag and padding; 64 bytes
// per started 16 KiB record is more than any cipher suite adds.
bool ws_output_has_room(const WsConn* conn, size_t payload_size)
{
    size_t wire_size = WS_MAX_FRAME_HEADER + payload_size;
    if (conn->ssl) wire_size += (wire_size / 16384 + 1) * 64;
    return ws_pending_output(conn) + wire_size <= WS_MAX_PENDING_OUTPUT;
}

// Every frame, ours (pong, ping, close) or the application's, goes through
// here. A peer that stops reading must not make the output grow without
// bound, so a frame that does not fit ends the connection.
bool ws_send_frame(WsConn* conn, uint8_t opcode, const uint8_t* payload, size_t size)
{
    if (!ws_output_has_room(conn, size)) {
        char reason[96];
        snprintf(reason, sizeof reason, "peer not reading: over %zu bytes of output pending",
                 WS_MAX_PENDING_OUTPUT);
        ws_fail(conn, reason);
        return false;
    }
    uint8_t mask[4];
    const uint8_t* mask_used = nullptr;
    if (conn->is_client) {
        // Client frames are masked with unpredictable keys (RFC 6455 5.3).
        if (!crypto_random_bytes(mask, sizeof mask)) {
            ws_fail(conn, "no random numbers for a frame mask");
            return false;
        }
        mask_used = mask;
    }
    uint8_t header[WS_MAX_FRAME_HEADER];
    size_t header_size = ws_write_frame_header(header, true, opcode, size, mask_used);
    if (!conn->ssl) {
        conn->out.append(reinterpret_cast<const char*>(header), header_size);
        size_t at = conn->out.size();
        if (size > 0) conn->out.append(reinterpret_cast<const char*>(payload), size);
        if (mask_used) ws_apply_mask(reinterpret_cast<uint8_t*>(&conn->out[at]), size, mask_used, 0);
    } else {
        std::string frame(reinterpret_cast<const char*>(header), header_size);
        if (size > 0) frame.append(reinterpret_cast<const char*>(payload), size);
        if (mask_used) ws_apply_mask(reinterpret_cast<uint8_t*>(&frame[header_size]), size, mask_used, 0);
        if (!ws_queue(conn, frame.data(), frame.size())) return false;
    }
    return ws_flush(conn);
}

// Starts (or answers) the close handshake. False when the connection ended.
bool ws_send_close(WsConn* conn, uint16_t code)
{
    if (conn->close_sent) return true;
    conn->close_sent = true;
    conn->state = WS_STATE_CLOSING;
    loop_add_timer(loop_now_ms() + ws_timeouts.close_linger_ms, ws_timer_fire, conn->serial, WS_TIMER_LINGER);
    uint8_t payload[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    return ws_send_frame(conn, WS_OP_CLOSE, payload, code == 1005 ? 0 : 2);
}

// Malformed input: tell the peer why and end this one connection.
void ws_protocol_failure(WsConn* conn, uint16_t code)
{
    char reason[96];
    snprintf(reason, sizeof reason, "WebSocket protocol error (close code %u)", code);
    if (ws_send_close(conn, code)) ws_fail(conn, reason);
}

void ws_arm_ping(WsConn* conn)
{
    loop_add_timer(loop_now_ms() + ws_timeouts.ping_interval_ms, ws_timer_fire, conn->serial, WS_TIMER_PING);
}

void ws_start_upgrade(WsConn* conn)
{
    uint8_t raw_key[16];
    char key[WS_KEY_SIZE + 1];
    if (!crypto_random_bytes(raw_key, sizeof raw_key) ||
        crypto_base64_encode(raw_key, sizeof raw_key, key, sizeof key) != WS_KEY_SIZE) {
        ws_fail(conn, "cannot make a WebSocket key");
        return;
    }
    ws_accept_for_key(key, conn->expected_accept);

    const WsUrl& url = conn->url;
    bool bracket = url.host_is_ip && strchr(url.host, ':') != nullptr;
    bool default_port = url.port == (url.secure ? 443 : 80);
    char host[WS_MAX_HOST + 16];
    snprintf(host, sizeof host, "%s%s%s", bracket ? "[" : "", url.host, bracket ? "]" : "");
    if (!default_port) {
        size_t length = strlen(host);
        snprintf(host + length, sizeof host - length, ":%u", static_cast<unsigned>(url.port));
    }
    char request[WS_MAX_TARGET + WS_MAX_HOST + 256];
    int length = snprintf(request, sizeof request,
                          "GET %s HTTP/1.1\r\n"
                          "Host: %s\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Key: %s\r\n"
                          "Sec-WebSocket-Version: 13\r\n"
                          "\r\n",
                          url.target, host, key);
    if (length < 0 || static_cast<size_t>(length) >= sizeof request) {
        ws_fail(conn, "upgrade request too long");
        return;
    }
    conn->state = WS_STATE_UPGRADING;
    if (ws_queue(conn, request, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_connect_next(WsConn* conn)
{
    int last_error = 0;
    while (conn->address_next < conn->address_count) {
        const sockaddr_storage& address = conn->addresses[conn->address_next++];
        socklen_t address_size = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), address_size) != 0 &&
            errno != EINPROGRESS) {
            last_error = errno;
            close(fd);
            continue;
        }
        conn->fd = fd;
        conn->state = WS_STATE_CONNECTING;
        conn->watched = EPOLLIN | EPOLLOUT;
        if (!loop_watch(fd, conn->watched, &conn->target)) {
            ws_fail(conn, "cannot watch the socket");
            return;
        }
        return;
    }
    char reason[WS_MAX_HOST + 96];
    snprintf(reason, sizeof reason, "cannot connect to %s port %u: %s", conn->url.host,
             static_cast<unsigned>(conn->url.port), last_error ? strerror(last_error) : "no address");
    ws_fail(conn, reason);
}

void ws_on_resolved(int serial, const sockaddr_storage* addresses, int count)
{
    auto it = live_conns.find(serial);
    if (it == live_conns.end()) return;
    WsConn* conn = it->second;
    if (conn->state != WS_STATE_RESOLVING) return;
    if (count == 0) {
        char reason[WS_MAX_HOST + 32];
        snprintf(reason, sizeof reason, "cannot resolve %s", conn->url.host);
        ws_fail(conn, reason);
        return;
    }
    conn->address_count = std::min(count, LOOP_MAX_ADDRESSES);
    memcpy(conn->addresses, addresses, sizeof(sockaddr_storage) * static_cast<size_t>(conn->address_count));
    conn->address_next = 0;
    ws_connect_next(conn);
}

void ws_tcp_connected(WsConn* conn)
{
    int error = 0;
    socklen_t error_size = sizeof error;
    if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0) error = errno;
    if (error != 0) {
        loop_unwatch(conn->fd);
        close(conn->fd);
        conn->fd = -1;
        conn->watched = 0;
        if (conn->address_next < conn->address_count) {
            ws_connect_next(conn);
            return;
        }
        char reason[WS_MAX_HOST + 96];
        snprintf(reason, sizeof reason, "cannot connect to %s port %u: %s", conn->url.host,
                 static_cast<unsigned>(conn->url.port), strerror(error));
        ws_fail(conn, reason);
        return;
    }
    if (!conn->url.secure) {
        conn->state = WS_STATE_UPGRADING;
        ws_update_watch(conn);
        ws_start_upgrade(conn);
        return;
    }
    conn->ssl = tls_client_new(conn->url.host, conn->url.host_is_ip);
    if (!conn->ssl) {
        ws_fail(conn, "cannot start TLS");
        return;
    }
    conn->state = WS_STATE_TLS;
    ws_update_watch(conn);
    int result = SSL_do_handshake(conn->ssl);
    if (result <= 0 && SSL_get_error(conn->ssl, result) != SSL_ERROR_WANT_READ) {
        std::string reason = "TLS handshake failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return;
    }
    tls_take_output(conn->ssl, conn->out);
    ws_flush(conn);
}

void ws_client_upgrade(WsConn* conn)
{
    WsUpgradeResponse response;
    int result = ws_parse_upgrade_response(reinterpret_cast<const uint8_t*>(conn->in.data()) + conn->in_start,
                                           conn->in.size() - conn->in_start, &response);
    if (result == WS_PARSE_INCOMPLETE) return;
    if (result == WS_PARSE_ERROR) {
        char reason[96];
        if (response.status != 0 && response.status != 101)
            snprintf(reason, sizeof reason, "WebSocket upgrade refused: HTTP status %d", response.status);
        else
            snprintf(reason, sizeof reason, "WebSocket upgrade failed: malformed response");
        ws_fail(conn, reason);
        return;
    }
    if (strcmp(response.accept, conn->expected_accept) != 0) {
        ws_fail(conn, "WebSocket upgrade failed: wrong Sec-WebSocket-Accept");
        return;
    }
    conn->in_start += response.length;
    conn->state = WS_STATE_OPEN;
    ws_arm_ping(conn);
    LOG_INFO("WebSocket %d open", conn->id);
    if (Object* object = ws_object(conn)) registry_post(object, Event{EVENT_OPEN, false, 0, {}, {}});
}

// Refuses a client before its upgrade and hangs up once the answer is out.
void ws_refuse(WsConn* conn, const char* status_line)
{
    char response[160];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", status_line);
    conn->state = WS_STATE_CLOSING;
    conn->close_after_flush = true;
    // A client that does not read its answer still goes after a while.
    loop_add_timer(loop_now_ms() + ws_timeouts.close_linger_ms, ws_timer_fire, conn->serial, WS_TIMER_LINGER);
    if (ws_queue(conn, response, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_server_upgrade(WsConn* conn)
{
    WsUpgradeRequest request;
    int result = ws_parse_upgrade_request(reinterpret_cast<const uint8_t*>(conn->in.data()) + conn->in_start,
                                          conn->in.size() - conn->in_start, &request);
    if (result == WS_PARSE_INCOMPLETE) return;
    if (result == WS_PARSE_ERROR) {
        ws_refuse(conn, "400 Bad Request");
        return;
    }
    Object* server_object = conn->server ? registry_find(conn->server->id) : nullptr;
    Object* object = server_object ? registry_create(OBJECT_WEBSOCKET, conn) : nullptr;
    if (!object) {
        ws_refuse(conn, "503 Service Unavailable");
        return;
    }
    conn->id = object->id;
    auto& pending = conn->server->pending;
    pending.erase(std::remove(pending.begin(), pending.end(), conn), pending.end());
    conn->server = nullptr;

    char accept[WS_ACCEPT_SIZE + 1];
    ws_accept_for_key(request.key, accept);
    char response[192];
    int length = snprintf(response, sizeof response,
                          "HTTP/1.1 101 Switching Protocols\r\n"
                          "Upgrade: websocket\r\n"
                          "Connection: Upgrade\r\n"
                          "Sec-WebSocket-Accept: %s\r\n"
                          "\r\n",
                          accept);
    conn->in_start += request.length;
    conn->state = WS_STATE_OPEN;
    ws_arm_ping(conn);
    LOG_INFO("WebSocket %d accepted on server %d", conn->id, server_object->id);
    registry_post(server_object, Event{EVENT_CLIENT, false, conn->id, {}, {}});
    if (ws_queue(conn, response, static_cast<size_t>(length))) ws_flush(conn);
}

void ws_read_frames(WsConn* conn)
{
    while (conn->fd >= 0 && (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING)) {
        WsReceived received;
        size_t used = ws_receive(&conn->receiver, reinterpret_cast<uint8_t*>(&conn->in[0]) + conn->in_start,
                                 conn->in.size() - conn->in_start, &received);
        if (received.kind == WS_RECEIVED_ERROR) {
            ws_protocol_failure(conn, received.close_code);
            return;
        }
        if (used == 0) break;
        conn->in_start += used;
        switch (received.kind) {
        case WS_RECEIVED_TEXT:
        case WS_RECEIVED_BINARY: {
            if (conn->close_sent) break; // the peer has not seen our close yet
            Object* object = ws_object(conn);
            if (!object) break;
            Event event{EVENT_MESSAGE, received.kind == WS_RECEIVED_TEXT, 0,
                        std::string(reinterpret_cast<const char*>(received.data), received.size), {}};
            if (!registry_post(object, std::move(event))) {
                ws_protocol_failure(conn, 1008);
                return;
            }
            break;
        }
        case WS_RECEIVED_PING:
            if (!conn->close_sent && !ws_send_frame(conn, WS_OP_PONG, received.data, received.size)) return;
            break;
        case WS_RECEIVED_CLOSE:
            conn->close_received = true;
            if (conn->close_sent) {
                ws_finish(conn);
                return;
            }
            conn->close_after_flush = true;
            ws_send_close(conn, received.close_code);
            return;
        default: break;
        }
    }
    if (conn->in_start == conn->in.size()) {
        conn->in.clear();
        conn->in_start = 0;
    }
}

void ws_process_input(WsConn* conn)
{
    if (conn->state == WS_STATE_UPGRADING) {
        if (conn->is_client) ws_client_upgrade(conn);
        else ws_server_upgrade(conn);
    }
    if (conn->id == 0 && conn->state == WS_STATE_CLOSING) {
        // A refused upgrade waits for its answer to drain; what the client
        // sent is HTTP, never frames, and nothing more of it matters.
        conn->in.clear();
        conn->in_start = 0;
        return;
    }
    if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING) ws_read_frames(conn);
    if (conn->in_start > 0 && conn->fd >= 0) {
        conn->in.erase(0, conn->in_start);
        conn->in_start = 0;
    }
}

// Runs received TLS records through the session. False when it ended.
bool ws_tls_input(WsConn* conn, const char* data, size_t size)
{
    if (!tls_give_input(conn->ssl, data, size)) {
        ws_fail(conn, "TLS input buffer failure");
        return false;
    }
    if (conn->state == WS_STATE_TLS) {
        int result = SSL_do_handshake(conn->ssl);
        tls_take_output(conn->ssl, conn->out);
        if (result == 1) {
            LOG_INFO("WebSocket %d: TLS up (%s)", conn->id, SSL_get_version(conn->ssl));
            if (!ws_flush(conn)) return false;
            ws_start_upgrade(conn);
            if (conn->fd < 0) return false;
        } else if (SSL_get_error(conn->ssl, result) == SSL_ERROR_WANT_READ) {
            return ws_flush(conn);
        } else {
            std::string reason = "TLS handshake failed: " + tls_failure_text(conn->ssl);
            ws_fail(conn, reason.c_str());
            return false;
        }
    }
    char plain[16384];
    for (;;) {
        int n = SSL_read(conn->ssl, plain, sizeof plain);
        if (n > 0) {
            conn->in.append(plain, static_cast<size_t>(n));
            continue;
        }
        int error = SSL_get_error(conn->ssl, n);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_ZERO_RETURN) {
            // close_notify: what came before it still counts.
            tls_take_output(conn->ssl, conn->out);
            ws_process_input(conn);
            if (conn->fd >= 0) {
                if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING) ws_finish(conn);
                else ws_fail(conn, "connection closed during the handshake");
            }
            return false;
        }
        std::string reason = "TLS read failed: " + tls_failure_text(conn->ssl);
        ws_fail(conn, reason.c_str());
        return false;
    }
    tls_take_output(conn->ssl, conn->out);
    return ws_flush(conn);
}

void ws_on_end_of_stream(WsConn* conn)
{
    if (conn->id == 0) {
        ws_close_socket(conn);
        return;
    }
    if (conn->state == WS_STATE_OPEN || conn->state == WS_STATE_CLOSING) {
        if (!conn->close_received) LOG_INFO("WebSocket %d: peer hung up without a close frame", conn->id);
        ws_finish(conn);
        return;
    }
    ws_fail(conn, "connection closed during the handshake");
}

void ws_on_readable(WsConn* conn)
{
    char chunk[WS_READ_CHUNK];
    for (int round = 0; round < WS_READS_PER_EVENT && conn->fd >= 0; round++) {
        ssize_t n = recv(conn->fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            conn->last_input_ms = loop_now_ms();
            if (conn->ssl) {
                if (!ws_tls_input(conn, chunk, static_cast<size_t>(n))) return;
            } else {
                conn->in.append(chunk, static_cast<size_t>(n));
            }
            ws_process_input(conn);
            if (static_cast<size_t>(n) < sizeof chunk) return;
            continue;
        }
        if (n == 0) {
            ws_on_end_of_stream(conn);
            return;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (conn->id == 0) {
            ws_close_socket(conn);
            return;
        }
        char reason[128];
        snprintf(reason, sizeof reason, "receive failed: %s", strerror(errno));
        ws_fail(conn, reason);
        return;
    }
}

void ws_conn_on_io(PollTarget* target, uint32_t events)
{
    auto* conn = static_cast<WsConn*>(target->owner);
    if (conn->fd < 0) return; // closed earlier in this round
    if (conn->state == WS_STATE_CONNECTING) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ws_tcp_connected(conn);
        return;
    }
    if ((events & EPOLLOUT) && !ws_flush(conn)) return;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ws_on_readable(conn);
}

void ws_timer_fire(int serial, uint64_t kind)
{
    auto it = live_conns.find(serial);
    if (it == live_conns.end()) return;
    WsConn* conn = it->second;
    switch (kind) {
    case WS_TIMER_CONNECT:
        if (conn->state < WS_STATE_OPEN) ws_fail(conn, "connection timed out");
        break;
    case WS_TIMER_UPGRADE:
        if (conn->state == WS_STATE_UPGRADING) {
            LOG_INFO("WebSocket client did not finish its upgrade in time");
            ws_close_socket(conn);
        }
        break;
    case WS_TIMER_PING: {
        if (conn->state != WS_STATE_OPEN) break;
        uint64_t idle = loop_now_ms() - conn->last_input_ms;
        if (idle >= ws_timeouts.dead_after_ms) {
            ws_fail(conn, "connection timed out: no answer to pings");
            break;
        }
        if (idle >= ws_timeouts.ping_interval_ms && !ws_send_frame(conn, WS_OP_PING, nullptr, 0)) break;
        ws_arm_ping(conn);
        break;
    }
    case WS_TIMER_LINGER:
        if (conn->state == WS_STATE_CLOSING) ws_finish(conn);
        break;
    }
}

// Listens again after a pause forced by a lack of descriptors or memory.
void ws_server_resume(int id, uint64_t)
{
    Object* object = registry_find_kind(id, OBJECT_WS_SERVER);
    if (!object) return;
    auto* server = static_cast<WsServer*>(object->impl);
    if (server->fd >= 0) loop_modify(server->fd, EPOLLIN, &server->target);
}

void ws_server_on_io(PollTarget* target, uint32_t events)
{
    (void)events;
    auto* server = static_cast<WsServer*>(target->owner);
    if (server->fd < 0) return;
    for (int i = 0; i < WS_ACCEPTS_PER_EVENT; i++) {
        int fd = accept4(server->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            LOG_WARNING("WebSocket server %d: accept failed: %s", server->id, strerror(errno));
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The waiting connection keeps the socket readable, so the
                // loop would spin on it; stop listening for a moment.
                loop_modify(server->fd, 0, &server->target);
                loop_add_timer(loop_now_ms() + WS_ACCEPT_RETRY_MS, ws_server_resume, server->id, 0);
            }
            return;
        }
        if (server->pending.size() >= static_cast<size_t>(WS_MAX_PENDING_UPGRADES)) {
            LOG_WARNING("WebSocket server %d: %d upgrades pending; refusing a connection", server->id,
                        WS_MAX_PENDING_UPGRADES);
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        WsConn* conn = ws_conn_new(false);
        conn->fd = fd;
        conn->state = WS_STATE_UPGRADING;
        conn->server = server;
        conn->watched = EPOLLIN;
        server->pending.push_back(conn);
        if (!loop_watch(fd, EPOLLIN, &conn->target)) {
            ws_close_socket(conn);
            continue;
        }
        loop_add_timer(loop_now_ms() + ws_timeouts.upgrade_ms, ws_timer_fire, conn->serial, WS_TIMER_UPGRADE);
    }
}

void ws_server_free(void* p) { delete static_cast<WsServer*>(p); }

int ws_listen(uint16_t port, uint16_t* bound_port)
{
    // One dual-stack socket where IPv6 exists, plain IPv4 otherwise.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    bool six = fd >= 0;
    if (!six) fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("cannot make a listening socket: %s", strerror(errno));
        return -1;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result;
    if (six) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (result != 0 || listen(fd, WS_LISTEN_BACKLOG) != 0) {
        LOG_WARNING("cannot listen on port %u: %s", static_cast<unsigned>(port), strerror(errno));
        close(fd);
        return -1;
    }
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
        close(fd);
        return -1;
    }
    *bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return fd;
}

} // namespace

void ws_release(WsConn* conn)
{
    conn->released = true;
    switch (conn->state) {
    case WS_STATE_CLOSED: loop_defer_free(ws_conn_free, conn); return;
    case WS_STATE_OPEN:
        // Say goodbye properly; the connection lingers without an object
        // until the peer answers or close_linger_ms passes.
        ws_send_close(conn, WS_CLOSE_NORMAL);
        return;
    case WS_STATE_CLOSING: return; // already lingering, with its timer
    default: ws_close_socket(conn); return;
    }
}

void ws_server_release(WsServer* server)
{
    if (server->fd >= 0) {
        loop_unwatch(server->fd);
        close(server->fd);
        server->fd = -1;
    }
    std::vector<WsConn*> pending = server->pending;
    for (WsConn* conn : pending) ws_close_socket(conn);
    loop_defer_free(ws_server_free, server);
}

int ws_send_message(WsConn* conn, bool text, const uint8_t* data, size_t size)
{
    if (size > WS_MAX_MESSAGE) {
        LOG_WARNING("WebSocket %d: message of %zu bytes refused, limit %zu", conn->id, size, WS_MAX_MESSAGE);
        return RTC_ERR_INVALID;
    }
    if (text && !ws_valid_utf8(data, size)) {
        LOG_WARNING("WebSocket %d: text message refused: not UTF-8", conn->id);
        return RTC_ERR_INVALID;
    }
    if (conn->state != WS_STATE_OPEN) return RTC_ERR_FAILURE;
    // The application is told and may retry; only a frame of the library's
    // own that cannot be queued ends the connection.
    if (!ws_output_has_room(conn, size)) {
        LOG_WARNING("WebSocket %d: output queue full", conn->id);
        return RTC_ERR_FAILURE;
    }
    if (!ws_send_frame(conn, text ? WS_OP_TEXT : WS_OP_BINARY, data, size)) return RTC_ERR_FAILURE;
    return RTC_ERR_SUCCESS;
}

bool ws_is_open(const WsConn* conn) { return conn->state == WS_STATE_OPEN; }

size_t ws_pending_output(const WsConn* conn) { return conn->out.size() - conn->out_sent; }

void ws_close_all()
{
    std::vector<WsConn*> conns;
    for (const auto& entry : live_conns) conns.push_back(entry.second);
    for (WsConn* conn : conns) {
        conn->released = true;
        ws_close_socket(conn);
    }
    tls_release_context();
}

extern "C" {

int rtcCreateWebSocket(const char* url)
{
    WsUrl parsed;
    if (!ws_parse_url(url, &parsed)) return RTC_ERR_INVALID;
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!loop_start(lock)) return RTC_ERR_FAILURE;
    WsConn* conn = ws_conn_new(true);
    conn->url = parsed;
    Object* object = registry_create(OBJECT_WEBSOCKET, conn);
    if (!object) {
        live_conns.erase(conn->serial);
        ws_conn_free(conn);
        return RTC_ERR_FAILURE;
    }
    conn->id = object->id;
    int id = object->id;
    loop_add_timer(loop_now_ms() + ws_timeouts.connect_ms, ws_timer_fire, conn->serial, WS_TIMER_CONNECT);
    if (parsed.host_is_ip) {
        sockaddr_storage& address = conn->addresses[0];
        if (strchr(parsed.host, ':')) {
            auto* six = reinterpret_cast<sockaddr_in6*>(&address);
            six->sin6_family = AF_INET6;
            six->sin6_port = htons(parsed.port);
            inet_pton(AF_INET6, parsed.host, &six->sin6_addr);
        } else {
            auto* four = reinterpret_cast<sockaddr_in*>(&address);
            four->sin_family = AF_INET;
            four->sin_port = htons(parsed.port);
            inet_pton(AF_INET, parsed.host, &four->sin_addr);
        }
        conn->address_count = 1;
        ws_connect_next(conn);
    } else if (!loop_resolve(parsed.host, parsed.port, conn->serial, ws_on_resolved)) {
        ws_fail(conn, "cannot resolve the host name now");
    }
    LOG_DEBUG("WebSocket %d: connecting to %s port %u", id, parsed.host, static_cast<unsigned>(parsed.port));
    return id;
}

int rtcDeleteWebSocket(int ws) { return registry_delete_id(ws, OBJECT_WEBSOCKET); }

int rtcCreateWebSocketServer(const rtcWsServerConfiguration* config, rtcWebSocketClientCallbackFunc cb)
{
    if (!config || !cb) return RTC_ERR_INVALID;
    if (config->enableTls) {
        LOG_WARNING("WebSocket server with TLS is not supported");
        return RTC_ERR_INVALID;
    }
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!loop_start(lock)) return RTC_ERR_FAILURE;
    uint16_t port = 0;
    int fd = ws_listen(config->port, &port);
    if (fd < 0) return RTC_ERR_FAILURE;
    auto* server = new WsServer{};
    server->target.on_io = ws_server_on_io;
    server->target.owner = server;
    server->fd = fd;
    server->port = port;
    Object* object = registry_create(OBJECT_WS_SERVER, server);
    if (!object) {
        close(fd);
        delete server;
        return RTC_ERR_FAILURE;
    }
    server->id = object->id;
    object->callbacks.on_client = cb;
    if (!loop_watch(fd, EPOLLIN, &server->target)) {
        registry_delete(lock, object, 0);
        return RTC_ERR_FAILURE;
    }
    LOG_INFO("WebSocket server %d listening on port %u", server->id, static_cast<unsigned>(port));
    return server->id;
}

int rtcDeleteWebSocketServer(int wsserver) { return registry_delete_id(wsserver, OBJECT_WS_SERVER); }

int rtcGetWebSocketServerPort(int wsserver)
{
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(wsserver, OBJECT_WS_SERVER);
    if (!object) return RTC_ERR_INVALID;
    return static_cast<WsServer*>(object->impl)->port;
}

} // extern "C"
