/*
 * Implements the shared inode record: its checksum, its locked access, its cloning under a new
 * key, and its conversion to lookup results and log text. An Inode is a handle on a shared
 * InodeInner, whose number, parent, key and checksum are read without the lock here, while its
 * state is reached through guards that carry the lock with them. The constructor derives the
 * checksum from number, prefix and key, and the verify methods recompute it to detect a record
 * that no longer matches. A rename does not edit the key in place but builds a second record with
 * the same number.
 */
#include "orvek_fs/superblock/inode.hpp"

#include <array>

#include "orvek_base/checksums.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock::inode {

namespace {
// The root's attributes never expire in practice: 73,000 days.
constexpr Duration kRootValidity = std::chrono::seconds(6'307'200'000);

// The cast gives nanosecond precision whatever tick the wall clock uses.
metablock::UtcDateTime now_utc() {
    return metablock::UtcDateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(orvek_base::wall_now()));
}
}  // namespace

// The switch has no default, so compilers that check enum switches can point out a new enumerator.
// The final return serves values outside the enum.
std::string_view as_str(WriteStatus status) noexcept {
    switch (status) {
        case WriteStatus::LocalUnopened: return "LocalUnopened";
        case WriteStatus::LocalOpenForWriting: return "LocalOpenForWriting";
        case WriteStatus::Remote: return "Remote";
        case WriteStatus::PendingRename: return "PendingRename";
    }
    return "Unknown";
}

std::string_view as_str(AwaitedVersion::Awaits awaits) noexcept {
    switch (awaits) {
        case AwaitedVersion::Awaits::copy_answer: return "copy_answer";
        case AwaitedVersion::Awaits::resize: return "resize";
        case AwaitedVersion::Awaits::own_untold: return "own_untold";
        case AwaitedVersion::Awaits::copy_untold: return "copy_untold";
        case AwaitedVersion::Awaits::nothing: return "nothing";
    }
    return "unknown";
}

InodeKindData InodeKindData::default_for(InodeKind kind) {
    switch (kind) {
        case InodeKind::File: return {File{}};
        case InodeKind::Directory: return {Directory{}};
        case InodeKind::Symlink: return {Symlink{}};
        case InodeKind::Fifo: return {Fifo{}};
        case InodeKind::Socket: return {Socket{}};
    }
    // Reached only for a value outside the enum; such a value is treated as a plain file.
    return {File{}};
}

Inode::Inode(std::uint64_t ino, std::uint64_t parent, ValidKey key, const s3::Prefix& prefix, InodeState state) {
    // Computed before the next line moves key away; afterwards key could no longer be read.
    const std::uint32_t sum = compute_checksum(ino, prefix.as_str(), key.as_str());
    inner_ = std::make_shared<InodeInner>(ino, parent, std::move(key), sum, std::move(state));
}

// The root has number 1 and is its own parent, so a walk up the parents must stop at 1 and not
// wait for a missing parent.
Inode Inode::new_root(const s3::Prefix& prefix, metablock::UtcDateTime mount_time) {
    InodeState state(InodeStat::for_directory(mount_time, kRootValidity), InodeKind::Directory, WriteStatus::Remote);
    return Inode(1, 1, ValidKey::root(), prefix, std::move(state));
}

// Gives shared access to the state. The returned guard holds both the lock and a reference to the
// record, so the record outlives the lock even if the caller drops its Inode.
Result<InodeLockedForReading> Inode::get_inode_state() const {
    std::shared_lock lk(inner_->sync_);
    // Checked under the lock, so the flag cannot change between the test and the caller's use of
    // the guard. Only directories carry it; other kinds pass.
    if (auto* d = inner_->state_.kind_data.directory(); d && d->deleted)
        return std::unexpected(InodeError::inode_does_not_exist(ino()));
    return InodeLockedForReading(inner_, std::move(lk), &inner_->state_, ino());
}

// The exclusive counterpart of get_inode_state, with the same refusal of deleted directories. The
// lock is not recursive, so a thread must not call this while it holds a guard on the same inode.
Result<InodeLockedForWriting> Inode::get_mut_inode_state() const {
    std::unique_lock lk(inner_->sync_);
    if (auto* d = inner_->state_.kind_data.directory(); d && d->deleted)
        return std::unexpected(InodeError::inode_does_not_exist(ino()));
    return InodeLockedForWriting(inner_, std::move(lk), &inner_->state_, ino());
}

// For callers that must reach the state even when the directory is already marked deleted. They
// have to check the flag themselves if it matters.
InodeLockedForWriting Inode::get_mut_inode_state_no_check() const {
    std::unique_lock lk(inner_->sync_);
    return InodeLockedForWriting(inner_, std::move(lk), &inner_->state_, ino());
}

// Runs one CRC32C over number, prefix and key in that order, each call continuing from the
// previous result. The order is part of the value: changing it makes the checksums differ.
std::uint32_t Inode::compute_checksum(std::uint64_t ino, std::string_view prefix, std::string_view key) noexcept {
    std::array<std::uint8_t, 8> num{};
    // Writes the number most significant byte first, so the result does not depend on the host's
    // byte order. For ino 258 the last two bytes are 1 and 2 and the other six are 0.
    for (int i = 0; i < 8; ++i) num[i] = static_cast<std::uint8_t>(ino >> (56 - 8 * i));
    using orvek_base::checksums::as_span;
    std::uint32_t crc = orvek_base::checksums::crc32c_update(0, num);
    crc = orvek_base::checksums::crc32c_update(crc, as_span(prefix));
    return orvek_base::checksums::crc32c_update(crc, as_span(key));
}

// The checksum shows that number and key still belong together under this prefix; the second test
// catches an intact record that is filed under the wrong number.
Result<void> Inode::verify_inode(std::uint64_t expected_ino, const s3::Prefix& prefix) const {
    if (compute_checksum(ino(), prefix.as_str(), key()) != checksum() || ino() != expected_ino)
        return std::unexpected(InodeError::with_info(InodeError::Kind::CorruptedMetadata, err()));
    return {};
}

// The parent is not covered by the checksum, so it is compared on its own, along with the name the
// caller looked up.
Result<void> Inode::verify_child(std::uint64_t expected_parent, std::string_view child_name,
                                 const s3::Prefix& prefix) const {
    if (compute_checksum(ino(), prefix.as_str(), key()) != checksum() || parent() != expected_parent ||
        name() != child_name)
        return std::unexpected(InodeError::with_info(InodeError::Kind::CorruptedMetadata, err()));
    return {};
}

InodeErrorInfo Inode::err() const { return InodeErrorInfo{ino(), key(), std::nullopt}; }

Result<Inode> Inode::try_clone_with_new_key(ValidKey new_key, const s3::Prefix& prefix, Duration ttl,
                                            std::uint64_t new_parent) const {
    return clone_with_new_key(std::move(new_key), prefix, ttl, new_parent, false);
}

Result<Inode> Inode::try_clone_with_new_key_preserving_write_status(ValidKey new_key, const s3::Prefix& prefix,
                                                                    Duration ttl, std::uint64_t new_parent) const {
    return clone_with_new_key(std::move(new_key), prefix, ttl, new_parent, true);
}

// Builds a separate record with the same number under a new key and parent. Holders of the old
// Inode keep the old record and its lock, so the caller has to put the new one in its place. Only
// the stat fields copied below, the kind data and, on request, the write status carry over.
Result<Inode> Inode::clone_with_new_key(ValidKey new_key, const s3::Prefix& prefix, Duration ttl,
                                        std::uint64_t new_parent, bool keep_write_status) const {
    // Tested before any lock is taken, as the key alone tells a directory.
    if (is_dir_key()) {
        ORVEK_DEBUG(kTarget, "Cannot re-create an inode of kind != InodeKind::File");
        return std::unexpected(InodeError::with_info(InodeError::Kind::IsDirectory, err()));
    }
    auto old = get_inode_state();
    if (!old) return std::unexpected(std::move(old.error()));
    // Refers into the locked state, so it must not be used after old->unlock() below.
    const InodeStat& o = (*old)->stat;
    InodeStat s;
    s.mode = o.mode;
    s.uid = o.uid;
    s.gid = o.gid;
    s.mode_explicit = o.mode_explicit;
    s.mtime = o.mtime;
    s.atime = o.atime;
    s.size = o.size;
    s.etag = o.etag;
    s.xattrs = o.xattrs;
    // The object moves with its content type.
    s.content_type = o.content_type;
    s.content_type_known = o.content_type_known;
    // From here on the values are fresh: the change time is now, and validity is counted from the
    // new ttl instead of being inherited.
    s.ctime = now_utc();
    s.update_validity(ttl);
    s.is_readable = true;
    s.overlay_extra = 0;

    // With keep_write_status a LocalOpenForWriting inode stays so; without it the clone becomes
    // Remote.
    InodeState state(std::move(s), InodeKind::File, keep_write_status ? (*old)->write_status : WriteStatus::Remote);
    // Replaces the File data set by the constructor above, so a symlink keeps its kind and target.
    state.kind_data = (*old)->kind_data;
    // The copies are complete, so the old record need not stay locked while the new one is built.
    old->unlock();
    // The constructor computes a new checksum from the same number and the new key, which
    // verify_inode will then accept.
    return Inode(ino(), new_parent, std::move(new_key), prefix, std::move(state));
}

std::string Inode::debug_string() const {
    // A default or moved-from Inode has no record, and the accessors below would read through a
    // null pointer.
    if (!inner_) return "Inode { no record }";
    return fmt::format("Inode {{ ino: {}, parent: {}, valid_key: {}, checksum: {} }}", ino(), parent(),
                       orvek_base::text::quote(key()), checksum());
}

// Uses the kind from the lookup if there is one and otherwise reads the kind recorded in the
// inode. That read takes the inode's shared lock, so a caller must not hold the same inode's write
// guard when kind is empty.
InodeKind LookedUpInode::resolved_kind() const {
    std::optional<InodeKind> recorded;
    if (!kind && inode) {
        // A deleted directory yields an error here; recorded then stays empty and the key is what
        // remains to go by.
        if (auto st = inode.get_inode_state()) recorded = (*st)->kind_data.kind();
    }
    return metablock::lookup::looked_up_kind(kind, recorded, inode.key());
}

metablock::InodeInformation LookedUpInode::information() const {
    return metablock::InodeInformation(inode.ino(), stat, resolved_kind());
}

metablock::Lookup LookedUpInode::to_lookup() const {
    return metablock::Lookup(information(), metablock::S3Location(path, inode.valid_key()));
}

// Same result as to_lookup, but the stat is moved out and not copied, so the object's stat should
// not be read afterwards.
metablock::Lookup LookedUpInode::into_lookup() && {
    const InodeKind k = resolved_kind();
    return metablock::Lookup(metablock::InodeInformation(inode.ino(), std::move(stat), k),
                             metablock::S3Location(path, inode.valid_key()));
}

}  // namespace orvek_fs::superblock::inode

namespace {
// Writes maps and sets alike: an element with a first member becomes a quoted name, a colon and
// its value, and other elements are formatted as they are. An empty container gives {}.
std::string quoted_set(const auto& names) {
    std::string out = "{";
    bool first = true;
    for (const auto& n : names) {
        if (!first) out += ", ";
        first = false;
        if constexpr (requires { n.first; }) {
            out += orvek_base::text::quote(n.first);
            out += ": ";
            // Chosen at compile time, so values such as Inode print through debug_string and the
            // others need an fmt formatter.
            if constexpr (requires { n.second.debug_string(); }) out += n.second.debug_string();
            else out += fmt::format("{}", n.second);
        } else {
            out += fmt::format("{}", n);
        }
    }
    return out + "}";
}
}  // namespace

// Takes no lock, so data that belongs to a live inode should be formatted while its guard is held.
fmt::format_context::iterator fmt::formatter<orvek_fs::superblock::inode::InodeKindData>::format(
    const orvek_fs::superblock::inode::InodeKindData& d, fmt::format_context& ctx) const {
    using D = orvek_fs::superblock::inode::InodeKindData;
    std::string s;
    if (auto* dir = std::get_if<D::Directory>(&d.v)) {
        s = fmt::format(
            "Directory {{ children: {}, writing_children: {}, unlinked_open: {}, deleted: {}, generation: {} }}",
            quoted_set(dir->children), quoted_set(dir->writing_children), quoted_set(dir->unlinked_open),
            dir->deleted, dir->generation);
    } else if (auto* l = std::get_if<D::Symlink>(&d.v)) {
        s = "Symlink { target: " + orvek_base::text::quote(l->target) + " }";
    } else if (std::holds_alternative<D::File>(d.v)) {
        s = "File";
    } else if (std::holds_alternative<D::Fifo>(d.v)) {
        s = "Fifo";
    } else {
        s = "Socket";
    }
    // The text is built in full first, so width and alignment in the format string apply to the
    // whole and not to single parts.
    return fmt::formatter<std::string_view>::format(s, ctx);
}

fmt::format_context::iterator fmt::formatter<orvek_fs::superblock::inode::InodeState>::format(
    const orvek_fs::superblock::inode::InodeState& st, fmt::format_context& ctx) const {
    return fmt::format_to(
        ctx.out(),
        "InodeState {{ stat: {}, write_status: {}, kind_data: {}, pending_upload_hook: {}, is_orphaned: {}, "
        "superseded: {}, awaits: {} }}",
        st.stat, st.write_status, st.kind_data,
        orvek_base::text::optional_form(st.pending_upload_hook, [](const auto& h) { return h.debug_string(); }),
        st.is_orphaned, st.superseded, orvek_fs::superblock::inode::as_str(st.awaited.awaits()));
}

// Prints kind as the lookup gave it and does not call resolved_kind, so logging a result takes no
// inode lock here.
fmt::format_context::iterator fmt::formatter<orvek_fs::superblock::inode::LookedUpInode>::format(
    const orvek_fs::superblock::inode::LookedUpInode& l, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "LookedUpInode {{ inode: {}, stat: {}, path: {}, write_status: {}, kind: {} }}",
                          l.inode, l.stat, l.path ? fmt::format("{}", *l.path) : std::string(orvek_base::text::kAbsent), l.write_status,
                          orvek_base::text::optional_form(l.kind, [](auto k) { return fmt::format("{}", k); }));
}
