#pragma once
// An in-memory filesystem served through lodex, for the FUSE tests, the fuzz target and the
// benchmark. One mutex guards everything. Names are limited to 255 bytes and files to
// max_file_size (1 GiB), as a real filesystem limits them. A waiting lock request keeps its reply and
// answers it from whichever thread grants the lock, or EINTR when the kernel interrupts it.
// Test hooks (on unless turned off): files named "block*" hold their reads until released,
// releases can be held, opening a file named "dropped-reply" drops the reply unanswered, a
// size change of a file named "throw*" throws, a lookup of "errno=N" answers error(N), and
// per-operation counters.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lodex/filesystem.hpp"
#include "lodex/passthrough.hpp"

namespace lodex_test {

struct MemFsOptions {
    std::uint32_t root_uid = 0;
    std::uint32_t root_gid = 0;
    std::chrono::nanoseconds ttl{0};
    // Open files read-only through kernel passthrough when the kernel offers it.
    bool passthrough = false;
    // Directory for the passthrough backing files.
    std::string backing_dir = "/tmp";
    // The test hooks above.
    bool test_hooks = true;
    // Ask at INIT for every capability the kernel offers (as a careless filesystem might).
    bool ask_all_capabilities = false;
    // Sizes past this are refused with EFBIG.
    std::uint64_t max_file_size = std::uint64_t{1} << 30;
};

inline constexpr std::size_t kMaxNameLength = 255;

// What the filesystem saw; shared so that tests can look after the session took the fs.
struct MemFsState {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> getattrs{0};
    std::atomic<std::uint64_t> forgets{0};
    std::atomic<int> destroys{0};
    std::atomic<int> inits{0};
    std::atomic<std::uint64_t> capabilities{0};
    std::atomic<std::uint64_t> negotiated{0};
    std::atomic<std::uint64_t> passthrough_opens{0};

    // Reads of "block*" files wait here until released.
    std::mutex block_mu;
    std::condition_variable block_cv;
    bool blocking = true;
    int blocked_now = 0;
    int blocked_max = 0;

    // While set, releases wait (the "slow release" of in-flight work at shutdown).
    bool hold_releases = false;
    int releases_held = 0;
    std::atomic<int> releases_done{0};

    void release_blocked();
    void set_hold_releases(bool hold);
    bool wait_releases_held(int n, std::chrono::milliseconds timeout);
    // Waits until `n` reads are blocked at once; false on timeout.
    bool wait_blocked(int n, std::chrono::milliseconds timeout);
};

class MemFs final : public lodex::Filesystem {
public:
    explicit MemFs(MemFsOptions options = {}, std::shared_ptr<MemFsState> state = std::make_shared<MemFsState>());
    ~MemFs() override;

    const std::shared_ptr<MemFsState>& state() const { return state_; }

    std::expected<void, int> init(const lodex::Request& req, lodex::KernelConfig& config) override;
    void destroy() override;
    void lookup(const lodex::Request& req, std::uint64_t parent, std::string_view name, lodex::ReplyEntry reply) override;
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
    void unlink(const lodex::Request& req, std::uint64_t parent, std::string_view name, lodex::ReplyEmpty reply) override;
    void rmdir(const lodex::Request& req, std::uint64_t parent, std::string_view name, lodex::ReplyEmpty reply) override;
    void symlink(const lodex::Request& req, std::uint64_t parent, std::string_view link_name, std::string_view target,
                 lodex::ReplyEntry reply) override;
    void rename(const lodex::Request& req, std::uint64_t parent, std::string_view name, std::uint64_t newparent,
                std::string_view newname, std::uint32_t flags, lodex::ReplyEmpty reply) override;
    void link(const lodex::Request& req, std::uint64_t ino, std::uint64_t newparent, std::string_view newname,
              lodex::ReplyEntry reply) override;
    void open(const lodex::Request& req, std::uint64_t ino, std::int32_t flags, std::uint32_t open_flags,
              lodex::ReplyOpen reply) override;
    void read(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size,
              std::int32_t flags, std::optional<std::uint64_t> lock_owner, lodex::ReplyData reply) override;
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
    void fallocate(const lodex::Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                   std::int64_t length, std::int32_t mode, lodex::ReplyEmpty reply) override;

private:
    struct Node {
        lodex::FileAttr attr;
        std::vector<std::uint8_t> data;
        std::map<std::string, std::uint64_t, std::less<>> children;
        std::string target;
        std::map<std::string, std::string, std::less<>> xattrs;
        std::uint64_t parent = 1;
        std::shared_ptr<lodex::passthrough::BackingId> backing;
    };
    struct LockRec {
        std::uint64_t ino;
        std::uint64_t owner;
        std::uint64_t start;
        std::uint64_t end;
        std::int32_t typ;
        std::uint32_t pid;
        bool flock;
    };
    using InterruptCallback = std::stop_callback<std::function<void()>>;
    struct Waiter {
        std::uint64_t id;
        LockRec lock;
        lodex::ReplyEmpty reply;
        std::unique_ptr<InterruptCallback> on_interrupt;
    };

    Node* find(std::uint64_t ino);
    Node* child(Node& dir, std::string_view name);
    std::uint64_t new_node(std::uint64_t parent, lodex::FileType kind, std::uint32_t perm, const lodex::Request& req);
    void touch_dir(Node& dir);
    void remove_entry(Node& dir, std::string_view name);
    void entry_reply(lodex::ReplyEntry& reply, const Node& n);
    const LockRec* conflict(const LockRec& l) const;
    void unlock(std::uint64_t ino, std::uint64_t owner, std::uint64_t start, std::uint64_t end, bool flock);
    // Waiters whose lock is now granted; answer them once mu_ is released.
    [[nodiscard]] std::vector<Waiter> wake_waiters();
    void interrupt_waiter(std::uint64_t id);
    void open_passthrough(Node& n, std::uint64_t fh, lodex::ReplyOpen& reply);

    MemFsOptions options_;
    std::shared_ptr<MemFsState> state_;
    std::mutex mu_;
    std::map<std::uint64_t, Node> nodes_;
    std::uint64_t next_ino_ = 2;
    std::uint64_t next_fh_ = 1;
    bool passthrough_ok_ = false;
    std::vector<LockRec> locks_;
    std::list<Waiter> waiters_;
    std::uint64_t next_waiter_ = 1;
};

}  // namespace lodex_test
