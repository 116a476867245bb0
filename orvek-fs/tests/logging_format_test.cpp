// Filters, the verbosity cycle and the record forms of the log file, standard output and syslog.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/envfilter.hpp"
#include "logging/format.hpp"
#include "logging/layer.hpp"
#include "logging/syslog.hpp"
#include "logging_support.hpp"
#include "orvek_base/time_fmt.hpp"

namespace lg = orvek_base::log;
namespace ef = orvek_fs::logging::envfilter;
namespace sl = orvek_fs::logging::syslog;
using namespace orvek_fs_test;
using orvek_fs::logging::thread_id_text;
using orvek_fs::logging::thread_number;

namespace {

// One row of the grammar table. When valid is false the loop stops after the parse, so shown and
// checks are left blank.
struct FilterCase {
    std::string text;
    bool valid;
    std::string shown;  // text form when valid
    // Level and target to ask about, then the answer expected from enabled().
    std::vector<std::tuple<lg::Level, std::string, bool>> checks;
};

TEST(LogFilter, DirectiveGrammar) {
    using L = lg::Level;
    // In the first row "orvek" covers orvek::run but neither orvek_fs::fuse nor orvekx: a target
    // matches whole path segments, not bare text prefixes. Those two fall back to the bare "warn",
    // so Info is refused. The metrics=off directive also beats that "warn", even for Error and for
    // targets below it. Later rows show that levels may be numbers (3 is info) and that a target
    // without a level means trace.
    const std::vector<FilterCase> cases = {
        {"warn,orvek=info,orvek_fs::metrics=off", true, "warn,orvek=info,orvek_fs::metrics=off",
         {{L::Info, "orvek", true}, {L::Info, "orvek::run", true}, {L::Debug, "orvek", false},
          {L::Info, "orvek_fs::fuse", false}, {L::Warn, "orvek_fs::fuse", true}, {L::Error, "orvek_fs::metrics", false},
          {L::Error, "orvek_fs::metrics::tracing_span", false}, {L::Info, "orvekx", false}}},
        {"debug", true, "debug", {{L::Debug, "anything", true}, {L::Trace, "anything", false}}},
        {"off", true, "off", {{L::Error, "orvek", false}}},
        {"DEBUG,orvek_fs=3", true, "debug,orvek_fs=info",
         {{L::Info, "orvek_fs::fuse", true}, {L::Debug, "orvek_fs::fuse", false}, {L::Debug, "zelto", true}}},
        {"orvek_fs::fuse", true, "orvek_fs::fuse=trace", {{L::Trace, "orvek_fs::fuse", true}, {L::Error, "orvek", false}}},
        {"debug,,info", true, "debug,info", {{L::Info, "x", true}, {L::Debug, "x", false}}},  // the later bare level wins
        {"debug,orvek=verbose", false, "", {}},
        {" debug", false, "", {}},
        {"orvek[span]=debug", false, "", {}},
        {"=debug", false, "", {}},
        {"", true, "", {{L::Error, "orvek", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = ef::Filter::parse(c.text);
        ASSERT_EQ(f.has_value(), c.valid);
        // A rejected text leaves no filter to question, so the row ends here.
        if (!f) continue;
        EXPECT_EQ(f->to_string(), c.shown);
        for (const auto& [level, target, want] : c.checks) EXPECT_EQ(f->enabled(level, target), want) << target;
    }
    EXPECT_EQ(ef::Filter::parse("off")->max_level(), lg::Level::Off);
    // max_level() is the most verbose level that some directive lets through: Info here, although
    // targets outside orvek stop at Warn.
    EXPECT_EQ(ef::Filter::parse("warn,orvek=info")->max_level(), lg::Level::Info);
}

TEST(LogFilter, OrvekLogReplacesTheDefaultOnlyWhenValid) {
    const std::string dflt = "warn,orvek=info";
    // nullopt means the variable is unset, which is a different case from a variable set to blank
    // text.
    struct Case {
        std::optional<std::string> env;
        std::string want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "warn,orvek=info"},
        {"", "warn,orvek=info"},
        {"   ", "warn,orvek=info"},
        {"debug,orvek=nope", "warn,orvek=info"},  // ignored whole, silently
        {"\xff", "warn,orvek=info"},               // not UTF-8
        {"debug,,info", "debug,info"},
        {"off", "off"},
        {"trace", "trace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.value_or("<unset>"));
        ScopedEnv env("ORVEK_LOG", c.env);
        // Standard error is captured to show that a bad ORVEK_LOG is dropped without a word,
        // unlike bad directives in the default text.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ef::env_filter_or(dflt).to_string(), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(LogFilter, BadDefaultDirectivesAreDroppedWithOneLineEach) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    testing::internal::CaptureStderr();
    // Only the bad directive is lost here and its neighbours stay, whereas one bad directive in
    // ORVEK_LOG discards the whole value.
    auto f = ef::env_filter_or("warn,orvek=loud,orvek_fs=debug");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ignoring `orvek=loud`: invalid level `loud`\n");
    EXPECT_EQ(f.to_string(), "warn,orvek_fs=debug");
}

TEST(LogFilter, VerbosityCycleSteps) {
    ScopedEnv env("ORVEK_LOG", std::nullopt);
    // The cycle has three positions: the configured filter, then debug, then trace. The first is
    // worked out again each time it comes round, which is how a changed ORVEK_LOG takes effect.
    auto [filter, handle] = ef::toggleable(
        {ef::make_default_filter("warn,orvek=info"), ef::make_filter(lg::Level::Debug), ef::make_filter(lg::Level::Trace)});
    EXPECT_EQ(filter->current().to_string(), "warn,orvek=info");
    // One call of next(), with the filter text and the most verbose level expected after it.
    struct Step {
        std::optional<std::string> orvek_log;  // set before the step
        std::string shown;
        lg::Level most_verbose;
    };
    const std::vector<Step> steps = {
        {std::nullopt, "debug", lg::Level::Debug},
        {std::nullopt, "trace", lg::Level::Trace},
        {"error", "error", lg::Level::Error},  // back at the configured position: ORVEK_LOG read again
        {std::nullopt, "debug", lg::Level::Debug},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Must be set before next(), since the configured position reads ORVEK_LOG at the moment
        // it is reached.
        ScopedEnv step_env("ORVEK_LOG", steps[i].orvek_log);
        auto r = handle.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, steps[i].shown);
        EXPECT_EQ(filter->current().to_string(), steps[i].shown);
        // max_level() has to move together with the filter: left at Trace after the step to
        // "error", it would no longer describe what is let through.
        EXPECT_EQ(filter->max_level(), steps[i].most_verbose);
    }
    // With the subscriber gone the step fails, and the position still moves on.
    auto idx = handle.index();
    // The handle does not keep the filter alive, so dropping this pointer is enough to make next()
    // fail.
    filter.reset();
    auto r = handle.next();
    EXPECT_FALSE(r.has_value());
    // The modulus is the number of filters passed to toggleable above.
    EXPECT_EQ(handle.index(), (idx + 1) % 3);
}

// ---- Record forms -------------------------------------------------------------------------

class LinesOut : public orvek_fs::logging::LineWriter {
public:
    // The vector is borrowed. The layer owns this writer, so the vector must outlive the layer;
    // the tests declare it first for that reason.
    explicit LinesOut(std::vector<std::string>* lines) : lines_(lines) {}
    // The text is copied because the view need not stay valid after the call.
    void write_line(std::string_view line) override { lines_->emplace_back(line); }

private:
    std::vector<std::string>* lines_;
};

// 2024-12-05T01:34:06.000123Z
std::chrono::system_clock::time_point fixed_time() {
    // The last field counts nanoseconds: 123'000 ns is 123 µs, printed as .000123.
    orvek_base::time_fmt::Civil c{2024, 12, 5, 1, 34, 6, 123'000};
    // The cast brings the result to the tick size of system_clock, which is what an Event carries.
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*orvek_base::time_fmt::from_civil(c));
}

// No subscriber is at work in these tests, so the layer is told of the new span by hand. This has
// to come before a field is recorded on the span or an event is logged inside it, because both
// build on what the layer noted here.
std::shared_ptr<lg::SpanData> make_span(std::string name, std::vector<lg::Field> fields,
                                        std::shared_ptr<lg::SpanData> parent, orvek_fs::logging::Layer& layer) {
    auto s = std::make_shared<lg::SpanData>(lg::Level::Warn, "orvek_fs::fuse", std::move(name), std::move(fields),
                                            std::move(parent));
    layer.on_span_new(*s);
    return s;
}

TEST(LogRecordForms, LogFileLine) {
    std::vector<std::string> lines;
    orvek_fs::logging::FmtLayer layer(std::make_unique<LinesOut>(&lines), false);
    auto read = make_span("read", {{"req", 17}, {"ino", 42}}, nullptr, layer);
    // A field declared Empty prints nothing, so the span appears as a bare "inner" without braces
    // until a value is recorded.
    auto inner = make_span("inner", {{"name", lg::Empty{}}}, read, layer);
    // Each field tests one rule of the text form: strings are quoted, whole floating-point values
    // keep their ".0", and the log.target field is left out of the line.
    std::vector<lg::Field> fields{{"size", 3}, {"name", "a b"}, {"ok", true}, {"ratio", 2.0}, {"log.target", "x"}};
    // The event takes a raw pointer to the span, so inner must stay alive until on_event returns.
    lg::Event ev{lg::Level::Warn, "orvek_fs::fuse", "short read", fields, inner.get(), fixed_time()};
    layer.on_event(ev);
    // The record names the thread that logs it. on_event runs on this thread, so its own id is the
    // one to expect.
    auto tid = thread_id_text(thread_number());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2024-12-05T01:34:06.000123Z  WARN " + tid +
                            " read{req=17 ino=42}:inner: orvek_fs::fuse: short read size=3 name=\"a b\" ok=true "
                            "ratio=2.0\n");
    // A recorded field is appended to the span's text; recorded twice, both pairs stay.
    layer.on_span_record(*inner, lg::Field("name", "f.txt"));
    layer.on_span_record(*inner, lg::Field("name", "g.txt"));
    // Without a span the line goes straight from the thread id to the target. Levels are padded on
    // the left to five characters, hence the two spaces before INFO and the single one before
    // TRACE.
    lg::Event plain{lg::Level::Info, "orvek", "hello", {}, nullptr, fixed_time()};
    std::vector<lg::Field> none;
    lg::Event nested{lg::Level::Trace, "t", "m", none, inner.get(), fixed_time()};
    layer.on_event(plain);
    layer.on_event(nested);
    EXPECT_EQ(lines[1], "2024-12-05T01:34:06.000123Z  INFO " + tid + " orvek: hello\n");
    EXPECT_EQ(lines[2], "2024-12-05T01:34:06.000123Z TRACE " + tid +
                            " read{req=17 ino=42}:inner{name=\"f.txt\" name=\"g.txt\"}: t: m\n");
}

TEST(LogRecordForms, StandardOutputWithColourKeepsTheText) {
    std::vector<std::string> lines;
    orvek_fs::logging::FmtLayer layer(std::make_unique<LinesOut>(&lines), true);
    std::vector<lg::Field> fields{{"size", 3}};
    lg::Event ev{lg::Level::Error, "orvek", "bad", fields, nullptr, fixed_time()};
    layer.on_event(ev);
    ASSERT_EQ(lines.size(), 1u);
    std::string stripped;
    // Takes the colour sequences out by skipping from each escape character to the "m" that closes
    // it.
    for (std::size_t i = 0; i < lines[0].size(); ++i) {
        if (lines[0][i] == '\x1b') {
            while (i < lines[0].size() && lines[0][i] != 'm') ++i;
            // i now stands on the closing "m", and the ++i of the outer loop steps past it.
            continue;
        }
        stripped.push_back(lines[0][i]);
    }
    // Without this check the test would also pass if no colour were written at all.
    EXPECT_NE(lines[0], stripped);
    EXPECT_EQ(stripped, "2024-12-05T01:34:06.000123Z ERROR " + thread_id_text(thread_number()) + " orvek: bad size=3\n");
}

TEST(LogRecordForms, OutsideTextNeverStartsAForgedLine) {
    std::vector<std::string> lines;
    orvek_fs::logging::FmtLayer file(std::make_unique<LinesOut>(&lines), false);
    // Holds a newline, a carriage return, an escape, a bell and U+0085, the last as its two UTF-8
    // bytes. The literal is split before "end" because a hex escape takes in every hex digit that
    // follows, and "e" is one.
    const std::string evil = "key\n2024-12-05T01:34:06.000000Z ERROR forged\r\x1b[2J\x07\xc2\x85" "end";
    // The same text goes in by three routes: a quoted string value, a Display value and, below,
    // the message.
    std::vector<lg::Field> fields{{"key", evil}, {"shown", lg::Display{evil}}};
    const std::string message = "lookup of " + evil;
    lg::Event ev{lg::Level::Warn, "orvek_fs::fuse", message, fields, nullptr, fixed_time()};
    file.on_event(ev);
    ASSERT_EQ(lines.size(), 1u);
    // The one newline left is the line's own ending.
    EXPECT_EQ(count_of(lines[0], "\n"), 1u);
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    // Control characters become visible escapes and the rest of the text stays as it was, so
    // nothing is lost to the reader.
    EXPECT_NE(lines[0].find("lookup of key\\n2024-12-05T01:34:06.000000Z ERROR forged\\r\\x1b[2J\\x07\\u{85}end"),
              std::string::npos);
    EXPECT_NE(lines[0].find("key=\"key\\n"), std::string::npos);
}

TEST(LogRecordForms, Rfc3164Line) {
    auto t = fixed_time();
    // The number in angle brackets is facility * 8 + severity: user (1) and warning (4) give 12.
    // The day is padded with a zero, as "05".
    EXPECT_EQ(sl::rfc3164_line(lg::Level::Warn, t, 4242, "msg"), "<12>Dec 05 01:34:06 orvek[4242]: msg");
    // With the user facility the base is 8, plus severity 3 for error, 4 for warning, 6 for info
    // and 7 for debug. Syslog has nothing below debug, so trace shares its 15.
    const std::vector<std::pair<lg::Level, int>> priorities = {
        {lg::Level::Error, 11}, {lg::Level::Warn, 12}, {lg::Level::Info, 14}, {lg::Level::Debug, 15}, {lg::Level::Trace, 15}};
    for (auto [level, pri] : priorities)
        EXPECT_TRUE(sl::rfc3164_line(level, t, 1, "").starts_with(fmt::format("<{}>", pri)));
}

// A syslog daemon's socket in a temporary directory.
class FakeDaemon {
public:
    // The socket is bound here, so the daemon must be built before a writer connects. The path has
    // to fit in sun_path, as snprintf cuts a longer one.
    FakeDaemon(const std::filesystem::path& path, int type) {
        fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Once it listens, the kernel completes connections by itself, so a writer can connect and
        // send before receive_stream gets round to accept.
        if (type == SOCK_STREAM) ::listen(fd_, 4);
    }
    ~FakeDaemon() {
        // A connection exists only if receive_stream was called.
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    // One recv takes one datagram, and so one whole record. It blocks until a record arrives, and
    // an error gives an empty string.
    std::string receive_datagram() {
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // A stream has no record boundaries, so this reads on until it has want bytes and returns
    // fewer only at end of stream or on an error. The first call accepts the connection and later
    // calls reuse it.
    std::string receive_stream(std::size_t want) {
        if (conn_ < 0) conn_ = ::accept(fd_, nullptr, nullptr);
        std::string out;
        char buf[4096];
        while (out.size() < want) {
            ssize_t n = ::recv(conn_, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    int conn_ = -1;
};

TEST(SyslogRecords, DatagramLineWithSpansAndFields) {
    TempDir dir;
    FakeDaemon daemon(dir / "log", SOCK_DGRAM);
    // A missing path moves on to the next one.
    auto w = sl::SyslogWriter::connect({(dir / "missing").string(), (dir / "log").string()});
    ASSERT_TRUE(w.has_value());
    // Asked before the writer is moved into the layer.
    EXPECT_FALSE(w->is_stream());
    sl::SyslogLayer layer(std::move(*w), 4242);
    auto read = make_span("read", {{"req", 17}, {"ino", 42}}, nullptr, layer);
    auto a = make_span("a", {{"x", 1}}, read, layer);
    auto b = make_span("b", {}, a, layer);
    // Recording appends and does not replace, so the span shows x=1 x=2. The field named "message"
    // then adds its bare value with no name or space before it, which gives "x=2note".
    layer.on_span_record(*a, lg::Field("x", 2));
    layer.on_span_record(*a, lg::Field("message", "note"));
    // The syslog form differs from the log file: strings are not quoted, and a span without fields
    // still shows "{}". Fields named "log." plus something are left out, while plain "log" stays.
    std::vector<lg::Field> fields{{"name", "two words"}, {"big", 1e20}, {"small", 1.5e-5}, {"whole", 3.0},
                                  {"log.line", 7}, {"log", 1}, {"nan", std::nan("")}};
    lg::Event ev{lg::Level::Warn, "orvek_fs::fuse", "first\nsecond", fields, b.get(), fixed_time()};
    layer.on_event(ev);
    auto tid = thread_id_text(thread_number());
    EXPECT_EQ(daemon.receive_datagram(),
              "<12>Dec 05 01:34:06 orvek[4242]: [WARN] " + tid +
                  " read{req=17 ino=42}:a{x=1 x=2note}:b{}: orvek_fs::fuse: first\\nsecond name=two words big=1e20 "
                  "small=1.5e-5 whole=3.0 log=1 nan=NaN");
    lg::Event bare{lg::Level::Trace, "orvek", "m", {}, nullptr, fixed_time()};
    layer.on_event(bare);
    EXPECT_EQ(daemon.receive_datagram(), "<15>Dec 05 01:34:06 orvek[4242]: [TRACE] " + tid + " orvek: m");
    EXPECT_EQ(layer.dropped(), 0u);
}

TEST(SyslogRecords, OutsideTextIsEscaped) {
    TempDir dir;
    FakeDaemon daemon(dir / "log", SOCK_DGRAM);
    auto w = sl::SyslogWriter::connect({(dir / "log").string()});
    ASSERT_TRUE(w.has_value());
    sl::SyslogLayer layer(std::move(*w), 1);
    std::vector<lg::Field> fields{{"key", "a\r\nb"}};
    // Control characters are put in both the message and a field value, since each must be
    // escaped.
    lg::Event ev{lg::Level::Warn, "orvek", "x\ny\x1bz", fields, nullptr, fixed_time()};
    layer.on_event(ev);
    auto got = daemon.receive_datagram();
    EXPECT_TRUE(got.ends_with(" orvek: x\\ny\\x1bz key=a\\r\\nb")) << got;
}

TEST(SyslogRecords, StreamSocketFramesEachRecordWithNul) {
    TempDir dir;
    FakeDaemon daemon(dir / "log", SOCK_STREAM);
    auto w = sl::SyslogWriter::connect({(dir / "log").string()});
    ASSERT_TRUE(w.has_value());
    EXPECT_TRUE(w->is_stream());
    sl::SyslogLayer layer(std::move(*w), 7);
    std::vector<lg::Field> none;
    lg::Event ev{lg::Level::Info, "orvek", "up", none, nullptr, fixed_time()};
    layer.on_event(ev);
    layer.on_event(ev);
    std::string one = "<14>Dec 05 01:34:06 orvek[7]: [INFO] " + thread_id_text(thread_number()) + " orvek: up";
    // The NUL ends the record on a stream. It is pushed separately because a string built from a
    // literal would stop at it.
    one.push_back('\0');
    // Two records are read as one block, which shows that the NUL is all that stands between them.
    EXPECT_EQ(daemon.receive_stream(2 * one.size()), one + one);
}

TEST(SyslogRecords, SearchStopsAtAnErrorOtherThanMissing) {
    TempDir dir;
    // This socket would accept a connection, so the failure below can only come from the search
    // having stopped earlier.
    FakeDaemon later(dir / "later", SOCK_DGRAM);
    // A directory exists but cannot be connected to, which gives an error other than "no such
    // file".
    std::filesystem::create_directory(dir / "notsocket");
    auto w = sl::SyslogWriter::connect({(dir / "notsocket").string(), (dir / "later").string()});
    EXPECT_FALSE(w.has_value());
    // When every path is missing the search runs out, and that is a failure too.
    EXPECT_FALSE(sl::SyslogWriter::connect({(dir / "none1").string(), (dir / "none2").string()}).has_value());
}

// A daemon that takes nothing never blocks the loggers: records are dropped and counted.
TEST(SyslogRecords, StalledDaemonDropsInsteadOfBlocking) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
        TempDir dir;
        // Nothing is ever received from this daemon, and a stream connection is not even accepted,
        // so the socket buffers fill up and stay full.
        FakeDaemon daemon(dir / "log", type);
        auto w = sl::SyslogWriter::connect({(dir / "log").string()});
        ASSERT_TRUE(w.has_value());
        sl::SyslogLayer layer(std::move(*w), 1);
        std::string big(2000, 'x');
        std::vector<lg::Field> none;
        lg::Event ev{lg::Level::Info, "orvek", big, none, nullptr, fixed_time()};
        // Stops at the first dropped record. The limit of 5000 records of 2000 bytes, about 10 MB,
        // ends the loop if drops are never counted.
        for (int i = 0; i < 5000 && layer.dropped() == 0; ++i) layer.on_event(ev);
        EXPECT_GT(layer.dropped(), 0u);
        layer.on_event(ev);  // still returns at once
    }
}

}  // namespace
