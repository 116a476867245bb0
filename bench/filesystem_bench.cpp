// Operations of the whole filesystem against the in-memory object client with no delay:
//
//   create+write      10,000 new files: mknod, open for writing, one 4 KiB write, flush and
//                     release (the file is uploaded at the flush)
//   lookup+getattr    100,000 names whose attributes the inode layer holds (a warm cache):
//                     one lookup and one getattr per name
//
// Each reports operations per second and heap allocations per operation. Operations run one
// at a time on a two-thread run time, and the calling thread waits for each, as a FUSE worker
// thread does (the hand-over between the threads is part of what is measured).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/runtime.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/fake_object_client.hpp"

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
using namespace std::chrono_literals;
using orvek_fs::fs::S3Filesystem;
using orvek_testing::FakeObjectClient;

constexpr std::size_t kCachedNames = 100'000;
constexpr std::size_t kCreatedFiles = 10'000;
constexpr std::size_t kFileBytes = 4096;

struct Mount {
    std::shared_ptr<FakeObjectClient> client = FakeObjectClient::make();
    orvek_base::EventLoopGroup group{"fs-bench", 2, 2};
    std::filesystem::path local;
    std::shared_ptr<S3Filesystem> fs;

    Mount() {
        local = std::filesystem::temp_directory_path() / fmt::format("orvek-fs-bench-{}", ::getpid());
        std::filesystem::create_directories(local);
        orvek_fs::fs::S3FilesystemConfig config;
        config.cache_config.serve_lookup_from_cache = true;
        config.cache_config.file_ttl = config.cache_config.dir_ttl = 3600s;
        config.staging_dir = local;
        orvek_fs::superblock::Superblock sb(client, *orvek_fs::s3::S3Path::parse_s3_uri("s3://test-bucket"),
                                            orvek_fs::superblock::SuperblockConfig{config.cache_config, nullptr});
        fs = std::make_shared<S3Filesystem>(client, orvek_fs::prefetch::default_builder(client),
                                            orvek_fs::memory::PagedPool::new_with_candidate_sizes({8 << 20}), group,
                                            std::move(sb), std::move(config));
    }
    ~Mount() {
        fs.reset();
        group.shutdown();
        std::error_code ec;
        std::filesystem::remove_all(local, ec);
    }
    template <typename T>
    T run(asio::awaitable<T> task) {
        return orvek_base::block_on(group.executor(), std::move(task));
    }
};

struct Rate {
    double ops_per_sec;
    double allocs_per_op;
};

asio::awaitable<bool> lookup_and_getattr(std::shared_ptr<S3Filesystem> fs, std::string name) {
    auto entry = co_await fs->lookup(1, std::move(name));
    if (!entry) co_return false;
    auto attr = co_await fs->getattr(entry->attr.ino);
    co_return attr.has_value();
}

bool lookup_and_getattr_all(Mount& m, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (!m.run(lookup_and_getattr(m.fs, name))) return false;
    return true;
}

Rate lookups(Mount& m) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kCachedNames; ++i) {
        names.push_back(fmt::format("file-{:06}", i));
        m.client->add_object(names.back(), "x");
    }
    // The first pass asks the store and leaves every name's attributes in the inode layer.
    if (!lookup_and_getattr_all(m, names)) std::abort();
    const auto allocs = g_allocs.load();
    const auto start = std::chrono::steady_clock::now();
    if (!lookup_and_getattr_all(m, names)) std::abort();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double ops = 2.0 * kCachedNames;
    return Rate{ops / took.count(), static_cast<double>(g_allocs.load() - allocs) / ops};
}

// Create, open, write 4 KiB, flush, release: one stored object.
asio::awaitable<bool> create_and_write(std::shared_ptr<S3Filesystem> fs, std::string name, orvek_base::Bytes data) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto entry = co_await fs->mknod_as(1, std::move(name), 0100644, 0, 0, std::nullopt);
    if (!entry) co_return false;
    const auto ino = entry->attr.ino;
    auto opened = co_await fs->open(ino, orvek_fs::fs::OpenFlags{01}, pid);
    if (!opened) co_return false;
    auto written = co_await fs->write(ino, opened->fh, 0, std::move(data), 0, 0, std::nullopt);
    auto flushed = co_await fs->flush(ino, opened->fh, 0, pid);
    auto released = co_await fs->release(ino, opened->fh, 0, std::nullopt, true);
    co_return written && flushed && released;
}

Rate creates(Mount& m) {
    const auto data = orvek_base::Bytes::from_vector(std::vector<std::uint8_t>(kFileBytes, 'x'));
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kCreatedFiles; ++i) names.push_back(fmt::format("new-{:06}", i));
    const auto allocs = g_allocs.load();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& name : names)
        if (!m.run(create_and_write(m.fs, name, data))) std::abort();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double ops = static_cast<double>(kCreatedFiles);
    return Rate{ops / took.count(), static_cast<double>(g_allocs.load() - allocs) / ops};
}

}  // namespace

int main() {
    {
        Mount mount;
        const auto c = creates(mount);
        std::printf("create+write %zu B+release of %zu files: %.0f files/s, %.0f allocations/file\n", kFileBytes,
                    kCreatedFiles, c.ops_per_sec, c.allocs_per_op);
    }
    Mount mount;
    const auto r = lookups(mount);
    std::printf("lookup+getattr of %zu cached names: %.0f operations/s, %.1f allocations/operation\n", kCachedNames,
                r.ops_per_sec, r.allocs_per_op);
    return 0;
}
