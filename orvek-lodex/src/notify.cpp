#include "lodex/notify.hpp"

#include <fmt/format.h>

namespace lodex::notify {

namespace abi = ll::fuse_abi;

int Notifier::poll(std::uint64_t kh) const {
    abi::fuse_notify_poll_wakeup_out arg{kh};
    abi::fuse_out_header h{};
    h.len = sizeof(h) + sizeof(arg);
    h.error = abi::FUSE_NOTIFY_POLL;
    h.unique = 0;
    iovec v[2] = {{&h, sizeof(h)}, {&arg, sizeof(arg)}};
    return sender_->send(std::span<const iovec>(v, 2));
}

std::string PollHandle::debug() const { return fmt::format("{}", kh_); }

}  // namespace lodex::notify
