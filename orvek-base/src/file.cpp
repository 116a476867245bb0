/*
 * Wraps a POSIX file descriptor in an object that closes it on destruction, and returns failures
 * of the system calls as error codes taken from errno. The positional reads and writes hand their
 * offset to the kernel, so they neither use nor move the descriptor's own file position. The
 * whole-file helpers open a path, read it in sequence from the start up to a byte limit, and let
 * the File close itself on each way out.
 */
#include "orvek_base/file.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvek_base {

namespace {
// Must run right after the failed call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }
}  // namespace

std::expected<File, std::error_code> File::open(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC is set in the open itself, so a fork and exec on another thread cannot leak
        // the descriptor in between.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        // Without the self-check, a self-move would close the descriptor and then keep its number.
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for; 0 for a non-empty buffer means end of file.
std::expected<std::size_t, std::error_code> File::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(last_error());
    }
}

bool File::read_cached_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    if (buf.empty()) return true;
    iovec iov{buf.data(), buf.size()};
    // RWF_NOWAIT returns what is at hand instead of waiting for the disk. A short read, an error
    // and end of file all give false, and the buffer may then be partly overwritten.
    const ssize_t n = ::preadv2(fd_, &iov, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    return n == static_cast<ssize_t>(buf.size());
}

std::expected<void, std::error_code> File::read_exact_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < buf.size()) {
        auto n = read_at(buf.subspan(done), offset + done);
        if (!n) return std::unexpected(n.error());
        // End of file before the buffer is full counts as an I/O error; bytes read so far stay in
        // the buffer.
        if (*n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += *n;
    }
    return {};
}

std::expected<void, std::error_code> File::write_all_at(std::span<const std::uint8_t> data, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < data.size()) {
        // A short write resumes where it stopped: 6 of 10 bytes written at offset 100 leaves 4 to
        // write at 106.
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::uint64_t, std::error_code> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> File::set_len(std::uint64_t size) const {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> File::sync_data() const {
    // Flushes the data and the metadata needed to read it back, such as a changed size, but not
    // timestamps.
    if (::fdatasync(fd_) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<File, std::error_code> File::duplicate() const {
    // Both descriptors share one file position and status flags, yet each is closed separately.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(last_error());
    return File(fd);
}

namespace {

std::expected<std::string, std::error_code> read_to_end(const File& f, std::size_t limit) {
    std::string out;
    char buf[64 * 1024];
    while (true) {
        // One byte past the limit tells a file of exactly `limit` bytes from a longer one.
        const std::size_t left = limit - out.size();
        // With a limit of 10 the first read asks for 11 bytes. Getting 10 leaves room for 0, so
        // the next read asks for 1 and finds the end; getting 11 fails as too large.
        const std::size_t want = left < sizeof buf ? left + 1 : sizeof buf;
        const ssize_t n = ::read(f.fd(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) > left) return std::unexpected(std::make_error_code(std::errc::file_too_large));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::error_code kind_error(mode_t mode) {
    if (S_ISDIR(mode)) return std::make_error_code(std::errc::is_a_directory);
    return S_ISREG(mode) ? std::error_code() : not_regular_file();
}

class FileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "orvek_base::file"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
    auto f = File::open(path, O_RDONLY);
    if (!f) return std::unexpected(f.error());
    return read_to_end(*f, limit);
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Checked before the open, so that no device or FIFO is opened at all, and again on the
    // descriptor, for a path replaced in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (auto bad = kind_error(st.st_mode)) return std::unexpected(bad);
    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the path since the check;
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    auto f = File::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!f) return std::unexpected(f.error());
    if (::fstat(f->fd(), &st) != 0) return std::unexpected(last_error());
    if (auto bad = kind_error(st.st_mode)) return std::unexpected(bad);
    return read_to_end(*f, limit);
}

std::error_code not_regular_file() {
    // Static because an error_code keeps only a pointer to its category, and categories compare by
    // address. The code 1 is non-zero, so kind_error's result tests as true.
    static const FileCategory category;
    return {1, category};
}

}  // namespace orvek_base
