// Feeds arbitrary bytes to the request parser, its log text, dispatch and the replies, with
// the in-memory test filesystem behind them, so that the answers to malformed requests are
// fuzzed too. The input is a run of requests, each as long as its header says; the session
// has been through INIT first. Every answer must be one well-formed message the kernel would
// take, and every request that expects an answer gets exactly one, by the time the session
// has ended.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lodex/ll/fuse_abi.hpp"
#include "lodex/request.hpp"
#include "lodex/session.hpp"
#include "memfs.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;

[[noreturn]] void broken() { __builtin_trap(); }

class CheckingSender final : public lodex::reply::ReplySender {
public:
    int send(std::span<const iovec> slices) override {
        if (slices.empty() || slices[0].iov_len < sizeof(abi::fuse_out_header)) broken();
        std::size_t total = 0;
        for (const auto& s : slices) total += s.iov_len;
        abi::fuse_out_header h;
        std::memcpy(&h, slices[0].iov_base, sizeof h);
        if (h.len != total) broken();
        if (h.error > 0 || h.error < -511) broken();
        if (h.error != 0 && total != sizeof h) broken();
        ++answers;
        return 0;
    }
    std::expected<std::shared_ptr<lodex::passthrough::BackingId>, lodex::IoError> open_backing(int) override {
        return std::unexpected(lodex::IoError::os(EPERM));
    }
    std::size_t answers = 0;
};

// Copies one request into an 8-byte aligned buffer of exactly its size, so that a read past
// its end is caught.
std::vector<std::uint64_t> aligned_copy(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint64_t> buf((size + 7) / 8);
    std::memcpy(buf.data(), data, size);
    return buf;
}

// The answers one request expects.
std::size_t expected_answers(const lodex::Request& req) {
    auto op = req.request().header().opcode;
    if (op == abi::FUSE_FORGET || op == abi::FUSE_BATCH_FORGET) return 0;
    if (op == abi::FUSE_INTERRUPT && req.request().operation()) return 0;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto sender = std::make_shared<CheckingSender>();
    std::size_t expected = 0;
    {
        lodex_test::MemFsOptions options;
        options.test_hooks = false;
        options.max_file_size = 1 << 20;
        auto se = lodex::session::Session::from_fd(std::make_unique<lodex_test::MemFs>(options),
                                                    lodex::OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                                                    lodex::session::SessionACL::Owner);
        auto dispatch = [&](const std::uint8_t* bytes, std::size_t n) {
            auto buf = aligned_copy(bytes, n);
            auto req = lodex::Request::from_bytes(
                sender, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), n));
            if (!req) {
                (void)req.error().to_string();
                return;
            }
            (void)req->request().to_string();
            expected += expected_answers(*req);
            req->dispatch(*se);
        };

        abi::fuse_in_header h{};
        abi::fuse_init_in init{};
        h.len = sizeof h + sizeof init;
        h.opcode = abi::FUSE_INIT;
        h.unique = 1;
        init.major = 7;
        init.minor = 40;
        init.flags = ~0u;
        init.flags2 = ~0u;
        std::uint8_t first[sizeof h + sizeof init];
        std::memcpy(first, &h, sizeof h);
        std::memcpy(first + sizeof h, &init, sizeof init);
        dispatch(first, sizeof first);

        while (size >= sizeof h) {
            std::memcpy(&h, data, sizeof h);
            std::size_t n = h.len < sizeof h || h.len > size ? size : h.len;
            dispatch(data, n);
            data += n;
            size -= n;
        }
        // Ending the session interrupts the requests still waiting; the filesystem lets go of
        // every reply it kept.
    }
    if (sender->answers != expected) broken();
    return 0;
}
