// Small wrappers over OpenSSL for the hashes, MACs, checksums and random
// numbers the protocols need. Plain functions over byte buffers; none of
// them allocates or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CRYPTO_SHA1_SIZE = 20;
constexpr size_t CRYPTO_SHA256_SIZE = 32;

// One piece of a message that is hashed in several parts without being
// copied together first.
struct CryptoSlice {
    const void* data;
    size_t size;
};

// Fills out with size bytes from OpenSSL's generator. False (and out left
// undefined) only when the generator fails, which callers must treat as fatal.
bool crypto_random_bytes(void* out, size_t size);

void crypto_sha1(const void* data, size_t size, uint8_t out[CRYPTO_SHA1_SIZE]);
void crypto_sha256(const void* data, size_t size, uint8_t out[CRYPTO_SHA256_SIZE]);

// HMAC-SHA1 over the concatenation of count slices. False if OpenSSL fails.
bool crypto_hmac_sha1(const void* key, size_t key_size, const CryptoSlice* slices, size_t count,
                      uint8_t out[CRYPTO_SHA1_SIZE]);

// CRC-32 as in ISO 3309 / ITU-T V.42 (the one STUN's FINGERPRINT and zlib use).
uint32_t crypto_crc32(const void* data, size_t size);

// Equality of two equally long byte strings in time independent of where
// they differ, for comparing MACs.
bool crypto_equal(const void* a, const void* b, size_t size);

// Standard base64 with padding (RFC 4648 section 4). Writes a NUL-terminated
// text and returns its length, or returns 0 and writes nothing when
// out_size cannot hold the text and its terminator.
size_t crypto_base64_encode(const void* data, size_t size, char* out, size_t out_size);
