#pragma once
// What the inode layer knows about one inode's attributes, and the one definition of how those
// attributes live in an object's user metadata in the bucket.
//
// Keys: "orvek-mode" (octal), "orvek-mode-explicit" ("1"), "orvek-uid", "orvek-gid" (decimal),
// "orvek-mtime", "orvek-atime" (signed nanoseconds since the epoch), "orvek-type",
// "orvek-symlink-target", "orvek-symlink-size", and "xattr-" + base64url(name) -> base64url(value).
// Malformed values never fail a read: they are ignored and the field keeps its value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "orvek_base/time_fmt.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::metablock::stat {

using Duration = std::chrono::nanoseconds;
using Metadata = std::map<std::string, std::string>;
using XattrValue = std::vector<std::uint8_t>;
using RestoreStatus = orvek_client::object_client::RestoreStatus;

inline constexpr std::string_view kModeKey = "orvek-mode";
inline constexpr std::string_view kModeExplicitKey = "orvek-mode-explicit";
inline constexpr std::string_view kUidKey = "orvek-uid";
inline constexpr std::string_view kGidKey = "orvek-gid";
inline constexpr std::string_view kMtimeKey = "orvek-mtime";
inline constexpr std::string_view kAtimeKey = "orvek-atime";
inline constexpr std::string_view kTypeKey = "orvek-type";
inline constexpr std::string_view kSymlinkTargetKey = "orvek-symlink-target";
inline constexpr std::string_view kSymlinkSizeKey = "orvek-symlink-size";
inline constexpr std::string_view kSessionIdKey = "orvek-session-id";
inline constexpr std::string_view kXattrPrefix = "xattr-";
inline constexpr std::string_view kS3MetaView = "user.s3.meta.";
inline constexpr std::string_view kS3TagsView = "user.s3.tags.";

// A UTC instant with nanosecond resolution over the years -9999 to 9999 (wider than a 64-bit
// count of nanoseconds).
class UtcDateTime {
public:
    static constexpr std::int64_t kMinSeconds = -377'705'116'800;  // -9999-01-01T00:00:00Z
    static constexpr std::int64_t kMaxSeconds = 253'402'300'799;   // 9999-12-31T23:59:59Z

    constexpr UtcDateTime() = default;  // the epoch
    UtcDateTime(orvek_base::time_fmt::SysNanos t);  // NOLINT: every store time converts
    static UtcDateTime from_unix(std::int64_t seconds, std::uint32_t nanos);
    // Absent outside the years -9999 to 9999.
    static std::optional<UtcDateTime> from_unix_nanos(__int128 nanos);

    std::int64_t unix_seconds() const noexcept { return secs_; }
    std::uint32_t subsec_nanos() const noexcept { return nanos_; }
    __int128 unix_nanos() const noexcept { return static_cast<__int128>(secs_) * 1'000'000'000 + nanos_; }
    // RFC 3339 with nine fractional digits.
    std::string to_rfc3339() const;

    friend constexpr auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;

private:
    std::int64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

enum class InodeKind : std::uint8_t { File = 0, Directory = 1, Symlink = 2, Fifo = 3, Socket = 4 };

// Metric label: "file", "directory", "symlink", "fifo", "socket".
std::string_view as_str(InodeKind kind) noexcept;
// The file-type bits (S_IFREG, ...) the kernel is told.
mode_t file_type_bits(InodeKind kind) noexcept;

// An explicit owner given when a node is created on behalf of a user.
struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    // ("orvek-uid", uid) and ("orvek-gid", gid).
    std::vector<std::pair<std::string, std::string>> metadata() const;
    friend bool operator==(const Owner&, const Owner&) = default;
};

struct InodeStat {
    Expiry expiry{orvek_base::MonoTime{}};
    // Object size; target length of a symbolic link; 0 for directories and special files.
    std::uint64_t size = 0;
    UtcDateTime mtime;
    UtcDateTime ctime;
    UtcDateTime atime;
    // Tag of the object version described (files read from the store).
    std::optional<std::string> etag;
    // False for an archived object that must be restored first.
    bool is_readable = true;
    std::map<std::string, XattrValue> xattrs;
    // Absent: the configured default mode applies.
    std::optional<std::uint32_t> mode;
    // Set by an explicit attribute change; reported unchanged even with a shared group.
    bool mode_explicit = false;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    // Bytes the preamble overlay adds to the reported size.
    std::uint64_t overlay_extra = 0;
    // The Content-Type of the version `etag` names, once known (`content_type_known`; a listing
    // does not tell it): a rewrite of the object keeps it. Absent while known: the object has
    // none of its own, and the store's default applies.
    std::optional<std::string> content_type;
    bool content_type_known = false;

    static InodeStat for_file(std::uint64_t size, UtcDateTime time, std::optional<std::string> etag,
                              std::optional<std::string> storage_class, std::optional<RestoreStatus> restore_status,
                              Duration validity);
    static InodeStat for_directory(UtcDateTime time, Duration validity);
    static InodeStat for_symlink(std::uint64_t size, UtcDateTime time, Duration validity);
    static InodeStat for_special(std::uint32_t mode, UtcDateTime time, Duration validity);

    void update_validity(Duration validity) { expiry = Expiry::from_now(validity); }
    bool is_valid() const { return !expiry.is_expired(); }
    void set_owner(const std::optional<Owner>& owner) {
        if (owner) {
            uid = owner->uid;
            gid = owner->gid;
        }
    }
    // Bytes of user metadata the three writers below would produce (the xattr limit check).
    std::uint64_t estimated_s3_metadata_size() const;

    void populate_permissions_from_metadata(const Metadata& metadata);
    void populate_times_from_metadata(const Metadata& metadata);
    void populate_xattrs_from_metadata(const Metadata& metadata);
    // Shows user metadata as "user.s3.meta.<key>" and tags as "user.s3.tags.<key>".
    void populate_s3_user_attrs(const std::optional<Metadata>& user_metadata, const std::optional<Metadata>& tags);

    Metadata permissions_to_metadata() const;
    Metadata times_to_metadata() const;
    // Every attribute except the "user.s3.meta." and "user.s3.tags." views.
    Metadata xattrs_to_metadata() const;
    // The user metadata of the version described that no attribute writes (other clients'
    // keys, the session stamp), as its "user.s3.meta." views show it.
    Metadata other_metadata() const;
};

// True for a user-metadata key written from an inode's attributes (any case): the keys above
// and every "xattr-" key. Every other key belongs to someone else.
bool is_attribute_key(std::string_view key);

// Whether an object in `storage_class` with `restore_status` can be read now.
bool is_readable(const std::optional<std::string>& storage_class, const std::optional<RestoreStatus>& restore_status);

}  // namespace orvek_fs::metablock::stat

namespace orvek_fs::metablock {
using stat::InodeKind;
using stat::InodeStat;
using stat::Owner;
using stat::UtcDateTime;
}  // namespace orvek_fs::metablock

// Diagnostic forms, for log records only.
template <>
struct fmt::formatter<orvek_fs::metablock::stat::UtcDateTime> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::stat::UtcDateTime& t, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
    }
};
template <>
struct fmt::formatter<orvek_fs::metablock::stat::InodeKind> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(orvek_fs::metablock::stat::InodeKind k, fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<orvek_fs::metablock::stat::Owner> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::stat::Owner& o, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Owner {{ uid: {}, gid: {} }}", o.uid, o.gid);
    }
};
template <>
struct fmt::formatter<orvek_fs::metablock::expiry::Expiry> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::expiry::Expiry& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.debug_string(), ctx);
    }
};
template <>
struct fmt::formatter<orvek_fs::metablock::stat::InodeStat> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::metablock::stat::InodeStat& s, fmt::format_context& ctx) const;
};
