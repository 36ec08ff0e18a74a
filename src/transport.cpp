// TLS and WebSockets under the connection seam. One transport does both in two layers:
// the lower one moves bytes through TLS (or straight to the socket), the upper one
// frames them for WebSockets (or passes them through). Every call does what the socket
// allows now; what must wait says so by EAGAIN, want_write or has_input.
#include "transport.h"

#include <openssl/ssl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "tls.h"
#include "websocket.h"

// A client frame may be as long as the largest MQTT packet and no longer: its type
// byte, four length bytes and the longest remaining length.
static constexpr std::uint64_t ws_frame_limit = 268435455u + 5;

// The WebSocket side of one connection.
struct ws_side {
    ws_upgrade *upgrade;  // owned while the upgrade request is read; null once it is answered
    ws_decoder decoder;
    std::uint64_t frame_left;            // payload bytes of the data frame under way not taken yet
    std::uint8_t header[ws_header_max];  // of the data frame under way
    std::uint8_t header_length;          // 0 between data frames
    std::uint8_t header_sent;            // bytes of header on their way
    std::uint8_t open;                   // upgraded: data flows in frames
    std::uint8_t close_sent;             // a close frame is queued or sent: no data frame starts behind it
    std::uint16_t control_length;        // bytes in control
    std::uint16_t control_sent;          // of them on their way
    std::uint8_t control[256];           // the HTTP answer, pongs and the close frame: whole
                                         // frames, sent between data frames
};
static_assert(std::is_trivially_destructible_v<ws_side>);

// What the next read says once the stream has ended above TLS.
enum : std::uint8_t {
    input_open = 0,
    input_ended = 1,   // the peer closed: 0
    input_failed = 2,  // a protocol fault or a refused upgrade: -1
};

// One connection's transport state, owned by core->transport_state.
struct stream_state {
    tls_session tls;                     // ssl null without TLS
    ws_side *ws;                         // owned; null without WebSockets
    std::time_t deadline;                // the handshake and the upgrade end by then; 0 once done
    std::uint8_t tls_ready;              // the handshake is complete
    std::uint8_t handshake_wants_write;  // the handshake waits for the socket to take bytes
    std::uint8_t read_wants_write;       // the last read waits for the socket to take bytes
    std::uint8_t read_again;             // that wait is over: read again without waiting
    std::uint8_t write_wants_read;       // the bytes TLS holds wait for the peer's
    std::uint8_t tls_end_seen;           // a read saw TLS end behind the bytes it returned
    std::uint8_t tls_failed;             // the session broke; its reason is logged
    std::uint8_t input;                  // input_ above
    std::uint8_t ws_failed;              // the WebSocket upgrade was refused or its stream broke
    std::uint8_t tls_ended;              // the peer ended the session: what fails after is no fault
};
static_assert(std::is_trivially_destructible_v<stream_state>);

static stream_state *state_of(const connection_core *core) {
    return static_cast<stream_state *>(core->transport_state);
}

static const char *peer_of(const connection_core *core) {
    return core->peer_address ? core->peer_address : "unknown address";
}

// One line for the whole connection, however many calls see the failure.
static void tls_failure(const connection_core *core, stream_state *s) {
    if (s->tls_failed) return;
    s->tls_failed = 1;
    // The close frame or alert sent to a peer already gone fails, and says nothing new.
    if (s->tls_ended) return;
    char reason[256];
    mqtt3_tls_error_text(&s->tls, reason, sizeof reason);
    mqtt3_log_write(log_notice, "TLS error on the connection from %s: %s.", peer_of(core), reason);
}

// ---- the lower layer: TLS or the socket itself ----

// One step of the handshake: true once it is complete; else false with errno EAGAIN,
// or EPROTO when it failed (logged).
static bool handshake_done(const connection_core *core, stream_state *s) {
    if (s->tls_ready) return true;
    if (s->tls_failed) {
        errno = EPROTO;
        return false;
    }
    s->handshake_wants_write = 0;
    switch (mqtt3_tls_handshake(&s->tls)) {
        case tls_ok:
            s->tls_ready = 1;
            if (!s->ws) s->deadline = 0;
            return true;
        case tls_want_write: s->handshake_wants_write = 1; [[fallthrough]];
        case tls_want_read: errno = EAGAIN; return false;
        default:
            tls_failure(core, s);
            errno = EPROTO;
            return false;
    }
}

// Bytes that TLS holds for a write which waited for the peer go out behind a read.
static void push_held_after_read(const connection_core *core, stream_state *s) {
    if (!s->write_wants_read) return;
    std::size_t taken = 0;
    const int result = mqtt3_tls_writev(&s->tls, nullptr, 0, &taken);
    s->write_wants_read = result == tls_want_read;
    if (result == tls_failed) tls_failure(core, s);
}

// As read(2). Through TLS the read goes on until the buffer is full or the socket has
// no more, since records OpenSSL has taken in are announced by no readiness.
static ssize_t lower_read(const connection_core *core, stream_state *s, std::uint8_t *buffer, std::size_t count) {
    if (!s->tls.ssl) return read(core->socket_fd, buffer, count);
    if (!handshake_done(core, s)) return -1;
    s->read_wants_write = 0;
    s->read_again = 0;
    std::size_t total = 0;
    int result = tls_ok;
    while (total < count) {
        std::size_t got = 0;
        result = mqtt3_tls_read(&s->tls, buffer + total, count - total, &got);
        if (result != tls_ok) break;
        total += got;
    }
    push_held_after_read(core, s);
    if (result == tls_want_write) s->read_wants_write = 1;
    if (result == tls_failed) tls_failure(core, s);
    if (total > 0) {
        // The end behind these bytes is told by the next read, which has_input asks for.
        if (result == tls_closed || result == tls_failed) s->tls_end_seen = 1;
        if (result == tls_closed) s->tls_ended = 1;
        return static_cast<ssize_t>(total);
    }
    switch (result) {
        case tls_want_write:
        case tls_want_read: errno = EAGAIN; return -1;
        case tls_closed: s->tls_ended = 1; return 0;
        default: errno = EPROTO; return -1;
    }
}

// As writev(2); an empty set pushes what TLS holds.
static ssize_t lower_writev(const connection_core *core, stream_state *s, const iovec *parts, int count) {
    if (!s->tls.ssl) return count > 0 ? writev(core->socket_fd, parts, count) : 0;
    if (!handshake_done(core, s)) return -1;
    if (s->read_wants_write) {
        // The socket takes bytes again: the read that waited for it may go on.
        s->read_wants_write = 0;
        s->read_again = 1;
    }
    std::size_t taken = 0;
    const int result = mqtt3_tls_writev(&s->tls, parts, count, &taken);
    s->write_wants_read = result == tls_want_read;
    if (result == tls_failed) {
        tls_failure(core, s);
        errno = EPIPE;
        return -1;
    }
    if (taken > 0 || result == tls_ok) return static_cast<ssize_t>(taken);
    errno = EAGAIN;
    return -1;
}

static bool lower_want_write(const stream_state *s) {
    if (!s->tls.ssl) return false;
    return s->handshake_wants_write || s->read_wants_write ||
           (mqtt3_tls_write_pending(&s->tls) && !s->write_wants_read);
}

// ---- the upper layer: WebSocket frames or the bytes as they are ----

static bool frame_under_way(const ws_side *ws) { return ws->header_length != 0; }

// Control bytes are whole frames and few: one that finds no room is left out, which
// only a peer that floods pings without reading can cause.
static void queue_control(ws_side *ws, const std::uint8_t *bytes, std::size_t length) {
    if (ws->control_length + length > sizeof ws->control) return;
    std::memcpy(ws->control + ws->control_length, bytes, length);
    ws->control_length = static_cast<std::uint16_t>(ws->control_length + length);
}

static void queue_close(ws_side *ws, std::uint16_t code) {
    std::uint8_t frame[4];
    queue_control(ws, frame, mqtt3_ws_close_frame(frame, code));
    ws->close_sent = 1;
}

// Sends the control bytes that wait, never inside a data frame: those queued while one
// is half written follow its end. False when the socket failed, with errno set.
static bool push_control(const connection_core *core, stream_state *s) {
    ws_side *ws = s->ws;
    if (ws->control_sent == ws->control_length || frame_under_way(ws)) return true;
    const iovec part{ws->control + ws->control_sent, std::size_t{ws->control_length} - ws->control_sent};
    const ssize_t n = lower_writev(core, s, &part, 1);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    ws->control_sent = static_cast<std::uint16_t>(ws->control_sent + n);
    if (ws->control_sent == ws->control_length) ws->control_sent = ws->control_length = 0;
    return true;
}

// The upgrade request: its answer is queued; a refused one ends the stream. Bytes behind
// the request are moved to the front of bytes. The MQTT-side length that is left, or -1
// with errno set.
static ssize_t take_upgrade(const connection_core *core, stream_state *s, std::uint8_t *bytes, std::size_t length) {
    ws_side *ws = s->ws;
    std::size_t consumed = 0;
    const int rc = mqtt3_ws_upgrade_feed(ws->upgrade, bytes, length, &consumed);
    if (rc == ws_more || rc == ws_nomem) {
        errno = rc == ws_more ? EAGAIN : ENOMEM;
        return -1;
    }
    queue_control(ws, reinterpret_cast<const std::uint8_t *>(ws->upgrade->answer), ws->upgrade->answer_length);
    if (rc == ws_refused) {
        mqtt3_log_write(log_notice, "WebSocket upgrade from %s refused: %s.", peer_of(core), ws->upgrade->reason);
        (void)push_control(core, s);  // the answer goes as far as the socket takes it; the connection ends anyway
        s->input = input_failed;
        s->ws_failed = 1;
        errno = EPROTO;
        return -1;
    }
    ws->open = 1;
    s->deadline = 0;
    mqtt3_ws_upgrade_reset(ws->upgrade);
    mqtt3_mem_free(ws->upgrade);
    ws->upgrade = nullptr;
    length -= consumed;
    std::memmove(bytes, bytes + consumed, length);
    return static_cast<ssize_t>(length);
}

static ssize_t stream_read(connection_core *core, void *buffer, std::size_t count) {
    stream_state *s = state_of(core);
    if (s->input == input_ended) return 0;
    if (s->input == input_failed) {
        errno = EPROTO;
        return -1;
    }
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    ssize_t n = lower_read(core, s, bytes, count);
    if (!s->ws || n <= 0) return n;
    ws_side *ws = s->ws;
    if (!ws->open) {
        n = take_upgrade(core, s, bytes, static_cast<std::size_t>(n));
        if (n < 0) return -1;
    }
    std::size_t mqtt_length = 0;
    const int rc = n > 0 ? mqtt3_ws_decode(&ws->decoder, bytes, static_cast<std::size_t>(n), &mqtt_length) : ws_ok;
    if (ws->decoder.pong_pending) {
        std::uint8_t pong[ws_control_frame_max];
        queue_control(ws, pong, mqtt3_ws_take_pong(&ws->decoder, pong));
    }
    if (rc == ws_closing || rc == ws_failed) {
        if (rc == ws_failed) {
            s->ws_failed = 1;
            mqtt3_log_write(log_notice, "WebSocket protocol error from %s, closing with code %u.", peer_of(core),
                            static_cast<unsigned>(ws->decoder.close_code));
        }
        std::uint8_t frame[4];
        queue_control(ws, frame, mqtt3_ws_close_answer(&ws->decoder, frame));
        ws->close_sent = 1;
        // A data frame half written is finished first, and the close answer follows it:
        // the write that finds nothing left to send then ends the connection.
        if (!frame_under_way(ws)) s->input = rc == ws_closing ? input_ended : input_failed;
    }
    if (!push_control(core, s)) return -1;
    if (mqtt_length > 0) return static_cast<ssize_t>(mqtt_length);
    if (s->input == input_ended) return 0;
    errno = s->input == input_failed ? EPROTO : EAGAIN;
    return -1;
}

// Nothing goes behind a close frame: once it, and what TLS holds, is out, a write
// fails with EPIPE and the connection ends. EAGAIN until then.
static ssize_t write_after_close(const connection_core *core, stream_state *s) {
    const ws_side *ws = s->ws;
    if (ws->control_sent < ws->control_length) {
        errno = EAGAIN;
        return -1;
    }
    if (lower_writev(core, s, nullptr, 0) < 0) return -1;
    errno = lower_want_write(s) ? EAGAIN : EPIPE;
    return -1;
}

// One binary frame per gathered write: the header goes in front of the parts, and a
// frame the socket took only in part is finished by the next writes, which start with
// the same bytes, before anything else goes out; the control frames queued meanwhile
// wait for its end.
static ssize_t stream_writev(connection_core *core, const iovec *parts, int count) {
    stream_state *s = state_of(core);
    ws_side *ws = s->ws;
    if (!ws) return lower_writev(core, s, parts, count);
    if (!push_control(core, s)) return -1;
    if (ws->close_sent && !frame_under_way(ws)) return write_after_close(core, s);
    if (count == 0) return lower_writev(core, s, nullptr, 0);
    if (!ws->open || (ws->control_length != 0 && !frame_under_way(ws))) {
        errno = EAGAIN;  // the upgrade's answer or a control frame goes first
        return -1;
    }
    if (!frame_under_way(ws)) {
        std::uint64_t total = 0;
        for (int i = 0; i < count; i++)
            total += parts[i].iov_len;
        if (total == 0) return 0;
        ws->header_length = static_cast<std::uint8_t>(mqtt3_ws_frame_header(ws->header, ws_op_binary, total));
        ws->header_sent = 0;
        ws->frame_left = total;
    }
    // The header's rest, then the parts as far as the frame reaches.
    constexpr int most = 64;
    iovec vector[most + 1];
    int used = 0;
    if (ws->header_sent < ws->header_length) {
        vector[used++] = {ws->header + ws->header_sent, std::size_t{ws->header_length} - ws->header_sent};
    }
    std::uint64_t room = ws->frame_left;
    for (int i = 0; i < count && used <= most && room > 0; i++) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(parts[i].iov_len, room));
        vector[used++] = {parts[i].iov_base, length};
        room -= length;
    }
    const ssize_t n = lower_writev(core, s, vector, used);
    if (n < 0) return -1;
    std::size_t left = static_cast<std::size_t>(n);
    const std::size_t header_taken = std::min<std::size_t>(left, ws->header_length - ws->header_sent);
    ws->header_sent = static_cast<std::uint8_t>(ws->header_sent + header_taken);
    left -= header_taken;
    ws->frame_left -= left;
    if (ws->frame_left == 0) ws->header_length = ws->header_sent = 0;
    if (left == 0) {
        errno = EAGAIN;  // only header bytes went: the caller's bytes wait
        return -1;
    }
    return static_cast<ssize_t>(left);
}

static bool stream_want_write(const connection_core *core) {
    const stream_state *s = state_of(core);
    const ws_side *ws = s->ws;
    // A close frame queued or sent: the write that tells the end is still to come.
    if (ws && (ws->control_sent < ws->control_length || ws->header_sent < ws->header_length || ws->close_sent)) {
        return true;
    }
    return lower_want_write(s);
}

static bool stream_has_input(const connection_core *core) {
    const stream_state *s = state_of(core);
    if (s->input != input_open || s->read_again || s->tls_end_seen) return true;
    return s->tls.ssl && s->tls_ready && SSL_pending(s->tls.ssl) > 0;
}

static void free_state(stream_state *s) {
    mqtt3_tls_session_cleanup(&s->tls);
    if (s->ws) {
        if (s->ws->upgrade) mqtt3_ws_upgrade_reset(s->ws->upgrade);
        mqtt3_mem_free(s->ws->upgrade);
        mqtt3_mem_free(s->ws);
    }
    mqtt3_mem_free(s);
}

// A WebSocket that the MQTT side ends says so with a close frame, and TLS with its
// close notification, both as far as the socket takes them now. A data frame still half
// written cannot be finished here, since its bytes are the caller's: no close frame
// follows it then.
static int stream_close(connection_core *core) {
    stream_state *s = state_of(core);
    if (s->ws && s->ws->open) {
        if (!s->ws->close_sent) queue_close(s->ws, ws_close_normal);
        (void)push_control(core, s);
    }
    if (s->tls_ready && !s->tls_failed) (void)mqtt3_tls_shutdown(&s->tls);
    free_state(s);
    core->transport_state = nullptr;
    return close(core->socket_fd);
}

static const connection_transport stream_transport = {
    "stream", stream_read, stream_writev, stream_want_write, stream_close, stream_has_input,
};

// ---- what the broker asks ----

int mqtt3_transport_attach(connection_core *core, const broker_listener *listener, std::time_t now) {
    KX_ASSERT(core && core->socket_fd >= 0 && listener && !core->transport_state);
    const bool websockets = listener->protocol == lp_websockets;
    if (!listener->tls && !websockets) return rc_success;
    auto *s = static_cast<stream_state *>(mqtt3_mem_calloc(1, sizeof(stream_state)));
    if (!s) return rc_nomem;
    if (websockets) {
        s->ws = static_cast<ws_side *>(mqtt3_mem_calloc(1, sizeof(ws_side)));
        if (s->ws) s->ws->upgrade = static_cast<ws_upgrade *>(mqtt3_mem_calloc(1, sizeof(ws_upgrade)));
        if (!s->ws || !s->ws->upgrade) {
            free_state(s);
            return rc_nomem;
        }
        s->ws->decoder.max_frame = ws_frame_limit;
    }
    if (listener->tls && mqtt3_tls_session_start(&s->tls, listener->tls, core->socket_fd, nullptr) != rc_success) {
        free_state(s);
        return rc_nomem;
    }
    s->deadline = now + transport_handshake_seconds;
    core->transport = &stream_transport;
    core->transport_state = s;
    return rc_success;
}

bool mqtt3_transport_expired(const connection_core *core, std::time_t now) {
    if (core->transport != &stream_transport) return false;
    const stream_state *s = state_of(core);
    return s->deadline != 0 && now >= s->deadline;
}

bool kx_transport_failure(const connection_core *core, char *out, std::size_t size) {
    if (core->transport != &stream_transport) return false;
    const stream_state *s = state_of(core);
    if (s->tls_failed && !s->tls_ended) {
        char reason[256];
        mqtt3_tls_error_text(&s->tls, reason, sizeof reason);
        std::snprintf(out, size, "TLS error: %s", reason);
        return true;
    }
    if (!s->ws_failed) return false;
    if (s->ws->upgrade) {
        std::snprintf(out, size, "WebSocket upgrade refused: %s", s->ws->upgrade->reason);
    } else {
        std::snprintf(out, size, "WebSocket protocol error, closed with code %u",
                      static_cast<unsigned>(s->ws->decoder.close_code));
    }
    return true;
}

const char *kx_transport_name(const connection_core *core) {
    if (core->transport != &stream_transport) return "tcp";
    const stream_state *s = state_of(core);
    if (s->ws) return s->tls.ssl ? "wss" : "ws";
    return "tls";
}

int mqtt3_transport_peer_name(const connection_core *core, char **name, const char **why) {
    *name = nullptr;
    *why = "no client certificate";
    if (core->transport != &stream_transport) return rc_auth;
    const stream_state *s = state_of(core);
    if (!s->tls.ssl || !s->tls_ready) return rc_auth;
    return mqtt3_tls_peer_common_name(&s->tls, name, why);
}

// A server certificate that lapses within this many days is named at start-up and reload.
static constexpr int certificate_warning_days = 30;

// A new context from the listener's settings in place of the old one. rc_success; on a
// failure the old context stays and the log says why, after the words of what.
static int renew_context(broker_listener *listener, const char *what) {
    const tls_server_settings settings = {
        listener->cafile,
        listener->capath,
        listener->certfile,
        listener->keyfile,
        listener->tls_version,
        listener->ciphers,
        listener->require_certificate,
        // The identity of a client is its certificate: a client without one is refused
        // at CONNECT, and learns why there.
        listener->use_identity_as_username,
    };
    char error[512];
    tls_context *made = nullptr;
    const int rc = mqtt3_tls_server_context(&settings, &made, error, sizeof error);
    if (rc != rc_success) {
        mqtt3_log_write(log_err, "Error: %s on port %d: %s.", what, listener->port,
                        rc == rc_nomem ? "out of memory" : error);
        return rc;
    }
    // Sessions hold their own reference: the connections made from the old context go on.
    mqtt3_tls_context_free(listener->tls);
    listener->tls = made;
    // A certificate about to lapse is named while there is time to renew it.
    int days = 0;
    if (kx_tls_certificate_days_left(made, std::time(nullptr), &days) && days < certificate_warning_days) {
        if (days < 0) {
            mqtt3_log_write(log_warning, "Warning: The certificate %s of the listener on port %d has expired.",
                            listener->certfile, listener->port);
        } else {
            mqtt3_log_write(log_warning, "Warning: The certificate %s of the listener on port %d expires in %d days.",
                            listener->certfile, listener->port, days);
        }
    }
    return rc_success;
}

int mqtt3_transport_listener_init(broker_listener *listener) {
    if (listener->certfile || listener->keyfile) return renew_context(listener, "Unable to set up TLS");
    // The configuration reader refuses these already; a port meant for TLS never opens plain.
    if (listener->cafile || listener->capath || listener->require_certificate || listener->use_identity_as_username) {
        mqtt3_log_write(log_err, "Error: The listener on port %d has TLS settings without certfile and keyfile.",
                        listener->port);
        return rc_invalid;
    }
    return rc_success;
}

void mqtt3_transport_reload(broker_config *config) {
    for (int i = 0; i < config->listener_count; i++) {
        broker_listener *listener = &config->listeners[i];
        if (!listener->tls || renew_context(listener, "TLS files not reloaded") != rc_success) continue;
        mqtt3_log_write(log_info, "Reloaded the TLS files of the listener on port %d.", listener->port);
    }
}
