#pragma once
// Whole-file (flock) locks made visible across mounts of one bucket: for each inode on which
// local flock locks are held, the mount holds one advisory lease on the inode's object in the
// strongest mode the local locks call for, and keeps it alive with a heartbeat.
//
// Thread safety: every operation may be called from any task. The map's mutex is held only
// for a lookup or an insertion; one inode's state is an asynchronous mutex held across the
// store requests of one reconcile, so the lease work of an inode is serial.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fuse/lock_manager.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"

namespace orvek_fs::fuse {

// NotSupported: the store has no lock extension.
enum class DistOutcome : std::uint8_t { Reconciled = 0, Conflict = 1, Error = 2, NotSupported = 3 };

// A random version-4 UUID in its 36-character hyphenated lower-case form.
std::string new_uuid_v4();

struct InodeDistState {
    DesiredDist mode = DesiredDist::None;
    std::string uid;  // the lease id of the lease held now; empty when none
    std::optional<std::pair<std::string, std::string>> resource;  // (bucket, key) of the lease
    std::shared_ptr<std::atomic<bool>> lost = std::make_shared<std::atomic<bool>>(false);
    std::optional<orvek_base::AbortHandle> heartbeat;
    // The object the inode's lease was last on; kept after the lease is lost or given back so
    // that a caller that names no object (the release path) still reaches the right one.
    std::optional<std::pair<std::string, std::string>> last_resource;
};

class DistFlock {
public:
    // The lease mode the inode's local flock locks call for, asked while the inode's lease
    // work is serialised, so that the mode applied last is the newest one.
    using DesiredSource = std::function<DesiredDist()>;
    // The mode of the inode's flock locks in `table`.
    static DesiredSource flock_locks_in(std::shared_ptr<const LockManager> table, std::uint64_t ino) {
        return [table = std::move(table), ino] { return table->flock_aggregate(ino); };
    }

    using Cell = orvek_base::async::AsyncMutexed<InodeDistState>;

    DistFlock(orvek_client::object_client::SharedObjectClient client, std::string mount_id,
              orvek_base::Runtime runtime)
        : client_(std::move(client)), mount_id_(std::move(mount_id)), runtime_(std::move(runtime)) {}

    // Brings the inode's lease in line with what `desired` answers. An empty bucket or key
    // means "the object the inode's lease was on".
    boost::asio::awaitable<DistOutcome> reconcile(std::uint64_t ino, std::string bucket, std::string key,
                                                  DesiredSource desired);

    // Returns once what the store offers of its locks is settled for now (a probe of the store
    // may be running); a caller may stop waiting at any time.
    boost::asio::awaitable<void> lock_extension_settled();

    const std::string& mount_id() const noexcept { return mount_id_; }
    // Test support: inodes with a state cell.
    std::size_t tracked() const;

    // The heartbeat's refresh period for a lease: a third of it, at least one second.
    static std::chrono::nanoseconds heartbeat_interval(std::chrono::nanoseconds lease);

private:
    std::shared_ptr<Cell> entry(std::uint64_t ino);
    boost::asio::awaitable<DistOutcome> acquire(InodeDistState& state, std::string bucket, std::string key,
                                                DesiredDist want);
    boost::asio::awaitable<void> release(InodeDistState& state);
    std::optional<orvek_base::AbortHandle> spawn_heartbeat(std::string bucket, std::string key,
                                                           orvek_client::object_client::LockMode mode,
                                                           std::string uid, std::chrono::nanoseconds lease,
                                                           std::shared_ptr<std::atomic<bool>> lost);

    orvek_client::object_client::SharedObjectClient client_;
    std::string mount_id_;
    orvek_base::Runtime runtime_;
    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Cell>> inodes_;  // under mu_
};

}  // namespace orvek_fs::fuse
