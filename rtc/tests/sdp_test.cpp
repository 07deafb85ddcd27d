/*
 * Tests the SDP parser and writer against two sample descriptions, one with ICE and DTLS
 * attributes at session level and one with them at media level. Most parse tests derive a variant
 * with `replace` or `lf_only`, then run it through `parse_exact` so every read happens on a block
 * sized to the text. The checks cover the parsed fields, error codes, limits, defaults and
 * truncated input. The writer tests start from `local_description`, check the exact output and its
 * error paths, and parse the output back to show a round trip. The samples are read-only and each
 * test builds its own records, so the tests share no mutable state.
 */
#include "exact_copy.h"
#include "sdp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Shaped like a libdatachannel / node-datachannel offer: ICE and DTLS
// attributes at session level, an inline host candidate and
// end-of-candidates.
const char kLibdatachannelOffer[] = "v=0\r\n"
                                    "o=rtc 2890764322 0 IN IP4 127.0.0.1\r\n"
                                    "s=-\r\n"
                                    "t=0 0\r\n"
                                    "a=group:BUNDLE 0\r\n"
                                    "a=group:LS 0\r\n"
                                    "a=msid-semantic:WMS *\r\n"
                                    "a=setup:actpass\r\n"
                                    "a=ice-ufrag:Xk3r\r\n"
                                    "a=ice-pwd:8gRLUTbsZ4P0lv9oJ+DAad\r\n"
                                    "a=ice-options:ice2,trickle\r\n"
                                    "a=fingerprint:sha-256 3F:9A:01:C4:55:7B:E2:10:8D:6E:4F:22:91:AB:CD:EF:"
                                    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
                                    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                    "c=IN IP4 0.0.0.0\r\n"
                                    "a=mid:0\r\n"
                                    "a=sendrecv\r\n"
                                    "a=sctp-port:5000\r\n"
                                    "a=max-message-size:262144\r\n"
                                    "a=candidate:1 1 UDP 2122317823 192.168.1.20 40000 typ host\r\n"
                                    "a=candidate:2 1 UDP 2122317567 2001:db8::5 40000 typ host\r\n"
                                    "a=end-of-candidates\r\n";

// Shaped like a Chromium answer: everything at media level, mDNS and TCP
// candidates inline, lower-case hex in the fingerprint, extra lines we
// don't use.
const char kChromiumAnswer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE data\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:3431502934 1 udp 2113937151 2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local "
    "61723 typ host generation 0 network-cost 999\r\n"
    "a=candidate:4233069003 1 tcp 1518157055 2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local 9 "
    "typ host tcptype active generation 0 network-cost 999\r\n"
    "a=candidate:842163049 2 udp 1677729535 203.0.113.7 54400 typ srflx raddr 0.0.0.0 rport "
    "0 generation 0\r\n"
    "a=ice-ufrag:EsAw\r\n"
    "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 d2:fa:0e:3c:41:7a:b6:55:90:12:34:56:78:9a:bc:de:"
    "f0:0f:1e:2d:3c:4b:5a:69:78:87:96:a5:b4:c3:d2:e1\r\n"
    "a=setup:active\r\n"
    "a=mid:data\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// Parses from a heap block of exactly the text's size, so that
// AddressSanitizer flags any read past the end.
SdpResult parse_exact(const std::string& text, SdpDescription* out) {
    std::unique_ptr<char[]> copy = exact_copy(text.data(), text.size());
    // The length is passed explicitly, so the parser has to stop at `text.size()` and not look for
    // a terminator.
    return sdp_parse(copy.get(), text.size(), out);
}

// Heap-allocates the record and returns it even when the parse fails.
std::unique_ptr<SdpDescription> parse_ok(const std::string& text) {
    auto d = std::make_unique<SdpDescription>();
    SdpResult result = parse_exact(text, d.get());
    // This check is non-fatal, so after a failed parse the caller's checks still run against
    // whatever the parser left in the record.
    EXPECT_EQ(result, SDP_OK) << sdp_result_name(result);
    return d;
}

// Replaces only the first occurrence of `from`; later ones stay as they are.
std::string replace(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    // A missing pattern records a failure and returns the text unchanged, so a case whose pattern
    // went stale fails loudly instead of quietly testing the unmodified sample.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Drops every carriage return, including any inside values; neither sample has one there.
std::string lf_only(std::string text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') {
            out += c;
        }
    }
    return out;
}

// The offer keeps its credentials, setup and fingerprint at session level, and the parser must
// still attach them to the data section.
TEST(SdpParse, LibdatachannelOffer) {
    auto d = parse_ok(kLibdatachannelOffer);
    EXPECT_STREQ(d->mid, "0");
    EXPECT_STREQ(d->ice_ufrag, "Xk3r");
    EXPECT_STREQ(d->ice_pwd, "8gRLUTbsZ4P0lv9oJ+DAad");
    EXPECT_EQ(d->setup, SDP_SETUP_ACTPASS);
    EXPECT_EQ(d->fingerprint.hash, SDP_HASH_SHA256);
    ASSERT_EQ(d->fingerprint.digest_size, 32u);
    EXPECT_EQ(d->fingerprint.digest[0], 0x3F);
    EXPECT_EQ(d->fingerprint.digest[1], 0x9A);
    EXPECT_EQ(d->fingerprint.digest[31], 0xFF);
    EXPECT_EQ(d->sctp_port, 5000);
    EXPECT_EQ(d->max_message_size, 262144u);
    // Both host candidates are kept; the second has an IPv6 literal and is classified as IPv6.
    ASSERT_EQ(d->candidate_count, 2u);
    EXPECT_STREQ(d->candidates[0].address, "192.168.1.20");
    EXPECT_EQ(d->candidates[1].address_kind, CANDIDATE_ADDRESS_IPV6);
    EXPECT_TRUE(d->end_of_candidates);
}

TEST(SdpParse, ChromiumAnswer) {
    // The fingerprint hex here is lower case, yet the first byte is checked as 0xD2, so hex digits
    // are read case-insensitively.
    auto d = parse_ok(kChromiumAnswer);
    EXPECT_STREQ(d->mid, "data");
    EXPECT_STREQ(d->ice_ufrag, "EsAw");
    EXPECT_STREQ(d->ice_pwd, "P2uYro0UCOQ4zxjKXaWCBui1");
    EXPECT_EQ(d->setup, SDP_SETUP_ACTIVE);
    EXPECT_EQ(d->fingerprint.digest[0], 0xD2);
    EXPECT_EQ(d->fingerprint.digest[31], 0xE1);
    // TCP and component 2 are dropped; the mDNS host candidate stays,
    // marked so the ICE agent can pass it over.
    ASSERT_EQ(d->candidate_count, 1u);
    EXPECT_EQ(d->candidates[0].address_kind, CANDIDATE_ADDRESS_MDNS);
    EXPECT_FALSE(d->end_of_candidates);
}

TEST(SdpParse, LineFeedsAloneWork) {
    auto d = parse_ok(lf_only(kChromiumAnswer));
    EXPECT_STREQ(d->ice_pwd, "P2uYro0UCOQ4zxjKXaWCBui1");
    EXPECT_EQ(d->candidate_count, 1u);
    // Without a final line end too.
    std::string text = lf_only(kLibdatachannelOffer);
    // Removes the final '\n', so the last line, a=end-of-candidates, ends at the buffer end with
    // no terminator and must still be recognised.
    text.pop_back();
    auto e = parse_ok(text);
    EXPECT_TRUE(e->end_of_candidates);
}

TEST(SdpParse, MediaLevelOverridesSessionLevel) {
    // The inserted lines follow a=mid:0, so they sit inside the media section. They override the
    // session-level ufrag, setup and fingerprint, while ice-pwd has no media-level line and keeps
    // its session value.
    std::string text = replace(kLibdatachannelOffer, "a=mid:0\r\n",
                               "a=mid:0\r\na=ice-ufrag:MediaUf\r\na=setup:passive\r\n"
                               "a=fingerprint:SHA-1 00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:"
                               "0e:0f:10:11:12:13\r\n");
    auto d = parse_ok(text);
    EXPECT_STREQ(d->ice_ufrag, "MediaUf");
    EXPECT_STREQ(d->ice_pwd, "8gRLUTbsZ4P0lv9oJ+DAad");  // from session level
    EXPECT_EQ(d->setup, SDP_SETUP_PASSIVE);
    // The hash name is written "SHA-1" in upper case and its 20-byte digest ends in 0x13, which
    // index 19 confirms.
    EXPECT_EQ(d->fingerprint.hash, SDP_HASH_SHA1);
    EXPECT_EQ(d->fingerprint.digest[19], 0x13);
}

TEST(SdpParse, OnlyTheFirstDataSectionCounts) {
    // An audio section before ours and a second data section after it: their
    // attributes must not leak into ours.
    std::string text = replace(kChromiumAnswer, "m=application",
                               "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio\r\n"
                               "a=ice-ufrag:AudioUf\r\nm=application");
    // The second data section is appended at the end with its own mid, ufrag and port 6000; none
    // of them may replace the first section's values.
    text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:second\r\n"
            "a=ice-ufrag:SecondUf\r\na=sctp-port:6000\r\n";
    auto d = parse_ok(text);
    EXPECT_STREQ(d->mid, "data");
    EXPECT_STREQ(d->ice_ufrag, "EsAw");
    EXPECT_EQ(d->sctp_port, 5000);
}

TEST(SdpParse, MaxMessageSizeAndPortDefaults) {
    struct Case {
        std::string line;
        uint32_t max_message_size;
        uint16_t sctp_port;
    };
    const Case cases[] = {
        {"", SDP_DEFAULT_MAX_MESSAGE_SIZE, SDP_DEFAULT_SCTP_PORT},
        {"a=max-message-size:0\r\n", 0, 5000},
        {"a=max-message-size:4294967295\r\na=sctp-port:65535\r\n", 4294967295u, 65535},
        {"a=sctp-port:1\r\n", 65536, 1},
    };
    // Each case removes the sctp-port line and puts its own line in place of max-message-size.
    // Case two shows the port defaults to 5000 when absent. Case four shows the size defaults to
    // 65536. A parsed size of 0 is stored as 0, unlike the send limit below.
    for (const Case& c : cases) {
        std::string text = replace(kChromiumAnswer, "a=sctp-port:5000\r\n", "");
        text = replace(text, "a=max-message-size:262144\r\n", c.line);
        auto d = parse_ok(text);
        EXPECT_EQ(d->max_message_size, c.max_message_size) << c.line;
        EXPECT_EQ(d->sctp_port, c.sctp_port) << c.line;
    }
}

// The send limit from the peer's a=max-message-size: 64 KiB when absent,
// no limit for 0, and never more than the 256 KiB we take in ourselves.
TEST(SdpParse, SendLimitFollowsMaxMessageSize) {
    struct Case {
        const char* line;
        uint32_t expected;
    };
    // A size of 0 yields 262144, the same cap that 262145 and 2^32-1 are cut down to; values from
    // 1 to 262144 pass through unchanged.
    const Case cases[] = {
        {"", 65536},
        {"a=max-message-size:0\r\n", 262144},
        {"a=max-message-size:1\r\n", 1},
        {"a=max-message-size:1000\r\n", 1000},
        {"a=max-message-size:262144\r\n", 262144},
        {"a=max-message-size:262145\r\n", 262144},
        {"a=max-message-size:4294967295\r\n", 262144},
    };
    for (const Case& c : cases) {
        auto d = parse_ok(replace(kChromiumAnswer, "a=max-message-size:262144\r\n", c.line));
        EXPECT_EQ(sdp_max_send_size(d.get()), c.expected) << c.line;
    }
}

TEST(SdpParse, FingerprintHashes) {
    struct Case {
        const char* name;
        size_t size;
        SdpHash hash;
    };
    const Case cases[] = {{"sha-1", 20, SDP_HASH_SHA1},
                          {"SHA-224", 28, SDP_HASH_SHA224},
                          {"Sha-256", 32, SDP_HASH_SHA256},
                          {"sha-384", 48, SDP_HASH_SHA384},
                          {"SHA-512", 64, SDP_HASH_SHA512}};
    for (const Case& c : cases) {
        std::string digest;
        // Builds a digest of `c.size` bytes, byte i being i*7 mod 256, in upper-case hex joined by
        // colons. For sha-1 the last byte, index 19, is 133, written "85".
        for (size_t i = 0; i < c.size; i++) {
            char byte[4];
            // The 4-byte buffer holds a colon, two hex digits and the terminator; the first byte
            // gets no colon.
            snprintf(byte, sizeof byte, i == 0 ? "%02X" : ":%02X", unsigned(i * 7 & 0xFF));
            digest += byte;
        }
        // `start` and `end` bound the fingerprint line without its CRLF, so the replacement keeps
        // the original line end.
        size_t start = std::string(kChromiumAnswer).find("a=fingerprint:");
        size_t end = std::string(kChromiumAnswer).find("\r\n", start);
        std::string text = kChromiumAnswer;
        text.replace(start, end - start, std::string("a=fingerprint:") + c.name + " " + digest);
        auto d = parse_ok(text);
        // The names mix upper, lower and title case, so the hash name must match
        // case-insensitively for all five hashes.
        EXPECT_EQ(d->fingerprint.hash, c.hash) << c.name;
        EXPECT_EQ(d->fingerprint.digest_size, c.size);
        EXPECT_EQ(sdp_hash_size(c.hash), c.size);
        EXPECT_EQ(d->fingerprint.digest[c.size - 1], uint8_t((c.size - 1) * 7));
    }
}

TEST(SdpParse, RejectsDescriptionsWeCannotUse) {
    const std::string answer = kChromiumAnswer;
    // Cuts out the whole fingerprint line, its CRLF included (the +2), so the "no fingerprint"
    // case leaves no empty line behind.
    const std::string fingerprint_line =
        answer.substr(answer.find("a=fingerprint:"),
                      answer.find("\r\n", answer.find("a=fingerprint:")) - answer.find("a=fingerprint:") + 2);
    struct Case {
        const char* name;
        std::string text;
        SdpResult expected;
    };
    // Each case changes one thing in the answer. The structural failures are no SDP, no usable
    // application section, missing credentials and missing or unsupported fingerprint. Malformed
    // values of known attributes give SDP_ERR_BAD_ATTRIBUTE. An md5 fingerprint counts as having
    // no fingerprint, not as a bad attribute.
    const Case cases[] = {
        {"empty", "", SDP_ERR_NOT_SDP},
        {"no version line", answer.substr(5), SDP_ERR_NOT_SDP},
        {"version 1", replace(answer, "v=0", "v=1"), SDP_ERR_NOT_SDP},
        {"no m-line", answer.substr(0, answer.find("m=application")), SDP_ERR_NO_APPLICATION},
        {"audio only",
         replace(answer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                 "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
         SDP_ERR_NO_APPLICATION},
        {"rejected section", replace(answer, "m=application 9", "m=application 0"), SDP_ERR_NO_APPLICATION},
        {"not SCTP", replace(answer, "UDP/DTLS/SCTP", "RTP/AVP"), SDP_ERR_NO_APPLICATION},
        {"no ufrag", replace(answer, "a=ice-ufrag:EsAw\r\n", ""), SDP_ERR_NO_CREDENTIALS},
        {"no pwd", replace(answer, "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n", ""), SDP_ERR_NO_CREDENTIALS},
        {"no fingerprint", replace(answer, fingerprint_line, ""), SDP_ERR_NO_FINGERPRINT},
        {"md5 fingerprint only", replace(answer, "a=fingerprint:sha-256", "a=fingerprint:md5"),
         SDP_ERR_NO_FINGERPRINT},
        {"short digest", replace(answer, ":d2:e1\r\n", ":d2\r\n"), SDP_ERR_BAD_ATTRIBUTE},
        {"bad hex", replace(answer, "d2:fa", "d2:fg"), SDP_ERR_BAD_ATTRIBUTE},
        {"bad separator", replace(answer, "d2:fa", "d2-fa"), SDP_ERR_BAD_ATTRIBUTE},
        {"empty ufrag", replace(answer, "a=ice-ufrag:EsAw", "a=ice-ufrag:"), SDP_ERR_BAD_ATTRIBUTE},
        {"ufrag with bad char", replace(answer, "a=ice-ufrag:EsAw", "a=ice-ufrag:Es;w"),
         SDP_ERR_BAD_ATTRIBUTE},
        {"bad setup", replace(answer, "a=setup:active", "a=setup:sideways"), SDP_ERR_BAD_ATTRIBUTE},
        {"sctp-port 0", replace(answer, "a=sctp-port:5000", "a=sctp-port:0"), SDP_ERR_BAD_ATTRIBUTE},
        {"sctp-port 65536", replace(answer, "a=sctp-port:5000", "a=sctp-port:65536"), SDP_ERR_BAD_ATTRIBUTE},
        {"sctp-port text", replace(answer, "a=sctp-port:5000", "a=sctp-port:50x"), SDP_ERR_BAD_ATTRIBUTE},
        {"max-message-size 2^32",
         replace(answer, "a=max-message-size:262144", "a=max-message-size:4294967296"),
         SDP_ERR_BAD_ATTRIBUTE},
        {"max-message-size negative", replace(answer, "a=max-message-size:262144", "a=max-message-size:-1"),
         SDP_ERR_BAD_ATTRIBUTE},
        {"mid too long", replace(answer, "a=mid:data", "a=mid:" + std::string(33, 'm')),
         SDP_ERR_BAD_ATTRIBUTE},
        {"mid empty", replace(answer, "a=mid:data", "a=mid:"), SDP_ERR_BAD_ATTRIBUTE},
    };
    // Each case gets a fresh record, so no field survives from the previous case.
    for (const Case& c : cases) {
        SdpDescription d;
        EXPECT_EQ(parse_exact(c.text, &d), c.expected) << c.name;
    }
}

TEST(SdpParse, SizeBounds) {
    const std::string answer = kChromiumAnswer;
    SdpDescription d;
    // Credentials up to 256 characters.
    std::string text =
        replace(answer, "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1", "a=ice-pwd:" + std::string(256, 'p'));
    // A 256-character pwd is accepted and copied whole, so the record's field has room for 256
    // characters plus the terminator.
    ASSERT_EQ(parse_exact(text, &d), SDP_OK);
    EXPECT_EQ(strlen(d.ice_pwd), 256u);
    text = replace(answer, "a=ice-ufrag:EsAw", "a=ice-ufrag:" + std::string(257, 'u'));
    EXPECT_EQ(parse_exact(text, &d), SDP_ERR_BAD_ATTRIBUTE);

    // Lines up to 1 KiB (line end not counted), unknown ones included.
    std::string line = "a=x-unknown:";
    // Pads the unknown line to exactly SDP_MAX_LINE characters; one more 'z' makes the next parse
    // fail.
    line += std::string(SDP_MAX_LINE - line.size(), 'z');
    EXPECT_EQ(parse_exact(answer + line + "\r\n", &d), SDP_OK);
    EXPECT_EQ(parse_exact(answer + line + "z\r\n", &d), SDP_ERR_LINE_TOO_LONG);

    // The whole text up to 64 KiB.
    std::string filler;
    // Each filler line is 99 bytes: 11 for "a=x-filler:", 86 fill bytes and CRLF. The loop stops
    // with 2 to 100 bytes left, which the 'g' run and a final CRLF make up exactly.
    while (answer.size() + filler.size() + 100 < SDP_MAX_SIZE) {
        filler += "a=x-filler:" + std::string(86, 'f') + "\r\n";
    }
    std::string big = answer + filler;
    while (big.size() < SDP_MAX_SIZE - 2) {
        big += 'g';
    }
    big += "\r\n";
    ASSERT_EQ(big.size(), SDP_MAX_SIZE);
    EXPECT_EQ(parse_exact(big, &d), SDP_OK);
    // A single extra byte past SDP_MAX_SIZE turns success into SDP_ERR_TOO_LONG.
    EXPECT_EQ(parse_exact(big + "\n", &d), SDP_ERR_TOO_LONG);
}

// RFC 4145 section 4: role = "active" / "passive" / "actpass" / "holdconn",
// ABNF literals and so case-insensitive (RFC 5234 section 2.3).
TEST(SdpParse, SetupRoles) {
    struct Case {
        const char* value;
        SdpSetup expected;
    };
    // The last two rows use upper and mixed case to check that role names match
    // case-insensitively.
    const Case cases[] = {
        {"active", SDP_SETUP_ACTIVE},     {"passive", SDP_SETUP_PASSIVE}, {"actpass", SDP_SETUP_ACTPASS},
        {"holdconn", SDP_SETUP_HOLDCONN}, {"ACTIVE", SDP_SETUP_ACTIVE},   {"ActPass", SDP_SETUP_ACTPASS},
    };
    for (const Case& c : cases) {
        auto d = parse_ok(replace(kChromiumAnswer, "a=setup:active", std::string("a=setup:") + c.value));
        EXPECT_EQ(d->setup, c.expected) << c.value;
    }
    SdpDescription d;
    // An empty value and the prefix "activ" are both refused, so a role must match a whole name,
    // not just begin one.
    EXPECT_EQ(parse_exact(replace(kChromiumAnswer, "a=setup:active", "a=setup:"), &d), SDP_ERR_BAD_ATTRIBUTE);
    EXPECT_EQ(parse_exact(replace(kChromiumAnswer, "a=setup:active", "a=setup:activ"), &d),
              SDP_ERR_BAD_ATTRIBUTE);
}

// a=mid takes an identification-tag (RFC 5888), a token of RFC 8866
// section 9: visible ASCII except "(),/:;<=>?@[\]. Every character on
// either side of that line, one at a time.
TEST(SdpParse, MidIsAToken) {
    const std::string answer = kChromiumAnswer;
    // The accepted set lists the boundaries of each range, 0 and 9, A and Z, a and z, next to
    // every allowed punctuation mark.
    const char accepted[] = "!#$%&'*+-.^_`{|}~09AZaz";
    const char refused[] = "\"(),/:;<=>?@[\\]";
    for (const char* c = accepted; *c != '\0'; c++) {
        // Each mid is "m" followed by one test character, so only that character decides the
        // result.
        std::string mid = std::string("m") + *c;
        SdpDescription d;
        EXPECT_EQ(parse_exact(replace(answer, "a=mid:data", "a=mid:" + mid), &d), SDP_OK) << mid;
        // Also checks that the accepted mid is copied unchanged.
        EXPECT_EQ(d.mid, mid);
    }
    for (const char* c = refused; *c != '\0'; c++) {
        std::string mid = std::string("m") + *c;
        SdpDescription d;
        EXPECT_EQ(parse_exact(replace(answer, "a=mid:data", "a=mid:" + mid), &d), SDP_ERR_BAD_ATTRIBUTE)
            << mid;
    }
}

// RFC 8839 section 5.4: ufrag = 4*256ice-char, pwd = 22*256ice-char. The
// lower bounds are what carries the 24 and 128 bits of randomness the
// short-term credentials rely on.
TEST(SdpParse, CredentialLengthBounds) {
    const std::string answer = kChromiumAnswer;
    struct Case {
        const char* attribute;
        const char* current;
        size_t length;
        SdpResult expected;
    };
    const Case cases[] = {
        {"a=ice-ufrag:", "EsAw", 3, SDP_ERR_BAD_ATTRIBUTE},
        {"a=ice-ufrag:", "EsAw", 4, SDP_OK},
        {"a=ice-ufrag:", "EsAw", 256, SDP_OK},
        {"a=ice-ufrag:", "EsAw", 257, SDP_ERR_BAD_ATTRIBUTE},
        {"a=ice-pwd:", "P2uYro0UCOQ4zxjKXaWCBui1", 21, SDP_ERR_BAD_ATTRIBUTE},
        {"a=ice-pwd:", "P2uYro0UCOQ4zxjKXaWCBui1", 22, SDP_OK},
        {"a=ice-pwd:", "P2uYro0UCOQ4zxjKXaWCBui1", 256, SDP_OK},
        {"a=ice-pwd:", "P2uYro0UCOQ4zxjKXaWCBui1", 257, SDP_ERR_BAD_ATTRIBUTE},
    };
    for (const Case& c : cases) {
        // Each case swaps the current value for a run of 'k' of the given length, testing one
        // below, at, and one above each bound.
        std::string value(c.length, 'k');
        std::string text =
            replace(answer, std::string(c.attribute) + c.current, std::string(c.attribute) + value);
        SdpDescription d;
        EXPECT_EQ(parse_exact(text, &d), c.expected) << c.attribute << c.length;
    }
}

TEST(SdpParse, KeepsAtMost32Candidates) {
    std::string candidates;
    // Appends 40 valid host candidates after the answer's own; with the mDNS candidate already
    // kept, the first 31 of them fill the list to 32.
    for (int i = 0; i < 40; i++) {
        candidates += "a=candidate:" + std::to_string(i) + " 1 udp 100 10.0.0." + std::to_string(i + 1) +
                      " 5000 typ host\r\n";
    }
    // A malformed candidate placed after the cap must not make the parse fail.
    candidates += "a=candidate:broken line\r\n";
    std::string text = std::string(kChromiumAnswer) + candidates;
    auto d = parse_ok(text);
    ASSERT_EQ(d->candidate_count, SDP_MAX_CANDIDATES);
    EXPECT_STREQ(d->candidates[0].address, "2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local");
    // Slot 31 holds the 31st appended candidate, i = 30, whose address is 10.0.0.31.
    EXPECT_STREQ(d->candidates[31].address, "10.0.0.31");
}

TEST(SdpParse, EveryTruncationIsCleanOrShorterValid) {
    const char* samples[] = {kLibdatachannelOffer, kChromiumAnswer};
    for (const char* sample : samples) {
        std::string full = sample;
        // No cut before the end of the last line that the parse needs can
        // succeed: the fingerprint digest must be whole, and the
        // credentials need at least one character.
        size_t needed = full.find("\r\n", full.find("a=fingerprint:"));
        // `needed` is the largest of four positions: the end of the fingerprint digest, one
        // character into ufrag, one into pwd, and the end of the m-line's protocol field.
        needed = std::max(needed, full.find("a=ice-ufrag:") + strlen("a=ice-ufrag:") + 1);
        needed = std::max(needed, full.find("a=ice-pwd:") + strlen("a=ice-pwd:") + 1);
        needed = std::max(needed, full.find("m=application") + strlen("m=application 9 UDP/DTLS/SCTP"));
        // Every prefix is tried, from 0 up to the full length. Below `needed` the parse must fail.
        // At or above it, a success must still carry a non-empty ufrag and a hash, so a cut can
        // never yield a half-filled record reported as valid.
        for (size_t cut = 0; cut <= full.size(); cut++) {
            SdpDescription d;
            SdpResult result = parse_exact(full.substr(0, cut), &d);
            if (cut < needed) {
                EXPECT_NE(result, SDP_OK) << "cut at " << cut;
            } else if (result == SDP_OK) {
                EXPECT_GT(strlen(d.ice_ufrag), 0u);
                EXPECT_NE(d.fingerprint.hash, SDP_HASH_NONE);
            }
        }
        SdpDescription d;
        EXPECT_EQ(parse_exact(full, &d), SDP_OK);
    }
}

// Builds a record meant to pass `sdp_write`'s checks. Zero-initialising leaves no candidates and
// end_of_candidates false. The `strcpy` calls rely on `mid` fitting the record's buffer.
SdpDescription local_description(SdpSetup setup, const char* mid) {
    SdpDescription d = {};
    strcpy(d.mid, mid);
    strcpy(d.ice_ufrag, "abcdEFGH");
    strcpy(d.ice_pwd, "0123456789+/abcdefghijkl");
    d.fingerprint.hash = SDP_HASH_SHA256;
    d.fingerprint.digest_size = 32;
    for (int i = 0; i < 32; i++) {
        // Byte i is i*8+1, so the digest runs 0x01, 0x09, 0x11 and so on to 0xF9 at index 31, as
        // the expected offer text shows.
        d.fingerprint.digest[i] = uint8_t(i * 8 + 1);
    }
    d.setup = setup;
    d.sctp_port = 5000;
    d.max_message_size = 262144;
    return d;
}

TEST(SdpWrite, OfferIsExactlyOurFormat) {
    SdpDescription d = local_description(SDP_SETUP_ACTPASS, "0");
    char out[4096];
    size_t size = 0;
    // The session id 1234567890123 appears verbatim as the second field of the o= line.
    ASSERT_EQ(sdp_write(&d, 1234567890123ull, out, sizeof out, &size), SDP_OK);
    const char* expected =
        "v=0\r\n"
        "o=- 1234567890123 0 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=mid:0\r\n"
        "a=ice-ufrag:abcdEFGH\r\n"
        "a=ice-pwd:0123456789+/abcdefghijkl\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 01:09:11:19:21:29:31:39:41:49:51:59:61:69:71:79:81:89:91:99:"
        "A1:A9:B1:B9:C1:C9:D1:D9:E1:E9:F1:F9\r\n"
        "a=setup:actpass\r\n"
        "a=sctp-port:5000\r\n"
        "a=max-message-size:262144\r\n";
    // The record has no candidates and end_of_candidates is false, so the output has neither
    // candidate lines nor a=end-of-candidates. `size` equals the string length, so it excludes the
    // terminator.
    EXPECT_STREQ(out, expected);
    EXPECT_EQ(size, strlen(expected));
}

TEST(SdpWrite, AnswerEchoesTheMidAndRoundTrips) {
    auto offer = parse_ok(kChromiumAnswer);  // any remote description with mid "data"
    SdpDescription d = local_description(SDP_SETUP_ACTIVE, offer->mid);
    d.candidate_count = 1;
    Candidate& c = d.candidates[0];
    strcpy(c.foundation, "1");
    c.component = 1;
    // The expected line pins this priority at 2130706431, which is 126·2^24 + 65535·2^8 + 255,
    // host preference 126 and local preference 65535 under the ICE priority formula for component
    // 1.
    c.priority = candidate_host_priority(65535);
    c.type = CANDIDATE_TYPE_HOST;
    strcpy(c.address, "192.168.1.20");
    c.port = 40000;
    d.end_of_candidates = true;
    char out[4096];
    size_t size = 0;
    ASSERT_EQ(sdp_write(&d, 7, out, sizeof out, &size), SDP_OK);
    std::string text = out;
    EXPECT_NE(text.find("a=group:BUNDLE data\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=candidate:1 1 UDP 2130706431 192.168.1.20 40000 typ host\r\n"
                        "a=end-of-candidates\r\n"),
              std::string::npos);

    // Parses the written answer back; the mid, credentials, setup, full fingerprint, size limit
    // and candidate must all survive.
    auto back = parse_ok(text);
    EXPECT_STREQ(back->mid, "data");
    EXPECT_STREQ(back->ice_ufrag, d.ice_ufrag);
    EXPECT_STREQ(back->ice_pwd, d.ice_pwd);
    EXPECT_EQ(back->setup, SDP_SETUP_ACTIVE);
    // Compares the whole fingerprint struct bytewise, hash, size and any unused digest bytes
    // included. This works because `local_description` zero-fills them.
    EXPECT_EQ(memcmp(&back->fingerprint, &d.fingerprint, sizeof d.fingerprint), 0);
    EXPECT_EQ(back->max_message_size, 262144u);
    ASSERT_EQ(back->candidate_count, 1u);
    EXPECT_EQ(back->candidates[0].port, 40000);
    EXPECT_TRUE(back->end_of_candidates);
}

TEST(SdpWrite, EveryShortBufferIsRefused) {
    SdpDescription d = local_description(SDP_SETUP_ACTPASS, "0");
    char full[4096];
    size_t size = 0;
    ASSERT_EQ(sdp_write(&d, 1, full, sizeof full, &size), SDP_OK);
    // Capacities run from 0 up to `size` itself. Even a buffer that fits the text but not its
    // terminator is refused, and `written` must be reset from 99 to 0 on each failure.
    for (size_t capacity = 0; capacity <= size; capacity++) {
        std::unique_ptr<char[]> out = exact_block<char>(capacity);
        size_t written = 99;
        EXPECT_EQ(sdp_write(&d, 1, out.get(), capacity, &written), SDP_ERR_BUFFER_TOO_SMALL) << capacity;
        EXPECT_EQ(written, 0u);
    }
    char exact[4096];
    // `size + 1` bytes, text plus terminator, is the smallest capacity that succeeds.
    EXPECT_EQ(sdp_write(&d, 1, exact, size + 1, &size), SDP_OK);
}

TEST(SdpWrite, RefusesInvalidRecords) {
    struct Case {
        const char* name;
        void (*spoil)(SdpDescription*);
    };
    const Case cases[] = {
        {"no setup", [](SdpDescription* d) { d->setup = SDP_SETUP_NONE; }},
        {"holdconn", [](SdpDescription* d) { d->setup = SDP_SETUP_HOLDCONN; }},
        {"empty mid", [](SdpDescription* d) { d->mid[0] = '\0'; }},
        {"mid with blank", [](SdpDescription* d) { strcpy(d->mid, "a b"); }},
        {"pwd with blank", [](SdpDescription* d) { strcpy(d->ice_pwd, "has space"); }},
        {"ufrag of 3", [](SdpDescription* d) { strcpy(d->ice_ufrag, "abc"); }},
        {"pwd of 21", [](SdpDescription* d) { d->ice_pwd[21] = '\0'; }},
        {"no hash", [](SdpDescription* d) { d->fingerprint.hash = SDP_HASH_NONE; }},
        {"digest size of another hash", [](SdpDescription* d) { d->fingerprint.digest_size = 20; }},
        {"sctp-port 0", [](SdpDescription* d) { d->sctp_port = 0; }},
        // An all-zero candidate is not writable.
        {"empty candidate", [](SdpDescription* d) { d->candidate_count = 1; }},
        {"too many candidates", [](SdpDescription* d) { d->candidate_count = SDP_MAX_CANDIDATES + 1; }},
    };
    // The unmodified record must be written successfully first, so each case's failure can be
    // traced to its single change.
    SdpDescription good = local_description(SDP_SETUP_ACTPASS, "0");
    char out[4096];
    size_t size = 0;
    ASSERT_EQ(sdp_write(&good, 1, out, sizeof out, &size), SDP_OK);
    for (const Case& c : cases) {
        // Copies the good record and spoils one field, so the cases stay independent.
        SdpDescription d = good;
        c.spoil(&d);
        // Presets `size` to 99 so the check below proves the failure path writes 0 to it.
        size = 99;
        EXPECT_EQ(sdp_write(&d, 1, out, sizeof out, &size), SDP_ERR_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
    }
}

TEST(SdpCredentials, LengthsAlphabetAndFreshness) {
    // Each buffer has one byte beyond the size constant for the terminator; the checks below
    // expect 8 and 24 characters.
    char ufrag[SDP_UFRAG_SIZE + 1];
    char pwd[SDP_PWD_SIZE + 1];
    char ufrag2[SDP_UFRAG_SIZE + 1];
    char pwd2[SDP_PWD_SIZE + 1];
    ASSERT_TRUE(sdp_generate_credentials(ufrag, pwd));
    ASSERT_TRUE(sdp_generate_credentials(ufrag2, pwd2));
    EXPECT_EQ(strlen(ufrag), 8u);
    EXPECT_EQ(strlen(pwd), 24u);
    // Both credentials must use only letters, digits, '+' and '/'.
    EXPECT_EQ(strspn(pwd, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 24u);
    EXPECT_EQ(strspn(ufrag, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), 8u);
    // Only the passwords of the two calls are compared; two equal 24-character passwords would
    // mean the generator is not producing fresh values.
    EXPECT_STRNE(pwd, pwd2);
}

}  // namespace
