/*
 * Reads what a ZeltoError carries and turns it into the client's own S3RequestError. The small
 * readers return nothing when the error holds no server answer, so the tests built on their
 * results can call them on errors of other kinds too. map_client_error goes through the cases in
 * order: throttling first, then failures that asking again would not cure, and last a response
 * error that carries the error's metadata.
 */
#include "orvek_client/zelto_client/errors.hpp"

#include "orvek_base/text.hpp"
#include "orvek_client/store_extensions.hpp"

namespace orvek_client::zelto_client {

const ZeltoErrorResponse* zelto_s3_error(const ZeltoError& e) noexcept { return e.s3_response(); }

std::optional<ZeltoErrorCode> zelto_error_code(const ZeltoError& e) {
    if (auto r = zelto_s3_error(e)) return r->code();
    return std::nullopt;
}

bool has_code(const ZeltoError& e, ZeltoErrorCode::Kind kind) {
    auto r = zelto_s3_error(e);
    return r && r->code().kind() == kind;
}

bool has_other_code(const ZeltoError& e, std::string_view text) {
    auto r = zelto_s3_error(e);
    return r && r->code().kind() == ZeltoErrorCode::Kind::OtherError && r->code().other_text() == text;
}

std::optional<std::uint16_t> http_status(const ZeltoError& e) noexcept {
    if (auto s = e.s3_server()) return s->http_status();
    return std::nullopt;
}

bool says_not_implemented(const ZeltoError& e) {
    auto code = zelto_error_code(e);
    const bool other = code && code->kind() == ZeltoErrorCode::Kind::OtherError;
    // Only an OtherError has its text passed on. For a code with a kind of its own, or no code,
    // the text is empty and the status is the only other evidence.
    return store_extensions::says_not_implemented(http_status(e), other ? code->other_text() : std::string_view());
}

bool is_throttled(const ZeltoError& e) {
    if (!e.s3_server()) return false;
    auto status = http_status(e);
    // The status is enough by itself, so a 503 whose body held no error code still counts; the
    // code below catches SlowDown sent under another status.
    if (status == 429 || status == 503) return true;
    return has_other_code(e, "SlowDown");
}

std::optional<S3RequestError> lasting_failure(const ZeltoError& e) {
    using VK = zelto::s3::error::ValidationErr::Kind;
    using HK = zelto::http::HttpError::Kind;
    auto v = e.validation();
    if (!v) return std::nullopt;
    if (v->kind() == VK::NoSigningCredentials) return S3RequestError::no_signing_credentials();
    // A transient transport failure is no lasting one: map_client_error then reports it as a
    // response error.
    if (v->kind() != VK::HttpError || !v->http_kind() || e.is_transient_transport_failure()) return std::nullopt;
    switch (*v->http_kind()) {
        case HK::Cancelled: return S3RequestError::request_canceled();
        // Still the endpoint's failure (a refused handshake, an oversized answer), only not
        // one that passes by asking again.
        case HK::Tls:
        case HK::TooLarge: return S3RequestError::internal_text(zelto_chain_string(e));
        default: return S3RequestError::construction_failure(zelto_chain_string(e));
    }
}

S3RequestError map_client_error(const ZeltoError& e) {
    if (is_throttled(e)) return S3RequestError::throttled();
    if (auto lasting = lasting_failure(e)) return std::move(*lasting);
    return S3RequestError::response_error(zelto_error_metadata(e));
}

S3RequestError internal_of(const ZeltoError& e, std::string text) {
    // Only a server's answer has metadata worth attaching; otherwise the text stands alone.
    if (e.s3_server()) return S3RequestError::internal_answer(std::move(text), zelto_error_metadata(e));
    return S3RequestError::internal_text(std::move(text));
}

std::string zelto_chain_string(const ZeltoError& e) {
    std::string out = e.to_string();
    for (const auto& cause : e.source_chain()) {
        out += ": ";
        out += cause;
    }
    return out;
}

object_client::DateTime to_offset_datetime(std::optional<zelto::s3::utils::UtcTime> t) {
    return t ? object_client::DateTime(*t) : object_client::DateTime{};
}

std::optional<std::string> content_type_from_headers(const object_client::Headers& headers) {
    for (const auto& [name, value] : headers)
        if (orvek_base::text::iequals_ascii(name, "content-type")) return value;
    return std::nullopt;
}

}  // namespace orvek_client::zelto_client
