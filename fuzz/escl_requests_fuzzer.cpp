// orvand-serve's request handling: a sequence of requests (method, path, Host
// header, body) against one service with a stand-in scan source. Requests are
// separated by a zero byte; each is "METHOD PATH\nHOST\nBODY". In a path,
// "{job}" stands for the last job created; a request starting with '+' first
// moves the clock past a job's expiry. A document answered is pulled for as
// many pieces as the body's length says, then closed (a client that stops).
// Every request says its body is text/xml.
#include "escl_service.h"
#include "fake_source.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace orvand::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    test::FakeLog log;
    test::FakeSource source(log);
    Service::Clock::time_point now{};
    Service service(source, {{"/", "text/html", "page"}}, [&] { return now; });
    service.SetSpooling(Spooling{false, 64, uint64_t{1} << 20}); // the file's path too, all on this thread
    std::string job = "/eSCL/ScanJobs/none";
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    for (int n = 0; n < 16 && !rest.empty(); ++n) {
        const size_t end = rest.find('\0');
        std::string_view one = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!one.empty() && one.front() == '+') {
            now += kJobExpiry;
            one.remove_prefix(1);
        }
        Request request;
        request.contentType = "text/xml";
        const size_t space = one.find(' ');
        const size_t line = one.find('\n');
        request.method = std::string(one.substr(0, std::min(space, line)));
        if (space != std::string_view::npos && space < line) {
            request.path = std::string(one.substr(space + 1, line - space - 1));
        }
        if (line != std::string_view::npos) {
            std::string_view tail = one.substr(line + 1);
            const size_t hostEnd = tail.find('\n');
            request.host = std::string(tail.substr(0, hostEnd));
            if (hostEnd != std::string_view::npos) {
                request.body = std::string(tail.substr(hostEnd + 1));
            }
        }
        for (size_t at; (at = request.path.find("{job}")) != std::string::npos;) {
            request.path.replace(at, 5, job);
        }
        Reply reply = service.Handle(request);
        if (reply.status == 201) {
            const std::string location = reply.Header("Location");
            const size_t path = location.find("/eSCL/");
            job = path == std::string::npos ? location : location.substr(path);
        }
        if (reply.stream) {
            std::string bytes;
            for (size_t pieces = request.body.size(); pieces-- > 0;) {
                if (reply.stream->Pull(bytes) != DocumentStream::Step::More) {
                    break;
                }
            }
            reply.stream->Close();
        }
        // A status the HTTP layer would send must be one of the few used.
        switch (reply.status) {
        case 200:
        case 201:
        case 400:
        case 403:
        case 404:
        case 405:
        case 409:
        case 413:
        case 415:
        case 421:
        case 500:
        case 503:
            break;
        default:
            __builtin_trap();
        }
    }
    return 0;
}
