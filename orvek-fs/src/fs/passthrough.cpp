// Kernel passthrough of cached reads: the probe at open, the attach of the kernel registration
// after open, the fall-back to a cached open and the count-down at release; the inode's one
// local copy beside passthrough readers (see passthrough.hpp): its version, its writer, and the
// watch of what mappings write into it.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "file_copy.hpp"
#include "fs/base.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using orvek_base::File;
using orvek_base::log::Display;
using orvek_base::log::Level;

namespace {

using detail::kTarget;
// How long a writer waits for an open bringing the copy to a version before it writes a staging
// file of its own.
constexpr std::chrono::seconds kCopyRewriteLimit{60};

std::error_code last_error() { return {errno, std::system_category()}; }

// Another descriptor of `file` that can write it, whatever the first was opened for.
std::expected<File, std::error_code> reopen_writable(const File& file) {
    return File::open(fmt::format("/proc/self/fd/{}", file.fd()), O_RDWR);
}

// The first `size` bytes of `from` into `to` at the same offsets, and `to` cut to `size`.
std::expected<void, std::error_code> copy_bytes(const File& from, const File& to, std::uint64_t size) {
    if (auto r = copy_range(from, to, 0, size); !r) return r;
    return to.set_len(size);
}

bool same_file(const MappedBacking& mapped, const struct stat& st) { return mapped.dev == st.st_dev && mapped.ino == st.st_ino; }

}  // namespace

MappedBacking::MappedBacking(File f, const struct stat& st, std::optional<ObjectId> version, S3Location where)
    : file(std::move(f)), dev(st.st_dev), ino(st.st_ino), location(std::move(where)), stored_(std::move(version)) {}

bool MappedBacking::took(const BackingBytes& bytes) const {
    std::lock_guard lock(mu_);
    return bytes == taken_;
}

std::optional<ObjectId> MappedBacking::stored() const {
    std::lock_guard lock(mu_);
    return stored_;
}

std::uint32_t MappedBacking::handles() const {
    std::lock_guard lock(mu_);
    return handles_;
}

bool MappedBacking::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

std::optional<MappedBacking::Look> MappedBacking::unshared() const {
    std::lock_guard lock(mu_);
    if (handles_ > 0 || ended_) return std::nullopt;
    return Look{changes_, records_};
}

bool MappedBacking::unchanged_since(const Look& look) const {
    std::lock_guard lock(mu_);
    return handles_ == 0 && !ended_ && changes_ == look.changes;
}

bool MappedBacking::never_mapped() const {
    std::lock_guard lock(mu_);
    return handles_ == 0 && !outlived_;
}

bool MappedBacking::join() {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    ++handles_;
    ++changes_;
    check();
    return true;
}

bool MappedBacking::leave() { return handle_left(true); }

bool MappedBacking::leave_failed() { return handle_left(false); }

bool MappedBacking::handle_left(bool released) {
    std::lock_guard lock(mu_);
    if (handles_ == 0) {
        ORVEK_WARN(kTarget, "a handle left a watch no handle shares; left as it is");
        return false;
    }
    --handles_;
    if (released) {
        outlived_ = true;
        if (handles_ == 0) just_left_ = true;
    }
    check();
    return true;
}

bool MappedBacking::take_just_left() {
    std::lock_guard lock(mu_);
    const bool left = std::exchange(just_left_, false);
    check();
    return left;
}

bool MappedBacking::end() {
    std::lock_guard lock(mu_);
    if (handles_ > 0) return false;
    ended_ = true;
    check();
    return true;
}

void MappedBacking::mark_taken(BackingBytes bytes) {
    std::lock_guard lock(mu_);
    taken_ = std::move(bytes);
    ++changes_;
    ++records_;
    check();
}

void MappedBacking::record_stored(std::optional<ObjectId> stored, std::optional<BackingBytes> bytes) {
    std::lock_guard lock(mu_);
    stored_ = std::move(stored);
    if (bytes) taken_ = std::move(*bytes);
    ++changes_;
    ++records_;
    check();
}

bool MappedBacking::look_stored(Look& look, BackingBytes bytes, std::optional<std::optional<ObjectId>> now_stored) {
    std::lock_guard lock(mu_);
    if (records_ != look.records) return false;
    const bool current = changes_ == look.changes;
    taken_ = std::move(bytes);
    if (now_stored) stored_ = std::move(*now_stored);
    ++changes_;
    ++records_;
    if (current) look = Look{changes_, records_};
    check();
    return current;
}

void MappedBacking::check() const {
#ifndef NDEBUG
    const auto breach = [](const char* what) {
        std::fprintf(stderr, "orvek: the watch of a mapped copy broke an invariant: %s\n", what);
        std::abort();
    };
    if (ended_ && handles_ > 0) breach("an ended watch is shared by open handles");
    if (just_left_ && !outlived_) breach("the last handle left a watch no handle was released from");
    if (records_ > changes_) breach("a record did not move the watch's changes");
#endif
}

orvek_base::checksums::StreamingDigest backing_digest() {
    return orvek_base::checksums::StreamingDigest(orvek_base::checksums::DigestAlgorithm::XxHash128);
}

namespace {

std::expected<BackingBytes, std::error_code> bytes_of(const File& file) {
    // Read to the end rather than to a length taken first: another open may cut the copy while
    // it is read, and that must give other bytes, not a failed look (which stores nothing).
    auto size = file.size();
    if (!size) return std::unexpected(size.error());
    auto digest = backing_digest();
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, 4096, 1 << 20)));
    std::uint64_t offset = 0;
    for (;;) {
        auto n = file.read_at(buf, offset);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        digest.update(std::span<const std::uint8_t>(buf.data(), *n));
        offset += *n;
    }
    return BackingBytes{offset, digest.finalize()};
}

}  // namespace

std::expected<std::optional<BackingBytes>, std::error_code> look_at_backing(MappedBacking& mapped) {
    auto now = bytes_of(mapped.file);
    if (!now) return std::unexpected(now.error());
    if (mapped.took(*now)) return std::nullopt;
    return std::move(*now);
}

bool may_be_mapped_writable(const MappedBacking& mapped) {
    // The kernel grants a read lease only while nobody holds the file open for writing. It is
    // taken on an open of our own and given back at once; a break in between (someone opening
    // the file for writing) signals this process with a signal that is ignored by default.
    auto probe = File::open(fmt::format("/proc/self/fd/{}", mapped.file.fd()), O_RDONLY | O_NONBLOCK);
    if (!probe) return true;
    if (::fcntl(probe->fd(), F_SETSIG, SIGURG) != 0) return true;
    if (::fcntl(probe->fd(), F_SETLEASE, F_RDLCK) != 0) return true;
    (void)::fcntl(probe->fd(), F_SETLEASE, F_UNLCK);
    return false;
}

std::expected<void, std::error_code> settle_backing(MappedBacking& mapped, std::optional<ObjectId> stored) {
    auto now = bytes_of(mapped.file);
    if (!now) return std::unexpected(now.error());
    mapped.record_stored(std::move(stored), std::move(*now));
    return {};
}

upload::ReadPermit S3FilesystemBase::permit_copy_read(std::uint64_t ino, const std::shared_ptr<const File>& backing) {
    auto read = InodeCopy::Read::not_the_copy;
    update_copy(ino, [&](InodeCopy& c) { read = c.start_upload_read(backing.get()); });
    const bool starting = read == InodeCopy::Read::snapshot;
    const bool counted = read == InodeCopy::Read::counted;
    const auto done = [this, ino, backing] {
        update_copy(ino, [&](InodeCopy& c) { c.finish_upload_read(backing.get()); });
    };
    if (starting || !watches_of(ino, *backing).empty()) {
        if (counted) done();
        return upload::ReadPermit{true, nullptr};
    }
    // No longer the readers' copy: no open beside them maps it from now on.
    if (!counted) return upload::ReadPermit{};
    struct Hold {
        explicit Hold(std::function<void()> f) : done(std::move(f)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { done(); }
        std::function<void()> done;
    };
    return upload::ReadPermit{false, std::make_shared<Hold>(done)};
}

FsTask<std::shared_ptr<MappedBacking>> S3FilesystemBase::watch_mapped_backing(std::uint64_t ino, const File& backing,
                                                                              bool start, S3Location location,
                                                                              std::stop_token interrupt) {
    const auto refuse = [ino](const std::error_code& e) {
        ORVEK_ERROR(kTarget, "cannot watch the backing file of a read-write open; its mappings' writes are not stored",
                    {{"ino", ino}, {"e", Display{e.message()}}});
        return std::shared_ptr<MappedBacking>();
    };
    // One fstat of a local file: not worth a trip to the blocking pool.
    struct stat st {};
    if (::fstat(backing.fd(), &st) != 0) co_return refuse(last_error());
    // The inode's watch of the same file, now shared by one more handle; under the map's lock.
    const auto share = [&st](const MappedBackings& watched) -> std::shared_ptr<MappedBacking> {
        for (const auto& m : watched)
            if (same_file(*m, st) && m->join()) return m;
        return nullptr;
    };
    std::shared_ptr<MappedBacking> shared;
    mapped_backings.update_existing(ino, [&](MappedBackings* watched) {
        if (watched) shared = share(*watched);
        return watched != nullptr;
    });
    if (shared || !start) co_return shared;

    // From the watch on a mapping may change the copy: an upload reading it as it is ends first,
    // and one that starts meanwhile reads a snapshot; a writer bringing it to a version (without
    // the inode's lock) ends first too. `mark` marks the watch as starting on the copy (or no
    // longer). The version the watch starts from is the copy's once nothing is under way: one
    // that ended meanwhile may have changed it.
    const auto mark = [this, ino, &backing](bool starting) {
        update_copy(ino, [&](InodeCopy& c) {
            if (starting) (void)c.start_watch(&backing);
            else c.finish_watch_start(&backing);
        });
    };
    struct Starting {
        explicit Starting(std::function<void(bool)> f) : mark(std::move(f)) { mark(true); }
        Starting(const Starting&) = delete;
        Starting& operator=(const Starting&) = delete;
        ~Starting() { mark(false); }
        std::function<void(bool)> mark;
    };
    const Starting starting(mark);
    std::optional<ObjectId> version;
    std::function<bool(const InodeCopy*)> busy = [&backing, &version](const InodeCopy* c) {
        if (!c) return false;
        auto start = c->watch_start(&backing);
        if (start.busy == 0) version = std::move(start.version);
        return start.busy > 0;
    };
    const std::optional<orvek_base::MonoTime> unbounded;
    const bool waited = co_await wait_on_copy(ino, busy, unbounded, interrupt);
    if (!waited)
        co_return std::unexpected(
            Error(EINTR, "interrupted while an upload read or a writer rewrote the file's local copy", Level::Debug));

    if (version && object_cache) {
        // From now on a mapping may change the copy: nothing reads it as the version's entry again.
        auto evicted = co_await object_cache->evict(*version);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop a cached copy that a writable mapping may have changed",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
    auto dup = backing.duplicate();
    if (!dup) co_return refuse(dup.error());
    auto watched = std::make_shared<MappedBacking>(std::move(*dup), st, version, std::move(location));
    auto job = [watched, version] { return settle_backing(*watched, version); };
    if (auto settled = co_await run_blocking_apart(local_io.executor(), std::move(job)); !settled)
        co_return refuse(settled.error());
    // Another open of the file may have started a watch meanwhile: one watch per file.
    mapped_backings.update(ino, [&](MappedBackings& all) {
        shared = share(all);
        if (!shared) all.push_back(watched);
    });
    co_return shared ? shared : watched;
}

void S3FilesystemBase::unwatch_failed_open(std::uint64_t ino, const std::shared_ptr<MappedBacking>& mapped) {
    if (!mapped) return;
    mapped_backings.update_existing(ino, [&](MappedBackings* watched) {
        if (!watched) return false;
        std::erase_if(*watched, [&](const std::shared_ptr<MappedBacking>& m) {
            // No mapping of that open exists; an earlier open's may.
            return m == mapped && m->leave_failed() && m->never_mapped();
        });
        return !watched->empty();
    });
}

void S3FilesystemBase::end_watch(std::uint64_t ino, const std::shared_ptr<MappedBacking>& mapped) {
    mapped_backings.update_existing(ino, [&](MappedBackings* watched) {
        if (!watched) return false;
        std::erase_if(*watched, [&](const std::shared_ptr<MappedBacking>& m) {
            // An open that shared it since keeps it.
            return m == mapped && m->end();
        });
        return !watched->empty();
    });
}

MappedBackings S3FilesystemBase::mapped_backings_of(std::uint64_t ino) const {
    return mapped_backings.get(ino).value_or(MappedBackings{});
}

asio::awaitable<std::optional<File>> S3FilesystemBase::maybe_passthrough_file(ReadWriteMode mode,
                                                                             metablock::Lookup lookup,
                                                                             OpenFlags flags) {
    if (passthrough_unavailable.load()) co_return std::nullopt;
    if (!std::holds_alternative<ReadWriteMode::Read>(mode.v)) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (not read mode)");
        co_return std::nullopt;
    }
    if ((flags.bits & O_ACCMODE) != 0) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (open can write)");
        co_return std::nullopt;
    }
    if (!object_cache) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (no object_cache configured)");
        co_return std::nullopt;
    }
    if (!lookup.location) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (no s3_location \u2014 synthetic?)");
        co_return std::nullopt;
    }
    const auto full_key = lookup.location->full_key().as_str();
    auto id = object_id_of(lookup);
    if (!id) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (lookup has no etag)", {{"key", full_key}});
        co_return std::nullopt;
    }
    const auto ino = lookup.ino();

    // Passthrough opens of an inode share its backing file, but only while it holds this
    // version (the open brought it there first when it could, see open).
    std::shared_ptr<const File> reuse;
    bool other_version = false;
    std::uint32_t cached = 0;
    copies.update_existing(ino, [&](InodeCopy* c) {
        if (!c) return true;
        cached = c->cached();
        reuse = c->reusable_for(id);
        other_version = c->serves_other_than(id);
        return true;
    });
    if (reuse) {
        if (auto dup = reuse->duplicate()) {
            ORVEK_DEBUG(kTarget, "passthrough-probe: reusing the inode's backing file", {{"ino", ino}});
            co_return std::move(*dup);
        } else {
            ORVEK_WARN(kTarget, "backing file clone failed", {{"ino", ino}, {"e", Display{dup.error().message()}}});
        }
    }
    if (other_version) {
        // The kernel keeps one backing file per inode while passthrough opens exist: this open
        // is served beside them, through the mount (see open).
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (the inode's backing file is another version or being written)",
                    {{"ino", ino}});
        co_return std::nullopt;
    }
    if (cached > 0) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (inode has cached handles)", {{"ino", ino}});
        co_return std::nullopt;
    }
    auto file = co_await open_validated_local(lookup, *id);
    if (file) {
        if (auto kept = file->duplicate()) {
            auto backing = std::make_shared<const File>(std::move(*kept));
            const bool adopted = copies.update(ino, [&](InodeCopy& c) { return c.adopt(std::move(backing), id); });
            if (!adopted) {
                ORVEK_DEBUG(kTarget, "passthrough-probe: skip (the inode's backing file changed meanwhile)", {{"ino", ino}});
                file.reset();
            }
        } else {
            ORVEK_WARN(kTarget, "passthrough declined: cannot retain a backing descriptor",
                       {{"ino", ino}, {"e", Display{kept.error().message()}}});
            file.reset();
        }
    }
    ORVEK_DEBUG(kTarget, "passthrough-probe: cache.open_local", {{"key", full_key}, {"hit", file.has_value()}});
    co_return file;
}

asio::awaitable<std::expected<SharedBackingId, lodex::IoError>> S3FilesystemBase::attach_or_register_backing(
    std::uint64_t ino, std::uint64_t fh, RegisterBacking register_backing) {
    auto op_lock = co_await inode_op_locks.lock(ino);
    // The registration is of the file, whatever version it holds: the kernel takes no other
    // backing for the inode while it has one.
    SharedBackingId id;
    copies.update_existing(ino, [&](InodeCopy* c) {
        if (c) id = c->registration();
        return true;
    });
    if (!id) {
        auto registered = register_backing();
        if (!registered) co_return std::unexpected(std::move(registered.error()));
        id = std::move(*registered);
        bool recorded = false;
        update_copy(ino, [&](InodeCopy& c) { recorded = c.registered(id); });
        if (!recorded)
            ORVEK_WARN(kTarget, "not recording a backing id for an inode with no passthrough handle", {{"ino", ino}});
    }
    auto attached = std::make_shared<PassthroughEntry>();
    attached->backing_id = id;
    co_await passthrough_handles.insert(fh, std::move(attached));
    co_return id;
}

asio::awaitable<bool> S3FilesystemBase::demote_passthrough_open(std::uint64_t ino, std::uint64_t fh) {
    passthrough_unavailable.store(true);
    auto op_lock = co_await inode_op_locks.lock(ino);
    bool registered = false;
    copies.update_existing(ino, [&](InodeCopy* c) {
        registered = c && c->registration();
        return true;
    });
    if (registered) co_return false;
    co_await passthrough_handles.remove(fh);
    if (auto handle = file_handles.get(fh)) (*handle)->kernel_reads_backing = false;
    // Under the inode's lock: nothing registered the copy since.
    update_copy(ino, [](InodeCopy& c) { (void)c.demoted(); });
    co_return true;
}

std::optional<BesideBacking> S3FilesystemBase::backing_beside_passthrough(std::uint64_t ino) {
    std::shared_ptr<const File> backing;
    std::optional<ObjectId> version;
    copies.update_existing(ino, [&](InodeCopy* c) {
        if (c && (backing = c->shared())) version = c->version();
        return true;
    });
    if (!backing) return std::nullopt;
    auto dup = backing->duplicate();
    if (!dup) {
        ORVEK_WARN(kTarget, "backing file clone failed", {{"ino", ino}, {"e", Display{dup.error().message()}}});
        return std::nullopt;
    }
    return BesideBacking{std::move(*dup), std::move(backing), std::move(version)};
}

asio::awaitable<void> S3FilesystemBase::count_down_io_mode(std::uint64_t ino, std::uint64_t fh) {
    auto removed = co_await passthrough_handles.remove(fh);
    const bool was_passthrough = removed != nullptr;
    change_or_erase_copy(ino, [was_passthrough, fh](InodeCopy* c) { return c && c->closed(was_passthrough, fh); });
}

// ---- The one local copy ---------------------------------------------------------------------------

void S3FilesystemBase::drop_stale_copy_writer(std::uint64_t ino) {
    std::optional<std::uint64_t> writer;
    copies.update_existing(ino, [&](InodeCopy* c) {
        if (c) writer = c->writer();
        return true;
    });
    // A writer whose upload failed keeps its handle, but no longer the writer slot.
    if (!writer || metablock->active_writer(ino) == writer) return;
    update_copy(ino, [&](InodeCopy& c) { c.give_back(*writer); });
}

std::shared_ptr<const File> S3FilesystemBase::backing_of(std::uint64_t ino, bool written) {
    std::shared_ptr<const File> backing;
    copies.update_existing(ino, [&](InodeCopy* c) {
        if (c) backing = c->shared(written);
        return true;
    });
    return backing;
}

CopyView S3FilesystemBase::copy_view(std::uint64_t ino, std::shared_ptr<const File>* backing_out) const {
    std::shared_ptr<const File> backing;
    CopyView view;
    if (auto copy = copies.get(ino)) {
        view = copy->view();
        backing = copy->shared();
    }
    if (view.state == CopyState::held && !watches_of(ino, *backing).empty()) view.state = CopyState::mapped;
    if (backing_out) *backing_out = std::move(backing);
    return view;
}

FsTask<std::shared_ptr<const File>> S3FilesystemBase::version_copy(metablock::Lookup lookup, ObjectId id,
                                                                   std::stop_token interrupt) {
    // Its own cache entry, else a private copy from the store.
    if (auto local = co_await open_validated_local(lookup, std::move(id))) co_return std::make_shared<const File>(std::move(*local));
    auto staged = co_await stage_object_copy(std::move(lookup), std::move(interrupt));
    if (!staged && staged.error().to_errno() == ENOSPC)
        co_return std::unexpected(
            Error(ENOSPC, "no room under the local directory's size cap for a whole copy of the file's version", Level::Warn));
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    co_return std::shared_ptr<const File>(*staged, &(*staged)->file);
}

asio::awaitable<bool> S3FilesystemBase::bring_downloads(std::uint64_t ino, metablock::Lookup lookup, bool reader) {
    auto id = object_id_of(lookup);
    // An open that can write has a copy a mapping may write brought too, unless the mapping wrote.
    drop_stale_copy_writer(ino);
    const auto step = step_for_version(copy_view(ino), id);
    if (step != CopyStep::bring && (reader || step != CopyStep::private_copy)) co_return false;
    co_return !(co_await open_validated_local(std::move(lookup), std::move(*id)));
}

FsTask<std::optional<FetchedVersion>> S3FilesystemBase::fetch_for_writable_open(std::uint64_t ino, OpenFlags flags,
                                                                                std::stop_token interrupt,
                                                                                bool keep_aside) {
    using Fetched = std::optional<FetchedVersion>;
    drop_stale_copy_writer(ino);
    if ((flags.bits & O_ACCMODE) == O_RDONLY || (flags.bits & O_TRUNC) || copy_view(ino).state == CopyState::none)
        co_return Fetched{};
    // The version as the open's registration will find it.
    auto known = co_await metablock->getattr(ino, !config.cache_config.serve_lookup_from_cache);
    if (!known) co_return Fetched{};  // the registration reports it
    auto id = object_id_of(*known);
    if (!id) co_return Fetched{};
    Fetched fetched;
    const bool downloads = co_await bring_downloads(ino, *known, false);
    if (downloads) {
        auto downloaded = co_await download_for_copy(*known, interrupt);
        // A version replaced meanwhile (a close's upload still landing): the registration finds
        // the newer one and brings it under the lock, as without this fetch.
        const bool replaced = !downloaded && downloaded.error().to_errno() == ESTALE;
        if (!downloaded && !replaced) co_return std::unexpected(std::move(downloaded.error()));
        if (downloaded && *downloaded) fetched = FetchedVersion{*id, std::move(*downloaded)};
    }
    // What a mapping wrote over a version the file no longer is goes to the store now, after
    // the download: the copy's bring under the lock then finds it taken (only what a mapping
    // writes in between is stored there), so the inode's other operations do not wait for it.
    std::shared_ptr<const File> backing;
    drop_stale_copy_writer(ino);
    if (keep_aside && step_for_version(copy_view(ino, &backing), id) == CopyStep::private_copy && backing) {
        auto wrote = co_await mapping_wrote(ino, *backing, id);
        if (!wrote) co_return std::unexpected(std::move(wrote.error()));
    }
    co_return fetched;
}

std::shared_ptr<const File> S3FilesystemBase::fetched_for(const std::optional<FetchedVersion>& fetched,
                                                         const metablock::Lookup& lookup) {
    if (!fetched || object_id_of(lookup) != fetched->id) return nullptr;
    return fetched->file;
}

FsTask<std::shared_ptr<const File>> S3FilesystemBase::download_for_copy(metablock::Lookup lookup,
                                                                        std::stop_token interrupt) {
    auto staged = co_await stage_object_copy(std::move(lookup), std::move(interrupt));
    if (staged) co_return std::shared_ptr<const File>(*staged, &(*staged)->file);
    // No room for the whole version under the local directory's cap: the open streams it.
    if (staged.error().to_errno() == ENOSPC) co_return std::shared_ptr<const File>{};
    co_return std::unexpected(std::move(staged.error()));
}

FsTask<bool> S3FilesystemBase::bring_backing_to(std::uint64_t ino, metablock::Lookup lookup, bool reader,
                                                std::shared_ptr<const File> fetched, bool no_download,
                                                std::stop_token interrupt) {
    auto id = object_id_of(lookup);
    std::shared_ptr<const File> backing;
    drop_stale_copy_writer(ino);
    const auto copy = copy_view(ino, &backing);
    const auto step = step_for_version(copy, id);
    if (step == CopyStep::keep) co_return false;
    if (step == CopyStep::private_copy) {
        // A mapping may write the copy at any moment: a reader never has it rewritten, and
        // reads its version as any reader does, streamed.
        if (reader) {
            ORVEK_DEBUG(kTarget, "a writable mapping may change the passthrough readers' copy; the open reads its own version",
                        {{"ino", ino}});
            co_return true;
        }
    }
    const auto size = lookup.stat().size;
    // The version's bytes whole first, so that the readers' copy never holds a part of it only.
    FsResult<std::shared_ptr<const File>> source = std::move(fetched);
    if (!*source && no_download) {
        auto local = co_await open_validated_local(lookup, *id);
        if (!local) co_return reader;
        source = std::make_shared<const File>(std::move(*local));
    }
    if (!*source) source = co_await version_copy(lookup, *id, std::move(interrupt));
    if (!source) co_return std::unexpected(std::move(source.error()));
    // The watches take the version's bytes, not the copy's as they are once it is written: what
    // a mapping writes while it is, the next look finds and stores.
    std::optional<BackingBytes> version_bytes;
    if (copy.state == CopyState::mapped) {
        auto job = [source = *source] { return bytes_of(*source); };
        auto bytes = co_await run_blocking_apart(local_io.executor(), std::move(job));
        if (!bytes)
            co_return std::unexpected(Error(EIO, "cannot read the version a mapped copy is brought to", Level::Warn,
                                            orvek_base::share_error(object_cache::IoError(bytes.error()))));
        version_bytes = std::move(*bytes);
    }
    // A writer that took the copy meanwhile (a first write takes it without the inode's lock)
    // writes it from now on; else no writer takes it until it holds the version.
    bool claimed = false;
    update_copy(ino, [&](InodeCopy& c) { claimed = c.start_rewrite(backing.get()); });
    if (!claimed) co_return false;
    struct Unclaim {
        S3FilesystemBase* fs;
        std::uint64_t ino;
        const File* backing;
        ~Unclaim() {
            fs->update_copy(ino, [this](InodeCopy& c) { c.finish_rewrite(backing); });
        }
    } unclaim{this, ino, backing.get()};
    if (copy.version && object_cache) {
        // The copy may be that version's entry: it holds another version from now on.
        auto evicted = co_await object_cache->evict(*copy.version);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop the cached entry of a local copy that takes another version",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
    // A writer takes a copy a mapping may write: it starts from the file's version unless a
    // mapping wrote the copy, looked at only now, the last step before the version replaces it.
    if (step == CopyStep::private_copy) {
        auto wrote = co_await mapping_wrote(ino, *backing, id);
        if (!wrote) co_return std::unexpected(std::move(wrote.error()));
        if (*wrote) {
            // Left as it was: it holds its version again.
            update_copy(ino, [&](InodeCopy& c) { (void)c.rewritten(backing.get(), copy.version); });
            co_return false;
        }
    }
    auto change = [source = *source, size](const File& writable) { return copy_bytes(*source, writable, size); };
    if (auto copied = co_await rewrite_backing(ino, backing, id, std::move(change),
                                               "cannot bring the passthrough readers' copy to the file's version");
        !copied)
        co_return std::unexpected(std::move(copied.error()));
    for (auto& mapped : version_bytes ? watches_of(ino, *backing) : MappedBackings{})
        mapped->record_stored(id, *version_bytes);
    ORVEK_DEBUG(kTarget, "brought the passthrough readers' copy to the file's version", {{"ino", ino}, {"size", size}});
    co_return false;
}

FsTask<bool> S3FilesystemBase::mapping_wrote(std::uint64_t ino, const File& backing,
                                             const std::optional<ObjectId>& file_version) {
    for (auto& mapped : watches_of(ino, backing)) {
        auto job = [mapped] { return look_at_backing(*mapped); };
        auto change = co_await run_blocking_apart(local_io.executor(), std::move(job));
        if (!change) {
            // Unknown whether a mapping wrote: the copy is kept rather than risk its bytes.
            ORVEK_WARN(kTarget, "cannot tell whether a mapping wrote the passthrough readers' copy; kept as it is",
                       {{"ino", ino}, {"e", Display{change.error().message()}}});
            co_return true;
        }
        if (!*change) continue;
        if (same_version(mapped->stored(), file_version)) {
            ORVEK_DEBUG(kTarget, "the passthrough readers' copy holds a mapping's unstored bytes; kept as it is",
                        {{"ino", ino}});
            co_return true;
        }
        // Written over a version the file no longer is: stored as the file they would put that
        // version's other bytes back over the newer one.
        auto kept = co_await keep_mapped_bytes_aside(ino, mapped->location, mapped, (*change)->size);
        if (!kept) co_return std::unexpected(std::move(kept.error()));
        mapped->mark_taken(std::move(*kept));
    }
    co_return false;
}

FsTask<void> S3FilesystemBase::rewrite_backing(std::uint64_t ino, std::shared_ptr<const File> backing,
                                               std::optional<ObjectId> version, BackingChange change,
                                               std::string_view failure) {
    auto job = [backing, change = std::move(change)]() mutable -> std::expected<void, std::error_code> {
        auto writable = reopen_writable(*backing);
        if (!writable) return std::unexpected(writable.error());
        return change(*writable);
    };
    if (auto done = co_await run_blocking_apart(local_io.executor(), std::move(job)); !done)
        co_return std::unexpected(Error(EIO, std::string(failure), Level::Warn,
                                        orvek_base::share_error(object_cache::IoError(done.error()))));
    update_copy(ino, [&](InodeCopy& c) { (void)c.rewritten(backing.get(), version); });
    co_return FsResult<void>{};
}

FsTask<bool> S3FilesystemBase::resize_backing(std::uint64_t ino, std::optional<ObjectId> from, metablock::Lookup to,
                                              std::shared_ptr<const File> fetched) {
    std::shared_ptr<const File> backing;
    drop_stale_copy_writer(ino);
    const auto copy = copy_view(ino, &backing);
    const auto step = step_for_size(copy, from);
    if (step == CopyStep::bring) {
        // Its bytes come from the store without the inode's lock, by the caller.
        if (!fetched) co_return true;
        if (auto brought = co_await bring_backing_to(ino, std::move(to), false, std::move(fetched)); !brought)
            co_return std::unexpected(std::move(brought.error()));
        co_return false;
    }
    if (step != CopyStep::resize_in_place) co_return false;
    auto id = object_id_of(to);
    const auto size = to.stat().size;
    if (copy.version && !same_version(copy.version, id) && object_cache) {
        auto evicted = co_await object_cache->evict(*copy.version);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop the cached entry of a local copy that takes another length",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
    // A file's own length change: the kernel's mappings of the copy see it at once.
    auto change = [size](const File& writable) { return writable.set_len(size); };
    if (auto cut = co_await rewrite_backing(ino, backing, id, std::move(change),
                                            "cannot change the length of the passthrough readers' copy");
        !cut)
        co_return std::unexpected(std::move(cut.error()));
    // What a mapping wrote and no look took stays untaken: the next look stores it over the new
    // version, which the store now holds.
    for (auto& mapped : watches_of(ino, *backing)) mapped->record_stored(id, std::nullopt);
    ORVEK_DEBUG(kTarget, "changed the length of the passthrough readers' copy in place", {{"ino", ino}, {"size", size}});
    co_return false;
}

asio::awaitable<bool> S3FilesystemBase::settle_watches(std::uint64_t ino, const File& backing,
                                                       std::optional<ObjectId> stored) {
    bool all = true;
    for (auto& mapped : watches_of(ino, backing)) {
        auto job = [mapped, stored] { return settle_backing(*mapped, stored); };
        if (auto settled = co_await run_blocking_apart(local_io.executor(), std::move(job)); !settled) {
            all = false;
            ORVEK_WARN(kTarget, "cannot settle the watch of a rewritten local copy",
                       {{"ino", ino}, {"e", Display{settled.error().message()}}});
        }
    }
    co_return all;
}

FsTask<std::unique_ptr<upload::StagedUploadRequest>> S3FilesystemBase::writer_of_backing(std::uint64_t ino,
                                                                                        std::uint64_t fh,
                                                                                        metablock::Lookup lookup,
                                                                                        bool truncate,
                                                                                        std::stop_token interrupt,
                                                                                        std::shared_ptr<const File> fetched) {
    using Request = std::unique_ptr<upload::StagedUploadRequest>;
    auto backing = backing_of(ino, false);
    if (!backing || !lookup.location) co_return Request{};
    drop_stale_copy_writer(ino);
    std::optional<ObjectId> held;
    bool taken = false;
    const std::function<bool(const InodeCopy*)> bringing = [backing](const InodeCopy* c) {
        return c && c->backing() == backing && c->rewriting();
    };
    const std::optional<orvek_base::MonoTime> deadline = orvek_base::mono_now() + kCopyRewriteLimit;
    for (;;) {
        // An open brings the copy to a version (a local copy): taken once that is done.
        bool busy = false;
        copies.update_existing(ino, [&](InodeCopy* c) {
            busy = bringing(c);
            return true;
        });
        if (!busy && !truncate) {
            if (auto brought = co_await bring_backing_to(ino, lookup, false, fetched, false, interrupt); !brought)
                co_return std::unexpected(std::move(brought.error()));
        }
        auto took = InodeCopy::Take::refused;
        update_copy(ino, [&](InodeCopy& c) { took = c.take(backing.get(), fh, held); });
        taken = took == InodeCopy::Take::taken;
        if (took != InodeCopy::Take::rewriting || orvek_base::mono_now() >= *deadline) break;
        const bool waited = co_await wait_on_copy(ino, bringing, deadline, interrupt);
        if (!waited)
            co_return std::unexpected(
                Error(EINTR, "interrupted while an open brought the file's local copy to a version", Level::Debug));
    }
    if (!taken) {
        // Only one handle writes an inode at a time: an earlier writer of the copy is leaving.
        ORVEK_WARN(kTarget, "the local copy beside passthrough readers has another writer; writing a staging file of its own",
                   {{"ino", ino}, {"fh", fh}});
        co_return Request{};
    }
    const auto give_back = [&] {
        update_copy(ino, [&](InodeCopy& c) { c.give_back(fh); });
    };
    if (held && object_cache) {
        // The copy may be that version's entry: from now on it holds this writer's bytes.
        auto evicted = co_await object_cache->evict(*held);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop the cached entry of a local copy a writer takes",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
    // A name for the copy beside the staging files, so that the cache can adopt it once
    // uploaded; a copy that has none already (or on another file system) stays nameless.
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(orvek_base::wall_now().time_since_epoch()).count();
    auto path = config.staging_dir / fmt::format("copy-{}-{}-{}", ino, fh, nanos < 0 ? 0 : nanos);
    struct Taken {
        File writable;
        std::filesystem::path path;
    };
    auto job = [backing, path, size = lookup.stat().size]() mutable -> std::expected<Taken, std::error_code> {
        auto writable = reopen_writable(*backing);
        if (!writable) return std::unexpected(writable.error());
        // The copy is the file as the inode layer knows it.
        auto len = writable->size();
        if (!len) return std::unexpected(len.error());
        if (*len != size) {
            if (auto cut = writable->set_len(size); !cut) return std::unexpected(cut.error());
        }
        const auto from = fmt::format("/proc/self/fd/{}", writable->fd());
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) path.clear();
        return Taken{std::move(*writable), std::move(path)};
    };
    auto opened = co_await run_blocking(local_io.executor(), std::move(job));
    if (!opened) {
        give_back();
        co_return std::unexpected(Error(EIO, "cannot write the passthrough readers' copy", Level::Warn,
                                        orvek_base::share_error(object_cache::IoError(opened.error()))));
    }
    auto bucket = lookup.location->bucket_name();
    auto key = lookup.location->full_key().as_str();
    auto writable = std::make_shared<File>(std::move(opened->writable));
    auto started = co_await uploader.start_staged_upload_over_local_copy(std::move(bucket), std::move(key), opened->path,
                                                                        std::move(writable), lookup.stat().size, truncate);
    if (!started) {
        give_back();
        if (!opened->path.empty()) ::unlink(opened->path.c_str());
        co_return std::unexpected(Error(EIO, "staged upload failed to start", Level::Warn,
                                        orvek_base::share_error(std::move(started.error()))));
    }
    auto request = std::move(*started);
    // Unchanged at its close, the copy holds again what it held before.
    request->on_uploaded([this, ino, fh, backing, held](const std::string& key,
                                                        const orvek_client::object_client::ETag* etag,
                                                        const upload::UploadedSnapshot* snapshot) {
        if (!etag) return copy_uploaded(ino, fh, *backing, held, false, nullptr);
        // A version the store did not name holds no known version: nothing is kept under it.
        if (etag->empty()) return copy_uploaded(ino, fh, *backing, std::nullopt, true, snapshot);
        return copy_uploaded(ino, fh, *backing, ObjectId(key, *etag), true, snapshot);
    });
    // A mapping may change a watched copy while it is uploaded: the copy's owner says.
    request->snapshot_when([this, ino, backing] { return permit_copy_read(ino, backing); }, backing_digest,
                           config.staging_dir);
    co_return request;
}

MappedBackings S3FilesystemBase::watches_of(std::uint64_t ino, const File& backing) const {
    MappedBackings out;
    struct stat st {};
    if (::fstat(backing.fd(), &st) != 0) return out;
    for (auto& mapped : mapped_backings_of(ino))
        if (same_file(*mapped, st)) out.push_back(mapped);
    return out;
}

void S3FilesystemBase::copy_holds(std::uint64_t ino, const MappedBacking& mapped, ObjectId id) {
    drop_stale_copy_writer(ino);
    auto backing = backing_of(ino, false);
    struct stat st {};
    if (!backing || ::fstat(backing->fd(), &st) != 0 || !same_file(mapped, st)) return;
    update_copy(ino, [&](InodeCopy& c) { (void)c.stored(backing.get(), std::move(id)); });
}

bool S3FilesystemBase::copy_uploaded(std::uint64_t ino, std::uint64_t fh, const File& backing,
                                     std::optional<ObjectId> version, bool uploaded,
                                     const upload::UploadedSnapshot* snapshot) {
    bool refused = false;
    bool taken_over = false;
    update_copy(ino, [&](InodeCopy& c) {
        if (c.backing().get() != &backing) return;
        refused = !c.writer_done(&backing, fh, version);
        taken_over = refused && (c.writer() || c.rewriting());
    });
    if (refused) {
        // Another writer or a rewrite has it now, or it changed since its writer gave it back
        // (an open brought it to a version): it is not the uploaded version's bytes.
        if (taken_over)
            ORVEK_WARN(kTarget, "the local copy an upload ended on is no longer its writer's; its version is not recorded",
                       {{"ino", ino}, {"fh", fh}});
        else
            ORVEK_DEBUG(kTarget, "the local copy an upload ended on changed since its writer gave it back; its version is not recorded",
                        {{"ino", ino}, {"fh", fh}});
        return false;
    }
    // A mapping may change a watched copy: the cache keeps it out, and the watch knows what the
    // store now holds of it.
    auto watched = watches_of(ino, backing);
    if (!uploaded) return watched.empty();
    for (auto& mapped : watched) {
        std::optional<BackingBytes> sent;
        if (snapshot) sent = BackingBytes{snapshot->size, snapshot->digest};
        mapped->record_stored(version, std::move(sent));
    }
    return watched.empty();
}

}  // namespace orvek_fs::fs
