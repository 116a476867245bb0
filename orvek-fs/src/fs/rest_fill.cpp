// The fill of a version's rest for a handle that reads it at random. Such a handle (a database,
// the faults of a mapping) has its reader ask the store for each read on its own, and again
// for bytes it already had. Once its reader reads at random, the rest of its version is fetched
// into the local cache in the background, and the handle's reads are answered from what it
// fetched so far, and from the cache once the version is whole there; its own reader then asks
// only for what a read needs before the fill has it. The rest is fetched as several ranges at
// once, each written where it goes as it comes: the faults of a mapping land anywhere, and a
// fill that landed in order (its later ranges waiting behind the first) would keep nearly every
// one of them waiting until the whole version was in. An open that can write starts the fill at
// its first read that jumps away from the last (reads the kernel's read-ahead sends out of order
// do not): the first faults of a mapping would each start a sequential read-ahead that is
// wasted. Only a version the cache admits (within its budget) is fetched; the fetch stops when
// the handle no longer reads that version with this reader (its release, a write, another
// version).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "fs/fs_util.hpp"
#include "object_cache/version_entry.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;
using handles::FileHandleState;

namespace {

// What one fetch of the rest takes from its request at a time.
constexpr std::uint64_t kRestPiece = 1024 * 1024;
// Ranges of the rest fetched at once, each of the client's part size: as many parts as one
// request of the client keeps in flight (a store far away gives each connection little).
constexpr std::size_t kRestStreams = 8;

// Gives the fill up: its writer drops the entry.
asio::awaitable<void> abandon(PopulateState& fill) {
    fill.tx.abandon();
    co_await fill.task.join();
}

// One fill of a version's rest, shared by its fetches, which run on one strand.
struct RestFetch {
    std::weak_ptr<handles::FileHandle> weak_handle;
    handles::SharedReader request;
    std::weak_ptr<RestFill> alive;
    PopulateState fill;
    prefetch::Prefetcher prefetcher;
    std::string bucket;
    ObjectId id;
    std::uint64_t size = 0;
    std::uint64_t range_size = 0;
    std::uint64_t next = 0;  // where the next range starts
    std::size_t running = 0;
    bool failed = false;
    object_cache::SharedObjectCache cache;
    asio::any_io_executor io;
    std::shared_ptr<void> io_keepalive;
};

// [start, end) of the version into the fill, piece by piece; false when it failed or is no
// longer wanted.
asio::awaitable<bool> fetch_range(RestFetch& f, std::uint64_t start, std::uint64_t end) {
    f.fill.tx.expect(start);
    auto request = f.prefetcher.fetch(f.bucket, f.id, f.size, start, static_cast<std::size_t>(end - start));
    if (!request) {
        ORVEK_DEBUG(kTarget, "the fill of a version read at random could not ask for a range",
                    {{"key", f.id.key()}, {"e", orvek_base::log::Display{orvek_base::chain_string(request.error())}}});
        co_return false;
    }
    for (std::uint64_t at = start; at < end;) {
        if (f.failed || f.alive.expired()) co_return false;
        auto part = co_await request->read(static_cast<std::size_t>(std::min(kRestPiece, end - at)));
        if (!part) {
            ORVEK_DEBUG(kTarget, "the fill of a version read at random failed",
                        {{"key", f.id.key()}, {"e", orvek_base::log::Display{orvek_base::chain_string(part.error())}}});
            co_return false;
        }
        auto checked = part->into_bytes(f.id, at);
        if (!checked) co_return false;
        auto bytes = std::move(*checked).into_bytes();
        const auto n = bytes ? bytes->size() : 0;
        if (n == 0 || f.failed || !co_await f.fill.tx.send(at, std::move(*bytes))) co_return false;
        at += n;
    }
    co_return true;
}

// Once every range is in: waits for the entry, then hands it to the handle for as long as it
// reads the version with the fill's reader.
asio::awaitable<void> hand_over(std::shared_ptr<RestFetch> f) {
    f->fill.tx.close();
    co_await f->fill.task.join();
    if (f->alive.expired()) co_return;
    auto entry = co_await object_cache::open_version_entry(f->cache, f->id, f->size, f->io);
    auto handle = f->weak_handle.lock();
    if (!entry || !handle) co_return;
    auto state = co_await handle->state.lock();
    auto* read = std::get_if<FileHandleState::Read>(&state->v);
    if (!read || read->request != f->request) co_return;
    read->local = std::make_shared<const orvek_base::File>(std::move(*entry));
    read->local_for = f->request;
}

// One of the fill's fetches: takes the next range not yet taken until none is left. The first
// to fail gives the fill up; the last to end hands it over.
asio::awaitable<void> fetch_ranges(std::shared_ptr<RestFetch> f) {
    while (!f->failed && f->next < f->size) {
        const auto start = f->next;
        const auto end = std::min(f->size, start + f->range_size);
        f->next = end;
        if (co_await fetch_range(*f, start, end)) continue;
        if (!f->failed) {
            f->failed = true;
            co_await abandon(f->fill);
        }
    }
    if (--f->running == 0 && !f->failed) co_await hand_over(std::move(f));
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
    auto fetch = std::make_shared<RestFetch>(RestFetch{
        .weak_handle = handle,
        .request = std::move(request),
        .alive = alive,
        .fill = std::move(*fill),
        .prefetcher = prefetcher,
        .bucket = handle->location.bucket_name(),
        .id = std::move(*id),
        .size = size,
        .range_size = std::max<std::uint64_t>(prefetcher.part_size(), kRestPiece),
        .cache = object_cache,
        .io = local_io.executor(),
        .io_keepalive = local_io.keepalive(),
    });
    fetch->next = fetch->fill.expected_offset;
    if (fetch->next >= size) {
        asio::co_spawn(*task_executor, hand_over(std::move(fetch)), asio::detached);
        co_return alive;
    }
    const auto ranges = (size - fetch->next + fetch->range_size - 1) / fetch->range_size;
    fetch->running = static_cast<std::size_t>(std::min<std::uint64_t>(kRestStreams, ranges));
    auto strand = asio::make_strand(*task_executor);
    for (std::size_t i = fetch->running; i > 0; --i) asio::co_spawn(strand, fetch_ranges(fetch), asio::detached);
    co_return alive;
}

}  // namespace orvek_fs::fs
