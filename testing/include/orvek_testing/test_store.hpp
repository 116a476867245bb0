#pragma once
// Starts the project's test store (testing/store, Node.js) on a loopback port for one test
// binary, talks to its admin endpoint and stops it when destroyed. The store dies with the
// test process even when that crashes (its stdin closes, and the parent-death signal).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace orvek_testing {

struct AdminAnswer {
    int status = 0;
    std::string body;
};

class TestStore {
public:
    static constexpr const char* ACCESS_KEY = "AKIDSTORETEST";
    static constexpr const char* SECRET_KEY = "store-test-secret-key";

    // Starts a store with the bucket "bucket"; aborts the test binary when node cannot start.
    TestStore();
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    // One store per test binary, started on first use.
    static TestStore& shared();

    std::uint16_t port() const noexcept { return port_; }
    std::string endpoint() const;  // http://127.0.0.1:<port>

    AdminAnswer admin(const std::string& method, const std::string& path, const std::string& body = {}) const;
    // Scripts faults: a JSON list of {"kind": "500"|"503"|"reset"|"hang"|"short"|"error200",
    // "method", "path" (prefix), "times"}.
    void add_faults(const nlohmann::json& faults) const;
    nlohmann::json request_log() const;
    void reset() const;

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

// A blocking HTTP/1.1 exchange on loopback with "Connection: close".
AdminAnswer http_call(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {});

}  // namespace orvek_testing
