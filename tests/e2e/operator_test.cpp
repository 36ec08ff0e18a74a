// What an operator runs and reads: kestrelix-passwd and the broker's hashed passwords,
// kestrelix-db over files the broker wrote, the log lines that say why something was
// refused or where a configuration is wrong, -d that waits for its listeners, and the
// man pages.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"
#include "raw_client.h"
#include "raw_client5.h"
#include "session.h"

using namespace kx_test;

namespace {

int connack_code(const broker_process &broker, const std::string &id, const std::optional<std::string> &user,
                 const std::optional<std::string> &password) {
    raw_client client;
    if (!client.connect_tcp(broker.port)) return -1;
    return client.mqtt_connect(id, true, 60, user, password);
}

run_result passwd(const broker_process &broker, const std::vector<std::string> &args, const std::string &input = "") {
    return run_program(KX_PASSWD_TOOL, args, broker.dir, input);
}

run_result db_tool(const broker_process &broker, const std::vector<std::string> &args) {
    return run_program(KX_DB_TOOL, args, broker.dir);
}

// The one line of text that holds needle; empty when none or several do.
std::string line_with(const std::string &text, const std::string &needle) {
    std::istringstream lines(text);
    std::string line;
    std::string found;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.find(needle) != std::string::npos) {
            found = line;
            count++;
        }
    }
    return count == 1 ? found : "";
}

}  // namespace

TEST(operators, passwd_round_trip_and_the_broker_checks_hashed_entries) {
    broker_process broker;
    const std::string file = broker.path("passwd");
    ASSERT_EQ(passwd(broker, {"-c", "-b", file, "alice"}, "first\n").exit_code, 0);
    ASSERT_EQ(passwd(broker, {"-b", file, "bob"}, "bobs\n").exit_code, 0);
    ASSERT_EQ(passwd(broker, {"-b", "-I", "1000", file, "alice"}, "second\n").exit_code, 0);  // an update
    ASSERT_EQ(passwd(broker, {"-D", file, "bob"}).exit_code, 0);
    EXPECT_EQ(passwd(broker, {"-D", file, "bob"}).exit_code, 1);  // gone already
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    const std::string written = read_file(file);
    EXPECT_TRUE(std::regex_match(written, std::regex("alice:\\$kx-pbkdf2-sha512\\$1000\\$[A-Za-z0-9+/=]{24}\\$"
                                                     "[A-Za-z0-9+/=]{88}\n")))
        << written;

    // Broken lines survive the tool and are named; a plain entry keeps working.
    {
        std::ofstream out(file, std::ios::app);
        out << "mallory:$kx-pbkdf2-sha512$1000$c2FsdA==$short\ncarol:plain\n";
    }
    const run_result kept = passwd(broker, {"-b", file, "dave"}, "daves\n");
    EXPECT_EQ(kept.exit_code, 0);
    EXPECT_NE(kept.err.find("Warning: Line 2 kept as it was: its hashed password is broken."), std::string::npos)
        << kept.err;
    EXPECT_NE(read_file(file).find("mallory:$kx-pbkdf2-sha512$1000$c2FsdA==$short\n"), std::string::npos);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);

    ASSERT_TRUE(broker.start("password_file " + file + "\nallow_anonymous false\nclientid_prefixes dev-\n"));
    EXPECT_TRUE(broker.wait_for_err("Warning: Password file " + file + " can be read by other users."));
    EXPECT_TRUE(broker.wait_for_err("Warning: Broken hashed password at " + file + ":2; user mallory is refused."));
    struct row {
        const char *id;
        std::optional<std::string> user;
        std::optional<std::string> password;
        int code;
        const char *logged;  // the refusal line, or null for an accepted client
    };
    const row rows[] = {
        {"dev-1", "alice", "second", 0, nullptr},
        {"dev-2", "alice", "first", 2, "Refused connection from 127.0.0.1 as dev-2, user alice: bad credentials."},
        {"dev-3", "bob", "bobs", 2, "Refused connection from 127.0.0.1 as dev-3, user bob: bad credentials."},
        {"dev-4", "mallory", "anything", 2, "as dev-4, user mallory: bad credentials."},
        {"dev-5", "carol", "plain", 0, nullptr},
        {"dev-6", "dave", "daves", 0, nullptr},
        {"dev-7", std::nullopt, std::nullopt, 2, "Refused connection from 127.0.0.1 as dev-7: anonymous not allowed."},
        {"other", "alice", "second", 2, "Refused connection from 127.0.0.1 as other: identifier prefix."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(connack_code(broker, r.id, r.user, r.password), r.code);
        if (r.logged) {
            EXPECT_TRUE(broker.wait_for_err(r.logged)) << broker.err();
        }
    }
    // A CONNECT of another protocol level is refused with code 1 and said why.
    raw_client foreign;
    ASSERT_TRUE(foreign.connect_tcp(broker.port));
    ASSERT_TRUE(foreign.send_packet(0x10, {0, 6, 'M', 'Q', 'I', 's', 'd', 'p', 9, 0x02, 0, 60, 0, 1, 'x'}));
    const auto answer = foreign.recv_packet();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, (bytes{0, 1}));
    EXPECT_TRUE(broker.wait_for_err("Refused connection from 127.0.0.1 as <unset>: protocol version."));
    EXPECT_EQ(broker.stop(), 0);
}

// A FILE.tmp that someone planted (a link to a file of theirs, or to one not there yet)
// is neither followed nor used: its target stays as it was, and FILE becomes a file of
// its own.
TEST(operators, passwd_never_writes_through_a_planted_temporary_name) {
    broker_process broker;
    const std::string file = broker.path("passwd");
    const std::string victim = broker.path("victim");
    struct row {
        const char *name;
        bool existing;  // an update of a file that is there, or -c
        bool dangling;  // the link points where nothing is yet
    };
    const row rows[] = {{"create over a link to a file", false, false},
                        {"update over a link to a file", true, false},
                        {"create over a dangling link", false, true},
                        {"update over a dangling link", true, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove(file);
        std::filesystem::remove(file + ".tmp");
        std::filesystem::remove(victim);
        if (!r.dangling) broker.write_file("victim", "precious\n");
        if (r.existing) {
            ASSERT_EQ(passwd(broker, {"-c", "-b", file, "alice"}, "first\n").exit_code, 0);
        }
        std::filesystem::create_symlink(victim, file + ".tmp");
        const run_result result = passwd(broker, {r.existing ? "-b" : "-cb", file, "bob"}, "bobs\n");
        EXPECT_EQ(result.exit_code, 0) << result.err;
        if (r.dangling) {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(victim)));
        } else {
            EXPECT_EQ(read_file(victim), "precious\n");
        }
        EXPECT_TRUE(std::filesystem::is_symlink(file + ".tmp"));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        const std::string written = read_file(file);
        EXPECT_NE(written.find("bob:$kx-pbkdf2-sha512$"), std::string::npos) << written;
        EXPECT_EQ(written.find("alice:") != std::string::npos, r.existing) << written;
        // Nothing else is left beside the file.
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(broker.dir))
            names.insert(entry.path().filename());
        std::set<std::string> expected{"passwd", "passwd.tmp"};
        if (!r.dangling) expected.insert("victim");
        for (const std::string &name : names) {
            if (name.rfind("passwd", 0) == 0) {
                EXPECT_TRUE(expected.count(name)) << name;
            }
        }
    }
}

// A new password file is 0640 with the group of its directory, so that a service whose
// group owns the directory reads what root made there; an existing file keeps its mode
// and group through every change. The broker warns only when someone other than its
// own group may read the file.
TEST(operators, passwd_gives_a_new_file_its_directorys_group_and_keeps_an_existing_ones) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a directory a group of another user needs root";
    broker_process broker;
    const std::string dir = broker.path("etc");
    ASSERT_EQ(mkdir(dir.c_str(), 0750), 0);
    const gid_t service_group = 12345;
    ASSERT_EQ(chown(dir.c_str(), 0, service_group), 0);
    const std::string file = dir + "/passwd";
    const auto mode_and_group = [&file] {
        struct stat info {};
        EXPECT_EQ(stat(file.c_str(), &info), 0);
        return std::make_pair(info.st_mode & 07777, info.st_gid);
    };
    ASSERT_EQ(passwd(broker, {"-c", "-b", file, "alice"}, "a\n").exit_code, 0);
    EXPECT_EQ(mode_and_group(), std::make_pair(0640u, service_group));
    ASSERT_EQ(passwd(broker, {"-b", file, "bob"}, "b\n").exit_code, 0);
    EXPECT_EQ(mode_and_group(), std::make_pair(0640u, service_group));

    // The operator's own choice survives an update, a deletion and a -c over the file.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chown(file.c_str(), 0, 23456), 0);
    ASSERT_EQ(passwd(broker, {"-b", file, "carol"}, "c\n").exit_code, 0);
    ASSERT_EQ(passwd(broker, {"-D", file, "bob"}).exit_code, 0);
    ASSERT_EQ(passwd(broker, {"-c", "-b", file, "dave"}, "d\n").exit_code, 0);
    EXPECT_EQ(mode_and_group(), std::make_pair(0600u, gid_t{23456}));

    struct row {
        const char *name;
        mode_t mode;
        gid_t group;
        bool warned;
    };
    const row rows[] = {
        {"read by the broker's own group", 0640, getegid(), false},
        {"read by another group", 0640, service_group, true},
        {"read by everyone", 0604, getegid(), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(chmod(file.c_str(), r.mode), 0);
        ASSERT_EQ(chown(file.c_str(), 0, r.group), 0);
        broker_process reader;
        ASSERT_TRUE(reader.start("password_file " + file + "\n"));
        EXPECT_EQ(reader.stop(), 0);
        EXPECT_EQ(
            reader.err().find("Warning: Password file " + file + " can be read by other users.") != std::string::npos,
            r.warned)
            << reader.err();
    }
}

TEST(operators, max_connections_refusal_is_logged_once_per_episode) {
    broker_process broker;
    ASSERT_TRUE(broker.start("max_connections 1\n"));
    const std::string refusal =
        "Refusing connections on port " + std::to_string(broker.port) + ": max_connections (1) reached.";
    for (int episode = 1; episode <= 3; episode++) {
        SCOPED_TRACE(episode);
        // The probe of start() or the client of the last episode may still be counted:
        // the first client is in once its CONNACK comes.
        auto holder = std::make_unique<raw_client>();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            holder = std::make_unique<raw_client>();
            if (holder->connect_tcp(broker.port) && holder->mqtt_connect("holder") == 0) break;
            std::this_thread::sleep_for(20ms);
        }
        const int before = broker.count_err(refusal);
        for (int i = 0; i < 3; i++) {
            raw_client extra;
            ASSERT_TRUE(extra.connect_tcp(broker.port));
            EXPECT_TRUE(extra.wait_closed());
        }
        EXPECT_TRUE(broker.wait_for_err(refusal));
        EXPECT_EQ(broker.count_err(refusal), before + 1);
    }
    EXPECT_EQ(broker.stop(), 0);
}

// Files from a running broker's autosave, from SIGUSR1 and from shutdown all dump and
// check; the dump names every record with its fields; broken files give a reason.
TEST(operators, kestrelix_db_dumps_and_checks_what_the_broker_wrote) {
    broker_process broker;
    const std::string db_file = broker.path("kestrelix.db");
    ASSERT_TRUE(broker.start("persistence true\npersistence_location " + broker.dir +
                             "/\nautosave_interval 1\nsys_interval 3600\n"));
    {
        raw_client keeper;
        ASSERT_TRUE(keeper.connect_tcp(broker.port));
        ASSERT_EQ(keeper.mqtt_connect("keeper", false), 0);
        ASSERT_EQ(keeper.subscribe("k/#", 1), 1);
        keeper.close_now();
    }
    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    ASSERT_TRUE(pub.publish("k/a", std::string("hel\x01lo", 6), 1, 7));
    ASSERT_TRUE(pub.publish("r/kept", "value", 0, 0, true));
    ASSERT_TRUE(pub.recv_packet().has_value());  // the PUBACK: both are in
    pub.close_now();

    // An autosave of the running broker, then one on request.
    const auto running_copy = broker.path("running.db");
    ASSERT_TRUE(broker.wait_for_err("Saving in-memory database to " + db_file + "."));
    const int saves = broker.count_err("Saving in-memory database");
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (broker.count_err("Saving in-memory database") <= saves && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::filesystem::copy_file(db_file, running_copy);
    // The save on SIGUSR1 puts a new file in place by rename: a new inode.
    struct stat before {};
    ASSERT_EQ(stat(db_file.c_str(), &before), 0);
    broker.signal(SIGUSR1);
    const auto renamed_deadline = std::chrono::steady_clock::now() + 5s;
    for (struct stat now{}; std::chrono::steady_clock::now() < renamed_deadline; std::this_thread::sleep_for(5ms)) {
        if (stat(db_file.c_str(), &now) == 0 && now.st_ino != before.st_ino) break;
    }
    struct stat after {};
    ASSERT_EQ(stat(db_file.c_str(), &after), 0);
    ASSERT_NE(after.st_ino, before.st_ino) << "no new file after SIGUSR1";
    std::filesystem::copy_file(db_file, broker.path("usr1.db"));
    EXPECT_EQ(broker.stop(), 0);

    for (const std::string name : {"running.db", "usr1.db", "kestrelix.db"}) {
        SCOPED_TRACE(name);
        const run_result check = db_tool(broker, {"check", broker.path(name)});
        EXPECT_EQ(check.exit_code, 0) << check.err;
        EXPECT_NE(check.out.find(": OK"), std::string::npos) << check.out;
        EXPECT_EQ(db_tool(broker, {"dump", broker.path(name)}).exit_code, 0);
    }

    const run_result dump = db_tool(broker, {"dump", "--json", db_file});
    ASSERT_EQ(dump.exit_code, 0) << dump.err;
    // Every save of the broker's journal counted the generation up.
    EXPECT_TRUE(std::regex_search(
        dump.out,
        std::regex("\"header\":\\{\"version\":4,\"journal_generation\":[1-9][0-9]*,\"shutdown\":1,\"id_width\":8,"
                   "\"last_store_id\":[1-9][0-9]*\\}")))
        << dump.out;
    std::smatch found;
    const std::string message = line_with(dump.out, "\"topic\":\"k/a\"");
    ASSERT_TRUE(std::regex_match(message, found,
                                 std::regex("\\{\"id\":([0-9]+),\"topic\":\"k/a\",\"qos\":1,\"retain\":0,"
                                            "\"origin\":\"pub\",\"origin_mid\":7,\"payload_length\":6,"
                                            "\"preview\":\"hel\\.lo\"\\}[,\\]]*")))
        << dump.out;
    const std::string message_id = found[1];
    // A record's line ends in the comma or bracket that closes its list.
    EXPECT_EQ(line_with(dump.out, "\"client\":\"keeper\",\"messages\"").substr(0, 122 + message_id.size()),
              "{\"client\":\"keeper\",\"messages\":[{\"mid\":1,\"store_id\":" + message_id +
                  ",\"direction\":\"out\",\"qos\":1,\"retain\":0,\"state\":\"publish1_due\",\"dup\":0}]}");
    EXPECT_NE(dump.out.find("{\"client\":\"keeper\",\"topic\":\"k/#\",\"qos\":1}"), std::string::npos) << dump.out;
    const std::string kept = line_with(dump.out, "\"topic\":\"r/kept\",\"qos\"");
    ASSERT_TRUE(std::regex_match(kept, found,
                                 std::regex("\\{\"id\":([0-9]+),\"topic\":\"r/kept\",\"qos\":0,"
                                            "\"retain\":1,\"origin\":\"pub\",\"origin_mid\":0,"
                                            "\"payload_length\":5,\"preview\":\"value\"\\}[,\\]]*")))
        << dump.out;
    EXPECT_NE(dump.out.find("{\"topic\":\"r/kept\",\"store_id\":" + std::string(found[1]) + "}"), std::string::npos)
        << dump.out;

    // The broker restores the same and says what it restored.
    broker_process again;
    std::filesystem::copy_file(db_file, again.path("kestrelix.db"));
    ASSERT_TRUE(again.start("persistence true\npersistence_location " + again.dir + "/\n"));
    EXPECT_TRUE(std::regex_search(again.err(), std::regex("Restored [0-9]+ messages, 1 sessions, 1 subscriptions and "
                                                          "[0-9]+ retained messages from " +
                                                          again.dir + "/kestrelix.db\\.")))
        << again.err();
    EXPECT_EQ(again.stop(), 0);

    // Whatever else is at the path: a reason and exit code 1, never a crash.
    const std::string whole = read_file(db_file);
    struct bad_row {
        const char *name;
        std::string content;
        const char *reason;
    };
    std::string random_bytes;
    for (int i = 0; i < 4096; i++)
        random_bytes.push_back(static_cast<char>((i * 2654435761u) >> 13));
    const bad_row rows[] = {
        {"random bytes", random_bytes, "Unrecognised file format"},
        {"truncated", whole.substr(0, whole.size() - 3), "is damaged at offset"},
        {"another program's file", "listener 1883\npersistence true\n", "Unrecognised file format"},
        {"empty", "", "No data available"},
    };
    for (const bad_row &r : rows) {
        SCOPED_TRACE(r.name);
        broker.write_file("bad.db", r.content);
        for (const char *command : {"check", "dump"}) {
            const run_result result = db_tool(broker, {command, broker.path("bad.db")});
            EXPECT_EQ(result.exit_code, 1);
            EXPECT_NE(result.err.find(r.reason), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("Unable to restore persistence file " + broker.path("bad.db")),
                      std::string::npos);
            EXPECT_EQ(result.out, "");
        }
    }
    EXPECT_EQ(db_tool(broker, {"check", broker.path("missing.db")}).exit_code, 1);
}

// A broker killed with SIGKILL leaves its snapshot and the journal of what it
// acknowledged since: both commands replay the journal and say so (a journal with no
// snapshot yet too), and a flipped byte with whole frames behind it makes check name
// the journal and the frame's offset.
TEST(operators, kestrelix_db_replays_the_journal_a_killed_broker_left) {
    broker_process broker;
    const std::string db_file = broker.path("kestrelix.db");
    const std::string journal_file = db_file + ".journal";
    ASSERT_TRUE(broker.start("persistence true\npersistence_location " + broker.dir + "/\nsys_interval 3600\n"));
    {
        raw_client keeper;
        ASSERT_TRUE(keeper.connect_tcp(broker.port));
        ASSERT_EQ(keeper.mqtt_connect("keeper", false), 0);
        ASSERT_EQ(keeper.subscribe("k/#", 1), 1);
        keeper.close_now();
    }
    // Before any save, the journal alone holds the session.
    const run_result alone = db_tool(broker, {"check", db_file});
    EXPECT_EQ(alone.exit_code, 0) << alone.err;
    EXPECT_TRUE(std::regex_search(alone.out, std::regex("generation 0, [1-9][0-9]* frames replayed over 0 messages, "
                                                        "0 sessions, 0 subscriptions")))
        << alone.out;
    EXPECT_NE(alone.out.find("1 sessions, 1 subscriptions"), std::string::npos) << alone.out;
    // A save on request: what follows goes into the journal behind it.
    broker.signal(SIGUSR1);
    ASSERT_TRUE(broker.wait_for_err("Saving in-memory database to " + db_file + "."));
    const auto saved_deadline = std::chrono::steady_clock::now() + 5s;
    while (!std::filesystem::exists(db_file) && std::chrono::steady_clock::now() < saved_deadline)
        std::this_thread::sleep_for(5ms);
    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    for (int mid = 1; mid <= 5; mid++) {
        ASSERT_TRUE(pub.publish("k/a", "kept-" + std::to_string(mid), 1, mid));
        ASSERT_TRUE(pub.recv_packet().has_value());  // its PUBACK: it is on disk
    }
    broker.signal(SIGKILL);
    broker.wait_exit();

    const run_result check = db_tool(broker, {"check", db_file});
    EXPECT_EQ(check.exit_code, 0) << check.err;
    std::smatch frames;
    ASSERT_TRUE(
        std::regex_search(check.out, frames,
                          std::regex("journal " + journal_file +
                                     ": generation 1, ([0-9]+) frames replayed over [0-9]+ messages, 1 sessions")))
        << check.out;
    EXPECT_GE(std::stoi(frames[1]), 5) << check.out;  // each publication
    EXPECT_NE(check.out.find(db_file + ": "), std::string::npos);
    const run_result dump = db_tool(broker, {"dump", db_file});
    EXPECT_EQ(dump.exit_code, 0) << dump.err;
    EXPECT_NE(dump.out.find("client \"keeper\": 5 messages"), std::string::npos) << dump.out;
    for (int mid = 1; mid <= 5; mid++)
        EXPECT_NE(dump.out.find("payload \"kept-" + std::to_string(mid) + "\""), std::string::npos) << dump.out;
    const run_result json = db_tool(broker, {"dump", "--json", db_file});
    EXPECT_TRUE(std::regex_search(json.out, std::regex("\"journal\":\\{\"file\":\"" + journal_file +
                                                       "\",\"present\":true,\"generation\":[0-9]+,"
                                                       "\"replayed\":true,\"frames\":[1-9][0-9]*,")))
        << json.out;

    // The frame after the header has whole frames behind it: damage in the middle.
    std::string bytes;
    {
        std::ifstream in(journal_file, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 31u + 16 + 4);
    bytes[31 + 16 + 2] = static_cast<char>(bytes[31 + 16 + 2] ^ 0x20);
    std::ofstream(journal_file, std::ios::binary | std::ios::trunc) << bytes;
    const run_result damaged = db_tool(broker, {"check", db_file});
    EXPECT_NE(damaged.exit_code, 0);
    EXPECT_NE(damaged.err.find("The journal " + journal_file + " is damaged at offset 31"), std::string::npos)
        << damaged.err;
    EXPECT_EQ(damaged.out.find(": OK"), std::string::npos) << damaged.out;
}

namespace {

// Whether text is well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool utf8_well_formed(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        if (!length || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (std::size_t k = 1; k < length; k++) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
        i += length;
    }
    return true;
}

// How many times needle stands in text.
int count_of(const std::string &text, const std::string &needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        count++;
    return count;
}

}  // namespace

// Names are shown as safe text: a topic or client identifier holding a line feed,
// terminal escapes, quotes or bytes that are not UTF-8 forges no line and reaches the
// operator's terminal as escapes; JSON stays valid UTF-8 with UTF-8 names as they are.
// A shared subscription is shown in both outputs, with its group.
TEST(operators, kestrelix_db_shows_names_as_safe_text_and_shared_subscriptions) {
    broker_process broker;
    ASSERT_TRUE(broker.start("persistence true\npersistence_location " + broker.dir + "/\nsys_interval 3600\n"));
    const std::string forged = "line\nid 99 topic \"forged\"";
    const std::string escape = "esc\x1b[31mred\x7f";
    const std::string accented = "caf\xc3\xa9";
    const std::string broken = "bad\xff\xc3(\xc2\x9b";  // a lone 0xff, a cut sequence, U+009B
    {
        raw_client keeper;
        ASSERT_TRUE(keeper.connect_tcp(broker.port));
        ASSERT_EQ(keeper.mqtt_connect("k\x1b[2J", false), 0);
        ASSERT_EQ(keeper.subscribe("s/#", 1), 1);
        session5 sharer(broker, "sharer", 0x00, prop_u32(0x11, 3600));
        ASSERT_EQ(sharer.connack.reason, 0);
        ASSERT_TRUE(sharer.send_packet(0x82, cat({u16(1), props({}), str("$share/grp/s/#"), {1}})));
        expect_packet(sharer, 0x90, {0x00, 0x01, 0x00, 0x01});
        raw_client pub;
        ASSERT_TRUE(pub.connect_tcp(broker.port));
        ASSERT_EQ(pub.mqtt_connect("pub"), 0);
        for (const std::string &topic : {forged, escape, accented, broken})
            ASSERT_TRUE(pub.publish(topic, "v", 0, 0, true));
        round_trip(pub);
    }
    EXPECT_EQ(broker.stop(), 0);
    const std::string db_file = broker.path("kestrelix.db");

    const run_result text = db_tool(broker, {"dump", db_file});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const run_result json = db_tool(broker, {"dump", "--json", db_file});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    for (const run_result *dump : {&text, &json}) {
        EXPECT_TRUE(utf8_well_formed(dump->out)) << dump->out;
        for (const char c : dump->out) {
            const unsigned char byte = static_cast<unsigned char>(c);
            ASSERT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F)) << "raw byte " << int(byte) << " in\n"
                                                                        << dump->out;
        }
    }
    // Each name once in the retained slots, once in its stored message.
    for (const char *shown : {R"(topic "line\nid 99 topic \"forged\"")", R"(topic "esc\x1b[31mred\x7f")",
                              "topic \"caf\xc3\xa9\"", R"(topic "bad\xff\xc3(\u009b")"}) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(count_of(text.out, shown), 2) << text.out;
    }
    EXPECT_NE(text.out.find("\n  client \"k\\x1b[2J\": 0 messages\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\nsubscriptions: 2\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  client \"k\\x1b[2J\" topic \"s/#\" qos 1\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("\n  client \"sharer\" topic \"s/#\" qos 1 share \"grp\"\n"), std::string::npos)
        << text.out;

    for (const char *shown : {R"("topic":"line\nid 99 topic \"forged\"")", R"("topic":"esc\u001b[31mred\u007f")",
                              "\"topic\":\"caf\xc3\xa9\"", R"("topic":"bad\u00ff\u00c3(\u009b")"}) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(count_of(json.out, shown), 2) << json.out;
    }
    EXPECT_NE(json.out.find(R"({"client":"k\u001b[2J","topic":"s/#","qos":1})"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(R"({"client":"sharer","topic":"s/#","qos":1,"share":"grp"})"), std::string::npos)
        << json.out;
}

// A file the broker cannot open is named with the system's reason, on the line after
// the one that says which file it was.
TEST(operators, start_up_errors_say_where) {
    broker_process broker;
    const int port = free_port();
    const std::string listener = "listener " + std::to_string(port) + " 127.0.0.1\n";
    const std::string missing = broker.path("missing");
    struct row {
        const char *name;
        std::string config;
        std::string said;
        bool daemon;
    };
    const row rows[] = {
        {"a bad line", "# first\n\nlisten " + std::to_string(port) + "\n", "Error found at {}:3.", false},
        {"a bind address that does not resolve", "listener " + std::to_string(port) + " no-such-host.invalid\n",
         "Error: Unable to resolve listener address no-such-host.invalid:", false},
        // Read as 0 it would mean no limit at all.
        {"a word where a number belongs", "# first\nmax_inflight_messages ten\n",
         "Error: Invalid max_inflight_messages value (ten).\nError found at {}:2.", false},
        {"a password file that is not there", listener + "password_file " + missing + "\n",
         "Error opening password file.\nError: Unable to open " + missing + ": No such file or directory.\n", false},
        {"an ACL file that is not there", listener + "acl_file " + missing + "\n",
         "Error opening acl file.\nError: Unable to open " + missing + ": No such file or directory.\n", false},
        {"a pid file in a directory that is not there", listener + "pid_file " + missing + "/kestrelix.pid\n",
         "Error: Unable to write pid file.\nError: Unable to open " + missing +
             "/kestrelix.pid: No such file or directory.\n",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker.write_file("bad.conf", r.config);
        std::vector<std::string> args{"-c", broker.path("bad.conf")};
        if (r.daemon) args.push_back("-d");
        const run_result result = run_binary(args, broker.dir);
        EXPECT_EQ(result.exit_code, 1);
        std::string said = r.said;
        if (const auto at = said.find("{}"); at != std::string::npos) said.replace(at, 2, broker.path("bad.conf"));
        EXPECT_NE(result.err.find(said), std::string::npos) << result.err;
    }
}

TEST(operators, log_timestamp_stamps_every_line) {
    broker_process broker;
    ASSERT_TRUE(broker.start("log_timestamp true\n"));
    EXPECT_EQ(broker.stop(), 0);
    std::istringstream lines(broker.err());
    std::string line;
    int count = 0;
    const std::regex stamped("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z .+");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        count++;
    }
    EXPECT_GE(count, 2);  // starting and terminating at least
}

// The parent of -d returns only once the listener is open, and carries a failed
// start-up's exit code and message.
TEST(operators, daemon_parent_waits_for_the_listeners) {
    broker_process broker;
    const int port = free_port();
    const std::string pid_path = broker.path("kestrelix.pid");
    broker.write_file("d.conf", "listener " + std::to_string(port) + " 127.0.0.1\npid_file " + pid_path + "\n");
    const run_result parent = run_binary({"-c", broker.path("d.conf"), "-d"}, broker.dir);
    EXPECT_EQ(parent.exit_code, 0);
    raw_client client;
    EXPECT_TRUE(client.connect_tcp(port));  // at once, without a retry
    pid_t daemon_pid = -1;
    std::ifstream(pid_path) >> daemon_pid;
    ASSERT_GT(daemon_pid, 0);
    // Standard input and output are let go; standard error stays, the log writes there.
    const std::string fds = "/proc/" + std::to_string(daemon_pid) + "/fd/";
    EXPECT_EQ(std::filesystem::read_symlink(fds + "0"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fds + "1"), "/dev/null");
    EXPECT_EQ(std::filesystem::read_symlink(fds + "2"), broker.path("stderr.log"));

    // A second one finds the port taken and says so through its parent.
    const run_result failed = run_binary({"-c", broker.path("d.conf"), "-d"}, broker.dir);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("Error: Address already in use"), std::string::npos) << failed.err;
    kill(daemon_pid, SIGTERM);
    for (int i = 0; i < 500 && kill(daemon_pid, 0) == 0; i++)
        std::this_thread::sleep_for(10ms);
    if (kill(daemon_pid, 0) == 0) kill(daemon_pid, SIGKILL);
}

// A bridge logs its CONNACK, comes back within seconds of its remote with its own
// restart_timeout, and holds what was published meanwhile up to its own limit, far
// beyond the global one that a client gets.
TEST(operators, bridge_holds_an_outage_with_its_own_limits_and_restart_timeout) {
    // The remote keeps its reader's session in a file, so whatever the bridge brings
    // after the restart waits for the reader, however the two race.
    broker_process remote;
    const int remote_port = free_port();
    const std::string remote_config =
        "max_queued_messages 1000\npersistence true\npersistence_location " + remote.dir + "/\n";
    ASSERT_TRUE(start_on_port(remote, remote_port, remote_config));
    {
        raw_client reader;
        ASSERT_TRUE(reader.connect_tcp(remote_port));
        ASSERT_EQ(reader.mqtt_connect("core-reader", false), 0);
        ASSERT_EQ(reader.subscribe("s/#", 1), 1);
    }
    broker_process edge;
    ASSERT_TRUE(
        edge.start("max_queued_messages 10\nconnection up\naddress 127.0.0.1:" + std::to_string(remote_port) +
                   "\ncleansession false\ntopic s/# out\nrestart_timeout 1\nbridge_max_queued_messages 1000\n"));
    const std::string connack = "Bridge up received CONNACK (0) from 127.0.0.1:" + std::to_string(remote_port) + ".";
    ASSERT_TRUE(edge.wait_for_err(connack)) << edge.err();
    EXPECT_EQ(remote.stop(), 0);

    // While the uplink is down, a client publishes far more than the global limits hold.
    constexpr int published = 300;
    {
        raw_client pub;
        ASSERT_TRUE(pub.connect_tcp(edge.port));
        ASSERT_EQ(pub.mqtt_connect("pub"), 0);
        for (int i = 1; i <= published; i++) {
            ASSERT_TRUE(pub.publish("s/" + std::to_string(i), "m", 1, static_cast<std::uint16_t>(i)));
            ASSERT_TRUE(pub.recv_packet().has_value());  // its PUBACK
        }
    }

    broker_process back;
    ASSERT_TRUE(start_on_port(back, remote_port, remote_config));
    raw_client sub;
    ASSERT_TRUE(sub.connect_tcp(remote_port));
    ASSERT_EQ(sub.mqtt_connect("core-reader", false), 0);
    std::set<std::string> topics;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (static_cast<int>(topics.size()) < published && std::chrono::steady_clock::now() < deadline) {
        const auto got = sub.recv_packet(1s);
        if (!got) continue;
        const auto publication = parse_publish(*got);
        if (!publication) continue;
        topics.insert(publication->topic);
        if (publication->qos == 1)
            sub.send_packet(0x40, {static_cast<std::uint8_t>(publication->mid >> 8),
                                   static_cast<std::uint8_t>(publication->mid & 0xFF)});
    }
    EXPECT_EQ(static_cast<int>(topics.size()), published);
    EXPECT_EQ(edge.count_err(connack), 2) << edge.err();
    EXPECT_EQ(edge.stop(), 0);
    EXPECT_EQ(back.stop(), 0);
}

namespace {

// Reads the watcher's statistics until topic carries a value that satisfies wanted;
// false at the deadline. *last holds the last value seen.
bool await_figure(raw_client &watcher, const std::string &topic, const std::function<bool(long long)> &wanted,
                  long long *last, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto got = watcher.recv_publish(1s);
        if (!got || got->topic != topic) continue;
        *last = std::stoll(got->payload);
        if (wanted(*last)) return true;
    }
    return false;
}

// Connects client as id and subscribes it to filter; receive_buffer as for connect_tcp.
void subscribed(raw_client &client, int port, const std::string &id, const std::string &filter, int qos,
                int receive_buffer = 0) {
    ASSERT_TRUE(client.connect_tcp(port, "127.0.0.1", receive_buffer));
    ASSERT_EQ(client.mqtt_connect(id), 0);
    ASSERT_EQ(client.subscribe(filter, qos), qos);
}

}  // namespace

// A subscriber that acknowledges nothing has its held list filled: every QoS 1 delivery
// beyond it is dropped and counted, and the notice comes once an episode. Once it has
// acknowledged everything, the next flood is a new episode.
TEST(operators, deliveries_dropped_at_the_held_limit_are_counted_and_logged_once_an_episode) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\nmax_inflight_messages 2\nmax_queued_messages 3\n"));
    raw_client watcher;
    ASSERT_NO_FATAL_FAILURE(subscribed(watcher, broker.port, "watcher", "$SYS/broker/messages/dropped", 0));
    raw_client full;
    ASSERT_NO_FATAL_FAILURE(subscribed(full, broker.port, "full", "f/#", 1));
    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    const std::string notice = "Client full has 3 messages held back: dropping further QoS 1 and 2 messages to it.";
    auto flood = [&pub](int first) {
        for (int i = first; i < first + 20; i++) {
            ASSERT_TRUE(pub.publish("f/t", std::to_string(i), 1, static_cast<std::uint16_t>(i)));
            const auto ack = pub.recv_packet();
            ASSERT_TRUE(ack.has_value());
            ASSERT_EQ(ack->header, 0x40);
        }
    };

    // Two in flight, three held, fifteen dropped.
    ASSERT_NO_FATAL_FAILURE(flood(1));
    long long dropped = -1;
    EXPECT_TRUE(await_figure(
        watcher, "$SYS/broker/messages/dropped", [](long long v) { return v >= 15; }, &dropped));
    EXPECT_EQ(dropped, 15);
    ASSERT_TRUE(broker.wait_for_err(notice));
    EXPECT_EQ(broker.count_err(notice), 1);

    // It takes and acknowledges the five it was kept, oldest first.
    for (int i = 1; i <= 5; i++) {
        const auto got = full.recv_publish();
        ASSERT_TRUE(got.has_value()) << i;
        EXPECT_EQ(got->payload, std::to_string(i));
        ASSERT_TRUE(full.send_packet(0x40, u16(got->mid)));
    }
    ASSERT_TRUE(full.send_packet(0xC0, {}));
    const auto pong = full.recv_packet();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(pong->header, 0xD0);  // every acknowledgement read

    ASSERT_NO_FATAL_FAILURE(flood(21));
    EXPECT_TRUE(await_figure(
        watcher, "$SYS/broker/messages/dropped", [](long long v) { return v >= 30; }, &dropped));
    EXPECT_EQ(dropped, 30);
    EXPECT_EQ(broker.count_err(notice), 2);
    EXPECT_EQ(broker.stop(), 0);
}

// The bytes waiting in output queues: they pile up while a subscriber does not read,
// and the figure is 0 again once it has taken everything.
TEST(operators, bytes_queued_grow_while_a_subscriber_stalls_and_return_to_zero) {
    broker_process broker;
    ASSERT_TRUE(broker.start("sys_interval 1\nmax_output_bytes 0\n"));
    raw_client watcher;
    ASSERT_NO_FATAL_FAILURE(subscribed(watcher, broker.port, "watcher", "$SYS/broker/bytes/queued", 0));
    raw_client staller;
    ASSERT_NO_FATAL_FAILURE(subscribed(staller, broker.port, "staller", "s/#", 0, 4096));
    long long queued = -1;
    ASSERT_TRUE(await_figure(
        watcher, "$SYS/broker/bytes/queued", [](long long v) { return v == 0; }, &queued));

    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("pub"), 0);
    // Beyond the 4 MiB a socket's send buffer may grow to, so that most must wait.
    constexpr int count = 400;
    const std::string payload(16 * 1024, 'q');
    for (int i = 0; i < count; i++)
        ASSERT_TRUE(pub.publish("s/t", payload));
    ASSERT_TRUE(pub.send_packet(0xC0, {}));
    ASSERT_TRUE(pub.recv_packet(30s).has_value());  // all of them handled
    EXPECT_TRUE(await_figure(
        watcher, "$SYS/broker/bytes/queued", [](long long v) { return v > 1024 * 1024; }, &queued))
        << queued;

    for (int i = 0; i < count; i++) {
        const auto got = staller.recv_publish(5s);
        ASSERT_TRUE(got.has_value()) << i;
        ASSERT_EQ(got->payload.size(), payload.size());
    }
    EXPECT_TRUE(await_figure(
        watcher, "$SYS/broker/bytes/queued", [](long long v) { return v == 0; }, &queued))
        << queued;
    EXPECT_EQ(broker.stop(), 0);
}
