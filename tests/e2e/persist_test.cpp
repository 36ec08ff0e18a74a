// The persistence file end to end: what a restart brings back, the save on SIGUSR1 and
// its file, and brokers killed in the middle of their saves that must still start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

// The broker's own directory holds the file, so each test has a fresh one.
std::string persist_config(const broker_process &broker, const std::string &extra = "") {
    return "persistence true\npersistence_location " + broker.path("") + "\n" + extra;
}

std::string db_path(const broker_process &broker) { return broker.path("kestrelix.db"); }

// Starts (again) on the same directory and configuration and checks that it restored
// without complaint.
::testing::AssertionResult restart(broker_process &broker, const std::string &config) {
    if (!broker.start(config)) return ::testing::AssertionFailure() << "no start: " << broker.err();
    if (broker.err().find("Error") != std::string::npos) return ::testing::AssertionFailure() << broker.err();
    return ::testing::AssertionSuccess();
}

// The persistent client "away" subscribes to p/q and leaves, so that what is published
// there waits in its list.
void leave_subscribed(const broker_process &broker, int qos) {
    session away(broker, "away", false);
    ASSERT_EQ(away.subscribe("p/q", qos), qos);
    ASSERT_TRUE(away.send_packet(0xE0, {}));
    EXPECT_TRUE(away.wait_closed());
}

}  // namespace

TEST(persist, a_persistent_session_gets_its_queued_message_after_a_restart) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    ASSERT_NO_FATAL_FAILURE(leave_subscribed(broker, 1));
    {
        session pub(broker, "pub");
        ASSERT_TRUE(pub.publish("p/q", "while away", 1, 5));
        expect_packet(pub, 0x40, u16(5));
    }
    EXPECT_EQ(broker.stop(), 0);
    EXPECT_NE(broker.err().find("Saving in-memory database to " + db_path(broker) + "."), std::string::npos)
        << broker.err();

    ASSERT_TRUE(restart(broker, config));
    session back(broker, "away", false);
    const auto got = back.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "p/q");
    EXPECT_EQ(got->payload, "while away");
    EXPECT_EQ(got->qos, 1);
    ASSERT_TRUE(back.send_packet(0x40, u16(got->mid)));
    round_trip(back);
    EXPECT_TRUE(back.silent_for(300ms));

    // The subscription came back as well, not only the message.
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("p/q", "live", 1, 6));
    expect_packet(pub, 0x40, u16(6));
    const auto live = back.recv_publish();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->payload, "live");
    ASSERT_TRUE(back.send_packet(0x40, u16(live->mid)));
    // The broker must have the acknowledgement before it stops, or it rightly keeps
    // the message for another try.
    round_trip(back);
    back.close_now();

    // Acknowledged before the next save, neither message comes back again.
    EXPECT_EQ(broker.stop(), 0);
    ASSERT_TRUE(restart(broker, config));
    session again(broker, "away", false);
    const auto stale = again.recv_packet(300ms);
    EXPECT_FALSE(stale.has_value()) << "header " << int(stale ? stale->header : 0) << " body size "
                                    << (stale ? stale->body.size() : 0);
    EXPECT_EQ(broker.stop(), 0);
}

// With persistence on, the broker's stop ends every level-5 connection as a lost one:
// a will without a delay goes out before the final save, a delayed one (and one already
// pending) is saved with its due time and goes out on time after the restart, unless its
// client is back first. A 3.1.1 client's will is neither published nor kept at shutdown.
TEST(persist, wills_due_at_shutdown_go_out_and_delayed_ones_outlast_the_restart) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    {
        session watcher(broker, "watcher", false);
        ASSERT_EQ(watcher.subscribe("w/#", 1), 1);
        ASSERT_TRUE(watcher.send_packet(0xE0, {}));
        EXPECT_TRUE(watcher.wait_closed());
    }
    // A level-5 CONNECT with a QoS 1 will on w/<id>, its delay, and a session of a minute.
    const auto connect5_with_will = [](const std::string &id, std::uint32_t delay) {
        return connect5_body(id, 0x0C, 60, prop_u32(0x11, 60),
                             cat({props(delay ? prop_u32(0x18, delay) : bytes{}), str("w/" + id), str("gone")}));
    };
    struct client {
        std::string id;
        bytes connect;
        bool lost_before;  // its connection is lost before the stop
    };
    const client clients[] = {
        {"now", connect5_with_will("now", 0), false},
        {"later", connect5_with_will("later", 2), false},
        {"pending", connect5_with_will("pending", 2), true},
        {"back", connect5_with_will("back", 3), false},
        {"old", cat({connect_body("old", 0x0C, 60, "MQTT", 4), str("w/old"), str("gone")}), false},
    };
    raw_client connections[std::size(clients)];
    for (std::size_t i = 0; i < std::size(clients); i++) {
        SCOPED_TRACE(clients[i].id);
        ASSERT_TRUE(connections[i].connect_tcp(broker.port));
        ASSERT_TRUE(connections[i].send_packet(0x10, clients[i].connect));
        const auto connack = connections[i].recv_packet();
        ASSERT_TRUE(connack.has_value());
        ASSERT_EQ(connack->header, 0x20);
        if (clients[i].lost_before) connections[i].close_now();
    }
    ASSERT_TRUE(broker.wait_for_err("Socket read error on client pending"));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(broker.stop(), 0);

    ASSERT_TRUE(restart(broker, config));
    session5 back(broker, "back", 0x00, prop_u32(0x11, 60));
    EXPECT_TRUE(back.connack.session_present);
    raw_client live;
    ASSERT_TRUE(live.connect_tcp(broker.port));
    ASSERT_EQ(live.mqtt_connect("live"), 0);
    ASSERT_EQ(live.subscribe("w/#", 0), 0);
    // The delayed ones come at the time they were due, whatever the restart took: never
    // before it, and not a whole delay after the restart (the upper bound leaves room for
    // a sanitized broker on a small, busy machine).
    std::set<std::string> delayed;
    for (int i = 0; i < 2; i++) {
        const auto will = live.recv_publish(4s);
        ASSERT_TRUE(will.has_value());
        delayed.insert(will->topic);
        const auto after = std::chrono::steady_clock::now() - stopped;
        EXPECT_GE(after, 1900ms) << will->topic;
        EXPECT_LE(after, 3500ms) << will->topic;
    }
    EXPECT_EQ(delayed, (std::set<std::string>{"w/later", "w/pending"}));
    EXPECT_TRUE(live.silent_for(1500ms));  // w/back is due 3 s after the stop: cancelled

    // The persistent subscriber has every will that went out: the one of the shutdown,
    // kept by the final save, and the two after the restart.
    session watcher(broker, "watcher", false);
    std::set<std::string> kept;
    for (int i = 0; i < 3; i++) {
        const auto will = watcher.recv_publish();
        ASSERT_TRUE(will.has_value());
        kept.insert(will->topic);
        ASSERT_TRUE(watcher.send_packet(0x40, u16(will->mid)));
    }
    EXPECT_EQ(kept, (std::set<std::string>{"w/now", "w/later", "w/pending"}));
    EXPECT_TRUE(watcher.silent_for(200ms));
    EXPECT_EQ(broker.stop(), 0);
}

// Deliveries queued after a restart must not reuse the identifiers of the restored
// ones: the client would take one PUBACK for two messages, or drop one as a repeat.
TEST(persist, deliveries_after_a_restart_carry_ids_apart_from_the_restored_ones) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    ASSERT_NO_FATAL_FAILURE(leave_subscribed(broker, 2));
    auto publish_two = [&broker](std::uint16_t first_mid) {
        session pub(broker, "pub");
        for (std::uint16_t mid = first_mid; mid < first_mid + 2; mid++) {
            ASSERT_TRUE(pub.publish("p/q", "m" + std::to_string(mid), 1, mid));
            expect_packet(pub, 0x40, u16(mid));
        }
    };
    publish_two(1);
    EXPECT_EQ(broker.stop(), 0);

    ASSERT_TRUE(restart(broker, config));
    publish_two(3);
    session back(broker, "away", false);
    std::set<std::uint16_t> mids;
    std::set<std::string> payloads;
    for (int i = 0; i < 4; i++) {
        const auto got = back.recv_publish();
        ASSERT_TRUE(got.has_value()) << i;
        mids.insert(got->mid);
        payloads.insert(got->payload);
    }
    EXPECT_EQ(mids.size(), 4u) << "two pending deliveries share an identifier";
    EXPECT_EQ(payloads, (std::set<std::string>{"m1", "m2", "m3", "m4"}));
    // Each acknowledgement ends its own delivery: none comes back after a retry pass.
    for (const std::uint16_t mid : mids)
        ASSERT_TRUE(back.send_packet(0x40, u16(mid)));
    round_trip(back);
    back.close_now();
    EXPECT_EQ(broker.stop(), 0);
    ASSERT_TRUE(restart(broker, config));
    session again(broker, "away", false);
    EXPECT_TRUE(again.silent_for(300ms)) << "an acknowledged delivery was kept";
    EXPECT_EQ(broker.stop(), 0);
}

TEST(persist, retained_messages_survive_a_restart_and_a_cleared_one_stays_cleared) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    {
        session pub(broker, "pub");
        ASSERT_TRUE(pub.publish("r/kept", "kept", 1, 1, true));
        expect_packet(pub, 0x40, u16(1));
        ASSERT_TRUE(pub.publish("r/gone", "gone", 1, 2, true));
        expect_packet(pub, 0x40, u16(2));
        ASSERT_TRUE(pub.publish("r/gone", "", 1, 3, true));
        expect_packet(pub, 0x40, u16(3));
    }
    EXPECT_EQ(broker.stop(), 0);

    ASSERT_TRUE(restart(broker, config));
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("r/#", 0), 0);
    const auto got = sub.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "r/kept");
    EXPECT_EQ(got->payload, "kept");
    EXPECT_TRUE(got->retain);
    EXPECT_TRUE(sub.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

namespace {

// Every retained message a new "#" subscriber gets, as "topic=payload", each with the
// retain flag checked.
std::multiset<std::string> retained_for_everything(const broker_process &broker) {
    session sub(broker, "everything");
    EXPECT_EQ(sub.subscribe("#", 0), 0);
    std::multiset<std::string> got;
    while (const auto p = sub.recv_publish(300ms)) {
        EXPECT_TRUE(p->retain) << p->topic;
        got.insert(p->topic + "=" + p->payload);
    }
    return got;
}

}  // namespace

// Wildcard levels of the tree keep a copy of the retained messages that matched them,
// and "#" stops matching at a "#" level once a filter goes on below it, so such a copy
// can be older than its topic's own message, or outlive its clearing. A new subscriber
// still gets each topic's current message once, live and after a restart.
TEST(persist, retained_messages_next_to_wildcard_levels_come_back_once_and_current) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    {
        session watch(broker, "watch", false);  // its filters come back with the restart
        ASSERT_EQ(watch.subscribe("+/b", 0), 0);
        ASSERT_EQ(watch.subscribe("a/#", 0, 2), 0);
        // Each filter of the shape below has a client of its own, which stays connected
        // and reads nothing.
        std::vector<std::unique_ptr<session>> holders;
        const auto hold = [&](const std::string &filter) {
            holders.push_back(std::make_unique<session>(broker, "hold" + std::to_string(holders.size())));
            ASSERT_EQ(holders.back()->subscribe(filter, 0), 0) << filter;
        };
        session pub(broker, "pub");
        std::uint16_t mid = 0;
        const auto retain = [&](const std::string &topic, const std::string &payload) {
            ASSERT_TRUE(pub.publish(topic, payload, 1, ++mid, true));
            expect_packet(pub, 0x40, u16(mid));
        };
        retain("a/b", "one");
        // x/#'s copy outlives the clearing of x/y.
        hold("x/#");
        retain("x/y", "old");
        hold("x/#/z");
        retain("x/y", "");
        // k/#'s copy is older than k/v's own message, and comes after it in the tree.
        retain("k/v", "first");
        hold("k/#");
        retain("k/v", "old");
        hold("k/#/z");
        retain("k/v", "new");

        const std::multiset<std::string> live = retained_for_everything(broker);
        EXPECT_EQ(live, (std::multiset<std::string>{"a/b=one", "k/v=new"}));
        EXPECT_EQ(broker.stop(), 0);
    }

    ASSERT_TRUE(restart(broker, config));
    EXPECT_EQ(retained_for_everything(broker), (std::multiset<std::string>{"a/b=one", "k/v=new"}));
    // A second round trip keeps it so.
    EXPECT_EQ(broker.stop(), 0);
    ASSERT_TRUE(restart(broker, config));
    EXPECT_EQ(retained_for_everything(broker), (std::multiset<std::string>{"a/b=one", "k/v=new"}));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(persist, sigusr1_writes_a_private_file_that_restores) {
    broker_process broker;
    // No autosave: neither the loop nor the shutdown writes the file, only the signal.
    const std::string config = persist_config(broker, "autosave_interval 0\n");
    ASSERT_TRUE(broker.start(config));
    {
        session pub(broker, "pub");
        ASSERT_TRUE(pub.publish("s/t", "saved on request", 1, 1, true));
        expect_packet(pub, 0x40, u16(1));
    }
    EXPECT_FALSE(std::filesystem::exists(db_path(broker)));
    broker.signal(SIGUSR1);
    ASSERT_TRUE(broker.wait_for_err("Saving in-memory database to " + db_path(broker) + "."));
    // The line comes before the write; the file appears whole, by rename.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(db_path(broker)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    struct stat info {};
    ASSERT_EQ(stat(db_path(broker).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string content = read_file(db_path(broker));
    const std::string magic("\x00\xB5\x00kestrelix db", 15);
    ASSERT_GE(content.size(), magic.size());
    EXPECT_EQ(content.substr(0, magic.size()), magic);
    EXPECT_NE(content.find("saved on request"), std::string::npos);
    EXPECT_EQ(broker.stop(), 0);
    EXPECT_EQ(broker.count_err("Saving in-memory database"), 1) << "saved without being asked";

    ASSERT_TRUE(restart(broker, config));
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("s/t", 0), 0);
    const auto got = sub.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "saved on request");
    EXPECT_TRUE(got->retain);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(persist, a_broker_killed_while_saving_always_leaves_a_file_that_restores) {
    broker_process broker;
    const std::string config = persist_config(broker, "autosave_interval 1\nstore_clean_interval 1\n");
    // A failure replays with the seed it prints: KX_KILL_SEED=<seed>.
    const char *given_seed = std::getenv("KX_KILL_SEED");
    const unsigned seed =
        given_seed ? static_cast<unsigned>(std::strtoul(given_seed, nullptr, 10)) : std::random_device{}();
    std::printf("kill test seed: %u (KX_KILL_SEED=%u replays it)\n", seed, seed);
    SCOPED_TRACE("KX_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int topic_count = 300;
    // Large enough that a save takes a while, so that some kills land inside one.
    const std::string filler(600, 'x');
    int saves = 0;
    std::uint64_t serial = 0;

    ASSERT_TRUE(restart(broker, config));
    // Every topic retained and on disk first, so that each kill has a file to lose and
    // the end can count every topic.
    {
        session pub(broker, "pub");
        for (int i = 0; i < topic_count; i++) {
            serial++;
            const std::string topic = "s/" + std::to_string(i);
            ASSERT_TRUE(pub.publish(topic, topic + " " + std::to_string(serial) + " " + filler, 1, 1, true));
            expect_packet(pub, 0x40, u16(1));
        }
    }
    broker.signal(SIGUSR1);
    const auto saved_deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(db_path(broker)) && std::chrono::steady_clock::now() < saved_deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(db_path(broker)));

    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        raw_client pub;
        ASSERT_TRUE(pub.connect_tcp(broker.port));
        ASSERT_EQ(pub.mqtt_connect("pub"), 0);
        const auto publish_for = std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2500)(random));
        const auto until = std::chrono::steady_clock::now() + publish_for;
        const int saves_before = broker.count_err("Saving in-memory database");
        while (std::chrono::steady_clock::now() < until) {
            serial++;
            const std::string topic = "s/" + std::to_string(serial % topic_count);
            if (!pub.publish(topic, topic + " " + std::to_string(serial) + " " + filler, 0, 0, true)) break;
            if (serial % 64 == 0) std::this_thread::sleep_for(1ms);
        }
        // Every other round waits for a save to begin and kills right inside it.
        if (round % 2 == 1) {
            const auto save_deadline = std::chrono::steady_clock::now() + 4s;
            while (broker.count_err("Saving in-memory database") == saves_before &&
                   std::chrono::steady_clock::now() < save_deadline) {
                serial++;
                const std::string topic = "s/" + std::to_string(serial % topic_count);
                if (!pub.publish(topic, topic + " " + std::to_string(serial) + " " + filler, 0, 0, true)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
        }
        saves += broker.count_err("Saving in-memory database") - saves_before;
        broker.signal(SIGKILL);
        EXPECT_EQ(broker.wait_exit(), 128 + SIGKILL);
        ASSERT_TRUE(restart(broker, config));
    }
    EXPECT_GT(saves, 0) << "no save ever started: the kills tested nothing";

    // A temporary file left by a kill is never read in place of the database.
    broker.signal(SIGKILL);
    EXPECT_EQ(broker.wait_exit(), 128 + SIGKILL);
    broker.write_file("kestrelix.db.tmp", "not a database");
    ASSERT_TRUE(restart(broker, config));

    // What came back is whole: every retained payload belongs to its own topic.
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("s/#", 0), 0);
    std::set<std::string> topics;
    while (const auto got = sub.recv_publish(500ms)) {
        EXPECT_TRUE(got->retain);
        EXPECT_EQ(got->payload.rfind(got->topic + " ", 0), 0u) << got->topic;
        EXPECT_EQ(got->payload.size() - got->payload.rfind(' ') - 1, filler.size()) << got->topic;
        EXPECT_TRUE(topics.insert(got->topic).second) << "twice: " << got->topic;
    }
    EXPECT_EQ(topics.size(), static_cast<std::size_t>(topic_count));
    EXPECT_EQ(broker.stop(), 0);

    const std::set<std::string> allowed = {"kestrelix.conf",
                                           "stdout.log",
                                           "stderr.log",
                                           "kestrelix.db",
                                           "kestrelix.db.tmp",
                                           "kestrelix.db.journal",
                                           "kestrelix.db.journal.tmp"};
    for (const auto &entry : std::filesystem::directory_iterator(broker.dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(allowed.count(name)) << "leftover file " << name;
    }
}

// Root writes through any permission bits, but not into a directory that has become a
// regular file.
TEST(persist, a_failed_final_save_exits_1_and_names_the_file) {
    broker_process broker;
    const std::string location = broker.path("state");
    std::filesystem::create_directory(location);
    ASSERT_TRUE(broker.start("persistence true\npersistence_location " + location + "/\n"));
    // The start-up check left nothing behind; the journal waits for the first change.
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(location))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"kestrelix.db.journal"});
    std::filesystem::remove_all(location);
    broker.write_file("state", "now a plain file\n");
    EXPECT_EQ(broker.stop(), 1);
    EXPECT_NE(broker.err().find("Error: Unable to save in-memory database to " + location +
                                "/kestrelix.db: Not a directory."),
              std::string::npos)
        << broker.err();
}

TEST(persist, start_up_stops_when_the_file_cannot_be_written) {
    broker_process broker;
    const std::string location = broker.path("missing/");
    EXPECT_FALSE(broker.start("persistence true\npersistence_location " + location + "\n"));
    EXPECT_EQ(broker.wait_exit(), 1);
    EXPECT_NE(broker.err().find("Error: Unable to save in-memory database to " + location +
                                "kestrelix.db: No such file or directory."),
              std::string::npos)
        << broker.err();
    EXPECT_FALSE(std::filesystem::exists(location));
}

// A file damaged after its save (cut where a chunk ends, or one byte of a message
// changed) stops the start-up with the offset of the damage and stays byte for byte as
// it was, so nothing of it is lost to an empty state; kestrelix-db check says the same.
TEST(persist, a_damaged_file_stops_start_up_and_is_left_as_it_was) {
    broker_process broker;
    const std::string config = persist_config(broker);
    ASSERT_TRUE(broker.start(config));
    ASSERT_NO_FATAL_FAILURE(leave_subscribed(broker, 1));
    {
        session pub(broker, "pub");
        ASSERT_TRUE(pub.publish("p/q", "inflight-1", 1, 5));
        expect_packet(pub, 0x40, u16(5));
        ASSERT_TRUE(pub.publish("r/kept", "retained-1", 0, 0, true));
        round_trip(pub);
    }
    EXPECT_EQ(broker.stop(), 0);
    const std::string whole = read_file(db_path(broker));
    const std::size_t payload_at = whole.find("inflight-1");
    ASSERT_NE(payload_at, std::string::npos);
    const std::string end_at = std::to_string(whole.size() - 18);  // the end chunk, last of every save

    std::string flipped = whole;
    flipped[payload_at + 2] ^= 0x20;  // "inflight-1" becomes "inFlight-1"
    struct row {
        const char *name;
        std::string file;
        std::string damage;
    };
    const row rows[] = {
        {"cut where the end chunk begins", whole.substr(0, whole.size() - 18),
         " is damaged at offset " + end_at + " (the file ends without its end chunk)."},
        {"a byte of a payload changed", flipped, " is damaged at offset " + end_at + " (checksum mismatch)."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker.write_file("kestrelix.db", r.file);
        const std::string line = "Error: The persistence file " + db_path(broker) + r.damage;
        EXPECT_FALSE(broker.start(config));
        EXPECT_EQ(broker.wait_exit(), 1);
        EXPECT_NE(broker.err().find(line), std::string::npos) << broker.err();
        EXPECT_NE(broker.err().find("Error: Couldn't open database."), std::string::npos) << broker.err();
        EXPECT_EQ(read_file(db_path(broker)), r.file);
        EXPECT_FALSE(std::filesystem::exists(db_path(broker) + ".tmp"));

        const run_result check = run_program(KX_DB_TOOL, {"check", db_path(broker)}, broker.dir);
        EXPECT_EQ(check.exit_code, 1);
        EXPECT_NE(check.err.find(line), std::string::npos) << check.err;
        EXPECT_EQ(check.out, "");
    }
    // The file as it was saved still brings everything back.
    broker.write_file("kestrelix.db", whole);
    ASSERT_TRUE(restart(broker, config));
    session back(broker, "away", false);
    const auto got = back.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "inflight-1");
    back.close_now();
    EXPECT_EQ(broker.stop(), 0);
}
