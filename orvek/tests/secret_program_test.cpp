// The built program's secret command against the test store: put, get, list and delete
// through the Memory API (a value typed on a terminal, the bound on standard input);
// provision from the HTTP secret store and from a Memory Bucket, printed or launched (exit
// statuses, the launched program's environment and descriptors, and what it can read of its
// parent, as root and as an unprivileged user).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>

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

    // A program of the build tree where the unprivileged user can run it: the build tree may
    // sit where that user cannot reach (a 0700 home), so it is linked into `dir`, or else copied.
    static std::string reachable(const TempDir& dir, const std::string& built) {
        const std::filesystem::path from = orvek::testing::built_program(built);
        const auto to = dir.path() / from.filename();
        std::error_code ec;
        std::filesystem::create_hard_link(from, to, ec);
        if (ec) std::filesystem::copy_file(from, to);
        std::filesystem::permissions(to, std::filesystem::perms(0755));
        return to.string();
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
    const std::string bin = reachable(dir, "orvek/orvek");
    const std::string probe = reachable(dir, "orvek/orvek_parent_probe");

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

// The launched command has the signal dispositions and mask of the launcher's caller, whatever
// the launcher itself ignored or reset meanwhile.
TEST_F(SecretProgram, TheLaunchedProgramKeepsItsCallersSignals) {
    set_secrets({{"x", "v"}});
    const std::vector<std::string> env = {std::string("ORVEK_SECRET_STORE_TOKEN=") + kToken,
                                          "ORVEK_SECRET_STORE_ENDPOINT=" + vault()};
    const auto bit = [](int sig) { return 1ull << (sig - 1); };
    const auto field = [](const std::string& status, const std::string& name) {
        const auto at = status.find(name + ":");
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + name.size() + 1), nullptr, 16);
    };
    const struct {
        const char* name;
        std::vector<std::string> caller;  // what starts the launcher, before its own words
        unsigned long long ignored;
        unsigned long long blocked;
    } callers[] = {
        {"plain", {}, 0, 0},
        {"ignoring", {"/usr/bin/env", "--ignore-signal=HUP,PIPE,CHLD,INT"}, bit(SIGHUP) | bit(SIGPIPE) | bit(SIGCHLD) | bit(SIGINT), 0},
        {"blocking", {"/usr/bin/env", "--block-signal=USR2,TERM,PIPE"}, 0, bit(SIGUSR2) | bit(SIGTERM) | bit(SIGPIPE)},
    };
    const std::string bin = orvek::testing::built_program("orvek/orvek");
    const std::vector<std::string> look = {"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"};
    for (const auto& c : callers) {
        SCOPED_TRACE(c.name);
        // What the command sees when the caller starts it itself, and through the launcher.
        const auto run = [&](const std::vector<std::string>& launcher) {
            std::vector<std::string> args = c.caller;
            args.insert(args.end(), launcher.begin(), launcher.end());
            args.insert(args.end(), look.begin(), look.end());
            const std::string program = args.front() == "grep" ? "/usr/bin/grep" : args.front();
            return orvek::testing::run_program(program, {args.begin() + 1, args.end()}, {.env = env});
        };
        const auto direct = run({});
        const auto through = run({bin, "secret", "provision", "--grant", "A=x", "--"});
        ASSERT_EQ(direct.status, 0) << direct.err;
        ASSERT_EQ(through.status, 0) << through.err;
        EXPECT_EQ(through.out, direct.out);
        EXPECT_EQ(field(through.out, "SigIgn") & (c.ignored | bit(SIGPIPE)), c.ignored) << through.out;
        EXPECT_EQ(field(through.out, "SigBlk") & c.blocked, c.blocked) << through.out;
    }
    // Under nohup the command outlives a hangup.
    auto nohup = orvek::testing::run_program(
        "/usr/bin/nohup", {bin, "secret", "provision", "--grant", "A=x", "--", "sh", "-c", "kill -HUP $$; echo alive"},
        {.env = env});
    EXPECT_EQ(nohup.status, 0) << nohup.err;
    EXPECT_EQ(nohup.out, "alive\n");
}

// While the launcher fetches, it holds the store token (and its environment holds it too):
// another process of the same user reads neither its memory nor its environment. The command
// it launches is an ordinary process of that user again.
TEST_F(SecretProgram, TheLaunchersMemoryIsNotReadableWhileItFetches) {
    set_secrets({{"x", "v"}});
    ASSERT_EQ(store().admin("POST", "/__admin/vault/answers", json::array({{{"name", "x"}, {"hang", true}}}).dump()).status,
              200);
    TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const auto token = dir.write("token", kToken);
    std::filesystem::permissions(token, std::filesystem::perms(0644));
    const std::string bin = reachable(dir, "orvek/orvek");
    const std::string probe = reachable(dir, "orvek/orvek_parent_probe");
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    const std::string env_token = std::string("ORVEK_SECRET_STORE_TOKEN=") + kToken;

    // The launcher, as the unprivileged user, waiting for an answer that never comes.
    std::vector<std::string> words = as_nobody;
    words.insert(words.end(), {bin, "secret", "provision", "--store-endpoint", vault(), "--grant", "A=x", "--", "true"});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = {env_token, "PATH=/usr/bin:/bin", "HOME=" + dir.path().string()};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t launcher = -1;
    ASSERT_EQ(::posix_spawn(&launcher, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto asked = [&] {
        for (const auto& entry : vault_log())
            if (entry["name"] == "x") return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!asked() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool fetching = asked();

    std::vector<std::string> look = as_nobody;
    look.insert(look.end(), {probe, "--pid", std::to_string(launcher), "canary-not-looked-for", token.string()});
    auto seen = orvek::testing::run_program(look.front(), {look.begin() + 1, look.end()});
    ::kill(launcher, SIGKILL);
    orvek::testing::wait_exit(launcher);
    ASSERT_TRUE(fetching);
    ASSERT_EQ(seen.status, 0) << seen.err;
    EXPECT_NE(seen.out.find("uid 65534\n"), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("mem unreadable\n"), std::string::npos) << seen.out;
    EXPECT_NE(seen.out.find("environ unreadable\n"), std::string::npos) << seen.out;
    EXPECT_EQ(seen.out.find(" holds "), std::string::npos) << seen.out;

    // The command launched once the fetch is answered is dumpable again: its files under /proc
    // belong to its user, not to root.
    std::vector<std::string> run = as_nobody;
    run.insert(run.end(), {bin, "secret", "provision", "--store-endpoint", vault(), "--grant", "A=x", "--", "sh", "-c",
                           "stat -c %u /proc/$$/environ"});
    auto launched = orvek::testing::run_program(run.front(), {run.begin() + 1, run.end()},
                                                {.env = {env_token}, .cwd = dir.path()});
    EXPECT_EQ(launched.status, 0) << launched.err;
    EXPECT_EQ(launched.out, "65534\n");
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

// The program run as a shell runs a job: on a terminal of its own, in the terminal's foreground
// process group, under a session leader that waits for it (so that a stop signal stops it, and
// the terminal stays open after it ended, for its modes to be looked at).
class TerminalJob {
public:
    TerminalJob(const std::vector<std::string>& words, const std::vector<std::string>& env) {
        env_ = env;
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        words_ = words;
        for (auto& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0) return;
        leader_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (leader_ == 0) lead(report[1]);
        ::close(report[1]);
        report_ = report[0];
        if (leader_ > 0 && !read_report(&job_, sizeof job_)) job_ = -1;
    }
    ~TerminalJob() {
        if (job_ > 0 && !ended_) ::kill(job_, SIGKILL);
        if (leader_ > 0) {
            ::kill(leader_, SIGKILL);
            ::waitpid(leader_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
        if (report_ >= 0) ::close(report_);
    }
    TerminalJob(const TerminalJob&) = delete;
    TerminalJob& operator=(const TerminalJob&) = delete;

    bool started() const { return job_ > 0; }
    pid_t job() const { return job_; }
    const std::string& seen() const { return seen_; }
    bool wait_for(const std::string& text) { return read_terminal(master_, seen_, text); }
    bool type(std::string_view text) {
        return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The local modes of the terminal as the job sees them.
    tcflag_t local_modes() const {
        termios t{};
        return ::tcgetattr(master_, &t) == 0 ? t.c_lflag : 0;
    }
    // Whether the terminal comes to echo and to hand over whole lines (`on`), or neither, in time.
    bool modes_become(bool on) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        const tcflag_t want = on ? (ECHO | ICANON) : 0;
        while ((local_modes() & (ECHO | ICANON)) != want) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Whether the job comes to be stopped (`stopped`) or running, in time.
    bool stopped_becomes(bool stopped) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            const auto stat = io_util::read_file("/proc/" + std::to_string(job_) + "/stat").value_or("");
            const auto state = stat.find(") ");
            if (state != std::string::npos && state + 2 < stat.size() && (stat[state + 2] == 'T') == stopped) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The job's exit status, or 128 + the signal that ended it.
    int wait() {
        int status = 0;
        if (!read_report(&status, sizeof status)) return -1;
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    // In the session leader (after fork: system calls only).
    [[noreturn]] void lead(int report) {
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            // Taking the terminal from the background would stop it, were SIGTTOU not blocked.
            sigset_t ttou;
            sigset_t was;
            ::sigemptyset(&ttou);
            ::sigaddset(&ttou, SIGTTOU);
            ::sigprocmask(SIG_BLOCK, &ttou, &was);
            ::tcsetpgrp(STDIN_FILENO, ::getpid());
            ::sigprocmask(SIG_SETMASK, &was, nullptr);
            ::execve(argv_[0], argv_.data(), envp_.data());
            ::_exit(127);
        }
        ::setpgid(job, job);
        (void)!::write(report, &job, sizeof job);
        int status = 0;
        while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
        (void)!::write(report, &status, sizeof status);
        for (;;) ::pause();
    }

    bool read_report(void* to, std::size_t size) {
        pollfd p{report_, POLLIN, 0};
        if (::poll(&p, 1, 120'000) != 1) return false;
        return ::read(report_, to, size) == static_cast<ssize_t>(size);
    }

    std::vector<std::string> env_;
    std::vector<char*> envp_;
    std::vector<std::string> words_;
    std::vector<char*> argv_;
    int master_ = -1;
    int report_ = -1;
    pid_t leader_ = -1;
    pid_t job_ = -1;
    bool ended_ = false;
    std::string seen_;
};

class SecretOnATerminal : public SecretProgram {
protected:
    // `orvek secret put notes NAME` on a terminal, with the store's connection in its environment.
    static std::unique_ptr<TerminalJob> put(const std::string& name) {
        std::vector<std::string> env = memory_env();
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("ORVEK_")) env.emplace_back(*e);
        return std::make_unique<TerminalJob>(
            std::vector<std::string>{orvek::testing::built_program("orvek/orvek"), "secret", "put", kBucket, name},
            env);
    }
    static std::string prompt(const std::string& name) { return "Value of secret " + name + " (not shown"; }
    static std::string stored(const std::string& name) {
        auto get = orvek({"get", kBucket, name}, {.env = memory_env()});
        return get.status == 0 ? get.out : "<" + get.err + ">";
    }
};

// On a terminal the value is typed (or pasted) unseen after a prompt on standard error that says
// how to end it, and is stored whole: every line of it, however long, up to the end-of-input
// character; the terminal is as it was afterwards.
TEST_F(SecretOnATerminal, TypedValuesAreStoredWhole) {
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIIBVAIBADANBgkqhkiG9w0BAQEFAASCAT4wggE6AgEAAkEAq7BFUpkGp3+LQmlQ\n"
        "-----END PRIVATE KEY-----\n";
    std::string long_value;
    while (long_value.size() < 5000) long_value += "0123456789abcdefghijklmnopqrstuvwxyz";
    long_value.resize(5000);
    const struct {
        const char* name;
        std::string typed;
        std::string value;
    } cases[] = {
        {"short", "s3cr3t value\x04", "s3cr3t value"},
        {"line", "s3cr3t value\n\x04", "s3cr3t value\n"},
        {"pem", pem + "\x04", pem},
        {"long", long_value + "\x04", long_value},
        {"empty", "\x04", ""},
        {"after-end", "kept\x04" "dropped\n", "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = put(c.name);
        ASSERT_TRUE(job->started());
        ASSERT_TRUE(job->wait_for(prompt(c.name))) << job->seen();
        ASSERT_TRUE(job->wait_for("): ")) << job->seen();
        EXPECT_NE(job->seen().find("Ctrl-D"), std::string::npos) << job->seen();
        EXPECT_EQ(job->local_modes() & (ECHO | ICANON), 0u);
        ASSERT_TRUE(job->type(c.typed));
        EXPECT_TRUE(job->wait_for("stored secret " + std::string(c.name) + " (version 1)\r\n")) << job->seen();
        EXPECT_EQ(job->wait(), 0) << job->seen();
        EXPECT_EQ(job->local_modes() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
        EXPECT_EQ(stored(c.name), c.value);
    }
    // Nothing typed was echoed.
    auto job = put("unseen");
    ASSERT_TRUE(job->wait_for(prompt("unseen"))) << job->seen();
    ASSERT_TRUE(job->type("s3cr3t\x04"));
    EXPECT_TRUE(job->wait_for("stored secret unseen (version 1)")) << job->seen();
    EXPECT_EQ(job->wait(), 0) << job->seen();
    EXPECT_EQ(job->seen().find("s3cr3t"), std::string::npos) << job->seen();
}

// A signal that stops the command while a value is typed gives the terminal back as it was, and
// typing goes on unseen when it continues; one that ends it leaves the terminal as it was and
// stores nothing.
TEST_F(SecretOnATerminal, SignalsGiveTheTerminalBack) {
    {
        auto job = put("stopped");
        ASSERT_TRUE(job->wait_for(prompt("stopped"))) << job->seen();
        ASSERT_TRUE(job->modes_become(false));
        ASSERT_TRUE(job->type("\x1a"));  // Ctrl-Z
        EXPECT_TRUE(job->stopped_becomes(true));
        EXPECT_TRUE(job->modes_become(true));
        ASSERT_EQ(::kill(job->job(), SIGCONT), 0);
        EXPECT_TRUE(job->stopped_becomes(false));
        EXPECT_TRUE(job->modes_become(false));
        ASSERT_TRUE(job->type("first line\nsecond line\x04"));
        EXPECT_TRUE(job->wait_for("stored secret stopped (version 1)")) << job->seen();
        EXPECT_EQ(job->wait(), 0) << job->seen();
        EXPECT_TRUE(job->modes_become(true));
        EXPECT_EQ(stored("stopped"), "first line\nsecond line");
    }
    const struct {
        const char* name;
        int signal;
        const char* typed;  // the key that sends it, or none: sent by another process
    } endings[] = {
        {"interrupted", SIGINT, "\x03"},
        {"terminated", SIGTERM, nullptr},
        {"hung-up", SIGHUP, nullptr},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.name);
        auto job = put(e.name);
        ASSERT_TRUE(job->wait_for(prompt(e.name))) << job->seen();
        ASSERT_TRUE(job->modes_become(false));
        ASSERT_TRUE(job->type("half a value"));
        if (e.typed)
            ASSERT_TRUE(job->type(e.typed));
        else
            ASSERT_EQ(::kill(job->job(), e.signal), 0);
        EXPECT_EQ(job->wait(), 128 + e.signal) << job->seen();
        EXPECT_EQ(job->local_modes() & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
        EXPECT_TRUE(stored(e.name).starts_with("<Error: secret not found")) << stored(e.name);
    }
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
