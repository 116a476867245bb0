#pragma once
// The kernel's never-reused id of the mount at a path (kernels from 6.8), read without asking
// the filesystem anything: it may not be serving yet, or be gone.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lodex::mnt {

inline std::optional<std::uint64_t> mount_id_at(const std::string& path) {
    constexpr unsigned kStatxMntIdUnique = 0x4000;
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC | AT_NO_AUTOMOUNT, kStatxMntIdUnique, &stx) != 0) {
        return std::nullopt;
    }
    if ((stx.stx_mask & kStatxMntIdUnique) == 0) return std::nullopt;
    return stx.stx_mnt_id;
}

}  // namespace lodex::mnt
