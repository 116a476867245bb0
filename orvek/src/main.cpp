/*
 * Prepares descriptors and signals before run_main can open files, then returns its exit status.
 */
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
    orvek::entry::prepare_process();
    return orvek::entry::run_main(std::vector<std::string>(argv, argv + argc));
}
