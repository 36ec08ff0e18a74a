// Bridges between two brokers on loopback: which patterns cross which way, QoS 1 and 2
// without loss, the identifier the remote sees, a remote that refuses, misbehaves or
// goes away, and a foreign broker (aedes) at the other end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_client.h"
#include "session.h"

using namespace kx_test;

namespace {

// Configuration lines for a broker whose log the test searches for single packets, such as a
// received SUBSCRIBE or PUBLISH. Each line ends in a newline, so further settings can be appended
// directly.
const std::string debug_log =
    "log_type debug\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";

// The buffer is zeroed and its last byte withheld from gethostname, so even a name that fills it
// stays terminated. A failure is recorded in the running test, which continues with whatever the
// buffer holds.
std::string host_name() {
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof(host) - 1), 0);
    return host;
}

// The identifier of a bridge without clientid: host name, dot, bridge name.
std::string bridge_id(const std::string &name) { return host_name() + "." + name; }

// The text in lines is appended as it is, so each setting in it must bring its own newline. For
// example, ("b", 1884, "topic t/# out\n") gives a connection line, an address line and the topic
// line. Callers put the block behind the broker's general settings.
std::string bridge_block(const std::string &name, int port, const std::string &lines) {
    return "connection " + name + "\naddress 127.0.0.1:" + std::to_string(port) + "\n" + lines;
}

// Answers what a client owes for one incoming packet: PUBACK or PUBREC for a
// publication, PUBCOMP for a PUBREL. The publication, when it was one.
std::optional<publication> answer(raw_client &client, const packet &p) {
    // type() leaves out the flag bits, so one comparison matches a publication at any QoS. No
    // packet identifier is remembered: a PUBLISH that is sent twice is returned twice, which is
    // how a duplicate becomes visible to the callers' counts.
    if (p.type() == 0x30) {
        auto pub = parse_publish(p);
        if (!pub) return std::nullopt;
        if (pub->qos == 1) client.send_packet(0x40, u16(pub->mid));
        // At QoS 2 this is only the first half. The publication is handed back now, and the
        // PUBCOMP follows from a later call, when the PUBREL comes in. At QoS 0 neither line sends
        // anything.
        if (pub->qos == 2) client.send_packet(0x50, u16(pub->mid));
        return pub;
    }
    // The two bytes of a PUBREL are its packet identifier, so the body can be returned unchanged
    // as the PUBCOMP. Any other packet is dropped without an answer.
    if (p.type() == 0x60 && p.body.size() == 2) client.send_packet(0x70, p.body);
    return std::nullopt;
}

// A subscriber whose packets are read and acknowledged on its own thread, so that a
// broker never has to hold back deliveries while the test publishes.
class collector {
  public:
    // The client is borrowed and must outlive the collector. From here on the thread reads every
    // packet of that connection, so the test must no longer call recv_packet on it itself; a reply
    // it waited for could be taken by the thread.
    explicit collector(raw_client &client) : client_(client), thread_([this] { run(); }) {}
    ~collector() {
        // The flag has to be set before the join, or run would never return. The thread sees it
        // once its current receive is over, which waits 20 ms when nothing arrives.
        stop_ = true;
        thread_.join();
    }
    collector(const collector &) = delete;
    collector &operator=(const collector &) = delete;

    // Returns a copy made under the lock, so callers can loop over it while the thread goes on
    // appending.
    std::vector<publication> got() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    // Counts exact matches in a snapshot. The number can still grow afterwards, so a check for
    // "exactly one" or "none" needs a pause before it in which a wrong copy could arrive.
    int count(const std::string &topic, const std::string &payload) {
        int n = 0;
        for (const publication &p : got())
            n += p.topic == topic && p.payload == payload;
        return n;
    }
    int count_topic(const std::string &topic) {
        int n = 0;
        for (const publication &p : got())
            n += p.topic == topic;
        return n;
    }
    int total() { return static_cast<int>(got().size()); }
    // Returns at the first matching copy and says nothing about repeats; those are checked with
    // count. A message that arrived before the call is found at once.
    bool wait_for(const std::string &topic, const std::string &payload, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (count(topic, payload) > 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

  private:
    void run() {
        while (!stop_) {
            // The short timeout bounds how long the loop goes without looking at stop_ on a quiet
            // connection.
            const auto p = client_.recv_packet(20ms);
            if (!p) continue;
            // The acknowledgement goes out before the publication is stored, and outside the lock.
            // Once a test sees a message in got(), its PUBACK or PUBREC has therefore already been
            // handed to the client for sending.
            if (auto pub = answer(client_, *p)) {
                std::lock_guard<std::mutex> lock(mutex_);
                got_.push_back(*pub);
            }
        }
    }
    raw_client &client_;
    std::mutex mutex_;
    std::vector<publication> got_;
    std::atomic<bool> stop_{false};
    // Declared last because members are constructed in this order: the thread starts using the
    // mutex, the list and the stop flag immediately, so they must exist before it.
    std::thread thread_;
};

// Publishes and completes the publisher's side of the exchange before returning.
bool publish_acked(raw_client &client, const std::string &topic, const std::string &payload, int qos,
                   std::uint16_t mid) {
    if (!client.publish(topic, payload, qos, mid)) return false;
    if (qos == 0) return true;
    // The next packet on the connection is taken to be the reply. The client must therefore have
    // no subscription of its own, since a delivered publication would be mistaken for the
    // acknowledgement and fail the call.
    auto reply = client.recv_packet();
    if (!reply || reply->body.size() != 2 || reply->mid_at(0) != mid) return false;
    if (qos == 1) return reply->header == 0x40;
    // PUBREL must carry the flag bits 0010, hence 0x62 and not 0x60. With mid 7 the QoS 2 exchange
    // runs: PUBLISH, 0x50 with 00 07 back, 0x62 with 00 07 out, 0x70 with 00 07 back.
    if (reply->header != 0x50 || !client.send_packet(0x62, u16(mid))) return false;
    reply = client.recv_packet();
    return reply && reply->header == 0x70 && reply->body == u16(mid);
}

// A client connected, subscribed and collecting, or a publisher.
struct peer {
    raw_client client;
    // Declared after client and so destroyed before it: the collector's thread has ended by the
    // time the connection it reads goes away. It stays null for a peer that only publishes.
    std::unique_ptr<collector> inbox;

    bool connect(int port, const std::string &id) { return client.connect_tcp(port) && client.mqtt_connect(id) == 0; }
    bool subscribe(int port, const std::string &id, const std::string &filter) {
        // Asks for QoS 2 and insists that it is granted, so that deliveries are not downgraded on
        // their last hop. The SUBACK must be read here, before the collector takes over the
        // connection.
        if (!connect(port, id) || client.subscribe(filter, 2) != 2) return false;
        inbox = std::make_unique<collector>(client);
        return true;
    }
};

// Lines of the log that mention both texts.
int lines_with(const std::string &log, const std::string &a, const std::string &b) {
    std::istringstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // The comparison yields 0 or 1, so a line counts once however often the texts occur in it,
        // and their order does not matter.
        n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    }
    return n;
}

// A local client still served: a ping is answered and a publication comes back.
void expect_local_clients_served(int port) {
    // A failed ASSERT leaves only this helper. The calling test records the failure and goes on to
    // its own remaining checks.
    raw_client client;
    ASSERT_TRUE(client.connect_tcp(port));
    ASSERT_EQ(client.mqtt_connect("local-check"), 0);
    ASSERT_EQ(client.subscribe("local/check", 0), 0);
    ASSERT_TRUE(client.publish("local/check", "still here"));
    const auto pub = client.recv_publish();
    ASSERT_TRUE(pub.has_value());
    EXPECT_EQ(pub->payload, "still here");
    // 0xC0 with an empty body is a PINGREQ and 0xD0 its answer. The publication has already been
    // read at this point, so the next packet can be expected to be the pong.
    ASSERT_TRUE(client.send_packet(0xC0, {}));
    const auto pong = client.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);
}

}  // namespace

TEST(bridge, one_bridge_carries_out_in_and_both_patterns_their_own_way) {
    // The remote has to run first: its port is written into the local broker's configuration, and
    // the bridge is set up from that when the local broker starts.
    broker_process remote;
    ASSERT_TRUE(remote.start(debug_log));
    broker_process local;
    ASSERT_TRUE(
        local.start(debug_log + bridge_block("b", remote.port, "topic out/# out\ntopic in/# in\ntopic both/# both\n")));
    const std::string id = bridge_id("b");
    EXPECT_TRUE(local.wait_for_err("Connecting bridge b\n"));
    ASSERT_TRUE(remote.wait_for_err("New client connected from 127.0.0.1 as " + id + ".\n"));

    // One SUBSCRIBE per in or both pattern, at QoS 2, in configuration order.
    ASSERT_TRUE(remote.wait_for_err("\tboth/# (QoS 2)\n"));
    // One snapshot is searched for both positions, so they can be compared. It is taken after
    // both/#, the last pattern expected, was logged, when the line for in/# must already be there.
    const std::string remote_log = remote.err();
    EXPECT_EQ(remote.count_err("Received SUBSCRIBE from " + id + "\n"), 2);
    const std::size_t in_at = remote_log.find("Received SUBSCRIBE from " + id + "\n\tin/# (QoS 2)\n");
    const std::size_t both_at = remote_log.find("Received SUBSCRIBE from " + id + "\n\tboth/# (QoS 2)\n");
    EXPECT_NE(in_at, std::string::npos) << remote_log;
    EXPECT_NE(both_at, std::string::npos) << remote_log;
    EXPECT_LT(in_at, both_at);
    // An out pattern needs no subscription at the remote, because the bridge itself publishes
    // those messages there.
    EXPECT_EQ(remote_log.find("\tout/#"), std::string::npos);

    // Both subscribers take "#", so they see each message on their broker, including one that
    // crossed against its pattern. The payload, "l" or "r", tells on which side it was published.
    peer local_sub, remote_sub, local_pub, remote_pub;
    ASSERT_TRUE(local_sub.subscribe(local.port, "local-sub", "#"));
    ASSERT_TRUE(remote_sub.subscribe(remote.port, "remote-sub", "#"));
    ASSERT_TRUE(local_pub.connect(local.port, "local-pub"));
    ASSERT_TRUE(remote_pub.connect(remote.port, "remote-pub"));

    // The patterns that must not cross go first: anything that wrongly crossed would
    // arrive before the last message, which is waited for.
    std::uint16_t mid = 1;
    for (const char *topic : {"in/l", "out/l", "both/l"}) {
        ASSERT_TRUE(publish_acked(local_pub.client, topic, "l", 1, mid++));
    }
    for (const char *topic : {"out/r", "in/r", "both/r"}) {
        ASSERT_TRUE(publish_acked(remote_pub.client, topic, "r", 1, mid++));
    }
    ASSERT_TRUE(remote_sub.inbox->wait_for("both/l", "l"));
    ASSERT_TRUE(remote_sub.inbox->wait_for("both/r", "r"));
    ASSERT_TRUE(local_sub.inbox->wait_for("both/r", "r"));
    ASSERT_TRUE(local_sub.inbox->wait_for("in/r", "r"));
    std::this_thread::sleep_for(500ms);  // room for a wrong copy to show up

    // Of the three topics published locally, out/l and both/l must reach the remote and in/l must
    // stay. In the other direction in/r and both/r cross and out/r stays.
    EXPECT_EQ(remote_sub.inbox->count("out/l", "l"), 1);
    EXPECT_EQ(remote_sub.inbox->count("in/l", "l"), 0);
    EXPECT_EQ(local_sub.inbox->count("out/r", "r"), 0);
    EXPECT_EQ(local_sub.inbox->count("in/r", "r"), 1);
    EXPECT_EQ(local_sub.inbox->count("both/r", "r"), 1);
    // What came in over the bridge is not sent back over it: the remote never hears of
    // its own publication again, and its subscriber gets it once.
    EXPECT_EQ(remote_sub.inbox->count("both/r", "r"), 1);
    EXPECT_EQ(lines_with(remote.err(), "Received PUBLISH from " + id + " (", "'both/r'"), 0);
    EXPECT_EQ(lines_with(remote.err(), "Received PUBLISH from " + id + " (", "'both/l'"), 1);

    // The local broker stops first, so the bridge does not see its remote vanish and start on a
    // reconnect during the shutdown.
    EXPECT_EQ(local.stop(), 0);
    EXPECT_EQ(remote.stop(), 0);
}

TEST(bridge, qos_1_and_2_cross_both_ways_without_loss) {
    broker_process remote;
    ASSERT_TRUE(remote.start());
    broker_process local;
    ASSERT_TRUE(local.start(bridge_block("q", remote.port, "topic up/# out\ntopic down/# in\n")));
    const std::string id = bridge_id("q");
    ASSERT_TRUE(remote.wait_for_err("New client connected from 127.0.0.1 as " + id + ".\n"));

    peer local_sub, remote_sub, local_pub, remote_pub;
    ASSERT_TRUE(local_sub.subscribe(local.port, "local-sub", "down/#"));
    ASSERT_TRUE(remote_sub.subscribe(remote.port, "remote-sub", "up/#"));
    ASSERT_TRUE(local_pub.connect(local.port, "local-pub"));
    ASSERT_TRUE(remote_pub.connect(remote.port, "remote-pub"));
    // The SUBSCRIBE for down/# follows the CONNACK: wait until a probe crosses.
    const auto probe_deadline = std::chrono::steady_clock::now() + 10s;
    // Probes go out at QoS 0 because the early ones may find no subscription and are allowed to
    // vanish. They have a topic of their own and do not disturb the per-topic counts below.
    while (local_sub.inbox->count_topic("down/probe") == 0 && std::chrono::steady_clock::now() < probe_deadline) {
        ASSERT_TRUE(publish_acked(remote_pub.client, "down/probe", "p", 0, 0));
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(local_sub.inbox->count_topic("down/probe"), 0);

    constexpr int messages = 200;
    struct direction {
        const char *name;
        peer &publisher;
        peer &subscriber;
        const char *prefix;
    };
    const direction directions[] = {{"out", local_pub, remote_sub, "up/"}, {"in", remote_pub, local_sub, "down/"}};
    for (const direction &d : directions) {
        // Each combination of direction and QoS gets its own topic, such as up/q1 or down/q2, so
        // late arrivals from one round are not counted in the next.
        for (int qos : {1, 2}) {
            SCOPED_TRACE(std::string(d.name) + " at QoS " + std::to_string(qos));
            const std::string topic = std::string(d.prefix) + "q" + std::to_string(qos);
            // The inbox is shared by all rounds on this side and may already hold probes and
            // earlier messages. Progress in this round is therefore measured as the growth since
            // here.
            const int before = d.subscriber.inbox->total();
            for (int i = 0; i < messages; i++) {
                // Identifiers run from 1 to 200, since 0 is not a valid one. They can be used
                // again in the next round because each exchange is finished before publish_acked
                // returns.
                ASSERT_TRUE(publish_acked(d.publisher.client, topic, std::to_string(i), qos,
                                          static_cast<std::uint16_t>(i + 1)));
                // A window of ten in transit keeps every queue on the way below its limits,
                // so a missing message is a lost one, not one the limits dropped.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                // Up to i = 10 the right side is zero or less and nothing waits. At i = 50 the
                // loop holds the publisher until at least 40 messages of this round have arrived.
                while (d.subscriber.inbox->total() - before < i - 10) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "stalled after " << i << " messages";
                    std::this_thread::sleep_for(1ms);
                }
            }
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (d.subscriber.inbox->count_topic(topic) < messages && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
            }
            // All numbers may be in by now; the pause lets a repeated copy arrive before the list
            // is examined.
            std::this_thread::sleep_for(200ms);
            // The multiset keeps repeats and the set made from it drops them. Comparing the sets
            // proves that 0 to 199 all arrived, which is all QoS 1 promises; the size check for
            // QoS 2 rules out duplicates as well.
            std::multiset<int> received;
            for (const publication &p : d.subscriber.inbox->got()) {
                if (p.topic != topic) continue;
                // The subscriber was granted QoS 2, so a lower value than the published one means
                // a downgrade somewhere on the way over the bridge.
                EXPECT_EQ(p.qos, qos);
                received.insert(std::stoi(p.payload));
            }
            std::set<int> expected;
            for (int i = 0; i < messages; i++)
                expected.insert(i);
            EXPECT_EQ(std::set<int>(received.begin(), received.end()), expected);
            if (qos == 2) {
                EXPECT_EQ(received.size(), static_cast<std::size_t>(messages)) << "exactly once";
            }
        }
    }
    EXPECT_EQ(local.stop(), 0);
    EXPECT_EQ(remote.stop(), 0);
}

namespace {

struct misbehaviour {
    const char *name;
    bool listens;            // false: nothing listens on the remote's port
    bool closes;             // the remote closes right after the CONNECT
    bytes reply;             // what it sends after the CONNECT, if anything
    const char *local_line;  // expected in the local broker's log, if any
    // How long the bridge may take to drop the connection after the reply, or after the silence
    // begins. Read only for a remote that listens and does not close by itself.
    std::chrono::milliseconds ends_within;
};

}  // namespace

TEST(bridge, speaks_mqtt311_to_a_remote_that_takes_only_311) {
    broker_process remote;
    ASSERT_TRUE(remote.start(debug_log + "protocol_versions 3.1.1\n"));
    broker_process local;
    ASSERT_TRUE(local.start(
        bridge_block("v4", remote.port, "bridge_protocol_version 3.1.1\ntopic up/# out\ntopic down/# in\n")));
    const std::string id = bridge_id("v4");
    ASSERT_TRUE(remote.wait_for_err("New client connected from 127.0.0.1 as " + id + ".\n")) << remote.err();
    ASSERT_TRUE(remote.wait_for_err("Received SUBSCRIBE from " + id));

    raw_client remote_sub, local_pub, remote_pub;
    ASSERT_TRUE(remote_sub.connect_tcp(remote.port));
    // The CONNECT is built by hand with the protocol name "MQTT" and level 4, because mqtt_connect
    // speaks 3.1, which this remote turns away. Flag 0x02 asks for a clean session.
    ASSERT_TRUE(remote_sub.send_packet(0x10, connect_body("remote-sub", 0x02, 60, "MQTT", 4)));
    ASSERT_TRUE(remote_sub.recv_packet().has_value());
    ASSERT_EQ(remote_sub.subscribe("up/#", 2), 2);
    // QoS 2 across the bridge: its PUBREL to the remote follows the 3.1.1 rules.
    ASSERT_TRUE(local_pub.connect_tcp(local.port));
    ASSERT_EQ(local_pub.mqtt_connect("local-pub"), 0);
    ASSERT_TRUE(local_pub.publish("up/a", "to remote", 2, 1));
    ASSERT_TRUE(remote_pub.connect_tcp(remote.port));
    ASSERT_EQ(remote_pub.mqtt_connect("remote-pub"), -1);  // 3.1 is refused there
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<publication> got;
    // One thread serves both ends in turn: it completes the local publisher's handshake and
    // watches for the message at the remote subscriber. The 100 ms limits keep either side from
    // blocking the other for long.
    while (!got && std::chrono::steady_clock::now() < deadline) {
        const auto p = local_pub.recv_packet(100ms);
        if (p && p->type() == 0x50) {
            // The PUBREC body is the packet identifier, which the PUBREL repeats. A broker may
            // hold a QoS 2 message back until this arrives, so it has to be sent inside the loop.
            ASSERT_TRUE(local_pub.send_packet(0x62, p->body));
        }
        const auto q = remote_sub.recv_packet(100ms);
        if (q && q->type() == 0x30) got = answer(remote_sub, *q);
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "up/a");
    EXPECT_EQ(got->payload, "to remote");
    // answer has sent a PUBREC for the QoS 2 delivery, so a PUBREL must come next. Had the message
    // been downgraded on the way, none would follow and the test would fail here.
    const auto rel = remote_sub.recv_packet();
    ASSERT_TRUE(rel.has_value());
    EXPECT_EQ(rel->header, 0x62);
    ASSERT_TRUE(remote_sub.send_packet(0x70, rel->body));
    // The PUBREL checked above came from the remote broker. The one that the bridge sent is judged
    // here, by the remote not having complained about it.
    EXPECT_EQ(remote.count_err("Protocol violation"), 0) << remote.err();
    EXPECT_EQ(local.stop(), 0);
    EXPECT_EQ(remote.stop(), 0);
}

TEST(bridge, a_remote_that_refuses_closes_sends_garbage_or_never_answers_ends_only_the_bridge) {
    const std::string id = bridge_id("b");
    // Must live as long as the table below, whose rows keep pointers into this string.
    const std::string read_error = "Socket read error on client " + id + ", disconnecting.";
    const misbehaviour cases[] = {
        {"identifier rejected", true, false, {0x20, 0x02, 0x00, 0x02}, "Connection Refused: identifier rejected", 3s},
        {"protocol version refused",
         true,
         false,
         {0x20, 0x02, 0x00, 0x01},
         "Connection Refused: unacceptable protocol version",
         3s},
        {"broker unavailable", true, false, {0x20, 0x02, 0x00, 0x03}, "Connection Refused: broker unavailable", 3s},
        {"unknown refusal code", true, false, {0x20, 0x02, 0x00, 0x05}, read_error.c_str(), 3s},
        {"CONNACK without its code", true, false, {0x20, 0x01, 0x00}, read_error.c_str(), 3s},
        {"closes at once", true, true, {}, read_error.c_str(), 3s},
        {"packet type 0", true, false, {0x00, 0x00}, read_error.c_str(), 3s},
        {"five remaining-length bytes", true, false, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, read_error.c_str(), 3s},
        {"sends a CONNECT of its own", true, false, cat({{0x10, 0x0F}, connect_body("x", 0x02, 60)}),
         read_error.c_str(), 3s},
        {"never answers", true, false, {}, nullptr, 10s},
        {"nothing listens", false, false, {}, "Error creating bridge.", 3s},
    };
    for (const misbehaviour &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new remote and a new local broker, so log counts and connection state
        // start from nothing.
        fake_remote remote;
        ASSERT_NE(remote.port, 0);
        // The fake remote has a listener in every case, so the row where nothing listens needs a
        // different port, one that is merely free.
        const int port = c.listens ? remote.port : free_port();
        broker_process local;
        ASSERT_TRUE(local.start(bridge_block("b", port, "keepalive_interval 5\ntopic t/# both\n")));
        EXPECT_TRUE(local.wait_for_err("Connecting bridge b\n"));
        if (!c.listens) {
            EXPECT_TRUE(local.wait_for_err("Error creating bridge.\n"));
            EXPECT_TRUE(local.wait_for_err("Warning: Unable to connect to bridge b.\n"));
        } else {
            ASSERT_TRUE(remote.accept_bridge());
            const auto connect = remote.connection.recv_packet();
            ASSERT_TRUE(connect.has_value());
            EXPECT_EQ(connect->header, 0x10);
            // The entire CONNECT is compared. Flags 0x00 mean no clean session, no will and no
            // credentials, and the 5 is the keepalive_interval configured above.
            EXPECT_EQ(connect->body, connect_body(id, 0x00, 5));
            if (c.closes) {
                remote.connection.close_now();
            } else {
                // With an empty reply the connection just stays open and silent; it is then up to
                // the bridge to give up.
                if (!c.reply.empty()) {
                    ASSERT_TRUE(remote.connection.send(c.reply));
                }
                EXPECT_TRUE(remote.connection.wait_closed(c.ends_within));
            }
            if (c.local_line) {
                EXPECT_TRUE(local.wait_for_err(c.local_line));
            }
        }
        EXPECT_TRUE(local.running());
        expect_local_clients_served(local.port);
        // Nothing was ever subscribed remotely: no SUBSCRIBE went out before a CONNACK 0.
        EXPECT_EQ(local.count_err("Sending SUBSCRIBE"), 0);
        EXPECT_EQ(local.stop(), 0);
    }
}

// A local client that claims the bridge's identifier is refused; the bridge's link, with
// the configured credentials, stays up and keeps carrying its traffic.
TEST(bridge, a_client_with_the_bridge_identifier_is_refused_and_the_bridge_stays_up) {
    fake_remote remote;
    ASSERT_NE(remote.port, 0);
    broker_process local;
    ASSERT_TRUE(local.start(
        bridge_block("b", remote.port, "clientid edge-1\nusername bridge-user\npassword s3cret\ntopic t/# out\n")));
    ASSERT_TRUE(remote.accept_bridge());
    // 0xC0 sets the user name and password bits (0x80 and 0x40) and leaves clean session off. The
    // two strings follow the identifier in that order, as the protocol prescribes.
    const bytes with_credentials = cat({connect_body("edge-1", 0xC0, 60), str("bridge-user"), str("s3cret")});
    auto connect = remote.connection.recv_packet();
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->body, with_credentials);
    ASSERT_TRUE(remote.connection.send({0x20, 0x02, 0x00, 0x00}));

    raw_client intruder;
    ASSERT_TRUE(intruder.connect_tcp(local.port));
    // Return code 2 is "identifier rejected". The client asks for the identifier with credentials
    // that differ from the bridge's.
    EXPECT_EQ(intruder.mqtt_connect("edge-1", true, 60, std::string("mallory"), std::string("guess")), 2);
    EXPECT_TRUE(intruder.wait_closed());
    EXPECT_TRUE(local.wait_for_err("Client edge-1 from 127.0.0.1 refused: the identifier belongs to bridge b.\n"));
    // A second client with a known identifier normally pushes the first one out. The missing log
    // line shows that this takeover was not applied to the bridge.
    EXPECT_EQ(local.count_err("already connected, closing old connection"), 0);

    // The link is the same one: a local publication still reaches the remote over it.
    peer publisher;
    ASSERT_TRUE(publisher.connect(local.port, "local-pub"));
    ASSERT_TRUE(publisher.client.publish("t/x", "after"));
    const auto forwarded = remote.connection.recv_publish();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(forwarded->payload, "after");
    // Still a single connection attempt, so the publication did not travel over a link that had
    // been dropped and rebuilt.
    EXPECT_EQ(local.count_err("Connecting bridge b\n"), 1);
    EXPECT_EQ(local.stop(), 0);
}

// A remote whose SYNs go unanswered (a listener with a full accept queue) holds up no
// client: pings are answered at once while the bridge's connect waits, which it gives up
// after its few seconds.
TEST(bridge, clients_are_served_at_once_while_a_bridge_connects_to_a_silent_address) {
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port in the address is still 0 here, so the system picks a free one; getsockname then
    // reads it back for the filler and the bridge.
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent, 0), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // With a backlog of 0 one connection fills the queue; it is never accepted.
    raw_client filler;
    // The filler has to stay connected for the whole test, as it occupies the queue that keeps the
    // bridge's connect waiting.
    ASSERT_TRUE(filler.connect_tcp(ntohs(address.sin_port)));

    broker_process local;
    ASSERT_TRUE(local.start(bridge_block("b", ntohs(address.sin_port), "topic t/# out\n")));
    ASSERT_TRUE(local.wait_for_err("Connecting bridge b\n"));
    using steady = std::chrono::steady_clock;
    raw_client client;
    auto sent = steady::now();
    ASSERT_TRUE(client.connect_tcp(local.port));
    ASSERT_EQ(client.mqtt_connect("pinger"), 0);
    // The measured time covers the TCP connect and the CONNACK, so a broker blocked in the
    // bridge's own connect would exceed it.
    EXPECT_LT(steady::now() - sent, 100ms);
    // Twelve pings 200 ms apart cover roughly 2.4 seconds. The loop ends early once the bridge has
    // given up, because later pings would no longer be sent during a pending connect.
    for (int i = 0; i < 12 && local.count_err("Error creating bridge.") == 0; i++) {
        sent = steady::now();
        ASSERT_TRUE(client.send_packet(0xC0, {}));
        const auto pong = client.recv_packet();
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->header, 0xD0);
        EXPECT_LT(steady::now() - sent, 100ms) << "ping " << i;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(local.wait_for_err("Error creating bridge.\n", 6s));
    EXPECT_TRUE(local.running());
    EXPECT_EQ(local.stop(), 0);
    close(silent);
}

// The bridge waits one second between attempts (the built-in 30 are checked by a unit
// test), so the retry that reaches the restarted remote comes within seconds.
TEST(bridge, refused_bridge_is_retried_and_reconnects_to_a_restarted_remote) {
    broker_process refusing;
    // Written before the start, because the configuration names this file and the broker needs it
    // to tell the right password from the wrong one.
    refusing.write_file("passwords", "bridge-user:right\n");
    ASSERT_TRUE(
        refusing.start(debug_log + "allow_anonymous false\npassword_file " + refusing.path("passwords") + "\n"));
    // Kept beyond the first remote's life: the bridge's address is fixed in the local
    // configuration, so the second remote must take over exactly this port.
    const int remote_port = refusing.port;
    broker_process local;
    ASSERT_TRUE(local.start(
        bridge_block("b", remote_port, "username bridge-user\npassword wrong\ntopic s/# both\nrestart_timeout 1\n")));
    const std::string id = bridge_id("b");
    EXPECT_TRUE(local.wait_for_err("Connection Refused: identifier rejected\n"));
    // This remote answers a wrong password with code 2, the same code the local broker logs as
    // "identifier rejected".
    EXPECT_EQ(lines_with(refusing.err(), "Sending CONNACK to ", " (2)"), 1);
    EXPECT_EQ(local.count_err("Connecting bridge b\n"), 1);
    EXPECT_TRUE(local.running());
    expect_local_clients_served(local.port);

    // The remote comes back on the same port, now letting the bridge in.
    EXPECT_EQ(refusing.stop(), 0);
    broker_process remote;
    // The new remote gets no password file and no ban on anonymous clients, so the bridge gets in
    // although its configured password is unchanged.
    ASSERT_TRUE(start_on_port(remote, remote_port, debug_log));
    // The retry comes a second or two after the refusal; one that found the port closed
    // in between is followed by another.
    ASSERT_TRUE(local.wait_for_count("Connecting bridge b\n", 2, 10s));
    ASSERT_TRUE(remote.wait_for_err("New client connected from 127.0.0.1 as " + id + ".\n", 10s));
    // Waits for the bridge's subscription, without which s/in could be published at the remote
    // before the bridge has asked for it.
    ASSERT_TRUE(remote.wait_for_err("\ts/# (QoS 2)\n"));

    peer local_sub, remote_sub, local_pub, remote_pub;
    ASSERT_TRUE(local_sub.subscribe(local.port, "local-sub", "s/#"));
    ASSERT_TRUE(remote_sub.subscribe(remote.port, "remote-sub", "s/#"));
    ASSERT_TRUE(local_pub.connect(local.port, "local-pub"));
    ASSERT_TRUE(remote_pub.connect(remote.port, "remote-pub"));
    // QoS 2 in both directions shows that the rebuilt link carries full exchanges and not just the
    // connection handshake.
    ASSERT_TRUE(publish_acked(local_pub.client, "s/out", "l", 2, 1));
    ASSERT_TRUE(publish_acked(remote_pub.client, "s/in", "r", 2, 1));
    EXPECT_TRUE(remote_sub.inbox->wait_for("s/out", "l"));
    EXPECT_TRUE(local_sub.inbox->wait_for("s/in", "r"));

    // The remote going away again ends only the bridge's connection.
    EXPECT_EQ(remote.stop(), 0);
    EXPECT_TRUE(local.wait_for_err("Socket read error on client " + id + ", disconnecting."));
    expect_local_clients_served(local.port);
    EXPECT_EQ(local.stop(), 0);
}

namespace {

// The aedes broker run by node on a loopback port; killed when the handle goes.
struct aedes_process {
    std::string dir = make_temp_dir();
    pid_t pid = -1;
    int stdin_fd = -1;  // its end of standard input: closing it ends the script too
    int port = 0;

    ~aedes_process() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Gives the script up to 200 times 10 ms, two seconds, to end after SIGTERM. waitpid
            // returns 0 while the child is still running.
            for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(10ms);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stdin_fd >= 0) close(stdin_fd);
        // Comes after the process has ended, since its two log files are in this directory.
        remove_tree(dir);
    }

    // Reads the whole file anew on each call. A file that does not exist yet gives an empty
    // string, so polling may begin before the child has created it.
    std::string out() const {
        std::ifstream in(dir + "/stdout.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool wait_for_out(const std::string &text, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Starts the script with the chosen port as its argument and returns true only after it has
    // printed "ready". A failed fork or ten seconds without that line gives false; the destructor
    // cleans up in both cases.
    bool start(const std::string &node, const std::string &script) {
        port = free_port();
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[0], 0);
            const int out = open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            // The child must give up its copy of the write end. Otherwise its standard input would
            // never reach end of file, even after the test had closed its own end.
            close(pipe_fds[1]);
            const std::string port_text = std::to_string(port);
            // The argument list is variadic, so the terminator must be a real null pointer of
            // pointer type. execl returns only on failure.
            execl(node.c_str(), node.c_str(), script.c_str(), port_text.c_str(), static_cast<char *>(nullptr));
            // Leaves the forked copy without running the test program's exit handlers or flushing
            // its buffered output a second time.
            _exit(127);
        }
        close(pipe_fds[0]);
        stdin_fd = pipe_fds[1];
        // Waiting for the line matters because the bridge connects as soon as the local broker
        // starts, and the script must be ready for it.
        return pid > 0 && wait_for_out("ready\n");
    }
};

// The node command on PATH, or empty.
std::string find_node() {
    const char *path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/node";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

}  // namespace

TEST(bridge, foreign_broker_aedes_at_the_other_end) {
    // Located relative to this source file, so the test does not depend on the directory it is run
    // from.
    const std::filesystem::path aedes_dir = std::filesystem::path(__FILE__).parent_path() / "aedes";
    const std::string node = find_node();
    ASSERT_FALSE(node.empty()) << "node is not on PATH; scripts/packages.sh test installs it";
    ASSERT_TRUE(std::filesystem::exists(aedes_dir / "node_modules" / "aedes"))
        << "aedes is not installed in " << aedes_dir << "; scripts/packages.sh test installs it";

    aedes_process remote;
    ASSERT_TRUE(remote.start(node, (aedes_dir / "aedes_broker.js").string())) << remote.out();
    broker_process local;
    ASSERT_TRUE(
        local.start(bridge_block("b", remote.port, "topic a/out/# out\ntopic a/in/# in\ntopic a/both/# both\n")));
    const std::string id = bridge_id("b");
    ASSERT_TRUE(remote.wait_for_out("client " + id + "\n")) << remote.out();
    // The script's standard output takes the place of a broker log here. both/# is the last
    // pattern configured, so once it appears the line for in/# can be checked without waiting.
    ASSERT_TRUE(remote.wait_for_out("subscribe " + id + " a/both/# 2\n")) << remote.out();
    EXPECT_NE(remote.out().find("subscribe " + id + " a/in/# 2\n"), std::string::npos);
    EXPECT_EQ(remote.out().find("a/out/#"), std::string::npos);

    peer local_sub, remote_sub, local_pub, remote_pub;
    ASSERT_TRUE(local_sub.subscribe(local.port, "local-sub", "a/#"));
    ASSERT_TRUE(remote_sub.subscribe(remote.port, "remote-sub", "a/#"));
    ASSERT_TRUE(local_pub.connect(local.port, "local-pub"));
    ASSERT_TRUE(remote_pub.connect(remote.port, "remote-pub"));

    std::uint16_t mid = 1;
    for (const char *topic : {"a/in/l", "a/out/l"})
        ASSERT_TRUE(publish_acked(local_pub.client, topic, "l", 1, mid++));
    // The both topics are published at QoS 2 and the one-way topics at QoS 1, so both handshakes
    // are exercised against the foreign broker in each direction.
    ASSERT_TRUE(publish_acked(local_pub.client, "a/both/l", "l", 2, mid++));
    for (const char *topic : {"a/out/f", "a/in/f"})
        ASSERT_TRUE(publish_acked(remote_pub.client, topic, "f", 1, mid++));
    ASSERT_TRUE(publish_acked(remote_pub.client, "a/both/f", "f", 2, mid++));
    ASSERT_TRUE(remote_sub.inbox->wait_for("a/both/l", "l"));
    ASSERT_TRUE(local_sub.inbox->wait_for("a/both/f", "f"));
    ASSERT_TRUE(local_sub.inbox->wait_for("a/in/f", "f"));
    // Leaves time for a message that crossed the wrong way or came back to show up before the
    // counts are taken.
    std::this_thread::sleep_for(500ms);

    EXPECT_EQ(remote_sub.inbox->count("a/out/l", "l"), 1);
    EXPECT_EQ(remote_sub.inbox->count("a/in/l", "l"), 0);
    EXPECT_EQ(local_sub.inbox->count("a/in/f", "f"), 1);
    EXPECT_EQ(local_sub.inbox->count("a/out/f", "f"), 0);
    EXPECT_EQ(local_sub.inbox->count("a/both/f", "f"), 1);
    EXPECT_EQ(remote_sub.inbox->count("a/both/f", "f"), 1) << "sent back over the bridge it came in on";
    for (const publication &p : local_sub.inbox->got()) {
        if (p.topic == "a/both/f") {
            // Published at QoS 2 on the foreign broker and subscribed at QoS 2 locally, so
            // anything lower was lost on the bridge's leg.
            EXPECT_EQ(p.qos, 2);
        }
    }
    // Only the local broker is stopped by hand; the foreign one is ended by its handle's
    // destructor.
    EXPECT_EQ(local.stop(), 0);
}
