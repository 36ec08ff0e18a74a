// The message store and each client's message list with its QoS states.
#pragma once

#include <cstdint>

#include "broker.h"
#include "props_krex.h"
#include "util_krex.h"

// Stores one publication with its own copies at the head of the store. store_id 0
// takes the next identifier. rc_invalid without topic, rc_nomem.
// payload_owner, when given, is a block that only its caller holds and whose bytes
// contain the payload: a payload large enough for a block of its own then keeps those
// bytes instead of a copy, and the block's offset and length come to frame just the
// payload.
// props, the property block of a level-5 publication, gives the message its forwarded
// properties (in a block of their own) and the time its Message Expiry Interval ends.
[[nodiscard]] int mqtt3_db_message_store(broker_db *db, const char *origin_id, std::uint16_t origin_mid,
                                         const char *topic, int qos, std::uint32_t payload_len, const void *payload,
                                         int retain, stored_message **stored, std::uint64_t store_id,
                                         shared_bytes *payload_owner = nullptr,
                                         const mqtt5_properties *props = nullptr);
// A QoS 0 delivery that the write pass would send at once, ahead of nothing, has its
// packet queued now instead, without an entry in the list, and the writer is told: the context is connected in its slot
// and nothing of its list waits to be sent. False when that does not hold, or when the packet cannot be had, and the
// caller queues the delivery as usual. True too when the delivery was dropped because it would pass the connection's
// output bound.
// sub_id is the Subscription Identifier the delivery carries to a level-5 client; 0: none.
[[nodiscard]] bool mqtt3_db_deliver_now(broker_db *db, client_context *context, const stored_message *stored,
                                        std::uint32_t sub_id = 0);
// A holder lets go of a stored message.
void mqtt3_db_message_release(stored_message *stored);
// With keep false (no save can happen), a message that nothing holds any more is freed
// at once; it still counts in store_count until the next sweep. With keep true the
// sweep frees it, so that a save in between still writes it.
void mqtt3_db_keep_orphans(bool keep);
// The subscriber whose held list last grew too deep for a publisher to be read on, since
// the last call; null when none. One that lags: connected, without a bound on its held
// list, and still acknowledging, but with lag_windows windows of deliveries held.
client_context *mqtt3_db_take_lagging();
// Whether the connected context still holds half the backlog that made it lag.
bool mqtt3_db_lagging(const client_context *context, std::time_t now);
// Frees every stored message that nothing holds any more.
void mqtt3_db_store_clean(broker_db *db);
// At shutdown: the topic tree, then the store sweep; the store lets go of the record its
// limits came from.
int mqtt3_db_free(broker_db *db);

// Whether an entry may carry the same identifier as one handed out at serial: the
// counter comes back to a value only after 65535 more, and a restored entry's
// identifier came from an earlier run's counter.
inline bool kx_may_share_mid(const client_message *msg, std::uint64_t serial) {
    return msg->mid_serial == 0 || serial - msg->mid_serial >= 65535;
}
// mid, just handed out, or the next identifiers after it until one that no outgoing
// entry of context's list holds.
std::uint16_t mqtt3_db_mid_unused(client_context *context, std::uint16_t mid);
// The context's next identifier for an outgoing delivery, 1 to 65535: never one that an
// outgoing entry of its list still holds, restored ones included. The entries that could
// hold it stand first, so a young head settles it on every delivery but a rare one.
inline std::uint16_t mqtt3_db_mid_next(client_context *context) {
    const std::uint16_t mid = _kestrelix_mid_generate(&context->core);
    const client_message *head = context->queued_messages;
    if (!head || !kx_may_share_mid(head, context->core.mid_serial)) return mid;
    return mqtt3_db_mid_unused(context, mid);
}

// A QoS 0 outgoing delivery that would pass the output bound is dropped with 2, unless
// retain is set (a retained message sent for a new subscription).
// rc_success entered; 2 held back or dropped by the limits (an outgoing delivery dropped
// at the held limit is counted, and logged once until the list takes one again); 1 no memory or a flow_in
// entry that is not QoS 2; rc_invalid without context. A 3.1.1 or level-5 client's own
// QoS 2 publication is never held back: it is entered to be answered at once, or
// dropped with 2 when the client already has receive_maximum of them unreleased (a
// strict bridge's remote: when the held limit is reached).
// sub_id: as for mqtt3_db_deliver_now, kept on an outgoing entry.
[[nodiscard]] int mqtt3_db_message_insert(client_context *context, std::uint16_t mid, message_flow flow, int qos,
                                          bool retain, stored_message *stored, std::uint32_t sub_id = 0);
[[nodiscard]] int mqtt3_db_message_set_state(client_context *context, std::uint16_t mid, message_flow flow,
                                             message_state state);
[[nodiscard]] int mqtt3_db_message_complete(client_context *context, std::uint16_t mid, message_flow flow);
// Ends the exchange of entry, one of context's list, as a completion would: it goes, and
// the held entries that then come within the window go in flight. For an entry that may
// hold no identifier yet, which mqtt3_db_message_complete would take for every entry of
// identifier 0.
void mqtt3_db_message_discard(client_context *context, const client_message *entry);
[[nodiscard]] int mqtt3_db_inbound_release(broker_db *db, client_context *context, std::uint16_t mid,
                                           message_flow flow);
[[nodiscard]] int mqtt3_db_message_find_inbound(client_context *context, std::uint16_t origin_mid,
                                                stored_message **stored);
// Hands a stored message to every matching subscription.
int mqtt3_db_messages_queue(broker_db *db, const char *origin_id, const char *topic, int qos, int retain,
                            stored_message *stored);
// Stores and queues a message the broker makes itself (or a will, with its context).
int mqtt3_db_messages_easy_queue(broker_db *db, client_context *context, const char *topic, int qos,
                                 std::uint32_t payload_len, const void *payload, int retain);
// The write pass of one client: queues the packets its message states call for.
[[nodiscard]] int mqtt3_db_send_due(client_context *context);
// What a peer takes, learnt after deliveries were entered for it (a level-5 bridge's
// remote announces it in the CONNACK), applied to its list: deliveries above
// maximum_qos are lowered to it, and those not sent yet that the peer's window leaves
// out wait again, in order. The list is due afterwards.
void mqtt3_db_fit_to_peer(client_context *context, int maximum_qos);
// Every exchange in flight longer than retry_interval seconds goes out again, marked as a
// repeat; not for a level-5 session, which repeats only on its next connection.
int mqtt3_db_retry_check(broker_db *db, int retry_interval);
// A session resumed by a new connection: every exchange in flight goes out again at once,
// marked as a repeat.
void mqtt3_db_resend_unacknowledged(client_context *context);
int mqtt3_db_client_messages_clear(client_context *context);
// The record whose max_inflight_messages, max_queued_messages and max_output_bytes the
// store applies from now on, borrowed until mqtt3_db_free or the next call; null: the
// defaults. A reload that swaps new values into the record takes effect at once.
// max_output_bytes is the most that may wait to go out to one connection (its output
// queue and the QoS 0 entries of its list) before its QoS 0 deliveries are dropped.
void mqtt3_db_set_limits(const broker_config *config);
// Called by the write pump while the context's output_full is set: the episode of drops
// ends once what waits for it has drained well below the bound.
void mqtt3_db_output_drained(client_context *context);
// Deliveries dropped since start-up: QoS 0 ones by the output bound, QoS 1 and 2 ones
// by a full held list (a bridge's own limit included).
std::uint64_t mqtt3_stat_msgs_dropped();

// Links msg, already filled in, at the end of context's list and keeps the list's tail
// and counters exact. It takes no count on msg->stored: the caller holds that one.
void mqtt3_db_message_append(client_context *context, client_message *msg);
#ifndef NDEBUG
// Debug builds: walks context's list and asserts every figure kept beside it (tail,
// counts, held position, output bytes). The list operations run it after each change.
void mqtt3_db_check_list(const client_context *context);
#endif
// The figure the limits are tested against: 0 for an empty list, else 1 for the last
// entry plus 1 for every other entry whose qos is above 0. Needs no walk.
[[nodiscard]] int mqtt3_db_inflight_count(const client_context *context);
[[nodiscard]] int mqtt3_db_client_count(broker_db *db, int *total, int *inactive);
// Clients whose session outlives their connection (clean session off), connected or
// not; bridges are the broker's own and not counted. rc_invalid without an argument.
[[nodiscard]] int mqtt3_db_session_count(broker_db *db, int *sessions);

// What the store tells the writer (the main loop) about a connection: its list gained
// something for the write pass, or a delivery queued a packet on its connection
// directly. The store never writes to a socket itself; the hook decides when to.
enum db_output_event : std::uint8_t {
    output_list_due = 0,
    output_packet_queued = 1,
};
using db_output_hook = void (*)(client_context *context, db_output_event event);
// Installs the writer's hook; null removes it, and nobody hears of new work (as in
// tests that drive the store alone).
void mqtt3_db_set_output_hook(db_output_hook hook);
// Sets the context's due mark, which the write pass clears when it takes the context,
// and tells the writer once. While the mark is set no QoS 0 delivery bypasses the list.
void mqtt3_db_mark_due(client_context *context);
