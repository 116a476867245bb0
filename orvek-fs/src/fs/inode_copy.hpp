#pragma once
// The coherence model the mount gives, and the object that keeps it for an inode's one local
// copy beside passthrough readers (see passthrough.hpp). The model is stated here only; other
// places point here and say what is theirs.
//
// Which file each open reads and writes:
// - A passthrough reader (read-only, no preamble, no cached open of the inode, its version's
//   validated copy in the local cache or the inode's copy holding it unwritten): the kernel reads
//   the backing file, the inode's one local copy, without asking the mount.
// - Every other open while passthrough readers exist (writers, read-write opens, readers of
//   another version or of a written copy): the same backing file, with direct I/O, so its reads
//   and writes come to the mount and go to that copy; its mappings map the copy.
// - A cached open (every other open while no passthrough reader exists, writers included):
//   reads through the kernel's page cache, filled from the mount's reads of the open's version
//   (a writer's staging file; the version's whole copy in the local cache, one this mount
//   stored, read whole, or fetched whole for a reader that reads it at random; or the store). Each
//   open drops the inode's cached pages. An open of a version shorter than a size the kernel
//   may still hold for the inode (a look took it in place, see kernel_size_above in
//   superblock/inode.hpp) reads with direct I/O: its reads end at its end.
// - A writer (any open that can write, agent-file rewrites and annotation writers included):
//   writes into its staging file (or buffer). One that can also read writes through the
//   kernel's pages, which then hold what it wrote; a write-only open of a file writes with
//   direct I/O (it reads nothing), and the kernel drops the written range before it sends the
//   write. Agent-file rewrites and annotation writers write through the pages whatever they can
//   do. While passthrough readers exist, a writer's staging file is the copy (readers see each
//   write at once); its close uploads the copy, which then holds that version.
// - Pages older than a write: the kernel puts a write into its pages (or drops them) before it
//   sends the write, so a read the mount answers before the write lands can fill a page again
//   with the bytes from before it (another open's read or mapping, or read-ahead, once the
//   page was dropped by an open, memory pressure or a cache drop), and that page would stay.
//   The kernel sends the writes of a file one at a time, each after the previous one's answer;
//   so the mount notes the reads it receives after a file's write was answered, and once the
//   next write landed it drops the pages those reads covered in its range before answering it
//   (fuse/page_fills.hpp). A page the write itself holds until its answer (one it partly wrote
//   that was not in the cache) holds nothing older; its drop is waited for only briefly.
// A version is fixed for an open at its open, by the version its lookup gives; an open made
// while a close's upload of the file is on its way waits for it and takes the version it stored
// (when that upload fails, a writer fails with it, while a reader, with nothing to upload, takes
// what the store holds). Afterwards it sees only this mount's changes: its writes, its size
// changes, and a version it stores, which a held copy is brought to whole before the open of
// that version reads it (and a version a look took as this mount's own, below).
//
// What the store tells of a name (its version and attributes, or that nothing is there), by a
// look or a listing, is trusted for the metadata lifetime and no longer than a directory is
// known whole (the listing bound, a minute by default); this mount's own changes, and a version
// of its own that the store confirms, for the metadata lifetime. A complete listing of a
// directory from the store governs its names: each name it has is merged as a look's answer
// (below) and is no longer taken as absent; a name it lacks no longer reaches its record (unless
// the record holds what the store lacks, or had its version from the store after the listing
// began), whose opens keep their version. So a mount follows other clients within the bound,
// and never takes back a version older than one it had (an answer asked before the record's
// version was had is kept out, below). So also while a writer writes over a stored version: its
// record is asked of the store once its attributes expire, as any record is, and keeps the name
// when the store has nothing there.
//
// Another version in the store than the inode's record holds, as a look or a listing finds it
// (the merge in superblock/lookup.cpp): a record with other local state (a file this mount made
// and never stored, an upload pending) keeps its version; otherwise what the record awaits of the
// store decides (AwaitedVersion in superblock/awaited.hpp), in one state, the first of these that
// holds (a writer's record takes nothing in place: it keeps its bytes, and a version it would
// take is its own or the one it started from):
//   awaits       | the version found is
//   copy_answer  | kept out: copies of the object onto itself (attribute changes) are on their
//                | way, and it may be one of theirs
//   (any other)  | kept out when the store was asked before the record had its version (this
//                | mount stored it, or the store gave it): the answer is older
//   resize       | taken in place, as the size change's
//   own_untold   | taken in place, as the version this mount stored (or may have stored) untold,
//                | even when another client stored it
//   copy_untold  | taken in place, as the version a copy stored untold, when it has the record's
//                | length and attributes; otherwise as under nothing
//   nothing      | another client's: a new inode for the name while the inode has open
//                | handles; taken in place without them
// - A new inode for the name: the opens already made keep the old one, superseded, with their
//   version and their copy; what they wrote is stored at their close under lost-and-found
//   (key_aside), never over the new version, whether they wrote before or after it showed: the
//   close knows it from the record alone. The bytes of their version that the store no
//   longer has come from this mount's cache entry of it; without one, what needs them fails (a
//   reader's read with ESTALE, a writer's read, write or close with EIO).
// - Taken in place: the kernel is told that the version moved; a shorter one leaves the larger
//   size the kernel may still hold (kernel_size_above in superblock/inode.hpp). A version taken
//   as this mount's own reaches the copy as its versions do: an open of it or a writer brings a
//   held copy to it, and the passthrough readers read it from then on.
// An unlinked or renamed-over open keeps its inode's file, which no name reaches any more: a
// writer's close drops what it wrote (a superseded record's goes aside, as above), and the copy
// goes with the last passthrough open. Its readers that read the store read their version from
// a local copy or from the object moved aside, and the readers of a file this mount renames
// read it under its new key. A read that meets such a change under way (or a close storing a
// version) follows it once it is done: the change holds the inode's operation lock, which the
// read takes (see follow_version in fs/file_read.cpp).
//
// Interrupts (carried out in fuse/adapter.hpp): the kernel waits for its request uninterruptibly
// and sends INTERRUPT when the caller gets a signal. An operation that changes nothing (a
// lookup, a read) answers EINTR at once, and the caller asks again. One that changes something
// answers EINTR only where nothing was done yet (its waits before the change give way), since a
// caller told EINTR after the change would ask again and get a false failure (a retried rename
// finds no source), and a close must report its upload. A dying caller sees no answer: it is
// told EINTR at once and the operation goes on alone.
//
// Locks: their order is stated beside them, in include/orvek_fs/fs/filesystem.hpp.
//
// The object: every change is a named transition that checks its precondition and refuses
// (false, or a refusal logged) rather than overwrite what another holds; queries change nothing.
//
// States (with the inode's watches, see copy_view):
// - none: the inode has no passthrough open, so no copy.
// - held(v): the copy holds stored version v and no writable mapping of it can exist (no watch).
//   An open of v reads it; an open of another version has it brought to that version whole
//   (the passthrough readers see that version from then on); a size change by path cuts or
//   extends it in place.
// - mapped(v?): a read-write open beside the readers started a watch, so a mapping may write the
//   copy at any moment, and its bytes are the file on this mount until a look stores them. The
//   mount never rewrites it for a reader: a reader of another version reads that version
//   through the mount, as any reader does (what it maps is still the shared copy); a size change
//   cuts or extends it in place. A writer that takes it has it brought to the file's version
//   only when no mapping wrote it since the last look.
// - written(fh): the copy is writer fh's staging file. Only that writer changes it (its writes,
//   size changes through its request); opens beside read it as the writer leaves it. The end of
//   its upload moves it to held or mapped of the uploaded version.
// Each upload of the copy asks as it starts (start_upload_read): while a watch starts or exists
// it uploads a snapshot; otherwise it reads the copy itself, and a read-write open that would
// start a watch meanwhile (held/written → mapped) waits for that upload's end, so no upload reads
// a copy a mapping may change.
//
// Who moves it: passthrough probes (none → held), a read-write open (held → mapped, by its
// watch), a writer taking the copy (held/mapped → written) and its upload's end (written →
// held/mapped), the last passthrough release (→ none). A version the copy is brought to is
// downloaded first, without the inode's operation lock (by a first write, before its handle's
// state; a kill ends the download); only the local copy over the readers' copy is made under it.
//
// Thread safety: none of its own. The inode's record lives in the filesystem's sharded map and
// is read or changed only under its shard's lock (one call of the map's update), never across an
// await. Debug builds check its invariants after every transition and abort on a breach. Who
// waits for a change (a watch for an upload's end, a writer for a bring's) is woken by the
// transition that may end the wait (waits_ended; update_copy in base.hpp), never by polling.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "lodex/passthrough.hpp"
#include "orvek_base/file.hpp"
#include "orvek_fs/object.hpp"

namespace orvek_fs::fs {

using SharedBackingId = std::shared_ptr<lodex::passthrough::BackingId>;

enum class CopyState : std::uint8_t { none, held, mapped, written };

struct CopyView {
    CopyState state = CopyState::none;
    // The stored version the copy holds; none when its bytes are no stored version.
    std::optional<ObjectId> version;
};

// What may be done to the copy for an open or a size change.
enum class CopyStep : std::uint8_t {
    keep,             // leave it as it is: it already is (or must stay) the file
    bring,            // rewrite it whole to the wanted version
    private_copy,     // leave it; the open reads the wanted version elsewhere
    resize_in_place,  // cut or extend it where it is
};

// For a read-only open of `want`.
CopyStep step_for_version(const CopyView& copy, const std::optional<ObjectId>& want);
// Whether two versions are one; stores spell one tag in more ways than one (oc::same_tag).
bool same_version(const std::optional<ObjectId>& a, const std::optional<ObjectId>& b);
// For a size change by path that stored version `to`, made from `from`. Only a copy of `from`
// is cut or extended in place: any other version's bytes never take the new version's name. A
// mapped copy of another version stays as it is (what a mapping writes there is no longer the
// file's, and a look keeps it aside).
CopyStep step_for_size(const CopyView& copy, const std::optional<ObjectId>& from);

class InodeCopy {
public:
    using Backing = std::shared_ptr<const orvek_base::File>;

    // ---- Queries ----------------------------------------------------------------------------
    std::uint32_t passthrough() const noexcept { return passthrough_; }
    std::uint32_t cached() const noexcept { return cached_; }
    // Whether the record is still needed: some open of the inode is counted.
    bool in_use() const noexcept { return passthrough_ > 0 || cached_ > 0; }
    // The copy while passthrough opens share it; with `written`, only while a writer writes it.
    Backing shared(bool written = false) const;
    // The copy as the probe kept it, shared or not yet.
    const Backing& backing() const noexcept { return backing_; }
    const std::optional<ObjectId>& version() const noexcept { return version_; }
    const std::optional<std::uint64_t>& writer() const noexcept { return writer_; }
    const SharedBackingId& registration() const noexcept { return registration_; }
    // The state by this record alone: none, held or written (mapped needs the inode's watches).
    CopyView view() const;
    // The copy for another passthrough open of `id`: only while it holds that version unwritten.
    Backing reusable_for(const std::optional<ObjectId>& id) const;
    // Whether passthrough opens share a copy that is another version than `id` or is written.
    bool serves_other_than(const std::optional<ObjectId>& id) const;
    // Whether the shared copy, unwritten, holds another version than the tag `etag`.
    bool lags_behind(std::string_view etag) const;
    bool rewriting() const noexcept { return rewriting_; }
    // What a watch starting on `backing` waits for (uploads reading it as it is, an open
    // bringing it), and, with none, the version it starts from; none busy when it is not the copy.
    struct WatchStart {
        std::uint32_t busy = 0;
        std::optional<ObjectId> version;
    };
    WatchStart watch_start(const orvek_base::File* backing) const;
    bool first_write_fetching() const noexcept { return first_writes_fetching_ > 0; }
    // Moved by every transition that may end a wait on the copy (an upload reading it, a bring,
    // a first write's fetch, the copy itself): whoever makes one wakes the waiters.
    std::uint64_t waits_ended() const noexcept { return waits_ended_; }

    // ---- Opens ------------------------------------------------------------------------------
    // The probe kept `backing` of version `id` for a passthrough open (none → held); refused
    // while passthrough opens share another.
    bool adopt(Backing backing, std::optional<ObjectId> id);
    // The kernel's registration of the shared copy; refused with no passthrough open or one
    // already recorded.
    bool registered(SharedBackingId id);
    // An open counted as the kernel counts it: passthrough (readers and opens beside them) or
    // cached.
    void opened(bool passthrough);
    // A passthrough open the kernel took as cached; refused once the copy is registered.
    bool demoted();
    // Open `fh` failed before it was counted: its writer slot and an unshared probe's copy go.
    void open_failed(std::uint64_t fh);
    // Release of `fh`; the copy goes with the last passthrough open.
    bool closed(bool passthrough, std::uint64_t fh);

    // ---- Writers ----------------------------------------------------------------------------
    enum class Take : std::uint8_t { taken, rewriting, refused };
    // Writer `fh` takes the copy `backing` (held/mapped → written): the version it held goes to
    // `held`. `rewriting` while an open brings it; `refused` when it is no longer the copy or has
    // a writer.
    Take take(const orvek_base::File* backing, std::uint64_t fh, std::optional<ObjectId>& held);
    // The writer slot of the copy ends for `fh` (no upload followed, or its handle left).
    void give_back(std::uint64_t fh);
    // Writer `fh`'s upload of `backing` ended: the copy holds `version` (written → held);
    // refused unless `fh` holds it, or gave it back and nothing changed it since (another writer
    // took it, an open brought it to a version, a look stored it).
    bool writer_done(const orvek_base::File* backing, std::uint64_t fh, std::optional<ObjectId> version);

    // ---- Rewrites by the mount --------------------------------------------------------------
    // An open starts bringing `backing` to a version: no stored version until it holds one, and
    // no writer takes it meanwhile. Refused when written or already being brought.
    bool start_rewrite(const orvek_base::File* backing);
    void finish_rewrite(const orvek_base::File* backing);
    // The mount rewrote `backing`, which holds `version` now; refused while a writer has it.
    bool rewritten(const orvek_base::File* backing, std::optional<ObjectId> version);
    // What a look stored from `backing` is version `id`; refused while it is written or brought.
    bool stored(const orvek_base::File* backing, ObjectId id);

    // ---- Uploads and watches ----------------------------------------------------------------
    enum class Read : std::uint8_t { counted, snapshot, not_the_copy };
    // An upload of `backing` starts: reads it as it is (counted until finish_upload_read), or a
    // snapshot when a watch starts on it.
    Read start_upload_read(const orvek_base::File* backing);
    void finish_upload_read(const orvek_base::File* backing);
    // A watch of `backing` starts; false when it is no longer the copy.
    bool start_watch(const orvek_base::File* backing);
    void finish_watch_start(const orvek_base::File* backing);
    // A first write fetches the version it brings the copy to.
    void start_first_write_fetch();
    void finish_first_write_fetch();

private:
    bool is_copy(const orvek_base::File* backing) const noexcept { return backing && backing_.get() == backing; }
    // Writer `fh`, if it holds the copy, no longer does; true when it did.
    bool leave_writer(std::uint64_t fh);
    void drop_copy();
    // Aborts on a breach of the invariants (debug builds).
    void check() const;

    std::uint32_t passthrough_ = 0;
    std::uint32_t cached_ = 0;
    Backing backing_;
    std::optional<ObjectId> version_;
    std::optional<std::uint64_t> writer_;
    // The writer that gave the copy back last, while nothing changed the copy since.
    std::optional<std::uint64_t> given_back_;
    bool rewriting_ = false;
    SharedBackingId registration_;
    std::uint32_t uploads_reading_ = 0;
    std::uint32_t watches_starting_ = 0;
    std::uint32_t first_writes_fetching_ = 0;
    std::uint64_t waits_ended_ = 0;
};

}  // namespace orvek_fs::fs
