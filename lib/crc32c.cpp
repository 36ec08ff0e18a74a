/*
 * Computes a CRC-32C over a buffer, eight bytes per step and then the tail byte by byte, from
 * constant tables, so calls share no mutable state.
 */
#include "crc32c.h"

#include <array>

namespace {

// Slicing by eight: eight tables of the reflected polynomial 0x82F63B78, made at
// compile time, so a byte costs a lookup and a shift on any processor.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t i = 0; i < 256; i++) {
        std::uint32_t crc = i;
        // The mask is all ones when the low bit is set, else zero: 0x80 shifts down to 1, then
        // becomes 0x82F63B78.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        tables[0][i] = crc;
    }
    // Entry [t][i] advances byte i past t zero bytes; this needs table 0 complete.
    for (std::uint32_t i = 0; i < 256; i++) {
        for (std::size_t t = 1; t < 8; t++)
            tables[t][i] = (tables[t - 1][i] >> 8) ^ tables[0][tables[t - 1][i] & 0xFF];
    }
    return tables;
}

constexpr auto tables = make_tables();

}  // namespace

// Inverting on entry and exit lets a result be passed back as crc to continue over the next piece;
// zero length returns crc unchanged.
std::uint32_t kx_crc32c(std::uint32_t crc, const void *data, std::size_t length) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    crc = ~crc;
    while (length >= 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
        // The first byte has seven after it, hence table 7; the last uses table 0.
        crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
              tables[4][low >> 24] ^ tables[3][bytes[4]] ^ tables[2][bytes[5]] ^ tables[1][bytes[6]] ^
              tables[0][bytes[7]];
        bytes += 8;
        length -= 8;
    }
    while (length-- > 0)
        crc = (crc >> 8) ^ tables[0][(crc ^ *bytes++) & 0xFF];
    return ~crc;
}
