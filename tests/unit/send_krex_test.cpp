/*
 * Calls the MQTT packet builders and the broker's senders on a zeroed client context and compares
 * the queued bytes with packets written out by hand. Table rows pair a callable with its expected
 * result; the loops give each row its own context, capture standard output around the call and
 * look at the outgoing queue afterwards. Accepted packets are taken off and freed by drain, which
 * the fixture depends on, because it compares the memory count at the end with the one at the
 * start. Refused calls must leave queue, message id counter and keepalive as they were. The death
 * test stands outside the fixture and checks the assertions on missing arguments.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "send.h"
#include "send_base_krex.h"
#include "util_krex.h"
#include "send_client_krex.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Debug lines go to standard output for the test to read; the default masks come back after.
struct sender_test : ::testing::Test {
    // Taken when the fixture object is constructed, before SetUp and the test body, so TearDown's
    // comparison covers the whole test. A packet left in a queue, or a half-built one dropped on
    // an error path, shows up there as a difference.
    std::uint32_t start_ = mqtt3_mem_current();
    void SetUp() override { mqtt3_log_open(log_debug, dest_stdout); }
    void TearDown() override {
        mqtt3_log_open(log_info | log_notice | log_warning | log_err, dest_stderr);
        EXPECT_EQ(mqtt3_mem_current(), start_);
    }
};

// Every queued packet as it will go out, head first; the queue ends empty and freed.
std::vector<bytes> drain(connection_core *core) {
    std::vector<bytes> packets;
    // The list is walked before anything is dequeued, because the tail can only be compared while
    // the links are intact. For an empty queue the loop does not run and last stays null, so the
    // tail has to be null as well.
    const packet_buffer *last = nullptr;
    for (const packet_buffer *walk = core->outgoing_queue; walk; walk = walk->next)
        last = walk;
    EXPECT_EQ(core->outgoing_tail, last);
    while (packet_buffer *packet = kx_packet_dequeue(core)) {
        // A packet that has only been queued has no byte written yet: the write position is at the
        // start and bytes_left equals the full length, fixed header included.
        EXPECT_EQ(packet->pos, 0u);
        EXPECT_EQ(packet->bytes_left, packet->packet_length);
        packets.emplace_back(packet->buffer, packet->buffer + packet->packet_length);
        // The packet is copied out first, then reset, then freed. Reset works through the packet
        // struct, so it cannot come after the free.
        _kestrelix_packet_reset(packet);
        mqtt3_mem_free(packet);
    }
    return packets;
}

// Joins fields into one packet, so that a row can put a shared protocol header between its own
// literal bytes. An empty part adds nothing.
bytes cat(std::initializer_list<bytes> parts) {
    bytes all;
    for (const bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The terminating zero is left out, since MQTT strings carry a length instead.
bytes text(const char *s) { return bytes(s, s + std::strlen(s)); }

// Start of a level 3 CONNECT body: two length bytes (6), the protocol name, then the level. These
// nine bytes count towards the remaining length; the plain row has 9 + 1 flag + 2 keepalive + 4
// for the id "c1" = 16, or 0x10.
const bytes mqisdp = {0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p', 0x03};
// Seven bytes, two fewer than the level 3 header. A level 5 CONNECT also has a property length
// after the keepalive, even when it is zero: 7 + 1 + 2 + 1 + 4 = 15, or 0x0F. A Receive Maximum
// adds three property bytes (0x21 and a 16-bit value), and a kept session adds five (0x11 and four
// 0xFF bytes), which gives the block of 8 in the last row.
const bytes mqtt5 = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05};

struct row {
    const char *name;
    // A std::function rather than a plain function pointer, because some rows capture locals of
    // their test by reference. This works since run_rows calls them before the test returns.
    std::function<int(client_context *)> send;
    bytes packet;
    std::string log;  // the debug line, or empty when the builder writes none
};

// Runs each row on a new zeroed context, so an id, counter or user name set by one row cannot
// reach the next. A row must queue exactly one packet; refusals and silent drops need their own
// loops. A failing ASSERT leaves this function and skips the remaining rows.
void run_rows(const std::vector<row> &rows) {
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client_context context{};
        context.core.socket_fd = 1000;  // never touched: builders only queue
        char id[] = "c1";
        context.core.id = id;
        ::testing::internal::CaptureStdout();
        const int rc = r.send(&context);
        // The capture is ended before any ASSERT can return, because GoogleTest allows only one
        // standard output capture at a time.
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(rc, rc_success);
        const std::vector<bytes> packets = drain(&context.core);
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0], r.packet);
        // The logger ends its line with a newline, which the rows leave out. An empty expectation
        // means no output at all, not a blank line.
        EXPECT_EQ(log, r.log.empty() ? "" : r.log + "\n");
    }
}

// The first byte is 0x30 plus 0x08 for a duplicate, the QoS shifted left by one, and 1 for retain:
// a retained duplicate at QoS 2 gives 0x30 + 8 + 4 + 1 = 0x3D. The message id is written only
// above QoS 0, which is why the 9 passed in the first row appears nowhere in its packet. This
// builder takes its last arguments in the order QoS, retain, duplicate.
TEST_F(sender_test, publish_builder_lays_out_every_qos_flag_and_payload_case) {
    // Long enough to need a second length byte: 2 + 3 + 200 = 205, which is 1 * 128 + 77. The low
    // seven bits go first with the continuation bit set, 77 + 128 = 0xCD, followed by 0x01.
    const bytes long_payload(200, 'z');
    run_rows({
        {"qos 0 with payload",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 9, "a/b", 2, "hi", 0, 0, 0); },
         {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'},
         ""},
        {"qos 0 without payload",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 9, "a/b", 0, nullptr, 0, 0, 0); },
         {0x30, 0x05, 0x00, 0x03, 'a', '/', 'b'},
         ""},
        {"qos 1 with payload",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 0x1234, "a/b", 2, "hi", 1, 0, 0); },
         {0x32, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34, 'h', 'i'},
         ""},
        {"qos 1 without payload",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 0x1234, "a/b", 0, nullptr, 1, 0, 0); },
         {0x32, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34},
         ""},
        {"qos 2 retained duplicate",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 7, "a/b", 1, "x", 2, 1, 1); },
         {0x3D, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x07, 'x'},
         ""},
        {"qos 2 without payload",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 7, "a/b", 0, nullptr, 2, 0, 0); },
         {0x34, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x07},
         ""},
        {"retain only",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 7, "t", 0, nullptr, 0, 1, 0); },
         {0x31, 0x03, 0x00, 0x01, 't'},
         ""},
        {"two length bytes",
         [&](client_context *c) {
             return _kestrelix_send_real_publish(&c->core, 7, "a/b", 200, long_payload.data(), 0, 0, 0);
         },
         cat({{0x30, 0xCD, 0x01, 0x00, 0x03, 'a', '/', 'b'}, long_payload}), ""},
    });
}

// The duplicate flag adds 0x08 to the first byte, so 0x62 becomes 0x6A and 0x82 becomes 0x8A.
// Message ids go out high byte first. The rows that pass null for the id still get one in the
// packet: from a zeroed counter the first id is 1.
TEST_F(sender_test, connection_level_builders_write_exact_bytes) {
    run_rows({
        {"PUBREL",
         [](client_context *c) { return _kestrelix_send_command_with_mid(&c->core, 0x62, 7, 0); },
         {0x62, 0x02, 0x00, 0x07},
         ""},
        {"PUBREL duplicate",
         [](client_context *c) { return _kestrelix_send_command_with_mid(&c->core, 0x62, 7, 1); },
         {0x6A, 0x02, 0x00, 0x07},
         ""},
        {"UNSUBACK",
         [](client_context *c) { return _kestrelix_send_command_with_mid(&c->core, 0xB0, 0xABCD, 0); },
         {0xB0, 0x02, 0xAB, 0xCD},
         ""},
        {"PINGREQ", [](client_context *c) { return _kestrelix_send_simple_command(&c->core, 0xC0); }, {0xC0, 0x00}, ""},
        {"DISCONNECT", [](client_context *c) { return _kestrelix_send_disconnect(&c->core); }, {0xE0, 0x00}, ""},
        {"SUBSCRIBE",
         [](client_context *c) {
             // The counter holds the last id used, so the next request gets 9 + 1 = 10, both in
             // the packet and through the pointer.
             c->core.mid_counter = 9;
             std::uint16_t mid = 0;
             const int rc = _kestrelix_send_subscribe(&c->core, &mid, 0, "a/#", 1);
             EXPECT_EQ(mid, 10);
             return rc;
         },
         {0x82, 0x08, 0x00, 0x0A, 0x00, 0x03, 'a', '/', '#', 0x01},
         ""},
        {"SUBSCRIBE duplicate without a place for the mid",
         [](client_context *c) { return _kestrelix_send_subscribe(&c->core, nullptr, 1, "t", 2); },
         {0x8A, 0x06, 0x00, 0x01, 0x00, 0x01, 't', 0x02},
         ""},
        {"UNSUBSCRIBE",
         [](client_context *c) {
             // At the top of the 16-bit range the next id is 1. Zero is skipped because MQTT does
             // not allow it as a message id.
             c->core.mid_counter = 65535;
             std::uint16_t mid = 0;
             const int rc = _kestrelix_send_unsubscribe(&c->core, &mid, 0, "a/#");
             EXPECT_EQ(mid, 1);
             return rc;
         },
         {0xA2, 0x07, 0x00, 0x01, 0x00, 0x03, 'a', '/', '#'},
         ""},
        {"UNSUBSCRIBE duplicate",
         [](client_context *c) { return _kestrelix_send_unsubscribe(&c->core, nullptr, 1, "t"); },
         {0xAA, 0x05, 0x00, 0x01, 0x00, 0x01, 't'},
         ""},
    });
}

// The flag byte after the protocol level adds up 0x80 for a user name, 0x40 for a password, 0x20
// for a retained will, the will's QoS shifted left by three, 0x04 for a will and 0x02 for a clean
// session. The retained will at QoS 1 gives 0x20 + 0x08 + 0x04 = 0x2C. The fields follow in fixed
// order: id, will topic, will message, user name, password.
TEST_F(sender_test, connect_builder_flags_and_fields) {
    // Static, so the lambdas can use these arrays without capturing them, and writable because the
    // context's fields take non-const pointers.
    static char bye[] = "bye";
    static char will_topic[] = "w";
    static char user[] = "u";
    static char password[] = "p";
    run_rows({
        {"plain, clean session",
         [](client_context *c) {
             const int rc = _kestrelix_send_connect(&c->core, 60, 1);
             EXPECT_EQ(c->core.keepalive_secs, 60);
             return rc;
         },
         cat({{0x10, 0x10}, mqisdp, {0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}}), ""},
        {"will at qos 1, retained, no clean session",
         [](client_context *c) {
             // The will lives on this lambda's stack and the context only points to it, so the
             // pointer is cleared before returning; the context outlives the lambda.
             will_message will{will_topic, reinterpret_cast<std::uint8_t *>(bye), 3, 1, 1, nullptr, 0, 0, 0};
             c->core.will = &will;
             // The two keepalive bytes differ, so a swapped byte order would show in the packet.
             const int rc = _kestrelix_send_connect(&c->core, 0x0102, 0);
             c->core.will = nullptr;
             return rc;
         },
         cat({{0x10, 0x18},
              mqisdp,
              {0x2C, 0x01, 0x02, 0x00, 0x02, 'c', '1'},
              {0x00, 0x01, 'w'},
              {0x00, 0x03, 'b', 'y', 'e'}}),
         ""},
        {"will at qos 2 with an empty message",
         [](client_context *c) {
             // An empty will message is still written as a zero length, the final 0x00 0x00 of the
             // packet. The flags are 0x10 for QoS 2, 0x04 and 0x02, together 0x16.
             will_message will{will_topic, nullptr, 0, 2, 0, nullptr, 0, 0, 0};
             c->core.will = &will;
             const int rc = _kestrelix_send_connect(&c->core, 60, 1);
             c->core.will = nullptr;
             return rc;
         },
         cat({{0x10, 0x15}, mqisdp, {0x16, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}, {0x00, 0x01, 'w'}, {0x00, 0x00}}), ""},
        {"user and password",
         [](client_context *c) {
             c->core.user_name = user;
             c->core.user_password = password;
             return _kestrelix_send_connect(&c->core, 60, 1);
         },
         cat({{0x10, 0x16}, mqisdp, {0xC2, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}, {0x00, 0x01, 'u'}, {0x00, 0x01, 'p'}}),
         ""},
        {"user without password",
         [](client_context *c) {
             c->core.user_name = user;
             return _kestrelix_send_connect(&c->core, 60, 1);
         },
         cat({{0x10, 0x13}, mqisdp, {0x82, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}, {0x00, 0x01, 'u'}}), ""},
        {"password without user is neither flagged nor sent",
         [](client_context *c) {
             c->core.user_password = password;
             return _kestrelix_send_connect(&c->core, 60, 1);
         },
         cat({{0x10, 0x10}, mqisdp, {0x02, 0x00, 0x3C, 0x00, 0x02, 'c', '1'}}), ""},
        {"level 5, clean: an empty property block",
         [](client_context *c) { return _kestrelix_send_connect(&c->core, 60, 1, 5); },
         cat({{0x10, 0x0F}, mqtt5, {0x02, 0x00, 0x3C, 0x00, 0x00, 0x02, 'c', '1'}}), ""},
        {"level 5, clean, with a Receive Maximum",
         [](client_context *c) { return _kestrelix_send_connect(&c->core, 0, 1, 5, 0x0114); },
         cat({{0x10, 0x12}, mqtt5, {0x02, 0x00, 0x00, 0x03, 0x21, 0x01, 0x14, 0x00, 0x02, 'c', '1'}}), ""},
        {"level 5, kept session and a Receive Maximum",
         [](client_context *c) { return _kestrelix_send_connect(&c->core, 60, 0, 5, 20); },
         cat({{0x10, 0x17},
              mqtt5,
              {0x00, 0x00, 0x3C, 0x08, 0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0x21, 0x00, 0x14, 0x00, 0x02, 'c', '1'}}),
         ""},
    });
}

// These senders take the whole client context and log the client's id before the packet is built.
// Note that mqtt3_send_publish takes duplicate, QoS, retain and message id in that order, unlike
// the builder beneath it. A duplicate argument of 2 is reduced to one flag: it is logged as d1 and
// adds 0x08, giving 0x38.
TEST_F(sender_test, broker_senders_write_exact_bytes_and_one_debug_line) {
    const std::uint8_t granted[] = {0, 1, 2};
    run_rows({
        {"CONNACK",
         [](client_context *c) { return mqtt3_send_connack(c, 5); },
         {0x20, 0x02, 0x00, 0x05},
         "Sending CONNACK to c1 (5)"},
        {"CONNACK before the id is known",
         [](client_context *c) {
             // Removes the id that run_rows has set; the log line then shows a placeholder instead
             // of reading a null string.
             c->core.id = nullptr;
             return mqtt3_send_connack(c, 2);
         },
         {0x20, 0x02, 0x00, 0x02},
         "Sending CONNACK to <unset> (2)"},
        {"SUBACK with nothing granted",
         [](client_context *c) { return mqtt3_send_suback(c, 10, 0, nullptr); },
         {0x90, 0x02, 0x00, 0x0A},
         "Sending SUBACK to c1"},
        {"SUBACK with three granted",
         [&](client_context *c) { return mqtt3_send_suback(c, 10, 3, granted); },
         {0x90, 0x05, 0x00, 0x0A, 0x00, 0x01, 0x02},
         "Sending SUBACK to c1"},
        {"PUBACK",
         [](client_context *c) { return mqtt3_send_puback(c, 0x0102); },
         {0x40, 0x02, 0x01, 0x02},
         "Sending PUBACK to c1 (Mid: 258)"},
        {"PUBREC",
         [](client_context *c) { return mqtt3_send_pubrec(c, 3); },
         {0x50, 0x02, 0x00, 0x03},
         "Sending PUBREC to c1 (Mid: 3)"},
        {"PUBREL",
         [](client_context *c) { return mqtt3_send_pubrel(c, 3, 0); },
         {0x62, 0x02, 0x00, 0x03},
         "Sending PUBREL to c1 (Mid: 3)"},
        {"PUBREL duplicate",
         [](client_context *c) { return mqtt3_send_pubrel(c, 3, 1); },
         {0x6A, 0x02, 0x00, 0x03},
         "Sending PUBREL to c1 (Mid: 3)"},
        {"PUBCOMP",
         [](client_context *c) { return mqtt3_send_pubcomp(c, 65535); },
         {0x70, 0x02, 0xFF, 0xFF},
         "Sending PUBCOMP to c1 (Mid: 65535)"},
        {"PINGREQ", [](client_context *c) { return mqtt3_send_pingreq(c); }, {0xC0, 0x00}, "Sending PINGREQ to c1"},
        {"PINGRESP", [](client_context *c) { return mqtt3_send_pingresp(c); }, {0xD0, 0x00}, "Sending PINGRESP to c1"},
        {"PUBLISH",
         [](client_context *c) { return mqtt3_send_publish(c, 0, 1, 1, 5, "a/b", 2, "hi"); },
         {0x33, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x05, 'h', 'i'},
         "Sending PUBLISH to c1 (d0, q1, r1, m5, 'a/b', ... (2 bytes))"},
        {"PUBLISH with any non-zero duplicate flag",
         [](client_context *c) { return mqtt3_send_publish(c, 2, 0, 0, 0, "t", 0, nullptr); },
         {0x38, 0x03, 0x00, 0x01, 't'},
         "Sending PUBLISH to c1 (d1, q0, r0, m0, 't', ... (0 bytes))"},
    });
}

// The topic is cut by the length of the listener's mount point, three characters here, without
// comparing the text, so "xy/ab" also goes out as "ab". If no character would remain, the call
// still returns success but queues and logs nothing. Both publish entry points have to follow the
// same rule.
TEST_F(sender_test, publish_drops_the_mount_point_length_from_the_topic) {
    static char mount[] = "mp/";
    broker_listener listener{};
    listener.mount_point = mount;
    broker_listener unmounted{};
    struct mount_row {
        const char *name;
        broker_listener *listener;
        const char *topic;
        const char *sent;  // null: nothing goes out
    };
    const mount_row rows[] = {
        {"prefix dropped", &listener, "mp/ab", "ab"},
        {"characters dropped uncompared", &listener, "xy/ab", "ab"},
        {"one character left", &listener, "mp/a", "a"},
        {"topic as long as the mount point", &listener, "mp/", nullptr},
        {"topic shorter than the mount point", &listener, "mp", nullptr},
        {"listener without mount point", &unmounted, "mp/ab", "mp/ab"},
        {"no listener", nullptr, "mp/ab", "mp/ab"},
    };
    // A stored message brings its topic's length along: the same topic has to go out.
    const auto from_text = [](client_context *c, const char *topic) {
        return mqtt3_send_publish(c, 0, 0, 0, 0, topic, 1, "p");
    };
    const auto from_store = [](client_context *c, const char *topic) {
        static char payload[] = "p";
        stored_message stored{};
        stored.topic = const_cast<char *>(topic);
        // The stored path gets the length of the full topic, mount point included, so the sender
        // has to shorten the length together with the text.
        stored.topic_length = static_cast<std::uint32_t>(std::strlen(topic));
        stored.payload = reinterpret_cast<std::uint8_t *>(payload);
        stored.payload_len = 1;
        return mqtt3_send_publish_stored(c, 0, 0, 0, 0, &stored, 0);
    };
    // The unary plus turns each lambda into a plain function pointer. Without it the two pairs
    // would have different types and could not share one initializer list.
    for (const auto &[how, send] : {std::pair{"text", +from_text}, std::pair{"stored", +from_store}}) {
        for (const mount_row &r : rows) {
            SCOPED_TRACE(std::string(how) + ": " + r.name);
            client_context context{};
            context.core.socket_fd = 1000;
            context.listener = r.listener;
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(send(&context, r.topic), rc_success);
            const std::string log = ::testing::internal::GetCapturedStdout();
            const std::vector<bytes> packets = drain(&context.core);
            // By this point the capture is closed and the queue drained, so skipping to the next
            // row leaves nothing behind.
            if (!r.sent) {
                EXPECT_TRUE(packets.empty());
                EXPECT_EQ(log, "");
                continue;
            }
            // The remaining length is two length bytes, the topic and one payload byte, so n + 3:
            // "ab" gives 5. One byte is enough for it only while n + 3 stays below 128, which
            // these short topics do.
            const std::uint8_t n = static_cast<std::uint8_t>(std::strlen(r.sent));
            ASSERT_EQ(packets.size(), 1u);
            EXPECT_EQ(packets[0], cat({{0x30, static_cast<std::uint8_t>(n + 3), 0x00, n}, text(r.sent), {'p'}}));
            EXPECT_EQ(log,
                      std::string("Sending PUBLISH to <unset> (d0, q0, r0, m0, '") + r.sent + "', ... (1 bytes))\n");
        }
    }
}

// Each call has exactly one thing wrong: first the socket, then the topic, then the context
// itself. The checks come before the debug line, so even the log stays empty.
TEST_F(sender_test, publish_without_socket_or_topic_is_invalid_and_silent) {
    client_context context{};
    context.core.socket_fd = -1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(mqtt3_send_publish(&context, 0, 0, 0, 0, "t", 0, nullptr), rc_invalid);
    context.core.socket_fd = 1000;
    EXPECT_EQ(mqtt3_send_publish(&context, 0, 0, 0, 0, nullptr, 0, nullptr), rc_invalid);
    EXPECT_EQ(mqtt3_send_publish(nullptr, 0, 0, 0, 0, "t", 0, nullptr), rc_invalid);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(drain(&context.core).empty());
}

TEST_F(sender_test, a_string_at_the_16_bit_limit_goes_out_whole) {
    const std::string topic(65535, 't');
    client_context context{};
    // The builder is called directly, without an id or a socket being set, since PUBLISH needs
    // neither at this level.
    ASSERT_EQ(_kestrelix_send_real_publish(&context.core, 0, topic.c_str(), 0, nullptr, 0, 0, 0), rc_success);
    const std::vector<bytes> packets = drain(&context.core);
    // Two length bytes and 65535 characters make 65537 = 4 * 16384 + 0 * 128 + 1. That takes three
    // length bytes, so the topic begins at offset 6.
    ASSERT_EQ(packets.size(), 1u);
    // Remaining length 65537: 0x81 0x80 0x04; then the length field 0xFFFF.
    EXPECT_EQ(bytes(packets[0].begin(), packets[0].begin() + 6), (bytes{0x30, 0x81, 0x80, 0x04, 0xFF, 0xFF}));
    EXPECT_EQ(packets[0].size(), 6u + 65535u);
}

TEST_F(sender_test, oversized_strings_and_bodies_are_refused_and_nothing_is_queued) {
    // One character more than a 16-bit length field can express.
    static std::string too_long(65536, 'x');
    // A single byte stands behind payload lengths of up to 4 GB, so the builders must refuse on
    // the length alone, before they copy anything.
    static std::uint8_t dummy[1] = {0};
    struct refuse_row {
        const char *name;
        std::function<int(client_context *)> send;
    };
    // The two wrapping rows need the size check done without 32-bit overflow. A payload of
    // 0xFFFFFFFF plus 2 + 1 for the topic and 2 for the id would wrap to 4, and 0xFFFFFFFE granted
    // codes plus 2 for the id would wrap to 0; either would then pass as a tiny body.
    const refuse_row rows[] = {
        {"publish topic",
         [](client_context *c) {
             return _kestrelix_send_real_publish(&c->core, 1, too_long.c_str(), 0, nullptr, 1, 0, 0);
         }},
        {"broker publish topic",
         [](client_context *c) { return mqtt3_send_publish(c, 0, 0, 0, 0, too_long.c_str(), 0, nullptr); }},
        {"payload one past the largest body",
         [](client_context *c) {
             // 268435455 is the largest remaining length MQTT can encode. The topic "t" takes 3
             // bytes of it, so 268435452 payload bytes would still fit and one more does not.
             return _kestrelix_send_real_publish(&c->core, 1, "t", 268435455 - 3 + 1, dummy, 0, 0, 0);
         }},
        {"payload whose body sum would wrap 32 bits",
         [](client_context *c) { return _kestrelix_send_real_publish(&c->core, 1, "t", 0xFFFFFFFF, dummy, 1, 0, 0); }},
        {"suback count whose body sum would wrap 32 bits",
         [](client_context *c) { return mqtt3_send_suback(c, 1, 0xFFFFFFFE, dummy); }},
        {"subscribe topic",
         [](client_context *c) { return _kestrelix_send_subscribe(&c->core, nullptr, 0, too_long.c_str(), 0); }},
        {"unsubscribe topic",
         [](client_context *c) { return _kestrelix_send_unsubscribe(&c->core, nullptr, 0, too_long.c_str()); }},
        {"connect id",
         [](client_context *c) {
             c->core.id = too_long.data();
             return _kestrelix_send_connect(&c->core, 60, 1);
         }},
        {"connect will topic",
         [](client_context *c) {
             will_message will{too_long.data(), nullptr, 0, 0, 0, nullptr, 0, 0, 0};
             c->core.will = &will;
             const int rc = _kestrelix_send_connect(&c->core, 60, 1);
             c->core.will = nullptr;
             return rc;
         }},
        {"connect will message",
         [](client_context *c) {
             static char topic[] = "w";
             will_message will{topic, reinterpret_cast<std::uint8_t *>(too_long.data()), 65536, 0, 0, nullptr, 0, 0, 0};
             c->core.will = &will;
             const int rc = _kestrelix_send_connect(&c->core, 60, 1);
             c->core.will = nullptr;
             return rc;
         }},
        {"connect user name",
         [](client_context *c) {
             c->core.user_name = too_long.data();
             return _kestrelix_send_connect(&c->core, 60, 1);
         }},
        {"connect password",
         [](client_context *c) {
             // The user name is needed to reach the password check: a password alone is left out
             // of the packet, and the call would succeed.
             static char user[] = "u";
             c->core.user_name = user;
             c->core.user_password = too_long.data();
             return _kestrelix_send_connect(&c->core, 60, 1);
         }},
    };
    for (const refuse_row &r : rows) {
        SCOPED_TRACE(r.name);
        client_context context{};
        context.core.socket_fd = 1000;
        char id[] = "c1";
        context.core.id = id;
        ::testing::internal::CaptureStdout();
        // An EXPECT, so that the capture is closed on the next line even when a row fails.
        EXPECT_EQ(r.send(&context), rc_payload_size);
        (void)::testing::internal::GetCapturedStdout();  // the debug line is written before building
        EXPECT_EQ(context.core.outgoing_queue, nullptr);
        EXPECT_EQ(context.core.outgoing_tail, nullptr);
        // Ids are to be taken only once a request has passed its size checks, so a refusal leaves
        // no gap in the sequence.
        EXPECT_EQ(context.core.mid_counter, 0) << "a refused request used up a message id";
        EXPECT_EQ(context.core.keepalive_secs, 0) << "a refused CONNECT stored its keepalive";
    }
}

TEST_F(sender_test, packets_queue_behind_each_other_in_call_order) {
    client_context context{};
    context.core.socket_fd = 1000;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(mqtt3_send_connack(&context, 0), rc_success);
    ASSERT_EQ(mqtt3_send_puback(&context, 1), rc_success);
    ASSERT_EQ(mqtt3_send_pingresp(&context), rc_success);
    (void)::testing::internal::GetCapturedStdout();
    // Three successful sends make the two next steps valid; the ASSERTs above guarantee that. The
    // tail must be the third packet.
    EXPECT_EQ(context.core.outgoing_tail, context.core.outgoing_queue->next->next);
    const std::vector<bytes> packets = drain(&context.core);
    EXPECT_EQ(packets, (std::vector<bytes>{{0x20, 0x02, 0x00, 0x00}, {0x40, 0x02, 0x00, 0x01}, {0xD0, 0x00}}));
}

// Uses plain TEST, so neither the log redirection nor the memory comparison applies. The expected
// text follows the wording of glibc's assert, and the test needs assertions compiled in, that is,
// no NDEBUG. Each statement runs in a child process, so the abort does not end the test program.
TEST(send_krex_death, builders_stop_on_a_missing_core_or_topic) {
    connection_core core{};
    EXPECT_DEATH((void)_kestrelix_send_simple_command(nullptr, 0xC0), "Assertion `core' failed.");
    EXPECT_DEATH((void)_kestrelix_send_real_publish(&core, 0, nullptr, 0, nullptr, 0, 0, 0),
                 "Assertion `topic' failed.");
    // The zeroed core has no id, and CONNECT asserts on that instead of sending an empty one.
    EXPECT_DEATH((void)_kestrelix_send_connect(&core, 60, 1), "Assertion `core->id' failed.");
}

}  // namespace
