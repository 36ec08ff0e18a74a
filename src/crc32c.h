// CRC-32C (Castagnoli): the checksum of the persistence file, and of the journal
// beside it.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues the checksum crc (0 to begin) over length bytes of data and returns it, so
// that a long stream is summed in pieces: kx_crc32c(kx_crc32c(0, a, n), b, m) is the
// sum of a then b. kx_crc32c(0, "123456789", 9) is 0xE3069283. Uses the processor's
// crc32 instruction where it has one.
std::uint32_t kx_crc32c(std::uint32_t crc, const void *data, std::size_t length);
// The same from tables alone, which every processor runs; kx_crc32c falls back on it.
std::uint32_t kx_crc32c_portable(std::uint32_t crc, const void *data, std::size_t length);
