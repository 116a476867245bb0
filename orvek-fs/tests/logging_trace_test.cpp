// The FUSE operation trace log, with synthetic events (the adapter that sends real requests'
// events does not exist yet).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "logging_support.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/time_fmt.hpp"
#include "logging/trace_access.hpp"
#include "orvek_fs/logging/trace_logger.hpp"

namespace lg = orvek_base::log;
namespace tl = orvek_fs::logging::trace_logger;
using namespace orvek_fs_test;

namespace {

// Gives 2 January of `year`, 03:04:05 UTC plus `nanos`. The result of `from_civil` is dereferenced
// unchecked, so the arguments must form a valid date.
std::chrono::sys_time<std::chrono::nanoseconds> at(std::int64_t year, std::uint32_t nanos) {
    return *orvek_base::time_fmt::from_civil({year, 1, 2, 3, 4, 5, nanos});
}

// Fills just the fields that every expected line below contains. The optional ones stay unset, so
// a test sees a key such as `fh` or `comm` only after setting it itself.
tl::TraceEvent event(std::string_view func, std::uint32_t nanos = 0) {
    tl::TraceEvent e;
    e.time = at(2024, nanos);
    e.funcname = func;
    e.req_id = 42;
    e.dur_us = 1234;
    e.parent_inode = 5;
    e.pid = 1234;
    return e;
}

TEST(TraceEvent, JsonLines) {
    struct Case {
        std::string what;
        tl::TraceEvent ev;
        std::string line;
    };
    auto read = event("read");
    read.fh = 3;
    read.comm = "cat";
    read.bytes = 4096;
    read.size = 4096;
    read.offset = 0;
    // Half a second in nanoseconds is expected as ".5", and 120'000'000 as ".12": trailing zeros
    // go, and a fraction of zero leaves out the point as well.
    auto named = event("lookup", 500'000'000);
    // A quote, a backslash, a newline and a control byte. Each has to come out escaped, since a
    // raw newline would split one event over two lines.
    named.name = "a\"b\\c\nd\x01";
    named.resolved_inode = 9;
    named.errno_value = -2;  // negative values stay negative
    named.offset = -1;
    named.flags = -32768;
    named.entries = 3;
    // Set but empty is not the same as unset: this prints `"comm":""`, while the "bare" event has
    // no such key.
    named.comm = "";
    // Lines are compared as whole strings, so the order of the keys counts too: `fh` and `flags`
    // come before `pid`, and `errno` is last.
    const std::vector<Case> cases = {
        {"bare", event("getattr"),
         R"({"time":"2024-01-02T03:04:05Z","funcname":"getattr","req_id":42,"dur_us":1234,"parent_inode":5,"pid":1234})"},
        {"fraction", event("statfs", 120'000'000),
         R"({"time":"2024-01-02T03:04:05.12Z","funcname":"statfs","req_id":42,"dur_us":1234,"parent_inode":5,"pid":1234})"},
        {"read", read,
         R"({"time":"2024-01-02T03:04:05Z","funcname":"read","req_id":42,"dur_us":1234,"parent_inode":5,"fh":3,"pid":1234,"comm":"cat","bytes":4096,"size":4096,"offset":0})"},
        {"every field", named,
         R"({"time":"2024-01-02T03:04:05.5Z","funcname":"lookup","req_id":42,"dur_us":1234,"parent_inode":5,"flags":-32768,"pid":1234,"comm":"","name":"a\"b\\c\nd\u0001","resolved_inode":9,"offset":-1,"entries":3,"errno":-2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto line = c.ev.to_jsonl();
        ASSERT_TRUE(line.has_value());
        // `to_jsonl` returns the line with its newline already attached.
        EXPECT_EQ(*line, c.line + "\n");
    }
}

TEST(TraceEvent, CommOfTheProcess) {
    auto self = tl::read_comm(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self.has_value());
    std::string expect = read_file("/proc/self/comm");
    // The kernel ends this file with a newline, which `read_comm` is expected to strip.
    expect.pop_back();
    EXPECT_EQ(*self, expect);
    // `make` is given a pid but no command name, so it has to look the name up itself.
    auto e = tl::TraceEvent::make("open", 1, static_cast<std::uint32_t>(::getpid()), 2, 3);
    EXPECT_EQ(e.comm, self);
    EXPECT_FALSE(e.fh.has_value());
    // This number lies above the highest pid Linux hands out, so it cannot belong to a running
    // process.
    EXPECT_FALSE(tl::read_comm(0x7fffffff).has_value());  // no such process: no comm key
}

TEST(FileTraceLogger, NewFileIsPrivateAndOldContentGoes) {
    TempDir dir;
    auto path = dir / "trace.jsonl";
    // With an empty umask the 0600 checked below must come from the mode the logger asks for, not
    // from bits the environment masks off. The umask belongs to the whole process, hence the
    // restore afterwards.
    auto old_umask = ::umask(0);
    {
        auto logger = tl::FileTraceLogger::create(path);
        ASSERT_TRUE(logger.has_value());
        struct stat st {};
        ::stat(path.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ((*logger)->debug_string(), "FileTraceLogger");
        (*logger)->record(event("read"));
    }
    ::umask(old_umask);
    // The logger went out of scope above, and its destruction writes what is queued, so the file
    // can be read without waiting.
    EXPECT_EQ(count_of(read_file(path), "\n"), 1u);
    {
        auto logger = tl::FileTraceLogger::create(path);  // the next mount starts empty
        ASSERT_TRUE(logger.has_value());
    }
    EXPECT_EQ(read_file(path), "");
}

// The trace file is never opened (or emptied) through a symbolic link.
TEST(FileTraceLogger, SymbolicLinkIsRefusedAndItsTargetKept) {
    TempDir dir;
    std::ofstream(dir / "victim") << "precious";
    std::filesystem::create_symlink(dir / "victim", dir / "trace.jsonl");
    auto logger = tl::FileTraceLogger::create(dir / "trace.jsonl");
    ASSERT_FALSE(logger.has_value());
    // The message names the path and then the cause. Only the part up to the cause is compared, as
    // the rest is the system's wording.
    EXPECT_TRUE(orvek_base::chain_string(*logger.error()).starts_with("failed to create trace log: " +
                                                                      (dir / "trace.jsonl").string() + ": "));
    EXPECT_EQ(read_file(dir / "victim"), "precious");
    // A missing parent directory is an error too; `create` does not make it.
    EXPECT_FALSE(tl::FileTraceLogger::create(dir / "missing/trace.jsonl").has_value());
}

// A slow disk: the writer stays in its first write until released; the queue fills behind it.
TEST(FileTraceLogger, FullQueueDropsAndCountsWithoutBlocking) {
    TempDir dir;
    auto logger = tl::FileTraceLogger::create(dir / "trace.jsonl");
    ASSERT_TRUE(logger.has_value());
    // Shared between this thread and the hook on the writer thread. The hook refers to these
    // locals, so the logger must be gone before they are.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    // Only the first write blocks: once `released` is true, later calls pass straight through the
    // wait.
    tl::detail::TraceLoggerAccess::set_before_write(**logger, [&] {
        std::unique_lock lk(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lk, [&] { return released; });
    });
    (*logger)->record(event("read"));
    {
        // The first event must have left the queue before it is filled. Otherwise it could still
        // take a slot, and the loop below would already lose one event.
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return entered; });
    }
    for (std::size_t i = 0; i < tl::FileTraceLogger::kQueueCapacity; ++i) (*logger)->record(event("write"));
    EXPECT_EQ((*logger)->dropped(), 0u);
    (*logger)->record(event("write"));
    (*logger)->record(event("write"));
    // Reaching this line shows that `record` does not wait for room: only this thread can release
    // the writer, so a blocking call would hang here.
    EXPECT_EQ((*logger)->dropped(), 2u);
    {
        std::lock_guard lk(mu);
        released = true;
        cv.notify_all();
    }
    logger->reset();  // every queued event is written before the drop returns
    auto text = read_file(dir / "trace.jsonl");
    // The extra line is the "read" event the writer held while the queue filled.
    EXPECT_EQ(count_of(text, "\n"), tl::FileTraceLogger::kQueueCapacity + 1);
    EXPECT_EQ(count_of(text, "\"funcname\":\"write\""), tl::FileTraceLogger::kQueueCapacity);
}

// A full disk: the file takes nothing. What waits for it stays within the write buffer, the
// events that find it full are dropped and counted, and once the disk has room the lines
// held go out whole.
TEST(FileTraceLogger, FullDiskKeepsTheWaitingBytesBoundedAndCountsWhatIsDropped) {
    TempDir dir;
    const auto small = dir / "small";
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    // Destroyed after the logger and before `dir`, as locals go in reverse order: the mount is
    // detached before the directory tree is removed.
    struct Unmount {
        std::filesystem::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    auto quiet = std::make_shared<lg::CaptureSubscriber>();
    lg::ScopedSubscriber scoped(quiet);
    auto logger = tl::FileTraceLogger::create(small / "trace.jsonl");
    ASSERT_TRUE(logger.has_value());
    {
        const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        // The trace file already exists, so filling the mount makes its writes fail, not its
        // creation.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    const std::size_t line = event("read").to_jsonl()->size();
    // Whole lines that fit in 8 KiB. This event takes 104 bytes with its newline, so 8192 / 104
    // gives 78 lines, and 2000 - 78 = 1922 events must be dropped.
    const std::size_t held = 8 * 1024 / line;
    constexpr std::size_t kEvents = 2000;
    for (std::size_t i = 0; i < kEvents; ++i) (*logger)->record(event("read"));
    // The count grows while the writer thread works through the events, so it is polled.
    EXPECT_TRUE(eventually([&] { return (*logger)->dropped() == kEvents - held; })) << (*logger)->dropped();

    // Frees the space again, so the lines held and this last event can be written before `reset`
    // returns.
    std::filesystem::remove(small / "filler");
    (*logger)->record(event("write"));
    logger->reset();
    const auto text = read_file(small / "trace.jsonl");
    EXPECT_EQ(count_of(text, "\n"), held + 1);
    EXPECT_EQ(count_of(text, "\"funcname\":\"write\""), 1u);
    std::size_t at = 0;
    // Parses each line by itself, from `at` up to the next newline; a line cut short by a failed
    // write would not be valid JSON.
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_TRUE(nlohmann::json::accept(text.substr(at, end - at))) << text.substr(at, end - at);
}

}  // namespace
