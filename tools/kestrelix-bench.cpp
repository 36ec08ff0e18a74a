// kestrelix-bench: a load generator that speaks MQTT 3.1, 3.1.1 or 5 to a broker and
// measures it. Every connection is a connection_core driven by the connection library's
// builders. The connections are spread over --threads generator threads, each a
// process of its own with its own epoll loop that alone serves its connections and
// keeps their figures; a coordinator runs the phases of the run, and merges the
// figures when it ends. gen_busy in the summary is the busiest thread's share of one
// CPU while publishing: near 1, the generator set the pace with the broker.
//
// Each payload starts with a 24-byte stamp (magic, publisher, sequence, send time
// in monotonic nanoseconds). A subscriber keeps one bit per publisher and sequence,
// which gives loss, duplicates and end-to-end latency without a message table; the
// stamp says which publisher, so a subscriber needs nothing from the thread that
// publishes, and the monotonic clock is the same in every process.
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "bench_shared.h"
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
// The subscribers' read buffers together, and the publishers' stages, take no more than
// this at the start: thousands of connections at a few messages a second each need
// little room apiece, and a buffer grows for a packet that does not fit.
constexpr std::size_t buffer_budget = 256 * 1024 * 1024;
// At most this much is built per publisher per loop pass, so that one publisher
// cannot starve the others nor pile up packets ahead of its socket.
constexpr std::size_t publish_batch_bytes = 64 * 1024;
constexpr int publish_batch_count = 64;
constexpr std::uint64_t qos0_window_bytes = 4 * 1024 * 1024;
// SUBSCRIBEs a filler has sent and not yet seen acknowledged.
constexpr std::uint32_t fill_window = 256;
// The epoll data of a thread's own wake-up descriptor; connections use their index.
constexpr std::uint64_t wake_marker = UINT64_MAX;
// While the last publications drain, the coordinator looks this often whether all are in.
constexpr std::uint64_t drain_poll_ns = 1'000'000;
// Without --threads: one thread per core this process may use, up to this many.
constexpr int max_default_threads = 8;

// A filler only subscribes, to topics nobody publishes on, to grow the tree.
enum class role : std::uint8_t { subscriber, publisher, idle, filler };
enum class conn_phase : std::uint8_t { unopened, connecting, securing, connack_wait, suback_wait, ready, closed };

// Per message id of one connection: the acknowledgement it waits for.
enum : std::uint8_t { mid_free = 0, mid_await_puback, mid_await_pubrec, mid_await_pubcomp, mid_await_pubrel };

// Aligned so that no two connections share a cache line.
struct alignas(64) conn {
    connection_core core{};
    role kind = role::idle;
    int index = 0;         // publisher or subscriber number within its kind
    std::size_t slot = 0;  // its place among all the run's connections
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
    std::uint64_t phase_ns = 0;      // a paced publisher's offset into its period
    std::uint64_t seen_by_subs = 0;  // unique deliveries of this publisher's messages, on every thread
    std::uint64_t last_seen_ns = 0;  // when that count was last seen to grow
    bool stalled = false;            // QoS 0 window full and nothing arriving: stopped
    bool scheduled = false;          // a paced publisher with its next turn in due_
    bool done = false;
    // Message ids in flight (publisher) or awaiting PUBREL (QoS 2 subscriber).
    std::vector<std::uint8_t> mids;
    // Subscriber: bit seq of seen[i] is set once the message seq of the i-th publisher
    // it hears arrived: seen[p] for publisher p, or seen[0] alone when it hears only
    // publisher only_heard.
    std::vector<std::vector<std::uint64_t>> seen;
    int only_heard = -1;
    int granted_qos = -1;
    // Filler: subscriptions sent and acknowledged.
    std::uint32_t fill_sent = 0, fill_acked = 0;
};

// One line on standard error, in one write: the threads' lines never interleave.
[[gnu::format(printf, 1, 2)]] void say(const char *format, ...) {
    char line[1024];
    std::size_t used = static_cast<std::size_t>(std::snprintf(line, sizeof(line), "kestrelix-bench: "));
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + used, sizeof(line) - used - 1, format, args);
    va_end(args);
    if (n > 0) used = std::min(used + static_cast<std::size_t>(n), sizeof(line) - 2);
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);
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

void notify(int fd) {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof(one));
}
void drain_notices(int fd) {
    std::uint64_t count = 0;
    (void)!read(fd, &count, sizeof(count));
}

// Waits on epoll_fd until an event or the time wake (no wait when it has passed).
int wait_for_events(int epoll_fd, std::vector<epoll_event> *events, std::uint64_t now, std::uint64_t wake) {
    timespec wait{};
    if (wake > now) {
        const std::uint64_t span = wake - now;
        wait.tv_sec = static_cast<time_t>(span / ns_per_s);
        wait.tv_nsec = static_cast<long>(span % ns_per_s);
    }
    return epoll_pwait2(epoll_fd, events->data(), static_cast<int>(events->size()), &wait, nullptr);
}

// A process's CPU time in seconds, to the nanosecond where the kernel allows; -1
// when it cannot be read.
double process_cpu_s(pid_t pid) {
    clockid_t clock{};
    timespec spent{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &spent) == 0)
        return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
    const process_sample sample = sample_process(pid);
    return sample.valid ? sample.cpu_s : -1;
}

// What every process of the run knows alike, fixed before the threads are forked.
struct plan {
    options opt;
    sockaddr_storage address{};
    socklen_t address_length = 0;
    tls_context *tls = nullptr;
    int workers = 1;
    int tag = 0;  // in every client id, so that two runs never share one
    int subs = 0, pubs = 0, fillers = 0, idle = 0;
    std::size_t connections = 0;
    // Connections from this slot on wait until those before are ready: the storm's
    // own wait for the prefill.
    std::size_t launch_stop = SIZE_MAX;
    double rate_per_pub = 0;  // messages per second and publisher
    std::size_t sub_read_size = subscriber_read_size, pub_stage_size = publisher_stage_size;
    std::uint64_t qos0_window = 0;  // messages; 0 when only the socket paces QoS 0
    std::vector<int> fanout;        // subscribers that receive publisher p's messages
    std::vector<int> heard;         // publishers whose messages subscriber s receives
    std::vector<int> owners;        // the thread of each slot
    std::vector<int> wake_fds;      // an eventfd per thread, written to wake it
    int coordinator_fd = -1;        // written by a thread that has news for the coordinator
    shared_area area;

    plan() = default;
    plan(const plan &) = delete;
    plan &operator=(const plan &) = delete;
    ~plan() {
        mqtt3_tls_context_free(tls);
        for (const int fd : wake_fds)
            close(fd);
        if (coordinator_fd >= 0) close(coordinator_fd);
    }

    bool storm() const { return opt.storm > 0; }
    bool retained() const { return opt.retained > 0; }
    std::size_t prefill() const { return opt.prefill > 0 ? static_cast<std::size_t>(opt.prefill) : 0; }
    int owner(std::size_t slot) const { return owners[slot]; }
    int publisher_owner(int p) const { return owner(static_cast<std::size_t>(subs + p)); }
    // A QoS 0 publisher with a window is paced by what its subscribers have seen.
    bool counts_seen() const { return opt.pub_qos == 0 && qos0_window > 0; }
    bool prepare(std::string *error);
    void place_connections();
};

// Each connection goes to the thread with the least work so far, the busiest first:
// a publisher handles its own messages, a subscriber those of every publisher it
// hears, any other connection its handshake. So a fan-in's subscriber gets a thread
// of its own, and connections of equal weight go round the threads in turn.
void plan::place_connections() {
    std::vector<std::uint64_t> weight(connections, 1);
    for (int s = 0; s < subs; s++)
        weight[static_cast<std::size_t>(s)] =
            static_cast<std::uint64_t>(std::max(heard[static_cast<std::size_t>(s)], 1));
    std::vector<std::size_t> order(connections);
    for (std::size_t slot = 0; slot < connections; slot++)
        order[slot] = slot;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
    std::vector<std::uint64_t> load(static_cast<std::size_t>(workers), 0);
    owners.assign(connections, 0);
    for (const std::size_t slot : order) {
        const auto least = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        owners[slot] = static_cast<int>(least);
        load[least] += weight[slot];
    }
}

bool plan::prepare(std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(opt.port);
    const int rc = getaddrinfo(opt.host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0 || !found) {
        *error = "cannot resolve " + opt.host + ": " + gai_strerror(rc);
        return false;
    }
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    address_length = found->ai_addrlen;
    freeaddrinfo(found);
    if (opt.tls) {
        const auto text = [](const std::string &value) { return value.empty() ? nullptr : value.c_str(); };
        const tls_client_settings settings{text(opt.cafile), nullptr, text(opt.certfile), text(opt.keyfile), false};
        char why[512];
        const int made = mqtt3_tls_client_context(&settings, &tls, why, sizeof why);
        if (made != rc_success) {
            *error = made == rc_nomem ? "out of memory for the TLS context" : why;
            return false;
        }
    }
    pubs = storm() ? 0 : opt.publishers;
    subs = storm() ? 0 : opt.subscribers;
    idle = storm() ? opt.storm + static_cast<int>(prefill()) : 0;
    fillers = opt.fill_topics > 0 ? 1 : 0;
    connections = static_cast<std::size_t>(subs + pubs + fillers + idle);
    if (prefill() > 0) launch_stop = static_cast<std::size_t>(subs + pubs + fillers) + prefill();
    tag = static_cast<int>(getpid() % 100000);
    fanout.assign(static_cast<std::size_t>(pubs), 0);
    heard.assign(static_cast<std::size_t>(subs), 0);
    for (int s = 0; s < subs && pubs > 0; s++) {
        if (opt.layout == topic_layout::each) {
            fanout[static_cast<std::size_t>(s % pubs)]++;
            heard[static_cast<std::size_t>(s)] = 1;
            continue;
        }
        heard[static_cast<std::size_t>(s)] = pubs;
        for (int p = 0; p < pubs; p++)
            fanout[static_cast<std::size_t>(p)]++;
    }
    rate_per_pub = opt.publisher_rate > 0               ? opt.publisher_rate
                   : opt.rate > 0 && opt.publishers > 0 ? opt.rate / opt.publishers
                                                        : 0;
    if (subs > 0)
        sub_read_size =
            std::clamp(buffer_budget / static_cast<std::size_t>(subs), small_read_size * 4, subscriber_read_size);
    if (pubs > 0)
        pub_stage_size =
            std::clamp(buffer_budget / static_cast<std::size_t>(pubs), small_stage_size * 4, publisher_stage_size);
    // Large payloads get a window of bytes, not of messages: a thousand messages of
    // a quarter megabyte each would be a queue, not a window.
    qos0_window =
        opt.qos0_window == 0 ? 0 : std::clamp<std::uint64_t>(qos0_window_bytes / opt.payload, 1, opt.qos0_window);
    // The stored messages and the "#" subscriber that fetches them never run at once.
    if (retained()) workers = 1;
    workers = std::max(1, std::min(workers, static_cast<int>(std::max<std::size_t>(connections, 1))));
    place_connections();
    for (int w = 0; w < workers; w++) {
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
            *error = std::string("eventfd: ") + std::strerror(errno);
            return false;
        }
        wake_fds.push_back(fd);
    }
    coordinator_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (coordinator_fd < 0) {
        *error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    if (!area.map(workers, static_cast<std::size_t>(pubs))) {
        *error = std::string("cannot map the figures the threads share: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// One generator thread: its connections, its epoll loop, its figures.
class worker {
  public:
    worker(const plan &p, int index)
        : plan_(p),
          opt_(p.opt),
          index_(index),
          slot_(p.area.slot(index)),
          control_(p.area.control()),
          seen_row_(p.area.seen_row(index)),
          fanout_(p.fanout),
          rate_per_pub_(p.rate_per_pub),
          qos0_window_(p.qos0_window),
          counts_seen_(p.counts_seen()) {}
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;
    int run();

  private:
    const plan &plan_;
    const options &opt_;
    const int index_;
    worker_slot &slot_;
    const run_control &control_;
    shared_figure *seen_row_;  // this thread's deliveries per publisher
    const std::vector<int> &fanout_;
    const double rate_per_pub_;
    const std::uint64_t qos0_window_;
    const bool counts_seen_;
    int epoll_fd_ = -1;
    std::vector<conn> conns_;              // this thread's own, in the order of their slots
    std::vector<std::size_t> publishers_;  // indexes of its publishers in conns_
    std::vector<std::size_t> held_;        // connections to read again without waiting
    // Paced publishers by when they may next send, the soonest on top: thousands of
    // them at a few messages a second each are served when due, not looked at on every
    // pass. A publisher that waits for an acknowledgement or a writable socket is
    // taken off and comes back when that arrives.
    using due_turn = std::pair<std::uint64_t, std::size_t>;
    std::vector<due_turn> due_;
    static bool later(const due_turn &a, const due_turn &b) { return a.first > b.first; }
    bool paced_ = false;
    bool turns_begun_ = false;
    std::size_t next_launch_ = 0;
    std::size_t launch_stop_ = SIZE_MAX;  // index of its first connection that waits for the prefill
    int parallel_ = 1;                    // its share of --parallel
    int handshaking_ = 0;
    std::size_t ready_count_ = 0;
    int pubs_done_ = 0;
    run_phase phase_ = run_phase::setup;
    bool retained_opened_ = false;
    bool failure_ = false;  // this thread stops: it failed, or another part of the run did
    totals totals_;
    latency_histogram latency_;
    latency_histogram connect_latency_;  // the storm's own, with --prefill
    std::uint64_t expected_ = 0;         // deliveries its publications owe
    std::uint64_t inflight_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t refusals_ = 0;  // reason codes of 0x80 and above, each also a proto_err
    std::uint64_t pub_start_ns_ = 0, pub_stop_ns_ = 0;
    std::uint64_t last_delivery_ns_ = 0;
    std::uint64_t subscribe_ns_ = 0;  // when the "#" subscriber of --retained asked
    std::uint64_t first_launch_ns_ = 0, all_ready_ns_ = 0;
    std::uint64_t touched_ = 0;  // a bit per thread whose publishers' messages arrived this pass

    bool level5() const { return opt_.protocol == 5; }
    bool retained() const { return plan_.retained(); }
    std::size_t prefill() const { return plan_.prefill(); }
    void build_connections();
    void fail(const std::string &text);
    bool follow_phase();
    void launch_more();
    bool open_socket(conn &c);
    void set_interest(conn &c, bool write);
    void on_event(conn &c, std::uint32_t events);
    void on_connected(conn &c);
    void step_setup(conn &c);
    void send_connect(conn &c);
    void serve_held();
    void serve_turns(std::uint64_t now, std::uint64_t *wake_at);
    void schedule(conn &c, std::uint64_t at);
    void resume(conn &c);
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
    void send_fill(conn &c);
    void queued(conn &c, int rc);
    void refresh_seen(conn &c, std::uint64_t now);
    bool publisher_can_send(const conn &c, std::uint64_t now, std::uint64_t *due) const;
    bool waits_for_window(const conn &c) const;
    bool window_opened(std::uint64_t now);
    void serve_publisher(conn &c, std::uint64_t now);
    void check_publisher_done(conn &c, std::uint64_t now);
    void check_stalled(conn &c, std::uint64_t now);
    bool qos0_window_full(const conn &c) const;
    void publish_figures();
    void tell_coordinator();
    void wake_publishers();
    void finish();
};

void worker::fail(const std::string &text) {
    if (failure_) return;
    failure_ = true;
    if (plan_.area.failure().claim(text.c_str())) say("%s", text.c_str());
    tell_coordinator();
}

void worker::build_connections() {
    const int pubs = plan_.pubs, subs = plan_.subs;
    const int tag = plan_.tag;
    const std::uint64_t per_pub_bits = opt_.count > 0 ? opt_.count : (1u << 16);
    std::size_t mine = 0;
    for (std::size_t slot = 0; slot < plan_.connections; slot++)
        mine += plan_.owner(slot) == index_ ? 1 : 0;
    conns_.resize(mine);
    std::size_t at = 0;
    for (std::size_t slot = 0; slot < plan_.connections; slot++) {
        if (plan_.owner(slot) != index_) continue;
        if (slot >= plan_.launch_stop && launch_stop_ == SIZE_MAX) launch_stop_ = at;
        conn &c = conns_[at++];
        c.slot = slot;
        const auto first_pub = static_cast<std::size_t>(subs);
        const auto first_filler = first_pub + static_cast<std::size_t>(pubs);
        const auto first_idle = first_filler + static_cast<std::size_t>(plan_.fillers);
        if (slot < first_pub) {
            // Subscribers first: they must hold their subscriptions before anyone publishes.
            const int s = static_cast<int>(slot);
            c.kind = role::subscriber;
            c.index = s;
            std::snprintf(c.id, sizeof(c.id), "kxb%d-s%d", tag, s);
            switch (opt_.layout) {
                case topic_layout::each: c.topic = "bench/" + std::to_string(pubs > 0 ? s % pubs : s); break;
                case topic_layout::shared: c.topic = "bench/shared"; break;
                case topic_layout::wildcard: c.topic = "bench/#"; break;
            }
            if (retained()) c.topic.assign(1, '#');  // every topic there is
            c.io.in.resize(plan_.sub_read_size);
            c.io.stage.resize(small_stage_size * 4);
            // One row per publisher heard: a table of every publisher for each of
            // thousands of subscribers would grow with the square of the pairs.
            if (opt_.layout == topic_layout::each && pubs > 0) c.only_heard = s % pubs;
            c.seen.resize(c.only_heard >= 0 ? 1 : static_cast<std::size_t>(pubs));
            for (auto &row : c.seen)
                row.assign((per_pub_bits + 63) / 64, 0);
            if (opt_.sub_qos == 2) c.mids.assign(65536, mid_free);
        } else if (slot < first_filler) {
            const int p = static_cast<int>(slot - first_pub);
            c.kind = role::publisher;
            c.index = p;
            std::snprintf(c.id, sizeof(c.id), "kxb%d-p%d", tag, p);
            c.topic = opt_.layout == topic_layout::shared ? "bench/shared" : "bench/" + std::to_string(p);
            c.io.in.resize(small_read_size * 4);
            c.io.stage.resize(plan_.pub_stage_size);
            c.payload.resize(opt_.payload);
            for (std::uint32_t i = stamp_size; i < opt_.payload; i++)
                c.payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
            std::memcpy(c.payload.data(), stamp_magic, 4);
            put_u32(c.payload.data() + 4, static_cast<std::uint32_t>(p));
            if (opt_.pub_qos > 0) c.mids.assign(65536, mid_free);
            c.window = opt_.window;
            // Paced publishers take turns through the period instead of all sending at
            // its start: a fleet's devices are not in step, and a burst of every
            // publisher at once would measure its length, not the broker.
            if (rate_per_pub_ > 0)
                c.phase_ns = static_cast<std::uint64_t>(1e9 / rate_per_pub_ * p / static_cast<double>(pubs));
            publishers_.push_back(at - 1);
        } else if (slot < first_idle) {
            c.kind = role::filler;
            std::snprintf(c.id, sizeof(c.id), "kxb%d-f", tag);
            c.io.in.resize(small_read_size);
            c.io.stage.resize(publisher_stage_size);
        } else {
            const int i = static_cast<int>(slot - first_idle);
            c.kind = role::idle;
            c.index = i;
            std::snprintf(c.id, sizeof(c.id), "kxb%d-i%d", tag, i);
            c.io.in.resize(64);
            c.io.stage.resize(128);
        }
    }
    for (conn &c : conns_) {
        c.core.socket_fd = -1;
        c.core.id = c.id;  // borrowed: nothing in the library frees it
    }
    // Its share of the handshakes in progress at once, never none.
    const int workers = plan_.workers;
    parallel_ = std::max(1, opt_.parallel / workers + (index_ < opt_.parallel % workers ? 1 : 0));
}

// Follows the coordinator's phase and the storm's release. False once the run is over
// for this thread.
bool worker::follow_phase() {
    if (plan_.area.failure().any()) failure_ = true;
    if (failure_) return false;
    const auto phase = static_cast<run_phase>(control_.phase.load(std::memory_order_acquire));
    if (phase == run_phase::finished) return false;
    if (launch_stop_ != SIZE_MAX && control_.storm_released.load(std::memory_order_acquire)) {
        launch_stop_ = SIZE_MAX;
        launch_more();
    }
    if (phase == phase_) return !failure_;
    if ((phase == run_phase::publishing || phase == run_phase::draining) && pub_start_ns_ == 0) {
        pub_start_ns_ = control_.pub_start_ns;
        pub_stop_ns_ = control_.pub_stop_ns;
    }
    phase_ = phase;
    if (phase == run_phase::draining && retained() && !retained_opened_) {
        // The "#" subscriber comes once the messages are stored.
        retained_opened_ = true;
        if (open_socket(conns_[0])) handshaking_++;
    }
    return !failure_;
}

void worker::on_ready(conn &c) {
    c.phase = conn_phase::ready;
    handshaking_--;
    ready_count_++;
    const std::uint64_t now = monotonic_ns();
    if (opt_.prefill >= 0 && c.slot >= prefill()) connect_latency_.record(now - c.opened_ns);
    // The coordinator hears of the milestones only: all of this thread's prefill, and
    // all of its connections.
    const bool all = ready_count_ == conns_.size();
    if (all) all_ready_ns_ = now;
    if (all || ready_count_ == launch_stop_ || retained()) tell_coordinator();
    launch_more();
}

void worker::tell_coordinator() {
    publish_figures();
    notify(plan_.coordinator_fd);
}

void worker::publish_figures() {
    auto &live = slot_.live;
    live.published.set(totals_.published);
    live.expected.set(expected_);
    live.delivered.set(totals_.delivered);
    live.inflight.set(inflight_);
    live.last_delivery_ns.set(last_delivery_ns_);
    live.subscribe_ns.set(subscribe_ns_);
    live.first_launch_ns.set(first_launch_ns_);
    live.all_ready_ns.set(all_ready_ns_);
    live.ready.publish(ready_count_);
    live.pubs_done.publish(static_cast<std::uint64_t>(pubs_done_));
}

// The threads whose publishers' messages this pass delivered, and which wait for
// them, are woken. The fence pairs with the one a thread passes before it waits: either
// it sees the deliveries counted, or this sees it waiting.
void worker::wake_publishers() {
    if (touched_ == 0) return;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (int w = 0; w < plan_.workers; w++) {
        if (w == index_ || !(touched_ & (1ULL << w))) continue;
        std::atomic<bool> &waiting = plan_.area.slot(w).waiting;
        if (waiting.load(std::memory_order_relaxed) && waiting.exchange(false))
            notify(plan_.wake_fds[static_cast<std::size_t>(w)]);
    }
    touched_ = 0;
}

// A QoS 0 publisher learns what its subscribers on every thread have seen, once a
// pass: a read of one figure per thread, none of them written by anyone else.
void worker::refresh_seen(conn &c, std::uint64_t now) {
    if (!counts_seen_) return;
    std::uint64_t seen = 0;
    for (int w = 0; w < plan_.workers; w++)
        seen += plan_.area.seen_row(w)[c.index].get();
    if (seen != c.seen_by_subs) {
        c.seen_by_subs = seen;
        c.last_seen_ns = now;
    }
}

bool worker::waits_for_window(const conn &c) const {
    return !c.done && !c.stalled && c.phase == conn_phase::ready && qos0_window_full(c);
}

// Whether a publisher that waited for its window may send after all.
bool worker::window_opened(std::uint64_t now) {
    for (const std::size_t i : publishers_) {
        conn &c = conns_[i];
        if (!waits_for_window(c)) continue;
        refresh_seen(c, now);
        if (!qos0_window_full(c)) return true;
    }
    return false;
}

int worker::run() {
    build_connections();
    // A QoS 0 publisher paced by its subscribers' window is woken by other threads,
    // which the scan of every publisher on every pass serves.
    paced_ = rate_per_pub_ > 0 && !counts_seen_ && !retained();
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        fail(std::string("epoll_create1: ") + std::strerror(errno));
        return 1;
    }
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = wake_marker;
    const int wake_fd = plan_.wake_fds[static_cast<std::size_t>(index_)];
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
        fail(std::string("epoll_ctl: ") + std::strerror(errno));
        return 1;
    }
    if (retained()) {
        next_launch_ = conns_.size();  // the two are opened in their own order
        if (open_socket(conns_[1])) handshaking_++;
    } else {
        launch_more();
    }
    tell_coordinator();

    std::vector<epoll_event> events(1024);
    while (follow_phase()) {
        const std::uint64_t now = monotonic_ns();
        // At least once a second, as a stalled publisher is told by the time it waits.
        std::uint64_t wake_at = now + ns_per_s;
        bool busy = false, window_wait = false;
        if (phase_ == run_phase::publishing && paced_) {
            serve_turns(now, &wake_at);
            busy = !due_.empty() && due_.front().first <= now;
        } else if (phase_ == run_phase::publishing) {
            for (const std::size_t i : publishers_) {
                if (failure_) break;
                conn &c = conns_[i];
                serve_publisher(c, now);
                check_stalled(c, now);
                if (publisher_can_send(c, now, &wake_at))
                    busy = true;
                else if (waits_for_window(c))
                    window_wait = true;
            }
        }
        if (phase_ == run_phase::publishing) {
            if (pub_stop_ns_ != 0) {
                if (now < pub_stop_ns_) {
                    wake_at = std::min(wake_at, pub_stop_ns_);
                } else {
                    for (const std::size_t i : publishers_)
                        check_publisher_done(conns_[i], now);
                }
            }
        }
        if (failure_) break;
        publish_figures();
        wake_publishers();
        if (busy || !held_.empty()) {
            wake_at = now;
        } else if (window_wait) {
            slot_.waiting.store(true, std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (window_opened(now)) wake_at = now;
        }
        const int ready = wait_for_events(epoll_fd_, &events, now, wake_at);
        slot_.waiting.store(false, std::memory_order_relaxed);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(std::string("epoll_pwait2: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < ready && !failure_; i++) {
            const epoll_event &event = events[static_cast<std::size_t>(i)];
            if (event.data.u64 == wake_marker)
                drain_notices(wake_fd);
            else
                on_event(conns_[event.data.u64], event.events);
        }
        if (!held_.empty() && !failure_) serve_held();
    }
    finish();
    return 0;
}

// Says goodbye on every connection, and leaves the thread's figures in its slot.
void worker::finish() {
    for (conn &c : conns_) {
        if (c.core.socket_fd < 0) continue;
        if (c.phase == conn_phase::ready && _kestrelix_send_disconnect(&c.core) == rc_success) (void)flush(c);
        (void)_kestrelix_socket_close(&c.core);
        while (c.core.outgoing_queue)
            drop_queued_head(&c.core);
    }
    if (epoll_fd_ >= 0) close(epoll_fd_);
    publish_figures();
    slot_.sum = totals_;
    slot_.latency = latency_;
    slot_.connect_latency = connect_latency_;
    slot_.dropped = dropped_;
    slot_.connections = conns_.size();
    slot_.finished = true;
}

bool worker::open_socket(conn &c) {
    const int sock = socket(plan_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        fail(std::string("socket: ") + std::strerror(errno));
        return false;
    }
    const int one = 1;
    // Small packets must leave at once, or latency measures Nagle's timer.
    (void)setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (opt_.sources > 0 && plan_.address.ss_family == AF_INET) {
        // The local port is chosen at connect, for the whole address pair: each
        // source address has the kernel's full range of ports to every destination.
        (void)setsockopt(sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
        sockaddr_in source{};
        source.sin_family = AF_INET;
        const auto turn = static_cast<std::uint32_t>(c.slot % static_cast<std::size_t>(opt_.sources));
        source.sin_addr.s_addr = htonl(0x7F000002u + turn);
        if (bind(sock, reinterpret_cast<const sockaddr *>(&source), sizeof(source)) != 0) {
            const int error = errno;
            close(sock);
            fail(std::string("bind to a source address: ") + std::strerror(error));
            return false;
        }
    }
    if (connect(sock, reinterpret_cast<const sockaddr *>(&plan_.address), plan_.address_length) != 0 &&
        errno != EINPROGRESS) {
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

void worker::launch_more() {
    while (!failure_ && next_launch_ < conns_.size() && next_launch_ < launch_stop_ && handshaking_ < parallel_) {
        if (first_launch_ns_ == 0) first_launch_ns_ = monotonic_ns();
        conn &c = conns_[next_launch_++];
        if (!open_socket(c)) return;
        handshaking_++;
    }
}

void worker::set_interest(conn &c, bool write) {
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
bool worker::flush(conn &c) {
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

void worker::queued(conn &c, int rc) {
    if (rc != rc_success)
        fail(std::string("cannot build a packet for ") + c.id + " (result " + std::to_string(rc) + ")");
}

void worker::on_connected(conn &c) {
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(c.core.socket_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
        fail(std::string("connect to the broker failed: ") + std::strerror(error));
        return;
    }
    if (opt_.tls || opt_.websockets) {
        const stream_settings settings{plan_.tls, opt_.websockets, opt_.host.c_str(), opt_.port, opt_.ws_path.c_str()};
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
void worker::step_setup(conn &c) {
    std::string error;
    switch (stream_setup(&c.core, &error)) {
        case setup_step::done: send_connect(c); return;
        case setup_step::want_read: set_interest(c, false); return;
        case setup_step::want_write: set_interest(c, true); return;
        case setup_step::failed: fail(std::string("cannot set up ") + c.id + ": " + error); return;
    }
}

void worker::send_connect(conn &c) {
    c.phase = conn_phase::connack_wait;
    // Keepalive 0: the broker must never time out a client that only listens. At level 5
    // a window asked for is the Receive Maximum: the broker holds as few in flight.
    const auto receive_maximum = static_cast<std::uint16_t>(level5() && opt_.window_given ? opt_.window : 0);
    const bool clean = !(opt_.persistent_subscribers && c.kind == role::subscriber);
    queued(c, _kestrelix_send_connect(&c.core, 0, clean ? 1 : 0, opt_.protocol, receive_maximum));
    if (!flush(c)) fail(std::string("write failed on ") + c.id);
}

// Keeps fill_window SUBSCRIBEs of a filler in flight until all are sent.
void worker::send_fill(conn &c) {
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

void worker::on_event(conn &c, std::uint32_t events) {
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
        if (c.kind == role::publisher) {
            check_publisher_done(c, monotonic_ns());
            resume(c);
        }
    }
}

// Reads what the socket holds and handles every complete packet, then sends the
// answers they called for. False when the connection or the run ended.
bool worker::read_some(conn &c) {
    const read_result result = read_packets(
        &c.core, &c.io, [&](std::uint8_t header, std::uint8_t *body, std::uint32_t length, std::uint64_t now) {
            on_packet(c, header, body, length, now);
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

void worker::on_packet(conn &c, std::uint8_t header, std::uint8_t *body, std::uint32_t length, std::uint64_t now) {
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

void worker::on_connack(conn &c, packet_buffer &view, std::uint64_t now) {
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
void worker::on_ack(conn &c, std::uint8_t type, packet_buffer &view, std::uint64_t now) {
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
    inflight_--;
    check_publisher_done(c, now);
    resume(c);
}

// Reads a level-5 property block into *props. False, counted and said, when it is broken.
bool worker::read_properties(conn &c, packet_buffer &view, prop_block where, mqtt5_properties *props) {
    std::uint8_t reason = 0;
    const char *rule = nullptr;
    if (kx_props_read(&view, where, props, &reason, &rule) == rc_success) return true;
    totals_.proto_err++;
    if (totals_.proto_err <= 5) say("%s: a broken property block from the broker: %s", c.id, rule);
    return false;
}

// The reason code after the identifier of a level-5 acknowledgement: 0 in the short
// form, -1 when what follows it cannot be read.
int worker::read_ack_reason(conn &c, packet_buffer &view) {
    std::uint8_t reason = 0;
    if (view.pos == view.body_length) return 0;
    if (_kestrelix_read_byte(&view, &reason) != rc_success) return -1;
    mqtt5_properties props;
    if (view.pos < view.body_length && !read_properties(c, view, pb_ack, &props)) return -1;
    return reason;
}

// A refusing reason code counts as a protocol error; the first few are said.
void worker::refused(conn &c, const char *packet, std::uint16_t mid, int reason) {
    totals_.proto_err++;
    if (++refusals_ <= 5) say("%s: %s of message id %u with reason code 0x%02X", c.id, packet, mid, reason);
}

void worker::on_publish(conn &c, std::uint8_t header, packet_buffer &view, std::uint64_t now) {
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
        const std::size_t row = c.only_heard >= 0 ? 0 : publisher;
        if ((c.only_heard >= 0 && publisher != static_cast<std::uint32_t>(c.only_heard)) || row >= c.seen.size()) {
            totals_.stray++;
        } else {
            std::vector<std::uint64_t> &bits = c.seen[row];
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
                if (counts_seen_) {
                    // What paces the publisher, wherever it runs; its thread is woken
                    // once this pass ends if it waits for it.
                    seen_row_[publisher].add(1);
                    touched_ |= 1ULL << plan_.publisher_owner(static_cast<int>(publisher));
                }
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
bool worker::publisher_can_send(const conn &c, std::uint64_t now, std::uint64_t *due) const {
    if (c.done || c.stalled || c.blocked || c.phase != conn_phase::ready) return false;
    if (pub_stop_ns_ != 0 && now >= pub_stop_ns_) return false;
    if (opt_.count > 0 && c.sent >= opt_.count) return false;
    if (opt_.pub_qos > 0 && c.inflight >= c.window) return false;
    if (qos0_window_full(c)) return false;
    if (rate_per_pub_ > 0) {
        const auto at =
            pub_start_ns_ + c.phase_ns + static_cast<std::uint64_t>(static_cast<double>(c.sent) * 1e9 / rate_per_pub_);
        if (at > now) {
            *due = std::min(*due, at);
            return false;
        }
    }
    return true;
}

void worker::serve_publisher(conn &c, std::uint64_t now) {
    refresh_seen(c, now);
    // One send time for the batch, read when its first message is built: they leave
    // in one write at its end.
    std::uint64_t stamp = 0;
    std::uint64_t due = UINT64_MAX;
    std::size_t built = 0;
    const std::uint32_t packet_guess = opt_.payload + static_cast<std::uint32_t>(c.topic.size()) + 8;
    for (int i = 0; i < publish_batch_count && built < publish_batch_bytes; i++) {
        if (!publisher_can_send(c, now, &due)) break;
        if (stamp == 0) stamp = monotonic_ns();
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
            inflight_++;
        }
        put_u64(c.payload.data() + 8, c.sent);
        put_u64(c.payload.data() + 16, stamp);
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
        expected_ += static_cast<std::uint64_t>(fanout_[static_cast<std::size_t>(c.index)]);
        built += packet_guess;
    }
    if (built > 0 && !flush(c)) fail(std::string("write failed on ") + c.id);
    check_publisher_done(c, now);
}

bool worker::qos0_window_full(const conn &c) const {
    if (opt_.pub_qos != 0 || qos0_window_ == 0) return false;
    const auto fanout = static_cast<std::uint64_t>(fanout_[static_cast<std::size_t>(c.index)]);
    if (fanout == 0) return false;
    return c.sent - c.seen_by_subs / fanout >= qos0_window_;
}

// A QoS 0 publisher whose deliveries stopped arriving would wait for ever: the
// broker has dropped what it owes. It stops, and the drain counts the loss.
void worker::check_stalled(conn &c, std::uint64_t now) {
    if (c.done || c.stalled || !qos0_window_full(c)) return;
    const std::uint64_t since = std::max({c.last_seen_ns, pub_start_ns_});
    if (now - since < static_cast<std::uint64_t>(opt_.grace * 1e9)) return;
    c.stalled = true;
    say("%s: no deliveries for %.1f s with %llu messages outstanding; it stops publishing", c.id, opt_.grace,
        static_cast<unsigned long long>(qos0_window_));
    check_publisher_done(c, now);
}

void worker::check_publisher_done(conn &c, std::uint64_t now) {
    if (c.done || phase_ != run_phase::publishing) return;
    const bool stopped =
        c.stalled || (opt_.count > 0 && c.sent >= opt_.count) || (pub_stop_ns_ != 0 && now >= pub_stop_ns_);
    if (!stopped || c.inflight > 0 || c.io.output_pending(c.core)) return;
    c.done = true;
    pubs_done_++;
    if (static_cast<std::size_t>(pubs_done_) == publishers_.size()) tell_coordinator();
}

// Serves the paced publishers whose turn has come, and gives each its next turn: when
// the pace lets it send again, or none while it waits for the broker.
void worker::serve_turns(std::uint64_t now, std::uint64_t *wake_at) {
    if (!turns_begun_) {
        turns_begun_ = true;
        for (const std::size_t i : publishers_)
            schedule(conns_[i], pub_start_ns_ + conns_[i].phase_ns);
    }
    while (!failure_ && !due_.empty() && due_.front().first <= now) {
        std::pop_heap(due_.begin(), due_.end(), later);
        conn &c = conns_[due_.back().second];
        due_.pop_back();
        c.scheduled = false;
        serve_publisher(c, now);
        std::uint64_t next = UINT64_MAX;
        if (publisher_can_send(c, now, &next))
            schedule(c, now);  // its batch was full: the next pass goes on
        else if (next != UINT64_MAX)
            schedule(c, next);
    }
    if (!due_.empty()) *wake_at = std::min(*wake_at, due_.front().first);
}

void worker::schedule(conn &c, std::uint64_t at) {
    if (c.scheduled || c.done) return;
    c.scheduled = true;
    due_.emplace_back(at, static_cast<std::size_t>(&c - conns_.data()));
    std::push_heap(due_.begin(), due_.end(), later);
}

// A paced publisher that waited for an acknowledgement or the socket gets a turn now.
void worker::resume(conn &c) {
    if (paced_ && turns_begun_ && phase_ == run_phase::publishing) schedule(c, monotonic_ns());
}

// Connections whose transport holds input already read from the socket are read
// again now: no readiness of the socket would tell of it.
void worker::serve_held() {
    std::vector<std::size_t> now;
    now.swap(held_);
    for (const std::size_t index : now) {
        conn &c = conns_[index];
        c.held = false;
        if (!failure_) on_event(c, EPOLLIN);
    }
}

// The run as a whole: starts the threads, moves the phases on as their figures say,
// prints progress, and merges their figures into the summary at the end.
class coordinator {
  public:
    explicit coordinator(plan &p) : plan_(p), opt_(p.opt), control_(p.area.control()) {}
    coordinator(const coordinator &) = delete;
    coordinator &operator=(const coordinator &) = delete;
    ~coordinator() {
        for (const int fd : pidfds_)
            if (fd >= 0) close(fd);
        if (epoll_fd_ >= 0) close(epoll_fd_);
    }
    // Forks the threads; in each of them, *status is what its process exits with and
    // the result is false. True in the coordinator, whose own status comes from run().
    bool start(int *status);
    int run();

  private:
    // The threads' live figures, added up.
    struct figures {
        std::uint64_t published = 0, expected = 0, delivered = 0, inflight = 0, ready = 0, pubs_done = 0;
        std::uint64_t last_delivery_ns = 0, subscribe_ns = 0, first_launch_ns = 0, all_ready_ns = 0;
    };

    plan &plan_;
    const options &opt_;
    run_control &control_;
    std::vector<pid_t> pids_;
    std::vector<int> pidfds_;
    std::vector<bool> reaped_;
    int epoll_fd_ = -1;
    run_phase phase_ = run_phase::setup;
    bool released_ = false;
    bool timed_out_ = false;
    process_sample before_, after_;
    // Each thread's CPU seconds when the measured span began and when its busy part
    // ended: publishing, or for a storm the connecting.
    std::vector<double> gen_before_, gen_end_;
    std::uint64_t sampled_from_ns_ = 0, gen_end_ns_ = 0;
    std::uint64_t start_ns_ = 0, deadline_ns_ = 0;
    std::uint64_t launch_ns_ = 0, all_ready_ns_ = 0;
    std::uint64_t pub_start_ns_ = 0, pub_end_ns_ = 0, pub_stop_ns_ = 0;
    std::uint64_t idle_end_ns_ = 0, next_progress_ns_ = 0;
    std::uint64_t progress_published_ = 0, progress_delivered_ = 0;
    // The merged figures, once the threads have ended.
    totals totals_;
    figures final_;
    latency_histogram latency_, connect_latency_;
    std::uint64_t dropped_ = 0;

    bool storm() const { return plan_.storm(); }
    bool level5() const { return opt_.protocol == 5; }
    bool retained() const { return plan_.retained(); }
    std::size_t prefill() const { return plan_.prefill(); }
    figures gather() const;
    void fail(const std::string &text);
    void set_phase(run_phase phase);
    void sample_start();  // the broker and the threads, at the start of the measured span
    void sample_threads(std::vector<double> *into) const;
    void step_phase(std::uint64_t now);
    void progress(std::uint64_t now);
    void on_thread_ended(std::size_t w);
    void end_threads();
    void merge();
    int report() const;
    std::string scenario_name() const;
};

void coordinator::fail(const std::string &text) {
    if (plan_.area.failure().claim(text.c_str())) say("%s", text.c_str());
}

coordinator::figures coordinator::gather() const {
    figures sum;
    for (int w = 0; w < plan_.workers; w++) {
        const auto &live = plan_.area.slot(w).live;
        // These two first: what the thread stored before them is as new as they are.
        sum.pubs_done += live.pubs_done.acquire();
        sum.ready += live.ready.acquire();
        sum.published += live.published.get();
        sum.expected += live.expected.get();
        sum.delivered += live.delivered.get();
        sum.inflight += live.inflight.get();
        sum.last_delivery_ns = std::max(sum.last_delivery_ns, live.last_delivery_ns.get());
        sum.subscribe_ns = std::max(sum.subscribe_ns, live.subscribe_ns.get());
        sum.all_ready_ns = std::max(sum.all_ready_ns, live.all_ready_ns.get());
        const std::uint64_t launched = live.first_launch_ns.get();
        if (launched != 0 && (sum.first_launch_ns == 0 || launched < sum.first_launch_ns))
            sum.first_launch_ns = launched;
    }
    return sum;
}

void coordinator::set_phase(run_phase phase) {
    phase_ = phase;
    control_.phase.store(static_cast<int>(phase), std::memory_order_release);
    for (const int fd : plan_.wake_fds)
        notify(fd);
}

void coordinator::sample_threads(std::vector<double> *into) const {
    into->clear();
    for (const pid_t pid : pids_)
        into->push_back(process_cpu_s(pid));
}

void coordinator::sample_start() {
    before_ = sample_process(opt_.broker_pid);
    sample_threads(&gen_before_);
    sampled_from_ns_ = monotonic_ns();
}

bool coordinator::start(int *status) {
    start_ns_ = monotonic_ns();
    deadline_ns_ = opt_.timeout > 0 ? start_ns_ + static_cast<std::uint64_t>(opt_.timeout * 1e9) : UINT64_MAX;
    next_progress_ns_ = start_ns_ + ns_per_s;
    if (storm()) {
        // The storm is measured from its first connection on.
        before_ = sample_process(opt_.broker_pid);
        sampled_from_ns_ = start_ns_;
        if (opt_.broker_pid > 0) (void)reset_peak_memory(opt_.broker_pid);
    }
    std::fflush(nullptr);
    const pid_t self = getpid();
    for (int w = 0; w < plan_.workers; w++) {
        const pid_t child = fork();
        if (child < 0) {
            fail(std::string("fork: ") + std::strerror(errno));
            break;
        }
        if (child == 0) {
            // A thread never outlives the run, however the coordinator ends.
            (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != self) std::_Exit(1);
            pids_.clear();
            worker thread(plan_, w);
            *status = thread.run();
            return false;
        }
        pids_.push_back(child);
    }
    // A storm's threads are measured from their start, when their CPU time is none.
    if (storm() && prefill() == 0) gen_before_.assign(pids_.size(), 0);
    reaped_.assign(pids_.size(), false);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
        fail(std::string("epoll_create1: ") + std::strerror(errno));
        return true;
    }
    epoll_event news{};
    news.events = EPOLLIN;
    news.data.u64 = wake_marker;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, plan_.coordinator_fd, &news) != 0)
        fail(std::string("epoll_ctl: ") + std::strerror(errno));
    // A thread that ends before the run does is a failure, told at once.
    for (std::size_t w = 0; w < pids_.size(); w++) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pids_[w], 0));
        pidfds_.push_back(fd);
        if (fd < 0) continue;
        epoll_event ended{};
        ended.events = EPOLLIN;
        ended.data.u64 = w;
        (void)epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ended);
    }
    return true;
}

void coordinator::on_thread_ended(std::size_t w) {
    int status = 0;
    if (reaped_[w] || waitpid(pids_[w], &status, WNOHANG) != pids_[w]) return;
    reaped_[w] = true;
    if (phase_ == run_phase::finished) return;
    char text[96];
    std::snprintf(text, sizeof(text), "generator thread %zu ended before the run did (%s %d)", w,
                  WIFSIGNALED(status) ? "signal" : "status",
                  WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    fail(text);
}

int coordinator::run() {
    std::vector<epoll_event> events(64);
    while (!plan_.area.failure().any()) {
        const std::uint64_t now = monotonic_ns();
        if (now >= deadline_ns_) {
            timed_out_ = true;
            char text[64];
            std::snprintf(text, sizeof(text), "timed out after %g s", opt_.timeout);
            fail(text);
            break;
        }
        progress(now);
        step_phase(now);
        if (phase_ == run_phase::finished || plan_.area.failure().any()) break;
        std::uint64_t wake = std::min(deadline_ns_, next_progress_ns_);
        if (phase_ == run_phase::draining) wake = std::min(wake, now + drain_poll_ns);
        if (phase_ == run_phase::idling) wake = std::min(wake, idle_end_ns_);
        if (phase_ == run_phase::publishing && pub_stop_ns_ > now) wake = std::min(wake, pub_stop_ns_);
        const int ready = wait_for_events(epoll_fd_, &events, now, wake);
        if (ready < 0 && errno != EINTR) {
            fail(std::string("epoll_pwait2: ") + std::strerror(errno));
            break;
        }
        for (int i = 0; i < ready; i++) {
            const std::uint64_t what = events[static_cast<std::size_t>(i)].data.u64;
            if (what == wake_marker)
                drain_notices(plan_.coordinator_fd);
            else
                on_thread_ended(static_cast<std::size_t>(what));
        }
    }
    after_ = sample_process(opt_.broker_pid);
    end_threads();
    merge();
    return report();
}

// Tells every thread the run is over and waits for each to leave its figures; one
// that does not within a few seconds is killed.
void coordinator::end_threads() {
    set_phase(run_phase::finished);
    const std::uint64_t give_up = monotonic_ns() + 5 * ns_per_s;
    for (std::size_t w = 0; w < pids_.size(); w++) {
        while (!reaped_[w]) {
            int status = 0;
            const pid_t got = waitpid(pids_[w], &status, WNOHANG);
            if (got == pids_[w] || (got < 0 && errno != EINTR)) {
                reaped_[w] = true;
                if (got == pids_[w] && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                    fail("generator thread " + std::to_string(w) + " ended in error");
                break;
            }
            if (monotonic_ns() > give_up) {
                kill(pids_[w], SIGKILL);
                (void)waitpid(pids_[w], nullptr, 0);
                reaped_[w] = true;
                fail("generator thread " + std::to_string(w) + " did not end; killed");
                break;
            }
            timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
}

void coordinator::merge() {
    final_ = gather();
    for (int w = 0; w < plan_.workers; w++) {
        const worker_slot &slot = plan_.area.slot(w);
        if (!slot.finished) continue;
        totals_ += slot.sum;
        latency_.merge(slot.latency);
        connect_latency_.merge(slot.connect_latency);
        dropped_ += slot.dropped;
    }
}

void coordinator::step_phase(std::uint64_t now) {
    const figures live = gather();
    switch (phase_) {
        case run_phase::setup:
            if (launch_ns_ == 0) launch_ns_ = live.first_launch_ns;
            if (plan_.launch_stop != SIZE_MAX && !released_ && live.ready >= prefill()) {
                // The prefill holds; the storm that is measured starts now.
                say("%llu connections held in %.3f s; the storm of %d begins",
                    static_cast<unsigned long long>(live.ready), static_cast<double>(now - launch_ns_) / 1e9,
                    opt_.storm);
                released_ = true;
                launch_ns_ = now;
                sample_start();
                control_.storm_released.store(true, std::memory_order_release);
                for (const int fd : plan_.wake_fds)
                    notify(fd);
            }
            // The "#" subscriber of --retained comes once the messages are stored.
            if (live.ready < (retained() ? 1 : plan_.connections)) return;
            all_ready_ns_ = retained() ? now : live.all_ready_ns;
            if (storm()) {
                say("%zu connections open in %.3f s", plan_.connections,
                    static_cast<double>(all_ready_ns_ - launch_ns_) / 1e9);
                sample_threads(&gen_end_);
                gen_end_ns_ = now;
                idle_end_ns_ = now + static_cast<std::uint64_t>(opt_.idle_seconds * 1e9);
                set_phase(run_phase::idling);
                return;
            }
            sample_start();
            if (opt_.broker_pid > 0) (void)reset_peak_memory(opt_.broker_pid);
            pub_start_ns_ = now;
            if (opt_.count == 0) pub_stop_ns_ = now + static_cast<std::uint64_t>(opt_.duration * 1e9);
            control_.pub_start_ns = pub_start_ns_;
            control_.pub_stop_ns = pub_stop_ns_;
            progress_published_ = progress_delivered_ = 0;
            next_progress_ns_ = now + ns_per_s;
            set_phase(run_phase::publishing);
            return;
        case run_phase::publishing:
            if (live.pubs_done < static_cast<std::uint64_t>(plan_.pubs)) return;
            pub_end_ns_ = now;
            sample_threads(&gen_end_);
            gen_end_ns_ = now;
            set_phase(run_phase::draining);
            if (retained()) {
                say("%llu retained messages stored in %.3f s", static_cast<unsigned long long>(live.published),
                    static_cast<double>(now - pub_start_ns_) / 1e9);
            }
            return;
        case run_phase::draining: {
            // The subscriber of --retained has its grace from its SUBACK on.
            if (retained() && live.ready < plan_.connections) return;
            const std::uint64_t quiet_since = std::max({pub_end_ns_, live.last_delivery_ns, live.subscribe_ns});
            const bool all_in = live.delivered >= live.expected;
            const auto grace = static_cast<std::uint64_t>(opt_.grace * 1e9);
            if (!all_in && now - std::min(now, quiet_since) < grace) return;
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

void coordinator::progress(std::uint64_t now) {
    if (now < next_progress_ns_) return;
    const double elapsed = static_cast<double>(now - start_ns_) / 1e9;
    const figures live = gather();
    if (phase_ == run_phase::setup || phase_ == run_phase::idling) {
        say("%.1f s: %llu of %zu connections ready", elapsed, static_cast<unsigned long long>(live.ready),
            plan_.connections);
    } else {
        const std::uint64_t pubs = live.published - std::min(live.published, progress_published_);
        const std::uint64_t dels = live.delivered - std::min(live.delivered, progress_delivered_);
        say("%.1f s: published %llu (%llu/s), delivered %llu (%llu/s), in flight %llu%s", elapsed,
            static_cast<unsigned long long>(live.published), static_cast<unsigned long long>(pubs),
            static_cast<unsigned long long>(live.delivered), static_cast<unsigned long long>(dels),
            static_cast<unsigned long long>(live.inflight), phase_ == run_phase::draining ? ", draining" : "");
    }
    progress_published_ = live.published;
    progress_delivered_ = live.delivered;
    next_progress_ns_ = now + ns_per_s;
}

std::string coordinator::scenario_name() const {
    if (!opt_.name.empty()) return opt_.name;
    if (storm()) return "storm" + std::to_string(opt_.storm);
    const char *layout = opt_.layout == topic_layout::each     ? "each"
                         : opt_.layout == topic_layout::shared ? "shared"
                                                               : "wildcard";
    return "p" + std::to_string(opt_.publishers) + "s" + std::to_string(opt_.subscribers) + "-" + layout + "-q" +
           std::to_string(opt_.pub_qos) + std::to_string(opt_.sub_qos) + "-" + std::to_string(opt_.payload) + "B";
}

int coordinator::report() const {
    const std::uint64_t want = final_.expected;
    const std::uint64_t lost = want > totals_.delivered ? want - totals_.delivered : 0;
    const std::uint64_t last_delivery_ns = final_.last_delivery_ns, subscribe_ns = final_.subscribe_ns;
    const bool failed = plan_.area.failure().any();
    // Spans of phases that never began are 0, and so are the rates drawn from them.
    const std::uint64_t now = monotonic_ns();
    const double pub_span =
        pub_start_ns_ ? static_cast<double>((pub_end_ns_ ? pub_end_ns_ : now) - pub_start_ns_) / 1e9 : 0;
    const double delivery_span =
        pub_start_ns_ ? static_cast<double>(std::max(last_delivery_ns, pub_start_ns_) - pub_start_ns_) / 1e9 : 0;
    const double setup_span =
        launch_ns_ ? static_cast<double>((all_ready_ns_ ? all_ready_ns_ : now) - launch_ns_) / 1e9 : 0;
    const std::uint64_t connected = final_.ready;
    // With a prefill, the rate and the memory are those of the storm's own connections.
    const std::uint64_t measured = connected > prefill() ? connected - prefill() : 0;
    const bool sampled = before_.valid && after_.valid;
    const double cpu = sampled ? after_.cpu_s - before_.cpu_s : 0;
    const char *result = timed_out_ ? "timeout" : failed ? "error" : "ok";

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
    // Each thread's share of one CPU over the publishing phase (a storm's: while its
    // measured connections opened); the busiest one is gen_busy, since any thread near
    // a full CPU sets the pace of its connections.
    std::vector<double> busy;
    if (!gen_before_.empty() && gen_end_.size() == gen_before_.size() && gen_end_ns_ > sampled_from_ns_) {
        const auto span = static_cast<double>(gen_end_ns_ - sampled_from_ns_);
        for (std::size_t w = 0; w < gen_before_.size(); w++) {
            if (gen_before_[w] < 0 || gen_end_[w] < 0) {
                busy.clear();
                break;
            }
            busy.push_back((gen_end_[w] - gen_before_[w]) * 1e9 / span);
        }
    }
    if (!busy.empty()) std::printf(" gen_busy=%.2f", *std::max_element(busy.begin(), busy.end()));
    std::printf(" threads=%d", plan_.workers);
    if (!busy.empty()) {
        std::printf(" gen_busy_threads=");
        for (std::size_t w = 0; w < busy.size(); w++)
            std::printf("%s%.2f", w > 0 ? "," : "", busy[w]);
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
        const double span = subscribe_ns && last_delivery_ns > subscribe_ns
                                ? static_cast<double>(last_delivery_ns - subscribe_ns) / 1e9
                                : 0;
        std::printf(" retained=%d retained_s=%.3f retained_per_s=%.0f", opt_.retained, span,
                    span > 0 ? static_cast<double>(totals_.delivered) / span : 0);
    }
    std::printf("\n");
    std::fflush(stdout);
    // What each thread did, so that a busy one can be told apart from an idle one.
    for (int w = 0; w < plan_.workers; w++) {
        const worker_slot &slot = plan_.area.slot(w);
        char share[48] = "";
        if (static_cast<std::size_t>(w) < busy.size())
            std::snprintf(share, sizeof(share), ", busy %.2f of a CPU while %s", busy[static_cast<std::size_t>(w)],
                          storm() ? "connecting" : "publishing");
        say("thread %d: connections %llu, published %llu, delivered %llu%s", w,
            static_cast<unsigned long long>(slot.connections),
            static_cast<unsigned long long>(slot.live.published.get()),
            static_cast<unsigned long long>(slot.live.delivered.get()), share);
    }
    if (timed_out_) return 2;
    return failed ? 1 : 0;
}

// Room for this many connections plus a few descriptors of our own.
bool raise_file_limit(std::size_t connections) {
    const rlim_t needed = static_cast<rlim_t>(connections + 64);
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

// The cores this process may run on, at most the default number of threads.
int default_threads() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int count = sched_getaffinity(0, sizeof(cores), &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return std::clamp(count, 1, max_default_threads);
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
    plan run;
    const int parsed = parse_options(argc, argv, &run.opt);
    if (parsed >= 0) return parsed;
    const options &opt = run.opt;
    run.workers = opt.threads > 0 ? opt.threads : default_threads();
    std::string error;
    if (!run.prepare(&error)) {
        say("%s", error.c_str());
        return 1;
    }
    // Each thread is a process with descriptors of its own: the busiest one sets the need.
    std::vector<std::size_t> per_thread(static_cast<std::size_t>(run.workers), 0);
    for (const int owner : run.owners)
        per_thread[static_cast<std::size_t>(owner)]++;
    // The wake-up descriptors of every thread are open in each.
    const std::size_t busiest = *std::max_element(per_thread.begin(), per_thread.end());
    if (!raise_file_limit(busiest + 2 * static_cast<std::size_t>(run.workers))) return 1;
    coordinator coordinator(run);
    int status = 0;
    if (!coordinator.start(&status)) return status;  // a thread's own process, at its end
    return coordinator.run();
}
