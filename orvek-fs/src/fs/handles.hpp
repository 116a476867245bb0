#pragma once
// Open file handles. Every file the kernel opens on the mount is one FileHandle, registered in
// the filesystem's handle table under the number (fh) the kernel uses in later requests. It
// carries the object location, the inode, the opening process and, behind an asynchronous
// mutex, its state: a prefetching reader of one object version, a writer with its upload
// state, a reader of another writer's staging file, or a reader of an empty file. Also here:
// the detached objects that readers of unlinked or replaced objects read from, staging holds
// on the local size cap, the numbers and records of special handles, and the same-process
// test of flush.
//
// Thread safety: a FileHandle is shared (reference counted) by the handle table and every
// task working on it. Its state is reached only through the state mutex, held for a whole
// read, write, flush, fsync or release; the name has its own short mutex. UploadState's
// operations run under the state mutex of the handle that holds them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/error.hpp"
#include "fs/populate.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/bytes.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/lookup.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"
#include "orvek_fs/upload/staged.hpp"

namespace orvek_fs::fs {
class S3FilesystemBase;

// ---- Handle numbers ------------------------------------------------------------------------
// One counter per mount numbers every handle the filesystem issues; the top four bits tell
// the kind. Every tagged number has bit 63 set, so a file operation tests bit 62, then bit 60,
// then bit 63; a directory operation bit 61, then bit 63.
inline constexpr std::uint64_t kSyntheticFhTag = 0x8000000000000000ull;       // 1000
inline constexpr std::uint64_t kPreambleWriteFhTag = 0x9000000000000000ull;   // 1001
inline constexpr std::uint64_t kAnnotationDirFhTag = 0xA000000000000000ull;   // 1010
inline constexpr std::uint64_t kAnnotationWriteFhTag = 0xC000000000000000ull; // 1100

constexpr bool is_synthetic_fh(std::uint64_t fh) noexcept { return (fh >> 63) & 1; }
constexpr bool is_preamble_write_fh(std::uint64_t fh) noexcept { return (fh >> 60) & 1; }
constexpr bool is_annotation_dir_fh(std::uint64_t fh) noexcept { return (fh >> 61) & 1; }
constexpr bool is_annotation_write_fh(std::uint64_t fh) noexcept { return (fh >> 62) & 1; }

struct MappedBacking;

}  // namespace orvek_fs::fs

namespace orvek_fs::fs::handles {

using metablock::InodeError;
using metablock::Lookup;
using metablock::OrphanObject;
using metablock::S3Location;
using metablock::SharedMetablock;
using object_cache::SharedObjectCache;
using orvek_base::Bytes;

// ---- The open-handle gauge -----------------------------------------------------------------
// "fs.current_handles" with the label "type": "read", "write", "staged_read", "empty_read".
void count_handle(std::string_view type, double delta);

// ---- Staging holds and detached objects ------------------------------------------------------
struct NoRoom {};

// Bytes of the local size cap held for as long as the hold lives.
class StagingHold {
public:
    StagingHold(SharedObjectCache cache, std::uint64_t bytes) : cache_(std::move(cache)), bytes_(bytes) {}
    StagingHold(StagingHold&& o) noexcept : cache_(std::move(o.cache_)), bytes_(std::exchange(o.bytes_, 0)) {}
    StagingHold& operator=(StagingHold&&) = delete;
    ~StagingHold() {
        if (cache_ && bytes_ > 0) cache_->release_staging(bytes_);
    }
    std::uint64_t bytes() const noexcept { return bytes_; }

    // No cache or no bytes: nothing to hold. Otherwise a hold of `bytes`, or NoRoom.
    static boost::asio::awaitable<std::expected<std::optional<StagingHold>, NoRoom>> take(SharedObjectCache cache,
                                                                                          std::uint64_t bytes);

private:
    SharedObjectCache cache_;
    std::uint64_t bytes_;
};

// A local file with an object's bytes, read with positioned reads.
struct LocalCopy {
    // Absent when the file is the cache's own entry, or when nothing was reserved.
    std::optional<StagingHold> hold;
    orvek_base::File file;
};

// An object moved aside for open readers, shared by them; it is deleted from the store when
// the last reference goes. The count is its own (not the pointer's use count), so that exactly
// one holder learns that it gave up the last reference: `give_up` hands the object to that
// holder, which deletes it and waits; a reference dropped any other way (a handle torn down
// without a release) calls `on_abandoned`, which deletes it in the background.
class OrphanRef {
public:
    using Abandoned = std::function<void(OrphanObject)>;

    OrphanRef(OrphanObject object, Abandoned on_abandoned)
        : s_(std::make_shared<Shared>(std::move(object), std::move(on_abandoned))) {}
    OrphanRef(const OrphanRef& o) noexcept : s_(o.s_) {
        if (s_) s_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    OrphanRef(OrphanRef&& o) noexcept : s_(std::move(o.s_)) {}
    OrphanRef& operator=(OrphanRef o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~OrphanRef() {
        if (auto last = drop()) s_->on_abandoned(std::move(*last));
    }

    const OrphanObject& object() const noexcept { return s_->object; }
    // Gives this reference up: the object when it was the last one, else none.
    std::optional<OrphanObject> give_up() && {
        auto last = drop();
        s_.reset();
        return last;
    }

private:
    struct Shared {
        Shared(OrphanObject o, Abandoned a) : object(std::move(o)), on_abandoned(std::move(a)) {}
        OrphanObject object;
        Abandoned on_abandoned;
        std::atomic<std::size_t> refs{1};
    };
    std::optional<OrphanObject> drop() noexcept {
        if (!s_ || s_->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return std::nullopt;
        return std::move(s_->object);
    }

    std::shared_ptr<Shared> s_;
};

// What an open reader of an unlinked or overwritten object reads from.
struct DetachedObject {
    // Moved aside in the store; or a local copy.
    std::variant<OrphanRef, std::shared_ptr<LocalCopy>> v;

    static DetachedObject orphan(OrphanRef o) { return {std::move(o)}; }
    static DetachedObject copy(std::shared_ptr<LocalCopy> c) { return {std::move(c)}; }
    const OrphanObject* as_orphan() const {
        auto* p = std::get_if<0>(&v);
        return p ? &p->object() : nullptr;
    }
    const LocalCopy* as_copy() const {
        auto* p = std::get_if<1>(&v);
        return p ? p->get() : nullptr;
    }
};

struct FileHandle;
using SharedFileHandle = std::shared_ptr<FileHandle>;

// The writer a pending write handle writes through.
struct Joined {
    SharedFileHandle handle;
    std::uint64_t fh = 0;
};

// ---- The writer's upload state -------------------------------------------------------------
struct UploadState {
    struct Staged {
        std::unique_ptr<upload::StagedUploadRequest> request;
    };
    // Opened for writing while another handle was the writer: no staging file of its own
    // until it is promoted to the writer or joins it.
    struct PendingWrite {
        std::optional<Joined> joined;
        bool is_truncate = false;
    };
    // The upload was started or finished.
    struct Completed {};
    // The upload (or a write) failed; later writes, flushes and fsyncs report the errno and
    // reads answer EBADF. The staged file stays in `retained`, unread, until the handle is
    // released.
    struct Failed {
        std::int32_t errno_value = 0;
        std::unique_ptr<upload::StagedUploadRequest> retained;
    };

    std::variant<Staged, PendingWrite, Completed, Failed> v;

    bool is_staged() const noexcept { return std::holds_alternative<Staged>(v); }
    // The request of a Staged state, else null.
    upload::StagedUploadRequest* staged_request() const noexcept;

    // Writes into the staging file and extends the inode's size; the bytes written.
    boost::asio::awaitable<std::expected<std::uint32_t, Error>> write(SharedMetablock metablock,
                                                                     SharedFileHandle handle, std::int64_t offset,
                                                                     orvek_base::Bytes data, std::uint64_t fh);
    // A mapping changed the local copy `copy` in place: when the staging file is that copy, the
    // request uploads it whole (1); when it is another file, nothing (0). Errors as write's.
    boost::asio::awaitable<std::expected<std::uint32_t, Error>> note_changed_in_place(SharedFileHandle handle,
                                                                                     const orvek_base::File& copy);
    // write() of `data` at `offset` (at the end for an `append` handle), or with `in_place`
    // note_changed_in_place().
    boost::asio::awaitable<std::expected<std::uint32_t, Error>> write_or_note(SharedMetablock metablock,
                                                                             SharedFileHandle handle, bool append,
                                                                             std::int64_t offset, orvek_base::Bytes data,
                                                                             std::uint64_t fh,
                                                                             const orvek_base::File* in_place);
    // Why a state other than Staged takes no write.
    Error cannot_write(const SharedFileHandle& handle) const;
    // The end of the staged file for an append-mode write (Staged), else `offset`.
    std::uint64_t next_write_offset(std::uint64_t offset) const noexcept;
    // The staged request's size while Staged, else none.
    std::optional<std::uint64_t> next_write_offset() const noexcept;
    // fsync: makes the staging file durable and marks it synced; never uploads.
    boost::asio::awaitable<std::expected<void, Error>> commit(SharedFileHandle handle);
    // flush of the handle, one that stores when `stores` (the opening process's, or another's
    // that may be the last able to report it, see flush.cpp): uploads a dirty or synced file now, hands a lazy upload to the
    // inode layer for a clean one; does nothing for a flush that does not store.
    boost::asio::awaitable<std::expected<void, Error>> complete(SharedMetablock metablock, SharedFileHandle handle,
                                                              bool stores, std::uint64_t fh);
    // The body of a pending upload hook: uploads a still-staged request (the state becomes
    // Completed, or Failed with the errno of the failure) and answers the inode's new Lookup;
    // for any other state, absent.
    boost::asio::awaitable<std::expected<std::optional<Lookup>, InodeError>> complete_pending_upload(
        SharedMetablock metablock, std::uint64_t ino, S3Location key, std::uint64_t fh);

    // What complete_staged ends with: the inode's new Lookup, or the failure together with
    // the request, whose staged bytes the caller keeps until the handle is released.
    struct StagedCompletion {
        std::expected<Lookup, InodeError> result;
        std::unique_ptr<upload::StagedUploadRequest> retained;
    };
    // Uploads `upload` and finishes the write in the inode layer.
    static boost::asio::awaitable<StagedCompletion> complete_staged(SharedMetablock metablock, S3Location key,
                                                                    std::uint64_t ino,
                                                                    std::unique_ptr<upload::StagedUploadRequest> upload,
                                                                    std::uint64_t fh);
    // Ends the inode's writer with no new version after a failure; only logs its own failure.
    static boost::asio::awaitable<void> finish_on_error(SharedMetablock metablock, S3Location key, std::uint64_t ino,
                                                        std::uint64_t fh);
};

// ---- Handle states ---------------------------------------------------------------------------

using SharedReader = std::shared_ptr<orvek_base::async::AsyncMutexed<prefetch::PrefetchGetObject>>;

struct FileHandleState {
    struct Read {
        SharedReader request;
        SharedPopulateSlot populate;
        bool flushed = false;
        // Opened read-write: a first write turns the handle into a writer.
        bool rdwr = false;
        // Set when the object is unlinked or replaced while the handle is open.
        std::optional<DetachedObject> unlinked;
        // The reader whose version the store no longer has and this mount's cache entry of it
        // served: while it is the handle's reader, reads go to that entry without the store.
        SharedReader from_cache;
        // The version the reader `local_for` reads, whole in this mount's cache (it was there at
        // the open, or a fill of this handle made it): while that is the handle's reader, reads
        // are answered from this file without the store.
        std::shared_ptr<const orvek_base::File> local{};
        SharedReader local_for{};
        // The fill of the rest of the version for a reader that reads at random, once started;
        // it stops when this goes (see fs/rest_fill.cpp).
        std::shared_ptr<RestFill> rest_fill{};

        // Puts `next` in the place of the reader: a fill of the version the old one read stops.
        void read_with(SharedReader next) {
            request = std::move(next);
            rest_fill.reset();
        }
    };
    struct Write {
        UploadState state;
        bool flushed = false;
    };
    // Reading the staging file of the inode's writer.
    struct StagedRead {
        std::shared_ptr<orvek_base::File> file;
        // Opened read-write: a first write joins the writer or, once it is gone, becomes one.
        bool rdwr = false;
    };
    // No object of the file exists in the store yet.
    struct EmptyRead {
        bool rdwr = false;
    };

    std::variant<Read, Write, StagedRead, EmptyRead> v;

    // The gauge label of the state: "read", "write", "staged_read" or "empty_read".
    std::string_view gauge_type() const noexcept;
    // Puts `next`, a state just built (and counted), in the place of this one, which leaves
    // the gauge.
    void replace_with(FileHandleState next);

    // The initial state of a handle from the inode layer's answer; counts it in the gauge.
    static boost::asio::awaitable<std::expected<FileHandleState, Error>> create(metablock::NewHandle handle,
                                                                              S3FilesystemBase* fs, bool rdwr);
};

// The threads, as the kernel named them, that wrote through an open since its last upload
// began: a close by a process other than the opening one stores only what its own process
// wrote (see flush.cpp).
class WritersSinceUpload {
public:
    void note(std::uint32_t pid);
    // The threads noted; none when more wrote than are kept (any process may have written).
    std::optional<std::vector<std::uint32_t>> pids() const;
    void clear();

private:
    static constexpr std::size_t kKept = 32;
    mutable std::mutex mu_;
    std::vector<std::uint32_t> pids_;
    bool many_ = false;
};

struct FileHandle {
    std::uint64_t ino;
    S3Location location;
    // Every data operation on the handle holds this for its whole duration.
    orvek_base::async::AsyncMutexed<FileHandleState> state;
    // The thread that opened it (the kernel names threads), which may end before the close.
    std::uint32_t open_pid = 0;
    // Its thread group, read while that thread waited in open(): for opens that can write, whose
    // opening process's closes store. None when unknown (then both are read at a close).
    std::optional<std::uint32_t> open_tgid;
    // A close by the opening process came; another descriptor of the open may still be there.
    std::atomic<bool> closed_by_opener = false;
    WritersSinceUpload writers;
    // Opened with O_APPEND: write() goes to the end of the staged file.
    bool is_append = false;
    // An agent file read with the preamble overlay: the block served in front of the file's
    // bytes, and the validated cached copy of its version that those bytes are read from when
    // there is one. Empty for every other handle; set before the handle is published.
    Bytes preamble;
    std::shared_ptr<orvek_base::File> preamble_local;
    // An open beside passthrough readers: their backing file, the inode's one local copy, which
    // its reads come from and the kernel maps its mappings onto (see fs/passthrough.hpp).
    std::shared_ptr<const orvek_base::File> beside;
    // The watch of that copy, for an open that can write.
    std::shared_ptr<MappedBacking> mapped_backing;
    // A passthrough open without direct I/O: the kernel reads its backing file itself, and so
    // copies from it (see copy_file_range). Cleared when the kernel serves it cached after all.
    std::atomic<bool> kernel_reads_backing = false;

    FileHandle(std::uint64_t i, S3Location loc, FileHandleState s, std::uint32_t pid = 0, bool append = false)
        : ino(i), location(std::move(loc)), state(std::move(s)), open_pid(pid), is_append(append),
          name_(location.name()) {}

    std::string file_name() const {
        std::lock_guard lk(name_mu_);
        return name_;
    }
    bool is_named(std::string_view name) const {
        std::lock_guard lk(name_mu_);
        return name_ == name;
    }
    // A rename moved the open file.
    void set_name(std::string name) {
        std::lock_guard lk(name_mu_);
        name_ = std::move(name);
    }

private:
    mutable std::mutex name_mu_;
    std::string name_;
};

// ---- Same-process test of flush --------------------------------------------------------------
// The thread-group id of task `pid` from /proc ("Tgid:"), absent when it cannot be read.
std::optional<std::uint32_t> get_tgid(std::uint32_t pid);
// Equal pids, or both thread-group ids readable and equal. Reads /proc: blocking.
bool are_from_same_process(std::uint32_t pid1, std::uint32_t pid2);
// The same answer for a caller on the run time: equal pids answer at once, any other pair has
// /proc read on `blocking`, an executor for blocking work.
boost::asio::awaitable<bool> same_process(boost::asio::any_io_executor blocking, std::uint32_t pid1,
                                          std::uint32_t pid2);
// The thread group of task `pid`, read on `blocking`; none for the mount's own opens (pid 0).
boost::asio::awaitable<std::optional<std::uint32_t>> thread_group_of(boost::asio::any_io_executor blocking,
                                                                     std::uint32_t pid);
// Whether task `pid` is of the process that opened `handle`: its thread group is the opener's,
// however long ago the opening thread ended. Without the opener's, as same_process.
boost::asio::awaitable<bool> opened_by(boost::asio::any_io_executor blocking, const FileHandle& handle,
                                       std::uint32_t pid);
// Whether two handles were opened by one process, as far as their openers' ids tell.
bool same_opener(const FileHandle& a, const FileHandle& b);
// Where get_tgid reads from (null: /proc). Tests install their own to see where it is read.
using TgidSource = std::optional<std::uint32_t> (*)(std::uint32_t pid);
void set_tgid_source(TgidSource source) noexcept;
// The "Tgid:" value of a status file's text, absent when there is none or it does not parse.
std::optional<std::uint32_t> parse_tgid(std::string_view status);

// ---- Results and special handles -------------------------------------------------------------
inline constexpr std::uint32_t kFopenDirectIo = 1;

// The answer of an open.
struct Opened {
    std::uint64_t fh = 0;
    // FOPEN_* bits: FOPEN_DIRECT_IO or nothing.
    std::uint32_t flags = 0;
    // A descriptor of the cached copy for the adapter to register for kernel passthrough.
    std::optional<orvek_base::File> passthrough_file;
};

// A read handle whose content is fixed at open.
struct SyntheticFileHandle {
    std::uint64_t ino = 0;
    Bytes content;
    // The memory budget that content holds (notes and their roll-up), given back with the handle.
    mem_limiter::Reservation charge;
};

// A write to an annotation file: buffered, committed at flush and release.
struct AnnotationWriteHandle {
    std::uint64_t ino = 0;
    std::string object;
    std::string name;
    std::mutex buf_mu;
    std::vector<std::uint8_t> buf;  // under buf_mu
    std::atomic<bool> dirty{false};
    std::atomic<bool> failed{false};
    // Serialises the commits of this handle, across the store request.
    orvek_base::async::AsyncMutex commit_lock;
};

// A truncating write of a preamble target: buffered, committed through an internal open.
struct AgentPreambleWriteHandle {
    std::uint64_t ino = 0;
    std::mutex buf_mu;
    std::vector<std::uint8_t> buf;  // under buf_mu
    std::atomic<bool> dirty{false};
    std::atomic<bool> failed{false};
};

}  // namespace orvek_fs::fs::handles

namespace orvek_fs::fs {
using handles::FileHandle;
using handles::FileHandleState;
using handles::Opened;
using handles::SharedFileHandle;
using handles::UploadState;
}  // namespace orvek_fs::fs
