#pragma once
// The bodies of the answers of the store's extensions: the capacity object and the lock
// extension.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "inner.hpp"

namespace orvek_client::zelto_client {

// The figures of the store's capacity object, or the text of what is wrong with it.
std::expected<object_client::BucketCapacity, std::string> parse_capacity_xml(std::string_view body);

// A decoded answer of the lock extension.
struct FlockReply {
    bool held = false;
    std::int64_t lease_ms = 0;
};
// Judges a lock reply body: one JSON value with a boolean "held" and an optional integer
// "leaseMs"; the text of the first rule it breaks otherwise.
std::expected<FlockReply, std::string> parse_flock_reply(std::string_view body);

}  // namespace orvek_client::zelto_client
