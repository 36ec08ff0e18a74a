// MQTT 5.0 properties: the reader that checks a property block against the packet it
// stands in, and the writers that lay properties down in an outgoing packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "krex.h"

// Property identifiers, each one byte on the wire.
enum : std::uint8_t {
    prop_payload_format = 0x01,
    prop_message_expiry = 0x02,
    prop_content_type = 0x03,
    prop_response_topic = 0x08,
    prop_correlation_data = 0x09,
    prop_subscription_id = 0x0B,
    prop_session_expiry = 0x11,
    prop_assigned_client_id = 0x12,
    prop_server_keepalive = 0x13,
    prop_auth_method = 0x15,
    prop_auth_data = 0x16,
    prop_request_problem = 0x17,
    prop_will_delay = 0x18,
    prop_request_response = 0x19,
    prop_response_info = 0x1A,
    prop_server_reference = 0x1C,
    prop_reason_string = 0x1F,
    prop_receive_maximum = 0x21,
    prop_topic_alias_maximum = 0x22,
    prop_topic_alias = 0x23,
    prop_maximum_qos = 0x24,
    prop_retain_available = 0x25,
    prop_user_property = 0x26,
    prop_maximum_packet_size = 0x27,
    prop_wildcard_available = 0x28,
    prop_subscription_id_available = 0x29,
    prop_shared_available = 0x2A,
};

// Reason codes the broker sends or reads.
enum : std::uint8_t {
    rs_success = 0x00,
    rs_granted_qos1 = 0x01,
    rs_granted_qos2 = 0x02,
    rs_disconnect_with_will = 0x04,
    rs_no_matching_subscribers = 0x10,
    rs_no_subscription_existed = 0x11,
    rs_unspecified = 0x80,
    rs_malformed = 0x81,
    rs_protocol_error = 0x82,
    rs_implementation = 0x83,
    rs_unsupported_version = 0x84,
    rs_client_id_invalid = 0x85,
    rs_bad_credentials = 0x86,
    rs_not_authorized = 0x87,
    rs_server_unavailable = 0x88,
    rs_server_busy = 0x89,
    rs_shutting_down = 0x8B,
    rs_bad_auth_method = 0x8C,
    rs_keepalive_timeout = 0x8D,
    rs_session_taken_over = 0x8E,
    rs_filter_invalid = 0x8F,
    rs_topic_invalid = 0x90,
    rs_mid_in_use = 0x91,
    rs_mid_not_found = 0x92,
    rs_receive_maximum_exceeded = 0x93,
    rs_topic_alias_invalid = 0x94,
    rs_packet_too_large = 0x95,
    rs_quota_exceeded = 0x97,
    rs_administrative = 0x98,
    rs_payload_format_invalid = 0x99,
    rs_retain_not_supported = 0x9A,
    rs_qos_not_supported = 0x9B,
    rs_shared_not_supported = 0x9E,
    rs_subscription_ids_not_supported = 0xA1,
    rs_wildcards_not_supported = 0xA2,
};

// Which packet a property block belongs to: each allows its own identifiers.
enum prop_block : std::uint8_t {
    pb_connect = 0,
    pb_will,
    pb_connack,
    pb_publish,
    pb_ack,  // PUBACK, PUBREC, PUBREL and PUBCOMP
    pb_subscribe,
    pb_suback,
    pb_unsubscribe,
    pb_unsuback,
    pb_disconnect,
    pb_auth,
};

// Bytes of a property inside the packet that was read: valid while the packet is.
struct prop_span {
    const std::uint8_t *data;  // null when the property is absent
    std::uint16_t length;
};

// A property block as read: the values of the properties it carries, and which they
// are. Strings and binary data point into the packet; nothing is allocated.
struct mqtt5_properties {
    std::uint64_t present;      // bit n: identifier n was in the block
    const std::uint8_t *block;  // the properties' bytes, after the length
    std::uint32_t block_length;
    std::uint8_t payload_format;
    std::uint8_t request_problem;  // 1 when absent
    std::uint8_t request_response;
    std::uint8_t maximum_qos;                // 2 when absent
    std::uint8_t retain_available;           // 1 when absent
    std::uint8_t wildcard_available;         // 1 when absent
    std::uint8_t subscription_id_available;  // 1 when absent
    std::uint8_t shared_available;           // 1 when absent
    std::uint16_t receive_maximum;           // 65535 when absent
    std::uint16_t topic_alias_maximum;
    std::uint16_t topic_alias;
    std::uint16_t server_keepalive;
    std::uint32_t message_expiry;
    std::uint32_t session_expiry;
    std::uint32_t will_delay;
    std::uint32_t maximum_packet_size;  // 0 when absent: no limit
    std::uint32_t subscription_id;      // the first one
    std::uint32_t user_property_count;
    prop_span content_type;
    prop_span response_topic;
    prop_span correlation_data;
    prop_span assigned_client_id;
    prop_span auth_method;
    prop_span auth_data;
    prop_span response_info;
    prop_span server_reference;
    prop_span reason_string;
};

inline bool kx_prop_has(const mqtt5_properties &props, std::uint8_t id) { return (props.present >> id) & 1u; }

// Reads a Variable Byte Integer at packet->pos within the body: the fewest bytes, at
// most four. rc_protocol for a malformed or cut one, with pos unchanged.
[[nodiscard]] int kx_read_vbi(packet_buffer *packet, std::uint32_t *value);

// Reads the property block at packet->pos: its length first, checked against what the
// body still holds before anything else, then every property, checked against the
// packet it stands in. On success pos is past the block. Otherwise rc_protocol with
// *reason the code the connection ends with (rs_malformed: cannot be parsed, or an
// identifier this packet does not carry; rs_protocol_error: a value that breaks a rule,
// a property given twice) and *rule the rule in words.
[[nodiscard]] int kx_props_read(packet_buffer *packet, prop_block where, mqtt5_properties *props, std::uint8_t *reason,
                                const char **rule);

// Copies the properties of a publication that go to its subscribers unaltered (payload
// format, content type, response topic, correlation data and user properties, in the
// order received) from a block read by kx_props_read to out, which has room for
// block_length bytes. Returns the bytes written.
std::uint32_t kx_props_copy_forwarded(const std::uint8_t *block, std::uint32_t block_length, std::uint8_t *out);

// ---- writing -------------------------------------------------------------------

// Bytes a Variable Byte Integer of value takes: 1 to 4.
inline std::uint32_t kx_vbi_size(std::uint32_t value) {
    return value < 128u ? 1u : value < 16384u ? 2u : value < 2097152u ? 3u : 4u;
}
// Lays value down at out as a Variable Byte Integer, the form of the remaining length
// too, in the fewest bytes; returns how many (value at most 268,435,455).
inline std::uint32_t kx_vbi_encode(std::uint8_t *out, std::uint32_t value) {
    std::uint32_t count = 0;
    do {
        std::uint8_t digit = value & 0x7F;
        value >>= 7;
        if (value) digit |= 0x80;
        out[count++] = digit;
    } while (value);
    return count;
}
// The writers below assume the packet was sized for what they lay down, as every
// builder sizes its packet exactly.
void kx_write_vbi(packet_buffer *packet, std::uint32_t value);
void kx_write_prop_byte(packet_buffer *packet, std::uint8_t id, std::uint8_t value);
void kx_write_prop_u16(packet_buffer *packet, std::uint8_t id, std::uint16_t value);
void kx_write_prop_u32(packet_buffer *packet, std::uint8_t id, std::uint32_t value);
void kx_write_prop_vbi(packet_buffer *packet, std::uint8_t id, std::uint32_t value);
// A UTF-8 string or binary data property; length at most 65535.
void kx_write_prop_bytes(packet_buffer *packet, std::uint8_t id, const void *bytes, std::uint16_t length);
// The sizes of the properties those writers lay down.
inline constexpr std::uint32_t kx_prop_byte_size = 2;
inline constexpr std::uint32_t kx_prop_u16_size = 3;
inline constexpr std::uint32_t kx_prop_u32_size = 5;
inline std::uint32_t kx_prop_vbi_size(std::uint32_t value) { return 1 + kx_vbi_size(value); }
inline std::uint32_t kx_prop_bytes_size(std::uint32_t length) { return 3 + length; }
