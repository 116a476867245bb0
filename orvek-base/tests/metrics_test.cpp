/*
 * Sends counters, gauges and histograms through the free functions and reads them back from an
 * in-memory recorder. The recorder has to be installed before the first emission, since handles
 * are looked up by name and labels through the installed one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "orvek_base/metrics.hpp"

namespace m = orvek_base::metrics;

TEST(Metrics, InMemoryRecorderSeesEmissions) {
    auto rec = std::make_shared<m::InMemoryRecorder>();
    m::ScopedRecorder scoped(rec);
    m::counter("metadata_cache.cache_hit").increment(1);
    // Adding zero leaves the sum at 1 but still counts as a call, hence the 2 calls expected
    // below.
    m::counter("metadata_cache.cache_hit").increment(0);
    m::counter("s3.request_count", {{"s3_request", "GetObject"}, {"http_status", "200"}}).increment(2);
    m::counter("s3.request_count", {{"http_status", "200"}, {"s3_request", "GetObject"}}).increment(3);
    m::gauge("fs.inodes").increment(2);
    // 2 - 0.5 = 1.5: unlike counters, gauges go down and take fractions.
    m::gauge("fs.inodes").decrement(0.5);
    m::histogram("fuse.io_size", {{"fuse_request", "read"}}).record(4096);
    EXPECT_EQ(rec->counter("metadata_cache.cache_hit"), 1u);
    EXPECT_EQ(rec->counter_calls("metadata_cache.cache_hit"), 2u);
    // Label order does not make a different metric.
    EXPECT_EQ(rec->counter("s3.request_count", {{"s3_request", "GetObject"}, {"http_status", "200"}}), 5u);
    EXPECT_EQ(rec->keys("s3.request_count").size(), 1u);
    EXPECT_DOUBLE_EQ(rec->gauge("fs.inodes"), 1.5);
    EXPECT_EQ(rec->histogram("fuse.io_size", {{"fuse_request", "read"}}), std::vector<double>{4096});
    // Reading a counter that was not emitted gives 0 rather than failing.
    EXPECT_EQ(rec->counter("never"), 0u);
}

TEST(Metrics, DefaultRecorderDiscards) {
    m::ScopedRecorder scoped(nullptr);
    m::counter("x").increment(5);  // must not crash
    SUCCEED();
}

TEST(Metrics, ConcurrentIncrements) {
    auto rec = std::make_shared<m::InMemoryRecorder>();
    m::ScopedRecorder scoped(rec);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([] {
            // Taken inside the thread, so the recorder installed by the test's thread must be
            // visible here too, and four separate handles must add to one counter.
            auto c = m::counter("c");
            for (int i = 0; i < 10000; ++i) c.increment(1);
        });
    // The total is complete only after all threads have joined: 4 × 10000 = 40000.
    for (auto& t : ts) t.join();
    EXPECT_EQ(rec->counter("c"), 40000u);
}
