/*
 * Sorts errno values into a few error kinds, with Other for the rest, and takes the text from the
 * system when an errno is set, else from the stored message. last_os_error must directly follow
 * the failed call, before errno changes.
 */
#include "lodex/io_error.hpp"

#include <cerrno>

#include "orvek_base/error.hpp"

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

IoError IoError::os(int err) { return IoError(kind_of(err), err, {}); }
IoError IoError::last_os_error() { return os(errno); }

std::string IoError::to_string() const { return errno_ != 0 ? orvek_base::os_error_text(errno_) : message_; }

}  // namespace lodex
