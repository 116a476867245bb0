/*
 * Checks single path components and builds S3 keys from them, remembering where the last component
 * starts so that it can be cut out again.
 */
#include "orvek_fs/metablock/path.hpp"

#include "orvek_base/text.hpp"

namespace orvek_fs::metablock::path {

std::expected<ValidName, error::InodeError> ValidName::parse_str(std::string_view name) {
    // Counts bytes, not characters: 255 pass and 256 fail. It comes first, so an overlong name
    // containing a slash is reported as too long.
    if (name.size() >= 256) return std::unexpected(error::InodeError::name_too_long(std::string(name)));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(error::InodeError::invalid_file_name(std::string(name)));
    return ValidName(name);
}

std::expected<ValidName, error::InodeError> ValidName::parse_os_str(std::string_view name) {
    if (!orvek_base::text::is_valid_utf8(name))
        return std::unexpected(error::InodeError::invalid_file_name(std::string(name)));
    return parse_str(name);
}

// Only a directory can have children: the key must be empty (the root) or end in a slash.
// Directory "b" under "a/" gives "a/b/" with name offset 2.
std::expected<ValidKey, ValidKeyError> ValidKey::new_child(ValidName name, stat::InodeKind kind) const {
    if (!key_.empty() && key_.back() != '/') return std::unexpected(ValidKeyError());
    std::string child = key_;
    child += name.as_str();
    if (kind == stat::InodeKind::Directory) child += '/';
    return ValidKey(std::move(child), key_.size());
}

// The offset moves by the prefix length, so name() stays the same.
ValidKey ValidKey::full_key(const s3::Prefix& prefix) const {
    return ValidKey(prefix.as_str() + key_, name_offset_ + prefix.as_str().size());
}

std::string_view ValidKey::name() const noexcept {
    std::string_view rest = std::string_view(key_).substr(name_offset_);
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return rest;
}

// Knows only the key's shape, so a symlink's key also counts as File.
stat::InodeKind ValidKey::kind() const noexcept {
    return key_.empty() || key_.back() == '/' ? stat::InodeKind::Directory : stat::InodeKind::File;
}

std::string S3Location::to_string() const {
    return path->prefix.as_str() + partial_key.as_str() + " (bucket: " + path->bucket.as_str() + ")";
}

}  // namespace orvek_fs::metablock::path
