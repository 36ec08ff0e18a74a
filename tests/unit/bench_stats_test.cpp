// The load generator's latency histograms, one per generator thread, merge into the
// one the summary reads: its percentiles and maximum must be those of a single
// histogram that had recorded every value itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../tools/bench_stats.h"

TEST(bench_stats, merged_histograms_read_as_one) {
    // Spread so that the slow tail lies on one thread alone, as a busy thread's would.
    const std::vector<std::vector<std::uint64_t>> threads = {
        {90, 95, 120, 130, 4'000, 4'100, 5'000},
        {},
        {200, 210, 250, 80'000, 1'500'000},
        {7'000, 7'000, 7'000, 7'000, 9'000'000'000},
    };
    kx_bench::latency_histogram whole, merged;
    for (const auto &values : threads) {
        kx_bench::latency_histogram own;
        for (const std::uint64_t ns : values) {
            own.record(ns);
            whole.record(ns);
        }
        merged.merge(own);
    }
    EXPECT_EQ(merged.total(), whole.total());
    EXPECT_EQ(merged.max(), 9'000'000'000u);
    for (const double share : {0.01, 0.25, 0.50, 0.75, 0.90, 0.99, 1.0})
        EXPECT_EQ(merged.percentile(share), whole.percentile(share)) << share;
}
