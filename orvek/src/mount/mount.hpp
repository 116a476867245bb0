#pragma once
// The mount itself: every mount-time object built in a fixed order (client, memory pool, local
// cache, warm-up, preamble overlay, `.orvek` tree, inode layer) and handed to the session
// assembly; and the manifest road, which lists the agent memory files instead of mounting.
//
// Called once per process on the runner's thread, which it blocks while the cache opens and
// while the repository probe waits for the store; the work itself runs on the task runtime.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mount/cli.hpp"
#include "mount/client_settings.hpp"
#include "lodex/runner/session.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/multi_endpoint_client.hpp"

namespace orvek::mount {

// The endpoint pool and the task runtime it runs on (the first endpoint client's loops).
struct BuiltClient {
    std::shared_ptr<orvek_client::MultiEndpointS3Client> client;
    orvek_base::EventLoopGroup runtime;
};

using ClientBuilder =
    std::function<std::expected<BuiltClient, orvek_base::ErrorPtr>(cli::ClientSettings, const cli::S3Path&)>;

// Builds and probes the endpoint pool; a failure carries "Failed to create S3 client".
std::expected<BuiltClient, orvek_base::ErrorPtr> create_s3_client(cli::ClientSettings settings,
                                                                  const cli::S3Path& path);

bool annotations_enabled_from_env(const std::optional<std::string>& value);
bool preamble_overlay_enabled_from_env(const std::optional<std::string>& value);

std::expected<lodex::runner::FuseSession, orvek_base::ErrorPtr> mount(cli::CliArgs args,
                                                                      const ClientBuilder& client_builder);

// Lists the bucket's agent memory files into the manifest file named by the arguments.
std::expected<void, orvek_base::ErrorPtr> generate_workspace_manifest(cli::CliArgs args,
                                                                     const ClientBuilder& client_builder);

}  // namespace orvek::mount
