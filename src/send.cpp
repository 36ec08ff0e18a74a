// Broker-level senders: one debug line each, then the packet queued.
//
// With a journal, what an answer confirms is on disk before the answer leaves:
// acknowledgements, an accepting CONNACK, a PUBREL (after which the subscriber forgets
// the publication) and a QoS 2 PUBLISH (whose identifier a restart must send again)
// set journal_wait, which holds the connection's output until the pass's records are
// written and, with persistence_sync pass, synced (mqtt3_context_flush). Nothing else
// waits.
#include "send.h"

#include <cstring>
#include <ctime>

#include "journal.h"
#include "logging.h"
#include "memory.h"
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
    if (code == 0) kx_journal_wait(context);
    return rc_success;
}

int mqtt3_send_connack5(client_context *context, std::uint8_t reason, bool session_present, const char *assigned_id,
                        const broker_config *config) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending CONNACK to %s (%d)", kx_client_id(context->core.id), reason);
    // A refusal announces nothing: the connection closes behind it.
    const bool accepted = reason < 0x80;
    const std::uint32_t id_length = assigned_id ? static_cast<std::uint32_t>(std::strlen(assigned_id)) : 0;
    std::uint32_t properties = 0;
    if (accepted) {
        properties += kx_prop_u16_size;  // Receive Maximum
        properties += kx_prop_u16_size;  // Topic Alias Maximum
        properties += kx_prop_u32_size;  // Maximum Packet Size
        if (assigned_id) properties += kx_prop_bytes_size(id_length);
    }
    packet_buffer *packet;
    const int rc = kx_packet_start(pkt_connack, 2 + kx_vbi_size(properties) + properties, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_byte(packet, session_present && accepted ? 1 : 0);
    _kestrelix_write_byte(packet, reason);
    kx_write_vbi(packet, properties);
    if (accepted) {
        kx_write_prop_u16(packet, prop_receive_maximum, static_cast<std::uint16_t>(kx_receive_maximum(config)));
        kx_write_prop_u16(packet, prop_topic_alias_maximum, kx_topic_alias_maximum);
        kx_write_prop_u32(packet, prop_maximum_packet_size, static_cast<std::uint32_t>(kx_max_packet_size(config)));
        if (assigned_id) {
            kx_write_prop_bytes(packet, prop_assigned_client_id, assigned_id, static_cast<std::uint16_t>(id_length));
        }
        kx_journal_wait(context);
    }
    kx_packet_finish(&context->core, packet);
    return rc_success;
}

int mqtt3_send_disconnect(client_context *context, std::uint8_t reason, const char *why) {
    KX_ASSERT(context);
    mqtt3_log_write(log_debug, "Sending DISCONNECT to %s (%d)", kx_client_id(context->core.id), reason);
    // The reason in words goes along only where the client's Maximum Packet Size leaves
    // room for it; the code alone always does.
    const std::size_t why_length = why ? std::strlen(why) : 0;
    std::uint32_t properties =
        why_length && why_length <= 255 ? kx_prop_bytes_size(static_cast<std::uint32_t>(why_length)) : 0;
    const std::uint32_t body = properties ? 1 + kx_vbi_size(properties) + properties : 1;
    const std::uint32_t limit = context->v5 ? context->v5->maximum_packet_size : 0;
    if (properties && limit && 2 + body > limit) properties = 0;
    packet_buffer *packet;
    const int rc = kx_packet_start(pkt_disconnect, properties ? body : 1, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_byte(packet, reason);  // without properties a length of one says so
    if (properties) {
        kx_write_vbi(packet, properties);
        kx_write_prop_bytes(packet, prop_reason_string, why, static_cast<std::uint16_t>(why_length));
    }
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
    kx_journal_wait(context);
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

// The topic of length bytes as a subscriber of the context's listener sees it, and in
// *sent_length its length: without the mount point that every publication it can
// receive was given on the way in. Null: nothing to send.
static const char *topic_as_sent(const client_context *context, const char *topic, std::size_t length,
                                 std::size_t *sent_length) {
    *sent_length = length;
    if (!context->listener || !context->listener->mount_point) return topic;
    const std::size_t mount_length = std::strlen(context->listener->mount_point);
    if (length <= mount_length) return nullptr;
    *sent_length = length - mount_length;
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
    std::size_t topic_length;
    topic = topic_as_sent(context, topic, std::strlen(topic), &topic_length);
    if (!topic) return rc_success;
    const std::uint8_t dup_flag = dup ? 1 : 0;
    log_publish(context, dup_flag, qos, retain, mid, topic, payload_length);
    return kx_send_publish(&context->core, mid, topic, topic_length, payload_length, payload, qos, retain, dup_flag);
}

int mqtt3_send_encoded(client_context *context, const stored_message *stored, shared_bytes *whole) {
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    log_publish(context, 0, 0, 0, 0, stored->topic, stored->payload_len);
    return _kestrelix_send_encoded(&context->core, whole);
}

int mqtt3_send_publish0_run(client_context *context, const stored_message *stored) {
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    log_publish(context, 0, 0, 0, 0, stored->topic, stored->payload_len);
    return kx_publish0_run(&context->core, stored->topic, stored->topic_length, stored->payload_len, stored->payload);
}

int mqtt3_send_publish_stored(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain,
                              std::uint16_t mid, const stored_message *stored, std::uint32_t sub_id) {
    // A QoS 1 delivery sent before its record is safe is at worst sent again; a QoS 2 one
    // must not reach the subscriber under an identifier that a restart could change.
    if (context && qos == 2) kx_journal_wait(context);
    if (context && context->v5 && kx_is_mqtt5(context)) {
        return mqtt3_send_publish5(context, dup, qos, retain, mid, stored, sub_id);
    }
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    std::size_t topic_length;
    const char *topic = topic_as_sent(context, stored->topic, stored->topic_length, &topic_length);
    if (!topic) return rc_success;
    const std::uint8_t dup_flag = dup ? 1 : 0;
    log_publish(context, dup_flag, qos, retain, mid, topic, stored->payload_len);
    if (!stored->payload_block) {
        return kx_send_publish(&context->core, mid, topic, topic_length, stored->payload_len, stored->payload, qos,
                               retain, dup_flag);
    }
    return _kestrelix_send_publish_shared(&context->core, mid, topic, stored->payload_block, qos, retain, dup_flag);
}

// The most topic aliases the broker uses towards one client, whatever the client
// allows: each delivery looks its topic up among them.
static constexpr std::uint16_t alias_out_limit = 16;

// The alias that stands for topic towards a level-5 client, and whether the client
// knows it already; 0 when the client takes no aliases. A topic not in the table gets
// the next alias round the table, which the caller enters once the packet is made.
static std::uint16_t alias_for(mqtt5_state *v5, const char *topic, bool *known) {
    *known = false;
    if (v5->topic_alias_maximum == 0) return 0;
    // Fewer aliases than the client allows are still within what it allows.
    if (v5->topic_alias_maximum > alias_out_limit && !v5->aliases_out) v5->topic_alias_maximum = alias_out_limit;
    if (!v5->aliases_out) {
        v5->aliases_out = static_cast<char **>(mqtt3_mem_calloc(v5->topic_alias_maximum, sizeof(char *)));
        if (!v5->aliases_out) return 0;
    }
    for (std::uint16_t i = 0; i < v5->topic_alias_maximum; i++) {
        if (v5->aliases_out[i] && std::strcmp(v5->aliases_out[i], topic) == 0) {
            *known = true;
            return static_cast<std::uint16_t>(i + 1);
        }
    }
    return static_cast<std::uint16_t>(v5->next_alias_out % v5->topic_alias_maximum + 1);
}

// A bridge's operator learns that its remote takes less than its clients publish: the
// first such publication of a connection is logged; every one is counted as dropped.
[[gnu::cold]] static void told_oversize(client_context *context, const char *topic) {
    if (!context->bridge || context->v5->oversize_told) return;
    context->v5->oversize_told = 1;
    mqtt3_log_write(log_warning,
                    "Warning: Bridge %s: a message on %s is larger than the %u bytes the remote takes: not sent.",
                    context->bridge->name, topic, static_cast<unsigned>(context->v5->maximum_packet_size));
}

int mqtt3_send_publish5(client_context *context, std::uint8_t dup, int qos, std::uint8_t retain, std::uint16_t mid,
                        const stored_message *stored, std::uint32_t sub_id) {
    if (!context || context->core.socket_fd == -1 || !context->v5) return rc_invalid;
    std::size_t topic_length;
    const char *topic = topic_as_sent(context, stored->topic, stored->topic_length, &topic_length);
    if (!topic) return rc_success;
    if (topic_length > kx_max_string_length) return rc_payload_size;
    mqtt5_state *v5 = context->v5;
    kx_publish5_fields fields{};
    fields.mid = mid;
    fields.qos = qos;
    fields.retain = retain;
    fields.dup = dup ? 1 : 0;
    fields.topic = topic;
    fields.topic_length = static_cast<std::uint16_t>(topic_length);
    fields.payload_length = stored->payload_len;
    fields.payload = stored->payload;
    fields.shared = stored->payload_block;
    if (stored->expires_at) {
        // The receiver learns what is left of the interval, not what the publisher gave.
        const std::time_t now = std::time(nullptr);
        fields.has_expiry = 1;
        fields.message_expiry = stored->expires_at > now ? static_cast<std::uint32_t>(stored->expires_at - now) : 0;
    }
    fields.subscription_id = sub_id;
    fields.forwarded = stored->properties;
    fields.forwarded_length = stored->properties_len;
    bool known = false;
    fields.topic_alias = alias_for(v5, topic, &known);
    if (known) fields.topic_length = 0;
    // Too large for the client: dropped for it as if sent, unless leaving out a new
    // alias makes it fit.
    if (v5->maximum_packet_size && kx_publish5_packet_size(fields) > v5->maximum_packet_size) {
        if (!known) fields.topic_alias = 0;
        if (kx_publish5_packet_size(fields) > v5->maximum_packet_size) {
            told_oversize(context, topic);
            return rc_payload_size;
        }
    }
    char **slot = fields.topic_alias && !known ? &v5->aliases_out[fields.topic_alias - 1] : nullptr;
    if (slot) {
        char *copy = mqtt3_mem_strdup(topic);
        if (copy) {
            mqtt3_mem_free(*slot);
            *slot = copy;
            v5->next_alias_out = static_cast<std::uint16_t>(fields.topic_alias % v5->topic_alias_maximum);
        } else {
            fields.topic_alias = 0;  // the full topic still goes out
            slot = nullptr;
        }
    }
    log_publish(context, fields.dup, qos, retain, mid, topic, stored->payload_len);
    const int rc = _kestrelix_send_publish5(&context->core, fields);
    if (rc != rc_success && slot) {
        // The client never learns this alias: it must not be used as known.
        mqtt3_mem_free(*slot);
        *slot = nullptr;
    }
    return rc;
}

int mqtt3_send_ack5(client_context *context, std::uint8_t command, std::uint16_t mid, std::uint8_t reason) {
    KX_ASSERT(context);
    if (mqtt3_log_enabled(log_debug)) {
        static const char *const names[] = {"PUBACK", "PUBREC", "PUBREL", "PUBCOMP"};
        mqtt3_log_write(log_debug, "Sending %s to %s (Mid: %d, reason 0x%02X)", names[((command >> 4) - 4) & 3],
                        kx_client_id(context->core.id), mid, reason);
    }
    kx_journal_wait(context);
    return _kestrelix_send_ack5(&context->core, command, mid, reason);
}

// PUBACK, PUBREC, PUBREL and PUBCOMP: a type byte and the message id.
static int send_with_mid(client_context *context, const char *name, std::uint8_t command, std::uint16_t mid,
                         std::uint8_t dup) {
    KX_ASSERT(context);
    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Sending %s to %s (Mid: %d)", name, kx_client_id(context->core.id), mid);
    }
    kx_journal_wait(context);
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
