/*
 * Turns the bytes of one kernel message into a typed operation in two steps. AnyRequest::try_from
 * yields the header and the argument bytes, and operation() yields the Operation alternative for
 * the opcode, whose struct points back at both. Accessors then turn raw fields into small value
 * types, and into std::optional where a flag bit says whether the field counts. Both steps return
 * a ParseResult, which must be tested before its value is used. A handler that answers later has
 * to copy the names and data it still needs.
 */
#pragma once
// The typed view of one kernel request and its parse into an operation. Nothing is copied or
// allocated: records, names and data borrow from the read buffer, which outlives dispatch.
// Parse failures are values.
//
// Kept free of <expected> and coroutines so that clang can build the fuzz target from it.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "lodex/ll/fuse_abi.hpp"

namespace lodex::ll {

namespace abi = fuse_abi;

using WallTime = std::chrono::system_clock::time_point;

// The 64-bit ids each get a type of their own, so a file handle passed where a node number is
// expected fails to compile. The values are opaque and only compared for equality.
struct INodeNo {
    std::uint64_t value;
    friend bool operator==(INodeNo, INodeNo) = default;
};
struct FileHandle {
    std::uint64_t value;
    friend bool operator==(FileHandle, FileHandle) = default;
};
struct LockOwner {
    std::uint64_t value;
    friend bool operator==(LockOwner, LockOwner) = default;
};
struct RequestId {
    std::uint64_t value;
    friend bool operator==(RequestId, RequestId) = default;
};
struct Generation {
    std::uint64_t value;
    friend bool operator==(Generation, Generation) = default;
};
// A non-zero error number.
struct Errno {
    std::int32_t value;
    friend bool operator==(Errno, Errno) = default;
};

// The defaulted comparison goes member by member, so major must stay first. Numbers are compared,
// not text: 7.40 is newer than 7.6.
struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    friend auto operator<=>(const Version&, const Version&) = default;
};

// A copy of the wire record, free of the read buffer, with the same inclusive end.
struct Lock {
    std::uint64_t start;
    std::uint64_t end;
    std::int32_t typ;
    std::uint32_t pid;
};

// The name is a view, so this pair is good only as long as the buffer that holds the request.
struct FilenameInDir {
    INodeNo dir;
    std::string_view name;
};

// time means something only for SpecificTime. A default-made value is Now with time at the epoch,
// so is_now() has to be asked first.
struct TimeOrNow {
    enum class Kind : std::uint8_t { SpecificTime, Now };
    Kind kind = Kind::Now;
    WallTime time{};

    static TimeOrNow now() noexcept { return {}; }
    static TimeOrNow specific(WallTime t) noexcept { return {Kind::SpecificTime, t}; }
    bool is_now() const noexcept { return kind == Kind::Now; }
};

// GETXATTR and LISTXATTR size: 0 asks only for the value's length.
struct GetXAttrSizeEnum {
    // The defaults form the length query, so returning {} is enough for it. The two fields must
    // agree: get_size is true exactly when size is 0.
    bool get_size = true;
    std::uint32_t size = 0;  // non-zero when !get_size
};

// One end of a copy; the source and the destination use the same shape.
struct CopyFileRangeFile {
    INodeNo inode;
    FileHandle file_handle;
    std::int64_t offset;
};

// Kernel (seconds, nanoseconds) to a wall-clock time: seconds + nanoseconds/1e9 after the
// epoch, saturated at the ends of the representable range.
WallTime time_from_kernel(std::int64_t secs, std::uint32_t nsecs) noexcept;
// A wall-clock time to kernel (seconds, nanoseconds) with 0 <= nanoseconds < 1e9.
std::pair<std::int64_t, std::uint32_t> time_to_kernel(WallTime t) noexcept;

}  // namespace lodex::ll

namespace lodex::ll::request {

// kind decides which of the numbers below mean something; the factories leave the others at 0.
struct RequestError {
    enum class Kind : std::uint8_t { ShortReadHeader, UnknownOperation, ShortRead, InsufficientData };
    Kind kind;
    std::size_t read = 0;     // ShortReadHeader, ShortRead
    std::size_t claimed = 0;  // ShortRead
    std::uint32_t opcode = 0; // UnknownOperation

    static RequestError short_read_header(std::size_t read) { return {Kind::ShortReadHeader, read, 0, 0}; }
    static RequestError unknown_operation(std::uint32_t op) { return {Kind::UnknownOperation, 0, 0, op}; }
    // For a message cut short: a read of 48 bytes whose header claims 56 gives read 48 and claimed
    // 56.
    static RequestError short_read(std::size_t read, std::size_t claimed) { return {Kind::ShortRead, read, claimed, 0}; }
    static RequestError insufficient_data() { return {Kind::InsufficientData, 0, 0, 0}; }

    std::string to_string() const;
};

// A value or the parse error (std::expected is not available to the fuzz build).
template <typename T>
class ParseResult {
public:
    // Both constructors are implicit, so a parse function can return either a value or an error
    // directly. The alternative is chosen by index, not by type.
    ParseResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ParseResult(RequestError error) : v_(std::in_place_index<1>, error) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }
    // std::get throws std::bad_variant_access when the result holds an error, which would end the
    // program inside a noexcept function. Test has_value() first; the same goes for error() on a
    // success.
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const RequestError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, RequestError> v_;
};

namespace op {

using abi::fuse_in_header;

// Common to the operation structs. As they stay aggregates, the header comes first when one is
// initialised with braces. The pointer must not be null, as the accessors read through it.
struct Base {
    const fuse_in_header* header;
    std::uint64_t unique() const noexcept { return header->unique; }
    INodeNo nodeid() const noexcept { return {header->nodeid}; }
};

// Bit 0 of getattr_flags.
inline constexpr std::uint32_t FUSE_GETATTR_FH = 1;

// nodeid() is the directory searched, not the node found.
struct Lookup : Base {
    std::string_view name;
};
struct Forget : Base {
    const abi::fuse_forget_in* arg;
    std::uint64_t nlookup() const noexcept { return arg->nlookup; }
};
struct GetAttr : Base {
    const abi::fuse_getattr_in* arg;
    // Without the flag the record's fh is leftover content, so no handle is returned rather than a
    // handle with value 0.
    std::optional<FileHandle> file_handle() const noexcept {
        if (arg->getattr_flags & FUSE_GETATTR_FH) return FileHandle{arg->fh};
        return std::nullopt;
    }
};
// A change may touch several attributes at once. An empty optional means leave alone, which
// differs from a value of 0, such as a truncate to size 0.
struct SetAttr : Base {
    const abi::fuse_setattr_in* arg;
    bool has(std::uint32_t bit) const noexcept { return (arg->valid & bit) != 0; }
    std::optional<std::uint32_t> mode() const noexcept;
    std::optional<std::uint32_t> uid() const noexcept;
    std::optional<std::uint32_t> gid() const noexcept;
    std::optional<std::uint64_t> size() const noexcept;
    std::optional<TimeOrNow> atime() const noexcept;
    std::optional<TimeOrNow> mtime() const noexcept;
    // A plain time, unlike atime and mtime, because the protocol has no "now" bit for ctime.
    std::optional<WallTime> ctime() const noexcept;
    std::optional<FileHandle> file_handle() const noexcept;
    bool kill_suidgid() const noexcept { return has(abi::fattr::FATTR_KILL_SUIDGID); }
    // Never sent on this platform.
    std::optional<WallTime> crtime() const noexcept { return std::nullopt; }
    std::optional<WallTime> chgtime() const noexcept { return std::nullopt; }
    std::optional<WallTime> bkuptime() const noexcept { return std::nullopt; }
    std::optional<std::uint32_t> flags() const noexcept { return std::nullopt; }
};
struct ReadLink : Base {};
// The strings arrive in this order, new name first and then the text it points to. nodeid() is the
// parent directory.
struct SymLink : Base {
    std::string_view link_name;
    std::string_view target;
};
struct MkNod : Base {
    const abi::fuse_mknod_in* arg;
    std::string_view name;
};
struct MkDir : Base {
    const abi::fuse_mkdir_in* arg;
    std::string_view name;
};
struct Unlink : Base {
    std::string_view name;
};
struct RmDir : Base {
    std::string_view name;
};
// Joins two sources: the old directory comes from the header, the new one from the record.
struct Rename : Base {
    const abi::fuse_rename_in* arg;
    std::string_view name;
    std::string_view newname;
    FilenameInDir src() const noexcept { return {nodeid(), name}; }
    FilenameInDir dest() const noexcept { return {INodeNo{arg->newdir}, newname}; }
};
// Here the header's node is the directory that receives the name, and the file being linked is in
// the record; inode_no() and dest() keep the two apart.
struct Link : Base {
    const abi::fuse_link_in* arg;
    std::string_view newname;
    INodeNo inode_no() const noexcept { return {arg->oldnodeid}; }
    FilenameInDir dest() const noexcept { return {nodeid(), newname}; }
};
struct Open : Base {
    const abi::fuse_open_in* arg;
};
// The owner is returned only when its flag is set, so an owner whose value is 0 stays distinct
// from none.
struct Read : Base {
    const abi::fuse_read_in* arg;
    std::optional<LockOwner> lock_owner() const noexcept {
        if (arg->read_flags & abi::FUSE_READ_LOCKOWNER) return LockOwner{arg->lock_owner};
        return std::nullopt;
    }
};
struct Write : Base {
    const abi::fuse_write_in* arg;
    std::span<const std::uint8_t> data;
    std::optional<LockOwner> lock_owner() const noexcept {
        if (arg->write_flags & abi::FUSE_WRITE_LOCKOWNER) return LockOwner{arg->lock_owner};
        return std::nullopt;
    }
};
struct StatFs : Base {};
// Shared by files and directories. lock_owner() follows the flock unlock bit, so a release that
// only asks for a flush reports no owner.
struct ReleaseCommon : Base {
    const abi::fuse_release_in* arg;
    bool flush() const noexcept { return (arg->release_flags & abi::FUSE_RELEASE_FLUSH) != 0; }
    std::optional<LockOwner> lock_owner() const noexcept {
        if (arg->release_flags & abi::FUSE_RELEASE_FLOCK_UNLOCK) return LockOwner{arg->lock_owner};
        return std::nullopt;
    }
};
// Adds nothing, but needs to be a separate type: visiting the variant tells RELEASE from
// RELEASEDIR by type alone. The other empty structs built on a Common base do the same.
struct Release : ReleaseCommon {};
struct FSyncCommon : Base {
    const abi::fuse_fsync_in* arg;
    bool fdatasync() const noexcept { return (arg->fsync_flags & abi::FUSE_FSYNC_FDATASYNC) != 0; }
};
struct FSync : FSyncCommon {};
struct SetXAttr : Base {
    const abi::fuse_setxattr_in* arg;
    std::string_view name;
    std::span<const std::uint8_t> value;
};
struct GetXAttr : Base {
    const abi::fuse_getxattr_in* arg;
    std::string_view name;
    // A size of 0 gives {true, 0}, a length query; 256 gives {false, 256}, a request for the value
    // within 256 bytes.
    GetXAttrSizeEnum size() const noexcept {
        if (arg->size == 0) return {};
        return {false, arg->size};
    }
};
struct ListXAttr : Base {
    const abi::fuse_getxattr_in* arg;
};
struct RemoveXAttr : Base {
    std::string_view name;
};
// The owner is returned without a test, as the flush record has no flag to mark it absent.
struct Flush : Base {
    const abi::fuse_flush_in* arg;
    LockOwner lock_owner() const noexcept { return {arg->lock_owner}; }
};
struct InitCommon : Base {
    // Kernels before 7.36 send the short record; `full` is null then.
    const abi::fuse_init_in_compat* arg;
    // Must be checked before use; when set it gives the same first four fields as arg plus flags2.
    const abi::fuse_init_in* full;
    Version version() const noexcept { return {arg->major, arg->minor}; }
    // Joins the two halves into one mask in the numbering of init_flags. With INIT_EXT set and
    // flags2 = 0x20, bit 5 moves to bit 37, PASSTHROUGH. If INIT_EXT is clear or the record is
    // short, bits 32 and up stay 0.
    std::uint64_t capabilities() const noexcept {
        std::uint64_t caps = arg->flags;
        if (full && (arg->flags & abi::init_flags::INIT_EXT)) caps |= static_cast<std::uint64_t>(full->flags2) << 32;
        return caps;
    }
    std::uint32_t max_readahead() const noexcept { return arg->max_readahead; }
};
struct Init : InitCommon {};
struct OpenDir : Base {
    const abi::fuse_open_in* arg;
};
// Uses the read record, whose offset is the position to resume the listing from and whose size
// limits the answer.
struct ReadDir : Base {
    const abi::fuse_read_in* arg;
};
struct ReleaseDir : ReleaseCommon {};
struct FSyncDir : FSyncCommon {};
// The three lock operations share one record; whether to test, try or wait is told by the type
// alone. is_flock() must be looked at too, since flock and POSIX locks follow different rules.
struct LkCommon : Base {
    const abi::fuse_lk_in* arg;
    LockOwner lock_owner() const noexcept { return {arg->owner}; }
    Lock lock() const noexcept { return {arg->lk.start, arg->lk.end, arg->lk.typ, arg->lk.pid}; }
    bool is_flock() const noexcept { return (arg->lk_flags & abi::FUSE_LK_FLOCK) != 0; }
};
struct GetLk : LkCommon {};
struct SetLk : LkCommon {};
struct SetLkW : LkCommon {};
struct Access : Base {
    const abi::fuse_access_in* arg;
};
struct Create : Base {
    const abi::fuse_create_in* arg;
    std::string_view name;
};
// unique() is the id of this message; arg->unique is the request to be interrupted.
struct Interrupt : Base {
    const abi::fuse_interrupt_in* arg;
};
struct BMap : Base {
    const abi::fuse_bmap_in* arg;
};
struct Destroy : Base {};
struct IoCtl : Base {
    const abi::fuse_ioctl_in* arg;
    std::span<const std::uint8_t> in_data;
};
struct Poll : Base {
    const abi::fuse_poll_in* arg;
};
// Its unique() matches the one the retrieve notification gave, which is how the data finds the
// asker.
struct NotifyReply : Base {
    std::span<const std::uint8_t> data;
};
// The nodes to forget are in the span, each with its own count; the header's nodeid isn't one of
// them.
struct BatchForget : Base {
    const abi::fuse_batch_forget_in* arg;
    std::span<const abi::fuse_forget_one> nodes;
};
struct FAllocate : Base {
    const abi::fuse_fallocate_in* arg;
};
struct ReadDirPlus : Base {
    const abi::fuse_read_in* arg;
};
// The same two directories as in Rename, with flags() to be honoured or refused: treating
// RENAME_NOREPLACE as a plain rename would overwrite a file the caller wanted kept.
struct Rename2 : Base {
    const abi::fuse_rename2_in* arg;
    std::string_view name;
    std::string_view newname;
    FilenameInDir from() const noexcept { return {nodeid(), name}; }
    FilenameInDir to() const noexcept { return {INodeNo{arg->newdir}, newname}; }
    std::uint32_t flags() const noexcept { return arg->flags; }
};
struct Lseek : Base {
    const abi::fuse_lseek_in* arg;
};
struct CopyFileRange : Base {
    const abi::fuse_copy_file_range_in* arg;
    // The source takes its node from the header, while the destination has its node in the record.
    CopyFileRangeFile src() const noexcept { return {nodeid(), FileHandle{arg->fh_in}, arg->off_in}; }
    CopyFileRangeFile dest() const noexcept {
        return {INodeNo{arg->nodeid_out}, FileHandle{arg->fh_out}, arg->off_out};
    }
    // Stays 64 bits wide, while the count in fuse_write_out has 32, so a larger copy has to be
    // reported as a partial one.
    std::uint64_t len() const noexcept { return arg->len; }
    // Refused at parse time when it does not fit in 32 bits.
    std::uint32_t flags() const noexcept { return static_cast<std::uint32_t>(arg->flags); }
};
struct CuseInit : InitCommon {};

}  // namespace op

// One alternative per supported opcode, in ascending opcode order: the index is the ordinal
// that the access check tests.
using Operation = std::variant<
    op::Lookup, op::Forget, op::GetAttr, op::SetAttr, op::ReadLink, op::SymLink, op::MkNod, op::MkDir,
    op::Unlink, op::RmDir, op::Rename, op::Link, op::Open, op::Read, op::Write, op::StatFs, op::Release,
    op::FSync, op::SetXAttr, op::GetXAttr, op::ListXAttr, op::RemoveXAttr, op::Flush, op::Init,
    op::OpenDir, op::ReadDir, op::ReleaseDir, op::FSyncDir, op::GetLk, op::SetLk, op::SetLkW,
    op::Access, op::Create, op::Interrupt, op::BMap, op::Destroy, op::IoCtl, op::Poll, op::NotifyReply,
    op::BatchForget, op::FAllocate, op::ReadDirPlus, op::Rename2, op::Lseek, op::CopyFileRange,
    op::CuseInit>;
// Catches an alternative added or dropped, but not two swapped. The index isn't the opcode minus
// 1, because of the unused numbers: MKNOD is opcode 8 and index 6.
static_assert(std::variant_size_v<Operation> == 46);

// The kernel's enumeration for a recognised opcode.
std::optional<abi::fuse_opcode> opcode_from_u32(std::uint32_t op) noexcept;

// A small view of two members, cheap to copy. The constructor is private, so a request is obtained
// through try_from or by copying one.
class AnyRequest {
public:
    // The request in one buffer read; bytes past the header's length are ignored.
    static ParseResult<AnyRequest> try_from(std::span<const std::uint8_t> bytes) noexcept;

    const abi::fuse_in_header& header() const noexcept { return *header_; }
    // Empty for an unknown number, while header() and unique() still work, so such a request can
    // be answered with an error.
    std::optional<abi::fuse_opcode> opcode() const noexcept { return opcode_from_u32(header_->opcode); }
    std::uint64_t unique() const noexcept { return header_->unique; }
    std::uint64_t nodeid() const noexcept { return header_->nodeid; }
    std::uint32_t uid() const noexcept { return header_->uid; }
    std::uint32_t gid() const noexcept { return header_->gid; }
    std::uint32_t pid() const noexcept { return header_->pid; }
    // The bytes after the header: record, names and data, not yet split.
    std::span<const std::uint8_t> arguments() const noexcept { return data_; }

    // Keeps no result in the object, so a second call parses again; hold on to the returned value
    // instead.
    ParseResult<Operation> operation() const noexcept;

    // One-line text for logs: "FUSE(  2) ino 0x0000000000000001 LOOKUP name \"a b\"".
    std::string to_string() const;

private:
    AnyRequest(const abi::fuse_in_header* h, std::span<const std::uint8_t> d) : header_(h), data_(d) {}

    // Points into the read buffer, as data_ does; neither owns anything.
    const abi::fuse_in_header* header_;
    std::span<const std::uint8_t> data_;
};

// Display form of one operation.
std::string operation_to_string(const Operation& op);

}  // namespace lodex::ll::request
