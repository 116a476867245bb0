// From the mount's S3 client settings to the endpoint pool's.

#include "mount/client_settings.hpp"
#include "orvek_client/credentials_file.hpp"

namespace orvek::cli {

// The one failure comes from building the credentials-file provider; the other settings are copied
// or converted without checks here.
std::expected<orvek_fs::s3::config::ClientConfig, orvek_base::ErrorPtr> pool_config(const ClientSettings& s) {
    namespace zc = orvek_client::zelto_client;
    orvek_fs::s3::config::ClientConfig c;
    c.region = s.region;
    c.endpoint_urls = s.endpoint_urls;
    c.addressing_style = s.addressing_style == AddressingStyle::Path ? orvek_client::endpoint_config::AddressingStyle::Path
                                                                     : orvek_client::endpoint_config::AddressingStyle::Automatic;
    // The auth setting holds one alternative at a time. Anything other than static keys or a
    // credentials file falls through to the default credentials.
    if (const auto* keys = std::get_if<AuthStaticKeys>(&s.auth)) {
        c.auth_config = zc::CredentialsProvider{keys->access_key_id, keys->secret_access_key, keys->session_token};
    } else if (const auto* file = std::get_if<AuthCredentialsFile>(&s.auth)) {
        auto provider = orvek_client::CredentialsFileProvider::make(file->path);
        if (!provider) return std::unexpected(orvek_base::share_error(std::move(provider.error())));
        // The provider sits behind a shared pointer, so copies of the resulting config refer to
        // one provider instead of each having its own.
        c.auth_config = zc::CredentialsFile{std::make_shared<orvek_client::CredentialsFileProvider>(std::move(*provider))};
    } else {
        c.auth_config = zc::DefaultCredentials{};
    }
    c.part_config.read_size_bytes = static_cast<std::size_t>(s.part_config.read_size_bytes);
    c.part_config.write_size_bytes = static_cast<std::size_t>(s.part_config.write_size_bytes);
    c.user_agent = orvek_client::UserAgent::new_with_platform_info(s.user_agent.base);
    // Tokens are added in list order: one with a value goes in as a key and value pair, one
    // without as the bare key.
    for (const auto& t : s.user_agent.tokens) {
        if (t.value) c.user_agent.key_value(t.key, *t.value);
        else c.user_agent.value(t.key);
    }
    if (s.health_check)
        c.health_check = orvek_fs::s3::config::HealthCheckConfig{s.health_check->path, s.health_check->interval,
                                                                 s.health_check->timeout, s.health_check->optimistic};
    // Assigned only when set, so that an absent timeout keeps the value `ClientConfig` was built
    // with.
    if (s.request_timeout) c.request_timeout = *s.request_timeout;
    c.tls_ca_file = s.tls_ca_file;
    c.insecure_skip_tls_verify = s.insecure_skip_tls_verify;
    c.tls_server_name = s.tls_server_name;
    return c;
}

}  // namespace orvek::cli
