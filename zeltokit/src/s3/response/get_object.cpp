/*
 * Turns the answer to an object GET into something a caller can consume, as a stream of chunks or
 * as one buffer. locate_range first checks the answer against the Range header that was sent and
 * works out which part of the body to hand on. content() then layers streams over the response: a
 * plain or checksum-verifying one at the bottom and, if a range has to be cut out, RangeOfBody on
 * top. into_bytes() reads the body in one go and slices it by the same range. Both move the
 * response away, so a GetObjectResponse is good for one of them, once.
 */
#include "zelto/s3/response/get_object.hpp"

#include <algorithm>
#include <cstdint>

#include "orvek_base/checksums.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "s3/digest_algorithm.hpp"

namespace zelto::s3::response {

namespace cs = orvek_base::checksums;

namespace {

IoErr io_from_http(const zelto::http::HttpError& e) { return IoErr::from_http(e); }

// The HTTP body as a byte stream, transport errors as I/O errors.
class PlainBodyStream final : public zelto::http::Stream<ByteItem> {
public:
    explicit PlainBodyStream(client::Response r) : r_(std::move(r)) {}
    // done_ latches the end: after a transport error or the end of the body, further calls give
    // nullopt without touching the response again.
    asio::awaitable<std::optional<ByteItem>> next() override {
        if (done_) co_return std::nullopt;
        auto c = co_await r_.next_chunk();
        if (!c) {
            done_ = true;
            co_return std::optional<ByteItem>(std::unexpected(io_from_http(c.error())));
        }
        if (!*c) {
            done_ = true;
            co_return std::nullopt;
        }
        co_return std::optional<ByteItem>(std::move(**c));
    }

private:
    client::Response r_;
    bool done_ = false;
};

// The algorithms a full-object checksum of a GET is verified with, in probing order.
constexpr ChecksumAlgorithm VERIFIED[] = {ChecksumAlgorithm::CRC32, ChecksumAlgorithm::CRC32C,
                                          ChecksumAlgorithm::CRC64NVME, ChecksumAlgorithm::SHA1,
                                          ChecksumAlgorithm::SHA256};

}  // namespace

ChecksumVerifyingStream::ChecksumVerifyingStream(client::Response inner, ChecksumAlgorithm a,
                                                 std::string expected_checksum)
    : inner_(std::move(inner)),
      alg_(a),
      hasher_(std::in_place, digest_algorithm(a)),
      expected_checksum_(std::move(expected_checksum)) {}

// Chunks are passed on as they arrive, before the checksum is known, so a mismatch can show up
// only as an error item after the last chunk. A consumer has to read to the end and treat the
// bytes as unconfirmed until nullopt comes.
asio::awaitable<std::optional<ByteItem>> ChecksumVerifyingStream::next() {
    if (finished_) co_return std::nullopt;
    auto c = co_await inner_.next_chunk();
    if (!c) {
        finished_ = true;
        hasher_.reset();
        co_return std::optional<ByteItem>(std::unexpected(io_from_http(c.error())));
    }
    if (*c) {
        // Hashing has to come before the return below, which moves the chunk's bytes away.
        if (hasher_) hasher_->update((*c)->span());
        co_return std::optional<ByteItem>(std::move(**c));
    }
    finished_ = true;
    if (!hasher_) co_return std::nullopt;
    auto digest = hasher_->finalize();
    hasher_.reset();
    std::string computed = cs::base64_encode(digest);
    if (computed == expected_checksum_) co_return std::nullopt;
    co_return std::optional<ByteItem>(std::unexpected(
        IoErr::other(fmt::format("Checksum mismatch: expected {}, computed {}", expected_checksum_, computed))));
}

namespace {

// Both ends are inclusive, as in HTTP: "bytes=0-99" gives first 0 and last 99, which is 100 bytes.
struct AskedRange {
    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;  // none: to the end of the object
};

std::optional<std::uint64_t> number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    auto v = parse_u64(s);
    if (!v || s.front() == '+') return std::nullopt;
    return *v;
}

// "bytes=a-b" or "bytes=a-", the forms the GET builder writes.
std::optional<AskedRange> parse_asked(std::string_view v) {
    if (!v.starts_with("bytes=")) return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // A suffix form such as "bytes=-5" has nothing before the dash, so number() gives none and the
    // header counts as not understood.
    auto first = number(v.substr(0, dash));
    if (!first) return std::nullopt;
    AskedRange r{*first, std::nullopt};
    if (dash + 1 < v.size()) {
        r.last = number(v.substr(dash + 1));
        if (!r.last) return std::nullopt;
    }
    return r;
}

struct AnsweredRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::optional<std::uint64_t> total;  // none: "*"
};

// "bytes a-b/total" or "bytes a-b/*".
std::optional<AnsweredRange> parse_content_range(std::string_view v) {
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    auto dash = v.find('-');
    auto slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = number(v.substr(0, dash));
    auto last = number(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    AnsweredRange r{*first, *last, std::nullopt};
    auto total = v.substr(slash + 1);
    if (total != "*") {
        r.total = number(total);
        // last is inclusive, so "0-9/10" passes and "0-10/10" does not. This also makes an
        // accepted total at least 1, which lets locate_range subtract 1 from it.
        if (!r.total || r.last >= *r.total) return std::nullopt;
    }
    return r;
}

std::string asked_text(const AskedRange& a) {
    return a.last ? fmt::format("bytes {}-{}", a.first, *a.last) : fmt::format("bytes {}-", a.first);
}

// Where the range a ranged GET asked for lies in its answer: none when the body is exactly
// the range, else the bytes to pass over and to take. A 200 holds the whole object, a 206 the
// range its Content-Range names. An answer that does not hold the range (another range, none
// of its bytes, a length that is not its range's) is the server's answer, not a failed
// exchange: it carries the status, so that nobody asks the same again.
std::expected<std::optional<RangeInBody>, Error> locate_range(const Multimap& request_headers,
                                                              const client::Response& resp) {
    // Without a Range header, or with one that parse_asked does not read, nothing is checked and
    // the body is passed on whole.
    auto range_header = request_headers.get_ignore_case("Range");
    if (!range_header) return std::nullopt;
    auto asked = parse_asked(*range_header);
    if (!asked) return std::nullopt;
    auto fail = [&](std::string answered) {
        const std::string* type = resp.header("Content-Type");
        return std::unexpected(Error(error::S3ServerError::invalid_server_response(
            fmt::format("a ranged GET asked for {} but the answer holds {}", asked_text(*asked), answered), resp.status(),
            type ? *type : std::string())));
    };
    const auto len = resp.content_length();
    if (resp.status() == 200) {
        if (len && *len <= asked->first)
            return fail(fmt::format("the whole object of {} bytes (status 200)", *len));
        // Without a length an open end cannot be turned into a count, so a take of UINT64_MAX
        // stands for everything up to the end of the body.
        if (!len) return RangeInBody{asked->first, asked->last ? *asked->last - asked->first + 1 : UINT64_MAX};
        // As a 206 would be, the range is cut at the object's end.
        const std::uint64_t end = asked->last ? std::min(*asked->last + 1, *len) : *len;
        if (asked->first == 0 && end == *len) return std::nullopt;
        // Asked for 10-19 of a 15-byte object, end is min(20, 15) = 15, so 10 bytes are skipped
        // and 5 taken.
        return RangeInBody{asked->first, end - asked->first};
    }
    const std::string* raw = resp.header("Content-Range");
    if (resp.status() != 206 || !raw)
        return fail(fmt::format("no byte range (status {}{})", resp.status(), raw ? ", Content-Range " + *raw : ""));
    auto got = parse_content_range(*raw);
    if (!got) return fail(fmt::format("an unreadable Content-Range {}", orvek_base::text::quote(*raw)));
    // With a known total the wanted end is cut at the object's last byte: 90-199 of 100 bytes
    // wants 99. With "*" it stays as asked, and an open end stays none.
    std::optional<std::uint64_t> want_last = asked->last;
    if (got->total) {
        const std::uint64_t end = *got->total - 1;
        want_last = asked->last ? std::min(*asked->last, end) : end;
    }
    // The answer may be wider than what was asked but has to reach both ends of it, and a known
    // body length must match the named range: 0-99 needs 100 bytes.
    const bool holds = got->first <= asked->first && (!want_last || got->last >= *want_last) &&
                       (!len || *len == got->last - got->first + 1);
    if (!holds) return fail(fmt::format("{} (status 206{})", *raw, len ? fmt::format(", {} bytes", *len) : ""));
    const std::uint64_t last = want_last.value_or(got->last);
    if (got->first == asked->first && got->last == last) return std::nullopt;
    // The skip counts from the answer's first byte, not the object's: asked for 10-19 and answered
    // with 5-24, it is 5, and the take is 10.
    return RangeInBody{asked->first - got->first, last - asked->first + 1};
}

// The bytes [skip, skip + take) of a body in the pieces they come in; the body is let go once
// they are out, its rest unread.
class RangeOfBody final : public zelto::http::Stream<ByteItem> {
public:
    RangeOfBody(std::unique_ptr<zelto::http::Stream<ByteItem>> inner, RangeInBody range)
        : inner_(std::move(inner)), skip_(range.skip), left_(range.take) {}

    // skip_ is used up first, then left_. With skip 10, take 10 and chunks of 8 bytes, the first
    // is dropped (skip_ becomes 2), the second yields 6 bytes and the third is cut to 4.
    asio::awaitable<std::optional<ByteItem>> next() override {
        while (inner_ && left_ > 0) {
            auto item = co_await inner_->next();
            if (!item) break;
            if (!*item) co_return item;
            orvek_base::Bytes chunk = std::move(**item);
            // Equality belongs here too: a chunk that ends right where the range starts would
            // otherwise be returned as an empty item.
            if (chunk.size() <= skip_) {
                skip_ -= chunk.size();
                continue;
            }
            chunk = chunk.slice_from(static_cast<std::size_t>(skip_));
            skip_ = 0;
            if (chunk.size() > left_) chunk = chunk.slice(0, static_cast<std::size_t>(left_));
            left_ -= chunk.size();
            if (left_ == 0) inner_.reset();
            co_return std::optional<ByteItem>(std::move(chunk));
        }
        inner_.reset();
        co_return std::nullopt;
    }

private:
    std::unique_ptr<zelto::http::Stream<ByteItem>> inner_;
    std::uint64_t skip_;
    std::uint64_t left_;
};

}  // namespace

// locate_range has to see the request's headers and the response before both are moved into the
// result. The body is still unread when this returns.
asio::awaitable<std::expected<GetObjectResponse, Error>> GetObjectResponse::from_s3response(
    S3Request request, std::expected<client::Response, Error> outcome) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto range = locate_range(request.headers, *outcome);
    if (!range) co_return std::unexpected(std::move(range.error()));
    Multimap hs = headers_to_multimap(outcome->headers());
    co_return GetObjectResponse{std::move(request), std::move(hs), {}, std::move(*outcome), true, *range};
}

// The length is read before resp is moved into a stream. An unknown length is an error, because
// the content is built with a size.
std::expected<ObjectContent, Error> GetObjectResponse::content() && {
    auto len = resp.content_length();
    if (!len) return std::unexpected(Error(ValidationErr::content_length_unknown()));
    std::unique_ptr<zelto::http::Stream<ByteItem>> stream;
    std::optional<ChecksumAlgorithm> alg;
    for (auto a : VERIFIED) {
        if (headers.get_ignore_case(utils::checksum_header_name(a))) {
            alg = a;
            break;
        }
    }
    if (auto type = text_header(headers, "X-Amz-Checksum-Type");
        type && orvek_base::text::iequals_ascii(*type, "COMPOSITE")) {
        ORVEK_DEBUG("zelto::s3::response::get_object",
                    "Skipping checksum verification for composite checksum (multipart upload). Composite checksums "
                    "cannot be verified without part boundaries.");
    } else if (alg && verify_checksum) {
        if (auto expected = text_header(headers, utils::checksum_header_name(*alg)))
            stream = std::make_unique<ChecksumVerifyingStream>(std::move(resp), *alg, std::move(*expected));
    }
    // stream is still null here exactly when resp has not been moved: a composite checksum,
    // verification switched off, or no checksum header to compare with.
    if (!stream) stream = std::make_unique<PlainBodyStream>(std::move(resp));
    if (!range) return ObjectContent::new_from_stream(std::move(stream), *len);
    // The inner min keeps the subtraction from wrapping when skip lies beyond the length. With
    // length 100, skip 10 and take 10 the size is min(10, 90) = 10.
    const std::uint64_t size = std::min(range->take, *len - std::min(range->skip, *len));
    return ObjectContent::new_from_stream(std::make_unique<RangeOfBody>(std::move(stream), *range), size);
}

namespace {
// The response and the range are taken by value so that the coroutine frame owns them:
// into_bytes() is no coroutine itself, and its object may be gone by the time the awaitable runs.
asio::awaitable<std::expected<orvek_base::Bytes, Error>> read_body(client::Response r,
                                                                   std::optional<RangeInBody> range) {
    auto all = co_await r.read_all();
    if (!all) co_return std::unexpected(Error(ValidationErr::http_error(all.error())));
    if (!range) co_return std::move(*all);
    // Clamping skip to the bytes really read keeps the subtraction below from wrapping. With 10
    // bytes, skip 4 and take UINT64_MAX, the slice is 6 bytes long.
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(range->skip, all->size()));
    co_return all->slice(skip, static_cast<std::size_t>(std::min<std::uint64_t>(range->take, all->size() - skip)));
}
}  // namespace

asio::awaitable<std::expected<orvek_base::Bytes, Error>> GetObjectResponse::into_bytes() && {
    return read_body(std::move(resp), range);
}

}  // namespace zelto::s3::response
