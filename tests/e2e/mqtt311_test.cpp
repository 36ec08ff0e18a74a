// MQTT 3.1.1 connections beside MQTT 3.1 ones, byte for byte: the CONNECT cases of both
// levels, the refusals and their codes, session present, the fixed-header and topic
// rules, SUBSCRIBE failures, the "$" rule, the PUBREL bytes, QoS 2 beyond the window
// and listeners restricted to one level.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "session.h"

using namespace kx_test;

namespace {

// Drives a live broker over plain sockets, writing packets by hand and comparing the replies byte
// for byte. CONNECT bodies come from connect311 or connect_body, handshake trades one for the
// CONNACK body, and level_session does both at once for tests whose subject lies beyond the
// connection. answers_ping shows that a connection still lives and that the broker has got past
// what was sent on it before. Refusals are checked on the socket and often in the broker's log
// too, which is why some tests start with the log types of debug_log. Each run of a broker ends by
// stopping it and expecting exit code 0, so a crash fails the test even when the replies were
// right.
const std::string debug_log =
    "log_type debug\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";

// The body ends after the identifier, so a case whose flags announce more fields has to append
// them with cat in protocol order. Flags 0xC2, for instance, are user name 0x80, password 0x40 and
// clean session 0x02, followed by the two strings.
bytes connect311(const std::string &id, std::uint8_t flags) { return connect_body(id, flags, 60, "MQTT", 4); }

// CONNECT at either level, and the whole CONNACK body; nothing when none came.
std::optional<bytes> handshake(raw_client &client, const bytes &body, std::uint8_t header = 0x10) {
    // A failed send, a missing reply and a reply that is not a CONNACK all end as nullopt, which
    // never equals an expected body, so callers can compare the result directly without testing it
    // first.
    if (!client.send_packet(header, body)) return std::nullopt;
    const auto reply = client.recv_packet();
    if (!reply || reply->header != 0x20) return std::nullopt;
    return reply->body;
}

// A connected raw client at the given level.
struct level_session : raw_client {
    // EXPECT is used throughout because the ASSERT macros return from the function, which a
    // constructor does not allow. After a failed connect the failure is recorded but the test goes
    // on with an unusable client, so the first failure reported is the one to look at.
    level_session(const broker_process &broker, const std::string &id, bool v311, bool clean = true) {
        EXPECT_TRUE(connect_tcp(broker.port));
        const std::uint8_t flags = clean ? 0x02 : 0x00;
        const auto reply = handshake(*this, v311 ? connect311(id, flags) : connect_body(id, flags, 60));
        EXPECT_TRUE(reply.has_value());
        if (reply) {
            // Byte 0 of the CONNACK body is session present and byte 1 the return code; only the
            // code is checked, so this also accepts a client that comes back to a stored session.
            EXPECT_EQ(reply->at(1), 0) << id;
        }
    }
};

// Reads exactly one packet and expects it to be the PINGRESP. A delivery still waiting on the
// connection would be taken instead and give false, so call it only when nothing else is due.
// After a QoS 0 publish, which has no acknowledgement of its own, the reply is the sign that the
// broker has handled it.
bool answers_ping(raw_client &client) {
    if (!client.send_packet(0xC0, {})) return false;
    const auto pong = client.recv_packet();
    return pong && pong->header == 0xD0;
}

// One row of the matrix: what the broker is configured with, the one packet sent to it, and the
// two things then observed, the reply and whether the connection survives.
struct connect_case {
    const char *name;
    std::string config;  // "PASSWD" stands for a password_file line
    std::uint8_t header;
    bytes body;
    // Two bytes for the 3.x levels, session present and return code. The level 5 refusal has
    // three: flags, reason code 0x84 and a property length of 0.
    std::optional<bytes> connack;  // the CONNACK body; none when the broker sends none
    bool stays_connected;
};

}  // namespace

TEST(mqtt311, connect_matrix_of_both_levels) {
    // The longest string a two-byte length prefix can announce. With the 10 bytes before it and
    // its own prefix the 3.1.1 body is 65547 bytes, so the packet's remaining length takes three
    // bytes as well.
    const std::string long_id(65535, 'x');
    // The flag bytes combine reserved 0x01, clean session 0x02, will 0x04, will QoS 0x18, will
    // retain 0x20, password 0x40 and user name 0x80. So 0x0A is will QoS 1 without a will, 0x22
    // will retain without a will, and 0x1E a will with QoS 3. Rows often come in pairs, the same
    // fault at both levels, because 3.1 tolerates much of what 3.1.1 refuses.
    const connect_case cases[] = {
        {"3.1.1 accepted", "", 0x10, connect311("c1", 0x02), bytes{0, 0}, true},
        {"3.1 accepted", "", 0x10, connect_body("c1", 0x02, 60), bytes{0, 0}, true},
        {"level 5 where not served gets 0x84 in its own form", "protocol_versions 3.1 3.1.1\n", 0x10,
         connect_body("c1", 0x02, 60, "MQTT", 5), bytes{0, 0x84, 0}, false},
        {"MQTT with level 3 gets code 1", "", 0x10, connect_body("c1", 0x02, 60, "MQTT", 3), bytes{0, 1}, false},
        {"MQIsdp with level 4 gets code 1", "", 0x10, connect_body("c1", 0x02, 60, "MQIsdp", 4), bytes{0, 1}, false},
        {"unknown protocol name gets nothing", "", 0x10, connect_body("c1", 0x02, 60, "MQTX", 4), std::nullopt, false},
        {"3.1.1 CONNECT with header flags [MQTT-2.2.2-2]", "", 0x11, connect311("c1", 0x02), std::nullopt, false},
        {"3.1 CONNECT with header flags is not checked", "", 0x11, connect_body("c1", 0x02, 60), bytes{0, 0}, true},
        {"3.1.1 reserved flag [MQTT-3.1.2-3]", "", 0x10, connect311("c1", 0x03), std::nullopt, false},
        {"3.1 reserved flag ignored", "", 0x10, connect_body("c1", 0x03, 60), bytes{0, 0}, true},
        {"3.1.1 will QoS without will [MQTT-3.1.2-13]", "", 0x10, connect311("c1", 0x0A), std::nullopt, false},
        {"3.1.1 will retain without will [MQTT-3.1.2-15]", "", 0x10, connect311("c1", 0x22), std::nullopt, false},
        {"3.1.1 will QoS 3 [MQTT-3.1.2-14]", "", 0x10, cat({connect311("c1", 0x1E), str("w/t"), str("x")}),
         std::nullopt, false},
        {"3.1.1 password without user name [MQTT-3.1.2-22]", "", 0x10, cat({connect311("c1", 0x42), str("pw")}),
         std::nullopt, false},
        {"3.1 password without user name is anonymous", "", 0x10, connect_body("c1", 0x42, 60), bytes{0, 0}, true},
        {"3.1.1 user name flag without its field", "", 0x10, connect311("c1", 0x82), std::nullopt, false},
        {"3.1.1 identifier of 24 bytes", "", 0x10, connect311(std::string(24, 'i'), 0x02), bytes{0, 0}, true},
        {"3.1.1 identifier of 65535 bytes", "", 0x10, connect311(long_id, 0x02), bytes{0, 0}, true},
        {"3.1 identifier of 65535 bytes", "", 0x10, connect_body(long_id, 0x02, 60), bytes{0, 0}, true},
        {"3.1.1 empty identifier with clean session is given one [MQTT-3.1.3-6]", "", 0x10, connect311("", 0x02),
         bytes{0, 0}, true},
        {"3.1.1 empty identifier without clean session [MQTT-3.1.3-8]", "", 0x10, connect311("", 0x00), bytes{0, 2},
         false},
        {"3.1 empty identifier without clean session", "", 0x10, connect_body("", 0x00, 60), bytes{0, 0}, true},
        {"3.1.1 refused password gets code 4", "PASSWD", 0x10,
         cat({connect311("c1", 0xC2), str("alice"), str("wrong")}), bytes{0, 4}, false},
        {"3.1 refused password gets code 2", "PASSWD", 0x10,
         cat({connect_body("c1", 0xC2, 60), str("alice"), str("wrong")}), bytes{0, 2}, false},
        {"3.1.1 right password", "PASSWD", 0x10, cat({connect311("c1", 0xC2), str("alice"), str("secret")}),
         bytes{0, 0}, true},
        {"3.1.1 anonymous refused gets code 5", "allow_anonymous false\n", 0x10, connect311("c1", 0x02), bytes{0, 5},
         false},
        {"3.1 anonymous refused gets code 2", "allow_anonymous false\n", 0x10, connect_body("c1", 0x02, 60),
         bytes{0, 2}, false},
        {"3.1.1 identifier without the prefix", "clientid_prefixes pre\n", 0x10, connect311("c1", 0x02), bytes{0, 2},
         false},
    };
    // A new broker for each row keeps configuration, sessions and log apart: nearly all rows use
    // the identifier "c1", and the log check at the end must see the lines of its own row only.
    for (const connect_case &c : cases) {
        SCOPED_TRACE(c.name);
        broker_process broker;
        std::string config = debug_log;
        // The password file's path lies in the broker's temporary directory, which is unknown
        // until the broker object exists, so the table holds a marker and the real line is made
        // here. The file is written before start, so it is there when the broker reads its
        // configuration.
        if (c.config == "PASSWD") {
            broker.write_file("passwd", "alice:secret\n");
            config += "password_file " + broker.path("passwd") + "\n";
        } else {
            config += c.config;
        }
        ASSERT_TRUE(broker.start(config));
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        // Sent without handshake, which would fold a missing reply and a wrong packet type into
        // one result; here each has its own check.
        ASSERT_TRUE(client.send_packet(c.header, c.body));
        if (c.connack) {
            const auto reply = client.recv_packet();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->header, 0x20);
            EXPECT_EQ(reply->body, *c.connack);
        }
        if (c.stays_connected) {
            EXPECT_TRUE(answers_ping(client));
        } else {
            EXPECT_TRUE(client.wait_closed());
        }
        EXPECT_EQ(broker.stop(), 0);
        // Bytes 0 and 1 are the length of the protocol name, so the name starts at byte 2.
        // "MQIsdp" drops out at byte 4 and the unknown "MQTX" at byte 5, leaving the refused 3.1.1
        // rows. The broker has already been stopped, so its log is complete and needs no waiting.
        if (!c.connack && c.body.size() > 4 && c.body[2] == 'M' && c.body[3] == 'Q' && c.body[4] == 'T' &&
            c.body[5] == 'T') {
            // Every 3.1.1 violation says which rule broke.
            EXPECT_NE(broker.err().find("Protocol violation from <unset> (127.0.0.1)"), std::string::npos)
                << broker.err();
        }
    }
}

TEST(mqtt311, refused_level_is_named_and_empty_identifier_gets_a_unique_one) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type notice\nprotocol_versions 3.1 3.1.1\n"));
    raw_client v5;
    ASSERT_TRUE(v5.connect_tcp(broker.port));
    EXPECT_EQ(handshake(v5, connect_body("five", 0x02, 60, "MQTT", 5)), (bytes{0, 0x84, 0}));
    EXPECT_TRUE(v5.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("Unsupported protocol version 5 in CONNECT from 127.0.0.1, refused."));

    // Two anonymous-identifier clients at once do not take over each other.
    raw_client first, second;
    ASSERT_TRUE(first.connect_tcp(broker.port));
    ASSERT_TRUE(second.connect_tcp(broker.port));
    EXPECT_EQ(handshake(first, connect311("", 0x02)), (bytes{0, 0}));
    EXPECT_EQ(handshake(second, connect311("", 0x02)), (bytes{0, 0}));
    // Had both been given the same identifier, the second connection would have displaced the
    // first and this ping would fail. The two counts below look at the same thing from the log.
    EXPECT_TRUE(answers_ping(first));
    EXPECT_TRUE(answers_ping(second));
    EXPECT_EQ(broker.count_err("New client connected from 127.0.0.1 as auto-"), 2);
    EXPECT_EQ(broker.count_err("already connected"), 0);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, session_present_and_a_session_kept_across_the_level_change) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    {
        raw_client c;
        ASSERT_TRUE(c.connect_tcp(broker.port));
        // Flags 0x00 leave clean session off, so the subscription made next outlives the
        // connection. Everything after this depends on that stored session.
        EXPECT_EQ(handshake(c, connect311("keeper", 0x00)), (bytes{0, 0}));  // nothing held yet
        ASSERT_EQ(c.subscribe("kept/#", 1), 1);
        ASSERT_TRUE(c.send_packet(0xE0, {}));
        // Waiting for the close makes sure the broker has finished with this connection before the
        // same identifier connects again; otherwise the next step could turn into a takeover.
        EXPECT_TRUE(c.wait_closed());
    }
    {
        // Back as 3.1: the session is there, the byte stays 0 at that level.
        raw_client c;
        ASSERT_TRUE(c.connect_tcp(broker.port));
        EXPECT_EQ(handshake(c, connect_body("keeper", 0x00, 60)), (bytes{0, 0}));
        ASSERT_TRUE(c.send_packet(0xE0, {}));
        EXPECT_TRUE(c.wait_closed());
    }
    level_session pub(broker, "pub", false);
    ASSERT_TRUE(pub.publish("kept/a", "while away", 1, 3));
    // The PUBACK shows that the broker has taken the message while "keeper" is away, so the next
    // connection cannot arrive ahead of it.
    expect_packet(pub, 0x40, u16(3));
    {
        raw_client c;
        ASSERT_TRUE(c.connect_tcp(broker.port));
        EXPECT_EQ(handshake(c, connect311("keeper", 0x00)), (bytes{1, 0}));
        const auto got = c.recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "kept/a");
        EXPECT_EQ(got->payload, "while away");
        // The acknowledgement carries the identifier the broker chose for this delivery, not the 3
        // the publisher used; the two directions number their packets separately.
        ASSERT_TRUE(c.send_packet(0x40, u16(got->mid)));
        ASSERT_TRUE(c.send_packet(0xE0, {}));
        EXPECT_TRUE(c.wait_closed());
    }
    {
        // Clean session: no session present, and the old one is gone.
        raw_client c;
        ASSERT_TRUE(c.connect_tcp(broker.port));
        EXPECT_EQ(handshake(c, connect311("keeper", 0x02)), (bytes{0, 0}));
        ASSERT_TRUE(c.send_packet(0xE0, {}));
        EXPECT_TRUE(c.wait_closed());
    }
    raw_client c;
    ASSERT_TRUE(c.connect_tcp(broker.port));
    // Connecting without clean session would report 1 if anything had been stored, so the 0 here
    // proves that the clean connection before it removed the old session and left none of its own.
    EXPECT_EQ(handshake(c, connect311("keeper", 0x00)), (bytes{0, 0}));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, a_resumed_session_is_sent_its_unacknowledged_messages_again_at_once) {
    broker_process broker;
    // A retry far away: whatever comes again within the test came with the reconnection.
    ASSERT_TRUE(broker.start("retry_interval 3600\n"));
    level_session pub(broker, "pub", false);
    std::uint16_t qos1_mid = 0;
    std::uint16_t qos2_mid = 0;
    {
        level_session c(broker, "resumer", true, false);
        ASSERT_EQ(c.subscribe("r/#", 2), 2);
        ASSERT_TRUE(pub.publish("r/one", "unacknowledged", 1, 1));
        expect_packet(pub, 0x40, u16(1));
        ASSERT_TRUE(pub.publish("r/two", "half done", 2, 2));
        expect_packet(pub, 0x50, u16(2));
        ASSERT_TRUE(pub.send_packet(0x62, u16(2)));
        expect_packet(pub, 0x70, u16(2));
        const auto one = c.recv_publish();
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->payload, "unacknowledged");
        qos1_mid = one->mid;
        const auto two = c.recv_publish();
        ASSERT_TRUE(two.has_value());
        EXPECT_EQ(two->payload, "half done");
        qos2_mid = two->mid;
        ASSERT_TRUE(c.send_packet(0x50, u16(qos2_mid)));  // PUBREC, then the connection is lost
        expect_packet(c, 0x62, u16(qos2_mid));
        c.close_now();
    }
    raw_client c;
    ASSERT_TRUE(c.connect_tcp(broker.port));
    EXPECT_EQ(handshake(c, connect311("resumer", 0x00)), (bytes{1, 0}));
    // Straight after the CONNACK: the PUBLISH with DUP and its identifier, and the PUBREL.
    const auto again = c.recv_packet(2s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->header, 0x3A);
    const auto publication = parse_publish(*again);
    ASSERT_TRUE(publication.has_value());
    EXPECT_TRUE(publication->dup);
    EXPECT_EQ(publication->mid, qos1_mid);
    EXPECT_EQ(publication->payload, "unacknowledged");
    const auto pubrel = c.recv_packet(2s);
    ASSERT_TRUE(pubrel.has_value());
    EXPECT_EQ(pubrel->header, 0x62);
    EXPECT_EQ(pubrel->body, u16(qos2_mid));
    ASSERT_TRUE(c.send_packet(0x40, u16(qos1_mid)));
    ASSERT_TRUE(c.send_packet(0x70, u16(qos2_mid)));
    EXPECT_TRUE(answers_ping(c));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, violations_close_only_their_own_connection_and_deliver_nothing) {
    struct violation {
        const char *name;
        std::uint8_t header;
        bytes body;
    };
    const violation cases[] = {
        {"PUBLISH QoS 3 [MQTT-3.3.1-4]", 0x36, cat({str("v/a"), u16(1), {'x'}})},
        {"PUBLISH topic with + [MQTT-3.3.2-2]", 0x30, cat({str("v/+"), {'x'}})},
        {"PUBLISH topic with # [MQTT-3.3.2-2]", 0x32, cat({str("v/#"), u16(1), {'x'}})},
        {"PUBLISH topic not UTF-8 [MQTT-1.5.3-1]", 0x30, cat({u16(4), {'v', '/', 0xC0, 0xAF}, {'x'}})},
        {"PUBLISH topic with a surrogate [MQTT-1.5.3-1]", 0x30, cat({u16(5), {'v', '/', 0xED, 0xA0, 0x80}, {'x'}})},
        {"PUBLISH topic with U+0000 [MQTT-1.5.3-2]", 0x30, cat({u16(4), {'v', '/', 'a', 0x00}, {'x'}})},
        {"PUBREL without 0x2 [MQTT-3.6.1-1]", 0x60, u16(1)},
        {"SUBSCRIBE without 0x2 [MQTT-3.8.1-1]", 0x80, cat({u16(1), str("v/a"), {0}})},
        {"UNSUBSCRIBE without 0x2 [MQTT-3.10.1-1]", 0xA0, cat({u16(1), str("v/a")})},
        {"PUBACK with flags [MQTT-2.2.2-2]", 0x41, u16(1)},
        {"PINGREQ with flags [MQTT-2.2.2-2]", 0xC1, {}},
        {"DISCONNECT with flags [MQTT-3.14.1-1]", 0xE2, {}},
        {"CONNACK from a client [MQTT-4.8.0-1]", 0x20, {0, 0}},
        {"SUBACK from a client [MQTT-4.8.0-1]", 0x90, {0, 1, 0}},
        {"SUBSCRIBE without filters [MQTT-3.8.3-3]", 0x82, u16(1)},
        {"SUBSCRIBE with QoS 3 [MQTT-3-8.3-4]", 0x82, cat({u16(1), str("v/a"), {3}})},
        {"UNSUBSCRIBE without filters [MQTT-3.10.3-2]", 0xA2, u16(1)},
        {"PUBLISH QoS 1 with identifier 0", 0x32, cat({str("v/a"), u16(0), {'x'}})},
        {"PUBLISH QoS 2 with identifier 0", 0x34, cat({str("v/a"), u16(0), {'x'}})},
        {"SUBSCRIBE with identifier 0", 0x82, cat({u16(0), str("v/a"), {0}})},
        {"UNSUBSCRIBE with identifier 0", 0xA2, cat({u16(0), str("v/a")})},
    };
    broker_process broker;
    ASSERT_TRUE(broker.start(debug_log));
    level_session watcher(broker, "watcher", false);  // 3.1, sees every topic below v/
    ASSERT_EQ(watcher.subscribe("v/#", 2), 2);
    level_session healthy(broker, "healthy", true);
    for (const violation &v : cases) {
        SCOPED_TRACE(v.name);
        raw_client peer;
        ASSERT_TRUE(peer.connect_tcp(broker.port));
        ASSERT_EQ(handshake(peer, connect311("peer", 0x02)), (bytes{0, 0}));
        ASSERT_TRUE(peer.send_packet(v.header, v.body));
        EXPECT_TRUE(peer.wait_closed());
        EXPECT_TRUE(answers_ping(healthy));
    }
    EXPECT_TRUE(watcher.silent_for(300ms));
    EXPECT_EQ(broker.count_err("Protocol violation from peer (127.0.0.1)"), static_cast<int>(std::size(cases)));
    EXPECT_EQ(broker.count_err("Received PUBLISH from peer"), 0);

    // The same first bytes on a 3.1 connection keep today's meaning: a PINGREQ with
    // flags is answered, a SUBSCRIBE without filters gets an empty SUBACK, and
    // identifier 0 is answered like any other.
    level_session old(broker, "old", false);
    ASSERT_TRUE(old.send_packet(0xC1, {}));
    expect_packet(old, 0xD0, {});
    ASSERT_TRUE(old.send_packet(0x82, u16(9)));
    expect_packet(old, 0x90, u16(9));
    ASSERT_TRUE(old.send_packet(0x82, cat({u16(0), str("w/a"), {1}})));
    expect_packet(old, 0x90, cat({u16(0), {1}}));
    ASSERT_TRUE(old.send_packet(0xA2, cat({u16(0), str("w/a")})));
    expect_packet(old, 0xB0, u16(0));
    ASSERT_TRUE(old.publish("v/old", "x", 1, 0));
    expect_packet(old, 0x40, u16(0));
    const auto from_old = watcher.recv_publish();
    ASSERT_TRUE(from_old.has_value());
    EXPECT_EQ(from_old->topic, "v/old");
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, subscribe_with_valid_and_invalid_filters_grants_the_valid_ones) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    level_session sub(broker, "mixed", true);
    // The four bad filters fail in different ways: in "m/b#" the "#" shares its level, in "m/#/x"
    // it is not last, the third is empty, and in "m+/x" the "+" shares its level. Good ones stand
    // first and last, so a broker that stopped at the first error would be noticed.
    const bytes request = cat({u16(5),
                               str("m/+"),
                               {1},
                               str("m/b#"),
                               {1},
                               str("m/#/x"),
                               {2},
                               str(""),
                               {0},
                               str("m+/x"),
                               {0},
                               str("m/x/#"),
                               {2}});
    ASSERT_TRUE(sub.send_packet(0x82, request));
    // One code for each filter in the order of the request: granted QoS 1, four times failure
    // 0x80, then granted QoS 2. The client can match codes to filters by position only.
    expect_packet(sub, 0x90, cat({u16(5), {0x01, 0x80, 0x80, 0x80, 0x80, 0x02}}));

    level_session pub(broker, "pub", true);
    ASSERT_TRUE(pub.publish("m/x", "one", 0));
    // Once through "m/+" and once through "m/x/#", whose "#" also takes the level above.
    for (int copy = 0; copy < 2; copy++) {
        const auto first = sub.recv_publish();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->topic, "m/x");
    }
    // The refused "m/b#" took nothing: m/b reaches no subscription.
    ASSERT_TRUE(pub.publish("m/b", "two", 0));
    // A single copy is expected, as "m/x/#" does not cover m/b. The silence checked afterwards is
    // what proves that no second one came through the refused filter.
    const auto second = sub.recv_publish();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload, "two");  // through "m/+"
    EXPECT_TRUE(sub.silent_for(200ms));
    EXPECT_TRUE(answers_ping(sub));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, dollar_topics_are_not_matched_by_leading_wildcards_of_311_subscribers) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\n"));
    level_session pub(broker, "pub", true);
    ASSERT_TRUE(pub.publish("$app/kept", "retained", 0, 0, true));
    ASSERT_TRUE(answers_ping(pub));  // the retained message is in place

    level_session old_hash(broker, "old-hash", false);
    ASSERT_EQ(old_hash.subscribe("#", 0), 0);
    level_session new_hash(broker, "new-hash", true);
    ASSERT_EQ(new_hash.subscribe("#", 0), 0);
    level_session new_plus(broker, "new-plus", true);
    ASSERT_EQ(new_plus.subscribe("+/live", 0), 0);
    level_session new_explicit(broker, "new-explicit", true);
    ASSERT_EQ(new_explicit.subscribe("$app/#", 0), 0);

    // Retained on subscribing: the 3.1 "#" and the explicit filter only.
    auto got = old_hash.recv_publish();
    // The first packet read must be this one. The broker is set to publish its $SYS values every
    // second, so if those reached the 3.1 "#" one could turn up here and fail the topic check.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "$app/kept");
    got = new_explicit.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "$app/kept");

    ASSERT_TRUE(pub.publish("$app/live", "now", 0));
    got = old_hash.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "$app/live");
    got = new_explicit.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "$app/live");
    // Covers the retained and the live message together, since neither client has read anything
    // since subscribing. The second wait can be short because the first has already given a stray
    // delivery time to arrive.
    EXPECT_TRUE(new_hash.silent_for(300ms));
    EXPECT_TRUE(new_plus.silent_for(50ms));

    // Ordinary topics still reach them, and "$SYS/#" asked for by name still works.
    ASSERT_TRUE(pub.publish("app/live", "plain", 0));
    got = new_hash.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "app/live");
    got = new_plus.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "app/live");
    level_session sys(broker, "sys", true);
    ASSERT_EQ(sys.subscribe("$SYS/broker/version", 0), 0);
    got = sys.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "$SYS/broker/version");
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, a_last_hash_of_a_311_filter_also_matches_the_parent_level) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    level_session pub(broker, "pub", true);
    ASSERT_TRUE(pub.publish("home", "kept", 0, 0, true));
    ASSERT_TRUE(answers_ping(pub));  // the retained message is in place

    level_session old_sub(broker, "old", false);
    ASSERT_EQ(old_sub.subscribe("home/#", 0), 0);
    level_session new_sub(broker, "new", true);
    ASSERT_EQ(new_sub.subscribe("home/#", 0), 0);
    level_session new_plus(broker, "new-plus", true);
    // The "+" takes "home" and the "#" then matches the parent level, with nothing below it, so
    // this filter needs the same rule as "home/#" but reaches it through a wildcard.
    ASSERT_EQ(new_plus.subscribe("+/#", 0), 0);

    // Retained on subscribing: "home" itself for the 3.1.1 filters only.
    for (level_session *sub : {&new_sub, &new_plus}) {
        const auto got = sub->recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "home");
        EXPECT_EQ(got->payload, "kept");
    }
    ASSERT_TRUE(pub.publish("home", "live", 0));
    ASSERT_TRUE(pub.publish("home/hall", "below", 0));
    for (level_session *sub : {&new_sub, &new_plus}) {
        auto got = sub->recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "home");
        EXPECT_EQ(got->payload, "live");
        got = sub->recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "home/hall");
    }
    // The 3.1 subscriber keeps the old rule: the levels below only.
    const auto got = old_sub.recv_publish();
    ASSERT_TRUE(got.has_value());
    // Deliveries keep their order, so getting "home/hall" first shows that neither the retained
    // nor the live "home" was sent; either would have been read before it.
    EXPECT_EQ(got->topic, "home/hall");
    EXPECT_TRUE(old_sub.silent_for(200ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, pubrel_is_0x62_on_311_also_when_sent_again) {
    broker_process broker;
    // One second keeps the wait for the repeated PUBREL short, well inside the 5 seconds allowed
    // for it below.
    ASSERT_TRUE(broker.start("retry_interval 1\n"));
    for (const bool v311 : {false, true}) {
        SCOPED_TRACE(v311 ? "3.1.1" : "3.1");
        // Both rounds share one broker, so identifiers and topics carry the level to keep the
        // first round's subscriber and messages out of the second.
        const std::string id = v311 ? "sub311" : "sub31";
        level_session sub(broker, id, v311);
        ASSERT_EQ(sub.subscribe("rel/" + id, 2), 2);
        level_session pub(broker, "pub-" + id, v311);
        ASSERT_TRUE(pub.publish("rel/" + id, "x", 2, 1));
        expect_packet(pub, 0x50, u16(1));
        ASSERT_TRUE(pub.send_packet(0x62, u16(1)));
        expect_packet(pub, 0x70, u16(1));
        const auto delivery = sub.recv_publish();
        ASSERT_TRUE(delivery.has_value());
        ASSERT_TRUE(sub.send_packet(0x50, u16(delivery->mid)));
        expect_packet(sub, 0x62, u16(delivery->mid));
        // No PUBCOMP: the broker sends the PUBREL again after the retry interval.
        const auto again = sub.recv_packet(5s);
        ASSERT_TRUE(again.has_value());
        // PUBREL is 0x60 with the required bit 0x02, giving 0x62 for the first sending at both
        // levels. A 3.1 repeat adds the duplicate flag 0x08, which makes 0x6A; in 3.1.1 that bit
        // is reserved and must stay 0.
        EXPECT_EQ(again->header, v311 ? 0x62 : 0x6A);
        EXPECT_EQ(again->body, u16(delivery->mid));
        // The PUBCOMP completes the exchange, so the broker has no reason to go on repeating the
        // PUBREL.
        ASSERT_TRUE(sub.send_packet(0x70, u16(delivery->mid)));
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, qos2_from_a_311_client_is_answered_beyond_the_window_up_to_the_receive_maximum) {
    broker_process broker;
    ASSERT_TRUE(broker.start(debug_log + "max_inflight_messages 2\nmax_queued_messages 3\nreceive_maximum 5\n"));
    level_session sub(broker, "sub", true);
    ASSERT_EQ(sub.subscribe("q2/#", 1), 1);

    // 3.1: two answered, the rest wait for the client to send them again.
    level_session old(broker, "old", false);
    for (std::uint16_t mid = 1; mid <= 4; mid++)
        ASSERT_TRUE(old.publish("q2/old", "m", 2, mid));
    expect_packet(old, 0x50, u16(1));
    expect_packet(old, 0x50, u16(2));
    EXPECT_TRUE(old.silent_for(300ms));

    // 3.1.1: every one answered as it arrives, up to receive_maximum.
    level_session fresh(broker, "fresh", true);
    for (std::uint16_t mid = 1; mid <= 5; mid++) {
        ASSERT_TRUE(fresh.publish("q2/new", "m" + std::to_string(mid), 2, mid));
        expect_packet(fresh, 0x50, u16(mid));
    }
    for (std::uint16_t mid = 1; mid <= 5; mid++) {
        ASSERT_TRUE(fresh.send_packet(0x62, u16(mid)));
        expect_packet(fresh, 0x70, u16(mid));
    }
    // Released, each is delivered once.
    int delivered = 0;
    while (auto got = sub.recv_packet(1s)) {
        if (got->type() != 0x30) continue;
        const auto pub = parse_publish(*got);
        ASSERT_TRUE(pub.has_value());
        if (pub->topic == "q2/new") delivered++;
        ASSERT_TRUE(sub.send_packet(0x40, u16(pub->mid)));
        if (delivered == 5) break;
    }
    EXPECT_EQ(delivered, 5);

    // Beyond receive_maximum the connection closes, so the client keeps the publication.
    level_session full(broker, "full", true);
    for (std::uint16_t mid = 1; mid <= 5; mid++) {
        ASSERT_TRUE(full.publish("q2/full", "f", 2, mid));
        expect_packet(full, 0x50, u16(mid));
    }
    ASSERT_TRUE(full.publish("q2/full", "f", 2, 6));
    EXPECT_TRUE(full.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("Client full has too many QoS 2 publications unreleased, disconnecting."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt311, listener_restricted_to_one_level) {
    broker_process broker;
    const int second_port = free_port();
    // A protocol_versions line belongs to the listener above it: the first applies to the
    // generated listener line that precedes this text, the second to the listener added here on
    // second_port.
    ASSERT_TRUE(broker.start("protocol_versions 3.1\nlistener " + std::to_string(second_port) +
                             " 127.0.0.1\nprotocol_versions 3.1.1\n"));
    // Restricted to 3.1: a 3.1.1 client is dropped like an unknown protocol, as before.
    raw_client v311_on_31;
    ASSERT_TRUE(v311_on_31.connect_tcp(broker.port));
    ASSERT_TRUE(v311_on_31.send_packet(0x10, connect311("c", 0x02)));
    EXPECT_TRUE(v311_on_31.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("Invalid protocol \"MQTT\" in CONNECT from 127.0.0.1."));
    raw_client v5_on_31;
    // Only the close is checked. The level 5 refusal with 0x84 is tested on listeners that serve
    // 3.1.1 as well, while this one serves 3.1 alone.
    ASSERT_TRUE(v5_on_31.connect_tcp(broker.port));
    ASSERT_TRUE(v5_on_31.send_packet(0x10, connect_body("c", 0x02, 60, "MQTT", 5)));
    EXPECT_TRUE(v5_on_31.wait_closed());
    // Connecting after the two dropped clients shows that the listener still serves its own level
    // and that the refusals came from the restriction.
    level_session v31(broker, "v31", false);
    EXPECT_TRUE(answers_ping(v31));

    // Restricted to 3.1.1: the other way round.
    raw_client v31_on_311;
    ASSERT_TRUE(v31_on_311.connect_tcp(second_port));
    ASSERT_TRUE(v31_on_311.send_packet(0x10, connect_body("d", 0x02, 60)));
    EXPECT_TRUE(v31_on_311.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("Invalid protocol \"MQIsdp\" in CONNECT from 127.0.0.1."));
    raw_client v311;
    ASSERT_TRUE(v311.connect_tcp(second_port));
    EXPECT_EQ(handshake(v311, connect311("e", 0x02)), (bytes{0, 0}));
    EXPECT_TRUE(answers_ping(v311));
    EXPECT_EQ(broker.stop(), 0);
}
