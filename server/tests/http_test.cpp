// The HTTP layer over loopback: limits, hostile requests, a document sent
// chunked while scanned, and a client that goes away mid-page.
#include "fake_source.h"
#include "http_server.h"
#include "tls_certificate.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvand::serve {
namespace {

// Runs a real server on a loopback port over a simulated scanner and keeps the service's console
// lines for tests to wait on. The tests play the client through plain blocking sockets and learn
// what the server did from its answers, from the log's counters and from those lines. A descriptor
// returned by Connect is the test's to close.
class HttpTest : public ::testing::Test {
  protected:
    explicit HttpTest(Limits limits = {})
        : source(log), service(source, {{"/", "text/html", "page"}}, Service::Clock::now,
                               [this](const std::string &line) {
                                   // A line can arrive from a server thread while the test sits in
                                   // WaitForLine, so the list changes under the mutex that wait
                                   // uses.
                                   std::lock_guard lock(mutex);
                                   lines.push_back(line);
                                   changed.notify_all();
                               }),
          server(service, limits) {
        // A small spool: the file is used, and a large page waits for its reader.
        service.SetSpooling(Spooling{true, 64 * 1024, 4u << 20});
        std::string error;
        // Port 0 lets the system pick a free port, which Connect then asks for through Port().
        // ASSERT cannot be used in a constructor, so a failed start is reported with EXPECT.
        EXPECT_TRUE(server.Start(Listen{"127.0.0.1", 0, {}, {}}, error)) << error;
    }

    // A connection from `from` (any address of 127.0.0.0/8), or from the
    // system's choice.
    int Connect(const char *from = nullptr) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            sockaddr_in b{};
            b.sin_family = AF_INET;
            inet_pton(AF_INET, from, &b.sin_addr);
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&b), sizeof b), 0) << from;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // This succeeds once the system has queued the connection, possibly before the server has
        // taken it up. Tests that depend on the server's own count therefore wait in
        // AwaitConnections.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    // Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return; without it SIGPIPE would end the whole test program.
    static void Send(int fd, const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return; // the server closed early (a refused body)
            }
            off += static_cast<size_t>(n);
        }
    }
    // Blocks until the server closes or the connection fails, so the requests read this way either
    // ask for Connection: close or are ones the server refuses. A reset looks the same as an
    // orderly end here.
    static std::string ReadAll(int fd) {
        std::string all;
        char buf[65536];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
    // One request on its own connection; the whole answer.
    std::string Exchange(const std::string &raw) {
        const int fd = Connect();
        Send(fd, raw);
        // Closing the sending half tells the server that nothing more of the request follows,
        // while the answer can still be read.
        shutdown(fd, SHUT_WR);
        std::string answer = ReadAll(fd);
        close(fd);
        return answer;
    }
    // The body of a whole answer: either chunked or delimited by the close.
    static std::string BodyOf(const std::string &answer) {
        // Undoes the chunked coding by hand. For "5\r\nhello\r\n0\r\n\r\n" the first line end is
        // at 1, the size is 5, the data starts at 3 and the next size line at 1 + 2 + 5 + 2 = 10,
        // where the 0 ends the body.
        const size_t head = answer.find("\r\n\r\n");
        if (head == std::string::npos) {
            return {};
        }
        std::string body = answer.substr(head + 4);
        if (answer.substr(0, head).find("Transfer-Encoding: chunked") == std::string::npos) {
            return body;
        }
        std::string plain;
        size_t at = 0;
        for (;;) {
            const size_t eol = body.find("\r\n", at);
            if (eol == std::string::npos) {
                // Reached when the data stops before the closing zero chunk, also in the middle of
                // a chunk, since "at" then lies past the end and find gives npos. The marker lets
                // a test tell a broken-off page from a whole one.
                return plain + "(cut short)";
            }
            const size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
            if (size == 0) {
                return plain;
            }
            plain += body.substr(eol + 2, size);
            at = eol + 2 + size + 2;
        }
    }
    // Whether the server has closed `fd` (reads to the end of what it sent).
    static bool ClosedByServer(int fd) {
        // The recv blocks, so use this where a close is expected: a connection that stays open
        // holds the test here instead of giving false. ECONNRESET counts as closed because a
        // server that closes with unread input can cause a reset rather than an orderly end.
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    static int StatusOf(const std::string &answer) {
        // "HTTP/1.1 " takes 9 characters, so the code starts at index 9 and needs more than 12
        // characters in all. An empty or shorter answer gives 0, which the table of refused
        // requests uses for "closed unanswered".
        return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    }
    std::string Post(const std::string &body) {
        // The request line with its line end is 30 characters long. The cases that call insert(30,
        // ...) rely on this to slip in a header directly after it, so a changed path or method
        // here must change that number too.
        return "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
               "text/xml\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    static std::string Settings(uint32_t height, uint32_t resolution) {
        // Width and height are in 1/300 inch: a height of 300 is one inch, which makes 75 lines at
        // 75 dpi and 300 lines at 300 dpi. Format, colour mode and source are left out, so the
        // service has to fill them in.
        return "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
               "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
               "<pwg:Width>300</pwg:Width><pwg:Height>" +
               std::to_string(height) + "</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><scan:XResolution>" +
               std::to_string(resolution) + "</scan:XResolution></scan:ScanSettings>";
    }
    static std::string Location(const std::string &answer) {
        // "Location: " is 10 characters, so the result starts at the slash of /eSCL and runs to
        // the line end. It is a bare path that can go straight into the next request line; an
        // answer without such a header gives an empty string.
        const size_t at = answer.find("Location: /eSCL/ScanJobs/");
        return at == std::string::npos ? "" : answer.substr(at + 10, answer.find("\r\n", at) - at - 10);
    }

    // Waits for a console line holding `text` (false if none comes within a minute).
    bool WaitForLine(const std::string &text) {
        // Looks through the lines since the fixture was made, so a text that has already come
        // returns at once. A test that runs several jobs needs a text that fits just the one it
        // means.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string &l) { return l.find(text) != std::string::npos; });
        });
    }

    // Declaration order matters. Members are destroyed in reverse, so the server goes first, then
    // the service it calls, then the source and the log, and last the lines and the mutex that the
    // service's callback uses.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    test::FakeLog log;
    test::FakeSource source;
    Service service;
    HttpServer server;
};

// The declared body announces 999999999 bytes but sends 100, so its 413 must come from the header
// alone. The chunked one sends 0x5000, or 20480, bytes without announcing a total, so the cap has
// to act while reading. The settings sent with a foreign Origin or Sec-Fetch-Site are ones that
// create a job elsewhere in these tests, so the added header is what gets them refused.
TEST_F(HttpTest, HostileRequestsAreRefusedAndNothingIsScanned) {
    struct Case {
        const char *name;
        std::string raw;
        int status; // 0: the connection is closed without an answer
    } const cases[] = {
        {"page", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
        {"a declared body over the cap",
         "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999\r\n\r\n" +
             std::string(100, 'x'),
         413},
        {"a chunked body over the cap",
         "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5000\r\n" +
             std::string(0x5000, '<') + "\r\n0\r\n\r\n",
         413},
        {"a garbage body", Post("<<<>>>"), 400},
        {"an unknown method",
         "FROB /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 405},
        {"an escaped climb",
         "GET /eSCL/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 404},
        {"a query", "GET /eSCL/ScannerStatus?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         200},
        {"not HTTP (closed unanswered)", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 0},
        {"headers over the memory bound",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n", 431},
        {"no Host (relative URIs serve)", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 200},
        {"a Host that is not this server",
         "GET / HTTP/1.1\r\nHost: evil.example:8090\r\nConnection: close\r\n\r\n", 421},
        {"another site's page", Post(Settings(300, 75)).insert(30, "Origin: http://evil.example\r\n"), 403},
        {"a cross-site fetch", Post(Settings(300, 75)).insert(30, "Sec-Fetch-Site: cross-site\r\n"), 403},
        {"a form's post",
         "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b",
         415},
    };
    for (const Case &c : cases) {
        const std::string answer = Exchange(c.raw);
        const int status = StatusOf(answer);
        // Oversized headers may be reported as 431 or as 413; either one counts as refused for
        // size.
        if (c.status == 431) {
            EXPECT_TRUE(status == 431 || status == 413) << c.name << ": " << answer.substr(0, 80);
        } else {
            EXPECT_EQ(status, c.status) << c.name << ": " << answer.substr(0, 80);
        }
    }
    // The cases answered with 200 just read the page or the status, so neither a scan nor a
    // waiting job may be left behind.
    EXPECT_EQ(log.started, 0);
    EXPECT_FALSE(service.Busy());
}

// A body of exactly the limit is read, declared or chunked; one byte more is
// refused before anything is scanned.
TEST_F(HttpTest, ABodyOfExactlyTheLimitIsTaken) {
    std::string settings = Settings(40, 75);
    // Blanks after the closing tag keep the XML well formed, so the size is the one thing that
    // differs between the accepted and the refused bodies.
    settings.resize(kMaxBody, ' ');
    const auto chunked = [](const std::string &body) {
        char size[16];
        // A chunk size is written in hexadecimal without a prefix: 255 bytes would be announced as
        // "ff". The whole body travels as one chunk, followed by the empty one that ends it.
        std::snprintf(size, sizeof size, "%zx", body.size());
        return "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" +
               std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    };
    const struct {
        const char *name;
        std::string raw;
        int status;
    } cases[] = {
        {"declared, at the limit", Post(settings), 201},
        {"declared, one over", Post(settings + " "), 413},
        {"chunked, at the limit", chunked(settings), 201},
        {"chunked, one over", chunked(settings + " "), 413},
    };
    for (const auto &c : cases) {
        const std::string answer = Exchange(c.raw);
        EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 80);
        if (StatusOf(answer) == 201) {
            const std::string job = Location(answer);
            // Frees the scanner for the next case, which also expects its job to be accepted.
            EXPECT_EQ(StatusOf(Exchange("DELETE " + job +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
                      200)
                << c.name;
        }
    }
    // Creating a job does not start the scanner; Start is reached when a client asks for the
    // document. The two accepted jobs were deleted before that.
    EXPECT_EQ(log.started, 0);
}

TEST_F(HttpTest, TheDocumentIsSentChunkedWhileScannedThenNoMore) {
    const std::string created = Exchange(Post(Settings(300, 75)));
    ASSERT_EQ(StatusOf(created), 201) << created;
    const std::string job = Location(created);
    const std::string answer =
        Exchange("GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(StatusOf(answer), 200) << answer.substr(0, 200);
    const size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::string headers = answer.substr(0, head);
    // The settings name no format, so this is the service's own choice. The bytes are the fake
    // pattern and not a real image, which is why they can be compared directly.
    EXPECT_NE(headers.find("Content-Type: image/png"), std::string::npos);
    const std::string body = BodyOf(answer);
    JobRequest expected;
    expected.resolution = 75;
    // FakeDocument reads just the height and the resolution: 300 units at 75 dpi are 75 lines of
    // 16 bytes, 1200 bytes in all.
    expected.region = {0, 0, 300, 300};
    EXPECT_EQ(body, test::FakeDocument(expected, source.lineBytes));
    // A platen job has a single page, so asking again gets 404, which tells the client that there
    // are no more documents.
    EXPECT_EQ(StatusOf(Exchange("GET " + job +
                                "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              404);
    EXPECT_EQ(StatusOf(Exchange(
                  "HEAD /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              200);
}

TEST_F(HttpTest, AClientGoneMidPageCancelsTheScanAndTheNextJobWorks) {
    source.lineBytes = 1 << 16; // a page far larger than the socket buffers
    // 3510 units at 600 dpi are 7020 lines of 65536 bytes, about 460 MB. That is far beyond the
    // fixture's 4 MiB spool as well, so the scan cannot finish unless somebody reads.
    const std::string job = Location(Exchange(Post(Settings(3510, 600))));
    ASSERT_FALSE(job.empty());
    const int fd = Connect();
    Send(fd, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    // Receiving a first piece proves that the page is under way; closing earlier could hit the
    // server before the scan has begun.
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
    close(fd);
    // The server notices the lost client on a thread of its own, some time after the close. The
    // counters are read after this line has come, when the cancel is done.
    ASSERT_TRUE(WaitForLine(": cancelled, "));
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(log.completed, 0);
    // Set back before the next job is fetched, as the new page takes its line size from the source
    // when it starts.
    source.lineBytes = 16;
    const std::string next = Location(Exchange(Post(Settings(30, 75))));
    ASSERT_FALSE(next.empty()) << "the scanner is free again";
    EXPECT_EQ(StatusOf(Exchange("GET " + next +
                                "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              200);
    EXPECT_TRUE(log.WaitFor(&test::FakeLog::completed, 1));
}

TEST_F(HttpTest, ListensWhereToldAndRefusesWhatIsNotAnAddress) {
    Service other(source, {});
    HttpServer v6(other);
    std::string error;
    // Names are not looked up, not even this one; the address has to be written out in numbers.
    // The failed Start leaves the object usable for the next attempt.
    EXPECT_FALSE(v6.Start(Listen{"localhost", 0, {}, {}}, error));
    EXPECT_EQ(error, "not an IPv4 or IPv6 address: localhost");
    // A machine without IPv6 cannot listen here, so the URL is checked just where the start
    // succeeds. An IPv6 address stands in square brackets in a URL to keep its colons apart from
    // the port's.
    if (v6.Start(Listen{"::1", 0, {}, {}}, error)) {
        EXPECT_EQ(v6.Url(), "http://[::1]:" + std::to_string(v6.Port()) + "/");
    }
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
}

// A request must be in within the request time; a connection being answered
// is not cut however long it takes.
TEST_F(HttpTest, ASlowRequestIsDroppedAndAnAnswerIsNot) {
    source.lineBytes = 1 << 16;
    const std::string job = Location(Exchange(Post(Settings(3510, 600))));
    // Exchange has closed its end, but the server may still count that connection for a moment.
    // Without this wait the counts of 3 and 1 below could be off by one.
    ASSERT_TRUE(server.AwaitConnections([](size_t n) { return n == 0; })) << "the POST's connection is gone";
    const int slow = Connect();
    // Ends inside a header name, so the request stays incomplete however long the server waits.
    Send(slow, "GET /eSCL/ScannerStatus HTTP/1.1\r\nHo");
    const int silent = Connect();
    const int reading = Connect();
    Send(reading, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    ASSERT_GT(recv(reading, buf, sizeof buf, 0), 0);
    ASSERT_TRUE(server.AwaitConnections([](size_t n) { return n == 3; }));
    // Sweep is handed a time, so the test moves the clock ahead instead of sleeping. At 4.9 s both
    // idle connections are still within the request time, with 100 ms to spare for what has really
    // passed; at 5 s both are over it.
    EXPECT_EQ(server.Sweep(HttpServer::Clock::now() + std::chrono::milliseconds(4900)), 0u);
    EXPECT_EQ(server.Sweep(HttpServer::Clock::now() + std::chrono::seconds(5)), 2u);
    EXPECT_TRUE(ClosedByServer(slow));
    EXPECT_TRUE(ClosedByServer(silent));
    ASSERT_TRUE(server.AwaitConnections([](size_t n) { return n == 1; }));
    // The page is still being sent, so even an hour on the clock does not make this connection
    // count as late.
    EXPECT_EQ(server.Sweep(HttpServer::Clock::now() + std::chrono::hours(1)), 0u);
    EXPECT_GT(recv(reading, buf, sizeof buf, 0), 0) << "the page goes on";
    EXPECT_TRUE(server.AwaitConnections([](size_t n) { return n == 1; }));
    for (int fd : {slow, silent, reading}) {
        close(fd);
    }
    // Closing the reading connection above ends its scan too, and the wait allows the server time
    // to notice.
    EXPECT_TRUE(log.WaitFor(&test::FakeLog::cancelled, 1));
}

class SmallHttpTest : public HttpTest {
  protected:
    // Twelve connections in all and three for one address, small enough for a test to fill, with a
    // request time of 5 s that is not meant to run out here.
    SmallHttpTest() : HttpTest(Limits{12, 3, 4, std::chrono::milliseconds(5000), 30}) {}
};

// With 8 of 12 slots taken the longest waiting idle connection is dropped for
// each new one; a connection being answered is never taken; one address holds
// no more than three.
TEST_F(SmallHttpTest, TheIdleAreDroppedOldestFirstAndOneAddressHoldsFew) {
    source.lineBytes = 1 << 16;
    const std::string job = Location(Exchange(Post(Settings(3510, 600))));
    ASSERT_TRUE(server.AwaitConnections([](size_t n) { return n == 0; })) << "the POST's connection is gone";
    // An address of its own keeps this connection out of the other clients' count.
    const int reading = Connect("127.0.0.9");
    Send(reading, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[4096];
    ASSERT_GT(recv(reading, buf, sizeof buf, 0), 0);
    std::vector<int> idle;
    // Seven idle connections and the one reading fill the 8 slots that may be taken before
    // dropping begins. Each comes from another address so that the limit per address plays no
    // part, and each is awaited so that their order of arrival is certain.
    for (int i = 0; i < 7; ++i) {
        const std::string from = "127.0.1." + std::to_string(i + 1);
        idle.push_back(Connect(from.c_str()));
        ASSERT_TRUE(server.AwaitConnections([&](size_t n) { return n == idle.size() + 1; }));
    }
    // The eighth and ninth make room: the two oldest idle ones go.
    idle.push_back(Connect("127.0.1.8"));
    EXPECT_TRUE(ClosedByServer(idle[0]));
    idle.push_back(Connect("127.0.1.9"));
    EXPECT_TRUE(ClosedByServer(idle[1]));
    // Two came and two went, so the count is back at 8: seven idle ones and the reader.
    ASSERT_TRUE(server.AwaitConnections([](size_t n) { return n == 8; }));
    EXPECT_GT(recv(reading, buf, sizeof buf, 0), 0) << "the page goes on";
    // A fourth connection from one address is refused.
    std::vector<int> same;
    // The first three fit the limit of this address and push out older idle connections. The
    // fourth is refused because of its address, not for lack of room.
    same.reserve(4);
    for (int i = 0; i < 4; ++i) {
        same.push_back(Connect("127.0.2.1"));
    }
    EXPECT_TRUE(ClosedByServer(same[3]));
    // A client from yet another address still gets in and is answered while the server is this
    // full.
    const std::string answer =
        Exchange("GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    for (int fd : idle) {
        close(fd);
    }
    for (int fd : same) {
        close(fd);
    }
    close(reading);
}

// The server's own limit: eight connections from one address are held, a
// ninth is closed at once (while the eight still wait for their requests).
TEST_F(HttpTest, OneAddressHoldsEightConnections) {
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(Connect("127.0.4.1"));
        // All eight must be on the server's books before the ninth arrives, or the ninth might be
        // counted earlier than one of them.
        ASSERT_TRUE(server.AwaitConnections([&](size_t n) { return n == held.size(); }));
    }
    const int ninth = Connect("127.0.4.1");
    EXPECT_TRUE(ClosedByServer(ninth));
    close(ninth);
    char byte;
    for (int fd : held) {
        // Without waiting, -1 with EAGAIN means open with nothing to read; a closed connection
        // would give 0. The errno check has to follow directly, before another call can change it.
        EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), -1) << "an earlier connection was closed";
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
    }
}

// 24 connections sending a header byte at a time and 64 that send nothing,
// from 22 addresses: honest clients are answered all the same.
TEST_F(HttpTest, HonestClientsAreAnsweredUnderSlowAndSilentConnections) {
    std::vector<int> hostile;
    for (int i = 0; i < 88; ++i) {
        // 88 connections over 22 addresses make four for each, under the limit of eight, so the
        // limit per address alone does not hold them off. Number 0 and number 22 both come from
        // 127.0.3.1.
        const std::string from = "127.0.3." + std::to_string(1 + i % 22);
        const int fd = Connect(from.c_str());
        if (i < 24) {
            Send(fd, "G");
        }
        hostile.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 24; ++i) {
            // Adds a byte per round, giving "GEEE" at the end, which is not a complete request.
            // Some of these may have been closed already; Send then simply returns.
            Send(hostile[static_cast<size_t>(i)], "E");
        }
        // The time is printed for the reader and not checked, so a slow machine does not fail the
        // test.
        const auto start = std::chrono::steady_clock::now();
        const std::string status =
            Exchange("GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const std::string created = Exchange(Post(Settings(30, 75)));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("round %d: ScannerStatus and a new job answered in %.1f ms\n", round, ms);
        EXPECT_EQ(StatusOf(status), 200) << status;
        ASSERT_EQ(StatusOf(created), 201) << created;
        // The job is removed again so that the next round's POST finds the scanner free.
        EXPECT_EQ(StatusOf(Exchange("DELETE " + Location(created) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
                  200);
    }
    for (int fd : hostile) {
        close(fd);
    }
}

class QuickHttpTest : public HttpTest {
  protected:
    // A request time of 50 ms makes the server's own guard act soon enough for a test to wait for
    // it in real time.
    QuickHttpTest() : HttpTest(Limits{64, 8, 16, std::chrono::milliseconds(50), 30}) {}
};

// The guard sweeps by itself: a silent connection is closed without a test's
// Sweep.
TEST_F(QuickHttpTest, TheGuardDropsASilentConnectionByItself) {
    const int silent = Connect();
    // Returns when the guard has closed the connection; should it not sweep, the test would hang
    // here.
    EXPECT_TRUE(ClosedByServer(silent));
    close(silent);
    EXPECT_EQ(StatusOf(Exchange(
                  "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              200);
}

// Stopping ends every connection: silent ones, slow ones, a client that
// takes no more of its page, and the scan of that page.
TEST_F(HttpTest, StopEndsEveryConnectionAndTheScan) {
    std::vector<int> fds;
    for (int i = 0; i < 20; ++i) {
        // Twenty connections over five addresses are four for each, so none is refused by the
        // limit per address.
        const std::string from = "127.0.4." + std::to_string(1 + i % 5);
        fds.push_back(Connect(from.c_str()));
        if (i % 2 == 0) {
            // Announces 100 bytes of body and sends one, which leaves the server waiting for the
            // other 99. The odd-numbered connections send nothing at all.
            Send(fds.back(),
                 "POST /eSCL/ScanJobs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n<");
        }
    }
    source.lineBytes = 1 << 16;
    const std::string job = Location(Exchange(Post(Settings(3510, 600))));
    // This client asks for a page of about 460 MB and does not read, so the sending is stuck on
    // full buffers when Stop is called.
    const int stuck = Connect();
    Send(stuck, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Stop must meet a running scan, or there would be nothing to cancel and the count below would
    // stay 0.
    ASSERT_TRUE(log.WaitFor(&test::FakeLog::started, 1));
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    std::printf("stopped in %.1f ms\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // Read without waiting: the scan has to be over by the time Stop returns, not some time later.
    EXPECT_EQ(log.cancelled, 1);
    EXPECT_EQ(log.completed, 0);
    fds.push_back(stuck);
    for (int fd : fds) {
        // For the stuck client this first drains the part of the page that was already on its way,
        // then finds the end.
        EXPECT_TRUE(ClosedByServer(fd));
        close(fd);
    }
}

class RareSweepHttpTest : public HttpTest {
  protected:
    // The guard sweeps a minute apart.
    RareSweepHttpTest() : HttpTest(Limits{64, 8, 16, std::chrono::minutes(10), 30}) {}
};

// Stop wakes the guard rather than waiting for its next sweep (a minute
// away here; it ends in milliseconds).
TEST_F(RareSweepHttpTest, StopDoesNotWaitForTheNextSweep) {
    // Stop runs on another thread so that a late return shows up as a timeout after 20 s, well
    // short of a minute. The future's destructor still waits for Stop to return, so the fixture is
    // not torn down under it.
    auto stopped = std::async(std::launch::async, [this] { server.Stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// A job still waiting for its client when the server stops ends Canceled.
TEST_F(HttpTest, StopCancelsAJobNotYetFetched) {
    const std::string job = Location(Exchange(Post(Settings(300, 75))));
    ASSERT_FALSE(job.empty());
    server.Stop();
    // The server no longer listens, so the status is asked of the service directly. The host has
    // to be filled in by hand, since no HTTP layer does it here.
    Request status;
    status.method = "GET";
    status.path = "/eSCL/ScannerStatus";
    status.host = "127.0.0.1";
    const std::string body = service.Handle(status).body;
    EXPECT_NE(body.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << body;
    EXPECT_EQ(log.started, 0);
}

// One request to `address` (IPv4 or IPv6) on `port`; the whole answer, or ""
// when nothing listens there.
std::string ExchangeAt(const char *address, uint16_t port, const std::string &raw) {
    // The storage is large enough for both families, and one of two views of it is filled in. The
    // text decides which: inet_pton accepts it as IPv4 or else it must be IPv6, and the length
    // passed to connect follows that choice.
    sockaddr_storage a{};
    socklen_t length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, address, &v6->sin6_addr), 1);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    }
    const int fd = socket(a.ss_family, SOCK_STREAM, 0);
    std::string all;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), length) == 0) {
        // The requests sent this way are a few short lines, so one send is enough and no loop is
        // needed.
        send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return all;
}

// Tries to bind ::1, because a system can hand out IPv6 sockets and still have no such address.
// Port 0 avoids a clash with a port in use.
bool HaveIpv6Loopback() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// "::" serves both families; the URLs printed name real addresses; a Host
// that is the address the client connected to passes, an IPv4 client of the
// dual-stack socket seen by its IPv4 address.
TEST(HttpListen, EverywhereMeansBothFamiliesAndRealUrls) {
    if (!HaveIpv6Loopback()) {
        GTEST_SKIP() << "this system has no IPv6 loopback";
    }
    test::FakeLog log;
    test::FakeSource source(log);
    Service service(source, {{"/", "text/html", "page"}});
    HttpServer server(service);
    std::string error;
    ASSERT_TRUE(server.Start(Listen{"::", 0, {}, {}}, error)) << error;
    EXPECT_TRUE(server.Everywhere());
    EXPECT_TRUE(server.ServesIpv4());
    EXPECT_TRUE(server.ServesIpv6());
    const uint16_t port = server.Port();
    // Keeps the address connected to apart from the name in the Host header, since the checks
    // below turn on whether the two agree. Gives the status code, or 0 when no answer came.
    const auto ask = [&](const char *address, const std::string &host) {
        const std::string answer =
            ExchangeAt(address, port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
    };
    EXPECT_EQ(ask("127.0.0.1", "127.0.0.1"), 200);
    EXPECT_EQ(ask("::1", "[::1]:" + std::to_string(port)), 200);
    EXPECT_EQ(ask("127.0.0.2", "127.0.0.2:" + std::to_string(port)), 200) << "the address connected to";
    // The same connection address as above with another loopback address as Host: being local is
    // not enough, it must be one the server goes by.
    EXPECT_EQ(ask("127.0.0.2", "127.0.0.3"), 421);
    EXPECT_EQ(server.Url(), "http://127.0.0.1:" + std::to_string(port) + "/");
    const std::vector<std::string> urls = server.Urls();
    EXPECT_NE(std::find(urls.begin(), urls.end(), "http://127.0.0.1:" + std::to_string(port) + "/"),
              urls.end());
    EXPECT_NE(std::find(urls.begin(), urls.end(), "http://[::1]:" + std::to_string(port) + "/"), urls.end());
    for (const std::string &u : urls) {
        // The wildcard addresses are for listening and would be of no use to a client, so they
        // must not turn up among the printed URLs.
        EXPECT_EQ(u.find("0.0.0.0"), std::string::npos) << u;
        EXPECT_EQ(u.find("[::]"), std::string::npos) << u;
    }

    Service v4service(source, {});
    HttpServer v4(v4service);
    ASSERT_TRUE(v4.Start(Listen{"0.0.0.0", 0, {}, {}}, error)) << error;
    EXPECT_TRUE(v4.Everywhere());
    EXPECT_TRUE(v4.ServesIpv4());
    EXPECT_FALSE(v4.ServesIpv6()) << "IPv4 only";
    for (const std::string &u : v4.Urls()) {
        // A square bracket appears in a URL just around an IPv6 address, so its absence shows that
        // the list is IPv4 alone.
        EXPECT_EQ(u.find('['), std::string::npos) << u;
        EXPECT_EQ(u.find("0.0.0.0"), std::string::npos) << u;
    }
    Service loopService(source, {});
    HttpServer loop(loopService);
    ASSERT_TRUE(loop.Start(Listen{"::1", 0, {}, {}}, error)) << error;
    EXPECT_FALSE(loop.Everywhere());
    EXPECT_TRUE(loop.ServesIpv6());
    EXPECT_FALSE(loop.ServesIpv4()) << "::1 is IPv6 only";
    // A server bound to one address has exactly one URL to print.
    EXPECT_EQ(loop.Urls(), std::vector<std::string>{"http://[::1]:" + std::to_string(loop.Port()) + "/"});
}

// The page is scanned into the spool however slowly its client reads: the
// scanner is free for the next job as soon as the page is scanned, and the
// slow client still gets every byte.
TEST_F(HttpTest, ASlowReaderDoesNotHoldTheScanner) {
    // The server's own spooling (a scanning thread of its own), with less of
    // the page in memory.
    Spooling spooling;
    spooling.memory = 64 * 1024;
    // The page is 300 lines of 16384 bytes, 4915200 in all. The fixture's limit of 4 MiB, 4194304
    // bytes, would make the scan wait for its reader, which is just what must not happen here; 16
    // MiB holds the whole page.
    spooling.most = 16u << 20;
    service.SetSpooling(spooling);
    source.lineBytes = 16 * 1024; // 300 lines: 4.8 MiB, most of it in the file
    const std::string job = Location(Exchange(Post(Settings(300, 300))));
    const int slow = Connect();
    Send(slow, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The slow client has read nothing so far, so the scan can have finished only by way of the
    // spool.
    ASSERT_TRUE(WaitForLine(": completed, 4915200 bytes"));
    const std::string next = Exchange(Post(Settings(30, 75)));
    ASSERT_EQ(StatusOf(next), 201) << next;
    EXPECT_EQ(StatusOf(Exchange("DELETE " + Location(next) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              200);
    const std::string answer = ReadAll(slow);
    close(slow);
    JobRequest expected;
    expected.resolution = 300;
    expected.region = {0, 0, 300, 300};
    EXPECT_EQ(StatusOf(answer), 200);
    const std::string body = BodyOf(answer);
    EXPECT_EQ(body.size(), 4915200u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of almost 5 MB.
    EXPECT_TRUE(body == test::FakeDocument(expected, source.lineBytes)) << "the spooled page, byte for byte";
    EXPECT_EQ(log.cancelled, 0);
}

// One request over TLS to 127.0.0.1:`port` (the certificate not checked:
// it is self-signed); the whole answer, and the certificate presented.
std::string ExchangeTls(uint16_t port, const std::string &raw, std::string &presented) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    std::string all;
    int rc;
    do {
        // A handshake can return a negative code that is not fatal, such as a warning or an
        // interrupted call, and then has to be called again. The loop ends on success or on a
        // fatal error.
        rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    EXPECT_EQ(rc, 0) << gnutls_strerror(rc);
    if (rc == 0) {
        unsigned count = 0;
        // The first entry is the server's own certificate, in DER form. The data belongs to the
        // session, so it is copied into a string before the session is released.
        const gnutls_datum_t *chain = gnutls_certificate_get_peers(session, &count);
        presented =
            count > 0 ? std::string(reinterpret_cast<const char *>(chain[0].data), chain[0].size) : "";
        gnutls_record_send(session, raw.data(), raw.size());
        char buf[4096];
        ssize_t n;
        while ((n = gnutls_record_recv(session, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
    }
    // The session refers to the credentials without copying them, so it has to be released first.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    close(fd);
    return all;
}

TEST(Https, AKeptCertificateIsMadeOnceAndServed) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/orvand-serve-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    Certificate made, kept;
    bool wasMade = false;
    std::string error;
    ASSERT_TRUE(KeptCertificate(state, {"scanner.local", "localhost"}, made, wasMade, error)) << error;
    EXPECT_TRUE(wasMade);
    // rfind with position 0 can match just at the start, so a result of 0 means "begins with".
    EXPECT_EQ(made.certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_NE(made.keyPem.find("PRIVATE KEY-----"), std::string::npos);
    struct stat key {};
    ASSERT_EQ(stat((state + "/key.pem").c_str(), &key), 0);
    EXPECT_EQ(key.st_mode & 0777, 0600u) << "the key is its owner's only";
    // Asks for another name on purpose: a stored certificate is returned as it is, and the names
    // matter only when one is made.
    ASSERT_TRUE(KeptCertificate(state, {"other"}, kept, wasMade, error)) << error;
    EXPECT_FALSE(wasMade);
    EXPECT_EQ(kept.certPem, made.certPem) << "the same certificate on the next start";
    EXPECT_EQ(kept.keyPem, made.keyPem);
    // A state folder that is already there without a certificate (systemd's
    // StateDirectory= makes it before the first start) gets one made in it.
    const std::string premade = std::string(dir) + "/premade";
    ASSERT_EQ(mkdir(premade.c_str(), 0700), 0);
    Certificate fresh;
    ASSERT_TRUE(KeptCertificate(premade, {"localhost"}, fresh, wasMade, error)) << error;
    EXPECT_TRUE(wasMade);
    EXPECT_EQ(access((premade + "/cert.pem").c_str(), F_OK), 0);
    // A certificate that cannot take its name (a folder holds it) is not
    // taken for kept, and leaves no temporary file.
    const std::string blocked = std::string(dir) + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((blocked + "/cert.pem").c_str(), 0700), 0);
    // The inner folder makes cert.pem a folder that is not empty, which can neither be replaced by
    // a file nor removed with a plain rmdir.
    ASSERT_EQ(mkdir((blocked + "/cert.pem/inside").c_str(), 0700), 0);
    Certificate lost;
    EXPECT_FALSE(KeptCertificate(blocked, {"localhost"}, lost, wasMade, error));
    EXPECT_EQ(error.rfind("cannot write " + blocked + "/cert.pem: ", 0), 0u) << error;
    EXPECT_NE(access((blocked + "/cert.pem.new").c_str(), F_OK), 0);
    // A write the system refuses (the files may not grow past 100 bytes)
    // leaves no certificate taken for kept.
    const std::string small = std::string(dir) + "/small";
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with EFBIG, and that is the "File too large" expected below.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = before;
    // Just the soft limit is lowered; the hard one stays, so the process may raise it back
    // afterwards.
    tight.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The limit holds for the whole process, test output to a file included. So the result is kept
    // in a variable and checked after limit and signal are restored.
    const bool keptSmall = KeptCertificate(small, {"localhost"}, lost, wasMade, error);
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldSignal);
    EXPECT_FALSE(keptSmall);
    // The error names the key's temporary file, which shows that the key is written before the
    // certificate.
    EXPECT_EQ(error, "cannot write " + small + "/key.pem.new: File too large");
    EXPECT_NE(access((small + "/key.pem.new").c_str(), F_OK), 0);
    std::system(("rm -rf '" + blocked + "' '" + premade + "' '" + small + "'").c_str());
    Certificate named;
    // The state folder was left out of the clean-up above because its files are read here and
    // removed at the end.
    EXPECT_TRUE(ReadCertificate(state + "/cert.pem", state + "/key.pem", named, error)) << error;
    EXPECT_EQ(named.certPem, made.certPem);
    EXPECT_FALSE(ReadCertificate(state + "/none.pem", state + "/key.pem", named, error));
    EXPECT_NE(error.find("none.pem"), std::string::npos) << error;

    test::FakeLog log;
    test::FakeSource source(log);
    Service service(source, {{"/", "text/html", "page"}});
    HttpServer server(service);
    ASSERT_TRUE(server.Start(Listen{"127.0.0.1", 0, made.certPem, made.keyPem}, error)) << error;
    EXPECT_EQ(server.Url(), "https://127.0.0.1:" + std::to_string(server.Port()) + "/");
    std::string presented;
    const std::string answer = ExchangeTls(
        server.Port(), "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        presented);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 100);
    EXPECT_NE(answer.find("<pwg:State>Idle</pwg:State>"), std::string::npos);
    EXPECT_FALSE(presented.empty());
    gnutls_x509_crt_t crt = nullptr;
    gnutls_x509_crt_init(&crt);
    // This points into the string without copying, so "presented" must stay unchanged until the
    // import is done.
    const gnutls_datum_t der{reinterpret_cast<unsigned char *>(presented.data()),
                             static_cast<unsigned>(presented.size())};
    ASSERT_EQ(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), 0);
    // The certificate carries the names given when it was first made. The "other" of the second
    // call was not added, and a name not asked for does not match.
    EXPECT_NE(gnutls_x509_crt_check_hostname(crt, "scanner.local"), 0u);
    EXPECT_NE(gnutls_x509_crt_check_hostname(crt, "localhost"), 0u);
    EXPECT_EQ(gnutls_x509_crt_check_hostname(crt, "evil.example"), 0u);
    gnutls_x509_crt_deinit(crt);
    server.Stop();
    // A certificate without its key is no HTTPS: plain HTTP, as its URL says.
    HttpServer plain(service);
    // Uses the same service again, which works because the first server has been stopped and both
    // take their requests to it.
    ASSERT_TRUE(plain.Start(Listen{"127.0.0.1", 0, made.certPem, {}}, error)) << error;
    EXPECT_EQ(plain.Url(), "http://127.0.0.1:" + std::to_string(plain.Port()) + "/");
    const std::string plainAnswer =
        ExchangeAt("127.0.0.1", plain.Port(),
                   "GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(plainAnswer.rfind("HTTP/1.1 200 ", 0), 0u) << plainAnswer.substr(0, 100);
    plain.Stop();
    // rmdir removes just empty folders, so the two files go first, then the state folder, then the
    // one around it. A further file kept in the state folder would have to be removed here as
    // well.
    for (const char *f : {"/cert.pem", "/key.pem"}) {
        unlink((state + f).c_str());
    }
    rmdir(state.c_str());
    rmdir(dir);
}

// LibraryMessage takes a va_list, as a logging callback of a C library does, so this wraps
// ordinary arguments into one.
void Message(HttpServer &server, const char *format, ...) {
    va_list args;
    va_start(args, format);
    server.LibraryMessage(format, args);
    va_end(args);
}

// A client cutting connections short makes the library say so each time:
// ten messages a minute reach the log.
TEST_F(HttpTest, TheLibrarysMessagesAreFewAMinute) {
    // The 25 calls take far less than a minute, so they share one allowance. Messages 0 to 9 come
    // through, and the other 15 leave no trace, not even a note that something was dropped.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 25; ++i) {
        Message(server, "message %d\n", i);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 10; ++i) {
        want += "message " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(said, want);
}

// A client asking for the next page as soon as its page is in finds the job
// ready for it: the service hears of the page's end before the client does.
TEST_F(HttpTest, TheNextPageIsReadyOnceAPageIsIn) {
    // Two settings are needed: the offer tells the service that a feeder with three pages exists,
    // and pagesLoaded tells Start how many pages it really finds.
    source.OfferFeeder(3);
    source.pagesLoaded = 3;
    std::string settings = Settings(30, 75);
    // Put in just before the closing tag, so it lands inside the settings element. Without it the
    // job would use the platen and end after one page.
    settings.insert(settings.find("</scan:ScanSettings>"), "<pwg:InputSource>Feeder</pwg:InputSource>");
    const std::string job = Location(Exchange(Post(settings)));
    ASSERT_FALSE(job.empty());
    JobRequest expected;
    expected.resolution = 75;
    // 30 units at 75 dpi come to 7.5 lines. The simulated page and FakeDocument both convert
    // through UnitsToPixels, so they agree on the rounding.
    expected.region = {0, 0, 300, 30};
    for (int page = 1; page <= 3; ++page) {
        // Exchange returns when the page is in, and the next round asks at once. There is
        // deliberately no wait between pages: a service told of the end too late would show up
        // here as a status other than 200.
        const std::string answer =
            Exchange("GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        ASSERT_EQ(StatusOf(answer), 200) << "page " << page << ": " << answer.substr(0, 100);
        EXPECT_EQ(BodyOf(answer), test::FakeDocument(expected, source.lineBytes));
    }
    EXPECT_EQ(StatusOf(Exchange("GET " + job +
                                "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
              404);
    // No DELETE comes before this POST; running out of pages has to end the job by itself.
    EXPECT_EQ(StatusOf(Exchange(Post(Settings(30, 75)))), 201) << "the scanner is free at once";
}

// A DELETE of a page scanned into the spool but not all sent stops the
// sending and cancels the job.
TEST_F(HttpTest, ADeleteStopsASpooledPage) {
    // Room for the whole page of 4915200 bytes, so that the scan can finish while most of the page
    // is still unsent.
    service.SetSpooling(Spooling{true, 64 * 1024, 16u << 20});
    source.lineBytes = 16 * 1024;
    const std::string job = Location(Exchange(Post(Settings(300, 300))));
    const int slow = Connect();
    Send(slow, "GET " + job + "/NextDocument HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // From here on the scanner has done its part, and the DELETE meets a job that is only sending.
    ASSERT_TRUE(WaitForLine(": completed, 4915200 bytes"));
    EXPECT_EQ(
        StatusOf(Exchange("DELETE " + job + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")),
        200);
    const std::string answer = ReadAll(slow);
    close(slow);
    // What the socket buffers had already taken still arrives, so some of the page is expected,
    // but even with headers and chunk sizes it stays below the page's own size.
    EXPECT_LT(answer.size(), 4915200u) << "the rest of the page is not sent";
    // The closing zero chunk must be missing, so a client can tell that the page is incomplete and
    // does not take the part for the whole.
    EXPECT_NE(BodyOf(answer).find("(cut short)"), std::string::npos);
    const std::string status =
        Exchange("GET /eSCL/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    // The job counts as cancelled although its scan had completed, because its client did not get
    // the whole page.
    EXPECT_NE(status.find("<pwg:JobState>Canceled</pwg:JobState>"), std::string::npos) << status;
}

} // namespace
} // namespace orvand::serve
