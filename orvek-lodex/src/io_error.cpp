#include "lodex/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace lodex {

namespace {
IoErrorKind kind_of(int err) {
    switch (err) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Other;
    }
}
}  // namespace

std::string os_error_text(int err) {
    char buf[256];
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", text, err);
}

IoError IoError::os(int err) { return IoError(kind_of(err), err, {}); }
IoError IoError::last_os_error() { return os(errno); }

std::string IoError::to_string() const { return errno_ != 0 ? os_error_text(errno_) : message_; }

}  // namespace lodex
