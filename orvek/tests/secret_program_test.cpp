// The built program's secret command against the test store: put, get, list and delete
// through the Memory API (a value typed on a terminal, the bound on standard input);
// provision from the HTTP secret store and from a Memory Bucket, printed or launched (exit
// statuses, the launched program's environment and descriptors, and what it can read of its
// parent, as root and as an unprivileged user).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <random>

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
    // The command takes the launcher's place: its caller sees the signal that ended it.
    auto killed = orvek({"provision", "--grant", "A=x", "--", "sh", "-c", "kill -9 $$"}, {.env = env});
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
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
                               "echo $PPID > \"$OUT/parent\"; exit 0";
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

    // The command took the launcher's place: its parent is the launcher's caller.
    EXPECT_EQ(io_util::read_file(dir.path() / "parent").value_or(""), std::to_string(::getpid()) + "\n");

    // The store saw the token.
    const auto log = vault_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + token);
}

// A launched program reads what it can of its parent (the environment, the command line and,
// where the kernel allows, the memory), as root and as an unprivileged user, after the
// launcher was given the store token or the Memory API keys in its environment and on its
// command line: none of them is there.
TEST_F(SecretProgram, NothingOfItsParentGivesALaunchedProgramTheTokenOrTheKeys) {
    set_secrets({{"x", "v"}});
    ASSERT_EQ(orvek({"put", kBucket, "k", "--value", "v"}, {.env = memory_env()}).status, 0);
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::random_device rd;
    const auto random_text = [&] { return std::to_string(rd()) + std::to_string(rd()) + std::to_string(rd()); };
    const auto readable = [&](const std::string& name, const std::string& text) {
        const auto p = dir.write(name, text);
        std::filesystem::permissions(p, std::filesystem::perms(0644));
    };
    readable("token", kToken);  // the one the test store's secret store takes
    readable("access", TestStore::ACCESS_KEY);
    readable("secret", TestStore::SECRET_KEY);
    const std::string canary = "parent-canary-" + random_text();
    // The build tree may sit where the unprivileged user cannot reach (a 0700 home): the
    // programs run from the test's own directory, linked there or else copied.
    const auto reachable = [&](const std::string& built) {
        const std::filesystem::path from = orvek::testing::built_program(built);
        const auto to = dir.path() / from.filename();
        std::error_code ec;
        std::filesystem::create_hard_link(from, to, ec);
        if (ec) std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms(0755));
        return to.string();
    };
    const std::string bin = reachable("orvek/orvek");
    const std::string probe = reachable("orvek/orvek_parent_probe");

    // A subshell reads the credentials from the files and replaces itself with the launcher, so
    // that the shell that started it, the launched program's parent from then on, never held
    // them: whatever the probe finds there came from the launcher.
    const struct {
        const char* name;
        std::string launch;
    } sources[] = {
        {"secret store",
         "ORVEK_SECRET_STORE_TOKEN=$(cat \"$D/token\"); export ORVEK_SECRET_STORE_TOKEN; exec \"$BIN\" secret "
         "provision --store-endpoint \"$VAULT\" --grant A=x -- \"$PROBE\" \"$CANARY\" \"$D/token\""},
        {"store token on the command line",
         "exec \"$BIN\" secret provision --store-endpoint \"$VAULT\" --store-token \"$(cat \"$D/token\")\" --grant A=x "
         "-- \"$PROBE\" \"$CANARY\" \"$D/token\""},
        {"memory bucket",
         "ORVEK_ACCESS_KEY=$(cat \"$D/access\"); export ORVEK_ACCESS_KEY; exec \"$BIN\" secret provision --bucket "
         "notes --endpoint-url \"$ENDPOINT\" --secret-key \"$(cat \"$D/secret\")\" --grant A=k -- \"$PROBE\" "
         "\"$CANARY\" \"$D/access\" \"$D/secret\""},
    };
    const struct {
        const char* name;
        std::vector<std::string> prefix;
        unsigned uid;
    } users[] = {
        {"root", {}, 0},
        {"nobody", {"--reuid=65534", "--regid=65534", "--clear-groups"}, 65534},
    };
    for (const auto& user : users) {
        for (const auto& source : sources) {
            SCOPED_TRACE(std::string(user.name) + ", " + source.name);
            const std::string script = "(" + source.launch + "); echo \"status=$?\"";
            std::vector<std::string> args = user.prefix;
            args.insert(args.end(), {"/bin/sh", "-c", script});
            auto run = orvek::testing::run_program(
                user.prefix.empty() ? "/bin/sh" : "/usr/bin/setpriv",
                user.prefix.empty() ? std::vector<std::string>{"-c", script} : args,
                {.env = {"D=" + dir.path().string(), "BIN=" + bin, "PROBE=" + probe, "VAULT=" + vault(),
                         "ENDPOINT=" + store().endpoint(), "CANARY=" + canary}});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("uid " + std::to_string(user.uid) + "\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("environ clean\n"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("cmdline clean\n"), std::string::npos) << run.out;
            EXPECT_EQ(run.out.find(" holds "), std::string::npos) << run.out;
            // Root reads any memory; another user where the kernel lets it.
            if (user.uid == 0 || run.out.find("mem unreadable\n") == std::string::npos) {
                EXPECT_NE(run.out.find("mem clean\n"), std::string::npos) << run.out;
                EXPECT_NE(run.out.find("mem canary\n"), std::string::npos) << run.out;
            }
            EXPECT_NE(run.out.find("status=0\n"), std::string::npos) << run.out << run.err;
        }
    }
}

// Reads what `fd` (a terminal's master side) gives until `want` has been seen, or until the
// other side is closed when `want` is empty; false when the wait ran out first.
bool read_terminal(int fd, std::string& seen, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (want.empty() || seen.find(want) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return want.empty();  // EIO once the other side is closed
        seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// On a terminal the value is typed unseen after a prompt on standard error, and the line feed
// that ends it is not part of it.
TEST_F(SecretProgram, PutOnATerminalReadsTheValueWithoutEcho) {
    std::vector<std::string> env_store = memory_env();
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("ORVEK_")) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = orvek::testing::built_program("orvek/orvek");
    std::vector<std::string> words = {bin, "secret", "put", kBucket, "typed"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    std::string seen;
    const bool prompted = read_terminal(master, seen, "Value of secret typed (not shown): ");
    if (prompted) {
        const std::string typed = "s3cr3t value\n";
        EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        EXPECT_TRUE(read_terminal(master, seen, ""));
    } else {
        ::kill(pid, SIGKILL);
    }
    ::close(master);
    EXPECT_EQ(orvek::testing::wait_exit(pid), 0) << seen;
    ASSERT_TRUE(prompted) << seen;
    EXPECT_EQ(seen.find("s3cr3t"), std::string::npos) << seen;
    EXPECT_NE(seen.find("stored secret typed (version 1)"), std::string::npos) << seen;
    auto get = orvek({"get", kBucket, "typed"}, {.env = memory_env()});
    EXPECT_EQ(get.out, "s3cr3t value");
}

// Standard input gives at most the largest value the stores accept.
TEST_F(SecretProgram, PutTakesAtMostOneMebibyteFromStandardInput) {
    TempDir dir;
    const auto at = dir.write("at", std::string(1 << 20, 'a'));
    const auto over = dir.write("over", std::string((1 << 20) + 1, 'b'));
    auto refused = orvek({"put", kBucket, "big"}, {.env = memory_env(), .stdin_path = over});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "Error: the secret value on standard input is larger than 1 MiB (1048576 bytes), the most a secret store "
              "accepts\n");
    EXPECT_EQ(refused.out, "");
    auto taken = orvek({"put", kBucket, "big"}, {.env = memory_env(), .stdin_path = at});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(taken.out, "stored secret big (version 1)\n");
    EXPECT_EQ(orvek({"get", kBucket, "big"}, {.env = memory_env()}).out.size(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace orvek
