// Dispatch of parsed requests: the access rule, INIT negotiation, the lifecycle refusals and
// the rule that every request but a forget gets exactly one answer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <stop_token>

#include "lodex/filesystem.hpp"
#include "lodex/session.hpp"
#include "orvek_base/log.hpp"
#include "wire.hpp"

namespace {

namespace abi = lodex::ll::fuse_abi;
namespace lg = orvek_base::log;
using lodex::session::Session;
using lodex::session::SessionACL;
using lodex_test::CaptureSender;
using lodex_test::Wire;

// What the filesystem saw. It belongs to the fixture and not to the filesystem, so tests can still
// read it after the session has destroyed the filesystem.
struct Seen {
    int destroys = 0;
    std::vector<std::uint64_t> forgets;
    std::vector<std::string> calls;
    std::optional<lodex::KernelConfig> config;
};

// Records the calls it gets and gives fixed answers, so a test can tell from the error number how
// far a request came. Operations it does not override go to the defaults of the base class.
class RecordingFs : public lodex::Filesystem {
public:
    explicit RecordingFs(Seen& seen) : seen_(seen) {}
    // Runs inside init before the configuration is copied to Seen, so the copy includes what the
    // hook changed. It may also throw, to stand for a broken init.
    std::function<void(lodex::KernelConfig&)> on_init;
    // Zero accepts the INIT; another value is returned as the filesystem's refusal.
    int init_errno = 0;

    std::expected<void, int> init(const lodex::Request&, lodex::KernelConfig& c) override {
        if (on_init) on_init(c);
        seen_.config = c;
        if (init_errno) return std::unexpected(init_errno);
        return {};
    }
    void destroy() override { seen_.destroys++; }
    void forget(const lodex::Request&, std::uint64_t ino, std::uint64_t) override { seen_.forgets.push_back(ino); }
    // Finds nothing, ever. An ENOENT in the tests therefore proves that the lookup got past the
    // access and lifecycle checks, which answer EACCES and EIO.
    void lookup(const lodex::Request&, std::uint64_t, std::string_view name, lodex::ReplyEntry r) override {
        seen_.calls.push_back("lookup " + std::string(name));
        r.error(ENOENT);
    }
    void read(const lodex::Request&, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t, std::int32_t,
              std::optional<std::uint64_t>, lodex::ReplyData r) override {
        seen_.calls.push_back("read");
        r.data(std::string_view("data"));
    }
    void release(const lodex::Request&, std::uint64_t, std::uint64_t, std::int32_t, std::optional<std::uint64_t>, bool,
                 lodex::ReplyEmpty r) override {
        seen_.calls.push_back("release");
        r.ok();
    }
    void flush(const lodex::Request&, std::uint64_t, std::uint64_t, std::uint64_t, lodex::ReplyEmpty r) override {
        seen_.calls.push_back("flush");
        r.ok();
    }
    void setlk(const lodex::Request&, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
               std::int32_t, std::uint32_t, bool, bool sleep, lodex::ReplyEmpty r) override {
        seen_.calls.push_back("setlk");
        // A waiting lock keeps its reply and returns.
        if (sleep) {
            kept.push_back(std::move(r));
            return;
        }
        r.ok();
    }
    // Answers with whatever error number the test sets.
    int getattr_errno = ENOENT;
    void getattr(const lodex::Request&, std::uint64_t, std::optional<std::uint64_t>, lodex::ReplyAttr r) override {
        r.error(getattr_errno);
    }
    void statfs(const lodex::Request&, std::uint64_t, lodex::ReplyStatfs) override {
        // The reply is never used here, so the answer the test expects has to come from the
        // library and not from this method.
        throw std::runtime_error("statfs broke");
    }
    // Replies of waiting locks in order of arrival. They live until the filesystem is destroyed,
    // that is, until the session ends.
    std::vector<lodex::ReplyEmpty> kept;

private:
    Seen& seen_;
};

// An INIT body with a read-ahead of 128 KiB; the flags default to a kernel that offers no
// capabilities.
abi::fuse_init_in init_in(std::uint32_t major, std::uint32_t minor, std::uint32_t flags = 0, std::uint32_t flags2 = 0) {
    abi::fuse_init_in in{};
    in.major = major;
    in.minor = minor;
    in.max_readahead = 128 * 1024;
    in.flags = flags;
    in.flags2 = flags2;
    return in;
}

// Feeds hand-built request bytes straight into parsing and dispatch, with no mount and no reading
// loop, and captures the answers in memory. Members are destroyed in reverse order, so the session
// goes before the Seen that its filesystem refers to.
struct DispatchTest : ::testing::Test {
    Seen seen;
    // Borrowed from the session, so it must not be used after se has been reset; make_session
    // points it at the new filesystem.
    RecordingFs* fs = nullptr;
    std::unique_ptr<Session> se;
    std::shared_ptr<CaptureSender> sender = std::make_shared<CaptureSender>();
    std::shared_ptr<lg::CaptureSubscriber> logs = std::make_shared<lg::CaptureSubscriber>();
    lg::ScopedSubscriber scoped{logs};

    // Can be called again in a test to replace the session from SetUp. The old session then ends,
    // which runs its filesystem's destroy and adds to seen.destroys.
    void make_session(SessionACL acl, uid_t owner = 0) {
        auto f = std::make_unique<RecordingFs>(seen);
        fs = f.get();
        // A pipe end serves as the channel's descriptor. Nothing is read from it or written to it
        // here, since requests are parsed from memory and answers go to the capturing sender.
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ::close(p[1]);
        // The session's owner is the effective user at creation.
        ASSERT_EQ(::seteuid(owner), 0);
        // The constructor reads the effective uid, hence the switch before and the return to 0
        // after. Both need the test to run as root.
        se = Session::from_fd(std::move(f), lodex::OwnedFd(p[0]), acl);
        ASSERT_EQ(::seteuid(0), 0);
    }
    void SetUp() override { make_session(SessionACL::All); }

    // Returns just the answers to this request: older ones are cleared first, and dispatch runs on
    // the calling thread, so whatever the handler answers at once is there on return.
    std::vector<CaptureSender::Message> send(const Wire& w) {
        sender->clear();
        auto req = lodex::Request::from_bytes(sender, w.bytes());
        EXPECT_TRUE(req);
        req->dispatch(*se);
        return sender->messages();
    }
    int error_of(const Wire& w) {
        auto m = send(w);
        EXPECT_EQ(m.size(), 1u);
        // Errors travel negated, so -13 on the wire comes back as 13, EACCES. With no answer the
        // result is 1, which matches none of the errors expected in these tests, so the comparison
        // fails too instead of reading a missing message.
        return m.empty() ? 1 : -m[0].header().error;
    }
    // Completes the handshake, which most tests need first: until an INIT succeeds, other
    // operations are refused with EIO.
    abi::fuse_init_out init(abi::fuse_init_in in = init_in(7, 40)) {
        auto m = send(std::move(Wire(abi::FUSE_INIT).rec(in)));
        EXPECT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].header().error, 0);
        return m[0].as<abi::fuse_init_out>();
    }
};

// A request with id 3 on node 1, sent by the given uid. The Wire is moved into the result before
// the temporary it was built in ends.
Wire lookup(std::uint32_t uid = 0) { return std::move(Wire(abi::FUSE_LOOKUP, 3, 1, uid).name("x")); }

TEST_F(DispatchTest, OwnerRule) {
    make_session(SessionACL::Owner, 1000);
    init();
    EXPECT_EQ(error_of(lookup(1001)), EACCES);
    // The refusal came before the filesystem was called.
    EXPECT_TRUE(seen.calls.empty());
    // Operations on files the caller already holds open are admitted: it may have changed its
    // uid since it opened them.
    EXPECT_EQ(send(std::move(Wire(abi::FUSE_READ, 4, 2, 1001).rec(abi::fuse_read_in{}))).at(0).header().error, 0);
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_RELEASE, 5, 2, 1001).rec(abi::fuse_release_in{}))), 0);
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_FLUSH, 7, 2, 1001).rec(abi::fuse_flush_in{}))), 0);
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_SETLK, 8, 2, 1001).rec(abi::fuse_lk_in{}))), 0);
    // An interrupt from another user is let through and gets no answer; request 8 was answered
    // above, so nothing is left to interrupt.
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_INTERRUPT, 9, 0, 1001).rec(abi::fuse_interrupt_in{8}))).empty());
    // The admitted operations really reached the filesystem; an answer with error 0 alone would
    // not show that.
    EXPECT_EQ(seen.calls, (std::vector<std::string>{"read", "release", "flush", "setlk"}));
    // Same node and caller as the read above, but getattr is not one of the operations admitted
    // for a foreign uid.
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_GETATTR, 10, 2, 1001).rec(abi::fuse_getattr_in{}))), EACCES);
    EXPECT_EQ(error_of(lookup(1000)), ENOENT);
    // INIT is admitted from anyone.
    auto m = send(std::move(Wire(abi::FUSE_INIT, 6, 0, 1001).rec(init_in(7, 40))));
    EXPECT_EQ(m.at(0).header().error, 0);
}

TEST_F(DispatchTest, RootAndOwnerRule) {
    make_session(SessionACL::RootAndOwner, 1000);
    init();
    // ENOENT comes from the filesystem, so root is admitted beside the owner, while uid 1001 is
    // stopped with EACCES.
    EXPECT_EQ(error_of(lookup(0)), ENOENT);
    EXPECT_EQ(error_of(lookup(1000)), ENOENT);
    EXPECT_EQ(error_of(lookup(1001)), EACCES);
}

TEST_F(DispatchTest, InitVersions) {
    struct Case {
        std::uint32_t major, minor;
        int error;
    };
    // 7.6 is the oldest version accepted and 7.5 just misses it. For 6.99 the major version
    // decides, whatever the minor. A newer major such as 8.0 is answered, not refused. The cases
    // share a session, so a repeated INIT has to work as well.
    for (auto c : {Case{7, 5, EPROTO}, Case{6, 99, EPROTO}, Case{7, 6, 0}, Case{8, 0, 0}}) {
        auto m = send(std::move(Wire(abi::FUSE_INIT).rec(init_in(c.major, c.minor))));
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(-m[0].header().error, c.error) << c.major << "." << c.minor;
        if (c.error == 0) {
            auto out = m[0].as<abi::fuse_init_out>();
            // The answer names the library's own version, 7.40, even to a kernel that announced
            // 7.6 or 8.0, while the session remembers what the kernel announced.
            EXPECT_EQ(out.major, 7u);
            EXPECT_EQ(out.minor, 40u);
            EXPECT_EQ(se->proto_major.load(), c.major);
        }
    }
    EXPECT_FALSE(logs->find("Unsupported FUSE ABI version 7.5", "lodex::request").empty());
}

TEST_F(DispatchTest, InitAnswer) {
    auto out = init(init_in(7, 40, 0x400021));
    // The library asks for 0x3a1 and MAX_PAGES, and the kernel offered 0x400021. The bits common
    // to both are 0x400021; the answer adds bit 30, INIT_EXT, which gives 0x40400021.
    EXPECT_EQ(out.flags, 0x40400021u);
    EXPECT_EQ(out.flags2, 0u);
    EXPECT_EQ(out.max_write, 16u * 1024 * 1024);
    EXPECT_EQ(out.max_readahead, 128u * 1024);
    // 16 MiB of max_write in pages of 4096 bytes makes 4096 pages.
    EXPECT_EQ(out.max_pages, 4096u);
    EXPECT_EQ(out.max_background, 16u);
    // Three quarters of max_background, 16 * 3 / 4 = 12, as long as no threshold is set.
    EXPECT_EQ(out.congestion_threshold, 12u);
    EXPECT_EQ(out.time_gran, 1u);
    // The configuration keeps the full wish, including bits 0x380 that this kernel did not offer;
    // they are dropped only in the answer.
    EXPECT_EQ(seen.config->requested(), 0x3a1u | abi::init_flags::MAX_PAGES);

    // Capabilities above bit 31 come and go through flags2.
    fs->on_init = [](lodex::KernelConfig& c) {
        EXPECT_TRUE(c.add_capabilities(abi::init_flags::PASSTHROUGH));
        // Not offered in this INIT, so the call fails and returns the bits that could not be had.
        EXPECT_EQ(c.add_capabilities(abi::init_flags::SECURITY_CTX).error(), abi::init_flags::SECURITY_CTX);
        // A setter returns the previous value, here the default of 16.
        EXPECT_EQ(*c.set_max_background(128), 16u);
        // Zero is refused and changes nothing: the answer below still carries 128.
        EXPECT_FALSE(c.set_max_background(0));
        c.set_max_stack_depth(1);
    };
    // PASSTHROUGH is bit 37, so it is offered as bit 37 - 32 = 5 of flags2, and INIT_EXT tells the
    // library that flags2 is valid.
    out = init(init_in(7, 40, abi::init_flags::INIT_EXT, 1u << 5));
    EXPECT_EQ(out.flags2, 1u << 5);
    EXPECT_EQ(out.max_background, 128u);
    // The default threshold follows the new max_background: 128 * 3 / 4 = 96.
    EXPECT_EQ(out.congestion_threshold, 96u);
    EXPECT_EQ(out.max_stack_depth, 1u);

    fs->on_init = [](lodex::KernelConfig& c) {
        (void)c.set_max_background(128);
        // Returns the former value, 96, derived from the 128 set just before. The 200 is above
        // max_background, so the answer below is capped at 128.
        EXPECT_EQ(*c.set_congestion_threshold(200), 96u);
    };
    EXPECT_EQ(init().congestion_threshold, 128u);
    EXPECT_NE(logs->find("INIT response: ABI 7.40, flags 0x").size(), 0u);
}

TEST_F(DispatchTest, InitFromOlderKernels) {
    // Before 7.36 the kernel sends the 16-byte record, without flags2.
    abi::fuse_init_in_compat old{7, 31, 128 * 1024, 0x400021 | static_cast<std::uint32_t>(abi::init_flags::INIT_EXT)};
    auto m = send(std::move(Wire(abi::FUSE_INIT).rec(old)));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].header().error, 0);
    // Only the request is short: from 7.23 on the kernel expects the full answer record.
    EXPECT_EQ(m[0].payload().size(), sizeof(abi::fuse_init_out));
    EXPECT_EQ(m[0].as<abi::fuse_init_out>().flags, 0x40400021u);
    EXPECT_EQ(se->proto_minor.load(), 31u);
    // Before 7.23 the answer itself is the short form.
    old.minor = 22;
    m = send(std::move(Wire(abi::FUSE_INIT).rec(old)));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].payload().size(), abi::FUSE_COMPAT_22_INIT_OUT_SIZE);
    // Fewer bytes than even the short record: refused as malformed.
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_INIT).raw("12345678"))), EINVAL);
}

TEST_F(DispatchTest, CapabilitiesTheParserCannotTakeAreNeverGranted) {
    // SETXATTR_EXT lengthens the SETXATTR record, SECURITY_CTX and CREATE_SUPP_GROUP append
    // extensions: requests this library would misread.
    std::uint64_t unparsed =
        abi::init_flags::SETXATTR_EXT | abi::init_flags::SECURITY_CTX | abi::init_flags::CREATE_SUPP_GROUP;
    fs->on_init = [&](lodex::KernelConfig& c) {
        // Asks for all that the kernel offers, including the three the library cannot parse. The
        // call must fail and name at least those three.
        auto r = c.add_capabilities(c.capabilities());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error() & unparsed, unparsed);
        // The refused call does not spoil the configuration; a supported capability can still be
        // added after it.
        EXPECT_TRUE(c.add_capabilities(abi::init_flags::POSIX_LOCKS));
    };
    auto all = ~std::uint64_t{0};
    // All low 32 bits are offered, but in the high word only those of the unparsed capabilities,
    // shifted down to their place in flags2.
    auto out = init(init_in(7, 40, static_cast<std::uint32_t>(all), static_cast<std::uint32_t>(unparsed >> 32)));
    // Puts the two words together again, so that bit 0 of flags2 is checked as bit 32.
    std::uint64_t answered = out.flags | (std::uint64_t{out.flags2} << 32);
    EXPECT_EQ(answered & unparsed, 0u);
    EXPECT_NE(answered & abi::init_flags::POSIX_LOCKS, 0u);
}

TEST_F(DispatchTest, MalformedDataOfAKnownOpcodeIsNeverEnosys) {
    init();
    // ENOSYS would tell the kernel never to send the opcode again.
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_ACCESS).raw("abc"))), EINVAL);
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_LOOKUP).raw("no terminator"))), EINVAL);
    // The header alone, without the getattr body that must follow it.
    EXPECT_EQ(error_of(Wire(abi::FUSE_GETATTR)), EINVAL);
    // For an opcode the library does not know, ENOSYS is the right answer.
    EXPECT_EQ(error_of(Wire(99)), ENOSYS);
}

TEST_F(DispatchTest, ErrorNumbersTheKernelWouldRefuseGoOutAsEio) {
    init();
    // A negated errno, the first number above the range, one far above it and -1: the usual ways
    // for a handler to get the number wrong.
    for (int bad : {-ENOENT, 512, 100000, -1}) {
        fs->getattr_errno = bad;
        EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_GETATTR, 20).rec(abi::fuse_getattr_in{}))), EIO) << bad;
    }
    // One log entry for each of the four bad numbers.
    EXPECT_EQ(logs->find("outside 1..511", "lodex::reply").size(), 4u);
    // The upper end of the range still goes out unchanged.
    fs->getattr_errno = 511;
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_GETATTR, 20).rec(abi::fuse_getattr_in{}))), 511);

    // A reply the kernel refuses is answered once more, with EIO.
    sender->fail_with(EINVAL);
    auto m = send(std::move(Wire(abi::FUSE_READ, 21).rec(abi::fuse_read_in{})));
    ASSERT_EQ(m.size(), 2u);
    // The refused first reply: a header of 16 bytes and the 4 bytes of "data".
    EXPECT_EQ(m[0].header().len, 16u + 4);
    EXPECT_EQ(m[1].header().error, -EIO);
    // The second answer carries the same id, since the kernel is still waiting for request 21.
    EXPECT_EQ(m[1].header().unique, 21u);
    // The EIO itself is not retried, and a request the kernel no longer knows is left alone.
    sender->fail_with(ENOENT);
    EXPECT_EQ(send(std::move(Wire(abi::FUSE_READ, 22).rec(abi::fuse_read_in{}))).size(), 1u);
}

TEST_F(DispatchTest, AnExceptionInTheFilesystemAnswersEio) {
    init();
    EXPECT_EQ(error_of(Wire(abi::FUSE_STATFS, 30)), EIO);
    auto errors = logs->find("statfs broke", "lodex::request");
    // Logged once, with the text of the exception, and at error level.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, lg::Level::Error);
    // And the session goes on.
    EXPECT_EQ(error_of(lookup()), ENOENT);
    // The same must hold for an exception out of init, which is handled before the session counts
    // as initialised.
    fs->on_init = [](lodex::KernelConfig&) { throw std::runtime_error("init broke"); };
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_INIT).rec(init_in(7, 40)))), EIO);
}

TEST_F(DispatchTest, InterruptReachesAKeptReply) {
    init();
    abi::fuse_lk_in lk{};
    // A waiting lock: the handler returns, keeping its reply.
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_SETLKW, 40, 2).rec(lk))).empty());
    ASSERT_EQ(fs->kept.size(), 1u);
    auto token = fs->kept[0].interrupt_token();
    // The token is tied to a live request, so a stop can still arrive, but none has been asked for
    // yet.
    ASSERT_TRUE(token.stop_possible());
    EXPECT_FALSE(token.stop_requested());
    std::atomic<int> seen_on{0};
    // A stop callback runs on the thread that requests the stop, here inside the dispatch of the
    // INTERRUPT below. The error is therefore sent before send() returns, and the captured message
    // can be checked without waiting.
    std::stop_callback cb(token, [&] {
        seen_on = 1;
        fs->kept[0].error(EINTR);
    });
    // INTERRUPT is never answered itself; the waiting request answers EINTR.
    auto m = send(std::move(Wire(abi::FUSE_INTERRUPT, 41 | abi::FUSE_INT_REQ_BIT, 0).rec(abi::fuse_interrupt_in{40})));
    ASSERT_EQ(m.size(), 1u);
    // The answer belongs to the lock request 40, not to the interrupt that caused it.
    EXPECT_EQ(m[0].header().unique, 40u);
    EXPECT_EQ(m[0].header().error, -EINTR);
    EXPECT_EQ(seen_on.load(), 1);

    // An interrupt read before the handler asked for its token is kept for it.
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_INTERRUPT, 43 | abi::FUSE_INT_REQ_BIT, 0).rec(abi::fuse_interrupt_in{42}))).empty());
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_SETLKW, 42, 2).rec(lk))).empty());
    // Stopped from the start: the interrupt for 42 was dispatched before request 42 itself.
    EXPECT_TRUE(fs->kept[1].interrupt_token().stop_requested());
    // Interrupts of requests already answered change nothing.
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_INTERRUPT, 45 | abi::FUSE_INT_REQ_BIT, 0).rec(abi::fuse_interrupt_in{40}))).empty());

    // Requests still waiting when the session ends are interrupted.
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_SETLKW, 46, 2).rec(lk))).empty());
    // This copy of the token outlives the kept reply, which is destroyed with the filesystem. The
    // callback only sets a flag, because there is nobody left to answer.
    auto last = fs->kept[2].interrupt_token();
    std::atomic<bool> stopped{false};
    std::stop_callback on_end(last, [&] { stopped = true; });
    // The session's destructor interrupts the waiting requests before it destroys the filesystem,
    // so the callback has run when reset() returns.
    se.reset();
    EXPECT_TRUE(stopped.load());
}

TEST_F(DispatchTest, Lifecycle) {
    // The session is fresh, with no INIT so far, so the operation is refused before the filesystem
    // is asked.
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_GETATTR, 9).rec(abi::fuse_getattr_in{}))), EIO);
    EXPECT_EQ(logs->find("Ignoring FUSE operation before init: FUSE(  9) ino 0x0000000000000001 GETATTR").size(), 1u);

    // A failing init leaves the session uninitialised.
    fs->init_errno = EIO;
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_INIT).rec(init_in(7, 40)))), EIO);
    EXPECT_EQ(error_of(lookup()), EIO);
    EXPECT_EQ(logs->find("Ignoring FUSE operation before init: FUSE(  3) ino 0x0000000000000001 LOOKUP name \"x\"").size(), 1u);
    fs->init_errno = 0;
    // A refused INIT is not final: a later one may still succeed.
    init();

    EXPECT_EQ(error_of(Wire(abi::FUSE_DESTROY)), 0);
    // A repeated DESTROY is answered with success too, but the filesystem's destroy is not called
    // again, as the count below shows.
    EXPECT_EQ(error_of(Wire(abi::FUSE_DESTROY)), 0);
    EXPECT_EQ(seen.destroys, 1);
    EXPECT_EQ(error_of(lookup()), EIO);
    // One entry, from the lookup: the second DESTROY is not logged as an operation after destroy.
    EXPECT_EQ(logs->find("Ignoring FUSE operation after destroy: ").size(), 1u);
    se.reset();
    // The destructor finds the session already destroyed and does not call the filesystem a second
    // time.
    EXPECT_EQ(seen.destroys, 1);
}

TEST_F(DispatchTest, SessionEndRunsDestroyOnce) {
    init();
    // No DESTROY was received, so the destructor has to make the call.
    se.reset();
    EXPECT_EQ(seen.destroys, 1);
}

TEST_F(DispatchTest, ForgetsAreNeverAnswered) {
    init();
    // The count must match the records that follow, three here.
    abi::fuse_batch_forget_in bf{3, 0};
    auto m = send(std::move(Wire(abi::FUSE_BATCH_FORGET)
                                .rec(bf)
                                .rec(abi::fuse_forget_one{4, 1})
                                .rec(abi::fuse_forget_one{5, 1})
                                .rec(abi::fuse_forget_one{6, 2})));
    EXPECT_TRUE(m.empty());
    // The filesystem overrides only the single forget, so the batch arrives there record by
    // record, in order.
    EXPECT_EQ(seen.forgets, (std::vector<std::uint64_t>{4, 5, 6}));
    EXPECT_TRUE(send(std::move(Wire(abi::FUSE_FORGET, 2, 8).rec(abi::fuse_forget_in{1}))).empty());
    // A single forget names its node in the request header, 8 here, while a batch carries the
    // nodes in its records.
    EXPECT_EQ(seen.forgets.back(), 8u);
}

TEST_F(DispatchTest, UnsupportedOperations) {
    init();
    EXPECT_EQ(error_of(Wire(abi::FUSE_NOTIFY_REPLY)), ENOSYS);
    EXPECT_EQ(error_of(std::move(Wire(abi::CUSE_INIT).rec(abi::fuse_init_in{}))), ENOSYS);
    EXPECT_EQ(error_of(Wire(99)), ENOSYS);
    // The body holds file handle 3, poll handle 4, flags 0 and events 1; the log line below prints
    // events before flags.
    EXPECT_EQ(error_of(std::move(Wire(abi::FUSE_POLL).rec(abi::fuse_poll_in{3, 4, 0, 1}))), ENOSYS);
    EXPECT_EQ(logs->find("[Not Implemented] poll(ino: 1, fh: 3, ph: 4, events: 1, flags: 0)", "lodex").size(), 1u);
}

// Every kind of request, well formed, through the default filesystem methods.
std::vector<Wire> one_of_each() {
    std::vector<Wire> all;
    // Appends a request on node 1 whose id is its position plus 100, so ids are unique and an
    // answer can be traced to its request. The returned reference is good only until the next add,
    // which may move the vector's elements.
    auto add = [&](std::uint32_t op, auto... recs) -> Wire& {
        all.emplace_back(op, all.size() + 100, 1);
        (all.back().rec(recs), ...);
        return all.back();
    };
    add(abi::FUSE_LOOKUP).name("a");
    add(abi::FUSE_FORGET, abi::fuse_forget_in{1});
    add(abi::FUSE_GETATTR, abi::fuse_getattr_in{});
    add(abi::FUSE_SETATTR, abi::fuse_setattr_in{});
    add(abi::FUSE_READLINK);
    add(abi::FUSE_SYMLINK).name("l").name("t");
    add(abi::FUSE_MKNOD, abi::fuse_mknod_in{}).name("n");
    add(abi::FUSE_MKDIR, abi::fuse_mkdir_in{}).name("d");
    add(abi::FUSE_UNLINK).name("u");
    add(abi::FUSE_RMDIR).name("r");
    add(abi::FUSE_RENAME, abi::fuse_rename_in{1}).name("a").name("b");
    add(abi::FUSE_LINK, abi::fuse_link_in{2}).name("l");
    add(abi::FUSE_OPEN, abi::fuse_open_in{});
    add(abi::FUSE_READ, abi::fuse_read_in{});
    abi::fuse_write_in w{};
    // Must equal the length of the data that follows, or the request would not be well formed. The
    // same goes for the 2 in SETXATTR and its value "vv".
    w.size = 3;
    add(abi::FUSE_WRITE, w).raw("abc");
    add(abi::FUSE_STATFS);
    add(abi::FUSE_RELEASE, abi::fuse_release_in{});
    add(abi::FUSE_FSYNC, abi::fuse_fsync_in{});
    add(abi::FUSE_SETXATTR, abi::fuse_setxattr_in{2, 0}).name("user.a").raw("vv");
    add(abi::FUSE_GETXATTR, abi::fuse_getxattr_in{}).name("user.a");
    add(abi::FUSE_LISTXATTR, abi::fuse_getxattr_in{});
    add(abi::FUSE_REMOVEXATTR).name("user.a");
    add(abi::FUSE_FLUSH, abi::fuse_flush_in{});
    // Its place matters: in a session without an earlier INIT, what stands above is refused and
    // what stands below is served. SETLKW is below, so its reply is kept in both rounds instead of
    // being refused with an answer.
    add(abi::FUSE_INIT, init_in(7, 40));
    add(abi::FUSE_OPENDIR, abi::fuse_open_in{});
    add(abi::FUSE_READDIR, abi::fuse_read_in{});
    add(abi::FUSE_RELEASEDIR, abi::fuse_release_in{});
    add(abi::FUSE_FSYNCDIR, abi::fuse_fsync_in{});
    add(abi::FUSE_GETLK, abi::fuse_lk_in{});
    add(abi::FUSE_SETLK, abi::fuse_lk_in{});
    add(abi::FUSE_SETLKW, abi::fuse_lk_in{});
    add(abi::FUSE_ACCESS, abi::fuse_access_in{});
    add(abi::FUSE_CREATE, abi::fuse_create_in{}).name("c");
    add(abi::FUSE_INTERRUPT, abi::fuse_interrupt_in{});
    add(abi::FUSE_BMAP, abi::fuse_bmap_in{});
    add(abi::FUSE_IOCTL, abi::fuse_ioctl_in{});
    add(abi::FUSE_POLL, abi::fuse_poll_in{});
    add(abi::FUSE_NOTIFY_REPLY);
    add(abi::FUSE_BATCH_FORGET, abi::fuse_batch_forget_in{1, 0}, abi::fuse_forget_one{1, 1});
    add(abi::FUSE_FALLOCATE, abi::fuse_fallocate_in{});
    add(abi::FUSE_READDIRPLUS, abi::fuse_read_in{});
    add(abi::FUSE_RENAME2, abi::fuse_rename2_in{}).name("a").name("b");
    add(abi::FUSE_LSEEK, abi::fuse_lseek_in{});
    add(abi::FUSE_COPY_FILE_RANGE, abi::fuse_copy_file_range_in{});
    add(abi::CUSE_INIT, abi::fuse_init_in{});
    // Last, because after it the session refuses further operations.
    add(abi::FUSE_DESTROY);
    return all;
}

TEST_F(DispatchTest, ExactlyOneAnswerPerRequest) {
    logs = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);  // keep it quiet
    lg::ScopedSubscriber quiet{logs};
    auto all = one_of_each();
    // Makes a change to the list show up here, so that an opcode is not dropped from the check
    // unnoticed.
    ASSERT_EQ(all.size(), 46u);
    // Twice: from a fresh session (refused until the INIT in the list), and after INIT.
    for (int round = 0; round < 2; ++round) {
        // A new session per round, since the DESTROY at the end of the list has finished the
        // previous one.
        make_session(SessionACL::All);
        if (round == 1) init();
        for (const auto& w : all) {
            // Parsed separately first: a badly built request would also get exactly one answer,
            // EINVAL, and the count below would not reveal it.
            auto parsed = lodex::ll::request::AnyRequest::try_from(w.bytes())->operation();
            ASSERT_TRUE(parsed) << w.header().opcode;
            auto op = w.header().opcode;
            // Forgets are never answered, nor is an interrupt (its request answers); a
            // waiting lock answers when the lock is granted.
            bool unanswered = op == abi::FUSE_FORGET || op == abi::FUSE_BATCH_FORGET ||
                              op == abi::FUSE_INTERRUPT || op == abi::FUSE_SETLKW;
            auto m = send(w);
            EXPECT_EQ(m.size(), unanswered ? 0u : 1u) << "opcode " << op << " round " << round;
            // The answer must carry the id of its request, as the kernel matches them by it.
            for (const auto& msg : m) EXPECT_EQ(msg.header().unique, w.header().unique);
        }
    }
}

}  // namespace
