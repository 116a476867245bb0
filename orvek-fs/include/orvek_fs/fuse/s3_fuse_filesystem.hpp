#pragma once
// The FUSE-facing filesystem of a mount: implements lodex::Filesystem over one S3Filesystem.
// Every kernel request is answered exactly once. Attribute, namespace, write, sync, seek,
// releasedir and extended-attribute requests run to completion on the FUSE worker thread;
// open, read, flush, release, opendir, readdir, readdirplus and flock requests run as reply
// tasks on the adapter's own run time, at most 256 at once. Failures are logged with their
// errno and counted in "fuse.request_errors"; requests are traced when a trace logger is given.
// The adapter also keeps the mount's table of POSIX and flock locks (flock locks mirrored as
// leases in the store) and drains its running tasks at unmount.
//
// Thread safety: the session calls the handlers concurrently from every worker thread; all
// state is immutable after construction or internally synchronised.

#include <cstdint>
#include <memory>
#include <string_view>

#include "lodex/filesystem.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/logging/trace_logger.hpp"

namespace orvek_fs::fs {
class S3Filesystem;
namespace error {
class Error;
}
}  // namespace orvek_fs::fs

namespace orvek_fs::fuse {

// Receives every failed request (no implementation ships; the hook is called when present).
class ErrorLogger {
public:
    virtual ~ErrorLogger() = default;
    virtual void report_error(const fs::error::Error& error, std::string_view op, std::uint64_t unique) = 0;
};

struct FuseAdapterConfig {
    // Set-user-id and set-group-id bits come from object metadata that anyone with write access
    // to the bucket can set; they reach the kernel only when allowed (a mount that may honour
    // them, when the user asks for them; a nosuid mount made here, where the kernel honours none).
    bool allow_setid_bits = false;
};

class S3FuseFilesystem final : public lodex::Filesystem {
public:
    // Most reply tasks running at once.
    static constexpr std::size_t kHandlerPermits = 256;

    S3FuseFilesystem(orvek_client::object_client::SharedObjectClient client, std::shared_ptr<fs::S3Filesystem> fs,
                     std::unique_ptr<ErrorLogger> error_logger,
                     std::unique_ptr<logging::trace_logger::FuseTraceLogger> trace_logger,
                     FuseAdapterConfig config = {});
    ~S3FuseFilesystem() override;
    S3FuseFilesystem(const S3FuseFilesystem&) = delete;
    S3FuseFilesystem& operator=(const S3FuseFilesystem&) = delete;

    std::expected<void, int> init(const lodex::Request& req, lodex::KernelConfig& config) override;
    // Waits up to 60 s for the running reply tasks (uploads at close among them).
    void destroy() override;
    void lookup(const lodex::Request& req, std::uint64_t parent, std::string_view name,
                lodex::ReplyEntry reply) override;
    void forget(const lodex::Request& req, std::uint64_t ino, std::uint64_t nlookup) override;
    void getattr(const lodex::Request& req, std::uint64_t ino, std::optional<std::uint64_t> fh,
                 lodex::ReplyAttr reply) override;
    void setattr(const lodex::Request& req, std::uint64_t ino, const lodex::SetAttrArgs& args,
                 lodex::ReplyAttr reply) override;
    void readlink(const lodex::Request& req, std::uint64_t ino, lodex::ReplyData reply) override;
    void mknod(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
               std::uint32_t umask, std::uint32_t rdev, lodex::ReplyEntry reply) override;
    void mkdir(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
               std::uint32_t umask, lodex::ReplyEntry reply) override;
    void unlink(const lodex::Request& req, std::uint64_t parent, std::string_view name,
                lodex::ReplyEmpty reply) override;
    void rmdir(const lodex::Request& req, std::uint64_t parent, std::string_view name,
               lodex::ReplyEmpty reply) override;
    void symlink(const lodex::Request& req, std::uint64_t parent, std::string_view link_name,
                 std::string_view target, lodex::ReplyEntry reply) override;
    void rename(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint64_t newparent,
                std::string_view newname, std::uint32_t flags, lodex::ReplyEmpty reply) override;
    void link(const lodex::Request& req, std::uint64_t ino, std::uint64_t newparent, std::string_view newname,
              lodex::ReplyEntry reply) override;
    void open(const lodex::Request& req, std::uint64_t ino, std::int32_t flags, std::uint32_t open_flags,
              lodex::ReplyOpen reply) override;
    void read(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
              std::uint32_t size, std::int32_t flags, std::optional<std::uint64_t> lock_owner,
              lodex::ReplyData reply) override;
    void write(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
               std::span<const std::uint8_t> data, std::uint32_t write_flags, std::int32_t flags,
               std::optional<std::uint64_t> lock_owner, lodex::ReplyWrite reply) override;
    void flush(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
               lodex::ReplyEmpty reply) override;
    void release(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                 std::optional<std::uint64_t> lock_owner, bool flush, lodex::ReplyEmpty reply) override;
    void fsync(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync,
               lodex::ReplyEmpty reply) override;
    void opendir(const lodex::Request& req, std::uint64_t ino, std::int32_t flags, lodex::ReplyOpen reply) override;
    void readdir(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                 lodex::ReplyDirectory reply) override;
    void readdirplus(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                     lodex::ReplyDirectoryPlus reply) override;
    void releasedir(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                    lodex::ReplyEmpty reply) override;
    void fsyncdir(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync,
                  lodex::ReplyEmpty reply) override;
    void statfs(const lodex::Request& req, std::uint64_t ino, lodex::ReplyStatfs reply) override;
    void setxattr(const lodex::Request& req, std::uint64_t ino, std::string_view name,
                  std::span<const std::uint8_t> value, std::int32_t flags, std::uint32_t position,
                  lodex::ReplyEmpty reply) override;
    void getxattr(const lodex::Request& req, std::uint64_t ino, std::string_view name, std::uint32_t size,
                  lodex::ReplyXattr reply) override;
    void listxattr(const lodex::Request& req, std::uint64_t ino, std::uint32_t size, lodex::ReplyXattr reply) override;
    void removexattr(const lodex::Request& req, std::uint64_t ino, std::string_view name,
                     lodex::ReplyEmpty reply) override;
    void access(const lodex::Request& req, std::uint64_t ino, std::int32_t mask, lodex::ReplyEmpty reply) override;
    void create(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                std::uint32_t umask, std::int32_t flags, lodex::ReplyCreate reply) override;
    void getlk(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
               std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid,
               lodex::ReplyLock reply) override;
    void setlk(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
               std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid, bool is_flock, bool sleep,
               lodex::ReplyEmpty reply) override;
    void bmap(const lodex::Request& req, std::uint64_t ino, std::uint32_t blocksize, std::uint64_t idx,
              lodex::ReplyBmap reply) override;
    void ioctl(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::uint32_t flags, std::uint32_t cmd,
               std::span<const std::uint8_t> in_data, std::uint32_t out_size, lodex::ReplyIoctl reply) override;
    void fallocate(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                   std::int64_t length, std::int32_t mode, lodex::ReplyEmpty reply) override;
    void lseek(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
               std::int32_t whence, lodex::ReplyLseek reply) override;
    void copy_file_range(const lodex::Request& req, std::uint64_t ino_in, std::uint64_t fh_in, std::int64_t offset_in,
                         std::uint64_t ino_out, std::uint64_t fh_out, std::int64_t offset_out, std::uint64_t len,
                         std::uint32_t flags, lodex::ReplyWrite reply) override;

    // The adapter's state, shared with its reply tasks (fuse/adapter.hpp).
    struct Shared;
    const std::shared_ptr<Shared>& shared() const noexcept { return s_; }

private:
    std::shared_ptr<Shared> s_;
};

}  // namespace orvek_fs::fuse
