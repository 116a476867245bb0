// The program's mount runner over the in-memory test filesystem: the same roads (daemon with
// its status pipe, foreground, PID file), with a mount that needs no object store.

#include <memory>
#include <string>
#include <vector>

#include "entry.hpp"
#include "memfs.hpp"
#include "orvek_fs/logging/signals.hpp"
#include "mount/parse_args.hpp"
#include "mount/run.hpp"

// Passes the ordinary run function a Mounter with two callbacks of its own: one builds a FUSE
// session over a MemFs, the other returns an empty result without writing a manifest. A failure in
// the mount callback is returned as a value, and an error that run returns ends here as a report
// on standard error and exit status 1.
int main(int argc, char** argv) {
    orvek::entry::prepare_process();
    orvek::set_process_args(std::vector<std::string>(argv, argv + argc));
    const orvek::run::Mounter mounter{
        .mount = [](orvek::cli::CliArgs args) -> std::expected<lodex::runner::FuseSession, orvek_base::ErrorPtr> {
            auto config = args.fuse_session_config();
            if (!config) return std::unexpected(config.error());
            lodex_test::MemFsOptions options;
            options.root_uid = ::getuid();
            options.root_gid = ::getgid();
            auto session = lodex::runner::FuseSession::create(std::make_unique<lodex_test::MemFs>(options),
                                                              std::move(*config));
            // The session's error is not an ErrorPtr, so its text is wrapped in a MessageError to
            // fit the callback's return type.
            if (!session) {
                return std::unexpected(orvek_base::share_error(orvek_base::MessageError(session.error().to_string())));
            }
            (void)orvek_fs::logging::signals::set_interrupt_handler(session->shutdown_fn());
            // Moved out last, since shutdown_fn() above must be taken while the session is still
            // held here.
            return std::move(*session);
        },
        .generate_workspace_manifest = [](orvek::cli::CliArgs) -> orvek::run::Result { return {}; },
    };
    auto result = orvek::run::run(orvek::parse_cli_args(true), mounter);
    if (result) return 0;
    const std::string report = orvek::entry::error_report(*result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}
