// The journal: <persistence_filepath>.journal holds every change of durable state
// since the snapshot it follows, so that a crash loses nothing that was acknowledged.
//
// File layout: a 31-byte header (15-byte magic, big-endian version, the 8-byte
// generation of the snapshot it follows, and the CRC-32C of those 27 bytes), then one
// frame for each loop pass that changed something: a 4-byte length of its records, the
// CRC-32C of the length, the sequence number and the records, an 8-byte sequence number
// (1 for the first frame, one more for each next), and the records, which are chunks as
// the snapshot has them (persist.h). A frame is the unit of a replay: a pass's changes
// come back together or not at all, so a torn frame never leaves half a transition
// (deliveries made for a QoS 2 publication whose release is not recorded).
//
// The pairing with the snapshot: a save counts db->journal_generation up, writes the
// snapshot with it (temporary file, fsync, rename, directory sync), and only then
// replaces the journal with an empty one of the same generation (temporary file, fsync,
// rename, directory sync). A crash at any instant leaves a pair that restores the same
// state:
//   - before the snapshot's rename: the old snapshot and the old journal, of one
//     generation, replayed as before;
//   - between the two renames: the new snapshot and a journal of the generation before,
//     which holds nothing the snapshot lacks and is left out;
//   - after the journal's rename: the new snapshot and its empty journal.
// A journal of a newer generation than its snapshot was never written by a save: it
// belongs to another snapshot, and start-up stops rather than guess.
//
// With persistence_sync pass the fdatasync runs on a thread of its own, so that the
// loop goes on serving while the disk works: the loop writes a pass's frame, hands the
// thread "sync this descriptor" and goes on (writing later frames meanwhile); the
// thread's end comes back through an eventfd watched by the loop's epoll, and the loop
// then releases the contexts whose answers confirm passes the sync covers. One sync is
// in flight at a time; the next covers every frame written meanwhile (group commit).
// Each answer that waits is stamped with the pass it was queued in (kx_journal_wait),
// and a sync started after a pass's frame was written covers that pass.
//
// Damage: a frame cut short by the end of the file, or whose checksum fails with no
// valid frame anywhere after it, is the torn tail of a write that never completed; it
// was never acknowledged, and is cut off with a notice. A frame whose checksum fails
// while a valid frame of a later sequence number follows is damage in the middle:
// acknowledged changes would be lost, so start-up stops and names the offset.
#include "journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crc32c.h"
#include "logging.h"
#include "memory.h"
#include "persist.h"
#include "util_krex.h"

namespace {

constexpr std::uint8_t journal_magic[15] = {0x00, 0xB5, 0x00, 'k', 'e', 's', 't', 'r',
                                            'e',  'l',  'i',  'x', ' ', 'j', 'l'};
constexpr std::uint32_t journal_version = 1;
constexpr std::size_t header_size = 31;
constexpr std::size_t frame_header_size = 16;
constexpr std::size_t smallest_frame_body = 6;  // one chunk header

// The journal's state, owned by this file; fd is -1 while no journal is open (before
// start-up, with persistence_sync none, after the exit).
struct journal_state {
    int fd;
    char *path;       // owned: <persistence_filepath>.journal
    char *temp_path;  // owned: the path with ".tmp", where a new journal is made
    persistence_sync_mode mode;
    std::int32_t interval_ms;
    kx_frame frame;          // this pass's records behind room for the frame header; used 0: none
    std::uint64_t sequence;  // of the last frame written
    std::uint64_t length;    // of the file, as written
    bool unsynced;           // written since the last fdatasync
    std::int64_t last_sync_ms;
    client_context **listed;  // borrowed: the sessions to record at the end of the pass
    std::int32_t listed_count;
    std::int32_t listed_capacity;
    std::uint64_t syncs;
    std::uint64_t slowest_us;
    std::uint64_t sync_total_us;
    bool failing;  // a write or a sync failed, and has been logged; cleared by the next success
    bool stale;    // a save replaced the snapshot but could not start the journal of its generation
    // Test hook: KX_TEST_POWER_CUT_LOG names a file to which the length of the journal
    // is appended after each completed fdatasync (and after a new journal is in place),
    // so that a test can cut the file back to what a power cut would have kept.
    int cut_log_fd;
    // The passes (persistence_sync pass): each commit ends one. Answers of passes up to
    // synced_pass are confirmed by what is on disk.
    std::uint64_t pass;
    std::uint64_t synced_pass;
    std::uint64_t synced_length;  // of the file, known on disk
    bool sync_in_flight;          // handed to the sync thread, its end not taken yet
    std::uint64_t asked_length;   // with sync_in_flight: the length it covers
    std::uint64_t asked_pass;     // and the last pass whose frame that length holds
    client_context **held;        // borrowed: contexts whose output waits for a sync
    std::int32_t held_count;
    std::int32_t held_capacity;
    void (*release)(client_context *context);
};

journal_state journal = {-1, nullptr, nullptr, ps_pass, 0, {}, 0, 0,     false, 0, nullptr, 0, 0, 0,      0,
                         0,  false,   false,   -1,      1, 0,  0, false, 0,     0, nullptr, 0, 0, nullptr};

// What the loop and the sync thread share, all of it under lock: the loop sets fd and
// asked (and waits on idle for the thread to have finished, before it closes or
// replaces the descriptor); the thread clears asked, sets busy while it calls
// fdatasync, then done, error and took_us, and writes to event_fd. The thread touches
// nothing else: no broker state, no mqtt3_mem_* heap, no log. event_fd and the thread
// are made once at kx_journal_open and end at kx_journal_close.
struct sync_shared {
    pthread_mutex_t lock;
    pthread_cond_t wake;  // the thread waits on it for asked or stop
    pthread_cond_t idle;  // the loop waits on it for a sync to end
    int fd;
    bool asked;
    bool busy;
    bool done;  // a sync ended and its outcome is not taken yet
    int error;  // of that sync: 0, or the errno of fdatasync
    std::uint64_t took_us;
    bool stop;
};

sync_shared shared = {PTHREAD_MUTEX_INITIALIZER,
                      PTHREAD_COND_INITIALIZER,
                      PTHREAD_COND_INITIALIZER,
                      -1,
                      false,
                      false,
                      false,
                      0,
                      0,
                      false};
int event_fd = -1;
// Test hook: KX_TEST_SYNC_DELAY_MS makes every sync of the thread that much slower, a
// slow disk. Set before the thread starts, read only by it.
unsigned sync_delay_us = 0;
pthread_t sync_thread;
bool sync_thread_running = false;

std::uint32_t get_u32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t get_u64(const std::uint8_t *p) { return std::uint64_t{get_u32(p)} << 32 | get_u32(p + 4); }

void set_u32(std::uint8_t *p, std::uint32_t value) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void set_u64(std::uint8_t *p, std::uint64_t value) {
    set_u32(p, static_cast<std::uint32_t>(value >> 32));
    set_u32(p + 4, static_cast<std::uint32_t>(value));
}

// The checksum of a frame: its length, its sequence number and its records.
std::uint32_t frame_crc(const std::uint8_t *frame, std::uint32_t length) {
    std::uint32_t crc = kx_crc32c(0, frame, 4);
    crc = kx_crc32c(crc, frame + 8, 8);
    return kx_crc32c(crc, frame + frame_header_size, length);
}

bool write_all(int fd, const std::uint8_t *bytes, std::size_t count, off_t offset) {
    while (count > 0) {
        const ssize_t written = ::pwrite(fd, bytes, count, offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
        offset += written;
    }
    return true;
}

// The file is safe on disk up to length.
void note_length_synced(std::uint64_t length) {
    if (journal.cut_log_fd < 0) return;
    char line[32];
    const int n = std::snprintf(line, sizeof(line), "%" PRIu64 "\n", length);
    (void)!::write(journal.cut_log_fd, line, static_cast<std::size_t>(n));  // a test hook: best effort
}

std::int64_t now_us() {
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return std::int64_t{clock.tv_sec} * 1000000 + clock.tv_nsec / 1000;
}

// Syncs the journal, whose frames end at length.
bool sync_file(std::int64_t now_ms, std::uint64_t length) {
    const std::int64_t start = now_us();
    if (::fdatasync(journal.fd) != 0) return false;
    const auto took = static_cast<std::uint64_t>(now_us() - start);
    if (took > journal.slowest_us) journal.slowest_us = took;
    journal.sync_total_us += took;
    journal.syncs++;
    journal.unsynced = false;
    journal.last_sync_ms = now_ms;
    note_length_synced(length);
    return true;
}

// The sync thread: one fdatasync for each request, its outcome left in shared and
// announced on event_fd.
void *sync_main(void *) {
    pthread_mutex_lock(&shared.lock);
    for (;;) {
        while (!shared.asked && !shared.stop)
            pthread_cond_wait(&shared.wake, &shared.lock);
        if (!shared.asked) break;  // stopped, with nothing asked
        shared.asked = false;
        shared.busy = true;
        const int fd = shared.fd;
        pthread_mutex_unlock(&shared.lock);
        const std::int64_t start = now_us();
        if (sync_delay_us) ::usleep(sync_delay_us);
        const int error = ::fdatasync(fd) == 0 ? 0 : errno;
        const auto took = static_cast<std::uint64_t>(now_us() - start);
        pthread_mutex_lock(&shared.lock);
        shared.busy = false;
        shared.done = true;
        shared.error = error;
        shared.took_us = took;
        pthread_cond_broadcast(&shared.idle);
        pthread_mutex_unlock(&shared.lock);
        const std::uint64_t one = 1;
        (void)!::write(event_fd, &one, sizeof(one));  // an eventfd write of 1 fails only on overflow
        pthread_mutex_lock(&shared.lock);
    }
    pthread_mutex_unlock(&shared.lock);
    return nullptr;
}

// Starts the sync thread and its eventfd; false after an error line. The thread takes
// no signal: they are the loop's.
bool start_sync_thread() {
    if (sync_thread_running) return true;
    if (const char *delay = std::getenv("KX_TEST_SYNC_DELAY_MS")) {
        sync_delay_us = static_cast<unsigned>(std::strtoul(delay, nullptr, 10)) * 1000;
    }
    event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd < 0) {
        mqtt3_log_write(log_err, "Error: Unable to start the journal's sync: %s.", std::strerror(errno));
        return false;
    }
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const int rc = pthread_create(&sync_thread, nullptr, sync_main, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (rc != 0) {
        mqtt3_log_write(log_err, "Error: Unable to start the journal's sync: %s.", std::strerror(rc));
        (void)::close(event_fd);
        event_fd = -1;
        return false;
    }
    sync_thread_running = true;
    return true;
}

// Waits until no sync runs or is asked for; what ended is left for kx_journal_synced,
// or dropped with forget (the descriptor it synced is going away).
void wait_sync_idle(bool forget) {
    if (!sync_thread_running) return;
    pthread_mutex_lock(&shared.lock);
    while (shared.asked || shared.busy)
        pthread_cond_wait(&shared.idle, &shared.lock);
    if (forget) shared.done = false;
    pthread_mutex_unlock(&shared.lock);
    if (forget) journal.sync_in_flight = false;
}

// Hands the thread a sync of everything written so far, which holds the frames of the
// passes up to covers.
void ask_sync(std::uint64_t covers) {
    pthread_mutex_lock(&shared.lock);
    shared.fd = journal.fd;
    shared.asked = true;
    pthread_cond_signal(&shared.wake);
    pthread_mutex_unlock(&shared.lock);
    journal.sync_in_flight = true;
    journal.asked_length = journal.length;
    journal.asked_pass = covers;
}

// Hands the contexts whose passes are on disk to the loop, which writes their output.
void release_covered() {
    for (int i = 0; i < journal.held_count;) {
        client_context *context = journal.held[i];
        if (journal.stale || context->journal_pass > journal.synced_pass) {
            i++;
            continue;
        }
        journal.held[i] = journal.held[--journal.held_count];
        context->journal_held = 0;
        if (journal.release) journal.release(context);
    }
}

void sync_directory_of(const char *path) {
    const char *slash = std::strrchr(path, '/');
    char directory[4096];
    const char *name = ".";
    if (slash) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (length >= sizeof(directory)) return;
        std::memcpy(directory, path, length);
        directory[length] = '\0';
        name = directory;
    }
    const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // best effort, as for the snapshot's rename
    (void)::close(fd);
}

char *with_suffix(const char *path, const char *suffix) {
    const std::size_t a = std::strlen(path);
    const std::size_t b = std::strlen(suffix);
    auto *text = static_cast<char *>(mqtt3_mem_malloc(a + b + 1));
    if (!text) return nullptr;
    std::memcpy(text, path, a);
    std::memcpy(text + a, suffix, b + 1);
    return text;
}

// Puts a new empty journal of generation in place of the old one: made under the
// temporary name, synced, renamed over the journal, and the directory synced. The new
// descriptor replaces the old. 0, or 1 after an error line.
int make_journal(std::uint64_t generation) {
    std::uint8_t header[header_size];
    std::memcpy(header, journal_magic, sizeof(journal_magic));
    set_u32(header + 15, journal_version);
    set_u64(header + 19, generation);
    set_u32(header + 27, kx_crc32c(0, header, 27));
    wait_sync_idle(true);  // the old descriptor is closed below
    const int fd = ::open(journal.temp_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0 || !write_all(fd, header, sizeof(header), 0) || ::fsync(fd) != 0 ||
        std::rename(journal.temp_path, journal.path) != 0) {
        mqtt3_log_write(log_err, "Error: Unable to start the journal %s: %s.", journal.path, std::strerror(errno));
        if (fd >= 0) (void)::close(fd);
        (void)::unlink(journal.temp_path);
        return 1;
    }
    sync_directory_of(journal.path);
    if (journal.fd >= 0) (void)::close(journal.fd);
    journal.fd = fd;
    journal.length = header_size;
    journal.synced_length = header_size;
    journal.sequence = 0;
    journal.unsynced = false;
    note_length_synced(journal.length);
    return 0;
}

void clear_listed() {
    for (int i = 0; i < journal.listed_count; i++)
        journal.listed[i]->journal_listed = 0;
    journal.listed_count = 0;
}

// Room for the frame header in front of the pass's first record.
bool begin_record() {
    if (journal.frame.used > 0) return true;
    if (journal.frame.capacity < frame_header_size) {
        auto *grown = static_cast<std::uint8_t *>(mqtt3_mem_realloc(journal.frame.bytes, 4096));
        if (!grown) {
            journal.frame.error = ENOMEM;
            return false;
        }
        journal.frame.bytes = grown;
        journal.frame.capacity = 4096;
    }
    journal.frame.used = frame_header_size;
    return true;
}

bool takes(const client_context *context) {
    return journal.fd >= 0 && !context->core.clean_session_flag && context->core.id;
}

// Whether a frame of a later sequence number than after starts anywhere from offset on.
bool valid_frame_follows(const std::uint8_t *map, std::size_t size, std::size_t offset, std::uint64_t after) {
    for (; offset + frame_header_size + smallest_frame_body <= size; offset++) {
        const std::uint32_t length = get_u32(map + offset);
        if (length < smallest_frame_body || length > size - offset - frame_header_size) continue;
        if (get_u64(map + offset + 8) <= after) continue;
        if (frame_crc(map + offset, length) == get_u32(map + offset + 4)) return true;
    }
    return false;
}

void report_damage(std::size_t offset) {
    mqtt3_log_write(log_err,
                    "Error: The journal %s is damaged at offset %zu; start-up stops so that nothing in it is lost.",
                    journal.path, offset);
}

// Replays the frames of the mapped journal. *good_length is where the valid frames end.
// 0, or 1 after an error line.
int replay_frames(broker_db *db, const std::uint8_t *map, std::size_t size, std::size_t *good_length) {
    kx_replay *replay = kx_persist_replay_begin(db);
    if (!replay) return 1;
    std::size_t offset = header_size;
    std::uint64_t sequence = 0;
    int rc = 0;
    while (offset < size) {
        const std::size_t left = size - offset;
        const std::uint32_t length = left >= frame_header_size ? get_u32(map + offset) : 0;
        const bool framed =
            left >= frame_header_size && length >= smallest_frame_body && length <= left - frame_header_size;
        if (!framed || frame_crc(map + offset, length) != get_u32(map + offset + 4)) {
            if (valid_frame_follows(map, size, offset + 1, sequence)) {
                report_damage(offset);
                rc = 1;
            }
            break;  // a torn tail: cut off below
        }
        if (get_u64(map + offset + 8) != sequence + 1) {
            report_damage(offset);
            rc = 1;
            break;
        }
        if (kx_persist_replay_frame(replay, map + offset + frame_header_size, length) != rc_success) {
            report_damage(offset);
            rc = 1;
            break;
        }
        sequence++;
        offset += frame_header_size + length;
    }
    kx_persist_replay_end(replay);
    journal.sequence = sequence;
    *good_length = offset;
    if (rc == 0 && sequence > 0) {
        mqtt3_log_write(log_info, "Replayed %" PRIu64 " journal frames from %s.", sequence, journal.path);
    }
    return rc;
}

// Reads the journal at journal.path into db when it follows db's snapshot. *found: a
// journal of this generation was there; *good_length its valid length; the generation
// its header names.
int read_journal(broker_db *db, bool *found, std::size_t *good_length, std::uint64_t *header_generation) {
    *found = false;
    const int fd = ::open(journal.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        mqtt3_log_write(log_err, "Error: Unable to read the journal %s: %s.", journal.path, std::strerror(errno));
        return 1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        mqtt3_log_write(log_err, "Error: Unable to read the journal %s: not a regular file.", journal.path);
        (void)::close(fd);
        return 1;
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    void *mapped = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    (void)::close(fd);
    // A journal is made whole under another name, so one without its header is damage.
    if (mapped == MAP_FAILED || size < header_size) {
        if (mapped != MAP_FAILED) (void)::munmap(mapped, size);
        report_damage(0);
        return 1;
    }
    const auto *map = static_cast<const std::uint8_t *>(mapped);
    int rc = 0;
    if (std::memcmp(map, journal_magic, sizeof(journal_magic)) != 0 || kx_crc32c(0, map, 27) != get_u32(map + 27)) {
        report_damage(0);
        rc = 1;
    } else if (get_u32(map + 15) > journal_version) {
        mqtt3_log_write(log_err, "Error: Unsupported journal format version %u in %s (need version %u).",
                        get_u32(map + 15), journal.path, journal_version);
        rc = 1;
    } else if (const std::uint64_t generation = *header_generation = get_u64(map + 19);
               generation > db->journal_generation) {
        mqtt3_log_write(log_err,
                        "Error: The journal %s follows a snapshot of generation %" PRIu64
                        ", not the one found (%" PRIu64 "); start-up stops.",
                        journal.path, generation, db->journal_generation);
        rc = 1;
    } else if (generation < db->journal_generation) {
        mqtt3_log_write(log_notice, "The journal %s is older than the snapshot, which holds all of it; it is left out.",
                        journal.path);
    } else {
        *found = true;
        rc = replay_frames(db, map, size, good_length);
        if (rc == 0 && *good_length < size) {
            mqtt3_log_write(log_notice,
                            "The journal %s ends in an incomplete frame at offset %zu, never acknowledged; it is cut "
                            "off there.",
                            journal.path, *good_length);
        }
    }
    (void)::munmap(mapped, size);
    return rc;
}

}  // namespace

int kx_journal_open(broker_db *db) {
    const broker_config *config = db->config;
    journal.mode = static_cast<persistence_sync_mode>(config->persistence_sync);
    journal.interval_ms = config->persistence_sync_interval;
    mqtt3_mem_free(journal.path);
    mqtt3_mem_free(journal.temp_path);
    journal.path = with_suffix(config->persistence_filepath, ".journal");
    journal.temp_path = with_suffix(config->persistence_filepath, ".journal.tmp");
    if (!journal.path || !journal.temp_path) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return 1;
    }
    if (const char *log = std::getenv("KX_TEST_POWER_CUT_LOG"); log && journal.cut_log_fd < 0) {
        journal.cut_log_fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    bool found = false;
    std::size_t good_length = 0;
    std::uint64_t generation = 0;
    if (read_journal(db, &found, &good_length, &generation) != 0) {
        // Nothing may replace a journal that did not read, nor the snapshot it follows.
        db->persistence_refused = 1;
        return 1;
    }
    if (journal.mode == ps_none) {
        // Snapshots alone from now on: what the journal added is saved into one first,
        // or the next start would replay the journal over a newer snapshot.
        if (found && journal.sequence > 0 && mqtt3_db_save(db, false, false) != rc_success) return 1;
        if (::unlink(journal.path) != 0 && errno != ENOENT) {
            mqtt3_log_write(log_err, "Error: Unable to remove the journal %s: %s.", journal.path, std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (!found) {
        if (make_journal(db->journal_generation) != 0) return 1;
        return journal.mode == ps_pass && !start_sync_thread() ? 1 : 0;
    }
    const int fd = ::open(journal.path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(good_length)) != 0 || ::fdatasync(fd) != 0) {
        mqtt3_log_write(log_err, "Error: Unable to open the journal %s: %s.", journal.path, std::strerror(errno));
        if (fd >= 0) (void)::close(fd);
        return 1;
    }
    journal.fd = fd;
    journal.length = good_length;
    journal.synced_length = good_length;
    note_length_synced(journal.length);
    return journal.mode == ps_pass && !start_sync_thread() ? 1 : 0;
}

int kx_journal_check(broker_db *db, const char *path, kx_journal_summary *summary) {
    KX_ASSERT(journal.fd < 0);
    *summary = {};
    mqtt3_mem_free(journal.path);
    journal.path = mqtt3_mem_strdup(path);
    if (!journal.path) {
        mqtt3_log_write(log_err, "Error: Out of memory.");
        return 1;
    }
    struct stat info {};
    if (::stat(path, &info) == 0) {
        summary->present = true;
        summary->length = static_cast<std::uint64_t>(info.st_size);
    }
    bool found = false;
    std::size_t good_length = 0;
    journal.sequence = 0;
    const int rc = read_journal(db, &found, &good_length, &summary->generation);
    summary->replayed = found;
    summary->frames = journal.sequence;
    summary->good_length = found ? good_length : 0;
    journal.sequence = 0;
    mqtt3_mem_free(journal.path);
    journal.path = nullptr;
    return rc;
}

void kx_journal_close() {
    if (sync_thread_running) {
        pthread_mutex_lock(&shared.lock);
        shared.stop = true;
        pthread_cond_signal(&shared.wake);
        pthread_mutex_unlock(&shared.lock);
        (void)pthread_join(sync_thread, nullptr);
        sync_thread_running = false;
        shared.stop = false;
        shared.asked = false;
        shared.done = false;
        (void)::close(event_fd);
        event_fd = -1;
    }
    journal.sync_in_flight = false;
    for (int i = 0; i < journal.held_count; i++)
        journal.held[i]->journal_held = 0;
    journal.held_count = 0;
    mqtt3_mem_free(journal.held);
    journal.held = nullptr;
    journal.held_capacity = 0;
    if (journal.fd >= 0) (void)::close(journal.fd);
    journal.fd = -1;
    if (journal.cut_log_fd >= 0) (void)::close(journal.cut_log_fd);
    journal.cut_log_fd = -1;
    clear_listed();
    mqtt3_mem_free(journal.listed);
    journal.listed = nullptr;
    journal.listed_capacity = 0;
    mqtt3_mem_free(journal.frame.bytes);
    journal.frame = {};
    mqtt3_mem_free(journal.path);
    journal.path = nullptr;
    mqtt3_mem_free(journal.temp_path);
    journal.temp_path = nullptr;
}

bool kx_journal_on() { return journal.fd >= 0; }

namespace {

// Puts the context on the list of sessions to record; false when it is not taken.
bool list_session(client_context *context) {
    if (context->journal_listed) return true;
    if (!takes(context)) return false;
    if (journal.listed_count == journal.listed_capacity) {
        const std::int32_t capacity = journal.listed_capacity ? journal.listed_capacity * 2 : 64;
        auto *grown = static_cast<client_context **>(
            mqtt3_mem_realloc(journal.listed, sizeof(client_context *) * static_cast<std::size_t>(capacity)));
        if (!grown) {
            journal.frame.error = ENOMEM;  // the commit saves a whole snapshot instead
            return false;
        }
        journal.listed = grown;
        journal.listed_capacity = capacity;
    }
    journal.listed[journal.listed_count++] = context;
    context->journal_listed = 1;
    context->journal_rewrite = 0;
    context->journal_from = nullptr;
    return true;
}

}  // namespace

void kx_journal_touch(client_context *context) {
    if (list_session(context)) context->journal_rewrite = 1;
}

void kx_journal_from(client_context *context, client_message *entry) {
    if (!list_session(context)) return;
    if (!context->journal_rewrite && !context->journal_from) context->journal_from = entry;
}

namespace {

// Takes the context off a list of contexts, where *on says it is.
void unlist(client_context **list, std::int32_t *count, client_context *context, std::uint8_t *on) {
    if (!*on) return;
    for (int i = 0; i < *count; i++) {
        if (list[i] != context) continue;
        list[i] = list[--*count];
        break;
    }
    *on = 0;
}

}  // namespace

void kx_journal_gone(client_context *context, bool ends) {
    unlist(journal.held, &journal.held_count, context, &context->journal_held);
    unlist(journal.listed, &journal.listed_count, context, &context->journal_listed);
    if (!ends || journal.fd < 0 || !context->journal_known || !context->core.id) return;
    context->journal_known = 0;
    if (begin_record()) kx_persist_record_gone(&journal.frame, context->core.id);
}

void kx_journal_sub(client_context *context, const char *filter, int qos, std::uint8_t options,
                    std::uint32_t identifier) {
    if (!takes(context) || !begin_record()) return;
    kx_persist_record_sub(&journal.frame, context, filter, qos, options, identifier);
    context->journal_known = 1;
}

void kx_journal_unsub(client_context *context, const char *filter) {
    if (!takes(context) || !begin_record()) return;
    kx_persist_record_unsub(&journal.frame, context, filter);
}

void kx_journal_retain(stored_message *stored) {
    if (journal.fd < 0 || !begin_record()) return;
    kx_persist_record_retain(&journal.frame, stored);
}

bool kx_journal_pending() { return journal.fd >= 0 && (journal.listed_count > 0 || journal.frame.used > 0); }

void kx_journal_wait(client_context *context) {
    context->journal_wait = 1;
    context->journal_pass = journal.pass;
}

bool kx_journal_hold(client_context *context) {
    if (journal.fd < 0) return false;
    // With interval too an answer waits for its records to be written, which costs no
    // sync: what a crash of the broker alone would lose is never acknowledged. The
    // commit writes them before the pass's last flush.
    if (journal.mode != ps_pass) return journal.stale || kx_journal_pending();
    if (!journal.stale && context->journal_pass <= journal.synced_pass) return false;
    if (context->journal_held) return true;
    if (journal.held_count == journal.held_capacity) {
        const std::int32_t capacity = journal.held_capacity ? journal.held_capacity * 2 : 64;
        auto *grown = static_cast<client_context **>(
            mqtt3_mem_realloc(journal.held, sizeof(client_context *) * static_cast<std::size_t>(capacity)));
        if (!grown) {
            // Unlisted it would wait for ever: the commit saves a snapshot instead, and
            // the restart that follows releases every context that waits.
            journal.frame.error = ENOMEM;
            return true;
        }
        journal.held = grown;
        journal.held_capacity = capacity;
    }
    journal.held[journal.held_count++] = context;
    context->journal_held = 1;
    return true;
}

void kx_journal_set_release(void (*release)(client_context *context)) { journal.release = release; }

int kx_journal_event_fd() { return event_fd; }

void kx_journal_synced() {
    std::uint64_t count = 0;
    (void)!::read(event_fd, &count, sizeof(count));  // nonblocking: nothing to read is no fault
    pthread_mutex_lock(&shared.lock);
    const bool done = shared.done;
    const int error = shared.error;
    const std::uint64_t took = shared.took_us;
    shared.done = false;
    pthread_mutex_unlock(&shared.lock);
    if (!done || !journal.sync_in_flight) return;  // a sync of a journal replaced since
    journal.sync_in_flight = false;
    if (error) {
        // What failed to sync may be gone from the disk's cache: a snapshot of the whole
        // state (the commit's next save) replaces the journal, and nothing waiting goes
        // out before it is in place.
        mqtt3_log_write(log_err, "Error: Unable to sync the journal %s: %s.", journal.path, std::strerror(error));
        journal.stale = true;
        return;
    }
    if (took > journal.slowest_us) journal.slowest_us = took;
    journal.sync_total_us += took;
    journal.syncs++;
    journal.synced_length = journal.asked_length;
    note_length_synced(journal.synced_length);
    if (journal.length > journal.synced_length) {
        journal.synced_pass = journal.asked_pass;
        ask_sync(journal.pass - 1);  // the frames of the passes that ended meanwhile
    } else {
        journal.synced_pass = journal.pass - 1;  // every pass that ended is on disk
    }
    release_covered();
}

void kx_journal_commit(broker_db *db, std::int64_t now_ms) {
    if (journal.fd < 0) return;
    for (int i = 0; i < journal.listed_count; i++) {
        client_context *context = journal.listed[i];
        context->journal_listed = 0;
        if (!takes(context) || !begin_record()) continue;
        // A list that only grew at its end since its last record (a session away while
        // messages wait for it) costs the new entries alone.
        if (context->journal_rewrite || !context->journal_known) {
            kx_persist_record_session(&journal.frame, context);
        } else if (context->journal_from) {
            kx_persist_record_append(&journal.frame, context, context->journal_from);
        }
        context->journal_from = nullptr;
    }
    journal.listed_count = 0;
    if (journal.stale) {
        (void)mqtt3_db_save(db, false, false);  // it tries to start the journal again; it logged why not
        return;
    }
    if (journal.frame.used <= frame_header_size) journal.frame.used = 0;  // room made, nothing recorded
    if (journal.frame.error) {
        // A record that could not be made would leave a change unrecorded: the whole
        // state goes into a snapshot instead, which restarts the journal.
        journal.frame.error = 0;
        journal.frame.used = 0;
        mqtt3_log_write(log_err, "Error: Out of memory while recording a change; saving a snapshot instead.");
        (void)mqtt3_db_save(db, false, false);  // a failed save has logged why
        return;
    }
    if (journal.frame.used > 0) {
        std::uint8_t *frame = journal.frame.bytes;
        const auto length = static_cast<std::uint32_t>(journal.frame.used - frame_header_size);
        set_u32(frame, length);
        set_u64(frame + 8, journal.sequence + 1);
        set_u32(frame + 4, frame_crc(frame, length));
        const bool written = write_all(journal.fd, frame, journal.frame.used, static_cast<off_t>(journal.length));
        if (!written) {
            // Nothing of the frame counts: the file goes back to its last frame, and the
            // frame (with what later passes add) is written again by the next pass.
            if (!journal.failing) {
                mqtt3_log_write(log_err, "Error: Unable to write the journal %s: %s.", journal.path,
                                std::strerror(errno));
            }
            journal.failing = true;
            (void)!::ftruncate(journal.fd, static_cast<off_t>(journal.length));
            return;
        }
        journal.failing = false;
        journal.sequence++;
        journal.length += journal.frame.used;
        journal.frame.used = 0;
        if (journal.mode != ps_pass) journal.unsynced = true;
    }
    if (journal.mode == ps_pass) {
        if (!journal.sync_in_flight && journal.length > journal.synced_length) {
            ask_sync(journal.pass);
        } else if (!journal.sync_in_flight) {
            journal.synced_pass = journal.pass;  // it recorded nothing, and all before it is on disk
            release_covered();
        }
        journal.pass++;
    }
    if (journal.mode == ps_interval && journal.unsynced && now_ms - journal.last_sync_ms >= journal.interval_ms &&
        !sync_file(now_ms, journal.length)) {
        mqtt3_log_write(log_err, "Error: Unable to sync the journal %s: %s.", journal.path, std::strerror(errno));
    }
}

int kx_journal_wait_ms(std::int64_t now_ms) {
    if (journal.fd < 0 || journal.mode != ps_interval || !journal.unsynced) return -1;
    const std::int64_t due = journal.last_sync_ms + journal.interval_ms - now_ms;
    return due < 0 ? 0 : static_cast<int>(due);
}

int kx_journal_restart(broker_db *db) {
    if (journal.fd < 0) return 0;
    // The snapshot is in place already: until a journal of its generation is, the old
    // one would be left out at the next start, so nothing more is acknowledged and every
    // pass saves again.
    journal.stale = make_journal(db->journal_generation) != 0;
    if (journal.stale) return 1;
    clear_listed();
    journal.frame.used = 0;
    journal.frame.error = 0;
    // The snapshot holds every change so far: every answer queued up to now may go, and
    // those of the rest of this pass wait for the new journal.
    journal.synced_pass = journal.pass++;
    release_covered();
    for (int i = 0; i < db->client_slots; i++) {
        client_context *context = db->clients[i];
        // Every session the snapshot holds is one whose end must be recorded.
        if (context && !context->core.clean_session_flag) context->journal_known = 1;
        // One left off the held list for want of memory is released here.
        if (context && context->journal_wait && !context->journal_held && journal.release) journal.release(context);
    }
    return 0;
}

std::uint64_t kx_journal_syncs() { return journal.syncs; }

std::uint64_t kx_journal_slowest_sync_us() { return journal.slowest_us; }

std::uint64_t kx_journal_mean_sync_us() { return journal.syncs ? journal.sync_total_us / journal.syncs : 0; }
