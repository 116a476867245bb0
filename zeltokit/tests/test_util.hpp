#pragma once
// Helpers of the zeltokit tests.

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "orvek_testing/run.hpp"

namespace zelto_test {

// The tests' one event loop: HTTP clients keep pooled connections bound to it, so it lives
// as long as the test binary.
inline boost::asio::io_context& loop() {
    static boost::asio::io_context io;
    return io;
}

// Runs one awaitable to completion on the tests' event loop.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    return orvek_testing::run(loop(), std::move(task));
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
