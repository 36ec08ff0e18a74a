// The broker's network side: listening sockets, the read and write pumps and the
// traffic counters.
#pragma once

#include <cstdint>

#include "broker.h"

// 0 with at least one socket open; -1 when the lookup fails; rc_invalid; 1 otherwise.
[[nodiscard]] int mqtt3_listener_open(broker_listener *listener);
// The new connection's descriptor, or -1 when none was taken.
int mqtt3_listener_accept(broker_db *db, int listen_socket);
// True from an accept that failed for want of descriptors (logged once) until one that
// succeeds: the listeners stay ready then, and watching them would only spin.
bool mqtt3_listener_starved();
// Raises the soft limit of open descriptors to the hard one and logs the limit in force.
void mqtt3_net_raise_descriptor_limit();

// Write pump: sends as much of the queue as the socket takes.
[[nodiscard]] int mqtt3_context_flush(client_context *context);
// Read pump: one read of what the socket has, and every packet completed by it
// dispatched; an unfinished packet waits in the context for the next read.
[[nodiscard]] int mqtt3_context_receive(broker_db *db, int index);
// The same, telling in *final_index where the connection ended up: a takeover in the
// middle of a burst moves it, with the bytes that follow, into another context.
[[nodiscard]] int mqtt3_context_receive_into(broker_db *db, int index, int *final_index);
// Gives back the buffer that the read pump shares between connections; the next read
// makes a new one.
void mqtt3_net_release_read_buffer();

std::uint64_t mqtt3_stat_bytes_received();
std::uint64_t mqtt3_stat_bytes_sent();
std::uint32_t mqtt3_stat_msgs_received();
std::uint32_t mqtt3_stat_msgs_sent();
