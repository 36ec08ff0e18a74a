// Publications and acknowledgements of level-5 clients, through the read pump and the
// write pass of the real store: property blocks in and out, message expiry, topic
// aliases both ways, the client's Receive Maximum and Maximum Packet Size, and the
// reason codes of refusals. Packets are literal bytes written from the protocol.
#include <ctime>

#include "net.h"
#include "read_publish.h"
#include "routing_fixture.h"
#include "security.h"

namespace {

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

// A string field: two length bytes, then the text.
bytes str(const std::string &s) {
    return cat({{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())}, text(s)});
}

// A whole packet: the first byte, the remaining length, the body.
bytes pkt(std::uint8_t header, const bytes &body) {
    bytes out = {header};
    std::size_t length = body.size();
    do {
        out.push_back(static_cast<std::uint8_t>((length % 128) | (length >= 128 ? 0x80 : 0)));
        length /= 128;
    } while (length > 0);
    return cat({out, body});
}

// A property block: its one-byte length (every block here is short), then the bytes.
bytes block(const bytes &properties) { return cat({{static_cast<std::uint8_t>(properties.size())}, properties}); }

// The packets in a stream of bytes, each whole.
std::vector<bytes> split(const bytes &stream) {
    std::vector<bytes> out;
    std::size_t at = 0;
    while (at < stream.size()) {
        std::size_t length = 0, shift = 0, digits = 1;
        while (stream[at + digits] & 0x80) {
            length |= std::size_t{stream[at + digits] & 0x7Fu} << shift;
            shift += 7;
            digits++;
        }
        length |= std::size_t{stream[at + digits]} << shift;
        const std::size_t end = at + 1 + digits + length;
        EXPECT_LE(end, stream.size());
        out.emplace_back(stream.begin() + static_cast<long>(at),
                         stream.begin() + static_cast<long>(std::min(end, stream.size())));
        at = end;
    }
    return out;
}

// The forwarded properties of one publication: payload format, content type, response
// topic, correlation data and two user properties with the same name, in that order.
const bytes forwarded = cat({{0x01, 0x01},
                             {0x03},
                             str("text/plain"),
                             {0x08},
                             str("reply/here"),
                             {0x09, 0x00, 0x03, 0xDE, 0xAD, 0x00},
                             {0x26},
                             str("k"),
                             str("v1"),
                             {0x26},
                             str("k"),
                             str("v2")});

struct publish5_fixture : routing_fixture {
    void TearDown() override {
        mqtt3_security_release(&db_);
        mqtt3_net_release_read_buffer();
        mqtt3_publish_release_scratch();
        routing_fixture::TearDown();
    }

    // A connected level-5 client with the limits its CONNECT would have given.
    client_context *client5(const char *id, std::uint16_t receive_maximum = 65535, std::uint16_t alias_maximum = 0,
                            std::uint32_t maximum_packet_size = 0) {
        client_context *context = client(id, true);
        _kestrelix_packet_reset(&context->core.incoming_packet);  // ready to read, as a new connection is
        context->protocol = proto_mqtt5;
        context->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
        EXPECT_NE(context->v5, nullptr);
        context->v5->receive_maximum = receive_maximum;
        context->v5->topic_alias_maximum = alias_maximum;
        context->v5->maximum_packet_size = maximum_packet_size;
        context->v5->request_problem = 1;
        return context;
    }

    client_context *client311(const char *id) {
        client_context *context = client(id, true);
        _kestrelix_packet_reset(&context->core.incoming_packet);
        context->protocol = proto_mqtt311;
        return context;
    }

    static memory_wire &wire_of(client_context *context) {
        return *static_cast<memory_wire *>(context->core.transport_state);
    }

    // The client sends these bytes and the broker reads them: the handler's result.
    int feed(client_context *context, const bytes &packet) {
        wire_of(context).inbound.append(reinterpret_cast<const char *>(packet.data()), packet.size());
        return mqtt3_context_receive(&db_, context->slot);
    }

    // Everything the broker sent the client since the last call, after a write pass:
    // what was flushed to its wire and what waits in its queue.
    std::vector<bytes> received(client_context *context) {
        if (context->core.socket_fd != -1) {
            EXPECT_EQ(mqtt3_db_send_due(context), rc_success);
        }
        context->due = 0;  // as the loop clears it when it takes the context
        memory_wire &wire = wire_of(context);
        bytes stream(wire.outbound.begin(), wire.outbound.end());
        wire.outbound.clear();
        for (const bytes &packet : drain(context))
            stream.insert(stream.end(), packet.begin(), packet.end());
        return split(stream);
    }
};

// The publisher's forwarded properties reach a level-5 subscriber unaltered behind
// what the broker adds for it, while a 3.1.1 subscriber of the same message sees the
// 3.1.1 packet; the publisher's PUBACK is the short form.
TEST_F(publish5_fixture, forwarded_properties_reach_a_level5_subscriber_and_not_a_311_one) {
    client_context *publisher = client5("pub");
    client_context *modern = client5("modern");
    client_context *classic = client311("classic");
    subscribe(modern, "s/t", 1);
    subscribe(classic, "s/t", 1);

    ASSERT_EQ(feed(publisher, pkt(0x32, cat({str("s/t"), {0x00, 0x07}, block(forwarded), text("hi")}))), rc_success);
    EXPECT_EQ(received(publisher), (std::vector<bytes>{{0x40, 0x02, 0x00, 0x07}}));
    EXPECT_EQ(received(modern),
              (std::vector<bytes>{pkt(0x32, cat({str("s/t"), {0x00, 0x01}, block(forwarded), text("hi")}))}));
    EXPECT_EQ(received(classic), (std::vector<bytes>{pkt(0x32, cat({str("s/t"), {0x00, 0x01}, text("hi")}))}));

    // A large payload is shared by the packets, not copied, and arrives the same.
    const std::string large(3000, 'L');
    ASSERT_EQ(feed(publisher, pkt(0x32, cat({str("s/t"), {0x00, 0x08}, block(forwarded), text(large)}))), rc_success);
    ASSERT_NE(db_.store_head->payload_block, nullptr);
    EXPECT_EQ(received(modern),
              (std::vector<bytes>{pkt(0x32, cat({str("s/t"), {0x00, 0x02}, block(forwarded), text(large)}))}));
    EXPECT_EQ(received(classic), (std::vector<bytes>{pkt(0x32, cat({str("s/t"), {0x00, 0x02}, text(large)}))}));
    (void)received(publisher);

    // A Subscription Identifier goes out ahead of the forwarded ones, as a VBI; the QoS 0
    // fast path carries it too.
    ASSERT_NE(db_.store_head, nullptr);
    stored_message *stored = db_.store_head->next;  // the small one
    ASSERT_EQ(mqtt3_db_message_insert(modern, 9, flow_out, 1, false, stored, 300), rc_success);
    EXPECT_EQ(received(modern),
              (std::vector<bytes>{pkt(
                  0x32, cat({str("s/t"), {0x00, 0x09}, block(cat({{0x0B, 0xAC, 0x02}, forwarded})), text("hi")}))}));
    ASSERT_TRUE(mqtt3_db_deliver_now(&db_, modern, stored, 5));
    EXPECT_EQ(received(modern),
              (std::vector<bytes>{pkt(0x30, cat({str("s/t"), block(cat({{0x0B, 0x05}, forwarded})), text("hi")}))}));
}

// A retained message keeps what its publisher gave: a level-5 subscriber that comes
// later gets the forwarded properties and the expiry's remaining seconds with it.
TEST_F(publish5_fixture, a_retained_message_keeps_its_properties) {
    client_context *publisher = client5("pub");
    const bytes expiry = {0x02, 0x00, 0x00, 0x0E, 0x10};  // an hour
    ASSERT_EQ(feed(publisher, pkt(0x31, cat({str("keep/t"), block(cat({expiry, forwarded})), text("r")}))), rc_success);
    client_context *later = client5("later");
    subscribe(later, "keep/#", 0);
    ASSERT_EQ(mqtt3_retain_queue(&db_, later, "keep/#", 0), rc_success);
    const std::vector<bytes> sent = received(later);
    ASSERT_EQ(sent.size(), 1u);
    // The seconds left may have dropped by one since the publication.
    bytes expected = pkt(0x31, cat({str("keep/t"), block(cat({expiry, forwarded})), text("r")}));
    ASSERT_EQ(sent[0].size(), expected.size());
    const std::size_t last_expiry_byte = 2 + str("keep/t").size() + 1 + 4;
    if (sent[0][last_expiry_byte] == 0x0F) expected[last_expiry_byte] = 0x0F;
    EXPECT_EQ(sent[0], expected);
}

// The interval a subscriber learns is what is left of it; a copy that waited past it
// is never sent and leaves the list, and a retained one is no longer given out. A QoS 2
// delivery already sent is seen through whatever its expiry.
TEST_F(publish5_fixture, an_expired_message_is_not_delivered_and_the_rest_learn_what_is_left) {
    client_context *publisher = client5("pub");
    client_context *reader = client5("reader");
    subscribe(reader, "e/#", 2);
    reader->core.socket_fd = -1;  // away: deliveries wait in its list
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(feed(publisher, pkt(0x32, cat({str("e/late"), {0x00, 0x01}, block({0x02, 0, 0, 0, 100}), text("x")}))),
              rc_success);
    ASSERT_NE(db_.store_head, nullptr);
    EXPECT_GE(db_.store_head->expires_at, before + 100);
    EXPECT_LE(db_.store_head->expires_at, std::time(nullptr) + 100);
    (void)publish("pub", "e/soon", 2, "y");
    (void)publish("pub", "e/kept", 1, "z", 1);
    ASSERT_EQ(entries_of(reader).size(), 3u);
    // The waiting is played by moving the expiry times: the first message's interval
    // has passed, the second has 30 s left, the retained one has none.
    const std::time_t now = std::time(nullptr);
    client_message *first = reader->queued_messages;
    first->stored->expires_at = now - 1;
    first->next->stored->expires_at = now + 30;
    stored_message *retained = first->next->next->stored;

    reader->core.socket_fd = INT_MAX - 100;  // back
    std::vector<bytes> sent = received(reader);
    ASSERT_EQ(sent.size(), 2u);
    const bytes topic_soon = str("e/soon");
    ASSERT_TRUE(std::equal(topic_soon.begin(), topic_soon.end(), sent[0].begin() + 2));
    const std::size_t props_at = 2 + topic_soon.size() + 2;  // header, length, topic, identifier
    ASSERT_EQ(sent[0][props_at], 5u);
    EXPECT_EQ(sent[0][props_at + 1], 0x02);
    const std::uint32_t left = (std::uint32_t{sent[0][props_at + 4]} << 8) | sent[0][props_at + 5];
    EXPECT_GE(left, 29u);
    EXPECT_LE(left, 30u);
    EXPECT_EQ(sent[1], pkt(0x32, cat({str("e/kept"), {0x00, 0x03, 0x00}, text("z")})));
    EXPECT_EQ(entries_of(reader).size(), 2u);  // the expired one left the list

    // Once out, a delivery goes on: its repeat is sent past the expiry.
    for (const entry_view &entry : entries_of(reader)) {
        ASSERT_EQ(
            mqtt3_db_message_set_state(reader, entry.mid, flow_out, entry.qos == 2 ? ms_publish2_due : ms_publish1_due),
            rc_success);
    }
    for (client_message *msg = reader->queued_messages; msg; msg = msg->next) {
        msg->stored->expires_at = now - 1;
        msg->dup = 1;
    }
    sent = received(reader);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0][0], 0x3C);  // QoS 2, DUP

    // A new subscriber does not get the expired retained message.
    client_context *late = client5("late");
    ASSERT_NE(retained->retain, 0);
    EXPECT_EQ(mqtt3_db_message_insert(late, 1, flow_out, 1, true, retained), 2);
    EXPECT_TRUE(received(late).empty());
}

// With a Receive Maximum of 2 the third QoS 1 delivery waits until one is acknowledged,
// whatever max_inflight_messages allows; a PUBACK with a reason code counts the same.
TEST_F(publish5_fixture, the_clients_receive_maximum_holds_the_window) {
    client_context *reader = client5("reader", 2);
    subscribe(reader, "w", 1);
    for (const char *payload : {"1", "2", "3"})
        (void)publish("pub", "w", 1, payload);
    std::vector<bytes> sent = received(reader);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], pkt(0x32, cat({str("w"), {0x00, 0x01, 0x00}, text("1")})));
    EXPECT_EQ(entries_of(reader)[2].state, ms_held);

    ASSERT_EQ(feed(reader, {0x40, 0x03, 0x00, 0x01, 0x10}), rc_success);  // "no matching subscribers"
    sent = received(reader);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], pkt(0x32, cat({str("w"), {0x00, 0x03, 0x00}, text("3")})));

    // A lower max_inflight_messages still rules.
    set_limits(1, 10);
    (void)publish("pub", "w", 1, "4");
    EXPECT_TRUE(received(reader).empty());
}

// Towards a client with a Topic Alias Maximum the first send of a topic names it with
// its alias, later ones give the alias alone; new topics take the aliases round the table.
TEST_F(publish5_fixture, topic_aliases_towards_the_client_go_round_the_table) {
    client_context *reader = client5("reader", 65535, 2);
    subscribe(reader, "#", 0);
    reader->due = 1;  // every delivery through the list, in one write pass
    struct row {
        const char *topic;
        std::string sent_topic;
        std::uint8_t alias;
    };
    const row rows[] = {{"a", "a", 1}, {"a", "", 1}, {"b", "b", 2}, {"c", "c", 1}, {"b", "", 2}, {"a", "a", 2}};
    for (const row &r : rows)
        (void)publish("pub", r.topic, 0, "p");
    reader->due = 0;
    const std::vector<bytes> sent = received(reader);
    ASSERT_EQ(sent.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i], pkt(0x30, cat({str(rows[i].sent_topic), block({0x23, 0x00, rows[i].alias}), text("p")})));
    }
}

// A client's own aliases: set with a topic, used with an empty one, within the broker's
// maximum of 10; the subscriber always sees the topic.
TEST_F(publish5_fixture, topic_aliases_from_the_client_stand_for_their_topic) {
    client_context *publisher = client5("pub");
    client_context *reader = client311("reader");
    subscribe(reader, "al/#", 0);
    ASSERT_EQ(feed(publisher, pkt(0x30, cat({str("al/one"), block({0x23, 0x00, 0x0A}), text("1")}))), rc_success);
    ASSERT_EQ(feed(publisher, pkt(0x30, cat({str(""), block({0x23, 0x00, 0x0A}), text("2")}))), rc_success);
    // Remapped to another topic.
    ASSERT_EQ(feed(publisher, pkt(0x30, cat({str("al/two"), block({0x23, 0x00, 0x0A}), text("3")}))), rc_success);
    ASSERT_EQ(feed(publisher, pkt(0x30, cat({str(""), block({0x23, 0x00, 0x0A}), text("4")}))), rc_success);
    EXPECT_EQ(
        received(reader),
        (std::vector<bytes>{pkt(0x30, cat({str("al/one"), text("1")})), pkt(0x30, cat({str("al/one"), text("2")})),
                            pkt(0x30, cat({str("al/two"), text("3")})), pkt(0x30, cat({str("al/two"), text("4")}))}));
}

// What ends a level-5 publisher's connection, and the DISCONNECT reason it is told.
TEST_F(publish5_fixture, broken_publications_end_the_connection_with_their_reason_code) {
    struct row {
        const char *name;
        bytes packet;
        std::uint8_t reason;
    };
    const row rows[] = {
        {"alias above the maximum", pkt(0x30, cat({str("t"), block({0x23, 0x00, 0x0B}), text("x")})), 0x94},
        {"alias 0", pkt(0x30, cat({str("t"), block({0x23, 0x00, 0x00}), text("x")})), 0x82},
        {"empty topic without alias", pkt(0x30, cat({str(""), block({}), text("x")})), 0x82},
        {"empty topic, unknown alias", pkt(0x30, cat({str(""), block({0x23, 0x00, 0x02}), text("x")})), 0x82},
        {"subscription identifier", pkt(0x30, cat({str("t"), block({0x0B, 0x01}), text("x")})), 0x82},
        {"duplicated property", pkt(0x30, cat({str("t"), block({0x01, 0x00, 0x01, 0x01}), text("x")})), 0x82},
        {"property of CONNECT", pkt(0x30, cat({str("t"), block({0x11, 0, 0, 0, 1}), text("x")})), 0x81},
        {"block past the packet", pkt(0x30, cat({str("t"), {0x09, 0x01, 0x00}})), 0x81},
        {"QoS 0 wildcard topic", pkt(0x30, cat({str("t/+"), block({}), text("x")})), 0x90},
        {"topic not UTF-8", pkt(0x30, cat({str("t\xC0"), block({}), text("x")})), 0x81},
        {"PUBACK property block broken", pkt(0x40, {0x00, 0x01, 0x00, 0x02, 0x26}), 0x81},
        {"PUBACK property not allowed", pkt(0x40, {0x00, 0x01, 0x00, 0x02, 0x01, 0x01}), 0x81},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_context *publisher = client5("pub");
        EXPECT_NE(feed(publisher, r.packet), rc_success);
        const std::vector<bytes> out = received(publisher);
        ASSERT_EQ(out.size(), 1u);
        ASSERT_GE(out[0].size(), 2u);
        EXPECT_EQ(out[0][0], 0xE0);
        EXPECT_EQ(reason_with_words(bytes(out[0].begin() + 2, out[0].end())), r.reason);
        db_.clients[publisher->slot] = nullptr;
        mqtt3_context_cleanup(&db_, publisher, true);
        mqtt3_db_store_clean(&db_);
    }
    // A client whose Maximum Packet Size leaves no room for the words gets the code alone.
    client_context *small = client5("small", 65535, 0, 8);
    EXPECT_NE(feed(small, rows[0].packet), rc_success);
    EXPECT_EQ(received(small), (std::vector<bytes>{{0xE0, 0x01, rows[0].reason}}));
}

// Refusals that fail one exchange only: a denied publication (0x87) and a wildcard
// topic (0x90) on PUBACK and PUBREC, a PUBREL for an identifier not held (PUBCOMP
// 0x92); the connection goes on.
TEST_F(publish5_fixture, refused_exchanges_are_answered_with_their_reason_code) {
    ASSERT_EQ(mqtt3_acl_pattern_add(&db_, nullptr, "open/#", acl_read | acl_write), rc_success);
    client_context *publisher = client5("pub");
    publisher->acl_entry = mqtt3_acl_section_for(&db_, nullptr);
    client_context *reader = client5("reader");
    reader->acl_entry = publisher->acl_entry;
    subscribe(reader, "#", 2);
    struct row {
        const char *name;
        bytes packet;
        bytes answer;
    };
    const row rows[] = {
        {"denied QoS 1", pkt(0x32, cat({str("shut"), {0x00, 0x05}, block({}), text("x")})), {0x40, 0x03, 0, 5, 0x87}},
        {"denied QoS 2", pkt(0x34, cat({str("shut"), {0x00, 0x06}, block({}), text("x")})), {0x50, 0x03, 0, 6, 0x87}},
        {"wildcard QoS 1",
         pkt(0x32, cat({str("open/#"), {0x00, 0x07}, block({}), text("x")})),
         {0x40, 0x03, 0, 7, 0x90}},
        {"wildcard QoS 2",
         pkt(0x34, cat({str("open/+"), {0x00, 0x08}, block({}), text("x")})),
         {0x50, 0x03, 0, 8, 0x90}},
        {"PUBREL not held", pkt(0x62, {0x00, 0x06}), {0x70, 0x03, 0, 6, 0x92}},
        {"PUBREL long form, not held", pkt(0x62, {0x00, 0x09, 0x00, 0x00}), {0x70, 0x03, 0, 9, 0x92}},
        {"allowed QoS 2", pkt(0x34, cat({str("open/a"), {0x00, 0x0A}, block({}), text("x")})), {0x50, 0x02, 0, 10}},
        {"its PUBREL", pkt(0x62, {0x00, 0x0A}), {0x70, 0x02, 0, 10}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(feed(publisher, r.packet), rc_success);
        EXPECT_EQ(received(publisher), (std::vector<bytes>{r.answer}));
    }
    EXPECT_EQ(received(reader).size(), 1u);  // only the allowed one
}

// A subscriber's PUBACK or PUBREC of 0x80 and above ends that delivery: no PUBREL
// follows a refusing PUBREC, and a PUBREC for an identifier not in flight gets PUBREL
// 0x92. A delivery larger than the client's Maximum Packet Size is dropped as if sent.
TEST_F(publish5_fixture, refusing_acks_and_too_large_deliveries_end_the_delivery) {
    client_context *reader = client5("reader", 65535, 0, 24);
    subscribe(reader, "r", 2);
    const std::uint64_t dropped_before = mqtt3_stat_msgs_dropped();
    (void)publish("pub", "r", 2, "small");
    (void)publish("pub", "r", 1, "a payload that is too large for it");
    (void)publish("pub", "r", 1, "fits");
    std::vector<bytes> sent = received(reader);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], pkt(0x34, cat({str("r"), {0x00, 0x01, 0x00}, text("small")})));
    EXPECT_EQ(sent[1], pkt(0x32, cat({str("r"), {0x00, 0x03, 0x00}, text("fits")})));
    EXPECT_EQ(mqtt3_stat_msgs_dropped(), dropped_before + 1);
    EXPECT_EQ(entries_of(reader).size(), 2u);

    ASSERT_EQ(feed(reader, {0x50, 0x03, 0x00, 0x01, 0x80}), rc_success);
    ASSERT_EQ(feed(reader, {0x40, 0x04, 0x00, 0x03, 0x83, 0x00}), rc_success);
    EXPECT_TRUE(received(reader).empty());
    EXPECT_TRUE(entries_of(reader).empty());
    ASSERT_EQ(feed(reader, {0x50, 0x02, 0x00, 0x01}), rc_success);
    EXPECT_EQ(received(reader), (std::vector<bytes>{{0x62, 0x03, 0x00, 0x01, 0x92}}));

    // A new topic alias that would make the packet too large is left out instead.
    client_context *tight = client5("tight", 65535, 2, 11);
    subscribe(tight, "r", 0);
    (void)publish("pub", "r", 0, "fits");
    EXPECT_EQ(received(tight), (std::vector<bytes>{pkt(0x30, cat({str("r"), {0x00}, text("fits")}))}));
}

}  // namespace
