// Password file, ACL file, access checks, reload and the re-check of clients.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "broker.h"
#include "memory.h"
#include "security.h"

namespace {

// A broker with its own configuration and a scratch directory for the files.
struct security_fixture : ::testing::Test {
    // Taken while the fixture object is built, before SetUp runs, so the comparison in TearDown
    // covers everything a test draws from the counted heap. Strings and vectors of the standard
    // library do not go through that counter.
    std::uint32_t start_ = mqtt3_mem_current();
    std::string dir_;
    broker_config config_{};
    broker_db db_{};
    // Both paths are set once in SetUp and then left alone, because the configuration keeps raw
    // pointers into these strings; assigning to them later could move the text away from under
    // config_.
    std::string password_path_;
    std::string acl_path_;

    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/kx_security_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        password_path_ = dir_ + "/passwd";
        acl_path_ = dir_ + "/acl";
        // The starting point is a broker that lets anonymous clients in; the tests about refusing
        // them switch this off row by row.
        config_.allow_anonymous = true;
        // The broker state points at the member itself, so a test can change config_ between a
        // load and a reload and the next call sees the change without being told.
        db_.config = &config_;
    }
    void TearDown() override {
        // The release has to come before the clients are freed, because it clears the acl_entry of
        // the contexts in db_.clients and would otherwise write to memory already given back.
        mqtt3_security_release(&db_);
        for (int i = 0; i < db_.client_slots; i++)
            free_client(db_.clients[i]);
        mqtt3_mem_free(db_.clients);
        db_.clients = nullptr;
        db_.client_slots = 0;
        // These are the far ends only. The broker's ends were closed by free_client, or earlier by
        // a reload that disconnected the client.
        for (int fd : peers_)
            ::close(fd);
        // Many tests write just one of the files or none; remove then fails without harm. The
        // files must go first, since rmdir takes only an empty directory.
        std::remove(password_path_.c_str());
        std::remove(acl_path_.c_str());
        ::rmdir(dir_.c_str());
        // Runs last, when the lists, the contexts with their strings and the client array have all
        // gone back. Any surplus is memory the code under test or the test itself still holds.
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }

    void write_file(const std::string &path, const std::string &content) {
        // Binary mode passes carriage returns and zero bytes through unchanged, and truncation
        // lets a shorter file replace a longer one. The stream closes when the function returns,
        // so the content is complete before the broker opens the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    void use_passwords(const std::string &content) {
        write_file(password_path_, content);
        // Writing the file and pointing the configuration at it belong together: a test that set
        // this field to null, or to a missing path, gets the normal path back by calling this
        // again.
        config_.password_file = password_path_.data();
    }
    void use_acl(const std::string &content) {
        write_file(acl_path_, content);
        config_.acl_file = acl_path_.data();
    }

    // A connected client: its socket is one end of a socketpair, the other end is kept
    // here so a test can see the close.
    client_context *add_client(const char *user, const char *password, broker_listener *listener,
                               connection_state state = conn_active) {
        // Zeroed memory leaves every field not set below null or 0, among them the acl_entry,
        // which a test binds itself when it needs one.
        auto *context = static_cast<client_context *>(mqtt3_mem_calloc(1, sizeof(client_context)));
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        context->core.socket_fd = fds[0];
        // The far end is appended here and the context to db_.clients below, so both sequences
        // have the same order and an index into one fits the other, as long as they are also
        // emptied together.
        peers_.push_back(fds[1]);
        // The strings are copies on the counted heap because free_client returns them with
        // mqtt3_mem_free; a literal stored here directly could not be freed that way.
        if (user) context->core.user_name = mqtt3_mem_strdup(user);
        if (password) context->core.user_password = mqtt3_mem_strdup(password);
        context->core.conn_state = state;
        context->listener = listener;
        // Counted by hand, so that a disconnect during a reload has a count to give back and the
        // test can compare what remains.
        if (listener) listener->client_count++;
        // The array grows by one slot for each client. For the first one db_.clients is still null
        // and the call serves as a plain allocation.
        auto *grown = static_cast<client_context **>(
            mqtt3_mem_realloc(db_.clients, sizeof(client_context *) * static_cast<std::size_t>(db_.client_slots + 1)));
        db_.clients = grown;
        db_.clients[db_.client_slots++] = context;
        return context;
    }
    // Frees what add_client made, but leaves the listener's count alone; a test that reuses its
    // listener resets the count itself.
    static void free_client(client_context *context) {
        if (!context) return;
        // A client that a reload disconnected already has -1 here. Closing its old number a second
        // time could hit an unrelated descriptor opened since.
        if (context->core.socket_fd >= 0) ::close(context->core.socket_fd);
        mqtt3_mem_free(context->core.user_name);
        mqtt3_mem_free(context->core.user_password);
        mqtt3_mem_free(context);
    }
    // True when the peer end of the client's socket has seen the connection closed.
    bool peer_closed(std::size_t client_index) {
        char byte;
        // A result of 0 is the end of the stream, which means that the broker closed its end. An
        // open connection with nothing sent gives -1 at once, as MSG_DONTWAIT keeps the call from
        // blocking. A waiting byte would be consumed and count as open.
        const ssize_t got = ::recv(peers_[client_index], &byte, 1, MSG_DONTWAIT);
        return got == 0;
    }

    // Far ends of the socket pairs in the order of add_client. Whoever empties db_.clients within
    // a test must close and clear these too, or the indexes drift apart.
    std::vector<int> peers_;
};

// One file, one login and the answer wanted. The file is a std::string and not a C string because
// some rows carry a zero byte in the middle of a line.
struct password_row {
    const char *what;
    std::string file;  // empty: no password file configured
    const char *user;
    const char *password;  // null: the client gave none
    int expected;
};

// Each row is a full cycle of writing the file, loading it, checking one login and releasing, so
// no entry from one row can answer for another.
TEST_F(security_fixture, password_file_accepts_and_refuses) {
    // "alice:" has 6 characters and the padding 249, together 255, so "mallory" begins exactly
    // where a second piece of 255 would begin. The 300 - 255 - 7 = 38 colons after it fill the
    // line.
    const std::string pad249(249, 'p');
    // The tail of each long line is what a reader of 255-character pieces would take for
    // a line of its own: "mallory" followed by colons, an entry without password.
    const std::string long300 = "alice:" + pad249 + "mallory" + std::string(300 - 255 - 7, ':');
    // The same trap much further along: 4845 is 19 times 255, so "mallory" starts on the boundary
    // after the nineteenth piece. The line ends with 5000 - 4845 - 7 = 148 colons.
    const std::string pad4839(4845 - 6, 'p');
    const std::string long5000 = "alice:" + pad4839 + "mallory" + std::string(5000 - 4845 - 7, ':');
    // Guards the arithmetic above. If a padding length were changed, "mallory" could slip off the
    // boundary and the rows would pass without testing anything.
    ASSERT_EQ(long300.size(), 300U);
    ASSERT_EQ(long5000.size(), 5000U);
    // The password field runs from the first colon to the next one, so the padding and "mallory"
    // both belong to it and the trailing colons do not: 249 + 7 = 256 characters here, 4839 + 7 =
    // 4846 in the longer line.
    const std::string alice300 = pad249 + "mallory";
    const std::string alice5000 = pad4839 + "mallory";

    // The lengths 8 and 16 given for the rows with a zero byte make the string constructor take
    // the bytes behind the zero as well; without them the file would end after "bob". A file that
    // lists nobody still refuses everyone, which sets it apart from having no file at all.
    const password_row rows[] = {
        {"a user without password takes any", "bob\n", "bob", "anything", rc_success},
        {"a user without password takes none", "bob\n", "bob", nullptr, rc_success},
        {"an unlisted user is refused", "bob\n", "alice", nullptr, rc_auth},
        {"user names are case-sensitive", "bob\n", "Bob", nullptr, rc_auth},
        {"first of two passwords", "bob:one\nbob:two\n", "bob", "one", rc_success},
        {"second of two passwords", "bob:one\nbob:two\n", "bob", "two", rc_success},
        {"neither password", "bob:one\nbob:two\n", "bob", "three", rc_auth},
        {"no password given", "bob:one\nbob:two\n", "bob", nullptr, rc_auth},
        {"third field ignored", "name:pass:more\n", "name", "pass", rc_success},
        {"third field not part of it", "name:pass:more\n", "name", "pass:more", rc_auth},
        {"a prefix of the password", "bob:secret\n", "bob", "secre", rc_auth},
        {"the password and more", "bob:secret\n", "bob", "secretx", rc_auth},
        {"an empty password", "bob:secret\n", "bob", "", rc_auth},
        {"one byte differs", "bob:secret\n", "bob", "secreT", rc_auth},
        {"trailing colon: no password", "name:\n", "name", "whatever", rc_success},
        {"leading colons skipped", "::bob:pw\n", "bob", "pw", rc_success},
        {"carriage return removed", "bob:pw\r\n", "bob", "pw", rc_success},
        {"carriage return not kept", "bob:pw\r\n", "bob", "pw\r", rc_auth},
        {"last line without line feed", "alice:a\nbob:pw", "bob", "pw", rc_success},
        {"a zero byte admits nobody", std::string("bob\0:pw\n", 8), "bob", "x", rc_auth},
        {"a zero byte spares other lines", std::string("bob\0:pw\nalice:a\n", 16), "alice", "a", rc_success},
        {"a file of only empty entries lists nobody", "\n:::\n\r\n", "bob", nullptr, rc_auth},
        {"300: no mallory", long300 + "\n", "mallory", nullptr, rc_auth},
        {"300: no mallory with a password", long300 + "\n", "mallory", "x", rc_auth},
        {"300: the whole line is alice's", long300 + "\n", "alice", alice300.c_str(), rc_success},
        {"5000: no mallory", long5000 + "\n", "mallory", nullptr, rc_auth},
        {"5000: the whole line is alice's", long5000 + "\nbob\n", "alice", alice5000.c_str(), rc_success},
        {"5000: the next line still read", long5000 + "\nbob\n", "bob", nullptr, rc_success},
        {"no file: anyone", "", "bob", "anything", rc_success},
        {"no file: no password", "", "eve", nullptr, rc_success},
    };
    for (const password_row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.file.empty()) {
            // Clears the path that the previous row left behind; otherwise the load would read
            // that row's file again.
            config_.password_file = nullptr;
        } else {
            use_passwords(r.file);
        }
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        EXPECT_EQ(mqtt3_password_check(&db_, r.user, r.password), r.expected);
        // Released inside the loop, so that the next load starts from an empty list. The check
        // after it shows that the list head is reset and does not point at freed entries.
        mqtt3_security_release(&db_);
        EXPECT_EQ(db_.password_list, nullptr);
    }
    // A call without a user name is an error of the caller, so it gets rc_invalid and not the
    // refusal rc_auth, even though the list is empty at this point.
    EXPECT_EQ(mqtt3_password_check(&db_, nullptr, "x"), rc_invalid);
}

// Hashed entries beside plain ones. The digests were made by another PBKDF2-HMAC-SHA512
// than the broker's (Python's hashlib), so a fault in the derivation or in the
// format's reading cannot hide behind a matching fault in the writer.
TEST_F(security_fixture, hashed_entries_are_checked_and_broken_ones_refuse_their_user) {
    // The fields between the dollar signs are the scheme, the iteration count, the salt and the
    // digest, the last two in base64. The broken rows below each spoil one of them.
    const std::string secret =
        "$kx-pbkdf2-sha512$1000$a2VzdHJlbGl4LXNhbHQtMQ==$"
        "fPLhpiF04sdPpW8Wbzs91hHt1W3kTxaTtbzQbNzM5HcagewMCQnvretbOTKpo8eKASGaOn2Fl7bQDrzYbwmNSw==";
    // The entry for the password "p:w". A plain line is cut at its second colon and could not hold
    // such a password, but here the file carries only the digest, so the colon never meets the
    // line splitting. A single iteration is accepted as well.
    const std::string colon =
        "$kx-pbkdf2-sha512$1$MTIzNDU2Nzg=$"
        "bowCgGif+8nb7/PY/X9HykB4XK5j7qVyLpgzQRwOuYCuMR8nGVcvDJydqcgMfw9M79Ry85U6Aj8rh9tOFcnWtA==";
    // The dollar sign is not in the base64 alphabet, so the last one marks where the digest
    // starts. The broken rows reuse this intact digest, and their refusal comes from the field
    // they spoil.
    const std::string digest = secret.substr(secret.rfind('$') + 1);
    // Like password_row, with the warning as a second result: a user can be admitted by a file
    // that also draws a warning, as the row with another user's broken entry shows.
    struct hashed_row {
        const char *what;
        std::string file;
        const char *user;
        const char *password;
        int expected;
        bool warned;  // the load names a broken line
    };
    // A broken line is not simply dropped: its user is refused even when a plain line for the same
    // name would match. In the row with the short digest the four characters removed are one
    // padded base64 group holding one byte, so what is left is still well-formed base64 but one
    // byte short.
    const hashed_row rows[] = {
        {"the right password", "alice:" + secret + "\n", "alice", "secret", rc_success, false},
        {"a wrong password", "alice:" + secret + "\n", "alice", "Secret", rc_auth, false},
        {"no password", "alice:" + secret + "\n", "alice", nullptr, rc_auth, false},
        {"the hash itself is no password", "alice:" + secret + "\n", "alice", secret.c_str(), rc_auth, false},
        {"a hashed password may hold a colon", "bob:" + colon + "\n", "bob", "p:w", rc_success, false},
        {"beside a plain entry: the plain one", "alice:" + secret + "\nalice:plain\n", "alice", "plain", rc_success,
         false},
        {"beside a plain entry: the hashed one", "alice:plain\nalice:" + secret + "\n", "alice", "secret", rc_success,
         false},
        {"iterations 0", "alice:$kx-pbkdf2-sha512$0$a2VzdHJlbGl4LXNhbHQtMQ==$" + digest + "\n", "alice", "secret",
         rc_auth, true},
        {"iterations beyond the bound", "alice:$kx-pbkdf2-sha512$10000001$a2VzdHJlbGl4LXNhbHQtMQ==$" + digest + "\n",
         "alice", "secret", rc_auth, true},
        {"iterations not a number", "alice:$kx-pbkdf2-sha512$1e3$a2VzdHJlbGl4LXNhbHQtMQ==$" + digest + "\n", "alice",
         "secret", rc_auth, true},
        {"a salt shorter than 8 bytes", "alice:$kx-pbkdf2-sha512$1000$c2FsdA==$" + digest + "\n", "alice", "secret",
         rc_auth, true},
        {"a salt that is no base64", "alice:$kx-pbkdf2-sha512$1000$a2Vz*HJlbGl4LXNhbHQtMQ==$" + digest + "\n", "alice",
         "secret", rc_auth, true},
        {"a digest cut short", "alice:" + secret.substr(0, secret.size() - 4) + "\n", "alice", "secret", rc_auth, true},
        {"a field missing", "alice:$kx-pbkdf2-sha512$1000$" + digest + "\n", "alice", "secret", rc_auth, true},
        {"a broken entry refuses even a good plain one", "alice:plain\nalice:$kx-pbkdf2-sha512$x\n", "alice", "plain",
         rc_auth, true},
        {"another user's broken entry changes nothing", "eve:$kx-pbkdf2-sha512$x\nalice:" + secret + "\n", "alice",
         "secret", rc_success, true},
    };
    for (const hashed_row &r : rows) {
        SCOPED_TRACE(r.what);
        use_passwords(r.file);
        testing::internal::CaptureStderr();
        // A broken hashed entry does not fail the load, so every row expects success here. The
        // trouble shows in the warning and in the refusal of that one user.
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        const std::string warnings = testing::internal::GetCapturedStderr();
        EXPECT_EQ(mqtt3_password_check(&db_, r.user, r.password), r.expected);
        // The same answer again, now that a match may have been remembered.
        EXPECT_EQ(mqtt3_password_check(&db_, r.user, r.password), r.expected);
        // Comparing the result of the search with the flag tests both directions: the broken rows
        // must name the file, and the good rows must not produce this warning.
        EXPECT_EQ(warnings.find("Warning: Broken hashed password at " + password_path_ + ":") != std::string::npos,
                  r.warned)
            << warnings;
        mqtt3_security_release(&db_);
    }
}

// A refusal costs one key derivation whoever it is for, so the time a wrong password
// takes does not tell a listed name from an unlisted one; the count is that of most
// hashed entries, and a file without hashed entries derives nothing.
TEST_F(security_fixture, a_refusal_costs_a_derivation_whoever_it_is_for) {
    // Builds a password file line with the broker's own formatter. The fixed salt makes the entry
    // the same on every run, and a result that did not fit into the 256 characters would show up
    // in the expected return code.
    const auto entry = [](const char *user, const char *password, std::uint32_t iterations) {
        const std::uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        char text[256];
        EXPECT_EQ(mqtt3_password_hash_format(password, iterations, salt, sizeof salt, text, sizeof text), rc_success);
        return std::string(user) + ":" + text + "\n";
    };
    const std::string alice = entry("alice", "secret", 1000);
    // The counts are 1000, 3000 and 1000, so the most frequent one is 1000. A rule that took the
    // highest count would run 3000 for an unlisted name and fail its row.
    const std::string three = alice + entry("carol", "c", 3000) + entry("dave", "d", 1000);
    struct row {
        const char *what;
        std::string file;
        const char *user;
        const char *password;
        int expected;
        // How far the derivation counter must move during the one check of the row. It is an exact
        // figure, so a second derivation on top of a listed user's own would give 2000 and fail.
        std::uint64_t iterations;
    };
    // A correct plain password is the case that gets by without a derivation while hashed entries
    // are present: bob with "plain" costs 0, bob with "wrong" costs 1000 like any other refusal.
    const row rows[] = {
        {"a listed name, a wrong password", alice, "alice", "wrong", rc_auth, 1000},
        {"a listed name, no password", alice, "alice", nullptr, rc_auth, 1000},
        {"an unlisted name", alice, "mallory", "wrong", rc_auth, 1000},
        {"an unlisted name, no password", alice, "mallory", nullptr, rc_auth, 1000},
        {"the right password", alice, "alice", "secret", rc_success, 1000},
        {"an unlisted name: the count most entries share", three, "mallory", "x", rc_auth, 1000},
        {"a plain entry beside hashed ones, wrong", "bob:plain\n" + alice, "bob", "wrong", rc_auth, 1000},
        {"a plain entry beside hashed ones, right", "bob:plain\n" + alice, "bob", "plain", rc_success, 0},
        {"a broken entry", "eve:$kx-pbkdf2-sha512$x\n" + alice, "eve", "x", rc_auth, 1000},
        {"only plain entries: nothing to derive", "bob:plain\n", "mallory", "x", rc_auth, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        use_passwords(r.file);
        testing::internal::CaptureStderr();  // the broken entry's warning
        // The new load in each row also drops any match remembered earlier; with one still in
        // place, the right password could be answered without the 1000 iterations its row expects.
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        (void)testing::internal::GetCapturedStderr();
        // The counter runs on across rows, so the cost is taken as a difference. It is read after
        // the load, which keeps work done while reading the file out of the figure.
        const std::uint64_t before = kx_security_iterations_run();
        // Called once per row, unlike in the test before: an accepted password may be remembered,
        // and a repeated check would then not show the full cost.
        EXPECT_EQ(mqtt3_password_check(&db_, r.user, r.password), r.expected);
        EXPECT_EQ(kx_security_iterations_run() - before, r.iterations);
        mqtt3_security_release(&db_);
    }
}

// A reload that reads a hashed entry unchanged keeps what it learnt, so the re-check
// of a connected client costs no derivation; a changed entry learns afresh.
TEST_F(security_fixture, reload_keeps_what_an_unchanged_hashed_entry_learnt) {
    const std::string secret =
        "alice:$kx-pbkdf2-sha512$1000$a2VzdHJlbGl4LXNhbHQtMQ==$"
        "fPLhpiF04sdPpW8Wbzs91hHt1W3kTxaTtbzQbNzM5HcagewMCQnvretbOTKpo8eKASGaOn2Fl7bQDrzYbwmNSw==\n";
    // The entry is used exactly as written, with a fixed salt and digest, so that the first reload
    // reads a line identical in every byte.
    use_passwords(secret);
    ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
    // This successful check is what fills the memo. The reloads afterwards are about whether it
    // survives.
    ASSERT_EQ(mqtt3_password_check(&db_, "alice", "secret"), rc_success);
    ASSERT_NE(db_.password_list->hash, nullptr);
    EXPECT_TRUE(db_.password_list->hash->memo_set);
    ASSERT_EQ(mqtt3_security_reload(&db_), rc_success);
    // Looked up from the list head again and not through a pointer saved earlier, since a reload
    // may put new entries in place of the old ones.
    EXPECT_TRUE(db_.password_list->hash->memo_set);
    std::string changed = secret;
    // Six characters replace six, so only the count moves from 1000 to 1001 while name, salt and
    // digest stay. The entry is still well formed, but "secret" run 1001 times no longer gives the
    // stored digest.
    changed.replace(changed.find("$1000$"), 6, "$1001$");
    use_passwords(changed);
    ASSERT_EQ(mqtt3_security_reload(&db_), rc_success);
    // Had the memo been carried over by user name alone, the check below would still accept
    // "secret" against an entry it does not fit.
    EXPECT_FALSE(db_.password_list->hash->memo_set);
    EXPECT_EQ(mqtt3_password_check(&db_, "alice", "secret"), rc_auth);  // another count, another digest
}

// Looks at the list itself and not at the answers it gives. Each line read goes to the head, so
// the walk meets "empty", then "solo", then "name", the reverse of the file.
TEST_F(security_fixture, password_entries_hold_the_fields_newest_first) {
    use_passwords("name:pass:more\nsolo\nempty:\n");
    ASSERT_EQ(mqtt3_password_file_read(&db_), rc_success);
    const password_entry *entry = db_.password_list;
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->user_name, "empty");
    // A trailing colon with nothing behind it and a line without a colon end up alike, with a null
    // password. For the check that means that the user is admitted with any password or none.
    EXPECT_EQ(entry->password, nullptr);
    // Steps to the next entry and checks it in one go; the macro evaluates its argument once, so
    // the list advances by a single entry.
    ASSERT_NE(entry = entry->next, nullptr);
    EXPECT_STREQ(entry->user_name, "solo");
    EXPECT_EQ(entry->password, nullptr);
    ASSERT_NE(entry = entry->next, nullptr);
    EXPECT_STREQ(entry->user_name, "name");
    // The third field, "more", is gone after the reading, and so cannot take part in a comparison.
    EXPECT_STREQ(entry->password, "pass");
    EXPECT_EQ(entry->next, nullptr);
}

// With no password file a user name is normally taken on trust. Once anonymous clients are
// forbidden as well, that would let anyone in by making up a name, so this combination refuses
// every name.
TEST_F(security_fixture, unverifiable_user_names_are_refused) {
    struct row {
        const char *what;
        bool allow_anonymous;
        bool password_file;
        bool unverifiable;
        int bob_result;
        bool warned;
    };
    // All four combinations of the two settings. Just one is unverifiable, and it is the same one
    // that draws the warning and refuses bob.
    const row rows[] = {
        {"anonymous off, no file", false, false, true, rc_auth, true},
        {"anonymous off, a file", false, true, false, rc_success, false},
        {"anonymous on, no file", true, false, false, rc_success, false},
        {"anonymous on, a file", true, true, false, rc_success, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        config_.allow_anonymous = r.allow_anonymous;
        if (r.password_file) {
            use_passwords("bob:pw\n");
        } else {
            config_.password_file = nullptr;
        }
        ::testing::internal::CaptureStderr();
        // The combination is a warning and not an error, so both the load and the reload succeed.
        // Their output is captured separately to show that each of them gives the warning by
        // itself.
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        const std::string load_log = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_security_reload(&db_), rc_success);
        const std::string reload_log = ::testing::internal::GetCapturedStderr();
        const char *warning = "Warning: allow_anonymous is false and no password_file is set: no client can connect.";
        EXPECT_EQ(load_log.find(warning) != std::string::npos, r.warned) << load_log;
        EXPECT_EQ(reload_log.find(warning) != std::string::npos, r.warned) << reload_log;
        EXPECT_EQ(mqtt3_security_user_unverifiable(&db_), r.unverifiable);
        // "bob" and "pw" match the file when there is one. Without a file the same call succeeds
        // if anonymous clients are allowed and gives rc_auth if they are not.
        EXPECT_EQ(mqtt3_password_check(&db_, "bob", "pw"), r.bob_result);
        mqtt3_security_release(&db_);
    }
}

// One file, one client and one access. The topic is a plain topic name as in a publication, while
// the wildcards belong to the patterns in the file.
struct acl_row {
    const char *what;
    std::string file;  // empty: no ACL file configured
    const char *user;  // null: an anonymous client
    const char *topic;
    int access;
    int expected;
};

TEST_F(security_fixture, acl_patterns_grant_what_they_say) {
    // Alice's section is opened twice with bob's between. Both parts must count for her, while bob
    // gets nothing from either.
    const std::string two_blocks = "user alice\ntopic a\nuser bob\ntopic b\nuser alice\ntopic c\n";
    // Topic lines before the first user line belong to clients without a name. They are no common
    // ground for everyone: alice does not get "pub" from here.
    const std::string anonymous = "topic pub\nuser alice\ntopic priv\n";
    // A reader of 1023-character pieces would take the tail "topic #" for a line.
    const std::string long_comment = "topic pub\n#" + std::string(1022, 'x') + "topic #\n";
    // The hash sign and 4091 fillers make 4092 characters, four times 1023, so the "topic #" at
    // the end starts on a piece boundary again, this time the fourth. Read as a line of its own it
    // would open every topic.
    const std::string longer_comment = "topic pub\n#" + std::string(4091, 'x') + "topic #\n";
    // With "topic " and "/y" the line has 6 + 3000 + 2 = 3008 characters and would span three such
    // pieces. The topic below has to match it as a whole, and "y" alone must not.
    const std::string long_pattern = "topic " + std::string(3000, 'l') + "/y\n";
    const std::string long_topic = std::string(3000, 'l') + "/y";
    // A pattern without a type word grants both reading and writing. The matching is not that of
    // MQTT subscriptions: there "a/#" also covers "a", here it needs at least one further level.
    // Permissions add up, so a pattern that matches but lacks the wanted bit does not end the
    // search, as "read w" followed by "write w" shows.
    const acl_row rows[] = {
        {"/x matches /x", "topic /x\n", nullptr, "/x", acl_read, rc_success},
        {"/x does not match x", "topic /x\n", nullptr, "x", acl_read, rc_acl_denied},
        {"x matches x", "topic x\n", nullptr, "x", acl_write, rc_success},
        {"x does not match /x", "topic x\n", nullptr, "/x", acl_write, rc_acl_denied},
        {"/ alone matches nothing", "topic /\n", nullptr, "/", acl_read, rc_acl_denied},
        {"a/# does not match a", "topic a/#\n", nullptr, "a", acl_read, rc_acl_denied},
        {"a/# matches a/b", "topic a/#\n", nullptr, "a/b", acl_read, rc_success},
        {"a/# matches a/b/c", "topic a/#\n", nullptr, "a/b/c", acl_write, rc_success},
        {"# matches anything", "topic #\n", nullptr, "x/y/z", acl_read, rc_success},
        {"+ matches a", "topic +\n", nullptr, "a", acl_read, rc_success},
        {"+ does not match a/b", "topic +\n", nullptr, "a/b", acl_read, rc_acl_denied},
        {"a/b does not match a", "topic a/b\n", nullptr, "a", acl_read, rc_acl_denied},
        {"empty levels vanish", "topic a//b/\n", nullptr, "a/b", acl_read, rc_success},
        {"empty topic levels vanish", "topic a/b\n", nullptr, "a//b/", acl_read, rc_success},
        {"a topic without a level", "topic #\n", nullptr, "", acl_read, rc_acl_denied},
        {"read a/# reads a/b", "user u\ntopic read a/#\n", "u", "a/b", acl_read, rc_success},
        {"read a/# reads a/b/c", "user u\ntopic read a/#\n", "u", "a/b/c", acl_read, rc_success},
        {"read a/# does not read a", "user u\ntopic read a/#\n", "u", "a", acl_read, rc_acl_denied},
        {"read a/# does not write a/b", "user u\ntopic read a/#\n", "u", "a/b", acl_write, rc_acl_denied},
        {"write w writes", "topic write w\n", nullptr, "w", acl_write, rc_success},
        {"write w does not read", "topic write w\n", nullptr, "w", acl_read, rc_acl_denied},
        {"a later pattern adds the bit", "topic read w\ntopic write w\n", nullptr, "w", acl_write, rc_success},
        {"a/+ reads a/b", "user u\ntopic a/+\n", "u", "a/b", acl_read, rc_success},
        {"a/+ writes a/b", "user u\ntopic a/+\n", "u", "a/b", acl_write, rc_success},
        {"a/+ not a/b/c", "user u\ntopic a/+\n", "u", "a/b/c", acl_read, rc_acl_denied},
        {"two blocks: first", two_blocks, "alice", "a", acl_read, rc_success},
        {"two blocks: second", two_blocks, "alice", "c", acl_read, rc_success},
        {"two blocks: not bob's", two_blocks, "alice", "b", acl_read, rc_acl_denied},
        {"two blocks: bob apart", two_blocks, "bob", "c", acl_read, rc_acl_denied},
        {"anonymous section", anonymous, nullptr, "pub", acl_read, rc_success},
        {"anonymous not alice's", anonymous, nullptr, "priv", acl_read, rc_acl_denied},
        {"alice not anonymous'", anonymous, "alice", "pub", acl_write, rc_acl_denied},
        {"alice's own", anonymous, "alice", "priv", acl_write, rc_success},
        {"a user without section", "user alice\ntopic #\n", "bob", "x", acl_read, rc_acl_denied},
        {"anonymous without section", "user alice\ntopic #\n", nullptr, "x", acl_write, rc_acl_denied},
        {"runs of spaces, extra words", "topic   read   a/b   extra\n", nullptr, "a/b", acl_read, rc_success},
        {"runs of spaces keep the type", "topic   read   a/b   extra\n", nullptr, "a/b", acl_write, rc_acl_denied},
        {"carriage return removed", "topic a\r\n", nullptr, "a", acl_read, rc_success},
        {"keywords are case-sensitive", "topic pub\nTOPIC #\n", nullptr, "x", acl_read, rc_acl_denied},
        {"a tab is no separator", "topic pub\ntopic\t#\n", nullptr, "x", acl_read, rc_acl_denied},
        {"a configured file without sections", "# nothing\n\n", nullptr, "x", acl_read, rc_acl_denied},
        {"a long comment stays a comment", long_comment, nullptr, "secret", acl_read, rc_acl_denied},
        {"the line before it still counts", long_comment, nullptr, "pub", acl_read, rc_success},
        {"a longer comment too", longer_comment, nullptr, "secret", acl_read, rc_acl_denied},
        {"a long pattern stays whole", long_pattern, nullptr, long_topic.c_str(), acl_read, rc_success},
        {"its tail is no pattern", long_pattern, nullptr, "y", acl_read, rc_acl_denied},
        {"no file: anything", "", nullptr, "x/y", acl_write, rc_success},
        {"no file: anyone", "", "bob", "$SYS/broker/x", acl_read, rc_success},
    };
    for (const acl_row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.file.empty()) {
            // Undoes the path set by an earlier row, as a configured file makes the difference
            // between refusing and allowing a client that has no section.
            config_.acl_file = nullptr;
        } else {
            use_acl(r.file);
        }
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        // A bare context on the stack, which is never placed in db_.clients. Nothing frees its
        // user name, so the name may point into the table.
        client_context context{};
        context.core.user_name = const_cast<char *>(r.user);
        // The check works from the section bound to the context, so it has to be looked up by hand
        // here. A null result is valid and means that the file has no section for this client.
        context.acl_entry = mqtt3_acl_section_for(&db_, r.user);
        EXPECT_EQ(mqtt3_topic_access_check(&db_, &context, r.topic, r.access), r.expected);
        mqtt3_security_release(&db_);
    }
}

// Follows the links of the structure. Sections are chained through next, the patterns of a section
// through next_pattern on their first levels, and the levels of one pattern through child.
TEST_F(security_fixture, acl_sections_and_levels_are_laid_out_in_file_order) {
    use_acl("topic /p\nuser alice\ntopic write a/+/#\nuser bob\nuser alice\ntopic read b\n");
    ASSERT_EQ(mqtt3_acl_file_read(&db_), rc_success);
    const acl_section *anonymous = db_.acl_users;
    ASSERT_NE(anonymous, nullptr);
    EXPECT_EQ(anonymous->user_name, nullptr);
    ASSERT_NE(anonymous->patterns, nullptr);
    EXPECT_STREQ(anonymous->patterns->level, "/");
    // The access bits sit on the last level of a pattern; a level that merely leads on to another
    // carries 0. The leading slash is a level of its own, which is what keeps "/p" and "p" apart.
    EXPECT_EQ(anonymous->patterns->access, 0);
    ASSERT_NE(anonymous->patterns->child, nullptr);
    EXPECT_STREQ(anonymous->patterns->child->level, "p");
    // The line "topic /p" names no type, and so both bits are set.
    EXPECT_EQ(anonymous->patterns->child->access, acl_read | acl_write);

    const acl_section *alice = anonymous->next;
    ASSERT_NE(alice, nullptr);
    EXPECT_STREQ(alice->user_name, "alice");
    const acl_level *first = alice->patterns;
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->level, "a");
    ASSERT_NE(first->child, nullptr);
    EXPECT_STREQ(first->child->level, "+");
    ASSERT_NE(first->child->child, nullptr);
    EXPECT_STREQ(first->child->child->level, "#");
    EXPECT_EQ(first->child->child->access, acl_write);
    // Further patterns hang on first levels only, so an inner level has no next_pattern even
    // though alice has a second pattern.
    EXPECT_EQ(first->child->next_pattern, nullptr);
    // Comes from the second "user alice" block. It is appended to the section that already exists,
    // behind the earlier pattern, and no second section is made for her.
    const acl_level *second = first->next_pattern;
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->level, "b");
    EXPECT_EQ(second->access, acl_read);
    EXPECT_EQ(second->next_pattern, nullptr);
    // "user bob" without topics makes no section.
    EXPECT_EQ(alice->next, nullptr);
}

// Calls the functions directly with arguments that a file or a connected client would not normally
// produce.
TEST_F(security_fixture, acl_pattern_add_rejects_patterns_without_levels) {
    EXPECT_EQ(mqtt3_acl_pattern_add(&db_, nullptr, nullptr, acl_read), rc_invalid);
    EXPECT_EQ(mqtt3_acl_pattern_add(&db_, nullptr, "", acl_read), rc_invalid);
    // The refusals come before any section is made; a rejected pattern must not leave an empty
    // anonymous section behind.
    EXPECT_EQ(db_.acl_users, nullptr);
    EXPECT_EQ(mqtt3_acl_pattern_add(&db_, "u", "x", acl_read), rc_success);
    EXPECT_EQ(mqtt3_acl_pattern_add(&db_, "u", "y", acl_write), rc_success);
    ASSERT_NE(db_.acl_users, nullptr);
    // Two patterns for the same user share one section, so the list has a single element.
    EXPECT_EQ(db_.acl_users->next, nullptr);
    EXPECT_EQ(mqtt3_password_file_read(nullptr), rc_invalid);
    EXPECT_EQ(mqtt3_acl_file_read(nullptr), rc_invalid);
    // The context is valid and stays unbound, so rc_invalid in the next two lines comes from the
    // null topic and the null context and not from a missing section.
    client_context context{};
    EXPECT_EQ(mqtt3_topic_access_check(&db_, &context, nullptr, acl_read), rc_invalid);
    EXPECT_EQ(mqtt3_topic_access_check(&db_, nullptr, "x", acl_read), rc_invalid);
}

// Every row goes through two entry points: first the file reader alone, then the load as it is
// done at start-up.
TEST_F(security_fixture, acl_errors_fail_the_file_and_say_why) {
    struct row {
        std::string file;
        const char *message;
    };
    // With one word after "topic" that word is the pattern; with two, the first must be exactly
    // "read" or "write". So "readwrite" and "READ" are errors and not topics. The length 13
    // carries the last row past its zero byte, which is the tenth character.
    const row rows[] = {
        {"topic\n", "Error: Empty topic in acl_file."},
        {"topic   \n", "Error: Empty topic in acl_file."},
        {"user alice\ntopic a\ntopic\n", "Error: Empty topic in acl_file."},
        {"topic readwrite a/b\n", "Error: Empty invalid topic access type in acl_file."},
        {"topic READ a/b\n", "Error: Empty invalid topic access type in acl_file."},
        {"user\n", "Error: Missing username in acl_file."},
        {"topic a\nuser  \r\n", "Error: Missing username in acl_file."},
        {std::string("topic a/b\0/c\n", 13), "Error: Invalid character in acl_file."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        use_acl(r.file);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_acl_file_read(&db_), 1);
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        // Clears whatever the direct reading left in the list, so that the null check at the end
        // speaks for the load alone.
        mqtt3_security_release(&db_);

        // At start-up the same file stops the broker and installs nothing.
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_security_load(&db_), 1);
        log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        // The load adds its general message to the specific one. It is the same wording as for a
        // file that cannot be opened, so the line before it is what tells the two apart.
        EXPECT_NE(log.find("Error opening acl file."), std::string::npos) << log;
        EXPECT_EQ(db_.acl_users, nullptr);
    }
}

// One of the two files is good in each row and the other does not exist, so a failure can be put
// down to the missing one.
TEST_F(security_fixture, load_fails_on_a_missing_file) {
    struct row {
        bool password_missing;
        const char *message;
    };
    const row rows[] = {{true, "Error opening password file."}, {false, "Error opening acl file."}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        const std::string missing = dir_ + "/missing";
        // Both settings are restored first, because the previous row left one of them pointing at
        // the missing path.
        use_passwords("bob\n");
        use_acl("topic #\n");
        if (r.password_missing) {
            config_.password_file = const_cast<char *>(missing.c_str());
        } else {
            config_.acl_file = const_cast<char *>(missing.c_str());
        }
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_security_load(&db_), 1);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        // In the second row the password file is readable and lists bob, yet nothing of it may
        // remain: the load puts both lists in place or neither.
        EXPECT_EQ(db_.password_list, nullptr);
        EXPECT_EQ(db_.acl_users, nullptr);
    }
}

// Compares the counters of the heap around two checks, one granted and one refused, so that both
// ways out of the matching are covered.
TEST_F(security_fixture, access_check_needs_no_memory) {
    use_acl("topic a/+/c\n");
    ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
    client_context context{};
    context.acl_entry = mqtt3_acl_section_for(&db_, nullptr);
    // A topic far larger than anything on the counted heap: a copy of it would raise
    // the peak.
    const std::string topic = "a/" + std::string(4 * 1024 * 1024, 'b') + "/c";
    const std::uint32_t before_current = mqtt3_mem_current();
    // The current figure alone would miss a copy that is freed before the check returns. The peak
    // keeps a trace of it.
    const std::uint32_t before_peak = mqtt3_mem_maximum();
    EXPECT_EQ(mqtt3_topic_access_check(&db_, &context, topic.c_str(), acl_read), rc_success);
    // One level more than the pattern has, so the matching goes through the long level again and
    // fails at the end. The joined string is a std::string and does not touch the counters.
    EXPECT_EQ(mqtt3_topic_access_check(&db_, &context, (topic + "/d").c_str(), acl_read), rc_acl_denied);
    EXPECT_EQ(mqtt3_mem_current(), before_current);
    EXPECT_EQ(mqtt3_mem_maximum(), before_peak);
}

TEST_F(security_fixture, failed_reload_keeps_the_lists_in_force) {
    struct row {
        const char *what;
        bool break_passwords;  // else the ACL breaks
        // Used when the ACL is the file to break: with text it replaces the file, and when empty
        // the path is pointed at a file that does not exist.
        std::string broken_acl;
        const char *message;
    };
    // The broken file opens with a valid "topic #" for bob before the faulty line. If the part
    // read so far were put into force, bob could suddenly read everything.
    const row rows[] = {
        {"password file gone", true, "", "Error opening password file."},
        {"acl file gone", false, "", "Error opening acl file."},
        {"acl line in error", false, "user bob\ntopic #\ntopic readwrite x\n",
         "Error: Empty invalid topic access type"},
    };
    // Shared by all rows, because the clients of earlier rows stay in db_.clients until TearDown.
    // The end of the loop body therefore detaches each client from it.
    broker_listener listener{};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        use_passwords("bob:one\n");
        use_acl("user bob\ntopic a\n");
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        client_context *bob = add_client("bob", "one", &listener);
        bob->acl_entry = mqtt3_acl_section_for(&db_, "bob");
        // The addresses are kept to show that the reload leaves the very same objects in place.
        // Equal copies would not do, as the client's acl_entry points into the old list.
        password_entry *passwords = db_.password_list;
        acl_section *sections = db_.acl_users;

        const std::string missing = dir_ + "/missing";
        if (r.break_passwords) {
            config_.password_file = const_cast<char *>(missing.c_str());
        } else if (r.broken_acl.empty()) {
            config_.acl_file = const_cast<char *>(missing.c_str());
        } else {
            use_acl(r.broken_acl);
        }
        ::testing::internal::CaptureStderr();
        EXPECT_NE(mqtt3_security_reload(&db_), rc_success);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
        EXPECT_NE(log.find("the previous lists stay in force"), std::string::npos) << log;

        EXPECT_EQ(db_.password_list, passwords);
        EXPECT_EQ(db_.acl_users, sections);
        EXPECT_EQ(bob->acl_entry, sections);
        EXPECT_EQ(mqtt3_password_check(&db_, "bob", "one"), rc_success);
        // An unlisted user is still refused, so the old list is really in force and has not been
        // replaced by the open state of a broker without files.
        EXPECT_EQ(mqtt3_password_check(&db_, "eve", "x"), rc_auth);
        // Topic "b" is outside bob's old pattern "a" but inside the "#" of the broken file, which
        // makes this the check for a half-installed ACL.
        EXPECT_EQ(mqtt3_topic_access_check(&db_, bob, "b", acl_read), rc_acl_denied);
        EXPECT_EQ(bob->core.socket_fd >= 0, true);
        EXPECT_EQ(bob->core.conn_state, conn_active);
        EXPECT_EQ(listener.client_count, 1);
        // Clients pile up from row to row, so the far end of this row's client is always the last
        // one.
        EXPECT_FALSE(peer_closed(peers_.size() - 1));

        mqtt3_security_release(&db_);
        EXPECT_EQ(bob->acl_entry, nullptr);
        // The listener is a local and is gone when TearDown handles the client, so the pointer is
        // cleared here and the count set back for the next row.
        bob->listener = nullptr;
        listener.client_count = 0;
    }
}

// Each row connects the same five clients under one set of files, changes the settings, reloads
// and then looks at who is still there and which section each is bound to.
TEST_F(security_fixture, reload_rebinds_and_disconnects_who_is_no_longer_admitted) {
    struct row {
        const char *what;
        bool allow_anonymous;
        std::string passwords;  // empty: no password file
        bool bob_stays;
        bool alice_stays;
        bool anonymous_stays;
    };
    // Clients are judged by the user name and password they connected with. Bob gave "one", so he
    // stays as long as some line for him accepts it, even behind "two", and leaves once none does.
    // Turning anonymous access off touches just the client without a name while a password file is
    // there.
    const row rows[] = {
        {"bob removed", true, "alice:a\n", false, true, true},
        {"bob's password changed", true, "bob:two\nalice:a\n", false, true, true},
        {"bob's password among two", true, "bob:two\nbob:one\nalice:a\n", true, true, true},
        {"bob without password now", true, "bob\nalice:a\n", true, true, true},
        {"anonymous turned off", false, "bob:one\nalice:a\n", true, true, false},
        {"file emptied", true, "\n", false, false, true},
        {"no file any more", true, "", true, true, true},
        {"no way to verify", false, "", false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Earlier rows may have switched this off, and the clients have to start out admitted
        // before the reload.
        config_.allow_anonymous = true;
        use_passwords("bob:one\nalice:a\n");
        use_acl("topic anon\nuser bob\ntopic b\nuser alice\ntopic a\n");
        ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
        broker_listener listener{};
        client_context *bob = add_client("bob", "one", &listener);
        client_context *alice = add_client("alice", "a", &listener);
        client_context *anonymous = add_client(nullptr, nullptr, &listener);
        // Neither a bridge nor a connection that has not sent CONNECT yet has
        // credentials for us to check.
        client_context *bridge = add_client(nullptr, nullptr, nullptr, conn_new);
        // An empty configuration is enough, since it is the non-null pointer that marks the client
        // as a bridge.
        bridge_config bridge_settings{};
        bridge->bridge = &bridge_settings;
        // Has no credentials either and looks like the anonymous client apart from its state
        // conn_new, which must keep it connected even when anonymous access is turned off.
        client_context *fresh = add_client(nullptr, nullptr, &listener, conn_new);
        // Five clients were just added, so this is the index of bob's far end. The others follow
        // in the order of the expected table below.
        const std::size_t first_peer = peers_.size() - 5;
        // Four and not five, because the bridge was added without a listener.
        EXPECT_EQ(listener.client_count, 4);

        config_.allow_anonymous = r.allow_anonymous;
        if (r.passwords.empty()) {
            config_.password_file = nullptr;
        } else {
            use_passwords(r.passwords);
        }
        // The sections are swapped and hold new topics, so a client bound by its old position
        // would end up in the wrong one. "topic anon2" stands below "user bob" and is therefore
        // his, which leaves no anonymous section.
        use_acl("user alice\ntopic a2\nuser bob\ntopic b2\ntopic anon2\n");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_security_reload(&db_), rc_success);
        (void)::testing::internal::GetCapturedStderr();

        const struct {
            client_context *context;
            bool stays;
            const char *section;  // the section it is bound to when it stays
        } expected[] = {
            {bob, r.bob_stays, "bob"}, {alice, r.alice_stays, "alice"}, {anonymous, r.anonymous_stays, nullptr},
            {bridge, true, nullptr},   {fresh, true, nullptr},
        };
        // Counts those who stay and belong to the listener. When bob is removed that is alice, the
        // anonymous client and the fresh one, so 3; the bridge stays too but was never counted.
        int open = 0;
        for (std::size_t i = 0; i < std::size(expected); i++) {
            SCOPED_TRACE(i);
            client_context *context = expected[i].context;
            if (expected[i].stays) {
                EXPECT_GE(context->core.socket_fd, 0);
                EXPECT_FALSE(peer_closed(first_peer + i));
                if (context->listener) open++;
                if (expected[i].section) {
                    ASSERT_NE(context->acl_entry, nullptr);
                    EXPECT_STREQ(context->acl_entry->user_name, expected[i].section);
                } else {
                    // The new file has no anonymous section.
                    EXPECT_EQ(context->acl_entry, nullptr);
                }
            } else {
                // A client turned away is closed at once but not freed: its context stays in
                // db_.clients, marked conn_closing and detached from the listener, which is why it
                // can still be read here.
                EXPECT_EQ(context->core.socket_fd, -1);
                EXPECT_EQ(context->core.conn_state, conn_closing);
                EXPECT_EQ(context->listener, nullptr);
                EXPECT_TRUE(peer_closed(first_peer + i));
            }
        }
        EXPECT_EQ(listener.client_count, open);
        // The new lists are the ones in force.
        client_context probe{};
        // Asks for bob's section through a context of its own, so the check also works in the rows
        // where bob himself was disconnected.
        probe.acl_entry = mqtt3_acl_section_for(&db_, "bob");
        EXPECT_EQ(mqtt3_topic_access_check(&db_, &probe, "anon2", acl_read), rc_success);
        EXPECT_EQ(mqtt3_topic_access_check(&db_, &probe, "b", acl_read), rc_acl_denied);

        // A full clean-up inside the loop, in the order used by TearDown. The listener and the
        // bridge settings are locals of this row, so no context that points at them may live on
        // into the next.
        mqtt3_security_release(&db_);
        for (int i = 0; i < db_.client_slots; i++)
            free_client(db_.clients[i]);
        mqtt3_mem_free(db_.clients);
        db_.clients = nullptr;
        db_.client_slots = 0;
        for (int fd : peers_)
            ::close(fd);
        // Without this TearDown would close the same numbers a second time, and the far ends would
        // no longer line up with the clients of the next row.
        peers_.clear();
    }
}

TEST_F(security_fixture, release_unbinds_clients_and_empties_both_lists) {
    use_passwords("bob:one\n");
    use_acl("user bob\ntopic b\n");
    ASSERT_EQ(mqtt3_security_load(&db_), rc_success);
    client_context *bob = add_client("bob", "one", nullptr);
    // The file has a single section, so the head of the list is bob's. Binding him to it gives the
    // release a pointer that would dangle if it were left alone.
    bob->acl_entry = db_.acl_users;
    mqtt3_security_release(&db_);
    EXPECT_EQ(bob->acl_entry, nullptr);
    EXPECT_EQ(db_.password_list, nullptr);
    EXPECT_EQ(db_.acl_users, nullptr);
    // Without the lists, the defaults of a broker without files apply again.
    config_.password_file = nullptr;
    config_.acl_file = nullptr;
    // Eve was in neither file. With a password file still configured the empty list would refuse
    // her, so it is the cleared path that admits her.
    EXPECT_EQ(mqtt3_password_check(&db_, "eve", nullptr), rc_success);
    // Bob is unbound by now, and with no ACL file configured a client without a section may write
    // anywhere.
    EXPECT_EQ(mqtt3_topic_access_check(&db_, bob, "x", acl_write), rc_success);
}

}  // namespace
