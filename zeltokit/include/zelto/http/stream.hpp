#pragma once
// A pull-based asynchronous stream: the consumer asks for the next item, so a slow consumer
// holds the producer back.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zelto::http {

namespace asio = boost::asio;

template <typename T>
class Stream {
public:
    virtual ~Stream() = default;
    // The next item, or none at the end. After the end every call gives none again.
    virtual asio::awaitable<std::optional<T>> next() = 0;
};

template <typename T>
using StreamPtr = std::unique_ptr<Stream<T>>;

// Yields the given items in order.
template <typename T>
class VectorStream final : public Stream<T> {
public:
    explicit VectorStream(std::vector<T> items) : items_(items.begin(), items.end()) {}
    asio::awaitable<std::optional<T>> next() override {
        if (items_.empty()) co_return std::nullopt;
        T v = std::move(items_.front());
        items_.pop_front();
        co_return std::optional<T>(std::move(v));
    }

private:
    std::deque<T> items_;
};

template <typename T>
StreamPtr<T> make_vector_stream(std::vector<T> items) {
    return std::make_unique<VectorStream<T>>(std::move(items));
}

}  // namespace zelto::http
