// Exit codes of orvand-scan. Every result code of the driver has its own exit
// code, generated from the driver's one table of result codes.
#pragma once

#include "orvand/orvand.h"

#include <cstdint>

namespace orvand::cli {

namespace exit_code_values {
enum : int {
    kExitOk = 0,
    kExitFailure = 1,         // anything not listed below
    kExitUsage = 2,           // bad command line
    kExitOutput = 3,          // the output file cannot be written
    kExitUnsupported = 4,     // the scanner does not offer what was asked
    kExitTransportStatus = 5, // a transport status passed through by the driver
    kExitResultBase = 10,     // 10 + position of the result code in the driver's table
    kExitCancelled = 130,     // interrupted (Ctrl-C); the scan was cancelled
};
} // namespace exit_code_values
using namespace exit_code_values;

// The position of each result code in the driver's table.
enum ResultIndex : int {
#define ORVAND_CLI_RESULT_INDEX_(name, value, message) kResultIndex_##name,
    ORVAND_RESULT_CODES(ORVAND_CLI_RESULT_INDEX_)
#undef ORVAND_CLI_RESULT_INDEX_
        kResultCount
};

// The exit code for a result (its low 16 bits read as signed).
inline int ExitCodeForResult(uint32_t result) {
    const auto code = static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
#define ORVAND_CLI_RESULT_EXIT_(name, value, message)                                                        \
    if (code == (value))                                                                                     \
        return code == 1 ? static_cast<int>(kExitOk)                                                         \
                         : static_cast<int>(kExitResultBase) + static_cast<int>(kResultIndex_##name);
    ORVAND_RESULT_CODES(ORVAND_CLI_RESULT_EXIT_)
#undef ORVAND_CLI_RESULT_EXIT_
    return code > 1 ? kExitTransportStatus : kExitFailure;
}

// The symbolic name of a result code, or 0.
inline const char *ResultName(uint32_t result) {
    const auto code = static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
#define ORVAND_CLI_RESULT_NAME_(name, value, message)                                                        \
    if (code == (value))                                                                                     \
        return #name;
    ORVAND_RESULT_CODES(ORVAND_CLI_RESULT_NAME_)
#undef ORVAND_CLI_RESULT_NAME_
    return nullptr;
}

} // namespace orvand::cli
