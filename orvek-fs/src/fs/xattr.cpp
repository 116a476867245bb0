// Extended attributes (kept by the inode layer as object metadata) and filesystem statistics
// (from the bucket's published capacity).
//
// POSIX ACLs are not supported: their two names are refused with EOPNOTSUPP, and never stored
// as metadata. A tool that preserves modes (cp -p, mv across filesystems, sed -i) sets a mode
// through the access ACL first and falls back to chmod only on that answer; told that the ACL
// was stored, it would leave the file at the mode it was created with. What an earlier version
// stored under these names is neither served nor listed.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using synthetic::is_synthetic_ino;

namespace {

constexpr std::uint64_t kUnknownCount = (std::uint64_t{1} << 54) - 1;
constexpr std::uint32_t kBlockSize = 512;

std::uint64_t blocks_of(std::uint64_t bytes) { return bytes / kBlockSize + (bytes % kBlockSize != 0 ? 1 : 0); }

bool is_posix_acl(std::string_view name) {
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// An expected answer (every preserving copy asks): logged at debug.
Error acls_not_supported() { return Error(EOPNOTSUPP, "POSIX ACLs are not supported", orvek_base::log::Level::Debug); }

// The size protocol of getxattr and listxattr: size 0 asks how large the answer is.
FsResult<XattrReply> sized_reply(std::vector<std::uint8_t> data, std::uint32_t size, const char* too_large) {
    if (size == 0) return XattrReply{XattrReply::Size{static_cast<std::uint32_t>(data.size())}};
    if (data.size() > size) return std::unexpected(Error(ERANGE, too_large));
    return XattrReply{std::move(data)};
}

}  // namespace

FsTask<XattrReply> S3Filesystem::getxattr(std::uint64_t ino, std::string name, std::uint32_t size) {
    ORVEK_TRACE(kTarget, fmt::format("fs:getxattr with ino {} name {} size {}", ino, orvek_base::text::quote(name), size));
    if (is_synthetic_ino(ino)) co_return std::unexpected(Error(ENODATA, "synthetic inode has no xattrs"));
    if (is_posix_acl(name)) co_return std::unexpected(Error(ENODATA, "xattr not found"));
    auto value = co_await metablock->getxattr(ino, std::move(name));
    if (!value) co_return std::unexpected(Error::from(value.error()));
    if (!*value) co_return std::unexpected(Error(ENODATA, "xattr not found"));
    co_return sized_reply(std::move(**value), size, "xattr value too large for buffer");
}

FsTask<XattrReply> S3Filesystem::listxattr(std::uint64_t ino, std::uint32_t size) {
    ORVEK_TRACE(kTarget, fmt::format("fs:listxattr with ino {} size {}", ino, size));
    if (is_synthetic_ino(ino)) {
        if (size == 0) co_return XattrReply{XattrReply::Size{0}};
        co_return XattrReply{std::vector<std::uint8_t>{}};
    }
    auto names = co_await metablock->listxattr(ino);
    if (!names) co_return std::unexpected(Error::from(names.error()));
    std::vector<std::uint8_t> list;
    for (const auto& n : *names) {
        if (is_posix_acl(n)) continue;
        list.insert(list.end(), n.begin(), n.end());
        list.push_back(0);
    }
    co_return sized_reply(std::move(list), size, "xattr list too large for buffer");
}

FsTask<void> S3Filesystem::setxattr(std::uint64_t ino, std::string name, std::vector<std::uint8_t> value,
                                    std::int32_t flags) {
    ORVEK_TRACE(kTarget,
                fmt::format("fs:setxattr with ino {} name {} flags {}", ino, orvek_base::text::quote(name), flags));
    if (auto r = reject_if_synthetic({ino}); !r) co_return std::unexpected(std::move(r.error()));
    if (is_posix_acl(name)) co_return std::unexpected(acls_not_supported());
    auto r = co_await metablock->setxattr(ino, std::move(name), std::move(value), flags);
    if (!r) co_return std::unexpected(Error::from(r.error()));
    co_return FsResult<void>{};
}

FsTask<void> S3Filesystem::removexattr(std::uint64_t ino, std::string name) {
    ORVEK_TRACE(kTarget, fmt::format("fs:removexattr with ino {} name {}", ino, orvek_base::text::quote(name)));
    if (auto r = reject_if_synthetic({ino}); !r) co_return std::unexpected(std::move(r.error()));
    if (is_posix_acl(name)) co_return std::unexpected(acls_not_supported());
    auto r = co_await metablock->removexattr(ino, std::move(name));
    if (!r) co_return std::unexpected(Error::from(r.error()));
    co_return FsResult<void>{};
}

asio::awaitable<StatFs> S3Filesystem::statfs(std::uint64_t ino) {
    ORVEK_TRACE(kTarget, fmt::format("fs:statfs with ino {}", ino));
    StatFs out;
    out.total_blocks = out.free_blocks = out.available_blocks = kUnknownCount;
    out.total_inodes = out.free_inodes = kUnknownCount;
    out.block_size = kBlockSize;
    out.maximum_name_length = 255;
    out.fragment_size = 0;
    if (auto capacity = co_await metablock->bucket_capacity()) {
        const auto [total, free] = *capacity;
        out.total_blocks = blocks_of(total);
        out.free_blocks = out.available_blocks = blocks_of(std::min(free, total));
    }
    co_return out;
}

}  // namespace orvek_fs::fs
