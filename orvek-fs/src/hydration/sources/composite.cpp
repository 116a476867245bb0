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

}  // namespace

CompositeSource::CompositeSource(std::vector<std::unique_ptr<HydrationSource>> sources)
    : sources_(std::move(sources)) {}

boost::asio::awaitable<std::expected<std::unique_ptr<HydrationStream>, HydrationError>>
CompositeSource::get_objects_to_hydrate() {
    co_return std::make_unique<CompositeStream>(sources_);
}

boost::asio::awaitable<std::optional<std::uint64_t>> CompositeSource::estimated_object_count() {
    std::uint64_t total = 0;
    for (const auto& s : sources_) {
        auto n = co_await s->estimated_object_count();
        if (!n) co_return std::nullopt;
        total += *n;
    }
    co_return total;
}

boost::asio::awaitable<std::optional<std::uint64_t>> CompositeSource::estimated_total_size() {
    std::uint64_t total = 0;
    for (const auto& s : sources_) {
        auto n = co_await s->estimated_total_size();
        if (!n) co_return std::nullopt;
        total += *n;
    }
    co_return total;
}

}  // namespace orvek_fs::hydration
