// Kernel passthrough of cached reads: the probe at open, the attach of the kernel registration
// after open, the fall-back to a cached open, and the count-down at release.

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include "fs/base.hpp"
#include "fs/fs_util.hpp"
#include "orvek_base/log.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using orvek_base::File;
using orvek_base::log::Display;

namespace {

using detail::kTarget;

}  // namespace

std::expected<BackingStamp, std::error_code> BackingStamp::of(const File& file) {
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
    return BackingStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim};
}

MappedBacking::MappedBacking(File f, const struct stat& st, bool content, std::optional<ObjectId> version,
                             S3Location where)
    : file(std::move(f)), dev(st.st_dev), ino(st.st_ino), by_content(content), location(std::move(where)),
      seen{static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim}, stored(std::move(version)) {}

namespace {

constexpr auto kBackingDigest = orvek_base::checksums::DigestAlgorithm::XxHash128;
constexpr std::size_t kDigestChunk = 1 << 20;

std::expected<std::vector<std::uint8_t>, std::error_code> digest_of(const File& file, std::uint64_t size) {
    orvek_base::checksums::StreamingDigest digest(kBackingDigest);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDigestChunk)));
    for (std::uint64_t offset = 0; offset < size;) {
        std::span<std::uint8_t> piece(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - offset)));
        if (auto r = file.read_exact_at(piece, offset); !r) return std::unexpected(r.error());
        digest.update(piece);
        offset += piece.size();
    }
    return digest.finalize();
}

}  // namespace

std::expected<std::optional<BackingChange>, std::error_code> look_at_backing(MappedBacking& mapped) {
    auto now = BackingStamp::of(mapped.file);
    if (!now) return std::unexpected(now.error());
    BackingStamp seen;
    std::vector<std::uint8_t> digest;
    {
        std::lock_guard lock(mapped.mu);
        seen = mapped.seen;
        digest = mapped.digest;
    }
    if (mapped.by_content) {
        auto current = digest_of(mapped.file, now->size);
        if (!current) return std::unexpected(current.error());
        if (now->size == seen.size && *current == digest) return std::nullopt;
        return BackingChange{*now, orvek_base::checksums::StreamingDigest(kBackingDigest)};
    }
    if (*now == seen) return std::nullopt;
    // Written back, the pages are write-protected again: the next write through a mapping
    // faults and moves the times, also on a page that was written before this look.
    if (auto synced = mapped.file.sync_data(); !synced) return std::unexpected(synced.error());
    now = BackingStamp::of(mapped.file);
    if (!now) return std::unexpected(now.error());
    return BackingChange{*now, std::nullopt};
}

void mark_taken(MappedBacking& mapped, BackingChange change) {
    std::vector<std::uint8_t> digest;
    if (change.digest) digest = change.digest->finalize();
    std::lock_guard lock(mapped.mu);
    mapped.seen = change.stamp;
    if (mapped.by_content) mapped.digest = std::move(digest);
}

asio::awaitable<std::shared_ptr<MappedBacking>> S3FilesystemBase::watch_mapped_backing(std::uint64_t ino,
                                                                                      const File& backing,
                                                                                      std::optional<ObjectId> version,
                                                                                      S3Location location) {
    if (version && object_cache) {
        // From now on a mapping may change the copy: nothing reads it as the version's bytes again.
        auto evicted = co_await object_cache->evict(*version);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop a cached copy that a writable mapping may have changed",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
    const auto refuse = [ino](const std::error_code& e) {
        ORVEK_ERROR(kTarget, "cannot watch the backing file of a read-write open; its mappings' writes are not stored",
                    {{"ino", ino}, {"e", Display{e.message()}}});
        return std::shared_ptr<MappedBacking>();
    };
    // One fstat of a local file: not worth a trip to the blocking pool.
    struct stat st {};
    if (::fstat(backing.fd(), &st) != 0) co_return refuse(std::error_code(errno, std::system_category()));
    // The inode's watch of the same file, now shared by one more handle; under the map's lock.
    const auto share = [&st](const MappedBackings& watched) -> std::shared_ptr<MappedBacking> {
        for (const auto& m : watched) {
            if (m->dev != st.st_dev || m->ino != st.st_ino) continue;
            std::lock_guard lock(m->mu);
            ++m->handles;
            return m;
        }
        return nullptr;
    };
    std::shared_ptr<MappedBacking> shared;
    mapped_backings.update_existing(ino, [&](MappedBackings* watched) {
        if (watched) shared = share(*watched);
        return watched != nullptr;
    });
    if (shared) co_return shared;

    auto dup = backing.duplicate();
    if (!dup) co_return refuse(dup.error());
    struct statfs fs_st {};
    if (::fstatfs(dup->fd(), &fs_st) != 0) co_return refuse(std::error_code(errno, std::system_category()));
    const bool by_content = fs_st.f_type == TMPFS_MAGIC;
    auto watched = std::make_shared<MappedBacking>(std::move(*dup), st, by_content, std::move(version),
                                                   std::move(location));
    if (by_content) {
        auto job = [watched, size = static_cast<std::uint64_t>(st.st_size)] { return digest_of(watched->file, size); };
        auto digest = co_await run_blocking(local_io.executor(), std::move(job));
        if (!digest) co_return refuse(digest.error());
        watched->digest = std::move(*digest);
    }
    // Another open of the file may have started a watch meanwhile: one watch per file.
    mapped_backings.update(ino, [&](MappedBackings& all) {
        shared = share(all);
        if (!shared) all.push_back(watched);
    });
    co_return shared ? shared : watched;
}

void S3FilesystemBase::unwatch_failed_open(std::uint64_t ino, const std::shared_ptr<MappedBacking>& mapped) {
    if (!mapped) return;
    mapped_backings.update_existing(ino, [&](MappedBackings* watched) {
        if (!watched) return false;
        std::erase_if(*watched, [&](const std::shared_ptr<MappedBacking>& m) {
            if (m != mapped) return false;
            std::lock_guard lock(m->mu);
            // No mapping of that open exists; an earlier open's may.
            return --m->handles == 0 && !m->outlived;
        });
        return !watched->empty();
    });
}

MappedBackings S3FilesystemBase::mapped_backings_of(std::uint64_t ino) const {
    return mapped_backings.get(ino).value_or(MappedBackings{});
}

asio::awaitable<std::optional<File>> S3FilesystemBase::maybe_passthrough_file(ReadWriteMode mode,
                                                                             metablock::Lookup lookup,
                                                                             OpenFlags flags) {
    if (passthrough_unavailable.load()) co_return std::nullopt;
    if (!std::holds_alternative<ReadWriteMode::Read>(mode.v)) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (not read mode)");
        co_return std::nullopt;
    }
    if ((flags.bits & O_ACCMODE) != 0) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (open can write)");
        co_return std::nullopt;
    }
    if (!object_cache) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (no object_cache configured)");
        co_return std::nullopt;
    }
    if (!lookup.location) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (no s3_location \u2014 synthetic?)");
        co_return std::nullopt;
    }
    const auto full_key = lookup.location->full_key().as_str();
    auto id = object_id_of(lookup);
    if (!id) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (lookup has no etag)", {{"key", full_key}});
        co_return std::nullopt;
    }
    const auto ino = lookup.ino();

    // Passthrough opens of an inode share its backing file, but only for the version it holds.
    std::shared_ptr<const File> reuse;
    bool other_version = false;
    std::uint32_t cached = 0;
    io_modes.update_existing(ino, [&](IoMode* m) {
        if (!m) return true;
        cached = m->cached;
        if (m->passthrough > 0 && m->backing) {
            if (m->backing_version == id) reuse = m->backing;
            else other_version = true;
        }
        return true;
    });
    if (reuse) {
        if (auto dup = reuse->duplicate()) {
            ORVEK_DEBUG(kTarget, "passthrough-probe: reusing the inode's backing file", {{"ino", ino}});
            co_return std::move(*dup);
        } else {
            ORVEK_WARN(kTarget, "backing file clone failed", {{"ino", ino}, {"e", Display{dup.error().message()}}});
        }
    }
    if (other_version) {
        // The kernel keeps one backing file per inode while passthrough opens exist: this open
        // is served beside them (see open).
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (the inode's backing file is another version)", {{"ino", ino}});
        co_return std::nullopt;
    }
    if (cached > 0) {
        ORVEK_DEBUG(kTarget, "passthrough-probe: skip (inode has cached handles)", {{"ino", ino}});
        co_return std::nullopt;
    }
    auto file = co_await open_validated_local(lookup, *id);
    if (file) {
        if (auto kept = file->duplicate()) {
            auto backing = std::make_shared<const File>(std::move(*kept));
            io_modes.update(ino, [&](IoMode& m) {
                m.backing = std::move(backing);
                m.backing_version = id;
            });
        } else {
            ORVEK_WARN(kTarget, "passthrough declined: cannot retain a backing descriptor",
                       {{"ino", ino}, {"e", Display{kept.error().message()}}});
            file.reset();
        }
    }
    ORVEK_DEBUG(kTarget, "passthrough-probe: cache.open_local", {{"key", full_key}, {"hit", file.has_value()}});
    co_return file;
}

asio::awaitable<std::expected<SharedBackingId, lodex::IoError>> S3FilesystemBase::attach_or_register_backing(
    std::uint64_t ino, std::uint64_t fh, RegisterBacking register_backing) {
    auto op_lock = co_await inode_op_locks.lock(ino);
    auto entry = co_await passthrough_handles.get(fh);
    std::optional<ObjectId> version = entry ? entry->version : std::nullopt;
    SharedBackingId id;
    io_modes.update_existing(ino, [&](IoMode* m) {
        if (m && m->backing_id && m->backing_id_version == version) id = m->backing_id;
        return true;
    });
    if (!id) {
        auto registered = register_backing();
        if (!registered) co_return std::unexpected(std::move(registered.error()));
        id = std::move(*registered);
        bool recorded = false;
        io_modes.update_existing(ino, [&](IoMode* m) {
            if (m && m->passthrough > 0) {
                m->backing_id = id;
                m->backing_id_version = version;
                recorded = true;
            }
            return true;
        });
        if (!recorded)
            ORVEK_WARN(kTarget, "not recording a backing id for an inode with no passthrough handle", {{"ino", ino}});
    }
    auto attached = std::make_shared<PassthroughEntry>(entry ? *entry : PassthroughEntry{std::move(version), nullptr});
    attached->backing_id = id;
    co_await passthrough_handles.insert(fh, std::move(attached));
    co_return id;
}

asio::awaitable<bool> S3FilesystemBase::demote_passthrough_open(std::uint64_t ino, std::uint64_t fh) {
    passthrough_unavailable.store(true);
    auto op_lock = co_await inode_op_locks.lock(ino);
    bool registered = false;
    io_modes.update_existing(ino, [&](IoMode* m) {
        registered = m && m->backing_id;
        return true;
    });
    if (registered) co_return false;
    co_await passthrough_handles.remove(fh);
    io_modes.update_existing(ino, [](IoMode* m) {
        if (!m) return true;
        if (m->passthrough > 0) --m->passthrough;
        ++m->cached;
        if (m->passthrough == 0) {
            m->backing.reset();
            m->backing_version.reset();
        }
        return true;
    });
    co_return true;
}

std::optional<std::pair<File, std::optional<ObjectId>>> S3FilesystemBase::backing_beside_passthrough(
    std::uint64_t ino) {
    std::shared_ptr<const File> backing;
    std::optional<ObjectId> version;
    io_modes.update_existing(ino, [&](IoMode* m) {
        if (m && m->passthrough > 0 && m->backing) {
            backing = m->backing;
            version = m->backing_version;
        }
        return true;
    });
    if (!backing) return std::nullopt;
    auto dup = backing->duplicate();
    if (!dup) {
        ORVEK_WARN(kTarget, "backing file clone failed", {{"ino", ino}, {"e", Display{dup.error().message()}}});
        return std::nullopt;
    }
    return std::pair(std::move(*dup), std::move(version));
}

asio::awaitable<void> S3FilesystemBase::count_down_io_mode(std::uint64_t ino, std::uint64_t fh) {
    auto removed = co_await passthrough_handles.remove(fh);
    const bool was_passthrough = removed != nullptr;
    io_modes.update_existing(ino, [was_passthrough](IoMode* m) {
        if (!m) return true;
        if (was_passthrough) {
            if (m->passthrough > 0) --m->passthrough;
        } else if (m->cached > 0) {
            --m->cached;
        }
        if (m->passthrough == 0) {
            m->backing_id.reset();
            m->backing_id_version.reset();
            m->backing.reset();
            m->backing_version.reset();
        }
        return m->passthrough > 0 || m->cached > 0;
    });
    if (removed && removed->may_write_backing && removed->version && object_cache) {
        // Opens that still hold the backing file keep what they see; no later open reads this copy.
        auto evicted = co_await object_cache->evict(*removed->version);
        if (!evicted)
            ORVEK_WARN(kTarget, "cannot drop a cached copy that a writable mapping may have changed",
                       {{"ino", ino}, {"e", Display{orvek_base::chain_string(evicted.error())}}});
    }
}

}  // namespace orvek_fs::fs
