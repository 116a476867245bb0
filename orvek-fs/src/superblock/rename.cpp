// Rename of files and directories, with the guards that keep a file in PendingRename and
// lock both parents, and re-keying of a moved directory's cached subtree.

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "orvek_base/async/timer.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;
using metablock::Removal;
using metablock::ValidKey;
using orvek_base::log::Display;

namespace {

// How long a rename waits for a new writer to attach its upload key cell.
constexpr auto kWriterKeyWait = std::chrono::seconds(5);

}  // namespace

// ---- Guards ------------------------------------------------------------------------------------------

bool RenameLockGuard::dst_is_ancestor(const InodeMap& inodes, const Inode& src_parent, std::uint64_t dst_parent_ino) {
    // The walk starts at the source parent itself, so a directory counts as its own ancestor here.
    // lock() deals with equal parents before this is asked.
    Inode current = src_parent;
    // The table's parent links are acyclic; the bound only guards against a damaged table.
    for (std::size_t steps = 0; steps < 1'000'000; ++steps) {
        // Compared before the root test, so a destination that is the root is still found. With
        // source parent 7 under 4 under 1 and destination 1, the walk visits 7, 4 and 1 and
        // returns true.
        if (current.ino() == dst_parent_ino) return true;
        if (current.ino() == 1) return false;
        auto up = inodes.get_inode(current.parent());
        // A parent missing from the table ends the walk as "not an ancestor", the same answer as
        // running out of steps.
        if (!up) return false;
        current = std::move(*up);
    }
    return false;
}

// Expects two different directories. The answer depends on the pair and not on which of them is
// the source, so two renames running in opposite directions agree on the lock order and cannot
// each hold the lock the other waits for.
bool RenameLockGuard::destination_first(const InodeMap& inodes, const Inode& src_parent, const Inode& dst_parent) {
    // Lookups lock a parent before its child, so an ancestor always goes first whichever
    // side it is on; unrelated directories go in number order.
    if (dst_is_ancestor(inodes, src_parent, dst_parent.ino())) return true;
    if (dst_is_ancestor(inodes, dst_parent, src_parent.ino())) return false;
    // For unrelated directories 5 and 9, a rename from 5 to 9 tests 9 < 5 and locks the source, 5,
    // first; a rename from 9 to 5 tests 5 < 9 and locks the destination, again 5, first.
    return dst_parent.ino() < src_parent.ino();
}

// Takes the write locks of both parents and hands them over by role, source and destination,
// whatever order they were taken in. If the second lock fails, the first is released on return.
Result<RenameLockGuard> RenameLockGuard::lock(const SuperblockInner& sb, const Inode& src_parent,
                                              const Inode& dst_parent) {
    // Within one directory there is one state to lock. The empty second slot tells the guard that
    // the source's state serves as the destination's too.
    if (src_parent.ino() == dst_parent.ino()) {
        auto l = src_parent.get_mut_inode_state();
        if (!l) return std::unexpected(std::move(l.error()));
        return RenameLockGuard(std::move(*l), std::nullopt);
    }
    const bool dst_first = destination_first(sb.inodes, src_parent, dst_parent);
    const Inode& first = dst_first ? dst_parent : src_parent;
    const Inode& second = dst_first ? src_parent : dst_parent;
    auto a = first.get_mut_inode_state();
    if (!a) return std::unexpected(std::move(a.error()));
    auto b = second.get_mut_inode_state();
    if (!b) return std::unexpected(std::move(b.error()));
    // When the destination was locked first, a holds the destination and b the source, so they are
    // swapped back to match the constructor's source-first order.
    if (dst_first) return RenameLockGuard(std::move(*b), std::move(*a));
    return RenameLockGuard(std::move(*a), std::move(*b));
}

// Claims the file for one rename by setting PendingRename, and keeps the earlier status in two
// flags from which the destructor rebuilds it. Both flags false stands for Remote.
Result<PendingRenameGuard> PendingRenameGuard::try_transition_workspace(const Inode& inode) {
    auto st = inode.get_mut_inode_state();
    if (!st) return std::unexpected(std::move(st.error()));
    bool staged = false;
    bool unopened = false;
    switch ((**st).write_status) {
        // A file open for writing that already has an upload hook is not counted as staged, so the
        // guard would give it back as Remote. rename() waits for pending uploads before it comes
        // here.
        case WriteStatus::LocalOpenForWriting: staged = !(**st).pending_upload_hook.has_value(); break;
        case WriteStatus::LocalUnopened: unopened = true; break;
        case WriteStatus::Remote: break;
        // Another rename holds the file. Returning before a guard exists leaves that rename's
        // status alone, and nothing here will later restore over it.
        case WriteStatus::PendingRename:
            return std::unexpected(inode_error(InodeError::Kind::RenameNotPermittedWhileWriting, inode));
    }
    (**st).write_status = WriteStatus::PendingRename;
    return PendingRenameGuard(inode, staged, unopened);
}

// Gives the file its earlier status back unless the guard no longer has an inode. It uses the
// unchecked accessor because a destructor has no way to report an error.
PendingRenameGuard::~PendingRenameGuard() {
    if (!inode_) return;
    auto st = inode_->get_mut_inode_state_no_check();
    // Whoever has already moved the status on from PendingRename wins. rename() relies on this
    // when it restores a local file's status itself and then leaves early.
    if (st->write_status != WriteStatus::PendingRename) return;
    st->write_status = was_unopened_ ? WriteStatus::LocalUnopened
                       : was_staged_ ? WriteStatus::LocalOpenForWriting
                                     : WriteStatus::Remote;
}

// ---- Undoing a move aside -------------------------------------------------------------------------

asio::awaitable<void> SuperblockInner::restore_moved_aside(metablock::OrphanObject orphan, std::string dest_key) {
    // Shared ownership held in the coroutine frame keeps this object alive across the awaits
    // below.
    auto self = shared_from_this();
    // A rename can report failure after it took effect, for example when the reply is lost. Moving
    // the orphan back without looking first would then replace the file that had just arrived.
    auto head = co_await client->head_object(bucket(), dest_key, oc::HeadObjectParams{});
    if (head) {
        ORVEK_WARN(kTarget, "rename reported failure but the destination exists; not restoring over it",
                   {{"dest_key", dest_key}, {"orphan_key", orphan.key}});
        co_return;
    }
    // A client error leaves it unknown whether the destination exists, so the orphan stays under
    // its own key, which is logged. Any other error is taken to mean the key is vacant and goes on
    // to the restore.
    if (head.error().is_client_error()) {
        ORVEK_WARN(kTarget, "could not read the destination after a failed rename; not restoring",
                   {{"e", Display{head.error().debug_string()}}, {"dest_key", dest_key}, {"orphan_key", orphan.key}});
        co_return;
    }
    // A failure here is logged and not returned: the caller is already about to report the error
    // of the rename itself.
    auto back = co_await client->rename_object(bucket(), orphan.key, dest_key, oc::RenameObjectParams{});
    if (!back) {
        ORVEK_ERROR(kTarget, "could not restore the destination after a failed rename",
                    {{"e", Display{back.error().debug_string()}}, {"dest_key", dest_key}, {"orphan_key", orphan.key}});
    }
}

// ---- Rename ---------------------------------------------------------------------------------------------


namespace {

// The store moved the object with its bytes and entity tag, so a local copy of it stays good
// under the new key: the next read of the new name is served locally instead of fetched again.
asio::awaitable<void> carry_cached_copy(SuperblockInner& inner, const Inode& inode, const std::string& from_key,
                                        const std::string& to_key) {
    if (!inner.object_cache) co_return;
    std::string etag;
    {
        // The tag is copied out in a scope of its own so that the inode's state is not held over
        // the await below. Without a tag no cache identity can be built, and there is nothing to
        // carry.
        auto st = inode.get_inode_state();
        if (!st || !(**st).stat.etag) co_return;
        etag = *(**st).stat.etag;
    }
    const auto tag = metablock::ETag::from_str(etag);
    // A cached object is identified by key and entity tag together. Both identities share the tag,
    // so just the key differs.
    ObjectId from(from_key, tag);
    ObjectId to(to_key, tag);
    auto cache = inner.object_cache;
    auto moved = co_await cache->rekey(std::move(from), std::move(to));
    // By now the store has renamed the object, so a cache that cannot follow is no reason to fail
    // the rename. The error pointer may be null, hence the empty text.
    if (!moved)
        ORVEK_DEBUG(kTarget, "the cached copy stays under the old key",
                    {{"src_key", from_key}, {"dest_key", to_key}, {"error", Display{moved.error() ? moved.error()->to_string() : std::string()}}});
}

}  // namespace

// Works in three stages: claim the source and any destination through PendingRenameGuard, move the
// object in the store or redirect its writer, then change the cached tree under both parent locks.
// The result tells what became of a replaced file; deleted() is also the plain success value when
// nothing was replaced.
Task<Removal> Superblock::rename(std::uint64_t src_parent_ino, std::string src_name, std::uint64_t dst_parent_ino,
                                 std::string dst_name, bool allow_overwrite, bool preserve_dest) {
    // The coroutine keeps its own hold on the shared state, as it may be suspended for a long
    // time.
    auto inner = inner_;
    const auto& cfg = inner->cache_config();
    auto src_parent = inner->get(src_parent_ino);
    if (!src_parent) co_return std::unexpected(std::move(src_parent.error()));
    auto dst_parent = inner->get(dst_parent_ino);
    if (!dst_parent) co_return std::unexpected(std::move(dst_parent.error()));
    auto src_found = co_await inner->lookup_by_name(src_parent_ino, src_name, cfg.serve_lookup_from_cache);
    if (!src_found) co_return std::unexpected(std::move(src_found.error()));
    const Inode src_inode = src_found->inode;

    // A file renamed onto its own name stays as it is (rename(2)); only a no-replace rename
    // reports that the name is taken, as the kernel does.
    if (!src_inode.is_dir_key() && src_parent_ino == dst_parent_ino && src_name == dst_name) {
        if (!allow_overwrite)
            co_return std::unexpected(
                InodeError::rename_destination_exists(inner->full_key_for_inode(src_inode), src_inode.err()));
        co_return Removal::deleted();
    }

    // Directories take no PendingRename guard and do not use preserve_dest: a directory can
    // replace nothing but an empty directory, so there is no content to keep.
    if (src_inode.is_dir_key()) {
        auto moved = co_await inner->rename_directory(*src_parent, src_inode, src_name, *dst_parent, dst_parent_ino,
                                                      dst_name, allow_overwrite);
        if (!moved) co_return std::unexpected(std::move(moved.error()));
        co_return Removal::deleted();
    }

    // Waited for before the status is claimed, so that a finished upload has settled the file's
    // status by the time the guard records it.
    if (auto w = co_await inner->wait_for_pending_upload(src_inode); !w) co_return std::unexpected(std::move(w.error()));

    // A writer that has just opened the source gets a moment to attach its upload key cell,
    // which the rename must redirect. The rename sleeps until the writer attaches it or
    // leaves, without holding the source's status meanwhile.
    std::optional<PendingRenameGuard> src_guard;
    // Fixed once before the loop, so the five seconds cover all the rounds together and a wake-up
    // does not start the wait afresh.
    const auto deadline = orvek_base::mono_now() + kWriterKeyWait;
    auto& writer_changes = inner->open_handles.writer_changes();
    for (;;) {
        // The epoch is read before the check. A writer that attaches or leaves between the check
        // and the wait makes the epoch differ from this value, so the wait ends at once and the
        // change is not missed.
        const auto seen = writer_changes.epoch();
        auto g = PendingRenameGuard::try_transition_workspace(src_inode);
        if (!g) co_return std::unexpected(std::move(g.error()));
        if (!inner->open_handles.writer_key_pending(src_inode.ino())) {
            src_guard.emplace(std::move(*g));
            break;
        }
        {
            // Moving the guard into this inner scope runs its destructor here, which gives the
            // file its old status back before the sleep. The next round claims it again and
            // records the flags anew.
            auto dropped = std::move(*g);
        }
        // Tested after an attempt, so there is at least one try even with no time left, and one
        // more after a sleep that ran to the deadline.
        if (orvek_base::mono_now() >= deadline)
            co_return std::unexpected(inode_error(InodeError::Kind::WriterBusy, src_inode));
        co_await orvek_base::async::until_deadline(writer_changes.async_wait_changed(seen, asio::use_awaitable),
                                                   deadline);
    }
    const bool src_was_staged = src_guard->was_staged();
    const bool src_was_unopened = src_guard->was_unopened();
    const bool src_is_local = src_was_staged || src_was_unopened;
    // True for a file being rewritten whose earlier version is in the store. That object has to be
    // renamed there as well as the writer redirected, while a new file without a tag needs just
    // the redirect.
    bool src_has_object = false;
    {
        auto st = src_inode.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        src_has_object = src_was_staged && (**st).stat.etag.has_value();
    }

    // Only a missing name counts as no destination: after any other failure the rename could
    // replace an object it never looked at.
    std::optional<Inode> dest_inode;
    // This guard is not confirmed on any path, so the destination gets its earlier status back on
    // success as well as on failure.
    std::optional<PendingRenameGuard> dest_guard;
    {
        auto dest = co_await inner->lookup_by_name(dst_parent_ino, dst_name, cfg.serve_lookup_from_cache);
        if (dest) {
            dest_inode = dest->inode;
        } else if (dest.error().kind() != InodeError::Kind::FileDoesNotExist) {
            co_return std::unexpected(std::move(dest.error()));
        }
    }
    if (dest_inode) {
        if (auto w = co_await inner->wait_for_pending_upload(*dest_inode); !w)
            co_return std::unexpected(std::move(w.error()));
        if (!allow_overwrite)
            co_return std::unexpected(
                InodeError::rename_destination_exists(inner->full_key_for_inode(*dest_inode), src_inode.err()));
        if (dest_inode->is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::IsDirectory, *dest_inode));
        // Claiming the destination too keeps two renames from working on it at once: if another
        // one holds it, this one fails before the store is touched.
        auto g = PendingRenameGuard::try_transition_workspace(*dest_inode);
        if (!g) co_return std::unexpected(std::move(g.error()));
        dest_guard.emplace(std::move(*g));
    }

    // Both keys are worked out before anything changes in the store, so an invalid destination
    // name fails with nothing to undo.
    const std::string src_key = inner->full_key_for_inode(src_inode);
    auto dest_name = metablock::ValidName::parse_os_str(dst_name);
    if (!dest_name) co_return std::unexpected(std::move(dest_name.error()));
    auto dest_partial = inner->new_child_key(*dst_parent, *dest_name, InodeKind::File);
    if (!dest_partial) co_return std::unexpected(std::move(dest_partial.error()));
    // The child key is relative to the mount's prefix, and the store needs the full one: prefix
    // "data/" and child key "a/b.txt" give "data/a/b.txt".
    const std::string dest_key = inner->prefix().as_str() + dest_partial->as_str();

    Removal removal = Removal::deleted();
    // Both guards stay armed through the store request and the change of the cached tree. An early
    // return leaves them armed; they are disarmed at the end, once the exact changes have been
    // recorded.
    DirChangeGuard src_change(*inner, src_parent_ino);
    DirChangeGuard dst_change(*inner, dst_parent_ino);
    // The old object must be moved before the rename replaces it. If nothing was moved and the
    // store is known not to support renames, not_preserved() is returned with the source still
    // under its old name. If nothing was moved for another reason, the rename goes on as an
    // ordinary replacement.
    if (preserve_dest && dest_inode) {
        auto orphan = co_await inner->move_object_aside(dest_inode->ino());
        if (!orphan) co_return std::unexpected(std::move(orphan.error()));
        if (*orphan) removal = Removal::moved_aside(std::move(**orphan));
        else if (inner->rename_unsupported.load(std::memory_order_relaxed)) co_return Removal::not_preserved();
    }

    const auto key_fields = [&] {
        return std::vector<orvek_base::log::Field>{{"src_key", src_key}, {"dest_key", dest_key}};
    };
    // With no object in the store there is nothing to move: changing the key the writer will
    // upload to is the whole rename, and no request is sent. A missing cell is logged and is not
    // an error.
    if (src_is_local && !src_has_object) {
        ORVEK_DEBUG(kTarget, "staged workspace rename: redirecting in-flight upload", key_fields());
        auto st = src_inode.get_mut_inode_state_no_check();
        if (auto cell = inner->open_handles.writer_staged_key(st)) cell->set(dest_key);
        else ORVEK_DEBUG(kTarget, "staged rename: no writer key cell attached (normal during open/close race)", key_fields());
    } else {
        ORVEK_DEBUG(kTarget, "rename on remote file will now be actioned", key_fields());
        oc::RenameObjectParams params;
        // The lookup above may be out of date. This condition makes the store itself refuse if an
        // object exists under the new key, for instance one another client has just written.
        if (!allow_overwrite) params.if_none_match = "*";
        auto renamed = co_await inner->client->rename_object(inner->bucket(), src_key, dest_key, std::move(params));
        if (!renamed) {
            ORVEK_DEBUG(kTarget, "RenameObject failed",
                        {{"src_key", src_key}, {"dest_key", dest_key}, {"error", Display{renamed.error().debug_string()}}});
            // Done before the error is translated, since each branch below returns. Otherwise the
            // destination's content would stay under the orphan key after a rename that failed.
            if (auto* moved = std::get_if<Removal::MovedAside>(&removal.v))
                co_await inner->restore_moved_aside(moved->orphan, dest_key);
            const auto* service = renamed.error().service_error();
            if (service) {
                switch (service->kind()) {
                    case oc::RenameObjectError::KeyTooLong:
                        co_return std::unexpected(InodeError::name_too_long(dest_key));
                    case oc::RenameObjectError::KeyNotFound:
                        co_return std::unexpected(InodeError::inode_does_not_exist(src_inode.ino()));
                    case oc::RenameObjectError::PreConditionFailed:
                        // Just the "*" condition means that the name is taken. Any other failed
                        // precondition falls through to the general client error below.
                        if (service->precondition() == oc::RenamePreconditionTypes::IfNoneMatch)
                            co_return std::unexpected(InodeError::rename_destination_exists(dest_key, src_inode.err()));
                        break;
                    case oc::RenameObjectError::NotImplementedError:
                        co_return std::unexpected(InodeError::rename_not_supported());
                    default: break;
                }
            }
            co_return std::unexpected(
                InodeError::client_error(renamed.error(), "RenameObject failed", inner->bucket(), src_key));
        }
        ORVEK_DEBUG(kTarget, "RenameObject succeeded", key_fields());
        co_await carry_cached_copy(*inner, src_inode, src_key, dest_key);
    }
    {
        // A writer whose file also has an object went through the store branch, so its upload is
        // redirected here. After the other branch this sets the same key again, or reaches a cell
        // attached since.
        auto st = src_inode.get_mut_inode_state_no_check();
        if (auto cell = inner->open_handles.writer_staged_key(st)) cell->set(dest_key);
    }
    // A remembered "no such name" for the destination would otherwise hide the file that is there
    // now.
    inner->negative_cache.remove(dst_parent_ino, dst_name);

    // Declared outside the block because the directory record is written after the parent locks
    // are released.
    std::optional<Inode> renamed;
    {
        // Nothing is awaited while these locks are held. Both directories change under them
        // together, so a reader that locks a parent does not meet a half-made move.
        auto guard = RenameLockGuard::lock(*inner, *src_parent, *dst_parent);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        auto* src_dir = guard->source_parent().kind_data.directory();
        if (!src_dir) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, *src_parent));
        // The name is erased just if it still leads to this inode. During the awaits above another
        // entry may have taken it, and that one must stay.
        if (auto it = src_dir->children.find(src_name); it != src_dir->children.end() && it->second.ino() == src_inode.ino())
            src_dir->children.erase(it);
        auto* dst_dir = guard->destination_parent().kind_data.directory();
        if (!dst_dir) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, *dst_parent));
        entries_changed(guard->source_parent());
        entries_changed(guard->destination_parent());
        // The status has to be restored before the clone, which carries it over for a local file;
        // otherwise the new inode would be stuck in PendingRename with no guard to free it.
        if (src_was_staged || src_was_unopened) {
            auto st = src_inode.get_mut_inode_state();
            if (!st) co_return std::unexpected(std::move(st.error()));
            (**st).write_status = src_was_staged ? WriteStatus::LocalOpenForWriting : WriteStatus::LocalUnopened;
        }
        auto new_inode = src_is_local ? src_inode.try_clone_with_new_key_preserving_write_status(
                                            *dest_partial, inner->prefix(), cfg.file_ttl, dst_parent_ino)
                                      : src_inode.try_clone_with_new_key(*dest_partial, inner->prefix(), cfg.file_ttl,
                                                                         dst_parent_ino);
        if (!new_inode) co_return std::unexpected(std::move(new_inode.error()));
        {
            // Stamped before the inode is put into the parent's children and the table, so nobody
            // finds it there without the overlay.
            auto st = new_inode->get_mut_inode_state();
            if (!st) co_return std::unexpected(std::move(st.error()));
            inner->stamp_size_overlay(new_inode->valid_key(), (**st).kind_data.kind(), **st);
        }
        // Compares the destination entry with the one looked up before the awaits. Nothing then
        // and 8 now, or 8 then and 11 now, counts as concurrent, and so does 8 then and nothing
        // now. It is merely logged, because the move has already been made.
        bool removed_other = false;
        bool concurrent = false;
        if (auto it = dst_dir->children.find(dest_name->as_str()); it != dst_dir->children.end()) {
            removed_other = true;
            concurrent = !dest_inode || it->second.ino() != dest_inode->ino();
            dst_dir->children.erase(it);
        }
        if (!removed_other && dest_inode) concurrent = true;
        if (concurrent) {
            ORVEK_WARN(kTarget,
                       fmt::format("concurrent modification detected during rename of inode {}, dest parent state "
                                   "changed unexpectedly which may cause unexpected behavior",
                                   src_inode.err().to_string()),
                       {{"src_ino", src_inode.ino()}});
        }
        // A local file carries its place among the children not uploaded yet.
        if (src_is_local && src_parent_ino != dst_parent_ino) {
            // The set is keyed by inode number, which the rename keeps, so a move within one
            // directory needs no change here.
            src_dir->writing_children.erase(src_inode.ino());
            dst_dir->writing_children.insert(src_inode.ino());
        }
        // A replaced file left in this set would make directory_is_nonempty() report content in a
        // local directory that has none.
        if (dest_inode) dst_dir->writing_children.erase(dest_inode->ino());
        // The children map and the inode table must both get the new inode. Updating one alone
        // would leave lookups by name and by number with different keys for the same file.
        dst_dir->children.insert_or_assign(std::string(dest_name->as_str()), *new_inode);
        inner->kept_numbers.drop(dst_parent_ino, dest_name->as_str());
        inner->inodes.replace_or_insert(new_inode->ino(), *new_inode);
        renamed = *new_inode;
        // The old name is now known to be absent, so later lookups can be answered without the
        // store. Names that are not valid UTF-8 are not entered.
        if (cfg.use_negative_cache && (src_parent_ino != dst_parent_ino || src_name != dst_name) &&
            orvek_base::text::is_valid_utf8(src_name))
            inner->negative_cache.insert(src_parent_ino, src_name);
        ORVEK_DEBUG(kTarget, "Rename completed in superblock");
        // No step below can return an error, so the guard can let go of the source here. Every
        // earlier return leaves it to restore the status.
        src_guard->confirm();
        if (dest_inode) {
            // The replaced file is nameless from now on: its opens go on with it (the guard gives
            // its status back), and nothing of it is stored under the name again.
            auto st = dest_inode->get_mut_inode_state_no_check();
            st->is_orphaned = true;
        }
    }
    // The old name is recorded as gone before the new entry is added, and the guards are disarmed
    // after both.
    inner->record_dir_change(src_parent_ino, src_name, std::nullopt);
    inner->record_dir_entry(*renamed);
    src_change.disarm();
    dst_change.disarm();
    co_return removal;
}

// ---- Directories -----------------------------------------------------------------------------------------

Task<void> SuperblockInner::rename_directory(Inode src_parent, Inode src_inode, std::string src_name, Inode dst_parent,
                                             std::uint64_t dst_parent_ino, std::string dst_name, bool allow_overwrite) {
    // Checks the cached tree and the destination first, then moves the whole prefix in the store,
    // and changes the cache after that has succeeded. The arguments are held by value, so they
    // outlive the awaits.
    auto self = shared_from_this();
    if (src_parent.ino() == dst_parent_ino && src_name == dst_name) co_return Result<void>{};
    {
        // Refuses to move a directory into itself or below itself, which would cut the subtree off
        // from the root. Moving 5 into 9, where 9 lies in 5, visits 9 and then 5 and is refused.
        // The walk ends at the root, at a missing record or at a record that is its own parent.
        std::uint64_t at = dst_parent_ino;
        for (std::size_t steps = 0; steps < 1'000'000; ++steps) {
            if (at == src_inode.ino()) co_return std::unexpected(InodeError::invalid_file_name(dst_name));
            if (at == 1) break;
            auto record = inodes.get_inode(at);
            if (!record || record->parent() == at) break;
            at = record->parent();
        }
    }
    // An upload under way has the old key and would bring the old path back after the move, so one
    // open writer in the cached subtree refuses the whole rename.
    auto pending = subtree_has_pending_writes(src_inode);
    if (!pending) co_return std::unexpected(std::move(pending.error()));
    if (*pending) co_return std::unexpected(inode_error(InodeError::Kind::RenameNotPermittedWhileWriting, src_inode));

    std::optional<Inode> dest_inode;
    {
        auto dest = co_await lookup_by_name(dst_parent_ino, dst_name, cache_config().serve_lookup_from_cache);
        if (dest) {
            dest_inode = dest->inode;
        } else if (dest.error().kind() != InodeError::Kind::FileDoesNotExist &&
                   dest.error().kind() != InodeError::Kind::InodeDoesNotExist) {
            co_return std::unexpected(std::move(dest.error()));
        }
    }
    // An existing destination must be replaceable, a directory and empty, tested in that order so
    // that the request to the store comes last.
    if (dest_inode) {
        if (!allow_overwrite)
            co_return std::unexpected(
                InodeError::rename_destination_exists(full_key_for_inode(*dest_inode), src_inode.err()));
        if (!dest_inode->is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::NotADirectory, *dest_inode));
        auto nonempty = co_await directory_is_nonempty(*dest_inode);
        if (!nonempty) co_return std::unexpected(std::move(nonempty.error()));
        if (*nonempty) co_return std::unexpected(inode_error(InodeError::Kind::DirectoryNotEmpty, *dest_inode));
    }

    const std::string src_prefix = full_key_for_inode(src_inode);
    auto dest_name = metablock::ValidName::parse_os_str(dst_name);
    if (!dest_name) co_return std::unexpected(std::move(dest_name.error()));
    auto new_key = new_child_key(dst_parent, *dest_name, InodeKind::Directory);
    if (!new_key) co_return std::unexpected(std::move(new_key.error()));
    const std::string dst_prefix = prefix().as_str() + new_key->as_str();

    DirChangeGuard src_change(*this, src_parent.ino());
    DirChangeGuard dst_change(*this, dst_parent_ino);
    ORVEK_DEBUG(kTarget, "recursive directory rename", {{"src_prefix", src_prefix}, {"dst_prefix", dst_prefix}});
    // One recursive request covers everything under the prefix, so the children are not renamed
    // one by one.
    auto renamed = co_await client->rename_object(bucket(), src_prefix, dst_prefix, oc::RenameObjectParams().with_recursive(true));
    if (!renamed) {
        ORVEK_DEBUG(kTarget, "RenamePrefix failed",
                    {{"src_prefix", src_prefix}, {"dst_prefix", dst_prefix}, {"error", Display{renamed.error().debug_string()}}});
        // The request carries no precondition, so unlike the rename of a file there is no such
        // case to translate.
        if (const auto* service = renamed.error().service_error()) {
            switch (service->kind()) {
                case oc::RenameObjectError::KeyTooLong: co_return std::unexpected(InodeError::name_too_long(dst_prefix));
                case oc::RenameObjectError::KeyNotFound:
                    co_return std::unexpected(InodeError::inode_does_not_exist(src_inode.ino()));
                case oc::RenameObjectError::NotImplementedError:
                    co_return std::unexpected(InodeError::rename_not_supported());
                default: break;
            }
        }
        co_return std::unexpected(InodeError::client_error(renamed.error(), "RenamePrefix failed", bucket(), src_prefix));
    }
    ORVEK_DEBUG(kTarget, "RenamePrefix succeeded", {{"src_prefix", src_prefix}, {"dst_prefix", dst_prefix}});

    // Every cached descendant has the directory's path in its key, so the subtree is rebuilt
    // before the new top inode is linked into its parent.
    auto new_inode = rekey_subtree(src_inode, *new_key, dst_parent_ino);
    if (!new_inode) co_return std::unexpected(std::move(new_inode.error()));
    {
        auto guard = RenameLockGuard::lock(*this, src_parent, dst_parent);
        if (!guard) co_return std::unexpected(std::move(guard.error()));
        // As with files, the old name is removed just if it still leads to the moved directory.
        if (auto* d = guard->source_parent().kind_data.directory()) {
            if (auto it = d->children.find(src_name); it != d->children.end() && it->second.ino() == src_inode.ino())
                d->children.erase(it);
        }
        if (auto* d = guard->destination_parent().kind_data.directory())
            d->children.insert_or_assign(std::string(dest_name->as_str()), *new_inode);
        entries_changed(guard->source_parent());
        entries_changed(guard->destination_parent());
        kept_numbers.drop(dst_parent_ino, dest_name->as_str());
    }
    // The replaced directory may still be open somewhere. Its state is marked deleted for those
    // who hold it, and what was cached under its number is dropped.
    if (dest_inode) {
        if (auto st = dest_inode->get_mut_inode_state()) {
            if (auto* d = (**st).kind_data.directory()) d->deleted = true;
        }
        dir_listing_cache.remove(dest_inode->ino());
        known_dirs.remove(dest_inode->ino());
    }
    if (orvek_base::text::is_valid_utf8(dst_name)) negative_cache.remove(dst_parent_ino, dst_name);
    if (cache_config().use_negative_cache && orvek_base::text::is_valid_utf8(src_name))
        negative_cache.insert(src_parent.ino(), src_name);
    record_dir_change(src_parent.ino(), src_name, std::nullopt);
    record_dir_entry(*new_inode);
    src_change.disarm();
    dst_change.disarm();
    co_return Result<void>{};
}

Task<bool> SuperblockInner::directory_is_nonempty(Inode dir) {
    auto self = shared_from_this();
    WriteStatus status;
    {
        auto st = dir.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        status = (**st).write_status;
        // A directory that is not in the store yet has its whole content in memory, so both sets
        // of children answer the question without a request.
        if (status != WriteStatus::Remote) {
            const auto* d = (**st).kind_data.directory();
            co_return d && (!d->children.empty() || !d->writing_children.empty());
        }
    }
    std::string prefix_text = full_key_for_inode(dir);
    // Without the slash, a listing for "docs" would also match "docs2/a" and make an empty
    // directory look full. An empty prefix stays empty, as a lone slash would match other keys.
    if (!prefix_text.empty() && !prefix_text.ends_with('/')) prefix_text += '/';
    // Two entries are enough: one may be the directory's own marker object, and a second proves
    // content. "docs/" alone gives false, while "docs/" with "docs/a" gives true.
    auto page = co_await client->list_objects(bucket(), std::nullopt, "", 2, prefix_text);
    if (!page) co_return std::unexpected(InodeError::client_error(page.error(), "ListObjectsV2 failed", bucket(), prefix_text));
    for (const auto& o : page->objects)
        if (o.key != prefix_text) co_return true;
    co_return !page->common_prefixes.empty();
}

// Rebuilds the cached subtree depth first under its new keys. Inode numbers stay the same, so open
// handles and parent links by number remain valid; new_parent differs from the old parent at the
// top level alone.
Result<Inode> SuperblockInner::rekey_subtree(const Inode& old, const ValidKey& new_key, std::uint64_t new_parent) {
    // Works on a copy so that the state's lock is released before the recursion locks the
    // children.
    std::optional<InodeState> copy;
    {
        auto st = old.get_inode_state();
        if (!st) return std::unexpected(std::move(st.error()));
        copy.emplace(**st);
    }
    stamp_size_overlay(new_key, copy->kind_data.kind(), *copy);
    if (auto* d = copy->kind_data.directory()) {
        // A file made here and never uploaded has no object for the store's rename to move:
        // it moves with its record and stays among the children not uploaded yet, so that
        // listings show it and rmdir refuses. (Files being written refused the rename.)
        auto writing = std::move(d->writing_children);
        // A moved-from container is left in an unspecified state, so it is cleared before entries
        // are added to it again. The same holds for the children below.
        d->writing_children.clear();
        d->unlinked_open.clear();
        d->generation = 0;
        d->deleted = false;
        auto children = std::move(d->children);
        d->children.clear();
        for (auto& [name, child] : children) {
            auto valid = metablock::ValidName::parse_str(name);
            if (!valid) return std::unexpected(std::move(valid.error()));
            // Each key is built from the parent's new key: when a is moved to b, the key of a/x/y
            // comes from the new key of x, which comes from that of b.
            auto child_key = new_key.new_child(*valid, child.is_dir_key() ? InodeKind::Directory : InodeKind::File);
            if (!child_key) return std::unexpected(inode_error(InodeError::Kind::NotADirectory, old));
            auto rekeyed = rekey_subtree(child, *child_key, old.ino());
            if (!rekeyed) return std::unexpected(std::move(rekeyed.error()));
            if (writing.contains(child.ino())) d->writing_children.insert(child.ino());
            d->children.emplace(name, std::move(*rekeyed));
        }
    }
    Inode fresh(old.ino(), new_parent, new_key, prefix(), std::move(*copy));
    // The children are already in the table under their new keys when their parent is replaced
    // there.
    inodes.replace_or_insert(fresh.ino(), fresh);
    return fresh;
}

// Looks through the cached part of the subtree, and counts a file as pending if it is open for
// writing or has an upload hook. A LocalUnopened file does not count, as rekey_subtree() moves it
// with its record.
Result<bool> SuperblockInner::subtree_has_pending_writes(const Inode& inode) const {
    // The children are copied out so that a directory's lock is not held while its subtree is
    // searched.
    std::vector<Inode> children;
    {
        auto st = inode.get_inode_state();
        if (!st) return std::unexpected(std::move(st.error()));
        if ((**st).write_status == WriteStatus::LocalOpenForWriting || (**st).pending_upload_hook) return true;
        if (const auto* d = (**st).kind_data.directory()) {
            children.reserve(d->children.size());
            for (const auto& [name, child] : d->children) children.push_back(child);
        }
    }
    for (const auto& child : children) {
        // Stops at the first error or the first pending write and passes either one up unchanged.
        auto r = subtree_has_pending_writes(child);
        if (!r || *r) return r;
    }
    return false;
}

}  // namespace orvek_fs::superblock
