/*
 * Checks how a memory budget is handed out and given back. `reserve` counts its bytes
 * unconditionally, while `try_reserve` grants them only if the total stays within the limit less a
 * fixed headroom; `release` returns them. `Reservation` wraps these calls and gives back what it
 * still holds when it is destroyed. The tests cover the exact edge of the budget, going past it,
 * several threads competing for it, and the text form of sizes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_fs/memory/pool.hpp"

namespace mem_limiter_test {

namespace {

using orvek_fs::mem_limiter::BufferArea;
using orvek_fs::mem_limiter::human_size;
using orvek_fs::mem_limiter::MemoryLimiter;
using orvek_fs::memory::PagedPool;

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;

// The pool has handed out no buffers, so the totals in these tests come from the reservations
// alone. The limiter is built directly in the caller's variable, without a copy or a move.
MemoryLimiter make(std::uint64_t limit) { return MemoryLimiter(PagedPool::new_with_candidate_sizes({}), limit); }

TEST(MemoryLimiter, HeadroomIsAnEighthWithA128MiBFloor) {
    auto logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(logs);
    // 2 GiB / 8 is 256 MiB. For 512 MiB an eighth would be 64 MiB, so the floor of 128 MiB
    // applies.
    EXPECT_EQ(make(2 * GiB).additional_mem_reserved(), 256 * MiB);
    EXPECT_EQ(make(512 * MiB).additional_mem_reserved(), 128 * MiB);
    auto started = logs->find("target memory usage is", "orvek_fs::mem_limiter");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].message, "target memory usage is 2 GiB with 256 MiB reserved memory");
    EXPECT_EQ(started[0].level, orvek_base::log::Level::Debug);
}

TEST(MemoryLimiter, TryReserveStopsExactlyAtTheBudget) {
    auto metrics = std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped(metrics);
    auto limiter = make(512 * MiB);
    auto budget = 512 * MiB - 128 * MiB;
    limiter.reserve(BufferArea::Prefetch, 100);
    // The budget is 384 MiB and 100 bytes are taken, so this asks for one byte too many. A refusal
    // must leave the total unchanged.
    EXPECT_FALSE(limiter.try_reserve(BufferArea::Prefetch, budget - 100 + 1));
    EXPECT_EQ(limiter.mem_reserved(), 100u);
    EXPECT_TRUE(limiter.try_reserve(BufferArea::Prefetch, budget - 100));
    EXPECT_EQ(limiter.available_mem(), 0u);
    EXPECT_EQ(metrics->gauge("mem.bytes_reserved", {{"area", "prefetch"}}), static_cast<double>(budget));
    // Three reservations were asked for and two were granted; the histogram holds two samples.
    EXPECT_EQ(metrics->histogram("mem.reserve_latency_us", {{"area", "prefetch"}}).size(), 2u);
    limiter.release(BufferArea::Prefetch, budget);
    EXPECT_EQ(limiter.mem_reserved(), 0u);
    EXPECT_EQ(metrics->gauge("mem.bytes_reserved", {{"area", "prefetch"}}), 0.0);
}

TEST(MemoryLimiter, PastTheLimitNothingIsAvailableUntilReleased) {
    auto limiter = make(512 * MiB);
    limiter.reserve(BufferArea::Prefetch, 600 * MiB);
    // The total is now above the limit. The sizes are unsigned, so the result has to stop at 0
    // instead of wrapping to a huge number.
    EXPECT_EQ(limiter.available_mem(), 0u);
    EXPECT_FALSE(limiter.try_reserve(BufferArea::Prefetch, 1));
    limiter.release(BufferArea::Prefetch, 600 * MiB);
    EXPECT_TRUE(limiter.try_reserve(BufferArea::Prefetch, 1));
    // Below the headroom floor nothing can ever be granted conditionally.
    auto tiny = make(64 * MiB);
    // The headroom of 128 MiB exceeds the whole limit of 64 MiB, and again the difference must not
    // wrap.
    EXPECT_EQ(tiny.available_mem(), 0u);
    EXPECT_FALSE(tiny.try_reserve(BufferArea::Prefetch, 1));
}

TEST(MemoryLimiter, ConcurrentTryReserveNeverPassesTheLimit) {
    auto limiter = make(256 * MiB);  // 128 MiB may be granted
    // Not a divisor of 128 MiB: 42 chunks make 126 MiB and a 43rd would pass the limit, so the
    // threads meet a refusal with some room left.
    constexpr std::uint64_t kChunk = 3 * MiB;
    std::atomic<std::uint64_t> granted{0};
    std::atomic<std::uint64_t> peak{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!limiter.try_reserve(BufferArea::Prefetch, kChunk)) continue;
                granted += kChunk;
                auto now = limiter.mem_reserved();
                auto p = peak.load();
                // Raises `peak` to `now` unless another thread stored a higher value. A failed
                // exchange reloads `p`, so the comparison is repeated with the current peak.
                while (now > p && !peak.compare_exchange_weak(p, now)) {
                }
                // Only some grants are returned, so the budget fills up and the threads go on
                // competing at its edge.
                if (i % 3 == 0) {
                    limiter.release(BufferArea::Prefetch, kChunk);
                    granted -= kChunk;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(peak.load() + limiter.additional_mem_reserved(), limiter.mem_limit());
    // No update was lost: the limiter's total equals the grants kept by all threads.
    EXPECT_EQ(limiter.mem_reserved(), granted.load());
}

TEST(MemoryLimiter, AReservationGivesBackWhatItShrinksAndTheRestAtTheEnd) {
    auto limiter = MemoryLimiter::make(PagedPool::new_with_candidate_sizes({}), 512 * MiB);
    {
        orvek_fs::mem_limiter::Reservation held(limiter);
        EXPECT_EQ(held.limiter(), limiter);
        held.grow(10 * MiB);
        ASSERT_TRUE(held.try_grow(6 * MiB));
        held.shrink(4 * MiB);
        EXPECT_EQ(held.bytes(), 12 * MiB);
        EXPECT_EQ(limiter->mem_reserved(), 12 * MiB);
        // It holds 12 MiB, so 12 and not 20 go back to the limiter; more would take away bytes
        // reserved by others.
        held.shrink(20 * MiB);  // no more than it holds
        EXPECT_EQ(held.bytes(), 0u);
        EXPECT_EQ(limiter->mem_reserved(), 0u);
        // Left in place for the destructor to return at the end of the scope.
        held.grow(MiB);
    }
    EXPECT_EQ(limiter->mem_reserved(), 0u);
    // Without a budget the bytes are counted and every request is granted.
    orvek_fs::mem_limiter::Reservation free_standing;
    EXPECT_EQ(free_standing.limiter(), nullptr);
    EXPECT_TRUE(free_standing.try_grow(UINT64_MAX / 2));
    free_standing.shrink(UINT64_MAX / 2 - 1);
    EXPECT_EQ(free_standing.bytes(), 1u);
}

TEST(MemoryLimiter, HumanSizes) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    };
    // Values have at most two decimals, without trailing zeros: 1179648 bytes are 1.125 MiB, shown
    // as 1.12. The largest 64-bit value is just under 16 EiB and rounds up to it.
    for (auto c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1 KiB"}, Case{1536, "1.5 KiB"},
                   Case{1179648, "1.12 MiB"}, Case{512 * MiB, "512 MiB"}, Case{2 * GiB, "2 GiB"},
                   Case{UINT64_MAX, "16 EiB"}})
        EXPECT_EQ(human_size(c.bytes), c.text) << c.bytes;
}

}  // namespace

}  // namespace mem_limiter_test
