// The bytes of one connection, through the read pump and the dispatcher into the
// handlers, in one broker state with a well-behaved subscriber and a persistent session
// that waits offline, so that routing, retained messages, the QoS flows and takeover run.
//
// Input: a settings byte, a cut byte, then the bytes the connection sends. The cut byte
// chooses where the stream is cut into reads (0: one read); the settings byte:
//   0x01  the connection has connected (as "fuzz", clean session) before its bytes come
//   0x02  log lines are also published on their $SYS topics
//   0x04  tight queue limits: 2 in flight, 3 held
//   0x08  an ACL: anonymous clients may use a/# and read $SYS/#
//   0x10  clientid_prefixes "fu"
//   0x20  anonymous clients are refused, and "u" (password "p") is the one user
//   0x40  level 5: the subscriber speaks MQTT 5 (a subscription identifier, Retain As
//         Published, a shared group), and so does the connection when 0x01 connects it
//         (with a session expiry, a small receive maximum, topic aliases and a
//         maximum packet size)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "broker.h"
#include "broker_state.h"
#include "conf.h"
#include "context.h"
#include "database.h"
#include "fuzz_common.h"
#include "kestrelix.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "persist.h"
#include "props_krex.h"
#include "read_handle.h"
#include "read_publish.h"
#include "security.h"
#include "subs.h"
#include "util_krex.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quiet_logging(dest_stdout);
    return 0;
}

namespace {

using bytes = std::vector<std::uint8_t>;

// One connection made by the harness: the broker's end sits in a context, the other
// end is ours.
struct peer_link {
    int peer = -1;
    int broker_fd = -1;
    bytes unread;  // what the peer has received and not yet taken apart
};

// The slot of the context that owns the descriptor now, or -1 once it is closed.
int slot_of(int fd) {
    for (int i = 0; i < db.client_slots; i++) {
        if (db.clients[i] && db.clients[i]->core.socket_fd == fd) return i;
    }
    return -1;
}

int connect_link(peer_link *l) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    l->peer = pair[1];
    l->broker_fd = pair[0];
    client_context *context = mqtt3_context_new(-1);
    if (!context) std::abort();
    context->core.socket_fd = pair[0];
    context->core.peer_address = mqtt3_mem_strdup("127.0.0.1");
    const int slot = mqtt3_context_place(&db, context);
    if (slot < 0) std::abort();
    return slot;
}

void send_bytes(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0) return;  // a full or closed socket: the broker sees what got through
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// What the loop does after reads: the due write passes, then every queue written out.
void serve() {
    // A drop publishes a will, which may make an earlier slot due again.
    for (bool again = true; again;) {
        again = false;
        for (int i = 0; i < db.client_slots; i++) {
            client_context *context = db.clients[i];
            if (!context || !context->due) continue;
            again = true;
            context->due = 0;
            if (context->core.socket_fd >= 0 && mqtt3_db_send_due(context) != rc_success) {
                (void)mqtt3_context_drop(&db, i);
            }
        }
    }
    for (int i = 0; i < db.client_slots; i++) {
        client_context *context = db.clients[i];
        if (!context || context->core.socket_fd < 0 || !context->core.outgoing_queue) continue;
        if (mqtt3_context_flush(context) != rc_success) (void)mqtt3_context_drop(&db, i);
    }
    // A clean session whose connection ended is freed, as the next pass of the loop does.
    for (int i = 0; i < db.client_slots; i++) {
        client_context *context = db.clients[i];
        if (!context || context->core.socket_fd >= 0 || !context->core.clean_session_flag) continue;
        mqtt3_context_cleanup(&db, context, true);
        db.clients[i] = nullptr;
    }
}

// One read of the connection, as the loop makes it when the socket is readable.
void pump(const peer_link &l) {
    const int index = slot_of(l.broker_fd);
    if (index < 0) return;
    int final_index = index;
    if (mqtt3_context_receive_into(&db, index, &final_index) != rc_success && db.clients[final_index] &&
        db.clients[final_index]->core.socket_fd >= 0) {
        (void)mqtt3_context_drop(&db, final_index);
    }
    serve();
}

// Takes what reached the peer; whole packets go to answer, when given. The broker
// writes only between our calls, so a read that does not fill the chunk has emptied
// the socket. True when answer sent something back.
bool drain(peer_link *l, bool (*answer)(peer_link *, std::uint8_t, const std::uint8_t *, std::uint32_t)) {
    static std::uint8_t chunk[16384];
    for (;;) {
        const ssize_t n = read(l->peer, chunk, sizeof(chunk));
        if (n <= 0) break;
        if (answer) l->unread.insert(l->unread.end(), chunk, chunk + n);
        if (static_cast<std::size_t>(n) < sizeof(chunk)) break;
    }
    bool answered = false;
    std::size_t at = 0;
    while (answer && at + 2 <= l->unread.size()) {
        std::uint32_t length = 0, multiplier = 1;
        std::size_t pos = at + 1;
        bool complete = false;
        while (pos < l->unread.size() && pos < at + 5) {
            const std::uint8_t byte = l->unread[pos++];
            length += (byte & 0x7Fu) * multiplier;
            multiplier *= 128;
            if (!(byte & 0x80)) {
                complete = true;
                break;
            }
        }
        if (!complete || pos + length > l->unread.size()) break;
        answered |= answer(l, l->unread[at], l->unread.data() + pos, length);
        at = pos + length;
    }
    l->unread.erase(l->unread.begin(), l->unread.begin() + static_cast<long>(at));
    return answered;
}

// The well-behaved subscriber acknowledges every delivery as the protocol asks; true
// when it answered.
bool acknowledge(peer_link *l, std::uint8_t header, const std::uint8_t *body, std::uint32_t length) {
    std::uint8_t reply[4] = {0, 2, 0, 0};
    if ((header & 0xF0) == 0x30 && (header & 0x06) && length >= 2) {
        const std::uint32_t topic_length = std::uint32_t{body[0]} << 8 | body[1];
        if (2 + topic_length + 2 > length) return false;
        reply[0] = (header & 0x06) == 0x02 ? 0x40 : 0x50;
        reply[2] = body[2 + topic_length];
        reply[3] = body[3 + topic_length];
    } else if ((header & 0xF0) == 0x60 && length >= 2) {
        reply[0] = 0x70;
        reply[2] = body[0];
        reply[3] = body[1];
    } else {
        return false;
    }
    send_bytes(l->peer, reply, sizeof(reply));
    return true;
}

// Lets the subscriber answer until it has nothing more to say. The peers have something
// to read only when the broker has sent more since they were last drained, and only the
// subscriber's answers give the broker something to read (the few of one round, far
// less than one read of the broker takes), so a round without either ends the exchange.
void settle(peer_link *subscriber, peer_link *subject) {
    static std::uint64_t drained_at = 0;  // the broker's count of bytes sent, then
    for (int round = 0; round < 64; round++) {
        const std::uint64_t sent = mqtt3_stat_bytes_sent();
        if (sent == drained_at) break;
        drained_at = sent;
        drain(subject, nullptr);
        if (!drain(subscriber, acknowledge) || slot_of(subscriber->broker_fd) < 0) break;
        pump(*subscriber);
    }
}

// A packet of the harness: the header, a one-byte remaining length, the body.
bytes with_header(std::uint8_t header, const bytes &body) {
    if (body.size() > 127) std::abort();
    bytes packet = {header, static_cast<std::uint8_t>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

void append_string(bytes *out, const char *text) {
    const std::size_t length = std::strlen(text);
    out->insert(out->end(), {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    out->insert(out->end(), text, text + length);
}

// CONNECT with keepalive 60, the given client id and flags, credentials "u" and "p"
// when the flags ask for them: MQIsdp level 3, or with a property block (short enough
// for a one-byte length) "MQTT" level 5.
bytes connect_packet(const char *id, std::uint8_t flags, const bytes *properties = nullptr) {
    bytes body;
    append_string(&body, properties ? "MQTT" : "MQIsdp");
    body.insert(body.end(), {static_cast<std::uint8_t>(properties ? 5 : 3), flags, 0, 60});
    if (properties) {
        body.push_back(static_cast<std::uint8_t>(properties->size()));
        body.insert(body.end(), properties->begin(), properties->end());
    }
    append_string(&body, id);
    if (flags & 0x80) append_string(&body, "u");
    if (flags & 0x40) append_string(&body, "p");
    return with_header(0x10, body);
}

// The subscriber's CONNECT and SUBSCRIBEs: everything at QoS 2 and a/+ at QoS 1; at
// level 5 with a session that outlives the connection, topic aliases towards it, the
// first subscription under identifier 1, a/+ as published, and a member of group g.
bytes subscriber_hello(bool level5, bool credentials) {
    const std::uint8_t flags = credentials ? 0xC0 : 0x00;
    if (!level5) {
        bytes hello = connect_packet("fusub", flags);
        const bytes subscribe = {0x82, 12, 0, 1, 0, 1, '#', 2, 0, 3, 'a', '/', '+', 1};
        hello.insert(hello.end(), subscribe.begin(), subscribe.end());
        return hello;
    }
    // session expiry 600, receive maximum 8, topic alias maximum 4
    const bytes properties = {0x11, 0, 0, 2, 0x58, 0x21, 0, 8, 0x22, 0, 4};
    bytes hello = connect_packet("fusub", flags, &properties);
    const bytes subscribe = {0x82, 15, 0, 1, 2, 0x0B, 1, 0, 1, '#', 2, 0, 3, 'a', '/', '+', 0x09};
    const bytes shared = {0x82, 18, 0, 2, 0, 0, 12, '$', 's', 'h', 'a', 'r', 'e', '/', 'g', '/', 'a', '/', '#', 1};
    hello.insert(hello.end(), subscribe.begin(), subscribe.end());
    hello.insert(hello.end(), shared.begin(), shared.end());
    return hello;
}

void release_state(peer_link *links, int count, broker_config *config) {
    for (int i = 0; i < count; i++) {
        if (links[i].peer >= 0) close(links[i].peer);
    }
    for (int i = 0; i < db.client_slots; i++) {
        if (db.clients[i]) mqtt3_context_cleanup(&db, db.clients[i], true);
    }
    mqtt3_mem_free(db.clients);
    db.clients = nullptr;
    db.client_slots = 0;
    (void)mqtt3_db_free(&db);
    mqtt3_security_release(&db);
    mqtt3_net_release_read_buffer();
    mqtt3_publish_release_scratch();
    config->password_file = config->acl_file = nullptr;  // not owned: literals below
    mqtt3_config_cleanup(config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t heap_start = mqtt3_mem_current();
    const std::uint8_t settings = data[0];
    const std::uint8_t cut = data[1];
    std::uint32_t cut_state = cut;
    data += 2;
    size -= 2;

    std::memset(&db, 0, sizeof(db));
    broker_config config;
    mqtt3_config_init(&config);
    if (settings & 0x10) config.clientid_prefixes = mqtt3_mem_strdup("fu");
    if (settings & 0x20) config.allow_anonymous = false;
    static char password_path[] = "(built in)";
    static char acl_path[] = "(built in)";
    if (mqtt3_db_open(&config, &db) != rc_success) std::abort();
    kx_log_masks::destinations = (settings & 0x02) ? (dest_stdout | dest_topic) : dest_stdout;
    if (settings & 0x04) {
        config.max_inflight_messages = 2;
        config.max_queued_messages = 3;
    }
    mqtt3_db_set_limits(&config);
    if (settings & 0x08) {
        config.acl_file = acl_path;
        if (mqtt3_acl_pattern_add(&db, nullptr, "a/#", acl_read | acl_write) != rc_success ||
            mqtt3_acl_pattern_add(&db, nullptr, "$SYS/#", acl_read) != rc_success ||
            mqtt3_acl_pattern_add(&db, "u", "#", acl_read | acl_write) != rc_success) {
            std::abort();
        }
    }
    if (settings & 0x20) {
        config.password_file = password_path;
        auto *entry = static_cast<password_entry *>(mqtt3_mem_calloc(1, sizeof(password_entry)));
        if (!entry) std::abort();
        entry->user_name = mqtt3_mem_strdup("u");
        entry->password = mqtt3_mem_strdup("p");
        db.password_list = entry;
    }

    // A retained message, and a persistent session offline that collects a/# at QoS 1.
    (void)mqtt3_db_messages_easy_queue(&db, nullptr, "a/r", 1, 3, "ret", 1);
    client_context *sleeper = mqtt3_db_client_find_or_add(&db, "fusleeper");
    if (!sleeper || mqtt3_sub_add(sleeper, "a/#", 1, db.sub_root.children) != rc_success) std::abort();
    sleeper->acl_entry = mqtt3_acl_section_for(&db, nullptr);

    // The subscriber connects with a persistent session and takes everything.
    peer_link links[2];
    peer_link &subscriber = links[0];
    peer_link &subject = links[1];
    (void)connect_link(&subscriber);
    const bytes hello = subscriber_hello(settings & 0x40, settings & 0x20);
    send_bytes(subscriber.peer, hello.data(), hello.size());
    pump(subscriber);
    settle(&subscriber, &subject);

    (void)connect_link(&subject);
    if (settings & 0x01) {
        // At level 5: session expiry 30, receive maximum 2, topic alias maximum 3, maximum
        // packet size 300, no reason strings.
        const bytes properties = {0x11, 0, 0, 0, 30, 0x21, 0, 2, 0x22, 0, 3, 0x27, 0, 0, 1, 0x2C, 0x17, 0};
        const bytes connect = connect_packet("fuzz", 0x02, (settings & 0x40) ? &properties : nullptr);
        send_bytes(subject.peer, connect.data(), connect.size());
        pump(subject);
        settle(&subscriber, &subject);
    }

    // The connection's bytes, in reads cut where the input says.
    std::size_t at = 0;
    while (at < size && slot_of(subject.broker_fd) >= 0) {
        std::size_t take = size - at;
        if (cut_state) {
            cut_state ^= cut_state << 13;
            cut_state ^= cut_state >> 17;
            cut_state ^= cut_state << 5;
            take = std::min<std::size_t>(take, 1 + cut_state % (cut + 1u));
        }
        send_bytes(subject.peer, data + at, take);
        at += take;
        pump(subject);
        settle(&subscriber, &subject);
    }

    // What the loop's sweeps do next: everything that waits for an answer is retried (as
    // if its interval had passed), and the store is swept.
    (void)mqtt3_db_retry_check(&db, -1);
    serve();
    settle(&subscriber, &subject);
    // Then, long after: a level-5 session without a connection sends its delayed will and
    // ends when its expiry has passed.
    const std::time_t later = std::time(nullptr) + 10'000'000;
    const std::int64_t later_ms = kx_clock_ms() + std::int64_t{10'000'000} * 1000;
    for (int i = 0; i < db.client_slots; i++) {
        client_context *context = db.clients[i];
        if (context && context->v5 && context->core.socket_fd < 0 &&
            mqtt3_session_tick(&db, context, later, later_ms)) {
            mqtt3_context_release_slot(&db, i);
        }
    }
    serve();
    settle(&subscriber, &subject);
    mqtt3_db_store_clean(&db);
    // At shutdown level-5 clients hear that the broker goes away.
    for (int i = 0; i < db.client_slots; i++) {
        if (db.clients[i]) (void)mqtt3_disconnect_with(db.clients[i], rs_shutting_down);
    }

    release_state(links, 2, &config);
    fuzz::check_heap(heap_start, "packets");
    return 0;
}
