#pragma once
// The GET answer: the body stays unread so that callers can stream it; streamed bodies are
// checked against the full-object checksum the store sent.

#include <expected>
#include <optional>
#include <string>

#include "orvek_base/checksums.hpp"
#include "zelto/s3/object_content.hpp"
#include "zelto/s3/response.hpp"

namespace zelto::s3::response {

// Hashes a body while it passes and compares the result with the expected checksum at its
// end; a mismatch is the stream's last item.
class ChecksumVerifyingStream final : public zelto::http::Stream<ByteItem> {
public:
    ChecksumVerifyingStream(client::Response inner, ChecksumAlgorithm a, std::string expected_checksum);
    asio::awaitable<std::optional<ByteItem>> next() override;

private:
    client::Response inner_;
    ChecksumAlgorithm alg_;
    std::optional<orvek_base::checksums::StreamingDigest> hasher_;
    std::string expected_checksum_;
    bool finished_ = false;
};

// Where the range a GET asked for lies in its answer's body, when that body holds more: HTTP
// lets a server answer a range with 200 and the whole object, or send a wider range.
struct RangeInBody {
    std::uint64_t skip = 0;  // body bytes before the range
    std::uint64_t take = 0;  // the range's bytes
};

struct GetObjectResponse {
    S3Request request;
    Multimap headers;
    orvek_base::Bytes body;  // always empty: the bytes stay in `resp`
    client::Response resp;
    bool verify_checksum = true;
    // Set when the body holds more than the range asked: only the range is handed out, and
    // the body's rest is never read (the connection goes with the answer).
    std::optional<RangeInBody> range = std::nullopt;

    static asio::awaitable<std::expected<GetObjectResponse, Error>> from_s3response(
        S3Request request, std::expected<client::Response, Error> outcome);

    // The body (the range asked, when it holds more) as a stream of known size,
    // checksum-verified when the answer names one and the stream is read to its end.
    std::expected<ObjectContent, Error> content() &&;
    // The whole body, unverified.
    asio::awaitable<std::expected<orvek_base::Bytes, Error>> into_bytes() &&;
};

}  // namespace zelto::s3::response
