// orvand-serve: publishes the scanner as an eSCL (AirScan) device with a scan
// page, until SIGINT or SIGTERM.
#include "core_source.h"
#include "http_server.h"
#include "mdns.h"
#include "page_files.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace {

std::mutex gLogMutex;

// One line on standard output with the time of day.
void LogLine(const std::string &line) {
    std::lock_guard lock(gLogMutex);
    const std::time_t now = std::time(nullptr);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

bool IsLoopback(const std::string &address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

} // namespace

int main(int argc, char **argv) {
    using namespace orvand::serve;
    std::string device = "sim";
    Listen listen;
    bool mdns = true;
    std::vector<std::string> formats;
    std::vector<std::string> hosts;
    CLI::App app{"Serves a scanner to the network as an eSCL (AirScan) device, with a scan page at its URL."};
    app.add_option("-d,--device", device, "the scanner, as orvand-scan -d takes it (default: the simulator)");
    app.add_option("--listen", listen.address,
                   "the address to listen on (default 127.0.0.1; :: for every address of both families, "
                   "0.0.0.0 for every IPv4 address)");
    app.add_option("--host", hosts,
                   "a name clients may reach this server by (besides its addresses, localhost and its "
                   "mDNS name); repeatable")
        ->delimiter(',');
    app.add_option("--port", listen.port, "the TCP port (default 8090; 0 picks a free one)");
    app.add_flag("!--no-mdns", mdns, "do not advertise the scanner over mDNS");
    app.add_option("--formats", formats,
                   "the document formats offered (image/jpeg, image/png, application/pdf; default all)")
        ->delimiter(',');
    app.set_version_flag("-V,--version", std::string("orvand-serve ") + ORVAND_VERSION);
    CLI11_PARSE(app, argc, argv);

    // Signals are taken by sigwait on this thread; every other thread (the
    // server's, Avahi's, the encoders') inherits the blocked mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<ScanSource> source = OpenCoreSource(device, error);
    if (source == nullptr) {
        std::cerr << "orvand-serve: " << device << ": " << error << "\n";
        return 1;
    }
    if (!formats.empty()) {
        std::vector<DocumentFormat> chosen;
        for (const std::string &mime : formats) {
            DocumentFormat f;
            if (!FormatFromMime(mime, f)) {
                std::cerr << "orvand-serve: --formats: not a format this server writes: " << mime << "\n";
                return 2;
            }
            chosen.push_back(f);
        }
        source->SetFormats(chosen);
    }
    Service service(*source, PageFiles(), Service::Clock::now, LogLine);
    HttpServer server(service);
    if (!server.Start(listen, error)) {
        std::cerr << "orvand-serve: " << error << "\n";
        return 1;
    }
    // The names a browser may use for this server: its own host name as
    // mDNS gives it, the listen address, and the user's.
    std::vector<std::string> names = hosts;
    names.push_back(listen.address);
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        names.push_back(host);
        names.push_back(std::string(host) + ".local");
    }
    service.AllowHosts(names);
    source->SetUuid(ServiceUuid(host, source->Offer().identity, server.Port()));
    const ScannerOffer &offer = source->Offer();
    LogLine(offer.makeAndModel + " at " + server.Url() + " (eSCL at " + server.Url() + "eSCL)");
    if (server.Everywhere()) {
        for (const std::string &url : server.Urls()) {
            if (url != server.Url()) {
                LogLine("  also at " + url);
            }
        }
    }
    std::unique_ptr<Mdns> advertised;
    if (mdns) {
        Advertisement ad;
        ad.name = offer.makeAndModel;
        ad.port = server.Port();
        ad.loopbackOnly = IsLoopback(listen.address);
        ad.txt = EsclTxt(offer, server.Url());
        // Serving the network, the page is advertised by the name Avahi
        // publishes for this host; that name also passes the Host check.
        ad.urlsOfHostName = !ad.loopbackOnly;
        const uint16_t port = server.Port();
        ad.hostName = [&service, port](const std::string &name) {
            service.AllowHosts({name});
            LogLine("  also at http://" + name + ":" + std::to_string(port) + "/");
        };
        advertised = Advertise(ad, LogLine);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    LogLine(std::string("stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    advertised.reset();
    server.Stop();
    return 0;
}
