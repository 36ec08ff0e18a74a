// Micro-benchmarks of the routing core: matching a topic against a large tree, one
// publication fanned out to many subscribers, the retained walk of a new subscription,
// insertion into long client lists, and the retry pass over a long held backlog.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "broker.h"
#include "context.h"
#include "database.h"
#include "memory.h"
#include "subs.h"

namespace {

// Formatting by snprintf: std::string concatenation trips a false -Wrestrict of g++ 12 at -O3.
[[gnu::format(printf, 1, 2)]] std::string text(const char *format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// A broker state with its three top-level nodes and hand-made clients without sockets.
class bench_broker {
  public:
    broker_db db{};
    broker_config limits{};  // only the queue limits are read

    bench_broker() {
        set_limits(kx_default_inflight_limit, kx_default_queue_limit);
        limits.max_output_bytes = kx_default_output_limit;
        mqtt3_db_set_limits(&limits);
        db.sub_root.level = const_cast<char *>("");
        sub_node **link = &db.sub_root.children;
        for (const char *level : {"", "/", "$SYS"}) {
            auto *node = static_cast<sub_node *>(mqtt3_mem_calloc(1, sizeof(sub_node)));
            node->level = mqtt3_mem_strdup(level);
            *link = node;
            link = &node->next;
        }
    }
    bench_broker(const bench_broker &) = delete;
    bench_broker &operator=(const bench_broker &) = delete;

    ~bench_broker() {
        for (int i = 0; i < db.client_slots; i++) {
            if (db.clients[i]) mqtt3_context_cleanup(&db, db.clients[i], true);
        }
        mqtt3_mem_free(db.clients);
        (void)mqtt3_db_free(&db);  // and the store lets go of limits
    }

    void set_limits(int inflight, int held) {
        limits.max_inflight_messages = inflight;
        limits.max_queued_messages = held;
    }

    client_context *client(const std::string &id) {
        auto *context = static_cast<client_context *>(mqtt3_mem_calloc(1, sizeof(client_context)));
        context->core.socket_fd = -1;
        context->core.id = mqtt3_mem_strdup(id.c_str());
        context->core.clean_session_flag = 1;
        context->core.conn_state = conn_active;
        if (mqtt3_context_place(&db, context) < 0) std::abort();
        return context;
    }

    stored_message *store(const char *topic, int qos) {
        stored_message *stored = nullptr;
        if (mqtt3_db_message_store(&db, "pub", 0, topic, qos, 7, "payload", 0, &stored, 0) != rc_success) {
            std::abort();
        }
        return stored;
    }

    void clear_all() {
        for (int i = 0; i < db.client_slots; i++) {
            if (db.clients[i]) (void)mqtt3_db_client_messages_clear(db.clients[i]);
        }
        mqtt3_db_store_clean(&db);
    }
};

// About 10,000 subscriptions of 500 clients: exact five-level filters and a spread of
// "+" and "#" filters at several depths.
int build_large_tree(bench_broker &broker) {
    std::vector<client_context *> clients;
    for (int i = 0; i < 500; i++)
        clients.push_back(broker.client(text("c%d", i)));
    int count = 0;
    auto add = [&](const std::string &filter) {
        if (mqtt3_sub_add(clients[static_cast<std::size_t>(count) % clients.size()], filter.c_str(), 1,
                          broker.db.sub_root.children) != rc_success) {
            std::abort();
        }
        count++;
    };
    for (int s = 0; s < 20; s++) {
        for (int d = 0; d < 50; d++) {
            for (int m = 0; m < 10; m++) {
                add(text("site/s%d/dev/d%d/m%d", s, d, m));
            }
        }
        add(text("site/s%d/dev/+/m0", s));
        add(text("site/s%d/#", s));
    }
    for (int d = 0; d < 50; d++)
        add(text("+/+/dev/d%d/+", d));
    add("site/+/dev/+/m3");
    add("#");
    return count;
}

// The walk alone: a null origin delivers to nobody and the topic is not retained.
void BM_match_walk(benchmark::State &state) {
    bench_broker broker;
    const int subscriptions = build_large_tree(broker);
    stored_message *stored = broker.store("site/s7/dev/d23/m3", 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            mqtt3_sub_search(&broker.db, broker.db.sub_root.children, nullptr, "site/s7/dev/d23/m3", 1, 0, stored));
    }
    state.counters["subscriptions"] = subscriptions;
}
BENCHMARK(BM_match_walk);

// Matching with the six deliveries it makes; the lists are emptied outside the timing.
void BM_match_deliver(benchmark::State &state) {
    bench_broker broker;
    const int subscriptions = build_large_tree(broker);
    stored_message *stored = broker.store("site/s7/dev/d23/m3", 1);
    stored->use_count++;  // kept across the clean-ups
    (void)mqtt3_db_messages_queue(&broker.db, "pub", "site/s7/dev/d23/m3", 1, 0, stored);
    state.counters["deliveries"] = static_cast<double>(stored->use_count - 1);
    broker.clear_all();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mqtt3_db_messages_queue(&broker.db, "pub", "site/s7/dev/d23/m3", 1, 0, stored));
        state.PauseTiming();
        broker.clear_all();
        state.ResumeTiming();
    }
    stored->use_count--;
    state.counters["subscriptions"] = subscriptions;
}
BENCHMARK(BM_match_deliver);

// The retained walk of a new subscription over a tree whose every exact topic holds a
// retained message; the 20 messages it queues are emptied outside the timing.
void BM_retained_walk(benchmark::State &state) {
    bench_broker broker;
    const int subscriptions = build_large_tree(broker);
    for (int s = 0; s < 20; s++) {
        for (int d = 0; d < 50; d++) {
            for (int m = 0; m < 10; m++) {
                const std::string topic = text("site/s%d/dev/d%d/m%d", s, d, m);
                stored_message *stored = broker.store(topic.c_str(), 0);
                stored->retain = 1;
                (void)mqtt3_sub_search(&broker.db, broker.db.sub_root.children, nullptr, topic.c_str(), 0, 1, stored);
            }
        }
    }
    client_context *subscriber = broker.client("retained-reader");
    for (auto _ : state) {
        benchmark::DoNotOptimize(mqtt3_retain_queue(&broker.db, subscriber, "site/+/dev/d23/m3", 0));
        state.PauseTiming();
        (void)mqtt3_db_client_messages_clear(subscriber);
        state.ResumeTiming();
    }
    state.counters["subscriptions"] = subscriptions;
}
BENCHMARK(BM_retained_walk);

// One publication stored and queued to N subscribers of one filter.
void BM_fanout(benchmark::State &state) {
    bench_broker broker;
    const auto subscribers = static_cast<int>(state.range(0));
    for (int i = 0; i < subscribers; i++) {
        if (mqtt3_sub_add(broker.client(text("s%d", i)), "fan/out", 1, broker.db.sub_root.children) != rc_success) {
            std::abort();
        }
    }
    for (auto _ : state) {
        stored_message *stored = broker.store("fan/out", 1);
        benchmark::DoNotOptimize(mqtt3_db_messages_queue(&broker.db, "pub", "fan/out", 1, 0, stored));
        state.PauseTiming();
        broker.clear_all();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * subscribers);
}
BENCHMARK(BM_fanout)->Arg(1)->Arg(100)->Arg(1000);

// Insertion at the end of a list already holding N entries: the cost must not depend on N.
void BM_insert_long_queue(benchmark::State &state) {
    bench_broker broker;
    broker.set_limits(0, 0);
    client_context *context = broker.client("slow");
    stored_message *stored = broker.store("t", 1);
    for (std::int64_t i = 0; i < state.range(0); i++) {
        (void)mqtt3_db_message_insert(context, 1, flow_out, 1, false, stored);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(mqtt3_db_message_insert(context, 1, flow_out, 1, false, stored));
    }
    state.counters["in_flight"] = mqtt3_db_inflight_count(context);
    broker.clear_all();
}
BENCHMARK(BM_insert_long_queue)->Arg(0)->Arg(10000)->Arg(1000000)->Iterations(200000);

// For contrast: what counting the list by walking it, on every insertion, would cost.
void BM_reference_walk_count(benchmark::State &state) {
    bench_broker broker;
    broker.set_limits(0, 0);
    client_context *context = broker.client("slow");
    stored_message *stored = broker.store("t", 1);
    for (std::int64_t i = 0; i < state.range(0); i++) {
        (void)mqtt3_db_message_insert(context, 1, flow_out, 1, false, stored);
    }
    for (auto _ : state) {
        int count = 0;
        for (const client_message *msg = context->queued_messages; msg; msg = msg->next) {
            if (msg->qos > 0 || !msg->next) count++;
        }
        benchmark::DoNotOptimize(count);
    }
    broker.clear_all();
}
BENCHMARK(BM_reference_walk_count)->Arg(10000)->Arg(1000000);

// The retry pass over a client with 20 in flight and N held behind them: the held
// backlog is never visited.
void BM_retry_held_backlog(benchmark::State &state) {
    bench_broker broker;
    broker.set_limits(20, 0);
    client_context *context = broker.client("slow");
    stored_message *stored = broker.store("t", 1);
    for (std::int64_t i = 0; i < 20 + state.range(0); i++) {
        (void)mqtt3_db_message_insert(context, static_cast<std::uint16_t>(i + 1), flow_out, 1, false, stored);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(mqtt3_db_retry_check(&broker.db, 3600));
    broker.clear_all();
}
BENCHMARK(BM_retry_held_backlog)->Arg(0)->Arg(10000)->Arg(1000000);

}  // namespace

BENCHMARK_MAIN();
