#include "lodex/interrupt.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/async/oneshot.hpp"

namespace lodex {

boost::asio::awaitable<void> interrupted(std::stop_token token) {
    if (token.stop_requested()) co_return;
    auto notify = std::make_shared<orvek_base::async::Notify>();
    // notify_one keeps a permit when the stop comes before the wait starts.
    std::stop_callback on_stop(token, [notify] { notify->notify_one(); });
    co_await notify->notified();
}

namespace {
// The value of the status line `key` (e.g. "SigPnd:"), or empty.
std::string_view status_field(std::string_view status, std::string_view key) {
    for (std::size_t at = 0; at < status.size();) {
        auto end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        auto line = status.substr(at, end - at);
        if (line.starts_with(key)) {
            line.remove_prefix(key.size());
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            return line;
        }
        at = end + 1;
    }
    return {};
}

bool kill_pending(std::string_view mask) {
    constexpr unsigned long long kSigkill = 1ull << (9 - 1);
    return (std::strtoull(std::string(mask).c_str(), nullptr, 16) & kSigkill) != 0;
}

// The contents of /proc/<tid>/<file> (up to 4 KiB), or none when the thread is gone.
std::optional<std::string> proc_file(std::uint32_t tid, const char* file) {
    const std::string path = "/proc/" + std::to_string(tid) + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) return std::nullopt;
        return std::string();
    }
    char buf[4096];
    std::size_t n = 0;
    while (n < sizeof buf) {
        const auto got = ::read(fd, buf + n, sizeof buf - n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        n += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Reading a thread that ended while we opened it gives nothing.
    if (n == 0) return std::nullopt;
    return std::string(buf, n);
}

// Whether the thread's flags (the ninth field of its stat) hold PF_EXITING: a process that
// took its fatal signal and closes its files, whose closes are requests too.
bool exiting(std::string_view stat) {
    constexpr unsigned long long kPfExiting = 0x4;
    auto at = stat.rfind(')');
    if (at == std::string_view::npos) return false;
    stat.remove_prefix(at + 1);
    for (int field = 3; field <= 9; ++field) {
        while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
        auto end = stat.find(' ');
        auto value = stat.substr(0, end);
        if (field == 9) return (std::strtoull(std::string(value).c_str(), nullptr, 10) & kPfExiting) != 0;
        if (end == std::string_view::npos) return false;
        stat.remove_prefix(end);
    }
    return false;
}
}  // namespace

bool caller_dying(std::uint32_t tid) {
    if (tid == 0) return false;
    const auto status = proc_file(tid, "status");
    if (!status) return true;
    const auto state = status_field(*status, "State:");
    if (state.starts_with('Z') || state.starts_with('X')) return true;
    if (kill_pending(status_field(*status, "SigPnd:")) || kill_pending(status_field(*status, "ShdPnd:"))) return true;
    const auto stat = proc_file(tid, "stat");
    return !stat || exiting(*stat);
}

}  // namespace lodex
