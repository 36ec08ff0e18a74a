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
// Puts a context in the slot released last, or in a new one past the slots in use,
// doubling the array when it is full, and enters its identifier, if any, in the index.
// The slot index, or -1 when the array cannot grow.
[[nodiscard]] int mqtt3_context_place(broker_db *db, client_context *context);
// Empties slot index for the next context placed. Its context is already cleaned up
// (which takes its identifier out of the index) or never had an identifier; the slot
// is not read.
void mqtt3_context_release_slot(broker_db *db, int index);
// Gives the context the identifier id (owned; may be null), freeing the one it had,
// and keeps the index exact. rc_nomem, with the context unchanged and id freed, when
// the index cannot grow.
[[nodiscard]] int mqtt3_context_set_id(broker_db *db, client_context *context, char *id);
// The slot of the context with identifier id, or -1.
int mqtt3_client_index_find(const broker_db *db, const char *id);
// Notes that the clean session in slot index lost its connection, for the loop to free
// it on its next pass; nothing for a bridge or a session that outlives its connection.
void mqtt3_context_note_ended(broker_db *db, int index);
// Frees the index, the free-slot stack and their counts; the clients array stays.
void mqtt3_client_index_free(broker_db *db);
// Asserts that the index holds exactly the placed contexts with an identifier; a walk
// of every slot, for debug builds and tests.
void mqtt3_client_index_check(const broker_db *db);
// Gives the connection back to its listener's count; nothing without a listener.
// Every path that closes a socket of an incoming connection calls it first.
void mqtt3_context_detach_listener(client_context *context);
// Frees a will with its texts and sets *will to null; nothing for a null will.
void mqtt3_will_free(will_message **will);
// Frees every packet of the core's output queue, leaving it empty and counted so.
void mqtt3_context_free_output(connection_core *core);
// Frees a table of count topic aliases with its texts and sets *aliases to null.
void mqtt3_v5_aliases_free(char ***aliases, std::uint32_t count);
// Puts the listener's mount point in front of the will's topic, as for every
// publication of the connection; nothing without a listener or a mount point.
// rc_nomem, the will unchanged, when out of memory.
[[nodiscard]] int kx_context_mount_will(will_message *will, const broker_listener *listener);
// Queues the context's will to its subscribers; nothing without a will. A level-5 will
// is freed then, as it goes out once.
void mqtt3_context_publish_will(broker_db *db, client_context *context);
// The will of a connection lost without a DISCONNECT that cancels it: published now, or,
// for a level-5 session that outlives its connection and has a Will Delay Interval,
// timed for now plus that delay.
void mqtt3_context_will_on_loss(broker_db *db, client_context *context, std::int64_t now_ms);
// Times the level-5 context's will for at_ms (kx_clock_ms()) and lets the loop know of it.
void kx_context_will_due(broker_db *db, client_context *context, std::int64_t at_ms);
// Starts the countdown of a level-5 session without a connection: it ends its Session
// Expiry Interval after now (never for 0xFFFFFFFF; 0 ends it with the connection, which
// the clean-session freeing does). For a connection that closed, and for a session
// restored from the persistence file. Nothing below level 5.
void mqtt3_session_expiry_start(client_context *context, std::time_t now);
// The look at a level-5 session without a connection, once a second and when a delayed
// will is due: a delayed will whose time (now_ms, kx_clock_ms()) came goes out, and a
// session whose expiry passed (now, wall-clock seconds) ends, its will first, freeing
// the context. True when it was freed: the caller releases its slot.
[[nodiscard]] bool mqtt3_session_tick(broker_db *db, client_context *context, std::time_t now, std::int64_t now_ms);
// Frees a level-5 state with its alias tables and sets *state to null.
void mqtt3_v5_free(mqtt5_state **state);
// Notes why the context's connection ends, unless a cause is noted already: the first
// one seen is the one the end line gives. detail is static text, or text that lives
// until the connection's end is said.
void kx_context_end_note(client_context *context, connection_end cause, const char *detail = nullptr,
                         std::uint32_t value = 0);
// Writes the one line that says why the connection ends, with who and from where; once
// per connection, and nothing for a bridge or a context without a socket. Every path that
// closes a client's socket calls it first.
void kx_context_say_end(client_context *context);
