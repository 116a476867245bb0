#pragma once
// Services of lower packages that the command line needs and that have not landed on main
// yet. Each one behaves as its owner specifies it; when the owner's version lands, the calls
// move to it and the function here goes.
//
//   parse_size               -> the object cache's size parser
//   determine_max_read_size  -> the prefetcher's read-window override
//   validate_server_name     -> orvek_client::server_name::validate
//   process_endpoint_urls    -> the endpoint pool's URL pattern expansion
//   trim_unicode_whitespace  -> a shared text helper
//
// Pure functions (the read-window override reads the environment and logs).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::interim {

// "10Gi", "1.5k", "512": bytes, rounded up; the error text quotes the trimmed input.
std::expected<std::uint64_t, std::string> parse_size(std::string_view text);

// The largest prefetch read window: UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE when it holds
// an unsigned number (with a warning), else 2 GiB (with a warning when it is set but invalid).
std::size_t determine_max_read_size();

// Nothing for a bare DNS name; the error text otherwise.
std::expected<void, std::string> validate_server_name(std::string_view name);

// Every endpoint value with its brace groups expanded ("{1...4}", "{a,b}"), duplicates
// dropped; the error names the first value that holds an unrecognised group, or one that
// expands to more than 1024 URLs.
std::expected<std::vector<std::string>, std::string> process_endpoint_urls(const std::vector<std::string>& urls);

// `s` without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept;

}  // namespace orvek::interim
