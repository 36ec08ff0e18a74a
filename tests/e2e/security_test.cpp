// Who may connect and what each client may publish and receive, end to end: the
// password file, the ACL file for live and retained messages, and the reload on SIGHUP,
// including one that cannot read its files and must not open the broker wider.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <optional>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

// The CONNACK code a fresh connection gets, and whether the broker then hung up on it.
struct attempt_result {
    int code;
    bool closed;
};

attempt_result attempt(const broker_process &broker, const std::optional<std::string> &user,
                       const std::optional<std::string> &password) {
    raw_client client;
    if (!client.connect_tcp(broker.port)) return {-1, false};
    const int code = client.mqtt_connect("attempt", true, 60, user, password);
    // An accepted client is left connected; only a refused one must be hung up on.
    const bool closed = code == 0 ? !client.silent_for(200ms) : client.wait_closed();
    return {code, closed};
}

// Credentials and the CONNACK code they must get.
struct code_row {
    const char *what;
    std::optional<std::string> user;
    std::optional<std::string> password;
    int code;
};

void expect_codes(const broker_process &broker, std::initializer_list<code_row> rows) {
    for (const code_row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(attempt(broker, r.user, r.password).code, r.code);
    }
}

// PINGREQ answered by PINGRESP: the connection is still served.
bool still_served(raw_client &client) {
    if (!client.send_packet(0xC0, {})) return false;
    const auto reply = client.recv_packet();
    return reply && reply->header == 0xD0 && reply->body.empty();
}

std::string security_config(const broker_process &broker, bool passwords, bool acl, const std::string &extra = "") {
    std::string config = extra;
    if (passwords) config += "password_file " + broker.path("passwd") + "\n";
    if (acl) config += "acl_file " + broker.path("acl") + "\n";
    return config;
}

}  // namespace

TEST(security, password_file_decides_connack_codes) {
    broker_process broker;
    broker.write_file("passwd", "alice:wonderland\nmaintenance\nbob:one\nbob:two\n");
    ASSERT_TRUE(broker.start(security_config(broker, true, false, "allow_anonymous false\n")));

    struct row {
        const char *what;
        std::optional<std::string> user;
        std::optional<std::string> password;
        int code;
    };
    const row rows[] = {
        {"right password", "alice", "wonderland", 0},
        {"wrong password", "alice", "wonderlanD", 2},
        {"password missing", "alice", std::nullopt, 2},
        {"password of another user", "alice", "one", 2},
        {"unknown user", "mallory", "wonderland", 2},
        {"user listed without password, any password", "maintenance", "whatever", 0},
        {"user listed without password, none given", "maintenance", std::nullopt, 0},
        {"either of two lines of one user", "bob", "one", 0},
        {"the other of two lines of one user", "bob", "two", 0},
        {"anonymous while anonymous is off", std::nullopt, std::nullopt, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const attempt_result got = attempt(broker, r.user, r.password);
        EXPECT_EQ(got.code, r.code);
        EXPECT_EQ(got.closed, r.code != 0);
    }
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, denied_publication_reaches_nobody_and_is_acknowledged) {
    broker_process broker;
    broker.write_file("acl",
                      "user reader\n"
                      "topic read #\n"
                      "user writer\n"
                      "topic write open/#\n");
    ASSERT_TRUE(broker.start(security_config(broker, false, true)));
    session reader(broker, "reader", true, 60, "reader");
    ASSERT_EQ(reader.subscribe("#", 2), 2);
    session writer(broker, "writer", true, 60, "writer");

    // Every exchange ends as for an accepted publication, so the client's window stays open.
    ASSERT_TRUE(writer.publish("closed/a", "qos0", 0));
    ASSERT_TRUE(writer.publish("closed/a", "qos1", 1, 11));
    expect_packet(writer, 0x40, u16(11));
    ASSERT_TRUE(writer.publish("closed/a", "qos2", 2, 15, true));
    expect_packet(writer, 0x50, u16(15));
    ASSERT_TRUE(writer.send_packet(0x62, u16(15)));
    expect_packet(writer, 0x70, u16(15));
    EXPECT_TRUE(writer.silent_for(300ms));
    // A reader cannot write either: its publication is dropped too, and acknowledged.
    ASSERT_TRUE(reader.publish("open/x", "from reader", 1, 12));
    expect_packet(reader, 0x40, u16(12));
    ASSERT_TRUE(writer.publish("open/x", "allowed", 1, 13));
    expect_packet(writer, 0x40, u16(13));

    // The first thing the reader gets must be the allowed publication.
    const auto got = reader.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, "open/x");
    EXPECT_EQ(got->payload, "allowed");
    ASSERT_TRUE(reader.send_packet(0x40, u16(got->mid)));
    EXPECT_TRUE(reader.silent_for(300ms));

    // A client whose user has no section may do nothing at all, but is still answered.
    session stranger(broker, "stranger", true, 60, "stranger");
    ASSERT_TRUE(stranger.publish("open/x", "stranger", 1, 14));
    expect_packet(stranger, 0x40, u16(14));
    EXPECT_TRUE(reader.silent_for(200ms));
    // Nor did the denied retained publication take the topic's slot.
    session late(broker, "late", true, 60, "reader");
    ASSERT_EQ(late.subscribe("closed/#", 2), 2);
    EXPECT_TRUE(late.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, reader_gets_neither_live_nor_retained_messages_it_may_not_read) {
    broker_process broker;
    broker.write_file("acl",
                      "user writer\n"
                      "topic write #\n"
                      "user reader\n"
                      "topic read public/#\n"
                      "user auditor\n"
                      "topic read #\n");
    ASSERT_TRUE(broker.start(security_config(broker, false, true)));
    session writer(broker, "writer", true, 60, "writer");
    // Denied first, so that a leak would arrive ahead of the allowed message.
    ASSERT_TRUE(writer.publish("secret/b", "retained secret", 1, 1, true));
    ASSERT_TRUE(writer.publish("public/a", "retained public", 1, 2, true));
    for (std::uint16_t mid : {1, 2}) {
        const auto ack = writer.recv_packet();
        ASSERT_TRUE(ack.has_value());
        EXPECT_EQ(ack->header, 0x40);
        EXPECT_EQ(ack->body, u16(mid));
    }

    session reader(broker, "reader", true, 60, "reader");
    ASSERT_EQ(reader.subscribe("#", 0), 0);
    const auto retained = reader.recv_publish();
    ASSERT_TRUE(retained.has_value());
    EXPECT_EQ(retained->topic, "public/a");
    EXPECT_EQ(retained->payload, "retained public");
    EXPECT_TRUE(retained->retain);
    EXPECT_TRUE(reader.silent_for(300ms));

    ASSERT_TRUE(writer.publish("secret/b", "live secret", 0));
    ASSERT_TRUE(writer.publish("public/a", "live public", 0));
    const auto live = reader.recv_publish();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->topic, "public/a");
    EXPECT_EQ(live->payload, "live public");
    EXPECT_FALSE(live->retain);
    EXPECT_TRUE(reader.silent_for(300ms));

    // The secret was kept all along: only the reader's access held it back.
    session auditor(broker, "auditor", true, 60, "auditor");
    ASSERT_EQ(auditor.subscribe("secret/b", 0), 0);
    const auto kept = auditor.recv_publish();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->payload, "retained secret");
    EXPECT_TRUE(kept->retain);
    // Write access alone does not let the writer read it back.
    ASSERT_EQ(writer.subscribe("secret/b", 0), 0);
    EXPECT_TRUE(writer.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A will is a publication of its client: it needs write access to its topic, checked
// as it goes out, at every level, and a denied retained will takes no retained slot.
TEST(security, a_will_needs_write_access_when_it_is_published) {
    broker_process broker;
    broker.write_file("acl",
                      "user reader\n"
                      "topic read #\n"
                      "user alice\n"
                      "topic write alice/#\n");
    ASSERT_TRUE(broker.start(security_config(broker, false, true)));
    session reader(broker, "reader", true, 60, "reader");
    ASSERT_EQ(reader.subscribe("#", 0), 0);

    // alice's CONNECT (with her user name) and will at the level of the row, and the
    // connection lost at once. Will retain and QoS 0; level 5 keeps its session a minute.
    const auto lose_with_will = [&](int level, const std::string &id, const std::string &topic, std::uint32_t delay) {
        const bytes will = cat({str(topic), str("gone")});
        bytes body;
        if (level == 5) {
            body = connect5_body(id, 0xA4, 60, prop_u32(0x11, 60),
                                 cat({props(delay ? prop_u32(0x18, delay) : bytes{}), will, str("alice")}));
        } else {
            body = cat(
                {level == 3 ? connect_body(id, 0xA6, 60) : connect_body(id, 0xA6, 60, "MQTT", 4), will, str("alice")});
        }
        raw_client lost;
        ASSERT_TRUE(lost.connect_tcp(broker.port));
        ASSERT_TRUE(lost.send_packet(0x10, body));
        const auto connack = lost.recv_packet();
        ASSERT_TRUE(connack.has_value());
        ASSERT_EQ(connack->header, 0x20);
        lost.close_now();
    };
    struct row {
        const char *name;
        int level;
        std::uint32_t delay;
    };
    const row rows[] = {{"3.1", 3, 0}, {"3.1.1", 4, 0}, {"5", 5, 0}, {"5 with a will delay", 5, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string id = "alice" + std::to_string(r.level) + "-" + std::to_string(r.delay);
        lose_with_will(r.level, id + "d", "other/x", r.delay);
        lose_with_will(r.level, id + "a", "alice/x", r.delay);
        // The denied will, lost first, would come first.
        const auto got = reader.recv_publish(3s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "alice/x");
        EXPECT_TRUE(reader.silent_for(100ms));
    }
    session late(broker, "late", true, 60, "reader");
    ASSERT_EQ(late.subscribe("other/#", 0), 0);
    EXPECT_TRUE(late.silent_for(200ms));

    // The rules in force when it goes out decide, not those of its CONNECT.
    lose_with_will(5, "alice-reloaded", "alice/late", 2);
    broker.write_file("acl", "user reader\ntopic read #\nuser alice\ntopic write nothing/#\n");
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_err("Reloading config."));
    EXPECT_TRUE(broker.wait_for_err("Denied will of client alice-reloaded on topic alice/late."));
    EXPECT_TRUE(reader.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, reload_without_a_user_disconnects_only_that_user) {
    broker_process broker;
    broker.write_file("passwd", "alice:a\nbob:b\n");
    ASSERT_TRUE(broker.start(security_config(broker, true, false)));
    session alice(broker, "alice", true, 60, "alice", "a");
    session bob(broker, "bob", true, 60, "bob", "b");
    session anonymous(broker, "anonymous", true, 60, std::nullopt);

    broker.write_file("passwd", "alice:a\n");
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_err("Reloading config."));
    EXPECT_TRUE(bob.wait_closed());
    EXPECT_TRUE(still_served(alice));
    EXPECT_TRUE(still_served(anonymous));
    EXPECT_EQ(attempt(broker, "bob", "b").code, 2);
    EXPECT_EQ(attempt(broker, "alice", "a").code, 0);
    EXPECT_EQ(broker.count_err("Error"), 0) << broker.err();
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, reload_that_cannot_read_the_password_file_keeps_the_old_rules) {
    broker_process broker;
    broker.write_file("passwd", "alice:a\nbob:b\n");
    broker.write_file("acl", "user alice\ntopic t/#\nuser bob\ntopic read t/#\n");
    ASSERT_TRUE(broker.start(security_config(broker, true, true, "allow_anonymous false\n")));
    session alice(broker, "alice", true, 60, "alice", "a");
    session bob(broker, "bob", true, 60, "bob", "b");
    ASSERT_EQ(bob.subscribe("t/#", 0), 0);

    // Deleted rather than made unreadable: the tests may run as root.
    ASSERT_EQ(std::remove(broker.path("passwd").c_str()), 0);
    broker.signal(SIGHUP);
    ASSERT_TRUE(broker.wait_for_err("Reloading config."));
    EXPECT_TRUE(broker.wait_for_err("Error opening password file."));

    EXPECT_TRUE(still_served(alice));
    EXPECT_TRUE(still_served(bob));
    expect_codes(broker, {
                             {"old valid credentials", "alice", "a", 0},
                             {"old wrong password", "alice", "b", 2},
                             {"unknown user", "mallory", "x", 2},
                             {"anonymous", std::nullopt, std::nullopt, 2},
                         });

    // The ACL in force is still the old one too: alice writes, bob reads.
    ASSERT_TRUE(alice.publish("t/x", "still routed"));
    const auto got = bob.recv_publish();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->payload, "still routed");
    ASSERT_TRUE(bob.publish("t/x", "bob may not write", 0));
    EXPECT_TRUE(bob.silent_for(300ms));
    EXPECT_EQ(broker.stop(), 0);
}

// A configuration file that cannot be read whole changes nothing: not the settings, not
// the password file, which is not even read again.
TEST(security, reload_of_a_moved_or_broken_configuration_keeps_the_rules_in_force) {
    broker_process broker;
    broker.write_file("passwd", "alice:a\n");
    ASSERT_TRUE(broker.start(security_config(broker, true, false, "allow_anonymous false\n")));
    session alice(broker, "alice", true, 60, "alice", "a");
    // Were the password file read again, mallory would get in.
    broker.write_file("passwd", "alice:a\nmallory:m\n");

    const auto expect_old_rules = [&] {
        EXPECT_TRUE(still_served(alice));
        expect_codes(broker, {
                                 {"valid credentials", "alice", "a", 0},
                                 {"wrong password", "alice", "b", 2},
                                 {"a user of the unread password file", "mallory", "m", 2},
                                 {"anonymous", std::nullopt, std::nullopt, 2},
                             });
    };

    {
        SCOPED_TRACE("the configuration file moved away");
        ASSERT_EQ(std::rename(broker.config_path.c_str(), broker.path("moved.conf").c_str()), 0);
        broker.signal(SIGHUP);
        EXPECT_TRUE(broker.wait_for_err("Error: Configuration not reloaded from " + broker.config_path +
                                        ": No such file or directory."))
            << broker.err();
        expect_old_rules();
    }
    {
        // Read line by line, the file would leave anonymous off and no password file.
        SCOPED_TRACE("a rejected line before password_file");
        broker.write_file("kestrelix.conf",
                          "allow_anonymous false\nretry_interval 0\npassword_file " + broker.path("passwd") + "\n");
        broker.signal(SIGHUP);
        EXPECT_TRUE(broker.wait_for_err("Error: Configuration not reloaded from " + broker.config_path +
                                        ": line 2 (retry_interval) rejected."))
            << broker.err();
        expect_old_rules();
    }
    EXPECT_EQ(broker.count_err("Error opening password file."), 0);
    EXPECT_EQ(broker.stop(), 0);
}

// A reload reads every -c file of the start-up again, in the same order: the security
// files of the first stay in force, and the second still has the last word.
TEST(security, reload_reads_every_configuration_file_in_order) {
    broker_process broker;
    broker.write_file("passwd", "alice:a\n");
    broker.write_file("acl", "user alice\ntopic t/#\n");
    broker.write_file("second.conf", "allow_anonymous false\n");
    broker_process::options opts;
    opts.config = security_config(broker, true, true, "allow_anonymous true\n");
    opts.args = {"-c", broker.path("second.conf")};
    ASSERT_TRUE(broker.start(opts));

    for (const char *phase : {"at start-up", "after a reload"}) {
        SCOPED_TRACE(phase);
        expect_codes(broker, {
                                 {"anonymous", std::nullopt, std::nullopt, 2},
                                 {"unknown user", "mallory", "x", 2},
                                 {"valid credentials", "alice", "a", 0},
                             });
        session alice(broker, "alice", true, 60, "alice", "a");
        ASSERT_EQ(alice.subscribe("#", 0), 0);
        ASSERT_TRUE(alice.publish("x/y", "not hers to write"));
        ASSERT_TRUE(alice.publish("t/1", "hers"));
        const auto got = alice.recv_publish();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->topic, "t/1");
        alice.close_now();

        const int reloads = broker.count_err("Reloading config.");
        broker.signal(SIGHUP);
        ASSERT_TRUE(broker.wait_for_count("Reloading config.", reloads + 1));
    }
    EXPECT_EQ(broker.count_err("Error"), 0) << broker.err();
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, anonymous_off_without_password_file_refuses_everyone_and_warns) {
    broker_process broker;
    ASSERT_TRUE(broker.start("allow_anonymous false\n"));
    EXPECT_TRUE(
        broker.wait_for_err("Warning: allow_anonymous is false and no password_file is set: no client can connect."));
    const attempt_result named = attempt(broker, "alice", "wonderland");
    EXPECT_EQ(named.code, 2);
    EXPECT_TRUE(named.closed);
    EXPECT_EQ(attempt(broker, "alice", std::nullopt).code, 2);
    EXPECT_EQ(attempt(broker, std::nullopt, std::nullopt).code, 2);
    EXPECT_EQ(broker.stop(), 0);
}

TEST(security, acl_line_in_error_stops_start_up) {
    struct row {
        const char *acl;
        const char *message;
    };
    const row rows[] = {
        {"user alice\ntopic readwrite a/b\n", "Error: Empty invalid topic access type in acl_file."},
        {"topic\n", "Error: Empty topic in acl_file."},
        {"topic read a\nuser\n", "Error: Missing username in acl_file."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.acl);
        broker_process broker;
        broker.write_file("acl", r.acl);
        EXPECT_FALSE(broker.start(security_config(broker, false, true)));
        EXPECT_EQ(broker.wait_exit(), 1);
        const std::string err = broker.err();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(err.find("Opening ipv4 listen socket"), std::string::npos) << "it listened first";
    }
}
