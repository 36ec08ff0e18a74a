// The main loop: one poll per pass drives every connection, then the periodic and
// signal-requested work.
#include "loop.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cstring>

#include "bridge.h"
#include "conf.h"
#include "context.h"
#include "database.h"
#include "kestrelix.h"
#include "logging.h"
#include "memory.h"
#include "net.h"
#include "persist.h"
#include "security.h"
#include "subs.h"
#include "sys_tree.h"
#include "util.h"

static const char *drop_reason(const client_context *context, const char *otherwise) {
    return context->core.conn_state == conn_closing ? "Client %s disconnected." : otherwise;
}

// Logs why a connection ends and ends it. The format is one of the fixed texts above.
static void drop_with(broker_db *db, int index, const char *format) {
    client_context *context = db->clients[index];
    mqtt3_log_write(log_notice, drop_reason(context, format), kx_client_id(context->core.id));
    (void)mqtt3_context_drop(db, index);  // the socket is gone either way
}

// Bridges wait this long after losing their connection before the next attempt.
static constexpr std::time_t bridge_restart_delay = 30;

int mqtt3_event_loop(broker_db *db, int *listen_sockets, int listen_count, int highest_listen_socket) {
    const std::time_t start_time = std::time(nullptr);
    std::time_t last_save_time = start_time;
    std::time_t last_clean_time = start_time;
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    pollfd *poll_array = nullptr;
    int allocated = 0;

    while (keep_running) {
        broker_config *config = db->config;
        mqtt3_sys_publish_stats(db, config->sys_interval, start_time);

        // Rescanning on every pass keeps a reconnected bridge's new descriptor in the set.
        int highest_client = -1;
        for (int i = 0; i < db->client_slots; i++) {
            if (db->clients[i] && db->clients[i]->core.socket_fd > highest_client) {
                highest_client = db->clients[i]->core.socket_fd;
            }
        }
        const int needed = std::max(highest_client, highest_listen_socket) + 1;
        if (needed > allocated) {
            auto *grown = static_cast<pollfd *>(mqtt3_mem_realloc(poll_array, sizeof(pollfd) * needed));
            if (!grown) {
                mqtt3_log_write(log_err, "Error: Out of memory.");
                mqtt3_mem_free(poll_array);
                return 1;
            }
            poll_array = grown;
            allocated = needed;
        }
        std::memset(poll_array, 0xFF, sizeof(pollfd) * static_cast<std::size_t>(allocated));
        for (int i = 0; i < listen_count; i++) {
            const int s = listen_sockets[i];
            if (s < 0) continue;
            poll_array[s].fd = s;
            poll_array[s].events = POLLIN;
            poll_array[s].revents = 0;
        }

        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < db->client_slots; i++) {
            client_context *context = db->clients[i];
            if (!context) continue;
            if (context->core.socket_fd < 0) {
                if (context->bridge) {
                    bridge_config *bridge = context->bridge;
                    if (bridge->restart_time == 0) {
                        bridge->restart_time = now + bridge_restart_delay;
                    } else if (now > bridge->restart_time) {
                        bridge->restart_time = 0;
                        (void)mqtt3_bridge_start(db, context);  // a failed start is retried after the next wait
                    }
                } else if (context->core.clean_session_flag) {
                    mqtt3_context_cleanup(db, context, true);
                    db->clients[i] = nullptr;
                }
                continue;
            }
            if (context->bridge) (void)mqtt3_check_keepalive(context);
            if (context->core.keepalive_secs &&
                now - context->core.last_inbound >= (context->core.keepalive_secs * 3) / 2) {
                mqtt3_log_write(log_notice, "Client %s has exceeded timeout, disconnecting.",
                                kx_client_id(context->core.id));
                (void)mqtt3_context_drop(db, i);
                continue;
            }
            if (mqtt3_db_send_due(context) != rc_success) {
                (void)mqtt3_context_drop(db, i);
                continue;
            }
            const int fd = context->core.socket_fd;
            if (fd >= 0 && fd < allocated) {
                poll_array[fd].fd = fd;
                poll_array[fd].events = static_cast<short>(POLLIN | (context->core.outgoing_queue ? POLLOUT : 0));
                poll_array[fd].revents = 0;
            }
        }

        (void)mqtt3_db_retry_check(db, config->retry_interval);

        sigset_t previous;
        sigprocmask(SIG_SETMASK, &blocked, &previous);
        const int ready = poll(poll_array, static_cast<nfds_t>(allocated), 1000);
        sigprocmask(SIG_SETMASK, &previous, nullptr);

        if (ready == -1) {
            for (int i = 0; i < db->client_slots; i++) {
                client_context *context = db->clients[i];
                if (!context) continue;
                const int fd = context->core.socket_fd;
                if (fd < 0 || fd >= allocated || poll_array[fd].fd != fd) continue;
                if (poll_array[fd].revents & POLLHUP) drop_with(db, i, "Socket error on client %s, disconnecting.");
            }
        } else {
            for (int i = 0; i < db->client_slots; i++) {
                client_context *context = db->clients[i];
                if (!context) continue;
                const int fd = context->core.socket_fd;
                if (fd < 0 || fd >= allocated || poll_array[fd].fd != fd) continue;
                const short revents = poll_array[fd].revents;
                if (revents & POLLOUT) {
                    if (mqtt3_context_flush(context) != rc_success) {
                        drop_with(db, i, "Socket write error on client %s, disconnecting.");
                    }
                    context = db->clients[i];
                    if (!context || context->core.socket_fd < 0 || !(revents & POLLIN)) continue;
                } else if (!(revents & POLLIN)) {
                    continue;
                }
                if (mqtt3_context_receive(db, i) != rc_success) {
                    drop_with(db, i, "Socket read error on client %s, disconnecting.");
                }
            }
            for (int i = 0; i < listen_count; i++) {
                const int s = listen_sockets[i];
                if (s < 0 || s >= allocated) continue;
                if (poll_array[s].revents & (POLLIN | POLLPRI)) {
                    while (mqtt3_listener_accept(db, s) != -1) {
                    }
                }
            }
        }

        if (config->persistence && config->autosave_interval &&
            now > last_save_time + config->autosave_interval) {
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
            (void)mqtt3_config_read(config, true);  // a broken file keeps what was read; the reader said why
            (void)mqtt3_security_reload(db);
            reload_requested = 0;
        }
        if (dump_tree_requested) {
            mqtt3_sub_tree_print(&db->sub_root, 0);
            dump_tree_requested = 0;
        }
    }
    mqtt3_mem_free(poll_array);
    return 0;
}
