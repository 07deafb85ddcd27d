// The certificate our DTLS sessions present: ECDSA P-256 with a SHA-256
// signature, self-signed, made once per process. Peers don't check it
// against any authority; they compare its digest with the fingerprint we
// put in our session description, so a fresh key per process is all the
// identity a connection needs.
#pragma once

#include "sdp.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

// "sha-512 " and 64 two-digit groups with colons between them, plus the NUL.
constexpr size_t CERTIFICATE_FINGERPRINT_TEXT_SIZE = 8 + 3 * SDP_MAX_DIGEST;

struct Certificate {
    X509* x509;
    EVP_PKEY* key;
    SdpFingerprint fingerprint;  // SHA-256, what our descriptions announce
    // The fingerprint as it follows "a=fingerprint:", e.g. "sha-256 4A:0F:...".
    char fingerprint_text[CERTIFICATE_FINGERPRINT_TEXT_SIZE];
};

// The process's certificate, made on the first call; later calls, from any
// thread, return the same one. nullptr (logged) when it can't be made; a
// later call tries again. It lives until the process ends.
const Certificate* certificate_process();

// A new certificate with a new key, independent of the process's one (the
// process's one is made through this). nullptr (logged) on failure.
Certificate* certificate_generate();

// Frees one made by certificate_generate; nullptr is ignored.
void certificate_free(Certificate* certificate);

// Digest of x509 with the given hash into out. False (logged) for
// SDP_HASH_NONE, an unknown hash, or an OpenSSL failure.
bool certificate_digest(X509* x509, SdpHash hash, SdpFingerprint* out);

// Writes "<hash name> <uppercase colon hex>" with its NUL; false when the
// fingerprint's hash or size is invalid or out_size is too small.
bool certificate_format_fingerprint(const SdpFingerprint* fingerprint, char* out, size_t out_size);
