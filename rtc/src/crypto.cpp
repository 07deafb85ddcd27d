/*
 * Thin wrappers over OpenSSL for random bytes, SHA-1, SHA-256 and HMAC-SHA1, plus a table-driven
 * CRC-32, a timing-independent comparison and a base64 encoder written out by hand. The CRC table
 * is the only state, and it is built once.
 */
#include "crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>

bool crypto_random_bytes(void* out, size_t size) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    // RAND_bytes takes an int count; feed larger requests in pieces.
    while (size > 0) {
        int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(bytes, chunk) != 1) {
            return false;
        }
        bytes += chunk;
        size -= static_cast<size_t>(chunk);
    }
    return true;
}

void crypto_sha1(const void* data, size_t size, uint8_t out[CRYPTO_SHA1_SIZE]) {
    SHA1(static_cast<const unsigned char*>(data), size, out);
}

void crypto_sha256(const void* data, size_t size, uint8_t out[CRYPTO_SHA256_SIZE]) {
    SHA256(static_cast<const unsigned char*>(data), size, out);
}

bool crypto_hmac_sha1(const void* key, size_t key_size, const CryptoSlice* slices, size_t count,
                      uint8_t out[CRYPTO_SHA1_SIZE]) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        return false;
    }
    // If the context can't be made, ok is false, so every later OpenSSL step is skipped but both
    // frees still run.
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    bool ok = ctx != nullptr;
    char digest_name[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC; OpenSSL wants a non-null pointer.
    static const unsigned char empty_key = 0;
    const unsigned char* key_bytes = key_size > 0 ? static_cast<const unsigned char*>(key) : &empty_key;
    ok = ok && EVP_MAC_init(ctx, key_bytes, key_size, params) == 1;
    for (size_t i = 0; ok && i < count; i++) {
        // Empty slices are skipped, so a slice of size 0 may have a null data pointer.
        if (slices[i].size > 0) {
            ok = EVP_MAC_update(ctx, static_cast<const unsigned char*>(slices[i].data), slices[i].size) == 1;
        }
    }
    size_t written = 0;
    // The output is capped at 20 bytes, and anything but exactly 20 counts as a failure.
    ok = ok && EVP_MAC_final(ctx, out, &written, CRYPTO_SHA1_SIZE) == 1 && written == CRYPTO_SHA1_SIZE;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return ok;
}

namespace {

// Reflected CRC-32, polynomial 0x04C11DB7 (0xEDB88320 reversed), initial
// value and final XOR all ones. The table is built once, on first use.
const uint32_t* crc32_table() {
    static uint32_t table[256];
    // A function-local static is initialised once under C++ rules, even when threads race on the
    // first call, so the table is filled before any caller reads it.
    static bool built = [] {
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[n] = c;
        }
        return true;
    }();
    (void)built;
    return table;
}

}  // namespace

uint32_t crypto_crc32(const void* data, size_t size) {
    const uint32_t* table = crc32_table();
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

bool crypto_equal(const void* a, const void* b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }

size_t crypto_base64_encode(const void* data, size_t size, char* out, size_t out_size) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The text length is rounded up to whole groups of four characters. For example, 4 input bytes
    // need 8 characters, so out_size must be at least 9. Testing out_size == 0 first keeps
    // out_size - 1 from wrapping.
    size_t needed = (size + 2) / 3 * 4;
    if (out_size == 0 || needed > out_size - 1) {
        return 0;
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = alphabet[(v >> 6) & 63];
        out[o++] = alphabet[v & 63];
    }
    size_t rest = size - i;
    // One leftover byte gives two characters and "==", and two leftover bytes give three
    // characters and "=". For example, 5 bytes give one full group, then a tail of 2 bytes.
    if (rest > 0) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (rest == 2) {
            v |= uint32_t(in[i + 1]) << 8;
        }
        out[o++] = alphabet[(v >> 18) & 63];
        out[o++] = alphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    return o;
}
