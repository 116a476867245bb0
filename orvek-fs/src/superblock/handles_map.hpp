#pragma once
// Registry of the open file handles of each inode: its readers and its single writer.
//
// Only the storage and the operations that need no inode lock are here; the registration
// operations (each taking the caller's InodeLockedForWriting as proof) come with the
// handle bookkeeping of the filesystem's open and write paths.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "orvek_fs/metablock.hpp"

namespace orvek_fs::superblock::handles_map {

enum class HandleState : std::uint8_t { Active = 0, Inactive = 1 };

struct InodeHandles {
    // The current writer's local staging file, once known.
    std::optional<std::filesystem::path> writer_staging_path;
    // The writer's handle number and state.
    std::optional<std::pair<std::uint64_t, HandleState>> writer;
    std::unordered_map<std::uint64_t, HandleState> readers;
    // Key cell of the writer's upload; a rename rewrites it.
    metablock::SharedKeyCell writer_staged_key;

    bool is_empty() const noexcept { return !writer && readers.empty(); }
};

class InodeHandleMap {
public:
    static constexpr std::size_t kShards = 16;

    // Drops the inode's whole entry; true when there was one.
    bool remove_inode(std::uint64_t ino);
    // The writer's handle number while the writer is Active.
    std::optional<std::uint64_t> active_writer(std::uint64_t ino) const;
    // The inode has a writer (in either state) that has no upload key cell yet.
    bool writer_key_pending(std::uint64_t ino) const;

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::uint64_t, InodeHandles> map;
    };
    Shard& shard(std::uint64_t ino) noexcept { return shards_[ino % kShards]; }
    const Shard& shard(std::uint64_t ino) const noexcept { return shards_[ino % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace orvek_fs::superblock::handles_map

namespace orvek_fs::superblock {
using handles_map::HandleState;
using handles_map::InodeHandleMap;
using handles_map::InodeHandles;
}  // namespace orvek_fs::superblock
