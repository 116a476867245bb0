// The mount table as this process sees it, and the filesystems a user may mount over.

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "helper.hpp"

namespace orvek_fusermount {

namespace {

std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            auto d = s.substr(i + 1, 3);
            if (d.find_first_not_of("01234567") == std::string_view::npos) {
                out.push_back(static_cast<char>(std::stoi(std::string(d), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

std::expected<std::string, int> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return std::unexpected(e);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<MountEntry> mount_table() {
    auto text = read_file("/proc/self/mountinfo");
    if (!text) fail("cannot read the mount table: " + errtext(text.error()));
    std::vector<MountEntry> table;
    std::string_view lines(*text);
    while (!lines.empty()) {
        auto nl = lines.find('\n');
        std::string_view line = lines.substr(0, nl);
        lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
        std::vector<std::string_view> fields;
        std::string_view rest(line);
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            fields.push_back(rest.substr(0, sp));
            if (sp == std::string_view::npos) break;
            rest.remove_prefix(sp + 1);
        }
        std::size_t sep = 0;
        for (std::size_t i = 6; i < fields.size(); ++i) {
            if (fields[i] == "-") {
                sep = i;
                break;
            }
        }
        if (sep == 0 || sep + 3 >= fields.size()) continue;
        MountEntry e;
        e.id = std::atoi(std::string(fields[0]).c_str());
        e.parent = std::atoi(std::string(fields[1]).c_str());
        e.mountpoint = unescape(fields[4]);
        e.fstype = std::string(fields[sep + 1]);
        e.super_options = std::string(fields[sep + 3]);
        table.push_back(std::move(e));
    }
    return table;
}

bool has_option(std::string_view list, std::string_view opt) {
    while (!list.empty()) {
        auto c = list.find(',');
        if (list.substr(0, c) == opt) return true;
        if (c == std::string_view::npos) break;
        list.remove_prefix(c + 1);
    }
    return false;
}

bool is_fuse(const MountEntry& e) { return e.fstype == "fuse" || e.fstype.starts_with("fuse."); }

std::optional<uid_t> fuse_owner(const MountEntry& e) {
    if (!is_fuse(e)) return std::nullopt;
    std::string_view list(e.super_options);
    while (!list.empty()) {
        auto c = list.find(',');
        auto opt = list.substr(0, c);
        if (opt.starts_with("user_id=")) {
            std::string digits(opt.substr(8));
            char* end = nullptr;
            unsigned long v = std::strtoul(digits.c_str(), &end, 10);
            if (digits.empty() || *end != '\0' || v > 0xFFFFFFFFul) return std::nullopt;
            return static_cast<uid_t>(v);
        }
        if (c == std::string_view::npos) break;
        list.remove_prefix(c + 1);
    }
    return std::nullopt;
}

unsigned count_fuse_mounts_of(uid_t uid) {
    std::string owner = "user_id=" + std::to_string(uid);
    auto table = mount_table();
    return static_cast<unsigned>(
        std::count_if(table.begin(), table.end(), [&](const auto& e) { return is_fuse(e) && has_option(e.super_options, owner); }));
}

int fd_mount_id(int fd) {
    auto text = read_file("/proc/self/fdinfo/" + std::to_string(fd));
    if (!text) fail("cannot read which mount an open file is on: " + errtext(text.error()));
    auto at = text->find("\nmnt_id:");
    if (at == std::string::npos) fail("cannot read which mount an open file is on: no mnt_id");
    return std::atoi(text->c_str() + at + 8);
}

std::expected<std::string, int> path_of(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::unexpected(errno);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string fd_path(int fd) {
    auto path = path_of(fd);
    if (!path) fail("cannot resolve an open file's path: " + errtext(path.error()));
    return *path;
}

std::expected<std::optional<MountEntry>, int> find_mount_rooted_at(int fd, const std::vector<MountEntry>& table) {
    int id = fd_mount_id(fd);
    auto path = path_of(fd);
    if (!path) return std::unexpected(path.error());
    for (const auto& e : table) {
        if (e.id == id && e.mountpoint == *path) return e;
    }
    return std::nullopt;
}

std::optional<MountEntry> mount_rooted_at(int fd, const std::vector<MountEntry>& table) {
    auto found = find_mount_rooted_at(fd, table);
    if (!found) fail("cannot resolve an open file's path: " + errtext(found.error()));
    return *found;
}

bool covered(const MountEntry& e, const std::vector<MountEntry>& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](const auto& o) { return o.parent == e.id && o.mountpoint == e.mountpoint; });
}

std::vector<MountEntry> stacked_beneath(const MountEntry& e, const std::vector<MountEntry>& table) {
    std::vector<MountEntry> stack;
    MountEntry top = e;
    // Bounded: a table read in pieces while it changes might show a cycle.
    while (stack.size() < table.size()) {
        auto below = std::find_if(table.begin(), table.end(), [&](const auto& o) {
            return o.id == top.parent && o.id != top.id && o.mountpoint == top.mountpoint;
        });
        if (below == table.end()) break;
        stack.push_back(*below);
        top = *below;
    }
    return stack;
}

namespace {

// Filesystems that hold users' files. Pseudo filesystems (proc, sys, cgroup, devices, security
// and tracing interfaces, ...) are left out: a mount over them would hide or forge what the
// system reads there. `local` marks those whose directory entries change only through calls on
// this machine, each of which holds the directory's lock and reports itself to inotify: on a
// network, cluster or stacked filesystem, or a FUSE mount, a lookup can move an entry (a mount
// point included) without either.
struct UsersFilesystem {
    unsigned long magic;
    bool local;
};
constexpr std::array<UsersFilesystem, 34> kUsersFilesystems = {{
    {0xEF53, true},       // ext2, ext3, ext4
    {0x9123683E, true},   // btrfs
    {0x58465342, true},   // xfs
    {0x01021994, true},   // tmpfs
    {0x858458F6, true},   // ramfs
    {0xF2F52010, true},   // f2fs
    {0x65735546, false},  // fuse
    {0x6969, false},      // nfs
    {0xFE534D42, false},  // smb2
    {0xFF534D42, false},  // cifs
    {0x00C36400, false},  // ceph
    {0x794C7630, false},  // overlayfs
    {0x2FC12FC1, true},   // zfs
    {0x3153464A, true},   // jfs
    {0x52654973, true},   // reiserfs
    {0x4D44, false},      // vfat, msdos
    {0x2011BAB0, false},  // exfat
    {0x5346544E, false},  // ntfs
    {0x4244, false},      // hfs
    {0x482B, false},      // hfsplus
    {0x15013346, false},  // udf
    {0x9660, false},      // iso9660
    {0xCA451A4E, true},   // bcachefs
    {0x3434, true},       // nilfs2
    {0x01161970, false},  // gfs2
    {0x7461636F, false},  // ocfs2
    {0x01021997, false},  // 9p
    {0x5346414F, false},  // afs
    {0xF15F, false},      // ecryptfs
    {0x24051905, false},  // ubifs
    {0x73717368, false},  // squashfs
    {0xE0F5E1E2, false},  // erofs
    {0x13661366, false},  // orangefs
    {0x0BD00BD0, false},  // lustre
}};

// The filesystem `fd` lies on, when it is one of these; the errno when it cannot be told.
std::expected<const UsersFilesystem*, int> users_filesystem(int fd) {
    struct statfs sf{};
    if (::fstatfs(fd, &sf) != 0) return std::unexpected(errno);
    auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
    auto found = std::find_if(kUsersFilesystems.begin(), kUsersFilesystems.end(), [&](const auto& f) { return f.magic == type; });
    return found == kUsersFilesystems.end() ? nullptr : &*found;
}

}  // namespace

bool names_change_only_here(int fd) {
    auto fs = users_filesystem(fd);
    return fs && *fs != nullptr && (*fs)->local;
}

bool user_may_mount_over(int fd) {
    auto fs = users_filesystem(fd);
    if (!fs) fail(fd_path(fd) + ": cannot tell its filesystem: " + errtext(fs.error()));
    if (*fs == nullptr) return false;
    // devtmpfs reports tmpfs's number: the mount table tells them apart.
    int id = fd_mount_id(fd);
    for (const auto& e : mount_table()) {
        if (e.id == id && e.fstype == "devtmpfs") return false;
    }
    // A tmpfs there (cgroup v1's, a container's /dev) is the system's all the same; /dev/shm
    // holds users' files.
    std::string path = fd_path(fd);
    auto under = [&](std::string_view top) {
        return path == top || (path.starts_with(top) && path[top.size()] == '/');
    };
    if (under("/dev/shm")) return true;
    return !under("/proc") && !under("/sys") && !under("/dev");
}

}  // namespace orvek_fusermount
