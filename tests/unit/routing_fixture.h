// A broker state for the message store, topic tree and statistics tests: the three
// top-level nodes as the database open makes them, the queue limits in a configuration
// record of its own, clients made by hand (connected through memory, not a socket, when
// a test needs the senders), and the heap back where it started.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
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

// The far side of a connection that has no socket: what the peer sent and the broker
// has not read yet, and what the broker wrote.
struct memory_wire {
    std::string inbound;
    std::string outbound;
};

// A transport over a memory_wire, so that the senders, which refuse a context without a
// connection, queue packets for it, and the read pump reads what a test put in inbound.
// Its close gives back nothing and closes no descriptor.
inline ssize_t memory_read(connection_core *core, void *buffer, std::size_t count) {
    auto *wire = static_cast<memory_wire *>(core->transport_state);
    if (wire->inbound.empty()) {
        errno = EAGAIN;
        return -1;
    }
    const std::size_t n = std::min(count, wire->inbound.size());
    std::memcpy(buffer, wire->inbound.data(), n);
    wire->inbound.erase(0, n);
    return static_cast<ssize_t>(n);
}

inline ssize_t memory_writev(connection_core *core, const iovec *parts, int count) {
    auto *wire = static_cast<memory_wire *>(core->transport_state);
    std::size_t taken = 0;
    for (int i = 0; i < count; i++) {
        wire->outbound.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
        taken += parts[i].iov_len;
    }
    return static_cast<ssize_t>(taken);
}

inline bool memory_want_write(const connection_core *) { return false; }

inline int memory_close(connection_core *core) {
    core->transport_state = nullptr;
    return 0;
}

inline const connection_transport memory_transport = {"memory",          memory_read,  memory_writev,
                                                      memory_want_write, memory_close, nullptr};

// The body of a broker's DISCONNECT that gives its reason in words: the code, then a
// property block of exactly one Reason String. Returns the code, or -1 when the body
// is not of that shape.
inline int reason_with_words(const std::vector<std::uint8_t> &body) {
    if (body.size() < 5 || body[1] != body.size() - 2 || body[2] != 0x1F) return -1;
    const std::size_t length = (std::size_t{body[3]} << 8) | body[4];
    return length > 0 && 5 + length == body.size() ? body[0] : -1;
}

struct routing_fixture : ::testing::Test {
    std::uint32_t heap_start_ = mqtt3_mem_current();
    broker_db db_{};
    broker_config limits_{};         // only the queue limits are read
    std::deque<memory_wire> wires_;  // the far sides of the connected clients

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
        set_limits(kx_default_inflight_limit, kx_default_queue_limit);
        limits_.max_output_bytes = kx_default_output_limit;
        mqtt3_db_set_limits(&limits_);
    }

    void set_limits(int inflight, int held) {
        limits_.max_inflight_messages = inflight;
        limits_.max_queued_messages = held;
    }

    void TearDown() override {
        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i]) mqtt3_context_cleanup(&db_, db_.clients[i], true);
        }
        mqtt3_mem_free(db_.clients);
        db_.clients = nullptr;
        db_.client_slots = 0;
        EXPECT_EQ(mqtt3_db_free(&db_), rc_success);  // and the store lets go of limits_
        // Every holder gave its count back, or the sweep would have kept records.
        EXPECT_EQ(db_.store_count, 0);
        EXPECT_EQ(db_.store_head, nullptr);
        EXPECT_EQ(mqtt3_mem_current(), heap_start_);
    }

    // Gives the context a connection through memory: a descriptor no socket of the
    // process has, unique among the clients, and a wire the test can reach.
    memory_wire &connect(client_context *context) {
        wires_.emplace_back();
        context->core.socket_fd = INT_MAX - static_cast<int>(wires_.size());
        context->core.transport = &memory_transport;
        context->core.transport_state = &wires_.back();
        return wires_.back();
    }

    // A client in db_.clients; with connected, one with a connection (see connect), so
    // that the senders queue packets for it.
    client_context *client(const char *id, bool connected = false) {
        auto *context = static_cast<client_context *>(mqtt3_mem_calloc(1, sizeof(client_context)));
        EXPECT_NE(context, nullptr);
        context->core.socket_fd = -1;
        if (connected) (void)connect(context);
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

    // Takes every packet queued on the client's connection, in order; a run gives each
    // of the packets it holds, read off their fixed headers.
    static std::vector<bytes> drain(client_context *context) {
        std::vector<bytes> out;
        while (packet_buffer *packet = kx_packet_dequeue(&context->core)) {
            // A large payload is not in the packet's own buffer but in the block it shares.
            const std::uint32_t tail_length = packet->tail ? packet->tail->length : 0;
            bytes whole(packet->buffer, packet->buffer + packet->packet_length - tail_length);
            if (packet->tail) whole.insert(whole.end(), packet->tail->data(), packet->tail->data() + tail_length);
            if (packet->run_packets == 0) {
                out.push_back(std::move(whole));
            } else {
                std::size_t at = 0;
                for (std::uint16_t i = 0; i < packet->run_packets; i++) {
                    std::size_t length = 0;
                    std::size_t digits = 0;
                    for (std::size_t shift = 0;; shift += 7) {
                        const std::uint8_t digit = whole.at(at + 1 + digits++);
                        length |= static_cast<std::size_t>(digit & 0x7F) << shift;
                        if (!(digit & 0x80)) break;
                    }
                    const std::size_t end = at + 1 + digits + length;
                    EXPECT_LE(end, whole.size());
                    out.emplace_back(whole.begin() + static_cast<long>(at),
                                     whole.begin() + static_cast<long>(std::min(end, whole.size())));
                    at = end;
                }
                EXPECT_EQ(at, whole.size()) << "a run holds exactly its packets";
            }
            _kestrelix_packet_reset(packet);
            mqtt3_mem_free(packet);
        }
        return out;
    }
};
