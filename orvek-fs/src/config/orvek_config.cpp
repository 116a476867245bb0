/*
 * Builds a FUSE session from a configuration and turns the session runner's errors into chains of
 * causes. create_fuse_session consumes the configuration: it builds the filesystem core, attaches
 * the optional parts, wraps the core in the FUSE adapter and creates the session from that. The
 * interrupt handler comes last because it needs the session's shutdown function. The optional
 * parts go in before the session exists, as the core expects them to stay unchanged once the mount
 * serves.
 */
#include "orvek_fs/config.hpp"

#include <sys/mount.h>

#include <fmt/format.h>

#include "lodex/mnt/mount_options.hpp"
#include "orvek_base/log.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_fs/logging/signals.hpp"

namespace orvek_fs::config {

namespace {

constexpr std::string_view kTarget = "orvek_fs::config";

using orvek_base::ContextError;
using orvek_base::ErrorPtr;
using orvek_base::MessageError;
using orvek_base::share_error;

ErrorPtr context(std::string text, ErrorPtr inner) { return share_error(ContextError(std::move(text), std::move(inner))); }

}  // namespace

ErrorPtr session_error(const lodex::runner::SessionError& error) {
    ErrorPtr chain = share_error(MessageError(error.cause().to_string()));
    const auto& contexts = error.contexts();
    // Wrapping from the last context to the first leaves the first one outermost: contexts {a, b}
    // over cause c give a, then b, then c.
    for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) chain = context(*it, std::move(chain));
    return chain;
}

std::expected<lodex::runner::FuseSession, ErrorPtr> OrvekConfig::create_fuse_session(
    superblock::Superblock metablock, orvek_client::object_client::SharedObjectClient client,
    orvek_base::EventLoopGroup runtime, memory::PagedPool memory_pool) && {
    // The session runner needs at least one worker.
    if (fuse_session_config_.max_threads == 0)
        return std::unexpected(share_error(MessageError("the maximum number of FUSE threads must be at least 1")));

    ORVEK_TRACE(kTarget, "creating file system",
                {{"filesystem_config", orvek_base::log::Display{fmt::format("{}", filesystem_config_)}}});
    // The client is passed without a move because the adapter below takes it too.
    auto core = std::make_shared<fs::S3Filesystem>(client, std::move(prefetcher_builder_), std::move(memory_pool),
                                                   std::move(runtime), std::move(metablock),
                                                   std::move(filesystem_config_));
    // Noted before the next line moves the pointer away, after which it would be null.
    const bool has_synthetic = synthetic_namespace_ != nullptr;
    if (synthetic_namespace_) core->with_synthetic_namespace(std::move(synthetic_namespace_));
    if (annotation_namespace_) {
        if (!has_synthetic)
            ORVEK_WARN(kTarget,
                       "annotation namespace attached without a synthetic namespace; `.orvek/annot/` is unreachable "
                       "without `.orvek` — ignoring");
        core->with_annotation_namespace(std::move(annotation_namespace_));
    }
    if (agent_preamble_) core->with_agent_preamble(std::move(agent_preamble_));
    if (object_cache_) core->with_object_cache(std::move(object_cache_));

    fuse::FuseAdapterConfig adapter_config;
    // The kernel honours no set-id bit on a nosuid mount: there they show as stored, as on a
    // local disk mounted so. Only a mount made here is known to be one; a descriptor comes
    // mounted by the caller with flags the options do not tell.
    const bool nosuid = fuse_session_config_.mount_point.is_directory() &&
                        (lodex::mnt::mount_options::mount_flags(fuse_session_config_.options) & MS_NOSUID) != 0;
    adapter_config.allow_setid_bits = allow_setid_bits_ || nosuid;
    auto adapter = std::make_unique<fuse::S3FuseFilesystem>(std::move(client), std::move(core), std::move(error_logger_),
                                                           std::move(trace_logger_), adapter_config);

    auto session = lodex::runner::FuseSession::create(std::move(adapter), std::move(fuse_session_config_));
    if (!session) return std::unexpected(session_error(session.error()));

    auto installed = logging::signals::set_interrupt_handler(session->shutdown_fn());
    if (!installed) {
        const auto& why = installed.error();
        const std::string text = "Ctrl-C error: " + why.to_string();
        // A System error carries an error code, whose message becomes a cause of its own beneath
        // the text; the other kinds are told by the text alone.
        ErrorPtr cause = why.kind == logging::signals::InterruptHandlerError::Kind::System
                             ? context(text, share_error(MessageError(why.error.message())))
                             : share_error(MessageError(text));
        auto err = context("failed to set interrupt handler", std::move(cause));
        // Nothing could end this mount once the runner fails; take it down now.
        session->shutdown_fn()();
        std::move(*session).join();
        return std::unexpected(std::move(err));
    }
    return std::move(*session);
}

}  // namespace orvek_fs::config
