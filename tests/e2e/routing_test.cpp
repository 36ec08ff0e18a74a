// Messages end to end: the QoS exchanges byte for byte, retained messages, the
// in-flight and held limits, persistent sessions, wills and the $SYS topics.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {}  // namespace

TEST(routing, qos0_and_qos1_publish_and_delivery_bytes) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("a/b", 2), 2);
    session pub(broker, "pub");

    ASSERT_TRUE(pub.publish("a/b", "zero", 0));
    expect_packet(sub, 0x30, cat({str("a/b"), {'z', 'e', 'r', 'o'}}));

    ASSERT_TRUE(pub.publish("a/b", "one", 1, 7));
    expect_packet(pub, 0x40, u16(7));
    const auto delivery = sub.recv_packet();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->header, 0x32);
    const std::uint16_t mid = delivery->mid_at(5);
    EXPECT_NE(mid, 0);
    EXPECT_EQ(delivery->body, cat({str("a/b"), u16(mid), {'o', 'n', 'e'}}));
    ASSERT_TRUE(sub.send_packet(0x40, u16(mid)));

    // An empty QoS 0 payload ends right after the topic.
    ASSERT_TRUE(pub.publish("a/b", "", 0));
    expect_packet(sub, 0x30, str("a/b"));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, qos2_both_ways_and_a_repeated_publish_is_delivered_once_after_pubrel) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("q/2", 2), 2);
    session pub(broker, "pub");

    ASSERT_TRUE(pub.publish("q/2", "x", 2, 9));
    expect_packet(pub, 0x50, u16(9));
    ASSERT_TRUE(pub.publish("q/2", "x", 2, 9, false, true));
    expect_packet(pub, 0x50, u16(9));
    // Nothing reaches the subscriber before PUBREL.
    EXPECT_TRUE(sub.silent_for(300ms));
    ASSERT_TRUE(pub.send_packet(0x62, u16(9)));
    expect_packet(pub, 0x70, u16(9));

    const auto delivery = sub.recv_packet();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->header, 0x34);
    const std::uint16_t mid = delivery->mid_at(5);
    EXPECT_EQ(delivery->body, cat({str("q/2"), u16(mid), {'x'}}));
    ASSERT_TRUE(sub.send_packet(0x50, u16(mid)));
    expect_packet(sub, 0x62, u16(mid));
    ASSERT_TRUE(sub.send_packet(0x70, u16(mid)));
    EXPECT_TRUE(sub.silent_for(300ms));

    // A PUBREL for an identifier the broker does not hold still gets PUBCOMP.
    ASSERT_TRUE(pub.send_packet(0x62, u16(4242)));
    expect_packet(pub, 0x70, u16(4242));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, qos3_publish_ends_the_connection_and_reaches_nobody) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("#", 2), 2);
    session pub(broker, "pub");
    ASSERT_TRUE(pub.send_packet(0x36, cat({str("t"), u16(1), {'x'}})));
    EXPECT_TRUE(pub.wait_closed());
    EXPECT_TRUE(sub.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, retry_resends_with_the_duplicate_flag_and_the_same_mid) {
    broker_process broker;
    ASSERT_TRUE(broker.start("retry_interval 1\n"));
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("r", 1), 1);
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("r", "again", 1, 3));
    const auto first = sub.recv_publish();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->dup);
    const auto again = sub.recv_publish(6s);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->dup);
    EXPECT_EQ(again->mid, first->mid);
    EXPECT_EQ(again->payload, "again");
    ASSERT_TRUE(sub.send_packet(0x40, u16(first->mid)));
    EXPECT_EQ(broker.stop(), 0);
}

// Slow: waits out a retry interval while the subscriber is away. A delivery queued then
// is first sent on its return, and its retry is timed from that send, not from the queueing.
TEST(routing, first_retry_comes_a_retry_interval_after_a_late_first_send_slow) {
    broker_process broker;
    ASSERT_TRUE(broker.start("retry_interval 2\n"));
    {
        session away(broker, "late", false);
        ASSERT_EQ(away.subscribe("late/#", 2), 2);
        ASSERT_TRUE(away.send_packet(0xE0, {}));
        EXPECT_TRUE(away.wait_closed());
    }
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("late/1", "one", 1, 1));
    expect_packet(pub, 0x40, u16(1));
    ASSERT_TRUE(pub.publish("late/2", "two", 2, 2));
    expect_packet(pub, 0x50, u16(2));
    ASSERT_TRUE(pub.send_packet(0x62, u16(2)));
    expect_packet(pub, 0x70, u16(2));
    std::this_thread::sleep_for(3100ms);  // longer than the retry interval

    session back(broker, "late", false);
    const auto first = back.recv_publish();
    const auto second = back.recv_publish();
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_FALSE(first->dup || second->dup);
    // Within the interval nothing comes again; after it both come once, marked.
    EXPECT_TRUE(back.silent_for(1500ms));
    const auto again = back.recv_publish(3s);
    const auto again_too = back.recv_publish(1s);
    ASSERT_TRUE(again.has_value() && again_too.has_value());
    EXPECT_TRUE(again->dup && again_too->dup);
    EXPECT_EQ(again->mid, first->mid);
    EXPECT_EQ(again_too->mid, second->mid);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, inflight_two_and_held_one) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_inflight_messages 2\nmax_queued_messages 1\n"));
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("l", 1), 1);
    session pub(broker, "pub");
    for (int i = 1; i <= 4; i++) {
        ASSERT_TRUE(pub.publish("l", std::to_string(i), 1, static_cast<std::uint16_t>(i)));
        expect_packet(pub, 0x40, u16(static_cast<std::uint16_t>(i)));
    }
    const auto one = sub.recv_publish();
    const auto two = sub.recv_publish();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->payload, "1");
    EXPECT_EQ(two->payload, "2");
    EXPECT_TRUE(sub.silent_for(300ms));  // the third is held, the fourth dropped
    ASSERT_TRUE(sub.send_packet(0x40, u16(one->mid)));
    const auto three = sub.recv_publish();
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->payload, "3");
    ASSERT_TRUE(sub.send_packet(0x40, u16(two->mid)));
    ASSERT_TRUE(sub.send_packet(0x40, u16(three->mid)));
    EXPECT_TRUE(sub.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// QoS 1 PUBLISH packets to one topic, mids first to first + count - 1, as one write.
static bytes publish_burst(const std::string &topic, std::uint16_t first, int count) {
    bytes burst;
    for (int i = 0; i < count; i++) {
        const auto mid = static_cast<std::uint16_t>(first + i);
        const std::string payload = std::to_string(mid);
        const bytes body = cat({str(topic), u16(mid), bytes(payload.begin(), payload.end())});
        const bytes length = encode_length(static_cast<std::uint32_t>(body.size()));
        burst.push_back(0x32);
        burst.insert(burst.end(), length.begin(), length.end());
        burst.insert(burst.end(), body.begin(), body.end());
    }
    return burst;
}

// Without a bound on held lists, a publisher that outruns a subscriber which still
// acknowledges is read no further until the backlog shrinks; nothing is lost and the
// order holds. A subscriber that acknowledges nothing, or the publisher itself, holds
// nobody back.
TEST(routing, a_lagging_subscriber_holds_back_its_publisher) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_inflight_messages 2\nmax_queued_messages 0\n"));
    // Twenty deliveries behind a window of 2: the subscriber lags.
    constexpr int burst = 20;
    const auto expect_acks = [](raw_client &pub, std::uint16_t first, int count) {
        for (int i = 0; i < count; i++)
            expect_packet(pub, 0x40, u16(static_cast<std::uint16_t>(first + i)));
    };

    session pub(broker, "pub");
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("lag", 1), 1);
    ASSERT_TRUE(pub.publish("lag", "1", 1, 1));
    expect_acks(pub, 1, 1);
    const auto first = sub.recv_publish();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(sub.send_packet(0x40, u16(first->mid)));  // it acknowledges: it lags, it is not stuck
    round_trip(sub);
    ASSERT_TRUE(pub.send(publish_burst("lag", 2, burst)));
    expect_acks(pub, 2, burst);  // read before the backlog was known
    // One more acknowledgement just before: the subscriber is plainly still at work.
    const auto second = sub.recv_publish();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payload, "2");
    ASSERT_TRUE(sub.send_packet(0x40, u16(second->mid)));
    ASSERT_TRUE(pub.send_packet(0xC0, {}));
    EXPECT_TRUE(pub.silent_for(300ms));  // its PINGREQ waits in the socket
    for (int i = 1; i < burst; i++) {
        const auto got = sub.recv_publish();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->payload, std::to_string(2 + i));
        ASSERT_TRUE(sub.send_packet(0x40, u16(got->mid)));
    }
    expect_packet(pub, 0xD0, {});
    EXPECT_TRUE(sub.silent_for(100ms));

    // One that never acknowledged a delivery holds nobody back; an acknowledgement of
    // an identifier nothing waits on is none.
    session stuck(broker, "stuck");
    ASSERT_EQ(stuck.subscribe("stuck", 1), 1);
    ASSERT_TRUE(stuck.send_packet(0x40, u16(4242)));
    round_trip(stuck);
    ASSERT_TRUE(pub.send(publish_burst("stuck", 100, burst)));
    expect_acks(pub, 100, burst);
    ASSERT_TRUE(pub.send_packet(0xC0, {}));
    const auto answer = pub.recv_packet(700ms);  // a hold would last a second or more
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->header, 0xD0);

    // Nor does a publisher that lags behind its own subscription: it could not read its
    // acknowledgements.
    ASSERT_EQ(pub.subscribe("self", 1, 200), 1);
    ASSERT_TRUE(pub.publish("self", "s", 1, 201));
    std::optional<std::uint16_t> own;
    for (int i = 0; i < 2; i++) {
        const auto got = pub.recv_packet();
        ASSERT_TRUE(got.has_value());
        if (got->type() == 0x30) own = parse_publish(*got)->mid;
    }
    ASSERT_TRUE(own.has_value());
    ASSERT_TRUE(pub.send_packet(0x40, u16(*own)));
    ASSERT_TRUE(pub.send(publish_burst("self", 300, burst)));
    ASSERT_TRUE(pub.send_packet(0xC0, {}));
    bool answered = false;
    // Its acknowledgements and the two deliveries of its window come first.
    for (int i = 0; i < burst + 3 && !answered; i++) {
        const auto got = pub.recv_packet(700ms);
        ASSERT_TRUE(got.has_value()) << "nothing after " << i << " packets";
        answered = got->type() == 0xD0;
    }
    EXPECT_TRUE(answered);
    EXPECT_EQ(broker.stop(), 0);
}

// A publisher held back for longer than its keepalive allows is not timed out for the
// silence the broker made: it is timed again from when the broker reads it again.
TEST(routing, a_publisher_held_back_past_its_keepalive_stays_connected) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_inflight_messages 2\nmax_queued_messages 0\n"));
    session pub(broker, "pub", true, 1);  // timed out after 1.5 s of silence
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("slow", 1), 1);
    ASSERT_TRUE(pub.publish("slow", "0", 1, 1));
    expect_packet(pub, 0x40, u16(1));
    const auto first = sub.recv_publish();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(sub.send_packet(0x40, u16(first->mid)));
    constexpr int burst = 20;
    ASSERT_TRUE(pub.send(publish_burst("slow", 2, burst)));
    for (int i = 0; i < burst; i++)
        expect_packet(pub, 0x40, u16(static_cast<std::uint16_t>(2 + i)));
    // The subscriber takes one delivery every 300 ms: it lags, and still acknowledges,
    // for longer than the publisher's keepalive. The publisher pings as a client with a
    // keepalive of 1 s does, and nothing of it is read.
    int taken = 0;
    int pings = 0;
    for (const auto until = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < until;) {
        const auto got = sub.recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, std::to_string(2 + taken++));
        ASSERT_TRUE(sub.send_packet(0x40, u16(got->mid)));
        ASSERT_TRUE(pub.send_packet(0xC0, {}));
        pings++;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LT(taken, burst);
    while (taken < burst) {
        const auto got = sub.recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->payload, std::to_string(2 + taken++));
        ASSERT_TRUE(sub.send_packet(0x40, u16(got->mid)));
    }
    for (int i = 0; i < pings; i++)
        expect_packet(pub, 0xD0, {});
    round_trip(pub);
    EXPECT_EQ(broker.err().find("Client pub has exceeded timeout"), std::string::npos) << broker.err();
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, retained_set_replace_clear_and_wildcards) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("a/b", "old", 1, 1, true));
    expect_packet(pub, 0x40, u16(1));
    ASSERT_TRUE(pub.publish("a/b", "new", 2, 2, true));
    expect_packet(pub, 0x50, u16(2));
    ASSERT_TRUE(pub.send_packet(0x62, u16(2)));
    expect_packet(pub, 0x70, u16(2));
    ASSERT_TRUE(pub.publish("a", "top", 0, 0, true));

    struct row {
        std::string filter;
        int qos;
        std::vector<std::string> payloads;
        int delivered_qos;
    };
    const row rows[] = {
        {"a/b", 0, {"new"}, 0},      {"a/+", 2, {"new"}, 2}, {"+/b", 1, {"new"}, 1},
        {"#", 2, {"top", "new"}, 2}, {"a/#", 2, {"new"}, 2}, {"+", 2, {"top"}, 0},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        session sub(broker, "r" + std::to_string(n++));
        ASSERT_EQ(sub.subscribe(r.filter, r.qos), r.qos);
        for (const std::string &payload : r.payloads) {
            const auto got = sub.recv_publish();
            ASSERT_TRUE(got.has_value());
            EXPECT_TRUE(got->retain);
            EXPECT_EQ(got->payload, payload);
            if (payload == "new") {
                EXPECT_EQ(got->qos, r.delivered_qos);
            }
            if (got->qos == 0) {
                EXPECT_EQ(got->mid, 0);
            } else if (got->qos == 1) {
                ASSERT_TRUE(sub.send_packet(0x40, u16(got->mid)));
            } else {
                ASSERT_TRUE(sub.send_packet(0x50, u16(got->mid)));
                expect_packet(sub, 0x62, u16(got->mid));
                ASSERT_TRUE(sub.send_packet(0x70, u16(got->mid)));
            }
        }
        EXPECT_TRUE(sub.silent_for(200ms));
    }

    // An empty retained payload clears the slot, and is still delivered live.
    session live(broker, "live");
    ASSERT_EQ(live.subscribe("a/b", 0), 0);
    const auto retained = live.recv_publish();
    ASSERT_TRUE(retained.has_value());
    ASSERT_TRUE(pub.publish("a/b", "", 0, 0, true));
    const auto cleared = live.recv_publish();
    ASSERT_TRUE(cleared.has_value());
    EXPECT_FALSE(cleared->retain);
    EXPECT_EQ(cleared->payload, "");
    session late(broker, "late");
    ASSERT_EQ(late.subscribe("a/b", 0), 0);
    EXPECT_TRUE(late.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, persistent_session_gets_what_was_queued_while_away) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    {
        session away(broker, "away", false);
        ASSERT_EQ(away.subscribe("p", 1), 1);
        ASSERT_TRUE(away.send_packet(0xE0, {}));
        EXPECT_TRUE(away.wait_closed());
    }
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("p", "while away", 1, 5));
    expect_packet(pub, 0x40, u16(5));
    session back(broker, "away", false);
    const auto got = back.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "while away");
    EXPECT_EQ(got->qos, 1);
    ASSERT_TRUE(back.send_packet(0x40, u16(got->mid)));

    // With the clean-session flag the subscription is gone.
    {
        session clean(broker, "away", true);
        ASSERT_TRUE(clean.send_packet(0xE0, {}));
        EXPECT_TRUE(clean.wait_closed());
    }
    ASSERT_TRUE(pub.publish("p", "nobody", 1, 6));
    expect_packet(pub, 0x40, u16(6));
    session again(broker, "away", false);
    EXPECT_TRUE(again.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, will_is_published_on_an_unclean_end_and_not_after_disconnect) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session watcher(broker, "watcher");
    ASSERT_EQ(watcher.subscribe("will/#", 0), 0);
    const std::string binary_will("\x01\x00\x02last", 7);
    for (bool disconnect_first : {true, false}) {
        SCOPED_TRACE(disconnect_first);
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        const bytes body = cat({connect_body("mortal", 0x06, 60), str("will/mortal"), str(binary_will)});
        ASSERT_TRUE(client.send_packet(0x10, body));
        expect_packet(client, 0x20, {0x00, 0x00});
        if (disconnect_first) {
            ASSERT_TRUE(client.send_packet(0xE0, {}));
        }
        client.close_now();
        if (disconnect_first) {
            EXPECT_TRUE(watcher.silent_for(500ms));
        } else {
            const auto will = watcher.recv_publish();
            ASSERT_TRUE(will.has_value());
            EXPECT_EQ(will->topic, "will/mortal");
            EXPECT_EQ(will->payload, binary_will);  // the whole binary payload, zero byte included
        }
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, build_topics_reach_a_late_sys_subscriber_and_every_statistic_is_published) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\n"));
    session sub(broker, "sys");
    ASSERT_EQ(sub.subscribe("$SYS/#", 0), 0);
    std::set<std::string> topics;
    std::string version;
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline && topics.size() < 19) {
        const auto got = sub.recv_publish(1s);
        if (!got) continue;
        topics.insert(got->topic);
        if (got->topic == "$SYS/broker/version") {
            version = got->payload;
        }
    }
    EXPECT_EQ(version, "kestrelix version 0.12");
    for (const char *topic :
         {"$SYS/broker/version", "$SYS/broker/timestamp", "$SYS/broker/changeset", "$SYS/broker/uptime",
          "$SYS/broker/messages/stored", "$SYS/broker/clients/total", "$SYS/broker/clients/inactive",
          "$SYS/broker/heap/current size", "$SYS/broker/heap/maximum size", "$SYS/broker/messages/received",
          "$SYS/broker/messages/sent", "$SYS/broker/bytes/received", "$SYS/broker/bytes/sent",
          "$SYS/broker/messages/dropped", "$SYS/broker/clients/connected", "$SYS/broker/clients/persistent",
          "$SYS/broker/subscriptions/count", "$SYS/broker/retained messages/count", "$SYS/broker/bytes/queued"}) {
        EXPECT_TRUE(topics.count(topic)) << topic;
    }
    // "#" does not see $SYS.
    session hash(broker, "hash");
    ASSERT_EQ(hash.subscribe("#", 0), 0);
    EXPECT_TRUE(hash.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, log_lines_on_topics) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_dest topic\nlog_dest stderr\n"));
    session sub(broker, "logs");
    ASSERT_EQ(sub.subscribe("$SYS/broker/log/#", 2), 2);
    raw_client other;
    ASSERT_TRUE(other.connect_tcp(broker.port));
    std::optional<publication> line;
    for (int i = 0; i < 10 && !(line && line->payload.rfind("New connection from", 0) == 0); i++) {
        line = sub.recv_publish();
        if (line && line->qos == 2) {
            ASSERT_TRUE(sub.send_packet(0x50, u16(line->mid)));
        }
    }
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->topic, "$SYS/broker/log/N");
    EXPECT_EQ(line->payload, "New connection from 127.0.0.1.");
    EXPECT_EQ(line->qos, 2);
    EXPECT_FALSE(line->retain);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, mount_points_on_publish_and_subscribe) {
    broker_process broker;
    const int mounted_port = free_port();
    ASSERT_TRUE(broker.start("listener " + std::to_string(mounted_port) + " 127.0.0.1\nmount_point m/\n"));
    raw_client inside;
    ASSERT_TRUE(inside.connect_tcp(mounted_port));
    ASSERT_EQ(inside.mqtt_connect("inside"), 0);
    ASSERT_EQ(inside.subscribe("t", 0), 0);
    session outside(broker, "outside");
    ASSERT_EQ(outside.subscribe("m/t", 0), 0);

    raw_client publisher;
    ASSERT_TRUE(publisher.connect_tcp(mounted_port));
    ASSERT_EQ(publisher.mqtt_connect("mounted-pub"), 0);
    ASSERT_TRUE(publisher.publish("t", "hi"));
    const auto in = inside.recv_publish();
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->topic, "t");
    const auto out = outside.recv_publish();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->topic, "m/t");
    EXPECT_EQ(broker.stop(), 0);
}

// A will is a publication of its client like any other: it goes out under the mount
// point of the listener the client came in on, at every level, and a delayed one too,
// although its connection (and with it the listener) is gone by then.
TEST(routing, a_will_stays_under_its_listeners_mount_point) {
    broker_process broker;
    const int mounted_port = free_port();
    ASSERT_TRUE(broker.start("listener " + std::to_string(mounted_port) + " 127.0.0.1\nmount_point tenantA/\n"));
    raw_client inside;
    ASSERT_TRUE(inside.connect_tcp(mounted_port));
    ASSERT_EQ(inside.mqtt_connect("inside"), 0);
    ASSERT_EQ(inside.subscribe("outside/#", 0), 0);
    session unmounted(broker, "unmounted");
    ASSERT_EQ(unmounted.subscribe("outside/#", 0, 1), 0);
    ASSERT_EQ(unmounted.subscribe("tenantA/#", 0, 2), 0);

    const bytes will = cat({str("outside/secret"), str("gone")});
    struct row {
        const char *name;
        bytes connect;
    };
    const row rows[] = {
        {"3.1", cat({connect_body("w31", 0x06, 60), will})},
        {"3.1.1", cat({connect_body("w311", 0x06, 60, "MQTT", 4), will})},
        {"5", connect5_body("w5", 0x06, 60, {}, cat({props({}), will}))},
        {"5 with a will delay",
         connect5_body("w5d", 0x04, 60, prop_u32(0x11, 60), cat({props(prop_u32(0x18, 1)), will}))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        raw_client lost;
        ASSERT_TRUE(lost.connect_tcp(mounted_port));
        ASSERT_TRUE(lost.send_packet(0x10, r.connect));
        const auto connack = lost.recv_packet();
        ASSERT_TRUE(connack.has_value());
        ASSERT_EQ(connack->header, 0x20);
        lost.close_now();
        const auto in = inside.recv_publish(3s);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->topic, "outside/secret");
        const auto out = unmounted.recv_publish(1s);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->topic, "tenantA/outside/secret");
        EXPECT_TRUE(unmounted.silent_for(100ms));
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, unsubscribe_on_a_mount_point_listener_removes_the_mounted_filter) {
    broker_process broker;
    const int mounted_port = free_port();
    ASSERT_TRUE(broker.start("listener " + std::to_string(mounted_port) + " 127.0.0.1\nmount_point m/\n"));
    struct level {
        const char *name;
        bytes connect;
    };
    const level levels[] = {
        {"3.1", connect_body("inside", 0x02, 60)},
        {"3.1.1", connect_body("inside", 0x02, 60, "MQTT", 4)},
    };
    raw_client publisher;
    ASSERT_TRUE(publisher.connect_tcp(mounted_port));
    ASSERT_EQ(publisher.mqtt_connect("mounted-pub"), 0);
    for (const level &l : levels) {
        SCOPED_TRACE(l.name);
        raw_client inside;
        ASSERT_TRUE(inside.connect_tcp(mounted_port));
        ASSERT_TRUE(inside.send_packet(0x10, l.connect));
        expect_packet(inside, 0x20, {0, 0});
        ASSERT_EQ(inside.subscribe("t", 0, 1), 0);
        ASSERT_EQ(inside.subscribe("u//v/", 0, 2), 0);  // stored as m/u/v
        ASSERT_EQ(inside.subscribe("w", 0, 3), 0);
        // The same filters as subscribed, in one UNSUBSCRIBE; "w" stays.
        ASSERT_TRUE(inside.send_packet(0xA2, cat({u16(4), str("t"), str("u//v/")})));
        expect_packet(inside, 0xB0, u16(4));
        ASSERT_TRUE(publisher.publish("t", "gone"));
        ASSERT_TRUE(publisher.publish("u/v", "gone"));
        ASSERT_TRUE(publisher.publish("w", "kept"));
        const auto first = inside.recv_publish();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->topic, "w");
        EXPECT_EQ(first->payload, "kept");
        round_trip(inside);
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(routing, sigusr2_prints_the_subscription_tree) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 3600\n"));
    session sub(broker, "tree");
    ASSERT_EQ(sub.subscribe("a", 2), 2);
    broker.signal(SIGUSR2);
    // The root is an empty line, the three top-level nodes are indented by two spaces,
    // a subscriber shows as " (identifier, qos)" and a retained message as " (r)".
    EXPECT_TRUE(broker.wait_for_out("\n  \n    a (tree, 2)\n  /\n  $SYS\n    broker\n      version (r)\n"))
        << broker.out();
    EXPECT_EQ(broker.stop(), 0);
}
