#pragma once
// Open file handles, as far as the hand-off of a close-time upload needs them: the handle's
// inode, location and asynchronous state mutex, and a writer's upload state. The open path
// adds its reader, staged-read and pending-writer states.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/async/mutex.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/lookup.hpp"
#include "orvek_fs/metablock/path.hpp"
#include "upload/staged.hpp"

namespace orvek_fs::metablock {
class Metablock;
}

namespace orvek_fs::fs::handles {

using metablock::InodeError;
using metablock::Lookup;
using metablock::S3Location;
using SharedMetablock = std::shared_ptr<metablock::Metablock>;

// A writer's upload state.
struct UploadState {
    struct Staged {
        std::unique_ptr<upload::StagedUploadRequest> request;
    };
    // Opened for writing while another handle was the writer.
    struct PendingWrite {
        bool is_truncate = false;
    };
    // The upload was started or finished.
    struct Completed {};
    // The upload failed; later writes, flushes and fsyncs report the errno.
    struct Failed {
        std::int32_t errno_value = 0;
    };

    std::variant<Staged, PendingWrite, Completed, Failed> v;

    // The body of a pending upload hook: uploads a still-staged request (the state becomes
    // Completed, or Failed with the errno of the failure) and answers the inode's new Lookup;
    // for any other state, absent.
    boost::asio::awaitable<std::expected<std::optional<Lookup>, InodeError>> complete_pending_upload(
        SharedMetablock metablock, std::uint64_t ino, S3Location key, std::uint64_t fh);

    // Uploads a staged request and finishes the write in the inode layer.
    static boost::asio::awaitable<std::expected<Lookup, InodeError>> complete_staged(
        SharedMetablock metablock, S3Location key, std::uint64_t ino,
        std::unique_ptr<upload::StagedUploadRequest> upload, std::uint64_t fh);
    // Ends the inode's writer with no new version after a failed upload; only logs a failure.
    static boost::asio::awaitable<void> finish_on_error(SharedMetablock metablock, S3Location key, std::uint64_t ino,
                                                        std::uint64_t fh);
};

struct FileHandleState {
    struct Read {};
    struct Write {
        UploadState state;
        bool flushed = false;
    };
    struct StagedRead {};
    struct EmptyRead {
        bool rdwr = false;
    };

    std::variant<Read, Write, StagedRead, EmptyRead> v;
};

struct FileHandle {
    std::uint64_t ino;
    S3Location location;
    // Every data operation on the handle holds this for its whole duration.
    orvek_base::async::AsyncMutexed<FileHandleState> state;

    FileHandle(std::uint64_t i, S3Location loc, FileHandleState s)
        : ino(i), location(std::move(loc)), state(std::move(s)) {}
};

using SharedFileHandle = std::shared_ptr<FileHandle>;

}  // namespace orvek_fs::fs::handles
