/*
 * Fetches a named secret from one fixed Memory Bucket and translates Memory API failures into the
 * error type that secret provisioning expects.
 */
#include "commands/ostrax_secret.hpp"

#include "orvek_secret/provision.hpp"

namespace orvek::ostrax_secret {

using orvek_client::memory_client::MemoryApiError;
using orvek_secret::SecretError;

static_assert(orvek_secret::SecretStore<OstraxSecretStore>);

boost::asio::awaitable<std::expected<orvek_base::Bytes, SecretError>> OstraxSecretStore::get(std::string name) const {
    auto fetching = client_.get_secret(ostrax_, name);
    auto value = co_await std::move(fetching);
    if (value) co_return std::move(*value);
    // Read before the error is moved out below. The name is moved only here, once the request has
    // finished.
    if (value.error().kind() == MemoryApiError::Kind::SecretNotFound)
        co_return std::unexpected(SecretError::secret_not_found(std::move(name)));
    co_return std::unexpected(SecretError::other(orvek_base::share_error(std::move(value.error()))));
}

}  // namespace orvek::ostrax_secret
