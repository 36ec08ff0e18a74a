/*
 * Exercises the two stages of a WebSocket connection, the HTTP upgrade request and the decoding of
 * client frames, and then the headers and close frames a server sends. Tables hold the inputs;
 * feed_in_pieces and decode_in_pieces cut them into reads of a chosen size while one state object
 * carries over, so a result may not depend on where a read ends. Both loops stop at the first
 * result that is not ws_more or ws_ok. An upgrade object has to be reset after use, and the tests
 * that feed one run under a fixture that compares the heap counter before and after.
 */
#include "websocket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "krex.h"
#include "memory.h"

namespace {

struct heap_balanced : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    void TearDown() override { EXPECT_EQ(mqtt3_mem_current(), start_); }
};

using bytes = std::vector<std::uint8_t>;

// Goes by the stored length, so the comparison does not rely on a terminator after the answer.
std::string answer_of(const ws_upgrade &upgrade) { return std::string(upgrade.answer, upgrade.answer_length); }

// Feeds text to a fresh upgrade in pieces of at most step bytes; the result of the
// last call, and in *taken the bytes the request used.
int feed_in_pieces(ws_upgrade *upgrade, const std::string &text, std::size_t step, std::size_t *taken) {
    *taken = 0;
    // Also the result for empty text, since the loop then makes no call at all.
    int result = ws_more;
    for (std::size_t pos = 0; pos < text.size() && result == ws_more;) {
        const std::size_t n = std::min(step, text.size() - pos);
        std::size_t consumed = 0;
        result =
            mqtt3_ws_upgrade_feed(upgrade, reinterpret_cast<const std::uint8_t *>(text.data()) + pos, n, &consumed);
        EXPECT_LE(consumed, n);
        *taken += consumed;
        // Moves on by what was offered, not by what was consumed. A call that returns ws_more must
        // therefore have taken its whole piece, or the bytes left over would be lost and the sum
        // in *taken would come out short.
        pos += n;
    }
    return result;
}

const char *const browser_request =
    "GET /mqtt HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "Upgrade: websocket\r\n"
    "Origin: http://localhost\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n"
    "\r\n";

TEST(websocket, accept_key_matches_known_vectors) {
    struct row {
        const char *key;
        const char *accept;
    };
    const row rows[] = {
        {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
        {"x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk="},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        // The accept value is the base64 of a 20-byte SHA-1 digest: 28 characters, and one more
        // for the terminator.
        char accept[29];
        ASSERT_EQ(mqtt3_ws_accept_key(r.key, std::strlen(r.key), accept), rc_success);
        EXPECT_STREQ(accept, r.accept);
    }
}

TEST_F(heap_balanced, upgrade_answers_101_fed_whole_or_byte_by_byte) {
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
        "Sec-WebSocket-Protocol: mqtt\r\n"
        "\r\n";
    // The first frame may follow the request in the same read: it is not taken.
    const std::string first_frame = "\x82\x80\x01\x02\x03\x04";
    const std::string text = std::string(browser_request) + first_frame;
    // The request is 243 bytes and the frame 6. In steps of 249 and 1000 the frame arrives in the
    // same read as the end of the request, so consumed must stop short of the piece. In steps of 1
    // and 3 a piece ends exactly at byte 243, and the loop stops before it offers the frame.
    for (std::size_t step : {text.size(), std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
        SCOPED_TRACE(step);
        ws_upgrade upgrade{};
        std::size_t taken = 0;
        ASSERT_EQ(feed_in_pieces(&upgrade, text, step, &taken), ws_upgraded);
        EXPECT_EQ(taken, std::strlen(browser_request));
        EXPECT_EQ(answer_of(upgrade), expected);
        EXPECT_STREQ(upgrade.subprotocol, "mqtt");
        EXPECT_EQ(upgrade.request, nullptr);  // freed as soon as the answer stands
        mqtt3_ws_upgrade_reset(&upgrade);
    }
}

// Rebuilds the browser's request with one header line replaced (or removed, with an
// empty replacement).
std::string request_with(const std::string &header, const std::string &replacement) {
    std::string text = browser_request;
    // Finds the first occurrence anywhere, not just at the start of a line, so the caller must
    // pass text that first appears where its line begins. "Upgrade:" needs its colon for this
    // reason: without it the search would stop inside the Connection line.
    const std::size_t at = text.find(header);
    EXPECT_NE(at, std::string::npos) << header;
    // Includes the line break, so that removing a header leaves no empty line behind; an empty
    // line would end the headers early.
    const std::size_t end = text.find("\r\n", at) + 2;
    text.replace(at, end - at, replacement.empty() ? "" : replacement + "\r\n");
    return text;
}

TEST_F(heap_balanced, upgrade_refuses_bad_requests_with_400_or_426) {
    const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const std::string upgrade_required =
        "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    struct row {
        std::string request;
        // Refers to one of the two strings above, which must outlive the table.
        const std::string &answer;
        const char *reason;
    };
    // Most rows spoil one line of an otherwise good request, so the expected reason can come from
    // that line alone. A replacement may hold several lines, as with the two Host headers. The
    // spoiled keys fail in different ways: one lacks its padding, one has a character outside the
    // base64 alphabet, and one is well formed but decodes to 17 bytes. "Upgraded" and "MQTT" show
    // that list entries are compared whole, and subprotocols with regard to case.
    const row rows[] = {
        {request_with("GET", "POST /mqtt HTTP/1.1"), bad_request, "request method is not GET"},
        {request_with("GET", "get /mqtt HTTP/1.1"), bad_request, "request method is not GET"},
        {request_with("GET", "GET /mqtt HTTP/1.0"), bad_request, "request is not HTTP/1.1"},
        {request_with("GET", "GET /mqtt"), bad_request, "malformed request line"},
        {request_with("GET", "GET  HTTP/1.1"), bad_request, "malformed request line"},
        {"\r\n\r\n", bad_request, "malformed request line"},
        {request_with("Host", ""), bad_request, "no single Host header"},
        {request_with("Host", "Host: a\r\nHost: b"), bad_request, "no single Host header"},
        {request_with("Upgrade:", ""), bad_request, "Upgrade header does not name websocket"},
        {request_with("Upgrade:", "Upgrade: h2c"), bad_request, "Upgrade header does not name websocket"},
        {request_with("Connection", "Connection: keep-alive"), bad_request, "Connection header does not list Upgrade"},
        {request_with("Connection", "Connection: Upgraded"), bad_request, "Connection header does not list Upgrade"},
        {request_with("Sec-WebSocket-Key", ""), bad_request, "Sec-WebSocket-Key is not base64 of 16 bytes"},
        {request_with("Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ"), bad_request,
         "Sec-WebSocket-Key is not base64 of 16 bytes"},
        {request_with("Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q=="), bad_request,
         "Sec-WebSocket-Key is not base64 of 16 bytes"},
        {request_with("Sec-WebSocket-Key", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZXM="), bad_request,
         "Sec-WebSocket-Key is not base64 of 16 bytes"},
        {request_with("Origin", "X-Folded: a\r\n b"), bad_request, "folded header line"},
        {request_with("Origin", "Origin http://localhost"), bad_request, "malformed header line"},
        {request_with("Origin", "Origin : http://localhost"), bad_request, "malformed header line"},
        {request_with("Sec-WebSocket-Version", ""), upgrade_required, "Sec-WebSocket-Version is not 13"},
        {request_with("Sec-WebSocket-Version", "Sec-WebSocket-Version: 8"), upgrade_required,
         "Sec-WebSocket-Version is not 13"},
        {request_with("Sec-WebSocket-Protocol", ""), bad_request, "no subprotocol mqtt or mqttv3.1 offered"},
        {request_with("Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat, MQTT"), bad_request,
         "no subprotocol mqtt or mqttv3.1 offered"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        for (std::size_t step : {r.request.size(), std::size_t{1}}) {
            ws_upgrade upgrade{};
            std::size_t taken = 0;
            ASSERT_EQ(feed_in_pieces(&upgrade, r.request, step, &taken), ws_refused);
            // The refusal comes once the blank line is in, even when the fault is in the first
            // line: fed byte by byte, the request is still consumed to its end.
            EXPECT_EQ(taken, r.request.size());
            EXPECT_EQ(answer_of(upgrade), r.answer);
            EXPECT_STREQ(upgrade.reason, r.reason);
            EXPECT_EQ(upgrade.subprotocol, nullptr);
            mqtt3_ws_upgrade_reset(&upgrade);
        }
    }
}

TEST_F(heap_balanced, upgrade_takes_headers_in_any_case_and_order_and_picks_the_subprotocol) {
    struct row {
        std::string request;
        const char *subprotocol;
    };
    // The rows fix how offers are chosen: mqtt wins over mqttv3.1 although it is listed second,
    // repeated protocol headers count as one list, and an empty entry between commas is passed
    // over. The last row shows that a version above HTTP/1.1 is accepted, where the refusal test
    // turns down 1.0.
    const row rows[] = {
        {"GET / HTTP/1.1\r\nsec-websocket-protocol: mqttv3.1\r\nSEC-WEBSOCKET-KEY:   x3JJHMbDL1EzLkh9GBhXDw==  \r\n"
         "upgrade: WebSocket\r\nconnection: upgrade\r\nsec-websocket-version: 13\r\nhost: broker\r\n\r\n",
         "mqttv3.1"},
        {request_with("Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: mqttv3.1, mqtt"), "mqtt"},
        {request_with("Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol: mqttv3.1"),
         "mqttv3.1"},
        {request_with("Sec-WebSocket-Protocol", "Sec-WebSocket-Protocol: chat,,mqtt"), "mqtt"},
        {request_with("GET", "GET /mqtt HTTP/2.0"), "mqtt"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        ws_upgrade upgrade{};
        std::size_t taken = 0;
        ASSERT_EQ(feed_in_pieces(&upgrade, r.request, r.request.size(), &taken), ws_upgraded);
        EXPECT_STREQ(upgrade.subprotocol, r.subprotocol);
        // The surrounding line breaks make the match cover a whole header line, so mqtt cannot
        // pass as the beginning of mqttv3.1.
        EXPECT_NE(answer_of(upgrade).find(std::string("\r\nSec-WebSocket-Protocol: ") + r.subprotocol + "\r\n"),
                  std::string::npos);
        mqtt3_ws_upgrade_reset(&upgrade);
    }
    // The key is used as sent, without its surrounding blanks.
    ws_upgrade upgrade{};
    std::size_t taken = 0;
    // Pieces of 7 bytes cut header names and values at arbitrary places. The first row has three
    // blanks before its key and two after; hashing any of them would give another accept value.
    ASSERT_EQ(feed_in_pieces(&upgrade, rows[0].request, 7, &taken), ws_upgraded);
    EXPECT_NE(answer_of(upgrade).find("Sec-WebSocket-Accept: HSmrc0sMlYUkAGmm5OPpG2HaGWk=\r\n"), std::string::npos);
    mqtt3_ws_upgrade_reset(&upgrade);
}

TEST_F(heap_balanced, upgrade_refuses_a_request_over_the_limit_and_reset_frees_a_partial_one) {
    // Just under the limit still completes; one byte more is refused without an end.
    std::string filler = "X-Filler: ";
    // The two bytes subtracted are the line break that follows the filler. With a limit of 8192
    // and the 243-byte request this leaves 7947 characters, 10 of them the header name and its
    // separator.
    const std::size_t room = ws_request_limit - std::strlen(browser_request) - 2;
    filler.append(room - filler.size(), 'a');
    std::string fits = std::string(browser_request);
    // Goes in ahead of the final two bytes, the empty line that ends the request, and so becomes
    // the last header.
    fits.insert(fits.size() - 2, filler + "\r\n");
    ASSERT_EQ(fits.size(), ws_request_limit);
    ws_upgrade upgrade{};
    std::size_t taken = 0;
    ASSERT_EQ(feed_in_pieces(&upgrade, fits, 1000, &taken), ws_upgraded);
    mqtt3_ws_upgrade_reset(&upgrade);

    std::string over = fits;
    // The extra letter lands on the empty line itself, which then no longer ends the headers: 8193
    // bytes without an end.
    over.insert(over.size() - 2, "b");
    for (std::size_t step : {over.size(), std::size_t{1}}) {
        SCOPED_TRACE(step);
        // Uses the object of the previous round again, so reset must leave it as good as a new
        // one.
        ASSERT_EQ(feed_in_pieces(&upgrade, over, step, &taken), ws_refused);
        // No byte past the limit is consumed, whether the request came in one piece or byte by
        // byte.
        EXPECT_EQ(taken, ws_request_limit);
        EXPECT_STREQ(upgrade.reason, "upgrade request over 8192 bytes");
        EXPECT_EQ(answer_of(upgrade).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
        mqtt3_ws_upgrade_reset(&upgrade);
    }

    // A client that stops halfway leaves a buffer that reset gives back.
    ASSERT_EQ(feed_in_pieces(&upgrade, std::string(browser_request, 40), 40, &taken), ws_more);
    // The 40 bytes stop just before the line break of the Host line, so the text so far has to be
    // kept for the next read.
    EXPECT_NE(upgrade.request, nullptr);
    EXPECT_LE(upgrade.request_size, 512u);  // grown with what was read, not with the limit
    mqtt3_ws_upgrade_reset(&upgrade);
}

// A masked client frame with the shortest length form and the mask 37 fa 21 3d.
bytes client_frame(std::uint8_t first, const bytes &payload) {
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    bytes frame = {first};
    const std::size_t n = payload.size();
    // Up to 125 the length sits in the second byte beside the mask bit 0x80. The values 126 and
    // 127 there announce 2 or 8 length bytes, hence 0xFE and 0xFF with the mask bit set. A payload
    // of 256 bytes gives FE 01 00.
    if (n <= 125) {
        frame.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xFFFF) {
        frame.insert(frame.end(), {0xFE, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    } else {
        frame.push_back(0xFF);
        // Highest byte first, as the protocol orders it. The cast to 64 bits matters where size_t
        // is narrower, because the shift goes up to 56.
        for (int i = 7; i >= 0; i--)
            frame.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
    }
    frame.insert(frame.end(), mask, mask + 4);
    // The mask index starts again at 0 in every frame, even one that continues a message.
    for (std::size_t i = 0; i < n; i++)
        frame.push_back(payload[i] ^ mask[i & 3]);
    return frame;
}

// Takes the left side by value, so the named frames in the tests can be joined several times
// without changing.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct decoded {
    int result;
    // The payload of all calls joined in order; frame boundaries leave no trace in it.
    bytes mqtt;
    bytes pong;   // the last pong frame asked for, if any
    bytes close;  // the close frame to send once the result is not ws_ok
};

// Decodes input in pieces of at most step bytes, answering pings as a transport would.
decoded decode_in_pieces(bytes input, std::size_t step, std::uint64_t max_frame = 0) {
    ws_decoder decoder{};
    // With 0, the default here, no limit applies: the 65536-byte frame below passes.
    decoder.max_frame = max_frame;
    decoded out{ws_ok, {}, {}, {}};
    for (std::size_t pos = 0; pos < input.size() && out.result == ws_ok;) {
        const std::size_t n = std::min(step, input.size() - pos);
        // Larger than any piece used here, so a call that does not set the length fails the check
        // below.
        std::size_t mqtt_length = 99999;
        out.result = mqtt3_ws_decode(&decoder, input.data() + pos, n, &mqtt_length);
        EXPECT_LE(mqtt_length, n);
        // The decoder works in place: after the call the unmasked payload stands at the front of
        // the piece, with headers and control frames gone. This is why input is a copy of the
        // caller's bytes, and why the read starts at pos.
        out.mqtt.insert(out.mqtt.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
                        input.begin() + static_cast<std::ptrdiff_t>(pos + mqtt_length));
        if (decoder.pong_pending) {
            std::uint8_t frame[ws_control_frame_max];
            // Taking the pong also clears pong_pending, so the next loop does not send the same
            // one twice.
            const std::uint32_t length = mqtt3_ws_take_pong(&decoder, frame);
            out.pong.assign(frame, frame + length);
            EXPECT_FALSE(decoder.pong_pending);
        }
        pos += n;
    }
    // An ended decoder stays ended. It is given a good one-byte binary frame, and must return the
    // same result again and pass nothing on.
    if (out.result != ws_ok) {
        // Room for the two header bytes and the two-byte status code.
        std::uint8_t close[4];
        out.close.assign(close, close + mqtt3_ws_close_answer(&decoder, close));
        // Anything after the end is ignored.
        std::uint8_t more[] = {0x82, 0x81, 0, 0, 0, 0, 'x'};
        // Starts at 1 so that the zero expected below has to be written by the decoder.
        std::size_t mqtt_length = 1;
        EXPECT_EQ(mqtt3_ws_decode(&decoder, more, sizeof more, &mqtt_length), out.result);
        EXPECT_EQ(mqtt_length, 0u);
    }
    return out;
}

// A final close frame without a mask, as a server sends it, with the code highest byte first: 1000
// gives 88 02 03 E8.
bytes close_frame(std::uint16_t code) {
    return {0x88, 0x02, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

TEST(websocket, decode_frames_whatever_the_pieces) {
    const bytes hello = {'H', 'e', 'l', 'l', 'o'};
    // The RFC's masked "Hello", as a binary frame, and its fragments "Hel" + "lo".
    const bytes masked_hello = {0x82, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    const bytes hel = {0x02, 0x83, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d};
    // The first frame lacks the FIN bit 0x80; this one has it, and opcode 0 for a continuation.
    // Its mask starts afresh: 5b ^ 37 = 6c, "l", and 95 ^ fa = 6f, "o". Carrying on from the three
    // bytes before would pick the wrong mask byte.
    const bytes lo = {0x80, 0x82, 0x37, 0xfa, 0x21, 0x3d, 0x5b, 0x95};
    const bytes ping_hello = {0x89, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
    // The answer echoes the ping's payload and has no mask bit in its length byte.
    const bytes pong_hello = {0x8a, 0x05, 'H', 'e', 'l', 'l', 'o'};
    // 65536 is the smallest length that needs the 64-bit form.
    bytes big(65536);
    // Seven is odd, so 256 bytes in a row all differ, and a lost or moved byte shows in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<std::uint8_t>(i * 7);
    const bytes medium(big.begin(), big.begin() + 256);
    // An MQTT PINGREQ split over two frames, then a CONNACK-sized pair in one frame.
    const bytes split_packets = client_frame(0x82, {0xC0}) + client_frame(0x82, {0x00, 0xD0, 0x00});
    struct row {
        const char *name;
        bytes input;
        bytes mqtt;
        bytes pong;
    };
    // A ping between two fragments must be answered without ending the open message. The row of
    // empty frames has a complete empty message, then one whose first fragment is empty and whose
    // text comes with the continuation.
    const row rows[] = {
        {"masked binary", masked_hello, hello, {}},
        {"fragmented", hel + lo, hello, {}},
        {"ping between fragments", hel + ping_hello + lo, hello, pong_hello},
        {"empty ping", bytes{0x89, 0x80, 1, 2, 3, 4}, {}, {0x8a, 0x00}},
        {"unsolicited pong", client_frame(0x8a, hello) + masked_hello, hello, {}},
        {"empty frames", client_frame(0x82, {}) + client_frame(0x02, {}) + client_frame(0x80, hello), hello, {}},
        {"several in one read", masked_hello + masked_hello, hello + hello, {}},
        {"packets across frames", split_packets, {0xC0, 0x00, 0xD0, 0x00}, {}},
        {"16-bit length", client_frame(0x82, medium), medium, {}},
        {"64-bit length", client_frame(0x82, big), big, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Single bytes split the header, the extended length and the mask as well as the payload;
        // 3 and 13 put the cuts at other places.
        for (std::size_t step : {r.input.size(), std::size_t{1}, std::size_t{3}, std::size_t{13}}) {
            SCOPED_TRACE(step);
            const decoded out = decode_in_pieces(r.input, step);
            EXPECT_EQ(out.result, ws_ok);
            EXPECT_EQ(out.mqtt, r.mqtt);
            EXPECT_EQ(out.pong, r.pong);
        }
    }
}

TEST(websocket, decode_fails_the_connection_on_every_fault_and_answers_a_close) {
    const bytes hello = {'H', 'e', 'l', 'l', 'o'};
    // Binary without the FIN bit, so the message is still open when the next frame arrives.
    const bytes open_message = client_frame(0x02, hello);
    struct row {
        const char *name;
        bytes input;
        int result;
        // The status code that the close frame has to carry: for a failure it names the fault, for
        // a closing handshake it repeats the client's code.
        std::uint16_t code;
        bytes mqtt;  // what came through before the end
    };
    // Some rows fix which fault counts when a frame has two. Unmasked text gives 1002, not the
    // 1003 of masked text, so the missing mask comes first; text inside an open binary message is
    // 1002 as well. Lengths must use their shortest form, so 125 in 16 bits is refused. A close
    // body is empty or has at least two bytes: 03 ED is 1005 and 03 E7 is 999, neither allowed on
    // the wire, while a reason that is not UTF-8 gives 1007. An empty body is answered with 1000.
    const row rows[] = {
        {"RFC masked text", {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}, ws_failed, 1003, {}},
        {"RFC unmasked text", {0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, ws_failed, 1002, {}},
        {"unmasked binary", {0x82, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f}, ws_failed, 1002, {}},
        {"unmasked after a good frame", client_frame(0x82, hello) + bytes{0x82, 0x00}, ws_failed, 1002, hello},
        {"RSV1", {0xC2, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"RSV2", {0xA2, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"RSV3", {0x92, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"opcode 3", {0x83, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"opcode 7", {0x87, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"opcode B", {0x8B, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"opcode F", {0x8F, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"text continuing nothing", {0x01, 0x80, 0, 0, 0, 0}, ws_failed, 1003, {}},
        {"continuation with nothing open", {0x80, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"new message inside one", open_message + client_frame(0x82, hello), ws_failed, 1002, hello},
        {"text inside a binary message", open_message + client_frame(0x81, hello), ws_failed, 1002, hello},
        {"fragmented ping", {0x09, 0x80, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"ping over 125 bytes", {0x89, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"close over 125 bytes", {0x88, 0xFE, 0x00, 0x7E, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"64-bit length top bit", {0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"16-bit length for 125", {0x82, 0xFE, 0x00, 0x7D, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"64-bit length for 65535", {0x82, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, ws_failed, 1002, {}},
        {"close 1-byte body", client_frame(0x88, {0x03}), ws_failed, 1002, {}},
        {"close code 1005", client_frame(0x88, {0x03, 0xED}), ws_failed, 1002, {}},
        {"close code 999", client_frame(0x88, {0x03, 0xE7}), ws_failed, 1002, {}},
        {"close reason not UTF-8", client_frame(0x88, {0x03, 0xE8, 0xC0, 0xAF}), ws_failed, 1007, {}},
        {"close reason a surrogate", client_frame(0x88, {0x03, 0xE8, 0xED, 0xA0, 0x80}), ws_failed, 1007, {}},
        {"close reason cut short", client_frame(0x88, {0x03, 0xE8, 'o', 0xE2, 0x82}), ws_failed, 1007, {}},
        {"close 1000", client_frame(0x88, {0x03, 0xE8}), ws_closing, 1000, {}},
        {"close without a code", client_frame(0x88, {}), ws_closing, 1000, {}},
        {"close 4000 with a reason", client_frame(0x88, {0x0F, 0xA0, 'b', 0xC3, 0xBC, 'e'}), ws_closing, 4000, {}},
        {"close then a ping", client_frame(0x82, hello) + client_frame(0x88, {0x03, 0xE9}) + client_frame(0x89, {}),
         ws_closing, 1001, hello},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (std::size_t step : {r.input.size(), std::size_t{1}}) {
            SCOPED_TRACE(step);
            const decoded out = decode_in_pieces(r.input, step);
            EXPECT_EQ(out.result, r.result);
            EXPECT_EQ(out.close, close_frame(r.code));
            // Payload decoded before the fault still reaches the caller, as "Hello" does when a
            // bad frame follows a good one in the same read.
            EXPECT_EQ(out.mqtt, r.mqtt);
            // Holds for the ping that follows a close and for the malformed pings: none of them is
            // answered.
            EXPECT_TRUE(out.pong.empty());
        }
    }
}

TEST(websocket, decode_checks_the_frame_limit_on_the_header_alone) {
    // Only the header of a 1 GiB frame arrives: refused at once, nothing waits for it.
    const bytes huge = {0x82, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0, 1, 2, 3, 4};
    decoded out = decode_in_pieces(huge, huge.size(), 1 << 20);
    EXPECT_EQ(out.result, ws_failed);
    EXPECT_EQ(out.close, close_frame(1009));
    // At the limit a frame passes, one byte over it does not; control frames are
    // bounded by their own limit only.
    const bytes payload(300, 0x5A);
    // The limit counts payload alone: with its 8 bytes of header and mask this frame is 308 bytes
    // long, and it passes at 300.
    out = decode_in_pieces(client_frame(0x82, payload), 64, 300);
    EXPECT_EQ(out.result, ws_ok);
    EXPECT_EQ(out.mqtt, payload);
    out = decode_in_pieces(client_frame(0x82, bytes(301, 0x5A)), 64, 300);
    EXPECT_EQ(out.result, ws_failed);
    EXPECT_EQ(out.close, close_frame(1009));
    // The ping's 100 bytes exceed the limit of 10 but not the 125 allowed to control frames. The
    // pong is 102 bytes, two of header and the echoed payload.
    out = decode_in_pieces(client_frame(0x89, bytes(100, 1)), 7, 10);
    EXPECT_EQ(out.result, ws_ok);
    EXPECT_EQ(out.pong.size(), 102u);
}

TEST(websocket, server_frames_use_the_shortest_header) {
    struct row {
        std::uint64_t length;
        bytes header;
    };
    // The lengths lie on both sides of each change of form: 125 still fits the second byte, 126
    // needs 7E and two bytes, 65536 needs 7F and eight. The last row has eight different bytes and
    // so shows their order.
    const row rows[] = {
        {0, {0x82, 0x00}},
        {125, {0x82, 0x7D}},
        {126, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, {0x82, 0x7E, 0xFF, 0xFF}},
        {65536, {0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {0x0102030405060708, {0x82, 0x7F, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        std::uint8_t header[ws_header_max];
        const std::uint32_t n = mqtt3_ws_frame_header(header, ws_op_binary, r.length);
        EXPECT_EQ(bytes(header, header + n), r.header);
    }
    std::uint8_t close[4];
    ASSERT_EQ(mqtt3_ws_close_frame(close, ws_close_protocol_error), 4u);
    // 03 EA is 1002, the code for a protocol error.
    EXPECT_EQ(bytes(close, close + 4), (bytes{0x88, 0x02, 0x03, 0xEA}));
}

}  // namespace
