#pragma once
// Opening the files the logging writes (log file, trace file) safely: created with a narrow
// mode, never through a symbolic link at the last component, only regular files.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include <sys/types.h>

#include "orvek_base/error.hpp"
#include "orvek_base/file.hpp"

namespace orvek_fs::logging {

struct OpenOutput {
    mode_t mode;      // for a file that is created (the umask applies)
    bool append;      // every write goes to the end
    bool truncate;    // empty an existing file (refused for one with other hard links)
};

// Opens `path` for writing. Refuses a symbolic link (ELOOP), and anything but a regular file.
std::expected<orvek_base::File, orvek_base::ErrorPtr> open_output_file(const std::filesystem::path& path,
                                                                      OpenOutput how);

// Creates `dir` and its missing ancestors, each with `mode`; an existing directory is fine.
std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace orvek_fs::logging
