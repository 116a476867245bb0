#include <string>
#include <vector>

#include "entry.hpp"
#include "orvek_fs/logging/signals.hpp"

int main(int argc, char** argv) {
    orvek::entry::prepare_process();
    // Before any thread exists, so that every thread has the interrupt signals blocked.
    (void)orvek_fs::logging::signals::start();
    return orvek::entry::run_main(std::vector<std::string>(argv, argv + argc));
}
