// TLS and WebSockets beneath a bench connection: a lower layer that moves bytes
// through TLS or straight to the socket, and an upper one that frames them for
// WebSockets or passes them through.
#include "bench_transport.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "net_krex.h"
#include "websocket.h"

namespace kx_bench {

namespace {

// An answer to the upgrade longer than this is not a WebSocket server's.
constexpr std::size_t answer_limit = 8192;

enum class ws_phase : std::uint8_t { request, answer, open };

struct stream {
    tls_session tls{};  // ssl null without TLS
    bool tls_ready = false;
    bool read_wants_write = false;  // the last TLS read waits for the socket to take bytes
    bool write_wants_read = false;  // bytes TLS holds wait for the broker's
    bool end_seen = false;          // a read met the end behind the bytes it returned
    bool websockets = false;
    ws_phase phase = ws_phase::request;
    std::string request;
    std::size_t request_sent = 0;
    std::string answer;
    char accept[29] = {};
    // Bytes read behind the upgrade's answer: the first frames.
    std::vector<std::uint8_t> early;
    std::size_t early_pos = 0;
    // The server's frame being read: its header, then its payload.
    std::uint8_t header[10] = {};
    std::uint8_t header_have = 0, header_need = 2;
    bool in_frame = false;
    bool fin = false;
    bool message_open = false;  // a binary message waits for its continuation
    std::uint8_t opcode = 0;
    std::uint64_t payload_left = 0;
    std::vector<std::uint8_t> control;  // payload of the control frame being read
    bool input_ended = false;           // the broker closed the WebSocket
    bool close_sent = false;
    // Masked frames not yet on the socket, from out_pos.
    std::vector<std::uint8_t> out;
    std::size_t out_pos = 0;
    std::uint64_t mask_state = 0;
    std::string error;
};

stream *state_of(const connection_core *core) { return static_cast<stream *>(core->transport_state); }

std::string tls_reason(const stream *s) {
    char text[256];
    mqtt3_tls_error_text(&s->tls, text, sizeof text);
    return text;
}

// ---- the lower layer ----

ssize_t lower_writev(connection_core *core, stream *s, const iovec *parts, int count) {
    if (!s->tls.ssl) return count > 0 ? writev(core->socket_fd, parts, count) : 0;
    std::size_t taken = 0;
    const int result = mqtt3_tls_writev(&s->tls, parts, count, &taken);
    s->write_wants_read = result == tls_want_read;
    if (result == tls_failed) {
        s->error = "TLS: " + tls_reason(s);
        errno = EPROTO;
        return -1;
    }
    if (taken > 0 || result == tls_ok) return static_cast<ssize_t>(taken);
    errno = EAGAIN;
    return -1;
}

// As read(2). Through TLS it reads until the buffer is full or the socket is empty:
// records OpenSSL has taken in are announced by no readiness of the socket.
ssize_t lower_read(connection_core *core, stream *s, std::uint8_t *buffer, std::size_t count) {
    if (!s->tls.ssl) return read(core->socket_fd, buffer, count);
    s->read_wants_write = false;
    std::size_t total = 0;
    int result = tls_ok;
    while (total < count) {
        std::size_t got = 0;
        result = mqtt3_tls_read(&s->tls, buffer + total, count - total, &got);
        if (result != tls_ok) break;
        total += got;
    }
    if (s->write_wants_read) (void)lower_writev(core, s, nullptr, 0);  // the held record goes out now
    if (result == tls_want_write) s->read_wants_write = true;
    if (result == tls_failed) s->error = "TLS: " + tls_reason(s);
    if (total > 0) {
        if (result == tls_closed || result == tls_failed) s->end_seen = true;
        return static_cast<ssize_t>(total);
    }
    switch (result) {
        case tls_want_read:
        case tls_want_write: errno = EAGAIN; return -1;
        case tls_closed: return 0;
        default: errno = EPROTO; return -1;
    }
}

// ---- the upper layer ----

// A client frame is masked with a key the server cannot predict from what it saw;
// a quick generator seeded from OpenSSL's is enough for that.
std::uint32_t next_mask(stream *s) {
    std::uint64_t x = s->mask_state;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s->mask_state = x;
    return static_cast<std::uint32_t>(x >> 32);
}

// Appends one masked frame of the parts' bytes to out.
void append_frame(stream *s, std::uint8_t opcode, const iovec *parts, int count, std::uint64_t total) {
    std::uint8_t header[ws_header_max + 4];
    std::uint32_t length = mqtt3_ws_frame_header(header, opcode, total);
    header[1] |= 0x80;  // masked
    const std::uint32_t key = next_mask(s);
    std::uint8_t mask[4];
    for (int i = 0; i < 4; i++)
        mask[i] = static_cast<std::uint8_t>(key >> (8 * i));
    std::memcpy(header + length, mask, 4);
    length += 4;
    const std::size_t at = s->out.size();
    s->out.resize(at + length + total);
    std::uint8_t *to = s->out.data() + at;
    std::memcpy(to, header, length);
    to += length;
    std::size_t k = 0;
    for (int i = 0; i < count; i++) {
        const auto *from = static_cast<const std::uint8_t *>(parts[i].iov_base);
        for (std::size_t j = 0; j < parts[i].iov_len; j++, k++)
            *to++ = from[j] ^ mask[k & 3];
    }
}

// Writes what out holds, then what TLS holds. False on a socket error.
bool push_out(connection_core *core, stream *s) {
    while (s->out_pos < s->out.size()) {
        const iovec part{s->out.data() + s->out_pos, s->out.size() - s->out_pos};
        const ssize_t n = lower_writev(core, s, &part, 1);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        s->out_pos += static_cast<std::size_t>(n);
    }
    s->out.clear();
    s->out_pos = 0;
    if (s->tls.ssl && mqtt3_tls_write_pending(&s->tls) && lower_writev(core, s, nullptr, 0) < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

void queue_control(stream *s, std::uint8_t opcode, const std::uint8_t *payload, std::size_t length) {
    const iovec part{const_cast<std::uint8_t *>(payload), length};
    append_frame(s, opcode, &part, 1, length);
}

bool fail_input(stream *s, const char *why) {
    s->error = std::string("WebSocket: ") + why;
    return false;
}

// A whole frame was read: a data frame ends its message or not, a control frame
// is answered. False on a protocol fault.
bool finish_frame(stream *s) {
    s->in_frame = false;
    switch (s->opcode) {
        case ws_op_binary:
        case ws_op_continuation: s->message_open = !s->fin; break;
        case ws_op_ping: queue_control(s, ws_op_pong, s->control.data(), s->control.size()); break;
        case ws_op_pong: break;
        case ws_op_close: {
            // The broker's code is echoed, as the close handshake asks.
            const std::size_t echo = std::min<std::size_t>(s->control.size(), 2);
            if (!s->close_sent) queue_control(s, ws_op_close, s->control.data(), echo);
            s->close_sent = true;
            s->input_ended = true;
            break;
        }
        default: return fail_input(s, "unknown opcode");
    }
    s->control.clear();
    return true;
}

// Reads the header of the next frame once it is complete. False on a protocol fault.
bool take_header(stream *s) {
    const std::uint8_t first = s->header[0], second = s->header[1];
    if (first & 0x70) return fail_input(s, "reserved bits set");
    if (second & 0x80) return fail_input(s, "a masked frame from the server");
    s->fin = (first & 0x80) != 0;
    s->opcode = first & 0x0F;
    std::uint64_t length = second & 0x7F;
    if (length == 126) length = (std::uint64_t{s->header[2]} << 8) | s->header[3];
    if (length == 127) {
        length = 0;
        for (int i = 2; i < 10; i++)
            length = (length << 8) | s->header[i];
    }
    const bool control = (s->opcode & 0x08) != 0;
    if (control && (!s->fin || length > ws_control_payload_max)) return fail_input(s, "a bad control frame");
    if (s->opcode == ws_op_text) return fail_input(s, "a text frame");
    if (s->opcode == ws_op_binary && s->message_open) return fail_input(s, "a new message inside a fragmented one");
    if (s->opcode == ws_op_continuation && !s->message_open) return fail_input(s, "a continuation of no message");
    s->payload_left = length;
    s->in_frame = true;
    s->header_have = 0;
    s->header_need = 2;
    return length > 0 || finish_frame(s);
}

// Decodes the server's frames in place: the payload of data frames moves to the front.
// The MQTT bytes found, or -1 on a protocol fault.
ssize_t decode(stream *s, std::uint8_t *data, std::size_t length) {
    std::size_t in = 0, out = 0;
    while (in < length && !s->input_ended) {
        if (!s->in_frame) {
            s->header[s->header_have++] = data[in++];
            if (s->header_have == 2) {
                const std::uint8_t short_length = s->header[1] & 0x7F;
                s->header_need = short_length == 126 ? 4 : short_length == 127 ? 10 : 2;
            }
            if (s->header_have == s->header_need && !take_header(s)) return -1;
            continue;
        }
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(s->payload_left, length - in));
        if (s->opcode & 0x08) {
            s->control.insert(s->control.end(), data + in, data + in + take);
        } else {
            std::memmove(data + out, data + in, take);
            out += take;
        }
        in += take;
        s->payload_left -= take;
        if (s->payload_left == 0 && !finish_frame(s)) return -1;
    }
    return static_cast<ssize_t>(out);
}

ssize_t stream_read(connection_core *core, void *buffer, std::size_t count) {
    stream *s = state_of(core);
    if (!s->error.empty()) {
        errno = EPROTO;
        return -1;
    }
    if (s->input_ended) return 0;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    ssize_t n;
    if (s->early_pos < s->early.size()) {
        n = static_cast<ssize_t>(std::min(count, s->early.size() - s->early_pos));
        std::memcpy(bytes, s->early.data() + s->early_pos, static_cast<std::size_t>(n));
        s->early_pos += static_cast<std::size_t>(n);
    } else {
        n = lower_read(core, s, bytes, count);
    }
    if (!s->websockets || n <= 0) return n;
    const ssize_t mqtt = decode(s, bytes, static_cast<std::size_t>(n));
    if (!push_out(core, s) && s->error.empty()) s->error = std::string("write: ") + std::strerror(errno);
    if (mqtt < 0) {
        errno = EPROTO;
        return -1;
    }
    if (mqtt > 0) return mqtt;
    if (s->input_ended) return 0;
    errno = EAGAIN;
    return -1;
}

// One masked frame per gathered write. A frame the socket took only in part waits in
// out, and nothing new is taken until it is gone.
ssize_t stream_writev(connection_core *core, const iovec *parts, int count) {
    stream *s = state_of(core);
    if (!s->websockets) return lower_writev(core, s, parts, count);
    if (!push_out(core, s)) return -1;
    if (count == 0) return 0;
    if (s->out_pos < s->out.size() || (s->tls.ssl && mqtt3_tls_write_pending(&s->tls))) {
        errno = EAGAIN;
        return -1;
    }
    std::uint64_t total = 0;
    for (int i = 0; i < count; i++)
        total += parts[i].iov_len;
    if (total == 0) return 0;
    append_frame(s, ws_op_binary, parts, count, total);
    if (!push_out(core, s)) return -1;
    return static_cast<ssize_t>(total);
}

bool stream_want_write(const connection_core *core) {
    const stream *s = state_of(core);
    if (s->out_pos < s->out.size()) return true;
    return s->tls.ssl && mqtt3_tls_write_pending(&s->tls) && !s->write_wants_read;
}

bool stream_has_input(const connection_core *core) {
    const stream *s = state_of(core);
    if (s->early_pos < s->early.size() || s->end_seen) return true;
    return s->tls.ssl && s->tls_ready && SSL_pending(s->tls.ssl) > 0;
}

int stream_close(connection_core *core) {
    stream *s = state_of(core);
    if (s->websockets && s->phase == ws_phase::open && !s->close_sent && s->error.empty()) {
        const std::uint8_t code[2] = {ws_close_normal >> 8, ws_close_normal & 0xFF};
        queue_control(s, ws_op_close, code, sizeof code);
        (void)push_out(core, s);
    }
    if (s->tls_ready && s->error.empty()) (void)mqtt3_tls_shutdown(&s->tls);
    mqtt3_tls_session_cleanup(&s->tls);
    delete s;
    core->transport_state = nullptr;
    return close(core->socket_fd);
}

const connection_transport bench_stream = {
    "bench-stream", stream_read, stream_writev, stream_want_write, stream_close, stream_has_input,
};

// The value of a header of the upgrade's answer, or an empty view.
std::string_view header_value(std::string_view answer, std::string_view name) {
    std::size_t at = answer.find("\r\n");
    while (at != std::string_view::npos && at + 2 < answer.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = answer.find("\r\n", start);
        const std::string_view line = answer.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon == name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return value;
        }
        at = end;
    }
    return {};
}

// Checks a complete answer. False with the reason in s->error.
bool check_answer(stream *s, std::size_t end) {
    const std::string_view answer(s->answer.data(), end);
    const std::string_view status = answer.substr(0, answer.find("\r\n"));
    if (status.rfind("HTTP/1.1 101", 0) != 0) {
        s->error = "WebSocket upgrade refused: " + std::string(status);
        return false;
    }
    if (header_value(answer, "Sec-WebSocket-Accept") != s->accept) {
        s->error = "WebSocket upgrade answered with a wrong Sec-WebSocket-Accept";
        return false;
    }
    if (header_value(answer, "Sec-WebSocket-Protocol") != "mqtt") {
        s->error = "WebSocket upgrade did not agree to the subprotocol mqtt";
        return false;
    }
    return true;
}

// Sends the upgrade request, then reads the answer.
setup_step upgrade_step(connection_core *core, stream *s) {
    while (s->phase == ws_phase::request) {
        const iovec part{s->request.data() + s->request_sent, s->request.size() - s->request_sent};
        const ssize_t n = lower_writev(core, s, &part, 1);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return setup_step::want_write;
        if (n < 0) {
            if (s->error.empty()) s->error = std::string("write: ") + std::strerror(errno);
            return setup_step::failed;
        }
        s->request_sent += static_cast<std::size_t>(n);
        if (s->request_sent == s->request.size()) s->phase = ws_phase::answer;
    }
    if (s->tls.ssl && mqtt3_tls_write_pending(&s->tls) && !push_out(core, s)) return setup_step::failed;
    while (s->phase == ws_phase::answer) {
        std::uint8_t chunk[1024];
        const ssize_t n = lower_read(core, s, chunk, sizeof chunk);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return s->read_wants_write ? setup_step::want_write : setup_step::want_read;
        }
        if (n <= 0) {
            if (s->error.empty()) {
                s->error = n == 0 ? "the broker closed the connection during the WebSocket upgrade"
                                  : std::string("read: ") + std::strerror(errno);
            }
            return setup_step::failed;
        }
        const std::size_t before = s->answer.size();
        s->answer.append(reinterpret_cast<const char *>(chunk), static_cast<std::size_t>(n));
        const std::size_t from = before >= 3 ? before - 3 : 0;
        const std::size_t end = s->answer.find("\r\n\r\n", from);
        if (end == std::string::npos) {
            if (s->answer.size() > answer_limit) {
                s->error = "the WebSocket upgrade's answer is too long";
                return setup_step::failed;
            }
            continue;
        }
        if (!check_answer(s, end)) return setup_step::failed;
        s->early.assign(s->answer.begin() + static_cast<std::ptrdiff_t>(end + 4), s->answer.end());
        s->answer = std::string();
        s->request = std::string();
        s->phase = ws_phase::open;
    }
    return setup_step::done;
}

}  // namespace

bool stream_start(connection_core *core, const stream_settings &settings, std::string *error) {
    auto *s = new stream;
    s->websockets = settings.websockets;
    if (settings.tls && mqtt3_tls_session_start(&s->tls, settings.tls, core->socket_fd, settings.host) != rc_success) {
        delete s;
        *error = "cannot start a TLS session";
        return false;
    }
    if (settings.websockets) {
        std::uint8_t nonce[16];
        unsigned char key[25];
        if (RAND_bytes(nonce, sizeof nonce) != 1 ||
            RAND_bytes(reinterpret_cast<unsigned char *>(&s->mask_state), sizeof s->mask_state) != 1) {
            mqtt3_tls_session_cleanup(&s->tls);
            delete s;
            *error = "no random bytes for the WebSocket key";
            return false;
        }
        s->mask_state |= 1;                               // the generator never leaves zero once there
        (void)EVP_EncodeBlock(key, nonce, sizeof nonce);  // 24 characters
        const auto *text = reinterpret_cast<const char *>(key);
        if (mqtt3_ws_accept_key(text, 24, s->accept) != rc_success) {
            mqtt3_tls_session_cleanup(&s->tls);
            delete s;
            *error = "cannot make the WebSocket accept key";
            return false;
        }
        s->request = std::string("GET ") + settings.path + " HTTP/1.1\r\nHost: " + settings.host + ":" +
                     std::to_string(settings.port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + text +
                     "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: mqtt\r\n\r\n";
    }
    core->transport = &bench_stream;
    core->transport_state = s;
    return true;
}

setup_step stream_setup(connection_core *core, std::string *error) {
    stream *s = state_of(core);
    if (s->tls.ssl && !s->tls_ready) {
        switch (mqtt3_tls_handshake(&s->tls)) {
            case tls_ok: s->tls_ready = true; break;
            case tls_want_read: return setup_step::want_read;
            case tls_want_write: return setup_step::want_write;
            default: *error = "TLS handshake failed: " + tls_reason(s); return setup_step::failed;
        }
    }
    if (!s->websockets) return setup_step::done;
    const setup_step step = upgrade_step(core, s);
    if (step == setup_step::failed) *error = s->error;
    return step;
}

bool stream_read_waits_write(const connection_core *core) {
    return core->transport == &bench_stream && state_of(core)->read_wants_write;
}

std::string stream_error(const connection_core *core) {
    return core->transport == &bench_stream ? state_of(core)->error : std::string();
}

}  // namespace kx_bench
