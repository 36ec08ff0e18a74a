// The metrics endpoint of a "protocol http" listener: what it answers by hand, that
// promtool finds its exposition clean, and that a real Prometheus scrapes it and reads
// back a counter the test moved.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "harness.h"
#include "raw_client.h"

using namespace kx_test;

namespace {

// Sends request to 127.0.0.1:port and reads until the server closes; empty when the
// connection fails.
std::string http_exchange(int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval patience{5, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string get(int port, const std::string &path) {
    return http_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string body_of(const std::string &answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

// A broker with its MQTT listener and a metrics listener on 127.0.0.1.
struct metrics_broker {
    broker_process broker;
    int metrics_port = free_port();
    bool start() { return broker.start("listener " + std::to_string(metrics_port) + " 127.0.0.1\nprotocol http\n"); }
};

// Moves the received counter by n publications, and the CONNECT and DISCONNECT around them.
void publish_n(const broker_process &broker, int n) {
    raw_client pub;
    ASSERT_TRUE(pub.connect_tcp(broker.port));
    ASSERT_EQ(pub.mqtt_connect("metered"), 0);
    for (int i = 0; i < n; i++)
        ASSERT_TRUE(pub.publish("m/" + std::to_string(i), "x"));
    ASSERT_TRUE(pub.send_packet(0xE0, {}));  // DISCONNECT
}

}  // namespace

// GET /metrics and /healthz answer; any other path is 404, any other method 405 with
// Allow, an endless request 431; every answer closes its connection.
TEST(metrics, the_endpoint_answers_its_two_paths_and_refuses_the_rest) {
    metrics_broker m;
    ASSERT_TRUE(m.start());
    publish_n(m.broker, 3);

    const std::string metrics = get(m.metrics_port, "/metrics");
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << metrics;
    EXPECT_NE(metrics.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const std::string body = body_of(metrics);
    EXPECT_NE(body.find("# TYPE kestrelix_packets_received_total counter\nkestrelix_packets_received_total 5\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("kestrelix_listener_connections{port=\"" + std::to_string(m.broker.port) +
                        "\",address=\"127.0.0.1\"} "),
              std::string::npos)
        << body;
    EXPECT_TRUE(std::regex_search(body, std::regex("\nkestrelix_resident_memory_bytes [1-9][0-9]*\n"))) << body;
    const std::size_t length = std::stoul(metrics.substr(metrics.find("Content-Length: ") + 16));
    EXPECT_EQ(length, body.size());

    // promtool, Prometheus's own checker, finds nothing to say about it.
    const run_result checked = run_program("/usr/bin/promtool", {"check", "metrics"}, m.broker.dir, body);
    EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

    struct row {
        const char *name;
        std::string request;
        const char *status;
    };
    const row rows[] = {
        {"health", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"another path", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"another method", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"a request without end", "GET /metrics HTTP/1.1\r\nX: " + std::string(2000, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string answer = http_exchange(m.metrics_port, r.request);
        EXPECT_EQ(answer.rfind(r.status, 0), 0U) << answer;
    }
    EXPECT_EQ(body_of(get(m.metrics_port, "/healthz")), "ok\n");
    EXPECT_NE(http_exchange(m.metrics_port, "POST / HTTP/1.1\r\n\r\n").find("\r\nAllow: GET\r\n"), std::string::npos);
    // The MQTT side goes on, and the endpoint made no clients.
    EXPECT_NE(body_of(get(m.metrics_port, "/metrics")).find("\nkestrelix_clients_connected 0\n"), std::string::npos);
    EXPECT_EQ(m.broker.stop(), 0);
}

// Prometheus itself, on loopback ports of its own: the target comes up and a counter
// the test moved reads back through the query API.
TEST(metrics, a_real_prometheus_scrapes_the_broker_slow) {
    ASSERT_EQ(access("/usr/bin/prometheus", X_OK), 0) << "scripts/packages.sh test installs prometheus";
    metrics_broker m;
    ASSERT_TRUE(m.start());
    publish_n(m.broker, 7);

    const std::string dir = make_temp_dir();
    const int web_port = free_port();
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 900ms\n"
                                           << "scrape_configs:\n  - job_name: kestrelix\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << m.metrics_port << "']\n";
    const pid_t prometheus = fork();
    ASSERT_GE(prometheus, 0);
    if (prometheus == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        exec_program("/usr/bin/prometheus",
                     {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                      "--web.listen-address=127.0.0.1:" + std::to_string(web_port)});
    }
    // Up to half a minute for Prometheus to start and scrape twice.
    std::string value;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const std::regex counter(R"re("value":\[[0-9.]+,"([0-9]+)"\])re");
    while (value.empty() && std::chrono::steady_clock::now() < deadline) {
        const std::string targets = body_of(get(web_port, "/api/v1/targets"));
        if (targets.find("\"health\":\"up\"") != std::string::npos) {
            const std::string query = body_of(get(web_port, "/api/v1/query?query=kestrelix_packets_received_total"));
            std::smatch found;
            if (std::regex_search(query, found, counter)) value = found[1];
        }
        if (value.empty()) std::this_thread::sleep_for(200ms);
    }
    kill(prometheus, SIGKILL);
    waitpid(prometheus, nullptr, 0);
    remove_tree(dir);
    EXPECT_EQ(value, "9");  // CONNECT, 7 PUBLISH, DISCONNECT
    EXPECT_EQ(m.broker.stop(), 0);
}
