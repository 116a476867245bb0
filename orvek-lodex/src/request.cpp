/*
 * Turns one raw FUSE message into a call on the user's Filesystem and sees to the answer.
 * dispatch() has dispatch_req() parse the operation, apply the access rule and the session's init
 * and destroy state, and call the matching handler. A Response or errno that comes back is sent by
 * dispatch(); otherwise the reply object given to the handler carries the answer. KernelConfig
 * holds the settings that Filesystem::init() may adjust before the INIT answer is built from them.
 * The Filesystem defaults stand in for handlers that are not overridden, mostly by answering
 * ENOSYS.
 */
#include "lodex/request.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "interrupt_registry.hpp"
#include "lodex/filesystem.hpp"
#include "lodex/session.hpp"
#include "reply_send.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"

namespace lodex::request {

namespace abi = ll::fuse_abi;
namespace op = ll::request::op;
using ll::reply::Response;
using session::SessionACL;

namespace {

constexpr const char* kTarget = "lodex::request";

template <typename T, typename Variant>
struct ordinal_of;
// Counts the alternatives that come before T. The fold stops at the first match, so for the third
// type of the variant i goes 0, 1, 2 and the value is 2, the same number that index() gives for a
// variant holding T. A type that is not in the list yields the size of the variant instead of a
// compile error.
template <typename T, typename... Ts>
struct ordinal_of<T, std::variant<Ts...>> {
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        (void)((std::is_same_v<T, Ts> ? true : (++i, false)) || ...);
        return i;
    }();
};
template <typename... Ts>
constexpr std::uint64_t ordinals() {
    // Sets one bit per listed operation: ordinals 0 and 2 give 0b101. The mask is 64 bits wide, so
    // it can only describe operations with ordinals 0 to 63.
    return ((std::uint64_t{1} << ordinal_of<Ts, ll::request::Operation>::value) | ...);
}

// What a caller outside the access rule may still send: the session's own INIT and DESTROY,
// forgets and interrupts, and every operation on a handle it already holds open. The kernel
// checked the caller when the handle was opened and forwards these whatever the caller's uid
// is now (a process may change its uid after opening).
constexpr std::uint64_t kAdmitted =
    ordinals<op::Init, op::Destroy, op::Forget, op::BatchForget, op::Interrupt, op::NotifyReply, op::Read, op::Write,
             op::Flush, op::Release, op::FSync, op::GetLk, op::SetLk, op::SetLkW, op::ReadDir, op::ReadDirPlus,
             op::ReleaseDir, op::FSyncDir, op::IoCtl, op::Poll, op::FAllocate, op::Lseek, op::CopyFileRange>();

// Decides by the caller's uid whether an operation may go on. With an owner uid of 1000, the Owner
// setting restricts both uid 0 and uid 1001, while RootAndOwner restricts uid 1001 but lets uid 0
// through. Any other setting restricts nobody here.
bool admitted(const session::Session& se, std::uint32_t uid, std::size_t ordinal) {
    bool restricted = (se.allowed() == SessionACL::Owner && uid != se.session_owner()) ||
                      (se.allowed() == SessionACL::RootAndOwner && uid != 0 && uid != se.session_owner());
    if (!restricted) return true;
    // The ordinal has to be the index() of the same variant type from which kAdmitted was built,
    // or the wrong bit would be tested.
    return ((kAdmitted >> ordinal) & 1) != 0;
}

// An exception from the filesystem ends the request, never the worker.
void log_exception(const ll::request::AnyRequest& req, std::exception_ptr e) {
    std::string what = "unknown exception";
    // An exception_ptr gives no access to its message, so it is thrown again and caught here.
    // Something that is not a std::exception keeps the default text, and the empty handler stops
    // it from escaping.
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        what = ex.what();
    } catch (...) {
    }
    ORVEK_ERROR(kTarget, fmt::format("Filesystem operation threw ({}), answering EIO: {}", what, req.to_string()));
}

// Unwraps the lock owner into the plain integer that the Filesystem interface takes, keeping "no
// owner" distinct from an owner whose value is 0.
std::optional<std::uint64_t> owner_value(std::optional<ll::LockOwner> o) {
    if (o) return o->value;
    return std::nullopt;
}

}  // namespace

ll::request::ParseResult<Request> Request::from_bytes(std::shared_ptr<reply::ReplySender> sender,
                                                      std::span<const std::uint8_t> bytes) {
    auto any = ll::request::AnyRequest::try_from(bytes);
    // Nothing is sent on a parse failure; the caller gets the parse error and no Request is made.
    if (!any) return any.error();
    return Request(std::move(sender), *any);
}

// dispatch_req() has three outcomes: an errno, a Response, or an empty optional. The first two are
// sent from here. The empty one means that a reply object has the duty to answer, or that the
// kernel expects no answer, so sending anything then could answer a request twice.
void Request::dispatch(session::Session& se) const {
    ORVEK_DEBUG(kTarget, req_.to_string());
    auto result = dispatch_req(se);
    std::optional<Response> response;
    auto op = req_.opcode();
    // Judged by the raw opcode, because the operation itself may have failed to parse. An empty op
    // counts as no forget and is answered with the error.
    bool forget = op && (*op == abi::FUSE_FORGET || *op == abi::FUSE_BATCH_FORGET);
    if (!result) {
        // The kernel expects no answer to a forget, even a refused one.
        if (forget) return;
        response = Response::error(result.error());
    } else if (*result) {
        response = std::move(**result);
    }
    if (!response) return;
    // deliver() has already tried EIO as a fallback where that made sense, so a remaining error
    // can only be logged.
    int err = reply::deliver(*sender_, unique(), *response);
    if (err != 0) {
        ORVEK_WARN(kTarget, fmt::format("Request {}: Failed to send reply: {}", unique(), orvek_base::os_error_text(err)));
    }
}

std::stop_token Request::interrupt_token() const {
    // interrupts_ is set by dispatch_req() once the caller has passed the access check. Before
    // that the token is empty and never reports a stop.
    if (!interrupts_) return {};
    return interrupts_->token(unique());
}

std::stop_token Request::death_token() const {
    if (!interrupts_) return {};
    return interrupts_->death_token(unique(), pid());
}

std::expected<std::optional<Response>, int> Request::dispatch_req(session::Session& se) const {
    auto parsed = req_.operation();
    if (!parsed) {
        // ENOSYS tells the kernel never to send that opcode again: only for opcodes unknown
        // here, never for a known one whose data is malformed.
        auto kind = parsed.error().kind;
        return std::unexpected(kind == ll::request::RequestError::Kind::UnknownOperation ? ENOSYS : EINVAL);
    }
    const ll::request::Operation& operation = *parsed;
    // Checked before interrupts_ is set and before the filesystem is touched, so a refused request
    // reaches neither of them.
    if (!admitted(se, uid(), operation.index())) return std::unexpected(EACCES);
    interrupts_ = se.interrupts();

    Filesystem& fs = se.filesystem();

    // Handled ahead of the initialized and destroyed checks, so an interrupt is passed on in any
    // state of the session. The id comes from the argument, which names the request to stop, not
    // the interrupt message itself.
    if (const auto* in = std::get_if<op::Interrupt>(&operation)) {
        // Never answered: the interrupted request's own answer (EINTR, or whatever it ends
        // with) is the response.
        se.interrupts()->interrupt(in->arg->unique);
        return std::optional<Response>();
    }

    if (const auto* init = std::get_if<op::Init>(&operation)) {
        auto v = init->version();
        // A kernel below the minimum is refused before fs.init() runs, which leaves the session
        // uninitialized. A kernel with a newer minor version is accepted, and the answer then
        // states this library's own version.
        if (v < ll::Version{abi::FUSE_KERNEL_VERSION, abi::FUSE_MIN_MINOR_VERSION}) {
            ORVEK_ERROR(kTarget, fmt::format("Unsupported FUSE ABI version {}.{}", v.major, v.minor));
            return std::unexpected(EPROTO);
        }
        se.proto_major.exchange(v.major);
        se.proto_minor.exchange(v.minor);
        KernelConfig config(init->capabilities(), init->max_readahead());
        config.set_connection(se.channel().connection());
        try {
            // The filesystem changes config in place. If it returns an error or throws,
            // initialized stays false and the operations that follow are refused with EIO.
            if (auto r = fs.init(*this, config); !r) return std::unexpected(r.error());
        } catch (...) {
            log_exception(req_, std::current_exception());
            return std::unexpected(EIO);
        }
        // Only what the kernel offers and this library parses.
        std::uint64_t negotiated = config.capabilities() & config.requested() & abi::init_flags::PARSED;
        ORVEK_DEBUG(kTarget, fmt::format("INIT response: ABI {}.{}, flags {:#x}, max readahead {}, max write {}",
                                         abi::FUSE_KERNEL_VERSION, abi::FUSE_KERNEL_MINOR_VERSION, negotiated,
                                         config.max_readahead(), config.max_write()));
        // Set only after fs.init() has succeeded, since this flag opens the way for the ordinary
        // operations further down.
        se.initialized.exchange(true);
        abi::fuse_init_out out{};
        out.major = abi::FUSE_KERNEL_VERSION;
        out.minor = abi::FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = config.max_readahead();
        // The 64 negotiated bits travel in two halves, bits 0 to 31 here and bits 32 to 63 in
        // flags2; bit 33, for instance, goes out as bit 1 of flags2. INIT_EXT tells the kernel to
        // read flags2 at all.
        out.flags = static_cast<std::uint32_t>(negotiated) | static_cast<std::uint32_t>(abi::init_flags::INIT_EXT);
        out.max_background = config.max_background();
        out.congestion_threshold = config.congestion_threshold();
        out.max_write = config.max_write();
        out.time_gran = static_cast<std::uint32_t>(config.time_gran().count());
        // The wire field has 16 bits. A plain cast would turn 65536 pages into 0, so the count is
        // capped at 65535 first.
        out.max_pages = static_cast<std::uint16_t>(
            std::min<std::uint32_t>(config.max_pages(), std::numeric_limits<std::uint16_t>::max()));
        out.flags2 = static_cast<std::uint32_t>(negotiated >> 32);
        out.max_stack_depth = config.max_stack_depth();
        auto bytes = ll::reply::record_bytes(out);
        // Older kernels refuse an answer longer than the record they know.
        if (v.major == abi::FUSE_KERNEL_VERSION && v.minor < abi::FUSE_INIT_OUT_FULL_MINOR) {
            bytes = bytes.first(abi::FUSE_COMPAT_22_INIT_OUT_SIZE);
        }
        return Response::data(bytes);
    }

    // INIT and INTERRUPT have returned above, so this holds back the rest. EIO is used because
    // ENOSYS could make the kernel give up the opcode for good.
    if (!se.initialized.load()) {
        ORVEK_WARN(kTarget, fmt::format("Ignoring FUSE operation before init: {}", req_.to_string()));
        return std::unexpected(EIO);
    }
    if (std::holds_alternative<op::Destroy>(operation)) {
        // exchange() lets only the first DESTROY call fs.destroy(), even when two arrive at once.
        // A repeated DESTROY still gets an empty success answer, because this branch comes before
        // the destroyed check, and so does one whose handler threw.
        if (!se.destroyed.exchange(true)) {
            try {
                fs.destroy();
            } catch (...) {
                log_exception(req_, std::current_exception());
            }
        }
        return Response::empty();
    }
    if (se.destroyed.load()) {
        ORVEK_WARN(kTarget, fmt::format("Ignoring FUSE operation after destroy: {}", req_.to_string()));
        return std::unexpected(EIO);
    }

    const Request& rq = *this;
    // std::visit calls this with the concrete operation type, and if constexpr compiles only the
    // matching branch, so each branch can use members that other operations lack. Reaching the end
    // returns an empty optional: either the handler's reply object now owns the answer, or the
    // operation was a forget.
    auto call = [&](const auto& o) -> std::expected<std::optional<Response>, int> {
        using T = std::decay_t<decltype(o)>;
        // The node named in the header is the parent directory for operations such as lookup,
        // mkdir and unlink, and the file itself for read or getattr.
        std::uint64_t ino = o.header->nodeid;
        if constexpr (std::is_same_v<T, op::Lookup>) {
            fs.lookup(rq, ino, o.name, ReplyEntry(reply()));
        } else if constexpr (std::is_same_v<T, op::Forget>) {
            fs.forget(rq, ino, o.nlookup());
        } else if constexpr (std::is_same_v<T, op::GetAttr>) {
            // nullopt tells the handler that the kernel sent no open handle, so it has to work
            // from the inode alone.
            auto fh = o.file_handle();
            fs.getattr(rq, ino, fh ? std::optional<std::uint64_t>(fh->value) : std::nullopt, ReplyAttr(reply()));
        } else if constexpr (std::is_same_v<T, op::SetAttr>) {
            SetAttrArgs a;
            a.mode = o.mode();
            a.uid = o.uid();
            a.gid = o.gid();
            a.size = o.size();
            a.atime = o.atime();
            a.mtime = o.mtime();
            a.ctime = o.ctime();
            // Without a handle from the kernel, a.fh keeps its default value.
            if (auto fh = o.file_handle()) a.fh = fh->value;
            a.kill_suidgid = o.kill_suidgid();
            fs.setattr(rq, ino, a, ReplyAttr(reply()));
        } else if constexpr (std::is_same_v<T, op::ReadLink>) {
            fs.readlink(rq, ino, ReplyData(reply()));
        } else if constexpr (std::is_same_v<T, op::MkNod>) {
            fs.mknod(rq, ino, o.name, o.arg->mode, o.arg->umask, o.arg->rdev, ReplyEntry(reply()));
        } else if constexpr (std::is_same_v<T, op::MkDir>) {
            fs.mkdir(rq, ino, o.name, o.arg->mode, o.arg->umask, ReplyEntry(reply()));
        } else if constexpr (std::is_same_v<T, op::Unlink>) {
            fs.unlink(rq, ino, o.name, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::RmDir>) {
            fs.rmdir(rq, ino, o.name, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::SymLink>) {
            fs.symlink(rq, ino, o.link_name, o.target, ReplyEntry(reply()));
        } else if constexpr (std::is_same_v<T, op::Rename>) {
            // This older form of rename carries no flags, so 0 is passed and both forms share one
            // handler.
            fs.rename(rq, ino, o.name, o.arg->newdir, o.newname, 0, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Rename2>) {
            fs.rename(rq, ino, o.name, o.arg->newdir, o.newname, o.flags(), ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Link>) {
            // Here the header names the directory that receives the new link, so the existing
            // inode is taken from inode_no() and goes first.
            fs.link(rq, o.inode_no().value, ino, o.newname, ReplyEntry(reply()));
        } else if constexpr (std::is_same_v<T, op::Open>) {
            fs.open(rq, ino, o.arg->flags, o.arg->open_flags, ReplyOpen(reply()));
        } else if constexpr (std::is_same_v<T, op::Read>) {
            fs.read(rq, ino, o.arg->fh, o.arg->offset, o.arg->size, o.arg->flags, owner_value(o.lock_owner()),
                    ReplyData(reply()));
        } else if constexpr (std::is_same_v<T, op::Write>) {
            fs.write(rq, ino, o.arg->fh, o.arg->offset, o.data, o.arg->write_flags, o.arg->flags,
                     owner_value(o.lock_owner()), ReplyWrite(reply()));
        } else if constexpr (std::is_same_v<T, op::Flush>) {
            // A flush always carries a lock owner, whereas for read, write and release it may be
            // absent.
            fs.flush(rq, ino, o.arg->fh, o.lock_owner().value, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Release>) {
            fs.release(rq, ino, o.arg->fh, o.arg->flags, owner_value(o.lock_owner()), o.flush(), ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::FSync>) {
            fs.fsync(rq, ino, o.arg->fh, o.fdatasync(), ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::OpenDir>) {
            fs.opendir(rq, ino, o.arg->flags, ReplyOpen(reply()));
        } else if constexpr (std::is_same_v<T, op::ReadDir>) {
            // The size the kernel asked for goes to the reply object rather than to the handler,
            // which just adds entries.
            fs.readdir(rq, ino, o.arg->fh, o.arg->offset, ReplyDirectory(reply(), o.arg->size));
        } else if constexpr (std::is_same_v<T, op::ReadDirPlus>) {
            fs.readdirplus(rq, ino, o.arg->fh, o.arg->offset, ReplyDirectoryPlus(reply(), o.arg->size));
        } else if constexpr (std::is_same_v<T, op::ReleaseDir>) {
            fs.releasedir(rq, ino, o.arg->fh, o.arg->flags, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::FSyncDir>) {
            fs.fsyncdir(rq, ino, o.arg->fh, o.fdatasync(), ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::StatFs>) {
            fs.statfs(rq, ino, ReplyStatfs(reply()));
        } else if constexpr (std::is_same_v<T, op::SetXAttr>) {
            fs.setxattr(rq, ino, o.name, o.value, o.arg->flags, 0, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::GetXAttr>) {
            fs.getxattr(rq, ino, o.name, o.arg->size, ReplyXattr(reply()));
        } else if constexpr (std::is_same_v<T, op::ListXAttr>) {
            fs.listxattr(rq, ino, o.arg->size, ReplyXattr(reply()));
        } else if constexpr (std::is_same_v<T, op::RemoveXAttr>) {
            fs.removexattr(rq, ino, o.name, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Access>) {
            fs.access(rq, ino, o.arg->mask, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Create>) {
            fs.create(rq, ino, o.name, o.arg->mode, o.arg->umask, o.arg->flags, ReplyCreate(reply()));
        } else if constexpr (std::is_same_v<T, op::GetLk>) {
            auto l = o.lock();
            fs.getlk(rq, ino, o.arg->fh, o.lock_owner().value, l.start, l.end, l.typ, l.pid, ReplyLock(reply()));
        } else if constexpr (std::is_same_v<T, op::SetLk> || std::is_same_v<T, op::SetLkW>) {
            auto l = o.lock();
            // The last flag is true for SETLKW, where the caller is willing to wait for the lock,
            // and false for SETLK, where a conflict should be reported at once.
            fs.setlk(rq, ino, o.arg->fh, o.lock_owner().value, l.start, l.end, l.typ, l.pid, o.is_flock(),
                     std::is_same_v<T, op::SetLkW>, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::BMap>) {
            fs.bmap(rq, ino, o.arg->blocksize, o.arg->block, ReplyBmap(reply()));
        } else if constexpr (std::is_same_v<T, op::IoCtl>) {
            fs.ioctl(rq, ino, o.arg->fh, o.arg->flags, o.arg->cmd, o.in_data, o.arg->out_size, ReplyIoctl(reply()));
        } else if constexpr (std::is_same_v<T, op::Poll>) {
            // The poll handle gets a Notifier on this request's sender, so the filesystem can keep
            // it and wake the kernel after the poll itself has been answered.
            fs.poll(rq, ino, o.arg->fh, notify::PollHandle(o.arg->kh, notify::Notifier(sender_)), o.arg->events,
                    o.arg->flags, ReplyPoll(reply()));
        } else if constexpr (std::is_same_v<T, op::BatchForget>) {
            fs.batch_forget(rq, o.nodes);
        } else if constexpr (std::is_same_v<T, op::FAllocate>) {
            fs.fallocate(rq, ino, o.arg->fh, o.arg->offset, o.arg->length, o.arg->mode, ReplyEmpty(reply()));
        } else if constexpr (std::is_same_v<T, op::Lseek>) {
            fs.lseek(rq, ino, o.arg->fh, o.arg->offset, o.arg->whence, ReplyLseek(reply()));
        } else if constexpr (std::is_same_v<T, op::CopyFileRange>) {
            auto src = o.src();
            auto dst = o.dest();
            // Source and destination each bring their own inode and handle, so ino is not used.
            // The result is a byte count, hence the reply type shared with write.
            fs.copy_file_range(rq, src.inode.value, src.file_handle.value, src.offset, dst.inode.value,
                               dst.file_handle.value, dst.offset, o.len(), o.flags(), ReplyWrite(reply()));
        } else {
            // NOTIFY_REPLY and CUSE_INIT (INIT, DESTROY and INTERRUPT were handled above).
            static_assert(std::is_same_v<T, op::Interrupt> || std::is_same_v<T, op::NotifyReply> ||
                          std::is_same_v<T, op::CuseInit> || std::is_same_v<T, op::Init> ||
                          std::is_same_v<T, op::Destroy>);
            return std::unexpected(ENOSYS);
        }
        return std::optional<Response>();
    };
    try {
        return std::visit(call, operation);
    } catch (...) {
        // The reply handed to the filesystem answered EIO as it was dropped on the way out
        // (or lives on in the filesystem's hands): nothing more to send.
        log_exception(req_, std::current_exception());
        return std::optional<Response>();
    }
}

}  // namespace lodex::request

namespace lodex {

// ---- KernelConfig -------------------------------------------------------------------------

KernelConfig::KernelConfig(std::uint64_t capabilities, std::uint32_t max_readahead) noexcept
    : capabilities_(capabilities), requested_(kDefaultRequested), max_readahead_(max_readahead) {
    // The INIT answer fills in max_pages in every case, but the kernel heeds it only when this
    // flag is accepted, so the flag is requested whenever it is offered.
    if (capabilities & ll::fuse_abi::init_flags::MAX_PAGES) requested_ |= ll::fuse_abi::init_flags::MAX_PAGES;
}

std::expected<void, std::uint64_t> KernelConfig::add_capabilities(std::uint64_t bits) noexcept {
    // All or nothing: one unavailable bit rejects the whole call and leaves requested_ unchanged.
    // With 0b0110 available, asking for 0b0011 returns 0b0001, the part that cannot be had.
    if (std::uint64_t missing = bits & ~(capabilities_ & kParsedCapabilities); missing != 0) {
        return std::unexpected(missing);
    }
    requested_ |= bits;
    return {};
}

std::expected<std::uint16_t, std::uint16_t> KernelConfig::set_max_background(std::uint16_t n) noexcept {
    // Zero is refused, and the error value 1 is the smallest setting accepted. On success the
    // previous value is returned.
    if (n == 0) return std::unexpected(std::uint16_t{1});
    return std::exchange(max_background_, n);
}

std::uint16_t KernelConfig::congestion_threshold() const noexcept {
    // The limit is applied on reading, so the two setters may be called in any order: a threshold
    // of 50 with a background limit of 20 reads as 20. Without an explicit threshold it is three
    // quarters of the limit, for example 12 for 16.
    if (congestion_threshold_) return std::min(*congestion_threshold_, max_background_);
    return static_cast<std::uint16_t>(std::uint32_t{max_background_} * 3 / 4);
}

std::expected<std::uint16_t, std::uint16_t> KernelConfig::set_congestion_threshold(std::uint16_t n) noexcept {
    if (n == 0) return std::unexpected(std::uint16_t{1});
    // Read before the field is overwritten, so the caller gets the value that was in effect,
    // including one derived from max_background_.
    auto previous = congestion_threshold();
    congestion_threshold_ = n;
    return previous;
}

std::uint32_t KernelConfig::set_max_stack_depth(std::uint32_t n) noexcept { return std::exchange(max_stack_depth_, n); }

std::uint32_t KernelConfig::max_pages() const noexcept {
    auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // One page count has to serve both reads and writes, so the larger size decides, rounded up to
    // whole pages. With 4096-byte pages, 131072 bytes need 32 pages and 131073 bytes need 33.
    std::uint64_t largest = std::max(max_readahead_, max_write_);
    return static_cast<std::uint32_t>((largest + page - 1) / page);
}

// ---- Filesystem defaults ------------------------------------------------------------------

std::expected<void, int> Filesystem::init(const Request&, KernelConfig&) { return {}; }
// There is no reply to give here, because dispatch_req() answers the DESTROY itself.
void Filesystem::destroy() {}
// Like the other defaults that take a reply, this must answer explicitly: a reply dropped
// unanswered would report EIO and log a warning, while ENOSYS says that the operation is not
// supported.
void Filesystem::lookup(const Request&, std::uint64_t, std::string_view, ReplyEntry reply) { reply.error(ENOSYS); }
// Takes no reply, as the kernel expects no answer to a forget. A filesystem that keeps lookup
// counts has to override this to release its nodes.
void Filesystem::forget(const Request&, std::uint64_t, std::uint64_t) {}
void Filesystem::getattr(const Request&, std::uint64_t, std::optional<std::uint64_t>, ReplyAttr reply) {
    reply.error(ENOSYS);
}
void Filesystem::setattr(const Request&, std::uint64_t, const SetAttrArgs&, ReplyAttr reply) { reply.error(ENOSYS); }
void Filesystem::readlink(const Request&, std::uint64_t, ReplyData reply) { reply.error(ENOSYS); }
void Filesystem::mknod(const Request&, std::uint64_t, std::string_view, std::uint32_t, std::uint32_t, std::uint32_t,
                       ReplyEntry reply) {
    reply.error(ENOSYS);
}
void Filesystem::mkdir(const Request&, std::uint64_t, std::string_view, std::uint32_t, std::uint32_t,
                       ReplyEntry reply) {
    reply.error(ENOSYS);
}
void Filesystem::unlink(const Request&, std::uint64_t, std::string_view, ReplyEmpty reply) { reply.error(ENOSYS); }
void Filesystem::rmdir(const Request&, std::uint64_t, std::string_view, ReplyEmpty reply) { reply.error(ENOSYS); }
void Filesystem::symlink(const Request&, std::uint64_t, std::string_view, std::string_view, ReplyEntry reply) {
    reply.error(ENOSYS);
}
void Filesystem::rename(const Request&, std::uint64_t, std::string_view, std::uint64_t, std::string_view,
                        std::uint32_t, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
void Filesystem::link(const Request&, std::uint64_t, std::uint64_t, std::string_view, ReplyEntry reply) {
    reply.error(ENOSYS);
}
// For a regular file, a kernel that supports opening without a handle takes ENOSYS as consent and
// stops sending open requests.
void Filesystem::open(const Request&, std::uint64_t, std::int32_t, std::uint32_t, ReplyOpen reply) { reply.error(ENOSYS); }
void Filesystem::read(const Request&, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t, std::int32_t,
                      std::optional<std::uint64_t>, ReplyData reply) {
    reply.error(ENOSYS);
}
void Filesystem::write(const Request&, std::uint64_t, std::uint64_t, std::int64_t, std::span<const std::uint8_t>,
                       std::uint32_t, std::int32_t, std::optional<std::uint64_t>, ReplyWrite reply) {
    reply.error(ENOSYS);
}
// The kernel treats ENOSYS here as success and sends no more flushes, so close() does not fail for
// want of this handler.
void Filesystem::flush(const Request&, std::uint64_t, std::uint64_t, std::uint64_t, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
void Filesystem::release(const Request&, std::uint64_t, std::uint64_t, std::int32_t, std::optional<std::uint64_t>,
                         bool, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
// ENOSYS makes the kernel report success to the caller of fsync, so a filesystem that buffers
// writes must override this.
void Filesystem::fsync(const Request&, std::uint64_t, std::uint64_t, bool, ReplyEmpty reply) { reply.error(ENOSYS); }
void Filesystem::opendir(const Request&, std::uint64_t, std::int32_t, ReplyOpen reply) { reply.error(ENOSYS); }
void Filesystem::readdir(const Request&, std::uint64_t, std::uint64_t, std::int64_t, ReplyDirectory reply) {
    reply.error(ENOSYS);
}
void Filesystem::readdirplus(const Request&, std::uint64_t, std::uint64_t, std::int64_t, ReplyDirectoryPlus reply) {
    reply.error(ENOSYS);
}
void Filesystem::releasedir(const Request&, std::uint64_t, std::uint64_t, std::int32_t, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
void Filesystem::fsyncdir(const Request&, std::uint64_t, std::uint64_t, bool, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
void Filesystem::statfs(const Request&, std::uint64_t, ReplyStatfs reply) { reply.error(ENOSYS); }
void Filesystem::setxattr(const Request&, std::uint64_t, std::string_view, std::span<const std::uint8_t>,
                          std::int32_t, std::uint32_t, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
// The kernel turns ENOSYS into "not supported" for the caller and stops asking for extended
// attributes.
void Filesystem::getxattr(const Request&, std::uint64_t, std::string_view, std::uint32_t, ReplyXattr reply) {
    reply.error(ENOSYS);
}
void Filesystem::listxattr(const Request&, std::uint64_t, std::uint32_t, ReplyXattr reply) { reply.error(ENOSYS); }
void Filesystem::removexattr(const Request&, std::uint64_t, std::string_view, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
// The kernel takes ENOSYS as permission granted and stops asking, so a filesystem with its own
// access rules must override this.
void Filesystem::access(const Request&, std::uint64_t, std::int32_t, ReplyEmpty reply) { reply.error(ENOSYS); }
// After ENOSYS the kernel falls back to mknod followed by open, so those two handlers are enough
// for creating files.
void Filesystem::create(const Request&, std::uint64_t, std::string_view, std::uint32_t, std::uint32_t, std::int32_t,
                        ReplyCreate reply) {
    reply.error(ENOSYS);
}
void Filesystem::getlk(const Request&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                       std::int32_t, std::uint32_t, ReplyLock reply) {
    reply.error(ENOSYS);
}
void Filesystem::setlk(const Request&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                       std::int32_t, std::uint32_t, bool, bool, ReplyEmpty reply) {
    reply.error(ENOSYS);
}
void Filesystem::bmap(const Request&, std::uint64_t, std::uint32_t, std::uint64_t, ReplyBmap reply) {
    reply.error(ENOSYS);
}
void Filesystem::ioctl(const Request&, std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t,
                       std::span<const std::uint8_t>, std::uint32_t, ReplyIoctl reply) {
    reply.error(ENOSYS);
}
void Filesystem::poll(const Request&, std::uint64_t ino, std::uint64_t fh, notify::PollHandle ph, std::uint32_t events,
                      std::uint32_t flags, ReplyPoll reply) {
    // The kernel stops sending poll requests after ENOSYS, so this warning does not repeat for
    // every poll.
    ORVEK_WARN("lodex", fmt::format("[Not Implemented] poll(ino: {}, fh: {}, ph: {}, events: {}, flags: {})", ino, fh,
                                    ph.handle(), events, flags));
    reply.error(ENOSYS);
}
void Filesystem::batch_forget(const Request& req, std::span<const fuse_forget_one> nodes) {
    // Passes each entry to forget(), so a filesystem that overrides only forget() still receives
    // every count. An empty list does nothing.
    for (const auto& n : nodes) forget(req, n.nodeid, n.nlookup);
}
void Filesystem::fallocate(const Request&, std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int32_t,
                           ReplyEmpty reply) {
    reply.error(ENOSYS);
}
// On ENOSYS the kernel handles the seek by itself and does not ask again.
void Filesystem::lseek(const Request&, std::uint64_t, std::uint64_t, std::int64_t, std::int32_t, ReplyLseek reply) {
    reply.error(ENOSYS);
}
// ENOSYS makes the kernel copy through ordinary reads and writes instead, so leaving this out
// costs speed, not function.
void Filesystem::copy_file_range(const Request&, std::uint64_t, std::uint64_t, std::int64_t, std::uint64_t,
                                 std::uint64_t, std::int64_t, std::uint64_t, std::uint32_t, ReplyWrite reply) {
    reply.error(ENOSYS);
}

}  // namespace lodex
