#pragma once
// The one error type of the inode layer: 34 kinds, each with a fixed message and errno.
// Failures of the object store enter through client_error / upload_error, which keep the
// store's failure as the source, behind a sentence naming the failed request.

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvek_base/error.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/fs/error_metadata.hpp"

namespace orvek_fs::metablock::error {

// Identifies the inode an error is about. `key` is the partial key (relative to the mount
// prefix) when `bucket` is absent, the full object key when it is present.
struct InodeErrorInfo {
    std::uint64_t ino = 0;
    std::string key;
    std::optional<std::string> bucket;

    // "7 (partial key \"a/b\")" or "7 (bucket \"b\", full key \"p/a/b\")".
    std::string to_string() const;
    std::string debug_string() const;
    friend bool operator==(const InodeErrorInfo&, const InodeErrorInfo&) = default;
};

class InodeError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t {
        ClientError,
        FileDoesNotExist,
        InodeDoesNotExist,
        InvalidFileName,
        NotADirectory,
        IsDirectory,
        FileAlreadyExists,
        InodeNotWritable,
        InodeInvalidWriteStatus,
        InodeAlreadyWriting,
        WriterBusy,
        InodeNotReadableWhileWriting,
        InodeNotWritableWhileReading,
        CannotRemoveRemoteDirectory,
        DirectoryNotEmpty,
        UnlinkNotPermittedWhileWriting,
        CannotRenameDirectory,
        RenameNotPermittedWhileWriting,
        RenameDestinationExists,
        RenameNotSupported,
        AnnotationsNotSupported,
        NameTooLong,
        CorruptedMetadata,
        SetAttrNotPermittedOnRemoteInode,
        StaleInode,
        FlexibleRetrievalObjectNotAccessible,
        OperationNotSupportedOnSyntheticInode,
        OutOfOrderReadDir,
        NoSuchDirHandle,
        XattrAlreadyExists,
        XattrDoesNotExist,
        NotASymlink,
        XattrLimitExceeded,
        FileTooLarge,
    };
    static constexpr int kKindCount = 34;

    // ---- Object-store failures ---------------------------------------------------------
    // `context` names the failed request ("PutObjectSingle failed for directory marker");
    // `bucket` and `key` are the bucket name and full object key.
    template <typename E>
    static InodeError client_error(const orvek_client::object_client::ObjectClientError<E>& err, std::string context,
                                   std::string bucket, std::string key) {
        orvek_client::ClientErrorMetadata client_meta;
        if (auto* c = err.client_error()) client_meta = c->meta();
        return with_source(orvek_base::share_error(err), std::move(client_meta), std::move(context), std::move(bucket),
                           std::move(key));
    }
    // A failed upload of a staged file (the upload path's error, never inspected here).
    static InodeError upload_error(orvek_base::ErrorPtr error, std::string bucket, std::string key) {
        return with_source(std::move(error), {}, "upload error", std::move(bucket), std::move(key));
    }

    // A failure described only by `source`, with empty metadata.
    static InodeError client_error_from(orvek_base::ErrorPtr source);

    // ---- The other kinds, fields in declaration order --------------------------------
    static InodeError file_does_not_exist(std::string name, InodeErrorInfo parent);
    static InodeError inode_does_not_exist(std::uint64_t ino);
    static InodeError invalid_file_name(std::string name);
    static InodeError name_too_long(std::string key);
    static InodeError rename_destination_exists(std::string dest_key, InodeErrorInfo src_inode);
    static InodeError rename_not_supported() { return InodeError(Kind::RenameNotSupported); }
    static InodeError annotations_not_supported() { return InodeError(Kind::AnnotationsNotSupported); }
    static InodeError stale_inode(std::string remote_key, InodeErrorInfo old_inode, InodeErrorInfo new_inode);
    static InodeError operation_not_supported_on_synthetic_inode(std::uint64_t ino);
    static InodeError out_of_order_readdir(std::int64_t expected, std::int64_t actual, std::uint64_t fh);
    static InodeError no_such_dir_handle(std::uint64_t fh);
    static InodeError xattr_already_exists(std::string name, InodeErrorInfo info);
    static InodeError xattr_does_not_exist(std::string name, InodeErrorInfo info);
    static InodeError xattr_limit_exceeded(std::uint64_t size, std::uint64_t limit, InodeErrorInfo inode);
    static InodeError file_too_large(std::uint64_t size, InodeErrorInfo inode);
    // The kinds whose only field is the inode's info: NotADirectory, IsDirectory,
    // FileAlreadyExists, InodeNotWritable, InodeInvalidWriteStatus, InodeAlreadyWriting,
    // WriterBusy, InodeNotReadableWhileWriting, InodeNotWritableWhileReading,
    // CannotRemoveRemoteDirectory, DirectoryNotEmpty, UnlinkNotPermittedWhileWriting,
    // CannotRenameDirectory, RenameNotPermittedWhileWriting, CorruptedMetadata,
    // SetAttrNotPermittedOnRemoteInode, FlexibleRetrievalObjectNotAccessible, NotASymlink.
    static InodeError with_info(Kind kind, InodeErrorInfo info);

    Kind kind() const noexcept { return kind_; }
    // The Linux errno of the kind.
    std::int32_t to_errno() const noexcept;
    static std::int32_t errno_of(Kind kind) noexcept;

    // Fields (meaningful for the kinds that carry them).
    const std::string& name() const noexcept { return text_; }  // also key, dest_key, remote_key
    const InodeErrorInfo& info() const noexcept { return info_; }    // also parent, src_inode, old_inode, inode
    const InodeErrorInfo& new_inode() const noexcept { return info2_; }
    std::uint64_t ino() const noexcept { return num_; }  // also fh of NoSuchDirHandle
    std::int64_t expected_offset() const noexcept { return expected_; }
    std::int64_t actual_offset() const noexcept { return actual_; }
    std::uint64_t fh() const noexcept { return num_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t limit() const noexcept { return limit_; }
    // ClientError only: its metadata, and the shared chain behind it.
    const fs::ErrorMetadata& metadata() const noexcept { return metadata_; }
    const orvek_base::ErrorPtr& client_source() const noexcept { return source_; }

    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return source_.get(); }

private:
    explicit InodeError(Kind kind) : kind_(kind) {}
    static InodeError with_source(orvek_base::ErrorPtr inner, orvek_client::ClientErrorMetadata client_meta,
                                  std::string context, std::string bucket, std::string key);

    Kind kind_;
    std::string text_;
    InodeErrorInfo info_;
    InodeErrorInfo info2_;
    std::uint64_t num_ = 0;
    std::int64_t expected_ = 0;
    std::int64_t actual_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t limit_ = 0;
    // Copies share the store failure; everything else is copied.
    orvek_base::ErrorPtr source_;
    fs::ErrorMetadata metadata_;
};

}  // namespace orvek_fs::metablock::error

namespace orvek_fs::metablock {
using error::InodeError;
using error::InodeErrorInfo;
}  // namespace orvek_fs::metablock
