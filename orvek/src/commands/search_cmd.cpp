/*
 * Runs the search command: it parses the line, sends one search request to the Memory API and
 * prints what comes back. try_run_search drives the steps, with request_of turning the matches
 * into the request and render turning the result into two texts, one for standard output and one
 * for standard error. Rendering finishes before anything is printed, so a result that cannot be
 * rendered leaves no partial output. The request is kept after sending because render needs its
 * filters to explain an empty search.
 */
#include "commands/search_cmd.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "commands/mem_conn.hpp"
#include "orvek_base/parse.hpp"
#include "orvek_base/text.hpp"

namespace orvek::search_cmd {

namespace {

using argparse::Arg;
using cmd_util::shown;
namespace mc = orvek_client::memory_client;

// Builds a signed 64-bit option that defaults to 0, which the rest of the code treats as not set.
// A short_name of 0 means that the option has no short letter.
Arg number(std::string id, char short_name, std::string long_name, std::string value_name, std::string help) {
    auto a = Arg::option(std::move(id), std::move(long_name), std::move(value_name))
                 .with_parser(argparse::value_parser([](std::string_view s) { return orvek_base::parse::parse_i64(s); }))
                 .with_default("0")
                 .with_help(std::move(help));
    if (short_name) a.short_name = short_name;
    return a;
}

argparse::Command build() {
    argparse::Command c;
    c.name = "orvek search";
    c.about = "Search a Memory Bucket's data at rest (regex over content)";
    auto& a = c.args;
    // The parser is given the whole line, so this hidden positional takes the word "search"
    // itself; without it that word would be read as the bucket.
    a.push_back(Arg::positional_arg("_search", "SEARCH").as_required().as_hidden());
    a.push_back(Arg::positional_arg("bucket", "BUCKET").as_required().with_help("The Memory Bucket to search"));
    a.push_back(Arg::option("patterns", "pattern", "REGEX")
                    .with_short('e')
                    .as_required()
                    .as_repeatable()
                    .with_help("Regex pattern to match. Repeatable; all patterns must match (AND)"));
    a.push_back(
        Arg::option("prefix", "prefix", "PREFIX").with_help("Restrict the search to objects under this key prefix"));
    a.push_back(Arg::option("extensions", "ext", "EXT")
                    .as_repeatable()
                    .with_help("Only search objects with these extensions, with or without the leading dot (`md` and "
                               "`.md` both work). Repeatable"));
    a.push_back(Arg::flag("ignore_case", "ignore-case").with_short('i').with_help("Case-insensitive matching (grep -i)"));
    a.push_back(Arg::flag("multiline", "multiline")
                    .with_short('U')
                    .with_help("Match across line boundaries (ripgrep -U). Lets a pattern span lines"));
    a.push_back(number("before", 'B', "before", "NUM", "Print NUM lines of context before each match (grep -B)"));
    a.push_back(number("after", 'A', "after", "NUM", "Print NUM lines of context after each match (grep -A)"));
    a.push_back(
        number("context", 'C', "context", "NUM", "Print NUM lines of context on both sides of each match (grep -C)"));
    a.push_back(Arg::flag("no_recursive", "no-recursive")
                    .with_help("Search only the keys directly under --prefix, not nested ones (opposite of the default "
                               "recursive descent)"));
    a.push_back(number("max_file_size", 0, "max-file-size", "BYTES",
                       "Skip objects whose content exceeds NUM bytes (ripgrep --max-filesize)"));
    a.push_back(number("max_total_bytes", 0, "max-total-bytes", "BYTES",
                       "Stop once NUM total bytes of matched text have been returned (0 = server default). Bounds the "
                       "response for an agent's context window"));
    a.push_back(Arg::flag("column", "column")
                    .with_help("Include the 1-based column in content output (name:line:col:text), like ripgrep "
                               "--column"));
    a.push_back(Arg::flag("content", "content")
                    .with_help("Print matching lines (name:line:text), not just object names (the default, which is "
                               "grep/ripgrep -l \"files with matches\")"));
    mem_conn::ConnArgs::augment_args(c);
    return c;
}

// The text of a stored line: its own tabs stay, other controls are escaped.
std::string line_text(std::string_view text) { return orvek_base::text::escape_controls(text, "\t"); }

// Line feeds plus one: "a\nb" has two pieces, an empty text one, and a text ending in a line feed
// has an empty last piece. The loop in render has to split the same way, since the range check
// there relies on this count.
std::size_t piece_count(std::string_view text) {
    std::size_t n = 1;
    for (char c : text) n += c == '\n';
    return n;
}

}  // namespace

// Built on the first call and kept for the rest of the process, so the reference stays valid for
// error reports.
const argparse::Command& command() {
    static const argparse::Command c = build();
    return c;
}

// Gives each extension exactly the leading dot it needs: "md" and " .md " both become ".md", and
// ".tar.gz" stays as it is. Order, letter case and duplicates are kept.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& extensions) {
    std::vector<std::string> out;
    for (const auto& raw : extensions) {
        const std::string_view e = orvek_base::text::trim_unicode_space(raw);
        // True for an empty entry and for one made of dots alone, such as "."; both are dropped
        // because they name no extension.
        if (e.find_first_not_of('.') == std::string_view::npos) continue;
        out.push_back(e.starts_with('.') ? std::string(e) : "." + std::string(e));
    }
    return out;
}

// The ids must match the ones declared in build. Bucket, connection and the output flags are not
// part of the request; try_run_search reads those itself.
SearchRequest request_of(const argparse::Matches& m) {
    SearchRequest r;
    r.prefix = m.get<std::string>("prefix").value_or("");
    r.patterns = m.get_all<std::string>("patterns");
    r.extensions = normalize_extensions(m.get_all<std::string>("extensions"));
    r.ignore_case = m.flag("ignore_case");
    r.multiline = m.flag("multiline");
    // The flag can only switch recursion off; otherwise the request's own default stands.
    if (m.flag("no_recursive")) r.recursive = false;
    r.max_file_size = m.get<std::int64_t>("max_file_size").value_or(0);
    r.max_total_bytes = m.get<std::int64_t>("max_total_bytes").value_or(0);
    r.before = m.get<std::int64_t>("before").value_or(0);
    r.after = m.get<std::int64_t>("after").value_or(0);
    r.context = m.get<std::int64_t>("context").value_or(0);
    return r;
}

// Returns the text for both streams and prints nothing itself. Without content it writes one name
// per matching object and ignores column.
std::expected<Output, std::string> render(const SearchResult& result, const SearchRequest& request, bool content,
                                          bool column) {
    Output o;
    if (!content) {
        for (const auto& m : result.matches) o.out += shown(m.name) + "\n";
    } else {
        for (const auto& m : result.matches) {
            const std::string name = shown(m.name);
            // A text of three pieces starting at line n is printed up to n + 2, so the highest
            // start accepted is the 64-bit maximum minus 2. The check subtracts from the maximum
            // because adding to the line number could itself overflow.
            for (const auto& lm : m.matches) {
                // A server's line number near the limit must not wrap into a false one. Nothing
                // is written before the whole result is rendered, so stopping here shows nothing.
                if (lm.line > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(piece_count(lm.text) - 1))
                    return std::unexpected(std::string("search stream: line number out of range"));
                // Context lines use a dash after the name and carry no line number, which sets
                // them apart from matches with their colons.
                for (const auto& b : lm.before) o.out += fmt::format("{}-{}\n", name, line_text(b));
                std::string_view text = lm.text;
                for (std::int64_t k = 0;; ++k) {
                    const auto nl = text.find('\n');
                    // When no line feed is left, nl is npos and substr takes the whole remainder.
                    const std::string piece = line_text(text.substr(0, nl));
                    if (column)
                        o.out += fmt::format("{}:{}:{}:{}\n", name, lm.line + k, k == 0 ? lm.column : 1, piece);
                    else
                        o.out += fmt::format("{}:{}:{}\n", name, lm.line + k, piece);
                    if (nl == std::string_view::npos) break;
                    text.remove_prefix(nl + 1);
                }
                for (const auto& a : lm.after) o.out += fmt::format("{}-{}\n", name, line_text(a));
            }
        }
    }
    const auto& s = result.stats;
    // The summary goes to the error text, so standard output holds nothing but results. A
    // truncated search reads, for example, "3 matches in 2 files / 10 scanned (truncated)".
    o.err = fmt::format("{} matches in {} files / {} scanned", s.matches_returned, s.files_matched, s.files_scanned);
    if (s.files_skipped > 0) o.err += fmt::format(" / {} skipped", s.files_skipped);
    if (s.errors > 0) o.err += fmt::format(" / {} errors", s.errors);
    if (result.truncated) o.err += " (truncated)";
    o.err += "\n";
    // The note needs at least one scanned object, all of them skipped and a filter in the request;
    // without a filter there would be nothing to name as the cause.
    if (s.files_scanned > 0 && s.files_skipped == s.files_scanned &&
        (!request.extensions.empty() || request.max_file_size > 0)) {
        std::vector<std::string> filters;
        // Shows the normalized extensions, so `--ext md --ext txt` is reported as "--ext .md
        // .txt".
        if (!request.extensions.empty())
            filters.push_back(fmt::format("--ext {}", shown(fmt::to_string(fmt::join(request.extensions, " ")))));
        if (request.max_file_size > 0) filters.push_back(fmt::format("--max-file-size {}", request.max_file_size));
        o.err += fmt::format("note: {} excluded every object; nothing was searched\n", fmt::join(filters, " and "));
    }
    return o;
}

// Returns false for a line whose first word is not exactly "search", so that the caller can try
// other commands.
cmd_util::CommandResult try_run_search(std::span<const std::string> argv) {
    if (argv.size() < 2 || argv[1] != "search") return false;
    auto matches = argparse::parse(command(), argv);
    // Relies on exit() not returning, since matches is dereferenced right after; conn below is
    // handled alike.
    if (!matches) matches.error().exit();
    auto conn = mem_conn::ConnArgs::from_matches(*matches);
    if (!conn) argparse::error_report(command(), conn.error()).exit();
    auto client = conn->client();
    if (!client) return std::unexpected(client.error());
    const std::string bucket = matches->get<std::string>("bucket").value_or("");
    const SearchRequest request = request_of(*matches);
    // The lambda captures nothing and takes its values as parameters, which are copied into the
    // coroutine frame. Captures would live in the temporary lambda object instead, and the
    // coroutine would depend on that object's lifetime. The request is passed as a copy because
    // render uses it afterwards.
    auto searched = cmd_util::block_on([](mc::MemoryApiClient client, std::string bucket, SearchRequest request)
                                           -> boost::asio::awaitable<std::expected<SearchResult, orvek_base::ErrorPtr>> {
        auto r = co_await client.search(std::move(bucket), std::move(request));
        if (!r) co_return std::unexpected(orvek_base::share_error(std::move(r.error())));
        co_return std::move(*r);
    }(std::move(*client), bucket, request));
    if (!searched) return std::unexpected(searched.error());
    auto output = render(*searched, request, matches->flag("content"), matches->flag("column"));
    if (!output) return std::unexpected(cmd_util::message_error(output.error()));
    cmd_util::print(output->out);
    cmd_util::notice(output->err);
    return true;
}

}  // namespace orvek::search_cmd
