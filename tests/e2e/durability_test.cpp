// What the broker acknowledged survives its death: brokers killed with SIGKILL at
// random instants under QoS 1 and 2 load, and power cuts simulated by cutting the
// journal back to what its last fdatasync made safe, then started again on the same
// files. Every publication acknowledged before the end reaches every persistent
// subscriber, QoS 2 ones exactly once, and the subscriptions and retained messages
// acknowledged are there.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

constexpr int publisher_count = 8;
constexpr int subscriber_count = 2;

// The test's side of the persistent subscribers: it lives across the broker's deaths,
// as a real client's state would. A QoS 2 PUBLISH whose identifier has been answered
// with PUBREC and not released yet is the same publication again.
struct subscriber_state {
    std::mutex lock;
    std::map<std::string, int> received;  // payload: times delivered to the application
    std::set<std::uint16_t> unreleased;   // QoS 2 identifiers between PUBREC and PUBREL
    std::set<std::string> extra_topics;   // e/<n> filters whose SUBACK came
    std::string asked;                    // the filter of the SUBSCRIBE of identifier 3 in flight
};

struct shared_results {
    std::mutex lock;
    std::map<std::string, int> acknowledged;  // payload: its QoS, for every PUBACK or PUBCOMP seen
    std::map<std::string, int> retained;      // r/<publisher>: the highest number acknowledged
};

// Reads deliveries until the connection ends or stop is set, answering each as a
// client must.
void drain(raw_client &client, subscriber_state &state, const std::atomic<bool> &stop) {
    while (!stop) {
        auto p = client.recv_packet(50ms);
        if (!p) {
            if (client.fd < 0) return;
            continue;
        }
        if (p->type() == 0x30) {
            const auto pub = parse_publish(*p);
            if (!pub) return;
            std::lock_guard<std::mutex> guard(state.lock);
            if (pub->qos == 1) {
                state.received[pub->payload]++;
                (void)client.send_packet(0x40, u16(pub->mid));
            } else if (pub->qos == 2) {
                if (state.unreleased.insert(pub->mid).second) state.received[pub->payload]++;
                (void)client.send_packet(0x50, u16(pub->mid));
            }
        } else if (p->type() == 0x90 && p->mid_at(0) == 3 && p->body.size() == 3 && p->body[2] == 1) {
            std::lock_guard<std::mutex> guard(state.lock);
            state.extra_topics.insert(state.asked);
        } else if (p->type() == 0x60) {
            const std::uint16_t mid = p->mid_at(0);
            {
                std::lock_guard<std::mutex> guard(state.lock);
                state.unreleased.erase(mid);
            }
            (void)client.send_packet(0x70, u16(mid));
        }
    }
}

// Publishes QoS 1 and 2 messages one after the other until the broker goes; a message
// counts as acknowledged once its PUBACK or PUBCOMP is read.
void publish_until_gone(int port, int publisher, int cycle, shared_results &results, const std::atomic<bool> &stop) {
    raw_client client;
    const std::string id = "pub" + std::to_string(publisher);
    if (!client.connect_tcp(port) || client.mqtt_connect(id, true) != 0) return;
    for (std::uint16_t mid = 1; !stop; mid++) {
        const int qos = 1 + (mid + publisher) % 2;
        const std::string payload = id + "-" + std::to_string(cycle) + "-" + std::to_string(mid);
        // Every fourth message also replaces the publisher's retained message.
        const bool retain = mid % 4 == 0;
        const std::string topic = retain ? "r/" + id : "d/" + id;
        if (!client.publish(topic, payload, qos, mid, retain)) return;
        auto ack = client.recv_packet(2s);
        if (!ack) return;
        if (qos == 2) {
            if (ack->type() != 0x50 || !client.send_packet(0x62, u16(mid))) return;
            ack = client.recv_packet(2s);
            if (!ack || ack->type() != 0x70) return;
        } else if (ack->type() != 0x40) {
            return;
        }
        std::lock_guard<std::mutex> guard(results.lock);
        if (!retain) results.acknowledged[payload] = qos;
        if (retain) results.retained[topic] = cycle * 100000 + mid;
    }
}

// A persistent subscriber comes back: its session must be there (session present is
// not told at 3.1, so the subscription is checked by what it receives at the end).
bool reconnect(raw_client &client, int port, int index) {
    return client.connect_tcp(port) && client.mqtt_connect("sub" + std::to_string(index), false) == 0;
}

std::uint64_t last_synced_length(const std::string &log) {
    std::istringstream lines(read_file(log));
    std::uint64_t length = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) length = std::stoull(line);
    }
    return length;
}

// A power cut keeps what the last completed fdatasync made safe, and of the writes
// after it any prefix: the journal is cut back to a random length in between.
void cut_power(const broker_process &broker, const std::string &log, std::mt19937 &random) {
    const std::string journal = broker.path("kestrelix.db.journal");
    std::error_code error;
    const auto size = std::filesystem::file_size(journal, error);
    if (error) return;
    const std::uint64_t synced = std::min<std::uint64_t>(last_synced_length(log), size);
    const std::uint64_t kept = synced + std::uniform_int_distribution<std::uint64_t>(0, size - synced)(random);
    std::filesystem::resize_file(journal, kept);
}

void run_cycles(int cycles, bool power_cut, const std::string &sync = "pass") {
    std::mt19937 random(std::random_device{}());
    SCOPED_TRACE(std::string(power_cut ? "power cuts" : "kill -9") + ", persistence_sync " + sync);
    broker_process broker;
    const std::string cut_log = broker.path("syncs.log");
    if (power_cut) ::setenv("KX_TEST_POWER_CUT_LOG", cut_log.c_str(), 1);
    const std::string config = "persistence true\npersistence_location " + broker.path("") +
                               "\nmax_queued_messages 0\nmax_inflight_messages 20\npersistence_sync " + sync + "\n";
    ASSERT_TRUE(broker.start(config)) << broker.err();

    subscriber_state subscribers[subscriber_count];
    shared_results results;
    for (int s = 0; s < subscriber_count; s++) {
        raw_client client;
        ASSERT_TRUE(reconnect(client, broker.port, s));
        ASSERT_EQ(client.subscribe("d/#", 2), 2);
        ASSERT_EQ(client.subscribe("e/first", 1, 2), 1);
        subscribers[s].extra_topics.insert("e/first");
    }

    for (int cycle = 1; cycle <= cycles; cycle++) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        raw_client clients[subscriber_count];
        for (int s = 0; s < subscriber_count; s++) {
            ASSERT_TRUE(reconnect(clients[s], broker.port, s)) << broker.err();
            // One subscription more each cycle, recorded once its SUBACK came, which
            // may follow the deliveries that waited for the session.
            subscribers[s].asked = "e/" + std::to_string(cycle);
            ASSERT_TRUE(clients[s].send_packet(0x82, cat({u16(3), str(subscribers[s].asked), {1}})));
            threads.emplace_back([&, s] { drain(clients[s], subscribers[s], stop); });
        }
        for (int p = 0; p < publisher_count; p++) {
            threads.emplace_back([&, p] { publish_until_gone(broker.port, p, cycle, results, stop); });
        }
        const auto run_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 150)(random));
        // Now and then a save runs at a random instant: the kill may meet it half done.
        if (cycle % 3 == 0) {
            std::this_thread::sleep_for(run_for / 2);
            broker.signal(SIGUSR1);
            std::this_thread::sleep_for(run_for / 2);
        } else {
            std::this_thread::sleep_for(run_for);
        }
        broker.signal(SIGKILL);
        (void)broker.wait_exit();
        stop = true;
        for (auto &thread : threads)
            thread.join();
        if (power_cut) cut_power(broker, cut_log, random);
        ASSERT_TRUE(broker.start(config)) << broker.err();
        ASSERT_EQ(broker.err().find("Error"), std::string::npos) << broker.err();
    }

    // The end: every subscriber drains what waits for it; then one message to each of
    // its acknowledged extra subscriptions must arrive.
    raw_client clients[subscriber_count];
    for (int s = 0; s < subscriber_count; s++)
        ASSERT_TRUE(reconnect(clients[s], broker.port, s));
    {
        raw_client publisher;
        ASSERT_TRUE(publisher.connect_tcp(broker.port));
        ASSERT_EQ(publisher.mqtt_connect("final", true), 0);
        std::set<std::string> extras;
        for (const auto &state : subscribers)
            extras.insert(state.extra_topics.begin(), state.extra_topics.end());
        std::uint16_t mid = 1;
        for (const auto &topic : extras) {
            ASSERT_TRUE(publisher.publish(topic, "check " + topic, 1, mid++));
            const auto ack = publisher.recv_packet();
            ASSERT_TRUE(ack && ack->type() == 0x40);
        }
    }
    for (int s = 0; s < subscriber_count; s++) {
        std::atomic<bool> stop{false};
        std::thread reader([&] { drain(clients[s], subscribers[s], stop); });
        // Done once nothing has come for a while.
        std::size_t seen = 0;
        for (;;) {
            std::this_thread::sleep_for(700ms);
            std::lock_guard<std::mutex> guard(subscribers[s].lock);
            std::size_t now = 0;
            for (const auto &[payload, count] : subscribers[s].received)
                now += static_cast<std::size_t>(count);
            if (now == seen) break;
            seen = now;
        }
        stop = true;
        reader.join();
    }

    std::size_t acknowledged_qos2 = 0;
    for (int s = 0; s < subscriber_count; s++) {
        SCOPED_TRACE("subscriber " + std::to_string(s));
        const auto &received = subscribers[s].received;
        int lost = 0;
        int doubled = 0;
        for (const auto &[payload, qos] : results.acknowledged) {
            const auto it = received.find(payload);
            if (it == received.end()) {
                if (lost++ < 5) ADD_FAILURE() << "acknowledged and lost: " << payload;
            }
            if (qos == 2) acknowledged_qos2++;
        }
        for (const auto &[payload, count] : received) {
            const auto it = results.acknowledged.find(payload);
            const bool qos2 = it != results.acknowledged.end() ? it->second == 2 : false;
            if (qos2 && count > 1 && doubled++ < 5)
                ADD_FAILURE() << "QoS 2 delivered " << count << " times: " << payload;
        }
        EXPECT_EQ(lost, 0) << "of " << results.acknowledged.size() << " acknowledged";
        EXPECT_EQ(doubled, 0);
        for (const auto &topic : subscribers[s].extra_topics) {
            EXPECT_EQ(received.count("check " + topic), 1u) << "subscription lost: " << topic;
        }
    }
    EXPECT_GT(results.acknowledged.size(), static_cast<std::size_t>(cycles)) << "the load hardly ran";
    EXPECT_GT(acknowledged_qos2, 0u);
    std::printf("%d cycles: %zu publications acknowledged (%zu at QoS 2)\n", cycles, results.acknowledged.size(),
                acknowledged_qos2 / subscriber_count);

    // Each publisher's retained message is the last one acknowledged, or a later one
    // that was stored but not acknowledged when the broker went.
    raw_client late;
    ASSERT_TRUE(late.connect_tcp(broker.port));
    ASSERT_EQ(late.mqtt_connect("late", true), 0);
    ASSERT_EQ(late.subscribe("r/#", 1), 1);
    std::map<std::string, int> newest;
    while (const auto got = late.recv_publish(700ms)) {
        EXPECT_TRUE(got->retain);
        const auto dash = got->payload.find('-');
        const auto second = got->payload.find('-', dash + 1);
        newest[got->topic] = std::stoi(got->payload.substr(dash + 1, second - dash - 1)) * 100000 +
                             std::stoi(got->payload.substr(second + 1));
    }
    for (const auto &[topic, number] : results.retained) {
        EXPECT_GE(newest[topic], number) << topic << ": an older retained message than the one acknowledged";
    }
    EXPECT_EQ(broker.stop(), 0);
    if (power_cut) ::unsetenv("KX_TEST_POWER_CUT_LOG");
}

}  // namespace

TEST(durability, acknowledged_state_survives_kill_9_at_random_instants_slow) { run_cycles(100, false); }

TEST(durability, acknowledged_state_survives_power_cuts_that_drop_unsynced_writes_slow) { run_cycles(100, true); }

// With interval the acknowledgements wait for the write only: a crash of the broker
// alone still loses none of them.
TEST(durability, interval_sync_loses_nothing_acknowledged_to_kill_9_slow) { run_cycles(30, false, "interval 50"); }

// Only the answers a sync confirms wait for it: on a disk slowed to a second a sync, a
// QoS 0 publication of another client crosses the broker at once while the PUBACK of a
// QoS 1 one stored for a persistent session waits for its sync.
TEST(durability, only_the_acknowledgements_wait_for_a_slow_sync) {
    ::setenv("KX_TEST_SYNC_DELAY_MS", "1000", 1);
    broker_process broker;
    const bool started = broker.start("persistence true\npersistence_location " + broker.dir + "/\n");
    ::unsetenv("KX_TEST_SYNC_DELAY_MS");
    ASSERT_TRUE(started);
    {
        raw_client keeper;
        ASSERT_TRUE(keeper.connect_tcp(broker.port));
        ASSERT_EQ(keeper.mqtt_connect("keeper", false), 0);
        ASSERT_EQ(keeper.subscribe("kept/t", 1), 1);  // its SUBACK waits for a sync too
        keeper.close_now();
    }
    raw_client listener;
    ASSERT_TRUE(listener.connect_tcp(broker.port));
    ASSERT_EQ(listener.mqtt_connect("listener"), 0);
    ASSERT_EQ(listener.subscribe("fast/t", 0), 0);
    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    raw_client other;
    ASSERT_TRUE(other.connect_tcp(broker.port));
    ASSERT_EQ(other.mqtt_connect("other"), 0);

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(pub.publish("kept/t", "kept", 1, 1));
    std::this_thread::sleep_for(50ms);  // its record is written and its sync under way
    const auto fast_sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.publish("fast/t", "now", 0));
    const auto fast = listener.recv_publish(3s);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(fast->payload, "now");
    EXPECT_LT(std::chrono::steady_clock::now() - fast_sent, 500ms);
    const auto ack = pub.recv_packet(5s);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->type(), 0x40);  // PUBACK
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 1000ms);
    EXPECT_EQ(broker.stop(), 0);
}
