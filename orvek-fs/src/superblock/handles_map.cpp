#include "orvek_fs/superblock/handles_map.hpp"

#include <mutex>

namespace orvek_fs::superblock::handles_map {

bool InodeHandleMap::remove_inode(std::uint64_t ino) {
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    return s.map.erase(ino) > 0;
}

std::optional<std::uint64_t> InodeHandleMap::active_writer(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end() || !it->second.writer || it->second.writer->second != HandleState::Active)
        return std::nullopt;
    return it->second.writer->first;
}

bool InodeHandleMap::writer_key_pending(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    return it != s.map.end() && it->second.writer && !it->second.writer_staged_key;
}

}  // namespace orvek_fs::superblock::handles_map
