/*
 * Gives access to the S3 location of a looked-up inode, failing where it has none, and settles
 * which kind a lookup reports.
 */
#include "orvek_fs/metablock/lookup.hpp"

namespace orvek_fs::metablock::lookup {

std::expected<path::S3Location, error::InodeError> Lookup::s3_location() const {
    if (!location) return std::unexpected(error::InodeError::operation_not_supported_on_synthetic_inode(ino()));
    return *location;
}

// For a Lookup that is being given up: the location is moved out instead of copied.
std::expected<path::S3Location, error::InodeError> Lookup::try_into_s3_location() && {
    if (!location) return std::unexpected(error::InodeError::operation_not_supported_on_synthetic_inode(ino()));
    return std::move(*location);
}

// An explicit kind wins, then a recorded symlink, fifo or socket. A recorded file or directory is
// passed over and the key decides.
stat::InodeKind looked_up_kind(std::optional<stat::InodeKind> explicit_kind, std::optional<stat::InodeKind> recorded,
                               std::string_view key) noexcept {
    using stat::InodeKind;
    if (explicit_kind) return *explicit_kind;
    if (recorded && (*recorded == InodeKind::Symlink || *recorded == InodeKind::Fifo || *recorded == InodeKind::Socket))
        return *recorded;
    return kind_from_key(key);
}

}  // namespace orvek_fs::metablock::lookup
