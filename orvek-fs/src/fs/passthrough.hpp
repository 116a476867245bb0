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
#include <optional>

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
    // A read-write open stands beside the passthrough readers: the backing file may have been
    // written through a shared mapping, so no further open is given its bytes to read.
    bool backing_may_be_written = false;
    // The kernel registration of a backing file, and the version it was registered for.
    SharedBackingId backing_id;
    std::optional<ObjectId> backing_id_version;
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
