#pragma once
// Directories this mount knows completely: every name the store holds under each, as a
// complete listing gave it or as this mount's own changes left it. While a directory's
// knowledge holds, a name it lacks does not exist and a name it has is what it says, so
// lookups and listings of the directory need no request. Knowledge is taken by a complete
// listing or by creating the directory, holds for a lifetime from when the listing began
// (within every metadata lifetime, and a minute at most unless the directory lifetime is set:
// other mounts' changes show then), follows the directory's generation (a change it did not
// see drops it) and is edited by this mount's own changes.
// A name whose entry only the store can tell (after a change whose result the store chose) is
// unsettled: it is asked of the store, and until its answer the directory is not listed from
// memory.
// Bounded by bytes, the oldest directory going first: the names it holds and the names that
// listings served from it still hold after a change here replaced them (a change copies the
// names a listing holds, or drops the directory's knowledge when the copy would not fit).
// Once the mount's memory budget is given, every set of names is counted in it for as long as
// anything holds it, and the bound is at most an eighth of it.
//
// Thread-safety: one read-write lock over the whole state, never held across a wait; under it
// only the memory budget is called, which waits for nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "orvek_base/clock.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/superblock/entries_by_dir.hpp"
#include "orvek_fs/superblock/held.hpp"
#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock::known_dirs {

using Duration = std::chrono::nanoseconds;
using readdir::ReaddirEntry;
// The names of one directory with their entries; shared, unchanged, by the listings
// served from it.
using Names = std::map<std::string, ReaddirEntry, std::less<>>;
using SharedNames = std::shared_ptr<const Names>;

// One name of a known directory.
struct KnownName {
    // The name's entry; absent when the store holds nothing under the name.
    std::optional<ReaddirEntry> entry;
    // The knowledge holds until then.
    orvek_base::MonoTime known_until;
    // The knowledge is as old as this: a version this mount stored since is newer than its entry.
    orvek_base::MonoTime taken_at;
};

class KnownDirs {
public:
    // A `lifetime` that is absent or not positive keeps no knowledge.
    KnownDirs(std::optional<Duration> lifetime, std::size_t max_bytes);

    // From now on every set of names is counted in `budget`, and they take at most an eighth
    // of it.
    void count_in(mem_limiter::SharedMemoryLimiter budget);

    bool enabled() const noexcept { return lifetime_.has_value(); }
    // Knowledge taken now holds until then.
    orvek_base::MonoTime until_from_now() const;

    // The name in directory `dir` known at `generation`; nothing when the directory is not
    // known at that generation, its knowledge ran out, or the name is unsettled.
    std::optional<KnownName> find(std::uint64_t dir, std::uint64_t generation, std::string_view name) const;
    // Every name of the directory known at `generation`, with the time the knowledge holds
    // (and, with `taken_at`, when it was taken); nothing while a name is unsettled.
    std::optional<std::pair<SharedNames, orvek_base::MonoTime>> names(std::uint64_t dir, std::uint64_t generation,
                                                                      orvek_base::MonoTime* taken_at = nullptr) const;

    // Takes the knowledge of `dir` at `generation`, holding until `known_until`, as the store
    // held it at `taken_at` (the listing's start; now when absent); replaces any older. Names
    // that take more than the bound are not kept.
    void put(std::uint64_t dir, std::uint64_t generation, Names names, orvek_base::MonoTime known_until,
             std::optional<orvek_base::MonoTime> taken_at = std::nullopt);
    // A change of the entry `name` (absent: removed) that moved the directory's generation
    // from `from` to `to`: applied when the knowledge is at `from` and holds, else the
    // knowledge goes.
    void edit(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
              std::optional<ReaddirEntry> entry);
    // As edit, for a change whose resulting entry only the store can tell: the name is unsettled.
    void unsettle(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name);
    // A question to the store about a name of a directory known at `generation`, about to be
    // sent; nothing when the directory is not known at that generation.
    struct Question {
        std::uint64_t generation = 0;
        std::uint64_t seq = 0;  // of the knowledge it was asked under
    };
    std::optional<Question> ask(std::uint64_t dir, std::uint64_t generation) const;
    // The store's answer for `name` (absent: nothing under it): taken when the knowledge asked
    // under is still there, unchanged, and holds. The answer is newer than the knowledge, whose
    // lifetime stays as it was.
    void learn(std::uint64_t dir, const Question& question, std::string_view name, std::optional<ReaddirEntry> entry);
    void remove(std::uint64_t dir);

    // The bytes held (an estimate of what the records take in memory).
    std::size_t total_bytes() const;
    // The bytes of names let go of that listings still hold.
    std::size_t detached_bytes() const noexcept { return detached_->load(); }

private:
    struct Dir {
        CacheHold<Names> names;
        std::set<std::string, std::less<>> unsettled;  // names the store is to be asked about
        orvek_base::MonoTime known_until;
        std::uint64_t generation = 0;
        std::uint64_t seq = 0;
        std::size_t bytes = 0;  // of the names, the unsettled ones and the record itself
        orvek_base::MonoTime taken_at{};

        std::size_t cost() const noexcept { return bytes; }
    };
    // What a directory holding `names` takes.
    static std::size_t dir_bytes(const Names& names);
    // The knowledge of `dir` at `generation`, while it holds.
    const Dir* current(std::uint64_t dir, std::uint64_t generation) const;
    // True while what is held, with `more` bytes, passes the bound.
    bool over(std::size_t more = 0) const noexcept;
    // Sets the entry of `name` in the knowledge of `dir` (absent: removes it); `unsettled`
    // marks it so. Keeps the bound, which may drop the knowledge. Under the write lock.
    void set_name(std::uint64_t dir, std::string_view name, std::optional<ReaddirEntry> entry, bool unsettled);
    // An edit or an unsettling: applied when the knowledge is at `from` and holds, else it goes.
    void change(std::uint64_t dir, std::uint64_t from, std::uint64_t to, std::string_view name,
                std::optional<ReaddirEntry> entry, bool unsettled);

    static constexpr std::size_t kBudgetShare = 8;

    mutable std::shared_mutex mu_;
    EntriesByDir<Dir> inner_;
    std::size_t max_bytes_;
    std::optional<Duration> lifetime_;
    mem_limiter::SharedMemoryLimiter budget_;  // none until given: nothing is counted
    DetachedBytes detached_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace orvek_fs::superblock::known_dirs

namespace orvek_fs::superblock {
using known_dirs::KnownDirs;
using known_dirs::KnownName;
}  // namespace orvek_fs::superblock
