/*
 * Replaces the process with the sibling program for `orvek bio`. The lookup yields a full path or
 * a bare name, and the slash in it decides between execv and the PATH search of execvp.
 */
#include "commands/bio_cmd.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "orvek_base/text.hpp"

namespace orvek::bio_cmd {

std::filesystem::path resolve_orvek_bio() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        auto beside = exe.parent_path() / "orvek-bio";
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    return "orvek-bio";
}

cmd_util::CommandResult try_run_bio(std::span<const std::string> argv) {
    if (argv.size() < 2 || argv[1] != "bio") return false;
    const std::string program = resolve_orvek_bio().string();
    // These pointers borrow from `program` and `argv`, so both must outlive the exec calls.
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (std::size_t i = 2; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    // A successful exec discards unwritten stdio buffers, so pending output is flushed first.
    std::fflush(nullptr);
    // The start-up ignores SIGPIPE for this program; the one that replaces it starts as usual.
    ::signal(SIGPIPE, SIG_DFL);
    if (program.find('/') != std::string::npos)
        ::execv(program.c_str(), args.data());
    else
        ::execvp(program.c_str(), args.data());
    // Saved at once, because signal() and the formatting below may overwrite errno.
    const int err = errno;
    ::signal(SIGPIPE, SIG_IGN);
    return std::unexpected(cmd_util::message_error(fmt::format(
        "failed to launch `{}` for `orvek bio` (is orvek-bio installed alongside orvek or on PATH?): {}",
        orvek_base::text::utf8_lossy(program), orvek_base::os_error_text(err))));
}

}  // namespace orvek::bio_cmd
