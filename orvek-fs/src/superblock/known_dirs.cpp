/*
 * Holds whole directory listings in memory and answers for their names, absences included, until
 * they expire. put stores a listing for one generation of a directory; edit and unsettle carry it
 * to the next generation with one name changed, while ask and learn bring a store's answer into
 * it. Readers share mu_ and writers hold it alone. Names handed out to running listings are
 * shared, so a change works on a copy, and the byte limit covers both.
 */
#include "orvek_fs/superblock/known_dirs.hpp"

#include <algorithm>
#include <mutex>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::known_dirs {

namespace {

using readdir::heap_bytes_of;
using readdir::kNodeBytes;

std::size_t name_bytes(std::string_view name, const ReaddirEntry& entry) {
    return kNodeBytes + sizeof(Names::value_type) + heap_bytes_of(name) + entry.heap_bytes();
}

std::size_t unsettled_bytes(std::string_view name) { return kNodeBytes + sizeof(std::string) + heap_bytes_of(name); }

}  // namespace

KnownDirs::KnownDirs(std::optional<Duration> lifetime, std::size_t max_bytes) : max_bytes_(max_bytes) {
    // A zero or negative lifetime counts as none given.
    if (lifetime && *lifetime > Duration::zero()) lifetime_ = lifetime;
}

std::size_t KnownDirs::dir_bytes(const Names& names) {
    // The directory's slot in the map, its queue pair, and the shared names with their control block.
    std::size_t n = kNodeBytes + sizeof(std::pair<const std::uint64_t, Dir>) + 2 * sizeof(std::uint64_t) + sizeof(Names) + 32;
    for (const auto& [name, entry] : names) n += name_bytes(name, entry);
    return n;
}

// Reaching the limit exactly is allowed: with a limit of 1000, a total of 600 and 300 detached,
// 100 more fit and 101 do not.
bool KnownDirs::over(std::size_t more) const noexcept { return inner_.total + detached_->load() + more > max_bytes_; }

void KnownDirs::count_in(mem_limiter::SharedMemoryLimiter budget) {
    std::unique_lock lk(mu_);
    if (budget) max_bytes_ = std::min<std::size_t>(max_bytes_, budget->mem_limit() / kBudgetShare);
    budget_ = budget;
    for (auto& [dir, d] : inner_.map) d.names.count_in(budget);
    inner_.shrink_while([&] { return over(); });
}

orvek_base::MonoTime KnownDirs::until_from_now() const {
    return metablock::Expiry::from_now(lifetime_.value_or(Duration::zero())).instant();
}

// Needs mu_ held, and the pointer is good only until it is released. Null means unknown, of
// another generation or expired alike.
const KnownDirs::Dir* KnownDirs::current(std::uint64_t dir, std::uint64_t generation) const {
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end() || it->second.generation != generation ||
        it->second.known_until < orvek_base::mono_now())
        return nullptr;
    return &it->second;
}

// Gives nullopt when the directory is not known or the name is in doubt, and a KnownName without
// an entry when the name is known to be absent.
std::optional<KnownName> KnownDirs::find(std::uint64_t dir, std::uint64_t generation, std::string_view name) const {
    std::shared_lock lk(mu_);
    const Dir* d = current(dir, generation);
    if (!d) return std::nullopt;
    if (d->unsettled.contains(name)) return std::nullopt;
    KnownName known{std::nullopt, d->known_until, d->taken_at};
    if (auto it = d->names.value().find(name); it != d->names.value().end()) known.entry = it->second;
    return known;
}

std::optional<std::pair<SharedNames, orvek_base::MonoTime>> KnownDirs::names(std::uint64_t dir,
                                                                             std::uint64_t generation,
                                                                             orvek_base::MonoTime* taken_at) const {
    std::shared_lock lk(mu_);
    const Dir* d = current(dir, generation);
    // One name in doubt is enough to refuse the whole listing, while find still answers for the
    // others.
    if (!d || !d->unsettled.empty()) return std::nullopt;
    if (taken_at) *taken_at = d->taken_at;
    return std::pair<SharedNames, orvek_base::MonoTime>(d->names.share(), d->known_until);
}

void KnownDirs::put(std::uint64_t dir, std::uint64_t generation, Names names, orvek_base::MonoTime known_until,
                    std::optional<orvek_base::MonoTime> taken_at) {
    if (!enabled()) return;
    const auto as_of = taken_at.value_or(orvek_base::mono_now());
    const std::size_t bytes = dir_bytes(names);
    std::unique_lock lk(mu_);
    // The earlier knowledge goes even when the new listing turns out too big to store.
    inner_.forget(dir);
    if (bytes > max_bytes_) return;
    inner_.shrink_while([&] { return over(bytes); });
    // What listings still hold leaves no room.
    if (over(bytes)) return;
    Dir d{CacheHold<Names>(std::move(names), detached_, budget_, bytes), {}, known_until, generation, 0, bytes, as_of};
    inner_.store_after(dir, std::move(d), [] { return false; });
}

// Needs mu_ held alone and dir in the map, as at() throws otherwise. An empty entry takes the name
// out.
void KnownDirs::set_name(std::uint64_t dir, std::string_view name, std::optional<ReaddirEntry> entry, bool unsettled) {
    Dir& d = inner_.map.at(dir);
    if (d.names.shared()) {
        // Listings served from the names keep the ones they began with; those are counted on
        // until the listings end, beside the copy, or the knowledge goes.
        if (over(d.bytes)) {
            // The copy would come on top of the old names: with a limit of 1000, nothing detached
            // yet and a total of 700, 400 of it this directory's, over(400) sees 1100 and the
            // directory is forgotten.
            inner_.forget(dir);
            return;
        }
        d.names = CacheHold<Names>(Names(d.names.value()), detached_, budget_, d.bytes);
    }
    Names& names = d.names.value();
    const std::size_t before = d.bytes;
    if (auto at = names.find(name); at != names.end()) {
        d.bytes -= name_bytes(at->first, at->second);
        if (entry) {
            at->second = std::move(*entry);
            d.bytes += name_bytes(at->first, at->second);
        } else {
            names.erase(at);
        }
    } else if (entry) {
        at = names.emplace(std::string(name), std::move(*entry)).first;
        d.bytes += name_bytes(at->first, at->second);
    }
    if (unsettled) {
        // A name put in doubt twice is charged once.
        if (d.unsettled.emplace(name).second) d.bytes += unsettled_bytes(name);
    } else if (auto at = d.unsettled.find(name); at != d.unsettled.end()) {
        d.unsettled.erase(at);
        d.bytes -= unsettled_bytes(name);
    }
    d.names.set_bytes(d.bytes);
    inner_.total = inner_.total - before + d.bytes;
    // This can drop the directory just changed, so d must not be used after it.
    inner_.shrink_while([&] { return over(); });
}

void KnownDirs::change(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                       std::optional<ReaddirEntry> entry, bool unsettled) {
    std::unique_lock lk(mu_);
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end()) return;
    Dir& d = it->second;
    // Knowledge that missed a change cannot be carried on: a listing at generation 4 takes a
    // change from 4 to 5, but one from 6 to 7 makes it forgotten. A change does not extend
    // known_until.
    if (d.generation != from || d.known_until < orvek_base::mono_now()) {
        inner_.forget(dir);
        return;
    }
    d.generation = to;
    set_name(dir, name, std::move(entry), unsettled);
}

void KnownDirs::edit(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                     std::optional<ReaddirEntry> entry) {
    change(dir, from, to, name, std::move(entry), false);
}

void KnownDirs::unsettle(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name) {
    change(dir, from, to, name, std::nullopt, true);
}

// To be called before the store is asked. The seq lets learn tell a listing put again at the same
// generation from the one the question was about.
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
    // The answer settles a name that was in doubt and leaves the generation alone, so other
    // questions asked at it can still be learned.
    set_name(dir, name, std::move(entry), false);
}

void KnownDirs::remove(std::uint64_t dir) {
    std::unique_lock lk(mu_);
    inner_.forget(dir);
}

std::size_t KnownDirs::total_bytes() const {
    std::shared_lock lk(mu_);
    // Leaves out the detached bytes, which over() adds to this figure.
    return inner_.total;
}

}  // namespace orvek_fs::superblock::known_dirs
