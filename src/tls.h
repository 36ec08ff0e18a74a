// TLS over non-blocking sockets with OpenSSL 3: the contexts of a listener and of a
// bridge, and one session per connection. No loop code: every call does what the
// socket allows now and says what it waits for.
#pragma once

#include <sys/uio.h>

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>

// Results of a session's steps.
enum : int {
    tls_ok = 0,          // done: the handshake is complete, or all was read or taken
    tls_want_read = 1,   // call again once the socket is readable
    tls_want_write = 2,  // call again once the socket is writable
    tls_closed = 3,      // the peer ended the session cleanly
    tls_failed = 4,      // the session is broken: mqtt3_tls_error_text says why
};

// A listener's settings; the texts are borrowed, null when not configured.
struct tls_server_settings {
    const char *cafile;
    const char *capath;
    const char *certfile;
    const char *keyfile;
    const char *tls_version;   // the lowest version accepted: "tlsv1.2" (null) or "tlsv1.3"
    const char *ciphers;       // OpenSSL's cipher list for TLS 1.2; null: OpenSSL's default
    bool require_certificate;  // a client without a valid certificate fails the handshake
    bool ask_certificate;      // asked for, not required: a client without one completes the handshake
};

// A bridge's settings; the texts are borrowed, null when not configured. Without a CA
// the system's trusted certificates verify the remote.
struct tls_client_settings {
    const char *cafile;
    const char *capath;
    const char *certfile;
    const char *keyfile;
    bool insecure;  // the remote's certificate is still verified, its host name is not
};

// What every session started from it shares. The SSL_CTX counts its sessions, so a
// reload may free the old context while connections made from it live on.
struct tls_context {
    SSL_CTX *ssl_ctx;          // owned: one reference
    std::uint8_t server;       // sessions take the server side
    std::uint8_t verify_host;  // client side: the remote's host name is checked
};
static_assert(std::is_trivially_destructible_v<tls_context>);

// Routes OpenSSL's own heap through the counting wrappers, so the broker's figures
// include it. Call it before anything else uses OpenSSL; false when that is too late,
// and then OpenSSL's heap stays outside the figures.
bool mqtt3_tls_init();

// A new context in *context. rc_success; rc_invalid with the reason in error (which
// setting, which file, OpenSSL's reason), so a reload can keep the old context and log
// it; rc_nomem.
[[nodiscard]] int mqtt3_tls_server_context(const tls_server_settings *settings, tls_context **context, char *error,
                                           std::size_t error_size);
[[nodiscard]] int mqtt3_tls_client_context(const tls_client_settings *settings, tls_context **context, char *error,
                                           std::size_t error_size);
void mqtt3_tls_context_free(tls_context *context);
// Whole days from now until the server certificate of context stops being valid:
// negative once it has. False when the context holds no certificate.
[[nodiscard]] bool kx_tls_certificate_days_left(const tls_context *context, std::time_t now, int *days);

// One connection's TLS state. Zero it; mqtt3_tls_session_cleanup frees it and zeroes it
// again. While idle it holds no record buffers.
struct tls_session {
    SSL *ssl;                      // owned; null before the start
    std::uint8_t *pending;         // owned: bytes already taken by a write that must be retried
    std::uint32_t pending_length;  // bytes in pending; 0 with nothing pending
    std::int32_t sys_errno;        // errno of the failing socket call, 0 for none
    unsigned long error;           // OpenSSL's code of the failure, 0 for none
    std::uint8_t established;      // the handshake completed
};
static_assert(std::is_trivially_destructible_v<tls_session>);

// Starts the session on a connected non-blocking descriptor, which stays the
// caller's. A client-side session names host to the server (SNI) and, unless the
// context is insecure, verifies it against the certificate; host may be null on the
// server side. rc_success, rc_invalid for a client without a host, rc_nomem.
[[nodiscard]] int mqtt3_tls_session_start(tls_session *session, const tls_context *context, int fd, const char *host);
// One step of the handshake: tls_ok once it is complete, tls_want_read,
// tls_want_write or tls_failed.
[[nodiscard]] int mqtt3_tls_handshake(tls_session *session);
// Reads up to size bytes: tls_ok with *got > 0, tls_want_read (nothing there yet),
// tls_want_write, tls_closed or tls_failed.
[[nodiscard]] int mqtt3_tls_read(tls_session *session, void *buffer, std::size_t size, std::size_t *got);
// Takes the bytes of an iovec set as a writev would, in records of up to 16 KiB, so
// several packets share a record. *taken counts the bytes taken from the set, which
// includes bytes the session holds to retry: tls_ok (all taken and sent), tls_want_write
// or tls_want_read (call again, with the rest, when the socket allows; an empty set
// sends what is held), tls_failed.
[[nodiscard]] int mqtt3_tls_writev(tls_session *session, const iovec *vector, int count, std::size_t *taken);
// True while the session holds taken bytes that the socket did not accept yet.
bool mqtt3_tls_write_pending(const tls_session *session);
// Sends the close notification without waiting for the peer's: tls_ok, tls_want_write
// (optional to retry) or tls_failed.
[[nodiscard]] int mqtt3_tls_shutdown(tls_session *session);
void mqtt3_tls_session_cleanup(tls_session *session);

// The subject CN of the peer's certificate when it was verified: rc_success with a
// copy in *name for the caller to free; rc_nomem; rc_auth with the reason in *why
// (static text, for the log) without a verified certificate, or when its subject holds
// no CN, more than one, or one that cannot be a user name.
[[nodiscard]] int mqtt3_tls_peer_common_name(const tls_session *session, char **name, const char **why);
// Why the session failed, OpenSSL's reason with the certificate check's when it was
// that, as text for the log: "certificate verify failed: certificate has expired".
void mqtt3_tls_error_text(const tls_session *session, char *out, std::size_t size);
