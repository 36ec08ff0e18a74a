// Field codec, the outgoing queue, socket reads, writes and close, and the outgoing
// TCP connect of bridges.
//
// The outgoing queue keeps a tail pointer so that an append needs no walk. Packets
// enter only through _kestrelix_packet_queue and leave only through kx_packet_dequeue
// (the context clean-up) or kx_packets_sent (the write pump), which keep the tail, each core's
// outgoing_bytes and the process's total of them exact.
#include "net_krex.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "memory.h"

// A bridge whose remote broker drops our SYNs must not hold up the single thread
// for the minutes a kernel would keep retrying.
static constexpr int tcp_connect_timeout_ms = 3000;

void kx_assert_fail(const char *expr, const char *file, const char *func) noexcept {
    std::fprintf(stderr, "kestrelix: %s: %s: Assertion `%s' failed.\n", file, func, expr);
    std::fflush(stderr);
    std::abort();
}

// True when count more body bytes lie between pos and body_length; written so that
// no sum can wrap.
static bool body_holds(const packet_buffer *packet, std::uint32_t count) {
    return packet->pos <= packet->body_length && count <= packet->body_length - packet->pos;
}

int _kestrelix_read_byte(packet_buffer *packet, std::uint8_t *byte) {
    KX_ASSERT(packet);
    if (!body_holds(packet, 1)) return rc_protocol;
    *byte = packet->buffer[packet->pos];
    packet->pos++;
    return rc_success;
}

int _kestrelix_read_uint16(packet_buffer *packet, std::uint16_t *word) {
    KX_ASSERT(packet);
    if (!body_holds(packet, 2)) return rc_protocol;
    const std::uint8_t msb = packet->buffer[packet->pos];
    const std::uint8_t lsb = packet->buffer[packet->pos + 1];
    *word = static_cast<std::uint16_t>((msb << 8) | lsb);
    packet->pos += 2;
    return rc_success;
}

int _kestrelix_read_string(packet_buffer *packet, char **str) {
    KX_ASSERT(packet);
    std::uint16_t length;
    const int rc = _kestrelix_read_uint16(packet, &length);
    if (rc != rc_success) return rc;
    if (!body_holds(packet, length)) return rc_protocol;
    auto *text = static_cast<char *>(mqtt3_mem_calloc(std::size_t{length} + 1, 1));
    if (!text) return rc_nomem;
    if (length > 0) std::memcpy(text, packet->buffer + packet->pos, length);
    packet->pos += length;
    *str = text;
    return rc_success;
}

int _kestrelix_read_bytes(packet_buffer *packet, void *bytes, std::uint32_t count) {
    KX_ASSERT(packet);
    if (!body_holds(packet, count)) return rc_protocol;
    if (count > 0) std::memcpy(bytes, packet->buffer + packet->pos, count);
    packet->pos += count;
    return rc_success;
}

void _kestrelix_write_byte(packet_buffer *packet, std::uint8_t byte) {
    KX_ASSERT(packet);
    // The assertion's text is part of what the process prints, so it keeps its spacing.
    // clang-format off
    KX_ASSERT(packet->pos+1 <= packet->packet_length);
    // clang-format on
    packet->buffer[packet->pos] = byte;
    packet->pos++;
}

void _kestrelix_write_uint16(packet_buffer *packet, std::uint16_t word) {
    _kestrelix_write_byte(packet, static_cast<std::uint8_t>(word >> 8));
    _kestrelix_write_byte(packet, static_cast<std::uint8_t>(word & 0xFF));
}

void _kestrelix_write_bytes(packet_buffer *packet, const void *bytes, std::uint32_t count) {
    KX_ASSERT(packet);
    // The first check keeps the sum of the second from wrapping.
    KX_ASSERT(count <= packet->packet_length);
    // clang-format off
    KX_ASSERT(packet->pos+count <= packet->packet_length);
    // clang-format on
    if (count == 0) return;  // an empty run may come with a null pointer
    std::memcpy(packet->buffer + packet->pos, bytes, count);
    packet->pos += count;
}

void _kestrelix_write_string(packet_buffer *packet, const char *str, std::uint16_t length) {
    _kestrelix_write_uint16(packet, length);
    _kestrelix_write_bytes(packet, str, length);
}

// Owned by the queue and dequeue below; the sum of every core's outgoing_bytes.
static std::uint64_t bytes_queued = 0;

void _kestrelix_packet_queue(connection_core *core, packet_buffer *packet) {
    KX_ASSERT(core);
    KX_ASSERT(packet);
    // A head popped without clearing the tail would make this append write into a freed packet.
    KX_ASSERT((core->outgoing_queue == nullptr) == (core->outgoing_tail == nullptr));
    packet->pos = 0;
    packet->bytes_left = packet->packet_length;
    packet->next = nullptr;
    if (core->outgoing_tail) {
        core->outgoing_tail->next = packet;
    } else {
        core->outgoing_queue = packet;
    }
    core->outgoing_tail = packet;
    const std::uint64_t footprint = kx_packet_footprint(packet);
    core->outgoing_bytes += footprint;
    bytes_queued += footprint;
}

// A run's record and its room are one block: the first of a row of runs this small, so
// that small packets between other ones waste little, and each next one twice the
// size of the run it follows (or of what the piece needs), up to the largest.
static constexpr std::size_t run_block_first = 256;
static constexpr std::size_t run_block_most = 8192;
static_assert(run_block_most - sizeof(packet_buffer) >= kx_run_piece_limit);

std::uint8_t *kx_run_take(connection_core *core, std::uint32_t length) {
    KX_ASSERT(core);
    KX_ASSERT(length > 0 && length <= kx_run_piece_limit);
    packet_buffer *run = core->outgoing_tail;
    const bool follows_run = run && run->run_packets != 0;
    if (!follows_run || run->run_packets == UINT16_MAX || run->buffer_size - run->packet_length < length) {
        std::size_t block = follows_run ? 2 * (sizeof(packet_buffer) + run->buffer_size) : run_block_first;
        while (block - sizeof(packet_buffer) < length)
            block *= 2;
        block = std::min(run_block_most, block);
        run = static_cast<packet_buffer *>(mqtt3_mem_malloc(block));
        if (!run) return nullptr;
        *run = packet_buffer{};
        run->buffer = reinterpret_cast<std::uint8_t *>(run + 1);
        run->buffer_inline = 1;
        run->buffer_size = static_cast<std::uint32_t>(block - sizeof(packet_buffer));
        _kestrelix_packet_queue(core, run);  // counts the record; its bytes come below
    }
    std::uint8_t *at = run->buffer + run->packet_length;
    run->packet_length += length;
    run->bytes_left += length;
    run->run_packets++;
    core->outgoing_bytes += length;
    bytes_queued += length;
    return at;
}

packet_buffer *kx_packet_dequeue(connection_core *core) {
    KX_ASSERT(core);
    packet_buffer *packet = core->outgoing_queue;
    if (!packet) return nullptr;
    core->outgoing_queue = packet->next;
    if (!core->outgoing_queue) core->outgoing_tail = nullptr;
    const std::uint64_t footprint = kx_packet_footprint(packet);
    KX_ASSERT(core->outgoing_bytes >= footprint && bytes_queued >= footprint);
    core->outgoing_bytes -= footprint;
    bytes_queued -= footprint;
    packet->next = nullptr;
    return packet;
}

packets_sent kx_packets_sent(connection_core *core, std::size_t written) {
    KX_ASSERT(core);
    packets_sent sent{core->outgoing_queue, 0, false};
    packet_buffer *last = nullptr;
    packet_buffer *packet = core->outgoing_queue;
    std::uint64_t footprint = 0;
    while (written > 0) {
        KX_ASSERT(packet);  // no write sends more than was queued
        if (written < packet->bytes_left) {
            packet->bytes_left -= static_cast<std::uint32_t>(written);
            packet->pos += static_cast<std::uint32_t>(written);
            sent.partial = true;
            break;
        }
        written -= packet->bytes_left;
        footprint += kx_packet_footprint(packet);
        sent.count += packet->run_packets ? packet->run_packets : 1;
        last = packet;
        packet = packet->next;
    }
    if (!last) {
        sent.finished = nullptr;
        return sent;
    }
    core->outgoing_queue = packet;
    if (!packet) core->outgoing_tail = nullptr;
    last->next = nullptr;
    KX_ASSERT(core->outgoing_bytes >= footprint && bytes_queued >= footprint);
    core->outgoing_bytes -= footprint;
    bytes_queued -= footprint;
    return sent;
}

std::uint64_t kx_bytes_queued() { return bytes_queued; }

static ssize_t tcp_read(connection_core *core, void *buffer, std::size_t count) {
    return read(core->socket_fd, buffer, count);
}

static ssize_t tcp_writev(connection_core *core, const iovec *parts, int count) {
    return writev(core->socket_fd, parts, count);
}

static bool tcp_want_write(const connection_core *) { return false; }  // the kernel holds what it took

static int tcp_close(connection_core *core) { return close(core->socket_fd); }

const connection_transport kx_tcp_transport = {"tcp", tcp_read, tcp_writev, tcp_want_write, tcp_close, nullptr};

ssize_t _kestrelix_net_read(connection_core *core, void *buffer, std::size_t count) {
    KX_ASSERT(core);
    return kx_transport_of(core)->read(core, buffer, count);
}

ssize_t _kestrelix_net_read_two(connection_core *core, const iovec parts[2]) {
    KX_ASSERT(core);
    if (!core->transport || core->transport == &kx_tcp_transport) return readv(core->socket_fd, parts, 2);
    return core->transport->read(core, parts[0].iov_base, parts[0].iov_len);
}

ssize_t _kestrelix_net_write(connection_core *core, const void *buffer, std::size_t count) {
    KX_ASSERT(core);
    const iovec part{const_cast<void *>(buffer), count};
    return kx_transport_of(core)->writev(core, &part, 1);
}

ssize_t _kestrelix_net_writev(connection_core *core, const iovec *parts, int count) {
    KX_ASSERT(core);
    return kx_transport_of(core)->writev(core, parts, count);
}

bool _kestrelix_net_want_write(const connection_core *core) {
    KX_ASSERT(core);
    return core->socket_fd != -1 && kx_transport_of(core)->want_write(core);
}

bool _kestrelix_net_has_input(const connection_core *core) {
    KX_ASSERT(core);
    const connection_transport *transport = kx_transport_of(core);
    return core->socket_fd != -1 && transport->has_input && transport->has_input(core);
}

// Owned by the close below; read by the loop to tell whether any connection ended.
static std::uint64_t sockets_closed = 0;

int _kestrelix_socket_close(connection_core *core) {
    KX_ASSERT(core);
    if (core->socket_fd == -1) return 0;
    const int rc = kx_transport_of(core)->close(core);
    KX_ASSERT(!core->transport_state);  // a transport's close gives back what it held
    core->socket_fd = -1;
    core->transport = nullptr;
    sockets_closed++;
    return rc;
}

std::uint64_t kx_sockets_closed() { return sockets_closed; }

namespace {

// Frees the address list however the connect ends.
class addrinfo_list {
    addrinfo *list_ = nullptr;

  public:
    addrinfo_list() = default;
    addrinfo_list(const addrinfo_list &) = delete;
    addrinfo_list &operator=(const addrinfo_list &) = delete;
    ~addrinfo_list() {
        if (list_) freeaddrinfo(list_);
    }
    addrinfo **out() noexcept { return &list_; }
    addrinfo *get() const noexcept { return list_; }
};

}  // namespace

static bool set_nonblocking(int sock) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags == -1) return false;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Waits for a connect in progress to finish, at most tcp_connect_timeout_ms in all.
// 0 when connected, else the errno value that explains the failure.
static int await_connect(int sock) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(tcp_connect_timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return ETIMEDOUT;
        pollfd entry{sock, POLLOUT, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready == 0) return ETIMEDOUT;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return errno;
        return error;
    }
}

int _kestrelix_tcp_connect(connection_core *core, const char *host, std::uint16_t port) {
    if (!core || !host || port == 0) return rc_invalid;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo_list addresses;
    if (getaddrinfo(host, nullptr, &hints, addresses.out()) != 0) return rc_syscall;

    int last_error = EAFNOSUPPORT;  // stands when no address was of a usable family
    for (addrinfo *address = addresses.get(); address; address = address->ai_next) {
        if (address->ai_family == AF_INET) {
            reinterpret_cast<sockaddr_in *>(address->ai_addr)->sin_port = htons(port);
        } else if (address->ai_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 *>(address->ai_addr)->sin6_port = htons(port);
        } else {
            continue;
        }
        int fd = -1;
        bool in_progress = false;
        int error = kx_tcp_connect_begin(address->ai_addr, address->ai_addrlen, &fd, &in_progress);
        if (error != 0) {
            last_error = error;
            continue;
        }
        unique_fd sock(fd);
        if (in_progress) error = await_connect(sock.get());
        if (error != 0) {
            last_error = error;
            continue;
        }
        core->socket_fd = sock.release();
        core->transport = &kx_tcp_transport;
        return rc_success;
    }
    std::fprintf(stderr, "Error: %s\n", std::strerror(last_error));
    return rc_syscall;
}

int kx_tcp_connect_begin(const sockaddr *address, unsigned address_length, int *sock, bool *in_progress) {
    unique_fd fd(socket(address->sa_family, SOCK_STREAM, 0));
    if (fd.get() == -1) return errno;
    // Non-blocking from the start, so that the connect itself can be bounded in time.
    if (!set_nonblocking(fd.get())) return errno;
    *in_progress = false;
    if (connect(fd.get(), address, address_length) == -1) {
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        *in_progress = true;
    }
    *sock = fd.release();
    return 0;
}

int kx_tcp_connect_result(int sock) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return errno;
    if (error != 0) return error;
    // A socket still connecting has no error and no peer yet.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &peer_length) == -1) {
        return errno == ENOTCONN ? EINPROGRESS : errno;
    }
    return 0;
}
