// The CONNECT handshake, session takeover, keepalive and the connection limits, spoken
// byte for byte over loopback. Whatever one peer sends ends at most its own connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <thread>
#include <vector>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"

using namespace kx_test;

namespace {

// One row of the matrix test. The last two fields are checked separately: a row may get a CONNACK
// and still be closed, as the one with code 1 is, or be closed with no reply awaited, as the
// truncated one is.
struct connect_case {
    const char *name;
    std::string config;
    bytes body;   // CONNECT body as sent
    int connack;  // expected CONNACK code, -1 for none
    // When true, a ping sent after the handshake must be answered; when false, the broker has to
    // close the connection by itself.
    bool stays_connected;
};

// Puts the user name at the end of the body and leaves the flags byte alone, so the caller has to
// set bit 0x80 itself. The rows that use it pass 0x82, which is user name plus clean session.
bytes with_user(bytes body, const std::string &user) { return cat({body, str(user)}); }

}  // namespace

TEST(connect, matrix) {
    // The third argument's flags are 0x02 for clean session, 0x80 for a user name and 0x40 for a
    // password. A row with 0x82 and no with_user call announces a user name that the body lacks.
    // The last row announces a protocol name of 6 bytes and carries 2 of them.
    const connect_case cases[] = {
        {"accepted", "", connect_body("c1", 0x02, 60), 0, true},
        {"empty identifier accepted", "", connect_body("", 0x02, 60), 0, true},
        {"wrong protocol version gets code 1", "", connect_body("c1", 0x02, 60, "MQIsdp", 4), 1, false},
        {"wrong protocol name gets nothing", "", connect_body("c1", 0x02, 60, "MQTT", 3), -1, false},
        {"prefix required and missing", "clientid_prefixes pre\n", connect_body("c1", 0x02, 60), 2, false},
        {"prefix equal to the identifier", "clientid_prefixes pre\n", connect_body("pre", 0x02, 60), 0, true},
        {"identifier shorter than the prefix", "clientid_prefixes pre\n", connect_body("pr", 0x02, 60), 2, false},
        {"anonymous refused", "allow_anonymous false\n", connect_body("c1", 0x02, 60), 2, false},
        {"user name flag without its field is anonymous", "", connect_body("c1", 0x82, 60), 0, true},
        {"user name flag without its field, anonymous refused", "allow_anonymous false\n", connect_body("c1", 0x82, 60),
         2, false},
        {"password flag without user name is anonymous", "", connect_body("c1", 0x42, 60), 0, true},
        {"user name without a password file when anonymous is allowed", "",
         with_user(connect_body("c1", 0x82, 60), "bob"), 0, true},
        {"user name that nothing can verify when anonymous is refused", "allow_anonymous false\n",
         with_user(connect_body("c1", 0x82, 60), "bob"), 2, false},
        {"truncated CONNECT", "", bytes{0x00, 0x06, 'M', 'Q'}, -1, false},
    };
    for (const connect_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh broker for each row, since the configuration differs and no session from an
        // earlier row may affect the result. A failed ASSERT leaves the whole test, so the rows
        // after it don't run.
        broker_process broker;
        ASSERT_TRUE(broker.start(c.config));
        raw_client client;
        ASSERT_TRUE(client.connect_tcp(broker.port));
        ASSERT_TRUE(client.send_packet(0x10, c.body));
        if (c.connack >= 0) {
            const auto reply = client.recv_packet();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->header, 0x20);
            // The second byte of a CONNACK body is the return code: a missing prefix, for example,
            // must give 00 02.
            EXPECT_EQ(reply->body, (bytes{0x00, static_cast<std::uint8_t>(c.connack)}));
        }
        if (c.stays_connected) {
            // PINGREQ (0xC0) has to bring back an empty PINGRESP (0xD0), which shows that the
            // broker still serves this client and didn't merely delay closing it.
            ASSERT_TRUE(client.send_packet(0xC0, {}));
            const auto pong = client.recv_packet();
            ASSERT_TRUE(pong.has_value());
            EXPECT_EQ(pong->header, 0xD0);
            EXPECT_TRUE(pong->body.empty());
        } else {
            EXPECT_TRUE(client.wait_closed());
        }
        EXPECT_EQ(broker.stop(), 0);
    }
}

TEST(connect, bad_input_ends_only_that_connection) {
    // These go out as they stand, fixed header included, so that the header itself can be
    // malformed. The garbage row is a complete packet: its length 0x10 matches the 16 bytes that
    // follow, but its first two, 'g' 'a', read as a protocol name length of 0x6761, or 26465, far
    // past the end.
    const bytes inputs[] = {
        {0x30, 0x02, 0x00, 0x00},              // first packet is not CONNECT
        {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // five remaining-length bytes
        {0x00, 0x00},                          // packet type 0 as first byte
        {0x10, 0x10, 'g', 'a', 'r', 'b', 'a', 'g', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0x10, 0x20, 0x00, 0x06, 'M', 'Q'},  // vanishes mid-packet
    };
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client healthy;
    ASSERT_TRUE(healthy.connect_tcp(broker.port));
    ASSERT_EQ(healthy.mqtt_connect("healthy"), 0);
    for (const bytes &input : inputs) {
        SCOPED_TRACE(input.size());
        raw_client peer;
        ASSERT_TRUE(peer.connect_tcp(broker.port));
        ASSERT_TRUE(peer.send(input));
        // Picks out the last row, which promises 32 bytes and sends 4. Size alone would not do, as
        // the row with five length bytes is 6 bytes long too. Its packet is incomplete, so here
        // the client hangs up instead of waiting for the broker to do so.
        if (input.size() == 6 && input[1] == 0x20) {
            peer.close_now();
        } else {
            EXPECT_TRUE(peer.wait_closed());
        }
        // Pinging the bystander after each input, not just at the end, ties any damage to the
        // input that caused it.
        ASSERT_TRUE(healthy.send_packet(0xC0, {}));
        const auto pong = healthy.recv_packet();
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->header, 0xD0);
    }
    // Packet types 0 and 15 after a good CONNECT end that connection too.
    for (std::uint8_t type : {std::uint8_t{0x00}, std::uint8_t{0xF0}}) {
        // Both passes use the same identifier, so the wait for the close at the end also keeps the
        // second pass from turning into a session takeover.
        raw_client peer;
        ASSERT_TRUE(peer.connect_tcp(broker.port));
        ASSERT_EQ(peer.mqtt_connect("typed"), 0);
        ASSERT_TRUE(peer.send_packet(type, {}));
        EXPECT_TRUE(peer.wait_closed());
    }
    ASSERT_TRUE(healthy.send_packet(0xC0, {}));
    EXPECT_TRUE(healthy.recv_packet().has_value());
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, second_connect_and_disconnect_with_body_end_the_connection) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client twice;
    ASSERT_TRUE(twice.connect_tcp(broker.port));
    ASSERT_EQ(twice.mqtt_connect("twice"), 0);
    // This CONNECT is well formed and would be accepted on a new connection; being the second one
    // on this connection is what must end it.
    ASSERT_TRUE(twice.send_packet(0x10, connect_body("twice", 0x02, 60)));
    EXPECT_TRUE(twice.wait_closed());

    raw_client body;
    ASSERT_TRUE(body.connect_tcp(broker.port));
    ASSERT_EQ(body.mqtt_connect("body"), 0);
    // DISCONNECT has no body in MQTT, so a remaining length of 1 makes it malformed.
    ASSERT_TRUE(body.send_packet(0xE0, {0x00}));
    EXPECT_TRUE(body.wait_closed());

    raw_client clean;
    ASSERT_TRUE(clean.connect_tcp(broker.port));
    ASSERT_EQ(clean.mqtt_connect("clean"), 0);
    // The correct form, for comparison: it ends the connection as well, and the broker must still
    // stop normally after all three.
    ASSERT_TRUE(clean.send_packet(0xE0, {}));
    EXPECT_TRUE(clean.wait_closed());
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, takeover_closes_the_old_connection) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    // Takeover has to work both for sessions that end with their connection and for persistent
    // ones, so both kinds are tried against one broker.
    for (bool clean : {true, false}) {
        SCOPED_TRACE(clean);
        raw_client first;
        ASSERT_TRUE(first.connect_tcp(broker.port));
        ASSERT_EQ(first.mqtt_connect("same", clean), 0);
        raw_client second;
        ASSERT_TRUE(second.connect_tcp(broker.port));
        ASSERT_EQ(second.mqtt_connect("same", clean), 0);
        EXPECT_TRUE(first.wait_closed());
        EXPECT_TRUE(broker.wait_for_err("Client same already connected, closing old connection."));
        // Closing the old connection must not take the new one with it, although both carry the
        // same identifier.
        ASSERT_TRUE(second.send_packet(0xC0, {}));
        const auto pong = second.recv_packet();
        ASSERT_TRUE(pong.has_value());
        EXPECT_EQ(pong->header, 0xD0);
        // Leave and wait for the close before the next pass; otherwise its first client would find
        // the identifier still in use and cause a takeover of its own.
        ASSERT_TRUE(second.send_packet(0xE0, {}));
        EXPECT_TRUE(second.wait_closed());
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, packet_fed_one_byte_at_a_time) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client client;
    ASSERT_TRUE(client.connect_tcp(broker.port));
    bytes whole{0x10};
    const bytes body = connect_body("slowpoke", 0x02, 60);
    // A single length byte holds at most 127; a longer body would need the continuation form here.
    whole.push_back(static_cast<std::uint8_t>(body.size()));
    whole.insert(whole.end(), body.begin(), body.end());
    // A PINGREQ follows directly, so the test also shows that the parser finds the start of the
    // next packet after one that came in pieces.
    whole.insert(whole.end(), {0xC0, 0x00});
    for (std::uint8_t byte : whole) {
        ASSERT_TRUE(client.send({byte}));
        // The pause gives the broker time to read each byte on its own. Without it the kernel
        // could hand over several at once, and the splits inside the header and the body would go
        // untested.
        std::this_thread::sleep_for(2ms);
    }
    const auto connack = client.recv_packet();
    ASSERT_TRUE(connack.has_value());
    EXPECT_EQ(connack->body, (bytes{0x00, 0x00}));
    const auto pong = client.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, keepalive_timeout_and_none_with_keepalive_0) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client quiet;
    ASSERT_TRUE(quiet.connect_tcp(broker.port));
    ASSERT_EQ(quiet.mqtt_connect("quiet", true, 2), 0);
    raw_client forever;
    ASSERT_TRUE(forever.connect_tcp(broker.port));
    ASSERT_EQ(forever.mqtt_connect("forever", true, 0), 0);
    // keepalive 2 is timed out once 3 seconds have passed since the last packet.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(quiet.wait_closed(8s));
    // The bound is 2 seconds rather than 3 because the clock here starts after the other client
    // has connected, later than the last packet the broker got from this one. The 8 seconds above
    // leave room for a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(broker.wait_for_err("Client quiet has exceeded timeout, disconnecting."));
    // This client has also been silent since its CONNECT, so an answer shows that keepalive 0
    // turns the timeout off.
    ASSERT_TRUE(forever.send_packet(0xC0, {}));
    EXPECT_TRUE(forever.recv_packet().has_value());
    EXPECT_EQ(broker.stop(), 0);
}

// A silent client is dropped once one and a half keepalives have passed since its last
// packet (a 3.1 client after the whole seconds of that, rounded down), and no later than
// the sweep after it. Clients at several phases of the broker's second catch a clock
// that is read in whole seconds.
TEST(connect, keepalive_drop_comes_at_one_and_a_half_keepalives) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    struct row {
        const char *name;
        int level;
        std::uint16_t keepalive;
        std::chrono::milliseconds due;
    };
    const row rows[] = {
        {"3.1, keepalive 1", 3, 1, 1000ms},
        {"3.1.1, keepalive 1", 4, 1, 1500ms},
        {"5, keepalive 1", 5, 1, 1500ms},
        {"3.1.1, keepalive 2", 4, 2, 3000ms},
    };
    constexpr int phases = 3;
    struct outcome {
        bool closed = false;
        std::chrono::steady_clock::duration after{};
    };
    outcome outcomes[std::size(rows)][phases];
    std::vector<std::thread> clients;
    for (int phase = 0; phase < phases; phase++) {
        for (std::size_t i = 0; i < std::size(rows); i++) {
            clients.emplace_back([&, i, phase] {
                const row &r = rows[i];
                std::this_thread::sleep_for(phase * 333ms);
                const std::string id = "quiet" + std::to_string(i) + "-" + std::to_string(phase);
                const bytes body = r.level == 5   ? connect5_body(id, 0x02, r.keepalive)
                                   : r.level == 4 ? connect_body(id, 0x02, r.keepalive, "MQTT", 4)
                                                  : connect_body(id, 0x02, r.keepalive);
                raw_client quiet;
                if (!quiet.connect_tcp(broker.port)) return;
                const auto sent = std::chrono::steady_clock::now();
                if (!quiet.send_packet(0x10, body) || !quiet.recv_packet()) return;
                outcomes[i][phase].closed = quiet.wait_closed(r.due + 3s);
                outcomes[i][phase].after = std::chrono::steady_clock::now() - sent;
            });
        }
    }
    for (std::thread &client : clients)
        client.join();
    for (std::size_t i = 0; i < std::size(rows); i++) {
        for (int phase = 0; phase < phases; phase++) {
            SCOPED_TRACE(std::string(rows[i].name) + ", phase " + std::to_string(phase));
            const outcome &got = outcomes[i][phase];
            ASSERT_TRUE(got.closed);
            EXPECT_GE(got.after, rows[i].due - 20ms);
            EXPECT_LE(got.after, rows[i].due + 1150ms);
        }
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, max_connections_two) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_connections 2\n"));
    raw_client a, b, c;
    ASSERT_TRUE(a.connect_tcp(broker.port));
    ASSERT_EQ(a.mqtt_connect("a"), 0);
    ASSERT_TRUE(b.connect_tcp(broker.port));
    ASSERT_EQ(b.mqtt_connect("b"), 0);
    ASSERT_TRUE(c.connect_tcp(broker.port));
    // The TCP connect succeeds because the kernel completes the handshake before the broker
    // accepts. The refusal therefore shows as a close, and it comes without the client having sent
    // a CONNECT.
    EXPECT_TRUE(c.wait_closed());
    ASSERT_TRUE(a.send_packet(0xE0, {}));
    EXPECT_TRUE(a.wait_closed());
    // The freed place is taken again; give the loop a pass to see the close.
    bool accepted = false;
    // Each try needs a new socket, since a refused one is closed. The pauses add up to at most 50
    // times 50 ms, or 2.5 seconds.
    for (int i = 0; i < 50 && !accepted; i++) {
        raw_client d;
        ASSERT_TRUE(d.connect_tcp(broker.port));
        accepted = d.mqtt_connect("d") == 0;
        if (!accepted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(accepted);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, ipv6_listener_on_loopback) {
    broker_process broker;
    const int port6 = free_port();
    ASSERT_TRUE(broker.start("listener " + std::to_string(port6) + " ::1\n"));
    raw_client client;
    bool connected = false;
    // The port may not be open yet when start returns, so connecting is retried, with about a
    // second of pauses in all.
    for (int i = 0; i < 100 && !connected; i++) {
        connected = client.connect_tcp(port6, "::1");
        if (!connected) std::this_thread::sleep_for(10ms);
    }
    // Skips just when the broker itself reported that the address can't be assigned; any other
    // failure to connect still fails the test below.
    if (!connected && broker.err().find("Error: Cannot assign requested address") != std::string::npos) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_TRUE(connected);
    EXPECT_EQ(client.mqtt_connect("six"), 0);
    EXPECT_TRUE(broker.wait_for_err("Opening ipv6 listen socket on port " + std::to_string(port6) + "."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, slow_reader_gets_everything_through_partial_writes) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client reader;
    ASSERT_TRUE(reader.connect_tcp(broker.port));
    // A small receive buffer fills after few replies, which pushes the backlog onto the broker's
    // side.
    int small = 4096;
    setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(reader.mqtt_connect("reader"), 0);
    // Many pings answered while the reader does not read: the broker's writes go
    // partial, then everything arrives in order once it reads.
    bytes pings;
    for (int i = 0; i < 50000; i++)
        pings.insert(pings.end(), {0xC0, 0x00});
    // Sending needs its own thread: the 100000 bytes may block once the broker stops reading
    // because its replies can't get out, and this thread has to be free to read them.
    std::thread writer([&] { (void)reader.send(pings); });
    std::this_thread::sleep_for(300ms);
    int pongs = 0;
    while (pongs < 50000) {
        const auto p = reader.recv_packet(10s);
        // Break instead of an ASSERT: returning from the test with the writer still joinable would
        // terminate the program. The count below reports the failure.
        if (!p || p->header != 0xD0) break;
        pongs++;
    }
    // Has to come before reader and pings go out of scope, as the thread uses both by reference.
    writer.join();
    EXPECT_EQ(pongs, 50000);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(connect, quick_reconnect_after_a_clean_session_starts_afresh) {
    broker_process broker;
    ASSERT_TRUE(broker.start());
    raw_client publisher;
    ASSERT_TRUE(publisher.connect_tcp(broker.port));
    ASSERT_EQ(publisher.mqtt_connect("publisher"), 0);
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        raw_client clean;
        ASSERT_TRUE(clean.connect_tcp(broker.port));
        ASSERT_EQ(clean.mqtt_connect("quick", true), 0);
        ASSERT_EQ(clean.subscribe("quick/t", 0), 0);
        ASSERT_TRUE(clean.send_packet(0xE0, {}));
        EXPECT_TRUE(clean.wait_closed());
        // Back at once, persistent this time: the ended clean session must be gone.
        raw_client again;
        ASSERT_TRUE(again.connect_tcp(broker.port));
        ASSERT_EQ(again.mqtt_connect("quick", false), 0);
        // Had the subscription of the ended session survived, this message would reach the new
        // connection, which has not subscribed to anything itself.
        ASSERT_TRUE(publisher.publish("quick/t", "stale"));
        EXPECT_TRUE(again.silent_for(200ms));
        ASSERT_TRUE(again.send_packet(0x10, connect_body("x", 0x02, 60)));  // ends it: a second CONNECT
        EXPECT_TRUE(again.wait_closed());
        // Clear the persistent session for the next round.
        raw_client wipe;
        ASSERT_TRUE(wipe.connect_tcp(broker.port));
        ASSERT_EQ(wipe.mqtt_connect("quick", true), 0);
        ASSERT_TRUE(wipe.send_packet(0xE0, {}));
        EXPECT_TRUE(wipe.wait_closed());
    }
    EXPECT_EQ(broker.stop(), 0);
}

// While the broker is stopped, a burst of connections waits in the listen queue: every
// one of them completes its handshake rather than having its SYN dropped and retried.
TEST(connect, a_connection_burst_fits_the_listen_queue) {
    constexpr int burst = 300;
    // Stays 0 when the file can't be read, which then skips the test. The kernel caps a listen
    // backlog at this value, so below 300 the burst could not fit whatever the broker asks for.
    int system_max = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system_max;
    if (system_max < burst) GTEST_SKIP() << "net.core.somaxconn is " << system_max;
    broker_process broker;
    ASSERT_TRUE(broker.start());
    // A stopped process accepts nothing, yet the kernel goes on completing handshakes for its
    // listening socket until the queue is full. That isolates the queue length from the broker's
    // speed.
    broker.signal(SIGSTOP);
    std::vector<int> socks;
    for (int i = 0; i < burst; i++) {
        // Non-blocking, so that all connects are under way at once; a blocking one could hang on a
        // dropped SYN. The result of connect is ignored because it normally just says the attempt
        // is in progress.
        const int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(broker.port));
        (void)connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socks.push_back(sock);
    }
    // A handshake that the listener answered completes at once on loopback; a dropped SYN
    // is not retried for a second.
    int connected = 0;
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    std::vector<bool> done(burst, false);
    while (connected < burst && std::chrono::steady_clock::now() < deadline) {
        for (int i = 0; i < burst; i++) {
            if (done[i]) continue;
            pollfd entry{socks[i], POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof(error);
            // A socket turns writable when its connect fails as well, so SO_ERROR has to confirm
            // that it succeeded.
            if (poll(&entry, 1, 0) == 1 && getsockopt(socks[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                error == 0) {
                done[i] = true;
                connected++;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    // Not an ASSERT, so that the sockets are closed and the broker is woken even when the count
    // falls short.
    EXPECT_EQ(connected, burst);
    for (const int sock : socks)
        close(sock);
    // Must precede stop, as a stopped process can't run its own shutdown.
    broker.signal(SIGCONT);
    EXPECT_EQ(broker.stop(), 0);
}

namespace {

// User and system CPU time the process has used so far, from /proc/<pid>/stat.
std::chrono::milliseconds cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searching from the end finds the parenthesis that closes the name even if the name contains
    // one. Skipping it and the space after it makes the first field read number 3, the process
    // state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the name may hold spaces
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i >= 14) ticks += std::stoll(field);  // utime, stime
    }
    // With 100 clock ticks a second, 30 ticks come to 30 * 1000 / 100 = 300 ms.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

}  // namespace

// At a small descriptor limit, connections beyond it wait in the listen queue while the
// broker idles and serves the clients it has; once descriptors come free they get in.
TEST(connect, out_of_descriptors_the_broker_idles_and_takes_waiting_connections_later) {
    broker_process broker;
    broker_process::options opts;
    // The soft limit is below the hard one, and the log line expected below names 40, so the
    // broker has to raise its own limit as far as it may.
    opts.open_files_soft = 16;
    opts.open_files_hard = 40;
    ASSERT_TRUE(broker.start(opts));
    EXPECT_TRUE(broker.wait_for_err("Open files limit: 40.\n"));
    raw_client served;
    ASSERT_TRUE(served.connect_tcp(broker.port));
    ASSERT_EQ(served.mqtt_connect("served"), 0);

    std::vector<std::unique_ptr<raw_client>> waiting;
    // 60 connections can't fit into 40 descriptors, whatever the broker holds already. Each
    // connect still succeeds, because the kernel queues what the broker has not accepted.
    for (int i = 0; i < 60; i++) {
        waiting.push_back(std::make_unique<raw_client>());
        ASSERT_TRUE(waiting.back()->connect_tcp(broker.port));
    }
    ASSERT_TRUE(broker.wait_for_err("Warning: Unable to accept new connections: "));
    const auto before = cpu_time(broker.pid);
    std::this_thread::sleep_for(1500ms);
    // The waiting connections keep the listening socket readable, so a loop that kept polling it
    // would use up most of the 1500 ms. Under 300 ms, a fifth of that, shows that the broker rests
    // in between.
    EXPECT_LT(cpu_time(broker.pid) - before, 300ms);
    ASSERT_TRUE(served.send_packet(0xC0, {}));
    const auto pong = served.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);

    // Descriptors come free as the waiting connections go; a new client then gets in.
    waiting.clear();
    raw_client later;
    ASSERT_TRUE(later.connect_tcp(broker.port));
    // Getting a CONNACK proves that the broker accepted the connection, which the TCP connect
    // alone would not.
    EXPECT_EQ(later.mqtt_connect("later"), 0);
    // Counted over the whole run: the shortage is reported once, not again for each failed attempt
    // to accept.
    EXPECT_EQ(broker.count_err("Warning: Unable to accept new connections: "), 1);
    EXPECT_EQ(broker.stop(), 0);
}
