#pragma once
// The failure of one filesystem operation as it reaches the FUSE boundary: the errno the
// kernel receives, the level to log it at, a message, the causes and machine-readable context.

#include <cstdint>
#include <string>
#include <utility>

#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/fs/error_metadata.hpp"

namespace orvek_fs::metablock::error {
class InodeError;
}
namespace orvek_fs::prefetch {
class PrefetchReadError;
}
namespace orvek_fs::upload {
class UploadError;
}

namespace orvek_fs::fs::error {

using Level = orvek_base::log::Level;

// Failures that are ordinary answers (ENOENT, E2BIG, EEXIST, ENOTDIR, EISDIR, ENAMETOOLONG,
// ENOTEMPTY, ENODATA): logged at debug whatever their level.
bool is_benign_errno(std::int32_t errno_value) noexcept;

class Error final : public orvek_base::DynError {
public:
    Error(std::int32_t errno_value, std::string message, Level level = Level::Warn,
          orvek_base::ErrorPtr source = nullptr, ErrorMetadata metadata = {})
        : errno_(errno_value), message_(std::move(message)), source_(std::move(source)), level_(level),
          metadata_(std::move(metadata)) {}

    // "inode error", warn, the kind's errno, the inode error as source, its metadata when it
    // is a client error.
    static Error from(const metablock::error::InodeError& e);
    static Error from(const prefetch::PrefetchReadError& e);
    // "upload error", warn, the upload error's errno, the upload error as source.
    static Error from(const upload::UploadError& e);

    std::int32_t to_errno() const noexcept { return errno_; }
    const std::string& message() const noexcept { return message_; }
    Level level() const noexcept { return level_; }
    Level log_level() const noexcept { return is_benign_errno(errno_) ? Level::Debug : level_; }
    const ErrorMetadata& metadata() const noexcept { return metadata_; }
    const orvek_base::ErrorPtr& shared_source() const noexcept { return source_; }

    // The message, then ": " and each cause in turn.
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    std::int32_t errno_;
    std::string message_;
    orvek_base::ErrorPtr source_;
    Level level_;
    ErrorMetadata metadata_;
};

}  // namespace orvek_fs::fs::error

namespace orvek_fs::fs {
using error::Error;
using error::is_benign_errno;
}  // namespace orvek_fs::fs
