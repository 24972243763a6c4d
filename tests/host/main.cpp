// Prints the host's case lines; exit status 0 when every case met its
// expectations.
#include "scan_host.h"

int main() {
    host::Exports exports{};
    host::Transport transport{};
    std::string error;
    if (!host::Bind(exports, transport, &error)) {
        std::fprintf(stderr, "binding failed: %s\n", error.c_str());
        return 2;
    }
    const int failed = host::RunCases(exports, transport, stdout);
    std::fflush(stdout);
    if (failed != 0) {
        std::fprintf(stderr, "%d case(s) failed\n", failed);
        return 1;
    }
    return 0;
}
