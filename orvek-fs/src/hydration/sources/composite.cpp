/*
 * Joins several hydration sources into one stream that yields their items in list order. An inner
 * source is started only when the one before it has run dry or failed to start, so one inner
 * stream at most is open at a time. Estimates are added over the sources and given up at the first
 * one that has none. The stream refers to the composite's own source list, so the composite must
 * outlive it.
 */
#include "orvek_fs/hydration/sources/composite.hpp"

namespace orvek_fs::hydration {

namespace {

// Runs the inner sources in turn; a source that fails to start becomes one error item.
class CompositeStream final : public HydrationStream {
public:
    explicit CompositeStream(const std::vector<std::unique_ptr<HydrationSource>>& sources) : sources_(sources) {}

    boost::asio::awaitable<std::optional<HydrationItem>> next() override {
        for (;;) {
            if (current_) {
                auto item = co_await current_->next();
                if (item) co_return item;
                current_.reset();
            }
            if (index_ >= sources_.size()) co_return std::nullopt;
            // The index moves on before the start is awaited, so a source that fails to start is
            // reported once and the next call tries the one after it.
            auto stream = co_await sources_[index_++]->get_objects_to_hydrate();
            if (!stream) co_return HydrationItem(std::unexpected(std::move(stream.error())));
            current_ = std::move(*stream);
        }
    }

private:
    const std::vector<std::unique_ptr<HydrationSource>>& sources_;
    std::size_t index_ = 0;
    std::unique_ptr<HydrationStream> current_;
};

using Estimate = boost::asio::awaitable<std::optional<std::uint64_t>> (HydrationSource::*)();

// The sum of one estimate over the sources (saturating), or none when a source has none.
boost::asio::awaitable<std::optional<std::uint64_t>> sum_estimates(
    const std::vector<std::unique_ptr<HydrationSource>>* sources, Estimate estimate) {
    std::uint64_t total = 0;
    for (const auto& s : *sources) {
        auto n = co_await ((*s).*estimate)();
        if (!n) co_return std::nullopt;
        // Compares with the room left, because the plain sum could wrap: with total at UINT64_MAX
        // - 5, adding 10 gives UINT64_MAX.
        total = *n > UINT64_MAX - total ? UINT64_MAX : total + *n;
    }
    co_return total;
}

}  // namespace

CompositeSource::CompositeSource(std::vector<std::unique_ptr<HydrationSource>> sources)
    : sources_(std::move(sources)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>>
CompositeSource::get_objects_to_hydrate() {
    co_return std::make_unique<CompositeStream>(sources_);
}

boost::asio::awaitable<std::optional<std::uint64_t>> CompositeSource::estimated_object_count() {
    co_return co_await sum_estimates(&sources_, &HydrationSource::estimated_object_count);
}

boost::asio::awaitable<std::optional<std::uint64_t>> CompositeSource::estimated_total_size() {
    co_return co_await sum_estimates(&sources_, &HydrationSource::estimated_total_size);
}

}  // namespace orvek_fs::hydration
