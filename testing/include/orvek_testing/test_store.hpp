#pragma once
// Starts the project's test store (testing/store, Node.js) on a loopback port for one test
// binary, talks to its admin endpoint and stops it when destroyed. The store dies with the
// test process even when that crashes (its stdin closes, and the parent-death signal).

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek_testing {

struct AdminAnswer {
    int status = 0;
    std::string body;
    // Response headers by lower-cased name.
    std::map<std::string, std::string> headers;
};

// How the store models a remote one (both also settable later through configure()).
struct TestStoreOptions {
    int first_byte_ms = 0;        // added before every answer
    double connection_mbps = 0;   // megabytes (10^6 bytes) per second per connection and direction; 0: no cap
    std::vector<std::string> flags = {};  // further command-line flags of server.js (--whole-ranges, ...)
};

class TestStore {
public:
    static constexpr const char* ACCESS_KEY = "AKIDSTORETEST";
    static constexpr const char* SECRET_KEY = "store-test-secret-key";

    // Starts a store with the bucket "bucket"; aborts the test binary when node cannot start.
    TestStore();
    explicit TestStore(TestStoreOptions options);
    // A store that accepts the key pairs "AK:SK,AK2:SK2,..." (instead of ACCESS_KEY with SECRET_KEY).
    TestStore(TestStoreOptions options, std::string keys);
    ~TestStore();
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    // One store per test binary, started on first use.
    static TestStore& shared();

    std::uint16_t port() const noexcept { return port_; }
    std::string endpoint() const;  // http://127.0.0.1:<port>

    AdminAnswer admin(const std::string& method, const std::string& path, const std::string& body = {}) const;
    // Scripts faults: a JSON list of {"kind", "method", "path" (prefix of the raw path),
    // "query" (part of the raw query), "times" (default 1), "port" (only requests taken on
    // that listening port)}; kinds "500", "503" (or any status), "reset", "hang", "late" (the
    // request takes effect and is answered "ms" later), "short", "corrupt", "error200",
    // "replace" (a read's object is replaced by a new version, and so is a copy's source or an
    // upload's key before the request looks at it), "storage" (the storage layer
    // fails); the store's server.js lists the details.
    void add_faults(const nlohmann::json& faults) const;
    nlohmann::json request_log() const;
    // Faults, log, settings and records back to the start; objects stay.
    void reset() const;
    // Also removes every object.
    void wipe() const;
    // Settings: region, rename, annotations, firstByteMs, connectionMbps, lockLeaseMs, and the
    // laxer servers' ignoreIfMatch, wholeRanges, untaggedCopyCompletion, etagSpelling,
    // bareTagIfMatch, ignoreCopySourceConditions (server.js lists all).
    void configure(const nlohmann::json& settings) const;
    // Uploads, annotations, locks, force deletes and settings.
    nlohmann::json state() const;

    // One more loopback port serving this same store (one index, one set of objects), as a
    // second instance on the same data would, without two indexes drifting apart. `port` 0
    // takes a free one; a port closed earlier can be opened again. With `tls_cert` and
    // `tls_key` (PEM files) the port speaks HTTPS. Returns the port; aborts when it cannot.
    std::uint16_t open_listener(std::uint16_t port = 0, const std::string& tls_cert = {},
                                const std::string& tls_key = {}) const;
    // Stops that port and cuts its open connections, as an instance that dies.
    void close_listener(std::uint16_t port) const;
    static std::string endpoint_of(std::uint16_t port);  // http://127.0.0.1:<port>

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string dir_;
};

// A blocking HTTP/1.1 exchange on loopback with "Connection: close", with `headers` (name,
// value) added to the request.
AdminAnswer http_call(std::uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace orvek_testing
