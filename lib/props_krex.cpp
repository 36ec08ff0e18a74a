// MQTT 5.0 properties: one table says what each identifier is and where it may stand,
// and the reader checks every block against it before the handlers see a value.
#include "props_krex.h"

#include <cstring>

#include "net_krex.h"
#include "util_krex.h"

namespace {

// Checks and decodes the MQTT 5.0 properties of an incoming packet, and lays down those of an
// outgoing one. The table kinds drives the reading: kx_props_read decodes the block length, then
// for each identifier looks up its type and permitted packets, has value_length measure the value
// inside the block, and stores it in mqtt5_properties. kx_props_copy_forwarded walks the same
// bytes again by the same table but tests nothing, so it depends on kx_props_read having accepted
// the block. The kx_write_ functions do not consult the table; they append to a packet that
// already has room.
enum prop_type : std::uint8_t {
    pt_none = 0,  // not a property identifier
    pt_byte,
    pt_u16,
    pt_u32,
    pt_vbi,
    pt_string,
    pt_binary,
    pt_pair,
};

// Turns a block kind into its bit in prop_kind::blocks, so that one AND tells whether an
// identifier may stand there. pb_auth is 10 and gives 0x0400; sixteen bits have room for block
// kinds up to 15.
constexpr std::uint16_t in(prop_block block) { return static_cast<std::uint16_t>(1u << block); }

struct prop_kind {
    prop_type type;
    std::uint16_t blocks;  // in() bits of the blocks that may carry it
};

// Indexed by identifier; an identifier past the end or of type pt_none is unknown.
constexpr prop_kind kinds[] = {
    /* 0x00 */ {pt_none, 0},
    /* 0x01 payload format */ {pt_byte, in(pb_publish) | in(pb_will)},
    /* 0x02 message expiry */ {pt_u32, in(pb_publish) | in(pb_will)},
    /* 0x03 content type */ {pt_string, in(pb_publish) | in(pb_will)},
    {pt_none, 0},
    {pt_none, 0},
    {pt_none, 0},
    {pt_none, 0},
    /* 0x08 response topic */ {pt_string, in(pb_publish) | in(pb_will)},
    /* 0x09 correlation data */ {pt_binary, in(pb_publish) | in(pb_will)},
    {pt_none, 0},
    /* 0x0B subscription id */ {pt_vbi, in(pb_publish) | in(pb_subscribe)},
    {pt_none, 0},
    {pt_none, 0},
    {pt_none, 0},
    {pt_none, 0},
    {pt_none, 0},
    /* 0x11 session expiry */ {pt_u32, in(pb_connect) | in(pb_connack) | in(pb_disconnect)},
    /* 0x12 assigned client id */ {pt_string, in(pb_connack)},
    /* 0x13 server keepalive */ {pt_u16, in(pb_connack)},
    {pt_none, 0},
    /* 0x15 auth method */ {pt_string, in(pb_connect) | in(pb_connack) | in(pb_auth)},
    /* 0x16 auth data */ {pt_binary, in(pb_connect) | in(pb_connack) | in(pb_auth)},
    /* 0x17 request problem */ {pt_byte, in(pb_connect)},
    /* 0x18 will delay */ {pt_u32, in(pb_will)},
    /* 0x19 request response */ {pt_byte, in(pb_connect)},
    /* 0x1A response info */ {pt_string, in(pb_connack)},
    {pt_none, 0},
    /* 0x1C server reference */ {pt_string, in(pb_connack) | in(pb_disconnect)},
    {pt_none, 0},
    {pt_none, 0},
    /* 0x1F reason string */
    {pt_string, in(pb_connack) | in(pb_ack) | in(pb_suback) | in(pb_unsuback) | in(pb_disconnect) | in(pb_auth)},
    {pt_none, 0},
    /* 0x21 receive maximum */ {pt_u16, in(pb_connect) | in(pb_connack)},
    /* 0x22 topic alias maximum */ {pt_u16, in(pb_connect) | in(pb_connack)},
    /* 0x23 topic alias */ {pt_u16, in(pb_publish)},
    /* 0x24 maximum qos */ {pt_byte, in(pb_connack)},
    /* 0x25 retain available */ {pt_byte, in(pb_connack)},
    /* 0x26 user property */
    {pt_pair, in(pb_connect) | in(pb_connack) | in(pb_publish) | in(pb_will) | in(pb_ack) | in(pb_subscribe) |
                  in(pb_suback) | in(pb_unsubscribe) | in(pb_unsuback) | in(pb_disconnect) | in(pb_auth)},
    /* 0x27 maximum packet size */ {pt_u32, in(pb_connect) | in(pb_connack)},
    /* 0x28 wildcard available */ {pt_byte, in(pb_connack)},
    /* 0x29 subscription id available */ {pt_byte, in(pb_connack)},
    /* 0x2A shared available */ {pt_byte, in(pb_connack)},
};
constexpr std::size_t kind_count = sizeof(kinds) / sizeof(kinds[0]);
// Rows are found by position, so a dropped or extra filler row would shift the meaning of the
// identifiers after it. The count catches that (0x2A + 1 = 43 rows), but not two rows in the wrong
// order.
static_assert(kind_count == prop_shared_available + 1u);

// One failure of the reader: the code and the rule, then rc_protocol.
int refuse(std::uint8_t code, const char *text, std::uint8_t *reason, const char **rule) {
    *reason = code;
    *rule = text;
    // Returned from here so that a caller can fill both outputs and leave in one statement. *rule
    // keeps the pointer itself, so text has to outlive the call, as the string literals passed in
    // this file do.
    return rc_protocol;
}

// Big-endian, as MQTT sends integers: 0x01 0x2C gives 300. The caller must already know that two
// bytes are there.
std::uint32_t get_u16(const std::uint8_t *at) { return std::uint32_t{at[0]} << 8 | at[1]; }

// Each byte is widened to 32 bits unsigned before its shift; a plain byte would become a signed
// int, and a first byte of 0x80 or more would be shifted into its sign. Four bytes must be
// present.
std::uint32_t get_u32(const std::uint8_t *at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// A VBI in [at, end): its value and length, or 0 for a malformed or cut one.
std::uint32_t decode_vbi(const std::uint8_t *at, const std::uint8_t *end, std::uint32_t *value) {
    // *value is written on success alone, so a caller must look at the returned length first.
    std::uint32_t result = 0;
    for (std::uint32_t i = 0; i < 4; i++) {
        // Tested before the read: an integer whose last byte still announces another one may end
        // exactly at end.
        if (at + i >= end) return 0;
        const std::uint8_t byte = at[i];
        // Seven bits a byte, lowest group first: 0x80 0x01 gives 0 | 1 << 7 = 128. Four groups
        // reach 268,435,455, so the shift stays within 32 bits.
        result |= std::uint32_t{byte & 0x7Fu} << (7 * i);
        if (!(byte & 0x80)) {
            // The fewest bytes: a last byte of 0 after the first is an overlong form.
            if (i > 0 && byte == 0) return 0;
            *value = result;
            return i + 1;
        }
    }
    // Four bytes were read and the fourth still had its continuation bit set.
    return 0;
}

// The value of one property of the given type at [at, end): its length, or 0 when it
// does not fit. A string or binary value comes into *span.
std::uint32_t value_length(prop_type type, const std::uint8_t *at, const std::uint8_t *end, prop_span *span) {
    // at must not lie past end, or the difference would turn into a huge unsigned room.
    const auto room = static_cast<std::size_t>(end - at);
    switch (type) {
        // 0 can stand for failure because even the shortest valid value takes a byte, and an empty
        // string still takes the two of its length.
        case pt_byte: return room >= 1 ? 1 : 0;
        case pt_u16: return room >= 2 ? 2 : 0;
        case pt_u32: return room >= 4 ? 4 : 0;
        case pt_vbi: {
            std::uint32_t ignored;
            // Just the length matters here; kx_props_read decodes the number itself once the
            // property has been accepted.
            return decode_vbi(at, end, &ignored);
        }
        case pt_string:
        case pt_binary: {
            // Has to come before the subtraction below, which would wrap for a room of 0 or 1.
            if (room < 2) return 0;
            const std::uint32_t length = get_u16(at);
            // With the bytes 00 05 61 62, room is 4 and length 5: two bytes remain where five are
            // announced, so the value is refused.
            if (room - 2 < length) return 0;
            *span = {at + 2, static_cast<std::uint16_t>(length)};
            return 2 + length;
        }
        case pt_pair: {
            prop_span name{};
            prop_span text{};
            // A pair is two strings back to back, each measured by this same function. *span is
            // left alone, since one span cannot describe both halves.
            const std::uint32_t first = value_length(pt_string, at, end, &name);
            if (first == 0) return 0;
            // The second string starts where the first ended, and first has been shown to fit, so
            // at + first is at most end.
            const std::uint32_t second = value_length(pt_string, at + first, end, &text);
            if (second == 0) return 0;
            // Both halves are checked here because the caller gets no span for a pair and so
            // cannot check them as it does a single string.
            if (!kx_utf8_clean(reinterpret_cast<const char *>(name.data), name.length) ||
                !kx_utf8_clean(reinterpret_cast<const char *>(text.data), text.length)) {
                return 0;
            }
            // The name "a" with the text "b" takes 3 + 3 = 6 bytes; two empty strings take 4.
            return first + second;
        }
        case pt_none: break;
    }
    return 0;
}

// A byte property that may only be 0 or 1.
bool is_flag(std::uint8_t value) { return value <= 1; }

}  // namespace

int kx_read_vbi(packet_buffer *packet, std::uint32_t *value) {
    KX_ASSERT(packet);
    // Keeps the distance from pos to the end of the body from going negative in what follows.
    if (packet->pos > packet->body_length) return rc_protocol;
    const std::uint8_t *at = packet->buffer + packet->pos;
    // In a packet being read, buffer starts with the body, so body_length marks its end. A packet
    // built by kx_packet_start differs: there the fixed header comes first in buffer.
    const std::uint32_t used = decode_vbi(at, packet->buffer + packet->body_length, value);
    if (used == 0) return rc_protocol;
    packet->pos += used;
    return rc_success;
}

int kx_props_read(packet_buffer *packet, prop_block where, mqtt5_properties *props, std::uint8_t *reason,
                  const char **rule) {
    KX_ASSERT(packet && props && reason && rule);
    *props = {};
    // These follow the zeroing because absence means something other than 0 for them. A
    // maximum_qos of 2 can come from this default alone, as the property itself is held to 0 or 1.
    // On a failure props may be partly filled, so its values count only after rc_success.
    props->request_problem = 1;
    props->maximum_qos = 2;
    props->retain_available = 1;
    props->wildcard_available = 1;
    props->subscription_id_available = 1;
    props->shared_available = 1;
    props->receive_maximum = 65535;
    std::uint32_t length;
    // Remembered so that a refusal can put pos back in front of the length, whatever has been read
    // by then.
    const std::uint32_t start = packet->pos;
    // No reset of pos is needed on this path, as kx_read_vbi moves it on success alone.
    if (kx_read_vbi(packet, &length) != rc_success) {
        return refuse(rs_malformed, "property length is not a valid variable byte integer", reason, rule);
    }
    // The length is checked against the body before anything is read or taken for it.
    if (length > packet->body_length - packet->pos) {
        // The subtraction in the condition cannot wrap: a successful kx_read_vbi leaves pos within
        // the body.
        packet->pos = start;
        return refuse(rs_malformed, "property length past the end of the packet", reason, rule);
    }
    const std::uint8_t *at = packet->buffer + packet->pos;
    const std::uint8_t *const end = at + length;
    // Kept so that a handler can go back to the raw bytes, which is how user properties and
    // repeated subscription identifiers remain reachable.
    props->block = at;
    props->block_length = length;
    auto fail = [&](std::uint8_t code, const char *text) {
        packet->pos = start;
        return refuse(code, text, reason, rule);
    };
    // Both the identifier and its value are bounded by end rather than by the packet, so a
    // property cannot run over into the fields that follow the block.
    while (at < end) {
        std::uint32_t id;
        const std::uint32_t id_length = decode_vbi(at, end, &id);
        if (id_length == 0) return fail(rs_malformed, "property identifier is not a valid variable byte integer");
        // The bound is tested first, since id may be as large as 268,435,455 and indexes the
        // table. What passes is below 43 and in its shortest form, thus one byte long;
        // kx_props_copy_forwarded relies on that.
        if (id >= kind_count || kinds[id].type == pt_none) return fail(rs_malformed, "unknown property identifier");
        const prop_kind kind = kinds[id];
        // A topic alias in a CONNECT: its row holds 1 << 3 = 8, the block's bit is 1 << 0 = 1, and
        // 8 & 1 is 0, so it is refused.
        if (!(kind.blocks & in(where))) return fail(rs_malformed, "property not allowed in this packet");
        // From here to the end of the switch, at points to the value, not the identifier.
        at += id_length;
        prop_span span{};
        const std::uint32_t size = value_length(kind.type, at, end, &span);
        if (size == 0) return fail(rs_malformed, "property value cut short or not valid UTF-8");
        // Pairs were checked inside value_length, and binary values may hold any bytes, so this
        // concerns single strings alone.
        if (kind.type == pt_string && !kx_utf8_clean(reinterpret_cast<const char *>(span.data), span.length)) {
            return fail(rs_malformed, "property string is not valid UTF-8 or holds U+0000");
        }
        // Only user properties, and subscription identifiers of a delivery, may repeat.
        const bool repeats = id == prop_user_property || (id == prop_subscription_id && where == pb_publish);
        // Must run before the bit is set below, or the first occurrence would already count as a
        // repeat.
        if (kx_prop_has(*props, static_cast<std::uint8_t>(id)) && !repeats) {
            return fail(rs_protocol_error, "property given twice");
        }
        // Identifiers reach 42, so the 1 has to be 64 bits wide before it is shifted.
        props->present |= std::uint64_t{1} << id;
        switch (id) {
            case prop_payload_format:
                props->payload_format = at[0];
                if (!is_flag(at[0])) return fail(rs_protocol_error, "payload format indicator not 0 or 1");
                break;
            case prop_message_expiry: props->message_expiry = get_u32(at); break;
            case prop_content_type: props->content_type = span; break;
            case prop_response_topic:
                props->response_topic = span;
                // The string has no terminating zero inside the packet, hence a search by length.
                if (std::memchr(span.data, '+', span.length) || std::memchr(span.data, '#', span.length)) {
                    return fail(rs_protocol_error, "response topic with a wildcard");
                }
                break;
            case prop_correlation_data: props->correlation_data = span; break;
            case prop_subscription_id: {
                // The result of the decoding can be dropped: value_length has already accepted
                // these same bytes.
                std::uint32_t value = 0;
                (void)decode_vbi(at, end, &value);
                if (value == 0) return fail(rs_protocol_error, "subscription identifier 0");
                // Since 0 was refused just above, 0 in the field means that none has been stored
                // yet. With identifiers 5 and 9 in one PUBLISH the field keeps 5.
                if (props->subscription_id == 0) props->subscription_id = value;
                break;
            }
            case prop_session_expiry: props->session_expiry = get_u32(at); break;
            case prop_assigned_client_id: props->assigned_client_id = span; break;
            case prop_server_keepalive: props->server_keepalive = static_cast<std::uint16_t>(get_u16(at)); break;
            case prop_auth_method: props->auth_method = span; break;
            case prop_auth_data: props->auth_data = span; break;
            case prop_request_problem:
                props->request_problem = at[0];
                if (!is_flag(at[0])) return fail(rs_protocol_error, "request problem information not 0 or 1");
                break;
            case prop_will_delay: props->will_delay = get_u32(at); break;
            case prop_request_response:
                props->request_response = at[0];
                if (!is_flag(at[0])) return fail(rs_protocol_error, "request response information not 0 or 1");
                break;
            case prop_response_info: props->response_info = span; break;
            case prop_server_reference: props->server_reference = span; break;
            case prop_reason_string: props->reason_string = span; break;
            case prop_receive_maximum:
                props->receive_maximum = static_cast<std::uint16_t>(get_u16(at));
                if (props->receive_maximum == 0) return fail(rs_protocol_error, "receive maximum 0");
                break;
            case prop_topic_alias_maximum: props->topic_alias_maximum = static_cast<std::uint16_t>(get_u16(at)); break;
            case prop_topic_alias:
                props->topic_alias = static_cast<std::uint16_t>(get_u16(at));
                if (props->topic_alias == 0) return fail(rs_protocol_error, "topic alias 0");
                break;
            case prop_maximum_qos:
                props->maximum_qos = at[0];
                if (!is_flag(at[0])) return fail(rs_protocol_error, "maximum QoS not 0 or 1");
                break;
            case prop_retain_available: props->retain_available = at[0]; break;
            // A count is enough here; the pairs themselves stay in the block.
            case prop_user_property: props->user_property_count++; break;
            case prop_maximum_packet_size:
                props->maximum_packet_size = get_u32(at);
                if (props->maximum_packet_size == 0) return fail(rs_protocol_error, "maximum packet size 0");
                break;
            case prop_wildcard_available: props->wildcard_available = at[0]; break;
            case prop_subscription_id_available: props->subscription_id_available = at[0]; break;
            case prop_shared_available: props->shared_available = at[0]; break;
            default: break;
        }
        // Comes after the switch because its cases read the value through at.
        at += size;
    }
    // Tested after the loop because properties may come in any order, and the data may precede its
    // method.
    if (kx_prop_has(*props, prop_auth_data) && !kx_prop_has(*props, prop_auth_method)) {
        return fail(rs_protocol_error, "authentication data without a method");
    }
    // pos still stands just behind the length, so adding length lands on the first byte after the
    // block, also when the block is empty.
    packet->pos += length;
    return rc_success;
}

// Expiry, topic alias and subscription identifiers are left out because a level-5 PUBLISH gets
// them from its own kx_publish5_fields. The result can serve as its forwarded bytes.
std::uint32_t kx_props_copy_forwarded(const std::uint8_t *block, std::uint32_t block_length, std::uint8_t *out) {
    const std::uint8_t *at = block;
    const std::uint8_t *const end = block + block_length;
    std::uint32_t written = 0;
    while (at < end) {
        // The block was checked whole, so every identifier and value here is sound.
        const std::uint8_t id = *at;
        prop_span ignored{};
        // One byte for the identifier plus the value: a payload format is 2 bytes, a content type
        // of "abc" 1 + 2 + 3 = 6.
        const std::uint32_t size = 1 + value_length(kinds[id].type, at + 1, end, &ignored);
        switch (id) {
            case prop_payload_format:
            case prop_content_type:
            case prop_response_topic:
            case prop_correlation_data:
            case prop_user_property:
                // Identifier and value are copied as they stand, so written cannot exceed
                // block_length.
                std::memcpy(out + written, at, size);
                written += size;
                break;
            default: break;
        }
        at += size;
    }
    return written;
}

void kx_write_vbi(packet_buffer *packet, std::uint32_t value) {
    std::uint8_t digits[4];
    // digits holds four bytes, so value must not exceed 268,435,455; a larger one would encode to
    // five.
    _kestrelix_write_bytes(packet, digits, kx_vbi_encode(digits, value));
}

void kx_write_prop_byte(packet_buffer *packet, std::uint8_t id, std::uint8_t value) {
    _kestrelix_write_byte(packet, id);
    _kestrelix_write_byte(packet, value);
}

void kx_write_prop_u16(packet_buffer *packet, std::uint8_t id, std::uint16_t value) {
    _kestrelix_write_byte(packet, id);
    _kestrelix_write_uint16(packet, value);
}

void kx_write_prop_u32(packet_buffer *packet, std::uint8_t id, std::uint32_t value) {
    _kestrelix_write_byte(packet, id);
    // The high half goes first to match get_u32: 86,400 is 0x00015180 and goes out as 0x0001, then
    // 0x5180.
    _kestrelix_write_uint16(packet, static_cast<std::uint16_t>(value >> 16));
    _kestrelix_write_uint16(packet, static_cast<std::uint16_t>(value & 0xFFFF));
}

void kx_write_prop_vbi(packet_buffer *packet, std::uint8_t id, std::uint32_t value) {
    _kestrelix_write_byte(packet, id);
    kx_write_vbi(packet, value);
}

// Lays down 3 + length bytes, the sum kx_prop_bytes_size gives a builder in advance.
void kx_write_prop_bytes(packet_buffer *packet, std::uint8_t id, const void *bytes, std::uint16_t length) {
    _kestrelix_write_byte(packet, id);
    _kestrelix_write_uint16(packet, length);
    // With a length of 0 the two length bytes are the whole value, and bytes may be null.
    if (length) _kestrelix_write_bytes(packet, bytes, length);
}
