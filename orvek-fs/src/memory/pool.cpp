/*
 * A pool is a set of size classes in ascending order of buffer size, each holding its pages behind
 * its own lock. Candidate sizes are cleaned up before the shared state is built, and PagedPool
 * handles work through that state. Trimming drops pages with no buffer in use and keeps the
 * counters and metrics in step with the page lists. A scheduled trim runs on a detached thread
 * that holds the pool weakly, so the schedule does not keep the pool alive; the destructor wakes
 * that thread through its registered TrimControl.
 */
#include "orvek_fs/memory/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>

#include "memory/pool_inner.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::memory::pool {

namespace metrics = orvek_base::metrics;

namespace {
constexpr std::size_t kMaxBufferSize = 64 * 1024 * 1024;
constexpr std::size_t kDefaultBufferSize = 8 * 1024 * 1024;
constexpr const char* kTarget = "orvek_fs::memory::pool";

metrics::Labels size_label(std::size_t size) { return {{"size", std::to_string(size)}}; }
}  // namespace

// Wakes the trim thread early when the pool goes away, so that it ends without a trim.
struct TrimControl {
    std::mutex mu;
    std::condition_variable cv;
    bool pool_gone = false;
};

PagedPoolInner::PagedPoolInner(const std::vector<std::size_t>& sizes) : stats_(std::make_shared<stats::PoolStats>()) {
    for (auto size : sizes)
        ordered_size_pools_.push_back(
            std::make_unique<SizePool>(std::make_shared<stats::SizePoolStats>(size, stats_)));
}

PagedPoolInner::~PagedPoolInner() {
    std::lock_guard lk(trim_mu_);
    for (auto& t : trims_) {
        {
            std::lock_guard tl(t->mu);
            t->pool_gone = true;
        }
        t->cv.notify_all();
    }
}

void PagedPoolInner::register_trim(std::shared_ptr<TrimControl> control) {
    std::lock_guard lk(trim_mu_);
    trims_.push_back(std::move(control));
}

// A size without a class of its own is ignored: the loop ends and nothing is added or counted.
void PagedPoolInner::add_page(std::size_t buffer_size, std::uint16_t reserved_bitmask) {
    for (auto& sp : ordered_size_pools_) {
        if (sp->stats->buffer_size != buffer_size) continue;
        std::unique_lock lk(sp->pages_lock);
        sp->pages.emplace_back(std::make_shared<pages::PageInner>(sp->stats, reserved_bitmask));
        metrics::gauge("pool.allocated_pages", size_label(buffer_size)).increment(1);
        if (reserved_bitmask == 0) {
            sp->stats->empty_pages.fetch_add(1);
            metrics::gauge("pool.empty_pages", size_label(buffer_size)).increment(1);
        }
        return;
    }
}

void PagedPoolInner::trim() {
    for (auto& sp : ordered_size_pools_) {
        // A cheap look without the lock, so that classes with nothing to free don't block users of
        // their page list.
        if (sp->stats->empty_pages.load() == 0) continue;
        auto size = sp->stats->buffer_size;
        std::unique_lock lk(sp->pages_lock);
        std::size_t pages_freed = 0;
        // The predicate has side effects, which works because erase_if applies it exactly once to
        // each page.
        std::erase_if(sp->pages, [&](const pages::Page& page) {
            if (page->reserved_bitmask() != 0) return false;
            sp->stats->empty_pages.fetch_sub(1);
            metrics::gauge("pool.empty_pages", size_label(size)).decrement(1);
            // No buffer of a page on its way out may be handed out.
            page->set_reserved_bitmask(0xFFFF);
            ++pages_freed;
            return true;
        });
        if (pages_freed > 0) {
            ORVEK_TRACE(kTarget, "free empty memory pool pages", {{"size", size}, {"pages_freed", pages_freed}});
            metrics::gauge("pool.allocated_pages", size_label(size)).decrement(static_cast<double>(pages_freed));
        }
        metrics::histogram("pool.trim_pages", size_label(size)).record(static_cast<double>(pages_freed));
    }
}

// Drops zero and oversized candidates, then sorts and removes duplicates, since unique only merges
// neighbours. For example {4096, 0, 1024, 4096} gives classes of 1024 and 4096. If nothing is
// left, one class of the default size is used.
PagedPool PagedPool::new_with_candidate_sizes(std::vector<std::size_t> candidates) {
    std::erase_if(candidates, [](std::size_t s) { return s == 0 || s > kMaxBufferSize; });
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    if (candidates.empty()) candidates.push_back(kDefaultBufferSize);
    return PagedPool(std::make_shared<PagedPoolInner>(candidates));
}

// The returned future becomes ready once the trim loop has ended, which happens after the pool is
// destroyed.
std::shared_future<void> PagedPool::schedule_trim(std::chrono::nanoseconds recurring_time) const {
    auto control = std::make_shared<TrimControl>();
    inner_->register_trim(control);
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    std::thread([weak = std::weak_ptr<PagedPoolInner>(inner_), control, recurring_time,
                 done = std::move(done)]() mutable {
        for (;;) {
            {
                std::unique_lock lk(control->mu);
                // The predicate's value is returned: true means the pool is gone, false means a
                // full interval passed and a trim is due.
                if (control->cv.wait_for(lk, recurring_time, [&] { return control->pool_gone; })) break;
            }
            // The strong reference lasts for one pass. If it turns out to be the last one, the
            // pool's destructor runs on this thread and locks control->mu, so the lock above must
            // be released by then.
            auto inner = weak.lock();
            if (!inner) break;
            inner->trim();
        }
        done.set_value();
    }).detach();
    return finished;
}

std::size_t PagedPool::reserved_bytes(BufferKind kind) const { return inner_->stats()->reserved(kind); }

std::vector<std::size_t> PagedPool::buffer_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& sp : inner_->size_pools()) out.push_back(sp->stats->buffer_size);
    return out;
}

}  // namespace orvek_fs::memory::pool
