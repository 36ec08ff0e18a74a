// SUBSCRIBE and UNSUBSCRIBE.
#include "read_subscribe.h"

#include <cstdio>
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

// The filter with the listener's mount point in front, replacing *filter; false when
// out of memory.
static bool mount(const client_context *context, char **filter) {
    if (!context->listener || !context->listener->mount_point) return true;
    const char *mount_point = context->listener->mount_point;
    const std::size_t size = std::strlen(mount_point) + std::strlen(*filter) + 1;
    char *mounted = static_cast<char *>(mqtt3_mem_malloc(size));
    if (!mounted) return false;
    std::snprintf(mounted, size, "%s%s", mount_point, *filter);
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
    const bool strict = kx_is_mqtt311(context);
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
        if (!rule && _kestrelix_fix_sub_topic(&filter) != rc_success) return fail(filter);
        if (!rule && filter[0] == '\0') {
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
            if (!mount(context, &filter)) return fail(filter);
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
    if (packet->pos == packet->body_length && kx_is_mqtt311(context)) {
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
