/*
 * Checks how a paged pool picks its buffer sizes and how it frees pages nobody uses. The trim
 * tests reach through `inner()` to add pages in a chosen state, then compare page lists, counters
 * and metrics. The last test covers the background thread, which has to end once the last pool
 * handle is gone.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "memory/pool_inner.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/memory/pool.hpp"

namespace memory_pool_test {

namespace {

using namespace std::chrono_literals;
using orvek_fs::memory::BufferKind;
using orvek_fs::memory::PagedPool;

constexpr std::size_t MiB = 1024 * 1024;

TEST(PagedPool, SizeClassesFromCandidates) {
    struct Case {
        std::vector<std::size_t> candidates;
        std::vector<std::size_t> classes;
    };
    // Candidates of 0 or above 64 MiB are dropped, duplicates merged and the rest sorted. If none
    // is left, a single class of 8 MiB is used.
    for (const auto& c : std::vector<Case>{
             {{MiB, 8 * MiB, 8 * MiB}, {MiB, 8 * MiB}},
             {{0, 100 * MiB}, {8 * MiB}},
             {{}, {8 * MiB}},
             {{64 * MiB, 64 * MiB + 1, 1}, {1, 64 * MiB}},
             {{5 * MiB, MiB}, {MiB, 5 * MiB}},
         }) {
        auto pool = PagedPool::new_with_candidate_sizes(c.candidates);
        EXPECT_EQ(pool.buffer_sizes(), c.classes);
        for (auto kind : {BufferKind::GetObject, BufferKind::PutObject, BufferKind::Other})
            EXPECT_EQ(pool.reserved_bytes(kind), 0u);
    }
}

TEST(PagedPool, TrimFreesOnlyEmptyPages) {
    auto metrics = std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped(metrics);
    auto pool = PagedPool::new_with_candidate_sizes({4096, 8192});
    auto& inner = *pool.inner();

    // Nothing empty: no lock, no metric.
    inner.trim();
    EXPECT_TRUE(metrics->keys("pool.trim_pages").empty());

    // The second argument is the bitmask of reserved buffers: 0 makes an empty page, 0b10 one
    // whose second buffer is in use.
    inner.add_page(4096, 0);
    inner.add_page(4096, 0b10);
    inner.add_page(4096, 0);
    inner.add_page(8192, 1);
    const auto& small = *inner.size_pools()[0];
    EXPECT_EQ(small.stats->empty_pages.load(), 2u);
    EXPECT_EQ(metrics->gauge("pool.allocated_pages", {{"size", "4096"}}), 3.0);

    inner.trim();
    ASSERT_EQ(small.pages.size(), 1u);
    // The page in use sat between the two empty ones, so its mask shows that the right page was
    // kept.
    EXPECT_EQ(small.pages[0]->reserved_bitmask(), 0b10);
    EXPECT_EQ(small.stats->empty_pages.load(), 0u);
    EXPECT_EQ(metrics->gauge("pool.empty_pages", {{"size", "4096"}}), 0.0);
    EXPECT_EQ(metrics->gauge("pool.allocated_pages", {{"size", "4096"}}), 1.0);
    // One sample for the whole pass, holding the number of pages freed, not one sample per page.
    EXPECT_EQ(metrics->histogram("pool.trim_pages", {{"size", "4096"}}), std::vector<double>{2.0});
    // The class without empty pages was not visited.
    EXPECT_TRUE(metrics->histogram("pool.trim_pages", {{"size", "8192"}}).empty());
    EXPECT_EQ(inner.size_pools()[1]->pages.size(), 1u);
}

TEST(PagedPool, TrimThreadEndsWithTheLastHandleWithoutTrimming) {
    auto metrics = std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped(metrics);
    std::shared_future<void> finished;
    {
        auto pool = PagedPool::new_with_candidate_sizes({4096});
        pool.inner()->add_page(4096, 0);
        auto copy = pool;
        // The hour is far longer than the test waits, so only the loss of both handles, `pool` and
        // `copy`, can end the thread in time. The future is kept outside the scope to observe
        // that.
        finished = copy.schedule_trim(1h);
        EXPECT_NE(finished.wait_for(0s), std::future_status::ready);
    }
    // Woken by the drop rather than after the hour.
    EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
    // The empty page added above would have left a sample here if a trim had run.
    EXPECT_TRUE(metrics->keys("pool.trim_pages").empty());
}

}  // namespace

}  // namespace memory_pool_test
