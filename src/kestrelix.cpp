// The process entry point: start-up in its fixed order, the main loop, shutdown.
#include "kestrelix.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "bridge.h"
#include "broker_state.h"
#include "conf.h"
#include "context.h"
#include "database.h"
#include "journal.h"
#include "logging.h"
#include "loop.h"
#include "memory.h"
#include "notify.h"
#include "net.h"
#include "read_publish.h"
#include "persist.h"
#include "security.h"
#include "subs.h"
#include "tls.h"

broker_db db;

volatile std::sig_atomic_t keep_running = 0;
volatile std::sig_atomic_t reload_requested = 0;
volatile std::sig_atomic_t save_requested = 0;
volatile std::sig_atomic_t dump_tree_requested = 0;

void handle_stop_signal(int) { keep_running = 0; }
void handle_reload_signal(int) { reload_requested = 1; }
void handle_save_signal(int) { save_requested = 1; }
void handle_tree_signal(int) { dump_tree_requested = 1; }

// Publishes one of the retained topics that describe this build.
static void publish_build_topic(const char *topic, const char *prefix, const char *value) {
    char payload[1024];
    const int length = std::snprintf(payload, sizeof(payload), "%s%s", prefix, value);
    if (length < 0) return;
    const auto size = static_cast<std::uint32_t>(std::min<int>(length, sizeof(payload) - 1));
    (void)mqtt3_db_messages_easy_queue(&db, nullptr, topic, 2, size, payload, 1);  // the broker runs without them
}

// The write end of the pipe to the parent of -d; -1 once the parent was told, or
// without -d.
static int start_report_fd = -1;

// Tells the waiting parent of -d how start-up ended: 0 once the listeners are open,
// else the exit code it should leave with. Said once; later calls do nothing.
static void report_start(int code) {
    if (start_report_fd < 0) return;
    const auto byte = static_cast<unsigned char>(code);
    while (write(start_report_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(start_report_fd);
    start_report_fd = -1;
}

// Forks for -d. The parent waits on a pipe until the child has opened its listeners
// and leaves with 0, or with the child's code when start-up failed, so an init script
// can trust it. false in the parent's place when the fork or the pipe fails.
static bool daemonise() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        mqtt3_log_write(log_err, "Error in pipe: %s", std::strerror(errno));
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        mqtt3_log_write(log_err, "Error in fork: %s", std::strerror(errno));
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid > 0) {
        close(ends[1]);
        unsigned char code = 1;
        ssize_t got;
        while ((got = read(ends[0], &code, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) {
            // The child died before it could say: its own status is the answer.
            int status = 0;
            code = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) != 0
                       ? static_cast<unsigned char>(WEXITSTATUS(status))
                       : 1;
        }
        _exit(code);  // the parent leaves without cleaning up: the child owns everything
    }
    close(ends[0]);
    start_report_fd = ends[1];
    (void)setsid();  // it fails only for a group leader, which a fresh child is not
    return true;
}

// Once the background broker runs, its standard streams go to /dev/null unless the log
// writes there. Until then they stay, so a failed start-up is seen where it was asked.
static void detach_standard_streams(std::int32_t log_dest) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    (void)dup2(null_fd, STDIN_FILENO);
    if (!(log_dest & dest_stdout)) (void)dup2(null_fd, STDOUT_FILENO);
    if (!(log_dest & dest_stderr)) (void)dup2(null_fd, STDERR_FILENO);
    if (null_fd > STDERR_FILENO) close(null_fd);
}

// Opens every listener and gathers its sockets; false on the first failure.
static bool open_listeners(broker_config *config, int **sockets, int *count, int *highest) {
    for (int i = 0; i < config->listener_count; i++) {
        broker_listener *listener = &config->listeners[i];
        if (mqtt3_listener_open(listener) != 0) return false;
        auto *grown = static_cast<int *>(
            mqtt3_mem_realloc(*sockets, sizeof(int) * static_cast<std::size_t>(*count + listener->sock_count)));
        if (!grown) return false;
        *sockets = grown;
        for (int j = 0; j < listener->sock_count; j++) {
            const int sock = listener->socks[j];
            if (sock < 0) return false;
            (*sockets)[(*count)++] = sock;
            if (sock > *highest) *highest = sock;
        }
    }
    return true;
}

// An early start-up failure frees what the database and the configuration hold; it
// changes nothing anyone sees, but keeps leak checkers quiet about restored sessions.
static void release_after_early_failure(broker_config *config) {
    kx_journal_close();
    for (int i = 0; i < db.client_slots; i++)
        mqtt3_context_cleanup(nullptr, db.clients[i], true);
    mqtt3_mem_free(db.clients);
    db.clients = nullptr;
    db.client_slots = 0;
    (void)mqtt3_db_free(&db);
    mqtt3_config_cleanup(config);
}

// The pid file is this process's only while it holds what this process wrote: a second
// start that fails, or a broker started after this one, must not lose the running one's.
static bool pid_file_written = false;

static void remove_own_pid_file(const char *path) {
    if (!path || !pid_file_written) return;
    std::FILE *file = std::fopen(path, "r");
    if (!file) return;
    int pid = 0;
    const bool ours = std::fscanf(file, "%d", &pid) == 1 && pid == static_cast<int>(getpid());
    std::fclose(file);
    if (ours) std::remove(path);
}

// Large payloads come and go with every message. Below these sizes the allocator keeps
// the memory it had instead of mapping and faulting in fresh pages for each one and
// giving them back at once; beyond them it returns what it holds.
static void tune_allocator() {
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

// Forks for -d. False when start-up ends here with exit code 1, the configuration then
// freed.
static bool start_in_background(broker_config *config) {
    if (daemonise()) return true;
    mqtt3_config_cleanup(config);
    return false;
}

// Writes the pid file of -d. It comes once the listeners are open, so that a second
// start that fails never overwrites the file of the broker that is running.
static bool write_pid_file(const broker_config *config) {
    std::FILE *pid_file = std::fopen(config->pid_file, "wt");
    if (!pid_file) {
        const int error = errno;
        mqtt3_log_write(log_err, "Error: Unable to write pid file.");
        mqtt3_log_write(log_err, "Error: Unable to open %s: %s.", config->pid_file, std::strerror(error));
        return false;
    }
    std::fprintf(pid_file, "%d", static_cast<int>(getpid()));
    pid_file_written = std::fclose(pid_file) == 0;
    return true;
}

// Opens the database (with what the persistence file restores), the log and the
// security files, in that order. 0, or the exit code of a start-up that ends here,
// everything then released.
static int open_state(broker_config *config) {
    if (mqtt3_db_open(config, &db) != rc_success) {
        mqtt3_log_write(log_err, "Error: Couldn't open database.");
        report_start(1);
        release_after_early_failure(config);
        return 1;
    }
    // Found now rather than at the first save, when the state would be lost.
    if (config->persistence && mqtt3_db_check_writable(&db) != rc_success) {
        report_start(1);
        release_after_early_failure(config);
        return 1;
    }
    // What changed after the snapshot, from the journal that follows it.
    if (config->persistence && kx_journal_open(&db) != 0) {
        mqtt3_log_write(log_err, "Error: Couldn't open database.");
        report_start(1);
        release_after_early_failure(config);
        return 1;
    }
    mqtt3_log_open(config->log_type, config->log_dest);
    mqtt3_log_set_timestamp(config->log_timestamp);
    mqtt3_log_write(log_info, "kestrelix version %s (build date %s) starting", kx_version, kx_build_date);
    if (config->persistence) {
        int sessions = 0;
        (void)mqtt3_db_session_count(&db, &sessions);  // it fails only without db
        mqtt3_log_write(
            log_info, "Restored %d messages, %d sessions, %d subscriptions and %d retained messages from %s.",
            db.store_count, sessions, mqtt3_sub_count(), mqtt3_retained_count(), config->persistence_filepath);
        switch (config->persistence_sync) {
            case ps_pass:
                mqtt3_log_write(log_info,
                                "Persistence sync: pass (the journal is synced once a loop pass, before "
                                "the acknowledgements of the pass go out).");
                break;
            case ps_interval:
                mqtt3_log_write(
                    log_info,
                    "Persistence sync: interval %d ms (acknowledgements wait for the write, not the sync; a "
                    "power cut loses at most that much).",
                    config->persistence_sync_interval);
                break;
            default:
                mqtt3_log_write(log_info,
                                "Persistence sync: none (no journal; a crash loses what changed since the "
                                "last save).");
                break;
        }
    }

    const int security_rc = mqtt3_security_load(&db);
    if (security_rc != rc_success) {
        report_start(security_rc);
        release_after_early_failure(config);
        return security_rc;
    }
    return 0;
}

static void publish_build_topics() {
    publish_build_topic("$SYS/broker/version", "kestrelix version ", kx_version);
    publish_build_topic("$SYS/broker/timestamp", "", kx_build_date);
    publish_build_topic("$SYS/broker/changeset", "", kx_changeset);
}

// The listening sockets of every listener, for the loop; the array is owned.
struct listen_set {
    int *sockets;
    int count;
    int highest;
};

// Opens the listeners and tells a waiting parent of -d that start-up is done. False
// when start-up ends here with exit code 1, everything then released.
static bool open_for_clients(broker_config *config, listen_set *set) {
    if (!open_listeners(config, &set->sockets, &set->count, &set->highest)) {
        remove_own_pid_file(config->pid_file);
        report_start(1);
        mqtt3_mem_free(set->sockets);
        release_after_early_failure(config);
        return false;
    }
    if (config->daemon && config->pid_file && !write_pid_file(config)) {
        for (int i = 0; i < set->count; i++) {
            if (set->sockets[i] >= 0) close(set->sockets[i]);
        }
        report_start(1);
        mqtt3_mem_free(set->sockets);
        release_after_early_failure(config);
        return false;
    }
    if (config->daemon) detach_standard_streams(config->log_dest);
    report_start(0);
    return true;
}

static void install_signal_handlers() {
    std::signal(SIGINT, handle_stop_signal);
    std::signal(SIGTERM, handle_stop_signal);
    std::signal(SIGHUP, handle_reload_signal);
    std::signal(SIGUSR1, handle_save_signal);
    std::signal(SIGUSR2, handle_tree_signal);
    std::signal(SIGPIPE, SIG_IGN);
}

static void start_bridges(broker_config *config) {
    for (int i = 0; i < config->bridge_count; i++) {
        if (mqtt3_bridge_new(&db, &config->bridges[i]) != rc_success) {
            mqtt3_log_write(log_warning, "Warning: Unable to connect to bridge %s.", config->bridges[i].name);
        }
    }
}

// After the loop: the final save, then everything freed and the pid file removed.
// Returns the exit code: the loop's, or 1 when the final save failed.
static int shut_down(broker_config *config, listen_set *set, int rc) {
    kx_notify_send("STOPPING=1");
    mqtt3_log_write(log_info, "kestrelix version %s terminating", kx_version);
    if (kx_journal_on()) {
        mqtt3_log_write(log_info, "Journal: %llu syncs, %llu us each on average, the slowest %llu us.",
                        static_cast<unsigned long long>(kx_journal_syncs()),
                        static_cast<unsigned long long>(kx_journal_mean_sync_us()),
                        static_cast<unsigned long long>(kx_journal_slowest_sync_us()));
    }
    mqtt3_log_shut();
    // A final save that failed has logged why; the state is lost, so the exit says so.
    if (config->persistence && config->autosave_interval && mqtt3_db_save(&db, true, true) != rc_success && rc == 0) {
        rc = 1;
    }
    // What the final save holds needs no journal; without one (autosave_interval 0) the
    // last pass synced the journal.
    kx_journal_close();
    for (int i = 0; i < db.client_slots; i++) {
        if (db.clients[i]) mqtt3_context_cleanup(&db, db.clients[i], true);
    }
    mqtt3_mem_free(db.clients);
    db.clients = nullptr;
    db.client_slots = 0;
    (void)mqtt3_db_free(&db);
    for (int i = 0; i < set->count; i++) {
        if (set->sockets[i] >= 0) close(set->sockets[i]);
    }
    mqtt3_mem_free(set->sockets);
    mqtt3_net_release_read_buffer();
    mqtt3_publish_release_scratch();
    mqtt3_security_release(&db);
    remove_own_pid_file(config->pid_file);
    mqtt3_config_cleanup(config);
    kx_notify_close();
    return rc;
}

int kestrelix_main(int argc, char *argv[]) {
    tune_allocator();
    std::memset(&db, 0, sizeof(db));
    broker_config config;
    mqtt3_config_init(&config);
    // The early exits free what they hold only so that leak checkers stay quiet.
    if (mqtt3_config_parse_args(&config, argc, argv) != rc_success) {
        mqtt3_config_cleanup(&config);
        return 1;
    }
    db.config = &config;
    mqtt3_db_set_limits(&config);
    if (config.daemon && !start_in_background(&config)) return 1;
    if (const int code = open_state(&config)) return code;
    publish_build_topics();
    listen_set listening{nullptr, 0, -1};
    if (!open_for_clients(&config, &listening)) return 1;
    install_signal_handlers();
    start_bridges(&config);
    // The service manager learns the broker serves once its listeners are open.
    kx_notify_init();
    kx_notify_send("READY=1");

    keep_running = 1;
    const int rc = mqtt3_event_loop(&db, listening.sockets, listening.count, listening.highest);
    return shut_down(&config, &listening, rc);
}
