// The limits the broker holds its clients to and announces to level-5 ones: the largest
// packet it takes (max_packet_size, Maximum Packet Size) at every level.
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
        ASSERT_TRUE(c.connect_tcp(broker.port));
        ASSERT_TRUE(c.send_packet(0x10, l.connect));
        const auto connack = c.recv_packet();
        ASSERT_TRUE(connack.has_value());
        if (l.five) {
            const auto parsed = parse_connack5(*connack);
            ASSERT_TRUE(parsed.has_value());
            EXPECT_TRUE(announces(parsed->properties, cat({{0x27}, u32(1024)})));
        }
        ASSERT_TRUE(c.send(publish_of_size(l.five, 1024)));
        const auto passed = watcher.recv_publish();
        ASSERT_TRUE(passed.has_value());
        EXPECT_EQ(passed->topic, "big/x");
        ASSERT_TRUE(c.send(publish_of_size(l.five, 1025)));
        if (l.five) {
            const auto why = c.recv_packet();
            ASSERT_TRUE(why.has_value());
            EXPECT_EQ(why->header, 0xE0);
            EXPECT_EQ(reason_with_words(why->body), 0x95);
        }
        EXPECT_TRUE(c.wait_closed());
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
