// Field codec, the outgoing queue, socket reads, writes and close, and the
// outgoing TCP connect of bridges.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include "krex.h"

// Read primitives: bounded by body_length, advance pos on success, change nothing
// on failure (but for read_string, see below).
[[nodiscard]] int _kestrelix_read_byte(packet_buffer *packet, std::uint8_t *byte);
[[nodiscard]] int _kestrelix_read_uint16(packet_buffer *packet, std::uint16_t *word);
// Reads a 16-bit length and that many bytes into a fresh, terminated heap string that
// the caller owns. When the length field reads but the bytes do not fit, rc_protocol
// with pos left just after the length field.
[[nodiscard]] int _kestrelix_read_string(packet_buffer *packet, char **str);
[[nodiscard]] int _kestrelix_read_bytes(packet_buffer *packet, void *bytes, std::uint32_t count);

// Write primitives: the builder sized the buffer exactly, so they only assert.
void _kestrelix_write_byte(packet_buffer *packet, std::uint8_t byte);
void _kestrelix_write_uint16(packet_buffer *packet, std::uint16_t word);
void _kestrelix_write_bytes(packet_buffer *packet, const void *bytes, std::uint32_t count);
void _kestrelix_write_string(packet_buffer *packet, const char *str, std::uint16_t length);

// Appends a fully written packet to the core's queue, taking ownership; nothing is
// written to the socket here. The append goes through outgoing_tail, so the head of
// outgoing_queue leaves only through kx_packet_dequeue or kx_packets_sent, which keep the tail (asserted
// here: a stale tail would point into a freed packet), outgoing_bytes and the total of
// every queue exact.
void _kestrelix_packet_queue(connection_core *core, packet_buffer *packet);
// Small packets bound for one connection go side by side into runs, queued records
// whose block holds many whole packets: a fan-out of small messages then costs one
// allocation for dozens of deliveries, and the writer finds their bytes in one piece.
// The largest packet a run takes.
inline constexpr std::uint32_t kx_run_piece_limit = 256;
// Where to write the length bytes of one whole packet, at most kx_run_piece_limit: the
// end of the run at the tail of the core's queue, or of a new run queued there. The
// bytes count as queued at once. Null when out of memory.
[[nodiscard]] std::uint8_t *kx_run_take(connection_core *core, std::uint32_t length);
// Unlinks the head of the core's queue and hands it to the caller, who resets and frees
// it; null when the queue is empty.
[[nodiscard]] packet_buffer *kx_packet_dequeue(connection_core *core);
// What one write of the queue's head sent: the packets it finished, unlinked and
// chained by next for the caller to reset and free, and whether it stopped inside a
// packet, which keeps its place at the head with pos and bytes_left moved on.
struct packets_sent {
    packet_buffer *finished;  // owned by the caller; null when none
    std::uint32_t count;      // whole packets in finished, those of its runs each
    bool partial;             // the write ended inside the packet now at the head
};
// Takes written bytes, at most what the queue holds, off the head of the core's queue,
// with one update of the byte totals for all the packets they finish.
[[nodiscard]] packets_sent kx_packets_sent(connection_core *core, std::size_t written);
// What the packets waiting in every connection's queue hold, each kx_packet_footprint:
// the sum of all outgoing_bytes, kept as packets come and go.
std::uint64_t kx_bytes_queued();

// How a connection's bytes reach its socket. Everything above the transport (the
// pumps, the loop, the bridge) reads, writes and closes through these calls only, so a
// transport that frames (WebSockets) or encrypts (TLS) the stream slots in beneath
// them. Every call gets a core whose socket_fd is open.
struct connection_transport {
    const char *name;
    // Up to count bytes of the peer's stream, as read(2): 0 once the stream has ended,
    // -1 with errno set otherwise (EAGAIN: nothing to read now).
    ssize_t (*read)(connection_core *core, void *buffer, std::size_t count);
    // Takes bytes of the parts in order, as writev(2): how many it took, or -1 with
    // errno set (EAGAIN: none now). Bytes taken are the transport's: one that frames or
    // encrypts may hold some that are not on the socket yet, and says so by want_write.
    // A write that must wait for the peer's bytes (a TLS handshake) fails with EAGAIN;
    // the socket is always watched for reading, and every read is followed by a flush.
    // A write of no parts pushes what the transport holds.
    ssize_t (*writev)(connection_core *core, const iovec *parts, int count);
    // Whether the transport itself holds bytes that wait for the socket to be writable.
    bool (*want_write)(const connection_core *core);
    // Ends the transport, frees its state and closes the socket; the result of close.
    int (*close)(connection_core *core);
    // Whether the transport holds bytes of the peer's stream that it read from the socket
    // already (a TLS record read whole), which no readiness of the socket announces; null
    // for a transport that never does.
    bool (*has_input)(const connection_core *core);
};

// The plain TCP transport, which a core without one of its own uses.
extern const connection_transport kx_tcp_transport;

inline const connection_transport *kx_transport_of(const connection_core *core) {
    return core->transport ? core->transport : &kx_tcp_transport;
}

ssize_t _kestrelix_net_read(connection_core *core, void *buffer, std::size_t count);
// Reads into the first part, then on into the second, in one call where the transport
// can (plain TCP); any other transport fills the first part only. As read(2).
ssize_t _kestrelix_net_read_two(connection_core *core, const iovec parts[2]);
ssize_t _kestrelix_net_write(connection_core *core, const void *buffer, std::size_t count);
// A gathered write through the core's transport.
ssize_t _kestrelix_net_writev(connection_core *core, const iovec *parts, int count);
// Whether the core's transport holds bytes of its own that wait for the socket.
bool _kestrelix_net_want_write(const connection_core *core);
// Whether the core's transport holds read bytes that the socket will not announce.
bool _kestrelix_net_has_input(const connection_core *core);

// 0 when there was no socket, else the result of the transport's close; socket_fd
// becomes -1 and the core is back on plain TCP.
int _kestrelix_socket_close(connection_core *core);
// How many connection sockets have been closed so far, so that a loop can tell
// cheaply whether any connection ended since it last looked.
std::uint64_t kx_sockets_closed();

// Opens a non-blocking TCP connection to host:port into core->socket_fd. Each address
// gets a few seconds to answer, so a silent peer cannot stall the broker for long.
// rc_invalid on bad arguments, rc_syscall when the lookup or every connect fails.
[[nodiscard]] int _kestrelix_tcp_connect(connection_core *core, const char *host, std::uint16_t port);

struct sockaddr;
// Starts a non-blocking TCP connect to the address. 0 with *sock set when the connect
// completed or is under way (*in_progress tells which); else the errno value that
// explains the failure, with nothing left open.
[[nodiscard]] int kx_tcp_connect_begin(const sockaddr *address, unsigned address_length, int *sock, bool *in_progress);
// The outcome of a connect under way on sock: 0 once connected, EINPROGRESS while it
// still waits, else the errno value of its failure.
[[nodiscard]] int kx_tcp_connect_result(int sock);
