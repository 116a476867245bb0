/*
 * Builds the error values of the staged upload path and turns them into errno numbers and text.
 * Each factory fixes the kind first and then fills only the fields that kind uses. The cause is
 * held without its type in source_, so the kind alone says what it may be cast back to. The
 * switches read a field only under the kind whose factory set it, and a new kind has to be added
 * to all of them.
 */
#include "orvek_fs/upload/error.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "orvek_base/text.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"

namespace orvek_fs::upload {

UploadError UploadError::put_request_failed(oc::ObjectClientError<oc::PutObjectError> e) {
    UploadError u(Kind::PutRequestFailed);
    u.source_ = orvek_base::share_error(std::move(e));
    return u;
}

UploadError UploadError::staging_io(std::error_code code) {
    UploadError u(Kind::StagingIoError);
    u.io_ = code;
    u.source_ = orvek_base::share_error(object_cache::IoError(code));
    return u;
}

UploadError UploadError::staging_download_failed(oc::ObjectClientError<oc::GetObjectError> e, std::string key,
                                                 bool retryable) {
    UploadError u(Kind::StagingDownloadFailed);
    u.source_ = orvek_base::share_error(std::move(e));
    u.key_ = std::move(key);
    u.retryable_ = retryable;
    return u;
}

UploadError UploadError::metadata_update_failed(oc::ObjectClientError<oc::CopyObjectError> e, std::string key) {
    UploadError u(Kind::MetadataUpdateFailed);
    u.source_ = orvek_base::share_error(std::move(e));
    u.key_ = std::move(key);
    return u;
}

// Null for every other kind, whose source_ holds another type or nothing; the check has to precede
// the cast, since static_cast verifies nothing.
const oc::ObjectClientError<oc::PutObjectError>* UploadError::put_error() const noexcept {
    if (kind_ != Kind::PutRequestFailed) return nullptr;
    return static_cast<const oc::ObjectClientError<oc::PutObjectError>*>(source_.get());
}

const oc::ObjectClientError<oc::GetObjectError>* UploadError::get_error() const noexcept {
    if (kind_ != Kind::StagingDownloadFailed) return nullptr;
    return static_cast<const oc::ObjectClientError<oc::GetObjectError>*>(source_.get());
}

std::int32_t UploadError::to_errno() const noexcept {
    switch (kind_) {
        case Kind::PutRequestFailed: {
            // Null when the failure is not an answer of the service, hence the test before its
            // kind is read.
            const auto* service = put_error()->service_error();
            return service && service->kind() == oc::PutObjectError::QuotaExceeded ? ENOSPC : EIO;
        }
        // An error number means something only within its category, so both are compared. Any
        // other code becomes EIO: the EFBIG that truncate() reports for an oversized length
        // reaches the caller as EIO.
        case Kind::StagingIoError: return io_.value() == ENOSPC && io_.category() == std::system_category() ? ENOSPC : EIO;
        case Kind::NoSpace: return ENOSPC;
        // EAGAIN tells the caller that the same operation may be tried again.
        case Kind::StagingDownloadFailed: return retryable_ ? EAGAIN : EIO;
        case Kind::MetadataUpdateFailed: return EIO;
    }
    // Reached only if kind_ holds a value outside the enumerators; the switch has no default.
    return EIO;
}

std::string UploadError::to_string() const {
    switch (kind_) {
        case Kind::PutRequestFailed: return "put request failed";
        case Kind::StagingIoError: return "staging I/O error";
        case Kind::NoSpace: return "the local directory's size cap leaves no room for this write";
        case Kind::StagingDownloadFailed: return "failed to download object for staging: " + key_;
        case Kind::MetadataUpdateFailed: return "failed to update the metadata of " + key_;
    }
    return {};
}

std::string UploadError::debug_string() const {
    switch (kind_) {
        case Kind::PutRequestFailed: return "PutRequestFailed(" + source_->debug_string() + ")";
        case Kind::StagingIoError: return "StagingIoError(" + source_->debug_string() + ")";
        case Kind::NoSpace: return "NoSpace";
        case Kind::StagingDownloadFailed:
            return fmt::format("StagingDownloadFailed {{ source: {}, key: {}, retryable: {} }}", source_->debug_string(),
                               orvek_base::text::quote(key_), retryable_);
        case Kind::MetadataUpdateFailed:
            return fmt::format("MetadataUpdateFailed {{ source: {}, key: {} }}", source_->debug_string(),
                               orvek_base::text::quote(key_));
    }
    return {};
}

UploadError staging_download_error(oc::ObjectClientError<oc::GetObjectError> e, std::string key) {
    // Read before e is moved into the error. A client error counts as retryable, an answer of the
    // service does not.
    bool retryable = e.is_client_error();
    return UploadError::staging_download_failed(std::move(e), std::move(key), retryable);
}

}  // namespace orvek_fs::upload
