#pragma once
// Services of lower packages that the command line needs and that have not landed on main
// yet. Each one behaves as its owner specifies it; when the owner's version lands, the calls
// move to it and the function here goes.
//
//   validate_server_name     -> orvek_client::server_name::validate
//   process_endpoint_urls    -> the endpoint pool's URL pattern expansion
//
// Pure functions (the read-window override reads the environment and logs).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::interim {

// Nothing for a bare DNS name; the error text otherwise.
std::expected<void, std::string> validate_server_name(std::string_view name);

// Every endpoint value with its brace groups expanded ("{1...4}", "{a,b}"), duplicates
// dropped; the error names the first value that holds an unrecognised group, or one that
// expands to more than 1024 URLs.
std::expected<std::vector<std::string>, std::string> process_endpoint_urls(const std::vector<std::string>& urls);

}  // namespace orvek::interim
