/*
 * Defines the mount command line: how the bucket argument is read, the table of options with their
 * rules and help, and the copying of parsed values into CliArgs. The ids in the table link its
 * parts: needs and conflicts refer to them, and cli_args_from_matches looks values up by them,
 * asking for the type that the option's parser produces. A change to an id or a parser therefore
 * has to be made on both sides. The resulting CliArgs derives the S3 path and gives a diagnostic
 * form of its fields.
 */
#include "mount/cli.hpp"

#include <fmt/format.h>

#include "common/debug_form.hpp"
#include "orvek_client/server_name.hpp"
#include "orvek_fs/object_cache/budget.hpp"
#include "orvek_base/parse.hpp"
#include "common/version.hpp"

namespace orvek::cli {

using argparse::Arg;

// ---- The bucket argument ---------------------------------------------------------------------

const Bucket& BucketNameOrS3Uri::bucket() const noexcept {
    // Alternative 0 is a bare Bucket, alternative 1 an S3Path that contains one. The reference
    // points into this object and must not outlive it.
    return v_.index() == 0 ? std::get<0>(v_) : std::get<1>(v_).bucket;
}

S3Path BucketNameOrS3Uri::s3_path() const {
    // A bare bucket name gets a default-constructed prefix, so callers handle one form whichever
    // way the bucket was written.
    if (v_.index() == 0) return S3Path(std::get<0>(v_), orvek_fs::s3::Prefix());
    return std::get<1>(v_);
}

std::string BucketNameOrS3Uri::debug_string() const {
    // The two spellings stay distinguishable here, unlike in s3_path.
    if (v_.index() == 0) return fmt::format("BucketName({})", debug_form::text(std::get<0>(v_).as_str()));
    return fmt::format("S3Uri({})", std::get<1>(v_));
}

std::expected<BucketNameOrS3Uri, S3PathError> parse_bucket_name_or_s3_uri(std::string_view text) {
    if (text.starts_with("s3://")) {
        auto p = S3Path::parse_s3_uri(text);
        if (!p) return std::unexpected(p.error());
        return BucketNameOrS3Uri::s3_uri(std::move(*p));
    }
    // The shorthand bucket/prefix/ only when the head is itself a plain bucket name.
    if (auto slash = text.find('/'); slash != std::string_view::npos) {
        auto head = text.substr(0, slash);
        // A colon before the first slash rules the shorthand out, so an access point ARN, which
        // has the shape arn:aws:s3:region:account:accesspoint/name, goes whole to Bucket::make.
        if (head.find(':') == std::string_view::npos && head.size() >= 3 && head.size() <= 255 &&
            orvek_fs::s3::matches_bucket_regex(head)) {
            // Adding the scheme sends the shorthand through the same parser as a full URI, so both
            // obey the same prefix rules and give the same errors.
            auto p = S3Path::parse_s3_uri("s3://" + std::string(text));
            if (!p) return std::unexpected(p.error());
            return BucketNameOrS3Uri::s3_uri(std::move(*p));
        }
    }
    // Text with a slash also arrives here when its head fails the test above. "ab/x/" has a head
    // of two characters, so the whole text is judged as a bucket name.
    auto b = Bucket::make(text);
    if (!b) return std::unexpected(b.error());
    return BucketNameOrS3Uri::bucket_name(std::move(*b));
}

std::expected<std::string, std::string> parse_tls_server_name(std::string_view text) {
    // validate's success value is not used; the parser has to return the value to store, which is
    // the text itself.
    if (auto r = orvek_client::server_name::validate(text); !r) return std::unexpected(r.error());
    return std::string(text);
}

std::string HealthCheckArgs::debug_string() const {
    return debug_form::Struct("HealthCheckArgs")
        .field("health_path", debug_form::text(health_path))
        .field("health_interval", debug_form::number(health_interval))
        .field("health_timeout", debug_form::number(health_timeout))
        .field("health_optimistic", debug_form::boolean(health_optimistic))
        .finish();
}

std::string debug_string(const std::optional<UploadChecksums>& c) {
    // Absent is kept apart from Off, because should_use_upload_checksum treats the two
    // differently.
    if (!c) return std::string(orvek_base::text::kAbsent);
    return *c == UploadChecksums::Crc32c ? "Crc32c" : "Off";
}

S3Path CliArgs::s3_path() const { return bucket_name.s3_path(); }

// Goes through s3_path, so a bare name and a URI for the same place are described alike.
std::string CliArgs::bucket_description() const { return s3_path().bucket_description(); }

std::string CliArgs::debug_string() const {
    using namespace debug_form;
    // TimeToLive has its own debug form, so this wrapper adds just the handling of an absent
    // value.
    auto ttl = [](const std::optional<TimeToLive>& t) {
        return t ? t->debug_string() : std::string(orvek_base::text::kAbsent);
    };
    // Nested records are passed as already formatted text and must not be quoted again. The
    // upload_checksums line writes cli::debug_string in full because inside this member the plain
    // name finds CliArgs::debug_string, which takes no argument. A new CliArgs field has to be
    // added here by hand to show up.
    return Struct("CliArgs")
        .field("config", path(config))
        .field("bucket_name", bucket_name.debug_string())
        .field("mount_point", path(mount_point))
        .field("region", text(region))
        .field("endpoint_url", texts(endpoint_url))
        .field("health_check", health_check.debug_string())
        .field("request_timeout", number(request_timeout))
        .field("virtual_host_style", boolean(virtual_host_style))
        .field("tls_ca_file", path(tls_ca_file))
        .field("tls_server_name", text(tls_server_name))
        .field("insecure_skip_tls_verify", boolean(insecure_skip_tls_verify))
        .field("read_only", boolean(read_only))
        .field("storage_class", text(storage_class))
        .field("local", path(local))
        .field("local_size", number(local_size))
        .field("agent", text(agent))
        .field("agent_manifest", path(agent_manifest))
        .field("session_file", path(session_file))
        .field("bio_agent", text(bio_agent))
        .field("bio_endpoint_file", path(bio_endpoint_file))
        .field("bio_session_key", text(bio_session_key))
        .field("generate_workspace_manifest", path(generate_workspace_manifest))
        .field("auto_unmount", boolean(auto_unmount))
        .field("allow_root", boolean(allow_root))
        .field("allow_other", boolean(allow_other))
        .field("max_threads", number(max_threads))
        .field("max_memory_target", number(max_memory_target))
        .field("io_retry_timeout", number(io_retry_timeout))
        .field("part_size", number(part_size))
        .field("read_part_size", number(read_part_size))
        .field("write_part_size", number(write_part_size))
        .field("uid", number(uid))
        .field("gid", number(gid))
        .field("dir_mode", octal(dir_mode))
        .field("file_mode", octal(file_mode))
        .field("shared_gid", number(shared_gid))
        .field("selinux_context", text(selinux_context))
        .field("foreground", boolean(foreground))
        .field("log_directory", path(log_directory))
        .field("trace_log", path(trace_log))
        .field("log_metrics", boolean(log_metrics))
        .field("otlp_endpoint", text(otlp_endpoint))
        .field("otlp_export_interval", number(otlp_export_interval))
        .field("debug", boolean(debug))
        .field("no_log", boolean(no_log))
        .field("metadata_ttl", ttl(metadata_ttl))
        .field("negative_metadata_ttl", ttl(negative_metadata_ttl))
        .field("metadata_dir_ttl", ttl(metadata_dir_ttl))
        .field("user_agent_prefix", text(user_agent_prefix))
        .field("upload_checksums", cli::debug_string(upload_checksums))
        .field("infer_content_type", boolean(infer_content_type))
        .field("is_fstab", boolean(is_fstab))
        .finish();
}

bool CliArgs::should_use_upload_checksum() const noexcept {
    // An empty optional compares unequal to Off, so checksums are used when nothing was chosen and
    // stop solely on an explicit Off.
    return upload_checksums != UploadChecksums::Off;
}

// ---- The command definition ------------------------------------------------------------------

namespace {

// with_heading receives this text itself, so options that belong together share the constant to
// keep the spelling identical.
constexpr const char* kConfiguration = "Configuration";
constexpr const char* kBucketOptions = "Bucket options";
constexpr const char* kMountOptions = "Mount options";
constexpr const char* kLoggingOptions = "Logging options";
constexpr const char* kCachingOptions = "Caching options";

// Written by hand and not derived from the routing table in entry.cpp, so a change to the commands
// has to be carried over here separately.
constexpr const char* kClosingHelp =
    "\n"
    "Commands:\n"
    "  create      Create a Memory Bucket\n"
    "  convert     Convert an existing bucket into a Memory Bucket\n"
    "  list        List Memory Buckets\n"
    "  get         Show a Memory Bucket\n"
    "  delete      Delete a Memory Bucket and all its data\n"
    "  credentials Mint credentials scoped to one Memory Bucket\n"
    "  secret      Provision workspace secrets into an agent's environment\n"
    "  search      Search a Memory Bucket's data at rest, server-side\n"
    "  history     Show an object's version history, and the session behind each\n"
    "  bio         Record and read an agent's biography (OpenTelemetry)\n"
    "\n"
    "  Run `orvek <COMMAND> --help` for a command's own options.\n"
    "\n"
    "Alternative fstab style:\n"
    "  orvek <BUCKET> <DIRECTORY> -o <OPTIONS>\n"
    "\n"
    "Arguments:\n"
    "  <BUCKET_NAME>\n"
    "          S3 URI of the bucket to mount (s3://bucket/), or its name\n"
    "  <DIRECTORY>\n"
    "          Location to mount bucket at\n"
    "  <OPTIONS>\n"
    "          fstab style options. Comma separated list of CLI options, with backslash escapes for commas, "
    "backslashes, and double quotes.\n"
    "          Use of `--` to prefix arguments is not allowed.";

std::expected<std::uint64_t, std::string> parse_request_timeout(std::string_view s) {
    auto v = orvek_base::parse::parse_u64(s);
    if (!v) return std::unexpected(v.error().to_string());
    // Zero is a readable number, so it needs a test of its own. The upper bound in the message is
    // 2^64 - 1, the largest std::uint64_t.
    if (*v == 0) return std::unexpected("0 is not in 1..=18446744073709551615");
    return *v;
}

// The command line names the prefix rule in its report.
std::expected<BucketNameOrS3Uri, std::string> parse_bucket_argument(std::string_view s) {
    auto r = parse_bucket_name_or_s3_uri(s);
    // The success value is moved out; a typed S3PathError is turned into text below, because the
    // argument parser takes string errors.
    if (r) return std::move(*r);
    if (r.error().kind() == S3PathError::PrefixError) return std::unexpected("invalid bucket prefix: " + r.error().to_string());
    return std::unexpected(r.error().to_string());
}

// Fills the table that parsing and help work from. The strings given to needs and conflicts are
// ids such as "endpoint_url", not flag spellings such as "endpoint-url".
argparse::Command build_mount_command() {
    argparse::Command c;
    c.name = "orvek";
    c.about = "Orvek";
    // version_text returns a view, so the command takes a string of its own.
    c.version = std::string(version_text());
    c.after_help = kClosingHelp;
    auto& a = c.args;
    // Being required is what allows cli_args_from_matches to dereference this value without a
    // test. It must also stay ahead of mount_point, since positionals are told apart by their
    // order.
    a.push_back(Arg::positional_arg("bucket_name", "BUCKET_NAME")
                    .as_required()
                    .with_parser(argparse::value_parser(parse_bucket_argument))
                    .with_help("Memory Bucket to mount, as `s3://bucket/` or `s3://bucket/prefix/`. `bucket` and "
                               "`bucket/prefix/` are accepted as shorthand. A sub-prefix must end in `/`."));
    // Required for the same reason as the bucket. The path is stored as given: neither the
    // existence of the directory nor the /dev/fd/N form is checked by this entry.
    a.push_back(Arg::positional_arg("mount_point", "DIRECTORY")
                    .as_required()
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_help("Directory or FUSE file descriptor to mount the bucket at")
                    .with_long_help("Directory or FUSE file descriptor to mount the bucket at.\n\n"
                                    "For directory mount points, the passed path must be an existing directory.\n\n"
                                    "For FUSE file descriptors (Linux-only), it should be of the format `/dev/fd/N`."));
    // Path options pair as_path with path_parser, and their values are read back as Path. The file
    // is not opened here.
    a.push_back(Arg::option("config", "config", "FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_heading(kConfiguration)
                    .with_help("Path to a YAML configuration file. Settings from the file are applied as defaults; "
                               "explicit CLI flags always override."));
    // Without a parser of its own the value is read back as std::string, and an absent region
    // stays empty so that it can be told from a given one.
    a.push_back(Arg::option("region", "region", "REGION")
                    .with_heading(kBucketOptions)
                    .with_help("Region of the bucket [default: auto-detect region]"));
    // Repeatable, so it is read back with get_all into a vector. The values stay as typed: a
    // pattern such as {1...4} is still one string after parsing.
    a.push_back(Arg::option("endpoint_url", "endpoint-url", "ENDPOINT_URL")
                    .as_repeatable()
                    .with_heading(kBucketOptions)
                    .with_help("S3 endpoint URL. Give it several times to spread load over several endpoints; a URL "
                               "may hold a numeric range pattern such as `{1...4}` that stands for several endpoints. "
                               "There is no default: without an endpoint here or under `endpoint_url:` in --config, "
                               "the mount fails"));
    // This is the one health check setting with an option in this table. The interval, the timeout
    // and the optimistic switch are not touched by cli_args_from_matches.
    a.push_back(Arg::option("health_path", "health-path", "HEALTH_PATH")
                    .needs({"endpoint_url"})
                    .with_heading(kBucketOptions)
                    .with_help("Health check path to poll on each endpoint (e.g. '/zelto/health/ready'). When set, "
                               "unhealthy endpoints are removed from the round-robin pool."));
    // The parser refuses 0, so a value that is present is at least 1. An absent one stays empty;
    // the default of 30 stands in the help text and is not filled in here.
    a.push_back(Arg::option("request_timeout", "request-timeout", "SECONDS")
                    .needs({"endpoint_url"})
                    .with_parser(argparse::value_parser(parse_request_timeout))
                    .with_heading(kBucketOptions)
                    .with_help("Timeout in seconds for individual S3 requests. Prevents FUSE operations from hanging "
                               "when an endpoint is unresponsive. When multiple endpoints are configured, the request "
                               "is retried on the next endpoint; when used with --health-path, the failing endpoint "
                               "is also marked offline; with one endpoint the request fails with an I/O error. "
                               "[default: 30 when multiple endpoints are configured]"));
    // The variable given to with_env is a second source for the value, next to the flag.
    a.push_back(Arg::option("tls_ca_file", "tls-ca-file", "FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_env("ORVEK_TLS_CA_FILE")
                    .with_heading(kBucketOptions)
                    .with_help("Path to a PEM file of additional CA certificates to trust for the S3 endpoint, in "
                               "addition to the system trust store and built-in roots (both trusted by default, "
                               "honoring SSL_CERT_FILE and SSL_CERT_DIR). Use this when the endpoint is served by a "
                               "private/internal CA that is not installed system-wide."));
    // parse_tls_server_name runs while the arguments are parsed, so a malformed name stops the
    // command line there and does not wait for the first connection.
    a.push_back(Arg::option("tls_server_name", "tls-server-name", "NAME")
                    .with_parser(argparse::value_parser(parse_tls_server_name))
                    .with_env("ORVEK_TLS_SERVER_NAME")
                    .with_heading(kBucketOptions)
                    .with_help("Host name the endpoint's TLS certificate names, when it differs from the host in "
                               "--endpoint-url. orvek addresses the endpoint by this name, so TLS verifies it and "
                               "sends it as SNI, and connects to the address in --endpoint-url. Use it to reach "
                               "Talvik by IP when its certificate names a DNS name."));
    // A flag takes no value and is read back with m.flag as a plain bool.
    a.push_back(Arg::flag("read_only", "read-only")
                    .with_heading(kMountOptions)
                    .with_help("Mount file system in read-only mode"));
    // Not marked as required although a directory must be given, because it may also come from the
    // --config file, which this table does not read. After parsing, local can therefore still be
    // empty.
    a.push_back(Arg::option("local", "local", "DIR")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_env("ORVEK_LOCAL")
                    .with_heading(kMountOptions)
                    .with_help("Mandatory local directory for copy-on-write staging files and the read cache. May be "
                               "supplied via this flag, the ORVEK_LOCAL env var, or the `local:` key in --config; one "
                               "of them is required. Each file opened for writing gets a staging file here, and "
                               "recently read objects are cached here. Point this at fast local storage (e.g. NVMe) "
                               "with room for the open-write working set."));
    // parse_size turns the text into a byte count that is read back as std::uint64_t: 10Gi is 10 *
    // 2^30 = 10737418240 bytes.
    a.push_back(Arg::option("local_size", "local-size", "SIZE")
                    .with_parser(argparse::value_parser(orvek_fs::object_cache::parse_size))
                    .with_env("ORVEK_LOCAL_SIZE")
                    .with_heading(kMountOptions)
                    .with_help("Cap on what orvek keeps under --local: staging files plus the read cache. Bytes, or a "
                               "Kubernetes quantity such as 10Gi or 512Mi. The read cache is evicted to stay under "
                               "it, and a write that a staging file cannot fit under it fails with ENOSPC. Without "
                               "it, the read cache fills the filesystem up to 95% of what statfs reports. Set it when "
                               "--local is a directory whose size the filesystem cannot report, such as a Kubernetes "
                               "emptyDir with a sizeLimit."));
    // No parser limits the value to the listed types, so an unknown name passes this stage as a
    // plain string.
    a.push_back(Arg::option("agent", "agent", "TYPE")
                    .with_heading(kMountOptions)
                    .with_help("Agent type for memory file warmup on mount (claude, codex, cursor, auto). Pre-caches "
                               "vendor-specific memory files (CLAUDE.md, AGENTS.md, etc.) into an in-memory cache."));
    // Just the path is stored. The session id must not be read at this point, as the file's
    // content may change during the mount.
    a.push_back(Arg::option("session_file", "session-file", "FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_heading(kMountOptions)
                    .with_help("File holding the current agent session id. Re-read as each upload starts and stamped "
                               "on the object, so Talvik can attribute a file version to the session that wrote it. "
                               "Whoever launches the agent keeps this file current."));
    // The three bio options are tied unevenly: --bio-agent needs both others, --bio-session-key
    // needs --bio-agent, and --bio-endpoint-file declares no need, so these rules accept it alone.
    a.push_back(Arg::option("bio_agent", "bio-agent", "ID")
                    .needs({"bio_endpoint_file", "bio_session_key"})
                    .with_heading(kMountOptions)
                    .with_help("Capture this agent's telemetry: start (or attach to) the orvek-bio OTLP sidecar for "
                               "the bucket being mounted, and hold it for the life of the mount. The mount must run "
                               "under this agent's own credential, the only one a Memory Bucket's tables accept. "
                               "Requires --bio-endpoint-file and --bio-session-key."));
    // Names a file that the sidecar writes, so it need not exist when the arguments are parsed.
    a.push_back(Arg::option("bio_endpoint_file", "bio-endpoint-file", "FILE")
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_heading(kMountOptions)
                    .with_help("Where the bio sidecar publishes its loopback OTLP base URL. Point the agent harness's "
                               "OTEL exporter at the contents of this file."));
    // Needs --bio-agent, which in turn needs --bio-endpoint-file, so giving the key calls for all
    // three.
    a.push_back(Arg::option("bio_session_key", "bio-session-key", "ATTRIBUTE")
                    .needs({"bio_agent"})
                    .with_heading(kMountOptions)
                    .with_help("The attribute that carries the agent's session id, as the agent record's "
                               "capture_descriptors declare it. Required with --bio-agent: the mount runs under the "
                               "agent's own credential, which may not read the agent record."));
    // Hidden from the help but still parsed like other path options.
    a.push_back(Arg::option("generate_workspace_manifest", "generate-workspace-manifest", "FILE")
                    .as_path()
                    .as_hidden()
                    .with_parser(argparse::path_parser())
                    .with_heading(kMountOptions)
                    .with_help("Write a starter warmup manifest for this workspace to FILE (by listing the agent-type "
                               "memory paths) and exit without mounting. Edit it and pass it back with "
                               "--agent-manifest."));
    // Has no heading, unlike the other named options in this table.
    a.push_back(Arg::flag("foreground", "foreground").with_short('f').with_help("Run as foreground process"));
    a.push_back(Arg::option("log_directory", "log-directory", "DIRECTORY")
                    .with_short('l')
                    .as_path()
                    .with_parser(argparse::path_parser())
                    .with_heading(kLoggingOptions)
                    .with_help("Write log files to a directory [default: logs written to syslog]"));
    a.push_back(Arg::flag("debug", "debug")
                    .with_short('d')
                    .with_heading(kLoggingOptions)
                    .with_help("Enable debug logging for Orvek"));
    // Logging switched off contradicts both a log directory and debug output, so the combination
    // is refused rather than one silently winning.
    a.push_back(Arg::flag("no_log", "no-log")
                    .conflicts({"log_directory", "debug"})
                    .with_heading(kLoggingOptions)
                    .with_help("Disable all logging. You will still see stdout messages."));
    // from_str accepts a number of seconds or one of the two words in the value name, and the
    // result is read back as TimeToLive. The 60 second bound on listed directories belongs to
    // metadata_dir_ttl, which has no option in this table.
    a.push_back(Arg::option("metadata_ttl", "metadata-ttl", "SECONDS|indefinite|minimal")
                    .with_parser(argparse::value_parser(TimeToLive::from_str))
                    .with_heading(kCachingOptions)
                    .with_help("Time-to-live (TTL) for cached metadata in seconds [default: indefinite in workspace "
                               "mode]")
                    .with_long_help("Time-to-live (TTL) for cached metadata in seconds [default: indefinite in workspace "
                                    "mode]\n\n"
                                    "A directory listed whole is answered from memory for at most 60 seconds from when "
                                    "its listing began, and what the store told of a name is trusted no longer, so that "
                                    "other mounts' changes show within a minute; what this mount stored itself keeps "
                                    "this time-to-live. The configuration file's metadata_dir_ttl sets this bound "
                                    "(minimal: none); with --metadata-ttl minimal no directory is answered from memory."));
    return c;
}

}  // namespace

const argparse::Command& mount_command() {
    // Built on the first call and reused afterwards. Initialisation of a local static is
    // thread-safe, and callers may keep the reference while the program runs.
    static const argparse::Command c = build_mount_command();
    return c;
}

// Copies values one by one from the matches of mount_command. An option added to the table has no
// effect on CliArgs until it gets a line here with the same id and the parser's type.
CliArgs cli_args_from_matches(const argparse::Matches& m) {
    // Both dereferences rely on these arguments being marked as required; matches from a command
    // without that rule could hold nothing here.
    CliArgs a(*m.get<BucketNameOrS3Uri>("bucket_name"), *m.get<Path>("mount_point"));
    // get gives an optional, so an option that was not supplied stays empty and no default is put
    // in its place.
    a.config = m.get<Path>("config");
    a.region = m.get<std::string>("region");
    // Values of a repeatable option are collected into a vector, so giving none leaves it empty
    // and there is no separate absent state.
    a.endpoint_url = m.get_all<std::string>("endpoint_url");
    a.health_check.health_path = m.get<std::string>("health_path");
    a.request_timeout = m.get<std::uint64_t>("request_timeout");
    a.tls_ca_file = m.get<Path>("tls_ca_file");
    a.tls_server_name = m.get<std::string>("tls_server_name");
    // Flags lose the difference between "not given" and false, which the optional fields keep.
    a.read_only = m.flag("read_only");
    a.local = m.get<Path>("local");
    // Must be the integer type that parse_size yields, not the text the user typed.
    a.local_size = m.get<std::uint64_t>("local_size");
    a.agent = m.get<std::string>("agent");
    a.session_file = m.get<Path>("session_file");
    a.bio_agent = m.get<std::string>("bio_agent");
    a.bio_endpoint_file = m.get<Path>("bio_endpoint_file");
    a.bio_session_key = m.get<std::string>("bio_session_key");
    a.generate_workspace_manifest = m.get<Path>("generate_workspace_manifest");
    a.foreground = m.flag("foreground");
    a.log_directory = m.get<Path>("log_directory");
    a.debug = m.flag("debug");
    a.no_log = m.flag("no_log");
    a.metadata_ttl = m.get<TimeToLive>("metadata_ttl");
    // Fields without an option in the table, such as allow_other, part_size and
    // negative_metadata_ttl, leave here with the values they got at construction.
    return a;
}

}  // namespace orvek::cli
