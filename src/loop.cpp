// The main loop. One epoll wait a pass; a pass visits only the connections that have
// work: readable or writable sockets, and connections marked as having output or a due
// message list. The loop alone decides when bytes go out: before_wait, before every
// wait, plus the two steps it runs early (a connection just read, a wide fan-out).
// Once a second on the monotonic clock a sweep over every context does what is timed
// in seconds: keepalive time-outs, bridge restarts and keepalives, session expiry,
// freeing closed clean sessions, retries and the statistics. A delayed will is timed to
// the millisecond: the loop wakes for the earliest one.
#include "loop.h"

#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "bridge.h"
#include "conf.h"
#include "context.h"
#include "database.h"
#include "journal.h"
#include "kestrelix.h"
#include "logging.h"
#include "memory.h"
#include "metrics.h"
#include "net.h"
#include "net_krex.h"
#include "notify.h"
#include "persist.h"
#include "props_krex.h"
#include "read_handle.h"
#include "security.h"
#include "subs.h"
#include "sys_tree.h"
#include "transport.h"
#include "util.h"
#include "util_krex.h"

// Bridges wait this long after losing their connection before the next attempt,
// unless they set a restart_timeout of their own.
static constexpr std::time_t bridge_restart_delay = 30;
// Reads again at once, at most this often an event, while the transport holds bytes
// that the socket will not announce (the rest of a TLS record larger than the read).
static constexpr int held_rereads = 8;
// Events taken from the kernel in one wait.
static constexpr int event_batch = 256;
// Between two sweeps over every context.
static constexpr std::int64_t sweep_interval_ms = 1000;
// Between two walks for delayed wills, so that wills due a few milliseconds apart cost
// one walk of every slot between them rather than one each.
static constexpr std::int64_t will_walk_spacing_ms = 20;

// Listening sockets are told apart from connections by this bit of the event data.
static constexpr std::uint64_t listen_tag = std::uint64_t{1} << 32;
// And the metrics endpoint's connections by this one, beside their slot.
static constexpr std::uint64_t http_tag = std::uint64_t{1} << 33;
// The journal's eventfd: its sync thread finished an fdatasync.
static constexpr std::uint64_t journal_tag = std::uint64_t{1} << 34;

// Deliveries queued on one connection during a tree walk before they are written
// without waiting for the pass to end. Fewer cost a system call too many; more let the
// first ones go cold while the other subscribers' packets are made. The packets waiting
// on all connections together are what must stay in the cache, so a pass that writes to
// few connections lets each of them gather more: up to the budget between them, and
// never fewer than the least. Small deliveries wait side by side in runs, a few bytes
// each, so what a write costs is the system call and the receiver's wake-up, and even
// a wide fan-out writes 256 at a time.
static constexpr int early_flush_packets = 256;
static constexpr int early_flush_budget = 1024;

// What the loop knows of each descriptor it watches, indexed by descriptor number.
struct watched_fd {
    std::int32_t slot;     // the slot of the context that owns the socket
    std::uint32_t events;  // what is registered with epoll
};

// The loop's own state, owned by this file and alive while mqtt3_event_loop runs
// (epoll_fd is -1 otherwise). The marked connections are the loop's whole write queue:
// whatever gained output or a due message list since the last wait is on it once.
struct loop_state {
    int epoll_fd;         // owned
    watched_fd *watched;  // owned, grows only
    int watched_size;
    int *marked;  // owned slot indices, in the order marked; grows only
    int marked_count;
    int marked_size;
    int *again;  // owned descriptors whose transport holds input no readiness will announce
    int again_count;
    int again_size;
    int *paused;  // owned slot indices of connections whose reading is held back
    int paused_count;
    int paused_size;
};
static loop_state loop = {-1, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0};

static bool grow_watched(int fd) {
    if (fd < loop.watched_size) return true;
    const int size = std::max(fd + 1, loop.watched_size * 2);
    auto *grown = static_cast<watched_fd *>(mqtt3_mem_realloc(loop.watched, sizeof(watched_fd) * size));
    if (!grown) return false;
    for (int i = loop.watched_size; i < size; i++)
        grown[i] = {-1, 0};
    loop.watched = grown;
    loop.watched_size = size;
    return true;
}

// Sets what epoll reports for fd; the registration follows the descriptor itself.
// The recorded mask is the registered one: a change that failed is tried again by the
// next call that asks for it.
static void set_events(int fd, std::uint32_t events) {
    if (loop.watched[fd].events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<std::uint64_t>(fd);
    int rc = epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (rc == -1 && errno == ENOENT) rc = epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event);
    if (rc == 0) loop.watched[fd].events = events;
}

// Whether the connection has bytes that wait for its socket to take them: its queue,
// or what its transport holds.
static bool output_waits(const client_context *context) {
    return context->core.outgoing_queue || _kestrelix_net_want_write(&context->core);
}

// What the loop waits for on a connection: its input unless its reading is held back,
// and room to write while output waits for a socket the last write found full.
static std::uint32_t wanted_events(const client_context *context, bool writable) {
    return (context->read_paused ? 0u : std::uint32_t{EPOLLIN}) | (writable ? std::uint32_t{EPOLLOUT} : 0u);
}

// A bridge's connect under way keeps EPOLLOUT, which reports its end.
static void watch_output(const client_context *context, int index) {
    if (context->attempt) return;
    const int fd = context->core.socket_fd;
    if (fd >= 0 && fd < loop.watched_size && loop.watched[fd].slot == index) {
        set_events(fd, wanted_events(context, output_waits(context)));
    }
}

int mqtt3_loop_watch(broker_db *db, int index) {
    if (loop.epoll_fd < 0) return rc_success;
    const client_context *context = db->clients[index];
    const int fd = context->core.socket_fd;
    if (fd < 0) return rc_success;
    if (!grow_watched(fd)) return rc_nomem;
    // A descriptor number comes back for a new socket after the old one closed, which
    // also ended its registration; a socket that only moved context is registered already.
    // A bridge's connect under way shows its end as writability.
    const std::uint32_t events = context->attempt ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<std::uint64_t>(fd);
    int rc = epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, fd, &event);
    if (rc == -1 && errno == EEXIST) rc = epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (rc == -1) {
        // A socket the loop cannot watch would never be read: the caller closes it.
        const char *who = context->core.peer_address ? context->core.peer_address : kx_client_id(context->core.id);
        mqtt3_log_write(log_err, "Error: Unable to watch the connection of %s: %s.", who, std::strerror(errno));
        return rc_syscall;
    }
    loop.watched[fd] = {index, events};
    return rc_success;
}

void mqtt3_loop_await(broker_db *db, int index, bool writable) {
    if (loop.epoll_fd < 0) return;
    const client_context *context = db->clients[index];
    const int fd = context->core.socket_fd;
    if (fd >= 0 && fd < loop.watched_size && loop.watched[fd].slot == index) {
        set_events(fd, wanted_events(context, writable));
    }
}

bool kx_loop_watch_http(int fd, int slot, bool writable) {
    if (loop.epoll_fd < 0) return false;
    epoll_event event{};
    event.events = writable ? EPOLLOUT : EPOLLIN;
    event.data.u64 = http_tag | static_cast<std::uint64_t>(slot);
    return epoll_ctl(loop.epoll_fd, writable ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) == 0;
}

// Puts the context on the marked list once; before_wait writes it out.
static void mark(client_context *context) {
    if (context->flush_listed) return;
    if (loop.marked_count == loop.marked_size) {
        const int size = std::max(64, loop.marked_size * 2);
        auto *grown = static_cast<int *>(mqtt3_mem_realloc(loop.marked, sizeof(int) * size));
        if (!grown) return;  // the once-a-second sweep marks what was missed
        loop.marked = grown;
        loop.marked_size = size;
    }
    loop.marked[loop.marked_count++] = context->slot;
    context->flush_listed = 1;
}

void mqtt3_loop_touch(broker_db *db, int index) {
    if (loop.epoll_fd < 0) return;
    client_context *context = db->clients[index];
    if (!context || context->core.socket_fd < 0) return;
    if (!context->core.outgoing_queue && !_kestrelix_net_want_write(&context->core)) return;
    mark(context);
}

// The store's hook: a context gained work. A wide fan-out builds more packets in one
// pass than the cache holds; written while they are fresh, they also go back to the
// allocator while it can reuse them at once. A failure is left for before_wait, which
// drops the client.
static void store_output(client_context *context, db_output_event event) {
    mark(context);
    if (event != output_packet_queued) return;
    // The floor first: most deliveries stop there, before the division.
    if (++context->unflushed < early_flush_packets || context->early_flush_stop) return;
    if (context->unflushed >= early_flush_budget / std::max(1, loop.marked_count)) {
        context->unflushed = 0;
        if (mqtt3_context_flush(context) != rc_success || context->core.outgoing_queue) context->early_flush_stop = 1;
    }
}

// Why the loop ends a connection; a client that sent DISCONNECT is said to have left.
enum drop_cause : std::uint8_t { drop_write_error, drop_read_error };

// Logs why a connection ends and ends it, in one of the fixed texts; the end line that
// follows gives the cause in words. rc: what the read or the write returned.
static void drop_with(broker_db *db, int index, drop_cause cause, int rc) {
    client_context *context = db->clients[index];
    const char *id = kx_client_id(context->core.id);
    if (context->core.conn_state == conn_closing) {
        mqtt3_log_write(log_notice, "Client %s disconnected.", id);
    } else if (cause == drop_write_error) {
        kx_context_end_note(context, end_socket_error, nullptr, static_cast<std::uint32_t>(errno));
        mqtt3_log_write(log_notice, "Socket write error on client %s, disconnecting.", id);
    } else {
        // The handlers that name the rule a packet broke have noted it already.
        if (rc == rc_protocol) kx_context_end_note(context, end_violation, "a malformed or unexpected packet");
        mqtt3_log_write(log_notice, "Socket read error on client %s, disconnecting.", id);
    }
    (void)mqtt3_context_drop(db, index);  // the socket is gone either way
}

// The context that marked slot index names now, when it is still connected there.
static client_context *marked_context(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots) return nullptr;
    return db->clients[index];
}

// The write pass of a context whose list has packets due; false when it failed and
// the context was dropped.
static bool send_due_list(broker_db *db, client_context *context, int index) {
    context->due = 0;
    if (context->core.socket_fd < 0) return true;  // its list waits for the next connection
    if (mqtt3_db_send_due(context) == rc_success) return true;
    (void)mqtt3_context_drop(db, index);
    return false;
}

// Writes what the context has queued; what the socket does not take waits for EPOLLOUT.
static void flush_context(broker_db *db, client_context *context, int index) {
    if (output_waits(context) && mqtt3_context_flush(context) != rc_success) {
        drop_with(db, index, drop_write_error, rc_success);
        return;
    }
    watch_output(context, index);
}

// Message lists that gained work: their packets are built. A context dropped here
// publishes its will, which may mark more contexts: they join the end of the list.
static void send_due_lists(broker_db *db) {
    for (int i = 0; i < loop.marked_count; i++) {
        const int index = loop.marked[i];
        client_context *context = marked_context(db, index);
        if (context && context->due) (void)send_due_list(db, context, index);
    }
}

// The marked connections whose output waits for no record: they go out before the
// journal's write (and an interval's sync), so that its latency costs them nothing.
static void flush_unheld(broker_db *db) {
    for (int i = 0; i < loop.marked_count; i++) {
        const int index = loop.marked[i];
        client_context *context = marked_context(db, index);
        if (context && !context->journal_wait && context->core.socket_fd >= 0) flush_context(db, context, index);
    }
}

// One gathered write per marked connection.
static void flush_marked(broker_db *db) {
    for (int i = 0; i < loop.marked_count; i++) {
        const int index = loop.marked[i];
        client_context *context = marked_context(db, index);
        if (!context) continue;
        context->flush_listed = 0;
        context->early_flush_stop = 0;
        context->unflushed = 0;
        if (context->core.socket_fd >= 0) flush_context(db, context, index);
    }
    loop.marked_count = 0;
}

// Everything queued since the last wait goes out before the loop sleeps again: the only
// place, but for the two steps below, where the loop writes.
// With a journal, the pass's records are written between the connections that wait for
// nothing and those whose answers confirm what the records hold; with persistence_sync
// pass those answers go once the sync thread's fdatasync covers them (group commit: one
// sync covers every frame written before it), with interval once written.
static void before_wait(broker_db *db) {
    send_due_lists(db);  // message lists that gained work: build their packets
    if (kx_journal_on()) {
        if (kx_journal_pending()) flush_unheld(db);
        kx_journal_commit(db, kx_clock_ms());
    }
    flush_marked(db);  // one gathered write per marked connection
}

// A connection just read gets its answers now, and the deliveries its packets made due
// (acknowledgements that moved its window), rather than after every other connection
// of this pass: for a client that waits on its window, this pass is most of its round
// trip. It stays marked, so what becomes due later in the pass goes out in before_wait.
static void serve_now(broker_db *db, int index) {
    client_context *context = db->clients[index];
    if (!context || context->core.socket_fd < 0) return;
    if (context->due && !send_due_list(db, context, index)) return;
    if (context->core.outgoing_queue && mqtt3_context_flush(context) != rc_success) {
        drop_with(db, index, drop_write_error, rc_success);
    }
}

// A clean session whose connection has ended is freed on the next pass, as soon as
// the loop sees that some socket closed, so that a quick reconnection with the same
// identifier starts afresh instead of taking over the ended session.
// The sessions are those noted as they lost their connection; only when one did not fit
// in that list does it take a walk of every slot.
static void free_ended_clean_session(broker_db *db, int index) {
    client_context *context = db->clients[index];
    if (!context || context->core.socket_fd >= 0 || context->bridge || !context->core.clean_session_flag) return;
    mqtt3_context_cleanup(db, context, true);
    mqtt3_context_release_slot(db, index);
}

static void free_ended_clean_sessions(broker_db *db) {
    if (db->ended_overflow) {
        for (int i = 0; i < db->client_slots; i++)
            free_ended_clean_session(db, i);
        db->ended_overflow = 0;
        db->ended_count = 0;
        return;
    }
    while (db->ended_count > 0)
        free_ended_clean_session(db, db->ended_slots[--db->ended_count]);
}

// How long a client may stay silent: one and a half keepalives, to the millisecond; a
// 3.1 client the whole seconds of that, rounded down, as that level has always had it.
static std::int64_t silence_allowed_ms(const client_context *context) {
    const std::int64_t keepalive = context->core.keepalive_secs;
    return kx_strict_rules(context) ? keepalive * 1500 : keepalive * 3 / 2 * 1000;
}

// Everything timed in seconds, once every sweep_interval_ms.
static void second_sweep(broker_db *db, std::time_t now, std::int64_t now_ms, std::time_t start_time) {
    broker_config *config = db->config;
    mqtt3_sys_publish_stats(db, config->sys_interval, start_time);
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context) continue;
        if (context->attempt) continue;  // a bridge still resolving or connecting keeps its own time
        if (context->core.socket_fd < 0) {
            if (context->bridge) {
                bridge_config *bridge = context->bridge;
                if (bridge->restart_time == 0) {
                    bridge->restart_time =
                        now + (bridge->restart_timeout > 0 ? bridge->restart_timeout : bridge_restart_delay);
                } else if (now > bridge->restart_time) {
                    bridge->restart_time = 0;
                    if (mqtt3_bridge_start(db, context) == rc_success || context->core.socket_fd >= 0) {
                        if (mqtt3_loop_watch(db, i) != rc_success) {
                            (void)mqtt3_context_drop(db, i);  // retried after the bridge's wait
                            continue;
                        }
                        // A connect still under way sends nothing: what waits goes out
                        // behind the CONNECT once the connection is up.
                        if (!context->attempt) {
                            mqtt3_db_mark_due(context);
                            mqtt3_loop_touch(db, i);
                        }
                    }
                }
            } else if (context->v5 && mqtt3_session_tick(db, context, now, now_ms)) {
                mqtt3_context_release_slot(db, i);  // its expiry passed
            } else if (context->core.clean_session_flag) {
                // A session whose socket moved away in a takeover ends without a close.
                mqtt3_context_cleanup(db, context, true);
                mqtt3_context_release_slot(db, i);
            }
            continue;
        }
        if (context->bridge) {
            (void)mqtt3_check_keepalive(context);  // a closed bridge is restarted after its wait
            if (context->core.socket_fd < 0) continue;
            mqtt3_loop_touch(db, i);
        }
        if (mqtt3_transport_expired(&context->core, now)) {
            mqtt3_log_write(log_notice, "Handshake of the connection from %s timed out, disconnecting.",
                            context->core.peer_address ? context->core.peer_address : "unknown address");
            kx_context_end_note(context, end_handshake_timeout);
            (void)mqtt3_context_drop(db, i);
            continue;
        }
        if (context->core.keepalive_secs && !context->read_paused &&
            now_ms - context->core.last_inbound >= silence_allowed_ms(context)) {
            mqtt3_log_write(log_notice, "Client %s has exceeded timeout, disconnecting.",
                            kx_client_id(context->core.id));
            kx_context_end_note(context, end_keepalive);
            (void)mqtt3_disconnect_with(context, rs_keepalive_timeout);  // the connection ends either way
            (void)mqtt3_context_drop(db, i);
            continue;
        }
        // The sweep also catches anything that waits: retried states, promoted entries.
        if (context->queued_messages) mqtt3_db_mark_due(context);
        // A mark that found no room in the list is made good here.
        if (context->due || context->core.outgoing_queue) mark(context);
    }
    (void)mqtt3_db_retry_check(db, config->retry_interval);
}

// Takes every pending connection of one listening socket.
static void accept_all(broker_db *db, int listen_socket) {
    while (mqtt3_listener_accept(db, listen_socket) != -1) {
    }
}

// Watches the listening sockets for connections, or stops: while no descriptor is free
// they stay ready, and every wait would return at once.
static void watch_listeners(const int *listen_sockets, int listen_count, bool watch) {
    for (int i = 0; i < listen_count; i++) {
        const int s = listen_sockets[i];
        if (s < 0) continue;
        epoll_event event{};
        event.events = watch ? std::uint32_t{EPOLLIN} : 0u;
        event.data.u64 = listen_tag | static_cast<std::uint64_t>(s);
        (void)epoll_ctl(loop.epoll_fd, EPOLL_CTL_MOD, s, &event);  // a listener left unwatched waits for the next try
    }
}

static void free_tables() {
    mqtt3_db_set_output_hook(nullptr);
    if (loop.epoll_fd >= 0) close(loop.epoll_fd);
    mqtt3_mem_free(loop.watched);
    mqtt3_mem_free(loop.marked);
    mqtt3_mem_free(loop.again);
    mqtt3_mem_free(loop.paused);
    loop = {-1, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0};
}

// What one run of the loop keeps from pass to pass.
struct loop_pass {
    std::time_t start_time;
    std::time_t last_save_time;
    std::time_t last_clean_time;
    std::int64_t next_sweep_ms;   // kx_clock_ms() when the next sweep is due
    std::int64_t last_will_walk;  // kx_clock_ms() of the last walk for delayed wills
    std::uint64_t closed_seen;    // kx_sockets_closed() when last looked
    bool listeners_paused;
    const int *listen_sockets;  // borrowed from the caller
    int listen_count;
    std::uint32_t heap_peak;  // the highest heap figure a sweep saw since the last trim
};

// After a burst (a reconnect storm, a slow reader's backlog drained) the heap figure falls
// but the allocator keeps the pages it had: once the heap is this far below the highest
// figure since the last trim, the free pages go back to the system.
static constexpr std::uint32_t trim_step = 4u << 20;

static void give_memory_back(loop_pass &pass) {
    const std::uint32_t now = mqtt3_mem_current();
    pass.heap_peak = std::max(pass.heap_peak, now);
    if (pass.heap_peak - now < trim_step) return;
    (void)malloc_trim(0);  // whether it found pages to return changes nothing here
    pass.heap_peak = now;
}

// The epoll set with the listeners and every connection already placed (bridges,
// restored sessions), and the store's hook. 1 when the loop cannot run.
static int open_tables(broker_db *db, const loop_pass &pass) {
    mqtt3_net_raise_descriptor_limit();
    kx_metrics_start(pass.start_time);
    loop.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (loop.epoll_fd < 0) {
        mqtt3_log_write(log_err, "Error: %s", std::strerror(errno));
        return 1;
    }
    mqtt3_db_set_output_hook(store_output);
    // Lists that became due before the loop ran (restored sessions, bridges) join the pass.
    for (int i = 0; i < db->client_slots; i++) {
        if (db->clients[i] && db->clients[i]->due) mark(db->clients[i]);
    }
    for (int i = 0; i < pass.listen_count; i++) {
        const int s = pass.listen_sockets[i];
        if (s < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = listen_tag | static_cast<std::uint64_t>(s);
        (void)epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, s, &event);
    }
    // The answers a journal sync confirms go out through the marked list.
    kx_journal_set_release(mark);
    if (const int journal_fd = kx_journal_event_fd(); journal_fd >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = journal_tag;
        if (epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, journal_fd, &event) != 0) {
            mqtt3_log_write(log_err, "Error: Unable to watch the journal's sync: %s.", std::strerror(errno));
            return 1;
        }
    }
    for (int i = 0; i < db->client_slots; i++) {
        if (!db->clients[i]) continue;
        const int watch_rc = mqtt3_loop_watch(db, i);
        if (watch_rc == rc_nomem) {
            mqtt3_log_write(log_err, "Error: Out of memory.");
            free_tables();
            return 1;
        }
        if (watch_rc != rc_success) (void)mqtt3_context_drop(db, i);  // a bridge is retried after its wait
    }
    return rc_success;
}

// When the walk for delayed wills is due: at the earliest will, but not sooner after
// the last walk than the spacing; 0 while none is pending.
static std::int64_t will_walk_due(const broker_db *db, const loop_pass &pass) {
    if (db->next_will_at == 0) return 0;
    return std::max(db->next_will_at, pass.last_will_walk + will_walk_spacing_ms);
}

// The delayed wills whose time came go out; the next one is noted for the wait.
static void publish_due_wills(broker_db *db, std::int64_t now_ms) {
    std::int64_t next = 0;
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context || !context->v5 || context->v5->will_at == 0 || context->core.socket_fd >= 0) continue;
        if (now_ms >= context->v5->will_at) {
            mqtt3_context_publish_will(db, context);
        } else if (next == 0 || context->v5->will_at < next) {
            next = context->v5->will_at;
        }
    }
    db->next_will_at = next;
}

// Milliseconds the wait may last: until the next sweep or delayed will.
static int ms_to_next_timer(const broker_db *db, const loop_pass &pass, std::int64_t now_ms) {
    std::int64_t until = pass.next_sweep_ms;
    if (const std::int64_t wills = will_walk_due(db, pass); wills != 0) until = std::min(until, wills);
    if (const std::int64_t watchdog = kx_notify_watchdog_wait_ms(now_ms); watchdog >= 0) {
        until = std::min(until, now_ms + watchdog);
    }
    return static_cast<int>(std::clamp<std::int64_t>(until - now_ms, 0, sweep_interval_ms));
}

// Work that follows the clock and the sockets closed: paused listeners, ended clean
// sessions, delayed wills, the once-a-second sweep and the bridges' attempts.
static void timed_work(broker_db *db, loop_pass &pass, std::time_t now, std::int64_t now_ms) {
    // While no save can write them, messages that nobody holds give their large
    // payloads back at once rather than at the sweep.
    const broker_config *config = db->config;
    mqtt3_db_keep_orphans(config->persistence || config->persistence_filepath);
    // Paused listeners are tried again when a socket closed, and once a second for
    // descriptors freed in other ways.
    const bool sweep_due = now_ms >= pass.next_sweep_ms;
    if (pass.listeners_paused && (kx_sockets_closed() != pass.closed_seen || sweep_due)) {
        watch_listeners(pass.listen_sockets, pass.listen_count, true);
        pass.listeners_paused = false;
    }
    if (kx_sockets_closed() != pass.closed_seen) {
        pass.closed_seen = kx_sockets_closed();
        free_ended_clean_sessions(db);
    }
    if (const std::int64_t wills = will_walk_due(db, pass); wills != 0 && now_ms >= wills) {
        pass.last_will_walk = now_ms;
        publish_due_wills(db, now_ms);
    }
    if (sweep_due) {
        // On the interval's own beat, or a whole interval from now after a stall.
        pass.next_sweep_ms += sweep_interval_ms;
        if (pass.next_sweep_ms <= now_ms) pass.next_sweep_ms = now_ms + sweep_interval_ms;
        second_sweep(db, now, now_ms, pass.start_time);
        give_memory_back(pass);
        kx_metrics_sweep(now_ms);
    }
    mqtt3_bridge_service(db);
    kx_notify_watchdog(now_ms);  // the loop still turns
}

// A transport that took in more than one read could hold (a TLS record read whole)
// is read again in the next pass, which then does not wait, as the socket will not
// announce those bytes. One read a pass keeps it fair to the other connections.
static void read_again_later(int fd) {
    if (loop.again_count == loop.again_size) {
        const int size = std::max(16, loop.again_size * 2);
        auto *grown = static_cast<int *>(mqtt3_mem_realloc(loop.again, sizeof(int) * size));
        if (!grown) return;  // the next bytes on the socket bring the rest along
        loop.again = grown;
        loop.again_size = size;
    }
    loop.again[loop.again_count++] = fd;
}

// A publisher whose last read made a subscriber lag (deliveries held several windows
// deep behind an unbounded list) is read no further until that backlog halves: the
// kernel's buffers and TCP's own flow control then hold its next messages, where they
// cost the broker nothing, and the subscriber's deliveries keep a latency of a few
// windows rather than of everything published meanwhile. A connection only starts to
// wait for one that is being read, so the waits never close a ring, and a subscriber
// that stops acknowledging holds nobody back for more than a second or two. Its
// keepalive is not timed while it waits, and starts afresh when it is read again: that
// silence is the broker's doing.
static void hold_back(broker_db *db, int index, const client_context *target) {
    client_context *context = db->clients[index];
    if (!target || !context || target == context || target->read_paused || context->read_paused) return;
    if (context->core.socket_fd < 0) return;
    if (loop.paused_count == loop.paused_size) {
        const int size = std::max(16, loop.paused_size * 2);
        auto *grown = static_cast<int *>(mqtt3_mem_realloc(loop.paused, sizeof(int) * size));
        if (!grown) return;  // read on: the backlog only grows
        loop.paused = grown;
        loop.paused_size = size;
    }
    loop.paused[loop.paused_count++] = index;
    context->read_paused = 1;
    context->paused_on = target->slot;
    watch_output(context, index);
}

static void read_on(broker_db *db, int index) {
    client_context *context = db->clients[index];
    context->read_paused = 0;
    if (context->core.socket_fd < 0) return;
    // Its silence is timed from now: what it sent meanwhile waits in the socket, unread.
    context->core.last_inbound = std::max(context->core.last_inbound, kx_clock_ms());
    watch_output(context, index);
    if (_kestrelix_net_has_input(&context->core)) read_again_later(context->core.socket_fd);
}

// Reads again the connections whose subscriber caught up, left, or stopped acknowledging.
static void resume_paused(broker_db *db, std::time_t now) {
    int kept = 0;
    for (int i = 0; i < loop.paused_count; i++) {
        const int index = loop.paused[i];
        client_context *context = db->clients[index];
        if (!context || !context->read_paused) continue;
        const client_context *target = marked_context(db, context->paused_on);
        if (context->core.socket_fd >= 0 && target && mqtt3_db_lagging(target, now)) {
            loop.paused[kept++] = index;
            continue;
        }
        read_on(db, index);
    }
    loop.paused_count = kept;
}

// A readable or writable connection: what waits goes out, what arrived is read and
// dispatched, and its answers are served at once.
static void connection_ready(broker_db *db, int fd, std::uint32_t what) {
    if (fd >= loop.watched_size) return;
    const int index = loop.watched[fd].slot;
    if (index < 0 || index >= db->client_slots) return;
    client_context *context = db->clients[index];
    // A socket closed earlier in this pass reports nothing more.
    if (!context || context->core.socket_fd != fd) return;
    if (context->attempt) {
        mqtt3_bridge_connect_ready(db, context);
        return;
    }
    if (what & EPOLLOUT) {
        if (mqtt3_context_flush(context) != rc_success) {
            drop_with(db, index, drop_write_error, rc_success);
            return;
        }
        if (!output_waits(context)) set_events(fd, wanted_events(context, false));
    }
    // A socket that hung up is read at once, so that its end is seen.
    if (context->read_paused && !(what & (EPOLLHUP | EPOLLERR))) return;
    if (!(what & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !context->core.input_held &&
        !_kestrelix_net_has_input(&context->core)) {
        return;
    }
    int final_index = index;
    (void)mqtt3_db_take_lagging();
    int rc = mqtt3_context_receive_into(db, index, &final_index);
    for (int again = 0; rc == rc_success && again < held_rereads; again++) {
        const client_context *reader = db->clients[final_index];
        if (!reader || reader->core.socket_fd != fd || !reader->core.input_held) break;
        rc = mqtt3_context_receive_into(db, final_index, &final_index);
    }
    if (rc != rc_success) drop_with(db, final_index, drop_read_error, rc);
    if (final_index != index) loop.watched[fd].slot = final_index;
    if (rc == rc_success) hold_back(db, final_index, mqtt3_db_take_lagging());
    serve_now(db, final_index);
    mqtt3_loop_touch(db, final_index);
    const client_context *reader = db->clients[final_index];
    if (reader && reader->core.socket_fd == fd && _kestrelix_net_has_input(&reader->core)) read_again_later(fd);
}

// Reads again, as if readable, the connections whose transport held more input at the
// end of their read; those that still hold some then wait for the next pass.
static void read_held_input(broker_db *db) {
    const int count = loop.again_count;
    if (count == 0) return;
    for (int i = 0; i < count; i++)
        connection_ready(db, loop.again[i], EPOLLIN);
    std::memmove(loop.again, loop.again + count, sizeof(int) * static_cast<std::size_t>(loop.again_count - count));
    loop.again_count -= count;
}

// Takes the new connections, and stops watching the listeners while no descriptor
// is free.
static void accept_ready(broker_db *db, loop_pass &pass) {
    for (int i = 0; i < pass.listen_count; i++) {
        if (pass.listen_sockets[i] >= 0) accept_all(db, pass.listen_sockets[i]);
    }
    if (mqtt3_listener_starved()) {
        watch_listeners(pass.listen_sockets, pass.listen_count, false);
        pass.listeners_paused = true;
    }
}

static void handle_events(broker_db *db, loop_pass &pass, const epoll_event *events, int ready) {
    bool accept_pending = false;
    for (int e = 0; e < ready; e++) {
        const std::uint64_t data = events[e].data.u64;
        if (data & listen_tag) {
            accept_pending = true;
            continue;
        }
        if (data & http_tag) {
            kx_metrics_ready(db, static_cast<int>(data & 0xFFFF), events[e].events);
            continue;
        }
        if (data & journal_tag) {
            kx_journal_synced();
            continue;
        }
        connection_ready(db, static_cast<int>(data), events[e].events);
    }
    // New connections last, so that no descriptor number is reused while this batch of
    // events still names it.
    if (accept_pending) accept_ready(db, pass);
}

// Saves, the store sweep, and what the signals asked for.
static void scheduled_work(broker_db *db, loop_pass &pass, std::time_t now) {
    broker_config *config = db->config;
    if (config->persistence && config->autosave_interval && now > pass.last_save_time + config->autosave_interval) {
        (void)mqtt3_db_save(db, false, false);  // a failed save has logged why; the next one tries again
        pass.last_save_time = std::time(nullptr);
    }
    if (config->store_clean_interval == 0 || now > pass.last_clean_time + config->store_clean_interval) {
        mqtt3_db_store_clean(db);
        pass.last_clean_time = std::time(nullptr);
    }
    if (save_requested) {
        (void)mqtt3_db_save(db, false, false);
        save_requested = 0;
    }
    if (reload_requested) {
        mqtt3_log_write(log_info, "Reloading config.");
        kx_notify_reloading();
        const bool could_save = config->persistence || config->persistence_filepath;
        // A file not read whole changes nothing, the password and ACL lists included;
        // the reader said why.
        if (mqtt3_config_read(config, true) == rc_success) {
            (void)mqtt3_security_reload(db);
            mqtt3_transport_reload(config);  // new handshakes get the certificates as the files hold them now
        }
        // Messages that gave back their payloads must not reach a file.
        if (!could_save && (config->persistence || config->persistence_filepath)) mqtt3_db_store_clean(db);
        reload_requested = 0;
        kx_notify_send("READY=1");
    }
    if (dump_tree_requested) {
        mqtt3_sub_tree_print(&db->sub_root, 0);
        dump_tree_requested = 0;
    }
}

// The broker's stop ends every level-5 connection without a DISCONNECT from its client:
// their wills go out now, or wait for their delay, which the final save keeps with the
// wills already waiting; those due by now go out too. A 3.1 or 3.1.1 will stays with
// its session, unpublished, as it always has at a stop.
static void end_level5_connections(broker_db *db) {
    const std::int64_t now_ms = kx_clock_ms();
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context || !context->v5 || !kx_is_mqtt5(context) || context->bridge) continue;
        if (context->core.socket_fd >= 0 && context->core.conn_state == conn_active) {
            mqtt3_context_will_on_loss(db, context, now_ms);
        }
    }
    if (db->next_will_at != 0 && now_ms >= db->next_will_at) publish_due_wills(db, now_ms);
}

int mqtt3_event_loop(broker_db *db, int *listen_sockets, int listen_count, int) {
    const std::time_t start_time = std::time(nullptr);
    const std::int64_t start_ms = kx_clock_ms();
    loop_pass pass{.start_time = start_time,
                   .last_save_time = start_time,
                   .last_clean_time = start_time,
                   .next_sweep_ms = start_ms,
                   .last_will_walk = start_ms - will_walk_spacing_ms,
                   .closed_seen = kx_sockets_closed(),
                   .listeners_paused = false,
                   .listen_sockets = listen_sockets,
                   .listen_count = listen_count,
                   .heap_peak = mqtt3_mem_current()};
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigaddset(&wait_mask, SIGINT);
    if (open_tables(db, pass) != rc_success) return 1;
    epoll_event events[event_batch];

    // One pass: the clock's work, the writes, the wait, the events, the scheduled work.
    // What the events and the scheduled work queued goes out in the next before_wait,
    // or in the last one when the loop is told to stop.
    while (keep_running) {
        timed_work(db, pass, std::time(nullptr), kx_clock_ms());
        before_wait(db);
        int wait_ms = loop.again_count ? 0 : mqtt3_bridge_wait_ms(ms_to_next_timer(db, pass, kx_clock_ms()));
        // With persistence_sync interval, what was written unsynced is synced in time.
        if (const int sync_ms = kx_journal_wait_ms(kx_clock_ms()); sync_ms >= 0 && (wait_ms < 0 || sync_ms < wait_ms)) {
            wait_ms = sync_ms;
        }
        const int ready = epoll_pwait(loop.epoll_fd, events, event_batch, wait_ms, &wait_mask);
        const std::time_t now = std::time(nullptr);
        if (ready > 0) handle_events(db, pass, events, ready);
        read_held_input(db);
        if (loop.paused_count) resume_paused(db, now);
        scheduled_work(db, pass, now);
    }
    end_level5_connections(db);
    before_wait(db);
    // Level-5 clients hear that the broker is going away, after everything else queued.
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context) continue;
        (void)mqtt3_disconnect_with(context, rs_shutting_down);
        kx_context_end_note(context, end_shutdown);
        kx_context_say_end(context);  // the sockets close after the final save; the line comes now
    }
    kx_metrics_close_all();
    free_tables();
    return 0;
}
