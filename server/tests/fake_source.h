// A scan source for the service's tests and fuzzer: the 8.5 x 11.7 inch
// platen of the simulated flatbed, and a "document" of a known byte pattern
// handed over in pieces of a line each.
#pragma once

#include "scan_source.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace orvand::serve::test {

// What the source was asked to do; the HTTP tests wait on it across threads.
struct FakeLog {
    int started = 0;
    int cancelled = 0;
    int completed = 0;
    JobRequest last;
    std::mutex mutex;
    std::condition_variable changed;
    void Note(int FakeLog::*counter) {
        std::lock_guard lock(mutex);
        ++(this->*counter);
        changed.notify_all();
    }
    // Waits until the counter reaches `count` (false if it does not within a minute).
    bool WaitFor(int FakeLog::*counter, int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return this->*counter >= count; });
    }
};

class FakeSource : public ScanSource {
  public:
    explicit FakeSource(FakeLog &log);
    const ScannerOffer &Offer() const override { return offer_; }
    void SetFormats(std::vector<DocumentFormat> formats) override { offer_.formats = std::move(formats); }
    void SetUuid(std::string uuid) override { offer_.uuid = std::move(uuid); }
    bool Check(const JobRequest &job, std::string &why) override;
    std::unique_ptr<PageScan> Start(const JobRequest &job, std::string &why) override;
    bool Held() const override { return held; }
    bool NoPage() const override { return noPage_; }
    void OfferFeeder(uint32_t pages) { offer_.feederPages = pages; }

    void CancelStart() override { ++startsCancelled; }

    // Runs inside Start, before it answers (a client's request while the page starts).
    std::function<void()> duringStart;
    int startsCancelled = 0;  // CancelStart calls
    bool refuseCheck = false; // Check says no
    bool failStart = false;   // Start fails
    bool held = false;        // Start finds the scanner held by another program
    uint32_t pagesLoaded = 0; // feeder pages present (Start of a later page finds none)
    int failAfterLines = -1;  // the scan fails after this many lines
    uint32_t lineBytes = 16;  // bytes of a line of the fake document

  private:
    FakeLog &log_;
    ScannerOffer offer_;
    bool noPage_ = false;
};

// The whole fake document of a job: the byte of line y, column x is y * 7 + x.
std::string FakeDocument(const JobRequest &job, uint32_t lineBytes);

} // namespace orvand::serve::test
