#pragma once
// The prefetching reader of one object version (one per read handle) and the mount-wide
// factory of readers. A reader serves reads at any offset from as few ranged requests as it
// can: sequential reads come from one request whose read window grows with the reader,
// short jumps are served by seeking within what it has (or will soon have), and anything else
// starts a new request; after repeated jumps, new requests cover only what was asked.
//
// Thread safety: a Prefetcher may be shared by every thread; a PrefetchGetObject is used by
// one task at a time (the caller keeps it under the handle's asynchronous mutex) and must
// outlive each read it runs.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/checksums.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/object.hpp"
#include "orvek_fs/prefetch/builder.hpp"
#include "orvek_fs/prefetch/config.hpp"
#include "orvek_fs/prefetch/error.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/prefetch/seek_window.hpp"
#include "orvek_fs/prefetch/task.hpp"

namespace orvek_fs::prefetch {

class PrefetchGetObject {
public:
    PrefetchGetObject(PrefetchGetObject&& o) noexcept;
    PrefetchGetObject& operator=(PrefetchGetObject&&) = delete;
    // Gives back the seek window's reservation and stops the request in flight.
    ~PrefetchGetObject();

    // At most `length` bytes from `offset` (fewer only at the end of the object). A failure
    // resets the reader, so that the next read starts a fresh request.
    boost::asio::awaitable<std::expected<ChecksummedBytes, PrefetchReadError>> read(std::uint64_t offset,
                                                                                     std::size_t length);

    const ObjectId& object_id() const noexcept { return object_id_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t next_sequential_read_offset() const noexcept { return next_sequential_read_offset_; }
    std::size_t preferred_part_size() const noexcept { return preferred_part_size_; }
    std::uint32_t random_resets() const noexcept { return random_resets_; }
    bool in_random_read_mode() const noexcept { return random_resets_ >= 2; }
    // Whether a read at `offset` leaves the reader's sequential stream: further back than its
    // backward window holds, or further ahead than the reads a kernel's read-ahead has in
    // flight at once, which may come out of order.
    bool jumps_to(std::uint64_t offset) const noexcept;
    // Has the reader ask only for what each read needs from now on, as it does once reads
    // come at random (it leaves that mode again as that mode does); the request in flight goes.
    void read_at_random();
    // The request in flight, if any.
    const RequestTask* request() const noexcept { return backpressure_task_ ? &*backpressure_task_ : nullptr; }
    const SeekWindow& backward_seek_window() const noexcept { return backward_seek_window_; }

private:
    friend class Prefetcher;
    using ReadResult = std::expected<std::pair<ChecksummedBytes, bool>, PrefetchReadError>;

    PrefetchGetObject(PartStream part_stream, PrefetcherConfig config, std::string bucket, ObjectId object_id,
                      std::uint64_t size, mem_limiter::SharedMemoryLimiter mem_limiter);

    boost::asio::awaitable<ReadResult> try_read(std::uint64_t offset, std::size_t length);
    std::expected<RequestTask, PrefetchReadError> spawn_request_for_read(std::size_t to_read);
    std::expected<RequestTask, PrefetchReadError> spawn_backpressure_request_with_len(std::size_t len);
    void reset_prefetch_to_offset(std::uint64_t offset);
    void record_contiguous_read_metric() const;
    // Seeking: true when the reader now stands at `offset`, false when nothing changed.
    boost::asio::awaitable<std::expected<bool, PrefetchReadError>> try_seek(std::uint64_t offset);
    boost::asio::awaitable<std::expected<bool, PrefetchReadError>> try_seek_forward(std::uint64_t offset);
    boost::asio::awaitable<std::expected<bool, PrefetchReadError>> try_seek_backward(std::uint64_t offset);

    PartStream part_stream_;
    PrefetcherConfig config_;
    std::optional<RequestTask> backpressure_task_;
    SeekWindow backward_seek_window_;
    std::string bucket_;
    ObjectId object_id_;
    std::size_t preferred_part_size_ = 128 * 1024;
    std::uint64_t sequential_read_start_offset_ = 0;
    std::uint64_t next_sequential_read_offset_ = 0;
    std::uint64_t size_;
    mem_limiter::SharedMemoryLimiter mem_limiter_;  // null once moved from
    std::uint32_t random_resets_ = 0;
    std::uint64_t last_request_end_ = 0;
    std::uint64_t sequential_continuation_bytes_ = 0;
    std::uint64_t seek_window_reservation_ = 0;
};

class Prefetcher {
public:
    Prefetcher(PartStream part_stream, PrefetcherConfig config, mem_limiter::SharedMemoryLimiter mem_limiter)
        : part_stream_(std::move(part_stream)), config_(config), mem_limiter_(std::move(mem_limiter)) {}

    static PrefetcherBuilder default_builder(orvek_client::object_client::SharedObjectClient client) {
        return builder::default_builder(std::move(client));
    }

    // A reader of `object_id`, an object of `size` bytes; it reserves its backward seek window.
    PrefetchGetObject prefetch(std::string bucket, ObjectId object_id, std::uint64_t size) const;
    // A request for exactly [start, start + length) of that object, asked of the store at once
    // (within the client's reach), for a caller that takes it all in order.
    std::expected<RequestTask, PrefetchReadError> fetch(std::string bucket, ObjectId object_id, std::uint64_t size,
                                                        std::uint64_t start, std::size_t length) const;
    // The size of the parts the client asks the store for.
    std::size_t part_size() const { return part_stream_.client().read_part_size(); }

    const PrefetcherConfig& config() const noexcept { return config_; }
    const mem_limiter::SharedMemoryLimiter& mem_limiter() const noexcept { return mem_limiter_; }

private:
    PartStream part_stream_;
    PrefetcherConfig config_;
    mem_limiter::SharedMemoryLimiter mem_limiter_;
};

}  // namespace orvek_fs::prefetch
