// The built program's secret command against the test store: put, get, list and delete
// through the Memory API; provision from the HTTP secret store and from a Memory Bucket,
// printed or launched (exit statuses, the launched program's environment, descriptors and
// its parent's command line).

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

constexpr const char* kToken = "vault-test-token";
constexpr const char* kBucket = "notes";

TestStore& store() {
    static TestStore s;
    return s;
}

class SecretProgram : public ::testing::Test {
protected:
    void SetUp() override {
        store().reset();
        ASSERT_EQ(store().admin("POST", "/__admin/memory", json{{"ostraxes", {{{"name", kBucket}, {"bucket", kBucket}}}}}.dump()).status,
                  200);
    }
    void TearDown() override { store().reset(); }

    static std::string vault() { return store().endpoint() + "/_vault"; }

    static void set_secrets(const json& secrets) {
        ASSERT_EQ(store().admin("POST", "/__admin/vault", json{{"secrets", secrets}}.dump()).status, 200);
    }
    static json vault_log() { return json::parse(store().admin("GET", "/__admin/vault").body)["log"]; }

    // The connection of the Memory API commands, from the environment.
    static std::vector<std::string> memory_env() {
        return {"ORVEK_ENDPOINT_URL=" + store().endpoint(), std::string("ORVEK_ACCESS_KEY=") + TestStore::ACCESS_KEY,
                std::string("ORVEK_SECRET_KEY=") + TestStore::SECRET_KEY};
    }

    static Outcome orvek(const std::vector<std::string>& args, RunOptions options = {}) {
        std::vector<std::string> full = {"secret"};
        full.insert(full.end(), args.begin(), args.end());
        return orvek::testing::run_program(orvek::testing::built_program("orvek/orvek"), full, options);
    }
};

TEST_F(SecretProgram, PutGetListDeleteThroughTheMemoryApi) {
    // Standard input is the value, byte for byte, final line feed included.
    auto put = orvek({"put", kBucket, "db/password"}, {.env = memory_env(), .stdin_text = "abc\n"});
    EXPECT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "stored secret db/password (version 1)\n");
    EXPECT_EQ(orvek({"get", kBucket, "db/password"}, {.env = memory_env()}).out, "abc\n");
    put = orvek({"put", kBucket, "db/password", "--value", "abc"}, {.env = memory_env()});
    EXPECT_EQ(put.out, "stored secret db/password (version 2)\n");
    EXPECT_NE(put.err.find("--value"), std::string::npos) << put.err;  // warned of, not shown
    EXPECT_EQ(put.err.find("abc"), std::string::npos) << put.err;
    put = orvek({"put", kBucket, "empty"}, {.env = memory_env(), .stdin_text = ""});
    EXPECT_EQ(put.out, "stored secret empty (version 1)\n");
    put = orvek({"put", kBucket, "tab\tname", "--value", "v"}, {.env = memory_env()});
    EXPECT_EQ(put.out, "stored secret tab\\x09name (version 1)\n");

    auto get = orvek({"get", kBucket, "db/password"}, {.env = memory_env()});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "abc");
    get = orvek({"get", kBucket, "empty"}, {.env = memory_env()});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, "");

    // Names are server text: a control character in one cannot forge a line.
    auto list = orvek({"list", kBucket}, {.env = memory_env()});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "db/password\nempty\ntab\\x09name\n");

    auto del = orvek({"delete", kBucket, "db/password"}, {.env = memory_env()});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_EQ(del.out, "deleted secret db/password\n");

    for (const std::string word : {"get", "delete"}) {
        auto missing = orvek({word, kBucket, "db/password"}, {.env = memory_env()});
        EXPECT_EQ(missing.status, 1);
        EXPECT_TRUE(missing.err.starts_with("Error: secret not found")) << missing.err;
        EXPECT_EQ(missing.out, "");
    }
    auto none = orvek({"list", "no-such-bucket"}, {.env = memory_env()});
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.starts_with("Error: ")) << none.err;

    // A missing credential is reported after standard input was read.
    auto nokeys = orvek({"put", kBucket, "k"}, {.env = {"ORVEK_ENDPOINT_URL=" + store().endpoint()}, .stdin_text = "v"});
    EXPECT_EQ(nokeys.status, 1);
    EXPECT_TRUE(nokeys.err.starts_with("Error: ")) << nokeys.err;

    auto empty_list = orvek({"list", kBucket}, {.env = memory_env()});
    EXPECT_EQ(empty_list.status, 0);
    EXPECT_EQ(empty_list.out, "empty\ntab\\x09name\n");
}

TEST_F(SecretProgram, UsageErrorsAndHelp) {
    auto bare = orvek({});
    EXPECT_EQ(bare.status, 2);
    EXPECT_EQ(bare.out, "");
    auto help = orvek({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("provision"), std::string::npos);
    auto conflict = orvek({"provision", "--bucket", "b", "--grant", "A=x"}, {.env = {"ORVEK_SECRET_STORE_ENDPOINT=" + vault()}});
    EXPECT_EQ(conflict.status, 2) << conflict.err;
    auto grant = orvek({"provision", "--store-endpoint", vault(), "--grant", "A"});
    EXPECT_EQ(grant.status, 1);
    EXPECT_EQ(grant.err, "Error: invalid --grant 'A': expected VAR=secret-name\n");
    auto nowhere = orvek({"provision", "--grant", "A=x"});
    EXPECT_EQ(nowhere.err, "Error: provide either --bucket or --store-endpoint\n");
    auto no_url = orvek({"provision", "--bucket", kBucket, "--grant", "A=x"});
    EXPECT_EQ(no_url.err, "Error: --bucket requires --endpoint-url (or ORVEK_ENDPOINT_URL)\n");
    EXPECT_TRUE(vault_log().empty());
}

TEST_F(SecretProgram, ProvisionPrintsSortedLines) {
    set_secrets({{"y", "second value"}, {"x", "first"}, {"team/a", ""}});
    auto out = orvek({"provision", "--store-endpoint", vault(), "--grant", "B=y", "--grant", "A=x", "--grant", "C=team/a"},
                     {.env = {std::string("ORVEK_SECRET_STORE_TOKEN=") + kToken}});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, "A=first\nB=second value\nC=\n");
    EXPECT_EQ(out.err, "");

    // The same from a Memory Bucket.
    ASSERT_EQ(orvek({"put", kBucket, "k", "--value", "from-memory"}, {.env = memory_env()}).status, 0);
    auto mem = orvek({"provision", "--bucket", kBucket, "--grant", "K=k"}, {.env = memory_env()});
    EXPECT_EQ(mem.status, 0) << mem.err;
    EXPECT_EQ(mem.out, "K=from-memory\n");
    auto missing = orvek({"provision", "--bucket", kBucket, "--grant", "K=k", "--grant", "M=missing"}, {.env = memory_env()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_TRUE(missing.err.starts_with("Error: secret not found: missing")) << missing.err;
    auto no_bucket = orvek({"provision", "--bucket", "no-such-bucket", "--grant", "K=k"}, {.env = memory_env()});
    EXPECT_EQ(no_bucket.status, 1);
    EXPECT_EQ(no_bucket.out, "");
    EXPECT_TRUE(no_bucket.err.starts_with("Error: Memory Bucket not found\n")) << no_bucket.err;
}

TEST_F(SecretProgram, ProvisionRefusesALineBreakBeforePrintingAnything) {
    set_secrets({{"a", "fine"}, {"evil", "x\nLD_PRELOAD=/tmp/evil.so"}});
    auto out = orvek({"provision", "--store-endpoint", vault(), "--store-token", kToken, "--grant", "A=a", "--grant", "Z=evil"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("'evil'"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("LD_PRELOAD"), std::string::npos) << out.err;
    // The token given as an option draws a warning that does not show it.
    EXPECT_NE(out.err.find("--store-token"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(kToken), std::string::npos) << out.err;
}

TEST_F(SecretProgram, LaunchedProgramsStatus) {
    set_secrets({{"x", "v"}});
    const std::vector<std::string> env = {std::string("ORVEK_SECRET_STORE_TOKEN=") + kToken,
                                          "ORVEK_SECRET_STORE_ENDPOINT=" + vault()};
    auto three = orvek({"provision", "--grant", "A=x", "--", "sh", "-c", "exit 3"}, {.env = env});
    EXPECT_EQ(three.status, 3) << three.err;
    auto killed = orvek({"provision", "--grant", "A=x", "--", "sh", "-c", "kill -9 $$"}, {.env = env});
    EXPECT_EQ(killed.status, 1) << killed.err;
    auto ok = orvek({"provision", "--grant", "A=x", "--", "sh", "-c", "printf %s \"$A\""}, {.env = env});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "v");
    auto absent = orvek({"provision", "--grant", "A=x", "--", "/nonexistent/program"}, {.env = env});
    EXPECT_EQ(absent.status, 1);
    EXPECT_TRUE(absent.err.starts_with("Error: ")) << absent.err;
    // A failed fetch launches nothing.
    TempDir dir;
    const auto marker = dir.path() / "ran";
    auto failed = orvek({"provision", "--grant", "A=x", "--grant", "B=missing", "--", "touch", marker.string()}, {.env = env});
    EXPECT_EQ(failed.status, 1);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SecretProgram, TheLaunchedProgramGetsTheSecretsAndNothingOfTheLauncher) {
    set_secrets({{"x", "provisioned value"}, {"r", "granted-region"}});
    TempDir dir;
    const std::string secret_key = "memory-secret-key-on-the-command-line";
    const std::string token = kToken;
    // A descriptor the launcher inherited without close-on-exec must not reach the child.
    const int leaked = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaked, 3);
    // The child lists its own descriptors through another process (ls, on the standard output
    // it shares; a redirection would open more), then copies its environment and its parent's
    // command line.
    const std::string script = "ls /proc/$$/fd; env > \"$OUT/env\"; grep '^SigIgn:' /proc/$$/status > \"$OUT/ignored\"; "
                               "tr '\\000' '\\n' < /proc/$PPID/cmdline > \"$OUT/cmdline\"; exit 0";
    std::vector<std::string> env = {"OUT=" + dir.path().string(),       "ORVEK_TLS_CA_FILE=/ca.pem",
                                    "ORVEK_TLS_SERVER_NAME=example.com", "ORVEK_ENDPOINT_URL=http://e",
                                    "ORVEK_ACCESS_KEY=ak",               "ORVEK_SESSION_TOKEN=st",
                                    "ORVEK_CREDENTIALS_FILE=/creds",      "ORVEK_REGION=eu-west-1"};
    auto out = orvek({"provision", "--store-endpoint", vault(), "--store-token", token, "--secret-key=" + secret_key,
                      "--grant", "A=x", "--grant", "ORVEK_REGION=r", "--", "sh", "-c", script},
                     {.env = env});
    ::close(leaked);
    ASSERT_EQ(out.status, 0) << out.err;

    EXPECT_EQ(out.out, "0\n1\n2\n");

    const auto child_env = io_util::read_file(dir.path() / "env").value_or("");
    EXPECT_NE(child_env.find("\nA=provisioned value\n"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("ORVEK_REGION=granted-region\n"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("ORVEK_TLS_CA_FILE=/ca.pem\n"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("ORVEK_TLS_SERVER_NAME=example.com\n"), std::string::npos) << child_env;
    for (const char* gone : {"ORVEK_SECRET_STORE_TOKEN", "ORVEK_SECRET_STORE_ENDPOINT", "ORVEK_ACCESS_KEY",
                             "ORVEK_SECRET_KEY", "ORVEK_SESSION_TOKEN", "ORVEK_CREDENTIALS_FILE", "ORVEK_ENDPOINT_URL"})
        EXPECT_EQ(child_env.find(std::string(gone) + "="), std::string::npos) << gone;
    EXPECT_EQ(child_env.find(token), std::string::npos);

    // The launcher ignores SIGPIPE; the child must not (a pipeline's writer would print errors
    // instead of ending quietly).
    const auto ignored = io_util::read_file(dir.path() / "ignored").value_or("");
    ASSERT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
    const auto mask = std::stoull(ignored.substr(7), nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << ignored;

    // The launcher still runs while the child reads its command line: the credentials are
    // overwritten there, the rest is as given.
    const auto cmdline = io_util::read_file(dir.path() / "cmdline").value_or("");
    EXPECT_EQ(cmdline.find(token), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find(secret_key), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("\n--store-token\n"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("\n--grant\nA=x\n"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("\n" + vault() + "\n"), std::string::npos) << cmdline;

    // The store saw the token.
    const auto log = vault_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + token);
}

}  // namespace
}  // namespace orvek
