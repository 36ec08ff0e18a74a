#include "util_krex.h"

#include <gtest/gtest.h>

#include "memory.h"

namespace {

struct heap_balanced : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    void TearDown() override { EXPECT_EQ(mqtt3_mem_current(), start_); }
};

TEST(util_krex, mid_generate_counts_up_and_skips_zero_when_it_wraps) {
    struct row {
        std::uint16_t counter;
        std::uint16_t next;
    };
    const row rows[] = {{0, 1}, {1, 2}, {65534, 65535}, {65535, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.counter);
        connection_core core{};
        core.mid_counter = r.counter;
        EXPECT_EQ(_kestrelix_mid_generate(&core), r.next);
        EXPECT_EQ(core.mid_counter, r.next);
    }
}

TEST_F(heap_balanced, fix_sub_topic_keeps_one_leading_slash_and_drops_empty_levels) {
    struct row {
        const char *in;
        const char *out;
    };
    const row rows[] = {
        {"a/b", "a/b"},
        {"a", "a"},  // the result briefly needs a byte more than the text
        {"/a//b/", "/a/b"},
        {"a/b/", "a/b"},
        {"a//b", "a/b"},
        {"//a", "/a"},
        {"///a///b///", "/a/b"},
        {"/", ""},
        {"///", ""},
        {"", ""},
        {"$SYS/broker/", "$SYS/broker"},
        {"+/#", "+/#"},
        {"a b/ c", "a b/ c"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.in);
        char *topic = mqtt3_mem_strdup(r.in);
        ASSERT_NE(topic, nullptr);
        ASSERT_EQ(_kestrelix_fix_sub_topic(&topic), rc_success);
        EXPECT_STREQ(topic, r.out);
        mqtt3_mem_free(topic);
    }
}

}  // namespace
