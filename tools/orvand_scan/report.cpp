/*
 * Prints the tool's messages and turns errors into exit codes. Errors go to standard error, which
 * keeps them out of image data on standard output; the exit code table and the version, printed
 * when no scan runs, go to standard output.
 */
#include "orvand_scan/report.h"

#include <cstdio>

namespace orvand::cli {

void Say(const std::string &text) {
    std::fprintf(stderr, "orvand-scan: %s\n", text.c_str());
}

void PrintDriverLine(uint32_t result) {
    const char *name = ResultName(result);
    std::fprintf(stderr, "orvand-scan:   (driver: %s, %d%s%s)\n",
                 OrvandResultMessage(static_cast<int32_t>(result)), ResultCode(result), name ? " " : "",
                 name ? name : "");
}

int Report(const Error &error) {
    Say(error.message);
    // A result of 1 adds no driver line, and PrintExitCodes leaves the same value out of its
    // table.
    if (error.result != 1) {
        PrintDriverLine(error.result);
    }
    return ExitCodeFor(error);
}

int Usage(const std::string &text) {
    return Report(Error::Usage(text));
}

int Unsupported(const std::string &text) {
    return Report(Error::Unsupported(text));
}

void PrintExitCodes() {
    std::printf("%3d  success\n%3d  other failure\n%3d  usage\n%3d  output file cannot be written\n"
                "%3d  not offered by the scanner\n%3d  transport status\n%3d  interrupted\n",
                kExitOk, kExitFailure, kExitUsage, kExitOutput, kExitUnsupported, kExitTransportStatus,
                kExitCancelled);
// The result list expands this once per entry, so a code added there gets its row without a change
// here.
#define ORVAND_CLI_PRINT_EXIT_(name, value, message)                                                         \
    if ((value) != 1)                                                                                        \
        std::printf("%3d  %s (%d %s)\n", ExitCodeForResult(static_cast<uint16_t>(value)), message, value,    \
                    #name);
    ORVAND_RESULT_CODES(ORVAND_CLI_PRINT_EXIT_)
#undef ORVAND_CLI_PRINT_EXIT_
}

void PrintVersion() {
    std::printf("orvand-scan %s\n", ORVAND_VERSION);
}

} // namespace orvand::cli
