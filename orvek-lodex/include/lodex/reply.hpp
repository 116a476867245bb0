#pragma once
// One-shot reply objects. Every request that expects an answer gets exactly one: a reply is
// sent by its success or error operation, and a reply dropped unanswered sends EIO. Replies
// move freely between threads and each is written with one vectored write.

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>

#include "lodex/file_attr.hpp"
#include "lodex/io_error.hpp"
#include "lodex/ll/reply.hpp"
#include "lodex/passthrough.hpp"
#include "orvek_base/bytes.hpp"

namespace lodex {
class InterruptRegistry;
}

namespace lodex::reply {

using Ttl = std::chrono::nanoseconds;
using ByteSpan = std::span<const std::uint8_t>;

// Where replies are written: the channel's /dev/fuse file, or a capture in tests.
class ReplySender {
public:
    virtual ~ReplySender() = default;
    // Writes the slices as one message. Returns 0 or the errno.
    virtual int send(std::span<const iovec> slices) = 0;
    // Registers an open file as a passthrough backing file.
    virtual std::expected<std::shared_ptr<passthrough::BackingId>, IoError> open_backing(int fd) = 0;
};

class ReplyRaw {
public:
    // `interrupts` is the session's (dispatch passes it); without it the interrupt token
    // never stops.
    ReplyRaw(std::shared_ptr<ReplySender> sender, std::uint64_t unique,
             std::shared_ptr<InterruptRegistry> interrupts = nullptr, std::uint32_t pid = 0) noexcept
        : sender_(std::move(sender)), unique_(unique), interrupts_(std::move(interrupts)), pid_(pid) {}
    ReplyRaw(ReplyRaw&& o) noexcept = default;
    ReplyRaw& operator=(ReplyRaw&& o) noexcept;
    ReplyRaw(const ReplyRaw&) = delete;
    ReplyRaw& operator=(const ReplyRaw&) = delete;
    // An unanswered reply answers EIO.
    ~ReplyRaw();

    std::uint64_t unique() const noexcept { return unique_; }
    bool sent() const noexcept { return sender_ == nullptr; }

    // Sends the response and gives up the sender.
    void send(const ll::reply::Response& response);
    // err must be an error number the kernel takes (1 to 511); anything else is logged and
    // sent as EIO.
    void error(int err);
    // Stopped when the kernel interrupts the request; see filesystem.hpp.
    std::stop_token interrupt_token() const;
    // Stopped once the request's caller is seen dying; see interrupt.hpp.
    std::stop_token death_token() const;
    std::expected<std::shared_ptr<passthrough::BackingId>, IoError> open_backing(int fd) const;

private:
    void drop_unanswered() noexcept;

    std::shared_ptr<ReplySender> sender_;
    std::uint64_t unique_;
    std::shared_ptr<InterruptRegistry> interrupts_;
    std::uint32_t pid_;
};

class TypedReply {
public:
    explicit TypedReply(ReplyRaw raw) noexcept : raw_(std::move(raw)) {}
    std::uint64_t unique() const noexcept { return raw_.unique(); }
    bool sent() const noexcept { return raw_.sent(); }
    void error(int err) { raw_.error(err); }
    std::stop_token interrupt_token() const { return raw_.interrupt_token(); }
    std::stop_token death_token() const { return raw_.death_token(); }

protected:
    void send_record(const auto& rec) { raw_.send(ll::reply::Response::record(rec)); }

    ReplyRaw raw_;
};

class ReplyEmpty : public TypedReply {
public:
    using TypedReply::TypedReply;
    void ok() { raw_.send(ll::reply::Response::empty()); }
};

class ReplyData : public TypedReply {
public:
    using TypedReply::TypedReply;
    // The bytes go out as they are, without a copy.
    void data(ByteSpan bytes) { raw_.send(ll::reply::Response::slice(bytes)); }
    void data(std::string_view bytes) { data(orvek_base::as_bytes(bytes)); }
    void data(const orvek_base::Bytes& bytes) { data(bytes.span()); }
    // Several pieces sent back to back in the same write.
    void data_parts(std::span<const ByteSpan> parts) { raw_.send(ll::reply::Response::slices(parts)); }
};

class ReplyEntry : public TypedReply {
public:
    using TypedReply::TypedReply;
    void entry(Ttl ttl, const FileAttr& attr, std::uint64_t generation) {
        send_record(ll::reply::entry_out(ttl, attr, generation));
    }
};

class ReplyAttr : public TypedReply {
public:
    using TypedReply::TypedReply;
    void attr(Ttl ttl, const FileAttr& attr);
};

class ReplyOpen : public TypedReply {
public:
    using TypedReply::TypedReply;
    // flags must not carry FOPEN_PASSTHROUGH: passthrough goes through opened_passthrough.
    void opened(std::uint64_t fh, std::uint32_t flags);
    void opened_passthrough(std::uint64_t fh, std::uint32_t flags, const passthrough::BackingId& id);
    // Registers the file with the kernel; the reply stays unanswered.
    std::expected<std::shared_ptr<passthrough::BackingId>, IoError> open_backing(int fd) const {
        return raw_.open_backing(fd);
    }
};

class ReplyWrite : public TypedReply {
public:
    using TypedReply::TypedReply;
    void written(std::uint32_t size);
};

class ReplyStatfs : public TypedReply {
public:
    using TypedReply::TypedReply;
    void statfs(std::uint64_t blocks, std::uint64_t bfree, std::uint64_t bavail, std::uint64_t files,
                std::uint64_t ffree, std::uint32_t bsize, std::uint32_t namelen, std::uint32_t frsize);
};

class ReplyCreate : public TypedReply {
public:
    using TypedReply::TypedReply;
    void created(Ttl ttl, const FileAttr& attr, std::uint64_t generation, std::uint64_t fh, std::uint32_t flags);
};

class ReplyLock : public TypedReply {
public:
    using TypedReply::TypedReply;
    void locked(std::uint64_t start, std::uint64_t end, std::int32_t typ, std::uint32_t pid);
};

class ReplyXattr : public TypedReply {
public:
    using TypedReply::TypedReply;
    void size(std::uint32_t n);
    void data(ByteSpan bytes) { raw_.send(ll::reply::Response::slice(bytes)); }
    void data(std::string_view bytes) { data(orvek_base::as_bytes(bytes)); }
};

class ReplyLseek : public TypedReply {
public:
    using TypedReply::TypedReply;
    void offset(std::int64_t offset);
};

class ReplyDirectory : public TypedReply {
public:
    ReplyDirectory(ReplyRaw raw, std::size_t max_size) : TypedReply(std::move(raw)), buf_(max_size) {}
    // Returns true, adding nothing, when the buffer is full.
    bool add(std::uint64_t ino, std::int64_t offset, FileType kind, std::string_view name);
    void ok() { raw_.send(ll::reply::Response::slice(buf_.bytes())); }

private:
    ll::reply::EntListBuf buf_;
};

class ReplyDirectoryPlus : public TypedReply {
public:
    ReplyDirectoryPlus(ReplyRaw raw, std::size_t max_size) : TypedReply(std::move(raw)), buf_(max_size) {}
    // The entry's inode is attr.ino; `ino` is not used.
    bool add(std::uint64_t ino, std::int64_t offset, std::string_view name, Ttl ttl, const FileAttr& attr,
             std::uint64_t generation);
    void ok() { raw_.send(ll::reply::Response::slice(buf_.bytes())); }

private:
    ll::reply::EntListBuf buf_;
};

// Replies of operations this system never implements: only error() is used.
class ReplyBmap : public TypedReply {
public:
    using TypedReply::TypedReply;
};
class ReplyIoctl : public TypedReply {
public:
    using TypedReply::TypedReply;
};
class ReplyPoll : public TypedReply {
public:
    using TypedReply::TypedReply;
};

}  // namespace lodex::reply
