#pragma once
// Bookkeeping of kernel passthrough: a read-only open of an object version whose validated copy
// lies in the local object cache may be served by the kernel straight from that file. Per
// inode, the open read handles are counted as passthrough or cached (the kernel refuses to mix
// the two on one inode), and all passthrough opens of an inode share one retained descriptor
// and one kernel registration. Both are tied to the object version they hold: a descriptor or
// registration of one version is never reused for another.
//
// Thread safety: IoMode records live in a sharded map and are read or changed under their
// shard's lock only; nothing is held across an await. A MappedBacking's fields are read and
// changed under its `mu`; its `gate` is held across awaits, taken before any inode operation
// lock and never while a handle's state is held (a release looks only after its handle is gone).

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

#include "lodex/io_error.hpp"
#include "lodex/passthrough.hpp"
#include "orvek_base/async/mutex.hpp"
#include "orvek_base/checksums.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::fs {

using metablock::S3Location;
using SharedBackingId = std::shared_ptr<lodex::passthrough::BackingId>;
// Registers the open file with the kernel (the adapter's ReplyOpen::open_backing).
using RegisterBacking = std::move_only_function<std::expected<SharedBackingId, lodex::IoError>()>;

struct IoMode {
    // Open read handles of the inode served by passthrough, and through the page cache.
    std::uint32_t passthrough = 0;
    std::uint32_t cached = 0;
    // The validated cached copy that passthrough opens of the inode reuse, and its version.
    std::shared_ptr<const orvek_base::File> backing;
    std::optional<ObjectId> backing_version;
    // The kernel registration of a backing file, and the version it was registered for.
    SharedBackingId backing_id;
    std::optional<ObjectId> backing_id_version;
};

// What fstat tells of a backing file. A write through a shared mapping moves its times when it
// faults a page writable: the first write to a page after the page was written back.
struct BackingStamp {
    std::uint64_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static std::expected<BackingStamp, std::error_code> of(const orvek_base::File& file);
    friend bool operator==(const BackingStamp& a, const BackingStamp& b) noexcept {
        return a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
               a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
    }
};

// The backing file of an inode's passthrough readers as read-write opens beside them see it: the
// kernel maps their mappings onto it, so what those write lands there and is taken from there.
// A mapping outlives the close of its open, so the file stays watched after the last such open:
// at the inode's later opens and closes, its forget and the unmount. One per inode and backing
// file, shared by the opens of that file.
struct MappedBacking {
    MappedBacking(orvek_base::File f, const struct stat& st, bool content, std::optional<ObjectId> version,
                  S3Location where);
    orvek_base::File file;
    // Which file it is: opens of the same copy share one watch.
    const dev_t dev;
    const ino_t ino;
    // On a tmpfs nothing writes a page back, so a page a mapping wrote stays writable and later
    // writes to it move no times: the bytes are compared instead.
    const bool by_content;
    // Where the opening handle's object was; the bucket of what is kept aside.
    const S3Location location;
    // Held by a look of the inode's (once no handle shares it) from the look to the recording
    // of what was stored, so that such looks store a change once.
    orvek_base::async::AsyncMutex gate;
    std::mutex mu;
    // The file when its bytes were last taken (or at open), and a digest of those bytes when
    // compared by content.
    BackingStamp seen;                  // under mu
    std::vector<std::uint8_t> digest;   // under mu
    // The version of the object that holds the file's bytes as last taken; none once the object
    // has bytes of another origin (the opening handle's own writes).
    std::optional<ObjectId> stored;     // under mu
    // Open handles that share it; with none left the inode's check points look at it.
    std::uint32_t handles = 1;          // under mu
    // One of those handles was released, so a mapping may outlive it.
    bool outlived = false;              // under mu
};

using MappedBackings = std::vector<std::shared_ptr<MappedBacking>>;

// A change a look found in a watched backing file: what `seen` becomes once its bytes are stored.
struct BackingChange {
    BackingStamp stamp;
    // Fed with the bytes as they are read for storing, when the file is compared by content.
    std::optional<orvek_base::checksums::StreamingDigest> digest;
};
// Looks at a watched file (blocking): its change since `seen`, none when it has not changed. On
// a disk file its dirty pages are written back first, so that every later write through a
// mapping faults and moves the times again.
std::expected<std::optional<BackingChange>, std::error_code> look_at_backing(MappedBacking& mapped);
// Records what a look found as taken, once stored.
void mark_taken(MappedBacking& mapped, BackingChange change);

// A passthrough handle: the version it was opened on and, once attached, its registration.
struct PassthroughEntry {
    std::optional<ObjectId> version;
    SharedBackingId backing_id;
    // A read-write open beside passthrough readers: the kernel maps a shared mapping of it onto
    // the backing file, so the cached copy may no longer be the version's bytes afterwards.
    bool may_write_backing = false;
};

}  // namespace orvek_fs::fs
