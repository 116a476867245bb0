/*
 * Prints which bucket or prefix would be mounted where, flushes standard output, then returns an
 * error, even for a valid command line.
 */
#include "run.hpp"

#include <cstdio>

#include "orvek_base/text.hpp"

namespace orvek::run {

std::expected<void, orvek_base::ErrorPtr> run(cli::CliArgs args) {
    std::printf("would mount %s at %s\n", args.bucket_description().c_str(),
                orvek_base::text::utf8_lossy(args.mount_point.native()).c_str());
    std::fflush(stdout);
    return std::unexpected(
        orvek_base::share_error(orvek_base::MessageError("mounting is not available in this build yet")));
}

}  // namespace orvek::run
