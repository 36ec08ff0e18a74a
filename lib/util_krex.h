// Packet allocation, message identifiers and topic normalisation.
#pragma once

#include "krex.h"

// Sizes packet->buffer for header and body_length and lays down the fixed header;
// pos ends just after it. rc_payload_size when the body needs a fifth length byte.
[[nodiscard]] int _kestrelix_packet_alloc(packet_buffer *packet);
// Frees the buffer (and lets go of a shared tail) and clears the read state;
// packet_length and next stay.
void _kestrelix_packet_reset(packet_buffer *packet);

// A new shared block of length bytes with one ref (the caller's), or null.
shared_bytes *kx_shared_new(std::uint32_t length);
// Lets go of one ref; the last one frees the block.
void kx_shared_release(shared_bytes *shared);

// Milliseconds on the monotonic clock, from an arbitrary start: what the timers of
// connections and sessions are kept in, since the wall clock may be set back or jump.
std::int64_t kx_clock_ms();

// The connection's next message identifier: 1 to 65535, never 0.
std::uint16_t _kestrelix_mid_generate(connection_core *core);

// Writes the normalised form of the length bytes of text (up to a first zero byte, as
// for any string field) to out: one leading slash kept, no empty levels, no trailing
// slash. Returns its length; out has room for length + 1 bytes and is terminated.
std::size_t kx_topic_normalise(const char *text, std::size_t length, char *out);

// Replaces the heap text *subtopic by its normalised form (kx_topic_normalise).
// rc_nomem leaves the old text in place.
[[nodiscard]] int _kestrelix_fix_sub_topic(char **subtopic);

// Well-formed UTF-8 as RFC 3629 has it (no overlong forms, no surrogates, nothing past
// U+10FFFF); U+0000 only with allow_nul.
[[nodiscard]] bool kx_utf8_valid(const void *text, std::size_t length, bool allow_nul);
// The UTF-8 of MQTT strings: well-formed, and no U+0000.
[[nodiscard]] inline bool kx_utf8_clean(const char *text, std::size_t length) {
    return kx_utf8_valid(text, length, false);
}
