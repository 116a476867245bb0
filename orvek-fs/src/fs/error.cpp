/*
 * Turns failures of the metablock, prefetch and upload layers into the one error type that
 * filesystem operations return. Each conversion picks an errno for the kernel and a fixed message,
 * and logs at warn unless the errno is benign. The original failure is normally kept as the
 * source, so the text form can name the whole chain of causes.
 */
#include "fs/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "orvek_base/text.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/prefetch/error.hpp"
#include "orvek_fs/upload/error.hpp"

namespace orvek_fs::fs {

namespace error_metadata {

std::string debug_string(const ErrorMetadata& m) {
    return fmt::format(
        "ErrorMetadata {{ client_error_meta: {}, error_code: {}, s3_bucket_name: {}, s3_object_key: {} }}",
        orvek_client::error_metadata::debug_string(m.client_error_meta), orvek_base::text::quote_optional(m.error_code),
        orvek_base::text::quote_optional(m.s3_bucket_name), orvek_base::text::quote_optional(m.s3_object_key));
}

}  // namespace error_metadata

namespace error {

// Anything outside this list, such as EIO, ESTALE or EBADF, keeps the level its error was built
// with.
bool is_benign_errno(std::int32_t e) noexcept {
    switch (e) {
        case ENOENT:
        case E2BIG:
        case EEXIST:
        case ENOTDIR:
        case EISDIR:
        case ENAMETOOLONG:
        case ENOTEMPTY:
        case ENODATA: return true;
        default: return false;
    }
}

Error Error::from(const metablock::error::InodeError& e) {
    using K = metablock::error::InodeError::Kind;
    return Error(e.to_errno(), "inode error", Level::Warn, orvek_base::share_error(e),
                 e.kind() == K::ClientError ? e.metadata() : ErrorMetadata{});
}

Error Error::from(const prefetch::PrefetchReadError& e) {
    using K = prefetch::PrefetchReadError::Kind;
    switch (e.kind()) {
        case K::GetRequestFailed: {
            const auto* get = e.get_error();
            const auto* service = get ? get->service_error() : nullptr;
            // Both pointers may be null, and then the failure stays a plain EIO. A failed
            // precondition means the object changed under the reader, so it becomes ESTALE, with
            // the metadata kept but no source.
            if (service && service->kind() == orvek_client::object_client::GetObjectError::PreconditionFailed)
                return Error(ESTALE, "object was mutated remotely", Level::Warn, nullptr, e.metadata());
            return Error(EIO, "get request failed", Level::Warn, e.shared_source(), e.metadata());
        }
        case K::Integrity: return Error(EIO, "integrity error", Level::Warn, e.shared_source());
        case K::PartReadFailed: return Error(EIO, "part read failed", Level::Warn, e.shared_source());
        // The other kinds share the message of a failed request, so the whole error is wrapped as
        // the source to tell them apart.
        default: return Error(EIO, "get request failed", Level::Warn, orvek_base::share_error(e));
    }
}

Error Error::from(const upload::UploadError& e) {
    return Error(e.to_errno(), "upload error", Level::Warn, orvek_base::share_error(e));
}

std::string Error::to_string() const { return orvek_base::chain_string(message_, source_.get()); }

std::string Error::debug_string() const {
    // Doubled braces print as single ones. A null source prints as the absent marker instead of
    // being dereferenced.
    return fmt::format("Error {{ errno: {}, message: {}, source: {}, level: {}, metadata: {} }}", errno_,
                       orvek_base::text::quote(message_), source_ ? source_->debug_string() : std::string(orvek_base::text::kAbsent),
                       orvek_base::log::level_name(level_), error_metadata::debug_string(metadata_));
}

}  // namespace error
}  // namespace orvek_fs::fs
