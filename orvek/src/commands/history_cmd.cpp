/*
 * Parses `orvek history`, asks the Memory API for one object's versions and prints them as text or
 * JSON. try_run_history drives it: the arguments go through the shared command definition, the
 * connection options become a client, fetch makes the request inside a blocking call, and the
 * reply goes to one of the two formatters. Usage errors end the process, while later failures come
 * back as errors for the caller. A reply that itself carries an error is still printed first, so a
 * partial history is not lost.
 */
#include "commands/history_cmd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/mem_conn.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"
#include "orvek_base/time_fmt.hpp"
#include "orvek_fs/s3/path.hpp"

namespace orvek::history_cmd {

namespace {

using argparse::Arg;
using cmd_util::shown;
namespace mc = orvek_client::memory_client;
namespace s3path = orvek_fs::s3::path;

using Json = nlohmann::ordered_json;

argparse::Command build() {
    argparse::Command c;
    c.name = "orvek history";
    c.about = "Show an object's version history: who wrote each version, and in which session";
    auto& a = c.args;
    a.push_back(Arg::positional_arg("_history", "HISTORY").as_required().as_hidden());
    a.push_back(Arg::positional_arg("object", "BUCKET/KEY")
                    .as_required()
                    .with_parser(argparse::value_parser(parse_object))
                    .with_help("The object, as `bucket/key` or `s3://bucket/key` — the same shape the mount takes, so "
                               "a path names the same thing in both commands"));
    a.push_back(Arg::option("limit", "limit", "N")
                    .with_parser(argparse::value_parser([](std::string_view s) { return orvek_base::parse::parse_u32(s); }))
                    .with_help("Maximum versions to return. A lineage has no bound, so the server pages it; the total "
                               "is reported regardless of how many are shown"));
    a.push_back(Arg::option("after", "after", "VERSION")
                    .with_help("Resume after this version id, using the cursor a truncated run prints"));
    a.push_back(Arg::flag("annotations", "annotations")
                    .with_help("Also list the annotations on the current version (names and sizes; never their "
                               "contents)"));
    a.push_back(Arg::flag("json", "json").with_help("Emit the raw response as JSON"));
    mem_conn::ConnArgs::augment_args(c);
    return c;
}

// Starting from Json::object() makes an empty map print as {}; a default-constructed value would
// print as null.
Json string_map(const mc::StringMap& map) {
    Json j = Json::object();
    for (const auto& [k, v] : map) j[k] = v;
    return j;
}

// The texts of a failed request, naming the object as the command line did.
std::string failure_text(const mc::MemoryApiError& e, const ObjectRef& object) {
    using Kind = mc::MemoryApiError::Kind;
    // This kind is tested before the 404 case, so a missing bucket is not reported as a missing
    // object. Whatever matches neither test keeps the client's own error text.
    if (e.kind() == Kind::OstraxNotFound) return fmt::format("Unable to find Memory Bucket `{}`.", shown(object.bucket));
    if (e.kind() == Kind::Api && e.status() == 404)
        return fmt::format("Unable to find object `{}` in Memory Bucket `{}`.", shown(object.key), shown(object.bucket));
    return fmt::format("Unable to read the history of `{}`: {}.", shown(object.key), e.to_string());
}

using BioResult = std::expected<ObjectBio, mc::MemoryApiError>;

// The parameters are taken by value because a coroutine keeps its own copies in its frame, while
// references could dangle across a suspension. The bool tells the caller that annotations were
// dropped; it is true even when the second request failed, so the caller looks at the result
// before the flag.
boost::asio::awaitable<std::expected<std::pair<BioResult, bool>, orvek_base::ErrorPtr>> fetch(
    mc::MemoryApiClient client, ObjectRef object, mc::ObjectBioOptions options) {
    auto first = co_await client.get_object_bio(object.bucket, object.key, options);
    // A server that cannot list annotations answers 501: the history without them.
    if (!first && options.annotations && first.error().kind() == mc::MemoryApiError::Kind::Api &&
        first.error().status() == 501) {
        // Only this option changes, so the second request asks for the same page, with the same
        // limit and cursor.
        options.annotations = false;
        auto second = co_await client.get_object_bio(object.bucket, object.key, options);
        co_return std::pair<BioResult, bool>(std::move(second), true);
    }
    co_return std::pair<BioResult, bool>(std::move(first), false);
}

}  // namespace

std::expected<ObjectRef, std::string> parse_object(std::string_view value) {
    std::string_view rest = value.size() >= 5 && value.starts_with("s3://") ? value.substr(5) : value;
    if (rest.size() >= 4 && rest.starts_with("arn:"))
        return std::unexpected(
            fmt::format("Must not use `{}`; an ARN names a whole bucket and cannot carry a key.", value));
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::unexpected(fmt::format("Must not use `{}`; expected `bucket/key`.", value));
    const std::string_view bucket = rest.substr(0, slash);
    const std::string_view key = rest.substr(slash + 1);
    // Length comes before the pattern, so a name that is too short or too long is told so, not
    // just called invalid.
    if (auto length = s3path::validate_bucket_length(bucket); !length)
        return std::unexpected(fmt::format("Must not use `{}` as a bucket name; {}.", bucket, length.error().to_string()));
    if (!s3path::matches_bucket_regex(bucket))
        return std::unexpected(fmt::format("Must not use `{}` as a bucket name; {}.", bucket,
                                           s3path::S3PathError(s3path::S3PathError::InvalidBucketName).to_string()));
    if (key.empty()) return std::unexpected(fmt::format("Must not use `{}`; it names a bucket but no object.", value));
    return ObjectRef{std::string(bucket), std::string(key)};
}

const argparse::Command& command() {
    // Built on the first call and kept until exit, so the returned reference stays valid for
    // parsing and for error reports.
    static const argparse::Command c = build();
    return c;
}

std::string format_written_at(std::int64_t ms) {
    std::int64_t secs = ms / 1000;
    std::int64_t millis = ms % 1000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; borrowing
    // one second brings it into 0 to 999. For -1 ms, secs 0 and millis -1 become -1 and 999, which
    // prints as 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --secs;
    }
    const auto c = orvek_base::time_fmt::civil_from_unix(secs, static_cast<std::uint32_t>(millis) * 1'000'000u);
    if (c.year < 0 || c.year > 9999) return fmt::format("{}", ms);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (millis != 0) {
        // Padding to three digits keeps the place value: 5 ms becomes "005" and prints .005, while
        // 120 ms becomes "120" and prints .12. The trimming loop must stop, because millis is not
        // zero and so has a nonzero digit.
        std::string frac = fmt::format("{:03}", millis);
        while (frac.back() == '0') frac.pop_back();
        out += "." + frac;
    }
    return out + "Z";
}

std::string history_text(const ObjectBio& bio) {
    if (bio.versions.empty()) return shown(bio.key) + ": no versions\n";
    std::string out = shown(bio.key) + "\n";
    for (const auto& v : bio.versions) {
        // Deletion wins over currency, so a version with both flags set shows only as a delete
        // marker.
        const char* marker = v.deleted ? " (delete marker)" : v.current ? " (current)" : "";
        out += fmt::format("  {}{}\n", shown(v.version), marker);
        out += fmt::format("    written  {}\n", format_written_at(v.written_at));
        // The line is left open here so that the agent, when known, can follow on it.
        out += fmt::format("    by       {}", v.principal.empty() ? std::string("unknown") : shown(v.principal));
        if (!v.agent.empty()) out += fmt::format(" (agent {})", shown(v.agent));
        out += "\n";
        if (!v.session.empty()) out += fmt::format("    session  {}\n", shown(v.session));
        for (const auto& a : v.annotations) out += fmt::format("    annot    {} ({} bytes)\n", shown(a.name), a.size);
    }
    // Compares the versions listed here with the server's total, so a page of 20 out of 57 ends
    // with "20 of 57 version(s)".
    out += fmt::format("{} of {} version(s)\n", bio.versions.size(), bio.total_versions);
    // Needs a cursor as well as the truncated flag, since without one there is no value to pass to
    // --after.
    if (bio.truncated && !bio.next_after.empty()) out += fmt::format("more: --after {}\n", shown(bio.next_after));
    return out;
}

std::string history_json(const ObjectBio& bio) {
    // Json is the ordered variant, so keys appear in the order they are assigned here and moving a
    // line changes the output. Starting from array() prints an empty list as [] instead of null.
    Json versions = Json::array();
    for (const auto& v : bio.versions) {
        Json annotations = Json::array();
        for (const auto& a : v.annotations) {
            Json ja = Json::object();
            ja["name"] = a.name;
            ja["size"] = a.size;
            annotations.push_back(std::move(ja));
        }
        Json jv = Json::object();
        // Server text goes in without shown(), because the JSON writer does its own escaping and a
        // second pass would alter the values.
        jv["version"] = v.version;
        jv["written_at"] = v.written_at;
        jv["principal"] = v.principal;
        jv["agent"] = v.agent;
        jv["session"] = v.session;
        jv["current"] = v.current;
        jv["deleted"] = v.deleted;
        jv["stamps"] = string_map(v.stamps);
        jv["meta"] = string_map(v.meta);
        jv["tags"] = string_map(v.tags);
        jv["annotations"] = std::move(annotations);
        versions.push_back(std::move(jv));
    }
    Json j = Json::object();
    j["key"] = bio.key;
    j["versions"] = std::move(versions);
    j["returned"] = bio.returned;
    j["total_versions"] = bio.total_versions;
    j["truncated"] = bio.truncated;
    j["next_after"] = bio.next_after;
    return cmd_util::json_document(j);
}

cmd_util::CommandResult try_run_history(std::span<const std::string> argv) {
    if (argv.size() < 2 || argv[1] != "history") return false;
    auto matches = argparse::parse(command(), argv);
    // Must not return: the next line dereferences the matches. The same holds for the two exits
    // below.
    if (!matches) matches.error().exit();
    auto conn = mem_conn::ConnArgs::from_matches(*matches);
    if (!conn) argparse::error_report(command(), conn.error()).exit();
    auto object = matches->get<ObjectRef>("object");
    if (!object) argparse::error_report(command(), "the following required argument was not provided: object").exit();
    auto client = conn->client();
    // Credential and endpoint errors surface here, before the history request is made.
    if (!client) return std::unexpected(client.error());
    mc::ObjectBioOptions options{matches->get<std::uint32_t>("limit"), matches->get<std::string>("after"),
                                 matches->flag("annotations")};
    // The object is copied into the coroutine, not moved, because the messages below still name
    // it.
    auto fetched = cmd_util::block_on(fetch(std::move(*client), *object, std::move(options)));
    // Two levels of failure are unpacked. Both returns of fetch carry a pair, so an error here
    // comes from running it, while a failed request sits inside the pair and is turned into text
    // below.
    if (!fetched) return std::unexpected(fetched.error());
    auto& [bio, retried] = *fetched;
    if (!bio) return std::unexpected(cmd_util::message_error(failure_text(bio.error(), *object)));
    cmd_util::print(matches->flag("json") ? history_json(*bio) : history_text(*bio));
    // Reached only when the retry succeeded, as a failed one has already returned above.
    if (retried) cmd_util::notice(fmt::format("annotations are unsupported on the object `{}`\n", shown(object->key)));
    // The reply can hold versions and an error together. They are printed by now, and returning
    // the error keeps the command from reporting success on an incomplete list.
    if (!bio->error.empty())
        return std::unexpected(cmd_util::message_error(
            fmt::format("Unable to read the whole history of `{}`: {}.", shown(object->key), shown(bio->error))));
    return true;
}

}  // namespace orvek::history_cmd
