#pragma once
// Temporary credentials of the role a workload runs under: a container credentials endpoint,
// or the instance metadata service (session token first, then without).

#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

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

    struct Relative {
        std::string path;
    };
    struct Full {
        std::string url;
    };
    using ContainerSource = std::variant<Relative, Full>;
    static std::optional<ContainerSource> container_source();
    static bool token_target_is_safe(std::string_view url);
    static std::optional<std::string> container_authorization_token();
    std::string imds_endpoint() const;
    static std::expected<CachedCredentials, ValidationErr> parse_iam_response(std::string_view json, UtcTime now);

    static constexpr std::string_view CONTAINER_BASE = "http://169.254.170.2";
    static constexpr std::string_view IMDS_BASE = "http://169.254.169.254";

private:
    asio::awaitable<std::expected<Credentials, ValidationErr>> refresh() const;

    std::optional<std::string> endpoint_;
    mutable std::shared_mutex mu_;
    mutable std::optional<CachedCredentials> cache_;
};

}  // namespace zelto::s3::creds
