/*
 * Builds inode errors and turns them into errno values, messages and debug text. A maker sets the
 * kind and stores its details in a few general slots (text_, num_, info_, info2_, size_, limit_,
 * expected_, actual_), whose meaning depends on the kind. The two text methods switch on the kind
 * and read back the same slots, so a maker and both switches have to agree. The errno and the
 * debug name come from one table indexed by kind.
 */
#include "orvek_fs/metablock/error.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek_fs::metablock::error {

using orvek_base::text::quote;
using K = InodeError::Kind;

namespace {

// What the table holds for a kind: the name printed by debug_string and the errno returned by
// errno_of.
struct KindInfo {
    const char* name;
    std::int32_t err;
};

// Indexed by the numeric value of Kind, so the rows must stand in the order of the enumerators; a
// row out of place gives wrong names and errnos without a compile error. A missing row at the end
// would leave a null name and errno 0, while one too many does not compile.
constexpr KindInfo kKinds[InodeError::kKindCount] = {
    {"ClientError", EIO},
    {"FileDoesNotExist", ENOENT},
    {"InodeDoesNotExist", ENOENT},
    {"InvalidFileName", EINVAL},
    {"NotADirectory", ENOTDIR},
    {"IsDirectory", EISDIR},
    {"FileAlreadyExists", EEXIST},
    {"InodeNotWritable", EPERM},
    {"InodeInvalidWriteStatus", EPERM},
    {"InodeAlreadyWriting", EPERM},
    {"WriterBusy", EBUSY},
    {"InodeNotReadableWhileWriting", EPERM},
    {"InodeNotWritableWhileReading", EPERM},
    {"CannotRemoveRemoteDirectory", EPERM},
    {"DirectoryNotEmpty", ENOTEMPTY},
    {"UnlinkNotPermittedWhileWriting", EPERM},
    {"CannotRenameDirectory", EPERM},
    {"RenameNotPermittedWhileWriting", EPERM},
    {"RenameDestinationExists", EEXIST},
    {"RenameNotSupported", EOPNOTSUPP},
    {"AnnotationsNotSupported", EOPNOTSUPP},
    {"NameTooLong", ENAMETOOLONG},
    {"CorruptedMetadata", EIO},
    {"SetAttrNotPermittedOnRemoteInode", EPERM},
    {"StaleInode", ESTALE},
    {"FlexibleRetrievalObjectNotAccessible", EACCES},
    {"OperationNotSupportedOnSyntheticInode", EIO},
    {"OutOfOrderReadDir", EBADF},
    {"NoSuchDirHandle", EINVAL},
    {"XattrAlreadyExists", EEXIST},
    {"XattrDoesNotExist", ENODATA},
    {"NotASymlink", EINVAL},
    {"XattrLimitExceeded", E2BIG},
    {"FileTooLarge", EFBIG},
};

// Tells whether a kind is fully described by a single InodeErrorInfo. A new kind falls to the
// default and is refused by with_info until it is listed here. The kinds listed are also the ones
// that debug_string prints through its default branch.
bool is_info_only(K k) {
    switch (k) {
        case K::NotADirectory:
        case K::IsDirectory:
        case K::FileAlreadyExists:
        case K::InodeNotWritable:
        case K::InodeInvalidWriteStatus:
        case K::InodeAlreadyWriting:
        case K::WriterBusy:
        case K::InodeNotReadableWhileWriting:
        case K::InodeNotWritableWhileReading:
        case K::CannotRemoveRemoteDirectory:
        case K::DirectoryNotEmpty:
        case K::UnlinkNotPermittedWhileWriting:
        case K::CannotRenameDirectory:
        case K::RenameNotPermittedWhileWriting:
        case K::CorruptedMetadata:
        case K::SetAttrNotPermittedOnRemoteInode:
        case K::FlexibleRetrievalObjectNotAccessible:
        case K::NotASymlink: return true;
        default: return false;
    }
}

}  // namespace

// With a bucket known, the key is presented as the full key within it; without one it is called
// partial, so a reader can tell which form is shown.
std::string InodeErrorInfo::to_string() const {
    if (bucket) return fmt::format("{} (bucket {}, full key {})", ino, quote(*bucket), quote(key));
    return fmt::format("{} (partial key {})", ino, quote(key));
}

// Unlike to_string, this has one layout whether or not a bucket is set; quote_optional renders the
// missing one.
std::string InodeErrorInfo::debug_string() const {
    return fmt::format("InodeErrorInfo {{ ino: {}, key: {}, bucket: {} }}", ino, quote(key),
                       orvek_base::text::quote_optional(bucket));
}

// Wraps the cause in a ContextError, so the context text travels with the source, and fills the
// metadata with the client's details, the error code, the bucket and the key. None of this shows
// in to_string, which has a fixed text for this kind; debug_string prints both source and
// metadata.
InodeError InodeError::with_source(orvek_base::ErrorPtr inner, orvek_client::ClientErrorMetadata client_meta,
                                   std::string context, std::string bucket, std::string key) {
    InodeError e(K::ClientError);
    e.metadata_.client_error_meta = std::move(client_meta);
    e.metadata_.error_code = "error.client";
    e.metadata_.s3_bucket_name = std::move(bucket);
    e.metadata_.s3_object_key = std::move(key);
    e.source_ = std::make_shared<orvek_base::ContextError>(std::move(context), std::move(inner));
    return e;
}

// Keeps only the cause. The metadata stays as the constructor left it, so use with_source where
// the bucket and key are known.
InodeError InodeError::client_error_from(orvek_base::ErrorPtr source) {
    InodeError e(K::ClientError);
    e.source_ = std::move(source);
    return e;
}

// info_ describes the parent directory here, not the missing file, which has no inode to describe
// and is known by its name in text_.
InodeError InodeError::file_does_not_exist(std::string name, InodeErrorInfo parent) {
    InodeError e(K::FileDoesNotExist);
    e.text_ = std::move(name);
    e.info_ = std::move(parent);
    return e;
}

// num_ carries the inode number for this kind; for the directory handle kinds the same slot
// carries the handle.
InodeError InodeError::inode_does_not_exist(std::uint64_t ino) {
    InodeError e(K::InodeDoesNotExist);
    e.num_ = ino;
    return e;
}

InodeError InodeError::invalid_file_name(std::string name) {
    InodeError e(K::InvalidFileName);
    e.text_ = std::move(name);
    return e;
}

// text_ receives whatever was too long. ValidName::parse_str passes a single name here, although
// the message speaks of a key.
InodeError InodeError::name_too_long(std::string key) {
    InodeError e(K::NameTooLong);
    e.text_ = std::move(key);
    return e;
}

// The two sides sit in different slots: the destination is a key in text_, the inode being renamed
// is in info_.
InodeError InodeError::rename_destination_exists(std::string dest_key, InodeErrorInfo src_inode) {
    InodeError e(K::RenameDestinationExists);
    e.text_ = std::move(dest_key);
    e.info_ = std::move(src_inode);
    return e;
}

// The only maker that fills info2_. The old inode goes to info_ and its replacement to info2_;
// swapping them would reverse the message "inode {old} ... replaced by inode {new}".
InodeError InodeError::stale_inode(std::string remote_key, InodeErrorInfo old_inode, InodeErrorInfo new_inode) {
    InodeError e(K::StaleInode);
    e.text_ = std::move(remote_key);
    e.info_ = std::move(old_inode);
    e.info2_ = std::move(new_inode);
    return e;
}

InodeError InodeError::operation_not_supported_on_synthetic_inode(std::uint64_t ino) {
    InodeError e(K::OperationNotSupportedOnSyntheticInode);
    e.num_ = ino;
    return e;
}

// Both offsets are signed 64-bit values of the same type, so swapped arguments would compile; the
// expected one comes first. The handle goes to num_.
InodeError InodeError::out_of_order_readdir(std::int64_t expected, std::int64_t actual, std::uint64_t fh) {
    InodeError e(K::OutOfOrderReadDir);
    e.expected_ = expected;
    e.actual_ = actual;
    e.num_ = fh;
    return e;
}

InodeError InodeError::no_such_dir_handle(std::uint64_t fh) {
    InodeError e(K::NoSuchDirHandle);
    e.num_ = fh;
    return e;
}

InodeError InodeError::xattr_already_exists(std::string name, InodeErrorInfo info) {
    InodeError e(K::XattrAlreadyExists);
    e.text_ = std::move(name);
    e.info_ = std::move(info);
    return e;
}

InodeError InodeError::xattr_does_not_exist(std::string name, InodeErrorInfo info) {
    InodeError e(K::XattrDoesNotExist);
    e.text_ = std::move(name);
    e.info_ = std::move(info);
    return e;
}

// size is what the metadata would grow to and limit is what it may not exceed, both in bytes. They
// share a type, so their order at the call matters.
InodeError InodeError::xattr_limit_exceeded(std::uint64_t size, std::uint64_t limit, InodeErrorInfo inode) {
    InodeError e(K::XattrLimitExceeded);
    e.size_ = size;
    e.limit_ = limit;
    e.info_ = std::move(inode);
    return e;
}

// Takes no limit, unlike xattr_limit_exceeded, so limit_ is not set for this kind and neither text
// method prints it.
InodeError InodeError::file_too_large(std::uint64_t size, InodeErrorInfo inode) {
    InodeError e(K::FileTooLarge);
    e.size_ = size;
    e.info_ = std::move(inode);
    return e;
}

// The common maker for kinds that need nothing but the inode. Passing another kind is a
// programming error and ends the process, since its messages would read slots that were never
// filled.
InodeError InodeError::with_info(Kind kind, InodeErrorInfo info) {
    if (!is_info_only(kind)) std::abort();  // a kind with other fields has its own maker
    InodeError e(kind);
    e.info_ = std::move(info);
    return e;
}

// A plain table lookup without a range check: kind must be one of the declared enumerators. For
// example StaleInode gives ESTALE and NoSuchDirHandle gives EINVAL.
std::int32_t InodeError::errno_of(Kind kind) noexcept { return kKinds[static_cast<int>(kind)].err; }
std::int32_t InodeError::to_errno() const noexcept { return errno_of(kind_); }

// The message for people. An error from no_such_dir_handle(7) reads "invalid directory handle 7",
// while debug_string gives "NoSuchDirHandle { fh: 7 }" for it.
std::string InodeError::to_string() const {
    // A lambda, so that kinds without an inode don't pay for formatting one.
    const auto info = [&] { return info_.to_string(); };
    // There is no default branch on purpose of coverage: compilers can then warn when a new kind
    // has no message.
    switch (kind_) {
        case K::ClientError: return "error from ObjectClient";
        case K::FileDoesNotExist: return fmt::format("file {} does not exist in parent inode {}", quote(text_), info());
        case K::InodeDoesNotExist: return fmt::format("inode {} does not exist", num_);
        case K::InvalidFileName: return fmt::format("invalid file name {}", quote(text_));
        case K::NotADirectory: return fmt::format("inode {} is not a directory", info());
        case K::IsDirectory: return fmt::format("inode {} is a directory", info());
        case K::FileAlreadyExists: return fmt::format("file already exists at inode {}", info());
        case K::InodeNotWritable: return fmt::format("inode {} is not writable", info());
        case K::InodeInvalidWriteStatus:
            return fmt::format("Invalid state of inode {} to be written. Aborting the write.", info());
        case K::InodeAlreadyWriting: return fmt::format("inode {} is already being written", info());
        case K::WriterBusy:
            return fmt::format("inode {} has another active writer; deferred write cannot proceed", info());
        case K::InodeNotReadableWhileWriting: return fmt::format("inode {} is not readable while being written", info());
        case K::InodeNotWritableWhileReading: return fmt::format("inode {} is not writable while being read", info());
        case K::CannotRemoveRemoteDirectory: return fmt::format("remote directory cannot be removed at inode {}", info());
        case K::DirectoryNotEmpty: return fmt::format("non-empty directory cannot be removed at inode {}", info());
        case K::UnlinkNotPermittedWhileWriting:
            return fmt::format("inode {} cannot be unlinked while being written", info());
        case K::CannotRenameDirectory: return fmt::format("inode {} is a directory and cannot be renamed", info());
        case K::RenameNotPermittedWhileWriting:
            return fmt::format("inode {} cannot be renamed while being written", info());
        case K::RenameDestinationExists:
            return fmt::format("rename destination {} already exists, cannot rename inode {}", quote(text_), info());
        case K::RenameNotSupported: return "rename is not supported on this bucket";
        case K::AnnotationsNotSupported: return "object annotations are not supported by this server";
        case K::NameTooLong: return fmt::format("S3 key {} was too long", quote(text_));
        case K::CorruptedMetadata: return fmt::format("corrupted metadata for inode {}", info());
        case K::SetAttrNotPermittedOnRemoteInode:
            return fmt::format("inode {} is a remote inode and its attributes cannot be modified", info());
        case K::StaleInode:
            // info() is the old inode and info2_ the new one, in the order stale_inode stored
            // them.
            return fmt::format("inode {} for remote key {} is stale, replaced by inode {}", info(), quote(text_),
                               info2_.to_string());
        case K::FlexibleRetrievalObjectNotAccessible:
            return fmt::format("object in flexible retrieval storage class at inode {} is not accessible", info());
        case K::OperationNotSupportedOnSyntheticInode: return fmt::format("operation not supported on virtual inode {}", num_);
        case K::OutOfOrderReadDir:
            return fmt::format("out-of-order readdir, expected offset {} but got {} on dir handle {}", expected_, actual_,
                               num_);
        case K::NoSuchDirHandle: return fmt::format("invalid directory handle {}", num_);
        case K::XattrAlreadyExists:
            return fmt::format("extended attribute {} already exists on inode {}", quote(text_), info());
        case K::XattrDoesNotExist:
            return fmt::format("extended attribute {} does not exist on inode {}", quote(text_), info());
        case K::NotASymlink: return fmt::format("inode {} is not a symbolic link", info());
        case K::XattrLimitExceeded:
            return fmt::format("xattr metadata would exceed S3 limit ({} bytes > {} bytes) on inode {}", size_, limit_,
                               info());
        case K::FileTooLarge:
            return fmt::format("truncate to {} bytes on inode {} exceeds the multipart part limit; needs a local store",
                               size_, info());
    }
    // Reached only if kind_ holds a value that is not a declared enumerator.
    return {};
}

// Prints the kind's name with its fields. Doubled braces in the format strings come out as single
// ones. Kinds with several named fields use the brace form, and those with just an inode info the
// short form "Name(info)".
std::string InodeError::debug_string() const {
    const char* name = kKinds[static_cast<int>(kind_)].name;
    auto info = info_.debug_string();
    switch (kind_) {
        case K::ClientError:
            // The source may be null, so it is tested before use and shown as the absent marker
            // instead.
            return fmt::format("ClientError {{ source: {}, metadata: {} }}", source_ ? source_->debug_string() : std::string(orvek_base::text::kAbsent),
                               fs::error_metadata::debug_string(metadata_));
        // These three share a layout, but info is the parent directory for FileDoesNotExist and
        // the inode itself for the two xattr kinds.
        case K::FileDoesNotExist:
        case K::XattrAlreadyExists:
        case K::XattrDoesNotExist: return fmt::format("{}({}, {})", name, quote(text_), info);
        case K::InodeDoesNotExist:
        case K::OperationNotSupportedOnSyntheticInode: return fmt::format("{}({})", name, num_);
        case K::InvalidFileName:
        case K::NameTooLong: return fmt::format("{}({})", name, quote(text_));
        case K::RenameDestinationExists:
            return fmt::format("RenameDestinationExists {{ dest_key: {}, src_inode: {} }}", quote(text_), info);
        case K::RenameNotSupported:
        case K::AnnotationsNotSupported: return name;
        case K::StaleInode:
            return fmt::format("StaleInode {{ remote_key: {}, old_inode: {}, new_inode: {} }}", quote(text_), info,
                               info2_.debug_string());
        case K::OutOfOrderReadDir:
            return fmt::format("OutOfOrderReadDir {{ expected: {}, actual: {}, fh: {} }}", expected_, actual_, num_);
        case K::NoSuchDirHandle: return fmt::format("NoSuchDirHandle {{ fh: {} }}", num_);
        case K::XattrLimitExceeded:
            return fmt::format("XattrLimitExceeded {{ size: {}, limit: {}, inode: {} }}", size_, limit_, info);
        case K::FileTooLarge: return fmt::format("FileTooLarge {{ size: {}, inode: {} }}", size_, info);
        // Takes the kinds that is_info_only accepts. A new kind with other fields needs its own
        // case above, or those fields are left out silently.
        default: return fmt::format("{}({})", name, info);
    }
}

}  // namespace orvek_fs::metablock::error
