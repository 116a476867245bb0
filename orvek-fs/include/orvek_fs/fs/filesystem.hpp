#pragma once
// The filesystem of one mount, `S3Filesystem`: one asynchronous operation per kernel
// operation, on inode numbers and handle numbers, answering the records below or the
// filesystem `Error` (fs/error.hpp) whose errno the kernel receives. It reads and writes open
// files through staging files, local copies, the read cache and the prefetching reader,
// uploads at close, changes the namespace through the inode layer while keeping open readers
// reading, and shows object annotations and agent preambles as files. What opens of a file
// see of each other and of other clients: the model at the top of fs/inode_copy.hpp.
//
// The FUSE adapter holds it in shared ownership and runs its operations on the run time the
// filesystem was built with; it can be driven in-process without a kernel against any
// ObjectClient.
//
// Thread safety: every operation may run concurrently with every other, from any task. The
// builder steps (`with_*`) run before the filesystem is shared. Operations of one inode are
// serialised where needed by the per-inode operation lock (`lock_inode`); lock order is
// the gate of a watched backing file (fs/passthrough.hpp), the inode's operation lock (several
// in ascending inode order), a handle's state, the state of the writer it joins, its
// cache-fill state, its reader; a handle's name lock is a leaf.
//
// The mount's state and the open path live in the base (fs/base.hpp, private to this
// package): this header is for the adapter and the tests inside the package.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lodex/file_attr.hpp"
#include "lodex/filesystem.hpp"
#include "lodex/passthrough.hpp"
#include "orvek_base/async/keyed_mutex.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/bytes.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/fs/flags.hpp"
#include "orvek_fs/fs/handle_table.hpp"
#include "fs/base.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/object.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"

namespace orvek_fs::superblock {
class Superblock;
}
namespace orvek_fs::synthetic {
class SyntheticNamespace;
}
namespace orvek_fs::annotation_ns {
class AnnotationNamespace;
struct AnnNode;
}
namespace orvek_fs::agent_preamble {
class AgentPreamble;
}
namespace orvek_fs::object_cache {
class ObjectCache;
}

namespace orvek_fs::fs {

using Duration = std::chrono::nanoseconds;

// ---- Result records ------------------------------------------------------------------------

struct Attr {
    Duration ttl{};  // how long the kernel may cache the attributes
    lodex::FileAttr attr;
};

// Inode numbers are never reused while a mount lives, so no entry has to tell two lives of one
// number apart: every entry reply carries this generation (the inode layer's listings too).
inline constexpr std::uint64_t kEntryGeneration = 0;

struct Entry {
    Duration ttl{};
    lodex::FileAttr attr;
    std::uint64_t generation = kEntryGeneration;
};

struct StatFs {
    std::uint64_t total_blocks = 0;
    std::uint64_t free_blocks = 0;
    std::uint64_t available_blocks = 0;
    std::uint64_t total_inodes = 0;
    std::uint64_t free_inodes = 0;
    std::uint32_t block_size = 0;
    std::uint32_t maximum_name_length = 0;
    std::uint32_t fragment_size = 0;
};

struct DirectoryEntry {
    std::uint64_t ino = 0;
    std::int64_t offset = 0;  // a later listing resumes after this entry from here
    std::string name;
    lodex::FileAttr attr;
    std::uint64_t generation = kEntryGeneration;
    Duration ttl{};
};

// The size a getxattr or listxattr caller must provide (it asked with size 0).
struct XattrSize {
    std::uint32_t size = 0;
    friend bool operator==(const XattrSize&, const XattrSize&) = default;
};

// getxattr and listxattr: the size the caller must provide, or the data.
struct XattrReply {
    using Size = XattrSize;
    std::variant<Size, std::vector<std::uint8_t>> v;
};

// Turns directory entries into kernel reply records (the adapter has one for readdir and one
// for readdirplus).
class DirectoryReplier {
public:
    virtual ~DirectoryReplier() = default;
    // True when the reply buffer is full; the entry was not taken.
    virtual bool add(const DirectoryEntry& entry) = 0;
};

// Who changes a file, as far as its set-id bits go: a local disk takes them away when a caller
// without CAP_FSETID changes the file's content, and when its owner changes.
struct Changer {
    // The kernel's word: the bits go (its kill flags) or they stay. None where the kernel has
    // none to give (a space allocation, a copy into the file): the caller's capabilities decide.
    std::optional<bool> kill_setid;
    std::uint32_t uid = 0;  // the caller's user
    std::uint32_t gid = 0;  // and group
    std::uint32_t pid = 0;  // its thread; 0 when outside the mount's pid namespace
};

// ---- Handle records ------------------------------------------------------------------------

struct SyntheticDirHandle;
struct AnnotationDirHandle;
using handles::AgentPreambleWriteHandle;
using handles::AnnotationWriteHandle;
using handles::SyntheticFileHandle;

// The open path (open, handle states, the writers' uploads, the cache fill, passthrough) and
// the mount's state are the base's; this class adds the other kernel operations.
class S3Filesystem : public S3FilesystemBase {
public:
    // Lost-and-found objects older than this are swept at INIT.
    static constexpr Duration kOrphanSweepAge = std::chrono::seconds(86'400);
    // Synthetic root entries follow the inode layer's listing of the root from this offset.
    static constexpr std::int64_t kSyntheticRootOffset = std::int64_t{1} << 60;

    // `runtime` runs the filesystem's own tasks (orphan sweep, cache fills) and its blocking
    // file work; the prefetcher's requests run there too.
    S3Filesystem(orvek_client::object_client::SharedObjectClient client, prefetch::PrefetcherBuilder prefetcher_builder,
                 memory::PagedPool pool, orvek_base::EventLoopGroup runtime, superblock::Superblock superblock,
                 S3FilesystemConfig config);
    // The same from parts the caller built: the inode layer, the prefetcher, and what the
    // uploads' retries wait with.
    S3Filesystem(orvek_client::object_client::SharedObjectClient client, S3FilesystemConfig config,
                 std::shared_ptr<superblock::Superblock> superblock, prefetch::Prefetcher prefetcher,
                 orvek_base::EventLoopGroup runtime, std::shared_ptr<prefetch::part_stream::Sleeper> sleeper);
    ~S3Filesystem();
    S3Filesystem(const S3Filesystem&) = delete;
    S3Filesystem& operator=(const S3Filesystem&) = delete;

    // Builder steps: attach a part (replacing an earlier one). Only before the filesystem is shared.
    S3Filesystem& with_synthetic_namespace(std::shared_ptr<synthetic::SyntheticNamespace> ns);
    S3Filesystem& with_annotation_namespace(std::shared_ptr<annotation_ns::AnnotationNamespace> ns);
    S3Filesystem& with_agent_preamble(std::shared_ptr<const agent_preamble::AgentPreamble> preamble);
    S3Filesystem& with_object_cache(std::shared_ptr<object_cache::ObjectCache> cache);

    // ---- Kernel operations ---------------------------------------------------------------
    // Chooses capabilities and background limits; starts the orphan sweep. Always succeeds;
    // an unusable tuning variable ends the process.
    boost::asio::awaitable<std::expected<void, int>> init(lodex::KernelConfig& config);
    // Called with an inode's number when a look takes another version of its file in place
    // (the kernel is then told to ask for its attributes again). Before any other operation.
    void on_version_moved(std::function<void(std::uint64_t ino)> hook);
    boost::asio::awaitable<void> forget(std::uint64_t ino, std::uint64_t n);
    // Stores what the mappings of an inode wrote after their open's close, then opens.
    // An open that waits for the inode (another open, a size change, a writer naming its
    // staging file) ends with EINTR once `interrupt` stops.
    FsTask<Opened> open(std::uint64_t ino, OpenFlags flags, std::uint32_t pid, std::stop_token interrupt = {});
    FsTask<Entry> lookup(std::uint64_t parent, std::string name);
    // After a lookup found `name` missing: how long the kernel may keep it as absent (a
    // negative entry); zero when the next lookup is to come back here.
    Duration absence_validity(std::uint64_t parent, std::string_view name) const;
    FsTask<Attr> getattr(std::uint64_t ino);
    // Where the inode's object is in the bucket; an error for inodes without one (the
    // synthetic and annotation trees).
    FsTask<metablock::S3Location> object_location(std::uint64_t ino);
    FsTask<Attr> setattr(std::uint64_t ino, std::optional<metablock::UtcDateTime> atime,
                         std::optional<metablock::UtcDateTime> mtime, std::optional<std::uint64_t> size,
                         std::optional<std::uint32_t> flags, std::optional<std::uint32_t> mode,
                         std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                         std::optional<std::uint64_t> fh, std::stop_token interrupt = {},
                         std::optional<Changer> changer = std::nullopt);
    FsTask<std::string> readlink(std::uint64_t ino);
    // The explicit owner a node created by (uid, gid), the request's filesystem ids, records:
    // none for the mount's own uid and gid, which it shows without one.
    std::optional<metablock::Owner> creator(std::uint32_t uid, std::uint32_t gid) const;
    // What a node made in `parent` takes from it, given its creator's owner (as `creator` gives
    // it) and its permission bits: a set-group-id directory gives it its group, and a new
    // directory its set-group-id bit too.
    void inherit_from_parent(std::uint64_t parent, std::optional<metablock::Owner>& owner, std::uint32_t& mode,
                             bool directory) const;
    // The mode a new node of `mode` in `parent` takes by `creator`: a file made in a
    // set-group-id directory, whose group it takes, keeps its own set-group-id bit only where
    // its creator is of that group or holds CAP_FSETID over the directory (privileges.cpp).
    std::uint32_t creation_mode(std::uint64_t parent, std::uint32_t mode, const Changer& creator) const;
    // A note's create that waits for the store's probe ends with EINTR once `interrupt` stops.
    // A regular file made this way is stored at once, empty.
    FsTask<Entry> mknod_as(std::uint64_t parent, std::string name, std::uint32_t mode, std::uint32_t umask,
                           std::uint32_t rdev, std::optional<metablock::Owner> owner, std::stop_token interrupt = {});
    // The node of a create, whose open and close store the file.
    FsTask<Entry> create_node_as(std::uint64_t parent, std::string name, std::uint32_t mode, std::uint32_t umask,
                                 std::uint32_t rdev, std::optional<metablock::Owner> owner,
                                 std::stop_token interrupt = {});
    FsTask<Entry> mkdir_as(std::uint64_t parent, std::string name, std::uint32_t mode, std::uint32_t umask,
                           std::optional<metablock::Owner> owner);
    FsTask<Entry> symlink(std::uint64_t parent, std::string name, std::string link);
    // An unlink or rename that waits for a close still storing a file whose open readers it
    // keeps reading ends with EINTR once `interrupt` stops.
    FsTask<void> unlink(std::uint64_t parent, std::string name, std::stop_token interrupt = {});
    FsTask<void> rmdir(std::uint64_t parent, std::string name);
    // A rename that waits for the store's probe ends with EINTR once `interrupt` stops, before
    // it has changed anything.
    FsTask<void> rename(std::uint64_t old_parent, std::string old_name, std::uint64_t new_parent,
                        std::string new_name, RenameFlags flags, std::stop_token interrupt = {});
    FsTask<orvek_base::Bytes> read(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size,
                                   std::int32_t flags, std::optional<std::uint64_t> lock_owner);
    // A write that waits for another handle's writer ends with EINTR once `interrupt` stops.
    FsTask<std::uint32_t> write(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, orvek_base::Bytes data,
                                std::uint32_t write_flags, std::int32_t flags,
                                std::optional<std::uint64_t> lock_owner, std::stop_token interrupt = {});
    // A flush that waits for another handle's close or its own handle's upload ends with EINTR
    // once `dying` (its caller's death) stops; what its handle wrote is then stored at its
    // release. A flush by a process other than the handle's opener reports no upload of its
    // own: it ends so at `interrupt` (the request's) too.
    FsTask<void> flush(std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner, std::uint32_t pid,
                       std::stop_token dying = {}, std::stop_token interrupt = {});
    FsTask<void> release(std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                         std::optional<std::uint64_t> lock_owner, bool flush);
    FsTask<void> fsync(std::uint64_t ino, std::uint64_t fh, bool datasync);
    FsTask<Opened> opendir(std::uint64_t ino, std::int32_t flags);
    FsTask<void> readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                         std::shared_ptr<DirectoryReplier> reply);
    FsTask<void> readdirplus(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                             std::shared_ptr<DirectoryReplier> reply);
    FsTask<void> releasedir(std::uint64_t ino, std::uint64_t fh, std::int32_t flags);
    boost::asio::awaitable<StatFs> statfs(std::uint64_t ino);
    FsTask<XattrReply> getxattr(std::uint64_t ino, std::string name, std::uint32_t size);
    FsTask<void> setxattr(std::uint64_t ino, std::string name, std::vector<std::uint8_t> value, std::int32_t flags);
    FsTask<XattrReply> listxattr(std::uint64_t ino, std::uint32_t size);
    FsTask<void> removexattr(std::uint64_t ino, std::string name);
    FsTask<void> fallocate(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::int64_t length,
                           std::int32_t mode);
    FsTask<std::int64_t> lseek(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::int32_t whence);
    // Whether the mount copies ranges from open `fh_in` to open `fh_out` itself (see
    // copy_file_range); the kernel copies between every other pair of opens.
    bool copies_between(std::uint64_t fh_in, std::uint64_t fh_out) const;
    // Copies up to `len` bytes from open `fh_in` to open `fh_out` by reading the one and writing
    // the other; how many were copied. One that waits for another handle's writer ends with
    // EINTR once `interrupt` stops.
    FsTask<std::uint32_t> copy_file_range(std::uint64_t ino_in, std::uint64_t fh_in, std::int64_t offset_in,
                                          std::uint64_t ino_out, std::uint64_t fh_out, std::int64_t offset_out,
                                          std::uint64_t len, std::stop_token interrupt = {});

    // After a change of the file's content (a write, an open that truncates, a space allocation,
    // a copy into it): takes away what a local disk then takes (privileges.cpp).
    FsTask<void> drop_privileges(std::uint64_t ino, Changer changer);
    // Whether that would take anything: answered from memory, at no cost for most files.
    bool has_privileges_to_drop(std::uint64_t ino, const Changer& changer) const;
    // Whether the kernel leaves the set-id bits to the mount (it then sends its kill flags).
    bool drops_setid_bits() const { return setid_bits_dropped_here.load(std::memory_order_relaxed); }
    // Thread `pid` changed the file through handle `fh` (a write, a copy or a size change):
    // whose close then stores is decided in flush.cpp.
    void wrote_through(std::uint64_t fh, std::uint32_t pid);

    // ---- Steps shared with the open path -------------------------------------------------
    // The kernel attributes of an inode; records the kind reported for it.
    lodex::FileAttr make_attr(const metablock::InodeInformation& info);
    // The permission bits and group shown for an inode: its own, else the mount's defaults.
    std::pair<std::uint32_t, std::uint32_t> shown_perm_and_gid(const metablock::InodeStat& stat,
                                                               metablock::InodeKind kind) const;
    // EEXIST for ".orvek" (with a synthetic namespace) and ".orvek-lostfound" under the root.
    FsResult<void> reject_reserved_root_name(std::uint64_t parent, std::string_view name) const;
    // EROFS when any number is synthetic.
    static FsResult<void> reject_if_synthetic(std::initializer_list<std::uint64_t> inos);
    // A decimal u16 (a leading "+" allowed), or the fatal message for `name`.
    static std::expected<std::uint16_t, std::string> parse_u16_setting(std::string_view name, std::string_view value);
    // The same; text that does not parse ends the process.
    static std::uint16_t parse_env_var_to_u16(std::string_view name, std::string_view value);

    // At the end of the mount: stores what mappings wrote after their open's close since the
    // last look, and watches no more.
    boost::asio::awaitable<void> finish_mapped_writes();

    FsTask<void> commit_annotation_write(std::shared_ptr<AnnotationWriteHandle> handle);
    FsTask<void> commit_preamble_write(std::uint64_t ino, std::shared_ptr<AgentPreambleWriteHandle> handle,
                                       std::uint32_t pid);
    // The buffer length of an open rewrite of the inode, if any.
    boost::asio::awaitable<std::optional<std::uint64_t>> open_preamble_write_size(std::uint64_t ino);
    boost::asio::awaitable<std::optional<std::uint64_t>> open_annotation_write_size(std::uint64_t ino);

    // Runs `fn` on the run time's pool for blocking work.
    template <typename F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) const {
        co_return co_await runtime_.run_blocking(std::move(fn));
    }

private:
    // ---- The mount's state beyond the base's ------------------------------------------------
    HandleTable<SyntheticDirHandle> synthetic_dir_handles;
    HandleTable<AnnotationDirHandle> annotation_dir_handles;
    ShardedMap<std::uint64_t, metablock::InodeKind, 64> reported_kinds;
    // Set at INIT when the kernel sends its kill flags (HANDLE_KILLPRIV_V2).
    std::atomic<bool> setid_bits_dropped_here{false};
    // The kernel's number of the mount's connection, from INIT; 0 while unknown.
    std::atomic<std::uint32_t> connection_{0};

    // What a change takes away from a file: a mode without some set-id bits, the capability
    // attribute; nothing when both are absent. `refused` when the change would take bits that
    // the caller may not take: the change is not made.
    struct Forfeit {
        std::optional<std::uint32_t> mode;
        bool capability = false;
        bool refused = false;
        bool any() const { return mode || capability; }
    };
    // What changes: the content, or the owner by a chown that names an owner or a group, or by
    // one that names neither.
    enum class ChangeOf { content, owner, nothing_named };
    Forfeit forfeit_of(std::uint64_t ino, const Changer& changer, ChangeOf change) const;
    // Applies it; under the inode's operation lock.
    FsTask<std::optional<metablock::Lookup>> apply_forfeit(std::uint64_t ino, Forfeit forfeit);

    // Logs the message at error level and ends the process.
    [[noreturn]] static void fatal_config_error(const std::string& message);
    static std::optional<std::uint16_t> tuning_variable(const char* name);

    // Lookup and getattr.
    Entry entry_from(const metablock::Lookup& lookup);
    Entry root_dotdot_entry() const;
    // A directory's attributes from the configuration alone (parents outside the synthetic tree).
    lodex::FileAttr config_dir_attr(std::uint64_t ino) const;
    boost::asio::awaitable<void> apply_preamble_write_size(std::uint64_t ino, lodex::FileAttr& attr);

    // Directory listing.
    FsTask<void> readdir_impl(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                              std::shared_ptr<DirectoryReplier> reply, bool is_readdirplus);
    FsTask<void> synthetic_readdir_impl(std::uint64_t parent, std::uint64_t fh, std::int64_t offset,
                                        std::shared_ptr<DirectoryReplier> reply);
    // False when the reply filled up.
    bool add_synthetic_root_entries(std::int64_t offset, DirectoryReplier& reply);

    // The annotation tree and note files.
    // The node of a directory of the tree and its object key path ("" for the root).
    FsResult<std::pair<annotation_ns::AnnNode, std::string>> annotation_dir_key(std::uint64_t parent) const;
    FsTask<Entry> annotation_lookup(std::uint64_t parent, std::string name);
    FsTask<Entry> annotation_entry(std::uint64_t ino, annotation_ns::AnnNode node);
    FsTask<metablock::Lookup> annotation_lookup_stat(std::uint64_t ino, annotation_ns::AnnNode node);
    FsTask<Attr> annotation_getattr(std::uint64_t ino);
    FsTask<Entry> annotation_mknod(std::uint64_t parent, std::string name, std::stop_token interrupt);
    FsTask<void> annotation_unlink(std::uint64_t parent, std::string name);
    FsTask<Opened> annotation_opendir(std::uint64_t parent);
    FsTask<void> annotation_readdir_impl(std::uint64_t fh, std::int64_t offset,
                                         std::shared_ptr<DirectoryReplier> reply);
    FsTask<std::uint32_t> annotation_write(std::uint64_t fh, std::int64_t offset, orvek_base::Bytes data);
    FsTask<void> persist_annotation(std::string object, std::string name, orvek_base::Bytes payload);

    // Preamble targets.
    FsTask<std::uint32_t> preamble_write(std::uint64_t fh, std::int64_t offset, orvek_base::Bytes data);
    // ftruncate of a rewrite: the buffer takes the new length.
    FsTask<void> preamble_resize(std::uint64_t fh, std::uint64_t size);
    // truncate by path while rewrites of `ino` are open: each one that will still be stored
    // takes the new length. False when there is none, and the truncation is the stored file's.
    FsTask<bool> preamble_resize_open(std::uint64_t ino, std::uint64_t size);
    // Removes a leading block from the stored content of the inode's file.
    FsTask<void> strip_target_in_place(std::uint64_t ino, std::uint32_t pid);
    boost::asio::awaitable<void> strip_before_rename(std::uint64_t parent, std::string name, std::string new_name);

    // Ordinary files: reads.
    FsTask<orvek_base::Bytes> read_file(std::uint64_t ino, std::uint64_t fh, std::int64_t offset, std::uint32_t size);
    // A read of an agent file's own bytes, at `offset` past its block.
    FsTask<orvek_base::Bytes> read_past_block(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                              std::uint64_t offset, std::uint32_t size);
    // A read of the handle's file at `offset`.
    FsTask<orvek_base::Bytes> read_handle(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                          std::int64_t offset, std::uint32_t size);
    // After a read of the handle's reader `request`, or before one at `next_read` that jumps
    // away from the reader's stream: once it reads at random, the rest of its version is fetched
    // into the local cache (see rest_fill.cpp). The fill, when one starts.
    boost::asio::awaitable<std::shared_ptr<RestFill>> fill_rest_if_random(
        SharedFileHandle handle, handles::SharedReader request, SharedPopulateSlot populate,
        std::optional<std::uint64_t> next_read = std::nullopt);
    // The bytes of another handle's staging file while it is the inode's staged writer.
    FsTask<std::optional<orvek_base::Bytes>> read_through_active_writer(std::uint64_t ino, std::int64_t offset,
                                                                        std::uint32_t size);
    // The version now committed for the inode, from its cached copy or the store.
    FsTask<orvek_base::Bytes> read_committed_object(std::uint64_t ino, std::int64_t offset, std::uint32_t size);
    // The version now at the inode's location, revalidated against the store, and its size.
    FsTask<std::pair<ObjectId, std::uint64_t>> refresh_read_request(std::uint64_t ino);
    // A read whose version moved: its bytes, or the reader to read them through.
    using Followed = std::variant<orvek_base::Bytes, handles::SharedReader>;
    // Where the version of reader handle `handle`, read through `used`, is now, under the
    // inode's operation lock, which this mount's renames and unlinks of the file hold from
    // before they change the store until the handle reads where its bytes went, and a close
    // storing a new version holds as well: the local copy an unlink or rename over the file
    // left it (which answers the read at `offset`), the reader such a change put in place, or
    // a new reader of what the inode's location holds (its cache fill given up). `failed`: a
    // read through `used` found the version gone.
    FsTask<Followed> follow_version(std::uint64_t ino, SharedFileHandle handle, handles::SharedReader used,
                                    SharedPopulateSlot populate, std::uint64_t offset, std::uint32_t size,
                                    bool failed);

    // Ordinary files: writes. `may_append`: a write() of the caller's, which an O_APPEND open
    // puts at the end of its file; the pages of a mapping, written back, carry their offsets.
    // With `in_place`, no bytes: the local copy `in_place` changed in place, which the writer
    // records when its staging file is that copy; 1 when it is, else 0.
    FsTask<std::uint32_t> write_file(std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                     orvek_base::Bytes data, bool may_append, std::stop_token interrupt,
                                     const orvek_base::File* in_place = nullptr);
    static bool wants_writer_slot(const FileHandleState& state);
    std::optional<std::pair<std::uint64_t, SharedFileHandle>> other_active_writer(std::uint64_t ino, std::uint64_t fh);
    bool writer_slot_taken(std::uint64_t ino, std::uint64_t fh);
    // Writes through the holder's staging file and joins it; none when the holder is no
    // longer the staged writer, EINTR when interrupted while the holder is busy. `own` and
    // `detached` belong to the caller, which awaits this.
    FsTask<std::optional<std::uint32_t>> write_through_writer(std::uint64_t ino, std::uint64_t fh, FileHandleState& own,
                                                              std::optional<handles::DetachedObject>& detached,
                                                              std::uint64_t holder_fh, SharedFileHandle holder,
                                                              std::int64_t offset, orvek_base::Bytes data,
                                                              bool append, std::stop_token interrupt,
                                                              const orvek_base::File* in_place);
    // The readers' copy holds another version than the inode's: a first write brings it there.
    bool copy_lags_behind(std::uint64_t ino);
    FsTask<void> claim_writer_slot(std::uint64_t ino, std::uint64_t fh, SharedFileHandle handle,
                                   FileHandleState& state, std::optional<handles::DetachedObject>& detached,
                                   std::stop_token interrupt, std::optional<FetchedVersion> fetched);
    FsTask<FileHandleState> promote_pending_write_handle(std::uint64_t ino, std::uint64_t fh, bool is_truncate,
                                                         metablock::S3Location handle_location,
                                                         std::stop_token interrupt, std::optional<FetchedVersion> fetched);

    // Ordinary files: flush, release, fsync.
    FsTask<void> flush_file(std::uint64_t ino, std::uint64_t fh, std::uint32_t pid, std::stop_token dying = {},
                            std::stop_token interrupt = {});
    // Whether a close by `pid`, of a process other than the opening one, stores.
    boost::asio::awaitable<bool> others_close_stores(SharedFileHandle handle, std::uint32_t pid);
    // Mappings of opens beside passthrough readers (mapped_writes.cpp, see fs/passthrough.hpp).
    // The watched copy's bytes when they changed since they were last taken.
    FsTask<std::optional<BackingBytes>> look_at_mapped(std::shared_ptr<MappedBacking> mapped);
    // Writes the watched copy's first `size` bytes through handle `fh`: the bytes written.
    FsTask<BackingBytes> write_backing_through(std::uint64_t ino, std::uint64_t fh, std::shared_ptr<MappedBacking> mapped,
                                               std::uint64_t size, std::stop_token interrupt = {});
    // What the watched copy holds becomes what handle `fh` writes: its writer uploads the copy
    // when it writes the copy in place (none: that upload records what it took), else the
    // copy's `size` bytes are written through it (the bytes written).
    // A wait for another handle's writer ends with EINTR once `interrupt` stops.
    FsTask<std::optional<BackingBytes>> store_through(std::uint64_t ino, std::uint64_t fh,
                                                      std::shared_ptr<MappedBacking> mapped, std::uint64_t size,
                                                      std::stop_token interrupt = {});
    // What the mappings of an open that can write beside passthrough readers wrote since the
    // copy was last looked at is stored through the handle; EINTR once `interrupt` stops while
    // it waits for another handle's writer (its release takes them then).
    FsTask<void> take_mapped_writes(std::uint64_t ino, std::uint64_t fh, std::stop_token interrupt = {});
    FsTask<BackingBytes> keep_mapped_bytes_aside(std::uint64_t ino, S3Location where,
                                                 std::shared_ptr<MappedBacking> mapped, std::uint64_t size) override;
    // A released handle's share of the watch passes to the inode.
    static void leave_mapped_backing(const SharedFileHandle& handle);
    // Once no open handle shares the watch: stores what changed as a new version of the object,
    // or keeps it aside when the object changed by another route, and ends the watch once no
    // writable mapping of the file can be left. `last`: no later look comes for the inode.
    FsTask<void> store_mapped_backing(std::uint64_t ino, std::shared_ptr<MappedBacking> mapped, bool last);
    // Whether a writable mapping of the watched file may be left (true when unknown).
    boost::asio::awaitable<bool> mapping_may_remain(std::shared_ptr<MappedBacking> mapped);
    // Every watch of the inode; false when some change could not be stored (logged).
    boost::asio::awaitable<bool> look_at_mapped_backings(std::uint64_t ino, bool last);
    // The look an open makes, run as a task of its own (it may upload): false when `interrupt`
    // stops first, and the look goes on alone; the unmount waits for it.
    boost::asio::awaitable<bool> look_at_mapped_backings_apart(std::uint64_t ino, std::stop_token interrupt);
    // The kernel's forget of a watched inode.
    boost::asio::awaitable<void> forget_mapped_backings(std::uint64_t ino, std::uint64_t n);
    // Commits the writer a joined handle wrote through.
    FsTask<void> commit_through_writer(std::uint64_t ino, Joined joined, std::stop_token interrupt = {});
    FsTask<void> release_file(std::uint64_t ino, std::uint64_t fh);
    // A created, never written file becomes its handle's writer, so that release stores it.
    FsTask<std::optional<FileHandleState>> materialize_empty_on_release(std::uint64_t ino, std::uint64_t fh,
                                                                        SharedFileHandle handle);
    // Gives up a detached object; the last reference to a moved-aside object deletes it.
    boost::asio::awaitable<void> reclaim_detached(std::optional<handles::DetachedObject> detached);
    // A moved-aside object for readers to share; deleted with its last reference.
    handles::OrphanRef share_orphan(metablock::OrphanObject orphan);
    FsTask<void> fsync_file(std::uint64_t ino, std::uint64_t fh);

    // Size changes of open files. One attempt (the inode's operation lock held): the new
    // attributes when a handle's staging file took the size, none when no handle holds the
    // content; EBUSY while another handle holds the writer slot.
    FsTask<std::optional<metablock::Lookup>> resize_open_handles(std::uint64_t ino, std::optional<std::uint64_t> fh,
                                                                 std::uint64_t new_size);
    boost::asio::awaitable<void> join_after_truncate(std::uint64_t ino, std::uint64_t fh, Joined writer);
    FsTask<std::optional<metablock::Lookup>> truncate_empty_handle(
        std::uint64_t ino, std::vector<std::pair<std::uint64_t, SharedFileHandle>> handles, std::uint64_t new_size);

    // Namespace changes that keep open readers reading.
    // The name's lookup when some open handle carries the name (the caller forgets it).
    boost::asio::awaitable<std::optional<metablock::Lookup>> lookup_for_open_readers(std::uint64_t parent,
                                                                                     std::string name);
    boost::asio::awaitable<std::vector<SharedFileHandle>> open_readers_of(std::uint64_t ino);
    // `lookup` as the file is once the upload of a close still storing it has ended: the
    // readers' copy is of what that upload stores, never of the version it replaces.
    FsTask<metablock::Lookup> lookup_after_upload(metablock::Lookup lookup, std::stop_token interrupt);
    boost::asio::awaitable<void> rewire_readers(std::vector<SharedFileHandle> readers,
                                                handles::DetachedObject detached);
    // EEXIST when a no-replace rename of `source` would meet an existing name.
    FsTask<void> refuse_taken_name(const metablock::Lookup& source, std::uint64_t new_parent, std::string new_name);
    FsTask<metablock::Removal> metablock_rename(std::uint64_t old_parent, std::string old_name,
                                                std::uint64_t new_parent, std::string new_name,
                                                bool overwrites_allowed, bool preserve_dest);
    FsTask<void> rename_keeping_dest_readers(std::uint64_t old_parent, std::string old_name, std::uint64_t new_parent,
                                             std::string new_name, bool overwrites_allowed,
                                             std::optional<metablock::Lookup> dest, std::stop_token interrupt);
    void rename_open_handles(std::uint64_t ino, const std::string& new_name);
    // The readers of a file this mount renamed read its version under the new key, where the
    // store's rename put it.
    boost::asio::awaitable<void> follow_renamed_readers(std::uint64_t ino);
    // Uploads a created, never written file before it is renamed.
    boost::asio::awaitable<void> commit_unwritten(std::uint64_t parent, std::string name);
    FsTask<void> commit_unwritten_inode(std::uint64_t ino);
    FsTask<void> unlink_keeping_readers(std::uint64_t parent, std::string name, metablock::Lookup lookup,
                                        std::stop_token interrupt);
    FsTask<void> unlink_name(std::uint64_t parent, std::string name);

    // Stores `content` as the inode's file through an internal open, write, flush and release.
    FsTask<void> store_through_file_path(std::uint64_t ino, std::vector<std::uint8_t> content, std::uint32_t pid);
    // The internal open of such a store (truncating, without the preamble overlay), and its
    // flush (when `written` holds) and release; the first failure. With `keep_content` the
    // open neither truncates nor waits for another writer: EBUSY while there is one.
    FsTask<std::uint64_t> open_to_store(std::uint64_t ino, std::uint32_t pid, bool keep_content = false);
    FsTask<void> finish_store(std::uint64_t ino, std::uint64_t fh, std::uint32_t pid, FsResult<void> written);

    // Looks that interrupted opens left running.
    std::atomic<std::size_t> looks_apart_{0};
    orvek_base::async::Notify looks_apart_ended_;
    orvek_base::EventLoopGroup runtime_;
};

}  // namespace orvek_fs::fs
