// Handlers answered by reply tasks: open (with passthrough), read, flush, release, opendir,
// readdir and readdirplus; and the core's open shared with CREATE.

#include <fcntl.h>

#include <fmt/format.h>

#include "fuse/adapter.hpp"
#include "lodex/ll/fuse_abi.hpp"
#include "orvek_base/metrics.hpp"

namespace orvek_fs::fuse {

namespace log = orvek_base::log;
using lodex::Request;

// ---- The core's open ------------------------------------------------------------------------

asio::awaitable<std::expected<fs::Opened, Error>> core_open(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                                            std::int32_t flags, std::uint32_t pid,
                                                            std::stop_token interrupt) {
    co_return co_await fs->open(ino, fs::OpenFlags{flags}, pid, std::move(interrupt));
}

// Makes the node, then opens it by the inode number the new entry carries. An error from either
// step is returned as it is, so the caller gets an entry and a handle together or neither of them.
asio::awaitable<std::expected<std::pair<fs::Entry, fs::Opened>, Error>> create_and_open(
    std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t parent, std::string name, std::uint32_t mode,
    std::uint32_t umask, std::int32_t flags, std::optional<metablock::Owner> owner, std::uint32_t pid,
    std::stop_token interrupt) {
    // Only the node's making gives way to an interrupt: once made, the file is opened.
    auto entry = co_await s->fs->create_node_as(parent, std::move(name), mode, umask, 0, owner, std::move(interrupt));
    // Without a node there is nothing to open, and no handle to release.
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    auto opened = co_await core_open(s->fs, entry->attr.ino, flags, pid);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Create never serves the new handle through passthrough.
    opened->passthrough_file = {};
    co_return std::make_pair(std::move(*entry), std::move(*opened));
}

// Releases a handle whose number was never sent to the kernel, so no RELEASE request will come for
// it. It passes no flags, no lock owner and no flush. A failure is logged under the text in
// `failure` and not returned, because the caller settles the request's answer by itself.
asio::awaitable<void> release_unseen(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh,
                                     std::string failure) {
    auto released = co_await s->fs->release(ino, fh, 0, std::nullopt, false);
    if (!released) ORVEK_WARN(kTarget, std::move(failure), {{"e", log::Display{released.error().debug_string()}}, {"ino", ino}});
}

namespace {

// ---- Open -------------------------------------------------------------------------------------

asio::awaitable<void> open_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::int32_t flags,
                                fs::Changer changer, std::uint64_t unique, std::optional<orvek_base::MonoTime> t0,
                                lodex::ReplyOpen reply) {
    const auto pid = changer.pid;
    // Both stay empty until the outcome is known and feed the trace event at the end: the handle
    // if the open succeeded, the errno if an error was answered.
    std::optional<std::uint64_t> trace_fh;
    std::optional<int> err;
    // Taken first: once the interrupt may answer, the reply is not touched before claim.
    auto interrupt = reply.interrupt_token();
    // From here an interrupt may answer the request by itself, so the code below must win `claim`
    // before it uses `reply` to answer.
    InterruptibleReply answer(reply);
    // The token goes down into the core, so an interrupted open can end early instead of running
    // on with nobody waiting for it.
    auto opened = co_await core_open(s->fs, ino, flags, pid, std::move(interrupt));
    // An open that truncates changes the file's content.
    if (opened && (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && s->fs->has_privileges_to_drop(ino, changer))
        co_await drop_privileges_after(s->fs, ino, changer);
    // A false claim means the caller already has its answer. The core may still have finished the
    // open, and its handle must then be released here or it would stay open.
    if (!answer.claim()) {
        // The kernel never saw this handle, so it never releases it.
        if (opened) co_await release_unseen(s, ino, opened->fh, "could not release an interrupted open's handle");
        co_return;
    }
    // The errno sent to the kernel is the one log_fuse_error returns, kept in `err` so that the
    // trace shows the same value.
    if (!opened) {
        err = s->log_fuse_error("open", unique, opened.error());
        reply.error(*err);
    } else {
        trace_fh = opened->fh;
        // Noted before the answer: the kernel sends no write of the open before it.
        if ((flags & O_ACCMODE) != O_RDONLY) s->page_fills.opened_for_writing(opened->fh, ino);
        // Without a passthrough file the handle is served through this process. With one, the
        // answer needs a backing id first, and there are three ways out: passthrough, a fall back
        // to cached serving, or EIO.
        if (!opened->passthrough_file) {
            reply.opened(opened->fh, opened->flags);
        } else {
            // The descriptor belongs to `passthrough_file`, so that file must stay held until the
            // registration below has finished.
            const int fd = opened->passthrough_file->fd();
            // The callback keeps a plain pointer to `reply`, which lives in this coroutine's
            // frame. It must not be called after this task has ended.
            const lodex::ReplyOpen* r = &reply;
            fs::RegisterBacking register_backing = [r, fd] { return r->open_backing(fd); };
            // The callback is handed over instead of being called here, which lets the core decide
            // whether the inode needs a new registration or can attach to one it has.
            auto id = co_await s->fs->attach_or_register_backing(ino, opened->fh, std::move(register_backing));
            // The kernel and the inode hold their own references to the file.
            opened->passthrough_file = {};
            if (id) {
                // No backing id was had. The open can still be served cached if the core agrees to
                // demote it, and the same handle and flags are then answered. If it refuses, the
                // inode is already in passthrough and this open cannot be mixed in with it.
                reply.opened_passthrough(opened->fh, opened->flags, **id);
            } else if (co_await s->fs->demote_passthrough_open(ino, opened->fh)) {
                ORVEK_DEBUG(kTarget, "open_backing unavailable; serving this open cached",
                            {{"err", log::Display{id.error().to_string()}}, {"ino", ino}});
                reply.opened(opened->fh, opened->flags);
            } else {
                ORVEK_WARN(kTarget, "open_backing failed on an inode already in passthrough; failing the open",
                           {{"err", log::Display{id.error().to_string()}}, {"ino", ino}});
                // Undoes the note made before the answer. The kernel gets an error instead of the
                // handle, so no release request would ever clear it, and the file would count as
                // open for writing for good.
                s->page_fills.released(opened->fh);
                co_await release_unseen(s, ino, opened->fh, "rollback after failed open_backing");
                // Set by hand because this failure does not pass through log_fuse_error; the trace
                // would otherwise show an open without an error.
                err = EIO;
                reply.error(EIO);
            }
        }
    }
    // No start time was taken for this request, so there is no event to emit. The reply has been
    // sent by now in either case.
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event("open", unique, pid, *t0, ino);
    ev.fh = trace_fh;
    ev.flags = flags;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// ---- Read -------------------------------------------------------------------------------------

asio::awaitable<void> read_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh,
                                std::int64_t offset, std::uint32_t size, std::int32_t flags,
                                std::optional<std::uint64_t> lock_owner, std::uint64_t unique, std::uint32_t pid,
                                std::optional<orvek_base::MonoTime> t0, lodex::ReplyData reply) {
    // Stays 0 when the read fails. The counter and histogram below are fed after failures too, so
    // a failed read adds nothing to the byte total but does record one size of 0.
    std::uint64_t bytes_sent = 0;
    std::optional<int> err;
    // The core's read is given no stop token. An interrupt can answer the caller early, but this
    // task still waits for the read to return and then drops its result.
    InterruptibleReply answer(reply);
    auto data = co_await s->fs->read(ino, fh, offset, size, flags, lock_owner);
    // Nothing has to be undone for a read answered by its interrupt, since it made no handle. It
    // also leaves no metrics and no trace event.
    if (!answer.claim()) co_return;
    if (data) {
        bytes_sent = data->size();
        // The reply is sent from the buffer that `data` owns, which lives until the task ends.
        reply.data(*data);
    } else {
        err = s->log_fuse_error("read", unique, data.error());
        reply.error(*err);
    }
    orvek_base::metrics::counter("fuse.total_bytes", {{"type", "read"}}).increment(bytes_sent);
    orvek_base::metrics::histogram("fuse.io_size", {{"fuse_request", "read"}}).record(static_cast<double>(bytes_sent));
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event("read", unique, pid, *t0, ino);
    ev.fh = fh;
    ev.size = size;
    ev.offset = offset;
    // A read that succeeds with no bytes, such as one at the end of the file, is traced with 0
    // bytes; a failed read leaves the field unset and carries an errno instead.
    if (!err) ev.bytes = bytes_sent;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// ---- Flush and release ------------------------------------------------------------------------

asio::awaitable<void> flush_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh,
                                 std::uint64_t lock_owner, std::uint64_t unique, std::uint32_t pid,
                                 std::optional<orvek_base::MonoTime> t0, lodex::ReplyEmpty reply) {
    std::optional<int> err;
    // A close answers with its upload's result, however often its caller is interrupted; a
    // dying caller is answered at once, and its upload goes on (the release that follows waits
    // for it, both holding the inode) with its failure logged. A process that closes a
    // descriptor it did not open has no upload to hear of: its waits end at its interrupt.
    auto dying = reply.death_token();
    // Built on the death token, unlike the other tasks' replies: a plain interrupt does not answer
    // a flush early, only the caller's dying does.
    InterruptibleReply answer(reply, dying);
    // Both tokens go to the core because they end different waits: `dying` stands for a caller
    // that is going away, the interrupt token for a signal that a real close must outlast.
    auto done = co_await s->fs->flush(ino, fh, lock_owner, pid, dying, reply.interrupt_token());
    if (!answer.claim()) {
        // The caller has been answered and will not hear of this failure, so the log is the one
        // place where it shows.
        if (!done) s->log_fuse_error("flush", unique, done.error());
        co_return;
    }
    if (done) {
        reply.ok();
    } else {
        err = s->log_fuse_error("flush", unique, done.error());
        reply.error(*err);
    }
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event("flush", unique, pid, *t0, ino);
    ev.fh = fh;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// Runs to its end without an InterruptibleReply: the handle has to be released whatever happens to
// the caller. The order is lease, page notes, core release, and the kernel is answered last.
asio::awaitable<void> release_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh,
                                   std::int32_t flags, std::optional<std::uint64_t> lock_owner, bool flush,
                                   std::uint64_t unique, std::uint32_t pid, std::optional<orvek_base::MonoTime> t0,
                                   lodex::ReplyEmpty reply) {
    // The release handler dropped this owner's flock locks before it spawned the task, so the set
    // computed here no longer holds them. Computed any earlier, it would keep a lease for locks
    // that are going away.
    if (lock_owner) {
        // The lease follows the flock locks that remain; its outcome does not change the reply.
        auto desired = DistFlock::flock_locks_in(s->lock_manager, ino);
        (void)co_await s->dist_flock->reconcile(ino, "", "", std::move(desired));
    }
    std::optional<int> err;
    // Called for read-only handles as well, which open_task never noted. It comes before the
    // core's release and does not depend on its result, so a failed release leaves no note behind.
    s->page_fills.released(fh);
    auto done = co_await s->fs->release(ino, fh, flags, lock_owner, flush);
    if (done) {
        reply.ok();
    } else {
        // The error is reported, but the handle's page note and its owner's locks are already gone
        // by now and are not brought back.
        err = s->log_fuse_error("release", unique, done.error());
        reply.error(*err);
    }
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event("release", unique, pid, *t0, ino);
    ev.fh = fh;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// ---- Directories ------------------------------------------------------------------------------

asio::awaitable<void> opendir_task(std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::int32_t flags,
                                   std::uint64_t unique, std::uint32_t pid, std::optional<orvek_base::MonoTime> t0,
                                   lodex::ReplyOpen reply) {
    std::optional<std::uint64_t> trace_fh;
    std::optional<int> err;
    // The core's opendir gets no stop token, so after an early interrupt it still runs to its end
    // and may come back with a handle.
    InterruptibleReply answer(reply);
    auto opened = co_await s->fs->opendir(ino, flags);
    // The kernel was answered by the interrupt and does not know the handle, so it is released
    // here. A failure to do so can no longer be reported to a caller and is logged.
    if (!answer.claim()) {
        if (opened) {
            if (auto released = co_await s->fs->releasedir(ino, opened->fh, 0); !released)
                ORVEK_WARN(kTarget, "could not release an interrupted opendir's handle",
                           {{"e", log::Display{released.error().to_string()}}, {"ino", ino}});
        }
        co_return;
    }
    if (opened) {
        trace_fh = opened->fh;
        reply.opened(opened->fh, opened->flags);
    } else {
        err = s->log_fuse_error("opendir", unique, opened.error());
        reply.error(*err);
    }
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event("opendir", unique, pid, *t0, ino);
    ev.fh = trace_fh;
    ev.flags = flags;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

// Encodes entries straight into the kernel's reply buffer.
class PlainReplier final : public fs::DirectoryReplier {
public:
    // Both references are borrowed from the readdir_task that makes the replier, so the core must
    // not add entries after that task has ended.
    PlainReplier(lodex::ReplyDirectory& inner, std::size_t& count) : inner_(inner), count_(count) {}
    bool add(const fs::DirectoryEntry& e) override {
        // True from the buffer means the entry was not taken, and it is passed on so that the
        // listing stops. Such an entry is not counted: if the third one does not fit, the count
        // stays at 2.
        if (inner_.add(e.ino, e.offset, e.attr.kind, e.name)) return true;
        ++count_;
        return false;
    }

private:
    lodex::ReplyDirectory& inner_;
    std::size_t& count_;
};

// The readdirplus counterpart of PlainReplier. Entries also carry their attributes, time to live
// and generation, and the inodes whose lookups were counted are remembered, so that readdir_task
// can give them back if the kernel never gets the buffer.
class PlusReplier final : public fs::DirectoryReplier {
public:
    PlusReplier(lodex::ReplyDirectoryPlus& inner, std::size_t& count, const S3FuseFilesystem::Shared& s)
        : inner_(inner), count_(count), s_(s) {}
    bool add(const fs::DirectoryEntry& e) override {
        // A refused entry leaves here before it reaches `counted`, so nothing is given back for it
        // later.
        if (inner_.add(e.ino, e.offset, e.name, e.ttl, s_.kernel_attr(e.attr), e.generation)) return true;
        // Counts every entry taken, with "." and ".." among them. A buffer of ".", "..", "a" and
        // "b" gives a count of 4 but just two inodes in `counted`.
        ++count_;
        // The kernel counts a lookup for every entry but "." and "..", and so did the listing.
        if (e.name != "." && e.name != "..") counted.push_back(e.ino);
        return false;
    }
    // The entries whose lookups the listing counted for the kernel.
    std::vector<std::uint64_t> counted;

private:
    lodex::ReplyDirectoryPlus& inner_;
    std::size_t& count_;
    // Borrowed from the task's shared pointer, which keeps it alive for as long as the task runs.
    const S3FuseFilesystem::Shared& s_;
};

// Entries the kernel never got (the answer was EINTR or an error) give their lookups back.
asio::awaitable<void> give_back(std::shared_ptr<S3FuseFilesystem::Shared> s, std::vector<std::uint64_t> inos) {
    // Takes back one lookup per listed entry, so an inode that appears twice, through two names,
    // loses two. Without this the inode would keep a lookup that the kernel will never forget.
    for (auto ino : inos) co_await s->fs->forget(ino, 1);
}

// Serves both listing requests. `plus` picks the core call at run time while `Reply` picks the
// replier at compile time, so the two must agree: with `plus` set and a plain reply there would be
// no `plus_replier`, and counted lookups could not be given back.
template <typename Reply>
asio::awaitable<void> readdir_task(std::shared_ptr<S3FuseFilesystem::Shared> s, bool plus, std::uint64_t ino,
                                   std::uint64_t fh, std::int64_t offset, std::uint64_t unique, std::uint32_t pid,
                                   std::optional<orvek_base::MonoTime> t0, Reply reply) {
    const std::string_view op = plus ? "readdirplus" : "readdir";
    // Written by the replier through its reference while the core lists, and read here once the
    // listing has returned.
    std::size_t count = 0;
    std::optional<int> err;
    std::shared_ptr<fs::DirectoryReplier> replier;
    // Points to the same object as `replier`, under its own type, to reach `counted`. It stays
    // null for a plain readdir, which counts no lookups.
    std::shared_ptr<PlusReplier> plus_replier;
    if constexpr (std::is_same_v<Reply, lodex::ReplyDirectoryPlus>) replier = plus_replier = std::make_shared<PlusReplier>(reply, count, *s);
    else replier = std::make_shared<PlainReplier>(reply, count);

    // Starts out as success, but one of the two calls below always overwrites it.
    std::expected<void, Error> done;
    // The entries go into the reply's buffer, apart from what the interrupt's answer uses.
    InterruptibleReply answer(reply);
    if (plus) done = co_await s->fs->readdirplus(ino, fh, offset, replier);
    else done = co_await s->fs->readdir(ino, fh, offset, replier);
    // The filled buffer will not be sent, so the lookups the listing counted go back before the
    // task ends.
    if (!answer.claim()) {
        if (plus_replier) co_await give_back(s, std::move(plus_replier->counted));
        co_return;
    }
    if (done) {
        // Sends what the repliers have put into the buffer. A listing that added nothing is
        // answered the same way, and the kernel reads an empty buffer as the end of the directory.
        reply.ok();
        orvek_base::metrics::histogram(plus ? "fuse.readdirplus.entries" : "fuse.readdir.entries")
            .record(static_cast<double>(count));
    } else {
        err = s->log_fuse_error(op, unique, done.error());
        reply.error(*err);
        // An error answer carries no entries, so those already encoded before the failure never
        // reach the kernel.
        if (plus_replier) co_await give_back(s, std::move(plus_replier->counted));
    }
    if (!t0) co_return;
    auto ev = S3FuseFilesystem::Shared::trace_event(op, unique, pid, *t0, ino);
    ev.fh = fh;
    // After a failure this is the number of entries taken before it, although none of them were
    // sent.
    ev.entries = count;
    if (err) ev.errno_value = *err;
    s->emit_trace(std::move(ev));
}

}  // namespace

// Copies what the task needs out of the request, since the task may still be running after this
// handler has returned.
void S3FuseFilesystem::open(const Request& req, std::uint64_t ino, std::int32_t flags, std::uint32_t open_flags,
                            lodex::ReplyOpen reply) {
    auto span = request_span(Level::Warn, "open",
                             {{"req", req.unique()}, {"ino", ino}, {"pid", req.pid()}, {"name", log::Empty{}}});
    auto entered = span.enter();
    // Carries the kernel's wish to clear the set-user-ID and set-group-ID bits, with the caller's
    // ids. open_task consults it when an open that can write also truncates.
    const fs::Changer changer{(open_flags & lodex::ll::fuse_abi::FUSE_OPEN_KILL_SUIDGID) != 0, req.uid(), req.gid(),
                              req.pid()};
    s_->spawn_reply(open_task(s_, ino, flags, changer, req.unique(), s_->trace_start(), std::move(reply)), span,
                    "open", ino, false);
}

// Notes the range before the task is spawned, so that a write landing while the read waits can see
// it. A negative offset is not noted, as it would turn into a huge unsigned position, but the
// request still goes on to the core.
void S3FuseFilesystem::read(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                            std::uint32_t size, std::int32_t flags, std::optional<std::uint64_t> lock_owner,
                            lodex::ReplyData reply) {
    auto span = request_span(Level::Warn, "read",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset}, {"size", size},
                              {"name", log::Empty{}}});
    auto entered = span.enter();
    // Noted as it comes, before its bytes are taken.
    if (offset >= 0) s_->page_fills.read_received(ino, static_cast<std::uint64_t>(offset), size);
    s_->spawn_reply(read_task(s_, ino, fh, offset, size, flags, lock_owner, req.unique(), req.pid(), s_->trace_start(),
                              std::move(reply)),
                    span, "read", ino, false, nullptr, Shared::Start::here);
}

// The record locks are dropped here and not in the task, so they are gone before the upload starts
// and stay gone if the flush fails or its caller dies.
void S3FuseFilesystem::flush(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint64_t lock_owner,
                             lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "flush",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"pid", req.pid()}, {"name", log::Empty{}}});
    auto entered = span.enter();
    // POSIX close semantics: a close drops the owner's record locks on the file.
    s_->lock_manager->release_posix_locks(ino, lock_owner);
    s_->spawn_reply(flush_task(s_, ino, fh, lock_owner, req.unique(), req.pid(), s_->trace_start(), std::move(reply)),
                    span, "flush", ino, true);
}

// Drops the owner's locks before the task starts, because release_task works out the lease from
// the locks that remain.
void S3FuseFilesystem::release(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                               std::optional<std::uint64_t> lock_owner, bool flush, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "release", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"name", log::Empty{}}});
    auto entered = span.enter();
    // Without a lock owner no lock is touched here, and the task skips its lease step by the same
    // test.
    if (lock_owner) {
        s_->lock_manager->release_flock_locks(ino, *lock_owner);
        s_->lock_manager->release_posix_locks(ino, *lock_owner);
    }
    s_->spawn_reply(release_task(s_, ino, fh, flags, lock_owner, flush, req.unique(), req.pid(), s_->trace_start(),
                                 std::move(reply)),
                    span, "release", ino, true);
}

void S3FuseFilesystem::opendir(const Request& req, std::uint64_t ino, std::int32_t flags, lodex::ReplyOpen reply) {
    auto span = request_span(Level::Warn, "opendir", {{"req", req.unique()}, {"ino", ino}, {"name", log::Empty{}}});
    auto entered = span.enter();
    s_->spawn_reply(opendir_task(s_, ino, flags, req.unique(), req.pid(), s_->trace_start(), std::move(reply)), span,
                    "opendir", ino, false);
}

void S3FuseFilesystem::readdir(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                               lodex::ReplyDirectory reply) {
    auto span = request_span(Level::Warn, "readdir", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset}});
    auto entered = span.enter();
    // The false goes with the plain reply type; readdirplus passes true with its own type.
    s_->spawn_reply(readdir_task<lodex::ReplyDirectory>(s_, false, ino, fh, offset, req.unique(), req.pid(),
                                                        s_->trace_start(), std::move(reply)),
                    span, "readdir", ino, false);
}

void S3FuseFilesystem::readdirplus(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                   lodex::ReplyDirectoryPlus reply) {
    auto span = request_span(Level::Warn, "readdirplus",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset}});
    auto entered = span.enter();
    s_->spawn_reply(readdir_task<lodex::ReplyDirectoryPlus>(s_, true, ino, fh, offset, req.unique(), req.pid(),
                                                            s_->trace_start(), std::move(reply)),
                    span, "readdirplus", ino, false);
}

}  // namespace orvek_fs::fuse
