/*
 * Turns a time-to-live setting into one of two keywords or a bounded count of seconds, and renders
 * the values and parse errors as text for users and for debugging.
 */
#include "orvek_fs/fs/time_to_live.hpp"

namespace orvek_fs::fs::time_to_live {

std::string TimeToLiveError::to_string() const {
    if (kind_ == InvalidInt) return "TTL must be a valid number of seconds, or 'indefinite', or 'minimal'";
    // The year count is an integer division by 365-day years, so it rounds down.
    return fmt::format("TTL must not be greater than {}s (~{} years), or be 'indefinite', or 'minimal'",
                       TimeToLive::kMaxSeconds, TimeToLive::kMaxSeconds / (365 * 24 * 3600));
}

std::string TimeToLiveError::debug_string() const {
    return kind_ == InvalidInt ? "InvalidInt(" + parse_.debug_string() + ")" : "TooLarge";
}

std::expected<TimeToLive, TimeToLiveError> TimeToLive::from_str(std::string_view text) {
    // Keywords match exactly, case included; other text goes to the number parser whole.
    if (text == "minimal") return minimal();
    if (text == "indefinite") return indefinite();
    auto n = orvek_base::parse::parse_u64(text);
    if (!n) return std::unexpected(TimeToLiveError::invalid_int(n.error()));
    // The limit itself is accepted, and the check runs before the cast to a signed count.
    if (*n > kMaxSeconds) return std::unexpected(TimeToLiveError::too_large());
    return duration(std::chrono::seconds(static_cast<std::int64_t>(*n)));
}

// A duration of 60 seconds gives "60s", though from_str strips no such suffix.
std::string TimeToLive::to_string() const {
    switch (kind_) {
        case Kind::Minimal: return "minimal";
        case Kind::Indefinite: return "indefinite";
        case Kind::Duration: return fmt::format("{}s", seconds_.count());
    }
    return {};
}

std::string TimeToLive::debug_string() const {
    switch (kind_) {
        case Kind::Minimal: return "Minimal";
        case Kind::Indefinite: return "Indefinite";
        case Kind::Duration: return fmt::format("Duration({}s)", seconds_.count());
    }
    return {};
}

}  // namespace orvek_fs::fs::time_to_live
