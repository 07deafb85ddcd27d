// A DTLS 1.2 session (RFC 6347) for one peer connection, as a sans-I/O state
// machine: datagrams come in through dtls_feed, go out through the send
// callback, decrypted application records go up through on_data, and time
// is whatever the caller passes as now_ms. OpenSSL does the protocol; this
// module feeds it one datagram at a time through its own BIO, packs the
// records it writes into datagrams no larger than DTLS_MTU, and checks the
// peer's certificate against the fingerprint from the remote description
// before any application data goes up.
//
// OpenSSL times its retransmissions on the wall clock; this module tells
// the caller, on the caller's clock, when that timer runs out
// (dtls_next_timeout_ms), and dtls_tick lets OpenSSL retransmit then.
//
// Calls come from one thread at a time (the caller holds the library lock).
// Callbacks run only from dtls_start, dtls_feed and dtls_tick (and send also
// from dtls_send and dtls_close), after OpenSSL has returned: first the
// datagrams to send, then the events. A callback may call dtls_send and
// dtls_close on its session (OpenSSL is not running then), and
// dtls_destroy, after which the session is freed once the entry point
// unwinds and nothing further is reported. Callbacks must not call
// dtls_start, dtls_feed or dtls_tick on the same session.
#pragma once

#include "certificate.h"
#include "sdp.h"

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>

// Largest datagram we send. The IPv6 minimum link MTU (1280) less the IPv6
// and UDP headers, so nothing we send is ever fragmented or dropped for size
// on any path; it also leaves room for a 1172-byte SCTP packet in one record.
constexpr size_t DTLS_MTU = 1232;
// Record header (13), explicit nonce (8) and tag (16) of the AES-GCM suites,
// the largest overhead among the suites we offer.
constexpr size_t DTLS_RECORD_OVERHEAD = 37;
// The largest application payload dtls_send takes: one record in one datagram.
constexpr size_t DTLS_MAX_PAYLOAD = DTLS_MTU - DTLS_RECORD_OVERHEAD;
// Largest datagram we pass to OpenSSL: the record header (13) and the
// largest ciphertext a record may carry, 2^14 bytes of plaintext plus 2048 of
// expansion (RFC 6347 section 4.1, RFC 5246 section 6.2.3): 18445 bytes.
// Anything longer is not DTLS.
constexpr size_t DTLS_MAX_DATAGRAM = 13 + 16384 + 2048;
// The retransmission timer: 100 ms to begin with, doubled at each expiry,
// as RFC 9147 section 5.8.2 recommends for real-time applications (the
// minimum RTO of RFC 6298) and as browsers do, instead of RFC 6347's 1 s.
// The first flight is the one most often lost: the DTLS client sends its
// ClientHello the moment its own check succeeds, often before the peer's
// checks have finished, and a peer that drops DTLS from a pair it has not
// validated yet drops that hello; then it costs 100 ms, not a second. The
// RFC lets the timer grow to 60 s; we stop at 8 s, since a game is better
// served by a quick retry than by backing off for a minute. Expiries fall
// at 0.1, 0.3, 0.7, 1.5, 3.1, 6.3, 12.7, 20.7 and 28.7 s: nine
// retransmissions of a lost flight before the handshake limit below, and a
// spurious one (a peer slower than 100 ms to answer) costs one datagram.
constexpr uint64_t DTLS_INITIAL_RETRANSMIT_MS = 100;
constexpr uint64_t DTLS_MAX_RETRANSMIT_MS = 8000;
// A handshake not finished this long after dtls_start fails the session:
// the same bound a WebSocket gets to connect (ws_timeouts.connect_ms).
constexpr uint64_t DTLS_HANDSHAKE_TIMEOUT_MS = 30000;
// Datagrams OpenSSL may write in one entry point: the largest flight holds
// five handshake messages (ServerHello to ServerHelloDone, RFC 6347 section
// 4.2.4), each in one or two datagrams at DTLS_MTU with our small ECDSA
// certificate, so 16 is room for more than a whole flight; beyond it they
// are dropped (logged) and retransmission recovers.
constexpr size_t DTLS_OUTPUT_QUEUE = 16;
constexpr uint64_t DTLS_NO_TIMEOUT = UINT64_MAX;

enum DtlsRole : uint8_t {
    DTLS_ROLE_CLIENT,  // the side whose description says a=setup:active
    DTLS_ROLE_SERVER,
};

// Each state after NEW is reported once through on_state, in this order,
// except a CLOSED that dtls_close brings; CLOSED and FAILED are final and
// exclusive.
enum DtlsState : uint8_t {
    DTLS_STATE_NEW,
    DTLS_STATE_CONNECTING,
    DTLS_STATE_CONNECTED,
    DTLS_STATE_CLOSED,  // close_notify received, or dtls_close called
    DTLS_STATE_FAILED,  // handshake failure, fingerprint mismatch, fatal alert, time-out
};

struct DtlsCallbacks {
    void* owner;
    // One datagram of at most DTLS_MTU bytes for the peer.
    void (*send)(void* owner, const uint8_t* data, size_t size);
    void (*on_state)(void* owner, DtlsState state);
    // One decrypted application record, only after the fingerprint matched.
    void (*on_data)(void* owner, const uint8_t* data, size_t size);
};

struct DtlsConfig {
    DtlsRole role;
    const Certificate* certificate;     // ours, always sent; must outlive the session
    SdpFingerprint remote_fingerprint;  // from the remote description
    DtlsCallbacks callbacks;
};

struct DtlsSession {
    SSL* ssl;
    DtlsRole role;
    DtlsState state;
    SdpFingerprint remote_fingerprint;
    DtlsCallbacks callbacks;

    // The one datagram OpenSSL may read during the current entry point.
    const uint8_t* input;
    size_t input_size;

    // Datagrams OpenSSL wrote during the current entry point.
    size_t output_count;
    uint16_t output_size[DTLS_OUTPUT_QUEUE];
    uint8_t output[DTLS_OUTPUT_QUEUE][DTLS_MTU];

    // When OpenSSL's retransmission timer runs out, on the caller's clock;
    // 0 when no flight awaits an answer.
    uint64_t retransmit_at_ms;
    uint64_t handshake_deadline_ms;

    // The datagram being fed held a record that passed the integrity check.
    bool authentic_input;

    // A report owed to the caller, made once OpenSSL has returned.
    bool report_connected;
    bool report_final;  // CLOSED or FAILED, whichever state holds

    int depth;             // entry points running for this session
    bool destroy_pending;  // dtls_destroy called from a callback

    uint8_t record[16384];  // one decrypted record on its way up
};

// A session in state NEW. No callback runs from here. nullptr (logged) when
// the configuration is incomplete (no certificate, no send callback, an
// unknown fingerprint hash) or OpenSSL fails.
DtlsSession* dtls_create(const DtlsConfig* config);

// Frees the session at once, or, from inside one of its callbacks, as soon
// as the running entry point returns. Sends nothing: call dtls_close first
// for a clean close. nullptr is ignored.
void dtls_destroy(DtlsSession* session);

// Begins the handshake: reports CONNECTING, and the client sends its
// ClientHello. False when the session is not NEW.
bool dtls_start(DtlsSession* session, uint64_t now_ms);

// One datagram from the peer (first byte 20..63 once demultiplexed). Dropped
// (logged) before dtls_start, after a final state, when empty or longer than
// DTLS_MAX_DATAGRAM. True when it carried at least one record that passed
// the session's integrity check: an application record that came up, or the
// Finished that completed the handshake. Forged or replayed records, records
// of the unprotected first epoch and anything that is not DTLS give false.
bool dtls_feed(DtlsSession* session, const uint8_t* data, size_t size, uint64_t now_ms);

// One application record (one SCTP packet) to the peer. False (logged) when
// not CONNECTED, size is 0 or above DTLS_MAX_PAYLOAD, or OpenSSL refuses it.
bool dtls_send(DtlsSession* session, const uint8_t* data, size_t size);

// When dtls_tick next has work, on the clock of now_ms; DTLS_NO_TIMEOUT if
// none.
uint64_t dtls_next_timeout_ms(const DtlsSession* session);

// Retransmits a flight whose answer is overdue and fails a handshake that
// has run past DTLS_HANDSHAKE_TIMEOUT_MS. Harmless when called early.
void dtls_tick(DtlsSession* session, uint64_t now_ms);

// Sends close_notify if connected and moves to CLOSED without calling
// on_state: the caller knows. Later calls do nothing.
void dtls_close(DtlsSession* session);

const char* dtls_state_name(DtlsState state);
