// Creating a mount's client: endpoint expansion, the bucket probe with its failures and the
// region redirect, health checks and time-out afterwards, and TLS server-name pinning, all
// against listening ports of the project's test store.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvek_base/log.hpp"
#include "orvek_fs/s3/config.hpp"
#include "orvek_testing/test_pki.hpp"
#include "orvek_testing/test_store.hpp"

namespace {

using namespace std::chrono_literals;
using orvek_fs::s3::S3Path;
using orvek_fs::s3::config::ClientConfig;
using orvek_fs::s3::config::HealthCheckConfig;
using orvek_testing::TestStore;
namespace zc = orvek_client::zelto_client;

// The tests share one store, so its settings, faults and request log carry over from one test to
// the next until they are reset.
TestStore& store() { return TestStore::shared(); }

S3Path path_of(const std::string& bucket) { return *S3Path::parse_s3_uri("s3://" + bucket + "/"); }

// Each request is sent once by the endpoint clients (their own retries would only slow the
// probe's cases down); listening ports and store settings are undone after each test.
class ClientCreation : public ::testing::Test {
protected:
    // This has to be in place before a test makes its client. If a client sent a request more than
    // once, the listings counted in the store's log would no longer equal the probe's own
    // attempts.
    void SetUp() override { ::setenv("ORVEK_MAX_ATTEMPTS", "1", 1); }
    void TearDown() override {
        ::unsetenv("ORVEK_MAX_ATTEMPTS");
        // Resetting the store leaves its listeners open, which the retry test relies on when it
        // resets between steps, so the ports are closed one by one here.
        for (auto p : ports_) store().close_listener(p);
        store().reset();
    }
    // Asks for port 0, so that a free port is chosen, and remembers the result for TearDown. The
    // port comes back as text, ready to be put into a URL. Without a certificate and key it serves
    // plain HTTP, with them TLS.
    std::string listener(const std::string& cert = {}, const std::string& key = {}) {
        ports_.push_back(store().open_listener(0, cert, key));
        return std::to_string(ports_.back());
    }
    // A configuration that works against the store as it stands; tests then spoil or extend one
    // field. The false beside the region means that the user did not name it, which is what
    // permits a redirect to another region.
    static ClientConfig config(std::vector<std::string> urls) {
        ClientConfig c;
        c.region = {"us-east-1", false};
        c.endpoint_urls = std::move(urls);
        c.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
        return c;
    }
    // Counts log entries by substring of the URL, starting from the last reset of the store. A
    // short needle such as "/bucket" can therefore match listings as well as health checks, while
    // "list-type=2" picks out the listings.
    static std::size_t requests_to(const std::string& needle) {
        std::size_t n = 0;
        for (const auto& e : store().request_log())
            if (e["url"].get<std::string>().find(needle) != std::string::npos) ++n;
        return n;
    }
    // Has to be declared before the scoped subscriber: members are initialised in order of
    // declaration, and the next one is built from this pointer.
    std::shared_ptr<orvek_base::log::CaptureSubscriber> log_ = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped_{log_};
    std::vector<std::uint16_t> ports_;
};

// One URL with a brace list stands for two endpoints, and each step of creation leaves a trace to
// check: the endpoint count, the log lines, the listing in the store's log and the online flags.
TEST_F(ClientCreation, ExpandsProbesThenStartsChecksAndTimeout) {
    const std::string a = listener(), b = listener();
    auto c = config({"http://127.0.0.1:{" + a + "," + b + "}"});
    // The long interval keeps repeated checks out of this test; the TLS test uses 100ms to see
    // them arrive.
    c.health_check = HealthCheckConfig{"/bucket", 1h, 2s, false};
    c.request_timeout = 3s;
    auto made = std::move(c).create_client(path_of("bucket"));
    ASSERT_TRUE(made) << orvek_base::chain_string(*made.error());
    EXPECT_EQ(made->num_endpoints(), 2u);
    EXPECT_EQ(made->request_timeout(), std::optional<orvek_client::multi_endpoint_client::Duration>(3s));
    EXPECT_EQ(made->initial_read_window_size(), made->read_part_size());
    EXPECT_EQ(log_->find("Using 2 endpoint(s) after expansion").size(), 1u);
    // Logged twice because there are two endpoints after expansion, although one URL was
    // configured.
    EXPECT_EQ(log_->find("endpoint specified but region unspecified. using us-east-1 as the signing region.").size(), 2u);
    // The bucket is probed once for the whole client, not once per endpoint.
    EXPECT_EQ(requests_to("list-type=2"), 1u);
    // The flags exist once the checks run.
    made->mark_timed_out(0);
    EXPECT_FALSE(made->is_online(0));
}

// Permanent failures, which must end creation at once. Some are found while the endpoint is worked
// out, before anything is sent, the others by the store's refusal of the first listing.
TEST_F(ClientCreation, ProbeFailures) {
    const std::string port = listener();
    const std::string url = "http://127.0.0.1:" + port;
    struct Case {
        std::string name;
        ClientConfig config;
        std::string bucket;
        // Compared as a prefix, because what follows is the text of the underlying error.
        std::string chain_start;
        // How many listings must reach the store: 0 where the configuration itself is at fault, 1
        // where the store refuses.
        std::size_t listings;
    };
    auto wrong_key = config({url});
    wrong_key.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, "not-the-secret", std::nullopt};
    std::vector<Case> cases;
    cases.push_back({"missing bucket", config({url}), "nosuchbucket",
                     "initial ListObjectsV2 failed for bucket nosuchbucket in region us-east-1 after 1 attempt: ", 1});
    cases.push_back({"wrong credentials", std::move(wrong_key), "bucket",
                     "initial ListObjectsV2 failed for bucket bucket in region us-east-1 after 1 attempt: ", 1});
    cases.push_back({"no endpoint", config({}), "bucket", "invalid S3 endpoint: endpoint could not be resolved: no endpoint URL configured", 0});
    cases.push_back({"empty URL", config({""}), "bucket", "Failed to parse endpoint URL: URI could not be parsed: ", 0});
    // The range in the braces has a start but no end, so expansion fails and the message quotes
    // the whole URL.
    cases.push_back({"bad pattern", config({"http://h{1...}"}), "bucket", "invalid pattern in endpoint URL 'http://h{1...}'", 0});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the request log and the captured log start empty for each case; otherwise the
        // listing of an earlier case would be counted again.
        store().reset();
        log_->clear();
        auto made = std::move(c.config).create_client(path_of(c.bucket));
        ASSERT_FALSE(made);
        EXPECT_TRUE(orvek_base::chain_string(*made.error()).starts_with(c.chain_start)) << orvek_base::chain_string(*made.error());
        EXPECT_EQ(requests_to("list-type=2"), c.listings);
        // No retry warning may appear: a missing bucket or a wrong key would fail the same way a
        // second time.
        EXPECT_TRUE(log_->find("validation failed; retrying").empty());
    }
}

// The client is made while the store is healthy, so that the probe can then be run by itself
// against a store that answers 503.
TEST_F(ClientCreation, TransientFailuresAreRetriedFiveTimes) {
    const std::string port = listener();
    auto made = std::move(config({"http://127.0.0.1:" + port})).create_client(path_of("bucket"));
    ASSERT_TRUE(made);
    // Drops the listing that creation sent, so that the count below covers the separate probe
    // alone. The listener stays open and the client stays usable.
    store().reset();
    // The fault is set for 100 requests, far more than the probe sends, so it is the probe's own
    // limit that ends the loop.
    store().add_faults({{{"kind", "503"}, {"query", "list-type=2"}, {"times", 100}}});
    int attempts = 0;
    auto r = orvek_fs::s3::config::validation_probe_with_retry(*made, path_of("bucket"), 1ms, &attempts);
    ASSERT_FALSE(r);
    const auto warnings = log_->find("mount-time ListObjectsV2 validation failed; retrying");
    // Five warnings for five attempts: the last attempt logs one too, as attempt 5 of 5, although
    // no further try follows.
    ASSERT_EQ(warnings.size(), 5u);
    EXPECT_EQ(*warnings[4].field("attempt"), "5");
    EXPECT_EQ(*warnings[4].field("max"), "5");
    EXPECT_EQ(requests_to("list-type=2"), 5u);
    EXPECT_EQ(attempts, 5);

    // A refusal after one transient failure ends the probe at the second listing.
    store().reset();
    // The fault covers one request. The first listing gets the 503 and is retried, the second
    // reaches the credentials check and is refused, hence "after 2 attempts" in the message.
    store().add_faults({{{"kind", "503"}, {"query", "list-type=2"}, {"times", 1}}});
    auto wrong_key = config({"http://127.0.0.1:" + port});
    wrong_key.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, "not-the-secret", std::nullopt};
    auto refused = std::move(wrong_key).create_client(path_of("bucket"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(orvek_base::chain_string(*refused.error())
                    .starts_with("initial ListObjectsV2 failed for bucket bucket in region us-east-1 after 2 attempts: "))
        << orvek_base::chain_string(*refused.error());
    EXPECT_EQ(requests_to("list-type=2"), 2u);
}

TEST_F(ClientCreation, RegionRedirectForOneEndpointOnly) {
    const std::string a = listener(), b = listener();
    // The store now insists on eu-west-1, while config() asks for us-east-1 without marking it as
    // the user's choice.
    store().configure({{"region", "eu-west-1"}, {"enforceRegion", true}});

    // One endpoint: one redirect to a client configured for the reported region, probed again.
    // (The S3 library signs every request of the object client for us-east-1 whatever region
    // it is configured with, so against a store that checks the region the second probe is
    // refused too; the failure then names the region it was redirected to.)
    auto one = std::move(config({"http://127.0.0.1:" + a})).create_client(path_of("bucket"));
    EXPECT_EQ(log_->find("bucket bucket is in region eu-west-1, not us-east-1. redirecting...").size(), 1u);
    // One listing for the region configured first and one for the region the store reported. A
    // third would mean that the redirect was followed again.
    EXPECT_EQ(requests_to("list-type=2"), 2u);
    // Either outcome passes, but both must show that the second client was set up for eu-west-1.
    if (one) {
        EXPECT_EQ(one->client(0).endpoint_config().region, "eu-west-1");
    } else {
        EXPECT_TRUE(orvek_base::chain_string(*one.error())
                        .starts_with("initial ListObjectsV2 failed for bucket bucket in region eu-west-1 after 1 attempt:"));
    }

    // With two endpoints there is no redirect; creation fails and names both regions.
    auto two = std::move(config({"http://127.0.0.1:" + a, "http://127.0.0.1:" + b})).create_client(path_of("bucket"));
    ASSERT_FALSE(two);
    EXPECT_EQ(orvek_base::chain_string(*two.error()),
              "incorrect region: bucket bucket is in eu-west-1 but client configured for us-east-1");

    auto named = config({"http://127.0.0.1:" + a});
    // A region the user named is kept even with a single endpoint, so the failure still speaks of
    // us-east-1 and of one attempt.
    named.region.user_specified = true;
    auto kept = std::move(named).create_client(path_of("bucket"));
    ASSERT_FALSE(kept);
    EXPECT_TRUE(orvek_base::chain_string(*kept.error())
                    .starts_with("initial ListObjectsV2 failed for bucket bucket in region us-east-1 after 1 attempt:"));
}

TEST_F(ClientCreation, PinnedServerNameOverTls) {
    // The certificate is for store.test while the URL holds an address, so the handshake depends
    // on the pinned name.
    orvek_testing::TestPki pki("store.test");
    const std::string port = listener(pki.cert(), pki.key());
    const std::string url = "https://127.0.0.1:" + port;

    auto c = config({url});
    c.tls_server_name = "store.test";
    c.tls_ca_file = pki.ca();
    // A short interval, so that several checks arrive while the test waits.
    c.health_check = HealthCheckConfig{"/bucket", 100ms, 2s, false};
    auto made = std::move(c).create_client(path_of("bucket"));
    ASSERT_TRUE(made) << orvek_base::chain_string(*made.error());
    // The probes speak TLS to the same pinned name.
    for (int i = 0; i < 500 && requests_to("/bucket") < 3; ++i) std::this_thread::sleep_for(10ms);
    // Creation sends one listing, so a count of three proves that health checks got through as
    // well. The loop above waits at most 500 times 10ms, about 5 seconds.
    EXPECT_GE(requests_to("/bucket"), 3u);
    EXPECT_TRUE(made->is_online(0));
    // The pinned name also replaces the address in the Host header, with the port kept, for
    // listings and health checks alike.
    for (const auto& e : store().request_log()) EXPECT_EQ(e["headers"]["host"], "store.test:" + port);

    // Another name than the certificate's, or none, is refused at the handshake.
    for (std::optional<std::string> name : {std::optional<std::string>("other.test"), std::optional<std::string>()}) {
        // The client is built directly, without create_client, so that the handshake failure is
        // seen in the result of the probe itself.
        zc::S3ClientConfig sc;
        sc.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(url);
        sc.auth_config = zc::CredentialsProvider{TestStore::ACCESS_KEY, TestStore::SECRET_KEY, std::nullopt};
        sc.ssl_cert_file = pki.ca();
        sc.tls_server_name = name;
        auto client = zc::ZeltoClient::make(std::move(sc));
        // Making the client opens no connection, so a wrong name does not show until the probe.
        ASSERT_TRUE(client);
        std::vector<zc::ZeltoClient> one{std::move(*client)};
        orvek_client::MultiEndpointS3Client pool(std::move(one));
        auto r = orvek_fs::s3::config::validation_probe_with_retry(pool, path_of("bucket"), 1ms);
        ASSERT_FALSE(r);
        // The failure arises on the client's side, since no request gets as far as an answer from
        // the store.
        EXPECT_TRUE(r.error().client_error());
    }
}

}  // namespace
