// The write pass of a connection: whatever the socket takes at a time, the peer reads
// every queued packet whole and in order, small ones gathered or not, and the queue
// lets go of exactly the packets that went out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "context.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "send_base_krex.h"
#include "util_krex.h"
#include "wire_bytes.h"

namespace {

using bytes = std::vector<std::uint8_t>;

struct write_pass : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    int peer_ = -1;
    client_context *context_ = nullptr;

    void SetUp() override {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // A small send buffer, so that the pass stops in the middle of packets.
        const int small = 4096;
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
        peer_ = pair[1];
        context_ = mqtt3_context_new(-1);
        ASSERT_NE(context_, nullptr);
        context_->core.socket_fd = pair[0];
    }
    void TearDown() override {
        if (context_) mqtt3_context_cleanup(nullptr, context_, true);
        close(peer_);
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }

    // Flushes and reads in turn until the queue is empty; the peer takes at most
    // read_size bytes at a time.
    bytes exchange(std::size_t read_size) {
        bytes got;
        std::vector<std::uint8_t> chunk(read_size);
        for (int rounds = 0; rounds < 1000000; rounds++) {
            EXPECT_EQ(mqtt3_context_flush(context_), rc_success);
            pollfd ready{peer_, POLLIN, 0};
            if (poll(&ready, 1, context_->core.outgoing_queue ? 1000 : 0) <= 0) break;
            const ssize_t n = read(peer_, chunk.data(), chunk.size());
            if (n <= 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
        }
        return got;
    }
};

}  // namespace

// Small packets, packets with a payload in a shared block, whole shared packets, runs
// of small packets and large ones between them, read back in slices of several sizes.
// Now and then a write goes ahead while packets are still being queued, so that runs
// also grow after the socket took part of them.
TEST_F(write_pass, every_packet_arrives_whole_and_in_order_whatever_the_socket_takes) {
    for (const std::size_t read_size : {std::size_t{7}, std::size_t{1000}, std::size_t{65536}}) {
        SCOPED_TRACE(read_size);
        bytes expected;
        const std::uint32_t sent_before = mqtt3_stat_msgs_sent();
        constexpr int count = 1000;
        for (int i = 0; i < count; i++) {
            const std::string topic = "t/" + std::to_string(i);
            // Now and then a large one, and some about as large as a run takes.
            const int size = i % 10 == 0 ? 600 + i / 2 : i % 10 == 5 ? 245 + i % 13 : i % 90;
            const std::string payload(static_cast<std::size_t>(size), 'a' + i % 26);
            const bytes packet = kx_wire::publish(0, topic, payload);
            expected.insert(expected.end(), packet.begin(), packet.end());
            if (i % 97 == 0) {
                EXPECT_EQ(mqtt3_context_flush(context_), rc_success);
            }
            // Three in a row into runs, where they fit.
            if (i % 7 < 3 && packet.size() <= kx_run_piece_limit) {
                ASSERT_EQ(kx_publish0_run(&context_->core, topic.c_str(), topic.size(),
                                          static_cast<std::uint32_t>(payload.size()), payload.data()),
                          rc_success);
                continue;
            }
            switch (i % 4) {
                case 0:
                case 1:
                    ASSERT_EQ(_kestrelix_send_real_publish(&context_->core, 0, topic.c_str(),
                                                           static_cast<std::uint32_t>(payload.size()), payload.data(),
                                                           0, 0, 0),
                              rc_success);
                    break;
                case 2: {
                    shared_bytes *block = kx_shared_new(static_cast<std::uint32_t>(payload.size()));
                    ASSERT_NE(block, nullptr);
                    std::copy(payload.begin(), payload.end(), block->data());
                    ASSERT_EQ(_kestrelix_send_publish_shared(&context_->core, 0, topic.c_str(), block, 0, 0, 0),
                              rc_success);
                    kx_shared_release(block);
                    break;
                }
                default: {
                    shared_bytes *whole =
                        kx_publish0_encode(topic.c_str(), static_cast<std::uint32_t>(payload.size()), payload.data());
                    ASSERT_NE(whole, nullptr);
                    ASSERT_EQ(_kestrelix_send_encoded(&context_->core, whole), rc_success);
                    kx_shared_release(whole);
                    break;
                }
            }
        }
        const bytes got = exchange(read_size);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(context_->core.outgoing_queue, nullptr);
        EXPECT_EQ(context_->core.outgoing_bytes, 0u);
        EXPECT_EQ(kx_bytes_queued(), 0u);
        EXPECT_EQ(mqtt3_stat_msgs_sent() - sent_before, static_cast<std::uint32_t>(count));  // a run's each
    }
}
