#pragma once
// The queue through which a request's task hands parts (or its one error) to the reader.
// The reader may put parts it already took back in front (a backward seek); those are read
// next, last pushed first.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/prefetch/channel.hpp"
#include "orvek_fs/prefetch/error.hpp"
#include "orvek_fs/prefetch/part.hpp"

namespace orvek_fs::prefetch::part_queue {

using QueueItem = std::expected<Part, PrefetchReadError>;
using ByteCounter = std::shared_ptr<std::atomic<std::size_t>>;

// The task's end. Pushing never waits.
class PartQueueProducer {
public:
    PartQueueProducer(channel::Sender<QueueItem> sender, ByteCounter bytes_sent)
        : sender_(std::move(sender)), bytes_sent_(std::move(bytes_sent)) {}

    // Queues a part or an error; dropped when the reader's queue is gone.
    void push(QueueItem item);

private:
    channel::Sender<QueueItem> sender_;
    ByteCounter bytes_sent_;
};

// The reader's end; used by one reader at a time.
class PartQueue {
public:
    PartQueue(channel::Receiver<QueueItem> receiver, ByteCounter bytes_received,
              mem_limiter::SharedMemoryLimiter mem_limiter)
        : receiver_(std::move(receiver)), bytes_received_(std::move(bytes_received)),
          mem_limiter_(std::move(mem_limiter)) {}
    PartQueue(PartQueue&& o) noexcept
        : front_queue_(std::move(o.front_queue_)), receiver_(std::move(o.receiver_)), failed_(o.failed_),
          bytes_received_(std::move(o.bytes_received_)), mem_limiter_(std::move(o.mem_limiter_)),
          pushed_back_unread_(std::exchange(o.pushed_back_unread_, 0)) {}
    PartQueue& operator=(PartQueue&&) = delete;
    // Gives back the reservation of parts pushed back and not read again.
    ~PartQueue();

    // The next part, of at most `length` bytes, waiting for one to arrive. After the first
    // error the queue is failed and must not be read again.
    boost::asio::awaitable<std::expected<Part, PrefetchReadError>> read(std::size_t length);
    // Puts a part taken earlier back in front and reserves its bytes again.
    boost::asio::awaitable<std::expected<void, PrefetchReadError>> push_front(Part part);
    // Bytes the task has queued so far.
    std::size_t bytes_received() const { return bytes_received_->load(); }

private:
    std::vector<Part> front_queue_;  // a stack: the last part pushed is read first
    channel::Receiver<QueueItem> receiver_;
    bool failed_ = false;
    ByteCounter bytes_received_;
    mem_limiter::SharedMemoryLimiter mem_limiter_;
    // Reserved by push_front since the last read. A read moves the window's consumed offset
    // back over the pushed-back bytes, so from then on the controller's release covers them.
    std::uint64_t pushed_back_unread_ = 0;
};

std::pair<PartQueue, PartQueueProducer> unbounded_part_queue(mem_limiter::SharedMemoryLimiter mem_limiter);

}  // namespace orvek_fs::prefetch::part_queue

namespace orvek_fs::prefetch {
using part_queue::PartQueue;
using part_queue::PartQueueProducer;
using part_queue::unbounded_part_queue;
}  // namespace orvek_fs::prefetch
