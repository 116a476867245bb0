#pragma once
// Text forms shared by the log sinks: thread numbers, value renderings and the field rules.
// Every text that can come from outside goes through `orvek_base::log::escape_line`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvek_base/log.hpp"

namespace orvek_fs::logging {

// A process-wide number of the calling thread: 1 for the first thread that asks, then 2, ...
std::uint64_t thread_number();
// "ThreadId(07)": at least two digits.
std::string thread_id_text(std::uint64_t number);

// A double as the diagnostic form shows it: "2.5", "3.0", "1e20", "1.5e-5", "NaN", "inf".
std::string debug_double(double v);
// A double in plain notation, shortest text that reads back as the same value: "2.5", "3",
// "1000000000000000000000", "0.1".
std::string plain_double(double v);

// How a sink writes one field value.
enum class FieldStyle {
    Debug,  // log file and standard output: text quoted and escaped
    Plain,  // syslog: text as it is (but escaped against forged lines)
};

// Appends one field by the field rules: "log." fields are skipped, "message" is its value
// alone, others are " name=value" (no leading space into an empty buffer). Empty values are
// never presented.
// With `ansi`, field names are italic and "=" dimmed.
void append_field(std::string& buf, const orvek_base::log::Field& field, FieldStyle style, bool ansi = false);
void append_fields(std::string& buf, const std::vector<orvek_base::log::Field>& fields, FieldStyle style,
                   bool ansi = false);

namespace ansi {
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kItalic = "\x1b[3m";
}  // namespace ansi

}  // namespace orvek_fs::logging
