#pragma once
// Descriptor-level helpers behind the sidecar file steps: reads that trust only this user's
// regular files, exclusive creation relative to a directory, and the checks on the
// directories that hold sidecar files.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "orvek_base/file.hpp"
#include "orvek_sink/error.hpp"
#include "orvek_sink/records.hpp"

namespace orvek_sink::detail {

// `name` relative to `dirfd` (AT_FDCWD for the working directory): a regular file of the
// effective user, opened without following a final link and without blocking, at most 4 KiB.
std::expected<std::string, IoError> read_own_file_at(int dirfd, const char* name);
// Creates `name` exclusively (never through a link) with `mode` and writes `contents`.
std::expected<void, IoError> write_new_file_at(int dirfd, const char* name, std::string_view contents, mode_t mode);
// Whether `name` is a regular file of the effective user (a link is not followed).
bool is_own_regular_file_at(int dirfd, const char* name);
// Opens a directory of the effective user, never through a final link.
std::expected<orvek_base::File, IoError> open_own_directory(const Path& path);
// A directory may hold sidecar files when it belongs to the effective user or root and is
// not writable by group or others, unless it is sticky. Refused otherwise.
std::expected<void, IoError> check_sidecar_directory(const Path& path);

}  // namespace orvek_sink::detail
