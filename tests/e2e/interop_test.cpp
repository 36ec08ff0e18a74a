// Client libraries at their own defaults, which speak MQTT 3.1.1: Paho Python and
// MQTT.js, each driven by a script beside this file through QoS 0, 1 and 2, a retained
// message, a will and a persistent session, and each as an MQTT 5 client refused with
// a clear reason.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using namespace kx_test;

namespace {

const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();

struct script_result {
    int exit_code = -1;  // -1: killed at the deadline
    std::string out;
};

// Runs the command with its standard output and error captured, killing it at the deadline.
script_result run_script(const std::vector<std::string> &argv, std::chrono::seconds timeout) {
    script_result result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        exec_program(argv[0], {argv.begin() + 1, argv.end()});
    }
    close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd entry{fds[0], POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(fds[0], buffer, sizeof(buffer));
        if (got <= 0) break;
        result.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    // The end of its output comes a moment before the process itself ends.
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace

TEST(interop, paho_python_at_its_defaults) {
    ASSERT_EQ(access("/usr/bin/python3", X_OK), 0) << "scripts/packages.sh test installs python3";
    broker_process broker;
    // A listener without level 5, where an MQTT 5 client is refused in its own form.
    ASSERT_TRUE(broker.start("log_type notice\nprotocol_versions 3.1 3.1.1\n"));
    const auto result = run_script(
        {"/usr/bin/python3", (here / "clients" / "paho_python_check.py").string(), std::to_string(broker.port)}, 90s);
    EXPECT_EQ(result.exit_code, 0) << result.out << broker.err();
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("mqtt 5 refusal passed: Unsupported protocol version"), std::string::npos) << result.out;
    EXPECT_TRUE(broker.wait_for_err("Unsupported protocol version 5 in CONNECT from 127.0.0.1, refused."));
    EXPECT_EQ(broker.stop(), 0);
}

TEST(interop, mqttjs_at_its_defaults) {
    ASSERT_TRUE(std::filesystem::exists(here / "mqttjs" / "node_modules" / "mqtt"))
        << "scripts/packages.sh test installs MQTT.js";
    std::string node;
    for (const char *candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
        if (access(candidate, X_OK) == 0) {
            node = candidate;
            break;
        }
    }
    ASSERT_FALSE(node.empty()) << "node is not installed; scripts/packages.sh test installs it";
    broker_process broker;
    // A listener without level 5, where an MQTT 5 client is refused in its own form.
    ASSERT_TRUE(broker.start("log_type notice\nprotocol_versions 3.1 3.1.1\n"));
    const auto result =
        run_script({node, (here / "clients" / "mqttjs_check.js").string(), std::to_string(broker.port)}, 90s);
    EXPECT_EQ(result.exit_code, 0) << result.out << broker.err();
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out;
    EXPECT_TRUE(broker.wait_for_err("Unsupported protocol version 5 in CONNECT from 127.0.0.1, refused."));
    EXPECT_EQ(broker.stop(), 0);
}
