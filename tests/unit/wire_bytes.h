// PUBLISH packets as the wire carries them, written from the protocol rather than with
// the broker's own builders, for the tests that compare what a connection sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx_wire {

// A PUBLISH without DUP or RETAIN; QoS 1 and 2 ones carry mid.
inline std::vector<std::uint8_t> publish(int qos, const std::string &topic, const std::string &payload,
                                         std::uint16_t mid = 1) {
    const std::size_t body = 2 + topic.size() + (qos ? 2 : 0) + payload.size();
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(0x30 | qos << 1)};
    for (std::size_t left = body;;) {
        const auto digit = static_cast<std::uint8_t>(left % 128);
        left /= 128;
        out.push_back(left ? digit | 0x80 : digit);
        if (!left) break;
    }
    out.push_back(static_cast<std::uint8_t>(topic.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(topic.size() & 0xFF));
    out.insert(out.end(), topic.begin(), topic.end());
    if (qos) out.insert(out.end(), {static_cast<std::uint8_t>(mid >> 8), static_cast<std::uint8_t>(mid & 0xFF)});
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace kx_wire
