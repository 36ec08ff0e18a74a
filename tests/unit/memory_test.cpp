// The heap figures follow the allocator's usable sizes through every wrapper.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>

#include "memory.h"

// Under AddressSanitizer an impossible request must come back as null, as it does
// from the plain allocator, instead of stopping the test.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

TEST(memory, figures_follow_usable_sizes) {
    const std::uint32_t start = mqtt3_mem_current();

    void *ten = mqtt3_mem_malloc(10);
    ASSERT_NE(ten, nullptr);
    const std::uint32_t ten_size = static_cast<std::uint32_t>(malloc_usable_size(ten));
    EXPECT_GE(ten_size, 10u);
    EXPECT_EQ(mqtt3_mem_current(), start + ten_size);
    EXPECT_GE(mqtt3_mem_maximum(), mqtt3_mem_current());

    void *zeroed = mqtt3_mem_calloc(4, 25);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(zeroed)[99], 0);
    const std::uint32_t zeroed_size = static_cast<std::uint32_t>(malloc_usable_size(zeroed));
    EXPECT_EQ(mqtt3_mem_current(), start + ten_size + zeroed_size);

    char *copy = mqtt3_mem_strdup("kestrelix");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "kestrelix");
    const std::uint32_t copy_size = static_cast<std::uint32_t>(malloc_usable_size(copy));
    EXPECT_EQ(mqtt3_mem_current(), start + ten_size + zeroed_size + copy_size);

    // Growing changes the figure by the difference of the usable sizes.
    void *grown = mqtt3_mem_realloc(ten, 5000);
    ASSERT_NE(grown, nullptr);
    const std::uint32_t grown_size = static_cast<std::uint32_t>(malloc_usable_size(grown));
    EXPECT_EQ(mqtt3_mem_current(), start + grown_size + zeroed_size + copy_size);
    const std::uint32_t peak = mqtt3_mem_maximum();
    EXPECT_GE(peak, mqtt3_mem_current());

    mqtt3_mem_free(grown);
    mqtt3_mem_free(zeroed);
    mqtt3_mem_free(copy);
    mqtt3_mem_free(nullptr);  // changes nothing
    EXPECT_EQ(mqtt3_mem_current(), start);
    EXPECT_EQ(mqtt3_mem_maximum(), peak);  // the peak is kept
}

TEST(memory, realloc_of_null_allocates_and_failed_realloc_changes_nothing) {
    const std::uint32_t start = mqtt3_mem_current();
    void *fresh = mqtt3_mem_realloc(nullptr, 64);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(mqtt3_mem_current(), start + malloc_usable_size(fresh));

    const std::uint32_t before = mqtt3_mem_current();
    const std::uint32_t peak = mqtt3_mem_maximum();
    // A request no allocator can meet fails, and the old block is still held.
    void *failed = mqtt3_mem_realloc(fresh, SIZE_MAX / 2);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(mqtt3_mem_current(), before);
    EXPECT_EQ(mqtt3_mem_maximum(), peak);
    mqtt3_mem_free(fresh);
    EXPECT_EQ(mqtt3_mem_current(), start);
}
