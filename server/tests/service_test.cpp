// The job service: routing and limits, one job at a time, expiry, cancel by
// DELETE and by a sender that stops, failures, against the stand-in source
// and a clock the tests move.
#include "escl_service.h"
#include "fake_source.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvand::serve {
namespace {

using test::FakeDocument;

const std::string kSettings =
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
    "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>300</pwg:Width><pwg:Height>40</"
    "pwg:Height>"
    "</pwg:ScanRegion></pwg:ScanRegions><scan:XResolution>75</scan:XResolution></scan:ScanSettings>";

class ServiceTest : public ::testing::Test {
  protected:
    ServiceTest()
        : source(log), service(
                           source, {{"/", "text/html", "<html>page</html>"}}, [this] { return now; },
                           [this](const std::string &line) { lines.push_back(line); }) {}

    Reply Call(const std::string &method, const std::string &path, const std::string &body = {},
               const std::string &host = "127.0.0.1:8090") {
        return service.Handle(Request{method, path, host, body});
    }
    // Creates a job and returns its path.
    std::string NewJob() {
        const Reply r = Call("POST", "/eSCL/ScanJobs", kSettings);
        EXPECT_EQ(r.status, 201);
        const std::string location = r.Header("Location");
        const std::string prefix = "http://127.0.0.1:8090";
        EXPECT_EQ(location.compare(0, prefix.size(), prefix), 0) << location;
        return location.substr(prefix.size());
    }
    // Pulls a stream to its end; the bytes, and whether it ended well.
    static std::pair<std::string, bool> Drain(DocumentStream &s) {
        std::string all;
        for (;;) {
            switch (s.Pull(all)) {
            case DocumentStream::Step::More:
                continue;
            case DocumentStream::Step::End:
                return {all, true};
            case DocumentStream::Step::Error:
                return {all, false};
            }
        }
    }
    JobRequest Expected() {
        JobRequest job;
        job.resolution = 75;
        job.region = {0, 0, 300, 40};
        return job;
    }
    std::string StatusBody() { return Call("GET", "/eSCL/ScannerStatus").body; }

    test::FakeLog log;
    test::FakeSource source;
    Service::Clock::time_point now{};
    std::vector<std::string> lines;
    Service service;
};

TEST_F(ServiceTest, RoutesAndRefusals) {
    const std::string job = NewJob();
    struct Case {
        const char *method;
        std::string path;
        int status;
        const char *allow;
    } const cases[] = {
        {"GET", "/", 200, ""},
        {"HEAD", "/", 200, ""},
        {"POST", "/", 405, "GET, HEAD"},
        {"GET", "/eSCL/ScannerCapabilities", 200, ""},
        {"PUT", "/eSCL/ScannerCapabilities", 405, "GET, HEAD"},
        {"GET", "/eSCL/ScannerStatus", 200, ""},
        {"DELETE", "/eSCL/ScannerStatus", 405, "GET, HEAD"},
        {"GET", "/eSCL/ScanJobs", 405, "POST"},
        {"GET", "/status.json", 200, ""},
        {"GET", job, 405, "DELETE"},
        {"POST", job + "/NextDocument", 405, "GET"},
        {"HEAD", job + "/NextDocument", 405, "GET"},
        {"GET", job + "/ScanImageInfo", 200, ""},
        {"GET", job + "/Other", 404, ""},
        {"GET", "/eSCL/ScanJobs/", 404, ""},
        {"GET", "/eSCL/ScanJobs/../../etc/passwd", 404, ""},
        {"GET", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000/NextDocument", 404, ""},
        {"DELETE", "/eSCL/ScanJobs/00000000-0000-4000-8000-000000000000", 404, ""},
        {"GET", "/eSCL/", 404, ""},
        {"GET", "/eSCL", 404, ""},
        {"GET", "/index.html", 404, ""},
        {"GET", "/../etc/passwd", 404, ""},
        {"GET", "//eSCL/ScannerStatus", 404, ""},
        {"GET", "/eSCL/ScannerStatus/", 404, ""},
        {"GET", "", 404, ""},
        {"BREW", "/eSCL/ScannerStatus", 405, "GET, HEAD"},
    };
    for (const Case &c : cases) {
        const Reply r = Call(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.path;
        EXPECT_EQ(r.stream, nullptr) << c.method << " " << c.path;
    }
    EXPECT_EQ(Call("GET", "/").body, "<html>page</html>");
    EXPECT_EQ(log.started, 0) << "nothing was scanned";
}

TEST_F(ServiceTest, BodiesAndSettingsThatAreRefused) {
    struct Case {
        std::string body;
        int status;
    } const cases[] = {
        {std::string(kMaxBody + 1, ' '), 413},
        {"", 400},
        {"<x/>", 400},
        {kSettings.substr(0, kSettings.size() - 5), 400},
        {"<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\">"
         "<scan:XResolution>123</scan:XResolution></scan:ScanSettings>",
         409},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", c.body).status, c.status) << c.body.substr(0, 60);
    }
    source.refuseCheck = true;
    const Reply r = Call("POST", "/eSCL/ScanJobs", kSettings);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "the scanner refuses\n");
    EXPECT_EQ(log.started, 0);
    EXPECT_NE(StatusBody().find("<pwg:State>Idle</pwg:State>"), std::string::npos);
}

// A body of exactly the limit is read; one byte more is refused. XML allows
// white space after the document's element, so the settings can be padded.
TEST_F(ServiceTest, ABodyOfExactlyTheLimitIsTaken) {
    const std::string padded = kSettings + std::string(kMaxBody - kSettings.size(), ' ');
    ASSERT_EQ(padded.size(), kMaxBody);
    const Reply r = Call("POST", "/eSCL/ScanJobs", padded);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(Call("DELETE", r.Header("Location").substr(21)).status, 200);
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", padded + " ").status, 413);
}

// The status lists the last kJobsKept jobs, newest last; older ones are
// forgotten.
TEST_F(ServiceTest, TheStatusKeepsTheLastJobs) {
    std::vector<std::string> jobs;
    for (size_t i = 0; i < kJobsKept + 3; ++i) {
        jobs.push_back(NewJob());
        ASSERT_EQ(Call("DELETE", jobs.back()).status, 200);
    }
    const std::string status = StatusBody();
    size_t listed = 0;
    for (size_t at = status.find("<scan:JobInfo>"); at != std::string::npos;
         at = status.find("<scan:JobInfo>", at + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, kJobsKept);
    for (size_t i = 0; i < jobs.size(); ++i) {
        const bool kept = i >= jobs.size() - kJobsKept;
        EXPECT_EQ(status.find(jobs[i]) != std::string::npos, kept) << "job " << i;
        EXPECT_EQ(Call("DELETE", jobs[i]).status, kept ? 200 : 404) << "job " << i;
    }
}

TEST_F(ServiceTest, LocationIsAbsoluteOnlyForAPlainHost) {
    const Reply plain = Call("POST", "/eSCL/ScanJobs", kSettings, "[::1]:8090");
    EXPECT_EQ(plain.Header("Location").rfind("http://[::1]:8090/eSCL/ScanJobs/", 0), 0u);
    EXPECT_EQ(Call("DELETE", plain.Header("Location").substr(17)).status, 200);
    const Reply hostile = Call("POST", "/eSCL/ScanJobs", kSettings, "evil\r\nSet-Cookie: x");
    EXPECT_EQ(hostile.Header("Location").rfind("/eSCL/ScanJobs/", 0), 0u);
    EXPECT_EQ(Call("DELETE", hostile.Header("Location")).status, 200);
    const Reply none = Call("POST", "/eSCL/ScanJobs", kSettings, "");
    EXPECT_EQ(none.Header("Location").rfind("/eSCL/ScanJobs/", 0), 0u);
    EXPECT_NE(Call("GET", "/eSCL/ScannerCapabilities", "", "evil<host>").body.find("http://localhost/"),
              std::string::npos);
}

TEST_F(ServiceTest, AJobDeliversItsPageOnceThenNoMore) {
    const std::string job = NewJob();
    EXPECT_NE(StatusBody().find("<pwg:JobState>Pending</pwg:JobState>"), std::string::npos);
    const Reply r = Call("GET", job + "/NextDocument");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    ASSERT_NE(r.stream, nullptr);
    EXPECT_NE(StatusBody().find("<pwg:State>Processing</pwg:State>"), std::string::npos);
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 503) << "the page is being sent";
    const auto [bytes, ok] = Drain(*r.stream);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, FakeDocument(Expected(), source.lineBytes));
    EXPECT_EQ(log.last.resolution, 75u);
    EXPECT_EQ(log.last.region.height, 40u);
    r.stream->Close();
    EXPECT_EQ(log.cancelled, 0);
    const std::string status = StatusBody();
    EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos);
    EXPECT_NE(status.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos);
    EXPECT_NE(status.find("<pwg:ImagesCompleted>1</pwg:ImagesCompleted>"), std::string::npos);
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
    EXPECT_NE(Call("GET", job + "/ScanImageInfo").body.find("<scan:ActualHeight>10</scan:ActualHeight>"),
              std::string::npos);
    EXPECT_EQ(Call("DELETE", job).status, 200);
    EXPECT_EQ(log.started, 1);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": RGB24 75 dpi, 75x10 pixels at (0, 0)/300 in, image/png"), std::string::npos);
    EXPECT_NE(lines[1].find(": completed, 160 bytes, 75x10 pixels"), std::string::npos) << lines[1];
}

TEST_F(ServiceTest, OneJobAtATimeUntilItExpires) {
    const std::string first = NewJob();
    const Reply busy = Call("POST", "/eSCL/ScanJobs", kSettings);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    now += kJobExpiry - std::chrono::seconds(1);
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", kSettings).status, 503);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string &l) { return l.find("another client is told to wait") != l.npos; }),
              1)
        << "said once per job";
    now += std::chrono::seconds(1);
    EXPECT_TRUE(!service.Busy());
    EXPECT_NE(StatusBody().find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
    EXPECT_EQ(Call("GET", first + "/NextDocument").status, 404);
    const std::string second = NewJob();
    const Reply r = Call("GET", second + "/NextDocument");
    ASSERT_NE(r.stream, nullptr);
    now += kJobExpiry * 2;
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", kSettings).status, 503) << "a page being sent does not expire";
    EXPECT_TRUE(Drain(*r.stream).second);
    EXPECT_EQ(log.started, 1);
}

TEST_F(ServiceTest, ASenderThatStopsCancelsTheScanAndTheNextJobWorks) {
    const std::string job = NewJob();
    const Reply r = Call("GET", job + "/NextDocument");
    std::string some;
    ASSERT_EQ(r.stream->Pull(some), DocumentStream::Step::More);
    r.stream->Close();
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_NE(StatusBody().find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
    const Reply next = Call("GET", NewJob() + "/NextDocument");
    EXPECT_EQ(Drain(*next.stream).first, FakeDocument(Expected(), source.lineBytes));
    EXPECT_EQ(log.completed, 1);
}

TEST_F(ServiceTest, DeleteCancelsAPendingJobOrThePageBeingSent) {
    const std::string pending = NewJob();
    EXPECT_EQ(Call("DELETE", pending).status, 200);
    EXPECT_EQ(Call("GET", pending + "/NextDocument").status, 404);
    const std::string sending = NewJob();
    const Reply r = Call("GET", sending + "/NextDocument");
    std::string some;
    ASSERT_EQ(r.stream->Pull(some), DocumentStream::Step::More);
    EXPECT_EQ(Call("DELETE", sending).status, 200);
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", kSettings).status, 503) << "busy until the sender stops";
    EXPECT_EQ(r.stream->Pull(some), DocumentStream::Step::Error);
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(Call("GET", sending + "/NextDocument").status, 404);
    NewJob();
}

// A DELETE while the page starts (the scanner calibrating, no byte sent yet)
// cancels it for real: the start is interrupted, NextDocument ends without an
// image, the job is Canceled (never Completed) and the next job works.
TEST_F(ServiceTest, DeleteWhileThePageStartsCancelsIt) {
    for (const bool startFails : {false, true}) {
        SCOPED_TRACE(startFails ? "the interrupted start fails" : "the start returns its page");
        const std::string job = NewJob();
        int deleteStatus = 0;
        source.duringStart = [&] { deleteStatus = Call("DELETE", job).status; };
        source.failStart = startFails;
        const int interruptsBefore = source.startsCancelled;
        const int cancelledBefore = log.cancelled;
        const Reply r = Call("GET", job + "/NextDocument");
        source.duringStart = nullptr;
        source.failStart = false;
        EXPECT_EQ(deleteStatus, 200);
        EXPECT_EQ(source.startsCancelled, interruptsBefore + 1) << "the start was interrupted";
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.stream, nullptr) << "no image";
        EXPECT_EQ(log.cancelled, cancelledBefore + (startFails ? 0 : 1)) << "the page started is ended";
        EXPECT_EQ(log.completed, 0);
        const std::string status = StatusBody();
        EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
        EXPECT_EQ(status.find("<pwg:JobState>Completed"), std::string::npos) << status;
        EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
        EXPECT_NE(lines.back().find("cancelled while starting"), std::string::npos) << lines.back();
    }
    EXPECT_TRUE(Drain(*Call("GET", NewJob() + "/NextDocument").stream).second);
}

TEST_F(ServiceTest, AFailedScanEndsTheJobAndTheNextWorks) {
    source.failAfterLines = 3;
    const std::string job = NewJob();
    const Reply r = Call("GET", job + "/NextDocument");
    const auto [bytes, ok] = Drain(*r.stream);
    EXPECT_FALSE(ok);
    EXPECT_EQ(bytes.size(), 3u * source.lineBytes);
    EXPECT_NE(StatusBody().find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos);
    EXPECT_NE(lines.back().find("failed"), std::string::npos);
    source.failAfterLines = -1;
    source.failStart = true;
    const std::string second = NewJob();
    EXPECT_EQ(Call("GET", second + "/NextDocument").status, 500);
    EXPECT_EQ(Call("GET", second + "/NextDocument").status, 404);
    source.failStart = false;
    EXPECT_TRUE(Drain(*Call("GET", NewJob() + "/NextDocument").stream).second);
}

TEST_F(ServiceTest, AbortAllStopsThePageBeingSent) {
    const Reply r = Call("GET", NewJob() + "/NextDocument");
    service.AbortAll();
    std::string some;
    EXPECT_EQ(r.stream->Pull(some), DocumentStream::Step::Error);
    EXPECT_EQ(log.cancelled, 1);
}

TEST_F(ServiceTest, ProgressForThePage) {
    EXPECT_EQ(Call("GET", "/status.json").body, "{\"job\":null}\n");
    const std::string job = NewJob();
    const Reply r = Call("GET", job + "/NextDocument");
    std::string some;
    r.stream->Pull(some);
    r.stream->Pull(some);
    const std::string id = job.substr(job.rfind('/') + 1);
    EXPECT_EQ(Call("GET", "/status.json").body,
              "{\"job\":\"" + id + "\",\"state\":\"scanning\",\"lines\":10,\"linesDone\":2}\n");
}

} // namespace
} // namespace orvand::serve
