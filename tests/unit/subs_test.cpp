// The topic tree: matching, subscribing and unsubscribing, retained messages, the dump
// and very deep topics.
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "routing_fixture.h"
#include "security.h"

namespace {

using subs = routing_fixture;

// Everything fn writes on standard output.
template <typename Fn>
std::string captured_stdout(Fn fn) {
    // Flushed first so that text already buffered goes to the real output and does not end up in
    // the captured string.
    std::fflush(stdout);
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    // The copy keeps the real standard output reachable while descriptor 1 points at the temporary
    // file, and it is what puts it back afterwards.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    // This flush has to come before descriptor 1 is restored; text still in the stdio buffer would
    // otherwise go to the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // The duplicated descriptor shares its offset with the file, so after fn the position is at
    // the end of what was written. Reading starts from the front only because of this rewind.
    std::rewind(file);
    // The character is held as an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(file)) != EOF;)
        text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

// Runs the tokeniser and copies each level into a string of its own, so the result stays valid
// after the token list is freed. A text with no levels gives an empty vector.
std::vector<std::string> levels_of(const char *text) {
    sub_token *tokens = nullptr;
    EXPECT_EQ(_sub_topic_tokenise(text, &tokens), rc_success);
    std::vector<std::string> out;
    for (const sub_token *token = tokens; token; token = token->next)
        out.emplace_back(token->level);
    _sub_topic_tokens_free(tokens);
    return out;
}

TEST_F(subs, tokenise_splits_like_strtok) {
    struct row {
        const char *text;
        std::vector<std::string> levels;
    };
    // Empty levels vanish wherever they stand: "/a/b/" and "a//b" both give a and b, and a text
    // made of slashes alone gives no tokens. Wildcards and "$SYS" come out as ordinary levels.
    const row rows[] = {
        {"a/b", {"a", "b"}}, {"a//b", {"a", "b"}}, {"/a/b/", {"a", "b"}}, {"", {}},
        {"/", {}},           {"///", {}},          {"+/#", {"+", "#"}},   {"$SYS/x", {"$SYS", "x"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(levels_of(r.text), r.levels);
    }
}

TEST_F(subs, wildcard_test_looks_anywhere_in_the_text) {
    struct row {
        const char *text;
        bool wildcard;
    };
    // A wildcard character counts even inside a longer level, as in "a#b". Empty and null texts
    // are accepted and hold none.
    const row rows[] = {{"a/+/b", true}, {"a#b", true}, {"#", true}, {"a/b", false}, {"", false}, {nullptr, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.text ? r.text : "null");
        EXPECT_EQ(topic_has_wildcard(r.text), r.wildcard);
    }
}

// Each row gives one new client all of the row's filters, publishes once and counts what was
// queued for it. The count is of deliveries, so two filters of one client that both match add two.
TEST_F(subs, matching_table) {
    struct row {
        std::vector<const char *> filters;  // all of one client
        const char *topic;
        std::size_t delivered;
    };
    // The tree has three homes, "", "/" and "$SYS", and a filter matches only inside its own. That
    // is why "#" misses "/a" and "$SYS/broker/uptime", while "a/b" still matches "a//b", whose
    // empty level is dropped. For these clients "a/#" needs at least one level below "a".
    const row rows[] = {
        {{"#"}, "a", 1},
        {{"#"}, "a/b", 1},
        {{"#"}, "/a", 0},
        {{"#"}, "$SYS/broker/uptime", 0},
        {{"a/#"}, "a/b", 1},
        {{"a/#"}, "a/b/c", 1},
        {{"a/#"}, "a", 0},
        {{"/#"}, "/a", 1},
        {{"/#"}, "a", 0},
        {{"$SYS/#"}, "$SYS/broker/uptime", 1},
        {{"$SYS/#"}, "$SYS/x", 1},
        {{"$SYS/#"}, "a", 0},
        {{"+/+"}, "a/b", 1},
        {{"+/+"}, "a", 0},
        {{"+/+"}, "a/b/c", 0},
        {{"+"}, "a", 1},
        {{"+"}, "a/b", 0},
        {{"+"}, "/a", 0},
        {{"+/#"}, "a/b", 1},
        {{"+/#"}, "a", 0},
        {{"$SYS"}, "$SYS/broker/uptime", 0},  // no slash: an ordinary level under ""
        {{"$SYS"}, "$SYS", 1},
        {{"a/b"}, "a//b", 1},
        {{"a/b"}, "a/b/", 1},
        {{"a/b"}, "a/b/c", 0},
        {{"/a"}, "a", 0},
        {{"a/#", "a/#/b"}, "a/x", 0},  // "#" has a child and no longer matches by its rule
        {{"a/#", "a/#/b"}, "a/x/b", 0},
        {{"a+"}, "a", 0},
        {{"a+"}, "ab", 0},
        {{"a/b", "a/+"}, "a/b", 2},  // no de-duplication
        {{"a/b", "a/+", "#"}, "a/b", 3},
        {{"a/b", "a/b"}, "a/b", 1},  // the same filter twice is one subscription
        // Siblings that share the level's first byte, or are its prefix or extension.
        {{"ab", "a", "abc"}, "ab", 1},
        {{"x/ab", "x/+", "x/a", "x/abcd"}, "x/abc", 1},
        {{"b/#", "+/c", "a/#"}, "a/c", 2},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.filters[0]) + " <- " + r.topic);
        // The number makes the identifier differ from row to row, which matters because adding a
        // subscription recognises a client by its identifier.
        client_context *sub = client(("c" + std::to_string(n++)).c_str());
        for (const char *filter : r.filters)
            subscribe(sub, filter, 2);
        publish("pub", r.topic, 0, "m");
        EXPECT_EQ(entries_of(sub).size(), r.delivered);
        // The row's subscriptions and queued messages are removed before the next row, so the tree
        // starts empty each time and the check below sees only what this row left behind.
        ASSERT_EQ(mqtt3_subs_drop_client(sub, roots()), rc_success);
        ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
        // Dropping the client prunes everything it made.
        for (const sub_node *top = roots(); top; top = top->next)
            EXPECT_EQ(top->children, nullptr);
    }
}

// Each delivery gets the lower of the publication's QoS and the subscription's. For q1 that is
// min(2, 1) = 1 and then min(1, 1) = 1; for q2 it is 2 and then 1. Message ids count up per
// client, so the second delivery has mid 2 at both, while QoS 0 deliveries keep mid 0.
TEST_F(subs, delivery_takes_the_lower_qos_and_a_fresh_mid) {
    client_context *q0 = client("q0");
    client_context *q1 = client("q1");
    client_context *q2 = client("q2");
    subscribe(q0, "t", 0);
    subscribe(q1, "t", 1);
    subscribe(q2, "t", 2);
    publish("pub", "t", 2, "x", 1);
    // The second publication is sent at QoS 1 so that q2, granted 2, shows the publication's QoS
    // as the limit and not just the grant.
    publish("pub", "t", 1, "y");

    const auto at0 = entries_of(q0);
    ASSERT_EQ(at0.size(), 2u);
    EXPECT_EQ(at0[0].qos, 0);
    EXPECT_EQ(at0[0].mid, 0);
    EXPECT_EQ(at0[0].state, ms_publish0_due);
    const auto at1 = entries_of(q1);
    ASSERT_EQ(at1.size(), 2u);
    EXPECT_EQ(at1[0].qos, 1);
    EXPECT_EQ(at1[0].mid, 1);
    EXPECT_EQ(at1[1].mid, 2);
    const auto at2 = entries_of(q2);
    ASSERT_EQ(at2.size(), 2u);
    EXPECT_EQ(at2[0].qos, 2);
    EXPECT_EQ(at2[1].qos, 1);
    EXPECT_EQ(at2[1].mid, 2);
    // Live deliveries never carry the retain flag, even of a retained publication.
    for (const auto *list : {&at0, &at1, &at2}) {
        for (const auto &entry : *list)
            EXPECT_EQ(entry.retain, 0);
    }
}

// Children of a node and subscribers of a node both stand in the order they were added. The test
// builds "+" before "b", and puts first ahead of second on "b", then reads both lists directly.
TEST_F(subs, deliveries_follow_tree_order_and_subscription_order) {
    client_context *first = client("first");
    client_context *second = client("second");
    subscribe(second, "a/+", 0);
    subscribe(first, "a/b", 0);
    subscribe(second, "a/b", 0);
    // The changed QoS shows in the delivery below: min(2, 2) = 2, where the earlier grant of 0
    // would have given 0. The subscriber also keeps its place at the head of the list.
    subscribe(first, "a/b", 2);  // again, with another QoS: changed in place
    publish("pub", "a/b", 2, "m");
    // "b" was made after "+" under "a", so its subscribers come second.
    ASSERT_EQ(entries_of(second).size(), 2u);
    const auto to_first = entries_of(first);
    ASSERT_EQ(to_first.size(), 1u);
    EXPECT_EQ(to_first[0].qos, 2);
    // From the "" home this goes down to "a", then to its first child "+", and on to the sibling
    // "b". The path depends on the order of the subscribes above.
    const sub_node *b = roots()->children->children->next;
    ASSERT_STREQ(b->level, "b");
    ASSERT_NE(b->subscribers, nullptr);
    EXPECT_EQ(b->subscribers->context, first);
    EXPECT_EQ(b->subscribers->next->context, second);
    // The subscriber list is linked both ways, so the back link has to agree with the forward one.
    EXPECT_EQ(b->subscribers->next->prev, b->subscribers);
}

// Two client objects share one identifier. Adding for the second finds the entry of the first and
// only updates its QoS, so there is one subscriber that still points at old_session. Removal
// compares the object instead, so only old_session can take that entry out.
TEST_F(subs, add_knows_a_client_by_identifier_and_remove_by_object) {
    client_context *old_session = client("same");
    client_context *new_session = client("same");
    subscribe(old_session, "t", 0);
    subscribe(new_session, "t", 1);
    const sub_node *t = roots()->children;
    ASSERT_NE(t->subscribers, nullptr);
    EXPECT_EQ(t->subscribers->next, nullptr);
    EXPECT_EQ(t->subscribers->context, old_session);
    EXPECT_EQ(t->subscribers->qos, 1);

    EXPECT_EQ(mqtt3_sub_remove(new_session, "t", roots()), rc_success);
    EXPECT_NE(roots()->children, nullptr);  // another object: nothing removed
    // Removing along a path that is not in the tree reports success and changes nothing.
    EXPECT_EQ(mqtt3_sub_remove(old_session, "never/there", roots()), rc_success);
    EXPECT_EQ(mqtt3_sub_remove(old_session, "t", roots()), rc_success);
    // The node "t" had one subscriber and no children or retained message, so the last removal
    // prunes it.
    EXPECT_EQ(roots()->children, nullptr);
}

TEST_F(subs, empty_filters_add_nothing) {
    client_context *sub = client("sub");
    // These texts name a home but no level below it. "$SYS" without the slash is not among them,
    // because it is an ordinary level under "".
    for (const char *filter : {"", "/", "$SYS/"}) {
        SCOPED_TRACE(filter);
        subscribe(sub, filter, 1);
        for (const sub_node *top = roots(); top; top = top->next) {
            EXPECT_EQ(top->children, nullptr);
            // The home nodes must not pick up the subscription themselves either.
            EXPECT_EQ(top->subscribers, nullptr);
        }
    }
}

// A node stays in the tree as long as it has a subscriber, a child or a retained message. Here "b"
// loses its only child but holds the retained message, and that in turn keeps "a".
TEST_F(subs, unsubscribe_prunes_empty_nodes_but_keeps_a_retained_one) {
    client_context *sub = client("sub");
    subscribe(sub, "a/b/c", 0);
    subscribe(sub, "a/x", 0);
    publish("pub", "a/b", 0, "kept", 1);
    // Pruning runs upwards from "c" and stops at "b", the first node still in use.
    ASSERT_EQ(mqtt3_sub_remove(sub, "a/b/c", roots()), rc_success);
    const sub_node *a = roots()->children;
    ASSERT_NE(a, nullptr);
    const sub_node *b = a->children;
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->level, "b");
    EXPECT_EQ(b->children, nullptr);
    EXPECT_NE(b->retained_msg, nullptr);
    ASSERT_EQ(mqtt3_sub_remove(sub, "a/x", roots()), rc_success);
    // The surviving node is the same object as before, now the only child: "x" has been unlinked
    // from behind it.
    EXPECT_EQ(a->children, b);
    EXPECT_EQ(b->next, nullptr);
}

// The dropped client has subscriptions in all three homes, and one call starting at the first home
// clears them. The other client shares the node "a/b", so that node must survive with one
// subscriber while "+" beside it goes.
TEST_F(subs, drop_client_removes_every_subscription_of_that_object) {
    client_context *gone = client("gone");
    client_context *stays = client("stays");
    subscribe(gone, "a/b", 0);
    subscribe(gone, "a/+", 0);
    subscribe(gone, "/x", 0);
    subscribe(gone, "$SYS/#", 0);
    subscribe(stays, "a/b", 1);
    ASSERT_EQ(mqtt3_subs_drop_client(gone, roots()), rc_success);
    publish("pub", "a/b", 1, "m");
    EXPECT_TRUE(entries_of(gone).empty());
    EXPECT_EQ(entries_of(stays).size(), 1u);
    const sub_node *a = roots()->children;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->children->level, "b");
    EXPECT_EQ(a->children->next, nullptr);
    // The homes "/" and "$SYS" lose their children but stay in the list themselves; the next
    // pointers followed here rely on that.
    EXPECT_EQ(roots()->next->children, nullptr);
    EXPECT_EQ(roots()->next->next->children, nullptr);
}

// Pruning unlinks a node in the middle of its list; the walk must go on with the
// sibling that took its place, so neighbours left empty in a row all go, and the
// nodes still in use keep their order.
TEST_F(subs, pruning_neighbours_in_a_row_keeps_the_rest_in_order) {
    client_context *gone = client("gone");
    client_context *stays = client("stays");
    // Under "a" the siblings stand as s0 to s5. The drop leaves s1 and s4, so it has to remove the
    // first node, two neighbours in the middle, s2 and s3, and the last one. s2 and s5 become
    // empty only after their own children are pruned.
    for (const char *filter : {"a/s0", "a/s1", "a/s2/x/y", "a/s3", "a/s4", "a/s5/z"})
        subscribe(gone, filter, 0);
    subscribe(stays, "a/s1", 0);
    subscribe(stays, "a/s4", 0);
    ASSERT_EQ(mqtt3_subs_drop_client(gone, roots()), rc_success);
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(roots()->children, 0); }),
              "a\n  s1 (stays, 0)\n  s4 (stays, 0)\n");

    // Removal prunes its own path only, deepest first, and leaves the neighbours.
    for (const char *filter : {"a/s2/x/y", "a/s3/x/y"})
        subscribe(gone, filter, 0);
    // The two new branches were added after s4, because a new child goes to the end of the list.
    // Removing the first takes y, x and s2 in turn, and s3 keeps its whole path.
    ASSERT_EQ(mqtt3_sub_remove(gone, "a/s2/x/y", roots()), rc_success);
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(roots()->children, 0); }),
              "a\n  s1 (stays, 0)\n  s4 (stays, 0)\n  s3\n    x\n      y (gone, 0)\n");
}

// A client with a bridge configuration is skipped when the publication's source is its own
// identifier. Both clients subscribe to "t" and each publishes once, so the bridge receives one
// message and the ordinary client two.
TEST_F(subs, a_bridge_never_gets_back_what_came_from_it) {
    // Static storage keeps the configuration alive after the test body returns, as the client
    // still points at it then.
    static bridge_config link{};
    client_context *bridge = client("br");
    bridge->bridge = &link;
    client_context *self = client("self");
    subscribe(bridge, "t", 1);
    subscribe(self, "t", 1);
    publish("br", "t", 1, "from the bridge");
    publish("self", "t", 1, "from self");
    const auto to_bridge = entries_of(bridge);
    ASSERT_EQ(to_bridge.size(), 1u);
    EXPECT_EQ(to_bridge[0].payload, "from self");
    EXPECT_EQ(entries_of(self).size(), 2u);  // an ordinary client hears itself
}

// With an access pattern in place, a delivery needs the receiver's own entry to allow reading the
// topic. The reader may read "t/#" and so gets "t/a" but not "u", although its filter "#" matches
// both; the stranger has no entry and gets neither.
TEST_F(subs, deliveries_and_retained_sends_need_read_access) {
    ASSERT_EQ(mqtt3_acl_pattern_add(&db_, "reader", "t/#", acl_read), rc_success);
    client_context *reader = client("reader");
    client_context *stranger = client("stranger");
    reader->acl_entry = mqtt3_acl_section_for(&db_, "reader");
    ASSERT_NE(reader->acl_entry, nullptr);
    subscribe(reader, "#", 1);
    subscribe(stranger, "#", 1);
    // Both messages are retained as well, so the second half can apply the same rule to retained
    // sends.
    publish("pub", "t/a", 1, "m", 1);
    publish("pub", "u", 1, "n", 1);
    EXPECT_EQ(entries_of(reader).size(), 1u);
    EXPECT_TRUE(entries_of(stranger).empty());

    client_context *late = client("late");
    // Access follows the entry the client points at, not its identifier: "late" has no patterns of
    // its own and borrows the reader's.
    late->acl_entry = reader->acl_entry;
    ASSERT_EQ(mqtt3_retain_queue(&db_, late, "#", 1), rc_success);
    const auto retained = entries_of(late);
    ASSERT_EQ(retained.size(), 1u);
    EXPECT_EQ(retained[0].topic, "t/a");
    ASSERT_EQ(mqtt3_retain_queue(&db_, stranger, "#", 1), rc_success);
    EXPECT_TRUE(entries_of(stranger).empty());
    mqtt3_security_release(&db_);
}

// With a null origin the search delivers to nobody, yet it still stores the message in the tree,
// creating the levels "s" and "t" on the way. Loading retained messages without sending them to
// subscribers depends on this split.
TEST_F(subs, search_without_origin_only_files_the_retained_message) {
    client_context *sub = client("sub");
    subscribe(sub, "r/#", 2);
    stored_message *stored = nullptr;
    ASSERT_EQ(mqtt3_db_message_store(&db_, "x", 0, "r/s/t", 1, 1, "v", 1, &stored, 0), rc_success);
    ASSERT_EQ(mqtt3_sub_search(&db_, roots(), nullptr, "r/s/t", 1, 1, stored), rc_success);
    EXPECT_TRUE(entries_of(sub).empty());
    // The exact node and the matching "#" node both hold it.
    EXPECT_EQ(stored->use_count, 2);
    // One message comes back although two nodes hold it, because the slot of the "#" node is not
    // read for a new subscription.
    ASSERT_EQ(mqtt3_retain_queue(&db_, sub, "r/s/t", 2), rc_success);
    EXPECT_EQ(entries_of(sub).size(), 1u);
}

// Two topics are retained, one the parent of the other, and each filter must bring the topics
// listed in its row, in that order. "#" yields "a" before "a/b", parent first, while "a/#" leaves
// out "a" itself.
TEST_F(subs, retained_message_reaches_each_matching_new_filter_once) {
    publish("pub", "a/b", 1, "x", 1);
    publish("pub", "a", 1, "top", 1);
    struct row {
        const char *filter;
        std::vector<std::string> topics;
    };
    const row rows[] = {
        {"a/b", {"a/b"}}, {"a/+", {"a/b"}}, {"+/b", {"a/b"}}, {"#", {"a", "a/b"}}, {"a/#", {"a/b"}}, {"+", {"a"}},
        {"a/b/c", {}},    {"/#", {}},       {"$SYS/#", {}},   {"a/#/b", {}},       {"b", {}},        {"+/+/+", {}},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        client_context *sub = client(("s" + std::to_string(n++)).c_str());
        // Subscribing alone sends nothing retained; the separate call below does that, so the
        // entries compared come from that call.
        subscribe(sub, r.filter, 2);
        ASSERT_EQ(mqtt3_retain_queue(&db_, sub, r.filter, 2), rc_success);
        std::vector<std::string> topics;
        for (const auto &entry : entries_of(sub)) {
            topics.push_back(entry.topic);
            // The retain flag is set here, unlike in live deliveries. The QoS is min(1, 2) = 1,
            // and a QoS above 0 needs a message id.
            EXPECT_EQ(entry.retain, 1);
            EXPECT_EQ(entry.qos, 1);
            EXPECT_NE(entry.mid, 0);
        }
        EXPECT_EQ(topics, r.topics);
    }
}

// Follows the use counts as the slot changes hands. A stored message is held once by each queued
// delivery and once by each retained slot, so the counts show exactly who still refers to it.
TEST_F(subs, retained_message_is_replaced_and_cleared_by_an_empty_one) {
    client_context *current = client("current");
    subscribe(current, "a/b", 1);
    stored_message *first = publish("pub", "a/b", 1, "one", 1);
    // Replacing gives up the slot's hold on the first message, which goes from 2 to 1, and the
    // second now has the slot and one delivery.
    stored_message *second = publish("pub", "a/b", 1, "two", 1);
    EXPECT_EQ(first->use_count, 1);  // only the delivery to the current subscriber
    EXPECT_EQ(second->use_count, 2);

    client_context *later = client("later");
    ASSERT_EQ(mqtt3_retain_queue(&db_, later, "a/b", 1), rc_success);
    auto got = entries_of(later);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, "two");

    // An empty retained payload clears the slot and is not filed in it. The second message had
    // reached 3 with the retained send to "later" and falls back to 2, and the clearing message is
    // held by its delivery alone.
    stored_message *clearing = publish("pub", "a/b", 1, "", 1);
    const auto delivered = entries_of(current);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[2].payload, "");  // still delivered
    EXPECT_EQ(clearing->use_count, 1);
    EXPECT_EQ(second->use_count, 2);  // the two deliveries, no longer the slot

    client_context *last = client("last");
    ASSERT_EQ(mqtt3_retain_queue(&db_, last, "a/b", 1), rc_success);
    EXPECT_TRUE(entries_of(last).empty());

    // The remaining holds are queued deliveries of these two clients. Once they are cleared, the
    // three messages have no users left and the clean-up can take all of them from the store.
    ASSERT_EQ(mqtt3_db_client_messages_clear(current), rc_success);
    ASSERT_EQ(mqtt3_db_client_messages_clear(later), rc_success);
    mqtt3_db_store_clean(&db_);
    EXPECT_EQ(db_.store_count, 0);
}

TEST_F(subs, retained_qos_is_the_lower_of_message_and_grant) {
    publish("pub", "q2", 2, "m", 1);
    publish("pub", "q0", 0, "m", 1);
    client_context *low = client("low");
    client_context *high = client("high");
    // Neither client has subscribed: the retained search goes by the filter it is given and needs
    // no subscription in the tree. The two cases limit the QoS from opposite sides, min(2, 0) and
    // min(0, 2).
    ASSERT_EQ(mqtt3_retain_queue(&db_, low, "q2", 0), rc_success);
    ASSERT_EQ(mqtt3_retain_queue(&db_, high, "q0", 2), rc_success);
    const auto at_low = entries_of(low);
    ASSERT_EQ(at_low.size(), 1u);
    EXPECT_EQ(at_low[0].qos, 0);
    EXPECT_EQ(at_low[0].mid, 0);
    EXPECT_EQ(at_low[0].retain, 1);
    const auto at_high = entries_of(high);
    ASSERT_EQ(at_high.size(), 1u);
    EXPECT_EQ(at_high[0].qos, 0);
    EXPECT_EQ(at_high[0].mid, 0);
}

// A retained publication is also filed at the wildcard nodes it matches, so "+" and "b" both hold
// the message. A new "a/+" must read it from "b" alone, otherwise the client would get it twice.
TEST_F(subs, wildcard_nodes_hold_slots_that_new_filters_never_read) {
    client_context *watcher = client("watcher");
    subscribe(watcher, "a/+", 0);
    stored_message *stored = publish("pub", "a/b", 1, "x", 1);
    EXPECT_EQ(stored->use_count, 3);  // the delivery, the "+" slot and the "b" slot
    client_context *later = client("later");
    subscribe(later, "a/+", 1);
    ASSERT_EQ(mqtt3_retain_queue(&db_, later, "a/+", 1), rc_success);
    EXPECT_EQ(entries_of(later).size(), 1u);
    // Printing starts at the root, whose level is empty, so the dump opens with an empty line. The
    // "" home follows as two spaces of indentation with no name.
    const std::string dump = captured_stdout([&] { mqtt3_sub_tree_print(&db_.sub_root, 0); });
    EXPECT_EQ(dump, "\n  \n    a\n      + (watcher, 0) (later, 1) (r)\n      b (r)\n  /\n  $SYS\n");
}

TEST_F(subs, tree_dump_is_exact) {
    client_context *sub = client("sub");
    subscribe(sub, "a", 2);
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(&db_.sub_root, 0); }), "\n  \n    a (sub, 2)\n  /\n  $SYS\n");

    client_context *other = client("other");
    subscribe(other, "/x/y", 0);
    subscribe(sub, "$SYS/#", 1);
    // The publication creates "broker" and "version" after "#" and marks both "#" and "version"
    // with (r), as both hold the retained message.
    publish("", "$SYS/broker/version", 2, "v", 1);
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(&db_.sub_root, 0); }),
              "\n"
              "  \n"
              "    a (sub, 2)\n"
              "  /\n"
              "    x\n"
              "      y (other, 0)\n"
              "  $SYS\n"
              "    # (sub, 1) (r)\n"
              "    broker\n"
              "      version (r)\n");
    // A subtree prints from the depth it is given.
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(roots()->next, 3); }),
              "      /\n        x\n          y (other, 0)\n");
}

// Joins the levels l<from> up to l<to - 1> with slashes and puts replace_at in place of level
// number at. For example, joined(0, 3, "+", 1) gives "l0/+/l2". With the default of -1 nothing is
// replaced and the null pointer is not touched.
std::string joined(int from, int to, const char *replace_at = nullptr, int at = -1) {
    std::string out;
    for (int i = from; i < to; i++) {
        if (!out.empty()) out += '/';
        out += i == at ? std::string(replace_at) : "l" + std::to_string(i);
    }
    return out;
}

// Plain recursion is a fine oracle for trees a few hundred levels deep.
void reference_dump(const sub_node *node, int depth, std::string &out) {
    // One line per node: two spaces for each depth, the level, the subscribers in list order, then
    // the retained mark. The children follow one step deeper.
    out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + node->level;
    for (const sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
        out += " (" + std::string(leaf->context->core.id) + ", " + std::to_string(leaf->qos) + ")";
    }
    if (node->retained_msg) out += " (r)";
    out += '\n';
    for (const sub_node *child = node->children; child; child = child->next)
        reference_dump(child, depth + 1, out);
}

// Counts the descendants without the node itself, so a home with nothing under it gives 0.
int nodes_below(const sub_node *node) {
    int count = 0;
    for (const sub_node *child = node->children; child; child = child->next)
        count += 1 + nodes_below(child);
    return count;
}

// Paths of 150 levels cross the walks' blocks of frames several times; matching,
// pruning, the retained search and the dump must come out as for a shallow tree.
TEST_F(subs, walks_across_many_stretches_keep_their_results) {
    // The levels l0 to l149 make 150 nodes. The "#" filter shares the first 100 and adds one; the
    // "+" filter shares l0 to l69 and adds "+" and l71 to l149, which is 80.
    const std::string topic = joined(0, 150);
    client_context *exact = client("exact");
    client_context *below = client("below");
    client_context *plus = client("plus");
    subscribe(exact, topic.c_str(), 1);
    subscribe(below, (joined(0, 100) + "/#").c_str(), 0);
    subscribe(plus, joined(0, 150, "+", 70).c_str(), 2);
    publish("pub", topic.c_str(), 1, "m");
    EXPECT_EQ(entries_of(exact).size(), 1u);
    EXPECT_EQ(entries_of(below).size(), 1u);
    EXPECT_EQ(entries_of(plus).size(), 1u);

    std::string expected;
    // The oracle reads the same live tree, so both texts must be taken with no change to the tree
    // in between.
    reference_dump(&db_.sub_root, 0, expected);
    EXPECT_EQ(captured_stdout([&] { mqtt3_sub_tree_print(&db_.sub_root, 0); }), expected);

    EXPECT_EQ(nodes_below(roots()), 150 + 1 + 80);
    // Only l100 to l149 go, 50 nodes in one removal: "l99" still has the "#" child and holds up
    // everything above it.
    ASSERT_EQ(mqtt3_sub_remove(exact, topic.c_str(), roots()), rc_success);
    EXPECT_EQ(nodes_below(roots()), 100 + 1 + 80);
    ASSERT_EQ(mqtt3_subs_drop_client(plus, roots()), rc_success);
    EXPECT_EQ(nodes_below(roots()), 100 + 1);
    ASSERT_EQ(mqtt3_subs_drop_client(below, roots()), rc_success);
    EXPECT_EQ(nodes_below(roots()), 0);

    // The tree is empty again at this point, so the nodes searched below come from this retained
    // publication alone.
    publish("pub", topic.c_str(), 1, "kept", 1);
    client_context *late = client("late");
    std::string pluses = "+";
    for (int i = 1; i < 150; i++)
        pluses += "/+";
    struct row {
        std::string filter;
        std::size_t sent;
    };
    // The limits lie one level apart. 150 pluses match the 150 levels and 151 do not; "#" after
    // 149 levels still takes l149, while after all 150 it has nothing left to take.
    const row rows[] = {
        {"l0/#", 1}, {pluses, 1}, {pluses + "/+", 0}, {joined(0, 149) + "/#", 1}, {joined(0, 150) + "/#", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter.substr(0, 12));
        ASSERT_EQ(mqtt3_retain_queue(&db_, late, r.filter.c_str(), 1), rc_success);
        const auto got = entries_of(late);
        ASSERT_EQ(got.size(), r.sent);
        if (r.sent) {
            EXPECT_EQ(got[0].payload, "kept");
        }
        ASSERT_EQ(mqtt3_db_client_messages_clear(late), rc_success);
    }
}

// A topic of ordinary depth and one far deeper are matched in two ways: the same
// filters below a deep common stem must select the same subscriptions, in the same
// order, as at the top of the tree. Twenty siblings under "a" give it an index, so both
// ways of reading a list run as well; the 3.1.1 client's filters also match the parent
// level of a "#".
TEST_F(subs, deep_topics_match_as_shallow_ones_do) {
    const char *const filters[] = {"a/b/c",   "a/+/c", "a/#", "+/b/#", "+/+/+", "a/b",   "#",
                                   "a/b/c/#", "+/#",   "b/#", "a/+",   "x/+/c", "a/+/+", "+"};
    const char *const topics[] = {"a/b/c", "a/b", "a", "a/x/c", "b/b/b", "a/b/c/d", "a/k7/c", "x/y/c", "q"};
    // Adds the filters below the stem, then publishes each topic below the same stem and returns,
    // per topic, the subscription ids in queue order. Equal results for two stems mean the same
    // filters matched in the same order.
    auto deliveries = [&](const std::string &stem, client_context *watcher) {
        const std::string prefix = stem.empty() ? "" : stem + "/";
        for (std::size_t i = 0; i < std::size(filters); i++) {
            // The id is the filter's position plus one, from 1 to 14, so each queued message tells
            // which filter brought it.
            EXPECT_EQ(mqtt3_sub_add5(watcher, (prefix + filters[i]).c_str(), 1, 0, static_cast<std::uint32_t>(i + 1),
                                     roots(), nullptr),
                      rc_success);
        }
        // The first two characters of the stem give the two runs different crowd identifiers; with
        // one shared name the second crowd would count as the first client when its filters are
        // added.
        client_context *crowd = client(("crowd" + stem.substr(0, 2)).c_str());
        for (int i = 0; i < 20; i++)
            subscribe(crowd, (prefix + "a/k" + std::to_string(i) + "/c").c_str(), 0);
        std::vector<std::vector<std::uint32_t>> out;
        for (const char *topic : topics) {
            publish("pub", (prefix + topic).c_str(), 1, "m");
            std::vector<std::uint32_t> ids;
            for (const client_message *msg = watcher->queued_messages; msg; msg = msg->next)
                ids.push_back(msg->sub_id);
            out.push_back(ids);
            // Both queues are emptied after every topic, so the ids read next belong to one
            // publication.
            EXPECT_EQ(mqtt3_db_client_messages_clear(watcher), rc_success);
            EXPECT_EQ(mqtt3_db_client_messages_clear(crowd), rc_success);
        }
        return out;
    };
    client_context *shallow_watcher = client("shallow");
    // Set before the filters are added and before anything is published, so the whole run treats
    // the client as 3.1.1 and "a/b/c/#" also matches "a/b/c".
    shallow_watcher->protocol = proto_mqtt311;
    client_context *deep_watcher = client("deep");
    deep_watcher->protocol = proto_mqtt311;
    const auto shallow = deliveries("", shallow_watcher);
    // The shallow filters are still in the tree, and some, such as "#", match the deep topics too.
    // They queue at the shallow watcher, whose results have already been copied, so the deep lists
    // are unaffected.
    const auto deep = deliveries(joined(0, 70), deep_watcher);
    ASSERT_EQ(shallow.size(), deep.size());
    for (std::size_t i = 0; i < shallow.size(); i++) {
        SCOPED_TRACE(topics[i]);
        EXPECT_EQ(shallow[i], deep[i]);
    }
    // "a/b/c": its own filter, "a/+/c", "a/#", "+/b/#", "+/+/+", "#", "a/b/c/#" by its
    // parent level, "+/#" and "a/+/+".
    EXPECT_EQ((std::set<std::uint32_t>(shallow[0].begin(), shallow[0].end())),
              (std::set<std::uint32_t>{1, 2, 3, 4, 5, 7, 8, 9, 13}));
}

// The longest topic a string field can carry, one byte per level: every walk must
// come through it without running out of stack.
TEST_F(subs, the_deepest_topic_is_walked_safely) {
    std::string topic = "a";
    // Each round adds two bytes to the first one, so the length stays odd and ends at exactly
    // 65535: 32768 levels of one byte.
    while (topic.size() + 2 <= 65535)
        topic += "/a";
    client_context *sub = client("sub");
    subscribe(sub, topic.c_str(), 1);
    // Swapping the last byte for "+" keeps the length and makes a second node beside the deepest
    // one, so matching branches at the very bottom.
    subscribe(sub, (topic.substr(0, topic.size() - 1) + "+").c_str(), 1);
    publish("pub", topic.c_str(), 1, "deep", 1);
    EXPECT_EQ(entries_of(sub).size(), 2u);
    client_context *late = client("late");
    ASSERT_EQ(mqtt3_retain_queue(&db_, late, "#", 0), rc_success);
    EXPECT_EQ(entries_of(late).size(), 1u);
    // The removal and the drop each start from the bottom level: the first takes the subscriber
    // from the exact node, the second takes the "+" node away.
    ASSERT_EQ(mqtt3_sub_remove(sub, topic.c_str(), roots()), rc_success);
    ASSERT_EQ(mqtt3_subs_drop_client(sub, roots()), rc_success);
    // The retained path stays for the release at the end.
    EXPECT_NE(roots()->children, nullptr);
}

}  // namespace

namespace {

// Whether a 3.1 filter matches a topic of the "" home, level by level: "+" takes one
// level, a last "#" one or more.
bool model_matches(const std::vector<std::string> &filter, const std::vector<std::string> &topic) {
    for (std::size_t i = 0; i < filter.size(); i++) {
        // A "#" before the end matches nothing. At the end it needs a topic level at its own
        // position: for "a/#" against "a", i is 1 and the size is 1, so the answer is false.
        if (filter[i] == "#") return i + 1 == filter.size() && topic.size() > i;
        if (i >= topic.size()) return false;
        if (filter[i] != "+" && filter[i] != topic[i]) return false;
    }
    // Every filter level has matched by now, but the topic may be longer, as "a/b/c" is for "a/+",
    // and that is no match.
    return filter.size() == topic.size();
}

// Every indexed node has each of its children in its index exactly once, and nothing else.
void expect_indexes_exact(const sub_node *node) {
    std::size_t children = 0;
    for (const sub_node *child = node->children; child; child = child->next) {
        children++;
        // A node without an index is left alone, as its list is then the only way to its children.
        if (node->index) {
            std::size_t seen = 0;
            for (std::uint32_t i = 0; i < node->index->capacity; i++)
                seen += node->index->slots[i] == child;
            EXPECT_EQ(seen, 1u) << child->level;
        }
        expect_indexes_exact(child);
    }
    if (node->index) {
        // The loop above finds each child once; an equal count then rules out further entries,
        // such as one left behind by a pruned child.
        EXPECT_EQ(node->index->count, children);
        // At most half of the slots may be in use, so 40 children need a capacity of at least 80.
        EXPECT_LE(node->index->count * 2, node->index->capacity);
    }
}

}  // namespace

// Nodes with many children find them by an index. Random subscribes, unsubscribes and
// drops over a wide level, checked after each step against a plain matcher: every
// publication reaches exactly the subscriptions that match it, and every index holds
// exactly its node's children, through growth, removal and re-adding.
TEST_F(subs, wide_levels_match_like_narrow_ones_through_adds_and_removals) {
    const unsigned seed = std::random_device{}();
    // The seed appears in the message of a failed check, and the same seed gives the same sequence
    // of steps again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int width = 40;
    // Six wildcard filters and four for each of the 40 numbers make 166. They overlap on purpose,
    // so one topic can match several filters of one client.
    std::vector<std::string> filters = {"k/+", "k/#", "#", "+/+", "k/+/z", "+/#"};
    for (int i = 0; i < width; i++) {
        filters.push_back("k/" + std::to_string(i));
        filters.push_back("k/" + std::to_string(i) + "/z");
        filters.push_back("+/" + std::to_string(i));
        filters.push_back("w" + std::to_string(i));  // a wide first level too
    }
    std::vector<client_context *> clients;
    // The model keeps one set of filters per client. A set fits because subscribing twice to the
    // same filter is one subscription in the tree as well.
    std::vector<std::set<std::string>> subscribed(4);
    for (int c = 0; c < 4; c++)
        clients.push_back(client(("c" + std::to_string(c)).c_str()));
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int step = 0; step < 400; step++) {
        const std::size_t c = pick(clients.size());
        const std::string &filter = filters[pick(filters.size())];
        // One step in ten drops a client, three remove a filter and six add one, so the tree grows
        // overall but keeps being pruned and filled again.
        switch (pick(10)) {
            case 0:
                ASSERT_EQ(mqtt3_subs_drop_client(clients[c], roots()), rc_success);
                subscribed[c].clear();
                break;
            // The filter picked may not be one the client holds. Neither the tree nor the model
            // changes then, so the result is not checked.
            case 1:
            case 2:
            case 3:
                (void)mqtt3_sub_remove(clients[c], filter.c_str(), roots());
                subscribed[c].erase(filter);
                break;
            default: subscribe(clients[c], filter.c_str(), 0); subscribed[c].insert(filter);
        }
        // The number runs from 0 to 41, and no filter names 40 or 41, so such topics reach only
        // the wildcard filters.
        const int i = static_cast<int>(pick(width + 2));  // now and then a level nobody named
        const std::string topic = pick(2)   ? "k/" + std::to_string(i)
                                  : pick(2) ? "k/" + std::to_string(i) + "/z"
                                            : "w" + std::to_string(i);
        SCOPED_TRACE("step " + std::to_string(step) + ", topic " + topic);
        // Published without the retain flag, so no message is left to hold nodes in the tree and
        // the final check can expect it empty.
        publish("pub", topic.c_str(), 0, "m");
        for (std::size_t k = 0; k < clients.size(); k++) {
            std::size_t expected = 0;
            // Overlapping filters each bring a delivery of their own, so the expected number is a
            // sum over the client's filters and not a yes or no.
            for (const std::string &f : subscribed[k])
                expected += model_matches(levels_of(f.c_str()), levels_of(topic.c_str()));
            EXPECT_EQ(entries_of(clients[k]).size(), expected) << "client " << k;
            ASSERT_EQ(mqtt3_db_client_messages_clear(clients[k]), rc_success);
        }
        expect_indexes_exact(roots());
    }
    // With all clients dropped, every home must be empty again, the indexed levels included.
    for (client_context *context : clients)
        ASSERT_EQ(mqtt3_subs_drop_client(context, roots()), rc_success);
    for (const sub_node *top = roots(); top; top = top->next)
        EXPECT_EQ(top->children, nullptr);
}

// Retained messages of a wide level reach a new subscription by a lookup for the levels
// it names and by a walk for its wildcards, each topic once.
TEST_F(subs, retained_messages_of_a_wide_level_reach_new_filters) {
    // Two retained messages for each number, one at "k/N" and one below it at "k/N/z", make 80 in
    // all.
    for (int i = 0; i < 40; i++) {
        const std::string topic = "k/" + std::to_string(i);
        (void)publish("pub", topic.c_str(), 0, "r" + std::to_string(i), 1);
        (void)publish("pub", (topic + "/z").c_str(), 0, "z", 1);
    }
    ASSERT_NE(roots()->children->index, nullptr);  // "k" has its children indexed
    struct row {
        const char *filter;
        std::size_t retained;
    };
    // "k/+" takes one level and finds 40, "k/#" takes both depths and finds 80. "k/99" names a
    // level that was not published, so its lookup must come back empty.
    const row rows[] = {
        {"k/7", 1}, {"k/7/z", 1}, {"k/99", 0}, {"k/+", 40}, {"k/+/z", 40}, {"k/#", 80}, {"+/7", 1}, {"#", 80},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        client_context *sub = client(("s" + std::to_string(n++)).c_str());
        ASSERT_EQ(mqtt3_retain_queue(&db_, sub, r.filter, 0), rc_success);
        const auto got = entries_of(sub);
        EXPECT_EQ(got.size(), r.retained);
        // A count of one would also fit a wrong neighbour; the payload shows that the lookup found
        // child 7 itself.
        if (std::string(r.filter) == "k/7") {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].payload, "r7");
        }
        ASSERT_EQ(mqtt3_db_client_messages_clear(sub), rc_success);
    }
}
