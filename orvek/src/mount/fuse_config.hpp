#pragma once
// The FUSE session settings of a mount: the mount point (an existing directory that is not
// already a mount point, or an open read-write /dev/fuse descriptor given as /dev/fd/N), the
// kernel mount options and the worker-thread limit. A descriptor taken into a MountPoint is
// owned from then on and closed when the value goes, also when a later step fails.
//
// Blocking calls (they look at /proc and the file system), for the thread preparing a mount.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lodex/runner/config.hpp"
#include "orvek_base/error.hpp"

namespace orvek::fuse_config {

using lodex::runner::FuseSessionConfig;
using lodex::runner::MountPoint;

struct FuseOptions {
    std::optional<std::string> selinux_context;
    bool read_only = false;
    bool auto_unmount = false;
    bool allow_root = false;
    bool allow_other = false;
    bool clone_fd = false;
    // fstab's noexec: programs on the mount do not run.
    bool no_exec = false;
};

// N of "/dev/fd/N" (a whole match, N a 32-bit signed number), else nothing.
std::optional<int> parse_fd_from_mount_point(const std::filesystem::path& path);
// The descriptor form first, else a directory; errors under "Failed to create mount point".
std::expected<MountPoint, orvek_base::ErrorPtr> mount_point_new(const std::filesystem::path& path);
std::expected<MountPoint, orvek_base::ErrorPtr> mount_point_from_fd(int fd);
std::expected<MountPoint, orvek_base::ErrorPtr> mount_point_from_directory(const std::filesystem::path& path);
// Whether `mountinfo` (the text of /proc/self/mountinfo) lists `path` as a mount point.
bool is_listed_mount_point(std::string_view mountinfo, const std::filesystem::path& path);

// The option list and the settings; a descriptor mount point refuses read-only and auto-unmount.
std::expected<FuseSessionConfig, orvek_base::ErrorPtr> make_fuse_session_config(MountPoint mount_point,
                                                                                FuseOptions options,
                                                                                std::size_t max_threads);

}  // namespace orvek::fuse_config
