// Lookup by name, the merge of store answers into the inode table, inode creation and
// attribute revalidation.

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client/etag_match.hpp"
#include "orvek_fs/superblock/readdir.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock {

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;
using orvek_base::log::Display;

namespace {


std::string answer_debug(const std::optional<Result<LookedUpInode>>& answer) {
    if (!answer) return "no lookup available from cache";
    if (*answer) return fmt::format("{}", **answer);
    return answer->error().debug_string();
}

// Fills a store object's attributes from its user metadata.
void populate_from_metadata(InodeStat& stat, const oc::Metadata& metadata) {
    stat.populate_xattrs_from_metadata(metadata);
    stat.populate_s3_user_attrs(metadata, std::nullopt);
    stat.populate_permissions_from_metadata(metadata);
    stat.populate_times_from_metadata(metadata);
}

bool same_version(const InodeStat& a, const InodeStat& b) { return a.etag && b.etag && oc::same_tag(*a.etag, *b.etag); }

using Take = inode::AwaitedVersion::Take;

// Replaces a child's attributes with the store's, asked at `remote.asked`; a link also takes the
// store's target. The content type of a version stays known when an answer that does not tell
// it names the same version, and so does how long the version is trusted: this mount's own
// versions for the metadata lifetime, what the store tells for less. True when a file took
// another version. A directory keeps the times its entries' changes through this mount
// gave it when they are later.
bool update_in_place(InodeState& child, const RemoteLookup& remote) {
    const bool same = same_version(child.stat, remote.stat);
    const bool moved = remote.kind == InodeKind::File && child.stat.etag && remote.stat.etag &&
                       (!same || child.stat.size != remote.stat.size);
    const bool keep_type = !remote.stat.content_type_known && child.stat.content_type_known && same;
    const auto trusted = child.stat.expiry;
    const bool keep_trust = same && child.stat.size == remote.stat.size && trusted.instant() > remote.stat.expiry.instant();
    auto type = std::move(child.stat.content_type);
    if (remote.kind == InodeKind::File) {
        const auto held = std::max(child.stat.size, child.kernel_size_above.value_or(0));
        child.kernel_size_above = held > remote.stat.size ? std::optional(held) : std::nullopt;
    }
    const InodeTimes held_times{child.stat.mtime, child.stat.ctime};
    child.stat = remote.stat;
    if (remote.kind == InodeKind::Directory) keep_later_dir_times(held_times, child.stat);
    child.awaited.taken(remote.asked);
    if (keep_type) {
        child.stat.content_type = std::move(type);
        child.stat.content_type_known = true;
    }
    if (keep_trust) child.stat.expiry = trusted;
    if (remote.symlink_target) {
        if (auto* link = std::get_if<InodeKindData::Symlink>(&child.kind_data.v)) link->target = *remote.symlink_target;
    }
    return moved;
}

// Whether a version found in the store is the one a copy of the record's version onto itself
// stored without the store naming it: the record's bytes, with the attributes the copy wrote.
bool carries_own_copy(const InodeState& st, const RemoteLookup& remote) {
    const InodeStat& held = st.stat;
    const InodeStat& found = remote.stat;
    return found.size == held.size && found.permissions_to_metadata() == held.permissions_to_metadata() &&
           found.times_to_metadata() == held.times_to_metadata() && found.xattrs_to_metadata() == held.xattrs_to_metadata();
}

// What the merge makes of a file version the store answered for a record: what the record
// awaits of the store decides (see the model at the top of fs/inode_copy.hpp). Only file
// answers are weighed; any other is taken as it is.
Take file_take(const InodeState& st, const RemoteLookup& remote) {
    if (remote.kind != InodeKind::File) return Take::in_place;
    return st.awaited.take({same_version(st.stat, remote.stat), remote.asked},
                           [&] { return carries_own_copy(st, remote); });
}

// A writer open on a version the store had (not on a file this mount made and never stored):
// what it writes is over that version.
bool writes_stored_version(const InodeState& st) {
    return st.write_status == WriteStatus::LocalOpenForWriting && st.kind_data.kind() == InodeKind::File &&
           st.stat.etag.has_value();
}

// Whether another client's version gives the name a new record: the kernel keeps one size and
// one page cache per inode, so the open handles keep theirs. A writer's record goes too: what it
// writes is over the version it started from, and its close keeps that aside.
bool takes_new_record(const InodeHandleMap& handles, const Inode& child, const InodeState& st,
                      const RemoteLookup& remote, Take take) {
    return take == Take::theirs && st.kind_data.kind() == InodeKind::File &&
           (!st.has_local_state() || writes_stored_version(st)) && st.stat.etag && remote.stat.etag &&
           handles.has_handles(child.ino());
}

InodeState state_from_remote(const RemoteLookup& remote) {
    InodeState state(remote.stat, remote.kind, WriteStatus::Remote);
    state.awaited.taken(remote.asked);
    if (remote.symlink_target) state.kind_data.v = InodeKindData::Symlink{*remote.symlink_target};
    return state;
}

using HeadProbe = oc::Result<oc::HeadObjectResult, oc::HeadObjectError>;
using PrefixProbe = oc::Result<oc::ListObjectsResult, oc::ListObjectsError>;
using DirectoryProbes = std::pair<HeadProbe, PrefixProbe>;

// Each runs as its own spawned task, so that no cancellation of the caller reaches the requests
// in flight.

// HEAD of a directory marker and a one-key listing under it, at once.
asio::awaitable<DirectoryProbes> probe_directory(oc::SharedObjectClient client, std::string bucket,
                                                 std::string dir_key) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto marker = client->head_object(bucket, dir_key, oc::HeadObjectParams{});
    auto prefix = client->list_objects(bucket, std::nullopt, "", 1, dir_key);
    auto both = std::move(marker) && std::move(prefix);
    auto [m, p] = co_await std::move(both);
    co_return DirectoryProbes(std::move(m), std::move(p));
}

// The file key's HEAD as well, all three at once.
asio::awaitable<std::pair<HeadProbe, DirectoryProbes>> probe_all(oc::SharedObjectClient client, std::string bucket,
                                                                 std::string file_key, std::string dir_key) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto file = client->head_object(bucket, file_key, oc::HeadObjectParams{});
    auto marker = client->head_object(bucket, dir_key, oc::HeadObjectParams{});
    auto prefix = client->list_objects(bucket, std::nullopt, "", 1, dir_key);
    auto all = std::move(file) && std::move(marker) && std::move(prefix);
    auto [f, m, p] = co_await std::move(all);
    co_return std::pair<HeadProbe, DirectoryProbes>(std::move(f), DirectoryProbes(std::move(m), std::move(p)));
}

bool made_here(const Inode& dir) {
    auto st = dir.get_inode_state();
    if (!st) return false;
    const auto* d = (*st)->kind_data.directory();
    return d && d->made_here;
}

// The attributes kept with the number of a record the kernel forgot, while they hold.
std::optional<RemoteLookup> forgotten_answer(const KeptNumbers& kept_numbers, std::uint64_t parent_ino,
                                             std::string_view name) {
    auto kept = kept_numbers.find(parent_ino, name);
    if (!kept || !kept->answer) return std::nullopt;
    auto remote = std::get<readdir::ReaddirEntry::Known>(kept->answer->v).remote;
    if (!remote.stat.is_valid()) return std::nullopt;
    return remote;
}

// How often a lookup asks the store while changes of this mount land in the directory.
constexpr int kLookupTries = 3;

}  // namespace

// ---- Lookup by name ----------------------------------------------------------------------------

Task<LookedUpInode> SuperblockInner::lookup_by_name(std::uint64_t parent_ino, std::string name_text,
                                                    bool allow_cache) {
    auto valid = ValidName::parse_os_str(name_text);
    if (!valid) co_return std::unexpected(std::move(valid.error()));
    const ValidName name = *valid;

    if (parent_ino == 1 && name.as_str() == readdir::kLostAndFoundName) {
        auto parent = get(parent_ino);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        co_return std::unexpected(InodeError::file_does_not_exist(name_text, parent->err()));
    }
    if (name_unlinked_while_open(parent_ino, name.as_str())) {
        auto parent = get(parent_ino);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        co_return std::unexpected(InodeError::file_does_not_exist(name_text, parent->err()));
    }

    std::optional<LookedUpInode> found;
    if (allow_cache) {
        auto cached = cache_lookup(parent_ino, name.as_str());
        if (cached) {
            if (!*cached) co_return std::unexpected(std::move(cached->error()));
            found = std::move(**cached);
        }
    }
    if (!found) found = local_pending_lookup(parent_ino, name.as_str());
    if (!found && allow_cache) {
        // A directory the mount knows answers for its names without a request, except for a
        // subdirectory a listing gave only as a common prefix: its mode and owner are on its
        // marker, which only the store can tell.
        auto known = known_name(parent_ino, name.as_str());
        if (known && known->entry && std::holds_alternative<readdir::ReaddirEntry::RemotePrefix>(known->entry->v))
            known.reset();
        // Nor for an object that a listing gave without metadata: its attributes are unknown.
        if (const auto* o = known && known->entry ? std::get_if<readdir::ReaddirEntry::RemoteObject>(&known->entry->v) : nullptr;
            o && !o->user_metadata)
            known.reset();
        if (known) {
            // An absence holds as long as the knowledge does: it is not remembered on its own.
            // Only a child left under the name (its attributes expired) has to go.
            if (!known->entry && !has_child(parent_ino, name.as_str())) {
                auto parent = get(parent_ino);
                if (!parent) co_return std::unexpected(std::move(parent.error()));
                co_return std::unexpected(InodeError::file_does_not_exist(name_text, parent->err()));
            }
            std::optional<RemoteLookup> remote;
            if (known->entry) {
                remote = readdir::remote_lookup_from_entry(*this, *known->entry, known->known_until);
                // An entry the store gave the listing is as old as the knowledge.
                if (!remote->asked) remote->asked = known->taken_at;
            }
            const auto executor = co_await asio::this_coro::executor;
            auto merged = update_from_remote(parent_ino, name, std::move(remote), true, executor);
            if (!merged) co_return std::unexpected(std::move(merged.error()));
            found = std::move(*merged);
        }
    }
    if (!found && allow_cache) {
        // A name whose record the kernel forgot while its attributes still held: they answer,
        // as the record would have.
        if (auto remote = forgotten_answer(kept_numbers, parent_ino, name.as_str())) {
            const auto executor = co_await asio::this_coro::executor;
            auto merged = update_from_remote(parent_ino, name, std::move(*remote), true, executor);
            if (!merged) co_return std::unexpected(std::move(merged.error()));
            found = std::move(*merged);
        }
    }
    if (!found) {
        // The store's answer is newer than what the mount knows of the directory: it is taken
        // into that knowledge (the knowledge keeps its own lifetime).
        // A change of this mount in the directory that lands while the store is asked (a file's
        // new version stored) can be newer than the store's answer: the store is asked again,
        // so that the answer never takes the place of what the mount has just made.
        std::optional<KnownDirs::Question> question;
        Result<std::optional<RemoteLookup>> remote;
        std::optional<std::uint64_t> question_generation;
        for (int tries = 1;; ++tries) {
            const auto generation = current_dir_generation(parent_ino);
            question_generation = generation;
            question.reset();
            if (generation) question = known_dirs.ask(parent_ino, *generation);
            const auto asked = orvek_base::mono_now();
            remote = co_await remote_lookup(parent_ino, name_text);
            if (!remote) co_return std::unexpected(std::move(remote.error()));
            if (*remote) (*remote)->asked = asked;
            if (tries >= kLookupTries || current_dir_generation(parent_ino) == generation) break;
        }
        if (question) {
            std::optional<readdir::ReaddirEntry> entry;
            if (*remote) entry = readdir::ReaddirEntry{readdir::ReaddirEntry::Known{name_text, **remote}};
            known_dirs.learn(parent_ino, *question, name.as_str(), std::move(entry));
        }
        const auto executor = co_await asio::this_coro::executor;
        auto merged = update_from_remote(parent_ino, name, std::move(*remote), true, executor, question_generation);
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        found = std::move(*merged);
    }
    if (auto v = found->inode.verify_child(parent_ino, name.as_str(), prefix()); !v)
        co_return std::unexpected(std::move(v.error()));
    co_return std::move(*found);
}

bool SuperblockInner::name_unlinked_while_open(std::uint64_t parent_ino, std::string_view name) const {
    auto parent = get(parent_ino);
    if (!parent) return false;
    std::uint64_t ino = 0;
    {
        auto st = parent->get_inode_state();
        if (!st) return false;
        const auto* dir = (*st)->kind_data.directory();
        if (!dir) return false;
        auto it = dir->unlinked_open.find(name);
        if (it == dir->unlinked_open.end()) return false;
        ino = it->second;
    }
    auto child = get(ino);
    if (!child) return false;
    auto st = child->get_inode_state();
    return st && (*st)->is_orphaned;
}

std::optional<Result<LookedUpInode>> SuperblockInner::cache_lookup(std::uint64_t parent_ino,
                                                                   std::string_view name) const {
    auto parent = get(parent_ino);
    if (!parent) return std::nullopt;
    std::optional<Result<LookedUpInode>> answer;
    bool child_unreadable = false;
    {
        auto st = parent->get_inode_state();
        if (!st) return std::nullopt;
        const auto* dir = (*st)->kind_data.directory();
        // The kernel only looks names up in directories; a parent of another kind has no
        // children to answer from, so the store decides.
        if (!dir) return std::nullopt;
        auto it = dir->children.find(name);
        if (it != dir->children.end()) {
            auto child = it->second.get_inode_state();
            if (!child) child_unreadable = true;
            else if ((*child)->stat.is_valid())
                answer.emplace(LookedUpInode(it->second, (*child)->stat, s3_path, (*child)->write_status, std::nullopt));
        }
    }
    if (!answer && !child_unreadable && negative_cache.contains(parent_ino, name))
        answer.emplace(std::unexpected(InodeError::file_does_not_exist(std::string(name), parent->err())));
    ORVEK_TRACE(kTarget, answer ? "lookup returned from cache: " + answer_debug(answer) : answer_debug(answer));
    cache_hit_.increment(answer ? 1 : 0);
    return answer;
}

bool SuperblockInner::has_child(std::uint64_t parent_ino, std::string_view name) const {
    auto parent = get(parent_ino);
    if (!parent) return false;
    auto st = parent->get_inode_state();
    if (!st) return false;
    const auto* dir = (*st)->kind_data.directory();
    return dir && dir->children.contains(name);
}

std::optional<LookedUpInode> SuperblockInner::local_pending_lookup(std::uint64_t parent_ino,
                                                                   std::string_view name) const {
    auto parent = get(parent_ino);
    if (!parent) return std::nullopt;
    Inode child;
    {
        auto st = parent->get_inode_state();
        if (!st) return std::nullopt;
        const auto* dir = (*st)->kind_data.directory();
        if (!dir) return std::nullopt;
        auto it = dir->children.find(name);
        if (it == dir->children.end()) return std::nullopt;
        child = it->second;
    }
    auto st = child.get_inode_state();
    if (!st || !(*st)->has_local_state()) return std::nullopt;
    // A writer of a stored version answers while its attributes hold; then the store is asked, as
    // for any stored file, whether another client's version took the name.
    if (writes_stored_version(**st) && !(*st)->stat.is_valid()) return std::nullopt;
    return LookedUpInode(child, (*st)->stat, s3_path, (*st)->write_status, std::nullopt);
}

Task<std::optional<RemoteLookup>> SuperblockInner::remote_lookup(std::uint64_t parent_ino, std::string name_text) {
    auto parent = get(parent_ino);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    // Checked by the caller already.
    const ValidName name = *ValidName::parse_str(name_text);
    auto dir_key = parent->valid_key().full_key(prefix()).new_child(name, InodeKind::Directory);
    if (!dir_key) co_return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent->err()));
    const std::string& dir_key_text = dir_key->as_str();
    const std::string file_key(std::string_view(dir_key_text).substr(0, dir_key_text.size() - 1));
    const auto& cfg = cache_config();
    const auto trace = [&](std::string_view message) {
        ORVEK_TRACE(kTarget, std::string(message), {{"parent", parent_ino}, {"name", std::string_view(name_text)}});
    };

    // No store holds a directory whose key it could not hold.
    const bool may_be_dir = dir_key_text.size() <= kMaxKeyLen;
    const auto executor = co_await asio::this_coro::executor;
    // Asked in turn, an existing file costs one request; a new name costs three, in as many
    // round trips. Where new names are the likely case, all three go out at once; the answers
    // are weighed in the same order, so the outcome is the same.
    std::optional<HeadProbe> file_probe;
    std::optional<DirectoryProbes> dir_probes;
    if (may_be_dir && made_here(*parent)) {
        auto probing = probe_all(client, bucket(), file_key, dir_key_text);
        auto all = co_await asio::co_spawn(executor, std::move(probing), orvek_base::await_spawned());
        file_probe.emplace(std::move(all.first));
        dir_probes.emplace(std::move(all.second));
    } else {
        auto probed = co_await client->head_object(bucket(), file_key, oc::HeadObjectParams{});
        file_probe.emplace(std::move(probed));
    }
    auto& head = *file_probe;
    if (head) {
        InodeStat stat = InodeStat::for_file(head->size, head->last_modified, head->etag.as_str(), head->storage_class,
                                             head->restore_status, cfg.told_ttl(false));
        populate_from_metadata(stat, head->object_metadata);
        stat.content_type = std::move(head->content_type);
        stat.content_type_known = true;
        RemoteLookup r = remote_lookup_for_object(std::move(stat), &head->object_metadata);
        ORVEK_TRACE(kTarget, "found object in S3",
                    {{"parent", parent_ino},
                     {"name", std::string_view(name_text)},
                     {"etag", head->etag.as_str()},
                     {"kind", Display{fmt::format("{}", r.kind)}}});
        r.stat.update_validity(cfg.told_ttl(false));
        co_return std::optional<RemoteLookup>(std::move(r));
    }
    if (!head.error().service_error())
        co_return std::unexpected(InodeError::client_error(head.error(), "HeadObject failed", bucket(), file_key));

    bool is_dir = false;
    std::optional<oc::Metadata> marker_metadata;
    if (may_be_dir) {
        // The marker and the prefix probes go out together: the marker's answer takes
        // precedence, so the result is the one of asking them in turn, a round trip earlier.
        if (!dir_probes) {
            auto probing = probe_directory(client, bucket(), dir_key_text);
            auto probed = co_await asio::co_spawn(executor, std::move(probing), orvek_base::await_spawned());
            dir_probes.emplace(std::move(probed));
        }
        auto& [marker, page] = *dir_probes;
        if (marker) {
            trace("found a directory marker for this name");
            is_dir = true;
            marker_metadata = std::move(marker->object_metadata);
        } else if (!marker.error().service_error()) {
            co_return std::unexpected(
                InodeError::client_error(marker.error(), "HeadObject failed", bucket(), dir_key_text));
        } else {
            if (!page)
                co_return std::unexpected(
                    InodeError::client_error(page.error(), "ListObjectsV2 failed", bucket(), dir_key_text));
            if (!page->objects.empty() || !page->common_prefixes.empty()) {
                trace("found an implicit (marker-less) directory prefix");
                is_dir = true;
            }
        }
    }
    if (!is_dir) {
        trace("not found");
        co_return std::optional<RemoteLookup>();
    }
    trace("lookup found a directory marker");
    InodeStat stat = InodeStat::for_directory(mount_time, cfg.told_ttl(true));
    if (marker_metadata) populate_from_metadata(stat, *marker_metadata);
    co_return std::optional<RemoteLookup>(RemoteLookup{InodeKind::Directory, std::move(stat), std::nullopt});
}

// ---- Merge -----------------------------------------------------------------------------------------

Result<LookedUpInode> SuperblockInner::update_from_remote(std::uint64_t parent_ino, ValidName name,
                                                          std::optional<RemoteLookup> remote, bool allow_recreate,
                                                          const std::optional<asio::any_io_executor>& executor,
                                                          std::optional<std::uint64_t> asked_at) {
    auto parent = get(parent_ino);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!parent->is_dir_key()) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent->err()));
    // A size change or an upload of this mount that landed while the store was asked may be
    // newer than its answer: the record is never taken back to an older version.
    if (asked_at && remote && remote->kind == InodeKind::File && current_dir_generation(parent_ino) != asked_at) {
        auto held = held_file(*parent, name.as_str());
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) return std::move(**held);
    }

    if (!remote) {
        // A writer keeps the name the store has nothing under: its close stores the file.
        auto held = held_writer(*parent, name.as_str());
        if (!held) return std::unexpected(std::move(held.error()));
        if (*held) return std::move(**held);
    }
    if (config.size_overlay && remote && remote->kind == InodeKind::File)
        remote->stat.overlay_extra = config.size_overlay->overlay_extra(full_key_for_inode(*parent) +
                                                                        std::string(name.as_str()));
    if (cache_config().use_negative_cache) {
        if (remote) negative_cache.remove(parent_ino, name.as_str());
        else negative_cache.insert(parent_ino, name.as_str(), cache_config().told_absence_ttl());
    }
    // Gone from the store: what is found under the name later is another file.
    if (!remote) kept_numbers.drop(parent_ino, name.as_str());

    if (remote && !remote->attributes_known) {
        // A listing without metadata: what the mount knows stays; a new inode's attributes
        // are looked up in the store before they are used.
        auto kept = keep_known_child(*parent, name.as_str(), *remote);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (*kept) return std::move(**kept);
        // What the mount knew of a record the kernel forgot tells them while it holds (a
        // subdirectory's marker, the same version's metadata).
        auto forgotten = forgotten_answer(kept_numbers, parent_ino, name.as_str());
        if (forgotten && forgotten->kind == remote->kind &&
            (remote->kind != InodeKind::File || same_version(forgotten->stat, remote->stat)))
            remote = std::move(*forgotten);
        else
            remote->stat.expiry = metablock::Expiry(orvek_base::mono_now() - std::chrono::nanoseconds(1));
    }
    auto fast = try_update_fast_path(*parent, name.as_str(), remote);
    if (!fast) return std::unexpected(std::move(fast.error()));
    if (*fast) return std::move(**fast);
    return update_slow_path(*parent, name, std::move(remote), allow_recreate, executor);
}

Result<std::optional<Inode>> SuperblockInner::child_named(const Inode& parent, std::string_view name) const {
    auto pst = parent.get_inode_state();
    if (!pst) return std::unexpected(std::move(pst.error()));
    const auto* dir = (*pst)->kind_data.directory();
    if (!dir) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent.err()));
    auto it = dir->children.find(name);
    if (it == dir->children.end()) return std::optional<Inode>();
    return std::optional<Inode>(it->second);
}

Result<std::optional<LookedUpInode>> SuperblockInner::held_file(const Inode& parent, std::string_view name) const {
    auto named = child_named(parent, name);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) return std::optional<LookedUpInode>();
    const Inode child = std::move(**named);
    auto cst = child.get_inode_state();
    if (!cst) return std::unexpected(std::move(cst.error()));
    if ((*cst)->kind_data.kind() != InodeKind::File) return std::optional<LookedUpInode>();
    return std::optional<LookedUpInode>(
        LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, InodeKind::File));
}

Result<std::optional<LookedUpInode>> SuperblockInner::held_writer(const Inode& parent, std::string_view name) const {
    auto held = held_file(parent, name);
    if (!held || !*held) return held;
    auto cst = (*held)->inode.get_mut_inode_state();
    if (!cst) return std::unexpected(std::move(cst.error()));
    if (!writes_stored_version(**cst)) return std::optional<LookedUpInode>();
    (*cst)->stat.update_validity(validity_for(cache_config(), (*held)->inode));
    (*held)->stat = (*cst)->stat;
    return held;
}

Result<std::optional<LookedUpInode>> SuperblockInner::keep_known_child(const Inode& parent, std::string_view name,
                                                                      const RemoteLookup& remote) const {
    auto named = child_named(parent, name);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) return std::optional<LookedUpInode>();
    const Inode child = std::move(**named);
    auto cst = child.get_mut_inode_state();
    if (!cst) return std::unexpected(std::move(cst.error()));
    const InodeKind recorded = (*cst)->kind_data.kind();
    const bool dir_child = recorded == InodeKind::Directory;
    // A file being written is this mount's, as with any listing; a local directory the store
    // now lists takes the usual way and becomes remote.
    if ((*cst)->has_local_state()) {
        if (remote.kind != InodeKind::File) return std::optional<LookedUpInode>();
        // Unless the listing names another version than the one a writer started from.
        if (!writes_stored_version(**cst) || !remote.stat.etag || oc::same_tag(*(*cst)->stat.etag, *remote.stat.etag))
            return std::optional<LookedUpInode>(
                LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, recorded));
        return std::optional<LookedUpInode>();
    }
    if (dir_child && remote.kind == InodeKind::Directory)
        return std::optional<LookedUpInode>(LookedUpInode(child, (*cst)->stat, s3_path, WriteStatus::Remote, recorded));
    // The same version of an object has the same metadata: what the mount knows of it holds
    // as long as the listing says.
    if (dir_child || remote.kind == InodeKind::Directory || !same_version((*cst)->stat, remote.stat))
        return std::optional<LookedUpInode>();
    // What this mount stored itself stays trusted as long as it was.
    if (remote.stat.expiry.instant() > (*cst)->stat.expiry.instant()) (*cst)->stat.expiry = remote.stat.expiry;
    return std::optional<LookedUpInode>(LookedUpInode(child, (*cst)->stat, s3_path, WriteStatus::Remote, recorded));
}

Result<std::optional<LookedUpInode>> SuperblockInner::try_update_fast_path(const Inode& parent,
                                                                          std::string_view name,
                                                                          std::optional<RemoteLookup>& remote) const {
    MovedNotice moved{this};  // before the locks: told once they are let go
    auto pst = parent.get_inode_state();
    if (!pst) return std::unexpected(std::move(pst.error()));
    const auto* dir = (*pst)->kind_data.directory();
    if (!dir) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent.err()));
    auto it = dir->children.find(name);
    if (it == dir->children.end()) {
        if (!remote) return std::unexpected(InodeError::file_does_not_exist(std::string(name), parent.err()));
        return std::optional<LookedUpInode>();
    }
    if (!remote) return std::optional<LookedUpInode>();
    const Inode& child = it->second;
    auto cst = child.get_mut_inode_state();
    if (!cst) return std::unexpected(std::move(cst.error()));
    // The kind recorded on the inode, not the one its key implies: links and special files
    // keep their number while they are unchanged.
    const Take take = file_take(**cst, *remote);
    if (take == Take::keep)
        return std::optional<LookedUpInode>(
            LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, (*cst)->kind_data.kind()));
    if ((*cst)->has_local_state() || (*cst)->kind_data.kind() != remote->kind ||
        takes_new_record(open_handles, child, **cst, *remote, take))
        return std::optional<LookedUpInode>();
    ORVEK_TRACE(kTarget, "updating inode in place",
                {{"parent", parent.ino()}, {"name", name}, {"ino", child.ino()}});
    if (update_in_place(**cst, *remote)) moved.ino = child.ino();
    // The record as it took the answer: it keeps what it knows better (a directory's later
    // times, a version's type and trust).
    return std::optional<LookedUpInode>(
        LookedUpInode(child, (*cst)->stat, s3_path, WriteStatus::Remote, remote->kind));
}

Result<LookedUpInode> SuperblockInner::update_slow_path(const Inode& parent, ValidName name,
                                                        std::optional<RemoteLookup> remote, bool allow_recreate,
                                                        const std::optional<asio::any_io_executor>& executor) {
    MovedNotice moved{this};  // before the locks: told once they are let go
    auto pst = parent.get_mut_inode_state();
    if (!pst) return std::unexpected(std::move(pst.error()));
    auto* dir = (*pst)->kind_data.directory();
    if (!dir) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent.err()));
    // `found_again`: no record holds the name, whose number a forget may have kept.
    const auto create = [&](bool found_again) -> Result<LookedUpInode> {
        auto created =
            create_inode_locked(parent, **pst, name, remote->kind, state_from_remote(*remote), false, found_again);
        if (!created) return std::unexpected(std::move(created.error()));
        // The record as it took the answer (a directory found again keeps the times it had).
        if (auto cst = created->get_inode_state()) remote->stat = (*cst)->stat;
        return LookedUpInode(std::move(*created), std::move(remote->stat), s3_path, WriteStatus::Remote, remote->kind);
    };
    const std::string_view name_text = name.as_str();
    auto it = dir->children.find(name_text);

    if (!remote) {
        if (it == dir->children.end())
            return std::unexpected(InodeError::file_does_not_exist(std::string(name_text), parent.err()));
        const Inode child = it->second;
        if (dir->writing_children.contains(child.ino())) {
            auto cst = child.get_mut_inode_state();
            if (!cst) return std::unexpected(std::move(cst.error()));
            (*cst)->stat.update_validity(validity_for(cache_config(), child));
            return LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, std::nullopt);
        }
        let_go_vanished(child, executor);
        dir->children.erase(it);
        return std::unexpected(InodeError::file_does_not_exist(std::string(name_text), parent.err()));
    }

    if (it == dir->children.end()) return create(true);

    const Inode child = it->second;
    auto cst = child.get_mut_inode_state();
    if (!cst) return std::unexpected(std::move(cst.error()));
    const bool local = (*cst)->has_local_state();
    const Take take = file_take(**cst, *remote);
    const bool new_record = takes_new_record(open_handles, child, **cst, *remote, take);
    if (remote->kind == InodeKind::File && local && !new_record) {
        // A writer's version the store confirms is trusted as long as the store's word is.
        if (take == Take::in_place && writes_stored_version(**cst) &&
            remote->stat.expiry.instant() > (*cst)->stat.expiry.instant())
            (*cst)->stat.expiry = remote->stat.expiry;
        return LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, std::nullopt);
    }
    if (take == Take::keep)
        return LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, (*cst)->kind_data.kind());

    const InodeKind recorded = (*cst)->kind_data.kind();
    const bool same_kind = recorded == remote->kind;
    if (same_kind && !new_record && (remote->kind == InodeKind::Directory || !local)) {
        ORVEK_TRACE(kTarget, "updating inode in place (slow path)",
                    {{"parent", parent.ino()}, {"name", name_text}, {"ino", child.ino()}});
        if (update_in_place(**cst, *remote)) moved.ino = child.ino();
        if (remote->kind == InodeKind::Directory && local) {
            ORVEK_TRACE(kTarget, "local directory has become remote",
                        {{"parent", parent.ino()}, {"name", name_text}, {"ino", child.ino()}});
            (*cst)->write_status = WriteStatus::Remote;
            dir->writing_children.erase(child.ino());
        }
        return LookedUpInode(child, (*cst)->stat, s3_path, WriteStatus::Remote, remote->kind);
    }

    const bool same_etag = oc::same_optional_tag((*cst)->stat.etag, remote->stat.etag);
    ORVEK_TRACE(kTarget, "inode could not be updated in place",
                {{"ino", child.ino()},
                 {"same_kind", same_kind},
                 {"same_etag", same_etag},
                 {"existing_has_local_state", local},
                 {"remote_is_dir", remote->kind == InodeKind::Directory}});
    if (!allow_recreate) return LookedUpInode(child, (*cst)->stat, s3_path, (*cst)->write_status, recorded);

    ORVEK_DEBUG(kTarget, "inode needs to be recreated",
                {{"parent", parent.ino()}, {"name", name_text}, {"ino", child.ino()}});
    // Its opens read on as those of an unlinked file do: what they write is no longer the name's.
    if (new_record) (*cst)->superseded = (*cst)->is_orphaned = true;
    cst->unlock();
    return create(false);
}

void SuperblockInner::let_go_vanished(const Inode& child, const std::optional<asio::any_io_executor>& executor) {
    if (!open_handles.has_handles(child.ino())) evict_local_entry(child, executor);
}

void SuperblockInner::drop_unlisted(std::uint64_t dir_ino, std::uint64_t generation, orvek_base::MonoTime began,
                                    const std::unordered_set<std::string_view>& listed,
                                    const std::optional<asio::any_io_executor>& executor) {
    auto dir = get(dir_ino);
    if (!dir) return;
    std::vector<Inode> dropped;
    {
        auto pst = dir->get_mut_inode_state();
        if (!pst) return;
        auto* d = (*pst)->kind_data.directory();
        // A change of this mount since the listing began may have made what it lacks.
        if (!d || d->generation != generation) return;
        for (auto it = d->children.begin(); it != d->children.end();) {
            const Inode child = it->second;
            if (listed.contains(it->first) || d->writing_children.contains(child.ino()) || holds_local_content(child)) {
                ++it;
                continue;
            }
            {
                auto cst = child.get_mut_inode_state();
                // A version the store gave after the listing began is newer than its absence.
                if (!cst || ((*cst)->awaited.as_of() && *(*cst)->awaited.as_of() >= began)) {
                    ++it;
                    continue;
                }
                // The kernel asks again whatever it holds of it.
                (*cst)->stat.update_validity(Duration::zero());
            }
            ORVEK_DEBUG(kTarget, "a listing no longer holds the name", {{"parent", dir_ino}, {"name", it->first}, {"ino", child.ino()}});
            let_go_vanished(child, executor);
            dropped.push_back(child);
            it = d->children.erase(it);
        }
    }
    if (version_moved)
        for (const Inode& child : dropped) version_moved(child.ino());
}

Result<Inode> SuperblockInner::create_inode_locked(const Inode& parent, InodeState& parent_state, ValidName name,
                                                   InodeKind kind, InodeState state, bool is_new_file,
                                                   bool found_again) {
    auto key = parent.valid_key().new_child(name, kind);
    if (!key) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent.err()));
    stamp_size_overlay(*key, kind, state);
    // The name's number from before the kernel forgot it, for the same kind of thing; never one
    // a record still holds. Anything else under the name is another file.
    std::optional<std::uint64_t> kept_ino;
    if (auto kept = kept_numbers.take(parent.ino(), name.as_str())) {
        if (found_again && kept->kind == kind && !inodes.get_inode(kept->ino)) {
            kept_ino = kept->ino;
            // What the mount knew of the directory whole is at that generation, and the times
            // it gave the directory are later than what the store tells of them.
            if (auto* d = state.kind_data.directory()) {
                d->generation = kept->generation;
                keep_later_dir_times({kept->mtime, kept->ctime}, state.stat);
            }
        } else {
            kept_numbers.let_go(*kept);
        }
    }
    const std::uint64_t ino = kept_ino ? *kept_ino : next_ino.fetch_add(1);
    Inode inode(ino, parent.ino(), std::move(*key), prefix(), std::move(state));
    ORVEK_TRACE(kTarget, "created new inode",
                {{"parent", parent.ino()},
                 {"name", name.as_str()},
                 {"kind", Display{fmt::format("{}", inode.kind())}},
                 {"new_ino", ino},
                 {"key", inode.key()}});
    auto* dir = parent_state.kind_data.directory();
    if (!dir) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, parent.err()));
    if (auto u = dir->unlinked_open.find(name.as_str()); u != dir->unlinked_open.end()) dir->unlinked_open.erase(u);
    std::optional<std::uint64_t> replaced;
    if (auto c = dir->children.find(name.as_str()); c != dir->children.end()) {
        replaced = c->second.ino();
        c->second = inode;
    } else {
        dir->children.emplace(std::string(name.as_str()), inode);
    }
    if (is_new_file) dir->writing_children.insert(ino);
    if (replaced) dir->writing_children.erase(*replaced);
    return inode;
}

void SuperblockInner::stamp_size_overlay(const metablock::ValidKey& key, InodeKind kind, InodeState& state) const {
    state.stat.overlay_extra = kind == InodeKind::File && config.size_overlay
                                   ? config.size_overlay->overlay_extra(prefix().as_str() + key.as_str())
                                   : 0;
}

// ---- Attributes by number ----------------------------------------------------------------------

Task<LookedUpInode> SuperblockInner::getattr_with_inode(std::uint64_t ino, bool force_revalidate_if_remote) {
    auto inode = get(ino);
    if (!inode) co_return std::unexpected(std::move(inode.error()));
    orvek_base::log::record_name(inode->name());
    // The record's attributes as it holds them, trusted for another lifetime.
    const auto as_held = [&](InodeLockedForWriting& st) {
        st->stat.update_validity(validity_for(cache_config(), *inode));
        return LookedUpInode(*inode, st->stat, s3_path, st->write_status, std::nullopt);
    };
    {
        auto st = inode->get_mut_inode_state();
        if (!st) co_return std::unexpected(std::move(st.error()));
        // A record another version took the name from keeps its own for its opens; the store's
        // side of the name is another record's.
        if ((*st)->superseded && force_revalidate_if_remote) {
            st->unlock();
            co_return std::unexpected(superseded_error(*inode));
        }
        if ((*st)->has_local_state() || (*st)->superseded) co_return as_held(*st);
        // Nor is one whose name went (unlinked or renamed over while open): what the name holds
        // now is another record's, and the opens hold this one's version. Asked to revalidate,
        // it is looked up as before, so that nothing takes it for the name's.
        if ((*st)->is_orphaned && !force_revalidate_if_remote) co_return as_held(*st);
        // The root has no name to look up again and always exists.
        if ((!force_revalidate_if_remote && (*st)->stat.is_valid()) || ino == 1)
            co_return LookedUpInode(*inode, (*st)->stat, s3_path, (*st)->write_status, std::nullopt);
    }
    auto found = co_await lookup_by_name(inode->parent(), std::string(inode->name()), false);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->inode.ino() != ino) {
        // This very look may have given the name a new record.
        if (auto st = inode->get_mut_inode_state(); st && (*st)->superseded && !force_revalidate_if_remote)
            co_return as_held(*st);
        co_return std::unexpected(
            InodeError::stale_inode(full_key_for_inode(found->inode), inode->err(), found->inode.err()));
    }
    co_return std::move(*found);
}

std::optional<Result<LookedUpInode>> SuperblockInner::held_by_opens(std::uint64_t ino,
                                                                    bool force_revalidate_if_remote,
                                                                    const std::optional<Inode>& looked_at) {
    auto inode = get(ino);
    if (!inode) return std::nullopt;
    auto st = inode->get_mut_inode_state();
    if (!st || !open_handles.has_handles(ino)) return std::nullopt;
    const bool renamed_here =
        (*st)->write_status == WriteStatus::PendingRename || (looked_at && !looked_at->same_record(*inode));
    if (force_revalidate_if_remote && !renamed_here)
        return Result<LookedUpInode>(
            std::unexpected(InodeError::stale_inode(full_key_for_inode(*inode), inode->err(), inode->err())));
    (*st)->stat.update_validity(validity_for(cache_config(), *inode));
    return Result<LookedUpInode>(LookedUpInode(*inode, (*st)->stat, s3_path, (*st)->write_status, std::nullopt));
}

std::optional<Inode> SuperblockInner::other_named(const Inode& inode) const {
    auto parent = get(inode.parent());
    if (!parent) return std::nullopt;
    auto named = child_named(*parent, inode.name());
    if (!named || !*named || (*named)->same_record(inode)) return std::nullopt;
    return std::move(**named);
}

InodeError SuperblockInner::superseded_error(const Inode& inode) const {
    auto named = other_named(inode);
    return InodeError::stale_inode(full_key_for_inode(inode), inode.err(), named ? named->err() : inode.err());
}

}  // namespace orvek_fs::superblock
