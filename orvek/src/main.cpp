#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
        std::printf("orvek %s\n", ORVEK_VERSION);
        return 0;
    }
    std::fprintf(stderr, "error: mounting is not available in this build\n");
    return 2;
}
