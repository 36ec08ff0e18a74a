/*
 * Runs three helpers over tables of inputs and expected results: the message id counter, the
 * clean-up of a subscription topic through a pointer to its buffer, and the clean-up of a PUBLISH
 * topic into a buffer the caller supplies. The two topic tests use a fixture that reads the
 * broker's heap counter before and after the body, so a buffer that is not given back fails the
 * test even when the text is right.
 */
#include "util_krex.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory.h"

namespace {

struct heap_balanced : ::testing::Test {
    // Read while gtest constructs the fixture, which it does anew for each test, so what one test
    // leaves behind does not shift another's baseline.
    std::uint32_t start_ = mqtt3_mem_current();
    void TearDown() override { EXPECT_EQ(mqtt3_mem_current(), start_); }
};

TEST(util_krex, mid_generate_counts_up_and_skips_zero_when_it_wraps) {
    struct row {
        std::uint16_t counter;
        std::uint16_t next;
    };
    // Adding one to 65535 in 16 bits gives 0, which MQTT does not allow as a message id, so 1
    // follows.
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
        // The address of the pointer is passed, so the buffer may be another one afterwards; the
        // comparison and the free use topic as the call left it.
        ASSERT_EQ(_kestrelix_fix_sub_topic(&topic), rc_success);
        EXPECT_STREQ(topic, r.out);
        mqtt3_mem_free(topic);
    }
}

// The normaliser of PUBLISH topics writes into a buffer of exactly length + 1 bytes and
// reads a field, not a C string: it stops at a zero byte inside the field.
TEST_F(heap_balanced, topic_normalise_fits_length_plus_one_and_stops_at_a_zero_byte) {
    struct row {
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {"a", "a"},
        {"/a", "/a"},
        {"a/b", "a/b"},
        {"//a//", "/a"},
        {std::string("a/b\0/c", 6), "a/b"},
        {std::string("\0a", 2), ""},
        {"/", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.out);
        const std::unique_ptr<char[]> out(new char[r.in.size() + 1]);
        const std::size_t length = kx_topic_normalise(r.in.data(), r.in.size(), out.get());
        // The returned length is checked apart from the text: the six bytes of the field a/b,
        // zero, /c give 3.
        EXPECT_EQ(length, r.out.size());
        EXPECT_EQ(std::string(out.get()), r.out);
    }
}

}  // namespace
