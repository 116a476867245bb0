#pragma once
// Temporary credentials of the role a workload runs under: a container credentials endpoint,
// or the instance metadata service (session token first, then without).

#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "zelto/http/client.hpp"
#include "zelto/s3/creds.hpp"

namespace zelto::s3::creds {

class IamRoleProvider final : public Provider {
public:
    // `endpoint`: an instance metadata base URL taking precedence over the environment.
    explicit IamRoleProvider(std::optional<std::string> endpoint = std::nullopt) : endpoint_(std::move(endpoint)) {}

    std::string debug_string() const override;
    // The cached credentials (also when due), never I/O.
    Credentials fetch() const override;
    // The cached credentials while fresh, else a refresh.
    asio::awaitable<std::expected<Credentials, ValidationErr>> ensure_credentials() const override;
    std::string source_name() const override { return "container or instance role"; }
    std::string empty_reason() const override { return "no role credentials"; }
    // The HTTP client every refresh uses, once the first refresh has built it.
    std::optional<zelto::http::HttpClient> http_client() const;

    struct Relative {
        std::string path;
    };
    struct Full {
        std::string url;
    };
    using ContainerSource = std::variant<Relative, Full>;
    static std::optional<ContainerSource> container_source();
    static bool token_target_is_safe(std::string_view url);
    // Reads AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE with blocking I/O; refreshes call it on the
    // blocking pool.
    static std::optional<std::string> container_authorization_token();
    std::string imds_endpoint() const;
    static std::expected<CachedCredentials, ValidationErr> parse_iam_response(std::string_view json, UtcTime now);

    static constexpr std::string_view CONTAINER_BASE = "http://169.254.170.2";
    static constexpr std::string_view IMDS_BASE = "http://169.254.169.254";

private:
    asio::awaitable<std::expected<Credentials, ValidationErr>> refresh() const;
    // The one HTTP client of the refreshes, built (trust store and all) on the blocking pool
    // the first time.
    asio::awaitable<std::expected<zelto::http::HttpClient, ValidationErr>> client() const;

    std::optional<std::string> endpoint_;
    mutable std::shared_mutex mu_;
    mutable std::optional<CachedCredentials> cache_;
    mutable std::optional<zelto::http::HttpClient> client_;
};

}  // namespace zelto::s3::creds
