// A small MQTT 3.1 client that speaks raw bytes, for byte-exact checks. The packet
// helpers below are written from the protocol, independently of the broker's builders.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx_test {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

struct packet {
    std::uint8_t header = 0;
    bytes body;
    std::uint8_t type() const { return header & 0xF0; }
    std::uint16_t mid_at(std::size_t offset) const {
        return static_cast<std::uint16_t>((body.at(offset) << 8) | body.at(offset + 1));
    }
};

// Parsed PUBLISH.
struct publication {
    bool dup = false;
    int qos = 0;
    bool retain = false;
    std::string topic;
    std::uint16_t mid = 0;
    std::string payload;
};
std::optional<publication> parse_publish(const packet &p);

struct raw_client {
    int fd = -1;
    raw_client() = default;
    ~raw_client();
    raw_client(const raw_client &) = delete;
    raw_client &operator=(const raw_client &) = delete;

    // receive_buffer, when not 0, is set before the connection exists, so that the window
    // the broker sees stays small and what it sends piles up in its queue once this stops reading.
    bool connect_tcp(int port, const char *host = "127.0.0.1", int receive_buffer = 0);
    bool send(const bytes &data) const;
    bool send_packet(std::uint8_t header, const bytes &body) const;
    // The next whole packet, or nothing at the deadline or when the peer closed.
    std::optional<packet> recv_packet(std::chrono::milliseconds timeout = 3s);
    // True when the broker closes the connection before the deadline (pending bytes are skipped).
    bool wait_closed(std::chrono::milliseconds timeout = 3s);
    // True when nothing arrives within the time.
    bool silent_for(std::chrono::milliseconds time);
    void close_now();

    // CONNECT + CONNACK in one: the return code, or -1 when none came.
    int mqtt_connect(const std::string &client_id, bool clean_session = true, std::uint16_t keepalive = 60,
                     const std::optional<std::string> &user = std::nullopt,
                     const std::optional<std::string> &password = std::nullopt);
    // SUBSCRIBE with one filter and wait for the SUBACK; the granted QoS or -1.
    int subscribe(const std::string &filter, int qos, std::uint16_t mid = 1);
    bool publish(const std::string &topic, const std::string &payload, int qos = 0, std::uint16_t mid = 0,
                 bool retain = false, bool dup = false) const;
    // Waits for the next PUBLISH, skipping nothing: any other packet first is a failure.
    std::optional<publication> recv_publish(std::chrono::milliseconds timeout = 3s);

  private:
    bytes pending_;
};

bytes encode_length(std::uint32_t length);
bytes str(const std::string &text);  // 16-bit length + bytes
bytes u16(std::uint16_t value);
bytes cat(std::initializer_list<bytes> parts);
bytes connect_body(const std::string &client_id, std::uint8_t flags, std::uint16_t keepalive,
                   const std::string &protocol = "MQIsdp", std::uint8_t version = 3);

}  // namespace kx_test
