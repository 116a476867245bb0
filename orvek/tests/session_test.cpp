// The session file: what each file content gives as upload metadata, and which warnings it logs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "orvek_base/log.hpp"
#include "mount/session.hpp"
#include "support.hpp"

namespace orvek::session {
namespace {

using Map = std::map<std::string, std::string>;
using orvek::testing::TempDir;

// Each row gets its own file, SessionFile and log capture, so a record logged for one row cannot
// be counted in the next. SCOPED_TRACE puts the row's name into a failure message.
TEST(SessionFile, ContentsAndWarnings) {
    struct Case {
        std::string name;
        std::string content;
        // Compared as a whole map: {} means the key is absent, not present with an empty value.
        Map expected;
        std::string warning = {};  // empty: none
    };
    // 1024 bytes is the longest id accepted; the "over" row adds one byte to reach 1025.
    const std::string long_id(1024, 'x');
    // Blanks and newlines are dropped only at the ends, so "abc\n" passes while the inner newline
    // of "abc\ndef\n" counts as a control character. "over-and-control" breaks two rules and
    // expects only the length warning, so length is judged first. In "c1" the literal is split
    // because "cd" would otherwise be read as more hex digits of \x85. The lone \xe9 in "latin1"
    // is not valid UTF-8, which is reported as a failed read, not as a bad character.
    const Case cases[] = {
        {"plain", "abc\n", {{"orvek-session-id", "abc"}}},
        {"spaced", " \t sess-42 \r\n\n", {{"orvek-session-id", "sess-42"}}},
        {"unicode-space", "\xc2\xa0id\xe2\x80\x83", {{"orvek-session-id", "id"}}},
        {"empty", "", {}},
        {"blank", " \n\t\n", {}},
        {"max", long_id, {{"orvek-session-id", long_id}}},
        {"over", long_id + "y", {}, "session id is longer than 1024 bytes; ignoring it"},
        {"over-and-control", long_id + "\ty", {}, "session id is longer than 1024 bytes; ignoring it"},
        {"two-lines", "abc\ndef\n", {}, "session id contains control characters; ignoring it"},
        {"tab", "ab\tcd", {}, "session id contains control characters; ignoring it"},
        {"c1", "ab\xc2\x85" "cd", {}, "session id contains control characters; ignoring it"},
        {"del", "ab\x7f", {}, "session id contains control characters; ignoring it"},
        {"latin1", "caf\xe9", {}, "could not read the session slot; writes will not be attributed to a session"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
        orvek_base::log::ScopedSubscriber scoped(capture);
        SessionFile s(dir.write(c.name, c.content));
        EXPECT_EQ(s.metadata(), c.expected);
        auto records = capture->records();
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        // ASSERT, not EXPECT, because records[0] is indexed below; a failure here ends the whole
        // test, later rows included.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, orvek_base::log::Level::Warn);
        EXPECT_EQ(records[0].target, "orvek::session");
        EXPECT_EQ(records[0].message, c.warning);
        ASSERT_NE(records[0].field("path"), nullptr);
        EXPECT_EQ(*records[0].field("path"), "\"" + (dir.path() / c.name).string() + "\"");
        if (c.name == "over") {
            EXPECT_EQ(*records[0].field("len"), "1025");
        }
    }
}

TEST(SessionFile, MissingUnreadableAndChanging) {
    TempDir dir;
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(capture);

    SessionFile missing(dir.path() / "later");
    EXPECT_EQ(missing.metadata(), Map{});
    // A missing file gives no metadata and no warning, unlike the directory below, which exists
    // but cannot be read.
    EXPECT_TRUE(capture->records().empty());
    // Nothing is cached: a file created or rewritten takes effect at the next call.
    dir.write("later", "first\n");
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(missing.metadata(), (Map{{"orvek-session-id", "first"}}));
    dir.write("later", "second\n");
    EXPECT_EQ(missing.metadata(), (Map{{"orvek-session-id", "second"}}));

    SessionFile directory(dir.path());
    EXPECT_EQ(directory.metadata(), Map{});
    // The capture spans the whole test, so a count of one also shows that the earlier reads did
    // not log this message.
    auto warnings = capture->find("could not read the session slot; writes will not be attributed to a session");
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_NE(warnings[0].field("e"), nullptr);
    EXPECT_NE(warnings[0].field("e")->find("Is a directory"), std::string::npos);

    EXPECT_EQ(SessionFile("/run/agent/session").debug_string(), "SessionFile { path: \"/run/agent/session\" }");
}

// Only a regular file is read. A FIFO nobody writes would hold its open, and with it every
// upload start, for good; a pipe or a device is no session slot either. Each is refused at
// once with the warning, as a directory is.
TEST(SessionFile, OnlyARegularFileIsReadAndItsSizeIsBounded) {
    TempDir dir;
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(capture);
    const std::string unreadable = "could not read the session slot; writes will not be attributed to a session";

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe holds data and its write end stays open: a read would succeed at first, then wait
    // for an end of file that never comes.
    ASSERT_EQ(::write(fds[1], "piped\n", 6), 6);
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The /proc/self/fd entry gives the pipe's read end a path to open. /dev/zero never reaches an
    // end.
    for (const auto& path : {std::filesystem::path("/proc/self/fd/" + std::to_string(fds[0])), fifo,
                             std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        EXPECT_EQ(SessionFile(path).metadata(), Map{});
        auto warnings = capture->find(unreadable);
        ASSERT_EQ(warnings.size(), 1u);
        ASSERT_NE(warnings[0].field("e"), nullptr);
        EXPECT_NE(warnings[0].field("e")->find("not a regular file"), std::string::npos) << *warnings[0].field("e");
        // Without this the next path would find two warnings and fail the count.
        capture->clear();
    }
    ::close(fds[0]);
    ::close(fds[1]);

    // Blanks around an id count towards the bound, up to it exactly.
    const std::string id = "sess-7";
    // With a limit of 65536 and a 6-byte id, the pad is 65530 blanks, so the file is exactly 65536
    // bytes.
    const std::string pad(kMaxSessionFileBytes - id.size(), ' ');
    EXPECT_EQ(SessionFile(dir.write("at-bound", pad + id)).metadata(), (Map{{"orvek-session-id", id}}));
    // The newline makes 65537 bytes. Trimming would leave the same short id, so the bound applies
    // to the raw file size, before trimming.
    EXPECT_EQ(SessionFile(dir.write("over-bound", pad + id + "\n")).metadata(), Map{});
    auto warnings = capture->find(unreadable);
    ASSERT_EQ(warnings.size(), 1u);
    ASSERT_NE(warnings[0].field("e"), nullptr);
    // The limit is spelled out in this text, so a change to kMaxSessionFileBytes must be made here
    // too.
    EXPECT_NE(warnings[0].field("e")->find("larger than the limit of 65536 bytes"), std::string::npos);
}

}  // namespace
}  // namespace orvek::session
