// kestrelix-bench: a load generator that speaks MQTT 3.1, 3.1.1 or 5 to a broker and
// measures it. Every connection is a connection_core driven by the connection library's
// builders; one epoll loop on one thread serves them all, so the figures carry no
// scheduling of the generator's own. That thread has a limit too: gen_busy in the
// summary tells when it was near a full CPU and set the pace with the broker.
//
// Each payload starts with a 24-byte stamp (magic, publisher, sequence, send time
// in monotonic nanoseconds). A subscriber keeps one bit per publisher and sequence,
// which gives loss, duplicates and end-to-end latency without a message table.
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_options.h"
#include "bench_stats.h"
#include "bench_transport.h"
#include "bench_wire.h"
#include "net_krex.h"
#include "props_krex.h"
#include "send_base_krex.h"
#include "send_client_krex.h"
#include "util_krex.h"

using namespace kx_bench;

namespace {

constexpr std::uint64_t ns_per_s = 1'000'000'000ULL;
constexpr std::uint8_t stamp_magic[4] = {'K', 'X', 'B', '1'};
// The broker's answers to one bench client fit in a small buffer unless it is a
// subscriber, which reads large runs of deliveries per call.
constexpr std::size_t subscriber_read_size = 256 * 1024;
constexpr std::size_t small_read_size = 4 * 1024;
constexpr std::size_t publisher_stage_size = 64 * 1024;
constexpr std::size_t small_stage_size = 4 * 1024;
// At most this much is built per publisher per loop pass, so that one publisher
// cannot starve the others nor pile up packets ahead of its socket.
constexpr std::size_t publish_batch_bytes = 64 * 1024;
constexpr int publish_batch_count = 64;
constexpr std::uint64_t qos0_window_bytes = 4 * 1024 * 1024;
// SUBSCRIBEs a filler has sent and not yet seen acknowledged.
constexpr std::uint32_t fill_window = 256;

// A filler only subscribes, to topics nobody publishes on, to grow the tree.
enum class role : std::uint8_t { subscriber, publisher, idle, filler };
enum class conn_phase : std::uint8_t { unopened, connecting, securing, connack_wait, suback_wait, ready, closed };
enum class run_phase { setup, publishing, draining, idling, finished };

// Per message id of one connection: the acknowledgement it waits for.
enum : std::uint8_t { mid_free = 0, mid_await_puback, mid_await_pubrec, mid_await_pubcomp, mid_await_pubrel };

struct conn {
    connection_core core{};
    role kind = role::idle;
    int index = 0;  // publisher or subscriber number within its kind
    conn_phase phase = conn_phase::unopened;
    bool blocked = false;         // the last write met a full socket; EPOLLOUT is armed
    bool want_write = false;      // EPOLLOUT in the registered interest
    bool held = false;            // the transport holds input no readiness announces: in held_
    std::uint64_t opened_ns = 0;  // when its socket was opened
    char id[24] = {};
    std::string topic;
    wire io;
    // Publisher.
    std::vector<std::uint8_t> payload;
    std::uint64_t sent = 0;
    std::uint32_t inflight = 0;
    std::uint32_t window = 0;        // --window, or less where the broker's Receive Maximum says so
    std::uint64_t seen_by_subs = 0;  // unique deliveries of this publisher's messages
    std::uint64_t last_seen_ns = 0;  // when the last of them arrived
    bool stalled = false;            // QoS 0 window full and nothing arriving: stopped
    bool done = false;
    // Message ids in flight (publisher) or awaiting PUBREL (QoS 2 subscriber).
    std::vector<std::uint8_t> mids;
    // Subscriber: bit seq of seen[p] is set once publisher p's message seq arrived.
    std::vector<std::vector<std::uint64_t>> seen;
    int granted_qos = -1;
    // Filler: subscriptions sent and acknowledged.
    std::uint32_t fill_sent = 0, fill_acked = 0;
};

struct totals {
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;  // unique and expected
    std::uint64_t received = 0;   // every PUBLISH a subscriber got
    std::uint64_t dup = 0;
    std::uint64_t resent = 0;  // QoS 2 repeats of a message whose PUBREL is still due
    std::uint64_t stray = 0;   // from a publisher the subscriber does not match
    std::uint64_t corrupt = 0;
    std::uint64_t proto_err = 0;
};

[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("kestrelix-bench: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

void put_u32(std::uint8_t *at, std::uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
void put_u64(std::uint8_t *at, std::uint64_t value) {
    for (int i = 0; i < 8; i++)
        at[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}
std::uint32_t get_u32(const std::uint8_t *at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value = (value << 8) | at[i];
    return value;
}
std::uint64_t get_u64(const std::uint8_t *at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; i++)
        value = (value << 8) | at[i];
    return value;
}

class bench {
  public:
    explicit bench(const options &opt) : opt_(opt) {}
    ~bench() { mqtt3_tls_context_free(tls_); }
    bench(const bench &) = delete;
    bench &operator=(const bench &) = delete;
    int run();

  private:
    options opt_;
    int epoll_fd_ = -1;
    sockaddr_storage address_{};
    socklen_t address_length_ = 0;
    std::vector<conn> conns_;
    std::vector<int> fanout_;        // subscribers that receive publisher p's messages
    std::vector<std::size_t> held_;  // connections to read again without waiting
    tls_context *tls_ = nullptr;
    std::size_t next_launch_ = 0;
    // Connections from here on wait until those before are ready: the storm's own
    // wait for the prefill.
    std::size_t launch_stop_ = SIZE_MAX;
    int handshaking_ = 0;
    std::size_t ready_count_ = 0;
    int pubs_done_ = 0;
    run_phase phase_ = run_phase::setup;
    totals totals_;
    kx_bench::latency_histogram latency_;
    kx_bench::latency_histogram connect_latency_;  // the storm's own, with --prefill
    kx_bench::process_sample before_, after_;
    // The generator's own CPU over the publishing phase: near one CPU, the generator set
    // the pace, not the broker.
    kx_bench::process_sample gen_before_, gen_published_;
    std::uint64_t sampled_from_ns_ = 0;
    const char *failure_ = nullptr;  // set when the run must end in error
    std::string failure_text_;

    std::uint64_t start_ns_ = 0, deadline_ns_ = 0;
    std::uint64_t launch_ns_ = 0, all_ready_ns_ = 0;
    std::uint64_t pub_start_ns_ = 0, pub_end_ns_ = 0, pub_stop_ns_ = 0;
    std::uint64_t last_delivery_ns_ = 0;
    std::uint64_t subscribe_ns_ = 0;  // when the "#" subscriber of --retained asked
    std::uint64_t idle_end_ns_ = 0, next_progress_ns_ = 0;
    std::uint64_t progress_published_ = 0, progress_delivered_ = 0;
    double rate_per_pub_ = 0;        // messages per second and publisher
    std::uint64_t qos0_window_ = 0;  // messages; 0 when only the socket paces QoS 0
    std::uint64_t dropped_ = 0;
    std::uint64_t refusals_ = 0;  // reason codes of 0x80 and above, each also a proto_err
    bool timed_out_ = false;

    bool storm() const { return opt_.storm > 0; }
    bool level5() const { return opt_.protocol == 5; }
    bool retained() const { return opt_.retained > 0; }
    std::size_t prefill() const { return opt_.prefill > 0 ? static_cast<std::size_t>(opt_.prefill) : 0; }
    void send_fill(conn &c);
    bool resolve();
    void build_connections();
    void fail(const std::string &text);
    void launch_more();
    bool open_socket(conn &c);
    void set_interest(conn &c, bool write);
    void on_event(conn &c, std::uint32_t events);
    void on_connected(conn &c);
    bool make_tls_context();
    void step_setup(conn &c);
    void send_connect(conn &c);
    void serve_held();
    bool flush(conn &c);
    bool read_some(conn &c);
    void on_packet(conn &c, std::uint8_t header, std::uint8_t *body, std::uint32_t length, std::uint64_t now);
    void on_publish(conn &c, std::uint8_t header, packet_buffer &view, std::uint64_t now);
    void on_connack(conn &c, packet_buffer &view, std::uint64_t now);
    void on_ack(conn &c, std::uint8_t type, packet_buffer &view, std::uint64_t now);
    bool read_properties(conn &c, packet_buffer &view, prop_block where, mqtt5_properties *props);
    int read_ack_reason(conn &c, packet_buffer &view);
    void refused(conn &c, const char *packet, std::uint16_t mid, int reason);
    void on_ready(conn &c);
    void queued(conn &c, int rc);
    bool publisher_can_send(const conn &c, std::uint64_t now, std::uint64_t *due) const;
    void serve_publisher(conn &c, std::uint64_t now);
    void check_publisher_done(conn &c, std::uint64_t now);
    void check_stalled(conn &c, std::uint64_t now);
    bool qos0_window_full(const conn &c) const;
    void step_phase(std::uint64_t now);
    void progress(std::uint64_t now);
    void sample_start();  // the broker and the generator, at the start of the measured span
    void finish();
    int report() const;
    std::string scenario_name() const;
    std::uint64_t expected() const;
};

void bench::fail(const std::string &text) {
    if (!failure_) {
        failure_text_ = text;
        failure_ = failure_text_.c_str();
        say("%s", failure_);
    }
}

bool bench::resolve() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(opt_.port);
    const int rc = getaddrinfo(opt_.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        say("cannot resolve %s: %s", opt_.host.c_str(), gai_strerror(rc));
        return false;
    }
    std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
    address_length_ = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

void bench::build_connections() {
    const int pubs = storm() ? 0 : opt_.publishers;
    const int subs = storm() ? 0 : opt_.subscribers;
    const int idle = storm() ? opt_.storm + static_cast<int>(prefill()) : 0;
    const int fillers = opt_.fill_topics > 0 ? 1 : 0;
    conns_.resize(static_cast<std::size_t>(subs + pubs + fillers + idle));
    fanout_.assign(static_cast<std::size_t>(pubs), 0);
    const int tag = static_cast<int>(getpid() % 100000);
    std::uint64_t per_pub_bits = opt_.count > 0 ? opt_.count : (1u << 16);

    std::size_t slot = 0;
    // Subscribers first: they must hold their subscriptions before anyone publishes.
    for (int s = 0; s < subs; s++, slot++) {
        conn &c = conns_[slot];
        c.kind = role::subscriber;
        c.index = s;
        std::snprintf(c.id, sizeof(c.id), "kxb%d-s%d", tag, s);
        switch (opt_.layout) {
            case topic_layout::each: c.topic = "bench/" + std::to_string(pubs > 0 ? s % pubs : s); break;
            case topic_layout::shared: c.topic = "bench/shared"; break;
            case topic_layout::wildcard: c.topic = "bench/#"; break;
        }
        if (retained()) c.topic.assign(1, '#');  // every topic there is
        c.io.in.resize(subscriber_read_size);
        c.io.stage.resize(small_stage_size * 4);
        c.seen.resize(static_cast<std::size_t>(pubs));
        for (int p = 0; p < pubs; p++) {
            if (opt_.layout == topic_layout::each && s % pubs != p) continue;
            c.seen[static_cast<std::size_t>(p)].assign((per_pub_bits + 63) / 64, 0);
            fanout_[static_cast<std::size_t>(p)]++;
        }
        if (opt_.sub_qos == 2) c.mids.assign(65536, mid_free);
    }
    for (int p = 0; p < pubs; p++, slot++) {
        conn &c = conns_[slot];
        c.kind = role::publisher;
        c.index = p;
        std::snprintf(c.id, sizeof(c.id), "kxb%d-p%d", tag, p);
        c.topic = opt_.layout == topic_layout::shared ? "bench/shared" : "bench/" + std::to_string(p);
        c.io.in.resize(small_read_size * 4);
        c.io.stage.resize(publisher_stage_size);
        c.payload.resize(opt_.payload);
        for (std::uint32_t i = stamp_size; i < opt_.payload; i++)
            c.payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
        std::memcpy(c.payload.data(), stamp_magic, 4);
        put_u32(c.payload.data() + 4, static_cast<std::uint32_t>(p));
        if (opt_.pub_qos > 0) c.mids.assign(65536, mid_free);
        c.window = opt_.window;
    }
    for (int i = 0; i < fillers; i++, slot++) {
        conn &c = conns_[slot];
        c.kind = role::filler;
        std::snprintf(c.id, sizeof(c.id), "kxb%d-f", tag);
        c.io.in.resize(small_read_size);
        c.io.stage.resize(publisher_stage_size);
    }
    if (prefill() > 0) launch_stop_ = slot + prefill();
    for (int i = 0; i < idle; i++, slot++) {
        conn &c = conns_[slot];
        c.kind = role::idle;
        c.index = i;
        std::snprintf(c.id, sizeof(c.id), "kxb%d-i%d", tag, i);
        c.io.in.resize(64);
        c.io.stage.resize(128);
    }
    for (conn &c : conns_) {
        c.core.socket_fd = -1;
        c.core.id = c.id;  // borrowed: nothing in the library frees it
    }
}

bool bench::open_socket(conn &c) {
    const int sock = socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fail(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    const int one = 1;
    // Small packets must leave at once, or latency measures Nagle's timer.
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (opt_.sources > 0 && address_.ss_family == AF_INET) {
        // The local port is chosen at connect, for the whole address pair: each
        // source address has the kernel's full range of ports to every destination.
        (void)setsockopt(sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        const auto turn = static_cast<std::uint32_t>(static_cast<std::size_t>(&c - conns_.data()) %
                                                     static_cast<std::size_t>(opt_.sources));
        source.sin_addr.s_addr = htonl(0x7F000002u + turn);
        if (bind(sock, reinterpret_cast<const sockaddr *>(&source), sizeof(source)) != 0) {
            const int error = errno;
            close(sock);
            fail(std::string("bind to a source address: ") + std::strerror(error));
            return false;
        }
    }
    if (connect(sock, reinterpret_cast<const sockaddr *>(&address_), address_length_) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        close(sock);
        fail(std::string("connect: ") + std::strerror(error));
        return false;
    }
    c.core.socket_fd = sock;
    c.phase = conn_phase::connecting;
    c.opened_ns = monotonic_ns();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
    c.want_write = true;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, sock, &event) != 0) {
        fail(std::string("epoll_ctl: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void bench::launch_more() {
    while (!failure_ && next_launch_ < conns_.size() && next_launch_ < launch_stop_ && handshaking_ < opt_.parallel) {
        if (launch_ns_ == 0) launch_ns_ = monotonic_ns();
        conn &c = conns_[next_launch_++];
        if (!open_socket(c)) return;
        handshaking_++;
    }
}

void bench::set_interest(conn &c, bool write) {
    if (c.want_write == write || c.core.socket_fd < 0) return;
    epoll_event event{};
    event.events = write ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.u64 = static_cast<std::uint64_t>(&c - conns_.data());
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.core.socket_fd, &event) != 0) {
        fail(std::string("epoll_ctl: ") + std::strerror(errno));
        return;
    }
    c.want_write = write;
}

// Writes what is queued; a full socket arms EPOLLOUT. False on a socket error.
bool bench::flush(conn &c) {
    switch (flush_output(&c.core, &c.io)) {
        case flush_result::done:
            c.blocked = false;
            set_interest(c, false);
            return true;
        case flush_result::blocked:
            c.blocked = true;
            set_interest(c, true);
            return true;
        case flush_result::failed: break;
    }
    return false;
}

void bench::queued(conn &c, int rc) {
    if (rc != rc_success)
        fail(std::string("cannot build a packet for ") + c.id + " (result " + std::to_string(rc) + ")");
}

void bench::on_connected(conn &c) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(c.core.socket_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        fail(std::string("connect to the broker failed: ") + std::strerror(error));
        return;
    }
    if (opt_.tls || opt_.websockets) {
        const stream_settings settings{tls_, opt_.websockets, opt_.host.c_str(), opt_.port, opt_.ws_path.c_str()};
        std::string why;
        if (!stream_start(&c.core, settings, &why)) {
            fail(std::string(c.id) + ": " + why);
            return;
        }
        c.phase = conn_phase::securing;
        step_setup(c);
        return;
    }
    send_connect(c);
}

// The TLS handshake and the WebSocket upgrade, as far as the socket allows now.
void bench::step_setup(conn &c) {
    std::string error;
    switch (stream_setup(&c.core, &error)) {
        case setup_step::done: send_connect(c); return;
        case setup_step::want_read: set_interest(c, false); return;
        case setup_step::want_write: set_interest(c, true); return;
        case setup_step::failed: fail(std::string("cannot set up ") + c.id + ": " + error); return;
    }
}

void bench::send_connect(conn &c) {
    c.phase = conn_phase::connack_wait;
    // Keepalive 0: the broker must never time out a client that only listens. At level 5
    // a window asked for is the Receive Maximum: the broker holds as few in flight.
    const auto receive_maximum = static_cast<std::uint16_t>(level5() && opt_.window_given ? opt_.window : 0);
    const bool clean = !(opt_.persistent_subscribers && c.kind == role::subscriber);
    queued(c, _kestrelix_send_connect(&c.core, 0, clean ? 1 : 0, opt_.protocol, receive_maximum));
    if (!flush(c)) fail(std::string("write failed on ") + c.id);
}

void bench::on_ready(conn &c) {
    c.phase = conn_phase::ready;
    handshaking_--;
    ready_count_++;
    const auto index = static_cast<std::size_t>(&c - conns_.data());
    const std::uint64_t now = monotonic_ns();
    if (opt_.prefill >= 0 && index >= prefill()) connect_latency_.record(now - c.opened_ns);
    if (ready_count_ == launch_stop_) {
        // The prefill holds; the storm that is measured starts now.
        say("%zu connections held in %.3f s; the storm of %d begins", ready_count_,
            static_cast<double>(now - launch_ns_) / 1e9, opt_.storm);
        launch_stop_ = SIZE_MAX;
        launch_ns_ = now;
        sample_start();
    }
    launch_more();
}

// Keeps fill_window SUBSCRIBEs of a filler in flight until all are sent.
void bench::send_fill(conn &c) {
    char topic[48];
    const auto wanted = static_cast<std::uint32_t>(opt_.fill_topics);
    const auto branch = static_cast<std::uint32_t>(opt_.fill_branch);
    while (!failure_ && c.fill_sent < wanted && c.fill_sent - c.fill_acked < fill_window) {
        const std::uint32_t i = c.fill_sent++;
        if (branch == 0)
            std::snprintf(topic, sizeof(topic), "bench/f%u", i);
        else
            std::snprintf(topic, sizeof(topic), "bench/f%u/%u", i / branch, i % branch);
        queued(c, _kestrelix_send_subscribe(&c.core, nullptr, 0, topic, static_cast<std::uint8_t>(opt_.sub_qos),
                                            opt_.protocol));
    }
}

void bench::on_event(conn &c, std::uint32_t events) {
    if (c.phase == conn_phase::closed) return;
    if (c.phase == conn_phase::connecting) {
        if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) on_connected(c);
        return;
    }
    if (c.phase == conn_phase::securing) {
        step_setup(c);
        return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) || ((events & EPOLLOUT) && stream_read_waits_write(&c.core))) {
        if (!read_some(c)) return;
    }
    if ((events & EPOLLOUT) && c.phase != conn_phase::closed) {
        c.blocked = false;
        if (!flush(c)) fail(std::string("write failed on ") + c.id);
        if (c.kind == role::publisher) check_publisher_done(c, monotonic_ns());
    }
}

// Reads what the socket holds and handles every complete packet, then sends the
// answers they called for. False when the connection or the run ended.
bool bench::read_some(conn &c) {
    const read_result result =
        read_packets(&c.core, &c.io, [&](std::uint8_t header, std::uint8_t *body, std::uint32_t length) {
            on_packet(c, header, body, length, monotonic_ns());
            return !failure_;
        });
    switch (result) {
        case read_result::more:
            if (!c.held && _kestrelix_net_has_input(&c.core)) {
                c.held = true;
                held_.push_back(static_cast<std::size_t>(&c - conns_.data()));
            }
            if (stream_read_waits_write(&c.core)) set_interest(c, true);
            break;
        case read_result::stopped: return false;
        case read_result::malformed:
            fail(std::string("malformed remaining length from the broker on ") + c.id);
            return false;
        case read_result::closed:
        case read_result::failed: {
            const int error = result == read_result::failed ? errno : 0;
            const std::string why = stream_error(&c.core);
            c.phase = conn_phase::closed;
            (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.core.socket_fd, nullptr);
            (void)_kestrelix_socket_close(&c.core);
            dropped_++;
            fail(std::string("the broker closed ") + c.id +
                 (!why.empty() ? ": " + why
                  : error      ? std::string(": ") + std::strerror(error)
                               : ""));
            return false;
        }
    }
    if (c.io.output_pending(c.core) && !c.blocked && !flush(c)) fail(std::string("write failed on ") + c.id);
    return !failure_;
}

void bench::on_packet(conn &c, std::uint8_t header, std::uint8_t *body, std::uint32_t length, std::uint64_t now) {
    // A view of the body for the library's read primitives; it owns nothing.
    packet_buffer view{};
    view.buffer = body;
    view.body_length = length;
    std::uint16_t mid = 0;
    std::uint8_t byte = 0;
    switch (header & 0xF0) {
        case pkt_connack: on_connack(c, view, now); return;
        case pkt_suback: {
            mqtt5_properties props;
            if (c.phase != conn_phase::suback_wait || _kestrelix_read_uint16(&view, &mid) != rc_success ||
                (level5() && !read_properties(c, view, pb_suback, &props)) ||
                _kestrelix_read_byte(&view, &byte) != rc_success) {
                totals_.proto_err++;
                return;
            }
            // 0x80 refuses the filter at 3.1.1, and every code from 0x80 on does at level 5.
            if (byte >= 0x80 || (c.kind == role::filler && byte != opt_.sub_qos)) {
                char code[8];
                std::snprintf(code, sizeof(code), "0x%02X", byte);
                fail(std::string("the broker refused a subscription of ") + c.id + " (SUBACK " + code + ")");
                return;
            }
            if (c.kind == role::filler) {
                if (++c.fill_acked < static_cast<std::uint32_t>(opt_.fill_topics)) {
                    send_fill(c);
                    return;
                }
                say("%u topics subscribed", c.fill_acked);
                on_ready(c);
                return;
            }
            c.granted_qos = byte;
            if (byte != opt_.sub_qos) say("%s was granted QoS %d instead of %d", c.id, byte, opt_.sub_qos);
            on_ready(c);
            return;
        }
        case pkt_publish:
            if (c.kind != role::subscriber) {
                totals_.proto_err++;
                return;
            }
            on_publish(c, header, view, now);
            return;
        case pkt_puback:
        case pkt_pubrec:
        case pkt_pubcomp: on_ack(c, header & 0xF0, view, now); return;
        case pkt_pubrel: {
            int reason = 0;
            if (c.kind != role::subscriber || c.mids.empty() || _kestrelix_read_uint16(&view, &mid) != rc_success ||
                (level5() && (reason = read_ack_reason(c, view)) < 0)) {
                totals_.proto_err++;
                return;
            }
            if (reason >= 0x80) refused(c, "PUBREL", mid, reason);
            // A repeated PUBREL is answered again: our PUBCOMP may be what was lost.
            c.mids[mid] = mid_free;
            queued(c, _kestrelix_send_command_with_mid(&c.core, pkt_pubcomp, mid, 0));
            return;
        }
        case pkt_pingresp: return;
        case pkt_disconnect: {
            // No broker of the older levels sends one. A level-5 broker says why it
            // closes; whatever the reason, the run has lost a connection.
            totals_.proto_err++;
            if (!level5()) return;
            if (view.pos < view.body_length) (void)_kestrelix_read_byte(&view, &byte);  // none: 0x00
            char text[96];
            std::snprintf(text, sizeof(text), "the broker disconnected %s with reason code 0x%02X", c.id, byte);
            fail(text);
            return;
        }
        default: totals_.proto_err++; return;
    }
}

void bench::on_connack(conn &c, packet_buffer &view, std::uint64_t now) {
    std::uint8_t flags = 0, code = 0;
    if (c.phase != conn_phase::connack_wait || _kestrelix_read_byte(&view, &flags) != rc_success ||
        _kestrelix_read_byte(&view, &code) != rc_success) {
        totals_.proto_err++;
        return;
    }
    if (code != 0) {
        char text[96];
        if (level5())
            std::snprintf(text, sizeof(text), "the broker refused %s with CONNACK reason code 0x%02X", c.id, code);
        else
            std::snprintf(text, sizeof(text), "the broker refused %s with CONNACK code %u", c.id, code);
        fail(text);
        return;
    }
    if (level5()) {
        mqtt5_properties props;
        if (!read_properties(c, view, pb_connack, &props)) {
            fail(std::string("the broker sent ") + c.id + " a CONNACK it cannot read");
            return;
        }
        // More in flight than the broker takes would end the connection with 0x93.
        if (c.kind == role::publisher && props.receive_maximum < c.window) {
            say("%s: the broker takes %u publications in flight; the window shrinks from %u", c.id,
                props.receive_maximum, c.window);
            c.window = props.receive_maximum;
        }
    }
    if (c.kind == role::subscriber) {
        c.phase = conn_phase::suback_wait;
        if (retained()) subscribe_ns_ = now;
        queued(c, _kestrelix_send_subscribe(&c.core, nullptr, 0, c.topic.c_str(),
                                            static_cast<std::uint8_t>(opt_.sub_qos), opt_.protocol));
    } else if (c.kind == role::filler) {
        c.phase = conn_phase::suback_wait;
        send_fill(c);
    } else {
        on_ready(c);
    }
}

// PUBACK, PUBREC or PUBCOMP for a publisher.
void bench::on_ack(conn &c, std::uint8_t type, packet_buffer &view, std::uint64_t now) {
    std::uint16_t mid = 0;
    int reason = 0;
    if (c.kind != role::publisher || c.mids.empty() || _kestrelix_read_uint16(&view, &mid) != rc_success ||
        (level5() && (reason = read_ack_reason(c, view)) < 0)) {
        totals_.proto_err++;
        return;
    }
    std::uint8_t &state = c.mids[mid];
    const bool due = (type == pkt_puback && state == mid_await_puback) ||
                     (type == pkt_pubrec && (state == mid_await_pubrec || state == mid_await_pubcomp)) ||
                     (type == pkt_pubcomp && state == mid_await_pubcomp);
    if (!due) {
        totals_.proto_err++;
        return;
    }
    if (reason >= 0x80) {
        // A refusal ends the exchange wherever it comes: no PUBREL follows a refused
        // PUBREC, and the message counts as lost.
        refused(c, type == pkt_puback ? "PUBACK" : type == pkt_pubrec ? "PUBREC" : "PUBCOMP", mid, reason);
    } else if (type == pkt_pubrec) {
        state = mid_await_pubcomp;
        queued(c, _kestrelix_send_command_with_mid(&c.core, pkt_pubrel | 0x02, mid, 0));
        return;
    }
    state = mid_free;
    c.inflight--;
    check_publisher_done(c, now);
}

// Reads a level-5 property block into *props. False, counted and said, when it is broken.
bool bench::read_properties(conn &c, packet_buffer &view, prop_block where, mqtt5_properties *props) {
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(&view, where, props, &reason, &rule) == rc_success) return true;
    totals_.proto_err++;
    if (totals_.proto_err <= 5) say("%s: a broken property block from the broker: %s", c.id, rule);
    return false;
}

// The reason code after the identifier of a level-5 acknowledgement: 0 in the short
// form, -1 when what follows it cannot be read.
int bench::read_ack_reason(conn &c, packet_buffer &view) {
    std::uint8_t reason = 0;
    if (view.pos == view.body_length) return 0;
    if (_kestrelix_read_byte(&view, &reason) != rc_success) return -1;
    mqtt5_properties props;
    if (view.pos < view.body_length && !read_properties(c, view, pb_ack, &props)) return -1;
    return reason;
}

// A refusing reason code counts as a protocol error; the first few are said.
void bench::refused(conn &c, const char *packet, std::uint16_t mid, int reason) {
    totals_.proto_err++;
    if (++refusals_ <= 5) say("%s: %s of message id %u with reason code 0x%02X", c.id, packet, mid, reason);
}

void bench::on_publish(conn &c, std::uint8_t header, packet_buffer &view, std::uint64_t now) {
    const int qos = (header >> 1) & 0x03;
    std::uint16_t topic_length = 0, mid = 0;
    if (qos == 3 || _kestrelix_read_uint16(&view, &topic_length) != rc_success ||
        view.body_length - view.pos < topic_length) {
        totals_.proto_err++;
        return;
    }
    view.pos += topic_length;  // the topic is not needed: the stamp names the publisher
    if (qos > 0 && _kestrelix_read_uint16(&view, &mid) != rc_success) {
        totals_.proto_err++;
        return;
    }
    if (level5()) {
        // Nearly every delivery has no properties: one byte of 0 to step over.
        if (view.pos < view.body_length && view.buffer[view.pos] == 0) {
            view.pos++;
        } else {
            mqtt5_properties props;
            if (!read_properties(c, view, pb_publish, &props)) return;
            // No Topic Alias Maximum was announced, so the broker may use no alias.
            if (kx_prop_has(props, prop_topic_alias)) totals_.proto_err++;
        }
        if (topic_length == 0) totals_.proto_err++;
    }
    totals_.received++;
    last_delivery_ns_ = now;
    const std::uint32_t payload_length = view.body_length - view.pos;
    const std::uint8_t *payload = view.buffer + view.pos;
    // Retained messages may come ahead of the SUBACK: then the QoS asked for rules.
    const int granted = c.granted_qos >= 0 ? c.granted_qos : opt_.sub_qos;
    if (qos != std::min(opt_.pub_qos, granted)) totals_.proto_err++;  // delivered at the wrong QoS
    if (retained() && !(header & 0x01)) totals_.proto_err++;          // a stored message without its flag
    if (payload_length != opt_.payload || payload_length < stamp_size || std::memcmp(payload, stamp_magic, 4) != 0 ||
        (payload_length > stamp_size &&
         payload[payload_length - 1] != static_cast<std::uint8_t>((payload_length - 1) * 31 + 7))) {
        totals_.corrupt++;
    } else {
        const std::uint32_t publisher = get_u32(payload + 4);
        const std::uint64_t seq = get_u64(payload + 8);
        const std::uint64_t stamp = get_u64(payload + 16);
        if (publisher >= c.seen.size() || c.seen[publisher].empty()) {
            totals_.stray++;
        } else {
            std::vector<std::uint64_t> &bits = c.seen[publisher];
            const std::size_t word = static_cast<std::size_t>(seq / 64);
            if (word >= bits.size()) bits.resize(std::max(word + 1, bits.size() * 2), 0);
            const std::uint64_t mask = 1ULL << (seq % 64);
            if (bits[word] & mask) {
                // QoS 2 allows the sender to repeat a PUBLISH until our PUBREC arrives;
                // only a repeat after the exchange ended is a second delivery.
                if (qos == 2 && !c.mids.empty() && c.mids[mid] == mid_await_pubrel) {
                    totals_.resent++;
                } else {
                    totals_.dup++;
                }
            } else {
                bits[word] |= mask;
                totals_.delivered++;
                conn &source = conns_[static_cast<std::size_t>(opt_.subscribers) + publisher];
                source.seen_by_subs++;
                source.last_seen_ns = now;
                latency_.record(now > stamp ? now - stamp : 0);
            }
        }
    }
    // The identifier alone is also a level-5 acknowledgement: the short form of success.
    if (qos == 1) {
        queued(c, _kestrelix_send_command_with_mid(&c.core, pkt_puback, mid, 0));
    } else if (qos == 2) {
        if (!c.mids.empty()) c.mids[mid] = mid_await_pubrel;
        queued(c, _kestrelix_send_command_with_mid(&c.core, pkt_pubrec, mid, 0));
    }
}

// Whether publisher c may build a message now; *due is lowered to when a
// throttled publisher may next send.
bool bench::publisher_can_send(const conn &c, std::uint64_t now, std::uint64_t *due) const {
    if (c.done || c.stalled || c.blocked || c.phase != conn_phase::ready) return false;
    if (pub_stop_ns_ != 0 && now >= pub_stop_ns_) return false;
    if (opt_.count > 0 && c.sent >= opt_.count) return false;
    if (opt_.pub_qos > 0 && c.inflight >= c.window) return false;
    if (qos0_window_full(c)) return false;
    if (rate_per_pub_ > 0) {
        const auto at = pub_start_ns_ + static_cast<std::uint64_t>(static_cast<double>(c.sent) * 1e9 / rate_per_pub_);
        if (at > now) {
            *due = std::min(*due, at);
            return false;
        }
    }
    return true;
}

void bench::serve_publisher(conn &c, std::uint64_t now) {
    std::uint64_t due = UINT64_MAX;
    std::size_t built = 0;
    const std::uint32_t packet_guess = opt_.payload + static_cast<std::uint32_t>(c.topic.size()) + 8;
    for (int i = 0; i < publish_batch_count && built < publish_batch_bytes; i++) {
        if (!publisher_can_send(c, now, &due)) break;
        std::uint16_t mid = 0;
        if (opt_.pub_qos > 0) {
            mid = _kestrelix_mid_generate(&c.core);
            // The window is far below 65535, so a busy id means a lost acknowledgement.
            if (c.mids[mid] != mid_free) {
                fail(std::string("message id ") + std::to_string(mid) + " of " + c.id + " is still unacknowledged");
                return;
            }
            c.mids[mid] = opt_.pub_qos == 1 ? mid_await_puback : mid_await_pubrec;
            c.inflight++;
        }
        put_u64(c.payload.data() + 8, c.sent);
        put_u64(c.payload.data() + 16, monotonic_ns());
        const char *topic = c.topic.c_str();
        char retained_topic[48];
        if (retained()) {
            // A thousand topics per branch, as devices under sites would be.
            std::snprintf(retained_topic, sizeof(retained_topic), "bench/r/%llu/%llu",
                          static_cast<unsigned long long>(c.sent / 1000),
                          static_cast<unsigned long long>(c.sent % 1000));
            topic = retained_topic;
        }
        if (level5()) {
            kx_publish5_fields fields{};
            fields.mid = mid;
            fields.qos = opt_.pub_qos;
            fields.retain = retained() ? 1 : 0;
            fields.topic = topic;
            fields.topic_length = static_cast<std::uint16_t>(std::strlen(topic));
            fields.payload_length = opt_.payload;
            fields.payload = c.payload.data();
            queued(c, _kestrelix_send_publish5(&c.core, fields));
        } else {
            queued(c, _kestrelix_send_real_publish(&c.core, mid, topic, opt_.payload, c.payload.data(), opt_.pub_qos,
                                                   retained() ? 1 : 0, 0));
        }
        if (failure_) return;
        c.sent++;
        totals_.published++;
        built += packet_guess;
    }
    if (built > 0 && !flush(c)) fail(std::string("write failed on ") + c.id);
    check_publisher_done(c, now);
}

bool bench::qos0_window_full(const conn &c) const {
    if (opt_.pub_qos != 0 || qos0_window_ == 0) return false;
    const auto fanout = static_cast<std::uint64_t>(fanout_[static_cast<std::size_t>(c.index)]);
    if (fanout == 0) return false;
    return c.sent - c.seen_by_subs / fanout >= qos0_window_;
}

// A QoS 0 publisher whose deliveries stopped arriving would wait for ever: the
// broker has dropped what it owes. It stops, and the drain counts the loss.
void bench::check_stalled(conn &c, std::uint64_t now) {
    if (c.done || c.stalled || !qos0_window_full(c)) return;
    const std::uint64_t since = std::max({c.last_seen_ns, pub_start_ns_});
    if (now - since < static_cast<std::uint64_t>(opt_.grace * 1e9)) return;
    c.stalled = true;
    say("%s: no deliveries for %.1f s with %llu messages outstanding; it stops publishing", c.id, opt_.grace,
        static_cast<unsigned long long>(qos0_window_));
    check_publisher_done(c, now);
}

void bench::check_publisher_done(conn &c, std::uint64_t now) {
    if (c.done || phase_ != run_phase::publishing) return;
    const bool stopped =
        c.stalled || (opt_.count > 0 && c.sent >= opt_.count) || (pub_stop_ns_ != 0 && now >= pub_stop_ns_);
    if (!stopped || c.inflight > 0 || c.io.output_pending(c.core)) return;
    c.done = true;
    pubs_done_++;
}

std::uint64_t bench::expected() const {
    std::uint64_t total = 0;
    for (const conn &c : conns_) {
        if (c.kind == role::publisher)
            total += c.sent * static_cast<std::uint64_t>(fanout_[static_cast<std::size_t>(c.index)]);
    }
    return total;
}

void bench::step_phase(std::uint64_t now) {
    switch (phase_) {
        case run_phase::setup:
            // The "#" subscriber of --retained comes once the messages are stored.
            if (ready_count_ < (retained() ? 1 : conns_.size())) return;
            all_ready_ns_ = now;
            if (storm()) {
                say("%zu connections open in %.3f s", conns_.size(), static_cast<double>(now - launch_ns_) / 1e9);
                idle_end_ns_ = now + static_cast<std::uint64_t>(opt_.idle_seconds * 1e9);
                phase_ = run_phase::idling;
                return;
            }
            sample_start();
            if (opt_.broker_pid > 0) (void)kx_bench::reset_peak_memory(opt_.broker_pid);
            pub_start_ns_ = now;
            if (opt_.count == 0) pub_stop_ns_ = now + static_cast<std::uint64_t>(opt_.duration * 1e9);
            phase_ = run_phase::publishing;
            progress_published_ = progress_delivered_ = 0;
            next_progress_ns_ = now + ns_per_s;
            return;
        case run_phase::publishing:
            if (pubs_done_ < opt_.publishers) return;
            pub_end_ns_ = now;
            gen_published_ = kx_bench::sample_process(getpid());
            phase_ = run_phase::draining;
            if (retained()) {
                say("%llu retained messages stored in %.3f s", static_cast<unsigned long long>(totals_.published),
                    static_cast<double>(now - pub_start_ns_) / 1e9);
                if (open_socket(conns_[0])) handshaking_++;
            }
            return;
        case run_phase::draining: {
            // The subscriber of --retained has its grace from its SUBACK on.
            if (retained() && conns_[0].phase != conn_phase::ready) return;
            const std::uint64_t quiet_since = std::max({pub_end_ns_, last_delivery_ns_, subscribe_ns_});
            const bool all_in = totals_.delivered >= expected();
            const auto grace = static_cast<std::uint64_t>(opt_.grace * 1e9);
            if (!all_in && now - quiet_since < grace) return;
            phase_ = run_phase::finished;
            return;
        }
        case run_phase::idling:
            if (now < idle_end_ns_) return;
            phase_ = run_phase::finished;
            return;
        case run_phase::finished: return;
    }
}

void bench::progress(std::uint64_t now) {
    if (now < next_progress_ns_) return;
    const double elapsed = static_cast<double>(now - start_ns_) / 1e9;
    if (phase_ == run_phase::setup || phase_ == run_phase::idling) {
        say("%.1f s: %zu of %zu connections ready", elapsed, ready_count_, conns_.size());
    } else {
        const std::uint64_t pubs = totals_.published - progress_published_;
        const std::uint64_t dels = totals_.delivered - progress_delivered_;
        std::uint64_t inflight = 0;
        for (const conn &c : conns_)
            inflight += c.inflight;
        say("%.1f s: published %llu (%llu/s), delivered %llu (%llu/s), in flight %llu%s", elapsed,
            static_cast<unsigned long long>(totals_.published), static_cast<unsigned long long>(pubs),
            static_cast<unsigned long long>(totals_.delivered), static_cast<unsigned long long>(dels),
            static_cast<unsigned long long>(inflight), phase_ == run_phase::draining ? ", draining" : "");
    }
    progress_published_ = totals_.published;
    progress_delivered_ = totals_.delivered;
    next_progress_ns_ = now + ns_per_s;
}

bool bench::make_tls_context() {
    const auto text = [](const std::string &value) { return value.empty() ? nullptr : value.c_str(); };
    const tls_client_settings settings{text(opt_.cafile), nullptr, text(opt_.certfile), text(opt_.keyfile), false};
    char error[512];
    const int rc = mqtt3_tls_client_context(&settings, &tls_, error, sizeof error);
    if (rc == rc_success) return true;
    say("%s", rc == rc_nomem ? "out of memory for the TLS context" : error);
    return false;
}

// Connections whose transport holds input already read from the socket are read
// again now: no readiness of the socket would tell of it.
void bench::serve_held() {
    std::vector<std::size_t> now;
    now.swap(held_);
    for (const std::size_t index : now) {
        conn &c = conns_[index];
        c.held = false;
        if (!failure_) on_event(c, EPOLLIN);
    }
}

int bench::run() {
    if (!resolve()) return 1;
    if (opt_.tls && !make_tls_context()) return 1;
    build_connections();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        say("epoll_create1: %s", std::strerror(errno));
        return 1;
    }
    rate_per_pub_ = opt_.rate > 0 && opt_.publishers > 0 ? opt_.rate / opt_.publishers : 0;
    // Large payloads get a window of bytes, not of messages: a thousand messages of
    // a quarter megabyte each would be a queue, not a window.
    qos0_window_ =
        opt_.qos0_window == 0 ? 0 : std::clamp<std::uint64_t>(qos0_window_bytes / opt_.payload, 1, opt_.qos0_window);
    start_ns_ = monotonic_ns();
    deadline_ns_ = opt_.timeout > 0 ? start_ns_ + static_cast<std::uint64_t>(opt_.timeout * 1e9) : UINT64_MAX;
    next_progress_ns_ = start_ns_ + ns_per_s;
    if (storm()) {
        sample_start();
        if (opt_.broker_pid > 0) (void)kx_bench::reset_peak_memory(opt_.broker_pid);
    }
    if (retained()) {
        next_launch_ = conns_.size();  // the two are opened in their own order
        if (open_socket(conns_[1])) handshaking_++;
    } else {
        launch_more();
    }

    std::vector<epoll_event> events(1024);
    const std::size_t pub_first = static_cast<std::size_t>(storm() ? 0 : opt_.subscribers);
    const std::size_t pub_last = pub_first + static_cast<std::size_t>(storm() ? 0 : opt_.publishers);
    while (!failure_ && phase_ != run_phase::finished) {
        std::uint64_t now = monotonic_ns();
        if (now >= deadline_ns_) {
            timed_out_ = true;
            char text[64];
            std::snprintf(text, sizeof(text), "timed out after %g s", opt_.timeout);
            fail(text);
            break;
        }
        progress(now);
        std::uint64_t wake = std::min(deadline_ns_, next_progress_ns_);
        bool busy = false;
        if (phase_ == run_phase::publishing) {
            for (std::size_t i = pub_first; i < pub_last && !failure_; i++) {
                conn &c = conns_[i];
                serve_publisher(c, now);
                check_stalled(c, now);
                if (publisher_can_send(c, now, &wake)) busy = true;
            }
            if (pub_stop_ns_ != 0) {
                if (now < pub_stop_ns_) {
                    wake = std::min(wake, pub_stop_ns_);
                } else {
                    for (std::size_t i = pub_first; i < pub_last; i++)
                        check_publisher_done(conns_[i], now);
                }
            }
        } else if (phase_ == run_phase::draining) {
            wake =
                std::min(wake, std::max(pub_end_ns_, last_delivery_ns_) + static_cast<std::uint64_t>(opt_.grace * 1e9));
        } else if (phase_ == run_phase::idling) {
            wake = std::min(wake, idle_end_ns_);
        }
        step_phase(now);
        if (failure_ || phase_ == run_phase::finished) break;
        if (busy || !held_.empty()) wake = now;
        timespec wait{};
        if (wake > now) {
            const std::uint64_t span = wake - now;
            wait.tv_sec = static_cast<time_t>(span / ns_per_s);
            wait.tv_nsec = static_cast<long>(span % ns_per_s);
        }
        const int ready = epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(std::string("epoll_pwait2: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < ready && !failure_; i++) {
            on_event(conns_[events[static_cast<std::size_t>(i)].data.u64], events[static_cast<std::size_t>(i)].events);
        }
        if (!held_.empty() && !failure_) serve_held();
        step_phase(monotonic_ns());
    }
    finish();
    return report();
}

void bench::sample_start() {
    before_ = kx_bench::sample_process(opt_.broker_pid);
    gen_before_ = kx_bench::sample_process(getpid());
    sampled_from_ns_ = monotonic_ns();
}

void bench::finish() {
    after_ = kx_bench::sample_process(opt_.broker_pid);
    for (conn &c : conns_) {
        if (c.core.socket_fd < 0) continue;
        if (c.phase == conn_phase::ready && _kestrelix_send_disconnect(&c.core) == rc_success) (void)flush(c);
        (void)_kestrelix_socket_close(&c.core);
        while (c.core.outgoing_queue)
            drop_queued_head(&c.core);
    }
    if (epoll_fd_ >= 0) close(epoll_fd_);
}

std::string bench::scenario_name() const {
    if (!opt_.name.empty()) return opt_.name;
    if (storm()) return "storm" + std::to_string(opt_.storm);
    const char *layout = opt_.layout == topic_layout::each     ? "each"
                         : opt_.layout == topic_layout::shared ? "shared"
                                                               : "wildcard";
    return "p" + std::to_string(opt_.publishers) + "s" + std::to_string(opt_.subscribers) + "-" + layout + "-q" +
           std::to_string(opt_.pub_qos) + std::to_string(opt_.sub_qos) + "-" + std::to_string(opt_.payload) + "B";
}

int bench::report() const {
    const std::uint64_t want = expected();
    const std::uint64_t lost = want > totals_.delivered ? want - totals_.delivered : 0;
    // Spans of phases that never began are 0, and so are the rates drawn from them.
    const std::uint64_t now = monotonic_ns();
    const double pub_span =
        pub_start_ns_ ? static_cast<double>((pub_end_ns_ ? pub_end_ns_ : now) - pub_start_ns_) / 1e9 : 0;
    const double delivery_span =
        pub_start_ns_ ? static_cast<double>(std::max(last_delivery_ns_, pub_start_ns_) - pub_start_ns_) / 1e9 : 0;
    const double setup_span =
        launch_ns_ ? static_cast<double>((all_ready_ns_ ? all_ready_ns_ : now) - launch_ns_) / 1e9 : 0;
    const std::uint64_t connected = ready_count_;
    // With a prefill, the rate and the memory are those of the storm's own connections.
    const std::uint64_t measured = connected > prefill() ? connected - prefill() : 0;
    const bool sampled = before_.valid && after_.valid;
    const double cpu = sampled ? after_.cpu_s - before_.cpu_s : 0;
    const char *result = timed_out_ ? "timeout" : failure_ ? "error" : "ok";

    std::printf("scenario=%s result=%s pubs=%d subs=%d pub_qos=%d sub_qos=%d payload=%u", scenario_name().c_str(),
                result, storm() ? 0 : opt_.publishers, storm() ? 0 : opt_.subscribers, opt_.pub_qos, opt_.sub_qos,
                opt_.payload);
    std::printf(
        " published=%llu expected=%llu received=%llu delivered=%llu lost=%llu dup=%llu resent=%llu stray=%llu"
        " corrupt=%llu proto_err=%llu",
        static_cast<unsigned long long>(totals_.published), static_cast<unsigned long long>(want),
        static_cast<unsigned long long>(totals_.received), static_cast<unsigned long long>(totals_.delivered),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(totals_.dup),
        static_cast<unsigned long long>(totals_.resent), static_cast<unsigned long long>(totals_.stray),
        static_cast<unsigned long long>(totals_.corrupt), static_cast<unsigned long long>(totals_.proto_err));
    std::printf(" pub_s=%.3f pubs_per_s=%.0f deliveries_per_s=%.0f", pub_span > 0 && !storm() ? pub_span : 0,
                pub_span > 0 && !storm() ? static_cast<double>(totals_.published) / pub_span : 0,
                delivery_span > 0 ? static_cast<double>(totals_.delivered) / delivery_span : 0);
    std::printf(" p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f",
                static_cast<double>(latency_.percentile(0.50)) / 1e3,
                static_cast<double>(latency_.percentile(0.90)) / 1e3,
                static_cast<double>(latency_.percentile(0.99)) / 1e3, static_cast<double>(latency_.max()) / 1e3);
    std::printf(" conns=%llu dropped=%llu conns_per_s=%.0f", static_cast<unsigned long long>(connected),
                static_cast<unsigned long long>(dropped_),
                setup_span > 0 ? static_cast<double>(measured) / setup_span : 0);
    if (sampled) {
        const double per_million = totals_.delivered > 0 ? cpu * 1e6 / static_cast<double>(totals_.delivered) : 0;
        const double per_conn = measured > 0
                                    ? (static_cast<double>(after_.rss_kib) - static_cast<double>(before_.rss_kib)) *
                                          1024.0 / static_cast<double>(measured)
                                    : 0;
        std::printf(" cpu_s=%.2f cpu_s_per_mdeliv=%.2f rss_kib=%llu hwm_kib=%llu rss_per_conn_b=%.0f", cpu, per_million,
                    static_cast<unsigned long long>(after_.rss_kib), static_cast<unsigned long long>(after_.hwm_kib),
                    storm() ? per_conn : 0);
    }
    if (gen_before_.valid && gen_published_.valid && pub_end_ns_ > sampled_from_ns_) {
        std::printf(" gen_busy=%.2f", (gen_published_.cpu_s - gen_before_.cpu_s) * 1e9 /
                                          static_cast<double>(pub_end_ns_ - sampled_from_ns_));
    }
    if (opt_.prefill >= 0) {
        std::printf(" prefill=%d connect_p50_us=%.1f connect_p99_us=%.1f connect_max_us=%.1f", opt_.prefill,
                    static_cast<double>(connect_latency_.percentile(0.50)) / 1e3,
                    static_cast<double>(connect_latency_.percentile(0.99)) / 1e3,
                    static_cast<double>(connect_latency_.max()) / 1e3);
    }
    if (opt_.fill_topics > 0) std::printf(" fill_topics=%d fill_branch=%d", opt_.fill_topics, opt_.fill_branch);
    if (opt_.protocol != 3) std::printf(" protocol=%s", level5() ? "5" : "3.1.1");
    if (retained()) {
        // From the SUBSCRIBE of "#" to the last retained message it received.
        const double span = subscribe_ns_ && last_delivery_ns_ > subscribe_ns_
                                ? static_cast<double>(last_delivery_ns_ - subscribe_ns_) / 1e9
                                : 0;
        std::printf(" retained=%d retained_s=%.3f retained_per_s=%.0f", opt_.retained, span,
                    span > 0 ? static_cast<double>(totals_.delivered) / span : 0);
    }
    std::printf("\n");
    std::fflush(stdout);
    if (timed_out_) return 2;
    return failure_ ? 1 : 0;
}

// Room for every connection plus a few descriptors of our own.
bool raise_file_limit(std::size_t connections) {
    const rlim_t needed = static_cast<rlim_t>(connections + 32);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    rlimit wanted{needed, std::max(limit.rlim_max, needed)};
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return true;
    wanted = {limit.rlim_max, limit.rlim_max};
    (void)setrlimit(RLIMIT_NOFILE, &wanted);
    say("need %llu file descriptors but the limit is %llu", static_cast<unsigned long long>(needed),
        static_cast<unsigned long long>(limit.rlim_max));
    return limit.rlim_max >= needed;
}

}  // namespace

int main(int argc, char **argv) {
    // Large payloads are built and freed for every message; keep their memory in the
    // heap instead of mapping fresh pages each time, as the broker does, so that the
    // generator is not the slower side.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    // A broker that closes first must end a write with EPIPE, not the run: OpenSSL and
    // writev write to the socket without MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    options opt;
    const int parsed = parse_options(argc, argv, &opt);
    if (parsed >= 0) return parsed;
    const std::size_t connections = opt.storm > 0 ? static_cast<std::size_t>(opt.storm + std::max(opt.prefill, 0))
                                                  : static_cast<std::size_t>(opt.publishers + opt.subscribers + 1);
    if (!raise_file_limit(connections)) return 1;
    bench run(opt);
    return run.run();
}
