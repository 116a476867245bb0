/*
 * Lists a directory by merging the store's paged listing, or a copy of it held in memory, with the
 * files still being written locally. A request enters at SuperblockInner::readdir, which pulls
 * inodes from a ReaddirHandle; that pulls merged entries from ReaddirIter, which in turn drains
 * RemoteIter before its local snapshot. Each pass carries the directory generation it started
 * from, so that a finished listing is stored only if the directory has not changed meanwhile. The
 * handle's offset and its last reply let the kernel continue, repeat or rewind a listing, and both
 * belong to the pass currently installed in the handle.
 */
#include "orvek_fs/superblock/readdir.hpp"

#include <type_traits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "superblock/log_target.hpp"

namespace orvek_fs::superblock::readdir {

namespace oc = orvek_client::object_client;
using metablock::InodeError;
using metablock::InodeKind;
using metablock::InodeStat;
using metablock::ValidName;

// ---- Entries ---------------------------------------------------------------------------------------

std::string_view ReaddirEntry::name() const noexcept {
    // The view borrows from the entry, so the entry must outlive it. A new alternative without a
    // branch here would make std::get throw, which ends the process because the function is
    // noexcept.
    if (auto* o = std::get_if<RemoteObject>(&v)) return o->name;
    if (auto* p = std::get_if<RemotePrefix>(&v)) return p->name;
    if (auto* k = std::get_if<Known>(&v)) return k->name;
    return std::get<LocalInode>(v).lookup.inode.name();
}

// ReaddirHandle::next also uses this text as the key for reporting an unshown entry once, so two
// entries with the same text in one directory share a report.
std::string ReaddirEntry::description() const {
    // Names come from the store: escaped so that they cannot forge a log line.
    const std::string n = orvek_base::text::escape_debug(name());
    if (auto* o = std::get_if<RemoteObject>(&v))
        return "file '" + n + "' (full key " + orvek_base::text::quote(o->full_key) + ")";
    if (std::holds_alternative<RemotePrefix>(v)) return "directory '" + n + "'";
    if (auto* k = std::get_if<Known>(&v))
        return std::string("known ") + (k->remote.kind == InodeKind::Directory ? "directory" : "file") + " '" + n + "'";
    const auto& l = std::get<LocalInode>(v).lookup;
    return std::string("local ") + (l.inode.is_dir_key() ? "directory" : "file") + " '" + n + "'";
}

namespace {

std::size_t text_heap(const std::optional<std::string>& s) { return s ? heap_bytes_of(*s) : 0; }

// Estimates a map's heap use: for each element the node overhead, the key and value objects
// themselves, and whatever those allocate. A value that is not a string is charged one byte per
// element it holds.
template <typename Map>
std::size_t map_heap(const Map& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m) {
        n += kNodeBytes + sizeof(typename Map::value_type) + heap_bytes_of(k);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) n += heap_bytes_of(v);
        else n += v.size();
    }
    return n;
}
std::size_t map_heap(const std::optional<oc::Metadata>& m) { return m ? map_heap(*m) : 0; }

std::size_t stat_heap(const InodeStat& s) { return text_heap(s.etag) + text_heap(s.content_type) + map_heap(s.xattrs); }

}  // namespace

// Counts only what hangs off the entry, not sizeof(ReaddirEntry). For a LocalInode just the
// attributes are counted, not the inode it refers to.
std::size_t ReaddirEntry::heap_bytes() const {
    if (const auto* o = std::get_if<RemoteObject>(&v))
        return heap_bytes_of(o->name) + heap_bytes_of(o->full_key) + text_heap(o->storage_class) + heap_bytes_of(o->etag) +
               map_heap(o->user_metadata) + map_heap(o->user_tags);
    if (const auto* p = std::get_if<RemotePrefix>(&v)) return heap_bytes_of(p->name);
    if (const auto* k = std::get_if<Known>(&v))
        return heap_bytes_of(k->name) + stat_heap(k->remote.stat) + text_heap(k->remote.symlink_target);
    return stat_heap(std::get<LocalInode>(v).lookup.stat);
}

// ---- Remote pages -------------------------------------------------------------------------------

RemoteIter::RemoteIter(std::string bucket, std::string full_path, std::size_t page_size, bool capture)
    : bucket_(std::move(bucket)), full_path_(std::move(full_path)), page_size_(page_size) {
    // An engaged but empty capture_ means that pages are to be kept and none has come yet; a
    // disengaged one means this pass is not recorded.
    if (capture) capture_.emplace();
}

// Presents the stored entries as one last page. With the state already Finished, next serves them
// and stops without a request, and since capture_ stays empty the listing is not stored a second
// time.
RemoteIter RemoteIter::from_cache(SharedEntries entries) {
    RemoteIter it;
    it.page_ = std::move(entries);
    it.state_ = Finished{};
    return it;
}

RemoteIter RemoteIter::from_known(known_dirs::SharedNames names) {
    RemoteIter it;
    // The iterator must be taken before names is moved from. It stays valid afterwards because the
    // move transfers the shared pointer, not the map it points to.
    it.known_pos_ = names->begin();
    it.known_ = std::move(names);
    it.state_ = Finished{};
    return it;
}

// Joins the recorded pages in the order they arrived. Entries are copied, since the pages are
// shared with entries already handed out. A recorded empty directory gives an empty vector rather
// than nullopt, so it can still be stored; a second call gives nullopt.
std::optional<std::vector<ReaddirEntry>> RemoteIter::take_capture() {
    if (!capture_) return std::nullopt;
    std::vector<ReaddirEntry> out;
    std::size_t n = 0;
    for (const auto& page : *capture_) n += page->size();
    out.reserve(n);
    for (const auto& page : *capture_) out.insert(out.end(), page->begin(), page->end());
    capture_.reset();
    return out;
}

// Yields one entry per call and a null pointer at the end. The returned pointer shares ownership
// of the whole page or map while pointing at a single element, so an entry stays valid after page_
// is replaced by the next page.
Task<EntryPtr> RemoteIter::next(oc::ObjectClient& client) {
    if (known_) {
        if (known_pos_ == known_->end()) co_return EntryPtr();
        co_return EntryPtr(known_, &(known_pos_++)->second);
    }
    // The page is drained before the state is looked at, so the last page is still served although
    // the state turned Finished when it arrived. It is a loop because a fetched page can turn out
    // empty.
    while (!page_ || pos_ >= page_->size()) {
        auto* progress = std::get_if<InProgress>(&state_);
        if (!progress) {
            ORVEK_TRACE(kTarget, "remote iter finished",
                        {{"self", orvek_base::log::Display{"RemoteIter"}}, {"prefix", std::string_view(full_path_)}});
            co_return EntryPtr();
        }
        ORVEK_TRACE(kTarget, "continuing remote iter",
                    {{"self", orvek_base::log::Display{"RemoteIter"}},
                     {"prefix", std::string_view(full_path_)},
                     {"continuation_token",
                      progress->continuation_token ? orvek_base::log::Value(*progress->continuation_token)
                                                   : orvek_base::log::Value(orvek_base::log::Display{std::string(orvek_base::text::kAbsent)})}});
        auto result = co_await client.list_objects_with_metadata(bucket_, progress->continuation_token, "/",
                                                                 page_size_, full_path_);
        // state_ and the position are left as they were, so a further call asks for the same page
        // again.
        if (!result) {
            // Asked again, the page may not fit the ones before it: this pass is not stored.
            capture_.reset();
            co_return std::unexpected(
                InodeError::client_error(result.error(), "ListObjectsV2 failed", bucket_, full_path_));
        }
        // progress points into state_, so it must not be used after this assignment.
        if (result->next_continuation_token) state_ = InProgress{std::move(result->next_continuation_token)};
        else state_ = Finished{};

        auto page = std::make_shared<std::vector<ReaddirEntry>>();
        page->reserve(result->common_prefixes.size() + result->objects.size());
        // A store that answers keys outside the listed prefix is not trusted with them.
        const auto outside = [&](std::string_view key) {
            // This test has to come before the substr calls below: a key shorter than full_path_
            // would make substr throw, and a foreign one would yield a meaningless name.
            if (key.starts_with(full_path_)) return false;
            ORVEK_WARN(kTarget, "key " + orvek_base::text::quote(key) + " outside the listed prefix " +
                                    orvek_base::text::quote(full_path_) + " has an invalid name and will be unavailable");
            return true;
        };
        // Gathered before the prefixes are read, and kept across pages, so an object on this or an
        // earlier page hides a directory of the same name. The keys must be read here, because the
        // loop over objects below moves them away.
        for (const auto& o : result->objects)
            if (o.key != full_path_ && o.key.starts_with(full_path_)) object_names_.insert(o.key.substr(full_path_.size()));
        for (auto& p : result->common_prefixes) {
            if (outside(p)) continue;
            // With full_path_ "photos/", the prefix "photos/2024/" becomes "2024/" and then
            // "2024", the form in which object names are compared.
            std::string_view name = std::string_view(p).substr(full_path_.size());
            if (name.ends_with('/')) name.remove_suffix(1);
            if (object_names_.contains(std::string(name))) continue;
            page->push_back(ReaddirEntry{ReaddirEntry::RemotePrefix{std::string(name)}});
        }
        for (auto& o : result->objects) {
            if (o.key == full_path_) continue;  // the directory's own marker
            if (outside(o.key)) continue;
            // The name is cut out while o.key is still intact; the key itself is moved into the
            // entry right after.
            std::string name = o.key.substr(full_path_.size());
            page->push_back(ReaddirEntry{ReaddirEntry::RemoteObject{
                std::move(name), std::move(o.key), o.size, o.last_modified, std::move(o.storage_class),
                std::move(o.restore_status), std::move(o.etag), std::move(o.user_metadata), std::move(o.user_tags)}});
        }
        page_ = std::move(page);
        pos_ = 0;
        // The capture shares the page instead of copying it, which is why pages are not modified
        // once they are published in page_.
        if (capture_) capture_->push_back(page_);
        // A page without entries that announces more does not end the listing: the kernel
        // would take an empty reply for the end of the directory.
    }
    co_return EntryPtr(page_, &(*page_)[pos_++]);
}

// ---- Merge ------------------------------------------------------------------------------------------

namespace unordered {

// local_names_ starts as the names of all local entries and shrinks as the store turns out to list
// them; what is left at the end must come from the local snapshot.
ReaddirIter::ReaddirIter(RemoteIter remote, std::vector<ReaddirEntry> local,
                         std::unordered_set<std::string> hidden_names)
    : remote_(std::move(remote)) {
    for (const auto& e : local) local_names_.emplace(e.name());
    for (auto& h : hidden_names) hidden_names_.insert(std::move(h));
    local_ = std::make_shared<const std::vector<ReaddirEntry>>(std::move(local));
}

// Serves store entries first, then the local ones the store did not list. With the store giving a
// and b and local files b and c, the result is a, b (the store's entry) and c.
Task<EntryPtr> ReaddirIter::next(oc::ObjectClient& client) {
    for (;;) {
        auto entry = co_await remote_.next(client);
        if (!entry) co_return std::unexpected(std::move(entry.error()));
        if (!*entry) break;
        const std::string_view name = (*entry)->name();
        // Done before the hidden check, so a name that is both hidden and local is dropped from
        // the local part too once the store lists it.
        if (auto it = local_names_.find(name); it != local_names_.end()) local_names_.erase(it);
        if (hidden_names_.contains(name)) continue;
        co_return std::move(*entry);
    }
    // local_pos_ survives between calls. Later calls pass through remote_.next again, which
    // answers null without a request once the listing is finished.
    while (local_pos_ < local_->size()) {
        const ReaddirEntry& e = (*local_)[local_pos_++];
        if (local_names_.contains(e.name())) co_return EntryPtr(local_, &e);
    }
    co_return EntryPtr();
}

}  // namespace unordered

// ---- Passes -------------------------------------------------------------------------------------------

namespace {
// A child being written, as the snapshot lists it. One the kernel forgot is no longer in the
// table; its parent still holds it.
Result<LookedUpInode> local_child(const SuperblockInner& sb, const decltype(InodeKindData::Directory::children)& children,
                                  std::uint64_t ino) {
    // Only a missing inode falls back to the parent's children; other errors go to the caller. The
    // fallback scans them one by one because the map is keyed by name, not by inode number.
    auto child = sb.get(ino);
    if (!child && child.error().kind() == InodeError::Kind::InodeDoesNotExist) {
        for (const auto& [name, held] : children) {
            if (held.ino() != ino) continue;
            child = held;
            break;
        }
    }
    if (!child) return std::unexpected(std::move(child.error()));
    auto st = child->get_inode_state();
    if (!st) return std::unexpected(std::move(st.error()));
    return LookedUpInode(*child, (*st)->stat, sb.s3_path, (*st)->write_status, std::nullopt);
}
}  // namespace

// Takes a snapshot of the directory and picks the source of its names: first the known names, then
// the cached listing, then the store itself. No request is sent here; the first page is fetched
// when the pass is first read.
Result<std::unique_ptr<ReaddirHandle>> ReaddirHandle::make(const std::shared_ptr<SuperblockInner>& sb,
                                                           std::uint64_t dir_ino, std::uint64_t parent_ino,
                                                           std::string full_path, std::size_t page_size) {
    auto dir = sb->get(dir_ino);
    if (!dir) return std::unexpected(std::move(dir.error()));
    std::uint64_t generation = 0;
    std::unordered_set<std::string> hidden;
    std::vector<ReaddirEntry> local;
    {
        // The generation, the hidden names and the local children are read under one hold of the
        // directory's state, so they describe the same moment. The block ends before any cache is
        // asked.
        auto st = dir->get_inode_state();
        if (!st) return std::unexpected(std::move(st.error()));
        const auto* d = (*st)->kind_data.directory();
        if (!d) return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, dir->err()));
        generation = d->generation;

        // A file unlinked while still open may remain in the store's listing. Its name is hidden
        // only if the inode still exists, passes verification and is marked orphaned; otherwise a
        // listed entry of that name is shown.
        for (const auto& [name, ino] : d->unlinked_open) {
            auto child = sb->inodes.get_inode(ino);
            if (!child || !child->verify_inode(ino, sb->prefix())) continue;
            auto cst = child->get_inode_state();
            if (cst && (*cst)->is_orphaned) hidden.insert(name);
        }
        // Hidden names filter store entries alone, so this keeps a stored key of that name out of
        // the listing of directory 1.
        if (dir_ino == 1) hidden.emplace(kLostAndFoundName);

        local.reserve(d->writing_children.size());
        for (std::uint64_t ino : d->writing_children) {
            auto looked = local_child(*sb, d->children, ino);
            // One unreadable child fails the whole pass, rather than giving a listing that
            // silently lacks a file being written.
            if (!looked) {
                ORVEK_ERROR(kTarget, "readdir failed listing local files",
                            {{"error", orvek_base::log::Display{looked.error().to_string()}}});
                return std::unexpected(std::move(looked.error()));
            }
            local.push_back(ReaddirEntry{ReaddirEntry::LocalInode{std::move(*looked)}});
        }
    }

    // Moves local and hidden into the pass, so it can be called once only; each branch below
    // returns straight after its call.
    auto make_pass = [&](RemoteIter remote, bool from_cache, std::optional<orvek_base::MonoTime> until,
                         std::optional<orvek_base::MonoTime> as_of) {
        return std::make_unique<ReaddirHandle>(dir_ino, parent_ino, generation, from_cache,
                                               ReaddirIter(std::move(remote), std::move(local), std::move(hidden)),
                                               until, as_of);
    };
    // A directory the mount knows is listed from memory, as old as the listing that gave it.
    orvek_base::MonoTime listed_at{};
    // The names are requested for the snapshot's generation. Their own expiry travels along as the
    // pass's limit, so reading them from memory does not extend how long they are believed.
    if (auto known = sb->known_dirs.enabled() ? sb->known_dirs.names(dir_ino, generation, &listed_at) : std::nullopt)
        return make_pass(RemoteIter::from_known(std::move(known->first)), true, known->second, listed_at);
    const auto& listing_ttl = sb->cache_config().dir_listing_ttl;
    // listed_at is filled in by the cache and becomes the age of the pass. There is no limit to
    // pass on here, so the entries get the usual validity.
    if (SharedEntries cached = listing_ttl ? sb->dir_listing_cache.get(dir_ino, generation, &listed_at) : nullptr)
        return make_pass(RemoteIter::from_cache(std::move(cached)), true, std::nullopt, listed_at);
    // Knowledge taken from this pass is as old as the pass.
    std::optional<orvek_base::MonoTime> until;
    if (sb->known_dirs.enabled()) until = sb->known_dirs.until_from_now();
    // Pages are recorded only if one of the two caches will want them. Without a capture neither
    // govern_names nor commit_listing runs when the pass ends.
    const bool capture = listing_ttl.has_value() || until.has_value();
    return make_pass(RemoteIter(sb->bucket(), std::move(full_path), page_size, capture), false, until, std::nullopt);
}

// Puts back the one entry that did not fit in the reply, for next to return first. The slot holds
// a single entry: a second call before next has emptied it aborts the process.
void ReaddirHandle::readd(LookedUpInode lookup) {
    std::lock_guard lk(readded_mu_);
    if (readded_) {
        std::fputs("internal invariant failure: cannot readd more than one entry\n", stderr);
        std::abort();
    }
    readded_ = std::move(lookup);
}

namespace {

// Turns a store or known entry into the lookup result that a direct question would have given,
// with validity counted from now. A LocalInode must not be passed: the last std::get would throw.
superblock::RemoteLookup remote_lookup_now(const SuperblockInner& sb, const ReaddirEntry& entry) {
    const auto& cfg = sb.cache_config();
    if (const auto* known = std::get_if<ReaddirEntry::Known>(&entry.v)) {
        // Works on a copy, because the known entry is shared with other passes and must keep its
        // own attributes.
        superblock::RemoteLookup r = known->remote;
        r.stat.update_validity(cfg.told_ttl(r.kind == InodeKind::Directory));
        return r;
    }
    // A listing carries no directory's metadata (it is on the directory's marker), and an
    // object's only from a store that lists it.
    if (std::holds_alternative<ReaddirEntry::RemotePrefix>(entry.v))
        return {InodeKind::Directory, InodeStat::for_directory(sb.mount_time, cfg.told_ttl(true)), std::nullopt, false};
    const auto& o = std::get<ReaddirEntry::RemoteObject>(entry.v);
    InodeStat stat =
        InodeStat::for_file(o.size, o.last_modified, o.etag, o.storage_class, o.restore_status, cfg.told_ttl(false));
    // Metadata the store did not list leaves the defaults of for_file in place, which
    // attributes_known below records as false.
    if (o.user_metadata) {
        stat.populate_xattrs_from_metadata(*o.user_metadata);
        stat.populate_permissions_from_metadata(*o.user_metadata);
        stat.populate_times_from_metadata(*o.user_metadata);
    }
    stat.populate_s3_user_attrs(o.user_metadata, o.user_tags);
    auto r = superblock::remote_lookup_for_object(std::move(stat), o.user_metadata ? &*o.user_metadata : nullptr);
    r.attributes_known = o.user_metadata.has_value();
    return r;
}

// The names a complete store listing holds, as a lookup would find them: an object wins over
// a directory of the same name.
known_dirs::Names known_names(std::vector<ReaddirEntry> entries) {
    known_dirs::Names names;
    for (auto& e : entries) {
        // Copied before e is moved, since name() is only a view into e.
        std::string name(e.name());
        if (std::holds_alternative<ReaddirEntry::RemotePrefix>(e.v)) {
            // emplace leaves an object already stored under the name, while insert_or_assign below
            // replaces a directory, so the object wins whichever of the two comes first.
            names.emplace(std::move(name), std::move(e));
        } else {
            names.insert_or_assign(std::move(name), std::move(e));
        }
    }
    return names;
}

// A complete pass of the store's listing governs what the mount serves of the directory's
// names: the names it lacks are let go (the names it has were merged as they were handed out).
void govern_names(SuperblockInner& sb, const ReaddirHandle& pass, const std::vector<ReaddirEntry>& entries,
                  const boost::asio::any_io_executor& executor) {
    // The set holds views into entries, so entries must stay unchanged until drop_unlisted
    // returns.
    std::unordered_set<std::string_view> listed;
    listed.reserve(entries.size());
    for (const auto& e : entries) listed.insert(e.name());
    sb.drop_unlisted(pass.dir_ino, pass.dir_generation, pass.started, listed, executor);
}

// Stores a complete pass unless the directory changed since it began.
void commit_listing(SuperblockInner& sb, const ReaddirHandle& pass, std::vector<ReaddirEntry> entries) {
    // If a child was created or removed during the pass, for example, and the generation moved
    // from 7 to 8, the listing may mix both states and is discarded.
    if (sb.current_dir_generation(pass.dir_ino) != pass.dir_generation) return;
    const bool listing = sb.cache_config().dir_listing_ttl.has_value();
    // The entries are copied for known_dirs only if the listing cache needs them as well;
    // otherwise they are moved. That is why the listing cache, which takes the original, comes
    // second.
    if (pass.known_until)
        sb.known_dirs.put(pass.dir_ino, pass.dir_generation, known_names(listing ? entries : std::move(entries)),
                          *pass.known_until, pass.started);
    if (listing) sb.dir_listing_cache.put(pass.dir_ino, std::move(entries), pass.dir_generation, pass.started);
}

}  // namespace

superblock::RemoteLookup remote_lookup_from_entry(const SuperblockInner& sb, const ReaddirEntry& entry,
                                                  std::optional<orvek_base::MonoTime> until) {
    superblock::RemoteLookup r = remote_lookup_now(sb, entry);
    // Only ever shortens the validity: an entry good for 60 seconds under knowledge with 20
    // seconds left gets 20, while one good for 10 seconds keeps its 10.
    if (until && r.stat.expiry.instant() > *until) r.stat.expiry = metablock::Expiry(*until);
    return r;
}

// Returns the put-back entry if there is one, otherwise the next entry merged into the inode
// table, and an empty optional at the end. Entries with unusable names are skipped without being
// reported as an error.
Task<std::optional<LookedUpInode>> ReaddirHandle::next(std::shared_ptr<SuperblockInner> sb) {
    {
        std::lock_guard lk(readded_mu_);
        if (readded_) {
            std::optional<LookedUpInode> r = std::move(readded_);
            // Moving from an optional leaves it engaged, so without this reset the same entry
            // would come back on the next call and readd would abort.
            readded_.reset();
            co_return r;
        }
    }
    for (;;) {
        EntryPtr entry;
        {
            // The iterator stays locked across the store request, so two callers cannot advance it
            // at once. The lock is released before the entry is merged, which needs only the
            // shared entry pointer.
            auto iter = co_await iter_.lock();
            auto next = co_await iter->next(*sb->client);
            if (!next) co_return std::unexpected(std::move(next.error()));
            if (!*next) {
                RemoteIter& remote = iter->remote();
                if (remote.is_finished()) {
                    // Only a recorded pass that ran without a failed request gives a capture here.
                    // Taking it also empties it, so reading past the end again does not store the
                    // listing twice. govern_names must come first, as commit_listing consumes the
                    // entries.
                    if (auto capture = remote.take_capture()) {
                        const auto executor = co_await boost::asio::this_coro::executor;
                        govern_names(*sb, *this, *capture, executor);
                        commit_listing(*sb, *this, std::move(*capture));
                    }
                }
                co_return std::optional<LookedUpInode>();
            }
            entry = std::move(*next);
        }
        // A name that is not UTF-8 could not be looked up: it is not listed either.
        auto name = ValidName::parse_os_str(entry->name());
        if (!name) {
            const std::string description = entry->description();
            if (sb->first_report_of_unshown_entry(dir_ino, description))
                ORVEK_WARN(kTarget, description + " has an invalid name and will be unavailable");
            continue;
        }
        // Returned as the snapshot found it when the pass was made, without a merge, since it did
        // not come from the store.
        if (const auto* local = std::get_if<ReaddirEntry::LocalInode>(&entry->v)) co_return local->lookup;
        // The pass is as old as its start (or the listing it is served from): a version this
        // mount stored or took since is newer than its entry, and is not taken back (nor for
        // another client's). What it tells is trusted no longer than the knowledge it gives.
        auto remote = remote_lookup_from_entry(*sb, *entry, known_until);
        // A lookup that already carries the time it was asked keeps it.
        if (!remote.asked) remote.asked = started;
        auto merged = sb->update_from_remote(dir_ino, *name, std::move(remote), !served_from_cache, std::nullopt,
                                             dir_generation);
        if (!merged) co_return std::unexpected(std::move(merged.error()));
        co_return std::move(*merged);
    }
}

}  // namespace orvek_fs::superblock::readdir

// ---- Handles and reading ------------------------------------------------------------------------

namespace orvek_fs::superblock {

bool SuperblockInner::first_report_of_unshown_entry(std::uint64_t dir, const std::string& description) {
    std::lock_guard lock(unshown_mu_);
    // insert reports true only for a new key. The directory number contains no slash, so the first
    // one separates the two parts and different pairs cannot collide.
    return unshown_reported_.insert(std::to_string(dir) + "/" + description).second;
}

using metablock::InodeInformation;
using readdir::DirectoryEntryReaddir;
using readdir::DirHandle;
using readdir::ReaddirHandle;

namespace {

// Used when readdir restarts a pass; the first pass of a handle uses the page size given when it
// was opened.
constexpr std::size_t kPageSize = 1000;

// The entries one readdir call hands to the caller's callback.
struct Reply {
    std::vector<DirectoryEntryReaddir> entries;
    // A reference to the callback held in the readdir coroutine's frame, so a Reply must not
    // outlive that call.
    metablock::DirReplyCallback& add_fn;

    // An entry refused here is lost, which suits "." and "..", as they are built afresh on the
    // next call.
    metablock::AddDirEntryResult add(DirectoryEntryReaddir entry) { return add_or_keep(entry); }
    // Takes the entry only when the callback did; otherwise leaves it with the caller.
    metablock::AddDirEntryResult add_or_keep(DirectoryEntryReaddir& entry) {
        // The attributes are lent to the callback and taken back, not copied.
        InodeInformation info(entry.lookup.inode.ino(), std::move(entry.lookup.stat), entry.lookup.resolved_kind());
        const auto r = add_fn(info, entry.name, entry.offset, entry.generation);
        // The attributes must return before the entry is used again: an accepted entry is kept for
        // a repeated reply, and a refused one goes back to the pass.
        entry.lookup.stat = std::move(info.stat);
        if (r == metablock::AddDirEntryResult::EntryAdded) entries.push_back(std::move(entry));
        return r;
    }
};

// Keeps the reply together with the offset it was requested at, replacing the one before, so only
// the latest finished reply can be repeated.
boost::asio::awaitable<void> finish(Reply& reply, std::int64_t offset, DirHandle& handle) {
    auto last = co_await handle.last_response.lock();
    *last = std::make_pair(offset, std::move(reply.entries));
}

}  // namespace

// Opens a listing: checks that the inode is a directory, takes the snapshot through
// ReaddirHandle::make and registers it under a fresh number. A failure returns before a number is
// used up.
Task<std::uint64_t> SuperblockInner::new_readdir_handle_with_pagesize(std::uint64_t dir_ino, std::size_t page_size) {
    ORVEK_TRACE(kTarget, "readdir", {{"dir", dir_ino}});
    auto dir = get(dir_ino);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    orvek_base::log::record_name(dir->name());
    if (!dir->is_dir_key()) co_return std::unexpected(InodeError::with_info(InodeError::Kind::NotADirectory, dir->err()));
    auto self = shared_from_this();
    auto pass = ReaddirHandle::make(self, dir_ino, dir->parent(), full_key_for_inode(*dir), page_size);
    if (!pass) co_return std::unexpected(std::move(pass.error()));
    const std::uint64_t id = next_dir_handle_id.fetch_add(1);
    auto handle = std::make_shared<DirHandle>(dir_ino, std::move(*pass));
    {
        std::unique_lock lk(dir_handles_mu);
        dir_handles.emplace(id, std::move(handle));
    }
    ORVEK_TRACE(kTarget, fmt::format("Added handle with id: {}", id));
    co_return id;
}

// Fills one reply from the position the kernel asks for. Offset 0 on an advanced handle starts a
// new pass, the current position continues, an offset inside the last reply repeats it, and
// another positive offset is refused. An entry's offset is the position after it, which is what
// the kernel sends back to go on.
Task<void> SuperblockInner::readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset, bool is_readdirplus,
                                    metablock::DirReplyCallback add) {
    auto handle = dir_handle(fh);
    if (!handle) co_return std::unexpected(InodeError::no_such_dir_handle(fh));
    auto self = shared_from_this();
    ORVEK_TRACE(kTarget, "readdir in superblock");

    if (offset == 0 && handle->offset.load() != 0) {
        ORVEK_TRACE(kTarget, "new handle");
        auto dir = get(parent);
        if (!dir) co_return std::unexpected(std::move(dir.error()));
        auto pass = ReaddirHandle::make(self, parent, dir->parent(), full_key_for_inode(*dir), kPageSize);
        if (!pass) co_return std::unexpected(std::move(pass.error()));
        {
            // Locked in a scope of its own, because the same lock is taken again below and holding
            // it would make this coroutine wait for itself.
            auto h = co_await handle->handle.lock();
            *h = std::move(*pass);
        }
        handle->offset.store(0);
        {
            auto last = co_await handle->last_response.lock();
            // The old reply belongs to the replaced pass and must not be repeated within the new
            // one.
            last->reset();
        }
    }

    // Held until the call returns, so calls on one handle build their replies one after another
    // and the position read next cannot move underneath.
    auto pass = co_await handle->handle.lock();
    const std::int64_t position = handle->offset.load();
    if (offset != position && offset > 0) {
        auto last = co_await handle->last_response.lock();
        // A reply requested at offset 2 with three entries gave them offsets 3, 4 and 5. A request
        // at offset 4 satisfies 2 <= 4 < 5 and restarts at index 4 - 2 = 2, the entry carrying
        // offset 5. The handle's position does not change.
        if (const auto& previous = *last; previous && previous->first <= offset &&
                                          offset < previous->first + static_cast<std::int64_t>(previous->second.size())) {
            ORVEK_TRACE(kTarget, "repeating readdir response", {{"offset", offset}});
            const auto& entries = previous->second;
            for (std::size_t i = static_cast<std::size_t>(offset - previous->first); i < entries.size(); ++i) {
                const DirectoryEntryReaddir& e = entries[i];
                if (add(e.lookup.information(), e.name, e.offset, e.generation) ==
                    metablock::AddDirEntryResult::ReplyBufferFull)
                    break;
                // In FUSE a readdirplus entry counts as a lookup, except for "." and "..", so just
                // the entries the callback accepted are remembered.
                if (is_readdirplus && e.name != "." && e.name != "..") remember(e.lookup.inode);
            }
            co_return Result<void>{};
        }
        co_return std::unexpected(InodeError::out_of_order_readdir(position, offset, fh));
    }

    Reply reply{{}, add};
    // Adds "." or ".." and returns false if the reply is full. The position moves only after the
    // entry was accepted, so a refused one is tried again by the next call.
    const auto dot_entry = [&](std::uint64_t ino, std::string name) -> Task<bool> {
        auto attrs = co_await getattr_with_inode(ino, false);
        if (!attrs) co_return std::unexpected(std::move(attrs.error()));
        const std::int64_t pos = handle->offset.load();
        if (reply.add(DirectoryEntryReaddir{std::move(*attrs), pos + 1, std::move(name), 0}) ==
            metablock::AddDirEntryResult::ReplyBufferFull)
            co_return false;
        handle->offset.fetch_add(1);
        co_return true;
    };
    // Position 0 means "." is still due and position 1 means ".." is. If only "." fits, the
    // position stays at 1 and the next call begins with "..".
    if (handle->offset.load() < 1) {
        auto dot = dot_entry(parent, ".");
        auto added = co_await std::move(dot);
        if (!added) co_return std::unexpected(std::move(added.error()));
        if (!*added) {
            co_await finish(reply, offset, *handle);
            co_return Result<void>{};
        }
    }
    if (handle->offset.load() < 2) {
        auto dotdot = dot_entry((*pass)->parent_ino, "..");
        auto added = co_await std::move(dotdot);
        if (!added) co_return std::unexpected(std::move(added.error()));
        if (!*added) {
            co_await finish(reply, offset, *handle);
            co_return Result<void>{};
        }
    }
    for (;;) {
        auto next = co_await (*pass)->next(self);
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) {
            // Reached with an empty reply if everything was already handed out, which the kernel
            // takes as the end of the directory.
            co_await finish(reply, offset, *handle);
            co_return Result<void>{};
        }
        ORVEK_TRACE(kTarget, "new inode yielded by readdir handle",
                    {{"next_inode", orvek_base::log::Display{fmt::format("{}", **next)}}});
        std::string name((*next)->inode.name());
        // The name and the inode are copied out first, because the lookup is moved into entry next
        // and an accepted entry is moved on into the reply.
        const Inode inode = (*next)->inode;
        const std::int64_t pos = handle->offset.load();
        DirectoryEntryReaddir entry{std::move(**next), pos + 1, std::move(name), 0};
        // A refused entry still owns its lookup with the attributes restored, so it can be put
        // back whole. The position is not advanced, and the next call gives it the same offset.
        if (reply.add_or_keep(entry) == metablock::AddDirEntryResult::ReplyBufferFull) {
            (*pass)->readd(std::move(entry.lookup));
            co_await finish(reply, offset, *handle);
            co_return Result<void>{};
        }
        if (is_readdirplus) remember(inode);
        handle->offset.fetch_add(1);
    }
}

}  // namespace orvek_fs::superblock
