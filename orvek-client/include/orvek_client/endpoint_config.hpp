#pragma once
// Where one S3 endpoint is: its region, its URI and the addressing style, and the errors of a
// missing or unusable endpoint. Plain values, copied freely; no synchronisation needed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "orvek_base/error.hpp"

namespace orvek_client::endpoint_config {

enum class AddressingStyle : std::uint8_t { Automatic, Path };

class InvalidUriError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { CouldNotParse };
    explicit InvalidUriError(std::string detail) : detail_(std::move(detail)) {}
    Kind kind() const noexcept { return Kind::CouldNotParse; }
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const override { return "URI could not be parsed: " + detail_; }
    std::string debug_string() const override;

private:
    std::string detail_;
};

// One endpoint URI, kept as text; parsed by the clients that use it.
class Uri {
public:
    // Any non-empty text; the empty text is refused.
    static std::expected<Uri, InvalidUriError> new_from_str(std::string text);
    const std::string& as_str() const noexcept { return inner_; }
    friend bool operator==(const Uri&, const Uri&) = default;

private:
    explicit Uri(std::string t) : inner_(std::move(t)) {}
    std::string inner_;
};

class EndpointError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { InvalidUri, UnresolvedEndpoint };
    static EndpointError invalid_uri(InvalidUriError e) { return EndpointError(Kind::InvalidUri, {}, std::move(e)); }
    static EndpointError unresolved(std::string detail) {
        return EndpointError(Kind::UnresolvedEndpoint, std::move(detail), std::nullopt);
    }
    Kind kind() const noexcept { return kind_; }
    // The detail of UnresolvedEndpoint.
    const std::string& detail() const noexcept { return detail_; }
    std::string to_string() const override;
    std::string debug_string() const override;
    const orvek_base::DynError* source() const noexcept override { return uri_ ? &*uri_ : nullptr; }

private:
    EndpointError(Kind k, std::string d, std::optional<InvalidUriError> u)
        : kind_(k), detail_(std::move(d)), uri_(std::move(u)) {}
    Kind kind_;
    std::string detail_;
    std::optional<InvalidUriError> uri_;
};

struct EndpointConfig {
    std::string region;
    std::optional<Uri> endpoint;
    AddressingStyle addressing_style = AddressingStyle::Automatic;

    // The region given, no endpoint, automatic addressing.
    static EndpointConfig make(std::string region) { return EndpointConfig{std::move(region), std::nullopt, {}}; }
    EndpointConfig with_endpoint(Uri uri) && {
        endpoint = std::move(uri);
        return std::move(*this);
    }
    EndpointConfig with_region(std::string r) && {
        region = std::move(r);
        return std::move(*this);
    }
    std::optional<Uri> get_endpoint() const { return endpoint; }
    const std::string& get_region() const noexcept { return region; }
};

}  // namespace orvek_client::endpoint_config

namespace orvek_client {
using endpoint_config::EndpointConfig;
using endpoint_config::EndpointError;
using endpoint_config::Uri;
}  // namespace orvek_client
