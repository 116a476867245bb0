#pragma once
// An ordered list of providers: the first that gives credentials wins. When none gives any,
// ensure_credentials fails with NoSigningCredentials naming each provider's reason, so that no
// request is signed with empty keys.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "zelto/s3/creds.hpp"

namespace zelto::s3::creds {

class ChainProvider final : public Provider {
public:
    explicit ChainProvider(std::vector<std::shared_ptr<const Provider>> providers) : providers_(std::move(providers)) {}
    // Environment, shared credentials file, container or instance role.
    static ChainProvider default_chain();

    std::string debug_string() const override;
    Credentials fetch() const override;
    asio::awaitable<std::expected<Credentials, ValidationErr>> ensure_credentials() const override;
    std::optional<std::size_t> active() const;

private:
    std::vector<std::shared_ptr<const Provider>> providers_;
    mutable std::shared_mutex mu_;
    mutable std::optional<std::size_t> active_;
};

}  // namespace zelto::s3::creds
