// MQTT 5 clients on one broker: Paho Python and MQTT.js at protocol level 5, each
// driven by a script beside this file through QoS 0, 1 and 2 with user properties, a
// request and its answer by response topic and correlation data, and a shared
// subscription of three; and level-5 clients beside 3.1 and 3.1.1 clients, exchanging
// messages both ways, where only a level-5 receiver sees the publisher's properties.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"

using namespace kx_test;

namespace {

const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

std::string find_node() {
    for (const char *candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (access(candidate, X_OK) == 0) return candidate;
    }
    return "";
}

TEST(mqtt5_interop, paho_python_at_level_5) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "scripts/packages.sh test installs python3";
    broker_process broker;
    ASSERT_TRUE(broker.start());
    const run_result result = run_program(
        "/usr/bin/python3", {(here / "clients" / "paho_python5_check.py").string(), std::to_string(broker.port)},
        broker.dir, "", 90s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err << broker.err();
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_interop, mqttjs_at_level_5) {
    const std::string node = find_node();
    ASSERT_FALSE(node.empty()) << "scripts/packages.sh test installs node";
    ASSERT_TRUE(std::filesystem::exists(here / "mqttjs" / "node_modules" / "mqtt"))
        << "scripts/packages.sh test installs MQTT.js";
    broker_process broker;
    ASSERT_TRUE(broker.start());
    const run_result result = run_program(
        node, {(here / "clients" / "mqttjs5_check.js").string(), std::to_string(broker.port)}, broker.dir, "", 90s);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err << broker.err();
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out << result.err;
    EXPECT_EQ(broker.stop(), 0);
}

// The properties of a block, each as its identifier and its encoded value, ordered by
// identifier with the order of equal identifiers (user properties) kept: a peer may
// write different properties in any order, but user properties only in theirs.
std::vector<std::pair<std::uint8_t, bytes>> property_list(const bytes &block) {
    std::vector<std::pair<std::uint8_t, bytes>> out;
    std::size_t at = 0;
    while (at < block.size()) {
        const std::uint8_t id = block[at++];
        std::size_t size = 0;
        const auto string_at = [&](std::size_t from) {
            return from + 2 <= block.size() ? 2 + (std::size_t{block[from]} << 8 | block[from + 1]) : block.size();
        };
        switch (id) {
            case 0x01:
            case 0x17:
            case 0x19:
            case 0x24:
            case 0x25:
            case 0x28:
            case 0x29:
            case 0x2A: size = 1; break;
            case 0x13:
            case 0x21:
            case 0x22:
            case 0x23: size = 2; break;
            case 0x02:
            case 0x11:
            case 0x18:
            case 0x27: size = 4; break;
            case 0x0B:
                while (at + size < block.size() && (block[at + size] & 0x80))
                    size++;
                size++;
                break;
            case 0x26:
                size = string_at(at);
                size += string_at(at + size);
                break;
            default: size = string_at(at); break;
        }
        size = std::min(size, block.size() - at);
        out.emplace_back(id,
                         bytes(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + size)));
        at += size;
    }
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    return out;
}

// The reason code of an acknowledgement of the type for mid: 0 when it is left out, -1
// for another packet.
int ack_reason(const std::optional<packet> &p, std::uint8_t header, std::uint16_t mid) {
    if (!p || p->header != header || p->body.size() < 2 || p->mid_at(0) != mid) return -1;
    return p->body.size() > 2 ? p->body[2] : 0;
}

struct peer {
    const char *name;
    int level;  // 3, 4 or 5
    raw_client *client;
};

// Subscribes at QoS 2 as the client's level writes it; true when granted.
bool subscribe_at_level(const peer &p, const std::string &filter) {
    if (p.level < 5) return p.client->subscribe(filter, 2) == 2;
    if (!p.client->send_packet(0x82, cat({u16(1), props({}), str(filter), {2}}))) return false;
    const auto reply = p.client->recv_packet();
    return reply && reply->header == 0x90 && reply->body.size() >= 4 && reply->mid_at(0) == 1 &&
           reply->body.back() == 2;
}

// Publishes and completes the sender's side of the QoS flow.
void publish_at_level(const peer &p, const std::string &topic, int qos, const bytes &properties,
                      const std::string &payload) {
    const std::uint16_t mid = 40;
    const auto header = static_cast<std::uint8_t>(0x30 | qos << 1);
    if (p.level == 5) {
        ASSERT_TRUE(p.client->send_packet(header, publish5_body(topic, qos, mid, properties, payload)));
    } else {
        ASSERT_TRUE(p.client->publish(topic, payload, qos, mid));
    }
    if (qos == 1) {
        EXPECT_EQ(ack_reason(p.client->recv_packet(), 0x40, mid), 0) << p.name;
    }
    if (qos == 2) {
        ASSERT_EQ(ack_reason(p.client->recv_packet(), 0x50, mid), 0) << p.name;
        ASSERT_TRUE(p.client->send_packet(0x62, u16(mid)));
        EXPECT_EQ(ack_reason(p.client->recv_packet(), 0x70, mid), 0) << p.name;
    }
}

// Takes the next delivery, checks it, and completes the receiver's side of the flow.
void expect_delivery(const peer &p, const std::string &topic, int qos, const bytes &properties,
                     const std::string &payload) {
    SCOPED_TRACE(std::string(p.name) + " receiving " + topic);
    const auto got = p.client->recv_packet();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->type(), 0x30);
    EXPECT_EQ(got->header & 0x0F, qos << 1);  // no DUP, no retain
    std::uint16_t mid = 0;
    if (p.level == 5) {
        const auto message = parse_publish5(*got);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->topic, topic);
        EXPECT_EQ(message->payload, payload);
        EXPECT_EQ(property_list(message->properties), property_list(properties));
        mid = message->mid;
    } else {
        // Exactly a 3.1 PUBLISH: a property block would show at the front of the payload.
        const auto message = parse_publish(*got);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(message->topic, topic);
        EXPECT_EQ(message->payload, payload);
        mid = message->mid;
    }
    if (qos == 1) {
        ASSERT_TRUE(p.client->send_packet(0x40, u16(mid)));
    }
    if (qos == 2) {
        ASSERT_TRUE(p.client->send_packet(0x50, u16(mid)));
        EXPECT_EQ(ack_reason(p.client->recv_packet(), 0x62, mid), 0);
        ASSERT_TRUE(p.client->send_packet(0x70, u16(mid)));
    }
}

TEST(mqtt5_interop, level_5_beside_31_and_311_clients_exchange_messages) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client c31;
    ASSERT_EQ(c31.connect_tcp(broker.port) ? c31.mqtt_connect("mix-31") : -1, 0);
    raw_client c311;
    ASSERT_TRUE(c311.connect_tcp(broker.port));
    ASSERT_TRUE(c311.send_packet(0x10, connect_body("mix-311", 0x02, 60, "MQTT", 4)));
    const auto connack311 = c311.recv_packet();
    ASSERT_TRUE(connack311 && connack311->header == 0x20 && connack311->body == (bytes{0, 0}));
    session5 p5(broker, "mix-5-pub");
    ASSERT_EQ(p5.connack.reason, 0);
    session5 r5(broker, "mix-5-sub");
    ASSERT_EQ(r5.connack.reason, 0);
    const peer v31{"3.1", 3, &c31}, v311{"3.1.1", 4, &c311}, pub5{"level-5 publisher", 5, &p5},
        sub5{"level-5 subscriber", 5, &r5};

    // Each 3.x client hears the others; the level-5 subscriber hears everyone.
    for (const auto &[who, filter] :
         {std::pair{v31, "mix/311"}, {v31, "mix/5"}, {v311, "mix/31"}, {v311, "mix/5"}, {sub5, "mix/#"}}) {
        ASSERT_TRUE(subscribe_at_level(who, filter)) << who.name << " " << filter;
    }

    const bytes properties = cat({prop_byte(0x01, 1), prop_str(0x03, "text/plain"), prop_str(0x08, "mix/reply"),
                                  prop_str(0x09, std::string("\x00\x01id", 4)), prop_pair("k", "first"),
                                  prop_pair("k", "second"), prop_pair("from", "five")});
    struct exchange {
        peer from;
        const char *topic;
        int qos;
        bytes properties;  // sent, and seen by level-5 receivers
        std::vector<peer> to;
    };
    const exchange exchanges[] = {
        {pub5, "mix/5", 1, properties, {v31, v311, sub5}},
        {pub5, "mix/5", 2, properties, {v31, v311, sub5}},
        {pub5, "mix/5", 0, properties, {v31, v311, sub5}},
        {v31, "mix/31", 2, {}, {v311, sub5}},
        {v311, "mix/311", 1, {}, {v31, sub5}},
        {v311, "mix/311", 0, {}, {v31, sub5}},
    };
    for (const auto &e : exchanges) {
        SCOPED_TRACE(std::string(e.from.name) + " at QoS " + std::to_string(e.qos));
        const std::string payload = std::string("from ") + e.from.name + " at " + std::to_string(e.qos);
        publish_at_level(e.from, e.topic, e.qos, e.properties, payload);
        for (const auto &to : e.to)
            expect_delivery(to, e.topic, e.qos, e.properties, payload);
    }
    // Nothing more, to anyone: no copy of a message went twice or to its own sender.
    for (raw_client *client : {&c31, &c311, static_cast<raw_client *>(&p5), static_cast<raw_client *>(&r5)}) {
        EXPECT_TRUE(client->silent_for(200ms));
    }
    EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
