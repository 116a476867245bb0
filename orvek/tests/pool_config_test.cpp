// The mount's S3 client settings as the endpoint pool takes them.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "mount/client_settings.hpp"

namespace orvek::cli {
namespace {

// Fills in client settings by hand, passes them to pool_config() and checks the configuration that
// comes out. The first test covers conversions that need nothing but memory. The second shows that
// a credentials file is loaded during the conversion: a missing file fails it, and a loaded one
// can be deleted afterwards.
TEST(PoolConfig, FromClientSettings) {
    ClientSettings s;
    s.region = {"eu-west-1", true};
    s.endpoint_urls = {"http://n{1...3}"};
    s.addressing_style = AddressingStyle::Path;
    s.auth = AuthStaticKeys{"AK", "SK", "TOK"};
    s.part_config = {8u << 20, 32u << 20};
    s.user_agent = {"orvek/1.0", {{"mp-readonly", std::nullopt}, {"mp-cache-ttl", "300s"}}};
    s.health_check = HealthCheckSettings{"/health", std::chrono::seconds(2), std::chrono::seconds(3), true};
    s.request_timeout = std::chrono::seconds(30);
    s.tls_server_name = "s3.internal";
    auto c = pool_config(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->region.name, "eu-west-1");
    // The `{1...3}` pattern passes through as one unexpanded entry.
    EXPECT_EQ(c->endpoint_urls, s.endpoint_urls);
    EXPECT_EQ(c->addressing_style, orvek_client::endpoint_config::AddressingStyle::Path);
    const auto* keys = std::get_if<orvek_client::zelto_client::CredentialsProvider>(&c->auth_config);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->session_token, "TOK");
    // The second of the two sizes, 32 MiB, is the one for writes.
    EXPECT_EQ(c->part_config.write_size_bytes, 32u << 20);
    const auto& fields = c->user_agent.fields();
    // Keeps size() - 2 below from wrapping. The fields are checked from the back, so others may
    // stand in front.
    ASSERT_GE(fields.size(), 2u);
    // A field without a value is just its name after `md/`; one with a value adds it after `#`.
    EXPECT_EQ(fields[fields.size() - 2], "md/mp-readonly");
    EXPECT_EQ(fields.back(), "md/mp-cache-ttl#300s");
    EXPECT_EQ(c->user_agent.prefix(), "orvek/1.0");
    ASSERT_TRUE(c->health_check);
    EXPECT_TRUE(c->health_check->optimistic);
    EXPECT_EQ(c->request_timeout, std::optional<std::chrono::nanoseconds>(std::chrono::seconds(30)));
    EXPECT_EQ(c->tls_server_name, "s3.internal");
}

TEST(PoolConfig, CredentialsFileIsReadAtOnce) {
    const auto path = std::filesystem::temp_directory_path() / ("orvek-cli-creds-" + std::to_string(::getpid()));
    ClientSettings s;
    s.auth = AuthCredentialsFile{path};
    auto missing = pool_config(s);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(orvek_base::chain_string(*missing.error()).starts_with("reading credentials file " + path.string()));

    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before pool_config() reads it.
    std::ofstream(path) << R"({"access_key_id":"AK","secret_access_key":"SK"})";
    ::chmod(path.c_str(), 0600);
    auto c = pool_config(s);
    // Removed before the assertions, so a failing one leaves no file behind and fetch() has to
    // answer without it.
    std::filesystem::remove(path);
    ASSERT_TRUE(c);
    const auto* file = std::get_if<orvek_client::zelto_client::CredentialsFile>(&c->auth_config);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->provider->fetch().access_key, "AK");
}

}  // namespace
}  // namespace orvek::cli
