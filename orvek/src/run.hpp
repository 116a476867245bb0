#pragma once
// What the program does with a parsed mount command line.

#include <expected>

#include "cli.hpp"
#include "orvek_base/error.hpp"

namespace orvek::run {

std::expected<void, orvek_base::ErrorPtr> run(cli::CliArgs args);

}  // namespace orvek::run
