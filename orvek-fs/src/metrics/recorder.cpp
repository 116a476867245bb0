/*
 * Collects metrics by key and logs them periodically as text lines, with optional export over
 * OTLP. A sink creates one data object per key on first use and hands out shared pointers, so
 * callers can update it without going back through the map. A background thread waits on a ticker,
 * polls process memory, then drains the sink into sorted log lines. Installation builds the
 * exporter, the sink and the thread in that order and sets the global recorder last.
 */
#include "metrics/recorder.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "logging/format.hpp"
#include "metrics/defs.hpp"
#include "metrics_otel/meter.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::metrics {

namespace mb = orvek_base::metrics;

namespace {

constexpr const char* kTarget = "orvek_fs::metrics";
std::atomic<bool> g_installed{false};

// What the OTLP instrument of a new metric is called and carries, when it is exported.
struct OtlpPlan {
    std::string name;
    std::string unit;
    metrics_otel::Attributes attributes;
};

// Gives nullopt without an exporter or for an Internal metric, and the new object then has no OTLP
// cell. An Experimental name is prefixed: fuse.cache_hit becomes experimental.fuse.cache_hit.
std::optional<OtlpPlan> otlp_plan(const std::optional<metrics_otel::OtlpMetricsExporter>& exporter, const mb::Key& key) {
    if (!exporter) return std::nullopt;
    auto cfg = defs::lookup_config(key.name);
    if (cfg.stability == defs::MetricStability::Internal) return std::nullopt;
    OtlpPlan p;
    p.name = cfg.stability == defs::MetricStability::Stable ? key.name : "experimental." + key.name;
    p.unit = std::string(defs::otlp_unit(cfg.unit));
    p.attributes = defs::filter_attributes(key.labels, cfg.otlp_attributes);
    return p;
}

// Every label is printed here, not just those allowed for OTLP. The key fuse.io_size with
// fuse_request=read gives "fuse.io_size(B)[fuse_request=read]: ".
std::string line_prefix(const mb::Key& key) {
    std::string out = key.name;
    auto label = defs::unit_label(defs::lookup_config(key.name).unit);
    if (!label.empty()) out += fmt::format("({})", label);
    if (!key.labels.empty()) {
        out.push_back('[');
        for (std::size_t i = 0; i < key.labels.size(); ++i) {
            if (i) out.push_back(',');
            out += key.labels[i].first + "=" + key.labels[i].second;
        }
        out.push_back(']');
    }
    out += ": ";
    return out;
}

orvek_base::ErrorPtr message(std::string text) {
    return orvek_base::share_error(orvek_base::MessageError(std::move(text)));
}

}  // namespace

std::size_t KeyHash::operator()(const mb::Key& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.name);
    // Walking the sorted labels gives one hash for keys that differ only in label order. Keys that
    // compare equal must hash alike, or one metric would end up in two shards.
    for (const auto& [a, b] : k.sorted_labels()) {
        h = h * 1099511628211u ^ std::hash<std::string>{}(a);
        h = h * 1099511628211u ^ std::hash<std::string>{}(b);
    }
    return h;
}

// Lookup, creation and insertion happen under one hold of the shard lock, so threads racing for a
// new key get the same object and make only one OTLP instrument.
template <typename T, typename Make>
std::shared_ptr<T> MetricsSink::get_or_create(const mb::Key& key, const char* wrong_kind, Make make) {
    auto& shard = shards_[KeyHash{}(key) % kShards];
    std::unique_lock lk(shard.mu);
    if (auto it = shard.map.find(key); it != shard.map.end()) {
        if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
        // Unlocking first keeps this thread from blocking on its own shard if the panic path asks
        // for a metric. logging::panic must not return, since the code below would then insert
        // without the lock.
        lk.unlock();
        logging::panic(wrong_kind);
    }
    std::shared_ptr<T> obj = make(otlp_plan(otlp_exporter_, key));
    shard.map.emplace(key, obj);
    return obj;
}

std::shared_ptr<data::ValueAndCount> MetricsSink::counter(const mb::Key& key) {
    return get_or_create<data::ValueAndCount>(key, "not a counter", [&](std::optional<OtlpPlan> p) {
        std::shared_ptr<metrics_otel::CounterCell> cell;
        if (p) cell = otlp_exporter_->meter().u64_counter(p->name, p->unit, p->attributes);
        return std::make_shared<data::ValueAndCount>(std::move(cell));
    });
}

std::shared_ptr<data::AtomicGauge> MetricsSink::gauge(const mb::Key& key) {
    return get_or_create<data::AtomicGauge>(key, "not a gauge", [&](std::optional<OtlpPlan> p) {
        std::shared_ptr<metrics_otel::GaugeCell> cell;
        if (p) cell = otlp_exporter_->meter().f64_gauge(p->name, p->unit, p->attributes);
        return std::make_shared<data::AtomicGauge>(std::move(cell));
    });
}

std::shared_ptr<data::Histogram> MetricsSink::histogram(const mb::Key& key) {
    return get_or_create<data::Histogram>(key, "not a histogram", [&](std::optional<OtlpPlan> p) {
        std::shared_ptr<metrics_otel::HistogramCell> cell;
        if (p) cell = otlp_exporter_->meter().f64_histogram(p->name, p->unit, p->attributes);
        return std::make_shared<data::Histogram>(std::move(cell));
    });
}

std::string counter_line(const mb::Key& key, std::uint64_t sum, std::uint64_t n) {
    if (n == 1) return line_prefix(key) + std::to_string(sum);
    return line_prefix(key) + fmt::format("{} (n={})", sum, n);
}

std::string gauge_line(const mb::Key& key, double value) { return line_prefix(key) + logging::plain_double(value); }

// The caller must hold the histogram's mutex. Figures come from slot ranges, not raw samples: a
// single 1000 prints min=1000, avg=1002.00, and 1003 for each percentile and max.
std::string histogram_line(const mb::Key& key, const HdrHistogram& h) {
    auto n = h.len();
    auto min = h.min();
    auto p10 = h.value_at_quantile(0.1);
    auto p50 = h.value_at_quantile(0.5);
    auto mean = h.mean();
    auto p90 = h.value_at_quantile(0.9);
    auto p99 = h.value_at_quantile(0.99);
    auto p999 = h.value_at_quantile(0.999);
    auto max = h.max();
    return line_prefix(key) + fmt::format("n={}: min={} p10={} p50={} avg={:.2f} p90={} p99={} p99.9={} max={}", n,
                                          min, p10, p50, mean, p90, p99, p999, max);
}

// Drains as it reads, so a second caller would take lines from the first. Gauges keep their value
// and appear only after an update. Map entries stay, so pointers already handed out keep feeding
// later lines.
std::vector<std::string> MetricsSink::take_lines() {
    std::vector<std::string> lines;
    for (auto& shard : shards_) {
        std::unique_lock lk(shard.mu);
        for (auto& [key, metric] : shard.map) {
            if (auto* c = std::get_if<std::shared_ptr<data::ValueAndCount>>(&metric)) {
                auto sum = (*c)->sum.exchange(0);
                auto n = (*c)->n.exchange(0);
                if (n != 0) lines.push_back(counter_line(key, sum, n));
            } else if (auto* g = std::get_if<std::shared_ptr<data::AtomicGauge>>(&metric)) {
                // The flag is cleared before the value is read, while writers store the value
                // before raising it. An update in between may print the same value twice but is
                // not missed.
                if ((*g)->changed.exchange(false)) lines.push_back(gauge_line(key, (*g)->value()));
            } else if (auto* h = std::get_if<std::shared_ptr<data::Histogram>>(&metric)) {
                // Held through formatting and reset, so a sample recorded meanwhile waits and is
                // counted next time instead of being wiped.
                std::lock_guard hl((*h)->mu);
                if ((*h)->histogram.is_empty()) continue;
                lines.push_back(histogram_line(key, (*h)->histogram));
                (*h)->histogram.reset();
            }
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

void MetricsSink::publish() {
    for (auto& line : take_lines()) ORVEK_INFO(kTarget, line);
}

void ProcessReader::refresh() {
    {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, resident = 0;
        // The first two statm fields are total and resident size in pages; 2500 resident pages of
        // 4096 bytes give 10240000. A failed read clears the value so that a stale one is not
        // reported.
        if (statm >> size >> resident) rss_ = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        else rss_.reset();
    }
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kb = 0;
    std::string unit;
    while (meminfo >> key >> kb) {
        // Drops the rest of the line, so entries with and without a kB suffix both parse. If
        // MemAvailable is not found, available_ keeps its earlier value.
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            available_ = kb * 1024;
            break;
        }
    }
}

// Both gauges are set only when the resident size changed. A missing earlier reading counts as 0,
// so the first successful poll reports.
void poll_process_metrics(ProcessReader& reader) {
    std::uint64_t before = reader.process_rss().value_or(0);
    reader.refresh();
    auto rss = reader.process_rss();
    if (!rss || *rss == before) return;
    mb::gauge("process.memory_usage").set(static_cast<double>(*rss));
    mb::gauge("system.available_memory").set(static_cast<double>(reader.available_memory()));
}

namespace {

class CondTicker final : public Ticker {
public:
    // Returns true when the period ran out and false once stopped. The predicate ignores spurious
    // wakeups and sees a stop() made before the wait began.
    bool wait(std::chrono::milliseconds period) override {
        std::unique_lock lk(mu_);
        return !cv_.wait_for(lk, period, [&] { return stop_; });
    }
    void stop() override {
        {
            // Without the lock, the flag could change between a waiter's check and its sleep, and
            // the notification would be lost.
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace

std::unique_ptr<Ticker> real_ticker() { return std::make_unique<CondTicker>(); }

MetricsSinkThread::MetricsSinkThread(std::shared_ptr<MetricsSink> sink, std::unique_ptr<Ticker> ticker)
    : ticker_(std::move(ticker)) {
    try {
        // The thread borrows the ticker through a raw pointer, which holds because the destructor
        // joins before ticker_ is destroyed.
        thread_ = std::thread([sink = std::move(sink), ticker = ticker_.get()] {
            ProcessReader reader;
            while (true) {
                bool timed_out = ticker->wait(kPeriod);
                poll_process_metrics(reader);
                sink->publish();
                // Tested after publishing, so that metrics gathered since the last period are
                // still logged on shutdown.
                if (!timed_out) break;
            }
        });
    } catch (const std::system_error&) {
        logging::panic("failed to spawn thread");
    }
}

MetricsSinkThread::~MetricsSinkThread() {
    ticker_->stop();
    if (thread_.joinable()) thread_.join();
}

MetricsSinkHandle::MetricsSinkHandle(std::unique_ptr<MetricsSinkThread> t) : thread_(std::move(t)) {}
MetricsSinkHandle::MetricsSinkHandle(MetricsSinkHandle&&) noexcept = default;
MetricsSinkHandle& MetricsSinkHandle::operator=(MetricsSinkHandle&&) noexcept = default;
MetricsSinkHandle::~MetricsSinkHandle() = default;

namespace detail {

void reset_install_for_tests() { g_installed.store(false); }

std::expected<MetricsSinkHandle, orvek_base::ErrorPtr> install_with(std::optional<MetricsConfig> config,
                                                                     std::unique_ptr<Ticker> ticker) {
    std::optional<metrics_otel::OtlpMetricsExporter> exporter;
    // Configuration and exporter errors return before the thread starts or the flag is claimed, so
    // a later attempt can still succeed.
    if (config) {
        const auto& endpoint = config->otlp.endpoint;
        if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://"))
            return std::unexpected(
                message("Invalid OTLP endpoint configuration: endpoint must start with http:// or https://"));
        auto e = metrics_otel::OtlpMetricsExporter::create(config->otlp);
        if (!e) {
            auto cause = orvek_base::chain_string(*e.error());
            ORVEK_ERROR(kTarget, "Failed to initialize OTLP exporter: " + cause);
            return std::unexpected(message("Failed to initialize OTLP metrics exporter: " + cause +
                                           ". If metrics export is not required, omit the OTLP configuration."));
        }
        ORVEK_INFO(kTarget, "OpenTelemetry metrics export enabled to " + endpoint);
        exporter = std::move(*e);
    }
    auto sink = std::make_shared<MetricsSink>(std::move(exporter));
    MetricsSinkHandle handle(std::make_unique<MetricsSinkThread>(sink, std::move(ticker)));
    // The exchange lets one of several concurrent installs win. A loser's handle is destroyed on
    // return, which stops and joins the thread it had just started.
    if (g_installed.exchange(true))
        return std::unexpected(message("Failed to set global metrics recorder: attempted to set a recorder after the "
                                       "metrics system was already initialized"));
    orvek_base::metrics::set_recorder(std::make_shared<MetricsRecorder>(sink));
    return handle;
}

}  // namespace detail

std::expected<MetricsSinkHandle, orvek_base::ErrorPtr> install(std::optional<MetricsConfig> config) {
    return detail::install_with(std::move(config), real_ticker());
}

}  // namespace orvek_fs::metrics
