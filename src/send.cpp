// Broker-level senders: one debug line each, then the packet queued.
#include "send.h"

#include <cstring>

#include "logging.h"
#include "net_krex.h"
#include "props_krex.h"
#include "send_base_krex.h"

int mqtt3_send_connack(client_context *context, std::uint8_t code, bool session_present) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending CONNACK to %s (%d)", kx_client_id(context->core.id), code);
    packet_buffer *packet;
    const int rc = kx_packet_start(pkt_connack, 2, &packet);
    if (rc != rc_success) return rc;
    // Only an accepted 3.1.1 connection learns whether its session was kept.
    _kestrelix_write_byte(packet, session_present && code == 0 && kx_strict_rules(context) ? 1 : 0);
    _kestrelix_write_byte(packet, code);
    kx_packet_finish(&context->core, packet);
    return rc_success;
}

int mqtt3_send_connack5(client_context *context, std::uint8_t reason, bool session_present, const char *assigned_id) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending CONNACK to %s (%d)", kx_client_id(context->core.id), reason);
    // A refusal announces nothing: the connection closes behind it.
    const bool accepted = reason < 0x80;
    const std::uint32_t id_length = assigned_id ? static_cast<std::uint32_t>(std::strlen(assigned_id)) : 0;
    std::uint32_t properties = 0;
    if (accepted) {
        properties += kx_prop_u16_size;  // Topic Alias Maximum
        if (assigned_id) properties += kx_prop_bytes_size(id_length);
    }
    packet_buffer *packet;
    const int rc = kx_packet_start(pkt_connack, 2 + kx_vbi_size(properties) + properties, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_byte(packet, session_present && accepted ? 1 : 0);
    _kestrelix_write_byte(packet, reason);
    kx_write_vbi(packet, properties);
    if (accepted) {
        kx_write_prop_u16(packet, prop_topic_alias_maximum, kx_topic_alias_maximum);
        if (assigned_id) {
            kx_write_prop_bytes(packet, prop_assigned_client_id, assigned_id, static_cast<std::uint16_t>(id_length));
        }
    }
    kx_packet_finish(&context->core, packet);
    return rc_success;
}

int mqtt3_send_disconnect(client_context *context, std::uint8_t reason) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending DISCONNECT to %s (%d)", kx_client_id(context->core.id), reason);
    packet_buffer *packet;
    const int rc = kx_packet_start(pkt_disconnect, 1, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_byte(packet, reason);  // no properties: a length of one says so
    kx_packet_finish(&context->core, packet);
    return rc_success;
}

// SUBACK and UNSUBACK: the message id, at level 5 an empty property block, then one
// code per filter.
static int send_codes(client_context *context, std::uint8_t command, std::uint16_t mid, std::uint32_t count,
                      const std::uint8_t *codes) {
    KX_ASSERT(codes || count == 0);
    const std::uint32_t properties = kx_is_mqtt5(context) ? 1 : 0;
    packet_buffer *packet;
    const int rc = kx_packet_start(command, std::uint64_t{count} + 2 + properties, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_uint16(packet, mid);
    if (properties) kx_write_vbi(packet, 0);
    _kestrelix_write_bytes(packet, codes, count);
    kx_packet_finish(&context->core, packet);
    return rc_success;
}

int mqtt3_send_suback(client_context *context, std::uint16_t mid, std::uint32_t count, const std::uint8_t *granted) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending SUBACK to %s", kx_client_id(context->core.id));
    return send_codes(context, pkt_suback, mid, count, granted);
}

int mqtt3_send_unsuback5(client_context *context, std::uint16_t mid, std::uint32_t count, const std::uint8_t *codes) {
    KX_ASSERT(context);
    KX_ASSERT(kx_is_mqtt5(context));
    mqtt3_log_write(log_debug, "Sending UNSUBACK to %s", kx_client_id(context->core.id));
    return send_codes(context, pkt_unsuback, mid, count, codes);
}

// The topic as a subscriber of the context's listener sees it: without the mount point
// that every publication it can receive was given on the way in. Null: nothing to send.
static const char *topic_as_sent(const client_context *context, const char *topic) {
    if (!context->listener || !context->listener->mount_point) return topic;
    const std::size_t mount_length = std::strlen(context->listener->mount_point);
    if (std::strlen(topic) <= mount_length) return nullptr;
    return topic + mount_length;
}

static void log_publish(const client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                        std::uint16_t mid, const char *topic, std::uint32_t payload_length) {
    if (!mqtt3_log_enabled(log_debug)) return;  // every delivery passes here
    mqtt3_log_write(log_debug, "Sending PUBLISH to %s (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
                    kx_client_id(context->core.id), dup, qos, retain, mid, topic, static_cast<long>(payload_length));
}

int mqtt3_send_publish(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain, std::uint16_t mid,
                       const char *topic, std::uint32_t payload_length, const void *payload) {
    if (!context || context->core.socket_fd == -1 || !topic) return rc_invalid;
    topic = topic_as_sent(context, topic);
    if (!topic) return rc_success;
    const std::uint8_t dup_flag = dup ? 1 : 0;
    log_publish(context, dup_flag, qos, retain, mid, topic, payload_length);
    return _kestrelix_send_real_publish(&context->core, mid, topic, payload_length, payload, qos, retain, dup_flag);
}

int mqtt3_send_publish_stored(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                              std::uint16_t mid, const stored_message *stored) {
    if (!stored->payload_block) {
        return mqtt3_send_publish(context, dup, qos, retain, mid, stored->topic, stored->payload_len, stored->payload);
    }
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    const char *topic = topic_as_sent(context, stored->topic);
    if (!topic) return rc_success;
    const std::uint8_t dup_flag = dup ? 1 : 0;
    log_publish(context, dup_flag, qos, retain, mid, topic, stored->payload_len);
    return _kestrelix_send_publish_shared(&context->core, mid, topic, stored->payload_block, qos, retain, dup_flag);
}

// PUBACK, PUBREC, PUBREL and PUBCOMP: a type byte and the message id.
static int send_with_mid(client_context *context, const char *name, std::uint8_t command, std::uint16_t mid,
                         std::uint8_t dup) {
    KX_ASSERT(context);
    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Sending %s to %s (Mid: %d)", name, kx_client_id(context->core.id), mid);
    }
    return _kestrelix_send_command_with_mid(&context->core, command, mid, dup);
}

int mqtt3_send_puback(client_context *context, std::uint16_t mid) {
    return send_with_mid(context, "PUBACK", pkt_puback, mid, 0);
}

int mqtt3_send_pubrec(client_context *context, std::uint16_t mid) {
    return send_with_mid(context, "PUBREC", pkt_pubrec, mid, 0);
}

int mqtt3_send_pubrel(client_context *context, std::uint16_t mid, std::uint8_t dup) {
    // A 3.1.1 PUBREL carries exactly 0x62, a repeat too: its peer closes on anything else.
    if (kx_strict_rules(context)) dup = 0;
    return send_with_mid(context, "PUBREL", pkt_pubrel | 0x02, mid, dup);
}

int mqtt3_send_pubcomp(client_context *context, std::uint16_t mid) {
    return send_with_mid(context, "PUBCOMP", pkt_pubcomp, mid, 0);
}

int mqtt3_send_pingreq(client_context *context) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending PINGREQ to %s", kx_client_id(context->core.id));
    return _kestrelix_send_simple_command(&context->core, pkt_pingreq);
}

int mqtt3_send_pingresp(client_context *context) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending PINGRESP to %s", kx_client_id(context->core.id));
    return _kestrelix_send_simple_command(&context->core, pkt_pingresp);
}
