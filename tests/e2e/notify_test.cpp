// The broker under a service manager that asked to be told (NOTIFY_SOCKET): the test
// plays the manager's datagram socket and reads what the broker says, and when.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

// The service manager's end: a datagram socket bound to a path in a fresh directory.
struct manager_socket {
    std::string dir = make_temp_dir();
    std::string path = dir + "/notify";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);

    manager_socket() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    }
    ~manager_socket() {
        ::close(fd);
        remove_tree(dir);
    }
    manager_socket(const manager_socket &) = delete;
    manager_socket &operator=(const manager_socket &) = delete;

    // The next message, or nothing within the time.
    std::optional<std::string> next(std::chrono::milliseconds timeout) const {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(got));
    }
    // The next message that is not a watchdog ping, counting the pings passed over.
    std::optional<std::string> next_state(int *pings, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const std::optional<std::string> got = next(left);
            if (!got) return std::nullopt;
            if (*got != "WATCHDOG=1") return got;
            ++*pings;
        }
        return std::nullopt;
    }
};

// Starts the broker with the manager's variables set for it alone.
bool start_managed(broker_process &broker, const manager_socket &manager, const char *watchdog_usec,
                   const char *watchdog_pid) {
    setenv("NOTIFY_SOCKET", manager.path.c_str(), 1);
    if (watchdog_usec) setenv("WATCHDOG_USEC", watchdog_usec, 1);
    if (watchdog_pid) setenv("WATCHDOG_PID", watchdog_pid, 1);
    const bool started = broker.start();
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
    return started;
}

}  // namespace

// READY=1 once the listener takes clients, RELOADING=1 (with the monotonic time the
// manager asks for) and READY=1 around a SIGHUP, STOPPING=1 at the stop, and WATCHDOG=1
// at half the interval throughout, also while nothing else happens.
TEST(notify, the_manager_hears_ready_reload_stop_and_the_watchdog) {
    manager_socket manager;
    broker_process broker;
    ASSERT_TRUE(start_managed(broker, manager, "300000", nullptr));  // a ping every 150 ms
    int pings = 0;
    EXPECT_EQ(manager.next_state(&pings), "READY=1");
    raw_client client;
    ASSERT_TRUE(client.connect_tcp(broker.port));
    EXPECT_EQ(client.mqtt_connect("managed"), 0);

    // An idle broker still pings: at least four in a second, none much closer together
    // than half the interval. The pings queued meanwhile go first, then one marks the start.
    while (manager.next(0ms)) {
    }
    ASSERT_EQ(manager.next(1s), "WATCHDOG=1");
    pings = 0;
    const auto start = std::chrono::steady_clock::now();
    auto last = start;
    std::chrono::milliseconds closest{1000};
    while (std::chrono::steady_clock::now() - start < 1s) {
        const std::optional<std::string> got = manager.next(1s);
        ASSERT_EQ(got, "WATCHDOG=1");
        const auto now = std::chrono::steady_clock::now();
        closest = std::min(closest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
        pings++;
    }
    EXPECT_GE(pings, 4);
    EXPECT_GE(closest, 100ms);

    broker.signal(SIGHUP);
    const std::optional<std::string> reloading = manager.next_state(&pings);
    ASSERT_TRUE(reloading.has_value());
    EXPECT_EQ(reloading->rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0U) << *reloading;
    EXPECT_EQ(manager.next_state(&pings), "READY=1");

    broker.signal(SIGTERM);
    EXPECT_EQ(manager.next_state(&pings), "STOPPING=1");
    EXPECT_EQ(broker.wait_exit(), 0);
}

// A watchdog meant for another process (WATCHDOG_PID) is not this broker's to feed.
TEST(notify, a_watchdog_for_another_process_gets_no_pings) {
    manager_socket manager;
    broker_process broker;
    ASSERT_TRUE(start_managed(broker, manager, "200000", "1"));
    int pings = 0;
    EXPECT_EQ(manager.next_state(&pings), "READY=1");
    EXPECT_EQ(manager.next(500ms), std::nullopt);
    EXPECT_EQ(broker.stop(), 0);
    EXPECT_EQ(manager.next_state(&pings), "STOPPING=1");
    EXPECT_EQ(pings, 0);
}
