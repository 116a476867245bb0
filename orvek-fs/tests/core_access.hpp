#pragma once
// What the tests read of the filesystem core's state that no operation shows: the record
// behind a handle number, an inode's I/O mode, whether passthrough was turned off, and the
// parts the core was built with. Reading only, apart from the parts' own operations, losing a
// handle record for a while (a writer the core lost track of) and holding an inode's local copy
// as an open bringing it to a version does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

struct S3FilesystemTestAccess {
    static std::optional<SharedFileHandle> file_handle(const S3FilesystemBase& fs, std::uint64_t fh) {
        return fs.file_handles.get(fh);
    }
    static std::size_t open_file_handles(const S3FilesystemBase& fs) { return fs.file_handles.size(); }
    static std::optional<SharedFileHandle> take_file_handle(S3FilesystemBase& fs, std::uint64_t fh) {
        return fs.file_handles.take(fh);
    }
    static void restore_file_handle(S3FilesystemBase& fs, std::uint64_t fh, SharedFileHandle handle) {
        fs.file_handles.insert_or_assign(fh, std::move(handle));
    }
    static boost::asio::awaitable<std::shared_ptr<handles::SyntheticFileHandle>> synthetic_handle(
        const S3FilesystemBase& fs, std::uint64_t fh) {
        return fs.synthetic_handles.get(fh);
    }
    static boost::asio::awaitable<std::shared_ptr<handles::AnnotationWriteHandle>> annotation_write_handle(
        const S3FilesystemBase& fs, std::uint64_t fh) {
        return fs.annotation_write_handles.get(fh);
    }
    // The inode's record while it has open handles.
    static std::optional<InodeCopy> io_mode(const S3FilesystemBase& fs, std::uint64_t ino) { return fs.copies.get(ino); }
    static bool passthrough_unavailable(const S3FilesystemBase& fs) { return fs.passthrough_unavailable.load(); }
    // Holds the inode's local copy beside passthrough readers as an open that brings it to a
    // version does (no writer takes it meanwhile), or lets it go.
    static void hold_copy_rewrite(S3FilesystemBase& fs, std::uint64_t ino, bool held) {
        fs.update_copy(ino, [held](InodeCopy& c) {
            if (held) (void)c.start_rewrite(c.backing().get());
            else c.finish_rewrite(c.backing().get());
        });
    }
    // The pool of local file work of opens and reads.
    static boost::asio::any_io_executor local_io(const S3FilesystemBase& fs) { return fs.local_io.executor(); }
    // How many files of the inode are watched for what writable mappings write.
    static std::size_t watches(const S3FilesystemBase& fs, std::uint64_t ino) { return fs.mapped_backings_of(ino).size(); }

    static const metablock::SharedMetablock& metablock(const S3FilesystemBase& fs) { return fs.metablock; }
    static upload::Uploader& uploader(S3FilesystemBase& fs) { return fs.uploader; }
    static const mem_limiter::SharedMemoryLimiter& memory_budget(const S3FilesystemBase& fs) {
        return fs.prefetcher.mem_limiter();
    }
};

}  // namespace orvek_fs::fs
