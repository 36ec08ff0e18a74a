// Dispatch of incoming packets, and the handlers that set up and end a session:
// CONNECT with its refusals and session takeover, DISCONNECT, the pings, and the
// answers a bridge receives from its remote broker.
#include "read_handle.h"

#include <cstring>
#include <utility>

#include "context.h"
#include "database.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "read_publish.h"
#include "read_subscribe.h"
#include "security.h"
#include "send.h"
#include "send_client_krex.h"

int mqtt3_dispatch_packet(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    switch (context->core.incoming_packet.header & 0xF0) {
        case pkt_connect: return mqtt3_recv_connect(db, index);
        case pkt_connack: return mqtt3_recv_connack(context);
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
        default: return rc_protocol;
    }
}

// What a CONNECT carries until it is stored on the context; freed on every other exit.
struct connect_fields {
    char *client_id;
    will_message *will;
    char *user_name;
    char *password;
};

static void release_fields(connect_fields *fields) {
    mqtt3_mem_free(fields->client_id);
    if (fields->will) {
        mqtt3_mem_free(fields->will->topic);
        mqtt3_mem_free(fields->will->payload_data);
        mqtt3_mem_free(fields->will);
    }
    mqtt3_mem_free(fields->user_name);
    mqtt3_mem_free(fields->password);
    *fields = {};
}

static int drop_with(broker_db *db, int index, connect_fields *fields, int rc) {
    release_fields(fields);
    (void)mqtt3_context_drop(db, index);  // the connection ends either way
    return rc;
}

// A refused client still learns why: its CONNACK goes out as far as the socket takes
// it without blocking before the socket is closed.
static int refuse_with(broker_db *db, int index, connect_fields *fields, std::uint8_t code, int rc) {
    client_context *context = db->clients[index];
    if (mqtt3_send_connack(context, code) == rc_success) (void)mqtt3_context_flush(context);
    return drop_with(db, index, fields, rc);
}

// The operator's record of a refusal: who knocked, as whom, and why.
static void log_refusal(const client_context *context, const char *client_id, const char *user_name,
                        const char *reason) {
    mqtt3_log_write(log_notice, "Refused connection from %s as %s%s%s: %s.", context->core.peer_address,
                    kx_client_id(client_id), user_name ? ", user " : "", user_name ? user_name : "", reason);
}

// Moves the new connection of `fresh` into the surviving session `old`.
static void take_over(broker_db *db, client_context *old, client_context *fresh, bool clean_session) {
    if (old->core.socket_fd != -1) {
        mqtt3_log_write(log_err, "Client %s already connected, closing old connection.", old->core.id);
    }
    old->core.clean_session_flag = clean_session;
    mqtt3_context_cleanup(db, old, false);
    old->core.conn_state = conn_active;
    old->core.peer_address = fresh->core.peer_address ? mqtt3_mem_strdup(fresh->core.peer_address) : nullptr;
    old->core.socket_fd = fresh->core.socket_fd;
    old->listener = fresh->listener;
    old->core.user_name = fresh->core.user_name;
    old->core.user_password = fresh->core.user_password;
    old->core.keepalive_secs = fresh->core.keepalive_secs;
    // The resumed session is timed from this connection, not from the old one's silence.
    old->core.last_inbound = old->core.last_outbound = std::time(nullptr);
    fresh->core.socket_fd = -1;
    fresh->listener = nullptr;
    fresh->core.user_name = nullptr;
    fresh->core.user_password = nullptr;
    fresh->core.conn_state = conn_closing;
    // What waited for the session goes out on the new connection.
    mqtt3_db_mark_due(old);
}

int mqtt3_recv_connect(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    packet_buffer *packet = &context->core.incoming_packet;
    connect_fields fields{};

    // A bridge is the client end: a remote that sends it CONNECT is broken, and must
    // never take over a local session or rename the bridge.
    if (context->core.conn_state != conn_new || context->bridge) return drop_with(db, index, &fields, rc_protocol);

    char *protocol_name = nullptr;
    if (_kestrelix_read_string(packet, &protocol_name) != rc_success) return drop_with(db, index, &fields, 1);
    if (std::strcmp(protocol_name, "MQIsdp") != 0) {
        mqtt3_log_write(log_info, "Invalid protocol \"%s\" in CONNECT from %s.", protocol_name,
                        context->core.peer_address);
        mqtt3_mem_free(protocol_name);
        log_refusal(context, nullptr, nullptr, "protocol name");
        return drop_with(db, index, &fields, rc_protocol);
    }
    mqtt3_mem_free(protocol_name);

    std::uint8_t version;
    if (_kestrelix_read_byte(packet, &version) != rc_success) return drop_with(db, index, &fields, 1);
    if (version != 3) {
        mqtt3_log_write(log_info, "Invalid protocol version %d in CONNECT from %s.", version,
                        context->core.peer_address);
        log_refusal(context, nullptr, nullptr, "protocol version");
        return refuse_with(db, index, &fields, 1, rc_protocol);
    }

    std::uint8_t flags;
    std::uint16_t keepalive;
    if (_kestrelix_read_byte(packet, &flags) != rc_success ||
        _kestrelix_read_uint16(packet, &keepalive) != rc_success ||
        _kestrelix_read_string(packet, &fields.client_id) != rc_success) {
        return drop_with(db, index, &fields, 1);
    }
    context->core.keepalive_secs = keepalive;

    const char *prefixes = db->config->clientid_prefixes;
    if (prefixes && std::strncmp(fields.client_id, prefixes, std::strlen(prefixes)) != 0) {
        log_refusal(context, fields.client_id, nullptr, "identifier prefix");
        return refuse_with(db, index, &fields, 2, rc_success);
    }

    if (flags & 0x04) {
        fields.will = static_cast<will_message *>(mqtt3_mem_calloc(1, sizeof(will_message)));
        if (!fields.will) return drop_with(db, index, &fields, 1);
        if (_kestrelix_read_string(packet, &fields.will->topic) != rc_success) return drop_with(db, index, &fields, 1);
        // A will is binary: it keeps every byte that was sent, zero bytes included.
        const std::uint32_t start = packet->pos;
        char *message = nullptr;
        if (_kestrelix_read_string(packet, &message) != rc_success) return drop_with(db, index, &fields, 1);
        fields.will->payload_data = reinterpret_cast<std::uint8_t *>(message);
        fields.will->payload_length = static_cast<std::int32_t>(packet->pos - start - 2);
        fields.will->qos = (flags & 0x18) >> 3;
        fields.will->retain_flag = (flags & 0x20) ? 1 : 0;
    }

    bool has_user = false;
    if (flags & 0x80) {
        const int rc = _kestrelix_read_string(packet, &fields.user_name);
        if (rc == rc_nomem) {
            release_fields(&fields);
            return 1;
        }
        if (rc == rc_success) {
            has_user = true;
            if (flags & 0x40) {
                const int password_rc = _kestrelix_read_string(packet, &fields.password);
                if (password_rc == rc_nomem) {
                    release_fields(&fields);
                    return 1;
                }
            }
            const int check = mqtt3_password_check(db, fields.user_name, fields.password);
            mqtt3_mem_free(context->core.user_name);
            mqtt3_mem_free(context->core.user_password);
            context->core.user_name = std::exchange(fields.user_name, nullptr);
            context->core.user_password = std::exchange(fields.password, nullptr);
            if (check == rc_auth) {
                log_refusal(context, fields.client_id, context->core.user_name, "bad credentials");
                return refuse_with(db, index, &fields, 2, rc_success);
            }
            // Without a password file a user name cannot be verified when anonymous
            // clients are refused: such a client is refused like an anonymous one.
            if (mqtt3_security_user_unverifiable(db)) {
                log_refusal(context, fields.client_id, context->core.user_name, "anonymous not allowed");
                return refuse_with(db, index, &fields, 2, rc_success);
            }
        }
    }
    if (!has_user && !db->config->allow_anonymous) {
        log_refusal(context, fields.client_id, nullptr, "anonymous not allowed");
        return refuse_with(db, index, &fields, 2, rc_success);
    }

    const bool clean_session = (flags & 0x02) != 0;
    for (int i = 0; i < db->client_slots; i++) {
        client_context *other = db->clients[i];
        if (!other || other == context || !other->core.id) continue;
        if (std::strcmp(other->core.id, fields.client_id) != 0) continue;
        take_over(db, other, context, clean_session);
        context = other;
        break;
    }

    context->core.clean_session_flag = clean_session;
    mqtt3_mem_free(context->core.id);
    context->core.id = std::exchange(fields.client_id, nullptr);
    if (context->core.will) {
        mqtt3_mem_free(context->core.will->topic);
        mqtt3_mem_free(context->core.will->payload_data);
        mqtt3_mem_free(context->core.will);
    }
    context->core.will = std::exchange(fields.will, nullptr);
    context->acl_entry = mqtt3_acl_section_for(db, context->core.user_name);

    mqtt3_log_write(log_notice, "New client connected from %s as %s.", context->core.peer_address, context->core.id);
    context->core.conn_state = conn_active;
    return mqtt3_send_connack(context, 0);
}

int mqtt3_recv_disconnect(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    if (context->core.incoming_packet.body_length != 0) return rc_protocol;
    mqtt3_log_write(log_debug, "Received DISCONNECT from %s", kx_client_id(context->core.id));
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

int mqtt3_recv_connack(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received CONNACK");
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint8_t ignored;
    std::uint8_t code;
    if (_kestrelix_read_byte(packet, &ignored) != rc_success || _kestrelix_read_byte(packet, &code) != rc_success) {
        return 1;
    }
    if (const bridge_config *bridge = context->bridge) {
        mqtt3_log_write(log_notice, "Bridge %s received CONNACK (%d) from %s:%d.", bridge->name, code, bridge->address,
                        bridge->port);
    }
    switch (code) {
        case 0:
            if (bridge_config *bridge = context->bridge) {
                for (int i = 0; i < bridge->topic_count; i++) {
                    const bridge_topic &topic = bridge->topics[i];
                    if (topic.direction != bd_in && topic.direction != bd_both) continue;
                    if (_kestrelix_send_subscribe(&context->core, nullptr, 0, topic.topic, 2) != rc_success) return 1;
                }
            }
            context->core.conn_state = conn_active;
            return rc_success;
        case 1: mqtt3_log_write(log_err, "Connection Refused: unacceptable protocol version"); return 1;
        case 2: mqtt3_log_write(log_err, "Connection Refused: identifier rejected"); return 1;
        case 3: mqtt3_log_write(log_err, "Connection Refused: broker unavailable"); return 1;
        default: return 1;
    }
}

int mqtt3_recv_suback(client_context *context) {
    if (!context) return rc_invalid;
    mqtt3_log_write(log_debug, "Received SUBACK");
    packet_buffer *packet = &context->core.incoming_packet;
    std::uint16_t mid;
    if (_kestrelix_read_uint16(packet, &mid) != rc_success) return 1;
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
    return _kestrelix_read_uint16(&context->core.incoming_packet, &mid) == rc_success ? rc_success : 1;
}
