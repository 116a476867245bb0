#pragma once
// Helpers of the Memory API client's tests: one event loop per binary (clients keep pooled
// connections bound to it), endpoint configurations and error texts.

#include <expected>
#include <string>

#include <boost/asio/io_context.hpp>

#include "orvek_client/memory_client.hpp"
#include "orvek_testing/run.hpp"

namespace memory_test {

inline boost::asio::io_context& loop() {
    static boost::asio::io_context io;
    return io;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
    return orvek_testing::run(loop(), std::move(task));
}

inline orvek_client::EndpointConfig config(const std::string& url, const std::string& region = "") {
    return orvek_client::EndpointConfig::make(region).with_endpoint(*orvek_client::Uri::new_from_str(url));
}

// The error's text, or "<success>".
template <typename T>
std::string error_text(const std::expected<T, orvek_client::memory_client::MemoryApiError>& r) {
    return r ? std::string("<success>") : r.error().to_string();
}

}  // namespace memory_test
