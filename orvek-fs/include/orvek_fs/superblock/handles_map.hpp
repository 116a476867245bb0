#pragma once
// Registry of the open file handles of each inode: its readers and its single writer.
//
// Every change to an inode's entry is made while the caller holds that inode's state write
// lock; the operations take the caller's InodeLockedForWriting as proof and read the inode
// number from it. The shard lock is taken inside the inode lock and only within one call.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "orvek_base/async/oneshot.hpp"
#include "orvek_fs/metablock.hpp"
#include "orvek_fs/superblock/inode.hpp"

namespace orvek_fs::superblock::handles_map {

using inode::InodeLockedForWriting;

enum class HandleState : std::uint8_t { Active = 0, Inactive = 1 };

enum class SetWriterError : std::uint8_t { ActiveWriter };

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

    // Registers `fh` as an Active reader unless an Active writer exists. An Inactive writer
    // is displaced (its key cell and staging path stay in the entry).
    bool try_add_reader(const InodeLockedForWriting& locked, std::uint64_t fh);
    // Beside an Active writer whose staging file is known: registers `fh` and answers the path.
    std::optional<std::filesystem::path> add_reader_alongside_writer(const InodeLockedForWriting& locked,
                                                                     std::uint64_t fh);
    void deactivate_reader(const InodeLockedForWriting& locked, std::uint64_t fh);
    bool try_activate_reader(const InodeLockedForWriting& locked, std::uint64_t fh);
    // Drops the entry when neither readers nor a writer remain.
    void remove_reader(const InodeLockedForWriting& locked, std::uint64_t fh);
    // Refused while another writer is Active; clears the key cell and the staging path.
    std::expected<void, SetWriterError> set_writer(const InodeLockedForWriting& locked, std::uint64_t fh);
    // Recorded only when `fh` is the writer (in either state).
    void attach_writer_staged_key(const InodeLockedForWriting& locked, std::uint64_t fh,
                                  metablock::SharedKeyCell key_cell);
    // The writer's key cell; null when there is none or no entry.
    metablock::SharedKeyCell writer_staged_key(const InodeLockedForWriting& locked) const;
    void attach_writer_staging_path(const InodeLockedForWriting& locked, std::uint64_t fh,
                                    std::filesystem::path path);
    bool try_activate_writer(const InodeLockedForWriting& locked, std::uint64_t fh);
    bool try_deactivate_writer(const InodeLockedForWriting& locked, std::uint64_t fh);
    // Clears the writer with its key cell and staging path; drops an entry left empty.
    bool try_remove_writer(const InodeLockedForWriting& locked, std::uint64_t fh);
    // The inode has a writer and another handle than `fh` is it.
    bool writer_is_other_than(const InodeLockedForWriting& locked, std::uint64_t fh) const;

    // Without the inode lock: these only read or drop an entry.
    // Drops the inode's whole entry; true when there was one.
    bool remove_inode(std::uint64_t ino);
    // The inode has an open handle (a reader or a writer, in either state). Under the inode's
    // lock, the answer holds while the lock does.
    bool has_handles(std::uint64_t ino) const;
    // The writer's handle number while the writer is Active.
    std::optional<std::uint64_t> active_writer(std::uint64_t ino) const;
    // The inode has a writer (in either state) that has no upload key cell yet.
    bool writer_key_pending(std::uint64_t ino) const;
    // Notified whenever a writer attaches its key cell or leaves, which may end
    // `writer_key_pending` for its inode. Read `epoch()` before asking `writer_key_pending`.
    orvek_base::async::Notify& writer_changes() noexcept { return writer_changes_; }

    // A copy of the inode's entry (tests and diagnostics).
    std::optional<InodeHandles> snapshot(std::uint64_t ino) const;

private:
    struct Shard {
        mutable std::shared_mutex mu;
        std::unordered_map<std::uint64_t, InodeHandles> map;
    };
    Shard& shard(std::uint64_t ino) noexcept { return shards_[ino % kShards]; }
    const Shard& shard(std::uint64_t ino) const noexcept { return shards_[ino % kShards]; }

    std::array<Shard, kShards> shards_;
    orvek_base::async::Notify writer_changes_;
};

}  // namespace orvek_fs::superblock::handles_map

namespace orvek_fs::superblock {
using handles_map::HandleState;
using handles_map::InodeHandleMap;
using handles_map::InodeHandles;
using handles_map::SetWriterError;
}  // namespace orvek_fs::superblock
