// Bridges at level 5: the CONNECT and SUBSCRIBE a level-5 bridge sends (a session that
// outlives the link, No Local on patterns that go both ways, Retain As Published), the
// level-5 CONNACK, SUBACK and refusals it reads, and two brokers linked at 3.1.1 and at
// 5 on a pattern that goes both ways.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

const std::string debug_log =
    "log_type debug\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";

std::string bridge_id(const std::string &name) {
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof(host) - 1), 0);
    return std::string(host) + "." + name;
}

std::string bridge_conf(int port, const std::string &lines) {
    return debug_log + "connection b\naddress 127.0.0.1:" + std::to_string(port) +
           "\nbridge_protocol_version 5\nkeepalive_interval 30\n" + lines;
}

constexpr std::uint8_t session_expiry = 0x11;
constexpr std::uint8_t receive_maximum = 0x21;
constexpr std::uint8_t reason_string = 0x1F;

}  // namespace

TEST(mqtt5_bridge, connects_at_level_5_and_subscribes_with_no_local_on_both_patterns) {
    struct row {
        const char *name;
        const char *lines;
        std::uint8_t flags;
        bytes properties;
    };
    const row rows[] = {
        // A session the remote keeps for ever, as it keeps a session of the older levels.
        {"persistent session", "", 0x00, prop_u32(session_expiry, 0xFFFFFFFF)},
        {"clean session", "cleansession true\n", 0x02, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_remote remote;
        ASSERT_NE(remote.port, 0);
        broker_process edge;
        ASSERT_TRUE(edge.start(
            bridge_conf(remote.port, std::string(r.lines) + "topic out/# out\ntopic in/# in\ntopic both/# both\n")));
        ASSERT_TRUE(remote.accept_bridge());
        const auto connect = remote.connection.recv_packet();
        ASSERT_TRUE(connect.has_value());
        EXPECT_EQ(connect->header, 0x10);
        EXPECT_EQ(connect->body, connect5_body(bridge_id("b"), r.flags, 30, r.properties));

        // A CONNACK with properties: the bridge subscribes only now, at level 5.
        ASSERT_TRUE(remote.connection.send_packet(0x20, cat({{0x00, 0x00}, props(prop_u16(receive_maximum, 5))})));
        const auto in = remote.connection.recv_packet();
        const auto both = remote.connection.recv_packet();
        ASSERT_TRUE(in.has_value() && both.has_value());
        EXPECT_EQ(in->header, 0x82);
        EXPECT_EQ(both->header, 0x82);
        // Identifier, an empty property block, the filter, then QoS 2 with Retain As
        // Published, and No Local where the pattern also goes out.
        EXPECT_EQ(bytes(in->body.begin() + 2, in->body.end()), cat({{0x00}, str("in/#"), {0x0A}}));
        EXPECT_EQ(bytes(both->body.begin() + 2, both->body.end()), cat({{0x00}, str("both/#"), {0x0E}}));
        EXPECT_NE(in->mid_at(0), both->mid_at(0));

        // A level-5 SUBACK: properties, then a code for the filter; a refusal is logged.
        ASSERT_TRUE(remote.connection.send_packet(0x90, cat({u16(in->mid_at(0)), props({}), {0x02}})));
        ASSERT_TRUE(remote.connection.send_packet(
            0x90, cat({u16(both->mid_at(0)), props(prop_str(reason_string, "no")), {0x87}})));
        EXPECT_TRUE(edge.wait_for_err("Warning: Bridge b: the remote refused a subscription (reason code 0x87).\n"));
        // The link stays up: a ping round trip.
        ASSERT_TRUE(remote.connection.send_packet(0xC0, {}));
        const auto pong = remote.connection.recv_packet();
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->header, 0xD0);
        EXPECT_EQ(edge.count_err("refused a subscription"), 1);
        EXPECT_EQ(edge.stop(), 0);
    }
}

TEST(mqtt5_bridge, a_level_5_refusal_or_broken_connack_is_logged_and_ends_only_the_link) {
    struct row {
        const char *name;
        bytes connack;
        const char *line;
    };
    const row rows[] = {
        {"bad credentials with a reason string", cat({{0x00, 0x86}, props(prop_str(reason_string, "who are you"))}),
         "Connection Refused: bad user name or password (reason code 0x86): who are you\n"},
        {"not authorized", {0x00, 0x87, 0x00}, "Connection Refused: not authorized (reason code 0x87)\n"},
        {"a code without words", {0x00, 0x9F, 0x00}, "Connection Refused: refused (reason code 0x9F)\n"},
        {"property block past the packet", {0x00, 0x00, 0x05, 0x21}, "broken properties from the remote"},
        {"receive maximum 0", cat({{0x00, 0x00}, props(prop_u16(receive_maximum, 0))}),
         "broken properties from the remote (reason code 0x82)"},
        {"no property block", {0x00, 0x00}, "broken properties from the remote (reason code 0x81)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_remote remote;
        broker_process edge;
        ASSERT_TRUE(edge.start(bridge_conf(remote.port, "topic t/# both\n")));
        ASSERT_TRUE(remote.accept_bridge());
        ASSERT_TRUE(remote.connection.recv_packet().has_value());
        ASSERT_TRUE(remote.connection.send_packet(0x20, r.connack));
        EXPECT_TRUE(remote.connection.wait_closed());
        EXPECT_TRUE(edge.wait_for_err(r.line)) << edge.err();
        EXPECT_EQ(edge.count_err("Sending SUBSCRIBE"), 0);
        EXPECT_TRUE(edge.running());
        EXPECT_EQ(edge.stop(), 0);
    }
}

namespace {

// Two brokers linked on a pattern that goes both ways, one publication each way. At
// 3.1.1 the remote sends the edge's own publication back over the link, and the
// edge's subscriber gets it twice (echoes 1); at level 5 No Local keeps it on the
// remote's side.
void exchange_on_a_both_pattern(const std::string &level, unsigned echoes) {
    {
        broker_process remote;
        ASSERT_TRUE(remote.start(debug_log));
        if (level == "5") {
            // The remote must take level-5 clients for this row to mean anything.
            raw_client probe;
            ASSERT_TRUE(probe.connect_tcp(remote.port));
            ASSERT_TRUE(probe.send_packet(0x10, connect5_body("probe", 0x02, 60)));
            const auto reply = probe.recv_packet();
            const auto connack = reply ? parse_connack5(*reply) : std::nullopt;
            if (!connack || connack->reason != 0) GTEST_SKIP() << "the broker does not take level-5 clients yet";
        }
        broker_process edge;
        ASSERT_TRUE(edge.start(debug_log + "connection b\naddress 127.0.0.1:" + std::to_string(remote.port) +
                               "\nbridge_protocol_version " + level + "\ntopic both/# both\n"));
        const std::string id = bridge_id("b");
        ASSERT_TRUE(remote.wait_for_err("Received SUBSCRIBE from " + id)) << remote.err();

        raw_client edge_sub, remote_sub;
        ASSERT_TRUE(edge_sub.connect_tcp(edge.port));
        ASSERT_EQ(edge_sub.mqtt_connect("edge-sub"), 0);
        ASSERT_EQ(edge_sub.subscribe("both/#", 1), 1);
        ASSERT_TRUE(remote_sub.connect_tcp(remote.port));
        ASSERT_EQ(remote_sub.mqtt_connect("remote-sub"), 0);
        ASSERT_EQ(remote_sub.subscribe("both/#", 1), 1);

        raw_client edge_pub, remote_pub;
        ASSERT_TRUE(edge_pub.connect_tcp(edge.port));
        ASSERT_EQ(edge_pub.mqtt_connect("edge-pub"), 0);
        ASSERT_TRUE(edge_pub.publish("both/e", "from edge"));
        ASSERT_TRUE(remote_pub.connect_tcp(remote.port));
        ASSERT_EQ(remote_pub.mqtt_connect("remote-pub"), 0);
        ASSERT_TRUE(remote_pub.publish("both/r", "from remote"));

        // Everything each subscriber gets until the links have been quiet for a while.
        const auto copies = [](raw_client &client) {
            std::multiset<std::string> got;
            while (const auto pub = client.recv_publish(got.size() < 2 ? 3s : 300ms))
                got.insert(pub->payload);
            return got;
        };
        const std::multiset<std::string> at_remote = copies(remote_sub);
        const std::multiset<std::string> at_edge = copies(edge_sub);
        EXPECT_EQ(at_remote.count("from edge"), 1u);
        EXPECT_EQ(at_remote.count("from remote"), 1u);
        EXPECT_EQ(at_edge.count("from remote"), 1u);
        // The echo: the edge's own publication back from the remote, delivered again.
        EXPECT_EQ(at_edge.count("from edge"), 1u + echoes);
        std::istringstream log(edge.err());
        int echoed = 0;
        for (std::string line; std::getline(log, line);) {
            echoed += line.find("Received PUBLISH from " + id) != std::string::npos &&
                      line.find("'both/e'") != std::string::npos;
        }
        EXPECT_EQ(echoed, static_cast<int>(echoes)) << edge.err();
        EXPECT_EQ(remote.count_err("Protocol violation"), 0) << remote.err();
        EXPECT_EQ(edge.stop(), 0);
        EXPECT_EQ(remote.stop(), 0);
    }
}

}  // namespace

TEST(mqtt5_bridge, a_3_1_1_bridge_gets_the_edge_s_own_publication_back_on_a_both_pattern) {
    exchange_on_a_both_pattern("3.1.1", 1);
}

TEST(mqtt5_bridge, a_level_5_bridge_exchanges_both_ways_without_the_echo) { exchange_on_a_both_pattern("5", 0); }

namespace {

constexpr std::uint8_t topic_alias_maximum = 0x22;
constexpr std::uint8_t maximum_qos = 0x24;
constexpr std::uint8_t retain_available = 0x25;
constexpr std::uint8_t maximum_packet_size = 0x27;

// The Topic Alias of a PUBLISH's property block, 0 when it has none; -1 when the block
// holds a property no bridge forwards from a 3.1 publisher.
int topic_alias_of(const bytes &properties) {
    int alias = 0;
    for (std::size_t at = 0; at < properties.size();) {
        const std::uint8_t id = properties[at++];
        if (id != 0x23 || at + 2 > properties.size()) return -1;
        alias = (properties[at] << 8) | properties[at + 1];
        at += 2;
    }
    return alias;
}

// A publication from an edge client, acknowledged in full before this returns.
void publish_acknowledged(raw_client &client, const std::string &topic, const std::string &payload, int qos,
                          bool retain, std::uint16_t mid) {
    ASSERT_TRUE(client.publish(topic, payload, qos, mid, retain));
    if (qos == 0) {
        round_trip(client);
        return;
    }
    expect_packet(client, qos == 1 ? 0x40 : 0x50, u16(mid));
    if (qos == 1) return;
    ASSERT_TRUE(client.send_packet(0x62, u16(mid)));
    expect_packet(client, 0x70, u16(mid));
}

// An edge whose level-5 bridge on out/# has sent its CONNECT to a remote that has not
// answered yet, and a client of the edge that publishes.
struct waiting_link {
    fake_remote remote;
    broker_process edge;
    raw_client pub;

    void open() {
        ASSERT_TRUE(edge.start(bridge_conf(remote.port, "topic out/# out\n")));
        ASSERT_TRUE(remote.accept_bridge());
        ASSERT_TRUE(remote.connection.recv_packet().has_value());  // the CONNECT
        ASSERT_TRUE(pub.connect_tcp(edge.port));
        ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    }
};

// The next PUBLISH the remote gets from the bridge.
std::optional<publication5> next_publication(fake_remote &remote) {
    const auto got = remote.connection.recv_packet();
    if (!got) return std::nullopt;
    EXPECT_EQ(got->type(), 0x30) << int(got->header);
    return parse_publish5(*got);
}

}  // namespace

// A remote that takes less than QoS 2, no retained messages, small packets and two
// topic aliases. What the bridge sends keeps to all of it, also what its clients
// published before the CONNACK came: each publication at the QoS the remote takes,
// RETAIN cleared, aliases within the remote's maximum, and a message too large for the
// remote left out, counted and logged.
TEST(mqtt5_bridge, keeps_to_the_limits_the_remote_s_connack_announces) {
    constexpr std::uint32_t largest = 64;
    for (const std::uint8_t top : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE("maximum QoS " + std::to_string(top));
        waiting_link link;
        ASSERT_NO_FATAL_FAILURE(link.open());
        fake_remote &remote = link.remote;
        broker_process &edge = link.edge;
        raw_client &pub = link.pub;
        struct sent {
            std::string topic;
            std::string payload;
            int qos;
            bool retain;
        };
        const std::string large(largest, 'L');
        const sent early[] = {{"out/early", "e", 2, true}, {"out/big", large, 1, false}};
        const sent later[] = {
            {"out/a", "a1", 2, true},  {"out/b", "b", 1, false}, {"out/huge", large, 2, false},
            {"out/a", "a2", 0, false}, {"out/c", "c", 1, true},  {"out/end", "end", 1, false},
        };
        std::uint16_t mid = 1;
        for (const sent &s : early)
            publish_acknowledged(pub, s.topic, s.payload, s.qos, s.retain, mid++);
        ASSERT_TRUE(remote.connection.send_packet(
            0x20, cat({{0x00, 0x00},
                       props(cat({prop_byte(maximum_qos, top), prop_byte(retain_available, 0),
                                  prop_u32(maximum_packet_size, largest), prop_u16(topic_alias_maximum, 2)}))})));
        for (const sent &s : later)
            publish_acknowledged(pub, s.topic, s.payload, s.qos, s.retain, mid++);

        std::vector<sent> expected;
        for (const auto &part : {std::span<const sent>(early), std::span<const sent>(later)}) {
            for (const sent &s : part) {
                if (s.payload != large) expected.push_back(s);
            }
        }
        std::map<int, std::string> aliases;
        for (const sent &want : expected) {
            SCOPED_TRACE(want.topic + " " + want.payload);
            const std::optional<publication5> got = next_publication(remote);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->qos, std::min<int>(want.qos, top));
            EXPECT_FALSE(got->retain);
            EXPECT_FALSE(got->dup);
            const int alias = topic_alias_of(got->properties);
            ASSERT_GE(alias, 0);
            EXPECT_LE(alias, 2);
            if (alias > 0 && !got->topic.empty()) aliases[alias] = got->topic;
            EXPECT_EQ(alias > 0 && got->topic.empty() ? aliases[alias] : got->topic, want.topic);
            EXPECT_EQ(got->payload, want.payload);
            if (got->qos == 1) {
                ASSERT_TRUE(remote.connection.send_packet(0x40, u16(got->mid)));
            }
        }
        EXPECT_FALSE(aliases.empty()) << "the bridge uses the aliases the remote allows";
        EXPECT_TRUE(
            edge.wait_for_err("Warning: Bridge b: a message on out/big is larger than the 64 bytes the "
                              "remote takes: not sent.\n"))
            << edge.err();
        EXPECT_TRUE(remote.connection.silent_for(100ms));
        EXPECT_EQ(edge.stop(), 0);
    }
}

// A remote with a Receive Maximum of 2 never has more than two QoS 1 publications of
// the bridge unacknowledged, even when more waited for the link before its CONNACK.
TEST(mqtt5_bridge, keeps_no_more_unacknowledged_than_the_remote_s_receive_maximum) {
    waiting_link link;
    ASSERT_NO_FATAL_FAILURE(link.open());
    fake_remote &remote = link.remote;
    broker_process &edge = link.edge;
    raw_client &pub = link.pub;
    constexpr int count = 6;
    for (int i = 0; i < count / 2; i++)
        publish_acknowledged(pub, "out/" + std::to_string(i), "m", 1, false, static_cast<std::uint16_t>(i + 1));
    ASSERT_TRUE(remote.connection.send_packet(0x20, cat({{0x00, 0x00}, props(prop_u16(receive_maximum, 2))})));
    for (int i = count / 2; i < count; i++)
        publish_acknowledged(pub, "out/" + std::to_string(i), "m", 1, false, static_cast<std::uint16_t>(i + 1));

    std::vector<publication5> unacknowledged;
    for (int i = 0; i < count; i++) {
        SCOPED_TRACE(i);
        if (unacknowledged.size() == 2) {
            // The window is full: nothing more comes until the oldest is acknowledged.
            EXPECT_TRUE(remote.connection.silent_for(200ms));
            ASSERT_TRUE(remote.connection.send_packet(0x40, u16(unacknowledged.front().mid)));
            unacknowledged.erase(unacknowledged.begin());
        }
        const std::optional<publication5> got = next_publication(remote);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->qos, 1);
        EXPECT_EQ(got->topic, "out/" + std::to_string(i));
        unacknowledged.push_back(*got);
    }
    for (const publication5 &p : unacknowledged)
        ASSERT_TRUE(remote.connection.send_packet(0x40, u16(p.mid)));
    round_trip(pub);
    EXPECT_TRUE(remote.connection.silent_for(100ms));
    EXPECT_EQ(edge.stop(), 0);
}
