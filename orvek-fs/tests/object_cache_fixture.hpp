#pragma once
// Test support for the local object cache: private temporary directories, small tmpfs mounts
// (a full filesystem, a second filesystem), a cache opened on its own event-loop group, and
// helpers that look at entry files on disk.

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvek_fs/checksums.hpp"
#include "object_cache/layout.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/object_cache/local.hpp"

namespace orvek_fs::object_cache::test {

namespace fs = std::filesystem;
using orvek_client::object_client::ETag;

// A directory removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "orvek-cache-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A tmpfs of `size` mounted on a fresh directory; `ok()` is false where mounting is not allowed.
class TmpfsMount {
public:
    explicit TmpfsMount(std::string size = "4m") {
        const std::string opts = "size=" + size + ",mode=0700";
        ok_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (ok_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    bool ok_ = false;
};

#define ORVEK_REQUIRE_TMPFS(m) \
    if (!(m).ok()) GTEST_SKIP() << "cannot mount a tmpfs here"

// Whether files in `dir` can carry user extended attributes (the last-seen attribute).
inline bool user_xattrs_supported(const fs::path& dir) {
    const fs::path probe = dir / ".xattr-probe";
    { std::ofstream(probe).put('x'); }
    const bool ok = ::setxattr(probe.c_str(), "user.orvek.probe", "1", 1, 0) == 0;
    std::error_code ec;
    fs::remove(probe, ec);
    return ok;
}

#define ORVEK_REQUIRE_XATTRS(dir) \
    if (!user_xattrs_supported(dir)) GTEST_SKIP() << "no user extended attributes on " << (dir)

inline ObjectId id(std::string key, std::string etag = "\"e1\"") { return ObjectId(std::move(key), ETag::from_str(etag)); }

inline void write_file(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The raw last-seen attribute of a file, or nothing.
inline std::optional<std::uint64_t> raw_last_seen(const fs::path& p) {
    unsigned char buf[16];
    const ssize_t n = ::getxattr(p.c_str(), layout::kLastSeenXattr, buf, sizeof buf);
    if (n != 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | buf[i];
    return v;
}

inline void set_last_seen(const fs::path& p, orvek_base::WallTime t) {
    auto f = orvek_base::File::open(p, O_RDONLY);
    ASSERT_TRUE(f);
    ASSERT_TRUE(layout::write_last_seen(f->fd(), t));
}

// A cache of one event-loop group; the tests call its operations with `run`.
class CacheHarness {
public:
    CacheHarness() : group_("cache-test", 1, 2) {}
    ~CacheHarness() {
        cache.reset();
        group_.shutdown();
    }

    template <typename T>
    T run(boost::asio::awaitable<T> task) {
        return orvek_base::block_on(group_.executor(), std::move(task));
    }

    CacheResult<std::shared_ptr<LocalObjectCache>> open(LocalObjectCacheConfig config) {
        return run(LocalObjectCache::open(std::move(config), group_));
    }
    // Opens the cache on `root` (an hour between sweeps, so that only wake-ups start them).
    // Without a size limit the cache admits until the disk is full, not 95 % full, so that
    // tests do not depend on how full the machine's disk is.
    void open_on(const fs::path& root, std::optional<std::uint64_t> size_limit = std::nullopt,
                 bool scan_in_background = false) {
        auto c = LocalObjectCacheConfig::with_roots({root});
        c.size_limit = size_limit;
        c.scan_in_background = scan_in_background;
        if (!size_limit) c.admission_high_water_pct = 100.0;
        c.eviction_tick = std::chrono::hours(1);
        auto r = open(std::move(c));
        ASSERT_TRUE(r) << r.error().to_string();
        cache = std::move(*r);
    }

    // Writes and commits a whole entry; false when the cache declined it.
    bool put(const ObjectId& key, std::string_view data) {
        auto h = run(cache->begin_put(key, data.size()));
        EXPECT_TRUE(h) << (h ? "" : h.error().to_string());
        if (!h || !*h) return false;
        auto w = run((*h)->write_at(0, orvek_base::as_bytes(data)));
        EXPECT_TRUE(w);
        auto c = run((*h)->commit());
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        return w && c;
    }

    std::optional<std::string> read(const ObjectId& key, std::uint64_t offset = 0, std::size_t len = 1 << 20);

    fs::path entry_path(const ObjectId& key) const { return layout::locate(key, cache->config().roots).path; }

    orvek_base::EventLoopGroup& group() { return group_; }
    std::shared_ptr<LocalObjectCache> cache;

private:
    orvek_base::EventLoopGroup group_;
};

inline std::optional<std::string> CacheHarness::read(const ObjectId& key, std::uint64_t offset, std::size_t len) {
    auto r = run(cache->read_at(key, offset, len));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r || !*r) return std::nullopt;
    EXPECT_TRUE((*r)->is_trusted());
    auto bytes = (*r)->into_bytes();
    EXPECT_TRUE(bytes);
    return bytes ? std::optional<std::string>(bytes->to_string()) : std::nullopt;
}

}  // namespace orvek_fs::object_cache::test
