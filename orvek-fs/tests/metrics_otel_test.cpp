// The OTLP exporter: its rules, and what a collector (Node, decoding with the upstream protocol
// definitions) receives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "logging_support.hpp"
#include "metrics/recorder.hpp"
#include "metrics_otel/encode.hpp"
#include "metrics_otel/expo_histogram.hpp"
#include "metrics_otel/meter.hpp"
#include "metrics_otel/pipeline.hpp"
#include "orvek_base/log.hpp"
#include "orvek_testing/test_store.hpp"

namespace mb = orvek_base::metrics;
namespace otel = orvek_fs::metrics_otel;
using nlohmann::json;
using namespace orvek_fs_test;

namespace {

TEST(OtlpRules, ExportUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://c:4318", "http://c:4318/v1/metrics"},
        {"http://c:4318/", "http://c:4318/v1/metrics"},
        {"http://c:4318/v1/metrics", "http://c:4318/v1/metrics"},
        {"http://c:4318/v1/metrics/", "http://c:4318/v1/metrics/v1/metrics"},
        {"https://c/otel", "https://c/otel/v1/metrics"},
        {"http://c/V1/METRICS", "http://c/V1/METRICS/v1/metrics"},
        {"http://c/?a=b", "http://c/?a=b/v1/metrics"},  // plain text: the query stays in front
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(otel::export_url(in), out) << in;
}

TEST(OtlpRules, Temporality) {
    const std::vector<std::pair<std::optional<std::string>, otel::Temporality>> cases = {
        {std::nullopt, otel::Temporality::Delta},       {"cumulative", otel::Temporality::Cumulative},
        {"CUMULATIVE", otel::Temporality::Cumulative},  {"Cumulative", otel::Temporality::Cumulative},
        {"delta", otel::Temporality::Delta},            {"cumulative ", otel::Temporality::Delta},
        {"", otel::Temporality::Delta},                 {"cumul\xff", otel::Temporality::Delta},
    };
    for (const auto& [env, want] : cases) {
        ScopedEnv e("EXPERIMENTAL_QUORVANITE_OTLP_METRICS_TEMPORALITY_PREFERENCE", env);
        EXPECT_EQ(otel::get_temporality_from_env(), want) << env.value_or("<unset>");
    }
}

TEST(OtlpRules, Interval) {
    using std::chrono::milliseconds;
    const std::vector<std::tuple<std::uint64_t, const char*, milliseconds>> cases = {
        {30, "5000", milliseconds(30'000)}, {0, "5000", milliseconds(5000)}, {0, nullptr, milliseconds(60'000)},
        {0, "+250", milliseconds(250)},     {0, "5s", milliseconds(60'000)}, {0, "0", milliseconds(60'000)},
        {60, nullptr, milliseconds(60'000)},
    };
    for (const auto& [secs, env, want] : cases) EXPECT_EQ(otel::export_interval(secs, env), want) << secs;
}

TEST(OtlpRules, EnvironmentOfTheExporter) {
    ScopedEnv endpoint("OTEL_EXPORTER_OTLP_ENDPOINT", "http://elsewhere:1");
    ScopedEnv protocol("OTEL_EXPORTER_OTLP_PROTOCOL", "grpc");
    ScopedEnv timeout("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
    ScopedEnv headers("OTEL_EXPORTER_OTLP_METRICS_HEADERS", "x-a=1, x-b = two%20words ,bad");
    auto s = otel::settings_from_env({"http://127.0.0.1:4318", 7});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->url, "http://127.0.0.1:4318/v1/metrics");
    EXPECT_EQ(s->timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(s->interval, std::chrono::seconds(7));
    EXPECT_EQ(s->headers, (std::vector<std::pair<std::string, std::string>>{{"x-a", "1"}, {"x-b", "two words"}}));
    for (const char* c : {"gzip", "zstd", "", "none"}) {
        ScopedEnv comp("OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", c);
        EXPECT_FALSE(otel::settings_from_env({"http://127.0.0.1:4318", 7}).has_value()) << c;
    }
    EXPECT_FALSE(otel::settings_from_env({"http://bad host", 7}).has_value());
}

// ---- Against a collector --------------------------------------------------------------------

class Collector {
public:
    Collector() {
        int in_pipe[2], out_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
        const char* src = std::getenv("ORVEK_SOURCE_DIR");
        std::string script = std::string(src ? src : ".") + "/testing/otlp_collector/server.js";
        pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(1);
            ::dup2(in_pipe[0], 0);
            ::dup2(out_pipe[1], 1);
            ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd_ = in_pipe[1];
        std::string line;
        char c;
        while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out_pipe[0]);
        if (!line.starts_with("READY ")) {
            std::fprintf(stderr, "otlp collector did not start (is setup.sh run?)\n");
            std::abort();
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(6)));
    }
    ~Collector() {
        ::close(stdin_fd_);
        ::kill(pid_, SIGTERM);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    json requests() const { return json::parse(orvek_testing::http_call(port_, "GET", "/__requests").body); }
    void mode(const json& m) const { orvek_testing::http_call(port_, "POST", "/__mode", m.dump()); }
    void reset() const { orvek_testing::http_call(port_, "POST", "/__reset"); }
    json expo(const std::vector<double>& values) const {
        return json::parse(orvek_testing::http_call(port_, "POST", "/__expohist", json{{"values", values}}.dump()).body);
    }

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::uint16_t port_ = 0;
};

Collector& collector() {
    static Collector c;
    return c;
}

const json* find_metric(const json& request, const std::string& name) {
    for (const auto& rm : request["resourceMetrics"])
        for (const auto& sm : rm["scopeMetrics"])
            for (const auto& m : sm["metrics"])
                if (m["name"] == name) return &m;
    return nullptr;
}

class OtlpExport : public testing::Test {
protected:
    void SetUp() override { collector().reset(); }
    void TearDown() override { otel::shutdown_pipeline(); }

    std::shared_ptr<otel::Pipeline> start(const std::string& endpoint, std::uint64_t interval_secs = 3600) {
        auto e = otel::OtlpMetricsExporter::create({endpoint, interval_secs});
        EXPECT_TRUE(e.has_value());
        exporter_.emplace(std::move(*e));
        return otel::current_pipeline();
    }
    std::optional<otel::OtlpMetricsExporter> exporter_;
};

TEST_F(OtlpExport, DecodedRequestMatchesWhatWasRecorded) {
    ScopedEnv temporality("EXPERIMENTAL_QUORVANITE_OTLP_METRICS_TEMPORALITY_PREFERENCE", std::nullopt);
    ScopedEnv headers("OTEL_EXPORTER_OTLP_HEADERS", "x-tenant=t1");
    auto pipeline = start(collector().endpoint() + "/");
    orvek_fs::metrics::MetricsSink sink(*exporter_);
    sink.counter(mb::Key("s3.request_count", {{"s3_request", "GetObject"}, {"extra", "x"}}))->increment(5);
    sink.counter(mb::Key("fuse.cache_hit"))->increment(2);
    sink.gauge(mb::Key("process.memory_usage"))->set(1048576);
    const std::vector<double> latencies = {0, 1, 2, 3, 250, 1000, 1000, 12345, 999999.5, 3e7};
    auto h = sink.histogram(mb::Key("fuse.request_latency", {{"fuse_request", "read"}}));
    for (double v : latencies) h->record(v);
    ASSERT_TRUE(pipeline->export_now());

    auto reqs = collector().requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    ASSERT_TRUE(r.contains("request")) << r.dump();
    EXPECT_EQ(r["path"], "/v1/metrics");
    EXPECT_EQ(r["headers"]["content-type"], "application/x-protobuf");
    EXPECT_EQ(r["headers"]["x-tenant"], "t1");
    const auto& rm = r["request"]["resourceMetrics"];
    ASSERT_EQ(rm.size(), 1u);
    EXPECT_TRUE(!rm[0].contains("resource") || !rm[0]["resource"].contains("attributes") ||
                rm[0]["resource"]["attributes"].empty());
    EXPECT_EQ(rm[0]["scopeMetrics"][0]["scope"]["name"], "orvek");

    auto* count = find_metric(r["request"], "s3.request_count");
    ASSERT_NE(count, nullptr);
    EXPECT_EQ((*count)["unit"], "1");
    EXPECT_EQ((*count)["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_DELTA");
    EXPECT_EQ((*count)["sum"]["isMonotonic"], true);
    const auto& dp = (*count)["sum"]["dataPoints"][0];
    EXPECT_EQ(dp["asInt"], "5");
    ASSERT_EQ(dp["attributes"].size(), 1u);
    EXPECT_EQ(dp["attributes"][0]["key"], "s3_request");
    EXPECT_EQ(dp["attributes"][0]["value"]["stringValue"], "GetObject");
    EXPECT_NE(find_metric(r["request"], "experimental.fuse.cache_hit"), nullptr);
    auto* mem = find_metric(r["request"], "process.memory_usage");
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ((*mem)["unit"], "By");
    EXPECT_EQ((*mem)["gauge"]["dataPoints"][0]["asDouble"], 1048576.0);

    auto* lat = find_metric(r["request"], "fuse.request_latency");
    ASSERT_NE(lat, nullptr);
    EXPECT_EQ((*lat)["unit"], "us");
    const auto& eh = (*lat)["exponentialHistogram"];
    EXPECT_EQ(eh["aggregationTemporality"], "AGGREGATION_TEMPORALITY_DELTA");
    const auto& hp = eh["dataPoints"][0];
    // The same values through the upstream SDK's aggregation.
    auto want = collector().expo(latencies);
    EXPECT_EQ(hp["scale"].get<int>(), want["scale"].get<int>());
    EXPECT_EQ(std::stoull(hp["count"].get<std::string>()), want["count"].get<std::uint64_t>());
    EXPECT_EQ(std::stoull(hp["zeroCount"].get<std::string>()), want["zeroCount"].get<std::uint64_t>());
    EXPECT_EQ(hp["positive"]["offset"].get<int>(), want["positive"]["offset"].get<int>());
    std::vector<std::uint64_t> got_counts;
    for (const auto& c : hp["positive"]["bucketCounts"]) got_counts.push_back(std::stoull(c.get<std::string>()));
    EXPECT_EQ(got_counts, want["positive"]["bucketCounts"].get<std::vector<std::uint64_t>>());
    EXPECT_DOUBLE_EQ(hp["sum"].get<double>(), want["sum"].get<double>());
    EXPECT_EQ(hp["min"].get<double>(), 0.0);
    EXPECT_EQ(hp["max"].get<double>(), 3e7);

    // Delta: the next export carries only what came since.
    h->record(7);
    ASSERT_TRUE(pipeline->export_now());
    reqs = collector().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(find_metric(reqs[1]["request"], "s3.request_count"), nullptr);
    auto* again = find_metric(reqs[1]["request"], "fuse.request_latency");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ((*again)["exponentialHistogram"]["dataPoints"][0]["count"], "1");
    EXPECT_EQ((*again)["exponentialHistogram"]["dataPoints"][0]["scale"], 20);
}

TEST_F(OtlpExport, ScaleAndBucketsAgreeWithTheUpstreamAggregation) {
    const std::vector<std::vector<double>> sets = {
        {1},
        {1, 2, 4, 8, 1024},
        {0.5, 3, 17, 100, 1e6},
        {1, 1e12},
        {7, 7, 7, 7.000001},
    };
    for (const auto& values : sets) {
        otel::ExpoHistogram h;
        for (double v : values) h.record(v);
        auto want = collector().expo(values);
        SCOPED_TRACE(want.dump());
        EXPECT_EQ(h.scale(), want["scale"].get<int>());
        EXPECT_EQ(h.positive().offset, want["positive"]["offset"].get<int>());
        EXPECT_EQ(h.positive().counts, want["positive"]["bucketCounts"].get<std::vector<std::uint64_t>>());
        EXPECT_LE(h.positive().counts.size(), 160u);
    }
}

TEST_F(OtlpExport, CumulativeCarriesTotals) {
    ScopedEnv temporality("EXPERIMENTAL_QUORVANITE_OTLP_METRICS_TEMPORALITY_PREFERENCE", "Cumulative");
    auto pipeline = start(collector().endpoint());
    orvek_fs::metrics::MetricsSink sink(*exporter_);
    auto c = sink.counter(mb::Key("s3.request_count", {{"s3_request", "PutObject"}}));
    c->increment(2);
    ASSERT_TRUE(pipeline->export_now());
    c->increment(3);
    ASSERT_TRUE(pipeline->export_now());
    auto reqs = collector().requests();
    ASSERT_EQ(reqs.size(), 2u);
    auto* second = find_metric(reqs[1]["request"], "s3.request_count");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ((*second)["sum"]["aggregationTemporality"], "AGGREGATION_TEMPORALITY_CUMULATIVE");
    EXPECT_EQ((*second)["sum"]["dataPoints"][0]["asInt"], "5");
}

TEST_F(OtlpExport, PeriodicReaderSendsOnItsOwn) {
    ScopedEnv interval("OTEL_METRIC_EXPORT_INTERVAL", "100");
    auto pipeline = start(collector().endpoint(), 0);
    orvek_fs::metrics::MetricsSink sink(*exporter_);
    sink.counter(mb::Key("fuse.request_errors", {{"fuse_request", "open"}}))->increment(1);
    EXPECT_TRUE(eventually([] { return !collector().requests().empty(); }));
}

// A collector that is down or failing costs single exports, nothing else.
TEST_F(OtlpExport, FailingCollectorLeavesEverythingRunning) {
    auto cap = std::make_shared<orvek_base::log::CaptureSubscriber>(orvek_base::log::Level::Info);
    orvek_base::log::ScopedSubscriber scoped(cap);
    auto pipeline = start("http://127.0.0.1:1");  // nothing listens there
    orvek_fs::metrics::MetricsSink sink(*exporter_);
    auto h = sink.histogram(mb::Key("fuse.request_latency", {{"fuse_request", "read"}}));
    h->record(10);
    EXPECT_FALSE(pipeline->export_now());
    h->record(11);
    EXPECT_EQ(h->histogram.len(), 2u);
    EXPECT_TRUE(cap->records().empty());  // reported at debug level only

    otel::shutdown_pipeline();
    collector().mode({{"status", 503}});
    pipeline = start(collector().endpoint());
    orvek_fs::metrics::MetricsSink sink2(*exporter_);
    sink2.counter(mb::Key("s3.request_count"))->increment(1);
    EXPECT_FALSE(pipeline->export_now());
    collector().mode({{"status", 200}, {"rejected", 2}, {"message", "too old"}});
    sink2.counter(mb::Key("s3.request_count"))->increment(1);
    EXPECT_TRUE(pipeline->export_now());
    EXPECT_EQ(cap->find("partially rejected: 2 data points: too old", "orvek_fs::metrics_otel").size(), 1u);
}

// The collector's answer is read with a cap: one past it fails that export, nothing more.
TEST_F(OtlpExport, OversizedCollectorAnswerFailsTheExport) {
    auto pipeline = start(collector().endpoint());
    orvek_fs::metrics::MetricsSink sink(*exporter_);
    collector().mode({{"status", 200}, {"rejected", 1}, {"message", std::string(2 << 20, 'x')}});
    sink.counter(mb::Key("s3.request_count"))->increment(1);
    EXPECT_FALSE(pipeline->export_now());
    collector().mode({{"status", 200}});
    sink.counter(mb::Key("s3.request_count"))->increment(1);
    EXPECT_TRUE(pipeline->export_now());
}

}  // namespace
