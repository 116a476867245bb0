#pragma once
// What the mount runner gathers for one mount, and the assembly of the FUSE session from it:
// the filesystem core with its optional parts, the FUSE adapter over it, the kernel mount with
// its worker pool, and the interrupt handler.
//
// Built and consumed on the runner's thread, once per process.

#include <expected>
#include <memory>
#include <optional>

#include "lodex/runner/config.hpp"
#include "lodex/runner/session.hpp"
#include "orvek_base/error.hpp"
#include "orvek_base/runtime.hpp"
#include "orvek_client/object_client.hpp"
#include "orvek_fs/annotation_ns.hpp"
#include "orvek_fs/agent_preamble/agent_preamble.hpp"
#include "orvek_fs/fs/config.hpp"
#include "orvek_fs/fuse/s3_fuse_filesystem.hpp"
#include "orvek_fs/logging/trace_logger.hpp"
#include "orvek_fs/memory/pool.hpp"
#include "orvek_fs/object_cache/object_cache.hpp"
#include "orvek_fs/prefetch/builder.hpp"
#include "orvek_fs/superblock/superblock.hpp"
#include "orvek_fs/synthetic.hpp"

namespace orvek_fs::config {

class OrvekConfig {
public:
    OrvekConfig(lodex::runner::FuseSessionConfig fuse_session_config, fs::S3FilesystemConfig filesystem_config,
                prefetch::PrefetcherBuilder prefetcher_builder)
        : fuse_session_config_(std::move(fuse_session_config)),
          filesystem_config_(std::move(filesystem_config)),
          prefetcher_builder_(std::move(prefetcher_builder)) {}

    OrvekConfig synthetic_namespace(std::shared_ptr<synthetic::SyntheticNamespace> ns) && {
        synthetic_namespace_ = std::move(ns);
        return std::move(*this);
    }
    OrvekConfig annotation_namespace(std::shared_ptr<annotation_ns::AnnotationNamespace> ns) && {
        annotation_namespace_ = std::move(ns);
        return std::move(*this);
    }
    OrvekConfig agent_preamble(std::shared_ptr<const agent_preamble::AgentPreamble> preamble) && {
        agent_preamble_ = std::move(preamble);
        return std::move(*this);
    }
    OrvekConfig object_cache(std::shared_ptr<object_cache::ObjectCache> cache) && {
        object_cache_ = std::move(cache);
        return std::move(*this);
    }
    OrvekConfig trace_logger(std::unique_ptr<logging::trace_logger::FuseTraceLogger> logger) && {
        trace_logger_ = std::move(logger);
        return std::move(*this);
    }
    // Set-user-id and set-group-id bits from object metadata reach the kernel of a mount that
    // may honour them only when it asked for them (the suid mount option); a nosuid mount made
    // here shows them, a descriptor the caller mounted does not.
    OrvekConfig allow_setid_bits(bool on) && {
        allow_setid_bits_ = on;
        return std::move(*this);
    }

    // Builds the core and the adapter, mounts and starts serving, then installs the interrupt
    // handler. `runtime` is the task runtime the client was built with.
    std::expected<lodex::runner::FuseSession, orvek_base::ErrorPtr> create_fuse_session(
        superblock::Superblock metablock, orvek_client::object_client::SharedObjectClient client,
        orvek_base::EventLoopGroup runtime, memory::PagedPool memory_pool) &&;

private:
    lodex::runner::FuseSessionConfig fuse_session_config_;
    fs::S3FilesystemConfig filesystem_config_;
    prefetch::PrefetcherBuilder prefetcher_builder_;
    std::unique_ptr<fuse::ErrorLogger> error_logger_;
    std::unique_ptr<logging::trace_logger::FuseTraceLogger> trace_logger_;
    std::shared_ptr<synthetic::SyntheticNamespace> synthetic_namespace_;
    std::shared_ptr<annotation_ns::AnnotationNamespace> annotation_namespace_;
    std::shared_ptr<const agent_preamble::AgentPreamble> agent_preamble_;
    std::shared_ptr<object_cache::ObjectCache> object_cache_;
    bool allow_setid_bits_ = false;
};

// The error chain of a failed session start: its contexts, outermost first, over the cause.
orvek_base::ErrorPtr session_error(const lodex::runner::SessionError& error);

}  // namespace orvek_fs::config
