#pragma once
// Helpers of the S3-backed client's tests: one event loop for the binary, clients against the
// project's test store, unique keys, payloads and reading a GET stream to its end.

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"

namespace client_test {

namespace oc = orvek_client::object_client;
namespace zc = orvek_client::zelto_client;
using orvek_base::Bytes;
using orvek_testing::TestStore;

// The tests' one event loop: clients keep pooled connections bound to it.
inline boost::asio::io_context& loop() {
    static boost::asio::io_context io;
    return io;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
    return orvek_testing::run(loop(), std::move(task));
}

// As run, for a task that may never end: nothing when it has not ended once the loop ran out
// of work or `limit` passed.
template <typename T>
std::optional<T> run_within(boost::asio::awaitable<T> task, std::chrono::seconds limit) {
    auto& io = loop();
    io.restart();
    auto f = boost::asio::co_spawn(io, orvek_testing::detail::wrap_optional(std::move(task)), boost::asio::use_future);
    io.run_for(limit);
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
    return std::move(*f.get());
}

inline constexpr const char* kBucket = "bucket";

inline zc::S3ClientConfig store_config() {
    zc::S3ClientConfig c;
    c.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(TestStore::shared().endpoint());
    c.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
    return c;
}

inline zc::ZeltoClient store_client(zc::S3ClientConfig c = store_config()) {
    auto made = zc::ZeltoClient::make(std::move(c));
    if (!made) throw std::runtime_error(made.error().to_string());
    return std::move(*made);
}

// A key no other test uses.
inline std::string unique_key(const std::string& name) {
    static std::atomic<int> n{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (auto& c : test)
        if (c == '/') c = '_';
    return "t/" + test + "-" + std::to_string(n++) + "/" + name;
}

inline std::string payload(std::size_t n, std::uint32_t seed = 7) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Everything a GET yields: the bytes, or the first error (from get_object or from the stream).
struct ReadOutcome {
    std::string data;
    std::optional<oc::ObjectClientError<oc::GetObjectError>> error;
    std::vector<std::uint64_t> offsets;
};

inline boost::asio::awaitable<ReadOutcome> read_all(oc::SharedObjectClient client, std::string bucket, std::string key,
                                                     oc::GetObjectParams params) {
    ReadOutcome out;
    std::uint64_t last_size = 0;
    auto got = co_await client->get_object(std::move(bucket), std::move(key), std::move(params));
    if (!got) {
        out.error = std::move(got.error());
        co_return out;
    }
    for (;;) {
        auto item = co_await (*got)->next();
        if (!item) break;
        if (!*item) {
            out.error = std::move(item->error());
            break;
        }
        if (!out.offsets.empty() && (*item)->offset != out.offsets.back() + last_size)
            ADD_FAILURE() << "a part out of order at offset " << (*item)->offset;
        out.offsets.push_back((*item)->offset);
        last_size = (*item)->data.size();
        out.data += (*item)->data.view();
    }
    co_return out;
}

// The requests the store logged whose method is `method` and whose URL contains `needle`.
inline std::vector<nlohmann::json> logged(const std::string& method, const std::string& needle) {
    std::vector<nlohmann::json> out;
    for (const auto& e : TestStore::shared().request_log())
        if (e["method"] == method && e["url"].get<std::string>().find(needle) != std::string::npos) out.push_back(e);
    return out;
}

// Percent-encoded as the client puts keys in URLs ("/" kept).
inline std::string url_key(const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

inline std::string object_path(const std::string& key) { return std::string("/") + kBucket + "/" + url_key(key); }

}  // namespace client_test
