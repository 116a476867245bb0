#pragma once
// The read-only entries that exist only inside the mount (the hidden ".orvek" directory and
// the documents under it). Built once before the mount serves, then only read, without locks.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvek_base/clock.hpp"
#include "orvek_fs/metablock/lookup.hpp"

namespace orvek_fs::synthetic {

// Numbers from here up are synthetic; the annotation tree's range lies inside, so callers
// test for an annotation number first.
inline constexpr std::uint64_t kSyntheticInoBase = 0xFFFFFFFF00000000ull;

inline bool is_synthetic_ino(std::uint64_t ino) noexcept { return ino >= kSyntheticInoBase; }

struct SyntheticInode {
    std::uint64_t ino = 0;
    std::uint64_t parent = 1;
    std::string name;
    metablock::InodeKind kind = metablock::InodeKind::File;
    std::uint16_t mode = 0;
    orvek_base::WallTime mtime{};
    // A file's bytes or a link's target; empty for directories.
    std::vector<std::uint8_t> content;

    // Attributes that never go stale; no location (there is no object).
    metablock::Lookup to_lookup() const;
};

class SyntheticNamespace {
public:
    SyntheticNamespace() = default;

    // ---- Building ---------------------------------------------------------------------------
    std::uint64_t next_ino() { return next_ino_++; }
    // A top-level entry (its parent is usually the mount root).
    void insert_root(SyntheticInode inode);
    // An entry below another synthetic directory.
    void insert_internal(SyntheticInode inode);

    // ---- Reading ----------------------------------------------------------------------------
    const SyntheticInode* get(std::uint64_t ino) const;
    const SyntheticInode* lookup(std::uint64_t parent, std::string_view name) const;
    // The entries of a directory in insertion order; absent when it has none recorded.
    std::optional<std::vector<const SyntheticInode*>> readdir(std::uint64_t ino) const;
    std::vector<const SyntheticInode*> root_entries() const;

private:
    void insert(SyntheticInode inode);

    std::unordered_map<std::uint64_t, SyntheticInode> by_ino_;
    std::map<std::pair<std::uint64_t, std::string>, std::uint64_t, std::less<>> by_name_;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children_;
    std::vector<std::uint64_t> root_entries_;
    std::uint64_t next_ino_ = kSyntheticInoBase;
};

}  // namespace orvek_fs::synthetic
