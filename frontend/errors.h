// What went wrong, once for every front end: a refusal or failure in the
// user's terms, the driver's result behind it, and how each front end reports
// it (orvand-scan's exit code, a SANE status, an HTTP status of the network
// server through Status).
#pragma once

#include "orvand/orvand.h"

#include <cstdint>
#include <string>
#include <utility>

namespace orvand::frontend {

// The low 16 bits of a block's result, signed: 1 success, negative errors,
// other positive values transport statuses passed through.
inline int16_t ResultCode(uint32_t result) {
    return static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
}

// The symbolic name of a result code ("MEDIUM_NOT_PRESENT"), or null for a
// code the driver's table does not hold.
const char *ResultName(uint32_t result);

// The driver's own words for a result: "message, CODE NAME", e.g.
// "the medium is not present, -6 MEDIUM_NOT_PRESENT". For a second line under
// the user's message.
std::string DriverText(uint32_t result);

// The connection's own failures (the scanner in use, permission denied on its
// node, no such node, disconnected, a command that did not end in time, a
// transfer larger than the host adapter moves) in the user's terms, with what
// to do, for `device` ("/dev/sg3"; empty: "the scanner"); empty for any other
// result.
std::string ConnectionMessage(uint32_t result, const std::string &device);

// The group whose members the udev rule of the packages gives access to the
// scanner's node, and the rule's file.
inline constexpr const char *kScannerGroup = "scanner";
inline constexpr const char *kUdevRule = "/usr/lib/udev/rules.d/60-orvand.rules";

// What kind of outcome an error is; decides the exit code and status.
enum class ErrorKind {
    None,        // success
    Usage,       // the request itself is malformed (bad value, empty area)
    Unsupported, // the scanner does not offer what was asked
    Driver,      // a driver call failed; `result` holds its result
    Output,      // the image could not be written (writers, sinks, files)
    Cancelled,   // the scan was cancelled on request
    NoFrame,     // the film lacks a frame asked for (result: the driver's, or 1 when it ended the list)
    System,      // the system refused something (open of a device node)
};

// One error. `message` says in the user's terms what went wrong and, for a
// refusal, what the scanner offers instead ("--resolution 5000: this scanner
// scans at 10 to 4800 dpi"). It has no prefix and no trailing newline.
struct Error {
    ErrorKind kind = ErrorKind::None;
    std::string message;
    uint32_t result = 1; // the driver's result (ErrorKind::Driver), else 1

    explicit operator bool() const { return kind != ErrorKind::None; }
    static Error Usage(std::string text) { return {ErrorKind::Usage, std::move(text), 1}; }
    static Error Unsupported(std::string text) { return {ErrorKind::Unsupported, std::move(text), 1}; }
    // A driver call failed with `result`; a failure of the connection gets
    // its own words (ConnectionMessage) in place of `text`.
    static Error Driver(std::string text, uint32_t result) {
        std::string connection = ConnectionMessage(result, std::string());
        return {ErrorKind::Driver, connection.empty() ? std::move(text) : std::move(connection), result};
    }
    // The same for the scanner at `device`, named in the message.
    static Error Driver(std::string text, uint32_t result, const std::string &device) {
        std::string connection = ConnectionMessage(result, device);
        return {ErrorKind::Driver, connection.empty() ? std::move(text) : std::move(connection), result};
    }
    static Error Output(std::string text) { return {ErrorKind::Output, std::move(text), 1}; }
};

// orvand-scan's exit codes. Every driver result has one of its own:
// kExitResultBase + its position in the driver's table.
enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,         // anything not listed below
    kExitUsage = 2,           // bad command line or request
    kExitOutput = 3,          // the output cannot be written
    kExitUnsupported = 4,     // the scanner does not offer what was asked
    kExitTransportStatus = 5, // a transport status passed through by the driver
    kExitResultBase = 10,     // 10 + position of the result code in the driver's table
    kExitCancelled = 130,     // interrupted (Ctrl-C); the scan was cancelled
};

// The exit code of a driver result (kExitOk for success).
int ExitCodeForResult(uint32_t result);
// The exit code of an error: by kind, and by result for ErrorKind::Driver.
int ExitCodeFor(const Error &error);

// A front-end-neutral status, one per SANE status a scan can end with; the
// network server maps the same values to HTTP answers.
enum class Status {
    Good,         // SANE_STATUS_UNSUPPORTED
    Cancelled,    // SANE_STATUS_CANCELLED
    DeviceBusy,   // SANE_STATUS_DEVICE_BUSY (the transport's busy status, the scanner in use)
    Invalid,      // SANE_STATUS_INVAL (refused values, parameter errors)
    EndOfFile,    // SANE_STATUS_EOF
    Jammed,       // SANE_STATUS_JAMMED (media load or eject failed)
    NoDocuments,  // SANE_STATUS_NO_DOCS (no medium, a frame the film lacks)
    IoError,      // SANE_STATUS_IO_ERROR (any other driver failure)
    AccessDenied, // SANE_STATUS_ACCESS_DENIED (permission denied on the scanner's node)
    NoMemory,     // SANE_STATUS_NO_MEM
};
Status StatusForResult(uint32_t result);
Status StatusFor(const Error &error);

} // namespace orvand::frontend
