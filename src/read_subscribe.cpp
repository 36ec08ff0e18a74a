// SUBSCRIBE and UNSUBSCRIBE.
#include "read_subscribe.h"

#include <cstring>

#include "journal.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "props_krex.h"
#include "security.h"
#include "net_krex.h"
#include "read_handle.h"
#include "send.h"
#include "send_base_krex.h"
#include "subs.h"
#include "util_krex.h"

// The SUBACK code of a filter that a 3.1.1 client may not have.
static constexpr std::uint8_t suback_failure = 0x80;

// Replaces *filter, a field of length bytes, by its normalised form with the listener's
// mount point in front, in one block; the first keep bytes (the "$share/<name>/" of a
// shared subscription) stay in front of both as they were. *normal_length is the length
// of the normalised part alone. False when out of memory, *filter then left as it was.
static bool normalise_and_mount(const client_context *context, char **filter, std::size_t length,
                                std::size_t *normal_length, std::size_t keep = 0) {
    const char *mount_point = context->listener ? context->listener->mount_point : nullptr;
    const std::size_t mount_length = mount_point ? std::strlen(mount_point) : 0;
    auto *mounted = static_cast<char *>(mqtt3_mem_malloc(mount_length + length + 1));
    if (!mounted) return false;
    std::memcpy(mounted, *filter, keep);
    if (mount_length) std::memcpy(mounted + keep, mount_point, mount_length);
    *normal_length = kx_topic_normalise(*filter + keep, length - keep, mounted + keep + mount_length);
    mqtt3_mem_free(*filter);
    *filter = mounted;
    return true;
}

// ---- level 5 -------------------------------------------------------------------

// Options bits of a level-5 subscription beyond those the tree keeps.
enum : std::uint8_t {
    so_maximum_qos = 0x03,
    so_retain_handling = 0x30,
    so_reserved = 0xC0,
};

// A filter of a level-5 SUBSCRIBE or UNSUBSCRIBE as the tree takes it: normalised and
// mounted, a shared one with its "$share/<name>/" kept in front. *filter is replaced;
// the result is the reason code when the filter cannot be used, else rs_success.
static std::uint8_t prepare_filter5(const client_context *context, char **filter, std::size_t length, bool *shared) {
    sub_share_parts share{};
    const char *rule = nullptr;
    *shared = mqtt3_share_split(*filter, length, &share, &rule);
    const std::size_t keep = *shared ? static_cast<std::size_t>(share.filter.data() - *filter) : 0;
    // The group's name is text like the filter behind it, kept as a terminated one.
    if (!rule && !kx_utf8_clean(*filter, keep)) rule = "shared subscription name is not valid UTF-8 or holds U+0000";
    if (!rule) rule = mqtt3_broken_filter_rule(*filter + keep, length - keep);
    std::size_t normal_length = 0;
    if (!rule && !normalise_and_mount(context, filter, length, &normal_length, keep)) return rs_unspecified;
    if (!rule && normal_length == 0) rule = "empty topic filter";
    if (!rule) return rs_success;
    mqtt3_log_write(log_debug, "\tfilter refused from %s: %s", kx_client_id(context->core.id), rule);
    return rs_filter_invalid;
}

// Appends code to the block at *codes of *count bytes; false when out of memory.
static bool append_code(std::uint8_t **codes, std::uint32_t *count, std::uint8_t code) {
    auto *grown = static_cast<std::uint8_t *>(mqtt3_mem_realloc(*codes, *count + 1));
    if (!grown) return false;
    *codes = grown;
    (*codes)[(*count)++] = code;
    return true;
}

// Subscribes context to the prepared filter with the options; the SUBACK code.
static std::uint8_t subscribe5(broker_db *db, client_context *context, const char *filter, bool shared,
                               std::uint8_t options, std::uint32_t sub_id, int *result) {
    const int qos = options & so_maximum_qos;
    // The ACL decides on topics, at each delivery: a filter without wildcards names the
    // one topic it can ever match, so a denial of it refuses the whole subscription.
    const char *topic = filter;
    if (shared) topic = std::strchr(filter + std::strlen("$share/"), '/') + 1;
    if (!topic_has_wildcard(topic) && mqtt3_topic_access_check(db, context, topic, acl_read) != rc_success) {
        kx_security_log_denial(context, "subscribe", topic);
        return rs_not_authorized;
    }
    bool existed = false;
    const std::uint8_t kept = options & (so_no_local | so_retain_as_published);
    if (mqtt3_sub_add5(context, filter, qos, kept, sub_id, db->sub_root.children, &existed) != rc_success) {
        return rs_unspecified;
    }
    kx_journal_sub(context, filter, qos, kept, sub_id);
    mqtt3_log_write(log_debug, "\t%s (QoS %d)", filter, qos);
    // A shared subscription is sent no retained messages; a plain one as its Retain
    // Handling asks: 0 always, 1 only when it is new, 2 never.
    const int handling = (options & so_retain_handling) >> 4;
    if (!shared && (handling == 0 || (handling == 1 && !existed))) {
        if (mqtt3_retain_queue(db, context, filter, qos, sub_id) != rc_success) *result = 1;
    }
    return static_cast<std::uint8_t>(qos);
}

// Reads the property block of a level-5 SUBSCRIBE or UNSUBSCRIBE, which must be
// followed by at least one filter; false after ending the connection with *result.
static bool read_head5(client_context *context, prop_block where, mqtt5_properties *props, int *result) {
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint8_t reason = rs_malformed;
    const char *rule = nullptr;
    if (kx_props_read(packet, where, props, &reason, &rule) != rc_success) {
        *result = mqtt3_violation_with(context, reason, rule);
        return false;
    }
    if (packet->pos == packet->body_length) {
        *result = mqtt3_violation_with(context, rs_protocol_error, "no topic filter");
        return false;
    }
    return true;
}

static int recv_subscribe5(broker_db *db, client_context *context, std::uint16_t mid) {
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt5_properties props{};
    int result = rc_success;
    if (!read_head5(context, pb_subscribe, &props, &result)) return result;
    std::uint8_t reason = rs_success;
    const char *rule = nullptr;
    std::uint8_t *codes = nullptr;
    std::uint32_t count = 0;
    while (packet->pos < packet->body_length) {
        char *filter = nullptr;
        const std::uint32_t start = packet->pos;
        std::uint8_t options = 0;
        if (_kestrelix_read_string(packet, &filter) != rc_success ||
            _kestrelix_read_byte(packet, &options) != rc_success) {
            reason = rs_malformed;
            rule = "SUBSCRIBE cut short";
        } else if (options & so_reserved) {
            reason = rs_malformed;
            rule = "reserved subscription option bits set";
        } else if ((options & so_maximum_qos) == 3) {
            reason = rs_protocol_error;
            rule = "requested QoS above 2";
        } else if ((options & so_retain_handling) == so_retain_handling) {
            reason = rs_protocol_error;
            rule = "Retain Handling 3";
        } else {
            reason = rs_success;
        }
        bool shared = false;
        if (reason == rs_success) {
            const std::size_t length = packet->pos - start - 3;
            reason = prepare_filter5(context, &filter, length, &shared);
            if (shared && (options & so_no_local)) {
                reason = rs_protocol_error;
                rule = "No Local on a shared subscription";
            } else if (reason == rs_success) {
                reason = subscribe5(db, context, filter, shared, options, props.subscription_id, &result);
            }
        }
        mqtt3_mem_free(filter);
        if (reason == rs_malformed || reason == rs_protocol_error) {
            mqtt3_mem_free(codes);
            return mqtt3_violation_with(context, reason, rule);
        }
        if (!append_code(&codes, &count, reason)) {
            mqtt3_mem_free(codes);
            return 1;
        }
    }
    const int sent = mqtt3_send_suback(context, mid, count, codes);
    mqtt3_mem_free(codes);
    return sent != rc_success ? 1 : result;
}

static int recv_unsubscribe5(broker_db *db, client_context *context, std::uint16_t mid) {
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt5_properties props{};
    int result = rc_success;
    if (!read_head5(context, pb_unsubscribe, &props, &result)) return result;
    std::uint8_t *codes = nullptr;
    std::uint32_t count = 0;
    while (packet->pos < packet->body_length) {
        char *filter = nullptr;
        const std::uint32_t start = packet->pos;
        if (_kestrelix_read_string(packet, &filter) != rc_success) {
            mqtt3_mem_free(codes);
            return mqtt3_violation_with(context, rs_malformed, "UNSUBSCRIBE cut short");
        }
        bool shared = false;
        std::uint8_t code = prepare_filter5(context, &filter, packet->pos - start - 2, &shared);
        if (code == rs_success) {
            mqtt3_log_write(log_debug, "\t%s", filter);
            bool existed = false;
            (void)mqtt3_sub_remove5(context, filter, db->sub_root.children, &existed);  // existed tells the outcome
            code = existed ? rs_success : rs_no_subscription_existed;
            if (existed) kx_journal_unsub(context, filter);
        }
        mqtt3_mem_free(filter);
        if (!append_code(&codes, &count, code)) {
            mqtt3_mem_free(codes);
            return 1;
        }
    }
    const int sent = mqtt3_send_unsuback5(context, mid, count, codes);
    mqtt3_mem_free(codes);
    return sent != rc_success ? 1 : rc_success;
}

// ---- every level ---------------------------------------------------------------

int mqtt3_recv_subscribe(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt3_log_write(log_debug, "Received SUBSCRIBE from %s", kx_client_id(context->core.id));
    std::uint16_t mid;
    if (_kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    if (const int rc = mqtt3_identifier_check(context, mid); rc != rc_success) return rc;
    if (kx_is_mqtt5(context)) return recv_subscribe5(db, context, mid);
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
            // A failed add only loses this filter.
            if (mqtt3_sub_add(context, filter, qos, db->sub_root.children) == rc_success) {
                kx_journal_sub(context, filter, qos, 0, 0);
            }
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
    if (const int rc = mqtt3_identifier_check(context, mid); rc != rc_success) return rc;
    if (kx_is_mqtt5(context)) return recv_unsubscribe5(db, context, mid);
    if (packet->pos == packet->body_length && kx_strict_rules(context)) {
        return mqtt3_protocol_violation(context, "UNSUBSCRIBE without a topic filter");
    }
    while (packet->pos < packet->body_length) {
        char *filter = nullptr;
        const std::uint32_t start = packet->pos;
        if (_kestrelix_read_string(packet, &filter) != rc_success) return 1;
        // The filter names what its SUBSCRIBE stored: normalised, behind the mount point.
        std::size_t normal_length = 0;
        if (!normalise_and_mount(context, &filter, packet->pos - start - 2, &normal_length)) {
            mqtt3_mem_free(filter);
            return 1;
        }
        mqtt3_log_write(log_debug, "\t%s", filter);
        (void)mqtt3_sub_remove(context, filter, db->sub_root.children);  // removing nothing is not a failure
        kx_journal_unsub(context, filter);
        mqtt3_mem_free(filter);
    }
    kx_journal_wait(context);  // the UNSUBACK says the removal is kept
    return _kestrelix_send_command_with_mid(&context->core, pkt_unsuback, mid, 0) == rc_success ? rc_success : 1;
}
