#pragma once
// Helpers of the zeltokit tests.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zelto_test {

// The tests' one event loop: HTTP clients keep pooled connections bound to it, so it lives
// as long as the test binary.
inline boost::asio::io_context& loop() {
    static boost::asio::io_context io;
    return io;
}

template <typename T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs one awaitable to completion on the tests' event loop (results need no default value).
template <typename T>
T run(boost::asio::awaitable<T> task) {
    auto& io = loop();
    io.restart();
    auto f = boost::asio::co_spawn(io, wrap_optional(std::move(task)), boost::asio::use_future);
    io.run();
    return std::move(*f.get());
}

inline std::string source_path(const std::string& rel) {
    const char* root = std::getenv("ORVEK_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zelto_test
