#include "orvek_client/tls_options.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "orvek_base/error.hpp"
#include "orvek_base/file.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/server_name.hpp"
#include "zelto/http/client.hpp"

namespace orvek_client::tls_options {

std::string TlsSetupError::debug_string() const {
    static constexpr const char* kNames[] = {"InvalidEndpoint", "UnresolvedEndpoint", "CaFile", "Transport"};
    return fmt::format("{}({})", kNames[static_cast<int>(kind_)], orvek_base::text::quote(text_));
}

std::expected<void, TlsSetupError> TlsOptions::apply(zelto::http::HttpClientBuilder& builder) const {
    if (ca_file) {
        // Read here, once, so that the error names the system's reason; the builder parses
        // the certificates from this text.
        auto pem = orvek_base::read_file(*ca_file);
        if (!pem)
            return std::unexpected(TlsSetupError(
                TlsSetupError::Kind::CaFile,
                fmt::format("reading TLS CA file {}: {}", orvek_base::text::utf8_lossy(ca_file->native()),
                            orvek_base::os_error_text(pem.error()))));
        builder.ca_pem(std::move(*pem));
    }
    if (insecure_skip_verify) builder.insecure_skip_verify(true);
    return {};
}

std::expected<std::string, TlsSetupError> TlsOptions::endpoint_client(std::string_view endpoint,
                                                                      zelto::http::HttpClientBuilder& builder) const {
    using K = TlsSetupError::Kind;
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed) return std::unexpected(TlsSetupError(K::InvalidEndpoint, parsed.error().message()));
    if (auto applied = apply(builder); !applied) return std::unexpected(std::move(applied.error()));
    std::string url(endpoint);
    if (server_name) {
        auto pinned = server_name::pin(endpoint, *server_name);
        if (!pinned)
            return std::unexpected(TlsSetupError(
                pinned.error().kind() == server_name::PinError::Kind::Invalid ? K::InvalidEndpoint : K::UnresolvedEndpoint,
                pinned.error().to_string()));
        if (*pinned) {
            builder.resolve((*pinned)->server_name, (*pinned)->addrs);
            url = (*pinned)->url;
        }
    }
    return url;
}

}  // namespace orvek_client::tls_options
