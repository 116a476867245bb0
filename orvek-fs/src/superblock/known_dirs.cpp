#include "orvek_fs/superblock/known_dirs.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::known_dirs {

namespace {

// What the records take in memory, estimated: their own size, the text and maps they point
// to, and per node of a tree or hash container its links and the allocator's header.
constexpr std::size_t kNode = 48;

// Text longer than a string keeps in itself (15 bytes here) is on the heap. Sizes, not
// capacities: a copy of a record weighs what the record did.
std::size_t heap(std::string_view s) { return s.size() > 15 ? s.size() + 1 : 0; }
std::size_t heap_of(const std::optional<std::string>& s) { return s ? heap(*s) : 0; }

template <typename Map>
std::size_t map_heap(const Map& m) {
    std::size_t n = 0;
    for (const auto& [k, v] : m) {
        n += kNode + sizeof(typename Map::value_type) + heap(k);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) n += heap(v);
        else n += v.size();
    }
    return n;
}
std::size_t map_heap(const std::optional<orvek_client::object_client::Metadata>& m) { return m ? map_heap(*m) : 0; }

std::size_t stat_heap(const metablock::InodeStat& s) { return heap_of(s.etag) + map_heap(s.xattrs); }

std::size_t entry_heap(const ReaddirEntry& e) {
    using E = ReaddirEntry;
    if (const auto* o = std::get_if<E::RemoteObject>(&e.v))
        return heap(o->name) + heap(o->full_key) + heap_of(o->storage_class) + heap(o->etag) +
               map_heap(o->user_metadata) + map_heap(o->user_tags);
    if (const auto* p = std::get_if<E::RemotePrefix>(&e.v)) return heap(p->name);
    if (const auto* k = std::get_if<E::Known>(&e.v))
        return heap(k->name) + stat_heap(k->remote.stat) + heap_of(k->remote.symlink_target);
    return stat_heap(std::get<E::LocalInode>(e.v).lookup.stat);
}

std::size_t name_bytes(std::string_view name, const ReaddirEntry& entry) {
    return kNode + sizeof(Names::value_type) + heap(name) + entry_heap(entry);
}

std::size_t unsettled_bytes(std::string_view name) { return kNode + sizeof(std::string) + heap(name); }

}  // namespace

KnownDirs::KnownDirs(std::optional<Duration> lifetime, std::size_t max_bytes) : max_bytes_(max_bytes) {
    if (lifetime && *lifetime > Duration::zero()) lifetime_ = lifetime;
}

std::size_t KnownDirs::dir_bytes(const Names& names) {
    // The directory's slot in the map, its queue pair, and the shared names with their control block.
    std::size_t n = kNode + sizeof(std::pair<const std::uint64_t, Dir>) + 2 * sizeof(std::uint64_t) + sizeof(Names) + 32;
    for (const auto& [name, entry] : names) n += name_bytes(name, entry);
    return n;
}

void KnownDirs::count_in(mem_limiter::SharedMemoryLimiter budget) {
    std::unique_lock lk(mu_);
    if (budget) max_bytes_ = std::min<std::size_t>(max_bytes_, budget->mem_limit() / kBudgetShare);
    charge_ = mem_limiter::Reservation(std::move(budget), mem_limiter::BufferArea::Metadata);
    inner_.shrink_to(max_bytes_);
    settle();
}

void KnownDirs::settle() {
    // Held whether or not reads have left room: the share bounds it.
    if (inner_.total > charge_.bytes()) charge_.grow(inner_.total - charge_.bytes());
    else charge_.shrink(charge_.bytes() - inner_.total);
}

orvek_base::MonoTime KnownDirs::until_from_now() const {
    return metablock::Expiry::from_now(lifetime_.value_or(Duration::zero())).instant();
}

const KnownDirs::Dir* KnownDirs::current(std::uint64_t dir, std::uint64_t generation) const {
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end() || it->second.generation != generation ||
        it->second.known_until < orvek_base::mono_now())
        return nullptr;
    return &it->second;
}

std::optional<KnownName> KnownDirs::find(std::uint64_t dir, std::uint64_t generation, std::string_view name) const {
    std::shared_lock lk(mu_);
    const Dir* d = current(dir, generation);
    if (!d) return std::nullopt;
    if (d->unsettled.contains(name)) return std::nullopt;
    KnownName known{std::nullopt, d->known_until};
    if (auto it = d->names->find(name); it != d->names->end()) known.entry = it->second;
    return known;
}

std::optional<std::pair<SharedNames, orvek_base::MonoTime>> KnownDirs::names(std::uint64_t dir,
                                                                             std::uint64_t generation) const {
    std::shared_lock lk(mu_);
    const Dir* d = current(dir, generation);
    if (!d || !d->unsettled.empty()) return std::nullopt;
    return std::pair<SharedNames, orvek_base::MonoTime>(d->names, d->known_until);
}

void KnownDirs::put(std::uint64_t dir, std::uint64_t generation, Names names, orvek_base::MonoTime known_until) {
    if (!enabled()) return;
    const std::size_t bytes = dir_bytes(names);
    std::unique_lock lk(mu_);
    if (bytes > max_bytes_) inner_.forget(dir);
    else inner_.store(dir, Dir{std::make_shared<Names>(std::move(names)), {}, known_until, generation, 0, bytes}, max_bytes_);
    settle();
}

void KnownDirs::set_name(Dir& d, std::string_view name, std::optional<ReaddirEntry> entry, bool unsettled) {
    // Listings served from the names keep the ones they began with.
    if (d.names.use_count() > 1) d.names = std::make_shared<Names>(*d.names);
    const std::size_t before = d.bytes;
    if (auto at = d.names->find(name); at != d.names->end()) {
        d.bytes -= name_bytes(at->first, at->second);
        if (entry) {
            at->second = std::move(*entry);
            d.bytes += name_bytes(at->first, at->second);
        } else {
            d.names->erase(at);
        }
    } else if (entry) {
        at = d.names->emplace(std::string(name), std::move(*entry)).first;
        d.bytes += name_bytes(at->first, at->second);
    }
    if (unsettled) {
        if (d.unsettled.emplace(name).second) d.bytes += unsettled_bytes(name);
    } else if (auto at = d.unsettled.find(name); at != d.unsettled.end()) {
        d.unsettled.erase(at);
        d.bytes -= unsettled_bytes(name);
    }
    inner_.total = inner_.total - before + d.bytes;
    inner_.shrink_to(max_bytes_);
    settle();
}

void KnownDirs::change(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                       std::optional<ReaddirEntry> entry, bool unsettled) {
    std::unique_lock lk(mu_);
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end()) return;
    Dir& d = it->second;
    if (d.generation != from || d.known_until < orvek_base::mono_now()) {
        inner_.forget(dir);
        settle();
        return;
    }
    d.generation = to;
    set_name(d, name, std::move(entry), unsettled);
}

void KnownDirs::edit(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                     std::optional<ReaddirEntry> entry) {
    change(dir, from, to, name, std::move(entry), false);
}

void KnownDirs::unsettle(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name) {
    change(dir, from, to, name, std::nullopt, true);
}

std::optional<KnownDirs::Question> KnownDirs::ask(std::uint64_t dir, std::uint64_t generation) const {
    std::shared_lock lk(mu_);
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end() || it->second.generation != generation) return std::nullopt;
    return Question{generation, it->second.seq};
}

void KnownDirs::learn(std::uint64_t dir, const Question& question, std::string_view name,
                      std::optional<ReaddirEntry> entry) {
    std::unique_lock lk(mu_);
    auto it = inner_.map.find(dir);
    // Taken again since (the answer may be older), or changed here since (the change's edit is
    // newer than the answer): the answer is not taken.
    if (it == inner_.map.end() || it->second.seq != question.seq || it->second.generation != question.generation ||
        it->second.known_until < orvek_base::mono_now())
        return;
    set_name(it->second, name, std::move(entry), false);
}

void KnownDirs::remove(std::uint64_t dir) {
    std::unique_lock lk(mu_);
    inner_.forget(dir);
    settle();
}

std::size_t KnownDirs::total_bytes() const {
    std::shared_lock lk(mu_);
    return inner_.total;
}

}  // namespace orvek_fs::superblock::known_dirs
