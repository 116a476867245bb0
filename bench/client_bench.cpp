// The S3-backed object client against the project's test store, side by side in one run with
// curl on the same store:
// - a parallel ranged GET of an object (up to eight parts of one read part in flight) against
//   curl fetching the same object (goal: at least 0.95 of curl's rate);
// - a multipart upload of a file (parts read from the file, sixteen in flight) against one
//   curl PUT of the same file signed with --aws-sigv4 (goal: at least 0.9 of curl's rate).
// ORVEK_BENCH_CLIENT_MIB sets the size (default 1024), ORVEK_BENCH_ROUNDS the rounds (default
// 3) and ORVEK_BENCH_READ_PART_MIB the read part size (default 16); each side's best round
// counts. One streamed GET of the whole object through the client is shown beside them, which
// tells the client's own cost from the store's cost per request.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "orvek_client/zelto_client/zelto_client.hpp"
#include "orvek_testing/test_store.hpp"

namespace {

namespace oc = orvek_client::object_client;
namespace zc = orvek_client::zelto_client;
using orvek_testing::TestStore;
using Clock = std::chrono::steady_clock;

std::size_t env_size(const char* name, std::size_t dflt) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : dflt;
}

// Runs a task on the client's own run time, as the filesystem's tasks run on a multi-thread one.
template <typename T>
T on_client(const zc::ZeltoClient& c, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(c.runtime().handle(), std::move(task), boost::asio::use_future).get();
}

boost::asio::awaitable<std::string> read_range(zc::ZeltoClient c, std::string key, std::uint64_t size, bool ranged) {
    oc::GetObjectParams p;
    if (ranged) p.with_range(0, size);
    auto got = co_await c.get_object("bucket", key, p);
    if (!got) co_return "get_object: " + got.error().debug_string();
    std::uint64_t n = 0;
    while (auto item = co_await (*got)->next()) {
        if (!*item) co_return "read: " + item->error().debug_string();
        n += (**item).data.size();
    }
    if (n != size) co_return "read " + std::to_string(n) + " bytes";
    co_return std::string();
}

boost::asio::awaitable<std::string> upload_file(zc::ZeltoClient c, std::string key, orvek_base::SharedFile file,
                                                std::uint64_t size) {
    auto r = co_await c.put_object_from_file("bucket", key, {}, std::move(file), size);
    co_return r ? std::string() : r.error().debug_string();
}

double timed(const std::function<bool()>& f) {
    auto t0 = Clock::now();
    if (!f()) return 0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string curl(const TestStore& store, const std::string& args) {
    return std::string("curl -s -f --aws-sigv4 aws:amz:us-east-1:s3 --user ") + TestStore::ACCESS_KEY + ":" +
           TestStore::SECRET_KEY + " " + args + " " + store.endpoint() + "/bucket/";
}

void report(const char* what, std::size_t mib, double ours, double theirs, double goal) {
    double ratio = theirs > 0 ? ours / theirs : 0;
    std::printf("%s of %zu MiB: client %.1f MB/s, curl %.1f MB/s, ratio %.2f (goal >= %.2f): %s\n", what, mib,
                ours / 1e6, theirs / 1e6, ratio, goal, ratio >= goal ? "met" : "NOT met");
}

}  // namespace

int main() {
    if (!std::getenv("ORVEK_SOURCE_DIR")) ::setenv("ORVEK_SOURCE_DIR", ORVEK_SOURCE_DIR_DEFAULT, 0);
    const std::size_t mib = env_size("ORVEK_BENCH_CLIENT_MIB", 1024);
    const int rounds = static_cast<int>(env_size("ORVEK_BENCH_ROUNDS", 3));
    const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
    if (std::system("curl --version >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "curl is not installed; nothing to compare with\n");
        return 1;
    }

    TestStore store;
    zc::S3ClientConfig cfg;
    cfg.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(store.endpoint());
    cfg.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
    cfg.read_part_size = env_size("ORVEK_BENCH_READ_PART_MIB", 16) << 20;
    auto made = zc::ZeltoClient::make(std::move(cfg));
    if (!made) {
        std::fprintf(stderr, "client: %s\n", made.error().to_string().c_str());
        return 1;
    }
    zc::ZeltoClient client = std::move(*made);

    // The file to upload, written once.
    auto path = std::filesystem::temp_directory_path() / ("orvek-client-bench-" + std::to_string(::getpid()));
    {
        auto f = orvek_base::File::open(path, O_CREAT | O_TRUNC | O_RDWR, 0600);
        if (!f) return 1;
        std::string block(8u << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + (i >> 13));
        for (std::uint64_t off = 0; off < size; off += block.size()) {
            auto n = std::min<std::uint64_t>(block.size(), size - off);
            if (!f->write_all_at(orvek_base::as_bytes(std::string_view(block).substr(0, n)), off)) return 1;
        }
    }
    auto file = std::make_shared<orvek_base::File>(std::move(*orvek_base::File::open(path, O_RDONLY)));

    double best_upload = 0, best_curl_put = 0, best_get = 0, best_curl_get = 0, best_single = 0;
    for (int round = 0; round < rounds; ++round) {
        std::string error;
        double s = timed([&] {
            error = on_client(client, upload_file(client, "bench/client", file, size));
            return error.empty();
        });
        if (!error.empty()) std::fprintf(stderr, "upload failed: %s\n", error.c_str());
        if (s > 0) best_upload = std::max(best_upload, size / s);
        s = timed([&] {
            auto cmd = curl(store, "-o /dev/null -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + path.string()) +
                       "bench/curl";
            return std::system(cmd.c_str()) == 0;
        });
        if (s > 0) best_curl_put = std::max(best_curl_put, size / s);

        s = timed([&] {
            error = on_client(client, read_range(client, "bench/client", size, true));
            return error.empty();
        });
        if (!error.empty()) std::fprintf(stderr, "GET failed: %s\n", error.c_str());
        if (s > 0) best_get = std::max(best_get, size / s);
        s = timed([&] { return on_client(client, read_range(client, "bench/client", size, false)).empty(); });
        if (s > 0) best_single = std::max(best_single, size / s);
        s = timed([&] { return std::system((curl(store, "-o /dev/null") + "bench/client").c_str()) == 0; });
        if (s > 0) best_curl_get = std::max(best_curl_get, size / s);
    }
    std::filesystem::remove(path);
    report("parallel ranged GET", mib, best_get, best_curl_get, 0.95);
    std::printf("for reference: one streamed GET of the whole object through the client %.1f MB/s (read part %zu MiB)\n",
                best_single / 1e6, client.read_part_size() >> 20);
    report("multipart upload from a file", mib, best_upload, best_curl_put, 0.9);
    return 0;
}
