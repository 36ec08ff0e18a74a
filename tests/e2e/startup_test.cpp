// Start-up and shutdown of the real binary: the start and stop lines, exit codes,
// the usage text, a rejected configuration and the pid file of a daemon.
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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_text, name, state;
    if (!(stat >> pid_text >> name >> state)) return false;
    return state != "Z";
}

TEST(startup, starts_logs_and_stops_on_sigterm_and_sigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        broker_process broker;
        ASSERT_TRUE(broker.start());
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
    if (probe.connect_tcp(1883)) GTEST_SKIP() << "port 1883 is in use on this machine";
    broker_process broker;
    ASSERT_TRUE(broker.start({"", {}, true, false}));
    bool connected = false;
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
    EXPECT_EQ(result.out,
              "kestrelix is an MQTT v3.1 broker.\n"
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
    broker_process broker;
    broker.write_file("bad.conf", "retry_interval 0\n");
    const run_result result = run_binary({"-c", broker.path("bad.conf")});
    EXPECT_EQ(result.exit_code, 1);
    const auto reader = result.err.find("Error: Invalid retry_interval value (0).");
    const auto unable = result.err.find("Error: Unable to open configuration file.");
    ASSERT_NE(reader, std::string::npos) << result.err;
    ASSERT_NE(unable, std::string::npos) << result.err;
    EXPECT_LT(reader, unable);
}

TEST(startup, daemon_writes_pid_file_and_shutdown_removes_it) {
    broker_process broker;
    const std::string pid_path = broker.path("kestrelix.pid");
    const int port = free_port();
    broker.write_file("d.conf", "listener " + std::to_string(port) + " 127.0.0.1\npid_file " + pid_path + "\n");
    const run_result parent = run_binary({"-c", broker.path("d.conf"), "-d"}, broker.dir);
    EXPECT_EQ(parent.exit_code, 0);
    pid_t daemon_pid = -1;
    for (int i = 0; i < 500 && daemon_pid <= 0; i++) {
        std::ifstream in(pid_path);
        if (!(in >> daemon_pid)) {
            daemon_pid = -1;
            std::this_thread::sleep_for(10ms);
        }
    }
    ASSERT_GT(daemon_pid, 0);
    raw_client client;
    bool connected = false;
    for (int i = 0; i < 300 && !connected; i++) {
        connected = client.connect_tcp(port);
        if (!connected) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(connected);
    kill(daemon_pid, SIGTERM);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; i++) {
        gone = !process_alive(daemon_pid) && !std::filesystem::exists(pid_path);
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    if (!gone) kill(daemon_pid, SIGKILL);
    EXPECT_TRUE(gone);
}
