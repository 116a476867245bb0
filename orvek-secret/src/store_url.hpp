#pragma once
// The URL handling of the HTTP secret store: an endpoint parsed as a browser parses an
// absolute URL (the WHATWG URL Standard, without a base), path segments appended one by one,
// and the form the HTTP client is given.
//
// Pure functions; no state.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvek_secret::store_url {

struct Url {
    std::string scheme;  // lower case
    bool special = false;
    // Serialized with "//" and an authority (possibly an empty host).
    bool has_host = false;
    std::string userinfo;  // "user" or "user:password", percent-encoded; empty: none
    std::string host;      // serialized: a domain, dotted IPv4, or "[IPv6]"
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    // Serialized path: "/"-separated segments each after a "/", or an opaque path.
    std::string path;
    bool opaque_path = false;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    std::string serialize() const;
};

// Parses an absolute URL. The error is the standard's failure as users read it: "empty host",
// "invalid international domain name", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character" or "relative URL without a base".
std::expected<Url, std::string> parse(std::string_view input);

// Appends one path segment, percent-encoded so that it stays one ("/" becomes %2F); "." and
// ".." append nothing.
void push_segment(Url& url, std::string_view segment);

// What the HTTP client sends: scheme, host, port, path and query, with every byte a strict
// URI parser refuses percent-encoded (no user information, no fragment: neither is sent).
std::string request_form(const Url& url);

// Whether the host is this machine's loopback: "localhost" (or a name under it), 127.0.0.0/8,
// or ::1.
bool is_loopback(const Url& url);

}  // namespace orvek_secret::store_url
