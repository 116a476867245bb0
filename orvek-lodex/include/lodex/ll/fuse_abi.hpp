/*
 * Describes the bytes exchanged with the kernel for both directions: numbers for opcodes and
 * notifications, flag bits, and one plain struct per fixed-size message part. A request is a
 * fuse_in_header, then the record its opcode calls for, then names or data; an answer is a
 * fuse_out_header, then a record or raw bytes. Many flag constants say whether a field of a record
 * carries a value, so the bit has to be tested before the field is used. Nothing here runs; the
 * assertions at the end stop the build when the size of a checked record changes.
 */
#pragma once
// The records of the Linux FUSE kernel protocol, version 7.40, in host byte order. Requests
// are viewed in place in the worker's read buffer, so every record is marked may_alias; the
// sizes are checked below against the kernel's layout.
//
// Kept free of <expected> and coroutines: the request parser built on it is also compiled by
// clang for the fuzz target.

#include <cstdint>

namespace lodex::ll::fuse_abi {

// The attribute lets a pointer into a byte buffer be read as a record without breaking the strict
// aliasing rule. It neither packs the struct nor lowers its alignment, so a record with 64-bit
// fields still needs a suitably aligned address, and gaps are spelled out as padding members.
#define LODEX_ABI_RECORD struct __attribute__((may_alias))

inline constexpr std::uint32_t FUSE_KERNEL_VERSION = 7;
// Raise this only together with the records and flags below: the number tells the kernel which
// layouts it may expect.
inline constexpr std::uint32_t FUSE_KERNEL_MINOR_VERSION = 40;
// Kernels older than 7.6 are refused at INIT.
inline constexpr std::uint32_t FUSE_MIN_MINOR_VERSION = 6;
// The kernel uses this id for the root of the mount without looking it up first, so it must be
// valid from the start.
inline constexpr std::uint64_t FUSE_ROOT_ID = 1;

// These values come from the wire and cannot be renumbered; 7 and 19 are left out. The header
// stores the opcode as a plain 32-bit number, so it goes through opcode_from_u32 before it is
// treated as one of these names.
enum fuse_opcode : std::uint32_t {
    FUSE_LOOKUP = 1,
    // Gets no reply, and neither does FUSE_BATCH_FORGET; the kernel isn't waiting for one.
    FUSE_FORGET = 2,
    FUSE_GETATTR = 3,
    FUSE_SETATTR = 4,
    FUSE_READLINK = 5,
    FUSE_SYMLINK = 6,
    FUSE_MKNOD = 8,
    FUSE_MKDIR = 9,
    FUSE_UNLINK = 10,
    FUSE_RMDIR = 11,
    FUSE_RENAME = 12,
    FUSE_LINK = 13,
    FUSE_OPEN = 14,
    FUSE_READ = 15,
    FUSE_WRITE = 16,
    FUSE_STATFS = 17,
    FUSE_RELEASE = 18,
    FUSE_FSYNC = 20,
    FUSE_SETXATTR = 21,
    FUSE_GETXATTR = 22,
    FUSE_LISTXATTR = 23,
    FUSE_REMOVEXATTR = 24,
    FUSE_FLUSH = 25,
    // Comes first on a session; the kernel holds back other requests until it is answered, because
    // the answer settles which features are in use.
    FUSE_INIT = 26,
    FUSE_OPENDIR = 27,
    FUSE_READDIR = 28,
    FUSE_RELEASEDIR = 29,
    FUSE_FSYNCDIR = 30,
    FUSE_GETLK = 31,
    FUSE_SETLK = 32,
    // Unlike FUSE_SETLK this one may wait for the lock, so it is a typical target of an INTERRUPT.
    FUSE_SETLKW = 33,
    FUSE_ACCESS = 34,
    FUSE_CREATE = 35,
    FUSE_INTERRUPT = 36,
    FUSE_BMAP = 37,
    FUSE_DESTROY = 38,
    FUSE_IOCTL = 39,
    FUSE_POLL = 40,
    // Carries cached data the kernel returns for a FUSE_NOTIFY_RETRIEVE; it is not answered in
    // turn.
    FUSE_NOTIFY_REPLY = 41,
    FUSE_BATCH_FORGET = 42,
    FUSE_FALLOCATE = 43,
    FUSE_READDIRPLUS = 44,
    FUSE_RENAME2 = 45,
    FUSE_LSEEK = 46,
    FUSE_COPY_FILE_RANGE = 47,
    // Breaks the run of small numbers: its opcode is 4096, yet it takes the last index, 45, in
    // request::Operation.
    CUSE_INIT = 4096,
};

// Messages sent without a request. They go out with unique 0 and the positive code in the error
// field of fuse_out_header, where an ordinary answer has 0 or a negative errno; hence the signed
// type.
enum fuse_notify_code : std::int32_t {
    FUSE_NOTIFY_POLL = 1,
    FUSE_NOTIFY_INVAL_INODE = 2,
    FUSE_NOTIFY_INVAL_ENTRY = 3,
    FUSE_NOTIFY_STORE = 4,
    FUSE_NOTIFY_RETRIEVE = 5,
    FUSE_NOTIFY_DELETE = 6,
};

// INIT capability flags (flags2 holds bits 32 and up).
namespace init_flags {
// The kernel offers a set of these bits and the INIT answer returns those to be used. Bits 0 to 31
// travel in flags, the others shifted down by 32 in flags2: PASSTHROUGH, bit 37, is bit 5 there.
inline constexpr std::uint64_t ASYNC_READ = 1ull << 0;
inline constexpr std::uint64_t POSIX_LOCKS = 1ull << 1;
inline constexpr std::uint64_t FILE_OPS = 1ull << 2;
// With this on, O_TRUNC reaches the filesystem in the open itself instead of as a separate SETATTR
// with size 0.
inline constexpr std::uint64_t ATOMIC_O_TRUNC = 1ull << 3;
inline constexpr std::uint64_t EXPORT_SUPPORT = 1ull << 4;
inline constexpr std::uint64_t BIG_WRITES = 1ull << 5;
// The kernel then leaves the mode unmasked, and the filesystem has to apply the umask field of the
// create, mkdir and mknod records.
inline constexpr std::uint64_t DONT_MASK = 1ull << 6;
inline constexpr std::uint64_t SPLICE_WRITE = 1ull << 7;
inline constexpr std::uint64_t SPLICE_MOVE = 1ull << 8;
inline constexpr std::uint64_t SPLICE_READ = 1ull << 9;
inline constexpr std::uint64_t FLOCK_LOCKS = 1ull << 10;
inline constexpr std::uint64_t HAS_IOCTL_DIR = 1ull << 11;
inline constexpr std::uint64_t AUTO_INVAL_DATA = 1ull << 12;
inline constexpr std::uint64_t DO_READDIRPLUS = 1ull << 13;
inline constexpr std::uint64_t READDIRPLUS_AUTO = 1ull << 14;
inline constexpr std::uint64_t ASYNC_DIO = 1ull << 15;
// The kernel then collects writes in its page cache, and may read through a handle that was opened
// for writing only in order to fill a partly written page.
inline constexpr std::uint64_t WRITEBACK_CACHE = 1ull << 16;
// With this on, answering OPEN with ENOSYS counts as success and stops further opens, so later
// requests carry no handle of ours.
inline constexpr std::uint64_t NO_OPEN_SUPPORT = 1ull << 17;
inline constexpr std::uint64_t PARALLEL_DIROPS = 1ull << 18;
inline constexpr std::uint64_t HANDLE_KILLPRIV = 1ull << 19;
inline constexpr std::uint64_t POSIX_ACL = 1ull << 20;
inline constexpr std::uint64_t ABORT_ERROR = 1ull << 21;
inline constexpr std::uint64_t MAX_PAGES = 1ull << 22;
inline constexpr std::uint64_t CACHE_SYMLINKS = 1ull << 23;
inline constexpr std::uint64_t NO_OPENDIR_SUPPORT = 1ull << 24;
inline constexpr std::uint64_t EXPLICIT_INVAL_DATA = 1ull << 25;
inline constexpr std::uint64_t MAP_ALIGNMENT = 1ull << 26;
inline constexpr std::uint64_t SUBMOUNTS = 1ull << 27;
inline constexpr std::uint64_t HANDLE_KILLPRIV_V2 = 1ull << 28;
inline constexpr std::uint64_t SETXATTR_EXT = 1ull << 29;
// Announces that flags2 holds a value. Without it the upper capability bits are ignored, as
// InitCommon::capabilities() does.
inline constexpr std::uint64_t INIT_EXT = 1ull << 30;
inline constexpr std::uint64_t INIT_RESERVED = 1ull << 31;
inline constexpr std::uint64_t SECURITY_CTX = 1ull << 32;
inline constexpr std::uint64_t HAS_INODE_DAX = 1ull << 33;
inline constexpr std::uint64_t CREATE_SUPP_GROUP = 1ull << 34;
inline constexpr std::uint64_t HAS_EXPIRE_ONLY = 1ull << 35;
inline constexpr std::uint64_t DIRECT_IO_ALLOW_MMAP = 1ull << 36;
inline constexpr std::uint64_t PASSTHROUGH = 1ull << 37;
inline constexpr std::uint64_t NO_EXPORT_SUPPORT = 1ull << 38;
inline constexpr std::uint64_t HAS_RESEND = 1ull << 39;
// What this library can take from the kernel. The rest changes the layout of requests it
// parses (SETXATTR_EXT's longer record, the extensions that SECURITY_CTX and
// CREATE_SUPP_GROUP append), brings opcodes it does not know (the DAX mappings), or comes
// from a later protocol.
inline constexpr std::uint64_t PARSED = ((1ull << 40) - 1) & ~(SETXATTR_EXT | INIT_RESERVED | SECURITY_CTX |
                                                               CREATE_SUPP_GROUP | HAS_INODE_DAX | MAP_ALIGNMENT);
}  // namespace init_flags

// Open reply flags.
namespace fopen_flags {
// Reads and writes of this open file bypass the kernel's page cache.
inline constexpr std::uint32_t DIRECT_IO = 1u << 0;
// Without this bit the kernel drops the data it has cached for the file when it is opened.
inline constexpr std::uint32_t KEEP_CACHE = 1u << 1;
inline constexpr std::uint32_t NONSEEKABLE = 1u << 2;
inline constexpr std::uint32_t CACHE_DIR = 1u << 3;
inline constexpr std::uint32_t STREAM = 1u << 4;
inline constexpr std::uint32_t NOFLUSH = 1u << 5;
inline constexpr std::uint32_t PARALLEL_DIRECT_WRITES = 1u << 6;
// Makes backing_id in fuse_open_out count. It is bit 7 of the open reply, not to be mixed up with
// the INIT capability of the same name at bit 37.
inline constexpr std::uint32_t PASSTHROUGH = 1u << 7;
}  // namespace fopen_flags

// SETATTR valid bits.
namespace fattr {
// The bits of fuse_setattr_in::valid; a field whose bit is clear holds nothing to apply. A
// truncate through an open handle has FATTR_SIZE and FATTR_FH set, 8 + 64 = 72.
inline constexpr std::uint32_t FATTR_MODE = 1u << 0;
inline constexpr std::uint32_t FATTR_UID = 1u << 1;
inline constexpr std::uint32_t FATTR_GID = 1u << 2;
inline constexpr std::uint32_t FATTR_SIZE = 1u << 3;
inline constexpr std::uint32_t FATTR_ATIME = 1u << 4;
inline constexpr std::uint32_t FATTR_MTIME = 1u << 5;
inline constexpr std::uint32_t FATTR_FH = 1u << 6;
// Qualifies FATTR_ATIME: the current time is wanted, not the one in the record. FATTR_MTIME_NOW
// does the same for mtime; ctime has no such bit.
inline constexpr std::uint32_t FATTR_ATIME_NOW = 1u << 7;
inline constexpr std::uint32_t FATTR_MTIME_NOW = 1u << 8;
inline constexpr std::uint32_t FATTR_LOCKOWNER = 1u << 9;
inline constexpr std::uint32_t FATTR_CTIME = 1u << 10;
// With HANDLE_KILLPRIV_V2: the change (a truncate, a chown) drops the set-id bits.
inline constexpr std::uint32_t FATTR_KILL_SUIDGID = 1u << 11;
}  // namespace fattr

// Says that lock_owner in fuse_read_in holds a value. It is bit 1, like its counterpart for
// writes, not bit 0.
inline constexpr std::uint32_t FUSE_READ_LOCKOWNER = 1u << 1;
// The data comes from the page cache, written back later, so the handle is the kernel's guess and
// need not be the one the program wrote through.
inline constexpr std::uint32_t FUSE_WRITE_CACHE = 1u << 0;
inline constexpr std::uint32_t FUSE_WRITE_LOCKOWNER = 1u << 1;
// The writer may not keep the set-id bits (it lacks CAP_FSETID).
inline constexpr std::uint32_t FUSE_WRITE_KILL_SUIDGID = 1u << 2;
// In fuse_open_in's open_flags, with HANDLE_KILLPRIV_V2: an O_TRUNC open by a caller that may
// not keep the set-id bits.
inline constexpr std::uint32_t FUSE_OPEN_KILL_SUIDGID = 1u << 0;
// Bits of release_flags. The second one also makes the record's lock_owner count, for dropping
// flock locks on the last close.
inline constexpr std::uint32_t FUSE_RELEASE_FLUSH = 1u << 0;
inline constexpr std::uint32_t FUSE_RELEASE_FLOCK_UNLOCK = 1u << 1;
// The caller used fdatasync: metadata not needed to read the data back may stay unsynced.
inline constexpr std::uint32_t FUSE_FSYNC_FDATASYNC = 1u << 0;
// Tells a flock() lock from a POSIX range lock; both come through the same opcodes and the same
// record.
inline constexpr std::uint32_t FUSE_LK_FLOCK = 1u << 0;
// Set in the unique id of an INTERRUPT message (the id it interrupts has it clear).
inline constexpr std::uint64_t FUSE_INT_REQ_BIT = 1;
// Kernels before 7.23 take the INIT answer in this shorter form.
inline constexpr std::uint32_t FUSE_COMPAT_22_INIT_OUT_SIZE = 24;
// The first minor version that takes the full 64-byte fuse_init_out. A 7.22 kernel gets 24 bytes,
// which end right after max_write.
inline constexpr std::uint32_t FUSE_INIT_OUT_FULL_MINOR = 23;

// Device ioctls.
inline constexpr unsigned long FUSE_DEV_IOC_CLONE = 0x8004e500;
// An ioctl number has the size of its argument coded in: the 0x010 in 0x4010e501 is the 16 bytes
// of fuse_backing_map, so the two must change together.
inline constexpr unsigned long FUSE_DEV_IOC_BACKING_OPEN = 0x4010e501;
// Takes the 32-bit backing id that the open call returned, not a file descriptor.
inline constexpr unsigned long FUSE_DEV_IOC_BACKING_CLOSE = 0x4004e502;

// ---- Requests -----------------------------------------------------------------------------

LODEX_ABI_RECORD fuse_in_header {
    std::uint32_t len;
    std::uint32_t opcode;
    std::uint64_t unique;
    std::uint64_t nodeid;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t pid;
    std::uint32_t padding;
};

// nlookup is the amount to take off the node's lookup count, not a flag; one message may cancel
// many lookups.
LODEX_ABI_RECORD fuse_forget_in { std::uint64_t nlookup; };
LODEX_ABI_RECORD fuse_forget_one {
    std::uint64_t nodeid;
    std::uint64_t nlookup;
};
// Followed directly by count fuse_forget_one records: with count 3 the arguments are 8 + 3 * 16 =
// 56 bytes.
LODEX_ABI_RECORD fuse_batch_forget_in {
    std::uint32_t count;
    std::uint32_t dummy;
};
// fh counts only when bit 0 of getattr_flags is set; otherwise the attributes are asked for by
// node alone.
LODEX_ABI_RECORD fuse_getattr_in {
    std::uint32_t getattr_flags;
    std::uint32_t dummy;
    std::uint64_t fh;
};
// Seconds and nanoseconds of a time sit in separate groups and must be joined by the reader. The
// unused fields hold the later ones at their offsets.
LODEX_ABI_RECORD fuse_setattr_in {
    std::uint32_t valid;
    std::uint32_t padding;
    std::uint64_t fh;
    std::uint64_t size;
    std::uint64_t lock_owner;
    std::int64_t atime;
    std::int64_t mtime;
    std::int64_t ctime;
    std::uint32_t atimensec;
    std::uint32_t mtimensec;
    std::uint32_t ctimensec;
    std::uint32_t mode;
    std::uint32_t unused4;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t unused5;
};
// The name follows the record as a NUL-terminated string; the parent directory is the header's
// nodeid.
LODEX_ABI_RECORD fuse_mknod_in {
    std::uint32_t mode;
    std::uint32_t rdev;
    std::uint32_t umask;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_mkdir_in {
    std::uint32_t mode;
    std::uint32_t umask;
};
// Followed by the old name and then the new one, each NUL-terminated. The old directory is the
// header's nodeid, the new one is newdir.
LODEX_ABI_RECORD fuse_rename_in { std::uint64_t newdir; };
// The same as fuse_rename_in with flags added, such as RENAME_NOREPLACE. The names start 8 bytes
// later, so the opcode must decide which record is used.
LODEX_ABI_RECORD fuse_rename2_in {
    std::uint64_t newdir;
    std::uint32_t flags;
    std::uint32_t padding;
};
// oldnodeid is the existing file; the header's nodeid is the directory that gets the new name.
LODEX_ABI_RECORD fuse_link_in { std::uint64_t oldnodeid; };
// flags are those of open(2), while open_flags holds the protocol's own bits such as
// FUSE_OPEN_KILL_SUIDGID.
LODEX_ABI_RECORD fuse_open_in {
    std::int32_t flags;
    std::uint32_t open_flags;
};
LODEX_ABI_RECORD fuse_create_in {
    std::int32_t flags;
    std::uint32_t mode;
    std::uint32_t umask;
    std::uint32_t padding;
};
// Also used by READDIR and READDIRPLUS. There offset isn't a byte position but the off value of
// the last entry the kernel took, or 0 to start.
LODEX_ABI_RECORD fuse_read_in {
    std::uint64_t fh;
    std::int64_t offset;
    std::uint32_t size;
    std::uint32_t read_flags;
    std::uint64_t lock_owner;
    std::int32_t flags;
    std::uint32_t padding;
};
// Followed by size bytes of data. The layout matches fuse_read_in, but the flag bits in the second
// half have their own meanings.
LODEX_ABI_RECORD fuse_write_in {
    std::uint64_t fh;
    std::int64_t offset;
    std::uint32_t size;
    std::uint32_t write_flags;
    std::uint64_t lock_owner;
    std::int32_t flags;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_release_in {
    std::uint64_t fh;
    std::int32_t flags;
    std::uint32_t release_flags;
    std::uint64_t lock_owner;
};
// Sent when a descriptor is closed, so an open file whose descriptor was duplicated may be flushed
// several times before its single release.
LODEX_ABI_RECORD fuse_flush_in {
    std::uint64_t fh;
    std::uint32_t unused;
    std::uint32_t padding;
    std::uint64_t lock_owner;
};
LODEX_ABI_RECORD fuse_fsync_in {
    std::uint64_t fh;
    std::uint32_t fsync_flags;
    std::uint32_t padding;
};
// This 8-byte form holds only while SETXATTR_EXT stays out of PARSED. If the capability were
// accepted, the kernel would send a longer record and the name would be sought too early.
LODEX_ABI_RECORD fuse_setxattr_in {
    std::uint32_t size;
    std::int32_t flags;
};
// size is the room the caller has for the answer; 0 asks for the length alone.
LODEX_ABI_RECORD fuse_getxattr_in {
    std::uint32_t size;
    std::uint32_t padding;
};
// end is inclusive: a lock on the first 10 bytes has start 0 and end 9. typ is F_RDLCK, F_WRLCK or
// F_UNLCK.
LODEX_ABI_RECORD fuse_file_lock {
    std::uint64_t start;
    std::uint64_t end;
    std::int32_t typ;
    std::uint32_t pid;
};
LODEX_ABI_RECORD fuse_lk_in {
    std::uint64_t fh;
    std::uint64_t owner;
    fuse_file_lock lk;
    std::uint32_t lk_flags;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_access_in {
    std::int32_t mask;
    std::uint32_t padding;
};
// The INIT record of kernels before 7.36: the first four fields only.
LODEX_ABI_RECORD fuse_init_in_compat {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
};
// The first four fields match fuse_init_in_compat, so either type reads them at the same offsets.
// 5 * 4 + 11 * 4 bytes give the 64 checked below.
LODEX_ABI_RECORD fuse_init_in {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
    std::uint32_t flags2;
    std::uint32_t unused[11];
};
// The id of the request to interrupt; the INTERRUPT message has its own id in its header.
LODEX_ABI_RECORD fuse_interrupt_in { std::uint64_t unique; };
LODEX_ABI_RECORD fuse_bmap_in {
    std::uint64_t block;
    std::uint32_t blocksize;
    std::uint32_t padding;
};
// in_size bytes of input follow the record, and out_size bounds the output. arg is a value from
// the calling process, so as a pointer it means nothing in this one.
LODEX_ABI_RECORD fuse_ioctl_in {
    std::uint64_t fh;
    std::uint32_t flags;
    std::uint32_t cmd;
    std::uint64_t arg;
    std::uint32_t in_size;
    std::uint32_t out_size;
};
// kh is the kernel's handle for the waiting poll, to be kept and sent back in
// fuse_notify_poll_wakeup_out when the file becomes ready.
LODEX_ABI_RECORD fuse_poll_in {
    std::uint64_t fh;
    std::uint64_t kh;
    std::uint32_t flags;
    std::uint32_t events;
};
LODEX_ABI_RECORD fuse_fallocate_in {
    std::uint64_t fh;
    std::int64_t offset;
    std::int64_t length;
    std::int32_t mode;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_lseek_in {
    std::uint64_t fh;
    std::int64_t offset;
    std::int32_t whence;
    std::uint32_t padding;
};
// The source node is the header's nodeid, so only the destination node is named here. flags is 64
// bits wide on the wire.
LODEX_ABI_RECORD fuse_copy_file_range_in {
    std::uint64_t fh_in;
    std::int64_t off_in;
    std::uint64_t nodeid_out;
    std::uint64_t fh_out;
    std::int64_t off_out;
    std::uint64_t len;
    std::uint64_t flags;
};

// ---- Replies ------------------------------------------------------------------------------

LODEX_ABI_RECORD fuse_out_header {
    std::uint32_t len;
    std::int32_t error;
    std::uint64_t unique;
};
// mode carries the file type bits along with the permissions, and the times are split as in
// fuse_setattr_in.
LODEX_ABI_RECORD fuse_attr {
    std::uint64_t ino;
    std::uint64_t size;
    std::uint64_t blocks;
    std::int64_t atime;
    std::int64_t mtime;
    std::int64_t ctime;
    std::uint32_t atimensec;
    std::uint32_t mtimensec;
    std::uint32_t ctimensec;
    std::uint32_t mode;
    std::uint32_t nlink;
    std::uint32_t uid;
    std::uint32_t gid;
    std::uint32_t rdev;
    std::uint32_t blksize;
    std::uint32_t padding;
};
// A successful answer raises the node's lookup count by one, to be undone by a later forget.
// nodeid 0 instead says that the name doesn't exist, and entry_valid is how long that may be
// cached.
LODEX_ABI_RECORD fuse_entry_out {
    std::uint64_t nodeid;
    std::uint64_t generation;
    std::uint64_t entry_valid;
    std::uint64_t attr_valid;
    std::uint32_t entry_valid_nsec;
    std::uint32_t attr_valid_nsec;
    fuse_attr attr;
};
LODEX_ABI_RECORD fuse_attr_out {
    std::uint64_t attr_valid;
    std::uint32_t attr_valid_nsec;
    std::uint32_t dummy;
    fuse_attr attr;
};
// fh comes back unchanged in later requests on this open file. backing_id counts only with
// fopen_flags::PASSTHROUGH.
LODEX_ABI_RECORD fuse_open_out {
    std::uint64_t fh;
    std::uint32_t open_flags;
    std::uint32_t backing_id;
};
// Creates and opens in one answer, so it counts as a lookup and also needs a release later: 128 +
// 16 = 144 bytes.
LODEX_ABI_RECORD fuse_create_out {
    fuse_entry_out entry;
    fuse_open_out open;
};
LODEX_ABI_RECORD fuse_write_out {
    std::uint32_t size;
    std::uint32_t padding;
};
// bfree counts all free blocks, bavail those an unprivileged user may take; block counts are in
// units of frsize.
LODEX_ABI_RECORD fuse_kstatfs {
    std::uint64_t blocks;
    std::uint64_t bfree;
    std::uint64_t bavail;
    std::uint64_t files;
    std::uint64_t ffree;
    std::uint32_t bsize;
    std::uint32_t namelen;
    std::uint32_t frsize;
    std::uint32_t padding;
    std::uint32_t spare[6];
};
LODEX_ABI_RECORD fuse_statfs_out { fuse_kstatfs st; };
// Answers only a query with size 0. With a non-zero size the value itself is sent with no record
// before it.
LODEX_ABI_RECORD fuse_getxattr_out {
    std::uint32_t size;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_lk_out { fuse_file_lock lk; };
LODEX_ABI_RECORD fuse_bmap_out { std::uint64_t block; };
LODEX_ABI_RECORD fuse_ioctl_out {
    std::int32_t result;
    std::uint32_t flags;
    std::uint32_t in_iovs;
    std::uint32_t out_iovs;
};
LODEX_ABI_RECORD fuse_poll_out {
    std::uint32_t revents;
    std::uint32_t padding;
};
LODEX_ABI_RECORD fuse_lseek_out { std::int64_t offset; };
// The order matters to old kernels, which get only the first 24 bytes: 4 * 4 + 2 * 2 + 4, up to
// and including max_write.
LODEX_ABI_RECORD fuse_init_out {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
    std::uint16_t max_background;
    std::uint16_t congestion_threshold;
    std::uint32_t max_write;
    std::uint32_t time_gran;
    std::uint16_t max_pages;
    std::uint16_t unused2;
    std::uint32_t flags2;
    std::uint32_t max_stack_depth;
    std::uint32_t reserved[6];
};
// namelen is the length without padding. A 5-byte name takes 24 + 5 = 29 bytes, padded to 32. off
// is the position after this entry, which the kernel sends back to continue the listing.
LODEX_ABI_RECORD fuse_dirent {
    std::uint64_t ino;
    std::int64_t off;
    std::uint32_t namelen;
    std::uint32_t typ;
    // the name follows, zero-padded to a multiple of 8
};
// The name begins at byte 152 here instead of 24. An entry with a non-zero nodeid counts as a
// lookup, as an answered LOOKUP does.
LODEX_ABI_RECORD fuse_direntplus {
    fuse_entry_out entry_out;
    fuse_dirent dirent;
};
LODEX_ABI_RECORD fuse_notify_poll_wakeup_out { std::uint64_t kh; };
// A negative off drops only the cached attributes; otherwise the data from off on is dropped, up
// to the end when len is 0.
LODEX_ABI_RECORD fuse_notify_inval_inode_out {
    std::uint64_t ino;
    std::int64_t off;
    std::int64_t len;
};
// Input of FUSE_DEV_IOC_BACKING_OPEN: registers fd with the kernel, which returns the id used as
// backing_id.
LODEX_ABI_RECORD fuse_backing_map {
    std::int32_t fd;
    std::uint32_t flags;
    std::uint64_t padding;
};

#undef LODEX_ABI_RECORD

// These catch a missing field or a changed width, but not two fields of equal size swapped, so the
// order must be compared by hand when a record is edited.
static_assert(sizeof(fuse_in_header) == 40);
static_assert(sizeof(fuse_forget_in) == 8);
static_assert(sizeof(fuse_forget_one) == 16);
static_assert(sizeof(fuse_batch_forget_in) == 8);
static_assert(sizeof(fuse_getattr_in) == 16);
static_assert(sizeof(fuse_setattr_in) == 88);
static_assert(sizeof(fuse_mknod_in) == 16);
static_assert(sizeof(fuse_mkdir_in) == 8);
static_assert(sizeof(fuse_rename_in) == 8);
static_assert(sizeof(fuse_rename2_in) == 16);
static_assert(sizeof(fuse_link_in) == 8);
static_assert(sizeof(fuse_open_in) == 8);
static_assert(sizeof(fuse_create_in) == 16);
static_assert(sizeof(fuse_read_in) == 40);
static_assert(sizeof(fuse_write_in) == 40);
static_assert(sizeof(fuse_release_in) == 24);
static_assert(sizeof(fuse_flush_in) == 24);
static_assert(sizeof(fuse_fsync_in) == 16);
static_assert(sizeof(fuse_setxattr_in) == 8);
static_assert(sizeof(fuse_getxattr_in) == 8);
static_assert(sizeof(fuse_file_lock) == 24);
static_assert(sizeof(fuse_lk_in) == 48);
static_assert(sizeof(fuse_access_in) == 8);
static_assert(sizeof(fuse_init_in_compat) == 16);
static_assert(sizeof(fuse_init_in) == 64);
static_assert(sizeof(fuse_interrupt_in) == 8);
static_assert(sizeof(fuse_bmap_in) == 16);
static_assert(sizeof(fuse_ioctl_in) == 32);
static_assert(sizeof(fuse_poll_in) == 24);
static_assert(sizeof(fuse_fallocate_in) == 32);
static_assert(sizeof(fuse_lseek_in) == 24);
static_assert(sizeof(fuse_copy_file_range_in) == 56);
static_assert(sizeof(fuse_out_header) == 16);
static_assert(sizeof(fuse_attr) == 88);
static_assert(sizeof(fuse_entry_out) == 128);
static_assert(sizeof(fuse_attr_out) == 104);
static_assert(sizeof(fuse_open_out) == 16);
static_assert(sizeof(fuse_create_out) == 144);
static_assert(sizeof(fuse_write_out) == 8);
static_assert(sizeof(fuse_statfs_out) == 80);
static_assert(sizeof(fuse_getxattr_out) == 8);
static_assert(sizeof(fuse_lk_out) == 24);
static_assert(sizeof(fuse_bmap_out) == 8);
static_assert(sizeof(fuse_ioctl_out) == 16);
static_assert(sizeof(fuse_poll_out) == 8);
static_assert(sizeof(fuse_lseek_out) == 8);
static_assert(sizeof(fuse_init_out) == 64);
static_assert(sizeof(fuse_dirent) == 24);
static_assert(sizeof(fuse_direntplus) == 152);
static_assert(sizeof(fuse_notify_poll_wakeup_out) == 8);
static_assert(sizeof(fuse_notify_inval_inode_out) == 24);
static_assert(sizeof(fuse_backing_map) == 16);

}  // namespace lodex::ll::fuse_abi
