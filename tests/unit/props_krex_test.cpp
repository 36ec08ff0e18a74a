/*
 * Checks MQTT 5 property blocks against hand-written wire bytes in both directions: parsing,
 * forwarding and writing. The read tests wrap a byte vector in a packet that borrows its storage,
 * run kx_props_read for a given packet kind, and compare the values, the reason code and the read
 * position. The write tests start a real packet with an announced size, append to it, and compare
 * what lies between the starting and final positions. The packets they get from kx_packet_start
 * have to be reset and then freed by the test.
 */
#include "props_krex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory.h"
#include "send_base_krex.h"
#include "util_krex.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A read-side packet whose body is exactly body.
struct body_packet {
    // Owns the bytes that packet.buffer points at, so the object has to outlive each span parsed
    // from it. A copied body_packet would still point into the source's vector.
    bytes body;
    packet_buffer packet{};
    explicit body_packet(bytes b) : body(std::move(b)) {
        packet.buffer = body.data();
        packet.body_length = static_cast<std::uint32_t>(body.size());
    }
};

// Outcome of one parse, kept after the packet is gone. The block and string pointers inside props
// dangle by then; numbers and the presence mask stay usable.
struct read_result {
    int rc;
    std::uint8_t reason;
    std::uint32_t pos;
    mqtt5_properties props;
};

read_result read_block(const bytes &body, prop_block where) {
    body_packet p(body);
    read_result r{};
    const char *rule = nullptr;
    r.rc = kx_props_read(&p.packet, where, &r.props, &r.reason, &rule);
    r.pos = p.packet.pos;
    // A refusal must also supply a rule text, so this check covers each failing row without the
    // table naming the texts.
    if (r.rc != rc_success) {
        EXPECT_NE(rule, nullptr);
    }
    // Spans point into the body, which dies here: the tests read only scalars after.
    return r;
}

TEST(props_krex, every_property_of_a_publication_reads_back_with_its_value) {
    const bytes block = {
        0x01, 0x01,                               // payload format: UTF-8
        0x02, 0x00, 0x00, 0x01, 0x2C,             // message expiry 300
        0x03, 0x00, 0x04, 't',  'e',  'x',  't',  // content type
        0x08, 0x00, 0x03, 'r',  '/',  't',        // response topic
        0x09, 0x00, 0x02, 0x00, 0xFF,             // correlation data, binary
        0x23, 0x00, 0x07,                         // topic alias 7
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, 'v',  // user property k=v
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, 'w',  // the same name again
        0x0B, 0xC8, 0x01,                         // subscription id 200 (as a delivery carries it)
    };
    // One byte is enough for the length prefix because the block is 45 bytes, below 128. Growing
    // the block past 127 would need a multi-byte prefix here.
    bytes body = {static_cast<std::uint8_t>(block.size())};
    body.insert(body.end(), block.begin(), block.end());
    body.push_back('P');  // the payload follows
    // Built directly rather than through read_block, because the checks below dereference spans
    // and p must stay alive for them.
    body_packet p(body);
    mqtt5_properties props{};
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    ASSERT_EQ(kx_props_read(&p.packet, pb_publish, &props, &reason, &rule), rc_success) << rule;
    // The reader must stop at the payload: 1 length byte plus 45 block bytes gives position 46 in
    // a body of 47.
    EXPECT_EQ(p.packet.pos, body.size() - 1);
    EXPECT_EQ(props.payload_format, 1);
    EXPECT_EQ(props.message_expiry, 300u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(props.content_type.data), props.content_type.length), "text");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(props.response_topic.data), props.response_topic.length),
              "r/t");
    // Fatal on mismatch, since the next line indexes the second byte. That data holds a zero byte,
    // so its length has to come from the prefix and not from a terminator.
    ASSERT_EQ(props.correlation_data.length, 2);
    EXPECT_EQ(props.correlation_data.data[1], 0xFF);
    EXPECT_EQ(props.topic_alias, 7);
    EXPECT_EQ(props.user_property_count, 2u);
    // 0xC8 0x01 decodes as 72 + 1 * 128 = 200.
    EXPECT_EQ(props.subscription_id, 200u);
    EXPECT_TRUE(kx_prop_has(props, prop_message_expiry));
    EXPECT_FALSE(kx_prop_has(props, prop_session_expiry));

    // What goes to subscribers: everything but the expiry, the alias and the identifier,
    // byte for byte and in order.
    std::vector<std::uint8_t> out(props.block_length);
    // Forwarding only drops properties, so the original block length is a sufficient buffer size.
    // Here 45 bytes lose 5 for the expiry, 3 for the alias and 3 for the identifier, leaving 34,
    // and the returned count trims the vector.
    const std::uint32_t n = kx_props_copy_forwarded(props.block, props.block_length, out.data());
    out.resize(n);
    const bytes forwarded = {
        0x01, 0x01, 0x03, 0x00, 0x04, 't',  'e', 'x',  't',  0x08, 0x00, 0x03, 'r',  '/', 't',  0x09, 0x00,
        0x02, 0x00, 0xFF, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v',  0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'w',
    };
    EXPECT_EQ(out, forwarded);
}

TEST(props_krex, absent_properties_take_their_defaults) {
    // A lone zero is a valid empty block: its length byte is consumed, hence position 1.
    const read_result r = read_block({0x00}, pb_connect);
    ASSERT_EQ(r.rc, rc_success);
    EXPECT_EQ(r.pos, 1u);
    EXPECT_EQ(r.props.receive_maximum, 65535);
    EXPECT_EQ(r.props.request_problem, 1);
    EXPECT_EQ(r.props.request_response, 0);
    EXPECT_EQ(r.props.maximum_packet_size, 0u);
    EXPECT_EQ(r.props.session_expiry, 0u);
    // Defaults are filled in without marking anything as present, so a caller can still tell an
    // absent property from one sent with its default value.
    EXPECT_EQ(r.props.present, 0u);
}

TEST(props_krex, broken_blocks_end_the_connection_with_the_matching_code) {
    struct row {
        const char *what;
        prop_block where;
        bytes body;
        std::uint8_t reason;
    };
    // Rows expecting rs_malformed cannot be decoded or carry an identifier not allowed in that
    // packet; rows expecting rs_protocol_error decode properly but break a rule on value,
    // repetition or combination. For example, 0x80 0x00 spells zero in two bytes and is malformed,
    // while an alias of 0x00 0x00 is a complete field with a forbidden value. Keep each length
    // prefix consistent with its bytes, or a row fails for a different reason than its label says.
    const row rows[] = {
        {"length past the packet", pb_publish, {0x05, 0x01, 0x00}, rs_malformed},
        {"length of five bytes", pb_publish, {0x80, 0x80, 0x80, 0x80, 0x01}, rs_malformed},
        {"overlong length", pb_publish, {0x80, 0x00}, rs_malformed},
        {"unknown identifier", pb_publish, {0x02, 0x04, 0x00}, rs_malformed},
        {"identifier above the table", pb_publish, {0x02, 0x7F, 0x00}, rs_malformed},
        {"session expiry in a publication", pb_publish, {0x05, 0x11, 0, 0, 0, 1}, rs_malformed},
        {"topic alias in a CONNECT", pb_connect, {0x03, 0x23, 0x00, 0x01}, rs_malformed},
        {"value cut by the block", pb_connect, {0x03, 0x11, 0x00, 0x00}, rs_malformed},
        {"string cut by the block", pb_publish, {0x04, 0x03, 0x00, 0x05, 'a'}, rs_malformed},
        {"string with U+0000", pb_publish, {0x04, 0x03, 0x00, 0x01, 0x00}, rs_malformed},
        {"string not UTF-8", pb_publish, {0x04, 0x03, 0x00, 0x01, 0xC0}, rs_malformed},
        {"user property value not UTF-8", pb_publish, {0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 0xFF}, rs_malformed},
        {"subscription id cut", pb_subscribe, {0x02, 0x0B, 0x80}, rs_malformed},
        {"duplicated expiry", pb_publish, {0x0A, 0x02, 0, 0, 0, 1, 0x02, 0, 0, 0, 2}, rs_protocol_error},
        {"two subscription ids in a SUBSCRIBE", pb_subscribe, {0x04, 0x0B, 0x01, 0x0B, 0x02}, rs_protocol_error},
        {"subscription id 0", pb_subscribe, {0x02, 0x0B, 0x00}, rs_protocol_error},
        {"topic alias 0", pb_publish, {0x03, 0x23, 0x00, 0x00}, rs_protocol_error},
        {"receive maximum 0", pb_connect, {0x03, 0x21, 0x00, 0x00}, rs_protocol_error},
        {"maximum packet size 0", pb_connect, {0x05, 0x27, 0, 0, 0, 0}, rs_protocol_error},
        {"payload format 2", pb_publish, {0x02, 0x01, 0x02}, rs_protocol_error},
        {"request problem information 2", pb_connect, {0x02, 0x17, 0x02}, rs_protocol_error},
        {"response topic with a wildcard", pb_publish, {0x04, 0x08, 0x00, 0x01, '#'}, rs_protocol_error},
        {"authentication data without a method", pb_connect, {0x04, 0x16, 0x00, 0x01, 'x'}, rs_protocol_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const read_result got = read_block(r.body, r.where);
        // The return code is the same for each row; only the reason tells the two classes apart.
        EXPECT_EQ(got.rc, rc_protocol);
        EXPECT_EQ(got.reason, r.reason);
        EXPECT_EQ(got.pos, 0u);  // nothing of a refused block is consumed
    }
}

TEST(props_krex, variable_byte_integers_take_the_fewest_bytes_both_ways) {
    struct row {
        std::uint32_t value;
        bytes wire;
    };
    // Values sit on both sides of each size step: 127 is the last to fit one byte, 128 the first
    // to need two, and 268435455 (2^28 - 1) is the largest that four bytes can hold.
    const row rows[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(kx_vbi_size(r.value), r.wire.size());
        packet_buffer *packet = nullptr;
        ASSERT_EQ(kx_packet_start(0x30, r.wire.size(), &packet), rc_success);
        // The start call has already advanced pos past what it wrote, so the body's beginning is
        // read from the packet rather than assumed.
        const std::uint32_t body_start = packet->pos;
        kx_write_vbi(packet, r.value);
        EXPECT_EQ(bytes(packet->buffer + body_start, packet->buffer + packet->pos), r.wire);
        // The reset uses the packet structure, so it has to come before the free.
        _kestrelix_packet_reset(packet);
        mqtt3_mem_free(packet);

        // Decoding starts from the table's bytes, not the writer's output, so matching errors in
        // writer and reader cannot cancel out.
        body_packet in(r.wire);
        std::uint32_t value = 0;
        ASSERT_EQ(kx_read_vbi(&in.packet, &value), rc_success);
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(in.packet.pos, r.wire.size());
    }
}

TEST(props_krex, the_writers_lay_down_each_wire_type_at_its_announced_size) {
    // Sums to 2 + 3 + 5 + 3 + 5 = 18 bytes, identifiers included. The size is announced before
    // anything is written, so it must match the writes below exactly.
    const std::uint32_t size =
        kx_prop_byte_size + kx_prop_u16_size + kx_prop_u32_size + kx_prop_vbi_size(300) + kx_prop_bytes_size(2);
    packet_buffer *packet = nullptr;
    ASSERT_EQ(kx_packet_start(0x20, size, &packet), rc_success);
    const std::uint32_t start = packet->pos;
    kx_write_prop_byte(packet, prop_maximum_qos, 1);
    kx_write_prop_u16(packet, prop_receive_maximum, 0x1234);
    kx_write_prop_u32(packet, prop_session_expiry, 0xFFFFFFFF);
    kx_write_prop_vbi(packet, prop_subscription_id, 300);
    kx_write_prop_bytes(packet, prop_assigned_client_id, "id", 2);
    // Multi-byte integers go out high byte first, while 300 as a variable byte integer goes low
    // group first: 0xAC 0x02 is 44 + 2 * 128.
    const bytes expected = {0x24, 0x01, 0x21, 0x12, 0x34, 0x11, 0xFF, 0xFF, 0xFF,
                            0xFF, 0x0B, 0xAC, 0x02, 0x12, 0x00, 0x02, 'i',  'd'};
    EXPECT_EQ(bytes(packet->buffer + start, packet->buffer + packet->pos), expected);
    // Ending exactly at packet_length shows that the size helpers and the writers agree in total,
    // with no gap and no overrun.
    EXPECT_EQ(packet->pos, packet->packet_length);
    _kestrelix_packet_reset(packet);
    mqtt3_mem_free(packet);
}

}  // namespace
