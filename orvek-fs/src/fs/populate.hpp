#pragma once
// The read-cache fill of one read handle: the bytes a handle returns to the kernel, in object
// order from 0, are copied into a new entry of the local object cache, which is committed only
// when every byte up to the object's size arrived. (The fill of a version read at random sends
// the pieces of several fetches, each at its place: see rest_fill.cpp.) Opportunistic: a read never waits for the
// cache, and no fill failure reaches a read or a release.
//
// The writers of all fills share one bounded pool of threads: a fill holds a thread only
// while it writes queued chunks, never while it waits for the next read, so many open
// handles cannot take every thread for blocking work (and starve the cache's space
// reservations and sweeps).
//
// The writer takes everything queued at once and writes it as one run, so a writer that fell
// behind catches up with few system calls.
//
// Thread safety: a PopulateState is used under its handle's populate mutex; the writer side
// runs on the pool and shares only the chunk queue with it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "blocking.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/bytes.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::fs {

using orvek_base::Bytes;

namespace populate_detail {
struct Channel;
}

// Bytes a writer may lag behind on its own: 64 answers of the largest kernel read.
inline constexpr std::uint64_t kPopulateQueueBytes = 64 * 1024 * 1024;
// Beyond that a writer borrows from the mount's memory budget in steps of this size, while
// the budget keeps a quarter of its limit free for the reads; when it cannot, the fill is
// given up. A disk slower than the reads thus never slows them, and memory stays bounded.
inline constexpr std::uint64_t kPopulateBorrowStep = 16 * 1024 * 1024;
// How far ahead of the next needed offset read-ahead chunks are kept, and how many bytes of
// them at most (overlapping reads ahead could otherwise pile up far more than the span).
inline constexpr std::uint64_t kPopulateReorderWindow = 16 * 1024 * 1024;

// The bounded pool the fill writers of one mount run on.
class FillWriterPool {
public:
    static constexpr std::size_t kDefaultThreads = 2;
    explicit FillWriterPool(std::size_t threads = kDefaultThreads) : pool_(threads) {}
    boost::asio::any_io_executor executor() const { return pool_.executor(); }
    std::shared_ptr<void> keepalive() const { return pool_.keepalive(); }

private:
    BlockingPool pool_;
};

// The sending end of a fill's chunk queue; destroying it (or `close`) ends the writer's input.
class PopulateSender {
public:
    PopulateSender() = default;
    explicit PopulateSender(std::shared_ptr<populate_detail::Channel> c) : c_(std::move(c)) {}
    PopulateSender(PopulateSender&&) noexcept = default;
    PopulateSender& operator=(PopulateSender&& o) noexcept;
    ~PopulateSender() { close(); }
    // Queues the chunk to be written at `offset` without waiting; false when the queue is full
    // or the writer stopped.
    bool try_send(std::uint64_t offset, Bytes chunk);
    // Queues the chunk once the writer is less than kPopulateQueueBytes behind (borrowing
    // nothing); false when the writer stopped.
    boost::asio::awaitable<bool> send(std::uint64_t offset, Bytes chunk);
    // A fetch in order is to send the bytes from `offset` on: reads there may wait for them.
    void expect(std::uint64_t offset);
    void close();
    // Closes the input and has the writer drop what is queued and the entry.
    void abandon();

private:
    std::shared_ptr<populate_detail::Channel> c_;
};

// The writer of a fill, seen from the handle: awaitable until it has written what it was
// given and committed (or dropped) the entry.
class PopulateTask {
public:
    PopulateTask() = default;
    PopulateTask(std::shared_ptr<populate_detail::Channel> c, std::shared_ptr<void> pool_keepalive)
        : c_(std::move(c)), keepalive_(std::move(pool_keepalive)) {}
    boost::asio::awaitable<void> join() const;
    bool is_finished() const;
    // Whether the writer has written [offset, end), which a descriptor of the entry being written
    // reads (null when the cache gives none).
    bool landed(std::uint64_t offset, std::uint64_t end) const;
    std::shared_ptr<const orvek_base::File> partial() const;
    // Whether [offset, end) lies within `distance` of the end of what landed (or is expected)
    // from below it.
    bool landing_within(std::uint64_t offset, std::uint64_t end, std::uint64_t distance) const;
    // Until the writer has written [offset, end): true, or false once it stopped short.
    boost::asio::awaitable<bool> wait_landed(std::uint64_t offset, std::uint64_t end) const;

private:
    std::shared_ptr<populate_detail::Channel> c_;
    std::shared_ptr<void> keepalive_;
};

// Read-ahead chunks of a fill, waiting for the gap before them: at most
// kPopulateReorderWindow bytes, borrowed from the mount's memory budget (when there is one)
// while they are held.
class ReorderBuffer {
public:
    explicit ReorderBuffer(mem_limiter::SharedMemoryLimiter budget = nullptr) : held_(std::move(budget)) {}
    ReorderBuffer(ReorderBuffer&& o) noexcept : held_(std::move(o.held_)), chunks_(std::exchange(o.chunks_, {})) {}
    ReorderBuffer& operator=(ReorderBuffer&& o) noexcept {
        if (this != &o) {
            clear();
            held_ = std::move(o.held_);
            chunks_ = std::exchange(o.chunks_, {});
        }
        return *this;
    }

    // Keeps `data` under `offset`, in place of a chunk kept there; false (nothing kept) when
    // the buffer would hold more than its bound or the budget cannot lend the bytes.
    bool put(std::uint64_t offset, Bytes data);
    bool empty() const noexcept { return chunks_.empty(); }
    // The smallest offset held; the buffer must not be empty.
    std::uint64_t first_offset() const { return chunks_.begin()->first; }
    // Takes out the chunk at the smallest offset; the buffer must not be empty.
    Bytes take_first();
    // Bytes held (and borrowed).
    std::uint64_t bytes() const noexcept { return held_.bytes(); }
    void clear();

private:
    mem_limiter::Reservation held_;
    std::map<std::uint64_t, Bytes> chunks_;
};

struct PopulateState {
    PopulateSender tx;
    PopulateTask task;
    // The object's size at open; the entry is committed only at exactly this many bytes.
    std::uint64_t total_size = 0;
    // The next object offset the fill needs; chunks go to the writer strictly in order.
    std::uint64_t expected_offset = 0;
    // Bytes handed to the writer (counted when sent, not when written).
    std::uint64_t bytes_written = 0;
    // Read-ahead chunks waiting for the gap before them.
    ReorderBuffer pending;
};

// The fill of a version's rest that a handle reading it at random started (fs/rest_fill.cpp);
// it goes on while this is held. Reads of what `writer.landed` may be answered from
// `writer.partial()`.
struct RestFill {
    PopulateTask writer;
    // The reader whose version it fetches, and that version's size.
    std::shared_ptr<void> for_reader;
    std::uint64_t size = 0;
    // The end of [offset, offset + len) within the version.
    std::uint64_t end_of(std::uint64_t offset, std::uint64_t len) const { return std::min(offset + len, size); }
};

using PopulateSlot = orvek_base::async::AsyncMutexed<std::optional<PopulateState>>;
using SharedPopulateSlot = std::shared_ptr<PopulateSlot>;

// Starts the writer of a new entry of `total_size` bytes through `handle` on `pool`; `budget`
// (may be null) is what the writer borrows from when it falls far behind, and what read-ahead
// chunks are counted against.
PopulateState start_populate(std::unique_ptr<object_cache::ObjectPutHandle> handle, std::uint64_t total_size,
                             const FillWriterPool& pool, mem_limiter::SharedMemoryLimiter budget = nullptr);

// Offers the bytes a read returned at `offset`; false: the fill is to be abandoned.
bool tee_chunk(PopulateState& state, std::uint64_t offset, const Bytes& data);
// Sends one chunk without waiting; false (and a debug record) when the writer is too far
// behind (see kPopulateQueueBytes) or has stopped.
bool populate_send(PopulateState& state, Bytes chunk);
// After a successful read of a filling handle: feeds the fill, or drops it for good.
boost::asio::awaitable<void> tee_populate(SharedPopulateSlot slot, std::uint64_t offset, Bytes data);
// At release: a complete fill is closed and its writer awaited (the entry is committed
// before this returns); an incomplete one is dropped.
boost::asio::awaitable<void> finish_populate(std::optional<PopulateState> state, std::uint64_t fh);

}  // namespace orvek_fs::fs
