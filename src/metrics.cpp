// The metrics endpoint. Each connection gets a slot: its request is read into a small
// buffer, and once the blank line that ends it has come, the answer is built whole and
// written; what the socket does not take waits for EPOLLOUT. Then the connection closes.
#include "metrics.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "database.h"
#include "loop.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "subs.h"
#include "util_krex.h"

namespace {

// A request longer than this is answered 431 and closed.
constexpr std::size_t request_limit = 1024;
// A request must have come, and its answer gone, within this time.
constexpr std::int64_t deadline_ms = 5000;

struct http_slot {
    int fd;                        // -1 when free
    std::int64_t deadline;         // kx_clock_ms() by which it is closed
    std::uint16_t request_length;  // bytes in request
    char request[request_limit];   // what came so far
    char *answer;                  // owned; null until the request is complete
    std::size_t answer_length;     // bytes in answer
    std::size_t answer_sent;       // of them written
};

// Owned by the loop's thread.
struct metrics_state {
    http_slot slots[kx_metrics_slots];
    bool slots_ready;  // every fd set to -1
    std::time_t start_time;
};
metrics_state metrics;

void prepare_slots() {
    if (metrics.slots_ready) return;
    for (http_slot &slot : metrics.slots)
        slot.fd = -1;
    metrics.slots_ready = true;
}

void close_slot(http_slot &slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    mqtt3_mem_free(slot.answer);
    slot = http_slot{};
    slot.fd = -1;
}

// Text built in a growing heap block; the first failure sticks.
struct text_out {
    char *text;
    std::size_t length;
    std::size_t size;
    bool failed;
};

[[gnu::format(printf, 2, 3)]] void put(text_out *out, const char *format, ...) {
    if (out->failed) return;
    for (;;) {
        va_list args;
        va_start(args, format);
        const int wrote = std::vsnprintf(out->text ? out->text + out->length : nullptr,
                                         out->text ? out->size - out->length : 0, format, args);
        va_end(args);
        if (wrote < 0) {
            out->failed = true;
            return;
        }
        if (out->text && out->length + static_cast<std::size_t>(wrote) < out->size) {
            out->length += static_cast<std::size_t>(wrote);
            return;
        }
        const std::size_t size = (out->size ? out->size * 2 : 4096) + static_cast<std::size_t>(wrote);
        auto *grown = static_cast<char *>(mqtt3_mem_realloc(out->text, size));
        if (!grown) {
            out->failed = true;
            return;
        }
        out->text = grown;
        out->size = size;
    }
}

// One figure with its help and type lines.
void figure(text_out *out, const char *name, const char *type, const char *help, std::uint64_t value) {
    put(out, "# HELP %s %s\n# TYPE %s %s\n%s %" PRIu64 "\n", name, help, name, type, name, value);
}

// The resident memory of the process, from the kernel; 0 when it cannot be read.
std::uint64_t resident_bytes() {
    std::FILE *statm = std::fopen("/proc/self/statm", "re");
    if (!statm) return 0;
    unsigned long long pages = 0;
    unsigned long long resident = 0;
    const int got = std::fscanf(statm, "%llu %llu", &pages, &resident);
    std::fclose(statm);
    if (got != 2) return 0;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the request asks for: the answer's status line and its body.
int answer_for(broker_db *db, const char *request, char **answer, std::size_t *length) {
    const char *line_end = std::strstr(request, "\r\n");
    const std::size_t line_length = line_end ? static_cast<std::size_t>(line_end - request) : 0;
    const auto is = [&](const char *expected) {
        const std::size_t n = std::strlen(expected);
        return line_length > n && std::strncmp(request, expected, n) == 0 &&
               std::strncmp(request + n, " HTTP/1.", 8) == 0;
    };
    const char *status = "404 Not Found";
    const char *type = "text/plain; charset=utf-8";
    char *body = nullptr;
    std::size_t body_length = 0;
    const char *fixed = "not found\n";
    if (is("GET /metrics")) {
        if (kx_metrics_render(db, &body, &body_length) != rc_success) return rc_nomem;
        status = "200 OK";
        type = "text/plain; version=0.0.4; charset=utf-8";
    } else if (is("GET /healthz")) {
        status = "200 OK";
        fixed = "ok\n";
    } else if (std::strncmp(request, "GET ", 4) != 0) {
        status = "405 Method Not Allowed";
        fixed = "only GET\n";
    }
    if (!body) body_length = std::strlen(fixed);
    text_out out{};
    put(&out, "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n%s\r\n", status, type,
        body_length, status[0] == '4' && status[1] == '0' && status[2] == '5' ? "Allow: GET\r\n" : "");
    put(&out, "%.*s", static_cast<int>(body_length), body ? body : fixed);
    mqtt3_mem_free(body);
    if (out.failed) {
        mqtt3_mem_free(out.text);
        return rc_nomem;
    }
    *answer = out.text;
    *length = out.length;
    return rc_success;
}

// Writes what the socket takes; true when the answer is out (or the socket failed) and
// the connection is done.
bool write_answer(http_slot &slot) {
    while (slot.answer_sent < slot.answer_length) {
        const ssize_t wrote =
            ::send(slot.fd, slot.answer + slot.answer_sent, slot.answer_length - slot.answer_sent, MSG_NOSIGNAL);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            return true;
        }
        slot.answer_sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

// A fixed answer for a request that cannot be served, then the end.
void refuse(http_slot &slot, const char *status) {
    char answer[160];
    const int length =
        std::snprintf(answer, sizeof answer, "HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
    (void)::send(slot.fd, answer, static_cast<std::size_t>(length), MSG_NOSIGNAL);  // best effort: it closes next
    close_slot(slot);
}

}  // namespace

void kx_metrics_start(std::time_t start_time) {
    prepare_slots();
    metrics.start_time = start_time;
}

void kx_metrics_accept(broker_db *, int sock, const broker_listener *) {
    prepare_slots();
    for (int i = 0; i < kx_metrics_slots; i++) {
        http_slot &slot = metrics.slots[i];
        if (slot.fd >= 0) continue;
        slot.fd = sock;
        slot.deadline = kx_clock_ms() + deadline_ms;
        if (!kx_loop_watch_http(sock, i, false)) close_slot(slot);
        return;
    }
    ::close(sock);  // a scraper that opens this many at once waits for the next round
}

void kx_metrics_ready(broker_db *db, int index, std::uint32_t events) {
    if (index < 0 || index >= kx_metrics_slots) return;
    http_slot &slot = metrics.slots[index];
    if (slot.fd < 0) return;
    if (slot.answer) {
        if (write_answer(slot)) close_slot(slot);
        return;
    }
    (void)events;
    for (;;) {
        const std::size_t room = request_limit - 1 - slot.request_length;
        if (room == 0) {
            refuse(slot, "431 Request Header Fields Too Large");
            return;
        }
        const ssize_t got = ::recv(slot.fd, slot.request + slot.request_length, room, 0);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            close_slot(slot);
            return;
        }
        if (got < 0) {
            if (errno == EINTR) continue;
            return;  // the rest of the request comes later
        }
        slot.request_length = static_cast<std::uint16_t>(slot.request_length + got);
        slot.request[slot.request_length] = '\0';
        if (std::strstr(slot.request, "\r\n\r\n")) break;
    }
    if (answer_for(db, slot.request, &slot.answer, &slot.answer_length) != rc_success) {
        refuse(slot, "503 Service Unavailable");
        return;
    }
    if (write_answer(slot)) {
        close_slot(slot);
    } else if (!kx_loop_watch_http(slot.fd, index, true)) {
        close_slot(slot);
    }
}

void kx_metrics_sweep(std::int64_t now_ms) {
    if (!metrics.slots_ready) return;
    for (http_slot &slot : metrics.slots) {
        if (slot.fd >= 0 && now_ms >= slot.deadline) close_slot(slot);
    }
}

void kx_metrics_close_all() {
    if (!metrics.slots_ready) return;
    for (http_slot &slot : metrics.slots)
        close_slot(slot);
}

int kx_metrics_render(broker_db *db, char **text, std::size_t *length) {
    text_out out{};
    const std::time_t now = std::time(nullptr);
    figure(&out, "kestrelix_uptime_seconds", "gauge", "Seconds since the broker started.",
           static_cast<std::uint64_t>(now > metrics.start_time ? now - metrics.start_time : 0));
    int total = 0;
    int inactive = 0;
    if (mqtt3_db_client_count(db, &total, &inactive) == rc_success) {
        figure(&out, "kestrelix_clients_known", "gauge", "Clients the broker knows, connected or not.",
               static_cast<std::uint64_t>(total));
        figure(&out, "kestrelix_clients_connected", "gauge", "Clients connected now.",
               static_cast<std::uint64_t>(total - inactive));
        figure(&out, "kestrelix_clients_inactive", "gauge", "Persistent sessions whose client is away.",
               static_cast<std::uint64_t>(inactive));
    }
    int sessions = 0;
    if (mqtt3_db_session_count(db, &sessions) == rc_success) {
        figure(&out, "kestrelix_clients_persistent", "gauge", "Clients whose session outlives their connection.",
               static_cast<std::uint64_t>(sessions));
    }
    figure(&out, "kestrelix_messages_stored", "gauge", "Messages in the store.",
           static_cast<std::uint64_t>(db->store_count));
    figure(&out, "kestrelix_packets_received_total", "counter",
           "Complete MQTT packets received, of every type ($SYS/broker/messages/received).",
           mqtt3_stat_msgs_received());
    figure(&out, "kestrelix_packets_sent_total", "counter",
           "Complete MQTT packets sent, of every type ($SYS/broker/messages/sent).", mqtt3_stat_msgs_sent());
    figure(&out, "kestrelix_messages_dropped_total", "counter",
           "Deliveries dropped by the output bound or a full held list.", mqtt3_stat_msgs_dropped());
    figure(&out, "kestrelix_bytes_received_total", "counter", "Bytes received from every connection.",
           mqtt3_stat_bytes_received());
    figure(&out, "kestrelix_bytes_sent_total", "counter", "Bytes sent to every connection.", mqtt3_stat_bytes_sent());
    figure(&out, "kestrelix_bytes_queued", "gauge", "Bytes waiting to go out on every connection.", kx_bytes_queued());
    figure(&out, "kestrelix_subscriptions", "gauge", "Subscriptions in the topic tree.",
           static_cast<std::uint64_t>(mqtt3_sub_count()));
    figure(&out, "kestrelix_retained_messages", "gauge", "Retained messages.",
           static_cast<std::uint64_t>(mqtt3_retained_count()));
    figure(&out, "kestrelix_heap_bytes", "gauge", "Bytes the broker holds on its heap.", mqtt3_mem_current());
    figure(&out, "kestrelix_heap_maximum_bytes", "gauge", "The most bytes the broker held on its heap.",
           mqtt3_mem_maximum());
    figure(&out, "kestrelix_resident_memory_bytes", "gauge", "Resident memory of the process.", resident_bytes());
    const broker_config *config = db->config;
    if (config && config->listener_count > 0) {
        put(&out,
            "# HELP kestrelix_listener_connections Connections open on each listener.\n"
            "# TYPE kestrelix_listener_connections gauge\n");
        for (int i = 0; i < config->listener_count; i++) {
            const broker_listener &listener = config->listeners[i];
            if (listener.protocol == lp_http) continue;
            put(&out, "kestrelix_listener_connections{port=\"%d\",address=\"%s\"} %d\n", listener.port,
                listener.host ? listener.host : "", listener.client_count);
        }
    }
    if (out.failed) {
        mqtt3_mem_free(out.text);
        return rc_nomem;
    }
    *text = out.text;
    *length = out.length;
    return rc_success;
}
