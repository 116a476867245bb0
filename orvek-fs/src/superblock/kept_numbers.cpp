/*
 * Keeps the inode numbers of forgotten records under their parent and name, within a byte limit,
 * so that a name found again can get its old number back. by_name_ owns the entries and by_age_
 * points into it to find the oldest; both change together with total_ and charge_ under mu_. The
 * numbers of directories that go are gathered in a list while the lock is held and told to
 * dir_gone_ after its release.
 */
#include "orvek_fs/superblock/kept_numbers.hpp"

#include <algorithm>
#include <iterator>

#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock::kept_numbers {

KeptNumbers::KeptNumbers(std::size_t max_bytes, DirGone dir_gone)
    : max_bytes_(max_bytes), dir_gone_(std::move(dir_gone)) {}

// Has to give the same figure when an entry goes in and when it comes out, or total_ and charge_
// drift; only the name's text and the answer make it vary.
std::size_t KeptNumbers::entry_bytes(std::string_view name, const Kept& kept) noexcept {
    // A node in each map, and the name's text when it does not fit in the string itself.
    return 2 * readdir::kNodeBytes + sizeof(ByName::value_type) + sizeof(ByAge::value_type) +
           readdir::heap_bytes_of(name) + (kept.answer ? kept.answer->heap_bytes() : 0);
}

void KeptNumbers::count_in(mem_limiter::SharedMemoryLimiter budget) {
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard lk(mu_);
        if (budget) max_bytes_ = std::min<std::size_t>(max_bytes_, budget->mem_limit() / kBudgetShare);
        charge_ = mem_limiter::Reservation(std::move(budget), mem_limiter::BufferArea::Metadata);
        charge_.grow(total_);
        shrink(gone);
    }
    tell(gone);
}

void KeptNumbers::keep(std::uint64_t parent, std::string_view name, Kept kept) {
    const std::size_t bytes = entry_bytes(name, kept);
    std::vector<std::uint64_t> gone;
    {
        std::lock_guard lk(mu_);
        if (auto it = by_name_.find(KeyView{parent, name}); it != by_name_.end()) {
            // Another number under the name is no name's any more.
            const Kept earlier = erase(it);
            if (earlier.ino != kept.ino && earlier.kind == metablock::InodeKind::Directory) gone.push_back(earlier.ino);
        }
        if (bytes <= max_bytes_) {
            auto [it, added] = by_name_.emplace(Key{parent, std::string(name)}, Slot{std::move(kept), next_seq_++});
            by_age_.emplace(it->second.seq, &it->first);
            total_ += bytes;
            charge_.grow(bytes);
            // The new entry is the youngest and fits on its own, so older ones go first: with a
            // limit of 1000 and entries of 400 and 500, adding 300 makes 1200, and dropping the
            // 400 is enough.
            shrink(gone);
        } else if (kept.kind == metablock::InodeKind::Directory) {
            gone.push_back(kept.ino);
        }
        erase_beneath(gone);
    }
    tell(gone);
}

std::optional<Kept> KeptNumbers::take(std::uint64_t parent, std::string_view name) {
    std::lock_guard lk(mu_);
    auto it = by_name_.find(KeyView{parent, name});
    if (it == by_name_.end()) return std::nullopt;
    return erase(it);
}

// For an entry already taken out: take and erase neither tell of a directory nor clear what is
// kept beneath it.
void KeptNumbers::let_go(const Kept& kept) {
    if (kept.kind != metablock::InodeKind::Directory) return;
    std::vector<std::uint64_t> gone{kept.ino};
    {
        std::lock_guard lk(mu_);
        erase_beneath(gone);
    }
    tell(gone);
}

void KeptNumbers::drop(std::uint64_t parent, std::string_view name) {
    if (auto kept = take(parent, name)) let_go(*kept);
}

void KeptNumbers::drop_number(std::uint64_t parent, std::string_view name, std::uint64_t ino) {
    std::optional<Kept> kept;
    {
        std::lock_guard lk(mu_);
        auto it = by_name_.find(KeyView{parent, name});
        if (it == by_name_.end() || it->second.kept.ino != ino) return;
        kept = erase(it);
    }
    // let_go locks mu_ itself, so the block above has to end first.
    let_go(*kept);
}

std::optional<Kept> KeptNumbers::find(std::uint64_t parent, std::string_view name) const {
    std::lock_guard lk(mu_);
    auto it = by_name_.find(KeyView{parent, name});
    if (it == by_name_.end()) return std::nullopt;
    return it->second.kept;
}

std::size_t KeptNumbers::size() const {
    std::lock_guard lk(mu_);
    return by_name_.size();
}

std::size_t KeptNumbers::total_bytes() const {
    std::lock_guard lk(mu_);
    return total_;
}

Kept KeptNumbers::erase(ByName::iterator it) {
    // Moved out first, so the size below is worked out from kept and not from the emptied slot.
    // The slot's seq is still needed to find the by_age_ entry, so by_name_ is erased last.
    Kept kept = std::move(it->second.kept);
    const std::size_t bytes = entry_bytes(it->first.child_name, kept);
    by_age_.erase(it->second.seq);
    by_name_.erase(it);
    total_ -= bytes;
    charge_.shrink(bytes);
    return kept;
}

void KeptNumbers::shrink(std::vector<std::uint64_t>& gone) {
    while (total_ > max_bytes_ && !by_age_.empty()) {
        const Kept oldest = erase(by_name_.find(*by_age_.begin()->second));
        if (oldest.kind == metablock::InodeKind::Directory) gone.push_back(oldest.ino);
    }
}

void KeptNumbers::erase_beneath(std::vector<std::uint64_t>& gone) {
    // The list grows while it is walked, hence the index: with 7 in it and directory 9 kept under
    // 7, 9 is appended and its own entries go in a later round.
    for (std::size_t i = 0; i < gone.size(); ++i) {
        const std::uint64_t dir = gone[i];
        auto it = by_name_.lower_bound(KeyView{dir, std::string_view()});
        while (it != by_name_.end() && it->first.parent_ino == dir) {
            auto next = std::next(it);
            const Kept beneath = erase(it);
            if (beneath.kind == metablock::InodeKind::Directory) gone.push_back(beneath.ino);
            it = next;
        }
    }
}

void KeptNumbers::tell(const std::vector<std::uint64_t>& gone) const {
    if (!dir_gone_) return;
    for (std::uint64_t dir : gone) dir_gone_(dir);
}

}  // namespace orvek_fs::superblock::kept_numbers
