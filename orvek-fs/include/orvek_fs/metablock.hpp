#pragma once
// The interface between the filesystem and the inode layer of one mount. The filesystem holds
// it as a shared handle; every operation may run concurrently with any other from any thread,
// and the implementation does its own locking. Every fallible operation returns a value or an
// InodeError.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "orvek_base/bytes.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/fs/flags.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/lookup.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/metablock/pending_upload.hpp"
#include "orvek_fs/metablock/stat.hpp"

namespace orvek_fs::metablock {

using orvek_base::Bytes;
using orvek_client::object_client::AnnotationEntry;
using orvek_client::object_client::ETag;
using Duration = std::chrono::nanoseconds;
using XattrValue = stat::XattrValue;

template <typename T>
using Result = std::expected<T, InodeError>;
template <typename T>
using Task = boost::asio::awaitable<Result<T>>;

// How a handle is opened in the inode layer.
struct ReadWriteMode {
    struct Read {
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Write {
        bool is_truncate = false;  // the open discards the old content
        friend bool operator==(const Write&, const Write&) = default;
    };
    struct StagedRead {
        std::filesystem::path staging_path;  // a local staging file of the inode
        friend bool operator==(const StagedRead&, const StagedRead&) = default;
    };
    struct EmptyRead {
        friend bool operator==(const EmptyRead&, const EmptyRead&) = default;
    };

    std::variant<Read, Write, StagedRead, EmptyRead> v;

    static ReadWriteMode read() { return {Read{}}; }
    static ReadWriteMode write(bool is_truncate) { return {Write{is_truncate}}; }
    static ReadWriteMode staged_read(std::filesystem::path p) { return {StagedRead{std::move(p)}}; }
    static ReadWriteMode empty_read() { return {EmptyRead{}}; }
    bool is_write() const noexcept { return std::holds_alternative<Write>(v); }
    friend bool operator==(const ReadWriteMode&, const ReadWriteMode&) = default;
    // Read, Write { is_truncate: true }, StagedRead { staging_path: "..." }, EmptyRead
    std::string debug_string() const;
};

struct NewHandle {
    Lookup lookup;
    ReadWriteMode mode;
    // A writer whose registration waits for its first write (promote_pending_writer).
    bool pending_write = false;
    // A larger size than the version's that the kernel may hold for the inode: reads through
    // its pages could end past the version's end, in zeros.
    std::optional<std::uint64_t> kernel_size_above = std::nullopt;
};

// An object moved into the lost-and-found prefix so that open readers keep reading it.
struct OrphanObject {
    std::string bucket;
    std::string key;  // full key in the lost-and-found prefix
    ETag etag;
    std::uint64_t size = 0;
    friend bool operator==(const OrphanObject&, const OrphanObject&) = default;
};

// What happened to the object that left the namespace in an unlink or rename.
struct Removal {
    struct Deleted {
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };
    struct MovedAside {
        OrphanObject orphan;
        friend bool operator==(const MovedAside&, const MovedAside&) = default;
    };
    // Preservation was asked for but the store cannot move objects aside; nothing changed.
    struct NotPreserved {
        friend bool operator==(const NotPreserved&, const NotPreserved&) = default;
    };

    std::variant<Deleted, MovedAside, NotPreserved> v;

    static Removal deleted() { return {Deleted{}}; }
    static Removal moved_aside(OrphanObject o) { return {MovedAside{std::move(o)}}; }
    static Removal not_preserved() { return {NotPreserved{}}; }
    friend bool operator==(const Removal&, const Removal&) = default;
};

enum class AddDirEntryResult : std::uint8_t { EntryAdded = 0, ReplyBufferFull = 1 };

// Called for each directory entry: (information, name, offset the kernel passes back to
// continue after this entry, generation). ReplyBufferFull: the entry was not added.
using DirReplyCallback = std::move_only_function<AddDirEntryResult(
    const InodeInformation& information, std::string_view name, std::int64_t e_offset, std::uint64_t generation)>;

// A key shared between a staged upload and the inode layer, which replaces it when a rename
// moves a file that is being written.
class KeyCell {
public:
    explicit KeyCell(std::string key) : key_(std::move(key)) {}
    std::string get() const {
        std::lock_guard lk(mu_);
        return key_;
    }
    void set(std::string key) {
        std::lock_guard lk(mu_);
        key_ = std::move(key);
    }

private:
    mutable std::mutex mu_;
    std::string key_;
};
using SharedKeyCell = std::shared_ptr<KeyCell>;

class Metablock {
public:
    virtual ~Metablock() = default;

    virtual Task<Lookup> lookup(std::uint64_t parent_ino, std::string name) = 0;
    // After a lookup found `name` absent: how long it stays absent without asking again
    // (answered from memory; zero when the next lookup asks again).
    virtual Duration absence_validity(std::uint64_t /*parent_ino*/, std::string_view /*name*/) {
        return Duration::zero();
    }
    virtual Task<Lookup> getattr(std::uint64_t ino, bool force_revalidate) = 0;
    virtual Task<Lookup> setattr(std::uint64_t ino, std::optional<UtcDateTime> atime, std::optional<UtcDateTime> mtime,
                                 std::optional<std::uint32_t> mode, std::optional<std::uint32_t> uid,
                                 std::optional<std::uint32_t> gid) = 0;
    // create_owned with no owner.
    virtual Task<Lookup> create(std::uint64_t dir, std::string name, InodeKind kind, std::uint32_t mode);
    virtual Task<Lookup> create_owned(std::uint64_t dir, std::string name, InodeKind kind, std::uint32_t mode,
                                      std::optional<Owner> owner) = 0;
    virtual boost::asio::awaitable<void> forget(std::uint64_t ino, std::uint64_t n) = 0;
    // Registers handle `fh`, and waits for the upload of a closed writer of the inode that the
    // handle starts from while `interrupt` lets it: absent when the interrupt stopped first, and
    // the handle is then not registered. The same holds for the writer slot taken at a first
    // write (upgrade_reader_to_writer, promote_pending_writer): absent, the handle is what it was.
    virtual Task<std::optional<NewHandle>> open_handle(std::uint64_t ino, std::uint64_t fh, fs::OpenFlags flags,
                                                       std::stop_token interrupt) = 0;
    // The new size.
    virtual Task<std::uint64_t> extend_file_size(std::uint64_t ino, std::uint64_t end) = 0;
    virtual Task<Lookup> set_file_size(std::uint64_t ino, std::uint64_t new_size) = 0;
    // With `from`, that takes the tag of the version the store's change was made from (none
    // when the store had no tag to give).
    virtual Task<Lookup> truncate_to(std::uint64_t ino, std::uint64_t new_size,
                                     std::optional<std::string>* from = nullptr) = 0;
    virtual Task<Lookup> finish_writing(std::uint64_t ino, std::uint64_t fh, std::optional<ETag> etag) = 0;
    virtual Task<Lookup> finish_writing_unchanged(std::uint64_t ino, std::uint64_t fh) = 0;
    virtual Task<void> flush_reader(std::uint64_t ino, std::uint64_t fh) = 0;
    // Records the close-time upload; answers a hook the caller must wait for.
    virtual Task<std::optional<PendingUploadHook>> flush_writer(std::uint64_t ino, std::uint64_t fh,
                                                                PendingUploadHook hook) = 0;
    virtual Task<void> release_writer(std::uint64_t ino, std::uint64_t fh) = 0;
    virtual Task<void> abort_writer(std::uint64_t ino, std::uint64_t fh, bool restore_reader) = 0;
    virtual Task<void> attach_writer_staged_key(std::uint64_t ino, std::uint64_t fh, SharedKeyCell key_cell) = 0;
    // Answered from memory; cannot fail.
    virtual std::optional<std::uint64_t> active_writer(std::uint64_t ino) = 0;
    virtual std::optional<std::string> cached_etag(std::uint64_t ino) = 0;
    // Calls `look` with the inode's attributes and kind as memory holds them, under the lock of
    // its state (`look` must not wait); false when the inode is not in memory.
    virtual bool with_cached_stat(std::uint64_t /*ino*/,
                                  const std::function<void(const InodeStat&, InodeKind)>& /*look*/) {
        return false;
    }
    virtual Task<void> attach_writer_staging_path(std::uint64_t ino, std::uint64_t fh,
                                                  std::filesystem::path staging_path) = 0;
    virtual Task<bool> try_reactivate_handle(std::uint64_t ino, std::uint64_t fh, ReadWriteMode mode) = 0;
    virtual Task<std::optional<Lookup>> upgrade_reader_to_writer(std::uint64_t ino, std::uint64_t fh,
                                                                 std::stop_token interrupt) = 0;
    // Once the upload of a closed writer of the inode, if one is storing it, has ended (its
    // failure too: the file then is what it was).
    virtual Task<void> wait_for_pending_upload(std::uint64_t /*ino*/) { co_return Result<void>{}; }
    virtual Task<std::optional<Lookup>> promote_pending_writer(std::uint64_t ino, std::uint64_t fh, bool is_truncate,
                                                               std::stop_token interrupt) = 0;
    virtual Task<void> finish_reading(std::uint64_t ino, std::uint64_t fh) = 0;
    virtual Task<bool> is_unopened_and_linked(std::uint64_t ino) = 0;
    virtual Task<std::uint64_t> new_readdir_handle(std::uint64_t dir_ino) = 0;
    virtual Task<void> readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset, bool is_readdirplus,
                               DirReplyCallback add) = 0;
    virtual Task<void> releasedir(std::uint64_t fh) = 0;
    virtual Task<Removal> rename(std::uint64_t src_parent_ino, std::string src_name, std::uint64_t dst_parent_ino,
                                 std::string dst_name, bool allow_overwrite, bool preserve_dest) = 0;
    virtual Task<void> rmdir(std::uint64_t parent_ino, std::string name) = 0;
    virtual Task<Removal> unlink(std::uint64_t parent_ino, std::string name, bool preserve_open) = 0;
    virtual boost::asio::awaitable<bool> is_orphaned(std::uint64_t ino) = 0;
    virtual boost::asio::awaitable<void> mark_orphaned(std::uint64_t ino) = 0;
    // Where what a writer of an orphaned inode stored goes instead of being dropped: a
    // lost-and-found key for a record another client's version took the name from (what was
    // written over a version the store no longer holds is kept, as any conflict's is); none for
    // a file unlinked or renamed over on this mount. This default keeps nothing.
    virtual boost::asio::awaitable<std::optional<std::string>> key_aside(std::uint64_t ino);
    // A store of the inode's file by this mount starts: until its end names the new version, a
    // version a look finds may be this one. This default notes nothing.
    virtual boost::asio::awaitable<void> storing_own_version(std::uint64_t ino);
    virtual Task<std::optional<OrphanObject>> move_object_aside(std::uint64_t ino) = 0;
    virtual Task<void> delete_orphan(std::string key) = 0;
    // The number of objects removed.
    virtual Task<std::uint64_t> sweep_orphans(Duration older_than) = 0;
    virtual Task<std::optional<XattrValue>> getxattr(std::uint64_t ino, std::string name) = 0;
    virtual Task<void> setxattr(std::uint64_t ino, std::string name, XattrValue value, std::int32_t flags) = 0;
    virtual Task<std::vector<std::string>> listxattr(std::uint64_t ino) = 0;
    // Returns once what the store offers of `extension` is settled for now (see
    // ObjectClient::settle_extension): an operation that needs it waits here, where a caller
    // may stop waiting, rather than in the middle of its changes. This default waits for nothing.
    virtual boost::asio::awaitable<void> settle_extension(orvek_client::store_extensions::Extension extension);
    // Called with an inode's number when a look takes another version of its file in place.
    // Only before the filesystem is shared. This default calls nothing.
    virtual void on_version_moved(std::function<void(std::uint64_t ino)> hook);
    virtual Task<std::vector<AnnotationEntry>> list_annotations(std::string key) = 0;
    virtual Task<std::optional<Bytes>> get_annotation(std::string key, std::string name) = 0;
    virtual Task<void> put_annotation(std::string key, std::string name, Bytes payload) = 0;
    virtual Task<void> delete_annotation(std::string key, std::string name) = 0;
    virtual Task<void> removexattr(std::uint64_t ino, std::string name) = 0;
    virtual Task<Lookup> symlink(std::uint64_t parent, std::string name, std::string target) = 0;
    virtual Task<Lookup> mknod_special(std::uint64_t parent, std::string name, InodeKind kind, std::uint32_t mode,
                                       std::optional<Owner> owner) = 0;
    virtual Task<std::string> readlink(std::uint64_t ino) = 0;
    // (capacity bytes, available bytes); cannot fail.
    virtual boost::asio::awaitable<std::optional<std::pair<std::uint64_t, std::uint64_t>>> bucket_capacity() = 0;
};

using SharedMetablock = std::shared_ptr<Metablock>;

}  // namespace orvek_fs::metablock

template <>
struct fmt::formatter<orvek_fs::metablock::ReadWriteMode> : fmt::formatter<std::string_view> {
    auto format(const orvek_fs::metablock::ReadWriteMode& m, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(m.debug_string(), ctx);
    }
};
