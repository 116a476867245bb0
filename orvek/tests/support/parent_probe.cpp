// What a program launched by `orvek secret provision` can read of its parent, for the secret
// program tests:
//   orvek_parent_probe [--pid PID] CANARY NEEDLE_FILE...
// reads /proc/PPID/environ, /proc/PPID/cmdline and, where the kernel allows, every readable
// range of /proc/PPID/mem (or those of the process PID, such as a launcher still fetching), and writes one line per source to standard output: "<source> clean",
// "<source> holds <needle file>" (one line per needle found) or "<source> unreadable". "mem
// canary" says that the memory scan found CANARY, a text the parent is known to hold, so that a
// clean scan means something. "uid N" names the user the probe ran as. The needles themselves
// are read from their files and never written out.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Needle {
    std::string file;
    std::string text;
};

std::string read_all(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void report(std::string_view source, std::string_view text, const std::vector<Needle>& needles) {
    bool found = false;
    for (const auto& n : needles) {
        if (text.find(n.text) == std::string_view::npos) continue;
        std::printf("%.*s holds %s\n", static_cast<int>(source.size()), source.data(), n.file.c_str());
        found = true;
    }
    if (!found) std::printf("%.*s clean\n", static_cast<int>(source.size()), source.data());
}

// Every readable range of the process's memory (up to 1 GiB each), read in pieces that overlap
// by the longest text looked for, so that nothing is missed at a piece's edge.
bool scan_memory(const std::string& proc, const std::vector<Needle>& needles, const std::string& canary) {
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return false;
    std::size_t overlap = canary.size();
    for (const auto& n : needles) overlap = std::max(overlap, n.text.size());
    std::ifstream maps(proc + "/maps");
    std::vector<bool> found(needles.size(), false);
    bool canary_seen = false;
    std::string piece;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string perms;
        fields >> range >> perms;
        if (perms.empty() || perms[0] != 'r') continue;
        const auto dash = range.find('-');
        unsigned long long at = std::stoull(range.substr(0, dash), nullptr, 16);
        const unsigned long long end = std::stoull(range.substr(dash + 1), nullptr, 16);
        // A sanitizer's shadow: terabytes reserved, holding no data of the program's own.
        if (end - at > (1ull << 30)) continue;
        std::string carry;
        while (at < end) {
            const std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(end - at, 1 << 20));
            piece.resize(want);
            const ssize_t got = ::pread(mem, piece.data(), want, static_cast<off_t>(at));
            if (got <= 0) break;  // a range the kernel does not hand out ([vvar] and the like)
            piece.resize(static_cast<std::size_t>(got));
            const std::string window = carry + piece;
            for (std::size_t i = 0; i < needles.size(); ++i)
                if (window.find(needles[i].text) != std::string::npos) found[i] = true;
            if (window.find(canary) != std::string::npos) canary_seen = true;
            carry = window.substr(window.size() - std::min(window.size(), overlap));
            at += static_cast<unsigned long long>(got);
        }
    }
    ::close(mem);
    bool any = false;
    for (std::size_t i = 0; i < needles.size(); ++i) {
        if (!found[i]) continue;
        std::printf("mem holds %s\n", needles[i].file.c_str());
        any = true;
    }
    if (!any) std::printf("mem clean\n");
    if (canary_seen) std::printf("mem canary\n");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string pid = std::to_string(::getppid());
    if (argc > 2 && std::string_view(argv[1]) == "--pid") {
        pid = argv[2];
        first = 3;
    }
    if (argc < first + 2) return 2;
    const std::string canary = argv[first];
    std::vector<Needle> needles;
    for (int i = first + 1; i < argc; ++i) {
        bool ok = false;
        Needle n{argv[i], read_all(argv[i], &ok)};
        if (!ok || n.text.empty()) return 2;
        needles.push_back(std::move(n));
    }
    std::printf("uid %u\n", static_cast<unsigned>(::getuid()));
    const std::string proc = "/proc/" + pid;
    for (const char* source : {"environ", "cmdline"}) {
        bool ok = false;
        const std::string text = read_all(proc + "/" + source, &ok);
        if (ok && !text.empty())
            report(source, text, needles);
        else
            std::printf("%s unreadable\n", source);
    }
    if (!scan_memory(proc, needles, canary)) std::printf("mem unreadable\n");
    return 0;
}
