// The SANE entry points of the orvand backend: devices, handles and the calls
// a front end makes, each a thin layer over the options (options.cpp) and the
// scan (scan.cpp).
//
// The same code is built twice: as libsane-orvand.so.1 with the backend's
// prefixed names for SANE's loader (which shows the devices as "orvand:NAME"),
// and as a stand-alone libsane.so.1 with the plain names, whose own device
// names carry the "orvand:" prefix so that they read the same either way.
#include "debug_log.h"
#include "handle.h"
#include "orvand/pathmux32.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#ifndef ORVAND_SANE_CONFIG_DIR
// A build may define its own directory before this point; ReadConfig searches it last, after the
// current directory.
#define ORVAND_SANE_CONFIG_DIR "/etc/sane.d"
#endif

namespace orvand::sane {
namespace {

#ifdef ORVAND_SANE_PREFIX
constexpr const char *kNamePrefix = ""; // SANE's loader adds "orvand:"
#else
constexpr const char *kNamePrefix = "orvand:";
#endif

constexpr int kBuild = 1;

// The strings own the text and `device` holds bare pointers into them, so an entry must neither
// move nor change its strings once AddDevice has filled `device`.
struct DeviceEntry {
    std::string name, vendor, model, type;
    SANE_Device device{};
};

struct Config {
    bool simulators = false; // listed only when the configuration asks
    bool probe = true;
    std::vector<std::string> paths; // SCSI generic devices named in orvand.conf
};

// Held by pointer so that growing the vector moves only the pointers; the entries, and the
// addresses gDeviceList takes of them, stay put.
std::vector<std::unique_ptr<DeviceEntry>> gDevices;
// What sane_get_devices hands out: pointers into gDevices closed by a null. It stays empty until
// the first build; after that even a list without devices has one element, which is how "never
// built" is told apart.
std::vector<const SANE_Device *> gDeviceList;
// The one open handle, owned here from the end of sane_open until sane_close deletes it. Handles
// passed in by the front end are checked against this pointer.
Handle *gOpen = nullptr;

const char *ModelOf(const std::string &profile) {
    static const struct {
        const char *profile, *model;
    } kModels[] = {
        {"flatbed600", "simulated 600 dpi colour"},
        {"tagged300", "simulated 300 dpi colour, line-sequential"},
        {"mirrored10", "simulated 400 dpi colour, 10-bit"},
        {"film", "simulated APS film unit"},
        {"lineart", "simulated 600 dpi line-art"},
        {"grey8", "simulated 300 dpi grey"},
        {"mirroredlineart", "simulated 600 dpi line-art, mirrored"},
    };
    for (const auto &m : kModels) {
        if (profile == m.profile) {
            return m.model;
        }
    }
    return "simulated unit"; // the type that follows says "scanner"
}

// orvand.conf: "#" comments; "simulators on|off" (off unless it says on);
// "probe on|off" (try every /dev/sgN); and SCSI generic device paths, one a line.
void ReadConfigFile(const std::string &path, Config &config) {
    std::ifstream in(path);
    if (!in) {
        return;
    }
    Debug(5, "reading %s", path.c_str());
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            continue;
        }
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        const size_t space = line.find_first_of(" \t");
        const std::string value =
            space == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", space));
        if (line.rfind("simulators", 0) == 0) {
            config.simulators = value == "on";
        } else if (line.rfind("probe", 0) == 0) {
            config.probe = value != "off";
        } else if (line[0] == '/') {
            config.paths.push_back(line);
        } else {
            Debug(2, "%s: ignored line: %s", path.c_str(), line.c_str());
        }
    }
}

// Builds the search path from SANE_CONFIG_DIR. "/a:/b" searches just those two; "/a:" ends in a
// colon and so searches /a, then the current directory, then the built-in one; unset or empty
// gives the last two alone. Empty parts, as in "/a::/b", are skipped.
Config ReadConfig() {
    Config config;
    std::vector<std::string> dirs;
    const char *env = std::getenv("SANE_CONFIG_DIR");
    std::string list = env ? env : "";
    bool defaults = list.empty() || list.back() == ':';
    for (size_t at = 0; at < list.size();) {
        const size_t colon = list.find(':', at);
        const std::string dir = list.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        if (!dir.empty()) {
            dirs.push_back(dir);
        }
        at = colon == std::string::npos ? list.size() : colon + 1;
    }
    if (defaults) {
        dirs.push_back(".");
        dirs.push_back(ORVAND_SANE_CONFIG_DIR);
    }
    for (const std::string &dir : dirs) {
        const std::string path = dir + "/orvand.conf";
        // The first readable file wins and ends the search, so settings are not merged across
        // directories.
        if (access(path.c_str(), R_OK) == 0) {
            ReadConfigFile(path, config);
            break;
        }
    }
    return config;
}

void AddDevice(const std::string &name, const std::string &model, const char *type,
               const std::string &vendor = "Orvand") {
    auto e = std::make_unique<DeviceEntry>();
    e->name = kNamePrefix + name;
    e->vendor = vendor;
    e->model = model;
    e->type = type;
    e->device = SANE_Device{e->name.c_str(), e->vendor.c_str(), e->model.c_str(), e->type.c_str()};
    gDevices.push_back(std::move(e));
}

void ListScsiGeneric(const Config &config) {
    std::vector<PathmuxScannerEntry> found;
    for (const std::string &path : config.paths) {
        PathmuxScannerEntry entry{};
        if (PathmuxProbeScanner(path.c_str(), &entry) == 1) {
            found.push_back(entry);
        } else {
            Debug(1, "orvand.conf names %s, which %s", path.c_str(),
                  access(path.c_str(), F_OK) != 0 ? "does not exist"
                                                  : "cannot be opened or is not a scanner of this family");
        }
    }
    if (config.probe) {
        const std::vector<PathmuxScannerEntry> nodes = frontend::ScsiGenericScanners();
        found.insert(found.end(), nodes.begin(), nodes.end());
    }
    std::vector<PathmuxScannerEntry> unique;
    for (const PathmuxScannerEntry &entry : found) {
        if (std::none_of(unique.begin(), unique.end(), [&](const PathmuxScannerEntry &u) {
                return std::strcmp(u.path, entry.path) == 0;
            })) {
            unique.push_back(entry);
        }
    }
    for (const PathmuxScannerEntry &entry : unique) {
        frontend::Scanner scanner;
        if (frontend::Error e = scanner.OpenScsiGeneric(entry)) {
            Debug(1, "%s: %s", entry.path, e.message.c_str());
            continue;
        }
        const InitializeBlock &init = scanner.Init();
        // The product as INQUIRY names it, then what the scanner is.
        const std::string product = entry.product;
        std::string model = product.substr(0, product.find_last_not_of(' ') + 1);
        model += (model.empty() ? "" : ", ") + scanner.Model() + ", firmware " + scanner.Revision();
        std::string vendor = entry.vendor;
        vendor = vendor.substr(0, vendor.find_last_not_of(' ') + 1);
        AddDevice(frontend::StableName(entry, unique), model,
                  init.attachedSource == 256 ? "film scanner" : "flatbed scanner", vendor);
    }
}

// Real scanners first: a front end that takes the first device takes one of them.
void BuildDeviceList(bool probe) {
    gDevices.clear();
    const Config config = ReadConfig();
    if (probe) {
        ListScsiGeneric(config);
    }
    if (config.simulators) {
        for (int p = 1; p < PATHMUX_PROFILE_COUNT; ++p) {
            const char *profile = PathmuxProfileName(p);
            if (!profile) {
                continue;
            }
            const std::string name = p == PATHMUX_PROFILE_FLATBED600 ? "sim" : std::string("sim:") + profile;
            AddDevice(name, ModelOf(profile), p == PATHMUX_PROFILE_FILM ? "film scanner" : "flatbed scanner");
        }
    }
    gDeviceList.clear();
    for (const auto &e : gDevices) {
        gDeviceList.push_back(&e->device);
    }
    gDeviceList.push_back(nullptr);
}

// Opens the device of a name ("sim", "sim:PROFILE[:SEED]", "/dev/sgN", a
// path, a scanner's vendor and product or SCSI address): a path only when it
// answers INQUIRY as a scanner of this family. An empty name is the first
// device listed, a real scanner before the simulators.
SANE_Status InitializeDevice(std::string name, frontend::Scanner &scanner) {
    if (name.rfind("orvand:", 0) == 0) {
        name = name.substr(7);
    }
    if (name.empty()) {
        if (gDevices.empty()) {
            BuildDeviceList(true);
        }
        if (gDevices.empty()) {
            Debug(1, "sane_open: no scanner found, and orvand.conf lists no simulators");
            return SANE_STATUS_INVAL;
        }
        name = gDevices.front()->name.substr(std::strlen(kNamePrefix));
    }
    frontend::Error error;
    if (name[0] == '/') {
        PathmuxScannerEntry entry{};
        if (PathmuxProbeScanner(name.c_str(), &entry) != 1) {
            // A node held by another program or closed to this user answers
            // why; one that opens is no scanner of this family.
            if (const frontend::Error why = frontend::WhyNodeIsUnusable(name)) {
                return SaneStatusFor(why);
            }
            Debug(1, "%s is not a scanner of this family", name.c_str());
            return SANE_STATUS_INVAL;
        }
        error = scanner.OpenScsiGeneric(entry);
    } else if (name == "sim" || name.rfind("sim:", 0) == 0 ||
               (PathmuxProfileByName(name.c_str()) < 1 &&
                !std::all_of(name.begin(), name.end(),
                             [](unsigned char c) { return std::isdigit(c) != 0; }))) {
        // A simulator by its sim: name, or a scanner by its vendor and product or SCSI address.
        error = scanner.Open(name);
    } else {
        Debug(1, "sane_open: unknown device %s", name.c_str());
        return SANE_STATUS_INVAL;
    }
    if (error.kind == frontend::ErrorKind::Usage ||
        frontend::ResultCode(error.result) == ORVAND_RESULT_NOT_A_SCANNER) {
        Debug(1, "%s", error.message.c_str());
        return SANE_STATUS_INVAL;
    }
    return error ? SaneStatusFor(error) : SANE_STATUS_GOOD;
}

// The offer of each source; the sources that answer are present. True when
// film frames were probed (by scanning).
bool QuerySources(Handle &h) {
    bool probed = false;
    for (const frontend::Source source :
         {frontend::Source::Flatbed, frontend::Source::Transparency, frontend::Source::Film}) {
        SourceInfo s;
        if (frontend::Error e = frontend::ReadOffer(h.scanner, source, s.offer)) {
            Debug(5, "source %s: %s", frontend::SourceWord(source), e.message.c_str());
            continue;
        }
        s.flag = static_cast<uint16_t>(source);
        s.caps = s.offer.capability;
        s.defaults = s.offer.defaults;
        s.resolutions.push_back(0);
        for (uint32_t r : s.offer.resolutions.listed) {
            s.resolutions.push_back(static_cast<SANE_Word>(r));
        }
        s.resolutions[0] = static_cast<SANE_Word>(s.resolutions.size() - 1);
        // The driver scales: every whole resolution of the offer's range scans
        // as asked, so the range is offered in steps of 1.
        const frontend::ResolutionOffer &ro = s.offer.resolutions;
        s.resolutionRange = SANE_Range{static_cast<SANE_Word>(ro.min), static_cast<SANE_Word>(ro.max), 1};
        // Film frames as every front end offers them: up to the last that holds a picture.
        s.lastFrame = static_cast<SANE_Word>(std::max<uint32_t>(1, s.offer.framePositions));
        if (s.offer.framePositions > 1) {
            const std::vector<int32_t> present = frontend::ProbeFrames(s.offer);
            probed = true;
            if (!present.empty()) {
                s.lastFrame = present.back();
            }
        }
        h.multiSample = s.offer.multiSample && s.offer.maxSamples > 1;
        h.maxSamples = h.multiSample ? static_cast<uint16_t>(s.offer.maxSamples) : 1;
        h.lampOffered = s.offer.lampControl;
        h.values.lampOffTime = s.offer.lampOffTime;
        h.sources.push_back(std::move(s));
    }
    return probed;
}

// Only compares the pointer and never follows it, so a null handle or one already closed gives
// null instead of a read of freed memory.
Handle *Valid(SANE_Handle handle) {
    return handle != nullptr && handle == gOpen ? gOpen : nullptr;
}

const char *ActionName(SANE_Action a) {
    return a == SANE_ACTION_GET_VALUE ? "get" : a == SANE_ACTION_SET_VALUE ? "set" : "auto";
}

} // namespace
} // namespace orvand::sane

using namespace orvand::sane;

extern "C" {

SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback) {
    DebugInit();
    Debug(5, "sane_init: orvand backend, build %d", kBuild);
    if (version_code) {
        *version_code = SANE_VERSION_CODE(SANE_CURRENT_MAJOR, SANE_CURRENT_MINOR, kBuild);
    }
    return SANE_STATUS_GOOD;
}

void sane_exit(void) {
    Debug(5, "sane_exit");
    // A front end may leave without closing its device; the handle is closed here before the lists
    // go.
    if (gOpen) {
        sane_close(gOpen);
    }
    gDevices.clear();
    gDeviceList.clear();
}

SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool) {
    Debug(5, "sane_get_devices");
    if (!device_list) {
        return SANE_STATUS_INVAL;
    }
    // Probing SCSI devices switches the driver's device: not while one is open.
    if (!gOpen || gDeviceList.empty()) {
        // Reached with a device open only if no list was ever built; that list then holds no
        // probed SCSI devices. With a device open and a list at hand, the earlier one is returned
        // unchanged.
        BuildDeviceList(!gOpen);
    }
    *device_list = gDeviceList.data();
    return SANE_STATUS_GOOD;
}

SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle *handle) {
    Debug(5, "sane_open: \"%s\"", devicename ? devicename : "(null)");
    if (!handle || !devicename) {
        return SANE_STATUS_INVAL;
    }
    if (gOpen) {
        Debug(1, "sane_open: %s is open; the driver serves one device at a time", gOpen->name.c_str());
        return SANE_STATUS_DEVICE_BUSY;
    }
    auto h = std::make_unique<Handle>();
    h->name = devicename;
    if (SANE_Status status = InitializeDevice(devicename, h->scanner); status != SANE_STATUS_GOOD) {
        return status;
    }
    if (QuerySources(*h)) {
        // The frame probe scanned: the device starts afresh, as after the open.
        if (SANE_Status status = InitializeDevice(devicename, h->scanner); status != SANE_STATUS_GOOD) {
            return status;
        }
    }
    if (h->sources.empty()) {
        Debug(1, "sane_open: %s offers no scan source", devicename);
        return SANE_STATUS_IO_ERROR;
    }
    BuildOptions(*h);
    gOpen = h.release();
    *handle = gOpen;
    return SANE_STATUS_GOOD;
}

void sane_close(SANE_Handle handle) {
    Debug(5, "sane_close");
    Handle *h = Valid(handle);
    if (!h) {
        return;
    }
    // A cancel still pending is dropped, since AbortScan ends whatever the driver holds in any
    // case.
    h->cancelRequested = 0;
    AbortScan(*h);
    gOpen = nullptr;
    delete h;
}

const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle, SANE_Int option) {
    Handle *h = Valid(handle);
    // Null past the last index lets a front end walk the options upward from 0 until none is
    // returned.
    if (!h || option < 0 || option >= kOptionCount) {
        return nullptr;
    }
    return &h->desc[static_cast<size_t>(option)];
}

SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action, void *value,
                                SANE_Int *info) {
    Handle *h = Valid(handle);
    if (!h) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = ControlOption(*h, option, action, value, info);
    // ControlOption has already refused a bad index, but the log line indexes `desc` itself and so
    // needs its own range check. Option 0 is left out because its name is empty.
    if (option > 0 && option < kOptionCount) {
        Debug(5, "sane_control_option: %s %s: %s", ActionName(action),
              h->desc[static_cast<size_t>(option)].name, sane_strstatus(status));
    }
    return status;
}

SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params) {
    Handle *h = Valid(handle);
    if (!h || !params) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = EstimateParameters(*h, *params);
    Debug(5, "sane_get_parameters: format %d, %d x %d pixels, %d bytes a line, depth %d", params->format,
          params->pixels_per_line, params->lines, params->bytes_per_line, params->depth);
    return status;
}

SANE_Status sane_start(SANE_Handle handle) {
    Handle *h = Valid(handle);
    if (!h) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = StartScan(*h);
    Debug(5, "sane_start: %s", sane_strstatus(status));
    return status;
}

SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length, SANE_Int *length) {
    // Cleared before the handle is checked, so a refused call also reports no data.
    if (length) {
        *length = 0;
    }
    Handle *h = Valid(handle);
    if (!h || !data || !length || max_length < 0) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Status status = ReadScan(*h, data, max_length, length);
    // Covers end of file and cancellation as well as errors: bytes are reported only together with
    // SANE_STATUS_GOOD.
    if (status != SANE_STATUS_GOOD) {
        *length = 0;
        Debug(5, "sane_read: %s", sane_strstatus(status));
    }
    return status;
}

// Safe in a signal handler and from another thread: it raises a flag, which
// the scanning thread serves at its next call, and ends the wait for a command
// in progress (PathmuxInterrupt only writes to a pipe).
void sane_cancel(SANE_Handle handle) {
    if (handle != nullptr && handle == gOpen) {
        static_cast<Handle *>(handle)->cancelRequested = 1;
        // A command the scanner hangs in (SCSI generic) ends now, not at its time-out.
        PathmuxInterrupt();
    }
}

SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking) {
    Handle *h = Valid(handle);
    // Asking for a mode makes sense only between sane_start and the end of the frame. Blocking
    // reads are then confirmed and non-blocking ones declined.
    if (!h || !h->scan.reading) {
        return SANE_STATUS_INVAL;
    }
    return non_blocking ? SANE_STATUS_UNSUPPORTED : SANE_STATUS_GOOD;
}

SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd) {
    Handle *h = Valid(handle);
    if (!h || !fd || !h->scan.reading) {
        return SANE_STATUS_INVAL;
    }
    return SANE_STATUS_UNSUPPORTED;
}

// Returns string literals, which the caller must not free. The switch has no default, so a value
// outside the enumeration falls through to the last return.
SANE_String_Const sane_strstatus(SANE_Status status) {
    switch (status) {
    case SANE_STATUS_GOOD:
        return "Success";
    case SANE_STATUS_UNSUPPORTED:
        return "Operation not supported";
    case SANE_STATUS_CANCELLED:
        return "Operation was cancelled";
    case SANE_STATUS_DEVICE_BUSY:
        return "Device busy";
    case SANE_STATUS_INVAL:
        return "Invalid argument";
    case SANE_STATUS_EOF:
        return "End of file reached";
    case SANE_STATUS_JAMMED:
        return "Document feeder jammed";
    case SANE_STATUS_NO_DOCS:
        return "Document feeder out of documents";
    case SANE_STATUS_COVER_OPEN:
        return "Scanner cover is open";
    case SANE_STATUS_IO_ERROR:
        return "Error during device I/O";
    case SANE_STATUS_NO_MEM:
        return "Out of memory";
    case SANE_STATUS_ACCESS_DENIED:
        return "Access to resource has been denied";
    }
    return "Unknown status";
}

} // extern "C"
