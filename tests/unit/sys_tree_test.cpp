// The statistics topics: what the first update publishes, what a later one repeats,
// and when nothing is due.
#include <ctime>
#include <map>
#include <regex>

#include "net.h"
#include "routing_fixture.h"
#include "send.h"
#include "sys_tree.h"

namespace {

// Each test starts with one client, the watcher, already subscribed to the whole statistics tree.
// It has no socket, so an update stays in its queue, where published() reads and empties it.
struct sys_tree : routing_fixture {
    client_context *watcher_ = nullptr;

    void SetUp() override {
        routing_fixture::SetUp();
        // The statistics code remembers across calls what it last published. Without the reset,
        // figures equal to those of an earlier test would be left out and the first update would
        // not be a first one.
        mqtt3_sys_tree_reset();
        watcher_ = client("watcher");
        // MQTT delivers at the lower of the publish and subscription QoS, so subscribing at 2 lets
        // published() see that the statistics themselves go out at 2.
        subscribe(watcher_, "$SYS/#", 2);
    }

    // Topic and payload of every statistic queued to the watcher since the last call.
    std::map<std::string, std::string> published() {
        std::map<std::string, std::string> out;
        for (const auto &entry : entries_of(watcher_)) {
            EXPECT_EQ(entry.qos, 2);
            EXPECT_EQ(out.count(entry.topic), 0u) << entry.topic;
            out[entry.topic] = entry.payload;
        }
        EXPECT_EQ(mqtt3_db_client_messages_clear(watcher_), rc_success);
        return out;
    }
};

// The size of this list is compared with the first update, so a new statistic has to be added here
// too.
const char *const all_topics[] = {
    "$SYS/broker/uptime",
    "$SYS/broker/messages/stored",
    "$SYS/broker/clients/total",
    "$SYS/broker/clients/inactive",
    "$SYS/broker/heap/current size",
    "$SYS/broker/heap/maximum size",
    "$SYS/broker/messages/received",
    "$SYS/broker/messages/sent",
    "$SYS/broker/bytes/received",
    "$SYS/broker/bytes/sent",
    "$SYS/broker/messages/dropped",
    "$SYS/broker/clients/connected",
    "$SYS/broker/clients/persistent",
    "$SYS/broker/subscriptions/count",
    "$SYS/broker/retained messages/count",
    "$SYS/broker/bytes/queued",
};

TEST_F(sys_tree, first_update_publishes_every_topic_then_only_what_changed) {
    client_context *online = client("online", true);
    // A PUBACK is four bytes, two of fixed header and two of message id, which gives the + 4 in
    // the bytes queued below.
    ASSERT_EQ(mqtt3_send_puback(online, 1), rc_success);  // waits in its output queue
    watcher_->core.clean_session_flag = 0;                // a stored session, though without a socket
    const std::time_t start = std::time(nullptr) - 42;
    // The clock may tick during the update, so it is read on both sides and either figure is
    // accepted: normally 42 seconds, or 43 if a second passed.
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(mqtt3_sys_publish_stats(&db_, 10, start), rc_success);
    const std::time_t after = std::time(nullptr);

    const auto first = published();
    ASSERT_EQ(first.size(), std::size(all_topics));
    for (const char *topic : all_topics)
        EXPECT_EQ(first.count(topic), 1u) << topic;
    const std::string uptime = first.at("$SYS/broker/uptime");
    EXPECT_TRUE(uptime == std::to_string(before - start) + " seconds" ||
                uptime == std::to_string(after - start) + " seconds")
        << uptime;
    EXPECT_EQ(first.at("$SYS/broker/messages/stored"), "1");  // the uptime itself, stored just before
    EXPECT_EQ(first.at("$SYS/broker/clients/total"), "2");
    EXPECT_EQ(first.at("$SYS/broker/clients/inactive"), "1");
    const std::regex heap_figure("[0-9]+ bytes");
    EXPECT_TRUE(std::regex_match(first.at("$SYS/broker/heap/current size"), heap_figure));
    EXPECT_TRUE(std::regex_match(first.at("$SYS/broker/heap/maximum size"), heap_figure));
    // The counters are read again after the update, so these five lines hold because queueing to
    // the socketless watcher moves none of them.
    EXPECT_EQ(first.at("$SYS/broker/messages/received"), std::to_string(mqtt3_stat_msgs_received()));
    EXPECT_EQ(first.at("$SYS/broker/messages/sent"), std::to_string(mqtt3_stat_msgs_sent()));
    EXPECT_EQ(first.at("$SYS/broker/bytes/received"), std::to_string(mqtt3_stat_bytes_received()));
    EXPECT_EQ(first.at("$SYS/broker/bytes/sent"), std::to_string(mqtt3_stat_bytes_sent()));
    EXPECT_EQ(first.at("$SYS/broker/messages/dropped"), std::to_string(mqtt3_stat_msgs_dropped()));
    EXPECT_EQ(first.at("$SYS/broker/clients/connected"), "1");
    EXPECT_EQ(first.at("$SYS/broker/clients/persistent"), "1");
    EXPECT_EQ(first.at("$SYS/broker/subscriptions/count"), "1");
    // Every statistic before it is a retained message of its own.
    EXPECT_EQ(first.at("$SYS/broker/retained messages/count"), "14");
    EXPECT_EQ(first.at("$SYS/broker/bytes/queued"), std::to_string(sizeof(packet_buffer) + 4));

    // Not due again within the interval.
    EXPECT_EQ(mqtt3_sys_publish_stats(&db_, 10, start), rc_success);
    EXPECT_TRUE(published().empty());

    // The first update stored sixteen messages, retained them and grew the heap;
    // nothing else moved.
    mqtt3_sys_publish_stats_now(&db_, start + 100, start);
    const auto second = published();
    EXPECT_EQ(second.at("$SYS/broker/uptime"), "100 seconds");
    // Sixteen from the first update plus the new uptime, which is stored before this figure is
    // taken. The first uptime still counts although a newer one has replaced it.
    EXPECT_EQ(second.at("$SYS/broker/messages/stored"), "17");
    EXPECT_EQ(second.at("$SYS/broker/retained messages/count"), "16");
    EXPECT_EQ(second.count("$SYS/broker/heap/current size"), 1u);
    for (const auto &[topic, payload] : second) {
        EXPECT_TRUE(topic == "$SYS/broker/uptime" || topic == "$SYS/broker/messages/stored" ||
                    topic == "$SYS/broker/heap/current size" || topic == "$SYS/broker/heap/maximum size" ||
                    topic == "$SYS/broker/retained messages/count")
            << topic << " repeated";
    }

    // A client going away shows in the client counts, and what waited for it is gone.
    mqtt3_context_cleanup(&db_, db_.clients[1], true);
    db_.clients[1] = nullptr;
    mqtt3_sys_publish_stats_now(&db_, start + 101, start);
    const auto third = published();
    EXPECT_EQ(third.at("$SYS/broker/clients/total"), "1");
    // The watcher is still the one inactive and the one persistent client; both figures stay at 1,
    // and an unchanged figure is not published.
    EXPECT_EQ(third.count("$SYS/broker/clients/inactive"), 0u);
    EXPECT_EQ(third.at("$SYS/broker/clients/connected"), "0");
    EXPECT_EQ(third.count("$SYS/broker/clients/persistent"), 0u);
    EXPECT_EQ(third.at("$SYS/broker/bytes/queued"), "0");
}

TEST_F(sys_tree, statistics_are_retained_for_later_subscribers) {
    // Both times are passed in, so the wall clock plays no part: 1000 - 990 gives the 10 seconds
    // expected below.
    mqtt3_sys_publish_stats_now(&db_, 1000, 990);
    (void)published();
    client_context *late = client("late");
    ASSERT_EQ(mqtt3_retain_queue(&db_, late, "$SYS/broker/uptime", 0), rc_success);
    const auto got = entries_of(late);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "10 seconds");
    EXPECT_EQ(got[0].retain, 1);
}

TEST_F(sys_tree, interval_zero_publishes_nothing) {
    EXPECT_EQ(mqtt3_sys_publish_stats(&db_, 0, std::time(nullptr)), rc_success);
    EXPECT_TRUE(published().empty());
    // Interval zero switches off even a first update, which would otherwise be due: nothing
    // reaches the message store either.
    EXPECT_EQ(db_.store_count, 0);
}

}  // namespace
