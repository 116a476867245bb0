#include "lodex/session.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "lodex/request.hpp"
#include "orvek_base/log.hpp"

namespace lodex::session {

namespace {
constexpr const char* kTarget = "lodex::session";
using Kind = MountOption::Kind;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
}  // namespace

SessionACL acl_from_options(std::span<const MountOption> options) noexcept {
    if (mnt::mount_options::contains(options, Kind::AllowRoot)) return SessionACL::RootAndOwner;
    if (mnt::mount_options::contains(options, Kind::AllowOther)) return SessionACL::All;
    return SessionACL::Owner;
}

void SessionUnmounter::unmount() const {
    std::unique_ptr<mnt::fuse_pure::Mount> mount;
    {
        std::lock_guard lk(slot_->mu);
        mount = std::move(slot_->mount);
    }
    // Dropping the mount unmounts it, outside the lock.
}

Session::Session(std::unique_ptr<Filesystem> fs, SharedFd file, std::shared_ptr<MountSlot> slot, SessionACL acl)
    : filesystem_(std::move(fs)), ch_(std::move(file)), mount_(std::move(slot)), allowed_(acl),
      session_owner_(::geteuid()) {}

std::expected<std::unique_ptr<Session>, IoError> Session::create(std::unique_ptr<Filesystem> filesystem,
                                                                 const std::filesystem::path& mountpoint,
                                                                 std::span<const MountOption> options) {
    ORVEK_INFO(kTarget, fmt::format("Mounting {}", mountpoint.string()));
    std::vector<MountOption> amended;
    std::span<const MountOption> to_mount = options;
    if (mnt::mount_options::contains(options, Kind::AutoUnmount) &&
        !mnt::mount_options::contains(options, Kind::AllowRoot) &&
        !mnt::mount_options::contains(options, Kind::AllowOther)) {
        ORVEK_WARN(kTarget,
                   "Given auto_unmount without allow_root or allow_other; adding allow_other, with userspace "
                   "permission handling");
        amended.assign(options.begin(), options.end());
        amended.emplace_back(Kind::AllowOther);
        to_mount = amended;
    }
    auto mounted = mnt::fuse_pure::Mount::create(mountpoint, to_mount);
    if (!mounted) return std::unexpected(mounted.error());
    auto slot = std::make_shared<MountSlot>();
    slot->mount = std::move(mounted->second);
    // The access rule follows the options as passed, not the amended copy.
    std::unique_ptr<Session> se(
        new Session(std::move(filesystem), std::move(mounted->first), std::move(slot), acl_from_options(options)));
    se->mountpoint_ = mountpoint.string();
    return se;
}

std::unique_ptr<Session> Session::from_fd(std::unique_ptr<Filesystem> filesystem, OwnedFd fd, SessionACL acl) {
    return std::unique_ptr<Session>(new Session(std::move(filesystem), std::make_shared<OwnedFd>(std::move(fd)),
                                                std::make_shared<MountSlot>(), acl));
}

Session::~Session() {
    if (!destroyed.exchange(true)) filesystem_->destroy();
    std::unique_ptr<mnt::fuse_pure::Mount> mount;
    {
        std::lock_guard lk(mount_->mu);
        mount = std::move(mount_->mount);
    }
    if (mount) {
        ORVEK_INFO(kTarget, fmt::format("unmounting session at {}", mountpoint_));
        mount.reset();
    }
    filesystem_.reset();
}

std::expected<void, IoError> Session::process_requests(const Hook& before, const Hook& after) {
    return run_with_callbacks(before, after, nullptr);
}

std::expected<void, IoError> Session::run_with_callbacks(const Hook& before, const Hook& after,
                                                         const channel::Channel* ch) {
    const channel::Channel& chan = ch ? *ch : ch_;
    // Zero-filled without touching every page up front.
    std::unique_ptr<std::uint8_t, FreeDeleter> storage(static_cast<std::uint8_t*>(std::calloc(kBufferSize, 1)));
    if (!storage) return std::unexpected(IoError::os(ENOMEM));
    auto addr = reinterpret_cast<std::uintptr_t>(storage.get());
    std::size_t skip = (8 - addr % 8) % 8;
    std::span<std::uint8_t> buffer(storage.get() + skip, kBufferSize - skip);
    auto sender = chan.sender();

    while (true) {
        auto n = chan.receive(buffer);
        if (!n) {
            switch (n.error()) {
            case ENOENT:  // the request was aborted
            case EINTR:
            case EAGAIN: continue;
            case ENODEV: return {};  // unmounted
            default: return std::unexpected(IoError::os(n.error()));
            }
        }
        auto req = request::Request::from_bytes(sender, buffer.first(*n));
        if (!req) {
            ORVEK_ERROR(kTarget, req.error().to_string());
            return {};
        }
        auto op = req->request().opcode();
        bool counted = !(op && (*op == ll::fuse_abi::FUSE_FORGET || *op == ll::fuse_abi::FUSE_BATCH_FORGET));
        if (counted && before) before();
        req->dispatch(*this);
        if (counted && after) after();
    }
}

}  // namespace lodex::session
