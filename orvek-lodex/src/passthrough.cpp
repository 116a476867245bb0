/*
 * Closes a kernel backing id when its owner is destroyed, unless the device channel has already
 * gone.
 */
#include "lodex/passthrough.hpp"

#include <sys/ioctl.h>

#include "lodex/ll/fuse_abi.hpp"

namespace lodex::passthrough {

BackingId::~BackingId() {
    if (auto file = channel_.lock()) {
        std::uint32_t id = backing_id_;
        (void)::ioctl(file->get(), ll::fuse_abi::FUSE_DEV_IOC_BACKING_CLOSE, &id);
    }
}

}  // namespace lodex::passthrough
