// The S3-backed client's pure parts: settings, construction errors, error classification,
// the retry rule, capacity and lock replies.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "orvek_client/server_name.hpp"
#include "orvek_client/zelto_client/errors.hpp"
#include "orvek_testing/cancel_probe.hpp"
#include "zelto_client/extension_replies.hpp"
#include "zelto_client/headers.hpp"
#include "zelto_client/tasks.hpp"
#include "zelto_client/upload_steps.hpp"

namespace {

using namespace client_test;
using orvek_client::S3RequestError;
using zc::RetryConfig;
using zelto::s3::error::Error;
using zelto::s3::error::S3ServerError;
using zelto::s3::types::ZeltoErrorCode;
using zelto::s3::types::ZeltoErrorResponse;
using std::chrono::milliseconds;

// The parsed endpoint is dereferenced without a check, so callers pass text that parses as a URI.
// A URI the client will not accept, such as one with an ftp scheme, still gets through here and is
// refused later by make. NoSigning lets a client be built without credentials.
zc::S3ClientConfig config_for(std::string endpoint) {
    zc::S3ClientConfig c;
    c.endpoint_config.endpoint = *orvek_client::Uri::new_from_str(std::move(endpoint));
    c.auth_config = zc::NoSigning{};
    return c;
}

// The text of a construction failure: the error and its cause.
std::string refusal(zc::S3ClientConfig c) {
    auto made = zc::ZeltoClient::make(std::move(c));
    // An accepted config yields "built", which matches none of the expected texts, so an
    // unexpected success shows up as a readable mismatch.
    if (made) return "built";
    return orvek_base::chain_string(made.error());
}

TEST(ZeltoClientConfig, ConstructionRefusals) {
    struct Case {
        const char* name;
        zc::S3ClientConfig config;
        std::string expected;
    };
    // Apart from the row with no endpoint, each config starts from config_for and has a single
    // thing wrong with it, so the expected text can be traced to that one setting.
    zc::S3ClientConfig empty_region = config_for("http://127.0.0.1:9");
    empty_region.endpoint_config.region.clear();
    zc::S3ClientConfig zero_write = config_for("http://127.0.0.1:9");
    zero_write.write_part_size = 0;
    zc::S3ClientConfig zero_read = config_for("http://127.0.0.1:9");
    zero_read.read_part_size = 0;
    zc::S3ClientConfig no_ca = config_for("http://127.0.0.1:9");
    no_ca.ssl_cert_file = "/nonexistent/ca.pem";
    // Names under .invalid are reserved and do not resolve. Setting a different TLS server name
    // makes construction look up the endpoint host, which is how the failure surfaces in make and
    // not at the first request.
    zc::S3ClientConfig unresolvable = config_for("https://no-such-host.invalid");
    unresolvable.tls_server_name = "s3.example.test";
    Case cases[] = {
        {"no endpoint", zc::S3ClientConfig{}, "invalid S3 endpoint: endpoint could not be resolved: no endpoint URL configured"},
        {"ftp", config_for("ftp://example.com"), "invalid S3 endpoint: endpoint could not be resolved: scheme must be http or https"},
        {"path", config_for("https://example.com/x"),
         "invalid S3 endpoint: endpoint could not be resolved: path must be empty for base URL"},
        {"empty region", empty_region, "invalid S3 endpoint: endpoint could not be resolved: region cannot be empty"},
        {"zero write part", zero_write, "invalid configuration: write part size must be greater than 0"},
        {"zero read part", zero_read, "invalid configuration: read part size must be greater than 0"},
        {"missing CA file", no_ca, "invalid configuration: Drive IO error occurred"},
    };
    // The loop variable is a non-const reference so that config can be moved out; name is left
    // intact for the failure message.
    for (auto& c : cases) EXPECT_EQ(refusal(std::move(c.config)), c.expected) << c.name;
    // The text after the prefix comes from the resolver and differs between systems, hence the
    // prefix check outside the table. The config is passed by copy, so it can be used again for
    // the failure message.
    EXPECT_TRUE(refusal(unresolvable).starts_with(
        "invalid S3 endpoint: endpoint could not be resolved: resolving endpoint host no-such-host.invalid: "))
        << refusal(unresolvable);
}

TEST(ZeltoClientConfig, ServerNamePinningKeepsTheAddressAndRenamesTheHost) {
    auto c = config_for("http://127.0.0.1:9000");
    c.tls_server_name = "s3.cluster.test";
    auto made = zc::ZeltoClient::make(std::move(c));
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(made->endpoint_config().endpoint->as_str(), "http://s3.cluster.test:9000");

    // Host and pinned name differ only in letter case and count as the same name, so the endpoint
    // keeps its spelling, capital S included. Construction succeeds although .test is a reserved
    // domain that public DNS does not resolve.
    auto same = config_for("https://S3.cluster.test");
    same.tls_server_name = "s3.cluster.test";
    auto unpinned = zc::ZeltoClient::make(std::move(same));
    ASSERT_TRUE(unpinned);
    EXPECT_EQ(unpinned->endpoint_config().endpoint->as_str(), "https://S3.cluster.test");
}

TEST(ZeltoClientConfig, ServerNameValidation) {
    for (const char* ok : {"s3.cluster.local", "node-1", "10.0.0.1", "a.b.c"})
        EXPECT_TRUE(orvek_client::server_name::validate(ok)) << ok;
    for (const char* bad : {"", "-x", "a_b", "a:b", "a/b", "a b", "h\xc3\xa9", "1.2.3.999", "1.0x1g.3"})
        EXPECT_FALSE(orvek_client::server_name::validate(bad)) << bad;
    EXPECT_EQ(orvek_client::server_name::validate("a b").error(),
              "TLS server name must be a bare DNS name, such as s3.storage.svc.cluster.local, got \"a b\"");
}

TEST(ZeltoClientConfig, ReadWindowAndRequestCounter) {
    auto off = zc::ZeltoClient::make(config_for("http://127.0.0.1:9"));
    ASSERT_TRUE(off);
    // Without backpressure the window has no end whatever the start offset, yet the initial window
    // size still reports the default part size.
    EXPECT_EQ(off->initial_window_end(5), UINT64_MAX);
    EXPECT_EQ(off->initial_read_window_size(), zc::DEFAULT_PART_SIZE);

    auto on_cfg = config_for("http://127.0.0.1:9");
    on_cfg.read_backpressure = true;
    on_cfg.initial_read_window = 100;
    auto on = zc::ZeltoClient::make(std::move(on_cfg));
    ASSERT_TRUE(on);
    // The window end is start offset plus initial window: 5 + 100 = 105.
    EXPECT_EQ(on->initial_window_end(5), 105u);
    // The sum saturates. With plain unsigned arithmetic, UINT64_MAX - 10 + 100 would wrap round to
    // 89, a window ending before its own start.
    EXPECT_EQ(on->initial_window_end(UINT64_MAX - 10), UINT64_MAX);

    std::mutex mu;
    std::set<std::uint64_t> seen;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                // The counter is read before the lock is taken, so the threads really compete for
                // it; the mutex protects just the set.
                auto n = on->next_request_counter();
                std::lock_guard lk(mu);
                seen.insert(n);
            }
        });
    for (auto& t : threads) t.join();
    // The set drops duplicates, so 400 entries from 4 threads of 100 calls prove that no number
    // was handed out twice. Together with a largest value of 399 that leaves exactly 0 to 399,
    // without gaps, and shows that building the client uses up no number.
    EXPECT_EQ(seen.size(), 400u);
    EXPECT_EQ(*seen.rbegin(), 399u);
}

// ---- Errors and retry ------------------------------------------------------------------------

Error server_error(std::uint16_t status, ZeltoErrorCode code, std::optional<std::string> message = std::nullopt) {
    // Status and code are set independently, so a case can pair any code with any status, such as
    // SlowDown with 400.
    ZeltoErrorResponse r;
    r.code_ = std::move(code);
    r.message = std::move(message);
    r.http_status_code = status;
    return Error(S3ServerError::s3_error(std::move(r)));
}

TEST(ZeltoClientErrors, Classification) {
    using K = ZeltoErrorCode::Kind;
    struct Case {
        const char* name;
        Error error;
        bool throttled;
        // This is compared only for rows that are not throttled. The empty value in throttled rows
        // is therefore a filler, while in the network row it is a real expectation: no reply, so
        // no status.
        std::optional<std::int32_t> status;
        bool retryable;
    };
    // Throttling is recognised by status or by code. A 429 counts under an unrelated code, and the
    // text SlowDown counts even as an unknown code with status 400.
    Case cases[] = {
        {"503 SlowDown", server_error(503, K::SlowDown), true, std::nullopt, true},
        {"429", server_error(429, ZeltoErrorCode::other("TooManyRequests")), true, std::nullopt, true},
        {"400 unknown SlowDown", server_error(400, ZeltoErrorCode::other("SlowDown")), true, std::nullopt, true},
        {"500", server_error(500, K::InternalError), false, 500, true},
        {"404", server_error(404, K::NoSuchKey), false, 404, false},
        {"network", Error(zelto::s3::error::NetworkError::http_client_error(zelto::s3::error::Cause::make("refused"))),
         false, std::nullopt, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zc::is_throttled(c.error), c.throttled) << c.name;
        auto mapped = zc::map_client_error(c.error);
        if (c.throttled) {
            EXPECT_EQ(mapped.kind(), S3RequestError::Kind::Throttled) << c.name;
            // Throttled errors share one fixed set of metadata, so the original 429 or 400 is not
            // visible after mapping.
            EXPECT_EQ(mapped.meta(), orvek_client::ClientErrorMetadata(503, "SlowDown", "Please reduce your request rate."));
        } else {
            EXPECT_EQ(mapped.kind(), S3RequestError::Kind::ResponseError) << c.name;
            EXPECT_EQ(mapped.meta().http_code, c.status) << c.name;
        }
        EXPECT_EQ(zc::retry::is_retryable_error(mapped), c.retryable) << c.name;
    }
    // Index 5 is the network row of the table above; adding or moving rows ahead of it changes
    // what is checked here.
    auto network = zc::map_client_error(cases[5].error);
    EXPECT_EQ(network.meta().error_message, "Network error occurred: Request error: refused: refused");
    // For errors that are not throttled, the server's own status, code and message are carried
    // into the metadata.
    EXPECT_EQ(zc::map_client_error(server_error(404, K::NoSuchKey, "gone")).meta(),
              orvek_client::ClientErrorMetadata(404, "NoSuchKey", "gone"));
    // Failures of the exchange: those that may pass are retried; missing keys, a request the
    // HTTP client cannot send as built, a cancelled one or a refused handshake fail at once.
    using HK = zelto::http::HttpError::Kind;
    using VE = zelto::s3::error::ValidationErr;
    struct Exchange {
        Error error;
        S3RequestError::Kind kind;
    };
    Exchange exchanges[] = {
        {Error(VE::http_error({HK::Reset, "reset by peer"})), S3RequestError::Kind::ResponseError},
        {Error(VE::http_error({HK::Timeout, "quiet"})), S3RequestError::Kind::ResponseError},
        {Error(VE::http_error({HK::InvalidHeader, "bad header"})), S3RequestError::Kind::ConstructionFailure},
        {Error(VE::http_error({HK::Cancelled, "cancelled"})), S3RequestError::Kind::RequestCanceled},
        {Error(VE::http_error({HK::Tls, "bad certificate"})), S3RequestError::Kind::InternalError},
        {Error(VE::no_signing_credentials("no keys")), S3RequestError::Kind::NoSigningCredentials},
    };
    for (const auto& x : exchanges) {
        auto mapped = zc::map_client_error(x.error);
        EXPECT_EQ(mapped.kind(), x.kind) << x.error.debug_string();
        // Among these exchange failures, being a ResponseError is what makes one retryable, so the
        // expectation is derived from the kind and needs no column. It holds because these errors
        // carry no HTTP status; a ResponseError with 404 is not retried, as the first table shows.
        EXPECT_EQ(zc::retry::is_retryable_error(mapped), x.kind == S3RequestError::Kind::ResponseError)
            << x.error.debug_string();
        if (x.kind != S3RequestError::Kind::ResponseError) {
            // lasting_failure and map_client_error both classify the same error and must agree on
            // its kind, or the outcome would depend on which of them saw it first.
            EXPECT_EQ(zc::lasting_failure(x.error)->kind(), x.kind) << x.error.debug_string();
        }
    }
    for (auto e : {S3RequestError::empty_read_window(), S3RequestError::construction_failure("x"),
                   S3RequestError::internal_text("x")})
        EXPECT_FALSE(zc::retry::is_retryable_error(e)) << e.to_string();
}

TEST(ZeltoClientRetry, MaxAttemptsSetting) {
    struct Case {
        std::optional<std::string_view> value;
        std::uint32_t attempts;
    };
    // Values that are not a positive 32-bit whole number fall back to 3. 4294967296 is 2^32, one
    // past the range, and falls back too instead of being clamped, while 4294967295 is taken as
    // is. Surrounding spaces and a leading plus are accepted, but a plus alone is not.
    Case cases[] = {{std::nullopt, 3}, {"", 3}, {"0", 3}, {"-1", 3}, {"abc", 3}, {"+", 3}, {"4294967296", 3},
                    {" 5 ", 5}, {"+7", 7}, {"4294967295", 4294967295u}, {"1", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(zc::retry::max_attempts_from(c.value), c.attempts) << (c.value ? *c.value : "unset");
}

TEST(ZeltoClientConfig, ReadTimeoutSetting) {
    using std::chrono::seconds;
    struct Case {
        std::optional<std::string_view> value;
        milliseconds timeout;
    };
    const milliseconds fallback = zc::DEFAULT_READ_TIMEOUT;
    // The value is in whole seconds. Zero gives the default, so it cannot be used to switch the
    // time-out off. Unlike the attempts setting, an oversized number is clamped, here to 86400
    // seconds, which is one day.
    Case cases[] = {{std::nullopt, fallback}, {"", fallback},      {"0", fallback},   {"-1", fallback},
                    {"1.5", fallback},        {"abc", fallback},   {" 2 ", seconds(2)}, {"90", seconds(90)},
                    {"999999999999", seconds(86400)}};
    for (const auto& c : cases)
        EXPECT_EQ(zc::read_timeout_from(c.value), c.timeout) << (c.value ? *c.value : "unset");
    EXPECT_EQ(zc::S3ClientConfig{}.read_timeout, fallback);
    EXPECT_GT(fallback, milliseconds(0)) << "every request keeps an idle time-out";
}

TEST(ZeltoClientRetry, BackoffDoublesUpToSixtyFourTimesTheBase) {
    RetryConfig cfg;
    std::vector<milliseconds> got;
    // The delay for attempt a is the 500 ms base times 2^(a-1), with the factor capped at 64.
    // Attempt 7 gives 500 * 64 = 32000 ms, and attempts 8 and 9 stay there.
    for (std::uint32_t a = 1; a <= 9; ++a) got.push_back(std::chrono::duration_cast<milliseconds>(cfg.backoff_delay(a)));
    EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000),
                                              milliseconds(8000), milliseconds(16000), milliseconds(32000),
                                              milliseconds(32000), milliseconds(32000)}));
    // Attempt 3 multiplies the base by 4, which overflows when the base is half the maximum. The
    // result must saturate, since a wrapped value could be negative or very short.
    cfg.base_delay = zc::retry::Duration::max() / 2;
    EXPECT_EQ(cfg.backoff_delay(3), zc::retry::Duration::max());
}

using TestResult = oc::Result<int, oc::HeadObjectError>;

// Both parameters are taken by value so that they live in the coroutine frame and do not depend on
// the caller's objects. The count rises when the coroutine runs, not when it is created.
boost::asio::awaitable<TestResult> fail_with(std::shared_ptr<int> calls, S3RequestError e) {
    ++*calls;
    co_return std::unexpected(oc::ObjectClientError<oc::HeadObjectError>(std::move(e)));
}

// Used in place of a real sleep: it notes the requested delay and finishes at once. The vector is
// held by raw pointer and must outlive every call.
boost::asio::awaitable<void> record(std::vector<zc::retry::Duration>* out, zc::retry::Duration d) {
    out->push_back(d);
    co_return;
}

TEST(ZeltoClientRetry, RetriesOnlyWhatMayPassWithTheRuleDelays) {
    // Declared before the sleeper, so it is destroyed after it and the sleeper's reference to it
    // stays valid.
    std::vector<zc::retry::Duration> delays;
    zc::retry::ScopedSleeper sleeper([&](zc::retry::Duration d) { return record(&delays, d); });
    struct Case {
        S3RequestError error;
        std::uint32_t max_attempts;
        // Counts the first call as well as the retries, so 3 calls mean 2 delays.
        int calls;
    };
    // An error without a status is retried like a 500, a 404 is not, and max_attempts of 1 means a
    // single call even for a throttled request.
    Case cases[] = {
        {S3RequestError::throttled(), 3, 3},
        {S3RequestError::response_error({500, std::nullopt, std::nullopt}), 3, 3},
        {S3RequestError::response_error({}), 2, 2},
        {S3RequestError::response_error({404, std::nullopt, std::nullopt}), 3, 1},
        {S3RequestError::construction_failure("bad"), 3, 1},
        {S3RequestError::throttled(), 1, 1},
    };
    for (const auto& c : cases) {
        delays.clear();
        auto calls = std::make_shared<int>(0);
        RetryConfig cfg;
        cfg.max_attempts = c.max_attempts;
        auto e = c.error;
        // The lambda is called once per attempt and builds a fresh coroutine each time, as an
        // awaitable can be awaited just once. It captures by copy, so each attempt gets its own
        // copy of the error while all share the counter.
        auto r = run(zc::retry::retry(cfg, [=] { return fail_with(calls, e); }));
        EXPECT_FALSE(r);
        EXPECT_EQ(*calls, c.calls) << c.error.to_string();
        std::vector<zc::retry::Duration> expected;
        // Delays fall between calls, with none after the last failure. Three calls give
        // backoff_delay(1) and backoff_delay(2), that is 500 ms and 1000 ms; a single call gives
        // an empty list.
        for (int i = 1; i < c.calls; ++i) expected.push_back(cfg.backoff_delay(static_cast<std::uint32_t>(i)));
        EXPECT_EQ(delays, expected) << c.error.to_string();
    }
}

TEST(ZeltoClientHelpers, ContentTypeAndTimes) {
    // The first content type in list order wins; the later lower-case duplicate does not replace
    // it.
    EXPECT_EQ(zc::content_type_from_headers({{"X-Foo", "1"}, {"Content-Type", "a/b"}, {"content-type", "c/d"}}), "a/b");
    EXPECT_EQ(zc::content_type_from_headers({{"X-Foo", "1"}}), std::nullopt);
    // A missing time becomes the Unix epoch, so callers cannot tell it from a real time of zero.
    EXPECT_EQ(zc::to_offset_datetime(std::nullopt).time_since_epoch().count(), 0);
    // The value ends in half a second, which shows that the conversion keeps fractions.
    auto half = zelto::s3::utils::UtcTime(std::chrono::milliseconds(1'704'067'200'500));
    EXPECT_EQ(zc::to_offset_datetime(half), oc::DateTime(half));
}

TEST(ZeltoClientHelpers, CopiedPartsNeverFallBelowTheMinimumPartSize) {
    constexpr std::uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Ranges are half-open pairs of start and end. One copy covers at most 5 GiB, so 12 GiB splits
    // into 5, 5 and 2. When the remainder would be under 5 MiB, the cut moves back: for 5 GiB + 1
    // MiB it falls at 5 GiB - 4 MiB, leaving a last copy of exactly 5 MiB.
    EXPECT_EQ(zc::copy_part_ranges(0, 6 * MiB), (Ranges{{0, 6 * MiB}}));
    EXPECT_EQ(zc::copy_part_ranges(0, 12 * GiB), (Ranges{{0, 5 * GiB}, {5 * GiB, 10 * GiB}, {10 * GiB, 12 * GiB}}));
    // 5 GiB + 1 MiB would leave a last copy of 1 MiB ahead of the written parts.
    EXPECT_EQ(zc::copy_part_ranges(0, 5 * GiB + MiB), (Ranges{{0, 5 * GiB - 4 * MiB}, {5 * GiB - 4 * MiB, 5 * GiB + MiB}}));
    // A source that is too small as a whole stays one range, because there is no earlier range to
    // take bytes from. The offset of 3 shows that ranges start at the given position, not at zero.
    EXPECT_EQ(zc::copy_part_ranges(3, 3 + MiB), (Ranges{{3, 3 + MiB}}));
}

// ---- Capacity and lock replies ---------------------------------------------------------------

TEST(ZeltoClientCapacity, ParsingTheCapacityObject) {
    struct Case {
        std::string body;
        std::string expected;  // "c/u/a" or the error text (a prefix for XML errors)
    };
    // Elements are matched by local name directly under the root, whatever the root is called; a
    // nested one counts as missing, as does an empty one. The first of two duplicates wins.
    // Capacity is unsigned 64-bit, so 2^64 is too large. Available is parsed as signed, so 2^63 is
    // too large, and a negative value such as -50 becomes 0. When several elements are absent,
    // Available is reported ahead of Capacity.
    Case cases[] = {
        {"<Any><Capacity>1000</Capacity><Used>400</Used><Available>600</Available></Any>", "1000/400/600"},
        {"<r xmlns:x='u'><x:Capacity>+5</x:Capacity><Used>1</Used><Available>-50</Available></r>", "5/1/0"},
        {"<r><Capacity>1</Capacity><Used>1</Used><Available>\n 7 \n</Available><Used>9</Used></r>", "1/1/7"},
        {"<r><Capacity><![CDATA[3]]></Capacity><Used>1</Used><Available>1</Available></r>", "3/1/1"},
        {"<r><Capacity>-1</Capacity><Used>1</Used><Available>1</Available></r>",
         "capacity.xml <Capacity>: invalid digit found in string"},
        {"<r><Capacity>18446744073709551616</Capacity><Used>1</Used><Available>1</Available></r>",
         "capacity.xml <Capacity>: number too large to fit in target type"},
        {"<r><Capacity>1</Capacity><Used>1</Used><Available>9223372036854775808</Available></r>",
         "capacity.xml <Available>: number too large to fit in target type"},
        {"<r><Used>1</Used></r>", "capacity.xml missing <Available>"},
        {"<r><Capacity>1</Capacity><x><Used>1</Used></x><Available>1</Available></r>", "capacity.xml missing <Used>"},
        {"<r><Capacity></Capacity><Used>1</Used><Available>1</Available></r>", "capacity.xml missing <Capacity>"},
        {"", "Malformed XML. "},
        {"<r><Capacity>1</r>", "Malformed XML. "},
    };
    for (const auto& c : cases) {
        auto r = zc::parse_capacity_xml(c.body);
        std::string got = r ? fmt::format("{}/{}/{}", r->capacity, r->used, r->available) : r.error();
        // Only the start is compared, because the XML parser's own detail follows "Malformed XML.
        // ".
        EXPECT_TRUE(got.starts_with(c.expected)) << c.body << " -> " << got;
    }
}

TEST(ZeltoClientLocks, ParsingLockReplies) {
    const std::string held = "reply missing boolean `held` field";
    const std::string lease = "reply has non-integer `leaseMs` field";
    struct Case {
        std::string body;
        std::string expected;  // "held/lease" or the error text
    };
    // held must be a real JSON boolean, and it is checked first: a reply with a bad leaseMs and no
    // held reports held. An absent or null leaseMs gives 0. Otherwise it must be an integer that
    // fits signed 64 bits; 2^63 is refused, not clamped. Negative leases, and leases on a lock
    // that is not held, are passed through unchanged.
    Case cases[] = {
        {R"({"held":true})", "1/0"},
        {R"({"held":true,"leaseMs":-5})", "1/-5"},
        {R"({"held":true,"leaseMs":1500})", "1/1500"},
        {R"({"held":false,"leaseMs":30000})", "0/30000"},
        {R"({"held":true,"leaseMs":null,"other":[1]})", "1/0"},
        {" \n{\"held\":true}\r\n\t", "1/0"},
        {R"({"held":true,"leaseMs":9223372036854775807})", "1/9223372036854775807"},
        {R"({"held":"true"})", held},
        {R"([true])", held},
        {R"({})", held},
        {R"({"leaseMs":1.5})", held},
        {R"({"held":true,"leaseMs":1.5})", lease},
        {R"({"held":true,"leaseMs":"10"})", lease},
        {R"({"held":true,"leaseMs":9223372036854775808})", lease},
        {R"({"held":true,"leaseMs":-9223372036854775809})", lease},
    };
    for (const auto& c : cases) {
        auto r = zc::parse_flock_reply(c.body);
        std::string got = r ? fmt::format("{}/{}", r->held ? 1 : 0, r->lease_ms) : r.error();
        EXPECT_EQ(got, c.expected) << c.body;
    }
    // Whitespace around the object is accepted, but further content after it or an empty body is
    // an error. The wording is left open here.
    for (const char* bad : {R"({"held":true} {})", R"({"held":true}x)", ""}) EXPECT_FALSE(zc::parse_flock_reply(bad)) << bad;
}

// A part task's cancellation is delivered on the task's own strand: on a loop of several
// threads it used to run at once on another thread, while the task was still busy inside an
// operation.
TEST(ZeltoClientTasks, AbortWaitsUntilTheTaskLetsGoOfItsThread) {
    // Several threads are needed: with one thread the cancellation could not run beside the busy
    // task, and the test would pass without proving anything.
    orvek_base::EventLoopGroup group("orvek-test", 4);
    auto probe = std::make_shared<orvek_testing::CancelProbe>();
    auto handle = zc::spawn_client_task(group.executor(), orvek_testing::busy_until_cancelled(probe));
    // Aborting before the task is running would not test the overlap, so the test first waits
    // until the task reports that it has started.
    probe->started.wait();
    handle.abort();
    // The wait is bounded so that a lost cancellation fails the test instead of hanging it. It is
    // an ASSERT because the overlap flag below says nothing until the cancellation has arrived.
    ASSERT_TRUE(probe->wait_cancelled(std::chrono::seconds(10)));
    EXPECT_FALSE(probe->overlapped);
}

}  // namespace
