// Removal of names: unlink with moving open objects aside, the lost-and-found area and its
// sweep, and removal of empty directories.

#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_fs/superblock/lost_and_found.hpp"
#include "orvek_fs/superblock/readdir.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace oc = orvek_client::object_client;
using metablock::OrphanObject;
using metablock::Removal;
using orvek_base::log::Display;

// ---- Moving aside ------------------------------------------------------------------------------

std::string SuperblockInner::orphan_key(std::uint64_t ino) const {
    // The key falls in the Moved part of the area, while key_aside builds its keys in the Kept
    // part. Both carry the mount id and the inode number.
    return lost_and_found::new_key(prefix().as_str(), lost_and_found::Part::Moved, mount_id, ino);
}

// Renames the object to a new orphan key in the same bucket, then asks for its etag and size
// there. An empty result is no error and has three causes: the store cannot rename, the inode is a
// directory, or the object is already gone. A caller that must tell the first from the last reads
// rename_unsupported afterwards, as unlink does.
Task<std::optional<OrphanObject>> SuperblockInner::move_object_aside(std::uint64_t ino) {
    auto self = shared_from_this();
    // Once one rename has been answered with NotImplementedError, later calls stop here without a
    // request. Relaxed order is enough because the flag publishes no other data.
    if (rename_unsupported.load(std::memory_order_relaxed)) co_return std::optional<OrphanObject>{};
    auto inode = get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    if (inode->is_dir_key()) co_return std::optional<OrphanObject>{};
    const std::string src_key = full_key_for_inode(*inode);
    const std::string dest = orphan_key(ino);
    auto moved = co_await client->rename_object(bucket(), src_key, dest, oc::RenameObjectParams{});
    if (!moved) {
        const auto* service = moved.error().service_error();
        // Nothing is left to move, and the flag stays clear, so unlink reports this case as a
        // plain deletion.
        if (service && service->kind() == oc::RenameObjectError::KeyNotFound) co_return std::optional<OrphanObject>{};
        if (service && service->kind() == oc::RenameObjectError::NotImplementedError) {
            ORVEK_DEBUG(kTarget, "backend has no RenameObject; open files are preserved by copying");
            // Must be set before the empty result is returned: unlink reads it straight after to
            // tell "cannot rename" from "already gone".
            rename_unsupported.store(true, std::memory_order_relaxed);
            co_return std::optional<OrphanObject>{};
        }
        co_return std::unexpected(
            InodeError::client_error(moved.error(), "RenameObject failed moving an open file aside", bucket(), src_key));
    }
    auto head = co_await client->head_object(bucket(), dest, oc::HeadObjectParams{});
    if (!head) {
        // Without its etag and size the moved object cannot be described to the caller, so the
        // rename is undone and the name keeps its object. If undoing fails too, that is only
        // logged with the original key; the caller gets the HeadObject error either way.
        auto back = co_await client->rename_object(bucket(), dest, src_key, oc::RenameObjectParams{});
        if (!back) {
            ORVEK_ERROR(kTarget, "could not restore an object moved aside",
                        {{"back", Display{back.error().debug_string()}}, {"key", src_key}});
        }
        co_return std::unexpected(
            InodeError::client_error(head.error(), "HeadObject failed on an object moved aside", bucket(), dest));
    }
    co_return std::optional<OrphanObject>(OrphanObject{bucket(), dest, head->etag, head->size});
}

Task<std::optional<OrphanObject>> Superblock::move_object_aside(std::uint64_t ino) {
    // The local copy of the pointer keeps the shared state alive while this coroutine is
    // suspended, whatever happens to the Superblock meanwhile.
    auto inner = inner_;
    co_return co_await inner->move_object_aside(ino);
}

// Best effort: an inode that is unknown, or whose state cannot be had, is passed over without an
// error.
boost::asio::awaitable<void> Superblock::mark_orphaned(std::uint64_t ino) {
    if (auto inode = inner_->get(ino)) {
        if (auto st = inode->get_mut_inode_state()) (**st).is_orphaned = true;
    }
    co_return;
}

// Answers false as well when the inode is unknown or its state cannot be read, so false does not
// prove that the inode still has a name.
boost::asio::awaitable<bool> Superblock::is_orphaned(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return false;
    auto st = inode->get_inode_state();
    co_return st && (**st).is_orphaned;
}

boost::asio::awaitable<std::optional<std::string>> Superblock::key_aside(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::nullopt;
    auto st = inode->get_inode_state();
    // Only a superseded inode gets a key. An unknown inode, an unreadable state and one not
    // superseded all give nullopt.
    if (!st || !(**st).superseded) co_return std::nullopt;
    co_return lost_and_found::new_key(inner_->prefix().as_str(), lost_and_found::Part::Kept, inner_->mount_id, ino);
}

boost::asio::awaitable<void> Superblock::storing_own_version(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return;
    if (auto st = inode->get_mut_inode_state()) (**st).awaited.storing();
}

Task<void> Superblock::delete_orphan(std::string key) {
    auto inner = inner_;
    auto deleted = co_await inner->client->delete_object(inner->bucket(), key, {});
    // The failure goes back to the caller, unlike in sweep_orphans, which logs a failed delete and
    // carries on.
    if (!deleted) co_return std::unexpected(InodeError::client_error(deleted.error(), "DeleteObject failed", inner->bucket(), key));
    co_return Result<void>{};
}

// Walks the mount prefix's lost-and-found area page by page and deletes what has been there since
// the cutoff or earlier, returning how many deletes succeeded. A failed listing ends the sweep
// with an error; objects deleted before that stay deleted, but their count is not returned.
Task<std::uint64_t> Superblock::sweep_orphans(Duration older_than) {
    auto inner = inner_;
    const std::string prefix = lost_and_found::prefix(inner->prefix().as_str());
    // Taken once, so the limit does not move during a long sweep. With older_than of one hour at
    // 12:00 the cutoff is 11:00: an object there since 11:30 stays, one from 11:00 or before goes.
    const auto cutoff = orvek_base::wall_now() - older_than;
    std::uint64_t swept = 0;
    std::optional<std::string> token;
    for (;;) {
        auto page = co_await inner->client->list_objects(inner->bucket(), token, "", 1000, prefix);
        if (!page) co_return std::unexpected(InodeError::client_error(page.error(), "ListObjectsV2 failed", inner->bucket(), prefix));
        for (const auto& object : page->objects) {
            // Only what is certainly a mount's to remove: never bytes kept for a person.
            const auto since = lost_and_found::sweepable_since(
                prefix, object.key, std::chrono::time_point_cast<orvek_base::WallTime::duration>(object.last_modified));
            // A key for which sweepable_since gives no time is left alone, however old the object
            // is.
            if (!since || *since > cutoff) continue;
            auto deleted = co_await inner->client->delete_object(inner->bucket(), object.key, {});
            if (deleted) {
                ++swept;
            } else {
                // One object that cannot be deleted does not stop the rest. It is not counted, and
                // a later sweep can find it again.
                ORVEK_WARN(kTarget, "could not sweep a stale orphan",
                           {{"e", Display{deleted.error().debug_string()}}, {"key", object.key}});
            }
        }
        if (!page->next_continuation_token) break;
        token = std::move(page->next_continuation_token);
    }
    co_return swept;
}

// ---- Unlink --------------------------------------------------------------------------------------

Task<Removal> Superblock::unlink(std::uint64_t parent_ino, std::string name, bool preserve_open) {
    // The store is changed first and the parent's entry last, so a failed request returns with the
    // name still in the parent.
    auto inner = inner_;
    const auto& cfg = inner->cache_config();
    auto parent = inner->get(parent_ino);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    auto found = co_await inner->lookup_by_name(parent_ino, name, cfg.serve_lookup_from_cache);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const Inode inode = found->inode;
    // Directories are turned away before anything has changed; rmdir removes those.
    if (inode.is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::IsDirectory, inode));

    WriteStatus status;
    std::optional<metablock::PendingUploadHook> hook;
    bool has_object = false;
    {
        // What the decision needs is copied out in this block so that the state lock is released
        // before the waits below. The values are a snapshot, and the inode may change during those
        // waits.
        auto st = inode.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        status = (**st).write_status;
        hook = (**st).pending_upload_hook;
        has_object = (**st).stat.etag.has_value();
    }
    const auto fields = [&] {
        return std::vector<orvek_base::log::Field>{{"parent", parent_ino}, {"name", std::string_view(name)}};
    };

    // Removes the name's object from the store: deleted, or moved aside for open readers.
    // Absent with NotPreserved when preservation was asked and the store cannot rename.
    const std::string key = inner->full_key_for_inode(inode);
    // Takes all it needs as parameters by value instead of capturing: a coroutine keeps its
    // parameters in its own frame, whereas captures live in the lambda object. The result has
    // three forms: an error, an empty optional when preservation was asked but the store cannot
    // rename, or the Removal that was carried out.
    auto remove_object = [](std::shared_ptr<SuperblockInner> inner, Inode inode, std::string key, bool preserve,
                            std::vector<orvek_base::log::Field> fields) -> Task<std::optional<Removal>> {
        if (preserve) {
            auto orphan = co_await inner->move_object_aside(inode.ino());
            if (!orphan) co_return std::unexpected(std::move(orphan.error()));
            if (*orphan) co_return std::optional<Removal>(Removal::moved_aside(std::move(**orphan)));
            // An empty answer from move_object_aside is ambiguous, and this flag settles it.
            // Directories, the other cause, were refused earlier in unlink.
            if (inner->rename_unsupported.load(std::memory_order_relaxed)) co_return std::optional<Removal>{};
            // Already gone from the store.
            co_return std::optional<Removal>(Removal::deleted());
        }
        ORVEK_DEBUG(kTarget, "unlink: DELETE key " + key, fields);
        auto deleted = co_await inner->client->delete_object(inner->bucket(), key, {});
        if (!deleted) {
            ORVEK_ERROR(kTarget, "DeleteObject failed for unlink",
                        {{"inode", inode.ino()}, {"error", Display{deleted.error().debug_string()}}});
            co_return std::unexpected(InodeError::client_error(deleted.error(), "DeleteObject failed", inner->bucket(), key));
        }
        co_return std::optional<Removal>(Removal::deleted());
    };

    // This value is returned as it stands when no store request is needed, as for a file that was
    // never opened.
    Removal removal = Removal::deleted();
    bool orphaned = false;
    bool remote = false;
    // Set up before the first store request, so each error return from here on leaves with the
    // guard still armed. It is disarmed only once the change has been recorded at the end.
    DirChangeGuard change(*inner, parent_ino);
    switch (status) {
        // No request is sent for this status: marking the inode orphaned and dropping the parent's
        // entry below is the whole removal.
        case WriteStatus::LocalUnopened: {
            auto st = inode.get_mut_inode_state();
            if (!st) co_return std::unexpected(std::move(st.error()));
            (**st).is_orphaned = true;
            break;
        }
        case WriteStatus::LocalOpenForWriting:
            // The upload must finish before the delete is sent. In the other order the upload
            // could land after the delete and bring the object back. If the upload fails, its
            // error is returned and the name stays.
            if (hook) {
                ORVEK_DEBUG(kTarget, "unlink awaiting pending staged upload before DELETE", fields());
                auto outcome = co_await hook->wait_for_completion();
                if (!outcome) co_return std::unexpected(std::move(outcome.error()));
                remote = true;
                break;
            }
            ORVEK_DEBUG(kTarget, "unlink of file open for writing; orphaning, staged data discarded on close", fields());
            // An earlier version in the store goes too: otherwise it would come back once the
            // inode is forgotten, and other mounts would never see the removal.
            if (has_object) {
                auto removing = remove_object(inner, inode, key, preserve_open, fields());
                auto r = co_await std::move(removing);
                if (!r) co_return std::unexpected(std::move(r.error()));
                // Returned before the inode is marked orphaned or the parent's entry is touched,
                // so the file keeps its name and its earlier object.
                if (!*r) co_return Removal::not_preserved();
                removal = std::move(**r);
            }
            {
                // Marked only after the earlier version is out of the store; a failed removal
                // above leaves the inode as it was.
                auto st = inode.get_mut_inode_state();
                if (!st) co_return std::unexpected(std::move(st.error()));
                (**st).is_orphaned = true;
            }
            orphaned = true;
            break;
        case WriteStatus::PendingRename:
            // Refused outright: neither the store nor the parent's entry is changed.
            ORVEK_WARN(kTarget, "unlink on local file not allowed in this state",
                       {{"parent", parent_ino},
                        {"name", std::string_view(name)},
                        {"write_status", Display{std::string(inode::as_str(status))}}});
            co_return std::unexpected(inode_error(InodeError::Kind::UnlinkNotPermittedWhileWriting, inode));
        case WriteStatus::Remote:
            remote = true;
            break;
    }
    // Reached for a Remote file and for one whose staged upload was awaited above; both now have
    // their object in the store.
    if (remote) {
        auto removing = remove_object(inner, inode, key, preserve_open, fields());
        auto r = co_await std::move(removing);
        if (!r) co_return std::unexpected(std::move(r.error()));
        if (!*r) co_return Removal::not_preserved();
        removal = std::move(**r);
    }

    bool taken_again = false;
    {
        // The parent is locked only now, after the waits, so its children may differ from what the
        // lookup saw. That is why the entry is compared by inode number below.
        auto pst = parent->get_mut_inode_state();
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        auto* dir = (**pst).kind_data.directory();
        if (!dir) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, *parent));
        dir->writing_children.erase(inode.ino());
        // Remembers which inode had this name while its handle stays open. If an earlier unlinked
        // file had the same name, the newer inode number replaces it.
        if (orphaned) dir->unlinked_open.insert_or_assign(name, inode.ino());
        entries_changed(**pst);
        auto it = dir->children.find(name);
        if (it == dir->children.end()) {
            // The entry may have gone during the waits. The object has been dealt with by then, so
            // this is logged and the unlink still succeeds.
            ORVEK_DEBUG(kTarget, "parent did not contain child after deletion during unlink");
        } else if (it->second.ino() == inode.ino()) {
            // Erased only if the entry is still the inode that was unlinked. If inode 7 was
            // removed and the name now leads to inode 9, erasing by name alone would lose 9.
            dir->children.erase(it);
            if (cfg.use_negative_cache) inner->negative_cache.insert(parent_ino, name);
        } else {
            // The name was taken again meanwhile: make its next lookup ask the store.
            it->second.get_mut_inode_state_no_check()->stat.update_validity(Duration::zero());
            taken_again = true;
        }
    }
    // When the name already belongs to another inode it must not be recorded as removed, and the
    // guard stays armed.
    if (!taken_again) {
        inner->record_dir_change(parent_ino, name, std::nullopt);
        change.disarm();
    }
    co_return removal;
}

// ---- Directory removal --------------------------------------------------------------------------

Task<void> Superblock::rmdir(std::uint64_t parent_ino, std::string name) {
    // Works in two ways: a directory that is not yet Remote is removed in memory alone, while a
    // Remote one is checked against the store and its marker deleted before the local entries go.
    auto inner = inner_;
    const auto& cfg = inner->cache_config();
    auto found = co_await inner->lookup_by_name(parent_ino, name, cfg.serve_lookup_from_cache);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const Inode dir = found->inode;
    if (!dir.is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, dir));
    auto parent = inner->get(parent_ino);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    const std::string dir_name(dir.name());

    WriteStatus status;
    {
        auto st = dir.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        status = (**st).write_status;
    }
    if (status != WriteStatus::Remote) {
        // The parent is locked before the child, the same order unlink uses when it reaches a
        // child under the parent's lock. Keep to it, since opposite orders can deadlock. Both stay
        // locked until the entry is gone, so the checks still hold when the changes are made.
        auto pst = parent->get_mut_inode_state();
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        auto dst = dir.get_mut_inode_state();
        if (!dst) co_return std::unexpected(std::move(dst.error()));
        // An upload inside it may have made it Remote since: then the store decides below.
        if ((**dst).write_status != WriteStatus::Remote) {
            auto* d = (**dst).kind_data.directory();
            if (d && !d->writing_children.empty())
                co_return std::unexpected(inode_error(InodeError::Kind::DirectoryNotEmpty, dir));
            auto* p = (**pst).kind_data.directory();
            if (!p) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, *parent));
            // The changes start here, after the last check that can fail, so an error return
            // leaves both directories as they were.
            if (d) d->deleted = true;
            p->writing_children.erase(dir.ino());
            if (auto it = p->children.find(dir_name); it != p->children.end() && it->second.ino() == dir.ino())
                p->children.erase(it);
            entries_changed(**pst);
            if (cfg.use_negative_cache) inner->negative_cache.insert(parent_ino, dir_name);
            // Both locks are let go before the change is recorded and the caches are updated.
            dst->unlock();
            pst->unlock();
            inner->record_dir_change(parent_ino, dir_name, std::nullopt);
            inner->dir_listing_cache.remove(dir.ino());
            inner->known_dirs.remove(dir.ino());
            co_return Result<void>{};
        }
    }

    {
        // Files still being written may have no object yet, so the store's listing below could
        // miss them; they are checked here first.
        auto st = dir.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        const auto* d = (**st).kind_data.directory();
        if (d && !d->writing_children.empty()) co_return std::unexpected(inode_error(InodeError::Kind::DirectoryNotEmpty, dir));
    }
    std::string prefix = inner->full_key_for_inode(dir);
    // The slash keeps the listing inside this directory: "a/docs" would also match "a/docs2/x",
    // but "a/docs/" does not. An empty key stays empty.
    if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
    // Emptiness is asked of the store even in a directory the mount knows: another client's
    // object under it must stop the removal, not be orphaned by it.
    {
        // Two entries are enough to decide, because at most one key can equal the prefix itself. A
        // listing of only "a/docs/" passes, as does an empty one; "a/docs/" with "a/docs/x" means
        // the directory is not empty.
        auto page = co_await inner->client->list_objects(inner->bucket(), std::nullopt, "", 2, prefix);
        if (!page)
            co_return std::unexpected(InodeError::client_error(page.error(), "ListObjectsV2 failed", inner->bucket(), prefix));
        for (const auto& o : page->objects) {
            if (o.key != prefix) co_return std::unexpected(inode_error(InodeError::Kind::DirectoryNotEmpty, dir));
        }
        if (!page->common_prefixes.empty())
            co_return std::unexpected(inode_error(InodeError::Kind::DirectoryNotEmpty, dir));
    }
    // Armed only after the checks for emptiness, since a refusal up to this point has changed
    // nothing.
    DirChangeGuard change(*inner, parent_ino);
    ORVEK_DEBUG(kTarget, "rmdir: DELETE directory marker", {{"prefix", prefix}});
    oc::Headers force;
    force.emplace_back("x-zelto-force-delete", "true");
    auto deleted = co_await inner->client->delete_object_with_headers(inner->bucket(), prefix, std::move(force));
    if (!deleted) co_return std::unexpected(InodeError::client_error(deleted.error(), "DeleteObject failed", inner->bucket(), prefix));
    {
        // The local entry goes only after the store has accepted the delete. The inode number is
        // compared because the name may have passed to another inode during the requests.
        auto pst = parent->get_mut_inode_state();
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        if (auto* p = (**pst).kind_data.directory()) {
            if (auto it = p->children.find(dir_name); it != p->children.end() && it->second.ino() == dir.ino())
                p->children.erase(it);
        }
        entries_changed(**pst);
    }
    // The marker is already deleted, so a state that cannot be had here is passed over and the
    // removal still counts as done.
    if (auto st = dir.get_mut_inode_state()) {
        if (auto* d = (**st).kind_data.directory()) d->deleted = true;
    }
    if (cfg.use_negative_cache) inner->negative_cache.insert(parent_ino, dir_name);
    inner->record_dir_change(parent_ino, dir_name, std::nullopt);
    change.disarm();
    // What was cached under the directory's inode number is dropped along with it.
    inner->dir_listing_cache.remove(dir.ino());
    inner->known_dirs.remove(dir.ino());
    co_return Result<void>{};
}

}  // namespace orvek_fs::superblock
