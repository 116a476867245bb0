#pragma once
// Classification of S3 library failures into the client's own errors, and the small helpers
// every operation of the S3-backed client shares. Pure functions.

#include <cstdint>
#include <optional>
#include <string>

#include "orvek_client/object_client.hpp"
#include "orvek_client/zelto_client/request_error.hpp"
#include "zelto/s3/error.hpp"
#include "zelto/s3/types/zelto_error_response.hpp"
#include "zelto/s3/utils.hpp"

namespace orvek_client::zelto_client {

using ZeltoError = zelto::s3::error::Error;
using zelto::s3::types::ZeltoErrorCode;
using zelto::s3::types::ZeltoErrorResponse;

// The S3 error document the server answered with, if any.
const ZeltoErrorResponse* zelto_s3_error(const ZeltoError& e) noexcept;
std::optional<ZeltoErrorCode> zelto_error_code(const ZeltoError& e);
// Whether the error document's code is `kind`.
bool has_code(const ZeltoError& e, ZeltoErrorCode::Kind kind);
// Whether the code is one the library does not know, written exactly `text`.
bool has_other_code(const ZeltoError& e, std::string_view text);
// The HTTP status of any server failure; none for validation, network and local errors.
std::optional<std::uint16_t> http_status(const ZeltoError& e) noexcept;
// The store says it lacks the extension the request is for (store_extensions.hpp has the rule).
bool says_not_implemented(const ZeltoError& e);
// 429 or 503, or the unrecognised code "SlowDown".
bool is_throttled(const ZeltoError& e);
// The failures another attempt would meet again, as the client's own kinds: no keys to sign
// with, a request the HTTP client could not send as built, a cancelled request, a transport
// failure the library does not count as transient. None for everything else.
std::optional<S3RequestError> lasting_failure(const ZeltoError& e);
// Throttled, a lasting failure, or else ResponseError with the error's metadata.
S3RequestError map_client_error(const ZeltoError& e);
// InternalError with `text`, keeping the status of the store's answer when there was one.
S3RequestError internal_of(const ZeltoError& e, std::string text);
template <typename E>
object_client::ObjectClientError<E> client_err(const ZeltoError& e) {
    return map_client_error(e);
}
// The error's text followed by ": " and the text of each of its causes.
std::string zelto_chain_string(const ZeltoError& e);

// The library's time as the contract's date-time; the Unix epoch when there is none.
object_client::DateTime to_offset_datetime(std::optional<zelto::s3::utils::UtcTime> t);
// The value of the first header named "content-type" in any letter case.
std::optional<std::string> content_type_from_headers(const object_client::Headers& headers);

}  // namespace orvek_client::zelto_client
