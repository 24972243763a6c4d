// Opening a device by name, the sources it answers for and its model.
#include "frontend/scanner.h"

#include "frontend/offer.h"
#include "orvand/pathmux32.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvand::frontend {
namespace {

bool IsDigits(const std::string &s) {
    // The emptiness test is needed because all_of is true for an empty range, so "" would pass as
    // a number. The lambda takes unsigned char because isdigit is undefined for negative char
    // values.
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Reads the capability block of a source quietly; the driver's result.
uint32_t ProbeSource(Source source, CapabilityBlock &block) {
    // These buffers are shared by every call, and each block handed back points into them, so a
    // later probe can overwrite the lists of an earlier block. The callers here read only the
    // result and plain fields.
    static int32_t tables[3][256];
    static uint16_t resolutions[150], patterns[13];
    block = CapabilityBlock{};
    block.sourceFlags = static_cast<uint16_t>(source);
    block.valueTable1 = tables[0];
    block.valueTable2 = tables[1];
    block.valueTable3 = tables[2];
    block.resolutionList = resolutions;
    block.patternList = patterns;
    block.capabilityFlags = 0;
    vScannerCapability(&block);
    return block.result;
}

// Lower case with every run of spaces as one, and none at either end: how
// vendor and product names are compared.
std::string Folded(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isspace(c) != 0) {
            // A space is kept only after some text and never after another space, which drops
            // leading runs and shortens inner ones: "  Acme  Scan " becomes "acme scan " here, and
            // the step after the loop removes the last space.
            if (!out.empty() && out.back() != ' ') {
                out += ' ';
            }
        } else {
            out += static_cast<char>(std::tolower(c));
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

std::string Trimmed(const char *text) {
    // Only the space character is stripped, and the text must end in a NUL. A field of nothing but
    // spaces gives an empty string, which IdentityOf relies on to leave out a missing half.
    std::string s(text);
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// The scanner found whose SCSI address or vendor and product is `name`.
// Usage when none is, or when several share the vendor and product.
Error FindByIdentity(const std::string &name, PathmuxScannerEntry &found) {
    // The form of the name decides the comparison once for all entries: four numbers joined by
    // colons match the SCSI address exactly, and anything else matches the folded vendor and
    // product.
    const bool address = IsScsiAddress(name);
    std::vector<PathmuxScannerEntry> matches;
    for (const PathmuxScannerEntry &entry : ScsiGenericScanners()) {
        if (address ? ScsiAddressOf(entry.path) == name : Folded(IdentityOf(entry)) == Folded(name)) {
            matches.push_back(entry);
        }
    }
    if (matches.empty()) {
        return Error::Usage((address ? "no scanner at the SCSI address " : "unknown device ") + name);
    }
    if (matches.size() > 1) {
        std::string where;
        for (const PathmuxScannerEntry &m : matches) {
            // An entry without a readable address is listed by its node path instead, so each
            // match still has something to be named by.
            const std::string a = ScsiAddressOf(m.path);
            where += (where.empty() ? "" : ", ") + (a.empty() ? std::string(m.path) : a);
        }
        return Error::Usage(std::to_string(matches.size()) + " scanners are " + name +
                            ": name one by its SCSI address: " + where);
    }
    found = matches.front();
    return {};
}

} // namespace

std::string IdentityOf(const PathmuxScannerEntry &entry) {
    const std::string vendor = Trimmed(entry.vendor), product = Trimmed(entry.product);
    return vendor.empty() ? product : product.empty() ? vendor : vendor + " " + product;
}

std::string StableName(const PathmuxScannerEntry &entry, const std::vector<PathmuxScannerEntry> &all) {
    std::string identity = IdentityOf(entry);
    // The count includes the entry itself, so `all` must contain it and 1 means unique. Folding
    // both sides matches the comparison in FindByIdentity, so two units that differ only in case
    // or spacing count as duplicates and get their address as name.
    const auto same = std::count_if(all.begin(), all.end(), [&](const PathmuxScannerEntry &other) {
        return Folded(IdentityOf(other)) == Folded(identity);
    });
    if (same == 1 && !identity.empty()) {
        return identity;
    }
    const std::string address = ScsiAddressOf(entry.path);
    return address.empty() ? std::string(entry.path) : address;
}

std::string ScsiAddressOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string node = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only nodes called sg followed by digits are looked up; with any other path the result is
    // empty, and callers fall back to the path.
    if (node.rfind("sg", 0) != 0 || !IsDigits(node.substr(2))) {
        return {};
    }
    const std::string link = "/sys/class/scsi_generic/" + node + "/device";
    char target[512];
    // readlink does not terminate what it writes, so one byte is held back for the NUL added
    // below. A missing link (-1) or an empty one ends the lookup.
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) {
        return {};
    }
    target[n] = '\0';
    const char *last = std::strrchr(target, '/');
    // The address is the last component of the link: a target ending in "/2:0:1:0" gives
    // "2:0:1:0". The final check turns any other ending into an empty string.
    const std::string address = last ? last + 1 : target;
    return IsScsiAddress(address) ? address : std::string();
}

bool IsScsiAddress(const std::string &name) {
    int parts = 0;
    // The bound is <= so that a trailing colon is seen as an empty last part and refused: in
    // "2:0:0:" the fourth round starts at 6, the size. For "2:0:1:0" the last part ends at 7, `at`
    // becomes 8 and the loop stops with parts at 4.
    for (size_t at = 0; at <= name.size(); ++parts) {
        const size_t colon = std::min(name.find(':', at), name.size());
        const std::string part = name.substr(at, colon - at);
        if (!IsDigits(part) || part.size() > 5) {
            return false;
        }
        at = colon + 1;
    }
    return parts == 4;
}

std::string DefaultDeviceName() {
    // A variable that is set but empty counts as unset, and the first scanner found is used.
    if (const char *env = std::getenv("ORVAND_DEVICE"); env != nullptr && *env != '\0') {
        return env;
    }
    const std::vector<PathmuxScannerEntry> found = ScsiGenericScanners();
    return found.empty() ? std::string() : std::string(found.front().path);
}

std::string NoScannerMessage() {
    return "no scanner found: no SCSI generic node (/dev/sgN) answers as a scanner of this family; "
           "to scan the simulated flatbed, give -d sim (-L lists the simulators)";
}

const char *SourceWord(Source source) {
    switch (source) {
    case Source::Transparency:
        return "transparency";
    case Source::Film:
        return "film";
    case Source::Flatbed:
        break;
    }
    return "flatbed";
}

const char *SourceUnitName(Source source) {
    switch (source) {
    case Source::Transparency:
        return "transparency unit";
    case Source::Film:
        return "film unit";
    case Source::Flatbed:
        break;
    }
    return "flatbed";
}

bool SourceFromWord(const std::string &word, Source &source) {
    if (word == "flatbed") {
        source = Source::Flatbed;
    } else if (word == "transparency" || word == "tpu") {
        source = Source::Transparency;
    } else if (word == "film" || word == "aps") {
        source = Source::Film;
    } else {
        // `source` is left untouched when the word is unknown. Matching is case-sensitive, and the
        // words SourceWord gives are all accepted here.
        return false;
    }
    return true;
}

// The entries a transport list gives (count = list(entries, capacity), the
// whole count even when it exceeds the capacity): asked again with room for
// all when the first buffer is short.
template <typename Entry> std::vector<Entry> Listed(int(PATHMUX_CALL *list)(Entry *, uint32_t)) {
    std::vector<Entry> found(16);
    int count = list(found.data(), static_cast<uint32_t>(found.size()));
    // With 20 entries the first call returns 20 against room for 16, so the buffer grows to 20 and
    // the list is asked for again.
    if (count > static_cast<int>(found.size())) {
        found.resize(static_cast<size_t>(count));
        count = list(found.data(), static_cast<uint32_t>(found.size()));
    }
    // The clamp covers a negative count, which gives an empty list, and a list that grew between
    // the two calls: 22 reported against room for 20 keeps 20.
    found.resize(static_cast<size_t>(std::clamp(count, 0, static_cast<int>(found.size()))));
    return found;
}

// A transport status as the driver's result: a plain failure is the
// transport's failure, a named one stays itself.
uint32_t ResultOfStatus(uint32_t status) {
    return status == PATHMUX_STATUS_FAILURE ? static_cast<uint16_t>(ORVAND_RESULT_TRANSPORT_FAILURE) : status;
}

std::vector<PathmuxScannerEntry> ScsiGenericScanners() {
    return Listed(PathmuxListScanners);
}

uint32_t OpenFailureResult() {
    // This reads the status the transport holds, so call it straight after the failed open. A good
    // status at that point is reported as a plain failure, so that a failed open never carries a
    // success result.
    const uint32_t status = PathmuxOpenFailure();
    return ResultOfStatus(status == PATHMUX_STATUS_GOOD ? uint32_t{PATHMUX_STATUS_FAILURE} : status);
}

std::vector<UnopenedNode> UnopenedNodes() {
    std::vector<UnopenedNode> nodes;
    for (const PathmuxNodeFailure &f : Listed(PathmuxListUnopenedNodes)) {
        const uint32_t result = ResultOfStatus(f.status);
        std::string reason = ConnectionMessage(result, f.path);
        if (reason.empty()) {
            reason = std::string(f.path) + " cannot be opened";
        }
        nodes.push_back(UnopenedNode{f.path, std::move(reason), result});
    }
    return nodes;
}

Error WhyNodeIsUnusable(const std::string &path) {
    // The node is tried by really selecting it, and closed again on success so that the test
    // leaves nothing open.
    if (PathmuxSelectScsiGeneric(path.c_str()) == 0) {
        PathmuxClose();
        return {};
    }
    return Error::Driver("cannot open " + path, OpenFailureResult(), path);
}

Error Scanner::OpenScsiGeneric(const PathmuxScannerEntry &entry) {
    name_ = entry.path;
    init_ = InitializeBlock{};
    // An entry with a device word is opened by that word. Without one the node is selected by path
    // first, and the word stays 0 for the initialise call.
    if (entry.deviceWordA != 0) {
        init_.deviceWordA = entry.deviceWordA;
    } else if (PathmuxSelectScsiGeneric(entry.path) != 0) {
        return Error::Driver(std::string("cannot open ") + entry.path, OpenFailureResult(), entry.path);
    }
    vInitializeScanner(&init_);
    if (init_.result != 1) {
        return Error::Driver("cannot open the scanner " + name_, init_.result, name_);
    }
    return {};
}

Error Scanner::Open(const std::string &device) {
    if (device.empty()) {
        const std::string chosen = DefaultDeviceName();
        if (chosen.empty()) {
            name_.clear();
            return Error{ErrorKind::System, NoScannerMessage(), 1};
        }
        // The chosen name is not empty, so this recurses only once. It may be any form Open takes,
        // since the environment variable is passed on unparsed.
        return Open(chosen);
    }
    name_ = device;
    const std::string &d = device;
    uint32_t wordA = 0, wordB = 0;
    std::string profile;
    if (d == "sim") {
        profile = "flatbed600";
    } else if (d.rfind("sim:", 0) == 0) {
        profile = d.substr(4);
        const size_t colon = profile.find(':');
        if (colon != std::string::npos) {
            const std::string seed = profile.substr(colon + 1);
            // The length limit comes before stoul, so a long run of digits is refused instead of
            // throwing. For "sim:flatbed600:42" the seed is 42 and the profile is cut back to
            // "flatbed600".
            if (!IsDigits(seed) || seed.size() > 5 || std::stoul(seed) > 65535) {
                return Error::Usage("device " + d + ": the seed is a number from 0 to 65535");
            }
            wordB = static_cast<uint32_t>(std::stoul(seed));
            profile.resize(colon);
        }
    } else if (d.rfind("/dev/sg", 0) == 0 && IsDigits(d.substr(7)) && d.size() <= 10 &&
               std::stoul(d.substr(7)) <= 0xFF) {
        // "/dev/sg3" gives 0x103. The size limit allows three digits after the seven-character
        // prefix, and node numbers above 255 go to the next branch, which opens by path.
        wordA = 0x100 + static_cast<uint32_t>(std::stoul(d.substr(7)));
    } else if (!d.empty() && d[0] == '/') {
        if (PathmuxSelectScsiGeneric(d.c_str()) != 0) {
            return Error::Driver("cannot open " + d, OpenFailureResult(), d);
        }
    } else if (IsDigits(d) || PathmuxProfileByName(d.c_str()) >= 1) {
        // Profile numbers and names are tried before vendor and product, so a profile name wins
        // over a scanner of the same identity.
        profile = d;
    } else {
        PathmuxScannerEntry entry{};
        if (Error e = FindByIdentity(d, entry)) {
            return e;
        }
        Error e = OpenScsiGeneric(entry);
        // OpenScsiGeneric set the name to the node path; this puts back the name the caller gave,
        // whether or not the open succeeded.
        name_ = d;
        return e;
    }
    if (!profile.empty()) {
        const int p = IsDigits(profile) ? std::stoi(profile) : PathmuxProfileByName(profile.c_str());
        // Valid profiles run from 1 to PATHMUX_PROFILE_COUNT - 1.
        if (p < 1 || p >= PATHMUX_PROFILE_COUNT) {
            return Error::Usage("unknown device " + d);
        }
        wordA = static_cast<uint32_t>(p);
    }
    init_ = InitializeBlock{};
    init_.deviceWordA = static_cast<uint16_t>(wordA);
    init_.deviceWordB = static_cast<uint16_t>(wordB);
    vInitializeScanner(&init_);
    if (init_.result != 1) {
        return Error::Driver("cannot open the scanner " + d, init_.result, d);
    }
    return {};
}

Source Scanner::Attached() const {
    switch (init_.attachedSource) {
    case 512:
        return Source::Transparency;
    case 256:
        return Source::Film;
    default:
        return Source::Flatbed;
    }
}

std::vector<Source> Scanner::Sources() const {
    std::vector<Source> sources;
    // The order matters: Model takes its resolution and colour from the first source that answers
    // and lists the units in this order.
    for (Source s : {Source::Flatbed, Source::Transparency, Source::Film}) {
        CapabilityBlock block{};
        if (ProbeSource(s, block) == 1) {
            sources.push_back(s);
        }
    }
    return sources;
}

std::string Scanner::Model() const {
    const std::vector<Source> sources = Sources();
    if (sources.empty()) {
        return "scanner";
    }
    CapabilityBlock caps{};
    if (ProbeSource(sources.front(), caps) != 1) {
        return "scanner";
    }
    ScanSettings defaults{};
    defaults.sourceFlags = static_cast<uint16_t>(sources.front());
    vDefaultAttribute(&defaults);
    // When the defaults cannot be read the base is 0, which leaves out both the leading dpi figure
    // and the line art note.
    const uint32_t base = defaults.result == 1 ? defaults.resolution : 0;
    std::string text = (base ? std::to_string(base) + " dpi " : std::string()) +
                       (caps.imageModeMask == 15 ? "colour " : "grey ");
    // Three sources read "flatbed, transparency unit and film unit", two read "flatbed and film
    // unit".
    for (size_t i = 0; i < sources.size(); ++i) {
        text += (i == 0                    ? ""
                 : i + 1 == sources.size() ? " and "
                                           : ", ") +
                std::string(SourceUnitName(sources[i]));
    }
    if (caps.bilevelResolutionX > base && base != 0) {
        text += ", line art up to " + std::to_string(caps.bilevelResolutionX) + " dpi";
    }
    return text;
}

std::string Scanner::Revision() const {
    char text[16];
    // The high part is the major number and the low byte the minor, padded to two digits: 261 is 1
    // * 256 + 5 and prints as "1.05".
    std::snprintf(text, sizeof text, "%u.%02u", init_.firmwareRevision / 256u, init_.firmwareRevision % 256u);
    return text;
}

std::vector<DeviceEntry> ListDevices(bool simulators) {
    std::vector<DeviceEntry> devices;
    const std::vector<PathmuxScannerEntry> found = ScsiGenericScanners();
    for (const PathmuxScannerEntry &entry : found) {
        Scanner scanner;
        // A true Error means the open failed, and such a scanner is left out of the list.
        if (scanner.OpenScsiGeneric(entry)) {
            continue;
        }
        DeviceEntry e;
        e.path = entry.path;
        e.address = ScsiAddressOf(entry.path);
        e.identity = IdentityOf(entry);
        // The name is checked against everything found, including scanners that did not open,
        // because FindByIdentity searches that same full set.
        e.name = StableName(entry, found);
        e.model = scanner.Model();
        e.revision = scanner.Revision();
        // The first scanner that opened is preferred, which need not be the first one found.
        e.preferred = devices.empty();
        devices.push_back(std::move(e));
    }
    for (int p = 1; p < PATHMUX_PROFILE_COUNT && simulators; ++p) {
        const char *name = PathmuxProfileName(p);
        if (!name) {
            continue;
        }
        Scanner scanner;
        DeviceEntry e;
        e.name = std::string("sim:") + name;
        e.simulated = true;
        // Unlike a real scanner, a simulator that fails to open stays in the list, with a plain
        // "scanner" as its model.
        e.model = scanner.Open(e.name) ? std::string("scanner") : scanner.Model();
        devices.push_back(std::move(e));
    }
    return devices;
}

} // namespace orvand::frontend
