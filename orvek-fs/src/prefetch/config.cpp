/*
 * Picks the largest read window of a prefetch request: 2 GiB, unless an environment variable gives
 * a positive number of bytes. An unset variable is passed over silently; a set one logs a warning
 * whether it is accepted or rejected.
 */
#include "orvek_fs/prefetch/config.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek_fs::prefetch {

namespace {
constexpr const char* kConfigTarget = "orvek_fs::prefetch";
constexpr const char* kVariable = "UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE";
constexpr std::size_t kDefaultMaxReadWindowSize = 2ULL * 1024 * 1024 * 1024;
}  // namespace

std::size_t determine_max_read_size() {
    const char* raw = std::getenv(kVariable);
    if (raw == nullptr) return kDefaultMaxReadWindowSize;
    auto value = orvek_base::parse::parse_u64(orvek_base::text::utf8_lossy(raw));
    // Zero parses as a number, yet takes the same path as malformed text and gives the default.
    if (value && *value > 0) {
        ORVEK_WARN(kConfigTarget, fmt::format("successfully overridden prefetch read window size with new value {} bytes "
                                        "from unstable environment config",
                                        *value));
        return static_cast<std::size_t>(*value);
    }
    ORVEK_WARN(kConfigTarget, fmt::format("{} did not contain a valid positive integer for prefetch bytes, using {} bytes "
                                    "instead",
                                    kVariable, kDefaultMaxReadWindowSize));
    return kDefaultMaxReadWindowSize;
}

}  // namespace orvek_fs::prefetch
