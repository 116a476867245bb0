/*
 * Builds unsolicited messages to the FUSE kernel driver: a poll wakeup and the invalidation of an
 * inode's cached data. Each goes out as a header plus one record in a single send through sender_,
 * and the result of that send is returned.
 */
#include "lodex/notify.hpp"

#include <fmt/format.h>

namespace lodex::notify {

namespace abi = ll::fuse_abi;

int Notifier::poll(std::uint64_t kh) const {
    abi::fuse_notify_poll_wakeup_out arg{kh};
    abi::fuse_out_header h{};
    h.len = sizeof(h) + sizeof(arg);
    // With unique 0 the message matches no request, and the kernel then reads the error field as a
    // notification code.
    h.error = abi::FUSE_NOTIFY_POLL;
    h.unique = 0;
    iovec v[2] = {{&h, sizeof(h)}, {&arg, sizeof(arg)}};
    return sender_->send(std::span<const iovec>(v, 2));
}

namespace {

int send_inval_inode(reply::ReplySender& sender, abi::fuse_notify_inval_inode_out arg) {
    abi::fuse_out_header h{};
    h.len = sizeof(h) + sizeof(arg);
    h.error = abi::FUSE_NOTIFY_INVAL_INODE;
    h.unique = 0;
    iovec v[2] = {{&h, sizeof(h)}, {&arg, sizeof(arg)}};
    return sender.send(std::span<const iovec>(v, 2));
}

}  // namespace

int Notifier::forget_attributes(std::uint64_t ino) const {
    // A negative offset leaves the page cache alone.
    return send_inval_inode(*sender_, {ino, -1, 0});
}

int Notifier::forget_pages(std::uint64_t ino, std::uint64_t offset, std::uint64_t len) const {
    // The kernel takes length 0 as "from offset to the end", so an empty range must send nothing.
    if (len == 0) return 0;
    return send_inval_inode(*sender_, {ino, static_cast<std::int64_t>(offset), static_cast<std::int64_t>(len)});
}

std::string PollHandle::debug() const { return fmt::format("{}", kh_); }

}  // namespace lodex::notify
