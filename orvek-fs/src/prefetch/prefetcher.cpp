/*
 * Serves reads of one object from a GET request that runs ahead of the reader. A read at the
 * expected offset continues the stream; a read elsewhere first tries to seek, by skipping forward
 * or by putting recent parts back, and otherwise drops the request and starts again at the new
 * offset. Repeated resets switch from requests that reach the object's end to short aligned ones,
 * until enough contiguous reading switches back. The open request, the seek window and the
 * expected offset must agree, so a failed read resets them together.
 */
#include "orvek_fs/prefetch/prefetcher.hpp"

#include <algorithm>
#include <limits>

#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::prefetch {

namespace log = orvek_base::log;
namespace metrics = orvek_base::metrics;
using mem_limiter::BufferArea;

namespace {

constexpr const char* kTarget = "orvek_fs::prefetch";
constexpr std::size_t kInitialPartSize = 128 * 1024;
constexpr std::size_t kMaxPartSize = 1024 * 1024;
// Also marks an untuned setting: when the configured initial size equals this value,
// spawn_backpressure_request_with_len derives the window from the request length; another value is
// used unchanged.
constexpr std::size_t kDefaultInitialRequestSize = 1024 * 1024 + 128 * 1024;
constexpr std::size_t kMaxInitialWindow = 64 * 1024 * 1024;
constexpr std::size_t kRandomReadAlignment = 128 * 1024;
constexpr std::uint64_t kSequentialContinuationToLeaveRandomMode = 16 * 1024 * 1024;

// The seek window's reservation: its capacity in whole read parts.
std::uint64_t seek_window_reservation(std::uint64_t max_backward_seek_distance, std::size_t read_part_size) {
    // Rounds up: 1 MiB with 8 MiB parts reserves 8 MiB, 9 MiB reserves 16 MiB, and zero reserves
    // nothing. The part size must not be zero.
    return (max_backward_seek_distance + read_part_size - 1) / read_part_size * read_part_size;
}

metrics::Histogram seek_distance(const char* dir) { return metrics::histogram("prefetch.seek_distance", {{"dir", dir}}); }

// How far a request's window may reach: the configured maximum, within what the client can put
// to use (each wait for bytes may double a window; past the client's reach that only piles up
// bytes that came early). Refused when the client gives GET streams no window.
std::expected<std::size_t, PrefetchReadError> window_limit(const orvek_client::object_client::ObjectClient& client,
                                                           const PrefetcherConfig& config) {
    auto client_window = client.initial_read_window_size();
    if (!client_window || *client_window == 0) return std::unexpected(PrefetchReadError::backpressure_precondition_failed());
    auto reach = client.read_window_reach().value_or(std::numeric_limits<std::size_t>::max());
    return std::min(config.max_read_window_size, reach);
}

}  // namespace

// ---- Prefetcher -----------------------------------------------------------------------------

PrefetchGetObject Prefetcher::prefetch(std::string bucket, ObjectId object_id, std::uint64_t size) const {
    return PrefetchGetObject(part_stream_, config_, std::move(bucket), std::move(object_id), size, mem_limiter_);
}

std::expected<RequestTask, PrefetchReadError> Prefetcher::fetch(std::string bucket, ObjectId object_id,
                                                                std::uint64_t size, std::uint64_t start,
                                                                std::size_t length) const {
    const auto& client = part_stream_.client();
    auto limit = window_limit(client, config_);
    if (!limit) return std::unexpected(std::move(limit.error()));
    // Initial and maximum window are equal, so the multiplier has no room to grow them. Under a 64
    // MiB limit a 100 MiB range gets 64 MiB; the floor of 1 keeps the window above zero for an
    // empty range.
    const auto window = std::max<std::size_t>(std::min(length, *limit), 1);
    return part_stream_.spawn_get_object_request(RequestTaskConfig{
        .bucket = std::move(bucket),
        .object_id = std::move(object_id),
        .range = RequestRange{static_cast<std::size_t>(size), start, length},
        .read_part_size = client.read_part_size(),
        .preferred_part_size = kMaxPartSize,
        .initial_request_size = window,
        .max_read_window_size = window,
        .read_window_size_multiplier = config_.sequential_prefetch_multiplier,
    });
}

namespace builder {

namespace {
class DefaultPrefetcherBuilder final : public PrefetcherBuild {
public:
    explicit DefaultPrefetcherBuilder(orvek_client::object_client::SharedObjectClient client)
        : client_(std::move(client)) {}
    Prefetcher build(orvek_base::Runtime runtime, std::shared_ptr<mem_limiter::MemoryLimiter> mem_limiter,
                     PrefetcherConfig config) override {
        // The limiter is copied here and moved on the next line, so that stream and prefetcher
        // share one.
        auto stream = std::make_shared<ClientPartStream>(std::move(runtime), client_, mem_limiter);
        return Prefetcher(PartStream(std::move(stream)), config, std::move(mem_limiter));
    }

private:
    orvek_client::object_client::SharedObjectClient client_;
};
}  // namespace

PrefetcherBuilder default_builder(orvek_client::object_client::SharedObjectClient client) {
    return std::make_unique<DefaultPrefetcherBuilder>(std::move(client));
}

}  // namespace builder

// ---- PrefetchGetObject ----------------------------------------------------------------------

PrefetchGetObject::PrefetchGetObject(PartStream part_stream, PrefetcherConfig config, std::string bucket,
                                     ObjectId object_id, std::uint64_t size,
                                     mem_limiter::SharedMemoryLimiter mem_limiter)
    : part_stream_(std::move(part_stream)), config_(config),
      backward_seek_window_(static_cast<std::size_t>(config.max_backward_seek_distance)), bucket_(std::move(bucket)),
      object_id_(std::move(object_id)), size_(size), mem_limiter_(std::move(mem_limiter)) {
    seek_window_reservation_ =
        seek_window_reservation(config_.max_backward_seek_distance, part_stream_.client().read_part_size());
    // Held for the object's whole life, however full the window is. The destructor gives back this
    // same amount.
    mem_limiter_->reserve(BufferArea::Prefetch, seek_window_reservation_);
}

// Moving mem_limiter_ leaves the source's pointer null, which tells its destructor to do nothing;
// the reservation is thus released once and the run length recorded once.
PrefetchGetObject::PrefetchGetObject(PrefetchGetObject&& o) noexcept
    : part_stream_(o.part_stream_), config_(o.config_), backpressure_task_(std::move(o.backpressure_task_)),
      backward_seek_window_(std::move(o.backward_seek_window_)), bucket_(std::move(o.bucket_)),
      object_id_(o.object_id_), preferred_part_size_(o.preferred_part_size_),
      sequential_read_start_offset_(o.sequential_read_start_offset_),
      next_sequential_read_offset_(o.next_sequential_read_offset_), size_(o.size_),
      mem_limiter_(std::move(o.mem_limiter_)), random_resets_(o.random_resets_), last_request_end_(o.last_request_end_),
      sequential_continuation_bytes_(o.sequential_continuation_bytes_),
      seek_window_reservation_(o.seek_window_reservation_) {
    // A moved-from optional still holds a value, so the source would otherwise seem to have an
    // open request.
    o.backpressure_task_.reset();
}

PrefetchGetObject::~PrefetchGetObject() {
    if (!mem_limiter_) return;
    mem_limiter_->release(BufferArea::Prefetch, seek_window_reservation_);
    record_contiguous_read_metric();
    backpressure_task_.reset();
    backward_seek_window_.clear();
}

// After a failure the request and seek window are gone and this read's offset is the expected one,
// so a repeat starts a new request. Such a reset also counts towards random read mode.
boost::asio::awaitable<std::expected<ChecksummedBytes, PrefetchReadError>> PrefetchGetObject::read(
    std::uint64_t offset, std::size_t length) {
    ORVEK_TRACE(kTarget, "read",
                {{"offset", offset}, {"length", length}, {"next_seq_offset", next_sequential_read_offset_}});
    auto result = co_await try_read(offset, length);
    if (!result) {
        reset_prefetch_to_offset(offset);
        co_return std::unexpected(std::move(result.error()));
    }
    auto& [data, from_cache] = *result;
    if (!data.is_empty() && from_cache) metrics::counter("fuse.cache_hit").increment(1);
    co_return std::move(data);
}

boost::asio::awaitable<PrefetchGetObject::ReadResult> PrefetchGetObject::try_read(std::uint64_t offset,
                                                                                 std::size_t length) {
    preferred_part_size_ = std::min(std::max(preferred_part_size_, length), kMaxPartSize);
    // At or past the end a read succeeds with no bytes and moves nothing. Before it, the length is
    // cut: size 1000, offset 900 and length 200 give 100 bytes.
    if (offset >= size_) co_return std::pair(ChecksummedBytes(), false);
    auto to_read = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));

    if (offset != next_sequential_read_offset_) {
        auto sought = co_await try_seek(offset);
        if (!sought) co_return std::unexpected(std::move(sought.error()));
        if (*sought) {
            ORVEK_TRACE(kTarget, "seek succeeded");
        } else {
            ORVEK_TRACE(kTarget, "out-of-order read, resetting prefetch",
                        {{"expected", next_sequential_read_offset_}, {"actual", offset}});
            metrics::counter("prefetch.reset_state").increment(1);
            record_contiguous_read_metric();
            reset_prefetch_to_offset(offset);
        }
    }

    bool from_cache = true;
    std::optional<ChecksummedBytes> response;
    // One read may span several requests: a bounded one can run out midway, and the next pass
    // opens another at the advanced offset.
    while (to_read > 0) {
        if (!backpressure_task_) {
            if (next_sequential_read_offset_ >= size_) {
                ORVEK_TRACE(kTarget, "read beyond object size", {{"offset", offset}, {"length", length}});
                break;
            }
            auto task = spawn_request_for_read(to_read);
            if (!task) co_return std::unexpected(std::move(task.error()));
            backpressure_task_.emplace(std::move(*task));
        }
        auto part = co_await backpressure_task_->read(to_read);
        if (!part) co_return std::unexpected(std::move(part.error()));
        if (!part->is_from_cache()) from_cache = false;
        auto remaining = backpressure_task_->remaining();
        // The window's copy goes in before into_bytes checks the part; if that check fails, the
        // reset in read empties the window again.
        backward_seek_window_.push(*part);
        auto bytes = part->into_bytes(object_id_, next_sequential_read_offset_);
        if (!bytes)
            co_return std::unexpected(PrefetchReadError::part_read_failed(orvek_base::share_error(std::move(bytes.error()))));
        auto len = bytes->len();
        next_sequential_read_offset_ += len;
        // Until a new request is opened, a seek in either direction fails, because both need one.
        if (remaining == 0) backpressure_task_.reset();
        if (!response && len == to_read) {
            response.emplace(std::move(*bytes));
        } else {
            if (!response) response.emplace();
            if (auto joined = response->extend(std::move(*bytes)); !joined)
                co_return std::unexpected(PrefetchReadError::integrity(std::move(joined.error())));
        }
        to_read -= len;
    }
    co_return std::pair(response ? std::move(*response) : ChecksummedBytes(), from_cache);
}

// Below two resets a request asks for the rest of the object. From the second on, random read mode
// asks for the current read alone, rounded up.
std::expected<RequestTask, PrefetchReadError> PrefetchGetObject::spawn_request_for_read(std::size_t to_read) {
    if (random_resets_ < 2) return spawn_backpressure_request_with_len(size_);
    auto start = next_sequential_read_offset_;
    // Starting where the last request ended counts as continuing. If 128 KiB reads each use up
    // their own request, the 128th in a row brings the tally to 16 MiB and the mode ends; a start
    // elsewhere zeroes it.
    if (start == last_request_end_) {
        sequential_continuation_bytes_ += to_read;
        if (sequential_continuation_bytes_ >= kSequentialContinuationToLeaveRandomMode) {
            ORVEK_TRACE(kTarget, "sequential pattern re-established; leaving random read mode");
            random_resets_ = 0;
            sequential_continuation_bytes_ = 0;
            return spawn_backpressure_request_with_len(size_);
        }
    } else {
        sequential_continuation_bytes_ = 0;
    }
    // 4 KiB becomes 128 KiB and 200 KiB becomes 256 KiB; the callee cuts what passes the object's
    // end.
    auto len = (to_read + kRandomReadAlignment - 1) / kRandomReadAlignment * kRandomReadAlignment;
    ORVEK_TRACE(kTarget, "random read mode: bounded request", {{"start", start}, {"len", len}});
    return spawn_backpressure_request_with_len(len);
}

std::expected<RequestTask, PrefetchReadError> PrefetchGetObject::spawn_backpressure_request_with_len(std::size_t len) {
    auto start = next_sequential_read_offset_;
    const auto& client = part_stream_.client();
    auto read_part_size = client.read_part_size();
    // The comparison keeps the unsigned subtraction from wrapping. Size 1000, start 900 and len
    // 500 give a length of 100 and a last_request_end_ of 1000.
    auto length = start >= size_ ? std::size_t{0} : static_cast<std::size_t>(std::min<std::uint64_t>(len, size_ - start));
    last_request_end_ = start + length;
    auto limit = window_limit(client, config_);
    if (!limit) return std::unexpected(std::move(limit.error()));
    const auto max_window = *limit;
    auto initial = config_.initial_request_size;
    // With a window limit above 64 MiB, a 128 KiB request opens at 1.125 MiB, a 10 MiB one at 10
    // MiB and a 1 GiB one at 64 MiB.
    if (initial == kDefaultInitialRequestSize)
        initial = std::min({std::max(length, kDefaultInitialRequestSize), max_window, kMaxInitialWindow});
    return part_stream_.spawn_get_object_request(RequestTaskConfig{
        .bucket = bucket_,
        .object_id = object_id_,
        .range = RequestRange{static_cast<std::size_t>(size_), start, length},
        .read_part_size = read_part_size,
        .preferred_part_size = preferred_part_size_,
        .initial_request_size = initial,
        .max_read_window_size = max_window,
        .read_window_size_multiplier = config_.sequential_prefetch_multiplier,
    });
}

// Request and window hold bytes around the old position. Were the window kept, a later backward
// seek could hand back bytes from the wrong place.
void PrefetchGetObject::reset_prefetch_to_offset(std::uint64_t offset) {
    backpressure_task_.reset();
    backward_seek_window_.clear();
    sequential_read_start_offset_ = next_sequential_read_offset_ = offset;
    // Stops at the maximum, since wrapping to zero would leave random read mode.
    if (random_resets_ < std::numeric_limits<std::uint32_t>::max()) ++random_resets_;
}

// Changes nothing. With the expected offset at 10 MiB, 12 MiB is still near and one byte more is a
// jump; backwards the limit is what the seek window holds now. try_seek has its own tests, so
// false does not promise that a seek will work.
bool PrefetchGetObject::jumps_to(std::uint64_t offset) const noexcept {
    constexpr std::uint64_t kOutOfOrderAhead = 2 * 1024 * 1024;
    const auto next = next_sequential_read_offset_;
    if (offset >= next) return offset - next > kOutOfOrderAhead;
    return next - offset > backward_seek_window_.current_size();
}

// Enters random read mode without waiting for two resets. The expected offset stays, so a read
// elsewhere finds no request to seek in and resets as usual.
void PrefetchGetObject::read_at_random() {
    backpressure_task_.reset();
    backward_seek_window_.clear();
    sequential_continuation_bytes_ = 0;
    random_resets_ = std::max<std::uint32_t>(random_resets_, 2);
}

// The length is never below zero: a reset makes both offsets equal and empties the window, so no
// backward seek gets before the run's start.
void PrefetchGetObject::record_contiguous_read_metric() const {
    metrics::histogram("prefetch.contiguous_read_len")
        .record(static_cast<double>(next_sequential_read_offset_ - sequential_read_start_offset_));
}

// ---- Seeking --------------------------------------------------------------------------------

boost::asio::awaitable<std::expected<bool, PrefetchReadError>> PrefetchGetObject::try_seek(std::uint64_t offset) {
    // True means the expected offset now equals offset; false leaves the reset to the caller; an
    // error comes from reading, checking or putting back parts.
    ORVEK_TRACE(kTarget, "trying to seek", {{"from", next_sequential_read_offset_}, {"to", offset}});
    if (offset > next_sequential_read_offset_) co_return co_await try_seek_forward(offset);
    co_return co_await try_seek_backward(offset);
}

boost::asio::awaitable<std::expected<bool, PrefetchReadError>> PrefetchGetObject::try_seek_forward(
    std::uint64_t offset) {
    seek_distance("forward").record(static_cast<double>(offset - next_sequential_read_offset_));
    if (!backpressure_task_) co_return false;
    if (offset >= backpressure_task_->read_window_end_offset()) co_return false;
    auto available = backpressure_task_->available_offset();
    auto max = std::numeric_limits<std::uint64_t>::max();
    // Adds without wrapping. With 10 MiB available and a wait distance of 16 MiB, targets below 26
    // MiB qualify if the read window reaches them.
    auto available_soon = available > max - config_.max_forward_seek_wait_distance
                              ? max
                              : available + config_.max_forward_seek_wait_distance;
    if (offset >= available_soon) {
        ORVEK_TRACE(kTarget, "seek failed: not enough data available",
                    {{"requested_offset", offset}, {"available_offset", available}});
        co_return false;
    }
    auto to_skip = offset - next_sequential_read_offset_;
    // A part may be shorter than asked for, hence the loop. Its length must be used before the
    // part is moved into the window.
    while (to_skip > 0) {
        auto part = co_await backpressure_task_->read(static_cast<std::size_t>(to_skip));
        if (!part) co_return std::unexpected(std::move(part.error()));
        // Skipped bytes never reach the caller, but they enter the seek window and may be read
        // again after a backward seek: they must be what the reader believes they are.
        if (auto ok = part->check(object_id_, next_sequential_read_offset_); !ok)
            co_return std::unexpected(PrefetchReadError::part_read_failed(orvek_base::share_error(std::move(ok.error()))));
        to_skip -= part->len();
        next_sequential_read_offset_ += part->len();
        backward_seek_window_.push(std::move(*part));
    }
    co_return true;
}

boost::asio::awaitable<std::expected<bool, PrefetchReadError>> PrefetchGetObject::try_seek_backward(
    std::uint64_t offset) {
    auto needed = next_sequential_read_offset_ - offset;
    if (!backpressure_task_) co_return false;
    seek_distance("backward").record(static_cast<double>(needed));
    // Takes the parts out of the window; reading them again puts them back. If fewer bytes are
    // held than needed, nothing is taken.
    auto parts = backward_seek_window_.read_back(static_cast<std::size_t>(needed));
    if (!parts) {
        ORVEK_TRACE(kTarget, "seek failed: not enough data in backwards seek window");
        co_return false;
    }
    auto pushed = co_await backpressure_task_->push_front(std::move(*parts));
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    // Changed last, once the queue's front holds the byte at offset.
    next_sequential_read_offset_ = offset;
    co_return true;
}

}  // namespace orvek_fs::prefetch
