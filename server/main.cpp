// orvand-serve: publishes the scanner as an eSCL (AirScan) device with a scan
// page, until SIGINT or SIGTERM.
#include "core_source.h"
#include "http_server.h"
#include "mdns.h"
#include "page_files.h"
#include "tls_certificate.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Starts the scanner's servers, announces them and then waits for a stop signal. main parses the
// options, opens the scan source, builds one Service over it and runs up to two HttpServer objects
// on that Service, plain and HTTPS. The order matters: the ports are known only after Start, and
// the UUID, the logged URLs and the advertisement are derived from them. Log lines can come from
// more than one thread, Avahi's included, so LogLine prints under this mutex.
std::mutex gLogMutex;

// One line on standard output with the time of day.
void LogLine(const std::string &line) {
    std::lock_guard lock(gLogMutex);
    const std::time_t now = std::time(nullptr);
    char stamp[16];
    // The lock also covers localtime, which returns a shared static buffer; the text made from it,
    // such as 09:05:07, takes 9 of the 16 bytes with its terminator.
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::printf("%s %s\n", stamp, line.c_str());
    std::fflush(stdout);
}

// The state directory: the one given, systemd's (StateDirectory=), else
// the user's XDG state folder. "" when none can be named.
std::string StateDirectory(const std::string &given) {
    if (!given.empty()) {
        return given;
    }
    const char *systemd = std::getenv("STATE_DIRECTORY");
    if (systemd != nullptr && *systemd != '\0') {
        const std::string first(systemd);
        // The variable may list several directories split by colons; the first is used, so /a:/b
        // gives /a. With no colon, find returns npos and substr keeps the whole text.
        return first.substr(0, first.find(':'));
    }
    const char *xdg = std::getenv("XDG_STATE_HOME");
    // A relative path is passed over, here and for HOME, so neither variable can make the result
    // depend on the working directory.
    if (xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/orvand-serve";
    }
    const char *home = std::getenv("HOME");
    if (home != nullptr && *home == '/') {
        const std::string local = std::string(home) + "/.local";
        // mkdir makes one level at a time, so the parents are made in turn. Its result is ignored
        // because the directories may exist already; the last level, orvand-serve, is not made
        // here.
        mkdir(local.c_str(), 0700);
        mkdir((local + "/state").c_str(), 0700);
        return local + "/state/orvand-serve";
    }
    return {};
}

bool IsLoopback(const std::string &address) {
    return address.rfind("127.", 0) == 0 || address == "::1";
}

} // namespace

int main(int argc, char **argv) {
    using namespace orvand::serve;
    std::string device; // empty: the front-end core's default device
    Listen listen;
    bool mdns = true;
    std::vector<std::string> formats;
    std::vector<std::string> hosts;
    CLI::App app{"Serves a scanner to the network as an eSCL (AirScan) device, with a scan page at its URL."};
    app.add_option("-d,--device", device,
                   "the scanner, as orvand-scan -d takes it (default: $ORVAND_DEVICE, else the first scanner "
                   "found; sim: the simulator)");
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
    // -1 means no HTTPS; it lies outside the checked range, so the option itself cannot produce
    // it, while 0 stays a valid request for a free port.
    int tlsPort = -1;
    std::string stateDir, certFile, keyFile;
    app.add_option("--tls-port", tlsPort,
                   "also serve HTTPS on this port (advertised as _uscans._tcp; 0 picks a free one)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--state-dir", stateDir,
                   "where the HTTPS certificate made at the first start is kept (default "
                   "$STATE_DIRECTORY, else $XDG_STATE_HOME/orvand-serve or ~/.local/state/orvand-serve)");
    auto *certOption =
        app.add_option("--tls-cert", certFile, "the HTTPS certificate (PEM) instead of a made one");
    auto *keyOption = app.add_option("--tls-key", keyFile, "the key of --tls-cert (PEM)");
    // Each option needs the other, so past the parser the two are both given or both absent, and
    // testing certFile alone is enough below.
    certOption->needs(keyOption);
    keyOption->needs(certOption);
    app.set_version_flag("-V,--version", std::string("orvand-serve ") + ORVAND_VERSION);
    CLI11_PARSE(app, argc, argv);

    // Signals are taken by sigwait on this thread; every other thread (the
    // server's, Avahi's, the encoders') inherits the blocked mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the source and the servers are created, because a thread takes its mask from
    // its creator; one started earlier could receive SIGTERM and end the process without the
    // shutdown below.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::string error;
    std::unique_ptr<ScanSource> source = OpenCoreSource(device, error);
    if (source == nullptr) {
        std::cerr << "orvand-serve: " << (device.empty() ? std::string() : device + ": ") << error << "\n";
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
    // Locals are destroyed in reverse order, so the servers go before the service they use and the
    // service before its source. Keep these declarations in this order.
    Service service(*source, PageFiles(), Service::Clock::now, LogLine);
    HttpServer server(service);
    if (!server.Start(listen, error)) {
        std::cerr << "orvand-serve: " << error << "\n";
        return 1;
    }
    char host[256] = "";
    // One byte less than the buffer is offered, so a name cut short still ends in the zero the
    // initializer put there. An empty host means the name is unknown.
    if (gethostname(host, sizeof host - 1) != 0) {
        host[0] = '\0';
    }
    // HTTPS on a second port: the user's certificate, or the one kept in
    // the state directory (made at the first start).
    HttpServer tls(service);
    if (tlsPort >= 0) {
        Certificate certificate;
        bool made = false;
        bool ok = false;
        if (!certFile.empty()) {
            ok = ReadCertificate(certFile, keyFile, certificate, error);
        } else {
            const std::string dir = StateDirectory(stateDir);
            std::vector<std::string> names{std::string(host) + ".local", "localhost"};
            if (host[0] != '\0') {
                names.insert(names.begin() + 1, host);
            }
            ok = !dir.empty() && KeptCertificate(dir, names, certificate, made, error);
            if (dir.empty()) {
                error = "no state directory (give --state-dir)";
            } else if (made) {
                LogLine("HTTPS: made a self-signed certificate in " + dir);
            }
        }
        Listen secure = listen;
        secure.port = static_cast<uint16_t>(tlsPort);
        secure.certPem = certificate.certPem;
        secure.keyPem = certificate.keyPem;
        // Start is skipped when ok is false, so error still holds the certificate's reason.
        if (!ok || !tls.Start(secure, error)) {
            std::cerr << "orvand-serve: HTTPS: " << error << "\n";
            return 1;
        }
    }
    // The names a browser may use for this server besides the address it
    // connected to: the host's name, its mDNS name, and the user's.
    std::vector<std::string> names = hosts;
    if (host[0] != '\0') {
        names.push_back(host);
        names.push_back(std::string(host) + ".local");
    }
    service.AllowHosts(names);
    // Comes after Start, since with --port 0 the port is known only then, and before EsclTxt,
    // which copies the UUID into the records.
    source->SetUuid(ServiceUuid(host, source->Offer().identity, server.Port()));
    const ScannerOffer &offer = source->Offer();
    LogLine(offer.makeAndModel + " at " + server.Url() + " (eSCL at " + server.Url() + "eSCL)");
    for (HttpServer *s : {&server, &tls}) {
        if (s == &tls && tlsPort >= 0) {
            LogLine("HTTPS at " + tls.Url() + " (eSCL at " + tls.Url() + "eSCL)");
        }
        if (s->Port() != 0 && s->Everywhere()) {
            for (const std::string &url : s->Urls()) {
                if (url != s->Url()) {
                    LogLine("  also at " + url);
                }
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
        // The port really bound, which differs from tlsPort when 0 was asked for; 0 here means no
        // HTTPS service is advertised.
        ad.tlsPort = tlsPort >= 0 ? tls.Port() : 0;
        ad.tlsTxt = EsclTxt(offer, tls.Url());
        const uint16_t tlsAt = ad.tlsPort;
        // Can run on Avahi's thread after this block has ended, so the ports are captured by
        // value; service is captured by reference and outlives advertised, which is declared
        // later.
        ad.hostName = [&service, port, tlsAt](const std::string &name) {
            service.AllowHosts({name});
            LogLine("  also at http://" + name + ":" + std::to_string(port) + "/");
            if (tlsAt != 0) {
                LogLine("  also at https://" + name + ":" + std::to_string(tlsAt) + "/");
            }
        };
        advertised = Advertise(ad, LogLine);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    LogLine(std::string("stopping (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    // The advertisement goes first, so clients are not pointed at a server that has stopped. After
    // a failed Advertise the pointer is null and reset does nothing.
    advertised.reset();
    tls.Stop();
    server.Stop();
    return 0;
}
