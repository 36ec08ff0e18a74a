// Records and codes shared by the connection library and the broker: one packet,
// one connection's core, a will, the result codes and the packet types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <type_traits>
#include <utility>

#include <unistd.h>

// Results of every fallible operation. The value 1 also stands for a closed peer
// or a failed socket in the pumps and handlers.
enum : int {
    rc_success = 0,
    rc_nomem = 1,
    rc_protocol = 2,
    rc_invalid = 3,
    rc_payload_size = 9,
    rc_auth = 11,
    rc_acl_denied = 12,
    rc_syscall = 13,
};

// Packet types as they stand in the high four bits of the first byte.
enum : std::uint8_t {
    pkt_connect = 0x10,
    pkt_connack = 0x20,
    pkt_publish = 0x30,
    pkt_puback = 0x40,
    pkt_pubrec = 0x50,
    pkt_pubrel = 0x60,
    pkt_pubcomp = 0x70,
    pkt_subscribe = 0x80,
    pkt_suback = 0x90,
    pkt_unsubscribe = 0xA0,
    pkt_unsuback = 0xB0,
    pkt_pingreq = 0xC0,
    pkt_pingresp = 0xD0,
    pkt_disconnect = 0xE0,
};

enum connection_state : std::int32_t {
    conn_new = 0,
    conn_active = 1,
    conn_closing = 2,
};

// Bytes shared by several holders: the payload of a stored message and every packet
// that sends it, so a large payload is in memory once however many receive it. The
// bytes follow the record in its block, from offset on; the last holder to let go
// frees the block.
struct shared_bytes {
    std::uint32_t refs;
    std::uint32_t length;
    std::uint32_t offset;  // where the bytes start behind the record: a received body
                           // that became a payload keeps the bytes in front of it
    std::uint8_t *data() { return reinterpret_cast<std::uint8_t *>(this + 1) + offset; }
    const std::uint8_t *data() const { return reinterpret_cast<const std::uint8_t *>(this + 1) + offset; }
};

// One packet being read (buffer holds the body, bounded by body_length) or
// written (buffer holds the whole packet, bounded by packet_length).
struct packet_buffer {
    std::uint8_t header;              // type and flags; 0 on the read side: nothing read yet
    std::uint8_t length_complete;     // read side: remaining length fully decoded
    std::uint8_t length_byte_count;   // remaining-length bytes decoded or encoded, 1 to 4
    std::uint32_t length_multiplier;  // read side: weight of the next length byte
    std::uint32_t body_length;        // the remaining length
    std::uint32_t packet_length;      // write side: 1 + length_byte_count + body_length
    std::uint32_t bytes_left;         // still to read or write
    std::uint32_t pos;                // offset into buffer
    std::uint8_t *buffer;             // owned; null when empty
    packet_buffer *next;              // link in a connection's outgoing queue
    std::uint32_t buffer_size;        // read side: bytes allocated so far; the body grows into it
    std::uint8_t buffer_inline;       // write side: buffer lives in the record's own block
    std::uint16_t run_packets;        // write side: the whole packets a run holds (buffer_size is
                                      // its room); 0 for a single packet
    shared_bytes *tail;               // write side: holds one ref; the packet's last tail->length
                                      // bytes, which buffer does not hold; null for most packets.
                                      // Read side: holds one ref on the block buffer points into,
                                      // when the body is gathered in a block of its own
};
static_assert(std::is_trivially_destructible_v<packet_buffer>);

// The memory a queued packet holds: its record and every byte it will write, a shared
// payload included, since the packet keeps that alive too. A run counts the bytes it
// holds, not the room it has left.
inline std::uint64_t kx_packet_footprint(const packet_buffer *packet) {
    return sizeof(packet_buffer) + std::uint64_t{packet->packet_length};
}

struct will_message {
    char *topic;                 // owned
    std::uint8_t *payload_data;  // owned, may be null
    std::int32_t payload_length;
    std::int32_t qos;
    std::uint8_t retain_flag;
    // Level 5: the will's forwarded properties, encoded as received (owned, may be null),
    // and its Message Expiry Interval when has_expiry is set.
    std::uint8_t *properties;
    std::uint32_t properties_len;
    std::uint32_t message_expiry;
    std::uint8_t has_expiry;
};

struct connection_transport;

// The part of a connection that the connection library works on. It stands first
// in the broker's client context, so a context pointer is also a core pointer.
struct connection_core {
    std::int32_t socket_fd;           // -1 without a connection
    char *peer_address;               // owned; numeric text of the peer, null without a socket
    char *id;                         // owned; null until CONNECT or the bridge sets it
    char *user_name;                  // owned
    char *user_password;              // owned
    std::uint16_t keepalive_secs;     // 0: no keepalive
    std::uint8_t clean_session_flag;  // the session ends with the connection
    connection_state conn_state;
    std::int64_t last_inbound;              // kx_clock_ms() when the last complete packet was read
    std::int64_t last_outbound;             // kx_clock_ms() when the last packet was completely written
    std::uint16_t mid_counter;              // the last message identifier handed out
    std::uint64_t mid_serial;               // identifiers handed out so far; never wraps
    packet_buffer incoming_packet;          // the packet being read
    packet_buffer *outgoing_queue;          // owned, written head first
    packet_buffer *outgoing_tail;           // borrowed: last packet of outgoing_queue, so appends need no walk
    std::uint64_t outgoing_bytes;           // what the packets of outgoing_queue hold, each kx_packet_footprint
    will_message *will;                     // owned, may be null
    const connection_transport *transport;  // borrowed, static; null: plain TCP on socket_fd
    void *transport_state;                  // owned by the transport, freed by its close; null for TCP
    std::uint8_t input_held;                // the transport holds read bytes that the socket will not announce again
};
static_assert(std::is_standard_layout_v<connection_core>);
static_assert(std::is_trivially_destructible_v<connection_core>);

// Internal consistency checks: on in every build, never fed by peer input.
[[noreturn]] void kx_assert_fail(const char *expr, const char *file, const char *func) noexcept;
#define KX_ASSERT(expr) (static_cast<bool>(expr) ? void(0) : kx_assert_fail(#expr, __FILE__, __func__))

// Closes the descriptor on an early return; release() passes it on to a record.
class unique_fd {
    int fd_;

  public:
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
};
