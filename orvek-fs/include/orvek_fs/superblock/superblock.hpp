#pragma once
// The inode layer of one mount: the Metablock behind which the filesystem reaches the
// namespace of the mounted bucket. It numbers inodes and counts the kernel's references to
// them, resolves names against the store with metadata and negative caches, and lists
// directories by merging the store's listing with local state.
//
// Locking: inode state locks are short synchronous sections (parent before child) and are
// never held across a request to the store; the table's shard locks and the caches' locks
// are taken with no other lock of theirs held.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_base/clock.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/object.hpp"
#include "orvek_fs/s3/path.hpp"
#include "orvek_fs/superblock/dir_listing_cache.hpp"
#include "orvek_fs/superblock/handles_map.hpp"
#include "orvek_fs/superblock/inode.hpp"
#include "orvek_fs/superblock/kept_numbers.hpp"
#include "orvek_fs/superblock/known_dirs.hpp"
#include "orvek_fs/superblock/negative_cache.hpp"

namespace orvek_fs::superblock {

namespace readdir {
struct DirHandle;
}

using Duration = std::chrono::nanoseconds;
using metablock::InodeError;
using metablock::InodeKind;
using metablock::InodeStat;
using metablock::Lookup;
using metablock::ValidName;
template <typename T>
using Result = std::expected<T, InodeError>;
template <typename T>
using Task = boost::asio::awaitable<Result<T>>;

// Adds bytes to the reported size of certain files (the agent preamble). Called under inode
// locks: it must be quick, must not block and must not call back into the inode layer.
class SizeOverlay {
public:
    virtual ~SizeOverlay() = default;
    // Extra bytes for the file whose object key (mount prefix included) is `full_key`.
    virtual std::uint64_t overlay_extra(std::string_view full_key) const = 0;
    virtual std::string debug_string() const = 0;
};

// What the inode layer uses of the local read cache.
class ObjectCache {
public:
    virtual ~ObjectCache() = default;
    // Drops the cached copy of one object version.
    virtual boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> evict(ObjectId id) = 0;
    // Files the cached copy of a version under another key: the store moved the object, its
    // bytes and entity tag unchanged. Without a copy nothing happens.
    virtual boost::asio::awaitable<std::expected<void, orvek_base::ErrorPtr>> rekey(ObjectId /*from*/, ObjectId /*to*/) {
        co_return std::expected<void, orvek_base::ErrorPtr>{};
    }
};

struct SuperblockConfig {
    fs::CacheConfig cache_config;
    std::shared_ptr<const SizeOverlay> size_overlay;
};

class SuperblockInner;
class InodeMap;

// The longest object key the store holds. A name whose key would be longer is refused with
// NameTooLong by creation and rename, however short the name itself.
inline constexpr std::size_t kMaxKeyLen = 1024;

// An error of `kind` about `inode`.
inline InodeError inode_error(InodeError::Kind kind, const Inode& inode) {
    return InodeError::with_info(kind, inode.err());
}

// The current wall-clock time as a UTC date-time.
inline metablock::UtcDateTime utc_now() {
    return metablock::UtcDateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(orvek_base::wall_now()));
}

// An entry of the directory (whose state the caller holds for writing) was made, removed or
// renamed through this mount: its mtime and ctime become now, as a local disk's do. Tools
// rely on it (Python's import finder rereads a directory only when its mtime moves). Kept in
// memory only, as a store request per change would double the cost of small files; a look at
// the directory in the store keeps the later times (keep_later_dir_times).
inline void entries_changed(InodeState& dir) {
    const auto now = utc_now();
    dir.stat.mtime = now;
    dir.stat.ctime = now;
}

// The times this mount gave a directory, kept over what a look at the store finds (`found`,
// changed in place) when they are later.
struct InodeTimes {
    metablock::UtcDateTime mtime;
    metablock::UtcDateTime ctime;
};
inline void keep_later_dir_times(const InodeTimes& held, InodeStat& found) {
    found.mtime = std::max(found.mtime, held.mtime);
    found.ctime = std::max(found.ctime, held.ctime);
}

// How a read open is served.
struct StartReadOutcome {
    // From the store, after the pending upload (if any) finished.
    struct Prefetch {
        std::optional<metablock::PendingUploadHook> hook;
    };
    // From the active writer's staging file.
    struct Staged {
        std::filesystem::path path;
    };
    // A created file that was never written.
    struct Empty {};
    std::variant<Prefetch, Staged, Empty> v;
};

// How a write open is registered.
struct StartWriteOutcome {
    struct Acquired {
        std::optional<metablock::PendingUploadHook> hook;
    };
    // Another handle is the Active writer; the handle registers at its first write.
    struct Pending {};
    std::variant<Acquired, Pending> v;
};

// The state write locks of the two parents of a rename, taken in an order that two renames
// in opposite directions cannot deadlock on.
class RenameLockGuard {
public:
    static Result<RenameLockGuard> lock(const SuperblockInner& sb, const Inode& src_parent,
                                        const Inode& dst_parent);
    // True when `dst_parent_ino` is an ancestor of `src_parent` through the cached parent links.
    static bool dst_is_ancestor(const InodeMap& inodes, const Inode& src_parent, std::uint64_t dst_parent_ino);
    // The order `lock` takes two different parents in: an ancestor before its descendant,
    // whichever side it is on; otherwise the lower inode number first.
    static bool destination_first(const InodeMap& inodes, const Inode& src_parent, const Inode& dst_parent);
    InodeState& source_parent() { return *src_parent_lock_; }
    // The source parent's state when both parents are one directory.
    InodeState& destination_parent() { return dst_parent_lock_ ? **dst_parent_lock_ : *src_parent_lock_; }

private:
    RenameLockGuard(InodeLockedForWriting src, std::optional<InodeLockedForWriting> dst)
        : src_parent_lock_(std::move(src)), dst_parent_lock_(std::move(dst)) {}
    InodeLockedForWriting src_parent_lock_;
    std::optional<InodeLockedForWriting> dst_parent_lock_;
};

// Keeps a file in PendingRename while a rename of it runs; an armed guard puts the earlier
// status back when dropped, a confirmed one leaves the status as it is.
class PendingRenameGuard {
public:
    static Result<PendingRenameGuard> try_transition_workspace(const Inode& inode);
    PendingRenameGuard(PendingRenameGuard&& o) noexcept
        : inode_(std::exchange(o.inode_, std::nullopt)), was_staged_(o.was_staged_), was_unopened_(o.was_unopened_) {}
    PendingRenameGuard& operator=(PendingRenameGuard&&) = delete;
    ~PendingRenameGuard();
    void confirm() noexcept { inode_.reset(); }
    bool was_staged() const noexcept { return was_staged_; }
    bool was_unopened() const noexcept { return was_unopened_; }

private:
    PendingRenameGuard(Inode inode, bool staged, bool unopened)
        : inode_(std::move(inode)), was_staged_(staged), was_unopened_(unopened) {}
    std::optional<Inode> inode_;
    bool was_staged_ = false;
    bool was_unopened_ = false;
};

struct CapacityCache {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> capacity;  // (total, available) bytes
    std::optional<orvek_base::WallTime> fetched_at;
};

// Every inode the kernel may still name, with the number of references the kernel holds.
class InodeMap {
public:
    static constexpr std::size_t kShards = 64;

    InodeMap();
    // Replaces any entry of the number. Used for the root.
    void insert(Inode inode, std::uint64_t lookup_count);
    std::optional<Inode> get_inode(std::uint64_t ino) const;
    // Replaces the record and keeps the count; inserts with count 1 when absent.
    void replace_or_insert(std::uint64_t ino, Inode inode);
    // Adds one reference; a number not in the table enters with `inode` and count 1.
    void increase_lookup_count(const Inode& inode);
    // Takes `n` references away (never below 0); returns the record when its count is 0. The
    // record stays in the table: a lookup meanwhile finds it.
    std::optional<Inode> decrease_lookup_count(std::uint64_t ino, std::uint64_t n);
    // Takes the record out when its count is 0; true when it did.
    bool erase_unreferenced(std::uint64_t ino);
    std::optional<std::uint64_t> lookup_count(std::uint64_t ino) const;
    std::size_t len() const;

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::uint64_t, std::pair<Inode, std::uint64_t>> map;
    };
    Shard& shard(std::uint64_t ino) noexcept { return shards_[ino % kShards]; }
    const Shard& shard(std::uint64_t ino) const noexcept { return shards_[ino % kShards]; }
    void add_metrics(const Inode& inode) const;
    void remove_metrics(const Inode& inode) const;

    std::array<Shard, kShards> shards_;
    orvek_base::metrics::Gauge inodes_;
    orvek_base::metrics::Gauge directories_;
    orvek_base::metrics::Gauge files_;
};

class SuperblockInner : public std::enable_shared_from_this<SuperblockInner> {
public:
    SuperblockInner(orvek_client::object_client::SharedObjectClient client, s3::S3Path path, SuperblockConfig config);

    // ---- State ---------------------------------------------------------------------------
    const s3::SharedS3Path s3_path;
    InodeMap inodes;
    InodeHandleMap open_handles;
    NegativeCache negative_cache;
    DirListingCache dir_listing_cache;
    KnownDirs known_dirs;
    // The numbers of names the kernel forgot, given back when the names are found again.
    KeptNumbers kept_numbers;
    std::atomic<std::uint64_t> next_ino{2};
    const metablock::UtcDateTime mount_time;
    const SuperblockConfig config;
    const orvek_client::object_client::SharedObjectClient client;
    mutable std::shared_mutex dir_handles_mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<readdir::DirHandle>> dir_handles;
    std::atomic<std::uint64_t> next_dir_handle_id{1};
    std::shared_ptr<ObjectCache> object_cache;
    mutable std::shared_mutex capacity_mu;
    CapacityCache capacity_cache;
    const std::string mount_id;
    // See Metablock::on_version_moved.
    std::function<void(std::uint64_t ino)> version_moved;
    std::atomic<bool> rename_unsupported{false};

    const fs::CacheConfig& cache_config() const noexcept { return config.cache_config; }
    const s3::Prefix& prefix() const noexcept { return s3_path->prefix; }
    const std::string& bucket() const noexcept { return s3_path->bucket.as_str(); }

    // ---- Inodes by number ------------------------------------------------------------------
    // The inode of that number from the table, re-verified.
    Result<Inode> get(std::uint64_t ino) const;
    std::string full_key_for_inode(const Inode& inode) const { return inode.full_key(prefix()); }
    // One more kernel reference (enters the inode into the table when it is not there). Taken
    // under the parent's lock, as forget takes it, so that the two are ordered.
    void remember(const Inode& inode) { (void)remember_if_named(inode, true); }
    // As remember, but only while the parent still names the record: false, and nothing
    // counted, when a forget or an unlink took the name since the record was found.
    bool remember_named(const Inode& inode) { return remember_if_named(inode, false); }
    // The kernel gave `n` references back. A record that holds what the store does not have
    // yet keeps its name in its parent: only this mount can still find it.
    void forget(std::uint64_t ino, std::uint64_t n);
    // Takes `n` references from `inode` (0: none) and, once none is left and it holds nothing the
    // store lacks, drops the record and its name; the name's number is kept (kept_numbers).
    void drop_unreferenced(const Inode& inode, std::uint64_t n);
    // Counts the record the parent names under `inode`'s name and number. A record whose name a
    // forget took meanwhile, and whose number is kept for it, gets its name back.
    bool remember_if_named(const Inode& inode, bool count_anyway);
    // True when `inode`, or a record beneath it, has content the store does not hold yet (a
    // file made here and not uploaded, a write or upload under way).
    bool holds_local_content(const Inode& inode) const;
    // True when a child that `dir` names is still in the table.
    bool holds_child_in_table(const Inode& dir) const;
    // Drops the local read-cache copy of a file's last known version, in a task of its own on
    // `executor`; nothing without a cache or an executor.
    void evict_local_entry(const Inode& inode, const std::optional<boost::asio::any_io_executor>& executor);

    // ---- Listing cache guard ---------------------------------------------------------------
    // The directory's content changed in the store: moves its generation on and drops its
    // cached listing. Every operation that adds, removes or changes an entry of a directory in
    // the store calls it for that directory (directory creation and size changes included).
    // The directory's knowledge goes too: used where the outcome in the store is not known.
    void invalidate_dir_listing(std::uint64_t dir);
    std::optional<std::uint64_t> current_dir_generation(std::uint64_t dir) const;
    // A change this mount made in the store: the entry `name` of directory `dir` is now
    // `entry` (absent: removed). Moves the generation and drops the stored listing as
    // invalidate_dir_listing does, and edits the directory's knowledge to match.
    void record_dir_change(std::uint64_t dir, std::string_view name, std::optional<readdir::ReaddirEntry> entry);
    // A change this mount made to the entry `name` of directory `dir` whose result only the
    // store can tell (a new version the store named): as record_dir_change, with the name left
    // for the store to answer while the rest of the directory stays known.
    void record_unsettled_name(std::uint64_t dir, std::string_view name);
    // The entry the store holds for `inode` as this mount left it; absent when it cannot tell.
    std::optional<readdir::ReaddirEntry> entry_of(const Inode& inode) const;
    // record_dir_change of `inode`'s entry in its parent; where the entry cannot be told, the
    // name is left for the store to answer (record_unsettled_name).
    void record_dir_entry(const Inode& inode);

    // ---- Whole directories ---------------------------------------------------------------
    // The name as the knowledge of directory `dir` has it; nothing when `dir` is not known.
    std::optional<KnownName> known_name(std::uint64_t dir, std::string_view name) const;
    // How long the name may be taken as absent without asking: while this mount would answer
    // it absent from memory. Zero when it would not.
    Duration absence_validity(std::uint64_t dir, std::string_view name) const;

    // ---- Lookup, merge, creation -------------------------------------------------------------
    // Resolves one name in a directory: from memory when it may, else from the store.
    Task<LookedUpInode> lookup_by_name(std::uint64_t parent_ino, std::string name, bool allow_cache);
    // Merges what the store said about one name into the parent's children. `executor` runs
    // the eviction of a vanished file's cached copy.
    // `asked_at`: the directory's generation when the store was asked; a file's record the mount
    // changed since keeps what it has, as the answer may be older than that change.
    Result<LookedUpInode> update_from_remote(std::uint64_t parent_ino, ValidName name,
                                             std::optional<RemoteLookup> remote, bool allow_recreate,
                                             const std::optional<boost::asio::any_io_executor>& executor = {},
                                             std::optional<std::uint64_t> asked_at = std::nullopt);
    // A complete listing of directory `dir` from the store, begun at `began` while the directory
    // was at `generation` (and still is), holds `listed` and nothing else: a child it lacks whose
    // version is no newer than the listing, and that holds nothing the store lacks, is no longer
    // the name's. Its opens keep their version.
    void drop_unlisted(std::uint64_t dir, std::uint64_t generation, orvek_base::MonoTime began,
                       const std::unordered_set<std::string_view>& listed,
                       const std::optional<boost::asio::any_io_executor>& executor);
    // The name no longer reaches `child`, gone from the store: the cached copy of its last known
    // version goes too, unless opens still read it.
    void let_go_vanished(const Inode& child, const std::optional<boost::asio::any_io_executor>& executor);
    // Makes a new record under `parent`, whose state write lock the caller holds as
    // `parent_state`, and links it into the parent's children. With `found_again` (the store's
    // answer for a name no record holds) the number kept for the name is given back when it was
    // kept for the same kind; otherwise a kept number is let go and the record gets a new one.
    Result<Inode> create_inode_locked(const Inode& parent, InodeState& parent_state, ValidName name, InodeKind kind,
                                      InodeState state, bool is_new_file, bool found_again = false);
    void stamp_size_overlay(const metablock::ValidKey& key, InodeKind kind, InodeState& state) const;
    // The inode's attributes: from memory while fresh or local, else looked up again. A record
    // another client's version took the name from answers its own, never the name's (StaleInode
    // when the store's are asked for).
    Task<LookedUpInode> getattr_with_inode(std::uint64_t ino, bool force_revalidate_if_remote);
    // The attributes of an open file whose name the store no longer holds (another client
    // removed it): its opens go on with what they opened, as with an unlinked file's, so the
    // record answers its own; asked for the store's, ESTALE. A rename of this mount that moved
    // the object while `looked_at`, the record the store was asked about, still named the old
    // key is no removal: the record as it stands answers. Nothing when it has no opens.
    std::optional<Result<LookedUpInode>> held_by_opens(std::uint64_t ino, bool force_revalidate_if_remote,
                                                       const std::optional<Inode>& looked_at);
    // ESTALE for a new open of a record another version took the name from: the kernel then
    // looks the name up again and opens the name's record.
    InodeError superseded_error(const Inode& inode) const;
    // The record that `inode`'s parent names under its name, when another one.
    std::optional<Inode> other_named(const Inode& inode) const;

    // ---- Directory handles -----------------------------------------------------------------
    Task<std::uint64_t> new_readdir_handle_with_pagesize(std::uint64_t dir_ino, std::size_t page_size);
    Task<void> readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset, bool is_readdirplus,
                       metablock::DirReplyCallback add);
    Result<void> releasedir(std::uint64_t fh);

    // ---- Readers and writers ---------------------------------------------------------------
    Result<StartReadOutcome> start_reading(const InodeLockedForWriting& locked, const Inode& inode, std::uint64_t fh);
    Result<StartWriteOutcome> start_writing_on_inode(InodeLockedForWriting& locked, const Inode& inode,
                                                     bool is_truncate, std::uint64_t handle_id);
    // Waits for the upload started at the inode's last flush, if any.
    Task<void> wait_for_pending_upload(Inode inode);
    // The Lookup of a file as its state now stands.
    Lookup file_lookup(const Inode& inode, const InodeStat& stat) const;

    // ---- Namespace changes -------------------------------------------------------------------
    // The partial key of `name` under `parent` (with the trailing "/" for a directory):
    // NotADirectory when the parent's key is no directory key, NameTooLong when the full key
    // would pass the store's limit.
    Result<metablock::ValidKey> new_child_key(const Inode& parent, const ValidName& name, InodeKind kind) const;
    // Moves a file's object into the lost-and-found prefix; absent when nothing was moved.
    Task<std::optional<metablock::OrphanObject>> move_object_aside(std::uint64_t ino);
    // The key an object of inode `ino` is moved to now.
    std::string orphan_key(std::uint64_t ino) const;
    // Puts an object moved aside back at `dest_key` when nothing took its place.
    boost::asio::awaitable<void> restore_moved_aside(metablock::OrphanObject orphan, std::string dest_key);
    Task<void> rename_directory(Inode src_parent, Inode src_inode, std::string src_name, Inode dst_parent,
                                std::uint64_t dst_parent_ino, std::string dst_name, bool allow_overwrite);
    Task<bool> directory_is_nonempty(Inode dir);
    // Re-creates `old` and every cached record beneath it under `new_key`, keeping numbers.
    Result<Inode> rekey_subtree(const Inode& old, const metablock::ValidKey& new_key, std::uint64_t new_parent);
    Result<bool> subtree_has_pending_writes(const Inode& inode) const;

    // ---- Attributes ----------------------------------------------------------------------
    // Writes a Remote inode's attributes into its object's user metadata.
    Task<void> sync_metadata_to_backend(Inode inode, InodeStat stat, bool was_remote);
    // What a rewrite of the object at `key` carries: `attributes` (the keys written from an
    // inode) merged into the metadata the object holds now, and its content type, so that the
    // session stamp, other clients' keys and the type survive; `etag` and `size` are those of
    // the version read, which the rewrite is conditional on.
    struct RewriteMetadata {
        orvek_client::object_client::Metadata metadata;
        std::optional<std::string> content_type;
        std::optional<orvek_client::object_client::ETag> etag;
        std::optional<std::uint64_t> size;
    };
    Task<RewriteMetadata> metadata_for_rewrite(std::string key, orvek_client::object_client::Metadata attributes);

    // True the first time an entry the listing of directory `dir` cannot show is reported, so
    // that a bucket with such keys logs each once, not on every listing.
    bool first_report_of_unshown_entry(std::uint64_t dir, const std::string& description);

private:
    // Keeps the number of `removed`, whose name a forget just took from its parent (whose lock
    // the caller holds); false when the record is not the name's to keep.
    bool keep_number(const Inode& removed);
    // Gives `inode` its name back under the write lock of `parent` and counts it, when a forget
    // took the name and kept its number and the record is still where its parent is.
    bool give_name_back(const Inode& parent, const Inode& inode);
    bool name_unlinked_while_open(std::uint64_t parent_ino, std::string_view name) const;
    std::optional<Result<LookedUpInode>> cache_lookup(std::uint64_t parent_ino, std::string_view name) const;
    std::optional<LookedUpInode> local_pending_lookup(std::uint64_t parent_ino, std::string_view name) const;
    bool has_child(std::uint64_t parent_ino, std::string_view name) const;
    // Moves the directory's generation on and drops its stored listing; the generation it
    // had, or nothing when `dir` is no directory here.
    std::optional<std::uint64_t> move_dir_generation(std::uint64_t dir);
    Task<std::optional<RemoteLookup>> remote_lookup(std::uint64_t parent_ino, std::string name);
    // A child whose attributes a listing without metadata must not replace: a file of this
    // mount not uploaded yet (or a writer's, unless the listing names another version than the
    // one it started from), a remote directory, or the object version the mount knows.
    // The record `parent` names `name`, if any.
    Result<std::optional<Inode>> child_named(const Inode& parent, std::string_view name) const;
    // The file record under `name` as the mount holds it, if there is one.
    Result<std::optional<LookedUpInode>> held_file(const Inode& parent, std::string_view name) const;
    // The record under `name` while a writer writes over a stored version of it, trusted anew.
    Result<std::optional<LookedUpInode>> held_writer(const Inode& parent, std::string_view name) const;
    Result<std::optional<LookedUpInode>> keep_known_child(const Inode& parent, std::string_view name,
                                                          const RemoteLookup& remote) const;
    // Takes the answer's attributes when it updates the child in place.
    Result<std::optional<LookedUpInode>> try_update_fast_path(const Inode& parent, std::string_view name,
                                                              std::optional<RemoteLookup>& remote) const;
    // The kernel may hold the size of the version a look replaced in place, and answers to its
    // requests made before the look may still bring it: it is told to ask again.
    // The notice is a write to the kernel's device: sent with no inode lock held.
    struct MovedNotice {
        const SuperblockInner* sb;
        std::optional<std::uint64_t> ino{};
        explicit MovedNotice(const SuperblockInner* s) : sb(s) {}
        MovedNotice(const MovedNotice&) = delete;
        MovedNotice& operator=(const MovedNotice&) = delete;
        ~MovedNotice() {
            if (ino && sb->version_moved) sb->version_moved(*ino);
        }
    };
    Result<LookedUpInode> update_slow_path(const Inode& parent, ValidName name, std::optional<RemoteLookup> remote,
                                           bool allow_recreate,
                                           const std::optional<boost::asio::any_io_executor>& executor);
    // The directory's entry of the current pass of a handle.
    std::shared_ptr<readdir::DirHandle> dir_handle(std::uint64_t fh) const;

    orvek_base::metrics::Counter cache_hit_;
    orvek_base::metrics::Counter forgotten_before_expiry_;
    std::mutex unshown_mu_;
    std::unordered_set<std::string> unshown_reported_;
};

// Drops what the mount knows of a directory unless disarmed: a change whose outcome in the
// store is not known (its request failed, or the bookkeeping after it did) leaves it unreliable.
class DirChangeGuard {
public:
    DirChangeGuard(SuperblockInner& sb, std::uint64_t dir) : sb_(&sb), dir_(dir) {}
    DirChangeGuard(const DirChangeGuard&) = delete;
    DirChangeGuard& operator=(const DirChangeGuard&) = delete;
    ~DirChangeGuard() {
        if (sb_) sb_->invalidate_dir_listing(dir_);
    }
    void disarm() noexcept { sb_ = nullptr; }

private:
    SuperblockInner* sb_;
    std::uint64_t dir_;
};

// The time-to-live of an inode's attributes: dir_ttl for a directory key, else file_ttl.
Duration validity_for(const fs::CacheConfig& config, const Inode& inode);
// The kind an object's "orvek-type" metadata gives; File when absent or unknown.
InodeKind kind_from_metadata(const orvek_client::object_client::Metadata* metadata);
// The answer for an object whose attributes are `stat`: its kind from the metadata, and for
// links the recorded size and target, for special files size 0.
RemoteLookup remote_lookup_for_object(InodeStat stat, const orvek_client::object_client::Metadata* metadata);

// The Metablock of one mount. Copies share one state.
class Superblock final : public metablock::Metablock {
public:
    Superblock(orvek_client::object_client::SharedObjectClient client, s3::S3Path path, SuperblockConfig config);

    // Attaches the local read cache. Only while the state is not shared yet (construction).
    Superblock& with_object_cache(std::shared_ptr<ObjectCache> cache);
    const std::shared_ptr<SuperblockInner>& inner() const noexcept { return inner_; }

    Task<LookedUpInode> getattr_with_inode(std::uint64_t ino, bool force_revalidate_if_remote) {
        return inner_->getattr_with_inode(ino, force_revalidate_if_remote);
    }
    Task<std::uint64_t> new_readdir_handle_with_pagesize(std::uint64_t dir_ino, std::size_t page_size) {
        return inner_->new_readdir_handle_with_pagesize(dir_ino, page_size);
    }

    // ---- Metablock -------------------------------------------------------------------------
    Task<Lookup> lookup(std::uint64_t parent_ino, std::string name) override;
    Duration absence_validity(std::uint64_t parent_ino, std::string_view name) override {
        return inner_->absence_validity(parent_ino, name);
    }
    Task<Lookup> getattr(std::uint64_t ino, bool force_revalidate) override;
    boost::asio::awaitable<void> forget(std::uint64_t ino, std::uint64_t n) override;
    Task<std::uint64_t> new_readdir_handle(std::uint64_t dir_ino) override;
    Task<void> readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset, bool is_readdirplus,
                       metablock::DirReplyCallback add) override;
    Task<void> releasedir(std::uint64_t fh) override;

    // ---- Namespace changes, handle bookkeeping and attributes ---------------------------
    Task<Lookup> setattr(std::uint64_t ino, std::optional<metablock::UtcDateTime> atime,
                         std::optional<metablock::UtcDateTime> mtime, std::optional<std::uint32_t> mode,
                         std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) override;
    Task<Lookup> create_owned(std::uint64_t dir, std::string name, InodeKind kind, std::uint32_t mode,
                              std::optional<metablock::Owner> owner) override;
    Task<std::optional<metablock::NewHandle>> open_handle(std::uint64_t ino, std::uint64_t fh, fs::OpenFlags flags,
                                                          std::stop_token interrupt) override;
    Task<std::uint64_t> extend_file_size(std::uint64_t ino, std::uint64_t end) override;
    Task<Lookup> set_file_size(std::uint64_t ino, std::uint64_t new_size) override;
    Task<Lookup> truncate_to(std::uint64_t ino, std::uint64_t new_size,
                             std::optional<std::string>* from = nullptr) override;
    Task<Lookup> finish_writing(std::uint64_t ino, std::uint64_t fh,
                                std::optional<metablock::ETag> etag) override;
    Task<Lookup> finish_writing_unchanged(std::uint64_t ino, std::uint64_t fh) override;
    Task<void> flush_reader(std::uint64_t ino, std::uint64_t fh) override;
    Task<std::optional<metablock::PendingUploadHook>> flush_writer(std::uint64_t ino, std::uint64_t fh,
                                                                   metablock::PendingUploadHook hook) override;
    Task<void> release_writer(std::uint64_t ino, std::uint64_t fh) override;
    Task<void> abort_writer(std::uint64_t ino, std::uint64_t fh, bool restore_reader) override;
    Task<void> attach_writer_staged_key(std::uint64_t ino, std::uint64_t fh,
                                        metablock::SharedKeyCell key_cell) override;
    std::optional<std::uint64_t> active_writer(std::uint64_t ino) override;
    std::optional<std::string> cached_etag(std::uint64_t ino) override;
    bool with_cached_stat(std::uint64_t ino,
                          const std::function<void(const metablock::InodeStat&, metablock::InodeKind)>& look) override;
    Task<void> attach_writer_staging_path(std::uint64_t ino, std::uint64_t fh,
                                          std::filesystem::path staging_path) override;
    Task<bool> try_reactivate_handle(std::uint64_t ino, std::uint64_t fh, metablock::ReadWriteMode mode) override;
    Task<std::optional<Lookup>> upgrade_reader_to_writer(std::uint64_t ino, std::uint64_t fh,
                                                         std::stop_token interrupt) override;
    Task<void> wait_for_pending_upload(std::uint64_t ino) override;
    Task<std::optional<Lookup>> promote_pending_writer(std::uint64_t ino, std::uint64_t fh, bool is_truncate,
                                                       std::stop_token interrupt) override;
    Task<void> finish_reading(std::uint64_t ino, std::uint64_t fh) override;
    Task<bool> is_unopened_and_linked(std::uint64_t ino) override;
    Task<metablock::Removal> rename(std::uint64_t src_parent_ino, std::string src_name, std::uint64_t dst_parent_ino,
                                    std::string dst_name, bool allow_overwrite, bool preserve_dest) override;
    Task<void> rmdir(std::uint64_t parent_ino, std::string name) override;
    Task<metablock::Removal> unlink(std::uint64_t parent_ino, std::string name, bool preserve_open) override;
    boost::asio::awaitable<bool> is_orphaned(std::uint64_t ino) override;
    boost::asio::awaitable<void> mark_orphaned(std::uint64_t ino) override;
    boost::asio::awaitable<std::optional<std::string>> key_aside(std::uint64_t ino) override;
    boost::asio::awaitable<void> storing_own_version(std::uint64_t ino) override;
    Task<std::optional<metablock::OrphanObject>> move_object_aside(std::uint64_t ino) override;
    Task<void> delete_orphan(std::string key) override;
    Task<std::uint64_t> sweep_orphans(Duration older_than) override;
    Task<std::optional<metablock::XattrValue>> getxattr(std::uint64_t ino, std::string name) override;
    Task<void> setxattr(std::uint64_t ino, std::string name, metablock::XattrValue value,
                        std::int32_t flags) override;
    Task<std::vector<std::string>> listxattr(std::uint64_t ino) override;
    boost::asio::awaitable<void> settle_extension(orvek_client::store_extensions::Extension extension) override;
    void on_version_moved(std::function<void(std::uint64_t ino)> hook) override;
    Task<std::vector<metablock::AnnotationEntry>> list_annotations(std::string key) override;
    Task<std::optional<metablock::Bytes>> get_annotation(std::string key, std::string name) override;
    Task<void> put_annotation(std::string key, std::string name, metablock::Bytes payload) override;
    Task<void> delete_annotation(std::string key, std::string name) override;
    Task<void> removexattr(std::uint64_t ino, std::string name) override;
    Task<Lookup> symlink(std::uint64_t parent, std::string name, std::string target) override;
    Task<Lookup> mknod_special(std::uint64_t parent, std::string name, InodeKind kind, std::uint32_t mode,
                               std::optional<metablock::Owner> owner) override;
    Task<std::string> readlink(std::uint64_t ino) override;
    boost::asio::awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> bucket_capacity() override;

private:
    std::shared_ptr<SuperblockInner> inner_;
};

}  // namespace orvek_fs::superblock

template <>
struct fmt::formatter<orvek_fs::superblock::RemoteLookup> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::superblock::RemoteLookup& r, fmt::format_context& ctx) const;
};
