// Readers and the single writer of each inode, and the inode layer's side of a write's life:
// flush, upload finished, release and abort.

#include <unordered_set>

#include <fmt/format.h>

#include "interruptible.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace oc = orvek_client::object_client;
using metablock::NewHandle;
using metablock::ReadWriteMode;

namespace {


constexpr std::int32_t kWrOnly = 0x1;
constexpr std::int32_t kRdWr = 0x2;
constexpr std::int32_t kTrunc = 0x200;
constexpr std::int32_t kAppend = 0x400;

// The write mode `flags` ask for, or absent for a read.
std::optional<bool> write_choice(fs::OpenFlags flags) {
    const bool trunc = (flags.bits & kTrunc) != 0;
    if ((flags.bits & kWrOnly) != 0) return trunc;
    if ((flags.bits & kRdWr) != 0 && (trunc || (flags.bits & kAppend) != 0)) return trunc;
    return std::nullopt;
}

// The state write lock of the inode with that number.
Result<InodeLockedForWriting> lock_by_number(const SuperblockInner& inner, std::uint64_t ino) {
    auto inode = inner.get(ino);
    if (!inode) return std::unexpected(std::move(inode.error()));
    return inode->get_mut_inode_state();
}

// The inode's attributes are to be asked of the store again: so is its name in the parent.
void unsettle_name(SuperblockInner& inner, std::uint64_t ino) {
    if (auto inode = inner.get(ino)) inner.record_unsettled_name(inode->parent(), inode->name());
}

}  // namespace

Lookup SuperblockInner::file_lookup(const Inode& inode, const InodeStat& stat) const {
    return Lookup(inode.ino(), stat, InodeKind::File, metablock::S3Location(s3_path, inode.valid_key()));
}

// ---- Registration steps ------------------------------------------------------------------------

Result<StartReadOutcome> SuperblockInner::start_reading(const InodeLockedForWriting& locked, const Inode& inode,
                                                        std::uint64_t fh) {
    InodeState& st = *locked;
    if (st.write_status == WriteStatus::LocalUnopened) {
        (void)open_handles.try_add_reader(locked, fh);
        return StartReadOutcome{StartReadOutcome::Empty{}};
    }
    if (open_handles.try_add_reader(locked, fh)) {
        if (st.write_status == WriteStatus::LocalOpenForWriting) st.write_status = WriteStatus::Remote;
        return StartReadOutcome{StartReadOutcome::Prefetch{st.pending_upload_hook}};
    }
    if (auto path = open_handles.add_reader_alongside_writer(locked, fh))
        return StartReadOutcome{StartReadOutcome::Staged{std::move(*path)}};
    return std::unexpected(inode_error(InodeError::Kind::InodeNotReadableWhileWriting, inode));
}

Result<StartWriteOutcome> SuperblockInner::start_writing_on_inode(InodeLockedForWriting& locked, const Inode& inode,
                                                                  bool is_truncate, std::uint64_t handle_id) {
    InodeState& st = *locked;
    if (st.write_status == WriteStatus::PendingRename)
        return std::unexpected(inode_error(InodeError::Kind::InodeAlreadyWriting, inode));
    if (!open_handles.set_writer(locked, handle_id)) return StartWriteOutcome{StartWriteOutcome::Pending{}};
    const WriteStatus previous = st.write_status;
    st.write_status = WriteStatus::LocalOpenForWriting;
    // A truncating open changes the file, an empty one too, as on a local disk.
    if (is_truncate) {
        const auto now = utc_now();
        st.stat.mtime = now;
        st.stat.ctime = now;
    }
    if (previous == WriteStatus::LocalUnopened) {
        st.stat.size = 0;
        return StartWriteOutcome{StartWriteOutcome::Acquired{}};
    }
    if (is_truncate) st.stat.size = 0;
    return StartWriteOutcome{StartWriteOutcome::Acquired{st.pending_upload_hook}};
}

namespace {

// Handle `fh`'s claim of the inode: as a reader, or of the writer slot (`writer`; by a reader
// of it until now when `was_reader`). `hook` is the upload of a closed writer the handle starts
// from, found pending, and `status`, `size` and the times what the inode said before the claim.
struct Claim {
    std::uint64_t fh = 0;
    bool writer = false;
    bool was_reader = false;
    std::optional<metablock::PendingUploadHook> hook;
    WriteStatus status = WriteStatus::Remote;
    std::uint64_t size = 0;
    metablock::UtcDateTime mtime;
    metablock::UtcDateTime ctime;
};

Claim claim_before(const InodeState& st, std::uint64_t fh, bool writer, bool was_reader) {
    return Claim{fh, writer, was_reader, std::nullopt, st.write_status, st.stat.size, st.stat.mtime, st.stat.ctime};
}

// Takes the writer slot back from handle `fh` (a reader again when `restore_reader`), as an open
// that failed after it took the slot leaves it; when the store decides what the file holds now,
// the name is to be asked of it again (after `locked` is let go).
void give_back_writer(SuperblockInner& inner, InodeLockedForWriting& locked, std::uint64_t fh, bool restore_reader) {
    if (!inner.open_handles.try_remove_writer(locked, fh)) return;
    InodeState& st = *locked;
    bool ask_store = false;
    if (st.write_status == WriteStatus::LocalOpenForWriting) {
        if (st.stat.etag) {
            st.write_status = WriteStatus::Remote;
            st.stat.update_validity(Duration::zero());
            // An upload that failed to answer may still have stored the file.
            st.awaited.storing();
            ask_store = true;
        } else {
            st.write_status = WriteStatus::LocalUnopened;
        }
    }
    if (restore_reader) (void)inner.open_handles.try_add_reader(locked, fh);
    if (ask_store) {
        locked.unlock();
        unsettle_name(inner, locked.ino());
    }
}

// Withdraws `claim`, whose call ends without keeping it (it gave way to its interrupt, or the
// upload it waited for failed). While that upload is pending, the handle leaves and the inode
// says what it said before, but that the closed writer the claim displaced is gone, as after any
// open of the file: the upload settles it. Once the upload has ended, the writer slot goes back
// as an aborted open's does.
void withdraw_claim(SuperblockInner& inner, const Inode& inode, const Claim& claim) {
    auto locked = inode.get_mut_inode_state();
    if (!locked) {
        ORVEK_WARN(kTarget, "could not withdraw an interrupted claim of a handle",
                   {{"ino", inode.ino()}, {"fh", claim.fh}, {"e", orvek_base::log::Display{locked.error().to_string()}}});
        return;
    }
    if (!claim.writer) {
        inner.open_handles.remove_reader(*locked, claim.fh);
        return;
    }
    InodeState& st = **locked;
    if (!st.pending_upload_hook || !claim.hook || !st.pending_upload_hook->same_as(*claim.hook)) {
        give_back_writer(inner, *locked, claim.fh, claim.was_reader);
        return;
    }
    if (!inner.open_handles.try_remove_writer(*locked, claim.fh)) return;
    if (claim.was_reader) (void)inner.open_handles.try_add_reader(*locked, claim.fh);
    st.write_status = claim.status == WriteStatus::LocalOpenForWriting ? WriteStatus::Remote : claim.status;
    st.stat.size = claim.size;
    st.stat.mtime = claim.mtime;
    st.stat.ctime = claim.ctime;
}

// A claim whose call waits before it keeps it: withdrawn on every way out of the call but the
// one that keeps it (an interrupt, a failed upload, the call's frame destroyed with its task).
class HeldClaim {
public:
    HeldClaim(std::shared_ptr<SuperblockInner> inner, Inode inode, Claim claim)
        : inner_(std::move(inner)), inode_(std::move(inode)), claim_(std::move(claim)) {}
    HeldClaim(const HeldClaim&) = delete;
    HeldClaim& operator=(const HeldClaim&) = delete;
    ~HeldClaim() {
        if (inner_) withdraw_claim(*inner_, inode_, claim_);
    }
    const Claim& claim() const noexcept { return claim_; }
    void keep() noexcept { inner_.reset(); }

private:
    std::shared_ptr<SuperblockInner> inner_;
    Inode inode_;
    Claim claim_;
};

// Waits for the upload `claim` found pending while `interrupt` lets it, and answers the file as
// the claim takes it: as that upload left it (`current` is the file as the claim found it). The
// claim was made just before, with no wait between; it is kept only with a Lookup: absent when
// the interrupt stopped first, or an error. A writer's claim fails with the upload's error; a
// reader has nothing to upload, and opens what the store holds instead.
Task<std::optional<Lookup>> settle_after_hook(std::shared_ptr<SuperblockInner> inner, Inode inode, Claim claim,
                                              Lookup current, std::stop_token interrupt) {
    if (!claim.hook) co_return std::optional<Lookup>(std::move(current));
    const bool reader = !claim.writer;
    HeldClaim held(inner, inode, std::move(claim));
    auto upload = held.claim().hook->wait_for_completion();
    auto waited = co_await unless_interrupted(std::move(upload), std::move(interrupt));
    if (!waited) {
        ORVEK_DEBUG(kTarget, "interrupted while a close's upload was pending: the handle's claim is withdrawn",
                    {{"ino", inode.ino()}, {"fh", held.claim().fh}});
        co_return std::optional<Lookup>{};
    }
    auto& outcome = *waited;
    if (!outcome && reader) {
        // The upload left the store's version as it was, and the record asks the store again.
        ORVEK_DEBUG(kTarget, "a close's upload waited for failed: the reader opens what the store holds",
                    {{"ino", inode.ino()}, {"fh", held.claim().fh}});
        auto stored = co_await inner->getattr_with_inode(inode.ino(), true);
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        held.keep();
        co_return std::optional<Lookup>(std::move(*stored).into_lookup());
    }
    if (!outcome) {
        // The file is what the store holds, which the next look asks; the handle has no part in it.
        ORVEK_DEBUG(kTarget, "a close's upload waited for failed: the handle's claim is withdrawn",
                    {{"ino", inode.ino()}, {"fh", held.claim().fh}});
        co_return std::unexpected(std::move(outcome.error()));
    }
    held.keep();
    if (*outcome) co_return std::optional<Lookup>(std::move(**outcome));
    // Nothing was left to upload (another waiter's close stored it): the file as it is now,
    // never the version the upload replaced.
    if (auto st = inode.get_inode_state()) co_return std::optional<Lookup>(inner->file_lookup(inode, (**st).stat));
    co_return std::optional<Lookup>(std::move(current));
}

// The writer slot of `inode`, taken for handle `fh` (a reader of it until now when `reader`),
// with the upload of a flushed writer that may still be storing the file, which the new writer
// starts from: never from the version that upload replaces.
struct WriterSlot {
    Claim claim;
    Lookup lookup;
};
Result<WriterSlot> take_writer_slot(SuperblockInner& inner, const Inode& inode, std::uint64_t fh, bool is_truncate,
                                    bool reader) {
    auto locked = inode.get_mut_inode_state();
    if (!locked) return std::unexpected(std::move(locked.error()));
    if ((**locked).write_status == WriteStatus::PendingRename || (**locked).awaited.resizing())
        return std::unexpected(inode_error(InodeError::Kind::WriterBusy, inode));
    Claim claim = claim_before(**locked, fh, true, reader);
    auto outcome = inner.start_writing_on_inode(*locked, inode, is_truncate, fh);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    auto* acquired = std::get_if<StartWriteOutcome::Acquired>(&outcome->v);
    if (!acquired) return std::unexpected(inode_error(InodeError::Kind::WriterBusy, inode));
    if (reader) inner.open_handles.remove_reader(*locked, fh);
    claim.hook = std::move(acquired->hook);
    return WriterSlot{std::move(claim), inner.file_lookup(inode, (**locked).stat)};
}

}  // namespace

Task<void> SuperblockInner::wait_for_pending_upload(Inode inode) {
    std::optional<metablock::PendingUploadHook> hook;
    {
        auto st = inode.get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        hook = (*st)->pending_upload_hook;
    }
    if (!hook) co_return Result<void>{};
    auto outcome = co_await hook->wait_for_completion();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return Result<void>{};
}

Task<void> Superblock::wait_for_pending_upload(std::uint64_t ino) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto waited = co_await inner->wait_for_pending_upload(*inode);
    // A failed upload leaves the file as it was: that is what the caller goes on with.
    if (!waited) ORVEK_DEBUG(kTarget, "the pending upload waited for failed", {{"ino", ino}});
    co_return Result<void>{};
}

// ---- Opening ---------------------------------------------------------------------------------------

Task<std::optional<NewHandle>> Superblock::open_handle(std::uint64_t ino, std::uint64_t fh, fs::OpenFlags flags,
                                                       std::stop_token interrupt) {
    auto inner = inner_;
    auto found = co_await inner->getattr_with_inode(ino, !inner->cache_config().serve_lookup_from_cache);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const Inode inode = found->inode;
    if (inode.is_dir_key()) co_return std::unexpected(inode_error(InodeError::Kind::IsDirectory, inode));

    const std::optional<bool> write = write_choice(flags);
    if (write) ORVEK_DEBUG(kTarget, "open choosing write handle", {{"ino", ino}, {"fh", fh}});
    if (!write && found->write_status != WriteStatus::LocalOpenForWriting && !found->stat.is_readable)
        co_return std::unexpected(inode_error(InodeError::Kind::FlexibleRetrievalObjectNotAccessible, inode));

    ReadWriteMode mode = ReadWriteMode::read();
    bool pending_write = false;
    Claim claim;
    std::optional<Lookup> lookup;
    std::optional<std::uint64_t> kernel_size;
    {
        auto locked = inode.get_mut_inode_state();
        if (!locked) co_return std::unexpected(std::move(locked.error()));
        // Only the opens made before another version took the name read this record's.
        if ((**locked).superseded) {
            locked->unlock();
            co_return std::unexpected(inner->superseded_error(inode));
        }
        claim = claim_before(**locked, fh, write.has_value(), false);
        if (!write) {
            auto outcome = inner->start_reading(*locked, inode, fh);
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            if (auto* p = std::get_if<StartReadOutcome::Prefetch>(&outcome->v)) {
                claim.hook = std::move(p->hook);
            } else if (auto* s = std::get_if<StartReadOutcome::Staged>(&outcome->v)) {
                mode = ReadWriteMode::staged_read(std::move(s->path));
            } else {
                mode = ReadWriteMode::empty_read();
            }
        } else {
            auto outcome = inner->start_writing_on_inode(*locked, inode, *write, fh);
            if (!outcome) co_return std::unexpected(std::move(outcome.error()));
            mode = ReadWriteMode::write(*write);
            if (auto* a = std::get_if<StartWriteOutcome::Acquired>(&outcome->v)) claim.hook = std::move(a->hook);
            else pending_write = true;
        }
        lookup = inner->file_lookup(inode, (**locked).stat);
        kernel_size = (**locked).kernel_size_above;
    }
    auto settled = co_await settle_after_hook(inner, inode, std::move(claim), std::move(*lookup), std::move(interrupt));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    if (!*settled) co_return std::optional<NewHandle>{};
    co_return std::optional<NewHandle>(NewHandle{std::move(**settled), std::move(mode), pending_write, kernel_size});
}

Task<std::optional<Lookup>> Superblock::promote_pending_writer(std::uint64_t ino, std::uint64_t fh, bool is_truncate,
                                                               std::stop_token interrupt) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    orvek_base::log::record_name(inode->name());
    auto slot = take_writer_slot(*inner, *inode, fh, is_truncate, false);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    auto settled = co_await settle_after_hook(inner, *inode, std::move(slot->claim), std::move(slot->lookup),
                                              std::move(interrupt));
    co_return settled;
}

Task<std::optional<Lookup>> Superblock::upgrade_reader_to_writer(std::uint64_t ino, std::uint64_t fh,
                                                                 std::stop_token interrupt) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    orvek_base::log::record_name(inode->name());
    auto slot = take_writer_slot(*inner, *inode, fh, false, true);
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    auto settled = co_await settle_after_hook(inner, *inode, std::move(slot->claim), std::move(slot->lookup),
                                              std::move(interrupt));
    co_return settled;
}

Task<bool> Superblock::try_reactivate_handle(std::uint64_t ino, std::uint64_t fh, ReadWriteMode mode) {
    auto inner = inner_;
    auto locked = lock_by_number(*inner, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    if (std::holds_alternative<ReadWriteMode::Read>(mode.v)) co_return inner->open_handles.try_activate_reader(*locked, fh);
    if (std::holds_alternative<ReadWriteMode::Write>(mode.v)) {
        if (!inner->open_handles.try_activate_writer(*locked, fh)) co_return false;
        // Later opens, unlinks, renames and truncations no longer wait for the flush's upload.
        (**locked).pending_upload_hook.reset();
        co_return true;
    }
    co_return false;
}

Task<void> Superblock::flush_reader(std::uint64_t ino, std::uint64_t fh) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    inner_->open_handles.deactivate_reader(*locked, fh);
    co_return Result<void>{};
}

Task<void> Superblock::finish_reading(std::uint64_t ino, std::uint64_t fh) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    inner_->open_handles.remove_reader(*locked, fh);
    co_return Result<void>{};
}

Task<bool> Superblock::is_unopened_and_linked(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto st = inode->get_inode_state();
    if (!st) co_return std::unexpected(std::move(st.error()));
    co_return (**st).write_status == WriteStatus::LocalUnopened && !(**st).is_orphaned;
}

std::optional<std::uint64_t> Superblock::active_writer(std::uint64_t ino) {
    return inner_->open_handles.active_writer(ino);
}

std::optional<std::string> Superblock::cached_etag(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) return std::nullopt;
    auto st = inode->get_inode_state();
    if (!st) return std::nullopt;
    return (**st).stat.etag;
}

bool Superblock::with_cached_stat(std::uint64_t ino,
                                  const std::function<void(const metablock::InodeStat&, metablock::InodeKind)>& look) {
    auto inode = inner_->get(ino);
    if (!inode) return false;
    auto st = inode->get_inode_state();
    if (!st) return false;
    look((**st).stat, (**st).kind_data.kind());
    return true;
}

// ---- End of a write --------------------------------------------------------------------------------

Task<Lookup> Superblock::finish_writing(std::uint64_t ino, std::uint64_t fh, std::optional<metablock::ETag> etag) {
    auto inner = inner_;
    auto inode = inner->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));

    // Ancestors not uploaded yet, nearest first: the parent, then on up to the root or to the
    // first ancestor in the store.
    std::vector<Inode> ancestors;
    {
        std::unordered_set<std::uint64_t> visited{ino};
        std::uint64_t next = inode->parent();
        for (;;) {
            if (!visited.insert(next).second) {
                ORVEK_ERROR(kTarget, "finish_writing: the parent chain of an inode loops", {{"ino", ino}, {"at", next}});
                co_return std::unexpected(InodeError::with_info(InodeError::Kind::CorruptedMetadata, inode->err()));
            }
            auto a = inner->get(next);
            if (!a) co_return std::unexpected(std::move(a.error()));
            ancestors.push_back(*a);
            if (next == 1) break;
            {
                auto st = a->get_inode_state();
                if (!st) co_return std::unexpected(std::move(st.error()));
                if ((**st).write_status == WriteStatus::Remote) break;
            }
            next = a->parent();
        }
    }

    std::optional<std::string> orphan_delete_key;
    std::optional<Lookup> lookup;
    {
        // Topmost ancestor first, the inode last.
        std::vector<InodeLockedForWriting> locks;
        locks.reserve(ancestors.size());
        for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
            auto l = it->get_mut_inode_state();
            if (!l) co_return std::unexpected(std::move(l.error()));
            locks.push_back(std::move(*l));
        }
        auto own = inode->get_mut_inode_state();
        if (!own) co_return std::unexpected(std::move(own.error()));
        InodeState& st = **own;
        st.pending_upload_hook.reset();

        const auto& cfg = inner->cache_config();
        const std::string full_key = inner->full_key_for_inode(*inode);
        bool update_ancestors = false;
        switch (st.write_status) {
            case WriteStatus::LocalOpenForWriting:
                if (st.is_orphaned) {
                    ORVEK_DEBUG(kTarget,
                                "finish_writing: inode was unlinked while upload was in flight; will delete "
                                "just-uploaded S3 object",
                                {{"ino", ino}, {"key", full_key}});
                    st.write_status = WriteStatus::Remote;
                    inner->open_handles.remove_inode(ino);
                    st.stat.update_validity(Duration::zero());
                    orphan_delete_key = full_key;
                    update_ancestors = true;
                } else {
                    const bool superseded = inner->open_handles.writer_is_other_than(*own, fh);
                    if (etag) {
                        if (inner->open_handles.try_remove_writer(*own, fh)) st.write_status = WriteStatus::Remote;
                        st.stat.etag = etag->as_str();
                        st.awaited.stored(orvek_base::mono_now(), true);
                        st.stat.update_validity(cfg.file_ttl);
                        update_ancestors = !superseded;
                    } else {
                        st.awaited.storing();
                        if (!superseded) {
                            // The readers stay: their handles keep them on this version.
                            (void)inner->open_handles.try_remove_writer(*own, fh);
                            st.write_status = WriteStatus::Remote;
                            st.stat.update_validity(Duration::zero());
                            update_ancestors = true;
                        }
                    }
                }
                break;
            case WriteStatus::Remote:
                if (st.is_orphaned) {
                    ORVEK_DEBUG(kTarget, "finish_writing(Remote): orphaned; will delete just-uploaded object",
                                {{"ino", ino}, {"key", full_key}});
                    inner->open_handles.remove_inode(ino);
                    st.stat.update_validity(Duration::zero());
                    orphan_delete_key = full_key;
                } else if (etag) {
                    st.stat.etag = etag->as_str();
                    st.awaited.stored(orvek_base::mono_now(), true);
                    st.stat.update_validity(cfg.file_ttl);
                } else {
                    st.stat.update_validity(Duration::zero());
                    st.awaited.storing();
                }
                update_ancestors = true;
                break;
            case WriteStatus::LocalUnopened:
            case WriteStatus::PendingRename:
                co_return std::unexpected(inode_error(InodeError::Kind::InodeInvalidWriteStatus, *inode));
        }
        if (update_ancestors) {
            // locks[] runs topmost first; the nearest ancestor is last. Pair each with the child below it.
            std::uint64_t child = ino;
            for (auto it = locks.rbegin(); it != locks.rend(); ++it) {
                if (auto* d = (**it).kind_data.directory()) d->writing_children.erase(child);
                (**it).write_status = WriteStatus::Remote;
                child = it->ino();
            }
        }
        lookup = Lookup(ino, st.stat, inode->kind(), metablock::S3Location(inner->s3_path, inode->valid_key()));
    }

    if (orphan_delete_key) {
        bool successor_exists = false;
        if (auto parent = inner->get(inode->parent())) {
            if (auto pst = parent->get_inode_state()) {
                if (const auto* d = (**pst).kind_data.directory()) {
                    auto it = d->children.find(inode->name());
                    successor_exists = it != d->children.end() && it->second.ino() != ino;
                }
            }
        }
        // Only the version this writer uploaded is the orphan's: with no upload (discarded, failed
        // or unchanged) or another version under the name now (a successor this mount forgot, or
        // another client's), the object is left alone. The delete carries the tag, so a version
        // stored after the look stays; the look keeps another's version on a store that ignores
        // the condition.
        bool ours = false;
        if (!successor_exists && etag) {
            auto head = co_await inner->client->head_object(inner->bucket(), *orphan_delete_key, oc::HeadObjectParams{});
            ours = head && oc::same_tag(head->etag.as_str(), etag->as_str());
        }
        if (!ours) {
            ORVEK_DEBUG(kTarget, "finish_writing: the name holds no upload of the orphan; skipping orphan S3 delete",
                        {{"ino", ino}, {"key", *orphan_delete_key}});
        } else {
            ORVEK_DEBUG(kTarget, "finish_writing: deleting orphaned S3 object",
                        {{"ino", ino}, {"key", *orphan_delete_key}});
            oc::DeleteObjectParams only_ours;
            only_ours.if_match = *etag;
            auto deleted = co_await inner->client->delete_object(inner->bucket(), *orphan_delete_key, only_ours);
            const auto* refused = deleted ? nullptr : deleted.error().service_error();
            if (refused && refused->kind() == oc::DeleteObjectError::PreconditionFailed) {
                ORVEK_DEBUG(kTarget, "finish_writing: another version took the name before the delete; keeping it",
                            {{"ino", ino}, {"key", *orphan_delete_key}});
            } else if (!deleted) {
                ORVEK_ERROR(kTarget, "finish_writing: failed to delete orphaned S3 object",
                            {{"e", orvek_base::log::Display{deleted.error().debug_string()}},
                             {"key", *orphan_delete_key}});
            }
        }
    }
    // An upload that gave an entity tag left what the inode now says in the store; anything
    // else leaves the store's side of the name unknown.
    if (etag && !orphan_delete_key) inner->record_dir_entry(*inode);
    else inner->invalidate_dir_listing(inode->parent());
    // Records the kernel forgot while they held what the store lacked go once nothing below
    // them does.
    inner->drop_unreferenced(*inode, 0);
    for (const auto& a : ancestors) inner->drop_unreferenced(a, 0);
    co_return std::move(*lookup);
}

Task<Lookup> Superblock::finish_writing_unchanged(std::uint64_t ino, std::uint64_t fh) {
    std::optional<metablock::ETag> etag;
    {
        auto inode = inner_->get(ino);
        if (!inode) co_return std::unexpected(std::move(inode.error()));
        auto st = inode->get_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        if ((**st).stat.etag) etag = metablock::ETag::from_str(*(**st).stat.etag);
    }
    co_return co_await finish_writing(ino, fh, std::move(etag));
}

Task<std::optional<metablock::PendingUploadHook>> Superblock::flush_writer(std::uint64_t ino, std::uint64_t fh,
                                                                           metablock::PendingUploadHook hook) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    InodeState& st = **locked;
    if (st.write_status != WriteStatus::LocalOpenForWriting || !inner_->open_handles.try_deactivate_writer(*locked, fh))
        co_return std::optional<metablock::PendingUploadHook>{};
    if (!st.pending_upload_hook) st.pending_upload_hook = std::move(hook);
    co_return st.pending_upload_hook;
}

Task<void> Superblock::release_writer(std::uint64_t ino, std::uint64_t fh) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    InodeState& st = **locked;
    if (inner_->open_handles.try_remove_writer(*locked, fh) && st.write_status == WriteStatus::LocalOpenForWriting) {
        st.write_status = WriteStatus::Remote;
        st.stat.update_validity(Duration::zero());
        // The store decides what the name holds now; it may be what this writer stored.
        st.awaited.storing();
        locked->unlock();
        unsettle_name(*inner_, ino);
    }
    co_return Result<void>{};
}

Task<void> Superblock::abort_writer(std::uint64_t ino, std::uint64_t fh, bool restore_reader) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    give_back_writer(*inner_, *locked, fh, restore_reader);
    co_return Result<void>{};
}

Task<void> Superblock::attach_writer_staged_key(std::uint64_t ino, std::uint64_t fh,
                                                metablock::SharedKeyCell key_cell) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    inner_->open_handles.attach_writer_staged_key(*locked, fh, std::move(key_cell));
    co_return Result<void>{};
}

Task<void> Superblock::attach_writer_staging_path(std::uint64_t ino, std::uint64_t fh,
                                                  std::filesystem::path staging_path) {
    auto locked = lock_by_number(*inner_, ino);
    if (!locked) co_return std::unexpected(std::move(locked.error()));
    inner_->open_handles.attach_writer_staging_path(*locked, fh, std::move(staging_path));
    co_return Result<void>{};
}

}  // namespace orvek_fs::superblock
