#pragma once
// Test access to the trace logger's writer thread.

#include <functional>

#include "orvek_fs/logging/trace_logger.hpp"

namespace orvek_fs::logging::trace_logger::detail {

struct TraceLoggerAccess {
    // Runs `hook` on the writer thread before each event is written (a slow disk).
    static void set_before_write(FileTraceLogger& logger, std::function<void()> hook);
};

}  // namespace orvek_fs::logging::trace_logger::detail
