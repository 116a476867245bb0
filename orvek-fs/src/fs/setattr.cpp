// Attribute changes, under the inode's operation lock. Mode, owner and times go to the inode
// layer; a size change is made where the file's content lives (a writer's staging file, a
// read-write handle that becomes the writer, or the store).

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/fs_util.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using detail::kTarget;

namespace {

template <typename T>
std::string optional_text(const std::optional<T>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}
std::string optional_time(const std::optional<metablock::UtcDateTime>& t) {
    return t ? fmt::format("Some({})", t->to_rfc3339()) : std::string("None");
}

}  // namespace

FsTask<Attr> S3Filesystem::setattr(std::uint64_t ino, std::optional<metablock::UtcDateTime> atime,
                                   std::optional<metablock::UtcDateTime> mtime, std::optional<std::uint64_t> size,
                                   std::optional<std::uint32_t> flags, std::optional<std::uint32_t> mode,
                                   std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid,
                                   std::optional<std::uint64_t> fh, std::stop_token interrupt,
                                   std::optional<Changer> changer) {
    ORVEK_DEBUG(kTarget, fmt::format("fs:setattr with ino {} flags {} atime {} mtime {} size {} mode {} uid {} gid {}",
                                     ino, optional_text(flags), optional_time(atime), optional_time(mtime),
                                     optional_text(size), optional_text(mode), optional_text(uid), optional_text(gid)));
    if (annotation_ns::is_annotation_ino(ino)) co_return co_await annotation_getattr(ino);
    if (auto r = reject_if_synthetic({ino}); !r) co_return std::unexpected(std::move(r.error()));
    // A change that names nothing comes of a chown that names neither owner nor group: the
    // kernel sends it without the kill flag every other chown carries. It sends the same ahead of
    // a space allocation or a copy into a file it takes privileges from, which takes the same
    // bits, but by a caller with CAP_FSETID into a set-id file with a capability attribute.
    const bool unnamed_chown = !(atime || mtime || size || mode || uid || gid);

    // The kernel names the rewrite handle of an agent file in an ftruncate: the new length is
    // the rewrite's, which its commit stores; the stored object stays as it is until then. A
    // truncate by path names no handle: while rewrites are open, what they store is the file.
    if (size && fh && is_preamble_write_fh(*fh)) {
        if (auto r = co_await preamble_resize(*fh, *size); !r) co_return std::unexpected(std::move(r.error()));
        size.reset();
    } else if (size && !fh && agent_preamble) {
        auto resized = co_await preamble_resize_open(ino, *size);
        if (!resized) co_return std::unexpected(std::move(resized.error()));
        if (*resized) size.reset();
    }

    std::optional<orvek_base::async::KeyedMutex::Guard> op_lock;
    std::optional<metablock::Lookup> resized;
    // A killed process's change is answered before it can go: every wait gives way.
    const auto interrupted = [] { return Error(EINTR, "interrupted while the inode was busy", orvek_base::log::Level::Debug); };
    if (size) {
        auto locked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
        if (!locked) co_return std::unexpected(interrupted());
        op_lock.emplace(std::move(locked->guard));
        const auto copy_kept = [ino](const Error& e) {
            ORVEK_WARN(kTarget, "the passthrough readers' copy keeps the length it had",
                       {{"ino", ino}, {"e", orvek_base::log::Display{e.to_string()}}});
        };
        // Set when the copy must be brought to the stored version, from what it started from.
        std::optional<std::optional<ObjectId>> bring_from;
        WriterSlotBackoff backoff;
        for (;;) {
            auto attempt = co_await resize_open_handles(ino, fh, *size);
            if (attempt && *attempt) {
                resized = std::move(*attempt);
                break;
            }
            if (attempt) {
                // No open handle holds the content: the store's object changes size, made from
                // the version the store held then, which the local copy may or may not hold.
                // A close's upload the cut starts from may take long: waited for here, where the
                // interrupt reaches, before anything is cut.
                if (auto settled = co_await detail::upload_settled(metablock, ino, interrupt); !settled)
                    co_return std::unexpected(std::move(settled.error()));
                std::optional<std::string> from_tag;
                auto truncated = co_await metablock->truncate_to(ino, *size, &from_tag);
                if (truncated) {
                    resized = std::move(*truncated);
                    std::optional<ObjectId> from;
                    if (from_tag && resized->location)
                        from = ObjectId(resized->location->full_key().as_str(),
                                        orvek_client::object_client::ETag::from_str(*from_tag));
                    // Passthrough readers read the file's local copy: it takes the new length too.
                    auto needs_bytes = co_await resize_backing(ino, from, *resized);
                    if (!needs_bytes) copy_kept(needs_bytes.error());
                    else if (*needs_bytes) bring_from = std::move(from);
                    break;
                }
                // Another handle still holds the file as its writer: one whose close has
                // returned is released a moment later, and the size change waits for that as
                // for any writer (never for the handle it came through).
                const auto writer = metablock->active_writer(ino);
                if (truncated.error().kind() != metablock::InodeError::Kind::InodeInvalidWriteStatus || !writer ||
                    writer == fh)
                    co_return std::unexpected(Error::from(truncated.error()));
            } else if (attempt.error().to_errno() != EBUSY) {
                co_return std::unexpected(std::move(attempt.error()));
            }
            // Another handle holds the writer slot; its release needs this inode's operation
            // lock, so give the lock up while waiting for it (EBUSY once nothing frees it).
            op_lock.reset();
            if (auto waited = co_await wait_for_writer_open_or_close(ino, backoff, interrupt); !waited)
                co_return std::unexpected(std::move(waited.error()));
            auto relocked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
            if (!relocked) co_return std::unexpected(interrupted());
            op_lock.emplace(std::move(relocked->guard));
        }
        if (bring_from) {
            // The copy holds another version than the one cut or extended: the new one comes from
            // the store without the inode's lock, and a kill ends the download. The size change
            // is made all the same; a copy not brought keeps what it held, and the next open
            // brings it.
            op_lock.reset();
            auto downloaded = co_await download_for_copy(*resized, interrupt);
            if (!downloaded && downloaded.error().to_errno() != EINTR) copy_kept(downloaded.error());
            if (downloaded && *downloaded) {
                if (auto relocked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt))
                    op_lock.emplace(std::move(relocked->guard));
            }
            // A change of the file meanwhile: the copy is never brought back to an older version.
            if (op_lock && orvek_client::object_client::same_optional_tag(metablock->cached_etag(ino), resized->stat().etag)) {
                if (auto brought = co_await resize_backing(ino, std::move(*bring_from), *resized, std::move(*downloaded));
                    !brought)
                    copy_kept(brought.error());
            }
        }
    }
    std::optional<metablock::Lookup> result;
    // A truncation or a change of owner takes privileges too (privileges.cpp), and a chown that
    // would take them from a caller who may not change the mode is refused; what a given mode
    // says stands.
    Forfeit forfeit;
    const bool forfeits = changer && (size || uid || gid || unnamed_chown);
    if (atime || mtime || mode || uid || gid || forfeits) {
        // Under the inode's operation lock, as every change of the object's metadata: a close
        // uploads the attributes the file has as it starts, and holds the lock until it ends.
        if (!op_lock) {
            auto locked = co_await detail::unless_interrupted(inode_op_locks.lock(ino), interrupt);
            if (!locked) co_return std::unexpected(interrupted());
            op_lock.emplace(std::move(locked->guard));
        }
        if (forfeits) {
            auto by = *changer;
            if (unnamed_chown && drops_setid_bits()) by.kill_setid = true;
            forfeit = forfeit_of(ino, by,
                                 size ? ChangeOf::content : unnamed_chown ? ChangeOf::nothing_named : ChangeOf::owner);
            if (forfeit.refused)
                co_return std::unexpected(
                    Error(EPERM, "a chown that takes set-id bits is the file owner's or needs CAP_FOWNER",
                          orvek_base::log::Level::Debug));
            if (!mode) mode = forfeit.mode;
            forfeit.mode.reset();
        }
    }
    if (atime || mtime || mode || uid || gid) {
        auto changed = co_await metablock->setattr(ino, atime, mtime, mode, uid, gid);
        if (!changed) co_return std::unexpected(Error::from(changed.error()));
        result = std::move(*changed);
    } else if (resized) {
        result = std::move(resized);
    } else {
        auto current = co_await metablock->getattr(ino, false);
        if (!current) co_return std::unexpected(Error::from(current.error()));
        result = std::move(*current);
    }
    if (forfeit.any()) {
        if (auto applied = co_await apply_forfeit(ino, forfeit); !applied)
            co_return std::unexpected(std::move(applied.error()));
    }
    Attr attr{result->validity(), make_attr(result->information)};
    // The size a getattr reports while the file is rewritten.
    co_await apply_preamble_write_size(ino, attr.attr);
    co_return attr;
}

}  // namespace orvek_fs::fs
