// Lookups per second and listings of 10,000 entries against the in-memory object client.
// Counters per operation: "requests" (store requests) and "allocs" (heap allocations).
// Cache hits make no request; their allocations are the name and the attribute snapshot
// handed to the caller, not work of the caches themselves.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "orvek_fs/superblock/readdir.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_testing/run.hpp"

namespace {
std::atomic<std::uint64_t> g_allocs{0};
}

void* operator new(std::size_t n) {
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
namespace sbk = orvek_fs::superblock;
using namespace std::chrono_literals;
using orvek_testing::FakeObjectClient;

struct Mount {
    std::shared_ptr<FakeObjectClient> client = FakeObjectClient::make();
    std::shared_ptr<sbk::Superblock> sb;
    asio::io_context io;

    explicit Mount(bool serve_from_cache, std::optional<std::chrono::nanoseconds> listing_ttl = std::nullopt) {
        orvek_fs::fs::CacheConfig c;
        c.serve_lookup_from_cache = serve_from_cache;
        c.use_negative_cache = serve_from_cache;
        c.file_ttl = c.dir_ttl = c.negative_cache_ttl = 3600s;
        c.dir_listing_ttl = listing_ttl;
        sb = std::make_shared<sbk::Superblock>(client, *orvek_fs::s3::S3Path::parse_s3_uri("s3://test-bucket"),
                                               sbk::SuperblockConfig{c, nullptr});
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return orvek_testing::run(io, std::move(task));
    }
    std::uint64_t lookup(std::uint64_t parent, const std::string& name) {
        auto l = run(sb->lookup(parent, name));
        return l ? l->ino() : 0;
    }
    // Lists the directory to its end; the number of entries.
    std::size_t list(std::uint64_t dir) {
        const auto fh = run(sb->new_readdir_handle(dir)).value();
        std::size_t n = 0;
        std::int64_t offset = 0;
        for (;;) {
            std::int64_t last = offset;
            std::size_t got = 0;
            orvek_fs::metablock::DirReplyCallback add = [&](const orvek_fs::metablock::InodeInformation&,
                                                            std::string_view, std::int64_t off, std::uint64_t) {
                if (got == 128) return orvek_fs::metablock::AddDirEntryResult::ReplyBufferFull;
                ++got;
                last = off;
                return orvek_fs::metablock::AddDirEntryResult::EntryAdded;
            };
            if (!run(sb->readdir(dir, fh, offset, false, std::move(add)))) std::abort();
            if (got == 0) break;
            n += got;
            offset = last;
        }
        (void)run(sb->releasedir(fh));
        return n;
    }
};

void report(benchmark::State& state, Mount& m, std::uint64_t allocs, std::size_t per_iteration) {
    const double ops = static_cast<double>(state.iterations()) * static_cast<double>(per_iteration);
    state.counters["requests"] = static_cast<double>(m.client->requests().size()) / ops;
    state.counters["allocs"] = static_cast<double>(allocs) / ops;
    state.SetItemsProcessed(static_cast<std::int64_t>(ops));
}

// Runs `n` lookups of one name inside one task, so that only the lookups are measured.
asio::awaitable<std::uint64_t> lookup_loop(sbk::Superblock* sb, std::uint64_t parent, const std::string* name,
                                           benchmark::State* state) {
    std::uint64_t sum = 0;
    for (auto _ : *state) {
        auto l = co_await sb->lookup(parent, *name);
        sum += l ? l->ino() : 0;
    }
    co_return sum;
}

void bench_lookups(benchmark::State& state, Mount& m, std::uint64_t parent, const std::string& name) {
    m.client->clear_requests();
    const auto before = g_allocs.load();
    benchmark::DoNotOptimize(m.run(lookup_loop(m.sb.get(), parent, &name, &state)));
    report(state, m, g_allocs.load() - before, 1);
}

// A fresh cached child: no request.
void BM_LookupCachedFile(benchmark::State& state) {
    Mount m(true);
    m.client->add_object("dir/file-name.txt", "x");
    const auto dir = m.lookup(1, "dir");
    m.lookup(dir, "file-name.txt");
    bench_lookups(state, m, dir, "file-name.txt");
}

void BM_LookupCachedDirectory(benchmark::State& state) {
    Mount m(true);
    m.client->add_object("dir/sub/x", "x");
    const auto dir = m.lookup(1, "dir");
    m.lookup(dir, "sub");
    bench_lookups(state, m, dir, "sub");
}

// A name known absent: no request.
void BM_LookupNegativeHit(benchmark::State& state) {
    Mount m(true);
    m.lookup(1, "missing");
    bench_lookups(state, m, 1, "missing");
}

// The probes of the two caches alone.
void BM_NegativeCacheContains(benchmark::State& state) {
    sbk::NegativeCache cache(3600s, 100'000);
    for (int i = 0; i < 10'000; ++i) cache.insert(1, fmt::format("name-{}", i));
    const std::string name = "name-5000-and-a-long-tail";
    cache.insert(1, name);
    const auto before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(cache.contains(1, name));
    state.counters["allocs"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}

// Every lookup asks the store (one HEAD for a file).
void BM_LookupFromStore(benchmark::State& state) {
    Mount m(false);
    m.client->add_object("file-name.txt", "x");
    m.lookup(1, "file-name.txt");
    bench_lookups(state, m, 1, "file-name.txt");
}

constexpr std::size_t kEntries = 10'000;

// Lists a directory of 10,000 entries again and again after a first complete pass.
void bench_listing(benchmark::State& state, std::optional<std::chrono::nanoseconds> listing_ttl) {
    Mount m(true, listing_ttl);
    for (std::size_t i = 0; i < kEntries; ++i) m.client->add_object(fmt::format("big/entry-{:05}", i), "x");
    const auto dir = m.lookup(1, "big");
    m.list(dir);
    m.client->clear_requests();
    const auto before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(m.list(dir));
    report(state, m, g_allocs.load() - before, kEntries);
}

// 10,000 entries from the store: ten pages of 1000.
void BM_List10kFromStore(benchmark::State& state) { bench_listing(state, std::nullopt); }

// 10,000 entries served from the listing cache: no request, the stored listing is shared.
void BM_List10kFromListingCache(benchmark::State& state) { bench_listing(state, 3600s); }

// The listing cache's own cost: a stored listing handed out, never copied.
void BM_ListingCacheGet(benchmark::State& state) {
    sbk::DirListingCache cache(3600s, 1'000'000);
    std::vector<sbk::readdir::ReaddirEntry> entries;
    for (std::size_t i = 0; i < kEntries; ++i)
        entries.push_back({sbk::readdir::ReaddirEntry::RemotePrefix{fmt::format("entry-{:05}", i)}});
    cache.put(2, std::move(entries), 0);
    const auto before = g_allocs.load();
    for (auto _ : state) benchmark::DoNotOptimize(cache.get(2, 0));
    state.counters["allocs"] = static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_LookupCachedFile);
BENCHMARK(BM_LookupCachedDirectory);
BENCHMARK(BM_LookupNegativeHit);
BENCHMARK(BM_NegativeCacheContains);
BENCHMARK(BM_LookupFromStore);
BENCHMARK(BM_List10kFromStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List10kFromListingCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingCacheGet);

}  // namespace

BENCHMARK_MAIN();
