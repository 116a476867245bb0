// The fstab form: recognition, the option word's escapes, its checks and the rewrite.

#include <gtest/gtest.h>

#include "mount/fstab.hpp"
#include "support.hpp"

namespace orvek::fstab {
namespace {

using orvek::testing::argv;

// The shape is two leading words, then optional single-letter flags, then -o with exactly one
// option word that ends the line. Each refusal below breaks one part of that: a word after the
// options, no option word, -o ahead of the directory, a flag outside the set, or a flag after the
// options.
TEST(Fstab, RecognisedOnlyInItsExactShape) {
    EXPECT_TRUE(is_fstab_form(argv({"notes", "/mnt", "-o", "ro"})));
    EXPECT_FALSE(is_fstab_form(argv({"notes", "/mnt", "-o", "ro", "debug"})));
    EXPECT_FALSE(is_fstab_form(argv({"notes", "/mnt", "-o"})));
    EXPECT_FALSE(is_fstab_form(argv({"notes", "-o", "ro", "/mnt"})));
    // As mount(8) runs a mount.TYPE program.
    EXPECT_TRUE(is_fstab_form(argv({"notes", "/mnt", "-v", "-o", "ro"})));
    EXPECT_TRUE(is_fstab_form(argv({"notes", "/mnt", "-s", "-f", "-n", "-v", "-o", "ro"})));
    EXPECT_FALSE(is_fstab_form(argv({"notes", "/mnt", "-x", "-o", "ro"})));
    EXPECT_FALSE(is_fstab_form(argv({"notes", "/mnt", "-o", "ro", "-v"})));
}

// A backslash may escape only a comma, a double quote or another backslash. Anything else after
// it, a bare quote or a backslash at the end fails the whole split instead of yielding partial
// items.
TEST(Fstab, SplitCommas) {
    struct Case {
        std::string text;
        std::vector<std::string> items;
        std::string error = {};
    };
    const Case cases[] = {
        {"a,b", {"a", "b"}},
        {"a\\,b", {"a,b"}},
        {"a\\\\,b", {"a\\", "b"}},
        {"a\\\"b", {"a\"b"}},
        {"a\\\\b", {"a\\b"}},
        {"", {""}},
        {"ro,", {"ro", ""}},
        {"ro,,debug", {"ro", "", "debug"}},
        {"région=é", {"région=é"}},
        {"a\\b", {}, "Unexpected character after backslash escape - found b at index 2"},
        {"é\\x", {}, "Unexpected character after backslash escape - found x at index 3"},
        {"a\"b", {}, "Unexpected '\"' found at index 1 - perhaps you meant to escape it with \\"},
        {"ab\\", {}, "Unexpected end of string after '\\'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = split_commas(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, c.items);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The checks report only the first rule broken, so their order is part of the result. The last row
// breaks three rules at once and must give the prefix error.
TEST(Fstab, OptionChecksInTheirOrder) {
    struct Case {
        std::vector<std::string> options;
        std::string error;  // empty: accepted
        // Only the rows that pair ro with rw name another kind; accepted rows never compare it.
        OptionErrorKind kind = OptionErrorKind::InvalidValue;
    };
    const Case cases[] = {
        {{"ro", "debug"}, ""},
        {{"rw"}, ""},
        {{"--debug"}, "Cannot prefix arguments with `--` when using fstab style arguments."},
        {{"-d"}, "Cannot prefix arguments with `--` when using fstab style arguments."},
        {{"ro", "rw"}, "Cannot use 'ro' flag combined with 'rw' flag.", OptionErrorKind::ArgumentConflict},
        {{"rw", "ro"}, "Cannot use 'ro' flag combined with 'rw' flag.", OptionErrorKind::ArgumentConflict},
        {{"foreground"}, "Cannot use 'foreground' flag when using fstab style arguments."},
        {{"read-only"}, "Cannot use 'read-only' flag when using fstab style arguments. Use 'ro' instead"},
        {{"-x", "ro", "rw", "foreground"}, "Cannot prefix arguments with `--` when using fstab style arguments."},
    };
    for (const auto& c : cases) {
        auto r = validate_options(c.options);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        // The error is a pair, the kind first and the message second.
        EXPECT_EQ(r.error().second, c.error);
        EXPECT_EQ(r.error().first, c.kind);
    }
}

// Options keep their order and become long arguments after the program name and the two positional
// words. Both spellings of staging-dir turn into --local, and repeats are passed on unmerged. The
// rewrite does no conflict check of its own: ro beside rw, which validate_options refuses, still
// yields --read-only here.
TEST(Fstab, RewriteDropsMountWordsAndRenames) {
    FsTabCliArgs a{"s3://notes/", "/mnt/notes",
                   {"ro", "nofail", "_netdev", "x-systemd.automount", "staging-dir=/var/cache/notes", "debug", "rw", "auto",
                    "noauto", "user", "users", "nouser", "nodev", "nosuid", "region=eu-west-1", "staging_dir=/x",
                    "session-file=/run/agent/session", "config=/etc/orvek/notes.yaml", "defaults", "exec",
                    "noatime", "atime", "relatime", "nodiratime", "noexec"}};
    // Of the 25 options, seven leave an argument. noexec leaves none, though parse_fstab_args
    // reports it through no_exec.
    EXPECT_EQ(into_cli_arg_list(a, "/sbin/mount.orvek"),
              (std::vector<std::string>{"/sbin/mount.orvek", "s3://notes/", "/mnt/notes", "--read-only",
                                        "--local=/var/cache/notes", "--debug", "--region=eu-west-1", "--local=/x",
                                        "--session-file=/run/agent/session", "--config=/etc/orvek/notes.yaml"}));
}

TEST(Fstab, WholeRoad) {
    auto r = parse_fstab_args(argv({"s3://notes/", "/mnt/notes", "-o",
                                    "ro,nofail,_netdev,x-systemd.automount,staging-dir=/var/cache/notes,debug"}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->is_fstab);
    EXPECT_FALSE(r->foreground);
    EXPECT_TRUE(r->read_only);
    EXPECT_TRUE(r->debug);
    EXPECT_EQ(r->local, cli::Path("/var/cache/notes"));
    EXPECT_EQ(r->mount_point, cli::Path("/mnt/notes"));

    struct Refused {
        std::string options;
        std::string line;
    };
    // The rows fail at different stages: the split, the option checks, or the parse of the
    // rewritten arguments. In "ro,,debug" the empty item becomes a bare "--", which ends the
    // options, so --debug after it is taken as a surplus positional argument.
    const Refused refused[] = {
        {"ro,rw", "error: Cannot use 'ro' flag combined with 'rw' flag."},
        {"bogus", "error: unknown mount option 'bogus' in -o <OPTIONS>"},
        {"ro,,debug", "error: unexpected argument '--debug' found"},
        {"a\\b", "error: invalid value 'a\\b' for '-o <OPTIONS>': Unexpected character after backslash escape - found b "
                 "at index 2"},
        {"region=a,region=b", "error: the argument '--region <REGION>' cannot be used multiple times"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.options);
        auto e = parse_fstab_args(argv({"notes", "/mnt", "-o", c.options}));
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().exit_code(), 2);
        // Only the first line is compared, because a usage text can follow it.
        EXPECT_EQ(e.error().text.substr(0, e.error().text.find('\n')), c.line);
    }
    // The fstab definition's own usage, without a help flag.
    auto e = parse_fstab_args(argv({"notes", "/mnt", "-o", "foreground"}));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text,
              "error: Cannot use 'foreground' flag when using fstab style arguments.\n\n"
              "Usage: orvek -o <OPTIONS> <BUCKET_NAME> <DIRECTORY>\n");
    // What mount(8) passes for a user entry: its flags, and words that are taken or ignored.
    const char* generic = "rw,noatime,noexec,nosuid,nodev,user,_netdev,defaults,auto,noauto,nofail,nouser,relatime,"
                          "atime,nodiratime,x-gvfs-show";
    auto user = parse_fstab_args(argv({"notes", "/mnt", "-s", "-n", "-v", "-o", generic}));
    ASSERT_TRUE(user) << user.error().text;
    EXPECT_TRUE(user->no_exec);
    EXPECT_FALSE(user->fake);
    EXPECT_FALSE(user->read_only);
    // Between noexec and exec the later word wins, so no_exec ends up false.
    auto exec_last = parse_fstab_args(argv({"notes", "/mnt", "-f", "-o", "noexec,exec"}));
    ASSERT_TRUE(exec_last) << exec_last.error().text;
    EXPECT_FALSE(exec_last->no_exec);
    EXPECT_TRUE(exec_last->fake);
    // Sloppy leaves out what it does not know; otherwise the refusal is in the fstab form's terms.
    auto sloppy = parse_fstab_args(argv({"notes", "/mnt", "-s", "-o", "bogus=1,debug"}));
    ASSERT_TRUE(sloppy) << sloppy.error().text;
    EXPECT_TRUE(sloppy->debug);
    // The same options with -v in place of -s are refused, so it is -s that lets the unknown word
    // pass. The message quotes the word as the user wrote it, value included, and not as a long
    // argument.
    e = parse_fstab_args(argv({"notes", "/mnt", "-v", "-o", "bogus=1,debug"}));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text,
              "error: unknown mount option 'bogus=1' in -o <OPTIONS>\n\n"
              "Usage: orvek -o <OPTIONS> <BUCKET_NAME> <DIRECTORY>\n");
    // A trailing comma leaves a final "--" with nothing after it.
    EXPECT_TRUE(parse_fstab_args(argv({"notes", "/mnt", "-o", "ro,"})));
}

}  // namespace
}  // namespace orvek::fstab
