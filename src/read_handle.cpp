// Dispatch of incoming packets, and the handlers that set up and end a session:
// CONNECT with its refusals and session takeover, DISCONNECT, the pings, and the
// answers a bridge receives from its remote broker.
#include "read_handle.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "bridge.h"
#include "context.h"
#include "database.h"
#include "journal.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "props_krex.h"
#include "read_publish.h"
#include "read_subscribe.h"
#include "security.h"
#include "transport.h"
#include "send.h"
#include "send_client_krex.h"
#include "subs.h"

int mqtt3_protocol_violation(client_context *context, const char *rule) {
    kx_context_end_note(context, end_violation, rule);
    mqtt3_log_write(log_debug, "Protocol violation from %s (%s): %s, disconnecting.", kx_client_id(context->core.id),
                    context->core.peer_address ? context->core.peer_address : "-", rule);
    return rc_protocol;
}

int mqtt3_disconnect_with(client_context *context, std::uint8_t reason, const char *why) {
    KX_ASSERT(context);
    // Only a client that was let in hears the reason; a refusal said it in its CONNACK.
    // A bridge is the client end, and these are a server's codes.
    if (kx_is_mqtt5(context) && !context->bridge && context->core.conn_state == conn_active &&
        context->core.socket_fd >= 0 && mqtt3_send_disconnect(context, reason, why) == rc_success) {
        (void)mqtt3_context_flush(context);  // as far as the socket takes it: the connection ends anyway
    }
    return rc_protocol;
}

int mqtt3_violation_with(client_context *context, std::uint8_t reason, const char *rule) {
    (void)mqtt3_protocol_violation(context, rule);
    return mqtt3_disconnect_with(context, reason, rule);
}

// The AUTH packet type, which only level 5 knows.
static constexpr std::uint8_t pkt_auth = 0xF0;

// The rule that the first byte of a packet on a 3.1.1 connection breaks, or null. The
// low four bits are fixed for every type but PUBLISH [MQTT-2.2.2-1], whose QoS 3 is
// reserved [MQTT-3.3.1-4]; the answers a server sends are never for it to receive
// [MQTT-4.8.0-1], though a bridge, the client end, does receive them.
static const char *broken_header_rule(const client_context *context, std::uint8_t header) {
    const std::uint8_t flags = header & 0x0F;
    switch (header & 0xF0) {
        case pkt_publish: return (flags & 0x06) == 0x06 ? "PUBLISH with QoS 3" : nullptr;
        case pkt_pubrel:
        case pkt_subscribe:
        case pkt_unsubscribe: return flags == 0x02 ? nullptr : "PUBREL, SUBSCRIBE and UNSUBSCRIBE flags must be 0x2";
        case pkt_connack:
        case pkt_suback:
        case pkt_unsuback:
        case pkt_pingresp:
            if (!context->bridge) return "a packet only a server sends";
            return flags == 0 ? nullptr : "reserved header flags must be 0";
        default: return flags == 0 ? nullptr : "reserved header flags must be 0";
    }
}

int mqtt3_dispatch_packet(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    if (kx_strict_rules(context)) {
        if (const char *rule = broken_header_rule(context, context->core.incoming_packet.header)) {
            (void)mqtt3_protocol_violation(context, rule);
            return mqtt3_disconnect_with(context, rs_malformed);
        }
    }
    switch (context->core.incoming_packet.header & 0xF0) {
        case pkt_connect: return mqtt3_recv_connect(db, index);
        case pkt_connack: return mqtt3_recv_connack(db, context);
        case pkt_publish: return mqtt3_recv_publish(db, context);
        case pkt_puback: return mqtt3_recv_puback(context);
        case pkt_pubrec: return mqtt3_recv_pubrec(context);
        case pkt_pubrel: return mqtt3_recv_pubrel(db, context);
        case pkt_pubcomp: return mqtt3_recv_pubcomp(context);
        case pkt_subscribe: return mqtt3_recv_subscribe(db, context);
        case pkt_suback: return mqtt3_recv_suback(context);
        case pkt_unsubscribe: return mqtt3_recv_unsubscribe(db, context);
        case pkt_unsuback: return mqtt3_recv_unsuback(context);
        case pkt_pingreq: return mqtt3_recv_pingreq(context);
        case pkt_pingresp: return mqtt3_recv_pingresp(context);
        case pkt_disconnect: return mqtt3_recv_disconnect(db, index);
        case pkt_auth:
            if (!kx_is_mqtt5(context)) return rc_protocol;
            // No connection here uses an authentication method, so none may send AUTH.
            (void)mqtt3_protocol_violation(context, "AUTH without an authentication method");
            return mqtt3_disconnect_with(context, rs_protocol_error);
        default:
            if (kx_is_mqtt5(context)) return mqtt3_disconnect_with(context, rs_malformed);
            return rc_protocol;
    }
}

// What a CONNECT carries until it is stored on the context; freed on every other exit.
struct connect_fields {
    char *client_id;
    will_message *will;
    char *user_name;
    char *password;
    mqtt5_state *v5;  // a level-5 CONNECT's session and connection settings
};

static void release_fields(connect_fields *fields) {
    mqtt3_mem_free(fields->client_id);
    mqtt3_will_free(&fields->will);
    mqtt3_mem_free(fields->user_name);
    mqtt3_mem_free(fields->password);
    mqtt3_v5_free(&fields->v5);
    *fields = {};
}

static int drop_with(broker_db *db, int index, connect_fields *fields, int rc) {
    kx_context_end_note(db->clients[index], end_violation, "a CONNECT that cannot be read");
    (void)mqtt3_context_drop(db, index);  // the connection ends either way
    release_fields(fields);               // after the end line, which may name the identifier refused
    return rc;
}

// A refused client still learns why: its CONNACK goes out as far as the socket takes
// it without blocking before the socket is closed.
static int refuse_with(broker_db *db, int index, connect_fields *fields, std::uint8_t code, int rc) {
    client_context *context = db->clients[index];
    const int sent =
        kx_is_mqtt5(context) ? mqtt3_send_connack5(context, code, false, nullptr) : mqtt3_send_connack(context, code);
    if (sent == rc_success) (void)mqtt3_context_flush(context);
    return drop_with(db, index, fields, rc);
}

// The operator's record of a refusal: who knocked, as whom, and why.
static void log_refusal(client_context *context, const char *client_id, const char *user_name, const char *reason) {
    kx_context_end_note(context, end_refused, reason);
    context->end_client_id = client_id;
    mqtt3_log_write(log_notice, "Refused connection from %s as %s%s%s: %s.", context->core.peer_address,
                    kx_client_id(client_id), user_name ? ", user " : "", user_name ? user_name : "", reason);
}

// Moves the new connection of `fresh` into the surviving session `old`; discard_session
// empties the session first. The survivor speaks the new connection's level.
static void take_over(broker_db *db, client_context *old, client_context *fresh, bool discard_session) {
    if (old->core.socket_fd != -1) {
        mqtt3_log_write(log_err, "Client %s already connected, closing old connection.", old->core.id);
        (void)mqtt3_disconnect_with(old, rs_session_taken_over);  // a level-5 client learns why
        kx_context_end_note(old, end_taken_over, fresh->core.peer_address ? fresh->core.peer_address : "unknown");
    }
    // A level-5 will goes out when its connection is lost for good: at once without a
    // delay, or now that the session ends. A resumed session cancels a delayed one.
    if (old->v5 && old->core.will && ((old->core.socket_fd != -1 && old->v5->will_delay == 0) || discard_session)) {
        mqtt3_context_publish_will(db, old);
    }
    old->core.clean_session_flag = discard_session;
    mqtt3_context_cleanup(db, old, false);
    old->core.conn_state = conn_active;
    old->protocol = fresh->protocol;
    old->core.peer_address = fresh->core.peer_address ? mqtt3_mem_strdup(fresh->core.peer_address) : nullptr;
    old->peer_port = fresh->peer_port;
    old->end_cause = end_unknown;  // the new connection's end is still to come
    old->denied_said_at = 0;
    old->denied_unsaid = 0;
    old->core.socket_fd = fresh->core.socket_fd;
    old->read_paused = 0;  // the new connection is read from its first byte
    old->core.transport = std::exchange(fresh->core.transport, nullptr);
    old->core.transport_state = std::exchange(fresh->core.transport_state, nullptr);
    old->core.input_held = std::exchange(fresh->core.input_held, std::uint8_t{0});
    old->listener = fresh->listener;
    old->core.user_name = fresh->core.user_name;
    old->core.user_password = fresh->core.user_password;
    old->core.keepalive_secs = fresh->core.keepalive_secs;
    // The resumed session is timed from this connection, not from the old one's silence.
    old->core.last_inbound = old->core.last_outbound = kx_clock_ms();
    fresh->core.socket_fd = -1;
    fresh->listener = nullptr;
    fresh->core.user_name = nullptr;
    fresh->core.user_password = nullptr;
    fresh->core.conn_state = conn_closing;
    // What waited for the session goes out on the new connection, and a 3.1.1 or level-5
    // client is sent again at once what was in flight, marked as a repeat; a 3.1 client
    // waits for the retry as before.
    if (!discard_session && kx_strict_rules(old)) mqtt3_db_resend_unacknowledged(old);
    mqtt3_db_mark_due(old);
}

// The level a protocol name stands for; proto_unknown for any other name.
static protocol_level protocol_named(const char *name) {
    if (std::strcmp(name, "MQIsdp") == 0) return proto_mqtt31;
    if (std::strcmp(name, "MQTT") == 0) return proto_mqtt311;
    return proto_unknown;
}

// Whether the listener takes clients of this level; a listener without a set takes all.
static bool listener_serves(const broker_listener *listener, protocol_level level) {
    const std::uint8_t accepted = listener && listener->protocol_versions
                                      ? listener->protocol_versions
                                      : std::uint8_t{pv_mqtt31 | pv_mqtt311 | pv_mqtt5};
    switch (level) {
        case proto_mqtt31: return (accepted & pv_mqtt31) != 0;
        case proto_mqtt311: return (accepted & pv_mqtt311) != 0;
        case proto_mqtt5: return (accepted & pv_mqtt5) != 0;
        default: return false;
    }
}

// Whether the listener takes any level that the protocol name stands for: "MQTT" names
// both 3.1.1 and 5.
static bool listener_serves_name(const broker_listener *listener, protocol_level named) {
    return listener_serves(listener, named) || (named == proto_mqtt311 && listener_serves(listener, proto_mqtt5));
}

// The rule that 3.1.1 CONNECT flags break, or null: the reserved bit is 0
// [MQTT-3.1.2-3], a will's QoS and retain come only with the will [MQTT-3.1.2-11],
// [MQTT-3.1.2-13], [MQTT-3.1.2-15], a will's QoS is never 3 [MQTT-3.1.2-14], and a
// password comes only with a user name [MQTT-3.1.2-22].
static const char *broken_connect_flags_rule(std::uint8_t flags) {
    if (flags & 0x01) return "reserved CONNECT flag set";
    if (!(flags & 0x04) && (flags & 0x38)) return "will QoS or will retain without a will";
    if ((flags & 0x18) == 0x18) return "will QoS 3";
    if ((flags & 0x40) && !(flags & 0x80)) return "password without a user name";
    return nullptr;
}

// Identifiers the broker gives 3.1.1 clients that sent none: a start value drawn once
// per process and a serial, so none repeats while the broker runs.
struct assigned_ids {
    std::uint64_t base;
    std::uint64_t serial;
};
static assigned_ids assigned{};

// "auto-" and 32 hex digits, as a heap text; null when out of memory.
static char *assigned_client_id() {
    if (assigned.base == 0) {
        std::uint64_t seed = 0;
        if (getentropy(&seed, sizeof(seed)) != 0 || seed == 0) {
            seed = (static_cast<std::uint64_t>(std::time(nullptr)) << 20) ^ static_cast<std::uint64_t>(getpid()) ^ 1;
        }
        assigned.base = seed;
    }
    char text[48];
    std::snprintf(text, sizeof(text), "auto-%016llX%016llX", static_cast<unsigned long long>(assigned.base),
                  static_cast<unsigned long long>(++assigned.serial));
    return mqtt3_mem_strdup(text);
}

// One CONNECT on its way through the steps below. Each step returns true to go on, or
// false with the handler's result in *result; the fields are released by then.
struct connect_request {
    broker_db *db;
    int index;
    client_context *context;  // the new connection's context until the takeover
    packet_buffer *packet;
    connect_fields fields;
    std::uint8_t flags;
    bool strict;         // a 3.1.1 client
    bool clean_session;  // 3.1 and 3.1.1: Clean Session; level 5: Clean Start
    bool session_present;
    bool ends_with_connection;  // the session is not kept once the connection closes
    bool assigned_id;           // the broker chose the identifier: a level-5 CONNACK names it
};

// Ends a step with the handler's result.
static bool end_with(int *result, int rc) {
    *result = rc;
    return false;
}

static int drop(connect_request &request, int rc) { return drop_with(request.db, request.index, &request.fields, rc); }

static int refuse(connect_request &request, std::uint8_t code, int rc) {
    return refuse_with(request.db, request.index, &request.fields, code, rc);
}

// The CONNACK code of a refused identifier at the request's level.
static std::uint8_t identifier_refused(const connect_request &request) {
    return kx_is_mqtt5(request.context) ? rs_client_id_invalid : 2;
}

// A level-5 CONNECT that breaks a rule: the client hears the reason in its CONNACK.
static bool refuse_broken(connect_request &request, int *result, std::uint8_t reason, const char *rule) {
    (void)mqtt3_protocol_violation(request.context, rule);
    return end_with(result, refuse(request, reason, rc_protocol));
}

// The protocol name and level, which the listener must serve.
static bool read_protocol(connect_request &request, int *result) {
    client_context *context = request.context;
    char *protocol_name = nullptr;
    if (_kestrelix_read_string(request.packet, &protocol_name) != rc_success) return end_with(result, drop(request, 1));
    const protocol_level named = protocol_named(protocol_name);
    if (!listener_serves_name(context->listener, named)) {
        mqtt3_log_write(log_info, "Invalid protocol \"%s\" in CONNECT from %s.", protocol_name,
                        context->core.peer_address);
        mqtt3_mem_free(protocol_name);
        log_refusal(context, nullptr, nullptr, "protocol name");
        return end_with(result, drop(request, rc_protocol));
    }
    mqtt3_mem_free(protocol_name);

    std::uint8_t version;
    if (_kestrelix_read_byte(request.packet, &version) != rc_success) return end_with(result, drop(request, 1));
    const bool five = named == proto_mqtt311 && version == proto_mqtt5;
    if (five && !listener_serves(context->listener, proto_mqtt5)) {
        // The refusal comes in the form the client reads: its own level's.
        mqtt3_log_write(log_notice, "Unsupported protocol version %d in CONNECT from %s, refused.", version,
                        context->core.peer_address);
        log_refusal(context, nullptr, nullptr, "protocol version");
        context->protocol = proto_mqtt5;
        return end_with(result, refuse(request, rs_unsupported_version, rc_protocol));
    }
    if (!five && !listener_serves(context->listener, named)) {
        // "MQTT" at 3.1.1 on a listener that serves only level 5 is a level it does not speak.
        mqtt3_log_write(log_info, "Invalid protocol version %d in CONNECT from %s.", version,
                        context->core.peer_address);
        log_refusal(context, nullptr, nullptr, "protocol version");
        return end_with(result, refuse(request, 1, rc_protocol));
    }
    if (!five && version != named) {
        if (named == proto_mqtt311) {
            // A newer client is told plainly that this level is not spoken here.
            mqtt3_log_write(log_notice, "Unsupported protocol version %d in CONNECT from %s, refused.", version,
                            context->core.peer_address);
        } else {
            mqtt3_log_write(log_info, "Invalid protocol version %d in CONNECT from %s.", version,
                            context->core.peer_address);
        }
        log_refusal(context, nullptr, nullptr, "protocol version");
        return end_with(result, refuse(request, 1, rc_protocol));
    }
    // From here on every rule that differs between the levels reads it on the context.
    context->protocol = five ? proto_mqtt5 : named;
    request.strict = kx_strict_rules(context);
    if (request.strict && request.packet->header != pkt_connect) {
        return end_with(result, drop(request, mqtt3_protocol_violation(context, "CONNECT flags must be 0")));
    }
    return true;
}

// The will's level-5 properties: what goes to its subscribers unaltered is kept with
// it, and its expiry and delay.
static bool read_will_properties(connect_request &request, int *result) {
    will_message *will = request.fields.will;
    mqtt5_properties props{};
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(request.packet, pb_will, &props, &reason, &rule) != rc_success) {
        return refuse_broken(request, result, reason, rule);
    }
    if (props.block_length) {
        will->properties = static_cast<std::uint8_t *>(mqtt3_mem_malloc(props.block_length));
        if (!will->properties) return end_with(result, drop(request, 1));
        will->properties_len = kx_props_copy_forwarded(props.block, props.block_length, will->properties);
        if (will->properties_len == 0) {
            mqtt3_mem_free(will->properties);
            will->properties = nullptr;
        }
    }
    will->has_expiry = kx_prop_has(props, prop_message_expiry) ? 1 : 0;
    will->message_expiry = props.message_expiry;
    request.fields.v5->will_delay = props.will_delay;
    return true;
}

// The CONNECT's level-5 properties, into a new level-5 state in request.fields.v5. A
// client that asks for an authentication method is refused: there is none to offer.
static bool read_connect_properties(connect_request &request, int *result) {
    mqtt5_properties props{};
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(request.packet, pb_connect, &props, &reason, &rule) != rc_success) {
        return refuse_broken(request, result, reason, rule);
    }
    mqtt5_state *v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
    if (!v5) return end_with(result, drop(request, 1));
    request.fields.v5 = v5;
    v5->session_expiry = props.session_expiry;
    v5->receive_maximum = props.receive_maximum;
    v5->topic_alias_maximum = props.topic_alias_maximum;
    v5->maximum_packet_size = props.maximum_packet_size;
    v5->request_problem = props.request_problem;
    if (kx_prop_has(props, prop_auth_method)) {
        log_refusal(request.context, nullptr, nullptr, "authentication method");
        return end_with(result, refuse(request, rs_bad_auth_method, rc_success));
    }
    return true;
}

// The will of the CONNECT, into request.fields.will.
static bool read_will(connect_request &request, int *result) {
    packet_buffer *packet = request.packet;
    connect_fields &fields = request.fields;
    fields.will = static_cast<will_message *>(mqtt3_mem_calloc(1, sizeof(will_message)));
    if (!fields.will) return end_with(result, drop(request, 1));
    if (fields.v5 && !read_will_properties(request, result)) return false;
    const std::uint32_t topic_start = packet->pos;
    if (_kestrelix_read_string(packet, &fields.will->topic) != rc_success) return end_with(result, drop(request, 1));
    const std::size_t topic_length = packet->pos - topic_start - 2;
    // A will is binary: it keeps every byte that was sent, zero bytes included.
    const std::uint32_t start = packet->pos;
    char *message = nullptr;
    if (_kestrelix_read_string(packet, &message) != rc_success) return end_with(result, drop(request, 1));
    fields.will->payload_data = reinterpret_cast<std::uint8_t *>(message);
    fields.will->payload_length = static_cast<std::int32_t>(packet->pos - start - 2);
    fields.will->qos = (request.flags & 0x18) >> 3;
    fields.will->retain_flag = (request.flags & 0x20) ? 1 : 0;
    if (request.strict) {
        if (const char *rule = mqtt3_broken_topic_rule(fields.will->topic, topic_length)) {
            return end_with(result, drop(request, mqtt3_protocol_violation(request.context, rule)));
        }
    }
    // Mounted now: when it goes out, its connection and listener may be long gone.
    if (kx_context_mount_will(fields.will, request.context->listener) != rc_success) {
        return end_with(result, drop(request, 1));
    }
    return true;
}

// The flags, the keepalive, the client identifier with its checks and the will.
static bool read_fields(connect_request &request, int *result) {
    client_context *context = request.context;
    connect_fields &fields = request.fields;
    std::uint16_t keepalive;
    if (_kestrelix_read_byte(request.packet, &request.flags) != rc_success ||
        _kestrelix_read_uint16(request.packet, &keepalive) != rc_success)
        return end_with(result, drop(request, 1));
    const bool five = kx_is_mqtt5(context);
    if (request.strict) {
        // Level 5 lets a password come without a user name.
        const std::uint8_t checked =
            five ? static_cast<std::uint8_t>(request.flags | ((request.flags & 0x40) << 1)) : request.flags;
        if (const char *rule = broken_connect_flags_rule(checked)) {
            if (five) return refuse_broken(request, result, rs_malformed, rule);
            return end_with(result, drop(request, mqtt3_protocol_violation(context, rule)));
        }
    }
    if (five && !read_connect_properties(request, result)) return false;
    if (_kestrelix_read_string(request.packet, &fields.client_id) != rc_success) {
        return end_with(result, drop(request, 1));
    }
    // The broker has no keepalive ceiling, so it never lowers one and never sends a Server
    // Keep Alive: the client's own value is the one in force.
    context->core.keepalive_secs = keepalive;
    request.clean_session = (request.flags & 0x02) != 0;
    // A level-5 session lives as long as its Session Expiry Interval says, whatever its
    // Clean Start; 0 ends it with the connection.
    request.ends_with_connection = five ? fields.v5->session_expiry == 0 : request.clean_session;

    const char *prefixes = request.db->config->clientid_prefixes;
    if (prefixes && std::strncmp(fields.client_id, prefixes, std::strlen(prefixes)) != 0) {
        log_refusal(context, fields.client_id, nullptr, "identifier prefix");
        return end_with(result, refuse(request, identifier_refused(request), rc_success));
    }
    // A 3.1.1 client may leave its identifier to the broker, but only for a session that
    // ends with the connection: it could never name a kept one again. A level-5 client
    // learns the identifier from its CONNACK, so any session may have one.
    if (request.strict && fields.client_id[0] == '\0') {
        if (!five && !request.clean_session) {
            log_refusal(context, fields.client_id, nullptr, "empty identifier without clean session");
            return end_with(result, refuse(request, 2, rc_success));
        }
        mqtt3_mem_free(fields.client_id);
        fields.client_id = assigned_client_id();
        if (!fields.client_id) return end_with(result, drop(request, 1));
        request.assigned_id = five;
    }
    return !(request.flags & 0x04) || read_will(request, result);
}

// The user name and password, checked against the password file, or an anonymous
// client checked against allow_anonymous.
static bool authenticate(connect_request &request, int *result) {
    broker_db *db = request.db;
    client_context *context = request.context;
    connect_fields &fields = request.fields;
    const std::uint8_t flags = request.flags;
    // The codes a 3.1.1 client gets for refused credentials; a 3.1 client gets 2 for all.
    const bool five = kx_is_mqtt5(context);
    const std::uint8_t bad_credentials = five ? rs_bad_credentials : request.strict ? 4 : 2;
    const std::uint8_t not_authorised = five ? rs_not_authorized : request.strict ? 5 : 2;
    bool has_user = false;
    // A listener that takes the certificate as the identity checks that name instead.
    const bool identity_user = context->listener && context->listener->use_identity_as_username;
    if (flags & 0x80) {
        const int rc = _kestrelix_read_string(request.packet, &fields.user_name);
        if (rc == rc_nomem) {
            release_fields(&fields);
            return end_with(result, 1);
        }
        if (rc != rc_success && request.strict) {
            return end_with(result,
                            drop(request, mqtt3_protocol_violation(context, "user name flag without a user name")));
        }
        if (rc == rc_success) {
            has_user = true;
            if (flags & 0x40) {
                const int password_rc = _kestrelix_read_string(request.packet, &fields.password);
                if (password_rc == rc_nomem) {
                    release_fields(&fields);
                    return end_with(result, 1);
                }
                if (password_rc != rc_success && request.strict) {
                    return end_with(
                        result, drop(request, mqtt3_protocol_violation(context, "password flag without a password")));
                }
            }
            const int check = identity_user ? rc_success : mqtt3_password_check(db, fields.user_name, fields.password);
            mqtt3_mem_free(context->core.user_name);
            mqtt3_mem_free(context->core.user_password);
            context->core.user_name = std::exchange(fields.user_name, nullptr);
            context->core.user_password = std::exchange(fields.password, nullptr);
            if (check == rc_auth) {
                log_refusal(context, fields.client_id, context->core.user_name, "bad credentials");
                return end_with(result, refuse(request, bad_credentials, rc_success));
            }
            // Without a password file a user name cannot be verified when anonymous
            // clients are refused: such a client is refused like an anonymous one.
            if (!identity_user && mqtt3_security_user_unverifiable(db)) {
                log_refusal(context, fields.client_id, context->core.user_name, "anonymous not allowed");
                return end_with(result, refuse(request, not_authorised, rc_success));
            }
        }
    }
    // A listener that takes the certificate as the identity replaces whatever user name
    // the CONNECT carried; without a verified certificate the credentials are bad.
    // A level-5 password without a user name is read and goes unchecked: nobody to check
    // it for, the client counts as anonymous.
    if (five && !(flags & 0x80) && (flags & 0x40)) {
        const int rc = _kestrelix_read_string(request.packet, &fields.password);
        if (rc == rc_nomem) {
            release_fields(&fields);
            return end_with(result, 1);
        }
        if (rc != rc_success) {
            return refuse_broken(request, result, rs_malformed, "password flag without a password");
        }
        mqtt3_mem_free(std::exchange(fields.password, nullptr));
    }
    if (identity_user) {
        char *identity = nullptr;
        const char *why = nullptr;
        const int identity_rc = mqtt3_transport_peer_name(&context->core, &identity, &why);
        if (identity_rc == rc_nomem) {
            release_fields(&fields);
            return end_with(result, 1);
        }
        mqtt3_mem_free(context->core.user_name);
        context->core.user_name = identity;
        if (identity_rc != rc_success) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "bad credentials: %s", why);
            log_refusal(context, fields.client_id, nullptr, reason);
            return end_with(result, refuse(request, bad_credentials, rc_success));
        }
        // Without a password file the certificate alone admits its holder.
        if (!mqtt3_security_user_unverifiable(db) &&
            mqtt3_password_check(db, identity, context->core.user_password) != rc_success) {
            log_refusal(context, fields.client_id, identity, "bad credentials");
            return end_with(result, refuse(request, bad_credentials, rc_success));
        }
        has_user = true;
    }
    if (!has_user && !db->config->allow_anonymous) {
        log_refusal(context, fields.client_id, nullptr, "anonymous not allowed");
        return end_with(result, refuse(request, not_authorised, rc_success));
    }
    return true;
}

// A session of the same identifier takes the new connection over; request.context is
// then that session's context.
static bool take_over_session(connect_request &request, int *result) {
    broker_db *db = request.db;
    client_context *context = request.context;
    const char *client_id = request.fields.client_id;
#ifndef NDEBUG
    mqtt3_client_index_check(db);
#endif
    const int found = mqtt3_client_index_find(db, client_id);
    if (found >= 0 && db->clients[found] != context) {
        client_context *other = db->clients[found];
        // A bridge's session is this broker's own link: a client never takes it over,
        // or the bridge would go down and carry the client's credentials from then on.
        if (other->bridge) {
            mqtt3_log_write(log_notice, "Client %s from %s refused: the identifier belongs to bridge %s.", client_id,
                            context->core.peer_address, other->bridge->name);
            kx_context_end_note(context, end_refused, "the identifier belongs to a bridge");
            context->end_client_id = client_id;
            return end_with(result, refuse(request, identifier_refused(request), rc_success));
        }
        // A 3.1.1 client never resumes a session that was to end with its connection.
        const bool discard = request.clean_session || (request.strict && other->core.clean_session_flag);
        request.session_present = !discard;
        take_over(db, other, context, discard);
        context->taken_over_by = other;
        mqtt3_context_note_ended(db, request.index);  // the emptied context goes with the next pass
        request.context = other;
    }
    return true;
}

// What the operator needs to know of a connection let in, beside the fixed line: where
// from, at which level, as whom (never the password), and over what.
static void log_connection_detail(const client_context *context, bool clean) {
    const char *level = context->protocol == proto_mqtt5 ? "5.0" : context->protocol == proto_mqtt311 ? "3.1.1" : "3.1";
    const bool five = context->protocol == proto_mqtt5;
    const char *user = context->core.user_name;
    mqtt3_log_write(log_notice, "Client %s from %s:%u: MQTT %s, %s%s, keepalive %u, %s%s, %s.", context->core.id,
                    context->core.peer_address, static_cast<unsigned>(context->peer_port), level,
                    user ? "user " : "no user", user ? user : "", static_cast<unsigned>(context->core.keepalive_secs),
                    clean ? "" : "no ", five ? "clean start" : "clean session", kx_transport_name(&context->core));
}

// The identifier, the will and the ACL section go onto the context, and the CONNACK out.
static int install(connect_request &request) {
    client_context *context = request.context;
    context->core.clean_session_flag = request.ends_with_connection;
    if (mqtt3_context_set_id(request.db, context, std::exchange(request.fields.client_id, nullptr)) != rc_success) {
        release_fields(&request.fields);  // the will and the level-5 state go with the connection
        return rc_nomem;
    }
    mqtt3_will_free(&context->core.will);
    context->core.will = std::exchange(request.fields.will, nullptr);
    // A resumed session takes the new connection's settings; below level 5 it has none.
    mqtt3_v5_free(&context->v5);
    context->v5 = std::exchange(request.fields.v5, nullptr);
    context->acl_entry = mqtt3_acl_section_for(request.db, context->core.user_name);

    mqtt3_log_write(log_notice, "New client connected from %s as %s.", context->core.peer_address, context->core.id);
    log_connection_detail(context, request.clean_session);
    context->core.conn_state = conn_active;
    kx_journal_touch(context);  // a persistent session's CONNACK waits for it to be on disk
    if (context->v5) {
        return mqtt3_send_connack5(context, rs_success, request.session_present,
                                   request.assigned_id ? context->core.id : nullptr, request.db->config);
    }
    return mqtt3_send_connack(context, 0, request.session_present);
}

int mqtt3_recv_connect(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    connect_request request{};
    request.db = db;
    request.index = index;
    request.context = db->clients[index];
    request.packet = &request.context->core.incoming_packet;

    // A bridge is the client end: a remote that sends it CONNECT is broken, and must
    // never take over a local session or rename the bridge.
    if (request.context->core.conn_state != conn_new || request.context->bridge) {
        if (!request.context->bridge) {
            kx_context_end_note(request.context, end_violation, "a second CONNECT");
            (void)mqtt3_disconnect_with(request.context, rs_protocol_error);
        }
        return drop(request, rc_protocol);
    }
    int result = rc_success;
    if (!read_protocol(request, &result) || !read_fields(request, &result) || !authenticate(request, &result) ||
        !take_over_session(request, &result)) {
        return result;
    }
    return install(request);
}

// A level-5 DISCONNECT: its reason code and properties. A new Session Expiry Interval
// replaces the one of the CONNECT, but a session that was to end with its connection
// cannot be made to outlive it. Any reason but a normal disconnection leaves the will
// to go out as for a lost connection; a normal one discards it.
static int read_disconnect5(broker_db *db, client_context *context) {
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint8_t reason = rs_success;
    if (packet->body_length > 0 && _kestrelix_read_byte(packet, &reason) != rc_success) return rc_protocol;
    mqtt5_properties props{};
    if (packet->pos < packet->body_length) {
        std::uint8_t why = 0;
        const char *rule = nullptr;
        if (kx_props_read(packet, pb_disconnect, &props, &why, &rule) != rc_success) {
            (void)mqtt3_protocol_violation(context, rule);
            return mqtt3_disconnect_with(context, why);
        }
        if (packet->pos != packet->body_length) {
            (void)mqtt3_protocol_violation(context, "bytes after the DISCONNECT properties");
            return mqtt3_disconnect_with(context, rs_malformed);
        }
    }
    kx_context_end_note(context, end_disconnect, nullptr, reason);
    mqtt5_state *v5 = context->v5;
    if (kx_prop_has(props, prop_session_expiry)) {
        if (v5->session_expiry == 0 && props.session_expiry != 0) {
            (void)mqtt3_protocol_violation(context, "Session Expiry Interval set on DISCONNECT after 0 on CONNECT");
            return mqtt3_disconnect_with(context, rs_protocol_error);
        }
        v5->session_expiry = props.session_expiry;
        context->core.clean_session_flag = props.session_expiry == 0;
        kx_journal_touch(context);
    }
    if (reason == rs_success) {
        mqtt3_will_free(&context->core.will);
    } else {
        mqtt3_context_will_on_loss(db, context, kx_clock_ms());
    }
    return rc_success;
}

int mqtt3_recv_disconnect(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    if (context->v5) {
        if (const int rc = read_disconnect5(db, context); rc != rc_success) return rc;
    } else if (context->core.incoming_packet.body_length != 0) {
        kx_context_end_note(context, end_violation, "a DISCONNECT with a body");
        return rc_protocol;
    }
    mqtt3_log_write(log_debug, "Received DISCONNECT from %s", kx_client_id(context->core.id));
    kx_context_end_note(context, end_disconnect);  // a level-5 one noted its reason code
    context->core.conn_state = conn_closing;
    // What the client's last packets earned (a PUBACK for a publication in the same
    // burst) goes out as far as the socket takes it, so it is not published again.
    (void)mqtt3_context_flush(context);
    (void)mqtt3_context_drop(db, index);  // a closing context publishes no will
    return rc_success;
}

int mqtt3_recv_pingreq(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received PINGREQ from %s", kx_client_id(context->core.id));
    return mqtt3_send_pingresp(context);
}

int mqtt3_recv_pingresp(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received PINGRESP from %s", kx_client_id(context->core.id));
    return rc_success;
}

// The words of a level-5 refusal a bridge is likely to meet; null for the others,
// which are logged by their code alone.
static const char *refusal_text(std::uint8_t code) {
    switch (code) {
        case rs_unsupported_version: return "unsupported protocol version";
        case rs_client_id_invalid: return "client identifier not valid";
        case rs_bad_credentials: return "bad user name or password";
        case rs_not_authorized: return "not authorized";
        case rs_server_unavailable: return "server unavailable";
        case rs_server_busy: return "server busy";
        case rs_bad_auth_method: return "bad authentication method";
        default: return nullptr;
    }
}

// A level-5 remote's property block of an acknowledgement; false (logged) when it is
// broken, which ends the connection.
static bool read_ack_props(client_context *context, prop_block where, mqtt5_properties *props) {
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(&context->core.incoming_packet, where, props, &reason, &rule) == rc_success) return true;
    mqtt3_log_write(log_err, "Error: Bridge %s: broken properties from the remote (reason code 0x%02X): %s.",
                    context->bridge ? context->bridge->name : kx_client_id(context->core.id), reason, rule);
    return false;
}

// What a level-5 remote's CONNACK allows the bridge: the remote's window, its largest
// packet, its topic aliases, the highest QoS and, when it sets one, the keepalive the
// bridge must keep. The bridge sends no RETAIN on its deliveries, so a remote without
// retained messages needs nothing more. 1 when the bridge cannot keep to them.
static int take_connack_limits(broker_db *db, client_context *context, const mqtt5_properties &props) {
    if (!context->v5) return rc_success;
    context->v5->receive_maximum = props.receive_maximum;
    context->v5->maximum_packet_size = props.maximum_packet_size;
    context->v5->topic_alias_maximum = props.topic_alias_maximum;
    if (kx_prop_has(props, prop_server_keepalive)) context->core.keepalive_secs = props.server_keepalive;
    if (!context->bridge) return rc_success;
    return mqtt3_bridge_fit_to_remote(db, context, std::min<int>(props.maximum_qos, 2));
}

// A bridge's SUBSCRIBE for each topic that comes in from the remote. At level 5 each
// keeps the publisher's RETAIN, and a topic that goes both ways is not sent back to the
// bridge that published it, which the older levels cannot ask for.
static int subscribe_bridge_topics(client_context *context) {
    const bridge_config *bridge = context->bridge;
    if (!bridge) return rc_success;
    const bool level5 = kx_is_mqtt5(context);
    for (int i = 0; i < bridge->topic_count; i++) {
        const bridge_topic &topic = bridge->topics[i];
        if (topic.direction != bd_in && topic.direction != bd_both) continue;
        std::uint8_t options = 0;
        if (level5) options = so_retain_as_published | (topic.direction == bd_both ? so_no_local : 0);
        if (_kestrelix_send_subscribe(&context->core, nullptr, 0, topic.topic, 2, context->protocol, options) !=
            rc_success) {
            return 1;
        }
    }
    return rc_success;
}

int mqtt3_recv_connack(broker_db *db, client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received CONNACK");
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint8_t ignored;
    std::uint8_t code;
    if (_kestrelix_read_byte(packet, &ignored) != rc_success || _kestrelix_read_byte(packet, &code) != rc_success) {
        return 1;
    }
    const bridge_config *bridge = context->bridge;
    if (bridge) {
        mqtt3_log_write(log_notice, "Bridge %s received CONNACK (%d) from %s:%d.", bridge->name, code, bridge->address,
                        bridge->port);
    }
    if (kx_is_mqtt5(context)) {
        mqtt5_properties props{};
        if (!read_ack_props(context, pb_connack, &props)) return 1;
        if (code != rs_success) {
            const char *words = refusal_text(code);
            const int reason_length = props.reason_string.data ? props.reason_string.length : 0;
            mqtt3_log_write(log_err, "Connection Refused: %s (reason code 0x%02X)%s%.*s", words ? words : "refused",
                            code, reason_length ? ": " : "", reason_length,
                            props.reason_string.data ? reinterpret_cast<const char *>(props.reason_string.data) : "");
            return 1;
        }
        if (take_connack_limits(db, context, props) != rc_success) return 1;
        if (subscribe_bridge_topics(context) != rc_success) return 1;
        context->core.conn_state = conn_active;
        return rc_success;
    }
    switch (code) {
        case 0:
            if (subscribe_bridge_topics(context) != rc_success) return 1;
            context->core.conn_state = conn_active;
            return rc_success;
        case 1: mqtt3_log_write(log_err, "Connection Refused: unacceptable protocol version"); return 1;
        case 2: mqtt3_log_write(log_err, "Connection Refused: identifier rejected"); return 1;
        case 3: mqtt3_log_write(log_err, "Connection Refused: broker unavailable"); return 1;
        default:
            // Codes 4 and 5 exist only in 3.1.1; to a 3.1 bridge they are unknown.
            if (kx_strict_rules(context) && code == 4) {
                mqtt3_log_write(log_err, "Connection Refused: bad user name or password");
            } else if (kx_strict_rules(context) && code == 5) {
                mqtt3_log_write(log_err, "Connection Refused: not authorised");
            }
            return 1;
    }
}

// A level-5 SUBACK or UNSUBACK: its properties, then a reason code for each filter,
// every refusal logged with its code. False when the packet is broken.
static bool read_reason_codes(client_context *context, prop_block where, const char *what) {
    packet_buffer *packet = &context->core.incoming_packet;
    mqtt5_properties props{};
    if (!read_ack_props(context, where, &props)) return false;
    if (packet->pos >= packet->body_length) return false;  // at least one code
    while (packet->pos < packet->body_length) {
        std::uint8_t code;
        if (_kestrelix_read_byte(packet, &code) != rc_success) return false;
        if (code < rs_unspecified) continue;
        mqtt3_log_write(log_warning, "Warning: Bridge %s: the remote refused %s (reason code 0x%02X).",
                        context->bridge ? context->bridge->name : kx_client_id(context->core.id), what, code);
    }
    return true;
}

int mqtt3_recv_suback(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received SUBACK");
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t mid;
    if (_kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
    if (kx_is_mqtt5(context)) return read_reason_codes(context, pb_suback, "a subscription") ? rc_success : 1;
    while (packet->pos < packet->body_length) {
        std::uint8_t granted;
        if (_kestrelix_read_byte(packet, &granted) != rc_success) return 1;
    }
    return rc_success;
}

int mqtt3_recv_unsuback(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received UNSUBACK");
    std::uint16_t mid;
    if (_kestrelix_read_uint16(&context->core.incoming_packet, &mid) != rc_success) return 1;
    if (kx_is_mqtt5(context)) return read_reason_codes(context, pb_unsuback, "an unsubscription") ? rc_success : 1;
    return rc_success;
}
