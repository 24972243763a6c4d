// The DNS-SD advertisement of the server as an eSCL scanner (_uscan._tcp)
// through the Avahi client library. Without a running Avahi daemon it says so
// once (through `log`) and the server goes on unadvertised. A name taken on
// the network or by another service of this host is given up for Avahi's
// alternative ("Name #2").
#pragma once

#include "escl_model.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvand::serve {

struct Advertisement {
    std::string name; // the service's instance name ("Orvand 600 dpi colour flatbed")
    uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt; // key, value
    bool loopbackOnly = false;                            // advertise on the loopback interface alone
    // The page's URLs (adminurl, representation) name the host as Avahi
    // publishes it ("http://scanner.local:8090/") instead of the ones given.
    bool urlsOfHostName = false;
    // Also _uscans._tcp on this port (HTTPS) with these TXT records; 0 for none.
    uint16_t tlsPort = 0;
    std::vector<std::pair<std::string, std::string>> tlsTxt;
    // Told the host name Avahi publishes ("scanner.local") whenever it is
    // known or changes.
    std::function<void(const std::string &)> hostName;
};

// The TXT records with the page's URLs naming `host` ("scanner.local") by
// `scheme` ("http", "https").
void NameTxtUrls(std::vector<std::pair<std::string, std::string>> &txt, const std::string &scheme,
                 const std::string &host, uint16_t port);

// The TXT keys clients read, from the offer's facts.
std::vector<std::pair<std::string, std::string>> EsclTxt(const ScannerOffer &offer,
                                                         const std::string &pageUrl);

class Mdns {
  public:
    virtual ~Mdns() = default;
};

// Starts advertising; null when Avahi is not reachable (after one line to `log`).
std::unique_ptr<Mdns> Advertise(const Advertisement &ad, const std::function<void(const std::string &)> &log);

} // namespace orvand::serve
