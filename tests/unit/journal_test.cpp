// The journal: what a start-up makes of a journal cut at every length or with a bit
// flipped anywhere: the state of its last whole frame (a torn tail) or a refusal (damage
// in the middle), never an empty or a different state.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "broker.h"
#include "context.h"
#include "crc32c.h"
#include "database.h"
#include "journal.h"
#include "memory.h"
#include "persist.h"
#include "persist_broker.h"
#include "subs.h"
#include "util_krex.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::string &path, const bytes &content, std::size_t length) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(length));
}

class journal_test : public persist_dir_test {
  protected:
    void SetUp() override {
        persist_dir_test::SetUp();
        heap_start_ = mqtt3_mem_current();
    }
    void TearDown() override {
        EXPECT_EQ(mqtt3_mem_current(), heap_start_);
        persist_dir_test::TearDown();
    }

    // A start-up on the journal bytes cut to length, with no snapshot before it, and the
    // state it came up with as its snapshot's chunks (sorted); false when it refused.
    bool start_on(const bytes &journal, std::size_t length, std::vector<bytes> *state) {
        std::filesystem::remove(path_);
        write_bytes(path_ + ".journal", journal, length);
        test_broker b(path_);
        b.config.persistence_sync = ps_none;  // the replayed state goes into a snapshot
        testing::internal::CaptureStderr();
        const bool started = b.open() == rc_success && kx_journal_open(&b.db) == 0;
        kx_journal_close();
        (void)testing::internal::GetCapturedStderr();
        *state = snapshot_state(path_);
        return started;
    }

    static std::vector<bytes> snapshot_state(const std::string &path) {
        const bytes file = read_bytes(path);
        std::vector<bytes> chunks;
        for (std::size_t pos = 23; pos + 6 <= file.size();) {
            const std::uint32_t length = std::uint32_t{file[pos + 2]} << 24 | std::uint32_t{file[pos + 3]} << 16 |
                                         std::uint32_t{file[pos + 4]} << 8 | file[pos + 5];
            // The configuration and the end chunk hold the store serial and the journal
            // generation, which differ between saves of one state.
            if (const int type = file[pos] << 8 | file[pos + 1]; type != chunk_cfg && type != chunk_end) {
                chunks.emplace_back(file.begin() + static_cast<long>(pos),
                                    file.begin() + static_cast<long>(pos + 6 + length));
            }
            pos += 6 + length;
        }
        std::sort(chunks.begin(), chunks.end());
        return chunks;
    }

    std::uint32_t heap_start_ = 0;
};

// Passes of a broker's life, each committed as one frame: sessions and subscriptions
// made, publications queued, a retained message set and cleared, a delivery completed,
// an unsubscription, a session that ends. *ends gets the length after each frame.
bytes build_journal(const std::string &path, std::vector<std::size_t> *ends) {
    std::string own = path;
    test_broker b(own);
    EXPECT_EQ(b.open(), rc_success);
    EXPECT_EQ(kx_journal_open(&b.db), 0);
    const std::string journal = path + ".journal";
    ends->push_back(std::filesystem::file_size(journal));
    const auto commit = [&] {
        kx_journal_commit(&b.db, kx_clock_ms());
        ends->push_back(std::filesystem::file_size(journal));
    };
    const auto publish = [&](const char *topic, int qos, const std::string &payload, int retain) {
        stored_message *stored = b.store("pub", 7, topic, qos, payload, retain);
        (void)mqtt3_db_messages_queue(&b.db, "pub", topic, qos, retain, stored);
    };
    const auto subscribe = [&](client_context *context, const char *filter, int qos) {
        EXPECT_EQ(mqtt3_sub_add(context, filter, qos, b.root()), rc_success);
        kx_journal_sub(context, filter, qos, 0, 0);
    };

    client_context *one = mqtt3_db_client_find_or_add(&b.db, "one");
    client_context *two = mqtt3_db_client_find_or_add(&b.db, "two");
    subscribe(one, "a/#", 2);
    subscribe(two, "a/+", 1);
    commit();
    publish("a/1", 1, "first", 0);
    publish("a/2", 2, "second", 0);
    commit();
    publish("a/r", 1, "kept", 1);
    commit();
    EXPECT_EQ(mqtt3_db_message_complete(one, one->queued_messages->mid, flow_out), rc_success);
    EXPECT_EQ(mqtt3_db_message_set_state(two, two->queued_messages->mid, flow_out, ms_puback_awaited), rc_success);
    commit();
    EXPECT_EQ(mqtt3_sub_remove(two, "a/+", b.root()), rc_success);
    kx_journal_unsub(two, "a/+");
    publish("a/3", 2, "third", 0);
    commit();
    const int slot = mqtt3_client_index_find(&b.db, "two");
    two->core.clean_session_flag = 1;  // its session ends
    mqtt3_context_cleanup(&b.db, two, true);
    mqtt3_context_release_slot(&b.db, slot);
    client_context *three = mqtt3_db_client_find_or_add(&b.db, "three");
    subscribe(three, "b", 0);
    publish("a/r", 0, "", 1);  // clears the retained message
    commit();
    kx_journal_close();
    // The state as the broker holds it, in a snapshot of its own.
    std::string live = path + ".live";
    b.config.persistence_filepath = live.data();
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);
    (void)testing::internal::GetCapturedStderr();
    b.config.persistence_filepath = own.data();
    return read_bytes(journal);
}

TEST_F(journal_test, every_cut_and_every_flip_restores_a_whole_frame_or_refuses) {
    std::vector<std::size_t> ends;
    const bytes journal = build_journal(path_, &ends);
    ASSERT_EQ(ends.size(), 7u);
    ASSERT_EQ(ends.back(), journal.size());
    for (std::size_t i = 1; i < ends.size(); i++)
        ASSERT_LT(ends[i - 1], ends[i]) << "frame " << i << " is empty";

    // The state after each whole frame, as a start-up on the journal cut there has it.
    std::vector<std::vector<bytes>> after(ends.size());
    for (std::size_t k = 0; k < ends.size(); k++) {
        ASSERT_TRUE(start_on(journal, ends[k], &after[k])) << "frame " << k;
        if (k > 0) {
            EXPECT_NE(after[k], after[k - 1]) << "frame " << k << " changed nothing";
        }
    }
    EXPECT_TRUE(after[0].empty());
    // The whole journal brings back what the broker held.
    EXPECT_EQ(after.back(), snapshot_state(path_ + ".live"));

    // Every cut: the state of the last whole frame before it; a header cut short refuses.
    for (std::size_t length = 0; length < journal.size(); length++) {
        SCOPED_TRACE("cut at " + std::to_string(length));
        std::vector<bytes> state;
        const bool started = start_on(journal, length, &state);
        if (length < ends[0]) {
            EXPECT_FALSE(started);
            continue;
        }
        ASSERT_TRUE(started);
        std::size_t whole = 0;
        while (whole + 1 < ends.size() && ends[whole + 1] <= length)
            whole++;
        EXPECT_EQ(state, after[whole]);
    }

    // Flips: in the header or a frame that a whole frame follows, a refusal; in the
    // last frame, a torn tail that leaves the state before it.
    std::mt19937 random(31);
    for (int flip = 0; flip < 3000; flip++) {
        bytes damaged = journal;
        const std::size_t at = flip < static_cast<int>(journal.size())
                                   ? static_cast<std::size_t>(flip)
                                   : std::uniform_int_distribution<std::size_t>(0, journal.size() - 1)(random);
        damaged[at] ^= static_cast<std::uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(random));
        SCOPED_TRACE("flip at " + std::to_string(at));
        std::vector<bytes> state;
        const bool started = start_on(damaged, damaged.size(), &state);
        if (at >= ends[ends.size() - 2]) {
            ASSERT_TRUE(started);
            EXPECT_EQ(state, after[ends.size() - 2]);
        } else {
            EXPECT_FALSE(started);
        }
    }
}

// A journal of an older generation than the snapshot is what the snapshot holds (a
// crash between the two renames of a save); one of a newer generation belongs to
// another snapshot.
TEST_F(journal_test, a_journal_pairs_only_with_the_snapshot_of_its_generation) {
    std::vector<std::size_t> ends;
    const bytes journal = build_journal(path_, &ends);
    struct row {
        std::uint64_t snapshot_generation;
        bool starts;
        bool replayed;
    };
    const row rows[] = {{0, true, true}, {1, true, false}, {2, true, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.snapshot_generation);
        std::filesystem::remove(path_);
        {
            std::string own = path_;
            test_broker b(own);
            b.db.journal_generation = r.snapshot_generation;
            ASSERT_EQ(b.open(), rc_success);
            ASSERT_EQ(mqtt3_db_save(&b.db, false, false), rc_success);  // an empty snapshot of that generation
        }
        write_bytes(path_ + ".journal", journal, journal.size());
        std::string own = path_;
        test_broker b(own);
        testing::internal::CaptureStderr();
        ASSERT_EQ(b.open(), rc_success);
        EXPECT_EQ(b.db.journal_generation, r.snapshot_generation);
        const int rc = kx_journal_open(&b.db);
        const std::string err = testing::internal::GetCapturedStderr();
        kx_journal_close();
        EXPECT_EQ(rc == 0, r.starts) << err;
        EXPECT_EQ(b.client("one") != nullptr, r.replayed) << err;
    }
    // A journal newer than its snapshot stops start-up.
    bytes newer = journal;
    newer[26] = 5;  // generation 5 in the header, its checksum made again
    const std::uint32_t crc = kx_crc32c(0, newer.data(), 27);
    for (int i = 0; i < 4; i++)
        newer[27 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    std::filesystem::remove(path_);
    write_bytes(path_ + ".journal", newer, newer.size());
    std::string own = path_;
    test_broker b(own);
    testing::internal::CaptureStderr();
    ASSERT_EQ(b.open(), rc_success);
    EXPECT_NE(kx_journal_open(&b.db), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    kx_journal_close();
    EXPECT_NE(err.find("follows a snapshot of generation 5"), std::string::npos) << err;
    // Refused, neither the journal nor a snapshot in front of it is ever saved over.
    testing::internal::CaptureStderr();
    EXPECT_NE(mqtt3_db_save(&b.db, false, false), rc_success);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("it is not overwritten"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path_));
    // The inspector's check says the same, and writes nothing.
    kx_journal_summary summary{};
    testing::internal::CaptureStderr();
    EXPECT_NE(kx_journal_check(&b.db, (path_ + ".journal").c_str(), &summary), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("follows a snapshot of generation 5"), std::string::npos);
    EXPECT_EQ(read_bytes(path_ + ".journal"), newer);
    // A torn tail is reported and left as it is.
    write_bytes(path_ + ".journal", journal, journal.size() - 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kx_journal_check(&b.db, (path_ + ".journal").c_str(), &summary), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ends in an incomplete frame"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(path_ + ".journal"), journal.size() - 3);
    // Its summary: every frame but the torn last one, which starts where the others end.
    std::uint64_t frames = 0;
    for (std::size_t i = 1; i < ends.size(); i++)
        frames += ends[i] > ends[i - 1];
    EXPECT_TRUE(summary.present && summary.replayed);
    EXPECT_EQ(summary.frames, frames - 1);
    EXPECT_EQ(summary.length, journal.size() - 3);
    EXPECT_EQ(summary.good_length, ends[ends.size() - 2]);
}

}  // namespace
