#pragma once
// How a FUSE session is mounted and served.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "lodex/fd.hpp"
#include "lodex/mnt/mount_options.hpp"

namespace lodex::runner {

// A directory to mount on, or an already mounted /dev/fuse descriptor (owned).
class MountPoint {
public:
    static MountPoint directory(std::filesystem::path path) { return MountPoint(std::move(path)); }
    static MountPoint file_descriptor(OwnedFd fd) { return MountPoint(std::move(fd)); }

    bool is_directory() const noexcept { return v_.index() == 0; }
    const std::filesystem::path& path() const { return std::get<0>(v_); }
    int fd() const { return std::get<1>(v_).get(); }
    OwnedFd take_fd() { return std::move(std::get<1>(v_)); }

    // The path, or "/dev/fd/" and the descriptor number.
    std::string to_string() const;
    // Directory("/mnt") or FileDescriptor(5).
    std::string debug() const;

private:
    explicit MountPoint(std::filesystem::path p) : v_(std::in_place_index<0>, std::move(p)) {}
    explicit MountPoint(OwnedFd fd) : v_(std::in_place_index<1>, std::move(fd)) {}

    std::variant<std::filesystem::path, OwnedFd> v_;
};

struct FuseSessionConfig {
    MountPoint mount_point;
    std::vector<MountOption> options;
    // Upper bound of the worker pool; at least 1.
    std::size_t max_threads = 16;
    // Each worker reads through its own clone of the /dev/fuse descriptor.
    bool clone_fuse_fd = false;

    std::string debug() const;
};

}  // namespace lodex::runner
