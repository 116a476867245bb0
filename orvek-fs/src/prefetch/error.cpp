/*
 * Builds, classifies and prints the errors that a prefetch read can end with. The kind decides
 * which of the other fields carry meaning: the factories here fill just the fields their kind
 * needs, and the printers look at the kind before using them. The fetching task asks is_retryable
 * to choose between resuming and giving up.
 */
#include "orvek_fs/prefetch/error.hpp"

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::prefetch {

PrefetchReadError PrefetchReadError::get_request_failed(GetError source, fs::ErrorMetadata metadata) {
    PrefetchReadError e(Kind::GetRequestFailed);
    e.source_ = orvek_base::share_error(std::move(source));
    e.metadata_ = std::move(metadata);
    return e;
}

PrefetchReadError PrefetchReadError::get_request_failed(GetError source, std::string bucket, std::string key) {
    fs::ErrorMetadata metadata;
    // The details are copied out of the source before the return statement moves it away.
    metadata.client_error_meta = source.meta();
    metadata.error_code = "error.client";
    metadata.s3_bucket_name = std::move(bucket);
    metadata.s3_object_key = std::move(key);
    return get_request_failed(std::move(source), std::move(metadata));
}

// A client error is worth repeating when no HTTP status came back, or when the status is 429 or at
// least 500: 503 is retried, 404 and 412 are not. A response that ended early can be resumed too.
// Wrong offsets, integrity failures and the remaining kinds are final.
bool PrefetchReadError::is_retryable() const {
    switch (kind_) {
        case Kind::GetRequestFailed: {
            const auto* get = get_error();
            if (!get || !get->is_client_error()) return false;
            auto http = get->meta().http_code;
            return !http || *http >= 500 || *http == 429;
        }
        case Kind::GetRequestTerminatedUnexpectedly: return true;
        default: return false;
    }
}

PrefetchReadError PrefetchReadError::wrong_offset(std::uint64_t offset, std::uint64_t expected_offset) {
    PrefetchReadError e(Kind::GetRequestReturnedWrongOffset);
    e.offset_ = offset;
    e.expected_offset_ = expected_offset;
    return e;
}

PrefetchReadError PrefetchReadError::integrity(IntegrityError err) {
    PrefetchReadError e(Kind::Integrity);
    e.source_ = orvek_base::share_error(std::move(err));
    return e;
}

PrefetchReadError PrefetchReadError::part_read_failed(orvek_base::ErrorPtr part_error) {
    PrefetchReadError e(Kind::PartReadFailed);
    e.source_ = std::move(part_error);
    return e;
}

// source_ can also hold an integrity or part error, so the kind check is what makes the cast
// valid. For other kinds the result is null, which callers must test.
const PrefetchReadError::GetError* PrefetchReadError::get_error() const noexcept {
    return kind_ == Kind::GetRequestFailed ? static_cast<const GetError*>(source_.get()) : nullptr;
}

std::string PrefetchReadError::to_string() const {
    switch (kind_) {
        case Kind::GetRequestFailed: return "get object request failed";
        case Kind::GetRequestReturnedWrongOffset: return "get object request returned wrong offset";
        case Kind::GetRequestTerminatedUnexpectedly: return "get request terminated unexpectedly";
        case Kind::Integrity: return "integrity check failed";
        case Kind::PartReadFailed: return "part read failed";
        case Kind::BackpressurePreconditionFailed: return "backpressure must be enabled with non-zero initial read window";
        case Kind::ReadWindowIncrement: return "read window increment failed";
    }
    return {};
}

std::string PrefetchReadError::debug_string() const {
    // An error built without a source prints a fixed marker in its place instead of following a
    // null pointer.
    auto src = [&] { return source_ ? source_->debug_string() : std::string(orvek_base::text::kAbsent); };
    switch (kind_) {
        case Kind::GetRequestFailed:
            return fmt::format("GetRequestFailed {{ source: {}, metadata: {} }}", src(),
                               fs::error_metadata::debug_string(metadata_));
        case Kind::GetRequestReturnedWrongOffset:
            return fmt::format("GetRequestReturnedWrongOffset {{ offset: {}, expected_offset: {} }}", offset_,
                               expected_offset_);
        case Kind::GetRequestTerminatedUnexpectedly: return "GetRequestTerminatedUnexpectedly";
        case Kind::Integrity: return "Integrity(" + src() + ")";
        case Kind::PartReadFailed: return "PartReadFailed(" + src() + ")";
        case Kind::BackpressurePreconditionFailed: return "BackpressurePreconditionFailed";
        case Kind::ReadWindowIncrement: return "ReadWindowIncrement";
    }
    return {};
}

}  // namespace orvek_fs::prefetch
