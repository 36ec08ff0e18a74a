/*
 * Runs a broker or another program as a child process with its standard output and error sent to
 * log files in a working directory, so that a test can poll those files, the exit status or the
 * kernel's socket tables. Starting a broker picks a port, writes the configuration, forks, then
 * waits until that very process listens. The broker's pid is the shared state: positive while the
 * child is unreaped and -1 once it has been collected, which keeps later signals and waits away
 * from a stale process id.
 */
#include "harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace kx_test {

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The port is
// released before returning, so it is only a candidate that another process may still take.
// Returns -1 when the bind fails.
int free_port() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        close(sock);
        return -1;
    }
    socklen_t length = sizeof(address);
    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
    close(sock);
    return ntohs(address.sin_port);
}

std::string make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrelix-e2e-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so it needs the string's own writable buffer.
    // On failure the result is an empty string, which remove_tree() skips.
    char *made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
}

void remove_tree(const std::string &dir) {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

// A file that cannot be opened reads as an empty string, so the polling callers may look at a log
// before the child has created it.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

broker_process::broker_process() : dir(make_temp_dir()) {}

broker_process::~broker_process() {
    if (pid > 0) {
        // The wait after the kill collects the zombie and makes sure the child no longer writes
        // into the directory when it is removed.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    remove_tree(dir);
}

void broker_process::write_file(const std::string &name, const std::string &content) const {
    std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
    out << content;
}

// Only the parent returns from here, with the child's pid or -1 when fork() fails. The child
// either becomes the program or leaves through _exit(127), which skips the exit handlers and
// buffered output it inherited from the test process.
static pid_t spawn(const std::vector<std::string> &args, const std::string &dir, const rlimit *open_files = nullptr,
                   const char *program = KX_BINARY, const std::string &input_path = "") {
    const pid_t child = fork();
    if (child != 0) return child;
    if (open_files && setrlimit(RLIMIT_NOFILE, open_files) != 0) _exit(127);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    if (!input_path.empty()) {
        const int in = open(input_path.c_str(), O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0) _exit(127);
    }
    // Truncating drops the log of an earlier attempt in the same directory, so start() judges each
    // attempt by its own messages.
    const int out = open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int err = open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(out, 1);
    dup2(err, 2);
    exec_program(program, args);
}

// Returns to no caller: execv() comes back only on failure, and then the process ends with 127.
// The program path serves as argv[0], and the pointers borrow from the parameters, which stay
// alive until the call.
void exec_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

std::vector<tcp_socket> tcp_sockets() {
    std::vector<tcp_socket> found;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream lines(read_file(table));
        std::string line;
        std::getline(lines, line);  // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            tcp_socket entry;
            // The fields are split at whitespace, and the two queue sizes share one field:
            // "00000000:00000010" gives send_queue 0 and receive_queue 16.
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                entry.inode;
            const std::size_t colon = queues.find(':');
            if (local.size() < 5 || remote.size() < 5 || colon == std::string::npos) continue;
            // Ports are the last four hex digits of an address, whatever its length, so IPv4 and
            // IPv6 rows parse alike: "0100007F:1F90" gives 8080.
            entry.local_port = std::stoi(local.substr(local.size() - 4), nullptr, 16);
            entry.remote_port = std::stoi(remote.substr(remote.size() - 4), nullptr, 16);
            entry.state = std::stoi(state, nullptr, 16);
            entry.send_queue = std::stoll(queues.substr(0, colon), nullptr, 16);
            entry.receive_queue = std::stoll(queues.substr(colon + 1), nullptr, 16);
            found.push_back(entry);
        }
    }
    return found;
}

// Whether process pid holds a TCP socket listening on port: its descriptors matched
// against the kernel's socket tables, so a socket of another process on the same port
// never counts.
static bool listens_on(pid_t pid, int port) {
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        // The link text "socket:[12345]" has 14 characters; skipping 8 and taking 14 - 9 = 5
        // leaves the inode "12345", in the same text form as the socket table's.
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    for (const tcp_socket &socket : tcp_sockets()) {
        // State 10 is 0A in the table, TCP's listening state.
        if (socket.state == 10 && socket.local_port == port && inodes.count(socket.inode)) return true;
    }
    return false;
}

// Waits until the broker has opened its listener on port: its own log line when the
// log carries it (a configuration without log_type and log_dest lines logs it on
// standard error, before the bind), and its own socket listening.
static bool wait_listening(broker_process &broker, int port, bool line_expected) {
    const std::string line = "Opening ipv4 listen socket on port " + std::to_string(port) + ".\n";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if ((!line_expected || broker.err().find(line) != std::string::npos) && listens_on(broker.pid, port)) {
            return true;
        }
        // An exited child ends the wait early. This call may also reap it and set pid to -1, which
        // is why start() tests pid again before killing.
        if (!broker.running()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A plain substring search, so either word counts wherever it stands in the configuration, even
// inside a comment. The log line is then not required and the listening socket alone decides.
static bool logs_at_default(const std::string &config) {
    return config.find("log_type") == std::string::npos && config.find("log_dest") == std::string::npos;
}

bool broker_process::start(const options &opts) {
    // Another test may take the port between the probe and the bind: try a few.
    for (int attempt = 0; attempt < 5; attempt++) {
        port = opts.listener ? free_port() : 0;
        std::vector<std::string> args = opts.args;
        if (!opts.no_config) {
            std::string text;
            if (opts.listener) text += "listener " + std::to_string(port) + " 127.0.0.1\n";
            text += opts.config;
            config_path = path("kestrelix.conf");
            write_file("kestrelix.conf", text);
            // The configuration option goes ahead of the caller's own arguments.
            args.insert(args.begin(), {"-c", config_path});
        }
        const rlimit open_files{opts.open_files_soft, opts.open_files_hard};
        // A hard limit of 0 means that the child keeps the limits it inherits.
        pid = spawn(args, dir, opts.open_files_hard ? &open_files : nullptr);
        if (pid < 0) return false;
        // Without a listener there is nothing to wait for: success here means only that the fork
        // worked, and port stays 0.
        if (!opts.listener) return true;
        if (wait_listening(*this, port, !opts.no_config && logs_at_default(opts.config))) return true;
        // Only a taken address earns another attempt, with a new port and a rewritten
        // configuration; any other failure ends the start at once.
        const bool address_taken = err().find("Address already in use") != std::string::npos;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!address_taken) return false;
    }
    return false;
}

std::string broker_process::err() const { return read_file(path("stderr.log")); }
std::string broker_process::out() const { return read_file(path("stdout.log")); }

// The log is read at least once, even with a zero timeout, and text written before the call counts
// as well.
static bool wait_for_text(const broker_process &broker, const std::string &text, std::chrono::milliseconds timeout,
                          bool on_err) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const std::string content = on_err ? broker.err() : broker.out();
        if (content.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool broker_process::wait_for_err(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_for_text(*this, text, timeout, true);
}

bool broker_process::wait_for_out(const std::string &text, std::chrono::milliseconds timeout) const {
    return wait_for_text(*this, text, timeout, false);
}

int broker_process::count_err(const std::string &text) const {
    const std::string content = err();
    int count = 0;
    // The search resumes behind each match, so overlapping ones are not counted: "aa" occurs twice
    // in "aaaa".
    for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size())) {
        count++;
    }
    return count;
}

bool broker_process::wait_for_count(const std::string &text, int n, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        // More than n occurrences also satisfy the wait.
        if (count_err(text) >= n) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

void broker_process::signal(int sig) const {
    // The guard matters because kill() treats 0 and negative ids as process groups or, for -1, as
    // every process it may signal.
    if (pid > 0) kill(pid, sig);
}

// Follows the shell convention: exit status 3 stays 3, while death by SIGKILL (9) becomes 137.
static int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Although const, this updates pid and exit_code when it finds the child gone. An exit status can
// be collected only once, so it is stored here for a later wait_exit().
bool broker_process::running() const {
    if (pid <= 0) return false;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        exit_code = decode(status);
        pid = -1;
        return false;
    }
    return true;
}

// Takes pid by reference so that the caller's copy becomes -1 once the child is collected. A child
// that outlasts the timeout is killed and reported as -1, not 137; a pid that is not positive, as
// after a failed fork, also gives -1.
static int reap(pid_t &pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid > 0) {
        int status;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            pid = -1;
            return decode(status);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return -1;
}

int broker_process::wait_exit(std::chrono::milliseconds timeout) {
    // The child may already have been reaped by running(), in which case the stored code is the
    // answer.
    if (pid <= 0) return exit_code;
    exit_code = reap(pid, timeout);
    return exit_code;
}

run_result run_binary(const std::vector<std::string> &args, const std::string &dir, std::chrono::milliseconds timeout) {
    const std::string work = dir.empty() ? make_temp_dir() : dir;
    pid_t child = spawn(args, work);
    // Braced initialisation evaluates from left to right, so the child has ended before its logs
    // are read.
    run_result result{reap(child, timeout), read_file(work + "/stdout.log"), read_file(work + "/stderr.log")};
    // Only a directory created here is removed; one supplied by the caller keeps its logs.
    if (dir.empty()) remove_tree(work);
    return result;
}

// Starts a broker on a port chosen before, as a restarted remote must be.
bool start_on_port(broker_process &broker, int port, const std::string &config) {
    if (!broker.start(
            broker_process::options{"listener " + std::to_string(port) + " 127.0.0.1\n" + config, {}, false, false})) {
        return false;
    }
    // The listener line is part of the configuration text passed in, so start() neither picks a
    // port nor waits for one. The port is therefore recorded and awaited here, with no second
    // attempt if it is taken.
    broker.port = port;
    return wait_listening(broker, port, logs_at_default(config));
}

run_result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                       const std::string &input, std::chrono::milliseconds timeout) {
    const std::string input_path = dir + "/stdin.txt";
    {
        // The inner block closes the stream, which flushes the input to disk before the child
        // opens it as standard input.
        std::ofstream file(input_path, std::ios::binary | std::ios::trunc);
        file << input;
    }
    pid_t child = spawn(args, dir, nullptr, program.c_str(), input_path);
    run_result result{reap(child, timeout), read_file(dir + "/stdout.log"), read_file(dir + "/stderr.log")};
    std::remove(input_path.c_str());
    return result;
}

}  // namespace kx_test
