/*
 * Turns an argument list into one settings value in three stages: parse, merge the configuration
 * file, check. The parse picks the fstab or the ordinary grammar, and both yield the same
 * `CliArgs`, so the later stages are shared. The checks run last because a required setting may
 * come from either source. Failures travel up as a report, and only `parse_cli_args` acts on one,
 * by ending the process. That function reads the list `set_process_args` stored, so the list must
 * be stored first.
 */
#include "mount/parse_args.hpp"

#include <cstdio>

#include "mount/fstab.hpp"

namespace orvek {

namespace {

// A function-local static is built on first use, so the order of static initialisation across
// files cannot matter. `process_args` hands out a reference to this same vector.
std::vector<std::string>& args_store() {
    static std::vector<std::string> args;
    return args;
}

argparse::Report config_error(std::string_view message) {
    return argparse::Report{argparse::Report::Kind::Error, "error: " + std::string(message) + "\n"};
}

// A value that is set counts even when it is an empty string: with "" on the command line and "x"
// in the file, the result stays "".
template <typename T>
void command_line_first(std::optional<T>& cli, const std::optional<T>& file) {
    if (!cli && file) cli = file;
}

// The file can turn a switch on but cannot turn it off: true on the command line with false in the
// file gives true.
void either_side(bool& cli, const std::optional<bool>& file) { cli = cli || file.value_or(false); }

}  // namespace

void set_process_args(std::vector<std::string> args) { args_store() = std::move(args); }

const std::vector<std::string>& process_args() { return args_store(); }

// Changes `a` in place, and an error return leaves the merged values in it.
std::expected<void, std::string> merge_config_file(cli::CliArgs& a, const config_file::ConfigFile& f) {
    command_line_first(a.region, f.region);
    command_line_first(a.health_check.health_path, f.health_path);
    command_line_first(a.request_timeout, f.request_timeout);
    command_line_first(a.tls_ca_file, f.tls_ca_file);
    command_line_first(a.tls_server_name, f.tls_server_name);
    command_line_first(a.local, f.local);
    command_line_first(a.local_size, f.local_size);
    command_line_first(a.agent, f.agent);
    command_line_first(a.session_file, f.session_file);
    command_line_first(a.bio_agent, f.bio_agent);
    command_line_first(a.bio_endpoint_file, f.bio_endpoint_file);
    command_line_first(a.bio_session_key, f.bio_session_key);
    command_line_first(a.log_directory, f.log_directory);
    command_line_first(a.metadata_ttl, f.metadata_ttl);
    // The two lists are never joined.
    if (a.endpoint_url.empty() && f.endpoint_url) a.endpoint_url = *f.endpoint_url;

    either_side(a.read_only, f.read_only);
    either_side(a.foreground, f.foreground);
    either_side(a.debug, f.debug);
    either_side(a.no_log, f.no_log);

    // These are plain assignments, so the file's field replaces whatever `a` held, whether or not
    // the file sets it.
    a.health_check.health_interval = f.health_interval;
    a.health_check.health_timeout = f.health_timeout;
    a.storage_class = f.storage_class;
    a.agent_manifest = f.agent_manifest;
    a.max_threads = f.max_threads;
    a.max_memory_target = f.max_memory_target;
    a.io_retry_timeout = f.io_retry_timeout;
    a.part_size = f.part_size;
    a.read_part_size = f.read_part_size;
    a.write_part_size = f.write_part_size;
    a.uid = f.uid;
    a.gid = f.gid;
    a.dir_mode = f.dir_mode;
    a.file_mode = f.file_mode;
    a.shared_gid = f.shared_gid;
    a.selinux_context = f.selinux_context;
    a.trace_log = f.trace_log;
    a.otlp_endpoint = f.otlp_endpoint;
    a.otlp_export_interval = f.otlp_export_interval;
    a.negative_metadata_ttl = f.negative_metadata_ttl;
    a.metadata_dir_ttl = f.metadata_dir_ttl;
    a.user_agent_prefix = f.user_agent_prefix;
    a.upload_checksums = f.upload_checksums;

    // A switch missing from the file becomes false here, whatever `a` held.
    a.health_check.health_optimistic = f.health_optimistic.value_or(false);
    a.virtual_host_style = f.virtual_host_style.value_or(false);
    a.insecure_skip_tls_verify = f.insecure_skip_tls_verify.value_or(false);
    a.auto_unmount = f.auto_unmount.value_or(false);
    a.allow_root = f.allow_root.value_or(false);
    a.allow_other = f.allow_other.value_or(false);
    a.log_metrics = f.log_metrics.value_or(false);
    a.infer_content_type = f.infer_content_type.value_or(false);

    const auto& h = a.health_check;
    // Tested after the merge because `health_path` may come from the command line while the
    // interval comes from the file.
    if (!h.health_path && (h.health_interval || h.health_timeout || h.health_optimistic))
        return std::unexpected(std::string("health_interval / health_timeout / health_optimistic have no effect without health_path"));
    if (a.allow_root && a.allow_other)
        return std::unexpected(
            std::string("allow_root and allow_other are mutually exclusive (allow_other already grants root access)"));
    return {};
}

std::expected<void, std::string> validate_merged(const cli::CliArgs& a) {
    // An empty `local:` in the file names no directory either (the command line refuses one).
    if (!a.local || a.local->empty())
        return std::unexpected(std::string(
            "a local staging directory is required; set --local <DIR>, the ORVEK_LOCAL env var, or the `local:` key in "
            "--config"));
    // Unequal presence means exactly one of the two is set; both or neither passes.
    if (a.bio_agent.has_value() != a.bio_endpoint_file.has_value())
        return std::unexpected(std::string(
            "--bio-agent and --bio-endpoint-file must be set together (or their `bio_agent:` / `bio_endpoint_file:` "
            "config keys)"));
    if (a.bio_agent && !a.bio_session_key)
        return std::unexpected(std::string(
            "--bio-agent needs --bio-session-key: the sidecar runs under the agent's own credential, which may not read "
            "the agent record that declares it (or their `bio_agent:` / `bio_session_key:` config keys)"));
    // With the two checks above, this leaves two accepted shapes: all three bio settings or none.
    // A session key alone passes both earlier checks and is caught here.
    if (a.bio_session_key && !a.bio_agent)
        return std::unexpected(std::string(
            "--bio-session-key needs --bio-agent: it names the session attribute of the agent whose telemetry the "
            "mount captures (or their `bio_session_key:` / `bio_agent:` config keys)"));
    return {};
}

std::expected<cli::CliArgs, argparse::Report> try_parse_cli_args(std::span<const std::string> argv, bool log_fstab) {
    std::optional<cli::CliArgs> parsed;
    if (fstab::is_fstab_form(argv)) {
        if (log_fstab) {
            std::fputs("Using 'fstab' style options as detected use of `-o` argument.\n", stdout);
            std::fflush(stdout);
        }
        auto r = fstab::parse_fstab_args(argv);
        if (!r) return std::unexpected(std::move(r.error()));
        parsed = std::move(*r);
    } else {
        auto m = argparse::parse(cli::mount_command(), argv);
        if (!m) return std::unexpected(std::move(m.error()));
        parsed = cli::cli_args_from_matches(*m);
    }
    cli::CliArgs& args = *parsed;
    if (args.config) {
        auto file = config_file::read_config_file(*args.config);
        if (!file) return std::unexpected(config_error(orvek_base::chain_string(*file.error())));
        if (auto r = merge_config_file(args, *file); !r) return std::unexpected(config_error(r.error()));
    }
    // Runs after the merge so that a `local:` key in the file can satisfy the rule.
    if (auto r = validate_merged(args); !r) return std::unexpected(config_error(r.error()));
    // `args` is a reference into `parsed`, so without the move this return would copy.
    return std::move(args);
}

cli::CliArgs parse_cli_args(bool log_fstab) {
    auto r = try_parse_cli_args(process_args(), log_fstab);
    // `exit()` must not return here: the next line reads the value, which a failed result lacks.
    if (!r) r.error().exit();
    return std::move(*r);
}

}  // namespace orvek
