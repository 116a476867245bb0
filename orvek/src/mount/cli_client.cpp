// The S3 client settings of a mount.

#include <cstdlib>

#include <fmt/format.h>

#include "mount/cli.hpp"
#include "mount/client_settings.hpp"
#include "common/cmd_util.hpp"
#include "common/debug_form.hpp"
#include "orvek_base/env.hpp"
#include "common/version.hpp"

namespace orvek::cli {

namespace {

// In bytes: 16 * 1024 * 1024 = 16777216. It applies to reads and writes separately, when neither
// the specific size nor `part_size` is given.
constexpr std::uint64_t kDefaultPartSize = 16 * 1024 * 1024;

// Text for debug records. The secret key and session token are replaced by fixed text, so a record
// shows only whether a token is set. A further alternative in `AuthSettings` needs its own branch
// before the final `std::get`, which throws on any type but `AuthStaticKeys`.
std::string auth_debug(const AuthSettings& a) {
    if (std::holds_alternative<AuthDefault>(a)) return "Default";
    if (const auto* f = std::get_if<AuthCredentialsFile>(&a)) return fmt::format("CredentialsFile({})", debug_form::path(f->path));
    const auto& k = std::get<AuthStaticKeys>(a);
    return fmt::format("Provider {{ access_key_id: {}, secret_access_key: \"** redacted **\", session_token: {} }}",
                       debug_form::text(k.access_key_id), k.session_token ? "\"** redacted **\"" : "absent");
}

}  // namespace

// Picks the credential source by precedence: a credentials file, then static keys, then the
// default. The file is neither opened nor checked here.
AuthSettings auth_settings_from_env() {
    // A variable that is set but empty counts as unset and falls through to the keys.
    if (const char* file = std::getenv("ORVEK_CREDENTIALS_FILE"); file && *file)
        return AuthCredentialsFile{std::filesystem::path(file)};
    auto access = orvek_base::env_text("ORVEK_ACCESS_KEY");
    auto secret = orvek_base::env_text("ORVEK_SECRET_KEY");
    // Both halves of the pair are needed; one alone leads to `AuthDefault`. The session token is
    // optional and is looked up only once the pair is complete.
    if (access && secret)
        return AuthStaticKeys{std::move(*access), std::move(*secret), orvek_base::env_text("ORVEK_SESSION_TOKEN")};
    return AuthDefault{};
}

std::string ClientSettings::debug_string() const {
    std::string tokens;
    // Joins the tokens with ", ", writing one with a value as `key#value` and one without as the
    // bare key.
    for (const auto& t : user_agent.tokens) tokens += (tokens.empty() ? "" : ", ") + (t.value ? t.key + "#" + *t.value : t.key);
    std::string health = health_check ? fmt::format("HealthCheck {{ path: {}, interval: {}s, timeout: {}s, optimistic: {} }}",
                                                    debug_form::text(health_check->path), health_check->interval.count(),
                                                    health_check->timeout.count(), health_check->optimistic)
                                      : "absent";
    return debug_form::Struct("ClientSettings")
        .field("region", debug_form::text(region.name))
        .field("endpoint_urls", debug_form::texts(endpoint_urls))
        .field("addressing_style", addressing_style == AddressingStyle::Path ? "Path" : "Automatic")
        .field("auth", auth_debug(auth))
        .field("part_config", fmt::format("PartConfig {{ read_size_bytes: {}, write_size_bytes: {} }}",
                                          part_config.read_size_bytes, part_config.write_size_bytes))
        .field("user_agent", fmt::format("{} [{}]", debug_form::text(user_agent.base), tokens))
        .field("health_check", health)
        .field("request_timeout", request_timeout ? fmt::format("{}s", request_timeout->count()) : "absent")
        .field("tls_ca_file", debug_form::path(tls_ca_file))
        .field("insecure_skip_tls_verify", debug_form::boolean(insecure_skip_tls_verify))
        .field("tls_server_name", debug_form::text(tls_server_name))
        .finish();
}

// Reads the parsed arguments and the process environment, so the same `CliArgs` can give different
// credentials when the environment changes.
std::expected<ClientSettings, orvek_base::ErrorPtr> CliArgs::client_settings() const {
    ClientSettings c;

    std::string base = fmt::format("orvek/{}", version_text());
    // The prefix goes in front of the program's own name and never replaces it: prefix `ci` gives
    // `ci orvek/<version>`.
    c.user_agent.base = user_agent_prefix ? *user_agent_prefix + " " + base : base;
    if (read_only) c.user_agent.tokens.push_back({"mp-readonly", std::nullopt});
    if (is_fstab) c.user_agent.tokens.push_back({"mp-fstab", std::nullopt});
    if (metadata_ttl) c.user_agent.tokens.push_back({"mp-cache-ttl", metadata_ttl->to_string()});
    if (otlp_endpoint) c.user_agent.tokens.push_back({"mp-otlp", std::nullopt});

    c.region = orvek_fs::autoconfigure::get_region(region);

    // One URL with a brace pattern counts as several endpoints, whatever it expands to. One
    // endpoint takes a time-out too: a store that stops answering then fails a request after
    // it instead of holding it for as long as the connection lives.
    const bool several = endpoint_url.size() >= 2 ||
                         (endpoint_url.size() == 1 && endpoint_url.front().find('{') != std::string::npos);
    // Several endpoints without a setting get 30 seconds; a single endpoint, or none, without a
    // setting leaves the time-out absent.
    if (several) c.request_timeout = clamped_seconds(request_timeout.value_or(30));
    else if (request_timeout) c.request_timeout = clamped_seconds(*request_timeout);

    c.endpoint_urls = endpoint_url;
    c.addressing_style = virtual_host_style ? AddressingStyle::Automatic : AddressingStyle::Path;
    c.auth = auth_settings_from_env();
    // The specific size wins over `part_size`, which wins over the default. With `part_size`
    // 8388608 and `write_part_size` 33554432, reads use 8388608 and writes 33554432.
    c.part_config.read_size_bytes = read_part_size.value_or(part_size.value_or(kDefaultPartSize));
    c.part_config.write_size_bytes = write_part_size.value_or(part_size.value_or(kDefaultPartSize));
    // The path switches health checks on. Without it the interval, time-out and optimistic
    // settings have no effect; with it alone, the interval is 5 seconds and the time-out 10.
    if (health_check.health_path)
        c.health_check = HealthCheckSettings{*health_check.health_path,
                                             clamped_seconds(health_check.health_interval.value_or(5)),
                                             clamped_seconds(health_check.health_timeout.value_or(10)),
                                             health_check.health_optimistic};
    c.tls_ca_file = tls_ca_file;
    c.insecure_skip_tls_verify = insecure_skip_tls_verify;
    c.tls_server_name = tls_server_name;
    return c;
}

}  // namespace orvek::cli
