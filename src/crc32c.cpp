// CRC-32C eight bytes at a time from tables ("slicing by 8"), or with the SSE 4.2
// crc32 instruction where the processor has it; both give the same sums.
#include "crc32c.h"

#include <array>

namespace {

constexpr std::uint32_t reflected_polynomial = 0x82F63B78;

// tables[0] is the classic byte table; tables[k] moves a byte k more places on, so that
// eight bytes cost eight look-ups and no shift between them.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_tables() {
    std::array<std::array<std::uint32_t, 256>, 8> tables{};
    for (std::uint32_t i = 0; i < 256; i++) {
        std::uint32_t crc = i;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (reflected_polynomial & (0u - (crc & 1u)));
        tables[0][i] = crc;
    }
    for (std::uint32_t i = 0; i < 256; i++) {
        for (std::size_t k = 1; k < 8; k++)
            tables[k][i] = (tables[k - 1][i] >> 8) ^ tables[0][tables[k - 1][i] & 0xFF];
    }
    return tables;
}

constexpr auto tables = make_tables();

std::uint32_t load_le32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

#if defined(__x86_64__)
[[gnu::target("sse4.2")]] std::uint32_t crc32c_hardware(std::uint32_t crc, const std::uint8_t *p, std::size_t length) {
    std::uint64_t wide = ~crc;
    for (; length >= 8; p += 8, length -= 8) {
        const std::uint64_t word = std::uint64_t{load_le32(p)} | std::uint64_t{load_le32(p + 4)} << 32;
        wide = __builtin_ia32_crc32di(wide, word);
    }
    auto narrow = static_cast<std::uint32_t>(wide);
    for (; length > 0; p++, length--)
        narrow = __builtin_ia32_crc32qi(narrow, *p);
    return ~narrow;
}

bool have_hardware() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

}  // namespace

std::uint32_t kx_crc32c_portable(std::uint32_t crc, const void *data, std::size_t length) {
    const auto *p = static_cast<const std::uint8_t *>(data);
    crc = ~crc;
    for (; length >= 8; p += 8, length -= 8) {
        const std::uint32_t low = crc ^ load_le32(p);
        const std::uint32_t high = load_le32(p + 4);
        crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
              tables[4][low >> 24] ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^
              tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
    }
    for (; length > 0; p++, length--)
        crc = (crc >> 8) ^ tables[0][(crc ^ *p) & 0xFF];
    return ~crc;
}

std::uint32_t kx_crc32c(std::uint32_t crc, const void *data, std::size_t length) {
#if defined(__x86_64__)
    if (have_hardware()) return crc32c_hardware(crc, static_cast<const std::uint8_t *>(data), length);
#endif
    return kx_crc32c_portable(crc, data, length);
}
