/*
 * Checks the crypto helpers against fixed vectors: SHA-1, SHA-256 and CRC-32 digests, HMAC-SHA1
 * fed through slices, base64 encoding with its buffer limit, a WebSocket accept key built from
 * SHA-1 plus base64, byte equality and random filling. Digests are turned into lowercase hex text
 * by hex(), so a mismatch prints both values in a readable form.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each byte becomes two digits, high nibble first: 0xA9 gives "a9". Zero bytes give an empty
// string.
std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

TEST(Crypto, HashesMatchPublishedValues) {
    uint8_t sha1[CRYPTO_SHA1_SIZE];
    crypto_sha1("abc", 3, sha1);
    EXPECT_EQ(hex(sha1, sizeof sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    uint8_t sha256[CRYPTO_SHA256_SIZE];
    crypto_sha256("abc", 3, sha256);
    EXPECT_EQ(hex(sha256, sizeof sha256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // CRC-32 check value from its catalogue definition.
    EXPECT_EQ(crypto_crc32("123456789", 9), 0xCBF43926u);
    // Zero bytes of input must give a CRC of 0.
    EXPECT_EQ(crypto_crc32("", 0), 0u);
}

TEST(Crypto, HmacSha1OverSlicesMatchesRfc2202) {
    // RFC 2202 test case 2, with the data split in three slices.
    const char* data = "what do ya want for nothing?";
    // The empty middle slice must add nothing; 4 and 24 bytes together cover all 28 bytes of the
    // text, so the MAC must equal the one over the whole text.
    CryptoSlice slices[] = {{data, 4}, {data + 4, 0}, {data + 4, strlen(data) - 4}};
    uint8_t mac[CRYPTO_SHA1_SIZE];
    ASSERT_TRUE(crypto_hmac_sha1("Jefe", 4, slices, 3, mac));
    EXPECT_EQ(hex(mac, sizeof mac), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // RFC 2202 test case 1: key of twenty 0x0b bytes, "Hi There".
    uint8_t key[20];
    memset(key, 0x0b, sizeof key);
    CryptoSlice one = {"Hi There", 8};
    ASSERT_TRUE(crypto_hmac_sha1(key, sizeof key, &one, 1, mac));
    EXPECT_EQ(hex(mac, sizeof mac), "b617318655057264e28bc0b6fb378c8ef146be00");
}

TEST(Crypto, Base64MatchesRfc4648) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        char out[16];
        // 16 bytes hold the longest case, 8 characters, plus its NUL; the return value counts the
        // characters without the NUL.
        EXPECT_EQ(crypto_base64_encode(c.in, strlen(c.in), out, sizeof out), strlen(c.out));
        EXPECT_STREQ(out, c.out);
    }
    // Exactly enough room for text and NUL, and one byte less.
    char out[9];
    // "foobar" encodes to 8 characters, so 9 bytes is exactly enough.
    EXPECT_EQ(crypto_base64_encode("foobar", 6, out, 9), 8u);
    memset(out, 'x', sizeof out);
    // 8 bytes leave no room for the NUL: the call returns 0 and must write nothing, as the 'x'
    // left in out[0] shows.
    EXPECT_EQ(crypto_base64_encode("foobar", 6, out, 8), 0u);
    EXPECT_EQ(out[0], 'x');
}

TEST(Crypto, WebSocketAcceptKeyFromRfc6455) {
    // RFC 6455 section 1.3: SHA-1 of the client key and the fixed GUID, in base64.
    std::string text = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t digest[CRYPTO_SHA1_SIZE];
    crypto_sha1(text.data(), text.size(), digest);
    char accept[32];
    // A 20-byte digest encodes to 28 characters, so 32 bytes leave room for those and the NUL.
    ASSERT_GT(crypto_base64_encode(digest, sizeof digest, accept, sizeof accept), 0u);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Crypto, EqualComparesEveryByte) {
    uint8_t a[20] = {};
    uint8_t b[20] = {};
    EXPECT_TRUE(crypto_equal(a, b, sizeof a));
    // Setting one byte at a time makes every position cause a mismatch on its own, so a comparison
    // that skipped any byte would fail here; the index is printed with the failure.
    for (size_t i = 0; i < sizeof a; i++) {
        b[i] = 1;
        EXPECT_FALSE(crypto_equal(a, b, sizeof a)) << i;
        b[i] = 0;
    }
}

TEST(Crypto, RandomBytesAreFilled) {
    uint8_t a[32] = {};
    uint8_t b[32] = {};
    ASSERT_TRUE(crypto_random_bytes(a, sizeof a));
    ASSERT_TRUE(crypto_random_bytes(b, sizeof b));
    // Two 32-byte draws are expected to differ; equal arrays would mean the bytes were left as
    // zero.
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
}

}  // namespace
