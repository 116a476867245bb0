// The owner record's two forms, the names beside the endpoint file, and the environment
// readings of the sidecar's timings.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orvek_sink/records.hpp"
#include "orvek_sink/sidecar.hpp"
#include "sink_support.hpp"

namespace orvek_sink {
namespace {

using namespace std::chrono_literals;
using orvek_sink::testing::ScopedEnv;

// The three optional fields stay empty, so the base record encodes to six lines and a test adds
// just the optional lines it is about.
OwnerRecord sample() {
    return OwnerRecord{.pid = 4242,
                       .endpoint = "http://127.0.0.1:4318",
                       .ostrax = "notes",
                       .agent = "agent-7",
                       .remote = "https://store.example:9000",
                       .region = "eu-west-1",
                       .session_key = {},
                       .tls_ca_file = {},
                       .tls_server_name = {}};
}

// The first line, "pid=4242\n", is nine bytes long. The parse cases rely on this when they cut it
// off with substr(9) and put another pid line in its place.
const std::string kSampleLines =
    "pid=4242\nendpoint=http://127.0.0.1:4318\nostrax=notes\nagent=agent-7\nremote=https://store.example:9000\n"
    "region=eu-west-1\n";

TEST(OwnerRecord, EncodesBothForms) {
    // The claim made before a launch uses the key starting_pid and the finished record uses pid,
    // so the first line tells the two forms apart.
    EXPECT_EQ(OwnerFileRecord::starting(4242).encode(), "starting_pid=4242\n");
    EXPECT_EQ(OwnerFileRecord::ready(sample()).encode(), kSampleLines);  // six lines
    auto r = sample();
    r.tls_server_name = "s3.internal";
    EXPECT_EQ(OwnerFileRecord::ready(r).encode(), kSampleLines + "tls_server_name=s3.internal\n");
    // These two fields are set after tls_server_name, yet their lines come before it. The order of
    // the optional lines belongs to the format and does not follow the order of assignment.
    r.session_key = "session.id";
    r.tls_ca_file = "/etc/ca.pem";
    EXPECT_EQ(OwnerFileRecord::ready(r).encode(),
              kSampleLines + "session_key=session.id\ntls_ca_file=/etc/ca.pem\ntls_server_name=s3.internal\n");
}

TEST(OwnerRecord, ParsesWhatItEncodes) {
    auto r = sample();
    // Each bit switches one optional field on. For example, 5 is binary 101 and gives session_key
    // "k" and tls_server_name "n" with an empty tls_ca_file. An empty field writes no line and
    // must read back as empty, so all eight combinations survive the round trip.
    for (int optional = 0; optional < 8; ++optional) {
        r.session_key = optional & 1 ? "k" : "";
        r.tls_ca_file = optional & 2 ? "/ca" : "";
        r.tls_server_name = optional & 4 ? "n" : "";
        auto parsed = parse_owner_record(OwnerFileRecord::ready(r).encode());
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(*parsed, OwnerFileRecord::ready(r));
    }
    EXPECT_EQ(*parse_owner_record("starting_pid=4242\n"), OwnerFileRecord::starting(4242));
}

TEST(OwnerRecord, ParseCases) {
    struct Case {
        std::string bytes;
        std::optional<OwnerFileRecord> record;  // nothing: the error below
        // Compared only when record is empty; successful cases leave it blank.
        std::string error;
    };
    // Applies one change to a fresh sample() and wraps it as a ready record, so a case spells out
    // just the fields in which it differs.
    auto with = [](auto change) {
        auto r = sample();
        change(r);
        return OwnerFileRecord::ready(r);
    };
    const std::string missing_pid = "owner record is missing pid";
    const std::string no_loopback = "owner record is missing a loopback endpoint";
    const std::string trailing = "owner record has unexpected trailing data";
    const std::string bad_pid = "owner record has invalid pid";
    // The lines that follow the endpoint line. "ostrax=notes\n" takes 13 bytes, so tail.substr(13)
    // starts at the agent line.
    const std::string tail = "ostrax=notes\nagent=agent-7\nremote=https://store.example:9000\nregion=eu-west-1\n";
    // The required lines have one fixed order, and the first one out of place is the one reported:
    // region before remote gives "missing remote". The optional lines keep their order too, and a
    // repeated, unknown or misplaced one counts as trailing data. Blanks around the number are
    // accepted after starting_pid= but refused after pid=.
    const Case cases[] = {
        {"starting_pid= \t4242  \n", OwnerFileRecord::starting(4242), ""},
        {"starting_pid=+4242", OwnerFileRecord::starting(4242), ""},
        {"starting_pid=0\n", std::nullopt, bad_pid},
        {"starting_pid=4242\nmore\n", std::nullopt, bad_pid},
        {"starting_pid=\n", std::nullopt, bad_pid},
        {"starting_pid=4294967296\n", std::nullopt, bad_pid},
        {"", std::nullopt, missing_pid},
        {"\xff\xfe", std::nullopt, "owner record is not UTF-8"},
        {"endpoint=http://127.0.0.1:1\n", std::nullopt, missing_pid},
        {"pid=1\n", std::nullopt, no_loopback},
        {"pid=1\nendpoint=http://10.0.0.1:4318\n" + tail, std::nullopt, no_loopback},
        {"pid=1\nurl=http://127.0.0.1:4318\n" + tail, std::nullopt, no_loopback},
        {"pid=4242\nendpoint=http://127.0.0.1:\n" + tail, with([](auto& r) { r.endpoint = "http://127.0.0.1:"; }), ""},
        {"pid=1\nendpoint=http://127.0.0.1:1\n", std::nullopt, "owner record is missing ostrax"},
        {"pid=1\nendpoint=http://127.0.0.1:1\nostrax=a\n", std::nullopt, "owner record is missing agent"},
        {"pid=1\nendpoint=http://127.0.0.1:1\nostrax=a\nagents=b\nremote=c\nregion=d\n", std::nullopt,
         "owner record is missing agent"},
        {"pid=1\nendpoint=http://127.0.0.1:1\nostrax=a\nagent=b\nregion=d\nremote=c\n", std::nullopt,
         "owner record is missing remote"},
        {"pid=1\nendpoint=http://127.0.0.1:1\nostrax=a\nagent=b\nremote=c\n", std::nullopt, "owner record is missing region"},
        // Carriage returns before line feeds are dropped; the bytes then differ from the encoding.
        {"pid=4242\r\nendpoint=http://127.0.0.1:4318\r\nostrax=notes\r\nagent=agent-7\r\n"
         "remote=https://store.example:9000\r\nregion=eu-west-1\r\n",
         OwnerFileRecord::ready(sample()), ""},
        {kSampleLines + "tls_ca_file=/ca\nsession_key=k\n", std::nullopt, trailing},
        {kSampleLines + "session_key=k\nsession_key=k\n", std::nullopt, trailing},
        {kSampleLines + "session_key=k\n\ntls_ca_file=/ca\n", std::nullopt, trailing},
        {kSampleLines + "colour=blue\n", std::nullopt, trailing},
        {kSampleLines + "session_key\n", std::nullopt, trailing},
        {kSampleLines + "session_key=\n", OwnerFileRecord::ready(sample()), ""},
        {kSampleLines + "tls_server_name=n", with([](auto& r) { r.tls_server_name = "n"; }), ""},
        {kSampleLines + "session_key=k\ntls_server_name=n\n", with([](auto& r) {
             r.session_key = "k";
             r.tls_server_name = "n";
         }),
         ""},
        {"pid=+4242\n" + kSampleLines.substr(9), OwnerFileRecord::ready(sample()), ""},
        // Values are taken as they are, blanks included.
        {"pid=4242\nendpoint=http://127.0.0.1:4318 \nostrax= notes\n" + tail.substr(13),
         with([](auto& r) {
             // The trailing blank stays in the endpoint without failing the loopback check, and
             // the leading blank stays in ostrax. A parser that trimmed values would return a
             // different record here.
             r.endpoint = "http://127.0.0.1:4318 ";
             r.ostrax = " notes";
         }),
         ""},
        // The pid is judged last: other faults are reported first.
        {"pid= 4242\n" + kSampleLines.substr(9), std::nullopt, bad_pid},
        {"pid= 4242\nendpoint=http://127.0.0.1:1\nostrax=a\n", std::nullopt, "owner record is missing agent"},
        {"pid=0\n" + kSampleLines.substr(9), std::nullopt, bad_pid},
        {"pid=-1\n" + kSampleLines.substr(9), std::nullopt, bad_pid},
    };
    for (const auto& c : cases) {
        // Printing through gtest escapes line breaks and bytes such as 0xff, so a failing case can
        // be recognised in the output.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        auto parsed = parse_owner_record(c.bytes);
        if (c.record) {
            // A fatal check, because the next line dereferences the result. It also ends the test,
            // so later cases do not run after such a failure.
            ASSERT_TRUE(parsed) << parsed.error().to_string();
            EXPECT_EQ(*parsed, *c.record);
        } else {
            ASSERT_FALSE(parsed);
            // The refusals in this table share one error kind, so only the text says which rule
            // was broken.
            EXPECT_EQ(parsed.error().kind(), IoError::Kind::InvalidData);
            EXPECT_EQ(parsed.error().to_string(), c.error);
        }
    }
}

// The value must fit 32 bits and be above zero: 4294967295 is the largest accepted, and 4294967296
// is refused instead of wrapping to 0. One leading plus is allowed. Blanks are refused here, so
// the ones tolerated after starting_pid= are not this function's doing.
TEST(OwnerRecord, PidRule) {
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"1", 1},          {"+7", 7},     {"4294967295", 4294967295u}, {"0", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1a", std::nullopt}, {"4294967296", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, pid] : cases) {
        auto parsed = parse_owner_pid(text);
        if (pid) {
            // The fallback 0 cannot hide a failed parse, since no case expects 0 as a pid.
            EXPECT_EQ(parsed.value_or(0), *pid) << text;
        } else {
            ASSERT_FALSE(parsed) << text;
            EXPECT_EQ(parsed.error().to_string(), "owner record has invalid pid");
        }
    }
}

TEST(SidecarPaths, NamesBesideTheEndpointFile) {
    struct Case {
        Path e;
        Path owner, clients;
        std::optional<Path> parent;
    };
    // When the last component is missing, is ".." or is not UTF-8, the names are built on
    // "endpoint" instead. A bare file name has an empty parent, which is different from having
    // none: "/" and "" have none, and a start on either is refused for that reason.
    const Case cases[] = {
        {"/run/a/otlp.url", "/run/a/otlp.url.owner", "/run/a/otlp.url.clients", Path("/run/a")},
        {"/run/a/\xff.url", "/run/a/endpoint.owner", "/run/a/endpoint.clients", Path("/run/a")},
        {"otlp.url", "otlp.url.owner", "otlp.url.clients", Path("")},
        {"/otlp.url", "/otlp.url.owner", "/otlp.url.clients", Path("/")},
        {"a//b", "a/b.owner", "a/b.clients", Path("a")},
        {"a/b/", "a/b.owner", "a/b.clients", Path("a")},
        {"a/..", "a/../endpoint.owner", "a/../endpoint.clients", Path("a")},
        {"/", "/endpoint.owner", "/endpoint.clients", std::nullopt},
        {"", "endpoint.owner", "endpoint.clients", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.native());
        EXPECT_EQ(owner_file_path(c.e), c.owner);
        EXPECT_EQ(lease_directory_path(c.e), c.clients);
        EXPECT_EQ(parent_directory(c.e), c.parent);
    }
}

TEST(SidecarPaths, StaleTemporaryRule) {
    // Only the last path component counts. It must begin with ".otlp-", and the pid is what stands
    // between the first ".tmp-" and the next dash: ".otlp-owner.tmp-123-4" gives 123. The dash is
    // required, but the text after it may be empty, as in ".otlp-x.tmp-5-".
    const std::pair<Path, std::optional<std::uint32_t>> cases[] = {
        {".otlp-owner.tmp-123-4", 123},
        {"/run/a/.otlp-endpoint.tmp-77-0", 77},
        {".otlp-x.tmp-+5-0", 5},
        {".otlp-x.tmp-5-", 5},
        {".otlp-x.tmp-123", std::nullopt},
        {".otlp-x.tmp--1", std::nullopt},
        {".otlp-x.tmp-abc-1", std::nullopt},
        {".otlp-x.tmp-4294967296-1", std::nullopt},
        {".otlp-a.tmp-b.tmp-7-1", std::nullopt},  // the first ".tmp-" counts
        {"otlp-owner.tmp-1-2", std::nullopt},
        {".lease.tmp-1-2", std::nullopt},
        {".otlp-owner-1-2", std::nullopt},
        {"/run/.otlp-dir/x", std::nullopt},
        {".otlp-\xff.tmp-1-2", std::nullopt},
    };
    for (const auto& [path, pid] : cases) EXPECT_EQ(stale_endpoint_temporary_owner(path), pid) << path;
}

TEST(SidecarSettings, EnvironmentClamps) {
    // With a default of 30 and a range of 1 to 300, a number that parses is moved to the nearest
    // bound: 0 becomes 1 and 301 becomes 300. Text that does not parse gives the default. The
    // largest 64-bit value still parses and ends at 300, while one more overflows and falls back
    // to 30.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 30}, {"0", 1},  {"1", 1},   {"301", 300}, {"+5", 5},  {"300", 300}, {" 5", 30},
        {"5 ", 30},         {"-5", 30}, {"5s", 30}, {"+", 30},    {"", 30},   {"18446744073709551615", 300},
        {"18446744073709551616", 30},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(clamped_u64_from_value(value, 30, 1, 300), expected) << value.value_or("(absent)");
        EXPECT_EQ(duration_seconds_from_value(value, 30s, 1s, 300s), std::chrono::seconds(expected));
        // The same text read through the environment must give the same result, which ties the
        // start time-out to a default of 30 s and a range of 1 to 300 s.
        ScopedEnv env("ORVEK_BIO_SIDECAR_TIMEOUT", value);
        EXPECT_EQ(sidecar_timeout_from_env(), std::chrono::seconds(expected));
    }
    // An unusable value gives the default even when the default lies outside the range.
    EXPECT_EQ(clamped_u64_from_value("x", 0, 1, 300), 0u);

    // The interval counts in milliseconds, with a default of 10000 and a range of 1 to 300000, so
    // 300001 is cut by one.
    EXPECT_EQ(flush_interval_from_value(std::nullopt), 10000ms);
    EXPECT_EQ(flush_interval_from_value("0"), 1ms);
    EXPECT_EQ(flush_interval_from_value("300001"), 300000ms);
    EXPECT_EQ(flush_interval_from_value("250"), 250ms);
}

TEST(SidecarSettings, ShutdownGrace) {
    {
        // Both variables are cleared first, so settings in the shell that runs the tests cannot
        // shift the defaults.
        ScopedEnv f("ORVEK_OTLP_FLUSH_INTERVAL_MS", std::nullopt);
        ScopedEnv s("ORVEK_OTLP_SHUTDOWN_TIMEOUT_SECS", std::nullopt);
        // The grace is the flush interval plus the shutdown time-out plus one second. By default
        // that is 10 s + 5 s + 1 s.
        EXPECT_EQ(sidecar_shutdown_timeout(), 16s);
    }
    // Both inputs are out of range and are clamped before they are added: 0 becomes 1 ms and 1000
    // becomes 300 s.
    ScopedEnv f("ORVEK_OTLP_FLUSH_INTERVAL_MS", "0");
    ScopedEnv s("ORVEK_OTLP_SHUTDOWN_TIMEOUT_SECS", "1000");
    EXPECT_EQ(sidecar_shutdown_timeout(), 1ms + 300s + 1s);
}

TEST(SidecarSettings, BundledCommandAndDestination) {
    // Has to be set before bundled(), which takes the time-out from the environment while it
    // builds the configuration.
    ScopedEnv timeout("ORVEK_BIO_SIDECAR_TIMEOUT", "7");
    auto c = BioIngestConfig::bundled("/opt/orvek/orvek-bio", "notes", "agent-7", "http://s3:9000", "eu-west-1")
                 .with_session_key("session.id")
                 .with_tls(Path("/etc/ca.pem"), std::nullopt);
    EXPECT_EQ(c.command, (std::vector<std::string>{"/opt/orvek/orvek-bio", "serve"}));
    EXPECT_EQ(c.timeout, 7s);
    EXPECT_TRUE(c.inherit_stderr);
    EXPECT_EQ(c.tls_ca_file_field(), "/etc/ca.pem");

    auto argv = c.sidecar_argv("/run/otlp.url");
    ASSERT_TRUE(argv);
    EXPECT_EQ(argv->first, "/opt/orvek/orvek-bio");
    // The program is returned apart and is not repeated as the first argument. The unset TLS
    // server name adds no flag at all.
    EXPECT_EQ(argv->second, (std::vector<std::string>{"serve", "notes", "--agent", "agent-7", "--endpoint-file",
                                                      "/run/otlp.url", "--endpoint-url", "http://s3:9000", "--region",
                                                      "eu-west-1", "--session-key", "session.id", "--tls-ca-file",
                                                      "/etc/ca.pem"}));
    // A present but empty value is still passed.
    auto empty_key = BioIngestConfig(c).with_session_key("");
    // Counting from "serve" at 0, --session-key is at 10 and its value at 11. The key is changed
    // on a copy because c is still compared with a record below.
    EXPECT_EQ(empty_key.sidecar_argv("e")->second.at(11), "");

    // The empty tls_server_name stands for the option that c leaves unset, and the two must count
    // as equal.
    OwnerRecord r{.pid = 9, .endpoint = "http://127.0.0.1:1", .ostrax = "notes", .agent = "agent-7",
                  .remote = "http://s3:9000", .region = "eu-west-1", .session_key = "session.id",
                  .tls_ca_file = "/etc/ca.pem", .tls_server_name = ""};
    EXPECT_TRUE(c.serves_same_destination(r));
    // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
    // a type of its own and the braced list would not compile.
    for (auto change : {+[](OwnerRecord& x) { x.ostrax = "other"; }, +[](OwnerRecord& x) { x.agent = "b"; },
                        +[](OwnerRecord& x) { x.remote = "http://s3:9001"; }, +[](OwnerRecord& x) { x.region = "r"; },
                        +[](OwnerRecord& x) { x.session_key = ""; }, +[](OwnerRecord& x) { x.tls_ca_file = ""; },
                        +[](OwnerRecord& x) { x.tls_server_name = "n"; }}) {
        auto other = r;
        change(other);
        EXPECT_FALSE(c.serves_same_destination(other));
    }
    // The pid and the endpoint change with each launch, so they take no part in deciding whether a
    // running sidecar can be shared.
    auto pid_and_url = r;
    pid_and_url.pid = 10;
    pid_and_url.endpoint = "http://127.0.0.1:2";
    EXPECT_TRUE(c.serves_same_destination(pid_and_url));

    auto no_command = c;
    no_command.command.clear();
    ASSERT_FALSE(no_command.sidecar_argv("e"));
    EXPECT_TRUE(no_command.sidecar_argv("e").error().is_deterministic());
    EXPECT_EQ(no_command.sidecar_argv("e").error().to_string(),
              "sidecar command is empty; it must start with the program to run");
}

TEST(SidecarSettings, ExitStatusTexts) {
    // The argument is a raw wait status: the exit code sits in the second byte, so 1 << 8 means
    // exit code 1, and a bare signal number in the low bits means death by that signal.
    EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
    EXPECT_EQ(exit_status_text(0), "exit status: 0");
    EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace orvek_sink
