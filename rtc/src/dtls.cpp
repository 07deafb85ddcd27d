#include "dtls.h"

#include "log.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

namespace {

// ECDHE key exchange with AEAD ciphers only. Our own certificate is ECDSA,
// so as server we pick among the first three; the RSA ones let us talk to a
// server that still carries an RSA certificate.
constexpr const char* DTLS_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* DTLS_GROUPS = "X25519:P-256";

// Keeps the session alive while an entry point runs, so that a callback
// may destroy it; the last one out frees it.
struct EntryGuard {
    DtlsSession* session;
    explicit EntryGuard(DtlsSession* s) : session(s) { session->depth++; }
    ~EntryGuard() {
        if (--session->depth == 0 && session->destroy_pending) {
            session->destroy_pending = false;
            dtls_destroy(session);
        }
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
};

DtlsSession* session_of(BIO* bio) { return static_cast<DtlsSession*>(BIO_get_data(bio)); }

DtlsSession* session_of(const SSL* ssl) { return static_cast<DtlsSession*>(SSL_get_app_data(ssl)); }

// ---- the datagram BIO -------------------------------------------------------

// OpenSSL writes one whole record per call. A memory BIO would run them
// together; here consecutive records share a datagram while they fit in
// the MTU (RFC 6347 section 4.1.1 allows several per datagram), so that a
// flight of five handshake messages crosses the wire as one datagram and
// one loss costs one retransmission instead of five chances of it.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    DtlsSession* session = session_of(bio);
    if (size <= 0) return 0;
    size_t length = static_cast<size_t>(size);
    if (length > DTLS_MTU) {
        LOG_ERROR("DTLS: dropping an outgoing record of %zu bytes, over the MTU of %zu", length, DTLS_MTU);
        return size;
    }
    if (session->output_count > 0) {
        size_t last = session->output_count - 1;
        size_t used = session->output_size[last];
        if (used + length <= DTLS_MTU) {
            memcpy(session->output[last] + used, data, length);
            session->output_size[last] = static_cast<uint16_t>(used + length);
            return size;
        }
    }
    if (session->output_count == DTLS_OUTPUT_QUEUE) {
        LOG_WARNING("DTLS: output queue full, dropping a record of %zu bytes", length);
        return size;
    }
    memcpy(session->output[session->output_count], data, length);
    session->output_size[session->output_count] = static_cast<uint16_t>(length);
    session->output_count++;
    return size;
}

// Hands OpenSSL the one datagram fed in, whole, then reports "nothing yet".
int bio_read(BIO* bio, char* out, int size) {
    BIO_clear_retry_flags(bio);
    DtlsSession* session = session_of(bio);
    if (!session->input || size <= 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    size_t length = session->input_size;
    if (length > static_cast<size_t>(size)) {
        LOG_WARNING("DTLS: datagram of %zu bytes cut to OpenSSL's %d-byte buffer", length, size);
        length = static_cast<size_t>(size);
    }
    memcpy(out, session->input, length);
    session->input = nullptr;
    session->input_size = 0;
    return static_cast<int>(length);
}

long bio_ctrl(BIO*, int command, long, void*) {
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return static_cast<long>(DTLS_MTU);
    default:
        // Includes the MTU overhead (none: DTLS_MTU is already what a
        // datagram may carry), pending bytes (none) and timer hints.
        return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* datagram_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "peglash datagram");
        if (m && (BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
                  BIO_meth_set_ctrl(m, bio_ctrl) != 1 || BIO_meth_set_create(m, bio_create) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// ---- OpenSSL callbacks --------------------------------------------------------

// OpenSSL asks afresh (previous 0) for each new flight, and again at each
// expiry.
unsigned int on_openssl_timer(SSL*, unsigned int previous_us) {
    constexpr uint64_t initial_us = DTLS_INITIAL_RETRANSMIT_MS * 1000;
    constexpr uint64_t max_us = DTLS_MAX_RETRANSMIT_MS * 1000;
    if (previous_us == 0) return static_cast<unsigned int>(initial_us);
    return static_cast<unsigned int>(std::min<uint64_t>(uint64_t{previous_us} * 2, max_us));
}

bool digest_matches(const DtlsSession* session, X509* peer) {
    SdpFingerprint seen;
    if (!certificate_digest(peer, session->remote_fingerprint.hash, &seen)) return false;
    return seen.digest_size == session->remote_fingerprint.digest_size &&
           memcmp(seen.digest, session->remote_fingerprint.digest, seen.digest_size) == 0;
}

void log_mismatch(const DtlsSession* session, X509* peer) {
    char expected[CERTIFICATE_FINGERPRINT_TEXT_SIZE] = "?";
    char seen_text[CERTIFICATE_FINGERPRINT_TEXT_SIZE] = "?";
    SdpFingerprint seen;
    certificate_format_fingerprint(&session->remote_fingerprint, expected, sizeof expected);
    if (certificate_digest(peer, session->remote_fingerprint.hash, &seen))
        certificate_format_fingerprint(&seen, seen_text, sizeof seen_text);
    LOG_ERROR("DTLS: peer certificate fingerprint %s does not match the described %s", seen_text, expected);
}

// Nobody vouches for a WebRTC peer's certificate: it is self-signed, and
// what binds it to the peer is the fingerprint in the signalled
// description. So chain errors are accepted and the leaf's digest decides,
// here already so that a wrong peer gets an alert during the handshake.
int on_verify(int, X509_STORE_CTX* store) {
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    X509* peer = X509_STORE_CTX_get_current_cert(store);
    if (!ssl || !peer) return 0;
    DtlsSession* session = session_of(ssl);
    if (!digest_matches(session, peer)) {
        log_mismatch(session, peer);
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

void on_info(const SSL*, int where, int value) {
    if (where & SSL_CB_ALERT)
        LOG_INFO("DTLS: %s alert %s (%s)", (where & SSL_CB_READ) ? "received" : "sent",
                 SSL_alert_desc_string_long(value), SSL_alert_type_string_long(value));
}

// ---- the session's steps ------------------------------------------------------

void log_openssl_error(const char* what) {
    unsigned long error = ERR_get_error();
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    LOG_WARNING("DTLS: %s: %s", what, error ? text : "no reason given");
    ERR_clear_error();
}

bool is_final(DtlsState state) { return state == DTLS_STATE_CLOSED || state == DTLS_STATE_FAILED; }

void enter_final(DtlsSession* session, DtlsState state) {
    if (is_final(session->state)) return;
    session->state = state;
    session->report_final = true;
    session->report_connected = false;
    session->retransmit_at_ms = 0;
}

void fail(DtlsSession* session, const char* why) {
    if (is_final(session->state)) return;
    LOG_WARNING("DTLS: session failed: %s", why);
    enter_final(session, DTLS_STATE_FAILED);
}

// Sends what OpenSSL wrote. Stops if a callback destroyed the session.
void flush_output(DtlsSession* session) {
    size_t count = session->output_count;
    session->output_count = 0;
    for (size_t i = 0; i < count && !session->destroy_pending; i++)
        session->callbacks.send(session->callbacks.owner, session->output[i], session->output_size[i]);
}

// Datagrams first, so that a peer waiting on our last flight gets it before
// the caller hears of the new state; then the state reports, each once.
void report(DtlsSession* session) {
    flush_output(session);
    if (session->destroy_pending) return;
    const DtlsCallbacks& callbacks = session->callbacks;
    if (session->report_connected) {
        session->report_connected = false;
        if (callbacks.on_state) callbacks.on_state(callbacks.owner, DTLS_STATE_CONNECTED);
        if (session->destroy_pending) return;
    }
    if (session->report_final) {
        session->report_final = false;
        if (callbacks.on_state) callbacks.on_state(callbacks.owner, session->state);
    }
}

// Carries OpenSSL's timer over to the caller's clock, rounding up so that
// a tick on time finds it run out.
void update_timer(DtlsSession* session, uint64_t now_ms) {
    timeval remaining{};
    bool running = (session->state == DTLS_STATE_CONNECTING || session->state == DTLS_STATE_CONNECTED) &&
                   DTLSv1_get_timeout(session->ssl, &remaining) == 1;
    if (!running) {
        session->retransmit_at_ms = 0;
        return;
    }
    uint64_t remaining_us =
        static_cast<uint64_t>(remaining.tv_sec) * 1000000 + static_cast<uint64_t>(remaining.tv_usec);
    session->retransmit_at_ms = now_ms + (remaining_us + 999) / 1000;
}

// The handshake is over: the peer's certificate must be there and match
// before anything it sends is read.
void finish_handshake(DtlsSession* session) {
    X509* peer = SSL_get0_peer_certificate(session->ssl);
    if (!peer) {
        fail(session, "the peer sent no certificate");
        return;
    }
    if (!digest_matches(session, peer)) {
        log_mismatch(session, peer);
        fail(session, "fingerprint mismatch");
        return;
    }
    LOG_INFO("DTLS: connected as %s with %s", session->role == DTLS_ROLE_CLIENT ? "client" : "server",
             SSL_get_cipher_name(session->ssl));
    session->state = DTLS_STATE_CONNECTED;
    session->report_connected = true;
}

void handle_io_error(DtlsSession* session, int result, const char* what) {
    int error = SSL_get_error(session->ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
    log_openssl_error(what);
    fail(session, what);
}

void read_records(DtlsSession* session) {
    while (session->state == DTLS_STATE_CONNECTED && !session->destroy_pending) {
        ERR_clear_error();
        int n = SSL_read(session->ssl, session->record, sizeof session->record);
        if (n > 0) {
            // OpenSSL hands up only records that decrypted and passed their
            // integrity and replay checks.
            session->authentic_input = true;
            flush_output(session);
            if (session->destroy_pending) return;
            if (session->callbacks.on_data)
                session->callbacks.on_data(session->callbacks.owner, session->record, static_cast<size_t>(n));
            continue;
        }
        if (SSL_get_error(session->ssl, n) == SSL_ERROR_ZERO_RETURN) {
            LOG_INFO("DTLS: the peer closed the session");
            // Answer with our own close_notify, as the peer expects.
            ERR_clear_error();
            SSL_shutdown(session->ssl);
            enter_final(session, DTLS_STATE_CLOSED);
            return;
        }
        handle_io_error(session, n, "cannot read");
        return;
    }
}

void drive(DtlsSession* session, uint64_t now_ms) {
    if (session->state == DTLS_STATE_CONNECTING) {
        ERR_clear_error();
        int result = SSL_do_handshake(session->ssl);
        if (result == 1) {
            finish_handshake(session);
            // Completed by the peer's Finished, which is protected by the
            // new keys and checked against the whole handshake.
            session->authentic_input = session->state == DTLS_STATE_CONNECTED;
        } else {
            handle_io_error(session, result, "handshake failed");
        }
    }
    update_timer(session, now_ms);
    report(session);
    if (session->destroy_pending) return;
    read_records(session);
    update_timer(session, now_ms);
    report(session);
}

}  // namespace

DtlsSession* dtls_create(const DtlsConfig* config) {
    if (!config || !config->certificate || !config->certificate->x509 || !config->certificate->key ||
        !config->callbacks.send) {
        LOG_ERROR("DTLS: incomplete session configuration");
        return nullptr;
    }
    const SdpFingerprint& remote = config->remote_fingerprint;
    if (remote.hash == SDP_HASH_NONE || sdp_hash_size(remote.hash) == 0 ||
        remote.digest_size != sdp_hash_size(remote.hash)) {
        LOG_ERROR("DTLS: remote fingerprint with hash %d and %zu bytes is unusable",
                  static_cast<int>(remote.hash), remote.digest_size);
        return nullptr;
    }
    const BIO_METHOD* method = datagram_method();
    SSL_CTX* context = SSL_CTX_new(DTLS_method());
    if (!method || !context) {
        log_openssl_error("cannot make a DTLS context");
        SSL_CTX_free(context);
        return nullptr;
    }
    SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, on_verify);
    SSL_CTX_set_info_callback(context, on_info);
    bool configured = SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_max_proto_version(context, DTLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_cipher_list(context, DTLS_CIPHERS) == 1 &&
                      SSL_CTX_set1_groups_list(context, DTLS_GROUPS) == 1 &&
                      SSL_CTX_use_certificate(context, config->certificate->x509) == 1 &&
                      SSL_CTX_use_PrivateKey(context, config->certificate->key) == 1 &&
                      SSL_CTX_check_private_key(context) == 1;
    SSL* ssl = configured ? SSL_new(context) : nullptr;
    SSL_CTX_free(context);  // the session keeps its own reference
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        log_openssl_error("cannot make a DTLS session");
        SSL_free(ssl);
        return nullptr;
    }
    auto* session = new DtlsSession{};
    session->ssl = ssl;
    session->role = config->role;
    session->state = DTLS_STATE_NEW;
    session->remote_fingerprint = remote;
    session->callbacks = config->callbacks;
    BIO_set_data(bio, session);
    SSL_set_bio(ssl, bio, bio);  // one reference, used both ways
    SSL_set_app_data(ssl, session);
    DTLS_set_timer_cb(ssl, on_openssl_timer);
    if (DTLS_set_link_mtu(ssl, DTLS_MTU) != 1) {
        log_openssl_error("cannot set the DTLS MTU");
        dtls_destroy(session);
        return nullptr;
    }
    if (config->role == DTLS_ROLE_CLIENT)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    return session;
}

void dtls_destroy(DtlsSession* session) {
    if (!session) return;
    if (session->depth > 0) {
        session->destroy_pending = true;
        return;
    }
    SSL_free(session->ssl);
    delete session;
}

bool dtls_start(DtlsSession* session, uint64_t now_ms) {
    if (session->state != DTLS_STATE_NEW) {
        LOG_WARNING("DTLS: start in state %s ignored", dtls_state_name(session->state));
        return false;
    }
    EntryGuard guard(session);
    session->state = DTLS_STATE_CONNECTING;
    session->handshake_deadline_ms = now_ms + DTLS_HANDSHAKE_TIMEOUT_MS;
    if (session->callbacks.on_state)
        session->callbacks.on_state(session->callbacks.owner, DTLS_STATE_CONNECTING);
    if (session->destroy_pending) return true;
    drive(session, now_ms);
    return true;
}

bool dtls_feed(DtlsSession* session, const uint8_t* data, size_t size, uint64_t now_ms) {
    if (session->state != DTLS_STATE_CONNECTING && session->state != DTLS_STATE_CONNECTED) {
        LOG_DEBUG("DTLS: datagram of %zu bytes dropped in state %s", size, dtls_state_name(session->state));
        return false;
    }
    if (size == 0 || size > DTLS_MAX_DATAGRAM) {
        LOG_WARNING("DTLS: datagram of %zu bytes rejected (limit %zu)", size, DTLS_MAX_DATAGRAM);
        return false;
    }
    EntryGuard guard(session);
    session->input = data;
    session->input_size = size;
    session->authentic_input = false;
    drive(session, now_ms);
    session->input = nullptr;
    session->input_size = 0;
    return session->authentic_input;
}

bool dtls_send(DtlsSession* session, const uint8_t* data, size_t size) {
    if (session->state != DTLS_STATE_CONNECTED) {
        LOG_WARNING("DTLS: cannot send in state %s", dtls_state_name(session->state));
        return false;
    }
    if (size == 0 || size > DTLS_MAX_PAYLOAD) {
        LOG_WARNING("DTLS: record of %zu bytes rejected (1 to %zu)", size, DTLS_MAX_PAYLOAD);
        return false;
    }
    EntryGuard guard(session);
    ERR_clear_error();
    int written = SSL_write(session->ssl, data, static_cast<int>(size));
    bool sent = written == static_cast<int>(size);
    if (!sent) log_openssl_error("cannot send a record");
    flush_output(session);
    return sent;
}

uint64_t dtls_next_timeout_ms(const DtlsSession* session) {
    uint64_t next = DTLS_NO_TIMEOUT;
    if (session->retransmit_at_ms != 0) next = session->retransmit_at_ms;
    if (session->state == DTLS_STATE_CONNECTING) next = std::min(next, session->handshake_deadline_ms);
    return next;
}

void dtls_tick(DtlsSession* session, uint64_t now_ms) {
    if (session->state != DTLS_STATE_CONNECTING && session->state != DTLS_STATE_CONNECTED) return;
    EntryGuard guard(session);
    if (session->state == DTLS_STATE_CONNECTING && now_ms >= session->handshake_deadline_ms) {
        fail(session, "handshake timed out");
        report(session);
        return;
    }
    if (session->retransmit_at_ms != 0 && now_ms >= session->retransmit_at_ms) {
        ERR_clear_error();
        if (DTLSv1_handle_timeout(session->ssl) < 0) {
            log_openssl_error("retransmission failed");
            fail(session, "retransmission failed");
        }
        update_timer(session, now_ms);
    }
    report(session);
}

void dtls_close(DtlsSession* session) {
    if (is_final(session->state)) return;
    EntryGuard guard(session);
    if (session->state == DTLS_STATE_CONNECTED) {
        ERR_clear_error();
        SSL_shutdown(session->ssl);
    }
    session->state = DTLS_STATE_CLOSED;
    session->retransmit_at_ms = 0;
    flush_output(session);
}

const char* dtls_state_name(DtlsState state) {
    switch (state) {
    case DTLS_STATE_NEW: return "new";
    case DTLS_STATE_CONNECTING: return "connecting";
    case DTLS_STATE_CONNECTED: return "connected";
    case DTLS_STATE_CLOSED: return "closed";
    case DTLS_STATE_FAILED: return "failed";
    }
    return "unknown";
}
