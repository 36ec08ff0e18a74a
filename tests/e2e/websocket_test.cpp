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

    // The HTTP answer to the request, up to its blank line.
    std::string upgrade(int port, const std::string &request = upgrade_request) {
        if (!tcp.connect_tcp(port) || !tcp.send(bytes(request.begin(), request.end()))) return "";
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

    std::optional<server_frame> next(std::chrono::milliseconds timeout = 3000ms) {
        for (;;) {
            if (in.size() >= 2) {
                std::size_t length = in[1] & 0x7F;
                std::size_t at = 2;
                if (length == 126 && in.size() >= 4) {
                    length = (std::size_t{in[2]} << 8) | in[3];
                    at = 4;
                }
                if (length < 126 && in.size() >= at + length) {
                    server_frame f{
                        in[0], bytes(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + length))};
                    in.erase(in.begin(), in.begin() + static_cast<long>(at + length));
                    return f;
                }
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
