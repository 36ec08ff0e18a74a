// kestrelix-passwd: adds, updates and deletes the entries of a password file, writing
// each password as a salted PBKDF2-HMAC-SHA512 hash that the broker's reader checks.
// Lines it does not understand are kept as they were, and it says which.
#include <openssl/rand.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "security.h"

namespace {

// The usage text names this number as well, so the two have to change together.
constexpr std::uint32_t default_iterations = 20000;
constexpr std::size_t salt_bytes = 16;

void usage() {
    std::fputs(
        "Usage: kestrelix-passwd [-c] [-b] [-I iterations] FILE USER\n"
        "       kestrelix-passwd -D FILE USER\n"
        "\n"
        " -b : read the password from standard input instead of asking on the terminal.\n"
        " -c : create the file, replacing one that exists.\n"
        " -D : delete USER from the file.\n"
        " -I : PBKDF2 iterations (default 20000).\n",
        stderr);
}

// Reads one line without its line end; false at the end of the input.
bool read_line(std::FILE *in, std::string *line) {
    line->clear();
    // An int, because EOF has to stay distinct from all 256 byte values.
    int c;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return any;
}

// Asks on the terminal without echo; false when there is no terminal.
bool ask(const char *prompt, std::string *answer) {
    std::FILE *tty = std::fopen("/dev/tty", "r+");
    if (!tty) return false;
    // Keeps the settings as found, so that they can be put back exactly once the answer is in.
    termios saved{};
    const bool is_terminal = tcgetattr(fileno(tty), &saved) == 0;
    if (is_terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
    }
    std::fputs(prompt, tty);
    // The prompt has no line feed and may sit in the buffer, and C requires a flush between
    // writing to and reading from the same stream.
    std::fflush(tty);
    const bool got = read_line(tty, answer);
    if (is_terminal) (void)tcsetattr(fileno(tty), TCSAFLUSH, &saved);
    // With echo off, the user's Enter did not move the cursor, so the line is ended here.
    std::fputs("\n", tty);
    std::fclose(tty);
    return got;
}

// The user name of a line, as the broker reads it: up to the first colon, after any
// leading colons. Empty for a line that names nobody.
std::string user_of(const std::string &line) {
    std::size_t start = line.find_first_not_of(':');
    if (start == std::string::npos) return "";
    const std::size_t end = line.find(':', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Why the broker would not take this line as it stands; empty when it would.
std::string fault_of(const std::string &line) {
    if (line.find('\0') != std::string::npos) return "it holds a zero byte";
    if (user_of(line).empty()) return "it names no user";
    // The inner search cannot come back empty, because the check above already turned away lines
    // without a name. Keep the two in this order.
    const std::size_t colon = line.find(':', line.find_first_not_of(':'));
    // A name with no password after it is a valid entry, whether the line is "bob" or "bob::".
    if (colon == std::string::npos) return "";
    const std::size_t start = line.find_first_not_of(':', colon);
    if (start == std::string::npos) return "";
    const std::size_t end = line.find(':', start);
    // The password ends at the next colon, so in "bob:pw:more" only "pw" is examined.
    const std::string password = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test. A
    // password without the marker is no fault; the parser sees just the marked ones.
    if (password.rfind(kx_hash_marker, 0) != 0) return "";
    password_hash hash{};
    if (mqtt3_password_hash_parse(password.data(), password.size(), &hash) != rc_success) {
        return "its hashed password is broken";
    }
    return "";
}

// The directory path names a file in.
std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Replaces path with lines through a temporary file beside it, made new under a name
// nobody could have planted (mkstemp: O_CREAT|O_EXCL, mode 0600 until it has its group).
// An existing file keeps its mode and group. A new one is 0640 with the group of its
// directory, so that a service whose group owns the directory reads what root made
// there; where that group cannot be given, the file stays its owner's alone.
bool write_file(const std::string &path, const std::vector<std::string> &lines) {
    mode_t mode = 0640;
    gid_t group = static_cast<gid_t>(-1);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        mode = info.st_mode & 07777;
        group = info.st_gid;
    } else if (::stat(directory_of(path).c_str(), &info) == 0) {
        group = info.st_gid;
    } else {
        mode = 0600;
    }
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        std::fprintf(stderr, "Error: Unable to write a temporary file beside %s: %s.\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::FILE *out = ::fdopen(fd, "w");
    if (!out) {
        std::fprintf(stderr, "Error: Unable to write %s: %s.\n", temp.c_str(), std::strerror(errno));
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (group != static_cast<gid_t>(-1) && ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
        std::fprintf(stderr, "Warning: Unable to give %s the group %u: %s; only its owner may read it.\n", path.c_str(),
                     static_cast<unsigned>(group), std::strerror(errno));
        mode &= ~static_cast<mode_t>(S_IRWXG);
    }
    bool ok = ::fchmod(fd, mode) == 0;
    for (const std::string &line : lines)
        ok = ok && std::fprintf(out, "%s\n", line.c_str()) >= 0;
    ok = std::fflush(out) == 0 && ok && ::fsync(fd) == 0;
    ok = std::fclose(out) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "Error: Unable to write %s: %s.\n", path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    bool create = false;
    bool batch = false;
    bool remove = false;
    std::uint32_t iterations = default_iterations;
    int opt;
    while ((opt = getopt(argc, argv, "bcDI:h")) != -1) {
        switch (opt) {
            case 'b': batch = true; break;
            case 'c': create = true; break;
            case 'D': remove = true; break;
            case 'I': {
                char *end = nullptr;
                const unsigned long value = std::strtoul(optarg, &end, 10);
                // Rejects an empty argument, trailing characters as in "20x", zero, and counts
                // above the limit. The range is checked on the wide value, before it is narrowed
                // to 32 bits.
                if (!*optarg || *end || value < 1 || value > kx_hash_iterations_max) {
                    std::fprintf(stderr, "Error: Invalid iteration count '%s' (1 to %u).\n", optarg,
                                 static_cast<unsigned>(kx_hash_iterations_max));
                    return 1;
                }
                iterations = static_cast<std::uint32_t>(value);
                break;
            }
            default: usage(); return 1;
        }
    }
    // Deleting needs an existing file and no password, so it does not go with -c or -b.
    if (argc - optind != 2 || (remove && (create || batch))) {
        usage();
        return 1;
    }
    const std::string path = argv[optind];
    const std::string user = argv[optind + 1];
    // A colon would end the name early when the line is read back, and a line feed would split the
    // entry into two lines.
    if (user.empty() || user.find(':') != std::string::npos || user.find('\n') != std::string::npos) {
        std::fprintf(stderr, "Error: A user name may not be empty or hold ':' or a line feed.\n");
        return 1;
    }

    std::vector<std::string> lines;
    // With -c the old file is not read, so the list stays empty and the final write leaves the new
    // entry alone in it.
    if (!create) {
        std::FILE *in = std::fopen(path.c_str(), "r");
        if (!in) {
            std::fprintf(stderr, "Error: Unable to open %s: %s.\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::string line;
        for (int number = 1; read_line(in, &line); number++) {
            const std::string fault = fault_of(line);
            if (!fault.empty()) std::fprintf(stderr, "Warning: Line %d kept as it was: %s.\n", number, fault.c_str());
            lines.push_back(line);
        }
        std::fclose(in);
    }

    std::vector<std::string> kept;
    bool found = false;
    for (const std::string &line : lines) {
        // Takes out each sound entry of this user, duplicates included. A line with a fault stays,
        // even if it names the user, as its warning said.
        if (user_of(line) == user && fault_of(line).empty()) {
            found = true;
            continue;
        }
        kept.push_back(line);
    }
    if (remove) {
        // Returns before write_file, so a name that was not found leaves the file untouched.
        if (!found) {
            std::fprintf(stderr, "Error: User %s is not in %s.\n", user.c_str(), path.c_str());
            return 1;
        }
        return write_file(path, kept) ? 0 : 1;
    }

    std::string password;
    if (batch) {
        // Takes the first line of standard input; no input at all leaves an empty password, which
        // is refused further down.
        if (!read_line(stdin, &password)) password.clear();
    } else {
        std::string again;
        if (!ask("Password: ", &password) || !ask("Again: ", &again)) {
            std::fprintf(stderr, "Error: No terminal to ask on; give the password on standard input with -b.\n");
            return 1;
        }
        if (password != again) {
            std::fprintf(stderr, "Error: The passwords do not match.\n");
            return 1;
        }
    }
    if (password.empty()) {
        std::fprintf(stderr, "Error: An empty password; a user without one is a line with the name alone.\n");
        return 1;
    }
    std::uint8_t salt[salt_bytes];
    // Fresh salt for each run, so the same password gives a different entry each time. RAND_bytes
    // reports success as 1, and any other result must stop here, before an entry is made from an
    // unfilled salt.
    if (RAND_bytes(salt, sizeof(salt)) != 1) {
        std::fprintf(stderr, "Error: No random bytes for the salt.\n");
        return 1;
    }
    char entry[512];
    if (mqtt3_password_hash_format(password.c_str(), iterations, salt, sizeof(salt), entry, sizeof(entry)) !=
        rc_success) {
        std::fprintf(stderr, "Error: Unable to hash the password.\n");
        return 1;
    }
    // The new entry goes to the end, so updating b in a file of a, b, c leaves a, c, b. Nothing
    // has been written before this point, and the earlier errors leave the file as it was.
    kept.push_back(user + ":" + entry);
    return write_file(path, kept) ? 0 : 1;
}
