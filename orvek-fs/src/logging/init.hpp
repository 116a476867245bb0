#pragma once
// Pieces of the logging set-up that tests drive on their own.

#include <expected>
#include <memory>
#include <system_error>
#include <vector>

#include "logging/envfilter.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::logging {

// Registers `signals` and starts the verbosity toggle thread that steps `handle` once per
// signal taken (and logs "Changed log verbosity to ..." at warn).
std::expected<std::unique_ptr<ToggleSignalHandle>, std::error_code> toggle_filter_on_signals(
    std::vector<int> signals, envfilter::ToggleableHandle handle);

namespace detail {
// Allows one more init_logging in this process (tests that install several times).
void reset_init_for_tests();
}  // namespace detail

}  // namespace orvek_fs::logging
