#include "zelto/s3/response/get_object.hpp"

#include "orvek_base/checksums.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"

namespace zelto::s3::response {

namespace cs = orvek_base::checksums;

namespace {

IoErr io_from_http(const zelto::http::HttpError& e) { return IoErr::other(e.to_string()); }

// The HTTP body as a byte stream, transport errors as I/O errors.
class PlainBodyStream final : public zelto::http::Stream<ByteItem> {
public:
    explicit PlainBodyStream(client::Response r) : r_(std::move(r)) {}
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
      hasher_(std::in_place, static_cast<cs::DigestAlgorithm>(a)),
      expected_checksum_(std::move(expected_checksum)) {}

asio::awaitable<std::optional<ByteItem>> ChecksumVerifyingStream::next() {
    if (finished_) co_return std::nullopt;
    auto c = co_await inner_.next_chunk();
    if (!c) {
        finished_ = true;
        hasher_.reset();
        co_return std::optional<ByteItem>(std::unexpected(io_from_http(c.error())));
    }
    if (*c) {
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

asio::awaitable<std::expected<GetObjectResponse, Error>> GetObjectResponse::from_s3response(
    S3Request request, std::expected<client::Response, Error> outcome) {
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    Multimap hs = headers_to_multimap(outcome->headers());
    co_return GetObjectResponse{std::move(request), std::move(hs), {}, std::move(*outcome), true};
}

std::expected<ObjectContent, Error> GetObjectResponse::content() && {
    auto len = resp.content_length();
    if (!len) return std::unexpected(Error(ValidationErr::content_length_unknown()));
    if (auto type = text_header(headers, "X-Amz-Checksum-Type");
        type && orvek_base::text::iequals_ascii(*type, "COMPOSITE")) {
        ORVEK_DEBUG("zelto::s3::response::get_object",
                    "Skipping checksum verification for composite checksum (multipart upload). Composite checksums "
                    "cannot be verified without part boundaries.");
        return ObjectContent::new_from_stream(std::make_unique<PlainBodyStream>(std::move(resp)), *len);
    }
    std::optional<ChecksumAlgorithm> alg;
    for (auto a : VERIFIED) {
        if (headers.get_ignore_case(utils::checksum_header_name(a))) {
            alg = a;
            break;
        }
    }
    if (alg && verify_checksum) {
        if (auto expected = text_header(headers, utils::checksum_header_name(*alg)))
            return ObjectContent::new_from_stream(
                std::make_unique<ChecksumVerifyingStream>(std::move(resp), *alg, std::move(*expected)), *len);
    }
    return ObjectContent::new_from_stream(std::make_unique<PlainBodyStream>(std::move(resp)), *len);
}

namespace {
asio::awaitable<std::expected<orvek_base::Bytes, Error>> read_body(client::Response r) {
    auto all = co_await r.read_all();
    if (!all) co_return std::unexpected(Error(ValidationErr::http_error(error::Cause::make(all.error().to_string()))));
    co_return std::move(*all);
}
}  // namespace

asio::awaitable<std::expected<orvek_base::Bytes, Error>> GetObjectResponse::into_bytes() && {
    return read_body(std::move(resp));
}

}  // namespace zelto::s3::response
