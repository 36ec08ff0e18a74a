// The main loop, the broker's only scheduler.
#pragma once

#include "broker.h"

// 0 when keep_running became 0; 1 when the loop's own tables cannot be had.
int mqtt3_event_loop(broker_db *db, int *listen_sockets, int listen_count, int highest_listen_socket);

// Makes the loop watch the socket of slot index (a new connection, a bridge's new
// socket, or a socket that a takeover moved to another context). Does nothing while
// no loop runs. rc_nomem when the loop's tables cannot grow; rc_syscall, with an error
// line, when the system refuses to watch the socket: the caller must close it then.
[[nodiscard]] int mqtt3_loop_watch(broker_db *db, int index);

// Marks the connection of slot index, when it has something queued, so that the
// loop's write step before its next wait writes it out. Does nothing while no loop runs.
void mqtt3_loop_touch(broker_db *db, int index);

// Watches a connection of the metrics endpoint, held in its module's slot: for reads,
// or for writes once its answer waits. False when the system refuses; the caller closes
// the socket then. False too while no loop runs.
[[nodiscard]] bool kx_loop_watch_http(int fd, int slot, bool writable);

// Sets what the socket of slot index is watched for while a bridge's TLS handshake is
// under way: readability, and writability too when writable. Does nothing while no
// loop runs, whose start watches an attempt's socket for both.
void mqtt3_loop_await(broker_db *db, int index, bool writable);
