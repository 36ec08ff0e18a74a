// Starts the real kestrelix binary in a fresh temporary directory with a generated
// configuration on a free loopback port, captures what it writes, signals it and
// reaps it. Every process a test starts is killed when its handle goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kx_test {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_port();

struct broker_process {
    std::string dir;  // the temporary working directory, removed at the end
    int port = 0;     // the loopback port of the first listener
    mutable pid_t pid = -1;
    mutable int exit_code = -1;  // once reaped
    std::string config_path;     // empty when the broker runs without -c

    // config is appended after the generated "listener <port> 127.0.0.1" line; with
    // no_config the broker gets only the given arguments.
    struct options {
        std::string config;
        std::vector<std::string> args;
        bool no_config = false;
        bool listener = true;
        // Open-files limits the broker starts with; 0 keeps the test's own.
        unsigned open_files_soft = 0;
        unsigned open_files_hard = 0;
    };

    broker_process();
    ~broker_process();
    broker_process(const broker_process &) = delete;
    broker_process &operator=(const broker_process &) = delete;

    // Starts the binary; with a listener, waits until the broker has said it opens it
    // and its own socket listens.
    bool start(const options &opts);
    bool start(const std::string &config = "") { return start(options{config, {}, false, true}); }
    void write_file(const std::string &name, const std::string &content) const;
    std::string path(const std::string &name) const { return dir + "/" + name; }

    std::string err() const;  // standard error so far
    std::string out() const;  // standard output so far
    // Waits until standard error (or output) holds the text; false at the deadline.
    bool wait_for_err(const std::string &text, std::chrono::milliseconds timeout = 5s) const;
    bool wait_for_out(const std::string &text, std::chrono::milliseconds timeout = 5s) const;
    // Count of the text in standard error.
    int count_err(const std::string &text) const;
    // Waits until standard error holds the text at least n times; false at the deadline.
    bool wait_for_count(const std::string &text, int n, std::chrono::milliseconds timeout = 5s) const;

    void signal(int sig) const;
    // Waits for the process to end; its exit code, or -1 at the deadline (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = 10s);
    // SIGTERM and wait.
    int stop() {
        signal(15);
        return wait_exit();
    }
    bool running() const;
};

// One TCP socket of the kernel's tables (/proc/net/tcp and tcp6), of every process.
struct tcp_socket {
    int local_port = 0;
    int remote_port = 0;
    int state = 0;                // 10 is listening, 1 established
    long long send_queue = 0;     // bytes written and not yet acknowledged by the peer
    long long receive_queue = 0;  // bytes received and not yet read
    std::string inode;
};
std::vector<tcp_socket> tcp_sockets();

// Runs the binary to completion with the arguments (in dir), for options that end it.
struct run_result {
    int exit_code;
    std::string out;
    std::string err;
};
run_result run_binary(const std::vector<std::string> &args, const std::string &dir = "",
                      std::chrono::milliseconds timeout = 10s);

// Starts a broker with a listener on a port chosen before (as a restarted remote must
// be) and the rest of config, and waits until it listens there.
bool start_on_port(broker_process &broker, int port, const std::string &config);

// Runs another program to completion in dir (which must exist), input on its standard input.
run_result run_program(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
                       const std::string &input = "", std::chrono::milliseconds timeout = 10s);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string &path);

// In a forked child: runs program with the arguments after it; never returns (exit
// code 127 when the program cannot be run).
[[noreturn]] void exec_program(const std::string &program, const std::vector<std::string> &args);

std::string make_temp_dir();
void remove_tree(const std::string &dir);

}  // namespace kx_test
