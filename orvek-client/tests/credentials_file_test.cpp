// The credentials file: its format, and the provider's reloads driven by a manual clock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_client/credentials_file.hpp"

namespace credentials_file_test {

namespace fs = std::filesystem;
using namespace orvek_client::credentials_file;
using K = CredentialsFileError::Kind;

struct TempDir {
    fs::path dir;
    TempDir() {
        dir = fs::temp_directory_path() / ("orvek-creds-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::create_directories(dir);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static inline int n = 0;
};

void write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // Written beside and renamed over, as rotating agents do.
    const fs::path tmp = p.string() + ".tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    fs::permissions(tmp, mode);
    fs::rename(tmp, p);
}

TEST(CredentialsFile, Format) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    struct Case {
        std::string text;
        std::optional<K> error;
        std::string message_part;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {R"({"access_key_id":"AK","secret_access_key":"SK"})", {}, "", std::nullopt},
        {R"({"access_key_id":"AK","secret_access_key":"SK","session_token":""})", {}, "", std::nullopt},
        {R"({"access_key_id":"AK","secret_access_key":"SK","session_token":null,"expiration":null})", {}, "", std::nullopt},
        {R"({"access_key_id":"AK","secret_access_key":"SK","session_token":"T","comment":[1,{"x":2}]})", {}, "", "T"},
        {R"(["AK","SK","T"])", {}, "", "T"},
        {" {\"access_key_id\":\"AK\",\"secret_access_key\":\"SK\"}\n\t ", {}, "", std::nullopt},
        {R"({"access_key_id":"","secret_access_key":"SK"})", K::Empty, "has an empty access key or secret key", {}},
        {R"({"access_key_id":"AK"})", K::Parse, "secret_access_key", {}},
        {R"({"access_key_id":"AK","secret_access_key":"SK","access_key_id":"AK2"})", K::Parse, "duplicate field `access_key_id`", {}},
        {R"({"access_key_id":"AK","secret_access_key":7})", K::Parse, "expected a string", {}},
        {R"({"access_key_id":"AK","secret_access_key":"SK"} x)", K::Parse, "parsing credentials file", {}},
        {R"(["AK"])", K::Parse, "expected 2 to 4 elements", {}},
        // What `orvek credentials --json` prints, saved as the file; a field under both names
        // is given twice.
        {"{\n  \"accessKeyId\": \"AK\",\n  \"bucket\": \"b\",\n  \"secretAccessKey\": \"SK\",\n  \"sessionToken\": \"T\"\n}\n",
         {}, "", "T"},
        {R"({"accessKeyId":"AK","secret_access_key":"SK","sessionToken":null})", {}, "", std::nullopt},
        {R"({"accessKeyId":"AK"})", K::Parse, "missing field `secret_access_key`", {}},
        {R"({"access_key_id":"AK","secretAccessKey":"SK","accessKeyId":"AK2"})", K::Parse,
         "duplicate field `access_key_id`", {}},
        {R"({"accessKeyId":"AK","secretAccessKey":"SK","sessionToken":5})", K::Parse, "expected a string", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write(p, c.text);
        auto r = read(p);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error);
            EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
            EXPECT_NE(r.error().to_string().find(p.string()), std::string::npos);
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->creds.access_key, "AK");
        EXPECT_EQ(r->creds.secret_key, "SK");
        EXPECT_EQ(r->creds.session_token, c.token);
    }
    auto missing = read(t.dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), K::Io);
    EXPECT_TRUE(missing.error().to_string().starts_with("reading credentials file " + (t.dir / "absent.json").string() + ": "));
}

TEST(CredentialsFile, ParseErrorsNeverQuoteTheFile) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    write(p, R"({"access_key_id":"AK","secret_access_key":"very-secret-value)");
    auto r = read(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string().find("very-secret"), std::string::npos) << r.error().to_string();
}

TEST(CredentialsFile, Expiration) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    write(p, R"({"access_key_id":"AK","secret_access_key":"SK","expiration":"2001-02-03T04:05:06+01:00"})");
    auto past = read_credentials_file(p);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().to_string(), "credentials in " + p.string() + " expired at 2001-02-03T04:05:06+01:00");
    // The mount's provider does not look at it.
    EXPECT_TRUE(CredentialsFileProvider::make(p));

    write(p, R"({"access_key_id":"AK","secret_access_key":"SK","expiration":"soon"})");
    auto word = read_credentials_file(p);
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().kind(), K::InvalidExpiration);
    EXPECT_TRUE(word.error().to_string().starts_with("credentials file " + p.string() + " has an invalid expiration \"soon\": "));

    write(p, R"({"access_key_id":"AK","secret_access_key":"SK","expiration":"2200-01-01T00:00:00Z"})");
    EXPECT_TRUE(read_credentials_file(p));

    auto clock = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped(clock);
    write(p, "{\"access_key_id\":\"AK\",\"secret_access_key\":\"SK\",\"expiration\":\"" +
                 orvek_base::time_fmt::rfc3339(orvek_base::time_fmt::to_nanos(clock->wall_now()), 9) + "\"}");
    auto now = read_credentials_file(p);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error().kind(), K::Expired);
}

TEST(CredentialsFile, ProviderKeepsLastGoodAndReloadsAtMostEveryInterval) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    auto manual = std::make_shared<orvek_base::ManualClock>();
    auto& clock = *manual;
    orvek_base::ScopedClock scoped(manual);
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);

    write(p, R"({"access_key_id":"AK1","secret_access_key":"SK1"})");
    auto made = CredentialsFileProvider::make(p);
    ASSERT_TRUE(made);
    const CredentialsFileProvider copy = *made;  // copies share the state
    EXPECT_EQ(made->current().access_key, "AK1");

    write(p, R"({"access_key_id":"AK2","secret_access_key":"SK2"})");
    clock.advance(std::chrono::seconds(4));
    EXPECT_EQ(made->current().access_key, "AK1");  // not looked at yet
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(copy.fetch().access_key, "AK2");
    EXPECT_EQ(made->current().secret_key, "SK2");
    EXPECT_EQ(capture->find("reloaded rotated credentials").size(), 1u);

    // Half written, then gone: the last good ones stay, with a warning per look.
    write(p, R"({"access_key_id":"AK3","secret_acc)");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(made->current().access_key, "AK2");
    fs::remove(p);
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(made->current().access_key, "AK2");
    EXPECT_EQ(capture->find("keeping the previous credentials").size(), 2u);
    for (const auto& r : capture->records()) {
        EXPECT_EQ(r.message.find("SK"), std::string::npos) << r.message;
        for (const auto& [name, value] : r.fields) EXPECT_EQ(value.find("SK"), std::string::npos) << value;
    }

    // Restored as a new file: reloaded; the same content renamed over again is a reload too.
    write(p, R"({"access_key_id":"AK4","secret_access_key":"SK4"})");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(made->current().access_key, "AK4");
    write(p, R"({"access_key_id":"AK4","secret_access_key":"SK4"})");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(made->current().access_key, "AK4");
    clock.advance(std::chrono::seconds(5));
    EXPECT_EQ(made->current().access_key, "AK4");
    EXPECT_EQ(capture->find("reloaded rotated credentials").size(), 3u);
    EXPECT_EQ(made->debug_string().find("SK"), std::string::npos);
}

boost::asio::awaitable<void> ask(CredentialsFileProvider provider, std::string* access_key) {
    auto c = co_await provider.ensure_credentials();
    *access_key = c ? c->access_key : "error";
}

// Another request, then a timer of the same loop.
boost::asio::awaitable<void> ask_then_wait(CredentialsFileProvider provider, std::string* access_key,
                                           std::atomic<bool>* done) {
    co_await ask(provider, access_key);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
    *done = true;
}

// Answers a look hung on `fifo` (renamed over `p`) with `doc`, once the look has it open, and
// puts `doc` in `p` for later looks. Replacing `p` first could let a look that starts late read
// the plain file and leave the fifo without a reader for good.
void answer_look(const fs::path& fifo, const fs::path& p, const std::string& doc) {
    int fd = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(fd, 0) << "no look opened the file";
    write(p, doc);
    EXPECT_EQ(::write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
    ::close(fd);
}

// A look at the file runs off the requests' event loop and outside the provider's lock: a file
// system that does not answer (a FIFO with no writer, renamed over the file) holds only the
// request that looks, while the loop and other requests go on with the credentials in hand.
TEST(CredentialsFile, AHungLookHoldsNeitherTheLoopNorOtherRequests) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    write(p, R"({"access_key_id":"AK1","secret_access_key":"SK1"})");
    auto made = CredentialsFileProvider::with_recheck(p, std::chrono::nanoseconds(0));  // every request looks
    ASSERT_TRUE(made);
    const fs::path fifo = t.dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_hard_link(fifo, t.dir / "fifo-link");
    fs::rename(t.dir / "fifo-link", p);

    boost::asio::io_context io;  // one thread, as each loop of the client
    std::string first, second;
    std::atomic<bool> others_ran{false};
    boost::asio::co_spawn(io, ask(*made, &first), boost::asio::detached);  // this one looks
    boost::asio::co_spawn(io, ask_then_wait(*made, &second, &others_ran), boost::asio::detached);
    std::thread runner([&] { io.run(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!others_ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(others_ran) << "the loop waited for the look";
    EXPECT_EQ(second, "AK1");

    // The file answers: the look ends and the request that made it signs with what it read.
    answer_look(fifo, p, R"({"access_key_id":"AK2","secret_access_key":"SK2"})");
    runner.join();
    EXPECT_EQ(first, "AK2");
}

// A request on a thread that runs its own blocking work (a FUSE worker) neither looks at the
// file itself nor waits for the look: it goes on with the credentials in hand while the look
// runs on the provider's thread.
TEST(CredentialsFile, ARequestOnAWorkerNeitherLooksNorWaits) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    write(p, R"({"access_key_id":"AK1","secret_access_key":"SK1"})");
    auto made = CredentialsFileProvider::with_recheck(p, std::chrono::nanoseconds(0));
    ASSERT_TRUE(made);
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    const fs::path fifo = t.dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_hard_link(fifo, t.dir / "fifo-link");
    fs::rename(t.dir / "fifo-link", p);

    std::promise<std::string> answer;
    std::thread worker([&] {
        orvek_base::BlockingHere here;
        boost::asio::io_context io;
        std::string key;
        boost::asio::co_spawn(io, ask(*made, &key), boost::asio::detached);
        io.run();
        answer.set_value(key);
    });
    auto got = answer.get_future();
    const bool prompt = got.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(prompt) << "the worker waited for the look";

    // The file answers: the look, on the provider's thread, takes what it reads.
    answer_look(fifo, p, R"({"access_key_id":"AK2","secret_access_key":"SK2"})");
    worker.join();
    if (prompt) {
        EXPECT_EQ(got.get(), "AK1");
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (capture->find("reloaded rotated credentials").empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(capture->find("reloaded rotated credentials").empty());
}

TEST(CredentialsFile, FileReadableByOthersIsWarnedAbout) {
    TempDir t;
    const fs::path p = t.dir / "creds.json";
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber sub(capture);
    write(p, R"({"access_key_id":"AK","secret_access_key":"SK"})");
    ASSERT_TRUE(CredentialsFileProvider::make(p));
    EXPECT_EQ(capture->records().size(), 0u);
    write(p, R"({"access_key_id":"AK","secret_access_key":"SK"})",
          fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    ASSERT_TRUE(CredentialsFileProvider::make(p));
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_EQ(capture->records()[0].level, orvek_base::log::Level::Warn);
}

}  // namespace credentials_file_test
