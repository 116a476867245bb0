#include "orvek_fs/superblock/known_dirs.hpp"

#include <mutex>

#include "orvek_fs/metablock/expiry.hpp"

namespace orvek_fs::superblock::known_dirs {

KnownDirs::KnownDirs(std::optional<Duration> lifetime, std::size_t max_entries) : max_entries_(max_entries) {
    if (lifetime && *lifetime > Duration::zero()) lifetime_ = lifetime;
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
    const bool fits = names.size() <= max_entries_;
    std::unique_lock lk(mu_);
    if (!fits) {
        inner_.forget(dir);
        return;
    }
    inner_.store(dir, Dir{std::make_shared<Names>(std::move(names)), {}, known_until, generation, 0}, max_entries_);
}

void KnownDirs::set_name(Dir& d, std::string_view name, std::optional<ReaddirEntry> entry, bool unsettled) {
    // Listings served from the names keep the ones they began with.
    if (d.names.use_count() > 1) d.names = std::make_shared<Names>(*d.names);
    const std::size_t before = d.entry_count();
    if (entry) {
        auto at = d.names->find(name);
        if (at == d.names->end()) d.names->emplace(std::string(name), std::move(*entry));
        else at->second = std::move(*entry);
    } else if (auto at = d.names->find(name); at != d.names->end()) {
        d.names->erase(at);
    }
    if (unsettled) d.unsettled.emplace(name);
    else if (auto at = d.unsettled.find(name); at != d.unsettled.end()) d.unsettled.erase(at);
    inner_.total_entries = inner_.total_entries - before + d.entry_count();
    inner_.shrink_to(max_entries_);
}

void KnownDirs::change(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                       std::optional<ReaddirEntry> entry, bool unsettled) {
    std::unique_lock lk(mu_);
    auto it = inner_.map.find(dir);
    if (it == inner_.map.end()) return;
    Dir& d = it->second;
    if (d.generation != from || d.known_until < orvek_base::mono_now()) {
        inner_.forget(dir);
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
}

std::size_t KnownDirs::total_entries() const {
    std::shared_lock lk(mu_);
    return inner_.total_entries;
}

}  // namespace orvek_fs::superblock::known_dirs
