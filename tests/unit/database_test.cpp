// The message store, the client message lists with their limits, the write and retry
// passes, and the inbound QoS 2 release.
#include <ctime>
#include <random>
#include <set>
#include <string>

#include "net.h"
#include "read_publish.h"
#include "routing_fixture.h"
#include "wire_bytes.h"

namespace {

using database = routing_fixture;

stored_message *store(broker_db *db, const char *topic, int qos, const std::string &payload, int retain = 0,
                      std::uint64_t id = 0, const char *origin = "pub", std::uint16_t origin_mid = 0) {
    stored_message *stored = nullptr;
    EXPECT_EQ(mqtt3_db_message_store(db, origin, origin_mid, topic, qos, static_cast<std::uint32_t>(payload.size()),
                                     payload.data(), retain, &stored, id),
              rc_success);
    return stored;
}

// What completion cares about in each entry of a list.
struct model_entry {
    std::uint16_t mid;
    message_flow flow;
    int qos;
    message_state state;
};

std::vector<model_entry> model_of(const client_context *context) {
    std::vector<model_entry> out;
    for (const client_message *msg = context->queued_messages; msg; msg = msg->next)
        out.push_back({msg->mid, msg->flow, msg->qos, msg->state});
    return out;
}

// The figures the context keeps beside its list, worked out by walking it.
void expect_figures_match_walk(const client_context *context) {
    int count = 0;
    int nonzero = 0;
    int unheld = 0;
    int flow_in_entries = 0;
    const client_message *last = nullptr;
    for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
        if (msg->qos > 0) nonzero++;
        if (msg->state != ms_held) unheld++;
        if (msg->flow == flow_in) flow_in_entries++;
        if (msg->next == nullptr) {
            count++;  // the last entry always counts
        } else if (msg->qos > 0) {
            count++;
        }
        last = msg;
    }
    ASSERT_EQ(context->queued_tail, last);
    ASSERT_EQ(context->queued_count, static_cast<int>(model_of(context).size()));
    if (context->held_known) {
        int ahead = 0;
        const client_message *first_held = context->queued_messages;
        while (first_held && first_held->state != ms_held) {
            ahead++;
            first_held = first_held->next;
        }
        ASSERT_EQ(context->held_first, first_held);
        if (first_held) {
            ASSERT_EQ(context->held_ahead, ahead);
        }
    }
    ASSERT_EQ(context->queued_nonzero_qos, nonzero);
    ASSERT_EQ(context->queued_unheld, unheld);
    ASSERT_EQ(context->queued_flow_in, flow_in_entries);
    ASSERT_EQ(mqtt3_db_inflight_count(context), count);
}

TEST_F(database, store_hands_out_ids_newest_first_and_sweeps_unheld_records) {
    stored_message *empty = store(&db_, "a", 0, "", 0, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->store_id, 1u);
    EXPECT_EQ(empty->payload, nullptr);
    EXPECT_EQ(empty->payload_len, 0u);
    EXPECT_STREQ(empty->origin_id, "");
    EXPECT_EQ(empty->use_count, 0);

    stored_message *second = store(&db_, "b", 1, "xy", 7);
    EXPECT_EQ(second->store_id, 2u);
    EXPECT_EQ(second->retain, 1);
    EXPECT_EQ(db_.store_head, second);
    EXPECT_EQ(second->next, empty);

    stored_message *restored = store(&db_, "c", 2, "z", 0, 77);
    EXPECT_EQ(restored->store_id, 77u);
    EXPECT_EQ(db_.store_serial, 2u);
    EXPECT_EQ(db_.store_count, 3);

    stored_message *untouched = nullptr;
    EXPECT_EQ(mqtt3_db_message_store(&db_, "x", 0, nullptr, 0, 0, nullptr, 0, &untouched, 0), rc_invalid);
    EXPECT_EQ(untouched, nullptr);
    EXPECT_EQ(db_.store_count, 3);
    EXPECT_EQ(db_.store_serial, 2u);

    client_context *sub = client("sub");
    ASSERT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, second), rc_success);
    EXPECT_EQ(second->use_count, 1);
    mqtt3_db_store_clean(&db_);
    EXPECT_EQ(db_.store_count, 1);
    EXPECT_EQ(db_.store_head, second);
    EXPECT_EQ(second->next, nullptr);

    ASSERT_EQ(mqtt3_db_message_complete(sub, 1, flow_out), rc_success);
    EXPECT_EQ(second->use_count, 0);
    mqtt3_db_store_clean(&db_);
    EXPECT_EQ(db_.store_count, 0);
    EXPECT_EQ(db_.store_head, nullptr);
}

TEST_F(database, limits_hold_then_drop_and_an_ack_promotes) {
    set_limits(2, 1);
    client_context *sub = client("sub");
    stored_message *stored = store(&db_, "t", 1, "p");
    EXPECT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 2, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 3, flow_out, 1, false, stored), 2);  // held
    EXPECT_EQ(mqtt3_db_message_insert(sub, 4, flow_out, 1, false, stored), 2);  // dropped
    auto list = entries_of(sub);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].state, ms_publish1_due);
    EXPECT_EQ(list[1].state, ms_publish1_due);
    EXPECT_EQ(list[2].state, ms_held);
    EXPECT_EQ(list[2].mid, 3);
    EXPECT_EQ(stored->use_count, 3);

    // An unknown identifier changes nothing and is no failure.
    EXPECT_EQ(mqtt3_db_message_complete(sub, 99, flow_out), rc_success);
    EXPECT_EQ(entries_of(sub).size(), 3u);
    EXPECT_EQ(mqtt3_db_message_complete(sub, 1, flow_in), rc_success);
    EXPECT_EQ(entries_of(sub).size(), 3u);

    ASSERT_EQ(mqtt3_db_message_complete(sub, 1, flow_out), rc_success);
    list = entries_of(sub);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].mid, 2);
    EXPECT_EQ(list[1].mid, 3);
    EXPECT_EQ(list[1].state, ms_publish1_due);
    EXPECT_EQ(stored->use_count, 2);
    expect_figures_match_walk(sub);
}

// A delivery dropped because the list holds all the held limit allows is counted; the
// first drop of an episode is logged, and the episode lasts until the list takes a QoS 1
// or 2 entry again. QoS 0 entries and the client's own inbound publications neither
// count nor end it.
TEST_F(database, a_full_held_list_counts_every_drop_and_logs_once_an_episode) {
    set_limits(1, 1);
    client_context *sub = client("sub");
    stored_message *stored = store(&db_, "t", 1, "p");
    const std::uint64_t dropped_before = mqtt3_stat_msgs_dropped();
    const std::string notice = "Client sub has 1 messages held back: dropping further QoS 1 and 2 messages to it.\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 2, flow_out, 1, false, stored), 2);  // held
    for (const std::uint16_t mid : {3, 4, 5})
        EXPECT_EQ(mqtt3_db_message_insert(sub, mid, flow_out, 2, false, stored), 2);  // dropped
    EXPECT_EQ(mqtt3_db_message_insert(sub, 0, flow_out, 0, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 9, flow_in, 2, false, stored), 2);  // not a delivery
    EXPECT_EQ(mqtt3_db_message_insert(sub, 6, flow_out, 1, false, stored), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), notice);
    EXPECT_EQ(mqtt3_stat_msgs_dropped() - dropped_before, 4u);
    EXPECT_EQ(sub->queued_count, 3);

    // Acknowledged, the list has room: the next delivery is held, and the next drop is
    // a new episode.
    testing::internal::CaptureStderr();
    for (const std::uint16_t mid : {1, 2, 0})
        ASSERT_EQ(mqtt3_db_message_complete(sub, mid, flow_out), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 7, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 8, flow_out, 1, false, stored), 2);
    EXPECT_EQ(entries_of(sub).back().state, ms_held);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 10, flow_out, 1, true, stored), 2);  // a retained one too
    EXPECT_EQ(testing::internal::GetCapturedStderr(), notice);
    EXPECT_EQ(mqtt3_stat_msgs_dropped() - dropped_before, 5u);
    expect_figures_match_walk(sub);
}

TEST_F(database, held_flow_in_entry_is_promoted_to_await_pubrel) {
    set_limits(1, 5);
    client_context *pub = client("pub");
    stored_message *first = store(&db_, "t", 2, "1", 0, 0, "pub", 10);
    stored_message *second = store(&db_, "t", 2, "2", 0, 0, "pub", 11);
    EXPECT_EQ(mqtt3_db_message_insert(pub, 10, flow_in, 2, false, first), rc_success);
    EXPECT_EQ(mqtt3_db_message_insert(pub, 11, flow_in, 2, false, second), 2);
    EXPECT_EQ(entries_of(pub)[1].state, ms_held);
    // A held publication is still recognised when the client repeats it.
    stored_message *found = nullptr;
    EXPECT_EQ(mqtt3_db_message_find_inbound(pub, 11, &found), rc_success);
    EXPECT_EQ(found, second);
    ASSERT_EQ(mqtt3_db_message_complete(pub, 10, flow_in), rc_success);
    const auto list = entries_of(pub);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, ms_pubrec_awaited);
    expect_figures_match_walk(pub);
}

TEST_F(database, qos0_is_never_held_and_an_only_qos0_list_counts_one) {
    set_limits(2, 1);
    client_context *sub = client("sub");
    stored_message *stored = store(&db_, "t", 1, "p");
    for (int i = 0; i < 50; i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(mqtt3_db_message_insert(sub, 0, flow_out, 0, false, stored), rc_success);
        ASSERT_EQ(mqtt3_db_inflight_count(sub), 1);
    }
    // 50 QoS 0 entries count as one: two QoS 1 deliveries still go in flight.
    EXPECT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_inflight_count(sub), 1);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 2, flow_out, 1, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_inflight_count(sub), 2);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 3, flow_out, 1, false, stored), 2);
    EXPECT_EQ(mqtt3_db_message_insert(sub, 4, flow_out, 1, false, stored), 2);
    // Far beyond both limits now, and QoS 0 still goes straight to due.
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(mqtt3_db_message_insert(sub, 0, flow_out, 0, false, stored), rc_success);
        EXPECT_EQ(sub->queued_tail->state, ms_publish0_due);
    }
    EXPECT_EQ(entries_of(sub).size(), 63u);
    expect_figures_match_walk(sub);
}

TEST_F(database, completion_stops_after_the_in_flight_window) {
    struct row {
        int inflight;
        std::vector<std::uint16_t> left;  // mids in the list after completing mid 5
    };
    // Mids 5, 6, 5: with no limit the walk ends right after the first removal; with a
    // window of 20 it passes on and finds the second entry too.
    const row rows[] = {{0, {6, 5}}, {20, {6}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.inflight);
        set_limits(r.inflight, 1);
        client_context *sub = client("sub");
        stored_message *stored = store(&db_, "t", 1, "p");
        for (const std::uint16_t mid : {5, 6, 5}) {
            ASSERT_EQ(mqtt3_db_message_insert(sub, mid, flow_out, 1, false, stored), rc_success);
        }
        ASSERT_EQ(mqtt3_db_message_complete(sub, 5, flow_out), rc_success);
        std::vector<std::uint16_t> left;
        for (const auto &entry : entries_of(sub))
            left.push_back(entry.mid);
        EXPECT_EQ(left, r.left);
        expect_figures_match_walk(sub);
        ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
    }
}

TEST_F(database, inflight_zero_never_holds) {
    set_limits(0, 1);
    client_context *sub = client("sub");
    stored_message *stored = store(&db_, "t", 2, "p");
    for (int i = 1; i <= 300; i++) {
        ASSERT_EQ(mqtt3_db_message_insert(sub, static_cast<std::uint16_t>(i), flow_out, 2, false, stored), rc_success);
    }
    for (const auto &entry : entries_of(sub))
        EXPECT_EQ(entry.state, ms_publish2_due);
}

TEST_F(database, flow_in_takes_only_qos2) {
    client_context *pub = client("pub");
    stored_message *stored = store(&db_, "t", 1, "p");
    EXPECT_EQ(mqtt3_db_message_insert(pub, 1, flow_in, 1, false, stored), 1);
    EXPECT_EQ(mqtt3_db_message_insert(pub, 1, flow_in, 0, false, stored), 1);
    EXPECT_EQ(pub->queued_messages, nullptr);
    EXPECT_EQ(stored->use_count, 0);
    EXPECT_EQ(mqtt3_db_message_insert(nullptr, 1, flow_out, 1, false, stored), rc_invalid);
}

TEST_F(database, inbound_qos2_waits_for_pubrel_then_reaches_subscribers) {
    client_context *pub = client("pub");
    client_context *sub = client("sub");
    subscribe(sub, "t", 2);
    subscribe(pub, "t", 1);  // the publisher hears itself, in its own list
    stored_message *stored = store(&db_, "t", 2, "body", 0, 0, "pub", 42);
    ASSERT_EQ(mqtt3_db_message_insert(pub, 42, flow_in, 2, true, stored), rc_success);
    EXPECT_EQ(pub->queued_messages->state, ms_pubrec_awaited);
    EXPECT_TRUE(entries_of(sub).empty());

    stored_message *found = nullptr;
    EXPECT_EQ(mqtt3_db_message_find_inbound(pub, 42, &found), rc_success);
    EXPECT_EQ(found, stored);
    EXPECT_EQ(mqtt3_db_message_find_inbound(pub, 43, &found), 1);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(mqtt3_db_message_find_inbound(sub, 42, &found), 1);

    EXPECT_EQ(mqtt3_db_inbound_release(&db_, pub, 43, flow_in), 1);
    EXPECT_EQ(mqtt3_db_inbound_release(&db_, pub, 42, flow_out), 1);
    ASSERT_EQ(mqtt3_db_inbound_release(&db_, pub, 42, flow_in), rc_success);

    const auto delivered = entries_of(sub);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].qos, 2);
    EXPECT_EQ(delivered[0].payload, "body");
    const auto own = entries_of(pub);
    ASSERT_EQ(own.size(), 1u);  // the flow_in entry is gone, its delivery stays
    EXPECT_EQ(own[0].flow, flow_out);
    EXPECT_EQ(own[0].qos, 1);
    EXPECT_EQ(stored->use_count, 3);  // two deliveries and the retained slot
    expect_figures_match_walk(pub);

    // The retain flag the client sent makes the released publication the retained one.
    sub_node *t = roots()->children;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->retained_msg, stored);
}

TEST_F(database, write_pass_sends_what_each_state_calls_for) {
    struct row {
        const char *name;
        int qos;
        int retain;
        message_state state;  // set before the pass; ms_invalid keeps the insertion state
        bytes packet;         // empty: nothing sent
        message_state after;  // ms_invalid: the entry is gone
    };
    const row rows[] = {
        {"publish0", 0, 0, ms_invalid, {0x30, 0x05, 0x00, 0x01, 't', 'h', 'i'}, ms_invalid},
        {"publish1", 1, 0, ms_invalid, {0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x07, 'h', 'i'}, ms_puback_awaited},
        {"publish2", 2, 0, ms_invalid, {0x34, 0x07, 0x00, 0x01, 't', 0x00, 0x07, 'h', 'i'}, ms_pubrec_awaited},
        {"retained", 1, 1, ms_invalid, {0x33, 0x07, 0x00, 0x01, 't', 0x00, 0x07, 'h', 'i'}, ms_puback_awaited},
        {"pubrel", 2, 0, ms_pubrel_due, {0x6A, 0x02, 0x00, 0x07}, ms_pubcomp_awaited},
        {"pubcomp", 2, 0, ms_pubcomp_due, {0x70, 0x02, 0x00, 0x07}, ms_pubrel_awaited},
        {"pubrec", 2, 0, ms_pubrec_due, {0x50, 0x02, 0x00, 0x07}, ms_pubrel_awaited},
        {"puback awaited", 1, 0, ms_puback_awaited, {}, ms_puback_awaited},
        {"pubcomp awaited", 2, 0, ms_pubcomp_awaited, {}, ms_pubcomp_awaited},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_context *sub = client("sub", true);
        stored_message *stored = store(&db_, "t", 2, "hi");
        const std::uint16_t mid = r.qos ? 7 : 0;
        ASSERT_EQ(mqtt3_db_message_insert(sub, mid, flow_out, r.qos, r.retain, stored), rc_success);
        if (r.state != ms_invalid) {
            ASSERT_EQ(mqtt3_db_message_set_state(sub, mid, flow_out, r.state), rc_success);
        }
        ASSERT_EQ(mqtt3_db_send_due(sub), rc_success);
        const auto packets = drain(sub);
        if (r.packet.empty()) {
            EXPECT_TRUE(packets.empty());
        } else {
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], r.packet);
        }
        if (r.after == ms_invalid) {
            EXPECT_EQ(sub->queued_messages, nullptr);
            EXPECT_EQ(stored->use_count, 0);
        } else {
            ASSERT_NE(sub->queued_messages, nullptr);
            EXPECT_EQ(sub->queued_messages->state, r.after);
            EXPECT_EQ(sub->queued_messages->dup, 0);
        }
        expect_figures_match_walk(sub);
        ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
    }
}

TEST_F(database, write_pass_skips_held_and_inbound_entries_and_keeps_order) {
    set_limits(1, 10);
    client_context *sub = client("sub", true);
    stored_message *inbound = store(&db_, "in", 2, "");
    stored_message *stored = store(&db_, "t", 2, "");
    ASSERT_EQ(mqtt3_db_message_insert(sub, 9, flow_in, 2, false, inbound), rc_success);
    ASSERT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, stored), 2);  // held behind the inbound one
    ASSERT_EQ(mqtt3_db_message_insert(sub, 0, flow_out, 0, false, stored), rc_success);
    ASSERT_EQ(mqtt3_db_message_insert(sub, 0, flow_out, 0, false, stored), rc_success);
    ASSERT_EQ(mqtt3_db_send_due(sub), rc_success);
    const auto packets = drain(sub);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (bytes{0x30, 0x03, 0x00, 0x01, 't'}));
    const auto left = entries_of(sub);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].state, ms_pubrec_awaited);
    EXPECT_EQ(left[1].state, ms_held);
    expect_figures_match_walk(sub);
}

TEST_F(database, write_pass_refusals_and_a_failing_sender) {
    client_context *offline = client("off");
    EXPECT_EQ(mqtt3_db_send_due(offline), rc_invalid);
    EXPECT_EQ(mqtt3_db_send_due(nullptr), rc_invalid);
    client_context *anonymous = client(nullptr, true);
    EXPECT_EQ(mqtt3_db_send_due(anonymous), rc_invalid);

    client_context *sub = client("sub", true);
    // A topic no string field can carry makes the builder refuse.
    const std::string huge(70000, 'x');
    stored_message *unsendable = store(&db_, huge.c_str(), 1, "");
    stored_message *fine = store(&db_, "t", 1, "");
    ASSERT_EQ(mqtt3_db_message_insert(sub, 1, flow_out, 1, false, unsendable), rc_success);
    ASSERT_EQ(mqtt3_db_message_insert(sub, 2, flow_out, 1, false, fine), rc_success);
    EXPECT_NE(mqtt3_db_send_due(sub), rc_success);
    EXPECT_TRUE(drain(sub).empty());
    const auto list = entries_of(sub);
    EXPECT_EQ(list[0].state, ms_publish1_due);
    EXPECT_EQ(list[1].state, ms_publish1_due);
}

TEST_F(database, retry_rearms_only_entries_strictly_older_than_the_interval) {
    client_context *sub = client("sub", true);
    stored_message *stored = store(&db_, "t", 2, "hi");
    ASSERT_EQ(mqtt3_db_message_insert(sub, 3, flow_out, 1, false, stored), rc_success);
    ASSERT_EQ(mqtt3_db_message_insert(sub, 4, flow_out, 2, false, stored), rc_success);
    ASSERT_EQ(mqtt3_db_send_due(sub), rc_success);
    EXPECT_EQ(drain(sub).size(), 2u);
    ASSERT_EQ(mqtt3_db_message_set_state(sub, 4, flow_out, ms_pubcomp_awaited), rc_success);

    const int interval = 20;
    client_message *qos1 = sub->queued_messages;
    client_message *qos2 = qos1->next;
    // Exactly the interval old is not old enough. The clock must not tick during the
    // check for the entry to stay exactly that old, so a tick repeats the attempt.
    bool exact = false;
    for (int attempt = 0; attempt < 5 && !exact; attempt++) {
        const auto before = static_cast<std::int32_t>(std::time(nullptr));
        qos1->changed_at = before - interval;
        qos2->changed_at = before - interval;
        ASSERT_EQ(mqtt3_db_retry_check(&db_, interval), rc_success);
        exact = static_cast<std::int32_t>(std::time(nullptr)) == before;
        if (!exact) {
            qos1->state = ms_puback_awaited;
            qos2->state = ms_pubcomp_awaited;
            qos1->dup = qos2->dup = 0;
        }
    }
    ASSERT_TRUE(exact);
    EXPECT_EQ(qos1->state, ms_puback_awaited);
    EXPECT_EQ(qos2->state, ms_pubcomp_awaited);
    EXPECT_EQ(qos1->dup, 0);

    const auto now = static_cast<std::int32_t>(std::time(nullptr));

    qos1->changed_at = now - interval - 1;
    qos2->changed_at = now - interval - 1;
    ASSERT_EQ(mqtt3_db_retry_check(&db_, interval), rc_success);
    EXPECT_EQ(qos1->state, ms_publish1_due);
    EXPECT_EQ(qos1->dup, 1);
    EXPECT_GE(qos1->changed_at, now);
    EXPECT_EQ(qos2->state, ms_pubrel_due);

    ASSERT_EQ(mqtt3_db_send_due(sub), rc_success);
    const auto packets = drain(sub);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], (bytes{0x3A, 0x07, 0x00, 0x01, 't', 0x00, 0x03, 'h', 'i'}));
    EXPECT_EQ(packets[1], (bytes{0x6A, 0x02, 0x00, 0x04}));
}

TEST_F(database, retry_table_of_states) {
    struct row {
        message_flow flow;
        int qos;
        message_state from;
        message_state to;
    };
    const row rows[] = {
        {flow_out, 1, ms_puback_awaited, ms_publish1_due}, {flow_out, 2, ms_pubrec_awaited, ms_publish2_due},
        {flow_out, 2, ms_pubrel_awaited, ms_pubrec_due},   {flow_out, 2, ms_pubcomp_awaited, ms_pubrel_due},
        {flow_in, 2, ms_pubrec_awaited, ms_publish2_due},  {flow_out, 1, ms_publish1_due, ms_publish1_due},
        {flow_out, 2, ms_pubrel_due, ms_pubrel_due},       {flow_out, 2, ms_held, ms_held},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.from));
        client_context *context = client("c");
        stored_message *stored = store(&db_, "t", 2, "");
        ASSERT_EQ(mqtt3_db_message_insert(context, 1, r.flow, r.qos, false, stored), rc_success);
        ASSERT_EQ(mqtt3_db_message_set_state(context, 1, r.flow, r.from), rc_success);
        context->queued_messages->changed_at = 0;
        ASSERT_EQ(mqtt3_db_retry_check(&db_, 10), rc_success);
        EXPECT_EQ(context->queued_messages->state, r.to);
        EXPECT_EQ(context->queued_messages->dup, r.to != r.from ? 1 : 0);
        expect_figures_match_walk(context);
        ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
    }
}

TEST_F(database, set_state_finds_by_mid_and_flow) {
    client_context *sub = client("sub");
    stored_message *stored = store(&db_, "t", 2, "");
    ASSERT_EQ(mqtt3_db_message_insert(sub, 5, flow_out, 2, false, stored), rc_success);
    EXPECT_EQ(mqtt3_db_message_set_state(sub, 5, flow_in, ms_pubcomp_awaited), 1);
    EXPECT_EQ(mqtt3_db_message_set_state(sub, 6, flow_out, ms_pubcomp_awaited), 1);
    sub->queued_messages->changed_at = 0;
    EXPECT_EQ(mqtt3_db_message_set_state(sub, 5, flow_out, ms_pubcomp_awaited), rc_success);
    EXPECT_EQ(sub->queued_messages->state, ms_pubcomp_awaited);
    EXPECT_NE(sub->queued_messages->changed_at, 0);
}

TEST_F(database, easy_queue_publishes_as_the_broker_or_as_a_will) {
    static bridge_config link{};
    client_context *bridge = client("br");
    bridge->bridge = &link;
    client_context *plain = client("plain");
    subscribe(bridge, "w/#", 2);
    subscribe(plain, "w/#", 0);

    // A binary payload arrives whole, zero bytes included.
    const std::uint8_t payload[] = {'a', 0x00, 'b', 0xFF};
    ASSERT_EQ(mqtt3_db_messages_easy_queue(&db_, nullptr, "w/sys", 1, sizeof(payload), payload, 0), rc_success);
    ASSERT_EQ(mqtt3_db_messages_easy_queue(&db_, bridge, "w/will", 1, sizeof(payload), payload, 0), rc_success);
    EXPECT_EQ(mqtt3_db_messages_easy_queue(&db_, nullptr, nullptr, 1, 0, nullptr, 0), rc_invalid);

    const auto to_bridge = entries_of(bridge);
    ASSERT_EQ(to_bridge.size(), 1u);  // not its own will back
    EXPECT_EQ(to_bridge[0].topic, "w/sys");
    EXPECT_EQ(to_bridge[0].payload, std::string("a\0b\xFF", 4));
    const auto to_plain = entries_of(plain);
    ASSERT_EQ(to_plain.size(), 2u);
    EXPECT_EQ(to_plain[1].topic, "w/will");
    EXPECT_STREQ(db_.store_head->origin_id, "br");
    EXPECT_STREQ(db_.store_head->next->origin_id, "");
}

TEST_F(database, client_count_counts_slots_and_those_without_socket) {
    int total = -1;
    int inactive = -1;
    ASSERT_EQ(mqtt3_db_client_count(&db_, &total, &inactive), rc_success);
    EXPECT_EQ(total, 0);
    (void)client("a");
    (void)client("b", true);
    (void)client("c");
    ASSERT_EQ(mqtt3_db_client_count(&db_, &total, &inactive), rc_success);
    EXPECT_EQ(total, 3);
    EXPECT_EQ(inactive, 2);
    EXPECT_EQ(mqtt3_db_client_count(&db_, nullptr, &inactive), rc_invalid);
}

// Every operation that changes a list keeps the tail and the counters exact, so the
// in-flight figure needs no walk and still equals the walk's.
TEST_F(database, list_figures_equal_a_walk_over_random_operations) {
    std::mt19937 random(20240611);
    client_context *context = client("c", true);
    client_context *listener = client("l");
    subscribe(listener, "r/#", 2);
    stored_message *stored = store(&db_, "r/t", 2, "x");
    std::uint16_t next_mid = 1;
    for (int step = 0; step < 20000; step++) {
        if (step % 2000 == 0) {
            set_limits(static_cast<int>(random() % 6), static_cast<int>(random() % 6));
        }
        const std::uint16_t some_mid = static_cast<std::uint16_t>(1 + random() % (next_mid + 1));
        switch (random() % 12) {
            case 0:
            case 1:
            case 2:
            case 3:
                (void)mqtt3_db_message_insert(context, next_mid++, flow_out, static_cast<int>(random() % 3),
                                              random() % 2, stored);
                break;
            case 4: (void)mqtt3_db_message_insert(context, next_mid++, flow_in, 2, random() % 2, stored); break;
            case 5: ASSERT_EQ(mqtt3_db_message_complete(context, some_mid, flow_out), rc_success); break;
            case 6: (void)mqtt3_db_inbound_release(&db_, context, some_mid, flow_in); break;
            case 7: (void)mqtt3_db_message_set_state(context, some_mid, flow_out, ms_pubcomp_awaited); break;
            case 8:
                ASSERT_EQ(mqtt3_db_send_due(context), rc_success);
                (void)drain(context);
                break;
            case 9:
                for (client_message *msg = context->queued_messages; msg; msg = msg->next)
                    msg->changed_at = 0;
                ASSERT_EQ(mqtt3_db_retry_check(&db_, 5), rc_success);
                break;
            case 10: ASSERT_EQ(mqtt3_db_message_complete(context, some_mid, flow_in), rc_success); break;
            default:
                if (random() % 40 == 0) {
                    ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
                }
                break;
        }
        ASSERT_NO_FATAL_FAILURE(expect_figures_match_walk(context)) << "step " << step;
        ASSERT_NO_FATAL_FAILURE(expect_figures_match_walk(listener)) << "step " << step;
        if (listener->queued_tail && random() % 8 == 0) {
            ASSERT_EQ(mqtt3_db_client_messages_clear(listener), rc_success);
        }
    }
}

// Completing an acknowledgement, as a plain walk over the list does it: the entries
// with that mid and flow among the first `inflight` + 1 that stay are removed, and the
// held entries standing within the first `inflight` move into flight.
void model_complete(std::vector<model_entry> &list, std::uint16_t mid, message_flow flow, int inflight) {
    int number = 0;
    bool removed = false;
    for (std::size_t i = 0; i < list.size();) {
        model_entry &e = list[i];
        if (e.state == ms_held && number + 1 <= inflight) {
            if (e.flow == flow_out) e.state = e.qos == 1 ? ms_publish1_due : ms_publish2_due;
            if (e.flow == flow_in && e.qos == 2) e.state = ms_pubrec_awaited;
        }
        if (e.mid == mid && e.flow == flow) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        } else {
            number++;
            i++;
        }
        if (removed && number > inflight) break;
    }
}

bool same_lists(const std::vector<model_entry> &a, const std::vector<model_entry> &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        if (a[i].mid != b[i].mid || a[i].flow != b[i].flow || a[i].qos != b[i].qos || a[i].state != b[i].state)
            return false;
    }
    return true;
}

// Deliveries with identifiers from the context's own counter, acknowledged mostly in
// order, sometimes out of order, twice, with mid 0, or after the counter has wrapped
// under a delivery that was never acknowledged: every completion leaves the list as
// the plain walk would.
TEST_F(database, completion_matches_the_plain_walk_over_random_operations) {
    std::mt19937 random(20261220);
    client_context *context = client("c", true);
    stored_message *stored = store(&db_, "r/t", 2, "x");
    int inflight = 20;
    int completions = 0;
    for (int step = 0; step < 40000; step++) {
        if (step % 5000 == 0) {
            const int limits[] = {0, 1, 3, 20};
            inflight = limits[random() % 4];
            set_limits(inflight, 60);
        }
        switch (random() % 16) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                const int qos = static_cast<int>(random() % 3);
                const std::uint16_t mid = qos > 0 ? _kestrelix_mid_generate(&context->core) : 0;
                (void)mqtt3_db_message_insert(context, mid, flow_out, qos, false, stored);
                break;
            }
            case 5:
                (void)mqtt3_db_message_insert(context, static_cast<std::uint16_t>(1 + random() % 50), flow_in, 2, false,
                                              stored);
                break;
            case 6:
                ASSERT_EQ(mqtt3_db_send_due(context), rc_success);
                (void)drain(context);
                break;
            case 7:
                (void)mqtt3_db_inbound_release(&db_, context, static_cast<std::uint16_t>(1 + random() % 50), flow_in);
                break;
            case 8:
                if (random() % 50 == 0) {
                    // As if 65532 more identifiers had been handed out: the counter goes
                    // round, and the next ones repeat those of the last three deliveries.
                    context->core.mid_counter =
                        static_cast<std::uint16_t>((context->core.mid_counter + 65531) % 65535 + 1);
                    context->core.mid_serial += 65532;
                }
                break;
            case 9:
                if (random() % 200 == 0) {
                    ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
                }
                break;
            default: {
                std::uint16_t mid = 0;
                const std::vector<model_entry> before = model_of(context);
                const unsigned pick = random() % 10;
                if (!before.empty() && pick < 7) {
                    mid = before.front().mid;
                } else if (!before.empty() && pick < 9) {
                    mid = before[random() % before.size()].mid;
                } else if (pick == 9) {
                    mid = static_cast<std::uint16_t>(random() % 3);
                }
                std::vector<model_entry> expected = before;
                model_complete(expected, mid, flow_out, inflight);
                ASSERT_EQ(mqtt3_db_message_complete(context, mid, flow_out), rc_success);
                ASSERT_TRUE(same_lists(model_of(context), expected)) << "step " << step << " mid " << mid;
                completions++;
                break;
            }
        }
        ASSERT_NO_FATAL_FAILURE(expect_figures_match_walk(context)) << "step " << step;
    }
    EXPECT_GT(completions, 10000);
    ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
}

// Two deliveries under one mid, the second made when the counter has gone all the way
// round: acknowledging that mid removes both, however far round the counter went since.
TEST_F(database, completion_removes_a_repeated_mid_behind_the_head) {
    struct row {
        int generated_between;  // identifiers handed out between the two deliveries
        std::size_t left;       // entries after completing the first one's mid
    };
    const row rows[] = {{65534, 0}, {0, 1}, {65533, 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.generated_between);
        client_context *sub = client("sub");
        stored_message *stored = store(&db_, "t", 1, "p");
        const std::uint16_t first = _kestrelix_mid_generate(&sub->core);
        ASSERT_EQ(mqtt3_db_message_insert(sub, first, flow_out, 1, false, stored), rc_success);
        for (int i = 0; i < r.generated_between; i++)
            (void)_kestrelix_mid_generate(&sub->core);
        const std::uint16_t second = _kestrelix_mid_generate(&sub->core);
        EXPECT_EQ(second == first, r.left == 0);
        ASSERT_EQ(mqtt3_db_message_insert(sub, second, flow_out, 1, false, stored), rc_success);
        ASSERT_EQ(mqtt3_db_message_complete(sub, first, flow_out), rc_success);
        EXPECT_EQ(entries_of(sub).size(), r.left);
        expect_figures_match_walk(sub);
        ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
    }
}

// A new identifier is never one that an outgoing entry still holds: neither a restored
// entry's, whose identifier came from another run, nor one the counter has gone all the
// way round to. An inbound entry's identifier is the client's and does not count.
TEST_F(database, mid_next_skips_identifiers_still_in_use) {
    struct row {
        const char *what;
        std::vector<std::uint16_t> restored_out;  // restored outgoing entries, in list order
        std::uint16_t restored_in;                // a restored inbound entry's mid, 0 for none
        std::uint16_t counter;                    // where the counter starts
        std::vector<std::uint16_t> expected;      // the next identifiers handed out
    };
    const row rows[] = {
        {"past the highest restored", {7, 9}, 0, 9, {10, 11}},
        {"restored ids after a wrap are skipped", {65534, 2, 3}, 0, 65534, {65535, 1, 4, 5}},
        {"an inbound id is free to use", {}, 2, 0, {1, 2, 3}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        client_context *context = client("c");
        stored_message *stored = store(&db_, "t", 2, "p");
        std::vector<std::pair<std::uint16_t, message_flow>> restored;
        for (const std::uint16_t mid : r.restored_out)
            restored.emplace_back(mid, flow_out);
        if (r.restored_in) restored.emplace_back(r.restored_in, flow_in);
        for (const auto &[mid, flow] : restored) {
            auto *msg = static_cast<client_message *>(mqtt3_mem_calloc(1, sizeof(client_message)));
            ASSERT_NE(msg, nullptr);
            msg->stored = stored;
            msg->mid = mid;
            msg->qos = 2;
            msg->flow = flow;
            msg->state = flow == flow_out ? ms_pubrec_awaited : ms_pubrel_awaited;
            stored->use_count++;
            mqtt3_db_message_append(context, msg);
        }
        context->core.mid_counter = r.counter;
        for (const std::uint16_t want : r.expected) {
            const std::uint16_t mid = mqtt3_db_mid_next(context);
            EXPECT_EQ(mid, want);
            ASSERT_EQ(mqtt3_db_message_insert(context, mid, flow_out, 1, false, stored), rc_success);
        }
        ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
    }

    // Gone all the way round under a delivery never acknowledged, the counter steps over
    // its identifier; once it is acknowledged, the identifier is free again.
    client_context *context = client("d");
    stored_message *stored = store(&db_, "t", 1, "p");
    const std::uint16_t stuck = mqtt3_db_mid_next(context);
    ASSERT_EQ(mqtt3_db_message_insert(context, stuck, flow_out, 1, false, stored), rc_success);
    for (int i = 0; i < 65534; i++)
        (void)mqtt3_db_mid_next(context);
    EXPECT_EQ(mqtt3_db_mid_next(context), stuck + 1);
    ASSERT_EQ(mqtt3_db_message_complete(context, stuck, flow_out), rc_success);
    for (int i = 0; i < 65533; i++)
        (void)mqtt3_db_mid_next(context);
    EXPECT_EQ(mqtt3_db_mid_next(context), stuck);
    ASSERT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
}

// Deliveries past the window wait without an identifier and take one as they go in
// flight. A "#" subscriber at QoS 1 of more retained messages than there are
// identifiers once took them all, and every further delivery searched 65535 of them:
// 70,000 retained messages stalled the broker for minutes. (A list that long makes the
// debug builds' list check quadratic, so the table stays small: what is checked is that
// a waiting entry holds no identifier.)
TEST_F(database, deliveries_waiting_beyond_the_window_hold_no_identifier) {
    set_limits(3, 0);
    client_context *sub = client("sub");
    constexpr int count = 12;
    for (int i = 0; i < count; i++) {
        const std::string topic = "r/" + std::to_string(i);
        stored_message *stored = store(&db_, topic.c_str(), 1, "p", 1);
        ASSERT_EQ(mqtt3_db_messages_queue(&db_, "pub", topic.c_str(), 1, 1, stored), rc_success);
    }
    ASSERT_EQ(mqtt3_retain_queue(&db_, sub, "#", 1), rc_success);
    std::set<std::uint16_t> handed_out;
    auto check = [&](int completed) {
        const auto list = entries_of(sub);
        ASSERT_EQ(list.size(), static_cast<std::size_t>(count - completed));
        for (std::size_t i = 0; i < list.size(); i++) {
            SCOPED_TRACE(i);
            if (i < 3) {
                EXPECT_NE(list[i].state, ms_held);
                EXPECT_NE(list[i].mid, 0);
                handed_out.insert(list[i].mid);
            } else {
                EXPECT_EQ(list[i].state, ms_held);
                EXPECT_EQ(list[i].mid, 0);
            }
        }
    };
    check(0);
    for (int i = 1; i <= 6; i++) {
        ASSERT_EQ(mqtt3_db_message_complete(sub, sub->queued_messages->mid, flow_out), rc_success);
        check(i);
    }
    EXPECT_EQ(handed_out.size(), 9u);  // each delivery that went in flight took its own
    expect_figures_match_walk(sub);
    ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
}

TEST_F(database, append_links_restored_entries_at_the_tail) {
    client_context *context = client("c");
    stored_message *stored = store(&db_, "t", 1, "");
    for (const message_state state : {ms_puback_awaited, ms_held, ms_pubrec_awaited}) {
        auto *msg = static_cast<client_message *>(mqtt3_mem_calloc(1, sizeof(client_message)));
        ASSERT_NE(msg, nullptr);
        msg->stored = stored;
        msg->qos = state == ms_pubrec_awaited ? 2 : 1;
        msg->flow = state == ms_pubrec_awaited ? flow_in : flow_out;
        msg->state = state;
        stored->use_count++;
        mqtt3_db_message_append(context, msg);
        EXPECT_EQ(context->queued_tail, msg);
        expect_figures_match_walk(context);
    }
    EXPECT_EQ(entries_of(context).size(), 3u);
    EXPECT_EQ(mqtt3_db_client_messages_clear(context), rc_success);
    EXPECT_EQ(context->queued_tail, nullptr);
    EXPECT_EQ(stored->use_count, 0);
    expect_figures_match_walk(context);
}

}  // namespace

// A large payload is in memory once: every delivery's packet shares the stored block,
// the bytes on the wire are the same as a copied payload's, and the block goes when
// the last holder (store or packet) lets go.
// QoS 0 deliveries to a connection whose output has reached the bound are dropped, for
// it alone: in front of a full socket (packets in its queue) and while it is away (entries
// in its list). What it keeps is the oldest run, in order; QoS 1 still takes its entry.
TEST_F(routing_fixture, output_bound_drops_qos0_for_the_full_connection_only) {
    constexpr std::uint64_t bound = 8192;
    constexpr int count = 200;
    limits_.max_output_bytes = bound;
    // Neither writes to its socket in this pass (as after a write that found it full):
    // drain takes what would go out, and quick is drained as fast as it fills.
    client_context *quick = client("quick", true);
    client_context *full = client("full", true);
    quick->early_flush_stop = full->early_flush_stop = 1;
    client_context *away = client("away");
    away->core.clean_session_flag = 0;
    for (client_context *context : {quick, full, away})
        subscribe(context, "t", 1);
    const std::uint64_t dropped_before = mqtt3_stat_msgs_dropped();
    std::size_t quick_got = 0;
    for (int i = 0; i < count; i++) {
        (void)publish("pub", "t", 0, std::to_string(i) + std::string(100, '.'));
        quick_got += drain(quick).size();
    }
    EXPECT_EQ(quick_got, static_cast<std::size_t>(count));

    const std::vector<bytes> sent = drain(full);
    const std::vector<entry_view> listed = entries_of(away);
    for (const std::size_t kept : {sent.size(), listed.size()}) {
        EXPECT_GT(kept, 10u);
        EXPECT_LT(kept, static_cast<std::size_t>(count));
        // Within the bound: at least their bytes count.
        EXPECT_LE(kept * 100, bound);
    }
    for (std::size_t i = 0; i < sent.size(); i++) {
        const std::string tail(sent[i].end() - 100 - std::to_string(i).size(), sent[i].end());
        EXPECT_EQ(tail, std::to_string(i) + std::string(100, '.')) << i;
    }
    for (std::size_t i = 0; i < listed.size(); i++)
        EXPECT_EQ(listed[i].payload, std::to_string(i) + std::string(100, '.')) << i;
    EXPECT_EQ(mqtt3_stat_msgs_dropped() - dropped_before, 2 * count - sent.size() - listed.size());
    // QoS 1 and 2 stay with the list limits, however full the output is.
    stored_message *q1 = publish("pub", "t", 1, "qos1");
    ASSERT_EQ(away->queued_tail->stored, q1);
    EXPECT_EQ(away->queued_tail->qos, 1);

    // Caught up, both take QoS 0 again: nothing sent or written still counts.
    (void)connect(away);
    ASSERT_EQ(mqtt3_db_send_due(away), rc_success);
    EXPECT_EQ(drain(away).size(), listed.size() + 1);
    (void)drain(full);
    const std::uint64_t dropped_after = mqtt3_stat_msgs_dropped();
    (void)publish("pub", "t", 0, "again");
    // Sent at once or listed behind the QoS 1 entry, but there.
    auto count_again = [](client_context *context) {
        int found = 0;
        for (const bytes &packet : drain(context))
            found += packet.size() > 5 && std::string(packet.end() - 5, packet.end()) == "again";
        for (const entry_view &entry : entries_of(context))
            found += entry.payload == "again";
        return found;
    };
    EXPECT_EQ(count_again(full), 1);
    EXPECT_EQ(count_again(away), 1);
    EXPECT_EQ(mqtt3_stat_msgs_dropped(), dropped_after);
    (void)drain(quick);
}

// The bound is for a connection that falls behind: one whose output is empty takes a
// QoS 0 delivery however large, connected or away, and the next one waits for it to
// drain like any other.
TEST_F(routing_fixture, output_bound_takes_a_larger_qos0_delivery_into_an_empty_output) {
    constexpr std::uint64_t bound = 8192;
    limits_.max_output_bytes = bound;
    client_context *reader = client("reader", true);
    reader->early_flush_stop = 1;
    client_context *away = client("away");
    away->core.clean_session_flag = 0;
    for (client_context *context : {reader, away})
        subscribe(context, "big", 0);
    const std::string large(3 * bound, 'x');
    const std::uint64_t dropped_before = mqtt3_stat_msgs_dropped();
    (void)publish("pub", "big", 0, "1" + large);
    (void)publish("pub", "big", 0, "2" + large);  // both outputs hold the first: dropped
    EXPECT_EQ(mqtt3_stat_msgs_dropped() - dropped_before, 2u);
    const std::vector<bytes> sent = drain(reader);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].end() - large.size() - 1, sent[0].end()), "1" + large);
    const std::vector<entry_view> listed = entries_of(away);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].payload, "1" + large);

    // Drained, the reader takes the next one again.
    (void)publish("pub", "big", 0, "3" + large);
    const std::vector<bytes> again = drain(reader);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::string(again[0].end() - large.size() - 1, again[0].end()), "3" + large);
    EXPECT_EQ(entries_of(away).size(), 1u);
}

TEST_F(routing_fixture, large_payload_is_shared_by_the_packets_that_send_it) {
    client_context *first = client("first", true);
    client_context *second = client("second", true);
    subscribe(first, "big", 1);
    subscribe(second, "big", 0);
    std::string payload(5000, 'x');
    for (std::size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<char>('a' + i % 26);
    stored_message *stored = publish("pub", "big", 1, payload);
    ASSERT_NE(stored->payload_block, nullptr);
    ASSERT_EQ(mqtt3_db_send_due(first), rc_success);
    ASSERT_EQ(mqtt3_db_send_due(second), rc_success);
    ASSERT_NE(first->core.outgoing_queue, nullptr);
    EXPECT_EQ(first->core.outgoing_queue->tail, stored->payload_block);
    EXPECT_EQ(second->core.outgoing_queue->tail, stored->payload_block);
    EXPECT_EQ(stored->payload_block->refs, 3u);

    const std::uint16_t mid = first->queued_messages->mid;
    bytes expected_first{0x32,
                         0x8F,
                         0x27,
                         0x00,
                         0x03,
                         'b',
                         'i',
                         'g',
                         static_cast<std::uint8_t>(mid >> 8),
                         static_cast<std::uint8_t>(mid & 0xFF)};
    expected_first.insert(expected_first.end(), payload.begin(), payload.end());
    bytes expected_second{0x30, 0x8D, 0x27, 0x00, 0x03, 'b', 'i', 'g'};
    expected_second.insert(expected_second.end(), payload.begin(), payload.end());
    EXPECT_EQ(drain(first), std::vector<bytes>{expected_first});
    EXPECT_EQ(drain(second), std::vector<bytes>{expected_second});
    EXPECT_EQ(stored->payload_block->refs, 1u);
    ASSERT_EQ(mqtt3_db_message_complete(first, mid, flow_out), rc_success);
}

// The records of the store list, newest first, each checked against the link that
// points at it.
static std::vector<const stored_message *> store_list(broker_db *db) {
    std::vector<const stored_message *> out;
    stored_message **link = &db->store_head;
    for (stored_message *record = *link; record; link = &record->next, record = *link) {
        EXPECT_EQ(record->prev_link, link);
        out.push_back(record);
    }
    return out;
}

// While no save can write it, a message that nobody holds any more is freed at once,
// wherever it stands in the store, even while a packet that sends its large payload
// still waits in a queue. It keeps counting in store_count, and so in the statistics,
// until the sweep, as when the sweep freed it.
TEST_F(routing_fixture, orphan_goes_back_at_once_without_persistence) {
    mqtt3_db_keep_orphans(false);
    client_context *reader = client("reader", true);
    subscribe(reader, "big", 0);
    subscribe(reader, "q1", 1);
    // Sent at once: the walk over the subscribers is all that held it.
    publish("pub", "big", 0, std::string(3000, 'y'));
    EXPECT_EQ(db_.store_head, nullptr);
    EXPECT_EQ(db_.store_count, 1);
    ASSERT_NE(reader->core.outgoing_queue, nullptr);
    ASSERT_NE(reader->core.outgoing_queue->tail, nullptr);
    EXPECT_EQ(reader->core.outgoing_queue->tail->refs, 1u);  // the packet's own
    std::vector<bytes> sent = drain(reader);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 3000u + 8u);
    EXPECT_EQ(sent[0].back(), 'y');
    // Held by deliveries in flight: each goes when its acknowledgement comes, the
    // middle one first, and the list stays whole around it.
    stored_message *first = publish("pub", "q1", 1, "1");
    stored_message *second = publish("pub", "q1", 1, "2");
    stored_message *third = publish("pub", "q1", 1, "3");
    ASSERT_EQ(mqtt3_db_send_due(reader), rc_success);
    sent = drain(reader);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(store_list(&db_), (std::vector<const stored_message *>{third, second, first}));
    const auto mid_of = [](const bytes &packet) { return static_cast<std::uint16_t>(packet[6] << 8 | packet[7]); };
    ASSERT_EQ(mqtt3_db_message_complete(reader, mid_of(sent[1]), flow_out), rc_success);
    EXPECT_EQ(store_list(&db_), (std::vector<const stored_message *>{third, first}));
    ASSERT_EQ(mqtt3_db_message_complete(reader, mid_of(sent[2]), flow_out), rc_success);
    ASSERT_EQ(mqtt3_db_message_complete(reader, mid_of(sent[0]), flow_out), rc_success);
    EXPECT_EQ(db_.store_head, nullptr);
    EXPECT_EQ(db_.store_count, 4);
    mqtt3_db_store_clean(&db_);
    EXPECT_EQ(db_.store_count, 0);
    // Where a save may come, the record waits for the sweep.
    mqtt3_db_keep_orphans(true);
    stored_message *kept = publish("pub", "nobody", 0, "k");
    EXPECT_EQ(store_list(&db_), (std::vector<const stored_message *>{kept}));
    EXPECT_EQ(db_.store_count, 1);
    mqtt3_db_store_clean(&db_);
    EXPECT_EQ(db_.store_head, nullptr);
    EXPECT_EQ(db_.store_count, 0);
    drain(reader);
}

// A QoS 0 delivery goes out at once only while nothing of the subscriber's list waits
// to be sent, and never to its own publisher, whose acknowledgement comes first: the
// order on the wire is the list's order either way.
TEST_F(routing_fixture, qos0_delivery_at_once_keeps_the_order_of_the_wire) {
    client_context *reader = client("reader", true);
    subscribe(reader, "t", 0);
    subscribe(reader, "q", 1);
    (void)publish("pub", "t", 0, "first");
    EXPECT_EQ(reader->queued_messages, nullptr);
    EXPECT_NE(reader->core.outgoing_queue, nullptr);
    (void)publish("pub", "q", 1, "secnd");  // an entry due in the list
    (void)publish("pub", "t", 0, "third");  // behind it, so through the list too
    EXPECT_EQ(entries_of(reader).size(), 2u);
    ASSERT_EQ(mqtt3_db_send_due(reader), rc_success);
    std::vector<std::string> order;
    for (const bytes &packet : drain(reader))
        order.emplace_back(packet.end() - 5, packet.end());
    EXPECT_EQ(order, (std::vector<std::string>{"first", "secnd", "third"}));

    client_context *self = client("self", true);
    subscribe(self, "t", 0);
    (void)publish("self", "t", 0, "own");
    EXPECT_EQ(entries_of(self).size(), 1u);
    EXPECT_EQ(self->core.outgoing_queue, nullptr);
}

// A QoS 0 publication too large for a run, sent at once, is encoded once for every 3.1
// and 3.1.1 subscriber that gets the same bytes beyond the first, which has a packet of
// its own: their packets hold the one block, which the message lets go of once the
// fan-out is over. A subscriber behind a mount point gets its own bytes.
TEST_F(routing_fixture, qos0_subscribers_of_the_same_bytes_share_one_encoding) {
    client_context *first = client("first", true);
    client_context *a = client("a", true);
    client_context *b = client("b", true);
    b->protocol = proto_mqtt311;
    subscribe(first, "mnt/t", 0);
    client_context *mounted = client("m", true);
    broker_listener listener{};
    listener.mount_point = const_cast<char *>("mnt/");
    mounted->listener = &listener;
    subscribe(a, "mnt/t", 0);
    subscribe(b, "mnt/t", 0);
    subscribe(mounted, "mnt/t", 0);
    const std::string payload(600, 'p');
    stored_message *stored = publish("pub", "mnt/t", 0, payload);
    EXPECT_EQ(stored->encoded_qos0, nullptr);
    EXPECT_EQ(stored->qos0_sent, 0);
    ASSERT_TRUE(first->core.outgoing_queue && a->core.outgoing_queue && b->core.outgoing_queue &&
                mounted->core.outgoing_queue);
    EXPECT_EQ(first->core.outgoing_queue->tail, nullptr);
    EXPECT_NE(a->core.outgoing_queue->tail, nullptr);
    EXPECT_EQ(a->core.outgoing_queue->tail, b->core.outgoing_queue->tail);
    EXPECT_EQ(a->core.outgoing_queue->tail->refs, 2u);
    const bytes whole = kx_wire::publish(0, "mnt/t", payload);
    const bytes unmounted = kx_wire::publish(0, "t", payload);
    EXPECT_EQ(drain(first), std::vector<bytes>{whole});
    EXPECT_EQ(drain(a), std::vector<bytes>{whole});
    EXPECT_EQ(drain(b), std::vector<bytes>{whole});
    EXPECT_EQ(drain(mounted), std::vector<bytes>{unmounted});
    mounted->listener = nullptr;
}

// Small QoS 0 deliveries to one connection go side by side into a run, which any other
// packet ends; a mount point's deliveries keep packets of their own. Either way the
// connection gets the same bytes in the same order.
TEST_F(routing_fixture, small_qos0_deliveries_share_a_run_in_their_order) {
    client_context *sub = client("sub", true);
    subscribe(sub, "r/+", 1);
    (void)publish("pub", "r/a", 0, "one");
    (void)publish("pub", "r/b", 0, "two");
    (void)publish("pub", "r/a", 0, "three");
    ASSERT_NE(sub->core.outgoing_queue, nullptr);
    EXPECT_EQ(sub->core.outgoing_queue, sub->core.outgoing_tail);
    EXPECT_EQ(sub->core.outgoing_queue->run_packets, 3);
    EXPECT_EQ(sub->core.outgoing_bytes, kx_packet_footprint(sub->core.outgoing_queue));
    (void)publish("pub", "r/q", 1, "acked");
    sub->due = 0;  // as the loop's write pass does
    ASSERT_EQ(mqtt3_db_send_due(sub), rc_success);
    (void)publish("pub", "r/b", 0, "four");
    EXPECT_EQ(drain(sub), (std::vector<bytes>{kx_wire::publish(0, "r/a", "one"), kx_wire::publish(0, "r/b", "two"),
                                              kx_wire::publish(0, "r/a", "three"), kx_wire::publish(1, "r/q", "acked"),
                                              kx_wire::publish(0, "r/b", "four")}));
    EXPECT_EQ(sub->core.outgoing_bytes, 0u);
}

// A large publication read in pieces is gathered in a block of its own, and the stored
// message keeps that block as its payload instead of copying it; one that arrives
// whole in a single read is copied once. Either way every byte reaches the subscriber.
TEST_F(routing_fixture, large_payload_gathered_in_pieces_is_stored_without_a_copy) {
    struct row {
        std::size_t payload;
        std::size_t first_write;  // bytes of the packet in the first write; 0: all at once
        bool kept;                // the stored payload is the received body's block
    };
    const row rows[] = {{200 * 1024, 20 * 1024, true}, {3000, 0, false}, {200 * 1024, 100, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.first_write);
        client_context *publisher = client("pub", true);
        memory_wire &publisher_end = wires_.back();
        _kestrelix_packet_reset(&publisher->core.incoming_packet);  // ready to read, as a new connection is
        client_context *reader = client("reader", true);
        subscribe(reader, "big/t", 0);

        std::string payload(r.payload, 'p');
        for (std::size_t i = 0; i < payload.size(); i += 4093)
            payload[i] = static_cast<char>('a' + i % 26);
        bytes packet = {0x30};
        std::uint64_t body = 2 + 5 + payload.size();
        do {
            packet.push_back(static_cast<std::uint8_t>((body % 128) | (body >= 128 ? 0x80 : 0)));
            body /= 128;
        } while (body > 0);
        for (const char c : std::string("\0\5big/t", 7))
            packet.push_back(static_cast<std::uint8_t>(c));
        packet.insert(packet.end(), payload.begin(), payload.end());

        const std::size_t first = r.first_write ? r.first_write : packet.size();
        const auto *raw = reinterpret_cast<const char *>(packet.data());
        publisher_end.inbound.assign(raw, first);
        ASSERT_EQ(mqtt3_context_receive(&db_, publisher->slot), rc_success);
        publisher_end.inbound.append(raw + first, packet.size() - first);
        while (!publisher_end.inbound.empty())
            ASSERT_EQ(mqtt3_context_receive(&db_, publisher->slot), rc_success);
        ASSERT_NE(db_.store_head, nullptr);
        const stored_message *stored = db_.store_head;
        ASSERT_EQ(stored->payload_len, payload.size());
        if (r.payload > 1024) {
            ASSERT_NE(stored->payload_block, nullptr);
            // A kept body still has the topic in front of the payload.
            EXPECT_EQ(stored->payload_block->offset != 0, r.kept);
            EXPECT_EQ(stored->payload_block->data(), stored->payload);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(stored->payload), stored->payload_len), payload);

        ASSERT_EQ(mqtt3_db_send_due(reader), rc_success);
        const std::vector<bytes> sent = drain(reader);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], packet);
        for (client_context *context : {publisher, reader}) {
            db_.clients[context->slot] = nullptr;
            mqtt3_context_cleanup(&db_, context, true);
        }
        mqtt3_db_store_clean(&db_);
    }
    mqtt3_net_release_read_buffer();
    mqtt3_publish_release_scratch();
}

// A bridge with limits of its own holds as many as they allow, while a client beside
// it keeps the global ones.
TEST_F(database, a_bridge_keeps_its_own_limits) {
    set_limits(2, 3);
    static bridge_config uplink{};
    uplink.inflight_limit = 4;
    uplink.inflight_set = true;
    uplink.queue_limit = 100;
    uplink.queue_set = true;
    client_context *bridge = client("uplink");
    bridge->bridge = &uplink;
    client_context *plain = client("plain");
    stored_message *stored = store(&db_, "t", 1, "");
    const std::uint64_t dropped_before = mqtt3_stat_msgs_dropped();
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 200; i++) {
        const auto mid = static_cast<std::uint16_t>(i);
        (void)mqtt3_db_message_insert(bridge, mid, flow_out, 1, false, stored);  // 2 once held or refused
        (void)mqtt3_db_message_insert(plain, mid, flow_out, 1, false, stored);
    }
    EXPECT_EQ(bridge->queued_count, 4 + 100);
    EXPECT_EQ(plain->queued_count, 2 + 3);
    // Each full list drops the rest, counted one by one and logged once, with its own limit.
    EXPECT_EQ(mqtt3_stat_msgs_dropped() - dropped_before, (200u - 104u) + (200u - 5u));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Client plain has 3 messages held back: dropping further QoS 1 and 2 messages to it.\n"
              "Client uplink has 100 messages held back: dropping further QoS 1 and 2 messages to it.\n");
    // The bridge's window is four: completing the first moves exactly one held entry up.
    ASSERT_EQ(mqtt3_db_message_complete(bridge, 1, flow_out), rc_success);
    int in_flight = 0;
    for (const client_message *msg = bridge->queued_messages; msg; msg = msg->next)
        in_flight += msg->state != ms_held ? 1 : 0;
    EXPECT_EQ(in_flight, 4);
    expect_figures_match_walk(bridge);
    ASSERT_EQ(mqtt3_db_client_messages_clear(bridge), rc_success);
    ASSERT_EQ(mqtt3_db_client_messages_clear(plain), rc_success);
}

// Limits a peer announces after its list was made (a level-5 bridge's remote, in its
// CONNACK): deliveries above its QoS are lowered, those not sent yet that its window
// leaves out wait without an identifier, and a wider window lets held ones go.
TEST_F(database, a_peer_s_late_limits_fit_the_list_it_has) {
    set_limits(10, 0);
    client_context *peer = client("uplink");
    peer->v5 = static_cast<mqtt5_state *>(mqtt3_mem_calloc(1, sizeof(mqtt5_state)));
    ASSERT_NE(peer->v5, nullptr);
    stored_message *stored = store(&db_, "t", 2, "p");
    for (std::uint16_t mid = 1; mid <= 5; mid++)
        ASSERT_EQ(mqtt3_db_message_insert(peer, mid, flow_out, mid % 3 == 2 ? 2 : 1, false, stored), rc_success);
    ASSERT_EQ(mqtt3_db_message_set_state(peer, 1, flow_out, ms_puback_awaited), rc_success);  // sent already

    // A window of 2: the one sent and the next stay in flight.
    peer->v5->receive_maximum = 2;
    mqtt3_db_fit_to_peer(peer, 2);
    std::vector<model_entry> list = model_of(peer);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].state, ms_puback_awaited);
    EXPECT_EQ(list[1].state, ms_publish2_due);
    EXPECT_EQ(list[1].mid, 2);
    for (std::size_t i = 2; i < list.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].state, ms_held);
        EXPECT_EQ(list[i].mid, 0);
    }
    expect_figures_match_walk(peer);

    // A window of 3 lets the first held entry go, with an identifier of its own.
    peer->v5->receive_maximum = 3;
    mqtt3_db_fit_to_peer(peer, 2);
    list = model_of(peer);
    EXPECT_EQ(list[2].state, ms_publish1_due);
    EXPECT_NE(list[2].mid, 0);
    EXPECT_EQ(list[3].state, ms_held);
    expect_figures_match_walk(peer);

    // QoS 1 at most: the held QoS 2 entry waits on at QoS 1. QoS 0 only: every
    // publication goes at once and ends with its send, the one sent before too; one past
    // its PUBREC keeps its QoS 2 exchange.
    ASSERT_EQ(mqtt3_db_message_set_state(peer, 2, flow_out, ms_pubcomp_awaited), rc_success);
    mqtt3_db_fit_to_peer(peer, 1);
    list = model_of(peer);
    EXPECT_EQ(list[4].qos, 1);
    EXPECT_EQ(list[4].state, ms_held);
    mqtt3_db_fit_to_peer(peer, 0);
    list = model_of(peer);
    const message_state states[] = {ms_publish0_due, ms_pubcomp_awaited, ms_publish0_due, ms_publish0_due,
                                    ms_publish0_due};
    for (std::size_t i = 0; i < list.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i].state, states[i]);
        EXPECT_EQ(list[i].qos, i == 1 ? 2 : 0);
        if (i != 1) {
            EXPECT_EQ(list[i].mid, 0);
        }
    }
    expect_figures_match_walk(peer);
    ASSERT_EQ(mqtt3_db_client_messages_clear(peer), rc_success);
}
