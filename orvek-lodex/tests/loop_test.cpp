// The request loop over a message socket standing in for /dev/fuse: one request per read,
// one reply per write.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "lodex/session.hpp"
#include "memfs.hpp"
#include "orvek_base/log.hpp"
#include "wire.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;
namespace lg = orvek_base::log;
using lodex_test::Wire;

struct Reply {
    abi::fuse_out_header header{};
    std::vector<std::uint8_t> payload;
};

Reply read_reply(int fd) {
    std::vector<std::uint8_t> buf(1 << 16);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    Reply r;
    if (n < static_cast<ssize_t>(sizeof r.header)) return r;
    std::memcpy(&r.header, buf.data(), sizeof r.header);
    r.payload.assign(buf.begin() + sizeof r.header, buf.begin() + n);
    return r;
}

TEST(Loop, ServesPastIllegalRequestsUntilTheChannelEnds) {
    auto logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Debug);
    lg::ScopedSubscriber scoped(logs);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    auto fs = std::make_unique<lodex_test::MemFs>();
    auto state = fs->state();
    auto se = lodex::session::Session::from_fd(std::move(fs), lodex::OwnedFd(sv[0]), lodex::session::SessionACL::All);

    std::vector<std::string> hooks;
    std::mutex mu;
    auto loop = std::async(std::launch::async, [&] {
        return se->process_requests([&] { std::lock_guard lk(mu); hooks.push_back("before"); },
                                    [&] { std::lock_guard lk(mu); hooks.push_back("after"); });
    });
    // The reply goes out before the "after" hook runs: wait (bounded) for the hooks.
    auto hooks_now = [&](std::size_t want) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lk(mu);
                if (hooks.size() >= want || std::chrono::steady_clock::now() > deadline) return hooks;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };

    abi::fuse_init_in init{};
    init.major = 7;
    init.minor = 40;
    auto w = std::move(Wire(abi::FUSE_INIT, 1).rec(init));
    ASSERT_EQ(::send(sv[1], w.bytes().data(), w.bytes().size(), 0), static_cast<ssize_t>(w.bytes().size()));
    auto r = read_reply(sv[1]);
    EXPECT_EQ(r.header.unique, 1u);
    EXPECT_EQ(r.header.len, 16u + sizeof(abi::fuse_init_out));

    auto g = std::move(Wire(abi::FUSE_GETATTR, 2).rec(abi::fuse_getattr_in{}));
    ::send(sv[1], g.bytes().data(), g.bytes().size(), 0);
    r = read_reply(sv[1]);
    EXPECT_EQ(r.header.unique, 2u);
    EXPECT_EQ(r.header.error, 0);
    EXPECT_EQ(r.payload.size(), sizeof(abi::fuse_attr_out));
    EXPECT_EQ(hooks_now(4), (std::vector<std::string>{"before", "after", "before", "after"}));

    // A forget passes the hooks by and is not answered.
    auto f = std::move(Wire(abi::FUSE_FORGET, 3, 1).rec(abi::fuse_forget_in{1}));
    ::send(sv[1], f.bytes().data(), f.bytes().size(), 0);
    auto s = std::move(Wire(abi::FUSE_STATFS, 4));
    ::send(sv[1], s.bytes().data(), s.bytes().size(), 0);
    r = read_reply(sv[1]);
    EXPECT_EQ(r.header.unique, 4u);
    EXPECT_EQ(state->forgets.load(), 1u);
    EXPECT_EQ(hooks_now(6).size(), 6u);

    // A 20-byte read is not a request, and a request shorter than its header says cannot be
    // read whole: both are logged, the second is answered EIO, and the loop goes on.
    ::send(sv[1], s.bytes().data(), 20, 0);
    auto longer = std::move(Wire(abi::FUSE_STATFS, 5));
    longer.len(100);
    ::send(sv[1], longer.bytes().data(), longer.bytes().size(), 0);
    r = read_reply(sv[1]);
    EXPECT_EQ(r.header.unique, 5u);
    EXPECT_EQ(r.header.error, -EIO);
    auto again = std::move(Wire(abi::FUSE_STATFS, 6));
    ::send(sv[1], again.bytes().data(), again.bytes().size(), 0);
    r = read_reply(sv[1]);
    EXPECT_EQ(r.header.unique, 6u);
    EXPECT_EQ(r.header.error, 0);
    auto err = logs->find("Short read of FUSE request header (20 < 40)", "lodex::session");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].level, lg::Level::Error);
    EXPECT_EQ(logs->find("Short read of FUSE request (40 < 100)", "lodex::session").size(), 1u);
    EXPECT_FALSE(logs->find("FUSE(  2) ino 0x0000000000000001 GETATTR", "lodex::request").empty());

    // The end of the channel ends the loop normally.
    ::shutdown(sv[1], SHUT_WR);
    ASSERT_EQ(loop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(loop.get().has_value());

    se.reset();
    EXPECT_EQ(state->destroys.load(), 1);
    ::close(sv[1]);
}

}  // namespace
