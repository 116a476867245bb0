// File size changes: growth by writes, truncation of a file being written, and truncation of
// a file that exists only in the store (rewritten there without reading it through here).

#include <algorithm>
#include <vector>

#include "orvek_base/log.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace oc = orvek_client::object_client;

namespace {

// Zero fill of a growth goes up in pieces of this size, from one buffer.
constexpr std::uint64_t kZeroPiece = 8 * 1024 * 1024;
// Parts a growth may need; the store's limit is one above, which the existing bytes take.
constexpr std::uint64_t kMaxZeroParts = 9'999;

// The keys a rewrite of the file writes from its attributes, with the new times; merged into
// what the object holds (metadata_for_rewrite).
oc::Metadata rewrite_metadata(const InodeStat& stat) {
    oc::Metadata m = stat.xattrs_to_metadata();
    m.merge(stat.permissions_to_metadata());
    m.merge(stat.times_to_metadata());
    return m;
}

}  // namespace

Task<std::uint64_t> Superblock::extend_file_size(std::uint64_t ino, std::uint64_t end) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto locked = inode->get_mut_inode_state();
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    InodeState& st = **locked;
    if (st.write_status != WriteStatus::LocalOpenForWriting && st.write_status != WriteStatus::PendingRename) {
        ORVEK_DEBUG(kTarget, "Error trying to increase file size on write", {{"inode", ino}});
        co_return std::unexpected(inode_error(InodeError::Kind::InodeInvalidWriteStatus, *inode));
    }
    const auto now = utc_now();
    st.stat.size = std::max(st.stat.size, end);
    st.stat.mtime = now;
    st.stat.ctime = now;
    co_return st.stat.size;
}

Task<Lookup> Superblock::set_file_size(std::uint64_t ino, std::uint64_t new_size) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto locked = inode->get_mut_inode_state();
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    InodeState& st = **locked;
    if (st.write_status != WriteStatus::LocalOpenForWriting)
        co_return std::unexpected(inode_error(InodeError::Kind::SetAttrNotPermittedOnRemoteInode, *inode));
    const auto now = utc_now();
    st.stat.update_validity(inner_->cache_config().file_ttl);
    st.stat.size = new_size;
    st.stat.mtime = now;
    st.stat.ctime = now;
    co_return LookedUpInode(*inode, st.stat, inner_->s3_path, st.write_status, st.kind_data.kind()).to_lookup();
}

Task<Lookup> Superblock::truncate_to(std::uint64_t ino, std::uint64_t new_size, std::optional<std::string>* from) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    orvek_base::log::record_name(inode->name());
    if (inode->is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::IsDirectory, *inode));
    if (auto w = co_await inner->wait_for_pending_upload(*inode); !w) co_return std::unexpected(std::move(w.error()));

    std::uint64_t current_size = 0;
    oc::Metadata metadata;
    const auto now = utc_now();
    // Held while the store is rewritten; see AwaitedVersion::Awaits::resize.
    struct Resizing {
        std::optional<Inode> inode;
        ~Resizing() {
            if (!inode) return;
            if (auto st = inode->get_mut_inode_state()) (**st).awaited.end_resize();
        }
    } resizing;
    {
        auto st = inode->get_mut_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        if ((**st).write_status != WriteStatus::Remote || (**st).awaited.resizing())
            co_return std::unexpected(inode_error(InodeError::Kind::InodeInvalidWriteStatus, *inode));
        current_size = (**st).stat.size;
        if (from) *from = (**st).stat.etag;
        if (new_size != current_size) {
            InodeStat copy = (**st).stat;
            copy.mtime = now;
            copy.ctime = now;
            metadata = rewrite_metadata(copy);
            (**st).awaited.start_resize();
            resizing.inode = *inode;
        }
    }
    const auto& cfg = inner->cache_config();
    if (new_size == current_size) {
        // Nothing to rewrite but the times, which a local disk moves all the same: stored as a
        // change of attributes stores them, or the next look at the store would take them back.
        InodeStat moved;
        {
            auto st = inode->get_mut_inode_state();
            if (!st) co_return std::unexpected(std::move(st.error()));
            (**st).stat.mtime = now;
            (**st).stat.ctime = now;
            (**st).stat.update_validity(cfg.file_ttl);
            moved = (**st).stat;
        }
        auto synced = co_await inner->sync_metadata_to_backend(*inode, moved, true);
        if (!synced) co_return std::unexpected(std::move(synced.error()));
        auto st = inode->get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        co_return inner->file_lookup(*inode, (**st).stat);
    }

    const auto too_large = [&](std::uint64_t from_size) {
        if (new_size <= from_size) return false;
        return (new_size - from_size + kZeroPiece - 1) / kZeroPiece > kMaxZeroParts;
    };
    if (too_large(current_size)) co_return std::unexpected(InodeError::file_too_large(new_size, inode->err()));
    const std::string bucket = inner->bucket();
    const std::string key = inner->full_key_for_inode(*inode);
    auto rewrite = co_await inner->metadata_for_rewrite(key, std::move(metadata));
    if (!rewrite) co_return std::unexpected(std::move(rewrite.error()));
    // The bytes kept and the metadata merged in are those of the version the HEAD named, and
    // the rewrite is made only while that version is the object: another writer's version
    // never gets this one's metadata.
    if (rewrite->size) current_size = *rewrite->size;
    if (from) {
        if (rewrite->etag) *from = rewrite->etag->as_str();
        else from->reset();
    }
    if (too_large(current_size)) co_return std::unexpected(InodeError::file_too_large(new_size, inode->err()));
    oc::Headers headers;
    if (rewrite->content_type) headers.emplace_back("content-type", *rewrite->content_type);
    DirChangeGuard change(*inner, inode->parent());
    std::optional<oc::PutObjectResult> result;
    if (new_size == 0) {
        oc::PutObjectSingleParams params;
        params.object_metadata = std::move(rewrite->metadata);
        params.custom_headers = std::move(headers);
        params.if_match = rewrite->etag;
        auto put = co_await inner->client->put_object_single(bucket, key, std::move(params), orvek_base::Bytes());
        if (!put) co_return std::unexpected(InodeError::client_error(put.error(), "PutObjectSingle failed for truncate", bucket, key));
        result = std::move(*put);
    } else if (new_size <= current_size) {
        oc::PutObjectParams params;
        params.object_metadata = std::move(rewrite->metadata);
        params.custom_headers = std::move(headers);
        params.if_match = rewrite->etag;
        auto req = co_await inner->client->put_object_overwrite(bucket, key, new_size, std::move(params));
        if (!req)
            co_return std::unexpected(
                InodeError::client_error(req.error(), "put_object_overwrite failed for shrink", bucket, key));
        auto done = co_await (*req)->complete();
        if (!done)
            co_return std::unexpected(InodeError::client_error(done.error(), "complete failed for truncate shrink", bucket, key));
        result = std::move(*done);
    } else {
        const std::uint64_t growth = new_size - current_size;
        oc::PutObjectParams params;
        params.object_metadata = std::move(rewrite->metadata);
        params.custom_headers = std::move(headers);
        params.if_match = rewrite->etag;
        auto req = co_await inner->client->put_object_append(bucket, key, current_size, std::move(params));
        if (!req)
            co_return std::unexpected(InodeError::client_error(req.error(), "put_object_append failed for grow", bucket, key));
        const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min(growth, kZeroPiece)), 0);
        for (std::uint64_t left = growth; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min(left, kZeroPiece));
            auto w = co_await (*req)->write(std::span<const std::uint8_t>(zeros.data(), piece));
            if (!w)
                co_return std::unexpected(
                    InodeError::client_error(w.error(), "zero-fill write failed for truncate grow", bucket, key));
            left -= piece;
        }
        auto done = co_await (*req)->complete();
        if (!done)
            co_return std::unexpected(InodeError::client_error(done.error(), "complete failed for truncate grow", bucket, key));
        result = std::move(*done);
    }

    std::optional<Lookup> lookup;
    {
        auto st = inode->get_mut_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        InodeState& s = **st;
        s.stat.size = new_size;
        s.stat.mtime = now;
        s.stat.ctime = now;
        // A version the store did not name has no tag here: the next look asks the store.
        const bool named = !result->etag.empty();
        if (named) s.stat.etag = result->etag.as_str();
        else s.stat.etag.reset();
        s.awaited.stored(orvek_base::mono_now(), named);
        s.stat.content_type = rewrite->content_type;
        s.stat.content_type_known = true;
        s.stat.update_validity(named ? cfg.file_ttl : Duration::zero());
        s.write_status = WriteStatus::Remote;
        s.awaited.end_resize();
        resizing.inode.reset();
        lookup = inner->file_lookup(*inode, s.stat);
    }
    // The listing carries the entry's size and tag.
    inner->record_dir_entry(*inode);
    change.disarm();
    co_return std::move(*lookup);
}

}  // namespace orvek_fs::superblock
