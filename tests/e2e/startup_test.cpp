// Start-up and shutdown of the real binary: the start and stop lines, exit codes,
// the usage text, rejected configurations and the pid file of a daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

// A process that has exited may linger as a zombie when nothing reaps it.
static bool process_alive(pid_t pid) {
    // The third field of the stat line is the state, after the pid and the name in parentheses.
    // Extraction splits at white space, so the name has to be a single word for the state to land
    // in the right string.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    // Once the process has been reaped its /proc entry is gone, the open fails and so does the
    // first extraction, which counts as not alive.
    if (!(stat >> pid_text >> name >> state)) return false;
    return state != "Z";
}

TEST(startup, starts_logs_and_stops_on_sigterm_and_sigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Each signal ends the process it is sent to, so every pass starts a broker of its own.
        broker_process broker;
        ASSERT_TRUE(broker.start());
        // The build date varies, so the start line is matched in two pieces around it. Waiting for
        // the first piece also means the signal goes out only after the broker has begun logging.
        EXPECT_TRUE(broker.wait_for_err("kestrelix version 0.12 (build date "));
        EXPECT_NE(broker.err().find(") starting"), std::string::npos);
        broker.signal(sig);
        EXPECT_EQ(broker.wait_exit(), 0);
        EXPECT_NE(broker.err().find("kestrelix version 0.12 terminating"), std::string::npos);
    }
}

TEST(startup, no_arguments_listens_on_1883_when_free) {
    // The default listener binds every address on 1883; only check when the port is free here.
    raw_client probe;
    // A successful connection here means some other server already holds the port, and the
    // connection loop below would then prove nothing about this broker.
    if (probe.connect_tcp(1883)) GTEST_SKIP() << "port 1883 is in use on this machine";
    broker_process broker;
    ASSERT_TRUE(broker.start({"", {}, true, false}));
    bool connected = false;
    // Up to 300 tries with a pause of 10 ms after each failure, so about three seconds of waiting
    // plus the time the connects take.
    for (int i = 0; i < 300 && !connected; i++) {
        connected = probe.connect_tcp(1883);
        if (!connected) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(broker.wait_for_err("Opening ipv4 listen socket on port 1883."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(startup, help_prints_usage_and_exits_1) {
    const run_result result = run_binary({"-h"});
    EXPECT_EQ(result.exit_code, 1);
    // The whole text is compared, not searched for, so any change to the usage wording has to be
    // repeated here. It is expected on standard output, while the error messages in the other
    // tests are looked for in err.
    EXPECT_EQ(result.out,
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
              "\n");
}

TEST(startup, rejected_command_lines_exit_1) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    const row rows[] = {
        {{"-p"}, "Error: -p argument given, but no port specified."},
        {{"-p", "0"}, "Error: Invalid port specified (0)."},
        {{"-c"}, "Error: -c argument given, but no config file specified."},
        {{"-x"}, "Error: Unknown option '-x'."},
        {{"-c", "/nonexistent/kestrelix.conf"}, "Error: Unable to open configuration file."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        const run_result result = run_binary(r.args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
    }
}

TEST(startup, bad_configuration_line_exits_1_after_the_readers_message) {
    // This broker is never started; it only supplies a directory and writes the configuration file
    // for run_binary.
    broker_process broker;
    broker.write_file("bad.conf", "retry_interval 0\n");
    const run_result result = run_binary({"-c", broker.path("bad.conf")});
    EXPECT_EQ(result.exit_code, 1);
    const auto reader = result.err.find("Error: Invalid retry_interval value (0).");
    const auto unable = result.err.find("Error: Unable to open configuration file.");
    ASSERT_NE(reader, std::string::npos) << result.err;
    ASSERT_NE(unable, std::string::npos) << result.err;
    // The specific message has to come first, followed by the general one that the file could not
    // be used.
    EXPECT_LT(reader, unable);
}

TEST(startup, an_invalid_boolean_exits_1) {
    struct row {
        const char *line;
        const char *message;
    };
    const row rows[] = {
        {"allow_anonymous no", "Error: Invalid allow_anonymous value (no)."},
        {"persistence yes", "Error: Invalid persistence value (yes)."},
    };
    broker_process broker;
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        broker.write_file("b.conf",
                          "listener " + std::to_string(free_port()) + " 127.0.0.1\n" + std::string(r.line) + "\n");
        const run_result result = run_binary({"-c", broker.path("b.conf")}, broker.dir, 5s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Error: Unable to open configuration file."), std::string::npos) << result.err;
    }
}

// A port meant for TLS never comes up plain: TLS lines that would leave a listener
// without TLS stop the start-up at the line that says so.
TEST(startup, tls_lines_that_make_no_tls_listener_exit_1) {
    struct row {
        const char *name;
        std::string lines;
        const char *message;
        int line;
    };
    const std::string listener = "listener " + std::to_string(free_port()) + " 127.0.0.1\n";
    const row rows[] = {
        {"above the first listener line", "certfile s.crt\nkeyfile s.key\n" + listener,
         "Error: TLS settings above the first listener line belong to the default listener", 1},
        {"a CA without certfile and keyfile", listener + "cafile ca.crt\n",
         "has TLS settings without certfile and keyfile", 2},
        {"certfile without keyfile", listener + "certfile s.crt\n", "has certfile without keyfile.", 2},
    };
    broker_process broker;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        broker.write_file("t.conf", r.lines);
        const run_result result = run_binary({"-c", broker.path("t.conf")}, broker.dir, 5s);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Error found at " + broker.path("t.conf") + ":" + std::to_string(r.line) + "."),
                  std::string::npos)
            << result.err;
    }
}

namespace {

// A broker started with -d, known by the pid its pid file gives; killed at the end.
struct daemon_broker {
    std::string pid_path;
    int port = free_port();
    pid_t pid = -1;

    // The port and the path are initialised before this body runs, so the file can name both. The
    // tests declare the broker_process first, so it outlives this object.
    explicit daemon_broker(const broker_process &broker) : pid_path(broker.path("kestrelix.pid")) {
        broker.write_file("d.conf", "listener " + std::to_string(port) + " 127.0.0.1\npid_file " + pid_path + "\n");
    }
    ~daemon_broker() {
        // The check for a positive pid matters: kill with -1 would signal every process the user
        // is allowed to signal. After a successful stop nothing is left alive to kill.
        if (pid > 0 && process_alive(pid)) kill(pid, SIGKILL);
    }

    // Starts it and waits until its pid file is written and it accepts a connection.
    bool start(const broker_process &broker) {
        // With -d the launched process exits 0 while the broker runs on in the background, so the
        // broker's pid has to come from the pid file.
        const run_result parent = run_binary({"-c", broker.path("d.conf"), "-d"}, broker.dir);
        EXPECT_EQ(parent.exit_code, 0);
        pid = written_pid();
        // The file may still be missing or empty at this point; 500 rounds of 10 ms allow it about
        // five seconds.
        for (int i = 0; i < 500 && pid <= 0; i++) {
            std::this_thread::sleep_for(10ms);
            pid = written_pid();
        }
        if (pid <= 0) return false;
        raw_client client;
        for (int i = 0; i < 300; i++) {
            if (client.connect_tcp(port)) return true;
            std::this_thread::sleep_for(10ms);
        }
        // The pid is already set here, so the destructor still kills a daemon that never accepted
        // a connection.
        return false;
    }

    pid_t written_pid() const {
        std::ifstream in(pid_path);
        pid_t written = -1;
        // A failed extraction can store 0 in the variable, so failure returns -1 explicitly.
        return in >> written ? written : -1;
    }

    // SIGTERM; true once it has ended and its pid file is gone.
    bool stop() const {
        // Call this only after start() has found a pid, because kill treats -1 as a broadcast.
        kill(pid, SIGTERM);
        for (int i = 0; i < 500; i++) {
            // Both conditions must hold in the same round: the process ended, where a zombie
            // counts as ended, and the file removed.
            if (!process_alive(pid) && !std::filesystem::exists(pid_path)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}  // namespace

TEST(startup, daemon_writes_pid_file_and_shutdown_removes_it) {
    broker_process broker;
    daemon_broker running(broker);
    ASSERT_TRUE(running.start(broker));
    EXPECT_TRUE(running.stop());
}

TEST(startup, a_failed_second_start_leaves_the_running_brokers_pid_file) {
    broker_process broker;
    daemon_broker running(broker);
    ASSERT_TRUE(running.start(broker));
    // The same configuration again, in the foreground and in the background: its
    // listener cannot open, and the file still names the broker that runs.
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "-d" : "foreground");
        std::vector<std::string> args = {"-c", broker.path("d.conf")};
        if (background) args.push_back("-d");
        const run_result second = run_binary(args, broker.dir);
        // With -d too, the launching process must itself return 1, so the failure has to reach it
        // before it exits.
        EXPECT_EQ(second.exit_code, 1);
        // A removed file would read as -1 and an overwritten one as another pid, so equality rules
        // out both.
        EXPECT_EQ(running.written_pid(), running.pid);
    }
    EXPECT_TRUE(process_alive(running.pid));
    EXPECT_TRUE(running.stop());
}
