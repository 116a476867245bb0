#pragma once
// Measuring and shrinking a cache root: the scan of its shard directories, the start-up sweep
// of temporary files, the periodic sweep (expiry by age, then eviction under space pressure)
// and the make-room pass of staging reservations. All of it is blocking work.
//
// Only names of the cache's own form are ever touched: entries and temporary files inside
// two-hex-digit shard directories. Anything else in a root belongs to someone else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_fs/object_cache/budget.hpp"

namespace orvek_fs::object_cache {

struct ScannedEntry {
    orvek_base::WallTime last_seen;
    std::uint64_t size = 0;
    std::filesystem::path path;
};

struct RootScan {
    // In directory-listing order.
    std::vector<ScannedEntry> entries;
    // Total length of the regular files lying directly in the root.
    std::uint64_t root_file_bytes = 0;
    std::uint64_t cached_bytes() const noexcept;
};

// The entries of a root and the bytes of its own files; an unreadable root gives nothing.
// Without `last_seen` every entry counts as seen at the Unix epoch (a measurement needs
// only the sizes).
RootScan scan_root(const std::filesystem::path& root, bool last_seen = true);
// The last-seen time of an entry, the Unix epoch when it has none (or a malformed one).
orvek_base::WallTime last_seen_or_epoch(const std::filesystem::path& path);
// Removes temporary entry files left in the shard directories; returns how many.
std::size_t sweep_tmp_files(const std::filesystem::path& root, std::optional<std::uint64_t> keep_pid = std::nullopt);
// Removes entries oldest first (stable on equal times) until `need` bytes are freed.
// Returns (files removed, bytes freed).
std::pair<std::size_t, std::uint64_t> evict_oldest(std::vector<ScannedEntry> entries, std::uint64_t need);

// Used space of the filesystem holding `path` and its ceiling at `pct` percent.
struct FsFill {
    std::uint64_t used = 0;
    std::uint64_t ceiling = 0;
};
std::optional<FsFill> statfs_fill(const std::filesystem::path& path, double pct);

struct SweepBudget {
    LocalBudget* budget;
    std::size_t root;
};
// One sweep of a root: expiry by age, then pressure down to the high-water mark (of the
// budget when given, else of the filesystem). Returns the number of files removed.
std::size_t evict_once(const std::filesystem::path& root, double high_water_pct,
                       std::chrono::nanoseconds expiration_age, std::optional<SweepBudget> budget);
// Evicts cache entries until a staging reservation of `bytes` fits; true when it was made.
bool make_room_for_staging(LocalBudget& budget, const std::vector<std::filesystem::path>& roots, std::uint64_t bytes);

}  // namespace orvek_fs::object_cache
