// The persistence file: exact bytes of saved files, restoring good and broken files,
// the round trip, and saves that fail without harming the previous file.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "memory.h"
#include "persist.h"
#include "persist_broker.h"
#include "subs.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// The left operand is taken by value, so in a chain such as header + cfg_id1 + msg_id1 each
// intermediate result becomes the next call's own buffer, and the shared constants stay as they
// are.
bytes operator+(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The 23-byte header: magic, four reserved bytes, version 1.
const bytes header = {0x00, 0xB5, 0x00, 'k', 'e', 's', 't', 'r', 'e', 'l', 'i', 'x',
                      ' ',  'd',  'b',  0,   0,   0,   0,   0,   0,   0,   1};
// The header of what every save writes: version 4.
const bytes saved_header = bytes(header.begin(), header.end() - 1) + bytes{4};
// chunk_cfg: not at shutdown, ids of 8 bytes, last store id 1.
const bytes cfg_id1 = {0, 1, 0, 0, 0, 10, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0};
// chunk_msg_store: id 1, no origin, origin mid 0, mid 0, topic "t", QoS 1, retain, payload "x".
const bytes msg_id1 = {0, 2, 0, 0, 0, 0x18, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 't', 1, 1, 0, 0, 0, 1, 'x'};

// A saved file of the chunks: the header of version 4, the chunks, and the end chunk of
// journal generation 0 with the CRC-32C of every byte before the CRC.
bytes saved_file(const bytes &chunks) {
    // The end chunk has type 8 and length 12: eight bytes of generation and four of CRC. Only the
    // generation is here yet, so the length already counts the four bytes appended below. With its
    // 6-byte chunk header the end chunk takes 18 bytes in all.
    bytes file = saved_header + chunks + bytes{0, 8, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0};
    // The sum runs over the header, the chunks and the first 14 bytes of the end chunk, so it must
    // be taken after those are in place and before its own bytes are added.
    const std::uint32_t crc = crc32c_by_bits(file.data(), file.size());
    // The CRC is stored high byte first, like chunk types and lengths. Store ids are the exception
    // in this format: they stand low byte first.
    return file + bytes{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
}

// A file that is absent or cannot be opened gives an empty vector, so a comparison with expected
// bytes fails as an ordinary mismatch.
bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any earlier content is replaced. The stream closes when the function returns, so the bytes are
// in the file before a broker opens it.
void write_file(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// One record without its 6-byte header. The length is not kept, since the payload's size carries
// it, and the defaulted comparison lets whole vectors of chunks be compared in one expectation.
struct chunk {
    std::uint16_t type;
    bytes payload;
    bool operator==(const chunk &) const = default;
};

// Splits a saved file into its chunks before the end chunk; the header must be the one
// a save writes, and the file must end in its end chunk.
std::vector<chunk> chunks_of(const bytes &file) {
    // The smallest file accepted is 23 bytes of header and 18 of end chunk, 41 in all. The sum
    // itself is not checked here; tests that care compare with saved_file or restore the file.
    std::vector<chunk> chunks;
    EXPECT_GE(file.size(), saved_header.size() + 18);
    // A failed EXPECT does not leave the function, so this return keeps the header comparison from
    // reading past the end of a short file.
    if (file.size() < saved_header.size() + 18) return chunks;
    EXPECT_TRUE(std::equal(saved_header.begin(), saved_header.end(), file.begin()));
    // Both headers are 23 bytes long and differ in the last one only, so either size gives the
    // offset of the first chunk.
    std::size_t pos = header.size();
    // Each turn needs the six bytes of type and length. Fewer bytes at the end stop the loop, and
    // the position check after it reports them.
    while (pos + 6 <= file.size()) {
        const std::uint16_t type = static_cast<std::uint16_t>(file[pos] << 8 | file[pos + 1]);
        // Each byte is widened to an unsigned 32-bit value first: a plain byte would be promoted
        // to int, and shifting 0x80 or more by 24 would reach its sign bit.
        const std::uint32_t length = std::uint32_t{file[pos + 2]} << 24 | std::uint32_t{file[pos + 3]} << 16 |
                                     std::uint32_t{file[pos + 4]} << 8 | file[pos + 5];
        pos += 6;
        EXPECT_LE(pos + length, file.size());
        // A length that runs past the file is reported above and ends the loop here, before
        // iterators beyond the end could be formed.
        if (pos + length > file.size()) break;
        chunks.push_back(
            {type, bytes(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + length))});
        pos += length;
    }
    // Bytes left over after the last whole chunk make this fail, so a save cannot leave a tail
    // unnoticed.
    EXPECT_EQ(pos, file.size());
    EXPECT_TRUE(!chunks.empty() && chunks.back().type == chunk_end);
    // The end chunk's sum depends on everything before it, so it is taken off and callers compare
    // just the records. The guard matters because popping an empty vector is undefined.
    if (!chunks.empty()) chunks.pop_back();
    return chunks;
}

// Looks only at direct children. A null node gives null, so calls can be nested: child(child(root,
// "a"), "b") is null when either level is missing, and a test needs one check for the whole path.
const sub_node *child(const sub_node *node, const char *level) {
    for (const sub_node *c = node ? node->children : nullptr; c; c = c->next) {
        if (std::strcmp(c->level, level) == 0) return c;
    }
    return nullptr;
}

// The filters of a saved file's chunk_sub chunks, in file order.
std::vector<std::string> saved_filters(const bytes &file) {
    std::vector<std::string> filters;
    for (const chunk &c : chunks_of(file)) {
        if (c.type != chunk_sub) continue;
        // The payload is id length, id, filter length, filter and QoS. For client "c" and filter
        // "x/y" the filter's length starts at 2 + 1 = 3, its text at 5, and the payload is 3 + 2 +
        // 3 + 1 = 9 bytes. The at() calls throw on a payload too short for its lengths, which
        // fails the test instead of reading beyond it.
        const std::size_t at = 2 + (std::size_t{c.payload.at(0)} << 8 | c.payload.at(1));  // after the client id
        const std::size_t length = std::size_t{c.payload.at(at)} << 8 | c.payload.at(at + 1);
        // The one byte after the filter is the QoS. This catches a text length that disagrees with
        // the chunk's length.
        EXPECT_EQ(c.payload.size(), at + 2 + length + 1);
        filters.emplace_back(c.payload.begin() + static_cast<long>(at + 2),
                             c.payload.begin() + static_cast<long>(at + 2 + length));
    }
    return filters;
}

// A chunk_sub of client id, filter, QoS.
bytes sub_chunk(const std::string &id, const std::string &filter, std::uint8_t qos) {
    // Two length fields of two bytes, both texts and the QoS byte: id "c" with filter "a" gives 2
    // + 1 + 2 + 1 + 1 = 7. Only the low two bytes of the length are written below, so it must stay
    // under 65536.
    const std::size_t length = 2 + id.size() + 2 + filter.size() + 1;
    bytes out = {0, 5, 0, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    // The id comes before the filter, each behind its own length with the high byte first. Neither
    // text is checked, which lets a test build filters that no client could send.
    for (const std::string *text : {&id, &filter}) {
        out.push_back(static_cast<std::uint8_t>(text->size() >> 8));
        out.push_back(static_cast<std::uint8_t>(text->size()));
        out.insert(out.end(), text->begin(), text->end());
    }
    out.push_back(qos);
    return out;
}

// What the restore of a file of versions 0 to 3 says once it is done.
std::string no_checksum_warning(const std::string &path, int version) {
    // Tests compare the captured log with this text exactly, so a change to the broker's wording
    // has to be made here too.
    return "Warning: The persistence file " + path + " is of version " + std::to_string(version) +
           ", which has no checksum: damage to it cannot be detected. The next save writes version 4, which has one.\n";
}

// Besides a fresh directory, the fixture keeps a balance of the broker's heap: the level is read
// when the fixture is built and compared after the test. A test's local brokers are destroyed when
// its body returns, which is before TearDown, so whatever they fail to free shows up there.
struct persist_test : ::testing::Test {
    std::uint32_t heap_start_ = mqtt3_mem_current();
    std::string dir_;
    std::string path_;

    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string, and
        // the pattern holds the real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "kx_persist_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/kestrelix.db";
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        // This holds for failed saves and refused restores as well: each must give back every
        // block it took.
        EXPECT_EQ(mqtt3_mem_current(), heap_start_);
    }
};

// Persistence is off, so open reads no file and shows the bare start state. Other tests depend on
// the order checked here: they reach the node of "/" as the root's next and that of "$SYS" as the
// one after it.
TEST_F(persist_test, open_builds_the_three_top_level_nodes) {
    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    // Start-up leaves one slot that is empty, so the first client fills slot 0 without the array
    // having to grow.
    EXPECT_EQ(b.db.client_slots, 1);
    ASSERT_NE(b.db.clients, nullptr);
    EXPECT_EQ(b.db.clients[0], nullptr);
    ASSERT_NE(b.db.sub_root.level, nullptr);
    EXPECT_STREQ(b.db.sub_root.level, "");
    const char *levels[] = {"", "/", "$SYS"};
    const sub_node *node = b.db.sub_root.children;
    for (const char *level : levels) {
        ASSERT_NE(node, nullptr);
        EXPECT_STREQ(node->level, level);
        EXPECT_EQ(node->children, nullptr);
        node = node->next;
    }
    EXPECT_EQ(node, nullptr);

    EXPECT_EQ(mqtt3_db_open(nullptr, &b.db), rc_invalid);
    EXPECT_EQ(mqtt3_db_open(&b.config, nullptr), rc_invalid);
    // A save without a path is refused before it logs anything, which the empty capture below
    // proves. The path is put back before the broker is freed.
    b.config.persistence_filepath = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt3_db_save(&b.db, false, false), rc_invalid);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    b.config.persistence_filepath = path_.data();
}

TEST_F(persist_test, empty_broker_saves_its_configuration_and_end_chunk_with_mode_0600) {
    // A leftover temporary file with a wider mode must not pass it on.
    write_file(path_ + ".tmp", {1, 2, 3});
    // The mode is set explicitly because the process's umask may have narrowed the one the file
    // was created with.
    ASSERT_EQ(chmod((path_ + ".tmp").c_str(), 0666), 0);

    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    // Eight different bytes make the byte order visible: 0x0102030405060708 has to appear in the
    // file as 8, 7, 6, 5, 4, 3, 2, 1.
    b.db.store_serial = 0x0102030405060708ull;
    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, true, true), rc_success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Saving in-memory database to " + path_ + ".\n");

    // The configuration record is type 1, length 10, the shutdown byte 1, the id size 8 and the
    // id. With the header and the end chunk the file is 23 + 16 + 18 = 57 bytes, a size later
    // tests use as well.
    const bytes expected = saved_file(bytes{0, 1, 0, 0, 0, 10, 1, 8, 8, 7, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(read_file(path_), expected);
    EXPECT_EQ(expected.size(), 57u);
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The saved file takes mode 0600, although the leftover at the temporary path had 0666 and
    // three bytes of other content.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
}

TEST_F(persist_test, shutdown_save_drops_unreferenced_messages_autosave_keeps_them) {
    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    // The message carries the retain flag, but no search files it under a topic and no client
    // queues it. The flag alone is no reference, so its use count is 0.
    ASSERT_NE(b.store(nullptr, 0, "t", 1, "x", 1), nullptr);

    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();
    // With both flags false the unreferenced message is written, and the shutdown byte is 0.
    EXPECT_EQ(read_file(path_), saved_file(cfg_id1 + msg_id1));

    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, true, true), rc_success);
    (void)testing::internal::GetCapturedStderr();
    // The message is gone, yet the last id is still 1. Ids given after a restart therefore go on
    // from 2, and no id is used a second time.
    const bytes cleaned = saved_file(bytes{0, 1, 0, 0, 0, 10, 1, 8, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(read_file(path_), cleaned);
}

// The expected bytes fix the order of the whole file: configuration, stored messages, client
// messages, then the subscription tree, where a node's own records precede those of its children.
TEST_F(persist_test, saved_file_holds_every_record_in_order) {
    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    stored_message *a = b.store("pub", 0x1234, "a/b", 1, "hi", 1);  // id 1
    stored_message *own = b.store(nullptr, 0, "$SYS/x", 0, "", 0);  // id 2: no origin, no payload
    ASSERT_TRUE(a && own);

    client_context *sub1 = mqtt3_db_client_find_or_add(&b.db, "sub1");
    client_context *sub2 = mqtt3_db_client_find_or_add(&b.db, "sub2");
    client_context *clean = mqtt3_db_client_find_or_add(&b.db, "clean");
    ASSERT_TRUE(sub1 && sub2 && clean);
    // The clean-session client owns a queue entry and a subscription, and neither may appear in
    // the file. Its subscription is made between those of sub1 and sub2, so the gap it leaves in
    // the middle of a/b's list must not disturb the order of the others.
    clean->core.clean_session_flag = 1;
    b.queue(sub1, 7, flow_out, 1, a, ms_puback_awaited, true);
    b.queue(clean, 9, flow_out, 1, a, ms_puback_awaited, false);
    ASSERT_EQ(mqtt3_sub_add(sub1, "a/b", 1, b.root()), rc_success);
    ASSERT_EQ(mqtt3_sub_add(clean, "a/b", 2, b.root()), rc_success);
    ASSERT_EQ(mqtt3_sub_add(sub2, "a/b", 2, b.root()), rc_success);
    ASSERT_EQ(mqtt3_sub_add(sub1, "a/b/c", 0, b.root()), rc_success);
    (void)mqtt3_sub_search(&b.db, b.root(), nullptr, "a/b", 1, 1, a);

    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();

    // Each length counts the bytes after the 6-byte chunk header. For id 1 it is 8 for the id, 2 +
    // 3 for the origin, 2 for the origin mid, 2 for the mid, 2 + 3 for the topic, 1 for QoS, 1 for
    // retain, 4 for the payload length and 2 for the payload: 30. Mids and lengths stand high byte
    // first, so 0x1234 is 0x12, 0x34, while store ids stand low byte first.
    const bytes expected = saved_file(
        // chunk_cfg: automatic save, 8-byte ids, last id 2
        bytes{0, 1, 0, 0, 0, 10, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0} +
        // chunk_msg_store of the newest message first: id 2, origin "", topic "$SYS/x", QoS 0, no payload
        bytes{0, 2, 0, 0, 0, 28,  2,   0,   0,   0,   0,   0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 6, '$', 'S', 'Y', 'S', '/', 'x', 0, 0, 0, 0, 0, 0} +
        // id 1, origin "pub", origin mid 0x1234, mid 0, topic "a/b", QoS 1, retain, payload "hi"
        bytes{0,   2,    0,    0, 0, 30, 1, 0,   0,   0,   0, 0, 0, 0, 0, 3, 'p', 'u',
              'b', 0x12, 0x34, 0, 0, 0,  3, 'a', '/', 'b', 1, 1, 0, 0, 0, 2, 'h', 'i'} +
        // chunk_client_msg of sub1 only: store id 1, mid 7, QoS 1, no retain, flow out, awaiting PUBACK, dup
        bytes{0, 3, 0, 0, 0, 21, 0, 4, 's', 'u', 'b', '1', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 3, 1} +
        // node a/b: its persistent subscribers in order, then its retained message ...
        bytes{0, 5, 0, 0, 0, 12, 0, 4, 's', 'u', 'b', '1', 0, 3, 'a', '/', 'b', 1} +
        bytes{0, 5, 0, 0, 0, 12, 0, 4, 's', 'u', 'b', '2', 0, 3, 'a', '/', 'b', 2} +
        bytes{0, 4, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0} +
        // ... and only then its child a/b/c
        bytes{0, 5, 0, 0, 0, 14, 0, 4, 's', 'u', 'b', '1', 0, 5, 'a', '/', 'b', '/', 'c', 0});
    EXPECT_EQ(read_file(path_), expected);
}

TEST_F(persist_test, topic_paths_of_the_top_level_nodes_and_their_restore) {
    {
        test_broker b(path_, false);
        ASSERT_EQ(b.open(), rc_success);
        client_context *c = mqtt3_db_client_find_or_add(&b.db, "c");
        ASSERT_NE(c, nullptr);
        // One filter for each top-level node: "x/y" goes below "", "/a/b" below "/", and
        // "$SYS/broker/#" below "$SYS".
        for (const char *filter : {"x/y", "/a/b", "$SYS/broker/#"}) {
            ASSERT_EQ(mqtt3_sub_add(c, filter, 1, b.root()), rc_success);
        }
        testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
        (void)testing::internal::GetCapturedStderr();
    }
    // A path is the top-level node's name followed by its levels. The node "/" adds its own slash
    // to the separator, so "/a/b" is saved as "//a/b", and a restore has to undo exactly that.
    EXPECT_EQ(saved_filters(read_file(path_)), (std::vector<std::string>{"x/y", "//a/b", "$SYS/broker/#"}));

    test_broker restored(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(restored.open(), rc_success);
    // The file came from a save and so has a checksum, hence no warning; the tests of older
    // versions expect one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const sub_node *home = restored.root();
    const sub_node *slash = home->next;
    const sub_node *sys = slash->next;
    const sub_node *b_node = child(child(slash, "a"), "b");
    ASSERT_NE(b_node, nullptr);
    ASSERT_NE(b_node->subscribers, nullptr);
    EXPECT_STREQ(b_node->subscribers->context->core.id, "c");
    EXPECT_EQ(slash->children->next, nullptr);  // no node with an empty level beside "a"
    // If "//a/b" were read as an ordinary topic, its levels would end up below the first node
    // instead of the second.
    EXPECT_EQ(child(home, "a"), nullptr);
    ASSERT_NE(child(home, "x"), nullptr);
    ASSERT_NE(child(child(sys, "broker"), "#"), nullptr);
}

// Paths of 150 levels cross the tree walk's blocks of frames: every path is written
// whole, in tree order, with the branches beside the deep one.
TEST_F(persist_test, paths_deeper_than_a_walk_block_are_saved_whole) {
    // The path runs from l0 to l149, with a different name at each level, so a level lost or
    // repeated anywhere changes the text.
    std::string deep = "l0";
    for (int i = 1; i < 150; i++)
        deep += "/l" + std::to_string(i);
    // Cuts before "/l70/", which leaves l0 to l69. The slash on both sides keeps the search from
    // stopping at a longer name. Two branches are hung here, so the walk must return from level
    // 149 to level 69 and go on with the right prefix.
    const std::string mid_path = deep.substr(0, deep.find("/l70/"));
    const std::vector<std::string> filters = {deep, mid_path + "/side", mid_path + "/+", "l0/other", "z"};
    {
        test_broker b(path_, false);
        ASSERT_EQ(b.open(), rc_success);
        client_context *c = mqtt3_db_client_find_or_add(&b.db, "c");
        ASSERT_NE(c, nullptr);
        for (const std::string &filter : filters)
            ASSERT_EQ(mqtt3_sub_add(c, filter.c_str(), 1, b.root()), rc_success);
        testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
        (void)testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> topics;
    for (const chunk &c : chunks_of(read_file(path_))) {
        if (c.type != chunk_sub) continue;
        ASSERT_GE(c.payload.size(), 6u);
        // With the one-letter id, bytes 0 and 1 are the id length, byte 2 is the id, bytes 3 and 4
        // are the filter length, and the text starts at 5.
        const std::size_t length = std::size_t{c.payload[3]} << 8 | c.payload[4];  // after the id "c"
        ASSERT_EQ(c.payload.size(), 5 + length + 1);
        topics.emplace_back(c.payload.begin() + 5, c.payload.begin() + 5 + static_cast<long>(length));
    }
    // Depth first, siblings in the order they were made.
    EXPECT_EQ(topics, (std::vector<std::string>{deep, mid_path + "/side", mid_path + "/+", "l0/other", "z"}));
}

// No client can subscribe to a filter without a level; one read from a file would hang
// on a top-level node, receive nothing, and be saved as "/" (read back as nothing) or as
// "$SYS" (read back as the ordinary topic "$SYS").
TEST_F(persist_test, a_restored_filter_of_no_level_is_left_out) {
    // The file is built by hand, since a subscribe would not produce these filters. Three of them
    // hold no level below their top-level node; "a" is the ordinary one that must survive among
    // them.
    write_file(path_, header + cfg_id1 + sub_chunk("c", "///", 0) + sub_chunk("c", "$SYS//", 1) +
                          sub_chunk("c", "a", 2) + sub_chunk("d", "/", 1));
    test_broker b(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(b.open(), rc_success);
    // The filters are dropped without a message of their own and do not make the restore fail: the
    // checksum warning for version 1 is the whole log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), no_checksum_warning(path_, 1));
    for (const sub_node *top = b.root(); top; top = top->next)
        EXPECT_EQ(top->subscribers, nullptr) << "top-level node \"" << top->level << "\"";
    const sub_node *a = child(b.root(), "a");
    ASSERT_TRUE(a && a->subscribers);
    EXPECT_STREQ(a->subscribers->context->core.id, "c");
    // Clients take slots in the order the file names them, so c has slot 0 and d slot 1, even
    // though the only subscription of d was dropped.
    EXPECT_NE(b.db.clients[1], nullptr);  // d keeps its session, as before

    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(saved_filters(read_file(path_)), std::vector<std::string>{"a"});
}

// A "#" level with a level below it no longer matches, so its retained copy goes stale:
// older than its topic's message (k/v), or kept after the topic was cleared (x/y).
// Saving only the topics' own slots brings each topic back as it was.
TEST_F(persist_test, a_restore_brings_back_each_topics_own_retained_message) {
    std::uint64_t current_id = 0;
    {
        test_broker b(path_, false);
        ASSERT_EQ(b.open(), rc_success);
        client_context *c = mqtt3_db_client_find_or_add(&b.db, "c");
        ASSERT_NE(c, nullptr);
        // Publishes one retained message: it is stored, then the search files it in the slots of
        // the nodes that match. An empty payload clears the topic. The id is noted at each call,
        // so after the last one current_id names the message k/v must keep.
        const auto retain = [&](const char *topic, const std::string &payload) {
            stored_message *stored = b.store("pub", 1, topic, 1, payload, 1);
            ASSERT_NE(stored, nullptr);
            (void)mqtt3_sub_search(&b.db, b.root(), nullptr, topic, 1, 1, stored);
            current_id = stored->store_id;
        };
        // The order of the steps makes the stale copies. x/# exists when "old" arrives and takes a
        // copy; x/#/z then gives "#" a child, so the empty message clears x/y but no longer
        // reaches the copy. For k/v the copy of the second message is stranded in the same way
        // before "new" arrives.
        ASSERT_EQ(mqtt3_sub_add(c, "x/#", 0, b.root()), rc_success);
        retain("x/y", "old");
        ASSERT_EQ(mqtt3_sub_add(c, "x/#/z", 0, b.root()), rc_success);
        retain("x/y", "");
        retain("k/v", "first");
        ASSERT_EQ(mqtt3_sub_add(c, "k/#", 0, b.root()), rc_success);
        ASSERT_EQ(mqtt3_sub_add(c, "+/v", 0, b.root()), rc_success);
        retain("k/v", "old");
        ASSERT_EQ(mqtt3_sub_add(c, "k/#/z", 0, b.root()), rc_success);
        retain("k/v", "new");
        // Checks the setup itself: without a stale copy in the tree, the expectations on the saved
        // file would prove nothing.
        ASSERT_NE(child(child(b.root(), "k"), "#")->retained_msg, nullptr);  // the stale copy

        testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_db_save(&b.db, true, false), rc_success);
        (void)testing::internal::GetCapturedStderr();
    }
    std::vector<bytes> retained;
    for (const chunk &c : chunks_of(read_file(path_))) {
        if (c.type == chunk_retain) retained.push_back(c.payload);
    }
    // Exactly one record is allowed: neither the copies at "#" nor the match at +/v may add
    // another. Five messages were stored, so the id is 5 and fits the single low byte written
    // here.
    EXPECT_EQ(retained, (std::vector<bytes>{{static_cast<std::uint8_t>(current_id), 0, 0, 0, 0, 0, 0, 0}}));

    test_broker r(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.open(), rc_success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    const sub_node *y = child(child(r.root(), "x"), "y");
    // x/y may be missing or be there without a message; both mean the cleared topic stayed
    // cleared.
    EXPECT_TRUE(!y || !y->retained_msg);
    const sub_node *v = child(child(r.root(), "k"), "v");
    ASSERT_TRUE(v && v->retained_msg);
    // The payload is a run of bytes with a length and need not end in a zero, so the string is
    // built from both.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(v->retained_msg->payload), v->retained_msg->payload_len),
              "new");
}

// Each row is one broken file and the text the restore must log for it. A refused file makes open
// fail, and the broker must still be able to free whatever it had restored up to that point.
TEST_F(persist_test, restore_rejects_broken_files) {
    struct row {
        const char *name;
        bytes file;
        std::string message;
    };
    const bytes version_5 = bytes(header.begin(), header.end() - 1) + bytes{5};
    const std::string no_data = "Error: No data available.\n";
    // A file that begins as ours and ends before its header does.
    const std::string header_cut = no_data + "Error: The persistence file " + path_ +
                                   " is damaged at offset 0 (the file ends inside its header).\n";
    const char *corrupt = "Error: Corrupt persistent database.\n";
    const char *store_corrupt = "Error restoring persistent database, message store corrupt.\n";
    // The row with the huge chunk is chosen for its sum: the fields before the payload take 23
    // bytes, and 23 + 0xFFFFFFE9 is 2 to the power of 32, which is 0 in 32 bits. The row with the
    // small chunk claims 0x7FFFFFF0 bytes in a chunk of 24, so that length has to be held against
    // the chunk and not only against the file.
    const row rows[] = {
        {"empty file", {}, header_cut},
        {"shorter than the magic", bytes(header.begin(), header.begin() + 10), header_cut},
        {"shorter than a foreign magic", bytes{'S', 'Q', 'L', 'i', 't', 'e'}, no_data},
        {"foreign file", bytes{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0, 1, 2},
         "Error: Unable to restore persistent database. Unrecognised file format.\n"},
        {"header cut in the version", bytes(header.begin(), header.begin() + 20), header_cut},
        {"newer version", version_5, "Error: Unsupported persistent database format version 5 (need version 4).\n"},
        {"dbid size 4", header + bytes{0, 1, 0, 0, 0, 6, 0, 4, 1, 0, 0, 0},
         "Error: Incompatible database configuration (dbid size is 4 bytes, expected 8)\n"},
        {"cut inside a chunk", header + bytes{0, 1, 0, 0, 0, 10, 0, 8, 1, 0, 0}, no_data},
        {"cut inside a chunk header", header + cfg_id1 + bytes{0, 2, 0, 0}, no_data},
        {"cfg fields beyond its length", header + bytes{0, 1, 0, 0, 0, 2, 0, 8} + msg_id1, corrupt},
        {"empty topic", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 23, 1, 0, 0, 0, 0, 0, 0, 0,  0,
                                                 0, 0, 0, 0, 0, 0,  0, 1, 0, 0, 0, 0, 1, 'x'},
         "Error: Invalid msg_store chunk when restoring persistent database.\n"},
        {"stored QoS 3", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x18, 1, 0,   0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0,    1, 't', 3, 1, 0, 0, 0, 1, 'x'},
         corrupt},
        {"store id 0", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x18, 0, 0,   0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 0,    1, 't', 1, 1, 0, 0, 0, 1, 'x'},
         corrupt},
        {"store id twice", header + cfg_id1 + msg_id1 + msg_id1, corrupt},
        {"origin longer than its chunk", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x18, 1, 0,   0, 0, 0, 0, 0, 0, 1,
                                                                  0, 0, 0, 0, 0, 0,    1, 't', 1, 1, 0, 0, 0, 1, 'x'},
         corrupt},
        {"huge payload_len in a small chunk",
         header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x18, 1, 0,   0, 0, 0,    0,    0,    0,    0,
                                  0, 0, 0, 0, 0, 0,    1, 't', 1, 1, 0x7F, 0xFF, 0xFF, 0xF0, 'x'},
         corrupt},
        {"huge payload_len in a huge chunk",
         header + cfg_id1 + bytes{0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0,   0, 0, 0,    0,    0,    0,    0,
                                  0, 0, 0,    0,    0,    0,    1, 't', 1, 1, 0xFF, 0xFF, 0xFF, 0xE9, 'x'},
         no_data},
        {"client msg with unknown store id",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 3, 0},
         store_corrupt},
        {"client msg before any stored message",
         header + cfg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 3, 0} + msg_id1,
         store_corrupt},
        {"client id length 0",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 17, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 3, 0},
         corrupt},
        {"client msg QoS 3",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 3, 0, 1, 3, 0},
         corrupt},
        {"client msg flow 2",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 2, 3, 0},
         corrupt},
        {"client msg state 0",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 0, 0},
         corrupt},
        {"client msg state 12",
         header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 18, 0, 1, 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 1, 0, 1, 12, 0},
         corrupt},
        {"subscription QoS 3", header + cfg_id1 + bytes{0, 5, 0, 0, 0, 7, 0, 1, 'c', 0, 1, 't', 3}, corrupt},
        // A zero byte would cut the text short in memory: an empty topic or client id.
        {"zero byte in a topic", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x19, 1, 0,   0, 0, 0, 0, 0, 0, 0,  0,
                                                          0, 0, 0, 0, 0, 2,    0, 't', 1, 1, 0, 0, 0, 1, 'x'},
         corrupt},
        {"zero byte in a client id", header + cfg_id1 + msg_id1 + bytes{0, 3, 0, 0, 0, 19, 0, 2, 0, 'c', 1, 0, 0,
                                                                        0, 0, 0, 0, 0, 0,  7, 1, 0, 1,   3, 0},
         corrupt},
        {"zero byte in a subscription", header + cfg_id1 + bytes{0, 5, 0, 0, 0, 8, 0, 1, 'c', 0, 2, 't', 0, 1},
         corrupt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path_, r.file);
        test_broker b(path_, true);
        testing::internal::CaptureStderr();
        // Every refusal gives the same code, so the log is what tells the reasons apart.
        EXPECT_EQ(b.open(), rc_nomem);
        // The reason, then the file it was found in.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  r.message + ("Error: Unable to restore persistence file " + path_ + ".\n"));
        // A length from the file never makes a block larger than the file.
        EXPECT_LT(mqtt3_mem_maximum(), 64u << 20);
        // In a file of version 4 whose checksum agrees, the same record is refused for the
        // same reason: the file is whole, so it is not called damaged.
        if (r.file.size() <= header.size() || r.message == no_data) continue;
        // The row's 23-byte header is replaced by that of version 4, and an end chunk with a
        // correct sum is added. Rows without a chunk have nothing to carry over. Rows that end too
        // early are skipped because the added end chunk would supply the bytes they lack, and they
        // would no longer be cut.
        write_file(path_, saved_file(bytes(r.file.begin() + 23, r.file.end())));
        test_broker checked(path_, true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(checked.open(), rc_nomem);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  r.message + ("Error: Unable to restore persistence file " + path_ + ".\n"));
    }

    SCOPED_TRACE("a directory at the path");
    // The last row left a file at the path, and a directory cannot be made while it is there.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    test_broker b(path_, true);
    testing::internal::CaptureStderr();
    // On Linux a directory can be opened for reading, but the read fails. The log must give that
    // reason and not the one for a file that is too short.
    EXPECT_EQ(b.open(), rc_nomem);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Is a directory.\nError: Unable to restore persistence file " + path_ + ".\n");
}

// These files are unusual but usable. The rows mark how far the restore bends: an unknown chunk is
// skipped by its length, extra bytes behind a known chunk's fields are passed over, and a retained
// message whose id is not in the store is dropped.
TEST_F(persist_test, restore_accepts_good_files) {
    struct row {
        const char *name;
        std::optional<bytes> file;  // none: no file at all
        const char *warnings;
        // The last id the broker must hold after the restore. In the last row the configuration
        // says 1 but a stored message has id 5, so the higher one counts.
        std::uint64_t serial;
        int stored;
    };
    const bytes version_0 = bytes(header.begin(), header.end() - 1) + bytes{0};
    // One stray byte after the last chunk is accepted, whereas four bytes that begin a chunk are
    // refused in the test above.
    const row rows[] = {
        {"no file", std::nullopt, "", 0, 0},
        {"empty broker", header + bytes{0, 1, 0, 0, 0, 10, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8}, "", 0x0807060504030201ull, 0},
        {"version 0", version_0 + cfg_id1, "", 1, 0},
        {"ends exactly after its last chunk", header + cfg_id1 + msg_id1, "", 1, 1},
        {"one byte after the last chunk", header + cfg_id1 + msg_id1 + bytes{0}, "", 1, 1},
        {"unknown chunk types 0 and 9",
         header + cfg_id1 + bytes{0, 0, 0, 0, 0, 0} + bytes{0, 9, 0, 0, 0, 3, 'a', 'b', 'c'} + msg_id1,
         "Warning: Unsupported chunk \"0\" in persistent database file. Ignoring.\n"
         "Warning: Unsupported chunk \"9\" in persistent database file. Ignoring.\n",
         1, 1},
        {"retained message with unknown id", header + cfg_id1 + bytes{0, 4, 0, 0, 0, 8, 9, 0, 0, 0, 0, 0, 0, 0}, "", 1,
         0},
        {"chunk longer than its fields",
         header + bytes{0, 1, 0, 0, 0, 12, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB} + msg_id1, "", 1, 1},
        {"stored id beyond the last id", header + cfg_id1 + bytes{0, 2, 0, 0, 0, 0x18, 5, 0,   0, 0, 0, 0, 0, 0, 0,
                                                                  0, 0, 0, 0, 0, 0,    1, 't', 1, 1, 0, 0, 0, 1, 'x'},
         "", 5, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Takes away the previous row's file, so the row without a file really finds none.
        std::filesystem::remove(path_);
        if (r.file) write_file(path_, *r.file);
        test_broker b(path_, true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.open(), rc_success);
        // Offset 22 is the last byte of the 23-byte header and holds the version. Without a file
        // there is nothing to warn about.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  r.warnings + (r.file ? no_checksum_warning(path_, (*r.file)[22]) : ""));
        EXPECT_EQ(b.db.store_serial, r.serial);
        EXPECT_EQ(b.db.store_count, r.stored);
        EXPECT_EQ(b.db.clients[0], nullptr);
        if (r.stored) {
            ASSERT_NE(b.db.store_head, nullptr);
            EXPECT_STREQ(b.db.store_head->topic, "t");
            EXPECT_EQ(b.db.store_head->payload_len, 1u);
            // No client and no topic refers to the message, yet it is still in the store after the
            // restore.
            EXPECT_EQ(b.db.store_head->use_count, 0);
        }
        const stored_message *next = b.store(nullptr, 0, "n", 0, "", 0);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->store_id, r.serial + 1);  // new ids continue after every restored one
    }
}

// Saves a state, restores it in a second broker, checks it field by field and saves it again. The
// second file must hold the same records as the first, which also covers fields that are not
// checked one by one.
TEST_F(persist_test, round_trip_keeps_sessions_subscriptions_and_retained_messages) {
    std::vector<chunk> first;
    {
        test_broker b(path_, false);
        ASSERT_EQ(b.open(), rc_success);
        // The three messages get ids 1 to 3 and each is held by something different: the first by
        // two queues and a retained slot, the second by one queue entry, the third by a retained
        // slot alone. So the save with both flags set drops none of them.
        stored_message *a = b.store("pub", 5, "a/b", 1, "hello", 1);
        stored_message *in = b.store("c1", 6, "q/r", 2, "in", 0);
        stored_message *sys = b.store(nullptr, 0, "$SYS/broker/version", 2, "v", 1);
        ASSERT_TRUE(a && in && sys);
        client_context *c1 = mqtt3_db_client_find_or_add(&b.db, "c1");
        client_context *c2 = mqtt3_db_client_find_or_add(&b.db, "c2");
        ASSERT_TRUE(c1 && c2);
        b.queue(c1, 11, flow_out, 1, a, ms_puback_awaited, true);
        b.queue(c1, 6, flow_in, 2, in, ms_pubrec_awaited, false);
        b.queue(c2, 3, flow_out, 1, a, ms_publish1_due, false);
        ASSERT_EQ(mqtt3_sub_add(c1, "a/b", 1, b.root()), rc_success);
        ASSERT_EQ(mqtt3_sub_add(c2, "a/+", 2, b.root()), rc_success);
        ASSERT_EQ(mqtt3_sub_add(c2, "$SYS/#", 0, b.root()), rc_success);
        (void)mqtt3_sub_search(&b.db, b.root(), nullptr, "a/b", 1, 1, a);
        (void)mqtt3_sub_search(&b.db, b.root(), nullptr, sys->topic, 2, 1, sys);
        testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_db_save(&b.db, true, true), rc_success);
        (void)testing::internal::GetCapturedStderr();
        first = chunks_of(read_file(path_));
    }

    test_broker r(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.open(), rc_success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Both numbers are 3: the last id given, and the messages held.
    EXPECT_EQ(r.db.store_serial, 3u);
    EXPECT_EQ(r.db.store_count, 3);

    ASSERT_GE(r.db.client_slots, 2);
    client_context *c1 = r.db.clients[0];
    client_context *c2 = r.db.clients[1];
    ASSERT_TRUE(c1 && c2);
    EXPECT_STREQ(c1->core.id, "c1");
    EXPECT_STREQ(c2->core.id, "c2");
    // A restored session has no connection yet, and it must not be a clean session, or the next
    // save would leave it out.
    for (const client_context *c : {c1, c2}) {
        EXPECT_EQ(c->core.socket_fd, -1);
        EXPECT_EQ(c->core.clean_session_flag, 0);
    }
    const client_message *m = c1->queued_messages;
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mid, 11);
    EXPECT_EQ(m->qos, 1);
    EXPECT_EQ(m->flow, flow_out);
    EXPECT_EQ(m->state, ms_puback_awaited);
    EXPECT_EQ(m->dup, 1);
    // The record has no field for a time, so the entry starts with 0.
    EXPECT_EQ(m->changed_at, 0);
    EXPECT_STREQ(m->stored->topic, "a/b");
    EXPECT_EQ(m->stored->store_id, 1u);
    EXPECT_EQ(m->stored->origin_mid, 5);
    // Two entries and the slot of a/b; a/+ was made after a/b's message was filed again.
    EXPECT_EQ(m->stored->use_count, 3);
    ASSERT_NE(m->next, nullptr);
    EXPECT_EQ(m->next->flow, flow_in);
    EXPECT_EQ(m->next->state, ms_pubrec_awaited);
    EXPECT_EQ(m->next->stored->use_count, 1);
    EXPECT_EQ(m->next->next, nullptr);
    // The end of the list is kept apart from the list itself, so the restore has to set both.
    EXPECT_EQ(c1->queued_tail, m->next);

    const sub_node *b_node = child(child(r.root(), "a"), "b");
    const sub_node *plus = child(child(r.root(), "a"), "+");
    ASSERT_TRUE(b_node && plus && b_node->subscribers && plus->subscribers);
    EXPECT_EQ(b_node->subscribers->context, c1);
    EXPECT_EQ(b_node->subscribers->qos, 1);
    EXPECT_EQ(plus->subscribers->context, c2);
    EXPECT_EQ(plus->subscribers->qos, 2);
    ASSERT_NE(b_node->retained_msg, nullptr);
    EXPECT_EQ(b_node->retained_msg->store_id, 1u);

    // Nothing of the restored state is swept before its clients come back.
    mqtt3_db_store_clean(&r.db);
    // The sweep removes messages that nothing refers to, so the count holds only if queues and
    // retained slots were counted as references during the restore.
    EXPECT_EQ(r.db.store_count, 3);

    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&r.db, true, true), rc_success);
    (void)testing::internal::GetCapturedStderr();
    // This comes from the restored broker's save, which replaced the first file at the same path.
    // The first one was therefore split into chunks before the restore.
    const std::vector<chunk> second = chunks_of(read_file(path_));

    // The same chunks, but the store list comes back in reverse.
    auto split = [](const std::vector<chunk> &chunks, std::vector<chunk> *store, std::vector<chunk> *rest) {
        for (const chunk &c : chunks)
            (c.type == chunk_msg_store ? store : rest)->push_back(c);
    };
    // A save writes the newest message first, so the first file has ids 3, 2, 1. The restore puts
    // each one it reads at the head of the list, which leaves 1 at the front, and the second file
    // has 1, 2, 3.
    std::vector<chunk> store1, rest1, store2, rest2;
    split(first, &store1, &rest1);
    split(second, &store2, &rest2);
    // Without this, two files that had both lost their stored messages would still compare equal.
    EXPECT_EQ(store1.size(), 3u);
    EXPECT_EQ(store2, std::vector<chunk>(store1.rbegin(), store1.rend()));
    EXPECT_EQ(rest2, rest1);
}

TEST_F(persist_test, records_too_long_for_the_format_are_left_out) {
    // Text lengths take two bytes in the file, so 65535 is the longest that fits, and 70000 does
    // not.
    const std::string long_topic(70000, 'a');
    {
        test_broker b(path_, false);
        ASSERT_EQ(b.open(), rc_success);
        stored_message *big = b.store(nullptr, 0, long_topic.c_str(), 1, "x", 1);
        stored_message *small = b.store(nullptr, 0, "t", 1, "y", 0);
        client_context *c = mqtt3_db_client_find_or_add(&b.db, "c");
        ASSERT_TRUE(big && small && c);
        // The entry of the message that cannot be saved must be left out with it: a restore
        // refuses a file in which a client message names an unknown store id. The entry with mid 2
        // shows that the rest of the queue is kept.
        b.queue(c, 1, flow_out, 1, big, ms_puback_awaited, false);
        b.queue(c, 2, flow_out, 1, small, ms_puback_awaited, false);
        ASSERT_EQ(mqtt3_sub_add(c, ("/" + long_topic).c_str(), 1, b.root()), rc_success);
        (void)mqtt3_sub_search(&b.db, b.root(), nullptr, big->topic, 1, 1, big);
        testing::internal::CaptureStderr();
        ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
        const std::string log = testing::internal::GetCapturedStderr();
        // The log also has other lines, so the two warnings are looked for in it, not compared
        // with the whole.
        EXPECT_NE(log.find("Warning: Message 1 is too large for the persistence file; it is not saved."),
                  std::string::npos);
        EXPECT_NE(log.find("Warning: A subscription of client c is too long"), std::string::npos);
    }
    test_broker r(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.open(), rc_success);
    // An empty log shows that the file left no reference to the skipped message and needed no
    // repair.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.db.store_count, 1);
    ASSERT_NE(r.db.clients[0], nullptr);
    ASSERT_NE(r.db.clients[0]->queued_messages, nullptr);
    EXPECT_EQ(r.db.clients[0]->queued_messages->mid, 2);
    EXPECT_EQ(r.db.clients[0]->queued_messages->next, nullptr);
}

// Three saves fail at different points, and after the first two the file at the path must still be
// the earlier one, byte for byte. The cases share one broker, so each puts back what it changed.
TEST_F(persist_test, failed_save_keeps_the_previous_file) {
    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    testing::internal::CaptureStderr();
    ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();
    const bytes previous = read_file(path_);
    ASSERT_EQ(previous.size(), 57u);
    // Enough state that the file takes several buffers.
    const std::string payload(200000, 'p');
    ASSERT_NE(b.store(nullptr, 0, "t", 0, payload, 0), nullptr);

    {
        SCOPED_TRACE("the temporary file cannot be made");
        // A directory at the temporary path makes opening it for writing fail, before anything is
        // written.
        std::filesystem::create_directory(path_ + ".tmp");
        testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_db_save(&b.db, false, false), rc_nomem);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Error: Unable to save in-memory database to " + path_ + ": Is a directory.\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_file(path_), previous);
        // If the directory stayed, the next case would fail for this reason and never reach its
        // write.
        std::filesystem::remove(path_ + ".tmp");
    }
    {
        SCOPED_TRACE("a write falls short");
        rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        // The limit lies between nothing and the 200000 bytes of payload, so the file opens and a
        // write fails partway. Only the soft limit is lowered, because a process may raise that
        // again without privileges.
        small.rlim_cur = 100000;
        // A write beyond the limit raises SIGXFSZ, which ends the process by default. Ignored, it
        // lets the write return the error "File too large". It has to be set before the limit is.
        auto *old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        testing::internal::CaptureStderr();
        const int rc = mqtt3_db_save(&b.db, false, false);
        // The limit holds for the whole process, the captured log included, so it is lifted before
        // the result is checked, and a failed check cannot leave it in force for later tests.
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        std::signal(SIGXFSZ, old_handler);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, rc_nomem);
        EXPECT_NE(log.find("Error: Unable to save in-memory database to " + path_ + ": File too large.\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(read_file(path_), previous);
        // The half-written temporary file is removed once the save has failed.
        EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
    }
    {
        SCOPED_TRACE("the directory does not exist");
        // The configuration keeps only a pointer to this string, which ends with the block, so the
        // path is set back before that.
        std::string missing = dir_ + "/gone/kestrelix.db";
        b.config.persistence_filepath = missing.data();
        testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_db_save(&b.db, false, false), rc_nomem);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Error: Unable to save in-memory database to " + missing + ": No such file or directory.\n"),
                  std::string::npos)
            << log;
        // A save does not create the directories of its path.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone"));
        b.config.persistence_filepath = path_.data();
    }

    // And a save that can write replaces the file whole.
    testing::internal::CaptureStderr();
    // Both flags are false, so the large message is written although nothing refers to it.
    ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();
    // The empty file's 57 bytes grow by one stored message: 6 of chunk header, 22 of fixed fields,
    // 1 for the topic "t" and the 200000 of payload, 200086 in all.
    EXPECT_EQ(read_file(path_).size(), 57u + 6 + 22 + 1 + payload.size());
    // Its sum, taken over pieces larger than a buffer, reads back across the buffer's refills.
    test_broker r(path_, true);
    testing::internal::CaptureStderr();
    ASSERT_EQ(r.open(), rc_success);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Stops the test here if nothing was restored, since the next line reads through the head of
    // the store.
    ASSERT_EQ(r.db.store_count, 1);
    EXPECT_EQ(r.db.store_head->payload_len, payload.size());
}

// A client is looked up by its id first, then gets a free slot, and only when none is free does
// the array grow.
TEST_F(persist_test, client_find_or_add_reuses_and_fills_free_slots) {
    test_broker b(path_, false);
    ASSERT_EQ(b.open(), rc_success);
    client_context *first = mqtt3_db_client_find_or_add(&b.db, "one");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(b.db.clients[0], first);
    EXPECT_EQ(b.db.client_slots, 1);
    // The same id gives the same context back, so a second record for a client in a file adds to
    // its session.
    EXPECT_EQ(mqtt3_db_client_find_or_add(&b.db, "one"), first);
    client_context *second = mqtt3_db_client_find_or_add(&b.db, "two");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(b.db.client_slots, 2);
    EXPECT_EQ(b.db.clients[1], second);
    EXPECT_EQ(second->core.clean_session_flag, 0);
    EXPECT_EQ(second->core.socket_fd, -1);

    mqtt3_context_cleanup(&b.db, first, true);
    // The cleanup frees the context and this empties its slot. Both are needed before the slot can
    // be given to another client.
    mqtt3_context_release_slot(&b.db, 0);
    client_context *third = mqtt3_db_client_find_or_add(&b.db, "three");
    // The new client takes the freed slot 0, and the slot count stays at 2.
    EXPECT_EQ(b.db.clients[0], third);
    EXPECT_EQ(b.db.client_slots, 2);
}

}  // namespace
