/*
 * Turns a driver result or an Error into what a front end shows or returns: text, an exit code or
 * a neutral Status. Choices rest on the signed low 16 bits that ResultCode takes from a result, so
 * its high half does not affect them. ExitCodeFor and StatusFor go by the error's kind and pass on
 * to the result-based versions where the driver's result decides. ConnectionMessage also serves
 * Error::Driver, which keeps its caller's text when the answer is empty. No state is kept between
 * calls.
 */
#include "frontend/errors.h"

namespace orvand::frontend {
namespace {

// The position of each result code in the driver's table: its exit code is
// kExitResultBase + this.
enum ResultIndex : int {
// Expands once per table entry in table order, so an enumerator's value is the number of entries
// before it. Inserting or moving an entry shifts the exit codes of those behind it.
#define ORVAND_FRONTEND_RESULT_INDEX_(name, value, message) kResultIndex_##name,
    ORVAND_RESULT_CODES(ORVAND_FRONTEND_RESULT_INDEX_)
#undef ORVAND_FRONTEND_RESULT_INDEX_
        kResultCount
};

} // namespace

// The table becomes one comparison per entry, and a match returns the entry's identifier as a
// string literal, so the pointer stays valid for the whole run and is not to be freed.
const char *ResultName(uint32_t result) {
    const int16_t code = ResultCode(result);
#define ORVAND_FRONTEND_RESULT_NAME_(name, value, message)                                                   \
    if (code == (value))                                                                                     \
        return #name;
    ORVAND_RESULT_CODES(ORVAND_FRONTEND_RESULT_NAME_)
#undef ORVAND_FRONTEND_RESULT_NAME_
    return nullptr;
}

std::string DriverText(uint32_t result) {
    const char *name = ResultName(result);
    // ResultName gives null for a code outside the table, and a std::string must not be built from
    // null, hence the test; the text then ends with the number.
    return std::string(OrvandResultMessage(static_cast<int32_t>(result))) + ", " +
           std::to_string(ResultCode(result)) + (name ? std::string(" ") + name : std::string());
}

std::string ConnectionMessage(uint32_t result, const std::string &device) {
    const std::string it = device.empty() ? std::string("the scanner") : device;
    switch (ResultCode(result)) {
    case ORVAND_RESULT_DEVICE_IN_USE:
        return it + " is in use by another program (orvand-serve during a job, a SANE front end or another "
                    "orvand-scan); try again when it has finished";
    case ORVAND_RESULT_ACCESS_DENIED:
        return "permission denied on " +
               (device.empty() ? std::string("the scanner's device node") : device) +
               ": the members of the group " + std::string(kScannerGroup) +
               " and the user logged in at the console have access through the udev rule " + kUdevRule +
               "; join the group (sudo adduser $USER " + kScannerGroup +
               ") and log in again, or replug the scanner after installing the package";
    case ORVAND_RESULT_NO_SUCH_DEVICE:
        return (device.empty() ? std::string("the scanner's node") : device) +
               " is no SCSI generic node of a connected device; orvand-scan -L lists the scanners there are";
    case ORVAND_RESULT_DEVICE_DISCONNECTED:
        return it + " was disconnected; check its cable and power, then scan again";
    case ORVAND_RESULT_COMMAND_TIMEOUT:
        return it + " did not answer within the command's time and the scan was ended; switch it off and on, "
                    "then scan again";
    case ORVAND_RESULT_TRANSFER_TOO_LARGE:
        return "the host adapter of " + it +
               " moves less in one command than a line of this scan, or one of its tables, holds; choose a "
               "lower resolution or a narrower area";
    // Adding a case above replaces the caller's own text in each Error::Driver with that code.
    default:
        return std::string();
    }
}

// The third table entry has index 2 and so gives 10 + 2 = 12. Codes outside the table give
// kExitTransportStatus when above 1, else kExitFailure. An entry with index 120 would reach 130
// and share its exit code with kExitCancelled.
int ExitCodeForResult(uint32_t result) {
    const int16_t code = ResultCode(result);
#define ORVAND_FRONTEND_RESULT_EXIT_(name, value, message)                                                   \
    if (code == (value))                                                                                     \
        return code == 1 ? static_cast<int>(kExitOk)                                                         \
                         : static_cast<int>(kExitResultBase) + static_cast<int>(kResultIndex_##name);
    ORVAND_RESULT_CODES(ORVAND_FRONTEND_RESULT_EXIT_)
#undef ORVAND_FRONTEND_RESULT_EXIT_
    return code > 1 ? kExitTransportStatus : kExitFailure;
}

int ExitCodeFor(const Error &error) {
    switch (error.kind) {
    case ErrorKind::None:
        return kExitOk;
    case ErrorKind::Usage:
        return kExitUsage;
    case ErrorKind::Unsupported:
        return kExitUnsupported;
    case ErrorKind::Driver:
        return ExitCodeForResult(error.result);
    case ErrorKind::Output:
        return kExitOutput;
    case ErrorKind::Cancelled:
        return kExitCancelled;
    case ErrorKind::NoFrame:
        // Result 1 means that the frame list simply ended. Passed on as a driver result it would
        // count as success, so it is answered here.
        return error.result == 1 ? kExitUnsupported : ExitCodeForResult(error.result);
    case ErrorKind::System:
        break;
    }
    return kExitFailure;
}

// Many results share one status, so the exact code is lost here; DriverText still has it. Results
// without a case, such as a disconnected device or a timeout, end as IoError.
Status StatusForResult(uint32_t result) {
    switch (ResultCode(result)) {
    case 1:
        return Status::Good;
    case ORVAND_RESULT_MEDIUM_NOT_PRESENT:
        return Status::NoDocuments;
    case ORVAND_RESULT_MEDIA_LOAD_EJECT_FAILED:
        return Status::Jammed;
    case ORVAND_RESULT_OUT_OF_MEMORY:
    case ORVAND_RESULT_SYSTEM_RESOURCE_FAILURE:
        return Status::NoMemory;
    case ORVAND_RESULT_INVALID_COMMAND:
    case ORVAND_RESULT_INVALID_WINDOW_COMBINATION:
    case ORVAND_RESULT_INVALID_PARAMETER_FIELD:
    case ORVAND_RESULT_PARAMETER_LIST_LENGTH_ERROR:
    case ORVAND_RESULT_PARAMETER_VALUE_INVALID:
    case ORVAND_RESULT_COLOUR_NOT_OFFERED:
    case ORVAND_RESULT_UNSUPPORTED_DEPTH:
    case ORVAND_RESULT_MULTI_SAMPLE_UNSUPPORTED:
        return Status::Invalid;
    case 3: // the transport's busy status
    case ORVAND_RESULT_DEVICE_IN_USE:
        return Status::DeviceBusy;
    case ORVAND_RESULT_ACCESS_DENIED:
        return Status::AccessDenied;
    default:
        return Status::IoError;
    }
}

Status StatusFor(const Error &error) {
    switch (error.kind) {
    case ErrorKind::None:
        return Status::Good;
    case ErrorKind::Usage:
    case ErrorKind::Unsupported:
        return Status::Invalid;
    case ErrorKind::Driver:
        return StatusForResult(error.result);
    case ErrorKind::Cancelled:
        return Status::Cancelled;
    case ErrorKind::NoFrame:
        // The stored result plays no part here, unlike in ExitCodeFor, where it can decide the
        // exit code.
        return Status::NoDocuments;
    case ErrorKind::Output:
    case ErrorKind::System:
        break;
    }
    return Status::IoError;
}

} // namespace orvand::frontend
