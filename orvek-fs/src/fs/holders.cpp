/*
 * Answers questions about processes from the text files under /proc. The descriptor check walks a
 * process's fdinfo entries, keeps those with the wanted inode number, and turns each one's mount
 * id into a device through mountinfo, since two filesystems may use the same inode number. The
 * process lookup shares the same field parser. Nothing is kept between calls, so each answer is a
 * snapshot that may be outdated once returned.
 */
#include "fs/holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string>

namespace orvek_fs::fs::holders {

namespace {

// The whole of a small /proc file, read through `dir` when given; none when it cannot be read.
std::optional<std::string> read_proc_text(int dir, const std::string& path) {
    const int fd = dir >= 0 ? ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC) : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        // Read until end of file, because /proc files generally report a size of zero and a read
        // may return only part.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            // Partial text is dropped: a field missing from it would look like one the kernel does
            // not report.
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Parses a whole decimal value after trimming blanks: "\t1234" gives 1234, while "12 kB", an empty
// text or a value over 64 bits gives none.
std::optional<std::uint64_t> proc_number(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t out = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::uint64_t> field_number(std::string_view text, std::string_view field) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // The colon must follow the name directly, so "ino" does not match a line starting
        // "inotify". The size test comes first to keep the index in range.
        if (line.size() <= field.size() || !line.starts_with(field) || line[field.size()] != ':') continue;
        return proc_number(line.substr(field.size() + 1));
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> mount_device(std::string_view mountinfo,
                                                                     std::uint64_t mount_id) {
    // "<id> <parent> <major>:<minor> <root> <mount point> ..."
    while (!mountinfo.empty()) {
        const auto nl = mountinfo.find('\n');
        auto line = mountinfo.substr(0, nl);
        mountinfo = nl == std::string_view::npos ? std::string_view{} : mountinfo.substr(nl + 1);
        const auto first = line.find(' ');
        // An id that does not parse compares unequal to any number, so its line is skipped.
        if (first == std::string_view::npos || proc_number(line.substr(0, first)) != mount_id) continue;
        const auto second = line.find(' ', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        const auto rest = line.substr(second + 1);
        // For "36 25 0:52 / /mnt rw" and mount 36, the device text is "0:52" and the result is (0,
        // 52).
        const auto dev = rest.substr(0, rest.find(' '));
        const auto colon = dev.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto major = proc_number(dev.substr(0, colon));
        const auto minor = proc_number(dev.substr(colon + 1));
        if (!major || !minor) return std::nullopt;
        return std::pair(static_cast<std::uint32_t>(*major), static_cast<std::uint32_t>(*minor));
    }
    return std::nullopt;
}

std::optional<Process> process_of(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    const auto id = std::to_string(pid);
    // A thread's id works here too: Tgid then names the process it belongs to.
    auto status = read_proc_text(-1, "/proc/" + id + "/task/" + id + "/status");
    if (!status) return std::nullopt;
    const auto tgid = field_number(*status, "Tgid");
    const auto ppid = field_number(*status, "PPid");
    if (!tgid || !ppid) return std::nullopt;
    return Process{static_cast<std::uint32_t>(*tgid), static_cast<std::uint32_t>(*ppid)};
}

Holding holds(std::uint32_t tgid, std::uint64_t ino, std::optional<std::uint32_t> connection) {
    const std::string base = "/proc/" + std::to_string(tgid);
    DIR* dir = ::opendir((base + "/fdinfo").c_str());
    // A process that is gone holds nothing; any other failure, such as denied access, leaves the
    // question open.
    if (!dir) return errno == ENOENT || errno == ESRCH ? Holding::no : Holding::unknown;
    std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, ::closedir);
    std::optional<std::string> mountinfo;
    Holding found = Holding::no;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        // A descriptor closed meanwhile is no longer held.
        auto info = read_proc_text(::dirfd(dir), entry->d_name);
        if (!info) continue;
        const auto fd_ino = field_number(*info, "ino");
        if (!fd_ino) return Holding::unknown;
        if (*fd_ino != ino) continue;
        const auto mount = field_number(*info, "mnt_id");
        if (!connection || !mount) return Holding::yes;
        // Read at most once successfully, and only after an inode number has matched.
        if (!mountinfo) mountinfo = read_proc_text(-1, base + "/mountinfo");
        if (!mountinfo) return Holding::yes;
        const auto dev = mount_device(*mountinfo, *mount);
        if (!dev) {
            // Remembered rather than returned, since a later descriptor may still prove a yes.
            found = Holding::unknown;
            continue;
        }
        // With connection 52, a match on 0:52 counts; the same inode number on 8:1 belongs to
        // another filesystem and is passed over.
        if (dev->first == 0 && dev->second == *connection) return Holding::yes;
    }
    return found;
}

}  // namespace orvek_fs::fs::holders
