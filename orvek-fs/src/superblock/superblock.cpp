#include "orvek_fs/superblock/superblock.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/superblock/readdir.hpp"
#include "superblock/log_target.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_fs::superblock {

namespace asio = boost::asio;
namespace metrics = orvek_base::metrics;
namespace oc = orvek_client::object_client;

namespace {


metablock::UtcDateTime now_utc() {
    return metablock::UtcDateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(orvek_base::wall_now()));
}

// A random version 4 UUID as 32 lower-case hexadecimal digits.
std::string new_mount_id() {
    const boost::uuids::uuid id = boost::uuids::random_generator()();
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : id) out += fmt::format("{:02x}", b);
    return out;
}

// How long a directory's knowledge holds: its own bound, within every lifetime its answers
// stand for (the attributes of files and directories, the absence of names, a configured
// listing lifetime). None when lookups are not served from memory or absences are not
// remembered.
std::optional<Duration> knowledge_lifetime(const fs::CacheConfig& c) {
    if (!c.serve_lookup_from_cache || !c.use_negative_cache || !c.known_dir_ttl) return std::nullopt;
    Duration d = std::min({*c.known_dir_ttl, c.file_ttl, c.dir_ttl, c.negative_cache_ttl});
    if (c.dir_listing_ttl) d = std::min(d, *c.dir_listing_ttl);
    return d;
}

// The most the known directories hold, counted in the mount's memory budget besides.
constexpr std::size_t kKnownDirsMaxBytes = 64 << 20;
// The most the numbers of forgotten names take (some 350,000 names), in the budget besides.
constexpr std::size_t kKeptNumbersMaxBytes = 64 << 20;

asio::awaitable<void> evict_task(std::shared_ptr<ObjectCache> cache, ObjectId id) {
    auto r = co_await cache->evict(std::move(id));
    if (!r) {
        ORVEK_DEBUG(kTarget, "failed to evict local store entry after remote 404",
                    {{"e", orvek_base::log::Display{r.error() ? r.error()->to_string() : std::string()}}});
    }
}

}  // namespace

// ---- InodeMap --------------------------------------------------------------------------------

InodeMap::InodeMap()
    : inodes_(metrics::gauge("fs.inodes")),
      directories_(metrics::gauge("fs.inode_kinds", {{"kind", "directory"}})),
      files_(metrics::gauge("fs.inode_kinds", {{"kind", "file"}})) {}

void InodeMap::add_metrics(const Inode& inode) const {
    inodes_.increment(1.0);
    (inode.is_dir_key() ? directories_ : files_).increment(1.0);
}

void InodeMap::remove_metrics(const Inode& inode) const {
    inodes_.decrement(1.0);
    (inode.is_dir_key() ? directories_ : files_).decrement(1.0);
}

void InodeMap::insert(Inode inode, std::uint64_t lookup_count) {
    const std::uint64_t ino = inode.ino();
    ORVEK_TRACE(kTarget, "inserting inode", {{"ino", ino}, {"lookup_count", lookup_count}});
    add_metrics(inode);
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(ino, inode, lookup_count);
    if (!inserted) {
        remove_metrics(it->second.first);
        it->second = {std::move(inode), lookup_count};
    }
}

std::optional<Inode> InodeMap::get_inode(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end()) return std::nullopt;
    return it->second.first;
}

void InodeMap::replace_or_insert(std::uint64_t ino, Inode inode) {
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it != s.map.end()) {
        ORVEK_TRACE(kTarget, "replaced inode", {{"ino", ino}, {"lookup_count", it->second.second}});
        remove_metrics(it->second.first);
        add_metrics(inode);
        it->second.first = std::move(inode);
        return;
    }
    ORVEK_TRACE(kTarget, "inserting inode", {{"ino", ino}, {"lookup_count", std::uint64_t{1}}});
    add_metrics(inode);
    s.map.emplace(ino, std::pair<Inode, std::uint64_t>(std::move(inode), 1));
}

void InodeMap::increase_lookup_count(const Inode& inode) {
    const std::uint64_t ino = inode.ino();
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it != s.map.end()) {
        const std::uint64_t count = ++it->second.second;
        ORVEK_TRACE(kTarget, "incremented lookup count", {{"ino", ino}, {"lookup_count", count}});
        return;
    }
    ORVEK_TRACE(kTarget, "inserting inode", {{"ino", ino}, {"lookup_count", std::uint64_t{1}}});
    add_metrics(inode);
    s.map.emplace(ino, std::pair<Inode, std::uint64_t>(inode, 1));
}

std::optional<Inode> InodeMap::decrease_lookup_count(std::uint64_t ino, std::uint64_t n) {
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end()) return std::nullopt;
    std::uint64_t& count = it->second.second;
    count = n > count ? 0 : count - n;
    ORVEK_TRACE(kTarget, "decremented lookup count", {{"ino", ino}, {"new_lookup_count", count}});
    if (count > 0) return std::nullopt;
    return it->second.first;
}

bool InodeMap::erase_unreferenced(std::uint64_t ino) {
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end() || it->second.second != 0) return false;
    ORVEK_TRACE(kTarget, "removing inode from superblock", {{"ino", ino}});
    remove_metrics(it->second.first);
    s.map.erase(it);
    return true;
}

std::optional<std::uint64_t> InodeMap::lookup_count(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end()) return std::nullopt;
    return it->second.second;
}

std::size_t InodeMap::len() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
        std::shared_lock lk(s.mu);
        n += s.map.size();
    }
    return n;
}

// ---- SuperblockInner ---------------------------------------------------------------------------

SuperblockInner::SuperblockInner(oc::SharedObjectClient c, s3::S3Path path, SuperblockConfig cfg)
    : s3_path(std::make_shared<const s3::S3Path>(std::move(path))),
      negative_cache(cfg.cache_config.negative_cache_ttl, cfg.cache_config.negative_cache_size),
      dir_listing_cache(cfg.cache_config.dir_listing_ttl.value_or(Duration::zero()),
                        cfg.cache_config.dir_listing_cache_size),
      known_dirs(knowledge_lifetime(cfg.cache_config), kKnownDirsMaxBytes),
      // A directory whose number can no longer come back is known no more.
      kept_numbers(kKeptNumbersMaxBytes, [this](std::uint64_t dir) { known_dirs.remove(dir); }),
      mount_time(now_utc()),
      config(std::move(cfg)),
      client(std::move(c)),
      mount_id(new_mount_id()),
      cache_hit_(metrics::counter("metadata_cache.cache_hit")),
      forgotten_before_expiry_(metrics::counter("metadata_cache.inode_forgotten_before_expiry")) {
    inodes.insert(Inode::new_root(s3_path->prefix, mount_time), 1);
}

Result<Inode> SuperblockInner::get(std::uint64_t ino) const {
    auto inode = inodes.get_inode(ino);
    if (!inode) return std::unexpected(InodeError::inode_does_not_exist(ino));
    if (auto v = inode->verify_inode(ino, prefix()); !v) return std::unexpected(std::move(v.error()));
    return std::move(*inode);
}

void SuperblockInner::forget(std::uint64_t ino, std::uint64_t n) {
    auto inode = inodes.get_inode(ino);
    // Tell "not in the table" from "still referenced".
    if (!inode) {
        ORVEK_ERROR(kTarget, fmt::format("forget called on inode {} already removed from the superblock", ino));
        return;
    }
    drop_unreferenced(*inode, n);
}

void SuperblockInner::drop_unreferenced(const Inode& inode, std::uint64_t n) {
    const std::uint64_t ino = inode.ino();
    // The count and the name go together under the parent's lock, which remember takes too: a
    // lookup of the name either counts before this (and the record stays) or finds it gone.
    std::optional<Inode> parent;
    if (ino != 1) parent = inodes.get_inode(inode.parent());
    std::optional<InodeLockedForWriting> pst;
    if (parent) pst.emplace(parent->get_mut_inode_state_no_check());
    auto removed = inodes.decrease_lookup_count(ino, n);
    if (!removed) return;

    // What the store does not hold yet exists only in this record: it stays, with its name in
    // its parent and its number (a write still finishing on it, or below it, finds it and its
    // ancestors by number; the kernel may forget them before their release is taken), at a
    // count of 0 until that content is stored.
    if (holds_local_content(*removed)) {
        ORVEK_TRACE(kTarget, "forgotten inode keeps its name: its content is local", {{"ino", ino}});
        return;
    }
    // The kernel's forgets of a directory and of its children come in any order: a directory
    // naming a child still in the table (counted, or staying for what it holds) stays too, until
    // that child goes, so that the child's number is kept under the directory's.
    if (holds_child_in_table(*removed)) {
        ORVEK_TRACE(kTarget, "forgotten directory keeps its name: a child of it stays", {{"ino", ino}});
        return;
    }
    if (!inodes.erase_unreferenced(ino)) return;
    bool kept = false;
    if (pst) {
        if (auto* dir = (*pst)->kind_data.directory()) {
            auto it = dir->children.find(removed->name());
            if (it != dir->children.end() && it->second.ino() == ino) {
                dir->children.erase(it);
                // Under the parent's lock, as the name is found again under it.
                kept = keep_number(*removed);
            }
            dir->writing_children.erase(ino);
        }
    }
    pst.reset();
    // What is known of a directory whole holds again when its number comes back (with its
    // generation); the kernel lets go of directories whenever it is short of memory, and that is
    // no news from the store. A number that is not kept never comes back.
    if (removed->is_dir_key()) {
        if (!kept) known_dirs.remove(ino);
        dir_listing_cache.remove(ino);
    }
    if (open_handles.remove_inode(ino))
        ORVEK_DEBUG(kTarget, fmt::format("Open file handle(s) found for forgotten inode {}", ino));
    if (auto st = removed->get_inode_state()) forgotten_before_expiry_.increment((*st)->stat.is_valid() ? 1 : 0);
    // A parent forgotten before this may have stayed for it alone.
    if (parent && inodes.lookup_count(parent->ino()) == 0u) drop_unreferenced(*parent, 0);
}

bool SuperblockInner::holds_child_in_table(const Inode& dir) const {
    auto st = dir.get_inode_state();
    const auto* d = st ? (*st)->kind_data.directory() : nullptr;
    if (!d) return false;
    for (const auto& [name, child] : d->children)
        if (inodes.lookup_count(child.ino())) return true;
    return false;
}

namespace {

// What is kept of a record the kernel forgot: its number and kind, and its attributes while
// they hold and tell only what the store told (no change of this mount on its way).
Kept kept_of(std::uint64_t ino, std::string_view name, const InodeState& st, bool serve_from_cache) {
    Kept kept{ino, st.kind_data.kind()};
    if (const auto* d = st.kind_data.directory()) {
        kept.generation = d->generation;
        kept.mtime = st.stat.mtime;
        kept.ctime = st.stat.ctime;
    }
    if (serve_from_cache && st.stat.is_valid() && !st.has_local_state() &&
        st.awaited.awaits() == inode::AwaitedVersion::Awaits::nothing) {
        RemoteLookup remote{kept.kind, st.stat, std::nullopt};
        remote.asked = st.awaited.as_of();
        if (const auto* link = std::get_if<InodeKindData::Symlink>(&st.kind_data.v)) remote.symlink_target = link->target;
        kept.answer = readdir::ReaddirEntry{readdir::ReaddirEntry::Known{std::string(name), std::move(remote)}};
    }
    return kept;
}

}  // namespace

bool SuperblockInner::keep_number(const Inode& removed) {
    std::vector<std::pair<std::string, Kept>> beneath;
    std::optional<Kept> kept;
    const bool serve = cache_config().serve_lookup_from_cache;
    {
        auto st = removed.get_inode_state();
        // A removed directory, or a file whose name is another record's, is not the name's.
        if (!st || (*st)->is_orphaned || (*st)->superseded) return false;
        kept = kept_of(removed.ino(), removed.name(), **st, serve);
        if (const auto* d = (*st)->kind_data.directory()) {
            // Its children the kernel never counted (a plain listing numbered them) keep theirs too.
            for (const auto& [name, child] : d->children) {
                if (inodes.get_inode(child.ino())) continue;
                auto cst = child.get_inode_state();
                if (!cst || (*cst)->is_orphaned || (*cst)->superseded) continue;
                beneath.emplace_back(name, kept_of(child.ino(), name, **cst, serve));
            }
        }
    }
    // The directory after its children: the oldest go first, and its going takes them along.
    for (auto& [name, c] : beneath) kept_numbers.keep(removed.ino(), name, std::move(c));
    kept_numbers.keep(removed.parent(), removed.name(), std::move(*kept));
    return true;
}

bool SuperblockInner::remember_if_named(const Inode& inode, bool count_anyway) {
    if (inode.ino() == 1) {
        inodes.increase_lookup_count(inode);
        return true;
    }
    auto parent = inodes.get_inode(inode.parent());
    if (parent) {
        auto st = parent->get_inode_state();
        if (const auto* dir = st ? (*st)->kind_data.directory() : nullptr) {
            // The record the name holds now: a rename, or a forget and a look, may have made
            // another of the same number since.
            auto it = dir->children.find(inode.name());
            if (it != dir->children.end() && it->second.ino() == inode.ino()) {
                inodes.increase_lookup_count(it->second);
                return true;
            }
        }
    }
    if (parent && give_name_back(*parent, inode)) return true;
    if (!count_anyway) return false;
    // Counted without its name, the number is no longer the name's to keep.
    kept_numbers.drop_number(inode.parent(), inode.name(), inode.ino());
    inodes.increase_lookup_count(inode);
    return false;
}

bool SuperblockInner::give_name_back(const Inode& parent, const Inode& inode) {
    auto pst = parent.get_mut_inode_state();
    if (!pst) return false;
    auto* dir = (*pst)->kind_data.directory();
    if (!dir) return false;
    if (auto it = dir->children.find(inode.name()); it != dir->children.end()) {
        if (it->second.ino() != inode.ino()) return false;
        inodes.increase_lookup_count(it->second);  // named meanwhile
        return true;
    }
    auto kept = kept_numbers.find(parent.ino(), inode.name());
    if (!kept || kept->ino != inode.ino() || inodes.get_inode(inode.ino())) return false;
    // Where its parent is now: no rename moved the parent since the record was made.
    auto name = ValidName::parse_str(inode.name());
    if (!name) return false;
    auto key = parent.valid_key().new_child(*name, inode.kind());
    if (!key || key->as_str() != inode.key()) return false;
    {
        auto st = inode.get_inode_state();
        if (!st || (*st)->is_orphaned || (*st)->superseded || (*st)->kind_data.kind() != kept->kind) return false;
    }
    kept_numbers.take(parent.ino(), inode.name());
    dir->children.emplace(std::string(inode.name()), inode);
    inodes.increase_lookup_count(inode);
    return true;
}

bool SuperblockInner::holds_local_content(const Inode& inode) const {
    std::vector<Inode> dirs;
    {
        auto st = inode.get_inode_state();
        if (!st) return false;  // a removed directory
        if ((*st)->is_orphaned) return false;
        if ((*st)->has_local_state()) return true;
        const auto* d = (*st)->kind_data.directory();
        if (!d) return false;
        if (!d->writing_children.empty()) return true;
        for (const auto& [name, child] : d->children) {
            if (child.is_dir_key()) {
                dirs.push_back(child);
                continue;
            }
            auto cst = child.get_inode_state();
            if (cst && !(*cst)->is_orphaned && (*cst)->has_local_state()) return true;
        }
    }
    for (const auto& dir : dirs)
        if (holds_local_content(dir)) return true;
    return false;
}

void SuperblockInner::evict_local_entry(const Inode& inode, const std::optional<asio::any_io_executor>& executor) {
    if (!object_cache || inode.is_dir_key()) return;
    std::string etag;
    {
        auto st = inode.get_inode_state();
        if (!st || !(*st)->stat.etag) return;
        etag = *(*st)->stat.etag;
    }
    if (!executor) return;
    ObjectId id(full_key_for_inode(inode), metablock::ETag::from_str(etag));
    asio::co_spawn(orvek_base::task_strand(*executor), evict_task(object_cache, std::move(id)),
                   orvek_base::LogIfFailed{"evicting the cached copy of a vanished object"});
}

std::optional<std::uint64_t> SuperblockInner::move_dir_generation(std::uint64_t dir) {
    std::optional<std::uint64_t> from;
    if (auto inode = get(dir)) {
        if (auto st = inode->get_mut_inode_state()) {
            if (auto* d = (*st)->kind_data.directory()) from = d->generation++;
        }
    }
    dir_listing_cache.remove(dir);
    return from;
}

void SuperblockInner::invalidate_dir_listing(std::uint64_t dir) {
    move_dir_generation(dir);
    known_dirs.remove(dir);
}

void SuperblockInner::record_dir_change(std::uint64_t dir, std::string_view name,
                                        std::optional<readdir::ReaddirEntry> entry) {
    if (auto from = move_dir_generation(dir)) known_dirs.edit(dir, *from, *from + 1, name, std::move(entry));
    else known_dirs.remove(dir);
}

void SuperblockInner::record_unsettled_name(std::uint64_t dir, std::string_view name) {
    if (auto from = move_dir_generation(dir)) known_dirs.unsettle(dir, *from, *from + 1, name);
    else known_dirs.remove(dir);
}

std::optional<readdir::ReaddirEntry> SuperblockInner::entry_of(const Inode& inode) const {
    auto st = inode.get_inode_state();
    if (!st || (*st)->has_local_state()) return std::nullopt;
    RemoteLookup remote{(*st)->kind_data.kind(), (*st)->stat, std::nullopt};
    if (const auto* link = std::get_if<InodeKindData::Symlink>(&(*st)->kind_data.v)) remote.symlink_target = link->target;
    return readdir::ReaddirEntry{readdir::ReaddirEntry::Known{std::string(inode.name()), std::move(remote)}};
}

void SuperblockInner::record_dir_entry(const Inode& inode) {
    if (auto entry = entry_of(inode)) record_dir_change(inode.parent(), inode.name(), std::move(entry));
    else record_unsettled_name(inode.parent(), inode.name());
}

std::optional<KnownName> SuperblockInner::known_name(std::uint64_t dir, std::string_view name) const {
    if (!known_dirs.enabled()) return std::nullopt;
    auto generation = current_dir_generation(dir);
    if (!generation) return std::nullopt;
    return known_dirs.find(dir, *generation, name);
}

Duration SuperblockInner::absence_validity(std::uint64_t dir, std::string_view name) const {
    if (!cache_config().serve_lookup_from_cache) return Duration::zero();
    {
        // A child under the name, or a file unlinked while open, is not a plain absence.
        auto parent = get(dir);
        if (!parent) return Duration::zero();
        auto st = parent->get_inode_state();
        if (!st) return Duration::zero();
        const auto* d = (*st)->kind_data.directory();
        if (!d || d->children.contains(name) || d->unlinked_open.contains(name)) return Duration::zero();
    }
    Duration valid = negative_cache.remaining(dir, name);
    if (auto known = known_name(dir, name); known && !known->entry)
        valid = std::max(valid, std::chrono::duration_cast<Duration>(known->known_until - orvek_base::mono_now()));
    return std::max(valid, Duration::zero());
}

std::optional<std::uint64_t> SuperblockInner::current_dir_generation(std::uint64_t dir) const {
    auto inode = get(dir);
    if (!inode) return std::nullopt;
    auto st = inode->get_inode_state();
    if (!st) return std::nullopt;
    if (const auto* d = (*st)->kind_data.directory()) return d->generation;
    return std::nullopt;
}

std::shared_ptr<readdir::DirHandle> SuperblockInner::dir_handle(std::uint64_t fh) const {
    std::shared_lock lk(dir_handles_mu);
    auto it = dir_handles.find(fh);
    return it == dir_handles.end() ? nullptr : it->second;
}

Result<void> SuperblockInner::releasedir(std::uint64_t fh) {
    std::shared_ptr<readdir::DirHandle> released;  // dropped after the lock
    std::unique_lock lk(dir_handles_mu);
    auto it = dir_handles.find(fh);
    if (it == dir_handles.end()) return std::unexpected(InodeError::no_such_dir_handle(fh));
    released = std::move(it->second);
    dir_handles.erase(it);
    return {};
}

// ---- Kinds of store answers --------------------------------------------------------------------

Duration validity_for(const fs::CacheConfig& config, const Inode& inode) {
    return inode.is_dir_key() ? config.dir_ttl : config.file_ttl;
}

InodeKind kind_from_metadata(const oc::Metadata* metadata) {
    if (!metadata) return InodeKind::File;
    auto it = metadata->find(std::string(metablock::stat::kTypeKey));
    if (it == metadata->end()) return InodeKind::File;
    if (it->second == "symlink") return InodeKind::Symlink;
    if (it->second == "fifo") return InodeKind::Fifo;
    if (it->second == "socket") return InodeKind::Socket;
    return InodeKind::File;
}

RemoteLookup remote_lookup_for_object(InodeStat stat, const oc::Metadata* metadata) {
    RemoteLookup r{kind_from_metadata(metadata), std::move(stat), std::nullopt};
    if (r.kind == InodeKind::Symlink) {
        if (auto it = metadata->find(std::string(metablock::stat::kSymlinkSizeKey)); it != metadata->end()) {
            if (auto size = orvek_base::parse::parse_u64(it->second)) r.stat.size = *size;
        }
        if (auto it = metadata->find(std::string(metablock::stat::kSymlinkTargetKey)); it != metadata->end())
            r.symlink_target = it->second;
    } else if (r.kind == InodeKind::Fifo || r.kind == InodeKind::Socket) {
        r.stat.size = 0;
    }
    return r;
}

// ---- Superblock --------------------------------------------------------------------------------

Superblock::Superblock(oc::SharedObjectClient client, s3::S3Path path, SuperblockConfig config)
    : inner_(std::make_shared<SuperblockInner>(std::move(client), std::move(path), std::move(config))) {}

Superblock& Superblock::with_object_cache(std::shared_ptr<ObjectCache> cache) {
    if (inner_.use_count() != 1) {
        std::fputs("internal invariant failure: superblock inner is uniquely held at construction\n", stderr);
        std::abort();
    }
    inner_->object_cache = std::move(cache);
    return *this;
}

Task<Lookup> Superblock::lookup(std::uint64_t parent_ino, std::string name) {
    auto inner = inner_;
    ORVEK_TRACE(kTarget, "lookup", {{"parent", parent_ino}, {"name", std::string_view(name)}});
    // A forget or an unlink may take the name between the answer and its count: the name is
    // then looked up again, so that the kernel never holds a number its parent does not name.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        auto found =
            co_await inner->lookup_by_name(parent_ino, name, inner->cache_config().serve_lookup_from_cache);
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (attempt == kAttempts) inner->remember(found->inode);
        else if (!inner->remember_named(found->inode)) continue;
        co_return std::move(*found).into_lookup();
    }
}

Task<Lookup> Superblock::getattr(std::uint64_t ino, bool force_revalidate) {
    auto inner = inner_;
    std::optional<Inode> looked_at;
    if (auto inode = inner->get(ino)) looked_at = std::move(*inode);
    auto found = co_await inner->getattr_with_inode(ino, force_revalidate);
    if (!found && found.error().kind() == InodeError::Kind::FileDoesNotExist) {
        if (auto held = inner->held_by_opens(ino, force_revalidate, looked_at)) found = std::move(*held);
    }
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return std::move(*found).into_lookup();
}

asio::awaitable<void> Superblock::forget(std::uint64_t ino, std::uint64_t n) {
    inner_->forget(ino, n);
    co_return;
}

Task<std::uint64_t> Superblock::new_readdir_handle(std::uint64_t dir_ino) {
    auto inner = inner_;
    co_return co_await inner->new_readdir_handle_with_pagesize(dir_ino, 1000);
}

Task<void> Superblock::readdir(std::uint64_t parent, std::uint64_t fh, std::int64_t offset, bool is_readdirplus,
                               metablock::DirReplyCallback add) {
    auto inner = inner_;
    co_return co_await inner->readdir(parent, fh, offset, is_readdirplus, std::move(add));
}

Task<void> Superblock::releasedir(std::uint64_t fh) { co_return inner_->releasedir(fh); }

void Superblock::on_version_moved(std::function<void(std::uint64_t ino)> hook) { inner_->version_moved = std::move(hook); }

asio::awaitable<void> Superblock::settle_extension(orvek_client::store_extensions::Extension extension) {
    auto client = inner_->client;
    co_await client->settle_extension(extension);
}

}  // namespace orvek_fs::superblock

fmt::format_context::iterator fmt::formatter<orvek_fs::superblock::RemoteLookup>::format(
    const orvek_fs::superblock::RemoteLookup& r, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "RemoteLookup {{ kind: {}, stat: {}, symlink_target: {} }}", r.kind, r.stat,
                          orvek_base::text::quote_optional(r.symlink_target));
}
