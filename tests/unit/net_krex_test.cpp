/*
 * Checks the packet layer from single bytes up to real sockets. The first tests size, encode, read
 * and write packets in memory, and the next ones follow packets through a connection's outgoing
 * queue as writes finish them. The last group opens loopback sockets to see how a connect
 * succeeds, is refused or times out. Tests on the heap_balanced fixture must give back all memory
 * counted by the mqtt3_mem wrappers. The queue tests also share one process-wide byte total, so
 * they compare it with its value at the start. Death tests pin the assertions that guard buffer
 * bounds and the queue's tail.
 */
#include "net_krex.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "memory.h"
#include "util_krex.h"

namespace {

// The figure is taken when the fixture is constructed, before the test body, and compared after
// the body has ended. A packet or string that a test forgets to free therefore fails that test and
// not a later one.
struct heap_balanced : ::testing::Test {
    std::uint32_t start_ = mqtt3_mem_current();
    void TearDown() override { EXPECT_EQ(mqtt3_mem_current(), start_); }
};

using bytes = std::vector<std::uint8_t>;

// A read-side packet over test-owned bytes: the body, bounded by body_length.
packet_buffer body_over(bytes &body, std::uint32_t pos) {
    // The packet borrows the vector's storage, so the vector must outlive it and must not be
    // resized while the packet is in use.
    packet_buffer packet{};
    packet.buffer = body.data();
    packet.body_length = static_cast<std::uint32_t>(body.size());
    packet.pos = pos;
    return packet;
}

// The length is written in base 128, lowest digit first, with the top bit set on each byte that
// has another after it. So 127 is 7F, while 128 has a low digit of 0 and a next digit of 1, giving
// 80 01. The rows pair the largest value of one width with the smallest of the next.
TEST_F(heap_balanced, packet_alloc_encodes_remaining_length_at_every_boundary) {
    struct row {
        std::uint32_t body;
        bytes digits;
    };
    const row rows[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097151, {0xFF, 0xFF, 0x7F}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        packet_buffer packet{};
        packet.header = 0x32;
        packet.body_length = r.body;
        // The buffer is really allocated at full size: the last row needs 1 + 4 + 268435455 =
        // 268435460 bytes, which the reset below must release before the test ends.
        ASSERT_EQ(_kestrelix_packet_alloc(&packet), rc_success);
        // This stops the test on a mismatch, because the comparison below reads as many bytes from
        // the buffer as the row has digits.
        ASSERT_EQ(packet.length_byte_count, r.digits.size());
        EXPECT_EQ(packet.packet_length, 1 + r.digits.size() + r.body);
        // The position is left on the first body byte, past the header and the digits, so the
        // write functions can carry on from there.
        EXPECT_EQ(packet.pos, 1 + r.digits.size());
        EXPECT_EQ(packet.buffer[0], 0x32);
        EXPECT_EQ(bytes(packet.buffer + 1, packet.buffer + 1 + r.digits.size()), r.digits);
        _kestrelix_packet_reset(&packet);
    }
}

// Four digits of seven bits reach 128^4 - 1 = 268435455, so the first value is one too many. The
// second would also wrap if the header and digits were added to it in 32 bits. Refusal leaves no
// buffer, hence no reset here.
TEST_F(heap_balanced, packet_alloc_refuses_a_body_that_needs_a_fifth_length_byte) {
    for (const std::uint32_t body : {268435456u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(body);
        packet_buffer packet{};
        packet.header = 0x30;
        packet.body_length = body;
        EXPECT_EQ(_kestrelix_packet_alloc(&packet), rc_payload_size);
        EXPECT_EQ(packet.buffer, nullptr);
    }
}

TEST_F(heap_balanced, packet_reset_clears_the_read_state_but_keeps_length_and_link) {
    packet_buffer other{};
    packet_buffer packet{};
    packet.header = 0x30;
    packet.body_length = 3;
    ASSERT_EQ(_kestrelix_packet_alloc(&packet), rc_success);
    // These fields get values that differ from their reset state, so the checks below cannot pass
    // on zeros left from the initialisation.
    packet.length_complete = 1;
    packet.length_multiplier = 128;
    packet.bytes_left = 4;
    packet.buffer_size = 5;
    packet.next = &other;
    _kestrelix_packet_reset(&packet);
    EXPECT_EQ(packet.header, 0);
    EXPECT_EQ(packet.length_complete, 0);
    EXPECT_EQ(packet.length_byte_count, 0);
    // The multiplier goes back to 1 and not 0, because the first length digit of the next packet
    // counts in ones.
    EXPECT_EQ(packet.length_multiplier, 1u);
    EXPECT_EQ(packet.body_length, 0u);
    EXPECT_EQ(packet.bytes_left, 0u);
    EXPECT_EQ(packet.pos, 0u);
    EXPECT_EQ(packet.buffer, nullptr);
    EXPECT_EQ(packet.buffer_size, 0u);
    // The total from the allocation survives: 1 header byte, 1 length digit and 3 body bytes make
    // 5.
    EXPECT_EQ(packet.packet_length, 5u);
    EXPECT_EQ(packet.next, &other);
    _kestrelix_packet_reset(nullptr);
}

// Selects which read function a row of the table below is run through.
enum class field { byte, uint16, string, run };

// A failed byte, uint16 or run read leaves the position where it was. A string that fails after
// its two length bytes were read leaves the position behind them, so 00 05 'a' 'b' 'c' ends at 2,
// while one lacking a full length stays at 0. In the wrap row, 1 + 0xFFFFFFFF is 0 in 32 bits,
// which a check on the plain sum would let through.
TEST_F(heap_balanced, read_primitives_stay_inside_the_body) {
    struct row {
        const char *name;
        field kind;
        bytes body;
        std::uint32_t limit;  // body_length; the bytes past it must never be read
        std::uint32_t start;
        std::uint32_t count;  // for runs
        int rc;
        std::uint32_t pos_after;
        bytes value;
    };
    const row rows[] = {
        {"byte", field::byte, {0xAB}, 1, 0, 0, rc_success, 1, {0xAB}},
        {"byte at end", field::byte, {0xAB}, 1, 1, 0, rc_protocol, 1, {}},
        {"byte past body_length", field::byte, {0xAB, 0xCD}, 1, 1, 0, rc_protocol, 1, {}},
        {"uint16 is big-endian", field::uint16, {0x01, 0x02}, 2, 0, 0, rc_success, 2, {0x01, 0x02}},
        {"uint16 short by one", field::uint16, {0x00, 0x01, 0x02}, 3, 2, 0, rc_protocol, 2, {}},
        {"uint16 past body_length", field::uint16, {0x01, 0x02}, 1, 0, 0, rc_protocol, 0, {}},
        {"string", field::string, {0x00, 0x03, 'a', 'b', 'c'}, 5, 0, 0, rc_success, 5, {'a', 'b', 'c'}},
        {"empty string", field::string, {0x00, 0x00}, 2, 0, 0, rc_success, 2, {}},
        {"string longer than the body", field::string, {0x00, 0x05, 'a', 'b', 'c'}, 5, 0, 0, rc_protocol, 2, {}},
        {"string of 65535 in a short body", field::string, {0xFF, 0xFF, 'a'}, 3, 0, 0, rc_protocol, 2, {}},
        {"string without its length", field::string, {0x00}, 1, 0, 0, rc_protocol, 0, {}},
        {"string past body_length", field::string, {0x00, 0x02, 'a', 'b'}, 3, 0, 0, rc_protocol, 2, {}},
        {"run", field::run, {1, 2, 3}, 3, 0, 3, rc_success, 3, {1, 2, 3}},
        {"empty run at the end", field::run, {1}, 1, 1, 0, rc_success, 1, {}},
        {"run short by one", field::run, {1, 2, 3}, 3, 1, 3, rc_protocol, 1, {}},
        {"run whose end would wrap", field::run, {1, 2, 3}, 3, 1, 0xFFFFFFFF, rc_protocol, 1, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes body = r.body;
        packet_buffer packet = body_over(body, r.start);
        // Overrides the vector's size, so some rows have real bytes beyond the limit and an
        // overread would return data where an error is expected.
        packet.body_length = r.limit;
        bytes got;
        // No row expects rc_invalid, so a case that failed to set rc would be noticed.
        int rc = rc_invalid;
        switch (r.kind) {
            case field::byte: {
                std::uint8_t byte = 0;
                rc = _kestrelix_read_byte(&packet, &byte);
                if (rc == rc_success) got = {byte};
                break;
            }
            case field::uint16: {
                std::uint16_t word = 0;
                rc = _kestrelix_read_uint16(&packet, &word);
                if (rc == rc_success) got = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                // The same bytes are also checked as a number: 1 * 256 + 2 = 258. The row that has
                // this body but a limit of 1 fails its read and skips this.
                if (rc == rc_success && r.body == bytes{0x01, 0x02}) {
                    EXPECT_EQ(word, 258);
                }
                break;
            }
            case field::string: {
                char *text = nullptr;
                rc = _kestrelix_read_string(&packet, &text);
                if (rc == rc_success) {
                    ASSERT_NE(text, nullptr);
                    // Measuring with strlen relies on the terminator the reader puts after the
                    // text, since the wire format has none. The text belongs to the caller and
                    // must go back through mqtt3_mem_free.
                    got.assign(text, text + std::strlen(text));
                    mqtt3_mem_free(text);
                } else {
                    EXPECT_EQ(text, nullptr);
                }
                break;
            }
            case field::run: {
                // The extra byte keeps the vector from being empty when no value is expected, and
                // the 0xEE fill reveals a failed read that touched the output.
                bytes out(r.value.size() + 1, 0xEE);
                rc = _kestrelix_read_bytes(&packet, out.data(), r.count);
                if (rc == rc_success) got.assign(out.begin(), out.begin() + r.count);
                if (rc != rc_success) {
                    EXPECT_EQ(out, bytes(out.size(), 0xEE));
                }
                break;
            }
        }
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(packet.pos, r.pos_after);
        EXPECT_EQ(got, r.value);
    }
}

// The fields take 5 + 2 + 1 + 0 + 2 = 10 bytes, so the last write ends exactly at packet_length,
// which must still be allowed. A null source is accepted for a count of 0 and moves nothing.
TEST_F(heap_balanced, write_primitives_lay_down_big_endian_fields_and_counted_strings) {
    bytes out(10, 0xEE);
    packet_buffer packet{};
    packet.buffer = out.data();
    packet.packet_length = 10;
    _kestrelix_write_string(&packet, "abc", 3);
    _kestrelix_write_uint16(&packet, 0x0102);
    _kestrelix_write_byte(&packet, 0x7F);
    _kestrelix_write_bytes(&packet, nullptr, 0);
    _kestrelix_write_bytes(&packet, "xy", 2);
    EXPECT_EQ(packet.pos, 10u);
    EXPECT_EQ(out, (bytes{0x00, 0x03, 'a', 'b', 'c', 0x01, 0x02, 0x7F, 'x', 'y'}));
}

// The patterns are matched against the assertion's text, so rewording a condition in the write
// functions means changing them here too. They are regular expressions, hence the escaped plus
// signs.
TEST(net_krex_death, a_write_past_the_sized_buffer_stops_the_process) {
    std::uint8_t out[2] = {};
    packet_buffer packet{};
    packet.buffer = out;
    packet.packet_length = 2;
    packet.pos = 2;
    EXPECT_DEATH(_kestrelix_write_byte(&packet, 1),
                 "kestrelix: .*net_krex.cpp: _kestrelix_write_byte: Assertion `packet->pos\\+1 <= "
                 "packet->packet_length' failed.");
    // The earlier statement died in a child process, so this packet is still usable. At position 1
    // one byte would fit but two do not: 1 + 2 is more than 2.
    packet.pos = 1;
    EXPECT_DEATH(_kestrelix_write_bytes(&packet, "ab", 2),
                 "Assertion `packet->pos\\+count <= packet->packet_length' failed.");
}

// A hand-made queued packet: the queue looks at nothing but the record.
packet_buffer *loose_packet(std::uint32_t length) {
    // No buffer is attached and packet_length is merely a claimed size, so freeing the record
    // alone releases everything.
    auto *packet = static_cast<packet_buffer *>(mqtt3_mem_calloc(1, sizeof(packet_buffer)));
    packet->packet_length = length;
    // A leftover position that queueing must set back to 0, or sending would start in the middle
    // of the packet.
    packet->pos = 7;
    packet->next = packet;  // stale link, must be cleared
    return packet;
}

// Pops the head as the write pump does.
void pop_head(connection_core *core) {
    // Dequeuing passes ownership to the caller, so the packet is freed here, after a check that it
    // no longer links into the queue.
    packet_buffer *head = kx_packet_dequeue(core);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->next, nullptr);
    mqtt3_mem_free(head);
}

// The queue keeps its tail, and each packet counts its footprint in the core's
// outgoing_bytes and in the total of every queue while it is queued, no longer.
TEST_F(heap_balanced, packet_queue_appends_in_order_and_keeps_the_tail) {
    const std::uint64_t total_before = kx_bytes_queued();
    connection_core core{};
    core.socket_fd = -1;
    // A second connection with one packet of 5 bytes tells the two counters apart: it adds to the
    // total but not to the first connection's outgoing_bytes.
    connection_core other{};
    packet_buffer *elsewhere = loose_packet(5);
    _kestrelix_packet_queue(&other, elsewhere);
    packet_buffer *first = loose_packet(2);
    packet_buffer *second = loose_packet(4);
    packet_buffer *third = loose_packet(9);
    _kestrelix_packet_queue(&core, first);
    EXPECT_EQ(core.outgoing_queue, first);
    EXPECT_EQ(core.outgoing_tail, first);
    _kestrelix_packet_queue(&core, second);
    _kestrelix_packet_queue(&core, third);

    const packet_buffer *expected[] = {first, second, third};
    const packet_buffer *walk = core.outgoing_queue;
    for (const packet_buffer *want : expected) {
        ASSERT_EQ(walk, want);
        EXPECT_EQ(walk->pos, 0u);
        EXPECT_EQ(walk->bytes_left, walk->packet_length);
        walk = walk->next;
    }
    EXPECT_EQ(walk, nullptr);
    EXPECT_EQ(core.outgoing_tail, third);
    const std::uint64_t record = sizeof(packet_buffer);
    // A packet's footprint is its record plus its packet_length, so three packets make three
    // records and 2 + 4 + 9 = 15 bytes. The total below has a fourth record and 5 bytes more.
    EXPECT_EQ(core.outgoing_bytes, 3 * record + 2 + 4 + 9);
    EXPECT_EQ(kx_bytes_queued() - total_before, 4 * record + 2 + 4 + 9 + 5);

    // Drained to empty and refilled: the new packet is head and tail at once.
    pop_head(&core);
    EXPECT_EQ(core.outgoing_bytes, 2 * record + 4 + 9);
    pop_head(&core);
    pop_head(&core);
    // The dequeue that empties the queue must clear the tail as well, because queueing asserts on
    // a tail without a head.
    EXPECT_EQ(core.outgoing_tail, nullptr);
    EXPECT_EQ(kx_packet_dequeue(&core), nullptr);
    EXPECT_EQ(core.outgoing_bytes, 0u);
    EXPECT_EQ(kx_bytes_queued() - total_before, record + 5);
    packet_buffer *again = loose_packet(2);
    _kestrelix_packet_queue(&core, again);
    EXPECT_EQ(core.outgoing_queue, again);
    EXPECT_EQ(core.outgoing_tail, again);
    EXPECT_EQ(again->next, nullptr);
    pop_head(&core);
    pop_head(&other);
    EXPECT_EQ(kx_bytes_queued(), total_before);
}

// A write takes off the packets it finished, in order and with their footprints, and
// one it ended inside keeps its place with the rest still to go; a write of nothing
// changes nothing.
TEST_F(heap_balanced, packets_sent_take_whole_packets_off_and_resume_a_partial_one) {
    const std::uint64_t total_before = kx_bytes_queued();
    const std::uint64_t record = sizeof(packet_buffer);
    connection_core core{};
    core.socket_fd = -1;
    packet_buffer *queued[] = {loose_packet(2), loose_packet(4), loose_packet(9)};
    for (packet_buffer *packet : queued)
        _kestrelix_packet_queue(&core, packet);

    struct row {
        std::size_t written;
        std::uint32_t finished;  // packets the write completes, from the head on
        bool partial;
        packet_buffer *head;  // after the write
        std::uint32_t head_pos;
        std::uint64_t outgoing_bytes;
    };
    // The writes add up to the 15 queued bytes. Writing 1 ends inside the first packet; 5 covers
    // its last byte and the 4 of the second; 3 leaves 6 of the third, which the last write
    // finishes. A partly sent packet keeps its full footprint, so the byte count stays at 3
    // records + 15 after the first byte went out.
    const row rows[] = {
        {0, 0, false, queued[0], 0, 3 * record + 15}, {1, 0, true, queued[0], 1, 3 * record + 15},
        {5, 2, false, queued[2], 0, record + 9},  // the rest of the first, the second whole
        {3, 0, true, queued[2], 3, record + 9},       {6, 1, false, nullptr, 0, 0},
    };
    // Runs on across the rows, so the order of finished packets is checked over the whole series
    // of writes.
    std::size_t next_finished = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.written);
        const packets_sent sent = kx_packets_sent(&core, r.written);
        EXPECT_EQ(sent.count, r.finished);
        EXPECT_EQ(sent.partial, r.partial);
        std::uint32_t chained = 0;
        for (packet_buffer *packet = sent.finished; packet;) {
            EXPECT_EQ(packet, queued[next_finished++]);
            // The finished packets come as a chain the caller owns, and the link has to be read
            // before its packet is freed.
            packet_buffer *next = packet->next;
            mqtt3_mem_free(packet);
            packet = next;
            chained++;
        }
        EXPECT_EQ(chained, r.finished);
        EXPECT_EQ(core.outgoing_queue, r.head);
        EXPECT_EQ(core.outgoing_bytes, r.outgoing_bytes);
        EXPECT_EQ(kx_bytes_queued() - total_before, r.outgoing_bytes);
        if (r.head) {
            EXPECT_EQ(r.head->pos, r.head_pos);
            EXPECT_EQ(r.head->bytes_left, r.head->packet_length - r.head_pos);
            // While anything is queued the tail stays on the last packet, even when that packet is
            // also the head and partly sent.
            EXPECT_EQ(core.outgoing_tail, queued[2]);
        }
    }
    EXPECT_EQ(core.outgoing_tail, nullptr);
    // Emptied, the queue takes a new packet as head and tail at once.
    packet_buffer *again = loose_packet(2);
    _kestrelix_packet_queue(&core, again);
    EXPECT_EQ(core.outgoing_queue, again);
    EXPECT_EQ(core.outgoing_tail, again);
    pop_head(&core);
    EXPECT_EQ(kx_bytes_queued(), total_before);
}

// Head and tail must be null together. With a null head and a set tail, a new packet could be
// linked behind one that has already left the queue.
TEST(net_krex_death, packet_queue_refuses_a_tail_left_behind_by_a_pop) {
    packet_buffer stale{};
    packet_buffer fresh{};
    connection_core core{};
    core.outgoing_tail = &stale;  // the head was popped but the tail not cleared
    EXPECT_DEATH(_kestrelix_packet_queue(&core, &fresh), "Assertion `.*outgoing_tail.*' failed.");
}

TEST(net_krex, socket_close_closes_once_and_forgets_the_descriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    connection_core core{};
    core.socket_fd = fds[0];
    EXPECT_EQ(_kestrelix_socket_close(&core), 0);
    EXPECT_EQ(core.socket_fd, -1);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    // The second close finds -1 and reports success without touching a descriptor. Had the old
    // number been kept, it could by then belong to another open file.
    EXPECT_EQ(_kestrelix_socket_close(&core), 0);
    close(fds[1]);
}

// Loopback sockets for the connect tests.
int loopback_listener(int backlog, std::uint16_t *port) {
    // The address keeps port 0, so the system picks a free port and getsockname reads back which
    // one. A negative backlog skips the listen and leaves the socket just bound.
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) return -1;
    if (backlog >= 0 && listen(sock, backlog) != 0) return -1;
    socklen_t length = sizeof(address);
    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &length);
    *port = ntohs(address.sin_port);
    return sock;
}

// The lowest free descriptor: equal before and after means nothing leaked.
int lowest_free_fd() {
    // dup returns the lowest number available, and closing it frees that number again. Descriptor
    // 0 has to be open for this to work.
    const int fd = dup(0);
    close(fd);
    return fd;
}

using steady = std::chrono::steady_clock;

TEST(net_krex, tcp_connect_rejects_missing_arguments) {
    connection_core core{};
    core.socket_fd = -1;
    EXPECT_EQ(_kestrelix_tcp_connect(nullptr, "127.0.0.1", 1883), rc_invalid);
    EXPECT_EQ(_kestrelix_tcp_connect(&core, nullptr, 1883), rc_invalid);
    EXPECT_EQ(_kestrelix_tcp_connect(&core, "127.0.0.1", 0), rc_invalid);
    EXPECT_EQ(core.socket_fd, -1);
}

TEST(net_krex, tcp_connect_to_a_port_nobody_listens_on_fails_at_once) {
    std::uint16_t port = 0;
    const int probe = loopback_listener(-1, &port);  // bound, never listening: refused
    ASSERT_GE(probe, 0);
    connection_core core{};
    core.socket_fd = -1;
    // Taken with the probe already open, and compared before the probe is closed, so a difference
    // can come only from the connect.
    const int free_fd = lowest_free_fd();
    const auto start = steady::now();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(_kestrelix_tcp_connect(&core, "127.0.0.1", port), rc_syscall);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("Error: ") + std::strerror(ECONNREFUSED) + "\n");
    // A refusal must be reported as soon as it arrives and not after the connect timeout of about
    // three seconds.
    EXPECT_LT(steady::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(core.socket_fd, -1);
    EXPECT_EQ(lowest_free_fd(), free_fd);
    close(probe);
}

TEST(net_krex, tcp_connect_to_a_listener_gives_a_connected_non_blocking_socket) {
    std::uint16_t port = 0;
    const int listener = loopback_listener(4, &port);
    ASSERT_GE(listener, 0);
    connection_core core{};
    core.socket_fd = -1;
    ASSERT_EQ(_kestrelix_tcp_connect(&core, "127.0.0.1", port), rc_success);
    ASSERT_GE(core.socket_fd, 0);
    EXPECT_NE(fcntl(core.socket_fd, F_GETFL) & O_NONBLOCK, 0);
    // The connect has completed, so the connection is already waiting and this blocking accept
    // returns at once.
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // Bytes written on our side arrive on the broker's side of the connection.
    EXPECT_EQ(_kestrelix_net_write(&core, "\xC0\x00", 2), 2);
    char got[2];
    EXPECT_EQ(read(accepted, got, 2), 2);
    // The data contains a zero byte, so it is compared by length; a string comparison would stop
    // early.
    EXPECT_EQ(std::memcmp(got, "\xC0\x00", 2), 0);
    EXPECT_EQ(write(accepted, "\xD0\x00", 2), 2);
    char back[2];
    EXPECT_EQ(_kestrelix_net_read(&core, back, 2), 2);
    EXPECT_EQ(std::memcmp(back, "\xD0\x00", 2), 0);
    close(accepted);
    EXPECT_EQ(_kestrelix_socket_close(&core), 0);
    close(listener);
}

// Slow: waits out the connect timeout once. A listener whose accept queue is full
// drops further SYNs, so the connect neither succeeds nor fails until we give up.
TEST(net_krex_slow, tcp_connect_gives_up_on_a_silent_peer_within_seconds) {
    std::uint16_t port = 0;
    const int listener = loopback_listener(0, &port);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    // Fill the accept queue: each connect below completes until the queue is full.
    for (int i = 0; i < 8; i++) {
        connection_core filler{};
        filler.socket_fd = -1;
        ::testing::internal::CaptureStderr();
        const auto start = steady::now();
        const int rc = _kestrelix_tcp_connect(&filler, "127.0.0.1", port);
        const auto took = steady::now() - start;
        const std::string message = ::testing::internal::GetCapturedStderr();
        if (rc == rc_success) {
            // The descriptor is kept open and the listener accepts nothing, so each success uses
            // up room in the queue.
            fillers.push_back(filler.socket_fd);
            continue;
        }
        // This is the connect under test: the queue was full.
        EXPECT_EQ(rc, rc_syscall);
        EXPECT_EQ(message, std::string("Error: ") + std::strerror(ETIMEDOUT) + "\n");
        // The window fits a timeout of about three seconds: the lower bound catches giving up
        // early, the upper one leaves slack for a busy machine.
        EXPECT_GE(took, std::chrono::milliseconds(2900));
        EXPECT_LT(took, std::chrono::milliseconds(4500));
        EXPECT_EQ(filler.socket_fd, -1);
        // One timeout is enough, and the failed connect left no descriptor to close.
        break;
    }
    // If all eight connects succeeded, the timeout was not exercised at all, so that counts as a
    // failure.
    EXPECT_LT(fillers.size(), 8u) << "the accept queue never filled up";
    for (const int fd : fillers)
        close(fd);
    close(listener);
}

}  // namespace
