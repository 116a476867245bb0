#pragma once
// Keys and names of inodes: ValidKey (relative to the mount prefix), ValidName (one checked
// path component from the kernel) and S3Location (a key with the mount's bucket path).

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/stat.hpp"
#include "orvek_fs/s3/path.hpp"

namespace orvek_fs::metablock::path {

class ValidKeyError final : public orvek_base::DynError {
public:
    std::string to_string() const override { return "parent key is not a directory"; }
    std::string debug_string() const override { return "NotADirectory"; }
};

// One path component that passed the name rule. A view: it lives no longer than the request
// that carried the name.
class ValidName {
public:
    // 256 bytes or more: NameTooLong; "", ".", "..", or holding "/" or NUL: InvalidFileName.
    static std::expected<ValidName, error::InodeError> parse_str(std::string_view name);
    // As parse_str for a name in the system's byte form, which must first be valid UTF-8.
    static std::expected<ValidName, error::InodeError> parse_os_str(std::string_view name);
    std::string_view as_str() const noexcept { return name_; }

private:
    explicit ValidName(std::string_view n) : name_(n) {}
    std::string_view name_;
};

// A directory's key ends with "/", the root's key is empty; the first `name_offset` bytes are
// the parent directory's key.
class ValidKey {
public:
    static ValidKey root() { return ValidKey(); }
    std::expected<ValidKey, ValidKeyError> new_child(ValidName name, stat::InodeKind kind) const;
    // The object key in the bucket: the prefix followed by this key.
    ValidKey full_key(const s3::Prefix& prefix) const;
    // The last component without a trailing "/"; empty for the root.
    std::string_view name() const noexcept;
    // Directory when empty or ending with "/", else File (links and special files look like files).
    stat::InodeKind kind() const noexcept;

    const std::string& as_str() const noexcept { return key_; }
    std::size_t name_offset() const noexcept { return name_offset_; }
    operator std::string_view() const noexcept { return key_; }  // NOLINT: reads as its key
    std::string into_string() && noexcept { return std::move(key_); }
    friend bool operator==(const ValidKey&, const ValidKey&) = default;

private:
    ValidKey() = default;
    ValidKey(std::string key, std::size_t name_offset) : key_(std::move(key)), name_offset_(name_offset) {}
    std::string key_;
    std::size_t name_offset_ = 0;
};

// Where an inode's object lives: the mount's shared bucket path and the key under its prefix.
struct S3Location {
    s3::SharedS3Path path;
    ValidKey partial_key;

    S3Location(s3::SharedS3Path p, ValidKey k) : path(std::move(p)), partial_key(std::move(k)) {}
    const std::string& bucket_name() const noexcept { return path->bucket.as_str(); }
    ValidKey full_key() const { return partial_key.full_key(path->prefix); }
    std::string_view name() const noexcept { return partial_key.name(); }
    // "<prefix><key> (bucket: <bucket>)"
    std::string to_string() const;
    friend bool operator==(const S3Location& a, const S3Location& b) {
        return a.partial_key == b.partial_key && (a.path == b.path || *a.path == *b.path);
    }
};

}  // namespace orvek_fs::metablock::path

namespace orvek_fs::metablock {
using path::S3Location;
using path::ValidKey;
using path::ValidKeyError;
using path::ValidName;
}  // namespace orvek_fs::metablock

template <>
struct fmt::formatter<orvek_fs::metablock::path::ValidKey> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::path::ValidKey& k, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(k.as_str(), ctx);
    }
};
template <>
struct fmt::formatter<orvek_fs::metablock::path::S3Location> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::path::S3Location& l, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(l.to_string(), ctx);
    }
};
