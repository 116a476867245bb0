#pragma once
// A shared, awaitable handle on the one upload of a closed file. Whoever needs the file's new
// state waits on it; the first waiter starts the upload and every waiter, now or later,
// receives the same outcome. The upload runs as a task of its own: a waiter that goes away
// does not stop it, and later waiters still receive its real outcome.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/lookup.hpp"

namespace orvek_fs::fs::handles {
struct FileHandle;
}

namespace orvek_fs::metablock {
class Metablock;
}

namespace orvek_fs::metablock::pending_upload {

namespace detail {
struct HookState;
}

// The inode's new attributes (absent when there was nothing to upload), or the failure.
using UploadOutcome = std::expected<std::optional<Lookup>, InodeError>;

class PendingUploadHook {
public:
    // Builds the upload of `handle` (number `fh` in the filesystem's handle table); nothing
    // runs until someone waits.
    PendingUploadHook(std::shared_ptr<Metablock> metablock, std::shared_ptr<fs::handles::FileHandle> handle,
                      std::uint64_t fh);

    // Any number of times, from any task, before or after the upload finished. Never call it
    // while holding the state lock of this hook's file handle.
    boost::asio::awaitable<UploadOutcome> wait_for_completion() const;

    // PendingUploadHookState { result: ... }
    std::string debug_string() const;
    // Copies share one upload.
    bool same_as(const PendingUploadHook& other) const noexcept { return state_ == other.state_; }

private:
    std::shared_ptr<detail::HookState> state_;
};

}  // namespace orvek_fs::metablock::pending_upload

namespace orvek_fs::metablock {
using pending_upload::PendingUploadHook;
using pending_upload::UploadOutcome;
}  // namespace orvek_fs::metablock
