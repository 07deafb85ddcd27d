/*
 * Builds client TLS sessions that share one lazily made SSL_CTX and pass ciphertext through a pair
 * of memory BIOs. The caller feeds bytes read from the socket in with tls_give_input, drives
 * OpenSSL on the session, then drains what it wrote with tls_take_output and sends that itself.
 * The context lives until tls_release_context frees it, and the next session builds it again.
 */
#include "tls.h"

#include "log.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

// Shared by every session. Stored only after setup, so a failed SSL_CTX_new leaves it null and the
// next call tries again.
SSL_CTX* client_context = nullptr;

SSL_CTX* tls_client_context() {
    if (client_context) return client_context;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) {
        LOG_ERROR("cannot make a TLS context");
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // With no verify callback, a chain or name that fails verification makes the handshake fail.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A peer that drops the TCP connection without close_notify is an
    // ordinary end of stream for a WebSocket; its close frame matters.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        LOG_WARNING("cannot load the system's CA certificates");
    client_context = context;
    return client_context;
}

}  // namespace

SSL* tls_client_new(const char* host, bool host_is_ip) {
    SSL_CTX* context = tls_client_context();
    if (!context) return nullptr;
    SSL* ssl = SSL_new(context);
    BIO* input = BIO_new(BIO_s_mem());
    BIO* output = BIO_new(BIO_s_mem());
    if (!ssl || !input || !output) {
        LOG_ERROR("cannot make a TLS session");
        SSL_free(ssl);
        BIO_free(input);
        BIO_free(output);
        return nullptr;
    }
    // SSL_set_bio hands both BIOs to ssl, so the SSL_free below also releases them.
    SSL_set_bio(ssl, input, output);
    SSL_set_connect_state(ssl);
    bool named;
    if (host_is_ip) {
        // An IP address is matched against the certificate's IP entries, and no SNI is sent for
        // it.
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
    } else {
        // A wildcard must be a whole label: "*.example.com" matches, "w*.example.com" does not.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
    }
    if (!named) {
        LOG_ERROR("cannot set the TLS peer name %s", host);
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

void tls_release_context() {
    SSL_CTX_free(client_context);
    client_context = nullptr;
}

void tls_take_output(SSL* ssl, std::string& out) {
    BIO* output = SSL_get_wbio(ssl);
    char chunk[16384];
    // One BIO_read takes at most a chunk, so loop until the memory BIO reports nothing left.
    for (;;) {
        int n = BIO_read(output, chunk, sizeof chunk);
        if (n <= 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
}

bool tls_give_input(SSL* ssl, const void* data, size_t size) {
    // A memory BIO takes the whole write, so any shorter count is reported as failure.
    return BIO_write(SSL_get_rbio(ssl), data, static_cast<int>(size)) == static_cast<int>(size);
}

std::string tls_failure_text(SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    std::string text;
    // A certificate verification failure is preferred because it explains a failed handshake;
    // otherwise the newest queued OpenSSL error is used.
    if (verify != X509_V_OK) {
        text = X509_verify_cert_error_string(verify);
    } else {
        unsigned long error = ERR_peek_last_error();
        const char* reason = error ? ERR_reason_error_string(error) : nullptr;
        text = reason ? reason : "TLS failure";
    }
    // The queue is emptied so an old error isn't reported for the next failure on this thread.
    ERR_clear_error();
    return text;
}
