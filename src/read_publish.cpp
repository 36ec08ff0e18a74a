// Publications from clients and the acknowledgements of both directions.
#include "read_publish.h"

#include <cstdio>
#include <cstring>

#include "database.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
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
static int answer_denied(client_context *context, int qos, std::uint16_t mid) {
    switch (qos) {
        case 1: return mqtt3_send_puback(context, mid) == rc_success ? rc_success : 1;
        case 2: return mqtt3_send_pubrec(context, mid) == rc_success ? rc_success : 1;
        default: return rc_success;
    }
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

// The topic name, checked, normalised and mounted into topic_scratch. Like the other
// steps, true to go on, or false with the handler's result in *result.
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

// The message identifier and the payload, read in place: the store makes the one copy
// it keeps, or keeps the body's own block when the packet was gathered in one.
static bool read_body(client_context *context, publish_fields *fields, std::size_t topic_length, int *result) {
    packet_buffer *packet = &context->core.incoming_packet;
    if (fields->qos > 0 && _kestrelix_read_uint16(packet, &fields->mid) != rc_success) {
        *result = 1;
        return false;
    }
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
                              stored_message **stored, bool *repeated) {
    *repeated = fields.qos > 0 && mqtt3_db_message_find_inbound(context, fields.mid, stored) == rc_success;
    if (*repeated) return true;
    return mqtt3_db_message_store(db, context->core.id, fields.mid, fields.topic, fields.qos, fields.payload_length,
                                  fields.payload, fields.retain, stored, 0,
                                  context->core.incoming_packet.tail) == rc_success;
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
            // reconnects: closing keeps it with the client instead of losing it.
            if (kx_strict_rules(context)) {
                mqtt3_log_write(log_notice, "Client %s has too many QoS 2 publications unreleased, disconnecting.",
                                kx_client_id(context->core.id));
                return rc_protocol;
            }
            return rc_success;
    }
}

int mqtt3_recv_publish(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    const std::uint8_t header = context->core.incoming_packet.header;
    publish_fields fields{};
    fields.dup = (header & 0x08) >> 3;
    fields.qos = (header & 0x06) >> 1;
    fields.retain = header & 0x01;
    // QoS 3 is reserved: the peer is broken, and nothing of it is stored.
    if (fields.qos == 3) return rc_protocol;

    int result = rc_success;
    std::size_t topic_length = 0;
    if (!read_topic(context, &fields, &topic_length, &result) || !read_body(context, &fields, topic_length, &result)) {
        return result;
    }
    const int access = mqtt3_topic_access_check(db, context, fields.topic, acl_write);
    if (access == rc_acl_denied) return answer_denied(context, fields.qos, fields.mid);
    if (access != rc_success) return access;

    stored_message *stored = nullptr;
    bool repeated = false;
    if (!store_publication(db, context, fields, &stored, &repeated)) return 1;
    return deliver_and_answer(db, context, fields, stored, repeated);
}

// PUBACK and PUBCOMP both end an outgoing exchange.
static int recv_completion(client_context *context, const char *packet_name) {
    if (!context) return rc_invalid;
    std::uint16_t mid;
    if (_kestrelix_read_uint16(&context->core.incoming_packet, &mid) != rc_success) return 1;
    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Received %s from %s (Mid: %d)", packet_name, kx_client_id(context->core.id), mid);
    }
    if (mid == 0) return rc_success;
    return mqtt3_db_message_complete(context, mid, flow_out) == rc_success ? rc_success : 1;
}

int mqtt3_recv_puback(client_context *context) { return recv_completion(context, "PUBACK"); }

int mqtt3_recv_pubcomp(client_context *context) { return recv_completion(context, "PUBCOMP"); }

int mqtt3_recv_pubrec(client_context *context) {
    if (!context) return rc_invalid;
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t mid;
    if (packet->body_length != 2 || _kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Received PUBREC from %s (Mid: %d)", kx_client_id(context->core.id), mid);
    }
    if (mqtt3_db_message_set_state(context, mid, flow_out, ms_pubcomp_awaited) != rc_success) return 1;
    return mqtt3_send_pubrel(context, mid, 0) == rc_success ? rc_success : 1;
}

int mqtt3_recv_pubrel(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t mid;
    if (packet->body_length != 2 || _kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    if (mqtt3_log_enabled(log_debug)) {
        mqtt3_log_write(log_debug, "Received PUBREL from %s (Mid: %d)", kx_client_id(context->core.id), mid);
    }
    // An identifier the broker does not hold still gets its PUBCOMP.
    (void)mqtt3_db_inbound_release(db, context, mid, flow_in);
    return mqtt3_send_pubcomp(context, mid) == rc_success ? rc_success : 1;
}
