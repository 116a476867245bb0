/*
 * Keeps the small files through which processes share one sidecar (the owner record, the endpoint
 * file and one lease per client) and judges whether the processes they name still run. Reads go
 * through read_own_file_at, which accepts only a bounded regular file of the effective user. Owner
 * records and leases are written in full under a temporary name and then linked or renamed into
 * place, so their final names never show half a record. Replacing and deleting compare the
 * contents first and leave a file that no longer matches.
 */
#include "orvek_sink/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/file.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "safe_io.hpp"

namespace orvek_sink {

namespace detail {

namespace {

IoError refused(std::string reason) { return IoError(IoError::Kind::Refused, std::move(reason)); }

std::string owner_mismatch(uid_t uid) {
    return fmt::format("it is owned by uid {}, not by this user (uid {})", uid, ::geteuid());
}

// ELOOP from O_NOFOLLOW names a link at the end of the path; anything else keeps its errno.
IoError open_error(int dirfd, const char* name, int err) {
    // ELOOP can also come from a loop of links in the directory part of the path, so the final
    // name is looked up before the error is called a refusal. The caller passes errno as a value
    // because this lookup may overwrite it.
    struct stat st{};
    if (err == ELOOP && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return refused("it is a symbolic link");
    return IoError::from_errno(err);
}

}  // namespace

std::expected<std::string, IoError> read_own_file_at(int dirfd, const char* name) {
    // The file type is known only after the fstat below, so the open itself must be harmless for
    // other types: O_NONBLOCK keeps it from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(open_error(dirfd, name, errno));
    orvek_base::File file(fd);
    struct stat st{};
    // The checks ask the descriptor, not the name, so they describe the very file that is read
    // even if the name is pointed elsewhere in the meantime.
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refused("it is not a regular file"));
    if (st.st_uid != ::geteuid()) return std::unexpected(refused(owner_mismatch(st.st_uid)));
    // One byte of extra room tells a file of exactly the permitted size from a longer one. With a
    // limit of 4096, a file of 4096 bytes ends with got at 4096 and passes, while a longer one
    // reaches 4097 and is refused.
    std::string out(kMaxSidecarFileSize + 1, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxSidecarFileSize)
        return std::unexpected(refused(fmt::format("it is larger than {} bytes", kMaxSidecarFileSize)));
    out.resize(got);
    return out;
}

// An existing name comes back as AlreadyExists, which callers treat as a lost race and not as a
// broken file system. A failure after the open leaves a partly written file, so callers that use
// temporary names unlink it.
std::expected<void, IoError> write_new_file_at(int dirfd, const char* name, std::string_view contents, mode_t mode) {
    const int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    orvek_base::File file(fd);
    // A write may take fewer bytes than offered, so the view shrinks by what was taken: 10 bytes
    // with a first write of 6 leave 4 for the next pass.
    while (!contents.empty()) {
        const ssize_t n = ::write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError::from_errno(errno));
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand so that a late write error reaches the caller. release() comes first, or the
    // guard would close the same number again. EINTR passes because Linux has already freed the
    // descriptor by then.
    if (::close(file.release()) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    return {};
}

bool is_own_regular_file_at(int dirfd, const char* name) {
    struct stat st{};
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::expected<orvek_base::File, IoError> open_own_directory(const Path& path) {
    // parent_directory gives an empty path for a bare file name, which stands for the working
    // directory.
    const char* p = path.empty() ? "." : path.c_str();
    const int fd = ::open(p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a final link as ENOTDIR and not
        // ELOOP. The separate lookup makes such a link come out as Refused, which callers treat as
        // permanent.
        if (errno == ENOTDIR) {
            struct stat st{};
            if (::lstat(p, &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(refused("it is a symbolic link"));
        }
        return std::unexpected(open_error(AT_FDCWD, p, errno));
    }
    orvek_base::File dir(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (st.st_uid != ::geteuid()) return std::unexpected(refused(owner_mismatch(st.st_uid)));
    return dir;
}

std::expected<void, IoError> check_sidecar_directory(const Path& path) {
    struct stat st{};
    // Unlike open_own_directory, this follows a link and judges the directory it leads to.
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return std::unexpected(refused(fmt::format("it is owned by uid {}, not by this user (uid {}) or root",
                                                   st.st_uid, ::geteuid())));
    // Mode 0775 is refused, while 1777, as on /tmp, passes: the sticky bit stops other users from
    // renaming or deleting entries they do not own.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return std::unexpected(refused("it is writable by group or others and not sticky"));
    return {};
}

}  // namespace detail

namespace {

// The text after `prefix` up to the first "-", as a process id.
std::optional<std::uint32_t> pid_before_dash(std::string_view rest) {
    // "4321-7" gives 4321. "4321" has no dash and gives nothing, so a name cut short is never
    // taken for a process id.
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto pid = orvek_base::parse::parse_u32(rest.substr(0, dash));
    if (!pid) return std::nullopt;
    return *pid;
}

std::string temp_name(std::string_view prefix) {
    // With process id 4321 and counter 7, the prefix ".otlp-owner.tmp-" gives
    // ".otlp-owner.tmp-4321-7". stale_endpoint_temporary_owner reads the id back out of this
    // layout, so the two must change together.
    return fmt::format("{}{}-{}", prefix, ::getpid(), next_temp_file());
}

}  // namespace

std::expected<std::string, IoError> read_sidecar_file(const Path& path) {
    return detail::read_own_file_at(AT_FDCWD, path.c_str());
}

std::expected<void, IoError> write_new_file(const Path& path, std::string_view contents, mode_t mode) {
    return detail::write_new_file_at(AT_FDCWD, path.c_str(), contents, mode);
}

// The contents are complete before the name appears, and link fails with EEXIST if the path
// already exists. Of several processes claiming at once, at most one succeeds, and the others get
// AlreadyExists.
std::expected<void, IoError> claim_new_file(const Path& path, std::string_view contents, mode_t mode) {
    auto dir = parent_directory(path);
    if (!dir) return std::unexpected(IoError(IoError::Kind::InvalidInput, "claim path has no parent"));
    const Path temporary = *dir / temp_name(".otlp-owner.tmp-");
    if (auto written = write_new_file(temporary, contents, mode); !written) {
        // An existing name is someone else's temporary: it stays.
        if (written.error().kind() != IoError::Kind::AlreadyExists) ::unlink(temporary.c_str());
        return written;
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    // Saved before the unlink, which may change errno. The temporary goes in both outcomes: after
    // a successful link it is only a second name for the same file.
    const int err = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) return std::unexpected(IoError::from_errno(err));
    return {};
}

std::expected<void, IoError> replace_file_if_contents_match(const Path& path, std::string_view expected,
                                                            std::string_view replacement) {
    auto current = read_sidecar_file(path);
    if (!current) return std::unexpected(current.error());
    // The same comparison runs again just before the rename, so a change made while the temporary
    // was being written is noticed too.
    if (*current != expected)
        return std::unexpected(IoError(IoError::Kind::AlreadyExists, "sidecar ownership changed while starting"));
    auto dir = parent_directory(path);
    if (!dir) return std::unexpected(IoError(IoError::Kind::InvalidInput, "sidecar owner path has no parent"));
    const Path temporary = *dir / temp_name(".otlp-owner.tmp-");
    if (auto written = write_new_file(temporary, replacement, 0600); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    auto again = read_sidecar_file(path);
    if (!again || *again != expected) {
        ::unlink(temporary.c_str());
        if (!again) return std::unexpected(again.error());
        return std::unexpected(IoError(IoError::Kind::AlreadyExists, "sidecar ownership changed while publishing"));
    }
    // rename swaps the old record for the new in one step, so a reader finds one or the other. It
    // also uses up the temporary name, which leaves nothing to unlink on success.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(IoError::from_errno(err));
    }
    return {};
}

// Best effort: a file that is unreadable, absent or holds other contents is left as it is and
// nothing is reported. A caller that needs it gone has to look again, as the owner loop in
// start_sidecar does.
void remove_file_if_contents_match(const Path& path, std::string_view expected) {
    auto current = read_sidecar_file(path);
    if (current && *current == expected) ::unlink(path.c_str());
}

std::expected<void, IoError> create_directory_path(const Path& path) {
    if (path.empty()) return {};
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(IoError(IoError::Kind::NotADirectory, display_path(path) + " is not a directory"));
    }
    // Only a missing path can be cured by creating it; a permission error or a file in the middle
    // of the path ends the attempt here.
    if (errno != ENOENT) return std::unexpected(IoError::from_errno(errno));
    // For "a/b/c" with only "a" present, the recursion stops at "a", creates "a/b", and then
    // "a/b/c" is made here. A bare "c" has an empty parent and needs no recursion.
    if (auto parent = parent_directory(path); parent && !parent->empty()) {
        if (auto made = create_directory_path(*parent); !made) return made;
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Another process created the name after the stat above. It is accepted with whatever mode
        // it has.
        if (errno == EEXIST) return {};
        return std::unexpected(IoError::from_errno(errno));
    }
    // The umask must not take bits away from what the sidecar files expect.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    orvek_base::File dir(fd);
    if (::fchmod(fd, 0700) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// A lease is a file named after the process id and a counter, holding "pid=" and the id. While it
// exists and its process lives, has_live_sidecar_leases reports the sidecar as in use. The caller
// owns the returned path and must unlink it when done.
std::expected<Path, ExportError> create_sidecar_lease(const Path& endpoint_file, orvek_base::MonoTime deadline) {
    const Path dir = lease_directory_path(endpoint_file);
    if (auto made = create_directory_path(dir); !made)
        return std::unexpected(ExportError::transient(
            fmt::format("create OTLP sidecar lease directory {}: {}", display_path(dir), made.error().to_string())));
    auto opened = detail::open_own_directory(dir);
    // The fchmod runs on a directory that already existed too, because create_directory_path
    // accepts one with any mode.
    std::expected<void, IoError> secured;
    if (!opened)
        secured = std::unexpected(opened.error());
    else if (::fchmod(opened->fd(), 0700) != 0)
        secured = std::unexpected(IoError::from_errno(errno));
    if (!secured) {
        auto text = fmt::format("secure OTLP sidecar lease directory {}: {}", display_path(dir), secured.error().to_string());
        // A link or a foreign owner will still be there on the next attempt, so a refusal is
        // deterministic; other failures may pass.
        if (secured.error().kind() == IoError::Kind::Refused) return std::unexpected(ExportError::deterministic(text));
        return std::unexpected(ExportError::transient(text));
    }
    // From here on names are resolved against the open directory, so replacing its path cannot
    // redirect them. The descriptor belongs to `opened`, which must outlive the loop.
    const int dirfd = opened->fd();
    const std::string pid_line = fmt::format("pid={}\n", ::getpid());
    // Another process of this user may hold the names this one would try next.
    const auto taken = [&](const std::string& name) {
        return ExportError::transient(fmt::format("create OTLP sidecar lease {}: the name was taken, and so were the "
                                                  "ones after it until the time-out",
                                                  display_path(dir / name)));
    };
    while (true) {
        // One counter value serves both names, and each retry draws a new one: after a clash on
        // "4321-7" the next pass tries a higher number.
        const std::uint64_t n = next_temp_file();
        const std::string lease = fmt::format("{}-{}", ::getpid(), n);
        const std::string temporary = fmt::format(".lease.tmp-{}-{}", ::getpid(), n);
        if (auto written = detail::write_new_file_at(dirfd, temporary.c_str(), pid_line, 0600); !written) {
            // A name that already exists belongs to someone else and is not unlinked. After any
            // other failure the file may be this call's own partial one, so it is removed.
            if (written.error().kind() == IoError::Kind::AlreadyExists) {
                if (orvek_base::mono_now() >= deadline) return std::unexpected(taken(temporary));
                continue;
            }
            ::unlinkat(dirfd, temporary.c_str(), 0);
            return std::unexpected(ExportError::transient(fmt::format(
                "create OTLP sidecar lease {}: {}", display_path(dir / temporary), written.error().to_string())));
        }
        // The lease name appears only once its pid line is complete, and linkat never overwrites a
        // name already in use.
        const int linked = ::linkat(dirfd, temporary.c_str(), dirfd, lease.c_str(), 0);
        const int err = errno;
        ::unlinkat(dirfd, temporary.c_str(), 0);
        if (linked == 0) return dir / lease;
        if (err == EEXIST) {
            if (orvek_base::mono_now() >= deadline) return std::unexpected(taken(lease));
            continue;
        }
        return std::unexpected(ExportError::transient(
            fmt::format("publish OTLP sidecar lease {}: {}", display_path(dir / lease), orvek_base::os_error_text(err))));
    }
}

// Doubt counts as use: a directory or entry that cannot be read or understood gives true, because
// a false answer lets the caller stop the sidecar. Only a missing or fully cleared directory gives
// false. Entries of dead processes are deleted on the way.
bool has_live_sidecar_leases(const Path& endpoint_file) {
    auto opened = detail::open_own_directory(lease_directory_path(endpoint_file));
    if (!opened) return opened.error().kind() != IoError::Kind::NotFound;
    const int dirfd = opened->fd();
    // closedir closes the descriptor it was given, while dirfd stays with `opened` and is still
    // needed for reading and unlinking, so the listing gets a duplicate.
    const int listing_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
    if (listing == nullptr) {
        if (listing_fd >= 0) ::close(listing_fd);
        return true;
    }
    bool live = false;
    while (true) {
        // readdir returns null both at the end and on failure. Clearing errno first tells them
        // apart, and a failure counts as live.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0) live = true;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // The contents decide before the name does: "pid=4321\n" gives 4321 for a finished lease
        // and for a temporary that was fully written.
        auto text = detail::read_own_file_at(dirfd, entry->d_name);
        if (text && text->starts_with("pid=") && orvek_base::text::is_valid_utf8(*text)) {
            auto pid = orvek_base::parse::parse_u32(orvek_base::text::trim_unicode_space(std::string_view(*text).substr(4)));
            if (pid) {
                if (process_is_alive(*pid))
                    live = true;
                else
                    ::unlinkat(dirfd, entry->d_name, 0);
                continue;
            }
        }
        // A temporary whose pid line is missing or incomplete is judged by its name:
        // ".lease.tmp-4321-7" gives 4321. It is deleted only when that process is gone; otherwise
        // it falls through and counts as live.
        constexpr std::string_view kTempPrefix = ".lease.tmp-";
        if (name.starts_with(kTempPrefix) && orvek_base::text::is_valid_utf8(name)) {
            auto pid = pid_before_dash(name.substr(kTempPrefix.size()));
            if (pid && !process_is_alive(*pid) && detail::is_own_regular_file_at(dirfd, entry->d_name)) {
                ::unlinkat(dirfd, entry->d_name, 0);
                continue;
            }
        }
        live = true;
    }
    ::closedir(listing);
    return live;
}

// rmdir fails on a directory that is not empty, so a lease added in the meantime keeps it in
// place.
void remove_empty_lease_directory(const Path& endpoint_file) { ::rmdir(lease_directory_path(endpoint_file).c_str()); }

bool endpoint_file_matches(const Path& endpoint_file, std::string_view endpoint) {
    auto text = read_sidecar_file(endpoint_file);
    return text && orvek_base::text::is_valid_utf8(*text) && orvek_base::text::trim_unicode_space(*text) == endpoint;
}

void unpublish_if_owned(const Path& endpoint_file, std::string_view endpoint) {
    // The comparison is exact and includes one trailing newline, unlike the trimmed one in
    // endpoint_file_matches.
    remove_file_if_contents_match(endpoint_file, std::string(endpoint) + "\n");
}

std::optional<pid_t> signal_target(std::uint32_t pid) noexcept {
    // kill gives 0 and negative numbers a wider meaning: 0 is the caller's own process group, and
    // 4294967295 would turn into -1, every process it may signal. Both are turned away before a
    // signal is sent.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool process_is_alive(std::uint32_t pid) {
    const auto target = signal_target(pid);
    // Signal 0 only tests whether the process could be signalled, so one that this user may not
    // signal also counts as not alive.
    if (!target || ::kill(*target, 0) != 0) return false;
    // A sidecar that died while its launcher still runs stays a zombie until the launcher
    // leaves: it serves nothing, so it counts as dead.
    auto stat = orvek_base::read_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!stat) return true;
    // The command name stands in parentheses and may itself contain ")", so the last one is
    // sought. In "4321 (a) b) Z 1" the state is the letter two places after it, Z. Text too short
    // for that leaves the process counted as alive.
    const auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return true;
    const char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

void terminate_process(std::uint32_t pid) {
    if (const auto target = signal_target(pid)) ::kill(*target, SIGTERM);
}

void kill_process(std::uint32_t pid) {
    if (const auto target = signal_target(pid)) ::kill(*target, SIGKILL);
}

// Confirms that a process id read from a record still belongs to the sidecar and has not been
// reused: the process must run as this user, and its command line must name the same endpoint
// file. Anything that cannot be read gives false, so the caller sends no signal.
bool process_serves_endpoint_file(std::uint32_t pid, const Path& endpoint_file) {
    if (!signal_target(pid)) return false;
    const std::string proc = fmt::format("/proc/{}", pid);
    struct stat st{};
    if (::stat(proc.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;

    std::string cmdline;
    {
        const int fd = ::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        orvek_base::File file(fd);
        char buf[4096];
        constexpr std::size_t kMaxCmdline = 1 << 20;
        while (cmdline.size() < kMaxCmdline) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            cmdline.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::vector<std::string_view> args;
    // Each argument ends in a NUL, so "a\0b\0" gives "a" and "b" and no empty third one. Text
    // after the last NUL still counts as an argument.
    for (std::string_view rest = cmdline; !rest.empty();) {
        const auto nul = rest.find('\0');
        args.push_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }

    // The same file: the same final name in the same directory, the process's relative path
    // taken from its own working directory.
    const auto own_dir = parent_directory(endpoint_file);
    // Device and inode together identify the directory, however each side spelled its path.
    struct stat own{};
    if (!own_dir || ::stat(own_dir->empty() ? "." : own_dir->c_str(), &own) != 0) return false;
    const std::string own_name = endpoint_file.filename().native();
    // The bound guarantees a value after the flag and also holds for an empty list, because it
    // adds to i and does not subtract from the size.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--endpoint-file") continue;
        const Path theirs(std::string(args[i + 1]));
        if (theirs.filename().native() != own_name) continue;
        auto their_dir = parent_directory(theirs);
        if (!their_dir) continue;
        // For process 4321 started with "run/ep", this gives "/proc/4321/cwd/run", which the
        // kernel resolves to that process's own working directory.
        Path resolved = their_dir->is_absolute() ? *their_dir : Path(proc + "/cwd") / *their_dir;
        struct stat other{};
        if (::stat(resolved.c_str(), &other) == 0 && other.st_dev == own.st_dev && other.st_ino == own.st_ino) return true;
    }
    return false;
}

}  // namespace orvek_sink
