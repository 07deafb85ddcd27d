/*
 * Tests the candidate line parser, the host priority helper and the line writer. Parse tests run
 * each line through parse_exact, which hands the parser a heap block of exactly the line's length,
 * so AddressSanitizer reports any read past the end. Accepted lines are checked field by field,
 * and numeric addresses are also compared with inet_pton's binary form. Rejected lines are checked
 * for their specific CandidateResult, and for an untouched port. The writer tests check the
 * priority arithmetic, a write then parse round trip, the buffer size boundary, and the refusal of
 * records that would print a bad line.
 */
#include "candidate.h"
#include "exact_copy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Parses from a heap block of exactly the line's size (no NUL), so that
// AddressSanitizer flags any read past the end.
CandidateResult parse_exact(const std::string& line, Candidate* out) {
    std::unique_ptr<char[]> copy = exact_copy(line.data(), line.size());
    // The length comes from the std::string because the copy has no terminator; an empty line
    // arrives as length zero, which the empty prefix case below depends on.
    return candidate_parse(copy.get(), line.size(), out);
}

// Each case lists the values the parser must pull out of one real-world line: foundation and
// address as text, priority and port as numbers, plus the type and the address kind.
TEST(CandidateParse, AcceptsWhatPeersSend) {
    struct Case {
        const char* line;
        const char* foundation;
        uint32_t priority;
        CandidateType type;
        CandidateAddressKind kind;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        // Chromium, lower-case transport and its extensions.
        {"candidate:842163049 1 udp 1677729535 203.0.113.7 54400 typ srflx raddr 0.0.0.0 "
         "rport 0 generation 0 ufrag EsAw network-id 1 network-cost 10",
         "842163049", 1677729535, CANDIDATE_TYPE_SRFLX, CANDIDATE_ADDRESS_IPV4, "203.0.113.7", 54400},
        // Chromium's mDNS-hidden host candidate.
        {"a=candidate:3431502934 1 udp 2113937151 2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local "
         "61723 typ host generation 0 network-cost 999",
         "3431502934", 2113937151, CANDIDATE_TYPE_HOST, CANDIDATE_ADDRESS_MDNS,
         "2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local", 61723},
        // libdatachannel style, upper-case transport, CRLF left on.
        {"a=candidate:1 1 UDP 2122317823 192.168.1.20 40000 typ host\r\n", "1", 2122317823,
         CANDIDATE_TYPE_HOST, CANDIDATE_ADDRESS_IPV4, "192.168.1.20", 40000},
        {"candidate:2 1 UDP 2122317567 2001:db8::5 40000 typ host", "2", 2122317567, CANDIDATE_TYPE_HOST,
         CANDIDATE_ADDRESS_IPV6, "2001:db8::5", 40000},
        // The game server's extra host candidates may carry a host name.
        {"a=candidate:90 1 UDP 2130706431 game.example.org 3478 typ host", "90", 2130706431,
         CANDIDATE_TYPE_HOST, CANDIDATE_ADDRESS_HOSTNAME, "game.example.org", 3478},
        {"candidate:a+/Z 1 Udp 1 relay.example 1 typ relay", "a+/Z", 1, CANDIDATE_TYPE_RELAY,
         CANDIDATE_ADDRESS_HOSTNAME, "relay.example", 1},
        {"candidate:7 1 udp 7 10.0.0.1 65535 typ prflx", "7", 7, CANDIDATE_TYPE_PRFLX, CANDIDATE_ADDRESS_IPV4,
         "10.0.0.1", 65535},
        {"candidate:8 1 udp 8 HOST.LOCAL 5 typ host", "8", 8, CANDIDATE_TYPE_HOST, CANDIDATE_ADDRESS_MDNS,
         "HOST.LOCAL", 5},
        // "typ" and the type names are ABNF literals: any case (RFC 5234
        // section 2.3).
        {"candidate:9 1 udp 9 10.0.0.9 9 TYP Srflx", "9", 9, CANDIDATE_TYPE_SRFLX, CANDIDATE_ADDRESS_IPV4,
         "10.0.0.9", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Candidate candidate;
        ASSERT_EQ(parse_exact(c.line, &candidate), CANDIDATE_OK);
        EXPECT_STREQ(candidate.foundation, c.foundation);
        // Every accepted case is component 1 because component 2 lines are skipped, as the next
        // test shows.
        EXPECT_EQ(candidate.component, 1);
        EXPECT_EQ(candidate.priority, c.priority);
        EXPECT_EQ(candidate.type, c.type);
        EXPECT_EQ(candidate.address_kind, c.kind);
        EXPECT_STREQ(candidate.address, c.address);
        EXPECT_EQ(candidate.port, c.port);
        // inet_pton writes 4 bytes for IPv4 or 16 for IPv6 into a zeroed 16-byte buffer. Comparing
        // all 16 bytes therefore also requires the parser to leave bytes 4 to 15 zero for IPv4.
        // Host names and mDNS names have no binary form and skip this check.
        if (c.kind == CANDIDATE_ADDRESS_IPV4 || c.kind == CANDIDATE_ADDRESS_IPV6) {
            uint8_t expected[16] = {};
            inet_pton(c.kind == CANDIDATE_ADDRESS_IPV4 ? AF_INET : AF_INET6, c.address, expected);
            EXPECT_EQ(memcmp(candidate.ip, expected, sizeof expected), 0);
        }
    }
}

// SKIP results mark well-formed lines the caller can't use (TCP transports, component 2, an
// unknown type), while ERR results name the malformed field.
TEST(CandidateParse, SortsOutUnusableAndMalformedLines) {
    struct Case {
        const char* line;
        CandidateResult expected;
    };
    // The bounds these cases pin down: the foundation has at most 32 characters (33 digits fail)
    // and no underscore; the component runs from 1 to 256; the priority from 1 to 2147483647; the
    // port from 1 to 65535. The "candidate" prefix is matched case-sensitively, unlike "typ". A
    // blank right after the colon counts as an empty foundation.
    const Case cases[] = {
        {"candidate:1 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active generation 0",
         CANDIDATE_SKIP_TRANSPORT},
        {"candidate:1 1 TCP 1518280447 192.168.1.5 9 typ host tcptype passive", CANDIDATE_SKIP_TRANSPORT},
        {"candidate:1 1 ssltcp 1 192.168.1.5 443 typ relay", CANDIDATE_SKIP_TRANSPORT},
        {"candidate:1 2 udp 2122260222 192.168.1.5 50001 typ host", CANDIDATE_SKIP_COMPONENT},
        {"candidate:1 1 udp 2122260222 192.168.1.5 50001 typ mystery", CANDIDATE_SKIP_TYPE},
        {"", CANDIDATE_ERR_PREFIX},
        {"a=candidate", CANDIDATE_ERR_PREFIX},
        {"a=Candidate:1 1 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_PREFIX},
        {"m=candidate:1 1 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_PREFIX},
        {"candidate: 1 1 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_FOUNDATION},
        {"candidate:1 1 udp 1 1.2.3.4 5 typ", CANDIDATE_ERR_FIELD_MISSING},
        {"candidate:1 1 udp 1 1.2.3.4 5", CANDIDATE_ERR_FIELD_MISSING},
        {"candidate:", CANDIDATE_ERR_FIELD_MISSING},
        {"candidate:abc_def 1 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_FOUNDATION},
        {"candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_FOUNDATION},
        {"candidate:1 0 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_COMPONENT},
        {"candidate:1 257 udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_COMPONENT},
        {"candidate:1 x udp 1 1.2.3.4 5 typ host", CANDIDATE_ERR_COMPONENT},
        {"candidate:1 1 udp 0 1.2.3.4 5 typ host", CANDIDATE_ERR_PRIORITY},
        {"candidate:1 1 udp 2147483648 1.2.3.4 5 typ host", CANDIDATE_ERR_PRIORITY},
        {"candidate:1 1 udp 99999999999 1.2.3.4 5 typ host", CANDIDATE_ERR_PRIORITY},
        {"candidate:1 1 udp -5 1.2.3.4 5 typ host", CANDIDATE_ERR_PRIORITY},
        {"candidate:1 1 udp 1 1.2.3.256 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 1.2.3 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 2001:db8:::1 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 fe80::1%eth0 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 bad_name.example 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 -bad.example 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 a..b 5 typ host", CANDIDATE_ERR_ADDRESS},
        {"candidate:1 1 udp 1 1.2.3.4 0 typ host", CANDIDATE_ERR_PORT},
        {"candidate:1 1 udp 1 1.2.3.4 65536 typ host", CANDIDATE_ERR_PORT},
        {"candidate:1 1 udp 1 1.2.3.4 5x typ host", CANDIDATE_ERR_PORT},
        {"candidate:1 1 udp 1 1.2.3.4 5 type host", CANDIDATE_ERR_TYP},
        {"candidate:1 1 udp 1 1.2.3.4 5 ty host", CANDIDATE_ERR_TYP},
        {"candidate:1 1 udp 1 1.2.3.4 5 host typ", CANDIDATE_ERR_TYP},
    };
    for (const Case& c : cases) {
        Candidate candidate;
        // Filling the record with 0x5a bytes makes any write visible: the port reads 0x5a5a only
        // if the parser never stored one.
        memset(&candidate, 0x5a, sizeof candidate);
        EXPECT_EQ(parse_exact(c.line, &candidate), c.expected) << c.line;
        // Nothing is filled in unless the line is usable.
        EXPECT_EQ(candidate.port, 0x5a5a) << c.line;
    }
}

TEST(CandidateParse, BoundsLengths) {
    std::string label(63, 'a');
    // Three 63-character labels, one 61-character label and three dots give 189 + 61 + 3 = 253,
    // the longest name accepted. One more letter (254) must fail, as must a single 64-character
    // label even though that whole name is short.
    std::string name = label + "." + label + "." + label + "." + std::string(61, 'b');
    ASSERT_EQ(name.size(), 253u);
    Candidate candidate;
    EXPECT_EQ(parse_exact("candidate:1 1 udp 1 " + name + " 5 typ host", &candidate), CANDIDATE_OK);
    EXPECT_EQ(parse_exact("candidate:1 1 udp 1 " + name + "b 5 typ host", &candidate), CANDIDATE_ERR_ADDRESS);
    EXPECT_EQ(parse_exact("candidate:1 1 udp 1 " + std::string(64, 'a') + ".example 5 typ host", &candidate),
              CANDIDATE_ERR_ADDRESS);
    std::string line = "candidate:1 1 udp 1 1.2.3.4 5 typ host";
    // The padding is appended as an extension token " xyyy…", so the line stays valid while
    // exactly CANDIDATE_MAX_LINE long. One more byte must then give CANDIDATE_ERR_TOO_LONG rather
    // than a field error.
    std::string padded = line + " x" + std::string(CANDIDATE_MAX_LINE - line.size() - 2, 'y');
    ASSERT_EQ(padded.size(), CANDIDATE_MAX_LINE);
    EXPECT_EQ(parse_exact(padded, &candidate), CANDIDATE_OK);
    EXPECT_EQ(parse_exact(padded + "y", &candidate), CANDIDATE_ERR_TOO_LONG);
}

TEST(CandidateParse, EveryTruncationIsCleanOrShorterValid) {
    const char* lines[] = {
        "a=candidate:842163049 1 udp 1677729535 203.0.113.7 54400 typ srflx raddr 0.0.0.0 rport "
        "0 generation 0 ufrag EsAw network-id 1 network-cost 10",
        "candidate:2 1 UDP 2122317567 2001:db8::5 40000 typ host",
        "candidate:3 1 udp 2113937151 2b6e2d1c-7c4d-4f3a-9a77-5a2fb3c0b1de.local 61723 typ host",
    };
    for (const char* line : lines) {
        std::string full = line;
        // cut stops one short of the full length, so only proper prefixes are parsed, from empty
        // upward. Each prefix sits in its own exact-size block, so a parser that looks past the
        // cut is reported by AddressSanitizer whatever result it returns.
        for (size_t cut = 0; cut < full.size(); cut++) {
            Candidate candidate;
            CandidateResult result = parse_exact(full.substr(0, cut), &candidate);
            if (result == CANDIDATE_OK) {
                // Only a cut inside the extensions or the type's last letters
                // (which then is no known type) can leave a usable line.
                EXPECT_GE(cut, full.find(" typ ") + 5) << full.substr(0, cut);
            }
        }
    }
}

TEST(CandidateWrite, HostCandidatesRoundTrip) {
    // RFC 8445 section 5.1.2.1: type preference 126, the local preference,
    // 256 minus component 1. 2130706431 is the well-known top host priority.
    EXPECT_EQ(candidate_host_priority(65535), 2130706431u);
    // With type preference 126 and component 1, the priority is 126·2^24 + local·2^8 + 255. For
    // local 0 that is 2113929216 + 0 + 255 = 2113929471; local 65535 adds 16776960, giving
    // 2130706431.
    EXPECT_EQ(candidate_host_priority(0), 2113929471u);
    EXPECT_EQ(candidate_host_priority(1), 2113929727u);
    EXPECT_EQ(candidate_host_priority(32767), 2122317823u);

    Candidate candidate = {};
    strcpy(candidate.foundation, "1");
    candidate.component = 1;
    candidate.priority = candidate_host_priority(65535);
    candidate.type = CANDIDATE_TYPE_HOST;
    strcpy(candidate.address, "192.168.1.20");
    candidate.port = 40000;
    char line[CANDIDATE_MAX_WRITTEN];
    // The writer returns the line length without the terminator, as the strlen comparison below
    // confirms.
    int length = candidate_write(&candidate, line, sizeof line);
    ASSERT_GT(length, 0);
    // The transport is written as upper-case "UDP", the one spelling the parse tests accept
    // besides lower and mixed case.
    EXPECT_STREQ(line, "candidate:1 1 UDP 2130706431 192.168.1.20 40000 typ host");
    EXPECT_EQ(size_t(length), strlen(line));

    Candidate back;
    // Parsing the written buffer with its returned length closes the round trip: what the writer
    // prints, the parser accepts unchanged.
    ASSERT_EQ(candidate_parse(line, size_t(length), &back), CANDIDATE_OK);
    EXPECT_STREQ(back.address, "192.168.1.20");
    EXPECT_EQ(back.priority, 2130706431u);
    EXPECT_EQ(back.port, 40000);

    // Exactly enough room, then one byte short.
    char exact[64];
    // length + 1 leaves room for the terminator. Passing length alone must fail, and the buffer
    // must then hold an empty string rather than the line the previous call wrote into it.
    EXPECT_EQ(candidate_write(&candidate, exact, size_t(length) + 1), length);
    EXPECT_EQ(candidate_write(&candidate, exact, size_t(length)), CANDIDATE_ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(exact, "");
}

TEST(CandidateWrite, RefusesRecordsThatWouldMakeABadLine) {
    Candidate good = {};
    strcpy(good.foundation, "1");
    good.component = 1;
    good.priority = 1;
    strcpy(good.address, "10.0.0.1");
    good.port = 1;
    char line[CANDIDATE_MAX_WRITTEN];
    // The unspoiled record must write successfully, so each failing case below is due to its one
    // spoiled field.
    ASSERT_GT(candidate_write(&good, line, sizeof line), 0);

    struct Case {
        const char* name;
        void (*spoil)(Candidate*);
        CandidateResult expected;
    };
    // Almost every bad field reports CANDIDATE_ERR_FIELD_MISSING, including out-of-range numbers
    // and a blank in the foundation. Only an address with a blank gives CANDIDATE_ERR_ADDRESS,
    // since printing it would slip an extra " typ relay" pair into the line.
    const Case cases[] = {
        {"empty foundation", [](Candidate* c) { c->foundation[0] = '\0'; }, CANDIDATE_ERR_FIELD_MISSING},
        {"blank in foundation", [](Candidate* c) { strcpy(c->foundation, "a b"); },
         CANDIDATE_ERR_FIELD_MISSING},
        {"component 0", [](Candidate* c) { c->component = 0; }, CANDIDATE_ERR_FIELD_MISSING},
        {"component 257", [](Candidate* c) { c->component = 257; }, CANDIDATE_ERR_FIELD_MISSING},
        {"priority 0", [](Candidate* c) { c->priority = 0; }, CANDIDATE_ERR_FIELD_MISSING},
        {"priority 2^31", [](Candidate* c) { c->priority = 0x80000000u; }, CANDIDATE_ERR_FIELD_MISSING},
        {"empty address", [](Candidate* c) { c->address[0] = '\0'; }, CANDIDATE_ERR_FIELD_MISSING},
        {"address that adds fields", [](Candidate* c) { strcpy(c->address, "10.0.0.1 typ relay"); },
         CANDIDATE_ERR_ADDRESS},
        {"port 0", [](Candidate* c) { c->port = 0; }, CANDIDATE_ERR_FIELD_MISSING},
        {"unknown type", [](Candidate* c) { c->type = CandidateType(9); }, CANDIDATE_ERR_FIELD_MISSING},
        // RFC 8839 section 5.1: srflx, prflx and relay lines must carry
        // raddr and rport, which the record doesn't hold.
        {"srflx", [](Candidate* c) { c->type = CANDIDATE_TYPE_SRFLX; }, CANDIDATE_ERR_FIELD_MISSING},
        {"prflx", [](Candidate* c) { c->type = CANDIDATE_TYPE_PRFLX; }, CANDIDATE_ERR_FIELD_MISSING},
        {"relay", [](Candidate* c) { c->type = CANDIDATE_TYPE_RELAY; }, CANDIDATE_ERR_FIELD_MISSING},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good record, so earlier spoils never carry
        // over into later cases.
        Candidate bad = good;
        c.spoil(&bad);
        EXPECT_EQ(candidate_write(&bad, line, sizeof line), c.expected) << c.name;
    }
}

}  // namespace
