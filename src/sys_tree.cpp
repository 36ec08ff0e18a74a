// The statistics topics: uptime on every update, each counter only when it changed.
// They are ordinary retained publications of the broker, so a new subscriber gets the
// latest values at once.
#include "sys_tree.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "database.h"
#include "journal.h"
#include "memory.h"
#include "net.h"
#include "net_krex.h"
#include "subs.h"

namespace {

// The value each counter topic last carried; all bits set means never published.
struct published_values {
    std::uint32_t stored = UINT32_MAX;
    std::uint32_t clients_total = UINT32_MAX;
    std::uint32_t clients_inactive = UINT32_MAX;
    std::uint32_t heap_current = UINT32_MAX;
    std::uint32_t heap_maximum = UINT32_MAX;
    std::uint32_t msgs_received = UINT32_MAX;
    std::uint32_t msgs_sent = UINT32_MAX;
    std::uint64_t bytes_received = UINT64_MAX;
    std::uint64_t bytes_sent = UINT64_MAX;
    std::uint64_t msgs_dropped = UINT64_MAX;
    std::uint32_t clients_connected = UINT32_MAX;
    std::uint32_t sessions = UINT32_MAX;
    std::uint32_t subscriptions = UINT32_MAX;
    std::uint32_t retained = UINT32_MAX;
    std::uint64_t bytes_queued = UINT64_MAX;
    std::uint64_t journal_syncs = UINT64_MAX;
};

}  // namespace

static std::time_t last_stats_time = 0;
static published_values last;

// Remembers value as the topic's last one; false when it is the same as before.
template <typename T>
static bool changed(T &remembered, T value) {
    if (remembered == value) return false;
    remembered = value;
    return true;
}

[[gnu::format(printf, 3, 4)]] static void publish(broker_db *db, const char *topic, const char *format, ...) {
    char text[100];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length < 0) return;
    const auto size = static_cast<std::uint32_t>(length < static_cast<int>(sizeof(text)) ? length : sizeof(text) - 1);
    // A statistic that cannot be stored is simply missing from this update.
    (void)mqtt3_db_messages_easy_queue(db, nullptr, topic, 2, size, text, 1);
}

void mqtt3_sys_publish_stats_now(broker_db *db, std::time_t now, std::time_t start_time) {
    KX_ASSERT(db);
    // Taken before this update queues anything, so that its own packets to a statistics
    // subscriber are not in it.
    const std::uint64_t bytes_queued = kx_bytes_queued();
    publish(db, "$SYS/broker/uptime", "%d seconds", static_cast<int>(now - start_time));
    if (changed(last.stored, static_cast<std::uint32_t>(db->store_count))) {
        publish(db, "$SYS/broker/messages/stored", "%d", db->store_count);
    }
    int total = 0;
    int inactive = 0;
    const bool counted = mqtt3_db_client_count(db, &total, &inactive) == rc_success;
    if (counted) {
        if (changed(last.clients_total, static_cast<std::uint32_t>(total))) {
            publish(db, "$SYS/broker/clients/total", "%d", total);
        }
        if (changed(last.clients_inactive, static_cast<std::uint32_t>(inactive))) {
            publish(db, "$SYS/broker/clients/inactive", "%d", inactive);
        }
    }
    if (changed(last.heap_current, mqtt3_mem_current())) {
        publish(db, "$SYS/broker/heap/current size", "%lu bytes", static_cast<unsigned long>(last.heap_current));
    }
    if (changed(last.heap_maximum, mqtt3_mem_maximum())) {
        publish(db, "$SYS/broker/heap/maximum size", "%lu bytes", static_cast<unsigned long>(last.heap_maximum));
    }
    if (changed(last.msgs_received, mqtt3_stat_msgs_received())) {
        publish(db, "$SYS/broker/messages/received", "%lu", static_cast<unsigned long>(last.msgs_received));
    }
    if (changed(last.msgs_sent, mqtt3_stat_msgs_sent())) {
        publish(db, "$SYS/broker/messages/sent", "%lu", static_cast<unsigned long>(last.msgs_sent));
    }
    if (changed(last.bytes_received, mqtt3_stat_bytes_received())) {
        publish(db, "$SYS/broker/bytes/received", "%llu", static_cast<unsigned long long>(last.bytes_received));
    }
    if (changed(last.bytes_sent, mqtt3_stat_bytes_sent())) {
        publish(db, "$SYS/broker/bytes/sent", "%llu", static_cast<unsigned long long>(last.bytes_sent));
    }
    if (changed(last.msgs_dropped, mqtt3_stat_msgs_dropped())) {
        publish(db, "$SYS/broker/messages/dropped", "%llu", static_cast<unsigned long long>(last.msgs_dropped));
    }
    // The operators' figures come after the classic ten and the drop counter, which keep
    // their order.
    if (counted && changed(last.clients_connected, static_cast<std::uint32_t>(total - inactive))) {
        publish(db, "$SYS/broker/clients/connected", "%d", total - inactive);
    }
    int sessions = 0;
    if (mqtt3_db_session_count(db, &sessions) == rc_success &&
        changed(last.sessions, static_cast<std::uint32_t>(sessions))) {
        publish(db, "$SYS/broker/clients/persistent", "%d", sessions);
    }
    if (changed(last.subscriptions, static_cast<std::uint32_t>(mqtt3_sub_count()))) {
        publish(db, "$SYS/broker/subscriptions/count", "%d", mqtt3_sub_count());
    }
    if (changed(last.retained, static_cast<std::uint32_t>(mqtt3_retained_count()))) {
        publish(db, "$SYS/broker/retained messages/count", "%d", mqtt3_retained_count());
    }
    // A level, not a count since start-up: what waits in the output queues, counted as
    // max_output_bytes counts it.
    if (changed(last.bytes_queued, bytes_queued)) {
        publish(db, "$SYS/broker/bytes/queued", "%llu", static_cast<unsigned long long>(last.bytes_queued));
    }
    // The journal's fdatasync calls since start-up, with persistence and a journal.
    if (kx_journal_on() && changed(last.journal_syncs, kx_journal_syncs())) {
        publish(db, "$SYS/broker/persistence/syncs", "%llu", static_cast<unsigned long long>(last.journal_syncs));
    }
    last_stats_time = std::time(nullptr);
}

int mqtt3_sys_publish_stats(broker_db *db, int sys_interval, std::time_t start_time) {
    const std::time_t now = std::time(nullptr);
    if (sys_interval == 0) return rc_success;
    if (now - sys_interval <= last_stats_time) return rc_success;
    mqtt3_sys_publish_stats_now(db, now, start_time);
    return rc_success;
}

void mqtt3_sys_tree_reset() {
    last_stats_time = 0;
    last = published_values{};
}
