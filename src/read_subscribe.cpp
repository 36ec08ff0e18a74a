// SUBSCRIBE and UNSUBSCRIBE.
#include "read_subscribe.h"

#include <cstring>

#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "read_handle.h"
#include "send.h"
#include "send_base_krex.h"
#include "subs.h"
#include "util_krex.h"

// The SUBACK code of a filter that a 3.1.1 client may not have.
static constexpr std::uint8_t suback_failure = 0x80;

// Replaces *filter, a field of length bytes, by its normalised form with the listener's
// mount point in front, in one block; *normal_length is the length of the normalised
// part alone. False when out of memory, *filter then left as it was.
static bool normalise_and_mount(const client_context *context, char **filter, std::size_t length,
                                std::size_t *normal_length) {
    const char *mount_point = context->listener ? context->listener->mount_point : nullptr;
    const std::size_t mount_length = mount_point ? std::strlen(mount_point) : 0;
    auto *mounted = static_cast<char *>(mqtt3_mem_malloc(mount_length + length + 1));
    if (!mounted) return false;
    if (mount_length) std::memcpy(mounted, mount_point, mount_length);
    *normal_length = kx_topic_normalise(*filter, length, mounted + mount_length);
    mqtt3_mem_free(*filter);
    *filter = mounted;
    return true;
}

int mqtt3_recv_subscribe(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt3_log_write(log_debug, "Received SUBSCRIBE from %s", kx_client_id(context->core.id));
    std::uint16_t mid;
    if (_kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    const bool strict = kx_strict_rules(context);
    if (packet->pos == packet->body_length) {
        if (strict) return mqtt3_protocol_violation(context, "SUBSCRIBE without a topic filter");
        return mqtt3_send_suback(context, mid, 0, nullptr) == rc_success ? rc_success : 1;
    }

    int result = rc_success;
    std::uint8_t *granted = nullptr;
    std::uint32_t granted_count = 0;
    auto fail = [&](char *filter) {
        mqtt3_mem_free(filter);
        mqtt3_mem_free(granted);
        return 1;
    };
    while (packet->pos < packet->body_length) {
        char *filter = nullptr;
        const std::uint32_t start = packet->pos;
        if (_kestrelix_read_string(packet, &filter) != rc_success) return fail(nullptr);
        const std::size_t filter_length = packet->pos - start - 2;
        std::uint8_t qos;
        if (_kestrelix_read_byte(packet, &qos) != rc_success) return fail(filter);
        if (qos > 2 && strict) {
            (void)fail(filter);  // frees what was read; the violation is the result
            return mqtt3_protocol_violation(context, "requested QoS above 2");
        }
        if (qos > 2) {
            mqtt3_log_write(log_info, "Invalid QoS in subscription command from %s, disconnecting.",
                            context->core.peer_address);
            return fail(filter);
        }
        // A 3.1.1 client learns that one filter failed while its others are granted.
        std::uint8_t code = qos;
        const char *rule = strict ? mqtt3_broken_filter_rule(filter, filter_length) : nullptr;
        if (rule) mqtt3_log_write(log_debug, "\tfilter refused from %s: %s", kx_client_id(context->core.id), rule);
        std::size_t normal_length = 0;
        if (!rule && !normalise_and_mount(context, &filter, filter_length, &normal_length)) return fail(filter);
        if (!rule && normal_length == 0) {
            if (!strict) {
                mqtt3_log_write(log_info, "Empty subscription string from %s, disconnecting.",
                                context->core.peer_address);
                return fail(filter);
            }
            rule = "empty topic filter";
        }
        if (rule) {
            code = suback_failure;
        } else {
            mqtt3_log_write(log_debug, "\t%s (QoS %d)", filter, qos);
            (void)mqtt3_sub_add(context, filter, qos, db->sub_root.children);  // a failed add only loses this filter
            if (mqtt3_retain_queue(db, context, filter, qos) != rc_success) result = 1;
        }
        mqtt3_mem_free(filter);
        auto *grown = static_cast<std::uint8_t *>(mqtt3_mem_realloc(granted, granted_count + 1));
        if (!grown) return fail(nullptr);
        granted = grown;
        granted[granted_count++] = code;
    }
    const int sent = mqtt3_send_suback(context, mid, granted_count, granted);
    mqtt3_mem_free(granted);
    return sent != rc_success ? 1 : result;
}

int mqtt3_recv_unsubscribe(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt3_log_write(log_debug, "Received UNSUBSCRIBE from %s", kx_client_id(context->core.id));
    std::uint16_t mid;
    if (_kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    if (packet->pos == packet->body_length && kx_strict_rules(context)) {
        return mqtt3_protocol_violation(context, "UNSUBSCRIBE without a topic filter");
    }
    while (packet->pos < packet->body_length) {
        char *filter = nullptr;
        if (_kestrelix_read_string(packet, &filter) != rc_success) return 1;
        mqtt3_log_write(log_debug, "\t%s", filter);
        (void)mqtt3_sub_remove(context, filter, db->sub_root.children);  // removing nothing is not a failure
        mqtt3_mem_free(filter);
    }
    return _kestrelix_send_command_with_mid(&context->core, pkt_unsuback, mid, 0) == rc_success ? rc_success : 1;
}
