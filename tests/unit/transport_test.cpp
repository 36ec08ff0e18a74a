// The WebSocket transport over a socketpair whose sending side takes little at a time:
// a control frame that the peer asks for while a data frame is half written waits for
// that frame's end, follows it at once, and a close lets no data frame start behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "broker.h"
#include "memory.h"
#include "net_krex.h"
#include "transport.h"

namespace {

using bytes = std::vector<std::uint8_t>;

const std::string upgrade_request =
    "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n\r\n";

// A masked client frame with FIN set and a short payload.
bytes client_frame(std::uint8_t opcode, const bytes &payload) {
    const std::uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    bytes out = {static_cast<std::uint8_t>(0x80 | opcode), static_cast<std::uint8_t>(0x80 | payload.size())};
    out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); i++)
        out.push_back(payload[i] ^ mask[i % 4]);
    return out;
}

// One upgraded WebSocket connection: the transport on one end, the peer on the other.
struct ws_link {
    connection_core core_{};
    int peer_ = -1;
    bytes received_;  // what the peer has read, the upgrade's answer left out

    ws_link() = default;
    ws_link(const ws_link &) = delete;
    ws_link &operator=(const ws_link &) = delete;

    void open() {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        const int small = 4096;
        ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK), 0);
        core_.socket_fd = pair[0];
        peer_ = pair[1];
        broker_listener listener{};
        listener.protocol = lp_websockets;
        ASSERT_EQ(mqtt3_transport_attach(&core_, &listener, 0), rc_success);
        ASSERT_EQ(write(peer_, upgrade_request.data(), upgrade_request.size()),
                  static_cast<ssize_t>(upgrade_request.size()));
        std::uint8_t buffer[512];
        errno = 0;
        ASSERT_EQ(_kestrelix_net_read(&core_, buffer, sizeof buffer), -1);
        ASSERT_EQ(errno, EAGAIN);
        drain();
        const std::string answer(received_.begin(), received_.end());
        ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
        ASSERT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
        received_.clear();
    }

    ~ws_link() {
        if (core_.socket_fd >= 0) (void)_kestrelix_socket_close(&core_);
        if (peer_ >= 0) close(peer_);
    }

    // Reads whatever the socket holds for the peer now.
    void drain() {
        std::uint8_t chunk[65536];
        for (ssize_t n; (n = read(peer_, chunk, sizeof chunk)) > 0;)
            received_.insert(received_.end(), chunk, chunk + n);
    }

    // Writes data from offset on as the caller's queue would, the peer reading between
    // the writes, until all of it is taken. False when the transport stops taking it.
    bool write_rest(const bytes &data, std::size_t offset) {
        for (int refused = 0; offset < data.size();) {
            drain();
            const iovec part{const_cast<std::uint8_t *>(data.data()) + offset, data.size() - offset};
            const ssize_t n = _kestrelix_net_writev(&core_, &part, 1);
            if (n > 0) {
                offset += static_cast<std::size_t>(n);
                refused = 0;
            } else if (n < 0 && errno == EAGAIN && ++refused < 100) {
                continue;
            } else {
                return false;
            }
        }
        return true;
    }
};

struct ws_transport : ::testing::Test {
    std::uint32_t heap_start_ = mqtt3_mem_current();
    void TearDown() override { EXPECT_EQ(mqtt3_mem_current(), heap_start_); }
};

TEST_F(ws_transport, a_control_frame_asked_for_amid_a_data_frame_follows_its_end) {
    struct row {
        const char *name;
        bytes sent;    // what the peer sends while the data frame is half written
        bytes answer;  // the frame that must follow the data frame
        bool ends;     // the connection ends behind the answer
    };
    const row rows[] = {
        {"ping", client_frame(0x9, {'h', 'i'}), {0x8A, 0x02, 'h', 'i'}, false},
        {"close", client_frame(0x8, {0x03, 0xE8}), {0x88, 0x02, 0x03, 0xE8}, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ws_link link;
        ASSERT_NO_FATAL_FAILURE(link.open());
        bytes data(65536);
        for (std::size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<std::uint8_t>(i * 7);
        const iovec part{data.data(), data.size()};
        const ssize_t first = _kestrelix_net_writev(&link.core_, &part, 1);
        ASSERT_GT(first, 0);
        ASSERT_LT(static_cast<std::size_t>(first), data.size());  // the frame is half written

        ASSERT_EQ(write(link.peer_, r.sent.data(), r.sent.size()), static_cast<ssize_t>(r.sent.size()));
        std::uint8_t buffer[64];
        errno = 0;
        // A close is not reported yet: the frame must be finished first.
        EXPECT_EQ(_kestrelix_net_read(&link.core_, buffer, sizeof buffer), -1);
        EXPECT_EQ(errno, EAGAIN);
        if (!link.write_rest(data, static_cast<std::size_t>(first))) {
            ADD_FAILURE() << "the data frame stalled";
            continue;
        }
        EXPECT_TRUE(_kestrelix_net_want_write(&link.core_));  // the answer still waits

        const bytes next = {0xD0, 0x00};
        const iovec more{const_cast<std::uint8_t *>(next.data()), next.size()};
        link.drain();  // room for what follows the frame
        const ssize_t after = _kestrelix_net_writev(&link.core_, &more, 1);
        const int after_errno = errno;
        link.drain();
        bytes expected = {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0};
        expected.insert(expected.end(), data.begin(), data.end());
        expected.insert(expected.end(), r.answer.begin(), r.answer.end());
        if (r.ends) {
            // Nothing goes behind the close: the write that finds it out ends the connection.
            EXPECT_EQ(after, -1);
            EXPECT_EQ(after_errno, EPIPE);
        } else {
            EXPECT_EQ(after, static_cast<ssize_t>(next.size()));
            expected.insert(expected.end(), {0x82, 0x02, 0xD0, 0x00});
            EXPECT_FALSE(_kestrelix_net_want_write(&link.core_));
        }
        EXPECT_EQ(link.received_, expected);
        link.received_.clear();
    }
}

}  // namespace
