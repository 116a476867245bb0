#pragma once
// What the Memory API operations and the security-token exchange share: bounded body reads,
// reason phrases, digests and record decoding.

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
#include "memory_client/limits.hpp"
#include "zelto/http/client.hpp"

namespace orvek_client::memory_client::detail {

namespace asio = boost::asio;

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
