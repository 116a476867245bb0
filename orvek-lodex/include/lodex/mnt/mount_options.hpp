#pragma once
// Kernel mount options: where each goes (kernel data string, mount(2) flag, or only the mount
// helper) and the texts the kernel and the helper are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lodex::mnt::mount_options {

class MountOption {
public:
    // In declaration order; the order is also the variant index.
    enum class Kind : std::uint8_t {
        FSName, Subtype, CUSTOM, AllowOther, AllowRoot, AutoUnmount, DefaultPermissions, Dev, NoDev,
        Suid, NoSuid, RO, RW, Exec, NoExec, Atime, NoAtime, DirSync, Sync, Async,
    };

    // An option without text (not FSName, Subtype or CUSTOM).
    MountOption(Kind kind) : kind_(kind) {}
    static MountOption fsname(std::string name) { return {Kind::FSName, std::move(name)}; }
    static MountOption subtype(std::string name) { return {Kind::Subtype, std::move(name)}; }
    static MountOption custom(std::string value) { return {Kind::CUSTOM, std::move(value)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; }
    bool has_text() const noexcept { return kind_ == Kind::FSName || kind_ == Kind::Subtype || kind_ == Kind::CUSTOM; }

    // Debugging form: the variant name, and for the text variants "(" the quoted text ")".
    std::string debug() const;

    friend bool operator==(const MountOption&, const MountOption&) = default;

private:
    MountOption(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

enum class MountOptionGroup : std::uint8_t { KernelOption, KernelFlag, Fusermount };

MountOptionGroup option_group(const MountOption& option) noexcept;
// "allow_other", "fsname=x", a CUSTOM text unchanged, ...
std::string option_to_string(const MountOption& option);
// The mount(2) flag bit of a KernelFlag option (0 for the others).
unsigned long option_flag(const MountOption& option) noexcept;
// Reads an option text back (unknown texts are CUSTOM).
MountOption option_from_string(std::string_view text);

bool contains(std::span<const MountOption> options, MountOption::Kind kind) noexcept;

// mount(2) inputs built from an option list.
// "fd=N,rootmode=40755,user_id=U,group_id=G" followed by every KernelOption text.
std::string mount_data(int fd, std::uint32_t rootmode, std::uint32_t uid, std::uint32_t gid,
                       std::span<const MountOption> options);
// MS_NODEV unless Dev, MS_NOSUID unless Suid, plus every KernelFlag bit.
unsigned long mount_flags(std::span<const MountOption> options) noexcept;
// The first FSName, else the first Subtype, else "/dev/fuse".
std::string mount_source(std::span<const MountOption> options);

}  // namespace lodex::mnt::mount_options

namespace lodex::mnt {
using mount_options::MountOption;
using mount_options::MountOptionGroup;
}  // namespace lodex::mnt

namespace lodex {
using mnt::MountOption;
}  // namespace lodex
