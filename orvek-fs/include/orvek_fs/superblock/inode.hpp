#pragma once
// Inode records of the inode layer. An Inode is a shared handle on one immutable identity
// (number, parent, key, checksum) and its mutable state behind a read-write lock.
//
// The state lock is a plain (blocking) read-write lock: every section under it is short and
// synchronous, and it is never held across co_await. Lock order is parent before child.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "orvek_base/clock.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/lookup.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"
#include "orvek_fs/metablock/stat.hpp"
#include "orvek_fs/s3/path.hpp"
#include "orvek_fs/superblock/awaited.hpp"

namespace orvek_fs::superblock::inode {

using Duration = std::chrono::nanoseconds;
using metablock::InodeError;
using metablock::InodeErrorInfo;
using metablock::InodeKind;
using metablock::InodeStat;
using metablock::PendingUploadHook;
using metablock::ValidKey;
template <typename T>
using Result = std::expected<T, InodeError>;

enum class WriteStatus : std::uint8_t {
    // A new regular file with no object yet, never opened for writing.
    LocalUnopened = 0,
    // A writer is open; the content is local until its upload finishes.
    LocalOpenForWriting = 1,
    // An object, marker or prefix backs the inode.
    Remote = 2,
    // A rename of the file is under way, or this is the record it replaced.
    PendingRename = 3,
};
std::string_view as_str(WriteStatus status) noexcept;

// Hashing and equality that accept a string_view, so maps keyed by name are probed without
// building a string.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
struct NameEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class Inode;
class InodeInner;

struct InodeKindData {
    struct File {};
    struct Directory {
        // Child inodes known by name.
        std::unordered_map<std::string, Inode, NameHash, NameEq> children;
        // New files not uploaded yet.
        std::unordered_set<std::uint64_t> writing_children;
        // Children unlinked while still open: name -> inode number.
        std::unordered_map<std::string, std::uint64_t, NameHash, NameEq> unlinked_open;
        // Set once the directory was removed.
        bool deleted = false;
        // Moved on whenever the directory's content changes in the store; guards the
        // listing cache.
        std::uint64_t generation = 0;
        // This mount wrote the directory's marker, so what exists in it mostly came through
        // this mount and is known: a name asked of the store here is most likely new.
        bool made_here = false;
    };
    struct Symlink {
        std::string target;
    };
    struct Fifo {};
    struct Socket {};

    // Alternatives in the order of InodeKind.
    std::variant<File, Directory, Symlink, Fifo, Socket> v;

    static InodeKindData default_for(InodeKind kind);
    InodeKind kind() const noexcept { return static_cast<InodeKind>(v.index()); }
    Directory* directory() noexcept { return std::get_if<Directory>(&v); }
    const Directory* directory() const noexcept { return std::get_if<Directory>(&v); }
};

struct InodeState {
    InodeStat stat;
    WriteStatus write_status = WriteStatus::Remote;
    InodeKindData kind_data;
    // The upload started at close; later opens, unlinks, renames and truncations wait for it.
    std::optional<PendingUploadHook> pending_upload_hook;
    // Unlinked while still open.
    bool is_orphaned = false;
    // Another client's version took the name while handles were open on this record: it keeps
    // its version for them, and the name has a record of its own. Such a record is orphaned too.
    bool superseded = false;
    // What the record awaits of the store about the file's versions: what a version a look
    // finds is taken as.
    AwaitedVersion awaited;
    // A larger size than the record's that the kernel may still hold for the inode: a look took
    // a shorter version in place, and the kernel keeps the size it had until an answer about the
    // new version reaches it (the notice of the move makes it drop those already under way).
    std::optional<std::uint64_t> kernel_size_above;

    InodeState(InodeStat s, InodeKind kind, WriteStatus status)
        : stat(std::move(s)), write_status(status), kind_data(InodeKindData::default_for(kind)) {}

    // Content that the store does not have yet: the store's answer never replaces it.
    bool has_local_state() const noexcept {
        return write_status != WriteStatus::Remote || pending_upload_hook.has_value();
    }
};

// A held lock on one inode's state; the lock goes with the guard.
template <typename Lock, typename State>
class InodeLocked {
public:
    InodeLocked(std::shared_ptr<InodeInner> inner, Lock lock, State* state, std::uint64_t ino)
        : inner_(std::move(inner)), lock_(std::move(lock)), state_(state), ino_(ino) {}
    InodeLocked(InodeLocked&&) noexcept = default;
    InodeLocked& operator=(InodeLocked&&) noexcept = default;

    State& operator*() const noexcept { return *state_; }
    State* operator->() const noexcept { return state_; }
    std::uint64_t ino() const noexcept { return ino_; }
    void unlock() { lock_.unlock(); }

private:
    std::shared_ptr<InodeInner> inner_;  // keeps the record alive while locked
    Lock lock_;
    State* state_;
    std::uint64_t ino_;
};
using InodeLockedForReading = InodeLocked<std::shared_lock<std::shared_mutex>, const InodeState>;
using InodeLockedForWriting = InodeLocked<std::unique_lock<std::shared_mutex>, InodeState>;

class InodeInner {
public:
    InodeInner(std::uint64_t ino, std::uint64_t parent, ValidKey key, std::uint32_t checksum, InodeState state)
        : ino_(ino), parent_(parent), key_(std::move(key)), checksum_(checksum), state_(std::move(state)) {}

private:
    friend class Inode;
    const std::uint64_t ino_;
    const std::uint64_t parent_;
    const ValidKey key_;
    const std::uint32_t checksum_;
    mutable std::shared_mutex sync_;
    InodeState state_;
};

class Inode {
public:
    Inode() = default;  // no record; only as a placeholder
    // A new record; computes its checksum from the number, the prefix and the key.
    Inode(std::uint64_t ino, std::uint64_t parent, ValidKey key, const s3::Prefix& prefix, InodeState state);
    // Number 1, its own parent, the empty key; a remote directory whose attributes never
    // expire, every time equal to the mount time.
    static Inode new_root(const s3::Prefix& prefix, metablock::UtcDateTime mount_time);

    explicit operator bool() const noexcept { return inner_ != nullptr; }
    std::uint64_t ino() const noexcept { return inner_->ino_; }
    std::uint64_t parent() const noexcept { return inner_->parent_; }
    const ValidKey& valid_key() const noexcept { return inner_->key_; }
    const std::string& key() const noexcept { return inner_->key_.as_str(); }
    // The last key component without a final "/"; empty for the root.
    std::string_view name() const noexcept { return inner_->key_.name(); }
    std::uint32_t checksum() const noexcept { return inner_->checksum_; }
    // What the key implies: Directory for the root and keys ending in "/", else File.
    InodeKind kind() const noexcept { return inner_->key_.kind(); }
    bool is_dir_key() const noexcept { return kind() == InodeKind::Directory; }
    // The object key: the prefix followed by the key.
    std::string full_key(const s3::Prefix& prefix) const { return prefix.as_str() + key(); }
    // The same record (not merely the same number).
    bool same_record(const Inode& other) const noexcept { return inner_ == other.inner_; }

    // Refuse a removed directory with InodeDoesNotExist.
    Result<InodeLockedForReading> get_inode_state() const;
    Result<InodeLockedForWriting> get_mut_inode_state() const;
    // Without that test: for bookkeeping that must still reach a removed directory.
    InodeLockedForWriting get_mut_inode_state_no_check() const;

    // CRC-32C of the number (8 bytes, big-endian), the prefix and the key.
    static std::uint32_t compute_checksum(std::uint64_t ino, std::string_view prefix, std::string_view key) noexcept;
    // CorruptedMetadata unless the record is intact and has the expected number.
    Result<void> verify_inode(std::uint64_t expected_ino, const s3::Prefix& prefix) const;
    // CorruptedMetadata unless the record is intact and is `name` under `expected_parent`.
    Result<void> verify_child(std::uint64_t expected_parent, std::string_view name, const s3::Prefix& prefix) const;

    // Error information about this inode: its key and number, no bucket.
    InodeErrorInfo err() const;

    // A new record of a regular file under another key and parent, with the same number;
    // write status Remote. Directories cannot be re-created (IsDirectory).
    Result<Inode> try_clone_with_new_key(ValidKey new_key, const s3::Prefix& prefix, Duration ttl,
                                         std::uint64_t new_parent) const;
    // The same, keeping the old write status.
    Result<Inode> try_clone_with_new_key_preserving_write_status(ValidKey new_key, const s3::Prefix& prefix,
                                                                 Duration ttl, std::uint64_t new_parent) const;

    // Inode { ino: 2, parent: 1, valid_key: "a/b", checksum: 123 }
    std::string debug_string() const;

private:
    explicit Inode(std::shared_ptr<InodeInner> inner) : inner_(std::move(inner)) {}
    Result<Inode> clone_with_new_key(ValidKey new_key, const s3::Prefix& prefix, Duration ttl,
                                     std::uint64_t new_parent, bool keep_write_status) const;

    std::shared_ptr<InodeInner> inner_;
};

// What the store says about one existing name.
struct RemoteLookup {
    InodeKind kind = InodeKind::File;
    InodeStat stat;  // with a fresh expiry
    std::optional<std::string> symlink_target;
    // False for a listing entry that carries no metadata (a common prefix; an object from a
    // store that lists none): its mode, owner, times and kind are defaults, not the store's.
    bool attributes_known = true;
    // When the store was asked (a listing: no later than its pass began). An answer asked before
    // this mount last stored a version of the file may be older than that version.
    std::optional<orvek_base::MonoTime> asked{};
};

// What internal lookups return: the inode with a snapshot of its attributes.
struct LookedUpInode {
    Inode inode;
    InodeStat stat;
    s3::SharedS3Path path;
    WriteStatus write_status = WriteStatus::Remote;
    // Absent: derived from the recorded kind, else from the key.
    std::optional<InodeKind> kind;

    LookedUpInode() = default;
    LookedUpInode(Inode i, InodeStat s, s3::SharedS3Path p, WriteStatus w, std::optional<InodeKind> k)
        : inode(std::move(i)), stat(std::move(s)), path(std::move(p)), write_status(w), kind(k) {}

    // The kind to report (reads the inode's state when no kind was given).
    InodeKind resolved_kind() const;
    metablock::InodeInformation information() const;
    metablock::Lookup to_lookup() const;
    // The same, moving the attributes instead of copying them.
    metablock::Lookup into_lookup() &&;
};

}  // namespace orvek_fs::superblock::inode

namespace orvek_fs::superblock {
using inode::Inode;
using inode::InodeKindData;
using inode::InodeLockedForReading;
using inode::InodeLockedForWriting;
using inode::InodeState;
using inode::LookedUpInode;
using inode::RemoteLookup;
using inode::WriteStatus;
}  // namespace orvek_fs::superblock

// Diagnostic forms, for log records only.
template <>
struct fmt::formatter<orvek_fs::superblock::inode::WriteStatus> : fmt::formatter<std::string_view> {
    auto format(orvek_fs::superblock::inode::WriteStatus s, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvek_fs::superblock::inode::as_str(s), ctx);
    }
};
template <>
struct fmt::formatter<orvek_fs::superblock::inode::Inode> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::superblock::inode::Inode& i, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(i.debug_string(), ctx);
    }
};
template <>
struct fmt::formatter<orvek_fs::superblock::inode::InodeKindData> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::superblock::inode::InodeKindData& d,
                                         fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<orvek_fs::superblock::inode::InodeState> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::superblock::inode::InodeState& s,
                                         fmt::format_context& ctx) const;
};
template <>
struct fmt::formatter<orvek_fs::superblock::inode::LookedUpInode> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvek_fs::superblock::inode::LookedUpInode& l,
                                         fmt::format_context& ctx) const;
};
