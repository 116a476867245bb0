// Rename: refusals, the preamble strip of a file that takes an agent file's name, settling a
// file that was created and never written, and the inode layer's rename under the operation
// locks of the source and of a replaced destination whose open readers keep reading; the names
// of open handles after a rename.

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using metablock::Lookup;
using metablock::Removal;
using orvek_client::store_extensions::Extension;

namespace {

// Bit values of the Linux renameat2 flags, each tested with & so that a combination is judged bit
// by bit: flags of 5 carry no-replace and whiteout together, and rename refuses them for the
// whiteout bit.
constexpr std::uint32_t kRenameNoreplace = 1;
constexpr std::uint32_t kRenameExchange = 2;
constexpr std::uint32_t kRenameWhiteout = 4;

}  // namespace

// Succeeds only when the lookup of the new name fails with FileDoesNotExist. A name that is found
// becomes a rename_destination_exists error, which names the key in the way and describes the
// source by its inode and partial key.
FsTask<void> S3Filesystem::refuse_taken_name(const metablock::Lookup& source, std::uint64_t new_parent,
                                             std::string new_name) {
    auto taken = co_await metablock->lookup(new_parent, new_name);
    if (!taken) {
        // Only a missing name is free; any other failure is the inode layer's answer as well.
        if (taken.error().kind() == metablock::InodeError::Kind::FileDoesNotExist) co_return FsResult<void>{};
        co_return std::unexpected(Error::from(taken.error()));
    }
    const auto taken_ino = taken->ino();
    // A destination without a location has no key to report, so the bare name stands in for it.
    auto dest_key = taken->location ? taken->location->full_key().as_str() : std::string(new_name);
    // The successful lookup above is paired with a forget of one, as are the lookups of the source
    // and of the destination in rename. Without it the inode's lookup count would stay one too
    // high.
    co_await metablock->forget(taken_ino, 1);
    metablock::InodeErrorInfo source_info{source.ino(),
                                          source.location ? source.location->partial_key.as_str() : std::string(),
                                          std::nullopt};
    co_return std::unexpected(
        Error::from(metablock::InodeError::rename_destination_exists(std::move(dest_key), std::move(source_info))));
}

// Works in a fixed order: flag and name refusals, the wait for the store's rename probe, the
// source lookup, the no-replace check, the two steps that may change the source, and then the
// rename under the inode locks. A new refusal belongs before the preamble strip, since nothing
// after that point undoes it.
FsTask<void> S3Filesystem::rename(std::uint64_t old_parent, std::string old_name, std::uint64_t new_parent,
                                  std::string new_name, RenameFlags flags, std::stop_token interrupt) {
    ORVEK_TRACE(kTarget, fmt::format("fs:rename with flags {:#}", flags),
                {{"old_parent_ino", old_parent},
                 {"old_name", old_name},
                 {"new_parent_ino", new_parent},
                 {"new_name", new_name}});
    if (auto r = reject_if_synthetic({old_parent, new_parent}); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = reject_reserved_root_name(new_parent, new_name); !r) co_return std::unexpected(std::move(r.error()));
    if (flags.bits & kRenameExchange) co_return std::unexpected(Error(EINVAL, "flag RENAME_EXCHANGE is not supported"));
    if (flags.bits & kRenameWhiteout) co_return std::unexpected(Error(EINVAL, "flag RENAME_WHITEOUT is not supported"));
    const bool overwrites_allowed = (flags.bits & kRenameNoreplace) == 0;
    // Decided once for two uses: a name that is not valid UTF-8 skips the preamble strip, and open
    // handles then keep the name they had.
    const bool new_name_is_text = orvek_base::text::is_valid_utf8(new_name);
    // A probe of the store's rename is waited for here, where an interrupt may end the wait:
    // nothing has changed yet.
    if (auto settled = co_await detail::extension_settled(metablock, Extension::Rename, interrupt); !settled)
        co_return std::unexpected(std::move(settled.error()));

    // The refusals come before anything changes the source: a rename that fails must not have
    // stripped its preamble block or uploaded it.
    auto source = co_await metablock->lookup(old_parent, old_name);
    if (!source) co_return std::unexpected(Error::from(source.error()));
    const auto source_ino = source->ino();
    // Only the lookup count is given back here. The local Lookup value stays usable, and
    // refuse_taken_name still reads its inode number and location.
    co_await metablock->forget(source_ino, 1);
    if (!overwrites_allowed) {
        if (auto taken = co_await refuse_taken_name(*source, new_parent, new_name); !taken)
            co_return std::unexpected(std::move(taken.error()));
    }

    if (agent_preamble && old_parent == new_parent && new_name_is_text)
        co_await strip_before_rename(old_parent, old_name, new_name);
    // Must run before the guards below are taken: it locks the source's inode through the same
    // inode_op_locks and would otherwise wait for a lock this rename already holds.
    co_await commit_unwritten(old_parent, old_name);

    // Stays empty when replacing is not allowed, as the name was found free above, and when source
    // and destination are the same name, where there is nothing to replace.
    std::optional<metablock::Lookup> dest;
    if (overwrites_allowed && !(old_parent == new_parent && old_name == new_name))
        dest = co_await lookup_for_open_readers(new_parent, new_name);

    // Sorting gives renames that share inodes one locking order: source 9 over destination 4 locks
    // 4 and then 9, and the opposite rename does the same, so neither holds what the other waits
    // for. Duplicates go because two names can lead to one inode, whose lock must not be asked for
    // twice.
    std::vector<std::uint64_t> inos{source_ino};
    if (dest) inos.push_back(dest->ino());
    std::sort(inos.begin(), inos.end());
    inos.erase(std::unique(inos.begin(), inos.end()), inos.end());
    FsResult<void> renamed;
    {
        // The guards live until the end of this block, so the handles' names and their readers'
        // keys are updated before another operation that takes these locks can run on either
        // inode.
        std::vector<orvek_base::async::KeyedMutex::Guard> guards;
        guards.reserve(inos.size());
        for (auto ino : inos) {
            auto locked = co_await inode_op_locks.lock(ino);
            guards.push_back(std::move(locked.guard));
        }
        renamed = co_await rename_keeping_dest_readers(old_parent, old_name, new_parent, new_name,
                                                       overwrites_allowed, dest, std::move(interrupt));
        if (renamed && new_name_is_text) rename_open_handles(source_ino, new_name);
        if (renamed) co_await follow_renamed_readers(source_ino);
    }
    // Reached on success and on failure alike, to give back the destination's lookup. The callee
    // got its own copy of dest, so this one still holds the inode number.
    if (dest) co_await metablock->forget(dest->ino(), 1);
    if (!renamed) co_return renamed;
    ORVEK_TRACE(kTarget, "rename complete");
    co_return FsResult<void>{};
}

// Runs the inode layer's rename and turns its error into a filesystem error. The Removal it
// returns tells what became of a replaced destination, which matters to the caller only when
// preserve_dest is set.
FsTask<Removal> S3Filesystem::metablock_rename(std::uint64_t old_parent, std::string old_name,
                                               std::uint64_t new_parent, std::string new_name,
                                               bool overwrites_allowed, bool preserve_dest) {
    auto renamed = co_await metablock->rename(old_parent, std::move(old_name), new_parent, std::move(new_name),
                                              overwrites_allowed, preserve_dest);
    if (!renamed) co_return std::unexpected(Error::from(renamed.error()));
    co_return std::move(*renamed);
}

// Readers of the destination must have another source of bytes before its object is replaced. With
// allow_rename off, a local or staged copy is always made first. With it on, a local copy is used
// if there is one, else the rename is asked to preserve the old object and its result decides what
// the readers get. The caller holds the operation locks of both inodes.
FsTask<void> S3Filesystem::rename_keeping_dest_readers(std::uint64_t old_parent, std::string old_name,
                                                       std::uint64_t new_parent, std::string new_name,
                                                       bool overwrites_allowed, std::optional<Lookup> dest,
                                                       std::stop_token interrupt) {
    std::vector<SharedFileHandle> readers;
    if (dest) readers = co_await open_readers_of(dest->ino());
    if (!readers.empty()) {
        auto settled = co_await lookup_after_upload(std::move(*dest), std::move(interrupt));
        if (!settled) co_return std::unexpected(std::move(settled.error()));
        dest = std::move(*settled);
    }
    if (!readers.empty() && !config.allow_rename) {
        auto copy = co_await local_copy_of(*dest);
        if (!copy) {
            auto staged = co_await stage_object_copy(*dest);
            if (!staged) co_return std::unexpected(std::move(staged.error()));
            copy = std::move(*staged);
        }
        auto detached = DetachedObject::copy(std::move(copy));
        co_await rewire_readers(std::move(readers), std::move(detached));
        // A moved-from vector has no promised content, and the test for empty readers below
        // chooses the plain rename, so it is cleared explicitly.
        readers.clear();
    } else if (!readers.empty()) {
        if (auto copy = co_await local_copy_of(*dest)) {
            auto detached = DetachedObject::copy(std::move(copy));
            co_await rewire_readers(std::move(readers), std::move(detached));
            readers.clear();
        }
    }
    if (readers.empty()) {
        auto renamed = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, false);
        if (!renamed) co_return std::unexpected(std::move(renamed.error()));
        co_return FsResult<void>{};
    }
    // Readers remain and no local copy was found, so the destination is to be preserved. If it was
    // moved aside, the readers continue on that orphan.
    auto renamed = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, true);
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    if (auto* moved = std::get_if<Removal::MovedAside>(&renamed->v)) {
        auto detached = DetachedObject::orphan(share_orphan(std::move(moved->orphan)));
        co_await rewire_readers(std::move(readers), std::move(detached));
        co_return FsResult<void>{};
    }
    if (std::holds_alternative<Removal::Deleted>(renamed->v)) co_return FsResult<void>{};
    // The destination was neither moved aside nor deleted, so the readers are put on a staged copy
    // first and the rename is then asked for again, this time without preserving anything.
    auto staged = co_await stage_object_copy(*dest);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    auto detached = DetachedObject::copy(std::move(*staged));
    co_await rewire_readers(std::move(readers), std::move(detached));
    auto again = co_await metablock_rename(old_parent, old_name, new_parent, new_name, overwrites_allowed, false);
    if (!again) co_return std::unexpected(std::move(again.error()));
    co_return FsResult<void>{};
}

// Points the idle readers of the renamed inode at its new key. Handles that are busy, unlinked,
// served from the cache or already on the new key are left as they are.
asio::awaitable<void> S3Filesystem::follow_renamed_readers(std::uint64_t ino) {
    auto now = co_await metablock->getattr(ino, false);
    if (!now || !now->location) co_return;
    const std::string key = now->location->full_key().as_str();
    for (auto& [fh, handle] : open_handles_of(ino)) {
        // A busy handle (a writer's upload can hold it as long as the store takes) is passed
        // by: a read of it that meets the old key follows the version itself.
        auto state = handle->state.try_lock();
        if (!state) continue;
        auto* reader = std::get_if<FileHandleState::Read>(&(*state)->v);
        // A reader the store no longer serves keeps the cache entry of its version.
        if (!reader || reader->unlinked || (reader->from_cache && reader->from_cache == reader->request)) continue;
        // A read in flight meets the old key and follows the version itself.
        auto current = reader->request->try_lock();
        if (!current || (*current)->object_id().key() == key) continue;
        // The new key is paired with the etag the reader already had, so it continues on the same
        // version and not on whatever the key may hold later.
        ObjectId id(key, (*current)->object_id().etag());
        const auto size = (*current)->size();
        // The guard belongs to the request that read_with replaces, so it is released first. The
        // id and size were copied out while it was held.
        current.reset();
        reader->read_with(std::make_shared<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>(
            prefetcher.prefetch(now->location->bucket_name(), std::move(id), size)));
    }
}

void S3Filesystem::rename_open_handles(std::uint64_t ino, const std::string& new_name) {
    file_handles.for_each([&](std::uint64_t, const SharedFileHandle& h) {
        if (h->ino == ino) h->set_name(new_name);
    });
}

// Best effort: a missing name ends it quietly and a failure to settle is only logged, so neither
// stops the rename here.
asio::awaitable<void> S3Filesystem::commit_unwritten(std::uint64_t parent, std::string name) {
    auto found = co_await metablock->lookup(parent, std::move(name));
    if (!found) co_return;
    const auto ino = found->ino();
    if (auto settled = co_await commit_unwritten_inode(ino); !settled)
        ORVEK_WARN(kTarget, "could not settle the close of an unwritten file",
                   {{"e", orvek_base::log::Display{settled.error().to_string()}}, {"ino", ino}});
    co_await metablock->forget(ino, 1);
}

// Turns the handle of a created but unwritten file into a writer, flushes it and waits for the
// upload, all under the inode's operation lock. An inode that is still open or no longer linked,
// has no handle left, or whose first handle is not an empty read is left alone and counts as
// success.
FsTask<void> S3Filesystem::commit_unwritten_inode(std::uint64_t ino) {
    auto op_lock = co_await inode_op_locks.lock(ino);
    auto unopened = co_await metablock->is_unopened_and_linked(ino);
    if (!unopened) co_return std::unexpected(Error::from(unopened.error()));
    if (!*unopened) co_return FsResult<void>{};
    auto handles = open_handles_of(ino);
    if (handles.empty()) co_return FsResult<void>{};
    auto [fh, handle] = std::move(handles.front());
    {
        // The state lock covers only the check and the change of state; it is released before the
        // flush and the wait for the upload.
        auto state = co_await handle->state.lock();
        if (!std::holds_alternative<FileHandleState::EmptyRead>(state->v)) co_return FsResult<void>{};
        auto materialized = co_await materialize_empty_on_release(ino, fh, handle);
        if (!materialized) co_return std::unexpected(std::move(materialized.error()));
        if (!*materialized) co_return FsResult<void>{};
        *state = std::move(**materialized);
    }
    // The handle has just left the empty read state, so it is taken out of that count.
    handles::count_handle("empty_read", -1.0);
    metablock::PendingUploadHook hook(metablock, handle, fh);
    auto waiting = co_await metablock->flush_writer(ino, fh, std::move(hook));
    if (!waiting) co_return std::unexpected(Error::from(waiting.error()));
    if (!*waiting) co_return FsResult<void>{};
    auto uploaded = co_await (*waiting)->wait_for_completion();
    if (!uploaded) co_return std::unexpected(Error::from(uploaded.error()));
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
