// Packet allocation, message identifiers and topic normalisation.
#include "util_krex.h"

#include <array>
#include <cstring>
#include <ctime>

#include "memory.h"

// Holds the low-level helpers for packets, topics, shared blocks and strings, which keep no state
// of their own and work on the records and buffers passed in. A packet needs its header and
// body_length set before allocation, which lays down the fixed header and leaves pos where the
// body starts. Resetting the packet frees that buffer and drops its ref on a shared tail, and the
// block is freed with its last ref.
std::int64_t kx_clock_ms() {
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return std::int64_t{clock.tv_sec} * 1000 + clock.tv_nsec / 1000000;
}

int _kestrelix_packet_alloc(packet_buffer *packet) {
    KX_ASSERT(packet);
    // A buffer still held here is overwritten, not freed, so a reused packet must be reset first.
    packet->buffer = nullptr;
    packet->length_byte_count = 0;

    // One spare digit: reaching it is how a body too large for four digits shows.
    std::array<std::uint8_t, 5> digits{};
    // Seven bits per digit, lowest first, with the top bit set while more follow: 200 gives 0xC8
    // (72 + 128), then 0x01.
    std::uint32_t value = packet->body_length;
    do {
        std::uint8_t digit = static_cast<std::uint8_t>(value % 128);
        value /= 128;
        if (value > 0) digit |= 0x80;
        digits[packet->length_byte_count] = digit;
        packet->length_byte_count++;
    } while (value > 0 && packet->length_byte_count < 5);
    // 268,435,455 still fits four digits and one more needs a fifth, so past this check the sum
    // below cannot overflow 32 bits.
    if (packet->length_byte_count == 5) return rc_payload_size;

    packet->packet_length = packet->body_length + 1 + packet->length_byte_count;
    packet->buffer = static_cast<std::uint8_t *>(mqtt3_mem_malloc(packet->packet_length));
    if (!packet->buffer) return rc_nomem;

    packet->buffer[0] = packet->header;
    for (std::uint8_t i = 0; i < packet->length_byte_count; i++)
        packet->buffer[1 + i] = digits[i];
    packet->pos = 1 + packet->length_byte_count;
    return rc_success;
}

void _kestrelix_packet_reset(packet_buffer *packet) {
    if (!packet) return;
    packet->header = 0;
    packet->length_complete = 0;
    packet->length_byte_count = 0;
    packet->length_multiplier = 1;
    packet->body_length = 0;
    // An inline buffer is not a heap block of its own, so the flag must be read before it is
    // cleared below.
    if (!packet->buffer_inline) mqtt3_mem_free(packet->buffer);
    if (packet->tail) kx_shared_release(packet->tail);
    packet->tail = nullptr;
    packet->buffer = nullptr;
    packet->buffer_inline = 0;
    packet->buffer_size = 0;
    packet->bytes_left = 0;
    packet->pos = 0;
}

std::uint16_t _kestrelix_mid_generate(connection_core *core) {
    KX_ASSERT(core);
    core->mid_serial++;
    core->mid_counter++;  // wraps at 65536
    if (core->mid_counter == 0) core->mid_counter = 1;
    return core->mid_counter;
}

std::size_t kx_topic_normalise(const char *text, std::size_t length, char *out) {
    // One pass, byte by byte: a slash goes out only when a level follows it, so empty
    // levels and a trailing slash vanish, and a leading one stays as a single slash.
    std::size_t written = 0;
    // For "/a//b/" the owed slash goes out before a, the double slash is owed once and goes out
    // before b, and the last is never paid: "/a/b".
    bool slash_owed = length && text[0] == '/';
    for (std::size_t i = 0; i < length; i++) {
        const char c = text[i];
        if (c == '\0') break;
        if (c == '/') {
            slash_owed = slash_owed || written;
            continue;
        }
        if (slash_owed) {
            out[written++] = '/';
            slash_owed = false;
        }
        out[written++] = c;
    }
    out[written] = '\0';
    return written;
}

int _kestrelix_fix_sub_topic(char **subtopic) {
    KX_ASSERT(subtopic);
    KX_ASSERT(*subtopic);
    const std::size_t length = std::strlen(*subtopic);
    auto *fixed = static_cast<char *>(mqtt3_mem_malloc(length + 1));
    if (!fixed) return rc_nomem;
    (void)kx_topic_normalise(*subtopic, length, fixed);  // the text ends at its terminator
    // The old text is freed only now, since normalising reads from it.
    mqtt3_mem_free(*subtopic);
    *subtopic = fixed;
    return rc_success;
}

shared_bytes *kx_shared_new(std::uint32_t length) {
    // Record and bytes share one allocation, so a single free releases both.
    auto *shared = static_cast<shared_bytes *>(mqtt3_mem_malloc(sizeof(shared_bytes) + length));
    if (!shared) return nullptr;
    shared->refs = 1;
    shared->length = length;
    shared->offset = 0;
    return shared;
}

void kx_shared_release(shared_bytes *shared) {
    KX_ASSERT(shared->refs > 0);
    if (--shared->refs == 0) mqtt3_mem_free(shared);
}

// Well-formed UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing past
// U+10FFFF), and no U+0000 [MQTT-1.5.3-1], [MQTT-1.5.3-2].
bool kx_utf8_valid(const void *text, std::size_t length, bool allow_nul) {
    const auto *bytes = static_cast<const unsigned char *>(text);
    for (std::size_t i = 0; i < length;) {
        const unsigned char lead = bytes[i];
        if (lead == 0 && !allow_nul) return false;
        if (lead < 0x80) {
            i++;
            continue;
        }
        std::size_t extra;
        unsigned char low = 0x80;  // the range of the first continuation byte
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the
        // refusal.
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            // Below 0xA0 the value would fit two bytes; after 0xED, 0xA0 and up would be
            // surrogates.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            // Below 0x90 the value would fit three bytes; after 0xF4, 0x90 and up would pass
            // U+10FFFF.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // Keeps the reads below inside the text: a three-byte lead with two bytes left fails, as 2
        // <= 2.
        if (length - i <= extra) return false;
        if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
        for (std::size_t k = 2; k <= extra; k++) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
        }
        i += extra + 1;
    }
    return true;
}
