// Connection-level builders of the packets only a client sends (the bridge side).
#include "send_client_krex.h"

#include <cstring>
#include <initializer_list>

#include "net_krex.h"
#include "props_krex.h"
#include "send_base_krex.h"
#include "util_krex.h"

// The protocol names of MQTT 3.1 (level 3) and MQTT 3.1.1 (level 4).
static constexpr char mqtt31_name[] = "MQIsdp";
// Level 5 sends this name too; only the level byte after it tells the two apart.
static constexpr char mqtt311_name[] = "MQTT";

// Works in two passes: the first measures the strings and sums the body, the second writes the
// fields in the same order. A field added, dropped or made conditional in one pass must change in
// the other, since the buffer is sized once from body_length.
int _kestrelix_send_connect(connection_core *core, std::uint16_t keepalive, std::uint8_t clean_session,
                            std::uint8_t protocol_version, std::uint16_t receive_maximum) {
    KX_ASSERT(core);
    KX_ASSERT(core->id);
    KX_ASSERT(protocol_version >= 3 && protocol_version <= 5);
    KX_ASSERT(protocol_version == 5 || receive_maximum == 0);
    const char *protocol_name = protocol_version >= 4 ? mqtt311_name : mqtt31_name;
    const bool level5 = protocol_version == 5;
    const auto protocol_name_length = static_cast<std::uint16_t>(std::strlen(protocol_name));
    const will_message *will = core->will;
    if (will) {
        KX_ASSERT(core->will->topic);
        KX_ASSERT(will->payload_length >= 0);
        KX_ASSERT(will->payload_data || will->payload_length == 0);
    }
    // A password without a user name is neither flagged nor sent.
    const char *user = core->user_name;
    const char *password = user ? core->user_password : nullptr;

    const std::size_t id_length = std::strlen(core->id);
    const std::size_t will_topic_length = will ? std::strlen(will->topic) : 0;
    const std::size_t will_payload_length = will ? static_cast<std::size_t>(will->payload_length) : 0;
    const std::size_t user_length = user ? std::strlen(user) : 0;
    const std::size_t password_length = password ? std::strlen(password) : 0;
    // Each of these goes out behind a 16-bit length, the will payload included, so this check is
    // what makes the narrowing casts below lossless. It runs before any allocation, so a refusal
    // has nothing to undo.
    for (const std::size_t length : {id_length, will_topic_length, will_payload_length, user_length, password_length}) {
        if (length > kx_max_string_length) return rc_payload_size;
    }

    // Length prefix and name, level byte, flags byte, keepalive, then length prefix and
    // identifier. With level 4 and the id "abc" that is 2 + 4 + 1 + 1 + 2 + 2 + 3 = 15.
    std::uint64_t body_length = 2 + protocol_name_length + 1 + 1 + 2 + 2 + std::uint64_t{id_length};
    // Level 5: a session that outlives the connection asks for an expiry that never
    // ends; a clean one needs no property, its default of 0 ends it with the connection.
    const std::uint32_t props_length =
        (level5 && !clean_session ? kx_prop_u32_size : 0) + (receive_maximum ? kx_prop_u16_size : 0);
    // Will properties are stored already encoded; below level 5 they are left out, as those
    // packets have no place for them.
    const std::uint32_t will_props_length = level5 && will ? will->properties_len : 0;
    // The block's length is itself sent, so even an empty block adds to the body.
    if (level5) body_length += kx_vbi_size(props_length) + props_length;
    std::uint8_t flags = static_cast<std::uint8_t>((clean_session & 0x01) << 1);
    if (will) {
        // The 4 covers two 16-bit lengths, one for the topic and one for the payload.
        body_length += will_topic_length + will_payload_length + 4;
        if (level5) body_length += kx_vbi_size(will_props_length) + will_props_length;
        // A retained will at QoS 1 gives 0x04 | 0x08 | 0x20 = 0x2C; with a clean session, user
        // name and password the whole byte becomes 0xEE.
        flags |= static_cast<std::uint8_t>(0x04 | ((will->qos & 0x03) << 3) | ((will->retain_flag & 0x01) << 5));
    }
    if (user) {
        body_length += user_length + 2;
        flags |= 0x80;
        if (password) {
            body_length += password_length + 2;
            flags |= 0x40;
        }
    }

    packet_buffer *packet;
    // The last step that can fail: past it no path returns before kx_packet_finish takes the
    // packet over.
    const int rc = kx_packet_start(pkt_connect, body_length, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_string(packet, protocol_name, protocol_name_length);
    _kestrelix_write_byte(packet, protocol_version);
    _kestrelix_write_byte(packet, flags);
    _kestrelix_write_uint16(packet, keepalive);
    if (level5) {
        kx_write_vbi(packet, props_length);
        // These two conditions must stay the same as those that made up props_length, or the
        // announced length would not match the block.
        if (!clean_session) kx_write_prop_u32(packet, prop_session_expiry, UINT32_MAX);
        if (receive_maximum) kx_write_prop_u16(packet, prop_receive_maximum, receive_maximum);
    }
    _kestrelix_write_string(packet, core->id, static_cast<std::uint16_t>(id_length));
    if (will) {
        if (level5) {
            kx_write_vbi(packet, will_props_length);
            _kestrelix_write_bytes(packet, will->properties, will_props_length);
        }
        _kestrelix_write_string(packet, will->topic, static_cast<std::uint16_t>(will_topic_length));
        // The payload is binary and may hold zero bytes, so its length comes from the will, not
        // from strlen.
        _kestrelix_write_uint16(packet, static_cast<std::uint16_t>(will_payload_length));
        _kestrelix_write_bytes(packet, will->payload_data, static_cast<std::uint32_t>(will_payload_length));
    }
    if (user) _kestrelix_write_string(packet, user, static_cast<std::uint16_t>(user_length));
    if (password) _kestrelix_write_string(packet, password, static_cast<std::uint16_t>(password_length));
    // Stored only now, so a CONNECT that was refused leaves the old value in place.
    core->keepalive_secs = keepalive;
    kx_packet_finish(core, packet);
    return rc_success;
}

// SUBSCRIBE and UNSUBSCRIBE differ only in their type and the trailing QoS byte.
// At level 5 both carry an empty property block after the identifier.
static int send_topic_request(connection_core *core, std::uint16_t *mid, std::uint8_t command, std::uint8_t dup,
                              const char *topic, const std::uint8_t *topic_qos, bool level5) {
    const std::size_t topic_length = std::strlen(topic);
    if (topic_length > kx_max_string_length) return rc_payload_size;
    // MQTT fixes the low header bits of both requests at 0x02; dup adds 0x08.
    const std::uint8_t header = static_cast<std::uint8_t>(command | 0x02 | (dup ? 0x08 : 0));
    // For the topic "a/b", a level 5 SUBSCRIBE takes 2 + 1 + 2 + 3 + 1 = 9 bytes, an UNSUBSCRIBE
    // below level 5 takes 2 + 2 + 3 = 7.
    const std::uint64_t body_length = 2 + (level5 ? 1 : 0) + 2 + std::uint64_t{topic_length} + (topic_qos ? 1 : 0);
    packet_buffer *packet;
    const int rc = kx_packet_start(header, body_length, &packet);
    if (rc != rc_success) return rc;
    // Taken only once the packet exists, so a refused request uses up no identifier.
    const std::uint16_t fresh_mid = _kestrelix_mid_generate(core);
    if (mid) *mid = fresh_mid;
    _kestrelix_write_uint16(packet, fresh_mid);
    if (level5) kx_write_vbi(packet, 0);
    _kestrelix_write_string(packet, topic, static_cast<std::uint16_t>(topic_length));
    // The pointer decides, not the value: QoS 0 without options is still a byte that must be sent.
    if (topic_qos) _kestrelix_write_byte(packet, *topic_qos);
    kx_packet_finish(core, packet);
    return rc_success;
}

int _kestrelix_send_subscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup, const char *topic,
                              std::uint8_t topic_qos, std::uint8_t protocol_version, std::uint8_t options) {
    KX_ASSERT(core);
    KX_ASSERT(topic);
    KX_ASSERT(protocol_version == 5 || options == 0);
    // The QoS fills the low two bits and is not masked here, so a larger value would run into the
    // options. QoS 2 with an option bit of 0x04 gives 0x06.
    const auto byte = static_cast<std::uint8_t>(topic_qos | options);
    return send_topic_request(core, mid, pkt_subscribe, dup, topic, &byte, protocol_version == 5);
}

int _kestrelix_send_unsubscribe(connection_core *core, std::uint16_t *mid, std::uint8_t dup, const char *topic,
                                std::uint8_t protocol_version) {
    KX_ASSERT(core);
    KX_ASSERT(topic);
    // The null QoS pointer is what leaves the trailing byte out of both the length and the packet.
    return send_topic_request(core, mid, pkt_unsubscribe, dup, topic, nullptr, protocol_version == 5);
}

// Only queues the packet: the socket stays open, and closing it is left to the caller.
int _kestrelix_send_disconnect(connection_core *core) {
    KX_ASSERT(core);
    return _kestrelix_send_simple_command(core, pkt_disconnect);
}
