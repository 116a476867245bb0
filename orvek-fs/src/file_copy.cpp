/*
 * Copies a byte range between two files at equal offsets, in the kernel first and through a buffer
 * when the kernel cannot. Both ways advance the same position, so the buffer carries on where the
 * kernel stopped. An error leaves the bytes copied so far in the target.
 */
#include "file_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include <unistd.h>

namespace orvek_fs {

std::expected<void, std::error_code> copy_range(const orvek_base::File& from, const orvek_base::File& to,
                                                std::uint64_t start, std::uint64_t end) {
    std::uint64_t done = start;
    // An empty range, or a start beyond the end, copies nothing and succeeds.
    while (done < end) {
        // The call advances the offsets it is given, so it gets copies, and `done` moves by the
        // returned count alone.
        auto in = static_cast<loff_t>(done);
        auto out = static_cast<loff_t>(done);
        const auto n = ::copy_file_range(from.fd(), &in, to.fd(), &out, static_cast<std::size_t>(end - done), 0);
        if (n > 0) {
            done += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return std::unexpected(std::error_code(errno, std::system_category()));
        // No copy in the kernel between these two: through a buffer.
        std::vector<std::uint8_t> buf(1 << 20);
        // With 2.5 MiB left the pieces are 1, 1 and 0.5 MiB; the outer loop then ends as well.
        while (done < end) {
            std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - done)));
            if (auto r = from.read_exact_at(piece, done); !r) return std::unexpected(r.error());
            if (auto r = to.write_all_at(piece, done); !r) return std::unexpected(r.error());
            done += piece.size();
        }
    }
    return {};
}

}  // namespace orvek_fs
