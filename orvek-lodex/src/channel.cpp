/*
 * Moves FUSE messages over a shared device descriptor: whole requests in by read, whole replies
 * out by one writev. It also registers backing files for passthrough and finds the connection
 * number of the descriptor from its /proc fdinfo. System call failures come back as errno values
 * or as an IoError, not as exceptions.
 */
#include "lodex/channel.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "lodex/ll/fuse_abi.hpp"

namespace lodex::channel {

namespace abi = ll::fuse_abi;

int ChannelSender::send(std::span<const iovec> slices) {
    // The FUSE device takes one complete message per write, so the header and payload slices must
    // go out in a single call.
    ssize_t n = ::writev(file_->get(), slices.data(), static_cast<int>(slices.size()));
    return n < 0 ? errno : 0;
}

std::expected<std::shared_ptr<passthrough::BackingId>, IoError> ChannelSender::open_backing(int fd) {
    abi::fuse_backing_map map{fd, 0, 0};
    int id = ::ioctl(file_->get(), abi::FUSE_DEV_IOC_BACKING_OPEN, &map);
    if (id < 0) return std::unexpected(IoError::last_os_error());
    // The BackingId gets only a weak reference, so holding one does not keep the device open.
    return std::make_shared<passthrough::BackingId>(std::weak_ptr<OwnedFd>(file_), static_cast<std::uint32_t>(id));
}

std::expected<std::size_t, int> Channel::receive(std::span<std::uint8_t> buffer) const {
    ssize_t n = ::read(file_->get(), buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
}

std::optional<std::uint32_t> parse_connection(std::string_view fdinfo) {
    constexpr std::string_view kField = "fuse_connection:";
    while (!fdinfo.empty()) {
        const auto nl = fdinfo.find('\n');
        auto line = fdinfo.substr(0, nl);
        fdinfo = nl == std::string_view::npos ? std::string_view{} : fdinfo.substr(nl + 1);
        // Only the first line with the field counts: "fuse_connection:\t42" gives 42, and a value
        // without leading digits gives none.
        if (!line.starts_with(kField)) continue;
        line.remove_prefix(kField.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint32_t id = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc() || end == line.data()) return std::nullopt;
        return id;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Channel::connection() const {
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd()));
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse_connection(text.str());
}

}  // namespace lodex::channel
