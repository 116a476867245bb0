/*
 * Keeps a set of made-up inodes in memory and answers lookups and listings from it without any
 * store request. Each insert feeds three indexes: the inodes by number, the numbers by parent and
 * name, and the numbers by parent in insertion order. Name lookups and listings find numbers first
 * and then resolve them through the first index, which owns the inodes; the pointers handed out
 * lead into it.
 */
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::synthetic {

namespace {
// 200 years: the attributes never need revalidation.
constexpr auto kNeverStale = std::chrono::seconds(6'307'200'000);
}  // namespace

metablock::Lookup SyntheticInode::to_lookup() const {
    using metablock::InodeKind;
    const metablock::UtcDateTime t(std::chrono::time_point_cast<std::chrono::nanoseconds>(mtime));
    metablock::InodeStat stat;
    stat.expiry = metablock::Expiry::from_now(kNeverStale);
    // For a pipe or socket only the low twelve bits are kept, dropping the file type: 0010644
    // becomes 0644.
    stat.mode = (kind == InodeKind::Fifo || kind == InodeKind::Socket) ? (mode & 07777u) : mode;
    stat.size = (kind == InodeKind::File || kind == InodeKind::Symlink) ? content.size() : 0;
    stat.mtime = t;
    stat.ctime = t;
    stat.atime = t;
    return metablock::Lookup(ino, std::move(stat), kind, std::nullopt);
}

void SyntheticNamespace::insert(SyntheticInode inode) {
    // The number was copied out first because the inode is moved away in the last step.
    const auto ino = inode.ino;
    children_[inode.parent].push_back(ino);
    by_name_.insert_or_assign(std::pair(inode.parent, inode.name), ino);
    by_ino_.insert_or_assign(ino, std::move(inode));
}

void SyntheticNamespace::insert_root(SyntheticInode inode) {
    root_entries_.push_back(inode.ino);
    insert(std::move(inode));
}

void SyntheticNamespace::insert_internal(SyntheticInode inode) { insert(std::move(inode)); }

const SyntheticInode* SyntheticNamespace::get(std::uint64_t ino) const {
    auto it = by_ino_.find(ino);
    return it == by_ino_.end() ? nullptr : &it->second;
}

const SyntheticInode* SyntheticNamespace::lookup(std::uint64_t parent, std::string_view name) const {
    auto it = by_name_.find(std::pair(parent, std::string(name)));
    return it == by_name_.end() ? nullptr : get(it->second);
}

std::optional<std::vector<const SyntheticInode*>> SyntheticNamespace::readdir(std::uint64_t ino) const {
    auto it = children_.find(ino);
    // An inode with no children gives nullopt, not an empty list, whether it is unknown or a
    // directory without entries.
    if (it == children_.end()) return std::nullopt;
    std::vector<const SyntheticInode*> out;
    for (auto child : it->second)
        if (auto* e = get(child)) out.push_back(e);
    return out;
}

std::vector<const SyntheticInode*> SyntheticNamespace::root_entries() const {
    std::vector<const SyntheticInode*> out;
    for (auto ino : root_entries_)
        if (auto* e = get(ino)) out.push_back(e);
    return out;
}

}  // namespace orvek_fs::synthetic
