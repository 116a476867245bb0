// The configurations derived from the merged mount settings and the environment: logging,
// telemetry sidecar, filesystem (metadata lifetimes, prefetch window) and S3 client.

#include <gtest/gtest.h>

#include <regex>

#include "mount/cli.hpp"
#include "mount/client_settings.hpp"
#include "orvek_base/log.hpp"
#include "mount/session.hpp"
#include "support.hpp"
#include "common/version.hpp"

namespace orvek::cli {
namespace {

using orvek::testing::ScopedEnv;
using std::chrono::milliseconds;
using std::chrono::seconds;

CliArgs make(std::string_view bucket = "notes") {
    CliArgs a(*parse_bucket_name_or_s3_uri(bucket), "/mnt");
    a.local = "/var/cache/orvek";
    return a;
}

TEST(LoggingConfig, FilterFileAndStandardOutput) {
    struct Case {
        bool no_log, debug, log_metrics;
        std::string filter;
    };
    // The switches have a fixed precedence: no_log beats debug, and debug beats log_metrics. When
    // neither of the first two is set, log_metrics only removes the part that turns the
    // orvek_fs::metrics target off.
    const Case cases[] = {
        {true, true, false, "off"},
        {true, false, true, "off"},
        {false, true, false, "debug"},
        {false, true, true, "debug"},
        {false, false, false, "warn,orvek=info,orvek_fs::metrics=off"},
        {false, false, true, "warn,orvek=info"},
    };
    for (const auto& c : cases) {
        auto a = make();
        a.no_log = c.no_log;
        a.debug = c.debug;
        a.log_metrics = c.log_metrics;
        auto l = a.make_logging_config();
        EXPECT_EQ(l.default_filter, c.filter);
        // No log directory was given, so no file is named, whatever the filter says.
        EXPECT_FALSE(l.log_file);
        EXPECT_FALSE(l.log_to_stdout);
    }
    auto a = make();
    a.log_directory = "/var/log/orvek";
    // Turning logging off does not stop the file name from being made, as the checks below show;
    // it only affects the filter.
    a.no_log = true;
    a.foreground = true;
    auto first = a.make_logging_config();
    auto second = a.make_logging_config();
    ASSERT_TRUE(first.log_file);
    EXPECT_TRUE(first.log_to_stdout);
    EXPECT_EQ(first.log_file->parent_path(), Path("/var/log/orvek"));
    // The time uses hyphens in place of colons and is followed by six letters or digits.
    const std::regex name(R"(orvek-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}Z\.[A-Za-z0-9]{6}\.log)");
    EXPECT_TRUE(std::regex_match(first.log_file->filename().string(), name)) << *first.log_file;
    // Both calls normally fall within the same second, so the six-character suffix has to keep the
    // names apart.
    EXPECT_NE(first.log_file, second.log_file);
}

TEST(BioIngest, Settings) {
    // Both variables are unset for this test, because the region us-east-1 and the 30 second
    // time-out expected below are what applies without them.
    ScopedEnv region("ORVEK_REGION", std::nullopt);
    ScopedEnv timeout("ORVEK_BIO_SIDECAR_TIMEOUT", std::nullopt);
    auto a = make("s3://notes/team/");
    a.bio_agent = "agent-7";
    // The result has two layers: the outer one holds an error or a value, the inner one is empty
    // when no sidecar is wanted. The first star assumes there was no error.
    EXPECT_FALSE(*a.bio_ingest());  // one of the two alone is ignored
    a.bio_agent.reset();
    a.bio_endpoint_file = "/run/bio.url";
    EXPECT_FALSE(*a.bio_ingest());

    a.bio_agent = "agent-7";
    // With both sidecar options given, a missing endpoint becomes an error instead of an empty
    // result.
    EXPECT_EQ(orvek_base::chain_string(*a.bio_ingest().error()),
              "--bio-agent needs --endpoint-url so the sidecar knows where to write");
    // The endpoint pattern is expanded while the settings are derived, so a malformed one is
    // reported here.
    a.endpoint_url = {"http://a{x}b"};
    EXPECT_EQ(orvek_base::chain_string(*a.bio_ingest().error()),
              "invalid pattern in endpoint URL 'http://a{x}b': unrecognized brace expression (use '{N...M}' for ranges, "
              "'{a,b,c}' for lists)");

    a.endpoint_url = {"http://node{1...3}:9000", "http://other"};
    a.bio_session_key = "session.id";
    a.tls_ca_file = "/etc/ca.pem";
    a.tls_server_name = "s3.internal";
    auto r = a.bio_ingest();
    // Both layers are checked before the double dereference two lines down.
    ASSERT_TRUE(r && *r);
    const auto& [s, file] = **r;
    EXPECT_EQ(file, Path("/run/bio.url"));
    EXPECT_EQ(s.command, (std::vector<std::string>{"orvek-bio", "serve"}));
    // Only the bucket name is passed on; the team/ prefix of the URI is not part of it.
    EXPECT_EQ(s.ostrax, "notes");
    EXPECT_EQ(s.agent, "agent-7");
    // The sidecar gets a single endpoint: the first address of the first pattern, so node{1...3}
    // gives node1 and the other URL is not used.
    EXPECT_EQ(s.endpoint, "http://node1:9000");
    EXPECT_EQ(s.region, "us-east-1");
    EXPECT_EQ(s.session_key, "session.id");
    EXPECT_EQ(s.tls_ca_file, Path("/etc/ca.pem"));
    EXPECT_EQ(s.tls_server_name, "s3.internal");
    EXPECT_EQ(s.timeout, seconds(30));
    EXPECT_TRUE(s.inherit_stderr);

    a.region = "eu-west-1";
    // A region given as an option replaces the default seen above.
    EXPECT_EQ((*a.bio_ingest())->first.region, "eu-west-1");
}

TEST(BioIngest, SidecarTimeoutFromTheEnvironment) {
    // Numbers are brought into the range 1 to 300, so 0 becomes 1 and 301 becomes 300. Text that
    // is not digits with an optional plus sign falls back to 30. So does a number too large to
    // parse, which is not cut to 300 as might be expected.
    const std::pair<const char*, long> cases[] = {
        {"0", 1},  {"301", 300}, {"+5", 5},  {"300", 300}, {" 5", 30}, {"-5", 30},
        {"5s", 30}, {"+", 30},   {"", 30},   {"99999999999999999999", 30},
    };
    auto a = make();
    a.bio_agent = "a";
    a.bio_endpoint_file = "/f";
    a.endpoint_url = {"http://e"};
    for (const auto& [value, expected] : cases) {
        // Set anew in each round, which works because bio_ingest() reads the variable on every
        // call.
        ScopedEnv t("ORVEK_BIO_SIDECAR_TIMEOUT", value);
        EXPECT_EQ((*a.bio_ingest())->first.timeout, seconds(expected)) << value;
    }
}

TEST(FilesystemConfig, Defaults) {
    ScopedEnv window("UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE", std::nullopt);
    auto a = make();
    // The target is given in MiB and the limit in bytes: 1024 * 1048576 = 1073741824, checked
    // below.
    a.max_memory_target = 1024;
    auto c = a.filesystem_config();
    EXPECT_EQ(c.readdir_size, 100u);
    EXPECT_EQ(c.uid, ::getuid());
    EXPECT_EQ(c.gid, ::getgid());
    EXPECT_EQ(c.dir_mode, 0755);
    EXPECT_EQ(c.file_mode, 0644);
    EXPECT_FALSE(c.shared_gid);
    EXPECT_TRUE(c.allow_rename);
    EXPECT_FALSE(c.storage_class);
    // Checksums are on when the option is not given; only an explicit off disables them.
    EXPECT_TRUE(c.use_upload_checksums);
    EXPECT_EQ(c.mem_limit, 1073741824u);
    // The first value, 2 GiB, is the same window that PrefetchWindowFromTheEnvironment expects
    // when its variable is unset.
    EXPECT_EQ(c.prefetcher_config, (orvek_fs::prefetch::PrefetcherConfig{2147483648, 2, 16777216, 1048576, 1179648}));
    EXPECT_EQ(c.content_type_detection, orvek_fs::content_type::ContentTypeDetection::Disabled);
    EXPECT_EQ(c.staging_dir, Path("/var/cache/orvek"));
    EXPECT_EQ(c.io_retry_timeout, seconds(60));
    EXPECT_EQ(c.upload_metadata_source, nullptr);
    EXPECT_EQ(c.cache_config, orvek_fs::fs::CacheConfig::make(TimeToLive::indefinite()));
    // The listing cache needs a directory lifetime of its own and does not inherit the indefinite
    // metadata lifetime.
    EXPECT_FALSE(c.cache_config.dir_listing_ttl);
    // Every lifetime indefinite, yet a directory is known whole for a minute at most.
    EXPECT_EQ(c.cache_config.known_dir_ttl, seconds(60));
}

TEST(FilesystemConfig, SettingsTakenOver) {
    auto a = make();
    a.uid = 10;
    a.gid = 20;
    a.dir_mode = 0700;
    a.file_mode = 0600;
    a.shared_gid = 30;
    a.storage_class = "STANDARD_IA";
    a.upload_checksums = UploadChecksums::Off;
    a.infer_content_type = true;
    a.io_retry_timeout = 5;
    a.session_file = "/run/agent/session";
    auto c = a.filesystem_config();
    EXPECT_EQ(c.uid, 10u);
    EXPECT_EQ(c.gid, 20u);
    EXPECT_EQ(c.dir_mode, 0700);
    EXPECT_EQ(c.file_mode, 0600);
    EXPECT_EQ(c.shared_gid, 30u);
    EXPECT_EQ(c.storage_class, "STANDARD_IA");
    EXPECT_FALSE(c.use_upload_checksums);
    EXPECT_EQ(c.content_type_detection, orvek_fs::content_type::ContentTypeDetection::Auto);
    EXPECT_EQ(c.io_retry_timeout, seconds(5));
    // Without a session file this pointer is null, as the defaults show. It is checked before the
    // next line follows it.
    ASSERT_NE(c.upload_metadata_source, nullptr);
    EXPECT_EQ(c.upload_metadata_source->debug_string(), "SessionFile { path: \"/run/agent/session\" }");
    a.upload_checksums = UploadChecksums::Crc32c;
    EXPECT_TRUE(a.filesystem_config().use_upload_checksums);
    // A retry time-out beyond what a duration holds is kept at the largest one, not wrapped.
    a.io_retry_timeout = UINT64_MAX;
    // A plain conversion to a signed count would make this value negative. The check asks only for
    // more than 10^9 seconds, about 31 years, and so does not pin the exact maximum.
    EXPECT_GT(a.filesystem_config().io_retry_timeout, seconds(1'000'000'000));
    a.max_memory_target = UINT64_MAX;
    // Converting MiB to bytes would overflow 64 bits here, so the limit stays at the largest value
    // and does not wrap.
    EXPECT_EQ(a.mem_limit(), UINT64_MAX);
}

TEST(FilesystemConfig, MetadataLifetimes) {
    // An indefinite lifetime is held as a finite number of seconds, equal to the longest one a
    // user may give.
    const auto indefinite = seconds(3153600000);
    auto a = make();
    a.negative_metadata_ttl = TimeToLive::duration(seconds(5));
    auto c = a.cache_config();  // without metadata_ttl the negative lifetime is not consulted
    // The 5 seconds set above have no effect, and the indefinite lifetime applies to missing names
    // as well.
    EXPECT_EQ(c.negative_cache_ttl, indefinite);
    EXPECT_TRUE(c.use_negative_cache);

    a.metadata_ttl = TimeToLive::minimal();
    a.negative_metadata_ttl = TimeToLive::duration(seconds(0));
    c = a.cache_config();
    // A minimal lifetime means 100 ms for files, while directories get a full second, as checked
    // further down.
    EXPECT_EQ(c.file_ttl, milliseconds(100));
    EXPECT_EQ(c.negative_cache_ttl, seconds(0));
    // An explicit negative lifetime of zero still leaves the negative cache switched on, unlike
    // the case below where the option is not given.
    EXPECT_TRUE(c.use_negative_cache);

    a.negative_metadata_ttl.reset();
    a.metadata_ttl = TimeToLive::duration(seconds(0));
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    // Must stay alive during cache_config(), so that its messages reach the capture object.
    orvek_base::log::ScopedSubscriber scoped(capture);
    ::testing::internal::CaptureStderr();
    c = a.cache_config();
    // Ends the capture, so the next check has to start a new one.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A lifetime of 0 seconds gives the same result as minimal, field for field.
    EXPECT_EQ(c, orvek_fs::fs::CacheConfig::make(TimeToLive::minimal()));
    EXPECT_EQ(c.dir_ttl, seconds(1));
    EXPECT_FALSE(c.serve_lookup_from_cache);
    EXPECT_FALSE(c.use_negative_cache);
    const std::string text =
        "The '--metadata-ttl 0' setting is no longer supported, is now interpreted as 'minimal', and will be removed in "
        "a future release. Use '--metadata-ttl minimal' instead";
    EXPECT_EQ(err, "warning: " + text + "\n");
    // The warning goes to the log as well as to standard error, and exactly once.
    EXPECT_EQ(capture->find(text, "orvek::cli").size(), 1u);
    EXPECT_EQ(capture->find("using metadata TTL setting Minimal", "orvek::cli").size(), 1u);
    a.foreground = true;
    ::testing::internal::CaptureStderr();
    (void)a.cache_config();
    // In the foreground the warning is no longer printed to standard error directly.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    a.metadata_ttl = TimeToLive::duration(seconds(60));
    c = a.cache_config();
    EXPECT_EQ(c.file_ttl, seconds(60));
    EXPECT_TRUE(c.serve_lookup_from_cache);

    // This equals both the metadata lifetime and the one-minute cap seen in the defaults, so it
    // does not tell which of the two applied.
    EXPECT_EQ(c.known_dir_ttl, seconds(60));

    // The directory lifetime sets the listing cache's and how long a directory is known whole.
    const std::pair<TimeToLive, std::optional<orvek_fs::fs::config::Duration>> dir_cases[] = {
        {TimeToLive::minimal(), std::nullopt},
        {TimeToLive::indefinite(), indefinite},
        {TimeToLive::duration(seconds(0)), seconds(0)},
        {TimeToLive::duration(seconds(300)), seconds(300)},
    };
    // The metadata lifetime is still 60 seconds throughout this loop, so a different result can
    // only come from the directory lifetime.
    for (const auto& [ttl, expected] : dir_cases) {
        a.metadata_dir_ttl = ttl;
        const auto cache = a.filesystem_config().cache_config;
        EXPECT_EQ(cache.dir_listing_ttl, expected) << ttl.to_string();
        // The one-minute cap does not apply to a lifetime set for directories: 300 seconds stay
        // 300 and indefinite stays indefinite. Minimal gives no lifetime at all, which differs
        // from a lifetime of zero seconds.
        EXPECT_EQ(cache.known_dir_ttl, expected) << ttl.to_string();
    }
    // A minimal metadata lifetime keeps no directory known.
    a.metadata_dir_ttl.reset();
    // With the directory lifetime cleared, the metadata lifetime decides again.
    a.metadata_ttl = TimeToLive::minimal();
    EXPECT_FALSE(a.filesystem_config().cache_config.known_dir_ttl);
}

TEST(FilesystemConfig, PrefetchWindowFromTheEnvironment) {
    auto capture = std::make_shared<orvek_base::log::CaptureSubscriber>();
    orvek_base::log::ScopedSubscriber scoped(capture);
    // Zero, a negative number, a word and an empty value all fall back to 2 GiB. An unset variable
    // gives the same size but is not a mistake, so it must not be warned about.
    const std::pair<std::optional<std::string>, std::size_t> cases[] = {
        {std::nullopt, 2147483648}, {"4096", 4096}, {"+4096", 4096}, {"0", 2147483648}, {"lots", 2147483648}, {"-1", 2147483648}, {"", 2147483648},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnv w("UNSTABLE_QUORVANITE_MAX_PREFETCH_WINDOW_SIZE", value);
        // The variable is read when the configuration is derived, so fresh arguments in each round
        // see the value just set.
        EXPECT_EQ(make().filesystem_config().prefetcher_config.max_read_window_size, expected) << value.value_or("unset");
    }
    // Four warnings for the four unusable values; a fifth would mean that the unset variable was
    // reported too.
    EXPECT_EQ(capture->find("did not contain a valid positive integer for prefetch bytes, using 2147483648 bytes instead",
                            "orvek_fs::prefetch")
                  .size(),
              4u);
    // One message for 4096 and one for +4096.
    EXPECT_EQ(capture->find("successfully overridden prefetch read window size with new value 4096 bytes").size(), 2u);
}

TEST(ClientConfig, RequestTimeoutRule) {
    struct Case {
        std::vector<std::string> urls;
        std::optional<std::uint64_t> timeout;
        std::optional<seconds> expected;
    };
    // A time-out that was given is used for any number of endpoints, even none. When it is absent,
    // two endpoints get 30 seconds, while one or none leaves it unset.
    const Case cases[] = {
        {{"http://node{1...4}:9000"}, 5, seconds(5)},
        // One endpoint takes the time-out as well; only without one there is none.
        {{"http://node1:9000"}, 5, seconds(5)},
        {{}, 5, seconds(5)},
        {{"http://a", "http://b"}, std::nullopt, seconds(30)},
        {{"http://a"}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = make();
        a.endpoint_url = c.urls;
        a.request_timeout = c.timeout;
        auto r = a.client_settings();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->request_timeout, c.expected);
        // Unlike the sidecar settings, which need one concrete address, these keep the URLs as
        // written.
        EXPECT_EQ(r->endpoint_urls, c.urls);  // patterns stay unexpanded
    }
}

TEST(ClientConfig, PartsHealthAddressingAndTls) {
    auto a = make();
    auto c = *a.client_settings();
    // Both part sizes are 16 MiB unless set, and each can be changed without the other, the first
    // for reading and the second for writing.
    EXPECT_EQ(c.part_config, (PartSettings{16777216, 16777216}));
    EXPECT_EQ(c.addressing_style, AddressingStyle::Path);
    EXPECT_FALSE(c.health_check);
    EXPECT_FALSE(c.insecure_skip_tls_verify);

    a.part_size = 8 * 1024 * 1024;
    a.write_part_size = 32 * 1024 * 1024;
    a.virtual_host_style = true;
    // An interval alone does not turn health checking on.
    a.health_check.health_interval = 2;
    a.tls_ca_file = "/etc/ca.pem";
    a.tls_server_name = "s3.internal";
    a.insecure_skip_tls_verify = true;
    c = *a.client_settings();
    EXPECT_EQ(c.part_config, (PartSettings{8388608, 33554432}));
    // The option selects automatic addressing, not a style that forces the bucket into the host
    // name.
    EXPECT_EQ(c.addressing_style, AddressingStyle::Automatic);
    EXPECT_FALSE(c.health_check);  // no path: no health checking
    EXPECT_EQ(c.tls_ca_file, Path("/etc/ca.pem"));
    EXPECT_EQ(c.tls_server_name, "s3.internal");
    EXPECT_TRUE(c.insecure_skip_tls_verify);

    a.health_check = HealthCheckArgs{"/zelto/health/ready", std::nullopt, std::nullopt, false};
    // The missing second and third values become 5 and 10 seconds once a path is given.
    EXPECT_EQ(a.client_settings()->health_check, (HealthCheckSettings{"/zelto/health/ready", seconds(5), seconds(10), false}));
    a.health_check = HealthCheckArgs{"/h", 2, 3, true};
    EXPECT_EQ(a.client_settings()->health_check, (HealthCheckSettings{"/h", seconds(2), seconds(3), true}));
}

TEST(ClientConfig, UserAgent) {
    using Token = UserAgentSettings::Token;
    // Built from the current version text, so a new release does not break the comparisons.
    const std::string base = "orvek/" + std::string(version_text());
    auto a = make();
    EXPECT_EQ(a.client_settings()->user_agent, (UserAgentSettings{base, {}}));

    a.user_agent_prefix = "my tool";
    a.read_only = true;
    a.is_fstab = true;
    a.metadata_ttl = TimeToLive::duration(seconds(300));
    a.otlp_endpoint = "http://collector:4318";
    // The tokens are compared as an ordered list, so their order matters and not just their
    // presence. The prefix goes in front of the product name with its inner space kept, and a
    // lifetime of 300 seconds is written as 300s.
    EXPECT_EQ(a.client_settings()->user_agent,
              (UserAgentSettings{"my tool " + base,
                                 {Token{"mp-readonly", {}}, Token{"mp-fstab", {}}, Token{"mp-cache-ttl", "300s"},
                                  Token{"mp-otlp", {}}}}));
    a = make();
    a.metadata_ttl = TimeToLive::minimal();
    // A minimal lifetime is written as a word, without a unit.
    EXPECT_EQ(a.client_settings()->user_agent.tokens, (std::vector<Token>{Token{"mp-cache-ttl", "minimal"}}));
}

TEST(ClientConfig, RegionAndCredentialsFromTheEnvironment) {
    // These five variables are cleared first, so that settings on the machine running the test
    // cannot change the defaults checked below.
    ScopedEnv file("ORVEK_CREDENTIALS_FILE", std::nullopt);
    ScopedEnv access("ORVEK_ACCESS_KEY", std::nullopt);
    ScopedEnv secret("ORVEK_SECRET_KEY", std::nullopt);
    ScopedEnv token("ORVEK_SESSION_TOKEN", std::nullopt);
    ScopedEnv region("ORVEK_REGION", std::nullopt);
    auto a = make();
    auto c = *a.client_settings();
    // The flag is false for the built-in region and true for one that was given, by variable or by
    // option.
    EXPECT_EQ(c.region, (orvek_fs::autoconfigure::Region{"us-east-1", false}));
    EXPECT_EQ(c.auth, AuthSettings(AuthDefault{}));
    {
        ScopedEnv r("ORVEK_REGION", "eu-central-1");
        EXPECT_EQ(a.client_settings()->region, (orvek_fs::autoconfigure::Region{"eu-central-1", true}));
        a.region = "ap-south-1";
        // The option wins over the variable, which is still set at this point.
        EXPECT_EQ(a.client_settings()->region, (orvek_fs::autoconfigure::Region{"ap-south-1", true}));
        a.region.reset();
    }
    {
        ScopedEnv r("ORVEK_REGION", "");
        // An empty variable still counts as given: the region is empty and does not fall back to
        // us-east-1.
        EXPECT_EQ(a.client_settings()->region, (orvek_fs::autoconfigure::Region{"", true}));
    }
    {
        ScopedEnv k("ORVEK_ACCESS_KEY", "AKID");
        EXPECT_EQ(a.client_settings()->auth, AuthSettings(AuthDefault{}));  // one key alone
        ScopedEnv s("ORVEK_SECRET_KEY", "");
        // A secret that is set but empty counts as present, so the pair is complete.
        EXPECT_EQ(a.client_settings()->auth, AuthSettings(AuthStaticKeys{"AKID", "", std::nullopt}));
        ScopedEnv t("ORVEK_SESSION_TOKEN", "tok");
        // An empty path counts as no credentials file, unlike the empty region above, so the
        // static keys stay in use.
        ScopedEnv f("ORVEK_CREDENTIALS_FILE", "");
        auto with_token = *a.client_settings();
        EXPECT_EQ(with_token.auth, AuthSettings(AuthStaticKeys{"AKID", "", "tok"}));
        // Sets the same variable a second time within the block. The objects are destroyed in
        // reverse order, so the inner value goes before the outer one.
        ScopedEnv s2("ORVEK_SECRET_KEY", "very-secret");
        EXPECT_EQ(a.client_settings()->debug_string().find("very-secret"), std::string::npos);
        // The closing quote is part of the search, so a field name such as token does not match by
        // accident.
        EXPECT_EQ(a.client_settings()->debug_string().find("tok\""), std::string::npos);
        ScopedEnv f2("ORVEK_CREDENTIALS_FILE", "/etc/orvek/credentials");
        // A credentials file takes precedence even though both keys and the session token are
        // still set.
        EXPECT_EQ(a.client_settings()->auth, AuthSettings(AuthCredentialsFile{"/etc/orvek/credentials"}));
    }
    {
        // The byte 0xFF cannot occur in UTF-8. Such a key is treated like one that is not set,
        // which leaves the secret alone and leads to the default.
        ScopedEnv k("ORVEK_ACCESS_KEY", "AKID\xff");
        ScopedEnv s("ORVEK_SECRET_KEY", "secret");
        EXPECT_EQ(a.client_settings()->auth, AuthSettings(AuthDefault{}));  // a key that is no text
    }
}

}  // namespace
}  // namespace orvek::cli
