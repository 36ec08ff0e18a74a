// Level-5 publications against the real binary, byte for byte: forwarded properties
// beside a 3.1.1 subscriber, message expiry while a session is away, the client's
// Receive Maximum holding the window, topic aliases both ways, the client's Maximum
// Packet Size, the reason codes of refused exchanges and the DISCONNECT that ends a
// connection whose publication breaks a property rule.
//
// Each test first asks the broker for a level-5 session and is skipped, saying so,
// by a build that does not accept level-5 CONNECT.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"

using namespace kx_test;

namespace {

// Whether the broker accepts a level-5 CONNECT: a level-5 CONNACK with code 0.
bool speaks_level5(const broker_process &broker) {
    raw_client probe;
    if (!probe.connect_tcp(broker.port) || !probe.send_packet(0x10, connect5_body("probe5", 0x02, 60))) return false;
    const auto reply = probe.recv_packet();
    return reply && reply->header == 0x20 && reply->body.size() >= 3 && reply->body[1] == 0;
}

#define KX_REQUIRE_LEVEL5(broker)                                                                 \
    do {                                                                                          \
        if (!speaks_level5(broker)) GTEST_SKIP() << "this build does not accept level-5 CONNECT"; \
    } while (0)

// SUBSCRIBE at level 5 (no properties, one filter with its options) and its SUBACK.
void subscribe5(raw_client &client, const std::string &filter, std::uint8_t options, std::uint16_t mid = 1) {
    ASSERT_TRUE(client.send_packet(0x82, cat({u16(mid), props({}), str(filter), {options}})));
    const auto suback = client.recv_packet();
    ASSERT_TRUE(suback.has_value());
    ASSERT_EQ(suback->header, 0x90);
    ASSERT_EQ(suback->mid_at(0), mid);
}

// A 3.1.1 client, connected.
struct session311 : raw_client {
    session311(const broker_process &broker, const std::string &id) {
        EXPECT_TRUE(connect_tcp(broker.port));
        EXPECT_TRUE(send_packet(0x10, connect_body(id, 0x02, 60, "MQTT", 4)));
        const auto reply = recv_packet();
        EXPECT_TRUE(reply && reply->header == 0x20 && reply->body == (bytes{0x00, 0x00})) << id;
    }
};

// The next packet, which must be a level-5 PUBLISH.
std::optional<publication5> next_publish5(raw_client &client) {
    const auto received = client.recv_packet();
    if (!received) return std::nullopt;
    return parse_publish5(*received);
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// Payload format, content type, response topic, correlation data and two user
// properties of the same name, in the order a subscriber must see them.
const bytes forwarded = cat({prop_byte(0x01, 0x01),
                             prop_str(0x03, "text/plain"),
                             prop_str(0x08, "reply/here"),
                             {0x09, 0x00, 0x03, 0xDE, 0xAD, 0x00},
                             prop_pair("k", "v1"),
                             prop_pair("k", "v2")});

TEST(mqtt5_publish, a_level5_subscriber_gets_every_forwarded_property_and_a_311_one_the_311_packet) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    session5 modern(broker, "modern");
    subscribe5(modern, "fw/t", 1);
    session311 classic(broker, "classic");
    ASSERT_EQ(classic.subscribe("fw/t", 1), 1);

    session5 publisher(broker, "publisher");
    ASSERT_TRUE(publisher.send_packet(0x32, publish5_body("fw/t", 1, 7, forwarded, "hi")));
    const auto ack = publisher.recv_packet();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->header, 0x40);
    EXPECT_EQ(ack->body, (bytes{0x00, 0x07}));  // the short form: success

    const auto to_modern = modern.recv_packet();
    ASSERT_TRUE(to_modern.has_value());
    EXPECT_EQ(to_modern->header, 0x32);
    EXPECT_EQ(to_modern->body, cat({str("fw/t"), u16(1), props(forwarded), text("hi")}));
    const auto to_classic = classic.recv_packet();
    ASSERT_TRUE(to_classic.has_value());
    EXPECT_EQ(to_classic->header, 0x32);
    EXPECT_EQ(to_classic->body, cat({str("fw/t"), u16(1), text("hi")}));
    EXPECT_EQ(broker.stop(), 0);
}

// A session away for 2 s does not get a message whose 1 s expiry passed meanwhile; one
// with a longer expiry arrives with the interval it has left.
TEST(mqtt5_publish, a_message_that_expires_while_queued_is_not_delivered_slow) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    const bytes keep_session = prop_u32(0x11, 300);
    {
        session5 away(broker, "away", 0x00, keep_session);
        subscribe5(away, "ex/#", 1);
        ASSERT_TRUE(away.send_packet(0xE0, {}));
        ASSERT_TRUE(away.wait_closed());
    }
    session5 publisher(broker, "publisher");
    ASSERT_TRUE(publisher.send_packet(0x32, publish5_body("ex/short", 1, 1, prop_u32(0x02, 1), "s")));
    ASSERT_TRUE(publisher.send_packet(0x32, publish5_body("ex/long", 1, 2, prop_u32(0x02, 60), "l")));
    for (int i = 0; i < 2; i++) {
        const auto ack = publisher.recv_packet();
        ASSERT_TRUE(ack && ack->header == 0x40);
    }
    // The expiry is the event awaited here: nothing else marks its passing.
    std::this_thread::sleep_for(2100ms);

    session5 back(broker, "away", 0x00, keep_session);
    const auto parsed = next_publish5(back);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->topic, "ex/long");
    ASSERT_EQ(parsed->properties.size(), 5u);
    EXPECT_EQ(parsed->properties[0], 0x02);
    const std::uint32_t left = (std::uint32_t{parsed->properties[3]} << 8) | parsed->properties[4];
    EXPECT_GE(left, 55u);
    EXPECT_LE(left, 58u);
    EXPECT_TRUE(back.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A Receive Maximum of 2: the third QoS 1 delivery waits for a PUBACK.
TEST(mqtt5_publish, the_clients_receive_maximum_holds_the_window) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    session5 reader(broker, "reader", 0x02, prop_u16(0x21, 2));
    subscribe5(reader, "w", 1);
    session311 publisher(broker, "publisher");
    for (std::uint16_t mid = 1; mid <= 3; mid++)
        ASSERT_TRUE(publisher.publish("w", std::to_string(mid), 1, mid));
    for (const char *payload : {"1", "2"}) {
        const auto parsed = next_publish5(reader);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->payload, payload);
    }
    EXPECT_TRUE(reader.silent_for(300ms));
    ASSERT_TRUE(reader.send_packet(0x40, {0x00, 0x01}));
    const auto third = next_publish5(reader);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->payload, "3");
    EXPECT_EQ(broker.stop(), 0);
}

// The publisher names a topic once with its alias and then sends the alias alone; the
// subscriber, which takes aliases too, is given the topic with an alias and then the
// alias alone.
TEST(mqtt5_publish, topic_aliases_both_ways) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    session5 reader(broker, "reader", 0x02, prop_u16(0x22, 4));
    subscribe5(reader, "al/#", 0);
    session5 publisher(broker, "publisher");
    ASSERT_TRUE(publisher.send_packet(0x30, publish5_body("al/x", 0, 0, prop_u16(0x23, 3), "1")));
    ASSERT_TRUE(publisher.send_packet(0x30, publish5_body("", 0, 0, prop_u16(0x23, 3), "2")));
    const auto first = reader.recv_packet();
    const auto second = reader.recv_packet();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, cat({str("al/x"), props(prop_u16(0x23, 1)), text("1")}));
    EXPECT_EQ(second->body, cat({str(""), props(prop_u16(0x23, 1)), text("2")}));
    EXPECT_EQ(broker.stop(), 0);
}

// A delivery larger than the client's Maximum Packet Size is not sent, and what follows
// still is.
TEST(mqtt5_publish, a_delivery_larger_than_the_maximum_packet_size_is_not_sent) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    session5 reader(broker, "reader", 0x02, prop_u32(0x27, 40));
    subscribe5(reader, "big", 1);
    session311 publisher(broker, "publisher");
    ASSERT_TRUE(publisher.publish("big", std::string(100, 'x'), 1, 1));
    ASSERT_TRUE(publisher.publish("big", "small", 1, 2));
    const auto delivered = reader.recv_packet();
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(delivered->header, 0x32);
    EXPECT_EQ(delivered->body, cat({str("big"), u16(2), props({}), text("small")}));
    EXPECT_TRUE(reader.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A publication the ACL denies is refused with 0x87 on its PUBACK or PUBREC, and a
// PUBREL for an identifier the broker does not hold gets PUBCOMP 0x92; the connection
// goes on.
TEST(mqtt5_publish, refused_exchanges_carry_their_reason_code) {
    broker_process broker;
    broker.write_file("acl", "topic open/#\n");
    ASSERT_TRUE(broker.start("acl_file " + broker.path("acl") + "\n")) << broker.err();
    KX_REQUIRE_LEVEL5(broker);
    session5 publisher(broker, "publisher");
    struct row {
        const char *name;
        std::uint8_t header;
        bytes body;
        std::uint8_t answer_header;
        bytes answer;
    };
    const row rows[] = {
        {"denied QoS 1", 0x32, publish5_body("shut/x", 1, 1, {}, "p"), 0x40, {0x00, 0x01, 0x87}},
        {"denied QoS 2", 0x34, publish5_body("shut/x", 2, 2, {}, "p"), 0x50, {0x00, 0x02, 0x87}},
        {"PUBREL not held", 0x62, {0x00, 0x02}, 0x70, {0x00, 0x02, 0x92}},
        {"allowed QoS 1", 0x32, publish5_body("open/x", 1, 3, {}, "p"), 0x40, {0x00, 0x03}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(publisher.send_packet(r.header, r.body));
        const auto answer = publisher.recv_packet();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->header, r.answer_header);
        EXPECT_EQ(answer->body, r.answer);
    }
    EXPECT_EQ(broker.stop(), 0);
}

// A publication that breaks a property rule ends its own connection with the matching
// DISCONNECT reason, and only that one.
TEST(mqtt5_publish, a_broken_property_ends_only_its_connection_with_the_reason) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    KX_REQUIRE_LEVEL5(broker);
    session5 bystander(broker, "bystander");
    struct row {
        const char *name;
        bytes body;
        std::uint8_t reason;
    };
    const row rows[] = {
        {"payload format twice", publish5_body("t", 0, 0, cat({prop_byte(0x01, 1), prop_byte(0x01, 1)}), "p"), 0x82},
        {"a CONNECT property", publish5_body("t", 0, 0, prop_u32(0x11, 1), "p"), 0x81},
        {"a Subscription Identifier", publish5_body("t", 0, 0, prop_vbi(0x0B, 1), "p"), 0x82},
        {"topic alias above the maximum", publish5_body("t", 0, 0, prop_u16(0x23, 11), "p"), 0x94},
        {"empty topic without an alias", publish5_body("", 0, 0, {}, "p"), 0x82},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session5 client(broker, "breaker");
        ASSERT_TRUE(client.send_packet(0x30, r.body));
        const auto disconnect = client.recv_packet();
        ASSERT_TRUE(disconnect.has_value());
        EXPECT_EQ(disconnect->header, 0xE0);
        EXPECT_EQ(reason_with_words(disconnect->body), r.reason);
        EXPECT_TRUE(client.wait_closed());
    }
    ASSERT_TRUE(bystander.send_packet(0xC0, {}));
    const auto pong = bystander.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);
    EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
