#pragma once
// An open local file used with positioned I/O only (staging files, cache entries, uploads from
// a file). Several tasks share one through `SharedFile`; positioned calls need no lock.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/types.h>

namespace orvek_base {

class File {
public:
    // open(2) with O_CLOEXEC added.
    static std::expected<File, std::error_code> open(const std::filesystem::path& path, int flags, mode_t mode = 0644);
    // Adopts `fd`; it is closed with the File.
    explicit File(int fd) noexcept : fd_(fd) {}
    File(File&& o) noexcept : fd_(o.release()) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // One pread(2) (retried on EINTR): fewer bytes than asked at the end of the file.
    std::expected<std::size_t, std::error_code> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    // One pread(2) that never waits for the disk: true when `buf` was filled from the kernel's
    // page cache; false when some byte was not there, the file ends first, or the file system
    // cannot tell (the caller reads the blocking way then).
    bool read_cached_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    // Fills `buf` completely; errc::io_error when the file ends first.
    std::expected<void, std::error_code> read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const;
    std::expected<void, std::error_code> write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) const;
    std::expected<std::uint64_t, std::error_code> size() const;
    std::expected<void, std::error_code> set_len(std::uint64_t size) const;
    std::expected<void, std::error_code> sync_data() const;
    // Another descriptor of the same open file (close-on-exec).
    std::expected<File, std::error_code> duplicate() const;

private:
    int fd_ = -1;
};

using SharedFile = std::shared_ptr<File>;

inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

// The whole file's bytes (blocking), the system error kept. Read front to back, so that pipes,
// terminals and devices can be read too; a file longer than `limit` bytes gives
// errc::file_too_large.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit = kNoReadLimit);
// As read_file, for a regular file only, and without waiting to open it: a FIFO that nobody
// writes would hold the reader for good. A directory gives errc::is_a_directory, anything
// else that is no regular file `not_regular_file()`.
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                              std::size_t limit = kNoReadLimit);
// The error of a path that names no regular file; its message is "not a regular file".
std::error_code not_regular_file();

}  // namespace orvek_base
