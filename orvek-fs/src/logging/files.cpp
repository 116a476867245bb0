/*
 * Opens output files and creates directories for the logging, returning failures as error values.
 * The open inspects the descriptor it already holds, not the path, and empties the file only after
 * the checks pass.
 */
#include "logging/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orvek_fs::logging {

std::expected<orvek_base::File, orvek_base::ErrorPtr> open_output_file(const std::filesystem::path& path,
                                                                      OpenOutput how) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the open; it is refused below.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | (how.append ? O_APPEND : 0);
    auto f = orvek_base::File::open(path, flags, how.mode);
    if (!f) return std::unexpected(orvek_base::os_error(f.error()));
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0) return std::unexpected(orvek_base::os_error({errno, std::system_category()}));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(orvek_base::share_error(orvek_base::MessageError("not a regular file")));
    if (how.truncate) {
        // The open flags leave out O_TRUNC because it would empty the file before this check; with
        // a link count of 2 the content stays untouched.
        if (st.st_nlink > 1)
            return std::unexpected(orvek_base::share_error(orvek_base::MessageError("the file has other hard links")));
        if (::ftruncate(f->fd(), 0) != 0) return std::unexpected(orvek_base::os_error({errno, std::system_category()}));
    }
    // Clears O_NONBLOCK alone, so O_APPEND stays in force.
    int fl = ::fcntl(f->fd(), F_GETFL);
    if (fl >= 0) ::fcntl(f->fd(), F_SETFL, fl & ~O_NONBLOCK);
    return std::move(*f);
}

std::expected<void, std::error_code> create_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    std::filesystem::path cur;
    // Parents must exist before their children: "/a/b" tries "/", then "/a", then "/a/b".
    for (const auto& part : dir) {
        cur /= part;
        if (::mkdir(cur.c_str(), mode) == 0) continue;
        int e = errno;
        if (e == EEXIST) {
            struct stat st {};
            // stat follows symbolic links, so a link to a directory is accepted; another kind of
            // existing entry gives ENOTDIR.
            if (::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return std::unexpected(std::error_code(ENOTDIR, std::system_category()));
        }
        return std::unexpected(std::error_code(e, std::system_category()));
    }
    return {};
}

}  // namespace orvek_fs::logging
