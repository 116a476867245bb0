// GET of an object: one streamed GET, or a parallel read of ranged parts, under a read window.

#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "headers.hpp"
#include "inner.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "send.hpp"
#include "tasks.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/zelto_client/get_object.hpp"
#include "zelto/s3/builders/get_object.hpp"
#include "zelto/s3/object_content.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
using GetError = oc::ObjectClientError<oc::GetObjectError>;
using Item = oc::GetObjectResponse::Item;

namespace {

// Used when the change is found here, by comparing tags, and there is no error answer to take
// metadata from.
const ClientErrorMetadata kChanged{412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold"};

GetError internal(std::string text) { return S3RequestError::internal_text(std::move(text)); }

// What a store that honours If-Match answers when the key holds another version.
GetError changed_version() { return GetError(oc::GetObjectError(oc::GetObjectError::PreconditionFailed, kChanged)); }

// A reader waiting for a part's bytes is woken for its first bytes, and then once this many
// are waiting (or the part ended): a wake-up for every buffer of the answer cost a fifth of the
// throughput of a large read.
constexpr std::uint64_t kHandOverBytes = 1024 * 1024;

// What one part's fetch received so far, taken by the body as it comes: the reader sees the
// first bytes of a part long before the part is whole (several parts share the bandwidth).
struct PartFlow {
    // Guards the fields below except `changed`. The fetch task fills them and the body's next()
    // empties them, possibly on different threads.
    std::mutex mu;
    std::deque<oc::Bytes> chunks;  // received, not yet taken
    // Raised with each push and lowered with each take, both under `mu`; it must stay the sum of
    // the sizes in `chunks`, or the wake-up threshold is wrong.
    std::uint64_t queued = 0;      // their bytes
    // Stays true once the bytes are taken, and across retries, so the early wake-up happens once
    // per part.
    bool received = false;         // any byte came
    bool answered = false;         // the answer's headers came: `etag` is its tag
    std::optional<std::string> etag;
    bool ended = false;  // every byte received
    // Excludes `ended`: a fetch sets one or the other. Chunks queued before the failure are still
    // yielded ahead of it.
    std::optional<GetError> failure;
    orvek_base::async::Notify changed;
};

// A launched part as the reader sees it. The flow is shared with the task, so either may go first;
// dropping the Fetch stops its task.
struct Fetch {
    std::uint64_t start;
    std::uint64_t len;
    std::shared_ptr<PartFlow> flow;
    orvek_base::ScopedTask task;
    std::uint64_t taken = 0;  // bytes the body yielded
    bool checked = false;     // its tag was compared with the read's
};

// The user metadata of a GET answer: a value that is not text leaves out only its entry.
oc::Metadata get_metadata(const Multimap& headers) {
    oc::Metadata out;
    for (const auto& [name, values] : headers) {
        // 11 is the length of "x-amz-meta-", cut off below: "x-amz-meta-color" is stored as
        // "color". If a name has several text values, the last one stays.
        if (name.size() < 11 || !orvek_base::text::starts_with_ignore_case(name, "x-amz-meta-")) continue;
        for (const auto& v : values)
            if (is_text(v)) out.insert_or_assign(name.substr(11), v);
    }
    return out;
}

// The tag as the store spelled it: the later parts name it in their If-Match.
std::optional<std::string> part_etag(const Multimap& headers) {
    auto v = header_text(headers, "etag");
    // A tag with nothing between its quotes counts as none, since it could not tell one version
    // from another.
    if (!v || strip_quotes(*v).empty()) return std::nullopt;
    return v;
}

// One ranged GET of [cursor, end) into `flow`, its bytes handed over as they come and
// `cursor` moved past them, so that a retry asks only for the rest; the rest is asked of
// the version the first answer came from.
asio::awaitable<std::expected<void, GetError>> fetch_rest_once(S3Client client, std::string bucket, std::string key,
                                                               std::uint64_t& cursor, std::uint64_t end,
                                                               std::optional<std::string>& if_match, PartFlow& flow) {
    auto builder = client.get_object(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<oc::GetObjectError>(builder.error()));
    // If 40 bytes of [100, 200) came before a failure, the cursor stands at 140 and the retry asks
    // for offset 140, length 60.
    builder->offset = cursor;
    builder->length = end - cursor;
    builder->match_etag = if_match;
    builder->enable_checksum = false;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::GetObjectError>(std::move(sent.error()), map_get_error));
    // A successful answer can still name another version if the store did not apply the condition.
    // This is checked before any of its bytes is queued.
    if (if_match && names_other_version(sent->headers, *if_match)) co_return std::unexpected(changed_version());
    const auto range = fmt::format("bytes {}-{}", cursor, end - 1);
    auto etag = part_etag(sent->headers);
    // `if_match` is the caller's variable and outlives this attempt, so a retry is bound to the
    // version whose bytes are already queued. Without this a part could be joined from two
    // versions.
    if (!if_match) if_match = etag;
    {
        std::lock_guard lk(flow.mu);
        // A retry leaves the first answer's tag in place, as the reader may have compared it
        // already.
        if (!flow.answered) {
            flow.answered = true;
            flow.etag = std::move(etag);
        }
    }
    // Wakes the reader before any byte is there, so it can compare the tag and report a changed
    // version early.
    flow.changed.notify_waiters();
    auto content = std::move(*sent).content();
    if (!content) co_return std::unexpected(S3RequestError::internal_text(content.error().to_string()));
    auto streaming = s3::ObjectContent::to_stream(std::move(*content));
    auto stream = co_await std::move(streaming);
    if (!stream) co_return std::unexpected(internal(stream.error().to_string()));
    while (auto item = co_await stream->first->next()) {
        if (!*item) co_return std::unexpected(internal((*item).error().to_string()));
        const std::uint64_t n = (**item).size();
        if (n == 0) continue;
        // Checked before the chunk is queued, so the cursor never passes `end` and `end - cursor`
        // cannot wrap around.
        if (n > end - cursor) co_return std::unexpected(internal(fmt::format("ranged GET of {} returned more bytes", range)));
        bool wake = false;
        {
            std::lock_guard lk(flow.mu);
            flow.chunks.push_back(std::move(**item));
            flow.queued += n;
            // With buffers of 64 KiB, the first one wakes the reader; if that one is taken, the
            // next wake-up comes with the sixteenth after it, when 1 MiB is queued.
            wake = !flow.received || flow.queued >= kHandOverBytes;
            flow.received = true;
        }
        // Moved only for bytes already queued, so a retry neither repeats nor skips any.
        cursor += n;
        if (wake) flow.changed.notify_waiters();
    }
    // A stream may end without an error and still be short; unchecked, the part would pass as
    // whole.
    if (cursor != end)
        co_return std::unexpected(internal(fmt::format("ranged GET of {} ended {} bytes short", range, end - cursor)));
    co_return std::expected<void, GetError>{};
}

// The fetch of one part into `flow`, retried from its first missing byte. A fetch that ends
// without its bytes (its task stopped) leaves the flow failed, so that no reader waits for good.
asio::awaitable<void> fetch_part(S3Client client, std::string bucket, std::string key, std::uint64_t start,
                                 std::uint64_t len, std::optional<std::string> if_match, RetryConfig cfg,
                                 std::shared_ptr<PartFlow> flow) {
    // Its destructor runs on every way out, including when the coroutine is destroyed while
    // suspended. The plain reference holds because locals are destroyed before the parameter
    // `flow` that owns the object.
    struct Ending {
        PartFlow& flow;
        ~Ending() {
            {
                std::lock_guard lk(flow.mu);
                if (flow.ended || flow.failure) return;
                flow.failure = S3RequestError::request_canceled();
            }
            flow.changed.notify_waiters();
        }
    } ending{*flow};
    // Leaving here sends no request; `ending` then marks the flow as cancelled.
    if (co_await retry::cancellation_requested()) co_return;
    std::uint64_t cursor = start;
    const std::uint64_t end = start + len;
    // The lambda captures by reference on purpose: `cursor` and `if_match` live in this frame and
    // carry the progress of one attempt into the next.
    auto fetching =
        retry::retry(cfg, [&] { return fetch_rest_once(client, bucket, key, cursor, end, if_match, *flow); });
    auto r = co_await std::move(fetching);
    {
        std::lock_guard lk(flow->mu);
        // Set after the last chunk was queued, so a reader that sees `ended` with no chunks left
        // has had the whole part.
        if (r) flow->ended = true;
        else flow->failure = std::move(r.error());
    }
    // Also announces the tail of the part, which may be below kHandOverBytes and so not yet
    // signalled.
    flow->changed.notify_waiters();
}

}  // namespace

// ---- Bodies ----------------------------------------------------------------------------------

struct SingleBody {
    s3::ByteStream stream;
    std::uint64_t end;  // exclusive end of what the answer must carry
    bool ended = false;
    std::optional<GetError> failure;
};

// A read split into parts. `in_flight` is in offset order and its front is the part being yielded;
// what lies below `next_launch_offset` has been launched.
struct ParallelBody {
    S3Client client;
    std::string bucket;
    std::string key;
    std::uint64_t next_launch_offset;
    std::uint64_t end_offset;
    std::uint64_t part_size;
    std::deque<Fetch> in_flight;
    // The caller's condition or, without one, the tag of the first part that had one. Parts
    // launched later send it.
    std::optional<std::string> if_match;
    std::optional<GetError> failure;
    RetryConfig retry;
};

struct S3GetObjectResponse::Body {
    // Held across the waits of next(), so overlapping calls run one after the other and the chunks
    // keep their order.
    orvek_base::async::AsyncMutex mu;
    std::variant<SingleBody, ParallelBody> v;
};

void S3BackpressureHandle::ensure_read_window(std::uint64_t desired) {
    auto cur = end_.load(std::memory_order_acquire);
    // The window only grows. A failed exchange reloads `cur`, and the loop stops once another
    // thread has raised the end far enough: of two calls asking for 200 and 300, 300 remains
    // whichever comes first.
    while (cur < desired && !end_.compare_exchange_weak(cur, desired, std::memory_order_acq_rel)) {
    }
}

S3GetObjectResponse::S3GetObjectResponse(std::unique_ptr<Body> body, std::uint64_t next_offset, oc::Metadata metadata,
                                         std::shared_ptr<S3BackpressureHandle> handle,
                                         std::optional<oc::Checksum> checksum)
    : body_(std::move(body)),
      next_offset_(next_offset),
      metadata_(std::move(metadata)),
      handle_(std::move(handle)),
      checksum_(std::move(checksum)) {}

S3GetObjectResponse::~S3GetObjectResponse() = default;

asio::awaitable<std::optional<Item>> S3GetObjectResponse::next() {
    auto guard = co_await body_->mu.lock();
    // Read once per call: a window widened while this call waits takes effect in the next one.
    const std::uint64_t window_end = handle_->read_window_end_offset();

    if (auto* single = std::get_if<SingleBody>(&body_->v)) {
        // A failed stream stays failed: its connection is gone, and ending it or asking it
        // again would pass a cut object off as a whole one.
        if (single->failure) co_return Item(std::unexpected(*single->failure));
        if (single->ended) co_return std::nullopt;
        // Not kept as a failure, so the caller may widen the window and call again. The window
        // only gates the start of a read; a chunk may reach past it. At the end of the body it is
        // ignored, so that the stream's end can still be seen.
        if (next_offset_ < single->end && next_offset_ >= window_end)
            co_return Item(std::unexpected(S3RequestError::empty_read_window()));
        auto item = co_await single->stream->next();
        auto fail = [&](GetError e) {
            single->failure = e;
            return Item(std::unexpected(std::move(e)));
        };
        if (!item) {
            if (next_offset_ < single->end)
                co_return fail(internal(fmt::format("GET body ended at byte {} before byte {}", next_offset_, single->end)));
            single->ended = true;
            co_return std::nullopt;
        }
        if (!*item) co_return fail(internal((*item).error().to_string()));
        oc::Bytes chunk = std::move(**item);
        // Keeps `next_offset_` at or below `end`, so the subtraction cannot wrap. With end 100 and
        // offset 90, a chunk of 16 bytes fails, as only 10 may come.
        if (chunk.size() > single->end - next_offset_)
            co_return fail(internal(fmt::format("GET body carried bytes beyond byte {}", single->end)));
        oc::GetBodyPart part{next_offset_, std::move(chunk)};
        next_offset_ += part.data.size();
        co_return Item(std::move(part));
    }

    auto& p = std::get<ParallelBody>(body_->v);
    if (p.failure) co_return Item(std::unexpected(*p.failure));
    // Clearing `in_flight` destroys the front Fetch, so references into it must not be used after
    // this call; the error is therefore taken by value.
    auto fail = [&](GetError e) {
        p.failure = e;
        p.in_flight.clear();  // cancels the fetches still out
        return Item(std::unexpected(std::move(e)));
    };
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        // Parts are launched only while the front one has yielded nothing, so not between two
        // chunks of a part. Only a part's start must lie in the window: with parts of 8 bytes, a
        // window end of 10 and an object range of 0 to 20, the parts at 0 and 8 go out and the one
        // at 16 waits.
        while ((p.in_flight.empty() || p.in_flight.front().taken == 0) && p.in_flight.size() < kMaxInFlight &&
               p.next_launch_offset < window_end && p.next_launch_offset < p.end_offset) {
            const std::uint64_t start = p.next_launch_offset;
            const std::uint64_t len = std::min(p.end_offset - start, p.part_size);
            auto flow = std::make_shared<PartFlow>();
            auto task = fetch_part(p.client, p.bucket, p.key, start, len, p.if_match, p.retry, flow);
            auto handle = spawn_client_task(ex, std::move(task));
            p.in_flight.push_back(Fetch{start, len, std::move(flow), orvek_base::ScopedTask(std::move(handle))});
            p.next_launch_offset += len;
        }
        if (p.in_flight.empty()) {
            // Nothing is left in flight: either the whole range was yielded, or the window holds
            // back the next part. The second case is not kept as a failure, so a wider window lets
            // the read go on.
            if (p.next_launch_offset >= p.end_offset) co_return std::nullopt;
            co_return Item(std::unexpected(S3RequestError::empty_read_window()));
        }
        auto& front = p.in_flight.front();
        auto& flow = *front.flow;
        // Taken before the state is looked at, so that a change arriving between that look and the
        // wait below is not missed.
        const auto seen = flow.changed.epoch();
        std::optional<oc::Bytes> chunk;
        std::optional<GetError> failed;
        bool ended = false;
        {
            std::lock_guard lk(flow.mu);
            // Every part must come from the version the first one came from: parts launched
            // before that one answered carried no condition, so their tags are compared here,
            // before any of their bytes is yielded.
            if (!front.checked && flow.answered) {
                front.checked = true;
                // Without a condition from the caller, the first tag seen binds the rest of the
                // read. A part that has no tag is let through.
                if (!p.if_match) {
                    p.if_match = flow.etag;
                } else if (flow.etag && !oc::same_tag(*flow.etag, *p.if_match)) {
                    failed = changed_version();
                }
            }
            // Chunks come before the failure, so bytes that arrived in good order are yielded
            // first and the error follows in a later call.
            if (!failed && front.checked && !flow.chunks.empty()) {
                chunk = std::move(flow.chunks.front());
                flow.chunks.pop_front();
                flow.queued -= chunk->size();
            } else if (!failed && flow.failure) {
                failed = flow.failure;
            } else if (!failed && flow.ended && flow.chunks.empty()) {
                ended = true;
            }
        }
        if (failed) co_return fail(std::move(*failed));
        if (chunk) {
            oc::GetBodyPart part{front.start + front.taken, std::move(*chunk)};
            front.taken += part.data.size();
            next_offset_ = part.offset + part.data.size();
            co_return Item(std::move(part));
        }
        if (ended) {
            // `front` and `flow` dangle from here on. The next part becomes the front with nothing
            // taken, which lets the loop launch parts again.
            p.in_flight.pop_front();
            continue;
        }
        // The flow's lock is released by now, as the fetch needs it to queue its bytes.
        co_await flow.changed.async_wait_changed(seen, asio::use_awaitable);
    }
}

// ---- get_object ----------------------------------------------------------------------------

namespace {

std::string range_debug(const std::optional<oc::ByteRange>& r) {
    return r ? fmt::format("Some({}..{})", r->start, r->end) : std::string("None");
}

asio::awaitable<oc::Result<void, oc::GetObjectError>> stat_once(S3Client client, std::string bucket,
                                                              std::string key, std::optional<std::string> if_match) {
    auto builder = client.stat_object(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<oc::GetObjectError>(builder.error()));
    builder->match_etag = if_match;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::GetObjectError>(std::move(sent.error()), map_get_error));
    if (if_match && names_other_version(sent->headers, *if_match)) co_return std::unexpected(changed_version());
    co_return oc::Result<void, oc::GetObjectError>{};
}

// An empty range reads nothing; a HEAD still tells a missing object or a changed version.
asio::awaitable<oc::Result<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError>> get_empty_range(
    Inner inner, std::string bucket, std::string key, std::optional<std::string> if_match, std::uint64_t start) {
    using R = oc::Result<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError>;
    auto client = inner->client;
    // Captured by value, and copied for each call, so that a second attempt still has its strings.
    auto checking = retry::retry(inner->retry, [=] { return stat_once(client, bucket, key, if_match); });
    auto checked = co_await std::move(checking);
    if (!checked) co_return R(std::unexpected(std::move(checked.error())));
    auto body = std::make_unique<S3GetObjectResponse::Body>();
    // With the end equal to the start, next() skips the window check, finds the stream empty and
    // reports a normal end.
    body->v = SingleBody{zelto::http::make_vector_stream<s3::ByteItem>({}), start, false, std::nullopt};
    auto handle = std::make_shared<S3BackpressureHandle>(inner->initial_window_end(start));
    co_return std::make_unique<S3GetObjectResponse>(std::move(body), start, oc::Metadata{}, std::move(handle),
                                                    std::nullopt);
}

asio::awaitable<std::expected<s3::response::GetObjectResponse, GetError>> single_get_once(
    S3Client client, std::string bucket, std::string key, std::optional<oc::ByteRange> range,
    std::optional<std::string> if_match, bool checksum) {
    auto builder = client.get_object(bucket, key);
    if (!builder) co_return std::unexpected(construction_failure<oc::GetObjectError>(builder.error()));
    if (range) {
        builder->offset = range->start;
        // The range's end is exclusive: 100..150 asks for 50 bytes from offset 100.
        builder->length = range->end - range->start;
    }
    builder->match_etag = if_match;
    builder->enable_checksum = checksum;
    auto sending = send_checked(std::move(*builder));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(map_send_error<oc::GetObjectError>(std::move(sent.error()), map_get_error));
    if (if_match && names_other_version(sent->headers, *if_match)) co_return std::unexpected(changed_version());
    co_return std::move(*sent);
}

asio::awaitable<oc::Result<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError>> get_object_impl(
    Inner inner, std::string bucket, std::string key, oc::GetObjectParams params) {
    using R = oc::Result<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError>;
    ORVEK_TRACE(kTarget, "GetObject", {{"bucket", bucket}, {"key", key}, {"params.range", orvek_base::log::Display{range_debug(params.range)}}});
    const bool checksum_mode = params.checksum_mode.has_value();
    std::optional<std::string> if_match;
    if (params.if_match) if_match = params.if_match->as_str();
    const std::uint64_t start = params.range ? params.range->start : 0;

    // Must come before the range is measured: the lengths computed below are unsigned and would
    // wrap for a reversed range.
    if (params.range && params.range->end <= params.range->start) {
        auto empty = get_empty_range(inner, std::move(bucket), std::move(key), std::move(if_match), start);
        co_return co_await std::move(empty);
    }

    // A parallel read needs its end beforehand, so a read without a range goes as one GET, as does
    // one that wants the checksum from the answer's headers. A range of exactly one part also
    // stays single; one byte more makes two parts.
    if (!checksum_mode && params.range && params.range->length() > inner->read_part_size) {
        auto body = std::make_unique<S3GetObjectResponse::Body>();
        // No request is sent yet. The parts start with the first next(), so a missing key shows up
        // there and not here, and this response has no metadata.
        body->v = ParallelBody{inner->client, bucket, key, start, params.range->end, inner->read_part_size,
                               {}, if_match, std::nullopt, inner->retry};
        auto handle = std::make_shared<S3BackpressureHandle>(inner->initial_window_end(start));
        co_return std::make_unique<S3GetObjectResponse>(std::move(body), start, oc::Metadata{}, std::move(handle),
                                                        std::nullopt);
    }

    auto client = inner->client;
    auto range = params.range;
    // Only the request up to its answer is retried. If the body's stream breaks later, next()
    // reports it and does not ask again.
    auto getting = retry::retry(
        inner->retry, [=] { return single_get_once(client, bucket, key, range, if_match, checksum_mode); });
    auto got = co_await std::move(getting);
    if (!got) co_return R(std::unexpected(std::move(got.error())));
    // The headers are read before content() is called on the moved answer.
    oc::Metadata metadata = get_metadata(got->headers);
    std::optional<oc::Checksum> checksum;
    if (checksum_mode) checksum = read_checksums(got->headers);
    auto content = std::move(*got).content();
    if (!content) co_return R(std::unexpected(S3RequestError::internal_error(CloneableError(zelto_chain_string(content.error())))));
    auto streaming = s3::ObjectContent::to_stream(std::move(*content));
    auto stream = co_await std::move(streaming);
    if (!stream) co_return R(std::unexpected(internal(stream.error().to_string())));
    // With a range the end is the one asked for, so next() fails if the store sends fewer bytes.
    // Without one, `start` is 0 and the answer's size is the end.
    std::uint64_t end = range ? range->end : start + stream->second.value().value_or(0);
    auto body = std::make_unique<S3GetObjectResponse::Body>();
    body->v = SingleBody{std::move(stream->first), end, false, std::nullopt};
    auto handle = std::make_shared<S3BackpressureHandle>(inner->initial_window_end(start));
    co_return std::make_unique<S3GetObjectResponse>(std::move(body), start, std::move(metadata), std::move(handle),
                                                    std::move(checksum));
}

}  // namespace

oc::Task<std::unique_ptr<oc::GetObjectResponse>, oc::GetObjectError> ZeltoClient::get_object(std::string bucket,
                                                                                              std::string key,
                                                                                              oc::GetObjectParams params) {
    return get_object_impl(inner_, std::move(bucket), std::move(key), std::move(params));
}

oc::ObjectClientError<oc::GetObjectError> map_get_error(const ZeltoError& e) {
    using K = ZeltoErrorCode::Kind;
    // Only these three codes have a meaning of their own for a GET; other codes, and errors
    // without one, take the general mapping below.
    if (auto code = zelto_error_code(e)) {
        switch (code->kind()) {
            case K::NoSuchBucket: return oc::GetObjectError(oc::GetObjectError::NoSuchBucket, zelto_error_metadata(e));
            case K::NoSuchKey: return oc::GetObjectError(oc::GetObjectError::NoSuchKey, zelto_error_metadata(e));
            case K::PreconditionFailed:
                return oc::GetObjectError(oc::GetObjectError::PreconditionFailed, zelto_error_metadata(e));
            default: break;
        }
    }
    return client_err<oc::GetObjectError>(e);
}

}  // namespace orvek_client::zelto_client
