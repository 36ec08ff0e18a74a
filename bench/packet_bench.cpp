// Micro-benchmarks of the packet layer on a delivery's road: building a PUBLISH at
// its final size and appending it to a connection's queue, the acknowledgements of
// the QoS exchanges, and the fixed header's remaining-length encoding. Each queued
// packet is handed back to the heap inside the timed loop, as the write pump does
// once the socket took it, so the figures include the allocator's share.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "krex.h"
#include "memory.h"
#include "net_krex.h"
#include "send_base_krex.h"
#include "util_krex.h"

namespace {

// Frees every packet queued on the core, head first, and leaves the queue empty.
void free_queue(connection_core *core) {
    while (packet_buffer *head = kx_packet_dequeue(core)) {
        _kestrelix_packet_reset(head);
        mqtt3_mem_free(head);
    }
}

// One PUBLISH built and queued, then freed: range(0) is the payload size, range(1)
// the QoS (which adds the message id).
void BM_publish_build_queue(benchmark::State &state) {
    const auto payload_size = static_cast<std::uint32_t>(state.range(0));
    const int qos = static_cast<int>(state.range(1));
    std::vector<std::uint8_t> payload(payload_size, 0x5A);
    connection_core core{};
    core.socket_fd = -1;
    std::uint16_t mid = 0;
    for (auto _ : state) {
        const int rc =
            _kestrelix_send_real_publish(&core, ++mid, "bench/topic/42", payload_size, payload.data(), qos, 0, 0);
        benchmark::DoNotOptimize(rc);
        free_queue(&core);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * payload_size);
}
BENCHMARK(BM_publish_build_queue)->ArgsProduct({{0, 64, 1024, 16384, 262144}, {0, 1}})->ArgNames({"payload", "qos"});

// A burst of range(0) PUBLISHes queued on one connection before the write pump
// frees them: the append must stay constant-time however long the queue is.
void BM_publish_burst_queue(benchmark::State &state) {
    const auto burst = state.range(0);
    std::uint8_t payload[64] = {};
    connection_core core{};
    core.socket_fd = -1;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < burst; i++) {
            const int rc = _kestrelix_send_real_publish(&core, 0, "bench/topic/42", sizeof(payload), payload, 0, 0, 0);
            benchmark::DoNotOptimize(rc);
        }
        free_queue(&core);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * burst);
}
BENCHMARK(BM_publish_burst_queue)->Arg(1)->Arg(64)->Arg(4096);

// PUBACK, PUBREC, PUBREL and PUBCOMP all take this path: a two-byte body.
void BM_ack_build_queue(benchmark::State &state) {
    connection_core core{};
    core.socket_fd = -1;
    std::uint16_t mid = 0;
    for (auto _ : state) {
        const int rc = _kestrelix_send_command_with_mid(&core, pkt_puback, ++mid, 0);
        benchmark::DoNotOptimize(rc);
        free_queue(&core);
    }
}
BENCHMARK(BM_ack_build_queue);

// The fixed header for a body of range(0) bytes: 1 to 4 remaining-length digits
// at the edges of each digit count. The buffer is allocated and freed each time,
// as every builder does.
void BM_remaining_length(benchmark::State &state) {
    const auto body = static_cast<std::uint32_t>(state.range(0));
    packet_buffer packet{};
    for (auto _ : state) {
        packet.header = pkt_publish;
        packet.body_length = body;
        const int rc = _kestrelix_packet_alloc(&packet);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(packet.buffer);
        _kestrelix_packet_reset(&packet);
    }
    state.counters["digits"] = body < 128 ? 1 : body < 16384 ? 2 : body < 2097152 ? 3 : 4;
}
BENCHMARK(BM_remaining_length)->Arg(0)->Arg(127)->Arg(128)->Arg(16383)->Arg(16384)->Arg(2097151)->Arg(2097152);

}  // namespace

BENCHMARK_MAIN();
