#pragma once
// The open path, handles and uploads over the in-memory object client, the real inode layer
// and (when asked) a real local object cache in a temporary local directory. Reads, writes,
// flushes, fsyncs and releases go through the filesystem's own operations, as the kernel's
// requests do; the tests' loop drives them, and back-off moves the manual clock.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core_access.hpp"
#include "object_cache_fixture.hpp"
#include "orvek_fs/object_cache/local.hpp"
#include "prefetch_fixture.hpp"
#include "superblock_fixture.hpp"

namespace orvek_fs_test {

using orvek_fs::fs::Error;
using orvek_fs::fs::FileHandleState;
using orvek_fs::fs::FsResult;
using orvek_fs::fs::Opened;
using orvek_fs::fs::S3Filesystem;
using Core = orvek_fs::fs::S3FilesystemTestAccess;
using orvek_fs::fs::SharedFileHandle;
using orvek_fs::fs::UploadState;
using orvek_fs::metablock::PendingUploadHook;
using orvek_fs::object_cache::test::read_file;
using orvek_fs::object_cache::test::TempDir;
using orvek_fs::object_cache::test::write_file;

inline constexpr std::int32_t kRdOnly = 0;
inline constexpr std::int32_t kWrOnly = 1;
inline constexpr std::int32_t kRdWr = 2;
inline constexpr std::int32_t kCreat = 0x40;
inline constexpr std::int32_t kTrunc = 0x200;
inline constexpr std::int32_t kAppend = 0x400;
inline constexpr std::int32_t kDirect = 0x4000;

class OpenTest : public SuperblockTest {
protected:
    static constexpr std::size_t kPart = 1 * MiB;

    TempDir local;
    std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>(clock);
    std::shared_ptr<MemoryLimiter> limiter =
        MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}), 4 * GiB);
    orvek_base::EventLoopGroup cache_group{"cache-test", 1, 2};
    std::shared_ptr<orvek_fs::object_cache::LocalObjectCache> cache;
    std::unique_ptr<S3Filesystem> fs;
    // Given to the next cache make_fs opens (see LocalObjectCacheConfig).
    std::function<void()> before_later_adoption;

    void SetUp() override {
        orvek_testing::FakeObjectClientConfig config;
        config.read_part_size = kPart;
        config.write_part_size = kPart;
        config.initial_read_window_size = kPart;
        client = FakeObjectClient::make(config);
        sb = make(uncached_config());
        make_fs(true);
    }
    void TearDown() override {
        fs.reset();
        cache.reset();
        cache_group.shutdown();
    }

    // A filesystem over the superblock; with a local object cache (of at most `size_limit`
    // bytes) when `with_cache`; staging files go to `staging_dir` (default: the temporary one).
    void make_fs(bool with_cache, std::optional<std::uint64_t> size_limit = std::nullopt,
                 std::optional<std::filesystem::path> staging_dir = std::nullopt) {
        orvek_fs::fs::S3FilesystemConfig config;
        config.staging_dir = staging_dir.value_or(local.path());
        config.use_upload_checksums = true;
        orvek_fs::prefetch::Prefetcher prefetcher(
            orvek_fs::prefetch::PartStream(std::make_shared<orvek_fs::prefetch::ClientPartStream>(
                orvek_base::Runtime(std::make_shared<LoopExecutor>(io)), client, limiter, sleeper)),
            {}, limiter);
        fs.reset();
        fs = std::make_unique<S3Filesystem>(client, config, sb, std::move(prefetcher), cache_group, sleeper);
        cache.reset();
        if (with_cache) {
            auto cfg = orvek_fs::object_cache::LocalObjectCacheConfig::with_roots({local.path()});
            cfg.size_limit = size_limit;
            // Admission by disk fill stops only at a full disk: tests must not depend on it.
            if (!size_limit) cfg.admission_high_water_pct = 100.0;
            cfg.before_later_adoption = before_later_adoption;
            auto opened = orvek_base::block_on(cache_group.executor(),
                                               orvek_fs::object_cache::LocalObjectCache::open(cfg, cache_group));
            ASSERT_TRUE(opened);
            cache = *opened;
            fs->set_object_cache(cache);
        }
    }

    // Runs a task on the test loop until it finished (staging I/O completes on other threads,
    // and parked request tasks keep the loop from running dry).
    template <typename T>
    T drive(asio::awaitable<T> task) {
        if constexpr (std::is_void_v<T>) {
            finish(asio::co_spawn(io, std::move(task), asio::use_future));
        } else {
            return std::move(*finish(start(std::move(task))));
        }
    }
    // Starts a task on the test loop; `finish` drives the loop until it is done.
    template <typename T>
    std::future<std::optional<T>> start(asio::awaitable<T> task) {
        return asio::co_spawn(io, orvek_testing::detail::wrap_optional(std::move(task)), asio::use_future);
    }
    template <typename T>
    T finish(std::future<T> f) {
        run_until([&] { return f.wait_for(0s) == std::future_status::ready; });
        if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the task did not finish");
        return f.get();
    }
    // Runs the loop until `done()` holds, for at most 20 s. A loop with nothing to run returns
    // at once, so the time is waited out: what is awaited may happen on another thread.
    template <typename F>
    void run_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            if (io.run_for(1ms) == 0) std::this_thread::sleep_for(1ms);
        }
    }

    // Whether the entry of `id` appears: an upload's entry is made after its close returned.
    bool cached_eventually(const auto& id) {
        bool found = false;
        run_until([&] { return found = drive(cache->contains(id)); });
        return found;
    }

    std::uint64_t create(const std::string& name) {
        auto l = drive(sb->create(1, name, orvek_fs::metablock::InodeKind::File, 0644));
        EXPECT_TRUE(l) << name;
        return l ? l->ino() : 0;
    }
    std::uint64_t ino(const std::string& name) {
        auto l = drive(sb->lookup(1, name));
        EXPECT_TRUE(l) << name;
        return l ? l->ino() : 0;
    }

    FsResult<Opened> try_open(std::uint64_t ino, std::int32_t flags, std::uint32_t pid = ::getpid()) {
        return drive(fs->open(ino, orvek_fs::fs::OpenFlags{flags}, pid));
    }
    std::uint64_t open(std::uint64_t ino, std::int32_t flags) {
        auto o = try_open(ino, flags);
        EXPECT_TRUE(o) << (o ? "" : o.error().to_string());
        return o ? o->fh : 0;
    }
    SharedFileHandle handle(std::uint64_t fh) { return Core::file_handle(*fs, fh).value(); }

    // The inode of an open handle (0 for a number that is not open: the operation says EBADF).
    std::uint64_t ino_of_fh(std::uint64_t fh) {
        auto h = Core::file_handle(*fs, fh);
        return h ? (*h)->ino : 0;
    }
    FsResult<std::string> read(std::uint64_t fh, std::uint64_t offset, std::size_t len) {
        auto bytes = drive(fs->read(ino_of_fh(fh), fh, static_cast<std::int64_t>(offset),
                                    static_cast<std::uint32_t>(len), 0, std::nullopt));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return bytes->to_string();
    }
    FsResult<std::uint32_t> write(std::uint64_t fh, std::uint64_t offset, const std::string& data) {
        return drive(fs->write(ino_of_fh(fh), fh, static_cast<std::int64_t>(offset), orvek_base::Bytes::copy_from(data),
                               0, 0, std::nullopt));
    }
    FsResult<void> flush(std::uint64_t fh, std::uint32_t pid = ::getpid()) {
        return drive(fs->flush(ino_of_fh(fh), fh, 0, pid));
    }
    FsResult<void> fsync(std::uint64_t fh) { return drive(fs->fsync(ino_of_fh(fh), fh, false)); }
    FsResult<void> release(std::uint64_t fh) { return drive(fs->release(ino_of_fh(fh), fh, 0, std::nullopt, false)); }
    // Writes `data` at 0, flushes and releases a new handle of `name`.
    void put_file(std::uint64_t ino, std::int32_t flags, const std::string& data) {
        auto fh = open(ino, flags);
        ASSERT_TRUE(write(fh, 0, data));
        ASSERT_TRUE(flush(fh));
        ASSERT_TRUE(release(fh));
    }

    // The staged request of a writer handle.
    orvek_fs::upload::StagedUploadRequest* staged(std::uint64_t fh) {
        auto state = handle(fh)->state.try_lock();
        auto* w = std::get_if<FileHandleState::Write>(&(*state)->v);
        return w ? w->state.staged_request() : nullptr;
    }
    const UploadState* upload_state(std::uint64_t fh) {
        auto state = handle(fh)->state.try_lock();
        auto* w = std::get_if<FileHandleState::Write>(&(*state)->v);
        return w ? &w->state : nullptr;
    }
    double gauge(const std::string& type) { return metrics->gauge("fs.current_handles", {{"type", type}}); }
    std::string stored(const std::string& key) {
        auto o = client->object(key);
        return o ? o->data.to_string() : std::string("<absent>");
    }
    std::size_t staging_files() {
        std::size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(local.path()))
            if (e.path().extension() == ".staging") ++n;
        return n;
    }
};

inline std::string error_text(const Error& e) { return e.to_string(); }

}  // namespace orvek_fs_test
