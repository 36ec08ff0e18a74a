// Client contexts: the peer address, the listener count on every way a connection
// ends, slot reuse, the index by identifier, and the will on an unclean end only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "context.h"
#include "database.h"
#include "memory.h"
#include "persist.h"
#include "subs.h"

namespace {

// A connected loopback TCP pair: the accepted end for the context, the other kept here.
struct tcp_pair {
    // The destructor closes only the client end. The accepted end belongs to the context that is
    // given it, so closing it here as well could hit a descriptor number that has since been
    // reused.
    int server = -1, client = -1;
    tcp_pair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port stays zero, so the kernel picks a free one when the socket is bound.
        // getsockname then writes the chosen port back into the same address, which connect uses
        // below; without that step there would be no port to connect to.
        socklen_t length = sizeof(address);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // One thread can connect first and accept afterwards because the kernel completes the
        // handshake for a listening socket and holds the connection in its backlog of one.
        connect(client, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        server = accept(listener, nullptr, nullptr);
        // An accepted connection does not depend on its listener, so the pair stays usable after
        // this.
        close(listener);
    }
    ~tcp_pair() {
        if (client >= 0) close(client);
    }
};

struct context_test : ::testing::Test {
    // Read while the fixture is constructed, before SetUp opens the database, so the baseline
    // holds nothing that the test itself allocates.
    std::uint32_t start_ = mqtt3_mem_current();
    broker_config config_{};
    broker_db db_{};
    void SetUp() override {
        db_.config = &config_;
        ASSERT_EQ(mqtt3_db_open(&config_, &db_), rc_success);
    }
    void TearDown() override {
        // Contexts go before the array that points to them. A slot that a test has emptied reaches
        // the cleanup as null, so null has to be accepted there.
        for (int i = 0; i < db_.client_slots; i++)
            mqtt3_context_cleanup(&db_, db_.clients[i], true);
        mqtt3_mem_free(db_.clients);
        (void)mqtt3_db_free(&db_);
        // Makes every test in this fixture a check of the memory balance too: a context,
        // identifier or will that is left behind keeps the total above the starting value.
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }
};

}  // namespace

TEST_F(context_test, new_context_has_its_defaults_and_peer_address) {
    tcp_pair pair;
    client_context *context = mqtt3_context_new(pair.server);
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(context->core.peer_address, "127.0.0.1");
    EXPECT_EQ(context->core.keepalive_secs, 60);
    EXPECT_TRUE(context->core.clean_session_flag);
    EXPECT_EQ(context->core.conn_state, conn_new);
    EXPECT_EQ(context->core.id, nullptr);
    // This context was never placed in a slot, so the cleanup has to work without a database.
    mqtt3_context_cleanup(nullptr, context, true);

    client_context *detached = mqtt3_context_new(-1);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->core.peer_address, nullptr);
    mqtt3_context_cleanup(nullptr, detached, true);

    // A socket whose peer has no network address is refused; the caller keeps it.
    int unix_pair[2];
    // This pair is connected like the TCP one but has no IP address at either end, so creating the
    // context fails on the address and not on a dead descriptor. Both ends are closed below
    // because the failed call took neither.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair), 0);
    EXPECT_EQ(mqtt3_context_new(unix_pair[0]), nullptr);
    close(unix_pair[0]);
    close(unix_pair[1]);
}

TEST_F(context_test, listener_count_returns_whichever_way_the_connection_ends) {
    broker_listener listener{};
    for (bool by_drop : {true, false}) {
        SCOPED_TRACE(by_drop);
        tcp_pair pair;
        client_context *context = mqtt3_context_new(pair.server);
        ASSERT_NE(context, nullptr);
        const int slot = mqtt3_context_place(&db_, context);
        ASSERT_GE(slot, 0);
        // Listener and count are tied together by hand, as if this listener had accepted one
        // connection. Either way of ending must then take the count from 1 to 0 exactly once.
        context->listener = &listener;
        listener.client_count = 1;
        if (by_drop) {
            EXPECT_EQ(mqtt3_context_drop(&db_, slot), 0);
            EXPECT_EQ(listener.client_count, 0);
            EXPECT_EQ(context->core.socket_fd, -1);
            // Cleaning up a context whose socket is already closed touches no count.
            listener.client_count = 5;
            mqtt3_context_cleanup(&db_, context, true);
            // Starting from five makes a second decrement visible as four.
            EXPECT_EQ(listener.client_count, 5);
        } else {
            mqtt3_context_cleanup(&db_, context, true);
            EXPECT_EQ(listener.client_count, 0);
        }
        // The cleanup has freed the context, but the slot still points to it. Without this reset
        // TearDown would clean it a second time.
        db_.clients[slot] = nullptr;
    }
}

TEST_F(context_test, released_slots_are_reused) {
    // A newly opened database already counts one slot, and it is empty: the first context goes
    // into slot 0 without raising the count, the second takes slot 1 and makes it 2.
    EXPECT_EQ(db_.client_slots, 1);
    client_context *a = mqtt3_context_new(-1), *b = mqtt3_context_new(-1), *c = mqtt3_context_new(-1);
    EXPECT_EQ(mqtt3_context_place(&db_, a), 0);
    EXPECT_EQ(mqtt3_context_place(&db_, b), 1);
    EXPECT_EQ(db_.client_slots, 2);
    mqtt3_context_cleanup(&db_, a, true);
    // Cleaning up and releasing are separate steps, and the context goes first. The next placement
    // then gets slot 0 back and the count stays at 2.
    mqtt3_context_release_slot(&db_, 0);
    EXPECT_EQ(mqtt3_context_place(&db_, c), 0);
    EXPECT_EQ(db_.client_slots, 2);
}

TEST_F(context_test, will_is_published_unless_the_client_is_closing) {
    // The watcher has no socket, so a will that matches its subscription can be read from its
    // queue afterwards.
    client_context *watcher = mqtt3_context_new(-1);
    watcher->core.id = mqtt3_mem_strdup("watcher");
    ASSERT_GE(mqtt3_context_place(&db_, watcher), 0);
    ASSERT_EQ(mqtt3_sub_add(watcher, "will/#", 0, db_.sub_root.children), rc_success);
    // The closing state has to come first. It expects an empty queue, and the will published in
    // the active pass would still be there if the order were reversed.
    for (connection_state state : {conn_closing, conn_active}) {
        SCOPED_TRACE(state);
        client_context *mortal = mqtt3_context_new(-1);
        mortal->core.id = mqtt3_mem_strdup("mortal");
        mortal->core.conn_state = state;
        mortal->core.will = static_cast<will_message *>(mqtt3_mem_calloc(1, sizeof(will_message)));
        // The will and its parts come from the broker's own allocator because the context owns
        // them and its cleanup frees them.
        mortal->core.will->topic = mqtt3_mem_strdup("will/mortal");
        mortal->core.will->payload_data = static_cast<std::uint8_t *>(mqtt3_mem_malloc(3));
        // The literal is the bytes 0, 'x', 'y'. Code that took the payload for a C string would
        // see length 0, so the length is stored separately and the bytes are compared with memcmp.
        std::memcpy(mortal->core.will->payload_data, "\0xy", 3);
        mortal->core.will->payload_length = 3;
        const int slot = mqtt3_context_place(&db_, mortal);
        ASSERT_GE(slot, 0);
        (void)mqtt3_context_drop(&db_, slot);
        if (state == conn_closing) {
            EXPECT_EQ(watcher->queued_messages, nullptr);
        } else {
            ASSERT_NE(watcher->queued_messages, nullptr);
            const stored_message *will = watcher->queued_messages->stored;
            EXPECT_STREQ(will->topic, "will/mortal");
            EXPECT_STREQ(will->origin_id, "mortal");
            ASSERT_EQ(will->payload_len, 3u);  // the zero byte does not cut the will short
            EXPECT_EQ(std::memcmp(will->payload, "\0xy", 3), 0);
        }
        // Reading the context here is valid because a drop leaves it in its slot; TearDown frees
        // it along with the will.
        EXPECT_NE(mortal->core.will, nullptr);  // the will stays with the context
    }
}

// Contexts with identifiers "id0".."id<n-1>", placed in order; the index finds each.
TEST_F(context_test, index_finds_every_identifier_through_growth_and_removal) {
    constexpr int count = 3000;
    char name[16];
    for (int i = 0; i < count; i++) {
        client_context *context = mqtt3_context_new(-1);
        std::snprintf(name, sizeof(name), "id%d", i);
        // Odd and even numbers alternate between the two ways of naming, so both placing and
        // setting an identifier have to enter it in the index while it grows.
        if (i % 2) {
            context->core.id = mqtt3_mem_strdup(name);  // named before it is placed, as a restored session
            ASSERT_GE(mqtt3_context_place(&db_, context), 0);
        } else {
            ASSERT_GE(mqtt3_context_place(&db_, context), 0);  // named once placed, as a CONNECT
            ASSERT_EQ(mqtt3_context_set_id(&db_, context, mqtt3_mem_strdup(name)), rc_success);
        }
    }
    EXPECT_EQ(db_.client_ids.count, static_cast<std::uint32_t>(count));
    // The index is kept at most half full, so 3000 identifiers need a capacity of at least 6000.
    // Free entries keep the probe runs short.
    EXPECT_LE(db_.client_ids.count * 2, db_.client_ids.capacity);
    mqtt3_client_index_check(&db_);
    for (int i = 0; i < count; i++) {
        std::snprintf(name, sizeof(name), "id%d", i);
        const int slot = mqtt3_client_index_find(&db_, name);
        ASSERT_GE(slot, 0) << name;
        // Comparing the identifier found in the slot, not the slot number, proves that the entry
        // leads to the right context.
        EXPECT_STREQ(db_.clients[slot]->core.id, name);
    }
    // Identifiers run from id0 to id2999, so id3000 is the first that was never added.
    EXPECT_EQ(mqtt3_client_index_find(&db_, "id3000"), -1);
    EXPECT_EQ(mqtt3_client_index_find(&db_, ""), -1);

    // Every third one ends: the rest of each probe run must still be reachable.
    for (int i = 0; i < count; i += 3) {
        std::snprintf(name, sizeof(name), "id%d", i);
        const int slot = mqtt3_client_index_find(&db_, name);
        ASSERT_GE(slot, 0);
        // The slot is looked up before this call because the cleanup takes the identifier out of
        // the index, and the release still needs the number.
        mqtt3_context_cleanup(&db_, db_.clients[slot], true);
        mqtt3_context_release_slot(&db_, slot);
    }
    mqtt3_client_index_check(&db_);
    for (int i = 0; i < count; i++) {
        std::snprintf(name, sizeof(name), "id%d", i);
        // One comparison covers both outcomes: id3 must be gone, while id4 must still be found.
        EXPECT_EQ(mqtt3_client_index_find(&db_, name) >= 0, i % 3 != 0) << name;
    }
}

TEST_F(context_test, index_follows_a_renamed_context_and_an_identifier_that_moves_slot) {
    client_context *a = mqtt3_context_new(-1), *b = mqtt3_context_new(-1), *c = mqtt3_context_new(-1);
    const int slot_a = mqtt3_context_place(&db_, a);
    const int slot_b = mqtt3_context_place(&db_, b);
    ASSERT_EQ(mqtt3_context_set_id(&db_, a, mqtt3_mem_strdup("sensor")), rc_success);
    ASSERT_EQ(mqtt3_context_set_id(&db_, b, mqtt3_mem_strdup("other")), rc_success);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "sensor"), slot_a);

    // Renamed: the old identifier is gone, the new one leads to the same slot.
    ASSERT_EQ(mqtt3_context_set_id(&db_, a, mqtt3_mem_strdup("sensor-2")), rc_success);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "sensor"), -1);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "sensor-2"), slot_a);
    mqtt3_client_index_check(&db_);

    // The session of "sensor-2" ends and the identifier comes back in another slot.
    mqtt3_context_cleanup(&db_, a, true);
    mqtt3_context_release_slot(&db_, slot_a);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "sensor-2"), -1);
    // The filler occupies the slot just released, which forces the returning identifier into a
    // different one. An index entry still pointing to the old slot would now lead to the wrong
    // context.
    client_context *filler = mqtt3_context_new(-1);
    EXPECT_EQ(mqtt3_context_place(&db_, filler), slot_a);
    c->core.id = mqtt3_mem_strdup("sensor-2");
    const int slot_c = mqtt3_context_place(&db_, c);
    EXPECT_NE(slot_c, slot_a);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "sensor-2"), slot_c);
    EXPECT_EQ(mqtt3_client_index_find(&db_, "other"), slot_b);

    // Cleaning up in place (a takeover) takes the identifier out until it is set again.
    mqtt3_context_cleanup(&db_, b, false);
    // With false the context itself survives and keeps its slot, so only the identifier disappears
    // and TearDown can still clean it up.
    EXPECT_EQ(mqtt3_client_index_find(&db_, "other"), -1);
    mqtt3_client_index_check(&db_);
}

TEST_F(context_test, released_slots_come_back_last_first_and_the_array_doubles) {
    constexpr int count = 1000;
    int growths = 0;
    std::int32_t capacity = db_.client_capacity;
    for (int i = 0; i < count; i++) {
        ASSERT_EQ(mqtt3_context_place(&db_, mqtt3_context_new(-1)), i);
        // Growth is seen as a change of capacity between two placements. The limit of 10 holds for
        // doubling even from a single slot, since ten doublings give 1024.
        if (db_.client_capacity != capacity) growths++;
        capacity = db_.client_capacity;
        EXPECT_GE(db_.client_capacity, db_.client_slots);
    }
    EXPECT_LE(growths, 10);  // doubling from 8 reaches 1000 in 7 steps, one slot at a time in 999
    for (const int slot : {17, 400, 3}) {
        mqtt3_context_cleanup(&db_, db_.clients[slot], true);
        mqtt3_context_release_slot(&db_, slot);
    }
    // A slot filled by hand after its release is not handed out twice.
    db_.clients[400] = mqtt3_context_new(-1);
    // Releasing 17, 400 and 3 in that order makes 3 the first to return. Next would be 400, but it
    // is occupied again and is passed over, so 17 follows. With no released slot left, the next
    // context is appended at 1000.
    EXPECT_EQ(mqtt3_context_place(&db_, mqtt3_context_new(-1)), 3);
    EXPECT_EQ(mqtt3_context_place(&db_, mqtt3_context_new(-1)), 17);
    EXPECT_EQ(mqtt3_context_place(&db_, mqtt3_context_new(-1)), count);
    EXPECT_EQ(db_.client_slots, count + 1);
}

TEST_F(context_test, only_clean_sessions_that_lose_their_connection_are_noted_for_the_loop) {
    tcp_pair clean_pair, kept_pair;
    client_context *clean = mqtt3_context_new(clean_pair.server);
    client_context *kept = mqtt3_context_new(kept_pair.server);
    // A new context starts with a clean session, so only this one needs its flag changed.
    kept->core.clean_session_flag = 0;
    const int clean_slot = mqtt3_context_place(&db_, clean);
    const int kept_slot = mqtt3_context_place(&db_, kept);
    // The kept session is dropped first, while the list is still empty, so a wrong entry would
    // show at once as a count of 1.
    EXPECT_EQ(mqtt3_context_drop(&db_, kept_slot), 0);
    EXPECT_EQ(db_.ended_count, 0);
    EXPECT_EQ(mqtt3_context_drop(&db_, clean_slot), 0);
    ASSERT_EQ(db_.ended_count, 1);
    EXPECT_EQ(db_.ended_slots[0], clean_slot);
    // More than the list holds makes the loop look at every slot instead.
    for (int i = db_.ended_count; i < db_.client_capacity; i++)
        mqtt3_context_note_ended(&db_, clean_slot);
    // The list holds as many entries as there are client slots, and repeated slots count too. With
    // a capacity of 8, the one entry from the drop and seven more fill it without overflow; the
    // next call sets the flag.
    EXPECT_EQ(db_.ended_overflow, 0);
    mqtt3_context_note_ended(&db_, clean_slot);
    EXPECT_EQ(db_.ended_overflow, 1);
}
