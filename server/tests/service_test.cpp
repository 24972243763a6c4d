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

// The settings most tests post. Offsets and sizes are in 1/300 inch, so at 75 dpi the region gives
// 300 * 75 / 300 = 75 pixels by 40 * 75 / 300 = 10 lines; the sizes, heights and log lines checked
// below follow from these two numbers. It names no input source, which the service takes as the
// platen. The feeder tests cut it at its closing tag, so that tag must stay spelled as it is.
const std::string kSettings =
    "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
    "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
    "<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>300</pwg:Width><pwg:Height>40</"
    "pwg:Height>"
    "</pwg:ScanRegion></pwg:ScanRegions><scan:XResolution>75</scan:XResolution></scan:ScanSettings>";

class ServiceTest : public ::testing::Test {
  protected:
    // The service is given a clock that reads the member now each time it is called, so a test
    // moves time by adding to now and never sleeps. The lines it logs are collected in order,
    // which lets tests check lines.back() and count repeats.
    ServiceTest()
        : source(log), service(
                           source, {{"/", "text/html", "<html>page</html>"}}, [this] { return now; },
                           [this](const std::string &line) { lines.push_back(line); }) {
        // The second value is the number of bytes kept in memory, here 4 MiB. The usual page of 10
        // lines of 16 bytes is 160 bytes and stays far below it, so the file is used just where a
        // test sets a smaller value.
        service.SetSpooling(Spooling{false, 4u << 20, uint64_t{1} << 30});
    }

    // The default host is a loopback name, which passes the Host check without AllowHosts, and the
    // content type is one that ScanJobs accepts. Origin, fetchSite and local keep their defaults;
    // a test that needs them has to build its Request itself.
    Reply Call(const std::string &method, const std::string &path, const std::string &body = {},
               const std::string &host = "127.0.0.1:8090") {
        Request r;
        r.method = method;
        r.path = path;
        r.host = host;
        r.body = body;
        r.contentType = "text/xml";
        return service.Handle(r);
    }
    // Creates a job and returns its path.
    std::string NewJob() {
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
        // can't stand in a function that returns a string. After a failure the caller therefore
        // goes on with whatever Location held.
        const Reply r = Call("POST", "/eSCL/ScanJobs", kSettings);
        EXPECT_EQ(r.status, 201);
        std::string location = r.Header("Location");
        EXPECT_EQ(location.rfind("/eSCL/ScanJobs/", 0), 0u) << location;
        return location;
    }
    // Pulls a stream to its end; the bytes, and whether it ended well.
    static std::pair<std::string, bool> Drain(DocumentStream &s) {
        // The string is never cleared between pulls, so the result is the whole page just because
        // Pull appends to it. On an error the bytes that came before it are returned too, which
        // lets a test check how far the scan got. The continue belongs to the for loop, not to the
        // switch.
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
    // The request that kSettings should be parsed into; FakeDocument works out the expected bytes
    // from it. Change the region or resolution in one place and the other must follow.
    JobRequest Expected() {
        JobRequest job;
        job.resolution = 75;
        job.region = {0, 0, 300, 40};
        return job;
    }
    std::string StatusBody() { return Call("GET", "/eSCL/ScannerStatus").body; }

    // The order matters: members are built from top to bottom and destroyed in reverse. The source
    // takes the log, and the service takes the source and callbacks that use now and lines, so the
    // service must come last and be gone before them.
    test::FakeLog log;
    test::FakeSource source;
    Service::Clock::time_point now{};
    std::vector<std::string> lines;
    Service service;
};

TEST_F(ServiceTest, RoutesAndRefusals) {
    // A real job is needed so that the paths below it are told apart from unknown ones. It stays
    // pending through the whole table, since the clock stands still and no row is a valid GET of
    // NextDocument or a DELETE of this job.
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
    // A known path with a wrong method gives 405 and lists the methods that work; an unknown path
    // gives 404 and no Allow, which reads as an empty string. Paths match exactly: a doubled or a
    // trailing slash is a 404. An unknown method such as BREW is treated like any other wrong one.
    for (const Case &c : cases) {
        const Reply r = Call(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.Header("Allow"), c.allow) << c.method << " " << c.path;
        EXPECT_EQ(r.stream, nullptr) << c.method << " " << c.path;
    }
    EXPECT_EQ(Call("GET", "/").body, "<html>page</html>");
    EXPECT_EQ(log.started, 0) << "nothing was scanned";
}

// The statuses tell the reasons apart: 413 for a body over the limit, 400 for one that is not a
// readable settings document, 409 for settings that can be read but not scanned. The fourth body
// loses its last five characters and so ends inside its closing tag.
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
    // These settings give 201 elsewhere, so this 409 comes from the source's own check, and its
    // message reaches the client as the body.
    source.refuseCheck = true;
    const Reply r = Call("POST", "/eSCL/ScanJobs", kSettings);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "the scanner refuses\n");
    EXPECT_EQ(log.started, 0);
    // A waiting job would show as Processing, so Idle proves that none of the refused requests
    // left a job behind.
    EXPECT_NE(StatusBody().find("<pwg:State>Idle</pwg:State>"), std::string::npos);
    EXPECT_EQ(StatusBody().find("AdfState"), std::string::npos) << "a platen only";
}

// A body of exactly the limit is read; one byte more is refused. XML allows
// white space after the document's element, so the settings can be padded.
TEST_F(ServiceTest, ABodyOfExactlyTheLimitIsTaken) {
    // The limit has to be larger than the settings, or this unsigned subtraction would wrap to a
    // huge count.
    const std::string padded = kSettings + std::string(kMaxBody - kSettings.size(), ' ');
    ASSERT_EQ(padded.size(), kMaxBody);
    const Reply r = Call("POST", "/eSCL/ScanJobs", padded);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(Call("DELETE", r.Header("Location")).status, 200);
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", padded + " ").status, 413);
}

// The status lists the last kJobsKept jobs, newest last; older ones are
// forgotten.
TEST_F(ServiceTest, TheStatusKeepsTheLastJobs) {
    // Three more jobs than are kept, each cancelled at once because a second job is refused while
    // one is waiting. The cancelled ones still count as jobs to list.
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
        // With kJobsKept + 3 jobs made, the difference is 3: jobs 0 to 2 are forgotten and the
        // rest are listed. A DELETE of a job that has already ended still answers 200 as long as
        // it is remembered, and 404 after that.
        const bool kept = i >= jobs.size() - kJobsKept;
        EXPECT_EQ(status.find(jobs[i]) != std::string::npos, kept) << "job " << i;
        EXPECT_EQ(Call("DELETE", jobs[i]).status, kept ? 200 : 404) << "job " << i;
    }
}

TEST_F(ServiceTest, LocationIsAPathAndLinksNeedAPlainHost) {
    // Loopback in IPv6 form, a missing Host, and localhost in capitals with a final dot all pass
    // by default. The link-local address does not until AllowHosts names it, so it gets 421.
    for (const char *host : {"[::1]:8090", "", "LOCALHOST.:8090", "[fe80::1%25eth0]:8090"}) {
        const Reply r = Call("POST", "/eSCL/ScanJobs", kSettings, host);
        EXPECT_EQ(r.status, std::string(host).find("fe80") != std::string::npos ? 421 : 201) << host;
        if (r.status == 201) {
            EXPECT_EQ(r.Header("Location").rfind("/eSCL/ScanJobs/", 0), 0u) << host;
            // "/eSCL/ScanJobs/" is 15 characters and the id 36, so the length leaves no room for a
            // scheme or host: the Location is the same kind of path whatever Host the client sent.
            EXPECT_EQ(r.Header("Location").size(), 15u + 36u) << host;
            // Frees the service for the next host; with this job still waiting the next POST would
            // get 503 instead of 201.
            EXPECT_EQ(Call("DELETE", r.Header("Location")).status, 200) << host;
        }
    }
    service.AllowHosts({"fe80::1"});
    EXPECT_EQ(Call("GET", "/eSCL/ScannerStatus", "", "[fe80::1%25eth0]:8090").status, 200)
        << "the zone is no part of the name";
    EXPECT_NE(Call("GET", "/eSCL/ScannerCapabilities", "", "[fe80::1%25eth0]:8090")
                  .body.find("<scan:AdminURI>http://[fe80::1%25eth0]:8090/</scan:AdminURI>"),
              std::string::npos)
        << "a link-local client's links keep the zone";
    service.AllowHosts({"scanner.local%41"}); // passes the Host check, not fit for a link
    // The name is allowed, so the request is answered, but its links fall back to plain localhost
    // without the port instead of repeating the Host.
    EXPECT_NE(
        Call("GET", "/eSCL/ScannerCapabilities", "", "scanner.local%41:8090").body.find("http://localhost/"),
        std::string::npos)
        << "no % outside brackets";
    EXPECT_NE(
        Call("GET", "/eSCL/ScannerCapabilities", "", "[::1]:8090").body.find("http://[::1]:8090/icon.png"),
        std::string::npos);
    EXPECT_NE(Call("GET", "/eSCL/ScannerCapabilities", "", "").body.find("http://localhost/icon.png"),
              std::string::npos);
}

// DNS rebinding (another site's name resolved to this server) and cross-site
// requests from a page the user has open.
TEST_F(ServiceTest, PagesOfOtherSitesAreRefusedAndNothingIsScanned) {
    // The entries cover how a list is read: case is ignored, an IPv6 address is given without
    // brackets, and a port in an entry is dropped, so "printer.lan:8090" admits "printer.lan". The
    // empty entry must not admit the Host ":8090", whose name is empty.
    service.AllowHosts({"Scanner.local", "192.0.2.7", "2001:db8::7", "", "printer.lan:8090"});
    struct Case {
        // The field local holds the address the client connected to. It admits a Host that is that
        // same address, but never a name: "evil.example" stays refused with local set. A bad Host
        // gives 421, and a good Host with a foreign origin or fetch site gives 403.
        const char *name;
        std::string host, origin, fetchSite, local;
        int status;
    } const cases[] = {
        {"loopback", "127.0.0.1:8090", "", "", "", 201},
        {"localhost without a port", "localhost", "", "", "", 201},
        {"no Host at all (not a browser)", "", "", "", "", 201},
        {"the mDNS name, any case, a final dot", "scanner.LOCAL.:8090", "", "", "", 201},
        {"a listed address", "192.0.2.7:8090", "", "", "", 201},
        {"a listed IPv6 address", "[2001:DB8::7]:8090", "", "", "", 201},
        {"a name the user gave with a port", "printer.lan", "", "", "", 201},
        {"the address connected to", "198.51.100.3:8090", "", "", "198.51.100.3", 201},
        {"the IPv6 address connected to", "[2001:db8::9]", "", "", "2001:db8::9", 201},
        {"a rebound name", "evil.example:8090", "", "", "", 421},
        {"a rebound name on the address connected to", "evil.example", "", "", "198.51.100.3", 421},
        {"another address", "198.51.100.4:8090", "", "", "198.51.100.3", 421},
        {"a name that ends like a listed one", "xscanner.local", "", "", "", 421},
        {"a header made to split", "evil\r\nSet-Cookie: x", "", "", "", 421},
        {"an unclosed bracket", "[::1", "", "", "", 421},
        {"text after the bracket", "[::1]x", "", "", "", 421},
        {"an empty name", ":8090", "", "", "", 421},
        {"the page itself", "127.0.0.1:8090", "http://127.0.0.1:8090", "same-origin", "", 201},
        {"the page over HTTPS", "127.0.0.1:8090", "https://127.0.0.1:8090", "", "", 201},
        {"the page typed in the address bar", "127.0.0.1:8090", "", "none", "", 201},
        {"another site's page", "127.0.0.1:8090", "http://evil.example", "", "", 403},
        {"another port", "127.0.0.1:8090", "http://127.0.0.1:8091", "", "", 403},
        {"an opaque origin", "127.0.0.1:8090", "null", "", "", 403},
        {"an origin without a Host", "", "http://127.0.0.1:8090", "", "", 403},
        {"cross-site", "127.0.0.1:8090", "", "cross-site", "", 403},
        {"same-site is another origin", "127.0.0.1:8090", "", "same-site", "", 403},
    };
    // The requests are built by hand because Call can't set origin, fetchSite or local.
    for (const Case &c : cases) {
        Request r;
        r.method = "POST";
        r.path = "/eSCL/ScanJobs";
        r.host = c.host;
        r.body = kSettings;
        r.contentType = "text/xml";
        r.origin = c.origin;
        r.fetchSite = c.fetchSite;
        r.local = c.local;
        const Reply reply = service.Handle(r);
        EXPECT_EQ(reply.status, c.status) << c.name;
        // Checked before looking at the status, so the framing headers have to be on refusals as
        // well as on successes, and no reply may open itself to other origins.
        EXPECT_EQ(reply.Header("Content-Security-Policy"), "frame-ancestors 'none'") << c.name;
        EXPECT_EQ(reply.Header("X-Frame-Options"), "DENY") << c.name;
        EXPECT_EQ(reply.Header("Access-Control-Allow-Origin"), "") << c.name;
        // Goes through Call, with its loopback host, so the job is removed whatever Host and
        // origin the case used. Left waiting, it would turn the next 201 into 503.
        if (reply.status == 201) {
            EXPECT_EQ(Call("DELETE", reply.Header("Location")).status, 200) << c.name;
        }
        // The same Host and origin fields again, now for the page: reading is guarded by the same
        // rules as scanning, so just the success code differs, 200 in place of 201.
        r.method = "GET";
        r.path = "/";
        EXPECT_EQ(service.Handle(r).status, c.status == 201 ? 200 : c.status) << c.name << " (the page)";
    }
    EXPECT_EQ(log.started, 0);
}

// The media type is compared whole, without regard to case, surrounding blanks or parameters, so
// "text/xmlx" does not pass as a longer "text/xml". The plain text and two form types matter most:
// a browser lets a page of another site post them without asking the server first.
TEST_F(ServiceTest, ScanSettingsComeOnlyAsXml) {
    struct Case {
        const char *type;
        int status;
    } const cases[] = {
        {"text/xml", 201},
        {"application/xml", 201},
        {"Text/XML; charset=utf-8", 201},
        {" text/xml ;charset=\"utf-8\"", 201},
        {"text/plain", 415},
        {"application/x-www-form-urlencoded", 415},
        {"multipart/form-data; boundary=x", 415},
        {"", 415},
        {"text/xmlx", 415},
        {"text/xml-external-parsed-entity", 415},
    };
    for (const Case &c : cases) {
        Request r;
        r.method = "POST";
        r.path = "/eSCL/ScanJobs";
        r.host = "127.0.0.1:8090";
        r.body = kSettings;
        r.contentType = c.type;
        const Reply reply = service.Handle(r);
        EXPECT_EQ(reply.status, c.status) << c.type;
        if (reply.status == 201) {
            EXPECT_EQ(Call("DELETE", reply.Header("Location")).status, 200);
        }
    }
    EXPECT_EQ(log.started, 0);
}

TEST_F(ServiceTest, JobIdsAreRandom) {
    std::vector<std::string> ids;
    for (int i = 0; i < 16; ++i) {
        const std::string job = NewJob();
        ids.push_back(job.substr(job.rfind('/') + 1));
        EXPECT_EQ(Call("DELETE", job).status, 200);
    }
    // Collects the distinct characters that the 16 ids show at each of the 36 positions. A random
    // hex digit comes out the same 16 times with a chance of 1 in 16^15, so over 32 digits a false
    // failure has a chance of about 1 in 2^55. Positions 8, 13, 18 and 23 are the dashes.
    for (size_t at = 0; at < 36; ++at) {
        std::string seen;
        for (const std::string &id : ids) {
            if (seen.find(id[at]) == std::string::npos) {
                seen.push_back(id[at]);
            }
        }
        // Each of the 32 hex digits varies (a counter or a fixed version
        // nibble would not); the dashes stay.
        EXPECT_EQ(seen.size() > 1, at != 8 && at != 13 && at != 18 && at != 23) << "position " << at;
    }
}

TEST_F(ServiceTest, AJobDeliversItsPageOnceThenNoMore) {
    const std::string job = NewJob();
    EXPECT_NE(StatusBody().find("<pwg:JobState>Pending</pwg:JobState>"), std::string::npos);
    const Reply r = Call("GET", job + "/NextDocument");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    ASSERT_NE(r.stream, nullptr);
    EXPECT_NE(StatusBody().find("<pwg:State>Processing</pwg:State>"), std::string::npos);
    // While the first stream is open the answer is 503, which tells the client to try again. A 404
    // would tell it that the job has no more pages.
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 503) << "the page is being sent";
    const auto [bytes, ok] = Drain(*r.stream);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, FakeDocument(Expected(), source.lineBytes));
    EXPECT_EQ(log.last.resolution, 75u);
    EXPECT_EQ(log.last.region.height, 40u);
    // Closing after the end must not count as a sender that stopped, so nothing is cancelled and
    // the job stays Completed.
    r.stream->Close();
    EXPECT_EQ(log.cancelled, 0);
    const std::string status = StatusBody();
    EXPECT_NE(status.find("<pwg:State>Idle</pwg:State>"), std::string::npos);
    EXPECT_NE(status.find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos);
    EXPECT_NE(status.find("<pwg:ImagesCompleted>1</pwg:ImagesCompleted>"), std::string::npos);
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
    // The finished job still answers for its image's size: 40 / 300 inch at 75 dpi is 10 lines.
    EXPECT_NE(Call("GET", job + "/ScanImageInfo").body.find("<scan:ActualHeight>10</scan:ActualHeight>"),
              std::string::npos);
    EXPECT_EQ(Call("DELETE", job).status, 200);
    EXPECT_EQ(log.started, 1);
    // A whole job writes two lines, the first with its settings in pixels and the second with its
    // result. The 160 bytes are 10 lines of 16.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(": RGB24 75 dpi, 75x10 pixels at (0, 0)/300 in, image/png"), std::string::npos);
    EXPECT_NE(lines[1].find(": completed, 160 bytes, 75x10 pixels"), std::string::npos) << lines[1];
}

// On a scanner whose film unit is also offered as a feeder, a job for the
// platen still gives its one page and is then complete.
TEST_F(ServiceTest, APlatenJobBesideAFeederGivesOnePage) {
    // The settings name no source, so offering a feeder must not turn this into a feeder job,
    // which would stay Pending after its first page.
    source.OfferFeeder(3);
    const std::string job = NewJob();
    const Reply r = Call("GET", job + "/NextDocument");
    ASSERT_EQ(r.status, 200);
    ASSERT_NE(r.stream, nullptr);
    EXPECT_TRUE(Drain(*r.stream).second);
    r.stream->Close();
    EXPECT_NE(StatusBody().find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos);
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
    EXPECT_EQ(log.started, 1);
}

TEST_F(ServiceTest, OneJobAtATimeUntilItExpires) {
    // Pins the wait, so that taking one second off leaves 14 seconds and a change of the constant
    // is noticed here.
    static_assert(kJobExpiry == std::chrono::seconds(15));
    const std::string first = NewJob();
    const Reply busy = Call("POST", "/eSCL/ScanJobs", kSettings);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.Header("Retry-After"), "1");
    // At 14 seconds the first job still holds the service. The two refused POSTs do not prolong
    // its wait, which runs from its creation, and together they log one line.
    now += kJobExpiry - std::chrono::seconds(1);
    EXPECT_EQ(Call("POST", "/eSCL/ScanJobs", kSettings).status, 503);
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](const std::string &l) { return l.find("another client is told to wait") != l.npos; }),
              1)
        << "said once per job";
    // At exactly 15 seconds the job is over. Busy is asked before any request is made, so it has
    // to notice the expiry itself.
    now += std::chrono::seconds(1);
    EXPECT_TRUE(!service.Busy());
    EXPECT_NE(StatusBody().find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos);
    EXPECT_NE(StatusBody().find("<pwg:JobStateReason>JobCanceledByTimeout</pwg:JobStateReason>"),
              std::string::npos)
        << "nobody cancelled it";
    EXPECT_EQ(Call("GET", first + "/NextDocument").status, 404);
    const std::string second = NewJob();
    const Reply r = Call("GET", second + "/NextDocument");
    ASSERT_NE(r.stream, nullptr);
    // Twice the expiry passes with the stream open and not pulled. The wait applies to a job that
    // no one is fetching, so the page can still be drained to its end.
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
    // Closing before the end is how a lost client shows itself. It must cancel the scan in the
    // source and free the service, or the job made below would be refused.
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
    // The DELETE succeeds at once, but the scan ends later: the service stays busy until the
    // sender's next Pull, which returns Error and cancels it. After that a new job is taken even
    // though Close was never called here.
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
        // Runs the DELETE while NextDocument is still inside the source's start, so the service
        // has to answer it without waiting for that start to return.
        source.duringStart = [&] { deleteStatus = Call("DELETE", job).status; };
        source.failStart = startFails;
        // The log and the source keep counting over both passes, so each pass compares with the
        // value before it.
        const int interruptsBefore = source.startsCancelled;
        const int cancelledBefore = log.cancelled;
        const Reply r = Call("GET", job + "/NextDocument");
        // The hook refers to variables of this pass and must not outlive it. Both settings are
        // also cleared so that the later requests start normally.
        source.duringStart = nullptr;
        source.failStart = false;
        EXPECT_EQ(deleteStatus, 200);
        EXPECT_EQ(source.startsCancelled, interruptsBefore + 1) << "the start was interrupted";
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.stream, nullptr) << "no image";
        // A start that fails leaves no page to end, so the count stays; a start that returns its
        // page in spite of the DELETE has that page cancelled, which adds one. The client gets 404
        // either way, not the 500 of an ordinary failed start.
        EXPECT_EQ(log.cancelled, cancelledBefore + (startFails ? 0 : 1)) << "the page started is ended";
        EXPECT_EQ(log.completed, 0);
        const std::string status = StatusBody();
        EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
        EXPECT_EQ(status.find("<pwg:JobState>Completed"), std::string::npos) << status;
        EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
        EXPECT_NE(lines.back().find("cancelled while starting"), std::string::npos) << lines.back();
    }
    // The reply is a temporary that lives to the end of the full expression, so its stream is
    // valid for as long as Drain uses it.
    EXPECT_TRUE(Drain(*Call("GET", NewJob() + "/NextDocument").stream).second);
}

TEST_F(ServiceTest, AFailedScanEndsTheJobAndTheNextWorks) {
    source.failAfterLines = 3;
    const std::string job = NewJob();
    const Reply r = Call("GET", job + "/NextDocument");
    const auto [bytes, ok] = Drain(*r.stream);
    EXPECT_FALSE(ok);
    // The lines scanned before the failure are still delivered: 3 lines of 16 bytes, 48 in all.
    // The job is then Aborted, which keeps a failure apart from a cancel.
    EXPECT_EQ(bytes.size(), 3u * source.lineBytes);
    EXPECT_NE(StatusBody().find("<pwg:JobState>Aborted</pwg:JobState>"), std::string::npos);
    EXPECT_NE(lines.back().find("failed"), std::string::npos);
    source.failAfterLines = -1;
    source.failStart = true;
    const std::string second = NewJob();
    // A failed start ends the job rather than leaving it to be tried again, so the same request
    // then gives 404.
    EXPECT_EQ(Call("GET", second + "/NextDocument").status, 500);
    EXPECT_EQ(Call("GET", second + "/NextDocument").status, 404);
    source.failStart = false;
    EXPECT_TRUE(Drain(*Call("GET", NewJob() + "/NextDocument").stream).second);
}

TEST_F(ServiceTest, AbortAllStopsThePageBeingSent) {
    const Reply r = Call("GET", NewJob() + "/NextDocument");
    // The open stream learns of the abort at its next Pull, which must report Error and not a
    // normal end.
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
    // With this source each Pull takes one line, so two of them give linesDone 2 out of the 10
    // lines of the region.
    r.stream->Pull(some);
    r.stream->Pull(some);
    const std::string id = job.substr(job.rfind('/') + 1);
    EXPECT_EQ(Call("GET", "/status.json").body,
              "{\"job\":\"" + id + "\",\"state\":\"scanning\",\"lines\":10,\"linesDone\":2}\n");
}

// The scanner is opened for a job only: held by another program it answers
// at once with a retry, the job waits, and the status shows it busy.
TEST_F(ServiceTest, AScannerHeldByAnotherProgramIsAnsweredWithARetry) {
    const std::string job = NewJob();
    // Set after the job is made: the scanner being held affects NextDocument, and the job stays
    // Pending so that the client can repeat the request. Two tries log one line.
    source.held = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Reply r = Call("GET", job + "/NextDocument");
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.Header("Retry-After"), "1");
        EXPECT_EQ(r.stream, nullptr);
    }
    std::string status = StatusBody();
    EXPECT_NE(status.find("<pwg:State>Processing</pwg:State>"), std::string::npos) << status;
    EXPECT_NE(status.find("<pwg:JobState>Pending</pwg:JobState>"), std::string::npos) << status;
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string &l) { return l.find("in use by another program") != l.npos; }),
        1);
    // The time for showing the scanner as held has run out, so the Processing below can come just
    // from the waiting job.
    now += kHeldShown;
    source.held = false;
    EXPECT_NE(StatusBody().find("<pwg:State>Processing</pwg:State>"), std::string::npos) << "the job waits";
    const Reply r = Call("GET", job + "/NextDocument");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(Drain(*r.stream).second);
    EXPECT_NE(StatusBody().find("<pwg:State>Idle</pwg:State>"), std::string::npos);
    EXPECT_EQ(log.started, 1);
    // Held with no job running: Processing for kHeldShown after the last try.
    const std::string second = NewJob();
    source.held = true;
    EXPECT_EQ(Call("GET", second + "/NextDocument").status, 503);
    // With the job gone, the last failed try is the one thing left that can show Processing. It
    // does so one second before kHeldShown is over and no longer at exactly kHeldShown.
    EXPECT_EQ(Call("DELETE", second).status, 200);
    now += kHeldShown - std::chrono::seconds(1);
    EXPECT_NE(StatusBody().find("<pwg:State>Processing</pwg:State>"), std::string::npos);
    now += std::chrono::seconds(1);
    EXPECT_NE(StatusBody().find("<pwg:State>Idle</pwg:State>"), std::string::npos);
}

// A spool of 7 bytes in memory: the rest of the page goes through the file
// and comes back whole.
TEST_F(ServiceTest, APageSpooledThroughTheFileComesBackWhole) {
    // Seven bytes is less than one line of 1000, so the change from memory to file falls inside
    // the first line, where a lost or doubled byte would show in the comparison.
    service.SetSpooling(Spooling{false, 7, uint64_t{1} << 30});
    source.lineBytes = 1000;
    const Reply r = Call("GET", NewJob() + "/NextDocument");
    ASSERT_NE(r.stream, nullptr);
    const auto [bytes, ok] = Drain(*r.stream);
    EXPECT_TRUE(ok);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10000 bytes.
    EXPECT_TRUE(bytes == FakeDocument(Expected(), source.lineBytes));
    EXPECT_EQ(bytes.size(), 10000u);
    EXPECT_NE(lines.back().find(": completed, 10000 bytes"), std::string::npos) << lines.back();
}

// A film unit's frames as the pages of a feeder: one NextDocument a frame,
// 404 once the film holds no more (or the holder's positions are done).
TEST_F(ServiceTest, AFeederJobGivesOnePagePerFrameThen404) {
    source.OfferFeeder(4);
    // Puts the input source in front of the closing tag and leaves the region as it is, so the
    // pages have the same size as on the platen.
    const std::string feeder = kSettings.substr(0, kSettings.find("</scan:ScanSettings>")) +
                               "<pwg:InputSource>Feeder</pwg:InputSource></scan:ScanSettings>";
    struct Case {
        uint32_t loaded;
        uint32_t pages;
        const char *end; // the job's state after its last page
    } const cases[] = {{2, 2, "Completed"}, {4, 4, "Completed"}, {0, 0, "Aborted"}};
    // Four positions are offered each time. With 2 frames loaded the third request finds the film
    // used up; with 4 the positions run out; with 0 no page was ever made, so the job ends Aborted
    // instead of Completed.
    for (const Case &c : cases) {
        source.pagesLoaded = c.loaded;
        const Reply created = Call("POST", "/eSCL/ScanJobs", feeder);
        ASSERT_EQ(created.status, 201);
        const std::string job = created.Header("Location");
        for (uint32_t page = 1; page <= c.pages; ++page) {
            // Four pages at 14 seconds each take 56 seconds, far more than the 15 of one wait, so
            // each page has to start the wait anew.
            now += kJobExpiry - std::chrono::seconds(1); // each page within the expiry of the one before
            const Reply r = Call("GET", job + "/NextDocument");
            ASSERT_EQ(r.status, 200) << "page " << page;
            EXPECT_EQ(log.last.page, page);
            EXPECT_EQ(log.last.source, InputSource::Feeder);
            EXPECT_TRUE(Drain(*r.stream).second);
            const std::string status = StatusBody();
            EXPECT_NE(status.find("<pwg:ImagesCompleted>" + std::to_string(page) + "</pwg:ImagesCompleted>"),
                      std::string::npos)
                << status;
            // After 2 of 2 frames the job is still Pending, because the service learns that the
            // film is empty when it asks for the next page. After the fourth page no position is
            // left, so that state is not checked here.
            if (page < 4) {
                EXPECT_NE(status.find("<pwg:JobState>Pending</pwg:JobState>"), std::string::npos) << status;
            }
        }
        EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404) << c.loaded << " loaded";
        EXPECT_NE(StatusBody().find(std::string("<pwg:JobState>") + c.end + "</pwg:JobState>"),
                  std::string::npos)
            << c.loaded << " loaded";
        EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
        EXPECT_FALSE(service.Busy());
    }
    EXPECT_NE(StatusBody().find("<scan:AdfState>ScannerAdfLoaded</scan:AdfState>"), std::string::npos);
    // A platen job of the same scanner scans its one page.
    const Reply r = Call("GET", NewJob() + "/NextDocument");
    EXPECT_EQ(log.last.source, InputSource::Platen);
    // Feeder pages count from 1; page 0 goes with the platen. The feeder jobs before it must leave
    // neither their source nor their page number behind.
    EXPECT_EQ(log.last.page, 0u);
    EXPECT_TRUE(Drain(*r.stream).second);
    EXPECT_NE(StatusBody().find("<pwg:JobState>Completed</pwg:JobState>"), std::string::npos);
}

// Between pages the job waits for the next NextDocument as long as a new
// job would, then expires.
TEST_F(ServiceTest, AFeederJobExpiresBetweenPages) {
    source.OfferFeeder(4);
    source.pagesLoaded = 4;
    const Reply created = Call("POST", "/eSCL/ScanJobs",
                               kSettings.substr(0, kSettings.find("</scan:ScanSettings>")) +
                                   "<pwg:InputSource>Feeder</pwg:InputSource></scan:ScanSettings>");
    const std::string job = created.Header("Location");
    EXPECT_TRUE(Drain(*Call("GET", job + "/NextDocument").stream).second);
    // Three frames are still loaded, so the 404 comes from the expiry and not from the end of the
    // film, and the status gives the timeout as the reason.
    now += kJobExpiry;
    EXPECT_FALSE(service.Busy());
    EXPECT_EQ(Call("GET", job + "/NextDocument").status, 404);
    EXPECT_NE(StatusBody().find("<pwg:JobStateReason>JobCanceledByTimeout</pwg:JobStateReason>"),
              std::string::npos);
}

} // namespace
} // namespace orvand::serve
