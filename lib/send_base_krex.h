// Connection-level builders of the packets both ends send.
#pragma once

#include <cstddef>

#include "krex.h"

// The largest remaining length four length bytes can carry, and the largest string
// a 16-bit length can announce.
inline constexpr std::uint32_t kx_max_body_length = 268'435'455;
inline constexpr std::size_t kx_max_string_length = 65'535;

// The shared steps of every builder, for builders outside this file too: makes a
// zeroed record with its buffer sized for body_length and the fixed header laid
// down (pos just after it) into *out. rc_payload_size for a body beyond
// kx_max_body_length and rc_nomem leave nothing behind.
[[nodiscard]] int kx_packet_start(std::uint8_t header, std::uint64_t body_length, packet_buffer **out,
                                  std::uint32_t tail_length = 0);
// The same for a packet bound for core: one of at most kx_run_piece_limit bytes without
// a tail goes straight into the connection's run, through *view, which *out then names:
// a stand-in on the builder's stack whose bytes are queued already. A larger one gets a
// record of its own, as above.
[[nodiscard]] int kx_packet_start_on(connection_core *core, std::uint8_t header, std::uint64_t body_length,
                                     packet_buffer *view, packet_buffer **out, std::uint32_t tail_length = 0);
// Queues a packet whose bytes are all written; the core takes ownership. A view into a
// run is only checked: its bytes are in the queue already.
void kx_packet_finish(connection_core *core, packet_buffer *packet);

// Every builder makes the packet at its final size and queues it on the core.
// rc_success, rc_nomem or rc_payload_size; nothing is queued on failure.
[[nodiscard]] int _kestrelix_send_simple_command(connection_core *core, std::uint8_t command);
[[nodiscard]] int _kestrelix_send_command_with_mid(connection_core *core, std::uint8_t command, std::uint16_t mid,
                                                   std::uint8_t dup);
// A topic longer than a 16-bit string length is refused with rc_payload_size: no
// packet ever goes out with a cut length.
[[nodiscard]] int _kestrelix_send_real_publish(connection_core *core, std::uint16_t mid, const char *topic,
                                               std::uint32_t payload_length, const void *payload, int qos,
                                               std::uint8_t retain, std::uint8_t dup);
// The same for a topic whose length the caller knows already.
[[nodiscard]] int kx_send_publish(connection_core *core, std::uint16_t mid, const char *topic, std::size_t topic_length,
                                  std::uint32_t payload_length, const void *payload, int qos, std::uint8_t retain,
                                  std::uint8_t dup);

// PUBLISH whose payload is a shared block: the packet holds a ref on it instead of a
// copy. The bytes on the wire are those of _kestrelix_send_real_publish.
// The whole of a QoS 0 PUBLISH (no DUP, no RETAIN) of topic and payload, as one shared
// block that the packets of every subscriber getting those bytes can hold; null when
// out of memory or when the topic is too long for a string field.
shared_bytes *kx_publish0_encode(const char *topic, std::uint32_t payload_length, const void *payload);
// The length of the QoS 0 PUBLISH kx_publish0_encode makes, for a topic of that length;
// UINT64_MAX beyond what a packet can carry.
std::uint64_t kx_publish0_length(std::size_t topic_length, std::uint32_t payload_length);
// The same bytes written into the connection's run, for a packet of at most
// kx_run_piece_limit bytes; rc_nomem queues nothing.
[[nodiscard]] int kx_publish0_run(connection_core *core, const char *topic, std::size_t topic_length,
                                  std::uint32_t payload_length, const void *payload);
// Queues a packet that is all of whole, which it holds a ref on: no bytes of its own.
[[nodiscard]] int _kestrelix_send_encoded(connection_core *core, shared_bytes *whole);

[[nodiscard]] int _kestrelix_send_publish_shared(connection_core *core, std::uint16_t mid, const char *topic,
                                                 shared_bytes *payload, int qos, std::uint8_t retain, std::uint8_t dup);

// What a level-5 PUBLISH carries: the 3.1.1 fields, then the properties the broker
// adds for this receiver ahead of those forwarded unaltered from the publisher.
struct kx_publish5_fields {
    std::uint16_t mid;
    int qos;
    std::uint8_t retain;
    std::uint8_t dup;
    const char *topic;  // topic_length bytes; empty when a known topic alias stands for it
    std::uint16_t topic_length;
    std::uint32_t payload_length;
    const void *payload;            // copied into the packet; unused with shared
    shared_bytes *shared;           // the payload as a shared block, held by the packet; null: copied
    std::uint8_t has_expiry;        // message_expiry is sent
    std::uint32_t message_expiry;   // the seconds left
    std::uint16_t topic_alias;      // 0: none
    std::uint32_t subscription_id;  // 0: none
    const std::uint8_t *forwarded;  // the publisher's forwarded properties, encoded
    std::uint32_t forwarded_length;
};

// The bytes the whole packet would take on the wire, fixed header included.
std::uint64_t kx_publish5_packet_size(const kx_publish5_fields &fields);
// rc_payload_size for a body beyond kx_max_body_length.
[[nodiscard]] int _kestrelix_send_publish5(connection_core *core, const kx_publish5_fields &fields);
// PUBACK, PUBREC, PUBREL or PUBCOMP of a level-5 connection: the short form, the
// identifier alone, for success; else the identifier and the reason code, whose empty
// property block may be left out.
[[nodiscard]] int _kestrelix_send_ack5(connection_core *core, std::uint8_t command, std::uint16_t mid,
                                       std::uint8_t reason);
