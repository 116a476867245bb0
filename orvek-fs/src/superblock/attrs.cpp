// Attribute changes and their sync into object metadata, extended attributes, annotations
// and the bucket's capacity.

#include <functional>

#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace oc = orvek_client::object_client;
namespace st = metablock::stat;
using orvek_base::log::Display;

namespace {

constexpr std::uint64_t kMetadataLimit = 8192;
constexpr std::int32_t kXattrCreate = 1;
constexpr std::int32_t kXattrReplace = 2;
constexpr auto kCapacityRefresh = std::chrono::seconds(30);

// `attributes` merged into the metadata the object has now: every key no attribute writes
// (the session stamp, keys of other clients) is kept as it is.
oc::Metadata merge_into(const oc::Metadata& existing, oc::Metadata attributes) {
    for (const auto& [k, v] : existing)
        if (!st::is_attribute_key(k)) attributes.emplace(k, v);
    return attributes;
}

// A copy of an object onto itself, counted on its record from before it is sent until its
// answer lands (or the task ends without one): meanwhile a look holds what it finds.
class CopyUnderway {
public:
    explicit CopyUnderway(Inode inode) : inode_(std::move(inode)) {
        if (auto s = inode_.get_mut_inode_state()) {
            (**s).awaited.copy_sent();
            counted_ = true;
        }
    }
    CopyUnderway(const CopyUnderway&) = delete;
    CopyUnderway& operator=(const CopyUnderway&) = delete;
    ~CopyUnderway() {
        if (!counted_) return;
        if (auto s = inode_.get_mut_inode_state()) (**s).awaited.copy_dropped();
    }

    // The copy made from version `source` stored the version tagged `stored` (empty: the store
    // named none). Under the lock that ends the count, as an upload's end does: a copy of the
    // record's version is this mount's own version; one of another version (which landed
    // unseen) leaves the record's as it is, for the next look to find. True when the record
    // took the tag.
    bool landed(const std::optional<oc::ETag>& source, const oc::ETag& stored, Duration validity) {
        auto s = inode_.get_mut_inode_state();
        if (!s) return false;
        InodeState& state = **s;
        counted_ = false;
        if (!holds(state, source)) {
            state.awaited.copy_dropped();
            return false;
        }
        if (stored.empty()) {
            state.awaited.copy_untold();
            return false;
        }
        state.stat.etag = stored.as_str();
        state.awaited.copy_told(orvek_base::mono_now());
        state.stat.update_validity(validity);
        return true;
    }
    // The copy failed without the store's answer: it may have been stored all the same.
    void unanswered(const std::optional<oc::ETag>& source) {
        auto s = inode_.get_mut_inode_state();
        if (!s) return;
        counted_ = false;
        if (holds(**s, source)) (**s).awaited.copy_untold();
        else (**s).awaited.copy_dropped();
    }

private:
    static bool holds(const InodeState& state, const std::optional<oc::ETag>& source) {
        const auto& held = state.stat.etag;
        return source && held && oc::same_tag(*held, source->as_str());
    }
    Inode inode_;
    bool counted_ = false;
};

}  // namespace

// ---- setattr ---------------------------------------------------------------------------------------

Task<Lookup> Superblock::setattr(std::uint64_t ino, std::optional<metablock::UtcDateTime> atime,
                                 std::optional<metablock::UtcDateTime> mtime, std::optional<std::uint32_t> mode,
                                 std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    orvek_base::log::record_name(inode->name());
    const bool any = atime || mtime || mode || uid || gid;
    if (!any) {
        auto s = inode->get_inode_state();
        if (!s) co_return std::unexpected(std::move(s.error()));
        if ((**s).write_status == WriteStatus::Remote)
            co_return std::unexpected(inode_error(InodeError::Kind::SetAttrNotPermittedOnRemoteInode, *inode));
    }
    InodeStat snapshot;
    WriteStatus status;
    InodeKind kind;
    {
        auto s = inode->get_mut_inode_state();
        if (!s) co_return std::unexpected(std::move(s.error()));
        InodeStat& stat = (**s).stat;
        stat.update_validity(validity_for(inner->cache_config(), *inode));
        if (atime) stat.atime = *atime;
        if (mtime) stat.mtime = *mtime;
        if (mode) {
            stat.mode = *mode;
            stat.mode_explicit = true;
        }
        if (uid) stat.uid = *uid;
        if (gid) stat.gid = *gid;
        if (any) stat.ctime = utc_now();
        snapshot = stat;
        status = (**s).write_status;
        kind = (**s).kind_data.kind();
    }
    auto synced = co_await inner->sync_metadata_to_backend(*inode, snapshot, status == WriteStatus::Remote);
    if (!synced) co_return std::unexpected(std::move(synced.error()));
    co_return LookedUpInode(*inode, std::move(snapshot), inner->s3_path, status, kind).into_lookup();
}

Task<void> SuperblockInner::sync_metadata_to_backend(Inode inode, InodeStat stat, bool was_remote) {
    auto self = shared_from_this();
    if (!was_remote) co_return Result<void>{};
    const std::string key = full_key_for_inode(inode);
    oc::Metadata attributes = stat.xattrs_to_metadata();
    attributes.merge(stat.permissions_to_metadata());
    attributes.merge(stat.times_to_metadata());
    InodeKind kind;
    {
        auto s = inode.get_inode_state();
        if (!s) co_return std::unexpected(std::move(s.error()));
        // No name reaches the record any more: its key names what another record holds now.
        if ((**s).is_orphaned) co_return Result<void>{};
        kind = (**s).kind_data.kind();
        if (const auto* link = std::get_if<InodeKindData::Symlink>(&(**s).kind_data.v)) {
            attributes.insert_or_assign(std::string(st::kTypeKey), "symlink");
            attributes.insert_or_assign(std::string(st::kSymlinkTargetKey), link->target);
            attributes.insert_or_assign(std::string(st::kSymlinkSizeKey), std::to_string(link->target.size()));
        }
    }
    if (kind == InodeKind::Fifo) attributes.insert_or_assign(std::string(st::kTypeKey), "fifo");
    if (kind == InodeKind::Socket) attributes.insert_or_assign(std::string(st::kTypeKey), "socket");
    // The root of a mount without a prefix has no marker to write.
    if (key.empty()) co_return Result<void>{};

    auto rewrite = co_await metadata_for_rewrite(key, std::move(attributes));
    if (!rewrite) co_return std::unexpected(std::move(rewrite.error()));

    DirChangeGuard change(*this, inode.parent());
    bool own_version = false;
    if (kind == InodeKind::Directory) {
        oc::PutObjectSingleParams params;
        params.object_metadata = std::move(rewrite->metadata);
        if (rewrite->content_type) params.custom_headers.emplace_back("content-type", *rewrite->content_type);
        auto put = co_await client->put_object_single(bucket(), key, std::move(params),
                                                      orvek_base::Bytes::from_static(std::string_view("\0", 1)));
        if (!put) {
            ORVEK_WARN(kTarget, "directory marker metadata re-PUT failed", {{"key", key}, {"error", Display{put.error().debug_string()}}});
            co_return std::unexpected(InodeError::client_error(put.error(), "PutObjectSingle failed for directory marker metadata",
                                                               bucket(), key));
        }
    } else {
        oc::CopyObjectParams params;
        params.metadata_directive = oc::MetadataDirective::Replace;
        params.object_metadata = std::move(rewrite->metadata);
        params.content_type = std::move(rewrite->content_type);
        // The merge was made from this version: a copy from a newer one would give it stale
        // metadata, so the store refuses it instead.
        params.if_source_match = rewrite->etag;
        CopyUnderway copying(inode);
        auto copied = co_await client->copy_object(bucket(), key, bucket(), key, std::move(params));
        if (!copied) {
            if (copied.error().is_client_error()) copying.unanswered(rewrite->etag);
            const auto* refused = copied.error().service_error();
            if (refused && refused->kind() == oc::CopyObjectError::PreconditionFailed)
                ORVEK_WARN(kTarget, "object changed in the store while its metadata was rewritten; not rewriting it",
                           {{"key", key}});
            ORVEK_WARN(kTarget, "metadata REPLACE via copy_object failed",
                       {{"key", key}, {"error", Display{copied.error().debug_string()}}});
            co_return std::unexpected(InodeError::client_error_from(orvek_base::share_error(
                orvek_base::MessageError("CopyObject metadata-replace failed: " + orvek_base::chain_string(copied.error())))));
        }
        own_version = copying.landed(rewrite->etag, copied->etag, validity_for(cache_config(), inode));
    }
    // A marker keeps its entry, and so does a copied object whose new version the record
    // took; otherwise the store tells what the name holds.
    if (kind == InodeKind::Directory || own_version) record_dir_entry(inode);
    else record_unsettled_name(inode.parent(), inode.name());
    change.disarm();
    co_return Result<void>{};
}

Task<SuperblockInner::RewriteMetadata> SuperblockInner::metadata_for_rewrite(std::string key, oc::Metadata attributes) {
    auto self = shared_from_this();
    // A rewrite replaces the whole user metadata: read what other writers keep there first.
    RewriteMetadata out;
    oc::Metadata existing;
    auto head = co_await client->head_object(bucket(), key, oc::HeadObjectParams{});
    if (head) {
        existing = std::move(head->object_metadata);
        out.content_type = std::move(head->content_type);
        out.size = head->size;
        if (!head->etag.empty()) out.etag = head->etag;
    } else if (head.error().is_client_error()) {
        ORVEK_WARN(kTarget, "could not read the metadata to merge into", {{"key", key}, {"error", Display{head.error().debug_string()}}});
        co_return std::unexpected(InodeError::client_error(head.error(), "HeadObject failed", bucket(), key));
    }
    out.metadata = merge_into(existing, std::move(attributes));
    co_return out;
}

// ---- Extended attributes ----------------------------------------------------------------------------

Task<std::optional<metablock::XattrValue>> Superblock::getxattr(std::uint64_t ino, std::string name) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto s = inode->get_inode_state();
    if (!s) co_return std::unexpected(std::move(s.error()));
    auto it = (**s).stat.xattrs.find(name);
    if (it == (**s).stat.xattrs.end()) co_return std::optional<metablock::XattrValue>{};
    co_return std::optional<metablock::XattrValue>(it->second);
}

Task<std::vector<std::string>> Superblock::listxattr(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto s = inode->get_inode_state();
    if (!s) co_return std::unexpected(std::move(s.error()));
    std::vector<std::string> names;
    for (const auto& [name, value] : (**s).stat.xattrs) names.push_back(name);
    co_return names;
}

namespace {

// The "user.s3.meta." and "user.s3.tags." names show the object's own user metadata and
// tags. They are never written back as attributes (that would turn other writers' keys into
// attributes, and a view of the same name replaces such an attribute on the next read), and
// tags have no write path at all: a change would be reported and then lost, so it is refused.
Result<void> refuse_view_change(const std::string& name, const Inode& inode) {
    if (!name.starts_with(st::kS3MetaView) && !name.starts_with(st::kS3TagsView)) return {};
    ORVEK_DEBUG(kTarget, "views of an object's metadata and tags cannot be changed",
                {{"name", std::string_view(name)}, {"ino", inode.ino()}});
    return std::unexpected(inode_error(InodeError::Kind::InodeNotWritable, inode));
}

// Changes the attribute map under the inode's write lock (`change` may refuse), stamps ctime
// and writes the result to the store.
Task<void> change_xattrs(std::shared_ptr<SuperblockInner> inner, std::uint64_t ino,
                         std::function<Result<void>(const Inode&, InodeStat&)> change) {
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    InodeStat snapshot;
    bool was_remote = false;
    {
        auto s = inode->get_mut_inode_state();
        if (!s) co_return std::unexpected(std::move(s.error()));
        if (auto r = change(*inode, (**s).stat); !r) co_return std::unexpected(std::move(r.error()));
        (**s).stat.ctime = utc_now();
        was_remote = (**s).write_status == WriteStatus::Remote;
        snapshot = (**s).stat;
    }
    co_return co_await inner->sync_metadata_to_backend(*inode, std::move(snapshot), was_remote);
}

}  // namespace

Task<void> Superblock::setxattr(std::uint64_t ino, std::string name, metablock::XattrValue value, std::int32_t flags) {
    auto inner = inner_;
    std::function<Result<void>(const Inode&, InodeStat&)> change = [&](const Inode& inode, InodeStat& stat) -> Result<void> {
        if (auto r = refuse_view_change(name, inode); !r) return r;
        auto it = stat.xattrs.find(name);
        const bool exists = it != stat.xattrs.end();
        if (exists && (flags & kXattrCreate)) return std::unexpected(InodeError::xattr_already_exists(name, inode.err()));
        if (!exists && (flags & kXattrReplace)) return std::unexpected(InodeError::xattr_does_not_exist(name, inode.err()));
        std::optional<metablock::XattrValue> previous;
        if (exists) previous = std::move(it->second);
        stat.xattrs.insert_or_assign(name, std::move(value));
        const std::uint64_t size = stat.estimated_s3_metadata_size();
        if (size > kMetadataLimit) {
            if (previous) stat.xattrs.insert_or_assign(name, std::move(*previous));
            else stat.xattrs.erase(name);
            return std::unexpected(InodeError::xattr_limit_exceeded(size, kMetadataLimit, inode.err()));
        }
        return {};
    };
    co_return co_await change_xattrs(inner, ino, std::move(change));
}

Task<void> Superblock::removexattr(std::uint64_t ino, std::string name) {
    auto inner = inner_;
    std::function<Result<void>(const Inode&, InodeStat&)> change = [&](const Inode& inode, InodeStat& stat) -> Result<void> {
        if (auto r = refuse_view_change(name, inode); !r) return r;
        if (stat.xattrs.erase(name) == 0) return std::unexpected(InodeError::xattr_does_not_exist(name, inode.err()));
        return {};
    };
    co_return co_await change_xattrs(inner, ino, std::move(change));
}

// ---- Annotations --------------------------------------------------------------------------------------

Task<std::vector<metablock::AnnotationEntry>> Superblock::list_annotations(std::string key) {
    auto inner = inner_;
    auto r = co_await inner->client->list_object_annotations(inner->bucket(), key);
    if (r) co_return std::move(*r);
    if (const auto* s = r.error().service_error();
        s && (s->kind() == oc::AnnotationError::NotSupported || s->kind() == oc::AnnotationError::NoSuchKey))
        co_return std::vector<metablock::AnnotationEntry>{};
    co_return std::unexpected(InodeError::client_error(r.error(), "list object annotations", inner->bucket(), key));
}

Task<std::optional<metablock::Bytes>> Superblock::get_annotation(std::string key, std::string name) {
    auto inner = inner_;
    auto r = co_await inner->client->get_object_annotation(inner->bucket(), key, std::move(name));
    if (r) co_return std::optional<metablock::Bytes>(metablock::Bytes::copy_from(r->span()));
    // A store without annotations is not a store where the note is absent.
    if (const auto* s = r.error().service_error(); s && s->kind() == oc::AnnotationError::NotSupported)
        co_return std::unexpected(InodeError::annotations_not_supported());
    if (r.error().is_service_error()) co_return std::optional<metablock::Bytes>{};
    co_return std::unexpected(InodeError::client_error(r.error(), "get object annotation", inner->bucket(), key));
}

Task<void> Superblock::put_annotation(std::string key, std::string name, metablock::Bytes payload) {
    auto inner = inner_;
    auto r = co_await inner->client->put_object_annotation(inner->bucket(), key, std::move(name), std::move(payload));
    if (r) co_return Result<void>{};
    if (const auto* s = r.error().service_error(); s && s->kind() == oc::AnnotationError::NotSupported)
        co_return std::unexpected(InodeError::annotations_not_supported());
    co_return std::unexpected(InodeError::client_error(r.error(), "put object annotation", inner->bucket(), key));
}

Task<void> Superblock::delete_annotation(std::string key, std::string name) {
    auto inner = inner_;
    auto r = co_await inner->client->delete_object_annotation(inner->bucket(), key, std::move(name));
    if (r) co_return Result<void>{};
    if (const auto* s = r.error().service_error(); s && s->kind() == oc::AnnotationError::NotSupported)
        co_return std::unexpected(InodeError::annotations_not_supported());
    // The note or its object is already gone: the delete's end state holds.
    if (r.error().is_service_error()) co_return Result<void>{};
    co_return std::unexpected(InodeError::client_error(r.error(), "delete object annotation", inner->bucket(), key));
}

// ---- Capacity ---------------------------------------------------------------------------------------------

boost::asio::awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> Superblock::bucket_capacity() {
    auto inner = inner_;
    const auto now = orvek_base::wall_now();
    {
        std::shared_lock lk(inner->capacity_mu);
        const auto& c = inner->capacity_cache;
        if (c.fetched_at && now - *c.fetched_at < kCapacityRefresh) co_return c.capacity;
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> answer;
    auto r = co_await inner->client->get_bucket_capacity(inner->bucket());
    if (!r) {
        ORVEK_TRACE(kTarget, "get_bucket_capacity failed; statfs will use synthetic values",
                    {{"error", Display{r.error().debug_string()}}});
    } else if (*r && (*r)->capacity != 0) {
        answer.emplace((*r)->capacity, (*r)->available);
    }
    {
        std::unique_lock lk(inner->capacity_mu);
        inner->capacity_cache.capacity = answer;
        inner->capacity_cache.fetched_at = orvek_base::wall_now();
    }
    co_return answer;
}

}  // namespace orvek_fs::superblock
