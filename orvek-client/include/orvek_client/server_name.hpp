#pragma once
// TLS server-name pinning: requests go to the endpoint URL rewritten to the name on the
// server's certificate, while connections go to the addresses of the endpoint's real host.
// Pure functions; `pin` may block on the system resolver.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "orvek_base/error.hpp"

namespace orvek_client::server_name {

struct PinnedEndpoint {
    std::string url;  // the endpoint URL with its host replaced by the server name
    std::string server_name;
    std::vector<boost::asio::ip::tcp::endpoint> addrs;
};

class PinError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { Invalid, Unresolved };
    PinError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override { return text_; }
    std::string debug_string() const override;

private:
    Kind kind_;
    std::string text_;
};

// A bare DNS name (or IPv4 address) usable as a TLS server name; the error text otherwise.
std::expected<void, std::string> validate(std::string_view name);

// Nothing when the endpoint's host already is the server name.
std::expected<std::optional<PinnedEndpoint>, PinError> pin(std::string_view endpoint_url, std::string_view name);

}  // namespace orvek_client::server_name
