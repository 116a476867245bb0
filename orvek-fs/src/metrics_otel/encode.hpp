#pragma once
// OTLP/HTTP Protocol Buffers encoding of a metrics batch (ExportMetricsServiceRequest, field
// numbers of opentelemetry/proto/metrics/v1/metrics.proto), and decoding of the collector's
// answer (ExportMetricsServiceResponse) for its partial-success report.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics_otel/meter.hpp"

namespace orvek_fs::metrics_otel {

// One resource without attributes, one scope named `scope_name`, the batch's metrics.
std::string encode_request(const Batch& batch, std::string_view scope_name);

struct PartialSuccess {
    std::int64_t rejected_data_points = 0;
    std::string error_message;
};
// The partial-success part of a response body; none when the body carries none (or is not a
// valid message).
std::optional<PartialSuccess> decode_partial_success(std::string_view body);

}  // namespace orvek_fs::metrics_otel
