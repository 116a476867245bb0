#pragma once
// The system tests' objects in the test store of the test binary, put and fetched without a
// mount, and the random bytes they hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "orvek_testing/test_store.hpp"

namespace orvek::testing {

// `n` bytes that follow from `seed`.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string s(n, '\0');
    for (std::size_t at = 0; at < n; at += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + at, &v, std::min<std::size_t>(8, n - at));
    }
    return s;
}

// The object as the store holds it, fetched without the mount.
inline std::optional<std::string> stored(const std::string& key) {
    auto answer = orvek_testing::http_call(orvek_testing::TestStore::shared().port(), "GET", "/bucket/" + key);
    if (answer.status != 200) return std::nullopt;
    return answer.body;
}

inline void put_object(const std::string& raw_key, const std::string& body) {
    auto answer = orvek_testing::http_call(orvek_testing::TestStore::shared().port(), "PUT", "/bucket/" + raw_key, body);
    ASSERT_EQ(answer.status, 200) << raw_key << ": " << answer.body;
}

}  // namespace orvek::testing
