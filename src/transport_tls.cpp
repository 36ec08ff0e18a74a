// TLS beneath the connection seam. The transport's state is one record per
// connection, made by the start and freed by the close.
#include "transport_tls.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "memory.h"

// The largest plaintext one record carries. A read starts a further record only while
// this much room is left, so a record is never split between two reads, whose second
// the socket would not announce; only a read smaller than a record can leave bytes held.
static constexpr std::size_t record_plaintext = 16384;

namespace {
struct tls_transport_state {
    tls_session session;
    bool handshake_done;
    bool handshake_wants_write;  // the handshake waits for the socket to take bytes
    bool read_wants_write;       // a read must be retried once the socket takes bytes
    bool failed;                 // the session is broken: no close notification is sent
};
}  // namespace
static_assert(std::is_trivially_destructible_v<tls_transport_state>);

static tls_transport_state *state_of(const connection_core *core) {
    KX_ASSERT(core->transport == &kx_tls_transport && core->transport_state);
    return static_cast<tls_transport_state *>(core->transport_state);
}

// The errno value a failed step leaves for the callers of read and writev.
static int failure_errno(tls_transport_state *state) {
    state->failed = true;
    return state->session.sys_errno ? state->session.sys_errno : EPROTO;
}

static int handshake_step(tls_transport_state *state) {
    if (state->handshake_done) return tls_ok;
    if (state->failed) return tls_failed;
    const int result = mqtt3_tls_handshake(&state->session);
    state->handshake_wants_write = result == tls_want_write;
    if (result == tls_ok) state->handshake_done = true;
    if (result == tls_failed) state->failed = true;
    return result;
}

// A handshake left to the reads and writes: true once it is done, else -1 is to be
// returned with errno set.
static bool handshake_ready(tls_transport_state *state) {
    const int step = handshake_step(state);
    if (step == tls_ok) return true;
    errno = step == tls_failed ? failure_errno(state) : EAGAIN;
    return false;
}

static ssize_t transport_read(connection_core *core, void *buffer, std::size_t count) {
    tls_transport_state *state = state_of(core);
    core->input_held = 0;
    if (!handshake_ready(state)) return -1;
    state->read_wants_write = false;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    std::size_t total = 0;
    int result = tls_ok;
    while (total < count) {
        std::size_t got = 0;
        result = mqtt3_tls_read(&state->session, bytes + total, count - total, &got);
        if (result != tls_ok) break;
        total += got;
        if (count - total < record_plaintext) break;
    }
    if (result == tls_want_write) state->read_wants_write = true;
    // The end or a failure after some bytes is reported by the next read, which meets it again.
    if (total == 0 && result != tls_ok) {
        if (result == tls_closed) return 0;
        errno = result == tls_failed ? failure_errno(state) : EAGAIN;
        return -1;
    }
    core->input_held = SSL_pending(state->session.ssl) > 0 ? 1 : 0;
    return static_cast<ssize_t>(total);
}

static ssize_t transport_writev(connection_core *core, const iovec *parts, int count) {
    tls_transport_state *state = state_of(core);
    if (!handshake_ready(state)) return -1;
    if (state->read_wants_write) {
        // The socket takes bytes again: the read that waited for it is retried.
        state->read_wants_write = false;
        core->input_held = 1;
    }
    std::size_t taken = 0;
    const int result = mqtt3_tls_writev(&state->session, parts, count, &taken);
    if (result == tls_failed) {
        errno = failure_errno(state);
        return -1;
    }
    if (taken == 0 && result != tls_ok) {
        errno = EAGAIN;
        return -1;
    }
    return static_cast<ssize_t>(taken);
}

static bool transport_want_write(const connection_core *core) {
    const tls_transport_state *state = state_of(core);
    return state->handshake_wants_write || state->read_wants_write || mqtt3_tls_write_pending(&state->session);
}

static int transport_close(connection_core *core) {
    tls_transport_state *state = state_of(core);
    // The close notification goes out if the socket takes it; the peer's is not awaited.
    if (state->handshake_done && !state->failed) (void)mqtt3_tls_shutdown(&state->session);
    mqtt3_tls_session_cleanup(&state->session);
    mqtt3_mem_free(state);
    core->transport_state = nullptr;
    core->input_held = 0;
    return close(core->socket_fd);
}

// Input held inside a record is the bridge's own input_held mark, which the loop reads on.
const connection_transport kx_tls_transport = {"tls",           transport_read, transport_writev, transport_want_write,
                                               transport_close, nullptr};

int kx_tls_transport_start(connection_core *core, const tls_context *context, const char *host) {
    KX_ASSERT(core && core->socket_fd >= 0 && context);
    KX_ASSERT(!core->transport_state);
    auto *state = static_cast<tls_transport_state *>(mqtt3_mem_calloc(1, sizeof(tls_transport_state)));
    if (!state) return rc_nomem;
    const int rc = mqtt3_tls_session_start(&state->session, context, core->socket_fd, host);
    if (rc != rc_success) {
        mqtt3_mem_free(state);
        return rc;
    }
    core->transport = &kx_tls_transport;
    core->transport_state = state;
    return rc_success;
}

int kx_tls_transport_handshake(connection_core *core) { return handshake_step(state_of(core)); }

const tls_session *kx_tls_transport_session(const connection_core *core) {
    if (core->transport != &kx_tls_transport || !core->transport_state) return nullptr;
    return &state_of(core)->session;
}

void kx_tls_transport_error_text(const connection_core *core, char *out, std::size_t size) {
    const tls_session *session = kx_tls_transport_session(core);
    if (session) {
        mqtt3_tls_error_text(session, out, size);
    } else {
        std::snprintf(out, size, "no TLS session");
    }
}
