#include "fs/populate.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fs/fs_util.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/numeric.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;

namespace {
using detail::kTarget;

using orvek_base::sat_add;

// Adds `n` bytes to a fill's share of the mount's memory budget, as long as a quarter of the
// budget stays free for the reads themselves. Without a budget nothing is counted against one.
bool borrow(mem_limiter::Reservation& held, std::uint64_t n) {
    const auto& budget = held.limiter();
    if (budget && budget->available_mem() < sat_add(budget->mem_limit() / 4, n)) return false;
    return held.try_grow(n);
}
}  // namespace

namespace populate_detail {

// The queue between a handle's reads and its writer. The writer runs as a job on the pool
// only while chunks are queued (or the close is to be handled); it never waits for input.
struct Channel : std::enable_shared_from_this<Channel> {
    Channel(std::unique_ptr<object_cache::ObjectPutHandle> h, std::uint64_t total, asio::any_io_executor ex,
            mem_limiter::SharedMemoryLimiter b)
        : borrowed(std::move(b)), handle(std::move(h)), total_size(total), pool(std::move(ex)) {
        if (auto r = handle->reader()) partial = std::make_shared<const orvek_base::File>(std::move(*r));
    }

    std::mutex mu;  // guards the fields up to `ranges`; never held while writing
    std::deque<std::pair<std::uint64_t, Bytes>> queue;  // chunks and where they go
    std::uint64_t held = 0;  // bytes queued or being written
    // Of the mount's memory budget, beyond kPopulateQueueBytes; none without a budget.
    mem_limiter::Reservation borrowed;
    bool closed = false;
    bool running = false;  // a writer job is queued or running
    bool stopped = false;  // a write failed: the entry is abandoned
    bool done = false;     // the writer has finished for good
    // The ranges written, merged; an empty one marks where a fetch in order is to land next.
    std::map<std::uint64_t, std::uint64_t> ranges;
    orvek_base::async::Notify finished;
    orvek_base::async::Notify wrote;  // after each run the writer wrote

    // What the writer wrote so far, readable in `ranges` (none when the cache gives no reader).
    std::shared_ptr<const orvek_base::File> partial;

    // The writer job's own.
    std::unique_ptr<object_cache::ObjectPutHandle> handle;
    const std::uint64_t total_size;
    const asio::any_io_executor pool;

    // Called with `mu` held: room for `n` more bytes, borrowing what is missing.
    bool make_room_locked(std::uint64_t n) {
        while (held + n > kPopulateQueueBytes + borrowed.bytes())
            if (!borrowed.limiter() || !borrow(borrowed, kPopulateBorrowStep)) return false;
        return true;
    }

    // Called with `mu` held, after `n` bytes were written: what is no longer needed goes back.
    void written_locked(std::uint64_t n) {
        held -= n;
        std::uint64_t spare = 0;
        while (borrowed.bytes() - spare >= kPopulateBorrowStep &&
               held + kPopulateBorrowStep <= kPopulateQueueBytes + borrowed.bytes() - spare)
            spare += kPopulateBorrowStep;
        borrowed.shrink(spare);
    }

    // Called with `mu` held: [start, end) is written (or, empty, expected next).
    void add_range_locked(std::uint64_t start, std::uint64_t end) {
        auto it = ranges.upper_bound(start);
        if (it != ranges.begin() && std::prev(it)->second >= start) {
            --it;
            start = it->first;
            end = std::max(end, it->second);
        }
        while (it != ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace(start, end);
    }

    // Called with `mu` held: the end of the written range [offset, ...) lies in, or that a fetch
    // in order brings to `offset` next; none when no such range is below it.
    std::optional<std::uint64_t> reach_locked(std::uint64_t offset) const {
        auto it = ranges.upper_bound(offset);
        if (it == ranges.begin()) return std::nullopt;
        return std::prev(it)->second;
    }

    // Called with `mu` held.
    bool whole_locked() const {
        return total_size == 0 || (ranges.size() == 1 && ranges.begin()->first == 0 && ranges.begin()->second == total_size);
    }

    // Called with `mu` held.
    void schedule_locked() {
        if (running || done) return;
        running = true;
        asio::post(pool, [self = shared_from_this()] { self->drain(); });
    }

    // The writer: writes everything queued, as runs of chunks that follow each other, until
    // nothing is left; then, once the input is closed, commits the entry if it holds every byte
    // of its size and drops it otherwise.
    void drain() {
        std::deque<std::pair<std::uint64_t, Bytes>> batch;
        std::uint64_t batch_bytes = 0;
        for (;;) {
            {
                std::lock_guard lk(mu);
                written_locked(batch_bytes);
                batch.clear();
                if (stopped) {
                    queue.clear();
                    written_locked(held);
                }
                if (queue.empty()) {
                    if (!closed) {
                        running = false;
                        return;
                    }
                    break;
                }
                batch.swap(queue);
            }
            batch_bytes = 0;
            for (const auto& [offset, chunk] : batch) batch_bytes += chunk.size();
            if (!write_runs(batch)) {
                // Dropping the handle removes its temporary file.
                handle.reset();
                {
                    std::lock_guard lk(mu);
                    stopped = true;
                }
                wrote.notify_waiters();
                continue;
            }
            wrote.notify_waiters();
        }
        bool whole = false;
        {
            std::lock_guard lk(mu);
            whole = whole_locked();
        }
        if (handle && whole) (void)handle->commit_blocking();
        handle.reset();
        {
            std::lock_guard lk(mu);
            done = true;
            running = false;
        }
        finished.notify_waiters();
        wrote.notify_waiters();
    }

    // Each run of chunks that follow each other as one write; what landed is noted run by run.
    bool write_runs(const std::deque<std::pair<std::uint64_t, Bytes>>& batch) {
        std::vector<std::span<const std::uint8_t>> run;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        const auto flush = [&] {
            if (run.empty()) return true;
            if (!handle->write_run_blocking(start, run)) return false;
            run.clear();
            std::lock_guard lk(mu);
            add_range_locked(start, end);
            return true;
        };
        for (const auto& [offset, chunk] : batch) {
            if (!run.empty() && offset != end) {
                if (!flush()) return false;
                wrote.notify_waiters();
            }
            if (run.empty()) start = end = offset;
            run.push_back(chunk.span());
            end += chunk.size();
        }
        return flush();
    }
};

}  // namespace populate_detail

using populate_detail::Channel;

bool ReorderBuffer::put(std::uint64_t offset, Bytes data) {
    if (auto it = chunks_.find(offset); it != chunks_.end()) {
        held_.shrink(it->second.size());
        chunks_.erase(it);
    }
    const std::uint64_t n = data.size();
    if (sat_add(held_.bytes(), n) > kPopulateReorderWindow) return false;
    if (!borrow(held_, n)) return false;
    chunks_.emplace(offset, std::move(data));
    return true;
}

Bytes ReorderBuffer::take_first() {
    auto it = chunks_.begin();
    Bytes chunk = std::move(it->second);
    chunks_.erase(it);
    held_.shrink(chunk.size());
    return chunk;
}

void ReorderBuffer::clear() {
    chunks_.clear();
    held_.shrink(held_.bytes());
}

PopulateSender& PopulateSender::operator=(PopulateSender&& o) noexcept {
    if (this != &o) {
        close();
        c_ = std::move(o.c_);
    }
    return *this;
}

bool PopulateSender::try_send(std::uint64_t offset, Bytes chunk) {
    if (!c_) return false;
    std::lock_guard lk(c_->mu);
    if (c_->closed || c_->stopped || c_->done || !c_->make_room_locked(chunk.size())) return false;
    c_->held += chunk.size();
    c_->queue.emplace_back(offset, std::move(chunk));
    c_->schedule_locked();
    return true;
}

asio::awaitable<bool> PopulateSender::send(std::uint64_t offset, Bytes chunk) {
    auto c = c_;
    if (!c) co_return false;
    for (;;) {
        const auto seen = c->wrote.epoch();
        {
            std::lock_guard lk(c->mu);
            if (c->closed || c->stopped || c->done) co_return false;
            if (c->held == 0 || c->held + chunk.size() <= kPopulateQueueBytes) {
                c->held += chunk.size();
                c->queue.emplace_back(offset, std::move(chunk));
                c->schedule_locked();
                co_return true;
            }
        }
        co_await c->wrote.async_wait_changed(seen, asio::use_awaitable);
    }
}

void PopulateSender::expect(std::uint64_t offset) {
    if (!c_) return;
    std::lock_guard lk(c_->mu);
    c_->add_range_locked(offset, offset);
}

void PopulateSender::close() {
    auto c = std::move(c_);
    if (!c) return;
    std::lock_guard lk(c->mu);
    if (c->closed) return;
    c->closed = true;
    c->schedule_locked();
}

void PopulateSender::abandon() {
    auto c = std::move(c_);
    if (!c) return;
    std::lock_guard lk(c->mu);
    c->stopped = true;
    c->closed = true;
    c->schedule_locked();
}

asio::awaitable<void> PopulateTask::join() const {
    auto c = c_;
    if (!c) co_return;
    for (;;) {
        auto seen = c->finished.epoch();
        {
            std::lock_guard lk(c->mu);
            if (c->done) co_return;
        }
        co_await c->finished.async_wait_changed(seen, asio::use_awaitable);
    }
}

bool PopulateTask::landed(std::uint64_t offset, std::uint64_t end) const {
    if (!c_) return false;
    std::lock_guard lk(c_->mu);
    const auto reach = c_->reach_locked(offset);
    return reach && *reach >= end;
}

bool PopulateTask::landing_within(std::uint64_t offset, std::uint64_t end, std::uint64_t distance) const {
    if (!c_) return false;
    std::lock_guard lk(c_->mu);
    const auto reach = c_->reach_locked(offset);
    return reach && end <= sat_add(*reach, distance);
}

std::shared_ptr<const orvek_base::File> PopulateTask::partial() const { return c_ ? c_->partial : nullptr; }

asio::awaitable<bool> PopulateTask::wait_landed(std::uint64_t offset, std::uint64_t end) const {
    auto c = c_;
    if (!c) co_return false;
    for (;;) {
        const auto seen = c->wrote.epoch();
        {
            std::lock_guard lk(c->mu);
            const auto reach = c->reach_locked(offset);
            if (reach && *reach >= end) co_return true;
            if (c->stopped || c->done) co_return false;
        }
        co_await c->wrote.async_wait_changed(seen, asio::use_awaitable);
    }
}

bool PopulateTask::is_finished() const {
    if (!c_) return true;
    std::lock_guard lk(c_->mu);
    return c_->done;
}

PopulateState start_populate(std::unique_ptr<object_cache::ObjectPutHandle> handle, std::uint64_t total_size,
                             const FillWriterPool& pool, mem_limiter::SharedMemoryLimiter budget) {
    auto channel = std::make_shared<Channel>(std::move(handle), total_size, pool.executor(), budget);
    PopulateState state;
    state.tx = PopulateSender(channel);
    state.task = PopulateTask(channel, pool.keepalive());
    state.total_size = total_size;
    state.pending = ReorderBuffer(std::move(budget));
    return state;
}

bool populate_send(PopulateState& state, Bytes chunk) {
    auto len = chunk.size();
    if (!state.tx.try_send(state.expected_offset, std::move(chunk))) {
        ORVEK_DEBUG(kTarget, "populate channel full or closed; aborting");
        return false;
    }
    state.expected_offset = sat_add(state.expected_offset, len);
    state.bytes_written = sat_add(state.bytes_written, len);
    return true;
}

bool tee_chunk(PopulateState& state, std::uint64_t offset, const Bytes& data) {
    if (offset > state.expected_offset) {
        if (sat_add(offset, data.size()) > sat_add(state.expected_offset, kPopulateReorderWindow)) {
            ORVEK_DEBUG(kTarget, "read beyond reorder window; aborting cache populate",
                        {{"offset", offset}, {"expected", state.expected_offset}});
            return false;
        }
        if (!state.pending.put(offset, data)) {
            ORVEK_DEBUG(kTarget, "read-ahead exceeds what the fill may hold; aborting cache populate",
                        {{"offset", offset}, {"held", state.pending.bytes()}});
            return false;
        }
        return true;
    }
    if (offset < state.expected_offset) {
        ORVEK_DEBUG(kTarget, "overlapping read; aborting cache populate",
                    {{"offset", offset}, {"expected", state.expected_offset}});
        return false;
    }
    if (!populate_send(state, data)) return false;
    while (!state.pending.empty()) {
        const auto next = state.pending.first_offset();
        if (next > state.expected_offset) return true;
        if (next < state.expected_offset) {
            ORVEK_DEBUG(kTarget, "buffered chunk overlaps; aborting cache populate");
            return false;
        }
        if (!populate_send(state, state.pending.take_first())) return false;
    }
    return true;
}

asio::awaitable<void> tee_populate(SharedPopulateSlot slot, std::uint64_t offset, Bytes data) {
    if (data.empty()) co_return;
    auto guard = co_await slot->lock();
    if (!*guard) co_return;
    // Dropping the state closes the queue: the writer commits only if it had every byte.
    if (!tee_chunk(**guard, offset, data)) guard->reset();
}

asio::awaitable<void> finish_populate(std::optional<PopulateState> state, std::uint64_t fh) {
    if (!state) co_return;
    if (state->bytes_written == state->total_size) {
        state->tx.close();
        co_await state->task.join();
        co_return;
    }
    ORVEK_DEBUG(kTarget, "populate incomplete; dropping",
                {{"fh", fh}, {"bytes", state->bytes_written}, {"total", state->total_size}});
    // Waited for, so that an open after this close may fill the version again: the entry holds
    // the version's fill slot until the writer has dropped it.
    state->tx.abandon();
    co_await state->task.join();
}

}  // namespace orvek_fs::fs
