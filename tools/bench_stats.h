// Figures the load generator keeps while it runs: a latency histogram that never
// allocates after construction, the monotonic clock, and a broker process's CPU and
// memory as the kernel reports them.
#pragma once

#include <time.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kx_bench {

inline std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

// Log-linear buckets: exact below 128 ns, then 64 buckets per power of two, so a
// reported value is never more than 1/64 (1.6 %) above the true one. Recording is a
// few shifts and an increment.
class latency_histogram {
  public:
    static constexpr int exact = 128;
    static constexpr int per_octave = 64;
    static constexpr int bucket_count = exact + 57 * per_octave;

    void record(std::uint64_t ns) {
        counts_[index_of(ns)]++;
        total_++;
        if (ns > max_) max_ = ns;
    }
    // Adds what another histogram recorded, as if this one had recorded it too.
    void merge(const latency_histogram &other) {
        for (std::size_t i = 0; i < counts_.size(); i++)
            counts_[i] += other.counts_[i];
        total_ += other.total_;
        if (other.max_ > max_) max_ = other.max_;
    }
    std::uint64_t total() const { return total_; }
    std::uint64_t max() const { return max_; }

    // The value below which the given share (0..1) of the recorded values lie, as
    // the top of its bucket and never above the maximum; 0 when nothing was recorded.
    std::uint64_t percentile(double share) const {
        if (total_ == 0) return 0;
        auto rank = static_cast<std::uint64_t>(share * static_cast<double>(total_) + 0.5);
        if (rank < 1) rank = 1;
        if (rank > total_) rank = total_;
        std::uint64_t seen = 0;
        for (int i = 0; i < bucket_count; i++) {
            seen += counts_[static_cast<std::size_t>(i)];
            if (seen >= rank) {
                const std::uint64_t top = upper_bound_of(i);
                return top < max_ ? top : max_;
            }
        }
        return max_;
    }

    static int index_of(std::uint64_t ns) {
        if (ns < exact) return static_cast<int>(ns);
        const int shift = std::bit_width(ns) - 7;  // ns >> shift lies in 64..127
        return exact + (shift - 1) * per_octave + static_cast<int>((ns >> shift) - per_octave);
    }
    // The largest value that falls into bucket i.
    static std::uint64_t upper_bound_of(int i) {
        if (i < exact) return static_cast<std::uint64_t>(i);
        const int shift = (i - exact) / per_octave + 1;
        const std::uint64_t mantissa = static_cast<std::uint64_t>((i - exact) % per_octave + per_octave);
        return ((mantissa + 1) << shift) - 1;
    }

  private:
    std::array<std::uint64_t, bucket_count> counts_{};
    std::uint64_t total_ = 0;
    std::uint64_t max_ = 0;
};

// One reading of a process: CPU time in seconds (user and system, all threads),
// and resident memory now and at its peak, in KiB. valid is false when the process
// is gone or its files could not be read.
struct process_sample {
    bool valid = false;
    double cpu_s = 0;
    std::uint64_t rss_kib = 0;
    std::uint64_t hwm_kib = 0;
};

inline process_sample sample_process(int pid) {
    process_sample sample;
    if (pid <= 0) return sample;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE *stat = std::fopen(path, "r");
    if (!stat) return sample;
    char line[1024];
    const bool got = std::fgets(line, sizeof(line), stat) != nullptr;
    std::fclose(stat);
    if (!got) return sample;
    // The command name in parentheses may hold spaces; the fields follow its last ')'.
    const char *rest = std::strrchr(line, ')');
    if (!rest) return sample;
    rest++;
    // After the name: state is field 3, utime field 14, stime field 15.
    unsigned long long utime = 0, stime = 0;
    int field = 2;
    const char *cursor = rest;
    while (*cursor && field < 15) {
        while (*cursor == ' ')
            cursor++;
        field++;
        char *end = nullptr;
        const unsigned long long value = std::strtoull(cursor, &end, 10);
        if (field == 14) utime = value;
        if (field == 15) stime = value;
        while (*cursor && *cursor != ' ')
            cursor++;
    }
    if (field < 15) return sample;
    const long ticks = sysconf(_SC_CLK_TCK);
    sample.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);

    std::snprintf(path, sizeof(path), "/proc/%d/status", pid);
    FILE *status = std::fopen(path, "r");
    if (!status) return sample;
    while (std::fgets(line, sizeof(line), status)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) sample.rss_kib = kib;
        if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) sample.hwm_kib = kib;
    }
    std::fclose(status);
    sample.valid = true;
    return sample;
}

// Restarts the kernel's peak-memory mark of a process, so that a later VmHWM
// belongs to this run alone. False when the kernel refused.
inline bool reset_peak_memory(int pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/clear_refs", pid);
    FILE *refs = std::fopen(path, "w");
    if (!refs) return false;
    const bool ok = std::fputs("5", refs) >= 0;
    return std::fclose(refs) == 0 && ok;
}

}  // namespace kx_bench
