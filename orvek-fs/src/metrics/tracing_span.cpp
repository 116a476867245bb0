/*
 * Measures how long FUSE request spans live. When a span is created, its start time is attached to
 * the span itself as an extension; when it closes, that time is read back and the difference goes
 * to the latency histogram. Both callbacks apply the same filter, and the layer keeps no state of
 * its own.
 */
#include "metrics/tracing_span.hpp"

#include "orvek_base/metrics.hpp"

namespace orvek_fs::metrics::tracing_span {

namespace lg = orvek_base::log;

namespace {

constexpr std::string_view kFuseTarget = "orvek_fs::fuse";

struct RequestTime {
    orvek_base::MonoTime start;
};

}  // namespace

bool MetricsTracingSpanLayer::admits(const lg::SpanData& span) noexcept {
    return span.target().starts_with(kFuseTarget) && (span.level() == lg::Level::Warn || span.level() == lg::Level::Error);
}

bool MetricsTracingSpanLayer::should_instrument_request_time(const lg::SpanData* span) noexcept {
    if (!span || !admits(*span) || span->target() != kFuseTarget) return false;
    // Ancestors need only the target prefix, not the exact target: a request span below a warn
    // span of orvek_fs::fuse::x gives no sample.
    for (auto* p = span->parent().get(); p; p = p->parent().get())
        if (admits(*p)) return false;
    return true;
}

void MetricsTracingSpanLayer::on_span_new(const lg::SpanData& span) {
    if (!should_instrument_request_time(&span)) return;
    span.insert_extension(std::make_shared<RequestTime>(RequestTime{orvek_base::mono_now()}));
}

void MetricsTracingSpanLayer::on_span_close(const lg::SpanData& span) {
    if (!should_instrument_request_time(&span)) return;
    auto t = span.extension<RequestTime>();
    if (!t) return;
    auto now = orvek_base::mono_now();
    // A clock reading that is not after the start counts as zero, never as a negative latency.
    auto elapsed = now > t->start ? now - t->start : orvek_base::MonoTime::duration::zero();
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    orvek_base::metrics::histogram("fuse.request_latency", {{"fuse_request", span.name()}})
        .record(static_cast<double>(us));
}

std::unique_ptr<logging::Layer> metrics_tracing_span_layer() { return std::make_unique<MetricsTracingSpanLayer>(); }

}  // namespace orvek_fs::metrics::tracing_span
