// Open dispatch: what kind of file an open names (an annotation file, a synthetic .orvek
// file, a preamble target, an ordinary file), the handle it gets, and where that handle is
// registered. Also the read-cache fill's start.

#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/base.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/async/timer.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/metablock/error.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using handles::kFopenDirectIo;
using orvek_base::log::Display;
using orvek_base::log::Level;

namespace {

using detail::kTarget;
// How long an open waits for a first write to fetch the version it brings the readers' copy to.
constexpr std::chrono::seconds kFirstWriteFetchLimit{60};

upload::UploaderConfig uploader_config(const S3FilesystemConfig& config, const BlockingPool& io,
                                       std::shared_ptr<prefetch::part_stream::Sleeper> sleeper) {
    upload::UploaderConfig c;
    c.with_storage_class(config.storage_class)
        .with_default_checksum_algorithm(config.use_upload_checksums
                                             ? std::optional(orvek_client::object_client::ChecksumAlgorithm::crc32c())
                                             : std::nullopt)
        .with_retry_budget(config.io_retry_timeout)
        .with_metadata_source(config.upload_metadata_source)
        .with_io(upload::StagingIo{io.executor(), io.keepalive()})
        .with_sleeper(std::move(sleeper));
    return c;
}

}  // namespace

S3FilesystemBase::~S3FilesystemBase() {
    // Handles the kernel never released (the mount ended with files open) go first: their cache
    // fills post to fill_writers, which is destroyed before the table would be.
    file_handles.clear();
}

S3FilesystemBase::S3FilesystemBase(orvek_client::object_client::SharedObjectClient client, S3FilesystemConfig cfg,
                                   metablock::SharedMetablock mb, prefetch::Prefetcher p,
                                   std::optional<asio::any_io_executor> rt,
                                   std::shared_ptr<prefetch::part_stream::Sleeper> sleeper)
    : config(std::move(cfg)), metablock(std::move(mb)), prefetcher(std::move(p)),
      uploader(std::move(client), uploader_config(config, local_io, std::move(sleeper))), task_executor(std::move(rt)) {}

void S3FilesystemBase::set_object_cache(SharedObjectCache cache) {
    uploader.set_object_cache(cache);
    object_cache = std::move(cache);
}

std::optional<ObjectId> S3FilesystemBase::object_id_of(const metablock::Lookup& lookup) {
    if (!lookup.location || !lookup.stat().etag) return std::nullopt;
    return ObjectId(lookup.location->full_key().as_str(), orvek_client::object_client::ETag::from_str(*lookup.stat().etag));
}

FsTask<Opened> S3Filesystem::open(std::uint64_t ino, OpenFlags flags, std::uint32_t pid, std::stop_token interrupt) {
    const bool looked = co_await look_at_mapped_backings_apart(ino, interrupt);
    if (!looked)
        co_return std::unexpected(Error(EINTR, "interrupted while what a mapping wrote was stored", Level::Debug));
    co_return co_await open_inner(ino, flags, pid, true, false, std::move(interrupt));
}

FsTask<Opened> S3FilesystemBase::open_inner(std::uint64_t ino, OpenFlags flags, std::uint32_t pid,
                                            bool apply_preamble_overlay, bool only_as_writer, std::stop_token interrupt) {
    // The kernel waits for the answer of a killed process's open: every wait here gives way.
    const auto interrupted = [] { return Error(EINTR, "interrupted while the inode was busy", Level::Debug); };
    // A first write fetching the version it brings the readers' copy to takes the writer slot
    // next: the open waits for that, as for a writer naming its staging file below.
    if (auto waited = co_await wait_for_first_write_fetch(ino, interrupt); !waited)
        co_return std::unexpected(std::move(waited.error()));
    // An open that can write has the readers' copy brought to a version only the store holds
    // from bytes downloaded before it takes the inode's lock (or the writer slot): the file's
    // other opens and closes go on meanwhile, and a kill ends the download.
    auto for_write = co_await fetch_for_writable_open(ino, flags, interrupt);
    if (!for_write) co_return std::unexpected(std::move(for_write.error()));
    // The process of an open that can write, whose closes store, is known by its thread group:
    // read now, while the opening thread waits here, as a close may come after it ended.
    std::optional<std::uint32_t> open_tgid;
    if ((flags.bits & O_ACCMODE) != O_RDONLY && !annotation_ns::is_annotation_ino(ino) && !synthetic::is_synthetic_ino(ino))
        open_tgid = co_await handles::thread_group_of(local_io.executor(), pid);
    std::optional<orvek_base::async::KeyedMutex::Guard> op_lock;
    {
        auto locked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
        if (!locked) co_return std::unexpected(interrupted());
        op_lock.emplace(std::move(locked->guard));
    }
    ORVEK_TRACE(kTarget, fmt::format("open with ino {} flags {} pid {}", ino, flags, pid));
    if (annotation_ns::is_annotation_ino(ino)) co_return co_await annotation_open(ino, flags, interrupt);
    if (synthetic::is_synthetic_ino(ino)) co_return co_await open_synthetic(ino, flags);

    const bool read_only = (flags.bits & O_ACCMODE) == 0;
    if (apply_preamble_overlay && agent_preamble && !read_only && flags.contains(O_TRUNC)) {
        if (auto rewrite = co_await open_preamble_write(ino)) co_return Opened{*rewrite, 0, std::nullopt};
    }
    if (flags.bits & (O_SYNC | O_DSYNC))
        ORVEK_DEBUG(kTarget, "O_SYNC/O_DSYNC accepted with default durability semantics");

    const auto fh = next_handle();
    auto registered = co_await metablock->open_handle(ino, fh, flags, interrupt);
    // A handle that has just taken the writer slot (at its open or first write) names its
    // staging file once it has one (beside passthrough readers, once it has the readers' copy),
    // or gives the slot back when its call fails. A reader waits for either, however long the
    // writer waits for an earlier close's upload, rather than fail; its interrupt ends the wait.
    WriterSlotBackoff backoff;
    while (!registered && registered.error().kind() == metablock::InodeError::Kind::InodeNotReadableWhileWriting) {
        // The inode's other operations (a release, the writer's own) go on meanwhile.
        op_lock.reset();
        if (!co_await detail::unless_interrupted(backoff.pause(), interrupt)) co_return std::unexpected(interrupted());
        auto relocked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
        if (!relocked) co_return std::unexpected(interrupted());
        op_lock.emplace(std::move(relocked->guard));
        registered = co_await metablock->open_handle(ino, fh, flags, interrupt);
    }
    if (!registered) co_return std::unexpected(Error::from(registered.error()));
    // Interrupted while a close's upload it starts from was pending: nothing is registered.
    if (!*registered) co_return std::unexpected(detail::upload_interrupted());
    auto new_handle = std::move(**registered);
    if (only_as_writer && new_handle.pending_write) {
        co_await roll_back_registration(ino, fh, true, "failed to roll back a pending writer that is not wanted");
        co_return std::unexpected(Error(EBUSY, fmt::format("inode {} has another writer", ino), Level::Debug));
    }

    // An O_TRUNC open beside an active writer truncates that writer's file and writes through it.
    std::optional<Joined> holder;
    auto* write_mode = std::get_if<ReadWriteMode::Write>(&new_handle.mode.v);
    if (new_handle.pending_write && write_mode && write_mode->is_truncate) {
        auto joined = co_await truncate_under_active_writer(ino);
        if (!joined) {
            if (auto r = co_await metablock->abort_writer(ino, fh, false); !r)
                ORVEK_WARN(kTarget, "failed to roll back pending writer after failed O_TRUNC",
                           {{"cleanup_err", Display{r.error().to_string()}}, {"ino", ino}, {"fh", fh}});
            co_return std::unexpected(std::move(joined.error()));
        }
        if (*joined) {
            holder = std::move(**joined);
            new_handle.mode = ReadWriteMode::write(false);
        }
    }

    // A read of an agent file shows the block in front of the file's bytes, which are read on
    // demand: from the cached copy of the version when there is one, else as any file's are.
    // The size the inode layer reports counts the block.
    Bytes preamble;
    std::shared_ptr<orvek_base::File> preamble_local;
    if (apply_preamble_overlay && agent_preamble && read_only && new_handle.lookup.stat().overlay_extra > 0) {
        preamble = agent_preamble->block();
        auto id = object_id_of(new_handle.lookup);
        if (id && std::holds_alternative<ReadWriteMode::Read>(new_handle.mode.v)) {
            auto local = co_await open_validated_local(new_handle.lookup, std::move(*id));
            if (local) preamble_local = std::make_shared<orvek_base::File>(std::move(*local));
        }
    }

    const auto handle_mode = new_handle.mode;
    // The kernel may hold a larger size than the version's: read through its pages, the short
    // read at the version's end cuts that size only when nothing moved the inode's attributes
    // since it was sent (a read further on that came back empty first, another answer), else
    // the rest of its pages reads as zeros. A direct read ends where the version ends. (A
    // truncating open sets the size itself.)
    const bool kernel_size_past_end = new_handle.kernel_size_above &&
                                      *new_handle.kernel_size_above > new_handle.lookup.stat().size &&
                                      !flags.contains(O_TRUNC);
    // A reader beside passthrough readers reads their copy, so the copy holds its version first,
    // or, when a mapping may write the copy, the reader reads its own version through the mount.
    bool own_version = false;
    if (std::holds_alternative<ReadWriteMode::Read>(handle_mode.v)) {
        // A version the copy is brought to comes from the store without the inode's lock: the
        // file's other opens and closes go on (and can be killed) meanwhile. The copy's owner
        // decides again under the lock.
        std::shared_ptr<const orvek_base::File> fetched;
        bool no_room = false;
        bool replaced = false;
        if (read_only && co_await bring_downloads(ino, new_handle.lookup, true)) {
            op_lock.reset();
            auto downloaded = co_await download_for_copy(new_handle.lookup, interrupt);
            // This mount's rename or another open's close may have moved the version meanwhile:
            // the open reads its own through the mount, whose reads follow it.
            bool moved = !downloaded && downloaded.error().to_errno() == ESTALE;
            std::optional<orvek_base::async::KeyedMutex::Guard> relocked;
            if (downloaded || moved) {
                if (auto locked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt)) {
                    relocked.emplace(std::move(locked->guard));
                } else {
                    downloaded = std::unexpected(interrupted());
                    moved = false;
                }
            }
            if (!downloaded && !moved) {
                co_await roll_back_registration(ino, fh, false, "failed to roll back handle registration after failed open");
                co_return std::unexpected(std::move(downloaded.error()));
            }
            op_lock.emplace(std::move(*relocked));
            if (downloaded) fetched = std::move(*downloaded);
            no_room = downloaded && !fetched;
            // Another open's writes or close may have replaced the version meanwhile: the copy
            // is never brought back to an older one, and the open reads its own.
            replaced = moved || !orvek_client::object_client::same_optional_tag(metablock->cached_etag(ino),
                                                                                new_handle.lookup.stat().etag);
        }
        if (!read_only) fetched = fetched_for(*for_write, new_handle.lookup);
        // Not a conditional expression: g++ 12 destroys the result of one that holds a co_await
        // twice, and a failure's message with it.
        FsResult<bool> brought = true;
        if (!replaced)
            brought = co_await bring_backing_to(ino, new_handle.lookup, read_only, std::move(fetched), no_room, interrupt);
        if (!brought) {
            co_await roll_back_registration(ino, fh, false, "failed to roll back handle registration after failed open");
            co_return std::unexpected(std::move(brought.error()));
        }
        own_version = *brought;
    }
    std::optional<orvek_base::File> passthrough_file;
    if (preamble.empty()) passthrough_file = co_await maybe_passthrough_file(handle_mode, new_handle.lookup, flags);
    // Every other open beside passthrough readers gets their backing file with direct I/O (the
    // kernel takes nothing else): its reads and writes come here and go to that copy, and the
    // kernel maps its mappings onto it (see passthrough.hpp).
    std::shared_ptr<const orvek_base::File> beside;
    std::shared_ptr<MappedBacking> mapped;
    if (!passthrough_file) {
        if (auto backing = backing_beside_passthrough(ino)) {
            passthrough_file = std::move(backing->dup);
            if (!own_version) beside = std::move(backing->file);
            const auto access = flags.bits & O_ACCMODE;
            if (access != O_RDONLY && new_handle.lookup.location) {
                auto watched = co_await watch_mapped_backing(ino, *beside, access == O_RDWR,
                                                             *new_handle.lookup.location, interrupt);
                if (!watched) {
                    co_await roll_back_registration(ino, fh, handle_mode.is_write(),
                                                    "failed to roll back handle registration after failed open");
                    co_return std::unexpected(std::move(watched.error()));
                }
                mapped = std::move(*watched);
            }
        }
    }
    std::optional<PopulateState> populate;
    // A version this mount holds whole is read from its cache entry, without the store, and
    // needs no fill.
    std::shared_ptr<const orvek_base::File> local_version;
    if (!passthrough_file && !preamble_local && std::holds_alternative<ReadWriteMode::Read>(handle_mode.v)) {
        if (auto id = object_id_of(new_handle.lookup)) {
            if (auto local = co_await open_validated_local(new_handle.lookup, std::move(*id)))
                local_version = std::make_shared<const orvek_base::File>(std::move(*local));
        }
        if (!local_version) populate = co_await begin_populate(handle_mode, new_handle.lookup);
    }

    auto writer_fetched = fetched_for(*for_write, new_handle.lookup);
    auto handle = co_await build_open_file_handle(ino, fh, std::move(new_handle), flags, pid, std::move(populate),
                                                  interrupt, std::move(writer_fetched));
    if (!handle) {
        change_or_erase_copy(ino, [&](InodeCopy* c) {
            if (!c) return true;
            c->open_failed(fh);
            return c->in_use();
        });
        unwatch_failed_open(ino, mapped);
        co_await roll_back_registration(ino, fh, handle_mode.is_write(), "failed to roll back handle registration after failed open");
        co_return std::unexpected(std::move(handle.error()));
    }
    ORVEK_DEBUG(kTarget, fmt::format("new {} file handle created", handle_mode),
                {{"fh", fh}, {"ino", ino}, {"passthrough", passthrough_file.has_value()}});
    (*handle)->open_tgid = open_tgid;
    (*handle)->beside = std::move(beside);
    (*handle)->mapped_backing = std::move(mapped);
    if (!preamble.empty()) {
        (*handle)->preamble = std::move(preamble);
        (*handle)->preamble_local = std::move(preamble_local);
        ORVEK_DEBUG(kTarget, "agent-preamble overlay read handle created", {{"fh", fh}, {"ino", ino}});
    }

    {
        // Every open without passthrough counts as a cached one (one with direct I/O puts the
        // inode in the kernel's cached mode once it maps the file); one beside passthrough
        // readers counts as the passthrough open it is to the kernel.
        const bool pt = passthrough_file.has_value();
        if (pt) {
            auto entry = std::make_shared<PassthroughEntry>();
            co_await passthrough_handles.insert(fh, std::move(entry));
        }
        copies.update(ino, [pt](InodeCopy& c) { c.opened(pt); });
    }
    if (holder) {
        // Taken before the handle is published, so nobody sees it unjoined.
        auto state = co_await (*handle)->state.lock();
        if (auto* w = std::get_if<FileHandleState::Write>(&state->v)) {
            if (auto* pending = std::get_if<UploadState::PendingWrite>(&w->state.v)) pending->joined = std::move(holder);
        }
    }
    if (local_version) {
        auto state = co_await (*handle)->state.lock();
        if (auto* read = std::get_if<FileHandleState::Read>(&state->v)) {
            read->local = std::move(local_version);
            read->local_for = read->request;
        }
    }
    const bool through_fs = (*handle)->beside != nullptr || own_version;
    // Opens read and write through the kernel's pages (a page a read fills with bytes older than
    // a write on its way is dropped once the write lands: fuse/page_fills.hpp), but a write-only
    // open, which reads nothing and whose writes would only be copied into pages on their way.
    const bool write_only = (flags.bits & O_ACCMODE) == O_WRONLY;
    const bool direct = through_fs ||
                        (!passthrough_file && (write_only || kernel_size_past_end || (flags.bits & O_DIRECT)));
    (*handle)->kernel_reads_backing = passthrough_file.has_value() && !direct;
    file_handles.insert_or_assign(fh, *handle);
    // Without KEEP_CACHE the open drops the inode's pages.
    const std::uint32_t reply_flags = direct ? kFopenDirectIo : 0;
    co_return Opened{fh, reply_flags, std::move(passthrough_file)};
}

void S3FilesystemBase::first_write_fetches(std::uint64_t ino) {
    update_copy(ino, [](InodeCopy& c) { c.start_first_write_fetch(); });
}

void S3FilesystemBase::first_write_fetched(std::uint64_t ino) {
    update_copy(ino, [](InodeCopy& c) { c.finish_first_write_fetch(); });
}

namespace {

// Until `ended` moves past `seen`, or the clock reaches `deadline` if given.
asio::awaitable<void> copy_wait_ended(orvek_base::async::Notify* ended, std::uint64_t seen,
                                      std::optional<orvek_base::MonoTime> deadline) {
    if (!deadline) {
        co_await ended->async_wait_changed(seen, asio::use_awaitable);
        co_return;
    }
    (void)co_await orvek_base::async::until_deadline(ended->async_wait_changed(seen, asio::use_awaitable), *deadline);
}

}  // namespace

asio::awaitable<bool> S3FilesystemBase::wait_on_copy(std::uint64_t ino, std::function<bool(const InodeCopy*)> busy,
                                                     std::optional<orvek_base::MonoTime> deadline,
                                                     std::stop_token interrupt) {
    const auto still = [&] {
        bool holds = false;
        copies.update_existing(ino, [&](InodeCopy* c) {
            holds = busy(c);
            return true;
        });
        return holds;
    };
    // The epoch is read before the test: a change between the two is not missed.
    for (auto seen = copy_waits_ended.epoch(); still() && (!deadline || orvek_base::mono_now() < *deadline);
         seen = copy_waits_ended.epoch()) {
        const bool woken =
            co_await detail::unless_interrupted(copy_wait_ended(&copy_waits_ended, seen, deadline), interrupt);
        if (!woken) co_return false;
    }
    co_return true;
}

FsTask<void> S3FilesystemBase::wait_for_first_write_fetch(std::uint64_t ino, std::stop_token interrupt) {
    std::function<bool(const InodeCopy*)> fetching = [](const InodeCopy* c) { return c && c->first_write_fetching(); };
    std::optional<orvek_base::MonoTime> deadline = orvek_base::mono_now() + kFirstWriteFetchLimit;
    const bool waited = co_await wait_on_copy(ino, std::move(fetching), deadline, std::move(interrupt));
    if (!waited)
        co_return std::unexpected(Error(EINTR, "interrupted while a first write fetched the file's version", Level::Debug));
    co_return FsResult<void>{};
}

asio::awaitable<void> S3FilesystemBase::roll_back_registration(std::uint64_t ino, std::uint64_t fh, bool writer,
                                                               std::string_view message) {
    metablock::Result<void> r;
    if (writer) r = co_await metablock->abort_writer(ino, fh, false);
    else r = co_await metablock->finish_reading(ino, fh);
    if (!r)
        ORVEK_WARN(kTarget, std::string(message),
                   {{"cleanup_err", Display{r.error().to_string()}}, {"ino", ino}, {"fh", fh}});
}

FsTask<std::optional<Joined>> S3FilesystemBase::truncate_under_active_writer(std::uint64_t ino) {
    auto handles = open_handles_of(ino);
    auto truncated = co_await truncate_staged_writer(ino, std::move(handles), 0);
    if (!truncated) co_return std::unexpected(std::move(truncated.error()));
    if (!*truncated) co_return std::optional<Joined>{};
    co_return std::optional<Joined>(std::move((*truncated)->first));
}

FsTask<SharedFileHandle> S3FilesystemBase::build_open_file_handle(std::uint64_t ino, std::uint64_t fh,
                                                                  NewHandle new_handle, OpenFlags flags,
                                                                  std::uint32_t pid,
                                                                  std::optional<PopulateState> populate,
                                                                  std::stop_token interrupt,
                                                                  std::shared_ptr<const orvek_base::File> fetched) {
    auto location = new_handle.lookup.s3_location();
    if (!location) co_return std::unexpected(Error::from(location.error()));
    auto state = co_await build_open_handle_state(ino, fh, std::move(new_handle), (flags.bits & O_RDWR) != 0,
                                                  std::move(interrupt), std::move(fetched));
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (auto* read = std::get_if<FileHandleState::Read>(&state->v); read && populate) {
        auto slot = co_await read->populate->lock();
        *slot = std::move(populate);
    }
    co_return std::make_shared<FileHandle>(ino, std::move(*location), std::move(*state), pid,
                                           (flags.bits & O_APPEND) != 0);
}

FsTask<Opened> S3FilesystemBase::open_synthetic(std::uint64_t ino, OpenFlags flags) {
    if ((flags.bits & O_ACCMODE) != 0)
        co_return std::unexpected(Error(EROFS, fmt::format("synthetic file {} is read-only", ino), Level::Warn));
    if (!synthetic) co_return std::unexpected(Error(ENOENT, "no synthetic namespace attached", Level::Warn));
    const auto* entry = synthetic->get(ino);
    if (!entry) co_return std::unexpected(Error(ENOENT, fmt::format("synthetic inode {} not found", ino), Level::Warn));
    if (entry->kind != metablock::InodeKind::File)
        co_return std::unexpected(Error(EISDIR, fmt::format("synthetic inode {} is not a file", ino), Level::Warn));
    auto content = Bytes::copy_from(std::span<const std::uint8_t>(entry->content));
    mem_limiter::Reservation uncounted;  // a few bytes of the mount's own
    const auto fh = co_await register_synthetic_read(ino, std::move(content), std::move(uncounted));
    ORVEK_DEBUG(kTarget, "new synthetic read handle created", {{"fh", fh}, {"ino", ino}});
    co_return Opened{fh, 0, std::nullopt};
}

asio::awaitable<std::optional<PopulateState>> S3FilesystemBase::begin_populate(ReadWriteMode mode,
                                                                               metablock::Lookup lookup) {
    if (!std::holds_alternative<ReadWriteMode::Read>(mode.v) || !object_cache || !task_executor || !lookup.location ||
        !lookup.stat().etag || lookup.stat().size == 0)
        co_return std::nullopt;
    const auto size = lookup.stat().size;
    auto id = *object_id_of(lookup);
    auto put = co_await object_cache->begin_put(std::move(id), size);
    if (!put) {
        ORVEK_DEBUG(kTarget, "begin_put failed; skipping cache populate", {{"err", Display{orvek_base::chain_string(put.error())}}});
        co_return std::nullopt;
    }
    if (!*put) {
        ORVEK_DEBUG(kTarget, "cache declined (full or dedup); skipping populate");
        co_return std::nullopt;
    }
    co_return start_populate(std::move(*put), size, fill_writers, prefetcher.mem_limiter());
}

}  // namespace orvek_fs::fs
