// Construction of the S3-backed client and its small accessors.

#include <cstdlib>
#include <thread>


#include <boost/url/parse.hpp>

#include "inner.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "orvek_client/server_name.hpp"
#include "zelto/s3/creds/chain.hpp"

namespace orvek_client::zelto_client {

namespace s3 = zelto::s3;
using orvek_base::text::quote;

// ---- Errors --------------------------------------------------------------------------------

std::string NewClientError::to_string() const {
    if (endpoint_) return "invalid S3 endpoint";
    return "invalid configuration: " + text_;
}

std::string NewClientError::debug_string() const {
    if (endpoint_) return "InvalidEndpoint(" + endpoint_->debug_string() + ")";
    return "InvalidConfiguration(" + quote(text_) + ")";
}

// ---- Construction --------------------------------------------------------------------------

namespace {

NewClientError unresolved(std::string text) {
    return NewClientError::invalid_endpoint(EndpointError::unresolved(std::move(text)));
}

struct Pinned {
    EndpointConfig config;
    std::optional<server_name::PinnedEndpoint> pin;
};

std::expected<Pinned, NewClientError> pin_endpoint(const S3ClientConfig& config) {
    Pinned out{config.endpoint_config, std::nullopt};
    if (!out.config.endpoint || !config.tls_server_name) return out;
    const std::string& text = out.config.endpoint->as_str();
    if (auto parsed = boost::urls::parse_uri(text); !parsed) return std::unexpected(unresolved(parsed.error().message()));
    auto pinned = server_name::pin(text, *config.tls_server_name);
    if (!pinned) return std::unexpected(unresolved(pinned.error().to_string()));
    if (*pinned) {
        auto uri = Uri::new_from_str((*pinned)->url);
        if (!uri) return std::unexpected(unresolved(uri.error().to_string()));
        out.config.endpoint = std::move(*uri);
        out.pin = std::move(**pinned);
    }
    return out;
}

std::expected<s3::http::BaseUrl, NewClientError> build_base_url(const EndpointConfig& config) {
    if (!config.endpoint) return std::unexpected(unresolved("no endpoint URL configured"));
    auto base = s3::http::BaseUrl::from_str(config.endpoint->as_str());
    if (!base) {
        const auto& e = base.error();
        return std::unexpected(unresolved(e.kind() == ValidationErr::Kind::InvalidBaseUrl ? e.text() : e.to_string()));
    }
    if (config.region.empty()) return std::unexpected(unresolved("region cannot be empty"));
    base->region = config.region;
    return std::move(*base);
}

std::size_t max_idle_per_host() {
    std::size_t n = std::thread::hardware_concurrency();
    return std::max<std::size_t>(n, 64);
}

std::shared_ptr<const s3::creds::Provider> provider_of(const S3ClientAuthConfig& auth) {
    struct Visit {
        std::shared_ptr<const s3::creds::Provider> operator()(const DefaultCredentials&) const {
            return std::shared_ptr<const s3::creds::Provider>(
                new s3::creds::ChainProvider(s3::creds::ChainProvider::default_chain()));
        }
        std::shared_ptr<const s3::creds::Provider> operator()(const NoSigning&) const { return nullptr; }
        std::shared_ptr<const s3::creds::Provider> operator()(const CredentialsProvider& p) const {
            return std::make_shared<s3::creds::StaticProvider>(p.access_key_id, p.secret_access_key, p.session_token);
        }
        std::shared_ptr<const s3::creds::Provider> operator()(const CredentialsFile& f) const { return f.provider; }
    };
    return std::visit(Visit{}, auth);
}

std::expected<S3Client, NewClientError> build_client(const s3::http::BaseUrl& base, const S3ClientConfig& config,
                                                          const std::optional<server_name::PinnedEndpoint>& pin,
                                                          std::size_t idle_per_host, bool unsigned_payload,
                                                          const ClientRuntime& group) {
    s3::client::S3ClientBuilder b(base);
    // Requests come from other run times too (the FUSE handlers'); connections stay on ours.
    b.home_loop(group.handle());
    b.ssl_cert_file(config.ssl_cert_file);
    if (pin) b.resolve_to_addrs(pin->server_name, pin->addrs);
    b.provider(provider_of(config.auth_config));
    if (config.ignore_cert_check) b.ignore_cert_check(true);
    b.skip_region_lookup(true);
    b.unsigned_payload(unsigned_payload);
    s3::client::ConnectionPoolConfig pool;
    pool.max_idle_per_host = idle_per_host;
    pool.idle_timeout = std::chrono::seconds(90);
    pool.tcp_keepalive = std::chrono::seconds(60);
    pool.connect_timeout = std::chrono::seconds(10);
    pool.read_timeout = config.read_timeout;
    pool.tcp_nodelay = true;
    b.connection_pool_config(pool);
    auto built = b.build();
    if (!built) return std::unexpected(NewClientError::invalid_configuration(built.error().to_string()));
    return std::move(*built);
}

}  // namespace

std::expected<ZeltoClient, NewClientError> ZeltoClient::make(S3ClientConfig config) {
    // A part size of 0 would make every transfer loop forever or divide by zero.
    if (config.read_part_size == 0)
        return std::unexpected(NewClientError::invalid_configuration("read part size must be greater than 0"));
    if (config.write_part_size == 0)
        return std::unexpected(NewClientError::invalid_configuration("write part size must be greater than 0"));
    auto pinned = pin_endpoint(config);
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    auto base = build_base_url(pinned->config);
    if (!base) return std::unexpected(std::move(base.error()));
    const std::size_t idle = max_idle_per_host();
    if (config.ignore_cert_check)
        ORVEK_WARN(kTarget,
                   "TLS certificate verification is DISABLED for the S3 endpoint (--insecure-skip-tls-verify); this "
                   "is insecure and intended for testing only");
    auto group = ClientRuntime::make();
    auto client = build_client(*base, config, pinned->pin, idle, true, group);
    if (!client) return std::unexpected(std::move(client.error()));
    auto signed_empty = build_client(*base, config, pinned->pin, idle, false, group);
    if (!signed_empty) return std::unexpected(std::move(signed_empty.error()));
    auto inner = std::make_shared<ZeltoClientInner>(std::move(*client), std::move(*signed_empty), std::move(pinned->config),
                                                    std::move(group), RetryConfig::from_env());
    inner->read_part_size = config.read_part_size;
    inner->write_part_size = config.write_part_size;
    inner->initial_read_window = config.initial_read_window;
    inner->read_backpressure = config.read_backpressure;
    return ZeltoClient(std::move(inner));
}

std::chrono::milliseconds read_timeout_from(std::optional<std::string_view> value) {
    constexpr std::uint64_t kDay = 24 * 60 * 60;
    if (!value || !orvek_base::text::is_valid_utf8(*value)) return DEFAULT_READ_TIMEOUT;
    auto n = orvek_base::parse::parse_u64(zelto::s3::utils::trim_unicode(*value));
    if (!n || *n == 0) return DEFAULT_READ_TIMEOUT;
    return std::chrono::seconds(std::min(*n, kDay));
}

std::chrono::milliseconds read_timeout_from_env() {
    const char* v = std::getenv("UNSTABLE_QUORVANITE_READ_TIMEOUT");
    return read_timeout_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

// ---- Small operations ----------------------------------------------------------------------

std::uint64_t ZeltoClient::next_request_counter() const noexcept { return inner_->next_request_counter.fetch_add(1); }
std::uint64_t ZeltoClient::initial_window_end(std::uint64_t start) const noexcept {
    return inner_->initial_window_end(start);
}
const ClientRuntime& ZeltoClient::runtime() const noexcept { return inner_->runtime; }
const S3Client& ZeltoClient::library_client() const noexcept { return inner_->client; }
const RetryConfig& ZeltoClient::retry_config() const noexcept { return inner_->retry; }
const EndpointConfig& ZeltoClient::endpoint_config() const noexcept { return inner_->endpoint_config; }

std::size_t ZeltoClient::read_part_size() const { return inner_->read_part_size; }
std::size_t ZeltoClient::write_part_size() const { return inner_->write_part_size; }
std::optional<std::size_t> ZeltoClient::initial_read_window_size() const { return inner_->initial_read_window; }
// The parts out at once, and as many again handed over and not yet read: the window counts
// from the reader, the parts in flight start after what it has not read.
std::optional<std::size_t> ZeltoClient::read_window_reach() const { return 2 * kMaxInFlight * inner_->read_part_size; }

oc::Task<oc::GetObjectAttributesResult, oc::GetObjectAttributesError> ZeltoClient::get_object_attributes(
    std::string, std::string, std::optional<std::size_t>, std::optional<std::size_t>, std::vector<oc::ObjectAttribute>) {
    co_return std::unexpected(S3RequestError::internal_text("GetObjectAttributes is not offered by this client"));
}

}  // namespace orvek_client::zelto_client
