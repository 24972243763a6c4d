#include "orvand_scan/session.h"

#include "orvand/pathmux32.h"
#include "orvand_scan/encode_queue.h"
#include "orvand_scan/exit_codes.h"
#include "orvand_scan/image_writer.h"
#include "orvand_scan/output_name.h"
#include "orvand_scan/tone.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

namespace orvand::cli {
namespace {

volatile std::sig_atomic_t gCancel = 0;

// The low 16 bits of a result, signed.
int16_t Code(uint32_t result) {
    return static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
}

int Fail(const std::string &what, uint32_t result) {
    const char *name = ResultName(result);
    std::fprintf(stderr, "orvand-scan: %s: %s (%d%s%s)\n", what.c_str(),
                 OrvandResultMessage(static_cast<int32_t>(result)), Code(result), name ? " " : "",
                 name ? name : "");
    return ExitCodeForResult(result);
}

int Usage(const std::string &text) {
    std::fprintf(stderr, "orvand-scan: %s\n", text.c_str());
    return kExitUsage;
}

// CPU time of the calling thread (the driver's) and of the whole process
// (the encoder threads' is the difference).
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool IsDigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

uint16_t SourceFlag(const Options &o, const InitializeBlock &init) {
    if (o.source == "flatbed") {
        return ORVAND_SOURCE_FLAG_4;
    }
    if (o.source == "transparency" || o.source == "tpu") {
        return ORVAND_SOURCE_FLAG_5;
    }
    if (o.source == "film" || o.source == "aps") {
        return ORVAND_SOURCE_FLAG_6;
    }
    switch (init.attachedSource) {
    case 512:
        return ORVAND_SOURCE_FLAG_5;
    case 256:
        return ORVAND_SOURCE_FLAG_6;
    default:
        return ORVAND_SOURCE_FLAG_4;
    }
}

const char *SourceName(uint16_t flag) {
    switch (flag) {
    case ORVAND_SOURCE_FLAG_4:
        return "flatbed";
    case ORVAND_SOURCE_FLAG_5:
        return "transparency";
    case ORVAND_SOURCE_FLAG_6:
        return "film";
    default:
        return "none";
    }
}

// Everything the driver reports about one source.
struct Capabilities {
    CapabilityBlock block{};
    std::vector<int32_t> table1 = std::vector<int32_t>(256), table2 = std::vector<int32_t>(256),
                         table3 = std::vector<int32_t>(256);
    std::vector<uint16_t> resolutions = std::vector<uint16_t>(150);
    std::vector<uint16_t> patterns = std::vector<uint16_t>(13);
    ScanSettings defaults{};
};

int QueryCapabilities(uint16_t sourceFlag, Capabilities &caps) {
    caps.block.sourceFlags = sourceFlag;
    caps.block.valueTable1 = caps.table1.data();
    caps.block.valueTable2 = caps.table2.data();
    caps.block.valueTable3 = caps.table3.data();
    caps.block.resolutionList = caps.resolutions.data();
    caps.block.patternList = caps.patterns.data();
    caps.block.capabilityFlags = 0; // the plain form: it leaves the aux setting alone
    vScannerCapability(&caps.block);
    if (caps.block.result != 1) {
        return Fail("reading the scanner's capabilities", caps.block.result);
    }
    caps.defaults.sourceFlags = sourceFlag;
    vDefaultAttribute(&caps.defaults);
    if (caps.defaults.result != 1) {
        return Fail("reading the default scan settings", caps.defaults.result);
    }
    return kExitOk;
}

// 16-bit samples hold the scanner's native level: 12 or 10 bits when it
// offers those depths, else the 14 bits the driver asks for.
uint32_t SignificantBits(uint16_t depthMask) {
    if (depthMask & (1u << 11)) {
        return 12;
    }
    if (depthMask & (1u << 9)) {
        return 10;
    }
    return 14;
}

std::string Revision(uint16_t r) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", r / 256u, r % 256u);
    return text;
}

uint32_t MmToMils(double mm) {
    return static_cast<uint32_t>(std::lround(mm * 1000.0 / 25.4));
}
double MilsToMm(uint32_t mils) {
    return mils * 25.4 / 1000.0;
}

// Output pixels of an extent in thousandths of an inch, rounded half up.
uint32_t MilsToPixels(uint32_t mils, uint32_t resolution) {
    return (mils * resolution + 500) / 1000;
}

// --- Progress ---------------------------------------------------------------

class Progress {
  public:
    explicit Progress(bool on) : on_(on) {}
    void Start(const std::string &label, uint32_t total) {
        label_ = label;
        total_ = total;
        last_ = -1;
        Show(0);
    }
    void Show(uint32_t done) {
        if (!on_ || total_ == 0) {
            return;
        }
        const int percent = static_cast<int>(100ull * std::min(done, total_) / total_);
        if (percent == last_) {
            return;
        }
        last_ = percent;
        const int width = 40, filled = percent * width / 100;
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
                     "########################################", width - filled, "", percent);
        std::fflush(stderr);
    }
    void Finish() {
        if (on_ && last_ >= 0) {
            std::fputc('\n', stderr);
        }
        last_ = -1;
    }

  private:
    bool on_;
    std::string label_;
    uint32_t total_ = 0;
    int last_ = -1;
};

// --- Scan set-up ------------------------------------------------------------

struct ScanPlan {
    ScanSettings settings{};
    std::vector<uint16_t> levels = std::vector<uint16_t>(9);
    HostToneTables tone;
    std::vector<uint8_t> userPattern;
    std::vector<int32_t> frames; // film scan: the list, ended by -1
    PageFormat page;
    uint32_t areaWidthMils = 0;
};

// Fills plan.settings from the options over the scanner's defaults.
int BuildSettings(const Options &o, const Capabilities &caps, uint16_t sourceFlag, ScanPlan &plan) {
    ScanSettings &s = plan.settings;
    s = caps.defaults;
    const bool colourSensor = caps.block.imageModeMask == 15;
    ScanMode mode = o.mode;
    if (mode == ScanMode::Default) {
        mode = o.depth == 1u ? ScanMode::LineArt : colourSensor ? ScanMode::Colour : ScanMode::Grey;
    }
    uint32_t depth = o.depth.value_or(mode == ScanMode::LineArt || mode == ScanMode::Halftone ? 1u : 8u);
    if ((mode == ScanMode::LineArt || mode == ScanMode::Halftone) && depth != 1) {
        return Usage("line art and halftone scans have a depth of 1");
    }
    if ((mode == ScanMode::Colour || mode == ScanMode::Grey) && depth == 1) {
        mode = ScanMode::LineArt;
    }
    if (depth == 16 && !(caps.block.depthMask & 0x8000u)) {
        std::fprintf(stderr, "orvand-scan: the scanner does not offer 16 bits per sample\n");
        return kExitUnsupported;
    }
    const bool colour = mode == ScanMode::Colour;
    s.imageMode = colour ? 14 : 1;
    s.bitsPerSample = static_cast<uint16_t>(depth);
    s.sourceFlags = static_cast<uint16_t>(sourceFlag | (o.reuseCalibration ? 0x02 : 0));
    s.binarisation = 1;
    if (mode == ScanMode::Halftone) {
        s.binarisation = 2;
        s.patternIndex = 5;
        const std::string &p = o.halftonePattern;
        if (IsDigits(p)) {
            const long index = std::strtol(p.c_str(), nullptr, 10);
            if (index > 11) {
                return Usage("--halftone-pattern: built-in patterns are 0 to 11");
            }
            s.patternIndex = static_cast<uint16_t>(index);
        } else if (!p.empty()) {
            uint32_t side = 0;
            std::string error;
            if (!LoadHalftonePattern(p, plan.userPattern, side, error)) {
                return Usage(error);
            }
            s.binarisation = 4;
            s.userPatternSize = static_cast<uint16_t>(side);
            s.userPattern = plan.userPattern.data();
        }
    } else if (!o.halftonePattern.empty()) {
        return Usage("--halftone-pattern needs --mode halftone");
    }

    // Area: thousandths of an inch, the right and bottom edges inclusive.
    const uint32_t bedWidth = caps.defaults.lineWidth, bedLength = caps.defaults.lineCount;
    const uint32_t left = MmToMils(o.left.value_or(0)), top = MmToMils(o.top.value_or(0));
    if (left >= bedWidth || top >= bedLength) {
        return Usage("the scan area starts outside the bed (" + std::to_string(MilsToMm(bedWidth)) + " x " +
                     std::to_string(MilsToMm(bedLength)) + " mm)");
    }
    uint32_t width = o.width ? std::max(1u, MmToMils(*o.width)) : bedWidth - left;
    uint32_t length = o.height ? std::max(1u, MmToMils(*o.height)) : bedLength - top;
    width = std::min(width, bedWidth - left);
    length = std::min(length, bedLength - top);
    s.areaLeft = static_cast<uint16_t>(left);
    s.areaTop = static_cast<uint16_t>(top);
    s.areaRight = static_cast<uint16_t>(left + width - 1);
    s.areaBottom = static_cast<uint16_t>(top + length - 1);
    plan.areaWidthMils = width;
    s.resolution = static_cast<uint16_t>(o.resolution.value_or(caps.defaults.resolution));

    // Tone controls: the window takes the low byte of brightness and contrast.
    for (int c = 0; c < 3; ++c) {
        s.brightness[c] = o.brightness ? (*o.brightness)[c] : 0;
        s.contrast[c] = o.contrast ? (*o.contrast)[c] : 0;
        s.balance[c] = o.balance ? (*o.balance)[c] : 0;
    }
    uint16_t flags = 0;
    if (o.shadow || o.midtone || o.highlight) {
        const Triple none{0, 0, 0};
        for (int c = 0; c < 3; ++c) {
            plan.levels[c] = static_cast<uint16_t>(std::clamp(o.shadow.value_or(none)[c], 0, 255));
            plan.levels[3 + c] = static_cast<uint16_t>(std::clamp(o.midtone.value_or(none)[c], 0, 255));
            plan.levels[6 + c] = static_cast<uint16_t>(std::clamp(o.highlight.value_or(none)[c], 0, 255));
        }
        flags |= static_cast<uint16_t>((o.shadow ? 1 : 0) | (o.midtone ? 2 : 0) | (o.highlight ? 4 : 0));
        s.levelPoints = plan.levels.data();
    } else {
        s.levelPoints = nullptr;
    }
    s.toneTable = nullptr;
    s.toneTableSize = 0;
    if (!o.gamma.empty()) {
        std::string error;
        if (!BuildToneTables(o.gamma, depth, SignificantBits(caps.block.depthMask), colour ? 3 : 1, plan.tone,
                             error)) {
            return Usage(error);
        }
        s.toneTable = plan.tone.bytes.data();
        s.toneTableSize = plan.tone.sizeCode;
        flags |= 0x0008;
    }
    s.optionFlags = flags;

    plan.page.channels = colour ? 3 : 1;
    plan.page.bits = depth;
    plan.page.significantBits = depth == 16 ? SignificantBits(caps.block.depthMask) : depth;
    plan.page.resolution = s.resolution;
    return kExitOk;
}

// The page layout of a started frame, from the line width and count the driver
// wrote into the settings.
void PageFromSettings(const ScanSettings &s, ScanPlan &plan) {
    PageFormat &p = plan.page;
    p.lines = s.lineCount;
    if (p.bits == 1) {
        // Bi-level lines: lineWidth counts bytes; the pixels are the area's.
        p.lineBytes = s.lineWidth;
        p.pixels = std::min(MilsToPixels(plan.areaWidthMils, s.resolution), p.lineBytes * 8u);
    } else {
        p.pixels = s.lineWidth;
        p.lineBytes = p.pixels * p.channels * (p.bits / 8);
    }
}

// Removes a partial file when the scan does not complete.
struct OutputFile {
    std::string path;
    std::unique_ptr<ImageWriter> writer;
    bool keep = false;
    ~OutputFile() { Discard(); }
    void Discard() {
        writer.reset();
        if (!keep && !path.empty() && path != "-") {
            std::remove(path.c_str());
        }
        path.clear();
    }
};

struct ScanStats {
    double driverSeconds = 0, encoderSeconds = 0;
    uint64_t bytes = 0;
};

// Fills a block with "no data": white in every format (bi-level 1 = black).
void FillBlank(std::vector<uint8_t> &buffer, uint32_t bits) {
    std::fill(buffer.begin(), buffer.end(), bits == 1 ? 0x00 : 0xFF);
}

int CancelScan(const char *why) {
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    std::fprintf(stderr, "\norvand-scan: %s; scan cancelled\n", why);
    return kExitCancelled;
}

} // namespace

void RequestCancel() {
    gCancel = 1;
}

// --- Device -----------------------------------------------------------------

int OpenScanner(const Options &o, InitializeBlock &init) {
    const std::string &d = o.device;
    uint32_t wordA = 0, wordB = 0;
    std::string profile;
    if (d == "sim") {
        profile = "flatbed600";
    } else if (d.rfind("sim:", 0) == 0) {
        profile = d.substr(4);
        const size_t colon = profile.find(':');
        if (colon != std::string::npos) {
            const std::string seed = profile.substr(colon + 1);
            if (!IsDigits(seed) || seed.size() > 5 || std::stoul(seed) > 65535) {
                return Usage("device " + d + ": the seed is a number from 0 to 65535");
            }
            wordB = static_cast<uint32_t>(std::stoul(seed));
            profile.resize(colon);
        }
    } else if (d.rfind("/dev/sg", 0) == 0 && IsDigits(d.substr(7)) && d.size() <= 10) {
        wordA = 0x100 + static_cast<uint32_t>(std::stoul(d.substr(7)));
    } else if (!d.empty() && d[0] == '/') {
        if (PathmuxSelectScsiGeneric(d.c_str()) != 0) {
            std::fprintf(stderr, "orvand-scan: cannot open %s: %s\n", d.c_str(), std::strerror(errno));
            return kExitFailure;
        }
    } else {
        profile = d;
    }
    if (!profile.empty()) {
        const int p = IsDigits(profile) ? std::stoi(profile) : PathmuxProfileByName(profile.c_str());
        if (p < 1 || p >= PATHMUX_PROFILE_COUNT) {
            return Usage("unknown device " + d + " (see --list-devices)");
        }
        wordA = static_cast<uint32_t>(p);
    }
    init = InitializeBlock{};
    init.deviceWordA = static_cast<uint16_t>(wordA);
    init.deviceWordB = static_cast<uint16_t>(wordB);
    vInitializeScanner(&init);
    if (init.result != 1) {
        return Fail("cannot initialise the scanner " + d, init.result);
    }
    return kExitOk;
}

int ListDevices() {
    for (int p = 1; p < PATHMUX_PROFILE_COUNT; ++p) {
        const char *name = PathmuxProfileName(p);
        if (name) {
            std::printf("sim:%-12s simulated scanner%s\n", name, p == 1 ? " (default)" : "");
        }
    }
    if (DIR *dir = opendir("/dev")) {
        std::vector<std::string> names;
        while (dirent *e = readdir(dir)) {
            const std::string n = e->d_name;
            if (n.rfind("sg", 0) == 0 && IsDigits(n.substr(2))) {
                names.push_back("/dev/" + n);
            }
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        for (const std::string &n : names) {
            InitializeBlock init{};
            init.deviceWordA = static_cast<uint16_t>(0x100 + std::stoul(n.substr(7)));
            vInitializeScanner(&init);
            if (init.result == 1) {
                std::printf("%-16s SCSI-2 scanner, firmware %s\n", n.c_str(),
                            Revision(init.firmwareRevision).c_str());
            }
        }
    }
    return kExitOk;
}

void PrintExitCodes() {
    std::printf("%3d  success\n%3d  other failure\n%3d  usage\n%3d  output file cannot be written\n"
                "%3d  not offered by the scanner\n%3d  transport status\n%3d  interrupted\n",
                kExitOk, kExitFailure, kExitUsage, kExitOutput, kExitUnsupported, kExitTransportStatus,
                kExitCancelled);
#define ORVAND_CLI_PRINT_EXIT_(name, value, message)                                                         \
    if ((value) != 1)                                                                                        \
        std::printf("%3d  %s (%d %s)\n",                                                                     \
                    static_cast<int>(kExitResultBase) + static_cast<int>(kResultIndex_##name), message,      \
                    value, #name);
    ORVAND_RESULT_CODES(ORVAND_CLI_PRINT_EXIT_)
#undef ORVAND_CLI_PRINT_EXIT_
}

// --- Info -------------------------------------------------------------------

int PrintInfo(const Options &o, const InitializeBlock &init) {
    const uint16_t sourceFlag = SourceFlag(o, init);
    Capabilities caps;
    if (int rc = QueryCapabilities(sourceFlag, caps); rc != kExitOk) {
        return rc;
    }
    const CapabilityBlock &c = caps.block;
    SampleLinesBlock samples{};
    vGetSampleLines(&samples);
    const bool multiSample = samples.result == 1;

    std::vector<uint32_t> depths;
    for (uint32_t d = 1; d <= 16; ++d) {
        if (c.depthMask & (1u << (d - 1))) {
            depths.push_back(d);
        }
    }
    std::vector<std::string> modes;
    if (c.imageModeMask == 15) {
        modes.push_back("color");
    }
    modes.push_back("gray");
    modes.push_back("lineart");
    modes.push_back("halftone");
    std::vector<uint32_t> resolutions;
    for (uint16_t r : caps.resolutions) {
        if (r != 0) {
            resolutions.push_back(r);
        }
    }
    const uint32_t base = caps.defaults.resolution;
    const ScanSettings &def = caps.defaults;
    const char *attached = init.attachedSource == 1024  ? "flatbed"
                           : init.attachedSource == 512 ? "transparency"
                           : init.attachedSource == 256 ? "film"
                                                        : "none";
    auto join = [](const auto &list, const char *sep, bool quote) {
        std::string out;
        for (const auto &v : list) {
            if (!out.empty()) {
                out += sep;
            }
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                out += quote ? "\"" + v + "\"" : v;
            } else {
                out += std::to_string(v);
            }
        }
        return out;
    };
    std::vector<std::string> patterns;
    for (int i = 0; i < 12; ++i) {
        const uint16_t p = caps.patterns[i];
        patterns.push_back(std::to_string(p >> 12) + "x" + std::to_string((p >> 8) & 15));
    }

    if (o.json) {
        std::string device;
        for (char ch : o.device) {
            if (ch == '"' || ch == '\\') {
                device += '\\';
            }
            if (static_cast<unsigned char>(ch) >= 0x20) {
                device += ch;
            }
        }
        std::printf(
            "{\n  \"device\": \"%s\",\n  \"firmware\": \"%s\",\n  \"attachedSource\": \"%s\",\n"
            "  \"source\": \"%s\",\n  \"baseResolution\": %u,\n  \"bilevelResolution\": %u,\n"
            "  \"bedWidthMm\": %.1f,\n  \"bedLengthMm\": %.1f,\n  \"modes\": [%s],\n  \"depths\": [%s],\n"
            "  \"resolutions\": [%s],\n  \"halftonePatterns\": [%s],\n  \"lenses\": %u,\n"
            "  \"frames\": %u,\n  \"multiSampling\": %s,\n  \"maxSamples\": %u,\n"
            "  \"capabilityFlags\": %u,\n  \"defaults\": {\"mode\": \"%s\", \"depth\": %u, "
            "\"resolution\": %u, \"left\": 0, \"top\": 0, \"width\": %.1f, \"height\": %.1f}\n}\n",
            o.device.c_str(), Revision(init.firmwareRevision).c_str(), attached, SourceName(sourceFlag), base,
            c.bilevelResolutionX, MilsToMm(c.widthMils), MilsToMm(c.lengthMils),
            join(modes, ", ", true).c_str(), join(depths, ", ", false).c_str(),
            join(resolutions, ", ", false).c_str(), join(patterns, ", ", true).c_str(), c.lensCount,
            c.frameCount, multiSample ? "true" : "false", multiSample ? samples.sampleLinesMaximum : 1u,
            c.capabilityFlags, def.imageMode == 14 ? "color" : "gray", def.bitsPerSample, def.resolution,
            MilsToMm(def.lineWidth), MilsToMm(def.lineCount));
        return kExitOk;
    }
    std::printf("Device:              %s\n", o.device.c_str());
    std::printf("Firmware revision:   %s\n", Revision(init.firmwareRevision).c_str());
    std::printf("Attached source:     %s\n", attached);
    std::printf("Described source:    %s\n", SourceName(sourceFlag));
    std::printf("Optical resolution:  %u dpi\n", base);
    std::printf("Bi-level by scanner: up to %u dpi\n", c.bilevelResolutionX);
    std::printf("Bed:                 %.1f x %.1f mm\n", MilsToMm(c.widthMils), MilsToMm(c.lengthMils));
    std::printf("Modes:               %s\n", join(modes, ", ", false).c_str());
    std::printf("Depths:              %s bits\n", join(depths, ", ", false).c_str());
    if (!resolutions.empty()) {
        std::printf("Resolutions:         %u..%u dpi (%zu steps)\n", resolutions.front(), resolutions.back(),
                    resolutions.size());
    }
    std::printf("Halftone patterns:   %s (0..11)\n", join(patterns, " ", false).c_str());
    std::printf("Lenses:              %u\n", c.lensCount);
    std::printf("Film frames:         %u\n", c.frameCount);
    if (multiSample) {
        std::printf("Multi-sampling:      up to %u lines (now %u)\n", samples.sampleLinesMaximum,
                    samples.sampleLines);
    } else {
        std::printf("Multi-sampling:      no\n");
    }
    std::printf("Defaults:            %s, %u bits, %u dpi, %.1f x %.1f mm\n",
                def.imageMode == 14 ? "color" : "gray", def.bitsPerSample, def.resolution,
                MilsToMm(def.lineWidth), MilsToMm(def.lineCount));
    return kExitOk;
}

// --- Device controls --------------------------------------------------------

int RunDeviceControls(const Options &o) {
    if (!o.lamps.empty() || o.lampOffTime) {
        LampBlock now{};
        vGetLampStatus(&now);
        if (now.result != 1) {
            return Fail("reading the lamp state", now.result);
        }
        LampBlock set{};
        uint16_t word = now.lampWord & 0x8003u;
        if (!o.lamps.empty()) {
            if (o.lamps == "none" || o.lamps == "off") {
                word &= 0x8000u;
            } else if (o.lamps == "1") {
                word = static_cast<uint16_t>((word & 0x8000u) | 1u);
            } else if (o.lamps == "2") {
                word = static_cast<uint16_t>((word & 0x8000u) | 2u);
            } else if (o.lamps == "1,2" || o.lamps == "both" || o.lamps == "on") {
                word = static_cast<uint16_t>((word & 0x8000u) | 3u);
            } else {
                return Usage("--lamps: expected 1, 2, 1,2 or none");
            }
        }
        set.lampWord = word;
        set.lampOffTime = o.lampOffTime ? *o.lampOffTime
                                        : ((now.lampWord & 0x4000u) ? now.secondLampTime : now.lampOffTime);
        vSetLampStatus(&set);
        if (set.result != 1) {
            return Fail("setting the lamps", set.result);
        }
    }
    if (o.lampStatus) {
        LampBlock lamp{};
        vGetLampStatus(&lamp);
        if (lamp.result != 1) {
            return Fail("reading the lamp state", lamp.result);
        }
        const int32_t seconds = (lamp.lampWord & 0x4000u) ? lamp.secondLampTime : lamp.lampOffTime;
        std::printf("lamp 1: %s\nlamp 2: %s\nlamp-off time: %d s\nlamp timer: %s\n",
                    (lamp.lampWord & 1u) ? "on" : "off", (lamp.lampWord & 2u) ? "on" : "off", seconds,
                    (lamp.lampWord & 0x8000u) ? "on" : "off");
    }
    if (o.eject) {
        ParamBlock eject{};
        vAPSFilmEject(&eject);
        if (eject.result != 1) {
            return Fail("ejecting the film", eject.result);
        }
    }
    if (o.scroll) {
        FilmScrollBlock scroll{};
        scroll.scrollAmount = static_cast<uint16_t>(*o.scroll);
        vAPSFilmScroll(&scroll);
        if (scroll.result != 1) {
            return Fail("scrolling the film", scroll.result);
        }
    }
    if (o.holderStatus) {
        HolderStatusBlock holder{};
        vAPSHolderStatus(&holder);
        if (holder.result != 1) {
            return Fail("reading the film holder", holder.result);
        }
        std::printf("holder: %s\n", holder.holderFlag == 0 ? "none" : SourceName(holder.holderFlag));
    }
    if (o.paperSensor) {
        const int v = vPaperReady();
        if (v == 200) {
            std::printf("paper sensor: a scan is in progress\n");
        } else if (v < 0) {
            std::printf("paper sensor: the scanner did not answer\n");
            return kExitFailure;
        } else {
            const int poll = v & 0x1FF;
            std::printf("paper sensor: %s", poll == 0    ? "no event"
                                            : poll > 300 ? "event (sensor 2)"
                                                         : "event");
            if (poll != 0) {
                std::printf(", poll %d", poll > 300 ? poll - 300 : poll);
            }
            if (v >> 9) {
                std::printf(", event byte 0x%02X", (v >> 9) & 0xFF);
            }
            std::printf("\n");
        }
    }
    return kExitOk;
}

// --- Scan -------------------------------------------------------------------

int RunScan(const Options &o, const InitializeBlock &init) {
    const uint16_t sourceFlag = SourceFlag(o, init);
    // The capability read comes first: it also tells the driver whether this
    // device multi-samples.
    Capabilities caps;
    if (int rc = QueryCapabilities(sourceFlag, caps); rc != kExitOk) {
        return rc;
    }
    if (o.samples) {
        SampleLinesBlock samples{};
        samples.sampleLines = static_cast<uint16_t>(*o.samples);
        vSetSampleLines(&samples);
        if (samples.result != 1 && *o.samples > 1) {
            return Fail("multi-sampling", samples.result);
        }
    }
    if (!o.focus.empty()) {
        FilmFocusBlock focus{};
        focus.autoFocus = o.focus == "auto" ? 1 : 0;
        focus.focusPosition = o.focus == "auto" ? 0 : std::stoi(o.focus);
        vAPSFilmFocus(&focus);
        if (focus.result != 1) {
            return Fail("setting the focus", focus.result);
        }
    }
    ScanPlan plan;
    if (int rc = BuildSettings(o, caps, sourceFlag, plan); rc != kExitOk) {
        return rc;
    }

    FileFormat format = FileFormat::Pnm;
    if (o.format) {
        format = *o.format;
    } else if (o.output != "-" && !FormatFromName(o.output, format)) {
        format = FileFormat::Pnm;
    }
    const bool film = !o.frames.empty();
    std::vector<int32_t> frameNumbers;
    if (film) {
        ParseFrameList(o.frames, frameNumbers);
        plan.frames = frameNumbers;
        plan.frames.push_back(-1);
    }
    {
        std::string error;
        if (!CanHold(format, plan.page, o.encoder, error)) {
            return Usage(error);
        }
    }
    // One file per frame, unless a multi-page TIFF or PDF takes them all.
    const bool filePerFrame = film && (!HoldsSeveralPages(format) || HasFrameField(o.output));
    if (filePerFrame && o.output == "-" && frameNumbers.size() > 1) {
        return Usage("--frames with several frames needs -o with a file name");
    }
    if (format == FileFormat::Tiff && o.output == "-") {
        return Usage("TIFF needs -o with a file name");
    }
    if (o.output == "-" && isatty(STDOUT_FILENO)) {
        return Usage("not writing image data to a terminal: give -o FILE or redirect the output");
    }

    FilmScanSettings filmSettings{};
    ScanSettings *settings = &plan.settings;
    if (film) {
        std::memcpy(&filmSettings, &plan.settings, sizeof plan.settings);
        filmSettings.frameList = plan.frames.data();
        settings = reinterpret_cast<ScanSettings *>(&filmSettings);
        vAPSScannerStartScan(&filmSettings);
    } else {
        vScannerStartScan(&plan.settings);
    }
    if (settings->result != 1) {
        return Fail("starting the scan", settings->result);
    }

    const bool progressOn = o.progress.value_or(isatty(STDERR_FILENO) != 0);
    Progress progress(progressOn);
    ScanStats stats;
    const double wallStart = WallSeconds(), cpuStart = ProcessSeconds();
    OutputFile out;
    std::vector<uint8_t> buffer;
    uint32_t blockLines = 0;

    for (size_t frameIndex = 0;; ++frameIndex) {
        const bool firstFrame = frameIndex == 0;
        if (!firstFrame && (!film || frameIndex >= frameNumbers.size())) {
            break;
        }
        const int frameNumber = film ? frameNumbers[frameIndex] : 0;
        // The first call of a later frame arms it: its size is known only then,
        // and the frames of one scan share it.
        bool pageOpen = false;
        uint32_t written = 0;
        auto openPage = [&]() -> int {
            PageFromSettings(*settings, plan);
            if (plan.page.lines == 0 || plan.page.pixels == 0) {
                std::fprintf(stderr, "orvand-scan: the scan area holds no pixels at %u dpi\n",
                             plan.page.resolution);
                return kExitUsage;
            }
            if (firstFrame) {
                // Blocks of about 1 MB: small enough for a flat memory profile.
                blockLines =
                    std::max(1u, std::min(plan.page.lines, (1u << 20) / std::max(1u, plan.page.lineBytes)));
                buffer.assign(static_cast<size_t>(blockLines) * plan.page.lineBytes, 0);
            } else if (static_cast<size_t>(blockLines) * plan.page.lineBytes > buffer.size()) {
                buffer.assign(static_cast<size_t>(blockLines) * plan.page.lineBytes, 0);
            }
            if (!out.writer || filePerFrame) {
                out.keep = true; // the previous frame's file is complete
                out.Discard();
                out.keep = false;
                out.path = filePerFrame && (frameNumbers.size() > 1 || HasFrameField(o.output))
                               ? FrameFileName(o.output, frameNumber)
                               : o.output;
                std::string error;
                out.writer = OpenImageWriter(format, out.path, o.encoder, error);
                if (out.writer) {
                    // Encoding runs beside scanning, on its own thread.
                    out.writer = MakeQueuedWriter(std::move(out.writer));
                }
                if (!out.writer) {
                    out.path.clear();
                    std::fprintf(stderr, "orvand-scan: %s\n", error.c_str());
                    return kExitOutput;
                }
            }
            if (!out.writer->BeginPage(plan.page)) {
                std::fprintf(stderr, "orvand-scan: %s: %s\n", out.path.c_str(), out.writer->Error().c_str());
                return kExitOutput;
            }
            pageOpen = true;
            progress.Start(film ? "frame " + std::to_string(frameNumber) : std::string("scan"),
                           plan.page.lines);
            return kExitOk;
        };
        if (firstFrame) {
            if (int rc = openPage(); rc != kExitOk) {
                CancelScan("cannot write the image");
                return rc;
            }
        }

        // Deliver the frame block by block.
        for (;;) {
            if (gCancel) {
                progress.Finish();
                return CancelScan("interrupted");
            }
            if (buffer.empty()) {
                buffer.assign(1 << 20, 0);
                blockLines = 1;
            }
            FillBlank(buffer, plan.page.bits);
            GetImageBlock get{};
            get.buffer = buffer.data();
            get.linesRequested = pageOpen ? std::min(blockLines, plan.page.lines - written) : blockLines;
            const double t0 = ThreadSeconds();
            vScannerGetImage(&get);
            stats.driverSeconds += ThreadSeconds() - t0;
            if (get.result != 1) {
                if (!firstFrame && !pageOpen && Code(get.result) == ORVAND_RESULT_NO_SCAN_IN_PROGRESS) {
                    // The frame list ended with the last frame delivered.
                    out.keep = true;
                    goto done;
                }
                progress.Finish();
                const int rc =
                    Fail(pageOpen ? "reading the image" : "starting frame " + std::to_string(frameNumber),
                         get.result);
                ParamBlock abort{};
                vScannerAbortScan(&abort);
                if (pageOpen && written > 0) {
                    // Keep what was delivered: the rest of the page stays white.
                    FillBlank(buffer, plan.page.bits);
                    for (; written < plan.page.lines; ++written) {
                        out.writer->WriteLine(buffer.data());
                    }
                    out.keep = out.writer->EndPage() && out.writer->Close();
                }
                return rc;
            }
            if (get.linesDelivered == 0xFFFFFFFFu) {
                // The scanner has no such frame: the list ends here.
                std::fprintf(stderr, "orvand-scan: frame %d is not available; the frame list ends there\n",
                             frameNumber);
                out.keep = true;
                goto done;
            }
            if (!pageOpen) {
                if (int rc = openPage(); rc != kExitOk) {
                    CancelScan("cannot write the image");
                    return rc;
                }
            }
            const uint32_t delivered = get.linesDelivered;
            const uint32_t lines = std::min(delivered, plan.page.lines - written);
            const double e0 = ThreadSeconds();
            for (uint32_t i = 0; i < lines; ++i) {
                if (!out.writer->WriteLine(buffer.data() + static_cast<size_t>(i) * plan.page.lineBytes)) {
                    progress.Finish();
                    std::fprintf(stderr, "orvand-scan: %s: %s\n", out.path.c_str(),
                                 out.writer->Error().c_str());
                    CancelScan("cannot write the image");
                    return kExitOutput;
                }
            }
            stats.encoderSeconds += ThreadSeconds() - e0;
            stats.bytes += static_cast<uint64_t>(lines) * plan.page.lineBytes;
            written += lines;
            progress.Show(written);
            if (get.linesRemaining == 0 || written >= plan.page.lines) {
                break;
            }
        }
        // A page the driver ended early is completed with white lines.
        FillBlank(buffer, plan.page.bits);
        for (; written < plan.page.lines; ++written) {
            out.writer->WriteLine(buffer.data());
        }
        progress.Finish();
        const double e0 = ThreadSeconds();
        if (!out.writer->EndPage() || (filePerFrame && !out.writer->Close())) {
            std::fprintf(stderr, "orvand-scan: %s: %s\n", out.path.c_str(), out.writer->Error().c_str());
            CancelScan("cannot write the image");
            return kExitOutput;
        }
        stats.encoderSeconds += ThreadSeconds() - e0;
        if (film && o.output != "-" && filePerFrame) {
            std::fprintf(stderr, "orvand-scan: frame %d: %s\n", frameNumber, out.path.c_str());
        }
        out.keep = true;
    }
done:
    if (out.writer) {
        const double e0 = ThreadSeconds();
        if (!out.writer->Close()) {
            std::fprintf(stderr, "orvand-scan: %s: %s\n", out.path.c_str(), out.writer->Error().c_str());
            out.keep = false;
            return kExitOutput;
        }
        stats.encoderSeconds += ThreadSeconds() - e0;
    }
    out.keep = true;
    if (film) {
        // The list may end before its last entry (a frame the holder lacks):
        // release the scan in every case.
        ParamBlock abort{};
        vScannerAbortScan(&abort);
    }
    if (o.stats) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const double mb = static_cast<double>(stats.bytes) / (1024.0 * 1024.0);
        // The encoder threads' time: all the process spent beyond the driver's thread.
        stats.encoderSeconds = std::max(0.0, ProcessSeconds() - cpuStart - stats.driverSeconds);
        std::fprintf(
            stderr,
            "stats: %.1f MB delivered; driver and scanner %.3f s CPU (%.2f ms/MB); encoder %.3f s CPU "
            "(%.2f ms/MB); %.3f s wall; peak memory %ld kB\n",
            mb, stats.driverSeconds, mb > 0 ? stats.driverSeconds * 1000 / mb : 0.0, stats.encoderSeconds,
            mb > 0 ? stats.encoderSeconds * 1000 / mb : 0.0, WallSeconds() - wallStart, usage.ru_maxrss);
    }
    return kExitOk;
}

} // namespace orvand::cli
