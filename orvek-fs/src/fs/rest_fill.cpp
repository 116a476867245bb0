// The fill of a version's rest for a handle that reads it at random. Such a handle (a database,
// the faults of a mapping) has its reader ask the store for each read on its own, and again
// for bytes it already had. Once its reader reads at random, the rest of its version is fetched
// into the local cache in the background, in order, as a whole read fetches it, and the handle's
// reads are answered from what it fetched so far, and from the cache once the version is whole
// there; its own reader then asks only for what a read needs before the fill has it. An open
// that can write starts the fill at its first read that jumps away from the last (reads the
// kernel's read-ahead sends out of order do not): the first faults of a mapping would each
// start a sequential read-ahead that is wasted. Only a version the cache admits (within its budget)
// is fetched; the fetch stops when the handle no longer reads that version with this reader
// (its release, a write, another version).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fs/fs_util.hpp"
#include "object_cache/version_entry.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::FileHandleState;

namespace {

// What one fetch of the rest asks the store for at a time.
constexpr std::uint64_t kRestPiece = 1024 * 1024;

// Gives the fill up: its writer drops the entry.
asio::awaitable<void> abandon(PopulateState& fill) {
    fill.tx.abandon();
    co_await fill.task.join();
}

// Fetches [fill's next offset, size) of version `id` with `reader` into `fill`, while `alive`
// lasts; then hands the entry to the handle for as long as it reads the version with `request`.
asio::awaitable<void> fill_rest(std::weak_ptr<handles::FileHandle> weak_handle, handles::SharedReader request,
                                std::weak_ptr<RestFill> alive, PopulateState fill, prefetch::PrefetchGetObject reader,
                                ObjectId id, std::uint64_t size, object_cache::SharedObjectCache cache,
                                asio::any_io_executor io, std::shared_ptr<void> io_keepalive) {
    std::uint64_t offset = fill.expected_offset;
    while (offset < size) {
        if (alive.expired()) {
            co_await abandon(fill);
            co_return;
        }
        auto data = co_await reader.read(offset, static_cast<std::size_t>(std::min(kRestPiece, size - offset)));
        if (!data) {
            ORVEK_DEBUG(kTarget, "the fill of a version read at random failed",
                        {{"key", id.key()}, {"e", orvek_base::log::Display{orvek_base::chain_string(data.error())}}});
            co_await abandon(fill);
            co_return;
        }
        auto bytes = std::move(*data).into_bytes();
        const auto n = bytes ? bytes->size() : 0;
        if (n == 0 || !co_await fill.tx.send(std::move(*bytes))) {
            co_await abandon(fill);
            co_return;
        }
        offset += n;
    }
    fill.tx.close();
    co_await fill.task.join();
    if (alive.expired()) co_return;
    auto entry = co_await object_cache::open_version_entry(cache, id, size, io);
    auto handle = weak_handle.lock();
    if (!entry || !handle) co_return;
    auto state = co_await handle->state.lock();
    auto* read = std::get_if<FileHandleState::Read>(&state->v);
    if (!read || read->request != request) co_return;
    read->local = std::make_shared<const orvek_base::File>(std::move(*entry));
    read->local_for = std::move(request);
    (void)io_keepalive;
}

}  // namespace

asio::awaitable<std::shared_ptr<RestFill>> S3Filesystem::fill_rest_if_random(SharedFileHandle handle,
                                                                              handles::SharedReader request,
                                                                              SharedPopulateSlot populate,
                                                                              std::optional<std::uint64_t> next_read) {
    if (!object_cache || !task_executor) co_return nullptr;
    std::optional<ObjectId> id;
    std::uint64_t size = 0;
    {
        auto reader = co_await request->lock();
        const bool jumps = next_read && reader->jumps_to(*next_read);
        if (!reader->in_random_read_mode() && !jumps) co_return nullptr;
        id.emplace(reader->object_id());
        size = reader->size();
    }
    // One fill per handle, for the reader it reads with now.
    auto alive = std::make_shared<RestFill>();
    {
        auto state = co_await handle->state.lock();
        auto* read = std::get_if<FileHandleState::Read>(&state->v);
        if (!read || read->request != request || read->rest_fill || read->local) co_return nullptr;
        read->rest_fill = alive;
    }
    // The fill of the handle's reads so far goes on from where it stands; else one begins.
    std::optional<PopulateState> fill;
    {
        auto slot = co_await populate->lock();
        fill = std::move(*slot);
        slot->reset();
    }
    if (!fill) {
        auto put = co_await object_cache->begin_put(*id, size);
        // Refused (no room within the budget, or the version is being filled already).
        if (!put || !*put) co_return nullptr;
        fill = start_populate(std::move(*put), size, fill_writers, prefetcher.mem_limiter());
    }
    {
        // The fill fetches ahead for the handle now: its own reader asks only for what a read
        // needs before the fill has it, and its sequential read-ahead (wasted at random) goes.
        auto reader = co_await request->lock();
        reader->read_at_random();
    }
    fill->pending.clear();
    alive->writer = fill->task;
    alive->for_reader = request;
    alive->size = size;
    ORVEK_DEBUG(kTarget, "a handle reads its version at random: its rest is fetched into the local cache",
                {{"key", id->key()}, {"from", fill->expected_offset}, {"size", size}});
    auto reader = prefetcher.prefetch(handle->location.bucket_name(), *id, size);
    asio::co_spawn(*task_executor,
                   fill_rest(handle, std::move(request), alive, std::move(*fill), std::move(reader), std::move(*id),
                             size, object_cache, local_io.executor(), local_io.keepalive()),
                   asio::detached);
    co_return alive;
}

}  // namespace orvek_fs::fs
