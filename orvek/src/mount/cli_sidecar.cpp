// Telemetry sidecar settings of a mount. Values only: no process or connection is made here.

#include "commands/bio_cmd.hpp"
#include "mount/cli.hpp"
#include "common/cmd_util.hpp"
#include "orvek_client/endpoint_utils.hpp"
#include "orvek_fs/autoconfigure/region.hpp"

namespace orvek::cli {

std::expected<std::optional<std::pair<orvek_sink::BioIngestConfig, Path>>, orvek_base::ErrorPtr> CliArgs::bio_ingest()
    const {
    // Both options are needed to get a sidecar; one without the other gives an empty result, not
    // an error.
    if (!bio_agent || !bio_endpoint_file) return std::nullopt;
    auto urls = orvek_client::endpoint_utils::process_endpoint_urls(endpoint_url);
    if (!urls) return std::unexpected(orvek_base::share_error(std::move(urls.error())));
    // This check must come before `urls->front()` below, which is undefined on an empty list.
    if (urls->empty())
        return std::unexpected(cmd_util::message_error("--bio-agent needs --endpoint-url so the sidecar knows where to write"));

    // Only the first of the processed endpoint URLs reaches the sidecar; later ones are ignored
    // here.
    auto config = orvek_sink::BioIngestConfig::bundled(bio_cmd::resolve_orvek_bio(), s3_path().bucket.as_str(), *bio_agent,
                                                       urls->front(), orvek_fs::autoconfigure::get_region(region).name)
                      .with_session_key(bio_session_key)
                      .with_tls(tls_ca_file, tls_server_name);
    return std::pair(std::move(config), *bio_endpoint_file);
}

}  // namespace orvek::cli
