// The broker's network side: listening sockets, accepting, the read pump that
// assembles packets and the write pump that drains each connection's queue.
#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "conf.h"
#include "context.h"
#include "database.h"
#include "journal.h"
#include "logging.h"
#include "loop.h"
#include "memory.h"
#include "metrics.h"
#include "net_krex.h"
#include "read_handle.h"
#include "transport.h"
#include "util_krex.h"

// The network side's own state, owned by this file: the traffic counters that the
// statistics read, the accept episode, and the read buffer the read pump shares
// between connections.
struct net_state {
    std::uint64_t bytes_received;
    std::uint64_t bytes_sent;
    std::uint32_t msgs_received;
    std::uint32_t msgs_sent;
    // Accepting that fails for want of descriptors is warned of once an episode, which
    // lasts until the listen queue has been emptied; meanwhile the loop stops watching
    // the listeners until a descriptor comes free.
    bool accept_starved;        // the last accept failed for want of descriptors
    bool accept_warned;         // this episode's warning is out
    std::uint8_t *read_buffer;  // owned; read_budget bytes, made by the first read
};
static net_state net = {0, 0, 0, 0, false, false, nullptr};

// A body is allocated in steps of this size as it arrives, so a peer that announces a
// huge packet and sends nothing holds no more than one step.
static constexpr std::uint32_t body_growth_step = 64 * 1024;

std::uint64_t mqtt3_stat_bytes_received() { return net.bytes_received; }
std::uint64_t mqtt3_stat_bytes_sent() { return net.bytes_sent; }
std::uint32_t mqtt3_stat_msgs_received() { return net.msgs_received; }
std::uint32_t mqtt3_stat_msgs_sent() { return net.msgs_sent; }

static bool set_nonblocking(int sock) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags == -1) return false;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) != -1;
}

int mqtt3_listener_open(broker_listener *listener) {
    if (!listener) return rc_invalid;
    // A listener whose certificates cannot be loaded must not open as a plain one.
    if (mqtt3_transport_listener_init(listener) != rc_success) return 1;
    char service[10];
    std::snprintf(service, sizeof(service), "%d", listener->port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (const int rc = getaddrinfo(listener->host, service, &hints, &addresses); rc != 0) {
        mqtt3_log_write(log_err, "Error: Unable to resolve listener address %s: %s.",
                        listener->host ? listener->host : "*", gai_strerror(rc));
        return -1;
    }

    listener->sock_count = 0;
    listener->socks = nullptr;
    int result = 0;
    for (addrinfo *address = addresses; address; address = address->ai_next) {
        if (address->ai_family == AF_INET) {
            mqtt3_log_write(log_info, "Opening ipv4 listen socket on port %d.",
                            ntohs(reinterpret_cast<sockaddr_in *>(address->ai_addr)->sin_port));
        } else if (address->ai_family == AF_INET6) {
            mqtt3_log_write(log_info, "Opening ipv6 listen socket on port %d.",
                            ntohs(reinterpret_cast<sockaddr_in6 *>(address->ai_addr)->sin6_port));
        } else {
            continue;
        }
        const int sock = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (sock == -1) {
            mqtt3_log_write(log_warning, "Warning: %s", std::strerror(errno));
            continue;
        }
        auto *socks = static_cast<int *>(
            mqtt3_mem_realloc(listener->socks, sizeof(int) * static_cast<std::size_t>(listener->sock_count + 1)));
        if (!socks) {
            mqtt3_log_write(log_err, "Error: Out of memory.");
            close(sock);
            result = 1;
            break;
        }
        listener->socks = socks;
        listener->socks[listener->sock_count++] = sock;

        const int one = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        (void)setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));  // fails harmlessly on IPv4
        if (!set_nonblocking(sock)) {
            close(sock);
            result = 1;
            break;
        }
        // A storm of connections waits in the kernel's queue rather than retrying its SYNs.
        if (bind(sock, address->ai_addr, address->ai_addrlen) == -1 || listen(sock, SOMAXCONN) == -1) {
            mqtt3_log_write(log_err, "Error: %s", std::strerror(errno));
            close(sock);
            result = 1;
            break;
        }
    }
    freeaddrinfo(addresses);
    if (result != 0) return result;
    return listener->sock_count > 0 ? 0 : 1;
}

void mqtt3_net_raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    // Each connection holds one descriptor: take all the system grants this process.
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    mqtt3_log_write(log_info, "Open files limit: %llu.", static_cast<unsigned long long>(limit.rlim_cur));
}

static broker_listener *listener_owning(broker_db *db, int listen_socket) {
    broker_config *config = db->config;
    for (int i = 0; i < config->listener_count; i++) {
        broker_listener *listener = &config->listeners[i];
        for (int j = 0; j < listener->sock_count; j++) {
            if (listener->socks[j] == listen_socket) return listener;
        }
    }
    return nullptr;
}

bool mqtt3_listener_starved() { return net.accept_starved; }

int mqtt3_listener_accept(broker_db *db, int listen_socket) {
    const int sock = accept(listen_socket, nullptr, nullptr);
    net.accept_starved = sock < 0 && (errno == EMFILE || errno == ENFILE);
    if (sock < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) net.accept_warned = false;
        if (net.accept_starved && !net.accept_warned) {
            net.accept_warned = true;
            mqtt3_log_write(log_warning,
                            "Warning: Unable to accept new connections: %s; waiting for a free descriptor.",
                            std::strerror(errno));
        }
        return -1;
    }
    if (!set_nonblocking(sock)) {
        close(sock);
        return -1;
    }
    // Small packets go out at once: acknowledgements and deliveries are latency-bound.
    const int one = 1;
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The metrics endpoint's connections are no clients: its module serves them.
    if (const broker_listener *owner = listener_owning(db, listen_socket); owner && owner->protocol == lp_http) {
        kx_metrics_accept(db, sock, owner);
        return sock;
    }
    client_context *context = mqtt3_context_new(sock);
    if (!context) {
        close(sock);
        return -1;
    }
    // Releasing a context that was never counted must leave every listener's count alone.
    auto release = [context] {
        context->listener = nullptr;
        // Never served: a refusal at max_connections is said once per episode, not per socket.
        context->end_cause = end_said;
        mqtt3_context_cleanup(nullptr, context, true);
    };
    broker_listener *listener = listener_owning(db, listen_socket);
    if (!listener) {
        release();
        return -1;
    }
    if (listener->max_connections > 0 && listener->client_count >= listener->max_connections) {
        // Said once until the listener takes a connection again, so a flood of refused
        // attempts cannot flood the log.
        if (!listener->limit_logged) {
            mqtt3_log_write(log_notice, "Refusing connections on port %d: max_connections (%d) reached.",
                            listener->port, listener->max_connections);
            listener->limit_logged = true;
        }
        release();
        return -1;
    }
    listener->limit_logged = false;
    if (mqtt3_transport_attach(&context->core, listener, std::time(nullptr)) != rc_success) {
        release();
        return sock;
    }
    mqtt3_log_write(log_notice, "New connection from %s.", context->core.peer_address);
    const int slot = mqtt3_context_place(db, context);
    if (slot < 0) {
        release();
        return sock;
    }
    if (mqtt3_loop_watch(db, slot) != rc_success) {
        mqtt3_context_release_slot(db, slot);
        release();
        return sock;
    }
    context->listener = listener;
    listener->client_count++;
    return sock;
}

// Pieces a single writev takes at most: a packet is one piece, or two when its
// payload is a shared block.
static constexpr int writev_batch = 64;

// Small pieces bound for a plain TCP socket are copied side by side into one buffer
// and go to the kernel as a single piece: a fan-out queues thousands of packets of a
// few dozen bytes, and the kernel pays far more for each piece of a writev than a copy
// of its bytes costs here. The queue is untouched: what the socket took is counted off
// the packets as before, and whatever it did not take is gathered again next time.
static constexpr std::size_t gather_size = 64 * 1024;
static constexpr std::size_t gather_piece_limit = 512;
alignas(64) static std::uint8_t gathered[gather_size];

namespace {
// The pieces of one writev, with small ones gathered when gather is set.
struct write_batch {
    iovec parts[writev_batch];
    int count = 0;
    std::size_t used = 0;  // bytes of gathered taken
    bool gather;

    // The caller makes sure there is room: a piece left out would shift every byte
    // counted off the queue after it.
    void add(const std::uint8_t *bytes, std::size_t length) {
        if (gather && length <= gather_piece_limit && used + length <= gather_size) {
            std::uint8_t *to = gathered + used;
            std::memcpy(to, bytes, length);
            used += length;
            if (count > 0 && static_cast<std::uint8_t *>(parts[count - 1].iov_base) + parts[count - 1].iov_len == to) {
                parts[count - 1].iov_len += length;
                return;
            }
            KX_ASSERT(count < writev_batch);
            parts[count++] = {to, length};
            return;
        }
        KX_ASSERT(count < writev_batch);
        parts[count++] = {const_cast<std::uint8_t *>(bytes), length};
    }
};
}  // namespace

static int write_queue(client_context *context) {
    connection_core *core = &context->core;
    while (core->outgoing_queue) {
        write_batch batch;
        batch.gather = core->transport == nullptr;
        bool whole_queue = true;
        for (packet_buffer *packet = core->outgoing_queue; packet; packet = packet->next) {
            // Both pieces of a packet or neither, so that one always ends a batch whole.
            if (batch.count + 2 > writev_batch || batch.used + 2 * gather_piece_limit > gather_size) {
                whole_queue = false;
                break;
            }
            const std::uint32_t tail_length = packet->tail ? packet->tail->length : 0;
            const std::uint32_t head_length = packet->packet_length - tail_length;
            if (packet->pos < head_length) batch.add(packet->buffer + packet->pos, head_length - packet->pos);
            if (tail_length) {
                const std::uint32_t from = packet->pos > head_length ? packet->pos - head_length : 0;
                batch.add(packet->tail->data() + from, tail_length - from);
            }
        }
        iovec *parts = batch.parts;
        const int count = batch.count;
        const ssize_t written = _kestrelix_net_writev(core, parts, count);
        if (written <= 0) {
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return rc_success;
            if (written < 0 && errno == EINTR) continue;
            return 1;
        }
        net.bytes_sent += static_cast<std::uint64_t>(written);
        // Whole packets leave the queue; a partly written one resumes where it stopped.
        const packets_sent sent = kx_packets_sent(core, static_cast<std::size_t>(written));
        if (sent.count) {
            net.msgs_sent += sent.count;
            core->last_outbound = kx_clock_ms();
        }
        for (packet_buffer *packet = sent.finished; packet;) {
            packet_buffer *next = packet->next;
            _kestrelix_packet_reset(packet);
            mqtt3_mem_free(packet);
            packet = next;
        }
        if (sent.partial) return rc_success;  // the socket took no more
        if (whole_queue) return rc_success;
    }
    return rc_success;
}

int mqtt3_context_flush(client_context *context) {
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    if (context->attempt) return rc_success;  // still connecting: the queue waits for the connection
    // An answer whose records are not on disk yet waits for the pass's sync.
    if (context->journal_wait) {
        if (kx_journal_hold(context)) return rc_success;
        context->journal_wait = 0;
    }
    int rc = write_queue(context);
    // What the transport took but still holds goes out on a write of nothing.
    if (rc == rc_success && !context->core.outgoing_queue && _kestrelix_net_want_write(&context->core) &&
        _kestrelix_net_writev(&context->core, nullptr, 0) < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
        errno != EINTR) {
        rc = 1;
    }
    if (context->output_full) mqtt3_db_output_drained(context);
    return rc;
}

// All reads of a pass go through one buffer, and a packet that arrived whole in it
// is dispatched from there without a copy. One read a pass for each connection is
// the budget that keeps a flooding peer from starving the others.
// A read takes at most this much, so that the packets of one read stay in the cache
// while their deliveries are made.
static constexpr std::uint32_t read_budget = 64 * 1024;
// A connection that has been sending packets too large for that budget reads only this
// much into the shared buffer: enough for the start of its next packet, whose rest
// then goes straight into the packet's own block, which the store keeps as the payload.
static constexpr std::uint32_t large_first_read = 16 * 1024;
// The rest of a packet under way at least this long is read into its own block rather
// than through the shared buffer.
static constexpr std::uint32_t direct_rest = 16 * 1024;

// The size a connection's last packet proved it sends, rounded up to a power of two:
// its next large packet may have a block that large at once, so that its rest goes in
// with one read, wherever it stands. The peer has just sent more than half of that, so
// it holds less than twice what it sent, as a packet that grows does.
static std::uint32_t proven_size(const client_context *context) {
    return context->large_class ? std::uint32_t{1} << context->large_class : 0;
}

static void note_packet_size(client_context *context, std::uint32_t body_length) {
    context->large_class = body_length > read_budget ? static_cast<std::uint8_t>(std::bit_width(body_length)) : 0;
}

// Makes room for more body bytes. The buffer never grows past twice what has arrived
// or the size the connection's last packet proved, so a peer that announces a huge
// packet and sends little holds little.
// The body grows in a shared block, held by the packet as its read-side tail, so that a
// large payload can stay where it was read when the publication is stored.
static int grow_body(packet_buffer *packet, std::uint32_t arriving, std::uint32_t proven) {
    std::uint64_t want = std::max<std::uint64_t>(std::uint64_t{packet->pos} + arriving, packet->buffer_size * 2ull);
    want = std::max<std::uint64_t>(want, std::max(body_growth_step, proven));
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, packet->body_length));
    shared_bytes *block = packet->tail;
    KX_ASSERT(block ? block->refs == 1 && block->offset == 0 : packet->buffer == nullptr);
    // Only the bytes that have arrived move, not the whole old block as realloc would.
    auto *grown = static_cast<shared_bytes *>(mqtt3_mem_malloc(sizeof(shared_bytes) + size));
    if (!grown) return 1;
    if (block) {
        std::memcpy(grown + 1, block + 1, packet->pos);
        mqtt3_mem_free(block);
    }
    grown->refs = 1;
    grown->offset = 0;
    grown->length = size;
    packet->tail = grown;
    packet->buffer = grown->data();
    packet->buffer_inline = 1;  // the block, not buffer, is what the reset gives back
    packet->buffer_size = size;
    return rc_success;
}

// The context that owns the descriptor now: the one given, unless a takeover in the
// packet just dispatched moved the connection into another context.
static int owner_of(broker_db *db, int index, int fd) {
    client_context *context = db->clients[index];
    if (context->core.socket_fd == fd) return index;
    // Read once: the session may end before this context is freed.
    const client_context *owner = std::exchange(context->taken_over_by, nullptr);
    return owner && owner->core.socket_fd == fd ? owner->slot : -1;
}

// A read that brought nothing: rc_success when the socket has nothing yet, else 1 with
// the end noted, the peer's close or the system's error.
static int read_ended(client_context *context, ssize_t n) {
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return rc_success;
    if (n == 0) {
        kx_context_end_note(context, end_peer_closed);
    } else {
        kx_context_end_note(context, end_socket_error, nullptr, static_cast<std::uint32_t>(errno));
    }
    return 1;
}

// Dispatches the completed incoming packet of slot index and resets it.
static int dispatch(broker_db *db, int index, bool borrowed) {
    connection_core *core = &db->clients[index]->core;
    core->incoming_packet.pos = 0;
    net.msgs_received++;
    const int rc = mqtt3_dispatch_packet(db, index);
    packet_buffer *packet = &db->clients[index]->core.incoming_packet;
    if (borrowed) packet->buffer = nullptr;  // it points into the shared read buffer
    _kestrelix_packet_reset(packet);
    core->last_inbound = kx_clock_ms();
    return rc;
}

void mqtt3_net_release_read_buffer() {
    mqtt3_mem_free(net.read_buffer);
    net.read_buffer = nullptr;
}

static bool rest_goes_direct(const packet_buffer *pending) {
    return pending->length_complete && pending->bytes_left >= direct_rest;
}

// What the socket holds, or 0 when it cannot tell.
static std::uint32_t bytes_waiting(int fd) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == -1 || waiting <= 0) return 0;
    return static_cast<std::uint32_t>(waiting);
}

// What one read brought, and how far the pump has taken it.
struct read_cursor {
    const std::uint8_t *at;
    const std::uint8_t *end;
    bool filled;  // the read took all it asked for: more may wait in the socket
};

// The most a fixed header takes: its first byte and four bytes of remaining length.
static constexpr std::uint32_t fixed_header_max = 5;

// The rest of a large packet under way goes straight into its own block, sized to what
// has arrived and waits in the socket, or to the size the connection's last packet
// proved, never to what the peer announced. waiting: what the socket holds, when the
// caller has just asked; 0 otherwise.
// When the block takes the whole rest, the same read brings the start of the next
// packet into next_start, enough for its fixed header, so that the next rest can go
// straight into a block of its own as well. in then covers those bytes, and asks for
// no further read: one read a pass.
static int read_rest(broker_db *db, int index, int fd, int *final_index, std::uint32_t waiting,
                     std::uint8_t (&next_start)[fixed_header_max], read_cursor &in) {
    client_context *context = db->clients[index];
    packet_buffer *pending = &context->core.incoming_packet;
    in = {next_start, next_start, false};
    if (pending->pos + pending->bytes_left > pending->buffer_size) {
        const std::uint32_t proven = proven_size(context);
        if (waiting == 0 && proven < pending->body_length) waiting = bytes_waiting(fd);
        if (waiting == 0) waiting = read_budget;
        const std::uint32_t take = std::min(waiting, pending->bytes_left);
        if (pending->pos + take > pending->buffer_size && grow_body(pending, take, proven) != rc_success) return 1;
    }
    const std::uint32_t room = std::min(pending->buffer_size - pending->pos, pending->bytes_left);
    const iovec parts[2] = {{pending->buffer + pending->pos, room},
                            {next_start, room == pending->bytes_left ? fixed_header_max : 0}};
    const ssize_t got = _kestrelix_net_read_two(&context->core, parts);
    if (got <= 0) return read_ended(context, got);
    net.bytes_received += static_cast<std::uint64_t>(got);
    const std::uint32_t body = std::min(static_cast<std::uint32_t>(got), room);
    pending->pos += body;
    pending->bytes_left -= body;
    if (pending->bytes_left > 0) return rc_success;
    note_packet_size(context, pending->body_length);
    const int rc = dispatch(db, index, false);
    const int owner = owner_of(db, index, fd);
    if (owner < 0) return rc;  // the connection ended; what followed goes with it
    *final_index = owner;
    in.end = next_start + (static_cast<std::uint32_t>(got) - body);
    return rc;
}

// A packet above the limit ends its connection before any memory is taken for its
// body; a level-5 client learns why.
[[gnu::cold, gnu::noinline]] static int refuse_oversized(client_context *context, const packet_buffer *packet,
                                                         std::uint32_t limit) {
    const std::uint32_t size = 1 + packet->length_byte_count + packet->body_length;
    mqtt3_log_write(log_notice, "Client %s sent a packet of %u bytes, above max_packet_size %u, disconnecting.",
                    kx_client_id(context->core.id), size, limit);
    kx_context_end_note(context, end_too_large, nullptr, size);
    return mqtt3_disconnect_with(context, rs_packet_too_large, "packet above the Maximum Packet Size");
}

// Another protocol on an MQTT port ends the connection at its first bytes: the end line
// names it, so that an operator sees a web client or a TLS client pointed at the wrong
// port rather than a read error.
static void note_stranger(client_context *context, const read_cursor &in) {
    // A TLS record of the handshake: type 22, then version 3.x.
    if (in.end - in.at >= 2 && in.at[0] == 0x16 && in.at[1] == 0x03) {
        kx_context_end_note(context, end_tls_on_plain);
        return;
    }
    static constexpr std::string_view methods[] = {"GET ",   "POST ",    "HEAD ",    "PUT ",  "DELETE ",
                                                   "PATCH ", "OPTIONS ", "CONNECT ", "TRACE "};
    const std::string_view start(reinterpret_cast<const char *>(in.at), static_cast<std::size_t>(in.end - in.at));
    for (const std::string_view method : methods) {
        if (start.starts_with(method)) {
            kx_context_end_note(context, end_http);
            return;
        }
    }
}

// The fixed header of the packet under way, as far as the bytes go: its first byte,
// then its remaining length, which must leave the whole packet within limit.
// rc_success also when the length is not complete yet.
static int take_fixed_header(client_context *context, packet_buffer *packet, read_cursor &in, std::uint32_t limit) {
    if (packet->header == 0) {
        if (!context->bridge && context->core.conn_state == conn_new) note_stranger(context, in);
        packet->header = *in.at++;
        // The first packet of an incoming connection must be CONNECT.
        if (!context->bridge && context->core.conn_state == conn_new && (packet->header & 0xF0) != pkt_connect) {
            kx_context_end_note(context, end_violation, "the first packet was not CONNECT");
            return 1;
        }
    }
    while (!packet->length_complete && in.at < in.end) {
        const std::uint8_t byte = *in.at++;
        if (++packet->length_byte_count > 4) {
            kx_context_end_note(context, end_violation, "a remaining length of more than four bytes");
            return rc_protocol;
        }
        packet->body_length += (byte & 0x7F) * packet->length_multiplier;
        packet->length_multiplier *= 128;
        if ((byte & 0x80) == 0) {
            packet->bytes_left = packet->body_length;
            packet->length_complete = 1;
            if (1 + packet->length_byte_count + packet->body_length > limit) {
                return refuse_oversized(context, packet, limit);
            }
        }
    }
    return rc_success;
}

// How taking the body ended.
enum body_step : std::uint8_t {
    body_complete = 0,   // the packet is whole; *borrowed says whether it lies in the read buffer
    body_wait = 1,       // more of it is still to come, in a later read
    body_read_rest = 2,  // the rest waits in the socket and is read now, into its own block
    body_failed = 3,     // no memory for it
};

// Takes as much of the body as the read brought: in place when the whole body is
// there, else copied into the packet's block. *waiting: what the socket still holds,
// when body_read_rest and the socket was asked.
static body_step take_body(client_context *context, packet_buffer *packet, read_cursor &in, bool *borrowed,
                           std::uint32_t *waiting) {
    *borrowed = false;
    if (packet->bytes_left == 0) return body_complete;
    const std::uint32_t available = static_cast<std::uint32_t>(in.end - in.at);
    if (available == 0) return body_wait;
    if (packet->pos == 0 && available >= packet->bytes_left) {
        packet->buffer = const_cast<std::uint8_t *>(in.at);
        in.at += packet->bytes_left;
        packet->pos = packet->bytes_left;
        packet->bytes_left = 0;
        *borrowed = true;
        return body_complete;
    }
    const std::uint32_t take = std::min(available, packet->bytes_left);
    // A read that filled up inside a long packet leaves more waiting: the block is sized
    // for that too, and the rest is read now, not a pass later, and not through the
    // shared buffer. A block of the size the last packet proved needs no asking.
    const bool rest_now = in.filled && packet->bytes_left - take >= direct_rest;
    const std::uint32_t proven = proven_size(context);
    *waiting = rest_now && proven < packet->body_length ? bytes_waiting(context->core.socket_fd) : 0;
    const std::uint32_t arriving = take + std::min(*waiting, packet->bytes_left - take);
    if (packet->pos + take > packet->buffer_size && grow_body(packet, arriving, proven) != rc_success) {
        return body_failed;
    }
    std::memcpy(packet->buffer + packet->pos, in.at, take);
    in.at += take;
    packet->pos += take;
    packet->bytes_left -= take;
    if (packet->bytes_left == 0) return body_complete;
    return rest_now ? body_read_rest : body_wait;
}

// One read into the shared buffer. rc_success with in set (an empty cursor when
// nothing came); 1 when the peer closed or the read failed.
static int read_shared(client_context *reader, read_cursor &in) {
    if (!net.read_buffer) {
        net.read_buffer = static_cast<std::uint8_t *>(mqtt3_mem_malloc(read_budget));
        if (!net.read_buffer) return 1;
    }
    const std::uint32_t asked = reader->large_class ? large_first_read : read_budget;
    const ssize_t n = _kestrelix_net_read(&reader->core, net.read_buffer, asked);
    in = {net.read_buffer, net.read_buffer, false};
    if (n <= 0) return read_ended(reader, n);
    net.bytes_received += static_cast<std::uint64_t>(n);
    in.end = net.read_buffer + n;
    in.filled = static_cast<std::uint32_t>(n) == asked;
    return rc_success;
}

int mqtt3_context_receive_into(broker_db *db, int index, int *final_index) {
    *final_index = index;
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    const int fd = db->clients[index]->core.socket_fd;
    if (fd == -1) return rc_invalid;
    const auto limit = static_cast<std::uint32_t>(kx_max_packet_size(db->config));  // a packet counted whole
    std::uint8_t next_start[fixed_header_max];
    read_cursor in{};
    if (rest_goes_direct(&db->clients[index]->core.incoming_packet)) {
        const int rc = read_rest(db, index, fd, final_index, 0, next_start, in);
        if (rc != rc_success) return rc;
        index = *final_index;
    } else if (const int rc = read_shared(db->clients[index], in); rc != rc_success) {
        return rc;
    }

    // Every packet the read completed is dispatched, in the context that owns the
    // connection by then: a takeover moves it, with the bytes that follow.
    while (in.at < in.end) {
        client_context *context = db->clients[index];
        packet_buffer *packet = &context->core.incoming_packet;
        if (const int rc = take_fixed_header(context, packet, in, limit); rc != rc_success) return rc;
        if (!packet->length_complete) break;
        bool borrowed = false;
        std::uint32_t waiting = 0;
        const body_step step = take_body(context, packet, in, &borrowed, &waiting);
        if (step == body_failed) return 1;
        if (step == body_wait) break;
        if (step == body_read_rest) {
            KX_ASSERT(in.at == in.end);  // the read is all taken: in may start afresh
            if (const int rc = read_rest(db, index, fd, final_index, waiting, next_start, in); rc != rc_success) {
                return rc;
            }
            index = *final_index;
            continue;
        }
        note_packet_size(context, packet->body_length);
        const int rc = dispatch(db, index, borrowed);
        const int owner = owner_of(db, index, fd);
        if (owner < 0) return rc;  // the connection ended; what followed goes with it
        index = *final_index = owner;
        if (rc != rc_success) return rc;
    }
    return rc_success;
}

int mqtt3_context_receive(broker_db *db, int index) {
    int final_index;
    return mqtt3_context_receive_into(db, index, &final_index);
}
