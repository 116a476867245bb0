#pragma once
// The on-disk form of a cache root, shared by every reader and writer of the local directory:
// entry names, shard directories, temporary names, the last-seen attribute and the private
// files and directories the cache creates.
//
//   <root>/<hex[0..2]>/<hex[2..64]>.data                    an entry
//   <root>/<hex[0..2]>/<hex[2..64]>.data.tmp.<pid>.<seq>    an entry being written
//
// hex is the SHA-256 of "orvek-object-cache-v2", a zero byte, then the key and the entity
// tag, each preceded by its length as a big-endian u64, so that no two (key, tag) pairs share
// a digest input. The tag is in its one form (ObjectId::version_tag), which is the tag itself
// as the store's answers are kept: one version however the store spells it, and the entries
// an earlier mount made are found under the names they have.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::object_cache::layout {

inline constexpr char kLastSeenXattr[] = "user.orvek.last_seen";
inline constexpr std::string_view kEntrySuffix = ".data";
inline constexpr std::string_view kTmpInfix = ".tmp.";

// The digest input of a version.
std::string digest_input(const ObjectId& id);
// 64 lower-case hexadecimal digits of the SHA-256 of the digest input.
std::string entry_digest_hex(const ObjectId& id);
// With one root, 0; else the first 8 digest bytes (big-endian) modulo the number of roots.
std::size_t root_index(std::string_view hex, std::size_t roots);

struct EntryLocation {
    std::filesystem::path path;
    std::size_t root = 0;
    std::filesystem::path shard_dir() const { return path.parent_path(); }
};
EntryLocation locate(const ObjectId& id, const std::vector<std::filesystem::path>& roots);

// Two lower-case hexadecimal digits.
bool is_shard_name(std::string_view name) noexcept;
// 62 lower-case hexadecimal digits and ".data".
bool is_entry_name(std::string_view name) noexcept;
// An entry name, ".tmp.", decimal digits, "." and decimal digits.
bool is_tmp_name(std::string_view name) noexcept;
// The process id a temporary file's name carries (nothing for other names).
std::optional<std::uint64_t> tmp_name_pid(std::string_view name) noexcept;
// The temporary path for an entry path, for process `pid` and sequence number `seq`.
std::filesystem::path tmp_path_for(const std::filesystem::path& entry, std::uint64_t pid, std::uint64_t seq);

// Nanoseconds since the Unix epoch, wrapping in 64 bits; 0 before the epoch.
std::uint64_t last_seen_value(orvek_base::WallTime t) noexcept;
orvek_base::WallTime last_seen_time(std::uint64_t value) noexcept;
// Sets the attribute (8 bytes, big-endian), creating or replacing it.
std::expected<void, std::error_code> write_last_seen(int fd, orvek_base::WallTime t);
// The attribute of the file at `path`; absent when missing or not exactly 8 bytes long.
std::optional<orvek_base::WallTime> read_last_seen(const std::filesystem::path& path);

// Creates `dir` and any missing parents with mode 0700. An existing `dir` is kept as it is.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);
// Creates a shard directory (0700) of `root`, and the root when it went missing. An existing
// name that is not a real directory (a symbolic link, a file) is refused with ENOTDIR.
std::expected<void, std::error_code> ensure_shard_dir(const std::filesystem::path& shard);
// A new file that nobody else can read or write: O_CREAT | O_EXCL | O_NOFOLLOW, mode 0600.
std::expected<orvek_base::File, std::error_code> create_private_file(const std::filesystem::path& path);
// Opens an existing file read-only without following a symbolic link at its name.
std::expected<orvek_base::File, std::error_code> open_read_no_follow(const std::filesystem::path& path);

}  // namespace orvek_fs::object_cache::layout
