// TLS client side for wss: OpenSSL over memory BIOs, so that the socket I/O
// stays with the WebSocket code (non-blocking, no SIGPIPE).
#pragma once

#include <openssl/ssl.h>

#include <string>

// A client session that checks the server's chain against the system's CA
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name against
// host: a DNS name (also sent as SNI) or an IP address. nullptr on failure.
// Needs rtc_lock.
SSL* tls_client_new(const char* host, bool host_is_ip);

// Frees the shared context; the next session loads the CA store again.
void tls_release_context();

// Moves the bytes OpenSSL has written into its output BIO onto out.
void tls_take_output(SSL* ssl, std::string& out);

// Feeds bytes received from the socket into the session's input BIO.
bool tls_give_input(SSL* ssl, const void* data, size_t size);

// A short description of why the last TLS call failed, for error texts.
std::string tls_failure_text(SSL* ssl);
