/*
 * Builds the object keys of an area under a mount prefix and reads them back to tell since when an
 * object there may be swept. new_key writes the mount id, inode number and time into the key, and
 * sweepable_since recovers that time through moved_at, so the writer and the parser must change
 * together.
 */
#include "orvek_fs/superblock/lost_and_found.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

namespace orvek_fs::superblock::lost_and_found {

namespace {

constexpr std::string_view kMoved = "moved/";
constexpr std::string_view kKept = "kept/";
constexpr std::string_view kProbe = "probe-";
constexpr std::size_t kMountIdDigits = 32;

bool is_decimal(std::string_view s) {
    // all_of is true for an empty range, so the explicit check is what rejects a key such as
    // "<mount id>/-5".
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_mount_id(std::string_view s) {
    return s.size() == kMountIdDigits &&
           std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The time of the move that "<mount id>/<ino>-<unix nanos>" records; none for another shape.
std::optional<orvek_base::WallTime> moved_at(std::string_view rest) {
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !is_mount_id(rest.substr(0, slash))) return std::nullopt;
    const auto last = rest.substr(slash + 1);
    // Splitting at the first dash leaves a second dash or a further slash in a part that
    // is_decimal then refuses.
    const auto dash = last.find('-');
    if (dash == std::string_view::npos || !is_decimal(last.substr(0, dash))) return std::nullopt;
    const auto digits = last.substr(dash + 1);
    // Up to 19 digits: a count of nanoseconds that fits a signed 64-bit clock.
    if (!is_decimal(digits) || digits.size() > 19) return std::nullopt;
    std::uint64_t nanos = 0;
    for (char c : digits) nanos = nanos * 10 + static_cast<std::uint64_t>(c - '0');
    // Nineteen digits cannot overflow the unsigned sum, but 9999999999999999999 exceeds INT64_MAX,
    // so it is clamped before the signed cast.
    nanos = std::min<std::uint64_t>(nanos, INT64_MAX);
    return orvek_base::WallTime(std::chrono::duration_cast<orvek_base::WallTime::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(nanos))));
}

}  // namespace

std::string prefix(std::string_view mount_prefix) { return fmt::format("{}{}/", mount_prefix, kName); }

// mount_id must be 32 lowercase hex digits, or moved_at finds no time in the key. A clock before
// the epoch is written as 0, since a minus sign would break the parse too.
std::string new_key(std::string_view mount_prefix, Part part, std::string_view mount_id, std::uint64_t ino) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(orvek_base::wall_now().time_since_epoch());
    return fmt::format("{}{}{}/{}-{}", prefix(mount_prefix), part == Part::Moved ? kMoved : kKept, mount_id, ino,
                       std::max<std::int64_t>(nanos.count(), 0));
}

// held must be at least 1, as the range names its last byte inclusively: 4096 of 10000 gives
// ".bytes-0-4095-of-10000".
std::string partial_key(std::string_view kept, std::uint64_t held, std::uint64_t size) {
    return fmt::format("{}.bytes-0-{}-of-{}", kept, held - 1, size);
}

std::optional<orvek_base::WallTime> sweepable_since(std::string_view area, std::string_view key,
                                                    orvek_base::WallTime last_modified) {
    if (!key.starts_with(area)) return std::nullopt;
    const auto rest = key.substr(area.size());
    // A server-side rename may keep the last-modified time of the object it moves: the time of
    // the move is the one its key records.
    if (rest.starts_with(kMoved)) return moved_at(rest.substr(kMoved.size()));
    if (rest.starts_with(kProbe) && rest.find('/') == std::string_view::npos) return last_modified;
    // Kept objects and their partial keys end here, so they get no sweep time.
    return std::nullopt;
}

}  // namespace orvek_fs::superblock::lost_and_found
