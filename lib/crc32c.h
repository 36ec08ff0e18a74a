// CRC-32C (Castagnoli), the checksum of the persistence files.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32C of length bytes at data, continued from crc: 0 starts a new checksum, and
// the result of one call continues over the next piece, so kx_crc32c(kx_crc32c(0, a, n),
// b, m) is the checksum of a followed by b. kx_crc32c(0, "123456789", 9) is 0xE3069283.
std::uint32_t kx_crc32c(std::uint32_t crc, const void *data, std::size_t length);
