// Publications from clients and the acknowledgements of both directions.
#include "read_publish.h"

#include <cstdio>
#include <cstring>

#include "database.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "props_krex.h"
#include "read_handle.h"
#include "security.h"
#include "send.h"
#include "subs.h"
#include "util_krex.h"

// The longest topic a string field can carry.
static constexpr std::size_t max_topic_length = 65535;

// The topic of the publication being handled, mount point first: one buffer that
// only grows, so that a publication costs no allocation of its own for its topic.
static char *topic_scratch = nullptr;
static std::size_t topic_scratch_size = 0;

void mqtt3_publish_release_scratch() {
    mqtt3_mem_free(topic_scratch);
    topic_scratch = nullptr;
    topic_scratch_size = 0;
}

// A denied publication reaches nobody, but its exchange is answered as for an accepted
// one: a client left waiting would fill its window and never send its allowed messages.
// The PUBREL of a denied QoS 2 exchange finds nothing held and still gets its PUBCOMP.
// A level-5 client is told why instead, and a refused PUBREC ends its exchange.
static int answer_denied(client_context *context, int qos, std::uint16_t mid, std::uint8_t reason) {
    if (qos == 0) return rc_success;
    const std::uint8_t command = qos == 1 ? pkt_puback : pkt_pubrec;
    int rc;
    if (kx_is_mqtt5(context)) {
        rc = mqtt3_send_ack5(context, command, mid, reason);
    } else {
        rc = qos == 1 ? mqtt3_send_puback(context, mid) : mqtt3_send_pubrec(context, mid);
    }
    return rc == rc_success ? rc_success : 1;
}

// What one PUBLISH carries, as its steps below read it.
struct publish_fields {
    std::uint8_t dup;
    int qos;
    std::uint8_t retain;
    const char *topic;  // in topic_scratch, mount point first
    std::uint16_t mid;
    const std::uint8_t *payload;  // in the packet; null when empty
    std::uint32_t payload_length;
};

// The topic name as the client gave it, normalised and mounted into topic_scratch. Like
// the other steps, true to go on, or false with the handler's result in *result.
static bool mount_topic(client_context *context, const char *raw_topic, std::size_t raw_length, publish_fields *fields,
                        std::size_t *topic_length, int *result) {
    *result = 1;
    const char *mount_point = context->listener ? context->listener->mount_point : nullptr;
    const std::size_t mount_length = mount_point ? std::strlen(mount_point) : 0;
    const std::size_t needed = mount_length + raw_length + 2;
    if (needed > topic_scratch_size) {
        auto *grown = static_cast<char *>(mqtt3_mem_realloc(topic_scratch, needed));
        if (!grown) return false;
        topic_scratch = grown;
        topic_scratch_size = needed;
    }
    if (mount_length) std::memcpy(topic_scratch, mount_point, mount_length);
    const std::size_t normal_length = kx_topic_normalise(raw_topic, raw_length, topic_scratch + mount_length);
    if (normal_length == 0) return false;
    *result = rc_success;
    if (topic_has_wildcard(topic_scratch + mount_length)) return false;
    fields->topic = topic_scratch;
    *topic_length = mount_length + normal_length;
    return true;
}

// The topic name, checked, then mounted.
static bool read_topic(client_context *context, publish_fields *fields, std::size_t *topic_length, int *result) {
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t raw_length;
    *result = 1;
    if (_kestrelix_read_uint16(packet, &raw_length) != rc_success) return false;
    if (packet->pos + raw_length > packet->body_length) return false;
    const char *raw_topic = reinterpret_cast<const char *>(packet->buffer + packet->pos);
    packet->pos += raw_length;
    if (kx_strict_rules(context)) {
        if (const char *rule = mqtt3_broken_topic_rule(raw_topic, raw_length)) {
            *result = mqtt3_protocol_violation(context, rule);
            return false;
        }
    }
    return mount_topic(context, raw_topic, raw_length, fields, topic_length, result);
}

// The message identifier and the payload, read in place: the store makes the one copy
// it keeps, or keeps the body's own block when the packet was gathered in one.
static bool read_payload(client_context *context, publish_fields *fields, std::size_t topic_length, int *result);

static bool read_body(client_context *context, publish_fields *fields, std::size_t topic_length, int *result) {
    packet_buffer *packet = &context->core.incoming_packet;
    if (fields->qos > 0) {
        if (_kestrelix_read_uint16(packet, &fields->mid) != rc_success) {
            *result = 1;
            return false;
        }
        if ((*result = mqtt3_identifier_check(context, fields->mid)) != rc_success) return false;
    }
    return read_payload(context, fields, topic_length, result);
}

// The payload, whatever the body holds past the identifier (and a level-5 property
// block), with the checks of the topic's mounted length.
static bool read_payload(client_context *context, publish_fields *fields, std::size_t topic_length, int *result) {
    packet_buffer *packet = &context->core.incoming_packet;
    fields->payload_length = packet->body_length - packet->pos;

    // With its mount point in front a topic may no longer fit a string field; it is
    // not delivered at all rather than sent cut or wrapped.
    if (topic_length > max_topic_length) {
        mqtt3_log_write(log_warning, "Warning: Publication from %s on a topic longer than %zu bytes not delivered.",
                        kx_client_id(context->core.id), max_topic_length);
        *result = rc_success;
        return false;
    }

    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Received PUBLISH from %s (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))",
                        kx_client_id(context->core.id), fields->dup, fields->qos, fields->retain, fields->mid,
                        fields->topic, static_cast<long>(fields->payload_length));
    }
    fields->payload = fields->payload_length ? packet->buffer + packet->pos : nullptr;
    packet->pos += fields->payload_length;
    return true;
}

// The message in the store: found again for a repeated QoS 1 or 2 identifier, else
// stored now. False when it cannot be stored.
static bool store_publication(broker_db *db, client_context *context, const publish_fields &fields,
                              stored_message **stored, bool *repeated, const mqtt5_properties *props = nullptr) {
    *repeated = fields.qos > 0 && mqtt3_db_message_find_inbound(context, fields.mid, stored) == rc_success;
    if (*repeated) return true;
    return mqtt3_db_message_store(db, context->core.id, fields.mid, fields.topic, fields.qos, fields.payload_length,
                                  fields.payload, fields.retain, stored, 0, context->core.incoming_packet.tail,
                                  props) == rc_success;
}

// Queues the message to its subscribers and answers the publisher as its QoS asks; a
// QoS 2 message waits in the publisher's list for its PUBREL instead.
static int deliver_and_answer(broker_db *db, client_context *context, const publish_fields &fields,
                              stored_message *stored, bool repeated) {
    const int qos = fields.qos;
    const std::uint16_t mid = fields.mid;
    if (qos < 2) {
        const int queued = mqtt3_db_messages_queue(db, context->core.id, fields.topic, qos, fields.retain, stored);
        if (qos == 0) return queued == rc_success ? rc_success : 1;
        const int acked = mqtt3_send_puback(context, mid);
        return queued != rc_success || acked != rc_success ? 1 : rc_success;
    }
    if (repeated) return mqtt3_send_pubrec(context, mid) == rc_success ? rc_success : 1;
    switch (mqtt3_db_message_insert(context, mid, flow_in, qos, fields.retain, stored)) {
        case rc_success: return mqtt3_send_pubrec(context, mid) == rc_success ? rc_success : 1;
        case 1: return 1;
        default:
            // A 3.1.1 client sends an unanswered publication again only after it
            // reconnects: closing keeps it with the client instead of losing it. A
            // level-5 client went past the Receive Maximum it was told.
            if (kx_strict_rules(context)) {
                mqtt3_log_write(log_notice, "Client %s has too many QoS 2 publications unreleased, disconnecting.",
                                kx_client_id(context->core.id));
                if (kx_is_mqtt5(context)) {
                    return mqtt3_violation_with(context, rs_receive_maximum_exceeded,
                                                "more QoS 2 publications unreleased than the Receive Maximum");
                }
                return rc_protocol;
            }
            return rc_success;
    }
}

// A publication read in full: checked against the ACL, stored with its level-5
// properties (props; null below level 5), delivered and answered.
static int accept_publication(broker_db *db, client_context *context, const publish_fields &fields,
                              const mqtt5_properties *props) {
    const int access = mqtt3_topic_access_check(db, context, fields.topic, acl_write);
    if (access == rc_acl_denied) {
        kx_security_log_denial(context, "publish", fields.topic);
        return answer_denied(context, fields.qos, fields.mid, rs_not_authorized);
    }
    if (access != rc_success) return access;
    stored_message *stored = nullptr;
    bool repeated = false;
    if (!store_publication(db, context, fields, &stored, &repeated, props)) return 1;
    return deliver_and_answer(db, context, fields, stored, repeated);
}

// The topic a level-5 client's alias stands for, or the one it gives the alias now; the
// table is the connection's own. Null (with *result set) when the connection ends.
static const char *resolve_alias(client_context *context, const mqtt5_properties &props, const char *raw_topic,
                                 std::uint16_t *raw_length, int *result) {
    mqtt5_state *v5 = context->v5;
    if (!kx_prop_has(props, prop_topic_alias)) {
        if (*raw_length > 0) return raw_topic;
        *result = mqtt3_violation_with(context, rs_protocol_error, "empty topic name without a topic alias");
        return nullptr;
    }
    const std::uint16_t alias = props.topic_alias;  // never 0: the property reader refuses that
    if (alias > kx_topic_alias_maximum) {
        *result = mqtt3_violation_with(context, rs_topic_alias_invalid, "topic alias above the maximum");
        return nullptr;
    }
    if (!v5->aliases_in) {
        v5->aliases_in = static_cast<char **>(mqtt3_mem_calloc(kx_topic_alias_maximum, sizeof(char *)));
        if (!v5->aliases_in) {
            *result = 1;
            return nullptr;
        }
    }
    char **slot = &v5->aliases_in[alias - 1];
    if (*raw_length == 0) {
        if (!*slot) {
            *result = mqtt3_violation_with(context, rs_protocol_error, "empty topic name with an unknown topic alias");
            return nullptr;
        }
        *raw_length = static_cast<std::uint16_t>(std::strlen(*slot));
        return *slot;
    }
    // Only a topic that passes the checks is kept: a refused one sets no alias.
    if (mqtt3_broken_topic_rule(raw_topic, *raw_length)) return raw_topic;
    auto *copy = static_cast<char *>(mqtt3_mem_malloc(*raw_length + 1u));
    if (!copy) {
        *result = 1;
        return nullptr;
    }
    std::memcpy(copy, raw_topic, *raw_length);
    copy[*raw_length] = '\0';
    mqtt3_mem_free(*slot);
    *slot = copy;
    return raw_topic;
}

// A level-5 PUBLISH: topic (or alias), identifier, properties, payload. Every rule it
// breaks ends the connection with its reason code; a refused topic or a denied
// publication is answered on the acknowledgement, which QoS 0 does not have.
static int recv_publish5(broker_db *db, client_context *context, publish_fields &fields) {
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t raw_length;
    if (_kestrelix_read_uint16(packet, &raw_length) != rc_success || packet->pos + raw_length > packet->body_length) {
        return mqtt3_violation_with(context, rs_malformed, "PUBLISH shorter than its topic name");
    }
    const char *raw_topic = reinterpret_cast<const char *>(packet->buffer + packet->pos);
    packet->pos += raw_length;
    if (fields.qos > 0 && _kestrelix_read_uint16(packet, &fields.mid) != rc_success) {
        return mqtt3_violation_with(context, rs_malformed, "PUBLISH without its packet identifier");
    }
    if (fields.qos > 0) {
        if (const int rc = mqtt3_identifier_check(context, fields.mid); rc != rc_success) return rc;
    }
    mqtt5_properties props{};
    std::uint8_t reason = rs_malformed;
    const char *rule = nullptr;
    if (kx_props_read(packet, pb_publish, &props, &reason, &rule) != rc_success) {
        return mqtt3_violation_with(context, reason, rule);
    }
    if (kx_prop_has(props, prop_subscription_id)) {
        return mqtt3_violation_with(context, rs_protocol_error, "a Subscription Identifier in a client's PUBLISH");
    }
    int result = 1;
    raw_topic = resolve_alias(context, props, raw_topic, &raw_length, &result);
    if (!raw_topic) return result;
    if (!kx_utf8_clean(raw_topic, raw_length)) {
        return mqtt3_violation_with(context, rs_malformed, "topic is not valid UTF-8 or holds U+0000");
    }
    if (const char *broken = mqtt3_broken_topic_rule(raw_topic, raw_length)) {
        if (fields.qos == 0) return mqtt3_violation_with(context, rs_topic_invalid, broken);
        return answer_denied(context, fields.qos, fields.mid, rs_topic_invalid);
    }
    std::size_t topic_length = 0;
    if (!mount_topic(context, raw_topic, raw_length, &fields, &topic_length, &result) ||
        !read_payload(context, &fields, topic_length, &result)) {
        return result;
    }
    return accept_publication(db, context, fields, &props);
}

int mqtt3_recv_publish(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    const std::uint8_t header = context->core.incoming_packet.header;
    publish_fields fields{};
    fields.dup = (header & 0x08) >> 3;
    fields.qos = (header & 0x06) >> 1;
    fields.retain = header & 0x01;
    // QoS 3 is reserved: the peer is broken, and nothing of it is stored.
    if (fields.qos == 3) {
        if (kx_is_mqtt5(context)) return mqtt3_violation_with(context, rs_malformed, "PUBLISH with QoS 3");
        return rc_protocol;
    }
    if (kx_is_mqtt5(context) && context->v5) return recv_publish5(db, context, fields);

    int result = rc_success;
    std::size_t topic_length = 0;
    if (!read_topic(context, &fields, &topic_length, &result) || !read_body(context, &fields, topic_length, &result)) {
        return result;
    }
    return accept_publication(db, context, fields, nullptr);
}

// What a level-5 acknowledgement carries past its identifier: a reason code (success
// when the packet stops before it) and a property block, which is checked and not
// kept. rc_protocol, after the DISCONNECT, for a block that breaks a rule.
static int read_ack5(client_context *context, std::uint8_t *reason) {
    packet_buffer *packet = &context->core.incoming_packet;
    *reason = rs_success;
    if (packet->pos < packet->body_length && _kestrelix_read_byte(packet, reason) != rc_success) return 1;
    if (packet->pos >= packet->body_length) return rc_success;
    mqtt5_properties props{};
    std::uint8_t code = rs_malformed;
    const char *rule = nullptr;
    if (kx_props_read(packet, pb_ack, &props, &code, &rule) != rc_success)
        return mqtt3_violation_with(context, code, rule);
    if (packet->pos != packet->body_length)
        return mqtt3_violation_with(context, rs_malformed, "bytes after the properties");
    return rc_success;
}

// The identifier of an acknowledgement, and on a level-5 connection its reason code.
// A 3.1.1 PUBREC or PUBREL is exactly its identifier.
static int read_ack(client_context *context, bool exact, std::uint16_t *mid, std::uint8_t *reason) {
    packet_buffer *packet = &context->core.incoming_packet;
    *reason = rs_success;
    const bool v5 = kx_is_mqtt5(context);
    if ((exact && !v5 && packet->body_length != 2) || _kestrelix_read_uint16(packet, mid) != rc_success) return 1;
    return v5 ? read_ack5(context, reason) : rc_success;
}

static void log_ack(const client_context *context, const char *packet_name, std::uint16_t mid, std::uint8_t reason) {
    if (!mqtt3_log_enabled(log_debug)) return;
    if (reason == rs_success) {
        mqtt3_log_write(log_debug, "Received %s from %s (Mid: %d)", packet_name, kx_client_id(context->core.id), mid);
    } else {
        mqtt3_log_write(log_debug, "Received %s from %s (Mid: %d, reason 0x%02X)", packet_name,
                        kx_client_id(context->core.id), mid, reason);
    }
}

// PUBACK and PUBCOMP both end an outgoing exchange, a refusing one too: the client
// will not take that message.
static int recv_completion(client_context *context, const char *packet_name) {
    if (!context) return rc_invalid;
    std::uint16_t mid;
    std::uint8_t reason;
    if (const int rc = read_ack(context, false, &mid, &reason); rc != rc_success) return rc;
    log_ack(context, packet_name, mid, reason);
    if (mid == 0) return rc_success;
    return mqtt3_db_message_complete(context, mid, flow_out) == rc_success ? rc_success : 1;
}

int mqtt3_recv_puback(client_context *context) { return recv_completion(context, "PUBACK"); }

int mqtt3_recv_pubcomp(client_context *context) { return recv_completion(context, "PUBCOMP"); }

int mqtt3_recv_pubrec(client_context *context) {
    if (!context) return rc_invalid;
    std::uint16_t mid;
    std::uint8_t reason;
    if (const int rc = read_ack(context, true, &mid, &reason); rc != rc_success) return rc;
    log_ack(context, "PUBREC", mid, reason);
    if (kx_is_mqtt5(context)) {
        // A refusal ends the exchange here: no PUBREL follows, the identifier is free.
        if (reason >= 0x80) {
            // Identifier 0 names no exchange of the broker's: every QoS 0 entry and every
            // waiting one has it.
            if (mid == 0) return rc_success;
            return mqtt3_db_message_complete(context, mid, flow_out) == rc_success ? rc_success : 1;
        }
        if (mqtt3_db_message_set_state(context, mid, flow_out, ms_pubcomp_awaited) != rc_success) {
            return mqtt3_send_ack5(context, pkt_pubrel | 0x02, mid, rs_mid_not_found) == rc_success ? rc_success : 1;
        }
        return mqtt3_send_pubrel(context, mid, 0) == rc_success ? rc_success : 1;
    }
    if (mqtt3_db_message_set_state(context, mid, flow_out, ms_pubcomp_awaited) != rc_success) return 1;
    return mqtt3_send_pubrel(context, mid, 0) == rc_success ? rc_success : 1;
}

int mqtt3_recv_pubrel(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    std::uint16_t mid;
    std::uint8_t reason;
    if (const int rc = read_ack(context, true, &mid, &reason); rc != rc_success) return rc;
    log_ack(context, "PUBREL", mid, reason);
    // An identifier the broker does not hold still gets its PUBCOMP; a level-5 client
    // learns that it was not found.
    const bool released = mqtt3_db_inbound_release(db, context, mid, flow_in) == rc_success;
    if (kx_is_mqtt5(context) && !released) {
        return mqtt3_send_ack5(context, pkt_pubcomp, mid, rs_mid_not_found) == rc_success ? rc_success : 1;
    }
    return mqtt3_send_pubcomp(context, mid) == rc_success ? rc_success : 1;
}
