// The prefetcher over the S3 client and the test store, on a run time of several threads as a
// mount runs it. Readers that jump about drop their requests while the parts of those
// requests arrive on other threads; under the sanitizers a cancellation that runs while the
// task it cancels is busy on another thread shows up as a race or a use after free.

#include <cstring>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvek_base/runtime.hpp"
#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/prefetch/part_stream.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"
#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"

namespace {

namespace asio = boost::asio;
namespace zc = orvek_client::zelto_client;
namespace pf = orvek_fs::prefetch;
using orvek_testing::TestStore;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

std::string object_bytes(std::size_t n) {
    std::mt19937_64 gen(42);
    std::string s(n, '\0');
    for (std::size_t at = 0; at < n; at += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + at, &v, std::min<std::size_t>(8, n - at));
    }
    return s;
}

// Reads of 128 KiB, half of them where the last one ended, the other half anywhere: far
// jumps reset the reader and drop its request with its parts in flight. The number of wrong
// reads.
asio::awaitable<int> jumpy_reader(pf::PrefetchGetObject reader, const std::string* data, std::uint64_t seed, int reads) {
    std::mt19937_64 gen(seed);
    int wrong = 0;
    std::uint64_t offset = 0;
    for (int i = 0; i < reads; ++i) {
        if (gen() % 2) offset = gen() % data->size();
        const std::size_t want = std::min<std::size_t>(128 * KiB, data->size() - offset);
        auto got = co_await reader.read(offset, want);
        bool right = false;
        if (got) {
            auto bytes = got->into_bytes();
            right = bytes && bytes->to_string() == data->substr(offset, want);
        }
        if (!right) ++wrong;
        offset = (offset + want) % data->size();
    }
    co_return wrong;
}

TEST(PrefetchAgainstTheStore, ReadersThatJumpWhilePartsArriveReadTheRightBytes) {
    TestStore store(orvek_testing::TestStoreOptions{1, 0});  // answers a little late, so parts overlap
    zc::S3ClientConfig config;
    config.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(store.endpoint());
    config.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
    config.read_part_size = 128 * KiB;
    config.initial_read_window = 128 * KiB;
    config.read_backpressure = true;
    auto made = zc::ZeltoClient::make(std::move(config));
    ASSERT_TRUE(made) << made.error().to_string();
    auto client = std::make_shared<zc::ZeltoClient>(std::move(*made));

    const std::string data = object_bytes(8 * MiB);
    const auto put = orvek_testing::http_call(store.port(), "PUT", "/bucket/jumpy.bin", data);
    ASSERT_EQ(put.status, 200) << put.body;
    orvek_base::EventLoopGroup group("prefetch-stress", 4);
    auto heading = orvek_testing::detail::wrap_optional(client->head_object("bucket", "jumpy.bin", {}));
    auto head = *orvek_base::block_on(group.executor(), std::move(heading));
    ASSERT_TRUE(head) << head.error().debug_string();

    auto limiter = orvek_fs::mem_limiter::MemoryLimiter::make(orvek_fs::memory::PagedPool::new_with_candidate_sizes({}),
                                                               2ULL << 30);
    pf::Prefetcher prefetcher(
        pf::PartStream(std::make_shared<pf::ClientPartStream>(orvek_base::Runtime::from_group(group), client, limiter)),
        pf::PrefetcherConfig{}, limiter);
    const orvek_fs::ObjectId id("jumpy.bin", head->etag);
    std::vector<std::future<int>> readers;
    for (std::uint64_t r = 0; r < 4; ++r)
        readers.push_back(asio::co_spawn(group.executor(),
                                         jumpy_reader(prefetcher.prefetch("bucket", id, data.size()), &data, r, 150),
                                         asio::use_future));
    for (auto& f : readers) EXPECT_EQ(f.get(), 0);
}

}  // namespace
