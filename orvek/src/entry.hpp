#pragma once
// The program's entry: process start-up, the routing of an invocation to a management command
// or to the mount, and the mapping of the road's result to the exit status and error output.
//
// Runs once on the main thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/error.hpp"

namespace orvek::entry {

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null; SIGPIPE is ignored.
void prepare_process();

// The result of offering the arguments to a management command: declined (false), ran (true),
// or failed.
using RoadResult = std::expected<bool, orvek_base::ErrorPtr>;

struct Road {
    std::string_view name;
    RoadResult (*try_run)(std::span<const std::string> argv);
};

// The management commands, offered the arguments in this order before the mount takes them.
const std::vector<Road>& management_roads();

// "Error: " and the outermost message, then "Caused by:" and one line per cause.
std::string error_report(const orvek_base::DynError& error);

// Routes the invocation; returns the process's exit status.
int run_main(std::vector<std::string> argv);

}  // namespace orvek::entry
