/*
 * Makes self-signed P-256 certificates for DTLS and the SDP fingerprints that identify them.
 * fill_certificate stores each OpenSSL object in the record as soon as it exists, so
 * certificate_free can release a half-built one. certificate_process creates one certificate per
 * process under a mutex on first call and returns the same one afterwards. certificate_digest and
 * certificate_format_fingerprint look up hashes in one table, so a fingerprint can be made and
 * printed for any hash listed there.
 */
#include "certificate.h"

#include "crypto.h"
#include "log.h"

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstring>
#include <mutex>

namespace {

// Peers only compare digests, so the validity window just has to cover the
// process's life with room for clocks that disagree by a day.
constexpr long CERTIFICATE_VALID_BEFORE_S = 24L * 3600;
// 30 days after creation.
constexpr long CERTIFICATE_VALID_AFTER_S = 30L * 24 * 3600;
constexpr size_t CERTIFICATE_SERIAL_BYTES = 8;

struct HashInfo {
    SdpHash hash;
    const char* name;
    const EVP_MD* (*md)();
};

// Links each SdpHash to its SDP name and OpenSSL digest; find_hash searches it in order.
constexpr HashInfo HASHES[] = {
    {SDP_HASH_SHA1, "sha-1", EVP_sha1},       {SDP_HASH_SHA224, "sha-224", EVP_sha224},
    {SDP_HASH_SHA256, "sha-256", EVP_sha256}, {SDP_HASH_SHA384, "sha-384", EVP_sha384},
    {SDP_HASH_SHA512, "sha-512", EVP_sha512},
};

const HashInfo* find_hash(SdpHash hash) {
    for (const HashInfo& info : HASHES)
        if (info.hash == hash) return &info;
    return nullptr;
}

void log_openssl_failure(const char* what) {
    // Takes the earliest queued error, or 0 when the queue is empty; clearing the rest keeps a
    // later failure from reporting stale errors.
    unsigned long error = ERR_get_error();
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    LOG_ERROR("certificate: cannot %s: %s", what, error ? text : "no reason given");
    ERR_clear_error();
}

// A positive 63-bit random serial: enough that two of our certificates
// never share one, as RFC 5280 asks of an issuer.
bool set_random_serial(X509* x509) {
    uint8_t bytes[CERTIFICATE_SERIAL_BYTES];
    if (!crypto_random_bytes(bytes, sizeof bytes)) return false;
    // Clearing the top bit keeps the DER integer positive; setting the low bit of the first byte
    // makes it at least 2^56, never zero.
    bytes[0] &= 0x7f;
    bytes[0] |= 0x01;  // never zero
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    bool ok = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(x509)) != nullptr;
    BN_free(number);
    return ok;
}

bool fill_certificate(Certificate* certificate) {
    // The key goes into the record at once so certificate_free releases it if a later step fails.
    certificate->key = EVP_EC_gen("P-256");
    if (!certificate->key) {
        log_openssl_failure("make a P-256 key");
        return false;
    }
    X509* x509 = X509_new();
    certificate->x509 = x509;
    if (!x509) {
        log_openssl_failure("allocate a certificate");
        return false;
    }
    X509_NAME* name = X509_get_subject_name(x509);
    // The chain stops at the first failure; the issuer is the subject, making it self-signed, and
    // signing comes last because the signature covers every field set before it.
    bool built =
        X509_set_version(x509, X509_VERSION_3) == 1 && set_random_serial(x509) &&
        X509_gmtime_adj(X509_getm_notBefore(x509), -CERTIFICATE_VALID_BEFORE_S) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(x509), CERTIFICATE_VALID_AFTER_S) != nullptr &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("peglash"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(x509, name) == 1 && X509_set_pubkey(x509, certificate->key) == 1 &&
        X509_sign(x509, certificate->key, EVP_sha256()) > 0;
    if (!built) {
        log_openssl_failure("build the self-signed certificate");
        return false;
    }
    // The fingerprint is the SHA-256 digest of the signed certificate, so it must follow
    // X509_sign.
    if (!certificate_digest(x509, SDP_HASH_SHA256, &certificate->fingerprint)) return false;
    return certificate_format_fingerprint(&certificate->fingerprint, certificate->fingerprint_text,
                                          sizeof certificate->fingerprint_text);
}

// Guards process_certificate across threads.
std::mutex process_lock;
Certificate* process_certificate = nullptr;

}  // namespace

Certificate* certificate_generate() {
    // Value-initialization leaves key and x509 null, which certificate_free handles when fill
    // fails early.
    auto* certificate = new Certificate{};
    if (!fill_certificate(certificate)) {
        certificate_free(certificate);
        return nullptr;
    }
    return certificate;
}

void certificate_free(Certificate* certificate) {
    if (!certificate) return;
    X509_free(certificate->x509);
    EVP_PKEY_free(certificate->key);
    delete certificate;
}

const Certificate* certificate_process() {
    std::lock_guard<std::mutex> guard(process_lock);
    if (!process_certificate) {
        // Created once; on failure the pointer stays null and the next call tries again.
        process_certificate = certificate_generate();
        if (process_certificate)
            LOG_INFO("certificate: made the process certificate, fingerprint %s",
                     process_certificate->fingerprint_text);
    }
    return process_certificate;
}

bool certificate_digest(X509* x509, SdpHash hash, SdpFingerprint* out) {
    const HashInfo* info = find_hash(hash);
    if (!info || !x509) {
        LOG_ERROR("certificate: no digest for hash %d", static_cast<int>(hash));
        return false;
    }
    unsigned int size = 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    // Comparing with sdp_hash_size catches a digest whose length does not match the hash named in
    // the table.
    if (X509_digest(x509, info->md(), digest, &size) != 1 || size != sdp_hash_size(hash)) {
        log_openssl_failure("digest a certificate");
        return false;
    }
    out->hash = hash;
    out->digest_size = size;
    memcpy(out->digest, digest, size);
    return true;
}

bool certificate_format_fingerprint(const SdpFingerprint* fingerprint, char* out, size_t out_size) {
    static const char HEX[] = "0123456789ABCDEF";
    const HashInfo* info = find_hash(fingerprint->hash);
    if (!info || fingerprint->digest_size == 0 ||
        fingerprint->digest_size != sdp_hash_size(fingerprint->hash))
        return false;
    size_t name_size = strlen(info->name);
    // name, space, then 3 characters a byte with the last colon's place
    // taken by the NUL.
    if (out_size < name_size + 1 + 3 * fingerprint->digest_size) return false;
    memcpy(out, info->name, name_size);
    char* hex = out + name_size;
    *hex++ = ' ';
    for (size_t i = 0; i < fingerprint->digest_size; i++) {
        // A colon goes before every byte but the first.
        if (i > 0) *hex++ = ':';
        *hex++ = HEX[fingerprint->digest[i] >> 4];
        *hex++ = HEX[fingerprint->digest[i] & 15];
    }
    *hex = '\0';
    return true;
}
