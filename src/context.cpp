// Client contexts: creation, the end of a connection, and clean-up.
#include "context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "bridge.h"
#include "database.h"
#include "memory.h"
#include "net_krex.h"
#include "subs.h"
#include "util_krex.h"

// The numeric text of the socket's peer, as a heap copy; null when it cannot be read.
static char *peer_address_of(int sock) {
    sockaddr_storage address{};
    socklen_t address_length = sizeof(address);
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&address), &address_length) != 0) return nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    const void *raw = nullptr;
    if (address.ss_family == AF_INET) {
        raw = &reinterpret_cast<sockaddr_in *>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
        raw = &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr;
    } else {
        return nullptr;
    }
    if (!inet_ntop(address.ss_family, raw, text, sizeof(text))) return nullptr;
    return mqtt3_mem_strdup(text);
}

client_context *mqtt3_context_new(int sock) {
    auto *context = static_cast<client_context *>(mqtt3_mem_calloc(1, sizeof(client_context)));
    if (!context) return nullptr;
    connection_core &core = context->core;
    core.socket_fd = sock;
    if (sock != -1) core.transport = &kx_tcp_transport;
    core.keepalive_secs = 60;
    core.clean_session_flag = 1;
    core.conn_state = conn_new;
    core.last_inbound = core.last_outbound = std::time(nullptr);
    _kestrelix_packet_reset(&core.incoming_packet);
    if (sock != -1) {
        core.peer_address = peer_address_of(sock);
        if (!core.peer_address) {
            mqtt3_mem_free(context);
            return nullptr;
        }
    }
    return context;
}

void mqtt3_context_detach_listener(client_context *context) {
    if (!context->listener) return;
    context->listener->client_count--;
    KX_ASSERT(context->listener->client_count >= 0);
    context->listener = nullptr;
}

int mqtt3_context_drop(broker_db *db, int index) {
    KX_ASSERT(db && index >= 0 && index < db->client_slots && db->clients[index]);
    client_context *context = db->clients[index];
    const will_message *will = context->core.will;
    if (context->core.conn_state != conn_closing && will) {
        (void)mqtt3_db_messages_easy_queue(
            db, context, will->topic, will->qos, static_cast<std::uint32_t>(will->payload_length), will->payload_data,
            will->retain_flag);  // a will that cannot be queued is lost like any publication
    }
    mqtt3_context_detach_listener(context);
    return _kestrelix_socket_close(&context->core);
}

void mqtt3_will_free(will_message **will) {
    if (!*will) return;
    mqtt3_mem_free((*will)->topic);
    mqtt3_mem_free((*will)->payload_data);
    mqtt3_mem_free(*will);
    *will = nullptr;
}

void mqtt3_context_free_output(connection_core *core) {
    while (packet_buffer *packet = kx_packet_dequeue(core)) {
        _kestrelix_packet_reset(packet);
        mqtt3_mem_free(packet);
    }
    KX_ASSERT(core->outgoing_bytes == 0);
}

void mqtt3_context_cleanup(broker_db *db, client_context *context, bool do_free) {
    if (!context) return;
    connection_core &core = context->core;
    mqtt3_bridge_abandon(context);
    mqtt3_mem_free(core.user_name);
    core.user_name = nullptr;
    mqtt3_mem_free(core.user_password);
    core.user_password = nullptr;
    if (core.socket_fd != -1) {
        mqtt3_context_detach_listener(context);
        (void)_kestrelix_socket_close(&core);  // nothing is left to flush on a context being cleaned up
    }
    if (core.clean_session_flag && db) {
        mqtt3_subs_drop_client(context, db->sub_root.children);
        (void)mqtt3_db_client_messages_clear(context);
    }
    mqtt3_mem_free(core.peer_address);
    core.peer_address = nullptr;
    mqtt3_mem_free(core.id);
    core.id = nullptr;
    _kestrelix_packet_reset(&core.incoming_packet);
    mqtt3_context_free_output(&core);
    mqtt3_will_free(&core.will);
    if (do_free || core.clean_session_flag) (void)mqtt3_db_client_messages_clear(context);
    // The loop's marked list names slots, not contexts: a freed one is simply not found.
    if (do_free) mqtt3_mem_free(context);
}

int mqtt3_context_place(broker_db *db, client_context *context) {
    for (int i = 0; i < db->client_slots; i++) {
        if (!db->clients[i]) {
            db->clients[i] = context;
            context->slot = i;
            return i;
        }
    }
    auto *grown = static_cast<client_context **>(
        mqtt3_mem_realloc(db->clients, sizeof(client_context *) * static_cast<std::size_t>(db->client_slots + 1)));
    if (!grown) return -1;
    db->clients = grown;
    db->clients[db->client_slots] = context;
    context->slot = db->client_slots;
    return db->client_slots++;
}
