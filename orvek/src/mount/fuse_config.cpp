/*
 * Checks the mount point and turns the mount flags into the FUSE session settings.
 * CliArgs::fuse_session_config is the way in: mount_point_new decides whether the path names an
 * open descriptor or a directory and checks it accordingly, then make_fuse_session_config adds the
 * kernel options. The descriptor branch learns about the descriptor from /proc/self/fd, the
 * directory branch looks for an existing mount in /proc/self/mountinfo. Failures come back as
 * errors worded for the user.
 */
#include "mount/fuse_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "mount/cli.hpp"
#include "common/cmd_util.hpp"
#include "common/io_util.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "common/path_util.hpp"

namespace orvek::fuse_config {

using lodex::MountOption;
using orvek_base::ErrorPtr;

namespace {

using cmd_util::context_error;
using cmd_util::message_error;

// The debug form of a descriptor target that is not a path: "pipe:[123]" -> Pipe(123).
std::string target_debug(std::string_view target) {
    struct Kind {
        std::string_view prefix;
        std::string_view name;
        bool numeric;
    };
    // A numeric kind prints what stands inside the brackets bare. The target of an anon_inode is a
    // name rather than a number, so it is quoted instead.
    static constexpr Kind kinds[] = {
        {"pipe:", "Pipe", true}, {"socket:", "Socket", true}, {"net:", "Net", true}, {"anon_inode:", "AnonInode", false},
    };
    for (const auto& k : kinds) {
        if (!target.starts_with(k.prefix)) continue;
        auto rest = target.substr(k.prefix.size());
        // More than two characters means there is something between the brackets; "pipe:[]" falls
        // through to the quoted form.
        if (k.numeric && rest.size() > 2 && rest.front() == '[' && rest.back() == ']')
            return fmt::format("{}({})", k.name, rest.substr(1, rest.size() - 2));
        return fmt::format("{}({})", k.name, orvek_base::text::quote(rest));
    }
    if (target.starts_with("/memfd:")) return fmt::format("MemFD({})", orvek_base::text::quote(target.substr(7)));
    return fmt::format("Other({})", orvek_base::text::quote(target));
}

// Looks at the owner bits alone, because those are the ones a /proc/self/fd link uses to show how
// the descriptor was opened. Mode 0500 gives "READ | EXECUTE".
std::string permissions_debug(mode_t mode) {
    std::vector<std::string_view> names;
    if (mode & S_IRUSR) names.push_back("READ");
    if (mode & S_IWUSR) names.push_back("WRITE");
    if (mode & S_IXUSR) names.push_back("EXECUTE");
    if (names.empty()) return "(empty)";
    std::string out;
    for (auto n : names) out += (out.empty() ? "" : " | ") + std::string(n);
    return out;
}

// The mount point field of a mountinfo line, with the kernel's octal escapes decoded.
std::string unescape_mountinfo(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // All three digits must be present in the field; a backslash without them is copied as it
        // stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                // Each octal digit gives three bits: "\040" is 0 << 6 | 4 << 3 | 0 = 32, a space.
                out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
                // Skips the three digits; the loop's own increment passes the backslash.
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace

// An empty result means the path is not of the descriptor form, and the caller then treats it as a
// directory.
std::optional<int> parse_fd_from_mount_point(const std::filesystem::path& path) {
    const std::string& s = path.native();
    if (!orvek_base::text::is_valid_utf8(s) || !s.starts_with("/dev/fd/")) return std::nullopt;
    std::string_view digits = std::string_view(s).substr(8);
    // The digits are checked beforehand because from_chars would accept a leading minus sign.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int fd = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // A number too large for int, such as 2147483648, ends here and is no descriptor.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return fd;
}

// Judges the descriptor by its link in /proc/self/fd: the link's target says which file is open,
// and its mode bits say with what access. Ownership is taken on the last line, so when a check
// fails the descriptor is still open and still the caller's.
std::expected<MountPoint, ErrorPtr> mount_point_from_fd(int fd) {
    const std::string m = fmt::format("/dev/fd/{}", fd);
    // Checked apart from the descriptor: without /proc the lstat below would also give ENOENT, and
    // a good descriptor would be called invalid.
    if (::access("/proc/self", F_OK) != 0)
        return std::unexpected(message_error(fmt::format(
            "failed to get file descriptor information for mount point {}: /proc is not available", m)));
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    struct stat st {};
    // lstat looks at the link itself, whose mode shows how the descriptor was opened. stat would
    // follow it and return the permissions of the device node.
    if (::lstat(link.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return std::unexpected(message_error(fmt::format("mount point {} is not a valid file descriptor", m)));
        return std::unexpected(message_error(fmt::format("failed to get file descriptor information for mount point {}: {}", m,
                                                   orvek_base::os_error_text({e, std::system_category()}))));
    }
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
        const int e = errno;
        return std::unexpected(message_error(fmt::format("failed to get file descriptor information for mount point {}: {}", m,
                                                   orvek_base::os_error_text({e, std::system_category()}))));
    }
    // readlink writes no terminator and returns the length, so the buffer is cut to what it
    // filled.
    target.resize(static_cast<std::size_t>(n));
    // Pipes, sockets and the like have targets without a leading slash. A memfd target does start
    // with one but is no path either, so it is tested by name.
    if (!target.starts_with("/") || target.starts_with("/memfd:"))
        return std::unexpected(message_error(fmt::format(
            "expected mount point {} to be a /dev/fuse device file descriptor but got {}", m, target_debug(target))));
    if (!path_util::same_path(target, "/dev/fuse"))
        return std::unexpected(message_error(
            fmt::format("expected mount point {} to be a /dev/fuse file descriptor but got {}", m,
                        path_util::display(target))));
    // Both bits must be set. A descriptor opened only for reading shows 0500 and is refused.
    if ((st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
        return std::unexpected(message_error(fmt::format(
            "expected mount point {} file descriptor to have read and write permissions but got {}", m,
            permissions_debug(st.st_mode))));
    if (fd <= STDERR_FILENO) {
        // 0 to 2 are the process's standard streams, which a daemon's child points at
        // /dev/null once it has mounted. The device moves above them; its old number is left
        // on /dev/null so that no later file takes it, and so that nothing written to a
        // standard stream reaches the device.
        const int flags = ::fcntl(fd, F_GETFD);
        // F_DUPFD picks the lowest free number from 3 upwards. Duplicating clears close-on-exec,
        // so the variant that sets it is chosen when the original had it.
        const int moved = ::fcntl(fd, flags >= 0 && (flags & FD_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
        // The device still holds the number fd at this point, so null_fd is a different one and
        // dup2 really replaces fd. The copy made by dup2 is without close-on-exec, so the standard
        // stream stays open across an exec.
        const int null_fd = moved < 0 ? -1 : ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (moved < 0 || null_fd < 0 || ::dup2(null_fd, fd) < 0) {
            // The error number is saved first because the closes below may overwrite errno.
            const int e = errno;
            if (moved >= 0) ::close(moved);
            if (null_fd >= 0) ::close(null_fd);
            return std::unexpected(message_error(fmt::format("failed to move mount point {} above the standard streams: {}", m,
                                                       orvek_base::os_error_text({e, std::system_category()}))));
        }
        ::close(null_fd);
        fd = moved;
    }
    return MountPoint::file_descriptor(lodex::OwnedFd(fd));
}

// Takes the table's text one line at a time. In "36 35 98:0 / /mnt/a\040b rw" the fifth field is
// "/mnt/a\040b", which is compared as "/mnt/a b".
bool is_listed_mount_point(std::string_view mountinfo, const std::filesystem::path& path) {
    while (!mountinfo.empty()) {
        auto nl = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, nl);
        // A last line without a newline leaves the rest empty, which ends the loop.
        mountinfo = nl == std::string_view::npos ? std::string_view() : mountinfo.substr(nl + 1);
        // The fifth field is the mount point.
        std::size_t start = 0;
        // Each round moves start just past the next space, so four rounds reach the fifth field. A
        // line with too few fields leaves npos and is skipped.
        for (int field = 0; field < 4 && start != std::string_view::npos; ++field) {
            start = line.find(' ', start);
            if (start != std::string_view::npos) ++start;
        }
        if (start == std::string_view::npos) continue;
        auto end = line.find(' ', start);
        // The field is cut out before it is decoded: the kernel writes a space in a path as \040,
        // and decoding first would split such a path in two.
        auto mount_point = unescape_mountinfo(line.substr(start, end == std::string_view::npos ? line.npos : end - start));
        if (path_util::same_path(mount_point, path)) return true;
    }
    return false;
}

// The order of the checks decides the message: a path that cannot be examined, then one that is no
// directory, then one that is already mounted.
std::expected<MountPoint, ErrorPtr> mount_point_from_directory(const std::filesystem::path& path) {
    const std::string p = path_util::display(path);
    struct stat st {};
    // What a mount whose serving process was killed leaves behind: the directory is there,
    // covered by a mount nobody answers (ENOTCONN once the kernel has no cached answer).
    const auto lost = [&] {
        return std::unexpected(message_error(fmt::format(
            "a previous mount at {} has lost its process (transport endpoint is not connected); `umount {}` clears it",
            p, cmd_util::shell_quote(p))));
    };
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOTCONN) return lost();
        return std::unexpected(message_error(fmt::format("mount point {} does not exist", p)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(message_error(fmt::format("mount point {} is not a directory", p)));
    // An unreadable table does not stop the mount; the check for an existing mount is skipped and
    // a debug line says so.
    auto table = io_util::read_file("/proc/self/mountinfo");
    if (!table) {
        ORVEK_DEBUG("orvek::cli", fmt::format("failed to read mountinfo, not checking for existing mounts: {}",
                                              orvek_base::os_error(table.error())->debug_string()));
    } else {
        // The table holds absolute paths; a relative mount point is compared as the kernel sees it.
        std::error_code ec;
        // If the current directory cannot be found, ec is set and the path is compared as given.
        auto absolute = std::filesystem::absolute(path, ec);
        if (is_listed_mount_point(*table, ec ? path : absolute)) {
            // statfs always asks the filesystem's server, where stat may be answered from cache.
            struct statfs sfs {};
            // A listed mount point is refused either way. The statfs only decides whether the user
            // hears of a dead mount to clear or of a live one.
            if (::statfs(path.c_str(), &sfs) != 0 && errno == ENOTCONN) return lost();
            return std::unexpected(message_error(fmt::format("mount point {} is already mounted", p)));
        }
    }
    return MountPoint::directory(path);
}

// The form of the path alone picks the branch: a descriptor that fails its checks is not tried
// again as a directory.
std::expected<MountPoint, ErrorPtr> mount_point_new(const std::filesystem::path& path) {
    auto r = [&] {
        if (auto fd = parse_fd_from_mount_point(path)) return mount_point_from_fd(*fd);
        return mount_point_from_directory(path);
    }();
    if (!r) return std::unexpected(context_error("Failed to create mount point", r.error()));
    return r;
}

std::expected<FuseSessionConfig, ErrorPtr> make_fuse_session_config(MountPoint mount_point, FuseOptions o,
                                                                    std::size_t max_threads) {
    // Modes come from object metadata that anyone with write access to the bucket can set:
    // set-user-id programs and device nodes from it are never honoured by default.
    std::vector<MountOption> options = {MountOption::Kind::DefaultPermissions, MountOption::fsname("orvek"),
                                        MountOption::Kind::NoAtime, MountOption::Kind::NoSuid,
                                        MountOption::Kind::NoDev};
    if (o.read_only) options.emplace_back(MountOption::Kind::RO);
    if (o.no_exec) options.emplace_back(MountOption::Kind::NoExec);
    if (o.auto_unmount) options.emplace_back(MountOption::Kind::AutoUnmount);
    if (o.allow_root) options.emplace_back(MountOption::Kind::AllowRoot);
    if (o.allow_other) options.emplace_back(MountOption::Kind::AllowOther);
    if (o.selinux_context) options.push_back(MountOption::custom("context=" + *o.selinux_context));
    // With a descriptor the mount call belongs to the process that passed it, so these two
    // settings could not take effect here. The call fails rather than carrying on without them,
    // and the text names those that were set, as in "--read-only, --auto-unmount".
    if (!mount_point.is_directory() && (o.read_only || o.auto_unmount)) {
        std::string names;
        if (o.read_only) names = "--read-only";
        if (o.auto_unmount) names += (names.empty() ? "" : ", ") + std::string("--auto-unmount");
        return std::unexpected(message_error(fmt::format(
            "Mount options: {} are ignored with FUSE fd mount point.Mount options should be passed while performing "
            "`mount` syscall in the caller process.",
            names)));
    }
    return FuseSessionConfig{std::move(mount_point), std::move(options), max_threads, o.clone_fd};
}

}  // namespace orvek::fuse_config

namespace orvek::cli {

// True for "true" in any mix of ASCII case; an unset variable, "1" or "yes" leaves it off.
bool CliArgs::clone_fd_from_env() {
    const char* v = std::getenv("UNSTABLE_QUORVANITE_CLONE_FUSE_FD");
    return v && orvek_base::text::is_valid_utf8(v) && orvek_base::text::iequals_ascii(v, "true");
}

std::expected<lodex::runner::FuseSessionConfig, orvek_base::ErrorPtr> CliArgs::fuse_session_config() const {
    auto mp = fuse_config::mount_point_new(mount_point);
    if (!mp) return std::unexpected(mp.error());
    // The values go in by position, so their order must follow the members of FuseOptions. All but
    // the first are bool, and two swapped by mistake would still compile.
    fuse_config::FuseOptions o{selinux_context, read_only, auto_unmount, allow_root, allow_other, clone_fd_from_env(),
                                 no_exec};
    // Without a max_threads setting the limit is 16.
    return fuse_config::make_fuse_session_config(std::move(*mp), std::move(o), max_threads ? *max_threads : 16);
}

}  // namespace orvek::cli
