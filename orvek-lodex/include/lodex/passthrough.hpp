#pragma once
// Passthrough backing files: a file registered with the kernel so that reads and writes of an
// open FUSE file go straight to it. The registration ends when the last holder lets go.

#include <cstdint>
#include <memory>

#include "lodex/fd.hpp"

namespace lodex::passthrough {

class BackingId {
public:
    BackingId(std::weak_ptr<OwnedFd> channel, std::uint32_t backing_id) noexcept
        : channel_(std::move(channel)), backing_id_(backing_id) {}
    // Closes the registration when the channel's file still exists; failures are ignored.
    ~BackingId();
    BackingId(const BackingId&) = delete;
    BackingId& operator=(const BackingId&) = delete;

    std::uint32_t backing_id() const noexcept { return backing_id_; }

private:
    std::weak_ptr<OwnedFd> channel_;
    std::uint32_t backing_id_;
};

}  // namespace lodex::passthrough
