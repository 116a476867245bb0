// Sequential writes of 1 GiB through the upload path (a staged upload request) to the
// in-memory object client, without delay: 1 MiB writes into the staging file with the running
// CRC32C, the streamed multipart upload fed as the file grows, then the close-time completion.
//
//   bench_upload [dir]     the staging directory (default: the system's temporary directory)
//
// Reports the throughput of the whole (writes and completion), how many bytes had gone up in
// parts before the completion began (the overlap of upload and writes), and the stored
// object's size and part count.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "orvek_base/runtime.hpp"
#include "orvek_fs/upload/uploader.hpp"
#include "orvek_testing/fake_object_client.hpp"

namespace {

namespace asio = boost::asio;
using orvek_testing::FakeObjectClient;
using orvek_testing::FakeOperation;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr std::size_t kWriteSize = kMiB;
constexpr std::size_t kPartSize = 8 * kMiB;

struct Outcome {
    std::string error;
    double write_seconds = 0;
    double total_seconds = 0;
    std::uint64_t streamed_before_close = 0;
};

asio::awaitable<Outcome> write_all(orvek_fs::upload::Uploader* uploader, std::shared_ptr<FakeObjectClient> client,
                                   std::filesystem::path dir, const std::vector<std::uint8_t>* block) {
    Outcome out;
    const auto start = std::chrono::steady_clock::now();
    auto request = co_await uploader->start_staged_upload_empty(client->default_bucket(), "big", dir);
    if (!request) {
        out.error = request.error().debug_string();
        co_return out;
    }
    for (std::uint64_t off = 0; off < kSize; off += kWriteSize) {
        auto n = co_await (*request)->write(off, *block);
        if (!n) {
            out.error = n.error().debug_string();
            co_return out;
        }
    }
    out.write_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& r : client->requests_of(FakeOperation::StreamExtend))
        out.streamed_before_close = std::max<std::uint64_t>(out.streamed_before_close, std::stoull(*r.param("durable_size")));
    auto done = co_await (*request)->complete();
    if (!done || !*done) {
        out.error = done ? "nothing uploaded" : done.error().debug_string();
        co_return out;
    }
    out.total_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    co_return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path base = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    const auto dir = base / fmt::format("orvek-upload-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);

    orvek_testing::FakeObjectClientConfig config;
    config.write_part_size = kPartSize;
    config.read_part_size = kPartSize;
    auto client = FakeObjectClient::make(config);
    orvek_base::EventLoopGroup group("upload-bench", 1, 4);
    orvek_fs::upload::UploaderConfig uploader_config;
    uploader_config.with_default_checksum_algorithm(orvek_client::object_client::ChecksumAlgorithm::crc32c())
        .with_io(orvek_fs::upload::StagingIo{group.blocking_executor(), nullptr});
    orvek_fs::upload::Uploader uploader(client, uploader_config);

    std::vector<std::uint8_t> block(kWriteSize);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + 7);

    auto outcome = orvek_base::block_on(group.executor(), write_all(&uploader, client, dir, &block));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!outcome.error.empty()) {
        std::fprintf(stderr, "upload failed: %s\n", outcome.error.c_str());
        return 1;
    }
    auto object = client->object("big");
    if (!object || object->data.size() != kSize) {
        std::fprintf(stderr, "the stored object is not 1 GiB\n");
        return 1;
    }
    const double gb = static_cast<double>(kSize) / 1e9;
    fmt::print("1 GiB in 1 MiB sequential writes, {} MiB parts, CRC32C on\n", kPartSize / kMiB);
    fmt::print("  writes:            {:.3f} s ({:.2f} GB/s)\n", outcome.write_seconds, gb / outcome.write_seconds);
    fmt::print("  writes + complete: {:.3f} s ({:.2f} GB/s)\n", outcome.total_seconds, gb / outcome.total_seconds);
    fmt::print("  streamed before the close: {} MiB of {} MiB; stored in {} parts; whole-file re-uploads: {}\n",
               outcome.streamed_before_close / kMiB, kSize / kMiB, object->parts_count.value_or(1),
               client->count(FakeOperation::PutObjectFromFile));
    group.shutdown();
    return 0;
}
