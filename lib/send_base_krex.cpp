// Connection-level builders of the packets both ends send.
#include "send_base_krex.h"

#include <algorithm>
#include <cstring>

#include "memory.h"
#include "net_krex.h"
#include "props_krex.h"
#include "util_krex.h"

// Builds outgoing MQTT packets, each sized exactly before a byte is written. Most builders work
// out the body length, get a packet_buffer with its fixed header in place, write the fields in
// wire order and end with kx_packet_finish. The bytes lie either in a record allocated for the
// packet or, for small packets, in the connection's run, where the packet_buffer is a mere view on
// the caller's stack. A payload shared between packets is attached as a tail and counted in the
// lengths, but not copied. The QoS 0 builders can also encode a whole PUBLISH for sharing or write
// it straight into a run.
int kx_packet_start(std::uint8_t header, std::uint64_t body_length, packet_buffer **out, std::uint32_t tail_length) {
    // Refused before the record exists, so that no sum is ever cut to 32 bits.
    if (body_length > kx_max_body_length) return rc_payload_size;
    std::uint8_t digits[4];
    const std::uint32_t digit_count = kx_vbi_encode(digits, static_cast<std::uint32_t>(body_length));
    // A body of 200 bytes needs two length digits, 0xC8 0x01, which makes 1 + 2 + 200 = 203. The
    // tail is counted here although the allocation below leaves it out, so tail_length must not
    // exceed body_length.
    const std::uint32_t packet_length = static_cast<std::uint32_t>(1 + digit_count + body_length);
    // The record and its bytes are one block: one allocation a packet.
    auto *packet = static_cast<packet_buffer *>(mqtt3_mem_malloc(sizeof(packet_buffer) + packet_length - tail_length));
    if (!packet) return rc_nomem;
    *packet = packet_buffer{};
    packet->header = header;
    packet->length_multiplier = 1;
    packet->body_length = static_cast<std::uint32_t>(body_length);
    packet->length_byte_count = static_cast<std::uint8_t>(digit_count);
    packet->packet_length = packet_length;
    // The bytes begin right behind the record, in the same allocation, so they have no lifetime of
    // their own.
    packet->buffer = reinterpret_cast<std::uint8_t *>(packet + 1);
    packet->buffer_inline = 1;
    packet->buffer[0] = header;
    std::memcpy(packet->buffer + 1, digits, digit_count);
    // The fixed header is complete; the builder's first field goes here.
    packet->pos = 1u + digit_count;
    *out = packet;
    return rc_success;
}

// Chooses where a packet lives: small ones without a tail take their bytes from the core's run and
// describe them through view, the others get a record from kx_packet_start. The caller works with
// *out either way. view has to stay alive until kx_packet_finish, since *out may point to it.
int kx_packet_start_on(connection_core *core, std::uint8_t header, std::uint64_t body_length, packet_buffer *view,
                       packet_buffer **out, std::uint32_t tail_length) {
    // A tail needs a record to hang on. The length is compared while still 64 bits wide, so the
    // cast below cannot cut it.
    if (tail_length != 0 || body_length > kx_run_piece_limit)
        return kx_packet_start(header, body_length, out, tail_length);
    const auto body = static_cast<std::uint32_t>(body_length);
    const std::uint32_t digit_count = kx_vbi_size(body);
    const std::uint32_t packet_length = 1 + digit_count + body;
    // A second test, because the fixed header counts too: a body of exactly kx_run_piece_limit
    // passes the first one but does not fit with its header.
    if (packet_length > kx_run_piece_limit) return kx_packet_start(header, body_length, out, tail_length);
    // Once taken, the piece has to be filled to its last byte, which kx_packet_finish asserts
    // through pos.
    std::uint8_t *at = kx_run_take(core, packet_length);
    if (!at) return rc_nomem;
    *view = packet_buffer{};
    view->header = header;
    view->length_multiplier = 1;
    view->body_length = body;
    view->length_byte_count = static_cast<std::uint8_t>(digit_count);
    view->packet_length = packet_length;
    view->buffer = at;
    view->buffer_inline = 1;
    view->run_packets = 1;  // what tells a view from a record of its own
    at[0] = header;
    kx_vbi_encode(at + 1, body);
    view->pos = 1 + digit_count;
    *out = view;
    return rc_success;
}

// The last step for a packet from either start function, after the final write. A tail does not
// pass through pos, so its length is added separately in the check.
void kx_packet_finish(connection_core *core, packet_buffer *packet) {
    // A builder that sized its packet wrong would otherwise send garbage or a hole.
    KX_ASSERT(packet->pos + (packet->tail ? packet->tail->length : 0) == packet->packet_length);
    if (packet->run_packets) return;  // a view: the run holds the bytes
    _kestrelix_packet_queue(core, packet);
}

// Packets without a body: the command byte and a remaining length of 0, two bytes in all. They
// start with kx_packet_start, so they get a record of their own and do not join a run.
int _kestrelix_send_simple_command(connection_core *core, std::uint8_t command) {
    KX_ASSERT(core);
    packet_buffer *packet;
    const int rc = kx_packet_start(command, 0, &packet);
    if (rc != rc_success) return rc;
    kx_packet_finish(core, packet);
    return rc_success;
}

int _kestrelix_send_command_with_mid(connection_core *core, std::uint8_t command, std::uint16_t mid, std::uint8_t dup) {
    KX_ASSERT(core);
    // 0x08 is the DUP bit of the fixed header; any nonzero dup sets it.
    const std::uint8_t header = static_cast<std::uint8_t>(command | (dup ? 0x08 : 0));
    packet_buffer view;
    packet_buffer *packet;
    // The body is the two-byte message id alone, so the whole packet is 4 bytes.
    const int rc = kx_packet_start_on(core, header, 2, &view, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_uint16(packet, mid);
    kx_packet_finish(core, packet);
    return rc_success;
}

// For callers with a terminated topic; the length is measured here and the rest left to
// kx_send_publish.
int _kestrelix_send_real_publish(connection_core *core, std::uint16_t mid, const char *topic,
                                 std::uint32_t payload_length, const void *payload, int qos, std::uint8_t retain,
                                 std::uint8_t dup) {
    KX_ASSERT(topic);
    return kx_send_publish(core, mid, topic, std::strlen(topic), payload_length, payload, qos, retain, dup);
}

int kx_send_publish(connection_core *core, std::uint16_t mid, const char *topic, std::size_t topic_length,
                    std::uint32_t payload_length, const void *payload, int qos, std::uint8_t retain, std::uint8_t dup) {
    KX_ASSERT(core);
    KX_ASSERT(topic);
    KX_ASSERT(payload || payload_length == 0);
    // MQTT gives a string a 16-bit length, and the cast at the write below would silently cut a
    // larger one.
    if (topic_length > kx_max_string_length) return rc_payload_size;

    // The masks keep a stray value from spilling into the neighbouring flag bits.
    const std::uint8_t header =
        static_cast<std::uint8_t>(pkt_publish | ((qos & 0x03) << 1) | (retain & 0x01) | ((dup & 0x01) ? 0x08 : 0));
    // Two bytes of topic length, the topic, the payload, and a message id above QoS 0. A 3-byte
    // topic with 5 bytes of payload at QoS 1 gives 2 + 3 + 5 + 2 = 12. The sum is 64 bits wide so
    // that a large payload_length cannot wrap it.
    const std::uint64_t body_length = 2 + std::uint64_t{topic_length} + payload_length + (qos > 0 ? 2 : 0);
    packet_buffer view;
    packet_buffer *packet;
    const int rc = kx_packet_start_on(core, header, body_length, &view, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_string(packet, topic, static_cast<std::uint16_t>(topic_length));
    // Must follow the same condition as the sum above, or the packet would come out two bytes off.
    // At QoS 0 mid is ignored.
    if (qos > 0) _kestrelix_write_uint16(packet, mid);
    if (payload_length > 0) _kestrelix_write_bytes(packet, payload, payload_length);
    kx_packet_finish(core, packet);
    return rc_success;
}

// Lays down a QoS 0 PUBLISH whose body is body bytes long at at.
static void publish0_write(std::uint8_t *at, std::uint32_t body, const char *topic, std::size_t topic_length,
                           std::uint32_t payload_length, const void *payload) {
    *at++ = pkt_publish;
    // The encoder returns how many digits it wrote, which puts at on the topic length.
    at += kx_vbi_encode(at, body);
    *at++ = static_cast<std::uint8_t>(topic_length >> 8);
    *at++ = static_cast<std::uint8_t>(topic_length & 0xFF);
    std::memcpy(at, topic, topic_length);
    // memcpy must not be given a null pointer even for 0 bytes, and an empty payload may be null.
    if (payload_length) std::memcpy(at + topic_length, payload, payload_length);
}

// Encodes a QoS 0 PUBLISH once, header included, as a block that _kestrelix_send_encoded can
// attach to many connections. Null stands both for a topic or body over the limit and for a failed
// allocation.
shared_bytes *kx_publish0_encode(const char *topic, std::uint32_t payload_length, const void *payload) {
    const std::size_t topic_length = std::strlen(topic);
    if (topic_length > kx_max_string_length) return nullptr;
    const std::uint64_t body_length = 2 + std::uint64_t{topic_length} + payload_length;
    if (body_length > kx_max_body_length) return nullptr;
    const auto body = static_cast<std::uint32_t>(body_length);
    // The size must agree with what publish0_write lays down, which does no bounds check: header
    // byte, length digits, body.
    shared_bytes *whole = kx_shared_new(1 + kx_vbi_size(body) + body);
    if (!whole) return nullptr;
    publish0_write(whole->data(), body, topic, topic_length, payload_length, payload);
    return whole;
}

// The whole size of a QoS 0 PUBLISH, or UINT64_MAX when none can be built, a value that fails any
// comparison with a size limit. A 3-byte topic with 5 bytes of payload gives a body of 10 and a
// packet of 12.
std::uint64_t kx_publish0_length(std::size_t topic_length, std::uint32_t payload_length) {
    const std::uint64_t body = 2 + std::uint64_t{topic_length} + payload_length;
    if (topic_length > kx_max_string_length || body > kx_max_body_length) return UINT64_MAX;
    return 1 + kx_vbi_size(static_cast<std::uint32_t>(body)) + body;
}

// Writes the packet straight into the run, with no packet_buffer and no kx_packet_finish. The
// caller must have made sure that kx_publish0_length is within kx_run_piece_limit; a packet over
// it is not sent another way here.
int kx_publish0_run(connection_core *core, const char *topic, std::size_t topic_length, std::uint32_t payload_length,
                    const void *payload) {
    KX_ASSERT(core && topic);
    const std::uint64_t length = kx_publish0_length(topic_length, payload_length);
    KX_ASSERT(length <= kx_run_piece_limit);
    std::uint8_t *at = kx_run_take(core, static_cast<std::uint32_t>(length));
    if (!at) return rc_nomem;
    publish0_write(at, static_cast<std::uint32_t>(2 + topic_length + payload_length), topic, topic_length,
                   payload_length, payload);
    return rc_success;
}

// Queues bytes that are already a complete packet. The record carries no bytes itself: pos stays 0
// and the tail is the whole packet, so the sum in kx_packet_finish still comes out right.
int _kestrelix_send_encoded(connection_core *core, shared_bytes *whole) {
    KX_ASSERT(core);
    KX_ASSERT(whole && whole->length >= 2);
    auto *packet = static_cast<packet_buffer *>(mqtt3_mem_malloc(sizeof(packet_buffer)));
    if (!packet) return rc_nomem;
    *packet = packet_buffer{};
    packet->header = whole->data()[0];
    packet->packet_length = whole->length;
    packet->buffer = reinterpret_cast<std::uint8_t *>(packet + 1);  // no bytes of its own
    packet->buffer_inline = 1;
    // Counted after the allocation has succeeded, so the failure path has no reference to give
    // back. The caller's own reference is untouched.
    whole->refs++;
    packet->tail = whole;
    kx_packet_finish(core, packet);
    return rc_success;
}

// Like kx_send_publish, but the payload is attached instead of copied, so one payload can serve
// many subscribers while header, topic and message id are written for each.
int _kestrelix_send_publish_shared(connection_core *core, std::uint16_t mid, const char *topic, shared_bytes *payload,
                                   int qos, std::uint8_t retain, std::uint8_t dup) {
    KX_ASSERT(core);
    KX_ASSERT(topic);
    KX_ASSERT(payload);
    const std::size_t topic_length = std::strlen(topic);
    if (topic_length > kx_max_string_length) return rc_payload_size;
    const std::uint8_t header =
        static_cast<std::uint8_t>(pkt_publish | ((qos & 0x03) << 1) | (retain & 0x01) | ((dup & 0x01) ? 0x08 : 0));
    const std::uint64_t body_length = 2 + std::uint64_t{topic_length} + payload->length + (qos > 0 ? 2 : 0);
    packet_buffer *packet;
    // Passing the payload's length as the tail keeps it in the remaining length but out of the
    // allocation.
    const int rc = kx_packet_start(header, body_length, &packet, payload->length);
    if (rc != rc_success) return rc;
    _kestrelix_write_string(packet, topic, static_cast<std::uint16_t>(topic_length));
    if (qos > 0) _kestrelix_write_uint16(packet, mid);
    payload->refs++;
    packet->tail = payload;
    kx_packet_finish(core, packet);
    return rc_success;
}

// The property block of a level-5 PUBLISH, without its length.
static std::uint32_t publish5_props_length(const kx_publish5_fields &fields) {
    // The parts added here must match, condition for condition, what _kestrelix_send_publish5
    // writes, as this sum goes out as the property length.
    std::uint32_t length = fields.forwarded_length;
    if (fields.has_expiry) length += kx_prop_u32_size;
    // 0 means absent for the alias and the subscription identifier, values MQTT forbids for both.
    // An expiry of 0 is legal, hence its separate flag.
    if (fields.topic_alias) length += kx_prop_u16_size;
    if (fields.subscription_id) length += kx_prop_vbi_size(fields.subscription_id);
    return length;
}

// The property length takes a byte even with no properties. A 4-byte topic at QoS 1 with 10 bytes
// of payload gives 2 + 4 + 2 + 1 + 0 + 10 = 19.
static std::uint64_t publish5_body_length(const kx_publish5_fields &fields, std::uint32_t props_length) {
    return 2 + std::uint64_t{fields.topic_length} + (fields.qos > 0 ? 2 : 0) + kx_vbi_size(props_length) +
           props_length + fields.payload_length;
}

std::uint64_t kx_publish5_packet_size(const kx_publish5_fields &fields) {
    const std::uint64_t body = publish5_body_length(fields, publish5_props_length(fields));
    // Spelled out instead of calling kx_vbi_size, whose 32-bit parameter would cut a larger body.
    // No limit is applied here, so a result may exceed what kx_packet_start accepts.
    return 1 + (body < 128 ? 1 : body < 16384 ? 2 : body < 2097152 ? 3 : 4) + body;
}

int _kestrelix_send_publish5(connection_core *core, const kx_publish5_fields &fields) {
    KX_ASSERT(core);
    // An empty topic is allowed, since in MQTT 5.0 a topic alias can stand in for the name.
    KX_ASSERT(fields.topic || fields.topic_length == 0);
    KX_ASSERT(!fields.shared || fields.shared->length == fields.payload_length);
    KX_ASSERT(fields.shared || fields.payload || fields.payload_length == 0);
    const std::uint8_t header = static_cast<std::uint8_t>(pkt_publish | ((fields.qos & 0x03) << 1) |
                                                          (fields.retain & 0x01) | ((fields.dup & 0x01) ? 0x08 : 0));
    const std::uint32_t props_length = publish5_props_length(fields);
    packet_buffer view;
    packet_buffer *packet;
    // A shared payload is announced as the tail, so its bytes are not part of the allocation.
    const int rc = kx_packet_start_on(core, header, publish5_body_length(fields, props_length), &view, &packet,
                                      fields.shared ? fields.payload_length : 0);
    if (rc != rc_success) return rc;
    _kestrelix_write_string(packet, fields.topic ? fields.topic : "", fields.topic_length);
    if (fields.qos > 0) _kestrelix_write_uint16(packet, fields.mid);
    // The properties may follow in any order, but their length has to come first, which is why it
    // was worked out beforehand.
    kx_write_vbi(packet, props_length);
    if (fields.has_expiry) kx_write_prop_u32(packet, prop_message_expiry, fields.message_expiry);
    if (fields.topic_alias) kx_write_prop_u16(packet, prop_topic_alias, fields.topic_alias);
    if (fields.subscription_id) kx_write_prop_vbi(packet, prop_subscription_id, fields.subscription_id);
    // Already encoded properties, identifiers included, so they go in as they are.
    if (fields.forwarded_length) _kestrelix_write_bytes(packet, fields.forwarded, fields.forwarded_length);
    if (fields.shared) {
        fields.shared->refs++;
        packet->tail = fields.shared;
    } else if (fields.payload_length > 0) {
        _kestrelix_write_bytes(packet, fields.payload, fields.payload_length);
    }
    kx_packet_finish(core, packet);
    return rc_success;
}

// command becomes the header byte unchanged, so it must already carry the flag bits its type
// requires, as PUBREL does.
int _kestrelix_send_ack5(connection_core *core, std::uint8_t command, std::uint16_t mid, std::uint8_t reason) {
    KX_ASSERT(core);
    // MQTT 5.0 lets a successful acknowledgement omit its reason code, which leaves the same
    // 4-byte packet as in earlier protocol levels.
    if (reason == rs_success) return _kestrelix_send_command_with_mid(core, command, mid, 0);
    packet_buffer view;
    packet_buffer *packet;
    // Message id and reason make 3 bytes; with a remaining length below 4 the property length may
    // be left out too.
    const int rc = kx_packet_start_on(core, command, 3, &view, &packet);
    if (rc != rc_success) return rc;
    _kestrelix_write_uint16(packet, mid);
    _kestrelix_write_byte(packet, reason);
    kx_packet_finish(core, packet);
    return rc_success;
}
