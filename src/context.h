// Client contexts: one connection and its session.
#pragma once

#include "broker.h"

// A context for a connected socket, or for -1 (bridges, restored sessions). Null when
// out of memory or when a real socket's peer address cannot be read; the caller then
// still owns the socket.
client_context *mqtt3_context_new(int sock);
// Ends the connection of slot index: publishes the will unless the context is
// closing, detaches its listener and closes the socket. The context keeps its slot.
int mqtt3_context_drop(broker_db *db, int index);
// Frees what the context holds; with do_free the context too.
void mqtt3_context_cleanup(broker_db *db, client_context *context, bool do_free);
// Puts a context in the first free slot of db->clients, growing the array by one slot
// when there is none. The slot index, or -1 when the array cannot grow.
[[nodiscard]] int mqtt3_context_place(broker_db *db, client_context *context);
// Gives the connection back to its listener's count; nothing without a listener.
// Every path that closes a socket of an incoming connection calls it first.
void mqtt3_context_detach_listener(client_context *context);
// Frees a will with its texts and sets *will to null; nothing for a null will.
void mqtt3_will_free(will_message **will);
// Frees every packet of the core's output queue, leaving it empty and counted so.
void mqtt3_context_free_output(connection_core *core);
