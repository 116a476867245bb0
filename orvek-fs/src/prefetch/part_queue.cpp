/*
 * Passes downloaded parts from the fetching task to the reader, in order, over an unbounded
 * channel. The reader's side also keeps a stack of parts taken out but not yet consumed, which is
 * served before the channel. An error travels as an item of its own and ends the queue: after it,
 * neither read nor push_front may be called. The queued-bytes gauge rises on push and push_front
 * and falls on read and destruction.
 */
#include "orvek_fs/prefetch/part_queue.hpp"

#include <cassert>
#include <chrono>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::prefetch::part_queue {

namespace metrics = orvek_base::metrics;
using mem_limiter::BufferArea;

namespace {
constexpr const char* kTarget = "orvek_fs::prefetch::part_queue";
metrics::Gauge queued_bytes() { return metrics::gauge("prefetch.bytes_in_queue"); }
}  // namespace

void PartQueueProducer::push(QueueItem item) {
    std::size_t length = item ? item->len() : 0;
    // Counted before it is visible, so that the reader never sees a part beyond the count.
    bytes_sent_->fetch_add(length);
    if (sender_.send(std::move(item))) {
        // The reader is gone, so the count taken in advance is undone and the gauge is left alone.
        bytes_sent_->fetch_sub(length);
        ORVEK_TRACE(kTarget, "closed channel");
        return;
    }
    queued_bytes().increment(static_cast<double>(length));
}

// Takes what is still unread out of the gauge and releases memory that push_front reserved. The
// reservation of the read window itself is given back by the backpressure controller.
PartQueue::~PartQueue() {
    std::size_t queued = 0;
    for (auto& item : receiver_.close())
        if (item) queued += item->len();
    for (auto& part : front_queue_) queued += part.len();
    if (queued > 0) queued_bytes().decrement(static_cast<double>(queued));
    if (mem_limiter_ && pushed_back_unread_ > 0) mem_limiter_->release(BufferArea::Prefetch, pushed_back_unread_);
}

boost::asio::awaitable<std::expected<Part, PrefetchReadError>> PartQueue::read(std::size_t length) {
    assert(!failed_ && "a failed part queue is never read again");
    std::optional<Part> part;
    if (!front_queue_.empty()) {
        part.emplace(std::move(front_queue_.back()));
        front_queue_.pop_back();
    } else {
        auto item = receiver_.try_recv();
        if (!item) {
            auto start = orvek_base::mono_now();
            item = co_await receiver_.recv();
            auto waited = std::chrono::duration_cast<std::chrono::microseconds>(orvek_base::mono_now() - start);
            metrics::histogram("prefetch.part_queue_starved_us").record(static_cast<double>(waited.count()));
        }
        if (!item) {
            failed_ = true;
            co_return std::unexpected(PrefetchReadError::terminated_unexpectedly());
        }
        if (!item->has_value()) {
            failed_ = true;
            co_return std::unexpected(std::move(item->error()));
        }
        part.emplace(std::move(**item));
    }
    // The rest goes back on top of the stack and is served next: reading 4 bytes of a 10-byte part
    // returns 4 and keeps 6, which stay in the gauge.
    if (part->len() > length) front_queue_.push_back(part->split_off(length));
    pushed_back_unread_ = 0;
    queued_bytes().decrement(static_cast<double>(part->len()));
    co_return std::move(*part);
}

// Parts pushed back come out last in, first out, so several of them must be pushed from the
// highest offset to the lowest.
boost::asio::awaitable<std::expected<void, PrefetchReadError>> PartQueue::push_front(Part part) {
    assert(!failed_ && "a failed part queue is never read again");
    queued_bytes().increment(static_cast<double>(part.len()));
    // Its memory was given back when it was first read.
    mem_limiter_->reserve(BufferArea::Prefetch, part.len());
    pushed_back_unread_ += part.len();
    front_queue_.push_back(std::move(part));
    co_return std::expected<void, PrefetchReadError>{};
}

std::pair<PartQueue, PartQueueProducer> unbounded_part_queue(mem_limiter::SharedMemoryLimiter mem_limiter) {
    auto [tx, rx] = channel::unbounded<QueueItem>();
    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    return {PartQueue(std::move(rx), counter, std::move(mem_limiter)), PartQueueProducer(std::move(tx), counter)};
}

}  // namespace orvek_fs::prefetch::part_queue
