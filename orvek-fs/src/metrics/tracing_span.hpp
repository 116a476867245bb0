#pragma once
// The request-latency layer: every request span of the FUSE adapter (target exactly
// "orvek_fs::fuse", warn level or above, not nested in another such span) becomes one sample
// of the histogram "fuse.request_latency" labelled fuse_request=<span name>: the whole life of
// the span, creation to close, in microseconds.

#include <memory>

#include "logging/layer.hpp"
#include "orvek_base/clock.hpp"

namespace orvek_fs::metrics::tracing_span {

class MetricsTracingSpanLayer final : public logging::Layer {
public:
    // The layer's own filter: targets that begin with "orvek_fs::fuse" at warn or error.
    static bool admits(const orvek_base::log::SpanData& span) noexcept;
    static bool should_instrument_request_time(const orvek_base::log::SpanData* span) noexcept;

    void on_span_new(const orvek_base::log::SpanData& span) override;
    void on_span_close(const orvek_base::log::SpanData& span) override;
};

std::unique_ptr<logging::Layer> metrics_tracing_span_layer();

}  // namespace orvek_fs::metrics::tracing_span
