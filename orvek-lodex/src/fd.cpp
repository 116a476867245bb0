/*
 * Closes an owned descriptor and marks it -1, so a repeated reset does nothing.
 */
#include "lodex/fd.hpp"

#include <unistd.h>

namespace lodex {

void OwnedFd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace lodex
