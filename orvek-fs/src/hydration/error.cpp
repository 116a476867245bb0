/*
 * Writes a HydrationError as text in two forms, each chosen by the error's kind. One is a short
 * sentence for log lines and messages, the other a structured form that names the kind and its
 * fields and follows the chain of causes.
 */
#include "orvek_fs/hydration/error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::hydration {

// Leaves out `source_`; use debug_string where the cause matters. The key appears for fetch and
// cache failures alone.
std::string HydrationError::to_string() const {
    switch (kind_) {
        case Kind::ListObjectsFailed:
            return "failed to list objects: " + message_;
        case Kind::FetchFailed:
            return "failed to fetch object '" + key_ + "': " + message_;
        case Kind::CacheFailed:
            return "failed to cache object '" + key_ + "': " + message_;
        case Kind::Cancelled:
            return "hydration cancelled: " + message_;
        case Kind::ConfigError:
            return "invalid configuration: " + message_;
        case Kind::UnsupportedOperation:
            return "source does not support operation: " + message_;
        case Kind::ManifestError:
            return "failed to read manifest: " + message_;
        case Kind::ZeltoError:
            return "Zelto error: " + message_;
    }
    // Reached only when `kind_` matches no case above.
    return {};
}

// The same `message_` is labelled by kind: `reason` for Cancelled, `operation` for
// UnsupportedOperation, `message` otherwise.
std::string HydrationError::debug_string() const {
    using orvek_base::text::quote;
    // The cause writes itself in its own debug form, so causes nest.
    const std::string src = source_ ? "Some(" + source_->debug_string() + ")" : "None";
    switch (kind_) {
        case Kind::ListObjectsFailed:
            // Doubled braces are fmt's escape for a single printed brace.
            return fmt::format("ListObjectsFailed {{ message: {}, source: {} }}", quote(message_), src);
        case Kind::FetchFailed:
            return fmt::format("FetchFailed {{ key: {}, message: {}, source: {} }}", quote(key_), quote(message_), src);
        case Kind::CacheFailed:
            return fmt::format("CacheFailed {{ key: {}, message: {}, source: {} }}", quote(key_), quote(message_), src);
        case Kind::Cancelled:
            return fmt::format("Cancelled {{ reason: {} }}", quote(message_));
        case Kind::ConfigError:
            return fmt::format("ConfigError {{ message: {} }}", quote(message_));
        case Kind::UnsupportedOperation:
            return fmt::format("UnsupportedOperation {{ operation: {} }}", quote(message_));
        case Kind::ManifestError:
            return fmt::format("ManifestError {{ message: {}, source: {} }}", quote(message_), src);
        case Kind::ZeltoError:
            return fmt::format("ZeltoError {{ message: {} }}", quote(message_));
    }
    return {};
}

}  // namespace orvek_fs::hydration
