// Open readers across rename and unlink: readers of an object that a rename replaces or an
// unlink removes are pointed at a source that outlives the name (a local copy, or the object
// moved aside under a lost-and-found key) before the name goes.

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fs/handles.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::DetachedObject;
using handles::FileHandleState;
using metablock::Lookup;

asio::awaitable<std::optional<Lookup>> S3Filesystem::lookup_for_open_readers(std::uint64_t parent, std::string name) {
    bool carried = false;
    file_handles.for_each([&](std::uint64_t, const SharedFileHandle& h) { carried = carried || h->is_named(name); });
    if (!carried) co_return std::nullopt;
    auto found = co_await metablock->lookup(parent, std::move(name));
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

asio::awaitable<std::vector<SharedFileHandle>> S3Filesystem::open_readers_of(std::uint64_t ino) {
    std::vector<SharedFileHandle> readers;
    for (auto& [fh, handle] : open_handles_of(ino)) {
        // The kernel reads a passthrough reader's local copy itself, and an open beside such
        // readers reads that copy through the mount; every other reader reads the store, also
        // one beside passthrough readers that reads a version of its own.
        if (handle->beside || handle->kernel_reads_backing.load()) continue;
        auto state = co_await handle->state.lock();
        const auto* reader = std::get_if<FileHandleState::Read>(&state->v);
        if (reader && !reader->unlinked) readers.push_back(handle);
    }
    co_return readers;
}

FsTask<Lookup> S3Filesystem::lookup_after_upload(Lookup lookup, std::stop_token interrupt) {
    const auto ino = lookup.ino();
    if (auto settled = co_await detail::upload_settled(metablock, ino, std::move(interrupt)); !settled)
        co_return std::unexpected(std::move(settled.error()));
    auto now = co_await metablock->getattr(ino, false);
    if (!now) co_return std::unexpected(Error::from(now.error()));
    co_return std::move(*now);
}

asio::awaitable<void> S3Filesystem::rewire_readers(std::vector<SharedFileHandle> readers, DetachedObject detached) {
    for (auto& handle : readers) {
        auto state = co_await handle->state.lock();
        auto* reader = std::get_if<FileHandleState::Read>(&state->v);
        if (!reader) continue;
        {
            auto fill = co_await reader->populate->lock();
            fill->reset();
        }
        if (const auto* o = detached.as_orphan())
            reader->read_with(std::make_shared<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>(
                prefetcher.prefetch(o->bucket, ObjectId(o->key, o->etag), o->size)));
        reader->unlinked = detached;
    }
    // The readers hold it now; with none left (a writer took its handle over meanwhile) this
    // was the last reference.
    co_await reclaim_detached(std::move(detached));
}

}  // namespace orvek_fs::fs
