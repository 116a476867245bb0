// The metrics recorder, the definitions table, publication, the sink thread and the
// request-latency layer.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>

#include "logging/layer.hpp"
#include "logging_support.hpp"
#include "metrics/defs.hpp"
#include "metrics/recorder.hpp"
#include "metrics/tracing_span.hpp"
#include "metrics_otel/meter.hpp"
#include "metrics_otel/pipeline.hpp"
#include "orvek_base/clock.hpp"
#include "orvek_base/log.hpp"

namespace lg = orvek_base::log;
namespace mb = orvek_base::metrics;
namespace m = orvek_fs::metrics;
namespace defs = orvek_fs::metrics::defs;
namespace otel = orvek_fs::metrics_otel;
using namespace orvek_fs_test;

namespace {

TEST(MetricDefinitions, Table) {
    struct Row {
        std::string name;
        defs::MetricUnit unit;
        defs::MetricStability stability;
        std::vector<std::string_view> attrs;
    };
    using U = defs::MetricUnit;
    using S = defs::MetricStability;
    const std::vector<Row> rows = {
        {"fuse.io_size", U::Bytes, S::Stable, {"fuse_request"}},
        {"fuse.cache_hit", U::Count, S::Experimental, {}},
        {"s3.request_count", U::Count, S::Stable, {"s3_request"}},
        {"cache.total_size", U::Bytes, S::Internal, {}},
        {"s3.request_errors", U::Count, S::Stable, {"s3_request", "http_status"}},
        {"cache.get_io_size", U::Bytes, S::Internal, {"cache"}},
        {"cache.evict_latency", U::Microseconds, S::Experimental, {"cache"}},
        {"fuse.request_latency", U::Microseconds, S::Stable, {"fuse_request"}},
        {"process.memory_usage", U::Bytes, S::Stable, {}},
        {"s3.request_first_byte_latency", U::Microseconds, S::Stable, {"s3_request"}},
        // Exact bytes only.
        {"FUSE.IO_SIZE", U::Count, S::Internal, {}},
        {"fuse.io_size ", U::Count, S::Internal, {}},
        {"fuse.io_sizes", U::Count, S::Internal, {}},
        {"system.available_memory", U::Count, S::Internal, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto c = defs::lookup_config(r.name);
        EXPECT_EQ(c.unit, r.unit);
        EXPECT_EQ(c.stability, r.stability);
        EXPECT_EQ(std::vector<std::string_view>(c.otlp_attributes.begin(), c.otlp_attributes.end()), r.attrs);
    }
    EXPECT_EQ(defs::filter_attributes({{"http_status", "503"}, {"x", "1"}, {"s3_request", "GetObject"}},
                                      defs::lookup_config("s3.request_errors").otlp_attributes),
              (std::vector<defs::Attribute>{{"http_status", "503"}, {"s3_request", "GetObject"}}));
    EXPECT_TRUE(defs::filter_attributes({{"cache", "disk"}}, {}).empty());
}

TEST(MetricsRecorder, SameKeyInAnyLabelOrder) {
    m::MetricsSink sink;
    auto a = sink.counter(mb::Key("c", {{"a", "1"}, {"b", "2"}}));
    auto b = sink.counter(mb::Key("c", {{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(a, b);
    EXPECT_NE(a, sink.counter(mb::Key("c", {{"a", "1"}})));
    a->increment(0);
    EXPECT_EQ(a->n.load(), 1u);
    EXPECT_EQ(a->sum.load(), 0u);
    a->absolute(99);
    EXPECT_EQ(a->n.load(), 1u);
    EXPECT_EQ(a->sum.load(), 0u);
    // Lines show the labels in the order of the first registration.
    EXPECT_EQ(sink.take_lines(), std::vector<std::string>{"c[a=1,b=2]: 0"});
}

TEST(MetricsRecorder, AKeyKeepsItsKind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            m::MetricsSink sink;
            sink.counter(mb::Key("k"));
            sink.gauge(mb::Key("k"));
        },
        "not a gauge");
}

TEST(MetricsRecorder, GaugeUpdates) {
    m::MetricsSink sink;
    auto g = sink.gauge(mb::Key("g"));
    g->increment(0.5);
    g->decrement(0.5);
    EXPECT_EQ(g->value(), 0.0);
    EXPECT_TRUE(g->changed.load());
    EXPECT_EQ(sink.take_lines(), std::vector<std::string>{"g: 0"});
    EXPECT_TRUE(sink.take_lines().empty());  // printed again only after an update
    g->set(3);
    g->set(3);
    EXPECT_EQ(sink.take_lines(), std::vector<std::string>{"g: 3"});
}

// Odd samples never stop the process: the HDR side clamps them, OTLP drops and counts them.
TEST(MetricsRecorder, OddHistogramSamplesAreClampedOrDropped) {
    auto state = std::make_shared<otel::MeterState>(otel::Temporality::Delta, 1);
    otel::Meter meter(state);
    m::data::Histogram h(meter.f64_histogram("h", "us", {}));
    auto dropped = otel::dropped_histogram_samples();
    const std::vector<std::pair<double, std::uint64_t>> samples = {
        {-3.7, 0}, {2.9, 2}, {std::nan(""), 0}, {1e30, UINT64_MAX}, {INFINITY, UINT64_MAX}, {-INFINITY, 0}};
    for (auto [v, counted] : samples) {
        SCOPED_TRACE(v);
        EXPECT_EQ(m::data::to_u64_saturating(v), counted);
        h.record(v);
    }
    EXPECT_EQ(h.histogram.len(), samples.size());
    EXPECT_EQ(h.histogram.max(), UINT64_MAX);
    EXPECT_EQ(otel::dropped_histogram_samples() - dropped, 4u);  // -3.7, NaN, +inf, -inf
    auto batch = state->collect(2);
    ASSERT_EQ(batch.metrics.size(), 1u);
    EXPECT_EQ(batch.metrics[0].histograms.at(0).count, 2u);  // 2.9 and 1e30
    h.record_many(5, 3);
    EXPECT_EQ(h.histogram.len(), samples.size() + 3);
    EXPECT_EQ(state->collect(3).metrics.at(0).histograms.at(0).count, 3u);
}

TEST(MetricsRecorder, OtlpInstrumentsFollowTheTable) {
    {
        m::MetricsSink plain;  // no exporter: nothing is mirrored, whatever the name
        EXPECT_FALSE(plain.counter(mb::Key("fuse.cache_hit"))->has_otlp());
        EXPECT_FALSE(plain.histogram(mb::Key("fuse.request_latency"))->has_otlp());
    }
    auto exporter = otel::OtlpMetricsExporter::create({"http://127.0.0.1:9", 3600});
    ASSERT_TRUE(exporter.has_value());
    m::MetricsSink sink(*exporter);
    sink.counter(mb::Key("fuse.cache_hit"))->increment(2);
    sink.histogram(mb::Key("fuse.request_latency", {{"fuse_request", "read"}}))->record(250);
    sink.histogram(mb::Key("fuse.io_size", {{"fuse_request", "read"}, {"other", "x"}}))->record(4096);
    sink.counter(mb::Key("s3.request_errors", {{"http_status", "503"}, {"s3_request", "Get"}}))->increment(1);
    sink.gauge(mb::Key("process.memory_usage"))->set(1048576);
    auto internal = sink.gauge(mb::Key("cache.total_size"));
    internal->set(5);
    EXPECT_FALSE(internal->has_otlp());
    EXPECT_FALSE(sink.counter(mb::Key("not.in.table"))->has_otlp());
    auto batch = otel::current_pipeline()->meter()->collect(1);
    std::map<std::string, const otel::MetricData*> by_name;
    for (auto& md : batch.metrics) by_name[md.name] = &md;
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_EQ(by_name.at("experimental.fuse.cache_hit")->unit, "1");
    EXPECT_EQ(by_name.at("fuse.request_latency")->unit, "us");
    EXPECT_EQ(by_name.at("fuse.request_latency")->histograms.at(0).attributes,
              (otel::Attributes{{"fuse_request", "read"}}));
    EXPECT_EQ(by_name.at("fuse.io_size")->unit, "By");
    EXPECT_EQ(by_name.at("fuse.io_size")->histograms.at(0).attributes, (otel::Attributes{{"fuse_request", "read"}}));
    EXPECT_EQ(by_name.at("s3.request_errors")->numbers.at(0).attributes,
              (otel::Attributes{{"http_status", "503"}, {"s3_request", "Get"}}));
    EXPECT_EQ(by_name.at("process.memory_usage")->unit, "By");
    otel::shutdown_pipeline();
}

TEST(MetricsPublication, LineForms) {
    m::MetricsSink sink;
    sink.counter(mb::Key("fuse.total_bytes"))->increment(7);
    auto twice = sink.counter(mb::Key("fuse.total_threads"));
    twice->increment(3);
    twice->increment(4);
    sink.counter(mb::Key("prefetch.reset_state"))->increment(1);
    sink.gauge(mb::Key("process.memory_usage"))->set(1048576);
    sink.gauge(mb::Key("g.half"))->set(2.5);
    sink.gauge(mb::Key("g.tenth"))->set(0.1);
    sink.gauge(mb::Key("g.huge"))->set(1e21);
    sink.histogram(mb::Key("fuse.request_latency", {{"fuse_request", "read"}}))->record(250);
    auto small = sink.histogram(mb::Key("h.small"));
    for (double v : {1.0, 2.0, 3.0}) small->record(v);
    sink.histogram(mb::Key("h.thousand"))->record(1000);
    sink.counter(mb::Key("odd", {{"k", "a,b]"}, {"j", "2"}}))->increment(1);
    const std::vector<std::string> want = {
        "fuse.request_latency(\u03bcs)[fuse_request=read]: n=1: min=250 p10=250 p50=250 avg=250.00 p90=250 p99=250 "
        "p99.9=250 max=250",
        "fuse.total_bytes: 7",
        "fuse.total_threads: 7 (n=2)",
        "g.half: 2.5",
        "g.huge: 1000000000000000000000",
        "g.tenth: 0.1",
        "h.small: n=3: min=1 p10=1 p50=2 avg=2.00 p90=3 p99=3 p99.9=3 max=3",
        "h.thousand: n=1: min=1000 p10=1003 p50=1003 avg=1002.00 p90=1003 p99=1003 p99.9=1003 max=1003",
        "odd[k=a,b],j=2]: 1",
        "prefetch.reset_state: 1",
        "process.memory_usage(B): 1048576",
    };
    EXPECT_EQ(sink.take_lines(), want);
    EXPECT_TRUE(sink.take_lines().empty());  // nothing since: nothing to say
    small->record(9);
    EXPECT_EQ(sink.take_lines(), std::vector<std::string>{"h.small: n=1: min=9 p10=9 p50=9 avg=9.00 p90=9 p99=9 p99.9=9 max=9"});
}

// A ticker the test moves by hand; it remembers the period it was asked to wait.
class ManualTicker final : public m::Ticker {
public:
    bool wait(std::chrono::milliseconds period) override {
        std::unique_lock lk(mu_);
        period_ = period;
        ++waits_;
        cv_.notify_all();
        cv_.wait(lk, [&] { return go_ || stop_; });
        go_ = false;
        return !stop_;
    }
    void stop() override {
        std::lock_guard lk(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    // One period passes; returns once the thread waits again (its publication done).
    void tick() {
        std::unique_lock lk(mu_);
        auto before = waits_;
        go_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return waits_ > before; });
    }
    void wait_started() {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return waits_ > 0; });
    }
    std::chrono::milliseconds period() {
        std::lock_guard lk(mu_);
        return period_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool go_ = false;
    bool stop_ = false;
    int waits_ = 0;
    std::chrono::milliseconds period_{0};
};

class MetricsInstall : public testing::Test {
protected:
    void SetUp() override {
        previous_ = mb::recorder();
        m::detail::reset_install_for_tests();
    }
    void TearDown() override {
        mb::set_recorder(previous_);
        m::detail::reset_install_for_tests();
    }
    std::shared_ptr<mb::Recorder> previous_;
};

TEST_F(MetricsInstall, PublishesEveryPeriodAndOnceAtTheEnd) {
    auto cap = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
    lg::ScopedSubscriber scoped(cap);
    auto owned = std::make_unique<ManualTicker>();
    auto* ticker = owned.get();
    auto handle = m::detail::install_with(std::nullopt, std::move(owned));
    ASSERT_TRUE(handle.has_value());
    ticker->wait_started();
    EXPECT_EQ(ticker->period(), std::chrono::milliseconds(5000));
    mb::counter("fuse.total_bytes").increment(7);
    EXPECT_TRUE(cap->find("fuse.total_bytes").empty());  // nothing before the period ends
    ticker->tick();
    auto lines = cap->find("fuse.total_bytes: 7", "orvek_fs::metrics");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, lg::Level::Info);
    EXPECT_EQ(cap->find("process.memory_usage(B): ").size(), 1u);  // the first sample always differs
    ticker->tick();
    EXPECT_EQ(cap->find("fuse.total_bytes").size(), 1u);
    mb::counter("fuse.total_bytes").increment(1);
    handle = std::unexpected(orvek_base::ErrorPtr());  // drop: one last publication
    EXPECT_EQ(cap->find("fuse.total_bytes: 1").size(), 1u);
}

TEST_F(MetricsInstall, Errors) {
    EXPECT_EQ(orvek_base::chain_string(*m::install(m::MetricsConfig{{"HTTP://collector:4318", 60}}).error()),
              "Invalid OTLP endpoint configuration: endpoint must start with http:// or https://");
    {
        ScopedEnv gzip("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip");
        auto cap = std::make_shared<lg::CaptureSubscriber>(lg::Level::Info);
        lg::ScopedSubscriber scoped(cap);
        auto r = m::install(m::MetricsConfig{{"http://127.0.0.1:9", 60}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(orvek_base::chain_string(*r.error()),
                  "Failed to initialize OTLP metrics exporter: compression algorithm 'gzip' is not built in. If metrics "
                  "export is not required, omit the OTLP configuration.");
        EXPECT_EQ(cap->find("Failed to initialize OTLP exporter: compression algorithm 'gzip' is not built in",
                            "orvek_fs::metrics")
                      .size(),
                  1u);
    }
    auto first = m::install(std::nullopt);
    ASSERT_TRUE(first.has_value());
    auto recorder = mb::recorder();
    auto second = m::install(std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(orvek_base::chain_string(*second.error()),
              "Failed to set global metrics recorder: attempted to set a recorder after the metrics system was already "
              "initialized");
    EXPECT_EQ(mb::recorder(), recorder);  // the first stays in force
}

// ---- Request-latency layer ---------------------------------------------------------------

class LatencyLayer : public testing::Test {
protected:
    void install(const std::string& filter) {
        std::vector<std::unique_ptr<orvek_fs::logging::Layer>> layers;
        layers.push_back(m::tracing_span::metrics_tracing_span_layer());
        auto f = std::make_shared<orvek_fs::logging::envfilter::ReloadableFilter>(
            *orvek_fs::logging::envfilter::Filter::parse(filter));
        subscriber_.emplace(std::make_shared<orvek_fs::logging::LayeredSubscriber>(f, std::move(layers)));
    }
    lg::Span request(lg::Level level, std::string_view target, std::string_view name) {
        return lg::span(level, target, name);
    }
    std::vector<double> samples(const std::string& op) { return recorder_->histogram("fuse.request_latency", {{"fuse_request", op}}); }

    std::shared_ptr<orvek_base::ManualClock> clock_ = std::make_shared<orvek_base::ManualClock>();
    orvek_base::ScopedClock scoped_clock_{clock_};
    std::shared_ptr<mb::InMemoryRecorder> recorder_ = std::make_shared<mb::InMemoryRecorder>();
    mb::ScopedRecorder scoped_recorder_{recorder_};
    std::optional<lg::ScopedSubscriber> subscriber_;
};

TEST_F(LatencyLayer, OneSamplePerRequestFromCreationToClose) {
    install("warn");
    {
        auto s = request(lg::Level::Warn, "orvek_fs::fuse", "lookup");
        clock_->advance(std::chrono::microseconds(1500));
        auto inner = lg::span_with_parent(s, lg::Level::Warn, "orvek_fs::fuse", "read");  // nested: not its own
        clock_->advance(std::chrono::nanoseconds(999));
    }
    EXPECT_EQ(samples("lookup"), std::vector<double>{1500});
    EXPECT_TRUE(samples("read").empty());
}

TEST_F(LatencyLayer, OnlyWarnSpansOfTheFuseTargetItself) {
    install("trace");
    {
        auto debug_level = request(lg::Level::Debug, "orvek_fs::fuse", "getxattr");
        auto info_level = request(lg::Level::Info, "orvek_fs::fuse", "fallocate");
        auto sub = request(lg::Level::Warn, "orvek_fs::fuse::session", "worker");
        auto nested = lg::span_with_parent(sub, lg::Level::Warn, "orvek_fs::fuse", "write");
        clock_->advance(std::chrono::microseconds(10));
    }
    EXPECT_TRUE(samples("getxattr").empty());
    EXPECT_TRUE(samples("fallocate").empty());
    EXPECT_TRUE(samples("worker").empty());
    EXPECT_TRUE(samples("write").empty());
}

TEST_F(LatencyLayer, NoSpansNoSamplesWhenTheFilterRejectsThem) {
    install("error");
    { auto s = request(lg::Level::Warn, "orvek_fs::fuse", "lookup"); }
    EXPECT_TRUE(samples("lookup").empty());
    subscriber_.reset();
    { auto s = request(lg::Level::Warn, "orvek_fs::fuse", "lookup"); }  // no subscriber at all
    EXPECT_TRUE(samples("lookup").empty());
}

}  // namespace
