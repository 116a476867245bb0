/*
 * SetUp builds a filesystem with make_fs, tests drive its coroutines through run, which blocks the
 * test thread until the operation ends, and TearDown takes it all apart. A test that needs other
 * settings calls make_fs again with FsOptions; the object client stays the same, so objects added
 * earlier are still there. make_fs also replaces shared fixture state such as sb_inner and, when
 * asked for a synthetic tree, its inode numbers, so read those after the call. Helpers such as
 * list and read_all repeat an operation until it yields nothing more, and record a test failure on
 * an error.
 */
#pragma once
// A whole filesystem over the in-memory object client and a temporary local directory,
// driven through its own operations on a run time of its own; the clock, the metrics
// recorder and the log sink are replaced for the test's lifetime.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_access.hpp"
#include "orvek_fs/annotation_ns.hpp"
#include "fs/error.hpp"
#include "fs/records.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/object_cache/inode_layer.hpp"
#include "orvek_fs/object_cache/local.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvek_base::Bytes;
using orvek_fs::fs::DirectoryEntry;
using orvek_fs::fs::Error;
using orvek_fs::fs::S3Filesystem;
using Core = orvek_fs::fs::S3FilesystemTestAccess;
using orvek_testing::FakeObjectClient;
using Op = orvek_testing::FakeOperation;

// The inode number FUSE reserves for the root of a mount; names at the top of the bucket have it
// as their parent.
inline constexpr std::uint64_t kRoot = 1;

// Takes up to `room` entries per call.
class CollectingReplier final : public orvek_fs::fs::DirectoryReplier {
public:
    explicit CollectingReplier(std::size_t room = 1'000'000) : room_(room) {}
    // Returns true when the entry was not taken, which tells the filesystem to stop; that entry
    // has to come again in a later call. With a room of 2 the third add returns true and two
    // entries stay.
    bool add(const DirectoryEntry& entry) override {
        if (entries.size() >= room_) return true;
        entries.push_back(entry);
        return false;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.name);
        return out;
    }
    std::vector<DirectoryEntry> entries;

private:
    std::size_t room_;
};

// A temporary directory removed with the fixture.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvek-fs-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Tests name just the fields they change, as in make_fs({.synthetic = false}); designated
// initializers must keep the order of the fields here.
struct FsOptions {
    bool synthetic = true;
    bool annotations = true;
    // A local object cache under the local directory.
    bool object_cache = false;
    // The cache's size cap of the local directory (none: no cap).
    std::optional<std::uint64_t> local_size = std::nullopt;
    std::shared_ptr<const orvek_fs::agent_preamble::AgentPreamble> preamble = nullptr;
    std::string uri = "s3://test-bucket";
    // Runs on the default configuration before the superblock is built, so a change to
    // cache_config reaches superblock and filesystem alike.
    std::function<void(orvek_fs::fs::S3FilesystemConfig&)> tweak = {};
};

class FilesystemTest : public ::testing::Test {
protected:
    std::shared_ptr<orvek_base::ManualClock> clock = std::make_shared<orvek_base::ManualClock>();
    // The scoped replacements are declared ahead of the client, the run time and the filesystem:
    // they are in place when those are constructed and, as members are destroyed in reverse order,
    // are undone after them.
    orvek_base::ScopedClock scoped_clock{clock};
    std::shared_ptr<orvek_base::metrics::InMemoryRecorder> metrics =
        std::make_shared<orvek_base::metrics::InMemoryRecorder>();
    orvek_base::metrics::ScopedRecorder scoped_metrics{metrics};
    std::shared_ptr<orvek_base::log::CaptureSubscriber> logs = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped_logs{logs};
    // Declared before the run time, the cache and the filesystem, so the directory is removed
    // after they are gone.
    TempDir local;
    std::shared_ptr<FakeObjectClient> client =
        FakeObjectClient::make(orvek_testing::FakeObjectClientConfig::back_pressured());
    orvek_base::EventLoopGroup group{"fs-test", 2, 2};
    std::shared_ptr<orvek_fs::synthetic::SyntheticNamespace> synthetic_ns;
    std::uint64_t orvek_dir = 0;    // the ".orvek" directory
    std::uint64_t readme_ino = 0;   // ".orvek/README.md"
    std::uint64_t docs_dir = 0;     // ".orvek/docs"
    std::shared_ptr<orvek_fs::object_cache::LocalObjectCache> cache;
    std::shared_ptr<S3Filesystem> fs;
    // The superblock of the last filesystem made (not held: the filesystem's setup wants it alone).
    std::weak_ptr<orvek_fs::superblock::SuperblockInner> sb_inner;

    void SetUp() override { fs = make_fs(); }
    // The filesystem goes first, then the cache, and the run time is shut down last, so it is
    // still running while the other two are let go.
    void TearDown() override {
        fs.reset();
        cache.reset();
        group.shutdown();
    }

    orvek_fs::fs::S3FilesystemConfig default_config() const {
        orvek_fs::fs::S3FilesystemConfig config;
        // Tests that move the clock count on these ten seconds: an advance of 11 s puts an entry
        // past its time to live.
        config.cache_config.file_ttl = 10s;
        config.cache_config.dir_ttl = 10s;
        config.uid = 1000;
        config.gid = 1000;
        config.staging_dir = local.path();
        // Room beyond the limiter's headroom of 128 MiB: what open note files hold counts there.
        config.mem_limit = 256ull * 1024 * 1024;
        return config;
    }

    // Returns the filesystem without storing it in fs, so a test can hold two side by side or
    // assign the result. A test that swaps the client must call this again, as a filesystem keeps
    // the client it was built with.
    std::shared_ptr<S3Filesystem> make_fs(FsOptions options = {}) {
        auto config = default_config();
        if (options.tweak) options.tweak(config);
        auto path = orvek_fs::s3::S3Path::parse_s3_uri(options.uri);
        EXPECT_TRUE(path.has_value());
        orvek_fs::superblock::Superblock sb(client, std::move(*path),
                                            orvek_fs::superblock::SuperblockConfig{config.cache_config, options.preamble});
        sb_inner = sb.inner();
        if (options.object_cache) {
            auto cache_config = orvek_fs::object_cache::LocalObjectCacheConfig::with_roots({local.path() / "cache"});
            // Admission by disk fill stops only at a full disk: tests must not depend on it.
            cache_config.admission_high_water_pct = 100.0;
            cache_config.size_limit = options.local_size;
            auto opened = run(orvek_fs::object_cache::LocalObjectCache::open(std::move(cache_config), group));
            EXPECT_TRUE(opened.has_value());
            cache = *opened;
            // The superblock must get the cache before it is moved into the filesystem, which gets
            // the same cache further down.
            sb.with_object_cache(orvek_fs::object_cache::for_inode_layer(cache));
        }
        auto pool = orvek_fs::memory::PagedPool::new_with_candidate_sizes({8 * 1024 * 1024});
        auto made = std::make_shared<S3Filesystem>(client, orvek_fs::prefetch::default_builder(client), pool, group,
                                                   std::move(sb), std::move(config));
        if (options.synthetic) made->with_synthetic_namespace(make_synthetic());
        if (options.annotations) made->with_annotation_namespace(std::make_shared<orvek_fs::annotation_ns::AnnotationNamespace>());
        if (options.preamble) made->with_agent_preamble(options.preamble);
        if (options.object_cache) made->with_object_cache(cache);
        return made;
    }

    std::shared_ptr<orvek_fs::synthetic::SyntheticNamespace> make_synthetic() {
        using orvek_fs::metablock::InodeKind;
        synthetic_ns = std::make_shared<orvek_fs::synthetic::SyntheticNamespace>();
        // A number is drawn before its node is inserted, because the children name their parent by
        // number.
        orvek_dir = synthetic_ns->next_ino();
        synthetic_ns->insert_root({orvek_dir, kRoot, ".orvek", InodeKind::Directory, 0755, {}, {}});
        readme_ino = synthetic_ns->next_ino();
        const std::string text = "how to use the mount\n";
        synthetic_ns->insert_internal(
            {readme_ino, orvek_dir, "README.md", InodeKind::File, 0444, {}, {text.begin(), text.end()}});
        docs_dir = synthetic_ns->next_ino();
        synthetic_ns->insert_internal({docs_dir, orvek_dir, "docs", InodeKind::Directory, 0755, {}, {}});
        return synthetic_ns;
    }

    // Runs a filesystem operation to its end on the filesystem's run time.
    template <typename T>
    T run(asio::awaitable<T> task) {
        // A void task is just waited for. Another result travels in the optional that wrap makes
        // and is moved out of it; wrap returns with the optional filled, so the dereference is
        // valid even for a T without a default constructor.
        if constexpr (std::is_void_v<T>) {
            orvek_base::block_on(group.executor(), std::move(task));
        } else {
            return std::move(*orvek_base::block_on(group.executor(), wrap(std::move(task))));
        }
    }
    template <typename T>
    static asio::awaitable<std::optional<T>> wrap(asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }

    // ---- Shorthands ----------------------------------------------------------------------
    std::uint64_t ino_of(std::uint64_t parent, std::string name) {
        // A real lookup through the filesystem: it may send requests to the store, and a later
        // forget(ino, 1) is its counterpart.
        auto e = run(fs->lookup(parent, name));
        EXPECT_TRUE(e.has_value()) << name << ": " << (e ? "" : e.error().to_string());
        return e ? e->attr.ino : 0;
    }
    // The errno of a failed operation, 0 on success.
    template <typename T>
    static int errno_of(const std::expected<T, Error>& r) {
        return r ? 0 : r.error().to_errno();
    }
    std::vector<std::string> list(std::uint64_t dir, std::size_t room = 1'000'000) {
        auto opened = run(fs->opendir(dir, 0));
        EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
        if (!opened) return {};
        std::vector<std::string> names;
        std::int64_t offset = 0;
        // Each round resumes at the offset of the last entry taken, and an empty reply ends the
        // listing. Five names at a room of 2 take at least three filled replies and an empty one.
        // An error also ends the loop, and the handle is still released.
        for (;;) {
            auto reply = std::make_shared<CollectingReplier>(room);
            auto r = run(fs->readdir(dir, opened->fh, offset, reply));
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
            if (!r || reply->entries.empty()) break;
            for (const auto& e : reply->entries) names.push_back(e.name);
            offset = reply->entries.back().offset;
        }
        EXPECT_TRUE(run(fs->releasedir(dir, opened->fh, 0)).has_value());
        return names;
    }
    std::string read_all(std::uint64_t ino, std::uint64_t fh, std::uint32_t chunk = 64 * 1024) {
        std::string out;
        for (;;) {
            // The bytes gathered so far are the next offset, so a short read is continued where it
            // stopped; an empty read is the end of the file.
            auto r = run(fs->read(ino, fh, static_cast<std::int64_t>(out.size()), chunk, 0, std::nullopt));
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
            if (!r || r->empty()) break;
            out += r->to_string();
        }
        return out;
    }
    // Puts the object's current version into the local object cache.
    void cache_object(const std::string& key) {
        auto object = client->object(key);
        ASSERT_TRUE(object.has_value());
        // The entry is filed under key and etag, so it stands for this version of the object. The
        // put can fail or come back empty, and both end the test helper; the data counts as cached
        // after the commit.
        auto put = run(cache->begin_put(orvek_fs::ObjectId(key, object->etag), object->data.size()));
        ASSERT_TRUE(put.has_value() && *put);
        auto data = object->data;
        ASSERT_TRUE(run((*put)->write_at(0, data.span())).has_value());
        ASSERT_TRUE(run((*put)->commit()).has_value());
    }
    std::vector<std::string> request_log() const {
        std::vector<std::string> out;
        for (const auto& r : client->requests())
            out.push_back(std::string(orvek_testing::operation_name(r.op)) + " " + r.key);
        return out;
    }
};

}  // namespace orvek_fs_test
