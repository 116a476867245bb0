#pragma once
// The attributes a filesystem hands to replies.

#include <chrono>
#include <cstdint>

namespace lodex {

using WallTime = std::chrono::system_clock::time_point;

enum class FileType : std::uint8_t {
    NamedPipe = 0,
    CharDevice = 1,
    BlockDevice = 2,
    Directory = 3,
    RegularFile = 4,
    Symlink = 5,
    Socket = 6,
};

// Mode type bits of a kind (0o040000 for a directory).
constexpr std::uint32_t mode_type_bits(FileType kind) noexcept {
    switch (kind) {
    case FileType::NamedPipe: return 0010000;
    case FileType::CharDevice: return 0020000;
    case FileType::BlockDevice: return 0060000;
    case FileType::Directory: return 0040000;
    case FileType::RegularFile: return 0100000;
    case FileType::Symlink: return 0120000;
    case FileType::Socket: return 0140000;
    }
    return 0;
}
// Directory-entry type of a kind (the mode type bits shifted right by 12).
constexpr std::uint32_t dirent_type(FileType kind) noexcept { return mode_type_bits(kind) >> 12; }

struct FileAttr {
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    WallTime atime{};
    WallTime mtime{};
    WallTime ctime{};
    WallTime crtime{};
    FileType kind = FileType::RegularFile;
    std::uint16_t perm = 0;
    std::uint32_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t rdev = 0;
    std::uint32_t blksize = 0;
    std::uint32_t flags = 0;
};

}  // namespace lodex
