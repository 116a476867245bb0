// One of several processes sharing a mounted directory: writes its own files (each saved under
// a temporary name and renamed once closed) and reads every other worker's renamed files,
// checking each byte against what that worker wrote, until the time is up; then checks every
// file once more.
//
// Usage: orvek_system_worker <dir> <id> <seconds>
// Exit status 0 when every byte matched, 1 with a message on standard error otherwise.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// What worker `id` writes in its round `round`: the size and every byte follow from both.
std::string content(int id, int round) {
    std::mt19937_64 gen(static_cast<std::uint64_t>(id) * 1000003u + static_cast<std::uint64_t>(round));
    const std::size_t size = 1 + gen() % (256 * 1024);
    std::string s(size, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

bool write_all(const std::filesystem::path& p, const std::string& data) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

std::optional<std::string> read_all(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) return std::nullopt;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <dir> <id> <seconds>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const int id = std::stoi(argv[2]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoi(argv[3]));

    std::set<std::string> checked;
    int failures = 0;
    // Checks every renamed file of the other workers not checked yet.
    const auto check_others = [&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = e.path().filename().string();
            int wid = -1, round = -1;
            char tail = 0;
            if (std::sscanf(name.c_str(), "w%d-%d%c", &wid, &round, &tail) != 2 || wid == id) continue;
            if (checked.contains(name)) continue;
            const auto got = read_all(e.path());
            if (!got) {
                std::fprintf(stderr, "worker %d: cannot read %s\n", id, name.c_str());
                ++failures;
            } else if (*got != content(wid, round)) {
                std::fprintf(stderr, "worker %d: %s holds %zu bytes that differ from the %zu written\n", id,
                             name.c_str(), got->size(), content(wid, round).size());
                ++failures;
            }
            checked.insert(name);
        }
    };

    int round = 0;
    while (std::chrono::steady_clock::now() < until && failures == 0) {
        const std::string name = "w" + std::to_string(id) + "-" + std::to_string(round);
        const auto tmp = dir / (name + ".tmp");
        if (!write_all(tmp, content(id, round)) || ::rename(tmp.c_str(), (dir / name).c_str()) != 0) {
            std::fprintf(stderr, "worker %d: cannot save %s\n", id, name.c_str());
            return 1;
        }
        ++round;
        check_others();
    }
    // Everyone's last file is closed once every worker has seen the time run out; a final pass
    // after a pause covers them.
    ::sleep(2);
    check_others();
    for (int r = 0; r < round; ++r) {
        const std::string name = "w" + std::to_string(id) + "-" + std::to_string(r);
        const auto got = read_all(dir / name);
        if (!got || *got != content(id, r)) {
            std::fprintf(stderr, "worker %d: its own %s is not what it wrote\n", id, name.c_str());
            ++failures;
        }
    }
    std::printf("%d %zu\n", round, checked.size());
    return failures == 0 ? 0 : 1;
}
