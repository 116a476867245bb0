// The YAML configuration file: its keys, value kinds, version rule and errors.

#include <gtest/gtest.h>

#include <unistd.h>

#include "mount/config_file.hpp"
#include "support.hpp"

namespace orvek::config_file {
namespace {

// The tests on text label their input with this path and expect it back in every error message.
// The helper parse_error and the messages in VersionRule spell it out by hand, so a change here
// has to be repeated there. The tests that go through read_config_file use paths of their own
// instead.
const Path kPath = "/etc/orvek/notes.yaml";

// Parses the text and turns a failure into the text of its whole error chain, so a test can
// compare the outer context and the cause as one string.
std::expected<ConfigFile, std::string> read(std::string_view text) {
    auto r = parse_config_text(text, kPath);
    if (!r) return std::unexpected(orvek_base::chain_string(*r.error()));
    // The parsed value sits inside r, so returning it without the move would copy it.
    return std::move(*r);
}

// Puts the context of a parse failure in front of the cause. The missing and unsupported version
// messages do not carry this prefix, which is why VersionRule builds those separately.
std::string parse_error(std::string_view cause) {
    return "failed to parse YAML --config /etc/orvek/notes.yaml: " + std::string(cause);
}

TEST(ConfigFile, VersionRule) {
    const std::string missing = "--config /etc/orvek/notes.yaml: missing required `version` key; add `version: \"1.0\"`";
    // The caller passes the value with its quotes and escapes, as the message prints it: the YAML
    // value a"b is expected as "a\"b".
    auto unsupported = [](std::string v) {
        return "--config /etc/orvek/notes.yaml: unsupported version " + v + "; this build supports \"1.0\"";
    };
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // The version is matched by its spelling, not its number: an unquoted 1.0 is accepted, while 1
    // and 1.00 are unsupported. A null value counts as a missing key, but an empty string is a
    // present, unsupported version. Text without any document ends in an EOF error, whereas a bare
    // --- opens a document that merely lacks the key.
    const Case cases[] = {
        {"version: \"1.0\"\n", ""},
        {"version: 1.0\n", ""},
        {"version: '1.0'\nregion:\n", ""},
        {"version: 1\n", unsupported("\"1\"")},
        {"version: \"\"\n", unsupported("\"\"")},
        {"version: \"2.0\"\n", unsupported("\"2.0\"")},
        {"version: 1.00\n", unsupported("\"1.00\"")},
        {"version: \" 1.0\"\n", unsupported("\" 1.0\"")},
        {"version: \"a\\\"b\"\n", unsupported("\"a\\\"b\"")},
        {"region: eu\n", missing},
        {"version:\n", missing},
        {"version: ~\n", missing},
        {"---\n", missing},
        {"", parse_error("EOF while parsing a value")},
        {"# only a comment\n", parse_error("EOF while parsing a value")},
        {"- a\n- b\n", parse_error("invalid type: sequence, expected struct ConfigFile at line 1 column 1")},
        {"42\n", parse_error("invalid type: integer `42`, expected struct ConfigFile at line 1 column 1")},
        {"~\n", parse_error("invalid type: unit value, expected struct ConfigFile at line 1 column 1")},
        {"version: '1.0'\n---\nversion: '1.0'\n",
         parse_error("deserializing from YAML containing more than one document is not supported")},
        // A key error is reported even when the version is wrong too.
        {"version: '2.0'\nfoo: 1\n", parse_error("unknown field `foo`, expected one of")},
        {"version: '1.0'\nregion:\nregion: eu\n", parse_error("duplicate field `region` at line 3 column 1")},
        {"version: '1.0'\n[a]: 1\n", parse_error("invalid type: sequence, expected field identifier at line 2 column 1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read(c.text);
        if (c.error.empty()) {
            // The message after << is evaluated only when the check fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << r.error();
        } else {
            // Leaves the test at once if the text was accepted, because the next line reads
            // error(), which a successful result does not have.
            ASSERT_FALSE(r);
            // Compares only the start, since some rows stop early: the unknown field row ends
            // before the long list of accepted keys.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

// The list in the message is rebuilt from config_keys(), so the message must name the keys in the
// same order as that function.
TEST(ConfigFile, UnknownKeysListTheAcceptedOnes) {
    std::string expected_list;
    // The separator depends on whether anything was added yet: the first key gives `version`, the
    // second adds a comma, a space and `local`.
    for (auto k : config_keys()) expected_list += (expected_list.empty() ? "`" : ", `") + std::string(k) + "`";
    // A new or removed key changes this number. The count and the two ends of the list are written
    // out because a comparison with config_keys() alone would follow any change to it.
    EXPECT_EQ(config_keys().size(), 51u);
    EXPECT_TRUE(expected_list.starts_with("`version`, `local`, `local_size`, `region`, `endpoint_url`"));
    EXPECT_TRUE(expected_list.ends_with("`shared_gid`, `selinux_context`"));
    // Near misses of real keys: hyphens, capitals and camel case are not folded into local or
    // local_size.
    for (const char* key : {"local-size", "Local", "localSize"}) {
        auto r = read(std::string("version: '1.0'\n") + key + ": 1\n");
        ASSERT_FALSE(r);
        // The position is that of the key itself, which starts the second line.
        EXPECT_EQ(r.error(), parse_error("unknown field `" + std::string(key) + "`, expected one of " + expected_list +
                                         " at line 2 column 1"));
    }
}

TEST(ConfigFile, ValueKinds) {
    // A row has either a check, for a value that is accepted, or a null check and the expected
    // cause. The default for error lets accepted rows leave it out.
    struct Case {
        std::string line;
        std::function<void(const ConfigFile&)> check;
        std::string error = {};
    };
    // Quoting can change the outcome: the size "1.5" is rounded up to 2, while a bare 1.5 is a
    // float and is refused. 10Gi is 10 * 1024^3 = 10737418240, and 1.5k is 1500. Mode digits are
    // read as octal with or without a leading zero; 377777 has only octal digits but equals
    // 131071, and gets the same error as 8, not the one about permissions. The longest lifetime,
    // 3153600000 s, is 100 * 365 * 86400, and one second more is refused.
    const Case cases[] = {
        {"local_size: 10Gi", [](auto& c) { EXPECT_EQ(c.local_size, 10737418240u); }},
        {"local_size: 0.5Ki", [](auto& c) { EXPECT_EQ(c.local_size, 512u); }},
        {"local_size: \"1024\"", [](auto& c) { EXPECT_EQ(c.local_size, 1024u); }},
        {"local_size: 1.5k", [](auto& c) { EXPECT_EQ(c.local_size, 1500u); }},
        {"local_size: \"1.5\"", [](auto& c) { EXPECT_EQ(c.local_size, 2u); }},
        {"local_size: 4096", [](auto& c) { EXPECT_EQ(c.local_size, 4096u); }},
        {"local_size: 1.5", nullptr, "data did not match any variant of untagged enum Size"},
        {"local_size: -1", nullptr, "data did not match any variant of untagged enum Size"},
        {"local_size: true", nullptr, "data did not match any variant of untagged enum Size"},
        {"local_size: \"10 Gi\"", nullptr,
         "\"10 Gi\" has an unknown size suffix \" Gi\": use k, M, G, T, P, E or Ki, Mi, Gi, Ti, Pi, Ei"},
        {"dir_mode: 755", [](auto& c) { EXPECT_EQ(c.dir_mode, 0755); }},
        {"dir_mode: 0755", [](auto& c) { EXPECT_EQ(c.dir_mode, 0755); }},
        {"file_mode: \"+644\"", [](auto& c) { EXPECT_EQ(c.file_mode, 0644); }},
        {"dir_mode: 1777", nullptr, "only user/group/other permissions are supported"},
        {"dir_mode: 0o755", nullptr, "must be a valid octal number"},
        {"dir_mode: 8", nullptr, "must be a valid octal number"},
        {"dir_mode: 377777", nullptr, "must be a valid octal number"},
        {"dir_mode: 777", [](auto& c) { EXPECT_EQ(c.dir_mode, 0777); }},
        {"dir_mode: 1000", nullptr, "only user/group/other permissions are supported"},
        {"metadata_ttl: 0", [](auto& c) { EXPECT_EQ(c.metadata_ttl, TimeToLive::duration(std::chrono::seconds(0))); }},
        {"metadata_ttl: 3153600000",
         [](auto& c) { EXPECT_EQ(c.metadata_ttl, TimeToLive::duration(std::chrono::seconds(3153600000))); }},
        {"negative_metadata_ttl: minimal", [](auto& c) { EXPECT_EQ(c.negative_metadata_ttl, TimeToLive::minimal()); }},
        {"metadata_dir_ttl: indefinite", [](auto& c) { EXPECT_EQ(c.metadata_dir_ttl, TimeToLive::indefinite()); }},
        {"metadata_ttl: 3153600001", nullptr,
         "TTL must not be greater than 3153600000s (~100 years), or be 'indefinite', or 'minimal'"},
        {"metadata_ttl: Minimal", nullptr, "TTL must be a valid number of seconds, or 'indefinite', or 'minimal'"},
        {"metadata_ttl: \"30s\"", nullptr, "TTL must be a valid number of seconds, or 'indefinite', or 'minimal'"},
        {"metadata_ttl: 1.5", nullptr, "TTL must be a valid number of seconds, or 'indefinite', or 'minimal'"},
        {"upload_checksums: crc32c", [](auto& c) { EXPECT_EQ(c.upload_checksums, UploadChecksums::Crc32c); }},
        {"upload_checksums: \"off\"", [](auto& c) { EXPECT_EQ(c.upload_checksums, UploadChecksums::Off); }},
        {"upload_checksums: OFF", nullptr, "unknown variant `OFF`, expected `crc32c` or `off`"},
        {"endpoint_url: [\"http://a\"]", [](auto& c) { EXPECT_EQ(c.endpoint_url, std::vector<std::string>{"http://a"}); }},
        {"endpoint_url: http://a", nullptr, "invalid type: string \"http://a\", expected a sequence"},
        {"request_timeout: 30", [](auto& c) { EXPECT_EQ(c.request_timeout, 30u); }},
        {"request_timeout: \"30\"", nullptr, "invalid type: string \"30\", expected u64"},
        {"request_timeout: -5", nullptr, "invalid value: integer `-5`, expected u64"},
        {"read_only: True", [](auto& c) { EXPECT_EQ(c.read_only, true); }},
        {"read_only: FALSE", [](auto& c) { EXPECT_EQ(c.read_only, false); }},
        {"read_only: yes", nullptr, "invalid type: string \"yes\", expected a boolean"},
        {"read_only: ~", [](auto& c) { EXPECT_FALSE(c.read_only); }},
        {"uid: 4294967295", [](auto& c) { EXPECT_EQ(c.uid, 4294967295u); }},
        {"uid: 4294967296", nullptr, "invalid value: integer `4294967296`, expected u32"},
        {"storage_class: true", [](auto& c) { EXPECT_EQ(c.storage_class, "true"); }},
        {"region: 1.0", [](auto& c) { EXPECT_EQ(c.region, "1.0"); }},
        {"region: \"null\"", [](auto& c) { EXPECT_EQ(c.region, "null"); }},
        {"region: NULL", [](auto& c) { EXPECT_FALSE(c.region); }},
        {"region: [a]", nullptr, "invalid type: sequence, expected a string"},
        {"local: /srv/cache", [](auto& c) { EXPECT_EQ(c.local, Path("/srv/cache")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = read("version: \"1.0\"\n" + c.line + "\n");
        if (c.check) {
            // Must stop here on failure, as the check dereferences the result.
            ASSERT_TRUE(r) << r.error();
            c.check(*r);
        } else {
            ASSERT_FALSE(r);
            // The column counts from 1 and points at the value, one space after the colon. For
            // "uid: 4294967296" the colon is at index 3 and the value at index 5, so column 6,
            // which is 3 + 3. Rows therefore need exactly one space there.
            EXPECT_EQ(r.error(), parse_error(c.error + " at line 2 column " + std::to_string(c.line.find(':') + 3)));
        }
    }
}

TEST(ConfigFile, AliasesAreCopiedWithinBounds) {
    // Anchors can be set on one key and used by another: region takes the text that version holds.
    auto r = read("version: &v \"1.0\"\nregion: *v\nendpoint_url: &urls [a, b]\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->region, "1.0");
    // Each level refers ten times to the one below: a small text that would expand beyond bounds.
    std::string bomb = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Level 0 holds 10 items and each further level ten times as many, so l6 would expand to 10^7
    // items from seven short lines.
    for (int i = 1; i < 7; ++i) {
        bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j) bomb += (j ? ", *l" : "*l") + std::to_string(i - 1);
        bomb += "]\n";
    }
    auto refused = read(bomb);
    ASSERT_FALSE(refused);
    // The text also has unknown keys and no version, yet the bound is what gets reported, so it
    // takes effect before those checks.
    EXPECT_TRUE(refused.error().starts_with(parse_error("the document holds too many nodes"))) << refused.error();
}

TEST(ConfigFile, NestingIsBounded) {
    // Deep enough to exhaust a thread's stack if each level took a frame of its own.
    const std::size_t levels = 5000;
    // The brackets are balanced, which keeps the text well formed and leaves depth as the first
    // thing to object to.
    auto deep = read("version: \"1.0\"\nregion: " + std::string(levels, '[') + std::string(levels, ']') + "\n");
    ASSERT_FALSE(deep);
    EXPECT_TRUE(deep.error().starts_with(parse_error("the document nests deeper than 64 levels at line 2"))) << deep.error();
    // The nesting the settings need is far from the bound: a type error, not a nesting one.
    auto nested = read("version: \"1.0\"\nendpoint_url: [[[a]]]\n");
    // Three levels pass the depth bound, and the failure comes from a list standing where a URL
    // string is expected.
    ASSERT_FALSE(nested);
    EXPECT_TRUE(nested.error().starts_with(parse_error("invalid type: sequence"))) << nested.error();
}

TEST(ConfigFile, StreamsAreReadInOrderAndSizesAreBounded) {
    orvek::testing::TempDir dir;
    // A pipe cannot be read at an offset.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string text = "version: \"1.0\"\nlocal: /srv\n";
    // The whole text is written before anything reads it. That works because it is far smaller
    // than a pipe's buffer; a larger text could block here forever.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Opening this Linux path reaches the pipe behind the descriptor, so fds[0] has to stay open
    // until the second reading is done. The write end is already closed, which lets a reader see
    // the end of the data.
    const Path piped = "/proc/self/fd/" + std::to_string(fds[0]);
    auto first = read_config_file(piped);
    ASSERT_TRUE(first) << orvek_base::chain_string(*first.error());
    EXPECT_EQ(first->local, Path("/srv"));
    // The pipe is drained now; a second reading in this process image (a daemon's child) gets
    // the same document.
    auto again = read_config_file(piped);
    ASSERT_TRUE(again) << orvek_base::chain_string(*again.error());
    EXPECT_EQ(again->local, Path("/srv"));
    ::close(fds[0]);

    // A regular file is read afresh each time.
    auto changing = dir.write("changing.yaml", "version: \"1.0\"\nlocal: /one\n");
    EXPECT_EQ(read_config_file(changing)->local, Path("/one"));
    // Overwrites the same path, so a document remembered from the first reading, as for the pipe,
    // would show up as /one.
    dir.write("changing.yaml", "version: \"1.0\"\nlocal: /two\n");
    EXPECT_EQ(read_config_file(changing)->local, Path("/two"));

    const std::string too_large = ": the file is larger than the limit of 1048576 bytes";
    // An endless device ends at the bound.
    auto zero = read_config_file("/dev/zero");
    ASSERT_FALSE(zero);
    EXPECT_EQ(orvek_base::chain_string(*zero.error()), "failed to read --config /dev/zero" + too_large);
    // A file of exactly the bound is read; one byte more is refused.
    const std::string head = "version: \"1.0\"\n";
    // The head is 15 bytes, so 1048560 filler characters and a newline make 1048576 in total. The
    // filler is a YAML comment, which keeps the document valid.
    auto at_bound = dir.write("at.yaml", head + std::string(kMaxConfigBytes - head.size() - 1, '#') + "\n");
    EXPECT_TRUE(read_config_file(at_bound));
    // Without the - 1 the newline is the one byte too many.
    auto over = dir.write("over.yaml", head + std::string(kMaxConfigBytes - head.size(), '#') + "\n");
    ASSERT_FALSE(read_config_file(over));
    EXPECT_EQ(orvek_base::chain_string(*read_config_file(over).error()), "failed to read --config " + over.string() + too_large);
}

TEST(ConfigFile, ReadingTheFile) {
    orvek::testing::TempDir dir;
    auto ok = dir.write("ok.yaml", "version: \"1.0\"\nlocal: /srv\n");
    EXPECT_EQ(read_config_file(ok)->local, Path("/srv"));

    auto missing = read_config_file(dir.path() / "missing.yaml");
    ASSERT_FALSE(missing);
    // The cause is the system's text for errno 2 with the number appended.
    EXPECT_EQ(orvek_base::chain_string(*missing.error()),
              "failed to read --config " + (dir.path() / "missing.yaml").string() +
                  ": No such file or directory (os error 2)");

    // The byte 0xE9 is an accented e in Latin-1. In UTF-8 it opens a three-byte sequence, which
    // the newline after it cannot continue.
    auto latin1 = dir.write("latin1.yaml", "version: \"1.0\"\nregion: caf\xe9\n");
    EXPECT_EQ(orvek_base::chain_string(*read_config_file(latin1).error()),
              "failed to read --config " + latin1.string() + ": stream did not contain valid UTF-8");

    // The path is a directory. Only the context is compared, leaving the system's reason open.
    EXPECT_TRUE(orvek_base::chain_string(*read_config_file(dir.path()).error()).starts_with("failed to read --config "));
}

}  // namespace
}  // namespace orvek::config_file
