#pragma once
// Notifications from the filesystem to the kernel: the poll wake-up, and the one that makes
// the kernel ask for an inode's attributes again.

#include <cstdint>
#include <memory>
#include <string>

#include "lodex/reply.hpp"

namespace lodex::notify {

class Notifier {
public:
    explicit Notifier(std::shared_ptr<reply::ReplySender> sender) noexcept : sender_(std::move(sender)) {}
    // Wakes the poll waiters of kernel handle `kh`. Returns 0 or the errno.
    int poll(std::uint64_t kh) const;
    // The kernel asks for inode `ino`'s attributes before it next relies on them (its cached
    // pages stay). Returns 0 or the errno (ENOENT: the kernel holds no such inode).
    int forget_attributes(std::uint64_t ino) const;
    // As forget_attributes, and the kernel drops its cached pages of bytes [offset, offset+len)
    // of the inode, waiting for each page a request in flight holds: never from a thread that
    // must answer such a request.
    int forget_pages(std::uint64_t ino, std::uint64_t offset, std::uint64_t len) const;

private:
    std::shared_ptr<reply::ReplySender> sender_;
};

class PollHandle {
public:
    PollHandle(std::uint64_t kh, Notifier notifier) noexcept : kh_(kh), notifier_(std::move(notifier)) {}
    std::uint64_t handle() const noexcept { return kh_; }
    int notify() const { return notifier_.poll(kh_); }
    // The kernel handle, "5"
    std::string debug() const;

private:
    std::uint64_t kh_;
    Notifier notifier_;
};

}  // namespace lodex::notify
