// Routing, limits and the job state machine. Every path is matched whole; a
// job is addressed as /eSCL/ScanJobs/<id> with <id> one this server made.
#include "escl_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace orvand::serve {

namespace {

// Turns each parsed request into a reply and keeps the short list of scan jobs behind those
// replies. Handle picks a handler by path and method; CreateJob adds a Pending job, NextDocument
// moves it to Processing and hands out a DocumentStream, and that stream reports back through
// Progress and Finished while its sender pulls. The list is shared between threads and guarded by
// mutex_, which is not recursive: Find, Active and Expire expect it held, while Busy, AbortAll,
// Progress and Finished take it themselves. Pages are scanned with the mutex free.
constexpr std::string_view kRoot = "/eSCL/";
constexpr std::string_view kJobs = "/eSCL/ScanJobs";

// Without text the reply has neither body nor Content-Type, which is how the bare 200 and 201
// answers are made.
Reply Plain(int status, std::string text = {}) {
    Reply r;
    r.status = status;
    if (!text.empty()) {
        r.body = std::move(text) + "\n";
        r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    }
    return r;
}

Reply Xml(std::string body) {
    Reply r;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "text/xml");
    return r;
}

// HTTP requires a 405 to list the methods that do work, so each caller passes those of its own
// path.
Reply NotAllowed(const char *allow) {
    Reply r = Plain(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
}

Reply BusyReply() {
    Reply r = Plain(503, "the scanner is busy with another job");
    r.headers.emplace_back("Retry-After", std::to_string(kRetryAfter.count()));
    return r;
}

bool IsGet(const Request &r) {
    return r.method == "GET" || r.method == "HEAD";
}

// A Host header fit to put into a URI: host name or address and port only,
// an IPv6 address with its zone ("[fe80::1%25eth0]") as a URI writes it.
bool SafeHost(const std::string &host) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    const bool bracketed = host.front() == '[';
    return std::all_of(host.begin(), host.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':' || c == '[' || c == ']' || (c == '%' && bracketed);
    });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

// The name or address of a Host header's value ("[::1]:8090" -> "::1",
// "Scanner.local.:8090" -> "scanner.local"): lower case, without the port,
// the brackets, an IPv6 zone or a final dot. Empty when it is not of that form.
std::string HostName(std::string_view host) {
    std::string_view name = host;
    if (!name.empty() && name.front() == '[') {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) {
            return {};
        }
        const std::string_view after = name.substr(close + 1);
        if (!after.empty() && after.front() != ':') {
            return {};
        }
        name = name.substr(1, close - 1);
        const size_t zone = name.find('%');
        if (zone != std::string_view::npos) {
            name = name.substr(0, zone);
        }
    } else {
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            name = name.substr(0, colon);
        }
    }
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    return Lower(name);
}

// A name as the user or the system gives it: a bare IPv6 address is taken
// whole, anything else as a Host value.
std::string NameOf(const std::string &name) {
    const bool bareIpv6 = std::count(name.begin(), name.end(), ':') > 1 && name.front() != '[';
    return HostName(bareIpv6 ? "[" + name + "]" : name);
}

// A Content-Type's media type: lower case, without parameters or white space.
std::string MediaType(std::string_view value) {
    value = value.substr(0, value.find(';'));
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return Lower(value.substr(first, value.find_last_not_of(" \t") - first + 1));
}

// Checks length and alphabet only, not where the dashes stand; whether the job exists is left to
// Find.
bool ValidJobId(std::string_view id) {
    return id.size() == 36 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
           });
}

} // namespace

int HostCheck::Verdict(const Request &r) const {
    if (!r.host.empty()) {
        const std::string name = HostName(r.host);
        const bool named = !name.empty() && (std::find(names.begin(), names.end(), name) != names.end() ||
                                             (!r.local.empty() && name == NameOf(r.local)));
        if (!named) {
            return 421;
        }
    }
    if (!r.origin.empty()) {
        const std::string origin = Lower(r.origin);
        const std::string host = Lower(r.host);
        if (host.empty() || (origin != "http://" + host && origin != "https://" + host)) {
            return 403;
        }
    }
    if (!r.fetchSite.empty() && r.fetchSite != "same-origin" && r.fetchSite != "none") {
        return 403;
    }
    return 0;
}

// The first match wins and the comparison is exact, so "content-type" does not find
// "Content-Type". A missing header and an empty one both give "".
std::string Reply::Header(const std::string &name) const {
    for (const auto &[k, v] : headers) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

// --- DocumentStream -----------------------------------------------------------

DocumentStream::DocumentStream(Service &service, std::string jobId, std::unique_ptr<PageScan> scan,
                               Spooling spooling)
    : service_(service), jobId_(std::move(jobId)), scan_(std::move(scan)), spooling_(spooling) {
    if (spooling_.thread) {
        try {
            producer_ = std::thread([this] {
                while (Produce()) {
                }
            });
        } catch (const std::system_error &) {
            spooling_.thread = false; // no thread to be had: the sender scans as it sends
        }
    }
}

DocumentStream::~DocumentStream() {
    Close();
    if (producer_.joinable()) {
        producer_.join();
    }
    if (file_ >= 0) {
        ::close(file_);
    }
}

// Appends a piece to the spool: to memory up to its share, then to the file
// (made at the first byte beyond).
bool DocumentStream::Store(const std::string &piece, std::string &error) {
    std::string_view rest(piece);
    if (memory_.size() < spooling_.memory) {
        const size_t n = std::min(rest.size(), spooling_.memory - memory_.size());
        memory_.append(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (!rest.empty() && file_ < 0) {
        const char *dir = std::getenv("TMPDIR");
        std::string path =
            std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/orvand-serve-XXXXXX";
        file_ = mkstemp(path.data());
        if (file_ < 0) {
            error = "cannot make a spool file in " + path.substr(0, path.rfind('/')) + ": " +
                    std::strerror(errno);
            return false;
        }
        unlink(path.c_str());
    }
    const uint64_t at = size_ + (piece.size() - rest.size()) - memory_.size();
    for (size_t done = 0; done < rest.size();) {
        const ssize_t n =
            pwrite(file_, rest.data() + done, rest.size() - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = std::string("cannot write the spool file: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool DocumentStream::Produce() {
    {
        std::unique_lock lock(mutex_);
        // A full spool holds the scan until the reader takes some.
        changed_.wait(lock, [&] { return size_ - read_ < spooling_.most || readerGone_ || abort_; });
        if (end_ != End::None) {
            return false;
        }
        if (readerGone_ || abort_) {
            const uint64_t bytes = size_;
            lock.unlock();
            scan_->Cancel();
            Ended(End::Cancelled, JobState::Canceled, bytes, {});
            return false;
        }
    }
    std::string piece;
    const bool more = scan_->Next(piece);
    service_.Progress(jobId_, scan_->LinesDone());
    std::string error;
    std::unique_lock lock(mutex_);
    const uint64_t before = size_;
    if (!piece.empty() && !Store(piece, error)) {
        lock.unlock();
        scan_->Cancel();
        Ended(End::Failed, JobState::Aborted, before, error);
        return false;
    }
    size_ += piece.size();
    if (more) {
        lock.unlock();
        changed_.notify_all();
        return true;
    }
    const uint64_t bytes = size_;
    lock.unlock();
    changed_.notify_all();
    if (scan_->Failed()) {
        Ended(End::Failed, JobState::Aborted, bytes, scan_->Error());
    } else {
        Ended(End::Complete, JobState::Completed, bytes, scan_->Note());
    }
    return false;
}

// The service hears of the page's end before the reader does, so that a
// client asking again once its page is in finds the job as it now is. Called
// without the stream's lock (the service's comes first).
void DocumentStream::Ended(End end, JobState state, uint64_t bytes, const std::string &note) {
    service_.Finished(jobId_, state, bytes, note);
    {
        std::lock_guard lock(mutex_);
        end_ = end;
    }
    changed_.notify_all();
}

DocumentStream::Step DocumentStream::Pull(std::string &out) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A cancelled job sends no more, even of a page already spooled; the
        // scan has ended (and the job says so) before the sender hears it.
        if (abort_ && end_ != End::None) {
            return Step::Error;
        }
        if (read_ < size_ && !abort_) {
            // At most 64 KiB a call, from memory or the file.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - read_, 64 * 1024));
            if (read_ < memory_.size()) {
                const size_t m = std::min(n, memory_.size() - static_cast<size_t>(read_));
                out.append(memory_, static_cast<size_t>(read_), m);
                read_ += m;
            } else {
                const size_t at = out.size();
                out.resize(at + n);
                const ssize_t got =
                    pread(file_, out.data() + at, n, static_cast<off_t>(read_ - memory_.size()));
                if (got <= 0) {
                    out.resize(at);
                    return Step::Error;
                }
                out.resize(at + static_cast<size_t>(got));
                read_ += static_cast<uint64_t>(got);
            }
            lock.unlock();
            changed_.notify_all();
            return Step::More;
        }
        if (end_ != End::None) {
            endSeen_ = end_ == End::Complete;
            return endSeen_ ? Step::End : Step::Error;
        }
        if (spooling_.thread) {
            changed_.wait(lock);
        } else {
            lock.unlock();
            Produce();
            lock.lock();
        }
    }
}

void DocumentStream::Close() {
    std::unique_lock lock(mutex_);
    if (end_ != End::None || readerGone_) {
        return;
    }
    readerGone_ = true;
    lock.unlock();
    changed_.notify_all();
    if (!spooling_.thread) {
        Produce();
    }
}

bool DocumentStream::Delivered() {
    std::lock_guard lock(mutex_);
    return endSeen_;
}

void DocumentStream::Abort() {
    {
        std::lock_guard lock(mutex_);
        abort_ = true;
    }
    changed_.notify_all();
}

// --- Service --------------------------------------------------------------------

Service::Service(ScanSource &source, std::vector<PageFile> page, std::function<Clock::time_point()> now,
                 std::function<void(const std::string &)> log)
    : source_(source), page_(std::move(page)), now_(std::move(now)), log_(std::move(log)) {}

void Service::AllowHosts(const std::vector<std::string> &names) {
    std::lock_guard lock(hostsMutex_);
    for (const std::string &n : names) {
        std::string name = n.empty() ? std::string() : NameOf(n);
        if (!name.empty() &&
            std::find(hosts_.names.begin(), hosts_.names.end(), name) == hosts_.names.end()) {
            hosts_.names.push_back(std::move(name));
        }
    }
}

Service::~Service() = default;

void Service::Log(const std::string &text) {
    // Calling an empty std::function throws, hence the test. Every call in this class is made with
    // mutex_ held, so the callback must not call back into the service.
    if (log_) {
        log_(text);
    }
}

std::string Service::NewJobId() {
    // 128 random bits from the kernel, written in a UUID's shape: a job's URI
    // is no guess from another's.
    uint8_t bits[16];
    size_t got = 0;
    while (got < sizeof bits) {
        const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            std::random_device random; // the kernel has no getrandom
            for (; got < sizeof bits; ++got) {
                bits[got] = static_cast<uint8_t>(random());
            }
        }
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (size_t i = 0; i < sizeof bits; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id.push_back('-');
        }
        id.push_back(kHex[bits[i] >> 4]);
        id.push_back(kHex[bits[i] & 0xF]);
    }
    return id;
}

// The pointer refers into jobs_ and is good only while the mutex stays held and the job is not
// dropped from the front.
Service::Job *Service::Find(const std::string &id) {
    for (Job &j : jobs_) {
        if (j.id == id) {
            return &j;
        }
    }
    return nullptr;
}

// The first match is the only one, because CreateJob refuses a new job while this returns one.
Service::Job *Service::Active() {
    for (Job &j : jobs_) {
        if (j.state == JobState::Pending || j.state == JobState::Processing) {
            return &j;
        }
    }
    return nullptr;
}

// A pending job whose page nobody asked for within the expiry is cancelled;
// a page being sent ends with its connection instead.
void Service::Expire() {
    const auto now = now_();
    for (Job &j : jobs_) {
        if (j.state == JobState::Pending && now - j.idleSince >= kJobExpiry) {
            j.state = JobState::Canceled;
            j.timedOut = true;
            Log("job " + j.id + ": expired, nobody collected it");
        }
    }
}

bool Service::Busy() {
    std::lock_guard lock(mutex_);
    Expire();
    return Active() != nullptr;
}

void Service::AbortAll() {
    // The streams are let go after the lock: the last owner's Close reports
    // to this service.
    std::vector<std::shared_ptr<DocumentStream>> streams;
    std::lock_guard lock(mutex_);
    for (Job &j : jobs_) {
        if (auto s = j.stream.lock()) {
            s->Abort();
            streams.push_back(std::move(s));
        }
        if (j.state == JobState::Pending) {
            j.state = JobState::Canceled;
        }
    }
}

void Service::Finished(const std::string &id, JobState state, uint64_t bytes, const std::string &error) {
    std::lock_guard lock(mutex_);
    Job *j = Find(id);
    if (j == nullptr) {
        return;
    }
    if (j->state == JobState::Processing) {
        // A DELETE that came while the page was being sent cancels it,
        // however far the scan had got.
        j->state = state == JobState::Completed && j->deleted ? JobState::Canceled : state;
        if (j->state == JobState::Completed) {
            ++j->images;
            // A feeder job waits for the NextDocument of its next page.
            if (j->request.source == InputSource::Feeder && j->images < source_.Offer().feederPages) {
                j->state = JobState::Pending;
                j->idleSince = now_();
            }
        }
    }
    const double seconds = std::chrono::duration<double>(now_() - j->created).count();
    char text[160];
    std::snprintf(text, sizeof text, ": %s, %llu bytes, %ux%u pixels, %.2f s", TextOf(state).word,
                  static_cast<unsigned long long>(bytes), j->width, j->height, seconds);
    Log("job " + id + text + (error.empty() ? "" : " (" + error + ")"));
}

void Service::Progress(const std::string &id, uint32_t lines) {
    std::lock_guard lock(mutex_);
    if (Job *j = Find(id)) {
        j->linesDone = lines;
    }
}

// Every answer forbids framing: no other site's page may show this server's
// (the scan page, a document) inside its own.
Reply Service::Handle(const Request &r) {
    Reply reply;
    int status = 0;
    {
        std::lock_guard lock(hostsMutex_);
        status = hosts_.Verdict(r);
    }
    if (status != 0) {
        reply = Plain(status, status == 421 ? "this server is not the host named"
                                            : "a request from another site's page");
    } else {
        reply = Route(r);
    }
    reply.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    reply.headers.emplace_back("X-Frame-Options", "DENY");
    return reply;
}

Reply Service::Route(const Request &r) {
    if (r.body.size() > kMaxBody) {
        return Plain(413, "request body too large");
    }
    const std::string &p = r.path;
    for (const PageFile &f : page_) {
        if (p == f.path) {
            if (!IsGet(r)) {
                return NotAllowed("GET, HEAD");
            }
            Reply reply;
            reply.body.assign(f.data);
            reply.headers.emplace_back("Content-Type", f.contentType);
            reply.headers.emplace_back("Cache-Control", "no-cache");
            return reply;
        }
    }
    if (p == "/status.json") {
        return IsGet(r) ? ProgressJson() : NotAllowed("GET, HEAD");
    }
    if (p.compare(0, kRoot.size(), kRoot) != 0) {
        return Plain(404, "not found");
    }
    if (p == "/eSCL/ScannerCapabilities") {
        return IsGet(r) ? Capabilities(r) : NotAllowed("GET, HEAD");
    }
    if (p == "/eSCL/ScannerStatus") {
        return IsGet(r) ? Status() : NotAllowed("GET, HEAD");
    }
    if (p == kJobs) {
        return r.method == "POST" ? CreateJob(r) : NotAllowed("POST");
    }
    if (p.size() <= kJobs.size() + 1 || p.compare(0, kJobs.size() + 1, std::string(kJobs) + "/") != 0) {
        return Plain(404, "not found");
    }
    std::string_view rest(p);
    rest.remove_prefix(kJobs.size() + 1);
    const size_t slash = rest.find('/');
    const std::string id(rest.substr(0, slash));
    if (!ValidJobId(id)) {
        return Plain(404, "no such job");
    }
    if (slash == std::string_view::npos) {
        return r.method == "DELETE" ? CancelJob(id) : NotAllowed("DELETE");
    }
    const std::string_view leaf = rest.substr(slash + 1);
    if (leaf == "NextDocument") {
        // GET only: asking for the page starts (and takes) it.
        return r.method == "GET" ? NextDocument(id) : NotAllowed("GET");
    }
    if (leaf == "ScanImageInfo") {
        return IsGet(r) ? ImageInfo(id) : NotAllowed("GET, HEAD");
    }
    return Plain(404, "not found");
}

Reply Service::Capabilities(const Request &r) {
    const std::string base = "http://" + (SafeHost(r.host) ? r.host : std::string("localhost"));
    return Xml(CapabilitiesXml(source_.Offer(), base));
}

Reply Service::Status() {
    std::lock_guard lock(mutex_);
    Expire();
    std::vector<JobInfo> infos;
    const auto now = now_();
    for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
        JobInfo info;
        info.uri = std::string(kJobs) + "/" + it->id;
        info.uuid = it->id;
        info.ageSeconds = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - it->created).count());
        info.imagesCompleted = it->images;
        info.imagesToTransfer = it->state == JobState::Pending || it->state == JobState::Processing ? 1 : 0;
        info.state = it->state;
        info.reason = it->timedOut ? kTimedOutReason : nullptr;
        infos.push_back(std::move(info));
    }
    const bool busy = Active() != nullptr || now < heldUntil_;
    return Xml(StatusXml(busy ? ScannerState::Processing : ScannerState::Idle, infos,
                         source_.Offer().feederPages != 0));
}

// The page's view of the newest job: its state and the lines delivered.
Reply Service::ProgressJson() {
    std::lock_guard lock(mutex_);
    Expire();
    Reply reply;
    reply.headers.emplace_back("Content-Type", "application/json");
    reply.headers.emplace_back("Cache-Control", "no-cache");
    if (jobs_.empty()) {
        reply.body = "{\"job\":null}\n";
        return reply;
    }
    const Job &j = jobs_.back();
    char text[200];
    std::snprintf(text, sizeof text, "{\"job\":\"%s\",\"state\":\"%s\",\"lines\":%u,\"linesDone\":%u}\n",
                  j.id.c_str(), TextOf(j.state).word, j.height, j.linesDone);
    reply.body = text;
    return reply;
}

Reply Service::CreateJob(const Request &r) {
    // A page of another site can post text/plain or a form without asking
    // first; ScanSettings comes only as XML.
    const std::string type = MediaType(r.contentType);
    if (type != "text/xml" && type != "application/xml") {
        return Plain(415, "ScanSettings is sent as text/xml");
    }
    JobRequest job;
    std::string why;
    switch (ParseScanSettings(r.body, source_.Offer(), job, why)) {
    case SettingsVerdict::Malformed:
        return Plain(400, why);
    case SettingsVerdict::Unsupported:
        return Plain(409, why);
    case SettingsVerdict::Ok:
        break;
    }
    if (!source_.Check(job, why)) {
        return Plain(409, why);
    }
    std::lock_guard lock(mutex_);
    Expire();
    if (Job *busy = Active()) {
        if (!busy->othersWaiting) {
            busy->othersWaiting = true;
            Log("job " + busy->id + ": another client is told to wait");
        }
        return BusyReply();
    }
    Job j;
    j.id = NewJobId();
    j.request = job;
    j.created = now_();
    j.idleSince = j.created;
    j.width = UnitsToPixels(job.region.width, job.resolution);
    j.height = UnitsToPixels(job.region.height, job.resolution);
    jobs_.push_back(j);
    while (jobs_.size() > kJobsKept) {
        jobs_.pop_front();
    }
    char text[200];
    std::snprintf(text, sizeof text, ": %s %u dpi, %ux%u pixels at (%u, %u)/300 in, %s",
                  ColorModeName(job.mode), job.resolution, j.width, j.height, job.region.x, job.region.y,
                  FormatMime(job.format));
    Log("job " + j.id + text);
    // A path: the client resolves it against the address it used (an IPv6
    // link-local one keeps its zone).
    Reply reply = Plain(201);
    reply.headers.emplace_back("Location", std::string(kJobs) + "/" + j.id);
    return reply;
}

Reply Service::NextDocument(const std::string &id) {
    std::unique_lock lock(mutex_);
    Expire();
    Job *j = Find(id);
    if (j == nullptr || (j->state != JobState::Pending && j->state != JobState::Processing)) {
        return Plain(404, "no further pages");
    }
    if (j->state == JobState::Processing) {
        return BusyReply();
    }
    // Starting the scan may take the scanner a while: the job is marked
    // first, so that the lock is not held through it.
    j->state = JobState::Processing;
    JobRequest request = j->request;
    if (request.source == InputSource::Feeder) {
        request.page = j->images + 1;
    }
    lock.unlock();
    std::string why;
    std::unique_ptr<PageScan> scan = source_.Start(request, why);
    lock.lock();
    j = Find(id);
    // A DELETE while the page was starting cancels it: the scan started (or
    // interrupted) is ended and no image is sent.
    if (j != nullptr && j->cancelled) {
        if (scan != nullptr) {
            scan->Cancel();
        }
        j->state = JobState::Canceled;
        Log("job " + id + ": cancelled while starting");
        return Plain(404, "the job was cancelled");
    }
    if (scan == nullptr && j != nullptr && source_.Held()) {
        // Another program scans: the job waits, the client is told to retry
        // and the scanner shows busy meanwhile.
        j->state = JobState::Pending;
        heldUntil_ = now_() + kHeldShown;
        if (!j->othersWaiting) {
            j->othersWaiting = true;
            Log("job " + id + ": the scanner is in use by another program; the client is told to wait");
        }
        return BusyReply();
    }
    if (scan == nullptr && j != nullptr && source_.NoPage()) {
        // The feeder is empty (the film holds no picture there): the job
        // ends with the pages it gave.
        j->state = j->images > 0 ? JobState::Completed : JobState::Aborted;
        Log("job " + id + ": no page " + std::to_string(request.page) + " in the feeder (" + why + ")");
        return Plain(404, "no further pages");
    }
    if (scan == nullptr || j == nullptr) {
        if (j != nullptr) {
            j->state = JobState::Aborted;
        }
        Log("job " + id + ": failed to start (" + why + ")");
        return Plain(500, "the scan failed: " + why);
    }
    j->width = scan->Width();
    j->height = scan->Height();
    j->bytesPerLine = scan->BytesPerLine();
    Reply reply;
    reply.headers.emplace_back("Content-Type", FormatMime(request.format));
    reply.stream = std::make_shared<DocumentStream>(*this, id, std::move(scan), spooling_);
    j->stream = reply.stream;
    return reply;
}

Reply Service::ImageInfo(const std::string &id) {
    std::lock_guard lock(mutex_);
    Job *j = Find(id);
    if (j == nullptr) {
        return Plain(404, "no such job");
    }
    JobInfo info;
    info.uri = std::string(kJobs) + "/" + j->id;
    info.uuid = j->id;
    info.state = j->state;
    return Xml(ScanImageInfoXml(info, j->width, j->height, j->bytesPerLine));
}

Reply Service::CancelJob(const std::string &id) {
    std::shared_ptr<DocumentStream> stream; // let go after the lock, as in AbortAll
    std::lock_guard lock(mutex_);
    Job *j = Find(id);
    if (j == nullptr) {
        return Plain(404, "no such job");
    }
    // A page being sent stays the scanner's job until its sender has ended
    // the scan (DocumentStream::Close marks it cancelled).
    if ((stream = j->stream.lock())) {
        // A page scanned but not all sent is not delivered: the job is
        // cancelled, the rest of the page not sent.
        if (j->state == JobState::Completed && !stream->Delivered()) {
            j->state = JobState::Canceled;
        }
        j->deleted = true;
        stream->Abort();
    } else if (j->state == JobState::Pending) {
        j->state = JobState::Canceled;
    } else if (j->state == JobState::Processing && !j->cancelled) {
        // The page is starting on the thread of its NextDocument, which ends
        // the job when the start returns; the start is interrupted now.
        j->cancelled = true;
        source_.CancelStart();
    }
    if (j->state == JobState::Pending || j->state == JobState::Processing || j->state == JobState::Canceled) {
        Log("job " + id + ": cancelled by the client");
    }
    return Plain(200);
}

} // namespace orvand::serve
