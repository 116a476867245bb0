#pragma once
// The memory budget of a mount when the user names none: a share of the machine's memory,
// capped by the memory limit of the control group the process runs in (cgroup v1 or v2, found
// through its membership and the mount table, also from inside a nested cgroup namespace).
//
// Blocking reads of small files under /proc and the cgroup tree; a file that cannot be read
// counts as absent. No state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvek_fs::autoconfigure {

// max(0.95 x host memory, 512 MiB), then at most 3/4 of a cgroup limit below host memory.
std::uint64_t default_mem_limit(std::uint64_t host_memory, std::optional<std::uint64_t> cgroup_limit);

// The machine's total physical memory in bytes (0 when the system cannot tell).
std::uint64_t host_memory();

// The memory limit of this process's cgroup, from /proc/self/cgroup and /proc/self/mountinfo
// under /sys/fs/cgroup.
std::optional<std::uint64_t> cgroup_memory_limit();

// The same from given texts: `default_root` is where the cgroup tree is mounted when the mount
// table does not say, `pid` the process looked for in a nested namespace.
std::optional<std::uint64_t> cgroup_memory_limit_in(const std::filesystem::path& default_root,
                                                    std::string_view mountinfo, std::string_view membership,
                                                    std::uint32_t pid);

struct CgroupMount {
    std::filesystem::path mount_point;
    // The cgroup path below the mount (levels 0), or the cgroup path unchanged (levels > 0).
    std::string relative;
    // How many directories below the mount point the namespace root lies.
    std::size_t levels = 0;
};

// The first mount table line that mounts the hierarchy (v1 with the memory controller, or v2)
// and holds `cgroup_path`.
std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, bool v1, std::string_view cgroup_path);

// The directory `levels` below `mount_point` (relative to it) under which `cgroup_path` lists
// `pid` in its cgroup.procs.
std::optional<std::filesystem::path> namespace_root(const std::filesystem::path& mount_point, std::size_t levels,
                                                    std::string_view cgroup_path, std::uint32_t pid);

}  // namespace orvek_fs::autoconfigure
