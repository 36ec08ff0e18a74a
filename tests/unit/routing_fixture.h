// A broker state for the message store, topic tree and statistics tests: the three
// top-level nodes as the database open makes them, clients made by hand (with a
// socketpair when a test needs the write pass), and the heap back where it started.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "memory.h"
#include "net_krex.h"
#include "subs.h"
#include "util_krex.h"

// What one entry of a client's list says, for comparisons in tests.
struct entry_view {
    std::string topic;
    std::string payload;
    int qos;
    std::uint16_t mid;
    int retain;
    message_flow flow;
    message_state state;
    int dup;
};

inline std::vector<entry_view> entries_of(const client_context *context) {
    std::vector<entry_view> out;
    for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
        const stored_message *stored = msg->stored;
        out.push_back({stored->topic, std::string(reinterpret_cast<const char *>(stored->payload), stored->payload_len),
                       msg->qos, msg->mid, msg->retain, msg->flow, msg->state, msg->dup});
    }
    return out;
}

using bytes = std::vector<std::uint8_t>;

struct routing_fixture : ::testing::Test {
    std::uint32_t heap_start_ = mqtt3_mem_current();
    broker_db db_{};
    std::vector<int> peers_;  // the far ends of the clients' socketpairs

    void SetUp() override {
        db_.sub_root.level = const_cast<char *>("");
        sub_node **link = &db_.sub_root.children;
        for (const char *level : {"", "/", "$SYS"}) {
            auto *node = static_cast<sub_node *>(mqtt3_mem_calloc(1, sizeof(sub_node)));
            ASSERT_NE(node, nullptr);
            node->level = mqtt3_mem_strdup(level);
            *link = node;
            link = &node->next;
        }
        mqtt3_db_set_limits(20, 100);
    }

    void TearDown() override {
        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i]) mqtt3_context_cleanup(&db_, db_.clients[i], true);
        }
        mqtt3_mem_free(db_.clients);
        db_.clients = nullptr;
        db_.client_slots = 0;
        for (const int fd : peers_)
            close(fd);
        EXPECT_EQ(mqtt3_db_free(&db_), rc_success);
        // Every holder gave its count back, or the sweep would have kept records.
        EXPECT_EQ(db_.store_count, 0);
        EXPECT_EQ(db_.store_head, nullptr);
        mqtt3_db_set_limits(20, 100);
        EXPECT_EQ(mqtt3_mem_current(), heap_start_);
    }

    // A connected client in db_.clients; with_socket gives it one end of a socketpair,
    // so that the senders queue packets for it.
    client_context *client(const char *id, bool with_socket = false) {
        auto *context = static_cast<client_context *>(mqtt3_mem_calloc(1, sizeof(client_context)));
        EXPECT_NE(context, nullptr);
        context->core.socket_fd = -1;
        if (with_socket) {
            int pair[2];
            EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            context->core.socket_fd = pair[0];
            peers_.push_back(pair[1]);
        }
        context->core.id = id ? mqtt3_mem_strdup(id) : nullptr;
        context->core.clean_session_flag = 1;
        context->core.conn_state = conn_active;
        EXPECT_GE(mqtt3_context_place(&db_, context), 0);
        return context;
    }

    sub_node *roots() { return db_.sub_root.children; }

    void subscribe(client_context *context, const char *filter, int qos) {
        ASSERT_EQ(mqtt3_sub_add(context, filter, qos, roots()), rc_success);
    }

    // Stores a publication and hands it to the tree, as the PUBLISH handler does.
    stored_message *publish(const char *origin, const char *topic, int qos, const std::string &payload,
                            int retain = 0) {
        stored_message *stored = nullptr;
        EXPECT_EQ(mqtt3_db_message_store(&db_, origin, 0, topic, qos, static_cast<std::uint32_t>(payload.size()),
                                         payload.data(), retain, &stored, 0),
                  rc_success);
        EXPECT_EQ(mqtt3_db_messages_queue(&db_, origin, topic, qos, retain, stored), rc_success);
        return stored;
    }

    // Takes every packet queued on the client's connection, in order.
    static std::vector<bytes> drain(client_context *context) {
        std::vector<bytes> out;
        connection_core &core = context->core;
        while (packet_buffer *packet = core.outgoing_queue) {
            core.outgoing_queue = packet->next;
            // A large payload is not in the packet's own buffer but in the block it shares.
            const std::uint32_t tail_length = packet->tail ? packet->tail->length : 0;
            out.emplace_back(packet->buffer, packet->buffer + packet->packet_length - tail_length);
            if (packet->tail)
                out.back().insert(out.back().end(), packet->tail->data(), packet->tail->data() + tail_length);
            _kestrelix_packet_reset(packet);
            mqtt3_mem_free(packet);
        }
        core.outgoing_tail = nullptr;
        core.outgoing_bytes = 0;
        return out;
    }
};
