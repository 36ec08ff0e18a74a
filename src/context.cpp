// Client contexts: creation, the end of a connection, and clean-up.
#include "context.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "bridge.h"
#include "database.h"
#include "journal.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "security.h"
#include "subs.h"
#include "transport.h"
#include "util_krex.h"

// The longest topic a string field can carry.
static constexpr std::size_t max_will_topic_length = 65535;

// The numeric text of the socket's peer, as a heap copy, and its port; null when it
// cannot be read.
static char *peer_address_of(int sock, std::uint16_t *port) {
    sockaddr_storage address{};
    socklen_t address_length = sizeof(address);
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&address), &address_length) != 0) return nullptr;
    char text[INET6_ADDRSTRLEN] = {};
    const void *raw = nullptr;
    if (address.ss_family == AF_INET) {
        raw = &reinterpret_cast<sockaddr_in *>(&address)->sin_addr;
        *port = ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    } else if (address.ss_family == AF_INET6) {
        raw = &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr;
        *port = ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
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
    core.last_inbound = core.last_outbound = kx_clock_ms();
    _kestrelix_packet_reset(&core.incoming_packet);
    if (sock != -1) {
        core.peer_address = peer_address_of(sock, &context->peer_port);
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

int kx_context_mount_will(will_message *will, const broker_listener *listener) {
    const char *mount_point = listener ? listener->mount_point : nullptr;
    if (!mount_point || !*mount_point) return rc_success;
    const std::size_t mount_length = std::strlen(mount_point);
    const std::size_t topic_length = std::strlen(will->topic);
    auto *mounted = static_cast<char *>(mqtt3_mem_malloc(mount_length + topic_length + 1));
    if (!mounted) return rc_nomem;
    std::memcpy(mounted, mount_point, mount_length);
    std::memcpy(mounted + mount_length, will->topic, topic_length + 1);
    mqtt3_mem_free(will->topic);
    will->topic = mounted;
    return rc_success;
}

// A level-5 will with properties or an expiry: its stored message takes the properties
// over and runs out when the will's Message Expiry Interval does.
static void queue_will5(broker_db *db, client_context *context, will_message *will) {
    const char *origin_id = context->core.id ? context->core.id : "";
    stored_message *stored = nullptr;
    if (mqtt3_db_message_store(db, origin_id, 0, will->topic, will->qos,
                               static_cast<std::uint32_t>(will->payload_length), will->payload_data, will->retain_flag,
                               &stored, 0) != rc_success) {
        return;  // lost like any publication that cannot be stored
    }
    stored->properties = std::exchange(will->properties, nullptr);
    stored->properties_len = std::exchange(will->properties_len, 0u);
    if (will->has_expiry) stored->expires_at = std::time(nullptr) + will->message_expiry;
    (void)mqtt3_db_messages_queue(db, origin_id, will->topic, will->qos, will->retain_flag, stored);
}

// Whether the will's client may write to its topic under the lists in force now: its
// section is looked up again, as a session restored from the persistence file was never
// bound to one.
static bool will_may_go(broker_db *db, client_context *context, const will_message *will) {
    if (db->acl_users) context->acl_entry = mqtt3_acl_section_for(db, context->core.user_name);
    return mqtt3_topic_access_check(db, context, will->topic, acl_write) == rc_success;
}

void mqtt3_context_publish_will(broker_db *db, client_context *context) {
    will_message *will = context->core.will;
    if (!will) return;
    // A mount point in front may make the topic too long for a string field: like a
    // publication, it is not delivered rather than sent cut.
    if (std::strlen(will->topic) > max_will_topic_length) {
        mqtt3_log_write(log_warning, "Warning: Will of %s on a topic longer than %zu bytes not delivered.",
                        kx_client_id(context->core.id), max_will_topic_length);
    } else if (!will_may_go(db, context, will)) {
        // Checked as it goes out, against the lists in force now: a reload since the
        // CONNECT may have taken the right away.
        mqtt3_log_write(log_notice, "Denied will of client %s on topic %s.", kx_client_id(context->core.id),
                        will->topic);
    } else if (will->properties || will->has_expiry) {
        queue_will5(db, context, will);
    } else {
        (void)mqtt3_db_messages_easy_queue(
            db, context, will->topic, will->qos, static_cast<std::uint32_t>(will->payload_length), will->payload_data,
            will->retain_flag);  // a will that cannot be queued is lost like any publication
    }
    // A level-5 will goes out once; a 3.1 or 3.1.1 one stays with its session as it always has.
    if (context->v5) {
        mqtt3_will_free(&context->core.will);
        context->v5->will_at = 0;
        kx_journal_touch(context);
    }
}

void mqtt3_context_will_on_loss(broker_db *db, client_context *context, std::int64_t now_ms) {
    if (!context->core.will) return;
    // A delayed will waits for its time or for the end of the session, whichever comes
    // first; a session that ends with its connection has no time to wait.
    if (context->v5 && context->v5->will_delay > 0 && !context->core.clean_session_flag) {
        kx_context_will_due(db, context, now_ms + std::int64_t{context->v5->will_delay} * 1000);
        return;
    }
    mqtt3_context_publish_will(db, context);
}

void kx_context_will_due(broker_db *db, client_context *context, std::int64_t at_ms) {
    at_ms = std::max<std::int64_t>(at_ms, 1);  // 0 means none
    context->v5->will_at = at_ms;
    kx_journal_touch(context);
    if (db->next_will_at == 0 || at_ms < db->next_will_at) db->next_will_at = at_ms;
}

void mqtt3_session_expiry_start(client_context *context, std::time_t now) {
    mqtt5_state *v5 = context->v5;
    if (!v5) return;
    const bool counted = v5->session_expiry != 0 && v5->session_expiry != 0xFFFFFFFFu;
    v5->session_ends_at = counted ? now + v5->session_expiry : 0;
}

bool mqtt3_session_tick(broker_db *db, client_context *context, std::time_t now, std::int64_t now_ms) {
    mqtt5_state *v5 = context->v5;
    KX_ASSERT(v5 && context->core.socket_fd < 0);
    // The session's end counts whole seconds of the wall clock, as the persistence file
    // keeps it: it is over only once the second it ends in has passed, so that nothing
    // goes early.
    const bool ends = v5->session_ends_at != 0 && now > v5->session_ends_at;
    if (v5->will_at != 0 && (ends || now_ms >= v5->will_at)) mqtt3_context_publish_will(db, context);
    if (!ends) return false;
    mqtt3_log_write(log_notice, "Session of client %s expired.", kx_client_id(context->core.id));
    context->core.clean_session_flag = 1;  // its subscriptions and messages go with it
    mqtt3_context_cleanup(db, context, true);
    return true;
}

void kx_context_end_note(client_context *context, connection_end cause, const char *detail, std::uint32_t value) {
    if (context->end_cause != end_unknown) return;
    context->end_cause = cause;
    context->end_detail = detail;
    context->end_value = value;
}

// The words of the level-5 reason codes a client may put in its DISCONNECT.
static const char *disconnect_reason_name(std::uint32_t code) {
    switch (code) {
        case rs_success: return "Normal disconnection";
        case rs_disconnect_with_will: return "Disconnect with Will Message";
        case rs_unspecified: return "Unspecified error";
        case rs_malformed: return "Malformed Packet";
        case rs_protocol_error: return "Protocol Error";
        case rs_implementation: return "Implementation specific error";
        case rs_not_authorized: return "Not authorized";
        case rs_topic_invalid: return "Topic Name invalid";
        case rs_receive_maximum_exceeded: return "Receive Maximum exceeded";
        case rs_topic_alias_invalid: return "Topic Alias invalid";
        case rs_packet_too_large: return "Packet too large";
        case 0x96: return "Message rate too high";
        case rs_quota_exceeded: return "Quota exceeded";
        case rs_administrative: return "Administrative action";
        case rs_payload_format_invalid: return "Payload format invalid";
        default: return "not a reason a client sends";
    }
}

// The reason in words, into out.
static void end_reason_text(const client_context *context, char *out, std::size_t size) {
    const std::uint32_t value = context->end_value;
    const char *detail = context->end_detail ? context->end_detail : "";
    switch (context->end_cause) {
        case end_disconnect:
            if (context->v5) {
                std::snprintf(out, size, "the client sent DISCONNECT with reason 0x%02X (%s)", value,
                              disconnect_reason_name(value));
            } else {
                std::snprintf(out, size, "the client sent DISCONNECT");
            }
            return;
        case end_keepalive:
            std::snprintf(out, size, "keepalive of %u s expired", static_cast<unsigned>(context->core.keepalive_secs));
            return;
        case end_violation: std::snprintf(out, size, "protocol violation: %s", detail); return;
        case end_taken_over: std::snprintf(out, size, "taken over by a new connection from %s", detail); return;
        case end_reload: std::snprintf(out, size, "refused on reload: %s", detail); return;
        case end_peer_closed: std::snprintf(out, size, "the peer closed the connection"); return;
        case end_socket_error:
            std::snprintf(out, size, "socket error: %s", std::strerror(static_cast<int>(value)));
            return;
        case end_shutdown: std::snprintf(out, size, "the server is shutting down"); return;
        case end_refused: std::snprintf(out, size, "CONNECT refused: %s", detail); return;
        case end_too_large: std::snprintf(out, size, "a packet of %u bytes, above max_packet_size", value); return;
        case end_http: std::snprintf(out, size, "the peer sent HTTP to an MQTT port"); return;
        case end_tls_on_plain: std::snprintf(out, size, "the peer sent a TLS handshake to a plain port"); return;
        case end_handshake_timeout: std::snprintf(out, size, "the TLS or WebSocket handshake timed out"); return;
        default: std::snprintf(out, size, "closed by the broker"); return;
    }
}

void kx_context_say_end(client_context *context) {
    if (context->core.socket_fd < 0 || context->bridge || context->end_cause == end_said) return;
    // A failed TLS session or WebSocket stream is what broke the socket under the read.
    char reason[320];
    const connection_end cause = context->end_cause;
    const bool from_socket = cause == end_unknown || cause == end_peer_closed || cause == end_socket_error;
    if (!from_socket || !kx_transport_failure(&context->core, reason, sizeof reason)) {
        end_reason_text(context, reason, sizeof reason);
    }
    const char *given = context->end_client_id;
    const char *id = given && *given ? given : kx_client_id(context->core.id);
    mqtt3_log_write(log_notice, "Connection of client %s from %s:%u ended: %s.", id,
                    context->core.peer_address ? context->core.peer_address : "unknown address",
                    static_cast<unsigned>(context->peer_port), reason);
    if (context->denied_unsaid > 0) {
        mqtt3_log_write(log_notice, "Client %s had %u more denials since the last line on them.",
                        kx_client_id(context->core.id), context->denied_unsaid);
    }
    context->end_cause = end_said;
    context->end_client_id = nullptr;
}

int mqtt3_context_drop(broker_db *db, int index) {
    KX_ASSERT(db && index >= 0 && index < db->client_slots && db->clients[index]);
    client_context *context = db->clients[index];
    kx_context_say_end(context);
    if (context->v5) {
        // Only the end of a connection starts the clocks; a second drop changes nothing.
        if (context->core.socket_fd >= 0) {
            if (context->core.conn_state != conn_closing) mqtt3_context_will_on_loss(db, context, kx_clock_ms());
            mqtt3_session_expiry_start(context, std::time(nullptr));
        }
    } else if (context->core.conn_state != conn_closing) {
        mqtt3_context_publish_will(db, context);
    }
    mqtt3_context_detach_listener(context);
    const int rc = _kestrelix_socket_close(&context->core);
    context->read_paused = 0;
    kx_journal_touch(context);                                     // a level-5 session's countdown starts
    if (context->v5) (void)mqtt3_sub_share_reassign(db, context);  // what it leaves stays with the session
    mqtt3_context_note_ended(db, index);
    return rc;
}

void mqtt3_will_free(will_message **will) {
    if (!*will) return;
    mqtt3_mem_free((*will)->topic);
    mqtt3_mem_free((*will)->payload_data);
    mqtt3_mem_free((*will)->properties);
    mqtt3_mem_free(*will);
    *will = nullptr;
}

void mqtt3_v5_aliases_free(char ***aliases, std::uint32_t count) {
    if (!*aliases) return;
    for (std::uint32_t i = 0; i < count; i++)
        mqtt3_mem_free((*aliases)[i]);
    mqtt3_mem_free(*aliases);
    *aliases = nullptr;
}

void mqtt3_v5_free(mqtt5_state **state) {
    if (!*state) return;
    mqtt3_v5_aliases_free(&(*state)->aliases_in, kx_topic_alias_maximum);
    mqtt3_v5_aliases_free(&(*state)->aliases_out, (*state)->topic_alias_maximum);
    mqtt3_mem_free(*state);
    *state = nullptr;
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
        kx_context_say_end(context);
        mqtt3_context_detach_listener(context);
        (void)_kestrelix_socket_close(&core);  // nothing is left to flush on a context being cleaned up
    }
    // An ending session is recorded while it still has its identifier.
    kx_journal_gone(context, core.clean_session_flag && db);
    if (core.clean_session_flag && db) {
        mqtt3_subs_drop_client(context, db->sub_root.children);
        (void)mqtt3_db_client_messages_clear(context);
    }
    mqtt3_mem_free(core.peer_address);
    core.peer_address = nullptr;
    (void)mqtt3_context_set_id(db, context, nullptr);  // clearing never fails
    _kestrelix_packet_reset(&core.incoming_packet);
    mqtt3_context_free_output(&core);
    mqtt3_will_free(&core.will);
    if (do_free || core.clean_session_flag) (void)mqtt3_db_client_messages_clear(context);
    if (do_free) mqtt3_v5_free(&context->v5);
    // The loop's marked list names slots, not contexts: a freed one is simply not found.
    if (do_free) mqtt3_mem_free(context);
}

// ---- the index by client identifier and the free slots -------------------------

namespace {

constexpr std::uint32_t first_index_capacity = 16;
constexpr std::int32_t first_slot_capacity = 8;

std::uint32_t id_hash(const char *id) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (const auto *c = reinterpret_cast<const unsigned char *>(id); *c; c++)
        hash = (hash ^ *c) * 16777619u;
    return hash;
}

// Puts an entry into a table known to have room; no two entries share a slot.
void index_put(client_id_entry *entries, std::uint32_t capacity, client_id_entry entry) {
    std::uint32_t at = entry.hash & (capacity - 1);
    while (entries[at].slot != -1)
        at = (at + 1) & (capacity - 1);
    entries[at] = entry;
}

// Makes room for one more entry, doubling the table whenever it would be over half full.
int index_reserve(client_id_index *index, std::uint32_t wanted) {
    if (wanted * 2 <= index->capacity) return rc_success;
    std::uint32_t capacity = index->capacity ? index->capacity : first_index_capacity;
    while (wanted * 2 > capacity)
        capacity *= 2;
    auto *entries = static_cast<client_id_entry *>(mqtt3_mem_malloc(sizeof(client_id_entry) * capacity));
    if (!entries) return rc_nomem;
    for (std::uint32_t i = 0; i < capacity; i++)
        entries[i] = client_id_entry{0, -1};
    for (std::uint32_t i = 0; i < index->capacity; i++) {
        if (index->entries[i].slot != -1) index_put(entries, capacity, index->entries[i]);
    }
    mqtt3_mem_free(index->entries);
    index->entries = entries;
    index->capacity = capacity;
    return rc_success;
}

int index_insert(broker_db *db, int slot) {
    client_id_index *index = &db->client_ids;
    if (const int rc = index_reserve(index, index->count + 1); rc != rc_success) return rc;
    index_put(index->entries, index->capacity, client_id_entry{id_hash(db->clients[slot]->core.id), slot});
    index->count++;
    return rc_success;
}

// Takes the entry of slot out, moving later entries of the same run back so that no
// probe stops early; nothing when the slot has no entry.
void index_remove(broker_db *db, int slot, const char *id) {
    client_id_index *index = &db->client_ids;
    if (!index->count) return;
    const std::uint32_t mask = index->capacity - 1;
    std::uint32_t at = id_hash(id) & mask;
    while (index->entries[at].slot != slot) {
        if (index->entries[at].slot == -1) return;
        at = (at + 1) & mask;
    }
    std::uint32_t hole = at;
    for (std::uint32_t next = (hole + 1) & mask; index->entries[next].slot != -1; next = (next + 1) & mask) {
        const std::uint32_t home = index->entries[next].hash & mask;
        // The entry may fill the hole unless its home lies cyclically in (hole, next].
        const bool stays = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (stays) continue;
        index->entries[hole] = index->entries[next];
        hole = next;
    }
    index->entries[hole] = client_id_entry{0, -1};
    index->count--;
}

bool is_placed(const broker_db *db, const client_context *context) {
    return context->slot >= 0 && context->slot < db->client_slots && db->clients &&
           db->clients[context->slot] == context;
}

// Room for one more slot: the array and the free stack double together, and the index
// keeps room for an identifier in every slot, so that naming a placed context never
// has to grow it.
int slots_reserve(broker_db *db) {
    if (db->clients && db->client_slots < db->client_capacity) return rc_success;
    std::int32_t capacity = db->client_capacity > 0 ? db->client_capacity * 2 : first_slot_capacity;
    while (capacity <= db->client_slots)
        capacity *= 2;
    const auto bytes = static_cast<std::size_t>(capacity);
    auto *grown = static_cast<client_context **>(mqtt3_mem_realloc(db->clients, sizeof(client_context *) * bytes));
    if (!grown) return rc_nomem;
    db->clients = grown;
    auto *free_grown = static_cast<std::int32_t *>(mqtt3_mem_realloc(db->free_slots, sizeof(std::int32_t) * bytes));
    if (!free_grown) return rc_nomem;  // the larger clients array is kept, the capacity is not
    db->free_slots = free_grown;
    auto *ended_grown = static_cast<std::int32_t *>(mqtt3_mem_realloc(db->ended_slots, sizeof(std::int32_t) * bytes));
    if (!ended_grown) return rc_nomem;
    db->ended_slots = ended_grown;
    db->client_capacity = capacity;
    return index_reserve(&db->client_ids, static_cast<std::uint32_t>(capacity));
}

}  // namespace

int mqtt3_context_place(broker_db *db, client_context *context) {
    int slot = -1;
    while (db->free_count > 0 && slot < 0) {
        const int candidate = db->free_slots[--db->free_count];
        // A slot emptied by hand and filled again before it came up is skipped.
        if (candidate < db->client_slots && !db->clients[candidate]) slot = candidate;
    }
    if (slot < 0) {
        if (slots_reserve(db) != rc_success) return -1;
        slot = db->client_slots++;
    }
    db->clients[slot] = context;
    context->slot = slot;
    if (context->core.id && index_insert(db, slot) != rc_success) {
        mqtt3_context_release_slot(db, slot);
        return -1;
    }
    return slot;
}

void mqtt3_context_release_slot(broker_db *db, int index) {
    KX_ASSERT(index >= 0 && index < db->client_slots);
    db->clients[index] = nullptr;
    // Every slot below client_slots has its place in the stack.
    if (db->free_count < db->client_capacity) db->free_slots[db->free_count++] = index;
}

int mqtt3_context_set_id(broker_db *db, client_context *context, char *id) {
    const bool placed = db && is_placed(db, context);
    if (placed && id && index_reserve(&db->client_ids, db->client_ids.count + 1) != rc_success) {
        mqtt3_mem_free(id);
        return rc_nomem;
    }
    if (placed && context->core.id) index_remove(db, context->slot, context->core.id);
    mqtt3_mem_free(context->core.id);
    context->core.id = id;
    if (placed && id) (void)index_insert(db, context->slot);  // room was reserved above
    return rc_success;
}

int mqtt3_client_index_find(const broker_db *db, const char *id) {
    const client_id_index &index = db->client_ids;
    if (!index.count) return -1;
    const std::uint32_t hash = id_hash(id);
    const std::uint32_t mask = index.capacity - 1;
    for (std::uint32_t at = hash & mask; index.entries[at].slot != -1; at = (at + 1) & mask) {
        const client_id_entry &entry = index.entries[at];
        if (entry.hash != hash) continue;
        const client_context *context = db->clients[entry.slot];
        if (context && context->core.id && std::strcmp(context->core.id, id) == 0) return entry.slot;
    }
    return -1;
}

void mqtt3_context_note_ended(broker_db *db, int index) {
    const client_context *context = db->clients[index];
    if (context->bridge || !context->core.clean_session_flag) return;
    if (db->ended_count < db->client_capacity && db->ended_slots) {
        db->ended_slots[db->ended_count++] = index;
    } else {
        db->ended_overflow = 1;
    }
}

void mqtt3_client_index_free(broker_db *db) {
    mqtt3_mem_free(db->ended_slots);
    db->ended_slots = nullptr;
    db->ended_count = 0;
    db->ended_overflow = 0;
    mqtt3_mem_free(db->client_ids.entries);
    db->client_ids = client_id_index{};
    mqtt3_mem_free(db->free_slots);
    db->free_slots = nullptr;
    db->free_count = 0;
    db->client_capacity = 0;
}

void mqtt3_client_index_check(const broker_db *db) {
    std::uint32_t named = 0;
    for (int i = 0; i < db->client_slots; i++) {
        const client_context *context = db->clients[i];
        if (!context || !context->core.id) continue;
        named++;
        KX_ASSERT(context->slot == i);
        // Found at its own slot: a duplicate identifier (two bridges) is found by slot.
        const std::uint32_t mask = db->client_ids.capacity - 1;
        std::uint32_t at = id_hash(context->core.id) & mask;
        while (db->client_ids.entries[at].slot != i) {
            KX_ASSERT(db->client_ids.entries[at].slot != -1);
            at = (at + 1) & mask;
        }
    }
    KX_ASSERT(db->client_ids.count == named);
}
