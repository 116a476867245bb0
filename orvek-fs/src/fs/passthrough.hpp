#pragma once
// Bookkeeping of kernel passthrough: a read-only open of an object version whose validated copy
// lies in the local object cache may be served by the kernel straight from that file. Per
// inode, the open read handles are counted as passthrough or cached (the kernel refuses to mix
// the two on one inode), and all passthrough opens of an inode share one retained descriptor
// and one kernel registration. Both are tied to the object version they hold: a descriptor or
// registration of one version is never reused for another.
//
// Thread safety: IoMode records live in a sharded map and are read or changed under their
// shard's lock only; nothing is held across an await.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <time.h>

#include "lodex/io_error.hpp"
#include "lodex/passthrough.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::fs {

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

// What fstat tells of a backing file. A write through a shared mapping moves its times (the
// first write to each clean page), and nothing else writes a backing file.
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

// The backing file as a read-write open beside passthrough readers sees it: the kernel maps
// that open's mappings onto it, so what they write lands there and is taken from there.
struct MappedBacking {
    MappedBacking(orvek_base::File f, BackingStamp s) : file(std::move(f)), seen(s) {}
    orvek_base::File file;
    std::mutex mu;
    // The stamp when the backing's bytes were last taken (or at open).
    BackingStamp seen;  // under mu
    // The handle's writes are the mapping's bytes taken at a flush, none of its own.
    bool adopted = false;  // under mu
};

// A passthrough handle: the version it was opened on and, once attached, its registration.
struct PassthroughEntry {
    std::optional<ObjectId> version;
    SharedBackingId backing_id;
    // A read-write open beside passthrough readers: the kernel maps a shared mapping of it onto
    // the backing file, so the cached copy may no longer be the version's bytes afterwards.
    bool may_write_backing = false;
};

}  // namespace orvek_fs::fs
