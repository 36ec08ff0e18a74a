// The broker's network side: listening sockets, accepting, the read pump that
// assembles packets and the write pump that drains each connection's queue.
#include "net.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conf.h"
#include "context.h"
#include "logging.h"
#include "memory.h"
#include "net_krex.h"
#include "read_handle.h"
#include "util_krex.h"

static std::uint64_t net_bytes_received = 0;
static std::uint64_t net_bytes_sent = 0;
static std::uint32_t net_msgs_received = 0;
static std::uint32_t net_msgs_sent = 0;

// A body is allocated in steps of this size as it arrives, so a peer that announces a
// huge packet and sends nothing holds no more than one step.
static constexpr std::uint32_t body_growth_step = 64 * 1024;

std::uint64_t mqtt3_stat_bytes_received() { return net_bytes_received; }
std::uint64_t mqtt3_stat_bytes_sent() { return net_bytes_sent; }
std::uint32_t mqtt3_stat_msgs_received() { return net_msgs_received; }
std::uint32_t mqtt3_stat_msgs_sent() { return net_msgs_sent; }

static bool set_nonblocking(int sock) {
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags == -1) return false;
    return fcntl(sock, F_SETFL, flags | O_NONBLOCK) != -1;
}

int mqtt3_listener_open(broker_listener *listener) {
    if (!listener) return rc_invalid;
    char service[10];
    std::snprintf(service, sizeof(service), "%d", listener->port);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(listener->host, service, &hints, &addresses) != 0) return -1;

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
        if (bind(sock, address->ai_addr, address->ai_addrlen) == -1 || listen(sock, 100) == -1) {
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

int mqtt3_listener_accept(broker_db *db, int listen_socket) {
    const int sock = accept(listen_socket, nullptr, nullptr);
    if (sock < 0) return -1;
    if (!set_nonblocking(sock)) {
        close(sock);
        return -1;
    }
    client_context *context = mqtt3_context_new(sock);
    if (!context) {
        close(sock);
        return -1;
    }
    // Releasing a context that was never counted must leave every listener's count alone.
    auto release = [context] {
        context->listener = nullptr;
        mqtt3_context_cleanup(nullptr, context, true);
    };
    broker_listener *listener = listener_owning(db, listen_socket);
    if (!listener) {
        release();
        return -1;
    }
    if (listener->max_connections > 0 && listener->client_count >= listener->max_connections) {
        release();
        return -1;
    }
    mqtt3_log_write(log_notice, "New connection from %s.", context->core.peer_address);
    if (mqtt3_context_place(db, context) < 0) {
        release();
        return sock;
    }
    context->listener = listener;
    listener->client_count++;
    return sock;
}

int mqtt3_context_flush(client_context *context) {
    if (!context || context->core.socket_fd == -1) return rc_invalid;
    connection_core *core = &context->core;
    while (packet_buffer *packet = core->outgoing_queue) {
        while (packet->bytes_left > 0) {
            const ssize_t written = _kestrelix_net_write(core, packet->buffer + packet->pos, packet->bytes_left);
            if (written > 0) {
                net_bytes_sent += static_cast<std::uint64_t>(written);
                packet->bytes_left -= static_cast<std::uint32_t>(written);
                packet->pos += static_cast<std::uint32_t>(written);
            } else {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return rc_success;
                return 1;
            }
        }
        net_msgs_sent++;
        core->outgoing_queue = packet->next;
        if (!core->outgoing_queue) core->outgoing_tail = nullptr;
        _kestrelix_packet_reset(packet);
        mqtt3_mem_free(packet);
        core->last_outbound = std::time(nullptr);
    }
    return rc_success;
}

// One byte of the fixed header. rc_success with *got false when nothing is there yet.
static int read_header_byte(connection_core *core, std::uint8_t *byte, bool *got) {
    *got = false;
    const ssize_t n = _kestrelix_net_read(core, byte, 1);
    if (n == 1) {
        net_bytes_received++;
        *got = true;
        return rc_success;
    }
    if (n == 0) return 1;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? rc_success : 1;
}

// Makes room for more body bytes: the buffer grows by bounded steps towards body_length.
static int grow_body(packet_buffer *packet) {
    const std::uint32_t want = packet->buffer_size + body_growth_step;
    const std::uint32_t size = want < packet->body_length && want > packet->buffer_size ? want : packet->body_length;
    auto *buffer = static_cast<std::uint8_t *>(mqtt3_mem_realloc(packet->buffer, size));
    if (!buffer) return 1;
    packet->buffer = buffer;
    packet->buffer_size = size;
    return rc_success;
}

int mqtt3_context_receive(broker_db *db, int index) {
    if (index < 0 || index >= db->client_slots || !db->clients[index]) return rc_invalid;
    client_context *context = db->clients[index];
    connection_core *core = &context->core;
    if (core->socket_fd == -1) return rc_invalid;
    packet_buffer *packet = &core->incoming_packet;

    if (packet->header == 0) {
        std::uint8_t byte;
        bool got;
        const int rc = read_header_byte(core, &byte, &got);
        if (rc != rc_success || !got) return rc;
        packet->header = byte;
        // The first packet of an incoming connection must be CONNECT.
        if (!context->bridge && core->conn_state == conn_new && (byte & 0xF0) != pkt_connect) return 1;
    }
    while (!packet->length_complete) {
        std::uint8_t byte;
        bool got;
        const int rc = read_header_byte(core, &byte, &got);
        if (rc != rc_success || !got) return rc;
        packet->length_byte_count++;
        if (packet->length_byte_count > 4) return rc_protocol;
        packet->body_length += (byte & 0x7F) * packet->length_multiplier;
        packet->length_multiplier *= 128;
        if ((byte & 0x80) == 0) {
            packet->bytes_left = packet->body_length;
            packet->length_complete = 1;
        }
    }
    while (packet->bytes_left > 0) {
        if (packet->pos == packet->buffer_size && grow_body(packet) != rc_success) return 1;
        const ssize_t n = _kestrelix_net_read(core, packet->buffer + packet->pos,
                                              std::min(packet->bytes_left, packet->buffer_size - packet->pos));
        if (n > 0) {
            net_bytes_received += static_cast<std::uint64_t>(n);
            packet->bytes_left -= static_cast<std::uint32_t>(n);
            packet->pos += static_cast<std::uint32_t>(n);
        } else if (n == 0) {
            return 1;
        } else {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? rc_success : 1;
        }
    }

    packet->pos = 0;
    net_msgs_received++;
    const int rc = mqtt3_dispatch_packet(db, index);
    _kestrelix_packet_reset(&core->incoming_packet);
    core->last_inbound = std::time(nullptr);
    return rc;
}
