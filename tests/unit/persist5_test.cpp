// The persistence file of versions 2 to 4: what level-5 sessions keep (level, session
// expiry, subscription options and identifiers, message properties and expiry times,
// the subscription identifier of a queued delivery, a pending will), files of the
// earlier versions as they were, broken level-5 records refused, and the checksum and
// end chunk of version 4 that every save writes: every cut, flipped byte or tail of a
// saved file refused, and a refused file never overwritten.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "memory.h"
#include "persist.h"
#include "persist_broker.h"
#include "persist_v1_fixture.h"
#include "props_krex.h"
#include "subs.h"
#include "util_krex.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The left side is taken by value and moved out again, so a chain such as a + b + c grows one
// temporary instead of copying the whole prefix at each step.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that cannot be opened gives an empty vector and no error of its own.
bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream flushes and closes as the function returns, so a broker opened right after it reads
// the whole content.
void write_file(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// The casts keep the low 16 bits and drop the rest, so be16(0x12345) is 23 45. Callers must pass a
// value that fits; be32 and be64 split theirs first.
bytes be16(std::uint32_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
bytes be32(std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
bytes be64(std::uint64_t v) { return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v)); }
// Store ids are the numbers that stand lowest byte first in the file, so le64(1) is 01 followed by
// seven zeros, while lengths, mids and the level-5 fields are big-endian.
bytes le64(std::uint64_t v) {
    bytes out;
    for (int i = 0; i < 8; i++)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}
// A string as the file holds it: a two-byte length, then the characters without a terminating
// zero. text("c") is 00 01 'c', and an empty string is just 00 00.
bytes text(const std::string &s) { return be16(static_cast<std::uint32_t>(s.size())) + bytes(s.begin(), s.end()); }
// The four-byte length counts the payload alone, not the six bytes of type and length in front of
// it.
bytes chunk(std::uint16_t type, const bytes &payload) {
    return be16(type) + be32(static_cast<std::uint32_t>(payload.size())) + payload;
}
bytes header_of(std::uint8_t version) {
    // The magic starts with a zero byte, so its length cannot be measured as a C string: 3 bytes
    // and the 12 characters of the text make 15, and the literal's own terminating zero is left
    // behind. The eight bytes after it bring the header to 23.
    const char magic[] = "\x00\xB5\x00kestrelix db";
    return bytes(magic, magic + 15) + bytes{0, 0, 0, 0, 0, 0, 0, version};
}

// The chunks of a file after its header, the configuration chunk and the end chunk
// left out, sorted: what a broker holds, whatever order a save wrote it in.
std::vector<bytes> state_chunks(const bytes &file) {
    std::vector<bytes> chunks;
    std::size_t pos = 23;
    while (pos + 6 <= file.size()) {
        const std::uint32_t length = std::uint32_t{file[pos + 2]} << 24 | std::uint32_t{file[pos + 3]} << 16 |
                                     std::uint32_t{file[pos + 4]} << 8 | file[pos + 5];
        const std::uint16_t type = static_cast<std::uint16_t>(file[pos] << 8 | file[pos + 1]);
        if (type != chunk_cfg && type != chunk_end) {
            chunks.emplace_back(file.begin() + static_cast<long>(pos),
                                file.begin() + static_cast<long>(pos + 6 + length));
        }
        pos += 6 + length;
    }
    EXPECT_EQ(pos, file.size());
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

// The payloads of the chunks of one type, in file order.
std::vector<bytes> chunks_of_type(const bytes &file, std::uint16_t wanted) {
    // Unlike state_chunks this strips the six header bytes and keeps the order, so a caller can
    // index straight into the fields of a record.
    std::vector<bytes> out;
    for (std::size_t pos = 23; pos + 6 <= file.size();) {
        const std::uint32_t length = std::uint32_t{file[pos + 2]} << 24 | std::uint32_t{file[pos + 3]} << 16 |
                                     std::uint32_t{file[pos + 4]} << 8 | file[pos + 5];
        if ((file[pos] << 8 | file[pos + 1]) == wanted) {
            out.emplace_back(file.begin() + static_cast<long>(pos + 6),
                             file.begin() + static_cast<long>(pos + 6 + length));
        }
        pos += 6 + length;
    }
    return out;
}

// A disconnected level-5 session.
client_context *session5(test_broker &b, const char *id, std::uint32_t expiry, std::time_t ends_at) {
    client_context *context = mqtt3_db_client_find_or_add(&b.db, id);
    // A new context has no level-5 state. A second call with the same id would find the first
    // one's state here and fail, before the pointer to it is overwritten.
    EXPECT_EQ(context->v5, nullptr);
    context->protocol = proto_mqtt5;
    context->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
    // The two times are set apart from each other so that a test can give a session whose
    // countdown is already partly used up. UINT32_MAX as expiry means that it does not end, and a
    // deadline of 0 means that none is set.
    context->v5->session_expiry = expiry;
    context->v5->session_ends_at = ends_at;
    return context;
}

// Goes down one level per name, searching the siblings at each. A missing level makes the node
// null, and the null is carried through the remaining names, so callers test the result once.
// Starting from sub_root.children, the home of ordinary topics, {"a", "+"} finds the node of the
// filter a/+.
const sub_node *child_at(const sub_node *node, std::initializer_list<const char *> levels) {
    for (const char *level : levels) {
        const sub_node *c = node ? node->children : nullptr;
        while (c && std::strcmp(c->level, level) != 0)
            c = c->next;
        node = c;
    }
    return node;
}

// Null stands both for a missing node and for a node without plain subscribers; members of shared
// groups hang elsewhere on the node and are not found here.
const sub_leaf *leaf_at(const sub_node *node, std::initializer_list<const char *> levels) {
    node = child_at(node, levels);
    return node ? node->subscribers : nullptr;
}

class persist5_test : public persist_dir_test {};

// The forwarded properties of a publication: payload format 1, a content type and a
// user property, as a level-5 publisher sends them.
const bytes forwarded_block = bytes{prop_payload_format, 1, prop_content_type} + text("text/plain") +
                              bytes{prop_user_property} + text("k") + text("v");

TEST_F(persist5_test, a_file_of_version_1_restores_as_before_and_saves_the_same_records_as_version_4) {
    const bytes fixture(std::begin(persist_v1_fixture), std::end(persist_v1_fixture));
    write_file(path_, fixture);
    {
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        EXPECT_EQ(b.db.store_count, 22);
        const client_context *fx1 = b.client("fx1");
        const client_context *fx2 = b.client("fx2");
        ASSERT_TRUE(fx1 && fx2);
        // Sessions of that version know no level: they count as 3.1 until their client is back.
        EXPECT_EQ(fx1->protocol, proto_unknown);
        EXPECT_EQ(fx1->v5, nullptr);
        ASSERT_EQ(fx1->queued_count, 3);
        const client_message *m = fx1->queued_messages;
        EXPECT_EQ(std::string(m->stored->topic), "a/b");
        EXPECT_EQ(m->state, ms_publish1_due);
        EXPECT_EQ(m->sub_id, 0u);
        EXPECT_EQ(m->next->next->state, ms_publish2_due);
        EXPECT_EQ(std::string(m->next->next->stored->topic), "a/c");
        EXPECT_EQ(fx2->queued_count, 1);
        EXPECT_EQ(m->stored->properties, nullptr);
        EXPECT_EQ(m->stored->expires_at, 0);
        const sub_leaf *leaf = leaf_at(b.db.sub_root.children, {"a", "#"});
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(leaf->qos, 2);
        EXPECT_EQ(leaf->options, 0);
        EXPECT_EQ(leaf->identifier, 0u);
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    }
    // The same records, in the checked version.
    const bytes saved = read_file(path_);
    ASSERT_GE(saved.size(), 23u);
    EXPECT_EQ(bytes(saved.begin(), saved.begin() + 23), header_of(4));
    EXPECT_EQ(state_chunks(saved), state_chunks(fixture));
}

TEST_F(persist5_test, level_5_sessions_keep_every_field_across_a_save_and_a_restore) {
    const std::time_t now = std::time(nullptr);
    {
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        client_context *c5 = session5(b, "c5", 120, now + 50);
        (void)session5(b, "forever", UINT32_MAX, 0);  // no messages, no subscriptions: kept all the same
        // A bridge's own level-5 state comes from its configuration, not from the file.
        static bridge_config bridge{};
        session5(b, "bridge", 0xFFFFFFFF, 0)->bridge = &bridge;
        client_context *old = mqtt3_db_client_find_or_add(&b.db, "old");
        stored_message *stored = nullptr;
        ASSERT_EQ(mqtt3_db_message_store(&b.db, "pub", 3, "a/b", 1, 2, "hi", 0, &stored, 0), rc_success);
        stored->properties = static_cast<std::uint8_t *>(mqtt3_mem_malloc(forwarded_block.size()));
        std::memcpy(stored->properties, forwarded_block.data(), forwarded_block.size());
        stored->properties_len = static_cast<std::uint32_t>(forwarded_block.size());
        stored->expires_at = now + 300;
        stored_message *expiring = nullptr;
        ASSERT_EQ(mqtt3_db_message_store(&b.db, "pub", 4, "a/c", 0, 1, "x", 0, &expiring, 0), rc_success);
        expiring->expires_at = now + 9;
        ASSERT_EQ(mqtt3_db_message_insert(c5, 1, flow_out, 1, false, stored, 268435455), rc_success);
        ASSERT_EQ(mqtt3_db_message_insert(c5, 0, flow_out, 0, false, expiring, 0), rc_success);
        ASSERT_EQ(mqtt3_db_message_insert(old, 2, flow_out, 1, false, stored), rc_success);
        sub_node *root = b.db.sub_root.children;
        ASSERT_EQ(mqtt3_sub_add5(c5, "a/+", 1, so_no_local | so_retain_as_published, 268435455, root, nullptr),
                  rc_success);
        ASSERT_EQ(mqtt3_sub_add5(c5, "z", 2, 0, 1, root, nullptr), rc_success);
        ASSERT_EQ(mqtt3_sub_add5(c5, "$share/g/a/+", 1, so_retain_as_published, 0, root, nullptr), rc_success);
        ASSERT_EQ(mqtt3_sub_add5(c5, "$share/h/z", 2, 0, 0, root, nullptr), rc_success);
        ASSERT_EQ(mqtt3_sub_add(old, "a/+", 0, root), rc_success);
        ASSERT_EQ(mqtt3_sub_add(old, "$share/g/z", 0, root), rc_success);  // a 3.1.1 client's literal filter
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    }
    const bytes saved = read_file(path_);
    EXPECT_EQ(bytes(saved.begin(), saved.begin() + 23), header_of(4));
    {
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        const client_context *c5 = b.client("c5");
        ASSERT_NE(c5, nullptr);
        EXPECT_EQ(c5->protocol, proto_mqtt5);
        ASSERT_NE(c5->v5, nullptr);
        EXPECT_EQ(c5->v5->session_expiry, 120u);
        EXPECT_EQ(c5->v5->session_ends_at, now + 50);    // the deadline it had, not a new one
        EXPECT_EQ(c5->v5->receive_maximum, UINT16_MAX);  // the defaults until the client is back
        EXPECT_EQ(b.client("bridge"), nullptr);
        const client_context *forever = b.client("forever");
        ASSERT_TRUE(forever && forever->v5);
        EXPECT_EQ(forever->v5->session_expiry, UINT32_MAX);
        EXPECT_EQ(forever->v5->session_ends_at, 0);
        const client_context *old = b.client("old");
        ASSERT_NE(old, nullptr);
        EXPECT_EQ(old->v5, nullptr);
        EXPECT_EQ(old->protocol, proto_unknown);

        ASSERT_EQ(c5->queued_count, 2);
        const client_message *first = c5->queued_messages;
        EXPECT_EQ(first->sub_id, 268435455u);
        EXPECT_EQ(first->next->sub_id, 0u);
        EXPECT_EQ(old->queued_messages->sub_id, 0u);
        const stored_message *stored = first->stored;
        EXPECT_EQ(stored, old->queued_messages->stored);  // still one message with two holders
        EXPECT_EQ(stored->expires_at, now + 300);
        ASSERT_EQ(stored->properties_len, forwarded_block.size());
        EXPECT_EQ(bytes(stored->properties, stored->properties + stored->properties_len), forwarded_block);
        EXPECT_EQ(first->next->stored->expires_at, now + 9);
        EXPECT_EQ(first->next->stored->properties, nullptr);

        const sub_leaf *plus = leaf_at(b.db.sub_root.children, {"a", "+"});
        ASSERT_TRUE(plus && plus->next);
        EXPECT_EQ(plus->context, c5);
        EXPECT_EQ(plus->options, so_no_local | so_retain_as_published);
        EXPECT_EQ(plus->identifier, 268435455u);
        EXPECT_EQ(plus->next->options, 0);
        EXPECT_EQ(plus->next->identifier, 0u);
        const sub_leaf *z = leaf_at(b.db.sub_root.children, {"z"});
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->options, 0);
        EXPECT_EQ(z->identifier, 1u);
        // The shared groups come back as groups on their filters' nodes, the literal
        // "$share/" text of the 3.1.1 client as its own filter.
        const sub_node *plus_node = child_at(b.db.sub_root.children, {"a", "+"});
        ASSERT_TRUE(plus_node && plus_node->shared);
        EXPECT_STREQ(plus_node->shared->name, "g");
        ASSERT_TRUE(plus_node->shared->members);
        EXPECT_EQ(plus_node->shared->members->context, c5);
        EXPECT_EQ(plus_node->shared->members->options, so_retain_as_published);
        const sub_node *z_node = child_at(b.db.sub_root.children, {"z"});
        ASSERT_TRUE(z_node && z_node->shared && z_node->shared->members);
        EXPECT_STREQ(z_node->shared->name, "h");
        EXPECT_EQ(z_node->shared->members->qos, 2);
        const sub_leaf *literal = leaf_at(b.db.sub_root.children, {"$share", "g", "z"});
        ASSERT_NE(literal, nullptr);
        EXPECT_EQ(literal->context, old);
        // What came back saves as it was read.
        std::string again = dir_ + "/again.db";
        b.config.persistence_filepath = again.data();
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
        EXPECT_EQ(state_chunks(read_file(again)), state_chunks(saved));
        b.config.persistence_filepath = path_.data();
    }
}

// A session whose client is connected at the save has no deadline yet: a final save
// starts the countdown at the shutdown, an autosave leaves it to the restore, since
// the broker may run on long after it.
TEST_F(persist5_test, a_connected_session_counts_from_the_shutdown_or_from_the_restore) {
    for (const bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "final save" : "autosave");
        const std::time_t before = std::time(nullptr);
        // The broker restores whatever lies at the path, so the session of the first round would
        // otherwise turn up in the second.
        std::filesystem::remove(path_);
        {
            test_broker b(path_);
            ASSERT_EQ(b.open(), rc_success);
            client_context *live = session5(b, "live", 60, 0);
            // An open descriptor is what marks the session as connected; a context from session5
            // has none, which is why the other test counts as disconnected.
            live->core.socket_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // stands for its connection
            ASSERT_GE(live->core.socket_fd, 0);
            ASSERT_EQ(mqtt3_db_save(&b.db, false, shutdown), rc_success);
        }
        const std::vector<bytes> sessions = chunks_of_type(read_file(path_), chunk_session);
        ASSERT_EQ(sessions.size(), 1u);
        const bytes &s = sessions[0];
        // 19 bytes: the id with its length (2 + 4), the level (1), the expiry (4) and the deadline
        // (8).
        ASSERT_EQ(s.size(), 2 + 4 + 1 + 4 + 8u);
        EXPECT_EQ(bytes(s.begin(), s.begin() + 11), text("live") + bytes{5} + be32(60));
        std::uint64_t ends_at = 0;
        for (std::size_t i = 11; i < 19; i++)
            ends_at = ends_at << 8 | s[i];
        if (shutdown) {
            // The clock may tick between the calls, so the deadline is held between two readings
            // taken before and after, each plus the 60 seconds.
            EXPECT_GE(ends_at, static_cast<std::uint64_t>(before + 60));
            EXPECT_LE(ends_at, static_cast<std::uint64_t>(std::time(nullptr) + 60));
        } else {
            EXPECT_EQ(ends_at, 0u);
        }
        // Both rounds end with the same check. After a final save the deadline comes from the
        // file, after an autosave the restore sets it, and both fall into the same window here.
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        const client_context *live = b.client("live");
        ASSERT_TRUE(live && live->v5);
        EXPECT_GE(live->v5->session_ends_at, before + 60);
        EXPECT_LE(live->v5->session_ends_at, std::time(nullptr) + 60);
    }
}

TEST_F(persist5_test, broken_level_5_records_are_refused_as_corrupt_and_version_1_skips_them) {
    // Flag 0, ids of 8 bytes, last store id 1: a valid start, so that a refusal can come only from
    // the records after it.
    const bytes cfg = chunk(chunk_cfg, bytes{0, 8} + le64(1));
    // Each builder makes a record that is valid in version 1 and appends the given tail. This one
    // has id 1, no origin, topic "t", QoS 1 and payload "x", 24 bytes before the tail.
    const auto stored = [](const bytes &tail) {
        return chunk(chunk_msg_store,
                     le64(1) + text("") + be16(0) + be16(0) + text("t") + bytes{1, 0} + be32(1) + bytes{'x'} + tail);
    };
    // The stored message comes first because a delivery that names an unknown store id is refused
    // for that reason alone, and the tail would go untested.
    const auto queued = [&](const bytes &tail) {
        return stored({}) + chunk(chunk_client_msg, text("c") + le64(1) + be16(7) + bytes{1, 0, 1, 3, 0} + tail);
    };
    const auto sub = [](const bytes &tail) { return chunk(chunk_sub, text("c") + text("t") + bytes{1} + tail); };
    const auto session = [](const std::string &id, std::uint8_t level, std::uint32_t expiry, std::uint64_t ends) {
        return chunk(chunk_session, text(id) + bytes{level} + be32(expiry) + be64(ends));
    };
    // A topic alias holds for one connection, so it has no place among the properties kept for
    // forwarding.
    const bytes alias_block = bytes{prop_topic_alias, 0, 1};
    struct row {
        const char *name;
        bytes records;
    };
    // A message tail is an eight-byte expiry, a four-byte length and the properties. One row
    // claims 40 bytes where the block has 22. Tails of nothing but zeros are refused too: a record
    // with nothing to add comes without one. 268435456 is one past the largest identifier, and
    // UINT64_MAX does not fit a signed time.
    const row rows[] = {
        {"message tail that is empty", stored(be64(0) + be32(0))},
        {"message tail cut in its expiry", stored(be32(1))},
        {"properties longer than the chunk", stored(be64(5) + be32(40) + forwarded_block)},
        {"a property that is not forwarded", stored(be64(0) + be32(3) + alias_block)},
        {"a property cut short", stored(be64(0) + be32(2) + bytes{prop_content_type, 0})},
        {"a property given twice", stored(be64(0) + be32(4) + bytes{1, 0, 1, 1})},
        {"an expiry past any time", stored(be64(UINT64_MAX) + be32(0))},
        {"subscription identifier 0 on a delivery", queued(be32(0))},
        {"subscription identifier too large on a delivery", queued(be32(268435456))},
        {"unknown subscription option", sub(bytes{0x10} + be32(0))},
        {"subscription tail of nothing", sub(bytes{0} + be32(0))},
        {"subscription identifier too large", sub(bytes{0} + be32(268435456))},
        {"session of level 4", session("c", 4, 10, 0)},
        {"session without identifier", session("", 5, 10, 0)},
        {"session that never ends with a deadline", session("c", 5, UINT32_MAX, 99)},
        {"session chunk cut short", chunk(chunk_session, text("c") + bytes{5} + be32(10))},
        {"session given twice", session("c", 5, 10, 0) + session("c", 5, 10, 0)},
    };
    const std::string corrupt =
        "Error: Corrupt persistent database.\nError: Unable to restore persistence file " + path_ + ".\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path_, header_of(2) + cfg + r.records);
        {
            test_broker b(path_);
            // Only one capture of stderr can run at a time, so each must be fetched before the
            // next one starts.
            testing::internal::CaptureStderr();
            EXPECT_EQ(b.open(), rc_nomem);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), corrupt);
        }
        // A file of version 1 knows none of it: the tails are skipped and the session
        // chunk is passed over as an unknown one.
        write_file(path_, header_of(1) + cfg + r.records);
        test_broker b(path_);
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.open(), rc_success);
        (void)testing::internal::GetCapturedStderr();
        for (const stored_message *m = b.db.store_head; m; m = m->next) {
            EXPECT_EQ(m->properties, nullptr);
            EXPECT_EQ(m->expires_at, 0);
        }
        // Rows with a lone message or session chunk leave no client c in version 1, so the check
        // applies where a delivery or a subscription made one.
        if (const client_context *c = b.client("c")) {
            EXPECT_EQ(c->v5, nullptr);
            if (c->queued_messages) {
                EXPECT_EQ(c->queued_messages->sub_id, 0u);
            }
        }
    }
}

// A pending will with everything a will has: a retained QoS 2 payload with a zero byte,
// forwarded properties, a message expiry and the user name its write access is checked
// for.
will_message *full_will(const char *topic) {
    auto *will = static_cast<will_message *>(mqtt3_mem_calloc(1, sizeof(will_message)));
    will->topic = mqtt3_mem_strdup(topic);
    will->payload_data = static_cast<std::uint8_t *>(mqtt3_mem_malloc(4));
    std::memcpy(will->payload_data, "a\0b", 4);
    will->payload_length = 3;
    will->qos = 2;
    will->retain_flag = 1;
    will->properties = static_cast<std::uint8_t *>(mqtt3_mem_malloc(forwarded_block.size()));
    std::memcpy(will->properties, forwarded_block.data(), forwarded_block.size());
    will->properties_len = static_cast<std::uint32_t>(forwarded_block.size());
    will->has_expiry = 1;
    will->message_expiry = 30;
    return will;
}

// A delayed will keeps its time on the wall clock across a restart: one due in five
// seconds is due five seconds after the restore, one whose time passed is due at once.
TEST_F(persist5_test, a_pending_will_comes_back_with_its_due_time) {
    {
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        client_context *soon = session5(b, "soon", 600, 0);
        soon->core.will = full_will("w/soon");
        soon->core.user_name = mqtt3_mem_strdup("alice");
        kx_context_will_due(&b.db, soon, kx_clock_ms() + 5000);
        client_context *over = session5(b, "over", 600, 0);
        over->core.will = full_will("w/over");
        kx_context_will_due(&b.db, over, kx_clock_ms() - 60000);
        // A will without a time, as a connected client has until its connection ends: not saved.
        client_context *live = session5(b, "live", 600, 0);
        live->core.will = full_will("w/live");
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    }
    const bytes saved = read_file(path_);
    EXPECT_EQ(chunks_of_type(saved, chunk_will).size(), 2u);
    {
        test_broker b(path_);
        const std::int64_t before = kx_clock_ms();
        ASSERT_EQ(b.open(), rc_success);
        const client_context *soon = b.client("soon");
        ASSERT_TRUE(soon && soon->v5 && soon->core.will);
        const will_message *will = soon->core.will;
        EXPECT_STREQ(will->topic, "w/soon");
        ASSERT_EQ(will->payload_length, 3);
        EXPECT_EQ(bytes(will->payload_data, will->payload_data + 3), (bytes{'a', 0, 'b'}));
        EXPECT_EQ(will->qos, 2);
        EXPECT_EQ(will->retain_flag, 1);
        EXPECT_EQ(bytes(will->properties, will->properties + will->properties_len), forwarded_block);
        EXPECT_EQ(will->has_expiry, 1);
        EXPECT_EQ(will->message_expiry, 30u);
        EXPECT_STREQ(soon->core.user_name, "alice");
        EXPECT_GE(soon->v5->will_at, before + 4900);
        EXPECT_LE(soon->v5->will_at, kx_clock_ms() + 5000);
        const client_context *over = b.client("over");
        ASSERT_TRUE(over && over->core.will);
        EXPECT_EQ(over->core.user_name, nullptr);
        EXPECT_LE(over->v5->will_at, kx_clock_ms());
        EXPECT_EQ(b.db.next_will_at, over->v5->will_at);  // the loop wakes for the earliest
        EXPECT_EQ(b.client("live")->core.will, nullptr);
        // Once the wills are gone, so are their chunks.
        mqtt3_will_free(&b.client("soon")->core.will);
        mqtt3_will_free(&b.client("over")->core.will);
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    }
    EXPECT_TRUE(chunks_of_type(read_file(path_), chunk_will).empty());
}

TEST_F(persist5_test, broken_wills_are_refused_as_corrupt_and_version_2_skips_them) {
    const bytes cfg = chunk(chunk_cfg, bytes{0, 8} + le64(1));
    const bytes session = chunk(chunk_session, text("c") + bytes{5} + be32(60) + be64(0));
    // A will chunk of client c: due at 1, expiry flag 0, payload "x", the given
    // properties and user part.
    const auto will = [](std::uint8_t qos, const bytes &properties, const bytes &user) {
        return chunk(chunk_will, text("c") + be64(1) + bytes{qos, 0, 0} + be32(0) + text("w/c") + be32(1) + bytes{'x'} +
                                     be32(static_cast<std::uint32_t>(properties.size())) + properties + user);
    };
    const bytes good = will(1, {}, bytes{0});
    {
        write_file(path_, header_of(3) + cfg + session + good);
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        ASSERT_TRUE(b.client("c") && b.client("c")->core.will);
    }
    struct row {
        const char *name;
        bytes records;
    };
    const row rows[] = {
        {"a will without its session", good},
        {"a will given twice", session + good + good},
        {"will QoS 3", session + will(3, {}, bytes{0})},
        {"a property that is not forwarded", session + will(1, bytes{prop_topic_alias, 0, 1}, bytes{0})},
        {"a user flag that is neither 0 nor 1", session + will(1, {}, bytes{2})},
        {"a will cut in its user name", session + will(1, {}, bytes{1, 0, 5, 'a'})},
    };
    const std::string corrupt =
        "Error: Corrupt persistent database.\nError: Unable to restore persistence file " + path_ + ".\n";
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path_, header_of(3) + cfg + r.records);
        {
            test_broker b(path_);
            testing::internal::CaptureStderr();
            EXPECT_EQ(b.open(), rc_nomem);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), corrupt);
        }
        // A file of version 2 has no wills: the chunk is passed over as an unknown one.
        write_file(path_, header_of(2) + cfg + r.records);
        test_broker b(path_);
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.open(), rc_success);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unsupported chunk \"7\""), std::string::npos);
        const client_context *c = b.client("c");
        EXPECT_TRUE(!c || !c->core.will);
    }
}

}  // namespace

namespace {

std::uint32_t crc32c_bitwise(const bytes &data, std::size_t length) { return crc32c_by_bits(data.data(), length); }

// The offsets at which the chunks of a file of one piece begin, after its header.
std::vector<std::size_t> chunk_starts(const bytes &file) {
    std::vector<std::size_t> starts;
    for (std::size_t pos = 23; pos + 6 <= file.size();) {
        starts.push_back(pos);
        pos += 6 + (std::size_t{file[pos + 2]} << 24 | std::size_t{file[pos + 3]} << 16 |
                    std::size_t{file[pos + 4]} << 8 | file[pos + 5]);
    }
    return starts;
}

// A small state with a record of every kind, as a running broker holds it: QoS 1 and 2
// deliveries in flight (one waiting for its PUBACK, one for its PUBREC), a QoS 2
// publication received and not released yet, two retained messages, subscriptions of a
// 3.1.1 session and of a level-5 one (options, an identifier, a shared group), and the
// level-5 session's delivery with a subscription identifier, a message with properties
// and an expiry time, and its pending will.
void fill_every_record(test_broker &b) {
    const std::time_t now = std::time(nullptr);
    stored_message *q1 = b.store("pub", 1, "d/t", 1, "inflight-1", 0);
    stored_message *q2 = b.store("pub", 2, "d/t", 2, "inflight-2", 0);
    stored_message *in = b.store("c3", 9, "in/q2", 2, "received-2", 0);
    stored_message *kept = b.store("pub", 0, "r/one", 0, "retained-1", 1);
    stored_message *kept2 = b.store(nullptr, 0, "r/two", 1, "retained-2", 1);
    stored_message *rich = b.store("pub5", 3, "d/five", 1, "inflight-5", 0);
    ASSERT_TRUE(q1 && q2 && in && kept && kept2 && rich);
    rich->properties = static_cast<std::uint8_t *>(mqtt3_mem_malloc(forwarded_block.size()));
    std::memcpy(rich->properties, forwarded_block.data(), forwarded_block.size());
    rich->properties_len = static_cast<std::uint32_t>(forwarded_block.size());
    rich->expires_at = now + 3600;
    client_context *c3 = mqtt3_db_client_find_or_add(&b.db, "c3");
    ASSERT_NE(c3, nullptr);
    b.queue(c3, 11, flow_out, 1, q1, ms_puback_awaited, true);
    b.queue(c3, 12, flow_out, 2, q2, ms_pubrec_awaited, false);
    b.queue(c3, 9, flow_in, 2, in, ms_pubrec_awaited, false);
    client_context *c5 = session5(b, "c5", 600, now + 300);
    ASSERT_EQ(mqtt3_db_message_insert(c5, 1, flow_out, 1, false, rich, 7), rc_success);
    c5->core.will = full_will("w/c5");
    kx_context_will_due(&b.db, c5, kx_clock_ms() + 60000);
    sub_node *root = b.root();
    ASSERT_EQ(mqtt3_sub_add(c3, "d/t", 2, root), rc_success);
    ASSERT_EQ(mqtt3_sub_add5(c5, "d/#", 1, so_no_local, 7, root, nullptr), rc_success);
    ASSERT_EQ(mqtt3_sub_add5(c5, "$share/g/d/t", 2, 0, 0, root, nullptr), rc_success);
    (void)mqtt3_sub_search(&b.db, root, nullptr, kept->topic, 0, 1, kept);
    (void)mqtt3_sub_search(&b.db, root, nullptr, kept2->topic, 1, 1, kept2);
}

// Whether b holds the whole state of fill_every_record, restored.
void expect_every_record(test_broker &b) {
    EXPECT_EQ(b.db.store_count, 6);
    const client_context *c3 = b.client("c3");
    const client_context *c5 = b.client("c5");
    ASSERT_TRUE(c3 && c5 && c5->v5);
    EXPECT_EQ(c3->queued_count, 3);
    EXPECT_EQ(c5->queued_count, 1);
    ASSERT_NE(c5->queued_messages, nullptr);
    EXPECT_EQ(c5->queued_messages->sub_id, 7u);
    EXPECT_EQ(c5->queued_messages->stored->properties_len, forwarded_block.size());
    ASSERT_NE(c5->core.will, nullptr);
    EXPECT_STREQ(c5->core.will->topic, "w/c5");
    const sub_leaf *five = leaf_at(b.db.sub_root.children, {"d", "#"});
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->identifier, 7u);
    ASSERT_NE(child_at(b.db.sub_root.children, {"d", "t"}), nullptr);
    EXPECT_NE(child_at(b.db.sub_root.children, {"d", "t"})->shared, nullptr);
    ASSERT_NE(child_at(b.db.sub_root.children, {"r", "two"}), nullptr);
    EXPECT_NE(child_at(b.db.sub_root.children, {"r", "two"})->retained_msg, nullptr);
}

// The file a save of fill_every_record's state writes at path; empty when it could not
// be made.
bytes save_every_record(std::string &path, std::uint64_t generation) {
    {
        test_broker b(path);
        if (b.open() != rc_success) return {};
        fill_every_record(b);
        b.db.journal_generation = generation;
        if (::testing::Test::HasFatalFailure() || mqtt3_db_save(&b.db, false, false) != rc_success) return {};
    }
    return read_file(path);
}

// The start of the chunk that holds the byte at pos; 23, the first chunk's, for a byte
// of the header.
std::size_t chunk_holding(const std::vector<std::size_t> &starts, std::size_t pos) {
    std::size_t at = 23;
    for (const std::size_t start : starts) {
        if (start <= pos) at = start;
    }
    return at;
}

struct restore_outcome {
    int rc;
    std::string log;
};

restore_outcome restore_file(std::string &path, const bytes &file) {
    write_file(path, file);
    test_broker b(path);
    testing::internal::CaptureStderr();
    const int rc = b.open();
    return {rc, testing::internal::GetCapturedStderr()};
}

// The offset and reason of the damage line of log, or -1 and "" when it has none.
std::pair<long long, std::string> damage_of(const std::string &log, const std::string &path) {
    const std::string lead = "Error: The persistence file " + path + " is damaged at offset ";
    const std::size_t at = log.find(lead);
    if (at == std::string::npos) return {-1, ""};
    const char *number = log.c_str() + at + lead.size();
    char *end = nullptr;
    const long long offset = std::strtoll(number, &end, 10);
    const std::size_t close = log.find(").\n", static_cast<std::size_t>(end - log.c_str()));
    if (*end != ' ' || end[1] != '(' || close == std::string::npos) return {-1, ""};
    return {offset, log.substr(static_cast<std::size_t>(end - log.c_str()) + 2,
                               close - static_cast<std::size_t>(end - log.c_str()) - 2)};
}

}  // namespace

// Every save writes version 4: the chunks of every earlier version and, last, an end
// chunk with the journal generation and the CRC-32C of every byte before the CRC. The
// restore takes the generation back.
TEST_F(persist5_test, a_save_is_of_version_4_and_ends_in_its_generation_and_checksum) {
    const bytes saved = save_every_record(path_, 0x0102030405060708ull);
    ASSERT_GT(saved.size(), 23u + 18u);
    EXPECT_EQ(bytes(saved.begin(), saved.begin() + 23), header_of(4));
    const std::vector<std::size_t> starts = chunk_starts(saved);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back(), saved.size() - 18);  // the end chunk is last, and nothing follows it
    const bytes end(saved.end() - 18, saved.end());
    EXPECT_EQ(end, chunk(chunk_end, be64(0x0102030405060708ull) + be32(crc32c_bitwise(saved, saved.size() - 4))));
    std::vector<std::uint16_t> types;
    for (const std::size_t at : starts)
        types.push_back(static_cast<std::uint16_t>(saved[at] << 8 | saved[at + 1]));
    for (const std::uint16_t type : {chunk_cfg, chunk_msg_store, chunk_client_msg, chunk_retain, chunk_sub,
                                     chunk_session, chunk_will, chunk_end}) {
        EXPECT_EQ(std::count(types.begin(), types.end(), type) > 0, true) << "chunk type " << type;
    }

    test_broker b(path_);
    testing::internal::CaptureStderr();
    ASSERT_EQ(b.open(), rc_success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(b.db.journal_generation, 0x0102030405060708ull);
    expect_every_record(b);
}

// A file cut at any length, at a chunk boundary or inside a chunk or the end chunk, is
// refused with the offset of the chunk it ends in (or at, when it ends between two):
// never an empty state, never a part of one.
TEST_F(persist5_test, every_cut_of_a_saved_file_stops_the_restore_and_says_where) {
    const bytes whole = save_every_record(path_, 0);
    ASSERT_FALSE(whole.empty());
    {
        const restore_outcome intact = restore_file(path_, whole);
        ASSERT_EQ(intact.rc, rc_success) << intact.log;
        test_broker b(path_);
        ASSERT_EQ(b.open(), rc_success);
        expect_every_record(b);
    }
    const std::vector<std::size_t> starts = chunk_starts(whole);
    std::vector<std::size_t> accepted;
    std::vector<std::string> misreported;
    for (std::size_t length = 0; length < whole.size(); length++) {
        const restore_outcome outcome = restore_file(path_, bytes(whole.begin(), whole.begin() + long(length)));
        if (outcome.rc == rc_success) {
            accepted.push_back(length);
            continue;
        }
        // Inside the header the damage is at its start; further on, at the chunk the
        // file ends in, or where the next chunk should have begun.
        const std::size_t at = length >= 23 ? chunk_holding(starts, length) : 0;
        std::string wanted = "the file ends inside its header";
        if (length >= 23)
            wanted = at == length ? "the file ends without its end chunk" : "the file ends inside a chunk";
        const auto [offset, reason] = damage_of(outcome.log, path_);
        if (offset != static_cast<long long>(at) || reason != wanted) {
            misreported.push_back(std::to_string(length) + ": " + outcome.log);
        }
    }
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " of " << whole.size() << " cut lengths restored, the first "
                                  << accepted.front();
    EXPECT_TRUE(misreported.empty()) << misreported.size() << " cuts misreported, the first at " << misreported.front();
}

// A byte changed anywhere, in any of its bits or all of them, stops the restore: the
// magic and the version as a foreign or newer file, the rest as damage at or after the
// chunk that holds it. A version turned into an older one still meets the end chunk,
// which no older file has.
TEST_F(persist5_test, every_flipped_byte_of_a_saved_file_stops_the_restore) {
    const bytes whole = save_every_record(path_, 0);
    ASSERT_FALSE(whole.empty());
    const std::vector<std::size_t> starts = chunk_starts(whole);
    std::vector<std::string> accepted;
    std::vector<std::string> misreported;
    int flips = 0;
    for (std::size_t pos = 0; pos < whole.size(); pos++) {
        for (const std::uint8_t mask : {0x01, 0x04, 0x10, 0x80, 0xFF}) {
            bytes file = whole;
            file[pos] ^= mask;
            flips++;
            const restore_outcome outcome = restore_file(path_, file);
            const std::string where = std::to_string(pos) + " ^ " + std::to_string(mask);
            if (outcome.rc == rc_success) {
                accepted.push_back(where);
                continue;
            }
            if (pos < 15) {
                if (outcome.log.find("Unrecognised file format") == std::string::npos) misreported.push_back(where);
                continue;
            }
            const auto [offset, reason] = damage_of(outcome.log, path_);
            if (pos >= 19 && pos < 23 && offset < 0) {
                if (outcome.log.find("Unsupported persistent database format version") == std::string::npos) {
                    misreported.push_back(where + ": " + outcome.log);
                }
                continue;
            }
            if (offset < static_cast<long long>(chunk_holding(starts, pos)) ||
                offset > static_cast<long long>(whole.size())) {
                misreported.push_back(where + ": " + outcome.log);
            }
        }
    }
    EXPECT_GE(flips, 2000);
    EXPECT_TRUE(accepted.empty()) << accepted.size() << " of " << flips << " flips restored, the first at "
                                  << accepted.front();
    EXPECT_TRUE(misreported.empty()) << misreported.size() << " flips misreported, the first at "
                                     << misreported.front();
}

// Nothing may follow the end chunk; an end chunk that is not whole, or that a file of an
// older version holds, is damage too.
TEST_F(persist5_test, bytes_after_the_end_chunk_and_broken_end_chunks_are_refused) {
    const bytes whole = save_every_record(path_, 0);
    ASSERT_FALSE(whole.empty());
    const bytes end(whole.end() - 18, whole.end());
    const bytes body(whole.begin() + 23, whole.end() - 18);
    const long long after = static_cast<long long>(whole.size());
    const long long end_at = after - 18;
    // The file of version 4 from records, with an end chunk of the given payload whose CRC is right.
    const auto sealed = [](const bytes &records, std::uint16_t length) {
        bytes file = header_of(4) + records + be16(chunk_end) + be32(length) + be64(0);
        return file + be32(crc32c_bitwise(file, file.size()));
    };
    struct row {
        const char *name;
        bytes file;
        long long offset;
        std::string reason;
    };
    const row rows[] = {
        {"one zero byte after", whole + bytes{0}, after, "bytes after the end chunk"},
        {"a second end chunk", whole + end, after, "bytes after the end chunk"},
        {"a chunk after", whole + chunk(chunk_retain, le64(1)), after, "bytes after the end chunk"},
        {"an end chunk of 16 bytes", sealed(body, 16), end_at, "the file ends inside a chunk"},
        {"an end chunk of 8 bytes", sealed(body, 8), end_at, "an end chunk of the wrong length"},
        {"no end chunk", header_of(4) + body, end_at, "the file ends without its end chunk"},
        {"an end chunk in a file of version 3", header_of(3) + body + end, end_at,
         "an end chunk in a file of version 3"},
        {"an end chunk in a file of version 1", header_of(1) + body + end, end_at,
         "an end chunk in a file of version 1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const restore_outcome outcome = restore_file(path_, r.file);
        EXPECT_EQ(outcome.rc, rc_nomem);
        EXPECT_EQ(damage_of(outcome.log, path_), std::make_pair(r.offset, r.reason)) << outcome.log;
    }
}

// A broker whose restore refused the file never replaces it, whatever asks for a save:
// not a save on request, not the final save.
TEST_F(persist5_test, a_refused_file_is_never_overwritten) {
    bytes damaged = save_every_record(path_, 0);
    ASSERT_FALSE(damaged.empty());
    damaged[damaged.size() / 2] ^= 0x20;
    write_file(path_, damaged);
    test_broker b(path_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.open(), rc_nomem);
    (void)testing::internal::GetCapturedStderr();
    for (const bool shutdown : {false, true}) {
        testing::internal::CaptureStderr();
        EXPECT_NE(mqtt3_db_save(&b.db, shutdown, shutdown), rc_success);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Error: The persistence file " + path_ +
                                                              " was refused at start-up; it is not overwritten."),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(path_), damaged);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

// Files of the earlier versions restore as they always did, and say once that they
// cannot show damage; a file of version 4 says nothing.
TEST_F(persist5_test, files_of_versions_1_to_3_restore_and_say_they_have_no_checksum) {
    const bytes cfg = chunk(chunk_cfg, bytes{0, 8} + le64(1));
    const bytes session = chunk(chunk_session, text("c") + bytes{5} + be32(60) + be64(0));
    const bytes will = chunk(chunk_will, text("c") + be64(1) + bytes{1, 0, 0} + be32(0) + text("w/c") + be32(1) +
                                             bytes{'x'} + be32(0) + bytes{0});
    struct row {
        const char *name;
        bytes file;
        std::uint32_t version;
        int stored;
    };
    const row rows[] = {
        {"version 1", bytes(std::begin(persist_v1_fixture), std::end(persist_v1_fixture)), 1, 22},
        {"version 2", header_of(2) + cfg + session, 2, 0},
        {"version 3", header_of(3) + cfg + session + will, 3, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path_, r.file);
        test_broker b(path_);
        testing::internal::CaptureStderr();
        ASSERT_EQ(b.open(), rc_success);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Warning: The persistence file " + path_ + " is of version " + std::to_string(r.version) +
                      ", which has no checksum: damage to it cannot be detected. The next save writes version 4, "
                      "which has one.\n");
        EXPECT_EQ(b.db.store_count, r.stored);
        EXPECT_EQ(b.db.journal_generation, 0u);
    }
}
