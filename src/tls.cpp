// TLS glue: contexts built from the settings with a clear reason for what cannot be
// loaded, and sessions stepped on non-blocking sockets.
#include "tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "krex.h"
#include "memory.h"

// One record's worth of plaintext: a gathered write fills records this large.
static constexpr std::size_t record_plaintext = 16384;

// ---------------------------------------------------------------------------------
// OpenSSL's heap

static void *openssl_malloc(std::size_t size, const char *, int) { return mqtt3_mem_malloc(size); }

static void *openssl_realloc(void *block, std::size_t size, const char *, int) {
    if (size == 0) {
        // OpenSSL hands a zero size straight on; it means free.
        mqtt3_mem_free(block);
        return nullptr;
    }
    return mqtt3_mem_realloc(block, size);
}

static void openssl_free(void *block, const char *, int) { mqtt3_mem_free(block); }

// OpenSSL accepts its own allocator functions only before its first allocation. All three are
// replaced together because a block made by one heap must not be resized or freed by another.
bool mqtt3_tls_init() { return CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1; }

// ---------------------------------------------------------------------------------
// Contexts

// The text of one of OpenSSL's error codes; a system error is told by its errno.
static const char *reason_text(unsigned long code, char *scratch, std::size_t size) {
    // A system error carries errno in its reason part, and ERR_reason_error_string knows no text
    // for it, so strerror has to answer.
    if (ERR_SYSTEM_ERROR(code)) return std::strerror(ERR_GET_REASON(code));
    const char *reason = ERR_reason_error_string(code);
    if (reason) return reason;
    // A code without a registered text is written out in its generic form. The result then points
    // into scratch and lives only as long as the caller's buffer.
    ERR_error_string_n(code, scratch, size);
    return scratch;
}

// OpenSSL's reason for the failure just seen: the first in the queue is the cause, the
// later ones only how it travelled up. The queue is emptied for the next call.
static const char *openssl_reason(char *scratch, std::size_t size) {
    // Taking the oldest entry is right only if the queue was empty beforehand, which is why both
    // context builders clear it before their first OpenSSL call.
    const unsigned long code = ERR_peek_error();
    ERR_clear_error();
    return code ? reason_text(code, scratch, size) : "unknown reason";
}

// Cuts the text to error_size and returns rc_invalid whatever happens, so a caller can report and
// return in one statement. The attribute lets the compiler check the arguments against the format,
// parameter 3.
[[gnu::format(printf, 3, 4)]] static int context_error(char *error, std::size_t error_size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, error_size, format, args);
    va_end(args);
    return rc_invalid;
}

// Loads what both sides share: the CA (cafile, capath) and the own certificate chain
// with its key. rc_success or rc_invalid with the reason.
static int load_files(SSL_CTX *ctx, const char *const names[4], const char *const files[4], char *error,
                      std::size_t error_size) {
    char scratch[256];
    // These indexes fit both arrays, so the callers must list names and files in this order. The
    // names are passed in so that a message says certfile for a listener and bridge_certfile for a
    // bridge.
    enum { cafile, capath, certfile, keyfile };
    if (files[cafile] && SSL_CTX_load_verify_file(ctx, files[cafile]) != 1) {
        return context_error(error, error_size, "cannot load %s %s: %s", names[cafile], files[cafile],
                             openssl_reason(scratch, sizeof scratch));
    }
    if (files[capath] && SSL_CTX_load_verify_dir(ctx, files[capath]) != 1) {
        return context_error(error, error_size, "cannot use %s %s: %s", names[capath], files[capath],
                             openssl_reason(scratch, sizeof scratch));
    }
    // True when exactly one of the two is set: a certfile without a keyfile compares false with
    // true. With neither set the function ends below without an own certificate, which a bridge
    // may do.
    if (!files[certfile] != !files[keyfile]) {
        return context_error(error, error_size, "%s and %s must be given together", names[certfile], names[keyfile]);
    }
    if (!files[certfile]) return rc_success;
    if (SSL_CTX_use_certificate_chain_file(ctx, files[certfile]) != 1) {
        return context_error(error, error_size, "cannot load %s %s: %s", names[certfile], files[certfile],
                             openssl_reason(scratch, sizeof scratch));
    }
    // The key has to come after the chain: OpenSSL compares it with the certificate already
    // loaded, so a key of the same type that does not belong to it is refused here and not in the
    // first handshake.
    if (SSL_CTX_use_PrivateKey_file(ctx, files[keyfile], SSL_FILETYPE_PEM) != 1) {
        return context_error(error, error_size, "cannot load %s %s: %s", names[keyfile], files[keyfile],
                             openssl_reason(scratch, sizeof scratch));
    }
    return rc_success;
}

// Wraps a configured SSL_CTX; takes ownership of it whatever the result.
static int wrap_context(SSL_CTX *ctx, bool server, bool verify_host, tls_context **context) {
    tls_context *made = static_cast<tls_context *>(mqtt3_mem_calloc(1, sizeof(tls_context)));
    if (!made) {
        // Freed here as well, so callers can return this function's result directly without a
        // cleanup of their own.
        SSL_CTX_free(ctx);
        return rc_nomem;
    }
    // Record buffers go back while a connection is idle; a write retried after
    // want-write may come from the session's own copy of the bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    made->ssl_ctx = ctx;
    made->server = server ? 1 : 0;
    made->verify_host = verify_host ? 1 : 0;
    *context = made;
    return rc_success;
}

bool kx_tls_certificate_days_left(const tls_context *context, std::time_t now, int *days) {
    const X509 *certificate = context ? SSL_CTX_get0_certificate(context->ssl_ctx) : nullptr;
    if (!certificate) return false;
    int seconds = 0;
    ASN1_TIME *from = ASN1_TIME_set(nullptr, now);
    const bool known = from && ASN1_TIME_diff(days, &seconds, from, X509_get0_notAfter(certificate)) == 1;
    ASN1_TIME_free(from);
    if (known && *days == 0 && seconds < 0) *days = -1;  // expired less than a day ago
    return known;
}

int mqtt3_tls_server_context(const tls_server_settings *settings, tls_context **context, char *error,
                             std::size_t error_size) {
    KX_ASSERT(settings && context && error && error_size);
    *context = nullptr;
    int lowest = TLS1_2_VERSION;
    if (settings->tls_version) {
        if (std::strcmp(settings->tls_version, "tlsv1.3") == 0) {
            lowest = TLS1_3_VERSION;
        } else if (std::strcmp(settings->tls_version, "tlsv1.2") != 0) {
            return context_error(error, error_size, "tls_version %s is not tlsv1.2 or tlsv1.3", settings->tls_version);
        }
    }
    if (!settings->certfile || !settings->keyfile) {
        return context_error(error, error_size, "a TLS listener needs certfile and keyfile");
    }
    if ((settings->require_certificate || settings->ask_certificate) && !settings->cafile && !settings->capath) {
        return context_error(error, error_size, "%s needs cafile or capath",
                             settings->require_certificate ? "require_certificate" : "use_identity_as_username");
    }
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return rc_nomem;
    char scratch[256];
    const char *const names[4] = {"cafile", "capath", "certfile", "keyfile"};
    const char *const files[4] = {settings->cafile, settings->capath, settings->certfile, settings->keyfile};
    int rc = load_files(ctx, names, files, error, error_size);
    if (rc == rc_success && SSL_CTX_set_min_proto_version(ctx, lowest) != 1) {
        rc = context_error(error, error_size, "tls_version: %s", openssl_reason(scratch, sizeof scratch));
    }
    if (rc == rc_success && settings->ciphers && SSL_CTX_set_cipher_list(ctx, settings->ciphers) != 1) {
        rc = context_error(error, error_size, "ciphers %s: %s", settings->ciphers,
                           openssl_reason(scratch, sizeof scratch));
    }
    if (rc != rc_success) {
        SSL_CTX_free(ctx);
        return rc;
    }
    // Renegotiation only costs a server; the cache would hold every client's session:
    // resumption uses tickets, which the server does not keep.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    static const unsigned char session_id_context[] = "kestrelix";
    (void)SSL_CTX_set_session_id_context(ctx, session_id_context, sizeof session_id_context - 1);  // fits: 9 < 32
    if (settings->require_certificate || settings->ask_certificate) {
        // A certificate that is given must be valid; without one only a required one
        // fails the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | (settings->require_certificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
        if (settings->cafile) {
            // Tells the client which CAs are accepted, so it can pick its certificate.
            STACK_OF(X509_NAME) *names_list = SSL_load_client_CA_file(settings->cafile);
            if (names_list) SSL_CTX_set_client_CA_list(ctx, names_list);
            ERR_clear_error();
        }
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return wrap_context(ctx, true, false, context);
}

int mqtt3_tls_client_context(const tls_client_settings *settings, tls_context **context, char *error,
                             std::size_t error_size) {
    KX_ASSERT(settings && context && error && error_size);
    *context = nullptr;
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return rc_nomem;
    const char *const names[4] = {"bridge_cafile", "bridge_capath", "bridge_certfile", "bridge_keyfile"};
    const char *const files[4] = {settings->cafile, settings->capath, settings->certfile, settings->keyfile};
    int rc = load_files(ctx, names, files, error, error_size);
    // The system's certificates are used only when neither CA setting is given; a configured CA
    // replaces them and is not added to them.
    if (rc == rc_success && !settings->cafile && !settings->capath && SSL_CTX_set_default_verify_paths(ctx) != 1) {
        char scratch[256];
        rc = context_error(error, error_size, "cannot use the system's certificates: %s",
                           openssl_reason(scratch, sizeof scratch));
    }
    if (rc != rc_success) {
        SSL_CTX_free(ctx);
        return rc;
    }
    (void)SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);  // a known version: cannot fail
    // The handshake fails unless the remote's chain verifies. The insecure setting does not change
    // this: it only clears verify_host, which mqtt3_tls_session_start reads.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return wrap_context(ctx, false, !settings->insecure, context);
}

void mqtt3_tls_context_free(tls_context *context) {
    if (!context) return;
    SSL_CTX_free(context->ssl_ctx);
    mqtt3_mem_free(context);
}

// ---------------------------------------------------------------------------------
// Sessions

int mqtt3_tls_session_start(tls_session *session, const tls_context *context, int fd, const char *host) {
    // The session must be empty because it is overwritten on success: an SSL or pending bytes
    // still in it would leak.
    KX_ASSERT(session && !session->ssl && context && fd >= 0);
    if (!context->server && (!host || !*host)) return rc_invalid;
    ERR_clear_error();
    SSL *ssl = SSL_new(context->ssl_ctx);
    if (!ssl) return rc_nomem;
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and stream_close
    // closes it itself.
    bool ready = SSL_set_fd(ssl, fd) == 1;
    if (ready && context->server) {
        SSL_set_accept_state(ssl);
    } else if (ready) {
        SSL_set_connect_state(ssl);
        unsigned char address[16];
        // Only the return values count, the parsed address is discarded. "localhost" parses as
        // neither family, so it is sent as the server name and checked against the certificate's
        // names.
        const bool literal = inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
        // An address is never sent as a server name; it is checked against the
        // certificate's IP entries instead.
        if (!literal) ready = SSL_set_tlsext_host_name(ssl, host) == 1;
        if (ready && context->verify_host) {
            ready =
                literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1 : SSL_set1_host(ssl, host) == 1;
        }
    }
    // *session has not been touched yet, so after a failure it is still empty. Whichever step
    // failed, the caller sees rc_nomem.
    if (!ready) {
        SSL_free(ssl);
        ERR_clear_error();
        return rc_nomem;
    }
    *session = tls_session{};
    session->ssl = ssl;
    return rc_success;
}

// Turns an unfinished SSL call into a result, keeping why it failed.
static int step_result(tls_session *session, int ret) {
    const int saved_errno = errno;
    const int error = SSL_get_error(session->ssl, ret);
    switch (error) {
        case SSL_ERROR_WANT_READ: return tls_want_read;
        case SSL_ERROR_WANT_WRITE: return tls_want_write;
        case SSL_ERROR_ZERO_RETURN: return tls_closed;
        default: break;
    }
    // A peer that closes its socket after a complete record, without close_notify, has
    // ended the session as many clients do: that is the end of the stream, not a fault.
    // In the handshake it is still a failure.
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING && session->established) {
        ERR_clear_error();
        return tls_closed;
    }
    session->error = ERR_peek_error();
    if (error == SSL_ERROR_SYSCALL) session->sys_errno = session->error ? 0 : saved_errno;
    ERR_clear_error();
    return tls_failed;
}

int mqtt3_tls_handshake(tls_session *session) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(session->ssl);
    if (ret != 1) return step_result(session, ret);
    session->established = 1;
    return tls_ok;
}

int mqtt3_tls_read(tls_session *session, void *buffer, std::size_t size, std::size_t *got) {
    *got = 0;
    ERR_clear_error();
    // One call returns at most one record's bytes, however large the buffer; lower_read loops to
    // fill its own.
    const int ret = SSL_read_ex(session->ssl, buffer, size, got);
    return ret == 1 ? tls_ok : step_result(session, ret);
}

// Hands one record's bytes to OpenSSL. On want-read or want-write the bytes are
// kept, since the retry must offer the same ones; they count as taken.
static int write_record(tls_session *session, const std::uint8_t *bytes, std::size_t length) {
    std::size_t written = 0;
    ERR_clear_error();
    // Partial writes are not enabled in wrap_context, so success means the whole length was
    // written and written needs no look.
    if (SSL_write_ex(session->ssl, bytes, length, &written) == 1) return tls_ok;
    const int result = step_result(session, 0);
    // A write cannot go on after the peer's end, so tls_closed becomes tls_failed, and
    // mqtt3_tls_writev never returns tls_closed.
    if (result != tls_want_read && result != tls_want_write) return result == tls_closed ? tls_failed : result;
    // The pointer tells a first attempt from a retry. On a retry the bytes are the pending copy
    // itself, and copying again would lose the old block.
    if (bytes != session->pending) {
        session->pending = static_cast<std::uint8_t *>(mqtt3_mem_malloc(length));
        // Without a copy the retry could not offer the same bytes, so the session ends here, with
        // ENOMEM as the reason to log.
        if (!session->pending) {
            session->sys_errno = ENOMEM;
            return tls_failed;
        }
        std::memcpy(session->pending, bytes, length);
        session->pending_length = static_cast<std::uint32_t>(length);
    }
    return result;
}

int mqtt3_tls_writev(tls_session *session, const iovec *vector, int count, std::size_t *taken) {
    KX_ASSERT(session && session->ssl && taken && (vector || count == 0));
    *taken = 0;
    // Held bytes go first to keep the stream in order. An earlier call already counted them, so
    // *taken stays 0 if they are still blocked.
    if (session->pending) {
        const int result = write_record(session, session->pending, session->pending_length);
        if (result != tls_ok) return result;
        mqtt3_mem_free(session->pending);
        session->pending = nullptr;
        session->pending_length = 0;
    }
    std::uint8_t scratch[record_plaintext];
    int index = 0;
    std::size_t offset = 0;  // into vector[index]
    while (index < count) {
        // Steps past a finished piece and also past an empty one, so left below is at least 1 and
        // no empty record is written.
        if (offset == vector[index].iov_len) {
            index++;
            offset = 0;
            continue;
        }
        const std::uint8_t *base = static_cast<const std::uint8_t *>(vector[index].iov_base);
        const std::size_t left = vector[index].iov_len - offset;
        const std::uint8_t *record = scratch;
        std::size_t length = 0;
        int next_index = index;
        std::size_t next_offset = offset;
        // Pieces of 100, 40000 and 10 bytes become three records: 100 + 16284 gathered, 16384 sent
        // in place, then the remaining 7332 + 10 gathered.
        if (left >= record_plaintext || index + 1 == count) {
            // A large or last piece goes from where it is, without a copy.
            record = base + offset;
            length = left < record_plaintext ? left : record_plaintext;
            next_offset += length;
        } else {
            while (next_index < count && length < record_plaintext) {
                const iovec &piece = vector[next_index];
                const std::size_t n = std::min(piece.iov_len - next_offset, record_plaintext - length);
                // An empty piece may have a null base, which memcpy must not be given even for
                // zero bytes.
                if (n)
                    std::memcpy(scratch + length, static_cast<const std::uint8_t *>(piece.iov_base) + next_offset, n);
                length += n;
                next_offset += n;
                if (next_offset == piece.iov_len) {
                    next_index++;
                    next_offset = 0;
                }
            }
        }
        const int result = write_record(session, record, length);
        // A failed record is not counted, but a blocked one is, since the session keeps a copy.
        // For one piece of 20000 bytes whose second record blocks, *taken is 20000 and the caller
        // must not offer those bytes again.
        if (result == tls_failed) return result;
        *taken += length;
        if (result != tls_ok) return result;
        index = next_index;
        offset = next_offset;
    }
    return tls_ok;
}

bool mqtt3_tls_write_pending(const tls_session *session) { return session->pending != nullptr; }

int mqtt3_tls_shutdown(tls_session *session) {
    ERR_clear_error();
    // OpenSSL forbids this call after a fatal error on the session, so stream_close skips it once
    // tls_failed is set.
    const int ret = SSL_shutdown(session->ssl);
    if (ret >= 0) return tls_ok;  // 0: ours is sent, the peer's is not awaited
    const int result = step_result(session, ret);
    return result == tls_closed ? tls_ok : result;
}

void mqtt3_tls_session_cleanup(tls_session *session) {
    // SSL_free accepts null, so free_state can call this for a WebSocket connection without TLS.
    SSL_free(session->ssl);
    mqtt3_mem_free(session->pending);
    *session = tls_session{};
}

int mqtt3_tls_peer_common_name(const tls_session *session, char **name, const char **why) {
    *name = nullptr;
    *why = "no client certificate";
    X509 *certificate = session->ssl ? SSL_get0_peer_certificate(session->ssl) : nullptr;
    if (!certificate) return rc_auth;
    if (SSL_get_verify_result(session->ssl) != X509_V_OK) {
        *why = "the client certificate is not verified";
        return rc_auth;
    }
    // Two CNs would leave the choice of user to whoever reads the subject: with
    // "CN=admin, O=x, CN=alice" neither is taken.
    const X509_NAME *subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, index) >= 0) {
        *why = index < 0 ? "the certificate's subject holds no CN" : "the certificate's subject holds more than one CN";
        return rc_auth;
    }
    *why = "the certificate's CN is empty, holds a zero byte or is not text";
    const ASN1_STRING *value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char *text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, value);
    if (length < 0) {
        ERR_clear_error();
        return rc_auth;
    }
    // A name with a NUL inside would be cut short as a user name: refuse it.
    int rc = rc_auth;
    if (length > 0 && std::memchr(text, 0, static_cast<std::size_t>(length)) == nullptr) {
        *name = mqtt3_mem_strdup(reinterpret_cast<const char *>(text));
        rc = *name ? rc_success : rc_nomem;
    }
    OPENSSL_free(text);
    return rc;
}

void mqtt3_tls_error_text(const tls_session *session, char *out, std::size_t size) {
    // OpenSSL's code comes before errno. The verify result is added only when it is not X509_V_OK,
    // so a protocol error shows its reason alone.
    if (session->error) {
        char scratch[256];
        const char *reason = reason_text(session->error, scratch, sizeof scratch);
        const long verify = session->ssl ? SSL_get_verify_result(session->ssl) : X509_V_OK;
        if (verify != X509_V_OK) {
            std::snprintf(out, size, "%s: %s", reason, X509_verify_cert_error_string(verify));
        } else {
            std::snprintf(out, size, "%s", reason);
        }
    } else if (session->sys_errno) {
        std::snprintf(out, size, "%s", std::strerror(session->sys_errno));
    } else {
        std::snprintf(out, size, "connection closed by the peer");
    }
}
