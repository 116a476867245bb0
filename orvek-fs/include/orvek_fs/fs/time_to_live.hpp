#pragma once
// Metadata lifetimes chosen on the command line: "minimal", "indefinite" or whole seconds.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_base/parse.hpp"

namespace orvek_fs::fs::time_to_live {

class TimeToLiveError final : public orvek_base::DynError {
public:
    enum Kind : std::uint8_t { InvalidInt, TooLarge };
    static TimeToLiveError invalid_int(orvek_base::parse::IntParseError e) { return TimeToLiveError(InvalidInt, e); }
    static TimeToLiveError too_large() { return TimeToLiveError(TooLarge, orvek_base::parse::IntParseError({})); }
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    // The integer parse failure for InvalidInt.
    const orvek_base::DynError* source() const noexcept override { return kind_ == InvalidInt ? &parse_ : nullptr; }

private:
    TimeToLiveError(Kind kind, orvek_base::parse::IntParseError parse) : kind_(kind), parse_(parse) {}
    Kind kind_;
    orvek_base::parse::IntParseError parse_;
};

class TimeToLive {
public:
    enum class Kind : std::uint8_t { Minimal, Indefinite, Duration };
    // 100 years of 365 days: the longest accepted lifetime, and the one "indefinite" stands for.
    static constexpr std::uint64_t kMaxSeconds = 3'153'600'000;
    static constexpr std::chrono::seconds kIndefinite{kMaxSeconds};

    static TimeToLive minimal() { return TimeToLive(Kind::Minimal, {}); }
    static TimeToLive indefinite() { return TimeToLive(Kind::Indefinite, {}); }
    // At most kMaxSeconds.
    static TimeToLive duration(std::chrono::seconds d) { return TimeToLive(Kind::Duration, d); }
    static std::expected<TimeToLive, TimeToLiveError> from_str(std::string_view text);

    Kind kind() const noexcept { return kind_; }
    std::chrono::seconds seconds() const noexcept { return seconds_; }
    friend bool operator==(const TimeToLive&, const TimeToLive&) = default;

    // "minimal", "indefinite" or "<n>s".
    std::string to_string() const;
    // Minimal, Indefinite or Duration(<n>s).
    std::string debug_string() const;

private:
    TimeToLive(Kind kind, std::chrono::seconds s) : kind_(kind), seconds_(s) {}
    Kind kind_;
    std::chrono::seconds seconds_;
};

}  // namespace orvek_fs::fs::time_to_live

namespace orvek_fs::fs {
using time_to_live::TimeToLive;
using time_to_live::TimeToLiveError;
}  // namespace orvek_fs::fs
