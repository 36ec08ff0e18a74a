// Bridges over TLS to a remote played by a small Python server (tls_remote.py), with
// certificates made for the test by the openssl command: the handshake before the
// CONNECT, traffic both ways, certificates refused with their reason and retried, the
// host name check and bridge_insecure, and the bridge's own certificate.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

// A throw-away CA and a foreign one, and the certificates the tests present.
struct certificates {
    static inline std::string dir;

    static void run(const std::string &command) {
        ASSERT_EQ(std::system(("cd " + dir + " && " + command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    static void make_ca(const std::string &name) {
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " + name +
            ".key -out " + name + ".crt -subj /CN=" + name);
    }
    // A key and a certificate for cn signed by ca, with the names of san, valid for
    // days (negative: expired already).
    static void make_leaf(const std::string &name, const std::string &cn, const std::string &ca, const std::string &san,
                          int days) {
        std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " +
            name + ".csr -subj /CN=" + cn);
        run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca + ".key -CAcreateserial -days " +
            std::to_string(days) + " -extfile " + name + ".ext -out " + name + ".crt");
    }
    static void make_all() {
        dir = make_temp_dir();
        make_ca("ca");
        make_ca("foreign-ca");
        make_leaf("server", "localhost", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
        make_leaf("expired", "localhost", "ca", "DNS:localhost,IP:127.0.0.1,IP:::1", -1);
        make_leaf("foreign", "localhost", "foreign-ca", "DNS:localhost,IP:127.0.0.1,IP:::1", 2);
        make_leaf("elsewhere", "elsewhere.example", "ca", "DNS:elsewhere.example", 2);
        make_leaf("edge", "edge-1", "ca", "DNS:edge-1", 2);
    }
    static std::string file(const std::string &name) { return dir + "/" + name; }
};

// The Python remote as a child process, killed when the handle goes.
struct tls_remote {
    std::string dir = make_temp_dir();
    pid_t pid = -1;
    int port = 0;

    ~tls_remote() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        remove_tree(dir);
    }

    std::string log() const {
        std::ifstream in(dir + "/remote.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The server with its certificate (or silent) and the further options.
    bool start(const std::vector<std::string> &options) {
        const std::string script = std::filesystem::path(__FILE__).parent_path() / "clients" / "tls_remote.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script};
        argv.insert(argv.end(), options.begin(), options.end());
        pid = fork();
        if (pid == 0) {
            const int out = open((dir + "/remote.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            exec_program(argv[0], {argv.begin() + 1, argv.end()});
        }
        if (pid < 0 || !wait_for("ready ")) return false;
        const std::string text = log();
        port = std::atoi(text.c_str() + text.find("ready ") + 6);
        return port > 0;
    }
    bool start_with(const std::string &certificate, const std::vector<std::string> &more = {}) {
        std::vector<std::string> options = {"--cert", certificates::file(certificate + ".crt"), "--key",
                                            certificates::file(certificate + ".key")};
        options.insert(options.end(), more.begin(), more.end());
        return start(options);
    }
};

class tls_bridge : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "scripts/packages.sh test installs python3";
        certificates::make_all();
    }
    static void TearDownTestSuite() { remove_tree(certificates::dir); }

    // A bridge b to the remote with the CA and the lines given, retried after a second.
    static std::string bridge(const std::string &host, int port, const std::string &lines) {
        return "connection b\naddress " + host + ":" + std::to_string(port) +
               "\ntopic out/# out\ntopic in/# in\nrestart_timeout 1\nbridge_cafile " + certificates::file("ca.crt") +
               "\n" + lines;
    }
};

std::string hex(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// The first byte the remote sees opens a TLS record (0x16), so nothing of MQTT went
// out ahead of the handshake; the name goes out as SNI; then a publication crosses
// each way, the one coming in larger than several TLS records and than one read.
TEST_F(tls_bridge, handshake_first_then_traffic_both_ways) {
    tls_remote remote;
    // The bridge dials a name, so the remote listens wherever that name resolves.
    ASSERT_TRUE(remote.start_with("server", {"--echo-size", "150000", "--host", "localhost"}));
    broker_process local;
    ASSERT_TRUE(local.start(bridge("localhost", remote.port, "")));
    ASSERT_TRUE(remote.wait_for("subscribe in/#\n"));
    const std::string log = remote.log();
    const std::size_t tls_byte = log.find("first byte 16\n");
    ASSERT_NE(tls_byte, std::string::npos) << log;
    EXPECT_LT(tls_byte, log.find("connect "));
    EXPECT_NE(log.find("sni localhost\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("handshake failed"), std::string::npos) << log;

    raw_client sub, pub;
    ASSERT_TRUE(sub.connect_tcp(local.port));
    ASSERT_EQ(sub.mqtt_connect("sub"), 0);
    ASSERT_EQ(sub.subscribe("in/#", 0), 0);
    ASSERT_TRUE(pub.connect_tcp(local.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    ASSERT_TRUE(pub.publish("out/x", "over tls", 1, 7));
    const auto puback = pub.recv_packet();
    ASSERT_TRUE(puback);
    EXPECT_EQ(puback->type(), 0x40);
    EXPECT_TRUE(remote.wait_for("publish out/x " + hex("over tls") + "\n")) << remote.log();

    const auto echo = sub.recv_publish(10s);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->topic, "in/echo");
    ASSERT_EQ(echo->payload.size(), 150000u);
    bool pattern = true;
    for (std::size_t i = 0; i < echo->payload.size(); i++)
        pattern = pattern && static_cast<unsigned char>(echo->payload[i]) == i % 251;
    EXPECT_TRUE(pattern);
    // The short one came in the same TLS record as the end of the long one.
    const auto after = sub.recv_publish(5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->topic, "in/after");
    EXPECT_EQ(after->payload, "done");
    EXPECT_EQ(local.count_err("TLS"), 0) << local.err();
    EXPECT_EQ(local.stop(), 0);
}

// A certificate the CA did not sign, or one that has expired, ends the handshake with
// OpenSSL's reason, naming the bridge; the bridge tries again after its wait, and no
// CONNECT ever reaches the remote.
TEST_F(tls_bridge, refuses_a_bad_server_certificate_with_the_reason_and_retries) {
    struct row {
        const char *certificate;
        const char *reason;
    };
    const row rows[] = {
        {"expired", "certificate verify failed: certificate has expired"},
        {"foreign", "certificate verify failed: unable to get local issuer certificate"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.certificate);
        tls_remote remote;
        ASSERT_TRUE(remote.start_with(r.certificate));
        broker_process local;
        ASSERT_TRUE(local.start(bridge("127.0.0.1", remote.port, "")));
        const std::string line = std::string("Error: TLS handshake with bridge b failed: ") + r.reason + ".\n";
        ASSERT_TRUE(local.wait_for_err(line)) << local.err();
        ASSERT_TRUE(local.wait_for_err("Connecting bridge b\nError: TLS handshake", 6s));
        for (const auto deadline = std::chrono::steady_clock::now() + 6s;
             local.count_err(line) < 2 && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(local.count_err(line), 2) << local.err();
        EXPECT_EQ(remote.log().find("connect "), std::string::npos) << remote.log();
        EXPECT_TRUE(local.running());
        EXPECT_EQ(local.stop(), 0);
    }
}

// A certificate for another name is refused, by name or by address; bridge_insecure
// lets it through, while the certificate is still checked against the CA.
TEST_F(tls_bridge, host_name_checked_unless_insecure) {
    struct row {
        const char *host;
        const char *certificate;
        const char *lines;
        const char *refusal;  // null: the bridge connects
    };
    const row rows[] = {
        {"127.0.0.1", "elsewhere", "", "certificate verify failed: IP address mismatch"},
        {"localhost", "elsewhere", "", "certificate verify failed: hostname mismatch"},
        {"127.0.0.1", "elsewhere", "bridge_insecure true\n", nullptr},
        {"127.0.0.1", "foreign", "bridge_insecure true\n",
         "certificate verify failed: unable to get local issuer certificate"},
        {"127.0.0.1", "server", "bridge_insecure false\n", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.host) + " " + r.certificate + " " + r.lines);
        tls_remote remote;
        ASSERT_TRUE(remote.start_with(r.certificate, {"--host", r.host}));  // where the name resolves
        broker_process local;
        ASSERT_TRUE(local.start(bridge(r.host, remote.port, r.lines)));
        if (r.refusal) {
            EXPECT_TRUE(
                local.wait_for_err(std::string("Error: TLS handshake with bridge b failed: ") + r.refusal + ".\n"))
                << local.err();
            EXPECT_EQ(remote.log().find("connect "), std::string::npos);
        } else {
            EXPECT_TRUE(remote.wait_for("subscribe in/#\n")) << remote.log() << local.err();
            EXPECT_EQ(local.count_err("TLS"), 0) << local.err();
        }
        EXPECT_EQ(local.stop(), 0);
    }
}

// A remote that asks for a client certificate gets the configured one; without one
// it refuses the bridge, which never gets its CONNECT through.
TEST_F(tls_bridge, presents_its_certificate_when_configured) {
    {
        tls_remote remote;
        ASSERT_TRUE(remote.start_with("server", {"--client-ca", certificates::file("ca.crt")}));
        broker_process local;
        ASSERT_TRUE(local.start(bridge("127.0.0.1", remote.port,
                                       "bridge_certfile " + certificates::file("edge.crt") + "\nbridge_keyfile " +
                                           certificates::file("edge.key") + "\n")));
        EXPECT_TRUE(remote.wait_for("client certificate edge-1\n")) << remote.log();
        EXPECT_TRUE(remote.wait_for("subscribe in/#\n")) << remote.log();
        EXPECT_EQ(local.stop(), 0);
    }
    {
        tls_remote remote;
        ASSERT_TRUE(remote.start_with("server", {"--client-ca", certificates::file("ca.crt")}));
        broker_process local;
        ASSERT_TRUE(local.start(bridge("127.0.0.1", remote.port, "")));
        EXPECT_TRUE(remote.wait_for("handshake failed: ")) << remote.log();
        EXPECT_EQ(remote.log().find("connect "), std::string::npos) << remote.log();
        EXPECT_EQ(local.stop(), 0);
    }
}

// A bridge file that cannot be loaded says which and why before any connection is
// made, and the attempt is retried.
TEST_F(tls_bridge, unloadable_ca_file_is_logged_and_retried) {
    tls_remote remote;
    ASSERT_TRUE(remote.start_with("server"));
    broker_process local;
    const std::string missing = certificates::file("missing.crt");
    ASSERT_TRUE(local.start("connection b\naddress 127.0.0.1:" + std::to_string(remote.port) +
                            "\ntopic out/#\nrestart_timeout 1\nbridge_cafile " + missing + "\n"));
    const std::string line = "Error: TLS for bridge b: cannot load bridge_cafile " + missing;
    ASSERT_TRUE(local.wait_for_err(line)) << local.err();
    for (const auto deadline = std::chrono::steady_clock::now() + 6s;
         local.count_err(line) < 2 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(local.count_err(line), 2) << local.err();
    EXPECT_EQ(remote.log().find("first byte"), std::string::npos);
    EXPECT_EQ(local.stop(), 0);
}

// A remote that takes the TCP connection and never answers the handshake is given up
// on at the handshake's deadline, and the broker serves its clients meanwhile.
TEST_F(tls_bridge, silent_remote_meets_the_handshake_deadline_slow) {
    tls_remote remote;
    ASSERT_TRUE(remote.start({"--silent"}));
    broker_process local;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(local.start(bridge("127.0.0.1", remote.port, "")));
    ASSERT_TRUE(remote.wait_for("accepted\n"));
    raw_client client;
    ASSERT_TRUE(client.connect_tcp(local.port));
    EXPECT_EQ(client.mqtt_connect("meanwhile"), 0);
    ASSERT_TRUE(local.wait_for_err("Error: TLS handshake with bridge b timed out.\n", 15s)) << local.err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    EXPECT_EQ(local.stop(), 0);
}
