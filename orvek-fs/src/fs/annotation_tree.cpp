// The annotation tree under `.orvek/annot`: directories mirror the object key space, the
// notes of an object are files named "@<note>" in the object's directory, and "@all" shows
// all of them at once. Nothing of the tree is stored; its inodes are numbered on demand.

#include <fmt/format.h>

#include "orvek_fs/annotation_ns.hpp"
#include "fs/annotations.hpp"
#include "fs/fs_util.hpp"
#include "fs/records.hpp"
#include "orvek_base/text.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
using annotation_ns::AnnNode;
using metablock::AnnotationEntry;
using metablock::InodeKind;
using metablock::Lookup;
using orvek_client::store_extensions::Extension;

namespace annotations {

namespace {

// Counts the bytes of the name without its leading "@".
constexpr std::size_t kMaxNameLen = 512;
constexpr auto kTreeTtl = std::chrono::seconds(1);

Lookup tree_stat(std::uint64_t ino, InodeKind kind, std::uint64_t size) {
    metablock::InodeStat stat;
    stat.expiry = metablock::Expiry::from_now(kTreeTtl);
    stat.mode = kind == InodeKind::Directory ? 0755u : 0644u;
    // Nothing records times for the tree, so all three are the moment of the call and differ from
    // one stat to the next.
    const metablock::UtcDateTime now(std::chrono::time_point_cast<std::chrono::nanoseconds>(orvek_base::wall_now()));
    stat.mtime = stat.ctime = stat.atime = now;
    stat.size = size;
    return Lookup(ino, std::move(stat), kind, std::nullopt);
}

// Takes an unsigned char so that the bytes of non-ASCII UTF-8 compare above 'z' and are refused.
// "/" and "@" are refused as well.
bool allowed_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

}  // namespace

Lookup dir_stat(std::uint64_t ino) { return tree_stat(ino, InodeKind::Directory, 0); }
Lookup file_stat(std::uint64_t ino, std::uint64_t size) { return tree_stat(ino, InodeKind::File, size); }

std::optional<std::string> validate_name(std::string_view name) {
    if (name.empty()) return "annotation name is empty";
    // The comparison is exact: "all" is refused here, while "All" passes.
    if (name == kAllView) return "`all` is reserved for the annotation roll-up view";
    if (name.size() > kMaxNameLen) return fmt::format("annotation name exceeds {} bytes", kMaxNameLen);
    if (name == "." || name == "..") return fmt::format("annotation name `{}` is reserved", name);
    // The prefixes are tested on a lower-case copy, so "AWS-x" and "S3notes" are refused like
    // "aws-x" and "s3notes".
    const auto lower = orvek_base::text::to_lower_ascii(name);
    if (lower.starts_with("aws") || lower.starts_with("s3"))
        return fmt::format("annotation name `{}` uses a reserved prefix", name);
    for (unsigned char c : name)
        if (!allowed_char(c))
            return fmt::format("annotation name `{}` has invalid characters (allowed: letters, digits, `_`, `.`, `-`)",
                               name);
    return std::nullopt;
}

std::uint64_t all_view_size(const std::vector<AnnotationEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries)
        if (e.name != kAllView) total += e.name.size() + e.size + kAllViewOverhead;
    return total;
}

}  // namespace annotations

namespace {
Error unknown_inode(std::uint64_t ino) { return Error(ENOENT, fmt::format("unknown annotation inode {}", ino)); }
// Running out of inode numbers reaches the caller as ENOSPC.
Error exhausted(const annotation_ns::AnnotationSpaceExhausted& e) { return Error(ENOSPC, e.to_string()); }
}  // namespace

// Resolves an inode that is to serve as a directory. The tree's root gives an empty key, and the
// node comes back with the key so that callers can tell the root and refuse it.
FsResult<std::pair<AnnNode, std::string>> S3Filesystem::annotation_dir_key(std::uint64_t parent) const {
    auto node = annotations->get(parent);
    if (!node) return std::unexpected(unknown_inode(parent));
    if (std::holds_alternative<AnnNode::File>(node->v))
        return std::unexpected(Error(ENOTDIR, "an annotation file has no children"));
    std::string key;
    if (const auto* dir = std::get_if<AnnNode::Dir>(&node->v)) key = dir->key_path;
    return std::pair(std::move(*node), std::move(key));
}

FsTask<Entry> S3Filesystem::annotation_lookup(std::uint64_t parent, std::string name) {
    if (name == ".") {
        auto node = annotations->get(parent);
        if (!node) co_return std::unexpected(unknown_inode(parent));
        co_return co_await annotation_entry(parent, std::move(*node));
    }
    if (name == "..") {
        // An inode without a known parent counts as its own parent.
        const auto up = annotations->parent_of(parent).value_or(parent);
        if (auto node = annotations->get(up)) co_return co_await annotation_entry(up, std::move(*node));
        // The parent of the tree's top lies outside the tree, so a number that `annotations` does
        // not know is looked for among the synthetic directories.
        if (synthetic) {
            if (const auto* dir = synthetic->get(up)) co_return entry_from(dir->to_lookup());
        }
        co_return std::unexpected(Error(ENOENT, fmt::format("annotation `..` target {} not found", up)));
    }
    auto dir = annotation_dir_key(parent);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    const std::string key = std::move(dir->second);
    if (name.starts_with('@')) {
        const std::string note = name.substr(1);
        // A note's existence and size both come from the object's list of notes, so each lookup of
        // an "@" name asks for that list.
        auto notes = co_await list_notes(key);
        if (!notes) co_return std::unexpected(std::move(notes.error()));
        std::uint64_t size = 0;
        if (note == annotations::kAllView) {
            size = annotations::all_view_size(*notes);
            if (size == 0) co_return std::unexpected(Error(ENOENT, fmt::format("no annotations on `{}`", key)));
        } else {
            auto it = std::find_if(notes->begin(), notes->end(), [&](const auto& e) { return e.name == note; });
            if (it == notes->end())
                co_return std::unexpected(Error(ENOENT, fmt::format("no annotation `{}` on `{}`", note, key)));
            size = it->size;
        }
        // Numbered after the checks above, so that looking up notes that do not exist uses up no
        // inode numbers.
        auto ino = annotations->intern(parent, name, AnnNode{AnnNode::File{key, note}});
        if (!ino) co_return std::unexpected(exhausted(ino.error()));
        co_return entry_from(annotations::file_stat(*ino, size));
    }
    // Any other name becomes a directory without asking the store whether such a key exists; a
    // missing object shows up later as one without notes. Looking up "logs" and then "a.txt" from
    // the root gives the keys "logs" and "logs/a.txt".
    std::string child = key.empty() ? name : key + "/" + name;
    auto ino = annotations->intern(parent, name, AnnNode{AnnNode::Dir{std::move(child)}});
    if (!ino) co_return std::unexpected(exhausted(ino.error()));
    co_return entry_from(annotations::dir_stat(*ino));
}

FsTask<Entry> S3Filesystem::annotation_entry(std::uint64_t ino, AnnNode node) {
    auto stat = co_await annotation_lookup_stat(ino, std::move(node));
    if (!stat) co_return std::unexpected(std::move(stat.error()));
    co_return entry_from(*stat);
}

FsTask<Lookup> S3Filesystem::annotation_lookup_stat(std::uint64_t ino, AnnNode node) {
    // Points into `node`, which is taken by value and so lives in the coroutine's frame across the
    // co_await below.
    const auto* file = std::get_if<AnnNode::File>(&node.v);
    // Directories are answered without the store. For a file the notes are listed again, so a note
    // deleted since its inode was numbered gives ENOENT.
    if (!file) co_return annotations::dir_stat(ino);
    auto notes = co_await list_notes(file->object);
    if (!notes) co_return std::unexpected(std::move(notes.error()));
    if (file->name == annotations::kAllView) {
        const auto size = annotations::all_view_size(*notes);
        if (size == 0) co_return std::unexpected(Error(ENOENT, fmt::format("no annotations on {}", file->object)));
        co_return annotations::file_stat(ino, size);
    }
    auto it = std::find_if(notes->begin(), notes->end(), [&](const auto& e) { return e.name == file->name; });
    if (it == notes->end())
        co_return std::unexpected(
            Error(ENOENT, fmt::format("no annotation `{}` on `{}`", file->name, file->object)));
    co_return annotations::file_stat(ino, it->size);
}

asio::awaitable<std::optional<std::uint64_t>> S3Filesystem::open_annotation_write_size(std::uint64_t ino) {
    co_return co_await buffered_size_of(annotation_write_handles, ino);
}

FsTask<Attr> S3Filesystem::annotation_getattr(std::uint64_t ino) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    Lookup stat;
    // Bytes in an open write handle are not in the store yet, so their length comes before the
    // stored size. A new note is missing from the list until its first commit and would otherwise
    // give ENOENT here.
    if (auto size = co_await open_annotation_write_size(ino)) {
        stat = annotations::file_stat(ino, *size);
    } else {
        auto node = annotations->get(ino);
        if (!node) co_return std::unexpected(unknown_inode(ino));
        auto found = co_await annotation_lookup_stat(ino, std::move(*node));
        if (!found) co_return std::unexpected(std::move(found.error()));
        stat = std::move(*found);
    }
    co_return Attr{stat.validity(), make_attr(stat.information)};
}

// Creates no note in the store: it checks the name and place, numbers an inode and answers with
// size 0. The note itself is stored when a write handle commits a payload that is not empty.
FsTask<Entry> S3Filesystem::annotation_mknod(std::uint64_t parent, std::string name, std::stop_token interrupt) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    if (!orvek_base::text::is_valid_utf8(name)) co_return std::unexpected(Error(EINVAL, "annotation name must be UTF-8"));
    if (!name.starts_with('@'))
        co_return std::unexpected(
            Error(EPERM, "only annotation files (`@<name>`) may be created under `.orvek/annot/`"));
    std::string note = name.substr(1);
    // Local refusals come before the store is asked, so a bad name costs no request.
    if (auto refused = annotations::validate_name(note)) co_return std::unexpected(Error(EINVAL, std::move(*refused)));
    auto dir = annotation_dir_key(parent);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    // The root's key is empty, so a note created there would have no object to belong to.
    if (std::holds_alternative<AnnNode::Root>(dir->first.v))
        co_return std::unexpected(Error(EPERM, "annotations must attach to an object, not the `.orvek/annot` root"));
    if (auto settled = co_await detail::extension_settled(metablock, Extension::Annotations, std::move(interrupt));
        !settled)
        co_return std::unexpected(std::move(settled.error()));
    // A store without notes refuses the create, not the close that would store the note. Any
    // other failure here is left to the close.
    auto asked = co_await metablock->get_annotation(annotated_key(dir->second), note);
    if (!asked && asked.error().kind() == metablock::InodeError::Kind::AnnotationsNotSupported)
        co_return std::unexpected(Error::from(asked.error()));
    auto ino = annotations->intern(parent, std::move(name), AnnNode{AnnNode::File{std::move(dir->second), note}});
    if (!ino) co_return std::unexpected(exhausted(ino.error()));
    co_return entry_from(annotations::file_stat(*ino, 0));
}

// Deletes straight from the store. The inode stays numbered in `annotations`, but a later stat of
// it lists the notes again and no longer finds this one.
FsTask<void> S3Filesystem::annotation_unlink(std::uint64_t parent, std::string name) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    if (!orvek_base::text::is_valid_utf8(name)) co_return std::unexpected(Error(EINVAL, "annotation name must be UTF-8"));
    if (!name.starts_with('@'))
        co_return std::unexpected(Error(EPERM, "only annotation files (`@<name>`) may be removed"));
    auto dir = annotation_dir_key(parent);
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    if (std::holds_alternative<AnnNode::Root>(dir->first.v))
        co_return std::unexpected(Error(EPERM, "cannot unlink under the `.orvek/annot` root"));
    // The name is passed on without validate_name, so a note whose name a create here would refuse
    // can still be removed.
    auto deleted = co_await metablock->delete_annotation(annotated_key(dir->second), name.substr(1));
    if (!deleted) co_return std::unexpected(Error::from(deleted.error()));
    co_return FsResult<void>{};
}

// Takes the whole listing once and keeps it in the handle. Readdir calls on that handle then page
// through a fixed list, so notes added or deleted meanwhile cannot shift the offsets.
FsTask<Opened> S3Filesystem::annotation_opendir(std::uint64_t parent) {
    if (auto ns = require_annotations(); !ns) co_return std::unexpected(std::move(ns.error()));
    auto node = annotations->get(parent);
    if (!node) co_return std::unexpected(unknown_inode(parent));
    if (std::holds_alternative<AnnNode::File>(node->v))
        co_return std::unexpected(Error(ENOTDIR, fmt::format("annotation file {}", parent)));
    if (std::holds_alternative<AnnNode::Root>(node->v))
        co_return std::unexpected(Error(EOPNOTSUPP,
                                        "`.orvek/annot/` is not listable; address an object's notes by path "
                                        "(`.orvek/annot/<object>/`)"));
    // File and Root have been turned away above; std::get would throw for an alternative other
    // than Dir.
    const std::string path = std::get<AnnNode::Dir>(node->v).key_path;
    auto notes = co_await list_notes(path);
    if (!notes) co_return std::unexpected(std::move(notes.error()));
    auto record = std::make_shared<AnnotationDirHandle>();
    record->ino = parent;
    for (const auto& note : *notes) {
        // A stored note named "all" would appear under the same name as the roll-up, so it is left
        // out here as all_view_size leaves it out.
        if (note.name == annotations::kAllView) continue;
        auto ino = annotations->intern(parent, "@" + note.name, AnnNode{AnnNode::File{path, note.name}});
        if (!ino) co_return std::unexpected(exhausted(ino.error()));
        record->entries.push_back(AnnotationDirEntry{*ino, "@" + note.name, note.size});
    }
    // "@all" is listed when at least one other note is, which matches lookup: there a roll-up of
    // size 0 gives ENOENT.
    if (!record->entries.empty()) {
        auto ino = annotations->intern(parent, "@all", AnnNode{AnnNode::File{path, std::string(annotations::kAllView)}});
        if (!ino) co_return std::unexpected(exhausted(ino.error()));
        record->entries.push_back(AnnotationDirEntry{*ino, "@all", annotations::all_view_size(*notes)});
    }
    record->dotdot = annotations->parent_of(parent).value_or(parent);
    // The record is filed under the tagged number, so readdir has to be given the handle exactly
    // as it is returned here.
    const auto fh = next_handle() | kAnnotationDirFhTag;
    co_await annotation_dir_handles.insert(fh, std::move(record));
    co_return Opened{fh, 0, std::nullopt};
}

// Each entry carries the offset at which to go on after it: 1 for ".", 2 for ".." and i + 3 for
// entry i. With "@a", "@b" and "@all", a call at offset 3 has already had "@a" and starts at "@b".
// An offset past the last entry adds nothing and succeeds, which ends the listing.
FsTask<void> S3Filesystem::annotation_readdir_impl(std::uint64_t fh, std::int64_t offset,
                                                   std::shared_ptr<DirectoryReplier> reply) {
    auto handle = co_await annotation_dir_handles.get(fh);
    if (!handle) co_return std::unexpected(Error(EBADF, "invalid annotation dir handle"));
    // The attributes are made from the inode number alone, so this serves ".." even when the
    // parent lies outside the annotation tree.
    auto dir_entry = [this](std::uint64_t ino, std::int64_t next, std::string name) {
        auto stat = annotations::dir_stat(ino);
        return DirectoryEntry{
            ino, next, std::move(name), make_attr(stat.information), kEntryGeneration, stat.validity()};
    };
    // When add answers true the reply stops there and still succeeds with what it holds; the next
    // call goes on from the offset of the last entry received.
    if (offset <= 0 && reply->add(dir_entry(handle->ino, 1, "."))) co_return FsResult<void>{};
    if (offset < 2 && reply->add(dir_entry(handle->dotdot, 2, ".."))) co_return FsResult<void>{};
    for (std::size_t i = 0; i < handle->entries.size(); ++i) {
        const std::int64_t next = static_cast<std::int64_t>(i) + 3;
        if (offset >= next) continue;
        const auto& e = handle->entries[i];
        // The size is the one noted at opendir, while the times are those of this call.
        auto stat = annotations::file_stat(e.ino, e.size);
        if (reply->add(
                DirectoryEntry{e.ino, next, e.name, make_attr(stat.information), kEntryGeneration, stat.validity()}))
            break;
    }
    co_return FsResult<void>{};
}

}  // namespace orvek_fs::fs
