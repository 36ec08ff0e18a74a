// Level-5 connections and sessions against the real broker: the CONNACK byte for byte,
// the refusals' reason codes, session expiry, delayed wills, and the DISCONNECT the
// broker sends before it closes a connection.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

// What every accepted level-5 CONNACK announces: the broker's Receive Maximum
// (receive_maximum, 100 by default), its Topic Alias Maximum and its Maximum Packet Size
// (max_packet_size, 256 MiB less one byte by default).
const bytes announced = {0x21, 0x00, 0x64, 0x22, 0x00, 0x0A, 0x27, 0x0F, 0xFF, 0xFF, 0xFF};
// The body of an accepted CONNACK without a session: the announcements alone.
const bytes accepted = cat({{0x00, 0x00, static_cast<std::uint8_t>(announced.size())}, announced});

// The will part of a CONNECT body: properties, topic, payload.
bytes will_part(const bytes &properties, const std::string &topic, const std::string &payload) {
    return cat({props(properties), str(topic), str(payload)});
}

// A level-5 CONNECT with a will on "will/<id>" of payload "gone", and the session's expiry.
bytes connect_with_will(const std::string &id, std::uint32_t expiry, std::uint32_t will_delay,
                        std::uint8_t flags = 0x04) {
    bytes will_properties;
    if (will_delay) will_properties = prop_u32(0x18, will_delay);
    return connect5_body(id, flags, 60, expiry ? prop_u32(0x11, expiry) : bytes{},
                         will_part(will_properties, "will/" + id, "gone"));
}

// A level-5 client with a will (Clean Start 0) that connects and loses its connection.
bool connected_then_lost(const broker_process &broker, const std::string &id, std::uint32_t expiry,
                         std::uint32_t will_delay) {
    raw_client lost;
    return lost.connect_tcp(broker.port) && lost.send_packet(0x10, connect_with_will(id, expiry, will_delay)) &&
           lost.recv_packet().has_value();
}

// A 3.1 subscriber to the wills of every level-5 client of a test.
struct will_watcher : raw_client {
    explicit will_watcher(const broker_process &broker) {
        EXPECT_TRUE(connect_tcp(broker.port));
        EXPECT_EQ(mqtt_connect("watcher"), 0);
        EXPECT_EQ(subscribe("will/#", 0), 0);
    }
};

// The body of the next packet, which must be a DISCONNECT, and whether the socket closed after it.
std::optional<bytes> disconnect_then_close(raw_client &client, std::chrono::milliseconds timeout = 3s) {
    const auto p = client.recv_packet(timeout);
    if (!p || p->header != 0xE0) return std::nullopt;
    if (!client.wait_closed()) return std::nullopt;
    return p->body;
}

}  // namespace

TEST(mqtt5_session, connack_bytes_of_accepted_connections) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type notice\n"));
    struct row {
        const char *name;
        bytes body;
        bytes connack;  // the CONNACK's body
    };
    const row rows[] = {
        {"clean start, no expiry", connect5_body("c1", 0x02, 60), accepted},
        {"properties the broker takes in",
         connect5_body("c2", 0x02, 60,
                       cat({prop_u32(0x11, 30), prop_u16(0x21, 5), prop_u16(0x22, 4), prop_u32(0x27, 1024),
                            prop_byte(0x17, 0), prop_pair("k", "v")})),
         accepted},
        {"password without a user name", connect5_body("c3", 0x42, 60, {}, str("secret")), accepted},
        {"will with its properties",
         connect5_body(
             "c4", 0x2E, 60, {},
             will_part(cat({prop_byte(0x01, 1), prop_u32(0x02, 9), prop_u32(0x18, 5), prop_str(0x03, "text/plain")}),
                       "will/c4", "bye")),
         accepted},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        ASSERT_TRUE(client.send_packet(0x10, r.body));
        const auto reply = client.recv_packet();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header, 0x20);
        EXPECT_EQ(reply->body, r.connack);
        ASSERT_TRUE(client.send_packet(0xC0, {}));  // still connected
        const auto pong = client.recv_packet();
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->header, 0xD0);
    }
    EXPECT_EQ(broker.stop(), 0) << broker.err();
}

TEST(mqtt5_session, an_empty_identifier_is_assigned_and_named_in_the_connack) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    std::string first_id;
    // Any Clean Start: a level-5 client learns the identifier, so it may resume it.
    for (const std::uint8_t flags : {std::uint8_t{0x02}, std::uint8_t{0x00}}) {
        SCOPED_TRACE(static_cast<int>(flags));
        session5 client(broker, "", flags, prop_u32(0x11, 60));
        EXPECT_EQ(client.connack.reason, 0x00);
        EXPECT_FALSE(client.connack.session_present);
        // The announcements, then Assigned Client Identifier: "auto-" and 32 hex digits.
        const bytes &p = client.connack.properties;
        const long at = static_cast<long>(announced.size());
        ASSERT_EQ(p.size(), announced.size() + 3u + 37u);
        EXPECT_EQ(bytes(p.begin(), p.begin() + at), announced);
        EXPECT_EQ(bytes(p.begin() + at, p.begin() + at + 3), (bytes{0x12, 0x00, 37}));
        const std::string id(p.begin() + at + 3, p.end());
        EXPECT_EQ(id.rfind("auto-", 0), 0u) << id;
        EXPECT_NE(id, first_id);
        if (first_id.empty()) first_id = id;
    }
    // The assigned identifier names a session that can be resumed.
    session5 again(broker, first_id, 0x00, prop_u32(0x11, 60));
    EXPECT_EQ(again.connack.reason, 0x00);
    EXPECT_TRUE(again.connack.session_present);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, refusals_carry_their_reason_codes) {
    struct row {
        const char *name;
        std::string config;  // "PASSWD" stands for a password file with alice:secret
        bytes body;
        bytes connack;  // the CONNACK's body; the socket closes after it
    };
    const row rows[] = {
        {"level 5 where not served", "protocol_versions 3.1 3.1.1\n", connect5_body("c", 0x02, 60), {0, 0x84, 0}},
        {"identifier without the prefix", "clientid_prefixes pre\n", connect5_body("c", 0x02, 60), {0, 0x85, 0}},
        {"bad password", "PASSWD", connect5_body("c", 0xC2, 60, {}, cat({str("alice"), str("wrong")})), {0, 0x86, 0}},
        {"anonymous not allowed", "allow_anonymous false\n", connect5_body("c", 0x02, 60), {0, 0x87, 0}},
        {"password alone is anonymous",
         "PASSWD\nallow_anonymous false\n",
         connect5_body("c", 0x42, 60, {}, str("secret")),
         {0, 0x87, 0}},
        {"authentication method", "", connect5_body("c", 0x02, 60, prop_str(0x15, "SCRAM-SHA-1")), {0, 0x8C, 0}},
        {"receive maximum 0", "", connect5_body("c", 0x02, 60, prop_u16(0x21, 0)), {0, 0x82, 0}},
        {"session expiry twice",
         "",
         connect5_body("c", 0x02, 60, cat({prop_u32(0x11, 1), prop_u32(0x11, 2)})),
         {0, 0x82, 0}},
        {"a publication's property in CONNECT", "", connect5_body("c", 0x02, 60, prop_byte(0x01, 1)), {0, 0x81, 0}},
        {"property length past the packet", "", cat({str("MQTT"), {5, 0x02}, u16(60), {0x7F}}), {0, 0x81, 0}},
        {"will delay outside the will", "", connect5_body("c", 0x02, 60, prop_u32(0x18, 1)), {0, 0x81, 0}},
        {"reserved flag", "", connect5_body("c", 0x03, 60), {0, 0x81, 0}},
        {"will QoS 3", "", connect5_body("c", 0x1E, 60, {}, will_part({}, "w", "x")), {0, 0x81, 0}},
        {"broken will properties",
         "",
         connect5_body("c", 0x06, 60, {}, will_part(prop_u32(0x11, 1), "w", "x")),
         {0, 0x81, 0}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process broker;
        std::string config = r.config;
        if (const auto at = config.find("PASSWD"); at != std::string::npos) {
            broker.write_file("passwd", "alice:secret\n");
            config.replace(at, 6, "password_file " + broker.path("passwd"));
        }
        ASSERT_TRUE(broker.start(config));
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        ASSERT_TRUE(client.send_packet(0x10, r.body));
        const auto reply = client.recv_packet();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->header, 0x20);
        EXPECT_EQ(reply->body, r.connack);
        EXPECT_TRUE(client.wait_closed());
        EXPECT_EQ(broker.stop(), 0);
    }
}

TEST(mqtt5_session, only_level_5_is_served_where_only_5_is_listed) {
    broker_process broker;
    ASSERT_TRUE(broker.start("protocol_versions 5\n"));
    session5 five(broker, "five");
    EXPECT_EQ(five.connack.reason, 0x00);
    raw_client old;
    ASSERT_TRUE(old.connect_tcp(broker.port));
    ASSERT_TRUE(old.send_packet(0x10, connect_body("old", 0x02, 60, "MQTT", 4)));
    const auto reply = old.recv_packet();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, (bytes{0, 1}));
    EXPECT_TRUE(old.wait_closed());
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, session_expiry_keeps_a_session_for_its_interval_and_no_longer) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type notice\n"));
    {
        session5 first(broker, "kept", 0x02, prop_u32(0x11, 1));
        EXPECT_FALSE(first.connack.session_present);
    }  // the connection is lost
    {
        // At once: the session is there, and Clean Start 0 resumes it.
        session5 resumed(broker, "kept", 0x00, prop_u32(0x11, 1));
        EXPECT_TRUE(resumed.connack.session_present);
    }
    ASSERT_TRUE(broker.wait_for_err("Session of client kept expired."));
    {
        session5 late(broker, "kept", 0x00, prop_u32(0x11, 1));
        EXPECT_FALSE(late.connack.session_present);
    }
    // Without an expiry the session ends with its connection; Clean Start 1 discards one.
    { session5 brief_one(broker, "brief", 0x00); }
    {
        session5 again(broker, "brief", 0x00);
        EXPECT_FALSE(again.connack.session_present);
    }
    { session5 forever(broker, "forever", 0x00, prop_u32(0x11, 0xFFFFFFFF)); }
    {
        session5 fresh(broker, "forever", 0x02, prop_u32(0x11, 0xFFFFFFFF));
        EXPECT_FALSE(fresh.connack.session_present);
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, a_session_expiry_lowered_to_0_by_disconnect_ends_the_session) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    {
        session5 client(broker, "lower", 0x02, prop_u32(0x11, 3600));
        ASSERT_TRUE(client.send_packet(0xE0, cat({{0x00}, props(prop_u32(0x11, 0))})));
        EXPECT_TRUE(client.wait_closed());
    }
    session5 again(broker, "lower", 0x00, prop_u32(0x11, 3600));
    EXPECT_FALSE(again.connack.session_present);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, takeover_tells_the_old_connection_why) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session5 old(broker, "same", 0x02, prop_u32(0x11, 60));
    ASSERT_EQ(old.connack.reason, 0x00);
    session5 fresh(broker, "same", 0x00, prop_u32(0x11, 60));
    EXPECT_TRUE(fresh.connack.session_present);
    EXPECT_EQ(disconnect_then_close(old), (bytes{0x8E}));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, keepalive_timeout_is_disconnect_0x8d) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session5 quiet(broker, "quiet", 0x02, {}, 1);
    ASSERT_EQ(quiet.connack.reason, 0x00);
    EXPECT_EQ(disconnect_then_close(quiet, 5s), (bytes{0x8D}));
    EXPECT_TRUE(broker.wait_for_err("Client quiet has exceeded timeout, disconnecting."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, shutdown_is_disconnect_0x8b_to_level_5_only) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session5 five(broker, "five");
    ASSERT_EQ(five.connack.reason, 0x00);
    raw_client three;
    ASSERT_TRUE(three.connect_tcp(broker.port));
    ASSERT_EQ(three.mqtt_connect("three"), 0);
    broker.signal(15);
    EXPECT_EQ(disconnect_then_close(five), (bytes{0x8B}));
    EXPECT_FALSE(three.recv_packet(1s).has_value());  // closed with nothing said
    EXPECT_EQ(broker.wait_exit(), 0);
}

TEST(mqtt5_session, protocol_errors_after_connack_are_disconnect_with_a_reason) {
    const bytes zero_identifier = cat({{0x82}, props(prop_str(0x1F, "packet identifier 0"))});
    struct row {
        const char *name;
        std::uint8_t header;
        bytes body;
        bytes disconnect;
    };
    const row rows[] = {
        {"AUTH without an authentication method", 0xF0, {0x18, 0x00}, {0x82}},
        {"a second CONNECT", 0x10, connect5_body("c", 0x02, 60), {0x82}},
        {"reserved header flags", 0xC1, {}, {0x81}},
        {"reserved packet type", 0x00, {}, {0x81}},
        {"DISCONNECT with a broken property", 0xE0, cat({{0x00}, props(prop_u16(0x21, 5))}), {0x81}},
        {"session expiry set by DISCONNECT after 0", 0xE0, cat({{0x00}, props(prop_u32(0x11, 10))}), {0x82}},
        {"PUBLISH QoS 1 with identifier 0", 0x32, publish5_body("t", 1, 0, {}, "x"), zero_identifier},
        {"SUBSCRIBE with identifier 0", 0x82, cat({u16(0), props({}), str("t"), {0}}), zero_identifier},
        {"UNSUBSCRIBE with identifier 0", 0xA2, cat({u16(0), props({}), str("t")}), zero_identifier},
    };
    broker_process broker;
    ASSERT_TRUE(broker.start());
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        session5 client(broker, "c");
        ASSERT_EQ(client.connack.reason, 0x00);
        ASSERT_TRUE(client.send_packet(r.header, r.body));
        EXPECT_EQ(disconnect_then_close(client), r.disconnect);
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, disconnect_reason_decides_the_will) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    will_watcher watcher(broker);
    // A level-5 subscriber gets the will with the properties it was given.
    session5 listener(broker, "listener");
    ASSERT_TRUE(listener.send_packet(0x82, cat({u16(1), props({}), str("will/#"), {0x00}})));
    const auto suback = listener.recv_packet();
    ASSERT_TRUE(suback.has_value());
    ASSERT_EQ(suback->header, 0x90);
    {
        // 0x04 publishes it, as a lost connection would; its properties stay with it, and a
        // 3.1 subscriber gets the bare message.
        session5 client(
            broker, "w4", 0x04, {}, 60,
            will_part(cat({prop_str(0x03, "text/plain"), prop_u32(0x02, 60), prop_pair("k", "v")}), "will/w4", "gone"));
        ASSERT_TRUE(client.send_packet(0xE0, {0x04}));
        EXPECT_TRUE(client.wait_closed());
    }
    const auto will = watcher.recv_publish();
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "will/w4");
    EXPECT_EQ(will->payload, "gone");
    const auto packet = listener.recv_packet();
    ASSERT_TRUE(packet.has_value());
    const auto will5 = parse_publish5(*packet);
    ASSERT_TRUE(will5.has_value());
    EXPECT_EQ(will5->topic, "will/w4");
    EXPECT_EQ(will5->payload, "gone");
    // The expiry goes out with the seconds it has left, the rest as it was given.
    ASSERT_EQ(will5->properties.size(), 5u + 13u + 7u);
    EXPECT_EQ(will5->properties[0], 0x02);
    const std::uint32_t left = (std::uint32_t{will5->properties[3]} << 8) | will5->properties[4];
    EXPECT_TRUE(left == 59 || left == 60) << left;
    EXPECT_EQ(bytes(will5->properties.begin() + 5, will5->properties.end()),
              cat({prop_str(0x03, "text/plain"), prop_pair("k", "v")}));
    {
        // 0x00, in its short form and in full, discards it.
        session5 quiet(broker, "w0", 0x04, {}, 60, will_part({}, "will/w0", "gone"));
        ASSERT_TRUE(quiet.send_packet(0xE0, {}));
        EXPECT_TRUE(quiet.wait_closed());
        session5 full(broker, "w00", 0x04, {}, 60, will_part({}, "will/w00", "gone"));
        ASSERT_TRUE(full.send_packet(0xE0, {0x00, 0x00}));
        EXPECT_TRUE(full.wait_closed());
        // A protocol error is the broker's close: the will goes out.
        session5 broken(broker, "wx", 0x04, {}, 60, will_part({}, "will/wx", "gone"));
        ASSERT_TRUE(broken.send_packet(0xF0, {}));
        EXPECT_EQ(disconnect_then_close(broken), (bytes{0x82}));
    }
    const auto next = watcher.recv_publish();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->topic, "will/wx");
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, delayed_will_waits_and_a_quick_reconnection_cancels_it) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    will_watcher watcher(broker);
    ASSERT_TRUE(connected_then_lost(broker, "back", 60, 1));
    // Back within the delay, with the session resumed: the will is never sent.
    session5 back(broker, "back", 0x00, prop_u32(0x11, 60));
    EXPECT_TRUE(back.connack.session_present);
    ASSERT_TRUE(connected_then_lost(broker, "away", 60, 1));
    // Not at once, but once its delay has passed: and it is the only will that comes.
    EXPECT_FALSE(watcher.recv_publish(300ms).has_value());
    const auto will = watcher.recv_publish(4s);
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "will/away");  // the cancelled one, due earlier, would have come first
    EXPECT_EQ(broker.stop(), 0);
}

// A delayed will goes out on time: within a tenth of a second after its delay, counted
// from the loss of the connection or from a DISCONNECT that asks for the will.
TEST(mqtt5_session, a_delayed_will_goes_out_on_time) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    will_watcher watcher(broker);
    struct row {
        const char *id;
        std::uint32_t delay;
        bool disconnect;  // DISCONNECT 0x04, Disconnect with Will Message, rather than a lost connection
    };
    const row rows[] = {{"one", 1, false}, {"two", 2, false}, {"asked", 1, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        ASSERT_TRUE(client.send_packet(0x10, connect_with_will(r.id, 60, r.delay)));
        ASSERT_TRUE(client.recv_packet().has_value());
        ASSERT_TRUE(!r.disconnect || client.send_packet(0xE0, {0x04}));
        const auto lost = std::chrono::steady_clock::now();
        if (!r.disconnect) client.close_now();
        const auto will = watcher.recv_publish(std::chrono::seconds(r.delay) + 2s);
        const auto after = std::chrono::steady_clock::now() - lost;
        ASSERT_TRUE(will.has_value());
        EXPECT_EQ(will->topic, std::string("will/") + r.id);
        EXPECT_GE(after, std::chrono::seconds(r.delay) - 20ms);
        EXPECT_LE(after, std::chrono::seconds(r.delay) + 100ms);
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, a_will_goes_out_when_its_session_ends_before_its_delay) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_type notice\n"));
    will_watcher watcher(broker);
    ASSERT_TRUE(connected_then_lost(broker, "short", 1, 3600));
    const auto will = watcher.recv_publish(5s);
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "will/short");
    EXPECT_TRUE(broker.wait_for_err("Session of client short expired."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(mqtt5_session, a_takeover_sends_the_will_of_a_connection_lost_for_good) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    will_watcher watcher(broker);
    // A connected client without a will delay: its connection is lost, its will goes out.
    raw_client first;
    ASSERT_TRUE(first.connect_tcp(broker.port));
    ASSERT_TRUE(first.send_packet(0x10, connect_with_will("now", 60, 0, 0x04)));
    ASSERT_TRUE(first.recv_packet().has_value());
    session5 second(broker, "now", 0x00, prop_u32(0x11, 60));
    EXPECT_TRUE(second.connack.session_present);
    EXPECT_EQ(disconnect_then_close(first), (bytes{0x8E}));
    auto will = watcher.recv_publish();
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "will/now");

    // A delayed will of a lost connection goes out at once when Clean Start ends its session.
    ASSERT_TRUE(connected_then_lost(broker, "later", 60, 3600));
    ASSERT_TRUE(broker.wait_for_err("Socket read error on client later"));
    session5 fresh(broker, "later", 0x02, prop_u32(0x11, 60));
    EXPECT_FALSE(fresh.connack.session_present);
    will = watcher.recv_publish();
    ASSERT_TRUE(will.has_value());
    EXPECT_EQ(will->topic, "will/later");
    EXPECT_EQ(broker.stop(), 0);
}

// A level-5 session sends nothing again while its connection lasts, however long a
// delivery waits for its PUBACK; a new connection that resumes the session gets it again
// at once, marked as a repeat. A 3.1 client still gets the repeat on the retry timer.
TEST(mqtt5_session, unacknowledged_deliveries_go_again_on_the_next_connection_only) {
    broker_process broker;
    ASSERT_TRUE(broker.start("retry_interval 1\n"));
    session5 sub(broker, "sub", 0x02, prop_u32(0x11, 60));
    ASSERT_TRUE(sub.send_packet(0x82, cat({u16(1), props({}), str("r/t"), {0x01}})));
    const auto suback = sub.recv_packet();
    ASSERT_TRUE(suback && suback->header == 0x90);
    session old_level(broker, "old");
    ASSERT_EQ(old_level.subscribe("r/t", 1), 1);
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("r/t", "m", 1, 1));
    const auto first = sub.recv_packet();
    ASSERT_TRUE(first.has_value());
    const auto sent = parse_publish5(*first);
    ASSERT_TRUE(sent && sent->qos == 1 && !sent->dup);
    const auto to_old = old_level.recv_publish();
    ASSERT_TRUE(to_old && !to_old->dup);
    // The 3.1 subscriber's repeat comes on the timer; the level-5 one's does not.
    const auto repeat = old_level.recv_publish(4s);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_TRUE(repeat->dup);
    EXPECT_TRUE(sub.silent_for(200ms));
    sub.close_now();
    session5 back(broker, "sub", 0x00, prop_u32(0x11, 60));
    EXPECT_TRUE(back.connack.session_present);
    const auto again = back.recv_packet();
    ASSERT_TRUE(again.has_value());
    const auto resent = parse_publish5(*again);
    ASSERT_TRUE(resent.has_value());
    EXPECT_TRUE(resent->dup);
    EXPECT_EQ(resent->mid, sent->mid);
    EXPECT_EQ(resent->payload, "m");
    EXPECT_EQ(broker.stop(), 0);
}
