// The log an operator reads: one line at the default level for every way a connection
// ends, with the client, its address and port and the reason in words; a line of
// detail beside each accepted connection, over every transport; and denials that a
// looping client cannot turn into a flood.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "certs.h"
#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"

using namespace kx_test;

namespace {

// Taken from __FILE__, so the client script is found from where this source was compiled, not from
// the directory the test is started in, as long as the compiler was given an absolute path.
const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

// The local port of the client's socket: the port the broker logs for it.
int local_port(const raw_client &client) {
    // Asks the kernel through the open descriptor, so it must be called before close_now(); a
    // connection that only the broker has closed still answers. The tests treat -1 as a failed
    // step.
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(client.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return -1;
    return ntohs(address.sin_port);
}

std::string end_line(const std::string &id, int port, const std::string &reason) {
    return "Connection of client " + id + " from 127.0.0.1:" + std::to_string(port) + " ended: " + reason + ".";
}

// Returns the packet rather than sending it, so that a test can also send it on a connection
// already let in. The flags byte 0x02 asks for a clean session. The body is built twice, the first
// time only for the remaining length that must stand before it.
bytes connect311(const std::string &id, std::uint16_t keepalive = 60) {
    return cat({{0x10},
                encode_length(static_cast<std::uint32_t>(connect_body(id, 0x02, keepalive, "MQTT", 4).size())),
                connect_body(id, 0x02, keepalive, "MQTT", 4)});
}

// A client that is let in: CONNECT at 3.1.1 and its CONNACK.
bool connected(raw_client &client, int port, const std::string &id, std::uint16_t keepalive = 60) {
    if (!client.connect_tcp(port) || !client.send(connect311(id, keepalive))) return false;
    const auto ack = client.recv_packet();
    // The two body bytes are the session-present flag and the return code; both must be zero, so a
    // refusal or a resumed session counts as not connected.
    return ack && ack->header == 0x20 && ack->body == bytes({0x00, 0x00});
}

// Ends the connection with a TCP reset rather than an orderly close.
void reset(raw_client &client) {
    // Linger switched on with a time of zero makes close() drop the connection with a RST instead
    // of a FIN, which the broker then sees as a socket error and not as the end of the stream.
    const linger hard{1, 0};
    setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    client.close_now();
}

// One way a connection on a plain listener ends: what the client does (it returns the
// local port the line names), and the reason the end line must give.
struct end_row {
    const char *what;
    std::string id;  // as the line names it
    // Returns -1 when a step fails, which stops the test at ASSERT_GT before it looks for a line
    // with a meaningless port.
    std::function<int(raw_client &, int broker_port)> act;
    std::string reason;
};

// One broker serves all the rows, so its log grows from row to row and the local port tells one
// connection's line from another's. The takeover and the shutdown come after the table because
// they need two connections and the end of the broker.
TEST(log, every_end_of_a_plain_connection_is_one_line_with_its_reason) {
    broker_process broker;
    // The low limit is for the row that announces 2000 bytes; the packets of the other rows stay
    // well below it.
    ASSERT_TRUE(broker.start("max_packet_size 1000\n")) << broker.err();
    const std::vector<end_row> rows = {
        {"DISCONNECT at 3.1.1", "d311",
         [](raw_client &c, int port) {
             if (!connected(c, port, "d311")) return -1;
             c.send_packet(0xE0, {});
             return c.wait_closed() ? local_port(c) : -1;
         },
         "the client sent DISCONNECT"},
        {"DISCONNECT at 3.1", "d31",
         [](raw_client &c, int port) {
             if (!c.connect_tcp(port) || c.mqtt_connect("d31") != 0) return -1;
             c.send_packet(0xE0, {});
             return c.wait_closed() ? local_port(c) : -1;
         },
         "the client sent DISCONNECT"},
        {"DISCONNECT at level 5 with its reason code", "d5",
         [](raw_client &c, int port) {
             if (!c.connect_tcp(port) || !c.send_packet(0x10, connect5_body("d5", 0x02, 60))) return -1;
             if (!c.recv_packet()) return -1;
             // The body is the reason code 0x04 and an empty property block, and the broker must
             // put both the number and its name into the line.
             c.send_packet(0xE0, {0x04, 0x00});
             return c.wait_closed() ? local_port(c) : -1;
         },
         "the client sent DISCONNECT with reason 0x04 (Disconnect with Will Message)"},
        {"the peer closes its socket", "closer",
         [](raw_client &c, int port) {
             if (!connected(c, port, "closer")) return -1;
             // Read before the close, since getsockname needs the descriptor that close_now()
             // gives up.
             const int local = local_port(c);
             c.close_now();
             return local;
         },
         "the peer closed the connection"},
        {"the peer resets its socket", "resetter",
         [](raw_client &c, int port) {
             if (!connected(c, port, "resetter")) return -1;
             const int local = local_port(c);
             reset(c);
             return local;
         },
         "socket error: Connection reset by peer"},
        {"a reserved QoS", "qos3",
         [](raw_client &c, int port) {
             if (!connected(c, port, "qos3")) return -1;
             // 0x36 is PUBLISH (0x30) with both QoS bits set (0x06), the value 3 that MQTT
             // forbids. The rest of the packet is well formed, so only the QoS can be the cause.
             c.send_packet(0x36, cat({str("a"), u16(1)}));
             return c.wait_closed() ? local_port(c) : -1;
         },
         "protocol violation: PUBLISH with QoS 3"},
        {"a second CONNECT", "twice",
         [](raw_client &c, int port) {
             if (!connected(c, port, "twice")) return -1;
             c.send(connect311("twice"));
             return c.wait_closed() ? local_port(c) : -1;
         },
         "protocol violation: a second CONNECT"},
        {"a first packet that is not CONNECT", "<unset>",
         [](raw_client &c, int port) {
             if (!c.connect_tcp(port)) return -1;
             // 0xC0 is PINGREQ, valid by itself but not as the first packet. No CONNECT has named
             // a client, so the line says "<unset>".
             c.send_packet(0xC0, {});
             return c.wait_closed() ? local_port(c) : -1;
         },
         "protocol violation: the first packet was not CONNECT"},
        {"HTTP on the MQTT port", "<unset>",
         [](raw_client &c, int port) {
             const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
             if (!c.connect_tcp(port) || !c.send(bytes(request.begin(), request.end()))) return -1;
             return c.wait_closed() ? local_port(c) : -1;
         },
         "the peer sent HTTP to an MQTT port"},
        {"a TLS handshake on the plain port", "<unset>",
         [](raw_client &c, int port) {
             // The start of a ClientHello record: handshake, TLS 1.0 record version.
             if (!c.connect_tcp(port) || !c.send({0x16, 0x03, 0x01, 0x00, 0x2F, 0x01, 0x00, 0x00, 0x2B, 0x03, 0x03}))
                 return -1;
             return c.wait_closed() ? local_port(c) : -1;
         },
         "the peer sent a TLS handshake to a plain port"},
        {"a packet above max_packet_size", "big",
         [](raw_client &c, int port) {
             if (!connected(c, port, "big")) return -1;
             // Only the fixed header goes out, so the size in the reason comes from the announced
             // length: one type byte, two length bytes and a body of 2000 make 2003.
             c.send(cat({{0x30}, encode_length(2000)}));
             return c.wait_closed() ? local_port(c) : -1;
         },
         "a packet of 2003 bytes, above max_packet_size"},
        {"a CONNECT refused for its level", "<unset>",
         [](raw_client &c, int port) {
             // Level 9 does not exist. The packet carries the client id "v9", yet the line is
             // expected to say "<unset>": a CONNECT refused for its level does not give the
             // connection a name.
             if (!c.connect_tcp(port) || !c.send_packet(0x10, connect_body("v9", 0x02, 60, "MQTT", 9))) return -1;
             return c.wait_closed() ? local_port(c) : -1;
         },
         "CONNECT refused: protocol version"},
        {"silent past its keepalive", "sleepy",
         [](raw_client &c, int port) {
             if (!connected(c, port, "sleepy", 1)) return -1;
             // MQTT lets a client be silent for one and a half times its keepalive, so with 1 s
             // the close is not due at once; four seconds leave room for it.
             return c.wait_closed(4s) ? local_port(c) : -1;
         },
         "keepalive of 1 s expired"},
    };
    for (const end_row &r : rows) {
        SCOPED_TRACE(r.what);
        raw_client client;
        const int local = r.act(client, broker.port);
        ASSERT_GT(local, 0);
        const std::string line = end_line(r.id, local, r.reason);
        EXPECT_TRUE(broker.wait_for_err(line)) << line << "\n" << broker.err();
        // Counted by port alone, whatever the id or the reason, so that a second end line for the
        // same connection with another reason is caught too. The wait above comes first, because
        // the line may reach the log after the client sees the close.
        EXPECT_EQ(broker.count_err("from 127.0.0.1:" + std::to_string(local) + " ended:"), 1);
    }
    // Takeover: the old connection's line names the new one, and the new one ends later
    // with its own.
    raw_client first;
    // Both clients stay in scope to the end of the test: the first is the one taken over, and the
    // second must still be open when the broker stops.
    raw_client second;
    ASSERT_TRUE(connected(first, broker.port, "twin"));
    ASSERT_TRUE(connected(second, broker.port, "twin"));
    // end_line puts its period straight after the address, so the new connection is expected to be
    // named by address without a port.
    EXPECT_TRUE(
        broker.wait_for_err(end_line("twin", local_port(first), "taken over by a new connection from 127.0.0.1")))
        << broker.err();
    // Shutdown: every connection still open gets its line before the broker goes.
    const int last = local_port(second);
    EXPECT_EQ(broker.stop(), 0);
    EXPECT_NE(broker.err().find(end_line("twin", last, "the server is shutting down")), std::string::npos)
        << broker.err();
    // Positions in the log stand for the order of writing: the connection's line must come before
    // the one that says the broker is terminating.
    EXPECT_LT(broker.err().find(end_line("twin", last, "the server is shutting down")),
              broker.err().find("terminating"));
}

// The same password file is used twice: first to refuse a wrong password at CONNECT, then, with
// alice's entry gone, to end a session that had been accepted. Bob is the control whose entry does
// not change.
TEST(log, credentials_refused_at_connect_and_at_reload_name_the_reason) {
    broker_process broker;
    broker.write_file("passwd", "alice:one\nbob:two\n");
    ASSERT_TRUE(broker.start("allow_anonymous false\npassword_file " + broker.path("passwd") + "\n")) << broker.err();
    raw_client wrong;
    ASSERT_TRUE(wrong.connect_tcp(broker.port));
    ASSERT_EQ(wrong.mqtt_connect("eve", true, 60, std::string("alice"), std::string("three")), 2);
    EXPECT_TRUE(broker.wait_for_err(end_line("eve", local_port(wrong), "CONNECT refused: bad credentials")))
        << broker.err();

    raw_client alice;
    raw_client bob;
    ASSERT_TRUE(alice.connect_tcp(broker.port));
    ASSERT_EQ(alice.mqtt_connect("a1", true, 60, std::string("alice"), std::string("one")), 0);
    ASSERT_TRUE(bob.connect_tcp(broker.port));
    ASSERT_EQ(bob.mqtt_connect("b1", true, 60, std::string("bob"), std::string("two")), 0);
    // The file must be rewritten before the SIGHUP, because the signal is what makes the broker
    // read it again.
    broker.write_file("passwd", "bob:two\n");
    broker.signal(SIGHUP);
    ASSERT_TRUE(alice.wait_closed());
    EXPECT_TRUE(broker.wait_for_err(end_line(
        "a1", local_port(alice), "refused on reload: the password file no longer admits its user name and password")))
        << broker.err();
    EXPECT_EQ(broker.count_err("from 127.0.0.1:" + std::to_string(local_port(alice)) + " ended:"), 1);
    // Counted over the whole log without a port, so alice's line is the only one allowed.
    EXPECT_EQ(broker.count_err("ended: refused on reload"), 1);  // bob stays
    // "two" is bob's password. The whole log is searched, so a new log text that happens to
    // contain these letters would fail here as well.
    EXPECT_EQ(broker.err().find("two"), std::string::npos);      // no password reaches the log
}

// The refusal is told once for the port rather than once for each socket, so a client that keeps
// retrying cannot fill the log.
TEST(log, sockets_refused_at_max_connections_add_no_line_each) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_connections 1\n")) << broker.err();
    raw_client inside;
    // Takes the only place and must keep it until the counts below: closing it earlier would let a
    // later client in and add an end line of its own.
    ASSERT_TRUE(connected(inside, broker.port, "inside"));
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        raw_client refused;
        // The kernel completes the TCP connection before the broker decides on it, so the connect
        // succeeds and the refusal shows only as a close.
        ASSERT_TRUE(refused.connect_tcp(broker.port));
        EXPECT_TRUE(refused.wait_closed());
    }
    EXPECT_EQ(broker.count_err("Refusing connections on port"), 1);
    EXPECT_EQ(broker.count_err(" ended: "), 0) << broker.err();
}

// The TLS, WebSocket and secure WebSocket listeners of one broker, beside the plain one.
struct transports : ::testing::Test {
    // The plain listener is the broker's own port. The other three ports are filled in by SetUp,
    // so a test may use them only in its body.
    broker_process broker;
    test_certificates certs;
    int tls_port = 0;
    int ws_port = 0;
    int wss_port = 0;

    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/python3", X_OK), 0);
        certs.dir = make_temp_dir();
        ASSERT_TRUE(certs.make_all());
        ws_port = free_port();
        // Nothing is bound to ws_port yet, so free_port() could hand out the same number again.
        do {
            wss_port = free_port();
        } while (wss_port == ws_port);
        // Order matters in this text: options belong to the listener line above them. The first
        // server_lines() in the call below completes the TLS listener, the WebSocket listener gets
        // no certificate, and the last server_lines() makes the third listener a secure one.
        const std::string more = "listener " + std::to_string(ws_port) + " 127.0.0.1\nprotocol websockets\n" +
                                 "listener " + std::to_string(wss_port) + " 127.0.0.1\nprotocol websockets\n" +
                                 certs.server_lines();
        ASSERT_TRUE(start_with_second_listener(broker, &tls_port, certs.server_lines() + more)) << broker.err();
    }
    void TearDown() override { remove_tree(certs.dir); }

    // Runs the client script; the local port it used, or -1.
    int client(int port, const std::string &transport, const std::string &id, const std::string &end) {
        const run_result result = run_program("/usr/bin/python3",
                                              {(here / "clients" / "log_end_client.py").string(), std::to_string(port),
                                               transport, "--ca", certs.path("ca.crt"), "--id", id, "--end", end},
                                              certs.dir, "", 20s);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void;
        // a failure is recorded and the caller still gets a port or -1.
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("connack 0"), std::string::npos) << result.out << result.err;
        // The script prints its port after the word "port "; the number starts five characters on,
        // and stoi stops at the first character that is not a digit.
        const std::size_t at = result.out.find("port ");
        return at == std::string::npos ? -1 : std::stoi(result.out.substr(at + 5));
    }
};

TEST_F(transports, each_accepted_connection_has_a_line_of_detail) {
    struct row {
        std::string transport;
        int port;
    };
    const row rows[] = {{"tcp", broker.port}, {"tls", tls_port}, {"ws", ws_port}, {"wss", wss_port}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.transport);
        const std::string id = "detail-" + r.transport;
        const int local = client(r.port, r.transport, id, "disconnect");
        ASSERT_GT(local, 0);
        const std::string port = "127.0.0.1:" + std::to_string(local);
        // The fixed line stays as it is, the detail follows it.
        const std::string fixed = "New client connected from 127.0.0.1 as " + id + ".\n";
        const std::string detail = "Client " + id + " from " + port +
                                   ": MQTT 3.1.1, no user, keepalive 60, clean session, " + r.transport + ".";
        // The fixed line ends with a newline, so matching the two as one string also proves that
        // nothing was logged between them.
        EXPECT_TRUE(broker.wait_for_err(fixed + detail)) << broker.err();
        EXPECT_TRUE(broker.wait_for_err(end_line(id, local, "the client sent DISCONNECT"))) << broker.err();
    }
}

TEST_F(transports, tls_and_websocket_ends_name_what_happened) {
    struct row {
        const char *what;
        std::string transport;
        int port;
        std::string end;
        std::string reason;
    };
    const row rows[] = {
        {"TLS closed without close_notify", "tls", tls_port, "close", "the peer closed the connection"},
        {"TLS closed with close_notify", "tls", tls_port, "notify", "the peer closed the connection"},
        {"a WebSocket frame without a mask", "ws", ws_port, "badframe",
         "WebSocket protocol error, closed with code 1002"},
        {"a secure WebSocket closed by the peer", "wss", wss_port, "close", "the peer closed the connection"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Transport and end together keep the ids apart, as in "end-tls-close" and
        // "end-tls-notify".
        const std::string id = std::string("end-") + r.transport + "-" + r.end;
        const int local = client(r.port, r.transport, id, r.end);
        ASSERT_GT(local, 0);
        EXPECT_TRUE(broker.wait_for_err(end_line(id, local, r.reason))) << broker.err();
    }
    // A normal close is no TLS error.
    EXPECT_EQ(broker.count_err("TLS error"), 0) << broker.err();

    // Plain text on the TLS port breaks the handshake; a request without the upgrade
    // headers is refused by the WebSocket listener.
    raw_client http_on_tls;
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_TRUE(http_on_tls.connect_tcp(tls_port));
    ASSERT_TRUE(http_on_tls.send(bytes(request.begin(), request.end())));
    EXPECT_TRUE(http_on_tls.wait_closed());
    EXPECT_TRUE(broker.wait_for_err(end_line("<unset>", local_port(http_on_tls), "TLS error: http request")))
        << broker.err();
    raw_client no_upgrade;
    ASSERT_TRUE(no_upgrade.connect_tcp(ws_port));
    ASSERT_TRUE(no_upgrade.send(bytes(request.begin(), request.end())));
    EXPECT_TRUE(no_upgrade.wait_closed());
    // Put together by hand, because end_line would set a period where the broker goes on with the
    // details of the refusal; only the start of the reason is checked.
    EXPECT_TRUE(broker.wait_for_err("Connection of client <unset> from 127.0.0.1:" +
                                    std::to_string(local_port(no_upgrade)) + " ended: WebSocket upgrade refused: "))
        << broker.err();
}

// The handshake deadline is fixed at ten seconds: a test that waits for it is slow.
TEST_F(transports, a_handshake_that_never_comes_ends_with_its_line_slow) {
    raw_client silent;
    // Connects and sends nothing, so the TLS handshake stays pending. The wait of 15 s leaves five
    // seconds beyond the deadline.
    ASSERT_TRUE(silent.connect_tcp(tls_port));
    EXPECT_TRUE(silent.wait_closed(15s));
    EXPECT_TRUE(
        broker.wait_for_err(end_line("<unset>", local_port(silent), "the TLS or WebSocket handshake timed out")))
        << broker.err();
}

TEST(log, denials_are_said_once_an_episode_and_counted_at_the_end) {
    broker_process broker;
    // Only topics under open/ are allowed, so everything this test does under closed/ is denied.
    broker.write_file("acl", "topic open/#\n");
    ASSERT_TRUE(broker.start("acl_file " + broker.path("acl") + "\n")) << broker.err();
    raw_client looper;
    ASSERT_TRUE(connected(looper, broker.port, "looper"));
    // Packet ids run from 1 to 50, since MQTT does not allow 0 for a QoS 1 publication.
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(looper.publish("closed/x", "p", 1, static_cast<std::uint16_t>(i + 1)));
    // Reading all 50 acknowledgements also makes sure that the broker has handled every
    // publication before its lines are counted.
    for (int i = 0; i < 50; i++)
        ASSERT_TRUE(looper.recv_packet());  // every denial is still acknowledged
    EXPECT_EQ(broker.count_err("Denied publish of client looper on topic closed/x."), 1) << broker.err();
    // Holds only until the reader below adds a denial of its own.
    EXPECT_EQ(broker.count_err("Denied "), 1);

    // A level-5 subscription to a topic it may not read is a denial of its own client.
    raw_client reader;
    ASSERT_TRUE(reader.connect_tcp(broker.port));
    ASSERT_TRUE(reader.send_packet(0x10, connect5_body("reader5", 0x02, 60)));
    ASSERT_TRUE(reader.recv_packet());
    // Packet id 1, an empty property block, then the one filter with its options byte asking for
    // QoS 1.
    ASSERT_TRUE(reader.send_packet(0x82, cat({u16(1), {0x00}, str("closed/y"), {0x01}})));
    const auto suback = reader.recv_packet();
    ASSERT_TRUE(suback);
    // With one filter the last byte of the SUBACK is its reason code; 0x87 is "Not authorized".
    EXPECT_EQ(suback->body.back(), 0x87);
    EXPECT_TRUE(broker.wait_for_err("Denied subscribe of client reader5 on topic closed/y.")) << broker.err();

    const int local = local_port(looper);
    looper.send_packet(0xE0, {});
    EXPECT_TRUE(looper.wait_closed());
    const std::string ended = end_line("looper", local, "the client sent DISCONNECT");
    // Of 50 denials one was logged at once, which leaves 49. The reader's denial is not among
    // them, as the count is kept for each client. The newline in the string requires the count
    // right after the end line.
    EXPECT_TRUE(broker.wait_for_err(ended + "\nClient looper had 49 more denials since the last line on them."))
        << broker.err();
}

}  // namespace
