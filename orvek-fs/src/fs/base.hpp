#pragma once
// The part of the filesystem core that opens files: the handle tables and per-inode state that
// open, the read-cache fill, kernel passthrough and the writers' uploads work on, and those
// operations themselves. The filesystem core (S3Filesystem) derives from it and adds the data
// path and the namespace operations.
//
// Thread safety: every operation may run concurrently on the task runtime. Opens of one inode
// are serialised by its operation lock (`lock_inode`); the handle tables are sharded maps or
// HandleTables, held for one lookup, insertion or removal. `synthetic`, `annotations`,
// `agent_preamble`, `object_cache` and `task_executor` are set before the mount serves and not
// changed afterwards. The state is the core's own: the adapter goes through the operations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "orvek_fs/annotation_ns.hpp"
#include "blocking.hpp"
#include "fs/error.hpp"
#include "fs/handles.hpp"
#include "fs/passthrough.hpp"
#include "fs/populate.hpp"
#include "sharded_map.hpp"
#include "orvek_base/async/keyed_mutex.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/async/oneshot.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/fs/flags.hpp"
#include "orvek_fs/fs/handle_table.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"
#include "orvek_fs/synthetic.hpp"
#include "orvek_fs/upload/uploader.hpp"

namespace orvek_fs::fs {

using handles::Joined;
using metablock::NewHandle;
using metablock::ReadWriteMode;
using object_cache::SharedObjectCache;

template <typename T>
using FsResult = std::expected<T, Error>;
template <typename T>
using FsTask = boost::asio::awaitable<FsResult<T>>;

// Pauses between attempts that found another handle holding an inode's writer slot: 1 ms,
// doubling up to 50 ms, so that a wait for a long upload does not keep a thread busy.
class WriterSlotBackoff {
public:
    boost::asio::awaitable<void> pause();
    // Counts the coming pause as idle (nothing was under way on the inode) or starts the
    // idle time again; the idle time so far.
    std::chrono::milliseconds note_idle(bool idle) noexcept {
        idle_ = idle ? idle_ + next_ : std::chrono::milliseconds(0);
        return idle_;
    }

private:
    std::chrono::milliseconds next_{1};
    std::chrono::milliseconds idle_{0};
};

class S3FilesystemBase {
public:
    // Blocking threads of one mount for local file work of opens, reads and staging files.
    static constexpr std::size_t kLocalIoThreads = 4;

    // Builds the uploader from `config` (storage class, CRC32C when upload checksums are on,
    // the I/O retry budget, the metadata source). `task_executor`: the task runtime's handle;
    // absent, reads fill no cache.
    S3FilesystemBase(orvek_client::object_client::SharedObjectClient client, S3FilesystemConfig config,
                     metablock::SharedMetablock metablock, prefetch::Prefetcher prefetcher,
                     std::optional<boost::asio::any_io_executor> task_executor,
                     std::shared_ptr<prefetch::part_stream::Sleeper> sleeper = prefetch::part_stream::timer_sleeper());
    virtual ~S3FilesystemBase();
    S3FilesystemBase(const S3FilesystemBase&) = delete;
    S3FilesystemBase& operator=(const S3FilesystemBase&) = delete;

    // Attaches the local object cache here and to the uploader.
    void set_object_cache(SharedObjectCache cache);
    // Takes the inode's operation lock (see the lock order in orvek_fs/fs/filesystem.hpp);
    // held until the guard goes.
    boost::asio::awaitable<orvek_base::async::KeyedMutex::Locked> lock_inode(std::uint64_t ino) {
        return inode_op_locks.lock(ino);
    }
    std::uint64_t next_handle() { return handle_counter.fetch_add(1); }
    // The version identity of the lookup's object (full key and entity tag), if it has one.
    static std::optional<ObjectId> object_id_of(const metablock::Lookup& lookup);

    // ---- Open dispatch ----------------------------------------------------------------------
    // With `only_as_writer`, a write open fails with EBUSY when another handle is the writer.
    FsTask<Opened> open_inner(std::uint64_t ino, OpenFlags flags, std::uint32_t pid, bool apply_preamble_overlay,
                              bool only_as_writer = false, std::stop_token interrupt = {});

    // ---- Handle states at open and for writing ----------------------------------------------
    // A writer of the readers' copy waits for an open bringing it until `interrupt` stops, and
    // brings it from `fetched` when given (the bytes of the version of `new_handle`'s lookup).
    FsTask<FileHandleState> build_open_handle_state(std::uint64_t ino, std::uint64_t fh, NewHandle new_handle,
                                                    bool rdwr, std::stop_token interrupt = {},
                                                    std::shared_ptr<const orvek_base::File> fetched = nullptr);
    // `state` is the handle's locked state; it becomes a pending writer joined to `holder`.
    // Returns the detached object the handle held as a reader, if any.
    boost::asio::awaitable<std::optional<handles::DetachedObject>> join_writer(std::uint64_t ino, std::uint64_t fh,
                                                                             FileHandleState* state, Joined holder);
    FsTask<FileHandleState> upgrade_read_handle_to_write(std::uint64_t ino, std::uint64_t fh,
                                                         std::stop_token interrupt = {},
                                                         std::optional<FetchedVersion> fetched = std::nullopt);
    // Lets an open or close of the inode that changes its writer go through (it needs the
    // inode's operation lock), then pauses before the caller tries again. EINTR once
    // `interrupt` is stopped; EBUSY once the slot stayed taken for `writer_slot_idle_limit`
    // with nothing under way on the inode, which no later attempt would change.
    FsTask<void> wait_for_writer_open_or_close(std::uint64_t ino, WriterSlotBackoff& backoff,
                                               std::stop_token interrupt);
    // How long a write waits for a writer slot that nothing on the inode is about to free.
    std::chrono::milliseconds writer_slot_idle_limit{std::chrono::minutes(1)};
    boost::asio::awaitable<std::optional<orvek_base::File>> open_validated_local(metablock::Lookup lookup, ObjectId id);
    boost::asio::awaitable<std::optional<orvek_base::File>> open_validated_local(ObjectId id, std::uint64_t size);
    boost::asio::awaitable<std::shared_ptr<handles::LocalCopy>> local_copy_of(metablock::Lookup lookup);
    // A private copy of the version of `lookup` from the store; EINTR once `interrupt` stops.
    FsTask<std::shared_ptr<handles::LocalCopy>> stage_object_copy(metablock::Lookup lookup,
                                                                  std::stop_token interrupt = {});
    std::vector<std::pair<std::uint64_t, SharedFileHandle>> open_handles_of(std::uint64_t ino) const;
    FsTask<void> materialize_writer_for_concurrent_read(std::uint64_t ino);

    // ---- Resizing a staged writer -----------------------------------------------------------
    // Sets the inode's size and the writer's staging file to `new_size` together; restores the
    // inode's size when the staging file cannot follow. `request` belongs to a locked state.
    FsTask<metablock::Lookup> resize_staged(std::uint64_t ino, upload::StagedUploadRequest* request,
                                            std::uint64_t new_size);
    // The first staged writer among `handles` resized to `new_size`, as Joined with the new
    // Lookup; none when no handle is a staged writer.
    FsTask<std::optional<std::pair<Joined, metablock::Lookup>>> truncate_staged_writer(
        std::uint64_t ino, std::vector<std::pair<std::uint64_t, SharedFileHandle>> handles, std::uint64_t new_size);

    // ---- Read-cache fill --------------------------------------------------------------------
    boost::asio::awaitable<std::optional<PopulateState>> begin_populate(ReadWriteMode mode, metablock::Lookup lookup);

    // ---- Annotation files and preamble targets ----------------------------------------------
    // An in-memory read handle over `content`, holding `charge` of the memory budget.
    boost::asio::awaitable<std::uint64_t> register_synthetic_read(std::uint64_t ino, Bytes content,
                                                                  mem_limiter::Reservation charge);
    // The handle of an open of a note file or of `@all`.
    FsTask<Opened> annotation_open(std::uint64_t ino, OpenFlags flags, std::stop_token interrupt = {});
    // The roll-up of an object's notes, absent when empty, and the budget its bytes hold.
    struct RenderedNotes {
        Bytes content;
        mem_limiter::Reservation charge;
    };
    FsTask<std::optional<RenderedNotes>> render_all_annotations(std::string object);
    // Targets larger than this keep a stored block when a rename gives them a target's name.
    static constexpr std::uint64_t kMaxStripInPlace = 16 * 1024 * 1024;
    // The preamble rewrite handle of a writable O_TRUNC open of a target; absent when the
    // inode is no target.
    boost::asio::awaitable<std::optional<std::uint64_t>> open_preamble_write(std::uint64_t ino);

    // ---- Kernel passthrough -----------------------------------------------------------------
    boost::asio::awaitable<std::optional<orvek_base::File>> maybe_passthrough_file(ReadWriteMode mode,
                                                                                 metablock::Lookup lookup,
                                                                                 OpenFlags flags);
    boost::asio::awaitable<std::expected<SharedBackingId, lodex::IoError>> attach_or_register_backing(
        std::uint64_t ino, std::uint64_t fh, RegisterBacking register_backing);
    boost::asio::awaitable<bool> demote_passthrough_open(std::uint64_t ino, std::uint64_t fh);
    // Release's part: forgets `fh`'s passthrough entry and counts the handle down in the inode's
    // record (dropping the shared backing with the last passthrough handle and the record with
    // the last handle).
    boost::asio::awaitable<void> count_down_io_mode(std::uint64_t ino, std::uint64_t fh);
    // The backing file of the inode's passthrough opens, for an open beside them; none when
    // the inode has no passthrough open.
    std::optional<BesideBacking> backing_beside_passthrough(std::uint64_t ino);
    // The inode's one local copy beside passthrough readers (see passthrough.hpp); with
    // `written`, only while a writer writes it.
    std::shared_ptr<const orvek_base::File> backing_of(std::uint64_t ino, bool written);
    // Forgets the writer of the inode's copy once it is no longer the inode's writer.
    void drop_stale_copy_writer(std::uint64_t ino);
    // Changes the inode's copy record by `f(InodeCopy&)`, if it has one, and wakes the waits on
    // copies that the change may have ended. Never erases the record.
    template <typename F>
    void update_copy(std::uint64_t ino, F f) {
        change_or_erase_copy(ino, [&](InodeCopy* c) {
            if (c) f(*c);
            return true;
        });
    }
    // As update_copy, but `f` gets the record or null, and the record is erased unless `f`
    // answers true: for the changes that end the record's use.
    template <typename F>
    void change_or_erase_copy(std::uint64_t ino, F f) {
        bool ended = false;
        copies.update_existing(ino, [&](InodeCopy* c) {
            const auto before = c ? c->waits_ended() : 0;
            const bool keep = f(c);
            ended = c && c->waits_ended() != before;
            return keep;
        });
        if (ended) copy_waits_ended.notify_waiters();
    }
    // Waits while `busy` holds of the inode's copy record (null when it has none), woken by the
    // changes that may end it, until `deadline` if given; false once `interrupt` stops.
    boost::asio::awaitable<bool> wait_on_copy(std::uint64_t ino, std::function<bool(const InodeCopy*)> busy,
                                              std::optional<orvek_base::MonoTime> deadline, std::stop_token interrupt);
    // A first write of the inode fetches the version it brings the copy to, before it takes the
    // writer slot; its end wakes the opens that wait for it.
    void first_write_fetches(std::uint64_t ino);
    void first_write_fetched(std::uint64_t ino);
    // Waits while a first write of the inode fetches, for a minute at most (it then takes the
    // writer slot, as a writer names its staging file); EINTR once `interrupt` stops.
    FsTask<void> wait_for_first_write_fetch(std::uint64_t ino, std::stop_token interrupt);
    // The state of the inode's copy (see inode_copy.hpp), and the copy into `backing` if given.
    // Changes nothing: a caller that must not see a writer who left drops it first.
    CopyView copy_view(std::uint64_t ino, std::shared_ptr<const orvek_base::File>* backing = nullptr) const;
    // The bytes of version `id` of `lookup`: its cache entry, else a private copy from the store.
    FsTask<std::shared_ptr<const orvek_base::File>> version_copy(metablock::Lookup lookup, ObjectId id,
                                                                 std::stop_token interrupt);
    // Whether readying the copy for an open of the version of `lookup` (a `reader`'s, or one that
    // can write) brings it to a version that only the store holds.
    boost::asio::awaitable<bool> bring_downloads(std::uint64_t ino, metablock::Lookup lookup, bool reader);
    // For an open that can write, before it takes the inode's lock (or a first write, before the
    // handle's state): the version the copy would be brought to, downloaded when only the store
    // holds it (else none), and, with `keep_aside`, what a mapping wrote over another version
    // kept aside. EINTR once `interrupt` stops.
    FsTask<std::optional<FetchedVersion>> fetch_for_writable_open(std::uint64_t ino, OpenFlags flags,
                                                                  std::stop_token interrupt, bool keep_aside = true);
    // The bytes `fetched` holds when they are the version of `lookup`, else null.
    static std::shared_ptr<const orvek_base::File> fetched_for(const std::optional<FetchedVersion>& fetched,
                                                               const metablock::Lookup& lookup);
    // That version from the store into a private file, for the copy to be brought to; none when
    // the local directory has no room for it whole. EINTR once `interrupt` stops.
    FsTask<std::shared_ptr<const orvek_base::File>> download_for_copy(metablock::Lookup lookup,
                                                                      std::stop_token interrupt);
    // Readies the inode's copy for an open of the version of `lookup` as its owner allows: brings
    // it to that version (the passthrough readers see it from then on), or, for a `reader`
    // beside a copy that a mapping may write, leaves it: true when the open then reads its own
    // version as any reader does rather than the shared copy. The version's bytes are `fetched`
    // when given; with `no_download` a reader whose version only the store holds reads it
    // streamed rather than have it downloaded. A download here ends EINTR once `interrupt` stops.
    FsTask<bool> bring_backing_to(std::uint64_t ino, metablock::Lookup lookup, bool reader,
                                  std::shared_ptr<const orvek_base::File> fetched = nullptr, bool no_download = false,
                                  std::stop_token interrupt = {});
    // Whether a mapping wrote `backing` over version `file_version` since its watches last took
    // it (true when unknown). What a mapping wrote over another version is kept aside, never
    // taken as the file's: false then, as the copy may be rewritten.
    FsTask<bool> mapping_wrote(std::uint64_t ino, const orvek_base::File& backing,
                               const std::optional<ObjectId>& file_version);
    // Stores the watched copy's first `size` bytes under the lost-and-found prefix of the bucket
    // of `where`: the bytes kept.
    virtual FsTask<BackingBytes> keep_mapped_bytes_aside(std::uint64_t ino, S3Location where,
                                                         std::shared_ptr<MappedBacking> mapped, std::uint64_t size) = 0;
    // Changes the copy `backing` through a writable descriptor of it (blocking), which then holds
    // `version`; EIO with `failure` when it cannot.
    using BackingChange = std::move_only_function<std::expected<void, std::error_code>(const orvek_base::File&)>;
    FsTask<void> rewrite_backing(std::uint64_t ino, std::shared_ptr<const orvek_base::File> backing,
                                 std::optional<ObjectId> version, BackingChange change, std::string_view failure);
    // After a size change by path that stored `to` from version `from`: the copy takes the new
    // length in place when it can (no download), else is brought to `to` from `fetched` (its
    // bytes). True when it must be brought and `fetched` is null: the caller downloads `to`
    // without the inode's lock and asks again.
    FsTask<bool> resize_backing(std::uint64_t ino, std::optional<ObjectId> from, metablock::Lookup to,
                                std::shared_ptr<const orvek_base::File> fetched = nullptr);
    // The staged upload of writer `fh` over the inode's copy, which it takes (brought to the
    // version of `lookup` first, from `fetched` when given, or cut to 0 with `truncate`); null
    // when the inode has no copy. Its wait for an open bringing the copy ends EINTR once
    // `interrupt` stops.
    FsTask<std::unique_ptr<upload::StagedUploadRequest>> writer_of_backing(std::uint64_t ino, std::uint64_t fh,
                                                                          metablock::Lookup lookup, bool truncate,
                                                                          std::stop_token interrupt,
                                                                          std::shared_ptr<const orvek_base::File> fetched);
    // The writer of the copy `backing` ended: it holds `version` (none: no stored version),
    // which it `uploaded` (from `snapshot` if not null) or held before; false when the cache
    // must not adopt it.
    bool copy_uploaded(std::uint64_t ino, std::uint64_t fh, const orvek_base::File& backing,
                       std::optional<ObjectId> version, bool uploaded, const upload::UploadedSnapshot* snapshot);
    // The inode's watches of `backing`.
    MappedBackings watches_of(std::uint64_t ino, const orvek_base::File& backing) const;
    // The watched file, when it is the inode's copy and nobody writes or rewrites it, holds
    // version `id` from now on (what a look stored from it through a writer of its own).
    void copy_holds(std::uint64_t ino, const MappedBacking& mapped, ObjectId id);
    // The watches of `backing` start over from its bytes as they are, those of `stored`; false
    // when one could not (logged).
    boost::asio::awaitable<bool> settle_watches(std::uint64_t ino, const orvek_base::File& backing,
                                                std::optional<ObjectId> stored);
    // Watches `backing` for an open that can write beside passthrough readers: the inode's watch
    // of that file, or, with `start`, a new one (after dropping the cached entry of the version
    // the copy holds, which a mapping may change); null when there is none or it cannot.
    // `location`: the open's object. A new watch waits for an upload that reads the copy as it
    // is (EINTR once `interrupt` stops), and starts from the version the copy holds after it.
    FsTask<std::shared_ptr<MappedBacking>> watch_mapped_backing(std::uint64_t ino, const orvek_base::File& backing,
                                                               bool start, metablock::S3Location location,
                                                               std::stop_token interrupt);
    // Asked as an upload of the copy `backing` starts (see inode_copy.hpp).
    upload::ReadPermit permit_copy_read(std::uint64_t ino, const std::shared_ptr<const orvek_base::File>& backing);
    // No writable mapping of the file `mapped` watches is left, and what they wrote is taken:
    // the watch ends (its descriptor goes with its last user), unless an open shares it again.
    void end_watch(std::uint64_t ino, const std::shared_ptr<MappedBacking>& mapped);
    // An open that failed after its watch was taken: no mapping of it exists.
    void unwatch_failed_open(std::uint64_t ino, const std::shared_ptr<MappedBacking>& mapped);
    MappedBackings mapped_backings_of(std::uint64_t ino) const;

protected:
    // The first state of a handle is built from the mount's parts.
    friend struct handles::FileHandleState;
    // The package's tests read what no operation shows (tests/core_access.hpp).
    friend struct S3FilesystemTestAccess;

    // ---- State ------------------------------------------------------------------------------
    S3FilesystemConfig config;
    metablock::SharedMetablock metablock;
    prefetch::Prefetcher prefetcher;
    // Local file work of opens and reads (and of the uploader's staging files).
    BlockingPool local_io{kLocalIoThreads};
    upload::Uploader uploader;
    std::atomic<std::uint64_t> handle_counter{1};
    ShardedMap<std::uint64_t, SharedFileHandle, 64> file_handles;
    std::shared_ptr<const synthetic::SyntheticNamespace> synthetic;
    HandleTable<handles::SyntheticFileHandle> synthetic_handles;
    HandleTable<handles::AnnotationWriteHandle> annotation_write_handles;
    HandleTable<handles::AgentPreambleWriteHandle> agent_preamble_write_handles;
    std::shared_ptr<annotation_ns::AnnotationNamespace> annotations;
    std::shared_ptr<const agent_preamble::AgentPreamble> agent_preamble;
    SharedObjectCache object_cache;
    HandleTable<PassthroughEntry> passthrough_handles;
    std::atomic<bool> passthrough_unavailable{false};
    // Each inode's opens by kind and its one local copy beside passthrough readers.
    ShardedMap<std::uint64_t, InodeCopy, 64> copies;
    // Moved by every change of a copy that may end a wait on it (see change_or_erase_copy).
    orvek_base::async::Notify copy_waits_ended;
    // The watched backing files of each inode, from the first read-write open beside passthrough
    // readers while a writable mapping of them may exist.
    ShardedMap<std::uint64_t, MappedBackings, 64> mapped_backings;
    std::optional<boost::asio::any_io_executor> task_executor;
    // The bounded pool every cache-fill writer runs on.
    FillWriterPool fill_writers;
    orvek_base::async::KeyedMutex inode_op_locks;

    FsResult<annotation_ns::AnnotationNamespace*> require_annotations() const;
    // The key in the bucket of the object at `path` below the annotation tree.
    std::string annotated_key(std::string_view path) const;
    FsTask<std::vector<metablock::AnnotationEntry>> list_notes(std::string path);

    // Annotation paths are relative to it; set by the filesystem that knows its inode layer.
    std::string mount_prefix_;
    // The inode layer's mount id, which keys of what is kept aside carry; set likewise.
    std::string mount_id_;

private:
    FsTask<std::optional<Joined>> truncate_under_active_writer(std::uint64_t ino);
    FsTask<SharedFileHandle> build_open_file_handle(std::uint64_t ino, std::uint64_t fh, NewHandle new_handle,
                                                    OpenFlags flags, std::uint32_t pid,
                                                    std::optional<PopulateState> populate, std::stop_token interrupt,
                                                    std::shared_ptr<const orvek_base::File> fetched);
    FsTask<Opened> open_synthetic(std::uint64_t ino, OpenFlags flags);
    boost::asio::awaitable<void> roll_back_registration(std::uint64_t ino, std::uint64_t fh, bool writer,
                                                        std::string_view message);
};

}  // namespace orvek_fs::fs
