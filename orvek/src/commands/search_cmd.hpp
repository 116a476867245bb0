#pragma once
// `orvek search`: a server-side regular-expression search over a Memory Bucket's stored
// objects. Prints the names of the objects that matched, or with --content the matching lines
// with their numbers and context, then a summary line (and a note when the filters excluded
// every object) on standard error.
//
// For the main thread; one request on a current-thread event loop.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/argparse.hpp"
#include "common/cmd_util.hpp"
#include "orvek_client/memory_client.hpp"

namespace orvek::search_cmd {

using orvek_client::memory_client::SearchRequest;
using orvek_client::memory_client::SearchResult;

// The command "orvek search" (the word itself fills a hidden first positional).
const argparse::Command& command();

// Trimmed; empty and dots-only values dropped; a "." put in front of the others that lack one.
std::vector<std::string> normalize_extensions(const std::vector<std::string>& extensions);

// The request a parse of `command()` asks for.
SearchRequest request_of(const argparse::Matches& matches);

// What a result prints: the match lines for standard output, the summary (and note) for
// standard error. A line number that does not fit is an error, before anything is printed.
struct Output {
    std::string out;
    std::string err;
};
std::expected<Output, std::string> render(const SearchResult& result, const SearchRequest& request, bool content,
                                          bool column);

// The entry's road: false unless the word after the program name is "search".
cmd_util::CommandResult try_run_search(std::span<const std::string> argv);

}  // namespace orvek::search_cmd
