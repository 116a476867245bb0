// Creation of files, directories, symbolic links, FIFOs and sockets, and reading links.

#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace oc = orvek_client::object_client;
using orvek_base::log::Display;

namespace {


// The body of every marker, link and special-file object.
orvek_base::Bytes zero_byte() { return orvek_base::Bytes::from_static(std::string_view("\0", 1)); }

// Without an owner the map stays as it is. With one, the owner's keys replace entries of the same
// name, so callers add it after their own metadata.
void add_owner(oc::Metadata& m, const std::optional<metablock::Owner>& owner) {
    if (!owner) return;
    for (auto& [k, v] : owner->metadata()) m.insert_or_assign(k, v);
}

// Steps common to every creation: the name must be valid, its key must fit the store, and
// the name must not exist yet.
Task<void> check_new_name(std::shared_ptr<SuperblockInner> inner, std::uint64_t parent, std::string name,
                          InodeKind kind) {
    // Order matters here: the name and key length are checked in memory first, so a bad name fails
    // before any lookup is awaited.
    auto valid = metablock::ValidName::parse_os_str(name);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    {
        // The key is built for its error alone and thrown away; put_node_object or
        // create_inode_locked works from the name again later. The block lets go of the parent
        // before the wait below.
        auto dir = inner->get(parent);
        if (!dir) co_return std::unexpected(std::move(dir.error()));
        if (auto key = inner->new_child_key(*dir, *valid, kind); !key) co_return std::unexpected(std::move(key.error()));
    }
    // A found name is the failure here, and of the errors FileDoesNotExist alone lets the creation
    // go on; others are passed up, since they leave open whether the name is free. The answer can
    // be outdated by the time the caller acts on it, which is why lock_parent_for_insert looks at
    // the children once more.
    auto found = co_await inner->lookup_by_name(parent, name, inner->cache_config().serve_lookup_from_cache);
    if (found) co_return std::unexpected(inode_error(InodeError::Kind::FileAlreadyExists, found->inode));
    if (found.error().kind() != InodeError::Kind::FileDoesNotExist) co_return std::unexpected(std::move(found.error()));
    co_return Result<void>{};
}

// Writes the object of a directory marker, link or special file under `parent`; answers its
// full key. Nothing in memory changes.
Task<std::string> put_node_object(std::shared_ptr<SuperblockInner> inner, Inode parent, std::string name,
                                  InodeKind key_kind, oc::Metadata metadata, std::string context) {
    // The parse result is used unchecked, so the name must have passed check_new_name before this
    // call.
    auto key = inner->new_child_key(parent, *metablock::ValidName::parse_str(name), key_kind);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // An owned copy, since the key is needed both in the request and afterwards, in the error or
    // the answer.
    std::string full_key = key->full_key(inner->prefix()).as_str();
    auto put = co_await inner->client->put_object_single(
        inner->bucket(), full_key, oc::PutObjectSingleParams().with_object_metadata(std::move(metadata)), zero_byte());
    if (!put) co_return std::unexpected(InodeError::client_error(put.error(), std::move(context), inner->bucket(), full_key));
    co_return full_key;
}

// Takes the parent's state for writing and checks it can take `name`.
Result<InodeLockedForWriting> lock_parent_for_insert(const Inode& parent, std::string_view name) {
    // The lock is handed to the caller, who must hold it until the child is inserted: the check of
    // the children below is good just for that long.
    auto pst = parent.get_mut_inode_state();
    if (!pst) return std::unexpected(std::move(pst.error()));
    auto* dir = (**pst).kind_data.directory();
    if (!dir) return std::unexpected(inode_error(InodeError::Kind::NotADirectory, parent));
    // Another creation may have put this name in while the caller waited on the lookup or the
    // store.
    if (auto it = dir->children.find(name); it != dir->children.end())
        return std::unexpected(inode_error(InodeError::Kind::FileAlreadyExists, it->second));
    return std::move(*pst);
}

}  // namespace

// Builds the key a child of `parent` would have and refuses it when prefix and key together pass
// kMaxKeyLen bytes; a sum of exactly kMaxKeyLen is accepted.
Result<metablock::ValidKey> SuperblockInner::new_child_key(const Inode& parent, const ValidName& name,
                                                          InodeKind kind) const {
    // Keys come in two forms, directory and file. Links, FIFOs and sockets take the file form, so
    // check_new_name with Symlink and put_node_object with File arrive at the same key.
    auto key = parent.valid_key().new_child(name, kind == InodeKind::Directory ? InodeKind::Directory : InodeKind::File);
    if (!key) return std::unexpected(inode_error(InodeError::Kind::NotADirectory, parent));
    if (prefix().as_str().size() + key->as_str().size() > kMaxKeyLen)
        return std::unexpected(InodeError::name_too_long(key->full_key(prefix()).as_str()));
    return std::move(*key);
}

// Creates a directory or a file by two different routes. A directory's marker is stored first and
// the inode then made as Remote; any other kind is made in memory alone as LocalUnopened, with no
// object until something is uploaded.
Task<Lookup> Superblock::create_owned(std::uint64_t dir, std::string name, InodeKind kind, std::uint32_t mode,
                                      std::optional<metablock::Owner> owner) {
    // The coroutine's own share of the state, which keeps it alive across the waits below.
    auto inner = inner_;
    ORVEK_TRACE(kTarget, "create",
                {{"parent", dir},
                 {"name", std::string_view(name)},
                 {"mode", Display{fmt::format("{:#o}", mode)}},
                 {"owner", Display{orvek_base::text::optional_form(owner, [](const auto& o) { return fmt::format("{}", o); })}}});
    if (auto c = co_await check_new_name(inner, dir, name, kind); !c) co_return std::unexpected(std::move(c.error()));
    // Nothing lies under a name known absent: a new directory is known empty for as long.
    const auto absent_until = orvek_base::mono_now() + inner->absence_validity(dir, name);
    // Cannot fail: check_new_name has parsed this same name.
    const auto valid = *metablock::ValidName::parse_os_str(name);
    const auto& cfg = inner->cache_config();
    // Fetched after the wait, as the parent may have gone from memory during it.
    auto parent = inner->get(dir);
    if (!parent) co_return std::unexpected(std::move(parent.error()));

    std::optional<LookedUpInode> looked_up;
    // Declared outside the branch so that the guard lives on to the disarm near the end, after the
    // listing has been updated.
    std::optional<DirChangeGuard> change;
    if (kind == InodeKind::Directory) {
        // The mode is stored as octal digits without a prefix: 0755 becomes "755".
        oc::Metadata metadata{{std::string(metablock::stat::kModeKey), fmt::format("{:o}", mode)}};
        add_owner(metadata, owner);
        // Set up before the request, and still armed on each error return from here on, when the
        // store may or may not hold the marker.
        change.emplace(*inner, dir);
        auto put = co_await put_node_object(inner, *parent, name, InodeKind::Directory, std::move(metadata),
                                            "PutObjectSingle failed for directory marker");
        if (!put) co_return std::unexpected(std::move(put.error()));
        // Locked only once the upload has ended, so the parent's state is not held during a
        // request.
        auto pst = lock_parent_for_insert(*parent, name);
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        // Made now: its times are the mkdir's, as a local disk's are.
        InodeStat stat = InodeStat::for_directory(utc_now(), cfg.dir_ttl);
        stat.mode = mode;
        stat.set_owner(owner);
        // Takes a copy of the stat, which leaves the original to be moved into the answer below.
        InodeState state(stat, InodeKind::Directory, WriteStatus::Remote);
        state.kind_data.directory()->made_here = true;
        auto created = inner->create_inode_locked(*parent, **pst, valid, InodeKind::Directory, std::move(state), false);
        if (!created) co_return std::unexpected(std::move(created.error()));
        // Called while the parent's lock is still held, so the insertion and this change are seen
        // together.
        entries_changed(**pst);
        looked_up.emplace(*created, std::move(stat), inner->s3_path, WriteStatus::Remote, InodeKind::Directory);
    } else {
        // Nothing is awaited from here to the insertion, so no request can fail halfway and no
        // guard is needed.
        auto pst = lock_parent_for_insert(*parent, name);
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        InodeStat stat = InodeStat::for_file(0, utc_now(), std::nullopt, std::nullopt, std::nullopt, cfg.file_ttl);
        stat.mode = mode;
        stat.set_owner(owner);
        // Its first upload sets no type of its own.
        stat.content_type_known = true;
        // LocalUnopened tells the opens what to do: start_reading answers Empty, and
        // start_writing_on_inode gives the slot with no upload to wait for. The last argument is
        // true here and false for the kinds already stored.
        auto created = inner->create_inode_locked(*parent, **pst, valid, kind,
                                                  InodeState(std::move(stat), kind, WriteStatus::LocalUnopened), true);
        if (!created) co_return std::unexpected(std::move(created.error()));
        entries_changed(**pst);
        // The stat was moved into the inode, so the answer reads it back from there. The child is
        // locked after its parent, the same order finish_writing uses.
        auto cst = created->get_inode_state();
        if (!cst) co_return std::unexpected(std::move(cst.error()));
        looked_up.emplace(*created, (**cst).stat, inner->s3_path, WriteStatus::LocalUnopened, std::nullopt);
    }
    inner->remember(looked_up->inode);
    if (cfg.use_negative_cache) inner->negative_cache.remove(dir, name);
    // The new marker is part of the parent's listing.
    if (kind == InodeKind::Directory) {
        // The entry is recorded before the guard is disarmed; the other way round, a gap would be
        // left with neither in force.
        inner->record_dir_entry(looked_up->inode);
        change->disarm();
        // The emptiness is trusted no longer than the absence it rests on. If that ran to second
        // 10 and known_dirs would allow 12, the record ends at 10; if the upload lasted until 11,
        // none is made.
        if (absent_until > orvek_base::mono_now())
            inner->known_dirs.put(looked_up->inode.ino(), 0, {}, std::min(inner->known_dirs.until_from_now(), absent_until));
    }
    co_return std::move(*looked_up).into_lookup();
}

// Stores the link as a one-byte object with its target in the metadata, then adds the inode with
// the same target, so that readlink needs no request.
Task<Lookup> Superblock::symlink(std::uint64_t parent_ino, std::string name, std::string target) {
    auto inner = inner_;
    ORVEK_TRACE(kTarget, "symlink",
                {{"parent", parent_ino}, {"name", std::string_view(name)}, {"target", std::string_view(target)}});
    if (auto c = co_await check_new_name(inner, parent_ino, name, InodeKind::Symlink); !c)
        co_return std::unexpected(std::move(c.error()));
    const auto valid = *metablock::ValidName::parse_os_str(name);
    const auto& cfg = inner->cache_config();
    auto parent = inner->get(parent_ino);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    // The object carries the times the link shows: the store's own time of it has whole
    // seconds, or milliseconds in a listing, and a later mount would show that instead.
    InodeStat stat = InodeStat::for_symlink(target.size(), utc_now(), cfg.file_ttl);
    oc::Metadata metadata = stat.times_to_metadata();
    metadata.insert_or_assign(std::string(metablock::stat::kTypeKey), "symlink");
    metadata.insert_or_assign(std::string(metablock::stat::kSymlinkTargetKey), target);
    // The object's body says nothing of the link's length, so it is written out: the target
    // "../a/b" gives "6".
    metadata.insert_or_assign(std::string(metablock::stat::kSymlinkSizeKey), std::to_string(target.size()));
    DirChangeGuard change(*inner, parent_ino);
    auto put = co_await put_node_object(inner, *parent, name, InodeKind::File, std::move(metadata),
                                        "PutObjectSingle failed for symlink");
    if (!put) co_return std::unexpected(std::move(put.error()));

    std::optional<LookedUpInode> looked_up;
    {
        auto pst = lock_parent_for_insert(*parent, name);
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        // The stat was made before the upload; renewing its validity gives the link its full time
        // to live, while its times stay equal to those stored.
        stat.update_validity(cfg.file_ttl);
        InodeState state(stat, InodeKind::Symlink, WriteStatus::Remote);
        // Replaces the empty kind data with the target that readlink later answers.
        state.kind_data.v = InodeKindData::Symlink{target};
        auto created = inner->create_inode_locked(*parent, **pst, valid, InodeKind::Symlink, std::move(state), false);
        if (!created) co_return std::unexpected(std::move(created.error()));
        entries_changed(**pst);
        looked_up.emplace(*created, std::move(stat), inner->s3_path, WriteStatus::Remote, InodeKind::Symlink);
    }
    // The parent's lock ended with the block above. The guard is disarmed only after the listing
    // has the link.
    inner->record_dir_entry(looked_up->inode);
    change.disarm();
    inner->remember(looked_up->inode);
    // A remembered absence would hide the new link.
    if (cfg.use_negative_cache) inner->negative_cache.remove(parent_ino, name);
    co_return std::move(*looked_up).into_lookup();
}

// Stores a FIFO or socket as a one-byte object whose metadata tells its type, mode and owner, then
// adds it in memory as already Remote.
Task<Lookup> Superblock::mknod_special(std::uint64_t parent_ino, std::string name, InodeKind kind, std::uint32_t mode,
                                       std::optional<metablock::Owner> owner) {
    auto inner = inner_;
    std::string_view type;
    // Other kinds, device nodes or regular files among them, are refused before any lookup or
    // request. The type names are literals, so the view stays valid across the waits.
    if (kind == InodeKind::Fifo) type = "fifo";
    else if (kind == InodeKind::Socket) type = "socket";
    else co_return std::unexpected(InodeError::invalid_file_name(name));
    ORVEK_TRACE(kTarget, "mknod_special",
                {{"parent", parent_ino}, {"name", std::string_view(name)}, {"kind", Display{fmt::format("{}", kind)}}});
    if (auto c = co_await check_new_name(inner, parent_ino, name, kind); !c)
        co_return std::unexpected(std::move(c.error()));
    const auto valid = *metablock::ValidName::parse_os_str(name);
    const auto& cfg = inner->cache_config();
    auto parent = inner->get(parent_ino);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    InodeStat stat = InodeStat::for_special(mode, utc_now(), cfg.file_ttl);
    stat.set_owner(owner);
    // The mask drops the file type bits, which the type key replaces: a FIFO's mode 010644 is
    // stored as "644". Set-user-ID, set-group-ID and sticky bits stay.
    oc::Metadata metadata{{std::string(metablock::stat::kTypeKey), std::string(type)},
                          {std::string(metablock::stat::kModeKey), fmt::format("{:o}", mode & 07777)}};
    add_owner(metadata, owner);
    DirChangeGuard change(*inner, parent_ino);
    auto put = co_await put_node_object(inner, *parent, name, InodeKind::File, std::move(metadata),
                                        "PutObjectSingle failed for special file");
    if (!put) co_return std::unexpected(std::move(put.error()));

    std::optional<LookedUpInode> looked_up;
    {
        auto pst = lock_parent_for_insert(*parent, name);
        if (!pst) co_return std::unexpected(std::move(pst.error()));
        // The stat is copied here, as the lookup below moves it.
        auto created = inner->create_inode_locked(*parent, **pst, valid, kind, InodeState(stat, kind, WriteStatus::Remote),
                                                  false);
        if (!created) co_return std::unexpected(std::move(created.error()));
        entries_changed(**pst);
        looked_up.emplace(*created, std::move(stat), inner->s3_path, WriteStatus::Remote, kind);
    }
    if (cfg.use_negative_cache) inner->negative_cache.remove(parent_ino, name);
    inner->record_dir_entry(looked_up->inode);
    change.disarm();
    inner->remember(looked_up->inode);
    co_return std::move(*looked_up).into_lookup();
}

// Answers from the inode in memory without a request; an inode that is not a link gives
// NotASymlink.
Task<std::string> Superblock::readlink(std::uint64_t ino) {
    auto inode = inner_->get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    auto st = inode->get_inode_state();
    if (!st) co_return std::unexpected(std::move(st.error()));
    // The target is copied out while `st` still holds the inode's state.
    if (const auto* link = std::get_if<InodeKindData::Symlink>(&(**st).kind_data.v)) co_return link->target;
    co_return std::unexpected(inode_error(InodeError::Kind::NotASymlink, *inode));
}

}  // namespace orvek_fs::superblock
