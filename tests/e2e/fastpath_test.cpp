// The fast path of the main loop, end to end: many packets in one read, a takeover or
// a DISCONNECT in the middle of such a burst, writes that a full socket cuts short,
// a flooding peer next to a quiet one, and packets that arrive in pieces or never end.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "session.h"

using namespace kx_test;
using clock_type = std::chrono::steady_clock;

namespace {

// One whole packet as it travels: type byte, remaining length, body.
bytes frame(std::uint8_t header, const bytes &body) {
    return cat({{header}, encode_length(static_cast<std::uint32_t>(body.size())), body});
}

bytes as_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

bytes publish_frame(const std::string &topic, const bytes &payload, int qos = 0, std::uint16_t mid = 0) {
    bytes body = str(topic);
    if (qos > 0) body = cat({body, u16(mid)});
    body.insert(body.end(), payload.begin(), payload.end());
    return frame(static_cast<std::uint8_t>(0x30 | (qos << 1)), body);
}

bytes subscribe_frame(std::uint16_t mid, const std::string &filter, int qos) {
    return frame(0x82, cat({u16(mid), str(filter), {static_cast<std::uint8_t>(qos)}}));
}

const bytes pingreq = {0xC0, 0x00};
const bytes disconnect = {0xE0, 0x00};

// A payload that tells where any damage is: its sequence number in eight digits, then
// a byte pattern that depends on both the number and the position.
bytes numbered_payload(std::uint32_t seq, std::size_t size) {
    bytes out(std::max<std::size_t>(size, 8));
    char digits[9];
    std::snprintf(digits, sizeof(digits), "%08u", seq);
    std::memcpy(out.data(), digits, 8);
    for (std::size_t i = 8; i < out.size(); i++)
        out[i] = static_cast<std::uint8_t>(seq * 131 + i * 7 + i / 251);
    return out;
}

// Empty when the two agree; otherwise where and how they differ, without printing
// hundreds of kilobytes.
std::string difference(const std::string &got, const bytes &want) {
    if (got.size() != want.size()) {
        return "length " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); i++) {
        if (static_cast<std::uint8_t>(got[i]) != want[i]) {
            return "byte " + std::to_string(i) + " is " + std::to_string(static_cast<std::uint8_t>(got[i])) +
                   " instead of " + std::to_string(want[i]);
        }
    }
    return {};
}

// Reads packets until pred says enough or the deadline passes; what came, in order.
template <typename Done>
std::vector<packet> read_until(raw_client &client, Done done, std::chrono::milliseconds timeout = 5s) {
    std::vector<packet> got;
    const auto deadline = clock_type::now() + timeout;
    while (!done(got)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) break;
        auto p = client.recv_packet(left);
        if (!p) break;
        got.push_back(std::move(*p));
    }
    return got;
}

std::vector<packet> only(const std::vector<packet> &all, bool publishes) {
    std::vector<packet> out;
    for (const packet &p : all) {
        if ((p.type() == 0x30) == publishes) out.push_back(p);
    }
    return out;
}

// Receives count deliveries, acknowledging each QoS 1 one at once, so that deliveries
// held back behind the in-flight limit follow.
std::vector<publication> receive_acking(raw_client &client, std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::vector<publication> got;
    const auto deadline = clock_type::now() + timeout;
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) break;
        const auto p = client.recv_packet(left);
        if (!p) break;
        const auto delivery = parse_publish(*p);
        if (!delivery) {
            ADD_FAILURE() << "a packet of type " << int(p->type()) << " instead of a PUBLISH";
            break;
        }
        if (delivery->qos == 1 && !client.send_packet(0x40, u16(delivery->mid))) break;
        got.push_back(*delivery);
    }
    return got;
}

// A client socket whose receive buffer is made small before the connection exists, so
// that the window the broker sees stays small.
bool connect_with_small_window(raw_client &client, int port, int buffer_size) {
    client.close_now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        return false;
    }
    client.fd = fd;
    return true;
}

// Stops and joins a helper thread on every way out of a test, failed assertions included.
struct joiner {
    std::atomic<bool> &stop;
    std::thread &thread;
    ~joiner() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

// The number in a "$SYS/broker/heap/current size" payload ("<n> bytes").
long long heap_bytes(const std::string &payload) {
    long long value = -1;
    if (std::sscanf(payload.c_str(), "%lld bytes", &value) != 1) return -1;
    return value;
}

// Follows the statistics of a broker: the highest heap figure and the latest count of
// dropped messages that its updates have carried so far.
struct stats_watch {
    raw_client client;
    long long heap_peak = -1;
    long long dropped = -1;
    int updates = 0;  // live uptime figures seen: one an update

    explicit stats_watch(const broker_process &broker) {
        EXPECT_TRUE(client.connect_tcp(broker.port));
        EXPECT_EQ(client.mqtt_connect("stats"), 0);
        for (const char *topic :
             {"$SYS/broker/uptime", "$SYS/broker/heap/current size", "$SYS/broker/messages/dropped"})
            EXPECT_TRUE(client.send(subscribe_frame(1, topic, 0)));
    }

    // Reads on until `more` further updates have come; false at the deadline.
    bool await_updates(int more, std::chrono::milliseconds timeout = 10s) {
        const int wanted = updates + more;
        const auto deadline = clock_type::now() + timeout;
        while (updates < wanted) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0) return false;
            const auto p = client.recv_packet(left);
            if (!p) return false;
            const auto figure = parse_publish(*p);
            if (!figure) continue;  // a SUBACK
            if (figure->topic == "$SYS/broker/heap/current size") {
                heap_peak = std::max(heap_peak, heap_bytes(figure->payload));
            } else if (figure->topic == "$SYS/broker/messages/dropped") {
                dropped = std::stoll(figure->payload);
            } else if (!figure->retain) {
                updates++;
            }
        }
        return true;
    }
};

// Publishes count numbered QoS 0 messages of size bytes, then waits for the answer to a
// PINGREQ: the broker has handled them all.
void flood(raw_client &pub, const std::string &topic, int count, std::size_t size) {
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(pub.send(publish_frame(topic, numbered_payload(static_cast<std::uint32_t>(i), size))));
    ASSERT_TRUE(pub.send(pingreq));
    const auto pong = pub.recv_packet(30s);
    ASSERT_TRUE(pong.has_value());
    ASSERT_EQ(pong->header, 0xD0);
}

}  // namespace

// A burst of CONNECT, SUBSCRIBE, fifty QoS 1 PUBLISHes and PINGREQ in one write: every
// packet is handled in order. The publisher subscribes to its own topic inside the
// burst, so the deliveries to itself prove the SUBSCRIBE took effect before the
// PUBLISHes that follow it in the same read. With large payloads the burst is larger
// than one read, so packets straddle reads; the subscriber's QoS 1 deliveries beyond
// the in-flight limit are built after later reads reused the read buffer.
TEST(fastpath, burst_in_one_write_is_handled_packet_by_packet) {
    struct burst_case {
        const char *name;
        std::size_t base_size;
        std::size_t step;
    };
    const burst_case cases[] = {
        {"small packets, one read", 16, 0},
        {"packets larger than one read in total, of uneven sizes", 6000, 97},
    };
    constexpr int count = 50;
    for (const burst_case &c : cases) {
        SCOPED_TRACE(c.name);
        broker_process broker;
        ASSERT_TRUE(broker.start());
        session sub(broker, "sub");
        ASSERT_EQ(sub.subscribe("burst/t", 1), 1);

        std::vector<bytes> payloads;
        bytes burst = frame(0x10, connect_body("pub", 0x02, 60));
        burst = cat({burst, subscribe_frame(1, "burst/t", 0)});
        for (int i = 0; i < count; i++) {
            payloads.push_back(numbered_payload(static_cast<std::uint32_t>(i), c.base_size + c.step * i));
            burst = cat({burst, publish_frame("burst/t", payloads.back(), 1, static_cast<std::uint16_t>(100 + i))});
        }
        burst = cat({burst, pingreq});
        raw_client pub;
        ASSERT_TRUE(pub.connect_tcp(broker.port));
        ASSERT_TRUE(pub.send(burst));

        const auto all = read_until(
            pub, [&](const std::vector<packet> &got) { return got.size() == static_cast<std::size_t>(2 * count + 3); });
        const auto acks = only(all, false);
        const auto echoes = only(all, true);
        ASSERT_EQ(acks.size(), static_cast<std::size_t>(count + 3));
        EXPECT_EQ(acks[0].header, 0x20);
        EXPECT_EQ(acks[0].body, (bytes{0x00, 0x00}));
        EXPECT_EQ(acks[1].header, 0x90);
        EXPECT_EQ(acks[1].body, (bytes{0x00, 0x01, 0x00}));
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(acks[2 + i].header, 0x40);
            EXPECT_EQ(acks[2 + i].body, u16(static_cast<std::uint16_t>(100 + i)));
        }
        EXPECT_EQ(acks.back().header, 0xD0);
        EXPECT_TRUE(acks.back().body.empty());

        ASSERT_EQ(echoes.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            const auto echo = parse_publish(echoes[i]);
            ASSERT_TRUE(echo.has_value());
            EXPECT_EQ(echo->qos, 0);
            EXPECT_EQ(echo->topic, "burst/t");
            EXPECT_EQ(difference(echo->payload, payloads[i]), "");
        }

        const auto deliveries = receive_acking(sub, count);
        ASSERT_EQ(deliveries.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(deliveries[i].qos, 1);
            EXPECT_FALSE(deliveries[i].dup);
            EXPECT_NE(deliveries[i].mid, 0);
            EXPECT_EQ(deliveries[i].topic, "burst/t");
            EXPECT_EQ(difference(deliveries[i].payload, payloads[i]), "");
        }
        EXPECT_TRUE(sub.silent_for(200ms));
        EXPECT_EQ(broker.stop(), 0);
    }
}

// The CONNECT at the front of a burst takes over a live session; everything after it in
// the same read belongs to the surviving session, on the new socket.
TEST(fastpath, takeover_in_the_middle_of_a_burst) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session old_socket(broker, "same", false);
    ASSERT_EQ(old_socket.subscribe("take/a", 1), 1);
    session observer(broker, "observer");
    ASSERT_EQ(observer.subscribe("take/b", 0), 0);

    raw_client fresh;
    ASSERT_TRUE(fresh.connect_tcp(broker.port));
    ASSERT_TRUE(fresh.send(cat({
        frame(0x10, connect_body("same", 0x00, 60)),
        publish_frame("take/b", as_bytes("after-connect"), 1, 5),
        subscribe_frame(6, "take/c", 1),
        publish_frame("take/a", as_bytes("to-self"), 0),
        pingreq,
    })));

    const auto all = read_until(fresh, [](const std::vector<packet> &got) { return got.size() == 5; });
    const auto acks = only(all, false);
    const auto deliveries = only(all, true);
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(acks[0].header, 0x20);
    EXPECT_EQ(acks[0].body, (bytes{0x00, 0x00}));
    EXPECT_EQ(acks[1].header, 0x40);
    EXPECT_EQ(acks[1].body, u16(5));
    EXPECT_EQ(acks[2].header, 0x90);
    EXPECT_EQ(acks[2].body, (bytes{0x00, 0x06, 0x01}));
    EXPECT_EQ(acks[3].header, 0xD0);
    // The kept subscription of the old session serves the new socket at once.
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].header, 0x30);
    EXPECT_EQ(deliveries[0].body, cat({str("take/a"), as_bytes("to-self")}));

    EXPECT_TRUE(old_socket.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("Client same already connected, closing old connection."));
    const auto seen = observer.recv_publish();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->topic, "take/b");
    EXPECT_EQ(seen->payload, "after-connect");

    // Later reads on the moved socket go to the surviving session too, and both the old
    // and the new subscription deliver there.
    session other(broker, "other");
    ASSERT_TRUE(other.publish("take/c", "c-msg", 1, 1));
    ASSERT_TRUE(other.publish("take/a", "a-msg", 1, 2));
    const auto later = receive_acking(fresh, 2);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].topic, "take/c");
    EXPECT_EQ(later[0].payload, "c-msg");
    EXPECT_EQ(later[0].qos, 1);
    EXPECT_EQ(later[1].topic, "take/a");
    EXPECT_EQ(later[1].payload, "a-msg");
    EXPECT_EQ(later[1].qos, 1);
    ASSERT_TRUE(fresh.send(pingreq));
    const auto pong = fresh.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);
    EXPECT_EQ(broker.stop(), 0);
}

// DISCONNECT ends the connection where it stands in the burst: what follows it is not
// handled, and the will it carried is not published.
TEST(fastpath, disconnect_in_the_middle_of_a_burst_ends_it_there) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session observer(broker, "observer");
    ASSERT_EQ(observer.subscribe("disc/#", 0), 0);

    raw_client quitter;
    ASSERT_TRUE(quitter.connect_tcp(broker.port));
    // Will flag, will topic "disc/will", will message "will".
    const bytes connect = cat({str("MQIsdp"), {3, 0x06}, u16(60), str("quitter"), str("disc/will"), str("will")});
    ASSERT_TRUE(quitter.send(cat({
        frame(0x10, connect),
        publish_frame("disc/t", as_bytes("before"), 0),
        disconnect,
        publish_frame("disc/t", as_bytes("after"), 0),
        subscribe_frame(3, "disc/x", 0),
        pingreq,
    })));

    // The CONNACK may or may not get out before the socket closes (a client that said
    // DISCONNECT waits for nothing); no answer to a packet after it may come.
    const auto answers = read_until(
        quitter, [](const std::vector<packet> &got) { return got.size() > 1; }, 3s);
    ASSERT_LE(answers.size(), 1u) << "a packet of type " << int(answers.back().type()) << " after DISCONNECT";
    if (!answers.empty()) {
        EXPECT_EQ(answers[0].header, 0x20);
    }
    EXPECT_TRUE(quitter.wait_closed());

    const auto first = observer.recv_publish();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->topic, "disc/t");
    EXPECT_EQ(first->payload, "before");
    // A marker sent once the quitter is gone: anything of the quitter's would be ahead of it.
    session marker(broker, "marker");
    ASSERT_TRUE(marker.publish("disc/t", "marker"));
    const auto next = observer.recv_publish();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->topic, "disc/t");
    EXPECT_EQ(next->payload, "marker");
    EXPECT_EQ(broker.stop(), 0);
}

// A subscriber with a tiny window that does not read while thousands of messages, some
// of them large, are queued for it: every write it gets is cut short somewhere, inside
// a packet or between packets, and must resume at exactly that byte.
TEST(fastpath, writes_cut_short_by_a_full_socket_resume_exactly) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client slow;
    ASSERT_TRUE(connect_with_small_window(slow, broker.port, 4096));
    ASSERT_EQ(slow.mqtt_connect("slow"), 0);
    ASSERT_EQ(slow.subscribe("slow/t", 0), 0);

    // 2000 messages of 1 KiB with one of 200 KiB after every 400th.
    std::vector<bytes> payloads;
    for (int i = 0; i < 2000; i++) {
        payloads.push_back(numbered_payload(static_cast<std::uint32_t>(payloads.size()), 1024));
        if (i % 400 == 399)
            payloads.push_back(numbered_payload(static_cast<std::uint32_t>(payloads.size()), 200 * 1024));
    }
    bytes all;
    for (const bytes &payload : payloads) {
        const bytes one = publish_frame("slow/t", payload);
        all.insert(all.end(), one.begin(), one.end());
    }
    session pub(broker, "pub");
    ASSERT_TRUE(pub.send(all));
    // The answer to a PINGREQ behind them means every PUBLISH was handled and queued.
    ASSERT_TRUE(pub.send(pingreq));
    const auto pong = pub.recv_packet(10s);
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);

    // The writes went partial: while the subscriber reads nothing, what the kernel holds
    // of this connection (the broker's send queue and the subscriber's receive queue)
    // settles short of what was queued, and ends inside a packet, which only a write
    // cut short leaves.
    sockaddr_in slow_address{};
    socklen_t address_length = sizeof(slow_address);
    ASSERT_EQ(getsockname(slow.fd, reinterpret_cast<sockaddr *>(&slow_address), &address_length), 0);
    const int slow_port = ntohs(slow_address.sin_port);
    const auto held_by_kernel = [&] {
        long long held = 0;
        for (const tcp_socket &socket : tcp_sockets()) {
            if (socket.local_port == broker.port && socket.remote_port == slow_port) held += socket.send_queue;
            if (socket.local_port == slow_port && socket.remote_port == broker.port) held += socket.receive_queue;
        }
        return held;
    };
    long long held = -1;
    const auto settle_deadline = clock_type::now() + 5s;
    for (int unchanged = 0; unchanged < 10 && clock_type::now() < settle_deadline;) {
        const long long now_held = held_by_kernel();
        unchanged = now_held == held ? unchanged + 1 : 0;
        held = now_held;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(held, 0);
    EXPECT_LT(held, static_cast<long long>(all.size()));
    std::set<long long> packet_ends;
    long long end = 0;
    for (const bytes &payload : payloads) {
        end += static_cast<long long>(publish_frame("slow/t", payload).size());
        packet_ends.insert(end);
    }
    EXPECT_EQ(packet_ends.count(held), 0u) << held << " bytes written end on a packet boundary";

    const auto deadline = clock_type::now() + 15s;
    for (std::size_t i = 0; i < payloads.size(); i++) {
        SCOPED_TRACE(i);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        ASSERT_GT(left.count(), 0) << "only " << i << " of " << payloads.size() << " messages in time";
        const auto delivery = slow.recv_publish(left);
        ASSERT_TRUE(delivery.has_value()) << "message " << i << " of " << payloads.size() << " missing";
        ASSERT_EQ(delivery->topic, "slow/t");
        ASSERT_EQ(delivery->qos, 0);
        ASSERT_EQ(difference(delivery->payload, payloads[i]), "");
    }
    EXPECT_TRUE(slow.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A peer that floods QoS 0 PUBLISHes as fast as the broker takes them must not keep a
// quiet client's PINGREQ waiting: starvation would show as seconds, a fair share as
// milliseconds. With a subscriber that drains the flood, the broker also writes all
// the time, and every flooded message must reach it exactly once, in order.
TEST(fastpath, a_flooding_peer_does_not_starve_a_quiet_one) {
    const std::string topic = "flood/t";
    // Every flooded packet is this one with its sequence number written into the first
    // eight payload bytes; making them must cost next to nothing, so that the flood
    // outpaces the broker and its socket never runs dry.
    const bytes flood_template = publish_frame(topic, numbered_payload(0, 1024));
    const std::size_t packet_size = flood_template.size();
    const std::size_t digits_at = packet_size - 1024;
    auto stamp = [&](std::uint8_t *packet_at, std::uint64_t seq) {
        char digits[9];
        std::snprintf(digits, sizeof(digits), "%08u", static_cast<unsigned>(seq));
        std::memcpy(packet_at + digits_at, digits, 8);
    };

    for (const bool with_subscriber : {false, true}) {
        SCOPED_TRACE(with_subscriber ? "a subscriber drains the flood" : "nobody subscribed");
        broker_process broker;
        ASSERT_TRUE(broker.start());
        session pinger(broker, "pinger");

        // The drain counts whole deliveries and compares each with what was flooded.
        raw_client drain;
        std::atomic<std::uint64_t> drained{0};
        std::atomic<bool> drain_stop{false};
        std::atomic<bool> drain_broken{false};
        std::thread drain_thread;
        const joiner drain_joiner{drain_stop, drain_thread};
        if (with_subscriber) {
            ASSERT_TRUE(drain.connect_tcp(broker.port));
            ASSERT_EQ(drain.mqtt_connect("drain"), 0);
            ASSERT_EQ(drain.subscribe(topic, 0), 0);
            drain_thread = std::thread([&] {
                bytes held;
                bytes want = flood_template;
                std::vector<std::uint8_t> chunk(256 * 1024);
                while (!drain_stop && !drain_broken) {
                    pollfd entry{drain.fd, POLLIN, 0};
                    if (poll(&entry, 1, 50) <= 0) continue;
                    const ssize_t n = ::recv(drain.fd, chunk.data(), chunk.size(), 0);
                    if (n <= 0) {
                        drain_broken = true;
                        break;
                    }
                    held.insert(held.end(), chunk.begin(), chunk.begin() + n);
                    std::size_t at = 0;
                    while (held.size() - at >= packet_size) {
                        stamp(want.data(), drained.load());
                        if (!std::equal(want.begin(), want.end(), held.begin() + static_cast<long>(at))) {
                            drain_broken = true;
                            break;
                        }
                        at += packet_size;
                        drained++;
                    }
                    held.erase(held.begin(), held.begin() + static_cast<long>(at));
                }
            });
        }

        raw_client flooder;
        ASSERT_TRUE(flooder.connect_tcp(broker.port));
        ASSERT_EQ(flooder.mqtt_connect("flooder"), 0);
        // A broker that stopped reading makes the flood fail instead of hanging the test.
        timeval send_limit{3, 0};
        (void)setsockopt(flooder.fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
        std::atomic<std::uint64_t> flooded_bytes{0};
        std::atomic<bool> flood_stop{false};
        std::atomic<bool> flood_failed{false};
        std::thread flood_thread;
        const joiner flood_joiner{flood_stop, flood_thread};
        flood_thread = std::thread([&] {
            constexpr int per_batch = 64;
            bytes batch;
            for (int i = 0; i < per_batch; i++)
                batch.insert(batch.end(), flood_template.begin(), flood_template.end());
            std::uint64_t seq = 0;
            const auto cap = clock_type::now() + 6s;
            while (!flood_stop && clock_type::now() < cap) {
                for (int i = 0; i < per_batch; i++)
                    stamp(batch.data() + i * packet_size, seq++);
                std::size_t done = 0;
                while (done < batch.size()) {
                    const ssize_t n = ::send(flooder.fd, batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) {
                        flood_failed = true;
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                    flooded_bytes += static_cast<std::uint64_t>(n);
                }
            }
        });

        // Measure only while the flood is well under way.
        const auto ramp_deadline = clock_type::now() + 3s;
        while (flooded_bytes < 4 * 1024 * 1024 && clock_type::now() < ramp_deadline && !flood_failed) {
            std::this_thread::sleep_for(5ms);
        }
        const std::uint64_t flooded_before = flooded_bytes;
        std::vector<long long> round_trips;
        for (int i = 0; i < 8; i++) {
            const auto sent = clock_type::now();
            if (!pinger.send(pingreq)) break;
            const auto pong = pinger.recv_packet(3s);
            if (!pong || pong->header != 0xD0) break;
            round_trips.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent).count());
            std::this_thread::sleep_for(100ms);
        }
        const std::uint64_t flooded_during = flooded_bytes - flooded_before;
        const bool flooding_throughout = !flood_failed;
        flood_stop = true;
        flood_thread.join();

        EXPECT_TRUE(flooding_throughout) << "the broker stopped taking the flood";
        EXPECT_GT(flooded_during, 1024u * 1024u) << "the flood was not running while the pings were timed";
        ASSERT_EQ(round_trips.size(), 8u) << "a PINGREQ went unanswered during the flood";
        for (std::size_t i = 0; i < round_trips.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_LT(round_trips[i], 500) << "PINGREQ answered after " << round_trips[i] << " ms";
        }

        // The flooder's own PINGREQ comes back once the broker has worked through its backlog.
        ASSERT_TRUE(flooder.send(pingreq));
        const auto flooder_pong = flooder.recv_packet(10s);
        ASSERT_TRUE(flooder_pong.has_value());
        EXPECT_EQ(flooder_pong->header, 0xD0);

        if (with_subscriber) {
            const std::uint64_t sent_packets = flooded_bytes / packet_size;
            EXPECT_EQ(flooded_bytes % packet_size, 0u);
            const auto drain_deadline = clock_type::now() + 15s;
            while (drained < sent_packets && !drain_broken && clock_type::now() < drain_deadline) {
                std::this_thread::sleep_for(10ms);
            }
            drain_stop = true;
            drain_thread.join();
            EXPECT_FALSE(drain_broken) << "delivery " << drained << " differs from the message flooded";
            EXPECT_EQ(drained.load(), sent_packets);
        }
        EXPECT_EQ(broker.stop(), 0);
    }
}

// A large PUBLISH that arrives in many small pieces, its remaining length split across
// two reads, is delivered whole and acknowledged once.
TEST(fastpath, large_packet_in_small_pieces_is_delivered_whole) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("big/t", 0), 0);
    session pub(broker, "pub");

    const bytes payload = numbered_payload(7, 300 * 1024);
    const bytes whole = publish_frame("big/t", payload, 1, 77);
    ASSERT_EQ(whole[1] & 0x80, 0x80);  // the remaining length takes more than one byte
    ASSERT_TRUE(pub.send(bytes(whole.begin(), whole.begin() + 2)));
    std::this_thread::sleep_for(2ms);
    for (std::size_t at = 2; at < whole.size(); at += 1000) {
        const std::size_t end = std::min(whole.size(), at + 1000);
        ASSERT_TRUE(pub.send(bytes(whole.begin() + static_cast<long>(at), whole.begin() + static_cast<long>(end))));
        std::this_thread::sleep_for(100us);
    }
    const auto ack = pub.recv_packet();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->header, 0x40);
    EXPECT_EQ(ack->body, u16(77));
    EXPECT_TRUE(pub.silent_for(200ms));

    const auto delivery = sub.recv_publish();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->topic, "big/t");
    EXPECT_EQ(difference(delivery->payload, payload), "");
    EXPECT_TRUE(sub.silent_for(200ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A stream of large PUBLISH packets in one write, with small packets straight after
// some: each large packet's rest is read into its own block, the bytes that follow it
// in the same read start the next packet, and a packet larger or smaller than the one
// before still arrives whole. Every packet is handled, in order.
TEST(fastpath, large_packets_back_to_back_arrive_whole_and_in_order) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("big/#", 0), 0);
    session pub(broker, "pub");

    struct step {
        std::size_t payload;  // 0: a PINGREQ
        int qos;
        std::uint16_t mid;
    };
    const step steps[] = {
        {300 * 1024, 1, 1}, {0, 0, 0},  {200 * 1024, 0, 0}, {600 * 1024, 1, 3},
        {70 * 1024, 0, 0},  {10, 1, 5}, {100 * 1024, 1, 6}, {0, 0, 0},
    };
    bytes stream;
    std::vector<bytes> payloads;
    std::vector<packet> answers;  // what the publisher must get back, in order
    for (const step &s : steps) {
        if (s.payload == 0) {
            stream = cat({stream, pingreq});
            answers.push_back({0xD0, {}});
            continue;
        }
        payloads.push_back(numbered_payload(static_cast<std::uint32_t>(payloads.size()), s.payload));
        stream = cat({stream, publish_frame("big/t", payloads.back(), s.qos, s.mid)});
        if (s.qos == 1) answers.push_back({0x40, u16(s.mid)});
    }
    ASSERT_TRUE(pub.send(stream));

    const auto got =
        read_until(pub, [&](const std::vector<packet> &so_far) { return so_far.size() == answers.size(); });
    ASSERT_EQ(got.size(), answers.size());
    for (std::size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].header, answers[i].header);
        EXPECT_EQ(got[i].body, answers[i].body);
    }
    EXPECT_TRUE(pub.silent_for(100ms));
    for (std::size_t i = 0; i < payloads.size(); i++) {
        SCOPED_TRACE(i);
        const auto delivery = sub.recv_publish();
        ASSERT_TRUE(delivery.has_value());
        EXPECT_EQ(difference(delivery->payload, payloads[i]), "");
    }
    EXPECT_TRUE(sub.silent_for(100ms));
    EXPECT_EQ(broker.stop(), 0);
}

// Peers that announce a 200 MB packet and then stall, one before logging in and one
// after, hold little memory and hold up nobody; when they go, the broker carries on.
// The second sends a whole 300 KiB packet first, then 600 KiB of the huge one: what it
// holds follows what it sent, not what it announced.
TEST(fastpath, a_peer_that_announces_a_huge_packet_and_stalls_holds_up_nobody) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\n"));
    const bytes huge_length = encode_length(200u * 1024 * 1024);
    ASSERT_EQ(huge_length.size(), 4u);

    raw_client before_login;
    ASSERT_TRUE(before_login.connect_tcp(broker.port));
    ASSERT_TRUE(before_login.send(cat({{0x10}, huge_length, str("MQIsdp"), {3, 0x02}})));
    session after_login(broker, "staller");
    ASSERT_TRUE(after_login.send(cat({publish_frame("huge/t", bytes(300 * 1024, 'p')),
                                      {0x30},
                                      huge_length,
                                      str("huge/t"),
                                      bytes(600 * 1024, 'f')})));

    // Others connect, subscribe, publish and ping as usual meanwhile.
    session sub(broker, "sub");
    ASSERT_EQ(sub.subscribe("huge/#", 0), 0);
    session pub(broker, "pub");
    ASSERT_TRUE(pub.publish("huge/ok", "served", 1, 3));
    const auto ack = pub.recv_packet();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->header, 0x40);
    const auto delivery = sub.recv_publish();
    ASSERT_TRUE(delivery.has_value());
    EXPECT_EQ(delivery->topic, "huge/ok");
    EXPECT_EQ(delivery->payload, "served");
    ASSERT_TRUE(pub.send(pingreq));
    const auto pong = pub.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);

    // The heap figure of an update made after the stallers' bytes were read: the two
    // announced 400 MB between them, and must hold only what arrived.
    session watcher(broker, "watcher");
    ASSERT_TRUE(watcher.send(subscribe_frame(1, "$SYS/broker/heap/current size", 0)));
    long long heap = -1;
    const auto heap_deadline = clock_type::now() + 6s;
    while (heap < 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(heap_deadline - clock_type::now());
        ASSERT_GT(left.count(), 0) << "no heap figure was published";
        const auto p = watcher.recv_packet(left);
        ASSERT_TRUE(p.has_value()) << "no heap figure was published";
        const auto figure = parse_publish(*p);
        if (!figure || figure->retain) continue;  // the SUBACK, or the figure from before
        heap = heap_bytes(figure->payload);
        ASSERT_GE(heap, 0) << figure->payload;
    }
    EXPECT_LT(heap, 16ll * 1024 * 1024);

    before_login.close_now();
    after_login.close_now();
    EXPECT_TRUE(broker.wait_for_err("Socket read error on client staller, disconnecting."));
    session late(broker, "late");
    ASSERT_TRUE(late.send(pingreq));
    const auto late_pong = late.recv_packet();
    ASSERT_TRUE(late_pong.has_value());
    EXPECT_EQ(late_pong->header, 0xD0);
    ASSERT_TRUE(pub.publish("huge/ok", "still served", 0));
    const auto again = sub.recv_publish();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->payload, "still served");
    EXPECT_TRUE(broker.running());
    EXPECT_EQ(broker.stop(), 0);
}

// A subscriber that stops reading holds no more than the output bound: its QoS 0
// deliveries beyond it are dropped and counted, its QoS 1 ones still wait for it, and
// each episode is logged once. Reading again, it gets what was kept whole and in order.
TEST(fastpath, a_subscriber_that_stops_reading_is_held_to_the_output_bound) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\nmax_output_bytes 262144\n"));
    raw_client staller;
    ASSERT_TRUE(connect_with_small_window(staller, broker.port, 4096));
    ASSERT_EQ(staller.mqtt_connect("staller"), 0);
    ASSERT_EQ(staller.subscribe("flood/#", 1), 1);
    stats_watch stats(broker);
    session pub(broker, "pub");

    constexpr std::size_t size = 64 * 1024;
    ASSERT_NO_FATAL_FAILURE(flood(pub, "flood/a", 400, size));  // 25 MiB
    ASSERT_TRUE(pub.publish("flood/q", "kept", 1, 7));
    const auto ack = pub.recv_packet();
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->header, 0x40);
    ASSERT_TRUE(stats.await_updates(2));
    EXPECT_GT(stats.dropped, 0);
    EXPECT_GT(stats.heap_peak, 0);
    EXPECT_LT(stats.heap_peak, 8ll * 1024 * 1024);
    const std::string notice = "Outgoing messages to staller passed 262144 bytes: dropping QoS 0 messages to it.";
    // A notice an episode, not a drop. The kernel's buffers for the socket grow as they
    // please and may end an episode early now and then, so only the scale is certain.
    const int notices = broker.count_err(notice);
    EXPECT_GE(notices, 1);
    EXPECT_LT(notices * 10, stats.dropped);

    long long last_seq = -1;
    bool got_kept = false;
    while (!got_kept) {
        const auto p = staller.recv_publish(5s);
        ASSERT_TRUE(p.has_value()) << "the QoS 1 publication never came";
        if (p->qos == 1) {
            EXPECT_EQ(p->payload, "kept");
            ASSERT_TRUE(staller.send_packet(0x40, u16(p->mid)));
            got_kept = true;
            continue;
        }
        const long long seq = std::stoll(p->payload.substr(0, 8));
        EXPECT_GT(seq, last_seq);
        EXPECT_EQ(difference(p->payload, numbered_payload(static_cast<std::uint32_t>(seq), size)), "") << seq;
        last_seq = seq;
    }
    EXPECT_TRUE(staller.silent_for(300ms));

    // Drained, the next time it falls behind is a new episode.
    ASSERT_NO_FATAL_FAILURE(flood(pub, "flood/a", 200, size));
    EXPECT_GT(broker.count_err(notice), notices);
    EXPECT_EQ(broker.stop(), 0);
}

// The output bound holds back a reader that falls behind, not one that keeps up: a QoS 0
// message larger than the bound reaches each subscriber whose output is empty.
TEST(fastpath, a_qos0_message_larger_than_the_output_bound_reaches_readers_that_keep_up) {
    broker_process broker;
    ASSERT_TRUE(broker.start());  // the default bound, 4 MiB
    session first(broker, "first");
    ASSERT_EQ(first.subscribe("big", 0), 0);
    session second(broker, "second");
    ASSERT_EQ(second.subscribe("big", 0), 0);
    session pub(broker, "pub");
    const bytes payload = numbered_payload(5, 5u << 20);
    ASSERT_TRUE(pub.send(publish_frame("big", payload)));
    for (raw_client *reader : {&first, &second}) {
        const auto got = reader->recv_publish(10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(difference(got->payload, payload), "");
    }
    EXPECT_EQ(broker.count_err("dropping QoS 0 messages"), 0);
    EXPECT_EQ(broker.stop(), 0);
}

// A bridge whose remote has gone keeps its session and its subscriptions, so what it
// should carry waits in its list: QoS 0 there is held to the same bound.
TEST(fastpath, a_bridge_whose_remote_is_down_is_held_to_the_output_bound) {
    broker_process remote;
    ASSERT_TRUE(remote.start());
    broker_process local;
    ASSERT_TRUE(local.start("sys_interval 1\nmax_output_bytes 262144\nconnection b\naddress 127.0.0.1:" +
                            std::to_string(remote.port) + "\nclientid edge\ntopic out/# out\n"));
    ASSERT_TRUE(remote.wait_for_err("New client connected from 127.0.0.1 as edge"));
    EXPECT_EQ(remote.stop(), 0);
    ASSERT_TRUE(local.wait_for_err("Socket read error on client edge, disconnecting."));

    stats_watch stats(local);
    session pub(local, "pub");
    ASSERT_NO_FATAL_FAILURE(flood(pub, "out/x", 2000, 8 * 1024));  // 16 MiB
    ASSERT_TRUE(stats.await_updates(2));
    EXPECT_GT(stats.dropped, 0);
    EXPECT_GT(stats.heap_peak, 0);
    EXPECT_LT(stats.heap_peak, 8ll * 1024 * 1024);
    EXPECT_EQ(local.count_err("Outgoing messages to edge passed 262144 bytes: dropping QoS 0 messages to it."), 1);
    EXPECT_EQ(local.stop(), 0);
}
