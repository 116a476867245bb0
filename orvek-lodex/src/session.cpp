#include "lodex/session.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "interrupt_registry.hpp"
#include "lodex/request.hpp"
#include "orvek_base/log.hpp"
#include "reply_send.hpp"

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

void SessionStopper::stop() const {
    if (state_->stopping.exchange(true)) return;
    std::uint64_t one = 1;
    // Wakes every loop waiting for a request; the eventfd stays readable.
    [[maybe_unused]] ssize_t n = ::write(state_->wake.get(), &one, sizeof one);
}

Session::Session(std::unique_ptr<Filesystem> fs, SharedFd file, std::shared_ptr<MountSlot> slot, SessionACL acl)
    : filesystem_(std::move(fs)), ch_(std::move(file)), mount_(std::move(slot)),
      interrupts_(std::make_shared<InterruptRegistry>()), stop_(std::make_shared<StopState>()), allowed_(acl),
      session_owner_(::geteuid()) {
    stop_->wake = OwnedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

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
    // Nobody will read the answers of requests still waiting (a lock wait, say): let them go.
    interrupts_->interrupt_all();
    if (!destroyed.exchange(true)) {
        try {
            filesystem_->destroy();
        } catch (const std::exception& e) {
            ORVEK_ERROR(kTarget, fmt::format("Filesystem destroy threw: {}", e.what()));
        } catch (...) {
            ORVEK_ERROR(kTarget, "Filesystem destroy threw");
        }
    }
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

namespace {

// Waits until the channel has a request or the session is stopped. The channel is read
// without blocking so that a stop always wakes an idle loop; EPOLLEXCLUSIVE wakes one idle
// loop per request instead of all of them.
class Waiter {
public:
    Waiter(int channel_fd, int wake_fd) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        int flags = ::fcntl(channel_fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(channel_fd, F_SETFL, flags | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.fd = channel_fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, channel_fd, &ev);
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd, &ev);
    }
    bool valid() const { return epoll_.valid(); }
    void wait() {
        epoll_event ev{};
        // EINTR and spurious wake-ups just go back to reading.
        (void)::epoll_wait(epoll_.get(), &ev, 1, -1);
    }

private:
    OwnedFd epoll_;
};

bool is_forget(std::uint32_t opcode) {
    return opcode == ll::fuse_abi::FUSE_FORGET || opcode == ll::fuse_abi::FUSE_BATCH_FORGET;
}

}  // namespace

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
    Waiter waiter(chan.fd(), stop_->wake.get());
    if (!waiter.valid()) return std::unexpected(IoError::last_os_error());

    while (!stop_->stopping.load()) {
        auto n = chan.receive(buffer);
        if (!n) {
            switch (n.error()) {
            case EAGAIN: waiter.wait(); continue;
            case ENOENT:  // the request was aborted
            case EINTR: continue;
            case ENODEV: return {};  // unmounted
            default: return std::unexpected(IoError::os(n.error()));
            }
        }
        if (*n == 0) return {};  // end of the channel
        auto bytes = buffer.first(*n);
        auto req = request::Request::from_bytes(sender, bytes);
        if (!req) {
            // The kernel never sends such a thing; answer what can be answered and go on.
            ORVEK_ERROR(kTarget, req.error().to_string());
            if (*n >= sizeof(ll::fuse_abi::fuse_in_header)) {
                const auto* h = reinterpret_cast<const ll::fuse_abi::fuse_in_header*>(bytes.data());
                if (!is_forget(h->opcode)) (void)reply::deliver(*sender, h->unique, ll::reply::Response::error(EIO));
            }
            continue;
        }
        bool counted = !is_forget(req->request().header().opcode);
        if (counted && before) before();
        try {
            req->dispatch(*this);
        } catch (const std::exception& e) {
            // Dispatch catches the filesystem's own exceptions; this is what is left (logging
            // out of memory, say). The reply objects have answered as they went.
            ORVEK_ERROR(kTarget, fmt::format("FUSE request {} failed: {}", req->unique(), e.what()));
        }
        if (counted && after) after();
    }
    return {};
}

}  // namespace lodex::session
