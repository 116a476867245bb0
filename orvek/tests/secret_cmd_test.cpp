// The secret command's command line: subcommands, environment fallbacks, conflicts and the
// trailing command; the grant syntax; the printed lines and the launched environment.

#include <gtest/gtest.h>

#include "commands/secret_cmd.hpp"
#include "support.hpp"

namespace orvek::secret_cmd {
namespace {

using orvek::testing::ScopedEnv;
using orvek_secret::Grant;

// Every variable the command reads, unset for the test's scope.
struct CleanEnv {
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    CleanEnv() {
        for (const char* name : {"ORVEK_ENDPOINT_URL", "ORVEK_REGION", "ORVEK_ACCESS_KEY", "ORVEK_SECRET_KEY",
                                 "ORVEK_SESSION_TOKEN", "ORVEK_CREDENTIALS_FILE", "ORVEK_TLS_CA_FILE",
                                 "ORVEK_TLS_SERVER_NAME", "ORVEK_SECRET_STORE_ENDPOINT", "ORVEK_SECRET_STORE_TOKEN"})
            vars.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
};

std::vector<std::string> secret_argv(std::vector<std::string> args) {
    args.insert(args.begin(), {"orvek", "secret"});
    return args;
}

std::expected<SecretCli, argparse::Report> parse(const std::vector<std::string>& args) {
    return parse_secret_cli(secret_argv(args));
}

Provision provision(const std::vector<std::string>& args) {
    auto cli = parse(args);
    if (!cli) throw std::runtime_error(cli.error().text);
    return std::get<Provision>(cli->command);
}

TEST(SecretCli, UsageErrorsAndHelp) {
    CleanEnv clean;
    struct Case {
        std::vector<std::string> args;
        argparse::Report::Kind kind;
    };
    const auto Error = argparse::Report::Kind::Error;
    const auto Help = argparse::Report::Kind::Help;
    const Case cases[] = {
        {{}, Error},                                                  // a subcommand is required
        {{"nope"}, Error},                                            // no such subcommand
        {{"provision", "--store-endpoint", "http://s"}, Error},       // --grant is required
        {{"provision", "--grant", "A=x", "env"}, Error},              // a command only after "--"
        {{"provision", "--bucket", "b", "--store-endpoint", "http://s", "--grant", "A=x"}, Error},
        {{"provision", "--store-token", "t", "--bucket", "b", "--grant", "A=x"}, Error},
        {{"provision", "--bucket", "b", "--bucket", "c", "--grant", "A=x"}, Error},
        {{"provision", "--bucket", "b", "--grant", "A=x", "--version"}, Error},
        {{"put", "b"}, Error},                                        // NAME is required
        {{"get", "b", "k"}, Error},                                   // no endpoint anywhere
        {{"delete", "b", "k", "--yes", "--endpoint-url", "http://e"}, Error},
        {{"--help"}, Help},
        {{"help"}, Help},
        {{"help", "provision"}, Help},
        {{"provision", "-h"}, Help},
        {{"list", "--help"}, Help},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto r = parse(c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
        EXPECT_EQ(r.error().exit_code(), c.kind == Error ? 2 : 0);
    }
    // The help of a level names that level; the hidden command word never shows.
    const auto help = parse({"help", "provision"}).error().text;
    EXPECT_NE(help.find("orvek secret provision"), std::string::npos) << help;
    EXPECT_NE(help.find("--store-endpoint <STORE_ENDPOINT>"), std::string::npos) << help;
    EXPECT_EQ(help.find("--ostrax"), std::string::npos) << help;
    // The printed lines are not for a shell to evaluate; the help says how to launch instead.
    EXPECT_NE(help.find("never for `eval` or `source`"), std::string::npos) << help;
    EXPECT_NE(help.find("-- <command> [args...]"), std::string::npos) << help;
    const auto top = parse({"--help"}).error().text;
    EXPECT_NE(top.find("Provision workspace secrets from a secret-store endpoint"), std::string::npos) << top;
    EXPECT_EQ(top.find("SECRET"), std::string::npos) << top;
}

TEST(SecretCli, Provision) {
    CleanEnv clean;
    auto p = provision({"provision", "--store-endpoint", "http://s", "--grant", "A=x", "--", "env"});
    EXPECT_EQ(p.command, std::vector<std::string>{"env"});
    EXPECT_EQ(p.grants, std::vector<std::string>{"A=x"});
    EXPECT_EQ(p.store_endpoint, "http://s");
    EXPECT_EQ(p.region, "us-east-1");
    EXPECT_FALSE(p.bucket);

    // Words after "--" stay words of the command, dashes and all.
    p = provision({"provision", "--bucket", "b", "--grant", "A=x", "--", "ls", "-l", "--color", "--"});
    EXPECT_EQ(p.command, (std::vector<std::string>{"ls", "-l", "--color", "--"}));

    p = provision({"provision", "--ostrax", "b", "--grant", "B=y", "--grant=A=x", "--grant", "B=z"});
    EXPECT_EQ(p.bucket, "b");
    EXPECT_EQ(p.grants, (std::vector<std::string>{"B=y", "A=x", "B=z"}));
    EXPECT_TRUE(p.command.empty());

    p = provision({"provision", "--bucket=b", "--endpoint-url=http://e", "--region=eu", "--access-key=a",
                   "--secret-key=s", "--session-token=t", "--credentials-file=/c", "--tls-ca-file=/ca",
                   "--tls-server-name=n", "--grant=A=x"});
    EXPECT_EQ(p.endpoint_url, "http://e");
    EXPECT_EQ(p.region, "eu");
    EXPECT_EQ(p.access_key, "a");
    EXPECT_EQ(p.secret_key, "s");
    EXPECT_EQ(p.session_token, "t");
    EXPECT_EQ(p.credentials_file, std::filesystem::path("/c"));
    EXPECT_EQ(p.tls_ca_file, std::filesystem::path("/ca"));
    EXPECT_EQ(p.tls_server_name, "n");

    // An empty --store-token is a value like any other.
    p = provision({"provision", "--store-endpoint", "http://s", "--store-token", "", "--grant", "A=x"});
    EXPECT_EQ(p.store_token, "");
}

TEST(SecretCli, ProvisionEnvironmentFallbacks) {
    CleanEnv clean;
    {
        // The variable counts as given: it conflicts with --bucket.
        ScopedEnv endpoint("ORVEK_SECRET_STORE_ENDPOINT", "http://s");
        EXPECT_FALSE(parse({"provision", "--bucket", "b", "--grant", "A=x"}));
        EXPECT_EQ(provision({"provision", "--grant", "A=x"}).store_endpoint, "http://s");
        // The command line wins over the variable.
        EXPECT_EQ(provision({"provision", "--store-endpoint", "http://t", "--grant", "A=x"}).store_endpoint, "http://t");
    }
    {
        // A token needs a store endpoint, wherever the token comes from.
        ScopedEnv token("ORVEK_SECRET_STORE_TOKEN", "t");
        EXPECT_FALSE(parse({"provision", "--bucket", "b", "--grant", "A=x"}));
        ScopedEnv endpoint("ORVEK_SECRET_STORE_ENDPOINT", "http://s");
        EXPECT_EQ(provision({"provision", "--grant", "A=x"}).store_token, "t");
    }
    {
        // An empty path is refused even when the option is never used.
        ScopedEnv file("ORVEK_CREDENTIALS_FILE", "");
        auto r = parse({"provision", "--store-endpoint", "http://s", "--grant", "A=x"});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().exit_code(), 2);
    }
    ScopedEnv region("ORVEK_REGION", "ap-south-1");
    ScopedEnv url("ORVEK_ENDPOINT_URL", "http://e");
    ScopedEnv access("ORVEK_ACCESS_KEY", "ak");
    const auto p = provision({"provision", "--bucket", "b", "--grant", "A=x"});
    EXPECT_EQ(p.region, "ap-south-1");
    EXPECT_EQ(p.endpoint_url, "http://e");
    EXPECT_EQ(p.access_key, "ak");
}

TEST(SecretCli, MemoryBucketSubcommands) {
    CleanEnv clean;
    ScopedEnv url("ORVEK_ENDPOINT_URL", "http://e");
    auto cli = parse({"put", "b", "k"});
    ASSERT_TRUE(cli) << cli.error().text;
    EXPECT_EQ(cli->_secret, "secret");
    auto put = std::get<Put>(cli->command);
    EXPECT_EQ(put.bucket, "b");
    EXPECT_EQ(put.name, "k");
    EXPECT_FALSE(put.value);
    EXPECT_EQ(put.conn.endpoint_url, "http://e");
    EXPECT_EQ(put.conn.region, "us-east-1");

    put = std::get<Put>(parse({"put", "b", "k", "--value", ""})->command);
    EXPECT_EQ(put.value, "");

    const auto get = std::get<Get>(parse({"get", "b", "db/pass", "--region", "eu"})->command);
    EXPECT_EQ(get.name, "db/pass");
    EXPECT_EQ(get.conn.region, "eu");
    EXPECT_EQ(std::get<List>(parse({"list", "b"})->command).bucket, "b");
    const auto del = std::get<Delete>(parse({"delete", "b", "k", "--endpoint-url", "http://f"})->command);
    EXPECT_EQ(del.conn.endpoint_url, "http://f");
    EXPECT_FALSE(parse({"list", "b", "extra"}));
}

TEST(ParseGrants, Cases) {
    struct Case {
        std::vector<std::string> specs;
        std::vector<Grant> grants;
        std::string error;
    };
    const Case cases[] = {
        {{"B=y", "A=x", "B=z"}, {{"B", "y"}, {"A", "x"}, {"B", "z"}}, ""},
        {{"A=b=c"}, {{"A", "b=c"}}, ""},
        {{" A = x "}, {{" A ", " x "}}, ""},
        {{"=x"}, {}, "invalid --grant '=x': both VAR and secret-name are required"},
        {{"A="}, {}, "invalid --grant 'A=': both VAR and secret-name are required"},
        {{"="}, {}, "invalid --grant '=': both VAR and secret-name are required"},
        {{"A"}, {}, "invalid --grant 'A': expected VAR=secret-name"},
        {{"A=x", "B"}, {}, "invalid --grant 'B': expected VAR=secret-name"},
        {{"C", "=x"}, {}, "invalid --grant 'C': expected VAR=secret-name"},
        // A control character in a variable name would forge lines of the printed form.
        {{"A\nLD_PRELOAD=x"}, {}, "invalid --grant 'A\\x0aLD_PRELOAD=x': the variable name holds a control character"},
        {{"A\x7f=x"}, {}, "invalid --grant 'A\\x7f=x': the variable name holds a control character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.specs));
        auto r = parse_grants(c.specs);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error()->to_string();
            EXPECT_EQ(*r, c.grants);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error()->to_string(), c.error);
        }
    }
}

TEST(EnvLines, SortedAndNoForgedLines) {
    const std::vector<Grant> grants = {{"B", "y"}, {"A", "x"}};
    auto lines = env_lines({{"B", "two words"}, {"A", ""}}, grants);
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, "A=\nB=two words\n");

    for (const std::string value : {"a\nLD_PRELOAD=/tmp/x.so", "a\rb"}) {
        auto refused = env_lines({{"A", "fine"}, {"B", value}}, grants);
        ASSERT_FALSE(refused);
        const auto text = refused.error()->to_string();
        EXPECT_NE(text.find("secret 'y'"), std::string::npos) << text;
        EXPECT_EQ(text.find(value), std::string::npos) << text;
        EXPECT_EQ(text.find("LD_PRELOAD"), std::string::npos) << text;
    }
}

TEST(ChildEnvironment, RemovesTheSourcesVariablesThenSetsTheProvisionedOnes) {
    std::vector<std::string> base_store = {"PATH=/bin", "HOME=/root", "ORVEK_TLS_CA_FILE=/ca", "ORVEK_TLS_SERVER_NAME=n",
                                           "A=inherited", "ORVEK_ENDPOINT_URL_EXTRA=kept"};
    for (auto name : REMOVED_VARIABLES) base_store.push_back(std::string(name) + "=gone");
    std::vector<const char*> base;
    for (const auto& e : base_store) base.push_back(e.c_str());

    const auto env = child_environment(base, {{"A", "provisioned"}, {"ORVEK_REGION", "granted"}});
    EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/root", "ORVEK_TLS_CA_FILE=/ca",
                                             "ORVEK_TLS_SERVER_NAME=n", "ORVEK_ENDPOINT_URL_EXTRA=kept", "A=provisioned",
                                             "ORVEK_REGION=granted"}));
}

TEST(HideOptionValues, OverwritesOnlyTheCredentialsBeforeTheCommand) {
    std::vector<std::string> words = {"orvek",          "secret",        "provision",      "--store-token", "tok1",
                                      "--secret-key=sk", "--session-token", "st",           "--grant",       "A=x",
                                      "--store-endpoint", "http://s",     "--",             "cmd",           "--store-token",
                                      "visible"};
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    hide_option_values(args, CREDENTIAL_OPTIONS);
    EXPECT_EQ(words, (std::vector<std::string>{"orvek", "secret", "provision", "--store-token", "****",
                                               "--secret-key=**", "--session-token", "**", "--grant", "A=x",
                                               "--store-endpoint", "http://s", "--", "cmd", "--store-token",
                                               "visible"}));
}

TEST(TryRunSecret, DeclinesOtherWordsWithoutParsing) {
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"orvek"}, {"orvek", "list"}, {"orvek", "Secret", "--help"}, {"orvek", "bucket", "secret"}}) {
        auto r = try_run_secret(argv);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
    }
}

}  // namespace
}  // namespace orvek::secret_cmd
