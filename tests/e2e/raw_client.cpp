/*
 * Speaks MQTT over a TCP socket: free functions turn values into bytes, raw_client frames and
 * sends them, and replies come back through one receive path. Incoming bytes gather in pending_,
 * and recv_packet cuts whole packets from its front, so neither a split packet nor several in one
 * read matter. mqtt_connect, subscribe and recv_publish take the very next packet as their answer.
 * connect_tcp must succeed first, then mqtt_connect, before anything is subscribed or published.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kx_test {

raw_client::~raw_client() { close_now(); }

// Setting fd to -1 makes a second call harmless, so the destructor can follow an explicit close.
// pending_ stays, so packets already read can still be taken.
void raw_client::close_now() {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool raw_client::connect_tcp(int port, const char *host, int receive_buffer) {
    close_now();
    // Only an IPv6 literal contains a colon. The host must be numeric, as inet_pton resolves no
    // names.
    const bool v6 = std::string(host).find(':') != std::string::npos;
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    if (receive_buffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    // Without this, a small packet could be held back until earlier data is acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int rc;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, host, &address.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, host, &address.sin_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    }
    if (rc != 0) {
        close_now();
        return false;
    }
    // Leftovers of an earlier connection would otherwise be decoded as the start of this one.
    pending_.clear();
    return true;
}

bool raw_client::send(const bytes &data) const {
    std::size_t done = 0;
    while (done < data.size()) {
        // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into a failed return instead of a SIGPIPE that ends the test process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bytes encode_length(std::uint32_t length) {
    // Seven bits per byte, lowest first, with 0x80 meaning that more follow: 321 becomes 0xC1 0x02
    // (65 + 2 * 128). The do-while gives length 0 its single zero byte.
    bytes digits;
    do {
        std::uint8_t digit = length % 128;
        length /= 128;
        if (length > 0) digit |= 0x80;
        digits.push_back(digit);
    } while (length > 0);
    return digits;
}

bool raw_client::send_packet(std::uint8_t header, const bytes &body) const {
    bytes data{header};
    const bytes length = encode_length(static_cast<std::uint32_t>(body.size()));
    data.insert(data.end(), length.begin(), length.end());
    data.insert(data.end(), body.begin(), body.end());
    return send(data);
}

// Decodes one packet from the front of buf; false while it is incomplete.
static bool take_packet(bytes &buf, packet &out) {
    if (buf.size() < 2) return false;
    std::uint32_t length = 0, multiplier = 1;
    std::size_t at = 1;
    for (;;) {
        if (at >= buf.size()) return false;
        const std::uint8_t digit = buf[at++];
        length += (digit & 0x7F) * multiplier;
        multiplier *= 128;
        if (!(digit & 0x80)) break;
        if (at > 4) return false;
    }
    // buf is left untouched until the packet is complete, so the next call decodes it again from
    // the start with more bytes.
    if (buf.size() < at + length) return false;
    out.header = buf[0];
    out.body.assign(buf.begin() + static_cast<long>(at), buf.begin() + static_cast<long>(at + length));
    buf.erase(buf.begin(), buf.begin() + static_cast<long>(at + length));
    return true;
}

std::optional<packet> raw_client::recv_packet(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        packet p;
        // Looked at before the clock and fd, so a packet already buffered is returned even with no
        // time left or after close_now.
        if (take_packet(pending_, p)) return p;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd < 0) return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return std::nullopt;
        pending_.insert(pending_.end(), chunk, chunk + n);
    }
}

bool raw_client::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        // A reset counts as closed, just like an orderly end; EAGAIN and EINTR only mean trying
        // again.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        if (n > 0) pending_.insert(pending_.end(), chunk, chunk + n);
    }
    return true;
}

bool raw_client::silent_for(std::chrono::milliseconds time) {
    // Even part of a packet left in the buffer counts as something having arrived.
    if (!pending_.empty()) return false;
    pollfd entry{fd, POLLIN, 0};
    // Only a timeout gives 0. A connection closed by the peer makes the socket readable, so it is
    // not silence.
    return poll(&entry, 1, static_cast<int>(time.count())) == 0;
}

bytes str(const std::string &text) {
    // The prefix has 16 bits, so text must not exceed 65535 bytes.
    bytes out = u16(static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

bytes u16(std::uint16_t value) {
    // High byte first, as MQTT sends integers: 0x1234 becomes 0x12 0x34.
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

bytes connect_body(const std::string &client_id, std::uint8_t flags, std::uint16_t keepalive,
                   const std::string &protocol, std::uint8_t version) {
    // The client id comes last so that mqtt_connect can append the user and password in protocol
    // order.
    return cat({str(protocol), {version, flags}, u16(keepalive), str(client_id)});
}

int raw_client::mqtt_connect(const std::string &client_id, bool clean_session, std::uint16_t keepalive,
                             const std::optional<std::string> &user, const std::optional<std::string> &password) {
    std::uint8_t flags = clean_session ? 0x02 : 0x00;
    if (user) flags |= 0x80;
    // A password without a user is left out of both the flags and the body, which must agree.
    if (user && password) flags |= 0x40;
    bytes body = connect_body(client_id, flags, keepalive);
    if (user) body = cat({body, str(*user)});
    if (user && password) body = cat({body, str(*password)});
    if (!send_packet(0x10, body)) return -1;
    const auto reply = recv_packet();
    if (!reply || reply->header != 0x20 || reply->body.size() != 2) return -1;
    // A refusal is returned as its own positive code, apart from the -1 for a missing or malformed
    // reply.
    return reply->body[1];
}

int raw_client::subscribe(const std::string &filter, int qos, std::uint16_t mid) {
    if (!send_packet(0x82, cat({u16(mid), str(filter), {static_cast<std::uint8_t>(qos)}}))) return -1;
    const auto reply = recv_packet();
    // An acknowledgement for another mid is a failure too, not skipped.
    if (!reply || reply->header != 0x90 || reply->body.size() != 3 || reply->mid_at(0) != mid) return -1;
    return reply->body[2];
}

bool raw_client::publish(const std::string &topic, const std::string &payload, int qos, std::uint16_t mid, bool retain,
                         bool dup) const {
    // QoS 1 with retain gives 0x30 | 0x02 | 0x01 = 0x33.
    const std::uint8_t header = static_cast<std::uint8_t>(0x30 | (dup ? 0x08 : 0) | (qos << 1) | (retain ? 1 : 0));
    bytes body = str(topic);
    // At QoS 0 the packet has no identifier and mid is ignored. Above that, the acknowledgement is
    // left for the caller to read.
    if (qos > 0) body = cat({body, u16(mid)});
    body.insert(body.end(), payload.begin(), payload.end());
    return send_packet(header, body);
}

std::optional<publication> parse_publish(const packet &p) {
    if (p.type() != 0x30 || p.body.size() < 2) return std::nullopt;
    publication out;
    out.dup = p.header & 0x08;
    out.qos = (p.header >> 1) & 3;
    out.retain = p.header & 1;
    const std::size_t topic_length = p.mid_at(0);
    // For topic "p/q" this is 5; at QoS 1 the identifier fills bytes 5 and 6, and the payload
    // starts at 7.
    std::size_t at = 2 + topic_length;
    if (p.body.size() < at) return std::nullopt;
    out.topic.assign(p.body.begin() + 2, p.body.begin() + static_cast<long>(at));
    if (out.qos > 0) {
        if (p.body.size() < at + 2) return std::nullopt;
        out.mid = p.mid_at(at);
        at += 2;
    }
    out.payload.assign(p.body.begin() + static_cast<long>(at), p.body.end());
    return out;
}

std::optional<publication> raw_client::recv_publish(std::chrono::milliseconds timeout) {
    // The packet is consumed even when it is no PUBLISH, so a later call will not see it again.
    const auto p = recv_packet(timeout);
    if (!p) return std::nullopt;
    return parse_publish(*p);
}

}  // namespace kx_test
