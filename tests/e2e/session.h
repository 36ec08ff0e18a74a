// The pieces the end-to-end tests share on top of the harness and the raw client: a
// connected session with its CONNACK checked, the check of one expected packet, and a
// PINGREQ round trip that proves everything sent before it was handled.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace kx_test
