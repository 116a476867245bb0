#pragma once
// Kernel passthrough of cached reads, and the one local copy of a file beside passthrough readers.
// What each open reads and writes, and when the copy takes another version: see the model at the
// top of fs/inode_copy.hpp. What is this file's own:
//
// A read-only open of an object version whose validated copy lies in the local object cache may
// be served by the kernel straight from that file. While an inode has such opens, the kernel
// takes no other open of it but a passthrough open of the same backing file, and maps every
// mapping of every open onto that file. So that a write() and a mapping, a read() and a mapping
// on this mount always agree, the backing file is then the inode's one local copy, and what
// mappings write lands there. A watch of the copy (MappedBacking) tells whether they wrote, by
// its bytes, at the flush and release of the opens that can write and, as a mapping outlives its
// open, at the inode's later opens and closes, its forget and the unmount, until no writable
// mapping of the copy can be left (nobody holds it open for writing); what is uploaded from a
// watched copy is a snapshot, whose bytes the watch records. Of the closes, a process's last
// one of the opens sharing the watch takes what they wrote (mapped_writes.cpp).
// Files: inode_copy.hpp (the copy's state and who may rewrite it), passthrough.cpp (the probe, the
// registration, the copy's version, its size changes and its writer),
// open.cpp (which open gets what), open_write.cpp (a writer of the copy), file_read.cpp (reads
// of the copy), mapped_writes.cpp (what mappings wrote), upload/staged.cpp (`over_local_copy`).
//
// Thread safety: InodeCopy records, see inode_copy.hpp. A MappedBacking changes only by its
// transitions, under its own leaf lock; its `gate` is held across awaits and comes first in the
// lock order (include/orvek_fs/fs/filesystem.hpp), so a release takes it only after its handle
// is gone.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <time.h>

#include "fs/inode_copy.hpp"
#include "lodex/io_error.hpp"
#include "lodex/passthrough.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::fs {

using metablock::S3Location;
// Registers the open file with the kernel (the adapter's ReplyOpen::open_backing).
using RegisterBacking = std::move_only_function<std::expected<SharedBackingId, lodex::IoError>()>;

// What a watch last took of its file: the bytes stored from it (or that it held at the watch's
// start), by their length and digest. Times cannot tell: a write through a mapping moves them
// only when it faults, and a fault in flight as the file is written back leaves its page
// writable, so later writes to that page move nothing.
struct BackingBytes {
    std::uint64_t size = 0;
    std::vector<std::uint8_t> digest;
    friend bool operator==(const BackingBytes&, const BackingBytes&) = default;
};
// The digest the watches compare by (XXH3-128), of bytes fed in order.
orvek_base::checksums::StreamingDigest backing_digest();

// The watch of a backing file that read-write opens may have mapped: what their mappings write
// lands there. A mapping outlives the close of its open, so the file stays watched after the
// last such open (at the inode's later opens and closes, its forget and the unmount) while a
// writable mapping of it may be left. One per inode and backing file, shared by the opens of
// that file that can write.
//
// What it took and the handles that share it change only by the transitions below, each under
// its own lock (a leaf lock: nothing else is taken, nothing awaited under it); a transition that
// would overwrite what another recorded, or count a handle that is not there, is refused.
class MappedBacking {
public:
    MappedBacking(orvek_base::File f, const struct stat& st, std::optional<ObjectId> version, S3Location where);
    MappedBacking(const MappedBacking&) = delete;
    MappedBacking& operator=(const MappedBacking&) = delete;

    orvek_base::File file;
    // Which file it is: opens of the same copy share one watch.
    const dev_t dev;
    const ino_t ino;
    // Where the opening handle's object was; the bucket of what is kept aside.
    const S3Location location;
    // Held by a look of the inode's (once no handle shares it) from the look to the recording
    // of what was stored, so that such looks store a change once.
    orvek_base::async::AsyncMutex gate;

    // ---- Queries ----------------------------------------------------------------------------
    // Whether `bytes` are the ones last taken.
    bool took(const BackingBytes& bytes) const;
    // The version last stored from the file (or that it held at the watch's start); none when
    // the object holds bytes of another origin.
    std::optional<ObjectId> stored() const;
    std::uint32_t handles() const;
    bool ended() const;
    // Where a look stands: what it may record is checked against it.
    struct Look {
        std::uint64_t changes = 0;
        std::uint64_t records = 0;
    };
    // For a look of the inode's: none while open handles share the watch (they take what it
    // wrote) or once it ended (nothing is left to take).
    std::optional<Look> unshared() const;
    // Whether `look` still speaks for the file: no handle shares it, it has not ended and
    // nothing changed since.
    bool unchanged_since(const Look& look) const;
    // No handle shares it and none was ever released: no mapping of it can exist.
    bool never_mapped() const;

    // ---- Handles ----------------------------------------------------------------------------
    // Another open shares it; refused once it ended.
    bool join();
    // An open's release: a mapping may outlive it. Refused with no handle left.
    bool leave();
    // An open that failed after it joined: no mapping of it exists. Refused with no handle left.
    bool leave_failed();
    // Whether the last handle left since a look last asked; asking clears it.
    bool take_just_left();
    // No writable mapping is left and what they wrote is taken; refused while handles share it.
    bool end();

    // ---- What is taken and stored -----------------------------------------------------------
    // `bytes` of the file were stored.
    void mark_taken(BackingBytes bytes);
    // The store holds version `stored` of the file; with `bytes`, those were stored (or the
    // file holds them as the mount wrote them).
    void record_stored(std::optional<ObjectId> stored, std::optional<BackingBytes> bytes);
    // A look from `look` stored `bytes` (with `now_stored`, as that version of the file).
    // Refused when another record came since the look, which is newer than the look's: at
    // worst a later look stores the bytes again. True when nothing else changed since `look`,
    // which is then moved past this record.
    bool look_stored(Look& look, BackingBytes bytes, std::optional<std::optional<ObjectId>> now_stored);

private:
    // A handle leaves; `released` when a mapping of its open may outlive it.
    bool handle_left(bool released);
    // Aborts on a breach of the invariants (debug builds); under mu_.
    void check() const;

    mutable std::mutex mu_;
    BackingBytes taken_;
    std::optional<ObjectId> stored_;
    // Open handles that share it; with none left the inode's check points look at it.
    std::uint32_t handles_ = 1;
    // One of those handles was released, so a mapping may outlive it.
    bool outlived_ = false;
    // The last of them was released and no look has asked since whether a mapping is left.
    bool just_left_ = false;
    // No writable mapping was left and what they wrote is taken: the inode no longer has it.
    bool ended_ = false;
    // Moved by every change of its handles or of what is taken or stored, so that a look that
    // found bytes to store can tell whether it still speaks for the file.
    std::uint64_t changes_ = 0;
    // Moved by every record of what is taken or stored.
    std::uint64_t records_ = 0;
};

using MappedBackings = std::vector<std::shared_ptr<MappedBacking>>;

// Whether a writable mapping of the watched file may still exist (blocking): a shared mapping
// holds the kernel's open of the file it maps, so one can exist only while someone holds the file
// open for writing. True when that cannot be told.
bool may_be_mapped_writable(const MappedBacking& mapped);

// Looks at a watched file (blocking): its bytes now when they are not the ones last taken,
// else none. What is stored afterwards may be newer still; it records its own bytes.
std::expected<std::optional<BackingBytes>, std::error_code> look_at_backing(MappedBacking& mapped);
// The file as it is now counts as taken, its bytes being `stored` (blocking): at the watch's
// start, and after the mount itself rewrote the file.
std::expected<void, std::error_code> settle_backing(MappedBacking& mapped, std::optional<ObjectId> stored);

// The backing file of an inode's passthrough opens, as an open beside them gets it.
struct BesideBacking {
    // The descriptor for the kernel's registration.
    orvek_base::File dup;
    // The copy itself, which the open's reads come from.
    std::shared_ptr<const orvek_base::File> file;
    std::optional<ObjectId> version;
};

// A version's bytes downloaded for the copy to be brought to.
struct FetchedVersion {
    ObjectId id;
    std::shared_ptr<const orvek_base::File> file;
};

// A passthrough handle: once attached, its registration.
struct PassthroughEntry {
    SharedBackingId backing_id;
};

}  // namespace orvek_fs::fs
