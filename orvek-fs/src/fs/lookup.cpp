// Lookup and getattr: routed to the synthetic tree, the annotation tree or the inode layer.

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using annotation_ns::AnnNode;
using annotation_ns::is_annotation_ino;
using annotation_ns::kAnnotationRootIno;
using detail::kTarget;
using synthetic::is_synthetic_ino;

namespace {
// How long a ".." answer made up here stays valid. It has no lookup behind it that could supply a
// validity.
constexpr auto kRootDotdotTtl = std::chrono::seconds(60);
}

Entry S3Filesystem::entry_from(const metablock::Lookup& lookup) {
    return Entry{lookup.validity(), make_attr(lookup.information), kEntryGeneration};
}

// Built from the mount's configuration alone, with no inode lookup. share_with_group returns the
// mode and the group together, so the gid must come from its result and not from config.gid.
lodex::FileAttr S3Filesystem::config_dir_attr(std::uint64_t ino) const {
    auto [perm, gid] = config.share_with_group(config.dir_mode, config.gid);
    lodex::FileAttr attr;
    attr.ino = ino;
    attr.kind = lodex::FileType::Directory;
    attr.perm = static_cast<std::uint16_t>(perm);
    attr.nlink = 2;
    attr.uid = config.uid;
    attr.gid = gid;
    attr.blksize = 4096;
    return attr;
}

Entry S3Filesystem::root_dotdot_entry() const { return Entry{kRootDotdotTtl, config_dir_attr(1), kEntryGeneration}; }

// Changes the attributes only when open_preamble_write_size gives a size for the inode; otherwise
// they stay as the inode layer reported them.
asio::awaitable<void> S3Filesystem::apply_preamble_write_size(std::uint64_t ino, lodex::FileAttr& attr) {
    if (!agent_preamble) co_return;  // rewrites exist only with a preamble
    if (auto n = co_await open_preamble_write_size(ino)) {
        attr.size = *n;
        // Rounds up to whole 512-byte blocks: 1000 bytes give 1 + 1 = 2, and 1024 give 2 + 0.
        // Adding after the division keeps a size near the 64-bit limit from wrapping.
        attr.blocks = *n / 512 + (*n % 512 != 0 ? 1 : 0);
    }
}

// The first tree that knows the name answers: synthetic entries, then annotations, then the inode
// layer. With a synthetic tree attached, a name under a synthetic parent ends before the inode
// layer, found or not.
FsTask<Entry> S3Filesystem::lookup(std::uint64_t parent, std::string name) {
    ORVEK_TRACE(kTarget, fmt::format("fs:lookup with parent {} name {}", parent, orvek_base::text::quote(name)));
    if (synthetic) {
        // Only this search sees the lossy form of a name that is not UTF-8; the annotation tree
        // and the inode layer get the raw bytes.
        const bool valid = orvek_base::text::is_valid_utf8(name);
        const auto* found = synthetic->lookup(parent, valid ? std::string_view(name)
                                                            : std::string_view(orvek_base::text::utf8_lossy(name)));
        if (found) co_return entry_from(found->to_lookup());
        if (annotations) {
            // Must come before the synthetic parent test below: annotation inodes pass that one
            // too, and their names would end as nonexistent.
            if (is_annotation_ino(parent)) co_return co_await annotation_lookup(parent, std::move(name));
            if (name == "annot" && is_synthetic_ino(parent)) {
                const auto* dir = synthetic->get(parent);
                if (dir && dir->name == ".orvek") {
                    // Tells the annotation tree which directory its root hangs under before the
                    // root's entry is built.
                    annotations->set_root_parent(parent);
                    AnnNode root{AnnNode::Root{}};
                    co_return co_await annotation_entry(kAnnotationRootIno, std::move(root));
                }
            }
        }
        if (is_synthetic_ino(parent)) {
            if (name == "..") {
                if (const auto* dir = synthetic->get(parent)) {
                    // Inode 1 is answered from the configuration rather than looked up in the
                    // synthetic tree. A parent that tree does not hold falls through to the error
                    // below.
                    if (dir->parent == 1) co_return root_dotdot_entry();
                    if (const auto* up = synthetic->get(dir->parent)) co_return entry_from(up->to_lookup());
                }
            }
            co_return std::unexpected(detail::nonexistent(fmt::format("no such entry under synthetic dir {}", parent)));
        }
    }
    auto found = co_await metablock->lookup(parent, std::move(name));
    if (!found) {
        // Only a missing file becomes the nonexistent error, with its cause attached; other
        // failures keep their own conversion.
        if (found.error().kind() == metablock::InodeError::Kind::FileDoesNotExist)
            co_return std::unexpected(
                detail::nonexistent("file does not exist", orvek_base::share_error(std::move(found.error()))));
        co_return std::unexpected(Error::from(found.error()));
    }
    auto entry = entry_from(*found);
    co_await apply_preamble_write_size(found->ino(), entry.attr);
    co_return entry;
}

Duration S3Filesystem::absence_validity(std::uint64_t parent, std::string_view name) const {
    // Synthetic and annotation trees answer for themselves, every time.
    if (is_synthetic_ino(parent)) return Duration::zero();
    return metablock->absence_validity(parent, name);
}

FsTask<Attr> S3Filesystem::getattr(std::uint64_t ino) {
    ORVEK_TRACE(kTarget, fmt::format("fs:getattr with ino {}", ino));
    // Tested before asking whether a synthetic tree is attached, so without one these inodes give
    // ENOENT and never reach the inode layer.
    if (is_synthetic_ino(ino)) {
        if (is_annotation_ino(ino)) co_return co_await annotation_getattr(ino);
        if (synthetic) {
            if (const auto* found = synthetic->get(ino)) {
                auto lookup = found->to_lookup();
                co_return Attr{lookup.validity(), make_attr(lookup.information)};
            }
        }
        co_return std::unexpected(Error(ENOENT, fmt::format("synthetic inode {} not found", ino)));
    }
    auto found = co_await metablock->getattr(ino, false);
    if (!found) co_return std::unexpected(Error::from(found.error()));
    Attr attr{found->validity(), make_attr(found->information)};
    co_await apply_preamble_write_size(ino, attr.attr);
    co_return attr;
}

// Synthetic inodes and inodes without a location fail with the same error, so a caller cannot tell
// them apart by it.
FsTask<metablock::S3Location> S3Filesystem::object_location(std::uint64_t ino) {
    const auto no_object = [ino] {
        return Error::from(metablock::InodeError::operation_not_supported_on_synthetic_inode(ino));
    };
    if (is_synthetic_ino(ino)) co_return std::unexpected(no_object());
    auto found = co_await metablock->getattr(ino, false);
    if (!found) co_return std::unexpected(Error::from(found.error()));
    if (!found->location) co_return std::unexpected(no_object());
    co_return std::move(*found->location);
}

}  // namespace orvek_fs::fs
