// The server side of a WebSocket connection as a codec with no I/O of its own: the
// HTTP/1.1 upgrade, client frames unmasked into one MQTT byte stream, and the few
// frames the server sends. The transport reads and writes; this file only decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// An upgrade request longer than this is refused before it is read any further.
constexpr std::uint32_t ws_request_limit = 8192;
// The server's own frame headers: 2, 4 or 10 bytes; a control frame is at most 127.
constexpr std::uint32_t ws_header_max = 10;
constexpr std::uint32_t ws_control_payload_max = 125;
constexpr std::uint32_t ws_control_frame_max = 2 + ws_control_payload_max;

// Close codes this server sends.
enum : std::uint16_t {
    ws_close_normal = 1000,
    ws_close_protocol_error = 1002,
    ws_close_unsupported_data = 1003,
    ws_close_invalid_data = 1007,
    ws_close_too_big = 1009,
};

enum : std::uint8_t {
    ws_op_continuation = 0x0,
    ws_op_text = 0x1,
    ws_op_binary = 0x2,
    ws_op_close = 0x8,
    ws_op_ping = 0x9,
    ws_op_pong = 0xA,
};

// Results of the upgrade and of the frame decoder.
enum : int {
    ws_ok = 0,        // decoder: every byte taken; the MQTT bytes are in place
    ws_more = 1,      // upgrade: the request is not complete yet
    ws_upgraded = 2,  // upgrade: the 101 answer is ready; the connection is open
    ws_refused = 3,   // upgrade: an error answer is ready; send it, then close
    ws_closing = 4,   // decoder: the peer closed; send the close answer, then close
    ws_failed = 5,    // decoder: a protocol fault; send the close frame, then close
    ws_nomem = 6,     // upgrade: the request could not be buffered
};

// One upgrade in progress. Zero it to start; mqtt3_ws_upgrade_reset frees the request
// buffer (kept only while the request is read) and zeroes the record again.
struct ws_upgrade {
    char *request;                 // owned; the bytes read so far, null until the first
    std::uint32_t request_length;  // bytes in request
    std::uint32_t request_size;    // bytes allocated, at most ws_request_limit
    const char *subprotocol;       // static text: "mqtt" or "mqttv3.1" once upgraded
    const char *reason;            // static text: why the request was refused, for the log
    std::uint32_t answer_length;   // bytes in answer
    char answer[192];              // the HTTP answer to send, once complete
};
static_assert(std::is_trivially_destructible_v<ws_upgrade>);

// Feeds bytes read from a new connection. *consumed tells how many belong to the
// request: bytes behind its end are the first frames, for mqtt3_ws_decode. Results:
// ws_more (all taken, send nothing yet), ws_upgraded or ws_refused (answer ready),
// ws_nomem. After ws_upgraded or ws_refused the request buffer is already freed.
[[nodiscard]] int mqtt3_ws_upgrade_feed(ws_upgrade *upgrade, const std::uint8_t *data, std::size_t length,
                                        std::size_t *consumed);
void mqtt3_ws_upgrade_reset(ws_upgrade *upgrade);

// Sec-WebSocket-Accept for a key as sent: base64(SHA-1(key + the protocol's GUID)),
// 28 characters and a terminator. rc_success, or rc_invalid when the digest fails.
[[nodiscard]] int mqtt3_ws_accept_key(const char *key, std::size_t key_length, char out[29]);

// The frame decoder of one open connection. Zero it and set max_frame (0: only the
// protocol's own limit); it needs no clean-up and holds no heap memory.
struct ws_decoder {
    std::uint64_t max_frame;                       // a data frame's payload above this fails with 1009
    std::uint64_t payload_left;                    // of the frame being read
    std::uint8_t header[14];                       // the frame header gathered so far
    std::uint8_t header_have;                      // bytes in header; 0 between frames
    std::uint8_t opcode;                           // of the frame being read
    std::uint8_t fin;                              // of the frame being read
    std::uint8_t mask_pos;                         // index of the next mask byte, 0 to 3
    std::uint8_t mask[4];                          // of the frame being read
    std::uint8_t message_open;                     // a binary message waits for its continuation
    std::uint8_t pong_pending;                     // a ping was read: answer it with mqtt3_ws_take_pong
    std::uint8_t finished;                         // ws_closing or ws_failed was returned: bytes are ignored
    std::uint8_t control_length;                   // bytes in control
    std::uint8_t pong_length;                      // bytes in pong
    std::uint16_t close_code;                      // what to send in the close frame once finished
    std::uint8_t control[ws_control_payload_max];  // the control frame being read
    std::uint8_t pong[ws_control_payload_max];     // the payload of the latest ping
};
static_assert(std::is_trivially_destructible_v<ws_decoder>);

// Decodes length bytes of client frames in place: the unmasked payload of binary
// frames is moved to the front of data and *mqtt_length says how much of it there is
// (never more than length), so a packet may span frames and a frame may hold several.
// Frames may be cut anywhere; the decoder keeps the part it has. Results: ws_ok;
// ws_closing (the peer sent a close: send mqtt3_ws_close_answer, then close); ws_failed
// (close with decoder->close_code). Bytes decoded before the end are still reported.
// Check pong_pending after every call.
[[nodiscard]] int mqtt3_ws_decode(ws_decoder *decoder, std::uint8_t *data, std::size_t length,
                                  std::size_t *mqtt_length);
// Builds the pong for the latest ping into out and clears pong_pending; its length.
std::uint32_t mqtt3_ws_take_pong(ws_decoder *decoder, std::uint8_t out[ws_control_frame_max]);
// The close frame that ends this connection: the peer's code echoed, or the failure's.
std::uint32_t mqtt3_ws_close_answer(const ws_decoder *decoder, std::uint8_t out[4]);

// The header of an unmasked server frame with FIN set, for a payload sent right behind
// it (one gathered write: header, then packet bytes): its length, 2, 4 or 10.
std::uint32_t mqtt3_ws_frame_header(std::uint8_t out[ws_header_max], std::uint8_t opcode, std::uint64_t payload_length);
// A close frame with a status code: 4 bytes.
std::uint32_t mqtt3_ws_close_frame(std::uint8_t out[4], std::uint16_t code);
