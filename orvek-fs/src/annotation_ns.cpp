/*
 * Hands out inode numbers for (parent, name) pairs and forgets those left idle. Three maps,
 * guarded by one mutex, describe each number: by name, by number and by parent. intern and get
 * refresh an entry's time and run the sweep, while parent_of only reads.
 */
#include "orvek_fs/annotation_ns.hpp"

#include <vector>

namespace orvek_fs::annotation_ns {

AnnotationNamespace::AnnotationNamespace()
    : next_ino_(kAnnotationRootIno + 1), last_sweep_(orvek_base::mono_now()) {
    by_ino_.emplace(kAnnotationRootIno, Entry{AnnNode{AnnNode::Root{}}, kAnnotationRootIno, "", last_sweep_});
}

std::expected<std::uint64_t, AnnotationSpaceExhausted> AnnotationNamespace::intern(std::uint64_t parent,
                                                                                   std::string name, AnnNode node) {
    const auto now = orvek_base::mono_now();
    std::lock_guard lk(mu_);
    // A known pair keeps its number and its stored node; the node passed in is then ignored.
    if (auto it = by_parent_name_.find(std::pair(parent, name)); it != by_parent_name_.end()) {
        if (auto e = by_ino_.find(it->second); e != by_ino_.end()) e->second.touched = now;
        return it->second;
    }
    // Checked before the increment, so kExhaustedIno is never handed out and the counter never
    // passes it.
    if (next_ino_ == kExhaustedIno) return std::unexpected(AnnotationSpaceExhausted{});
    const std::uint64_t ino = next_ino_++;
    by_parent_name_.emplace(std::pair(parent, name), ino);
    by_ino_.emplace(ino, Entry{std::move(node), parent, std::move(name), now});
    parent_of_.emplace(ino, parent);
    maybe_sweep(now);
    return ino;
}

std::optional<AnnNode> AnnotationNamespace::get(std::uint64_t ino) {
    const auto now = orvek_base::mono_now();
    std::lock_guard lk(mu_);
    std::optional<AnnNode> node;
    if (auto it = by_ino_.find(ino); it != by_ino_.end()) {
        it->second.touched = now;
        node = it->second.node;
    }
    // Runs after the touch above, so the entry just looked up is not swept.
    maybe_sweep(now);
    return node;
}

std::optional<std::uint64_t> AnnotationNamespace::parent_of(std::uint64_t ino) const {
    std::lock_guard lk(mu_);
    auto it = parent_of_.find(ino);
    if (it == parent_of_.end()) return std::nullopt;
    return it->second;
}

void AnnotationNamespace::set_root_parent(std::uint64_t parent) {
    std::lock_guard lk(mu_);
    // The first call wins; until then the root has no parent on record.
    parent_of_.try_emplace(kAnnotationRootIno, parent);
}

void AnnotationNamespace::set_next_ino_for_test(std::uint64_t next) {
    std::lock_guard lk(mu_);
    next_ino_ = next;
}

void AnnotationNamespace::maybe_sweep(orvek_base::MonoTime now) {
    if (now < last_sweep_ || now - last_sweep_ < kSweepInterval) return;
    last_sweep_ = now;
    std::vector<std::uint64_t> idle;
    for (const auto& [ino, e] : by_ino_) {
        // now is read before the lock is taken, so another thread may have stored a later time;
        // such entries count as fresh.
        if (ino != kAnnotationRootIno && e.touched <= now && now - e.touched >= kIdle) idle.push_back(ino);
    }
    for (auto ino : idle) {
        auto it = by_ino_.find(ino);
        // Uses the parent and name held in the entry, so it must come before the entry is erased.
        by_parent_name_.erase(std::pair(it->second.parent, it->second.name));
        parent_of_.erase(ino);
        by_ino_.erase(it);
    }
}

}  // namespace orvek_fs::annotation_ns
