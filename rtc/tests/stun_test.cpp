/*
 * Tests for the STUN codec: decoding, FINGERPRINT and MESSAGE-INTEGRITY checks, encoding,
 * first-byte demultiplexing and transaction id generation. The published vectors and hand-built
 * messages go through decode_exact, which decodes from an exact-size heap copy and can also run
 * both checks against the vectors' password. encode wraps stun_encode with a large buffer and
 * trims the result, and request_with wraps raw attribute bytes in a Binding request header so
 * malformed or hand-laid-out input can be fed to the decoder. Tests compare round trips, check
 * exact wire bytes against hand-written layouts, list the error code for each kind of malformed
 * input, and require that tampering or truncation never yields a message that decodes and passes
 * its checks. Each test builds its own StunMessage values, and nothing is shared between tests
 * except the constant vectors.
 */
#include "exact_copy.h"
#include "stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// RFC 5769 section 2.1: Binding request with SOFTWARE, PRIORITY,
// ICE-CONTROLLED, USERNAME "evtj:h6vY" (padded with blanks),
// MESSAGE-INTEGRITY and FINGERPRINT.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73,
    0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09,
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14,
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49,
    0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf,
};

// RFC 5769 section 2.2: success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes kIpv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 section 2.3: success response, XOR-MAPPED-ADDRESS
// [2001:db8:1234:5678:11:2233:4455:6677]:32853.
const Bytes kIpv6Response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c,
};

// Key for the vectors' MESSAGE-INTEGRITY; decode_exact checks integrity against it whatever
// message it is given.
const char kVectorPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";
// The transaction id in all three vectors, used to compare decoded ids and to encode messages
// whose XORed address bytes must match the vectors.
const uint8_t kVectorTransactionId[12] = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                          0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Decodes from a heap block of exactly the given size, so that AddressSanitizer
// flags any read past the end.
StunResult decode_exact(const uint8_t* data, size_t size, StunMessage* msg, bool* fingerprint_ok = nullptr,
                        bool* integrity_ok = nullptr) {
    // The decode and both checks below all read the copy rather than data, so for every call the
    // end of the block is the end of the message.
    std::unique_ptr<uint8_t[]> copy = exact_copy(data, size);
    StunResult result = stun_decode(copy.get(), size, msg);
    // The checks run even when stun_decode failed; the truncation and tampering tests rely on them
    // then reporting false.
    if (fingerprint_ok != nullptr) {
        *fingerprint_ok = stun_check_fingerprint(copy.get(), size, msg);
    }
    // Integrity is always checked with kVectorPassword, so messages keyed with any other password
    // report false here; tests using other keys call stun_check_integrity themselves.
    if (integrity_ok != nullptr) {
        *integrity_ok = stun_check_integrity(copy.get(), size, msg, kVectorPassword, strlen(kVectorPassword));
    }
    return result;
}

// A null key is passed with length 0. On failure the EXPECT records it, and since stun_encode
// leaves size at 0 on error (see EncodeRejectsWhatCannotBeWritten), an empty vector is returned.
Bytes encode(const StunMessage& msg, const char* key, bool fingerprint) {
    Bytes out(2048);
    size_t size = 0;
    StunResult result =
        stun_encode(&msg, key, key != nullptr ? strlen(key) : 0, fingerprint, out.data(), out.size(), &size);
    EXPECT_EQ(result, STUN_OK) << stun_result_name(result);
    out.resize(size);
    return out;
}

TEST(StunVectors, SampleRequestDecodesAndVerifies) {
    StunMessage msg;
    bool fingerprint_ok = false;
    bool integrity_ok = false;
    // ASSERT rather than EXPECT: the fields checked below mean nothing if decoding failed.
    ASSERT_EQ(
        decode_exact(kSampleRequest.data(), kSampleRequest.size(), &msg, &fingerprint_ok, &integrity_ok),
        STUN_OK);
    EXPECT_TRUE(fingerprint_ok);
    EXPECT_TRUE(integrity_ok);
    EXPECT_EQ(msg.msg_class, STUN_CLASS_REQUEST);
    EXPECT_EQ(msg.method, STUN_METHOD_BINDING);
    EXPECT_EQ(memcmp(msg.transaction_id, kVectorTransactionId, 12), 0);
    ASSERT_TRUE(msg.has_username);
    EXPECT_EQ(msg.username_size, 9u);
    // EXPECT_STREQ needs the decoder to end the username with a terminator after its 9 bytes.
    EXPECT_STREQ(msg.username, "evtj:h6vY");
    ASSERT_TRUE(msg.has_priority);
    EXPECT_EQ(msg.priority, 0x6e0001ffu);
    EXPECT_TRUE(msg.ice_controlled);
    EXPECT_FALSE(msg.ice_controlling);
    EXPECT_EQ(msg.tie_breaker, 0x932ff9b151263b36ull);
    EXPECT_FALSE(msg.use_candidate);
    // SOFTWARE (0x8022) is comprehension-optional: skipped, not reported.
    EXPECT_EQ(msg.unknown_required_count, 0u);
    // Offsets count from the message start to each attribute's header: FINGERPRINT takes the last
    // 8 bytes and MESSAGE-INTEGRITY the 24 before it, so 100 - 24 = 76.
    EXPECT_EQ(msg.integrity_offset, 76u);
    EXPECT_EQ(msg.fingerprint_offset, 100u);
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
    struct Case {
        const Bytes* bytes;
        uint8_t family;
        const char* address;
    };
    const Case cases[] = {
        {&kIpv4Response, 4, "192.0.2.1"},
        {&kIpv6Response, 6, "2001:db8:1234:5678:11:2233:4455:6677"},
    };
    for (const Case& c : cases) {
        // Labels any failure inside the loop with the address of the failing case.
        SCOPED_TRACE(c.address);
        StunMessage msg;
        bool fingerprint_ok = false;
        bool integrity_ok = false;
        ASSERT_EQ(decode_exact(c.bytes->data(), c.bytes->size(), &msg, &fingerprint_ok, &integrity_ok),
                  STUN_OK);
        EXPECT_TRUE(fingerprint_ok);
        EXPECT_TRUE(integrity_ok);
        EXPECT_EQ(msg.msg_class, STUN_CLASS_SUCCESS);
        EXPECT_EQ(msg.method, STUN_METHOD_BINDING);
        ASSERT_TRUE(msg.has_xor_mapped_address);
        EXPECT_EQ(msg.xor_mapped_address.family, c.family);
        EXPECT_EQ(msg.xor_mapped_address.port, 32853);
        // Zeroed to 16 bytes so one buffer serves both families; for IPv4 only the first 4 bytes
        // are compared.
        uint8_t expected[16] = {};
        // inet_pton writes network byte order, so the decoder must give back the address already
        // un-XORed and in that order.
        ASSERT_EQ(inet_pton(c.family == 4 ? AF_INET : AF_INET6, c.address, expected), 1);
        EXPECT_EQ(memcmp(msg.xor_mapped_address.address, expected, c.family == 4 ? 4 : 16), 0);
    }
}

// Encoding the vectors' XOR-MAPPED-ADDRESS with the vectors' transaction id
// must give the vectors' bytes for that attribute.
TEST(StunVectors, EncodedXorMappedAddressMatchesVectors) {
    // attribute_offset is where XOR-MAPPED-ADDRESS's header starts in the vector; attribute_size
    // is its 4-byte header plus an 8-byte (IPv4) or 20-byte (IPv6) value.
    struct Case {
        const Bytes* bytes;
        size_t attribute_offset;
        size_t attribute_size;
    };
    const Case cases[] = {{&kIpv4Response, 36, 12}, {&kIpv6Response, 36, 24}};
    for (const Case& c : cases) {
        StunMessage decoded;
        // Decoded only to obtain the plain address; the checks are covered by the test above.
        ASSERT_EQ(stun_decode(c.bytes->data(), c.bytes->size(), &decoded), STUN_OK);
        StunMessage msg;
        stun_init(&msg, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
        // The IPv6 value is XORed with the transaction id as well as the cookie, so using the
        // vectors' id is what lets the bytes match.
        memcpy(msg.transaction_id, kVectorTransactionId, 12);
        msg.has_xor_mapped_address = true;
        msg.xor_mapped_address = decoded.xor_mapped_address;
        // No key and no fingerprint, so the message holds this attribute alone and its size is 20
        // + attribute_size.
        Bytes out = encode(msg, nullptr, false);
        ASSERT_EQ(out.size(), 20 + c.attribute_size);
        // Bytes 2 and 3 (the length) are skipped, because the vector's length also covers its
        // other attributes.
        EXPECT_EQ(memcmp(out.data(), c.bytes->data(), 2), 0);           // type
        EXPECT_EQ(memcmp(out.data() + 4, c.bytes->data() + 4, 16), 0);  // cookie and id
        EXPECT_EQ(memcmp(out.data() + 20, c.bytes->data() + c.attribute_offset, c.attribute_size), 0);
    }
}

TEST(StunVectors, AnyChangedByteFailsTheChecks) {
    // Every byte before the FINGERPRINT value is covered by the CRC, and
    // every byte before MESSAGE-INTEGRITY's value by the HMAC (padding
    // included).
    for (size_t i = 0; i < kSampleRequest.size(); i++) {
        // Each pass flips the low bit of one byte at a time, from the header through the final CRC
        // byte.
        Bytes tampered = kSampleRequest;
        tampered[i] ^= 0x01;
        StunMessage msg;
        bool fingerprint_ok = true;
        bool integrity_ok = true;
        StunResult result =
            decode_exact(tampered.data(), tampered.size(), &msg, &fingerprint_ok, &integrity_ok);
        // A flip may make decoding fail or only break one check; either way the message must not
        // pass all three.
        bool accepted = result == STUN_OK && fingerprint_ok && integrity_ok;
        EXPECT_FALSE(accepted) << "byte " << i;
    }
}

// The sample request without its FINGERPRINT, the length field cut back
// to end after MESSAGE-INTEGRITY: the HMAC was computed over exactly that
// header, so it still verifies; and our own encoding without FINGERPRINT
// must verify the same way.
TEST(StunVectors, IntegrityWithoutFingerprint) {
    // Drops the last 8 bytes, which hold FINGERPRINT, leaving MESSAGE-INTEGRITY as the final
    // attribute.
    Bytes cut(kSampleRequest.begin(), kSampleRequest.end() - 8);
    // The new length is 100 - 20 = 80, which fits in the low length byte.
    cut[3] = uint8_t(cut.size() - 20);
    StunMessage msg;
    // Starting at true shows the fingerprint check really ran and returned false.
    bool fingerprint_ok = true;
    bool integrity_ok = false;
    ASSERT_EQ(decode_exact(cut.data(), cut.size(), &msg, &fingerprint_ok, &integrity_ok), STUN_OK);
    EXPECT_FALSE(msg.has_fingerprint);
    EXPECT_FALSE(fingerprint_ok);
    EXPECT_TRUE(integrity_ok);

    StunMessage own;
    stun_init(&own, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    // USE-CANDIDATE adds a 4-byte attribute with an empty value, so integrity covers more than the
    // header.
    own.use_candidate = true;
    Bytes out = encode(own, kVectorPassword, false);
    // 20-byte header, 4 for USE-CANDIDATE and 24 for MESSAGE-INTEGRITY, with no FINGERPRINT.
    ASSERT_EQ(out.size(), 20u + 4 + 24);
    // decode_exact checks with kVectorPassword, the same key the message was encoded with.
    ASSERT_EQ(decode_exact(out.data(), out.size(), &msg, &fingerprint_ok, &integrity_ok), STUN_OK);
    EXPECT_FALSE(fingerprint_ok);
    EXPECT_TRUE(integrity_ok);
}

TEST(StunVectors, WrongPasswordFailsIntegrity) {
    StunMessage msg;
    ASSERT_EQ(stun_decode(kSampleRequest.data(), kSampleRequest.size(), &msg), STUN_OK);
    // Differs from kVectorPassword only in its last character.
    const char wrong[] = "VOkJxbRl1RmTxUk/WvJxBu";
    EXPECT_FALSE(
        stun_check_integrity(kSampleRequest.data(), kSampleRequest.size(), &msg, wrong, strlen(wrong)));
    // The correct bytes one short: the key length is part of the key, so this must fail too.
    EXPECT_FALSE(stun_check_integrity(kSampleRequest.data(), kSampleRequest.size(), &msg, kVectorPassword,
                                      strlen(kVectorPassword) - 1));
}

TEST(StunCodec, ConnectivityCheckRoundTrips) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    ASSERT_TRUE(stun_new_transaction_id(msg.transaction_id));
    msg.has_username = true;
    strcpy(msg.username, "remoteUf:localUf");
    msg.username_size = strlen(msg.username);
    msg.has_priority = true;
    // Puts 110 in the top byte, 65535 in the middle two bytes and 255 in the low byte: 0x6effffff.
    msg.priority = (110u << 24) | (65535u << 8) | 255u;
    msg.use_candidate = true;
    msg.ice_controlling = true;
    msg.tie_breaker = 0x0123456789abcdefull;
    const char password[] = "abcdefghijklmnopqrstuvwx";
    // Keyed and fingerprinted, so the decoded message can be checked both ways.
    Bytes out = encode(msg, password, true);

    StunMessage got;
    ASSERT_EQ(stun_decode(out.data(), out.size(), &got), STUN_OK);
    EXPECT_TRUE(stun_check_fingerprint(out.data(), out.size(), &got));
    EXPECT_TRUE(stun_check_integrity(out.data(), out.size(), &got, password, strlen(password)));
    EXPECT_EQ(got.msg_class, STUN_CLASS_REQUEST);
    EXPECT_EQ(memcmp(got.transaction_id, msg.transaction_id, 12), 0);
    EXPECT_STREQ(got.username, "remoteUf:localUf");
    EXPECT_EQ(got.priority, msg.priority);
    EXPECT_TRUE(got.use_candidate);
    EXPECT_TRUE(got.ice_controlling);
    EXPECT_FALSE(got.ice_controlled);
    EXPECT_EQ(got.tie_breaker, msg.tie_breaker);
    // FINGERPRINT last, MESSAGE-INTEGRITY just before it.
    EXPECT_EQ(got.fingerprint_offset, out.size() - 8);
    // MESSAGE-INTEGRITY's 24 bytes come just before FINGERPRINT's 8, giving size - 32.
    EXPECT_EQ(got.integrity_offset, out.size() - 32);
}

// Builds a Binding request from raw attribute bytes (type, length, value
// with padding already added) with a correct length field.
Bytes request_with(const Bytes& attributes) {
    // Binding request type, a zero length that is filled in below, the magic cookie 0x2112a442 and
    // the transaction id 1 to 12.
    const uint8_t header[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                                3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
    Bytes out(sizeof header + attributes.size());
    memcpy(out.data(), header, sizeof header);
    // Skips memcpy when empty: an empty vector's data() may be null, and memcpy from null is
    // undefined even for zero bytes.
    if (!attributes.empty()) {
        memcpy(out.data() + sizeof header, attributes.data(), attributes.size());
    }
    // Length written big-endian across bytes 2 and 3; it is not checked to fit in 16 bits.
    out[2] = uint8_t(attributes.size() >> 8);
    out[3] = uint8_t(attributes.size());
    return out;
}

// One connectivity check as the ICE agent will run it. Both directions are
// keyed with the responder's password (RFC 8445 section 7.2.2 and 7.3.1.1):
// the request by the requester with the remote pwd, the response by the
// responder with its own. The answer to a request carrying unknown
// comprehension-required attributes is a 420 that lists them.
TEST(StunCodec, CheckTransactionBetweenTwoAgents) {
    const char requester_pwd[] = "requesterPasswordIs24chr";
    const char responder_pwd[] = "responderPasswordIs24chr";

    StunMessage request;
    stun_init(&request, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    ASSERT_TRUE(stun_new_transaction_id(request.transaction_id));
    request.has_username = true;
    strcpy(request.username, "RESPuf01:REQUuf01");
    request.username_size = strlen(request.username);
    request.has_priority = true;
    request.priority = 1853824767;
    request.ice_controlling = true;
    request.tie_breaker = 0xfedcba9876543210ull;
    // The request is keyed with the responder's password, as the comment above describes.
    Bytes wire = encode(request, responder_pwd, true);

    // Responder: fingerprint, then integrity with its own password.
    StunMessage received;
    // No check flags are passed, because decode_exact would check with kVectorPassword; the checks
    // follow with the right key.
    ASSERT_EQ(decode_exact(wire.data(), wire.size(), &received), STUN_OK);
    ASSERT_TRUE(stun_check_fingerprint(wire.data(), wire.size(), &received));
    ASSERT_TRUE(
        stun_check_integrity(wire.data(), wire.size(), &received, responder_pwd, strlen(responder_pwd)));
    // The requester's own password must not verify, which shows the key really takes part in the
    // check.
    EXPECT_FALSE(
        stun_check_integrity(wire.data(), wire.size(), &received, requester_pwd, strlen(requester_pwd)));
    EXPECT_TRUE(received.ice_controlling);
    EXPECT_EQ(received.tie_breaker, 0xfedcba9876543210ull);

    StunMessage response;
    stun_init(&response, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
    // The response reuses the request's transaction id, which the requester matches against at the
    // end.
    memcpy(response.transaction_id, received.transaction_id, 12);
    response.has_xor_mapped_address = true;
    response.xor_mapped_address.family = 4;
    response.xor_mapped_address.port = 50123;
    ASSERT_EQ(inet_pton(AF_INET, "198.51.100.7", response.xor_mapped_address.address), 1);
    Bytes answer = encode(response, responder_pwd, true);
    // XOR-MAPPED-ADDRESS (12), MESSAGE-INTEGRITY (24), FINGERPRINT (8).
    ASSERT_EQ(answer.size(), 20u + 12 + 24 + 8);
    EXPECT_EQ(answer[0], 0x01);  // Binding success: 0x0101
    EXPECT_EQ(answer[1], 0x01);

    // Requester: same transaction, integrity with the remote password.
    StunMessage got;
    // The requester decodes the answer and checks it with the responder's password, the one it was
    // sent with.
    ASSERT_EQ(decode_exact(answer.data(), answer.size(), &got), STUN_OK);
    EXPECT_TRUE(stun_check_fingerprint(answer.data(), answer.size(), &got));
    EXPECT_TRUE(
        stun_check_integrity(answer.data(), answer.size(), &got, responder_pwd, strlen(responder_pwd)));
    EXPECT_FALSE(
        stun_check_integrity(answer.data(), answer.size(), &got, requester_pwd, strlen(requester_pwd)));
    EXPECT_EQ(memcmp(got.transaction_id, request.transaction_id, 12), 0);
    ASSERT_TRUE(got.has_xor_mapped_address);
    EXPECT_EQ(got.xor_mapped_address.port, 50123);
    EXPECT_EQ(memcmp(got.xor_mapped_address.address, response.xor_mapped_address.address, 4), 0);

    // A request with unknown comprehension-required attributes, more of them
    // than a record keeps: the 420 lists the ones kept.
    Bytes attributes;
    // Types from 0x0040 up are below 0x8000, so comprehension-required; each has an empty value,
    // and there are two more than STUN_MAX_UNKNOWN.
    for (uint16_t type = 0x0040; type < 0x0040 + STUN_MAX_UNKNOWN + 2; type++) {
        Bytes one = {uint8_t(type >> 8), uint8_t(type), 0x00, 0x00};
        attributes.insert(attributes.end(), one.begin(), one.end());
    }
    Bytes odd = request_with(attributes);
    // The same record is reused; decoding must overwrite what the earlier request left there.
    ASSERT_EQ(decode_exact(odd.data(), odd.size(), &received), STUN_OK);
    // The count includes the two types beyond what the record keeps.
    ASSERT_EQ(received.unknown_required_count, STUN_MAX_UNKNOWN + 2);
    StunMessage refusal;
    stun_init(&refusal, STUN_CLASS_ERROR, STUN_METHOD_BINDING);
    memcpy(refusal.transaction_id, received.transaction_id, 12);
    refusal.has_error_code = true;
    refusal.error_code = STUN_ERROR_UNKNOWN_ATTRIBUTE;
    // Capped at STUN_MAX_UNKNOWN, because the encoder refuses anything above it (see
    // EncodeRejectsWhatCannotBeWritten).
    refusal.unknown_attribute_count = STUN_MAX_UNKNOWN;
    // Copies sizeof unknown_attributes bytes, so only the first types kept by the decoder are
    // carried over.
    memcpy(refusal.unknown_attributes, received.unknown_required, sizeof refusal.unknown_attributes);
    Bytes refused = encode(refusal, responder_pwd, true);
    ASSERT_EQ(decode_exact(refused.data(), refused.size(), &got), STUN_OK);
    EXPECT_EQ(got.error_code, 420);
    ASSERT_EQ(got.unknown_attribute_count, STUN_MAX_UNKNOWN);
    // The first and last kept types must be the first and last of the first STUN_MAX_UNKNOWN sent,
    // in order.
    EXPECT_EQ(got.unknown_attributes[0], 0x0040);
    EXPECT_EQ(got.unknown_attributes[STUN_MAX_UNKNOWN - 1], 0x0040 + STUN_MAX_UNKNOWN - 1);
}

TEST(StunCodec, ErrorResponseRoundTrips) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_ERROR, STUN_METHOD_BINDING);
    msg.has_error_code = true;
    msg.error_code = STUN_ERROR_UNKNOWN_ATTRIBUTE;
    // The reason is a terminated string in a fixed array; the encoder rejects one without a
    // terminator.
    strcpy(msg.reason, "Unknown Attribute");
    msg.unknown_attribute_count = 3;
    msg.unknown_attributes[0] = 0x0014;
    msg.unknown_attributes[1] = 0x0015;
    msg.unknown_attributes[2] = 0x7000;
    Bytes out = encode(msg, "pw", true);
    EXPECT_EQ(out[0], 0x01);  // error response to Binding: 0x0111
    EXPECT_EQ(out[1], 0x11);
    StunMessage got;
    ASSERT_EQ(stun_decode(out.data(), out.size(), &got), STUN_OK);
    EXPECT_EQ(got.msg_class, STUN_CLASS_ERROR);
    EXPECT_EQ(got.error_code, 420);
    EXPECT_STREQ(got.reason, "Unknown Attribute");
    ASSERT_EQ(got.unknown_attribute_count, 3u);
    EXPECT_EQ(got.unknown_attributes[2], 0x7000);
    // The key length 2 is strlen("pw"), matching the key used at encoding.
    EXPECT_TRUE(stun_check_integrity(out.data(), out.size(), &got, "pw", 2));
}

// ERROR-CODE and UNKNOWN-ATTRIBUTES byte by byte (RFC 8489 sections 14.8
// and 14.9): two zero bytes, the class (hundreds digit) in the low bits of
// the third, the number (0-99) in the fourth, the reason; then the list of
// 16-bit types. Written out by hand, so a layout error shared by encoder
// and decoder can't hide behind a round trip.
TEST(StunCodec, ErrorAttributesOnTheWire) {
    // attributes is the expected encoding after the 20-byte header: ERROR-CODE, followed by
    // UNKNOWN-ATTRIBUTES when unknown_count is not zero.
    struct Case {
        uint16_t code;
        const char* reason;
        size_t unknown_count;
        Bytes attributes;
    };
    // 487 splits into class 4 and number 87 (0x57); 420 with three types needs 6 value bytes
    // padded to 8; 300 has number 0 and a 1-byte reason padded to 4; 699 is the highest code,
    // class 6 number 99.
    const Case cases[] = {
        {487, "Role Conflict", 0, {0x00, 0x09, 0x00, 0x11, 0x00, 0x00, 0x04, 0x57, 'R', 'o',  'l',  'e',
                                   ' ',  'C',  'o',  'n',  'f',  'l',  'i',  'c',  't', 0x00, 0x00, 0x00}},
        {420, "", 3, {0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x14,  //
                      0x00, 0x0a, 0x00, 0x06, 0x00, 0x14, 0x00, 0x15, 0x7f, 0xff, 0x00, 0x00}},
        {300, "x", 0, {0x00, 0x09, 0x00, 0x05, 0x00, 0x00, 0x03, 0x00, 'x', 0x00, 0x00, 0x00}},
        {699, "", 0, {0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x06, 0x63}},
    };
    const uint16_t unknown[] = {0x0014, 0x0015, 0x7fff};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        StunMessage msg;
        stun_init(&msg, STUN_CLASS_ERROR, STUN_METHOD_BINDING);
        memcpy(msg.transaction_id, kVectorTransactionId, 12);
        msg.has_error_code = true;
        msg.error_code = c.code;
        strcpy(msg.reason, c.reason);
        msg.unknown_attribute_count = c.unknown_count;
        // Only unknown_count entries are copied, so cases with a count of 0 copy nothing.
        memcpy(msg.unknown_attributes, unknown, c.unknown_count * sizeof unknown[0]);
        // No key or fingerprint, so the output is the header plus exactly the expected attribute
        // bytes.
        Bytes out = encode(msg, nullptr, false);
        ASSERT_EQ(out.size(), 20 + c.attributes.size());
        EXPECT_EQ(Bytes(out.begin() + 20, out.end()), c.attributes);

        // The decode half reads the hand-written bytes rather than the encoder's output, so a
        // shared layout error cannot cancel out.
        Bytes wire = request_with(c.attributes);
        wire[0] = 0x01;  // Binding error response: 0x0111
        wire[1] = 0x11;
        StunMessage got;
        ASSERT_EQ(decode_exact(wire.data(), wire.size(), &got), STUN_OK);
        EXPECT_EQ(got.msg_class, STUN_CLASS_ERROR);
        EXPECT_EQ(got.error_code, c.code);
        // For the cases with no reason, the decoder must give back an empty string.
        EXPECT_STREQ(got.reason, c.reason);
        ASSERT_EQ(got.unknown_attribute_count, c.unknown_count);
        for (size_t i = 0; i < c.unknown_count; i++) {
            EXPECT_EQ(got.unknown_attributes[i], unknown[i]);
        }
    }
}

TEST(StunCodec, IndicationAndMappedAddressRoundTrip) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_INDICATION, STUN_METHOD_BINDING);
    msg.has_mapped_address = true;
    msg.mapped_address.family = 6;
    msg.mapped_address.port = 9;
    inet_pton(AF_INET6, "fe80::1", msg.mapped_address.address);
    // Fingerprinted but not keyed, so the message has no MESSAGE-INTEGRITY.
    Bytes out = encode(msg, nullptr, true);
    EXPECT_EQ(out[0], 0x00);  // indication: 0x0011
    EXPECT_EQ(out[1], 0x11);
    // MAPPED-ADDRESS as written, unXORed: reserved, family 0x02, port 9, fe80::1.
    const Bytes attribute = {0x00, 0x01, 0x00, 0x14, 0x00, 0x02, 0x00, 0x09, 0xfe, 0x80, 0, 0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 1};
    // The attribute plus FINGERPRINT's 8 bytes after the header.
    ASSERT_EQ(out.size(), 20 + attribute.size() + 8);
    EXPECT_EQ(Bytes(out.begin() + 20, out.begin() + 20 + long(attribute.size())), attribute);
    StunMessage got;
    ASSERT_EQ(stun_decode(out.data(), out.size(), &got), STUN_OK);
    EXPECT_EQ(got.msg_class, STUN_CLASS_INDICATION);
    EXPECT_FALSE(got.has_integrity);
    EXPECT_TRUE(stun_check_fingerprint(out.data(), out.size(), &got));
    // With no MESSAGE-INTEGRITY present, the check fails whatever key is given.
    EXPECT_FALSE(stun_check_integrity(out.data(), out.size(), &got, "pw", 2));
    ASSERT_TRUE(got.has_mapped_address);
    EXPECT_EQ(memcmp(&got.mapped_address, &msg.mapped_address, sizeof msg.mapped_address), 0);
}

TEST(StunCodec, EncodeRejectsWhatCannotBeWritten) {
    struct Case {
        const char* name;
        // A plain function pointer; the lambdas below capture nothing, so they convert to it.
        void (*spoil)(StunMessage*);
    };
    const Case cases[] = {
        {"both roles", [](StunMessage* m) { m->ice_controlled = m->ice_controlling = true; }},
        {"class 4", [](StunMessage* m) { m->msg_class = 4; }},
        {"method over 12 bits", [](StunMessage* m) { m->method = 0x1000; }},
        {"error code 299",
         [](StunMessage* m) {
             m->has_error_code = true;
             m->error_code = 299;
         }},
        {"error code 700",
         [](StunMessage* m) {
             m->has_error_code = true;
             m->error_code = 700;
         }},
        {"reason without end",
         [](StunMessage* m) {
             m->has_error_code = true;
             m->error_code = 400;
             memset(m->reason, 'r', sizeof m->reason);
         }},
        {"address family 5", [](StunMessage* m) { m->xor_mapped_address.family = 5; }},
        {"username of 513",
         [](StunMessage* m) {
             m->has_username = true;
             m->username_size = STUN_MAX_USERNAME + 1;
         }},
        {"17 unknown attributes", [](StunMessage* m) { m->unknown_attribute_count = STUN_MAX_UNKNOWN + 1; }},
    };
    // This message encodes successfully, so each case's failure comes from its own change alone.
    StunMessage good;
    stun_init(&good, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
    good.has_xor_mapped_address = true;
    good.xor_mapped_address.family = 4;
    uint8_t out[2048];
    size_t full = 0;
    // full is the size of the valid encoding, and bounds the short-buffer loop below.
    ASSERT_EQ(stun_encode(&good, "k", 1, true, out, sizeof out, &full), STUN_OK);
    for (const Case& c : cases) {
        // A fresh copy of the good message for each case, so changes don't accumulate.
        StunMessage msg = good;
        c.spoil(&msg);
        // Starts at 1 so the check below proves the encoder sets size to 0 on failure.
        size_t size = 1;
        EXPECT_EQ(stun_encode(&msg, "k", 1, true, out, sizeof out, &size), STUN_ERR_BAD_ARGUMENT) << c.name;
        EXPECT_EQ(size, 0u) << c.name;
    }

    // Every buffer shorter than the message is refused without writing past it.
    for (size_t cap = 0; cap < full; cap++) {
        // Buffers of every size from 0 to full - 1, each allocated with exactly cap bytes.
        std::unique_ptr<uint8_t[]> small = exact_block<uint8_t>(cap);
        size_t size = 1;
        EXPECT_EQ(stun_encode(&good, "k", 1, true, small.get(), cap, &size), STUN_ERR_BUFFER_TOO_SMALL)
            << cap;
        EXPECT_EQ(size, 0u) << cap;
    }
}

TEST(StunDecode, RejectsMalformedMessages) {
    struct Case {
        const char* name;
        Bytes bytes;
        StunResult expected;
    };
    // Changes the first cookie byte, leaving the rest of the header valid.
    Bytes bad_cookie = request_with({});
    bad_cookie[4] = 0x22;
    Bytes length_too_big = request_with({});
    // Claims 4 bytes of attributes while none follow the header.
    length_too_big[3] = 4;
    // The 8 bytes are trimmed to 7 and the length set to 7, so the length matches the datagram but
    // isn't a multiple of 4; this keeps it apart from the overrun cases.
    Bytes length_unaligned = request_with({0x80, 0x00, 0x00, 0x01, 0xaa, 0, 0, 0});
    length_unaligned[3] = 7;
    length_unaligned.pop_back();
    Bytes top_bits = request_with({});
    // Sets one of the two top bits of the type, which must be zero in STUN.
    top_bits[0] = 0x40;
    // In "attribute value overruns" the length claims 8 value bytes but only 4 follow; in "padding
    // overruns" a 1-byte value needs 4 padded bytes and none follow.
    const Case cases[] = {
        {"empty", {}, STUN_ERR_TOO_SHORT},
        {"short header", {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42}, STUN_ERR_TOO_SHORT},
        {"top bits", top_bits, STUN_ERR_NOT_STUN},
        {"cookie", bad_cookie, STUN_ERR_BAD_COOKIE},
        {"length beyond datagram", length_too_big, STUN_ERR_BAD_LENGTH},
        {"length not multiple of 4", length_unaligned, STUN_ERR_BAD_LENGTH},
        {"attribute value overruns", request_with({0x00, 0x06, 0x00, 0x08, 'a', 'b', 'c', 'd'}),
         STUN_ERR_ATTRIBUTE_OVERRUN},
        {"padding overruns", request_with({0x00, 0x06, 0x00, 0x01}), STUN_ERR_ATTRIBUTE_OVERRUN},
        {"priority wrong size", request_with({0x00, 0x24, 0x00, 0x02, 0, 1, 0, 0}), STUN_ERR_BAD_ATTRIBUTE},
        {"use-candidate with value", request_with({0x00, 0x25, 0x00, 0x04, 0, 0, 0, 0}),
         STUN_ERR_BAD_ATTRIBUTE},
        {"controlling wrong size", request_with({0x80, 0x2a, 0x00, 0x04, 0, 0, 0, 1}),
         STUN_ERR_BAD_ATTRIBUTE},
        {"integrity wrong size", request_with({0x00, 0x08, 0x00, 0x04, 0, 0, 0, 1}), STUN_ERR_BAD_ATTRIBUTE},
        {"fingerprint wrong size", request_with({0x80, 0x28, 0x00, 0x00}), STUN_ERR_BAD_ATTRIBUTE},
        {"address family 3", request_with({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0x12, 0x34, 1, 2, 3, 4}),
         STUN_ERR_BAD_ATTRIBUTE},
        {"IPv4 address with IPv6 length",
         request_with({0x00, 0x01, 0x00, 0x14, 0x00, 0x01, 0x12, 0x34, 1,  2,  3,  4,
                       5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16}),
         STUN_ERR_BAD_ATTRIBUTE},
        {"error class 7", request_with({0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0}), STUN_ERR_BAD_ATTRIBUTE},
        {"error number 100", request_with({0x00, 0x09, 0x00, 0x04, 0, 0, 4, 100}), STUN_ERR_BAD_ATTRIBUTE},
        {"odd unknown-attributes", request_with({0x00, 0x0a, 0x00, 0x03, 0, 1, 0, 0}),
         STUN_ERR_BAD_ATTRIBUTE},
        {"attribute after fingerprint",
         request_with({0x80, 0x28, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x25, 0x00, 0x00}),
         STUN_ERR_FINGERPRINT_NOT_LAST},
    };
    for (const Case& c : cases) {
        StunMessage msg;
        // Only the decode result is compared; the checks are not requested.
        EXPECT_EQ(decode_exact(c.bytes.data(), c.bytes.size(), &msg), c.expected) << c.name;
    }
}

TEST(StunDecode, UsernameOfMaximumLengthOnly) {
    // A length field of 0x0200 is 512, the longest username accepted.
    Bytes attribute = {0x00, 0x06, 0x02, 0x00};  // 512 bytes
    attribute.resize(4 + 512, 'u');
    StunMessage msg;
    Bytes bytes = request_with(attribute);
    ASSERT_EQ(decode_exact(bytes.data(), bytes.size(), &msg), STUN_OK);
    EXPECT_EQ(msg.username_size, 512u);
    // 0x0204 is 516, a multiple of 4, so only the size limit can cause the rejection.
    attribute[2] = 0x02;
    attribute[3] = 0x04;  // 516 bytes
    attribute.resize(4 + 516, 'u');
    bytes = request_with(attribute);
    EXPECT_EQ(decode_exact(bytes.data(), bytes.size(), &msg), STUN_ERR_BAD_ATTRIBUTE);
}

TEST(StunDecode, SortsUnknownAttributesByComprehension) {
    // 0xC057 (optional, Chromium's network info) is skipped; 0x0014 and
    // 0x7fff (required) are reported for a 420 answer.
    Bytes bytes = request_with({0xc0, 0x57, 0x00, 0x04, 0,   1,   0, 5,  //
                                0x00, 0x14, 0x00, 0x02, 'r', 'e', 0, 0,  //
                                0x7f, 0xff, 0x00, 0x00,                  //
                                0x00, 0x25, 0x00, 0x00});
    StunMessage msg;
    ASSERT_EQ(decode_exact(bytes.data(), bytes.size(), &msg), STUN_OK);
    // Only the two required types are counted, in the order they appear.
    ASSERT_EQ(msg.unknown_required_count, 2u);
    EXPECT_EQ(msg.unknown_required[0], 0x0014);
    EXPECT_EQ(msg.unknown_required[1], 0x7fff);
    // Decoding carries on past unknown attributes and still reads USE-CANDIDATE at the end.
    EXPECT_TRUE(msg.use_candidate);
}

TEST(StunDecode, IgnoresAttributesAfterIntegrityExceptFingerprint) {
    // USE-CANDIDATE and an unknown required attribute after
    // MESSAGE-INTEGRITY are not covered by it, so they must not count.
    Bytes attributes = {0x00, 0x08, 0x00, 0x14};
    // MESSAGE-INTEGRITY with a zeroed 20-byte value; only its position matters here, since no HMAC
    // is checked.
    attributes.resize(24, 0);
    // An empty USE-CANDIDATE, then an empty unknown required type 0x0014.
    Bytes tail = {0x00, 0x25, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00};
    attributes.insert(attributes.end(), tail.begin(), tail.end());
    Bytes bytes = request_with(attributes);
    StunMessage msg;
    ASSERT_EQ(decode_exact(bytes.data(), bytes.size(), &msg), STUN_OK);
    EXPECT_TRUE(msg.has_integrity);
    EXPECT_FALSE(msg.use_candidate);
    EXPECT_EQ(msg.unknown_required_count, 0u);
}

TEST(StunDecode, FingerprintMustBeLastForItsCheck) {
    // A message without FINGERPRINT fails the check rather than passing it.
    StunMessage msg;
    // Only USE-CANDIDATE, with neither FINGERPRINT nor MESSAGE-INTEGRITY.
    Bytes bytes = request_with({0x00, 0x25, 0x00, 0x00});
    ASSERT_EQ(stun_decode(bytes.data(), bytes.size(), &msg), STUN_OK);
    EXPECT_FALSE(stun_check_fingerprint(bytes.data(), bytes.size(), &msg));
    // Likewise, a message with no MESSAGE-INTEGRITY fails the integrity check for any key.
    EXPECT_FALSE(stun_check_integrity(bytes.data(), bytes.size(), &msg, "k", 1));
}

TEST(StunDecode, EveryTruncationIsRejectedCleanly) {
    const Bytes* inputs[] = {&kSampleRequest, &kIpv4Response, &kIpv6Response};
    for (const Bytes* input : inputs) {
        // The length field is left as it was, so every cut, including ones inside the header,
        // leaves fewer bytes than the header claims.
        for (size_t cut = 0; cut < input->size(); cut++) {
            StunMessage msg;
            bool fingerprint_ok = true;
            bool integrity_ok = true;
            StunResult result = decode_exact(input->data(), cut, &msg, &fingerprint_ok, &integrity_ok);
            EXPECT_NE(result, STUN_OK) << "cut at " << cut;
            // Both checks must also fail, as decode_exact runs them even after decoding fails.
            EXPECT_FALSE(fingerprint_ok);
            EXPECT_FALSE(integrity_ok);
        }
        // With the length field patched to match each cut, the parser sees a
        // consistent header and must still stop at the cut.
        for (size_t cut = 20; cut < input->size(); cut += 4) {
            // Steps of 4 keep the patched length aligned, so only the missing attributes can cause
            // the rejection.
            Bytes patched(input->begin(), input->begin() + long(cut));
            patched[2] = uint8_t((cut - 20) >> 8);
            patched[3] = uint8_t(cut - 20);
            StunMessage msg;
            bool fingerprint_ok = true;
            bool integrity_ok = true;
            StunResult result =
                decode_exact(patched.data(), patched.size(), &msg, &fingerprint_ok, &integrity_ok);
            // Only the fingerprint must fail: a cut right after MESSAGE-INTEGRITY still verifies,
            // as IntegrityWithoutFingerprint shows.
            EXPECT_FALSE(result == STUN_OK && fingerprint_ok) << "cut at " << cut;
        }
    }
}

TEST(StunDemux, ClassifiesByFirstByte) {
    struct Case {
        uint8_t first;
        StunDemux expected;
    };
    // Boundaries tested on both sides: 0 to 3 is STUN, 4 to 19 other, 20 to 63 DTLS, and 64 and up
    // other.
    const Case cases[] = {{0, STUN_DEMUX_STUN},   {3, STUN_DEMUX_STUN},   {4, STUN_DEMUX_OTHER},
                          {19, STUN_DEMUX_OTHER}, {20, STUN_DEMUX_DTLS},  {22, STUN_DEMUX_DTLS},
                          {63, STUN_DEMUX_DTLS},  {64, STUN_DEMUX_OTHER}, {128, STUN_DEMUX_OTHER}};
    for (const Case& c : cases) {
        EXPECT_EQ(stun_demux(&c.first, 1), c.expected) << int(c.first);
    }
    // With no bytes, even from a null pointer, the result is other.
    EXPECT_EQ(stun_demux(nullptr, 0), STUN_DEMUX_OTHER);
}

TEST(StunCodec, TransactionIdsDiffer) {
    uint8_t a[12];
    uint8_t b[12];
    ASSERT_TRUE(stun_new_transaction_id(a));
    ASSERT_TRUE(stun_new_transaction_id(b));
    // Two ids drawn in a row must differ; a repeated id fails here.
    EXPECT_NE(memcmp(a, b, 12), 0);
}

}  // namespace
