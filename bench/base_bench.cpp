// Checksum throughput and Bytes slicing cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "orvek_base/bytes.hpp"
#include "orvek_base/checksums.hpp"

namespace cs = orvek_base::checksums;

namespace {

// Fills the buffer with a fixed pattern, so runs are comparable. The bytes start 7, 138, 13, 144
// (2 * 131 + 7 = 269, cut to 13), and because 131 is odd each stretch of 256 bytes holds every
// byte value once.
std::vector<std::uint8_t> buffer(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return v;
}

// The buffer is made before the loop, so only f is timed. DoNotOptimize keeps the compiler from
// dropping a result nobody reads, and the rate counts input bytes.
template <typename F>
void run_checksum(benchmark::State& state, F f) {
    auto data = buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f(cs::ByteSpan(data)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32c(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::crc32c(d).value(); }); }
void BM_Crc32(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::crc32(d).value(); }); }
void BM_Crc64nvme(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::crc64nvme(d).value(); }); }
// One byte of the digest is enough to keep the whole computation in use.
void BM_Sha256(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::sha256(d)[0]; }); }
void BM_Sha1(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::sha1(d)[0]; }); }
void BM_Md5(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::md5(d)[0]; }); }
// The rate refers to the bytes encoded, not to the longer text produced.
void BM_Base64(benchmark::State& s) { run_checksum(s, [](cs::ByteSpan d) { return cs::base64_encode(d).size(); }); }

BENCHMARK(BM_Crc32c)->Arg(4096)->Arg(8 << 20);
BENCHMARK(BM_Crc32)->Arg(4096)->Arg(8 << 20);
BENCHMARK(BM_Crc64nvme)->Arg(4096)->Arg(8 << 20);
BENCHMARK(BM_Sha256)->Arg(4096)->Arg(8 << 20);
BENCHMARK(BM_Sha1)->Arg(8 << 20);
BENCHMARK(BM_Md5)->Arg(8 << 20);
BENCHMARK(BM_Base64)->Arg(4096)->Arg(1 << 20);

void BM_Crc32cCombine(benchmark::State& state) {
    // Arbitrary values will do: combining works on two checksums and a length, and reads no data.
    std::uint32_t a = 0x12345678, b = 0x9abcdef0;
    for (auto _ : state) benchmark::DoNotOptimize(cs::crc32c_combine(a, b, 8 << 20));
}
BENCHMARK(BM_Crc32cCombine);

// Slicing shares the buffer: cost is independent of the buffer size.
void BM_BytesSlice(benchmark::State& state) {
    auto bytes = orvek_base::Bytes::from_vector(buffer(static_cast<std::size_t>(state.range(0))));
    std::size_t half = bytes.size() / 2;
    for (auto _ : state) {
        auto s = bytes.slice(half / 2, half);
        benchmark::DoNotOptimize(s.data());
    }
}
// The two buffers differ in size by a factor of 16,384, so a copy hidden in slice would show at
// once.
BENCHMARK(BM_BytesSlice)->Arg(4096)->Arg(64 << 20);

void BM_BytesSplit(benchmark::State& state) {
    auto bytes = orvek_base::Bytes::from_vector(buffer(1 << 20));
    for (auto _ : state) {
        // Splitting consumes b from the front, so each iteration starts from a fresh handle and
        // leaves bytes whole for the next one.
        auto b = bytes;
        while (!b.empty()) benchmark::DoNotOptimize(b.split_to(std::min<std::size_t>(b.size(), 4096)).data());
    }
    // 1 MiB in pieces of 4096 bytes makes 256 splits per iteration.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_BytesSplit);

}  // namespace
