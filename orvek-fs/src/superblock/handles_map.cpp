/*
 * Keeps a sharded, in-memory record of the reader handles and the one writer slot of each inode,
 * where a handle is Active or Inactive. Operations that change an existing handle take an
 * InodeLockedForWriting, so the inode lock comes first and the shard mutex is nested inside it for
 * the length of the call. A writer enters through set_writer, gains its key cell and staging path
 * through the attach calls, and leaves through try_remove_writer, remove_inode or a reader that
 * displaces it while Inactive. Steps that waiters may care about notify writer_changes_ after the
 * shard mutex is released.
 */
#include "orvek_fs/superblock/handles_map.hpp"

#include <mutex>

namespace orvek_fs::superblock::handles_map {

namespace {
// An Inactive writer still fills the slot but does not block others: a new reader or a new writer
// may take its place.
bool writer_active(const InodeHandles& h) { return h.writer && h.writer->second == HandleState::Active; }
// Matches the writer in either state. Callers use it so that a handle which has lost the slot
// cannot touch its successor's data.
bool writer_is(const InodeHandles& h, std::uint64_t fh) { return h.writer && h.writer->first == fh; }
}  // namespace

// Fails only while a writer is Active; an Inactive one gives way. With writer {7, Inactive} and fh
// 9, the writer is cleared, readers gains 9 as Active and the result is true, after which
// try_activate_writer for 7 returns false.
bool InodeHandleMap::try_add_reader(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    InodeHandles& h = s.map[locked.ino()];
    // Leaves no empty entry behind: an Active writer means the entry was there before operator[]
    // ran.
    if (writer_active(h)) return false;
    const bool displaced = h.writer.has_value();
    h.writer.reset();
    // insert_or_assign also turns a handle that is already listed as Inactive back to Active.
    h.readers.insert_or_assign(fh, HandleState::Active);
    // Unlocking first keeps woken waiters from running straight into this shard's mutex.
    lk.unlock();
    if (displaced) writer_changes_.notify_waiters();
    return true;
}

// Lets a reader join an Active writer by handing it the writer's staging file. Returns nullopt,
// with no reader added, when the writer is absent or Inactive or its path is not attached yet.
std::optional<std::filesystem::path> InodeHandleMap::add_reader_alongside_writer(const InodeLockedForWriting& locked,
                                                                                 std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    InodeHandles& h = s.map[locked.ino()];
    if (!writer_active(h) || !h.writer_staging_path) {
        // operator[] may just have created this entry, so an empty one is taken out again. The
        // reference h is dangling after the erase.
        if (h.is_empty()) s.map.erase(locked.ino());
        return std::nullopt;
    }
    h.readers.insert_or_assign(fh, HandleState::Active);
    return h.writer_staging_path;
}

// Keeps the handle listed, so has_handles stays true and try_activate_reader can bring it back. An
// unknown inode or handle is ignored.
void InodeHandleMap::deactivate_reader(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end()) return;
    if (auto r = it->second.readers.find(fh); r != it->second.readers.end()) r->second = HandleState::Inactive;
}

// False means the handle is no longer registered. Only the reader's own entry decides; the writer
// is not consulted.
bool InodeHandleMap::try_activate_reader(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end()) return false;
    auto r = it->second.readers.find(fh);
    if (r == it->second.readers.end()) return false;
    r->second = HandleState::Active;
    return true;
}

void InodeHandleMap::remove_reader(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end()) return;
    it->second.readers.erase(fh);
    // The entry goes only when no writer remains either, since is_empty checks both.
    if (it->second.is_empty()) s.map.erase(it);
}

// Takes the slot when it is free or its holder is Inactive; registered readers stay as they are. A
// second call with the same fh while it is Active also fails with ActiveWriter.
std::expected<void, SetWriterError> InodeHandleMap::set_writer(const InodeLockedForWriting& locked,
                                                               std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    InodeHandles& h = s.map[locked.ino()];
    if (writer_active(h)) return std::unexpected(SetWriterError::ActiveWriter);
    h.writer = {fh, HandleState::Active};
    // The key cell and path belong to the previous writer. Clearing them makes writer_key_pending
    // true until the new writer attaches its own key.
    h.writer_staged_key.reset();
    h.writer_staging_path.reset();
    return {};
}

void InodeHandleMap::attach_writer_staged_key(const InodeLockedForWriting& locked, std::uint64_t fh,
                                              metablock::SharedKeyCell key_cell) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    // A handle displaced in the meantime is dropped silently, so its key never lands on another
    // writer.
    if (it == s.map.end() || !writer_is(it->second, fh)) return;
    it->second.writer_staged_key = std::move(key_cell);
    lk.unlock();
    // Attaching a key can end the state that writer_key_pending reports, so waiters need to look
    // again.
    writer_changes_.notify_waiters();
}

// Null covers both an inode without an entry and one with no key cell attached.
metablock::SharedKeyCell InodeHandleMap::writer_staged_key(const InodeLockedForWriting& locked) const {
    const Shard& s = shard(locked.ino());
    std::shared_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    return it == s.map.end() ? nullptr : it->second.writer_staged_key;
}

// Until this has run for the current writer, add_reader_alongside_writer turns readers away. A
// handle that is not the writer is ignored.
void InodeHandleMap::attach_writer_staging_path(const InodeLockedForWriting& locked, std::uint64_t fh,
                                                std::filesystem::path path) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it != s.map.end() && writer_is(it->second, fh)) it->second.writer_staging_path = std::move(path);
}

bool InodeHandleMap::try_activate_writer(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end() || !writer_is(it->second, fh)) return false;
    it->second.writer->second = HandleState::Active;
    return true;
}

// Keeps the slot, key cell and staging path, so try_activate_writer can resume with them unless
// another handle takes the slot first.
bool InodeHandleMap::try_deactivate_writer(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end() || !writer_is(it->second, fh)) return false;
    it->second.writer->second = HandleState::Inactive;
    return true;
}

bool InodeHandleMap::try_remove_writer(const InodeLockedForWriting& locked, std::uint64_t fh) {
    Shard& s = shard(locked.ino());
    std::unique_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    if (it == s.map.end() || !writer_is(it->second, fh)) return false;
    it->second.writer.reset();
    it->second.writer_staged_key.reset();
    it->second.writer_staging_path.reset();
    // The writer was reset just above, so an empty reader list means the whole entry is empty. The
    // iterator is not used after this.
    if (it->second.readers.empty()) s.map.erase(it);
    lk.unlock();
    writer_changes_.notify_waiters();
    return true;
}

// Counts a writer in either state; no writer gives false. With writer 7, asking for 9 gives true
// and asking for 7 gives false.
bool InodeHandleMap::writer_is_other_than(const InodeLockedForWriting& locked, std::uint64_t fh) const {
    const Shard& s = shard(locked.ino());
    std::shared_lock lk(s.mu);
    auto it = s.map.find(locked.ino());
    return it != s.map.end() && it->second.writer && it->second.writer->first != fh;
}

bool InodeHandleMap::remove_inode(std::uint64_t ino) {
    Shard& s = shard(ino);
    std::unique_lock lk(s.mu);
    const bool removed = s.map.erase(ino) > 0;
    lk.unlock();
    if (removed) writer_changes_.notify_waiters();
    return removed;
}

// Inactive handles count too, because is_empty looks at presence and not at state.
bool InodeHandleMap::has_handles(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    return it != s.map.end() && !it->second.is_empty();
}

std::optional<std::uint64_t> InodeHandleMap::active_writer(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end() || !writer_active(it->second)) return std::nullopt;
    return it->second.writer->first;
}

bool InodeHandleMap::writer_key_pending(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    return it != s.map.end() && it->second.writer && !it->second.writer_staged_key;
}

// Returns a copy made under the shared lock, so it may be out of date as soon as the caller has
// it.
std::optional<InodeHandles> InodeHandleMap::snapshot(std::uint64_t ino) const {
    const Shard& s = shard(ino);
    std::shared_lock lk(s.mu);
    auto it = s.map.find(ino);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvek_fs::superblock::handles_map
