// Bridge contexts: their identity, the CONNECT they queue, their local subscriptions
// across restarts, and the packets thrown away before each start.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>
#include <string>
#include <vector>

#include "bridge.h"
#include "context.h"
#include "database.h"
#include "kestrelix.h"
#include "loop.h"
#include "memory.h"
#include "net_krex.h"
#include "persist.h"
#include "subs.h"
#include "util_krex.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// A loopback socket that listens without accepting: the kernel completes a bridge's
// connect on its backlog, which is all a start needs.
struct listening_socket {
    int fd = -1;
    std::uint16_t port = 0;
    listening_socket() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && listen(fd, 16) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~listening_socket() { close(fd); }
    listening_socket(const listening_socket &) = delete;
    listening_socket &operator=(const listening_socket &) = delete;
};

// A loopback port nothing listens on: bound, never listened on, closed.
std::uint16_t closed_port() {
    listening_socket probe;
    const std::uint16_t port = probe.port;
    return port;
}

std::string host_name() {
    char host[256] = {};
    EXPECT_EQ(gethostname(host, sizeof(host) - 1), 0);
    return host;
}

bytes str(const std::string &text) {
    bytes out{static_cast<std::uint8_t>(text.size() >> 8), static_cast<std::uint8_t>(text.size() & 0xFF)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// One configured bridge whose texts live in the test, so the record can be freed
// like the configuration would free its own.
struct bridge_setup {
    std::string name = "b";
    std::string address = "127.0.0.1";
    const char *clientid = nullptr;
    const char *username = nullptr;
    const char *password = nullptr;
    std::uint16_t port = 0;
    std::int32_t keepalive = 60;
    bool clean_session = false;
    std::vector<std::pair<std::string, bridge_direction>> topics{{"t", bd_out}};
};

// A broker state with its three top-level nodes and a bridge record; every context,
// node and text is given back at the end, and the heap must be where it started.
struct bridge_fixture : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    broker_config config_{};
    broker_db db_{};
    bridge_config bridge_{};

    void SetUp() override { ASSERT_EQ(mqtt3_db_open(&config_, &db_), rc_success); }

    void TearDown() override {
        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i]) free_context(i);
        }
        mqtt3_mem_free(db_.clients);
        (void)mqtt3_db_free(&db_);
        release_bridge();
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }

    // A persistent bridge session keeps its subscriptions through clean-up; they
    // must go first, or the tree would point at a freed context.
    void free_context(int index) {
        (void)mqtt3_subs_drop_client(db_.clients[index], db_.sub_root.children);
        mqtt3_context_cleanup(&db_, db_.clients[index], true);
        db_.clients[index] = nullptr;
    }

    static char *copy(const char *text) { return text ? mqtt3_mem_strdup(text) : nullptr; }

    void configure(const bridge_setup &setup) {
        release_bridge();
        bridge_.name = copy(setup.name.c_str());
        bridge_.address = copy(setup.address.c_str());
        bridge_.clientid = copy(setup.clientid);
        bridge_.username = copy(setup.username);
        bridge_.password = copy(setup.password);
        bridge_.port = setup.port;
        bridge_.keepalive = setup.keepalive;
        bridge_.clean_session = setup.clean_session;
        bridge_.topic_count = static_cast<std::int32_t>(setup.topics.size());
        bridge_.topics = static_cast<bridge_topic *>(mqtt3_mem_calloc(setup.topics.size(), sizeof(bridge_topic)));
        for (std::size_t i = 0; i < setup.topics.size(); i++) {
            bridge_.topics[i].topic = copy(setup.topics[i].first.c_str());
            bridge_.topics[i].direction = setup.topics[i].second;
        }
    }

    void release_bridge() {
        mqtt3_mem_free(bridge_.name);
        mqtt3_mem_free(bridge_.address);
        mqtt3_mem_free(bridge_.clientid);
        mqtt3_mem_free(bridge_.username);
        mqtt3_mem_free(bridge_.password);
        for (int i = 0; i < bridge_.topic_count; i++)
            mqtt3_mem_free(bridge_.topics[i].topic);
        mqtt3_mem_free(bridge_.topics);
        bridge_ = bridge_config{};
    }

    // The connect goes on beside the loop: drive it to its end as the loop would.
    void finish_connect(client_context *context) {
        for (int i = 0; i < 100 && context->attempt; i++) {
            pollfd entry{context->core.socket_fd, POLLOUT, 0};
            if (poll(&entry, 1, 50) == 1) mqtt3_bridge_connect_ready(&db_, context);
        }
        EXPECT_EQ(context->attempt, nullptr);
    }

    client_context *bridge_context() {
        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i] && db_.clients[i]->bridge == &bridge_) return db_.clients[i];
        }
        return nullptr;
    }

    // The subscriptions of context on the literal filter path below the "" node.
    std::vector<int> subscriptions_of(const client_context *context, std::initializer_list<const char *> levels) {
        const sub_node *node = db_.sub_root.children;  // the "" top-level node comes first
        for (const char *level : levels) {
            const sub_node *child = node->children;
            while (child && std::strcmp(child->level, level) != 0)
                child = child->next;
            if (!child) return {};
            node = child;
        }
        std::vector<int> qos;
        for (const sub_leaf *leaf = node->subscribers; leaf; leaf = leaf->next) {
            if (leaf->context == context) qos.push_back(leaf->qos);
        }
        return qos;
    }
};

bytes queued_bytes(const packet_buffer *packet) {
    return bytes(packet->buffer, packet->buffer + packet->packet_length);
}

TEST_F(bridge_fixture, new_bridge_takes_its_identity_and_queues_its_connect) {
    struct row {
        const char *name;
        const char *clientid;
        const char *username;
        const char *password;
        bool clean_session;
        std::int32_t keepalive;
        std::string id;      // the identifier expected on the context
        std::uint8_t flags;  // connect flags expected in the CONNECT
        bytes credentials;   // user name and password fields expected after the identifier
    };
    const std::string host = host_name();
    const row rows[] = {
        {"host name and bridge name", nullptr, nullptr, nullptr, false, 60, host + ".b", 0x00, {}},
        {"configured clientid wins", "given-id", nullptr, nullptr, true, 30, "given-id", 0x02, {}},
        {"user name and password", nullptr, "user", "secret", false, 5, host + ".b", 0xC0,
         cat({str("user"), str("secret")})},
        {"a password without a user name is not sent", "c", nullptr, "secret", false, 60, "c", 0x00, {}},
        {"user name alone", "c", "user", nullptr, true, 60, "c", 0x82, str("user")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        listening_socket remote;
        ASSERT_NE(remote.port, 0);
        bridge_setup setup;
        setup.clientid = r.clientid;
        setup.username = r.username;
        setup.password = r.password;
        setup.clean_session = r.clean_session;
        setup.keepalive = r.keepalive;
        setup.port = remote.port;
        configure(setup);

        ASSERT_EQ(mqtt3_bridge_new(&db_, &bridge_), rc_success);
        client_context *context = bridge_context();
        ASSERT_NE(context, nullptr);
        finish_connect(context);
        const connection_core &core = context->core;
        EXPECT_GE(core.socket_fd, 0);
        EXPECT_EQ(core.conn_state, conn_new);
        EXPECT_EQ(core.peer_address, nullptr);
        EXPECT_EQ(context->listener, nullptr);
        EXPECT_EQ(core.will, nullptr);
        ASSERT_NE(core.id, nullptr);
        EXPECT_EQ(std::string(core.id), r.id);
        EXPECT_EQ(core.keepalive_secs, r.keepalive);
        EXPECT_EQ(core.clean_session_flag, r.clean_session ? 1 : 0);
        // The context owns copies: the configuration's texts are never shared.
        for (const auto &[held, configured] :
             {std::pair{core.user_name, bridge_.username}, std::pair{core.user_password, bridge_.password}}) {
            if (!configured) {
                EXPECT_EQ(held, nullptr);
            } else {
                ASSERT_NE(held, nullptr);
                EXPECT_NE(held, configured);
                EXPECT_STREQ(held, configured);
            }
        }

        ASSERT_NE(core.outgoing_queue, nullptr);
        EXPECT_EQ(core.outgoing_queue, core.outgoing_tail);
        const bytes body = cat({str("MQIsdp"),
                                {0x03, r.flags},
                                {static_cast<std::uint8_t>(r.keepalive >> 8), static_cast<std::uint8_t>(r.keepalive)},
                                str(r.id),
                                r.credentials});
        ASSERT_LT(body.size(), 128u);
        EXPECT_EQ(queued_bytes(core.outgoing_queue), cat({{0x10, static_cast<std::uint8_t>(body.size())}, body}));

        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i] == context) free_context(i);
        }
    }
}

TEST_F(bridge_fixture, restarts_keep_one_local_subscription_per_out_or_both_pattern) {
    listening_socket remote;
    bridge_setup setup;
    setup.port = remote.port;
    setup.topics = {{"out/t", bd_out}, {"in/t", bd_in}, {"both/#", bd_both}, {"/lead", bd_out}};
    configure(setup);
    ASSERT_EQ(mqtt3_bridge_new(&db_, &bridge_), rc_success);
    client_context *context = bridge_context();
    ASSERT_NE(context, nullptr);
    for (int start = 0; start < 3; start++) {
        SCOPED_TRACE(start);
        if (start > 0) {
            (void)_kestrelix_socket_close(&context->core);
            ASSERT_EQ(mqtt3_bridge_start(&db_, context), rc_success);
        }
        finish_connect(context);
        EXPECT_EQ(subscriptions_of(context, {"out", "t"}), std::vector<int>{2});
        EXPECT_EQ(subscriptions_of(context, {"in", "t"}), std::vector<int>{});
        EXPECT_EQ(subscriptions_of(context, {"both", "#"}), std::vector<int>{2});
        // The pattern keeps its leading slash: it lives under the "/" node, as written.
        const sub_node *slash = db_.sub_root.children->next;
        ASSERT_NE(slash->children, nullptr);
        EXPECT_STREQ(slash->children->level, "lead");
        ASSERT_NE(slash->children->subscribers, nullptr);
        EXPECT_EQ(slash->children->subscribers->context, context);
        EXPECT_EQ(slash->children->subscribers->next, nullptr);
        // Each start queues exactly one CONNECT, whatever the last connection left.
        ASSERT_NE(context->core.outgoing_queue, nullptr);
        EXPECT_EQ(context->core.outgoing_queue->next, nullptr);
        EXPECT_EQ(context->core.outgoing_queue->buffer[0], 0x10);
    }
}

TEST_F(bridge_fixture, unreachable_remote_leaves_the_context_waiting_for_its_retry) {
    bridge_setup setup;
    setup.port = closed_port();
    setup.topics = {{"out/t", bd_out}};
    configure(setup);
    testing::internal::CaptureStderr();
    // The refusal comes back after the start, as the end of the connect under way.
    EXPECT_EQ(mqtt3_bridge_new(&db_, &bridge_), rc_success);
    client_context *context = bridge_context();
    ASSERT_NE(context, nullptr);  // stays in place for the main loop to restart
    finish_connect(context);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Connecting bridge b\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Error: " + std::string(std::strerror(ECONNREFUSED)) + "\nError creating bridge.\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Warning: Unable to connect to bridge b.\n"), std::string::npos) << err;
    EXPECT_EQ(context->core.socket_fd, -1);
    EXPECT_EQ(context->core.outgoing_queue, nullptr);
    EXPECT_EQ(subscriptions_of(context, {"out", "t"}), std::vector<int>{});
}

// Ends the main loop from a timer, as SIGTERM would.
void stop_loop(int) { keep_running = 0; }

// Runs the main loop over the fixture's state for a moment: its first pass sweeps the
// second, so a bridge without a connection gets the time of its next attempt.
void run_loop_briefly(broker_db *db) {
    struct sigaction stop {};
    struct sigaction previous {};
    stop.sa_handler = stop_loop;
    sigaction(SIGALRM, &stop, &previous);
    const itimerval once{{0, 0}, {0, 100 * 1000}};
    keep_running = 1;
    setitimer(ITIMER_REAL, &once, nullptr);
    EXPECT_EQ(mqtt3_event_loop(db, nullptr, 0, -1), 0);
    sigaction(SIGALRM, &previous, nullptr);
}

// A bridge that lost its remote waits 30 seconds before the next attempt, unless its
// restart_timeout says otherwise.
TEST_F(bridge_fixture, lost_bridge_waits_thirty_seconds_or_its_own_restart_timeout) {
    for (const auto &[restart_timeout, wait] : {std::pair{0, 30}, std::pair{7, 7}}) {
        SCOPED_TRACE("restart_timeout " + std::to_string(restart_timeout));
        bridge_setup setup;
        setup.port = closed_port();
        configure(setup);
        bridge_.restart_timeout = restart_timeout;
        testing::internal::CaptureStderr();
        EXPECT_EQ(mqtt3_bridge_new(&db_, &bridge_), rc_success);
        client_context *context = bridge_context();
        ASSERT_NE(context, nullptr);
        finish_connect(context);
        ASSERT_EQ(context->core.socket_fd, -1);
        ASSERT_EQ(bridge_.restart_time, 0);

        const std::time_t before = std::time(nullptr);
        run_loop_briefly(&db_);
        const std::time_t after = std::time(nullptr);
        testing::internal::GetCapturedStderr();
        EXPECT_GE(bridge_.restart_time, before + wait);
        EXPECT_LE(bridge_.restart_time, after + wait);
        EXPECT_EQ(context->core.socket_fd, -1);  // no attempt before the wait is over
        for (int i = 0; i < db_.client_slots; i++) {
            if (db_.clients[i] == context) free_context(i);
        }
    }
}

TEST_F(bridge_fixture, start_needs_a_bridge_context) {
    EXPECT_EQ(mqtt3_bridge_start(&db_, nullptr), rc_invalid);
    client_context *plain = mqtt3_context_new(-1);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(mqtt3_bridge_start(&db_, plain), rc_invalid);
    EXPECT_EQ(plain->core.socket_fd, -1);
    mqtt3_context_cleanup(&db_, plain, true);
}

// Queues a packet of one byte and no body, as the builders would.
void queue_simple(connection_core *core, std::uint8_t header) {
    auto *packet = static_cast<packet_buffer *>(mqtt3_mem_calloc(1, sizeof(packet_buffer)));
    ASSERT_NE(packet, nullptr);
    packet->header = header;
    ASSERT_EQ(_kestrelix_packet_alloc(packet), rc_success);
    _kestrelix_packet_queue(core, packet);
}

TEST_F(bridge_fixture, discarding_empties_both_directions_and_leaves_the_queue_usable) {
    client_context *context = mqtt3_context_new(-1);
    ASSERT_NE(context, nullptr);
    connection_core &core = context->core;
    struct row {
        int queued;
        bool partial_read;
    };
    const row rows[] = {{0, false}, {1, false}, {3, true}, {0, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.queued);
        for (int i = 0; i < r.queued; i++)
            queue_simple(&core, 0xC0);
        if (r.partial_read) {
            // Half a PUBLISH: header and length read, part of the body in its buffer.
            core.incoming_packet.header = 0x30;
            core.incoming_packet.length_complete = 1;
            core.incoming_packet.body_length = 10;
            core.incoming_packet.bytes_left = 6;
            core.incoming_packet.pos = 4;
            core.incoming_packet.buffer = static_cast<std::uint8_t *>(mqtt3_mem_calloc(1, 10));
            ASSERT_NE(core.incoming_packet.buffer, nullptr);
        }
        mqtt3_bridge_discard_packets(context);
        EXPECT_EQ(core.outgoing_queue, nullptr);
        EXPECT_EQ(core.outgoing_tail, nullptr);
        EXPECT_EQ(core.incoming_packet.buffer, nullptr);
        EXPECT_EQ(core.incoming_packet.header, 0);
        EXPECT_EQ(core.incoming_packet.pos, 0u);
        // A stale tail would make this append write into a freed packet.
        queue_simple(&core, 0xD0);
        ASSERT_NE(core.outgoing_queue, nullptr);
        EXPECT_EQ(core.outgoing_queue, core.outgoing_tail);
        EXPECT_EQ(core.outgoing_queue->buffer[0], 0xD0);
        mqtt3_bridge_discard_packets(context);
    }
    mqtt3_context_cleanup(&db_, context, true);
}

}  // namespace
