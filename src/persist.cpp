// The persistence file: the broker state written out whole, and read back at start-up.
//
// File layout: a 23-byte header (15-byte magic, 4 reserved bytes, big-endian version),
// then chunks of a 2-byte type, a 4-byte length and a payload. Numbers are big-endian
// except the 8-byte store ids, which are little-endian.
//
// Version 2 adds what level-5 sessions keep: a chunk_session for each level-5 session,
// and optional tails behind the fields of version 1 (a stored message's expiry time and
// properties, a queued message's subscription identifier, a subscription's options and
// identifier). In a version-1 file bytes after the known fields are skipped, as they
// always were.
//
// Version 3 adds the delayed wills of level-5 sessions, a chunk_will behind the
// client's chunk_session.
//
// Version 4, what every save writes, holds the chunks of the earlier versions and ends
// in a chunk_end of 12 bytes: the journal generation (8 bytes), then the CRC-32C of
// every byte of the file before it (4 bytes), header and end chunk's own type, length
// and generation included. Nothing follows it. A restore sums the bytes as it reads
// them, so one pass both applies and checks the file; a file that is cut, changed or
// followed by anything is damaged and stops the start-up, with the offset where the
// reader found it: the first chunk that did not read, else the end chunk whose sum
// disagrees, or where the file ended or went on. A chunk that does not read is not
// taken for damage on its own: the reading goes on to the sum, and only a file whose
// sum disagrees is called damaged. Files of versions 1 to 3 have no sum: they restore
// as before, with a warning that damage to them cannot be seen, and an end chunk in
// one of them is damage (to its version field). A file the restore refused is never
// replaced by a save, so a damaged file stays as it was for an operator to look at.
//
// The journal (journal.cpp) holds its records in these chunks too, read by the same
// code from a frame in memory, whose own checksum the journal has checked: there the
// reader sums nothing and expects no end chunk.
#include "persist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "context.h"
#include "crc32c.h"
#include "database.h"
#include "journal.h"
#include "logging.h"
#include "memory.h"
#include "props_krex.h"
#include "subs.h"
#include "util_krex.h"

namespace {

constexpr std::uint8_t file_magic[15] = {0x00, 0xB5, 0x00, 'k', 'e', 's', 't', 'r', 'e', 'l', 'i', 'x', ' ', 'd', 'b'};
constexpr std::uint32_t file_version = 4;       // what every save writes: the first with a checksum
constexpr std::uint32_t end_chunk_length = 12;  // the journal generation and the checksum
constexpr std::uint64_t no_offset = UINT64_MAX;
constexpr std::uint32_t max_identifier = 268435455;  // the largest subscription identifier
// In the file only: the subscription is a member of the shared group its text names.
constexpr std::uint8_t sub_shared = 0x80;
constexpr std::uint8_t known_sub_options = so_no_local | so_retain_as_published | sub_shared;
// The properties a stored message keeps: the ones forwarded unaltered.
constexpr std::uint64_t forwarded_props =
    (std::uint64_t{1} << prop_payload_format) | (std::uint64_t{1} << prop_content_type) |
    (std::uint64_t{1} << prop_response_topic) | (std::uint64_t{1} << prop_correlation_data) |
    (std::uint64_t{1} << prop_user_property);
constexpr std::uint8_t store_id_width = 8;
constexpr std::size_t io_buffer_size = 64 * 1024;
constexpr std::size_t text_limit = UINT16_MAX;

// The root's level text is never freed, so it cannot come from the heap.
char root_level[] = "";

// Frees a block from the heap wrappers on every way out of a function.
template <typename T>
class heap_ptr {
    T *block_;

  public:
    explicit heap_ptr(T *block = nullptr) noexcept : block_(block) {}
    heap_ptr(const heap_ptr &) = delete;
    heap_ptr &operator=(const heap_ptr &) = delete;
    ~heap_ptr() { mqtt3_mem_free(block_); }
    T *get() const noexcept { return block_; }
    [[nodiscard]] T *release() noexcept { return std::exchange(block_, nullptr); }
    T **out() noexcept { return &block_; }
};

// ---- saving ----------------------------------------------------------------------

// Output collected in one buffer and written in large pieces. The first failure is
// kept in error and turns every later put into nothing, so the callers check once.
// With fd -1 the writer fills a memory block that grows as it must (a journal frame),
// and the caller takes the block back from buffer, used and capacity.
struct file_writer {
    int fd;
    std::uint8_t *buffer;
    std::size_t used;
    int error;
    std::uint32_t crc;     // of every byte written so far, taken as the buffer goes out; fd -1 sums nothing
    std::size_t capacity;  // of buffer, with fd -1
};

// Room for count more bytes in a memory writer; false (ENOMEM kept) when the heap refuses.
bool writer_room(file_writer *w, std::size_t count) {
    if (w->used + count <= w->capacity) return true;
    std::size_t wanted = w->capacity ? w->capacity : 4096;
    while (wanted < w->used + count)
        wanted *= 2;
    auto *grown = static_cast<std::uint8_t *>(mqtt3_mem_realloc(w->buffer, wanted));
    if (!grown) {
        w->error = ENOMEM;
        return false;
    }
    w->buffer = grown;
    w->capacity = wanted;
    return true;
}

bool write_fully(int fd, const std::uint8_t *bytes, std::size_t count, int *error) {
    while (count > 0) {
        const ssize_t written = ::write(fd, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            *error = errno;
            return false;
        }
        if (written == 0) {
            *error = EIO;  // a write that makes no progress would spin for ever
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}

void writer_flush(file_writer *w) {
    if (w->error || w->used == 0 || w->fd < 0) return;
    w->crc = kx_crc32c(w->crc, w->buffer, w->used);
    (void)write_fully(w->fd, w->buffer, w->used, &w->error);  // a failure is kept in w->error
    w->used = 0;
}

void put_bytes(file_writer *w, const void *data, std::size_t count) {
    if (w->error || count == 0) return;
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    if (w->fd < 0) {
        if (!writer_room(w, count)) return;
        std::memcpy(w->buffer + w->used, bytes, count);
        w->used += count;
        return;
    }
    if (w->used + count > io_buffer_size) writer_flush(w);
    if (w->error) return;
    if (count >= io_buffer_size) {
        w->crc = kx_crc32c(w->crc, bytes, count);
        (void)write_fully(w->fd, bytes, count, &w->error);  // kept in w->error
        return;
    }
    std::memcpy(w->buffer + w->used, bytes, count);
    w->used += count;
}

void put_u8(file_writer *w, std::uint8_t value) { put_bytes(w, &value, 1); }

void put_u16(file_writer *w, std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    put_bytes(w, bytes, sizeof(bytes));
}

void put_u32(file_writer *w, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                   static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    put_bytes(w, bytes, sizeof(bytes));
}

void put_u64(file_writer *w, std::uint64_t value) {
    put_u32(w, static_cast<std::uint32_t>(value >> 32));
    put_u32(w, static_cast<std::uint32_t>(value));
}

void put_store_id(file_writer *w, std::uint64_t id) {
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
    put_bytes(w, bytes, sizeof(bytes));
}

// A text of at most text_limit bytes, after its 16-bit length.
void put_text(file_writer *w, const char *text, std::size_t length) {
    put_u16(w, static_cast<std::uint16_t>(length));
    put_bytes(w, text, length);
}

void put_chunk_header(file_writer *w, std::uint16_t type, std::uint32_t length) {
    put_u16(w, type);
    put_u32(w, length);
}

const char *origin_of(const stored_message *stored) { return stored->origin_id ? stored->origin_id : ""; }

// The level-5 tail of a stored message: its expiry time and its properties, when it
// has either.
std::uint64_t msg_tail_size(const stored_message *stored) {
    if (stored->expires_at == 0 && stored->properties_len == 0) return 0;
    return 12 + std::uint64_t{stored->properties_len};
}

// A stored message whose chunk a restore would accept. Longer texts than a 16-bit
// length can carry come only from mount points in front of long topics; leaving such a
// message out (with everything that refers to it) keeps the rest of the file readable.
bool stored_saveable(const stored_message *stored) {
    const std::size_t origin_length = std::strlen(origin_of(stored));
    const std::size_t topic_length = stored->topic ? std::strlen(stored->topic) : 0;
    if (origin_length > text_limit || topic_length == 0 || topic_length > text_limit) return false;
    return 22 + std::uint64_t{origin_length} + topic_length + stored->payload_len + msg_tail_size(stored) <= UINT32_MAX;
}

// The identifier under which a persistent client's entries can be saved; null when it
// has none that a restore would accept.
const char *client_saveable_id(const client_context *context) {
    const char *id = context->core.id;
    if (!id || id[0] == '\0' || std::strlen(id) > text_limit) return nullptr;
    return id;
}

void write_msg_store(file_writer *w, const stored_message *stored) {
    const char *origin = origin_of(stored);
    const std::size_t origin_length = std::strlen(origin);
    const std::size_t topic_length = std::strlen(stored->topic);
    const std::uint64_t tail = msg_tail_size(stored);
    put_chunk_header(w, chunk_msg_store,
                     static_cast<std::uint32_t>(22 + origin_length + topic_length + stored->payload_len + tail));
    put_store_id(w, stored->store_id);
    put_text(w, origin, origin_length);
    put_u16(w, stored->origin_mid);
    put_u16(w, stored->mid);
    put_text(w, stored->topic, topic_length);
    put_u8(w, static_cast<std::uint8_t>(stored->qos));
    put_u8(w, stored->retain ? 1 : 0);
    put_u32(w, stored->payload_len);
    put_bytes(w, stored->payload, stored->payload_len);
    if (tail == 0) return;
    put_u64(w, static_cast<std::uint64_t>(stored->expires_at));
    put_u32(w, stored->properties_len);
    put_bytes(w, stored->properties, stored->properties_len);
}

void write_client_msg(file_writer *w, const char *id, const client_message *message) {
    const std::size_t id_length = std::strlen(id);
    const std::uint32_t tail = message->sub_id ? 4 : 0;
    put_chunk_header(w, chunk_client_msg, static_cast<std::uint32_t>(17 + id_length + tail));
    put_text(w, id, id_length);
    put_store_id(w, message->stored->store_id);
    put_u16(w, message->mid);
    put_u8(w, static_cast<std::uint8_t>(message->qos));
    put_u8(w, message->retain ? 1 : 0);
    put_u8(w, static_cast<std::uint8_t>(message->flow));
    put_u8(w, static_cast<std::uint8_t>(message->state));
    put_u8(w, message->dup ? 1 : 0);
    if (!tail) return;
    put_u32(w, message->sub_id);
}

// A level-5 session's level and expiry. The end of a session whose client is still
// connected is not known yet: a final save at shutdown counts its expiry from now, the
// moment the connection goes; an autosave leaves 0, and the restore counts from the
// start-up, so a crash after the save never ends the session early.
void write_session(file_writer *w, const char *id, const mqtt5_state *v5, bool connected, bool shutdown,
                   std::time_t now) {
    const std::size_t id_length = std::strlen(id);
    std::uint64_t ends_at = 0;
    if (v5->session_expiry != UINT32_MAX) {
        if (!connected) {
            ends_at = static_cast<std::uint64_t>(v5->session_ends_at);
        } else if (shutdown) {
            ends_at = static_cast<std::uint64_t>(now) + v5->session_expiry;
        }
    }
    put_chunk_header(w, chunk_session, static_cast<std::uint32_t>(2 + id_length + 13));
    put_text(w, id, id_length);
    put_u8(w, proto_mqtt5);
    put_u32(w, v5->session_expiry);
    put_u64(w, ends_at);
}

// Milliseconds of the wall clock: what a file keeps of a time that must outlast the run.
std::int64_t wall_clock_ms() {
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    return std::int64_t{clock.tv_sec} * 1000 + clock.tv_nsec / 1000000;
}

// The chunk of a pending will: what it goes out with, the user name its write access
// is checked for, and when it is due on the wall clock. 0 when the will cannot be
// saved (a mounted topic too long for the file goes out to nobody anyway).
std::uint64_t will_chunk_size(const client_context *context, std::size_t id_length) {
    const will_message *will = context->core.will;
    const char *user = context->core.user_name;
    const std::size_t topic_length = std::strlen(will->topic);
    if (topic_length == 0 || topic_length > text_limit || (user && std::strlen(user) > text_limit)) return 0;
    return 2 + std::uint64_t{id_length} + 8 + 3 + 4 + 2 + topic_length + 4 +
           static_cast<std::uint64_t>(will->payload_length) + 4 + will->properties_len + 1 +
           (user ? 2 + std::strlen(user) : 0);
}

void write_will(file_writer *w, const char *id, const client_context *context, std::int64_t now_ms,
                std::int64_t wall_ms) {
    const std::size_t id_length = std::strlen(id);
    const std::uint64_t size = will_chunk_size(context, id_length);
    if (size == 0 || size > UINT32_MAX) {
        mqtt3_log_write(log_warning,
                        "Warning: The will of client %.64s is too large for the persistence file; it is not saved.",
                        id);
        return;
    }
    const will_message *will = context->core.will;
    const std::int64_t due = wall_ms + std::max<std::int64_t>(0, context->v5->will_at - now_ms);
    const char *user = context->core.user_name;
    put_chunk_header(w, chunk_will, static_cast<std::uint32_t>(size));
    put_text(w, id, id_length);
    put_u64(w, static_cast<std::uint64_t>(due));
    put_u8(w, static_cast<std::uint8_t>(will->qos));
    put_u8(w, will->retain_flag ? 1 : 0);
    put_u8(w, will->has_expiry ? 1 : 0);
    put_u32(w, will->message_expiry);
    put_text(w, will->topic, std::strlen(will->topic));
    put_u32(w, static_cast<std::uint32_t>(will->payload_length));
    put_bytes(w, will->payload_data, static_cast<std::size_t>(will->payload_length));
    put_u32(w, will->properties_len);
    put_bytes(w, will->properties, will->properties_len);
    put_u8(w, user ? 1 : 0);
    if (user) put_text(w, user, std::strlen(user));
}

// Grows *block to hold at least needed elements of size bytes each; false when the
// heap refuses, the old block then still held.
bool grow_to(void **block, std::size_t *capacity, std::size_t needed, std::size_t size) {
    if (needed <= *capacity) return true;
    std::size_t wanted = *capacity ? *capacity : 16;
    while (wanted < needed)
        wanted *= 2;
    void *grown = mqtt3_mem_realloc(*block, wanted * size);
    if (!grown) return false;
    *block = grown;
    *capacity = wanted;
    return true;
}

// Writes each node of a walk: its subscriptions, then its retained message, both
// before its children. The frame is the length of the path of the list's parent, which
// stays in front of the path buffer while the list is walked (everything below it
// writes further on), and whether that path holds a wildcard level. Only the slots of
// topics are written: a restore files a retained message by its own topic, so the copy
// a wildcard level keeps (which may be older than the topic's own message, or outlive
// its clearing, once "#" has a level below it) would come back as the topic's message.
// The restore fills those slots again from the topics' messages.
struct save_visitor {
    struct frame {
        std::size_t parent_length;
        bool parent_wild;
    };
    static constexpr bool prunes = false;
    file_writer *w;
    heap_ptr<char> path;
    std::size_t path_capacity = 0;
    int result = rc_success;

    // One subscription of a client whose session outlives its connection. A member of a
    // shared group is written as "$share/<name>/<filter>" with sub_shared set, so the
    // restore rejoins the group rather than subscribing to the text.
    void write_sub(const sub_leaf *leaf, const char *filter, std::size_t filter_length, const char *share) {
        const client_context *context = leaf->context;
        if (!context || context->core.clean_session_flag || !context->core.id) return;
        const std::size_t id_length = std::strlen(context->core.id);
        const std::size_t share_length = share ? std::strlen(share) + 8 : 0;  // "$share/" and "/"
        const std::size_t length = share_length + filter_length;
        if (id_length > text_limit || length > text_limit) {
            mqtt3_log_write(log_warning,
                            "Warning: A subscription of client %.64s is too long for the persistence file; "
                            "it is not saved.",
                            context->core.id);
            return;
        }
        const std::uint8_t options = static_cast<std::uint8_t>(leaf->options | (share ? sub_shared : 0));
        const bool tail = options || leaf->identifier;
        put_chunk_header(w, chunk_sub, static_cast<std::uint32_t>(5 + id_length + length + (tail ? 5 : 0)));
        put_text(w, context->core.id, id_length);
        if (share) {
            put_u16(w, static_cast<std::uint16_t>(length));
            put_bytes(w, "$share/", 7);
            put_bytes(w, share, share_length - 8);
            put_bytes(w, "/", 1);
            put_bytes(w, filter, filter_length);
        } else {
            put_text(w, filter, filter_length);
        }
        put_u8(w, static_cast<std::uint8_t>(leaf->qos));
        if (tail) {
            put_u8(w, options);
            put_u32(w, leaf->identifier);
        }
    }

    walk_step enter(const sub_node *node, const frame &list, std::size_t, frame *below) {
        const std::size_t parent_length = list.parent_length;
        const bool wild = list.parent_wild || topic_has_wildcard(node->level);
        const std::size_t level_length = std::strlen(node->level);
        const std::size_t length = parent_length + (parent_length ? 1 : 0) + level_length;
        if (!grow_to(reinterpret_cast<void **>(path.out()), &path_capacity, length + 1, 1)) {
            result = rc_nomem;
            return walk_step::stop;
        }
        char *text = path.get();
        if (parent_length) text[parent_length] = '/';
        std::memcpy(text + length - level_length, node->level, level_length);
        text[length] = '\0';

        for (const sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
            write_sub(leaf, text, length, nullptr);
        }
        for (const sub_share_group *group = node->shared; group; group = group->next) {
            for (const sub_leaf *leaf = group->members; leaf; leaf = leaf->next) {
                write_sub(leaf, text, length, group->name);
            }
        }
        if (node->retained_msg && !wild && stored_saveable(node->retained_msg)) {
            put_chunk_header(w, chunk_retain, 8);
            put_store_id(w, node->retained_msg->store_id);
        }
        if (w->error) return walk_step::stop;  // the caller reports the write failure
        *below = {length, wild};
        return walk_step::descend;
    }
};

// Writes the subscriptions and retained messages of the tree below root, depth first
// with siblings in order. rc_nomem when the path cannot grow.
int write_tree(file_writer *w, const sub_node *root) {
    save_visitor visitor{w, heap_ptr<char>{}};
    (void)sub_tree_walk<const sub_node>(&root->children, {0, false}, visitor);  // a stop leaves its reason in result
    return visitor.result;
}

// Everything after the header: the configuration chunk, the store, the client lists
// and the tree. rc_nomem when the tree walk runs out of memory; write failures are
// left in w->error.
int write_body(file_writer *w, broker_db *db, bool shutdown) {
    put_chunk_header(w, chunk_cfg, 10);
    put_u8(w, shutdown ? 1 : 0);
    put_u8(w, store_id_width);
    put_store_id(w, db->store_serial);

    for (const stored_message *stored = db->store_head; stored && !w->error; stored = stored->next) {
        if (!stored_saveable(stored)) {
            mqtt3_log_write(log_warning,
                            "Warning: Message %" PRIu64 " is too large for the persistence file; it is not saved.",
                            stored->store_id);
            continue;
        }
        write_msg_store(w, stored);
    }

    const std::time_t now = std::time(nullptr);
    const std::int64_t now_ms = kx_clock_ms();
    const std::int64_t wall_ms = wall_clock_ms();
    for (int i = 0; i < db->client_slots && !w->error; i++) {
        const client_context *context = db->clients[i];
        if (!context || context->core.clean_session_flag) continue;
        // A bridge's level and session come from its configuration at each start.
        const bool level5 = context->v5 && kx_is_mqtt5(context) && !context->bridge;
        if (!level5 && !context->queued_messages) continue;
        const char *id = client_saveable_id(context);
        if (!id) {
            mqtt3_log_write(log_warning,
                            "Warning: The messages of client %.64s cannot be saved: its identifier does not fit the "
                            "persistence file.",
                            kx_client_id(context->core.id));
            continue;
        }
        if (level5) write_session(w, id, context->v5, context->core.socket_fd >= 0, shutdown, now);
        // Only a delayed will that waits for its time: a connected client's will has none
        // before its connection ends, which the shutdown does before the final save.
        if (level5 && context->core.will && context->v5->will_at) write_will(w, id, context, now_ms, wall_ms);
        for (const client_message *message = context->queued_messages; message; message = message->next) {
            if (!message->stored || !stored_saveable(message->stored)) continue;
            write_client_msg(w, id, message);
        }
    }
    if (w->error) return rc_success;

    return write_tree(w, &db->sub_root);
}

// The directory that holds path, so that the rename can be made durable.
void sync_parent_directory(const char *path) {
    const char *slash = std::strrchr(path, '/');
    heap_ptr<char> directory;
    const char *name = ".";
    if (slash) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        *directory.out() = static_cast<char *>(mqtt3_mem_malloc(length + 1));
        if (!directory.get()) return;
        std::memcpy(directory.get(), path, length);
        directory.get()[length] = '\0';
        name = directory.get();
    }
    const unique_fd fd(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) (void)::fsync(fd.get());  // best effort: the file itself is already safe on disk
}

// ---- restoring -------------------------------------------------------------------

enum read_result : int {
    rd_ok = 0,
    rd_short = 1,   // the file ended first
    rd_failed = 2,  // read() failed; errno in file_reader::error
};

// The checksum follows the reading a buffer at a time: crc covers the bytes before
// buffer[summed] of what was read, and is brought up to the reading position on request.
struct file_reader {
    int fd;
    std::uint8_t *buffer;
    std::size_t pos;
    std::size_t filled;
    std::uint64_t remaining;  // bytes of the file not consumed yet
    int error;
    std::uint64_t offset;  // bytes of the file consumed
    std::uint32_t crc;
    std::size_t summed;
};

// The checksum of every byte consumed so far.
std::uint32_t reader_crc(file_reader *r) {
    r->crc = kx_crc32c(r->crc, r->buffer + r->summed, r->pos - r->summed);
    r->summed = r->pos;
    return r->crc;
}

// Reads count bytes into out, or passes over them when out is null. rd_short leaves
// what the file held in front of out.
read_result read_exact(file_reader *r, void *out, std::uint64_t count) {
    auto *bytes = static_cast<std::uint8_t *>(out);
    while (count > 0) {
        if (r->pos == r->filled) {
            if (r->fd < 0) return rd_short;  // a reader of bytes in memory has them all, and sums none
            (void)reader_crc(r);             // the whole buffer was consumed: summed is at its end
            const ssize_t got = ::read(r->fd, r->buffer, io_buffer_size);
            if (got < 0) {
                if (errno == EINTR) continue;
                r->error = errno;
                return rd_failed;
            }
            if (got == 0) return rd_short;
            r->pos = 0;
            r->summed = 0;
            r->filled = static_cast<std::size_t>(got);
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, r->filled - r->pos));
        if (bytes) {
            std::memcpy(bytes, r->buffer + r->pos, take);
            bytes += take;
        }
        r->pos += take;
        count -= take;
        r->offset += take;
        r->remaining = r->remaining >= take ? r->remaining - take : 0;
    }
    return rd_ok;
}

// A file that ends early gets a system text too, so every short read reads alike.
void report_short_read(const file_reader *r, read_result result) {
    mqtt3_log_write(log_err, "Error: %s.", std::strerror(result == rd_failed ? r->error : ENODATA));
}

void report_corrupt() { mqtt3_log_write(log_err, "Error: Corrupt persistent database."); }
// The one line that says a file is damaged: where the reader found it, and how it knows.
void report_damage(const char *path, std::uint64_t offset, const char *reason) {
    mqtt3_log_write(log_err, "Error: The persistence file %s is damaged at offset %" PRIu64 " (%s).", path, offset,
                    reason);
}
void report_nomem() { mqtt3_log_write(log_err, "Error: Out of memory."); }
void report_store_corrupt() { mqtt3_log_write(log_err, "Error restoring persistent database, message store corrupt."); }

// The payload of one chunk: every field must lie inside it.
struct chunk_reader {
    file_reader *file;
    std::uint32_t left;
};

[[nodiscard]] int chunk_bytes(chunk_reader *c, void *out, std::size_t count) {
    if (count > c->left) {
        report_corrupt();
        return 1;
    }
    const read_result result = read_exact(c->file, out, count);
    if (result != rd_ok) {
        report_short_read(c->file, result);
        return 1;
    }
    c->left -= static_cast<std::uint32_t>(count);
    return 0;
}

[[nodiscard]] int chunk_u8(chunk_reader *c, std::uint8_t *value) { return chunk_bytes(c, value, 1); }

[[nodiscard]] int chunk_u16(chunk_reader *c, std::uint16_t *value) {
    std::uint8_t bytes[2];
    if (chunk_bytes(c, bytes, sizeof(bytes))) return 1;
    *value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
    return 0;
}

[[nodiscard]] int chunk_u32(chunk_reader *c, std::uint32_t *value) {
    std::uint8_t bytes[4];
    if (chunk_bytes(c, bytes, sizeof(bytes))) return 1;
    *value =
        (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    return 0;
}

[[nodiscard]] int chunk_store_id(chunk_reader *c, std::uint64_t *value) {
    std::uint8_t bytes[8];
    if (chunk_bytes(c, bytes, sizeof(bytes))) return 1;
    *value = 0;
    for (int i = 7; i >= 0; i--)
        *value = (*value << 8) | bytes[i];
    return 0;
}

// A text after its 16-bit length, into a new zero-terminated heap block. A save never
// writes a zero byte inside a text: one there would cut the text short in memory (an
// empty topic or client id), so the file is refused as corrupt.
[[nodiscard]] int chunk_text(chunk_reader *c, heap_ptr<char> *text, std::uint16_t *length_out) {
    std::uint16_t length = 0;
    if (chunk_u16(c, &length)) return 1;
    if (length > c->left) {
        report_corrupt();
        return 1;
    }
    *text->out() = static_cast<char *>(mqtt3_mem_malloc(std::size_t{length} + 1));
    if (!text->get()) {
        report_nomem();
        return 1;
    }
    if (chunk_bytes(c, text->get(), length)) return 1;
    if (std::memchr(text->get(), 0, length)) {
        report_corrupt();
        return 1;
    }
    text->get()[length] = '\0';
    if (length_out) *length_out = length;
    return 0;
}

// Store ids met during a restore, so that each reference is found without walking the
// whole store list. Open addressing over a power-of-two table.
struct store_index {
    stored_message **slots;
    std::size_t capacity;
    std::size_t count;
};

std::size_t index_home(std::uint64_t id, std::size_t capacity) {
    id ^= id >> 33;
    id *= 0xFF51AFD7ED558CCDull;
    id ^= id >> 33;
    return static_cast<std::size_t>(id) & (capacity - 1);
}

stored_message *index_find(const store_index *index, std::uint64_t id) {
    if (!index->capacity) return nullptr;
    for (std::size_t i = index_home(id, index->capacity);; i = (i + 1) & (index->capacity - 1)) {
        stored_message *stored = index->slots[i];
        if (!stored) return nullptr;
        if (stored->store_id == id) return stored;
    }
}

void index_place(stored_message **slots, std::size_t capacity, stored_message *stored) {
    std::size_t i = index_home(stored->store_id, capacity);
    while (slots[i])
        i = (i + 1) & (capacity - 1);
    slots[i] = stored;
}

// rc_nomem when the table cannot grow. The caller has checked that the id is new.
[[nodiscard]] int index_add(store_index *index, stored_message *stored) {
    if ((index->count + 1) * 2 > index->capacity) {
        const std::size_t capacity = index->capacity ? index->capacity * 2 : 64;
        auto *slots = static_cast<stored_message **>(mqtt3_mem_calloc(capacity, sizeof(stored_message *)));
        if (!slots) return rc_nomem;
        for (std::size_t i = 0; i < index->capacity; i++) {
            if (index->slots[i]) index_place(slots, capacity, index->slots[i]);
        }
        mqtt3_mem_free(index->slots);
        index->slots = slots;
        index->capacity = capacity;
    }
    index_place(index->slots, index->capacity, stored);
    index->count++;
    return rc_success;
}

struct restore_state {
    broker_db *db;
    store_index index;
    std::uint64_t highest_id;     // of the restored messages
    client_context *last_client;  // the chunks of one client come in a row
    std::uint32_t version;        // of the file: below 2 the bytes after the known fields are skipped
    std::time_t now;              // the start of the restore, for sessions whose countdown starts with it
    std::int64_t now_ms;          // the same moment on the monotonic clock
    std::int64_t wall_ms;         // and on the wall clock, in milliseconds
    bool journal;                 // reading the records of a journal frame, not a snapshot
    bool nested;                  // inside a session record, which holds only what a session has
};

// Whether the chunk holds a level-5 tail to read: only files of version 2 have them.
bool has_tail(const restore_state *state, const chunk_reader *c) { return state->version >= 2 && c->left > 0; }

[[nodiscard]] int chunk_u64(chunk_reader *c, std::uint64_t *value) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    if (chunk_u32(c, &high) || chunk_u32(c, &low)) return 1;
    *value = std::uint64_t{high} << 32 | low;
    return 0;
}

// A block of length bytes of forwarded properties as a publication gives them, into a
// new heap block in *out; nothing for length 0. The block is read behind room for its
// length, so that the packet reader checks it as it checks a received one.
[[nodiscard]] int restore_forwarded(chunk_reader *c, std::uint32_t length, std::uint8_t **out,
                                    std::uint32_t *out_length);

// A stored message's tail: its expiry time and its properties.
[[nodiscard]] int restore_msg_tail(chunk_reader *c, stored_message *stored) {
    std::uint64_t expires_at = 0;
    std::uint32_t length = 0;
    if (chunk_u64(c, &expires_at) || chunk_u32(c, &length)) return 1;
    if (expires_at > static_cast<std::uint64_t>(INT64_MAX) || length > c->left || (expires_at == 0 && length == 0)) {
        report_corrupt();
        return 1;
    }
    stored->expires_at = static_cast<std::time_t>(expires_at);
    return restore_forwarded(c, length, &stored->properties, &stored->properties_len);
}

[[nodiscard]] int restore_forwarded(chunk_reader *c, std::uint32_t length, std::uint8_t **out,
                                    std::uint32_t *out_length) {
    if (length == 0) return 0;
    if (length > c->left) {
        report_corrupt();
        return 1;
    }
    constexpr std::uint32_t room = 4;  // the most a length takes
    heap_ptr<std::uint8_t> block(static_cast<std::uint8_t *>(mqtt3_mem_malloc(room + std::size_t{length})));
    if (!block.get()) {
        report_nomem();
        return 1;
    }
    if (chunk_bytes(c, block.get() + room, length)) return 1;
    packet_buffer packet{};
    packet.buffer = block.get() + room - kx_vbi_size(length);
    packet.body_length = kx_vbi_size(length) + length;
    packet.packet_length = packet.body_length;
    kx_write_vbi(&packet, length);
    packet.pos = 0;
    mqtt5_properties props{};
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(&packet, pb_publish, &props, &reason, &rule) != rc_success ||
        (props.present & ~forwarded_props)) {
        report_corrupt();
        return 1;
    }
    auto *properties = static_cast<std::uint8_t *>(mqtt3_mem_malloc(length));
    if (!properties) {
        report_nomem();
        return 1;
    }
    std::memcpy(properties, block.get() + room, length);
    *out = properties;
    *out_length = length;
    return 0;
}

client_context *restore_client(restore_state *state, const char *id) {
    client_context *last = state->last_client;
    if (last && last->core.id && std::strcmp(last->core.id, id) == 0) return last;
    state->last_client = mqtt3_db_client_find_or_add(state->db, id);
    return state->last_client;
}

[[nodiscard]] int restore_cfg(restore_state *state, chunk_reader *c) {
    std::uint8_t shutdown = 0;
    std::uint8_t width = 0;
    if (chunk_u8(c, &shutdown) || chunk_u8(c, &width)) return 1;
    if (width != store_id_width) {
        mqtt3_log_write(log_err, "Error: Incompatible database configuration (dbid size is %d bytes, expected %d)",
                        width, store_id_width);
        return 1;
    }
    return chunk_store_id(c, &state->db->store_serial);
}

[[nodiscard]] int restore_msg_store(restore_state *state, chunk_reader *c) {
    std::uint64_t store_id = 0;
    heap_ptr<char> origin;
    std::uint16_t origin_mid = 0;
    std::uint16_t mid = 0;
    heap_ptr<char> topic;
    std::uint16_t topic_length = 0;
    std::uint8_t qos = 0;
    std::uint8_t retain = 0;
    std::uint32_t payload_len = 0;
    if (chunk_store_id(c, &store_id) || chunk_text(c, &origin, nullptr) || chunk_u16(c, &origin_mid) ||
        chunk_u16(c, &mid) || chunk_text(c, &topic, &topic_length)) {
        return 1;
    }
    if (topic_length == 0) {
        mqtt3_log_write(log_err, "Error: Invalid msg_store chunk when restoring persistent database.");
        return 1;
    }
    if (chunk_u8(c, &qos) || chunk_u8(c, &retain) || chunk_u32(c, &payload_len)) return 1;
    // Ids are unique and never 0 (0 would ask the store for a fresh one); a length
    // beyond the chunk is refused before anything is allocated for it.
    if (qos > 2 || store_id == 0 || index_find(&state->index, store_id) || payload_len > c->left) {
        report_corrupt();
        return 1;
    }
    heap_ptr<std::uint8_t> payload;
    if (payload_len > 0) {
        *payload.out() = static_cast<std::uint8_t *>(mqtt3_mem_malloc(payload_len));
        if (!payload.get()) {
            report_nomem();
            return 1;
        }
        if (chunk_bytes(c, payload.get(), payload_len)) return 1;
    }
    stored_message *stored = nullptr;
    if (mqtt3_db_message_store(state->db, origin.get(), origin_mid, topic.get(), qos, payload_len, payload.get(),
                               retain, &stored, store_id) != rc_success) {
        return 1;
    }
    stored->journaled = 1;
    // Stored, the message is the store's to free, also when its tail is refused.
    if (has_tail(state, c) && restore_msg_tail(c, stored)) return 1;
    if (index_add(&state->index, stored) != rc_success) {
        report_nomem();
        return 1;
    }
    if (store_id > state->highest_id) state->highest_id = store_id;
    return 0;
}

// A client identifier, never empty in a file.
[[nodiscard]] int chunk_client_id(chunk_reader *c, heap_ptr<char> *id) {
    std::uint16_t length = 0;
    if (chunk_text(c, id, &length)) return 1;
    if (length == 0) {
        report_corrupt();
        return 1;
    }
    return 0;
}

[[nodiscard]] int restore_client_msg(restore_state *state, chunk_reader *c) {
    heap_ptr<char> id;
    if (chunk_client_id(c, &id)) return 1;
    std::uint64_t store_id = 0;
    std::uint16_t mid = 0;
    std::uint8_t qos = 0;
    std::uint8_t retain = 0;
    std::uint8_t flow = 0;
    std::uint8_t state_byte = 0;
    std::uint8_t dup = 0;
    if (chunk_store_id(c, &store_id) || chunk_u16(c, &mid) || chunk_u8(c, &qos) || chunk_u8(c, &retain) ||
        chunk_u8(c, &flow) || chunk_u8(c, &state_byte) || chunk_u8(c, &dup)) {
        return 1;
    }
    std::uint32_t sub_id = 0;
    if (has_tail(state, c)) {
        if (chunk_u32(c, &sub_id)) return 1;
        if (sub_id == 0 || sub_id > max_identifier) {
            report_corrupt();
            return 1;
        }
    }
    if (qos > 2 || flow > flow_out || state_byte == ms_invalid || state_byte > ms_held) {
        report_corrupt();
        return 1;
    }
    stored_message *stored = index_find(&state->index, store_id);
    if (!stored) {
        report_store_corrupt();
        return 1;
    }
    client_context *context = restore_client(state, id.get());
    if (!context) {
        report_store_corrupt();
        return 1;
    }
    auto *message = static_cast<client_message *>(mqtt3_mem_calloc(1, sizeof(client_message)));
    if (!message) {
        report_nomem();
        return 1;
    }
    message->stored = stored;
    message->mid = mid;
    message->qos = qos;
    message->retain = retain ? 1 : 0;
    message->changed_at = 0;
    message->flow = static_cast<message_flow>(flow);
    message->state = static_cast<message_state>(state_byte);
    message->dup = dup ? 1 : 0;
    message->sub_id = sub_id;
    mqtt3_db_message_append(context, message);
    stored->use_count++;
    // New deliveries take identifiers past the restored ones, which came from an earlier
    // run's counter; the few that could still meet one are skipped as they come.
    if (message->flow == flow_out && mid > context->core.mid_counter) context->core.mid_counter = mid;
    return 0;
}

[[nodiscard]] int restore_retain(restore_state *state, chunk_reader *c) {
    std::uint64_t store_id = 0;
    if (chunk_store_id(c, &store_id)) return 1;
    stored_message *stored = index_find(&state->index, store_id);
    if (!stored) return 0;  // a retained slot whose message is gone is nothing to restore
    broker_db *db = state->db;
    // With no origin nothing is delivered; the walk only fills the retained slot.
    (void)mqtt3_sub_search(db, db->sub_root.children, nullptr, stored->topic, stored->qos, stored->retain, stored);
    return 0;
}

// A filter of no level below its top-level node ("///", "$SYS//") was never a client's:
// the tree would hang it on the top-level node itself, where nothing is delivered, and
// a save would write that node's name, which reads back as another filter or none.
bool filter_has_level(const char *filter) {
    const char *rest = std::strncmp(filter, "$SYS/", 5) == 0 ? filter + 5 : filter;
    return rest[std::strspn(rest, "/")] != '\0';
}

[[nodiscard]] int restore_sub(restore_state *state, chunk_reader *c) {
    heap_ptr<char> id;
    heap_ptr<char> topic;
    std::uint8_t qos = 0;
    if (chunk_text(c, &id, nullptr) || chunk_text(c, &topic, nullptr) || chunk_u8(c, &qos)) return 1;
    std::uint8_t options = 0;
    std::uint32_t identifier = 0;
    if (has_tail(state, c)) {
        if (chunk_u8(c, &options) || chunk_u32(c, &identifier)) return 1;
        if ((options & ~known_sub_options) || identifier > max_identifier || (options == 0 && identifier == 0)) {
            report_corrupt();
            return 1;
        }
    }
    if (qos > 2) {
        report_corrupt();
        return 1;
    }
    client_context *context = restore_client(state, id.get());
    if (!context) return 1;
    if (!filter_has_level(topic.get())) return 0;
    sub_node *root = state->db->sub_root.children;
    // Without options a subscription is one of 3.1 or 3.1.1, whose "$share/" text is
    // literal; with them, "$share/" always names a group.
    if (options == 0 && identifier == 0) return mqtt3_sub_add(context, topic.get(), qos, root) == rc_success ? 0 : 1;
    const bool shared = (options & sub_shared) != 0;
    if (shared != (std::strncmp(topic.get(), "$share/", 7) == 0)) {
        report_corrupt();
        return 1;
    }
    const int added = mqtt3_sub_add5(context, topic.get(), qos, static_cast<std::uint8_t>(options & ~sub_shared),
                                     identifier, root, nullptr);
    if (added == rc_invalid) {
        report_corrupt();
        return 1;
    }
    return added == rc_success ? 0 : 1;
}

// A level-5 session: its level and the expiry that ends it while its client stays away.
[[nodiscard]] int restore_session(restore_state *state, chunk_reader *c) {
    heap_ptr<char> id;
    std::uint16_t id_length = 0;
    std::uint8_t level = 0;
    std::uint32_t expiry = 0;
    std::uint64_t ends_at = 0;
    if (chunk_text(c, &id, &id_length) || chunk_u8(c, &level) || chunk_u32(c, &expiry) || chunk_u64(c, &ends_at)) {
        return 1;
    }
    if (id_length == 0 || level != proto_mqtt5 || ends_at > static_cast<std::uint64_t>(INT64_MAX) ||
        (expiry == UINT32_MAX && ends_at != 0)) {
        report_corrupt();
        return 1;
    }
    client_context *context = restore_client(state, id.get());
    if (!context) {
        report_nomem();
        return 1;
    }
    if (context->v5) {  // one session chunk for each client
        report_corrupt();
        return 1;
    }
    context->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
    if (!context->v5) {
        report_nomem();
        return 1;
    }
    context->protocol = proto_mqtt5;
    // The limits of a connection are its own: until the client is back, the defaults.
    context->v5->receive_maximum = UINT16_MAX;
    context->v5->request_problem = 1;
    context->v5->session_expiry = expiry;
    // The countdown of a session that was connected at an autosave starts now.
    if (expiry != UINT32_MAX) {
        context->v5->session_ends_at = ends_at ? static_cast<std::time_t>(ends_at) : state->now + expiry;
    }
    return 0;
}

// A pending will of a level-5 session, after its chunk_session: it goes out when it was
// due, at once when that passed while the broker was down, unless its client is back
// first. Its user name comes back with it, for the write check as it goes out.
[[nodiscard]] int restore_will(restore_state *state, chunk_reader *c) {
    heap_ptr<char> id;
    std::uint16_t id_length = 0;
    std::uint64_t due = 0;
    std::uint8_t qos = 0;
    std::uint8_t retain = 0;
    std::uint8_t has_expiry = 0;
    std::uint32_t expiry = 0;
    heap_ptr<char> topic;
    std::uint16_t topic_length = 0;
    std::uint32_t payload_length = 0;
    if (chunk_text(c, &id, &id_length) || chunk_u64(c, &due) || chunk_u8(c, &qos) || chunk_u8(c, &retain) ||
        chunk_u8(c, &has_expiry) || chunk_u32(c, &expiry) || chunk_text(c, &topic, &topic_length) ||
        chunk_u32(c, &payload_length)) {
        return 1;
    }
    // A will's payload is a string field of its CONNECT.
    if (id_length == 0 || topic_length == 0 || qos > 2 || retain > 1 || has_expiry > 1 ||
        due > static_cast<std::uint64_t>(INT64_MAX) || payload_length > text_limit || payload_length > c->left) {
        report_corrupt();
        return 1;
    }
    heap_ptr<std::uint8_t> payload(static_cast<std::uint8_t *>(mqtt3_mem_malloc(std::size_t{payload_length} + 1)));
    if (!payload.get()) {
        report_nomem();
        return 1;
    }
    if (chunk_bytes(c, payload.get(), payload_length)) return 1;
    payload.get()[payload_length] = 0;  // terminated, as a will read from a CONNECT is
    std::uint32_t properties_length = 0;
    heap_ptr<std::uint8_t> properties;
    std::uint32_t kept_length = 0;
    std::uint8_t has_user = 0;
    if (chunk_u32(c, &properties_length) || restore_forwarded(c, properties_length, properties.out(), &kept_length) ||
        chunk_u8(c, &has_user)) {
        return 1;
    }
    if (has_user > 1) {
        report_corrupt();
        return 1;
    }
    heap_ptr<char> user;
    if (has_user && chunk_text(c, &user, nullptr)) return 1;
    client_context *context = restore_client(state, id.get());
    if (!context) {
        report_nomem();
        return 1;
    }
    if (!context->v5 || context->core.will) {  // one will, behind its session
        report_corrupt();
        return 1;
    }
    auto *will = static_cast<will_message *>(mqtt3_mem_calloc(1, sizeof(will_message)));
    if (!will) {
        report_nomem();
        return 1;
    }
    will->topic = topic.release();
    will->payload_data = payload.release();
    will->payload_length = static_cast<std::int32_t>(payload_length);
    will->qos = qos;
    will->retain_flag = retain;
    will->properties = properties.release();
    will->properties_len = kept_length;
    will->has_expiry = has_expiry;
    will->message_expiry = expiry;
    context->core.will = will;
    if (user.get() && !context->core.user_name) context->core.user_name = user.release();
    const std::int64_t wait = std::max<std::int64_t>(0, static_cast<std::int64_t>(due) - state->wall_ms);
    kx_context_will_due(state->db, context, state->now_ms + wait);
    return 0;
}

[[nodiscard]] int restore_chunks(restore_state *state, file_reader *r);

// A journal's records beyond the snapshot's chunks: a session as it now is (its level-5
// state, its will and its whole message list, the chunks of a snapshot inside one
// record, so that it is replaced at once or not at all), entries appended to a session's
// list, a session that ended, and a subscription removed.
[[nodiscard]] int restore_journal_record(restore_state *state, chunk_reader *c, std::uint16_t type) {
    heap_ptr<char> id;
    if (chunk_client_id(c, &id)) return 1;
    broker_db *db = state->db;
    if (type == chunk_session_gone) {
        const int slot = mqtt3_client_index_find(db, id.get());
        if (slot < 0) return 0;  // never restored: nothing to end
        client_context *context = db->clients[slot];
        if (state->last_client == context) state->last_client = nullptr;
        context->core.clean_session_flag = 1;  // its subscriptions and messages go with it
        mqtt3_context_cleanup(db, context, true);
        mqtt3_context_release_slot(db, slot);
        return 0;
    }
    client_context *context = restore_client(state, id.get());
    if (!context) {
        report_nomem();
        return 1;
    }
    if (type == chunk_unsub) {
        heap_ptr<char> filter;
        std::uint8_t level5 = 0;
        if (chunk_text(c, &filter, nullptr) || chunk_u8(c, &level5)) return 1;
        sub_node *root = db->sub_root.children;
        if (level5) {
            bool existed = false;
            (void)mqtt3_sub_remove5(context, filter.get(), root, &existed);  // removing nothing is no damage
        } else {
            (void)mqtt3_sub_remove(context, filter.get(), root);
        }
        return 0;
    }
    if (type == chunk_session_record) {
        (void)mqtt3_db_client_messages_clear(context);  // never fails with a context
        mqtt3_will_free(&context->core.will);
        mqtt3_v5_free(&context->v5);
        context->protocol = proto_unknown;
    }
    // The record's own chunks, each inside it.
    KX_ASSERT(c->file->fd < 0);  // records come in frames held in memory
    if (state->nested) {
        report_corrupt();
        return 1;
    }
    const std::uint32_t length = c->left;
    file_reader inner = *c->file;
    inner.filled = inner.pos + length;
    inner.remaining = length;
    state->nested = true;
    const int rc = restore_chunks(state, &inner);
    state->nested = false;
    // Both readers share the memory of the frame: the outer one moves past the record.
    c->file->pos += length;
    c->file->remaining -= length;
    c->file->offset += length;
    c->left = 0;
    return rc;
}

// Applies one chunk of a known type; an unknown one is passed over with a warning.
[[nodiscard]] int restore_chunk(restore_state *state, chunk_reader *c, std::uint16_t type) {
    switch (type) {
        case chunk_cfg: return restore_cfg(state, c);
        case chunk_msg_store: return restore_msg_store(state, c);
        case chunk_client_msg: return restore_client_msg(state, c);
        case chunk_retain: return restore_retain(state, c);
        case chunk_sub: return restore_sub(state, c);
        case chunk_session:
            // Not a chunk of version 1: such a file passes over it, as it always did.
            if (state->version >= 2) return restore_session(state, c);
            break;
        case chunk_will:
            if (state->version >= 3) return restore_will(state, c);
            break;
        case chunk_session_record:
        case chunk_session_append:
        case chunk_session_gone:
        case chunk_unsub:
            if (state->journal) return restore_journal_record(state, c, type);
            break;
        default: break;
    }
    // A journal is read by the release that wrote it or a later one: a record it does not
    // know is damage, never something to pass over.
    if (state->journal) {
        report_corrupt();
        return 1;
    }
    mqtt3_log_write(log_warning, "Warning: Unsupported chunk \"%d\" in persistent database file. Ignoring.", type);
    return 0;
}

// Where a checked file is damaged: the first chunk that did not read when there was
// one, else where the reading found it. Always 1.
int report_checked_damage(const restore_state *state, std::uint64_t unread_at, std::uint64_t offset,
                          const char *reason) {
    report_damage(state->db->config->persistence_filepath, unread_at != no_offset ? unread_at : offset, reason);
    return 1;
}

// The end chunk at offset at, whose type and length were read: the journal generation,
// then the checksum of every byte before it, and nothing after. An older version never
// wrote one: there it means a damaged version field.
[[nodiscard]] int restore_end(restore_state *state, file_reader *r, std::uint64_t at, std::uint32_t length,
                              std::uint64_t unread_at) {
    if (state->version < file_version) {
        char reason[48];
        std::snprintf(reason, sizeof(reason), "an end chunk in a file of version %" PRIu32, state->version);
        report_damage(state->db->config->persistence_filepath, at, reason);
        return 1;
    }
    if (length != end_chunk_length)
        return report_checked_damage(state, unread_at, at, "an end chunk of the wrong length");
    std::uint8_t generation[8];
    read_result result = read_exact(r, generation, sizeof(generation));
    const std::uint32_t sum = reader_crc(r);
    std::uint8_t crc[4];
    if (result == rd_ok) result = read_exact(r, crc, sizeof(crc));
    if (result == rd_failed) {
        report_short_read(r, result);
        return 1;
    }
    // The length was checked against the file's size; a file that shrank since ends here.
    if (result == rd_short) return report_checked_damage(state, unread_at, at, "the file ends inside a chunk");
    const std::uint32_t stored =
        (std::uint32_t{crc[0]} << 24) | (std::uint32_t{crc[1]} << 16) | (std::uint32_t{crc[2]} << 8) | crc[3];
    if (stored != sum) return report_checked_damage(state, unread_at, at, "checksum mismatch");
    std::uint8_t extra = 0;
    result = read_exact(r, &extra, 1);
    if (result == rd_failed) {
        report_short_read(r, result);
        return 1;
    }
    if (result == rd_ok) return report_checked_damage(state, unread_at, r->offset - 1, "bytes after the end chunk");
    // Whole as it was written, yet a chunk was refused: its own line said why.
    if (unread_at != no_offset) return 1;
    std::uint64_t value = 0;
    for (const std::uint8_t byte : generation)
        value = value << 8 | byte;
    state->db->journal_generation = value;
    return 0;
}

// Reads the chunks after the header up to the end of the file. A file of an older
// version stops at the first chunk that does not read. A checked one goes on reading
// from there without applying anything more, so that its checksum tells damage apart
// from a record that was written so (the start-up stops either way).
[[nodiscard]] int restore_chunks(restore_state *state, file_reader *r) {
    // A journal frame's records end where the frame does, without an end chunk.
    const bool checked = state->version >= file_version && !state->journal;
    std::uint64_t unread_at = no_offset;
    for (;;) {
        const std::uint64_t at = r->offset;
        std::uint8_t head[6];
        read_result result = read_exact(r, head, sizeof(head));
        if (result == rd_failed) {
            report_short_read(r, result);
            return 1;
        }
        if (result == rd_short) {
            if (checked) {
                return report_checked_damage(
                    state, unread_at, at,
                    r->offset == at ? "the file ends without its end chunk" : "the file ends inside a chunk");
            }
            if (r->offset == at) return 0;
            // One stray byte after the last chunk of a file, as it always passed; never in a frame.
            if (r->offset - at < 2 && !state->journal) return 0;
            report_short_read(r, result);
            return 1;
        }
        const std::uint16_t type = static_cast<std::uint16_t>((head[0] << 8) | head[1]);
        const std::uint32_t length =
            (std::uint32_t{head[2]} << 24) | (std::uint32_t{head[3]} << 16) | (std::uint32_t{head[4]} << 8) | head[5];
        // A chunk longer than the rest of the file is a truncated file, whatever it holds.
        if (length > r->remaining) {
            if (checked) return report_checked_damage(state, unread_at, at, "the file ends inside a chunk");
            report_short_read(r, rd_short);
            return 1;
        }
        if (type == chunk_end) {
            if (!state->journal) return restore_end(state, r, at, length, unread_at);
            report_corrupt();
            return 1;
        }
        chunk_reader c{r, length};
        // Inside a session record only what a session has may stand.
        if (state->nested && type != chunk_session && type != chunk_will && type != chunk_client_msg) {
            report_corrupt();
            return 1;
        }
        if (unread_at == no_offset && restore_chunk(state, &c, type)) {
            if (!checked) return 1;
            unread_at = at;
        }
        // Bytes after the known fields belong to the chunk, not to the next one.
        if (c.left > 0) {
            result = read_exact(r, nullptr, c.left);
            if (result != rd_ok) {
                report_short_read(r, result);
                return 1;
            }
        }
    }
}

}  // namespace

int mqtt3_db_open(broker_config *config, broker_db *db) {
    if (!config || !db) return rc_invalid;
    if (!db->config) db->config = config;

    db->clients = static_cast<client_context **>(mqtt3_mem_calloc(1, sizeof(client_context *)));
    if (!db->clients) return rc_nomem;
    db->free_slots = static_cast<std::int32_t *>(mqtt3_mem_malloc(sizeof(std::int32_t)));
    if (!db->free_slots) return rc_nomem;
    db->ended_slots = static_cast<std::int32_t *>(mqtt3_mem_malloc(sizeof(std::int32_t)));
    if (!db->ended_slots) return rc_nomem;
    db->client_slots = 1;
    db->client_capacity = 1;
    db->free_slots[0] = 0;
    db->free_count = 1;

    db->sub_root = sub_node{};
    db->sub_root.level = root_level;
    sub_node **link = &db->sub_root.children;
    for (const char *level : {"", "/", "$SYS"}) {
        auto *node = static_cast<sub_node *>(mqtt3_mem_calloc(1, sizeof(sub_node)));
        if (node) node->level = mqtt3_mem_strdup(level);
        if (!node || !node->level) {
            mqtt3_mem_free(node);
            mqtt3_log_write(log_err, "Error: Out of memory.");
            return rc_nomem;
        }
        *link = node;
        link = &node->next;
    }

    if (config->persistence && config->persistence_filepath) {
        if (mqtt3_db_restore(db) != rc_success) {
            mqtt3_log_write(log_err, "Error: Unable to restore persistence file %s.", config->persistence_filepath);
            return rc_nomem;
        }
    }
    return rc_success;
}

namespace {

// A header that ends early: a file of ours that was cut, as far as its bytes go.
void report_short_header(const file_reader *r, read_result result, const std::uint8_t *header, const char *path) {
    report_short_read(r, result);
    const std::size_t got = static_cast<std::size_t>(r->offset);
    if (result == rd_short && std::memcmp(header, file_magic, std::min(got, sizeof(file_magic))) == 0) {
        report_damage(path, 0, "the file ends inside its header");
    }
}

// mqtt3_db_restore, which marks the file refused on any failure.
int restore_file(broker_db *db) {
    const char *path = db->config->persistence_filepath;

    // Only a missing file means a first start; any other failure would let the next
    // save replace a file that could not be read.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return rc_success;
        mqtt3_log_write(log_err, "Error: %s.", std::strerror(errno));
        return 1;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        mqtt3_log_write(log_err, "Error: %s.", std::strerror(errno));
        return 1;
    }
    if (S_ISDIR(info.st_mode)) {
        mqtt3_log_write(log_err, "Error: %s.", std::strerror(EISDIR));
        return 1;
    }
    if (!S_ISREG(info.st_mode)) {
        mqtt3_log_write(log_err, "Error: Unable to restore persistent database. Unrecognised file format.");
        return 1;
    }

    heap_ptr<std::uint8_t> buffer(static_cast<std::uint8_t *>(mqtt3_mem_malloc(io_buffer_size)));
    if (!buffer.get()) {
        report_nomem();
        return 1;
    }
    file_reader r{fd.get(), buffer.get(), 0, 0, static_cast<std::uint64_t>(info.st_size), 0, 0, 0, 0};

    std::uint8_t header[23];
    read_result result = read_exact(&r, header, sizeof(file_magic));
    if (result != rd_ok) {
        report_short_header(&r, result, header, path);
        return 1;
    }
    if (std::memcmp(header, file_magic, sizeof(file_magic)) != 0) {
        mqtt3_log_write(log_err, "Error: Unable to restore persistent database. Unrecognised file format.");
        return 1;
    }
    result = read_exact(&r, header + sizeof(file_magic), 8);
    if (result != rd_ok) {
        report_short_header(&r, result, header, path);
        return 1;
    }
    const std::uint32_t version = (std::uint32_t{header[19]} << 24) | (std::uint32_t{header[20]} << 16) |
                                  (std::uint32_t{header[21]} << 8) | header[22];
    if (version > file_version) {
        mqtt3_log_write(log_err, "Error: Unsupported persistent database format version %d (need version %d).",
                        static_cast<int>(version), static_cast<int>(file_version));
        return 1;
    }

    restore_state state{db, {}, 0, nullptr, version, std::time(nullptr), kx_clock_ms(), wall_clock_ms(), false, false};
    // The index also knows what the store held before, as a walk of the list would.
    int rc = 0;
    for (stored_message *stored = db->store_head; stored && rc == 0; stored = stored->next) {
        if (!index_find(&state.index, stored->store_id)) rc = index_add(&state.index, stored);
    }
    if (rc) {
        report_nomem();
    } else {
        rc = restore_chunks(&state, &r);
    }
    mqtt3_mem_free(state.index.slots);
    if (rc) return 1;
    // New messages must never take an id that a restored one already has.
    if (state.highest_id > db->store_serial) db->store_serial = state.highest_id;
    if (version < file_version) {
        mqtt3_log_write(
            log_warning,
            "Warning: The persistence file %s is of version %" PRIu32
            ", which has no checksum: damage to it cannot be detected. The next save writes version %" PRIu32
            ", which has one.",
            path, version, file_version);
    }
    return rc_success;
}

}  // namespace

int mqtt3_db_restore(broker_db *db) {
    KX_ASSERT(db && db->config && db->config->persistence_filepath);
    if (restore_file(db) == rc_success) return rc_success;
    db->persistence_refused = 1;
    return 1;
}

namespace {

// A save that fails names the file it could not write, or the broker's state is lost
// without a word of where.
void report_save_failure(const char *path, int error) {
    mqtt3_log_write(log_err, "Error: Unable to save in-memory database to %s: %s.", path, std::strerror(error));
}

// The file a save writes first, beside path; null when out of memory (logged).
char *make_temp_path(const char *path) {
    const std::size_t path_length = std::strlen(path);
    auto *temp_path = static_cast<char *>(mqtt3_mem_malloc(path_length + 5));
    if (!temp_path) {
        report_nomem();
        return nullptr;
    }
    std::memcpy(temp_path, path, path_length);
    std::memcpy(temp_path + path_length, ".tmp", 5);
    return temp_path;
}

int open_temp_file(const char *temp_path) {
    return ::open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

int mqtt3_db_check_writable(broker_db *db) {
    if (!db || !db->config || !db->config->persistence_filepath) return rc_invalid;
    const char *path = db->config->persistence_filepath;
    const heap_ptr<char> temp_path(make_temp_path(path));
    if (!temp_path.get()) return rc_nomem;
    const int fd = open_temp_file(temp_path.get());
    if (fd < 0) {
        report_save_failure(path, errno);
        return rc_nomem;
    }
    (void)::close(fd);
    (void)::unlink(temp_path.get());
    return rc_success;
}

int mqtt3_db_save(broker_db *db, bool clean_first, bool shutdown) {
    if (!db || !db->config || !db->config->persistence_filepath) return rc_invalid;
    const char *path = db->config->persistence_filepath;
    // What the file holds was never read back: a save would put this state in its place.
    if (db->persistence_refused) {
        mqtt3_log_write(log_err, "Error: The persistence file %s was refused at start-up; it is not overwritten.",
                        path);
        return rc_nomem;
    }
    mqtt3_log_write(log_info, "Saving in-memory database to %s.", path);

    if (clean_first) mqtt3_db_store_clean(db);
    // A snapshot with a journal opens the next generation; the journal of the previous
    // one stays until this snapshot is in place (journal.cpp tells why a crash anywhere
    // in between is safe).
    const bool journaled = kx_journal_on();

    // The new state goes to a file beside the old one and replaces it only once it is
    // complete on disk, so a failed save or a crash keeps the previous file.
    const heap_ptr<char> temp_path(make_temp_path(path));
    if (!temp_path.get()) return rc_nomem;
    heap_ptr<std::uint8_t> buffer(static_cast<std::uint8_t *>(mqtt3_mem_malloc(io_buffer_size)));
    if (!buffer.get()) {
        report_nomem();
        return rc_nomem;
    }

    unique_fd fd(open_temp_file(temp_path.get()));
    if (fd.get() < 0) {
        report_save_failure(path, errno);
        return rc_nomem;
    }
    file_writer w{fd.get(), buffer.get(), 0, 0, 0, io_buffer_size};
    // A leftover file of an earlier failed save keeps its old mode through O_CREAT.
    if (::fchmod(fd.get(), 0600) != 0) w.error = errno;

    if (journaled) db->journal_generation++;
    put_bytes(&w, file_magic, sizeof(file_magic));
    put_u32(&w, 0);
    put_u32(&w, file_version);
    const int rc = write_body(&w, db, shutdown);
    // The end chunk: the journal that goes with this file, and the sum of every byte
    // before the sum itself.
    put_chunk_header(&w, chunk_end, end_chunk_length);
    put_u64(&w, db->journal_generation);
    writer_flush(&w);
    put_u32(&w, w.crc);
    writer_flush(&w);
    if (!w.error && ::fsync(fd.get()) != 0) w.error = errno;
    if (!w.error && ::close(fd.release()) != 0) w.error = errno;
    if (!w.error && rc == rc_success && std::rename(temp_path.get(), path) != 0) w.error = errno;

    if (w.error || rc != rc_success) {
        if (w.error) {
            report_save_failure(path, w.error);
        } else {
            report_nomem();
        }
        (void)::unlink(temp_path.get());          // the previous file stays as it was
        if (journaled) db->journal_generation--;  // and so does its journal
        return rc_nomem;
    }
    sync_parent_directory(path);
    // A journal that follows this snapshot may name what it holds; only now that it is in
    // place, or a record of the old journal would name a message neither file holds.
    for (stored_message *stored = db->store_head; stored; stored = stored->next)
        stored->journaled = 1;
    if (journaled && kx_journal_restart(db) != 0) return rc_nomem;
    return rc_success;
}

client_context *mqtt3_db_client_find_or_add(broker_db *db, const char *id) {
    KX_ASSERT(db && id);
    if (const int slot = mqtt3_client_index_find(db, id); slot >= 0) return db->clients[slot];
    client_context *context = mqtt3_context_new(-1);
    if (!context) return nullptr;
    // A restored session outlives the missing connection until its client comes back.
    context->core.clean_session_flag = 0;
    context->journal_known = 1;
    context->core.id = mqtt3_mem_strdup(id);
    if (!context->core.id || mqtt3_context_place(db, context) < 0) {
        mqtt3_context_cleanup(nullptr, context, true);
        return nullptr;
    }
    return context;
}

// ---- journal records -----------------------------------------------------------------

namespace {

// A memory writer over the frame's block; frame_done gives the block back.
file_writer frame_writer(kx_frame *frame) {
    return file_writer{-1, frame->bytes, frame->used, frame->error, 0, frame->capacity};
}

void frame_done(kx_frame *frame, const file_writer &w) {
    frame->bytes = w.buffer;
    frame->used = w.used;
    frame->capacity = w.capacity;
    frame->error = w.error;
}

// A stored message goes into the journal once, before the first record that names it.
void put_stored_once(file_writer *w, stored_message *stored) {
    if (stored->journaled) return;
    write_msg_store(w, stored);
    if (!w->error) stored->journaled = 1;
}

// Patches the length of the chunk whose header starts at start, now that it is written.
void close_chunk(file_writer *w, std::size_t start) {
    if (w->error) return;
    const auto length = static_cast<std::uint32_t>(w->used - start - 6);
    for (int i = 0; i < 4; i++)
        w->buffer[start + 2 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
}

}  // namespace

void kx_persist_record_session(kx_frame *frame, client_context *context) {
    const char *id = client_saveable_id(context);
    if (!id) return;
    file_writer w = frame_writer(frame);
    for (const client_message *message = context->queued_messages; message; message = message->next) {
        if (message->stored && stored_saveable(message->stored)) put_stored_once(&w, message->stored);
    }
    const std::size_t start = w.used;
    put_chunk_header(&w, chunk_session_record, 0);
    put_text(&w, id, std::strlen(id));
    if (context->v5 && kx_is_mqtt5(context) && !context->bridge) {
        // As an autosave writes it: a connected session's countdown starts with the restore.
        write_session(&w, id, context->v5, context->core.socket_fd >= 0, false, std::time(nullptr));
        if (context->core.will && context->v5->will_at) write_will(&w, id, context, kx_clock_ms(), wall_clock_ms());
    }
    for (const client_message *message = context->queued_messages; message; message = message->next) {
        if (message->stored && stored_saveable(message->stored)) write_client_msg(&w, id, message);
    }
    close_chunk(&w, start);
    frame_done(frame, w);
    context->journal_known = 1;
}

void kx_persist_record_append(kx_frame *frame, client_context *context, const client_message *first) {
    const char *id = client_saveable_id(context);
    if (!id) return;
    file_writer w = frame_writer(frame);
    for (const client_message *message = first; message; message = message->next) {
        if (message->stored && stored_saveable(message->stored)) put_stored_once(&w, message->stored);
    }
    const std::size_t start = w.used;
    put_chunk_header(&w, chunk_session_append, 0);
    put_text(&w, id, std::strlen(id));
    for (const client_message *message = first; message; message = message->next) {
        if (message->stored && stored_saveable(message->stored)) write_client_msg(&w, id, message);
    }
    close_chunk(&w, start);
    frame_done(frame, w);
}

void kx_persist_record_gone(kx_frame *frame, const char *id) {
    const std::size_t length = std::strlen(id);
    if (length == 0 || length > text_limit) return;
    file_writer w = frame_writer(frame);
    put_chunk_header(&w, chunk_session_gone, static_cast<std::uint32_t>(2 + length));
    put_text(&w, id, length);
    frame_done(frame, w);
}

void kx_persist_record_sub(kx_frame *frame, const client_context *context, const char *filter, int qos,
                           std::uint8_t options, std::uint32_t identifier) {
    const char *id = client_saveable_id(context);
    const std::size_t length = std::strlen(filter);
    if (!id || length == 0 || length > text_limit) return;
    // A level-5 "$share/" filter joins a group, as the snapshot marks it.
    if (kx_is_mqtt5(context) && std::strncmp(filter, "$share/", 7) == 0) options |= sub_shared;
    const bool tail = options || identifier;
    const std::size_t id_length = std::strlen(id);
    file_writer w = frame_writer(frame);
    put_chunk_header(&w, chunk_sub, static_cast<std::uint32_t>(5 + id_length + length + (tail ? 5 : 0)));
    put_text(&w, id, id_length);
    put_text(&w, filter, length);
    put_u8(&w, static_cast<std::uint8_t>(qos));
    if (tail) {
        put_u8(&w, options);
        put_u32(&w, identifier);
    }
    frame_done(frame, w);
}

void kx_persist_record_unsub(kx_frame *frame, const client_context *context, const char *filter) {
    const char *id = client_saveable_id(context);
    const std::size_t length = std::strlen(filter);
    if (!id || length > text_limit) return;
    const std::size_t id_length = std::strlen(id);
    file_writer w = frame_writer(frame);
    put_chunk_header(&w, chunk_unsub, static_cast<std::uint32_t>(2 + id_length + 2 + length + 1));
    put_text(&w, id, id_length);
    put_text(&w, filter, length);
    put_u8(&w, kx_is_mqtt5(context) ? 1 : 0);
    frame_done(frame, w);
}

void kx_persist_record_retain(kx_frame *frame, stored_message *stored) {
    if (!stored_saveable(stored)) return;
    file_writer w = frame_writer(frame);
    put_stored_once(&w, stored);
    put_chunk_header(&w, chunk_retain, 8);
    put_store_id(&w, stored->store_id);
    frame_done(frame, w);
}

struct kx_replay {
    restore_state state;
};

kx_replay *kx_persist_replay_begin(broker_db *db) {
    auto *replay = static_cast<kx_replay *>(mqtt3_mem_calloc(1, sizeof(kx_replay)));
    if (!replay) {
        report_nomem();
        return nullptr;
    }
    replay->state = restore_state{
        db, {}, 0, nullptr, file_version, std::time(nullptr), kx_clock_ms(), wall_clock_ms(), true, false};
    for (stored_message *stored = db->store_head; stored; stored = stored->next) {
        if (!index_find(&replay->state.index, stored->store_id) &&
            index_add(&replay->state.index, stored) != rc_success) {
            report_nomem();
            kx_persist_replay_end(replay);
            return nullptr;
        }
    }
    return replay;
}

int kx_persist_replay_frame(kx_replay *replay, const std::uint8_t *bytes, std::size_t length) {
    file_reader r{-1, const_cast<std::uint8_t *>(bytes), 0, length, length, 0, 0, 0, 0};  // read only, summing nothing
    replay->state.last_client = nullptr;  // a frame's session may have ended in the one before
    const int rc = restore_chunks(&replay->state, &r);
    if (rc == 0 && replay->state.highest_id > replay->state.db->store_serial) {
        replay->state.db->store_serial = replay->state.highest_id;
    }
    return rc ? 1 : rc_success;
}

void kx_persist_replay_end(kx_replay *replay) {
    if (!replay) return;
    mqtt3_mem_free(replay->state.index.slots);
    mqtt3_mem_free(replay);
}
