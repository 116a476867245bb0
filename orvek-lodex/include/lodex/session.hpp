#pragma once
// One mounted FUSE filesystem: the filesystem, the /dev/fuse channel and the kernel mount,
// and the request loop that any number of worker threads run on it at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "lodex/channel.hpp"
#include "lodex/filesystem.hpp"
#include "lodex/io_error.hpp"
#include "lodex/mnt/fuse_pure.hpp"
#include "lodex/mnt/mount_options.hpp"

namespace lodex {
class InterruptRegistry;
}

namespace lodex::session {

// Who may use the mount.
enum class SessionACL : std::uint8_t { All = 0, RootAndOwner = 1, Owner = 2 };

// AllowRoot → RootAndOwner; else AllowOther → All; else Owner.
SessionACL acl_from_options(std::span<const MountOption> options) noexcept;

// Size of a loop's request buffer: the largest write and a page for the headers.
inline constexpr std::size_t kBufferSize = 0x1001000;

struct MountSlot {
    std::mutex mu;
    std::unique_ptr<mnt::fuse_pure::Mount> mount;
};

// Lets another thread unmount while the workers still run.
class SessionUnmounter {
public:
    explicit SessionUnmounter(std::shared_ptr<MountSlot> slot) noexcept : slot_(std::move(slot)) {}
    // Takes the mount out and drops it, which unmounts; an empty slot does nothing.
    void unmount() const;

private:
    std::shared_ptr<MountSlot> slot_;
};

// Ends the request loops: each stops reading once it has answered the request it is serving.
// Used when the mount could only be detached lazily, so that the kernel never ends the
// connection while a process still sits in it.
struct StopState {
    std::atomic<bool> stopping{false};
    OwnedFd wake;  // an eventfd the idle loops wait on
};

class SessionStopper {
public:
    explicit SessionStopper(std::shared_ptr<StopState> state) noexcept : state_(std::move(state)) {}
    void stop() const;

private:
    std::shared_ptr<StopState> state_;
};

class Session {
public:
    using Hook = std::function<void()>;

    // Mounts `filesystem` at `mountpoint`.
    static std::expected<std::unique_ptr<Session>, IoError> create(std::unique_ptr<Filesystem> filesystem,
                                                                   const std::filesystem::path& mountpoint,
                                                                   std::span<const MountOption> options);
    // Serves a /dev/fuse descriptor mounted by someone else; nothing is unmounted here.
    static std::unique_ptr<Session> from_fd(std::unique_ptr<Filesystem> filesystem, OwnedFd fd, SessionACL acl);

    // Runs the filesystem's destroy unless DESTROY already did, then unmounts.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionUnmounter unmount_callable() const { return SessionUnmounter(mount_); }
    SessionStopper stop_callable() const { return SessionStopper(stop_); }

    // The request loop on the session's channel. `before` and `after` run around every request
    // that is not a forget. Returns when the kernel ends the connection or the session is
    // stopped, or with the read error. A request that cannot be read whole is answered EIO and
    // the loop goes on.
    std::expected<void, IoError> process_requests(const Hook& before, const Hook& after);
    // The same loop on another channel (a cloned descriptor) when one is given.
    std::expected<void, IoError> run_with_callbacks(const Hook& before, const Hook& after,
                                                    const channel::Channel* ch);

    const channel::Channel& channel() const noexcept { return ch_; }
    Filesystem& filesystem() noexcept { return *filesystem_; }
    // Requests that may be interrupted, and the interrupts the kernel sent.
    const std::shared_ptr<InterruptRegistry>& interrupts() const noexcept { return interrupts_; }

    // State read and written by dispatch.
    SessionACL allowed() const noexcept { return allowed_; }
    std::uint32_t session_owner() const noexcept { return session_owner_; }
    std::atomic<std::uint32_t> proto_major{0};
    std::atomic<std::uint32_t> proto_minor{0};
    std::atomic<bool> initialized{false};
    std::atomic<bool> destroyed{false};

private:
    Session(std::unique_ptr<Filesystem> fs, SharedFd file, std::shared_ptr<MountSlot> slot, SessionACL acl);

    std::unique_ptr<Filesystem> filesystem_;
    channel::Channel ch_;
    std::shared_ptr<MountSlot> mount_;
    std::shared_ptr<InterruptRegistry> interrupts_;
    std::shared_ptr<StopState> stop_;
    std::string mountpoint_;
    SessionACL allowed_;
    std::uint32_t session_owner_;
};

}  // namespace lodex::session
