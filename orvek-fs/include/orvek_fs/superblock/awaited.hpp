#pragma once
// What an inode record awaits of the store about the file's versions, and so what a version a
// look finds there is taken as (the table in the model at the top of fs/inode_copy.hpp). Every
// change is a named transition; the rule is one query, take().
//
// Thread-safety: none of its own; it lives in the record's state, under the record's lock.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvek_base/clock.hpp"

namespace orvek_fs::superblock::inode {

class AwaitedVersion {
public:
    // One at a time, the first that holds, in this order.
    enum class Awaits : std::uint8_t {
        // Copies of the object onto itself (attribute changes) are on their way: until each
        // answers with the version it stored, a version found may be that, and is not taken.
        copy_answer,
        // A size change is rewriting the object: the version found is taken as its own, and no
        // writer starts from the version it replaces.
        resize,
        // This mount stored a version, or may have, whose tag the store did not give: the next
        // version found is taken as that one, even when another client stored it.
        own_untold,
        // A copy of the record's version onto itself stored a version whose tag the store did
        // not give: a version found with the record's length and attributes is taken as that one.
        copy_untold,
        // The record's version is the store's as of `as_of`: another one found later is another
        // client's.
        nothing,
    };
    Awaits awaits() const noexcept {
        if (copies_ > 0) return Awaits::copy_answer;
        if (resizing_) return Awaits::resize;
        if (own_untold_) return Awaits::own_untold;
        if (copy_untold_) return Awaits::copy_untold;
        return Awaits::nothing;
    }
    bool resizing() const noexcept { return resizing_; }
    // When the record had its version: a version of this mount's own landed then, or the store
    // was asked then for the one it gave. An answer asked before then is older.
    std::optional<orvek_base::MonoTime> as_of() const noexcept {
        if (own_at_ && told_at_) return std::max(*own_at_, *told_at_);
        return own_at_ ? own_at_ : told_at_;
    }

    // ---- Transitions ------------------------------------------------------------------------
    // This mount is storing a version, or may have stored one, and the store named none.
    void storing() noexcept { own_untold_ = true; }
    // A version this mount stored landed at `at`; `told` when the store named its tag.
    void stored(orvek_base::MonoTime at, bool told) noexcept {
        own_untold_ = !told;
        own_at_ = at;
    }
    // A size change starts rewriting the object; false while another does.
    bool start_resize() noexcept {
        if (resizing_) return false;
        resizing_ = true;
        return true;
    }
    void end_resize() noexcept { resizing_ = false; }
    // A copy of the object onto itself is sent; it ends in one of the three below.
    void copy_sent() noexcept { ++copies_; }
    // It ended without a part in the record's version (another version was copied, or it
    // never reached the store).
    void copy_dropped() noexcept {
        if (copies_ > 0) --copies_;
    }
    // A copy of the record's version stored the version the record now names, at `at`.
    void copy_told(orvek_base::MonoTime at) noexcept {
        copy_dropped();
        own_untold_ = copy_untold_ = false;
        own_at_ = at;
    }
    // A copy of the record's version stored a version untold, or may have.
    void copy_untold() noexcept {
        copy_dropped();
        copy_untold_ = true;
    }
    // A look took the version the store answered, asked at `asked`, in place.
    void taken(std::optional<orvek_base::MonoTime> asked) noexcept {
        own_untold_ = copy_untold_ = false;
        if (asked && (!told_at_ || *told_at_ < *asked)) told_at_ = asked;
    }

    // ---- The rule ---------------------------------------------------------------------------
    // A file version the store answered for the record's name.
    struct Found {
        // It is the record's version (both carry the same tag).
        bool same_version = false;
        // When the store was asked; absent when unknown.
        std::optional<orvek_base::MonoTime> asked;
    };
    enum class Take : std::uint8_t {
        keep,      // the record keeps its version: the answer is older, or not the store's last word
        in_place,  // the record takes the version, as its own when it awaited one
        theirs,    // another client's version: taken in place, or by a new record for the name
                   // while the record has opens, which keep it (see the model)
    };
    // `carries_own_copy` tells, only when asked, whether the version found has the record's
    // length and attributes.
    template <typename CarriesOwnCopy>
    Take take(const Found& found, CarriesOwnCopy&& carries_own_copy) const {
        if (found.same_version) return Take::in_place;
        const Awaits what = awaits();
        if (what == Awaits::copy_answer) return Take::keep;
        // Asked no later than this mount's version landed, or before the store was asked for the
        // version it gave: older.
        if (found.asked && ((own_at_ && *own_at_ >= *found.asked) || (told_at_ && *told_at_ > *found.asked)))
            return Take::keep;
        if (what == Awaits::resize || what == Awaits::own_untold) return Take::in_place;
        if (what == Awaits::copy_untold && carries_own_copy()) return Take::in_place;
        return Take::theirs;
    }

private:
    std::uint32_t copies_ = 0;
    bool resizing_ = false;
    bool own_untold_ = false;
    bool copy_untold_ = false;
    std::optional<orvek_base::MonoTime> own_at_;
    std::optional<orvek_base::MonoTime> told_at_;
};

std::string_view as_str(AwaitedVersion::Awaits awaits) noexcept;

}  // namespace orvek_fs::superblock::inode
