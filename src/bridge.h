// Bridges: outgoing client connections to other brokers.
#pragma once

#include "broker.h"

// Makes the context of one configured bridge, places it in db->clients and starts it.
// 1 when out of memory or without a host name for the identifier: nothing is left in
// clients then. Otherwise the result of mqtt3_bridge_start; a context whose start
// failed stays in clients and the main loop retries it. The bridge record is borrowed.
[[nodiscard]] int mqtt3_bridge_new(broker_db *db, bridge_config *bridge);
// (Re)connects a bridge context and queues its CONNECT; its out and both patterns are
// subscribed locally at QoS 2. rc_invalid without a context or bridge; the connect's
// result when the remote cannot be reached; 1 when the CONNECT or a subscription
// cannot be had, with the socket closed again so that the main loop retries.
[[nodiscard]] int mqtt3_bridge_start(broker_db *db, client_context *context);
// A level-5 remote's CONNACK allows publications up to maximum_qos: the out and both
// patterns are subscribed locally at that QoS, and the bridge's list is fitted to it
// and to the remote's Receive Maximum, already taken. rc_success, or 1 when a
// subscription cannot be had.
[[nodiscard]] int mqtt3_bridge_fit_to_remote(broker_db *db, client_context *context, int maximum_qos);
// Frees every queued outgoing packet and the partly read incoming one.
void mqtt3_bridge_discard_packets(client_context *context);

// The lookups and connects of bridges go on beside the loop. Each pass, service ends
// the lookups that have finished and gives up addresses past their time; wait_ms is
// how long the loop may sleep (at most longest) before service needs to run again.
void mqtt3_bridge_service(broker_db *db);
int mqtt3_bridge_wait_ms(int longest);
// The connecting socket of a bridge reported an event: connected, or on to the next
// address, or failed (logged; the loop retries after its wait).
void mqtt3_bridge_connect_ready(broker_db *db, client_context *context);
// Ends a bridge's attempt under way, if any; the socket stays for the caller to close.
void mqtt3_bridge_abandon(client_context *context);
