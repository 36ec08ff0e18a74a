// CRC-32C: the standard check values, and the sums of the instruction and of the tables
// against the definition at every length, alignment and split.
#include "crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "persist_broker.h"  // the definition bit by bit

namespace {

TEST(crc32c, known_sums) {
    struct row {
        std::string data;
        std::uint32_t sum;
    };
    const row rows[] = {
        {"", 0},
        {"123456789", 0xE3069283},
        {std::string(32, '\0'), 0x8A9136AA},  // the test vectors of iSCSI
        {std::string(32, '\xFF'), 0x62A8AB43},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.data.size());
        EXPECT_EQ(kx_crc32c(0, r.data.data(), r.data.size()), r.sum);
        EXPECT_EQ(kx_crc32c_portable(0, r.data.data(), r.data.size()), r.sum);
    }
}

TEST(crc32c, every_length_alignment_and_split_gives_the_definitions_sum) {
    std::mt19937 random(31);
    std::vector<std::uint8_t> data(300);
    for (std::uint8_t &byte : data)
        byte = static_cast<std::uint8_t>(random());
    for (std::size_t start = 0; start < 8; start++) {
        for (std::size_t length = 0; start + length <= data.size(); length++) {
            const std::uint8_t *p = data.data() + start;
            const std::uint32_t wanted = crc32c_by_bits(p, length);
            ASSERT_EQ(kx_crc32c(0, p, length), wanted) << start << " " << length;
            ASSERT_EQ(kx_crc32c_portable(0, p, length), wanted) << start << " " << length;
            const std::size_t split = length / 3;
            ASSERT_EQ(kx_crc32c(kx_crc32c(0, p, split), p + split, length - split), wanted);
            ASSERT_EQ(kx_crc32c_portable(kx_crc32c_portable(0, p, split), p + split, length - split), wanted);
        }
    }
}

}  // namespace
