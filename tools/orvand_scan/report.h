// How orvand-scan tells what went wrong: the user's terms first, the driver's
// code and message on a second line, and an exit code for each outcome.
#pragma once

#include "frontend/errors.h"

#include <string>

namespace orvand::cli {

// The tool speaks the core's vocabulary: Error, the exit codes, the result names.
using namespace orvand::frontend;

// "orvand-scan: TEXT" on standard error.
void Say(const std::string &text);
// The driver's words for a result: "orvand-scan:   (driver: MESSAGE, CODE NAME)".
void PrintDriverLine(uint32_t result);
// Prints an error (with the driver's line when a driver result is behind it)
// and returns its exit code.
int Report(const Error &error);
// Shorthands for refusals found by the tool itself.
int Usage(const std::string &text);
int Unsupported(const std::string &text);

// --exit-codes and -V.
void PrintExitCodes();
void PrintVersion();

} // namespace orvand::cli
