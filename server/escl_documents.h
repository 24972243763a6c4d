// The eSCL documents: ScannerCapabilities and ScannerStatus written from the
// server's records, ScanSettings read into a job request (libxml2, by
// namespace URI and local name).
#pragma once

#include "escl_model.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvand::serve {

inline constexpr const char *kScanNs = "http://schemas.hp.com/imaging/escl/2011/05/03";
inline constexpr const char *kPwgNs = "http://www.pwg.org/schemas/2010/12/sm";

// The longest value of a ScanSettings element read (the longest eSCL word,
// "escl:ThreeHundredthsOfInches", is 28 bytes); a longer one is refused, and
// no refusal repeats more of a client's text than this.
inline constexpr size_t kMaxValue = 64;

// baseUrl: "http://host:port" as the client reached the server (for AdminURI
// and IconURI).
std::string CapabilitiesXml(const ScannerOffer &offer, const std::string &baseUrl);

enum class JobState : uint8_t { Pending, Processing, Completed, Canceled, Aborted };

// A job state as ScannerStatus names it, its usual reason, and the word on
// the console and the page.
struct JobStateText {
    const char *name, *reason, *word;
};
const JobStateText &TextOf(JobState state);

// A UUID's text from 128 bits (the version nibble and variant set as given).
std::string UuidText(uint64_t high, uint64_t low, unsigned version);

// The scanner's UUID as this server serves it: a hash of the host's name, the
// unit's identity and the port, the same on every start, so that two units
// (or two servers of one unit on one host) are two scanners to clients.
std::string ServiceUuid(const std::string &hostName, const std::string &identity, uint16_t port);

struct JobInfo {
    std::string uri; // /eSCL/ScanJobs/<uuid>
    std::string uuid;
    uint32_t ageSeconds = 0;
    uint32_t imagesCompleted = 0;
    uint32_t imagesToTransfer = 0;
    JobState state = JobState::Pending;
    const char *reason = nullptr; // the state's usual reason when null
};

// The reason of a job nobody collected in time.
inline constexpr const char *kTimedOutReason = "JobCanceledByTimeout";

enum class ScannerState : uint8_t { Idle, Processing, Stopped };

// With `adf`, the feeder's state too (always loaded: a film holder's frames).
std::string StatusXml(ScannerState state, const std::vector<JobInfo> &jobs, bool adf = false);
std::string ScanImageInfoXml(const JobInfo &job, uint32_t width, uint32_t height, uint32_t bytesPerLine);

enum class SettingsVerdict : uint8_t {
    Ok,
    Malformed,   // not a ScanSettings document, or a value that is not a number: 400
    Unsupported, // a valid request this scanner cannot do: 409
};

// Reads a ScanSettings body into `job`, filling what is missing from the
// offer's defaults (the whole platen, the default mode and resolution, PNG
// where offered). Malformed: a document type declaration, an entity
// reference, bytes that are not UTF-8, or a value longer than kMaxValue or
// holding elements. Then it checks the job against the offer: the source is
// the platen, the mode and the resolution are offered, X and Y resolution
// agree, the region lies on the platen and is at least the minimum size.
// `why` says what was refused.
SettingsVerdict ParseScanSettings(std::string_view body, const ScannerOffer &offer, JobRequest &job,
                                  std::string &why);

} // namespace orvand::serve
