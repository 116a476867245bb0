#pragma once
// Waiting, bounded, for something another thread or process brings about. The bound is
// generous (CI runs the suites in parallel under sanitizers); it only stops a test that would
// otherwise hang.

#include <chrono>
#include <thread>

namespace orvek_testing {

// Polls `cond` every `step` until it holds (true) or `limit` has passed (false).
template <typename Cond>
bool eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace orvek_testing
