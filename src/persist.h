// The persistence file: saving and restoring the in-memory state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "broker.h"

enum : std::uint16_t {
    chunk_cfg = 1,
    chunk_msg_store = 2,
    chunk_client_msg = 3,
    chunk_retain = 4,
    chunk_sub = 5,
    chunk_session = 6,  // a level-5 session's level and expiry; files of version 2 and later
    chunk_will = 7,     // a level-5 session's pending will and when it is due; files of version 3 and later
    chunk_end = 8,      // the last chunk of a file of version 4: the journal generation and the file's checksum
};

// Prepares db with its three top-level nodes and restores the file when persistence is on.
// rc_invalid without arguments; 1 out of memory or when the restore fails.
[[nodiscard]] int mqtt3_db_open(broker_config *config, broker_db *db);
// 0 when there is no file or it was read to its end, a file of version 4 with its
// checksum agreeing (db->journal_generation then set from it), one of versions 1 to 3
// with a warning that it has none; 1 after its error lines for any other problem
// (unreadable, foreign, newer, truncated, damaged or inconsistent file), the file then
// marked refused in db. What was read before the failure stays in db. Needs
// db->config->persistence_filepath.
[[nodiscard]] int mqtt3_db_restore(broker_db *db);
// Writes the whole state, as a file of version 4 ending in db->journal_generation and
// the file's checksum, to a temporary file beside the path and renames it over the old
// file once every byte is on disk, so a failed save keeps the previous file.
// rc_invalid (nothing written, nothing logged) without a path; 1 on a file or memory
// failure, and (with an error line) for a file the restore refused, which no save
// replaces. Records a restore could not read back (texts over 65535 bytes) are left out
// with a warning. It has logged why; the final save's result decides the exit code.
int mqtt3_db_save(broker_db *db, bool clean_first, bool shutdown);
// Creates and removes the temporary file a save writes first, so that a directory the
// broker cannot write stops start-up rather than every save. 0, or 1 after an error line
// naming the path; rc_invalid without a path.
[[nodiscard]] int mqtt3_db_check_writable(broker_db *db);
// The context with this id, or a new persistent one without a socket in the first free
// slot; null when out of memory or the clients array cannot grow.
client_context *mqtt3_db_client_find_or_add(broker_db *db, const char *id);

// ---- the journal's records ----
// The journal (journal.cpp) collects the records of one loop pass in a frame; these
// put them in the snapshot's encodings, so that a replay reads them with the same code.
enum : std::uint16_t {
    chunk_session_record = 16,  // a session as it now is: its chunk_session, chunk_will and chunk_client_msg
    chunk_session_gone = 17,    // a session that ended, with its subscriptions and messages
    chunk_unsub = 18,           // a subscription removed
    chunk_session_append = 19,  // entries appended to a session's list: their chunk_client_msg
};

// A growing block of records; error is the errno of the first failure (ENOMEM), after
// which nothing more is put.
struct kx_frame {
    std::uint8_t *bytes;  // owned
    std::size_t used;
    std::size_t capacity;
    int error;
};

// A persistent session as it now is, after the stored messages it names that the
// snapshot and the journal do not hold yet.
void kx_persist_record_session(kx_frame *frame, client_context *context);
// The entries of the session's list from first on, appended since its last record.
void kx_persist_record_append(kx_frame *frame, client_context *context, const client_message *first);
void kx_persist_record_gone(kx_frame *frame, const char *id);
// filter as the client gave it, "$share/" included.
void kx_persist_record_sub(kx_frame *frame, const client_context *context, const char *filter, int qos,
                           std::uint8_t options, std::uint32_t identifier);
void kx_persist_record_unsub(kx_frame *frame, const client_context *context, const char *filter);
// A retained message set, or cleared by an empty one.
void kx_persist_record_retain(kx_frame *frame, stored_message *stored);

// Applies frames to a restored state, in order. Begin null when out of memory; a frame
// gives 1 after an error line when its records do not read back.
struct kx_replay;
kx_replay *kx_persist_replay_begin(broker_db *db);
[[nodiscard]] int kx_persist_replay_frame(kx_replay *replay, const std::uint8_t *bytes, std::size_t length);
void kx_persist_replay_end(kx_replay *replay);
