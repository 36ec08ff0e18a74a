// What the generator's threads and the process that runs them share. Each generator
// thread is a process of its own, forked after the set-up: the connection library
// keeps state per process (its block cache and its byte counts), so connections on
// separate threads of one process would race on it. They share one anonymous mapping
// made before the fork: a control block written by the coordinator, and a slot for
// each thread with the figures it makes public. No figure has two writers, so no
// lock guards any of it; a thread keeps its hot counters to itself and copies them
// into its slot once a pass.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "bench_stats.h"

namespace kx_bench {

// A figure with one writer and any number of readers. A relaxed load and store cost
// what plain ones do; they only keep the compiler from tearing or caching them.
class shared_figure {
  public:
    void set(std::uint64_t value) { value_.store(value, std::memory_order_relaxed); }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
    void add(std::uint64_t n) { set(get() + n); }  // only ever from its one writer
    // For a figure that tells the reader the others are up to date.
    void publish(std::uint64_t value) { value_.store(value, std::memory_order_release); }
    std::uint64_t acquire() const { return value_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint64_t> value_{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "a figure between processes needs no lock");

enum class run_phase : int { setup, publishing, draining, idling, finished };

// Written by the coordinator only.
struct alignas(64) run_control {
    std::atomic<int> phase{static_cast<int>(run_phase::setup)};
    // The prefill holds: the storm's own connections may open.
    std::atomic<bool> storm_released{false};
    // Set before the phase that reads them is stored.
    std::uint64_t pub_start_ns = 0;
    std::uint64_t pub_stop_ns = 0;
};

// The first failure of the run, from whichever process met it: 0 none, 1 being
// written, 2 written.
struct alignas(64) run_failure {
    std::atomic<int> state{0};
    char text[512] = {};

    // True for the first caller, whose text is kept.
    bool claim(const char *why) {
        int none = 0;
        if (!state.compare_exchange_strong(none, 1)) return false;
        std::strncpy(text, why, sizeof(text) - 1);
        state.store(2, std::memory_order_release);
        return true;
    }
    bool any() const { return state.load(std::memory_order_relaxed) != 0; }
};

// Every message a run counts, by kind.
struct totals {
    std::uint64_t published = 0;
    std::uint64_t delivered = 0;  // unique and expected
    std::uint64_t received = 0;   // every PUBLISH a subscriber got
    std::uint64_t dup = 0;
    std::uint64_t resent = 0;  // QoS 2 repeats of a message whose PUBREL is still due
    std::uint64_t stray = 0;   // from a publisher the subscriber does not match
    std::uint64_t corrupt = 0;
    std::uint64_t proto_err = 0;

    totals &operator+=(const totals &other) {
        published += other.published;
        delivered += other.delivered;
        received += other.received;
        dup += other.dup;
        resent += other.resent;
        stray += other.stray;
        corrupt += other.corrupt;
        proto_err += other.proto_err;
        return *this;
    }
};

// One generator thread's slot.
struct worker_slot {
    // What the coordinator watches while the run goes on, stored at the end of every pass.
    struct alignas(64) live_figures {
        shared_figure published, expected, delivered, inflight, ready;
        shared_figure last_delivery_ns, subscribe_ns, first_launch_ns, all_ready_ns;
        shared_figure pubs_done;  // published last: the figures above are as new
    };
    live_figures live;
    // Set while the thread waits with a QoS 0 publisher whose window is full: a
    // subscriber elsewhere that sees its messages must wake it.
    alignas(64) std::atomic<bool> waiting{false};
    // The thread's own figures, written once when it ends.
    alignas(64) totals sum;
    latency_histogram latency;
    latency_histogram connect_latency;
    std::uint64_t dropped = 0;
    std::uint64_t connections = 0;
    bool finished = false;
};

// The mapping: the control block, the failure, a slot per thread, then for each thread
// a row of one figure per publisher: the deliveries its subscribers have seen of that
// publisher's messages, which paces a QoS 0 publisher on any thread.
class shared_area {
  public:
    shared_area() = default;
    shared_area(const shared_area &) = delete;
    shared_area &operator=(const shared_area &) = delete;
    ~shared_area() {
        if (base_) munmap(base_, size_);
    }

    bool map(int workers, std::size_t publishers) {
        workers_ = workers;
        row_length_ = (publishers * sizeof(shared_figure) + 63) / 64 * 64;
        slots_at_ = round_up(sizeof(run_control)) + round_up(sizeof(run_failure));
        rows_at_ = slots_at_ + static_cast<std::size_t>(workers) * round_up(sizeof(worker_slot));
        size_ = rows_at_ + static_cast<std::size_t>(workers) * row_length_;
        void *at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return false;
        base_ = static_cast<std::uint8_t *>(at);
        new (base_) run_control{};
        new (base_ + round_up(sizeof(run_control))) run_failure{};
        for (int w = 0; w < workers; w++)
            new (slot_address(w)) worker_slot{};
        for (int w = 0; w < workers; w++) {
            auto *row = reinterpret_cast<shared_figure *>(base_ + rows_at_ + static_cast<std::size_t>(w) * row_length_);
            for (std::size_t p = 0; p < publishers; p++)
                new (row + p) shared_figure{};
        }
        return true;
    }

    run_control &control() const { return *reinterpret_cast<run_control *>(base_); }
    run_failure &failure() const { return *reinterpret_cast<run_failure *>(base_ + round_up(sizeof(run_control))); }
    worker_slot &slot(int w) const { return *reinterpret_cast<worker_slot *>(slot_address(w)); }
    shared_figure *seen_row(int w) const {
        return reinterpret_cast<shared_figure *>(base_ + rows_at_ + static_cast<std::size_t>(w) * row_length_);
    }
    int workers() const { return workers_; }

  private:
    static std::size_t round_up(std::size_t size) { return (size + 63) / 64 * 64; }
    std::uint8_t *slot_address(int w) const {
        return base_ + slots_at_ + static_cast<std::size_t>(w) * round_up(sizeof(worker_slot));
    }

    std::uint8_t *base_ = nullptr;
    std::size_t size_ = 0, slots_at_ = 0, rows_at_ = 0, row_length_ = 0;
    int workers_ = 0;
};

}  // namespace kx_bench
