/*
 * Carries a filesystem's answer back to the kernel and keeps a request from being left waiting.
 * The typed reply classes fill in a FUSE wire record and pass it on towards ReplyRaw::send(),
 * which hands it to deliver() for checking and writing. A non-null sender_ means that the request
 * is still open: send() takes it away, so a later send is only logged. A reply that is destroyed
 * or overwritten while still open answers EIO by itself.
 */
#include "lodex/reply.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "interrupt_registry.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/log.hpp"
#include "reply_send.hpp"

namespace lodex::reply {

namespace abi = ll::fuse_abi;
using ll::reply::Response;

namespace {
constexpr const char* kTarget = "lodex::reply";

// A misuse of the reply interface by the filesystem. It is logged rather than taking the
// whole mount down; the request is still answered where that is possible.
void misuse(std::string_view what, std::uint64_t unique) {
    ORVEK_ERROR(kTarget, fmt::format("{} (request {})", what, unique));
}
}  // namespace

ReplyRaw& ReplyRaw::operator=(ReplyRaw&& o) noexcept {
    if (this != &o) {
        // The request held until now must be answered before its sender_, unique_ and interrupts_
        // are overwritten, or its caller would wait for ever.
        drop_unanswered();
        sender_ = std::move(o.sender_);
        unique_ = o.unique_;
        interrupts_ = std::move(o.interrupts_);
        pid_ = o.pid_;
    }
    return *this;
}

ReplyRaw::~ReplyRaw() { drop_unanswered(); }

void ReplyRaw::drop_unanswered() noexcept {
    // A null sender_ marks a reply that was already sent or moved from, and such a reply owes
    // nothing.
    if (!sender_) return;
    ORVEK_WARN(kTarget, fmt::format("Reply not sent for operation {}, replying with I/O error", unique_));
    try {
        send(Response::error(EIO));
    } catch (...) {
        // Runs from the destructor, so no exception may leave; clearing sender_ marks the reply as
        // done even though sending failed.
        sender_.reset();
    }
}

int deliver(ReplySender& sender, std::uint64_t unique, const Response& response) {
    auto write = [&](const Response& r) {
        return r.with_iovec(unique, [&](std::span<const iovec> v) { return sender.send(v); });
    };
    if (!response.fits()) {
        misuse("Too much data", unique);
        return write(Response::error(EIO));
    }
    // An error response with number 0 passes the range check below; for example 511 is accepted,
    // while 512 and -5 are replaced by EIO.
    int e = response.errno_value();
    if (response.is_error() && e != 0 && !valid_errno(e)) {
        // The kernel refuses such an answer before it finds the request, which would then
        // wait for ever.
        ORVEK_ERROR(kTarget, fmt::format("FUSE reply for request {} carries error number {}, outside 1..{}; "
                                         "answering EIO",
                                         unique, e, kMaxErrno));
        return write(Response::error(EIO));
    }
    int err = write(response);
    // ENOENT means that the kernel no longer knows the request and ENODEV that the connection is
    // gone. Nobody is waiting in either case, so a second write would be pointless.
    if (err == 0 || err == ENOENT || err == ENODEV) return err;
    // The fallback would be the very answer that was just refused, so it is not tried again.
    if (response.is_error() && e == EIO) return err;
    ORVEK_ERROR(kTarget, fmt::format("FUSE reply for request {} refused: {}; answering EIO", unique, orvek_base::os_error_text(err)));
    return write(Response::error(EIO));
}

void ReplyRaw::send(const Response& response) {
    if (!sender_) {
        misuse("FUSE reply already sent", unique_);
        return;
    }
    // Taking the sender before writing closes the reply first: if deliver() throws, the destructor
    // will not try to answer a second time.
    auto sender = std::move(sender_);
    int err = deliver(*sender, unique_, response);
    // The registry entry is finished only after the write, and interrupts_ is emptied in the same
    // step, so the token getters return empty tokens from then on.
    if (auto interrupts = std::move(interrupts_)) interrupts->finish(unique_);
    if (err == 0) return;
    if (err == ENODEV || err == ENOENT) {
        // The request was interrupted or the mount is gone.
        ORVEK_DEBUG(kTarget, fmt::format("FUSE reply for request {} dropped; connection gone: {}", unique_,
                                         orvek_base::os_error_text(err)));
    } else {
        ORVEK_ERROR(kTarget, fmt::format("Failed to send FUSE reply: {}", orvek_base::os_error_text(err)));
    }
}

void ReplyRaw::error(int err) {
    if (err == 0) {
        // Success has its own operations; answering "error 0" would report a success.
        misuse("FUSE reply error() called with errno 0", unique_);
        err = EIO;
    }
    send(Response::error(err));
}

std::stop_token ReplyRaw::interrupt_token() const {
    // Once the reply is sent its id is finished in the registry, so it must not be looked up
    // again; the empty token returned instead can never report a stop.
    if (!interrupts_ || !sender_) return {};
    return interrupts_->token(unique_);
}

std::stop_token ReplyRaw::death_token() const {
    if (!interrupts_ || !sender_) return {};
    return interrupts_->death_token(unique_, pid_);
}

std::expected<std::shared_ptr<passthrough::BackingId>, IoError> ReplyRaw::open_backing(int fd) const {
    if (!sender_) return std::unexpected(IoError::custom(IoErrorKind::Other, "FUSE reply already sent"));
    return sender_->open_backing(fd);
}

void ReplyAttr::attr(Ttl ttl, const FileAttr& a) {
    auto t = ll::reply::ttl_parts(ttl);
    abi::fuse_attr_out out{};
    out.attr_valid = t.secs;
    out.attr_valid_nsec = t.nsecs;
    out.attr = ll::reply::fuse_attr_from_attr(a);
    send_record(out);
}

void ReplyOpen::opened(std::uint64_t fh, std::uint32_t flags) {
    // A passthrough open needs a backing id, and the record sent below carries 0 in that place.
    // The flag is therefore refused here and the open fails with EIO.
    if (flags & abi::fopen_flags::PASSTHROUGH) {
        misuse("FOPEN_PASSTHROUGH given to opened(); use opened_passthrough()", unique());
        return error(EIO);
    }
    send_record(abi::fuse_open_out{fh, flags, 0});
}

void ReplyOpen::opened_passthrough(std::uint64_t fh, std::uint32_t flags, const passthrough::BackingId& id) {
    // Adds the flag itself, so callers need not set it, and sends the number that the kernel uses
    // to find the backing file.
    send_record(abi::fuse_open_out{fh, flags | abi::fopen_flags::PASSTHROUGH, id.backing_id()});
}

void ReplyWrite::written(std::uint32_t size) { send_record(abi::fuse_write_out{size, 0}); }

void ReplyStatfs::statfs(std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail, std::uint64_t files,
                         std::uint64_t ffree, std::uint32_t bsize, std::uint32_t namelen, std::uint32_t frsize) {
    abi::fuse_statfs_out out{};
    out.st = {blocks, bfree, bavail, files, ffree, bsize, namelen, frsize, 0, {}};
    send_record(out);
}

void ReplyCreate::created(Ttl ttl, const FileAttr& attr, std::uint64_t generation, std::uint64_t fh,
                          std::uint32_t flags) {
    if (flags & abi::fopen_flags::PASSTHROUGH) {
        misuse("FOPEN_PASSTHROUGH given to created(); passthrough is granted only at open", unique());
        return error(EIO);
    }
    abi::fuse_create_out out{};
    out.entry = ll::reply::entry_out(ttl, attr, generation);
    out.open = {fh, flags, 0};
    send_record(out);
}

void ReplyLock::locked(std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid) {
    abi::fuse_lk_out out{};
    out.lk = {start, end, typ, pid};
    send_record(out);
}

void ReplyXattr::size(std::uint32_t n) { send_record(abi::fuse_getxattr_out{n, 0}); }

void ReplyLseek::offset(std::int64_t offset) { send_record(abi::fuse_lseek_out{offset}); }

bool ReplyDirectory::add(std::uint64_t ino, std::int64_t offset, FileType kind, std::string_view name) {
    // The record holds the length of the name in bytes, and the name follows it as a separate
    // piece; the return value is whatever push() reports.
    abi::fuse_dirent d{ino, offset, static_cast<std::uint32_t>(name.size()), dirent_type(kind)};
    return buf_.push(ll::reply::record_bytes(d), orvek_base::as_bytes(name));
}

bool ReplyDirectoryPlus::add(std::uint64_t, std::int64_t offset, std::string_view name, Ttl ttl,
                             const FileAttr& attr, std::uint64_t generation) {
    abi::fuse_direntplus d{};
    d.entry_out = ll::reply::entry_out(ttl, attr, generation);
    // The directory entry type is the file type part of the mode: a directory with mode 0040755
    // gives 4, a regular file with 0100644 gives 8. Inode number and type both come from attr, so
    // the entry and its attributes agree.
    d.dirent = {attr.ino, offset, static_cast<std::uint32_t>(name.size()), d.entry_out.attr.mode >> 12};
    return buf_.push(ll::reply::record_bytes(d), orvek_base::as_bytes(name));
}

}  // namespace lodex::reply
