// The journal beside the snapshot: every change of durable state made since the last
// save, appended in frames of one loop pass each and synced before the pass's
// acknowledgements go out.
#pragma once

#include <cstdint>

#include "broker.h"

// At start-up, after the snapshot: replays <persistence_filepath>.journal when it
// follows the snapshot, cuts off a torn last frame, and (unless persistence_sync is
// none) opens it to append to. 0, or 1 after an error line naming the file and the
// offset of damage in the middle of the journal, a journal that belongs to a newer
// snapshot, or a file that cannot be read or written.
[[nodiscard]] int kx_journal_open(broker_db *db);
// What a check found in a journal.
struct kx_journal_summary {
    bool present;               // a file was there
    bool replayed;              // it follows the snapshot: its frames were applied
    std::uint64_t generation;   // of its header, when it has one
    std::uint64_t frames;       // whole frames replayed
    std::uint64_t length;       // of the file
    std::uint64_t good_length;  // where its whole frames end; below length: a torn tail
};
// For the persistence inspector: replays the journal at path into db (restored from its
// snapshot) as start-up would, with the same lines, but writes nothing: a torn tail is
// reported, not cut off. 0, or 1 after an error line naming the offset; *summary says
// what was found either way. No journal may be open.
[[nodiscard]] int kx_journal_check(broker_db *db, const char *path, kx_journal_summary *summary);
// At exit: the journal file is closed and everything held is freed.
void kx_journal_close();

// Whether records are taken now: a journal is open and no replay runs.
bool kx_journal_on();

// The changes, recorded as they happen. A session's list, will and level-5 state are
// recorded whole at the end of the pass, once however often it changed; only sessions
// that outlive their connection are.
void kx_journal_touch(client_context *context);
// entry was appended to the context's list: alone, a cheaper record than the whole list.
void kx_journal_from(client_context *context, client_message *entry);
// A context is cleaned up: it leaves the list of sessions to record, and when ends (its
// session, subscriptions and messages go) the end is recorded.
void kx_journal_gone(client_context *context, bool ends);
void kx_journal_sub(client_context *context, const char *filter, int qos, std::uint8_t options,
                    std::uint32_t identifier);
void kx_journal_unsub(client_context *context, const char *filter);
void kx_journal_retain(stored_message *stored);

// An answer that confirms what this pass recorded was queued on the context: its
// output waits for the records' sync (the write, with persistence_sync interval).
void kx_journal_wait(client_context *context);
// Whether the context's output, which holds such an answer, must wait still. With
// persistence_sync pass the context is then listed, and handed to the release
// function once a sync covers its pass.
bool kx_journal_hold(client_context *context);
// The loop's function that writes a released context's output in before_wait.
void kx_journal_set_release(void (*release)(client_context *context));
// The descriptor that becomes readable when the sync thread has finished an fdatasync
// (persistence_sync pass); -1 without one.
int kx_journal_event_fd();
// The loop saw it readable: the sync's outcome is taken, the contexts whose passes it
// covers are released, and a sync of what was written since is started.
void kx_journal_synced();
// Whether anything was recorded in this pass that is not written yet.
bool kx_journal_pending();
// The end of the pass: the records of the listed sessions are made and the frame
// written. With persistence_sync pass the sync thread is handed a sync of it unless one
// runs (kx_journal_synced starts the next), and the pass's answers wait for it; with
// interval they may go now, and the file is synced when due. A pass that recorded
// nothing writes and syncs nothing. A failed write is logged and the frame kept, so
// that nothing it holds is answered; the next pass tries again.
void kx_journal_commit(broker_db *db, std::int64_t now_ms);
// Milliseconds until the interval sync is due for what was written unsynced; -1: none.
int kx_journal_wait_ms(std::int64_t now_ms);

// A save has replaced the snapshot with one of db->journal_generation: a new empty
// journal of that generation replaces the old, and what this pass recorded is in the
// snapshot already. 0, or 1 after an error line (the old journal then stays, and the
// next save tries again).
[[nodiscard]] int kx_journal_restart(broker_db *db);

// The fdatasync calls made since start-up, and the slowest and the mean one in
// microseconds.
std::uint64_t kx_journal_syncs();
std::uint64_t kx_journal_slowest_sync_us();
std::uint64_t kx_journal_mean_sync_us();
