// The seam between the eSCL service and whatever scans: the service asks for
// the offer, checks a job and starts it; a started page hands over its encoded
// document piece by piece. The implementation over the scanning session is
// core_source.h; tests and the fuzzer bring stand-ins.
#pragma once

#include "escl_model.h"

#include <memory>
#include <string>
#include <vector>

namespace orvand::serve {

// One page being scanned and encoded. Used from one thread at a time.
class PageScan {
  public:
    virtual ~PageScan() = default;
    // Appends the next bytes of the encoded document to `out` (at least one
    // byte unless the document is complete). Returns false once the document
    // is complete or the scan failed; Failed() tells which.
    virtual bool Next(std::string &out) = 0;
    virtual bool Failed() const = 0;
    virtual std::string Error() const = 0;
    // Ends the scan before its last line (the driver ends the frame).
    virtual void Cancel() = 0;
    // The image as delivered, and the lines delivered so far.
    virtual uint32_t Width() const = 0;
    virtual uint32_t Height() const = 0;
    virtual uint32_t BytesPerLine() const = 0;
    virtual uint32_t LinesDone() const = 0;
    // Anything worth a word on the job's console line ("" for nothing).
    virtual std::string Note() const { return {}; }
};

class ScanSource {
  public:
    virtual ~ScanSource() = default;
    virtual const ScannerOffer &Offer() const = 0;
    // Narrows the document formats offered (orvand-serve --formats).
    virtual void SetFormats(std::vector<DocumentFormat> formats) = 0;
    // Sets the UUID the offer gives (orvand-serve: ServiceUuid).
    virtual void SetUuid(std::string uuid) = 0;
    // Whether the scanner can do the job (checked when it is created);
    // `why` says what it refuses.
    virtual bool Check(const JobRequest &job, std::string &why) = 0;
    // Starts scanning the page; null with `why` when the scanner fails. The
    // scanner is opened for the page and closed when it ends.
    virtual std::unique_ptr<PageScan> Start(const JobRequest &job, std::string &why) = 0;
    // Whether the last Start failed because another program holds the
    // scanner (the job can be retried).
    virtual bool Held() const { return false; }
    // Whether the last Start failed because the feeder has no such page
    // (the film holds no picture at that frame).
    virtual bool NoPage() const { return false; }
    // Interrupts a Start running on another thread (a client's DELETE while
    // the scanner calibrates): that Start returns early, null or with a page
    // its caller cancels. Thread-safe; a call while no Start runs is forgotten
    // when the next one begins.
    virtual void CancelStart() {}
};

} // namespace orvand::serve
