// kx_plain_forwarder: the least a program can do and still satisfy kestrelix-bench,
// so that the broker's figures can be read against what this machine's sockets
// allow. It answers the handshake, subscriptions and acknowledgements, and copies
// each PUBLISH byte for byte to every connection with a matching filter. Nothing is
// stored or retried and no client is timed out: whatever the broker spends beyond
// this is the price of being a broker.
//
//     kx_plain_forwarder PORT     listens on 127.0.0.1:PORT until SIGTERM or SIGINT
//
// Forwarded packets keep the publisher's message id and QoS. kestrelix-bench tells
// messages apart by the stamp in the payload, not by the id, so ids repeated across
// publishers on one subscriber are harmless to it; granted QoS is the requested one.
// A level-5 client gets the level-5 forms of CONNACK and SUBACK (an empty property
// block each) and its SUBSCRIBE is read past its properties; PUBLISH still goes out
// as it came, so subscribers must speak the publisher's level, as the bench's all do.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Free space offered to each read; a packet larger than this grows the buffer to fit.
constexpr std::size_t read_room = 64 * 1024;
// From this size a packet is written straight from the read buffer when nothing is
// queued ahead of it: the broker sends large payloads without copying them, and a
// yardstick that copies them would flatter the broker.
constexpr std::size_t direct_write_size = 16 * 1024;

volatile std::sig_atomic_t stop_requested = 0;
void on_stop_signal(int) { stop_requested = 1; }

struct connection {
    int fd = -1;
    std::vector<std::uint8_t> in;  // in[0, in_end) read but not yet handled
    std::size_t in_end = 0;
    std::vector<std::uint8_t> out;  // out[out_start, end) owed to the peer
    std::size_t out_start = 0;
    std::vector<std::string> filters;
    bool watching_out = false;  // EPOLLOUT in the interest set
    bool dirty = false;         // on the flush list of this pass
    bool closing = false;       // closed at the end of the pass, so its fd is not reused within it
    bool level5 = false;        // its CONNECT asked for MQTT 5
};

std::uint16_t get_u16(const std::uint8_t *at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

// MQTT matching, one level at a time: '+' takes one level, '#' the rest and the parent.
bool matches(std::string_view filter, std::string_view topic) {
    for (;;) {
        const std::size_t filter_cut = filter.find('/');
        const std::string_view level = filter.substr(0, filter_cut);
        if (level == "#") return true;
        const std::size_t topic_cut = topic.find('/');
        if (level != "+" && level != topic.substr(0, topic_cut)) return false;
        if (filter_cut == std::string_view::npos) return topic_cut == std::string_view::npos;
        if (topic_cut == std::string_view::npos) return filter.substr(filter_cut + 1) == "#";
        filter.remove_prefix(filter_cut + 1);
        topic.remove_prefix(topic_cut + 1);
    }
}

class forwarder {
  public:
    int run(std::uint16_t port, const sigset_t &wait_mask);

  private:
    int epoll_fd_ = -1, listen_fd_ = -1;
    std::vector<std::unique_ptr<connection>> by_fd_;
    std::vector<connection *> subscribers_;
    std::vector<connection *> dirty_, doomed_;

    void accept_all();
    void read_once(connection &c);
    bool handle(connection &c, const std::uint8_t *packet, std::size_t header_length, std::size_t body_length);
    bool subscribe(connection &c, const std::uint8_t *body, std::size_t length);
    void queue(connection &c, const std::uint8_t *bytes, std::size_t length);
    void queue_ack(connection &c, std::uint8_t type, std::uint16_t mid);
    void flush(connection &c);
    void watch_out(connection &c, bool on);
    void close_later(connection &c);
    void end_pass();
};

// A connection already waiting for EPOLLOUT is not flushed before the socket has room.
void forwarder::queue(connection &c, const std::uint8_t *bytes, std::size_t length) {
    c.out.insert(c.out.end(), bytes, bytes + length);
    if (!c.dirty && !c.watching_out) {
        c.dirty = true;
        dirty_.push_back(&c);
    }
}

void forwarder::queue_ack(connection &c, std::uint8_t type, std::uint16_t mid) {
    const std::uint8_t ack[4] = {type, 2, static_cast<std::uint8_t>(mid >> 8), static_cast<std::uint8_t>(mid)};
    queue(c, ack, sizeof(ack));
}

void forwarder::watch_out(connection &c, bool on) {
    if (c.watching_out == on) return;
    epoll_event event{};
    event.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.fd = c.fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &event) != 0) {
        close_later(c);
        return;
    }
    c.watching_out = on;
}

// One write of everything owed: on a non-blocking socket a short write means the
// socket is full, and a second call would only say so.
void forwarder::flush(connection &c) {
    if (c.closing) return;
    const std::size_t pending = c.out.size() - c.out_start;
    if (pending > 0) {
        const ssize_t written = write(c.fd, c.out.data() + c.out_start, pending);
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            close_later(c);
            return;
        }
        if (written > 0) c.out_start += static_cast<std::size_t>(written);
    }
    if (c.out_start == c.out.size()) {
        c.out.clear();  // keeps the capacity for the next burst
        c.out_start = 0;
        watch_out(c, false);
        return;
    }
    if (c.out_start > c.out.size() / 2) {
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(c.out_start));
        c.out_start = 0;
    }
    watch_out(c, true);
}

void forwarder::close_later(connection &c) {
    if (c.closing) return;
    c.closing = true;
    std::erase(subscribers_, &c);
    doomed_.push_back(&c);
}

void forwarder::end_pass() {
    for (connection *c : dirty_) {
        c->dirty = false;
        flush(*c);
    }
    dirty_.clear();
    for (connection *c : doomed_) {
        (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
        close(c->fd);
        by_fd_[static_cast<std::size_t>(c->fd)].reset();
    }
    doomed_.clear();
}

void forwarder::accept_all() {
    for (;;) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // drained, or out of descriptors: the next pass tries again
        }
        const int one = 1;
        // Acknowledgements are a few bytes each; Nagle would hold them for the timer.
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
            close(fd);
            continue;
        }
        const auto slot = static_cast<std::size_t>(fd);
        if (by_fd_.size() <= slot) by_fd_.resize(slot + 1);
        by_fd_[slot] = std::make_unique<connection>();
        by_fd_[slot]->fd = fd;
    }
}

// One read per ready event, then every complete packet in the buffer; level
// triggering brings the connection back while the socket holds more.
void forwarder::read_once(connection &c) {
    if (c.in.size() - c.in_end < read_room / 2) c.in.resize(c.in_end + read_room);
    const ssize_t got = read(c.fd, c.in.data() + c.in_end, c.in.size() - c.in_end);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (got <= 0) {
        close_later(c);
        return;
    }
    c.in_end += static_cast<std::size_t>(got);

    std::size_t pos = 0, need = 0;
    while (pos < c.in_end && !c.closing) {
        const std::uint8_t *at = c.in.data() + pos;
        const std::size_t have = c.in_end - pos;
        std::size_t body = 0, used = 1;
        bool length_known = false;
        for (unsigned shift = 0; used < have && used <= 4; shift += 7) {
            const std::uint8_t digit = at[used++];
            body |= static_cast<std::size_t>(digit & 0x7F) << shift;
            if (!(digit & 0x80)) {
                length_known = true;
                break;
            }
        }
        if (!length_known) {
            if (used > 4) close_later(c);  // a fifth length byte
            break;
        }
        if (used + body > have) {
            need = used + body;
            break;
        }
        if (!handle(c, at, used, body)) close_later(c);
        pos += used + body;
    }
    if (c.closing) return;
    std::memmove(c.in.data(), c.in.data() + pos, c.in_end - pos);
    c.in_end -= pos;
    if (need > c.in.size()) c.in.resize(need);
}

// Answers one packet. False when the connection must end: DISCONNECT, a malformed
// packet, or a type this program has no use for.
bool forwarder::handle(connection &c, const std::uint8_t *packet, std::size_t header_length, std::size_t length) {
    const std::uint8_t *body = packet + header_length;
    switch (packet[0] & 0xF0) {
        case 0x10: {  // CONNECT: any client is welcome, answered at its own level
            const std::size_t level_at = 2 + std::size_t{get_u16(body)};
            if (length < 2 || level_at >= length) return false;
            c.level5 = body[level_at] == 5;
            static constexpr std::uint8_t connack[4] = {0x20, 0x02, 0x00, 0x00};
            static constexpr std::uint8_t connack5[5] = {0x20, 0x03, 0x00, 0x00, 0x00};
            if (c.level5)
                queue(c, connack5, sizeof(connack5));
            else
                queue(c, connack, sizeof(connack));
            return true;
        }
        case 0x30: {  // PUBLISH
            const int qos = (packet[0] >> 1) & 0x03;
            if (qos == 3 || length < 2) return false;
            const std::size_t topic_length = get_u16(body);
            const std::size_t mid_length = qos > 0 ? 2 : 0;
            if (2 + topic_length + mid_length > length) return false;
            const std::string_view topic(reinterpret_cast<const char *>(body + 2), topic_length);
            const std::size_t total = header_length + length;
            for (connection *s : subscribers_) {
                const auto match = [&](const std::string &filter) { return matches(filter, topic); };
                // One copy per connection, however many of its filters match.
                if (std::none_of(s->filters.begin(), s->filters.end(), match)) continue;
                std::size_t sent = 0;
                if (total >= direct_write_size && s->out.empty()) {
                    // A failed write leaves the packet queued; the flush meets the error again and closes.
                    const ssize_t written = write(s->fd, packet, total);
                    if (written > 0) sent = static_cast<std::size_t>(written);
                }
                if (sent < total) queue(*s, packet + sent, total - sent);
            }
            if (qos == 1) queue_ack(c, 0x40, get_u16(body + 2 + topic_length));
            if (qos == 2) queue_ack(c, 0x50, get_u16(body + 2 + topic_length));
            return true;
        }
        case 0x40:  // PUBACK and PUBCOMP from a subscriber end an exchange nobody tracks
        case 0x70: return length >= 2;
        case 0x50:  // PUBREC from a subscriber
            if (length < 2) return false;
            queue_ack(c, 0x62, get_u16(body));
            return true;
        case 0x60:  // PUBREL from a publisher
            if (length < 2) return false;
            queue_ack(c, 0x70, get_u16(body));
            return true;
        case 0x80: return subscribe(c, body, length);
        case 0xC0: {  // PINGREQ
            static constexpr std::uint8_t pingresp[2] = {0xD0, 0x00};
            queue(c, pingresp, sizeof(pingresp));
            return true;
        }
        case 0xE0: return false;  // DISCONNECT
        default:
            std::fprintf(stderr, "kx_plain_forwarder: closing fd %d after a packet of type 0x%02X\n", c.fd, packet[0]);
            return false;
    }
}

bool forwarder::subscribe(connection &c, const std::uint8_t *body, std::size_t length) {
    if (length < 2) return false;
    std::vector<std::uint8_t> suback = {0x90, 0, body[0], body[1]};
    std::size_t pos = 2;
    if (c.level5) {
        // The request's properties are of no use here; the answer has none.
        std::size_t properties = 0;
        for (unsigned shift = 0;; shift += 7) {
            if (pos >= length || shift > 21) return false;
            properties |= static_cast<std::size_t>(body[pos] & 0x7F) << shift;
            if (!(body[pos++] & 0x80)) break;
        }
        pos += properties;
        if (pos > length) return false;
        suback.push_back(0);
    }
    while (pos < length) {
        if (pos + 2 > length) return false;
        const std::size_t filter_length = get_u16(body + pos);
        if (pos + 2 + filter_length + 1 > length) return false;
        std::string filter(reinterpret_cast<const char *>(body + pos + 2), filter_length);
        if (std::find(c.filters.begin(), c.filters.end(), filter) == c.filters.end())
            c.filters.push_back(std::move(filter));
        suback.push_back(body[pos + 2 + filter_length] & 0x03);
        pos += 2 + filter_length + 1;
    }
    // The remaining length, in as many digits as it needs, replaces the placeholder.
    std::vector<std::uint8_t> digits;
    for (std::size_t rest = suback.size() - 2;;) {
        const auto digit = static_cast<std::uint8_t>(rest % 128);
        rest /= 128;
        digits.push_back(rest > 0 ? digit | 0x80 : digit);
        if (rest == 0) break;
    }
    suback.erase(suback.begin() + 1);
    suback.insert(suback.begin() + 1, digits.begin(), digits.end());
    queue(c, suback.data(), suback.size());
    if (!c.filters.empty() && std::find(subscribers_.begin(), subscribers_.end(), &c) == subscribers_.end())
        subscribers_.push_back(&c);
    return true;
}

int forwarder::run(std::uint16_t port, const sigset_t &wait_mask) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (listen_fd_ < 0 || epoll_fd_ < 0) {
        std::perror("kx_plain_forwarder: socket");
        return 1;
    }
    const int one = 1;
    (void)setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    epoll_event listen_event{};
    listen_event.events = EPOLLIN;
    listen_event.data.fd = listen_fd_;
    if (bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0 ||
        listen(listen_fd_, SOMAXCONN) != 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen_event) != 0) {
        std::fprintf(stderr, "kx_plain_forwarder: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::fprintf(stderr, "kx_plain_forwarder: ready on 127.0.0.1:%u\n", port);

    std::vector<epoll_event> events(256);
    while (!stop_requested) {
        // The stop signals are blocked except inside the wait, so none can slip in
        // between the check above and the sleep.
        const int ready = epoll_pwait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("kx_plain_forwarder: epoll_pwait");
            return 1;
        }
        for (int i = 0; i < ready; i++) {
            const epoll_event &event = events[static_cast<std::size_t>(i)];
            if (event.data.fd == listen_fd_) {
                accept_all();
                continue;
            }
            connection *c = by_fd_[static_cast<std::size_t>(event.data.fd)].get();
            if (!c || c->closing) continue;
            if (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) read_once(*c);
            if ((event.events & EPOLLOUT) && !c->dirty && !c->closing) {
                c->dirty = true;
                dirty_.push_back(c);
            }
        }
        end_pass();
    }
    for (auto &c : by_fd_) {
        if (c) close(c->fd);
    }
    close(listen_fd_);
    close(epoll_fd_);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned port = 0;
    const std::string_view text = argc == 2 ? argv[1] : "";
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (argc != 2 || ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
        std::fprintf(stderr, "Usage: kx_plain_forwarder PORT\n");
        return 1;
    }
    sigset_t stops, wait_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &wait_mask);
    // Inside the wait they are open even if our parent left them blocked.
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    // A subscriber that vanished mid-write is closed on EPIPE, not killed by the signal.
    std::signal(SIGPIPE, SIG_IGN);
    forwarder instance;
    return instance.run(static_cast<std::uint16_t>(port), wait_mask);
}
