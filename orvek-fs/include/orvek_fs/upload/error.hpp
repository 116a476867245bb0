#pragma once
// The error of the upload path: a failed upload request, a failed local staging-file
// operation, a staging reservation the local size cap refused, a failed download of the old
// bytes of an overwritten object, or a failed update of an object's metadata in place. Each
// kind has the errno the filesystem answers with.
//
// Thread safety: an immutable value; copies share the cause.

#include <cstdint>
#include <string>
#include <system_error>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client.hpp"

namespace orvek_fs::upload {

namespace oc = orvek_client::object_client;

class UploadError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { PutRequestFailed, StagingIoError, NoSpace, StagingDownloadFailed, MetadataUpdateFailed };

    static UploadError put_request_failed(oc::ObjectClientError<oc::PutObjectError> e);
    static UploadError staging_io(std::error_code code);
    static UploadError no_space() { return UploadError(Kind::NoSpace); }
    // `retryable` is true exactly for a client-side failure (see staging_download_error).
    static UploadError staging_download_failed(oc::ObjectClientError<oc::GetObjectError> e, std::string key,
                                               bool retryable);
    // The copy of `key` onto itself with new metadata failed (for instance because the object
    // is no longer the version the file was opened on).
    static UploadError metadata_update_failed(oc::ObjectClientError<oc::CopyObjectError> e, std::string key);

    Kind kind() const noexcept { return kind_; }
    // ENOSPC for the store's quota refusal, an operating-system ENOSPC and a refused
    // reservation; EAGAIN for a retryable download failure; EIO otherwise.
    std::int32_t to_errno() const noexcept;
    // StagingDownloadFailed only.
    bool retryable() const noexcept { return retryable_; }
    // StagingDownloadFailed and MetadataUpdateFailed.
    const std::string& key() const noexcept { return key_; }
    // StagingIoError only.
    const std::error_code& io_code() const noexcept { return io_; }
    // The client's error of PutRequestFailed / StagingDownloadFailed (null otherwise).
    const oc::ObjectClientError<oc::PutObjectError>* put_error() const noexcept;
    const oc::ObjectClientError<oc::GetObjectError>* get_error() const noexcept;

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    explicit UploadError(Kind kind) : kind_(kind) {}

    Kind kind_;
    orvek_base::ErrorPtr source_;
    std::string key_;
    bool retryable_ = false;
    std::error_code io_;
};

// The failure of a backfill GET for `key`: retryable exactly when it is the client's own error.
UploadError staging_download_error(oc::ObjectClientError<oc::GetObjectError> e, std::string key);

}  // namespace orvek_fs::upload
