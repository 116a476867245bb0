#pragma once
// The inode numbers of names whose records the kernel forgot, so that a name keeps its number
// for the life of the mount while it names the same kind of thing: tools compare st_dev and
// st_ino across calls (tar's placeholders and delayed directory times, rsync -H, find
// -samefile, git's index), and the kernel forgets whenever it is short of memory.
//
// Keyed by the parent directory's number and the name, so that a rename of the parent, which
// keeps its number, takes what is kept beneath it along. A number is kept for one name and only
// while no record holds it: the forget that drops the record keeps it, and a lookup or listing
// that finds the name again as the same kind takes it back (superblock/lookup.cpp). Whatever
// gives the name to something else lets it go: an answer that the name is absent, another kind
// under it, a creation, a rename onto it. A directory's own generation is kept with its number,
// so that what the mount knows of it whole (known_dirs) holds again when it is found, and so are
// the times this mount gave it (made, or an entry changed in it), which the store does not hold.
//
// The forgotten record's attributes are kept with its number while they hold: a look at the
// name before they expire is answered with them, as the record would have answered it had the
// kernel not forgotten it (a kernel short of memory would otherwise send every name it forgot
// to the store again, each time a program looks at it).
//
// Bounded by bytes, the oldest going first. A directory's number that goes can never come back,
// so the names kept under it go with it, and the owner is told (to drop what it knows of it).
// Once the mount's memory budget is given, the bytes are counted in it, and the bound is at most
// an eighth of it.
//
// Thread-safety: one lock over the whole state, never held across a wait; under it only the
// memory budget is called. The told-of directories are told with the lock let go.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/metablock/stat.hpp"
#include "orvek_fs/superblock/negative_cache.hpp"
#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock::kept_numbers {

// What is kept of a forgotten record.
struct Kept {
    std::uint64_t ino = 0;
    metablock::InodeKind kind = metablock::InodeKind::File;
    // A directory's generation when it was forgotten.
    std::uint64_t generation = 0;
    // A directory's modification and change times when it was forgotten.
    metablock::UtcDateTime mtime{};
    metablock::UtcDateTime ctime{};
    // The record's attributes as the store last told them (a Known entry), with the expiry
    // they had; none for a record that awaited the store's word.
    std::optional<readdir::ReaddirEntry> answer{};
};

class KeptNumbers {
public:
    // Told of each directory number that went for good.
    using DirGone = std::function<void(std::uint64_t dir)>;

    KeptNumbers(std::size_t max_bytes, DirGone dir_gone = {});

    // From now on the bytes are counted in `budget`, and they take at most an eighth of it.
    void count_in(mem_limiter::SharedMemoryLimiter budget);

    // Keeps `kept` for `name` in directory `parent`, in place of what was kept for it.
    void keep(std::uint64_t parent, std::string_view name, Kept kept);
    // What is kept for the name, taken out: the caller gives the number back to the name, or
    // lets it go.
    std::optional<Kept> take(std::uint64_t parent, std::string_view name);
    // A number taken and not given back: a directory's names go with it.
    void let_go(const Kept& kept);
    // Lets go of what is kept for the name.
    void drop(std::uint64_t parent, std::string_view name);
    // Lets go of what is kept for the name when it is the number `ino`.
    void drop_number(std::uint64_t parent, std::string_view name, std::uint64_t ino);

    std::optional<Kept> find(std::uint64_t parent, std::string_view name) const;
    std::size_t size() const;
    // The bytes held (an estimate of what the entries take in memory).
    std::size_t total_bytes() const;

private:
    // A name in a directory, as the absent names are keyed; ordered by directory, so that the
    // names kept under one are together.
    using Key = negative_cache::Key;
    using KeyView = negative_cache::KeyRef;
    struct Less {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.parent_ino != b.parent_ino ? a.parent_ino < b.parent_ino
                                                : std::string_view(a.child_name) < std::string_view(b.child_name);
        }
    };
    struct Slot {
        Kept kept;
        std::uint64_t seq = 0;
    };
    using ByName = std::map<Key, Slot, Less>;
    // The entries by age, each pointing at its key in `by_name_`.
    using ByAge = std::map<std::uint64_t, const Key*>;

    static std::size_t entry_bytes(std::string_view name, const Kept& kept) noexcept;
    // Under the lock: removes one entry and gives what it kept.
    Kept erase(ByName::iterator it);
    // Under the lock: the oldest go while the bound is passed; their directories' numbers go to
    // `gone`.
    void shrink(std::vector<std::uint64_t>& gone);
    // Under the lock: removes every name kept under the directories in `gone`, and under theirs
    // in turn (which join `gone`).
    void erase_beneath(std::vector<std::uint64_t>& gone);
    void tell(const std::vector<std::uint64_t>& gone) const;

    static constexpr std::size_t kBudgetShare = 8;

    mutable std::mutex mu_;
    ByName by_name_;
    ByAge by_age_;
    std::uint64_t next_seq_ = 0;
    std::size_t total_ = 0;
    std::size_t max_bytes_;
    mem_limiter::Reservation charge_;
    DirGone dir_gone_;
};

}  // namespace orvek_fs::superblock::kept_numbers

namespace orvek_fs::superblock {
using kept_numbers::Kept;
using kept_numbers::KeptNumbers;
}  // namespace orvek_fs::superblock
