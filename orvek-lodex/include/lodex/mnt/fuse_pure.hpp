#pragma once
// Mounting and unmounting. mount(2) is tried first; when the kernel refuses it for lack of
// privilege, the set-user-id helper performs the mount on the /dev/fuse descriptor this
// process already holds. Dropping a Mount unmounts it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lodex/fd.hpp"
#include "lodex/io_error.hpp"
#include "lodex/mnt/mount_id.hpp"
#include "lodex/mnt/mount_options.hpp"

namespace lodex::mnt::fuse_pure {

inline constexpr const char* kFusermountEnv = "ORVEK_FUSERMOUNT";
inline constexpr const char* kFusermountProgram = "orvek-fusermount";
inline constexpr const char* kDevFdEnv = "_FUSE_DEVFD";

class Mount {
public:
    // Mounts and returns the /dev/fuse file (shared with the Mount) and the mount.
    static std::expected<std::pair<SharedFd, std::unique_ptr<Mount>>, IoError> create(
        const std::filesystem::path& mountpoint, std::span<const MountOption> options);

    // Unmounts this mount, and only this one; never fails outwards.
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    const std::string& mountpoint() const noexcept { return mountpoint_; }

private:
    Mount(std::string mountpoint, SharedFd device, std::optional<std::uint64_t> mount_id)
        : mountpoint_(std::move(mountpoint)), fuse_device_(std::move(device)), mount_id_(mount_id) {}

    std::string mountpoint_;
    SharedFd fuse_device_;
    // The kernel's never-reused id of this mount, when the kernel has one.
    std::optional<std::uint64_t> mount_id_;
};

std::expected<OwnedFd, IoError> open_fuse_device();
// mount(2), then the helper when mount(2) is refused with EPERM.
std::expected<void, IoError> fuse_mount_pure(int fd, const std::string& mountpoint,
                                             std::span<const MountOption> options);
std::expected<void, IoError> fuse_mount_sys(int fd, const std::string& mountpoint,
                                            std::span<const MountOption> options);
std::expected<void, IoError> fuse_mount_helper(int fd, const std::string& mountpoint,
                                               std::span<const MountOption> options);
// The helper program: $ORVEK_FUSERMOUNT when set, else orvek-fusermount on PATH.
std::string fusermount_helper();
// "-o" and the option texts (when there are options), "--", the mount point.
std::vector<std::string> helper_mount_args(std::span<const MountOption> options, const std::string& mountpoint);
// The error of a helper that exited unsuccessfully with this standard error.
IoError helper_failure(std::string_view stderr_bytes);

// Whether the connection behind this /dev/fuse descriptor is still up.
bool is_mounted(int fd);
// 0 or the errno of umount(2).
int libc_umount(const std::string& mountpoint);
// Lazy unmount, then the helper's lazy unmount; outcomes are ignored.
void fuse_unmount_pure(const std::string& mountpoint);

}  // namespace lodex::mnt::fuse_pure
