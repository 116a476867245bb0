#pragma once
// Small helpers shared by the filesystem's operation files.

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fs/error.hpp"
#include "orvek_base/log.hpp"
#include "lodex/file_attr.hpp"
#include "orvek_fs/metablock/error.hpp"
#include "orvek_fs/metablock/stat.hpp"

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

// A stored time as the kernel's clock holds it (clamped to its range).
lodex::WallTime to_wall_time(const metablock::UtcDateTime& t);

}  // namespace orvek_fs::fs::detail
