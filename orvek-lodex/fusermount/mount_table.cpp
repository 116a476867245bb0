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

std::string fd_path(int fd) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    if (n < 0) fail("cannot resolve an open file's path: " + errtext(errno));
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<MountEntry> mount_rooted_at(int fd, const std::vector<MountEntry>& table) {
    int id = fd_mount_id(fd);
    std::string path = fd_path(fd);
    for (const auto& e : table) {
        if (e.id == id && e.mountpoint == path) return e;
    }
    return std::nullopt;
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

bool user_may_mount_over(int fd) {
    // Filesystems that hold users' files. Pseudo filesystems (proc, sys, cgroup, devices,
    // security and tracing interfaces, ...) are left out: a mount over them would hide or
    // forge what the system reads there.
    static constexpr std::array<unsigned long, 34> kAllowed = {
        0xEF53,      // ext2, ext3, ext4
        0x9123683E,  // btrfs
        0x58465342,  // xfs
        0x01021994,  // tmpfs
        0x858458F6,  // ramfs
        0xF2F52010,  // f2fs
        0x65735546,  // fuse
        0x6969,      // nfs
        0xFE534D42,  // smb2
        0xFF534D42,  // cifs
        0x00C36400,  // ceph
        0x794C7630,  // overlayfs
        0x2FC12FC1,  // zfs
        0x3153464A,  // jfs
        0x52654973,  // reiserfs
        0x4D44,      // vfat, msdos
        0x2011BAB0,  // exfat
        0x5346544E,  // ntfs
        0x4244,      // hfs
        0x482B,      // hfsplus
        0x15013346,  // udf
        0x9660,      // iso9660
        0xCA451A4E,  // bcachefs
        0x3434,      // nilfs2
        0x01161970,  // gfs2
        0x7461636F,  // ocfs2
        0x01021997,  // 9p
        0x5346414F,  // afs
        0xF15F,      // ecryptfs
        0x24051905,  // ubifs
        0x73717368,  // squashfs
        0xE0F5E1E2,  // erofs
        0x13661366,  // orangefs
        0x0BD00BD0,  // lustre
    };
    struct statfs sf{};
    if (::fstatfs(fd, &sf) != 0) fail(fd_path(fd) + ": cannot tell its filesystem: " + errtext(errno));
    auto type = static_cast<unsigned long>(sf.f_type) & 0xFFFFFFFFul;
    if (std::find(kAllowed.begin(), kAllowed.end(), type) == kAllowed.end()) return false;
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
