// The persistence file: a restore of the input as start-up does it, then a save of
// what was restored and a restore of that save into a second broker state, which must
// hold the same retained message for every topic and whose own save must give the same
// bytes: what a restore accepts survives the round trip whole. A file of version 4 is
// accepted only whole, ending in its end chunk with the right checksum; and since
// nearly every change the fuzzer makes breaks that sum, an input that ends in an end
// chunk is tried again with its sum made right, so that the records behind the check
// are read as closely as those of the older versions.
// An input that begins as a journal does is replayed as the journal beside no
// snapshot, and what it replayed goes through the same round trip.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "broker.h"
#include "context.h"
#include "crc32c.h"
#include "database.h"
#include "journal.h"
#include "fuzz_common.h"
#include "memory.h"
#include "persist.h"
#include "subs.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logging(dest_stdout);
    return 0;
}

namespace {

// A broker state opened like start-up opens it and freed like shutdown frees it.
struct restored_broker {
    broker_config config{};
    broker_db db{};

    explicit restored_broker(const std::string &path) {
        config.persistence = true;
        config.persistence_filepath = const_cast<char *>(path.c_str());
        db.config = &config;
    }
    restored_broker(const restored_broker &) = delete;
    ~restored_broker() {
        for (int i = 0; i < db.client_slots; i++)
            mqtt3_context_cleanup(&db, db.clients[i], true);
        mqtt3_mem_free(db.clients);
        (void)mqtt3_db_free(&db);
    }
    int open() { return mqtt3_db_open(&config, &db); }
    // Start-up's replay of the journal beside the file; with persistence_sync none what
    // it replayed is saved into the file and the journal removed.
    int open_journal() {
        config.persistence_sync = ps_none;
        const int rc = kx_journal_open(&db);
        kx_journal_close();
        return rc;
    }
    void save_to(const std::string &path) {
        config.persistence_filepath = const_cast<char *>(path.c_str());
        if (mqtt3_db_save(&db, false, false) != rc_success) {
            std::fprintf(stderr, "persistence: a restored state could not be saved\n");
            std::abort();
        }
    }
};

std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::size_t header_size = 23;
constexpr std::size_t end_size = 18;  // the end chunk: type, length, generation, checksum

std::uint32_t be32_at(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether the file is of version 4 (what every save writes), and whether it ends in an
// end chunk whose checksum is right.
bool checked_version(const std::uint8_t *data, std::size_t size) {
    return size >= header_size && be32_at(data + 19) == 4;
}
bool sealed(const std::uint8_t *data, std::size_t size) {
    if (size < header_size + end_size) return false;
    const std::uint8_t *end = data + size - end_size;
    return end[0] == 0 && end[1] == chunk_end && be32_at(end + 2) == 12 &&
           be32_at(data + size - 4) == kx_crc32c(0, data, size - 4);
}

// A saved file as the state it holds: its header and configuration, each client's
// queue in order, and the message store, the retained messages and the subscriptions
// as sets. Of the end chunk only the generation counts: its checksum follows the order. The store is a list, newest
// first, that a restore rebuilds by prepending, and the tree's levels are made in the order the file names them, so a
// round trip may reorder those chunks without changing what the broker holds or does.
std::vector<std::string> state_of(const std::string &file) {
    std::vector<std::string> ordered{file.substr(0, header_size)};
    std::vector<std::string> sets;
    std::size_t pos = header_size;
    while (pos + 6 <= file.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(file[i])); };
        const std::uint32_t type = byte(pos) << 8 | byte(pos + 1);
        const std::uint32_t length = byte(pos + 2) << 24 | byte(pos + 3) << 16 | byte(pos + 4) << 8 | byte(pos + 5);
        std::string whole = file.substr(pos, 6 + std::size_t{length});
        if (type == chunk_end) whole.resize(std::min<std::size_t>(whole.size(), end_size - 4));
        // A pending will is due at a moment of the wall clock that each save works out
        // afresh from the monotonic clock: two saves a few milliseconds apart may differ
        // by one.
        if (type == chunk_will && whole.size() >= 8) {
            const std::size_t due_at = 8 + (std::size_t{byte(pos + 6)} << 8 | byte(pos + 7));
            if (due_at + 8 <= whole.size())
                std::fill(whole.begin() + long(due_at), whole.begin() + long(due_at + 8), 0);
        }
        const bool in_set = type == chunk_msg_store || type == chunk_retain || type == chunk_sub;
        (in_set ? sets : ordered).push_back(std::move(whole));
        pos += 6 + std::size_t{length};
    }
    if (pos != file.size()) ordered.push_back(file.substr(pos));  // a save never leaves such a tail
    // A save writes each topic's own retained message once (the copies on wildcard
    // levels are not written), so even a repeated chunk is a difference.
    std::sort(sets.begin(), sets.end());
    ordered.insert(ordered.end(), sets.begin(), sets.end());
    return ordered;
}

// The retained message each topic holds, as "path id" lines in order: what a new
// subscriber can be sent. Wildcard levels and what lies below them keep copies that no
// subscriber is sent, so they are left out. The walk keeps its own stack, since a topic
// of many levels makes a deep tree.
std::vector<std::string> topics_retained(const broker_db &db) {
    struct frame {
        const sub_node *node;
        std::string path;
    };
    std::vector<std::string> lines;
    std::vector<frame> stack;
    for (const sub_node *top = db.sub_root.children; top; top = top->next)
        stack.push_back({top, top->level});
    while (!stack.empty()) {
        frame f = std::move(stack.back());
        stack.pop_back();
        if (f.node->retained_msg) lines.push_back(f.path + " " + std::to_string(f.node->retained_msg->store_id));
        for (const sub_node *c = f.node->children; c; c = c->next) {
            if (!topic_has_wildcard(c->level)) stack.push_back({c, f.path + "/" + c->level});
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The round trip of one file; the process stops at the first difference.
void round_trip(const std::uint8_t *data, std::size_t size) {
    static const std::string input_path = fuzz::scratch_path("input.db");
    static const std::string first_path = fuzz::scratch_path("first.db");
    static const std::string second_path = fuzz::scratch_path("second.db");
    static const std::string journal_path = input_path + ".journal";
    static const std::uint8_t journal_magic[15] = {0x00, 0xB5, 0x00, 'k', 'e', 's', 't', 'r',
                                                   'e',  'l',  'i',  'x', ' ', 'j', 'l'};
    const bool journal = size >= sizeof(journal_magic) && std::equal(journal_magic, journal_magic + 15, data);
    std::remove(input_path.c_str());
    std::remove(journal_path.c_str());
    fuzz::write_file(journal ? journal_path : input_path, data, size);
    restored_broker first(input_path);
    if (first.open() != rc_success) return;
    if (journal) {
        if (first.open_journal() != 0) return;
        // The state it came up with was saved into the file: it must read back.
        if (std::ifstream(input_path).good()) {
            restored_broker again(input_path);
            if (again.open() != rc_success) {
                std::fprintf(stderr, "persistence: the save of a replayed journal does not restore\n");
                std::abort();
            }
        }
    } else if (checked_version(data, size) && !sealed(data, size)) {
        std::fprintf(stderr, "persistence: a file of version 4 without its end chunk or checksum restored\n");
        std::abort();
    }
    first.save_to(first_path);
    restored_broker second(first_path);
    if (second.open() != rc_success) {
        std::fprintf(stderr, "persistence: a saved file does not restore\n");
        std::abort();
    }
    if (second.db.store_count != first.db.store_count || second.db.store_serial != first.db.store_serial ||
        second.db.journal_generation != first.db.journal_generation) {
        std::fprintf(stderr, "persistence: the second restore holds %d messages up to id %llu, not %d up to %llu\n",
                     second.db.store_count, static_cast<unsigned long long>(second.db.store_serial),
                     first.db.store_count, static_cast<unsigned long long>(first.db.store_serial));
        std::abort();
    }
    if (topics_retained(second.db) != topics_retained(first.db)) {
        std::fprintf(stderr, "persistence: a topic's retained message changed on the round trip\n");
        std::abort();
    }
    second.save_to(second_path);
    if (state_of(file_bytes(first_path)) != state_of(file_bytes(second_path))) {
        std::fprintf(stderr, "persistence: the restored save differs from the save it was read from\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::uint32_t heap_start = mqtt3_mem_current();
    round_trip(data, size);
    // The same records behind a checksum that agrees.
    if (size >= header_size + end_size && data[size - end_size + 1] == chunk_end && !sealed(data, size)) {
        std::vector<std::uint8_t> resealed(data, data + size);
        const std::uint32_t sum = kx_crc32c(0, resealed.data(), size - 4);
        for (int i = 0; i < 4; i++)
            resealed[size - 4 + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
        round_trip(resealed.data(), size);
    }
    fuzz::check_heap(heap_start, "persistence");
    return 0;
}
