#pragma once
// OstraxSecretStore: the secrets a Memory Bucket keeps, read through the Memory API as a
// secret source for provisioning. A missing secret is SecretNotFound with the name asked for;
// any other Memory API failure is Other, shown by the Memory API error's own message.
//
// Owns its client; like the client it may serve overlapping `get`s on one event loop and must
// not outlive that loop.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvek_base/bytes.hpp"
#include "orvek_client/memory_client.hpp"
#include "orvek_secret/error.hpp"

namespace orvek::ostrax_secret {

class OstraxSecretStore {
public:
    OstraxSecretStore(orvek_client::memory_client::MemoryApiClient client, std::string ostrax)
        : client_(std::move(client)), ostrax_(std::move(ostrax)) {}

    boost::asio::awaitable<std::expected<orvek_base::Bytes, orvek_secret::SecretError>> get(std::string name) const;

private:
    orvek_client::memory_client::MemoryApiClient client_;
    std::string ostrax_;
};

}  // namespace orvek::ostrax_secret
