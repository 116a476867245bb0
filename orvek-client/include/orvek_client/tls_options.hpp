#pragma once
// The TLS settings of one endpoint connection made with the project's HTTP client (the
// endpoint pool's health probes; the same rules as the S3 clients): an extra trusted CA
// file, the insecure switch, and the pinned server name. A value; copies are independent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orvek_base/error.hpp"

namespace zelto::http {
class HttpClientBuilder;
}

namespace orvek_client::tls_options {

class TlsSetupError final : public orvek_base::DynError {
public:
    enum class Kind : std::uint8_t { InvalidEndpoint, UnresolvedEndpoint, CaFile, Transport };
    TlsSetupError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
    Kind kind() const noexcept { return kind_; }
    std::string to_string() const override { return text_; }
    std::string debug_string() const override;

private:
    Kind kind_;
    std::string text_;
};

struct TlsOptions {
    std::optional<std::filesystem::path> ca_file;
    std::optional<std::string> server_name;
    bool insecure_skip_verify = false;

    // The CA-file and certificate-check part of `endpoint_client` on its own: reads the CA
    // file (blocking) and trusts its certificates; a damaged certificate fails when the
    // builder builds.
    std::expected<void, TlsSetupError> apply(zelto::http::HttpClientBuilder& builder) const;

    // Applies the settings to `builder` and gives the URL to address: with a server name,
    // the endpoint with its host replaced by that name, whose connections go to the addresses
    // the endpoint's host resolves to now. Resolves names (blocking) when pinning.
    std::expected<std::string, TlsSetupError> endpoint_client(std::string_view endpoint,
                                                              zelto::http::HttpClientBuilder& builder) const;
};

}  // namespace orvek_client::tls_options

namespace orvek_client {
using tls_options::TlsOptions;
}
