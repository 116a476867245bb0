#pragma once
// What every inode-answering operation of the inode layer returns.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "orvek_base/text.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/metablock/stat.hpp"

namespace orvek_fs::metablock::lookup {

using Duration = std::chrono::nanoseconds;

struct InodeInformation {
    std::uint64_t ino = 0;
    stat::InodeStat stat;
    stat::InodeKind kind = stat::InodeKind::File;

    InodeInformation() = default;
    InodeInformation(std::uint64_t i, stat::InodeStat s, stat::InodeKind k) : ino(i), stat(std::move(s)), kind(k) {}
    // Time left until the stat expires; zero once passed. The kernel's entry and attribute timeout.
    Duration validity() const { return stat.expiry.remaining_ttl(); }
};

struct Lookup {
    InodeInformation information;
    // Absent for inodes without an object of their own (synthetic and annotation entries).
    std::optional<path::S3Location> location;

    Lookup() = default;
    Lookup(std::uint64_t ino, stat::InodeStat stat, stat::InodeKind kind, std::optional<path::S3Location> loc)
        : information(ino, std::move(stat), kind), location(std::move(loc)) {}
    Lookup(InodeInformation info, std::optional<path::S3Location> loc)
        : information(std::move(info)), location(std::move(loc)) {}
    static Lookup new_from_info_and_loc(InodeInformation info, std::optional<path::S3Location> loc) {
        return Lookup(std::move(info), std::move(loc));
    }

    std::uint64_t ino() const noexcept { return information.ino; }
    const stat::InodeStat& stat() const noexcept { return information.stat; }
    stat::InodeKind kind() const noexcept { return information.kind; }
    Duration validity() const { return information.validity(); }
    // The location, or OperationNotSupportedOnSyntheticInode when there is none.
    std::expected<path::S3Location, error::InodeError> s3_location() const;
    std::expected<path::S3Location, error::InodeError> try_into_s3_location() &&;
    // Drops the location.
    operator InodeInformation() const& { return information; }  // NOLINT
    operator InodeInformation() && { return std::move(information); }  // NOLINT
};

// The kind a key alone implies: Directory for the root (empty) and keys ending in "/".
inline stat::InodeKind kind_from_key(std::string_view key) noexcept {
    return key.empty() || key.back() == '/' ? stat::InodeKind::Directory : stat::InodeKind::File;
}

// The kind of a looked-up inode: an explicit kind; else a link or special kind recorded in
// its state (`recorded`, absent when the state could not be read); else what its key implies.
stat::InodeKind looked_up_kind(std::optional<stat::InodeKind> explicit_kind, std::optional<stat::InodeKind> recorded,
                               std::string_view key) noexcept;

}  // namespace orvek_fs::metablock::lookup

namespace orvek_fs::metablock {
using lookup::InodeInformation;
using lookup::Lookup;
}  // namespace orvek_fs::metablock

template <>
struct fmt::formatter<orvek_fs::metablock::lookup::InodeInformation> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::lookup::InodeInformation& i, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "InodeInformation {{ ino: {}, stat: {}, kind: {} }}", i.ino, i.stat, i.kind);
    }
};
template <>
struct fmt::formatter<orvek_fs::metablock::lookup::Lookup> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::lookup::Lookup& l, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Lookup {{ information: {}, location: {} }}", l.information,
                              l.location ? l.location->to_string() : std::string(orvek_base::text::kAbsent));
    }
};
