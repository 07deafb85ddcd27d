// The WebSocket codecs on their own: URLs, the HTTP upgrade in both
// directions, frame headers, reassembly, and input cut at every byte.
#include "ws_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the characters into a byte vector for the parsers, which take uint8_t pointers; the
// length comes from the std::string, so an embedded NUL is kept. In calls such as
// bytes(request).data(), the temporary vector lives until the end of the full expression, so the
// pointer stays valid for the whole call.
std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// ---- URL -------------------------------------------------------------------

struct UrlCase {
    // Input handed to ws_parse_url; the fields after ok are only compared when ok is true.
    const char* url;
    bool ok;
    bool secure;
    // Expected host as stored; IPv6 literals come back without their brackets, as in "[::1]"
    // giving "::1".
    const char* host;
    uint16_t port;
    const char* target;
    // True for both IPv4 and bracketed IPv6 literals, false for names such as "localhost" or
    // "host".
    bool host_is_ip;
};

// The table pins down the accepted forms. The scheme is matched without regard to case ("WSS")
// while the host keeps its case, 80 and 443 are the default ports, and a URL with no scheme
// ("localhost:1234/x") parses as plain ws. The rejected cases cover another scheme, an empty host,
// port 0, port 65536, an empty port or one with letters, user info, spaces, bad brackets, a
// non-hex IPv6 literal, and a space or CR LF in the path.
TEST(WsUrl, ParsesTheFormsTheClientUses) {
    const UrlCase cases[] = {
        {"ws://example.com/ws", true, false, "example.com", 80, "/ws", false},
        {"wss://example.com/ws", true, true, "example.com", 443, "/ws", false},
        {"WSS://Example.com:8443/a/b?x=1&y=2#frag", true, true, "Example.com", 8443, "/a/b?x=1&y=2", false},
        {"ws://127.0.0.1:9000", true, false, "127.0.0.1", 9000, "/", true},
        {"ws://127.0.0.1:9000?q", true, false, "127.0.0.1", 9000, "/?q", true},
        {"localhost:1234/x", true, false, "localhost", 1234, "/x", false},
        {"ws://[::1]:7000/", true, false, "::1", 7000, "/", true},
        {"wss://[2001:db8::1]/p", true, true, "2001:db8::1", 443, "/p", true},
        {"ws://host:65535/", true, false, "host", 65535, "/", false},
        {"http://example.com/", false, false, "", 0, "", false},
        {"ws://", false, false, "", 0, "", false},
        {"ws://:80/", false, false, "", 0, "", false},
        {"ws://host:0/", false, false, "", 0, "", false},
        {"ws://host:65536/", false, false, "", 0, "", false},
        {"ws://host:/", false, false, "", 0, "", false},
        {"ws://host:12a/", false, false, "", 0, "", false},
        {"ws://user@host/", false, false, "", 0, "", false},
        {"ws://ho st/", false, false, "", 0, "", false},
        {"ws://[::1/", false, false, "", 0, "", false},
        {"ws://[::1]x/", false, false, "", 0, "", false},
        {"ws://[zz::1]/", false, false, "", 0, "", false},
        {"ws://host/a b", false, false, "", 0, "", false},
        {"ws://host/a\r\nX: y", false, false, "", 0, "", false},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        WsUrl url;
        // ASSERT inside the loop leaves the whole test at the first wrong result, so later rows
        // are not run after a mismatch.
        ASSERT_EQ(ws_parse_url(c.url, &url), c.ok);
        // The output fields of a rejected URL are left unchecked, since nothing is promised about
        // them.
        if (!c.ok) continue;
        EXPECT_EQ(url.secure, c.secure);
        EXPECT_STREQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.target, c.target);
        EXPECT_EQ(url.host_is_ip, c.host_is_ip);
    }
    WsUrl url;
    // A null string is refused rather than read.
    EXPECT_FALSE(ws_parse_url(nullptr, &url));
    // A 300-character host and a 5000-character path both make the parse fail; the parse does not
    // shorten them to fit.
    std::string long_host = "ws://" + std::string(300, 'a') + "/";
    EXPECT_FALSE(ws_parse_url(long_host.c_str(), &url));
    std::string long_path = "ws://h/" + std::string(5000, 'p');
    EXPECT_FALSE(ws_parse_url(long_path.c_str(), &url));
}

// ---- Upgrade ---------------------------------------------------------------

const char* const GOOD_REQUEST = "GET /chat?room=1 HTTP/1.1\r\n"
                                 "Host: server.example.com\r\n"
                                 "Upgrade: websocket\r\n"
                                 "Connection: keep-alive, Upgrade\r\n"
                                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                 "Sec-WebSocket-Version: 13\r\n"
                                 "\r\n";

TEST(WsUpgrade, AcceptValueOfTheRfcExample) {
    // One extra byte for the terminating NUL, since EXPECT_STREQ reads the result as a C string.
    char accept[WS_ACCEPT_SIZE + 1];
    // This is the key and accept pair given as the example in RFC 6455.
    ws_accept_for_key("dGhlIHNhbXBsZSBub25jZQ==", accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsUpgrade, RequestIsParsedAndCutAtEveryByteIsIncomplete) {
    // Frame bytes follow the blank line, so the parser has to stop at the end of the head.
    // parsed.length then tells the caller where the frame data starts.
    std::string request = std::string(GOOD_REQUEST) + "\x82\x80trailing frame";
    size_t head = strlen(GOOD_REQUEST);
    WsUpgradeRequest parsed;
    ASSERT_EQ(ws_parse_upgrade_request(bytes(request).data(), request.size(), &parsed), WS_PARSE_DONE);
    EXPECT_EQ(parsed.length, head);
    EXPECT_STREQ(parsed.target, "/chat?room=1");
    EXPECT_STREQ(parsed.key, "dGhlIHNhbXBsZSBub25jZQ==");
    // Every strict prefix of the head, from zero bytes up to the head without its final "\n", must
    // report INCOMPLETE and never ERROR. This is how a head split over several reads gets waited
    // for.
    for (size_t cut = 0; cut < head; cut++) {
        std::vector<uint8_t> part(request.begin(), request.begin() + static_cast<long>(cut));
        ASSERT_EQ(ws_parse_upgrade_request(part.data(), part.size(), &parsed), WS_PARSE_INCOMPLETE) << cut;
    }
}

TEST(WsUpgrade, MalformedRequestsAreRejected) {
    // Builds a variant of GOOD_REQUEST by replacing the first occurrence of from. EXPECT_NE flags
    // a table entry whose from text does not occur, which would otherwise give an unchanged, valid
    // request.
    auto replace = [](const std::string& from, const std::string& to) {
        std::string text = GOOD_REQUEST;
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // In order, the rows check: the method other than GET, HTTP/1.0, a target without a leading
    // "/", no Host, an Upgrade value other than websocket, and Connection without the Upgrade
    // token ("keep-alive, Upgrade" is accepted). They go on with version 8, no key, a key without
    // padding, a key with one changed character, a key with a non-base64 character, and a second
    // key header. The last rows cover a header without a colon, a space in a header name, a bare
    // LF, a bare CR, and a NUL inside a value.
    const std::string cases[] = {
        replace("GET ", "POST "),
        replace("HTTP/1.1\r\nHost", "HTTP/1.0\r\nHost"),
        replace("/chat?room=1", "chat"),
        replace("Host: server.example.com\r\n", ""),
        replace("Upgrade: websocket\r\n", "Upgrade: h2c\r\n"),
        replace("Connection: keep-alive, Upgrade", "Connection: keep-alive"),
        replace("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"),
        replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", ""),
        replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZQ"),
        replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25jZR=="),
        replace("dGhlIHNhbXBsZSBub25jZQ==", "dGhlIHNhbXBsZSBub25j*Q=="),
        replace("Sec-WebSocket-Version: 13\r\n",
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
        replace("Host: server.example.com", "Host server.example.com"),
        replace("Host:", "Ho st:"),
        replace("Upgrade: websocket\r\n", "Upgrade: websocket\n"),
        replace("HTTP/1.1\r\nHost", "HTTP/1.1\rXHost"),
        replace("Host: server", std::string("Host: ser\0ver", 13)),
    };
    // Each variant still ends in a blank line, so it must report ERROR and not INCOMPLETE.
    for (const std::string& request : cases) {
        SCOPED_TRACE(request);
        WsUpgradeRequest parsed;
        EXPECT_EQ(ws_parse_upgrade_request(bytes(request).data(), request.size(), &parsed), WS_PARSE_ERROR);
    }
}

// No blank line ever comes, yet the result is ERROR once the head passes WS_MAX_HEADER_BYTES. The
// caller can therefore stop buffering instead of waiting for an end that may never arrive. The
// response parser keeps the same limit.
TEST(WsUpgrade, OversizedHeadIsRejectedWithoutItsEnd) {
    std::string request = "GET / HTTP/1.1\r\nX-Pad: " + std::string(WS_MAX_HEADER_BYTES, 'a');
    WsUpgradeRequest parsed;
    EXPECT_EQ(ws_parse_upgrade_request(bytes(request).data(), request.size(), &parsed), WS_PARSE_ERROR);
    WsUpgradeResponse response;
    std::string answer = "HTTP/1.1 101 OK\r\nX-Pad: " + std::string(WS_MAX_HEADER_BYTES, 'a');
    EXPECT_EQ(ws_parse_upgrade_response(bytes(answer).data(), answer.size(), &response), WS_PARSE_ERROR);
}

TEST(WsUpgrade, ResponsesAreCheckedAndCutAtEveryByteIsIncomplete) {
    // "WebSocket" in mixed case is accepted, so the Upgrade value is compared without regard to
    // case.
    const std::string good = "HTTP/1.1 101 Switching Protocols\r\n"
                             "Upgrade: WebSocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                             "\r\n";
    WsUpgradeResponse parsed;
    ASSERT_EQ(ws_parse_upgrade_response(bytes(good).data(), good.size(), &parsed), WS_PARSE_DONE);
    EXPECT_EQ(parsed.status, 101);
    EXPECT_EQ(parsed.length, good.size());
    // The parser returns the accept value; it has no key to check it against here.
    EXPECT_STREQ(parsed.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // As with the request, every shorter prefix, down to zero bytes, is INCOMPLETE.
    for (size_t cut = 0; cut < good.size(); cut++) {
        std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
        ASSERT_EQ(ws_parse_upgrade_response(part.data(), part.size(), &parsed), WS_PARSE_INCOMPLETE) << cut;
    }

    // status holds the status code the parser is expected to leave in the output even though it
    // reports ERROR.
    struct Bad {
        std::string text;
        int status;
    };
    // The 101 rows fail on a missing Upgrade header, a missing accept, an accept of the wrong
    // length, any Sec-WebSocket-Extensions header, and a bare CR in the status line. The last two
    // rows have no readable HTTP/1.1 status, so status stays 0.
    const Bad cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404},
        {"HTTP/1.1 200 OK\r\n\r\n", 200},
        {"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         101},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 101},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: short\r\n\r\n",
         101},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         101},
        {"HTTP/1.1 101 Switching Protocols\r-Upgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
         101},
        {"HTTP/1.1 1x1 Nope\r\n\r\n", 0},
        {"SIP/2.0 101 Trying\r\n\r\n", 0},
    };
    for (const Bad& bad : cases) {
        SCOPED_TRACE(bad.text);
        EXPECT_EQ(ws_parse_upgrade_response(bytes(bad.text).data(), bad.text.size(), &parsed),
                  WS_PARSE_ERROR);
        // The status code is stored before the headers are checked, so a caller can report a 404
        // or 200 even though the upgrade failed.
        EXPECT_EQ(parsed.status, bad.status);
    }
}

// ---- Frames ----------------------------------------------------------------

struct ReceiveResult {
    // One entry per reported event, in order; an error entry ends the list.
    std::vector<WsReceivedKind> kinds;
    // Parallel to kinds for all but an error, which adds no payload, so after an error payloads
    // has one entry fewer than kinds.
    std::vector<std::string> payloads;
    // Taken from an error or from a close frame, whichever came last.
    uint16_t close_code = 0;
    // Total bytes ws_receive consumed, which is at most data.size().
    size_t used = 0;
};

// Feeds data through a fresh zeroed receiver until it is used up, an error is reported, or the
// receiver needs more bytes than remain. expect_masked makes it act as the server side, which
// requires masked frames.
ReceiveResult receive_all(bool expect_masked, std::vector<uint8_t> data) {
    ReceiveResult result;
    WsReceiver receiver{};
    receiver.expect_masked = expect_masked;
    while (result.used < data.size()) {
        WsReceived received;
        size_t used = ws_receive(&receiver, data.data() + result.used, data.size() - result.used, &received);
        // Checked before used, because an error can be reported without any bytes consumed.
        if (received.kind == WS_RECEIVED_ERROR) {
            result.kinds.push_back(WS_RECEIVED_ERROR);
            result.close_code = received.close_code;
            break;
        }
        // Zero consumed means the rest is an unfinished frame; without this break the loop would
        // spin forever.
        if (used == 0) break;
        result.used += used;
        // Bytes were consumed but nothing complete is ready to report yet, for example a non-final
        // fragment.
        if (received.kind == WS_RECEIVED_NOTHING) continue;
        result.kinds.push_back(received.kind);
        // The payload is copied out before the next ws_receive call.
        result.payloads.emplace_back(reinterpret_cast<const char*>(received.data), received.size);
        if (received.kind == WS_RECEIVED_CLOSE) result.close_code = received.close_code;
    }
    return result;
}

TEST(WsFrames, RfcExamplesDecode) {
    // RFC 6455 section 5.7.
    ReceiveResult unmasked = receive_all(false, {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
    ASSERT_EQ(unmasked.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_TEXT});
    EXPECT_EQ(unmasked.payloads[0], "Hello");

    // 0x85 sets the mask bit with length 5; the four bytes after it are the key, and the receiver
    // removes the mask before handing out the text.
    ReceiveResult masked =
        receive_all(true, {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
    ASSERT_EQ(masked.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_TEXT});
    EXPECT_EQ(masked.payloads[0], "Hello");

    // 0x01 is text with FIN clear, and 0x80 is a final continuation; the two are joined into one
    // TEXT report.
    ReceiveResult fragmented = receive_all(false, {0x01, 0x03, 0x48, 0x65, 0x6c, 0x80, 0x02, 0x6c, 0x6f});
    ASSERT_EQ(fragmented.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_TEXT});
    EXPECT_EQ(fragmented.payloads[0], "Hello");

    ReceiveResult ping = receive_all(false, {0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
    ASSERT_EQ(ping.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_PING});
    EXPECT_EQ(ping.payloads[0], "Hello");

    // A ping between the fragments of a message is allowed.
    ReceiveResult interleaved =
        receive_all(false, {0x02, 0x01, 0xAA, 0x89, 0x00, 0x00, 0x01, 0xBB, 0x80, 0x00});
    // The ping is reported at once, while the binary message is held until its empty final
    // continuation (0x80 0x00), so it comes second with both fragments' bytes.
    ASSERT_EQ(interleaved.kinds, (std::vector<WsReceivedKind>{WS_RECEIVED_PING, WS_RECEIVED_BINARY}));
    EXPECT_EQ(interleaved.payloads[1], "\xAA\xBB");
}

// The lengths sit on both sides of each form's edge: 125 is the largest 7-bit length, 126 to 65535
// take the 16-bit form, and 65536 and up take the 64-bit form. For example, 126 bytes with a mask
// give a header of 2 + 2 + 4 = 8 bytes.
TEST(WsFrames, HeaderLengthsRoundTrip) {
    // Each side of every length form's edge, and the largest control frames.
    const struct {
        uint8_t opcode;
        uint64_t size;
    } frames[] = {{WS_OP_BINARY, 0},
                  {WS_OP_BINARY, 1},
                  {WS_OP_BINARY, 125},
                  {WS_OP_BINARY, 126},
                  {WS_OP_BINARY, 65535},
                  {WS_OP_BINARY, 65536},
                  {WS_OP_BINARY, WS_MAX_MESSAGE},
                  {WS_OP_PING, 125},
                  {WS_OP_PONG, 125},
                  {WS_OP_CLOSE, 125}};
    const uint8_t mask[4] = {1, 2, 3, 4};
    for (const auto& frame : frames) {
        uint64_t size = frame.size;
        // nullptr writes an unmasked header and mask a masked one, so each size is tried both
        // ways.
        for (const uint8_t* m : {static_cast<const uint8_t*>(nullptr), mask}) {
            uint8_t header[WS_MAX_FRAME_HEADER];
            size_t n = ws_write_frame_header(header, true, frame.opcode, size, m);
            WsFrameHeader parsed;
            // Receives a close code when the header is refused; it is unused when the header
            // parses.
            uint16_t code;
            ASSERT_EQ(ws_parse_frame_header(header, n, &parsed, &code), WS_PARSE_DONE)
                << size << " opcode " << int{frame.opcode};
            EXPECT_EQ(parsed.payload_size, size);
            EXPECT_EQ(parsed.header_size, n);
            EXPECT_EQ(parsed.masked, m != nullptr);
            // A header cut anywhere, including inside the length or the mask key, must wait rather
            // than fail.
            for (size_t cut = 0; cut < n; cut++)
                ASSERT_EQ(ws_parse_frame_header(header, cut, &parsed, &code), WS_PARSE_INCOMPLETE);
        }
    }
}

TEST(WsFrames, MaskingIsItsOwnInverseAtAnyOffset) {
    std::vector<uint8_t> data(1000);
    // Byte values (i * 7) mod 256, so neighbouring bytes differ and a shifted key index would
    // show.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::vector<uint8_t> masked = data;
    ws_apply_mask(masked.data(), masked.size(), mask, 0);
    // Masking is a plain XOR with the key byte at index i % 4, so applying it twice restores the
    // data.
    for (size_t i = 0; i < data.size(); i++) ASSERT_EQ(masked[i], data[i] ^ mask[i % 4]);
    // Masking in two pieces gives the same as in one.
    std::vector<uint8_t> pieces = data;
    ws_apply_mask(pieces.data(), 13, mask, 0);
    // The last argument is the offset into the payload, and 13 is not a multiple of 4. Byte 13
    // must therefore use mask[1], which only happens if the offset is taken into account.
    ws_apply_mask(pieces.data() + 13, pieces.size() - 13, mask, 13);
    EXPECT_EQ(pieces, masked);
}

struct BadFrame {
    // Label shown by SCOPED_TRACE when the row fails.
    const char* what;
    bool expect_masked;
    std::vector<uint8_t> data;
    // Close code the receiver must give with its error.
    uint16_t close_code;
};

TEST(WsFrames, ProtocolViolationsFailWithTheirCloseCode) {
    // A 64-bit length above the message limit with no payload after it. The error therefore has to
    // come from the header alone.
    const std::vector<uint8_t> huge_length = {0x82, 0x7F, 0, 0, 0, 0, 0, 0x04, 0x00, 0x01};
    // 125 bytes written in the 16-bit form; lengths that would fit a shorter form are refused.
    std::vector<uint8_t> long_form_125 = {0x82, 0x7E, 0x00, 0x7D};
    long_form_125.resize(long_form_125.size() + 125, 'x');
    // The rows cover a reserved bit set, an unknown opcode, and control frames without FIN or
    // longer than 125 bytes. They also cover lengths not in their shortest form, the mask bit
    // wrong for the side, and a 64-bit length with its top bit set. The rest check the message
    // limit, a continuation with no message open, a new data frame inside one, and invalid UTF-8
    // in text, including a character split across fragments. The last rows are a 1-byte close,
    // close codes 1005 and 999, and a close reason that is not UTF-8.
    const BadFrame cases[] = {
        {"reserved bit", false, {0xC1, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"unknown opcode", false, {0x83, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"fragmented ping", false, {0x09, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"fragmented pong", false, {0x0A, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"fragmented close", false, {0x08, 0x02, 0x03, 0xE8}, WS_CLOSE_PROTOCOL_ERROR},
        {"long ping", false, {0x89, 0x7E, 0x00, 0x7E}, WS_CLOSE_PROTOCOL_ERROR},
        {"long pong", false, {0x8A, 0x7E, 0x00, 0x7E}, WS_CLOSE_PROTOCOL_ERROR},
        {"long close in the 64-bit form",
         false,
         {0x88, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0x7E},
         WS_CLOSE_PROTOCOL_ERROR},
        {"short ping in the 16-bit form", false, {0x89, 0x7E, 0x00, 0x01, 'p'}, WS_CLOSE_PROTOCOL_ERROR},
        {"5 bytes in the 16-bit form",
         false,
         {0x82, 0x7E, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'},
         WS_CLOSE_PROTOCOL_ERROR},
        {"125 bytes in the 16-bit form", false, long_form_125, WS_CLOSE_PROTOCOL_ERROR},
        {"5 bytes in the 64-bit form",
         true,
         {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x05, 1, 2, 3, 4, 'h', 'e', 'l', 'l', 'o'},
         WS_CLOSE_PROTOCOL_ERROR},
        {"65535 bytes in the 64-bit form",
         false,
         {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
         WS_CLOSE_PROTOCOL_ERROR},
        {"unmasked to a server", true, {0x82, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"masked to a client", false, {0x82, 0x80, 1, 2, 3, 4}, WS_CLOSE_PROTOCOL_ERROR},
        {"length top bit", false, {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}, WS_CLOSE_PROTOCOL_ERROR},
        {"over the message limit", false, huge_length, WS_CLOSE_TOO_BIG},
        {"continuation first", false, {0x80, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"text inside a message", false, {0x01, 0x00, 0x81, 0x00}, WS_CLOSE_PROTOCOL_ERROR},
        {"bad UTF-8", false, {0x81, 0x02, 0xC0, 0x80}, WS_CLOSE_INVALID_DATA},
        {"bad UTF-8 over fragments", false, {0x01, 0x01, 0xE2, 0x80, 0x01, 0x28}, WS_CLOSE_INVALID_DATA},
        {"1-byte close", false, {0x88, 0x01, 0x03}, WS_CLOSE_PROTOCOL_ERROR},
        {"close code 1005", false, {0x88, 0x02, 0x03, 0xED}, WS_CLOSE_PROTOCOL_ERROR},
        {"close code 999", false, {0x88, 0x02, 0x03, 0xE7}, WS_CLOSE_PROTOCOL_ERROR},
        {"close reason not UTF-8", false, {0x88, 0x03, 0x03, 0xE8, 0xFF}, WS_CLOSE_INVALID_DATA},
    };
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.what);
        ReceiveResult result = receive_all(c.expect_masked, c.data);
        // Checked first so that back() is never called on an empty vector.
        ASSERT_FALSE(result.kinds.empty());
        EXPECT_EQ(result.kinds.back(), WS_RECEIVED_ERROR);
        EXPECT_EQ(result.close_code, c.close_code);
    }
}

TEST(WsFrames, FragmentsBeyondTheMessageLimitFail) {
    // Two fragments, each allowed, that together pass 256 KiB.
    std::vector<uint8_t> data;
    for (int part = 0; part < 2; part++) {
        uint8_t header[WS_MAX_FRAME_HEADER];
        // Each fragment is within WS_MAX_MESSAGE, but their sum is WS_MAX_MESSAGE + 2. The limit
        // must therefore apply to the whole message as its fragments accumulate.
        size_t size = WS_MAX_MESSAGE / 2 + 1;
        // FIN is set only on the second frame, and only the first uses the binary opcode.
        size_t n = ws_write_frame_header(header, part == 1, part == 0 ? WS_OP_BINARY : WS_OP_CONTINUATION,
                                         size, nullptr);
        data.insert(data.end(), header, header + n);
        data.resize(data.size() + size, 0x55);
    }
    ReceiveResult result = receive_all(false, data);
    // The first fragment on its own reports nothing, so the only entry is the error.
    ASSERT_EQ(result.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_ERROR});
    EXPECT_EQ(result.close_code, WS_CLOSE_TOO_BIG);
}

TEST(WsFrames, CloseCodesAreReported) {
    // Code bytes 0x03 0xE9 give 1001, followed by a two-byte reason.
    ReceiveResult with_code = receive_all(false, {0x88, 0x04, 0x03, 0xE9, 'o', 'k'});
    ASSERT_EQ(with_code.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_CLOSE});
    EXPECT_EQ(with_code.close_code, 1001);
    // An empty close payload carries no code, so WS_CLOSE_NO_STATUS is reported in its place.
    ReceiveResult without = receive_all(false, {0x88, 0x00});
    ASSERT_EQ(without.kinds, std::vector<WsReceivedKind>{WS_RECEIVED_CLOSE});
    EXPECT_EQ(without.close_code, WS_CLOSE_NO_STATUS);
}

// Every prefix of a valid stream is either a smaller set of whole frames or
// waits for more; it never fails and never reports a partial message.
TEST(WsFrames, StreamCutAtEveryByte) {
    std::vector<uint8_t> stream;
    // Writes a header and then the payload, masking the payload in place after it is copied; the
    // offset is 0 because each frame's mask starts again at key byte 0.
    auto add = [&](bool fin, uint8_t opcode, const std::string& payload, bool mask) {
        const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
        uint8_t header[WS_MAX_FRAME_HEADER];
        size_t n = ws_write_frame_header(header, fin, opcode, payload.size(), mask ? key : nullptr);
        stream.insert(stream.end(), header, header + n);
        size_t at = stream.size();
        stream.insert(stream.end(), payload.begin(), payload.end());
        if (mask) ws_apply_mask(stream.data() + at, payload.size(), key, 0);
    };
    for (bool mask : {false, true}) {
        stream.clear();
        // The stream is a text frame with a two-byte UTF-8 character, then a binary message split
        // around a ping. Its 70000-byte continuation takes the 64-bit length form. An empty binary
        // frame and a close with code 1000 follow.
        add(true, WS_OP_TEXT, "h\xC3\xA9llo", mask);
        add(false, WS_OP_BINARY, std::string(200, 'x'), mask);
        add(true, WS_OP_PING, "p", mask);
        add(true, WS_OP_CONTINUATION, std::string(70000, 'y'), mask);
        add(true, WS_OP_BINARY, "", mask);
        add(true, WS_OP_CLOSE, "\x03\xE8", mask);
        ReceiveResult whole = receive_all(mask, stream);
        ASSERT_EQ(whole.kinds,
                  (std::vector<WsReceivedKind>{WS_RECEIVED_TEXT, WS_RECEIVED_PING, WS_RECEIVED_BINARY,
                                               WS_RECEIVED_BINARY, WS_RECEIVED_CLOSE}));
        // The split message arrives whole: 200 + 70000 = 70200 bytes.
        EXPECT_EQ(whole.payloads[2].size(), 70200u);
        EXPECT_EQ(whole.payloads[3], "");
        EXPECT_EQ(whole.used, stream.size());

        // Every cut is tried in the first and last 400 bytes, where the headers and short frames
        // lie; in between it steps by 997 through the large payload.
        for (size_t cut = 0; cut < stream.size(); cut += (cut < 400 || cut > stream.size() - 400) ? 1 : 997) {
            std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<long>(cut));
            ReceiveResult result = receive_all(mask, part);
            // A prefix may leave bytes unconsumed, but never more than were given.
            ASSERT_LE(result.used, cut);
            for (WsReceivedKind kind : result.kinds) ASSERT_NE(kind, WS_RECEIVED_ERROR) << cut;
            // Whatever a prefix reports must equal the start of what the whole stream reports.
            for (size_t i = 0; i < result.kinds.size(); i++) {
                ASSERT_EQ(result.kinds[i], whole.kinds[i]) << cut;
                ASSERT_EQ(result.payloads[i], whole.payloads[i]) << cut;
            }
        }
    }
}

TEST(WsFrames, Utf8Validation) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x90\x90", true},
        {"\xF4\x8F\xBF\xBF", true},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xC3", false},              // cut
        {"\xE2\x82", false},          // cut
        {"\x80", false},              // stray continuation
        {"\xFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty input is valid; inputs that end partway through a character are not.
        EXPECT_EQ(ws_valid_utf8(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()), c.ok);
    }
}

}  // namespace
