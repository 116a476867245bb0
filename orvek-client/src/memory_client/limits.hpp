#pragma once
// The bounds of the Memory API client and the security-token exchange: an unsuccessful
// answer's body is read to 64 KiB (its message made from what was read), any other answer to
// 64 MiB, and one whole exchange may take 60 seconds. Tests install smaller ones with
// `ScopedLimits`; a client keeps the time-out that was in force when it was built.
//
// The values are process-wide; install a guard before the clients of a test are built.

#include <chrono>
#include <cstddef>

namespace orvek_client::memory_client {

inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t DEFAULT_ANSWER_LIMIT = 64 * 1024 * 1024;
inline constexpr std::chrono::milliseconds DEFAULT_REQUEST_TIMEOUT{60'000};

struct Limits {
    std::size_t answer = DEFAULT_ANSWER_LIMIT;
    std::chrono::milliseconds timeout = DEFAULT_REQUEST_TIMEOUT;
};

// The limits in force.
Limits limits();

// Installs other limits for the guard's lifetime (tests).
class ScopedLimits {
public:
    explicit ScopedLimits(Limits l);
    ~ScopedLimits();
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;

private:
    Limits previous_;
};

}  // namespace orvek_client::memory_client
