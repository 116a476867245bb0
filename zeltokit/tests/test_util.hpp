#pragma once
// Helpers of the zeltokit tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Runs `task` on a loop of its own while it reads the named pipe `fifo`, whose content is
// written only once a timer on that loop has fired (or after 3 s). True when the timer fired
// first: the read did not hold the loop's thread.
template <typename T>
bool loop_stays_free(const std::string& fifo, std::string content, boost::asio::awaitable<T> task, std::optional<T>& out) {
    ::unlink(fifo.c_str());
    if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
    std::atomic<bool> fired{false};
    bool fired_first = false;
    std::thread writer([&] {
        for (int i = 0; i < 300 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fired_first = fired;
        int fd = ::open(fifo.c_str(), O_WRONLY);
        if (fd >= 0) {
            (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        }
    });
    boost::asio::io_context io;
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
    timer.async_wait([&](const boost::system::error_code&) { fired = true; });
    out = orvek_testing::run(io, std::move(task));
    writer.join();
    ::unlink(fifo.c_str());
    return fired_first;
}

}  // namespace zelto_test
