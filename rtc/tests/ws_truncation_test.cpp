// The WebSocket upgrade and frame parsers fed every prefix of well-formed
// input, each from a heap block of exactly that size so AddressSanitizer
// catches a read past the end: a prefix is never an error and never a
// finished parse, and the whole input gives exactly the frame it holds.
#include "exact_copy.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of text as unsigned bytes, so string literals can serve as parser input.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(WsTruncation, UpgradeRequestPrefixesAreIncomplete) {
    const Bytes request =
        bytes_of("GET /chat?room=1 HTTP/1.1\r\nHost: server.example.com:8080\r\nUpgrade: websocket\r\n"
                 "Connection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                 "Sec-WebSocket-Version: 13\r\n\r\n");
    // Cut 0 is included, so the parser is also fed an empty block; only the full length may
    // complete the request.
    for (size_t cut = 0; cut < request.size(); cut++) {
        auto copy = exact_copy(request.data(), cut);
        WsUpgradeRequest parsed;
        EXPECT_EQ(ws_parse_upgrade_request(copy.get(), cut, &parsed), WS_PARSE_INCOMPLETE)
            << "cut at " << cut;
    }
    auto copy = exact_copy(request.data(), request.size());
    WsUpgradeRequest parsed;
    ASSERT_EQ(ws_parse_upgrade_request(copy.get(), request.size(), &parsed), WS_PARSE_DONE);
    // The request ends at its blank line with nothing after it, so the parsed length must take in
    // every byte.
    EXPECT_EQ(parsed.length, request.size());
    EXPECT_STREQ(parsed.key, "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(WsTruncation, UpgradeResponsePrefixesAreIncomplete) {
    const Bytes response =
        bytes_of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    for (size_t cut = 0; cut < response.size(); cut++) {
        auto copy = exact_copy(response.data(), cut);
        WsUpgradeResponse parsed;
        EXPECT_EQ(ws_parse_upgrade_response(copy.get(), cut, &parsed), WS_PARSE_INCOMPLETE)
            << "cut at " << cut;
    }
    auto copy = exact_copy(response.data(), response.size());
    WsUpgradeResponse parsed;
    ASSERT_EQ(ws_parse_upgrade_response(copy.get(), response.size(), &parsed), WS_PARSE_DONE);
    EXPECT_STREQ(parsed.accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsTruncation, FramePrefixesWaitForMore) {
    Bytes medium = {0x82, 0x7e, 0x01, 0x00};  // binary, 16-bit length 256
    medium.resize(4 + 256, 0xab);
    Bytes large = {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0};  // binary, 64-bit length 65536
    large.resize(10 + 65536, 0xcd);
    const Bytes hello = bytes_of("Hello");
    struct Case {
        const char* name;
        Bytes frame;
        bool expect_masked;
        WsReceivedKind kind;  // of the whole frame
        Bytes payload;
    };
    // Every case is a single complete frame, so the whole buffer must be consumed by exactly one
    // ws_receive call.
    const Case cases[] = {
        // RFC 6455 section 5.7: a masked "Hello" from a client.
        {"masked text",
         {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58},
         true,
         WS_RECEIVED_TEXT,
         hello},
        {"unmasked text", {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'}, false, WS_RECEIVED_TEXT, hello},
        {"ping", {0x89, 0x05, 'H', 'e', 'l', 'l', 'o'}, false, WS_RECEIVED_PING, hello},
        {"close with code", {0x88, 0x02, 0x03, 0xe8}, false, WS_RECEIVED_CLOSE, {}},
        {"16-bit length", medium, false, WS_RECEIVED_BINARY, Bytes(256, 0xab)},
        {"64-bit length", large, false, WS_RECEIVED_BINARY, Bytes(65536, 0xcd)},
    };
    for (const Case& c : cases) {
        // Every cut of the small frames; the long ones around their headers
        // and at the last bytes.
        for (size_t cut = 0; cut < c.frame.size(); cut++) {
            // Skips the middle of long frames. For the 260-byte 16-bit case, cuts 0 to 64 and 252
            // to 259 are tried; for the 65546-byte case, 0 to 64 and 65538 to 65545. Frames of 65
            // bytes or fewer are cut everywhere.
            if (cut > 64 && cut + 8 < c.frame.size()) {
                continue;
            }
            auto copy = exact_copy(c.frame.data(), cut);
            WsFrameHeader header;
            uint16_t code = 0;
            // A prefix that already holds the whole header may legitimately parse as done, so only
            // an error result is ruled out here.
            EXPECT_NE(ws_parse_frame_header(copy.get(), cut, &header, &code), WS_PARSE_ERROR)
                << c.name << " cut at " << cut;
            // Each cut gets a fresh receiver so that no state carries over from a shorter prefix.
            WsReceiver receiver{};
            receiver.expect_masked = c.expect_masked;
            WsReceived received{};
            // A receiver given part of a frame must consume no bytes and report nothing, leaving
            // the caller to resend the prefix together with the bytes that follow.
            EXPECT_EQ(ws_receive(&receiver, copy.get(), cut, &received), 0u) << c.name << " cut at " << cut;
            EXPECT_EQ(received.kind, WS_RECEIVED_NOTHING) << c.name << " cut at " << cut;
        }
        auto copy = exact_copy(c.frame.data(), c.frame.size());
        WsReceiver receiver{};
        receiver.expect_masked = c.expect_masked;
        WsReceived received{};
        // The return value is the number of bytes consumed, which for a single whole frame is its
        // full size.
        EXPECT_EQ(ws_receive(&receiver, copy.get(), c.frame.size(), &received), c.frame.size()) << c.name;
        ASSERT_EQ(received.kind, c.kind) << c.name;
        // A close frame is checked by the code it carries rather than by its payload bytes, so its
        // case lists an empty payload.
        if (c.kind == WS_RECEIVED_CLOSE) {
            EXPECT_EQ(received.close_code, 1000) << c.name;
        } else {
            // For the masked case this compares the unmasked payload, which must equal the plain
            // text of the unmasked case.
            EXPECT_EQ(Bytes(received.data, received.data + received.size), c.payload) << c.name;
        }
    }
}

}  // namespace
