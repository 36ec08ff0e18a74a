// The message store and every client's message list with its QoS states, limits and
// retries.
//
// A client's list stays a plain singly linked list in arrival order, but the context
// keeps its tail and counters beside it (entries with qos above 0, entries not held,
// flow_in entries, all entries), so that insertion never walks, the passes of the main
// loop stop after the last entry they could act on, and inbound lookups stop after the
// last flow_in entry. It also knows where its first held entry stands, so that the
// acknowledgement of the oldest delivery moves the window without walking it. Every
// link or unlink below goes through mqtt3_db_message_append or remove_entry, and every
// state change through set_entry_state, which keep those figures exact or, where they
// cannot tell, mark the first held entry unknown until it is looked up again.
#include "database.h"

#include <climits>
#include <cstring>
#include <ctime>

#include "context.h"
#include "journal.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "send.h"
#include "send_base_krex.h"
#include "subs.h"
#include "util_krex.h"

// The store's own state, owned by this file: the configuration its limits come from,
// the drop counter, and the hook of whoever writes to the sockets.
struct store_state {
    // Borrowed from the entry point: the record whose max_inflight_messages,
    // max_queued_messages and max_output_bytes are in force. A reload swaps new values
    // into the same record, so they apply from the next delivery on. Null: the defaults.
    const broker_config *config;
    std::uint64_t messages_dropped;
    // Whether a message that nobody holds may be freed before the sweep: only while no
    // save can write it.
    bool free_orphans;
    // Messages freed since the last sweep; they still count in store_count.
    std::int32_t freed_unswept;
    db_output_hook output_hook;  // installed by the main loop while it runs; null otherwise
    client_context *lagging;     // borrowed: see mqtt3_db_take_lagging
};
static store_state store = {nullptr, 0, false, 0, nullptr, nullptr};

// The most QoS 1 and 2 deliveries one client can have in flight: one per identifier.
static constexpr int max_in_flight = 65535;
// Held deliveries, in windows of the subscriber, that make it lag behind its publishers.
static constexpr int lag_windows = 2;

// A bridge may carry limits of its own, so that an edge can hold far more for its
// uplink than for any one client; everything else uses the global ones. A level-5 peer's own Receive Maximum (a
// client's, or a bridge's remote's) narrows it.
static int inflight_limit_of(const client_context *context) {
    const bridge_config *bridge = context->bridge;
    const int limit = bridge && bridge->inflight_set ? bridge->inflight_limit
                      : store.config                 ? store.config->max_inflight_messages
                                                     : kx_default_inflight_limit;
    if (const mqtt5_state *v5 = context->v5; v5 && v5->receive_maximum && (limit <= 0 || v5->receive_maximum < limit)) {
        return v5->receive_maximum;
    }
    return limit;
}

// A window as the list counts it: one per identifier at most, all of them for no limit.
static int window_of(const client_context *context) {
    const int window = inflight_limit_of(context);
    return window <= 0 || window > max_in_flight ? max_in_flight : window;
}

// The entries of the context's list that wait behind its window.
static int held_count(const client_context *context) { return context->queued_count - context->queued_unheld; }

static int held_limit_of(const client_context *context) {
    const bridge_config *bridge = context->bridge;
    if (bridge && bridge->queue_set) return bridge->queue_limit;
    return store.config ? store.config->max_queued_messages : kx_default_queue_limit;
}

// The most bytes that may wait to go out to one connection before its QoS 0 deliveries
// are dropped; 0: no bound. Packets in its output queue count with their records, and
// QoS 0 entries of its list with the packet each will become.
static std::uint64_t output_limit() {
    const std::int32_t limit = store.config ? store.config->max_output_bytes : kx_default_output_limit;
    return limit > 0 ? static_cast<std::uint64_t>(limit) : 0;
}

static std::int32_t now_seconds() { return static_cast<std::int32_t>(std::time(nullptr)); }

// ---- the store -----------------------------------------------------------------

// A stored message is one block: the record, then its origin and topic texts, then a
// small payload. A payload above this size has a block of its own, so that it can be
// given back as soon as nothing can read it any more.
static constexpr std::uint32_t inline_payload_limit = 1024;

static void free_stored(stored_message *stored) {
    if (stored->payload_block) kx_shared_release(stored->payload_block);
    if (stored->encoded_qos0) kx_shared_release(stored->encoded_qos0);
    mqtt3_mem_free(stored->properties);
    mqtt3_mem_free(stored);
}

// The forwarded properties of a level-5 publication in a block of their own, and when
// its Message Expiry Interval runs out. False when out of memory.
static bool take_properties(const mqtt5_properties *props, std::uint8_t **copy, std::uint32_t *length,
                            std::time_t *expires_at) {
    *copy = nullptr;
    *length = 0;
    *expires_at = 0;
    if (!props) return true;
    if (kx_prop_has(*props, prop_message_expiry)) *expires_at = std::time(nullptr) + props->message_expiry;
    // A block of nothing but an alias or an expiry, the common case, takes no block.
    constexpr std::uint64_t forwarded_ids =
        std::uint64_t{1} << prop_payload_format | std::uint64_t{1} << prop_content_type |
        std::uint64_t{1} << prop_response_topic | std::uint64_t{1} << prop_correlation_data |
        std::uint64_t{1} << prop_user_property;
    if (!(props->present & forwarded_ids)) return true;
    auto *bytes = static_cast<std::uint8_t *>(mqtt3_mem_malloc(props->block_length));
    if (!bytes) return false;
    *length = kx_props_copy_forwarded(props->block, props->block_length, bytes);
    *copy = bytes;
    return true;
}

int mqtt3_db_message_store(broker_db *db, const char *origin_id, std::uint16_t origin_mid, const char *topic, int qos,
                           std::uint32_t payload_len, const void *payload, int retain, stored_message **stored,
                           std::uint64_t store_id, shared_bytes *payload_owner, const mqtt5_properties *props) {
    KX_ASSERT(db);
    KX_ASSERT(stored);
    if (!topic) return rc_invalid;
    KX_ASSERT(payload || payload_len == 0);
    std::uint8_t *properties;
    std::uint32_t properties_len;
    std::time_t expires_at;
    if (!take_properties(props, &properties, &properties_len, &expires_at)) return rc_nomem;

    if (!origin_id) origin_id = "";
    const std::size_t origin_size = std::strlen(origin_id) + 1;
    const std::size_t topic_length = std::strlen(topic);
    const std::size_t topic_size = topic_length + 1;
    const bool separate = payload_len > inline_payload_limit;
    const std::size_t size = sizeof(stored_message) + origin_size + topic_size + (separate ? 0 : payload_len);
    auto *record = static_cast<stored_message *>(mqtt3_mem_malloc(size));
    if (!record) {
        mqtt3_mem_free(properties);
        return rc_nomem;
    }
    std::uint8_t *payload_copy = nullptr;
    shared_bytes *block = nullptr;
    bool adopted = false;
    if (separate && payload_owner) {
        // The received body already holds the bytes: it becomes the payload's block.
        const auto *bytes = static_cast<const std::uint8_t *>(payload);
        const std::uint8_t *base = payload_owner->data();
        KX_ASSERT(payload_owner->refs == 1 && payload_owner->offset == 0);
        KX_ASSERT(bytes >= base && bytes + payload_len <= base + payload_owner->length);
        payload_owner->offset = static_cast<std::uint32_t>(bytes - base);
        payload_owner->length = payload_len;
        payload_owner->refs++;
        block = payload_owner;
        payload_copy = block->data();
        adopted = true;
    } else if (separate) {
        block = kx_shared_new(payload_len);
        if (!block) {
            mqtt3_mem_free(properties);
            mqtt3_mem_free(record);
            return rc_nomem;
        }
        payload_copy = block->data();
    }
    char *texts = reinterpret_cast<char *>(record + 1);
    std::memcpy(texts, origin_id, origin_size);
    std::memcpy(texts + origin_size, topic, topic_size);
    if (payload_len && !separate) payload_copy = reinterpret_cast<std::uint8_t *>(texts + origin_size + topic_size);
    if (payload_len && !adopted) std::memcpy(payload_copy, payload, payload_len);

    record->next = db->store_head;
    record->prev_link = &db->store_head;
    if (db->store_head) db->store_head->prev_link = &record->next;
    record->use_count = 0;
    record->origin_id = texts;
    record->origin_mid = origin_mid;
    record->mid = 0;
    record->topic = texts + origin_size;
    record->topic_length = static_cast<std::uint32_t>(topic_length);
    record->payload = payload_copy;
    record->payload_len = payload_len;
    record->qos = qos;
    record->retain = retain ? 1 : 0;
    record->payload_block = block;
    record->encoded_qos0 = nullptr;
    record->qos0_sent = 0;
    record->journaled = 0;  // no journal record names it yet
    record->properties = properties;
    record->properties_len = properties_len;
    record->expires_at = expires_at;

    db->store_count++;
    db->store_head = record;
    *stored = record;
    if (store_id) {
        record->store_id = store_id;
    } else {
        record->store_id = ++db->store_serial;
    }
    return rc_success;
}

void mqtt3_db_keep_orphans(bool keep) { store.free_orphans = !keep; }

static void unlink_stored(stored_message *record) {
    *record->prev_link = record->next;
    if (record->next) record->next->prev_link = record->prev_link;
}

// Nothing holds the message any more, and nothing will: it goes back to the allocator
// at once, while its memory is still warm, instead of piling up until the sweep. The
// sweep still owns the count: the record stays in store_count until then, as if it
// had waited in the list.
static void release_orphan(stored_message *stored) {
    if (stored->use_count != 0 || !store.free_orphans) return;
    unlink_stored(stored);
    free_stored(stored);
    store.freed_unswept++;
}

// ---- the output bound -----------------------------------------------------------

// What a QoS 0 PUBLISH holds besides its topic and payload: the packet record, the
// fixed header at its longest and the topic's length field.
static constexpr std::uint64_t publish_overhead = sizeof(packet_buffer) + 1 + 4 + 2;
static constexpr std::uint64_t longest_topic = 65535;

static std::uint64_t output_waiting(const client_context *context) {
    return context->core.outgoing_bytes + context->queued_out_bytes;
}

// The packet a QoS 0 delivery of stored becomes; the listener's mount point, which the
// packet leaves out, is counted in.
static std::uint64_t delivery_bytes(const stored_message *stored) {
    return publish_overhead + stored->topic_length + stored->payload_len;
}

// Near the bound: measures the delivery exactly, and drops it when it does not fit. The
// bound holds back a connection that falls behind: one with nothing waiting takes the
// delivery however large it is, or a message above the bound would reach nobody.
[[gnu::noinline, gnu::cold]] static bool output_takes_near(client_context *context, const stored_message *stored,
                                                           std::uint64_t waiting, std::uint64_t limit) {
    if (waiting + delivery_bytes(stored) <= limit || output_waiting(context) == 0) return true;
    store.messages_dropped++;
    if (!context->output_full) {
        context->output_full = 1;
        mqtt3_log_write(log_notice, "Outgoing messages to %s passed %llu bytes: dropping QoS 0 messages to it.",
                        kx_client_id(context->core.id), static_cast<unsigned long long>(limit));
    }
    return false;
}

// Whether one more QoS 0 delivery of stored, holding extra bytes of its own besides its
// packet, keeps what waits for context within the bound. One that would pass it is
// dropped and counted, and the first drop of an episode is logged. Every delivery asks,
// so the common answer, far from the bound, is inlined where it is asked.
static bool output_takes(client_context *context, const stored_message *stored, std::uint64_t extra) {
    const std::uint64_t limit = output_limit();
    if (limit == 0) return true;
    const std::uint64_t waiting = output_waiting(context) + extra;
    // Far from the bound the topic's length does not matter: no need to measure it.
    if (waiting + publish_overhead + longest_topic + stored->payload_len <= limit) return true;
    return output_takes_near(context, stored, waiting, limit);
}

void mqtt3_db_output_drained(client_context *context) {
    // Half the bound, so that a reader that takes a little now and then is not named
    // again on every pass in which its queue dips under the bound.
    const std::uint64_t limit = output_limit();
    if (limit == 0 || output_waiting(context) < limit / 2) context->output_full = 0;
}

std::uint64_t mqtt3_stat_msgs_dropped() { return store.messages_dropped; }

void mqtt3_db_set_output_hook(db_output_hook hook) { store.output_hook = hook; }

static void tell_writer(client_context *context, db_output_event event) {
    if (store.output_hook) store.output_hook(context, event);
}

// Whether a message with an expiry has passed it: such a message is no longer sent to
// anyone it has not started to reach.
static bool expired(const stored_message *stored) {
    return stored->expires_at != 0 && std::time(nullptr) > stored->expires_at;
}

// Sends a QoS 0 delivery of stored at once. A 3.1 or 3.1.1 connection without a mount
// point gets the same bytes as every other such subscriber: the first of them gets a
// packet of its own, as a lone subscriber would, and from the second on they are
// encoded once and each packet holds a ref on them instead of a copy.
static int send_qos0(client_context *context, const stored_message *stored, std::uint32_t sub_id) {
    const bool same_bytes = context->protocol != proto_mqtt5 && !stored->payload_block &&
                            !(context->listener && context->listener->mount_point);
    if (!same_bytes) return mqtt3_send_publish_stored(context, 0, 0, 0, 0, stored, sub_id);
    // A small one is written straight into the connection's run: fewer bytes to copy
    // than a shared block would save, and fewer steps than the general builder takes.
    if (kx_publish0_length(stored->topic_length, stored->payload_len) <= kx_run_piece_limit) {
        return mqtt3_send_publish0_run(context, stored);
    }
    auto *shared = const_cast<stored_message *>(stored);
    if (!shared->qos0_sent) {
        shared->qos0_sent = 1;
        return mqtt3_send_publish_stored(context, 0, 0, 0, 0, stored, sub_id);
    }
    if (!shared->encoded_qos0) {
        shared->encoded_qos0 = kx_publish0_encode(stored->topic, stored->payload_len, stored->payload);
        if (!shared->encoded_qos0) return mqtt3_send_publish_stored(context, 0, 0, 0, 0, stored, sub_id);
    }
    return mqtt3_send_encoded(context, stored, shared->encoded_qos0);
}

bool mqtt3_db_deliver_now(broker_db *db, client_context *context, const stored_message *stored, std::uint32_t sub_id) {
    // The write pass would skip such a context, or send what waits in its list first.
    if (context->due || context->core.socket_fd == -1) return false;
    // Only a connection in full use: one that is connecting or closing keeps to the list.
    if (context->core.conn_state != conn_active || !context->core.id) return false;
    const int slot = context->slot;
    if (slot < 0 || slot >= db->client_slots || db->clients[slot] != context) return false;
    if (!output_takes(context, stored, 0)) return true;  // dropped for this connection only
    if (expired(stored)) return true;
    const int rc = send_qos0(context, stored, sub_id);
    if (rc == rc_payload_size && context->v5) {
        store.messages_dropped++;  // larger than the client takes: as if sent
        return true;
    }
    if (rc != rc_success) return false;
    tell_writer(context, output_packet_queued);
    return true;
}

void mqtt3_db_message_release(stored_message *stored) {
    stored->use_count--;
    release_orphan(stored);
}

void mqtt3_db_store_clean(broker_db *db) {
    KX_ASSERT(db);
    db->store_count -= store.freed_unswept;
    store.freed_unswept = 0;
    stored_message *record = db->store_head;
    while (record) {
        stored_message *next = record->next;
        if (record->use_count == 0) {
            unlink_stored(record);
            free_stored(record);
            db->store_count--;
        }
        record = next;
    }
}

int mqtt3_db_free(broker_db *db) {
    KX_ASSERT(db);
    mqtt3_sub_tree_free(db->sub_root.children);
    db->sub_root.children = nullptr;
    mqtt3_db_store_clean(db);
    store.config = nullptr;  // the configuration goes next
    mqtt3_client_index_free(db);
    return rc_success;
}

// ---- contexts with packets due -------------------------------------------------

void mqtt3_db_mark_due(client_context *context) {
    if (context->due) return;
    context->due = 1;
    tell_writer(context, output_list_due);
}

// A state that the write pass acts on makes its context due.
static void note_state(client_context *context, message_state state) {
    switch (state) {
        case ms_publish0_due:
        case ms_publish1_due:
        case ms_publish2_due:
        case ms_pubrel_due:
        case ms_pubcomp_due:
        case ms_pubrec_due: mqtt3_db_mark_due(context); break;
        default: break;
    }
}

// ---- list bookkeeping ----------------------------------------------------------

#ifndef NDEBUG
void mqtt3_db_check_list(const client_context *context) {
    std::int32_t count = 0, nonzero = 0, unheld = 0, in = 0, ahead = 0;
    std::uint64_t out_bytes = 0;
    const client_message *last = nullptr;
    const client_message *first_held = nullptr;
    for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
        if (msg->state == ms_held && !first_held) {
            first_held = msg;
            ahead = count;
        }
        count++;
        if (msg->qos > 0) nonzero++;
        if (msg->state != ms_held) unheld++;
        if (msg->flow == flow_in) in++;
        KX_ASSERT(msg->out_bytes == 0 || (msg->qos == 0 && msg->flow == flow_out));
        out_bytes += msg->out_bytes;
        last = msg;
    }
    KX_ASSERT(context->queued_tail == last);
    KX_ASSERT(context->queued_count == count);
    KX_ASSERT(context->queued_nonzero_qos == nonzero);
    KX_ASSERT(context->queued_unheld == unheld);
    KX_ASSERT(context->queued_flow_in == in);
    KX_ASSERT(context->queued_out_bytes == out_bytes);
    KX_ASSERT(!context->held_known || context->held_first == first_held);
    KX_ASSERT(!context->held_known || !first_held || context->held_ahead == ahead);
}
#define KX_CHECK_LIST(context) mqtt3_db_check_list(context)
#else
#define KX_CHECK_LIST(context) ((void)0)
#endif

// The first held entry from start on, of which `ahead` entries stand in front of start.
static void held_advance(client_context *context, client_message *start, std::int32_t ahead) {
    client_message *msg = start;
    while (msg && msg->state != ms_held) {
        ahead++;
        msg = msg->next;
    }
    context->held_first = msg;
    context->held_ahead = ahead;
}

static void held_learn(client_context *context) {
    if (context->held_known) return;
    if (context->queued_unheld == context->queued_count) {
        context->held_first = nullptr;
        context->held_ahead = 0;
    } else {
        held_advance(context, context->queued_messages, 0);
    }
    context->held_known = 1;
}

void mqtt3_db_message_append(client_context *context, client_message *msg) {
    KX_ASSERT(context);
    KX_ASSERT(msg);
    // A list that someone changed behind these figures would make every count wrong.
    KX_ASSERT((context->queued_messages == nullptr) == (context->queued_tail == nullptr));
    KX_ASSERT(!context->queued_tail || !context->queued_tail->next);
    msg->next = nullptr;
    if (context->queued_tail) {
        context->queued_tail->next = msg;
    } else {
        context->queued_messages = msg;
    }
    context->queued_tail = msg;
    context->queued_count++;
    // Appended behind everything, it is the first held entry only if there was none.
    if (context->held_known && !context->held_first && msg->state == ms_held) {
        context->held_first = msg;
        context->held_ahead = context->queued_count - 1;
    }
    if (msg->qos > 0) context->queued_nonzero_qos++;
    if (msg->state != ms_held) context->queued_unheld++;
    if (msg->flow == flow_in) context->queued_flow_in++;
    if (msg->qos == 0 && msg->flow == flow_out) {
        msg->out_bytes = static_cast<std::uint32_t>(sizeof(client_message) + delivery_bytes(msg->stored));
        context->queued_out_bytes += msg->out_bytes;
    }
    note_state(context, msg->state);
    kx_journal_from(context, msg);
    KX_CHECK_LIST(context);
}

// Unlinks msg, whose predecessor is prev (null at the head), gives back its count on
// the stored message and frees it. in_front_of_held: the caller knows that no held
// entry comes before msg.
static void remove_entry(client_context *context, client_message *prev, client_message *msg, bool in_front_of_held) {
    if (context->held_known && context->held_first) {
        if (msg == context->held_first) {
            held_advance(context, msg->next, context->held_ahead);
        } else if (msg->state == ms_held) {
            // behind the first held entry: nothing in front of that one moves
        } else if (in_front_of_held) {
            context->held_ahead--;
        } else {
            context->held_known = 0;
        }
    }
    context->queued_count--;
    if (prev) {
        prev->next = msg->next;
    } else {
        context->queued_messages = msg->next;
    }
    if (context->queued_tail == msg) context->queued_tail = prev;
    if (msg->qos > 0) context->queued_nonzero_qos--;
    if (msg->state != ms_held) context->queued_unheld--;
    if (msg->flow == flow_in) context->queued_flow_in--;
    context->queued_out_bytes -= msg->out_bytes;
    mqtt3_db_message_release(msg->stored);
    mqtt3_mem_free(msg);
    kx_journal_touch(context);
    KX_CHECK_LIST(context);
}

static void set_entry_state(client_context *context, client_message *msg, message_state state) {
    const bool was_held = msg->state == ms_held;
    const bool now_held = state == ms_held;
    if (was_held && !now_held) context->queued_unheld++;
    if (!was_held && now_held) context->queued_unheld--;
    msg->state = state;
    if (context->held_known && was_held != now_held) {
        if (was_held) {
            if (msg == context->held_first) held_advance(context, msg->next, context->held_ahead + 1);
        } else {
            context->held_known = 0;  // held again, somewhere this does not know
        }
    }
    note_state(context, state);
    kx_journal_touch(context);
    KX_CHECK_LIST(context);
}

int mqtt3_db_inflight_count(const client_context *context) {
    KX_ASSERT(context);
    const client_message *tail = context->queued_tail;
    if (!tail) return 0;
    return 1 + context->queued_nonzero_qos - (tail->qos > 0 ? 1 : 0);
}

// The first entry with this mid and flow, with its predecessor in *prev; null when none.
// Looking for flow_in stops after the last flow_in entry.
static client_message *find_entry(client_context *context, std::uint16_t mid, message_flow flow,
                                  client_message **prev) {
    int flow_in_left = flow == flow_in ? context->queued_flow_in : INT_MAX;
    client_message *before = nullptr;
    for (client_message *msg = context->queued_messages; msg && flow_in_left > 0; msg = msg->next) {
        if (msg->flow == flow_in) flow_in_left--;
        if (msg->mid == mid && msg->flow == flow) {
            if (prev) *prev = before;
            return msg;
        }
        before = msg;
    }
    return nullptr;
}

// The state an entry starts in, or leaves ms_held for; ms_invalid when the flow and
// QoS call for none.
static message_state first_state(message_flow flow, int qos) {
    if (flow == flow_out) {
        switch (qos) {
            case 0: return ms_publish0_due;
            case 1: return ms_publish1_due;
            case 2: return ms_publish2_due;
            default: return ms_invalid;
        }
    }
    return qos == 2 ? ms_pubrec_awaited : ms_invalid;
}

// ---- the list operations -------------------------------------------------------

// Entries stand in the order they were made, restored ones first, so those that may
// share an identifier just handed out are a run at the front of the list: the walk
// stops at the first entry younger than that.
static bool mid_in_use(const client_context *context, std::uint16_t mid) {
    const std::uint64_t serial = context->core.mid_serial;
    for (const client_message *msg = context->queued_messages; msg && kx_may_share_mid(msg, serial); msg = msg->next) {
        if (msg->mid == mid && msg->flow == flow_out) return true;
    }
    return false;
}

std::uint16_t mqtt3_db_mid_unused(client_context *context, std::uint16_t mid) {
    KX_ASSERT(context);
    // With every identifier in use there is none to give; the last one tried stands.
    for (int tries = 1; tries < 65535 && mid_in_use(context, mid); tries++) {
        mid = _kestrelix_mid_generate(&context->core);
    }
    return mid;
}

// A delivery dropped because context's list holds all the limit allows: counted, and
// the first drop of an episode logged. The episode ends once the list takes a QoS 1 or
// 2 entry again.
static void held_list_full(client_context *context, int held) {
    store.messages_dropped++;
    if (context->held_full) return;
    context->held_full = 1;
    mqtt3_log_write(log_notice, "Client %s has %d messages held back: dropping further QoS 1 and 2 messages to it.",
                    kx_client_id(context->core.id), held);
}

int mqtt3_db_message_insert(client_context *context, std::uint16_t mid, message_flow flow, int qos, bool retain,
                            stored_message *stored, std::uint32_t sub_id) {
    if (!context) return rc_invalid;
    KX_ASSERT(stored);

    // A retained message sent for a new subscription is not held to the bound: the burst
    // is as large as the retained set, and grows with nothing the subscriber does.
    if (qos == 0 && flow == flow_out && !retain && !output_takes(context, stored, sizeof(client_message))) return 2;
    if (flow == flow_out && expired(stored)) return 2;
    const int count = mqtt3_db_inflight_count(context);
    // No more can be in flight than there are identifiers, whatever the limit says.
    const int window = window_of(context);
    message_state state;
    int result = rc_success;
    if (flow == flow_in && kx_strict_rules(context) && !context->bridge) {
        // A 3.1.1 or level-5 client resends a QoS 2 publication only after reconnecting,
        // so each is answered as it arrives, up to the Receive Maximum the broker
        // announces, whatever the deliveries to the client hold.
        if (qos != 2) return 1;
        if (context->queued_flow_in >= kx_receive_maximum(store.config)) return 2;
        state = ms_pubrec_awaited;
    } else if (qos != 0 && count >= window) {
        // A bridge's remote is answered beyond the window, as long as the held limit allows.
        const bool answer_now = flow == flow_in && qos == 2 && kx_strict_rules(context);
        const int held = held_limit_of(context);
        if (held != 0 && count - window >= held) {
            if (flow == flow_out) held_list_full(context, held);
            return 2;
        }
        state = answer_now ? ms_pubrec_awaited : ms_held;
        result = answer_now ? rc_success : 2;
    } else if (flow == flow_out) {
        state = first_state(flow, qos);
        KX_ASSERT(state != ms_invalid);
    } else {
        if (qos != 2) return 1;
        state = ms_pubrec_awaited;
    }
    if (qos != 0) context->held_full = 0;  // the list had room again

    auto *msg = static_cast<client_message *>(mqtt3_mem_calloc(1, sizeof(client_message)));
    if (!msg) return 1;
    stored->use_count++;
    msg->stored = stored;
    msg->mid = mid;
    msg->qos = qos;
    msg->retain = retain ? 1 : 0;
    msg->flow = flow;
    msg->state = state;
    msg->dup = 0;
    msg->changed_at = now_seconds();
    msg->sub_id = sub_id;
    // An outgoing delivery takes its identifier when it goes in flight: one that waits
    // in ms_held holds none, so a backlog of any length never runs out of them.
    if (flow == flow_out && qos > 0 && mid == 0 && state != ms_held) msg->mid = mqtt3_db_mid_next(context);
    msg->mid_serial = context->core.mid_serial;
    mqtt3_db_message_append(context, msg);
    // A held list without bound grows as long as publishers outrun the subscriber: the
    // loop is told, and holds back the publisher. A subscriber that acknowledges nothing
    // holds nobody back: its list grows as the configuration allows.
    if (state == ms_held && flow == flow_out && held_count(context) >= lag_windows * window &&
        context->core.socket_fd >= 0 && held_limit_of(context) == 0 && context->acked_at >= msg->changed_at - 1) {
        store.lagging = context;
    }
    return result;
}

client_context *mqtt3_db_take_lagging() {
    client_context *context = store.lagging;
    store.lagging = nullptr;
    return context;
}

bool mqtt3_db_lagging(const client_context *context, std::time_t now) {
    return context->core.socket_fd >= 0 && context->acked_at >= now - 1 &&
           held_count(context) >= lag_windows / 2 * window_of(context);
}

int mqtt3_db_message_set_state(client_context *context, std::uint16_t mid, message_flow flow, message_state state) {
    if (!context) return rc_invalid;
    client_message *msg = find_entry(context, mid, flow, nullptr);
    if (!msg) return 1;
    set_entry_state(context, msg, state);
    msg->changed_at = now_seconds();
    return rc_success;
}

static void promote(client_context *context, client_message *msg, std::int32_t now) {
    msg->changed_at = now;
    if (msg->flow == flow_out && msg->qos > 0 && msg->mid == 0) {
        msg->mid = mqtt3_db_mid_next(context);
        msg->mid_serial = context->core.mid_serial;
    }
    const message_state promoted = first_state(msg->flow, msg->qos);
    if (promoted != ms_invalid) set_entry_state(context, msg, promoted);
}

// Whether the head is the only entry that an acknowledgement of (mid, flow) can match.
// Identifiers of one context repeat only after 65535 have been handed out, and entries
// stand in the order they were made, so when the head is younger than that no other
// outgoing entry shares its identifier. Mid 0 is every QoS 0 entry's, and a restored
// entry's identifier came from an earlier run.
static bool head_alone_matches(const client_context *context, std::uint16_t mid, message_flow flow) {
    const client_message *head = context->queued_messages;
    return head && mid != 0 && flow == flow_out && head->mid == mid && head->flow == flow && head->state != ms_held &&
           head->mid_serial != 0 && head->mid_serial <= context->core.mid_serial &&
           context->core.mid_serial - head->mid_serial < 65535;
}

// Removes the entries with this mid and flow among the first inflight_limit + 1 that
// stay, and moves the held entries that then stand within the first inflight_limit
// into flight.
// The walk behind a completion: removes the entries that match (the one entry, when
// given, else each with mid and flow) and promotes the held ones that come within the
// window.
static bool complete_matching(client_context *context, std::uint16_t mid, message_flow flow,
                              const client_message *entry) {
    const std::int32_t now = now_seconds();
    const int window = inflight_limit_of(context);
    int number = 0;  // entries kept so far; a removed entry takes no number
    bool removed = false;
    bool held_before = false;  // a held entry stays in front of msg
    client_message *prev = nullptr;
    client_message *msg = context->queued_messages;
    while (msg) {
        client_message *next = msg->next;
        const bool match = entry ? msg == entry : msg->mid == mid && msg->flow == flow;
        if (msg->state == ms_held && !match && number + 1 <= window) promote(context, msg, now);
        if (match) {
            remove_entry(context, prev, msg, !held_before);
            removed = true;
        } else {
            if (msg->state == ms_held) held_before = true;
            number++;
            prev = msg;
        }
        msg = next;
        if (removed && number > window) break;
    }
    return removed;
}

int mqtt3_db_message_complete(client_context *context, std::uint16_t mid, message_flow flow) {
    if (!context) return rc_invalid;
    const int window = inflight_limit_of(context);
    const std::int32_t now = now_seconds();
    if (head_alone_matches(context, mid, flow)) {
        // The common case, the oldest delivery acknowledged: the entries in flight stay
        // as they are and only the held ones that move up into the window change.
        context->acked_at = now;
        held_learn(context);
        remove_entry(context, nullptr, context->queued_messages, true);
        std::int32_t position = context->held_ahead + 1;
        for (client_message *msg = context->held_first; msg && position <= window; position++) {
            client_message *next = msg->next;
            if (msg->state == ms_held) promote(context, msg, now);
            msg = next;
        }
        return rc_success;
    }
    // Only a delivery that really ended shows that the subscriber still acknowledges.
    if (complete_matching(context, mid, flow, nullptr) && flow == flow_out) context->acked_at = now;
    return rc_success;
}

void mqtt3_db_message_discard(client_context *context, const client_message *entry) {
    KX_ASSERT(context && entry);
    (void)complete_matching(context, 0, flow_out, entry);
}

int mqtt3_db_inbound_release(broker_db *db, client_context *context, std::uint16_t mid, message_flow flow) {
    if (!context) return rc_invalid;
    client_message *prev = nullptr;
    client_message *msg = find_entry(context, mid, flow, &prev);
    if (!msg) return 1;
    stored_message *stored = msg->stored;
    // Queueing only appends, to this list too when the publisher subscribes to its own
    // topic, so msg and prev stay valid.
    if (mqtt3_db_messages_queue(db, stored->origin_id, stored->topic, stored->qos, msg->retain, stored) != rc_success) {
        return 1;
    }
    remove_entry(context, prev, msg, false);
    return rc_success;
}

int mqtt3_db_message_find_inbound(client_context *context, std::uint16_t origin_mid, stored_message **stored) {
    if (!context) return rc_invalid;
    KX_ASSERT(stored);
    *stored = nullptr;
    int flow_in_left = context->queued_flow_in;
    for (client_message *msg = context->queued_messages; msg && flow_in_left > 0; msg = msg->next) {
        if (msg->flow != flow_in) continue;
        flow_in_left--;
        if (msg->stored->origin_mid == origin_mid) {
            *stored = msg->stored;
            return rc_success;
        }
    }
    return 1;
}

int mqtt3_db_messages_queue(broker_db *db, const char *origin_id, const char *topic, int qos, int retain,
                            stored_message *stored) {
    KX_ASSERT(db);
    KX_ASSERT(stored);
    if (!origin_id || !topic) return rc_invalid;
    // A failure to match loses this publication only; the caller has nothing to undo.
    // The walk holds the message itself, so that a delivery dropped on the way does not
    // free it under the walk.
    stored->use_count++;
    // A retained publication replaces (or clears) its topic's retained message.
    if (retain) kx_journal_retain(stored);
    (void)mqtt3_sub_search(db, db->sub_root.children, origin_id, topic, qos, retain, stored);
    stored->use_count--;
    // The packets that share the encoded bytes hold them now; the message does not.
    if (stored->encoded_qos0) {
        kx_shared_release(stored->encoded_qos0);
        stored->encoded_qos0 = nullptr;
    }
    stored->qos0_sent = 0;
    // Deliveries sent at once hold no count: a publication that nothing else took is
    // an orphan as soon as the walk is over.
    release_orphan(stored);
    return rc_success;
}

int mqtt3_db_messages_easy_queue(broker_db *db, client_context *context, const char *topic, int qos,
                                 std::uint32_t payload_len, const void *payload, int retain) {
    KX_ASSERT(db);
    if (!topic) return rc_invalid;
    // A context without identifier yet still publishes, under the broker's own origin.
    const char *origin_id = context && context->core.id ? context->core.id : "";
    stored_message *stored = nullptr;
    if (mqtt3_db_message_store(db, origin_id, 0, topic, qos, payload_len, payload, retain, &stored, 0) != rc_success) {
        return 1;
    }
    return mqtt3_db_messages_queue(db, origin_id, topic, qos, retain, stored);
}

// Moves the held entries that stand within the window into flight, after deliveries
// left it without an acknowledgement.
static void promote_into_window(client_context *context) {
    const int window = inflight_limit_of(context);
    const std::int32_t now = now_seconds();
    int number = 0;
    for (client_message *msg = context->queued_messages; msg && number < window; msg = msg->next, number++) {
        if (msg->state == ms_held) promote(context, msg, now);
    }
}

// One walk of the write pass; *dropped tells that a QoS 1 or 2 delivery left the
// window unsent (expired, or too large for the client), so held ones may move up.
static int send_due_walk(client_context *context, bool *dropped) {
    // Held entries wait at the end of a long list; the pass stops after the last entry
    // that is not held, so a backlog of them costs nothing here.
    int unheld_left = context->queued_unheld;
    bool held_before = false;
    client_message *prev = nullptr;
    client_message *msg = context->queued_messages;
    while (msg && unheld_left > 0) {
        client_message *next = msg->next;
        if (msg->state == ms_held) {
            held_before = true;
            prev = msg;
            msg = next;
            continue;
        }
        unheld_left--;
        if (msg->flow != flow_out) {
            prev = msg;
            msg = next;
            continue;
        }
        const stored_message *stored = msg->stored;
        int rc = rc_success;
        bool done = false;  // a QoS 0 delivery is over once its packet is queued
        message_state after = msg->state;
        switch (msg->state) {
            case ms_publish0_due:
            case ms_publish1_due:
            case ms_publish2_due:
                // A copy that never started towards this client does not outlive its
                // expiry; one already sent (a repeat) is seen through.
                if (msg->dup == 0 && expired(stored)) {
                    done = true;
                    break;
                }
                rc = mqtt3_send_publish_stored(context, msg->dup, msg->qos, msg->retain, msg->mid, stored, msg->sub_id);
                if (rc == rc_payload_size && context->v5) {
                    store.messages_dropped++;  // larger than the client takes: as if sent
                    rc = rc_success;
                    done = true;
                    break;
                }
                done = msg->state == ms_publish0_due;
                after = msg->state == ms_publish1_due ? ms_puback_awaited : ms_pubrec_awaited;
                break;
            case ms_pubrel_due:
                rc = mqtt3_send_pubrel(context, msg->mid, 1);
                after = ms_pubcomp_awaited;
                break;
            case ms_pubcomp_due:
                rc = mqtt3_send_pubcomp(context, msg->mid);
                after = ms_pubrel_awaited;
                break;
            case ms_pubrec_due:
                rc = mqtt3_send_pubrec(context, msg->mid);
                after = ms_pubrel_awaited;
                break;
            default: break;
        }
        if (rc != rc_success) return rc;
        if (done) {
            if (msg->qos > 0) *dropped = true;
            remove_entry(context, prev, msg, !held_before);
        } else {
            if (after != msg->state) msg->changed_at = now_seconds();  // a retry waits from the send
            set_entry_state(context, msg, after);
            prev = msg;
        }
        msg = next;
    }
    return rc_success;
}

int mqtt3_db_send_due(client_context *context) {
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    // A bridge still connecting has sent no CONNECT yet: nothing may go ahead of it. A
    // level-5 one learns from the CONNACK what its remote takes, and waits for it.
    if (context->attempt) return rc_success;
    if (context->bridge && kx_is_mqtt5(context) && context->core.conn_state != conn_active) return rc_success;
    if (context->core.conn_state == conn_active && !context->core.id) return rc_invalid;
    for (;;) {
        bool dropped = false;
        const int rc = send_due_walk(context, &dropped);
        if (rc != rc_success || !dropped) return rc;
        promote_into_window(context);
    }
}

// Lowers an outgoing delivery to a QoS its peer takes. One already sent goes again at
// the lower QoS, and one lowered to 0 is due at once, held or not (it ends with that
// send); one past its PUBREC has no publication left to send and stays as it is.
static void lower_qos(client_context *context, client_message *msg, int qos) {
    switch (msg->state) {
        case ms_held:
        case ms_publish1_due:
        case ms_publish2_due:
        case ms_puback_awaited:
        case ms_pubrec_awaited: break;
        default: return;
    }
    if (qos == 0) {
        context->queued_nonzero_qos--;
        msg->mid = 0;
        msg->dup = 0;
    }
    msg->qos = qos;
    kx_journal_touch(context);
    if (msg->state != ms_held || qos == 0) set_entry_state(context, msg, first_state(flow_out, qos));
}

void mqtt3_db_fit_to_peer(client_context *context, int maximum_qos) {
    KX_ASSERT(context && maximum_qos >= 0 && maximum_qos <= 2);
    const int window = window_of(context);
    const std::int32_t now = now_seconds();
    int in_flight = 0;  // QoS 1 and 2 publications sent, or let go, so far
    for (client_message *msg = context->queued_messages; msg; msg = msg->next) {
        if (msg->flow != flow_out) continue;
        if (msg->qos > maximum_qos) lower_qos(context, msg, maximum_qos);
        if (msg->qos == 0) continue;
        const bool unsent = msg->state == ms_held ||
                            (msg->dup == 0 && (msg->state == ms_publish1_due || msg->state == ms_publish2_due));
        if (!unsent || in_flight < window) {
            if (msg->state == ms_held) promote(context, msg, now);
            in_flight++;
        } else if (msg->state != ms_held) {
            msg->mid = 0;  // a held entry holds no identifier: it takes one when it goes in flight
            set_entry_state(context, msg, ms_held);
        }
    }
    mqtt3_db_mark_due(context);
}

// Makes the exchange of an entry that waits for its peer go out again, marked as a
// repeat; false for an entry in any other state.
static bool send_again(client_context *context, client_message *msg, std::time_t now) {
    message_state again;
    switch (msg->state) {
        case ms_puback_awaited: again = ms_publish1_due; break;
        case ms_pubrec_awaited: again = ms_publish2_due; break;
        case ms_pubrel_awaited: again = ms_pubrec_due; break;
        case ms_pubcomp_awaited: again = ms_pubrel_due; break;
        default: return false;
    }
    set_entry_state(context, msg, again);
    msg->dup = 1;
    msg->changed_at = static_cast<std::int32_t>(now);
    return true;
}

int mqtt3_db_retry_check(broker_db *db, int retry_interval) {
    KX_ASSERT(db);
    const std::time_t now = std::time(nullptr);
    const std::int64_t cutoff = static_cast<std::int64_t>(now) - retry_interval;
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        // A level-5 session sends nothing again while connected; it does on its next
        // connection (mqtt3_db_resend_unacknowledged).
        if (!context || (kx_is_mqtt5(context) && !context->bridge)) continue;
        int unheld_left = context->queued_unheld;
        for (client_message *msg = context->queued_messages; msg && unheld_left > 0; msg = msg->next) {
            if (msg->state == ms_held) continue;
            unheld_left--;
            if (static_cast<std::int64_t>(msg->changed_at) >= cutoff) continue;
            (void)send_again(context, msg, now);
        }
    }
    return rc_success;
}

void mqtt3_db_resend_unacknowledged(client_context *context) {
    const std::time_t now = std::time(nullptr);
    bool any = false;
    int unheld_left = context->queued_unheld;
    for (client_message *msg = context->queued_messages; msg && unheld_left > 0; msg = msg->next) {
        if (msg->state == ms_held) continue;
        unheld_left--;
        any |= send_again(context, msg, now);
    }
    if (any) mqtt3_db_mark_due(context);
}

int mqtt3_db_client_messages_clear(client_context *context) {
    if (!context) return rc_invalid;
    while (client_message *msg = context->queued_messages) {
        context->queued_messages = msg->next;
        mqtt3_db_message_release(msg->stored);
        mqtt3_mem_free(msg);
    }
    context->queued_tail = nullptr;
    context->queued_count = 0;
    context->held_first = nullptr;
    context->held_ahead = 0;
    context->held_known = 1;
    context->queued_nonzero_qos = 0;
    context->queued_unheld = 0;
    context->queued_flow_in = 0;
    context->queued_out_bytes = 0;
    kx_journal_touch(context);
    KX_CHECK_LIST(context);
    return rc_success;
}

void mqtt3_db_set_limits(const broker_config *config) { store.config = config; }

int mqtt3_db_client_count(broker_db *db, int *total, int *inactive) {
    if (!db || !total || !inactive) return rc_invalid;
    *total = 0;
    *inactive = 0;
    for (int i = 0; i < db->client_slots; i++) {
        const client_context *context = db->clients[i];
        if (!context) continue;
        (*total)++;
        if (context->core.socket_fd < 0) (*inactive)++;
    }
    return rc_success;
}

int mqtt3_db_session_count(broker_db *db, int *sessions) {
    if (!db || !sessions) return rc_invalid;
    *sessions = 0;
    for (int i = 0; i < db->client_slots; i++) {
        const client_context *context = db->clients[i];
        if (context && !context->bridge && context->core.id && !context->core.clean_session_flag) (*sessions)++;
    }
    return rc_success;
}
