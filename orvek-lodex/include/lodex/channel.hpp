#pragma once
// The /dev/fuse file of a session: the channel reads requests from it, the sender writes
// replies and registers passthrough backing files on it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lodex/fd.hpp"
#include "lodex/reply.hpp"

namespace lodex::channel {

class ChannelSender final : public reply::ReplySender {
public:
    explicit ChannelSender(SharedFd file) noexcept : file_(std::move(file)) {}

    // One writev of the slices; the kernel takes a reply whole or not at all.
    int send(std::span<const iovec> slices) override;
    // FUSE_DEV_IOC_BACKING_OPEN; the id holds only a weak reference to the file.
    std::expected<std::shared_ptr<passthrough::BackingId>, IoError> open_backing(int fd) override;

private:
    SharedFd file_;
};

class Channel {
public:
    explicit Channel(SharedFd file) noexcept : file_(std::move(file)) {}

    // One read: the kernel delivers exactly one request per read. Returns the byte count or
    // the errno.
    std::expected<std::size_t, int> receive(std::span<std::uint8_t> buffer) const;
    std::shared_ptr<ChannelSender> sender() const { return std::make_shared<ChannelSender>(file_); }

    int fd() const noexcept { return file_->get(); }
    const SharedFd& file() const noexcept { return file_; }
    // The kernel's number of the connection, which is also the device number of its mount
    // (major 0): "fuse_connection" of the descriptor's /proc entry. None where the kernel
    // does not tell it.
    std::optional<std::uint32_t> connection() const;

private:
    SharedFd file_;
};

// The "fuse_connection:" value of a /dev/fuse descriptor's fdinfo text.
std::optional<std::uint32_t> parse_connection(std::string_view fdinfo);

}  // namespace lodex::channel
