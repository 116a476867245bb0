// Sequential reads of a 1 GiB object through the prefetcher from the in-memory object client.
//
//   bench_prefetch            no delay: throughput with 128 KiB and 1 MiB reads (the reader
//                             hands out the client's buffers, so no byte is copied)
//   (then)                    20 ms per part request: throughput and the part requests the
//                             growing read window keeps in flight (average by Little's law,
//                             and the peak)
//
// Reads run on a two-thread event loop, as a FUSE reply task would.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "orvek_fs/mem_limiter/mem_limiter.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/prefetch/builder.hpp"
#include "orvek_testing/fake_object_client.hpp"
#include "orvek_fs/prefetch/prefetcher.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using orvek_fs::prefetch::PrefetchGetObject;
using orvek_testing::FakeObjectClient;
using orvek_testing::FakeOperation;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr std::size_t kPartSize = 8 * kMiB;
constexpr std::uint64_t kMemLimit = 4096 * kMiB;

struct Outcome {
    std::uint64_t bytes = 0;
    std::uint64_t copied = 0;  // bytes not served from the client's buffer
    std::string error;
};

// Reads the whole object; checks the first and last byte of every read against the stored
// bytes and that they are the stored buffer itself.
asio::awaitable<Outcome> read_all(PrefetchGetObject* reader, const std::uint8_t* stored, std::size_t read_size) {
    Outcome out;
    for (std::uint64_t off = 0; off < kSize; off += read_size) {
        auto r = co_await reader->read(off, read_size);
        if (!r) {
            out.error = r.error().debug_string();
            co_return out;
        }
        auto bytes = r->into_bytes();
        if (!bytes || bytes->size() != std::min<std::uint64_t>(read_size, kSize - off) ||
            (*bytes)[0] != stored[off] || (*bytes)[bytes->size() - 1] != stored[off + bytes->size() - 1]) {
            out.error = fmt::format("wrong bytes at {}", off);
            co_return out;
        }
        if (bytes->data() != stored + off) out.copied += bytes->size();
        out.bytes += bytes->size();
    }
    co_return out;
}

struct Bench {
    std::shared_ptr<FakeObjectClient> client;
    orvek_base::EventLoopGroup group{"prefetch-bench", 2};
    std::shared_ptr<orvek_fs::mem_limiter::MemoryLimiter> limiter;
    std::unique_ptr<orvek_fs::prefetch::Prefetcher> prefetcher;
    orvek_fs::ObjectId id{"big", {}};
    const std::uint8_t* stored = nullptr;

    Bench() {
        orvek_testing::FakeObjectClientConfig config;
        config.read_part_size = kPartSize;
        config.write_part_size = kPartSize;
        config.initial_read_window_size = kPartSize;
        client = FakeObjectClient::make(config);
        {
            std::string data(kSize, '\0');
            for (std::uint64_t i = 0; i < kSize; i += 4096) data[i] = static_cast<char>(i / 4096);
            id = orvek_fs::ObjectId("big", client->add_object("big", data));
        }
        stored = client->object("big")->data.data();
        auto pool = orvek_fs::memory::PagedPool::new_with_candidate_sizes({kMiB, kPartSize, kPartSize});
        limiter = orvek_fs::mem_limiter::MemoryLimiter::make(pool, kMemLimit);
        auto builder = orvek_fs::prefetch::Prefetcher::default_builder(client);
        prefetcher = std::make_unique<orvek_fs::prefetch::Prefetcher>(builder->build(
            orvek_base::Runtime::from_group(group), limiter, orvek_fs::prefetch::PrefetcherConfig{}));
    }

    // Seconds taken, or a negative value on failure.
    double run(std::size_t read_size, Outcome& outcome) {
        auto reader = prefetcher->prefetch(client->default_bucket(), id, kSize);
        auto start = std::chrono::steady_clock::now();
        outcome = orvek_base::block_on(group.executor(), read_all(&reader, stored, read_size));
        auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!outcome.error.empty()) {
            std::fprintf(stderr, "read failed: %s\n", outcome.error.c_str());
            return -1;
        }
        return secs;
    }
};

}  // namespace

int main() {
    Bench bench;
    bool ok = true;
    std::printf("1 GiB sequential read, %zu MiB parts, memory limit %llu MiB\n", kPartSize / kMiB,
                static_cast<unsigned long long>(kMemLimit / kMiB));

    for (std::size_t read_size : {128 * 1024ul, 1024 * 1024ul}) {
        double best = 1e9;
        Outcome outcome;
        for (int i = 0; i < 5; ++i) {
            auto secs = bench.run(read_size, outcome);
            if (secs < 0) return 1;
            best = std::min(best, secs);
        }
        auto gbps = static_cast<double>(kSize) / best / 1e9;
        std::printf("no delay, %4zu KiB reads: %6.2f GB/s (best of 5, %.1f ms), bytes copied: %llu\n",
                    read_size / 1024, gbps, best * 1e3, static_cast<unsigned long long>(outcome.copied));
        ok = ok && gbps >= 5.0 && outcome.copied == 0;
    }

    constexpr auto kLatency = 20ms;
    bench.client->set_latency(FakeOperation::GetObjectBody, kLatency);
    auto before = bench.client->get_stats();
    Outcome outcome;
    auto secs = bench.run(1024 * 1024, outcome);
    if (secs < 0) return 1;
    auto stats = bench.client->get_stats();
    auto parts = stats.parts_fetched - before.parts_fetched;
    auto in_flight = static_cast<double>(parts) * std::chrono::duration<double>(kLatency).count() / secs;
    std::printf("20 ms per part request, 1024 KiB reads: %6.2f GB/s, %llu part requests in %.0f ms, "
                "requests in flight: %.1f on average, %zu at peak\n",
                static_cast<double>(kSize) / secs / 1e9, static_cast<unsigned long long>(parts), secs * 1e3,
                in_flight, stats.peak_parts_in_flight);
    ok = ok && in_flight >= 8.0;
    std::printf("%s\n", ok ? "goals met (>= 5 GB/s without copies; >= 8 requests in flight)" : "GOALS NOT MET");
    return ok ? 0 : 1;
}
