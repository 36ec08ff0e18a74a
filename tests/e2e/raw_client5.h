// Level-5 packets for the raw client: property blocks, CONNECT and PUBLISH with
// properties, and their parsers. Written from the protocol, independently of the
// broker's own codec, so a test can state bytes exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "harness.h"
#include "raw_client.h"

namespace kx_test {

inline bytes vbi(std::uint32_t value) {
    bytes out;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
    return out;
}

inline bytes u32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// A property block: its length, then the properties as given.
inline bytes props(const bytes &properties) {
    return cat({vbi(static_cast<std::uint32_t>(properties.size())), properties});
}

// One property of each wire type.
inline bytes prop_byte(std::uint8_t id, std::uint8_t value) { return {id, value}; }
inline bytes prop_u16(std::uint8_t id, std::uint16_t value) { return cat({{id}, u16(value)}); }
inline bytes prop_u32(std::uint8_t id, std::uint32_t value) { return cat({{id}, u32(value)}); }
inline bytes prop_vbi(std::uint8_t id, std::uint32_t value) { return cat({{id}, vbi(value)}); }
inline bytes prop_str(std::uint8_t id, const std::string &text) { return cat({{id}, str(text)}); }
inline bytes prop_pair(const std::string &name, const std::string &value) {
    return cat({{0x26}, str(name), str(value)});
}

// A level-5 CONNECT body: "MQTT" 5, flags, keepalive, properties, identifier; the
// will, user name and password follow when their flags ask, from `rest`.
inline bytes connect5_body(const std::string &client_id, std::uint8_t flags, std::uint16_t keepalive,
                           const bytes &properties = {}, const bytes &rest = {}) {
    return cat({str("MQTT"), {5, flags}, u16(keepalive), props(properties), str(client_id), rest});
}

// A parsed level-5 CONNACK.
struct connack5 {
    bool session_present = false;
    std::uint8_t reason = 0xFF;
    bytes properties;  // the block without its length
};

inline std::optional<connack5> parse_connack5(const packet &p) {
    if (p.header != 0x20 || p.body.size() < 3) return std::nullopt;
    connack5 out;
    out.session_present = p.body[0] & 1;
    out.reason = p.body[1];
    std::size_t at = 2;
    std::uint32_t length = 0;
    for (int shift = 0; at < p.body.size(); shift += 7) {
        const std::uint8_t byte = p.body[at++];
        length |= std::uint32_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) break;
    }
    if (at + length != p.body.size()) return std::nullopt;
    out.properties.assign(p.body.begin() + static_cast<long>(at), p.body.end());
    return out;
}

// A parsed level-5 PUBLISH.
struct publication5 {
    bool dup = false;
    int qos = 0;
    bool retain = false;
    std::string topic;
    std::uint16_t mid = 0;
    bytes properties;  // the block without its length
    std::string payload;
};

inline std::optional<publication5> parse_publish5(const packet &p) {
    if (p.type() != 0x30) return std::nullopt;
    publication5 out;
    out.dup = p.header & 0x08;
    out.qos = (p.header >> 1) & 3;
    out.retain = p.header & 1;
    if (p.body.size() < 2) return std::nullopt;
    const std::size_t topic_length = p.mid_at(0);
    std::size_t at = 2 + topic_length;
    if (at > p.body.size()) return std::nullopt;
    out.topic.assign(p.body.begin() + 2, p.body.begin() + static_cast<long>(at));
    if (out.qos > 0) {
        if (at + 2 > p.body.size()) return std::nullopt;
        out.mid = p.mid_at(at);
        at += 2;
    }
    std::uint32_t length = 0;
    for (int shift = 0;; shift += 7) {
        if (at >= p.body.size()) return std::nullopt;
        const std::uint8_t byte = p.body[at++];
        length |= std::uint32_t{byte & 0x7Fu} << shift;
        if (!(byte & 0x80)) break;
    }
    if (at + length > p.body.size()) return std::nullopt;
    out.properties.assign(p.body.begin() + static_cast<long>(at), p.body.begin() + static_cast<long>(at + length));
    out.payload.assign(p.body.begin() + static_cast<long>(at + length), p.body.end());
    return out;
}

// A level-5 PUBLISH body: topic, identifier when qos > 0, properties, payload.
inline bytes publish5_body(const std::string &topic, int qos, std::uint16_t mid, const bytes &properties,
                           const std::string &payload) {
    bytes body = str(topic);
    if (qos > 0) body = cat({body, u16(mid)});
    return cat({body, props(properties), bytes(payload.begin(), payload.end())});
}

// A connected level-5 raw client with its CONNACK kept.
struct session5 : raw_client {
    connack5 connack;
    session5(const broker_process &broker, const std::string &id, std::uint8_t flags = 0x02,
             const bytes &properties = {}, std::uint16_t keepalive = 60, const bytes &rest = {}) {
        EXPECT_TRUE(connect_tcp(broker.port)) << id;
        EXPECT_TRUE(send_packet(0x10, connect5_body(id, flags, keepalive, properties, rest))) << id;
        const auto reply = recv_packet();
        EXPECT_TRUE(reply.has_value()) << id << ": no CONNACK";
        if (!reply) return;
        const auto parsed = parse_connack5(*reply);
        EXPECT_TRUE(parsed.has_value()) << id << ": not a level-5 CONNACK";
        if (parsed) connack = *parsed;
    }
};

// The body of a broker's DISCONNECT that gives its reason in words: the code, then a
// property block of exactly one Reason String. Returns the code, or -1 when the body
// is not of that shape.
inline int reason_with_words(const std::vector<std::uint8_t> &body) {
    if (body.size() < 5 || body[1] != body.size() - 2 || body[2] != 0x1F) return -1;
    const std::size_t length = (std::size_t{body[3]} << 8) | body[4];
    return length > 0 && 5 + length == body.size() ? body[0] : -1;
}

}  // namespace kx_test
