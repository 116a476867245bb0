/*
 * Accepts endpoint text as a URI if it is not empty, and renders the endpoint errors either as a
 * short message or in a structured debug form.
 */
#include "orvek_client/endpoint_config.hpp"

#include "orvek_base/text.hpp"

namespace orvek_client::endpoint_config {

using orvek_base::text::quote;

std::string InvalidUriError::debug_string() const { return "CouldNotParse(" + quote(detail_) + ")"; }

std::expected<Uri, InvalidUriError> Uri::new_from_str(std::string text) {
    // Only empty text is refused; other text is kept as given, without being parsed.
    if (text.empty()) return std::unexpected(InvalidUriError(""));
    return Uri(std::move(text));
}

std::string EndpointError::to_string() const {
    if (kind_ == Kind::InvalidUri) return "invalid URI";
    return "endpoint could not be resolved: " + detail_;
}

std::string EndpointError::debug_string() const {
    if (kind_ == Kind::InvalidUri) return "InvalidUri(" + (uri_ ? uri_->debug_string() : std::string()) + ")";
    return "UnresolvedEndpoint(" + quote(detail_) + ")";
}

}  // namespace orvek_client::endpoint_config
