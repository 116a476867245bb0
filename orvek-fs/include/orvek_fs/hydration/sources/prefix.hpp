#pragma once
// A hydration source that lists every object under a set of key prefixes, one listing page
// (at most 1000 keys) at a time, in prefix order. A failed listing yields one error and goes
// on with the next prefix. Thread safety: see source.hpp.

#include <string>
#include <vector>

#include "orvek_client/object_client.hpp"
#include "orvek_fs/hydration/source.hpp"

namespace orvek_fs::hydration {

class PrefixSource final : public HydrationSource {
public:
    PrefixSource(orvek_client::object_client::SharedObjectClient client, std::string bucket,
                 std::vector<std::string> prefixes);

    boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>> get_objects_to_hydrate()
        override;
    std::string_view name() const override { return "prefix"; }

private:
    orvek_client::object_client::SharedObjectClient client_;
    std::string bucket_;
    std::vector<std::string> prefixes_;
};

}  // namespace orvek_fs::hydration
