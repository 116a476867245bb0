/*
 * Builds a running FUSE session out of the parsed arguments, or writes a workspace manifest
 * without mounting. mount first checks the settings that need no store, then builds the client,
 * probes the store, opens the local cache, starts the warm-up and hands everything to the session.
 * Asynchronous work runs on the client's event loop group while the calling thread waits for the
 * results it needs. Parts are moved from step to step, so values needed later are copied out
 * beforehand. run::note_mount_step is called before the slow steps to name what is being waited
 * for.
 */
#include "mount/mount.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/cmd_util.hpp"
#include "common/env_util.hpp"
#include "orvek_base/env.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/annotation_ns.hpp"
#include "orvek_fs/config.hpp"
#include "orvek_fs/hydration/manager.hpp"
#include "orvek_fs/hydration/sources/composite.hpp"
#include "orvek_fs/hydration/sources/manifest.hpp"
#include "orvek_fs/hydration/sources/prefix.hpp"
#include "orvek_fs/logging/trace_logger.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/object_cache/inode_layer.hpp"
#include "orvek_fs/object_cache/local.hpp"
#include "orvek_fs/prefetch/builder.hpp"
#include "orvek_fs/s3/config.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "common/path_util.hpp"
#include "mount/skills/install.hpp"
#include "mount/skills/skills.hpp"
#include "common/version.hpp"
#include "mount/run.hpp"
#include "mount/workspace_manifest.hpp"

namespace orvek::mount {

namespace {

using cmd_util::context_error;
using cmd_util::message_error;

namespace asio = boost::asio;
namespace oc = orvek_client::object_client;
namespace hydration = orvek_fs::hydration;
namespace object_cache = orvek_fs::object_cache;
using orvek_base::ErrorPtr;
using orvek_base::share_error;
using orvek_base::log::Display;

constexpr std::string_view kTarget = "orvek::run";

constexpr std::chrono::seconds kPoolTrimInterval{60};
// This is 36,500 days, so in practice no cached entry reaches the age limit.
constexpr std::chrono::seconds kCacheExpirationAge{3'153'600'000};
// Running into this limit or the next one does not fail the mount. Together they use at most 15 of
// the 30 seconds that the daemon parent waits.
constexpr std::chrono::seconds kRepositoryProbeLimit{5};
constexpr std::chrono::seconds kExtensionProbeLimit{10};
// Compared for equality with the warmed paths, so a file of the same name in a subdirectory is no
// match.
constexpr const char* kInstructionFiles[] = {"CLAUDE.md", "AGENTS.md", ".cursorrules"};

// The total of 512 MiB is 32 times the 16 MiB allowed for one object. No timeout is set; mount
// does not wait for the warm-up to end.
hydration::HydrationConfig warmup_config() {
    hydration::HydrationConfig c;
    c.concurrency = 4;
    c.max_bytes = 512ULL * 1024 * 1024;
    c.cache_reserve_ratio = 0.1;
    c.timeout = std::nullopt;
    c.skip_cached = true;
    c.min_object_size = 0;
    c.max_object_size = 16ULL * 1024 * 1024;
    return c;
}

// Owns the manager and the source until the warm-up ends. It starts once the start-up walk of
// the local directory is over: until then a size-capped cache admits nothing.
asio::awaitable<void> run_warmup(std::shared_ptr<object_cache::LocalObjectCache> cache,
                                 std::shared_ptr<hydration::HydrationManager> manager,
                                 std::unique_ptr<hydration::HydrationSource> source, std::string agent) {
    // The parameters are taken by value because start_warmup has returned long before this
    // resumes; the coroutine keeps its own references to the cache and the manager.
    co_await cache->settled();
    auto hydrating = manager->hydrate(std::move(source));
    auto result = co_await std::move(hydrating);
    ORVEK_INFO(kTarget, "agent memory warmup complete",
               {{"agent", agent}, {"metrics", Display{result.metrics.to_string()}}});
}

// Chooses what to fetch and leaves the fetching to a background task, so it returns without
// waiting for the store. The warmed paths are a source of their own; a manifest adds a second one
// behind them.
void start_warmup(const std::shared_ptr<oc::ObjectClient>& client,
                  const std::shared_ptr<object_cache::LocalObjectCache>& cache,
                  const std::string& bucket, const std::vector<std::string>& warmed_paths,
                  const std::optional<cli::Path>& manifest, const orvek_base::EventLoopGroup& runtime,
                  const std::string& agent) {
    std::unique_ptr<hydration::HydrationSource> source =
        std::make_unique<hydration::PrefixSource>(client, bucket, warmed_paths);
    if (manifest) {
        // The first source is moved into the list, and `source` is then reused for the composite
        // that owns both.
        std::vector<std::unique_ptr<hydration::HydrationSource>> sources;
        sources.push_back(std::move(source));
        // The source gets the blocking executor, so reading the manifest file need not hold up an
        // event loop thread.
        sources.push_back(std::make_unique<hydration::ManifestFileSource>(*manifest, runtime.blocking_executor()));
        source = std::make_unique<hydration::CompositeSource>(std::move(sources));
    }
    auto manager = std::make_shared<hydration::HydrationManager>(client, cache, bucket, warmup_config(),
                                                                 orvek_base::Runtime::from_group(runtime));
    ORVEK_INFO(kTarget, "starting agent memory warmup in background", {{"agent", agent}});
    // A refusal leaves the mount without a warm-up.
    (void)runtime.spawn(run_warmup(cache, std::move(manager), std::move(source), agent), "agent memory warm-up");
}

// Whether `<prefix>.git/HEAD` may exist: false only when the store says it does not.
bool probe_repository(const std::shared_ptr<oc::ObjectClient>& client, const orvek_base::EventLoopGroup& runtime,
                      std::string bucket, std::string key) {
    // The promise is shared because the probe may outlive this call: after a timeout it still sets
    // an answer that nobody reads.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    // The lambda captures nothing and takes all it needs as parameters. Those are kept in the
    // coroutine's frame, whereas captures would be gone with the lambda once this function
    // returns.
    auto probe = [](std::shared_ptr<oc::ObjectClient> c, std::string b, std::string k,
                    std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
        // Starts as true and stays so on an exception or an unclear error. The caller then leaves
        // the overlay off, so a doubtful answer never changes how a repository's files look.
        bool exists = true;
        try {
            auto heading = c->head_object(std::move(b), std::move(k), oc::HeadObjectParams{});
            auto r = co_await std::move(heading);
            if (!r) {
                const auto* service = r.error().service_error();
                // A NotFound from the service gives false. Denied access or a broken connection
                // proves nothing and keeps true.
                exists = !(service && service->kind() == oc::HeadObjectError::Kind::NotFound);
            }
        } catch (...) {
        }
        out->set_value(exists);
    };
    auto task = probe(client, std::move(bucket), std::move(key), answer);
    // If the task was not accepted nobody would set the promise, and the wait below would run its
    // full five seconds.
    if (!runtime.spawn(std::move(task), "repository probe")) return true;
    // A probe that does not answer in time is left to finish on its own.
    if (future.wait_for(kRepositoryProbeLimit) != std::future_status::ready) return true;
    try {
        return future.get();
    } catch (...) {
        return true;
    }
}

// What the store offers of its extensions is found out before the first request that needs one
// (a plain server would misread those requests); a read-only mount's probes write nothing. A
// probe still running after the wait goes on, and requests that need it wait for it.
// What the store was found to lack is also said on standard error, while it is still open: the
// failures it explains (EOPNOTSUPP from mv, git init, sed -i) would otherwise be told only to the log.
void probe_extensions(const BuiltClient& built, const cli::S3Path& path, bool read_only) {
    using orvek_client::store_extensions::Extension;
    using orvek_client::store_extensions::Offer;
    // Tells the client where it may probe, so it has to come before probe_extensions. On a
    // read-only mount the last value is false.
    built.client->probe_extensions_on({path.bucket.as_str(), path.prefix.as_str(), !read_only});
    // Runs the probe on the client's event loop and gives this thread a future to wait on with a
    // limit. The future's value is not read; the findings are asked of the client through offer.
    auto done = asio::co_spawn(built.runtime.executor(), built.client->probe_extensions(), asio::use_future);
    if (done.wait_for(kExtensionProbeLimit) != std::future_status::ready) {
        ORVEK_WARN(kTarget, "the store's extensions are still being probed; requests that need one wait for it");
        // Returns before the list is made, since the offers are not settled yet and a notice now
        // could be wrong.
        return;
    }
    std::vector<std::string_view> lacking;
    for (Extension e : orvek_client::store_extensions::kAll) {
        // A read-only mount never probes what only a write could show.
        if (read_only && e != Extension::MetadataListing) continue;
        // Just a definite Lacking is reported to the user; any other answer stays unmentioned
        // here.
        if (built.client->offer(e) == Offer::Lacking) lacking.push_back(orvek_client::store_extensions::name(e));
    }
    if (!lacking.empty())
        std::fprintf(stderr, "orvek: the store does not offer %s; the log says what goes without them\n",
                     fmt::format("{}", fmt::join(lacking, ", ")).c_str());
}

// Sorted first because an unordered_set has no fixed order; the same targets then give the same
// log text, such as {"AGENTS.md", "CLAUDE.md"}. An empty set gives {}.
std::string set_debug_form(const std::unordered_set<std::string>& set) {
    std::set<std::string> sorted(set.begin(), set.end());
    std::string out = "{";
    bool first = true;
    for (const auto& s : sorted) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{:?}", s);
    }
    return out + "}";
}

// Opens the cache on the client's run time and blocks the calling thread until that is done.
std::expected<std::shared_ptr<object_cache::LocalObjectCache>, ErrorPtr> open_cache(
    object_cache::LocalObjectCacheConfig config, const orvek_base::EventLoopGroup& runtime) {
    // Tested up front because the open below needs this executor to run while the thread waits for
    // it.
    if (runtime.is_shut_down()) return std::unexpected(message_error("Executor is shutdown"));
    // The cache starts its eviction tasks on the run time it is opened on.
    std::optional<object_cache::CacheResult<std::shared_ptr<object_cache::LocalObjectCache>>> opened;
    try {
        opened = orvek_base::block_on(runtime.executor(), object_cache::LocalObjectCache::open(std::move(config), runtime));
    } catch (...) {
        return std::unexpected(message_error("--local object cache init task produced no result"));
    }
    // There are two layers: the optional is filled once the try block has ended normally, and the
    // result inside it holds either the cache or the error. Hence one star here and two on the way
    // out.
    if (!*opened)
        return std::unexpected(context_error("failed to initialize --local object cache", share_error(opened->error())));
    return std::move(**opened);
}

// Where the mount's requests go, for what the daemon parent reports.
std::string store_description(const cli::ClientSettings& settings) {
    // With no endpoint given the region is what identifies the store; otherwise the endpoints are
    // listed with commas between them.
    if (settings.endpoint_urls.empty())
        return fmt::format("the store at the default endpoint of region {}", settings.region.name);
    std::string urls;
    for (const auto& url : settings.endpoint_urls) urls += (urls.empty() ? "" : ", ") + url;
    return "the store at " + urls;
}

}  // namespace

// Goes from settings to pool configuration to client, and both kinds of failure carry the same
// context. The run time returned is the client's own, so work started on it shares the client's
// event loops.
std::expected<BuiltClient, ErrorPtr> create_s3_client(cli::ClientSettings settings, const cli::S3Path& path) {
    auto config = cli::pool_config(settings);
    if (!config) return std::unexpected(context_error("Failed to create S3 client", config.error()));
    auto pool = std::move(*config).create_client(path);
    if (!pool) return std::unexpected(context_error("Failed to create S3 client", pool.error()));
    auto client = std::make_shared<orvek_client::MultiEndpointS3Client>(std::move(*pool));
    // Fetched in a statement of its own, before the client pointer is moved into the result.
    orvek_base::EventLoopGroup runtime = client->runtime().group();
    return BuiltClient{std::move(client), std::move(runtime)};
}

bool annotations_enabled_from_env(const std::optional<std::string>& value) { return env_util::env_flag_default_on(value); }
bool preamble_overlay_enabled_from_env(const std::optional<std::string>& value) {
    return env_util::env_flag_default_on(value);
}

// An error at any step ends the mount and is returned to the caller. The steps that can fail on
// local grounds alone come first, before a request is sent.
std::expected<lodex::runner::FuseSession, ErrorPtr> mount(cli::CliArgs args, const ClientBuilder& client_builder) {
    ORVEK_INFO(kTarget, std::string("orvek ") + std::string(version_text()));
    ORVEK_DEBUG(kTarget, args.debug_string());

    // Done before the client exists, so a bad mount point is reported without waiting for the
    // store.
    auto fuse_session_config = args.fuse_session_config();
    if (!fuse_session_config) return std::unexpected(fuse_session_config.error());
    auto client_settings = args.client_settings();
    if (!client_settings) return std::unexpected(client_settings.error());

    // The pool's buffer sizes include the read and write part sizes in use, next to a fixed 1 MiB.
    // They are read now because the settings are moved into the client builder below.
    const std::vector<std::size_t> buffer_sizes{std::size_t{1024 * 1024},
                                                 static_cast<std::size_t>(client_settings->part_config.read_size_bytes),
                                                 static_cast<std::size_t>(client_settings->part_config.write_size_bytes)};
    auto memory_pool = orvek_fs::memory::PagedPool::new_with_candidate_sizes(buffer_sizes);
    (void)memory_pool.schedule_trim(kPoolTrimInterval);

    cli::S3Path s3_path = args.s3_path();
    // Also made before the settings are moved away; the step notes below reuse it.
    const std::string store = store_description(*client_settings);
    run::note_mount_step(fmt::format("{} to answer the bucket check at mount (a listing of bucket {})", store,
                                     s3_path.bucket.as_str()));
    auto built = client_builder(std::move(*client_settings), s3_path);
    if (!built) return std::unexpected(built.error());
    run::note_mount_step(fmt::format("{} to answer the probe of its extensions", store));
    // Needs both the client and the run time, so it runs before they are moved out of `built`.
    probe_extensions(*built, s3_path, args.read_only);
    std::shared_ptr<oc::ObjectClient> client = std::move(built->client);
    orvek_base::EventLoopGroup runtime = std::move(built->runtime);

    const std::string bucket_description = args.bucket_description();
    auto filesystem_config = args.filesystem_config();
    // Decides which paths are warmed, and through them which instruction files the overlay may
    // cover.
    const std::string agent_type = args.agent.value_or("auto");
    const bool annotations_enabled = annotations_enabled_from_env(orvek_base::env_text("ORVEK_ANNOTATIONS"));
    const auto warmed_paths = workspace::warmed_paths_for_agent(agent_type);

    // The cache lives in the staging directory. That path is copied from filesystem_config, which
    // is still needed whole for the session.
    auto cache_config = object_cache::LocalObjectCacheConfig::with_roots({filesystem_config.staging_dir});
    cache_config.expiration_age = kCacheExpirationAge;
    cache_config.size_limit = args.local_size;
    // The daemon parent waits 30 s for the mount: a large local directory is walked afterwards.
    cache_config.scan_in_background = true;
    auto cache = open_cache(std::move(cache_config), runtime);
    if (!cache) return std::unexpected(cache.error());
    // The same cache under its general interface, for the session. The concrete pointer is kept as
    // well because the warm-up and the inode layer take that type.
    std::shared_ptr<object_cache::ObjectCache> shared_cache = *cache;

    // Copied out because s3_path is moved into the superblock further down; the prefix is copied
    // for the same reason.
    const std::string bucket = s3_path.bucket.as_str();
    start_warmup(client, *cache, bucket, warmed_paths, args.agent_manifest, runtime, agent_type);

    ORVEK_DEBUG(kTarget, "creating fuse session",
                {{"fuse_session_config", Display{fuse_session_config->debug()}}});
    // Kept as text now, since the session config is moved before the last log line and the skill
    // installation need the path.
    const std::string mount_point_path = fuse_session_config->mount_point.to_string();
    const bool preamble_overlay_enabled =
        preamble_overlay_enabled_from_env(orvek_base::env_text("ORVEK_PREAMBLE_OVERLAY"));
    const std::string prefix = s3_path.prefix.as_str();
    skills::SkillsBuilder builder{std::string(version_text()), annotations_enabled};

    // Stays null when the overlay is switched off or a repository may be present. The superblock
    // is then given a null pointer and the session config gets no preamble.
    std::shared_ptr<const orvek_fs::agent_preamble::AgentPreamble> preamble;
    if (preamble_overlay_enabled) {
        run::note_mount_step(fmt::format("{} to answer whether the mount root holds a repository", store));
        // The key is plain concatenation: the prefix "team/" asks for "team/.git/HEAD", and an
        // empty prefix for ".git/HEAD".
        const bool git_at_root = probe_repository(client, runtime, bucket, prefix + ".git/HEAD");
        if (git_at_root) {
            ORVEK_INFO(kTarget,
                       "agent-preamble overlay disabled: `.git` found at the mount root (git-tracked instruction "
                       "files); use system-prompt injection instead");
        } else {
            // A target is a full object key for a file that is both warmed for this agent and one
            // of the instruction files. With the prefix "team/", the warmed path "CLAUDE.md"
            // becomes "team/CLAUDE.md".
            std::unordered_set<std::string> targets;
            for (const auto& path : warmed_paths)
                for (const char* name : kInstructionFiles)
                    if (path == name) targets.insert(prefix + path);
            ORVEK_INFO(kTarget, "agent-preamble overlay enabled", {{"targets", Display{set_debug_form(targets)}}});
            // The text is rendered with the same annotations flag that the skills builder and the
            // namespace below use, so the instructions agree with what the mount shows.
            preamble = std::make_shared<orvek_fs::agent_preamble::AgentPreamble>(
                skills::SkillsBuilder::render_preamble(annotations_enabled), std::move(targets));
        }
    }

    auto skills_namespace = std::make_shared<orvek_fs::synthetic::SyntheticNamespace>(builder.build());

    // The superblock and the session config share one preamble object, so both work from the same
    // text and targets.
    orvek_fs::superblock::SuperblockConfig superblock_config{filesystem_config.cache_config, preamble};
    orvek_fs::superblock::Superblock superblock(client, std::move(s3_path), std::move(superblock_config));
    // Attached while the superblock is still held here; it is moved into the session at the end.
    superblock.with_object_cache(object_cache::for_inode_layer(*cache));

    auto prefetcher_builder = orvek_fs::prefetch::default_builder(client);
    // Looked up before the session config is moved. The options from make_fuse_session_config ask
    // for NoSuid and never for Suid, so with that list the result is false.
    const bool allow_setid = std::any_of(fuse_session_config->options.begin(), fuse_session_config->options.end(),
                                         [](const lodex::MountOption& o) { return o.kind() == lodex::MountOption::Kind::Suid; });
    // The setters are called on a moved config and hand back the result, so each optional step
    // below has to assign it to `config` again.
    auto config = orvek_fs::config::OrvekConfig(std::move(*fuse_session_config), std::move(filesystem_config),
                                                std::move(prefetcher_builder))
                      .synthetic_namespace(std::move(skills_namespace))
                      .allow_setid_bits(allow_setid);
    if (annotations_enabled) {
        ORVEK_INFO(kTarget, "annotations: exposing `.orvek/annot/` + annotations SKILL");
        config = std::move(config).annotation_namespace(std::make_shared<orvek_fs::annotation_ns::AnnotationNamespace>());
    }
    if (preamble) config = std::move(config).agent_preamble(preamble);
    if (args.trace_log) {
        ORVEK_WARN(kTarget,
                   "FUSE trace logging is enabled — this adds per-op overhead; disable for production workloads");
        auto logger = orvek_fs::logging::trace_logger::FileTraceLogger::create(*args.trace_log);
        // The trace log was asked for by name, so failing to open it ends the mount, and does so
        // before the kernel is involved.
        if (!logger) return std::unexpected(context_error("failed to initialize FUSE trace logger", logger.error()));
        config = std::move(config).trace_logger(std::move(*logger));
    }
    config = std::move(config).object_cache(shared_cache);

    run::note_mount_step("the kernel to mount the filesystem at " + mount_point_path);
    // Hands over the last pieces; the superblock, client, run time and memory pool must not be
    // used here afterwards.
    auto session =
        std::move(config).create_fuse_session(std::move(superblock), std::move(client), std::move(runtime), std::move(memory_pool));
    if (!session) return std::unexpected(session.error());
    ORVEK_INFO(kTarget, "successfully mounted " + bucket_description + " at " + mount_point_path);
    // Comes after the session is created because it works with the mounted path. No result is
    // looked at, so the mount's outcome does not depend on one.
    skills::auto_install_agent_skill(mount_point_path);
    return std::move(*session);
}

// Takes the client steps of mount but no FUSE session, cache or probes.
// args.generate_workspace_manifest must hold the output path, since it is dereferenced without a
// check.
std::expected<void, ErrorPtr> generate_workspace_manifest(cli::CliArgs args, const ClientBuilder& client_builder) {
    auto client_settings = args.client_settings();
    if (!client_settings) return std::unexpected(client_settings.error());
    cli::S3Path s3_path = args.s3_path();
    auto built = client_builder(std::move(*client_settings), s3_path);
    if (!built) return std::unexpected(built.error());
    const auto generator = workspace::WorkspaceManifestGenerator::for_args(built->client, args);
    // The same test as in open_cache: the generator runs on this executor while the calling thread
    // blocks.
    if (built->runtime.is_shut_down()) return std::unexpected(message_error("Executor is shutdown"));
    // Starts out as an error so that the variable has a value before the try block assigns the
    // real result.
    std::expected<std::string, ErrorPtr> text = std::unexpected(message_error("manifest generation produced no result"));
    try {
        text = orvek_base::block_on(built->runtime.executor(), generator.generate_jsonl());
    } catch (...) {
        return std::unexpected(message_error("manifest generation produced no result"));
    }
    // A new error is made from the text of the old one, so the message is what reaches the caller.
    if (!text) return std::unexpected(message_error(text.error()->to_string()));
    const cli::Path out_path = *args.generate_workspace_manifest;
    if (auto written = workspace::write_manifest(out_path, *text); !written) return written;
    std::printf("wrote workspace manifest to %s\n", path_util::display(out_path).c_str());
    // Output to a pipe or file is buffered, so the flush makes the line visible as soon as the
    // manifest is written.
    std::fflush(stdout);
    return {};
}

}  // namespace orvek::mount
