// TLS listeners against Paho Python: a listener beside a plain one, client
// certificates required, optional and wrong, the certificate's name as the user name
// under an ACL (one CN, asked for by use_identity_as_username), clients that break or stall their handshake ending only
// themselves, and certificates loaded again on SIGHUP.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "certs.h"
#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

struct tls_fixture : ::testing::Test {
    broker_process broker;
    test_certificates certs;
    int tls_port = 0;

    void SetUp() override {
        ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "scripts/packages.sh test installs python3";
        ASSERT_EQ(access("/usr/bin/openssl", X_OK), 0) << "scripts/packages.sh test installs openssl";
        certs.dir = make_temp_dir();
        ASSERT_TRUE(certs.make_all());
    }
    void TearDown() override { remove_tree(certs.dir); }

    // The plain listener of the harness, and a TLS listener with the extra lines.
    bool start_tls(broker_process &on, const std::string &extra, const std::string &global = "") {
        const bool started = start_with_second_listener(on, &tls_port, certs.server_lines() + extra, global);
        EXPECT_TRUE(started) << on.err();
        return started;
    }
    bool start_tls(const std::string &extra, const std::string &global = "") {
        return start_tls(broker, extra, global);
    }

    // The Paho client's lines for the arguments (see the script for what they say).
    std::string paho(const std::vector<std::string> &extra) const {
        std::vector<std::string> args = {(here / "clients" / "paho_tls_check.py").string(), std::to_string(tls_port),
                                         certs.path("ca.crt")};
        args.insert(args.end(), extra.begin(), extra.end());
        const run_result result = run_program("/usr/bin/python3", args, certs.dir, "", std::chrono::seconds(40));
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        return result.out;
    }

    std::vector<std::string> client_cert(const std::string &name) const {
        return {"--cert", certs.path(name + ".crt"), "--key", certs.path(name + ".key")};
    }
};

TEST_F(tls_fixture, paho_over_tls_beside_a_plain_listener) {
    ASSERT_TRUE(start_tls(""));
    EXPECT_EQ(paho({"sensors/one"}), "connected\nreceived sensors/one\n");
    // The plain listener still speaks plain MQTT, and the TLS one plain TCP to nobody.
    raw_client plain;
    ASSERT_TRUE(plain.connect_tcp(broker.port));
    EXPECT_EQ(plain.mqtt_connect("plain"), 0);
    EXPECT_EQ(broker.stop(), 0);
}

TEST_F(tls_fixture, client_certificates_required_optional_and_wrong) {
    struct row {
        const char *name;
        bool required;
        const char *cert;  // null: none
        bool accepted;
        const char *reason;  // in the broker's line for a refused handshake
    };
    const row rows[] = {
        {"required, from the CA", true, "alice", true, ""},
        {"required, none", true, nullptr, false, "certificate"},
        {"required, foreign CA", true, "foreign", false, "certificate verify failed"},
        {"required, expired", true, "expired", false, "certificate has expired"},
        {"optional, none", false, nullptr, true, ""},
        {"optional, given", false, "alice", true, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process one;
        ASSERT_TRUE(start_tls(one, r.required ? "require_certificate true\n" : ""));
        std::vector<std::string> args = r.cert ? client_cert(r.cert) : std::vector<std::string>{};
        args.push_back("t/1");
        const std::string out = paho(args);
        if (r.accepted) {
            EXPECT_EQ(out, "connected\nreceived t/1\n");
        } else {
            EXPECT_EQ(out.rfind("tls error", 0), 0u) << out;
            EXPECT_TRUE(one.wait_for_err("TLS error on the connection from 127.0.0.1: ")) << one.err();
            EXPECT_NE(one.err().find(r.reason), std::string::npos) << one.err();
            EXPECT_EQ(one.count_err("TLS error on the connection from"), 1) << one.err();
        }
        EXPECT_EQ(one.stop(), 0);
    }
}

TEST_F(tls_fixture, certificate_name_is_the_user_name_for_the_acl) {
    broker.write_file("acl", "user alice\ntopic alice/#\n");
    ASSERT_TRUE(start_tls("require_certificate true\nuse_identity_as_username true\n",
                          "acl_file " + broker.path("acl") + "\nallow_anonymous false\n"));
    // The CONNECT's own user name counts for nothing: alice's certificate decides.
    std::vector<std::string> args = client_cert("alice");
    args.insert(args.end(), {"--user", "mallory", "alice/x", "bob/x"});
    EXPECT_EQ(paho(args), "connected\nreceived alice/x\nmissing bob/x\n");
    EXPECT_EQ(broker.stop(), 0);
}

// The certificate's subject names one user or none: a subject with two CNs, or without
// one, is refused and the log says why. use_identity_as_username asks for the
// certificate by itself, without require_certificate; a client without one completes
// the handshake and is refused at CONNECT.
TEST_F(tls_fixture, certificate_identity_is_asked_for_and_needs_one_cn) {
    ASSERT_TRUE(certs.request("two", "/CN=admin/O=x/CN=alice") && certs.sign("two", "ca", 2));
    ASSERT_TRUE(certs.request("none", "/O=x") && certs.sign("none", "ca", 2));
    const std::string identity = "use_identity_as_username true\n";
    const std::string required = "require_certificate true\n" + identity;
    struct row {
        const char *name;
        std::string lines;
        const char *cert;  // null: none
        const char *out;
        const char *reason;  // in the broker's refusal line; null: accepted
    };
    const row rows[] = {
        {"two CNs", required, "two", "refused 4\n",
         "bad credentials: the certificate's subject holds more than one CN"},
        {"no CN", required, "none", "refused 4\n", "bad credentials: the certificate's subject holds no CN"},
        {"not required, one CN", identity, "alice", "connected\nreceived alice/x\nmissing bob/x\n", nullptr},
        {"not required, none", identity, nullptr, "refused 4\n", "bad credentials: no client certificate"},
    };
    broker.write_file("acl", "user alice\ntopic alice/#\nuser admin\ntopic #\n");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker_process one;
        ASSERT_TRUE(start_tls(one, r.lines, "acl_file " + broker.path("acl") + "\nallow_anonymous false\n"));
        std::vector<std::string> args = r.cert ? client_cert(r.cert) : std::vector<std::string>{};
        args.insert(args.end(), {"alice/x", "bob/x"});
        EXPECT_EQ(paho(args), r.out);
        if (r.reason) {
            EXPECT_TRUE(one.wait_for_err(std::string("Refused connection from 127.0.0.1 as paho-tls: ") + r.reason))
                << one.err();
        }
        EXPECT_EQ(one.stop(), 0);
    }
}

TEST_F(tls_fixture, broken_and_stalled_handshakes_end_only_themselves) {
    ASSERT_TRUE(start_tls(""));
    // A client that stops halfway: a TCP connection that never finishes the handshake.
    raw_client stalled;
    ASSERT_TRUE(stalled.connect_tcp(tls_port)) << broker.err();
    ASSERT_TRUE(stalled.send({0x16, 0x03, 0x01, 0x00, 0x80, 0x01}));  // a record header and one byte
    // A plain MQTT client on the TLS port.
    raw_client plain;
    ASSERT_TRUE(plain.connect_tcp(tls_port));
    ASSERT_TRUE(plain.send_packet(0x10, connect_body("plain", 0x02, 60)));
    EXPECT_TRUE(plain.wait_closed());
    EXPECT_TRUE(broker.wait_for_err("TLS error on the connection from 127.0.0.1: ")) << broker.err();
    EXPECT_EQ(broker.count_err("TLS error on the connection from"), 1) << broker.err();
    // Meanwhile a good client is served, over TLS and plain TCP alike.
    EXPECT_EQ(paho({"still/here"}), "connected\nreceived still/here\n");
    raw_client good;
    ASSERT_TRUE(good.connect_tcp(broker.port));
    EXPECT_EQ(good.mqtt_connect("good"), 0);
    // The stalled one is cut off at its deadline of ten seconds.
    EXPECT_TRUE(stalled.wait_closed(std::chrono::seconds(13)));
    EXPECT_TRUE(broker.wait_for_err("Handshake of the connection from 127.0.0.1 timed out, disconnecting."));
    EXPECT_EQ(good.subscribe("a/b", 0), 0) << "the plain client outlived the others";
    EXPECT_EQ(broker.stop(), 0);
}

// A server certificate that has lapsed, or lapses within 30 days, is named at start-up
// and again at each reload; one with longer to run is not.
TEST_F(tls_fixture, a_lapsing_server_certificate_is_named_at_start_up_and_reload) {
    struct row {
        const char *name;
        int days;
        std::string warning;  // empty: none
    };
    const row rows[] = {
        {"a year to run", 400, ""},
        {"ten days to run", 10, "expires in "},  // 10 or 9 whole days, as the second falls
        {"expired", -1, "has expired."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "lapse" + std::to_string(r.days + 10);
        ASSERT_TRUE(certs.request(name, "/CN=localhost"));
        ASSERT_TRUE(certs.sign(name, "ca", r.days, "subjectAltName=DNS:localhost,IP:127.0.0.1"));
        broker_process lapsing;
        int port = 0;
        ASSERT_TRUE(start_with_second_listener(lapsing, &port,
                                               "cafile " + certs.path("ca.crt") + "\ncertfile " +
                                                   certs.path(name + ".crt") + "\nkeyfile " +
                                                   certs.path(name + ".key") + "\n"));
        const std::string line = "Warning: The certificate " + certs.path(name + ".crt") + " of the listener on port " +
                                 std::to_string(port) + " ";
        if (r.warning.empty()) {
            EXPECT_EQ(lapsing.err().find("Warning: The certificate"), std::string::npos) << lapsing.err();
        } else {
            EXPECT_TRUE(lapsing.wait_for_err(line + r.warning)) << lapsing.err();
            lapsing.signal(SIGHUP);
            EXPECT_TRUE(lapsing.wait_for_count(line + r.warning, 2)) << lapsing.err();
        }
        EXPECT_EQ(lapsing.stop(), 0);
    }
}

TEST_F(tls_fixture, sighup_loads_the_certificates_again) {
    ASSERT_TRUE(start_tls(""));
    ASSERT_EQ(paho({"t/1"}), "connected\nreceived t/1\n");
    // A server certificate from another CA replaces the files: new handshakes get it.
    ASSERT_TRUE(certs.request("server2", "/CN=localhost"));
    ASSERT_TRUE(certs.sign("server2", "other", 2, "subjectAltName=DNS:localhost,IP:127.0.0.1"));
    std::filesystem::copy_file(certs.path("server2.crt"), certs.path("server.crt"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certs.path("server2.key"), certs.path("server.key"),
                               std::filesystem::copy_options::overwrite_existing);
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_err("Reloaded the TLS files of the listener on port " + std::to_string(tls_port)));
    EXPECT_EQ(paho({"t/2"}).rfind("tls error", 0), 0u) << "the old CA no longer matches";
    std::filesystem::copy_file(certs.path("other.crt"), certs.path("ca.crt"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(paho({"t/3"}), "connected\nreceived t/3\n");

    // A file that cannot be loaded keeps what was loaded before, and the log says why.
    broker.write_file("junk.pem", "not a certificate\n");
    std::filesystem::copy_file(broker.path("junk.pem"), certs.path("server.crt"),
                               std::filesystem::copy_options::overwrite_existing);
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_err("Error: TLS files not reloaded on port " + std::to_string(tls_port) +
                                    ": cannot load certfile"))
        << broker.err();
    EXPECT_EQ(paho({"t/4"}), "connected\nreceived t/4\n");
    EXPECT_EQ(broker.stop(), 0);
}

}  // namespace
