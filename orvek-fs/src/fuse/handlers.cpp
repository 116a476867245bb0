// Handlers that answer on the FUSE worker thread: attributes, lookup, the namespace changes,
// writes, syncs, seeks, releasedir, the extended attributes and the refused operations.

#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "fuse/adapter.hpp"
#include "lodex/ll/fuse_abi.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/metrics.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::fuse {

namespace log = orvek_base::log;
using lodex::Request;

// Takes the shared_ptr by value, so the coroutine frame keeps the filesystem alive while it is
// suspended. A failed drop is logged and goes no further: the task yields nothing, so the callers
// below still answer with the result of the write, copy or allocation, whose bytes have already
// landed by then.
asio::awaitable<void> drop_privileges_after(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                            fs::Changer changer) {
    if (auto dropped = co_await fs->drop_privileges(ino, changer); !dropped)
        ORVEK_WARN(kTarget, "a changed file keeps its set-id bits or capability",
                   {{"ino", ino}, {"e", log::Display{dropped.error().to_string()}}});
}

namespace {

// An absent time stays absent, which tells fs->setattr to leave that attribute alone. "Now"
// becomes a concrete wall-clock time here, while the handler still runs on the worker thread, so a
// request that waits behind others is stamped with about the moment it arrived.
std::optional<metablock::UtcDateTime> setattr_time(const std::optional<lodex::TimeOrNow>& t) {
    if (!t) return std::nullopt;
    auto when = t->is_now() ? orvek_base::wall_now() : t->time;
    return metablock::UtcDateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(when));
}

// A refused operation: one event, both counters, the errno.
void refuse_unsupported(std::string_view op, Level level, int errno_value, lodex::reply::TypedReply& reply) {
    // The message is formatted only once both checks say that the event will be kept, so a refusal
    // that is filtered out costs no string work.
    if (log::level_passes(level) && log::enabled(level, kTarget))
        log::emit(level, kTarget, fmt::format("{} failed: operation not supported by Orvek", op));
    // Stands outside the level check on purpose: a refusal at Debug, such as that of link, still
    // counts when no event is written for it. The two counters label the same name differently,
    // fuse_request in one and op in the other.
    orvek_base::metrics::counter("fuse.request_errors", {{"fuse_request", std::string(op)}}).increment(1);
    orvek_base::metrics::counter("fuse.op_unimplemented", {{"op", std::string(op)}}).increment(1);
    reply.error(errno_value);
}

// The value of an operation that answers nothing but its success.
struct Done {};
// The answer function for each handler whose only news is success. It takes the Done by value
// because there is nothing in it to refer to.
void answer_ok(lodex::ReplyEmpty& reply, Done) { reply.ok(); }

// Turns an expected<void> into an expected<Done>, since the answer and trace callbacks take the
// result's value or a pointer to it, and void has neither. An asio coroutine starts suspended, so
// a task passed in makes progress only from the co_await here; its error is moved on unchanged.
asio::awaitable<std::expected<Done, Error>> as_done(asio::awaitable<std::expected<void, Error>> task) {
    auto done = co_await std::move(task);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Done{};
}

// The answer of a new node, and its trace record's name and inode.
auto answer_entry(std::shared_ptr<S3FuseFilesystem::Shared> s) {
    // Holds its own reference to the shared state, because the lambda runs when the task has
    // ended, by which time the handler has returned. The inode's attributes go through
    // kernel_attr, as in lookup, getattr and setattr, so all of these report an inode in the same
    // way.
    return [s](lodex::ReplyEntry& r, const fs::Entry& e) { r.entry(e.ttl, s->kernel_attr(e.attr), e.generation); };
}
auto fill_entry(std::string_view name) {
    // The name is copied into the closure, as the view points into the request, whose buffer is
    // reused once the handler is done. The entry is null when the operation failed: the record
    // then still names what was asked for, but has no resolved inode.
    return [name = std::string(name)](TraceEvent& ev, const fs::Entry* e) {
        ev.name = lossy_utf8(name);
        if (e) ev.resolved_inode = e->attr.ino;
    };
}
auto fill_name(std::string_view name) {
    // The counterpart of fill_entry for operations that answer no entry: it ignores the result, so
    // success and failure record the same name.
    return [name = std::string(name)](TraceEvent& ev, const Done*) { ev.name = lossy_utf8(name); };
}

// A CREATE that ended after its EINTR: the kernel never got the file's handle nor its entry.
struct ReleaseCreated {
    asio::awaitable<void> operator()(std::shared_ptr<S3FuseFilesystem::Shared> s,
                                     const std::pair<fs::Entry, fs::Opened>& created) const {
        // The handle goes first, while the inode is still referenced, then the lookup. An entry
        // answer gives the kernel one lookup to return later by a FORGET; as this answer was never
        // received, no such FORGET will come, and exactly one is given back here. Without it the
        // inode's count would stay one too high.
        const auto ino = created.first.attr.ino;
        co_await release_unseen(s, ino, created.second.fh, "could not release an interrupted create's handle");
        co_await s->fs->forget(ino, 1);
    }
};

// Attribute changes of one inode run under its operation lock, so that two of them (or one and
// a write-back of the file) cannot interleave their read-modify-write of the object's metadata.
// A close may hold that lock for its whole upload: the wait for it gives way to the request's
// interrupt, as nothing is changed yet.
asio::awaitable<std::expected<orvek_base::async::KeyedMutex::Locked, Error>> op_lock(std::shared_ptr<fs::S3Filesystem> fs,
                                                                                     std::uint64_t ino,
                                                                                     std::stop_token interrupt) {
    // The lock and the interrupt race here. An empty result means that the interrupt won and that
    // nothing is held, so the caller may return at once without any clean-up.
    auto locked = co_await fs::detail::unless_interrupted(fs->lock_inode(ino), std::move(interrupt));
    if (!locked) co_return std::unexpected(Error(EINTR, "interrupted while the inode was busy", Level::Debug));
    // Ownership of the lock passes to the caller with the guard. The caller must keep it in a
    // named local until its change has finished; a discarded result would unlock before the change
    // began.
    co_return std::move(*locked);
}

// Name and value are owned by the coroutine frame, because the task runs on after the handler has
// returned and the request's buffer is no longer its own.
asio::awaitable<std::expected<Done, Error>> setxattr_locked(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                                            std::string name, std::vector<std::uint8_t> value,
                                                            std::int32_t flags, std::stop_token interrupt) {
    // The interrupt token is given away to the wait for the lock and is not passed to
    // fs->setxattr. So an interrupt can end the request only while nothing has changed; once the
    // lock is held, the change runs to its own result. The guard lives until the coroutine ends,
    // on each return path.
    auto guard = co_await op_lock(fs, ino, std::move(interrupt));
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto set = co_await fs->setxattr(ino, std::move(name), std::move(value), flags);
    if (!set) co_return std::unexpected(std::move(set.error()));
    co_return Done{};
}

asio::awaitable<std::expected<Done, Error>> removexattr_locked(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                                               std::string name, std::stop_token interrupt) {
    // Same order as in setxattr_locked: interruptible wait first, then the removal under the guard
    // with no token. Both use the lock of the same inode, so a set and a remove on one file run
    // one after the other.
    auto guard = co_await op_lock(fs, ino, std::move(interrupt));
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto removed = co_await fs->removexattr(ino, std::move(name));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return Done{};
}

// Takes a reference to the filesystem into the frame, so that a forget still in progress keeps it
// alive without help from the handler that started it.
asio::awaitable<void> forget_of(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino, std::uint64_t nlookup) {
    co_await fs->forget(ino, nlookup);
}

// A missing attribute is an ordinary answer (no value): neither logged nor counted.
asio::awaitable<std::expected<std::optional<fs::XattrReply>, Error>> getxattr_quiet(
    std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino, std::string name, std::uint32_t size) {
    auto found = co_await fs->getxattr(ino, std::move(name), size);
    if (found) co_return std::optional<fs::XattrReply>(std::move(*found));
    // ENODATA becomes a successful empty optional, so the shared error path does not see it; the
    // getxattr handler turns the empty optional back into ENODATA for the kernel. Each other errno
    // goes on as a real error. The outcomes are thus three: a value, no such attribute, and a
    // failure.
    if (found.error().to_errno() == ENODATA) co_return std::optional<fs::XattrReply>();
    co_return std::unexpected(std::move(found.error()));
}

// The kernel asks for an attribute in two ways: for its length, to size a buffer, or for its
// bytes. fs has already chosen between them from the requested size, and the alternative held in
// the variant says which reply form to use. A length sent as data would reach the caller as the
// attribute's contents.
void answer_xattr(lodex::ReplyXattr& reply, const fs::XattrReply& r) {
    if (auto* n = std::get_if<fs::XattrSize>(&r.v)) return reply.size(n->size);
    reply.data(std::get<std::vector<std::uint8_t>>(r.v));
}

// A change of content the kernel sends without its kill flags (a space allocation, a copy into
// the file): with HANDLE_KILLPRIV_V2 it dropped nothing itself, and the caller's capabilities
// decide; without, the kernel took what was to go.
fs::Changer silent_changer(const fs::S3Filesystem& fs, const Request& req) {
    // The first field has three states. A write fills it with true or false from the kernel's kill
    // flag; here there is no flag, so empty leaves the decision to the caller's capabilities, and
    // false says that there is nothing left to drop. The explicit std::optional<bool> is needed
    // because nullopt and a plain false have no common type for the conditional.
    return {fs.drops_setid_bits() ? std::nullopt : std::optional<bool>(false), req.uid(), req.gid(), req.pid()};
}

asio::awaitable<std::expected<Done, Error>> fallocate_then_drop(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino,
                                                                std::uint64_t fh, std::int64_t offset,
                                                                std::int64_t length, std::int32_t mode,
                                                                fs::Changer changer) {
    // The allocation comes first, so a refused one returns before the writer is noted or the
    // set-id bits are touched. The drop is awaited before the result is returned, so a caller that
    // sees success does not race with it.
    auto done = co_await fs->fallocate(ino, fh, offset, length, mode);
    if (!done) co_return std::unexpected(std::move(done.error()));
    fs->wrote_through(fh, changer.pid);
    co_await drop_privileges_after(fs, ino, changer);
    co_return Done{};
}

asio::awaitable<std::expected<std::uint32_t, Error>> copy_then_drop(
    std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino_in, std::uint64_t fh_in, std::int64_t offset_in,
    std::uint64_t ino_out, std::uint64_t fh_out, std::int64_t offset_out, std::uint64_t len, fs::Changer changer,
    std::stop_token interrupt) {
    auto copied = co_await fs->copy_file_range(ino_in, fh_in, offset_in, ino_out, fh_out, offset_out, len,
                                               std::move(interrupt));
    // A copy of zero bytes, as when the source offset is at the end of the file, changed nothing,
    // so it neither notes a writer nor takes privileges. With 4096 bytes copied both happen, for
    // the destination only: the source was merely read.
    if (copied && *copied > 0) {
        fs->wrote_through(fh_out, changer.pid);
        co_await drop_privileges_after(fs, ino_out, changer);
    }
    // The count or the error is handed back as fs gave it. A count below len is an ordinary
    // answer, and the steps above treat it like a full copy.
    co_return copied;
}

// A size change through a handle (ftruncate) writes the file as a write does.
asio::awaitable<std::expected<fs::Attr, Error>> set_then_note_writer(std::shared_ptr<fs::S3Filesystem> fs,
                                                                    fs::FsTask<fs::Attr> set,
                                                                    std::optional<std::uint64_t> fh,
                                                                    std::uint32_t pid) {
    // The task was built by the handler with all its arguments bound; this wrapper only awaits it
    // and adds the note. The handler passes a handle only for a size change, so a chmod or a
    // change of times through a handle does not mark the process as a writer.
    auto done = co_await std::move(set);
    if (done && fh) fs->wrote_through(*fh, pid);
    co_return done;
}

// The statistics never fail: what the store does not answer is reported as unknown.
asio::awaitable<std::expected<fs::StatFs, Error>> statfs_of(std::shared_ptr<fs::S3Filesystem> fs, std::uint64_t ino) {
    // Wraps the plain statistics in an expected that always holds a value, the shape the other
    // tasks have when they are given to handed_off_frame.
    co_return co_await fs->statfs(ino);
}

}  // namespace

void S3FuseFilesystem::lookup(const Request& req, std::uint64_t parent, std::string_view name,
                              lodex::ReplyEntry reply) {
    auto span = request_span(Level::Warn, "lookup", {{"req", req.unique()}, {"ino", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    // One owned copy serves the task, the trace record and the handling of errors, which all may
    // run after the request's buffer has gone.
    std::string owned(name);
    handed_off_frame<fs::Entry>(
        s, "lookup", req, Give::at_interrupt, parent, s->fs->lookup(parent, owned), std::move(reply),
        [s](lodex::ReplyEntry& r, const fs::Entry& e) { r.entry(e.ttl, s->kernel_attr(e.attr), e.generation); },
        [owned](TraceEvent& ev, const fs::Entry* e) {
            ev.name = lossy_utf8(owned);
            if (e) ev.resolved_inode = e->attr.ino;
        },
        [s, parent, owned](lodex::ReplyEntry& r, int errno_value) {
            // A name the mount answers as absent from memory reaches the kernel as a negative
            // entry, so that its repeated lookups stay in the kernel for as long.
            if (errno_value != ENOENT) return false;
            // Asked only for ENOENT: another errno says nothing about whether the name exists, and
            // caching it as absent would hide a file that is there. A validity of zero or less
            // means that the absence may not be cached, and returning false leaves the reply
            // unused for the plain errno.
            const auto absent = s->fs->absence_validity(parent, owned);
            if (absent <= fs::Duration::zero()) return false;
            // In the FUSE protocol an entry with node 0 is a success that means "absent" and
            // carries a lifetime. With a validity of 5 seconds, repeated lookups of the name in
            // that time get ENOENT from the kernel without another request.
            r.entry(absent, lodex::FileAttr{}, 0);  // node 0: no such entry
            return true;
        },
        Trace::on, ForgetEntry{});
}

void S3FuseFilesystem::forget(const Request& req, std::uint64_t ino, std::uint64_t nlookup) {
    auto span = request_span(Level::Warn, "forget",
                             {{"req", req.unique()}, {"ino", ino}, {"nlookup", nlookup}, {"name", log::Empty{}}});
    auto entered = span.enter();
    // FUSE takes no answer to a FORGET, so there is no reply object and no error can reach the
    // kernel. The count is the number of lookups being given back, not a flag: an inode answered
    // in three entries is released by forgets whose counts add up to 3.
    s_->run_here_then_hand_over(forget_of(s_->fs, ino, nlookup), "forget", ino, false);
}

// The handle parameter is left unnamed because the attributes are found by inode alone, so a stat
// by path and an fstat through a handle take the same route.
void S3FuseFilesystem::getattr(const Request& req, std::uint64_t ino, std::optional<std::uint64_t>,
                               lodex::ReplyAttr reply) {
    auto span = request_span(Level::Warn, "getattr", {{"req", req.unique()}, {"ino", ino}, {"name", log::Empty{}}});
    auto entered = span.enter();
    auto s = s_;
    handed_off_frame<fs::Attr>(
        s, "getattr", req, Give::at_interrupt, ino, s->fs->getattr(ino), std::move(reply),
        [s](lodex::ReplyAttr& r, const fs::Attr& a) { r.attr(a.ttl, s->kernel_attr(a.attr)); },
        [](TraceEvent&, const fs::Attr*) {});
}

void S3FuseFilesystem::setattr(const Request& req, std::uint64_t ino, const lodex::SetAttrArgs& args,
                               lodex::ReplyAttr reply) {
    auto span = request_span(Level::Warn, "setattr", {{"req", req.unique()}, {"ino", ino}, {"name", log::Empty{}}});
    auto entered = span.enter();
    // Both times are resolved before the task is built, and the task receives them by value; args
    // is a reference that is used only during this call.
    auto atime = setattr_time(args.atime);
    auto mtime = setattr_time(args.mtime);
    auto s = s_;
    // Carries the kernel's own word on the set-id bits together with who asked, so that fs can
    // decide on the drop within the same change of attributes.
    const fs::Changer changer{args.kill_suidgid, req.uid(), req.gid(), req.pid()};
    handed_off_frame<fs::Attr>(
        s, "setattr", req, Give::when_dying, ino,
        set_then_note_writer(s->fs,
                             s->fs->setattr(ino, atime, mtime, args.size, std::nullopt, args.mode, args.uid, args.gid,
                                            args.fh, req.interrupt_token(), changer),
                             args.size ? args.fh : std::nullopt, req.pid()),
        std::move(reply), [s](lodex::ReplyAttr& r, const fs::Attr& a) { r.attr(a.ttl, s->kernel_attr(a.attr)); },
        NoFill{});
}

void S3FuseFilesystem::statfs(const Request& req, std::uint64_t ino, lodex::ReplyStatfs reply) {
    auto span = request_span(Level::Warn, "statfs", {{"req", req.unique()}, {"ino", ino}});
    auto entered = span.enter();
    auto s = s_;
    handed_off_frame<fs::StatFs>(
        s, "statfs", req, Give::at_interrupt, ino, statfs_of(s->fs, ino), std::move(reply),
        [](lodex::ReplyStatfs& r, const fs::StatFs& st) {
            // The values are positional numbers in the order blocks, free, available, inodes, free
            // inodes, block size, name length, fragment size. Two swapped arguments would still
            // compile and would show up only as wrong figures in df.
            r.statfs(st.total_blocks, st.free_blocks, st.available_blocks, st.total_inodes, st.free_inodes,
                     st.block_size, st.maximum_name_length, st.fragment_size);
        },
        NoFill{}, ReplyErrnoTo{}, Trace::off);
}

void S3FuseFilesystem::readlink(const Request& req, std::uint64_t ino, lodex::ReplyData reply) {
    auto span = request_span(Level::Warn, "readlink", {{"req", req.unique()}, {"ino", ino}});
    auto entered = span.enter();
    auto s = s_;
    // Requests that only read, such as this one, lookup, getattr and lseek, are given up at an
    // interrupt, as no change is left half known. The namespace changes ask for Give::when_dying
    // instead.
    handed_off_frame<std::string>(
        s, "readlink", req, Give::at_interrupt, ino, s->fs->readlink(ino), std::move(reply),
        [](lodex::ReplyData& r, const std::string& t) { r.data(t); }, NoFill{});
}

void S3FuseFilesystem::symlink(const Request& req, std::uint64_t parent, std::string_view link_name,
                               std::string_view target, lodex::ReplyEntry reply) {
    auto span = request_span(Level::Warn, "symlink",
                             {{"req", req.unique()}, {"parent", parent}, {"name", name_field(link_name)},
                              {"link", name_field(target)}});
    auto entered = span.enter();
    auto s = s_;
    // Both names are turned into owned strings while the arguments are evaluated, before the
    // handler returns. The target is passed on as it came and is not looked up here, so a link to
    // a name that does not exist takes the same path as one that does.
    handed_off_frame<fs::Entry>(s, "symlink", req, Give::when_dying, parent,
                                s->fs->symlink(parent, std::string(link_name), std::string(target)), std::move(reply),
                                answer_entry(s), fill_entry(link_name), ReplyErrnoTo{}, Trace::on, ForgetEntry{});
}

void S3FuseFilesystem::mknod(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                             std::uint32_t umask, std::uint32_t rdev, lodex::ReplyEntry reply) {
    auto span = request_span(Level::Warn, "mknod", {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    auto owner = s->fs->creator(req.uid(), req.gid());
    // Replaces the requested mode before the task is built, so mknod_as gets the adjusted one. It
    // depends on the parent and on the caller's ids; the flag is empty because a creation request
    // carries no kill flag. The umask is not applied here but travels on separately.
    mode = s->fs->creation_mode(parent, mode, {std::nullopt, req.uid(), req.gid(), req.pid()});
    handed_off_frame<fs::Entry>(
        s, "mknod", req, Give::when_dying, parent,
        s->fs->mknod_as(parent, std::string(name), mode, umask, rdev, owner, req.interrupt_token()), std::move(reply),
        answer_entry(s), fill_entry(name), ReplyErrnoTo{}, Trace::on, ForgetEntry{});
}

void S3FuseFilesystem::mkdir(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                             std::uint32_t umask, lodex::ReplyEntry reply) {
    auto span = request_span(Level::Warn, "mkdir", {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    // The owner is settled on the worker thread from the ids in the request and passed by value,
    // so the task needs nothing from the request once it has been handed over.
    auto owner = s->fs->creator(req.uid(), req.gid());
    handed_off_frame<fs::Entry>(s, "mkdir", req, Give::when_dying, parent, s->fs->mkdir_as(parent, std::string(name), mode, umask, owner),
                                std::move(reply), answer_entry(s), fill_entry(name), ReplyErrnoTo{}, Trace::on,
                                ForgetEntry{});
}

void S3FuseFilesystem::unlink(const Request& req, std::uint64_t parent, std::string_view name,
                              lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "unlink", {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    // The interrupt token goes into the unlink itself, so fs can react to it while the operation
    // runs; rmdir below takes none.
    handed_off_frame<Done>(s, "unlink", req, Give::when_dying, parent, as_done(s->fs->unlink(parent, std::string(name), req.interrupt_token())),
                           std::move(reply), answer_ok, fill_name(name));
}

void S3FuseFilesystem::rmdir(const Request& req, std::uint64_t parent, std::string_view name, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "rmdir", {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    handed_off_frame<Done>(s, "rmdir", req, Give::when_dying, parent, as_done(s->fs->rmdir(parent, std::string(name))), std::move(reply),
                           answer_ok, fill_name(name));
}

void S3FuseFilesystem::rename(const Request& req, std::uint64_t parent, std::string_view name, std::uint64_t newparent,
                              std::string_view newname, std::uint32_t flags, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "rename",
                             {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)},
                              {"newparent", newparent}, {"newname", name_field(newname)}});
    auto entered = span.enter();
    auto s = s_;
    // The flags are wrapped without a check, so it is fs that accepts or refuses such modes as
    // no-replace and exchange. The trace record holds the old name only; the new name and its
    // parent are found in the span.
    handed_off_frame<Done>(s, "rename", req, Give::when_dying, parent,
                           as_done(s->fs->rename(parent, std::string(name), newparent, std::string(newname),
                                                 fs::RenameFlags{flags}, req.interrupt_token())),
                           std::move(reply), answer_ok, fill_name(name));
}

void S3FuseFilesystem::link(const Request& req, std::uint64_t ino, std::uint64_t newparent, std::string_view newname,
                            lodex::ReplyEntry reply) {
    auto span = request_span(Level::Warn, "link",
                             {{"req", req.unique()}, {"ino", ino}, {"newparent", newparent}, {"newname", name_field(newname)}});
    auto entered = span.enter();
    // Hard links are an expected refusal (git tries one before each rename of a new object).
    refuse_unsupported("link", Level::Debug, EPERM, reply);
}

void S3FuseFilesystem::bmap(const Request& req, std::uint64_t ino, std::uint32_t, std::uint64_t,
                            lodex::ReplyBmap reply) {
    auto span = request_span(Level::Warn, "bmap", {{"req", req.unique()}, {"ino", ino}});
    auto entered = span.enter();
    // Linux remembers ENOSYS for this operation and stops asking on the same connection, so the
    // warning does not repeat for each call.
    refuse_unsupported("bmap", Level::Warn, ENOSYS, reply);
}

void S3FuseFilesystem::ioctl(const Request& req, std::uint64_t ino, std::uint64_t fh, std::uint32_t, std::uint32_t cmd,
                             std::span<const std::uint8_t>, std::uint32_t, lodex::ReplyIoctl reply) {
    auto span = request_span(Level::Warn, "ioctl", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"cmd", cmd}});
    auto entered = span.enter();
    // Programs may probe ordinary files with ioctls, and each probe that reaches the mount raises
    // both counters while its event stays at Debug.
    refuse_unsupported("ioctl", Level::Debug, ENOSYS, reply);
}

void S3FuseFilesystem::copy_file_range(const Request& req, std::uint64_t ino_in, std::uint64_t fh_in,
                                       std::int64_t offset_in, std::uint64_t ino_out, std::uint64_t fh_out,
                                       std::int64_t offset_out, std::uint64_t len, std::uint32_t,
                                       lodex::ReplyWrite reply) {
    auto span = request_span(Level::Debug, "copy_file_range",
                             {{"req", req.unique()}, {"ino_in", ino_in}, {"fh_in", fh_in}, {"offset_in", offset_in},
                              {"ino_out", ino_out}, {"fh_out", fh_out}, {"offset_out", offset_out}, {"len", len}});
    auto entered = span.enter();
    // A plain reference is enough for the check and for building the arguments, which end with
    // this call. The hand-over below gets s_ itself and the task its own pointer to fs, so neither
    // depends on this local.
    auto& s = *s_;
    // EOPNOTSUPP, not ENOSYS: the kernel then copies this one itself and still asks for the next.
    if (!s.fs->copies_between(fh_in, fh_out)) return refuse_unsupported("copy_file_range", Level::Debug, EOPNOTSUPP, reply);
    // The reply carries a 32-bit count while len has 64 bits, so a request of 4 GiB or more can
    // only be answered with a shorter count; callers of copy_file_range must go on from there
    // anyway. The token reaches the copy, so a long one can react to an interrupt.
    handed_off_frame<std::uint32_t>(
        s_, "copy_file_range", req, Give::when_dying, ino_in,
        copy_then_drop(s.fs, ino_in, fh_in, offset_in, ino_out, fh_out, offset_out, len, silent_changer(*s.fs, req),
                       req.interrupt_token()),
        std::move(reply), [](lodex::ReplyWrite& r, std::uint32_t n) { r.written(n); }, NoFill{}, ReplyErrnoTo{},
        Trace::off);
}

void S3FuseFilesystem::access(const Request& req, std::uint64_t ino, std::int32_t mask, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "access", {{"req", req.unique()}, {"ino", ino}, {"mask", mask}});
    auto entered = span.enter();
    // Answered at once, for each inode and mask alike and without a call into fs, so this reply
    // carries no permission decision.
    reply.ok();
}

namespace {

// The write, then the drop of the pages reads may have filled meanwhile with the bytes from
// before it (see page_fills.hpp), and of the file's privileges, before the answer. A mapping's
// pages written back are the write itself: they stay, and take no privileges (as on a local
// disk, where a write through a mapping keeps them).
asio::awaitable<std::expected<std::uint32_t, Error>> write_then_drop_stale_pages(
    std::shared_ptr<S3FuseFilesystem::Shared> s, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
    orvek_base::Bytes bytes, std::uint32_t write_flags, std::int32_t flags, std::optional<std::uint64_t> lock_owner,
    fs::Changer changer, std::stop_token interrupt) {
    // The kernel sets this flag on writes that come from its page cache rather than straight from
    // a caller. The pages behind them already hold the new bytes, so dropping those would be of no
    // use.
    const bool written_back = write_flags & lodex::ll::fuse_abi::FUSE_WRITE_CACHE;
    // Must come before the write starts: a read running alongside may fill pages with the old
    // bytes at any moment from here on, and only fills noted from this point can be found again
    // once the write has landed.
    if (!written_back) s->page_fills.write_started(ino);
    auto written = co_await s->fs->write(ino, fh, offset, std::move(bytes), write_flags, flags, lock_owner,
                                         std::move(interrupt));
    // Leaves before all the steps that follow a write. No write_started was made for this case
    // either, so no write_landed is owed.
    if (written_back) co_return written;
    if (written && *written > 0) s->fs->wrote_through(fh, changer.pid);
    // The check is made first so that a file with nothing to drop, the usual case, does not pay
    // for a further task. Failed and zero-byte writes changed no content and keep the privileges.
    if (written && *written > 0 && s->fs->has_privileges_to_drop(ino, changer))
        co_await drop_privileges_after(s->fs, ino, changer);
    // A negative offset would become a huge position when cast: -1 would turn into
    // 18446744073709551615. It is taken as 0 instead, so that the call below gets a usable range.
    const auto at = offset < 0 ? 0 : static_cast<std::uint64_t>(offset);
    // Called after a failed write too, with a length of 0, so that each write_started has its
    // write_landed. After a success the range is what was really written: 1000 bytes of a
    // 4096-byte write at 8192 give 8192 and 1000.
    auto stale = s->page_fills.write_landed(ino, at, written ? *written : 0);
    // Awaited before the result is returned, so a caller that reads after its write was answered
    // does not find the old bytes in those pages.
    if (written && !stale.empty()) co_await s->drop_pages(ino, std::move(stale));
    co_return written;
}

}  // namespace

void S3FuseFilesystem::write(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                             std::span<const std::uint8_t> data, std::uint32_t write_flags, std::int32_t flags,
                             std::optional<std::uint64_t> lock_owner, lodex::ReplyWrite reply) {
    auto span = request_span(Level::Warn, "write",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset},
                              {"length", data.size()}, {"pid", req.pid()}, {"name", log::Empty{}}});
    auto entered = span.enter();
    auto s = s_;
    // Copied: annotation and preamble handles keep the bytes after the request buffer is reused.
    auto bytes = orvek_base::Bytes::copy_from(data);
    // Each write states by this flag whether the set-id bits must go, so the first field always
    // holds a value here, unlike the empty one that silent_changer can give.
    const fs::Changer changer{(write_flags & lodex::ll::fuse_abi::FUSE_WRITE_KILL_SUIDGID) != 0, req.uid(), req.gid(),
                              req.pid()};
    handed_off_frame<std::uint32_t>(
        s, "write", req, Give::when_dying, ino,
        write_then_drop_stale_pages(s, ino, fh, offset, std::move(bytes), write_flags, flags, lock_owner, changer,
                                    req.interrupt_token()),
        std::move(reply),
        [](lodex::ReplyWrite& r, std::uint32_t n) {
            // The metrics use the count that was written, not the size of the request, so a short
            // write adds only what landed.
            r.written(n);
            orvek_base::metrics::counter("fuse.total_bytes", {{"type", "write"}}).increment(n);
            orvek_base::metrics::histogram("fuse.io_size", {{"fuse_request", "write"}}).record(static_cast<double>(n));
        },
        [fh, offset](TraceEvent& ev, const std::uint32_t* n) {
            // Handle and offset are known from the request and are recorded in any case; the byte
            // count exists only on success, when the pointer is not null.
            ev.fh = fh;
            ev.offset = offset;
            if (n) ev.bytes = *n;
        });
}

void S3FuseFilesystem::fsync(const Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync,
                             lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "fsync",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"datasync", datasync}, {"name", log::Empty{}}});
    auto entered = span.enter();
    auto s = s_;
    // The answer is the sync's result: a caller told EINTR would not know its bytes are kept.
    handed_off_frame<Done>(s, "fsync", req, Give::when_dying, ino, as_done(s->fs->fsync(ino, fh, datasync)),
                           std::move(reply), answer_ok, [fh](TraceEvent& ev, const Done*) { ev.fh = fh; });
}

void S3FuseFilesystem::fsyncdir(const Request& req, std::uint64_t ino, std::uint64_t fh, bool datasync,
                                lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "fsyncdir", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"datasync", datasync}});
    auto entered = span.enter();
    // The handlers that change names give their work to fs directly and keep no list of pending
    // directory changes, so there is nothing here to wait for.
    reply.ok();
}

void S3FuseFilesystem::lseek(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                             std::int32_t whence, lodex::ReplyLseek reply) {
    auto span = request_span(Level::Debug, "lseek",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset}, {"whence", whence}});
    auto entered = span.enter();
    auto s = s_;
    // Linux works out the simple seeks itself and sends this request for SEEK_DATA and SEEK_HOLE.
    // The whence value is passed on unchecked, so fs decides what to do with others.
    handed_off_frame<std::int64_t>(
        s, "lseek", req, Give::at_interrupt, ino, s->fs->lseek(ino, fh, offset, whence), std::move(reply),
        [](lodex::ReplyLseek& r, std::int64_t o) { r.offset(o); },
        [fh, offset](TraceEvent& ev, const std::int64_t*) {
            // The record holds the offset that was asked for, not the position found; that one
            // goes only into the reply.
            ev.fh = fh;
            ev.offset = offset;
        });
}

void S3FuseFilesystem::fallocate(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int64_t offset,
                                 std::int64_t length, std::int32_t mode, lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "fallocate",
                             {{"req", req.unique()}, {"ino", ino}, {"fh", fh}, {"offset", offset}, {"length", length},
                              {"mode", mode}});
    auto entered = span.enter();
    auto s = s_;
    // Offset, length and mode are passed on as they came, so their checks belong to fs. The
    // changer is worked out now, from the request, because the task outlives it.
    handed_off_frame<Done>(s, "fallocate", req, Give::at_interrupt, ino,
                           fallocate_then_drop(s->fs, ino, fh, offset, length, mode, silent_changer(*s->fs, req)),
                           std::move(reply), answer_ok, NoFill{}, ReplyErrnoTo{}, Trace::off);
}

void S3FuseFilesystem::releasedir(const Request& req, std::uint64_t ino, std::uint64_t fh, std::int32_t flags,
                                  lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Warn, "releasedir", {{"req", req.unique()}, {"ino", ino}, {"fh", fh}});
    auto entered = span.enter();
    auto s = s_;
    // The kernel sends this once for each open directory handle and passes the result to no
    // caller, so an error here is of use to the mount's own records only.
    handed_off_frame<Done>(s, "releasedir", req, Give::when_dying, ino, as_done(s->fs->releasedir(ino, fh, flags)),
                           std::move(reply), answer_ok, [fh](TraceEvent& ev, const Done*) { ev.fh = fh; });
}

void S3FuseFilesystem::create(const Request& req, std::uint64_t parent, std::string_view name, std::uint32_t mode,
                              std::uint32_t umask, std::int32_t flags, lodex::ReplyCreate reply) {
    auto span = request_span(Level::Warn, "create", {{"req", req.unique()}, {"parent", parent}, {"name", name_field(name)}});
    auto entered = span.enter();
    auto s = s_;
    auto owner = s->fs->creator(req.uid(), req.gid());
    // As in mknod, the mode is adjusted before the task is built; create_and_open gets the result
    // together with the untouched umask.
    mode = s->fs->creation_mode(parent, mode, {std::nullopt, req.uid(), req.gid(), req.pid()});
    handed_off_frame<std::pair<fs::Entry, fs::Opened>>(
        s, "create", req, Give::when_dying, parent,
        create_and_open(s, parent, std::string(name), mode, umask, flags, owner, req.pid(), req.interrupt_token()),
        std::move(reply),
        [s, flags](lodex::ReplyCreate& r, const std::pair<fs::Entry, fs::Opened>& c) {
            // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is masked out first:
            // O_RDWR with O_CREAT leaves 2 and is registered, while O_RDONLY with O_CREAT leaves 0
            // and is not. This must precede the reply, since the kernel can send writes on the
            // handle as soon as it has it.
            if ((flags & O_ACCMODE) != O_RDONLY) s->page_fills.opened_for_writing(c.second.fh, c.first.attr.ino);
            // One reply hands over both the entry and the open handle, so from here the kernel
            // owes a FORGET for the one and a RELEASE for the other. ReleaseCreated does both when
            // this reply is never received.
            r.created(c.first.ttl, s->kernel_attr(c.first.attr), c.first.generation, c.second.fh, c.second.flags);
        },
        [name = std::string(name), flags](TraceEvent& ev, const std::pair<fs::Entry, fs::Opened>* r) {
            ev.name = lossy_utf8(name);
            ev.flags = flags;
            if (r) {
                // Inode and handle exist only when the create succeeded; a failed one is recorded
                // by its name and flags alone.
                ev.resolved_inode = r->first.attr.ino;
                ev.fh = r->second.fh;
            }
        },
        ReplyErrnoTo{}, Trace::on, ReleaseCreated{});
}

// ---- Extended attributes --------------------------------------------------------------------

void S3FuseFilesystem::getxattr(const Request& req, std::uint64_t ino, std::string_view name, std::uint32_t size,
                                lodex::ReplyXattr reply) {
    auto span = request_span(Level::Debug, "getxattr", {{"req", req.unique()}, {"ino", ino}, {"name", name_field(name)}});
    auto entered = span.enter();
    // Answers on this thread and uses up the reply, so the return must come before anything is
    // handed over. The name goes on as text, and bytes that are not UTF-8 are refused as invalid,
    // not reported as missing.
    if (!orvek_base::text::is_valid_utf8(name)) return reply.error(EINVAL);
    auto s = s_;
    handed_off_frame<std::optional<fs::XattrReply>>(
        s, "getxattr", req, Give::at_interrupt, ino, getxattr_quiet(s->fs, ino, std::string(name), size), std::move(reply),
        [](lodex::ReplyXattr& r, const std::optional<fs::XattrReply>& found) {
            // Restores the errno that getxattr_quiet hid: the caller still learns that the
            // attribute is missing, though the task itself counted as a success.
            if (!found) return r.error(ENODATA);
            answer_xattr(r, *found);
        },
        NoFill{}, ReplyErrnoTo{}, Trace::off);
}

void S3FuseFilesystem::listxattr(const Request& req, std::uint64_t ino, std::uint32_t size, lodex::ReplyXattr reply) {
    auto span = request_span(Level::Debug, "listxattr", {{"req", req.unique()}, {"ino", ino}});
    auto entered = span.enter();
    auto s = s_;
    // Needs no quiet wrapper like getxattr: an inode without attributes has an empty list, which
    // is a success, so each error here is a real one.
    handed_off_frame<fs::XattrReply>(s, "listxattr", req, Give::at_interrupt, ino, s->fs->listxattr(ino, size), std::move(reply),
                                     answer_xattr, NoFill{}, ReplyErrnoTo{}, Trace::off);
}

void S3FuseFilesystem::setxattr(const Request& req, std::uint64_t ino, std::string_view name,
                                std::span<const std::uint8_t> value, std::int32_t flags, std::uint32_t,
                                lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "setxattr", {{"req", req.unique()}, {"ino", ino}, {"name", name_field(name)}});
    auto entered = span.enter();
    if (!orvek_base::text::is_valid_utf8(name)) return reply.error(EINVAL);
    auto s = s_;
    // The value is copied into a vector because the span covers the request's buffer, while the
    // task may still be waiting for the inode's lock after the handler returns. The create and
    // replace flags are left for fs to judge under that lock, where the answer cannot change
    // before the write.
    handed_off_frame<Done>(
        s, "setxattr", req, Give::when_dying, ino,
        setxattr_locked(s->fs, ino, std::string(name), std::vector<std::uint8_t>(value.begin(), value.end()), flags,
                        req.interrupt_token()),
        std::move(reply), answer_ok, NoFill{}, ReplyErrnoTo{}, Trace::off);
}

void S3FuseFilesystem::removexattr(const Request& req, std::uint64_t ino, std::string_view name,
                                   lodex::ReplyEmpty reply) {
    auto span = request_span(Level::Debug, "removexattr", {{"req", req.unique()}, {"ino", ino}, {"name", name_field(name)}});
    auto entered = span.enter();
    if (!orvek_base::text::is_valid_utf8(name)) return reply.error(EINVAL);
    auto s = s_;
    // Removing an attribute that does not exist is not softened as in getxattr: ENODATA takes the
    // ordinary error path here.
    handed_off_frame<Done>(s, "removexattr", req, Give::when_dying, ino, removexattr_locked(s->fs, ino, std::string(name), req.interrupt_token()),
                           std::move(reply), answer_ok, NoFill{}, ReplyErrnoTo{}, Trace::off);
}

}  // namespace orvek_fs::fuse
