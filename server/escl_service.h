// The eSCL resources and the scan page as requests and replies, apart from
// any HTTP library: the job state machine (one job at a time, expiry, cancel),
// the routing of the few paths served, and the limits on what a request may
// carry. The HTTP layer (http_server.h) feeds it and sends what it answers.
#pragma once

#include "escl_documents.h"
#include "scan_source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvand::serve {

inline constexpr size_t kMaxBody = 16 * 1024;         // a ScanSettings document is well under 2 KiB
inline constexpr std::chrono::seconds kJobExpiry{60}; // a job nobody collects is cancelled after this
inline constexpr std::chrono::seconds kRetryAfter{1}; // what a busy scanner tells a client to wait
inline constexpr size_t kJobsKept = 8;                // finished jobs listed in ScannerStatus

struct Request {
    std::string method; // as sent ("GET", "POST", ...)
    std::string path;   // without the query
    std::string host;   // the Host header, for absolute URIs ("" when absent)
    std::string body;
};

class DocumentStream;

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Set for a document scanned while it is sent: the HTTP layer pulls it
    // and closes it when the connection ends (early close = cancel).
    std::shared_ptr<DocumentStream> stream;
    std::string Header(const std::string &name) const;
};

class Service;

// A page sent as it is scanned. Pull() and Close() come from the thread that
// sends it; Abort() from any thread.
class DocumentStream {
  public:
    DocumentStream(Service &service, std::string jobId, std::unique_ptr<PageScan> scan);
    ~DocumentStream();
    DocumentStream(const DocumentStream &) = delete;
    DocumentStream &operator=(const DocumentStream &) = delete;
    enum class Step : uint8_t { More, End, Error };
    // Appends the next bytes to `out`: More (bytes added), End (complete, no
    // bytes added), Error (the scan failed or was cancelled).
    Step Pull(std::string &out);
    // The sender is done with the stream: unless the page was complete, the
    // scan is cancelled and the job marked so.
    void Close();
    void Abort() { abort_.store(true); }

  private:
    Service &service_;
    std::string jobId_;
    std::unique_ptr<PageScan> scan_;
    std::atomic<bool> abort_{false};
    bool finished_ = false;
    bool closed_ = false;
    uint64_t bytes_ = 0;
};

// Files of the scan page, served as they are.
struct PageFile {
    const char *path;
    const char *contentType;
    std::string_view data;
};

class Service {
  public:
    using Clock = std::chrono::steady_clock;
    Service(ScanSource &source, std::vector<PageFile> page,
            std::function<Clock::time_point()> now = Clock::now,
            std::function<void(const std::string &)> log = {});
    ~Service();

    Reply Handle(const Request &request);
    // Stops every scan in progress (shutting down).
    void AbortAll();
    bool Busy();

  private:
    friend class DocumentStream;
    struct Job {
        std::string id;
        JobRequest request;
        JobState state = JobState::Pending;
        Clock::time_point created;
        uint32_t images = 0;
        uint32_t width = 0, height = 0, bytesPerLine = 0;
        uint32_t linesDone = 0;
        bool othersWaiting = false; // a 503 was given while this job held the scanner (said once)
        bool cancelled = false;     // a DELETE came while the page was starting
        std::weak_ptr<DocumentStream> stream;
    };

    Reply Capabilities(const Request &r);
    Reply Status();
    Reply ProgressJson();
    Reply CreateJob(const Request &r);
    Reply NextDocument(const std::string &id);
    Reply ImageInfo(const std::string &id);
    Reply CancelJob(const std::string &id);
    Job *Find(const std::string &id);
    Job *Active();
    void Expire();
    void Finished(const std::string &id, JobState state, uint64_t bytes, const std::string &error);
    void Progress(const std::string &id, uint32_t lines);
    std::string NewJobId();
    void Log(const std::string &text);

    ScanSource &source_;
    std::vector<PageFile> page_;
    std::function<Clock::time_point()> now_;
    std::function<void(const std::string &)> log_;
    std::mutex mutex_;
    std::deque<Job> jobs_; // newest last; at most one Pending or Processing
    uint64_t counter_ = 0;
    std::string capabilitiesCache_;
};

} // namespace orvand::serve
