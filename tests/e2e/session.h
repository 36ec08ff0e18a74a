// The pieces the end-to-end tests share on top of the harness and the raw client: a
// connected session with its CONNACK checked, the check of one expected packet, and a
// PINGREQ round trip that proves everything sent before it was handled.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "harness.h"
#include "raw_client.h"

namespace kx_test {

// A connected raw client with its CONNACK checked.
struct session : raw_client {
    session(const broker_process &broker, const std::string &id, bool clean = true, std::uint16_t keepalive = 60,
            const std::optional<std::string> &user = std::nullopt,
            const std::optional<std::string> &password = std::nullopt) {
        EXPECT_TRUE(connect_tcp(broker.port)) << id;
        EXPECT_EQ(mqtt_connect(id, clean, keepalive, user, password), 0) << id;
    }
};

// The next packet of the client is exactly header and body.
inline void expect_packet(raw_client &client, std::uint8_t header, const bytes &body) {
    const auto got = client.recv_packet();
    ASSERT_TRUE(got.has_value()) << "nothing came instead of header " << int(header);
    EXPECT_EQ(got->header, header);
    EXPECT_EQ(got->body, body);
}

// PINGREQ answered by PINGRESP: everything sent before it has been handled.
inline void round_trip(raw_client &client) {
    ASSERT_TRUE(client.send_packet(0xC0, {}));
    expect_packet(client, 0xD0, {});
}

// A remote broker played by the test: it listens on loopback, takes the bridge's
// connection and answers whatever the case calls for.
struct fake_remote {
    int listen_fd = -1;
    int port = 0;
    raw_client connection;

    fake_remote() {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
            listen(listen_fd, 4) == 0 && getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~fake_remote() { close(listen_fd); }
    fake_remote(const fake_remote &) = delete;
    fake_remote &operator=(const fake_remote &) = delete;

    bool accept_bridge(std::chrono::milliseconds timeout = 5s) {
        pollfd entry{listen_fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(timeout.count())) != 1) return false;
        connection.fd = accept(listen_fd, nullptr, nullptr);
        return connection.fd >= 0;
    }
};

}  // namespace kx_test
