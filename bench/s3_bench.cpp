// S3 library benchmarks: signing rate, aws-chunked encoding throughput, and against the test
// store, each compared in the same run with a baseline:
// - a streamed GET of a large object, against curl fetching the same object
//   (ORVEK_BENCH_GET_MIB, default 1024; 0 skips);
// - a multipart upload of a body in memory, against one signed PUT of the same body
//   (ORVEK_BENCH_MPU_MIB, default 1024; 0 skips);
// - a listing of many keys through the paged listing stream, against curl fetching the same
//   pages (ORVEK_BENCH_LIST_KEYS, default 10000; 0 skips).

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_testing/run.hpp"
#include "orvek_testing/test_store.hpp"
#include "zelto/s3/aws_chunked.hpp"
#include "zelto/s3/builders/list_objects.hpp"
#include "zelto/s3/builders/put_object.hpp"
#include "zelto/s3/types/s3_request.hpp"

namespace {

using namespace zelto::s3;
using orvek_base::Bytes;

// Times signing alone, with no network. The key cache and the date are set up before the loop, so
// every iteration signs with the same cache and the same date.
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
        // Each iteration signs its own copy of the headers, so nothing a signing does to them
        // carries over into the next one. The copy is inside the timed loop and counts towards the
        // result.
        Multimap h = headers;
        signer::sign_v4_with_service_type(cache, "s3", "PUT", "/bucket/some/key", types::default_region(), h, query,
                                          "AKID", "secret", "UNSIGNED-PAYLOAD", date);
        // Keeps the optimizer from dropping the signed headers, which nothing else reads.
        benchmark::DoNotOptimize(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignRequest);

// Pulls the stream until next() yields nothing. Encoding is driven by these pulls, and the
// returned total gives the caller a result that depends on every encoded item.
boost::asio::awaitable<std::size_t> encode_all(std::unique_ptr<zelto::http::Stream<aws_chunked::Item>> s) {
    std::size_t n = 0;
    while (auto item = co_await s->next()) n += (*item)->size();
    co_return n;
}

// Encodes a 64 MiB body held in memory. The benchmark argument, read through state.range(0),
// selects the checksum algorithm, so each Arg registered below is a separate run.
void BM_AwsChunkedEncode(benchmark::State& state) {
    const std::size_t size = 64u << 20;
    Bytes data = Bytes::from_string(std::string(size, 'x'));
    boost::asio::io_context io;
    for (auto _ : state) {
        std::vector<aws_chunked::Item> items;
        // Cuts the body into 64 items of 1 MiB. The step divides the size exactly, so the last
        // slice needs no shortening. A stream is used up by encoding, so items and encoder are
        // rebuilt in every iteration.
        for (std::size_t off = 0; off < size; off += 1 << 20) items.emplace_back(data.slice(off, 1 << 20));
        auto enc = std::make_unique<aws_chunked::AwsChunkedEncoder>(
            aws_chunked::RechunkingStream::with_default_chunk_size(zelto::http::make_vector_stream(std::move(items))),
            static_cast<utils::ChecksumAlgorithm>(state.range(0)));
        // An io_context that ran out of work stays stopped. Without the restart, run() would
        // return at once from the second iteration on and f.get() would wait forever.
        io.restart();
        auto f = boost::asio::co_spawn(io, encode_all(std::move(enc)), boost::asio::use_future);
        io.run();
        // run() returns only once the coroutine has finished, so get() does not block here. It
        // would rethrow an exception that escaped encode_all.
        benchmark::DoNotOptimize(f.get());
    }
    // Counts body bytes before encoding, so the rate leaves out the chunk framing that the encoder
    // adds.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_AwsChunkedEncode)
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::CRC32C))
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::CRC64NVME))
    ->Arg(static_cast<int>(utils::ChecksumAlgorithm::SHA256))
    ->Unit(benchmark::kMillisecond);

// Shared by the upload and download coroutines. `error` has meaning only when `ok` is false, and
// put_object leaves `bytes` at 0, so its callers test `ok` alone.
struct GetResult {
    bool ok = false;
    std::size_t bytes = 0;
    std::string error;
};

// Sends the whole body in one PUT request. It stores the object that get_object and curl fetch
// later, and is the baseline for the multipart upload.
boost::asio::awaitable<GetResult> put_object(client::S3Client c, std::size_t size) {
    auto data = std::make_shared<SegmentedBytes>();
    Bytes block = Bytes::from_string(std::string(8u << 20, 'z'));
    // Builds the body from one 8 MiB block appended repeatedly, with a shorter last slice: 20 MiB
    // becomes 8, 8 and 4. Callers that time this coroutine also time this preparation.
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

// Downloads the object chunk by chunk, counting the bytes and dropping each chunk, so the body is
// never gathered in memory here.
boost::asio::awaitable<GetResult> get_object(client::S3Client c) {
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
        // There are two levels to tell apart: a missing result is a failed read, while a result
        // holding no chunk is the end of the body.
        if (!chunk) {
            out.error = chunk.error().to_string();
            co_return out;
        }
        if (!*chunk) break;
        out.bytes += (*chunk)->size();
    }
    // Set only after the end of the body was reached, so a download that breaks off midway returns
    // ok = false with the bytes counted so far.
    out.ok = true;
    co_return out;
}

void compare_get_with_curl() {
    const char* env = std::getenv("ORVEK_BENCH_GET_MIB");
    std::size_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
    // Text that is not a number also parses to 0 and so skips the comparison, as an explicit 0
    // does.
    if (mib == 0) return;
    const std::size_t size = mib << 20;
    orvek_testing::TestStore store;
    auto base = *http::BaseUrl::from_str(store.endpoint());
    client::S3ClientBuilder b(base);
    b.provider(std::make_shared<creds::StaticProvider>(orvek_testing::TestStore::ACCESS_KEY,
                                                       orvek_testing::TestStore::SECRET_KEY, std::nullopt))
        .skip_region_lookup(true)
        .unsigned_payload(true);
    boost::asio::io_context io;  // outlives the client's pooled connections
    auto c = *b.build();
    // The upload happens once, outside the timed rounds, and both sides then fetch this same
    // object.
    auto put = orvek_testing::run(io, put_object(c, size));
    if (!put.ok) {
        std::fprintf(stderr, "GET comparison skipped: upload failed: %s\n", put.error.c_str());
        return;
    }
    using Clock = std::chrono::steady_clock;
    double best_lib = 0, best_curl = 0;
    // Library and curl take turns within each round, so a slow spell of the machine tends to hit
    // both. The best rate of three rounds is kept for each.
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto got = orvek_testing::run(io, get_object(c));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The byte count is checked as well, since a rate computed from `size` is meaningless
        // unless the whole object arrived.
        if (!got.ok || got.bytes != size) {
            std::fprintf(stderr, "library GET failed: %s\n", got.error.c_str());
            return;
        }
        best_lib = std::max(best_lib, static_cast<double>(size) / s);
        // With -f, curl exits non-zero on an HTTP error status, which the rc check relies on. The
        // time measured includes starting the shell and the curl process.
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
    // The verdict is only printed; a missed target does not change the exit status of the program.
    std::printf("streamed GET of %zu MiB: library %.1f MB/s, curl %.1f MB/s, ratio %.2f (target >= 0.90): %s\n", mib,
                best_lib / 1e6, best_curl / 1e6, ratio, ratio >= 0.9 ? "met" : "NOT met");
}

// The default applies only when the variable is unset. A value that is not a number gives 0, which
// the callers take as a request to skip.
std::size_t env_size(const char* name, std::size_t dflt) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : dflt;
}

client::S3Client store_client(const orvek_testing::TestStore& store) {
    auto base = *http::BaseUrl::from_str(store.endpoint());
    client::S3ClientBuilder b(base);
    b.provider(std::make_shared<creds::StaticProvider>(orvek_testing::TestStore::ACCESS_KEY,
                                                       orvek_testing::TestStore::SECRET_KEY, std::nullopt))
        .skip_region_lookup(true)
        .unsigned_payload(true);
    return *b.build();
}

// Builds its body as put_object does, inside the coroutine, so both timings carry the same kind of
// preparation. `bytes` is the object size reported by the upload, which the caller compares with
// the size asked for.
boost::asio::awaitable<GetResult> multipart_upload(client::S3Client c, std::size_t size) {
    auto data = SegmentedBytes();
    Bytes block = Bytes::from_string(std::string(8u << 20, 'm'));
    for (std::size_t off = 0; off < size; off += block.size()) data.append(block.slice(0, std::min(block.size(), size - off)));
    auto op = *c.put_object_content("bucket", "bench-mpu", ObjectContent(std::move(data)));
    auto r = co_await std::move(op).send();
    GetResult out;
    out.ok = r.has_value();
    if (!r) out.error = r.error().to_string();
    else out.bytes = r->object_size;
    co_return out;
}

void compare_multipart_upload() {
    const std::size_t mib = env_size("ORVEK_BENCH_MPU_MIB", 1024);
    if (mib == 0) return;
    const std::size_t size = mib << 20;
    orvek_testing::TestStore store;
    boost::asio::io_context io;  // outlives the client's pooled connections
    auto c = store_client(store);
    using Clock = std::chrono::steady_clock;
    double best_mpu = 0, best_put = 0;
    for (int round = 0; round < 2; ++round) {
        auto t0 = Clock::now();
        auto up = orvek_testing::run(io, multipart_upload(c, size));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!up.ok || up.bytes != size) {
            std::fprintf(stderr, "multipart upload failed: %s\n", up.error.c_str());
            return;
        }
        best_mpu = std::max(best_mpu, static_cast<double>(size) / s);
        t0 = Clock::now();
        // Writes to a different key than the multipart upload, so neither replaces the other's
        // object; later rounds overwrite each key again.
        auto put = orvek_testing::run(io, put_object(c, size));
        s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!put.ok) {
            std::fprintf(stderr, "single PUT failed: %s\n", put.error.c_str());
            return;
        }
        best_put = std::max(best_put, static_cast<double>(size) / s);
    }
    std::printf("multipart upload of %zu MiB from memory: %.1f MB/s; one signed PUT of the same body: %.1f MB/s; ratio %.2f\n",
                mib, best_mpu / 1e6, best_put / 1e6, best_mpu / best_put);
}

// Uploads every step-th key from `from` up to but not including `to`. A failed upload is counted
// and the loop goes on.
boost::asio::awaitable<int> put_keys(client::S3Client c, std::size_t from, std::size_t to, std::size_t step) {
    int failed = 0;
    auto body = std::make_shared<const SegmentedBytes>(SegmentedBytes::from(Bytes::from_static("x")));
    for (std::size_t i = from; i < to; i += step) {
        // Six-digit padding gives names such as list/000042, so up to a million keys sort in
        // numeric order.
        auto op = *c.put_object("bucket", fmt::format("list/{:06}", i), body);
        auto r = co_await std::move(op).send();
        if (!r) ++failed;
    }
    co_return failed;
}

// Returns the number of keys and an error text, empty on success. If a page fails, the count
// covers the pages before it.
boost::asio::awaitable<std::pair<std::size_t, std::string>> list_keys(client::S3Client c) {
    auto op = *c.list_objects("bucket");
    op.prefix = "list/";
    op.recursive = true;
    auto stream = std::move(op).to_stream();
    std::size_t n = 0;
    while (auto page = co_await stream->next()) {
        if (!*page) co_return std::pair<std::size_t, std::string>(n, page->error().to_string());
        n += (*page)->contents.size();
    }
    co_return std::pair<std::size_t, std::string>(n, std::string());
}

// The same pages fetched by curl, one after another, following the continuation tokens.
std::size_t list_with_curl(const std::string& endpoint) {
    std::size_t keys = 0;
    std::string token;
    for (;;) {
        // At 1000 keys a page, the default 10000 keys take ten requests, each a new curl process.
        // The slash of the prefix is written as %2F.
        std::string url = endpoint + "/bucket?list-type=2&max-keys=1000&prefix=list%2F";
        // The token is opaque and may hold characters with a meaning in a query string, so it has
        // to be encoded before it goes back to the store.
        if (!token.empty()) url += "&continuation-token=" + utils::url_encode(token);
        // The quotes keep the shell from treating each & in the URL as the end of a command.
        std::string cmd = "curl -s -f '" + url + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return 0;
        std::string body;
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) body.append(buf, n);
        // Failure is reported as 0 keys, even after some pages succeeded. The caller can tell,
        // because it never lists with an expected count of 0.
        if (::pclose(p) != 0) return 0;
        // Counts opening tags without parsing the XML. The closing bracket in the pattern keeps
        // <KeyCount> from matching.
        for (std::size_t pos = 0; (pos = body.find("<Key>", pos)) != std::string::npos; ++pos) ++keys;
        auto t = body.find("<NextContinuationToken>");
        if (t == std::string::npos) return keys;
        // 23 is the length of the <NextContinuationToken> tag, so t now points at the token, which
        // runs to the next angle bracket.
        t += 23;
        token = body.substr(t, body.find('<', t) - t);
    }
}

void compare_listing() {
    const std::size_t count = env_size("ORVEK_BENCH_LIST_KEYS", 10000);
    if (count == 0) return;
    orvek_testing::TestStore store;
    boost::asio::io_context io;  // outlives the client's pooled connections
    auto c = store_client(store);
    {
        io.restart();
        std::vector<std::future<int>> fs;
        // Sixteen writers share the keys by remainder: with 10000 keys, writer 3 uploads 3, 19, 35
        // and so on up to 9987, 625 keys in all. If there are fewer than 16 keys, the surplus
        // writers finish without uploading.
        for (std::size_t w = 0; w < 16; ++w)
            fs.push_back(boost::asio::co_spawn(io, put_keys(c, w, count, 16), boost::asio::use_future));
        // One thread drives all the writers, whose requests overlap while they wait for the store.
        // run() returns when the last writer is done, so the futures below are ready.
        io.run();
        for (auto& f : fs)
            if (f.get() != 0) {
                std::fprintf(stderr, "listing comparison skipped: uploads failed\n");
                return;
            }
    }
    using Clock = std::chrono::steady_clock;
    double best_lib = 0, best_curl = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = Clock::now();
        auto [n, err] = orvek_testing::run(io, list_keys(c));
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The store was created for this comparison, so the prefix must hold exactly `count` keys;
        // any other number means an incomplete or repeated listing.
        if (!err.empty() || n != count) {
            std::fprintf(stderr, "library listing failed (%zu keys): %s\n", n, err.c_str());
            return;
        }
        best_lib = std::max(best_lib, static_cast<double>(count) / s);
        t0 = Clock::now();
        std::size_t m = list_with_curl(store.endpoint());
        s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (m != count) {
            std::fprintf(stderr, "curl listing failed (%zu keys)\n", m);
            return;
        }
        best_curl = std::max(best_curl, static_cast<double>(count) / s);
    }
    std::printf("listing of %zu keys: library %.0f keys/s, curl %.0f keys/s, ratio %.2f\n", count, best_lib, best_curl,
                best_lib / best_curl);
}

}  // namespace

int main(int argc, char** argv) {
    // Provides the built-in default before any TestStore is created. A value already in the
    // environment is kept.
    if (!std::getenv("ORVEK_SOURCE_DIR")) ::setenv("ORVEK_SOURCE_DIR", ORVEK_SOURCE_DIR_DEFAULT, 0);
    // The comparisons run before the benchmark library reads its flags, so a benchmark filter does
    // not skip them; only their environment variables do. A comparison that fails prints a message
    // and the next one still runs.
    compare_get_with_curl();
    compare_multipart_upload();
    compare_listing();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
