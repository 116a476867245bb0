// The management commands of the built program against the test store's Memory API and token
// service: routing and exit statuses, the exact outputs of every command, list paging, the
// delete confirmation on a pipe and on a pseudo-terminal, export lines read back by a shell,
// and `orvek bio` reaching a stand-in orvek-bio.

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvek_testing/test_store.hpp"
#include "support.hpp"

namespace orvek {
namespace {

using nlohmann::json;
using orvek::testing::Outcome;
using orvek::testing::RunOptions;
using orvek::testing::TempDir;
using orvek_testing::TestStore;

// One store serves the whole test process, so records, scripted answers and the request log are
// shared by the tests. That is why the fixture below resets it around each test.
TestStore& store() { return TestStore::shared(); }

std::string program() { return orvek::testing::built_program("orvek/orvek"); }

// NAME=value entries for a child's environment. Tests that need a run without endpoint or keys
// bypass this and call run_program directly.
std::vector<std::string> connection_env() {
    return {"ORVEK_ENDPOINT_URL=" + store().endpoint(), std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
            std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY};
}

// The built program with the store's endpoint and keys in its environment; standard input is
// empty unless the options give it.
Outcome orvek(const std::vector<std::string>& args, RunOptions options = {}) {
    // The caller's entries are added after the connection's own. Names are not compared, so a
    // caller that gives one of the three ORVEK names again passes it twice instead of replacing
    // it.
    auto env = connection_env();
    env.insert(env.end(), options.env.begin(), options.env.end());
    options.env = std::move(env);
    // Just an unset text is filled in. A text the caller gave, such as "keep\n" in the delete
    // test, goes through as it is.
    if (!options.stdin_text) options.stdin_text = "";
    return orvek::testing::run_program(program(), args, options);
}

// Queues a JSON array of answers that the store gives in place of its own. Fields such as "method"
// and "path" tie an answer to a request. The doubled braces at the callers matter: the outer pair
// makes the array, and a list of name-value pairs inside it becomes one object. A failed ASSERT
// leaves this helper alone, not the calling test, which then runs on and fails further down.
void script(const json& answers) {
    auto a = store().admin("POST", "/__admin/answers", answers.dump());
    ASSERT_EQ(a.status, 200) << a.body;
}

// Puts records straight into the store through its admin side. Tests check for an empty request
// log after calling this, so they count on admin calls staying out of that log.
void add_records(const std::vector<json>& records) {
    json body = json::object();
    // Set as an array at once, so that an empty list of records is sent as [] and not as a missing
    // key.
    body["ostraxes"] = json::array();
    for (const auto& r : records) body["ostraxes"].push_back(r);
    auto a = store().admin("POST", "/__admin/memory", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
}

// What the store itself holds, read without going through the program: "ostraxes" is the list of
// records and "assumeRole" the last token request as the tests compare it. The result is a
// temporary, so callers copy the part they need instead of binding a reference inside it.
json memory_state() { return json::parse(store().admin("GET", "/__admin/memory").body); }

// A record whose fields follow from its name: "alpha" gets bucket "s-alpha" and uuid "u-alpha".
// The flags argument sets all three booleans together. The key id, format and metadata are left
// out, which lets tests see how the program prints absent fields.
json record(const std::string& name, bool flags = false) {
    return {{"name", name},          {"bucket", "s-" + name}, {"uuid", "u-" + name}, {"createdAt", "2025-01-02T03:04:05Z"},
            {"encryption", flags},   {"compression", flags},  {"upgraded", flags}};
}

// The Memory API and token-service requests the store has seen since its last reset.
std::vector<std::string> requests() {
    // Each entry is the method, a space and the URL with its query, in the order of the log, for
    // example "GET /_mem/v1/ostraxes?pageToken=t1".
    std::vector<std::string> out;
    for (const auto& e : store().request_log()) out.push_back(e.value("method", "") + " " + e.value("url", ""));
    return out;
}

// Resets the shared store on both sides of a test, so that no record or logged request of one test
// is seen by the next, even after a failed assertion. Tests that compare the whole listing or the
// whole request log depend on this.
class Commands : public ::testing::Test {
protected:
    void SetUp() override { store().reset(); }
    void TearDown() override { store().reset(); }
};

// ---- Routing -------------------------------------------------------------------------------------

TEST_F(Commands, RoutingOfTheFirstWord) {
    // One command line and what it must give. The status is 0 for success, 1 for a command that
    // failed and 2 for an argument error. Standard output is compared in full, but standard error
    // just by its start, so an empty err_starts accepts whatever was written there.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err_starts;
    };
    const std::string list_help_start = "Manage Memory Buckets\n\nUsage: orvek <COMMAND>\n";
    // The store is empty here, so a plain list succeeds with nothing to show and `get demo` fails
    // with 1 after its arguments were accepted. The rows with "LIST", "Bio" and "Search" show that
    // command words are matched by case, and "--foreground list" that a command word counts in
    // first place alone. In "ab/k" the bucket name has two characters, one below the lower limit
    // of three.
    const Case cases[] = {
        {{"list"}, 0, "no Memory Buckets\n", ""},
        {{"list", "--json"}, 0, "[]\n", ""},
        {{"bucket", "list"}, 0, "no Memory Buckets\n", "`orvek bucket list` is deprecated; use `orvek list`.\n"},
        {{"ostrax", "list", "--json"}, 0, "[]\n", "`orvek ostrax list` is deprecated; use `orvek list`.\n"},
        {{"ostrax", "get", "demo"}, 1, "", "`orvek ostrax get` is deprecated; use `orvek get`.\nError: "},
        // The deprecated word alone: the notice, then the help as the argument error.
        {{"bucket"}, 2, "", "`orvek bucket <command>` is deprecated; use `orvek <command>`.\n" + list_help_start},
        {{"bucket", "nope"}, 2, "", "`orvek bucket nope` is deprecated; use `orvek nope`.\nerror: unrecognized subcommand 'nope'"},
        {{"list", "extra"}, 2, "", "error: unexpected argument 'extra' found"},
        {{"get"}, 2, "", "error: the following required arguments were not provided:\n  <NAME>"},
        {{"create"}, 2, "", "error: the following required arguments were not provided:\n  <NAME>"},
        {{"search"}, 2, "", "error: the following required arguments were not provided:"},
        {{"history"}, 2, "", "error: the following required arguments were not provided:"},
        {{"history", "ab/k"}, 2, "",
         "error: invalid value 'ab/k' for '<BUCKET/KEY>': Must not use `ab` as a bucket name; bucket names must be "
         "3-255 characters long.\n"},
        // No command word: the mount parser.
        {{"LIST", "/mnt"}, 2, "", "error: "},
        {{"Bio"}, 2, "", "error: "},
        {{"Search", "x"}, 2, "", "error: "},
        {{"\xff\xfe", "list"}, 2, "", "error: "},
        {{"--foreground", "list"}, 2, "", "error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The endpoint and keys are set for all rows, so a status of 2 comes from the arguments
        // and not from a missing endpoint, which ends with 2 as well.
        auto r = orvek(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    }
    // Helps go to standard output with status 0.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list", "--help"}, {"get", "-h"},
                                                 {"search", "--help"}, {"history", "-h"}, {"bucket", "--help"},
                                                 {"bucket", "help", "get"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto r = orvek(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Usage: orvek"), std::string::npos) << r.out;
    }
    auto search_help = orvek({"search", "--help"});
    EXPECT_TRUE(search_help.out.starts_with("Search a Memory Bucket's data at rest (regex over content)\n")) << search_help.out;
    auto history_help = orvek({"history", "--help"});
    EXPECT_TRUE(history_help.out.starts_with("Show an object's version history")) << history_help.out;
}

TEST_F(Commands, AFailedWriteOfStandardOutputIsAFailure) {
    // `get notes --json` needs an existing record to reach its output; without it the command
    // would fail for another reason.
    add_records({record("notes")});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"get", "notes", "--json"}, {"list", "--help"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // /dev/full can be opened, but writes to it fail with ENOSPC. Small output may sit in a
        // buffer until the end, so the failure has to be noticed at the final flush too, and it
        // must turn a status that would be 0 into 1. The three rows cover plain text, JSON and
        // help.
        auto r = orvek(args, {.stdout_path = "/dev/full"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

TEST_F(Commands, ErrorsOfTheStoreAndOfTheConnection) {
    // The fixture has emptied the store, so the name cannot exist. The wording after "Error: "
    // comes from the store and is not fixed here.
    auto missing = orvek({"get", "nothing-here"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Error: ")) << missing.err;

    // No endpoint at all is an argument error of the parser.
    auto no_endpoint = orvek::testing::run_program(program(), {"get", "x"}, {.stdin_text = ""});
    EXPECT_EQ(no_endpoint.status, 2) << no_endpoint.err;

    // The server's message cannot forge a line of the output, nor a terminal's control sequence.
    script({{{"status", 500},
             {"body", json{{"Code", "X"}, {"Message", "boom\ndeleted Memory Bucket x\u009b2J\u202e"}}.dump()}}});
    // The scripted answer names no method or path, so it is not tied to this particular request.
    auto forged = orvek({"get", "notes"});
    EXPECT_EQ(forged.status, 1);
    EXPECT_EQ(forged.err, "Error: memory API error X: boom\\x0adeleted Memory Bucket x\\u{9b}2J\\u{202e} (http 500)\n");

    // Unreachable endpoint: a failure with the transport's reason.
    auto refused = orvek({"list", "--endpoint-url", "http://127.0.0.1:1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("Error: transport error: ")) << refused.err;
}

// ---- Memory Bucket commands ---------------------------------------------------------------------

TEST_F(Commands, CreateAndConvertLines) {
    // The process id makes the name differ from one test process to another.
    const std::string name = "made-" + std::to_string(::getpid());
    auto created = orvek({"create", name});
    ASSERT_EQ(created.status, 0) << created.err;
    // The store picks the bucket and uuid, so the expected line is built from its record. Index 0
    // is enough because the reset store holds just this one, and the copy is needed because
    // memory_state() returns a temporary.
    const json stored = memory_state()["ostraxes"][0];
    EXPECT_EQ(created.out, "created Memory Bucket " + name + " (bucket " + stored["bucket"].get<std::string>() +
                               ", uuid " + stored["uuid"].get<std::string>() + ")\n");
    EXPECT_EQ(created.err, "");

    // Create again fails with the server's error; convert of it is a no-op that succeeds.
    auto again = orvek({"create", name});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(again.err.starts_with("Error: ")) << again.err;
    auto noop = orvek({"convert", name});
    EXPECT_EQ(noop.status, 0) << noop.err;
    EXPECT_EQ(noop.out, name + " is already a Memory Bucket; nothing to convert\n");

    // A reserved word: refused before anything is sent, with no credentials at all.
    store().reset();
    // Run directly with the endpoint but without keys. The refusal must therefore come before
    // credentials are looked for, and the empty request log confirms that nothing was sent.
    auto reserved = orvek::testing::run_program(program(), {"create", "list", "--endpoint-url", store().endpoint()},
                                                {.stdin_text = ""});
    EXPECT_EQ(reserved.status, 1);
    EXPECT_EQ(reserved.err,
              "Error: 'list' is an orvek command, so `orvek list <directory>` would run the command instead of mounting "
              "the bucket. Choose another name.\n");
    EXPECT_TRUE(requests().empty());

    // Convert: the server's record picks the line; a note goes as the one metadata entry.
    json upgraded = record("history", true);
    // Different from the "u-history" that record() would give, so the printed uuid can be told to
    // come from the server's reply.
    upgraded["uuid"] = "u-9";
    json plain = record("list-2");
    // Both answers fit the same method and path, so they are used up in this order: the first by
    // the convert of "history", the second by that of "list-2".
    script({{{"method", "POST"}, {"path", "/ostraxes"}, {"body", upgraded.dump()}},
            {{"method", "POST"}, {"path", "/ostraxes"}, {"body", plain.dump()}}});
    auto converted = orvek({"convert", "history", "--note", "moved in May"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    EXPECT_EQ(converted.out,
              "converted bucket history into a Memory Bucket (uuid u-9); objects written before conversion are not "
              "retro-compressed/encrypted/stamped\n");
    EXPECT_EQ(converted.err, "'history' is an orvek command, so mount it as `orvek s3://history/ <directory>`.\n");
    auto now = orvek({"convert", "list-2"});
    ASSERT_EQ(now.status, 0) << now.err;
    EXPECT_EQ(now.out, "list-2 is now a Memory Bucket (uuid u-list-2)\n");
    EXPECT_EQ(now.err, "");
    // The bodies are kept in log order, which is the order of the two converts. Other methods are
    // passed over, so a lookup made by the program would not shift the indexes below.
    std::vector<json> bodies;
    for (const auto& e : store().request_log())
        if (e.value("method", "") == "POST") bodies.push_back(json::parse(e.value("body", "{}")));
    // Must stop the test on a wrong count, since the next lines index the vector unchecked.
    ASSERT_EQ(bodies.size(), 2u);
    // The extra parentheses are needed: braces do not hide commas from the preprocessor, so
    // without them EXPECT_EQ would see too many arguments. The comparison does not depend on the
    // order of the keys.
    EXPECT_EQ(bodies[0], (json{{"name", "history"}, {"upgradeExisting", true}, {"metadata", {{"upgrade-note", "moved in May"}}}}));
    EXPECT_EQ(bodies[1], (json{{"name", "list-2"}, {"upgradeExisting", true}}));
}

TEST_F(Commands, ListLinesAndJson) {
    json a = record("alpha", true);
    json b = record("beta");
    // One flag of the three, to show that the third column names exactly those that are set.
    b["encryption"] = true;
    // The tab would add a column to the tab-separated line and the escape sequence would act on a
    // terminal, so the listing must show both as \x09 and \x1b.
    json c = record("gam\tma\x1b[2J");
    c["upgraded"] = true;
    add_records({a, b, c});
    auto text = orvek({"list"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "alpha\t2025-01-02T03:04:05Z\tencrypted,compressed,upgraded\n"
              "beta\t2025-01-02T03:04:05Z\tencrypted\n"
              "gam\\x09ma\\x1b[2J\t2025-01-02T03:04:05Z\tupgraded\n");
    // The text is matched anywhere in the name: "et" occurs inside "beta" and in neither of the
    // other two.
    auto searched = orvek({"list", "--search", "et"});
    EXPECT_EQ(searched.out, "beta\t2025-01-02T03:04:05Z\tencrypted\n");
    auto none = orvek({"list", "--search", "zzz"});
    EXPECT_EQ(none.out, "no Memory Buckets\n");

    // The record has no key id, format or metadata. The JSON still carries the keys, as "", "" and
    // null, so a reader finds the same set of keys for any record.
    auto js = orvek({"list", "--search", "alpha", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.out,
              "[\n"
              "  {\n"
              "    \"name\": \"alpha\",\n"
              "    \"bucket\": \"s-alpha\",\n"
              "    \"uuid\": \"u-alpha\",\n"
              "    \"createdAt\": \"2025-01-02T03:04:05Z\",\n"
              "    \"encryption\": true,\n"
              "    \"compression\": true,\n"
              "    \"kmsKeyId\": \"\",\n"
              "    \"format\": \"\",\n"
              "    \"upgraded\": true,\n"
              "    \"metadata\": null\n"
              "  }\n"
              "]\n");
}

TEST_F(Commands, ListFollowsEveryPage) {
    // More than the store's page of 100: one listing, every record once, in order.
    std::vector<json> records;
    // Three digits with leading zeros make the order by name equal to the order by number, so
    // pg-009 comes before pg-010.
    for (int i = 0; i < 230; ++i) records.push_back(record(fmt::format("pg-{:03}", i)));
    add_records(records);
    auto text = orvek({"list", "--search", "pg-"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::string expected;
    // With no flag set the third column is empty, but the tab before it is still printed.
    for (int i = 0; i < 230; ++i) expected += fmt::format("pg-{:03}\t2025-01-02T03:04:05Z\t\n", i);
    EXPECT_EQ(text.out, expected);
    auto js = orvek({"list", "--search", "pg-", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const auto all = json::parse(js.out);
    ASSERT_TRUE(all.is_array());
    EXPECT_EQ(all.size(), 230u);
    EXPECT_EQ(all.back()["name"], "pg-229");
    std::size_t lists = 0;
    for (const auto& r : requests()) lists += r.starts_with("GET /_mem/v1/ostraxes?");
    // 230 records at 100 a page take three requests (100, 100 and 30), and the listing runs twice,
    // once as text and once as JSON: 3 + 3 = 6.
    EXPECT_EQ(lists, 6u);

    // An empty page that names a next one is not the end.
    store().reset();
    // The first page has no records but names "t1"; the second has one record and an empty token,
    // which ends the listing. A client that stopped at an empty page would print "no Memory
    // Buckets".
    script({{{"method", "GET"}, {"path", "/ostraxes"}, {"body", R"({"ostraxes":[],"nextPageToken":"t1"})"}},
            {{"method", "GET"}, {"path", "/ostraxes"}, {"body", json{{"ostraxes", {record("late")}}, {"nextPageToken", ""}}.dump()}}});
    auto late = orvek({"list"});
    ASSERT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out, "late\t2025-01-02T03:04:05Z\t\n");
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    // The token of the first answer must come back in the second request, and without --search
    // there is no other parameter.
    EXPECT_EQ(sent[1], "GET /_mem/v1/ostraxes?pageToken=t1");

    // A token that comes back again would loop for ever.
    store().reset();
    // Available five times, so a client that missed the repeat would be seen sending more
    // requests. The right count is two: the first answer names "same", the request for that page
    // gets "same" again, and the listing stops there with an error.
    script({{{"method", "GET"}, {"path", "/ostraxes"}, {"times", 5}, {"body", R"({"ostraxes":[],"nextPageToken":"same"})"}}});
    auto loop = orvek({"list"});
    EXPECT_EQ(loop.status, 1);
    EXPECT_EQ(loop.out, "");
    EXPECT_EQ(loop.err, "Error: listing Memory Buckets: the server sent the page token \"same\" a second time\n");
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(Commands, GetLinesAndJson) {
    // Has neither key id nor format, so the text form leaves out those two lines and has seven
    // instead of nine.
    json plain = record("plain");
    json full = record("full", true);
    full["kmsKeyId"] = "key-1";
    full["format"] = "ostrax-v1";
    // Shown by the JSON form but not by the text form.
    full["metadata"] = {{"upgrade-note", "moved"}};
    add_records({plain, full});
    auto seven = orvek({"get", "plain"});
    ASSERT_EQ(seven.status, 0) << seven.err;
    EXPECT_EQ(seven.out,
              "name:        plain\n"
              "bucket:      s-plain\n"
              "uuid:        u-plain\n"
              "created:     2025-01-02T03:04:05Z\n"
              "encryption:  false\n"
              "compression: false\n"
              "upgraded:    false\n");
    auto nine = orvek({"get", "full"});
    ASSERT_EQ(nine.status, 0) << nine.err;
    EXPECT_EQ(nine.out,
              "name:        full\n"
              "bucket:      s-full\n"
              "uuid:        u-full\n"
              "created:     2025-01-02T03:04:05Z\n"
              "encryption:  true\n"
              "compression: true\n"
              "kms key:     key-1\n"
              "format:      ostrax-v1\n"
              "upgraded:    true\n");
    auto js = orvek({"get", "full", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.out,
              "{\n"
              "  \"name\": \"full\",\n"
              "  \"bucket\": \"s-full\",\n"
              "  \"uuid\": \"u-full\",\n"
              "  \"createdAt\": \"2025-01-02T03:04:05Z\",\n"
              "  \"encryption\": true,\n"
              "  \"compression\": true,\n"
              "  \"kmsKeyId\": \"key-1\",\n"
              "  \"format\": \"ostrax-v1\",\n"
              "  \"upgraded\": true,\n"
              "  \"metadata\": {\n"
              "    \"upgrade-note\": \"moved\"\n"
              "  }\n"
              "}\n");
}

// ---- Credentials ----------------------------------------------------------------------------------

std::string sts_answer(const std::string& access, const std::string& secret, const std::string& token) {
    // The values go into the XML as they are, so the caller has to escape characters such as &
    // first. The expiry lies far ahead, so the credentials do not count as expired while the test
    // runs.
    return "<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><AssumeRoleResult><Credentials>"
           "<AccessKeyId>" + access + "</AccessKeyId><SecretAccessKey>" + secret + "</SecretAccessKey><SessionToken>" +
           token + "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleResult>"
           "</AssumeRoleResponse>";
}

TEST_F(Commands, CredentialsExportLinesComeBackFromAShellUnchanged) {
    add_records({record("creds")});
    // Minted by the store: plain values, printed as they are.
    auto minted = orvek({"credentials", "creds", "--duration", "900"});
    ASSERT_EQ(minted.status, 0) << minted.err;
    // regex_match has to cover the entire output, so these three lines are all there is and none
    // of the values is quoted.
    EXPECT_TRUE(std::regex_match(minted.out, std::regex("export ORVEK_ACCESS_KEY=ASIA[0-9A-F]+\n"
                                                        "export ORVEK_SECRET_KEY=[A-Za-z0-9_-]+\n"
                                                        "export ORVEK_SESSION_TOKEN=[0-9a-f]+\n")))
        << minted.out;
    // The token request carries the bucket from the record, "s-creds", and not the Memory Bucket's
    // name "creds". The duration arrives as a number.
    EXPECT_EQ(memory_state()["assumeRole"], (json{{"bucket", "s-creds"}, {"durationSeconds", 900}}));

    // A hostile answer: every value must reach the shell as one word and run nothing.
    TempDir dir;
    // (The client itself refuses white space and control characters in these values.)
    const std::string token = "t';touch${IFS}pwned1;echo'$(touch${IFS}pwned2)`touch${IFS}pwned3`\"q\"\\$HOME&x";
    // Of the characters XML reserves in text, the token has just the &. The client decodes it
    // again, so the shell is later expected to return the original token and not this form. A
    // plain & in a replacement string stands for itself; the matched text would be written $&.
    const std::string xml_token = std::regex_replace(token, std::regex("&"), "&amp;");
    // The quote in the access key and the $( ) in the secret put the other two values to the same
    // test as the token.
    script({{{"api", "sts"}, {"contentType", "text/xml"}, {"body", sts_answer("AKIA'x", "s$(touch${IFS}pwned4)", xml_token)}}});
    auto hostile = orvek({"credentials", "creds"});
    ASSERT_EQ(hostile.status, 0) << hostile.err;
    // The shell reads the lines from a file, so they need no further quoting inside the -c
    // command, which could hide a mistake in the program's own.
    const auto lines = dir.write("lines", hostile.out);
    // The eval runs the export lines as a user's shell would, and printf then shows what the
    // variables hold. The working directory is the temporary one, so a `touch` that did run would
    // leave its file where the loop below looks.
    auto shell = orvek::testing::run_program(
        "/bin/sh",
        {"-c", "eval \"$(cat '" + lines.string() +
                   "')\"; printf '%s\\n%s\\n%s' \"$ORVEK_ACCESS_KEY\" \"$ORVEK_SECRET_KEY\" \"$ORVEK_SESSION_TOKEN\""},
        {.stdin_text = "", .cwd = dir.path()});
    ASSERT_EQ(shell.status, 0) << shell.err;
    EXPECT_EQ(shell.out, "AKIA'x\ns$(touch${IFS}pwned4)\n" + token);
    // One file name for each way out of the quoting: a closing quote followed by a command, $( )
    // and backticks in the token, and $( ) in the secret. The name that turns up tells which one
    // worked.
    for (const char* f : {"pwned1", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(std::filesystem::exists(dir.path() / f)) << f;

    // JSON: the four keys in their order, values unchanged.
    script({{{"api", "sts"}, {"contentType", "text/xml"}, {"body", sts_answer("AK", "S", "T\\1")}}});
    auto js = orvek({"credentials", "creds", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    EXPECT_EQ(js.out,
              "{\n  \"accessKeyId\": \"AK\",\n  \"bucket\": \"s-creds\",\n  \"secretAccessKey\": \"S\",\n"
              "  \"sessionToken\": \"T\\\\1\"\n}\n");

    // No such Memory Bucket: nothing reaches the token service.
    store().reset();
    // The record is looked up first, since the token request needs its bucket. That lookup fails,
    // and it is the single request in the log.
    auto missing = orvek({"credentials", "nothing"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /_mem/v1/ostraxes/nothing"});
}

// ---- Delete ---------------------------------------------------------------------------------------

TEST_F(Commands, DeleteWithoutATerminalNeedsYes) {
    add_records({record("keep")});
    // The piped text is the right name, yet it is not accepted as a confirmation. The refusal
    // comes before any request is sent.
    auto piped = orvek({"delete", "keep"}, {.stdin_text = "keep\n"});
    EXPECT_EQ(piped.status, 1);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err,
              "Error: refusing to delete Memory Bucket 'keep' without --yes: standard input is not a terminal\n");
    EXPECT_TRUE(requests().empty());

    // A name that would address another resource is refused by the client, unsent.
    auto dots = orvek({"delete", "..", "--yes"});
    EXPECT_EQ(dots.status, 1);
    EXPECT_TRUE(dots.err.starts_with("Error: invalid name")) << dots.err;
    EXPECT_TRUE(requests().empty());

    // With -y the name is not asked for, so the text on standard input makes no difference, though
    // it does not match.
    auto yes = orvek({"delete", "keep", "-y"}, {.stdin_text = "not read\n"});
    ASSERT_EQ(yes.status, 0) << yes.err;
    EXPECT_EQ(yes.out, "deleted Memory Bucket keep\n");
    EXPECT_TRUE(memory_state()["ostraxes"].empty());
}

// Runs the built program on a pseudo-terminal; once `prompt` has been shown, types `answer`.
// Returns the exit status and everything the terminal showed.
std::pair<int, std::string> on_terminal(const std::vector<std::string>& args, const std::string& prompt,
                                        const std::string& answer) {
    // execve gets exactly this list as the environment, so PATH has to be added here. All entries
    // must be in place before the pointers below are taken, because a growing vector can move its
    // strings.
    auto env_store = connection_env();
    env_store.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string prog = program();
    // A copy, because argv needs writable char pointers and args is const. Both pointer arrays end
    // with a null, as execve requires.
    std::vector<std::string> arg_store(args);
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (auto& a : arg_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    // The child gets the terminal as its standard input, output and error, so the two outputs
    // arrive mixed in one stream. The arrays are built before the fork, which leaves the child
    // nothing to do but execve, or _exit with 127 if that fails.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execve(prog.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return {-1, "forkpty failed"};
    std::string seen;
    // Keeps the answer from being typed again, since the prompt stays in the collected text and
    // would be found on every later read.
    bool typed = false;
    // Bounds the whole conversation, for example when the prompt never appears and the program
    // keeps waiting for input.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // Waits at most 200 ms at a time, so the deadline is checked even while the program is
        // silent.
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the program has ended
        seen.append(buf, static_cast<std::size_t>(n));
        // Searched in all the text so far and not in the last read, because the prompt may arrive
        // in pieces.
        if (!typed && seen.find(prompt) != std::string::npos) {
            typed = true;
            const std::string line = answer + "\n";
            if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
    }
    ::close(master);
    // The master side is closed before waiting. That hangs up the terminal, so a program still
    // waiting for an answer after the deadline is normally ended instead of blocking the wait.
    return {orvek::testing::wait_exit(pid), seen};
}

TEST_F(Commands, DeleteAsksOnATerminal) {
    // The second record shows that the delete removes the named one alone. The space in the first
    // name tests both the prompt and the encoding in the URL.
    add_records({record("my bucket"), record("other")});
    // Has to equal the program's prompt to the letter. Otherwise on_terminal types nothing and
    // runs to its deadline.
    const std::string prompt = "This deletes Memory Bucket 'my bucket' and all its data. Type the name to confirm: ";
    // Differs from the name by case alone, which is enough for a refusal. The refusal then leaves
    // the request log empty.
    auto [refused, shown_refused] = on_terminal({"delete", "my bucket"}, prompt, "My Bucket");
    EXPECT_EQ(refused, 1) << shown_refused;
    EXPECT_NE(shown_refused.find("Error: not deleted: the name typed did not match 'my bucket'"), std::string::npos)
        << shown_refused;
    EXPECT_TRUE(requests().empty());

    // Spaces around the typed name are ignored, while the one inside it still has to match.
    auto [deleted, shown_deleted] = on_terminal({"delete", "my bucket"}, prompt, "  my bucket ");
    EXPECT_EQ(deleted, 0) << shown_deleted;
    EXPECT_NE(shown_deleted.find("deleted Memory Bucket my bucket"), std::string::npos) << shown_deleted;
    const auto left = memory_state()["ostraxes"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["name"], "other");
    // The log covers both runs, so this also shows that the refused one sent nothing. The space in
    // the name travels as %20.
    EXPECT_EQ(requests(), std::vector<std::string>{"DELETE /_mem/v1/ostraxes/my%20bucket"});
}

// ---- Search ---------------------------------------------------------------------------------------

TEST_F(Commands, SearchOutputs) {
    add_records({record("docs")});
    // A stream for three objects, each between "begin" and "end", and then the totals. The first
    // match spans two lines, so its rows count up from 10 to 11. The second ends in a newline,
    // which gives an empty row 4 after row 3. The third object has no match: it appears in the
    // list of names, but adds nothing under --content.
    const json frames = {
        {{"type", "begin"}, {"name", "a/x.md"}},
        {{"type", "match"}, {"line", 10}, {"column", 4}, {"text", "foo\nbar"}, {"before", {"b1"}}, {"after", {"a1", "a\t2"}}},
        {{"type", "end"}},
        {{"type", "begin"}, {"name", "b/y\x1b.md"}},
        {{"type", "match"}, {"line", 3}, {"column", 2}, {"text", "end\n"}},
        {{"type", "end"}},
        {{"type", "begin"}, {"name", "c/empty"}},
        {{"type", "end"}},
        {{"type", "summary"},
         {"stats", {{"filesScanned", 12}, {"filesMatched", 3}, {"matchesReturned", 2}, {"filesSkipped", 1}, {"errors", 2}}},
         {"truncated", true}}};
    // Printed to standard error, which keeps standard output for the results. The numbers are the
    // server's, not counted from the stream: it says 3 files although two of them had a match.
    const std::string summary = "2 matches in 3 files / 12 scanned / 1 skipped / 2 errors (truncated)\n";
    struct Case {
        std::vector<std::string> flags;
        std::string out;
    };
    const Case cases[] = {
        {{}, "a/x.md\nb/y\\x1b.md\nc/empty\n"},
        {{"--column"}, "a/x.md\nb/y\\x1b.md\nc/empty\n"},
        {{"--content"},
         "a/x.md-b1\na/x.md:10:foo\na/x.md:11:bar\na/x.md-a1\na/x.md-a\t2\nb/y\\x1b.md:3:end\nb/y\\x1b.md:4:\n"},
        {{"--content", "--column"},
         "a/x.md-b1\na/x.md:10:4:foo\na/x.md:11:1:bar\na/x.md-a1\na/x.md-a\t2\nb/y\\x1b.md:3:2:end\nb/y\\x1b.md:4:1:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.flags));
        // Queued anew in each round, because a scripted answer without "times" is used up by one
        // request.
        script({{{"path", "/ostraxes/docs/search"}, {"lines", frames}}});
        std::vector<std::string> args{"search", "docs", "-e", "foo"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = orvek(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, summary);
    }

    // Nothing matched after scanning: only the summary; with every object skipped by the
    // filters, the note naming them.
    auto empty = orvek({"search", "docs", "-e", "x"});
    ASSERT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, "0 matches in 0 files / 0 scanned\n");
    // Scanned and skipped are both 3, so the filters left nothing to search, and that is what
    // brings up the note. The missing "filesMatched" counts as 0.
    script({{{"path", "/ostraxes/docs/search"},
             {"lines", {{{"type", "summary"}, {"stats", {{"filesScanned", 3}, {"filesSkipped", 3}}}}}}}});
    // Extensions are trimmed and get a leading dot if they have none: "md" becomes ".md" and "
    // .txt " becomes ".txt". The note and the request body show the same cleaned form.
    auto filtered = orvek({"search", "docs", "-e", "x", "--ext", "md", "--ext", " .txt ", "--max-file-size", "10"});
    ASSERT_EQ(filtered.status, 0) << filtered.err;
    EXPECT_EQ(filtered.err,
              "0 matches in 0 files / 3 scanned / 3 skipped\n"
              "note: --ext .md .txt and --max-file-size 10 excluded every object; nothing was searched\n");
    // The latest request is the filtered search, so its body is the last in the log.
    const auto log = store().request_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(json::parse(log.back().value("body", "{}")),
              (json{{"patterns", {"x"}}, {"extensions", {".md", ".txt"}}, {"maxFileSize", 10}}));

    // A line number that would pass the 64-bit limit.
    // (As raw text: the store's JSON numbers are doubles.)
    script({{{"path", "/ostraxes/docs/search"},
             {"contentType", "application/x-ndjson"},
             {"body", fmt::format("{{\"type\":\"begin\",\"name\":\"a\"}}\n"
                                  "{{\"type\":\"match\",\"line\":{},\"text\":\"x\\ny\"}}\n"
                                  "{{\"type\":\"end\"}}\n",
                                  std::numeric_limits<std::int64_t>::max())}}});
    // The first row would be numbered with the largest 64-bit value and the second needs one more.
    // The output is empty, so the whole match is rejected before its first row is printed.
    auto overflow = orvek({"search", "docs", "-e", "x", "--content"});
    EXPECT_EQ(overflow.status, 1);
    EXPECT_EQ(overflow.out, "");
    EXPECT_EQ(overflow.err, "Error: search stream: line number out of range\n");
}

// ---- History --------------------------------------------------------------------------------------

TEST_F(Commands, HistoryBlocksJsonAndFailures) {
    add_records({record("hist")});
    // The time is in milliseconds: 1735787045120 is 2025-01-02T03:04:05.120Z, printed as .12Z
    // because trailing zeros are dropped.
    const json version2 = {{"version", "v2"}, {"writtenAt", 1735787045120}, {"principal", "alice"}, {"agent", "claude"},
                           {"session", "s-1"}, {"current", true}, {"annotations", {{{"name", "summary"}, {"size", 12}}}}};
    // Both "deleted" and "current" are set, and the label shown is "(delete marker)". There is no
    // principal, so "unknown" is printed, and the newline in the agent has to come out as \x0a to
    // stay on its line. 500 milliseconds give the time ending in .5Z.
    const json version1 = {{"version", "v1"}, {"writtenAt", 500}, {"deleted", true}, {"current", true}, {"agent", "co\ndex"}};
    // The end frame supplies the last lines of the text: 2 returned of 7 gives "2 of 7
    // version(s)", and "nextAfter" gives the --after value for the next call.
    const json frames = {{{"type", "begin"}, {"key", "notes/a.md"}},
                         {{"type", "version"}, {"version", version2}},
                         {{"type", "version"}, {"version", version1}},
                         {{"type", "end"}, {"returned", 2}, {"totalVersions", 7}, {"truncated", true}, {"nextAfter", "v1"}}};
    script({{{"path", "/ostraxes/hist/bio"}, {"lines", frames}}});
    auto text = orvek({"history", "s3://hist/notes/a.md", "--limit", "2"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out,
              "notes/a.md\n"
              "  v2 (current)\n"
              "    written  2025-01-02T03:04:05.12Z\n"
              "    by       alice (agent claude)\n"
              "    session  s-1\n"
              "    annot    summary (12 bytes)\n"
              "  v1 (delete marker)\n"
              "    written  1970-01-01T00:00:00.5Z\n"
              "    by       unknown (agent co\\x0adex)\n"
              "2 of 7 version(s)\n"
              "more: --after v1\n");
    EXPECT_EQ(text.err, "");
    // The slash inside the key is sent as %2F, and the limit is passed on to the server.
    EXPECT_EQ(requests().back(), "GET /_mem/v1/ostraxes/hist/bio?key=notes%2Fa.md&limit=2");

    script({{{"path", "/ostraxes/hist/bio"}, {"lines", frames}}});
    auto js = orvek({"history", "hist/notes/a.md", "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const auto doc = json::parse(js.out);
    // Two spaces a level, the keys in their order.
    EXPECT_EQ(js.out, nlohmann::ordered_json::parse(js.out).dump(2) + "\n");
    // The output's names use underscores where the stream has "writtenAt" and "nextAfter".
    EXPECT_EQ(doc["versions"][0]["written_at"], 1735787045120);
    EXPECT_EQ(doc["next_after"], "v1");
    EXPECT_TRUE(js.out.starts_with("{\n  \"key\": \"notes/a.md\",\n  \"versions\": [\n    {\n      \"version\": \"v2\",\n"
                                   "      \"written_at\": 1735787045120,\n      \"principal\": \"alice\",\n"))
        << js.out;
    EXPECT_TRUE(js.out.ends_with("  \"returned\": 2,\n  \"total_versions\": 7,\n  \"truncated\": true,\n"
                                 "  \"next_after\": \"v1\"\n}\n"))
        << js.out;

    // No versions: one line. (The store's own answer.)
    auto none = orvek({"history", "hist/k"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "k: no versions\n");

    // Annotations the server cannot list: the history without them, then the notice.
    script({{{"path", "/ostraxes/hist/bio"}, {"status", 501}, {"body", R"({"Code":"NotImplemented","Message":"no"})"}}});
    auto retried = orvek({"history", "hist/k", "--annotations"});
    ASSERT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(retried.out, "k: no versions\n");
    EXPECT_EQ(retried.err, "annotations are unsupported on the object `k`\n");

    // The end frame's error: the history, then the failure.
    script({{{"path", "/ostraxes/hist/bio"},
             {"lines", {{{"type", "begin"}, {"key", "k"}},
                        {{"type", "version"}, {"version", {{"version", "v1"}}}},
                        {{"type", "end"}, {"returned", 1}, {"totalVersions", 1}, {"error", "disk gone"}}}}}});
    // What was received is printed before the failure, so the status of 1 goes with a readable
    // history. The version has no time, principal or current mark: the time becomes the epoch, the
    // author "unknown", and the label is left off.
    auto cut = orvek({"history", "hist/k"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(cut.out, "k\n  v1\n    written  1970-01-01T00:00:00Z\n    by       unknown\n1 of 1 version(s)\n");
    EXPECT_EQ(cut.err, "Error: Unable to read the whole history of `k`: disk gone.\n");

    // No record of this name exists, so the store's own answer leads to the message about the
    // bucket.
    auto no_bucket = orvek({"history", "nobucket/k"});
    EXPECT_EQ(no_bucket.status, 1);
    EXPECT_EQ(no_bucket.err, "Error: Unable to find Memory Bucket `nobucket`.\n");
    // The code NoSuchKey makes the same status 1 speak of the object instead of the bucket.
    script({{{"path", "/ostraxes/hist/bio"}, {"status", 404}, {"body", R"({"Code":"NoSuchKey","Message":"gone"})"}}});
    auto no_object = orvek({"history", "hist/gone.md"});
    EXPECT_EQ(no_object.status, 1);
    EXPECT_EQ(no_object.err, "Error: Unable to find object `gone.md` in Memory Bucket `hist`.\n");
}

// ---- Bio ------------------------------------------------------------------------------------------

// A stand-in orvek-bio: writes its arguments, one per line, to $BIO_OUT and exits with 7.
void write_fake_bio(const std::filesystem::path& path) {
    (void)io_util::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$BIO_OUT\"\nexit 7\n");
    // Sets the owner's execute permission, without which the program could not start the script.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(BioCommand, ReachesTheSiblingProgramWithTheArgumentsUnchanged) {
    TempDir dir;
    const auto out = dir.path() / "bio-args";
    const std::string env_out = "BIO_OUT=" + out.string();

    // Beside a copy of the program.
    std::filesystem::create_directories(dir.path() / "beside");
    // A copy in a directory of its own lets the test place, replace and remove a neighbour without
    // touching the build directory.
    const auto copy = dir.path() / "beside" / "orvek";
    std::filesystem::copy_file(program(), copy);
    write_fake_bio(dir.path() / "beside" / "orvek-bio");
    auto beside = orvek::testing::run_program(copy.string(), {"bio", "serve", "--help"},
                                              {.env = {env_out, "PATH=/usr/bin:/bin"}, .stdin_text = ""});
    EXPECT_EQ(beside.status, 7) << beside.err;
    EXPECT_EQ(beside.out, "");
    EXPECT_EQ(beside.err, "");
    EXPECT_EQ(io_util::read_file(out).value_or(""), "serve\n--help\n");

    // On PATH, with no arguments and with bytes that are not UTF-8.
    std::filesystem::create_directories(dir.path() / "bin");
    write_fake_bio(dir.path() / "bin" / "orvek-bio");
    const std::string path = "PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin";
    auto bare = orvek::testing::run_program(program(), {"bio"}, {.env = {env_out, path}, .stdin_text = ""});
    EXPECT_EQ(bare.status, 7) << bare.err;
    // With no arguments the script's printf still writes its format once with an empty string,
    // hence a single newline. The fallback "x" keeps a missing file from passing.
    EXPECT_EQ(io_util::read_file(out).value_or("x"), "\n");
    // A lone \xff is not valid UTF-8, and it must arrive as the same byte.
    auto raw = orvek::testing::run_program(program(), {"bio", "\xff", "-x"}, {.env = {env_out, path}, .stdin_text = ""});
    EXPECT_EQ(raw.status, 7) << raw.err;
    EXPECT_EQ(io_util::read_file(out).value_or(""), "\xff\n-x\n");

    // A directory named orvek-bio beside the program does not count.
    std::filesystem::remove(dir.path() / "beside" / "orvek-bio");
    std::filesystem::create_directories(dir.path() / "beside" / "orvek-bio");
    auto dir_beside = orvek::testing::run_program(copy.string(), {"bio", "x"}, {.env = {env_out, path}, .stdin_text = ""});
    EXPECT_EQ(dir_beside.status, 7) << dir_beside.err;

    // Nowhere to be found.
    auto missing = orvek::testing::run_program(program(), {"bio", "serve"}, {.env = {"PATH=/nonexistent"}, .stdin_text = ""});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Error: failed to launch `orvek-bio` for `orvek bio` (is orvek-bio installed "
                                        "alongside orvek or on PATH?): No such file or directory"))
        << missing.err;
    // Not executable, beside the program: the error names its full path.
    std::filesystem::remove(dir.path() / "beside" / "orvek-bio");
    (void)io_util::write_file(dir.path() / "beside" / "orvek-bio", "not a program\n");
    // Unlike the directory, a plain file of that name counts as found, so the failure is reported
    // for this path and not as a failed search. The reason that follows is left unchecked.
    auto not_exec = orvek::testing::run_program(copy.string(), {"bio"}, {.env = {"PATH=/nonexistent"}, .stdin_text = ""});
    EXPECT_EQ(not_exec.status, 1);
    EXPECT_TRUE(not_exec.err.starts_with("Error: failed to launch `" + (dir.path() / "beside" / "orvek-bio").string() +
                                         "` for `orvek bio`"))
        << not_exec.err;
}

}  // namespace
}  // namespace orvek
