// The inode's one local copy beside passthrough readers: its transitions (see inode_copy.hpp).

#include "fs/inode_copy.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "fs/fs_util.hpp"
#include "orvek_base/log.hpp"
#include "orvek_client/object_client/etag_match.hpp"

namespace orvek_fs::fs {

using detail::kTarget;

// Decides what an open or a size change may do to an inode's shared local copy, and moves the
// record of that copy between its states. A copy arrives through adopt and counts as shared once
// opened has raised the passthrough count, which registered also requires. From there writers,
// rewrites, uploads and watches claim it and let it go. Transitions given a file pointer compare
// it with the current copy, so a caller still holding a dropped or replaced one changes nothing.
// When the passthrough count is zero after a close or a demotion, drop_copy clears the copy's
// state.
CopyStep step_for_version(const CopyView& copy, const std::optional<ObjectId>& want) {
    if (!want || same_version(copy.version, want)) return CopyStep::keep;
    switch (copy.state) {
    case CopyState::held: return CopyStep::bring;
    case CopyState::mapped: return CopyStep::private_copy;
    case CopyState::none:
    case CopyState::written: break;
    }
    return CopyStep::keep;
}

bool same_version(const std::optional<ObjectId>& a, const std::optional<ObjectId>& b) {
    // Two absent versions are not the same: bytes of unknown version must not pass for a match, so
    // a held copy without a version gets brought, not reused.
    if (!a || !b) return false;
    return a->key() == b->key() && orvek_client::object_client::same_tag(a->etag().as_str(), b->etag().as_str());
}

CopyStep step_for_size(const CopyView& copy, const std::optional<ObjectId>& from) {
    // An absent `from` matches nothing here, so a held copy is brought and a mapped one left,
    // whereas step_for_version keeps the copy when no version is wanted.
    const bool same = same_version(copy.version, from);
    switch (copy.state) {
    case CopyState::held: return same ? CopyStep::resize_in_place : CopyStep::bring;
    case CopyState::mapped: return same ? CopyStep::resize_in_place : CopyStep::private_copy;
    case CopyState::none:
    case CopyState::written: break;
    }
    return CopyStep::keep;
}

namespace {

// A count that would go below zero: some release or end was reported twice.
bool copy_count_down(std::uint32_t& count, const char* what) {
    // The count is unsigned: 0 minus 1 would wrap to 4294967295 and make the copy look in use for
    // good.
    if (count > 0) {
        --count;
        return true;
    }
    ORVEK_WARN(kTarget, "a count of the inode's local copy would go below zero; left at zero", {{"count", what}});
    return false;
}

void copy_count_up(std::uint32_t& count) {
    // Stays at the maximum, since wrapping to 0 would read as nobody using the copy.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
}

}  // namespace

InodeCopy::Backing InodeCopy::shared(bool written) const {
    // A file adopted before its open is counted is not shared yet, so this returns null for it
    // although backing() has it.
    if (passthrough_ == 0 || !backing_ || (written && !writer_)) return nullptr;
    return backing_;
}

CopyView InodeCopy::view() const {
    CopyView view;
    if (!shared()) return view;
    view.version = version_;
    view.state = writer_ ? CopyState::written : CopyState::held;
    return view;
}

InodeCopy::Backing InodeCopy::reusable_for(const std::optional<ObjectId>& id) const {
    if (!shared() || writer_ || !id || !same_version(version_, id)) return nullptr;
    return backing_;
}

// Also true for an absent `id`, and while a rewrite has left the copy without a version, because
// reusable_for gives null in both cases.
bool InodeCopy::serves_other_than(const std::optional<ObjectId>& id) const { return shared() && !reusable_for(id); }

bool InodeCopy::lags_behind(std::string_view etag) const {
    if (!shared() || writer_) return false;
    // A copy without a version counts as behind whatever the tag is.
    return !version_ || !orvek_client::object_client::same_tag(version_->etag().as_str(), etag);
}

InodeCopy::WatchStart InodeCopy::watch_start(const orvek_base::File* backing) const {
    WatchStart start;
    if (!is_copy(backing)) return start;
    // Two uploads reading during a rewrite give 3. With a writer and nothing else, busy is 0 and
    // the version stays empty.
    start.busy = uploads_reading_ + (rewriting_ ? 1u : 0u);
    if (start.busy == 0 && !writer_) start.version = version_;
    return start;
}

bool InodeCopy::adopt(Backing backing, std::optional<ObjectId> id) {
    if (!backing || shared()) return false;
    // Clears what an earlier, unshared copy left behind, so its version or counts are not taken
    // for the new one's. The arguments are held by value, so this cannot empty them.
    drop_copy();
    backing_ = std::move(backing);
    version_ = std::move(id);
    check();
    return true;
}

bool InodeCopy::registered(SharedBackingId id) {
    if (!id || passthrough_ == 0 || registration_) return false;
    registration_ = std::move(id);
    check();
    return true;
}

void InodeCopy::opened(bool passthrough) {
    copy_count_up(passthrough ? passthrough_ : cached_);
    check();
}

bool InodeCopy::demoted() {
    if (registration_) return false;
    copy_count_down(passthrough_, "passthrough");
    copy_count_up(cached_);
    // The open moves from one count to the other, so the inode stays in use even when its copy
    // goes here.
    if (passthrough_ == 0) drop_copy();
    check();
    return true;
}

void InodeCopy::open_failed(std::uint64_t fh) {
    leave_writer(fh);
    // The probe kept a descriptor for this open; nobody uses it now.
    if (passthrough_ == 0) drop_copy();
    check();
}

bool InodeCopy::closed(bool passthrough, std::uint64_t fh) {
    copy_count_down(passthrough ? passthrough_ : cached_, passthrough ? "passthrough" : "cached");
    // Runs before check, which aborts on a writer without passthrough opens. If other passthrough
    // opens keep the copy, the slot moves to given_back_, so an upload ending after this release
    // can still name its version.
    leave_writer(fh);
    if (passthrough_ == 0) drop_copy();
    check();
    return in_use();
}

InodeCopy::Take InodeCopy::take(const orvek_base::File* backing, std::uint64_t fh, std::optional<ObjectId>& held) {
    if (!is_copy(backing) || passthrough_ == 0 || writer_) return Take::refused;
    if (rewriting_) return Take::rewriting;
    // The writer is about to change the bytes, so the stored version moves to the caller. On the
    // refusals above, `held` is left untouched.
    held = std::exchange(version_, std::nullopt);
    writer_ = fh;
    given_back_.reset();
    check();
    return Take::taken;
}

void InodeCopy::give_back(std::uint64_t fh) {
    if (!leave_writer(fh)) return;
    check();
}

bool InodeCopy::leave_writer(std::uint64_t fh) {
    // An empty slot also differs from `fh`. After a give-back version_ stays empty, so the copy
    // views as held with no version until something names one.
    if (writer_ != fh) return false;
    writer_.reset();
    given_back_ = fh;
    return true;
}

// Example: writer 7 gives the copy back and its upload ends, so given_back_ is 7 and the version
// is recorded. Had writer 9 taken the copy first, 7 would be refused and 9 would keep its slot.
bool InodeCopy::writer_done(const orvek_base::File* backing, std::uint64_t fh, std::optional<ObjectId> version) {
    // Only the writer that holds the copy, or gave it back with nothing changing it since: an
    // open may have brought it to another version meanwhile, which the ended upload never saw.
    if (!is_copy(backing) || rewriting_ || (writer_ ? *writer_ != fh : given_back_ != fh)) return false;
    version_ = std::move(version);
    writer_.reset();
    given_back_.reset();
    check();
    return true;
}

bool InodeCopy::start_rewrite(const orvek_base::File* backing) {
    if (!is_copy(backing) || writer_ || rewriting_) return false;
    // Cleared before the bytes change, so a rewrite that fails halfway leaves a copy of no
    // version, not a mix under the old name.
    version_.reset();
    given_back_.reset();
    rewriting_ = true;
    check();
    return true;
}

void InodeCopy::finish_rewrite(const orvek_base::File* backing) {
    if (!is_copy(backing)) return;
    // Ends the claim whether or not the rewrite succeeded; the version is set by rewritten alone,
    // so without that call it stays empty.
    rewriting_ = false;
    ++waits_ended_;
    check();
}

bool InodeCopy::rewritten(const orvek_base::File* backing, std::optional<ObjectId> version) {
    if (!is_copy(backing) || writer_) return false;
    version_ = std::move(version);
    given_back_.reset();
    check();
    return true;
}

bool InodeCopy::stored(const orvek_base::File* backing, ObjectId id) {
    if (!is_copy(backing) || writer_ || rewriting_) return false;
    version_ = std::move(id);
    given_back_.reset();
    check();
    return true;
}

InodeCopy::Read InodeCopy::start_upload_read(const orvek_base::File* backing) {
    if (!is_copy(backing)) return Read::not_the_copy;
    // A snapshot is not counted, so it must not be paired with finish_upload_read, which would
    // take away another upload's count.
    if (watches_starting_ > 0) return Read::snapshot;
    copy_count_up(uploads_reading_);
    check();
    return Read::counted;
}

void InodeCopy::finish_upload_read(const orvek_base::File* backing) {
    // The copy went with the last passthrough open, and its counts with it.
    if (!is_copy(backing)) return;
    copy_count_down(uploads_reading_, "uploads reading");
    ++waits_ended_;
    check();
}

bool InodeCopy::start_watch(const orvek_base::File* backing) {
    if (!is_copy(backing)) return false;
    // From here new uploads get snapshots, so the number of uploads reading the copy can only fall
    // while the watch waits for them.
    copy_count_up(watches_starting_);
    check();
    return true;
}

void InodeCopy::finish_watch_start(const orvek_base::File* backing) {
    if (!is_copy(backing)) return;
    // waits_ended_ stays put, as watch_start's busy number does not depend on this count.
    copy_count_down(watches_starting_, "watches starting");
    check();
}

void InodeCopy::start_first_write_fetch() {
    // Not tied to a backing file, and drop_copy leaves it alone, so each start needs its finish
    // even if the copy went meanwhile.
    copy_count_up(first_writes_fetching_);
    check();
}

void InodeCopy::finish_first_write_fetch() {
    copy_count_down(first_writes_fetching_, "first writes fetching");
    ++waits_ended_;
    check();
}

void InodeCopy::drop_copy() {
    // Gives up this record's reference; the file object lives on while others share it. The open
    // counts are kept, as they belong to the inode.
    backing_.reset();
    version_.reset();
    writer_.reset();
    given_back_.reset();
    registration_.reset();
    rewriting_ = false;
    uploads_reading_ = 0;
    watches_starting_ = 0;
    ++waits_ended_;
}

// Transitions call this last because their middle steps may break the rules, as when closed has
// lowered the count but not yet cleared the writer.
void InodeCopy::check() const {
#ifndef NDEBUG
    const auto breach = [](const char* what) {
        std::fprintf(stderr, "orvek: the inode's local copy broke an invariant: %s\n", what);
        std::abort();
    };
    if (writer_ && version_) breach("a copy a writer holds has a stored version");
    if (writer_ && given_back_) breach("a copy a writer holds was given back");
    if (writer_ && !backing_) breach("a writer holds no copy");
    if (writer_ && passthrough_ == 0) breach("a writer holds a copy no passthrough open shares");
    if (rewriting_ && writer_) breach("a copy being brought to a version has a writer");
    if (rewriting_ && !backing_) breach("no copy is being brought to a version");
    if (registration_ && passthrough_ == 0) breach("a registration outlived the passthrough opens");
    if ((uploads_reading_ > 0 || watches_starting_ > 0) && !backing_) breach("uploads or watches count on no copy");
#endif
}

}  // namespace orvek_fs::fs
