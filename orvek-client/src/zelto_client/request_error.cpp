/*
 * Builds the errors of S3 requests and turns them into text, metadata and a verdict on whether the
 * server refused. kind_ decides which of text_, internal_ and meta_ carry something: a factory
 * sets the kind and fills the fields that go with it, and the readers switch on it afterwards.
 * to_string gives the plain message, debug_string the form with quoted text and metadata, and meta
 * the HTTP view of a failure. A new kind needs a case in both text functions, or it prints as an
 * empty string.
 */
#include "orvek_client/zelto_client/request_error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_client::zelto_client {

using orvek_base::text::quote;

std::string CloneableError::debug_string() const { return "CloneableError(" + quote(text_) + ")"; }

S3RequestError S3RequestError::internal_error(orvek_base::ErrorPtr error) {
    S3RequestError e(Kind::InternalError);
    e.internal_ = std::move(error);
    return e;
}

// Takes the kind and text from internal_text and adds the answer's metadata, which meta() hands on
// though neither text form prints it.
S3RequestError S3RequestError::internal_answer(std::string text, ClientErrorMetadata meta) {
    S3RequestError e = internal_text(std::move(text));
    e.meta_ = std::move(meta);
    return e;
}

// True for a stored HTTP code from 100 to 499 other than 429, so 404 counts while 429, 503 and a
// missing code do not.
bool S3RequestError::is_answered_refusal() const noexcept {
    if (kind_ == Kind::Throttled) return false;
    const auto& code = meta_.http_code;
    return code && *code >= 100 && *code < 500 && *code != 429;
}

S3RequestError S3RequestError::construction_failure(std::string text) {
    S3RequestError e(Kind::ConstructionFailure);
    e.text_ = std::move(text);
    return e;
}

S3RequestError S3RequestError::response_error(ClientErrorMetadata meta) {
    S3RequestError e(Kind::ResponseError);
    e.meta_ = std::move(meta);
    return e;
}

S3RequestError S3RequestError::incorrect_region(std::string region, ClientErrorMetadata meta) {
    S3RequestError e(Kind::IncorrectRegion);
    // text_ holds the expected region here, not a message; to_string puts it into its own
    // sentence.
    e.text_ = std::move(region);
    e.meta_ = std::move(meta);
    return e;
}

S3RequestError S3RequestError::forbidden(std::string message, ClientErrorMetadata meta) {
    S3RequestError e(Kind::Forbidden);
    e.text_ = std::move(message);
    e.meta_ = std::move(meta);
    return e;
}

std::string S3RequestError::to_string() const {
    switch (kind_) {
        case Kind::InternalError:
            // A null internal_ leaves just the prefix.
            return "Internal S3 client error: " + (internal_ ? internal_->to_string() : std::string());
        case Kind::ConstructionFailure: return "Failed to construct request: " + text_;
        case Kind::ResponseError: return "Unknown response error: " + error_metadata::debug_string(meta_);
        case Kind::IncorrectRegion: return "Wrong region (expecting " + text_ + ")";
        case Kind::Forbidden: return "Forbidden: " + text_;
        case Kind::NoSigningCredentials: return "No signing credentials available";
        case Kind::RequestCanceled: return "Request canceled";
        case Kind::Throttled: return "Request throttled";
        case Kind::EmptyReadWindow: return "Polled for data with empty read window";
        case Kind::BackendDown: return "All backend servers are offline";
    }
    return {};
}

std::string S3RequestError::debug_string() const {
    switch (kind_) {
        case Kind::InternalError:
            return "InternalError(" + (internal_ ? internal_->debug_string() : std::string()) + ")";
        case Kind::ConstructionFailure: return "ConstructionFailure(" + quote(text_) + ")";
        case Kind::ResponseError: return "ResponseError(" + error_metadata::debug_string(meta_) + ")";
        case Kind::IncorrectRegion:
            return "IncorrectRegion(" + quote(text_) + ", " + error_metadata::debug_string(meta_) + ")";
        case Kind::Forbidden: return "Forbidden(" + quote(text_) + ", " + error_metadata::debug_string(meta_) + ")";
        case Kind::NoSigningCredentials: return "NoSigningCredentials";
        case Kind::RequestCanceled: return "RequestCanceled";
        case Kind::Throttled: return "Throttled";
        case Kind::EmptyReadWindow: return "EmptyReadWindow";
        case Kind::BackendDown: return "BackendDown";
    }
    return {};
}

ClientErrorMetadata S3RequestError::meta() const {
    switch (kind_) {
        case Kind::ResponseError:
        case Kind::IncorrectRegion:
        case Kind::Forbidden:
        case Kind::InternalError: return meta_;
        // Made up here rather than read from meta_, so a caller that looks at HTTP codes sees a
        // 503.
        case Kind::Throttled: return {503, "SlowDown", "Please reduce your request rate."};
        case Kind::BackendDown: return {502, "BackendDown", "All backend servers are offline"};
        // The remaining kinds, such as a canceled request, yield empty metadata whatever meta_
        // holds.
        default: return {};
    }
}

}  // namespace orvek_client::zelto_client
