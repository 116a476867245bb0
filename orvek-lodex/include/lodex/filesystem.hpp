#pragma once
// The interface a filesystem implements to be served by a session, and the settings it
// negotiates at INIT.
//
// Thread safety: methods are called concurrently from every worker thread. Names and data
// borrow from the request buffer and are valid only until the method returns (copy what you
// keep). Each method that gets a reply object must answer it exactly once; a reply dropped
// unanswered answers EIO. An exception that escapes a method is logged at error level and the
// request answered EIO (through the dropped reply); the worker goes on.
//
// Answering later, off the worker thread. A handler may return at once and answer from
// another thread or task: it moves the reply object (and copies of the arguments it needs)
// wherever the work continues, and answers there. The worker is free for the next request as
// soon as the method returns. This is how a lock request that must wait (SETLKW, a blocking
// flock) waits without holding a worker thread.
//
// Interrupts. When the calling process gets a signal (or is killed) while its request waits,
// the kernel sends INTERRUPT for it. The request's std::stop_token is then stopped; it is
// available from `req.interrupt_token()` during the call and from `reply.interrupt_token()`
// for as long as the reply is unanswered, so a handler that kept its reply sees the interrupt
// too. The handler should then stop waiting and answer EINTR (or answer normally if the work
// finished first; either way exactly once). The token is stopped on the thread that reads the
// INTERRUPT (std::stop_callback runs there, so keep callbacks short and never let them wait
// for a lock that is held while the callback is being destroyed). Every request still waiting
// when the session ends is interrupted too. A worker thread waits with
// std::condition_variable_any::wait(lock, token, pred); a coroutine races its wait against
// `lodex::interrupted(token)` (lodex/interrupt.hpp). For example, a deferred lock wait:
//
//   void setlk(const Request& req, ..., bool sleep, ReplyEmpty reply) override {
//       if (!sleep || table.try_lock(...)) return answer_now(std::move(reply));
//       co_spawn(executor, wait_for_lock(lock_args, std::move(reply)), detached);
//   }
//   awaitable<void> wait_for_lock(LockArgs args, ReplyEmpty reply) {
//       auto token = reply.interrupt_token();
//       auto r = co_await (table.async_lock(args) || lodex::interrupted(token));
//       if (r.index() == 1) co_return reply.error(EINTR);
//       reply.ok();
//   }

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "lodex/ll/request.hpp"
#include "lodex/notify.hpp"
#include "lodex/reply.hpp"
#include "lodex/request.hpp"

namespace lodex {

using request::Request;
using reply::ReplyAttr;
using reply::ReplyBmap;
using reply::ReplyCreate;
using reply::ReplyData;
using reply::ReplyDirectory;
using reply::ReplyDirectoryPlus;
using reply::ReplyEmpty;
using reply::ReplyEntry;
using reply::ReplyIoctl;
using reply::ReplyLock;
using reply::ReplyLseek;
using reply::ReplyOpen;
using reply::ReplyPoll;
using reply::ReplyStatfs;
using reply::ReplyWrite;
using reply::ReplyXattr;
using ll::TimeOrNow;
using ll::fuse_abi::fuse_forget_one;

class KernelConfig {
public:
    // Always asked for: ASYNC_READ, BIG_WRITES and the three SPLICE flags.
    static constexpr std::uint64_t kDefaultRequested = 0x3a1;
    // What can be asked for at all: capabilities that change the layout of requests the
    // library does not parse (SETXATTR_EXT, SECURITY_CTX, ...) are never granted.
    static constexpr std::uint64_t kParsedCapabilities = ll::fuse_abi::init_flags::PARSED;
    static constexpr std::uint32_t kDefaultMaxWrite = 16 * 1024 * 1024;

    KernelConfig(std::uint64_t capabilities, std::uint32_t max_readahead) noexcept;

    // What the kernel offers.
    std::uint64_t capabilities() const noexcept { return capabilities_; }
    // What the filesystem asks for (the answer sends capabilities AND requested).
    std::uint64_t requested() const noexcept { return requested_; }
    // Fails with the bits the kernel does not offer or the library cannot take; otherwise
    // asks for `bits`.
    std::expected<void, std::uint64_t> add_capabilities(std::uint64_t bits) noexcept;

    std::uint32_t max_readahead() const noexcept { return max_readahead_; }
    std::uint32_t max_write() const noexcept { return max_write_; }
    std::uint16_t max_background() const noexcept { return max_background_; }
    // Refuses 0 (the error carries the nearest valid value, 1); returns the previous value.
    std::expected<std::uint16_t, std::uint16_t> set_max_background(std::uint16_t n) noexcept;
    // The stored threshold capped at max_background, or 3/4 of max_background when unset.
    std::uint16_t congestion_threshold() const noexcept;
    // Refuses 0; returns the previous effective threshold.
    std::expected<std::uint16_t, std::uint16_t> set_congestion_threshold(std::uint16_t n) noexcept;
    std::uint32_t max_stack_depth() const noexcept { return max_stack_depth_; }
    // Returns the previous value.
    std::uint32_t set_max_stack_depth(std::uint32_t n) noexcept;
    std::chrono::nanoseconds time_gran() const noexcept { return time_gran_; }
    // The mount's connection number (the minor of its device number, major 0), when the
    // kernel tells it.
    std::optional<std::uint32_t> connection() const noexcept { return connection_; }
    void set_connection(std::optional<std::uint32_t> id) noexcept { connection_ = id; }
    // ceil(max(max_readahead, max_write) / page size).
    std::uint32_t max_pages() const noexcept;

private:
    std::uint64_t capabilities_;
    std::uint64_t requested_;
    std::uint32_t max_readahead_;
    std::uint16_t max_background_ = 16;
    std::optional<std::uint16_t> congestion_threshold_;
    std::uint32_t max_write_ = kDefaultMaxWrite;
    std::chrono::nanoseconds time_gran_{1};
    std::uint32_t max_stack_depth_ = 0;
    std::optional<std::uint32_t> connection_;
};

// SETATTR's optional fields; creation, change and backup times and flags never come on Linux.
struct SetAttrArgs {
    std::optional<std::uint32_t> mode;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint64_t> size;
    std::optional<TimeOrNow> atime;
    std::optional<TimeOrNow> mtime;
    std::optional<WallTime> ctime;
    std::optional<std::uint64_t> fh;
    std::optional<WallTime> crtime;
    std::optional<WallTime> chgtime;
    std::optional<WallTime> bkuptime;
    std::optional<std::uint32_t> flags;
    // With HANDLE_KILLPRIV_V2: the change drops the set-id bits (FATTR_KILL_SUIDGID).
    bool kill_suidgid = false;
};

class Filesystem {
public:
    virtual ~Filesystem() = default;

    // The default implementations accept INIT, ignore forgets and answer ENOSYS.
    virtual std::expected<void, int> init(const Request& req, KernelConfig& config);
    // Called once: at DESTROY, or when the session ends without one.
    virtual void destroy();
    virtual void lookup(const Request& req, std::uint64_t parent, std::string_view name, ReplyEntry reply);
    virtual void forget(const Request& req, std::uint64_t ino, std::uint64_t nlookup);
    virtual void getattr(const Request& req, std::uint64_t ino, std::optional<std::uint64_t> fh, ReplyAttr reply);
    virtual void setattr(const Request& req, std::uint64_t ino, const SetAttrArgs& args, ReplyAttr reply);
    virtual void readlink(const Request& req, std::uint64_t ino, ReplyData reply);
    virtual void mknod(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                       std::uint32_t umask, std::uint32_t rdev, ReplyEntry reply);
    virtual void mkdir(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                       std::uint32_t umask, ReplyEntry reply);
    virtual void unlink(const Request& req, std::uint64_t parent, std::string_view name, ReplyEmpty reply);
    virtual void rmdir(const Request& req, std::uint64_t parent, std::string_view name, ReplyEmpty reply);
    virtual void symlink(const Request& req, std::uint64_t parent, std::string_view link_name,
                         std::string_view target, ReplyEntry reply);
    virtual void rename(const Request& req, std::uint64_t parent, std::string_view name, std::uint64_t newparent,
                        std::string_view newname, std::uint32_t flags, ReplyEmpty reply);
    virtual void link(const Request& req, std::uint64_t ino, std::uint64_t newparent, std::string_view newname,
                      ReplyEntry reply);
    // `open_flags`: the kernel's FUSE_OPEN_* bits (FUSE_OPEN_KILL_SUIDGID).
    virtual void open(const Request& req, std::uint64_t ino, std::int32_t flags, std::uint32_t open_flags,
                      ReplyOpen reply);
    virtual void read(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                      std::uint32_t size, std::int32_t flags, std::optional<std::uint64_t> lock_owner,
                      ReplyData reply);
    virtual void write(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                       std::span<const std::uint8_t> data, std::uint32_t write_flags, std::int32_t flags,
                       std::optional<std::uint64_t> lock_owner, ReplyWrite reply);
    virtual void flush(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                       ReplyEmpty reply);
    virtual void release(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                         std::optional<std::uint64_t> lock_owner, bool flush, ReplyEmpty reply);
    virtual void fsync(const Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync, ReplyEmpty reply);
    virtual void opendir(const Request& req, std::uint64_t ino, std::int32_t flags, ReplyOpen reply);
    virtual void readdir(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                         ReplyDirectory reply);
    virtual void readdirplus(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                             ReplyDirectoryPlus reply);
    virtual void releasedir(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                            ReplyEmpty reply);
    virtual void fsyncdir(const Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync,
                          ReplyEmpty reply);
    virtual void statfs(const Request& req, std::uint64_t ino, ReplyStatfs reply);
    virtual void setxattr(const Request& req, std::uint64_t ino, std::string_view name,
                          std::span<const std::uint8_t> value, std::int32_t flags, std::uint32_t position,
                          ReplyEmpty reply);
    // size 0 asks for the value's length only.
    virtual void getxattr(const Request& req, std::uint64_t ino, std::string_view name, std::uint32_t size,
                          ReplyXattr reply);
    virtual void listxattr(const Request& req, std::uint64_t ino, std::uint32_t size, ReplyXattr reply);
    virtual void removexattr(const Request& req, std::uint64_t ino, std::string_view name, ReplyEmpty reply);
    virtual void access(const Request& req, std::uint64_t ino, std::int32_t mask, ReplyEmpty reply);
    virtual void create(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                        std::uint32_t umask, std::int32_t flags, ReplyCreate reply);
    virtual void getlk(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                       std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid,
                       ReplyLock reply);
    virtual void setlk(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                       std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid, bool is_flock,
                       bool sleep, ReplyEmpty reply);
    virtual void bmap(const Request& req, std::uint64_t ino, std::uint32_t blocksize, std::uint64_t idx,
                      ReplyBmap reply);
    virtual void ioctl(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint32_t flags,
                       std::uint32_t cmd, std::span<const std::uint8_t> in_data, std::uint32_t out_size,
                       ReplyIoctl reply);
    // Logs "[Not Implemented] poll(...)" and answers ENOSYS.
    virtual void poll(const Request& req, std::uint64_t ino, std::uint64_t fh, notify::PollHandle ph,
                      std::uint32_t events, std::uint32_t flags, ReplyPoll reply);
    // Calls forget once per node, in order.
    virtual void batch_forget(const Request& req, std::span<const fuse_forget_one> nodes);
    virtual void fallocate(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                           std::int64_t length, std::int32_t mode, ReplyEmpty reply);
    virtual void lseek(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                       std::int32_t whence, ReplyLseek reply);
    virtual void copy_file_range(const Request& req, std::uint64_t ino_in, std::uint64_t fh_in,
                                 std::int64_t offset_in, std::uint64_t ino_out, std::uint64_t fh_out,
                                 std::int64_t offset_out, std::uint64_t len, std::uint32_t flags, ReplyWrite reply);
};

}  // namespace lodex
