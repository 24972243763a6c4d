// The eSCL resources and the scan page as requests and replies, apart from
// any HTTP library: the job state machine (one job at a time, expiry, cancel),
// the routing of the few paths served, and the limits on what a request may
// carry. The HTTP layer (http_server.h) feeds it and sends what it answers.
#pragma once

#include "escl_documents.h"
#include "scan_source.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvand::serve {

inline constexpr size_t kMaxBody = 16 * 1024; // a ScanSettings document is well under 2 KiB
inline constexpr std::chrono::seconds kJobExpiry{
    15}; // a page nobody asks for: the job is cancelled after this
inline constexpr std::chrono::seconds kRetryAfter{1}; // what a busy scanner tells a client to wait
inline constexpr size_t kJobsKept = 8;                // finished jobs listed in ScannerStatus
inline constexpr std::chrono::seconds kHeldShown{5};  // Processing shown after the scanner was found held

struct Request {
    std::string method; // as sent ("GET", "POST", ...)
    std::string path;   // without the query
    std::string host;   // the Host header ("" when absent)
    std::string body;
    std::string contentType; // the Content-Type header ("" when absent)
    std::string origin;      // the Origin header ("" when absent)
    std::string fetchSite;   // the Sec-Fetch-Site header ("" when absent)
    std::string local;       // the address the connection was accepted on, as text ("" unknown)
};

// Whether a request may be answered at all, before its path is looked at.
// Host must name this server: a name in `names` (compared without case and a
// final dot), the address the connection was accepted on, or a request from
// a client that sends no Host. Origin, when sent, must be this server as the
// client reached it; Sec-Fetch-Site, when sent, same-origin or none. A page of
// another site (a cross-site request, or one whose name was rebound to this
// server's address) is refused: 421 for the Host, 403 for the rest.
struct HostCheck {
    std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
    int Verdict(const Request &r) const; // 0 to answer, else the status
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

// Where a page waits for its client: the first `memory` bytes in memory, the
// rest in an unlinked temporary file, `most` bytes unread at most (the scan
// waits beyond). With `thread`, a thread of its own scans the page into the
// spool as fast as the scanner goes, so that the scanner is free as soon as
// the page is scanned however slowly the client reads; without it (tests,
// the fuzzer) the reader's Pull scans the next piece when it needs one.
struct Spooling {
    bool thread = true;
    size_t memory = 4u << 20;
    uint64_t most = uint64_t{1} << 30;
};

// A page sent as it is scanned. Pull() and Close() come from the thread that
// sends it; Abort() from any thread.
class DocumentStream {
  public:
    DocumentStream(Service &service, std::string jobId, std::unique_ptr<PageScan> scan, Spooling spooling);
    ~DocumentStream();
    DocumentStream(const DocumentStream &) = delete;
    DocumentStream &operator=(const DocumentStream &) = delete;
    enum class Step : uint8_t { More, End, Error };
    // Appends the next bytes to `out`: More (bytes added), End (complete, no
    // bytes added), Error (the scan failed or was cancelled).
    Step Pull(std::string &out);
    // The sender is done with the stream: unless the page was scanned whole,
    // the scan is cancelled and the job marked so.
    void Close();
    // Cancels the scan (DELETE, shutting down); the reader then gets Error.
    void Abort();
    // Whether the sender was told the page is complete (every byte taken).
    bool Delivered();

  private:
    enum class End : uint8_t { None, Complete, Failed, Cancelled };
    // Scans one piece into the spool; false once the page has ended.
    bool Produce();
    bool Store(const std::string &piece, std::string &error);
    void Ended(End end, JobState state, uint64_t bytes, const std::string &note);

    Service &service_;
    std::string jobId_;
    std::unique_ptr<PageScan> scan_;
    Spooling spooling_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string memory_; // the spool's first bytes
    int file_ = -1;      // the rest, from offset memory_.size() on
    uint64_t size_ = 0;  // bytes spooled
    uint64_t read_ = 0;  // bytes handed to the sender
    End end_ = End::None;
    bool readerGone_ = false;
    bool endSeen_ = false; // Pull has said End
    bool abort_ = false;
    std::thread producer_;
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
    // How pages are spooled (before the first NextDocument).
    void SetSpooling(Spooling spooling) { spooling_ = spooling; }
    // The names Host may give (those of HostCheck's default, plus these).
    void AllowHosts(const std::vector<std::string> &names);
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
        Clock::time_point idleSince; // created, or the last page's end: the expiry counts from it
        uint32_t images = 0;
        uint32_t width = 0, height = 0, bytesPerLine = 0;
        uint32_t linesDone = 0;
        bool othersWaiting = false; // a 503 was given while this job held the scanner (said once)
        bool timedOut = false;      // cancelled because nobody asked for its page
        bool cancelled = false;     // a DELETE came while the page was starting
        bool deleted = false;       // a DELETE came while the page was being sent
        std::weak_ptr<DocumentStream> stream;
    };

    Reply Route(const Request &r);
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
    std::deque<Job> jobs_;  // newest last; at most one Pending or Processing
    std::mutex hostsMutex_; // AllowHosts may come from another thread (Avahi's)
    HostCheck hosts_;
    Spooling spooling_;
    Clock::time_point heldUntil_{}; // ScannerStatus says Processing until then
    std::string capabilitiesCache_;
};

} // namespace orvand::serve
