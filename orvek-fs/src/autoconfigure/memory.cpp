/*
 * Works out a default memory limit from the host's RAM and the cgroup the process runs in.
 * cgroup_memory_limit reads the process's files under /proc and passes their text to
 * cgroup_memory_limit_in, which picks the hierarchy, finds its mount with cgroup_mount, and takes
 * the smallest limit from the process's directory up to the mount. When the mount's root lies
 * above the cgroup namespace, namespace_root searches for the missing directories.
 * default_mem_limit combines both figures.
 */
#include "orvek_fs/autoconfigure/memory.hpp"

#include <dirent.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "orvek_base/parse.hpp"

namespace orvek_fs::autoconfigure {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFloor = 512ULL * 1024 * 1024;

// Reads to end of file rather than asking for the size, since files under /proc report a size of
// zero.
std::optional<std::string> read_small_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Lines cut at "\n", a trailing "\r" dropped.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        // Text ending in a newline yields no extra empty line, and a last line without one still
        // counts.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Always returns at least one element, so callers may index [0]; empty fields are kept, and "a,,b"
// gives three.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

std::string unescape_space(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.substr(i, 4) == "\\040") {
            out.push_back(' ');
            // Together with the loop's own step this skips all four characters of the escape.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The path without "." components, repeated or trailing separators.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // lexically_normal keeps a trailing separator, so "/a/b/" has an empty filename; its parent
    // path is "/a/b".
    if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
    return n;
}

// Compares whole components, so "/a/bc" is not within "/a/b"; a path is within itself.
bool within(const fs::path& p, const fs::path& base) {
    auto pi = p.begin();
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
        if (pi == p.end() || *pi != *bi) return false;
    return true;
}

}  // namespace

// Takes 95% of host memory, at least 512 MiB, then caps it at three quarters of a cgroup limit
// smaller than the host. The cap comes last and may go below the floor: a 256 MiB cgroup on a 16
// GiB host gives 192 MiB.
std::uint64_t default_mem_limit(std::uint64_t host_memory, std::optional<std::uint64_t> cgroup_limit) {
    const double share = static_cast<double>(host_memory) * 0.95;
    std::uint64_t base = 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so it is clamped
    // first.
    if (share >= 18446744073709551616.0)
        base = std::numeric_limits<std::uint64_t>::max();
    else if (share > 0)
        base = static_cast<std::uint64_t>(share);
    std::uint64_t limit = std::max(base, kFloor);
    // Dividing before multiplying keeps the product from overflowing.
    if (cgroup_limit && *cgroup_limit < host_memory) limit = std::min(limit, (*cgroup_limit / 4) * 3);
    return limit;
}

std::uint64_t host_memory() {
    struct sysinfo info {};
    // Zero on failure makes default_mem_limit fall back to its floor.
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, bool v1, std::string_view cgroup_path) {
    for (auto line : lines(mountinfo)) {
        // The " - " separator ends a variable number of optional fields; type, source and super
        // options follow it.
        auto sep = line.find(" - ");
        if (sep == std::string_view::npos) continue;
        auto fs_fields = split(line.substr(sep + 3), ' ');
        const std::string_view type = fs_fields[0];
        const std::string_view super_options = fs_fields.size() >= 3 ? fs_fields[2] : std::string_view();
        if (v1) {
            auto opts = split(super_options, ',');
            if (type != "cgroup" || std::find(opts.begin(), opts.end(), "memory") == opts.end()) continue;
        } else if (type != "cgroup2") {
            continue;
        }
        auto mount_fields = split(line.substr(0, sep), ' ');
        if (mount_fields.size() < 5) continue;
        const std::string root = unescape_space(mount_fields[3]);
        const std::string mount_point = unescape_space(mount_fields[4]);
        // A root such as "/../.." means the mount begins two levels above the namespace root; the
        // levels are counted and their names left for namespace_root to find.
        if (root.starts_with("/..")) {
            std::size_t levels = 0;
            bool only_up = true;
            for (auto c : split(root, '/')) {
                if (c.empty()) continue;
                if (c != "..") only_up = false;
                ++levels;
            }
            if (!only_up) continue;
            return CgroupMount{mount_point, std::string(cgroup_path), levels};
        }
        std::string_view trimmed = root;
        while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
        // A root of "/" trims to nothing and matches every path. Root "/a" with path "/a/x" leaves
        // "/x", while "/ab" is refused by the check on the next character.
        if (!cgroup_path.starts_with(trimmed)) continue;
        auto rest = cgroup_path.substr(trimmed.size());
        if (!rest.empty() && rest.front() != '/') continue;
        return CgroupMount{mount_point, std::string(rest), 0};
    }
    return std::nullopt;
}

// Descends the given number of directory levels, keeping every directory as a candidate, then
// returns the one whose cgroup.procs, below cgroup_path, lists the pid. The result is relative to
// the mount point.
std::optional<fs::path> namespace_root(const fs::path& mount_point, std::size_t levels, std::string_view cgroup_path,
                                       std::uint32_t pid) {
    std::vector<fs::path> candidates{fs::path()};
    for (std::size_t level = 0; level < levels; ++level) {
        std::vector<fs::path> next;
        for (const auto& c : candidates) {
            DIR* dir = ::opendir((mount_point / c).c_str());
            if (!dir) continue;
            while (const dirent* e = ::readdir(dir)) {
                const std::string_view name = e->d_name;
                if (name == "." || name == "..") continue;
                if (e->d_type == DT_DIR) next.push_back(c / std::string(name));
            }
            ::closedir(dir);
        }
        candidates = std::move(next);
    }
    std::string_view below = cgroup_path;
    while (below.starts_with('/')) below.remove_prefix(1);
    const std::string wanted = std::to_string(pid);
    for (const auto& c : candidates) {
        auto procs = read_small_file(mount_point / c / std::string(below) / "cgroup.procs");
        if (!procs) continue;
        for (auto line : lines(*procs))
            if (trim(line) == wanted) return c;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> cgroup_memory_limit_in(const fs::path& default_root, std::string_view mountinfo,
                                                    std::string_view membership, std::uint32_t pid) {
    struct Membership {
        std::string_view controllers;
        std::string_view path;
    };
    std::vector<Membership> entries;
    for (auto line : lines(membership)) {
        auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        // Only the first two colons split the line, so the path may contain colons itself.
        auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        entries.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    const Membership* chosen = nullptr;
    bool v1 = false;
    for (const auto& e : entries) {
        auto c = split(e.controllers, ',');
        // A v1 hierarchy with the memory controller wins over the v2 entry, whose controller list
        // is empty.
        if (std::find(c.begin(), c.end(), "memory") != c.end()) {
            chosen = &e;
            v1 = true;
            break;
        }
    }
    if (!chosen)
        for (const auto& e : entries)
            if (e.controllers.empty()) {
                chosen = &e;
                break;
            }
    if (!chosen) return std::nullopt;

    const char* limit_file = v1 ? "memory.limit_in_bytes" : "memory.max";
    fs::path base;
    std::string relative;
    if (auto m = cgroup_mount(mountinfo, v1, chosen->path)) {
        base = m->mount_point;
        if (m->levels == 0) {
            relative = m->relative;
        } else if (auto r = namespace_root(m->mount_point, m->levels, chosen->path, pid)) {
            relative = "/" + r->string() + std::string(chosen->path);
        }
    } else {
        base = v1 ? default_root / "memory" : default_root;
        relative = chosen->path;
    }
    std::string_view rel = relative;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    base = normal(base);
    fs::path dir = normal(base / std::string(rel));

    std::optional<std::uint64_t> limit;
    // Ancestors' limits bind too, so the smallest wins: "max" here and 2 GiB in the parent give 2
    // GiB, as text that is not a number sets no limit.
    while (true) {
        if (auto text = read_small_file(dir / limit_file)) {
            if (auto v = orvek_base::parse::parse_u64(trim(*text))) limit = limit ? std::min(*limit, *v) : *v;
        }
        if (dir == base || !dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
        // Ends the walk when ".." in the path has led outside base.
        if (!within(dir, base)) break;
    }
    return limit;
}

std::optional<std::uint64_t> cgroup_memory_limit() {
    auto membership = read_small_file("/proc/self/cgroup");
    if (!membership) return std::nullopt;
    // Without mountinfo no mount is found, and the default root is used.
    auto mountinfo = read_small_file("/proc/self/mountinfo").value_or("");
    return cgroup_memory_limit_in("/sys/fs/cgroup", mountinfo, *membership, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace orvek_fs::autoconfigure
