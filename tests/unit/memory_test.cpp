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

// A small block let go comes back for the next request it fits, counted again at its
// own usable size, and calloc clears what the last holder wrote.
TEST(memory, small_blocks_come_back_from_the_cache_counted_and_cleared) {
    const std::uint32_t start = mqtt3_mem_current();
    auto *first = static_cast<unsigned char *>(mqtt3_mem_malloc(100));
    ASSERT_NE(first, nullptr);
    const std::size_t usable = malloc_usable_size(first);
    std::memset(first, 0xAB, usable);
    mqtt3_mem_free(first);
    EXPECT_EQ(mqtt3_mem_current(), start);  // a cached block is counted nowhere

    // Any request of the block's 16-byte class or below that it can meet takes it.
    const std::size_t fits = usable / 16 * 16;
    auto *again = static_cast<unsigned char *>(mqtt3_mem_calloc(1, fits));
    ASSERT_EQ(again, first);
    EXPECT_EQ(mqtt3_mem_current(), start + usable);
    for (std::size_t i = 0; i < fits; i++)
        ASSERT_EQ(again[i], 0) << i;
    // A request larger than the block never gets it.
    mqtt3_mem_free(again);
    void *larger = mqtt3_mem_malloc(usable + 1);
    ASSERT_NE(larger, nullptr);
    EXPECT_NE(larger, first);
    EXPECT_GE(malloc_usable_size(larger), usable + 1);
    mqtt3_mem_free(larger);
    EXPECT_EQ(mqtt3_mem_current(), start);
}

// The same request again takes back the block it had, whatever its size within the
// cache: the allocator rounds a request up, often past the next 16 bytes.
TEST(memory, a_block_let_go_serves_the_same_request_again) {
    for (const std::size_t size : {24u, 100u, 210u, 500u}) {
        SCOPED_TRACE(size);
        void *first = mqtt3_mem_malloc(size);
        ASSERT_NE(first, nullptr);
        mqtt3_mem_free(first);
        void *again = mqtt3_mem_malloc(size);
        EXPECT_EQ(again, first);
        mqtt3_mem_free(again);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A block waiting in the cache is still off limits: a read of it after its release
// stops the program, as a read of freed memory would.
TEST(memory_death, a_cached_block_is_still_caught_when_used_after_release) {
    auto *block = static_cast<volatile unsigned char *>(mqtt3_mem_malloc(48));
    ASSERT_NE(block, nullptr);
    mqtt3_mem_free(const_cast<unsigned char *>(block));
    EXPECT_DEATH((void)block[20], "use-after-poison");
}
#endif
