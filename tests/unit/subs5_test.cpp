// Level-5 subscriptions through the SUBSCRIBE and UNSUBSCRIBE handlers: reason codes
// byte for byte, the options (No Local, Retain As Published, Retain Handling),
// Subscription Identifiers on deliveries, shared groups and the hand-over of a lost
// member's deliveries; and the 3.1.1 reading of "$share/..." kept literal.
#include <string>

#include "read_subscribe.h"
#include "routing_fixture.h"
#include "security.h"

namespace {

bytes str5(const std::string &text) {
    bytes out{static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

bytes cat5(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A (filter, options) pair of a SUBSCRIBE.
bytes pair5(const std::string &filter, std::uint8_t options) { return cat5({str5(filter), {options}}); }

struct subs5 : routing_fixture {
    void TearDown() override {
        mqtt3_security_release(&db_);
        routing_fixture::TearDown();
    }

    // A connected level-5 client (its state made as a level-5 CONNECT makes it).
    client_context *client5(const char *id) {
        client_context *context = client(id, true);
        context->protocol = proto_mqtt5;
        context->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
        EXPECT_NE(context->v5, nullptr);
        return context;
    }

    // Hands the packet to the handler of its type as the read pump would, and returns
    // the handler's result.
    int receive(client_context *context, std::uint8_t header, const bytes &body) {
        packet_buffer *packet = &context->core.incoming_packet;
        _kestrelix_packet_reset(packet);
        packet->header = header;
        packet->body_length = static_cast<std::uint32_t>(body.size());
        packet->buffer = static_cast<std::uint8_t *>(mqtt3_mem_malloc(body.size() + 1));
        std::copy(body.begin(), body.end(), packet->buffer);
        packet->pos = 0;
        const int rc =
            (header & 0xF0) == 0x80 ? mqtt3_recv_subscribe(&db_, context) : mqtt3_recv_unsubscribe(&db_, context);
        _kestrelix_packet_reset(packet);
        return rc;
    }

    // Every byte the broker sent the client: what reached its wire, then what waits.
    std::string sent(client_context *context) {
        auto *wire = static_cast<memory_wire *>(context->core.transport_state);
        std::string out = wire ? std::exchange(wire->outbound, {}) : std::string{};
        for (const bytes &packet : drain(context))
            out.append(packet.begin(), packet.end());
        return out;
    }

    // SUBSCRIBE with message id 1, the properties and the pairs; the SUBACK must come.
    void subscribe5(client_context *context, const bytes &pairs, const bytes &properties = {0}) {
        ASSERT_EQ(receive(context, 0x82, cat5({{0, 1}, properties, pairs})), rc_success);
        const std::string suback = sent(context);
        ASSERT_GE(suback.size(), 5u);
        ASSERT_EQ(static_cast<std::uint8_t>(suback[0]), 0x90);
    }
};

std::string as_text(const bytes &b) { return {b.begin(), b.end()}; }

TEST_F(subs5, suback_and_unsuback_carry_a_code_per_filter) {
    ASSERT_EQ(mqtt3_acl_pattern_add(&db_, nullptr, "open/#", acl_read), rc_success);
    client_context *c = client5("c");
    c->acl_entry = mqtt3_acl_section_for(&db_, nullptr);
    const bytes pairs = cat5({
        pair5("open/a", 1),                                          // granted QoS 1
        pair5("open/#", 2),                                          // granted QoS 2
        pair5("closed/a", 0),                                        // the ACL denies the one topic it names: 0x87
        pair5("closed/+", 1),                                        // a wildcard is decided per delivery: granted
        pair5("open/#/x", 0),                                        // "#" not last: 0x8F
        pair5("$share/g/open/x", 1),                                 // shared: granted
        pair5("$share//x", 0),                                       // no share name: 0x8F
        pair5("$share/a+b/x", 0),                                    // wildcard in the name: 0x8F
        pair5("$share/g", 0),                                        // no filter: 0x8F
        pair5("", 0),                                                // empty: 0x8F
        {0, 10, '$', 's', 'h', 'a', 'r', 'e', '/', 0, '/', 'x', 0},  // U+0000 in the name: 0x8F
    });
    ASSERT_EQ(receive(c, 0x82, cat5({{0x12, 0x34}, {0}, pairs})), rc_success);
    EXPECT_EQ(sent(c),
              as_text({0x90, 14, 0x12, 0x34, 0x00, 0x01, 0x02, 0x87, 0x01, 0x8F, 0x01, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F}));

    const bytes filters = cat5({str5("open/a"), str5("open/a"), str5("$share/g/open/x"), str5("$share/h/open/x"),
                                str5("open/#/x"), str5("$share//x"), str5("never/there"), str5("closed/+")});
    ASSERT_EQ(receive(c, 0xA2, cat5({{0, 7}, {0}, filters})), rc_success);
    EXPECT_EQ(sent(c), as_text({0xB0, 11, 0x00, 0x07, 0x00, 0x00, 0x11, 0x00, 0x11, 0x8F, 0x8F, 0x11, 0x00}));
    // What is left subscribed is what the UNSUBSCRIBE did not name.
    publish("p", "open/b", 1, "x");
    ASSERT_EQ(entries_of(c).size(), 1u);
    EXPECT_EQ(mqtt3_sub_count(), 1);
}

TEST_F(subs5, broken_subscribe_and_unsubscribe_end_the_connection_with_the_reason) {
    struct row {
        const char *name;
        std::uint8_t header;
        bytes body;
        std::uint8_t reason;
    };
    const row rows[] = {
        {"reserved option bit 6", 0x82, cat5({{0, 1, 0}, pair5("a", 0x40)}), 0x81},
        {"reserved option bits 6 and 7", 0x82, cat5({{0, 1, 0}, pair5("a", 0xC1)}), 0x81},
        {"options byte missing", 0x82, cat5({{0, 1, 0}, str5("a")}), 0x81},
        {"property length past the packet", 0x82, cat5({{0, 1, 9}, pair5("a", 0)}), 0x81},
        {"Maximum QoS 3", 0x82, cat5({{0, 1, 0}, pair5("a", 0x03)}), 0x82},
        {"Retain Handling 3", 0x82, cat5({{0, 1, 0}, pair5("a", 0x30)}), 0x82},
        {"No Local on a shared subscription", 0x82, cat5({{0, 1, 0}, pair5("$share/g/a", 0x04)}), 0x82},
        {"Subscription Identifier 0", 0x82, cat5({{0, 1, 2, 0x0B, 0}, pair5("a", 0)}), 0x82},
        {"two Subscription Identifiers", 0x82, cat5({{0, 1, 4, 0x0B, 1, 0x0B, 2}, pair5("a", 0)}), 0x82},
        {"no filter", 0x82, {0, 1, 0}, 0x82},
        {"UNSUBSCRIBE without a filter", 0xA2, {0, 1, 0}, 0x82},
        {"UNSUBSCRIBE cut in its filter", 0xA2, {0, 1, 0, 0, 5, 'a'}, 0x81},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_context *c = client5(r.name);
        EXPECT_EQ(receive(c, r.header, r.body), rc_protocol);
        const std::string out = sent(c);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(static_cast<std::uint8_t>(out[0]), 0xE0);
        EXPECT_EQ(reason_with_words(bytes(out.begin() + 2, out.end())), r.reason);
    }
    EXPECT_EQ(mqtt3_sub_count(), 0);
}

TEST_F(subs5, no_local_keeps_a_publication_from_its_own_connection) {
    client_context *self = client5("self");
    client_context *other = client5("other");
    subscribe5(self, pair5("t", 0x04 | 1));
    subscribe5(other, pair5("t", 0x04 | 1));
    publish("self", "t", 1, "mine");
    EXPECT_TRUE(entries_of(self).empty());
    ASSERT_EQ(entries_of(other).size(), 1u);
    // Without the option a client gets its own publication back, as before.
    subscribe5(self, pair5("t", 1));
    publish("self", "t", 1, "again");
    EXPECT_EQ(entries_of(self).size(), 1u);
}

TEST_F(subs5, retain_handling_and_retain_as_published) {
    struct row {
        const char *name;
        std::uint8_t options;
        bool subscribe_twice;
        std::size_t retained_sent;  // retained messages queued by the subscriptions
        int live_retain;            // RETAIN of a retained publication after subscribing
    };
    const row rows[] = {
        {"handling 0 sends at subscribe", 0x00, false, 1, 0},
        {"handling 0 sends again at a repeat", 0x00, true, 2, 0},
        {"handling 1 sends for a new subscription", 0x10, false, 1, 0},
        {"handling 1 sends nothing at a repeat", 0x10, true, 1, 0},
        {"handling 2 never sends", 0x20, true, 0, 0},
        {"retain as published keeps RETAIN", 0x08, false, 1, 1},
        {"retain as published with handling 2", 0x28, false, 0, 1},
    };
    client_context *publisher = client5("publisher");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        publish("publisher", "r/t", 1, "old", 1);
        client_context *c = client5(r.name);
        subscribe5(c, pair5("r/#", r.options | 1));
        if (r.subscribe_twice) subscribe5(c, pair5("r/#", r.options | 1));
        auto entries = entries_of(c);
        ASSERT_EQ(entries.size(), r.retained_sent);
        for (const entry_view &e : entries) {
            EXPECT_EQ(e.payload, "old");
            EXPECT_EQ(e.retain, 1);  // sent for the subscription: always RETAIN 1
        }
        publish("publisher", "r/t", 1, "live", 1);
        publish("publisher", "r/t", 0, "plain", 0);
        entries = entries_of(c);
        ASSERT_EQ(entries.size(), r.retained_sent + 2);
        EXPECT_EQ(entries[r.retained_sent].payload, "live");
        EXPECT_EQ(entries[r.retained_sent].retain, r.live_retain);
        EXPECT_EQ(entries[r.retained_sent + 1].retain, 0);
        EXPECT_EQ(mqtt3_subs_drop_client(c, roots()), rc_success);
    }
    (void)publisher;
}

TEST_F(subs5, retain_as_published_holds_for_qos_0_that_would_go_out_at_once) {
    client_context *c = client5("c");
    subscribe5(c, pair5("q0", 0x08 | 0x20));
    publish("p", "q0", 0, "kept", 1);
    const auto entries = entries_of(c);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].retain, 1);
    // The write pass sends the flag: 0x31 is PUBLISH at QoS 0 with RETAIN.
    ASSERT_EQ(mqtt3_db_send_due(c), rc_success);
    const std::string packet = sent(c);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(packet[0]), 0x31);
}

TEST_F(subs5, each_delivery_carries_the_identifier_of_its_subscription) {
    client_context *c = client5("c");
    publish("p", "s/x", 1, "retained", 1);
    subscribe5(c, pair5("s/+", 1), {2, 0x0B, 5});
    subscribe5(c, pair5("s/#", 1), {3, 0x0B, 0x80, 0x01});  // 128, in two bytes
    subscribe5(c, pair5("s/x", 1));                         // none
    publish("p", "s/x", 1, "live");
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    for (const client_message *msg = c->queued_messages; msg; msg = msg->next) {
        seen.emplace_back(std::string(reinterpret_cast<const char *>(msg->stored->payload), msg->stored->payload_len),
                          msg->sub_id);
    }
    // The live copies come in the tree's order, which is no part of the contract.
    std::sort(seen.begin() + 3, seen.end());
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"retained", 5}, {"retained", 128}, {"retained", 0}, {"live", 0}, {"live", 5}, {"live", 128}};
    EXPECT_EQ(seen, expected);
    // A repeat replaces the subscription with its identifier; none now.
    subscribe5(c, pair5("s/+", 0x20 | 1));
    ASSERT_EQ(mqtt3_db_client_messages_clear(c), rc_success);
    publish("p", "s/x", 1, "after");
    ASSERT_NE(c->queued_messages, nullptr);
    EXPECT_EQ(c->queued_messages->sub_id, 0u);
}

TEST_F(subs5, a_shared_group_takes_each_message_once_in_turn) {
    client_context *a = client5("a");
    client_context *b = client5("b");
    client_context *c = client5("c");
    client_context *plain = client5("plain");
    publish("p", "work/r", 1, "retained", 1);
    for (client_context *member : {a, b, c})
        subscribe5(member, pair5("$share/g/work/+", 1));
    subscribe5(plain, pair5("work/+", 1));
    // A retained message is never sent on a shared subscribe.
    for (client_context *member : {a, b, c})
        EXPECT_TRUE(entries_of(member).empty());
    ASSERT_EQ(entries_of(plain).size(), 1u);
    ASSERT_EQ(mqtt3_db_client_messages_clear(plain), rc_success);

    for (int i = 0; i < 9; i++)
        publish("p", "work/x", 1, std::to_string(i));
    for (client_context *member : {a, b, c}) {
        SCOPED_TRACE(member->core.id);
        const auto entries = entries_of(member);
        ASSERT_EQ(entries.size(), 3u);
    }
    // Round robin: a takes 0, 3, 6; b 1, 4, 7; c 2, 5, 8. The plain subscriber has all.
    EXPECT_EQ(entries_of(a)[1].payload, "3");
    EXPECT_EQ(entries_of(b)[2].payload, "7");
    EXPECT_EQ(entries_of(c)[0].payload, "2");
    EXPECT_EQ(entries_of(plain).size(), 9u);

    // A member away is passed over while another is connected; with none connected, a
    // session away keeps the message for its return.
    const int fds[] = {a->core.socket_fd, b->core.socket_fd, c->core.socket_fd};
    b->core.socket_fd = -1;
    publish("p", "work/x", 1, "9");
    publish("p", "work/x", 1, "10");
    EXPECT_EQ(entries_of(a).back().payload, "9");
    EXPECT_EQ(entries_of(c).back().payload, "10");
    EXPECT_EQ(entries_of(b).size(), 3u);
    a->core.socket_fd = -1;
    c->core.socket_fd = -1;
    publish("p", "work/x", 1, "11");
    EXPECT_EQ(entries_of(a).size() + entries_of(b).size() + entries_of(c).size(), 12u);
    a->core.socket_fd = fds[0];
    b->core.socket_fd = fds[1];
    c->core.socket_fd = fds[2];
}

TEST_F(subs5, a_lost_member_hands_its_unacknowledged_deliveries_to_another) {
    client_context *a = client5("a");
    client_context *b = client5("b");
    subscribe5(a, pair5("$share/g/job", 2));
    subscribe5(b, pair5("$share/g/job", 1));
    publish("p", "job", 1, "one");    // to a
    publish("p", "job", 1, "two");    // to b
    publish("p", "job", 2, "three");  // to a, at QoS 2
    publish("p", "job", 2, "four");   // to b, at b's QoS 1
    publish("p", "job", 1, "five");   // to a
    ASSERT_EQ(entries_of(a).size(), 3u);
    // a is sent all three and acknowledges none.
    ASSERT_EQ(mqtt3_db_send_due(a), rc_success);
    (void)sent(a);
    const auto before = entries_of(a);
    ASSERT_EQ(before[0].state, ms_puback_awaited);
    ASSERT_EQ(before[1].state, ms_pubrec_awaited);
    ASSERT_EQ(before[2].state, ms_puback_awaited);

    ASSERT_EQ(mqtt3_context_drop(&db_, a->slot), 0);
    // The QoS 2 delivery whose PUBLISH went out stays with a's session; the QoS 1 ones
    // go to b, at b's QoS.
    const auto kept = entries_of(a);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].payload, "three");
    const auto taken = entries_of(b);
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[2].payload, "one");
    EXPECT_EQ(taken[3].payload, "five");
    EXPECT_EQ(taken[2].qos, 1);
    EXPECT_EQ(taken[2].state, ms_publish1_due);
}

// Deliveries waiting beyond a member's window hold no identifier yet; handed over, each
// goes by itself and the member's own QoS 0 delivery stays (a hand-over by identifier
// once took them all, and read one freed).
TEST_F(subs5, a_lost_member_hands_over_deliveries_still_waiting) {
    set_limits(1, 0);
    client_context *a = client5("a");
    client_context *b = client5("b");
    subscribe5(a, pair5("$share/g/job", 1));
    subscribe5(a, pair5("mine", 0));
    subscribe5(b, pair5("$share/g/job", 1));
    b->core.socket_fd = -1;  // away while a takes the round
    publish("p", "job", 1, "one");
    publish("p", "job", 1, "two");
    publish("p", "mine", 0, "own");
    publish("p", "job", 1, "three");
    const auto before = entries_of(a);
    ASSERT_EQ(before.size(), 4u);
    EXPECT_NE(before[0].mid, 0);
    EXPECT_EQ(before[1].state, ms_held);
    EXPECT_EQ(before[1].mid, 0);
    b->core.socket_fd = INT_MAX - 100;  // back, to take them
    ASSERT_EQ(mqtt3_context_drop(&db_, a->slot), 0);
    const auto kept = entries_of(a);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].payload, "own");
    const auto taken = entries_of(b);
    ASSERT_EQ(taken.size(), 3u);
    EXPECT_EQ(taken[0].payload, "one");
    EXPECT_EQ(taken[1].payload, "two");
    EXPECT_EQ(taken[2].payload, "three");
}

TEST_F(subs5, a_lost_member_keeps_what_no_connected_member_can_take) {
    client_context *a = client5("a");
    client_context *b = client5("b");
    subscribe5(a, pair5("$share/g/job", 1));
    subscribe5(b, pair5("$share/g/job", 1));
    b->core.socket_fd = -1;
    publish("p", "job", 1, "one");
    ASSERT_EQ(entries_of(a).size(), 1u);
    ASSERT_EQ(mqtt3_context_drop(&db_, a->slot), 0);
    EXPECT_EQ(entries_of(a).size(), 1u);
    EXPECT_TRUE(entries_of(b).empty());
}

TEST_F(subs5, a_lost_member_keeps_what_a_full_member_cannot_take) {
    set_limits(1, 1);  // one in flight and one held back per client
    client_context *a = client5("a");
    client_context *b = client5("b");
    subscribe5(a, pair5("$share/g/job", 1));
    subscribe5(b, pair5("$share/g/job", 1));
    for (const char *payload : {"1", "2", "3", "4"})
        publish("p", "job", 1, payload);
    ASSERT_EQ(entries_of(a).size(), 2u);
    ASSERT_EQ(entries_of(b).size(), 2u);
    ASSERT_EQ(mqtt3_context_drop(&db_, a->slot), 0);
    EXPECT_EQ(entries_of(a).size(), 2u);
    EXPECT_EQ(entries_of(b).size(), 2u);
}

TEST_F(subs5, unsubscribing_and_leaving_empty_a_group_and_its_nodes) {
    client_context *a = client5("a");
    client_context *b = client5("b");
    subscribe5(a, pair5("$share/g/deep/x/y", 1));
    subscribe5(b, pair5("$share/g/deep/x/y", 1));
    subscribe5(b, pair5("$share/h/deep/x/y", 1));
    EXPECT_EQ(mqtt3_sub_count(), 3);
    ASSERT_EQ(receive(a, 0xA2, cat5({{0, 2}, {0}, str5("$share/g/deep/x/y")})), rc_success);
    EXPECT_EQ(sent(a), as_text({0xB0, 4, 0, 2, 0, 0x00}));
    publish("p", "deep/x/y", 1, "m");
    EXPECT_EQ(entries_of(b).size(), 2u);  // one copy from each group
    EXPECT_EQ(mqtt3_subs_drop_client(b, roots()), rc_success);
    EXPECT_EQ(mqtt3_sub_count(), 0);
    // The path is gone with its groups.
    EXPECT_EQ(roots()->children, nullptr);
}

TEST_F(subs5, a_311_client_subscribes_to_share_text_literally) {
    client_context *old = client("old", true);
    old->protocol = proto_mqtt311;
    ASSERT_EQ(receive(old, 0x82, cat5({{0, 1}, pair5("$share/g/t", 1)})), rc_success);
    EXPECT_EQ(sent(old), as_text({0x90, 3, 0, 1, 1}));
    client_context *member = client5("member");
    subscribe5(member, pair5("$share/g/t", 1));
    publish("p", "t", 1, "to the group");
    publish("p", "$share/g/t", 1, "to the text");
    const auto literal = entries_of(old);
    ASSERT_EQ(literal.size(), 1u);
    EXPECT_EQ(literal[0].payload, "to the text");
    const auto shared = entries_of(member);
    ASSERT_EQ(shared.size(), 1u);
    EXPECT_EQ(shared[0].payload, "to the group");
}

}  // namespace
