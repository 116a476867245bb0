// S3 library benchmarks: signing rate, aws-chunked encoding throughput, and a streamed GET of
// a large object from the test store compared with curl fetching the same object in the same
// run. ORVEK_BENCH_GET_MIB sets the object size (default 1024); 0 skips the GET comparison.

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_testing/test_store.hpp"
#include "zelto/s3/aws_chunked.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace {

using namespace zelto::s3;
using orvek_base::Bytes;

void BM_SignRequest(benchmark::State& state) {
    signer::SigningKeyCache cache;
    Multimap headers;
    headers.add("Host", "127.0.0.1:9000");
    headers.add("X-Amz-Date", "20240102T030405Z");
    headers.add("X-Amz-Content-SHA256", "UNSIGNED-PAYLOAD");
    headers.add("Content-Type", "application/octet-stream");
    Multimap query;
    query.add("partNumber", "7");
    query.add("uploadId", "abcdefghijklmnop");
    auto date = utils::utc_now();
    for (auto _ : state) {
        Multimap h = headers;
        signer::sign_v4_with_service_type(cache, "s3", "PUT", "/bucket/some/key", types::default_region(), h, query,
                                          "AKID", "secret", "UNSIGNED-PAYLOAD", date);
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignRequest);

boost::asio::awaitable<std::size_t> encode_all(std::unique_ptr<zelto::http::Stream<aws_chunked::Item>> s) {
    std::size_t n = 0;
    while (auto item = co_await s->next()) n += (*item)->size();
    co_return n;
}

void BM_AwsChunkedEncode(benchmark::State& state) {
    const std::size_t size = 64u << 20;
    Bytes data = Bytes::from_string(std::string(size, 'x'));
    boost::asio::io_context io;
    for (auto _ : state) {
        std::vector<aws_chunked::Item> items;
        for (std::size_t off = 0; off < size; off += 1 << 20) items.emplace_back(data.slice(off, 1 << 20));
        auto enc = std::make_unique<aws_chunked::AwsChunkedEncoder>(
            aws_chunked::RechunkingStream::with_default_chunk_size(zelto::http::make_vector_stream(std::move(items))),
            static_cast<utils::ChecksumAlgorithm>(state.range(0)));
        io.restart();
        auto f = boost::asio::co_spawn(io, encode_all(std::move(enc)), boost::asio::use_future);
        io.run();
        benchmark::DoNotOptimize(f.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AwsChunkedEncode)
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::CRC32C))
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::CRC64NVME))
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::SHA256))
    ->Unit(benchmark::kMillisecond);

struct GetResult {
    bool ok = false;
    std::size_t bytes = 0;
    std::string error;
};

boost::asio::awaitable<GetResult> put_object(client::ZeltoClient c, std::size_t size) {
    auto data = std::make_shared<SegmentedBytes>();
    Bytes block = Bytes::from_string(std::string(8u << 20, 'z'));
    for (std::size_t off = 0; off < size; off += block.size()) data->append(block.slice(0, std::min(block.size(), size - off)));
    auto req = types::S3RequestBuilder(c, types::Method::PUT)
                   .bucket(*types::BucketName::make("bucket"))
                   .object(*types::ObjectKey::make("bench-object"))
                   .body(data)
                   .build();
    auto r = co_await req.execute();
    GetResult out;
    out.ok = r.has_value();
    if (!r) out.error = r.error().to_string();
    co_return out;
}

boost::asio::awaitable<GetResult> get_object(client::ZeltoClient c) {
    auto req = types::S3RequestBuilder(c, types::Method::GET)
                   .bucket(*types::BucketName::make("bucket"))
                   .object(*types::ObjectKey::make("bench-object"))
                   .build();
    auto r = co_await req.execute();
    GetResult out;
    if (!r) {
        out.error = r.error().to_string();
        co_return out;
    }
    for (;;) {
        auto chunk = co_await r->next_chunk();
        if (!chunk) {
            out.error = chunk.error().to_string();
            co_return out;
        }
        if (!*chunk) break;
        out.bytes += (*chunk)->size();
    }
    out.ok = true;
    co_return out;
}

template <typename T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    io.restart();
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

void compare_get_with_curl() {
    const char* env = std::getenv("ORVEK_BENCH_GET_MIB");
    std::size_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
    if (mib == 0) return;
    const std::size_t size = mib << 20;
    orvek_testing::TestStore store;
    auto base = *http::BaseUrl::from_str(store.endpoint());
    client::ZeltoClientBuilder b(base);
    b.provider(std::make_shared<creds::StaticProvider>(orvek_testing::TestStore::ACCESS_KEY,
                                                       orvek_testing::TestStore::SECRET_KEY, std::nullopt))
        .skip_region_lookup(true)
        .unsigned_payload(true);
    auto c = *b.build();
    boost::asio::io_context io;
    auto put = run_on(io, put_object(c, size));
    if (!put.ok) {
        std::fprintf(stderr, "GET comparison skipped: upload failed: %s\n", put.error.c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    double best_lib = 0, best_curl = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto got = run_on(io, get_object(c));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!got.ok || got.bytes != size) {
            std::fprintf(stderr, "library GET failed: %s\n", got.error.c_str());
            return;
        }
        best_lib = std::max(best_lib, static_cast<double>(size) / s);
        std::string cmd = "curl -s -f -o /dev/null " + store.endpoint() + "/bucket/bench-object";
        t0 = Clock::now();
        int rc = std::system(cmd.c_str());
        s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != 0) {
            std::fprintf(stderr, "curl failed\n");
            return;
        }
        best_curl = std::max(best_curl, static_cast<double>(size) / s);
    }
    double ratio = best_lib / best_curl;
    std::printf("streamed GET of %zu MiB: library %.1f MB/s, curl %.1f MB/s, ratio %.2f (target >= 0.90): %s\n", mib,
                best_lib / 1e6, best_curl / 1e6, ratio, ratio >= 0.9 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("ORVEK_SOURCE_DIR")) ::setenv("ORVEK_SOURCE_DIR", ORVEK_SOURCE_DIR_DEFAULT, 0);
    compare_get_with_curl();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
