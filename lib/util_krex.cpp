// Packet allocation, message identifiers and topic normalisation.
#include "util_krex.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "memory.h"

int _kestrelix_packet_alloc(packet_buffer *packet) {
    KX_ASSERT(packet);
    packet->buffer = nullptr;
    packet->length_byte_count = 0;

    // One spare digit: reaching it is how a body too large for four digits shows.
    std::array<std::uint8_t, 5> digits{};
    std::uint32_t value = packet->body_length;
    do {
        std::uint8_t digit = static_cast<std::uint8_t>(value % 128);
        value /= 128;
        if (value > 0) digit |= 0x80;
        digits[packet->length_byte_count] = digit;
        packet->length_byte_count++;
    } while (value > 0 && packet->length_byte_count < 5);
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

int _kestrelix_fix_sub_topic(char **subtopic) {
    KX_ASSERT(subtopic);
    KX_ASSERT(*subtopic);
    const std::string_view text(*subtopic);
    // Every slash written after a level but the last stands for one in the text, so
    // the result, trailing slash included, is at most one byte longer than the text.
    auto *fixed = static_cast<char *>(mqtt3_mem_calloc(text.size() + 2, 1));
    if (!fixed) return rc_nomem;

    std::size_t used = 0;
    if (text.starts_with('/')) fixed[used++] = '/';
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start) {
            std::memcpy(fixed + used, text.data() + start, end - start);
            used += end - start;
            fixed[used++] = '/';
        }
        start = end + 1;
    }
    if (used > 0) fixed[--used] = '\0';  // the trailing slash, or a lone leading one

    mqtt3_mem_free(*subtopic);
    *subtopic = fixed;
    return rc_success;
}

shared_bytes *kx_shared_new(std::uint32_t length) {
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
