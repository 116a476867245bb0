#pragma once
// Directory handles and listings. A handle takes a snapshot of the local children being
// written, then pages through the store's delimited listing of the directory's prefix (or a
// stored listing), and turns every entry into an inode. Store entries come first, in the
// store's order, then the local children that the store does not list yet.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/async/mutex.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/superblock/dir_listing_cache.hpp"
#include "orvek_fs/superblock/inode.hpp"
#include "orvek_fs/superblock/known_dirs.hpp"
#include "orvek_fs/superblock/lost_and_found.hpp"
#include "orvek_fs/superblock/readdir/entry.hpp"

namespace orvek_fs::superblock {
class SuperblockInner;
}

namespace orvek_fs::superblock::readdir {

template <typename T>
using Result = std::expected<T, metablock::InodeError>;
template <typename T>
using Task = boost::asio::awaitable<Result<T>>;
using dir_listing_cache::SharedEntries;
// An entry handed out by a listing. Entries of a page or of a stored listing are shared with
// it, not copied.
using EntryPtr = std::shared_ptr<const ReaddirEntry>;

// The lost-and-found prefix's name in the mount's root, never shown.
inline constexpr std::string_view kLostAndFoundName = lost_and_found::kName;

// One entry as handed to a reply.
struct DirectoryEntryReaddir {
    LookedUpInode lookup;
    std::int64_t offset = 0;
    std::string name;
    std::uint64_t generation = 0;
};

// The paged listing of one prefix.
class RemoteIter {
public:
    struct InProgress {
        std::optional<std::string> continuation_token;  // absent before the first page
    };
    struct Finished {};

    RemoteIter(std::string bucket, std::string full_path, std::size_t page_size, bool capture);
    // A listing served from the listing cache: already finished.
    static RemoteIter from_cache(SharedEntries entries);
    // A listing served from what the mount knows of the directory: already finished.
    static RemoteIter from_known(known_dirs::SharedNames names);

    // The next entry; null at the end. Pages without entries that announce more are followed
    // until an entry arrives or the listing ends. A failed page is asked for again next time.
    Task<EntryPtr> next(orvek_client::object_client::ObjectClient& client);

    bool is_finished() const noexcept { return std::holds_alternative<Finished>(state_); }
    // The entries fetched so far, once, when this pass captures them; nothing otherwise.
    std::optional<std::vector<ReaddirEntry>> take_capture();
    const std::string& prefix() const noexcept { return full_path_; }

private:
    RemoteIter() = default;

    SharedEntries page_;  // the page being handed out
    std::size_t pos_ = 0;
    known_dirs::SharedNames known_;  // instead of pages, when served from knowledge
    known_dirs::Names::const_iterator known_pos_;
    std::string bucket_;
    std::string full_path_;
    std::size_t page_size_ = 1000;
    std::variant<InProgress, Finished> state_;
    // The pages fetched, when the pass is to be stored in the listing cache.
    std::optional<std::vector<SharedEntries>> capture_;
    // Names of the objects listed so far: a common prefix of the same name is not listed, as
    // the object wins over the directory in a lookup too. The store lists "a" before "a/".
    std::unordered_set<std::string> object_names_;
};

namespace unordered {

// Store entries first, then the local entries the store did not list; hidden names never.
class ReaddirIter {
public:
    ReaddirIter(RemoteIter remote, std::vector<ReaddirEntry> local, std::unordered_set<std::string> hidden_names);
    Task<EntryPtr> next(orvek_client::object_client::ObjectClient& client);
    RemoteIter& remote() noexcept { return remote_; }

private:
    RemoteIter remote_;
    SharedEntries local_;
    std::size_t local_pos_ = 0;
    // Names of local entries not listed by the store (yet).
    std::unordered_set<std::string, inode::NameHash, inode::NameEq> local_names_;
    std::unordered_set<std::string, inode::NameHash, inode::NameEq> hidden_names_;
};

}  // namespace unordered

using ReaddirIter = unordered::ReaddirIter;

// What the store holds under a listing entry's name, with attributes fresh from now, and not
// past `until` when given.
RemoteLookup remote_lookup_from_entry(const SuperblockInner& sb, const ReaddirEntry& entry,
                                      std::optional<orvek_base::MonoTime> until = std::nullopt);

// One pass over a directory.
class ReaddirHandle {
public:
    // The snapshot: local children being written, hidden names, and the store listing (from
    // the listing cache when it holds the directory at its current generation).
    static Result<std::unique_ptr<ReaddirHandle>> make(const std::shared_ptr<SuperblockInner>& sb,
                                                       std::uint64_t dir_ino, std::uint64_t parent_ino,
                                                       std::string full_path, std::size_t page_size);

    // The next inode of the listing; absent at the end.
    Task<std::optional<LookedUpInode>> next(std::shared_ptr<SuperblockInner> sb);
    // Gives back one inode that did not fit; the next call of next() returns it first.
    void readd(LookedUpInode lookup);

    const std::uint64_t dir_ino;
    const std::uint64_t parent_ino;
    const std::uint64_t dir_generation;
    const bool served_from_cache;
    // Served from the mount's knowledge of the directory: the time that knowledge holds
    // until, which no entry's attributes outlive. A pass listing the store: the time the
    // knowledge it leaves, if it reads to the end, holds until.
    const std::optional<orvek_base::MonoTime> known_until;
    // Its entries are no newer than that: when it began, or, served from memory, when the
    // listing it is served from began.
    const orvek_base::MonoTime started;

    ReaddirHandle(std::uint64_t dir, std::uint64_t parent, std::uint64_t generation, bool from_cache, ReaddirIter iter,
                  std::optional<orvek_base::MonoTime> until = std::nullopt,
                  std::optional<orvek_base::MonoTime> as_of = std::nullopt)
        : dir_ino(dir), parent_ino(parent), dir_generation(generation), served_from_cache(from_cache),
          known_until(until), started(as_of.value_or(orvek_base::mono_now())), iter_(std::move(iter)) {}

private:
    orvek_base::async::AsyncMutexed<ReaddirIter> iter_;
    std::mutex readded_mu_;
    std::optional<LookedUpInode> readded_;
};

// One open directory handle.
struct DirHandle {
    using LastResponse = std::optional<std::pair<std::int64_t, std::vector<DirectoryEntryReaddir>>>;

    const std::uint64_t ino;
    orvek_base::async::AsyncMutexed<std::unique_ptr<ReaddirHandle>> handle;
    // Entries delivered since the handle was opened or restarted, "." and ".." included.
    std::atomic<std::int64_t> offset{0};
    // The request offset and the entries of the last reply, for replaying it.
    orvek_base::async::AsyncMutexed<LastResponse> last_response;

    DirHandle(std::uint64_t i, std::unique_ptr<ReaddirHandle> h) : ino(i), handle(std::move(h)) {}
};

}  // namespace orvek_fs::superblock::readdir
