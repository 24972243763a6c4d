// The advertisement's TXT records from the offer, apart from Avahi.
#include "mdns.h"

#include <algorithm>

namespace orvand::serve {

// Builds the key and value pairs announced with the service, and can later rewrite the two that
// hold URLs. EsclTxt turns the offer into the whole list; NameTxtUrls edits such a list in place
// once the host's published name is known. Both rely on the keys adminurl and representation, so a
// renamed key must change in both.
std::vector<std::pair<std::string, std::string>> EsclTxt(const ScannerOffer &offer,
                                                         const std::string &pageUrl) {
    std::string cs, pdl;
    for (ColorMode m : {ColorMode::RGB24, ColorMode::Grayscale8, ColorMode::BlackAndWhite1}) {
        if (std::find(offer.colorModes.begin(), offer.colorModes.end(), m) != offer.colorModes.end()) {
            // The comma comes before each entry but the first, so colour and grey together give
            // "color,grayscale".
            cs += (cs.empty() ? "" : ",") + std::string(m == ColorMode::RGB24        ? "color"
                                                        : m == ColorMode::Grayscale8 ? "grayscale"
                                                                                     : "binary");
        }
    }
    for (DocumentFormat f : offer.formats) {
        pdl += (pdl.empty() ? "" : ",") + std::string(FormatMime(f));
    }
    return {{"txtvers", "1"},
            {"vers", "2.63"},
            {"rs", "eSCL"},
            {"ty", offer.makeAndModel},
            {"pdl", pdl},
            {"cs", cs},
            {"is", offer.feederPages != 0 ? "platen,adf" : "platen"},
            {"duplex", "F"},
            {"UUID", offer.uuid},
            {"adminurl", pageUrl},
            {"representation", pageUrl + "icon.png"}};
}

void NameTxtUrls(std::vector<std::pair<std::string, std::string>> &txt, const std::string &scheme,
                 const std::string &host, uint16_t port) {
    const std::string url = scheme + "://" + host + ":" + std::to_string(port) + "/";
    // Only these two values change; a list without the keys stays as it is, an empty one included.
    for (auto &[key, value] : txt) {
        if (key == "adminurl") {
            value = url;
        } else if (key == "representation") {
            value = url + "icon.png";
        }
    }
}

} // namespace orvand::serve
