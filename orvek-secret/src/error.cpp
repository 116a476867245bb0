/*
 * Builds the secret error variants and renders them as text. The factories fill just the fields
 * their kind uses, and both renderers switch on that kind to pick the same fields again. A new
 * kind therefore needs a factory and a case in each renderer. Http and SecretNotFound set no
 * cause, so their source() is null.
 */
#include "orvek_secret/error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_secret {

using orvek_base::text::quote;

SecretError SecretError::connection(zelto::http::HttpError error) {
    SecretError e(Kind::Connection);
    // The cause takes its copy of the message before the next line moves the error away; swapping
    // the two would read a moved-from string.
    e.source_ = orvek_base::share_error(orvek_base::MessageError(error.message));
    e.http_ = std::move(error);
    return e;
}

SecretError SecretError::http(std::uint16_t status, std::string message) {
    SecretError e(Kind::Http);
    e.status_ = status;
    e.text_ = std::move(message);
    return e;
}

SecretError SecretError::secret_not_found(std::string name) {
    SecretError e(Kind::SecretNotFound);
    e.text_ = std::move(name);
    return e;
}

SecretError SecretError::io(std::error_code ec) {
    SecretError e(Kind::Io);
    e.ec_ = ec;
    e.source_ = orvek_base::os_error(ec);
    return e;
}

SecretError SecretError::other(orvek_base::ErrorPtr wrapped) {
    SecretError e(Kind::Other);
    e.source_ = std::move(wrapped);
    return e;
}

// Wraps the text as an error of its own, so to_string() shows it and source() yields it once more.
SecretError SecretError::other(std::string message) {
    return other(orvek_base::share_error(orvek_base::MessageError(std::move(message))));
}

std::string SecretError::to_string() const {
    switch (kind_) {
        case Kind::Connection: return "secret store connection error: " + http_.message;
        // Status 503 with the text "busy" reads "secret store returned HTTP 503: busy".
        case Kind::Http: return fmt::format("secret store returned HTTP {}: {}", status_, text_);
        case Kind::SecretNotFound: return "secret not found: " + text_;
        case Kind::Io: return "I/O error: " + orvek_base::os_error_text(ec_);
        case Kind::Other: return source_ ? source_->to_string() : std::string();
    }
    // Reached just for a value outside the enumerators, as the cases above all return.
    return {};
}

std::string SecretError::debug_string() const {
    switch (kind_) {
        case Kind::Connection:
            return fmt::format("Connection(HttpError {{ kind: {}, message: {} }})", http_.kind_name(),
                               quote(http_.message));
        case Kind::Http: return fmt::format("Http {{ status: {}, message: {} }}", status_, quote(text_));
        case Kind::SecretNotFound: return fmt::format("SecretNotFound({})", quote(text_));
        case Kind::Io: return fmt::format("Io({})", quote(orvek_base::os_error_text(ec_)));
        case Kind::Other: return fmt::format("Other({})", source_ ? source_->debug_string() : std::string());
    }
    return {};
}

}  // namespace orvek_secret
