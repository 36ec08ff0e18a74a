// Password file, ACL file, the access checks, and the re-check of connected clients
// after a reload. Every decision here fails closed: a file that cannot be read leaves
// the lists in force, a configured file without entries admits nobody, and the access
// check needs no memory, so it cannot be made to say yes by running out of it.
#include "security.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "context.h"
#include "logging.h"
#include "memory.h"
#include "util.h"
#include "net_krex.h"
#include "util_krex.h"

namespace {

// Frees the ACL reader's current user name on every return path.
struct current_user {
    char *name = nullptr;
    current_user() = default;
    current_user(const current_user &) = delete;
    current_user &operator=(const current_user &) = delete;
    ~current_user() { mqtt3_mem_free(name); }
};

}  // namespace

// Hands each line of the open file to on_line, as read (zero bytes included, the line
// end not yet stripped) with its number from 1, until on_line returns other than
// rc_success. 1 when a line cannot be read (with the reason in *error), else what
// on_line returned last.
template <typename OnLine>
static int for_each_line(line_file &file, int *error, OnLine on_line) {
    for (int number = 1;; number++) {
        const line_result got = file.next();
        if (got == line_end) return rc_success;
        if (got == line_unreadable) *error = errno;
        if (got != line_read) return 1;
        const int rc = on_line(std::string_view(file.text(), file.length()), number);
        if (rc != rc_success) return rc;
    }
}

static std::string_view strip_line_end(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The next field of text at or after pos, split as strtok splits: runs of the
// separator count as one and never make an empty field. Empty when none is left.
static std::string_view next_field(std::string_view text, std::size_t *pos, char separator) {
    std::size_t start = *pos;
    while (start < text.size() && text[start] == separator)
        start++;
    std::size_t end = start;
    while (end < text.size() && text[end] != separator)
        end++;
    *pos = end;
    return text.substr(start, end - start);
}

static char *copy_view(std::string_view text) {
    auto *copy = static_cast<char *>(mqtt3_mem_malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Compares in time that depends only on the longer length, never on where the texts
// first differ, so a client cannot learn a password byte by byte.
static bool passwords_equal(const char *given, const char *expected) {
    const std::size_t given_length = std::strlen(given);
    const std::size_t expected_length = std::strlen(expected);
    const std::size_t longer = given_length > expected_length ? given_length : expected_length;
    unsigned difference = given_length == expected_length ? 0U : 1U;
    for (std::size_t i = 0; i < longer; i++) {
        const unsigned a = i < given_length ? static_cast<unsigned char>(given[i]) : 0U;
        const unsigned b = i < expected_length ? static_cast<unsigned char>(expected[i]) : 0U;
        difference |= a ^ b;
    }
    return difference == 0;
}

// ---- hashed passwords ----

static constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes padded base64 into out; the decoded length, or -1 for a broken text or one
// that does not fit.
static int base64_decode(std::string_view text, std::uint8_t *out, std::size_t capacity) {
    if (text.empty() || text.size() % 4 != 0) return -1;
    std::size_t length = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int pads = 0;
        for (int j = 0; j < 4; j++) {
            const char c = text[i + static_cast<std::size_t>(j)];
            if (c == '=' && last && j >= 2) {
                values[j] = 0;
                pads++;
            } else if (pads > 0 || (values[j] = base64_value(c)) < 0) {
                return -1;
            }
        }
        const std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) |
                                   (static_cast<std::uint32_t>(values[1]) << 12) |
                                   (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
        const std::size_t count = static_cast<std::size_t>(3 - pads);
        if (length + count > capacity) return -1;
        for (std::size_t k = 0; k < count; k++)
            out[length++] = static_cast<std::uint8_t>(bits >> (16 - 8 * k));
    }
    return static_cast<int>(length);
}

// Encodes with padding; the length written without terminator, or 0 when out is too small.
static std::size_t base64_encode(const std::uint8_t *data, std::size_t length, char *out, std::size_t out_size) {
    const std::size_t needed = (length + 2) / 3 * 4;
    if (needed + 1 > out_size) return 0;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < length; i += 3) {
        const std::size_t left = length - i;
        const std::uint32_t bits = (std::uint32_t{data[i]} << 16) | (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0U) |
                                   (left > 2 ? std::uint32_t{data[i + 2]} : 0U);
        out[pos++] = base64_digits[(bits >> 18) & 63];
        out[pos++] = base64_digits[(bits >> 12) & 63];
        out[pos++] = left > 1 ? base64_digits[(bits >> 6) & 63] : '=';
        out[pos++] = left > 2 ? base64_digits[bits & 63] : '=';
    }
    out[pos] = '\0';
    return pos;
}

// Iterations run by derive, ever; only the loop's thread derives.
static std::uint64_t iterations_run = 0;

std::uint64_t kx_security_iterations_run() { return iterations_run; }

static bool derive(const char *password, std::uint32_t iterations, const std::uint8_t *salt, std::size_t salt_length,
                   std::uint8_t (&digest)[64]) {
    iterations_run += iterations;
    return PKCS5_PBKDF2_HMAC(password, static_cast<int>(std::strlen(password)), salt, static_cast<int>(salt_length),
                             static_cast<int>(iterations), EVP_sha512(), sizeof(digest), digest) == 1;
}

int mqtt3_password_hash_parse(const char *text, std::size_t length, password_hash *hash) {
    if (!text || !hash) return rc_invalid;
    const std::string_view marker = kx_hash_marker;
    std::string_view rest(text, length);
    if (rest.substr(0, marker.size()) != marker) return rc_invalid;
    rest.remove_prefix(marker.size());
    const std::size_t first = rest.find('$');
    const std::size_t second = first == std::string_view::npos ? first : rest.find('$', first + 1);
    if (second == std::string_view::npos) return rc_invalid;
    const std::string_view count = rest.substr(0, first);
    const std::string_view salt = rest.substr(first + 1, second - first - 1);
    const std::string_view digest = rest.substr(second + 1);
    *hash = password_hash{};
    const auto parsed = std::from_chars(count.data(), count.data() + count.size(), hash->iterations);
    if (count.empty() || parsed.ec != std::errc{} || parsed.ptr != count.data() + count.size() ||
        hash->iterations < 1 || hash->iterations > kx_hash_iterations_max) {
        return rc_invalid;
    }
    const int salt_length = base64_decode(salt, hash->salt, sizeof(hash->salt));
    if (salt_length < 8) return rc_invalid;
    hash->salt_length = static_cast<std::uint32_t>(salt_length);
    if (base64_decode(digest, hash->digest, sizeof(hash->digest)) != static_cast<int>(sizeof(hash->digest))) {
        return rc_invalid;
    }
    return rc_success;
}

int mqtt3_password_hash_format(const char *password, std::uint32_t iterations, const std::uint8_t *salt,
                               std::size_t salt_length, char *out, std::size_t out_size) {
    if (!password || !salt || !out || salt_length < 8 || salt_length > 64 || iterations < 1 ||
        iterations > kx_hash_iterations_max) {
        return rc_invalid;
    }
    std::uint8_t digest[64];
    if (!derive(password, iterations, salt, salt_length, digest)) return 1;
    const int head = std::snprintf(out, out_size, "%s%u$", kx_hash_marker, static_cast<unsigned>(iterations));
    if (head < 0 || static_cast<std::size_t>(head) >= out_size) return rc_invalid;
    std::size_t pos = static_cast<std::size_t>(head);
    const std::size_t salt_chars = base64_encode(salt, salt_length, out + pos, out_size - pos);
    if (salt_chars == 0 || pos + salt_chars + 1 >= out_size) return rc_invalid;
    pos += salt_chars;
    out[pos++] = '$';
    if (base64_encode(digest, sizeof(digest), out + pos, out_size - pos) == 0) return rc_invalid;
    return rc_success;
}

bool mqtt3_password_hash_matches(password_hash *hash, const char *password) {
    if (!hash || !password) return false;
    // A password that matched once is known by a plain SHA-512, so the re-check of every
    // connected client after a reload does not cost a full derivation each.
    std::uint8_t quick[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(password), std::strlen(password), quick);
    if (hash->memo_set && CRYPTO_memcmp(quick, hash->memo, sizeof(quick)) == 0) return true;
    std::uint8_t digest[64];
    if (!derive(password, hash->iterations, hash->salt, hash->salt_length, digest)) return false;
    if (CRYPTO_memcmp(digest, hash->digest, sizeof(digest)) != 0) return false;
    std::memcpy(hash->memo, quick, sizeof(quick));
    hash->memo_set = true;
    return true;
}

static bool same_user(const char *a, const char *b) {
    if (!a || !b) return a == b;
    return std::strcmp(a, b) == 0;
}

static void free_pattern(acl_level *level) {
    while (level) {
        acl_level *child = level->child;
        mqtt3_mem_free(level->level);
        mqtt3_mem_free(level);
        level = child;
    }
}

static void free_sections(acl_section *section) {
    while (section) {
        acl_section *next = section->next;
        acl_level *pattern = section->patterns;
        while (pattern) {
            acl_level *next_pattern = pattern->next_pattern;
            free_pattern(pattern);
            pattern = next_pattern;
        }
        mqtt3_mem_free(section->user_name);
        mqtt3_mem_free(section);
        section = next;
    }
}

static void free_passwords(password_entry *entry) {
    while (entry) {
        password_entry *next = entry->next;
        mqtt3_mem_free(entry->user_name);
        mqtt3_mem_free(entry->password);
        mqtt3_mem_free(entry->hash);
        mqtt3_mem_free(entry);
        entry = next;
    }
}

static bool password_file_configured(const broker_db *db) { return db->config && db->config->password_file; }

static bool acl_file_configured(const broker_db *db) { return db->config && db->config->acl_file; }

static acl_level *new_level(std::string_view text) {
    auto *level = static_cast<acl_level *>(mqtt3_mem_calloc(1, sizeof(acl_level)));
    if (!level) return nullptr;
    level->level = copy_view(text);
    if (!level->level) {
        mqtt3_mem_free(level);
        return nullptr;
    }
    return level;
}

static int pattern_add(broker_db *db, const char *user_name, std::string_view pattern, int access) {
    acl_level *head = nullptr;
    acl_level **link = &head;
    acl_level *last = nullptr;
    auto append_level = [&](std::string_view text) {
        acl_level *level = new_level(text);
        if (!level) return false;
        *link = level;
        link = &level->child;
        last = level;
        return true;
    };
    bool built = true;
    if (!pattern.empty() && pattern.front() == '/') built = append_level("/");
    std::size_t pos = 0;
    while (built) {
        const std::string_view part = next_field(pattern, &pos, '/');
        if (part.empty()) break;
        built = append_level(part);
    }
    if (!built) {
        free_pattern(head);
        return rc_nomem;
    }
    if (!head) return rc_invalid;
    last->access = access;

    acl_section **section_link = &db->acl_users;
    while (*section_link && !same_user((*section_link)->user_name, user_name))
        section_link = &(*section_link)->next;
    acl_section *section = *section_link;
    if (!section) {
        section = static_cast<acl_section *>(mqtt3_mem_calloc(1, sizeof(acl_section)));
        if (!section) {
            free_pattern(head);
            return rc_nomem;
        }
        if (user_name) {
            section->user_name = mqtt3_mem_strdup(user_name);
            if (!section->user_name) {
                mqtt3_mem_free(section);
                free_pattern(head);
                return rc_nomem;
            }
        }
        *section_link = section;  // the walk ended on the last link, so this appends
    }
    acl_level **pattern_link = &section->patterns;
    while (*pattern_link)
        pattern_link = &(*pattern_link)->next_pattern;
    *pattern_link = head;
    return rc_success;
}

int mqtt3_acl_pattern_add(broker_db *db, const char *user_name, const char *pattern, int access) {
    if (!db || !pattern) return rc_invalid;
    return pattern_add(db, user_name, pattern, access);
}

int mqtt3_password_file_read(broker_db *db, int *error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    if (!db || !db->config) return rc_invalid;
    if (!db->config->password_file) return rc_success;
    const char *path = db->config->password_file;
    line_file file(path);
    if (!file.is_open()) {
        *error = errno;
        return 1;
    }
    // Group read is how a service reads a file root keeps for it: only a group other
    // than the broker's own, or everyone, is told about.
    struct stat info {};
    if (::fstat(fileno(file.get()), &info) == 0 &&
        ((info.st_mode & S_IROTH) || ((info.st_mode & S_IRGRP) && info.st_gid != ::getegid()))) {
        mqtt3_log_write(log_warning, "Warning: Password file %s can be read by other users.", path);
    }
    return for_each_line(file, error, [&](std::string_view raw, int line_number) -> int {
        // A text file holds no zero byte; whatever such a line meant, it is safer
        // to admit nobody by it than to guess where its text ends.
        if (raw.find('\0') != std::string_view::npos) return rc_success;
        const std::string_view line = strip_line_end(raw);
        std::size_t pos = 0;
        const std::string_view user_name = strip_line_end(next_field(line, &pos, ':'));
        if (user_name.empty()) return rc_success;
        const std::string_view password_field = next_field(line, &pos, ':');
        const bool has_password = !password_field.empty();

        auto *entry = static_cast<password_entry *>(mqtt3_mem_calloc(1, sizeof(password_entry)));
        if (!entry) return 1;
        entry->user_name = copy_view(user_name);
        const std::string_view password = strip_line_end(password_field);
        const bool hashed = password.substr(0, sizeof(kx_hash_marker) - 1) == kx_hash_marker;
        if (hashed) {
            entry->hash = static_cast<password_hash *>(mqtt3_mem_calloc(1, sizeof(password_hash)));
            if (entry->hash && mqtt3_password_hash_parse(password.data(), password.size(), entry->hash) != rc_success) {
                // Taken as plain, a broken hash would become a password anyone can read.
                entry->broken = true;
                mqtt3_log_write(log_warning, "Warning: Broken hashed password at %s:%d; user %.*s is refused.", path,
                                line_number, static_cast<int>(user_name.size()), user_name.data());
            }
        } else if (has_password) {
            entry->password = copy_view(password);
        }
        if (!entry->user_name || (hashed && !entry->hash) || (!hashed && has_password && !entry->password)) {
            free_passwords(entry);
            return 1;
        }
        entry->next = db->password_list;
        db->password_list = entry;
        return rc_success;
    });
}

int mqtt3_acl_file_read(broker_db *db, int *error) {
    int ignored = 0;
    if (!error) error = &ignored;
    *error = 0;
    if (!db || !db->config) return rc_invalid;
    if (!db->config->acl_file) return rc_success;
    line_file file(db->config->acl_file);
    if (!file.is_open()) {
        *error = errno;
        return 1;
    }
    current_user user;
    return for_each_line(file, error, [&](std::string_view raw, int) -> int {
        // Cutting such a line at its zero byte could hand out a shorter, wider pattern
        // or move topics to another user, so the whole file is refused instead.
        if (raw.find('\0') != std::string_view::npos) {
            mqtt3_log_write(log_err, "Error: Invalid character in acl_file.");
            return 1;
        }
        const std::string_view line = strip_line_end(raw);
        std::size_t pos = 0;
        const std::string_view keyword = next_field(line, &pos, ' ');
        if (keyword == "topic") {
            const std::string_view first = next_field(line, &pos, ' ');
            if (first.empty()) {
                mqtt3_log_write(log_err, "Error: Empty topic in acl_file.");
                return 1;
            }
            const std::string_view second = next_field(line, &pos, ' ');
            int access = acl_read | acl_write;
            std::string_view pattern = first;
            if (!second.empty()) {
                if (first == "read") {
                    access = acl_read;
                } else if (first == "write") {
                    access = acl_write;
                } else {
                    mqtt3_log_write(log_err, "Error: Empty invalid topic access type in acl_file.");
                    return 1;
                }
                pattern = second;
            }
            return pattern_add(db, user.name, pattern, access);
        } else if (keyword == "user") {
            const std::string_view name = next_field(line, &pos, ' ');
            if (name.empty()) {
                mqtt3_log_write(log_err, "Error: Missing username in acl_file.");
                return 1;
            }
            mqtt3_mem_free(user.name);
            user.name = copy_view(name);
            if (!user.name) return 1;
        }
        return rc_success;
    });
}

// Names the file a reader could not open or read, with the system's reason; nothing
// when the reader stopped at a line of its own, which it has reported.
static void say_why(const char *path, int error) {
    if (error) mqtt3_log_write(log_err, "Error: Unable to open %s: %s.", path, std::strerror(error));
}

// Reads both configured files into lists of their own; db's lists are not touched.
// Logs why a file could not be read.
static int read_lists(broker_db *db, password_entry **passwords, acl_section **sections) {
    broker_db scratch{};
    scratch.config = db->config;
    // The line every operator's tooling knows comes first, the file and the reason
    // on the line after it.
    int error = 0;
    int rc = mqtt3_password_file_read(&scratch, &error);
    if (rc != rc_success) {
        mqtt3_log_write(log_err, "Error opening password file.");
        say_why(db->config->password_file, error);
    } else {
        rc = mqtt3_acl_file_read(&scratch, &error);
        if (rc != rc_success) {
            mqtt3_log_write(log_err, "Error opening acl file.");
            say_why(db->config->acl_file, error);
        }
    }
    if (rc != rc_success) {
        mqtt3_security_release(&scratch);
        return rc;
    }
    *passwords = scratch.password_list;
    *sections = scratch.acl_users;
    return rc_success;
}

static void warn_if_unverifiable(broker_db *db) {
    if (mqtt3_security_user_unverifiable(db)) {
        mqtt3_log_write(log_warning,
                        "Warning: allow_anonymous is false and no password_file is set: no client can connect.");
    }
}

int mqtt3_security_load(broker_db *db) {
    if (!db || !db->config) return rc_invalid;
    password_entry *passwords = nullptr;
    acl_section *sections = nullptr;
    const int rc = read_lists(db, &passwords, &sections);
    if (rc != rc_success) return rc;
    mqtt3_security_release(db);
    db->password_list = passwords;
    db->acl_users = sections;
    warn_if_unverifiable(db);
    return rc_success;
}

// A hashed entry that a reload reads again unchanged keeps what it learnt, so the
// re-check of the connected clients costs no derivation for it.
static void carry_memos(const password_entry *old_list, password_entry *new_list) {
    for (password_entry *entry = new_list; entry; entry = entry->next) {
        if (!entry->hash) continue;
        for (const password_entry *old = old_list; old; old = old->next) {
            if (!old->hash || !old->hash->memo_set || std::strcmp(old->user_name, entry->user_name) != 0) continue;
            if (old->hash->iterations != entry->hash->iterations ||
                old->hash->salt_length != entry->hash->salt_length ||
                std::memcmp(old->hash->salt, entry->hash->salt, sizeof(entry->hash->salt)) != 0 ||
                std::memcmp(old->hash->digest, entry->hash->digest, sizeof(entry->hash->digest)) != 0) {
                continue;
            }
            std::memcpy(entry->hash->memo, old->hash->memo, sizeof(entry->hash->memo));
            entry->hash->memo_set = true;
            break;
        }
    }
}

int mqtt3_security_reload(broker_db *db) {
    if (!db || !db->config) return rc_invalid;
    password_entry *passwords = nullptr;
    acl_section *sections = nullptr;
    const int rc = read_lists(db, &passwords, &sections);
    if (rc != rc_success) {
        mqtt3_log_write(log_warning, "Warning: Security files not reloaded; the previous lists stay in force.");
        warn_if_unverifiable(db);
        return rc;
    }
    carry_memos(db->password_list, passwords);
    mqtt3_security_release(db);
    db->password_list = passwords;
    db->acl_users = sections;
    warn_if_unverifiable(db);
    (void)mqtt3_security_rebind(db);  // it fails only without db, checked above
    return rc_success;
}

void mqtt3_security_release(broker_db *db) {
    if (!db) return;
    if (db->acl_users) {
        for (int i = 0; i < db->client_slots; i++) {
            if (db->clients[i]) db->clients[i]->acl_entry = nullptr;
        }
    }
    free_sections(db->acl_users);
    db->acl_users = nullptr;
    free_passwords(db->password_list);
    db->password_list = nullptr;
}

bool mqtt3_security_user_unverifiable(broker_db *db) {
    return db && db->config && !db->config->allow_anonymous && !db->config->password_file;
}

acl_section *mqtt3_acl_section_for(broker_db *db, const char *user_name) {
    if (!db) return nullptr;
    for (acl_section *section = db->acl_users; section; section = section->next) {
        if (same_user(section->user_name, user_name)) return section;
    }
    return nullptr;
}

int mqtt3_password_check(broker_db *db, const char *user_name, const char *password) {
    if (!db || !user_name) return rc_invalid;
    if (mqtt3_security_user_unverifiable(db)) return rc_auth;
    // Only the absence of a password file opens the door; a file without entries
    // lists nobody.
    if (!db->password_list) return password_file_configured(db) ? rc_auth : rc_success;
    bool accepted = false;
    bool broken = false;
    const std::uint64_t iterations_before = iterations_run;
    // The hashed entry whose count most entries share (the majority vote in one pass),
    // for the work a refusal does below.
    const password_hash *usual = nullptr;
    std::size_t votes = 0;
    for (password_entry *entry = db->password_list; entry; entry = entry->next) {
        if (entry->hash && !entry->broken) {
            if (votes == 0) {
                usual = entry->hash;
                votes = 1;
            } else if (entry->hash->iterations == usual->iterations) {
                votes++;
            } else {
                votes--;
            }
        }
        if (std::strcmp(entry->user_name, user_name) != 0) continue;
        broken = broken || entry->broken;  // wherever it stands among the user's lines
        if (accepted || broken) continue;
        if (entry->hash) {
            accepted = password && mqtt3_password_hash_matches(entry->hash, password);
        } else if (!entry->password) {
            accepted = true;
        } else {
            accepted = password && passwords_equal(password, entry->password);
        }
    }
    if (accepted && !broken) return rc_success;
    // A refusal that derived no key, for a name the file does not list or one without a
    // hashed entry, derives one as a hashed entry would: how long a wrong password takes
    // must not tell which names exist.
    if (iterations_run == iterations_before && usual) {
        std::uint8_t digest[64];
        (void)derive(password ? password : "", usual->iterations, usual->salt, usual->salt_length, digest);
    }
    return rc_auth;
}

// The next level of a topic at or after pos, as strtok would give it; empty when none
// is left. Views into the topic itself, so matching needs no copy.
static std::string_view next_topic_level(std::string_view topic, std::size_t *pos) {
    return next_field(topic, pos, '/');
}

static bool pattern_matches(const acl_level *pattern, std::string_view topic) {
    const acl_level *level = pattern;
    if (!topic.empty() && topic.front() == '/') {
        if (std::strcmp(level->level, "/") != 0) return false;
        level = level->child;
        if (!level) return false;
    }
    std::size_t pos = 0;
    std::string_view topic_level = next_topic_level(topic, &pos);
    if (topic_level.empty()) return false;
    for (;;) {
        const std::string_view pattern_level = level->level;
        if (pattern_level == "#" && !level->child) return true;
        if (pattern_level != topic_level && pattern_level != "+") return false;
        topic_level = next_topic_level(topic, &pos);
        if (topic_level.empty()) return !level->child;
        level = level->child;
        if (!level) return false;
    }
}

// The access bits of the last level of a pattern that matches.
static std::int32_t last_level_access(const acl_level *pattern) {
    while (pattern->child)
        pattern = pattern->child;
    return pattern->access;
}

int mqtt3_topic_access_check(broker_db *db, client_context *context, const char *topic, int access) {
    if (!db || !context || !topic) return rc_invalid;
    // A configured ACL file without a single section grants nothing, like any file
    // that does not name the client.
    if (!db->acl_users) return acl_file_configured(db) ? rc_acl_denied : rc_success;
    if (!context->acl_entry || !context->acl_entry->patterns) return rc_acl_denied;
    const std::string_view topic_text = topic;
    for (const acl_level *pattern = context->acl_entry->patterns; pattern; pattern = pattern->next_pattern) {
        if (!pattern_matches(pattern, topic_text)) continue;
        if (last_level_access(pattern) & access) return rc_success;
    }
    return rc_acl_denied;
}

// Between two lines on the denials of one connection.
static constexpr std::int64_t denial_line_interval_ms = 60000;

void kx_security_log_denial(client_context *context, const char *what, const char *topic) {
    const std::int64_t now = std::max<std::int64_t>(kx_clock_ms(), 1);  // 0 means no line yet
    if (context->denied_said_at != 0 && now - context->denied_said_at < denial_line_interval_ms) {
        context->denied_unsaid++;
        return;
    }
    if (context->denied_unsaid > 0) {
        mqtt3_log_write(log_notice, "Denied %s of client %s on topic %s (%u more denials since the last line).", what,
                        kx_client_id(context->core.id), topic, context->denied_unsaid);
    } else {
        mqtt3_log_write(log_notice, "Denied %s of client %s on topic %s.", what, kx_client_id(context->core.id), topic);
    }
    context->denied_said_at = now;
    context->denied_unsaid = 0;
}

// Ends the connection of a client the new lists no longer admit. The main loop frees
// or keeps the context as for any closed connection.
static void disconnect(broker_db *db, int index) {
    client_context *context = db->clients[index];
    kx_context_end_note(context, end_reload,
                        context->core.user_name ? "the password file no longer admits its user name and password"
                                                : "anonymous clients are no longer allowed");
    kx_context_say_end(context);
    context->core.conn_state = conn_closing;
    mqtt3_context_detach_listener(context);
    (void)_kestrelix_socket_close(&context->core);  // the connection is over either way
    mqtt3_context_note_ended(db, index);
}

int mqtt3_security_rebind(broker_db *db) {
    if (!db) return rc_invalid;
    const bool allow_anonymous = !db->config || db->config->allow_anonymous;
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context) continue;
        // A bridge is our own connection to another broker and never passed our
        // handshake; a connection still in conn_new has sent no credentials yet, and
        // its CONNECT will be checked against the new lists.
        if (!context->bridge && context->core.conn_state != conn_new) {
            const char *user_name = context->core.user_name;
            // The same rule as at CONNECT: with 'bob:one' and 'bob:two' a bob who
            // logged in with "one" stays.
            const bool admitted = user_name
                                      ? mqtt3_password_check(db, user_name, context->core.user_password) == rc_success
                                      : allow_anonymous;
            if (!admitted) {
                disconnect(db, i);
                continue;
            }
        }
        if (db->acl_users) context->acl_entry = mqtt3_acl_section_for(db, context->core.user_name);
    }
    return rc_success;
}
