/*
 * Walks a cache root, its shard directories and their files, to measure, clean up and shrink the
 * cache. One walker feeds two callbacks: scan_root uses it to collect entries and byte counts,
 * sweep_tmp_files to delete temporaries. evict_once drops expired entries first, then works out
 * how many bytes are still over the limit and hands the survivors to evict_oldest.
 * make_room_for_staging reuses the same scan and eviction when a staging reservation does not fit.
 * With a budget, both hold its make-room lock from scan to accounting, and freed bytes are
 * reported back through release_cache.
 */
#include "object_cache/sweep.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "object_cache/layout.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/numeric.hpp"

namespace orvek_fs::object_cache {

namespace {

constexpr std::string_view kSweepTarget = "orvek_fs::object_cache::local";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using orvek_base::sat_add;
using orvek_base::sat_mul;

bool is_dot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// An open directory stream, closed on every way out.
class Dir {
public:
    explicit Dir(DIR* d) : d_(d) {}
    ~Dir() {
        if (d_) ::closedir(d_);
    }
    // A copy would share the stream, and the second destructor would close it again.
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    explicit operator bool() const { return d_ != nullptr; }
    // The descriptor still belongs to the stream: callers must not close it or use it after this
    // object is gone.
    int fd() const { return ::dirfd(d_); }
    // The next name other than "." and "..", or null at the end.
    const char* next() {
        // The returned name lies in the stream's own storage, so it is good only until the next
        // call or the close.
        while (dirent* e = ::readdir(d_)) {
            if (!is_dot(e->d_name)) return e->d_name;
        }
        return nullptr;
    }

private:
    DIR* d_;
};

// The shard directory `name` of an open root, never through a symbolic link.
Dir open_shard(int root_fd, const char* name) {
    // O_NOFOLLOW makes the open fail if the name was swapped for a symbolic link after the
    // caller's stat.
    const int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Dir(nullptr);
    DIR* d = ::fdopendir(fd);
    // fdopendir takes over the descriptor only on success, so a failure leaves it to be closed
    // here.
    if (!d) ::close(fd);
    return Dir(d);
}

// Calls `f(shard_dir, shard_fd, name, stat)` for every regular file in the shard directories
// of `root`, and `root_file(stat)` for every regular file directly in the root.
template <typename ShardFile, typename RootFile>
void walk_root(const std::filesystem::path& root, ShardFile f, RootFile root_file) {
    Dir rd(::opendir(root.c_str()));
    if (!rd) return;
    while (const char* name = rd.next()) {
        struct stat st {};
        // Links are examined, not followed, so they count as neither file nor directory and are
        // skipped. A name that vanished since it was listed is skipped too.
        if (::fstatat(rd.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            root_file(st);
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !layout::is_shard_name(name)) continue;
        Dir sd = open_shard(rd.fd(), name);
        if (!sd) continue;
        const std::filesystem::path shard = root / name;
        while (const char* entry = sd.next()) {
            struct stat est {};
            if (::fstatat(sd.fd(), entry, &est, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(est.st_mode)) continue;
            f(shard, sd.fd(), entry, est);
        }
    }
}

}  // namespace

std::uint64_t RootScan::cached_bytes() const noexcept {
    std::uint64_t n = 0;
    for (const auto& e : entries) n = sat_add(n, e.size);
    return n;
}

// An entry with no readable time gets the default WallTime, which puts it ahead of later-dated
// ones in evict_oldest.
orvek_base::WallTime last_seen_or_epoch(const std::filesystem::path& path) {
    return layout::read_last_seen(path).value_or(orvek_base::WallTime{});
}

// With `last_seen` false no times are read and the entries all carry the same default, so that
// scan cannot rank them by age.
RootScan scan_root(const std::filesystem::path& root, bool last_seen) {
    RootScan scan;
    walk_root(
        root,
        [&](const std::filesystem::path& shard, int, const char* name, const struct stat& st) {
            if (!layout::is_entry_name(name)) return;
            auto path = shard / name;
            const auto seen = last_seen ? last_seen_or_epoch(path) : orvek_base::WallTime{};
            scan.entries.push_back(ScannedEntry{seen, static_cast<std::uint64_t>(st.st_size), std::move(path)});
        },
        [&](const struct stat& st) {
            scan.root_file_bytes = sat_add(scan.root_file_bytes, static_cast<std::uint64_t>(st.st_size));
        });
    return scan;
}

std::size_t sweep_tmp_files(const std::filesystem::path& root, std::optional<std::uint64_t> keep_pid) {
    std::size_t removed = 0;
    walk_root(
        root,
        [&](const std::filesystem::path& shard, int shard_fd, const char* name, const struct stat&) {
            if (!layout::is_tmp_name(name)) return;
            // This process's own temporaries are still being written.
            if (keep_pid && layout::tmp_name_pid(name) == keep_pid) return;
            // Removal goes through the open shard descriptor, so it acts on the directory being
            // walked; the joined path serves only the log.
            if (::unlinkat(shard_fd, name, 0) != 0) return;
            ++removed;
            ORVEK_DEBUG(kSweepTarget, "swept stale tmp file", {{"path", (shard / name).string()}});
        },
        [](const struct stat&) {});
    return removed;
}

// Deletes oldest first until `need` bytes are freed, and may overshoot by part of the last file.
// With sizes 40, 30, 50 and need 60 it removes two files and returns {2, 70}. A file that cannot
// be unlinked adds nothing to either count, and the loop moves on to the next.
std::pair<std::size_t, std::uint64_t> evict_oldest(std::vector<ScannedEntry> entries, std::uint64_t need) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ScannedEntry& a, const ScannedEntry& b) { return a.last_seen < b.last_seen; });
    std::size_t files = 0;
    std::uint64_t freed = 0;
    for (const auto& e : entries) {
        if (freed >= need) break;
        if (::unlink(e.path.c_str()) != 0) continue;
        ++files;
        freed = sat_add(freed, e.size);
        ORVEK_DEBUG(kSweepTarget, "evicted cache entry to make room", {{"path", e.path.string()}, {"freed", e.size}});
    }
    return {files, freed};
}

std::optional<FsFill> statfs_fill(const std::filesystem::path& path, double pct) {
    struct statfs sf {};
    if (::statfs(path.c_str(), &sf) != 0) return std::nullopt;
    const auto bsize = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(sf.f_bsize)));
    const std::uint64_t total = sat_mul(static_cast<std::uint64_t>(sf.f_blocks), bsize);
    const std::uint64_t avail = sat_mul(static_cast<std::uint64_t>(sf.f_bavail), bsize);
    // f_bavail leaves out blocks reserved for privileged users, so those count as used here. The
    // comparison keeps the unsigned subtraction from wrapping.
    return FsFill{total > avail ? total - avail : 0, percent_of(total, pct)};
}

std::size_t evict_once(const std::filesystem::path& root, double high_water_pct,
                       std::chrono::nanoseconds expiration_age, std::optional<SweepBudget> budget) {
    // Declared outside the `if` so that the lock lasts until return, covering the scan, the
    // measurement and the eviction.
    std::unique_lock<std::mutex> room;
    if (budget) room = budget->budget->make_room_lock();

    RootScan scan = scan_root(root);
    const auto now = orvek_base::wall_now();
    std::size_t expired = 0;
    std::vector<ScannedEntry> remaining;
    remaining.reserve(scan.entries.size());
    for (auto& e : scan.entries) {
        // A time in the future counts as age zero instead of giving a negative duration.
        const auto age = e.last_seen < now ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.last_seen)
                                           : std::chrono::nanoseconds(0);
        // An expired file whose unlink fails stays in `remaining`, so its bytes are still measured
        // and it can be tried again below.
        if (age > expiration_age && ::unlink(e.path.c_str()) == 0) {
            ++expired;
            ORVEK_DEBUG(kSweepTarget, "expired cache entry",
                        {{"path", e.path.string()},
                         {"age_secs", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count())}});
            continue;
        }
        remaining.push_back(std::move(e));
    }

    std::uint64_t need = 0;
    if (budget) {
        std::uint64_t cached = 0;
        for (const auto& e : remaining) cached = sat_add(cached, e.size);
        budget->budget->set_measured(budget->root, cached, scan.root_file_bytes);
        need = budget->budget->over_high_water();
    } else if (auto fill = statfs_fill(root, high_water_pct)) {
        need = fill->used > fill->ceiling ? fill->used - fill->ceiling : 0;
    }
    std::size_t evicted = 0;
    if (need > 0) {
        auto [files, freed] = evict_oldest(std::move(remaining), need);
        evicted = files;
        // The measured figure was taken before this eviction, so the freed bytes are reported
        // separately.
        if (budget) budget->budget->release_cache(budget->root, freed);
    }
    return expired + evicted;
}

bool make_room_for_staging(LocalBudget& budget, const std::vector<std::filesystem::path>& roots, std::uint64_t bytes) {
    auto room = budget.make_room_lock();
    if (budget.try_reserve_staging(bytes)) return true;
    // The index doubles as the root number given to release_cache, so `roots` must be in the
    // budget's own order.
    for (std::size_t i = 0; i < roots.size(); ++i) {
        // Asked again for each root, after the previous one's release, so later roots are scanned
        // only while an excess remains.
        const std::uint64_t excess = budget.cache_excess_for_staging(bytes);
        if (excess == 0) break;
        auto [files, freed] = evict_oldest(scan_root(roots[i]).entries, excess);
        (void)files;
        budget.release_cache(i, freed);
    }
    // Eviction may have freed too little, so only this second attempt decides the result.
    return budget.try_reserve_staging(bytes);
}

}  // namespace orvek_fs::object_cache
