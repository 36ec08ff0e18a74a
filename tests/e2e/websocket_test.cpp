// WebSockets listeners: raw frames from a test client (the upgrade, packets spanning
// frames and frames holding several, fragmentation, ping, the close handshake both
// ways, and the bad input that ends only its own connection), MQTT.js over ws:// and
// wss:// in Node.js, and a real browser: headless chromium driven by puppeteer-core
// with MQTT.js's browser bundle.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "certs.h"
#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

const char upgrade_request[] =
    "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n\r\n";

// A client frame, masked unless told otherwise. first: FIN, RSV and opcode bits.
bytes frame(std::uint8_t first, const bytes &payload, bool masked = true) {
    bytes out = {first};
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
    } else {
        out.push_back(mask_bit | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size()));
    }
    const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); i++)
        out.push_back(masked ? payload[i] ^ mask[i % 4] : payload[i]);
    return out;
}

bytes packet_bytes(std::uint8_t header, const bytes &body) {
    return cat({{header}, encode_length(static_cast<std::uint32_t>(body.size())), body});
}

struct server_frame {
    std::uint8_t first = 0;  // FIN and opcode
    bytes payload;
};

// A WebSocket client over a raw socket; what the server sends is read as frames.
struct ws_client {
    raw_client tcp;
    bytes in;

    // Reads more into in; false at the deadline or when the peer closed.
    bool fill(std::chrono::milliseconds timeout) {
        pollfd entry{tcp.fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return false;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(tcp.fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        in.insert(in.end(), chunk, chunk + n);
        return true;
    }

    // The HTTP answer to the request, up to its blank line. receive_buffer as for
    // raw_client::connect_tcp.
    std::string upgrade(int port, const std::string &request = upgrade_request, int receive_buffer = 0) {
        if (!tcp.connect_tcp(port, "127.0.0.1", receive_buffer) || !tcp.send(bytes(request.begin(), request.end())))
            return "";
        for (;;) {
            const std::string text(in.begin(), in.end());
            const std::size_t end = text.find("\r\n\r\n");
            if (end != std::string::npos) {
                in.erase(in.begin(), in.begin() + static_cast<long>(end + 4));
                return text.substr(0, end + 4);
            }
            if (!fill(3000ms)) return text;
        }
    }

    // The lengths of the header and of the payload of the frame at the front of in,
    // once its header is in.
    bool frame_lengths(std::size_t *at, std::size_t *length) const {
        if (in.size() < 2) return false;
        const std::size_t code = in[1] & 0x7F;
        *at = code == 126 ? 4 : code == 127 ? 10 : 2;
        if (in.size() < *at) return false;
        *length = *at == 2 ? code : 0;
        for (std::size_t i = 2; i < *at; i++)
            *length = (*length << 8) | in[i];
        return true;
    }

    std::optional<server_frame> next(std::chrono::milliseconds timeout = 3000ms) {
        for (;;) {
            std::size_t at = 0;
            std::size_t length = 0;
            if (frame_lengths(&at, &length) && in.size() >= at + length) {
                server_frame f{in[0],
                               bytes(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + length))};
                in.erase(in.begin(), in.begin() + static_cast<long>(at + length));
                return f;
            }
            if (!fill(timeout)) return std::nullopt;
        }
    }

    bool send(const bytes &data) { return tcp.send(data); }

    // True when the server closes the socket before the deadline.
    bool closed(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{tcp.fd, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) continue;
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(tcp.fd, chunk, sizeof chunk, 0);
            if (n <= 0) return true;
            in.insert(in.end(), chunk, chunk + n);
        }
        return false;
    }
};

const bytes connack_frame = {0x20, 0x02, 0x00, 0x00};

struct websocket_fixture : ::testing::Test {
    broker_process broker;
    int ws_port = 0;
    void SetUp() override { ASSERT_TRUE(start_with_second_listener(broker, &ws_port, "protocol websockets\n")); }
};

TEST_F(websocket_fixture, frames_carry_mqtt_both_ways) {
    ws_client ws;
    const std::string answer = ws.upgrade(ws_port);
    EXPECT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
    // The accept key of the protocol's own example.
    EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Sec-WebSocket-Protocol: mqtt\r\n"), std::string::npos) << answer;

    // A CONNECT in a fragmented message: its first half, a ping between the fragments,
    // then the rest in a continuation.
    const bytes connect = packet_bytes(0x10, connect_body("ws-raw", 0x02, 60, "MQTT", 4));
    const bytes first(connect.begin(), connect.begin() + 5);
    const bytes rest(connect.begin() + 5, connect.end());
    ASSERT_TRUE(ws.send(cat({frame(0x02, first), frame(0x89, {'h', 'i'}), frame(0x80, rest)})));
    std::optional<server_frame> f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x8A);  // the pong echoes the ping
    EXPECT_EQ(f->payload, bytes({'h', 'i'}));
    f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x82);
    EXPECT_EQ(f->payload, connack_frame);

    // One frame holding two packets, and a packet spanning two frames.
    const bytes subscribe = packet_bytes(0x82, cat({u16(1), str("ws/#"), {0}}));
    const bytes publish = packet_bytes(0x30, cat({str("ws/a"), {'x', 'y'}}));
    ASSERT_TRUE(ws.send(frame(0x82, cat({subscribe, {0xC0, 0x00}}))));
    bytes got;
    while (got.size() < 7) {
        f = ws.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->first, 0x82);
        got.insert(got.end(), f->payload.begin(), f->payload.end());
    }
    EXPECT_EQ(got, bytes({0x90, 0x03, 0x00, 0x01, 0x00, 0xD0, 0x00}));  // SUBACK, PINGRESP
    ASSERT_TRUE(ws.send(cat({frame(0x82, bytes(publish.begin(), publish.begin() + 3)),
                             frame(0x82, bytes(publish.begin() + 3, publish.end()))})));
    f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, publish);

    // The MQTT side ends the connection: a close frame comes before the socket closes.
    ASSERT_TRUE(ws.send(frame(0x82, {0xE0, 0x00})));
    f = ws.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x88);
    EXPECT_EQ(f->payload, bytes({0x03, 0xE8}));
    EXPECT_TRUE(ws.closed());

    // A client's close is answered with the same code, and the connection ends.
    ws_client second;
    ASSERT_EQ(second.upgrade(ws_port).rfind("HTTP/1.1 101 ", 0), 0u);
    ASSERT_TRUE(second.send(frame(0x82, packet_bytes(0x10, connect_body("ws-two", 0x02, 60, "MQTT", 4)))));
    ASSERT_TRUE(second.next());
    ASSERT_TRUE(second.send(frame(0x88, {0x03, 0xE9})));
    f = second.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, 0x88);
    EXPECT_EQ(f->payload, bytes({0x03, 0xE9}));
    EXPECT_TRUE(second.closed());
    EXPECT_EQ(broker.stop(), 0);
}

TEST_F(websocket_fixture, bad_input_ends_only_its_own_connection) {
    // A client that stays through it all.
    ws_client good;
    ASSERT_EQ(good.upgrade(ws_port).rfind("HTTP/1.1 101 ", 0), 0u);
    ASSERT_TRUE(good.send(frame(0x82, packet_bytes(0x10, connect_body("good", 0x02, 60, "MQTT", 4)))));
    ASSERT_TRUE(good.next());

    const std::string not_upgrade = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ws_client plain;
    EXPECT_EQ(plain.upgrade(ws_port, not_upgrade).rfind("HTTP/1.1 400 ", 0), 0u);
    EXPECT_TRUE(plain.closed());
    EXPECT_TRUE(broker.wait_for_err("WebSocket upgrade from 127.0.0.1 refused: "));

    struct row {
        const char *name;
        bytes sent;
        std::uint16_t code;
    };
    const bytes huge_length = {0x82, 0xFF, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
    const row rows[] = {
        {"unmasked frame", frame(0x82, {0xC0, 0x00}, false), 1002},
        {"reserved opcode", frame(0x83, {0xC0, 0x00}), 1002},
        {"reserved bit", frame(0xC2, {0xC0, 0x00}), 1002},
        {"a terabyte claimed", huge_length, 1009},
        {"text frame", frame(0x81, {'h', 'i'}), 1003},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ws_client bad;
        ASSERT_EQ(bad.upgrade(ws_port).rfind("HTTP/1.1 101 ", 0), 0u);
        ASSERT_TRUE(bad.send(r.sent));
        const std::optional<server_frame> f = bad.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->first, 0x88);
        EXPECT_EQ(f->payload, bytes({static_cast<std::uint8_t>(r.code >> 8), static_cast<std::uint8_t>(r.code)}));
        EXPECT_TRUE(bad.closed());
    }
    // The good client is still served.
    ASSERT_TRUE(good.send(frame(0x82, {0xC0, 0x00})));
    const std::optional<server_frame> pong = good.next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, bytes({0xD0, 0x00}));
    EXPECT_EQ(broker.stop(), 0);
}

// The MQTT packets that bytes begins with, taken off it; a packet cut short stays.
std::vector<packet> take_packets(bytes &stream) {
    std::vector<packet> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t length = 0;
        std::size_t digits = 0;
        bool complete = false;
        for (int shift = 0; at + 1 + digits < stream.size() && digits < 4; shift += 7) {
            const std::uint8_t digit = stream[at + 1 + digits++];
            length |= std::size_t{digit & 0x7Fu} << shift;
            if (!(digit & 0x80)) {
                complete = true;
                break;
            }
        }
        const std::size_t body = at + 1 + digits;
        if (!complete || stream.size() < body + length) break;
        out.push_back({stream[at], bytes(stream.begin() + static_cast<long>(body),
                                         stream.begin() + static_cast<long>(body + length))});
        at = body + length;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(at));
    return out;
}

// A subscriber that reads nothing while megabytes are published to it leaves a data
// frame half written in a full socket; then it sends a control frame. The frame is
// finished, the answer follows it, and (for a ping) every publication still comes.
TEST(websocket_large_frames, a_ping_or_a_close_waits_for_the_frame_under_way) {
    constexpr int count = 8;
    const std::string payload(1 << 20, 'p');
    broker_process broker;
    int ws_port = 0;
    ASSERT_TRUE(start_with_second_listener(broker, &ws_port, "protocol websockets\n", "max_output_bytes 0\n"));
    struct row {
        const char *name;
        bytes control;  // what the subscriber sends amid the stream
        std::uint8_t answer;
        bytes answer_payload;
        bool ends;  // the connection ends behind the answer
    };
    const row rows[] = {
        {"ping", frame(0x89, {'m', 'i', 'd'}), 0x8A, {'m', 'i', 'd'}, false},
        {"close", frame(0x88, {0x03, 0xE8}), 0x88, {0x03, 0xE8}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ws_client sub;
        ASSERT_EQ(sub.upgrade(ws_port, upgrade_request, 32 * 1024).rfind("HTTP/1.1 101 ", 0), 0u);
        const std::string id = std::string("big-") + r.name;
        ASSERT_TRUE(sub.send(frame(0x82, packet_bytes(0x10, connect_body(id, 0x02, 60, "MQTT", 4)))));
        std::optional<server_frame> f = sub.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, connack_frame);
        ASSERT_TRUE(sub.send(frame(0x82, packet_bytes(0x82, cat({u16(1), str("big/#"), {0}})))));
        f = sub.next();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->payload, bytes({0x90, 0x03, 0x00, 0x01, 0x00}));

        raw_client pub;
        ASSERT_TRUE(pub.connect_tcp(broker.port));
        ASSERT_EQ(pub.mqtt_connect(id + "-pub"), 0);
        for (int i = 0; i < count; i++)
            ASSERT_TRUE(pub.publish("big/" + std::to_string(i), payload));
        // The PINGRESP tells that every publication was read and its delivery written
        // as far as the subscriber's socket takes it, which is not all of them.
        ASSERT_TRUE(pub.send_packet(0xC0, {}));
        const std::optional<packet> pingresp = pub.recv_packet();
        ASSERT_TRUE(pingresp);
        EXPECT_EQ(pingresp->type(), 0xD0);

        ASSERT_TRUE(sub.send(r.control));
        bytes stream;
        std::vector<std::string> topics;
        bool answered = false;
        while (!(answered && (r.ends || static_cast<int>(topics.size()) == count))) {
            f = sub.next();
            if (!f) break;
            if (f->first != 0x82) {
                EXPECT_FALSE(answered) << "a second control frame";
                EXPECT_EQ(f->first, r.answer);
                EXPECT_EQ(f->payload, r.answer_payload);
                answered = true;
                continue;
            }
            EXPECT_FALSE(answered && r.ends) << "a data frame behind the close";
            stream.insert(stream.end(), f->payload.begin(), f->payload.end());
            for (const packet &p : take_packets(stream)) {
                const std::optional<publication> got = parse_publish(p);
                ASSERT_TRUE(got);
                EXPECT_EQ(got->payload.size(), payload.size());
                topics.push_back(got->topic);
            }
        }
        EXPECT_TRUE(answered);
        EXPECT_TRUE(stream.empty()) << "a publication cut short";
        for (std::size_t i = 0; i < topics.size(); i++)
            EXPECT_EQ(topics[i], "big/" + std::to_string(i));
        if (r.ends) {
            EXPECT_FALSE(topics.empty());
            EXPECT_TRUE(sub.closed());
        } else {
            EXPECT_EQ(static_cast<int>(topics.size()), count);
            // The connection goes on.
            ASSERT_TRUE(sub.send(frame(0x82, {0xC0, 0x00})));
            f = sub.next();
            EXPECT_TRUE(f && f->payload == bytes({0xD0, 0x00}));
        }
    }
    EXPECT_EQ(broker.stop(), 0);
}

std::string find_node() {
    for (const char *candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

TEST(websocket_clients, mqttjs_over_ws_and_wss) {
    const std::string node = find_node();
    ASSERT_FALSE(node.empty()) << "scripts/packages.sh test installs node";
    ASSERT_TRUE(std::filesystem::exists(here / "mqttjs" / "node_modules" / "mqtt"));
    test_certificates certs;
    certs.dir = make_temp_dir();
    ASSERT_TRUE(certs.make_all());
    broker_process broker;
    int wss_port = 0;
    // The plain listener of the harness is left over: the two WebSocket ones are added.
    const int ws_port = free_port();
    ASSERT_TRUE(
        start_with_second_listener(broker, &wss_port, "protocol websockets\n" + certs.server_lines(),
                                   "listener " + std::to_string(ws_port) + " 127.0.0.1\nprotocol websockets\n"));
    const run_result result =
        run_program(node,
                    {(here / "clients" / "mqttjs_ws_check.js").string(), "ws://127.0.0.1:" + std::to_string(ws_port),
                     "wss://127.0.0.1:" + std::to_string(wss_port), certs.path("ca.crt")},
                    certs.dir, "", std::chrono::seconds(60));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("ws:// passed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("wss:// passed"), std::string::npos) << result.out << broker.err();
    EXPECT_EQ(broker.stop(), 0);
    remove_tree(certs.dir);
}

TEST(websocket_clients, a_real_browser_exchanges_messages) {
    const std::string node = find_node();
    ASSERT_FALSE(node.empty()) << "scripts/packages.sh test installs node";
    ASSERT_TRUE(std::filesystem::exists(here / "mqttjs" / "node_modules" / "puppeteer-core"))
        << "scripts/packages.sh test installs puppeteer-core";
    broker_process broker;
    int ws_port = 0;
    ASSERT_TRUE(start_with_second_listener(broker, &ws_port, "protocol websockets\n"));
    const run_result result =
        run_program(node, {(here / "clients" / "browser_check.js").string(), std::to_string(ws_port)}, broker.dir, "",
                    std::chrono::seconds(90));
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("page received: browser/echo hello from the page"), std::string::npos)
        << result.out << result.err;
    EXPECT_TRUE(broker.wait_for_err("New client connected from 127.0.0.1")) << broker.err();
    EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
