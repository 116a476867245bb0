// Logging settings of a mount. Values only: no file is made here.

#include <ctime>
#include <random>

#include <fmt/format.h>

#include "mount/cli.hpp"

namespace orvek::cli {

namespace {

// "orvek-YYYY-MM-DDTHH-MM-SSZ.<six letters or digits>.log", in UTC.
std::string log_file_name() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::random_device seed;
    std::mt19937 rng(seed());
    // Both bounds of the distribution are inclusive, hence the last index, 61, and not the
    // alphabet's size.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string tag;
    for (int i = 0; i < 6; ++i) tag.push_back(kAlphabet[pick(rng)]);
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 are printed as 2025 and 01.
    return fmt::format("orvek-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z.{}.log", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, tag);
}

}  // namespace

orvek_fs::logging::LoggingConfig CliArgs::make_logging_config() const {
    orvek_fs::logging::LoggingConfig c;
    // `no_log` wins over `debug`. The metrics directive is added only to the default filter, so a
    // debug run keeps metrics output whatever `log_metrics` says.
    if (no_log) {
        c.default_filter = "off";
    } else if (debug) {
        c.default_filter = "debug";
    } else {
        c.default_filter = "warn,orvek=info";
        if (!log_metrics) c.default_filter += ",orvek_fs::metrics=off";
    }
    // The name is drawn anew on each call, so keep one result instead of calling twice.
    if (log_directory) c.log_file = *log_directory / log_file_name();
    c.log_to_stdout = foreground;
    return c;
}

}  // namespace orvek::cli
