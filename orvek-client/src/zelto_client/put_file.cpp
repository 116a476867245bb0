// Upload of a staged file (one PUT or parallel parts read from the file), the resilient part
// upload, and the streaming upload of a file that is still growing.

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "checksum_algorithm.hpp"
#include "finished_parts.hpp"
#include "headers.hpp"
#include "inner.hpp"
#include "part_uploads.hpp"
#include "send.hpp"
#include "tasks.hpp"
#include "upload_steps.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "zelto/s3/builders/put_object.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
using oc::PutObjectError;
using oc::PutObjectResult;
using Alg = LibraryChecksumAlgorithm;
using std::chrono::milliseconds;

namespace {

// S3 numbers the parts of an upload from 1 to 10000. file_parts grows the part size to stay within
// this, and spawn_part refuses to go past it; both also rely on it when they narrow a part number
// to 16 bits.
constexpr std::uint64_t kMaxParts = 10000;
// Part uploads in flight within one upload of a file.
constexpr std::size_t kPartsInFlight = 16;
// Resilient part upload.
constexpr auto kBudget = std::chrono::seconds(60);
constexpr auto kBaseDelay = milliseconds(100);
// Bounds the exponent of the backoff: the delay shifts a 32-bit 1, and a shift by 32 or more would
// be undefined. The delay cap is reached long before this.
constexpr std::uint32_t kMaxShift = 16;
constexpr auto kMaxDelay = std::chrono::seconds(5);

// `len` bytes of `file` at `offset`, all of them. Read on the client's pool for blocking work,
// which lives as long as the client's run time, never on an event-loop thread.
using BlockingExecutor = asio::thread_pool::executor_type;

asio::awaitable<std::expected<oc::Bytes, std::error_code>> read_staged(BlockingExecutor reader,
                                                                      orvek_base::SharedFile file,
                                                                      std::uint64_t offset, std::uint64_t len) {
    // The closure owns its copy of the file handle and plain numbers, so the read can finish on
    // the pool even if the coroutine that asked for it is gone.
    auto read = [file, offset, len]() -> std::expected<oc::Bytes, std::error_code> {
        // Not zeroed first: the read fills every byte or fails.
        std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[len]);
        // A range that runs past the end of the file is an error, not a short result, so a part
        // cannot go out with fewer bytes than its planned length.
        if (auto r = file->read_exact_at({buf.get(), static_cast<std::size_t>(len)}, offset); !r)
            return std::unexpected(r.error());
        // Taken before the call below because the order in which arguments are evaluated is not
        // fixed: `buf` could already be moved from when its pointer is read.
        const std::uint8_t* data = buf.get();
        return oc::Bytes::from_owner(std::move(buf), data, static_cast<std::size_t>(len));
    };
    // Not tied to the caller's cancellation: the read is short; the caller notices its
    // cancellation right after.
    return orvek_base::run_blocking(reader, std::move(read));
}

// Failures that may pass if the part is sent again.
bool is_transient(const ZeltoError& e) {
    if (is_throttled(e)) return true;
    if (e.network()) return true;
    if (auto v = e.validation()) {
        if (v->kind() == ValidationErr::Kind::IOError) return true;
        // Other validation errors mean the request or the answer itself was rejected, and the same
        // part would meet the same end again. An HttpError goes on to the check below and does not
        // reach the status test.
        if (v->kind() != ValidationErr::Kind::HttpError) return false;
        // A request that could not be sent as built is not sent better the next time.
        return !v->http_kind() || e.is_transient_transport_failure();
    }
    // Server errors and 429 are worth another try: 503 gives true, while 403 or 404 gives false.
    // Without a status the failure counts as final.
    if (auto status = http_status(e)) return *status >= 500 || *status == 429;
    return false;
}

// A store whose body limit is below the part size refuses every part alike: no retry helps,
// only a smaller part size.
PutError part_too_large(const ZeltoError& e, std::size_t part_len) {
    // The metadata is read first since its store message goes into the text; it is then moved into
    // the error as a whole.
    auto meta = zelto_error_metadata(e);
    return S3RequestError::internal_answer(
        fmt::format("the store refused an upload part of {} bytes as too large (HTTP 413{}): its limit on a request "
                    "body is below the part size; set `write_part_size` (or `part_size`) in the configuration file "
                    "to a size the store takes",
                    part_len, meta.error_message && !meta.error_message->empty() ? ": " + *meta.error_message : std::string()),
        std::move(meta));
}

orvek_base::MonoTime::duration jitter() {
    auto since = orvek_base::wall_now().time_since_epoch();
    // Before the epoch the remainder would be negative and would shorten the delay, so no jitter
    // is added then.
    if (since.count() < 0) return {};
    auto subsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since % std::chrono::seconds(1));
    return milliseconds((subsec.count() / 1'000'000) % 100);
}

}  // namespace

// One semaphore for the process, made on first use. Both kinds of part task below take a permit
// before they do work, so many uploads at once share 128 slots: eight files with 16 parts each
// fill them.
orvek_base::async::AsyncSemaphore& upload_part_permits() {
    static orvek_base::async::AsyncSemaphore permits(128);
    return permits;
}

// ---- Resilient part upload -----------------------------------------------------------------

namespace {

// Sends one part until it succeeds, fails for good or uses up the retry budget. It takes no permit
// itself; the part tasks hold theirs across the whole loop, waits included.
oc::Task<s3::response::S3Response1, PutObjectError> upload_segmented_part(
    S3Client client, std::string bucket, std::string key, UploadId upload_id, std::uint16_t number,
    std::shared_ptr<const s3::SegmentedBytes> shared_body, std::optional<Alg> checksum) {
    // Empty until an attempt fails, so the time of a long first transfer does not count against
    // the budget.
    std::optional<orvek_base::MonoTime> first_failure;
    for (std::uint32_t attempt = 1;; ++attempt) {
        if (co_await retry::cancellation_requested()) co_return std::unexpected(PutError(S3RequestError::request_canceled()));
        // Each attempt needs a new builder since sending consumes it. The body is passed as a
        // shared pointer, so a retry sends the same bytes without holding a second copy.
        auto builder = client.upload_part(bucket, key, upload_id, number, shared_body);
        if (!builder) co_return std::unexpected(construction_failure<PutObjectError>(builder.error()));
        builder->checksum_algorithm = checksum;
        builder->use_trailing_checksum = false;
        builder->use_signed_streaming = false;
        auto sending = send_checked(std::move(*builder));
        auto sent = co_await std::move(sending);
        if (sent) co_return std::move(*sent);
        // The request was refused before a store answer existed, so it is reported like a builder
        // that could not be made, with no retry.
        if (auto* refused = std::get_if<Refused>(&sent.error()))
            co_return std::unexpected(construction_failure<PutObjectError>(refused->error));
        const ZeltoError& e = std::get<ZeltoError>(sent.error());
        // Tested ahead of the general mapping so that the user gets the hint about the part size
        // instead of a plain client error.
        if (http_status(e) == 413) co_return std::unexpected(part_too_large(e, shared_body->len()));
        if (!is_transient(e)) co_return std::unexpected(map_put_error(e));

        // The budget runs from the first failure and is looked at only between attempts: a
        // part whose transfer alone takes longer than the budget is never cut off by it.
        const auto now = orvek_base::mono_now();
        if (!first_failure) first_failure = now;
        // Zero on the first transient failure, so at least one retry follows it however long that
        // first attempt took.
        const auto used = now - *first_failure;
        if (used >= kBudget) {
            ORVEK_WARN(kTarget, "upload_part retry budget exhausted after transient failure",
                       {{"key", key}, {"part", number}, {"attempt", attempt}, {"error", zelto_chain_string(e)}});
            co_return std::unexpected(PutError(S3RequestError::backend_down()));
        }
        ORVEK_WARN(kTarget, "upload_part failed transiently; retrying",
                   {{"key", key}, {"part", number}, {"attempt", attempt}, {"error", zelto_chain_string(e)}});
        // Doubles from 100 ms: attempt 1 waits 100 to 199 ms, attempt 2 waits 200 to 299 ms,
        // attempt 6 waits 3200 to 3299 ms. Attempt 7 would give 6400 ms or more and is cut to 5 s,
        // as are those after it.
        orvek_base::MonoTime::duration delay = kBaseDelay * (1u << std::min(attempt - 1, kMaxShift)) + jitter();
        if (delay > kMaxDelay) delay = kMaxDelay;
        // The last wait is shortened to end with the budget. With 58 s used, a 5 s delay becomes 2
        // s; one more attempt then runs, and if it fails too the check above gives up.
        const auto left = kBudget - used;
        if (left < delay) delay = left;
        if (delay <= orvek_base::MonoTime::duration::zero())
            co_return std::unexpected(PutError(S3RequestError::backend_down()));
        co_await retry::sleep_for(delay);
    }
}

}  // namespace

// Wraps the body once and shares it as const, so that attempts can reuse it. The caller is
// expected to hold an upload permit already, as upload_file_part does.
oc::Task<s3::response::S3Response1, PutObjectError> upload_part_resilient(S3Client client, std::string bucket,
                                                                         std::string key, UploadId upload_id,
                                                                         std::uint16_t number, oc::Bytes body,
                                                                         std::optional<Alg> checksum) {
    auto shared_body = std::make_shared<const s3::SegmentedBytes>(s3::SegmentedBytes::from(std::move(body)));
    return upload_segmented_part(std::move(client), std::move(bucket), std::move(key), std::move(upload_id), number,
                                 std::move(shared_body), checksum);
}

namespace {

// A part's entry for the completion, from the store's answer.
PutResult<PartInfo> part_info(const s3::response::S3Response1& answer, std::uint16_t number, std::size_t len,
                              std::optional<Alg> checksum) {
    // The completion names each part by its ETag, so an answer without one fails the part even
    // though the store accepted the bytes.
    auto etag = s3::response::etag_from_headers(answer.headers);
    if (!etag) return std::unexpected(put_internal(etag.error().to_string()));
    std::optional<std::pair<Alg, std::string>> part_checksum;
    // The checksum header is optional in the answer: if it is absent, the part is still good and
    // its entry simply carries no checksum.
    if (checksum)
        if (auto v = header_text(answer.headers, s3::utils::checksum_header_name(*checksum)))
            part_checksum.emplace(*checksum, std::move(*v));
    return PartInfo(number, std::move(*etag), len, std::move(part_checksum));
}

// The part upload itself. It holds the library client and the reader pool, never the
// ZeltoClient: a part task running on the client's own run time must not keep it alive.
oc::Task<PartInfo, PutObjectError> upload_file_part(S3Client sdk, BlockingExecutor reader, std::string bucket,
                                                    std::string key, UploadId upload_id, std::uint16_t part_number,
                                                    orvek_base::SharedFile file, std::uint64_t offset, std::size_t len,
                                                    std::optional<Alg> checksum) {
    // Taken before the file is read, so parts waiting for their turn hold no data. The permit
    // lives in this coroutine's frame and covers the read, the transfer and the retries.
    auto permit = co_await upload_part_permits().acquire();
    if (co_await retry::cancellation_requested()) co_return std::unexpected(PutError(S3RequestError::request_canceled()));
    auto reading = read_staged(reader, std::move(file), offset, len);
    auto data = co_await std::move(reading);
    // Looked at before the read result, so an upload canceled during the read reports the
    // cancellation rather than a read error.
    if (co_await retry::cancellation_requested()) co_return std::unexpected(PutError(S3RequestError::request_canceled()));
    if (!data) co_return std::unexpected(put_internal("staged part read failed: " + data.error().message()));
    auto uploading = upload_part_resilient(std::move(sdk), std::move(bucket), std::move(key), std::move(upload_id),
                                           part_number, std::move(*data), checksum);
    auto answer = co_await std::move(uploading);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return part_info(*answer, part_number, len, checksum);
}

// Written bytes held in memory for parts not sent yet, in the whole process. Past the cap a
// part is read back from its file instead: a copy more, but no memory held.
constexpr std::uint64_t kHeldBytesCap = 256ULL << 20;

// The sum of the live HeldCharge objects, apart from the short moment in which try_add tests a new
// amount.
std::atomic<std::uint64_t>& held_bytes() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

// A share of the held bytes, given back when dropped.
class HeldCharge {
public:
    HeldCharge() = default;
    // Moving leaves zero behind, so the destructor of the source gives nothing back. Declaring the
    // moves also removes copying, which would return the same share twice.
    HeldCharge(HeldCharge&& o) noexcept : n_(std::exchange(o.n_, 0)) {}
    HeldCharge& operator=(HeldCharge&& o) noexcept {
        // Without this check a self-move would release the share and end with zero while the bytes
        // are still in memory.
        if (this != &o) {
            release(n_);
            n_ = std::exchange(o.n_, 0);
        }
        return *this;
    }
    ~HeldCharge() { release(n_); }

    // Adds first and tests the new total, so two threads cannot both pass on the same free space.
    // With 250 MiB held, 8 MiB makes 258, which is over 256: the amount is taken back and false
    // returned. A total of exactly the cap is accepted.
    bool try_add(std::uint64_t n) {
        auto& held = held_bytes();
        if (held.fetch_add(n) + n > kHeldBytesCap) {
            held.fetch_sub(n);
            return false;
        }
        n_ += n;
        return true;
    }
    void release(std::uint64_t n) noexcept {
        // Clamped to the object's own share, so a caller's larger figure cannot take bytes of
        // another holder out of the total or wrap the unsigned count.
        n = std::min(n, n_);
        held_bytes().fetch_sub(n);
        n_ -= n;
    }
    // Hands part of the share to a new owner. The process total stays as it is, since the bytes
    // are still held, only by someone else.
    HeldCharge split(std::uint64_t n) noexcept {
        HeldCharge out;
        out.n_ = std::min(n, n_);
        n_ -= out.n_;
        return out;
    }

private:
    std::uint64_t n_ = 0;
};

// A part whose bytes are in memory already; the charge lasts as long as they are held.
oc::Task<PartInfo, PutObjectError> upload_held_part(S3Client sdk, std::string bucket, std::string key,
                                                    UploadId upload_id, std::uint16_t part_number,
                                                    std::shared_ptr<const s3::SegmentedBytes> body, [[maybe_unused]] HeldCharge charge,
                                                    std::optional<Alg> checksum) {
    // The bytes are in memory while this waits, which is why they are charged against the cap and
    // not just limited by the permits.
    auto permit = co_await upload_part_permits().acquire();
    if (co_await retry::cancellation_requested()) co_return std::unexpected(PutError(S3RequestError::request_canceled()));
    // Read before `body` is moved into the upload; the part's entry needs the length afterwards.
    const std::size_t len = body->len();
    auto uploading = upload_segmented_part(std::move(sdk), std::move(bucket), std::move(key), std::move(upload_id),
                                           part_number, std::move(body), checksum);
    auto answer = co_await std::move(uploading);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return part_info(*answer, part_number, len, checksum);
}

}  // namespace

// The client reference is used only during this call. The returned task carries the library client
// and the executor, so it may outlive the ZeltoClient it was made from.
oc::Task<PartInfo, PutObjectError> upload_part_from_file_body(const ZeltoClient& client, std::string bucket,
                                                             std::string key, UploadId upload_id,
                                                             std::uint16_t part_number, orvek_base::SharedFile file,
                                                             std::uint64_t offset, std::size_t len,
                                                             std::optional<Alg> checksum) {
    return upload_file_part(client.library_client(), client.runtime().blocking_executor(), std::move(bucket),
                            std::move(key), std::move(upload_id), part_number, std::move(file), offset, len, checksum);
}

// ---- The parts of a file -------------------------------------------------------------------

FileParts file_parts(std::uint64_t size, std::uint64_t write_part_size) {
    // The configured size is raised to a ten-thousandth of the file, rounded up, when the file
    // would need too many parts. For 100 GiB and 8 MiB parts, 107374182400 / 10000 gives 10737419
    // bytes, and the count comes out at 10000.
    const std::uint64_t part_size = std::max<std::uint64_t>(write_part_size, (size + kMaxParts - 1) / kMaxParts);
    // The count is rounded up for a shorter last part: 20 MiB in 8 MiB parts gives 3. An empty
    // file gives 0, or 1 if the part size is 0 as well; callers treat both as a single PUT.
    return FileParts{part_size, part_size == 0 ? 1 : (size + part_size - 1) / part_size};
}

namespace {

using Finished = FinishedParts<PutResult<PartInfo>>;

// Runs one part and pushes its one result. upload_file_parts waits for a result per running part,
// so a task that ended without a push would leave it waiting. The queue is shared so that it
// outlives whichever side ends first.
asio::awaitable<void> run_part(std::shared_ptr<Finished> done, oc::Task<PartInfo, PutObjectError> uploading) {
    auto r = co_await result_or_internal(std::move(uploading), "part upload");
    done->push(std::move(r));
}

}  // namespace

// Keeps a sliding window over the parts: the first 16 start at once, and each success starts the
// next one. `layout` must have been computed for the same `size`, otherwise an offset could pass
// the end and the length would wrap.
asio::awaitable<PutResult<std::vector<PartInfo>>> upload_file_parts(FileParts layout, std::uint64_t size,
                                                                    StartPart start) {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<Finished>();
    // Owns the running parts. Leaving this coroutine early destroys the vector, which is what
    // stops the other parts after a failure.
    std::vector<orvek_base::ScopedTask> tasks;
    std::vector<PartInfo> parts;
    parts.reserve(layout.count);
    std::uint64_t launched = 0;
    std::size_t running = 0;
    auto launch = [&] {
        // Offsets and numbers follow from the launch count. For 20 MiB in 8 MiB parts, part 1
        // covers 0 to 8, part 2 covers 8 to 16 and part 3 the last 4 MiB.
        const std::uint64_t offset = launched * layout.part_size;
        const auto len = static_cast<std::size_t>(std::min(size - offset, layout.part_size));
        auto task = run_part(done, start(static_cast<std::uint16_t>(launched + 1), offset, len));
        tasks.emplace_back(spawn_client_task(ex, std::move(task)));
        ++launched;
        ++running;
    };
    while (launched < layout.count && running < kPartsInFlight) launch();
    while (running > 0) {
        auto nexting = done->next();
        // Results come in the order the parts finish, not the order they were started, so one slow
        // part does not hold up the refill of the window.
        PutResult<PartInfo> r = co_await std::move(nexting);
        --running;
        if (!r) co_return std::unexpected(std::move(r.error()));  // `tasks` cancels the parts still out
        parts.push_back(std::move(*r));
        if (launched < layout.count) launch();
    }
    // S3 requires the parts of a completion in ascending order, and the loop above collected them
    // in order of arrival.
    std::stable_sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
    co_return parts;
}

// ---- Steps around the parts ----------------------------------------------------------------

oc::Task<UploadId, PutObjectError> ZeltoClient::create_multipart_from_params(std::string bucket, std::string key,
                                                                            oc::PutObjectSingleParams params,
                                                                            std::optional<Alg> checksum_algorithm) const {
    auto client = inner_->client;
    auto metadata = user_metadata(params.object_metadata);
    auto content_type = content_type_from_headers(params.custom_headers);
    auto storage_class = params.storage_class;
    // The lambda holds copies, because the retries run after this function has returned, and each
    // attempt needs the full set of arguments again.
    return retry::retry(inner_->retry, [=] {
        return create_upload_once(client, bucket, key, metadata, content_type, storage_class, checksum_algorithm);
    });
}

// Unlike the creation above, the call is not wrapped in the retry helper here.
oc::Task<PutObjectResult, PutObjectError> ZeltoClient::complete_multipart_from_parts(std::string bucket,
                                                                                    std::string key, UploadId upload_id,
                                                                                    std::vector<PartInfo> parts) const {
    return complete_upload_once(inner_->client, std::move(bucket), std::move(key), std::move(upload_id),
                                std::move(parts));
}

// Returns nothing, so a caller that aborts after a failure has no second error to weigh and
// reports its first one.
asio::awaitable<void> ZeltoClient::abort_multipart_best_effort(std::string bucket, std::string key,
                                                              UploadId upload_id) const {
    return abort_upload(inner_->client, std::move(bucket), std::move(key), std::move(upload_id));
}

// ---- put_object_from_file ------------------------------------------------------------------

namespace {

using PartOutcome = PutResult<PartInfo>;

// Holds the client by value, so the upload does not depend on the ZeltoClient it was started from.
asio::awaitable<PutResult<PutObjectResult>> put_object_from_file_impl(ZeltoClient client, std::string bucket,
                                                                     std::string key, oc::PutObjectSingleParams params,
                                                                     orvek_base::SharedFile file, std::uint64_t size) {
    ORVEK_TRACE(kTarget, "PutObjectFromFile", {{"bucket", bucket}, {"key", key}, {"size", size}});
    const FileParts layout = file_parts(size, client.write_part_size());
    // Also takes the empty file, whose count can be 0: a multipart upload needs at least one part,
    // while a single PUT can store an empty object.
    if (layout.count <= 1) {
        auto reading = read_staged(client.runtime().blocking_executor(), file, 0, size);
        auto data = co_await std::move(reading);
        if (!data) co_return std::unexpected(put_internal("staged read failed: " + data.error().message()));
        auto putting = client.put_object_single(std::move(bucket), std::move(key), std::move(params), std::move(*data));
        co_return co_await std::move(putting);
    }
    const auto alg = library_algorithm(params.checksum);
    auto creating = client.create_multipart_from_params(bucket, key, params, alg);
    auto id = co_await std::move(creating);
    if (!id) co_return std::unexpected(std::move(id.error()));

    // The callback copies the upload id, as the original is still needed below for the abort or
    // the completion.
    auto uploading = upload_file_parts(layout, size,
                                       [client, bucket, key, upload_id = *id, file, alg](
                                           std::uint16_t number, std::uint64_t offset, std::size_t len) {
                                           return upload_part_from_file_body(client, bucket, key, upload_id, number,
                                                                             file, offset, len, alg);
                                       });
    auto parts = co_await std::move(uploading);
    if (!parts) {
        // By now upload_file_parts has returned and dropped its tasks, so the parts were told to
        // stop before the abort goes out. Parts of an upload that is neither completed nor aborted
        // would stay in the store.
        auto aborting = client.abort_multipart_best_effort(bucket, key, *id);
        co_await std::move(aborting);
        co_return std::unexpected(std::move(parts.error()));
    }
    auto completing = client.complete_multipart_from_parts(std::move(bucket), std::move(key), std::move(*id), std::move(*parts));
    co_return co_await std::move(completing);
}

}  // namespace

oc::Task<PutObjectResult, PutObjectError> ZeltoClient::put_object_from_file(std::string bucket, std::string key,
                                                                           oc::PutObjectSingleParams params,
                                                                           orvek_base::SharedFile file,
                                                                           std::uint64_t size) {
    return put_object_from_file_impl(*this, std::move(bucket), std::move(key), std::move(params), std::move(file), size);
}

// ---- Streaming upload of a growing file ----------------------------------------------------

namespace {

// Uploads full parts while the file still grows. `extend` starts parts up to the durable size,
// `offer` can supply their bytes from memory, and `complete` or `abort` ends the upload. Part
// tasks work on their own copies and report through one-shot channels. The members have no lock,
// so calls must not overlap.
class S3PutObjectFileStreamRequest final : public oc::PutObjectFileStream {
public:
    S3PutObjectFileStreamRequest(ZeltoClient client, std::string bucket, std::string key,
                                 oc::PutObjectSingleParams params, std::optional<Alg> alg, orvek_base::SharedFile file)
        : client_(std::move(client)),
          bucket_(std::move(bucket)),
          key_(std::move(key)),
          params_(std::move(params)),
          checksum_algorithm_(alg),
          file_(std::move(file)),
          part_size_(client_.write_part_size()) {}

    // Cleans up when neither `complete` nor `abort` ran to its end, including a `complete` dropped
    // halfway. A destructor cannot await, so the abort request is handed to the client's run time
    // with copies of what it needs.
    ~S3PutObjectFileStreamRequest() override {
        drop_held();
        if (finished_) return;
        cancel_parts();
        if (auto id = std::exchange(upload_id_, std::nullopt))
            client_.runtime().spawn_detached(
                abort_upload(client_.library_client(), bucket_, key_, std::move(*id)));
    }

    // False while the file is too small for a multipart upload of its own; `complete` then sends
    // it in one go.
    bool is_active() const override { return upload_id_.has_value(); }

    oc::Task<void, PutObjectError> extend(std::uint64_t durable_size) override {
        if (!upload_id_) {
            // Nothing is created in the store before two full parts are durable: with 8 MiB parts,
            // not below 16 MiB. A smaller file is left to `complete`.
            if (durable_size < 2 * part_size_) co_return PutResult<void>{};
            auto creating = client_.create_multipart_from_params(bucket_, key_, params_, checksum_algorithm_);
            auto id = co_await std::move(creating);
            if (!id) co_return std::unexpected(std::move(id.error()));
            // Set after the creation succeeded, so a failed creation leaves the stream inactive
            // and a later call can try again.
            upload_id_ = std::move(*id);
        }
        // Starts full parts only. With 8 MiB parts and 21 MiB durable, parts start at 0 and 8,
        // `next_offset_` stops at 16, and the 5 MiB left wait for more data or for the completion.
        // Bytes past `durable_size` are not touched, as a part may be read back from the file.
        while (next_offset_ + part_size_ <= durable_size) {
            if (auto r = spawn_part(next_offset_, part_size_); !r) co_return std::unexpected(PutError(std::move(r.error())));
            next_offset_ += part_size_;
        }
        co_return PutResult<void>{};
    }

    // Saves reading a part back from the file. The data must equal the file's content at `offset`.
    // Dropping held bytes is harmless at any time, because spawn_part falls back to the file.
    void offer(std::uint64_t offset, oc::Bytes data) override {
        if (data.empty() || finished_) return;
        // Held bytes are one unbroken run, so a gap or an overlap starts over. With 0 to 100 held,
        // an offer at 50 drops the run and begins a new one at 50, so overwritten bytes are not
        // sent from memory.
        if (offset < next_offset_ || (!held_.empty() && offset != held_end_)) drop_held();
        if (offset < next_offset_) return;
        // Over the cap the whole run goes, not just the new data: later offers would no longer
        // join up with it, and its share is free for other uploads.
        if (!held_charge_.try_add(data.size())) {
            drop_held();
            return;
        }
        if (held_.empty()) held_start_ = offset;
        held_end_ = offset + data.size();
        held_.push_back(std::move(data));
    }

    oc::Task<PutObjectResult, PutObjectError> complete(std::uint64_t total_size) override {
        // No upload was opened, so the file goes through the ordinary path, which picks a single
        // PUT or parts by the final size. `finished_` is set first since the destructor has
        // nothing left to undo.
        if (!upload_id_) {
            drop_held();
            finished_ = true;
            auto putting = client_.put_object_from_file(bucket_, key_, params_, file_, total_size);
            co_return co_await std::move(putting);
        }
        auto trying = try_complete(total_size);
        auto r = co_await std::move(trying);
        // The running parts are canceled before the abort, and the id is taken out so that the
        // upload is not aborted twice. The error returned stays the one from the completion.
        if (!r) {
            cancel_parts();
            if (auto id = std::exchange(upload_id_, std::nullopt)) {
                auto aborting = client_.abort_multipart_best_effort(bucket_, key_, std::move(*id));
                co_await std::move(aborting);
            }
        }
        drop_held();
        finished_ = true;
        co_return r;
    }

    asio::awaitable<void> abort() override {
        drop_held();
        cancel_parts();
        if (auto id = std::exchange(upload_id_, std::nullopt)) {
            auto aborting = client_.abort_multipart_best_effort(bucket_, key_, std::move(*id));
            co_await std::move(aborting);
        }
        finished_ = true;
    }

private:
    // Static, so the task has no pointer to the stream object and may still be running when that
    // is destroyed.
    static asio::awaitable<void> run_streamed_part(oc::Task<PartInfo, PutObjectError> uploading,
                                                   orvek_base::async::Sender<PartOutcome> tx) {
        auto r = co_await result_or_internal(std::move(uploading), "part upload");
        tx.send(std::move(r));
    }

    std::expected<void, S3RequestError> spawn_part(std::uint64_t offset, std::uint64_t len) {
        // The part size is fixed from the start, as the final size is unknown, so this caps the
        // streamed size: 8 MiB parts allow 80000 MiB. Part 10000 still goes out, the next one is
        // refused.
        if (next_part_number_ > kMaxParts)
            return std::unexpected(S3RequestError::internal_text("streaming upload reached the multipart part cap"));
        auto [tx, rx] = orvek_base::async::oneshot<PartOutcome>();
        const auto number = static_cast<std::uint16_t>(next_part_number_);
        // Both ways cover the same range of the file; the held bytes just spare the read. No count
        // limits the tasks started here, they queue for the shared permits.
        auto held = take_held(offset, len);
        auto uploading = held ? upload_held_part(client_.library_client(), bucket_, key_, *upload_id_, number,
                                                 std::move(held->first), std::move(held->second), checksum_algorithm_)
                              : upload_part_from_file_body(client_, bucket_, key_, *upload_id_, number, file_, offset,
                                                           static_cast<std::size_t>(len), checksum_algorithm_);
        auto task = run_streamed_part(std::move(uploading), std::move(tx));
        abort_handles_.push_back(spawn_client_task(client_.runtime().handle(), std::move(task)));
        results_.push_back(std::move(rx));
        ++next_part_number_;
        return {};
    }

    // Assigning an empty charge gives the old share back to the process total.
    void drop_held() {
        held_.clear();
        held_charge_ = HeldCharge();
        held_start_ = held_end_ = 0;
    }

    // The offered bytes of [offset, offset + len) with their charge, when all of them are
    // held; offered bytes below `offset` are let go either way.
    std::optional<std::pair<std::shared_ptr<const s3::SegmentedBytes>, HeldCharge>> take_held(std::uint64_t offset,
                                                                                             std::uint64_t len) {
        // Needed when the run began inside an earlier part. If 3 to 20 MiB is held, part 0 to 8
        // comes from the file; for the next part, at 8, the 5 MiB below it are skipped here and
        // their charge released.
        while (!held_.empty() && held_start_ < offset) {
            auto& front = held_.front();
            const std::uint64_t skip = std::min<std::uint64_t>(offset - held_start_, front.size());
            if (skip == front.size()) held_.pop_front();
            else front = front.slice_from(static_cast<std::size_t>(skip));
            held_charge_.release(skip);
            held_start_ += skip;
        }
        // Partly held ranges are not mixed with file reads. The run stays in place, since its
        // later bytes may serve the next part.
        if (held_.empty() || held_start_ != offset || held_end_ - held_start_ < len) return std::nullopt;
        s3::SegmentedBytes body;
        // Moves buffers into the body without joining them. For `len` 8 and buffers of 5 and 6,
        // the first goes whole and the second is split after 3, leaving 3 held. The check above
        // guarantees enough bytes, so `held_` cannot run empty early.
        for (std::uint64_t left = len; left > 0;) {
            auto& front = held_.front();
            if (front.size() <= left) {
                left -= front.size();
                body.append(std::move(front));
                held_.pop_front();
            } else {
                body.append(front.split_to(static_cast<std::size_t>(left)));
                left = 0;
            }
        }
        held_start_ += len;
        if (held_.empty()) held_start_ = held_end_ = 0;
        // The charge moves along with the bytes, so they count until the part task ends, even
        // while it waits for a permit.
        return std::pair(std::make_shared<const s3::SegmentedBytes>(std::move(body)), held_charge_.split(len));
    }

    void cancel_parts() {
        for (auto& h : abort_handles_) h.abort();
        abort_handles_.clear();
        results_.clear();
    }

    asio::awaitable<PutResult<PutObjectResult>> try_complete(std::uint64_t total_size) {
        // Bytes below the watermark already belong to started parts, so an object shorter than
        // that cannot be made from them.
        if (total_size < next_offset_) co_return std::unexpected(put_internal("file shrank below the streamed watermark"));
        // Starts the full parts not yet covered. What remains after it is shorter than one part,
        // which S3 allows for the last part alone.
        auto extending = extend(total_size);
        if (auto r = co_await std::move(extending); !r) co_return std::unexpected(std::move(r.error()));
        if (next_offset_ != total_size) {
            if (auto r = spawn_part(next_offset_, total_size - next_offset_); !r)
                co_return std::unexpected(PutError(std::move(r.error())));
            next_offset_ = total_size;
        }
        // The receivers are awaited in part order, so the first error reported is that of the
        // lowest failed part. The abort handles stay in the member, where cancel_parts can still
        // reach the tasks.
        auto results = std::move(results_);
        results_.clear();
        std::vector<PartInfo> parts;
        for (auto& rx : results) {
            auto got = co_await rx.receive();
            // The sender went away without a value, which means the task was stopped before it had
            // a result.
            if (!got) co_return std::unexpected(PutError(S3RequestError::request_canceled()));
            if (!*got) co_return std::unexpected(std::move(got->error()));
            parts.push_back(std::move(**got));
        }
        std::stable_sort(parts.begin(), parts.end(), [](const PartInfo& a, const PartInfo& b) { return a.number < b.number; });
        // Passes a copy of the id: the member must stay set so that a failed completion can still
        // be aborted.
        auto completing = client_.complete_multipart_from_parts(bucket_, key_, *upload_id_, std::move(parts));
        co_return co_await std::move(completing);
    }

    ZeltoClient client_;
    std::string bucket_;
    std::string key_;
    oc::PutObjectSingleParams params_;
    std::optional<Alg> checksum_algorithm_;
    orvek_base::SharedFile file_;
    std::uint64_t part_size_;
    // While set and not finished, an open upload exists in the store that has to be completed or
    // aborted.
    std::optional<UploadId> upload_id_;
    // Watermark: the bytes below it belong to parts already started. It moves forward only, and
    // after a part was started successfully.
    std::uint64_t next_offset_ = 0;
    // Wider than the 16 bits a part number is sent with, so the cap test sees 10001 rather than a
    // wrapped value.
    std::uint64_t next_part_number_ = 1;
    std::vector<orvek_base::AbortHandle> abort_handles_;
    std::vector<orvek_base::async::Receiver<PartOutcome>> results_;
    // Offered bytes not in a part yet: the file's bytes from `held_start_` to `held_end_`.
    std::deque<oc::Bytes> held_;
    std::uint64_t held_start_ = 0;
    std::uint64_t held_end_ = 0;
    // Its share equals `held_end_ - held_start_`; adding, skipping and splitting change both
    // together.
    HeldCharge held_charge_;
    // Set once nothing is left to cancel or abort. The destructor then only drops held bytes, and
    // later offers are ignored.
    bool finished_ = false;
};

}  // namespace

// Sends nothing to the store; the upload is created by the first `extend` that sees enough data.
// Without a checksum algorithm the parts are sent with none selected.
oc::Task<std::unique_ptr<oc::PutObjectFileStream>, PutObjectError> ZeltoClient::put_object_from_file_streaming(
    std::string bucket, std::string key, oc::PutObjectSingleParams params,
    std::optional<oc::ChecksumAlgorithm> checksum_algorithm, orvek_base::SharedFile file) {
    ORVEK_TRACE(kTarget, "PutObjectFromFileStreaming", {{"bucket", bucket}, {"key", key}});
    co_return std::make_unique<S3PutObjectFileStreamRequest>(*this, std::move(bucket), std::move(key), std::move(params),
                                                             checksum_algorithm ? library_algorithm(*checksum_algorithm) : std::nullopt,
                                                             std::move(file));
}

}  // namespace orvek_client::zelto_client
