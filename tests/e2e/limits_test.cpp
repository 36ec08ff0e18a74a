// The limits the broker holds its clients to and announces to level-5 ones: the largest
// packet it takes (max_packet_size, Maximum Packet Size) at every level, and the QoS 2
// publications a 3.1.1 or level-5 client may leave unreleased (receive_maximum, Receive
// Maximum).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

// Whether the property block holds the property, its identifier and value bytes in a row.
bool announces(const bytes &properties, const bytes &property) {
    return std::search(properties.begin(), properties.end(), property.begin(), property.end()) != properties.end();
}

struct level {
    const char *name;
    bytes connect;  // the CONNECT body of a client "c"
    bool five;
};

const level levels[] = {
    {"3.1", connect_body("c", 0x02, 60), false},
    {"3.1.1", connect_body("c", 0x02, 60, "MQTT", 4), false},
    {"5", connect5_body("c", 0x02, 60), true},
};

// A QoS 0 PUBLISH on "big/x" of exactly total bytes, fixed header included (total is
// between 131 and 16386, so that its remaining length takes two bytes).
bytes publish_of_size(bool five, std::size_t total) {
    const bytes head = five ? cat({str("big/x"), {0}}) : str("big/x");
    const std::size_t body = total - 3;
    bytes payload(body - head.size(), 'p');
    return cat({{0x30}, encode_length(static_cast<std::uint32_t>(body)), head, payload});
}

// Connects c at the level; the properties of a level-5 CONNACK, empty below level 5.
bytes connect_at(raw_client &c, const broker_process &broker, const level &l) {
    EXPECT_TRUE(c.connect_tcp(broker.port));
    EXPECT_TRUE(c.send_packet(0x10, l.connect));
    const auto connack = c.recv_packet();
    EXPECT_TRUE(connack && connack->header == 0x20);
    if (!connack || !l.five) return {};
    const auto parsed = parse_connack5(*connack);
    EXPECT_TRUE(parsed.has_value());
    return parsed ? parsed->properties : bytes{};
}

// The broker closes c's connection, at level 5 after a DISCONNECT that says why.
void expect_ended(raw_client &c, const level &l, int reason) {
    if (l.five) {
        const auto why = c.recv_packet();
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->header, 0xE0);
        EXPECT_EQ(reason_with_words(why->body), reason);
    }
    EXPECT_TRUE(c.wait_closed());
}

}  // namespace

// A packet one byte above max_packet_size ends the connection (level 5 hears 0x95) and
// reaches nobody; one of exactly the size passes; the limit is announced at level 5.
TEST(limits, max_packet_size_is_announced_and_held_at_every_level) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_packet_size 1024\n"));
    session watcher(broker, "watcher");
    ASSERT_EQ(watcher.subscribe("big/#", 0), 0);
    for (const level &l : levels) {
        SCOPED_TRACE(l.name);
        raw_client c;
        const bytes properties = connect_at(c, broker, l);
        if (l.five) {
            EXPECT_TRUE(announces(properties, cat({{0x27}, u32(1024)})));
        }
        ASSERT_TRUE(c.send(publish_of_size(l.five, 1024)));
        const auto passed = watcher.recv_publish();
        ASSERT_TRUE(passed.has_value());
        EXPECT_EQ(passed->topic, "big/x");
        ASSERT_TRUE(c.send(publish_of_size(l.five, 1025)));
        expect_ended(c, l, 0x95);
    }
    EXPECT_TRUE(watcher.silent_for(200ms));
    EXPECT_EQ(broker.count_err("sent a packet of 1025 bytes, above max_packet_size 1024"), 3);
    EXPECT_EQ(broker.stop(), 0);
}

// The refusal comes with the fixed header: a peer that announces a huge packet is not
// waited for, nor given memory for its body. The first packet, the CONNECT, is held to
// the limit too.
TEST(limits, a_packet_announced_above_the_limit_is_refused_at_its_header) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_packet_size 100000\n"));
    session c(broker, "announcer");
    ASSERT_TRUE(c.send(cat({{0x30}, encode_length(200u << 20)})));
    EXPECT_TRUE(c.wait_closed(1s));
    raw_client early;
    ASSERT_TRUE(early.connect_tcp(broker.port));
    ASSERT_TRUE(early.send(cat({{0x10}, encode_length(100000)})));
    EXPECT_TRUE(early.wait_closed(1s));
    session healthy(broker, "healthy");
    round_trip(healthy);
    EXPECT_EQ(broker.stop(), 0);
}

// receive_maximum, not the delivery limits nor what waits for the client, bounds the
// QoS 2 publications it may leave unreleased: every one up to it is answered, a released
// one makes room, and the one beyond it ends the connection (level 5: DISCONNECT 0x93).
// Level 5 is told it.
TEST(limits, receive_maximum_is_announced_and_held_for_unreleased_qos2) {
    broker_process broker;
    ASSERT_TRUE(broker.start("receive_maximum 3\nmax_inflight_messages 1\nmax_queued_messages 1\n"));
    session watcher(broker, "watcher");
    ASSERT_EQ(watcher.subscribe("q2/#", 0), 0);
    session pub(broker, "pub");
    for (const level &l : levels) {
        if (std::string(l.name) == "3.1") continue;  // 3.1 keeps the delivery limits
        SCOPED_TRACE(l.name);
        raw_client c;
        const bytes properties = connect_at(c, broker, l);
        if (l.five) {
            EXPECT_TRUE(announces(properties, {0x21, 0x00, 0x03}));
        }
        // Its own window full and a delivery held behind it, unacknowledged.
        const bytes options = l.five ? bytes{0} : bytes{};
        ASSERT_TRUE(c.send_packet(0x82, cat({u16(9), options, str("own/c"), {1}})));
        const auto suback = c.recv_packet();
        ASSERT_TRUE(suback.has_value());
        EXPECT_EQ(suback->header, 0x90);
        for (std::uint16_t mid = 1; mid <= 2; mid++) {
            ASSERT_TRUE(pub.publish("own/c", "waits", 1, mid));
            expect_packet(pub, 0x40, u16(mid));
        }
        const auto in_flight = c.recv_packet();
        ASSERT_TRUE(in_flight.has_value());
        EXPECT_EQ(in_flight->type(), 0x30);
        auto publish = [&](std::uint16_t mid) {
            const bytes head = l.five ? cat({str("q2/a"), u16(mid), {0}}) : cat({str("q2/a"), u16(mid)});
            return c.send_packet(0x34, cat({head, {'m'}}));
        };
        for (std::uint16_t mid = 1; mid <= 3; mid++) {
            ASSERT_TRUE(publish(mid));
            expect_packet(c, 0x50, u16(mid));
        }
        ASSERT_TRUE(c.send_packet(0x62, u16(1)));
        expect_packet(c, 0x70, u16(1));
        const auto released = watcher.recv_publish();
        ASSERT_TRUE(released.has_value());
        ASSERT_TRUE(publish(4));
        expect_packet(c, 0x50, u16(4));
        ASSERT_TRUE(publish(5));
        expect_ended(c, l, 0x93);
    }
    EXPECT_TRUE(watcher.silent_for(200ms));  // nothing unreleased went out
    EXPECT_EQ(broker.stop(), 0);
}
