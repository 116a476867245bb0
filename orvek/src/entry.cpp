#include "entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "commands/bio_cmd.hpp"
#include "common/cmd_util.hpp"
#include "commands/history_cmd.hpp"
#include "common/io_util.hpp"
#include "commands/ostrax_cmd.hpp"
#include "mount/parse_args.hpp"
#include "mount/run.hpp"
#include "commands/search_cmd.hpp"
#include "commands/secret_cmd.hpp"

namespace orvek::entry {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the one just found closed.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD from the caller would have the system collect every child, so that
    // waiting for one fails and its id may name another process by the time it is signalled.
    ::signal(SIGCHLD, SIG_DFL);
    // Buffers of a megabyte or more come and go for every read and write; served from mmap or
    // trimmed back to the kernel, each reuse faults its pages in again, which costs more than
    // the copy itself. Keep them in the heap.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

const std::vector<Road>& management_roads() {
    // One entry per management command, in routing order (each looks at argv[1] itself).
    static const std::vector<Road> roads = {
        {"secret", secret_cmd::try_run_secret},
        {"ostrax", ostrax_cmd::try_run_ostrax},
        {"bio", bio_cmd::try_run_bio},
        {"search", search_cmd::try_run_search},
        {"history", history_cmd::try_run_history},
    };
    return roads;
}

namespace {

void append_indented(std::string& out, std::string_view text, std::size_t indent) {
    bool first = true;
    while (true) {
        auto nl = text.find('\n');
        if (!first) out += "\n" + std::string(indent, ' ');
        out += text.substr(0, nl);
        first = false;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

std::string error_report(const orvek_base::DynError& error) {
    // The same texts as the one-line form: a cause its predecessor already shows is left out.
    const std::vector<std::string> texts = orvek_base::chain_texts(error);
    std::string out = "Error: " + texts.front();
    const std::size_t causes = texts.size() - 1;
    if (causes > 0) {
        out += "\n\nCaused by:";
        for (std::size_t i = 1; i < texts.size(); ++i) {
            if (causes == 1) {
                out += "\n    ";
                append_indented(out, texts[i], 4);
            } else {
                out += fmt::format("\n{:>5}: ", i - 1);
                append_indented(out, texts[i], 7);
            }
        }
    }
    return out + "\n";
}

int run_main(std::vector<std::string> argv) {
    set_process_args(argv);
    auto result = [&]() -> std::expected<void, orvek_base::ErrorPtr> {
        for (const auto& road : management_roads()) {
            auto r = road.try_run(argv);
            if (!r) return std::unexpected(r.error());
            if (*r) return {};
        }
        // Anything else is a mount.
        auto args = parse_cli_args(true);
        // mount -f: everything but the mount itself.
        if (args.fake) return {};
        return run::run(std::move(args));
    }();
    // A result that did not reach standard output (a full disk, a closed pipe) is a failure.
    if (result) {
        if (auto flushed = io_util::flush_stdout(); !flushed)
            result = std::unexpected(cmd_util::message_error(std::move(flushed.error())));
    }
    if (result) return 0;
    const std::string report = error_report(*result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
}

}  // namespace orvek::entry
