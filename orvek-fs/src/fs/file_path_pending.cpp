// The file path before the open path exists: no ordinary file handle can be open, so every
// file operation finds no handle and a namespace change finds no open reader.

#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_fs/fs/filesystem.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;

namespace {
// For operations that name a handle: no number can match an open file here.
Error no_file_handle() { return Error(EBADF, "invalid file handle"); }
// For work that would need a file opened, where the caller's handle is not at fault.
Error no_open_path() { return Error(EIO, "files cannot be opened yet"); }
}  // namespace

FsTask<orvek_base::Bytes> S3Filesystem::read_file(std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t) {
    co_return std::unexpected(no_file_handle());
}
// The bytes are dropped and no count is reported, so a write can't be mistaken for a partial
// success.
FsTask<std::uint32_t> S3Filesystem::write_file(std::uint64_t, std::uint64_t, std::int64_t, orvek_base::Bytes) {
    co_return std::unexpected(no_file_handle());
}
FsTask<void> S3Filesystem::flush_file(std::uint64_t, std::uint64_t, std::uint32_t) {
    co_return std::unexpected(no_file_handle());
}
FsTask<void> S3Filesystem::release_file(std::uint64_t, std::uint64_t) { co_return std::unexpected(no_file_handle()); }
FsTask<void> S3Filesystem::fsync_file(std::uint64_t, std::uint64_t) { co_return std::unexpected(no_file_handle()); }
// Succeeds with an empty optional rather than EBADF: having no open handle to resize is an answer
// here, not a failure.
FsTask<std::optional<metablock::Lookup>> S3Filesystem::resize_open_handles(std::uint64_t, std::optional<std::uint64_t>,
                                                                           std::uint64_t) {
    co_return std::optional<metablock::Lookup>{};
}
asio::awaitable<std::optional<metablock::Lookup>> S3Filesystem::lookup_for_open_readers(std::uint64_t, std::string) {
    co_return std::nullopt;
}
// The destination's lookup goes unused, since there are no readers to keep. The metablock alone
// does the rename, and its failure keeps its own errno through Error::from.
FsTask<void> S3Filesystem::rename_keeping_dest_readers(std::uint64_t old_parent, std::string old_name,
                                                       std::uint64_t new_parent, std::string new_name,
                                                       bool overwrites_allowed, std::optional<metablock::Lookup>) {
    auto renamed = co_await metablock->rename(old_parent, std::move(old_name), new_parent, std::move(new_name),
                                              overwrites_allowed, false);
    if (!renamed) co_return std::unexpected(Error::from(renamed.error()));
    co_return FsResult<void>{};
}
void S3Filesystem::rename_open_handles(std::uint64_t, const std::string&) {}
// The bare co_return is what makes this a coroutine, so callers can still await it.
asio::awaitable<void> S3Filesystem::commit_unwritten(std::uint64_t, std::string) { co_return; }
FsTask<void> S3Filesystem::unlink_keeping_readers(std::uint64_t parent, std::string name, metablock::Lookup) {
    auto removed = co_await metablock->unlink(parent, std::move(name), false);
    if (!removed) co_return std::unexpected(Error::from(removed.error()));
    co_return FsResult<void>{};
}
FsTask<void> S3Filesystem::commit_preamble_write(std::uint64_t, std::shared_ptr<AgentPreambleWriteHandle> handle,
                                                 std::uint32_t) {
    // Only a dirty handle that has not failed has something to store. With failed and dirty both
    // set the answer is success; with dirty alone it is EIO. Neither flag is changed, so asking
    // again gives the same answer. The handle must not be null.
    if (handle->failed.load() || !handle->dirty.load()) co_return FsResult<void>{};
    co_return std::unexpected(no_open_path());
}
// Fails for every inode, so a caller can't take the target as stripped.
FsTask<void> S3Filesystem::strip_target_in_place(std::uint64_t, std::uint32_t) {
    co_return std::unexpected(no_open_path());
}

}  // namespace orvek_fs::fs
