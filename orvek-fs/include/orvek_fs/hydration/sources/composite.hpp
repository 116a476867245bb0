#pragma once
// Several hydration sources run one after another as one source. A source that fails to start
// becomes one error item; duplicates across sources are not removed. Estimates are the sums
// of the inner ones, or none as soon as one inner source has none. Thread safety: see
// source.hpp.

#include <memory>
#include <vector>

#include "orvek_fs/hydration/source.hpp"

namespace orvek_fs::hydration {

class CompositeSource final : public HydrationSource {
public:
    explicit CompositeSource(std::vector<std::unique_ptr<HydrationSource>> sources);

    boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>> get_objects_to_hydrate()
        override;
    std::string_view name() const override { return "composite"; }
    boost::asio::awaitable<std::optional<std::uint64_t>> estimated_object_count() override;
    boost::asio::awaitable<std::optional<std::uint64_t>> estimated_total_size() override;

private:
    std::vector<std::unique_ptr<HydrationSource>> sources_;
};

}  // namespace orvek_fs::hydration
