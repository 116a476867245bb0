#pragma once
// `orvek history`: the version history of one object of a Memory Bucket (who wrote each
// version, when, with which agent and in which session), as text or indented JSON.
//
// For the main thread; one request (two when the server cannot list annotations) on a
// current-thread event loop.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/argparse.hpp"
#include "common/cmd_util.hpp"
#include "orvek_client/memory_client.hpp"

namespace orvek::history_cmd {

using orvek_client::memory_client::ObjectBio;

// The object named on the command line: "bucket/key" or "s3://bucket/key".
struct ObjectRef {
    std::string bucket;
    std::string key;
    friend bool operator==(const ObjectRef&, const ObjectRef&) = default;
};

// The value parser of the object argument; the error is the rejection text.
std::expected<ObjectRef, std::string> parse_object(std::string_view value);

// The command "orvek history" (the word itself fills a hidden first positional).
const argparse::Command& command();

// Milliseconds since the epoch as RFC 3339 UTC (fraction without trailing zeros) for the
// years 0000 to 9999, else the plain number.
std::string format_written_at(std::int64_t ms);

// The text form (control characters in server text escaped) and the JSON form.
std::string history_text(const ObjectBio& bio);
std::string history_json(const ObjectBio& bio);

// The entry's road: false unless the word after the program name is "history".
cmd_util::CommandResult try_run_history(std::span<const std::string> argv);

}  // namespace orvek::history_cmd
