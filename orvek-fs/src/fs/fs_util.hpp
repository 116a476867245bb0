#pragma once
// Small helpers shared by the filesystem's operation files.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "fs/error.hpp"
#include "interruptible.hpp"
#include "lodex/interrupt.hpp"
#include "orvek_base/log.hpp"
#include "lodex/file_attr.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/stat.hpp"

namespace orvek_client::store_extensions {
enum class Extension : std::uint8_t;
}
namespace orvek_fs::metablock {
class Metablock;
}
namespace orvek_fs::prefetch {
class PrefetchReadError;
}

namespace orvek_fs::fs::detail {

inline constexpr const char* kTarget = "orvek_fs::fs";
// Error code of a name that does not exist.
inline constexpr const char* kLookupNonexistent = "error.fs.lookup_nonexistent";

// A refusal of the filesystem itself: warn level, no source.
inline Error refuse(std::int32_t errno_value, std::string message) { return Error(errno_value, std::move(message)); }

// ENOENT carrying the "missing name" error code.
inline Error nonexistent(std::string message, orvek_base::ErrorPtr source = nullptr) {
    ErrorMetadata meta;
    meta.error_code = kLookupNonexistent;
    return Error(ENOENT, std::move(message), orvek_base::log::Level::Warn, std::move(source), std::move(meta));
}

// The message, then the cause's own text as the source.
template <typename E>
Error with_source(std::int32_t errno_value, std::string message, E&& cause) {
    return Error(errno_value, std::move(message), orvek_base::log::Level::Warn, orvek_base::share_error(std::forward<E>(cause)));
}

using orvek_fs::unless_interrupted;

// Waits until what the store offers of `extension` is settled for now (a probe of the store
// may be running); EINTR once `interrupt` stops first, and the probe goes on. Operations that
// need an extension wait here before they change anything.
boost::asio::awaitable<std::expected<void, Error>> extension_settled(
    std::shared_ptr<metablock::Metablock> metablock, orvek_client::store_extensions::Extension extension,
    std::stop_token interrupt);

// EINTR of a call that gave way to its interrupt while a close's upload stored the file.
inline Error upload_interrupted() {
    return Error(EINTR, "interrupted while a close stored the file", orvek_base::log::Level::Debug);
}

// Waits until the upload of a closed writer of `ino`, if one is storing it, has ended; EINTR
// once `interrupt` stops first, and the upload goes on. Operations wait here before they
// change anything, rather than inside the inode layer, where no interrupt reaches.
boost::asio::awaitable<std::expected<void, Error>> upload_settled(std::shared_ptr<metablock::Metablock> metablock,
                                                                  std::uint64_t ino, std::stop_token interrupt);

// A read of an object version that the store no longer has at its key: deleted, moved by a
// rename or replaced by another version.
bool version_gone(const prefetch::PrefetchReadError& e);

// A stored time as the kernel's clock holds it (clamped to its range).
lodex::WallTime to_wall_time(const metablock::UtcDateTime& t);

}  // namespace orvek_fs::fs::detail
