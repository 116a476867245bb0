/*
 * Renders cache errors in two forms: to_string for messages and debug_string for a structured dump
 * that names the kind. An ObjectCacheError of kind IoFailure passes the work to its nested
 * IoError, so the system's text and any context show up in both.
 */
#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::object_cache {

std::string IoError::to_string() const {
    std::string text = orvek_base::os_error_text(code_);
    return context_.empty() ? text : context_ + ": " + text;
}

std::string IoError::debug_string() const {
    using orvek_base::text::quote;
    return fmt::format("Os {{ code: {}, message: {}{} }}", code_.value(), quote(code_.message()),
                       context_.empty() ? std::string() : ", context: " + quote(context_));
}

std::string ObjectCacheError::to_string() const {
    switch (kind_) {
        case Kind::IoFailure:
            // io_ may be null, in which case the prefix stands alone.
            return "IO error: " + (io_ ? io_->to_string() : std::string());
        case Kind::IntegrityCheck:
            return "cached object failed integrity check (ETag mismatch or corrupt payload)";
        case Kind::EvictionFailure:
            return "could not free space for new cache entry";
        case Kind::Aborted:
            return "write aborted before commit";
    }
    // Reached only if kind_ holds a value outside the enumerators, since each case returns.
    return {};
}

std::string ObjectCacheError::debug_string() const {
    switch (kind_) {
        case Kind::IoFailure:
            return "IoFailure(" + (io_ ? io_->debug_string() : std::string()) + ")";
        case Kind::IntegrityCheck:
            return "IntegrityCheck";
        case Kind::EvictionFailure:
            return "EvictionFailure";
        case Kind::Aborted:
            return "Aborted";
    }
    return {};
}

}  // namespace orvek_fs::object_cache
