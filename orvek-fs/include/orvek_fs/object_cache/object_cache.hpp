#pragma once
// The local object cache as the filesystem, the inode layer, uploads and warm-up see it:
// whole object versions kept as local files, named by their ObjectId (full key and entity
// tag), within one size cap that the cache shares with the staging files of open writes.
// A changed object has a new entity tag and simply misses.
//
// Thread safety: an ObjectCache is shared by every task and thread of a mount and may be
// called concurrently. An ObjectPutHandle belongs to one caller at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/error.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::checksums {
class ChecksummedBytes;
}

namespace orvek_fs::object_cache {

using checksums::ChecksummedBytes;

// An operating-system I/O failure: its code and, when given, what was being done.
class IoError final : public orvek_base::DynError {
public:
    explicit IoError(std::error_code code, std::string context = {}) : code_(code), context_(std::move(context)) {}
    static IoError from_errno(int err, std::string context = {}) {
        return IoError(std::error_code(err, std::system_category()), std::move(context));
    }
    const std::error_code& code() const noexcept { return code_; }
    // "<context>: <message> (os error N)", or without the context.
    std::string to_string() const override;
    std::string debug_string() const override;

private:
    std::error_code code_;
    std::string context_;
};

class ObjectCacheError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { IoFailure, IntegrityCheck, EvictionFailure, Aborted };

    static ObjectCacheError io_failure(IoError error) {
        return ObjectCacheError(Kind::IoFailure, orvek_base::share_error(std::move(error)));
    }
    static ObjectCacheError io_failure(std::error_code code, std::string context = {}) {
        return io_failure(IoError(code, std::move(context)));
    }
    static ObjectCacheError integrity_check() { return ObjectCacheError(Kind::IntegrityCheck, nullptr); }
    static ObjectCacheError eviction_failure() { return ObjectCacheError(Kind::EvictionFailure, nullptr); }
    static ObjectCacheError aborted() { return ObjectCacheError(Kind::Aborted, nullptr); }

    Kind kind() const noexcept { return kind_; }
    // The I/O error of IoFailure (null for the other kinds).
    const IoError* io_error() const noexcept { return static_cast<const IoError*>(io_.get()); }

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return io_.get(); }

private:
    ObjectCacheError(Kind kind, orvek_base::ErrorPtr io) : kind_(kind), io_(std::move(io)) {}
    Kind kind_;
    orvek_base::ErrorPtr io_;
};

template <typename T>
using CacheResult = std::expected<T, ObjectCacheError>;
template <typename T>
using CacheTask = boost::asio::awaitable<CacheResult<T>>;

// The write of one new entry. The entry exists only once committed; destroying the handle
// without a commit abandons the write and removes its temporary file.
class ObjectPutHandle {
public:
    virtual ~ObjectPutHandle() = default;
    // Writes all of `data` at `offset` of the future entry (gaps read as zeros). `data` must
    // stay valid until the returned awaitable completes. A failed write leaves the handle usable.
    virtual CacheTask<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    // Makes the written bytes the entry, durable before it becomes visible; an existing entry of
    // the version is replaced. Spends the handle: later calls fail with Aborted.
    virtual CacheTask<void> commit() = 0;

    // The same two operations for callers that already run on a thread for blocking work.
    virtual CacheResult<void> write_at_blocking(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
    virtual CacheResult<void> commit_blocking() = 0;
    // A descriptor that reads what was written so far, for reads of the version before it is
    // whole; none where the cache has none to give.
    virtual std::optional<orvek_base::File> reader() const { return std::nullopt; }
    // The chunks written back to back from `offset`, as fewer system calls where the cache can.
    virtual CacheResult<void> write_run_blocking(std::uint64_t offset,
                                                 std::span<const std::span<const std::uint8_t>> chunks) {
        for (const auto& chunk : chunks) {
            if (auto r = write_at_blocking(offset, chunk); !r) return r;
            offset += chunk.size();
        }
        return {};
    }
};

class ObjectCache {
public:
    virtual ~ObjectCache() = default;

    // Up to `len` bytes of the cached version from `offset` (fewer, possibly none, at its end),
    // trusted and without a CRC; absent when the version has no entry (or only an empty one).
    virtual CacheTask<std::optional<ChecksummedBytes>> read_at(ObjectId key, std::uint64_t offset,
                                                               std::size_t len) = 0;
    // The same read for callers that already run on a thread for blocking work (a FUSE worker,
    // the blocking pool): it does the file work on the calling thread.
    virtual CacheResult<std::optional<ChecksummedBytes>> read_at_blocking(const ObjectId& key, std::uint64_t offset,
                                                                          std::size_t len) = 0;
    // A handle for writing a new entry of `size` bytes (admission and accounting only), or null
    // when the version is being written or adopted already, or when there is no room.
    virtual CacheTask<std::unique_ptr<ObjectPutHandle>> begin_put(ObjectId key, std::uint64_t size) = 0;
    // Makes the finished local file `src` the entry of the version: a second name of the same
    // file when both are on one filesystem, else a copy. `staged` is the staging reservation the
    // caller holds for `src`; the result is how much of it now counts as cache bytes, which the
    // caller deducts from what it holds (0 when nothing was taken over).
    virtual CacheTask<std::uint64_t> adopt_local(ObjectId key, std::filesystem::path src, std::uint64_t staged) = 0;
    // The same adoption, finished after the caller goes on: the file is taken now (its bytes
    // must not change any more; its name may go once this returns) and becomes the entry later,
    // on work the cache owns and cancels or finishes before it is destroyed. Until then reads
    // miss. The result and `staged` are as for adopt_local; the bytes taken over stay counted
    // while the entry is pending. A pending adoption that is cancelled leaves no entry.
    virtual CacheTask<std::uint64_t> adopt_local_later(ObjectId key, std::filesystem::path src, std::uint64_t staged) {
        co_return co_await adopt_local(std::move(key), std::move(src), staged);
    }
    // The entry opened read-only, for serving reads straight from the local copy. Like a
    // read, it counts as a use of the entry for eviction (the local cache refreshes its
    // last-seen time, at most once per interval).
    virtual boost::asio::awaitable<std::optional<orvek_base::File>> open_local(ObjectId key) = 0;
    // Removes the version's entry; a missing entry is no error.
    virtual CacheTask<void> evict(ObjectId key) = 0;
    // Moves the entry of `from` to the key `to` (the store renamed the object, its bytes and
    // entity tag unchanged). Without an entry, or when it cannot be moved cheaply, nothing
    // happens and later reads fetch the object again.
    virtual CacheTask<void> rekey(ObjectId /*from*/, ObjectId /*to*/) { co_return CacheResult<void>{}; }
    virtual boost::asio::awaitable<bool> contains(ObjectId key) = 0;
    // The read size the cache prefers its callers to use.
    virtual std::size_t preferred_read_size() const = 0;
    // Reserves room for staging files under the size cap, evicting cache entries when short.
    // False: the cap leaves no room (callers answer ENOSPC).
    virtual boost::asio::awaitable<bool> reserve_staging(std::uint64_t bytes) = 0;
    // Gives back exactly what was reserved, when a staging file shrinks or goes away.
    virtual void release_staging(std::uint64_t bytes) = 0;
};

using SharedObjectCache = std::shared_ptr<ObjectCache>;

}  // namespace orvek_fs::object_cache
