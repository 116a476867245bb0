#pragma once
// The lost-and-found area of the store, beside the mounted objects and hidden from the mount's
// root. Keys of what the mount puts there:
//
//   <mount prefix>.orvek-lostfound/moved/<mount id>/<ino>-<unix nanos>
//       an object moved aside for the open readers of a name removed or renamed over: deleted at
//       their last release, or by a later mount's start-up sweep a day after the move (a mount
//       that ended first leaves it).
//   <mount prefix>.orvek-lostfound/kept/<mount id>/<ino>-<unix nanos>
//       bytes kept for a person: what an open wrote over a version another client replaced,
//       what a mapping wrote over bytes of another origin. Nothing removes them.
//   <mount prefix>.orvek-lostfound/kept/<mount id>/<ino>-<unix nanos>.bytes-0-<last>-of-<size>
//       what an open wrote when the rest of the version it wrote over could not be had: the
//       file's bytes 0 to <last> (both included) of its <size>.
//
// The sweep removes nothing else but the leftovers of the probes of the store's extensions
// (probe-...). What earlier versions kept aside had the shapes "<mount id>/<ino>-<nanos>", which
// was also that of what they moved aside, and "mapped/<ino>-<nanos>": left alone too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/clock.hpp"

namespace orvek_fs::superblock::lost_and_found {

// The area's name in the mount's root.
inline constexpr std::string_view kName = ".orvek-lostfound";

enum class Part : std::uint8_t { Moved, Kept };

// "<mount prefix>.orvek-lostfound/".
std::string prefix(std::string_view mount_prefix);
// A new key in `part` for inode `ino` of the mount `mount_id`, with the current time.
std::string new_key(std::string_view mount_prefix, Part part, std::string_view mount_id, std::uint64_t ino);
// The key of what is kept of a file without the rest of it: `kept` (a new key in the kept part)
// naming the file's first `held` bytes (at least one) of `size`.
std::string partial_key(std::string_view kept, std::uint64_t held, std::uint64_t size);
// When the sweep may remove the object at `key` (under the area's prefix `area`), last modified
// at `last_modified`: once that time is old enough. None: never.
std::optional<orvek_base::WallTime> sweepable_since(std::string_view area, std::string_view key,
                                                    orvek_base::WallTime last_modified);

}  // namespace orvek_fs::superblock::lost_and_found
