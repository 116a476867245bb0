// The filesystem's part of the kernel's INIT exchange, and the sweep of objects an earlier
// mount moved aside.

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "fs/fs_util.hpp"
#include "lodex/ll/fuse_abi.hpp"
#include "orvek_fs/fs/filesystem.hpp"
#include "orvek_base/strand.hpp"

namespace orvek_fs::fs {

namespace asio = boost::asio;
namespace init_flags = lodex::ll::fuse_abi::init_flags;
using detail::kTarget;

namespace {

constexpr std::uint16_t kDefaultMaxBackground = 128;
constexpr const char* kMaxBackgroundVar = "UNSTABLE_QUORVANITE_MAX_BACKGROUND";
constexpr const char* kCongestionThresholdVar = "UNSTABLE_QUORVANITE_CONGESTION_THRESHOLD";

// Asks for `flag` when the kernel offers it (and the library can take it).
bool request(lodex::KernelConfig& config, std::uint64_t flag) {
    return (config.capabilities() & flag) != 0 && config.add_capabilities(flag).has_value();
}

std::string hex_bits(std::uint64_t flag) { return fmt::format("{:#x}", flag); }

asio::awaitable<void> sweep_orphans(metablock::SharedMetablock metablock) {
    auto swept = co_await metablock->sweep_orphans(S3Filesystem::kOrphanSweepAge);
    if (!swept) {
        ORVEK_DEBUG(kTarget, "orphan sweep failed", {{"e", orvek_base::log::Display{swept.error().to_string()}}});
        co_return;
    }
    if (*swept > 0) ORVEK_INFO(kTarget, "removed orphans left by an earlier mount", {{"swept", *swept}});
}

}  // namespace

std::optional<std::uint16_t> S3Filesystem::tuning_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return parse_env_var_to_u16(name, value);
}

void S3Filesystem::on_version_moved(std::function<void(std::uint64_t ino)> hook) {
    metablock->on_version_moved(std::move(hook));
}

asio::awaitable<std::expected<void, int>> S3Filesystem::init(lodex::KernelConfig& config) {
    connection_.store(config.connection().value_or(0), std::memory_order_relaxed);
    request(config, init_flags::DO_READDIRPLUS);
    // Without it the kernel sends one lookup of a directory at a time: every name there, cached
    // ones included, would wait behind one the store is slow to answer.
    request(config, init_flags::PARALLEL_DIROPS);
    if (request(config, init_flags::FLOCK_LOCKS)) {
        ORVEK_INFO(kTarget, "FUSE_FLOCK_LOCKS capability requested");
    } else {
        ORVEK_WARN(kTarget, "kernel did not negotiate FUSE_FLOCK_LOCKS",
                   {{"unsupported_bits", hex_bits(init_flags::FLOCK_LOCKS)}});
    }
    // An open with direct I/O (see open.cpp) may still map the file.
    request(config, init_flags::DIRECT_IO_ALLOW_MMAP);
    // The mount drops set-id bits and the capability attribute itself (privileges.cpp): a write
    // through the kernel's pages then asks for `security.capability` once, not at every call.
    if (request(config, init_flags::HANDLE_KILLPRIV_V2)) setid_bits_dropped_here.store(true, std::memory_order_relaxed);
    if (object_cache) {
        config.set_max_stack_depth(1);
        if (request(config, init_flags::PASSTHROUGH)) {
            ORVEK_INFO(kTarget, "FUSE_PASSTHROUGH capability requested in INIT");
        } else {
            ORVEK_WARN(kTarget, "kernel did not negotiate FUSE_PASSTHROUGH; warm reads will stay on the userspace path",
                       {{"unsupported_bits", hex_bits(init_flags::PASSTHROUGH)}});
        }
    }

    if (auto max_background = tuning_variable(kMaxBackgroundVar)) {
        if (*max_background == 0)
            fatal_config_error(fmt::format("Unable to set FUSE max_background configuration to {}", *max_background));
        const auto previous = config.max_background();
        (void)config.set_max_background(*max_background);
        ORVEK_WARN(kTarget, fmt::format("Successfully overridden FUSE max_background configuration to {} (was {}) from "
                                        "unstable environment variable.",
                                        *max_background, previous));
    } else {
        (void)config.set_max_background(kDefaultMaxBackground);
    }
    if (auto threshold = tuning_variable(kCongestionThresholdVar)) {
        if (*threshold == 0)
            fatal_config_error(fmt::format("unable to set FUSE congestion_threshold to {}", *threshold));
        const auto previous = config.congestion_threshold();
        (void)config.set_congestion_threshold(*threshold);
        ORVEK_WARN(kTarget, fmt::format("Successfully overridden FUSE congestion_threshold configuration to {} (was {}) "
                                        "from unstable environment variable.",
                                        *threshold, previous));
    }

    if (request(config, init_flags::ATOMIC_O_TRUNC)) {
        ORVEK_INFO(kTarget, "FUSE_ATOMIC_O_TRUNC capability requested in INIT");
    } else {
        ORVEK_WARN(kTarget,
                   "host did not negotiate FUSE_ATOMIC_O_TRUNC; overwriting existing objects via O_TRUNC will fail "
                   "with EPERM (reads, new files, and appends are unaffected)",
                   {{"unsupported_bits", hex_bits(init_flags::ATOMIC_O_TRUNC)}});
    }

    if (task_executor)
        asio::co_spawn(orvek_base::task_strand(*task_executor), sweep_orphans(metablock), orvek_base::LogIfFailed{"sweeping orphaned objects"});
    co_return std::expected<void, int>{};
}

}  // namespace orvek_fs::fs
