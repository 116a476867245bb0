#pragma once
// The owner of an inode's one local copy beside passthrough readers (see passthrough.hpp): the
// one place that says who may rewrite the copy, and when. Every other piece asks it.
//
// States (read from the inode's IoMode and its watches):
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
// Each upload of the copy asks as it starts (permit_copy_read): in mapped it uploads a snapshot;
// otherwise it reads the copy itself, and a read-write open that would start a watch meanwhile
// (held/written → mapped) waits for that upload's end, so no upload reads a copy a mapping
// may change.
//
// Who moves it: passthrough probes (none → held), a read-write open (held → mapped, by its
// watch), a writer taking the copy (held/mapped → written) and its upload's end (written →
// held/mapped), the last passthrough release (→ none). All but the writer's own changes happen
// under the inode's operation lock; a writer's changes happen under its handle's state. A version
// the copy is brought to is downloaded first, without that lock (by a first write, before its
// handle's state; a kill ends the download), and what a mapping wrote over a version the file
// no longer is goes aside to the store then too; only the local copy over the readers' copy is
// made under it.

#include <cstdint>
#include <optional>

#include "orvek_fs/object.hpp"

namespace orvek_fs::fs {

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
inline CopyStep step_for_version(const CopyView& copy, const std::optional<ObjectId>& want) {
    if (!want || copy.version == want) return CopyStep::keep;
    switch (copy.state) {
    case CopyState::held: return CopyStep::bring;
    case CopyState::mapped: return CopyStep::private_copy;
    case CopyState::none:
    case CopyState::written: break;
    }
    return CopyStep::keep;
}

// Whether two versions are one; stores differ in the quotes around a tag.
inline bool same_version(const std::optional<ObjectId>& a, const std::optional<ObjectId>& b) {
    if (!a || !b) return false;
    return a->key() == b->key() && orvek_client::object_client::unquoted(a->etag().as_str()) ==
                                       orvek_client::object_client::unquoted(b->etag().as_str());
}

// For a size change by path that stored version `to`, made from `from`. Only a copy of `from`
// is cut or extended in place: any other version's bytes never take the new version's name. A
// mapped copy of another version stays as it is (what a mapping writes there is no longer the
// file's, and a look keeps it aside).
inline CopyStep step_for_size(const CopyView& copy, const std::optional<ObjectId>& from) {
    const bool same = same_version(copy.version, from);
    switch (copy.state) {
    case CopyState::held: return same ? CopyStep::resize_in_place : CopyStep::bring;
    case CopyState::mapped: return same ? CopyStep::resize_in_place : CopyStep::private_copy;
    case CopyState::none:
    case CopyState::written: break;
    }
    return CopyStep::keep;
}

}  // namespace orvek_fs::fs
