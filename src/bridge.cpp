// Bridges: a bridge is an ordinary client context that this broker connects outward,
// so once its CONNECT is answered the usual handlers and message lists carry its traffic.
#include "bridge.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "context.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "send_client_krex.h"
#include "subs.h"
#include "util_krex.h"

// The identifier a bridge without a configured clientid uses: "<host name>.<bridge name>",
// so that two brokers bridging to the same remote do not take over each other's session.
// A heap text, or null when the host name cannot be had or memory runs out.
static char *default_bridge_id(const char *name) {
    char host[256];
    if (gethostname(host, sizeof(host)) != 0) return nullptr;
    host[sizeof(host) - 1] = '\0';  // a truncated name comes back without its terminator
    const int length = std::snprintf(nullptr, 0, "%s.%s", host, name);
    if (length < 0) return nullptr;
    auto *id = static_cast<char *>(mqtt3_mem_malloc(static_cast<std::size_t>(length) + 1));
    if (!id) return nullptr;
    std::snprintf(id, static_cast<std::size_t>(length) + 1, "%s.%s", host, name);
    return id;
}

// A copy of an optional text: true when text is null or the copy was made.
static bool copy_optional(const char *text, char **out) {
    *out = text ? mqtt3_mem_strdup(text) : nullptr;
    return !text || *out;
}

int mqtt3_bridge_new(broker_db *db, bridge_config *bridge) {
    KX_ASSERT(db);
    KX_ASSERT(bridge);
    client_context *context = mqtt3_context_new(-1);
    if (!context) return 1;
    context->bridge = bridge;
    const int index = mqtt3_context_place(db, context);
    if (index < 0) {
        mqtt3_context_cleanup(nullptr, context, true);
        return 1;
    }
    connection_core &core = context->core;
    core.id = bridge->clientid ? mqtt3_mem_strdup(bridge->clientid) : default_bridge_id(bridge->name);
    if (!core.id || !copy_optional(bridge->username, &core.user_name) ||
        !copy_optional(bridge->password, &core.user_password)) {
        // A bridge without its identity or credentials would connect as someone else:
        // it is withdrawn whole. Nothing has subscribed it yet, so no tree needs touching.
        db->clients[index] = nullptr;
        mqtt3_context_cleanup(nullptr, context, true);
        return 1;
    }
    return mqtt3_bridge_start(db, context);
}

// Ends a connection whose start could not be completed, so that the main loop
// retries it after its wait instead of keeping a half-set-up session.
static void abandon_start(client_context *context) {
    (void)_kestrelix_socket_close(&context->core);  // nothing of it was sent yet
    mqtt3_bridge_discard_packets(context);
}

int mqtt3_bridge_start(broker_db *db, client_context *context) {
    if (!context || !context->bridge) return rc_invalid;
    KX_ASSERT(db);
    const bridge_config *bridge = context->bridge;
    connection_core &core = context->core;
    const std::time_t now = std::time(nullptr);

    // A socket still open here would leak with its descriptor.
    if (core.socket_fd != -1) (void)_kestrelix_socket_close(&core);
    core.conn_state = conn_new;
    core.last_inbound = core.last_outbound = now;
    core.keepalive_secs = static_cast<std::uint16_t>(std::clamp<std::int32_t>(bridge->keepalive, 0, 65535));
    core.clean_session_flag = bridge->clean_session ? 1 : 0;
    mqtt3_bridge_discard_packets(context);

    mqtt3_log_write(log_notice, "Connecting bridge %s", bridge->name);
    const int rc = _kestrelix_tcp_connect(&core, bridge->address, bridge->port);
    if (rc != rc_success) {
        mqtt3_log_write(log_err, "Error creating bridge.");
        return rc;
    }
    core.last_inbound = std::time(nullptr);

    if (_kestrelix_send_connect(&core, core.keepalive_secs, core.clean_session_flag) != rc_success) {
        abandon_start(context);
        return 1;
    }
    // Patterns keep their names on both sides: no normalising, no mount point. Adding
    // again on a restart updates the subscription that is already there.
    for (int i = 0; i < bridge->topic_count; i++) {
        const bridge_topic &topic = bridge->topics[i];
        if (topic.direction != bd_out && topic.direction != bd_both) continue;
        if (mqtt3_sub_add(context, topic.topic, 2, db->sub_root.children) != rc_success) {
            // Connected without every local subscription, the bridge would drop some
            // of its outgoing traffic unnoticed.
            abandon_start(context);
            return 1;
        }
    }
    return rc_success;
}

void mqtt3_bridge_discard_packets(client_context *context) {
    KX_ASSERT(context);
    connection_core &core = context->core;
    while (packet_buffer *packet = core.outgoing_queue) {
        core.outgoing_queue = packet->next;
        _kestrelix_packet_reset(packet);
        mqtt3_mem_free(packet);
    }
    core.outgoing_tail = nullptr;
    core.outgoing_bytes = 0;
    _kestrelix_packet_reset(&core.incoming_packet);
}
