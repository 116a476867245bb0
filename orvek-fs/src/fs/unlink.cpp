// Unlink: notes under the annotation tree, a refusal in the synthetic tree, and otherwise the
// inode layer's removal, after open readers of the file got a source that outlives its name.

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;

FsTask<void> S3Filesystem::unlink(std::uint64_t parent, std::string name) {
    ORVEK_TRACE(kTarget, fmt::format("fs:unlink with parent {} name {}", parent, orvek_base::text::quote(name)));
    if (annotation_ns::is_annotation_ino(parent)) co_return co_await annotation_unlink(parent, std::move(name));
    if (auto r = reject_if_synthetic({parent}); !r) co_return std::unexpected(std::move(r.error()));
    auto victim = co_await lookup_for_open_readers(parent, name);
    if (!victim) {
        auto removed = co_await metablock->unlink(parent, std::move(name), false);
        if (!removed) co_return std::unexpected(Error::from(removed.error()));
        co_return FsResult<void>{};
    }
    const auto ino = victim->ino();
    auto result = co_await unlink_keeping_readers(parent, std::move(name), std::move(*victim));
    co_await metablock->forget(ino, 1);
    co_return result;
}

}  // namespace orvek_fs::fs
