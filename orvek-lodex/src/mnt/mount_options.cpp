/*
 * Translates mount options between their text form, the flag bits of mount(2) and its data string.
 * One table, indexed by option kind, supplies the text, group and flag that the functions look up.
 * The group decides the route: kernel flags are combined by mount_flags, kernel options are
 * appended by mount_data, and Fusermount entries reach neither, though mount_source reads the name
 * and subtype among them.
 */
#include "lodex/mnt/mount_options.hpp"

#include <sys/mount.h>

#include <array>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace lodex::mnt::mount_options {

using Kind = MountOption::Kind;

namespace {

struct Info {
    std::string_view name;  // debugging name
    std::string_view text;  // option text (prefix for the text variants)
    MountOptionGroup group;
    // Zero for entries that set no bit, including those that merely name the default, such as rw
    // or exec.
    unsigned long flag;
};

// Row order must match the order of the Kind enumerators, since info indexes by the enumerator's
// value and option_from_string casts a row index back to a Kind.
constexpr std::array<Info, 20> kInfo{{
    {"FSName", "fsname=", MountOptionGroup::Fusermount, 0},
    {"Subtype", "subtype=", MountOptionGroup::Fusermount, 0},
    {"CUSTOM", "", MountOptionGroup::KernelOption, 0},
    {"AllowOther", "allow_other", MountOptionGroup::KernelOption, 0},
    // The session itself limits access to root and the owner.
    {"AllowRoot", "allow_other", MountOptionGroup::KernelOption, 0},
    {"AutoUnmount", "auto_unmount", MountOptionGroup::Fusermount, 0},
    {"DefaultPermissions", "default_permissions", MountOptionGroup::KernelOption, 0},
    {"Dev", "dev", MountOptionGroup::KernelFlag, 0},
    {"NoDev", "nodev", MountOptionGroup::KernelFlag, MS_NODEV},
    {"Suid", "suid", MountOptionGroup::KernelFlag, 0},
    {"NoSuid", "nosuid", MountOptionGroup::KernelFlag, MS_NOSUID},
    {"RO", "ro", MountOptionGroup::KernelFlag, MS_RDONLY},
    {"RW", "rw", MountOptionGroup::KernelFlag, 0},
    {"Exec", "exec", MountOptionGroup::KernelFlag, 0},
    {"NoExec", "noexec", MountOptionGroup::KernelFlag, MS_NOEXEC},
    {"Atime", "atime", MountOptionGroup::KernelFlag, 0},
    {"NoAtime", "noatime", MountOptionGroup::KernelFlag, MS_NOATIME},
    {"DirSync", "dirsync", MountOptionGroup::KernelFlag, MS_DIRSYNC},
    {"Sync", "sync", MountOptionGroup::KernelFlag, MS_SYNCHRONOUS},
    {"Async", "async", MountOptionGroup::KernelFlag, 0},
}};

const Info& info(Kind k) noexcept { return kInfo[static_cast<std::size_t>(k)]; }

}  // namespace

std::string MountOption::debug() const {
    auto name = info(kind_).name;
    if (!has_text()) return std::string(name);
    return fmt::format("{}({})", name, orvek_base::text::quote(text_));
}

MountOptionGroup option_group(const MountOption& option) noexcept { return info(option.kind()).group; }

std::string option_to_string(const MountOption& option) {
    if (option.has_text()) return fmt::format("{}{}", info(option.kind()).text, option.text());
    return std::string(info(option.kind()).text);
}

unsigned long option_flag(const MountOption& option) noexcept { return info(option.kind()).flag; }

// Never fails: unknown text becomes a custom option holding the whole string. "fsname=disk" yields
// the name "disk", and a bare "fsname=" yields an empty one.
MountOption option_from_string(std::string_view text) {
    if (text.starts_with("fsname=")) return MountOption::fsname(std::string(text.substr(7)));
    if (text.starts_with("subtype=")) return MountOption::subtype(std::string(text.substr(8)));
    for (std::size_t i = 0; i < kInfo.size(); ++i) {
        auto k = static_cast<Kind>(i);
        // These rows cannot be matched by plain text: two carry a value, CUSTOM has empty text,
        // and AllowRoot shares "allow_other" with AllowOther.
        if (k == Kind::FSName || k == Kind::Subtype || k == Kind::CUSTOM || k == Kind::AllowRoot) continue;
        if (kInfo[i].text == text) return MountOption(k);
    }
    return MountOption::custom(std::string(text));
}

bool contains(std::span<const MountOption> options, Kind kind) noexcept {
    for (const auto& o : options)
        if (o.kind() == kind) return true;
    return false;
}

// The mode is printed in octal. A directory with mode 0755, fd 5 and ids 1000 plus AllowOther
// gives "fd=5,rootmode=40755,user_id=1000,group_id=1000,allow_other".
std::string mount_data(int fd, std::uint32_t rootmode, std::uint32_t uid, std::uint32_t gid,
                       std::span<const MountOption> options) {
    auto data = fmt::format("fd={},rootmode={:o},user_id={},group_id={}", fd, rootmode, uid, gid);
    for (const auto& o : options) {
        if (option_group(o) == MountOptionGroup::KernelOption) {
            data += ',';
            data += option_to_string(o);
        }
    }
    return data;
}

unsigned long mount_flags(std::span<const MountOption> options) noexcept {
    unsigned long flags = 0;
    // Device files and set-uid bits are off unless asked for, so an empty list gives MS_NODEV |
    // MS_NOSUID. If both Dev and NoDev are present, NoDev wins, because the loop below only adds
    // bits.
    if (!contains(options, Kind::Dev)) flags |= MS_NODEV;
    if (!contains(options, Kind::Suid)) flags |= MS_NOSUID;
    for (const auto& o : options)
        if (option_group(o) == MountOptionGroup::KernelFlag) flags |= option_flag(o);
    return flags;
}

// An FSName anywhere in the list beats a Subtype, even an earlier one; among equals the first
// counts.
std::string mount_source(std::span<const MountOption> options) {
    for (const auto& o : options)
        if (o.kind() == Kind::FSName) return o.text();
    for (const auto& o : options)
        if (o.kind() == Kind::Subtype) return o.text();
    return "/dev/fuse";
}

}  // namespace lodex::mnt::mount_options
