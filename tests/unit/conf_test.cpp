// The configuration record: file lines, reload rules, the command line and its usage text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "conf.h"
#include "database.h"
#include "logging.h"
#include "memory.h"

namespace {

// Compared byte for byte with standard output, both for print_usage alone and for the command-line
// rows whose usage flag is set. A change of wording or of a blank line in the broker's help has to
// be made here too.
const char usage_text[] =
    "kestrelix is an MQTT v3.1, v3.1.1 and v5.0 broker.\n"
    "\n"
    "Usage: kestrelix [-c config_file] [-d] [-h] [-p port]\n"
    "\n"
    " -c : specify the broker config file.\n"
    " -d : put the broker into the background after starting.\n"
    " -h : display this help.\n"
    " -p : start the broker listening on the specified port.\n"
    "      Not recommended in conjunction with the -c option.\n"
    "\n"
    "See https://kestrelix.org/ for more information.\n"
    "\n";

// Expected whenever the default port is set a second time: by two port lines, by two -p options,
// or by a port line followed by -p. It is a warning, so the rows that expect it also expect return
// code 0.
const char port_warning[] = "Warning: Default listener port specified multiple times. Only the latest will be used.\n";

// An empty file with a unique name that lives as long as the object. Tests write to it several
// times, which is how a reload finds new text at the path it read at start-up. It cannot be
// copied, because two owners would remove the same path.
struct temp_file {
    std::string path;
    temp_file() {
        // mkstemp puts the unique name in place of the X characters, so it needs a writable
        // buffer. The file exists from here on; the descriptor is closed at once because later
        // writes open the file by its path.
        std::string name = testing::TempDir() + "kx_conf_XXXXXX";
        const int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        path = name;
    }
    // The file may be gone already, as in the test that unlinks it before a reload. The second
    // unlink then fails and its result is ignored.
    ~temp_file() { unlink(path.c_str()); }
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;
    void write(const std::string &text) const {
        // Binary mode keeps the CR LF pairs of the format rows as written. Truncation matters
        // because a row's text may be shorter than the one before it, whose tail would otherwise
        // be read as further lines.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
};

// A directory of configuration pieces for include_dir, removed with what it holds.
struct temp_dir {
    // The directory's path without a slash at the end. The tests put one in before a file name and
    // use the bare path in the include_dir lines and in the messages they expect.
    std::string path;
    temp_dir() {
        std::string name = testing::TempDir() + "kx_conf_d_XXXXXX";
        // mkdtemp changes the name in place and creates the directory. A null result means that no
        // directory exists, and the writes that follow would then have nowhere to go.
        EXPECT_NE(mkdtemp(name.data()), nullptr);
        path = name;
    }
    ~temp_dir() { std::filesystem::remove_all(path); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    void write(const std::string &name, const std::string &text) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // broker code opens the file by name right afterwards and must find the whole text there.
        std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << text;
    }
};

// The text with every occurrence of what replaced by with.
std::string replaced(std::string text, const std::string &what, const std::string &with) {
    // The search goes on behind the text just put in, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty: it would be found at each
    // position and the loop would not end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// The errors without the lines that say where in the file they stand; those have
// their own test, the rows here are about what is said.
std::string without_locations(const std::string &errors) {
    std::string out;
    std::size_t start = 0;
    while (start < errors.size()) {
        std::size_t end = errors.find('\n', start);
        // The end lies one past the newline, so a kept line keeps its newline and the result can
        // be compared exactly. A last line without a newline ends at the end of the text, which
        // also ends the loop.
        end = end == std::string::npos ? errors.size() : end + 1;
        const std::string line = errors.substr(start, end - start);
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test. A message that holds these words further on is kept.
        if (line.rfind("Error found at ", 0) != 0) out += line;
        start = end;
    }
    return out;
}

// One record per case, released at the end of the case; the heap must be back where it
// started once the record is gone.
struct config_case {
    // Must stay the first member: members are initialised in the order of their declaration, so
    // the heap count is taken before the record below can allocate anything.
    std::uint32_t start = mqtt3_mem_current();
    broker_config config;
    std::string raw_errors;  // of the last read, with the location lines
    // Pairs with the clean-up in the destructor, so the record is released even when a failed
    // ASSERT leaves the test early.
    config_case() { mqtt3_config_init(&config); }
    ~config_case() {
        mqtt3_config_cleanup(&config);
        // Cases in one scope nest: they are destroyed in reverse order, so a later case counts
        // what an earlier one holds as its own starting point. An earlier case must therefore not
        // allocate or free once a later one exists, or the later one's check fails.
        EXPECT_EQ(mqtt3_mem_current(), start);
    }
    config_case(const config_case &) = delete;
    config_case &operator=(const config_case &) = delete;

    // Reads the record's file at start-up or, with reload set, over the settings it holds. The
    // path counts just for the first read of a record without a file name; afterwards the stored
    // name is used and the argument is ignored, so callers may pass an empty one. The errors come
    // back without their location lines, while raw_errors keeps the full text.
    int read(const std::string &path, bool reload, std::string *errors) {
        // The name is copied onto the broker's heap because the record owns its texts and its
        // clean-up gives them back there.
        if (!config.config_file) config.config_file = mqtt3_mem_strdup(path.c_str());
        // The capture spans just the read. GoogleTest allows one capture of a stream at a time, so
        // it has to be ended before the caller or the next read starts another.
        testing::internal::CaptureStderr();
        const int rc = mqtt3_config_read(&config, reload);
        raw_errors = testing::internal::GetCapturedStderr();
        *errors = without_locations(raw_errors);
        return rc;
    }
};

using check_fn = std::function<void(const broker_config &)>;

// One configuration text and what reading it must give. Both 1 and 3 stand for failure and the
// keyword decides which: a port line without a value gives 1, a listener line without one gives 3.
// Rows therefore name the exact code.
struct file_row {
    const char *name;
    std::string text;
    int rc;
    // The complete text expected, without the location lines. An empty one demands silence, so an
    // unexpected warning fails the row as well.
    std::string errors;
    // Also run after a failed read, where it shows what the record kept. Null means that the code
    // and the messages say enough.
    check_fn check;
};

// Reads each row's text at start-up, with a fresh record per row so that no setting leaks into the
// next. The file is shared and rewritten. The record's destructor runs at the end of each round,
// so a leak is reported under the name of the row that caused it.
void run_file_rows(const std::vector<file_row> &rows) {
    temp_file file;
    for (const file_row &r : rows) {
        SCOPED_TRACE(r.name);
        file.write(r.text);
        config_case c;
        std::string errors;
        EXPECT_EQ(c.read(file.path, false, &errors), r.rc);
        EXPECT_EQ(errors, r.errors);
        if (r.check) r.check(c.config);
    }
}

// The single listener of a record, for checks that go on to read its fields. A wrong count is
// noted as a failure with EXPECT, because ASSERT cannot be used in a function that returns a
// value.
const broker_listener &only_listener(const broker_config &c) {
    EXPECT_EQ(c.listener_count, 1);
    // Stands in when there is no listener, so the caller's field checks fail in an ordinary way
    // and do not read through an empty array. It is static because a reference to it is returned.
    static const broker_listener none{};
    return c.listener_count >= 1 ? c.listeners[0] : none;
}

}  // namespace

// Catches any change of the help text when it is printed directly. The command-line rows check the
// same text as the answer to -h and to unknown options.
TEST(conf_usage, text_is_exact) {
    testing::internal::CaptureStdout();
    print_usage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_text);
}

// First the values a new record starts with, then which of them a reset brings back. The reload
// tests rest on this split: a reset setting falls back when the file no longer names it, the
// others keep what start-up gave them.
TEST(conf_defaults, init_and_reset) {
    config_case c;
    // A reference, not a copy: the checks after the reset read the changed record through it.
    const broker_config &k = c.config;
    EXPECT_EQ(k.config_file, nullptr);
    EXPECT_TRUE(k.allow_anonymous);
    EXPECT_EQ(k.autosave_interval, 1800);
    EXPECT_FALSE(k.daemon);
    EXPECT_EQ(k.default_listener.host, nullptr);
    // Port 0 says that no default port was named. The command-line test shows what becomes of it:
    // with no listener configured, the default one opens on 1883.
    EXPECT_EQ(k.default_listener.port, 0);
    EXPECT_EQ(k.default_listener.max_connections, -1);
    EXPECT_EQ(k.listener_count, 0);
    EXPECT_EQ(k.log_dest, dest_stderr);
    // These four bits make 15, the plain number that the file rows compare with.
    EXPECT_EQ(k.log_type, log_info | log_notice | log_warning | log_err);
    EXPECT_FALSE(k.persistence);
    EXPECT_EQ(k.retry_interval, 20);
    EXPECT_EQ(k.store_clean_interval, 10);
    EXPECT_EQ(k.sys_interval, 10);
    EXPECT_EQ(k.user, nullptr);
    EXPECT_EQ(k.bridge_count, 0);

    // The reset touches the reloadable settings only.
    c.config.acl_file = mqtt3_mem_strdup("acl");
    // The texts set here have to come from the broker's heap, since the reset and the clean-up
    // free them there. If the reset dropped one without freeing it, the heap check at the end of
    // the case would fail.
    c.config.password_file = mqtt3_mem_strdup("pw");
    c.config.clientid_prefixes = mqtt3_mem_strdup("kx-");
    c.config.pid_file = mqtt3_mem_strdup("pid");
    c.config.allow_anonymous = false;
    c.config.retry_interval = 5;
    c.config.persistence = true;
    c.config.log_dest = 0;
    c.config.daemon = true;
    c.config.default_listener.port = 1999;
    // Before this call every reloadable value above was moved away from its default, so a setting
    // that the reset forgets shows up below.
    mqtt3_config_reset(&c.config);
    EXPECT_EQ(k.acl_file, nullptr);
    EXPECT_EQ(k.password_file, nullptr);
    EXPECT_EQ(k.clientid_prefixes, nullptr);
    // The process file, the daemon flag and the default listener belong to start-up. They survive
    // the reset, just as a reload passes over their lines.
    EXPECT_STREQ(k.pid_file, "pid");
    EXPECT_TRUE(k.allow_anonymous);
    EXPECT_EQ(k.retry_interval, 20);
    EXPECT_FALSE(k.persistence);
    EXPECT_EQ(k.log_dest, dest_stderr);
    EXPECT_TRUE(k.daemon);
    EXPECT_EQ(k.default_listener.port, 1999);
}

// Covers how lines are split and how single settings are checked and stored. Rows that fail are as
// important as those that pass: they fix the message, the return code and what is left in the
// record.
TEST(conf_file, format_and_plain_settings) {
    // Blanks separate tokens and the first token after the keyword counts, so "  port   1885
    // extra" gives 1885. A hash starts a comment in the first column only. Ranges differ by
    // keyword: store_clean_interval accepts 0, retry_interval goes from 1 to 3600, and a negative
    // autosave_interval is not refused but becomes 0.
    run_file_rows({
        {"empty file", "", 0, "",
         [](const broker_config &c) {
             // The user is null in a new record and is filled in at the end of a successful read.
             // A read that fails before that step leaves it null, which several rows use as a
             // sign.
             EXPECT_STREQ(c.user, "kestrelix");
             EXPECT_EQ(c.persistence_filepath, nullptr);
             EXPECT_EQ(c.listener_count, 0);
             EXPECT_EQ(c.default_listener.port, 0);
             EXPECT_EQ(c.log_dest, dest_stderr);
             EXPECT_EQ(c.log_type, 15);
             EXPECT_EQ(c.retry_interval, 20);
         }},
        {"comments and blank lines", "# a comment\n\n\r\n#port 1234\n     \n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 0); }},
        {"a hash after a blank is a keyword", " #port 1234\n", 3, "Error: Unknown configuration variable \"#port\".\n",
         nullptr},
        {"a tab is part of the token", "port\t1234\n", 3, "Error: Unknown configuration variable \"port\t1234\".\n",
         nullptr},
        {"keywords are case-sensitive", "Port 1234\n", 3, "Error: Unknown configuration variable \"Port\".\n", nullptr},
        {"blank runs, extra tokens, CR LF, no final newline", "  port   1885   extra  \r\r\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 1885); }},
        {"last line without a newline", "sys_interval 30\nport 1886", 0, "",
         [](const broker_config &c) {
             // Both values must arrive: the first shows that the lines were kept apart, the second
             // that a line ended by the end of the file counts like any other.
             EXPECT_EQ(c.sys_interval, 30);
             EXPECT_EQ(c.default_listener.port, 1886);
         }},
        {"two ports: one warning, the last wins", "port 1883\nport 1884\n", 0, port_warning,
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 1884); }},
        {"port 0", "port 0\n", 3, "Error: Invalid port value (0).\n", nullptr},
        {"port 65536", "port 65536\n", 3, "Error: Invalid port value (65536).\n", nullptr},
        {"port abc", "port abc\n", 3, "Error: Invalid port value (abc).\n", nullptr},
        // 2^32 + 883 must not wrap around onto port 883.
        {"a huge port stays invalid", "port 4294968179\n", 3, "Error: Invalid port value (4294968179).\n",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 0); }},
        {"port without value", "port\n", 1, "Error: Empty port value in configuration.\n", nullptr},
        {"port 65535 and a leading sign", "port +65535\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 65535); }},
        {"allow_anonymous false", "allow_anonymous false\n", 0, "",
         [](const broker_config &c) { EXPECT_FALSE(c.allow_anonymous); }},
        {"allow_anonymous 0", "allow_anonymous 0\n", 0, "",
         [](const broker_config &c) { EXPECT_FALSE(c.allow_anonymous); }},
        {"an invalid boolean ends the read", "allow_anonymous no\nport 1890\n", 3,
         "Error: Invalid allow_anonymous value (no).\n",
         [](const broker_config &c) {
             // The refused word leaves the default in place, and the port line below it is not
             // reached, so the port is still 0.
             EXPECT_TRUE(c.allow_anonymous);
             EXPECT_EQ(c.default_listener.port, 0);
         }},
        {"booleans are case-sensitive", "persistence True\n", 3, "Error: Invalid persistence value (True).\n",
         [](const broker_config &c) { EXPECT_FALSE(c.persistence); }},
        {"boolean without value", "allow_anonymous\n", 1, "Error: Empty allow_anonymous value in configuration.\n",
         nullptr},
        {"autosave_interval -5 gives 0", "autosave_interval -5\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.autosave_interval, 0); }},
        {"autosave_interval abc", "autosave_interval abc\n", 3, "Error: Invalid autosave_interval value (abc).\n",
         [](const broker_config &c) { EXPECT_EQ(c.autosave_interval, 1800); }},
        {"autosave_interval 60", "autosave_interval 60\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.autosave_interval, 60); }},
        {"autosave_interval without value", "autosave_interval\n", 1,
         "Error: Empty autosave_interval value in configuration.\n", nullptr},
        {"retry_interval 1", "retry_interval 1\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.retry_interval, 1); }},
        {"retry_interval 3600", "retry_interval 3600\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.retry_interval, 3600); }},
        {"retry_interval 0 is stored, then rejected", "retry_interval 0\n", 3,
         "Error: Invalid retry_interval value (0).\n", [](const broker_config &c) { EXPECT_EQ(c.retry_interval, 0); }},
        {"retry_interval 3601", "retry_interval 3601\n", 3, "Error: Invalid retry_interval value (3601).\n",
         [](const broker_config &c) { EXPECT_EQ(c.retry_interval, 3601); }},
        {"store_clean_interval 0", "store_clean_interval 0\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.store_clean_interval, 0); }},
        {"store_clean_interval -1", "store_clean_interval -1\n", 3, "Error: Invalid store_clean_interval value (-1).\n",
         nullptr},
        {"store_clean_interval 65536", "store_clean_interval 65536\n", 3,
         "Error: Invalid store_clean_interval value (65536).\n", nullptr},
        {"sys_interval 0", "sys_interval 0\n", 3, "Error: Invalid sys_interval value (0).\n", nullptr},
        {"sys_interval 65535", "sys_interval 65535\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.sys_interval, 65535); }},
        {"texts", "acl_file /etc/acl\npassword_file /etc/pw\nclientid_prefixes kx-\npid_file /run/kx.pid\nuser bob\n",
         0, "",
         [](const broker_config &c) {
             // Each text goes into a field of its own, and user replaces the default name that the
             // empty file row sees.
             EXPECT_STREQ(c.acl_file, "/etc/acl");
             EXPECT_STREQ(c.password_file, "/etc/pw");
             EXPECT_STREQ(c.clientid_prefixes, "kx-");
             EXPECT_STREQ(c.pid_file, "/run/kx.pid");
             EXPECT_STREQ(c.user, "bob");
         }},
        {"two acl_file lines", "acl_file a\nacl_file b\n", 1, "Error: Duplicate acl_file value in configuration.\n",
         [](const broker_config &c) { EXPECT_STREQ(c.acl_file, "a"); }},
        {"text without value", "password_file\n", 1, "Error: Empty password_file value in configuration.\n", nullptr},
        {"bind_address", "bind_address 127.0.0.1\n", 0, "",
         [](const broker_config &c) { EXPECT_STREQ(c.default_listener.host, "127.0.0.1"); }},
        {"two bind_address lines", "bind_address ::1\nbind_address ::2\n", 1,
         "Error: Duplicate default listener bind_address value in configuration.\n", nullptr},
        {"persistence with a location ending in a separator", "persistence true\npersistence_location /var/db/\n", 0,
         "",
         [](const broker_config &c) {
             // Two lines give three results. The file name was not configured, so the end of the
             // read fills in kestrelix.db, and the path is location and name put together:
             // "/var/db/" and "kestrelix.db".
             EXPECT_TRUE(c.persistence);
             EXPECT_STREQ(c.persistence_file, "kestrelix.db");
             EXPECT_STREQ(c.persistence_filepath, "/var/db/kestrelix.db");
         }},
        {"the location is a plain prefix", "persistence_location /var/db\nretained_persistence 1\n", 0, "",
         [](const broker_config &c) {
             // retained_persistence sets the same flag as persistence, and 1 counts as true.
             EXPECT_TRUE(c.persistence);
             // No separator is added, so "/var/db" and "kestrelix.db" run together. A location
             // meant as a directory has to end in a slash.
             EXPECT_STREQ(c.persistence_filepath, "/var/dbkestrelix.db");
         }},
        {"persistence with its own file name", "persistence true\npersistence_file kx.db\n", 0, "",
         [](const broker_config &c) { EXPECT_STREQ(c.persistence_filepath, "kx.db"); }},
        {"no path without persistence", "persistence_location /var/db/\npersistence false\n", 0, "",
         [](const broker_config &c) {
             // With persistence off neither the default file name nor the path is made, although a
             // location was given.
             EXPECT_EQ(c.persistence_file, nullptr);
             EXPECT_EQ(c.persistence_filepath, nullptr);
         }},
        {"options of the other broker warn", "trace_level 5\nffdc_output\nport 1888\n", 0,
         "Warning: Unsupported zimb configuration option \"trace_level\".\n"
         "Warning: Unsupported zimb configuration option \"ffdc_output\".\n",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 1888); }},
        {"a failing line ends the read and the end steps are left undone",
         "persistence true\nacl_file a\nlog_dest stdout\nbogus 1\nport 1999\n", 3,
         "Error: Unknown configuration variable \"bogus\".\n",
         [](const broker_config &c) {
             // Lines above the bad one have already been stored in the record, and a failed
             // start-up read does not take them back. A failed reload is different: it restores
             // what was in force.
             EXPECT_STREQ(c.acl_file, "a");
             EXPECT_TRUE(c.persistence);
             // The path is worked out in the end steps, which the failure skipped, so it is
             // missing even though persistence is on.
             EXPECT_EQ(c.persistence_filepath, nullptr);
             EXPECT_EQ(c.user, nullptr);
             // The log words are collected while reading and go into the record in the end steps.
             // The log_dest line was read here without effect, so messages still go to the default
             // destination.
             EXPECT_EQ(c.log_dest, dest_stderr);
             EXPECT_EQ(c.default_listener.port, 0);
         }},
    });
}

// Log words add up over several lines, one word to a line. The first one replaces the default and
// does not add to it: a single stdout line leaves stdout alone, without stderr. The word none
// clears what was collected so far, so none followed by stderr gives stderr.
TEST(conf_file, log_words) {
    run_file_rows({
        {"stdout then topic", "log_dest stdout\nlog_dest topic\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_dest, 20); }},
        {"none clears what came before", "log_dest syslog\nlog_dest none\nlog_dest stderr\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_dest, 8); }},
        {"a single none turns every destination off", "log_dest none\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_dest, 0); }},
        {"one word per line", "log_dest stdout stderr\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_dest, dest_stdout); }},
        {"log_dest words are case-sensitive", "log_dest Stdout\n", 3, "Error: Invalid log_dest value (Stdout).\n",
         nullptr},
        {"log_dest without a word", "log_dest\n", 3, "Error: Empty log_dest value in configuration.\n", nullptr},
        {"log_type error and warning", "log_type error\nlog_type warning\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_type, log_err | log_warning); }},
        {"log_type every word", "log_type information\nlog_type notice\nlog_type debug\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_type, log_info | log_notice | log_debug); }},
        {"log_type none", "log_type debug\nlog_type none\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.log_type, 0); }},
        {"log_type without a word is only reported", "log_type\nport 1889\n", 0,
         "Error: Empty log_type value in configuration.\n",
         [](const broker_config &c) {
             // The empty line names no type, so the default of 15 stays. The read goes on, unlike
             // after log_dest without a word, which ends it with 3.
             EXPECT_EQ(c.log_type, 15);
             EXPECT_EQ(c.default_listener.port, 1889);
         }},
        {"log_type unknown word", "log_type chatter\n", 3, "Error: Invalid log_type value (chatter).\n", nullptr},
    });
}

// A listener line opens a block, and the block's options apply to the listener opened last. Before
// the first such line max_connections and protocol_versions go to the default listener, while
// mount_point is refused there.
TEST(conf_file, listener_block) {
    run_file_rows({
        {"a listener has no limit by default", "listener 1884\n", 0, "",
         [](const broker_config &c) {
             const broker_listener &l = only_listener(c);
             EXPECT_EQ(l.port, 1884);
             EXPECT_EQ(l.host, nullptr);
             // -1 stands for no limit. Any negative number in the file is stored as -1 too, as the
             // row with -5 shows.
             EXPECT_EQ(l.max_connections, -1);
             EXPECT_EQ(l.mount_point, nullptr);
             EXPECT_EQ(l.sock_count, 0);
         }},
        {"listener with a host, mount point and limit", "listener 1884 127.0.0.1\nmount_point m/\nmax_connections 5\n",
         0, "",
         [](const broker_config &c) {
             const broker_listener &l = only_listener(c);
             EXPECT_STREQ(l.host, "127.0.0.1");
             EXPECT_STREQ(l.mount_point, "m/");
             EXPECT_EQ(l.max_connections, 5);
             // The limit went to the listener of the block and not to the default one, which keeps
             // its own field.
             EXPECT_EQ(c.default_listener.max_connections, -1);
         }},
        {"block lines go to the last listener", "listener 1884\nlistener 1885\nmax_connections 2\n", 0, "",
         [](const broker_config &c) {
             // Asserted, not just expected, because the next lines index the array.
             ASSERT_EQ(c.listener_count, 2);
             // Position decides: the limit stands after the second listener line, so the first
             // listener stays without one.
             EXPECT_EQ(c.listeners[0].max_connections, -1);
             EXPECT_EQ(c.listeners[1].port, 1885);
             EXPECT_EQ(c.listeners[1].max_connections, 2);
         }},
        {"max_connections before any listener", "max_connections 7\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.max_connections, 7); }},
        {"max_connections -5 gives -1", "listener 1884\nmax_connections -5\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(only_listener(c).max_connections, -1); }},
        {"max_connections without value is only reported", "max_connections\nport 1887\n", 0,
         "Error: Empty max_connections value in configuration.\n",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 1887); }},
        {"listener without port", "listener\n", 3, "Error: Empty listener value in configuration.\n", nullptr},
        {"listener port 0", "listener 0\n", 3, "Error: Invalid port value (0).\n",
         [](const broker_config &c) { EXPECT_EQ(c.listener_count, 0); }},
        {"mount_point before any listener", "mount_point m/\n", 3,
         "Error: You must use create a listener before using the mount_point option in the configuration file.\n",
         nullptr},
        {"two mount points", "listener 1884\nmount_point a\nmount_point b\n", 1,
         "Error: Duplicate mount_point value in configuration.\n", nullptr},
        {"protocol_versions go to the last listener, the default one before any",
         "protocol_versions 3.1\nlistener 1884\nlistener 1885\nprotocol_versions 3.1.1 3.1\n", 0, "",
         [](const broker_config &c) {
             // This line stood above the first listener line and so set the default listener. It
             // is not handed down to the listeners that follow.
             EXPECT_EQ(c.default_listener.protocol_versions, pv_mqtt31);
             ASSERT_EQ(c.listener_count, 2);
             EXPECT_EQ(c.listeners[0].protocol_versions, 0);  // every level
             // Several versions on one line are joined as bits, in whatever order they are
             // written.
             EXPECT_EQ(c.listeners[1].protocol_versions, pv_mqtt31 | pv_mqtt311);
         }},
        {"an unknown protocol version", "listener 1884\nprotocol_versions 3.1 6\n", 3,
         "Error: Invalid protocol version (6).\n", nullptr},
        {"protocol_versions without a version", "protocol_versions\n", 3,
         "Error: Empty protocol_versions value in configuration.\n", nullptr},
    });
}

// A connection line opens a bridge block, and bridge options go to the bridge opened last. When
// the whole file has been read, each bridge needs an address and at least one topic. That is why
// some rows name a correct address and topic although they test another line: without them the
// read would fail for the wrong reason.
TEST(conf_file, bridge_block) {
    run_file_rows({
        {"a full bridge",
         "connection b1\naddress remote:1885 other:1886\ntopic a/# both\ntopic b in\ntopic c\nclientid cid\n"
         "username u\npassword p\ncleansession true\nkeepalive_interval 30\n",
         0, "",
         [](const broker_config &c) {
             ASSERT_EQ(c.bridge_count, 1);
             const bridge_config &b = c.bridges[0];
             EXPECT_STREQ(b.name, "b1");
             // The line lists two addresses and the first one is taken: host "remote" and port
             // 1885. The second, other:1886, leaves no trace in the fields.
             EXPECT_STREQ(b.address, "remote");
             EXPECT_EQ(b.port, 1885);
             ASSERT_EQ(b.topic_count, 3);
             // Topics keep the order of the file. The third has no direction word and becomes an
             // outgoing one.
             EXPECT_STREQ(b.topics[0].topic, "a/#");
             EXPECT_EQ(b.topics[0].direction, bd_both);
             EXPECT_EQ(b.topics[1].direction, bd_in);
             EXPECT_EQ(b.topics[2].direction, bd_out);
             EXPECT_STREQ(b.clientid, "cid");
             EXPECT_STREQ(b.username, "u");
             EXPECT_STREQ(b.password, "p");
             EXPECT_TRUE(b.clean_session);
             EXPECT_EQ(b.keepalive, 30);
             // This is a state and no setting: the main loop fills it with the time of the next
             // attempt once a bridge has lost its connection.
             EXPECT_EQ(b.restart_time, 0);
         }},
        {"defaults, two blocks, other lines mixed in",
         "connection one\naddress h1\nport 1999\ntopic x OUT\nconnection two\naddresses ::h2::1890\ntopic y BOTH\n", 0,
         "",
         [](const broker_config &c) {
             ASSERT_EQ(c.bridge_count, 2);
             // A port line in the middle of a bridge block does not belong to the bridge. It sets
             // the default listener, while the bridge keeps its own port of 1883.
             EXPECT_EQ(c.default_listener.port, 1999);
             const bridge_config &one = c.bridges[0];
             EXPECT_EQ(one.port, 1883);
             EXPECT_EQ(one.keepalive, 60);
             EXPECT_FALSE(one.clean_session);
             EXPECT_EQ(one.clientid, nullptr);
             ASSERT_EQ(one.topic_count, 1);
             EXPECT_EQ(one.topics[0].direction, bd_out);
             const bridge_config &two = c.bridges[1];
             // The text was "::h2::1890". Runs of colons count as one separator and leading ones
             // are skipped, which leaves h2 and 1890. Text made of colons alone leaves no address
             // at all, as a later row shows.
             EXPECT_STREQ(two.address, "h2");
             EXPECT_EQ(two.port, 1890);
             ASSERT_EQ(two.topic_count, 1);
             // BOTH in capitals is accepted, so direction words ignore case, unlike keywords,
             // booleans and log words.
             EXPECT_EQ(two.topics[0].direction, bd_both);
         }},
        {"bridge_protocol_version", "connection b\naddress h\ntopic t\nbridge_protocol_version 3.1.1\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.bridges[0].protocol, proto_mqtt311); }},
        {"bridge_protocol_version unknown", "connection b\naddress h\ntopic t\nbridge_protocol_version 6\n", 3,
         "Error: Invalid protocol version (6).\n", nullptr},
        {"no address", "connection b\ntopic t\n", 3, "Error: Invalid bridge configuration.\n", nullptr},
        // The bridge check comes after the user default and before the log settings.
        {"no topic", "connection b\naddress h\nlog_dest stdout\n", 3, "Error: Invalid bridge configuration.\n",
         [](const broker_config &c) {
             EXPECT_STREQ(c.user, "kestrelix");
             EXPECT_EQ(c.log_dest, dest_stderr);
         }},
        {"only colons set nothing", "connection b\naddress :::\ntopic t\n", 3, "Error: Invalid bridge configuration.\n",
         [](const broker_config &c) { EXPECT_EQ(c.bridges[0].address, nullptr); }},
        {"a bridge line before any connection", "topic t\n", 3, "Error: Invalid bridge configuration.\n", nullptr},
        {"a second address", "connection b\naddress h1\naddress h2\n", 3, "Error: Invalid bridge configuration.\n",
         nullptr},
        {"address port 0", "connection b\naddress somehost:0\n", 3, "Error: Invalid port value (0).\n", nullptr},
        {"address without value", "connection b\naddress\n", 3, "Error: Empty address value in configuration.\n",
         nullptr},
        {"connection without name", "connection\n", 3, "Error: Empty connection value in configuration.\n", nullptr},
        {"topic without pattern", "connection b\ntopic\n", 3, "Error: Empty topic value in configuration.\n", nullptr},
        {"a bad direction", "connection b\naddress h\ntopic a/# sideways\n", 3,
         "Error: Invalid bridge topic direction 'sideways'.\n", nullptr},
        {"keepalive 3 becomes 5", "connection b\naddress h\ntopic t\nkeepalive_interval 3\n", 0,
         "keepalive interval too low, using 5 seconds.\n",
         [](const broker_config &c) { EXPECT_EQ(c.bridges[0].keepalive, 5); }},
        {"keepalive 5 stays", "connection b\naddress h\ntopic t\nkeepalive_interval 5\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.bridges[0].keepalive, 5); }},
        {"keepalive without value", "connection b\nkeepalive_interval\n", 1,
         "Error: Empty keepalive_interval value in configuration.\n", nullptr},
        {"two client ids", "connection b\nclientid a\nclientid b\n", 3,
         "Error: Duplicate clientid value in bridge configuration.\n", nullptr},
        {"empty user name", "connection b\nusername\n", 3, "Error: Empty username value in configuration.\n", nullptr},
        {"two passwords", "connection b\npassword a\npassword b\n", 3,
         "Error: Duplicate password value in bridge configuration.\n", nullptr},
        {"cleansession yes ends the read", "connection b\naddress h\ntopic t\ncleansession yes\n", 3,
         "Error: Invalid cleansession value (yes).\n",
         [](const broker_config &c) { EXPECT_FALSE(c.bridges[0].clean_session); }},
        // An edge's uplink: its own restart wait and limits; the global limits and the
        // other bridge stay as they were.
        {"restart_timeout and the bridge's own limits",
         "connection up\naddress h\ntopic t\nrestart_timeout 5\nbridge_max_inflight_messages 50\n"
         "bridge_max_queued_messages 5000\nconnection other\naddress h2\ntopic u\n",
         0, "",
         [](const broker_config &c) {
             ASSERT_EQ(c.bridge_count, 2);
             const bridge_config &up = c.bridges[0];
             EXPECT_EQ(up.restart_timeout, 5);
             // The flag is kept apart from the number because 0 is a meaningful limit: it stands
             // for none. Without the flag, a bridge set to no limit would look like one that never
             // named a limit.
             EXPECT_TRUE(up.inflight_set);
             EXPECT_EQ(up.inflight_limit, 50);
             EXPECT_TRUE(up.queue_set);
             EXPECT_EQ(up.queue_limit, 5000);
             const bridge_config &other = c.bridges[1];
             EXPECT_EQ(other.restart_timeout, 0);  // the built-in 30 seconds
             // The limits of the first block must not spread to the next one. With the flag clear,
             // the bridge has no limits of its own.
             EXPECT_FALSE(other.inflight_set);
             EXPECT_FALSE(other.queue_set);
         }},
        {"a negative bridge limit means none", "connection b\naddress h\ntopic t\nbridge_max_queued_messages -4\n", 0,
         "",
         [](const broker_config &c) {
             // -4 is stored as 0, yet the flag is set: this bridge asked for no limit, which is
             // not the same as leaving the line out.
             EXPECT_TRUE(c.bridges[0].queue_set);
             EXPECT_EQ(c.bridges[0].queue_limit, 0);
         }},
        {"restart_timeout 0", "connection b\naddress h\ntopic t\nrestart_timeout 0\n", 3,
         "Error: Invalid restart_timeout value (0).\n", nullptr},
        {"bridge limit before any connection", "bridge_max_inflight_messages 5\n", 3,
         "Error: Invalid bridge configuration.\n", nullptr},
        // TLS: a CA file or path turns it on; the files are only named here, loaded per attempt.
        {"TLS settings, and a second bridge on plain TCP",
         "connection up\naddress h\ntopic t\nbridge_cafile /etc/ca.crt\nbridge_capath /etc/certs\n"
         "bridge_certfile edge.crt\nbridge_keyfile edge.key\nbridge_insecure true\n"
         "connection plain\naddress h2\ntopic u\n",
         0, "",
         [](const broker_config &c) {
             // Two blocks in one file show that TLS is a matter of each bridge: the first names
             // its files, and the second must come out with none of them.
             ASSERT_EQ(c.bridge_count, 2);
             const bridge_config &up = c.bridges[0];
             EXPECT_STREQ(up.tls_cafile, "/etc/ca.crt");
             EXPECT_STREQ(up.tls_capath, "/etc/certs");
             EXPECT_STREQ(up.tls_certfile, "edge.crt");
             EXPECT_STREQ(up.tls_keyfile, "edge.key");
             EXPECT_TRUE(up.tls_insecure);
             const bridge_config &plain = c.bridges[1];
             EXPECT_EQ(plain.tls_cafile, nullptr);
             EXPECT_EQ(plain.tls_capath, nullptr);
             EXPECT_EQ(plain.tls_certfile, nullptr);
             EXPECT_FALSE(plain.tls_insecure);
         }},
        {"a CA path alone is enough", "connection b\naddress h\ntopic t\nbridge_capath /etc/certs\n", 0, "",
         [](const broker_config &c) { EXPECT_STREQ(c.bridges[0].tls_capath, "/etc/certs"); }},
        {"two CA files", "connection b\nbridge_cafile a\nbridge_cafile b\n", 3,
         "Error: Duplicate bridge_cafile value in bridge configuration.\n", nullptr},
        {"a CA file without a name", "connection b\nbridge_cafile\n", 3,
         "Error: Empty bridge_cafile value in configuration.\n", nullptr},
        {"bridge_insecure maybe", "connection b\nbridge_insecure maybe\n", 3,
         "Error: Invalid bridge_insecure value (maybe).\n", nullptr},
        {"a CA file before any connection", "bridge_cafile ca.crt\n", 3, "Error: Invalid bridge configuration.\n",
         nullptr},
        {"a certificate without its key",
         "connection b\naddress h\ntopic t\nbridge_cafile ca.crt\nbridge_certfile edge.crt\n", 3,
         "Error: Bridge b: bridge_certfile and bridge_keyfile must be given together.\n", nullptr},
        {"a key without its certificate",
         "connection b\naddress h\ntopic t\nbridge_cafile ca.crt\nbridge_keyfile edge.key\n", 3,
         "Error: Bridge b: bridge_certfile and bridge_keyfile must be given together.\n", nullptr},
        // Either would leave the bridge on plain TCP although the file asks for TLS.
        {"a client certificate without a CA",
         "connection b\naddress h\ntopic t\nbridge_certfile edge.crt\nbridge_keyfile edge.key\n", 3,
         "Error: Bridge b: TLS settings without bridge_cafile or bridge_capath.\n", nullptr},
        {"bridge_insecure without a CA", "connection b\naddress h\ntopic t\nbridge_insecure true\n", 3,
         "Error: Bridge b: TLS settings without bridge_cafile or bridge_capath.\n", nullptr},
        {"bridge_insecure false without a CA is plain TCP", "connection b\naddress h\ntopic t\nbridge_insecure false\n",
         0, "", [](const broker_config &c) { EXPECT_FALSE(c.bridges[0].tls_insecure); }},
    });
}

// Every error a line causes is followed by where that line stands, counting comments
// and blank lines; an error that only reports goes on reading.
TEST(conf_file, errors_name_file_and_line) {
    // These rows compare the unfiltered text, location lines included, which run_file_rows leaves
    // out.
    struct row {
        const char *name;
        std::string text;
        int rc;
        std::string errors;  // {} stands for the file's path
    };
    const row rows[] = {
        {"an unknown keyword after a comment and a blank line", "# c\n\nport 1884\nbogus 1\nport 1885\n", 3,
         "Error: Unknown configuration variable \"bogus\".\nError found at {}:4.\n"},
        {"a bad boolean ends the read at its line", "persistence maybe\nbogus\n", 3,
         "Error: Invalid persistence value (maybe).\nError found at {}:1.\n"},
        {"an empty limit", "sys_interval 5\nmax_queued_messages\n", 0,
         "Error: Empty max_queued_messages value in configuration.\nError found at {}:2.\n"},
        {"a clean file says nothing", "log_timestamp true\n", 0, ""},
    };
    temp_file file;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        file.write(r.text);
        config_case c;
        std::string errors;
        EXPECT_EQ(c.read(file.path, false, &errors), r.rc);
        // The file name is random, so its path is turned back into {} before the comparison.
        EXPECT_EQ(replaced(c.raw_errors, file.path, "{}"), r.errors);
    }
}

// A value that is not a whole number where a number belongs is a line in error, for
// every keyword that takes a number: "ten" must not become 0, which for a limit means
// none. The line is named, the read stops there and the setting keeps what it had.
TEST(conf_file, words_where_numbers_belong_are_errors_at_their_line) {
    // One keyword that takes a number. Each is combined with each bad value below, so a new
    // numeric keyword needs one row here to get the whole set of checks.
    struct keyword_row {
        const char *keyword;
        const char *before;  // the lines the keyword needs above it
        // Usually the keyword itself, but listener and address lines report a bad number as a port
        // value.
        const char *named;   // the name in the message
        // Put directly in front of the bad value. The address row uses "h:", which makes the bad
        // value the port part of the address.
        const char *prefix;  // of the value on the line
        // Fetches the setting as an int, so one comparison serves every row. For listener it is
        // the number of listeners: a refused port must not leave a half-made one behind.
        int (*setting)(const broker_config &);
    };
    // A complete bridge, so that the line under test is the only thing that can make the read
    // fail.
    const char *bridge = "connection b\naddress h\ntopic t\n";
    const keyword_row keywords[] = {
        {"port", "", "port", "", [](const broker_config &c) { return int{c.default_listener.port}; }},
        {"listener", "", "port", "", [](const broker_config &c) { return c.listener_count; }},
        {"autosave_interval", "", "autosave_interval", "", [](const broker_config &c) { return c.autosave_interval; }},
        {"retry_interval", "", "retry_interval", "", [](const broker_config &c) { return c.retry_interval; }},
        {"store_clean_interval", "", "store_clean_interval", "",
         [](const broker_config &c) { return c.store_clean_interval; }},
        {"sys_interval", "", "sys_interval", "", [](const broker_config &c) { return c.sys_interval; }},
        {"max_inflight_messages", "", "max_inflight_messages", "",
         [](const broker_config &c) { return c.max_inflight_messages; }},
        {"max_queued_messages", "", "max_queued_messages", "",
         [](const broker_config &c) { return c.max_queued_messages; }},
        {"max_output_bytes", "", "max_output_bytes", "", [](const broker_config &c) { return c.max_output_bytes; }},
        {"max_connections", "listener 1884\n", "max_connections", "",
         [](const broker_config &c) { return c.listeners[0].max_connections; }},
        {"address", "connection b\n", "port", "h:", [](const broker_config &c) { return int{c.bridges[0].port}; }},
        {"keepalive_interval", bridge, "keepalive_interval", "",
         [](const broker_config &c) { return c.bridges[0].keepalive; }},
        {"restart_timeout", bridge, "restart_timeout", "",
         [](const broker_config &c) { return c.bridges[0].restart_timeout; }},
        {"bridge_max_inflight_messages", bridge, "bridge_max_inflight_messages", "",
         [](const broker_config &c) { return c.bridges[0].inflight_limit; }},
        {"bridge_max_queued_messages", bridge, "bridge_max_queued_messages", "",
         [](const broker_config &c) { return c.bridges[0].queue_limit; }},
    };
    // Words, trailing characters, a fraction, hexadecimal and exponent notation, signs without
    // digits, a doubled sign, and the two numbers just outside the 32-bit range: 2147483648 is one
    // above its maximum, -2147483649 one below its minimum.
    const char *values[] = {"ten", "10x", "1.5", "0x10", "1e3", "-", "+", "--5", "2147483648", "-2147483649"};
    temp_file file;
    for (const keyword_row &k : keywords) {
        for (const char *value : values) {
            const std::string line = std::string(k.keyword) + " " + k.prefix + value;
            SCOPED_TRACE(line);
            // First the lines above the keyword are read alone, to learn what the setting holds
            // before the bad line. This avoids a table of defaults: it gives -1 for
            // max_connections and 0 for the number of listeners.
            file.write(k.before);
            // Made and read before the second case exists. That order keeps the heap counts of the
            // two nested cases apart.
            config_case unchanged;
            std::string errors;
            (void)unchanged.read(file.path, false, &errors);  // a bridge without its address fails at the end
            const int held = k.setting(unchanged.config);

            // The good line at the end is a probe: if log_timestamp were on afterwards, the read
            // would have gone past the error.
            file.write(std::string(k.before) + line + "\nlog_timestamp true\n");
            config_case c;
            // The code is 3 for every keyword here, including port, whose missing value gives 1.
            EXPECT_EQ(c.read(file.path, false, &errors), 3);
            // The number of newlines above the line, plus one. After the three bridge lines the
            // bad line is the fourth, after one listener line it is the second, and with nothing
            // above it the first.
            const int line_number = static_cast<int>(std::count(k.before, k.before + std::strlen(k.before), '\n')) + 1;
            EXPECT_EQ(replaced(c.raw_errors, file.path, "{}"),
                      std::string("Error: Invalid ") + k.named + " value (" + value +
                          ").\nError found at {}:" + std::to_string(line_number) + ".\n");
            // Equal to the value read beforehand: the bad text was neither stored in part nor
            // turned into 0.
            EXPECT_EQ(k.setting(c.config), held);
            EXPECT_FALSE(c.config.log_timestamp);  // the read stopped at the line
        }
    }
}

// A line longer than any buffer must stay one line: the tail of a long comment is no keyword.
TEST(conf_file, long_lines_stay_whole) {
    // Wherever a fixed buffer might cut this comment, what follows soon holds " port 1234", which
    // would pass for a configuration line if the tail were taken as a new one.
    std::string repeated = "#";
    while (repeated.size() < 5000)
        repeated += " port 1234";
    // The hash and 1022 characters make 1023, so the words "port 1234" start exactly where a
    // 1024-byte buffer with its terminating zero would begin its second piece. Blanks fill the
    // line up to 5000 characters, so the tail would read as a clean port line.
    std::string aligned = "#" + std::string(1022, 'x') + "port 1234";
    aligned += std::string(5000 - aligned.size(), ' ');
    // The row's check holds this by reference; it stays alive until run_file_rows has returned.
    const std::string long_value(5000, 'k');
    run_file_rows({
        {"a comment of tails that look like port lines", repeated + "\nport 1884\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.default_listener.port, 1884); }},
        {"a comment with a port line at 1023 characters", aligned + "\n" + aligned + "\nsys_interval 7\n", 0, "",
         [](const broker_config &c) {
             // The comment stands in the file twice, and neither copy may set the port. The
             // sys_interval line behind them shows that reading continued at the right place.
             EXPECT_EQ(c.default_listener.port, 0);
             EXPECT_EQ(c.sys_interval, 7);
         }},
        {"a long value is kept whole", "clientid_prefixes " + long_value + "\r\n", 0, "",
         [&long_value](const broker_config &c) { EXPECT_EQ(std::string(c.clientid_prefixes), long_value); }},
    });
}

// Three ways of having no text to read, each with its own outcome: a file that cannot be opened, a
// path that opens but cannot be read, and no file name at all.
TEST(conf_file, unreadable_files) {
    config_case missing;
    // Set before the call, so the helper keeps this name and ignores the empty path it is given.
    missing.config.config_file = mqtt3_mem_strdup("/nonexistent/kx/broker.conf");
    std::string errors;
    EXPECT_EQ(missing.read("", false, &errors), 1);
    EXPECT_EQ(errors, "Error: Unable to open /nonexistent/kx/broker.conf: No such file or directory.\n");

    // A directory opens but cannot be read; that is no empty file.
    config_case directory;
    EXPECT_EQ(directory.read(testing::TempDir(), false, &errors), 1);
    // An empty file would have ended with the default user filled in. Null shows that the read
    // failed before the end steps and did not take the directory for an empty file.
    EXPECT_EQ(directory.config.user, nullptr);

    config_case none;
    // Without a file name there is nothing to do. The read succeeds and skips even the default
    // user, which is why a command line without -c leaves the user null as well.
    EXPECT_EQ(mqtt3_config_read(&none.config, false), 0);
    EXPECT_EQ(none.config.user, nullptr);
}

// Each row reads one text at start-up and another over it as a reload. Together they show the
// three parts of a reload: reloadable settings start again from their defaults, start-up settings
// are skipped, and an error puts back what was in force.
TEST(conf_reload, reset_skip_and_reread) {
    struct row {
        const char *name;
        // What the broker starts with, and what the same path holds when the reload reads it. The
        // first must be free of errors.
        std::string first, second;
        int rc;
        std::string errors;
        check_fn check;
    };
    // The row on the persistence path joins both kinds of setting: the location "/a/" and the name
    // "f.db" belong to start-up and are kept, the persistence flag is read again, and the path
    // "/a/f.db" is built anew from them.
    const row rows[] = {
        {"a reload resets what the file no longer says",
         "acl_file a\npassword_file p\nclientid_prefixes c\nallow_anonymous false\nautosave_interval 5\n"
         "log_dest stdout\nlog_type debug\npersistence true\nretry_interval 7\nstore_clean_interval 3\n"
         "sys_interval 4\n",
         "", 0, "",
         [](const broker_config &c) {
             // The new text is empty, so each of these is back at its default although the first
             // text had changed it.
             EXPECT_EQ(c.acl_file, nullptr);
             EXPECT_EQ(c.password_file, nullptr);
             EXPECT_EQ(c.clientid_prefixes, nullptr);
             EXPECT_TRUE(c.allow_anonymous);
             EXPECT_EQ(c.autosave_interval, 1800);
             EXPECT_EQ(c.log_dest, dest_stderr);
             EXPECT_EQ(c.log_type, 15);
             EXPECT_FALSE(c.persistence);
             EXPECT_EQ(c.retry_interval, 20);
             EXPECT_EQ(c.store_clean_interval, 10);
             EXPECT_EQ(c.sys_interval, 10);
         }},
        {"start-up settings are skipped on reload",
         "port 1884\nlistener 1890\nmax_connections 4\npid_file a\nuser bob\npersistence_file x.db\n"
         "persistence_location /tmp/\nconnection b\naddress h\ntopic t\n",
         "clientid early\nport 1999\nlistener 2000\nmount_point m\nmax_connections 3\nbind_address 1.2.3.4\n"
         "pid_file b\nuser carol\npersistence_file y.db\npersistence_location /var/\nconnection c\naddress h2\n"
         "topic q\nusername u\npassword p\ncleansession true\nkeepalive_interval 9\naddresses h3\n",
         0, "",
         [](const broker_config &c) {
             // The second text says 1999, but the socket of a running broker is not moved, so the
             // port of start-up stays.
             EXPECT_EQ(c.default_listener.port, 1884);
             EXPECT_EQ(c.default_listener.host, nullptr);
             const broker_listener &l = only_listener(c);
             EXPECT_EQ(l.port, 1890);
             EXPECT_EQ(l.max_connections, 4);
             // The mount_point and max_connections lines of the second text are skipped as well.
             // They must not fall on the last listener, which is the one from start-up.
             EXPECT_EQ(l.mount_point, nullptr);
             EXPECT_STREQ(c.pid_file, "a");
             EXPECT_STREQ(c.user, "bob");
             EXPECT_STREQ(c.persistence_file, "x.db");
             EXPECT_STREQ(c.persistence_location, "/tmp/");
             // No second bridge appears, and the lines meant for it do not reach the first one.
             // The bridge option at the top of the second text stands before any connection line
             // and is passed over without an error.
             ASSERT_EQ(c.bridge_count, 1);
             EXPECT_STREQ(c.bridges[0].address, "h");
             EXPECT_EQ(c.bridges[0].clientid, nullptr);
             EXPECT_EQ(c.bridges[0].keepalive, 60);
             EXPECT_EQ(c.bridges[0].topic_count, 1);
         }},
        {"a repeated acl_file is no duplicate on reload", "acl_file a\n",
         "acl_file b\nacl_file c\npassword_file p\n"
         "password_file q\nclientid_prefixes x\nclientid_prefixes y\n",
         0, "",
         [](const broker_config &c) {
             // On a reload the last line wins: b, then c, gives c. At start-up the second line
             // would be refused as a duplicate.
             EXPECT_STREQ(c.acl_file, "c");
             EXPECT_STREQ(c.password_file, "q");
             EXPECT_STREQ(c.clientid_prefixes, "y");
         }},
        {"a changed retry_interval takes effect", "retry_interval 10\n", "retry_interval 30\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.retry_interval, 30); }},
        {"a line in error keeps every setting", "retry_interval 10\nallow_anonymous false\npassword_file p\n",
         "allow_anonymous true\nretry_interval 0\nsys_interval 50\n", 3,
         "Error: Invalid retry_interval value (0).\n"
         "Error: Configuration not reloaded from <path>: line 2 (retry_interval) rejected.\n",
         [](const broker_config &c) {
             // The bad line is the second. The first line was valid and had turned allow_anonymous
             // on, yet it is undone too: a reload takes effect as a whole or not at all. The 50 on
             // the third line was not reached.
             EXPECT_EQ(c.retry_interval, 10);
             EXPECT_FALSE(c.allow_anonymous);
             EXPECT_STREQ(c.password_file, "p");
             EXPECT_EQ(c.sys_interval, 10);
         }},
        {"an invalid boolean keeps every setting, the persistence path too",
         "allow_anonymous false\npassword_file p\npersistence true\npersistence_location /a/\n",
         "password_file q\nacl_file r\n# comment\n\n  allow_anonymous no\n", 3,
         "Error: Invalid allow_anonymous value (no).\n"
         "Error: Configuration not reloaded from <path>: line 5 (allow_anonymous) rejected.\n",
         [](const broker_config &c) {
             EXPECT_FALSE(c.allow_anonymous);
             EXPECT_STREQ(c.password_file, "p");
             EXPECT_EQ(c.acl_file, nullptr);
             EXPECT_TRUE(c.persistence);
             // The derived path has to come back with the rest, or the broker would have
             // persistence switched on and nowhere to save to.
             EXPECT_STREQ(c.persistence_filepath, "/a/kestrelix.db");
         }},
        {"the persistence path is derived again from the kept texts",
         "persistence true\npersistence_location /a/\npersistence_file f.db\n", "persistence true\n", 0, "",
         [](const broker_config &c) { EXPECT_STREQ(c.persistence_filepath, "/a/f.db"); }},
        {"log settings are re-read", "log_dest stdout\n", "log_dest topic\nlog_type error\n", 0, "",
         [](const broker_config &c) {
             // The words replace those of start-up and are not added to them: stdout is gone.
             EXPECT_EQ(c.log_dest, dest_topic);
             EXPECT_EQ(c.log_type, log_err);
         }},
        {"warnings and unknown keywords still count on reload", "", "notifications on\nbogus\n", 3,
         "Warning: Unsupported zimb configuration option \"notifications\".\n"
         "Error: Unknown configuration variable \"bogus\".\n"
         "Error: Configuration not reloaded from <path>: line 2 (bogus) rejected.\n",
         nullptr},
    };
    temp_file file;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        config_case c;
        std::string errors;
        file.write(r.first);
        // Asserted, because a reload over a failed start-up read would test something else.
        ASSERT_EQ(c.read(file.path, false, &errors), 0);
        ASSERT_EQ(errors, "");
        // The same path with a new text: the record remembers the path from the first read.
        file.write(r.second);
        EXPECT_EQ(c.read(file.path, true, &errors), r.rc);
        std::string expected = r.errors;
        // A row names the path at most once, so replacing the first place is enough. The 6 is the
        // length of the placeholder.
        if (const auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, file.path);
        EXPECT_EQ(errors, expected);
        if (r.check) r.check(c.config);
    }
}

// An editor replacing the file, or a moved file, must not put the defaults in force.
TEST(conf_reload, a_vanished_file_keeps_every_setting) {
    temp_file file;
    file.write("acl_file a\nretry_interval 9\nallow_anonymous false\n");
    config_case c;
    std::string errors;
    ASSERT_EQ(c.read(file.path, false, &errors), 0);
    // The file disappears between start-up and reload. The destructor of the helper unlinks it
    // once more, which does no harm.
    unlink(file.path.c_str());
    // The code for a file that cannot be opened, as at start-up; but the message here speaks of
    // the reload and says why it did not take place.
    EXPECT_EQ(c.read(file.path, true, &errors), 1);
    EXPECT_EQ(errors, "Error: Configuration not reloaded from " + file.path + ": No such file or directory.\n");
    // The defaults would be null, 20 and true. Any of them here would mean that the settings were
    // reset before it was known that the file can be read.
    EXPECT_STREQ(c.config.acl_file, "a");
    EXPECT_EQ(c.config.retry_interval, 9);
    EXPECT_FALSE(c.config.allow_anonymous);
}

// Reads the command line after the program's name, "{1}" and "{2}" standing for the two
// files, as the paths stand in the errors too.
int parse_command_line(broker_config *config, const std::vector<std::string> &pattern, const temp_file &file1,
                       const temp_file &file2, std::string *errors, std::string *output) {
    // Owns the characters that argv points into. The list must be complete before the first
    // pointer is taken, because growing it could move the strings.
    std::vector<std::string> args{"kestrelix"};
    for (const std::string &arg : pattern)
        args.push_back(arg == "{1}" ? file1.path : arg == "{2}" ? file2.path : arg);
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    // As for main, a null pointer follows the last argument. The count passed below does not
    // include it.
    argv.push_back(nullptr);
    // Both streams are captured because errors and the usage text go to different ones, and a row
    // checks each by itself.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = mqtt3_config_parse_args(config, static_cast<int>(args.size()), argv.data());
    *errors = replaced(replaced(testing::internal::GetCapturedStderr(), file1.path, "{1}"), file2.path, "{2}");
    *output = testing::internal::GetCapturedStdout();
    return rc;
}

// Every -c file is read again at a reload, in the order of the command line, and a
// line in error in any of them changes nothing; the message names that file.
TEST(conf_reload, every_start_up_file_in_order) {
    temp_file first, second;
    // At start-up the second file is read on top of the first. It names only sys_interval, so the
    // other three settings of this file must still be there afterwards.
    first.write("acl_file a\nsys_interval 5\nallow_anonymous false\nmax_inflight_messages 7\n");
    second.write("sys_interval 6\n");
    std::string args[] = {"kestrelix", "-c", first.path, "-c", second.path};
    // Pointers into the strings above, with the null at the end that a real argument list has. The
    // count given to the parser is 5.
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(), nullptr};
    config_case c;
    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_config_parse_args(&c.config, 5, argv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Each file derives the persistence path again; the heap check of the case sees
    // that none is lost.
    first.write("acl_file b\nsys_interval 8\nallow_anonymous false\npersistence true\n");
    second.write("sys_interval 9\nretry_interval 30\n");
    std::string errors;
    // The empty path names nothing: the files read again are the two that the command line gave.
    EXPECT_EQ(c.read("", true, &errors), 0);
    EXPECT_EQ(errors, "");
    EXPECT_STREQ(c.config.acl_file, "b");
    // This line stands in the first file alone. It would be lost if the reset came before each
    // file and not just once before the first.
    EXPECT_FALSE(c.config.allow_anonymous);
    // The first file says 8 and the second 9. They are read in the order of the command line, so 9
    // stays.
    EXPECT_EQ(c.config.sys_interval, 9);
    EXPECT_EQ(c.config.retry_interval, 30);
    EXPECT_EQ(c.config.max_inflight_messages, kx_default_inflight_limit);  // no file names it now
    // The first file turned persistence on, and the second, which says nothing about it, leaves
    // the path as it is.
    EXPECT_STREQ(c.config.persistence_filepath, "kestrelix.db");

    // The first line is valid and the second is not. The fault lies in the last file, after the
    // first one has been read again without error, so undoing it has to reach back across both
    // files.
    second.write("retry_interval 40\nbogus\n");
    EXPECT_EQ(c.read("", true, &errors), 3);
    EXPECT_EQ(errors, "Error: Unknown configuration variable \"bogus\".\nError: Configuration not reloaded from " +
                          second.path + ": line 2 (bogus) rejected.\n");
    // Two messages tell where the fault is: the location line that any read gives, and the one
    // that says the reload was refused. The helper filters the first, so it is looked up in the
    // unfiltered text.
    EXPECT_NE(c.raw_errors.find("Error found at " + second.path + ":2.\n"), std::string::npos) << c.raw_errors;
    EXPECT_STREQ(c.config.acl_file, "b");
    // The 40 was read before the bad line and is taken back: 30 is the value of the last reload
    // that succeeded.
    EXPECT_EQ(c.config.retry_interval, 30);
    EXPECT_EQ(c.config.sys_interval, 9);
}

// Whole command lines, from options alone to several files. After a successful parse the record
// holds the final list of listeners, the default one included, which a plain file read does not
// add.
TEST(conf_args, command_line_table) {
    struct row {
        const char *name;
        std::vector<std::string> args;  // "{1}" and "{2}" stand for the two files
        std::string file1, file2;
        int rc;
        std::string errors;
        // Whether the help text is expected on standard output. When it is not, nothing at all may
        // be written there.
        bool usage;
        check_fn check;
    };
    // The codes differ by cause: -h prints the help and returns 3 without an error, an unknown
    // option prints it and returns 1. The message for a bad -p shows a number, so abc appears as
    // 0, while a port line in a file shows the word itself. A file that fails, for whatever
    // reason, makes the parser return 1.
    const row rows[] = {
        {"no arguments",
         {},
         "",
         "",
         0,
         "",
         false,
         [](const broker_config &c) {
             // With nothing configured the default listener is the only one, on port 1883 and
             // without a host or a limit.
             const broker_listener &l = only_listener(c);
             EXPECT_EQ(l.port, 1883);
             EXPECT_EQ(l.host, nullptr);
             EXPECT_EQ(l.max_connections, -1);
             EXPECT_FALSE(c.daemon);
             EXPECT_FALSE(c.persistence);
             EXPECT_EQ(c.persistence_filepath, nullptr);
             // No file was read, so the step that fills in the default user did not run.
             EXPECT_EQ(c.user, nullptr);
         }},
        {"-p",
         {"-p", "1884"},
         "",
         "",
         0,
         "",
         false,
         [](const broker_config &c) { EXPECT_EQ(only_listener(c).port, 1884); }},
        {"--port twice",
         {"--port", "1884", "-p", "1885"},
         "",
         "",
         0,
         port_warning,
         false,
         [](const broker_config &c) { EXPECT_EQ(only_listener(c).port, 1885); }},
        {"-d and --daemon",
         {"-d", "--daemon"},
         "",
         "",
         0,
         "",
         false,
         [](const broker_config &c) { EXPECT_TRUE(c.daemon); }},
        {"-p 0", {"-p", "0"}, "", "", 3, "Error: Invalid port specified (0).\n", false, nullptr},
        {"-p 65536", {"-p", "65536"}, "", "", 3, "Error: Invalid port specified (65536).\n", false, nullptr},
        {"-p abc", {"-p", "abc"}, "", "", 3, "Error: Invalid port specified (0).\n", false, nullptr},
        {"-p last", {"-d", "-p"}, "", "", 3, "Error: -p argument given, but no port specified.\n", false, nullptr},
        {"-c last",
         {"--config-file"},
         "",
         "",
         3,
         "Error: -c argument given, but no config file specified.\n",
         false,
         nullptr},
        {"-h stops at once", {"-h", "-x", "-p", "0"}, "", "", 3, "", true, nullptr},
        {"--help after -d",
         {"-d", "--help"},
         "",
         "",
         3,
         "",
         true,
         [](const broker_config &c) { EXPECT_TRUE(c.daemon); }},
        {"-x", {"-x"}, "", "", 1, "Error: Unknown option '-x'.\n", true, nullptr},
        {"--port=1884", {"--port=1884"}, "", "", 1, "Error: Unknown option '--port=1884'.\n", true, nullptr},
        {"--config-file=broker.conf",
         {"--config-file=broker.conf"},
         "",
         "",
         1,
         "Error: Unknown option '--config-file=broker.conf'.\n",
         true,
         nullptr},
        {"-C", {"-C", "{1}"}, "", "", 1, "Error: Unknown option '-C'.\n", true, nullptr},
        {"-p1884", {"-p1884"}, "", "", 1, "Error: Unknown option '-p1884'.\n", true, nullptr},
        {"a file with one listener",
         {"-c", "{1}"},
         "listener 1890\n",
         "",
         0,
         "",
         false,
         [](const broker_config &c) { EXPECT_EQ(only_listener(c).port, 1890); }},
        {"a listener and a port: the default listener comes last",
         {"-c", "{1}"},
         "listener 1890\nport 1891\n",
         "",
         0,
         "",
         false,
         [](const broker_config &c) {
             // A port line asks for the default listener in addition to the configured one. It is
             // added once everything has been read, so it comes last even if its line stands
             // first.
             ASSERT_EQ(c.listener_count, 2);
             EXPECT_EQ(c.listeners[0].port, 1890);
             EXPECT_EQ(c.listeners[1].port, 1891);
         }},
        {"a listener and a bind address",
         {"-c", "{1}"},
         "bind_address 127.0.0.1\nmax_connections 9\nlistener 1890\n",
         "",
         0,
         "",
         false,
         [](const broker_config &c) {
             ASSERT_EQ(c.listener_count, 2);
             // A bind_address is enough to ask for the default listener. No port was given, so it
             // gets 1883, and the limit set above the first listener line goes with it.
             EXPECT_EQ(c.listeners[1].port, 1883);
             EXPECT_STREQ(c.listeners[1].host, "127.0.0.1");
             EXPECT_EQ(c.listeners[1].max_connections, 9);
             EXPECT_EQ(c.default_listener.host, nullptr);  // handed over, not copied
         }},
        {"a file port then -p",
         {"-c", "{1}", "-p", "1893"},
         "port 1892\n",
         "",
         0,
         port_warning,
         false,
         [](const broker_config &c) { EXPECT_EQ(only_listener(c).port, 1893); }},
        {"a file that cannot be opened",
         {"-c", "/nonexistent/kx/broker.conf"},
         "",
         "",
         1,
         "Error: Unable to open /nonexistent/kx/broker.conf: No such file or directory.\n"
         "Error: Unable to open configuration file.\n",
         false,
         nullptr},
        {"a file with a bad line",
         {"-c", "{1}"},
         "bogus\n",
         "",
         1,
         "Error: Unknown configuration variable \"bogus\".\nError found at {1}:1.\n"
         "Error: Unable to open configuration file.\n",
         false,
         [](const broker_config &c) { EXPECT_EQ(c.listener_count, 0); }},
        {"two files holding the same setting",
         {"-c", "{1}", "-c", "{2}"},
         "acl_file a\n",
         "acl_file b\n",
         1,
         "Error: Duplicate acl_file value in configuration.\nError found at {2}:1.\n"
         "Error: Unable to open configuration file.\n",
         false,
         nullptr},
        {"the default user is no duplicate for a later file",
         {"-c", "{1}", "-c", "{2}"},
         "port 1894\n",
         "user bob\n",
         0,
         "",
         false,
         [](const broker_config &c) {
             // Reading the first file ended with the default user filled in. The user line of the
             // second file replaces it, whereas a second acl_file line is refused in the row
             // above.
             EXPECT_STREQ(c.user, "bob");
             EXPECT_EQ(only_listener(c).port, 1894);
         }},
    };
    temp_file file1, file2;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Both files are rewritten for each row, also with nothing, so that no text of an earlier
        // row is left for a row that names them.
        file1.write(r.file1);
        file2.write(r.file2);
        config_case c;
        std::string errors, output;
        const int rc = parse_command_line(&c.config, r.args, file1, file2, &errors, &output);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(errors, r.errors);
        // Compared in full: a row without usage fails if the parser prints anything.
        EXPECT_EQ(output, r.usage ? usage_text : "");
        if (r.check) r.check(c.config);
    }
}

// TLS lines belong to a listener that speaks TLS: lines above the first listener line
// set the default listener, which exists only with port, bind_address or -p; a listener
// needs certfile with keyfile, and TLS lines without either would leave it plain. Each
// refusal names the line (a certfile or keyfile line first, else the first TLS line).
TEST(conf_args, tls_lines_need_a_listener_that_speaks_tls) {
    // Two lines, so they move the line numbers that the rows expect.
    const std::string pair = "certfile s.crt\nkeyfile s.key\n";
    // Makes a check for the listener at the given place. The numbers are captured by value,
    // because the returned check runs after this call is over.
    const auto tls_on = [](int index, int port) {
        return [index, port](const broker_config &c) {
            // A failed ASSERT leaves only this check. It keeps the next lines from reading past
            // the end of the list.
            ASSERT_GT(c.listener_count, index);
            EXPECT_EQ(c.listeners[index].port, port);
            EXPECT_STREQ(c.listeners[index].certfile, "s.crt");
            EXPECT_STREQ(c.listeners[index].keyfile, "s.key");
        };
    };
    struct row {
        const char *name;
        std::vector<std::string> args;
        std::string file;
        int rc;
        std::string errors;
        check_fn check;
    };
    const row rows[] = {
        {"above the first listener line, without a default listener",
         {"-c", "{1}"},
         "cafile ca.crt\n" + pair + "listener 1884\n",
         rc_invalid,
         "Error: TLS settings above the first listener line belong to the default listener, which opens only with "
         "port, bind_address or -p.\nError found at {1}:2.\n",
         nullptr},
        {"above the first listener line, with port",
         {"-c", "{1}"},
         pair + "port 8883\nlistener 1884\n",
         0,
         "",
         tls_on(1, 8883)},
        {"above the first listener line, with -p",
         {"-c", "{1}", "-p", "8883"},
         pair + "listener 1884\n",
         0,
         "",
         tls_on(1, 8883)},
        {"no listener line: the default listener", {"-c", "{1}"}, pair, 0, "", tls_on(0, 1883)},
        {"a TLS listener beside a plain one",
         {"-c", "{1}"},
         "listener 1884\nlistener 8883\n" + pair,
         0,
         "",
         tls_on(1, 8883)},
        {"certfile without keyfile",
         {"-c", "{1}"},
         "listener 1884\nlistener 8883\ncafile ca.crt\ncertfile s.crt\n",
         rc_invalid,
         "Error: The listener on port 8883 has certfile without keyfile.\nError found at {1}:4.\n",
         nullptr},
        {"keyfile without certfile, default listener",
         {"-c", "{1}"},
         "keyfile s.key\n",
         rc_invalid,
         "Error: The listener on port 1883 has keyfile without certfile.\nError found at {1}:1.\n",
         nullptr},
        {"TLS lines without certfile and keyfile",
         {"-c", "{1}"},
         "listener 8883\nrequire_certificate true\nuse_identity_as_username true\nlistener 1884\n",
         rc_invalid,
         "Error: The listener on port 8883 has TLS settings without certfile and keyfile, so it would not speak "
         "TLS.\nError found at {1}:2.\n",
         nullptr},
    };
    // The helper takes two files. No row here names the second.
    temp_file file, unused;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        file.write(r.file);
        config_case c;
        std::string errors, output;
        EXPECT_EQ(parse_command_line(&c.config, r.args, file, unused, &errors, &output), r.rc);
        // The refusals carry no message about a configuration file that could not be opened. They
        // come after the files have been read, when a -p behind the -c has been seen too; judged
        // while reading, the row with -p would be refused.
        EXPECT_EQ(errors, r.errors);
        if (r.check) r.check(c.config);
    }
}

namespace {

// How many of the offered deliveries the client's list took in flight, and how many it kept
// waiting. The two need not add up to the number offered: those beyond both limits are dropped.
struct limit_outcome {
    int entered, held;
    bool operator==(const limit_outcome &) const = default;
};

// Offers 200 QoS 1 deliveries to one client and counts how the limits of config treat them.
limit_outcome offer_deliveries(const broker_config &config) {
    // The limits hold for the database code as a whole and not for one client, so they are put in
    // force before the first delivery and changed again at the end.
    mqtt3_db_set_limits(&config);
    client_context context{};
    // No connection: the deliveries stay in the list and none is written to a socket.
    context.core.socket_fd = -1;
    // One message stands for all 200 deliveries. Its use_count tells how many list entries refer
    // to it.
    stored_message stored{};
    limit_outcome outcome{0, 0};
    for (int i = 0; i < 200; i++) {
        const std::int32_t before = stored.use_count;
        // Packet identifiers start at 1, since MQTT does not allow 0 for a QoS 1 delivery.
        const auto mid = static_cast<std::uint16_t>(i + 1);
        const int rc = mqtt3_db_message_insert(&context, mid, flow_out, 1, false, &stored);
        if (rc == 0) outcome.entered++;
        // A return value of 2 does not yet say that the delivery was kept. It was if the message
        // gained a reference; otherwise it was dropped. With the defaults, 20 go in flight, 100
        // are held, and the remaining 80 count as neither.
        if (rc == 2 && stored.use_count > before) outcome.held++;
    }
    (void)mqtt3_db_client_messages_clear(&context);
    // The message lives on this function's stack, so no list entry may refer to it any longer.
    // Zero shows that clearing gave back each reference that an insert had taken.
    EXPECT_EQ(stored.use_count, 0);
    mqtt3_db_set_limits(nullptr);
    return outcome;
}

}  // namespace

// The limits live in the record, so a reload that fails keeps them as they were and one
// without their lines brings the defaults back.
TEST(conf_file, delivery_limits) {
    // Checks the limits by their effect on real deliveries and not just by the numbers in the
    // record.
    struct row {
        const char *name;
        std::string before;  // read at start-up first, when the row is a reload
        std::string text;
        bool reload;
        int rc;
        std::string errors;
        limit_outcome outcome;
    };
    // Two in flight and one waiting. Numbers this small cannot be mistaken for the defaults of 20
    // and 100.
    const std::string both = "max_inflight_messages 2\nmax_queued_messages 1\n";
    // Each outcome follows from 200 offers. Without a limit in flight all 200 enter and none has
    // to wait; with 3 in flight and no limit on waiting, the other 197 are held. The failed reload
    // had already read 5, but the outcome is still 2 and 1.
    const row rows[] = {
        {"defaults", "", "", false, 0, "", {20, 100}},
        {"both limits", "", both, false, 0, "", {2, 1}},
        {"a failed reload keeps the limits in force",
         both,
         "max_inflight_messages 5\nbogus\n",
         true,
         3,
         "Error: Unknown configuration variable \"bogus\".\n"
         "Error: Configuration not reloaded from {}: line 2 (bogus) rejected.\n",
         {2, 1}},
        {"a reload without the lines falls back", both, "", true, 0, "", {20, 100}},
        {"-5 in flight is no limit", "", "max_inflight_messages -5\n", false, 0, "", {200, 0}},
        {"-5 held is no limit", "", "max_queued_messages -5\nmax_inflight_messages 3\n", false, 0, "", {3, 197}},
        {"an empty limit is only reported",
         "",
         "max_inflight_messages\nmax_queued_messages\n",
         false,
         0,
         "Error: Empty max_inflight_messages value in configuration.\n"
         "Error: Empty max_queued_messages value in configuration.\n",
         {20, 100}},
    };
    temp_file file;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        config_case c;
        std::string errors;
        // A reload needs a start-up read before it. Other rows read their text once into a fresh
        // record.
        if (r.reload) {
            file.write(r.before);
            ASSERT_EQ(c.read(file.path, false, &errors), 0);
        }
        file.write(r.text);
        EXPECT_EQ(c.read(file.path, r.reload, &errors), r.rc);
        EXPECT_EQ(replaced(errors, file.path, "{}"), r.errors);
        // Run after a failed read too: the record must still hold usable limits.
        const limit_outcome outcome = offer_deliveries(c.config);
        EXPECT_EQ(outcome.entered, r.outcome.entered);
        EXPECT_EQ(outcome.held, r.outcome.held);
    }
}

// Offers 1000 small QoS 0 deliveries to one client that is away; how many its list took
// under the bound of config.
static int offer_qos0_deliveries(const broker_config &config) {
    // Puts the bound of this record in force for the database code, as the test of the delivery
    // limits does.
    mqtt3_db_set_limits(&config);
    client_context context{};
    // Without a socket the deliveries pile up in the list, which is what the bound is about.
    context.core.socket_fd = -1;
    char topic[] = "t";
    stored_message stored{};
    // The text lives in this function, so the list has to be cleared before it returns. With a
    // topic of one byte, the messages are about as small as they can be.
    stored.topic = topic;
    stored.topic_length = 1;
    int entered = 0;
    for (int i = 0; i < 1000; i++)
        entered += mqtt3_db_message_insert(&context, 0, flow_out, 0, false, &stored) == 0;
    (void)mqtt3_db_client_messages_clear(&context);
    // Shows that the deliveries taken were given back by the clearing and that refused ones left
    // no reference behind.
    EXPECT_EQ(stored.use_count, 0);
    mqtt3_db_set_limits(nullptr);
    return entered;
}

// max_output_bytes: a bound in bytes, 0 or below for none, handed over like the limits.
TEST(conf_file, output_bound) {
    // The bound is tested by what it lets through. The exact number of messages is left open,
    // because it depends on how many bytes the database counts for each.
    struct row {
        const char *name;
        std::string text;
        int rc;
        std::string errors;
        bool bounded;  // a bound of 2000 bytes in force: the list takes a handful only
    };
    const row rows[] = {
        {"the default takes 1000 small messages", "", 0, "", false},
        {"a small bound", "max_output_bytes 2000\n", 0, "", true},
        {"a failed reload keeps the bound in force", "max_output_bytes 0\nbogus\n", 3,
         "Error: Unknown configuration variable \"bogus\".\n"
         "Error: Configuration not reloaded from {}: line 2 (bogus) rejected.\n",
         true},
        {"0 is no bound", "max_output_bytes 0\n", 0, "", false},
        {"-5 is no bound", "max_output_bytes 2000\nmax_output_bytes -5\n", 0, "", false},
        {"an empty value is only reported", "max_output_bytes\n", 0,
         "Error: Empty max_output_bytes value in configuration.\n", false},
    };
    temp_file file;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        config_case c;
        std::string errors;
        // The one row that fails is also the one meant as a reload, so the return code serves as
        // the switch. A row for an error at start-up would need a field of its own.
        const bool reload = r.rc != 0;  // over a good read with the small bound
        if (reload) {
            // Puts the small bound in force first. The row's text then sets it to 0 and fails on
            // the next line, so the bound must still be 2000 afterwards.
            file.write("max_output_bytes 2000\n");
            ASSERT_EQ(c.read(file.path, false, &errors), 0);
        }
        file.write(r.text);
        EXPECT_EQ(c.read(file.path, reload, &errors), r.rc);
        EXPECT_EQ(replaced(errors, file.path, "{}"), r.errors);
        const int entered = offer_qos0_deliveries(c.config);
        if (r.bounded) {
            // At least one message gets in, so the bound does not shut the client out altogether.
            // Fewer than 20 under 2000 bytes means that each counts for roughly 100 bytes or more,
            // far beyond its one-byte topic.
            EXPECT_GT(entered, 0);
            EXPECT_LT(entered, 20);
        } else {
            EXPECT_EQ(entered, 1000);
        }
    }
}

// The limits a level-5 client is told in its CONNACK, read at start-up only: max_packet_size
// (whole packets from 128 bytes up to the default) and receive_maximum (1 to 65535).
TEST(conf_file, announced_limits) {
    // Both ends of each range are tried together with the first value outside. The largest packet
    // size, 268435455, is the greatest length that MQTT can write in its four length bytes, 7 bits
    // in each: 2 to the power of 28, less 1.
    run_file_rows({
        {"the defaults", "", 0, "",
         [](const broker_config &c) {
             EXPECT_EQ(c.max_packet_size, kx_default_max_packet_size);
             EXPECT_EQ(c.receive_maximum, kx_default_receive_maximum);
         }},
        {"receive_maximum 1", "receive_maximum 1\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.receive_maximum, 1); }},
        {"receive_maximum 65535", "receive_maximum 65535\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.receive_maximum, 65535); }},
        {"receive_maximum 0", "receive_maximum 0\n", 3, "Error: Invalid receive_maximum value (0).\n", nullptr},
        {"receive_maximum 65536", "receive_maximum 65536\n", 3, "Error: Invalid receive_maximum value (65536).\n",
         nullptr},
        {"the smallest", "max_packet_size 128\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.max_packet_size, 128); }},
        {"the largest", "max_packet_size 268435455\n", 0, "",
         [](const broker_config &c) { EXPECT_EQ(c.max_packet_size, 268435455); }},
        {"below the smallest", "max_packet_size 127\n", 3, "Error: Invalid max_packet_size value (127).\n", nullptr},
        {"above the largest", "max_packet_size 268435456\n", 3, "Error: Invalid max_packet_size value (268435456).\n",
         nullptr},
        {"without a value", "max_packet_size\n", 1, "Error: Empty max_packet_size value in configuration.\n", nullptr},
    });
    temp_file file;
    // One record goes through the start-up read and both reloads, so the second reload also shows
    // that the first one left nothing behind.
    config_case c;
    std::string errors;
    file.write("max_packet_size 4096\nreceive_maximum 7\n");
    ASSERT_EQ(c.read(file.path, false, &errors), 0);
    // Once with other values and once with no lines at all. Neither may change what start-up set:
    // clients have been told these limits and rely on them while they stay connected.
    for (const char *reload : {"max_packet_size 8192\nreceive_maximum 9\n", ""}) {
        SCOPED_TRACE(reload);
        file.write(reload);
        // The lines are skipped and not refused, so a file that still holds them can be reloaded.
        EXPECT_EQ(c.read(file.path, true, &errors), 0);
        EXPECT_EQ(c.config.max_packet_size, 4096);
        EXPECT_EQ(c.config.receive_maximum, 7);
    }
}

// The example file ships with every line commented out, so reading it changes nothing.
TEST(conf_file, shipped_example_changes_nothing) {
    // The example lies in the top directory of the source tree, found by cutting this file's own
    // path at /tests/unit/. The test therefore needs the source tree in place when it runs.
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/unit/")) + "/kestrelix.conf.example";
    // Without this check a missing file would show up as a confusing failure of the read. The path
    // is printed to tell where it was looked for.
    ASSERT_TRUE(std::ifstream(path).good()) << path;
    config_case c;
    std::string errors;
    EXPECT_EQ(c.read(path, false, &errors), 0);
    EXPECT_EQ(errors, "");
    // A record that is initialised but reads no file. Comparing with it spares a second list of
    // defaults that would have to be kept up to date.
    config_case fresh;
    const broker_config &k = c.config;
    const broker_config &d = fresh.config;
    EXPECT_EQ(k.listener_count, 0);
    EXPECT_EQ(k.bridge_count, 0);
    EXPECT_EQ(k.default_listener.port, 0);
    EXPECT_EQ(k.default_listener.max_connections, -1);
    EXPECT_EQ(k.allow_anonymous, d.allow_anonymous);
    EXPECT_EQ(k.autosave_interval, d.autosave_interval);
    EXPECT_EQ(k.log_dest, d.log_dest);
    EXPECT_EQ(k.log_type, d.log_type);
    EXPECT_EQ(k.persistence, d.persistence);
    EXPECT_EQ(k.retry_interval, d.retry_interval);
    EXPECT_EQ(k.acl_file, nullptr);
    EXPECT_EQ(k.password_file, nullptr);
    EXPECT_EQ(k.pid_file, nullptr);
    // The one difference from a fresh record: any successful read fills in the default user.
    EXPECT_STREQ(k.user, "kestrelix");
}

// The configuration the package and cmake --install put in place reads cleanly and
// says what the service relies on: a listener on 1883 and persistence in its state
// directory.
TEST(conf_file, installed_configuration_is_what_the_service_needs) {
    // Found from the path of this source file, like the example, and read as shipped except for
    // one line.
    std::string path = __FILE__;
    path = path.substr(0, path.rfind("/tests/unit/")) + "/kestrelix.conf";
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path;
    // It includes the operator's directory, here a stand-in with a piece of its own.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The newlines on both sides make sure that the line stands by itself and is not commented
    // out.
    const std::string included = "\ninclude_dir /etc/kestrelix/conf.d\n";
    ASSERT_NE(text.find(included), std::string::npos);
    temp_dir conf_d;
    conf_d.write("local.conf", "retry_interval 33\n");
    temp_file installed;
    // The include line now points at the test's own directory. Left as it is, the result would
    // depend on what the machine running the test has under /etc.
    installed.write(replaced(text, included, "\ninclude_dir " + conf_d.path + "\n"));
    config_case c;
    std::string errors;
    EXPECT_EQ(c.read(installed.path, false, &errors), 0);
    // The unfiltered text, which must be empty: the shipped file may not cause a single warning.
    EXPECT_EQ(c.raw_errors, "");
    // This value comes from the piece in the directory, so it proves that the include line was
    // followed.
    EXPECT_EQ(c.config.retry_interval, 33);
    // The loopback addresses alone: installing the package opens nothing to the network.
    ASSERT_EQ(c.config.listener_count, 2);
    EXPECT_EQ(c.config.listeners[0].port, 1883);
    // Two listeners share port 1883, one on the IPv4 loopback address and one on the IPv6 one.
    EXPECT_STREQ(c.config.listeners[0].host, "127.0.0.1");
    EXPECT_EQ(c.config.listeners[1].port, 1883);
    EXPECT_STREQ(c.config.listeners[1].host, "::1");
    EXPECT_TRUE(c.config.persistence);
    // The location in the file has to end in a slash for this, since location and name are joined
    // as they are.
    EXPECT_STREQ(c.config.persistence_filepath, "/var/lib/kestrelix/kestrelix.db");
    EXPECT_EQ(c.config.log_dest, dest_stderr);
    // One client cannot make the service take hundreds of megabytes with one packet.
    EXPECT_LT(c.config.max_packet_size, kx_default_max_packet_size);
}

// The "*.conf" files of an include_dir are read in name order where the line stands, so
// a later one has the last word over an earlier one and the main file's later lines
// over both; other names are passed over, and a reload reads the directory again.
TEST(conf_include_dir, reads_its_conf_files_in_name_order_at_start_up_and_reload) {
    temp_dir dir;
    // Written before 10-base.conf, so files taken in the order of their creation would leave 10 in
    // flight and not 20.
    dir.write("20-limits.conf", "max_inflight_messages 20\nretry_interval 40\n");
    dir.write("10-base.conf", "max_inflight_messages 10\nsys_interval 7\nretry_interval 30\n");
    // Its name holds .conf but does not end in it. The values 99 here and 98 in the hidden file
    // would show up in the check below if either were read.
    dir.write("30-ignored.conf.dpkg-old", "max_inflight_messages 99\n");
    dir.write(".hidden.conf", "max_inflight_messages 98\n");
    // Its text is no valid line. Reading it would end the whole read with an error.
    dir.write("notes.txt", "not a configuration at all\n");
    temp_file main;
    // One setting above the include line and one below it, each also set in the directory. The
    // first must lose to the directory and the second must win over it.
    main.write("sys_interval 5\ninclude_dir " + dir.path + "\nretry_interval 50\n");
    config_case c;
    std::string errors;
    ASSERT_EQ(c.read(main.path, false, &errors), 0) << errors;
    EXPECT_EQ(c.config.max_inflight_messages, 20);  // 20-limits.conf after 10-base.conf
    EXPECT_EQ(c.config.sys_interval, 7);            // the directory after the line above it
    EXPECT_EQ(c.config.retry_interval, 50);         // the main file's later line last

    // The file did not exist at start-up. It is found because the reload lists the directory
    // afresh, and its name sorts last, so its 40 stands over 20 and 10.
    dir.write("40-late.conf", "max_inflight_messages 40\n");
    EXPECT_EQ(c.read(main.path, true, &errors), 0) << errors;
    EXPECT_EQ(c.config.max_inflight_messages, 40);
}

TEST(conf_include_dir, faults_name_the_file_and_line_and_a_reload_keeps_what_was_in_force) {
    temp_dir dir;
    // The value that must stay in force through the failed reload below.
    dir.write("a.conf", "max_inflight_messages 3\n");
    temp_file main;
    main.write("include_dir " + dir.path + "\n");
    config_case c;
    std::string errors;
    ASSERT_EQ(c.read(main.path, false, &errors), 0) << errors;

    // A line in error in a piece: the piece and its line are named, nothing changes.
    dir.write("b.conf", "retry_interval 9\nbogus\n");
    EXPECT_NE(c.read(main.path, true, &errors), 0);
    EXPECT_NE(c.raw_errors.find("Error found at " + dir.path + "/b.conf:2.\n"), std::string::npos) << c.raw_errors;
    EXPECT_NE(errors.find("Configuration not reloaded from " + dir.path + "/b.conf: line 2 (bogus) rejected."),
              std::string::npos)
        << errors;
    // a.conf was read again without fault before b.conf failed. The settings stay as they were all
    // the same.
    EXPECT_EQ(c.config.max_inflight_messages, 3);

    // Faults of the include line itself, seen at start-up with a fresh record for each.
    struct row {
        const char *name;
        std::string piece;  // b.conf, or nothing
        std::string main;
        std::string error;
    };
    // In the second row b.conf includes the directory in which it lies itself. Includes do not
    // nest, so this is refused and cannot go round in a circle.
    const row rows[] = {
        {"a directory that is not there", "", "include_dir " + dir.path + "/none\n",
         "Error: Unable to open directory " + dir.path + "/none: No such file or directory.\n"},
        {"an include in an included file", "include_dir " + dir.path + "\n", "include_dir " + dir.path + "\n",
         "Error: include_dir in an included file (" + dir.path + ").\n"},
        {"no directory named", "", "include_dir\n", "Error: Empty include_dir value in configuration.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears away the faulty piece of the step before, the one written above the table
        // included. Removing a file that is not there is no error.
        std::filesystem::remove(dir.path + "/b.conf");
        if (!r.piece.empty()) dir.write("b.conf", r.piece);
        temp_file file;
        file.write(r.main);
        config_case fresh;
        EXPECT_NE(fresh.read(file.path, false, &errors), 0);
        // Searched for and not compared in full: these rows are about the one message that names
        // the fault.
        EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
    }
}
