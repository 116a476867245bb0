// The local object cache: a cache hit read of a 256 MiB entry in positioned reads of the
// preferred size through the cache's interface, against a plain pread loop over the same file
// (goal: at least 0.9 of its throughput), and a cold start over a root of 10,000 entries with a
// size cap, which scans and measures the root (goal: under a second).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "orvek_fs/checksums.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/object_cache/local.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using orvek_fs::ObjectId;
using orvek_fs::object_cache::LocalObjectCache;
using orvek_fs::object_cache::LocalObjectCacheConfig;
using ETag = orvek_client::object_client::ETag;

// A multiple of both read sizes used below, giving 256 reads of 1 MiB or 32 of 8 MiB. The read
// loops step by whole pieces and the rates count exactly this many bytes, so a new piece size
// should divide it too.
constexpr std::uint64_t kEntrySize = 256ULL << 20;
constexpr std::size_t kColdEntries = 10'000;

fs::path make_temp_dir(const char* name) {
    // mkdtemp replaces the X characters in place, which is why the template is a writable string
    // and the same string is returned as the path.
    std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
}

// A cache on its own group; removes its directory at the end.
struct Fixture {
    fs::path dir;
    orvek_base::EventLoopGroup group{"cache-bench", 1, 2};
    std::shared_ptr<LocalObjectCache> cache;

    explicit Fixture(const char* name) : dir(make_temp_dir(name)) {}
    // The cache goes first, while the group it was opened on still runs, and the files go once
    // nothing uses them. The error_code form of remove_all reports failure without throwing, which
    // a destructor must not do.
    ~Fixture() {
        cache.reset();
        group.shutdown();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the task has finished on the group, so callers stay on
        // the benchmark's own thread.
        return orvek_base::block_on(group.executor(), std::move(task));
    }
    // An empty size_limit opens the cache without a cap. The root is a fixed subdirectory, so
    // opening again on the same Fixture finds the entries written earlier.
    void open(std::optional<std::uint64_t> size_limit) {
        auto c = LocalObjectCacheConfig::with_roots({dir / "local"});
        c.size_limit = size_limit;
        auto r = run(LocalObjectCache::open(std::move(c), group));
        if (!r) std::abort();
        cache = std::move(*r);
    }
};

const ObjectId kBig("bench/big.bin", ETag::from_str("\"big\""));

// Built on first use, removed (with its 256 MiB file) when the benchmarks end.
std::unique_ptr<Fixture> g_hit;

// Shared by the three read benchmarks, which call it before their timing loops; whichever runs
// first pays for writing the entry, outside its measured time.
Fixture& hit_fixture() {
    if (!g_hit) g_hit = [] {
        auto fx = std::make_unique<Fixture>("orvek-cache-bench-hit");
        fx->open(std::nullopt);
        auto handle = fx->run(fx->cache->begin_put(kBig, kEntrySize));
        // Two checks, because the call can fail or succeed without giving a handle. Either way
        // there would be no entry to read.
        if (!handle || !*handle) std::abort();
        // 32 chunks of 8 MiB fill the entry exactly.
        std::vector<std::uint8_t> chunk(8 << 20, 0x5a);
        for (std::uint64_t off = 0; off < kEntrySize; off += chunk.size())
            if (!(*handle)->write_at_blocking(off, chunk)) std::abort();
        if (!(*handle)->commit_blocking()) std::abort();
        return fx;
    }();
    return *g_hit;
}

// Takes the shared pointer by value, so the coroutine keeps the cache alive across its
// suspensions. A miss aborts just as an error does, since a pass that was not all hits would
// measure something else.
asio::awaitable<std::uint64_t> read_all(std::shared_ptr<LocalObjectCache> cache, std::size_t piece) {
    std::uint64_t total = 0;
    for (std::uint64_t off = 0; off < kEntrySize; off += piece) {
        auto r = co_await cache->read_at(kBig, off, piece);
        if (!r || !*r) std::abort();
        total += (*r)->len();
    }
    co_return total;
}

void BM_CacheHitRead(benchmark::State& state) {
    auto& f = hit_fixture();
    const auto piece = static_cast<std::size_t>(state.range(0));
    // The whole pass is one task, so the benchmark thread hands over and waits once per 256 MiB,
    // not once per piece.
    for (auto _ : state) benchmark::DoNotOptimize(f.run(read_all(f.cache, piece)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

// The same reads from a thread for blocking work, as a FUSE worker would make them.
void BM_CacheHitReadBlocking(benchmark::State& state) {
    auto& f = hit_fixture();
    const auto piece = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (std::uint64_t off = 0; off < kEntrySize; off += piece) {
            auto r = f.cache->read_at_blocking(kBig, off, piece);
            if (!r || !*r) std::abort();
            total += (*r)->len();
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

// Finds the entry's file by walking the root's two levels, shard directory and then file. It keeps
// the last file seen, so it relies on the root holding the single entry that hit_fixture wrote.
void BM_PlainPread(benchmark::State& state) {
    auto& f = hit_fixture();
    const auto piece = static_cast<std::size_t>(state.range(0));
    const auto path = f.dir / "local";
    std::string entry;
    for (const auto& shard : fs::directory_iterator(path))
        for (const auto& e : fs::directory_iterator(shard.path())) entry = e.path();
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    // Plain new[] leaves the bytes uninitialised, whereas make_unique would zero them first.
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[piece]);
    for (auto _ : state) {
        std::uint64_t total = 0;
        for (std::uint64_t off = 0; off < kEntrySize; off += piece) {
            const ssize_t n = ::pread(fd, buf.get(), piece, static_cast<off_t>(off));
            // End of file counts as a failure too: every offset asked for must lie inside the
            // file.
            if (n <= 0) std::abort();
            total += static_cast<std::uint64_t>(n);
        }
        benchmark::DoNotOptimize(total);
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kEntrySize));
}

// Real time is used because part of the work happens on the group's threads, which the benchmark
// thread's CPU time would not include.
BENCHMARK(BM_CacheHitRead)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CacheHitReadBlocking)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPread)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a cache over 10,000 entries: the temporary-file sweep, the scan and the budget.
void BM_ColdStart(benchmark::State& state) {
    Fixture seed("orvek-cache-bench-cold");
    seed.open(std::nullopt);
    const std::string data(4096, 'c');
    for (std::size_t i = 0; i < kColdEntries; ++i) {
        auto h = seed.run(seed.cache->begin_put(ObjectId(fmt::format("memory/{}.md", i), ETag::from_str("\"t\"")), data.size()));
        if (!h || !*h) std::abort();
        if (!(*h)->write_at_blocking(0, orvek_base::as_bytes(data)) || !(*h)->commit_blocking()) std::abort();
    }
    // Closed before the timed loop, so each open has to learn about the entries from the files on
    // disk.
    seed.cache.reset();
    for (auto _ : state) {
        auto c = LocalObjectCacheConfig::with_roots({seed.dir / "local"});
        // A cap of 1 TiB is far above the 40,960,000 bytes stored, so the budget is active but
        // nothing has to be evicted to meet it.
        c.size_limit = 1ULL << 40;
        auto r = seed.run(LocalObjectCache::open(std::move(c), seed.group));
        // Doubles as proof that the work was done: the usage must come to 10,000 * 4096 bytes, so
        // an open that had not yet counted every entry aborts here.
        if (!r || (*r)->budget()->usage().roots.at(0).cached != kColdEntries * data.size()) std::abort();
    }
    state.counters["entries"] = static_cast<double>(kColdEntries);
}

// With a fixed iteration count the function is entered once, so the 10,000 entries are not written
// again while the library searches for a count.
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Done here rather than left to static destruction, so the group's threads have stopped and
    // the file is removed before main returns.
    g_hit.reset();
    return 0;
}
