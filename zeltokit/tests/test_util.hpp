#pragma once
// Helpers of the zeltokit tests.

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace zelto_test {

// Runs one awaitable to completion on a private event loop.
template <typename T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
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
