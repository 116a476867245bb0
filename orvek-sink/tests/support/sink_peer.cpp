// A mount process in miniature, for the multi-process sidecar tests:
//   orvek_sink_peer ENDPOINT_FILE OSTRAX TIMEOUT_MS PROGRAM [ARG...]
// starts (or joins) the sidecar of ENDPOINT_FILE for OSTRAX, writes one line to standard
// output ("launched <endpoint>", "joined <endpoint>", or "error <deterministic|transient>
// <text>"), then holds the guard until standard input ends, and leaves.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "orvek_sink/sidecar.hpp"

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    std::vector<std::string> command(argv + 4, argv + argc);
    auto config = orvek_sink::BioIngestConfig::make(std::move(command), argv[2], "agent-7", "http://store.invalid:9000",
                                                    "us-east-1");
    config.timeout = std::chrono::milliseconds(std::atol(argv[3]));
    auto guard = config.start_sidecar(argv[1]);
    if (!guard) {
        std::printf("error %s %s\n", guard.error().is_deterministic() ? "deterministic" : "transient",
                    guard.error().message().c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("%s %s\n", guard->child() ? "launched" : "joined", guard->endpoint().c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
