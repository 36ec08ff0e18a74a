// Connection-level builders of the packets both ends send.
#include "send_base_krex.h"

#include <cstring>

#include "memory.h"
#include "net_krex.h"
#include "util_krex.h"

int kx_packet_start(std::uint8_t header, std::uint64_t body_length, packet_buffer **out) {
    // Refused before the record exists, so that no sum is ever cut to 32 bits.
    if (body_length > kx_max_body_length) return rc_payload_size;
    auto *packet = static_cast<packet_buffer *>(mqtt3_mem_calloc(1, sizeof(packet_buffer)));
    if (!packet) return rc_nomem;
    packet->header = header;
    packet->body_length = static_cast<std::uint32_t>(body_length);
    const int rc = _kestrelix_packet_alloc(packet);
    if (rc != rc_success) {
        mqtt3_mem_free(packet->buffer);
        mqtt3_mem_free(packet);
        return rc;
    }
    *out = packet;
    return rc_success;
}

void kx_packet_finish(connection_core *core, packet_buffer *packet) {
    // A builder that sized its packet wrong would otherwise send garbage or a hole.
    KX_ASSERT(packet->pos == packet->packet_length);
    _kestrelix_packet_queue(core, packet);
}

int _kestrelix_send_simple_command(connection_core *core, std::uint8_t command) {
    KX_ASSERT(core);
    packet_buffer *packet;
    const int rc = kx_packet_start(command, 0, &packet);
    if (rc != rc_success) return rc;
    kx_packet_finish(core, packet);
    return rc_success;
}

int _kestrelix_send_command_with_mid(connection_core *core, std::uint8_t command, std::uint16_t mid,
                                     std::uint8_t dup) {
    KX_ASSERT(core);
    const std::uint8_t header = static_cast<std::uint8_t>(command | (dup ? 0x08 : 0));
    packet_buffer *packet;
    const int rc = kx_packet_start(header, 2, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_uint16(packet, mid);
    kx_packet_finish(core, packet);
    return rc_success;
}

int _kestrelix_send_real_publish(connection_core *core, std::uint16_t mid, const char *topic,
                                 std::uint32_t payload_length, const void *payload, int qos, std::uint8_t retain,
                                 std::uint8_t dup) {
    KX_ASSERT(core);
    KX_ASSERT(topic);
    KX_ASSERT(payload || payload_length == 0);
    const std::size_t topic_length = std::strlen(topic);
    if (topic_length > kx_max_string_length) return rc_payload_size;

    // The masks keep a stray value from spilling into the neighbouring flag bits.
    const std::uint8_t header = static_cast<std::uint8_t>(pkt_publish | ((qos & 0x03) << 1) | (retain & 0x01) |
                                                          ((dup & 0x01) ? 0x08 : 0));
    const std::uint64_t body_length = 2 + std::uint64_t{topic_length} + payload_length + (qos > 0 ? 2 : 0);
    packet_buffer *packet;
    const int rc = kx_packet_start(header, body_length, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_string(packet, topic, static_cast<std::uint16_t>(topic_length));
    if (qos > 0) _kestrelix_write_uint16(packet, mid);
    if (payload_length > 0) _kestrelix_write_bytes(packet, payload, payload_length);
    kx_packet_finish(core, packet);
    return rc_success;
}
