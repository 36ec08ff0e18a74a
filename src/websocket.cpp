// The WebSocket codec: the upgrade request and its answer, client frames unmasked in
// place into the MQTT byte stream, and the server's frame headers.
#include "websocket.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "krex.h"
#include "memory.h"
#include "util_krex.h"

// Turns the bytes of a WebSocket client into an MQTT byte stream and builds the frames that go
// back. The upgrade feed collects the request across reads until its blank line, judges it once
// and leaves an HTTP answer in the upgrade record. After that the decoder takes over: it keeps
// header, mask position and control payload between calls, so a frame may be cut at any byte.
// Pings and closes leave their state in the decoder, from which the pong and close frames are
// built. A failed or closed decoder stays finished.
static constexpr std::string_view accept_guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// ---------------------------------------------------------------------------------
// The upgrade request

static char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters alone, whatever the locale. The size check comes first because the loop
// indexes both views by the length of a.
static bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Strips spaces and tabs from both ends; a text of nothing else becomes an empty view, which
// any_token skips.
static std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Calls found(element) for each non-empty element of a comma-separated list; true as
// soon as one call returns true.
template <typename Found>
static bool any_token(std::string_view list, Found found) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view element = trim(list.substr(0, comma));
        if (!element.empty() && found(element)) return true;
        // The last element has no comma after it. Without this break, npos + 1 would wrap to 0,
        // nothing would be removed and the loop would never end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

static bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 of exactly 16 bytes: 22 characters of the alphabet and two pads.
static bool key_is_valid(std::string_view key) {
    // Sixteen bytes are five groups of three, giving 20 characters, and one byte over, giving 2
    // characters and two pads: 24 in all. The size test also guards the fixed indexes.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (std::size_t i = 0; i < 22; i++) {
        if (!is_base64_char(key[i])) return false;
    }
    return true;
}

// "HTTP/" major "." minor, at least 1.1.
static bool version_is_acceptable(std::string_view version) {
    // The exact length of eight makes the fixed positions valid: in "HTTP/1.1" the digits stand at
    // 5 and 7 and the dot at 6.
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return false;
    const char major = version[5];
    const char minor = version[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return false;
    // 1.0 is refused, while 1.1 and any higher major digit pass.
    return major > '1' || (major == '1' && minor >= '1');
}

// What the headers of one request add up to. The two views point into the request buffer, so they
// must not be used after free_request. The counters let judge_request refuse a missing or repeated
// header; the flags gather over repeated ones.
struct request_fields {
    std::string_view key;
    std::string_view version;
    int hosts;
    int keys;
    int versions;
    bool upgrade_websocket;
    bool connection_upgrade;
    bool offers_mqtt;
    bool offers_mqttv31;
};

// Puts a fixed answer in place; the request is refused with reason, for the log.
static int refuse_with(ws_upgrade *upgrade, const char *reason, std::string_view answer) {
    // The answer is stored without a terminator, so answer_length is what tells its end.
    KX_ASSERT(answer.size() < sizeof upgrade->answer);
    std::memcpy(upgrade->answer, answer.data(), answer.size());
    upgrade->answer_length = static_cast<std::uint32_t>(answer.size());
    upgrade->reason = reason;
    upgrade->subprotocol = nullptr;
    return ws_refused;
}

static int refuse(ws_upgrade *upgrade, const char *reason) {
    return refuse_with(upgrade, reason, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

// Reads one header line into the fields; false for a line that is not a header.
static bool read_header(std::string_view line, request_fields *fields) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    // A blank inside or after the name, as in "Host : a", makes the line malformed instead of
    // being trimmed away.
    if (name.find_first_of(" \t") != std::string_view::npos) return false;
    const std::string_view value = trim(line.substr(colon + 1));
    if (equals_nocase(name, "Host")) {
        fields->hosts++;
    } else if (equals_nocase(name, "Upgrade")) {
        // The header is a list and may be repeated, so one match anywhere is enough: "h2c,
        // websocket" sets the flag, and a later line without the token does not clear it.
        fields->upgrade_websocket |=
            any_token(value, [](std::string_view token) { return equals_nocase(token, "websocket"); });
    } else if (equals_nocase(name, "Connection")) {
        fields->connection_upgrade |=
            any_token(value, [](std::string_view token) { return equals_nocase(token, "Upgrade"); });
    } else if (equals_nocase(name, "Sec-WebSocket-Key")) {
        // A repeated key overwrites the view, but the count of 2 then makes judge_request refuse
        // the request.
        fields->keys++;
        fields->key = value;
    } else if (equals_nocase(name, "Sec-WebSocket-Version")) {
        fields->versions++;
        fields->version = value;
    } else if (equals_nocase(name, "Sec-WebSocket-Protocol")) {
        // Subprotocol names are compared as sent: they are case-sensitive.
        fields->offers_mqtt |= any_token(value, [](std::string_view token) { return token == "mqtt"; });
        fields->offers_mqttv31 |= any_token(value, [](std::string_view token) { return token == "mqttv3.1"; });
    }
    return true;
}

// Judges a complete request (its last line ends in an empty one) and builds the answer.
static int judge_request(ws_upgrade *upgrade, std::string_view request) {
    // The caller passes a text ending in an empty line, so this search and those in the header
    // loop find a line end and the + 2 steps stay in range.
    std::size_t line_end = request.find("\r\n");
    const std::string_view request_line = request.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : request_line.find(' ', first_space + 1);
    // Two adjacent spaces mean an empty target, as in "GET  HTTP/1.1", which is refused like a
    // missing second space.
    if (second_space == std::string_view::npos || second_space == first_space + 1) {
        return refuse(upgrade, "malformed request line");
    }
    if (request_line.substr(0, first_space) != "GET") return refuse(upgrade, "request method is not GET");
    // The version is everything after the second space, so a further space in the line makes it
    // longer than eight characters and fails here.
    if (!version_is_acceptable(request_line.substr(second_space + 1))) {
        return refuse(upgrade, "request is not HTTP/1.1");
    }

    request_fields fields{};
    request.remove_prefix(line_end + 2);
    while (!request.empty()) {
        line_end = request.find("\r\n");
        const std::string_view line = request.substr(0, line_end);
        request.remove_prefix(line_end + 2);
        if (line.empty()) break;
        // A line that starts with a blank would continue the header before it; it is refused, not
        // joined.
        if (line.front() == ' ' || line.front() == '\t') return refuse(upgrade, "folded header line");
        if (!read_header(line, &fields)) return refuse(upgrade, "malformed header line");
    }

    if (fields.hosts != 1) return refuse(upgrade, "no single Host header");
    if (!fields.upgrade_websocket) return refuse(upgrade, "Upgrade header does not name websocket");
    if (!fields.connection_upgrade) return refuse(upgrade, "Connection header does not list Upgrade");
    if (fields.keys != 1 || !key_is_valid(fields.key)) {
        return refuse(upgrade, "Sec-WebSocket-Key is not base64 of 16 bytes");
    }
    // This refusal has its own answer, a 426 that names the version the server speaks, so that a
    // client can tell it from a malformed request.
    if (fields.versions != 1 || fields.version != "13") {
        return refuse_with(upgrade, "Sec-WebSocket-Version is not 13",
                           "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\n"
                           "Content-Length: 0\r\n\r\n");
    }
    // "mqtt" whenever it is offered; "mqttv3.1" only to a client that does not offer it.
    if (fields.offers_mqtt) {
        upgrade->subprotocol = "mqtt";
    } else if (fields.offers_mqttv31) {
        upgrade->subprotocol = "mqttv3.1";
    } else {
        return refuse(upgrade, "no subprotocol mqtt or mqttv3.1 offered");
    }

    // The 20 digest bytes become 28 base64 characters, plus the terminator.
    char accept[29];
    // A refusal from here also clears the subprotocol chosen above, since refuse_with sets it to
    // null.
    if (mqtt3_ws_accept_key(fields.key.data(), fields.key.size(), accept) != rc_success) {
        return refuse(upgrade, "accept key could not be computed");
    }
    const int written = std::snprintf(upgrade->answer, sizeof upgrade->answer,
                                      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n"
                                      "Sec-WebSocket-Protocol: %s\r\n\r\n",
                                      accept, upgrade->subprotocol);
    KX_ASSERT(written > 0 && static_cast<std::size_t>(written) < sizeof upgrade->answer);
    upgrade->answer_length = static_cast<std::uint32_t>(written);
    upgrade->reason = nullptr;
    return ws_upgraded;
}

// Clears the length and size with the pointer, so that a later feed starts from an empty buffer.
static void free_request(ws_upgrade *upgrade) {
    mqtt3_mem_free(upgrade->request);
    upgrade->request = nullptr;
    upgrade->request_length = 0;
    upgrade->request_size = 0;
}

int mqtt3_ws_upgrade_feed(ws_upgrade *upgrade, const std::uint8_t *data, std::size_t length, std::size_t *consumed) {
    KX_ASSERT(upgrade && consumed && (data || length == 0));
    *consumed = 0;
    // Stays below ws_request_limit between calls: a request that reaches the limit is either
    // judged or refused, and its buffer is freed both ways. The subtraction below therefore cannot
    // wrap.
    const std::uint32_t old_length = upgrade->request_length;
    const std::uint32_t take =
        static_cast<std::uint32_t>(length < ws_request_limit - old_length ? length : ws_request_limit - old_length);
    // Doubling from 512 keeps reallocations few: 700 bytes in a first read get a buffer of 1024.
    // The cap cannot make it too small, because take already ends at the limit.
    if (old_length + take > upgrade->request_size) {
        // The buffer grows with what was really read, never ahead of it.
        std::uint32_t size = upgrade->request_size ? upgrade->request_size : 512;
        while (size < old_length + take)
            size *= 2;
        if (size > ws_request_limit) size = ws_request_limit;
        char *grown = static_cast<char *>(mqtt3_mem_realloc(upgrade->request, size));
        // Nothing of data has been stored yet: *consumed is still 0 and request_length is
        // unchanged.
        if (!grown) return ws_nomem;
        upgrade->request = grown;
        upgrade->request_size = size;
    }
    if (take) std::memcpy(upgrade->request + old_length, data, take);
    upgrade->request_length = old_length + take;

    // The end may straddle the previous read: look from three bytes before it.
    const std::string_view buffered(upgrade->request, upgrade->request_length);
    const std::size_t end = buffered.find("\r\n\r\n", old_length < 3 ? 0 : old_length - 3);
    if (end == std::string_view::npos) {
        *consumed = take;
        // The search ran first, so a request whose empty line ends exactly at the limit is still
        // judged.
        if (upgrade->request_length < ws_request_limit) return ws_more;
        free_request(upgrade);
        return refuse(upgrade, "upgrade request over 8192 bytes");
    }
    *consumed = end + 4 - old_length;
    // Bytes after the empty line are not consumed and stay the caller's, as they may already be
    // frames. With 100 bytes held before and the end found at 98, *consumed is 2. The request must
    // be judged before the free below, because the fields are views into the buffer.
    const int result = judge_request(upgrade, buffered.substr(0, end + 4));
    free_request(upgrade);
    return result;
}

// Gives up an upgrade at any stage: the buffer is freed before the assignment wipes the pointer,
// and the answer and reason are cleared too.
void mqtt3_ws_upgrade_reset(ws_upgrade *upgrade) {
    mqtt3_mem_free(upgrade->request);
    *upgrade = ws_upgrade{};
}

// Hashes the key text as sent, not its decoded bytes, followed by the GUID, and encodes the SHA-1
// digest in base64. The caller's out needs all 29 bytes, as EVP_EncodeBlock writes a terminator
// after the 28 characters.
int mqtt3_ws_accept_key(const char *key, std::size_t key_length, char out[29]) {
    std::uint8_t joined[64 + accept_guid.size()];
    // Keeps the copy within joined, which has 64 bytes for the key; judge_request passes 24.
    if (key_length > 64) return rc_invalid;
    std::memcpy(joined, key, key_length);
    std::memcpy(joined + key_length, accept_guid.data(), accept_guid.size());
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (EVP_Digest(joined, key_length + accept_guid.size(), digest, &digest_length, EVP_sha1(), nullptr) != 1 ||
        digest_length != 20) {
        return rc_invalid;
    }
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), digest, 20);
    KX_ASSERT(written == 28);
    return rc_success;
}

// ---------------------------------------------------------------------------------
// Client frames

static int fail(ws_decoder *decoder, std::uint16_t code) {
    // Setting finished makes the failure last: later calls of mqtt3_ws_decode return it without
    // reading their input. The code is kept for mqtt3_ws_close_answer.
    decoder->finished = ws_failed;
    decoder->close_code = code;
    return ws_failed;
}

// The bytes of the header still missing, from what the first two bytes say.
static std::uint8_t header_need(const ws_decoder *decoder) {
    // Until both start bytes are in, the length form is unknown and just those two are asked for.
    if (decoder->header_have < 2) return 2;
    const std::uint8_t length7 = decoder->header[1] & 0x7F;
    // The last 4 are the mask, which check_start has made sure is there. A length field of 5 gives
    // a header of 6 bytes, 126 gives 8 and 127 gives 14.
    return static_cast<std::uint8_t>(2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + 4);
}

// Checks the first two bytes as soon as they are in, before the rest is awaited.
static int check_start(ws_decoder *decoder) {
    const std::uint8_t first = decoder->header[0];
    const std::uint8_t second = decoder->header[1];
    const std::uint8_t opcode = first & 0x0F;
    const bool fin = first & 0x80;
    if (first & 0x70) return fail(decoder, ws_close_protocol_error);  // no extension was agreed
    // Client frames must be masked; take_header and header_need rely on the mask being present.
    if (!(second & 0x80)) return fail(decoder, ws_close_protocol_error);
    // Bit 3 of the opcode marks a control frame. These return before the message_open tests, so a
    // ping may come between the fragments of a message.
    if (opcode & 0x08) {
        if (opcode > ws_op_pong) return fail(decoder, ws_close_protocol_error);
        // A control frame may not be fragmented, and its payload bound also limits what
        // mqtt3_ws_decode writes into the control buffer.
        if (!fin || (second & 0x7F) > ws_control_payload_max) return fail(decoder, ws_close_protocol_error);
        return ws_ok;
    }
    if (opcode > ws_op_binary) return fail(decoder, ws_close_protocol_error);
    // Fragments must keep their order: a continuation needs an open message, and a new data frame
    // may not start before the open one has ended.
    if (opcode == ws_op_continuation && !decoder->message_open) return fail(decoder, ws_close_protocol_error);
    if (opcode != ws_op_continuation && decoder->message_open) return fail(decoder, ws_close_protocol_error);
    if (opcode == ws_op_text) return fail(decoder, ws_close_unsupported_data);  // MQTT travels in binary only
    return ws_ok;
}

// Takes the complete header: the length (in its shortest form only) and the mask.
static int take_header(ws_decoder *decoder) {
    const std::uint8_t *header = decoder->header;
    const std::uint8_t length7 = header[1] & 0x7F;
    std::uint64_t length = length7;
    std::size_t pos = 2;
    // The length is in the next two bytes, high byte first: 0x01 0x2C is 300. A value such as 125
    // would have fitted the first form and is refused.
    if (length7 == 126) {
        length = (std::uint64_t{header[2]} << 8) | header[3];
        if (length < 126) return fail(decoder, ws_close_protocol_error);
        pos = 4;
    } else if (length7 == 127) {
        length = 0;
        for (std::size_t i = 2; i < 10; i++)
            length = (length << 8) | header[i];
        // The top bit of a 64-bit length must be zero.
        if (length >> 63) return fail(decoder, ws_close_protocol_error);
        // 65535 still fits the two-byte form, so 65536 is the smallest length accepted here.
        if (length <= 0xFFFF) return fail(decoder, ws_close_protocol_error);
        pos = 10;
    }
    std::memcpy(decoder->mask, header + pos, 4);
    decoder->mask_pos = 0;
    decoder->opcode = header[0] & 0x0F;
    decoder->fin = (header[0] & 0x80) ? 1 : 0;
    decoder->payload_left = length;
    decoder->control_length = 0;
    // A control frame leaves message_open alone, so the fragmented message around it goes on. A
    // max_frame of 0 means no limit; otherwise the limit holds for each data frame, not for the
    // sum of a message's fragments.
    if (!(decoder->opcode & 0x08)) {
        if (decoder->max_frame && length > decoder->max_frame) return fail(decoder, ws_close_too_big);
        decoder->message_open = decoder->fin ? 0 : 1;
    }
    return ws_ok;
}

// 1004 to 1006 and 1015 are reserved and must not appear in a close frame, and 1016 to 2999 are
// not accepted either.
static bool close_code_is_valid(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A control frame is complete: answer a ping, ignore a pong, take a close.
static int finish_control(ws_decoder *decoder) {
    if (decoder->opcode == ws_op_ping) {
        // There is room for one pong: a second ping that completes before the first is answered
        // replaces its payload, and just the latest gets an answer.
        std::memcpy(decoder->pong, decoder->control, decoder->control_length);
        decoder->pong_length = decoder->control_length;
        decoder->pong_pending = 1;
        return ws_ok;
    }
    if (decoder->opcode == ws_op_pong) return ws_ok;
    const std::uint8_t length = decoder->control_length;
    std::uint16_t code = ws_close_normal;  // a close without a code is answered as a normal one
    // The code takes two bytes, so a payload of one byte cannot be valid.
    if (length == 1) return fail(decoder, ws_close_protocol_error);
    if (length >= 2) {
        // High byte first: 0x03 0xE8 is 1000. Any bytes after these two are the reason text, which
        // must be UTF-8.
        code = static_cast<std::uint16_t>((decoder->control[0] << 8) | decoder->control[1]);
        if (!close_code_is_valid(code)) return fail(decoder, ws_close_protocol_error);
        if (!kx_utf8_valid(decoder->control + 2, length - 2u, true)) return fail(decoder, ws_close_invalid_data);
    }
    // The peer's code is kept, so the close answer repeats it.
    decoder->finished = ws_closing;
    decoder->close_code = code;
    decoder->pong_pending = 0;  // once the peer has closed, a ping goes unanswered
    return ws_closing;
}

// Unmasks n payload bytes from src to dst (dst <= src, so they may overlap), eight at
// a time where it can.
static void unmask(std::uint8_t *dst, const std::uint8_t *src, std::size_t n, const std::uint8_t mask[4],
                   std::uint8_t pos) {
    std::size_t i = 0;
    if (n >= 8) {
        std::uint8_t rotated[8];
        // The mask is turned to start at pos: from pos 1 the order is 1, 2, 3, 0, 1, 2, 3, 0.
        // Eight is a multiple of four, so the same word fits each later block.
        for (std::size_t k = 0; k < 8; k++)
            rotated[k] = mask[(pos + k) & 3];
        std::uint64_t word_mask;
        std::memcpy(&word_mask, rotated, 8);
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            // memcpy allows unaligned addresses, and byte order does not matter because data and
            // mask are loaded alike. The whole word is read before it is stored; with dst at or
            // below src, the store cannot reach input still to be read.
            std::memcpy(&word, src + i, 8);
            word ^= word_mask;
            std::memcpy(dst + i, &word, 8);
        }
    }
    // Takes the last bytes, up to seven, or all of a payload shorter than eight; i goes on from
    // the blocks, so the mask stays in step.
    for (; i < n; i++)
        dst[i] = src[i] ^ mask[(pos + i) & 3];
}

// Walks data with two positions: in reads frames and out writes payload to the front of the same
// buffer. Headers are dropped, so out never passes in. A six-byte header and ten payload bytes
// leave MQTT bytes at 0 to 9 and *mqtt_length at 10. Fragments simply follow one another, since
// message borders mean nothing to the MQTT stream.
int mqtt3_ws_decode(ws_decoder *decoder, std::uint8_t *data, std::size_t length, std::size_t *mqtt_length) {
    KX_ASSERT(decoder && mqtt_length && (data || length == 0));
    std::size_t in = 0;
    std::size_t out = 0;
    // A finished decoder skips the loop and reports no MQTT bytes.
    int result = decoder->finished ? int{decoder->finished} : int{ws_ok};
    while (result == ws_ok && in < length) {
        const std::uint8_t need = header_need(decoder);
        if (decoder->header_have < need) {
            const std::size_t missing = need - decoder->header_have;
            // Takes what the input has of the missing part; the rest of a header cut by the end of
            // a read is added by the next call.
            const std::size_t n = missing < length - in ? missing : length - in;
            std::memcpy(decoder->header + decoder->header_have, data + in, n);
            decoder->header_have = static_cast<std::uint8_t>(decoder->header_have + n);
            in += n;
            // Runs once per frame: header_need first asks for two bytes, so the count stops at
            // exactly 2 before it grows.
            if (decoder->header_have == 2) result = check_start(decoder);
            // With two bytes in, header_need now gives the full size, at least 6, and the loop
            // comes back for the rest.
            if (result != ws_ok || decoder->header_have < header_need(decoder)) continue;
            result = take_header(decoder);
            // A frame without payload is complete already and falls through to the end of the loop
            // body; waiting for payload would hold back an empty ping until more input came.
            if (result != ws_ok || decoder->payload_left) continue;
        } else {
            const std::size_t available = length - in;
            const std::size_t n =
                decoder->payload_left < available ? static_cast<std::size_t>(decoder->payload_left) : available;
            if (decoder->opcode & 0x08) {
                // Control payload goes to its own buffer, so it never mixes with the MQTT bytes
                // and may arrive over several calls.
                unmask(decoder->control + decoder->control_length, data + in, n, decoder->mask, decoder->mask_pos);
                decoder->control_length = static_cast<std::uint8_t>(decoder->control_length + n);
            } else {
                unmask(data + out, data + in, n, decoder->mask, decoder->mask_pos);
                out += n;
            }
            // Carries the mask over a cut payload: after 5 bytes from position 0 the next byte
            // uses mask byte 1.
            decoder->mask_pos = static_cast<std::uint8_t>((decoder->mask_pos + n) & 3);
            decoder->payload_left -= n;
            in += n;
            // Payload still missing means the input is used up. The header stays complete, so the
            // next call comes straight to this branch.
            if (decoder->payload_left) continue;
        }
        // The frame is complete.
        decoder->header_have = 0;
        if (decoder->opcode & 0x08) result = finish_control(decoder);
    }
    *mqtt_length = out;
    // Payload unmasked before a failure or close in the same input is still counted in
    // *mqtt_length.
    return result;
}

// Builds the pong from the saved ping payload and clears the pending mark. It does not test
// pong_pending itself, so the caller has to look at it first.
std::uint32_t mqtt3_ws_take_pong(ws_decoder *decoder, std::uint8_t out[ws_control_frame_max]) {
    const std::uint32_t header = mqtt3_ws_frame_header(out, ws_op_pong, decoder->pong_length);
    std::memcpy(out + header, decoder->pong, decoder->pong_length);
    decoder->pong_pending = 0;
    return header + decoder->pong_length;
}

std::uint32_t mqtt3_ws_close_answer(const ws_decoder *decoder, std::uint8_t out[4]) {
    // A close_code of 0 means neither a failure nor a peer's close has set one, and the normal
    // code is sent.
    return mqtt3_ws_close_frame(out, decoder->close_code ? decoder->close_code : std::uint16_t{ws_close_normal});
}

// ---------------------------------------------------------------------------------
// Server frames

std::uint32_t mqtt3_ws_frame_header(std::uint8_t out[ws_header_max], std::uint8_t opcode,
                                    std::uint64_t payload_length) {
    // 0x80 marks the frame as a whole message; server frames are not fragmented here. The second
    // byte never gets the mask bit, as a server sends its payload unmasked.
    out[0] = static_cast<std::uint8_t>(0x80 | (opcode & 0x0F));
    if (payload_length <= 125) {
        out[1] = static_cast<std::uint8_t>(payload_length);
        return 2;
    }
    // The shortest form that fits is used, as the protocol demands: 300 gives 126, 0x01, 0x2C.
    if (payload_length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(payload_length >> 8);
        out[3] = static_cast<std::uint8_t>(payload_length);
        return 4;
    }
    // The shift runs from 56 down to 0, so the highest byte goes first.
    out[1] = 127;
    for (std::size_t i = 0; i < 8; i++)
        out[2 + i] = static_cast<std::uint8_t>(payload_length >> (56 - 8 * i));
    return 10;
}

std::uint32_t mqtt3_ws_close_frame(std::uint8_t out[4], std::uint16_t code) {
    // The payload is the code alone, without a reason text: 1000 gives 0x88 0x02 0x03 0xE8.
    out[0] = 0x80 | ws_op_close;
    out[1] = 2;
    out[2] = static_cast<std::uint8_t>(code >> 8);
    out[3] = static_cast<std::uint8_t>(code);
    return 4;
}
