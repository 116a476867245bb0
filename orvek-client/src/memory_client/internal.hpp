#pragma once
// What the Memory API operations and the security-token exchange share: the answer bounds and
// the request time-out (settable for tests), bounded body reads, reason phrases and digests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "memory_client/json.hpp"
#include "orvek_client/memory_client/error.hpp"
#include "zelto/http/client.hpp"

namespace orvek_client::memory_client::detail {

namespace asio = boost::asio;

// An unsuccessful answer's body is read to this length; its message comes from what was read.
inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t DEFAULT_ANSWER_LIMIT = 64 * 1024 * 1024;
// The whole exchange, from connecting until the answer's body has been read.
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{60'000};

struct Limits {
    std::size_t answer = DEFAULT_ANSWER_LIMIT;
    std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
};
// The limits in force (clients built while a test's override is installed keep its time-out).
Limits limits();

// Installs other limits for the guard's lifetime (tests).
class ScopedLimits {
public:
    explicit ScopedLimits(Limits l);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    Limits previous_;
};

// A new HTTP client builder with the request time-out in force.
zelto::http::HttpClientBuilder new_builder();

// The body of an unsuccessful answer, cut at ERROR_BODY_LIMIT; a failed read ends it there
// (nothing read: empty).
asio::awaitable<std::string> read_error_body(zelto::http::Response response);
// The whole body of any other answer: past the answer limit `Decode` ("answer exceeds ..."),
// a failed read `Transport`.
asio::awaitable<std::expected<orvek_base::Bytes, MemoryApiError>> read_answer(zelto::http::Response response);

// The status's standard reason phrase, or "Unknown".
std::string reason_phrase(std::uint16_t status);

// The text of a frame-stream answer, decoded by the charset of its content type (null: none).
std::string answer_text(std::string_view body, const std::string* content_type);

// Lower-case hexadecimal SHA-256 of a body (the fixed digest of empty input without hashing).
std::string payload_sha256(std::string_view body);

// An answer's body decoded as one JSON record by `decode` (a decoder of json.hpp).
template <typename T, typename Decode>
std::expected<T, MemoryApiError> decode_record(std::expected<orvek_base::Bytes, MemoryApiError> body, Decode decode) {
    if (!body) return std::unexpected(std::move(body.error()));
    auto value = json::parse(body->view());
    if (!value) return std::unexpected(MemoryApiError::decode("decode response: " + value.error()));
    auto record = decode(*value);
    if (!record) return std::unexpected(MemoryApiError::decode("decode response: " + record.error()));
    return std::move(*record);
}

}  // namespace orvek_client::memory_client::detail
