#pragma once
// Secret provisioning: grants (an environment variable bound to a secret's name) turned into
// a map from variable names to values, fetched one after another from one secret source.
//
// A source is any type with `get(name)` (the `SecretStore` concept): the HTTP store of
// http_store.hpp, or the Memory Bucket store of the orvek program. Nothing here prints, logs,
// caches or writes a file; values live only in the returned map. `provision_env` borrows the
// store for the duration of the returned task and runs on the caller's event loop.

#include <concepts>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "orvek_secret/error.hpp"

namespace orvek_secret {

using orvek_base::Bytes;

struct Grant {
    std::string env_var;
    std::string secret_name;

    Grant(std::string env_var_, std::string secret_name_)
        : env_var(std::move(env_var_)), secret_name(std::move(secret_name_)) {}
    friend bool operator==(const Grant&, const Grant&) = default;
};

// A source of secrets: the value of the named secret (any bytes), or why there is none.
template <typename S>
concept SecretStore = requires(const S& store, std::string name) {
    { store.get(std::move(name)) } -> std::same_as<boost::asio::awaitable<std::expected<Bytes, SecretError>>>;
};

// The largest value provisioning takes: an environment holds it whole, in every process.
inline constexpr std::size_t MAX_SECRET_VALUE = 1 << 20;

// The failure of a value larger than MAX_SECRET_VALUE (the value itself is never shown).
SecretError value_too_large(std::string_view secret_name);

// Why a fetched value cannot become an environment variable's value: too large, not UTF-8,
// or holding a NUL (which would cut it short). None when it can.
std::optional<SecretError> check_value(std::string_view secret_name, std::string_view value);

// Variable name to value, in byte order of the names.
using ProvisionedEnv = std::map<std::string, std::string>;

// Fetches every grant's secret in order, each request finished before the next; the last
// grant for a variable wins. The first failure ends it, with no map.
template <SecretStore S>
boost::asio::awaitable<std::expected<ProvisionedEnv, SecretError>> provision_env(const S& store,
                                                                                 std::vector<Grant> grants) {
    ProvisionedEnv env;
    for (const auto& grant : grants) {
        auto fetching = store.get(grant.secret_name);
        auto value = co_await std::move(fetching);
        if (!value) co_return std::unexpected(std::move(value.error()));
        if (auto refused = check_value(grant.secret_name, value->view())) co_return std::unexpected(std::move(*refused));
        env.insert_or_assign(grant.env_var, value->to_string());
    }
    co_return env;
}

}  // namespace orvek_secret
