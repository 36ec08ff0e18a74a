// The main loop. One epoll wait a pass; a pass visits only the connections that have
// work: readable or writable sockets, and contexts whose message lists have packets
// due. Once a second, as the clock's second changes, a sweep over every context does
// what is measured in whole seconds: keepalive time-outs, bridge restarts and
// keepalives, freeing closed clean sessions, retries and the statistics.
#include "loop.h"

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
#include "kestrelix.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "persist.h"
#include "security.h"
#include "subs.h"
#include "sys_tree.h"
#include "util.h"

// Bridges wait this long after losing their connection before the next attempt,
// unless they set a restart_timeout of their own.
static constexpr std::time_t bridge_restart_delay = 30;
// Events taken from the kernel in one wait.
static constexpr int event_batch = 256;

// Listening sockets are told apart from connections by this bit of the event data.
static constexpr std::uint64_t listen_tag = std::uint64_t{1} << 32;

// What the loop knows of each descriptor it watches, indexed by descriptor number.
struct watched_fd {
    std::int32_t slot;     // the slot of the context that owns the socket
    std::uint32_t events;  // what is registered with epoll
};

static int epoll_fd = -1;
static watched_fd *watched = nullptr;  // owned, grows only
static int watched_size = 0;
// Contexts whose output queues gained packets in this pass; flushed at its end.
static int *touched = nullptr;  // owned slot indices, grows only
static int touched_count = 0;
static int touched_size = 0;

static bool grow_watched(int fd) {
    if (fd < watched_size) return true;
    const int size = std::max(fd + 1, watched_size * 2);
    auto *grown = static_cast<watched_fd *>(mqtt3_mem_realloc(watched, sizeof(watched_fd) * size));
    if (!grown) return false;
    for (int i = watched_size; i < size; i++)
        grown[i] = {-1, 0};
    watched = grown;
    watched_size = size;
    return true;
}

// Sets what epoll reports for fd; the registration follows the descriptor itself.
// The recorded mask is the registered one: a change that failed is tried again by the
// next call that asks for it.
static void set_events(int fd, std::uint32_t events) {
    if (watched[fd].events == events) return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = static_cast<std::uint64_t>(fd);
    int rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (rc == -1 && errno == ENOENT) rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    if (rc == 0) watched[fd].events = events;
}

int mqtt3_loop_watch(broker_db *db, int index) {
    if (epoll_fd < 0) return rc_success;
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
    int rc = epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    if (rc == -1 && errno == EEXIST) rc = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
    if (rc == -1) {
        // A socket the loop cannot watch would never be read: the caller closes it.
        const char *who = context->core.peer_address ? context->core.peer_address : kx_client_id(context->core.id);
        mqtt3_log_write(log_err, "Error: Unable to watch the connection of %s: %s.", who, std::strerror(errno));
        return rc_syscall;
    }
    watched[fd] = {index, events};
    return rc_success;
}

void mqtt3_loop_touch(broker_db *db, int index) {
    if (epoll_fd < 0) return;
    client_context *context = db->clients[index];
    if (!context || context->core.socket_fd < 0 || !context->core.outgoing_queue) return;
    if (context->flush_listed) return;
    if (touched_count == touched_size) {
        const int size = std::max(64, touched_size * 2);
        auto *grown = static_cast<int *>(mqtt3_mem_realloc(touched, sizeof(int) * size));
        if (!grown) return;  // the once-a-second sweep flushes what was missed
        touched = grown;
        touched_size = size;
    }
    touched[touched_count++] = index;
    context->flush_listed = 1;
}

static const char *drop_reason(const client_context *context, const char *otherwise) {
    return context->core.conn_state == conn_closing ? "Client %s disconnected." : otherwise;
}

// Logs why a connection ends and ends it. The format is one of the fixed texts above.
static void drop_with(broker_db *db, int index, const char *format) {
    client_context *context = db->clients[index];
    mqtt3_log_write(log_notice, drop_reason(context, format), kx_client_id(context->core.id));
    (void)mqtt3_context_drop(db, index);  // the socket is gone either way
}

// Runs the write pass of every context marked due; a failing one is dropped.
static void send_due_contexts(broker_db *db) {
    while (client_context *context = mqtt3_db_due_pop()) {
        if (context->core.socket_fd < 0) continue;
        const int index = context->slot;
        if (index < 0 || index >= db->client_slots || db->clients[index] != context) continue;
        if (mqtt3_db_send_due(context) != rc_success) {
            (void)mqtt3_context_drop(db, index);
            continue;
        }
        mqtt3_loop_touch(db, index);
    }
}

// A connection just read gets its answers now, and the deliveries its packets made due
// (acknowledgements that moved its window), rather than after every other connection
// of this pass: for a client that waits on its window, this pass is most of its round
// trip. What becomes due later in the pass goes out at its end, after this.
static void serve_now(broker_db *db, int index) {
    client_context *context = db->clients[index];
    if (!context || context->core.socket_fd < 0) return;
    // Made due by its own packets, it stands first on the due list; a context further
    // down waits for the end of the pass rather than cost a walk of that list.
    if (context->due && mqtt3_db_due_take_first(context) && mqtt3_db_send_due(context) != rc_success) {
        (void)mqtt3_context_drop(db, index);
        return;
    }
    if (context->core.outgoing_queue && mqtt3_context_flush(context) != rc_success) {
        drop_with(db, index, "Socket write error on client %s, disconnecting.");
    }
}

// Writes what the touched connections have queued; what the socket does not take
// waits for the socket to become writable.
static void flush_touched(broker_db *db) {
    for (int i = 0; i < touched_count; i++) {
        const int index = touched[i];
        client_context *context = db->clients[index];
        if (!context) continue;
        context->flush_listed = 0;
        context->early_flush_stop = 0;
        context->unflushed = 0;
        if (context->core.socket_fd < 0) continue;
        const int fd = context->core.socket_fd;
        if (context->core.outgoing_queue && mqtt3_context_flush(context) != rc_success) {
            drop_with(db, index, "Socket write error on client %s, disconnecting.");
            continue;
        }
        if (fd < watched_size && watched[fd].slot == index) {
            set_events(fd, context->core.outgoing_queue ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
        }
    }
    touched_count = 0;
}

// A clean session whose connection has ended is freed on the next pass, as soon as
// the loop sees that some socket closed, so that a quick reconnection with the same
// identifier starts afresh instead of taking over the ended session.
static void free_ended_clean_sessions(broker_db *db) {
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        if (!context || context->core.socket_fd >= 0 || context->bridge || !context->core.clean_session_flag) continue;
        mqtt3_context_cleanup(db, context, true);
        db->clients[i] = nullptr;
    }
}

// Everything measured in whole seconds, once for every new value of the clock.
static void second_sweep(broker_db *db, std::time_t now, std::time_t start_time) {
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
            } else if (context->core.clean_session_flag) {
                // A session whose socket moved away in a takeover ends without a close.
                mqtt3_context_cleanup(db, context, true);
                db->clients[i] = nullptr;
            }
            continue;
        }
        if (context->bridge) {
            (void)mqtt3_check_keepalive(context);  // a closed bridge is restarted after its wait
            if (context->core.socket_fd < 0) continue;
            mqtt3_loop_touch(db, i);
        }
        if (context->core.keepalive_secs &&
            now - context->core.last_inbound >= (context->core.keepalive_secs * 3) / 2) {
            mqtt3_log_write(log_notice, "Client %s has exceeded timeout, disconnecting.",
                            kx_client_id(context->core.id));
            (void)mqtt3_context_drop(db, i);
            continue;
        }
        // The sweep also catches anything that waits: retried states, promoted entries.
        if (context->queued_messages) mqtt3_db_mark_due(context);
        if (context->core.outgoing_queue) mqtt3_loop_touch(db, i);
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
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_MOD, s, &event);  // a listener left unwatched waits for the next try
    }
}

static void free_tables() {
    if (epoll_fd >= 0) close(epoll_fd);
    epoll_fd = -1;
    mqtt3_mem_free(watched);
    watched = nullptr;
    watched_size = 0;
    mqtt3_mem_free(touched);
    touched = nullptr;
    touched_count = touched_size = 0;
}

// Milliseconds until the clock's next whole second, so the sweep runs on time.
static int ms_to_next_second() {
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    return static_cast<int>(1000 - clock.tv_nsec / 1000000);
}

int mqtt3_event_loop(broker_db *db, int *listen_sockets, int listen_count, int) {
    const std::time_t start_time = std::time(nullptr);
    std::time_t last_save_time = start_time;
    std::time_t last_clean_time = start_time;
    std::time_t last_sweep = 0;
    std::uint64_t closed_seen = kx_sockets_closed();
    bool listeners_paused = false;
    sigset_t wait_mask;
    sigprocmask(SIG_SETMASK, nullptr, &wait_mask);
    sigaddset(&wait_mask, SIGINT);

    mqtt3_net_raise_descriptor_limit();
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) {
        mqtt3_log_write(log_err, "Error: %s", std::strerror(errno));
        return 1;
    }
    for (int i = 0; i < listen_count; i++) {
        const int s = listen_sockets[i];
        if (s < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = listen_tag | static_cast<std::uint64_t>(s);
        (void)epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s, &event);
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
    epoll_event events[event_batch];

    while (keep_running) {
        broker_config *config = db->config;
        // While no save can write them, messages that nobody holds give their large
        // payloads back at once rather than at the sweep.
        mqtt3_db_keep_orphan_payloads(config->persistence || config->persistence_filepath);
        const std::time_t now = std::time(nullptr);
        // Paused listeners are tried again when a socket closed, and once a second for
        // descriptors freed in other ways.
        if (listeners_paused && (kx_sockets_closed() != closed_seen || now != last_sweep)) {
            watch_listeners(listen_sockets, listen_count, true);
            listeners_paused = false;
        }
        if (kx_sockets_closed() != closed_seen) {
            closed_seen = kx_sockets_closed();
            free_ended_clean_sessions(db);
        }
        if (now != last_sweep) {
            last_sweep = now;
            second_sweep(db, now, start_time);
        }
        mqtt3_bridge_service(db);
        send_due_contexts(db);
        flush_touched(db);

        const int wait_ms = mqtt3_bridge_wait_ms(ms_to_next_second());
        const int ready = epoll_pwait(epoll_fd, events, event_batch, wait_ms, &wait_mask);
        if (ready > 0) {
            bool accept_pending = false;
            for (int e = 0; e < ready; e++) {
                const std::uint64_t data = events[e].data.u64;
                if (data & listen_tag) {
                    accept_pending = true;
                    continue;
                }
                const int fd = static_cast<int>(data);
                if (fd >= watched_size) continue;
                const int index = watched[fd].slot;
                if (index < 0 || index >= db->client_slots) continue;
                client_context *context = db->clients[index];
                // A socket closed earlier in this pass reports nothing more.
                if (!context || context->core.socket_fd != fd) continue;
                const std::uint32_t what = events[e].events;
                if (context->attempt) {
                    mqtt3_bridge_connect_ready(db, context);
                    continue;
                }
                if (what & EPOLLOUT) {
                    if (mqtt3_context_flush(context) != rc_success) {
                        drop_with(db, index, "Socket write error on client %s, disconnecting.");
                        continue;
                    }
                    if (!context->core.outgoing_queue) set_events(fd, EPOLLIN);
                }
                if (!(what & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
                int final_index = index;
                if (mqtt3_context_receive_into(db, index, &final_index) != rc_success) {
                    drop_with(db, final_index, "Socket read error on client %s, disconnecting.");
                }
                if (final_index != index) watched[fd].slot = final_index;
                serve_now(db, final_index);
                mqtt3_loop_touch(db, final_index);
            }
            // New connections last, so that no descriptor number is reused while this
            // batch of events still names it.
            if (accept_pending) {
                for (int i = 0; i < listen_count; i++) {
                    if (listen_sockets[i] >= 0) accept_all(db, listen_sockets[i]);
                }
                if (mqtt3_listener_starved()) {
                    watch_listeners(listen_sockets, listen_count, false);
                    listeners_paused = true;
                }
            }
            send_due_contexts(db);
            flush_touched(db);
        }

        if (config->persistence && config->autosave_interval && now > last_save_time + config->autosave_interval) {
            (void)mqtt3_db_save(db, false, false);  // a failed save has logged why; the next one tries again
            last_save_time = std::time(nullptr);
        }
        if (config->store_clean_interval == 0 || now > last_clean_time + config->store_clean_interval) {
            mqtt3_db_store_clean(db);
            last_clean_time = std::time(nullptr);
        }
        if (save_requested) {
            (void)mqtt3_db_save(db, false, false);
            save_requested = 0;
        }
        if (reload_requested) {
            mqtt3_log_write(log_info, "Reloading config.");
            const bool could_save = config->persistence || config->persistence_filepath;
            // A file not read whole changes nothing, the password and ACL lists included;
            // the reader said why.
            if (mqtt3_config_read(config, true) == rc_success) (void)mqtt3_security_reload(db);
            // Messages that gave back their payloads must not reach a file.
            if (!could_save && (config->persistence || config->persistence_filepath)) mqtt3_db_store_clean(db);
            reload_requested = 0;
        }
        if (dump_tree_requested) {
            mqtt3_sub_tree_print(&db->sub_root, 0);
            dump_tree_requested = 0;
        }
        // What the work above published (log lines on topics) goes out before the wait.
        send_due_contexts(db);
        flush_touched(db);
    }
    free_tables();
    return 0;
}
