/*
 * Drives the TLS session functions from both ends of a socket pair within one thread, checking
 * handshakes, data transfer, certificate checks, error texts and heap use. The environment first
 * makes certificates with the openssl command in a temporary directory, and tests then take them
 * from there by name. The fixture holds one connection: make_server and make_client build the
 * contexts, start binds the sessions to the sockets, and handshake steps both ends in turn.
 * Nothing runs in parallel, so the sockets must not block, and a test has to step or read one end
 * before the other can go on. Table tests call reset before each row to get fresh sockets and
 * contexts.
 */
#include "tls.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "krex.h"
#include "memory.h"

namespace {

// OpenSSL's heap is counted from its first allocation on, as in the broker.
const bool openssl_counted = mqtt3_tls_init();

// A throw-away CA with a server and a client certificate, a foreign CA with its own
// pair, and an expired server certificate, made once for the whole program.
struct certificates : ::testing::Environment {
    // Set by SetUp and read by path, so a path is right only once the environment has been set up.
    static inline std::string dir;

    static std::string path(const char *name) { return dir + "/" + name; }

    // The assertion leaves this function alone: after a failed open the caller carries on with its
    // next step.
    static void write_file(const char *name, const char *text) {
        std::FILE *out = std::fopen(path(name).c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fputs(text, out);
        std::fclose(out);
    }

    // The command runs in a shell inside dir, so file names in it are relative. Its output is
    // discarded, which is why a failure prints the command itself.
    static void run(const std::string &command) {
        ASSERT_EQ(std::system(("cd " + dir + " && " + command + " >/dev/null 2>&1").c_str()), 0) << command;
    }

    // Self-signed, with the name serving both as the file stem and as the CN. The key is left
    // unencrypted so that it can be used without a passphrase prompt.
    static void make_ca(const std::string &name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
            ".key -out " + name + ".crt -subj /CN=" + name);
    }

    // A key and a certificate for the subject signed by ca, valid for days (negative:
    // expired); a bare name is the CN.
    static void make_leaf(const std::string &name, const std::string &subject, const std::string &ca, int days) {
        // The subject goes to the shell unquoted, so it may hold no spaces or shell characters.
        // For example, "localhost" becomes /CN=localhost, while "/O=x" is passed on as it stands,
        // which allows subjects with no CN or with several.
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj " + (subject[0] == '/' ? subject : "/CN=" + subject));
        // Signing reads the CA's files and san.ext, so those must exist before the first leaf is
        // made. Client certificates get the same alternative names as the server ones.
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days " +
            std::to_string(days) + " -extfile san.ext -out " + name + ".crt");
    }

    void SetUp() override {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
        // literal.
        char pattern[] = "/tmp/kx_tls_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        write_file("san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n");
        make_ca("ca");
        make_ca("foreign-ca");
        make_leaf("server", "localhost", "ca", 2);
        make_leaf("client", "sensor-7", "ca", 2);
        // The subject and alternative names equal those of the server certificate, so the issuer
        // is what makes verification fail.
        make_leaf("foreign-server", "localhost", "foreign-ca", 2);
        make_leaf("foreign-client", "intruder", "foreign-ca", 2);
        // Issuer and names are right here; the negative lifetime puts the end date in the past,
        // leaving expiry as the one reason to refuse it.
        make_leaf("expired-server", "localhost", "ca", -1);
        // Two CNs in one subject leave the identity ambiguous; the right one comes last, so code
        // that simply took either the first or the last would be caught by the row that uses this
        // file.
        make_leaf("two-cn", "/CN=admin/O=x/CN=sensor-7", "ca", 2);
        make_leaf("no-cn", "/O=x", "ca", 2);
        // A file that opens but holds no PEM block, to tell a parse error from a missing file.
        write_file("garbage.pem", "not a certificate\n");
    }

    void TearDown() override { (void)std::system(("rm -rf " + dir).c_str()); }
};

// Googletest owns the environment and deletes it. Initialising this variable makes the
// registration happen before main runs the tests.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new certificates);

std::string file(const char *name) { return certificates::path(name); }

// In the order that handshake returns them: server first, client second.
const std::pair<int, int> both_done{tls_ok, tls_ok};

// A server and a client end of one connection, both non-blocking, in this thread.
struct tls_pair : ::testing::Test {
    // Index 0 is the server's end and index 1 the client's; -1 marks an end that is not open,
    // which lets TearDown run more than once.
    int fds[2] = {-1, -1};
    tls_context *server_ctx = nullptr;
    tls_context *client_ctx = nullptr;
    // Zeroed because TearDown cleans both sessions up even in a test or row that never started
    // them.
    tls_session server{};
    tls_session client{};
    std::string server_cert = file("server.crt");
    std::string server_key = file("server.key");
    std::string ca = file("ca.crt");

    void SetUp() override {
        ASSERT_TRUE(openssl_counted);
        // A peer gone mid-write must be a result, not a signal; the broker ignores it too.
        ::signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // With a blocking socket, the first handshake step that waits for the other end would hang
        // the only thread there is.
        for (int fd : fds)
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }

    // Sessions go before the contexts they were started from, and descriptors last. Everything is
    // put back to null or -1, because reset calls this and googletest calls it again after the
    // test.
    void TearDown() override {
        mqtt3_tls_session_cleanup(&server);
        mqtt3_tls_session_cleanup(&client);
        mqtt3_tls_context_free(server_ctx);
        mqtt3_tls_context_free(client_ctx);
        server_ctx = client_ctx = nullptr;
        for (int &fd : fds) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    // A fresh connection and no contexts, for the next row of a table.
    void reset() {
        // The first call in a table discards the sockets that googletest's own SetUp opened; later
        // calls discard the previous row's.
        TearDown();
        SetUp();
    }

    // The settings are copied, but their strings are only pointed to, so the caller's strings must
    // live through this call.
    void make_server(tls_server_settings settings) {
        char error[512] = "";
        ASSERT_EQ(mqtt3_tls_server_context(&settings, &server_ctx, error, sizeof error), rc_success) << error;
    }

    void make_client(tls_client_settings settings) {
        char error[512] = "";
        ASSERT_EQ(mqtt3_tls_client_context(&settings, &client_ctx, error, sizeof error), rc_success) << error;
    }

    // The server end passes no host name. The client end must name one, and the default is among
    // the server certificate's alternative names.
    void start(const char *host = "localhost") {
        ASSERT_EQ(mqtt3_tls_session_start(&server, server_ctx, fds[0], nullptr), rc_success);
        ASSERT_EQ(mqtt3_tls_session_start(&client, client_ctx, fds[1], host), rc_success);
    }

    // Steps both handshakes until both are done or one fails; the two results.
    std::pair<int, int> handshake() {
        // Any value that is neither done nor failed will do here; it makes both ends take their
        // first step.
        int s = tls_want_read;
        int c = tls_want_write;
        // The limit turns a handshake that makes no progress into a returned want value, which
        // then fails the comparison with both_done.
        for (int round = 0; round < 100; round++) {
            if (s != tls_ok && s != tls_failed) s = mqtt3_tls_handshake(&server);
            if (c != tls_ok && c != tls_failed) c = mqtt3_tls_handshake(&client);
            // One end may be done while the other still steps. After a failure the other end's
            // result is whatever it last was, so tests for a refusal look at the refusing end.
            if ((s == tls_ok && c == tls_ok) || s == tls_failed || c == tls_failed) break;
        }
        return {s, c};
    }

    // Reads from a session until want bytes have come or nothing more arrives.
    static std::string read_all(tls_session *session, std::size_t want) {
        std::string got;
        char buffer[4096];
        // Three reads in a row without data count as the end, and any data resets the count. The
        // result can be longer than want, since a read takes up to a full buffer. Any result
        // besides data or want-read, a clean close included, is recorded as a failure.
        for (int idle = 0; got.size() < want && idle < 3;) {
            std::size_t n = 0;
            const int result = mqtt3_tls_read(session, buffer, sizeof buffer, &n);
            if (result == tls_ok) {
                got.append(buffer, n);
                idle = 0;
            } else if (result == tls_want_read) {
                idle++;
            } else {
                ADD_FAILURE() << "read result " << result;
                break;
            }
        }
        return got;
    }

    static std::string reason(const tls_session *session) {
        char text[256];
        mqtt3_tls_error_text(session, text, sizeof text);
        return text;
    }

    // Counts the encrypted bytes waiting in the socket without consuming them, so record overhead
    // is included.
    std::size_t unread_bytes(int fd) {
        int n = 0;
        EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
        return static_cast<std::size_t>(n);
    }
};

// The settings borrow the strings' characters: pass named strings that outlive the settings, not
// temporaries.
tls_server_settings server_settings(const std::string &cert, const std::string &key) {
    tls_server_settings settings{};
    settings.certfile = cert.c_str();
    settings.keyfile = key.c_str();
    return settings;
}

TEST_F(tls_pair, handshake_then_data_both_ways_and_a_gathered_write_in_one_record) {
    make_server(server_settings(server_cert, server_key));
    // Just a CA file: the client verifies the server and offers no certificate of its own.
    make_client({ca.c_str(), nullptr, nullptr, nullptr, false});
    start();
    ASSERT_EQ(handshake(), both_done);

    const std::string hello = "\x10\x0c\x00\x06MQIsdp\x03\x02\x00\x3c";
    const iovec one = {const_cast<char *>(hello.data()), hello.size()};
    std::size_t taken = 0;
    ASSERT_EQ(mqtt3_tls_writev(&client, &one, 1, &taken), tls_ok);
    EXPECT_EQ(taken, hello.size());
    EXPECT_EQ(read_all(&server, hello.size()), hello);
    // Left unread, the tickets would be counted in on_wire below and spoil the one-record check.
    EXPECT_EQ(read_all(&client, 1), "");  // takes the server's session tickets off the wire

    // Ten small packets in one gathered write travel as one record: the wire carries
    // one record's overhead, not ten.
    std::vector<std::string> packets;
    std::vector<iovec> vector;
    std::string expected;
    for (int i = 0; i < 10; i++)
        packets.push_back("\x30\x12\x00\x04t/" + std::to_string(i) + "/payload-bytes");
    // A separate loop, because growing packets moves its strings and could leave earlier iovecs
    // pointing at freed memory.
    for (const std::string &p : packets) {
        vector.push_back({const_cast<char *>(p.data()), p.size()});
        expected += p;
    }
    ASSERT_EQ(mqtt3_tls_writev(&server, vector.data(), static_cast<int>(vector.size()), &taken), tls_ok);
    EXPECT_EQ(taken, expected.size());
    const std::size_t on_wire = unread_bytes(fds[1]);
    EXPECT_GT(on_wire, expected.size());
    // In TLS 1.3 an unpadded record adds 22 bytes: 5 of header, 1 of content type and 16 of tag.
    // One record stays under 40, and two would add 44.
    EXPECT_LT(on_wire, expected.size() + 40) << "more than one record for one gathered write";
    EXPECT_EQ(read_all(&client, expected.size()), expected);

    // Pieces larger than a record, small ones between them, and an empty one.
    const std::string large(40000, 'L');
    const std::string small = "s";
    const std::string medium(20000, 'm');
    const iovec mixed[] = {{const_cast<char *>(small.data()), 1},
                           {const_cast<char *>(large.data()), large.size()},
                           {nullptr, 0},
                           {const_cast<char *>(medium.data()), medium.size()},
                           {const_cast<char *>(small.data()), 1}};
    // The sum is 1 + 40000 + 0 + 20000 + 1 = 60002 bytes. A record carries at most 16384, so at
    // least four are needed, and the null piece must neither end the write nor fail it. No one
    // reads meanwhile, so the whole lot has to fit in the socket buffer.
    ASSERT_EQ(mqtt3_tls_writev(&server, mixed, 5, &taken), tls_ok);
    EXPECT_EQ(taken, 60002u);
    EXPECT_EQ(read_all(&client, 60002), small + large + medium + small);
    EXPECT_FALSE(mqtt3_tls_write_pending(&server));

    // A clean end is seen as one.
    ASSERT_EQ(mqtt3_tls_shutdown(&client), tls_ok);
    char byte;
    std::size_t got = 0;
    // An announced end has its own result, distinct from a failure and from having nothing to read
    // yet.
    EXPECT_EQ(mqtt3_tls_read(&server, &byte, 1, &got), tls_closed);
}

TEST_F(tls_pair, a_full_socket_keeps_the_taken_bytes_and_resumes_in_order) {
    make_server(server_settings(server_cert, server_key));
    make_client({ca.c_str(), nullptr, nullptr, nullptr, false});
    start();
    ASSERT_EQ(handshake(), both_done);
    const int small_buffer = 4096;
    // Shrunk after the handshake, so that the large transfer fills the socket many times over
    // while the handshake has the usual room.
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer), 0);

    std::string data(600000, '\0');
    // The pattern repeats every 1792 bytes, not every 256: index 7 gives 218 and index 263 gives
    // 254. Pieces of 3000 bytes or records of 16384 that were swapped or repeated therefore do not
    // match.
    for (std::size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 31 + i / 7);
    std::vector<iovec> pieces;
    for (std::size_t pos = 0; pos < data.size(); pos += 3000) {
        pieces.push_back({data.data() + pos, std::min<std::size_t>(3000, data.size() - pos)});
    }
    std::size_t sent = 0;
    std::string received;
    int blocked = 0;
    for (int round = 0; round < 10000 && received.size() < data.size(); round++) {
        // The rest of the set, from the first byte not yet taken.
        std::vector<iovec> rest;
        // With sent at 7000, two pieces of 3000 are skipped whole and 1000 is left, so the set
        // starts 1000 bytes into the third piece with 2000 bytes of it.
        std::size_t skip = sent;
        for (const iovec &piece : pieces) {
            if (skip >= piece.iov_len) {
                skip -= piece.iov_len;
                continue;
            }
            rest.push_back({static_cast<char *>(piece.iov_base) + skip, piece.iov_len - skip});
            skip = 0;
        }
        std::size_t taken = 0;
        // Bytes reported as taken are never offered again, even if the session still holds them.
        // Once sent reaches the full size the set is empty, and the loop relies on such a call to
        // push out what is still pending.
        const int result = mqtt3_tls_writev(&server, rest.data(), static_cast<int>(rest.size()), &taken);
        ASSERT_TRUE(result == tls_ok || result == tls_want_write) << result;
        sent += taken;
        if (result == tls_want_write) {
            blocked++;
            EXPECT_TRUE(mqtt3_tls_write_pending(&server));
        }
        // Reading here is what makes room in the socket for the next round.
        received += read_all(&client, data.size() - received.size());
    }
    EXPECT_GT(blocked, 0) << "the socket never filled: the retry path went untested";
    EXPECT_EQ(sent, data.size());
    EXPECT_EQ(received.size(), data.size());
    // Compared as a bool, so that a mismatch does not print two strings of 600000 bytes.
    EXPECT_TRUE(received == data);
    EXPECT_FALSE(mqtt3_tls_write_pending(&server));
}

TEST_F(tls_pair, required_client_certificate_none_foreign_or_right_and_its_cn) {
    struct row {
        const char *name;
        const char *certfile;
        const char *keyfile;
        // Requiring refuses a client without a certificate; asking lets it in without a CN. In
        // both cases a certificate that is sent must verify. With neither flag, an offered
        // certificate goes unseen.
        bool require;
        bool ask;
        int server_result;
        const char *reason;  // the start of the server's reason
        int cn_result;
        const char *cn;
        const char *why;  // why there is no CN
    };
    const row rows[] = {
        {"none", nullptr, nullptr, true, false, tls_failed, "peer did not return a certificate", rc_auth, nullptr,
         "no client certificate"},
        {"foreign", "foreign-client.crt", "foreign-client.key", true, false, tls_failed,
         "certificate verify failed: unable to get local issuer certificate", rc_auth, nullptr,
         "no client certificate"},
        {"right", "client.crt", "client.key", true, false, tls_ok, nullptr, rc_success, "sensor-7", nullptr},
        {"offered but not asked for", "client.crt", "client.key", false, false, tls_ok, nullptr, rc_auth, nullptr,
         "no client certificate"},
        {"two CNs", "two-cn.crt", "two-cn.key", true, false, tls_ok, nullptr, rc_auth, nullptr,
         "the certificate's subject holds more than one CN"},
        {"no CN", "no-cn.crt", "no-cn.key", true, false, tls_ok, nullptr, rc_auth, nullptr,
         "the certificate's subject holds no CN"},
        {"asked for, given", "client.crt", "client.key", false, true, tls_ok, nullptr, rc_success, "sensor-7", nullptr},
        {"asked for, none", nullptr, nullptr, false, true, tls_ok, nullptr, rc_auth, nullptr, "no client certificate"},
        {"asked for, foreign", "foreign-client.crt", "foreign-client.key", false, true, tls_failed,
         "certificate verify failed", rc_auth, nullptr, "no client certificate"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        tls_server_settings settings = server_settings(server_cert, server_key);
        settings.cafile = ca.c_str();
        settings.require_certificate = r.require;
        settings.ask_certificate = r.ask;
        make_server(settings);
        const std::string cert = r.certfile ? file(r.certfile) : "";
        const std::string key = r.keyfile ? file(r.keyfile) : "";
        // A missing file name must reach the settings as null and not as an empty path. The
        // strings are locals of the loop so that the pointers stay valid during the call.
        make_client(
            {ca.c_str(), nullptr, r.certfile ? cert.c_str() : nullptr, r.keyfile ? key.c_str() : nullptr, false});
        start();
        const auto results = handshake();
        // The client's result is not compared: in TLS 1.3 a client can finish its handshake before
        // the server has judged its certificate.
        EXPECT_EQ(results.first, r.server_result);
        if (r.reason) {
            // rfind with position 0 can match nowhere but at the start, so this tests for a
            // prefix.
            EXPECT_EQ(reason(&server).rfind(r.reason, 0), 0u) << reason(&server);
        }
        char *cn = nullptr;
        const char *why = nullptr;
        // Asked even after a failed handshake: a certificate that did not verify must yield no
        // name, just as if none had been sent.
        EXPECT_EQ(mqtt3_tls_peer_common_name(&server, &cn, &why), r.cn_result);
        if (r.cn) {
            ASSERT_NE(cn, nullptr);
            EXPECT_STREQ(cn, r.cn);
        } else {
            EXPECT_EQ(cn, nullptr);
            EXPECT_STREQ(why, r.why);
        }
        // The name is allocated for the caller, who has to free it; on the refused rows this is
        // called with null.
        mqtt3_mem_free(cn);
    }
}

TEST_F(tls_pair, bridge_side_verifies_the_remote_certificate_and_host_name) {
    struct row {
        const char *name;
        const char *certfile;
        const char *keyfile;
        const char *host;
        // Waives the match of host name or address but not the check of the issuer: the wrong name
        // passes with it, while the foreign certificate is still refused.
        bool insecure;
        const char *reason;  // the client's reason; null: the handshake completes
    };
    const row rows[] = {
        {"trusted", "server.crt", "server.key", "localhost", false, nullptr},
        {"trusted by address", "server.crt", "server.key", "127.0.0.1", false, nullptr},
        {"trusted by IPv6 address", "server.crt", "server.key", "::1", false, nullptr},
        {"foreign", "foreign-server.crt", "foreign-server.key", "localhost", false,
         "certificate verify failed: unable to get local issuer certificate"},
        {"expired", "expired-server.crt", "expired-server.key", "localhost", false,
         "certificate verify failed: certificate has expired"},
        {"wrong host name", "server.crt", "server.key", "broker.example", false,
         "certificate verify failed: hostname mismatch"},
        {"wrong address", "server.crt", "server.key", "127.0.0.2", false,
         "certificate verify failed: IP address mismatch"},
        {"wrong host name, insecure", "server.crt", "server.key", "broker.example", true, nullptr},
        {"foreign, insecure", "foreign-server.crt", "foreign-server.key", "localhost", true,
         "certificate verify failed: unable to get local issuer certificate"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        reset();
        const std::string cert = file(r.certfile);
        const std::string key = file(r.keyfile);
        make_server(server_settings(cert, key));
        make_client({ca.c_str(), nullptr, nullptr, nullptr, r.insecure});
        start(r.host);
        const auto results = handshake();
        if (r.reason) {
            EXPECT_EQ(results.second, tls_failed);
            EXPECT_EQ(reason(&client), r.reason);
        } else {
            EXPECT_EQ(results, both_done) << reason(&client);
        }
    }
    // A bridge always names the remote.
    tls_session nameless{};
    // This borrows the context and socket of the table's last row, which stay open until TearDown.
    EXPECT_EQ(mqtt3_tls_session_start(&nameless, client_ctx, fds[1], nullptr), rc_invalid);
}

TEST_F(tls_pair, plain_bytes_or_a_peer_gone_mid_handshake_fail_with_a_reason) {
    make_server(server_settings(server_cert, server_key));
    ASSERT_EQ(mqtt3_tls_session_start(&server, server_ctx, fds[0], nullptr), rc_success);
    // Nothing has arrived yet, so the server asks to read and does not fail.
    EXPECT_EQ(mqtt3_tls_handshake(&server), tls_want_read);
    // An MQTT CONNECT where a ClientHello belongs.
    const char connect[] = "\x10\x16\x00\x06MQIsdp\x03\x02\x00\x3c\x00\x08sensor-7";
    // sizeof counts the zero bytes inside the literal, where strlen would stop at the first; the 1
    // taken off is the terminating zero.
    ASSERT_EQ(::write(fds[1], connect, sizeof connect - 1), static_cast<ssize_t>(sizeof connect - 1));
    EXPECT_EQ(mqtt3_tls_handshake(&server), tls_failed);
    // Read as a record header, the bytes 10 16 00 06 4d put 0x16 where the version's major byte
    // belongs, and TLS has 3 there.
    EXPECT_EQ(reason(&server), "wrong version number");

    // A client that stops halfway through: its first flight, then nothing but the end.
    reset();
    make_server(server_settings(server_cert, server_key));
    make_client({ca.c_str(), nullptr, nullptr, nullptr, false});
    start();
    // This step sends the ClientHello and then waits for an answer, so the server has a valid
    // start to work on before it meets the end of the stream.
    EXPECT_EQ(mqtt3_tls_handshake(&client), tls_want_read);
    ::shutdown(fds[1], SHUT_WR);
    EXPECT_EQ(mqtt3_tls_handshake(&server), tls_failed);
    EXPECT_EQ(reason(&server), "unexpected eof while reading");
}

TEST(tls_settings, a_setting_that_cannot_be_used_is_named_with_the_reason) {
    ASSERT_TRUE(openssl_counted);
    const std::string cert = file("server.crt");
    const std::string key = file("server.key");
    const std::string missing = file("missing.pem");
    const std::string garbage = file("garbage.pem");
    // A sound key that belongs to another certificate, so it loads and then fails to match.
    const std::string other_key = file("client.key");
    struct row {
        // Holds pointers into the strings declared above, which must outlive the table.
        tls_server_settings settings;
        std::string error;
    };
    // Filled by position: the first value is the CA file, the third and fourth are certificate and
    // key, then come version, ciphers and the two flags. A row has one defect, so its message
    // cannot come from another check.
    const row rows[] = {
        {{nullptr, nullptr, missing.c_str(), key.c_str(), nullptr, nullptr, false, false},
         "cannot load certfile " + missing + ": No such file or directory"},
        {{nullptr, nullptr, garbage.c_str(), key.c_str(), nullptr, nullptr, false, false},
         "cannot load certfile " + garbage + ": no start line"},
        {{nullptr, nullptr, cert.c_str(), garbage.c_str(), nullptr, nullptr, false, false},
         "cannot load keyfile " + garbage + ": unsupported"},
        {{nullptr, nullptr, cert.c_str(), other_key.c_str(), nullptr, nullptr, false, false},
         "cannot load keyfile " + other_key + ": key values mismatch"},
        {{missing.c_str(), nullptr, cert.c_str(), key.c_str(), nullptr, nullptr, false, false},
         "cannot load cafile " + missing + ": No such file or directory"},
        {{nullptr, nullptr, cert.c_str(), nullptr, nullptr, nullptr, false, false},
         "a TLS listener needs certfile and keyfile"},
        {{nullptr, nullptr, cert.c_str(), key.c_str(), nullptr, nullptr, true, false},
         "require_certificate needs cafile or capath"},
        {{nullptr, nullptr, cert.c_str(), key.c_str(), nullptr, nullptr, false, true},
         "use_identity_as_username needs cafile or capath"},
        {{nullptr, nullptr, cert.c_str(), key.c_str(), "tlsv1.1", nullptr, false, false},
         "tls_version tlsv1.1 is not tlsv1.2 or tlsv1.3"},
        {{nullptr, nullptr, cert.c_str(), key.c_str(), nullptr, "NO-SUCH-CIPHER", false, false},
         "ciphers NO-SUCH-CIPHER: no cipher match"},
    };
    // Paired by index with client_errors, and the loop below counts to 2, so the three have to
    // change together.
    const tls_client_settings client_rows[] = {
        {missing.c_str(), nullptr, nullptr, nullptr, false},
        {nullptr, nullptr, nullptr, key.c_str(), false},
    };
    const std::string client_errors[] = {
        "cannot load bridge_cafile " + missing + ": No such file or directory",
        "bridge_certfile and bridge_keyfile must be given together",
    };
    // The first pass fills OpenSSL's lasting tables; the second must keep nothing.
    for (int pass = 0; pass < 2; pass++) {
        const std::uint32_t start = mqtt3_mem_current();
        for (const row &r : rows) {
            SCOPED_TRACE(r.error);
            // A value that is not null and never dereferenced: finding null afterwards proves that
            // a refusal clears the output, and does not just leave it alone.
            tls_context *context = reinterpret_cast<tls_context *>(1);
            char error[512] = "";
            EXPECT_EQ(mqtt3_tls_server_context(&r.settings, &context, error, sizeof error), rc_invalid);
            EXPECT_EQ(context, nullptr);
            EXPECT_EQ(std::string(error), r.error);
        }
        for (int i = 0; i < 2; i++) {
            tls_context *context = nullptr;
            char error[512] = "";
            EXPECT_EQ(mqtt3_tls_client_context(&client_rows[i], &context, error, sizeof error), rc_invalid);
            EXPECT_EQ(std::string(error), client_errors[i]);
        }
        if (pass == 1) {
            EXPECT_EQ(mqtt3_mem_current(), start);  // nothing of a refused context is kept
        }
    }
}

TEST_F(tls_pair, sessions_give_back_their_heap_and_idle_ones_hold_no_record_buffers) {
    // Both contexts are made before the loop, so their heap is part of the starting figure and
    // what is measured belongs to the sessions.
    make_server(server_settings(server_cert, server_key));
    make_client({ca.c_str(), nullptr, nullptr, nullptr, false});
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass);
        // The first pass fills OpenSSL's lasting caches; the second must balance.
        const std::uint32_t before = mqtt3_mem_current();
        // Both passes use the same socket pair, so a pass must leave no bytes unread, or the next
        // handshake would stumble over them.
        start();
        ASSERT_EQ(handshake(), both_done);
        const std::string data(30000, 'd');
        const iovec piece = {const_cast<char *>(data.data()), data.size()};
        std::size_t taken = 0;
        ASSERT_EQ(mqtt3_tls_writev(&client, &piece, 1, &taken), tls_ok);
        ASSERT_EQ(read_all(&server, data.size()), data);
        EXPECT_EQ(read_all(&client, 1), "");
        // Both ends idle: each holds its state (about 24 KiB), not its 16 KiB record
        // buffers as well.
        const std::uint32_t idle_pair = mqtt3_mem_current() - before;
        // TearDown cleans up these same sessions again, so a second cleanup has to be harmless.
        mqtt3_tls_session_cleanup(&server);
        mqtt3_tls_session_cleanup(&client);
        if (pass == 1) {
            // The limit is 64 KiB for the pair. Two states of about 24 KiB come to 48 and fit;
            // with a 16 KiB buffer kept by each, they would come to about 80.
            EXPECT_LT(idle_pair, 2u * 32 * 1024) << "two idle sessions hold " << idle_pair << " bytes";
            EXPECT_EQ(mqtt3_mem_current(), before);
        }
    }
}

}  // namespace
