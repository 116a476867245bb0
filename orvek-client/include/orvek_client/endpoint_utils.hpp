#pragma once
// Endpoint URL values with brace groups: "{N...M}" stands for a numeric range (decimal, or
// hexadecimal when the bounds are not both decimal; zero-padded when a bound starts with 0)
// and "{a,b,c}" for a list, so that one value names a whole cluster. Pure functions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/error.hpp"

namespace orvek_client::endpoint_utils {

// The most URLs one call of process_endpoint_urls hands back: a bigger pattern is refused
// before it is expanded, so that a typo such as {1...99999999} cannot exhaust memory.
inline constexpr std::size_t MAX_EXPANDED_URLS = 1024;

class InvalidPatternError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { Unrecognized, TooManyUrls };
    static InvalidPatternError unrecognized(std::string url) { return {Kind::Unrecognized, std::move(url)}; }
    static InvalidPatternError too_many_urls(std::string url) { return {Kind::TooManyUrls, std::move(url)}; }
    Kind kind() const noexcept { return kind_; }
    // The endpoint value as the user gave it.
    const std::string& url() const noexcept { return url_; }
    std::string to_string() const override;
    std::string debug_string() const override;

private:
    InvalidPatternError(Kind k, std::string url) : kind_(k), url_(std::move(url)) {}
    Kind kind_;
    std::string url_;
};

// Every text `value` stands for, the leftmost group varying slowest; a value whose braces are
// not recognised comes back alone and unchanged. Stops once more than `limit` texts would
// come out (the result then holds limit + 1 texts).
std::vector<std::string> expand_endpoint_urls(std::string_view value, std::size_t limit = MAX_EXPANDED_URLS);

// All values expanded, duplicates dropped (first occurrence kept, in order). Fails for the
// first value that still holds a brace after expansion, and when more than
// MAX_EXPANDED_URLS URLs would result.
std::expected<std::vector<std::string>, InvalidPatternError> process_endpoint_urls(const std::vector<std::string>& values);

}  // namespace orvek_client::endpoint_utils
