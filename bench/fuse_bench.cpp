// Throughput of a real FUSE mount of the in-memory filesystem: 1 GiB written and read back
// sequentially, and 100,000 stat calls. Needs root and /dev/fuse.
//
// The reads run twice: buffered (through the kernel's readahead) and with O_DIRECT (the
// request size is the application's block, up to the negotiated maximum).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "mount_fixture.hpp"

namespace {

// A multiple of kBlock, so one pass is exactly 1024 full writes.
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr int kStats = 100'000;

// Global because the benchmark functions receive only their state. It is set in main before the
// benchmarks run and released there after the unmount.
std::unique_ptr<lodex_test::MountedMemFs> g_mount;

std::string file_path() { return g_mount->mnt() + "/big"; }

// Page-aligned memory, which O_DIRECT reads may require. Filling it at once makes the kernel back
// its pages before timing starts. If the allocation fails p stays null, which free accepts.
struct AlignedBuffer {
    void* p = nullptr;
    explicit AlignedBuffer(std::size_t n) {
        if (::posix_memalign(&p, 4096, n) != 0) p = nullptr;
        else std::memset(p, 0xa5, n);
    }
    ~AlignedBuffer() { std::free(p); }
};

// Each iteration truncates and rewrites the same file, and the last one leaves it in place at full
// size for the read and stat benchmarks.
void BM_SequentialWrite(benchmark::State& state) {
    AlignedBuffer buf(kBlock);
    for (auto _ : state) {
        int fd = ::open(file_path().c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return state.SkipWithError("open failed");
        for (std::size_t done = 0; done < kTotal; done += kBlock) {
            if (::write(fd, buf.p, kBlock) != static_cast<ssize_t>(kBlock)) return state.SkipWithError("write failed");
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void sequential_read(benchmark::State& state, int extra_flags) {
    AlignedBuffer buf(kBlock);
    for (auto _ : state) {
        // Opening without keep-cache drops the file's cached pages: every byte comes from FUSE.
        int fd = ::open(file_path().c_str(), O_RDONLY | O_CLOEXEC | extra_flags);
        if (fd < 0) return state.SkipWithError("open failed");
        std::size_t total = 0;
        // A read may return less than a block, so the loop goes on to end of file and the total is
        // checked afterwards. A file of the wrong size is reported as an error instead of giving a
        // false rate.
        while (true) {
            ssize_t n = ::read(fd, buf.p, kBlock);
            if (n < 0) return state.SkipWithError("read failed");
            if (n == 0) break;
            total += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (total != kTotal) return state.SkipWithError("short file");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
void BM_SequentialRead(benchmark::State& state) { sequential_read(state, 0); }
void BM_SequentialReadDirect(benchmark::State& state) { sequential_read(state, O_DIRECT); }

// Asks for one path again and again. The path string is built once outside the loop, so the time
// is that of the stat calls, and the items per second are calls per second.
void BM_Stat(benchmark::State& state) {
    std::string path = file_path();
    for (auto _ : state) {
        for (int i = 0; i < kStats; ++i) {
            struct stat st{};
            if (::stat(path.c_str(), &st) != 0) return state.SkipWithError("stat failed");
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kStats);
}

// The library runs these in the order they are registered, and the write has to come first because
// the other three use its file. Three fixed passes bound the run, as each transfer moves 1 GiB.
// Real time is needed since the caller mostly waits while other threads serve its requests.
BENCHMARK(BM_SequentialWrite)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialRead)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequentialReadDirect)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stat)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Checked before mounting, so a mistyped flag exits with nothing to unmount.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        lodex_test::MountSpec spec;
        spec.max_threads = 16;
        // No time-to-live: every stat reaches the filesystem.
        spec.fs.ttl = std::chrono::nanoseconds(0);
        spec.watchdog = std::chrono::seconds(3600);
        g_mount = std::make_unique<lodex_test::MountedMemFs>(spec);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuse_bench: cannot mount (root and /dev/fuse are needed): %s\n", e.what());
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ::umount(g_mount->mnt().c_str());
    // The order is unmount, wait for the session to end, then destroy the fixture. The benchmarks
    // have finished by now, so no descriptor of theirs should keep the mount busy.
    g_mount->wait_joined();
    g_mount.reset();
    return 0;
}
