// Level-5 subscriptions against the real binary, byte for byte: SUBACK and UNSUBACK
// reason codes, the DISCONNECT for broken options, No Local, Retain Handling and Retain
// As Published, Subscription Identifiers on deliveries, and a shared group of three
// that takes each message once, in turn, and re-sends a lost member's deliveries.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

// Whether the broker takes a level-5 CONNECT; the tests below need it.
bool speaks_level5(const broker_process &broker) {
    raw_client probe;
    if (!probe.connect_tcp(broker.port) || !probe.send_packet(0x10, connect5_body("probe", 0x02, 60))) return false;
    const auto reply = probe.recv_packet();
    const auto parsed = reply ? parse_connack5(*reply) : std::nullopt;
    return parsed && parsed->reason == 0;
}

// Starts the broker with the configuration, and skips the test when the build does not
// take level-5 connections.
#define KX_START_LEVEL5(broker, config)                    \
    ASSERT_TRUE((broker).start(config)) << (broker).err(); \
    if (!speaks_level5(broker)) GTEST_SKIP() << "this build does not accept level-5 connections"

// A (filter, options) pair of a SUBSCRIBE.
bytes pair(const std::string &filter, std::uint8_t options) { return cat({str(filter), {options}}); }

// SUBSCRIBE with the properties and pairs; the SUBACK's codes, checked to be a level-5
// SUBACK for mid with an empty property block.
std::optional<bytes> subscribe5(raw_client &client, std::uint16_t mid, const bytes &properties, const bytes &pairs) {
    if (!client.send_packet(0x82, cat({u16(mid), props(properties), pairs}))) return std::nullopt;
    const auto reply = client.recv_packet();
    if (!reply || reply->header != 0x90 || reply->body.size() < 3) return std::nullopt;
    EXPECT_EQ(reply->mid_at(0), mid);
    EXPECT_EQ(reply->body[2], 0) << "SUBACK properties";
    return bytes(reply->body.begin() + 3, reply->body.end());
}

// The Subscription Identifiers in a PUBLISH's property block.
std::vector<std::uint32_t> subscription_ids(const bytes &properties) {
    std::vector<std::uint32_t> ids;
    for (std::size_t at = 0; at < properties.size();) {
        const std::uint8_t id = properties[at++];
        if (id == 0x0B) {
            std::uint32_t value = 0;
            for (int shift = 0; at < properties.size(); shift += 7) {
                const std::uint8_t byte = properties[at++];
                value |= std::uint32_t{byte & 0x7Fu} << shift;
                if (!(byte & 0x80)) break;
            }
            ids.push_back(value);
            continue;
        }
        // Only forwarded properties come before or after it here: skip them by type.
        switch (id) {
            case 0x01: at += 1; break;  // payload format
            case 0x02: at += 4; break;  // message expiry
            case 0x23: at += 2; break;  // topic alias
            case 0x26:                  // user property: two strings
                for (int i = 0; i < 2 && at + 2 <= properties.size(); i++)
                    at += 2 + ((properties[at] << 8) | properties[at + 1]);
                break;
            default:  // the strings and binary data
                if (at + 2 > properties.size()) return ids;
                at += 2 + ((properties[at] << 8) | properties[at + 1]);
        }
    }
    return ids;
}

std::optional<publication5> next_publish(raw_client &client, std::chrono::milliseconds timeout = 3s) {
    const auto p = client.recv_packet(timeout);
    if (!p) return std::nullopt;
    return parse_publish5(*p);
}

}  // namespace

TEST(mqtt5_subscribe, suback_and_unsuback_codes_byte_for_byte) {
    broker_process broker;
    broker.write_file("acl", "topic open/#\n");
    KX_START_LEVEL5(broker, "acl_file " + broker.path("acl") + "\n");
    session5 client(broker, "c");
    const bytes pairs = cat({pair("open/a", 1), pair("open/#", 2), pair("closed/a", 0), pair("open/#/x", 1),
                             pair("$share/g/open/b", 1), pair("$share//x", 0), pair("$share/g", 0)});
    ASSERT_TRUE(client.send_packet(0x82, cat({u16(0x0102), props({}), pairs})));
    expect_packet(client, 0x90, {0x01, 0x02, 0x00, 0x01, 0x02, 0x87, 0x8F, 0x01, 0x8F, 0x8F});

    const bytes filters = cat({str("open/a"), str("open/a"), str("$share/g/open/b"), str("x/#/y"), str("none")});
    ASSERT_TRUE(client.send_packet(0xA2, cat({u16(3), props({}), filters})));
    expect_packet(client, 0xB0, {0x00, 0x03, 0x00, 0x00, 0x11, 0x00, 0x8F, 0x11});
    round_trip(client);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_subscribe, broken_options_end_only_that_connection_with_its_reason) {
    broker_process broker;
    KX_START_LEVEL5(broker, "");
    struct row {
        const char *name;
        bytes body;
        std::uint8_t reason;
    };
    const row rows[] = {
        {"reserved bits", cat({u16(1), props({}), pair("a", 0xC0)}), 0x81},
        {"Maximum QoS 3", cat({u16(1), props({}), pair("a", 0x03)}), 0x82},
        {"Retain Handling 3", cat({u16(1), props({}), pair("a", 0x30)}), 0x82},
        {"No Local on a shared subscription", cat({u16(1), props({}), pair("$share/g/a", 0x04)}), 0x82},
        {"Subscription Identifier 0", cat({u16(1), props(prop_vbi(0x0B, 0)), pair("a", 0)}), 0x82},
    };
    session5 bystander(broker, "bystander");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session5 client(broker, "broken");
        ASSERT_TRUE(client.send_packet(0x82, r.body));
        const auto reply = client.recv_packet();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header, 0xE0);
        ASSERT_FALSE(reply->body.empty());
        EXPECT_EQ(reply->body[0], r.reason);
        EXPECT_FALSE(client.recv_packet(2s).has_value()) << "the connection stays open";
    }
    round_trip(bystander);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_subscribe, no_local_retain_handling_and_retain_as_published) {
    broker_process broker;
    KX_START_LEVEL5(broker, "");
    session publisher(broker, "publisher");
    ASSERT_TRUE(publisher.publish("r/t", "old", 1, 1, true));
    expect_packet(publisher, 0x40, u16(1));
    struct row {
        const char *name;
        std::uint8_t options;
        int copies[2];     // retained messages sent for the first subscribe and its repeat, RETAIN 1
        bool live_retain;  // RETAIN of a retained publication on the subscription
    };
    const row rows[] = {
        {"handling 0", 0x00, {1, 1}, false},
        {"handling 1", 0x10, {1, 0}, false},
        {"handling 2", 0x20, {0, 0}, false},
        {"retain as published", 0x08, {1, 1}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session5 client(broker, r.name);
        for (const int copies : r.copies) {
            ASSERT_EQ(subscribe5(client, 1, {}, pair("r/#", r.options)), bytes{0x00});
            for (int i = 0; i < copies; i++) {
                const auto retained = next_publish(client);
                ASSERT_TRUE(retained.has_value());
                EXPECT_EQ(retained->payload, "old");
                EXPECT_TRUE(retained->retain);
            }
        }
        ASSERT_TRUE(publisher.publish("r/t", "old", 0, 0, true));
        const auto live = next_publish(client);
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(live->payload, "old");
        EXPECT_EQ(live->retain, r.live_retain);
        round_trip(client);
    }

    // No Local: the client's own publication is not sent back to it, another's is.
    session5 self(broker, "self");
    ASSERT_EQ(subscribe5(self, 1, {}, pair("n/t", 0x04)), bytes{0x00});
    ASSERT_TRUE(self.send_packet(0x30, publish5_body("n/t", 0, 0, {}, "mine")));
    ASSERT_TRUE(publisher.publish("n/t", "theirs", 0));
    const auto got = next_publish(self);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "theirs");
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_subscribe, overlapping_subscriptions_each_deliver_with_their_identifier) {
    broker_process broker;
    KX_START_LEVEL5(broker, "");
    session5 client(broker, "c");
    ASSERT_EQ(subscribe5(client, 1, prop_vbi(0x0B, 7), pair("s/+", 1)), bytes{0x01});
    ASSERT_EQ(subscribe5(client, 2, prop_vbi(0x0B, 300), pair("s/#", 1)), bytes{0x01});
    session publisher(broker, "publisher");
    ASSERT_TRUE(publisher.publish("s/x", "m", 0));
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 2; i++) {
        const auto p = next_publish(client);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->payload, "m");
        const auto carried = subscription_ids(p->properties);
        ASSERT_EQ(carried.size(), 1u);
        ids.push_back(carried[0]);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{7, 300}));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_subscribe, a_shared_group_of_three_takes_each_message_once_in_turn) {
    broker_process broker;
    KX_START_LEVEL5(broker, "");
    std::vector<std::unique_ptr<session5>> members;
    for (const char *id : {"m1", "m2", "m3"}) {
        members.push_back(std::make_unique<session5>(broker, id));
        ASSERT_EQ(subscribe5(*members.back(), 1, {}, pair("$share/workers/jobs/#", 1)), bytes{0x01});
    }
    session publisher(broker, "publisher");
    constexpr int count = 12;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(publisher.publish("jobs/a", std::to_string(i), 1, static_cast<std::uint16_t>(i + 1)));
        expect_packet(publisher, 0x40, u16(static_cast<std::uint16_t>(i + 1)));
    }
    std::map<std::string, int> owner;  // payload -> member index
    for (std::size_t m = 0; m < members.size(); m++) {
        for (int k = 0; k < count / 3; k++) {
            const auto p = next_publish(*members[m]);
            ASSERT_TRUE(p.has_value()) << "member " << m;
            EXPECT_EQ(p->qos, 1);
            EXPECT_TRUE(owner.emplace(p->payload, static_cast<int>(m)).second) << p->payload << " came twice";
            ASSERT_TRUE(members[m]->send_packet(0x40, u16(p->mid)));
        }
        round_trip(*members[m]);  // and nothing more came
    }
    ASSERT_EQ(owner.size(), static_cast<std::size_t>(count));
    // In turn: message i went to the member after the one message i - 1 went to.
    for (int i = 1; i < count; i++) {
        EXPECT_EQ(owner[std::to_string(i)], (owner[std::to_string(i - 1)] + 1) % 3) << i;
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_subscribe, a_member_lost_with_unacknowledged_qos1_has_it_resent_to_another) {
    broker_process broker;
    KX_START_LEVEL5(broker, "");
    auto first = std::make_unique<session5>(broker, "first");
    session5 second(broker, "second");
    ASSERT_EQ(subscribe5(*first, 1, {}, pair("$share/g/t", 1)), bytes{0x01});
    ASSERT_EQ(subscribe5(second, 1, {}, pair("$share/g/t", 1)), bytes{0x01});
    session publisher(broker, "publisher");
    ASSERT_TRUE(publisher.publish("t", "a", 1, 1));
    ASSERT_TRUE(publisher.publish("t", "b", 1, 2));
    expect_packet(publisher, 0x40, u16(1));
    expect_packet(publisher, 0x40, u16(2));
    // Each member has one; the first never acknowledges its own and goes away.
    const auto lost = next_publish(*first);
    ASSERT_TRUE(lost.has_value());
    const auto kept = next_publish(second);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(second.send_packet(0x40, u16(kept->mid)));
    first.reset();
    const auto resent = next_publish(second);
    ASSERT_TRUE(resent.has_value());
    EXPECT_EQ(resent->payload, lost->payload);
    EXPECT_EQ(resent->qos, 1);
    EXPECT_FALSE(resent->dup);  // a first delivery to this member
    EXPECT_EQ(broker.stop(), 0);
}
