/*
 * Drives a scanner from the command line through the driver's calls: it opens a device, asks what
 * it offers, and then prints that, works lamps and film, or scans into image files. OpenScanner
 * has to come first, since the other driver calls name no device and act on the one opened last.
 * For a scan, the capability answer is condensed into an Offer, BuildSettings checks the options
 * against it and fills a ScanPlan, and RunScan fetches blocks of lines and hands them to a writer.
 * A cancel flag set from outside is polled between blocks. A driver result of 1 is success
 * throughout.
 */
#include "orvand_scan/session.h"

#include "orvand/pathmux32.h"
#include "orvand_scan/exit_codes.h"
#include "writers/image_writer.h"
#include "orvand_scan/output_name.h"
#include "orvand_scan/safe_output.h"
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
#include <string>
#include <vector>

namespace orvand::cli {
namespace {

using namespace orvand::writers;

// Set by RequestCancel, read by the block loop in RunScan and by the frame loop in ProbeFrames.
// Nothing here sets it back to 0, so after an interrupt a later probe stops before its first
// frame. A volatile sig_atomic_t is a type that a signal handler may write.
volatile std::sig_atomic_t gCancel = 0;

// The low 16 bits of a result, signed.
int16_t Code(uint32_t result) {
    // Comparisons with the named result codes go through here, so the upper half does not matter:
    // 0x0001FFFE and 0x0000FFFE both give -2.
    return static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
}

// The driver's own words for a result, for the second line of a message.
void PrintDriverLine(uint32_t result) {
    // A result without a symbolic name still prints its message and number; empty text stands in
    // for the name, so %s gets no null pointer.
    const char *name = ResultName(result);
    std::fprintf(stderr, "orvand-scan:   (driver: %s, %d%s%s)\n",
                 OrvandResultMessage(static_cast<int32_t>(result)), Code(result), name ? " " : "",
                 name ? name : "");
}

// A failed driver call: what went wrong in the user's terms first, the
// driver's code and message second (for reports).
int Fail(const std::string &what, uint32_t result) {
    std::fprintf(stderr, "orvand-scan: %s\n", what.c_str());
    PrintDriverLine(result);
    return ExitCodeForResult(result);
}

// Prints just as Usage does but returns another exit code, so a script can tell the two kinds of
// refusal apart.
int Unsupported(const std::string &text) {
    std::fprintf(stderr, "orvand-scan: %s\n", text.c_str());
    return kExitUnsupported;
}

int Usage(const std::string &text) {
    std::fprintf(stderr, "orvand-scan: %s\n", text.c_str());
    return kExitUsage;
}

// CPU time of the calling thread (the driver's) and of the whole process
// (the encoder threads' is the difference).
double ThreadSeconds() {
    // This clock counts neither sleep nor the work of other threads, so a driver call that waits
    // for the scanner adds only the CPU time it used.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double ProcessSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// The monotonic clock does not jump when the system time is set, so the difference of two readings
// is a true duration.
double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Stricter than std::stoul, which would also take blanks and a sign: "-1", " 1" and empty text are
// refused here.
bool IsDigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// An explicit --source wins, with tpu and aps as other words for transparency and film. Text that
// matches none of them falls through to what the scanner reported when it was opened: 512 gives
// transparency, 256 film, and other values, such as 1024 or 0, the flatbed.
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

// These are words that --source accepts, so a printed list can be typed back in. An unknown flag
// gives "none" here, while SourceUnitName gives "flatbed" for it.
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
    // ReadCapabilities puts raw pointers to the vectors below into this block. A copy of the
    // struct would still point at the original's vectors, so hand it on by reference.
    CapabilityBlock block{};
    // The driver is given pointers without sizes, so each vector must be long enough for what it
    // writes. Slots it leaves alone stay 0.
    std::vector<int32_t> table1 = std::vector<int32_t>(256), table2 = std::vector<int32_t>(256),
                         table3 = std::vector<int32_t>(256);
    std::vector<uint16_t> resolutions = std::vector<uint16_t>(150);
    std::vector<uint16_t> patterns = std::vector<uint16_t>(13);
    ScanSettings defaults{};
};

// The source's name as the user knows the unit.
const char *SourceUnitName(uint16_t flag) {
    switch (flag) {
    case ORVAND_SOURCE_FLAG_5:
        return "transparency unit";
    case ORVAND_SOURCE_FLAG_6:
        return "film unit";
    default:
        return "flatbed";
    }
}

// Reads the capabilities quietly; the driver's result.
uint32_t ReadCapabilities(uint16_t sourceFlag, Capabilities &caps) {
    // The block is reset and its pointers are set again on each call, so no result of an earlier
    // call is left in it. Callers compare the returned result with 1.
    caps.block = CapabilityBlock{};
    caps.block.sourceFlags = sourceFlag;
    caps.block.valueTable1 = caps.table1.data();
    caps.block.valueTable2 = caps.table2.data();
    caps.block.valueTable3 = caps.table3.data();
    caps.block.resolutionList = caps.resolutions.data();
    caps.block.patternList = caps.patterns.data();
    caps.block.capabilityFlags = 0;
    vScannerCapability(&caps.block);
    return caps.block.result;
}

// The sources the scanner answers for, in the order flatbed, transparency, film.
std::vector<uint16_t> OfferedSources() {
    std::vector<uint16_t> sources;
    for (unsigned flag : {ORVAND_SOURCE_FLAG_4, ORVAND_SOURCE_FLAG_5, ORVAND_SOURCE_FLAG_6}) {
        // A fresh object for each source keeps the table entries of one out of the answer for the
        // next. A source counts as offered when its read succeeds, so other errors leave it out
        // too.
        Capabilities probe;
        if (ReadCapabilities(static_cast<uint16_t>(flag), probe) == 1) {
            sources.push_back(static_cast<uint16_t>(flag));
        }
    }
    return sources;
}

// Flatbed and film give "flatbed, film". An empty list gives "none", so the message built from it
// still has an ending.
std::string SourceNames(const std::vector<uint16_t> &sources) {
    std::string out;
    for (uint16_t flag : sources) {
        out += (out.empty() ? "" : ", ") + std::string(SourceName(flag));
    }
    return out.empty() ? "none" : out;
}

// The loud counterpart of ReadCapabilities: it also reads the default settings, prints what went
// wrong and returns an exit code. Use caps only after kExitOk, as a failure can leave the defaults
// unread.
int QueryCapabilities(uint16_t sourceFlag, Capabilities &caps) {
    if (const uint32_t result = ReadCapabilities(sourceFlag, caps);
        Code(result) == ORVAND_RESULT_MEDIUM_NOT_PRESENT) {
        // Say what the scanner has instead.
        const std::vector<uint16_t> sources = OfferedSources();
        // When film was asked for and no source answers at all, the text speaks of the holder.
        // When other sources do answer, the film unit itself is named as missing and the others
        // are listed.
        std::string text = sources.empty() && sourceFlag == ORVAND_SOURCE_FLAG_6
                               ? std::string("the film holder is not attached")
                               : "this scanner has no " + std::string(SourceUnitName(sourceFlag));
        std::fprintf(stderr, "orvand-scan: %s; sources: %s\n", text.c_str(), SourceNames(sources).c_str());
        PrintDriverLine(result);
        return kExitUnsupported;
    }
    caps.block.sourceFlags = sourceFlag;
    caps.block.valueTable1 = caps.table1.data();
    caps.block.valueTable2 = caps.table2.data();
    caps.block.valueTable3 = caps.table3.data();
    caps.block.resolutionList = caps.resolutions.data();
    caps.block.patternList = caps.patterns.data();
    caps.block.capabilityFlags = 0; // the plain form: it leaves the aux setting alone
    vScannerCapability(&caps.block);
    if (caps.block.result != 1) {
        return Fail("cannot read what the scanner offers", caps.block.result);
    }
    // The flag goes in before the call, because the defaults asked for are those of this source.
    // Later code takes the bed size from lineWidth and lineCount here, and the optical resolution
    // from resolution.
    caps.defaults.sourceFlags = sourceFlag;
    vDefaultAttribute(&caps.defaults);
    if (caps.defaults.result != 1) {
        return Fail("cannot read the scanner's default settings", caps.defaults.result);
    }
    return kExitOk;
}

// The lowest resolution a scan window may ask for: scanners refuse less,
// while the capability list starts at a hundredth of the optical resolution
// (6 dpi on a 600 dpi unit).
constexpr uint32_t kLowestWindowResolution = 10;

// What the tool accepts for one source, all from the capability answer.
struct Offer {
    uint32_t minResolution = 0, maxResolution = 0; // the driver scales above the optical resolution
    bool colour = false;
    bool sixteenBits = false;  // 16-bit samples (holding the scanner's 10, 12 or 14 bits)
    uint32_t bedWidthMils = 0; // the bed, from the default settings (whole thousandths of an inch)
    uint32_t bedLengthMils = 0;
    uint32_t framePositions = 0; // film holder positions; 0 without frames
};

// Condenses the raw answer into the limits shared by the option checks and the printed lists, so
// what PrintInfo shows and what BuildSettings accepts come from one place.
Offer OfferOf(const Capabilities &caps) {
    Offer offer;
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (uint16_t r : caps.resolutions) {
        // Zero marks an empty slot; counted as a value, it would pull the lowest resolution down
        // to 0.
        if (r != 0) {
            lo = std::min<uint32_t>(lo, r);
            hi = std::max<uint32_t>(hi, r);
        }
    }
    // A list without entries leaves the default resolution as the single choice. Without this, lo
    // would still be 0xFFFFFFFF.
    if (hi == 0) {
        lo = hi = caps.defaults.resolution;
    }
    // A list from 6 to 1200 dpi becomes the range 10 to 1200. The next line keeps the maximum from
    // falling below the minimum, which std::clamp in DefaultResolution requires.
    offer.minResolution = std::max(lo, kLowestWindowResolution);
    offer.maxResolution = std::max(hi, offer.minResolution);
    offer.colour = caps.block.imageModeMask == 15;
    offer.sixteenBits = (caps.block.depthMask & 0x8000u) != 0;
    offer.bedWidthMils = caps.defaults.lineWidth;
    offer.bedLengthMils = caps.defaults.lineCount;
    // A count of 1 is treated as no frames at all, and --frames is then refused. ProbeFrames draws
    // the same line.
    offer.framePositions = caps.block.frameCount > 1 ? caps.block.frameCount : 0;
    return offer;
}

std::string DepthList(const Offer &offer) {
    return offer.sixteenBits ? "1, 8 or 16" : "1 or 8";
}

std::string ModeList(const Offer &offer) {
    return offer.colour ? "color, gray, lineart, halftone" : "gray, lineart, halftone";
}

// The resolution of a scan without --resolution: one a person picks for a page.
uint32_t DefaultResolution(const Offer &offer) {
    // A range of 10 to 1200 gives 300, one that stops at 200 gives 200, and one that starts at 400
    // gives 400.
    return std::clamp<uint32_t>(300, offer.minResolution, offer.maxResolution);
}

// 16-bit samples hold the scanner's native level: 12 or 10 bits when it
// offers those depths, else the 14 bits the driver asks for.
uint32_t SignificantBits(uint16_t depthMask) {
    // Bit n - 1 stands for a depth of n: bit 11 for 12 bits and bit 9 for 10, just as OfferOf
    // tests bit 15 for 16. Twelve is tested first, so a mask with both gives 12.
    if (depthMask & (1u << 11)) {
        return 12;
    }
    if (depthMask & (1u << 9)) {
        return 10;
    }
    return 14;
}

// The low byte is padded to two digits: 0x0105 prints as 1.05 and 0x010C as 1.12.
std::string Revision(uint16_t r) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%02u", r / 256u, r % 256u);
    return text;
}

// Rounds to the nearest thousandth of an inch: 210 mm is 8267.7 and gives 8268. The value must be
// finite, not negative and small enough for 32 bits; BuildSettings tests that before it converts.
uint32_t MmToMils(double mm) {
    return static_cast<uint32_t>(std::lround(mm * 1000.0 / 25.4));
}
double MilsToMm(uint32_t mils) {
    return mils * 25.4 / 1000.0;
}

// Output pixels of an extent in thousandths of an inch, rounded half up.
uint32_t MilsToPixels(uint32_t mils, uint32_t resolution) {
    // 8500 mils at 300 dpi are 2550 pixels, and 5 mils are 1.5, which gives 2. The sum is formed
    // in 32 bits, so mils times resolution plus 500 has to stay below 2^32.
    return (mils * resolution + 500) / 1000;
}

std::string Mm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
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
        // A total of 0 would be a division by zero below, so such a page shows no bar.
        if (!on_ || total_ == 0) {
            return;
        }
        // done is cut to the total, so the bar stops at 100, and the 64-bit factor keeps 100 *
        // done from wrapping. 137 of 3300 lines are 4 percent, which fills 4 * 40 / 100 = 1 mark.
        const int percent = static_cast<int>(100ull * std::min(done, total_) / total_);
        if (percent == last_) {
            // Show is called once per block, and an unchanged percentage is not drawn again.
            return;
        }
        last_ = percent;
        const int width = 40, filled = percent * width / 100;
        // The carriage return goes back to the start of the line, so the bar overwrites itself.
        // The marks are cut from the fixed string and blanks fill up the rest, so that string must
        // hold at least width marks.
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
                     "########################################", width - filled, "", percent);
        std::fflush(stderr);
    }
    void Finish() {
        // The newline comes only if a bar was drawn. Error paths can therefore call this whether
        // or not a page was started, and a second call prints nothing.
        if (on_ && last_ >= 0) {
            std::fputc('\n', stderr);
        }
        last_ = -1;
    }

  private:
    bool on_;
    std::string label_;
    uint32_t total_ = 0;
    // The percentage now on the line, or -1 when there is no bar. Starting from -1 is what makes
    // Start draw the bar at 0.
    int last_ = -1;
};

// --- Scan set-up ------------------------------------------------------------

struct ScanPlan {
    // This holds raw pointers into the vectors and tone tables below, and the driver gets the
    // frame list in the same way. The plan must therefore stay in place, with its vectors
    // unchanged in size, until the scan has ended.
    ScanSettings settings{};
    // Three groups of three channels: shadow at 0 to 2, midtone at 3 to 5, highlight at 6 to 8.
    std::vector<uint16_t> levels = std::vector<uint16_t>(9);
    HostToneTables tone;
    std::vector<uint8_t> userPattern;
    std::vector<int32_t> frames; // film scan: the list, ended by -1
    PageFormat page;
    // Kept beside the settings because a bi-level scan gets its line width back in bytes;
    // PageFromSettings works out the pixels from the area.
    uint32_t areaWidthMils = 0;
    uint32_t areaLengthMils = 0;
};

// Fills plan.settings from the options over the scanner's defaults.
int BuildSettings(const Options &o, const Capabilities &caps, uint16_t sourceFlag, ScanPlan &plan) {
    // A refused option leaves the plan half filled, so the caller must stop on a code other than
    // kExitOk. The order matters: the depth is settled before the tone tables that are built for
    // it, and the resolution before the area, whose smallest size depends on it.
    ScanSettings &s = plan.settings;
    s = caps.defaults;
    const Offer offer = OfferOf(caps);
    ScanMode mode = o.mode;
    if (mode == ScanMode::Default) {
        // A depth of 1 by itself asks for line art. Otherwise the scan is in colour where the
        // scanner has it and grey where not. An unset depth does not compare equal to 1u.
        mode = o.depth == 1u ? ScanMode::LineArt : offer.colour ? ScanMode::Colour : ScanMode::Grey;
    }
    // An unset depth follows the mode: 1 for line art and halftone, 8 for colour and grey. A given
    // depth that does not suit the mode is refused below, not adjusted.
    uint32_t depth = o.depth.value_or(mode == ScanMode::LineArt || mode == ScanMode::Halftone ? 1u : 8u);
    if ((mode == ScanMode::LineArt || mode == ScanMode::Halftone) && depth != 1) {
        return Usage("line art and halftone scans have a depth of 1, not " + std::to_string(depth));
    }
    if ((mode == ScanMode::Colour || mode == ScanMode::Grey) && depth == 1) {
        return Usage(std::string(mode == ScanMode::Colour ? "colour" : "grey") + " scans have 8" +
                     (offer.sixteenBits ? " or 16" : "") +
                     " bits per sample; a depth of 1 is --mode lineart or halftone");
    }
    if (mode == ScanMode::Colour && !offer.colour) {
        return Unsupported("this scanner scans in grey only; modes: " + ModeList(offer));
    }
    if (depth == 16 && !offer.sixteenBits) {
        return Unsupported("this scanner does not offer 16 bits per sample; depths: " + DepthList(offer));
    }
    const bool colour = mode == ScanMode::Colour;
    s.imageMode = colour ? 14 : 1;
    s.bitsPerSample = static_cast<uint16_t>(depth);
    // Reusing the calibration adds bit 0x02 to the source, so from here on s.sourceFlags is not a
    // bare source flag; compare sourceFlag instead.
    s.sourceFlags = static_cast<uint16_t>(sourceFlag | (o.reuseCalibration ? 0x02 : 0));
    s.binarisation = 1;
    if (mode == ScanMode::Halftone) {
        s.binarisation = 2;
        // Without --halftone-pattern this built-in pattern is used, the default that
        // PrintAllOptions shows. A number replaces the index; a file changes binarisation from 2
        // to 4 as well.
        s.patternIndex = 5;
        const std::string &p = o.halftonePattern;
        // Text made of digits is an index, never a file name: a pattern file called 7 has to be
        // given as ./7.
        if (IsDigits(p)) {
            // For a number too big for a long, strtol gives the largest long, so that input fails
            // the test against 11 too.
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

    // Resolution: the capability's range; the driver scales above the optical one.
    const uint32_t resolution = o.resolution.value_or(DefaultResolution(offer));
    if (resolution < offer.minResolution || resolution > offer.maxResolution) {
        return Unsupported("--resolution " + std::to_string(resolution) + ": this scanner scans at " +
                           std::to_string(offer.minResolution) + " to " +
                           std::to_string(offer.maxResolution) + " dpi");
    }

    // Area: thousandths of an inch, the right and bottom edges inclusive. An
    // area beyond the bed is refused, never clipped.
    const uint32_t bedWidth = offer.bedWidthMils, bedLength = offer.bedLengthMils;
    const std::string bed = "the bed is " + Mm(MilsToMm(bedWidth)) + " x " + Mm(MilsToMm(bedLength)) + " mm";
    const double bedWidthMm = MilsToMm(bedWidth), bedLengthMm = MilsToMm(bedLength);
    struct Edge {
        const char *name;
        std::optional<double> value;
        double max;
        bool extent; // -x, -y: above 0
    } edges[] = {{"-l", o.left, bedWidthMm, false},
                 {"-t", o.top, bedLengthMm, false},
                 {"-x", o.width, bedWidthMm, true},
                 {"-y", o.height, bedLengthMm, true}};
    // The bed's size is printed to a tenth of a millimetre: what is printed is taken.
    const uint32_t slack = 2;
    for (const Edge &e : edges) {
        // The order of the tests matters: NaN, infinity and values above 1e6 are caught before
        // MmToMils, so lround gets a number it can convert. The slack covers printed sizes: a bed
        // of 8267 mils prints as 210.0 mm, and 210.0 typed back is 8268, within 8267 + 2.
        if (e.value && (!std::isfinite(*e.value) || *e.value < 0 || (e.extent && *e.value <= 0) ||
                        *e.value > 1e6 || MmToMils(*e.value) > MmToMils(e.max) + slack)) {
            return Usage(std::string(e.name) + " " + Mm(*e.value) + ": expected " +
                         (e.extent ? "above 0" : "0") + " to " + Mm(e.max) + " mm (" + bed + ")");
        }
    }
    const uint32_t left = MmToMils(o.left.value_or(0)), top = MmToMils(o.top.value_or(0));
    // This must pass before bedWidth - left is formed below, which would otherwise wrap round. An
    // offset equal to the bed's size gets past the loop above but leaves no area, so it is refused
    // here.
    if (left >= bedWidth || top >= bedLength) {
        return Usage("the scan area starts outside the bed (" + bed + ")");
    }
    // Without -x the area runs to the right edge of the bed, and without -y to its far end: a left
    // edge of 500 on a bed of 8500 gives a width of 8000.
    uint32_t width = o.width ? MmToMils(*o.width) : bedWidth - left;
    uint32_t length = o.height ? MmToMils(*o.height) : bedLength - top;
    // The loop above tested each option alone; this tests offset and extent together. With a left
    // edge of 500 on a bed of 8500, a width of 8002 passes and is cut to 8000 below, while 8003 is
    // refused.
    if (width > bedWidth - left + slack || length > bedLength - top + slack) {
        return Usage("the scan area reaches beyond the bed (" + bed + "): -l plus -x may be at most " +
                     Mm(bedWidthMm) + " mm, -t plus -y at most " + Mm(bedLengthMm) + " mm");
    }
    // Within the rounding of the printed size: the edge of the bed.
    width = std::min(width, bedWidth - left);
    length = std::min(length, bedLength - top);
    // At least one of the scanner's pixels and one output pixel each way.
    const uint32_t base = caps.defaults.resolution, scanned = std::min(resolution, base);
    // Takes the smaller of the output pixels and the scanner's pixels. At 300 dpi on a 600 dpi
    // unit, 3 mils make 1 output pixel, but 3 * 600 / 1000 = 1 and then 1 * 300 / 600 = 0, so the
    // area is too small; with 4 mils both counts are 1.
    auto pixels = [&](uint32_t mils) {
        return std::min(MilsToPixels(mils, resolution), mils * base / 1000 * scanned / base);
    };
    // base is tested first because the lambda divides by it.
    if (base == 0 || pixels(width) == 0 || pixels(length) == 0) {
        // The extent of one pixel in millimetres. Adding 0.05 makes the one-decimal print round
        // up: 300 dpi gives 0.085, shown as 0.1.
        const double least = 25.4 * std::max(1000.0 / scanned, 1000.0 / base) / 1000.0;
        return Usage("the scan area is too small: at " + std::to_string(resolution) +
                     " dpi it needs at least " + Mm(least + 0.05) + " mm each way");
    }
    s.areaLeft = static_cast<uint16_t>(left);
    s.areaTop = static_cast<uint16_t>(top);
    // The edge is inclusive: a width of 8500 from 0 ends at 8499. The width is at least 1 here,
    // since 0 was refused as too small.
    s.areaRight = static_cast<uint16_t>(left + width - 1);
    s.areaBottom = static_cast<uint16_t>(top + length - 1);
    plan.areaWidthMils = width;
    plan.areaLengthMils = length;
    s.resolution = static_cast<uint16_t>(resolution);

    // Tone controls: the window takes the low byte of brightness and contrast.
    for (int c = 0; c < 3; ++c) {
        // An option left out gives 0, whatever the scanner's defaults held in these fields.
        s.brightness[c] = o.brightness ? (*o.brightness)[c] : 0;
        s.contrast[c] = o.contrast ? (*o.contrast)[c] : 0;
        s.balance[c] = o.balance ? (*o.balance)[c] : 0;
    }
    uint16_t flags = 0;
    if (o.shadow || o.midtone || o.highlight) {
        const Triple none{0, 0, 0};
        for (int c = 0; c < 3; ++c) {
            // Clamped before the cast, so -5 becomes 0 and 300 becomes 255 instead of wrapping in
            // 16 bits.
            plan.levels[c] = static_cast<uint16_t>(std::clamp(o.shadow.value_or(none)[c], 0, 255));
            plan.levels[3 + c] = static_cast<uint16_t>(std::clamp(o.midtone.value_or(none)[c], 0, 255));
            plan.levels[6 + c] = static_cast<uint16_t>(std::clamp(o.highlight.value_or(none)[c], 0, 255));
        }
        // Shadow and highlight together give 1 | 4 = 5, and --gamma later adds 8 for 13. A group
        // that was not given holds zeros in levels, so its missing bit is what tells it from a
        // given 0.
        flags |= static_cast<uint16_t>((o.shadow ? 1 : 0) | (o.midtone ? 2 : 0) | (o.highlight ? 4 : 0));
        s.levelPoints = plan.levels.data();
    } else {
        // The settings began as a copy of the defaults, so the pointer is cleared rather than left
        // at whatever came with them.
        s.levelPoints = nullptr;
    }
    s.toneTable = nullptr;
    s.toneTableSize = 0;
    if (!o.gamma.empty()) {
        std::string error;
        // The tables are made for the depth and channels chosen above. They stay in plan.tone, and
        // s.toneTable only points at them.
        if (!BuildToneTables(o.gamma, depth, SignificantBits(caps.block.depthMask), colour ? 3 : 1, plan.tone,
                             error)) {
            return Usage(error);
        }
        s.toneTable = plan.tone.bytes.data();
        s.toneTableSize = plan.tone.sizeCode;
        flags |= 0x0008;
    }
    s.optionFlags = flags;

    // Only what is known before the start goes into the page; pixels, lines and lineBytes are
    // filled by PageFromSettings. CanHold in RunScan is called with the page in this state.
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
    // Valid only after the start, or for a later frame after its first block. For film, s has to
    // be the film settings that were started, because the driver does not write into plan.settings
    // then.
    p.lines = s.lineCount;
    if (p.bits == 1) {
        // Bi-level lines: lineWidth counts bytes; the pixels are the area's.
        p.lineBytes = s.lineWidth;
        // Lines are padded to whole bytes: 2550 pixels take 319 bytes, which have room for 2552,
        // and the smaller number keeps the two spare bits from counting as pixels.
        p.pixels = std::min(MilsToPixels(plan.areaWidthMils, s.resolution), p.lineBytes * 8u);
    } else {
        p.pixels = s.lineWidth;
        // In colour, 2550 pixels take 7650 bytes a line at 8 bits and 15300 at 16.
        p.lineBytes = p.pixels * p.channels * (p.bits / 8);
    }
}

// One output file: its writer and the safe file under it. Until Finish the
// target is untouched; destroyed unfinished, the temporary file goes.
struct OutputFile {
    SafeOutput file;
    std::unique_ptr<ImageWriter> writer;

    ~OutputFile() { Abandon(); }
    bool Open(FileFormat format, const std::string &target, const EncoderSettings &encoder,
              std::string &error) {
        // This comes before the writer is made, because it decides which path the writer opens.
        if (!file.Open(target, error)) {
            return false;
        }
        writer = OpenImageWriter(format, file.WritePath(), encoder, error);
        if (writer) {
            // Encoding runs beside scanning, on its own thread.
            writer = MakeQueuedWriter(std::move(writer));
        }
        // Without this, a writer that could not be opened would leave the new temporary file
        // behind.
        if (!writer) {
            file.Abandon();
            return false;
        }
        return true;
    }
    // Closes the writer and gives the file the target's name.
    bool Finish(std::string &error) {
        // Nothing is open, so there is nothing to finish and a second call is harmless.
        if (!writer) {
            return true;
        }
        // The writer is closed before the rename, so errors that show up only at the end are
        // caught while a regular target still has its old content.
        const bool closed = writer->Close();
        if (!closed) {
            // The text is copied before Abandon destroys the writer that supplied it.
            error = writer->Error();
            Abandon();
            return false;
        }
        // An empty writer marks the file as finished; RunScan looks at it after the loop to see
        // whether a commit is still due.
        writer.reset();
        return file.Commit(error);
    }
    void Abandon() {
        // The writer is destroyed before its file is removed. After a Finish both steps do
        // nothing, so the destructor may run then as well.
        writer.reset();
        file.Abandon();
    }
    // The name the user knows, not the temporary one. It stays available after Finish, when
    // RunScan prints it for a completed frame.
    const std::string &Name() const { return file.Target(); }
};

struct ScanStats {
    double driverSeconds = 0, encoderSeconds = 0;
    uint64_t bytes = 0;
};

// Fills a block with "no data": white in every format (bi-level 1 = black).
void FillBlank(std::vector<uint8_t> &buffer, uint32_t bits) {
    std::fill(buffer.begin(), buffer.end(), bits == 1 ? 0x00 : 0xFF);
}

// Stops the driver and says why. The leading newline gets off a line where a progress bar may
// still stand. The returned code suits an interrupt; callers that stop because of a write error
// ignore it and return their own.
int CancelScan(const char *why) {
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    std::fprintf(stderr, "\norvand-scan: %s; scan cancelled\n", why);
    return kExitCancelled;
}

// Frame numbers as the film counts them (from 1), e.g. "1-3, 5".
std::string FrameRanges(const std::vector<int32_t> &frames) {
    std::string out;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        // j moves to the end of a run: for {1, 2, 3, 5} the first pass has i = 0 and j = 2 and
        // gives "1-3", the next gives "5". The list is not sorted, so {3, 2} prints as "3, 2".
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) {
            ++j;
        }
        if (!out.empty()) {
            out += ", ";
        }
        out += std::to_string(frames[i]);
        if (j > i) {
            out += '-';
            out += std::to_string(frames[j]);
        }
        i = j + 1;
    }
    return out.empty() ? "none" : out;
}

// The chosen output format: --format, else the file name's extension; a name
// without one, a device and standard output get PNM.
int ChooseFormat(const Options &o, FileFormat &format) {
    format = FileFormat::Pnm;
    // --format wins over the name, even when the extension stands for another format.
    if (o.format) {
        format = *o.format;
        return kExitOk;
    }
    if (o.output == "-" || FileExtension(o.output).empty()) {
        return kExitOk;
    }
    if (!FormatFromName(o.output, format)) {
        return Usage("cannot tell what to write to " + o.output + ": ." + FileExtension(o.output) +
                     " is not a format this tool writes (" + FormatExtensionList() +
                     "); name the file so, or give --format " + FormatList("|"));
    }
    return kExitOk;
}

// Film frames that hold pictures, found by scanning a pixel of each frame
// position in turn (the capability tells only the positions). Positions are
// numbered from 1.
std::vector<int32_t> ProbeFrames(uint16_t sourceFlag, const Capabilities &caps) {
    std::vector<int32_t> present;
    // This starts a scan of its own and aborts it at the end, so a scan in progress has to be
    // aborted before the call, as noSuchFrame does.
    const uint32_t positions = caps.block.frameCount;
    if (positions <= 1) {
        return present;
    }
    std::vector<int32_t> list;
    for (uint32_t f = 0; f < positions; ++f) {
        list.push_back(static_cast<int32_t>(f));
    }
    list.push_back(-1);
    FilmScanSettings film{};
    // Relies on FilmScanSettings beginning with the layout of ScanSettings. Pointers held by the
    // defaults come along, which is why levelPoints and toneTable are cleared below.
    std::memcpy(&film, &caps.defaults, sizeof caps.defaults);
    film.sourceFlags = sourceFlag;
    film.imageMode = 1;
    film.bitsPerSample = 8;
    film.resolution =
        static_cast<uint16_t>(std::max<uint32_t>(kLowestWindowResolution, caps.defaults.resolution / 100u));
    // The side of the probe square in mils, two dots at the probe's resolution: 2400 dpi optical
    // gives 24 dpi and 2000000 / 24 / 1000 = 83, while 600 dpi gives the minimum of 10 dpi and
    // 200.
    const uint32_t side =
        std::max(1u, 2000u * 1000u / std::max(1u, static_cast<uint32_t>(film.resolution)) / 1000u);
    film.areaLeft = film.areaTop = 0;
    film.areaRight = static_cast<uint16_t>(std::min<uint32_t>(side, caps.defaults.lineWidth) - 1);
    film.areaBottom = static_cast<uint16_t>(std::min<uint32_t>(side, caps.defaults.lineCount) - 1);
    film.levelPoints = nullptr;
    film.toneTable = nullptr;
    film.optionFlags = 0;
    film.frameList = list.data();
    vAPSScannerStartScan(&film);
    if (film.result != 1) {
        return present;
    }
    std::vector<uint8_t> buffer(1 << 16);
    for (uint32_t f = 0; f < positions && !gCancel; ++f) {
        bool done = false;
        while (!done) {
            GetImageBlock get{};
            get.buffer = buffer.data();
            // In 8-bit grey the line width is also the bytes of a line, so this is the number of
            // whole lines the buffer holds. The two max calls avoid a division by zero and a
            // request for no lines.
            get.linesRequested =
                std::max(1u, static_cast<uint32_t>(buffer.size()) / std::max<uint32_t>(1, film.lineWidth));
            vScannerGetImage(&get);
            if (get.result != 1 || get.linesDelivered == 0xFFFFFFFFu) {
                // An error or the end mark finishes the search: with f at positions, the push
                // below is skipped and the outer loop ends as well, so positions after this one
                // are not tried.
                f = positions;
                break;
            }
            // A frame has to be read to its last line before the calls move on to the next one.
            done = get.linesRemaining == 0;
        }
        if (f < positions) {
            present.push_back(static_cast<int32_t>(f + 1));
        }
    }
    // Reached after a full pass, an error or an interrupt alike, so the probe does not leave its
    // scan running for the next start.
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    return present;
}

} // namespace

// Only stores the flag, so a signal handler may call it. The scan stops at the next poll, once the
// driver call in progress has returned.
void RequestCancel() {
    gCancel = 1;
}

// --- Device -----------------------------------------------------------------

int OpenScanner(const Options &o, InitializeBlock &init) {
    // Takes sim, sim:NAME, sim:NAME:SEED, /dev/sgN, another absolute path, or a bare profile name
    // or number. Each form comes down to the two device words for vInitializeScanner; a path
    // opened by name is selected beforehand and leaves both words 0.
    const std::string &d = o.device;
    uint32_t wordA = 0, wordB = 0;
    std::string profile;
    if (d == "sim") {
        profile = "flatbed600";
    } else if (d.rfind("sim:", 0) == 0) {
        profile = d.substr(4);
        // For sim:flatbed600:7 the profile is "flatbed600:7" at this point; 7 goes to wordB, and
        // the resize leaves "flatbed600".
        const size_t colon = profile.find(':');
        if (colon != std::string::npos) {
            const std::string seed = profile.substr(colon + 1);
            // The length is tested before stoul, so a long row of digits does not make it throw.
            // Five digits can still be 99999, hence the last test.
            if (!IsDigits(seed) || seed.size() > 5 || std::stoul(seed) > 65535) {
                return Usage("device " + d + ": the seed is a number from 0 to 65535");
            }
            wordB = static_cast<uint32_t>(std::stoul(seed));
            profile.resize(colon);
        }
    } else if (d.rfind("/dev/sg", 0) == 0 && IsDigits(d.substr(7)) && d.size() <= 10 &&
               std::stoul(d.substr(7)) <= 0xFF) {
        // /dev/sg3 gives 0x103. A number above 255 does not fit the low byte, so /dev/sg300 goes
        // to the branch below and is selected by its path.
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
        // A profile can be given by name or by number. Either way the result has to lie between 1
        // and PATHMUX_PROFILE_COUNT - 1.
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
        return Fail("cannot open the scanner " + d, init.result);
    }
    return kExitOk;
}

// The model of the scanner just opened, from what it reports: "600 dpi
// colour flatbed", "2400 dpi colour film unit", ...
std::string DescribeModel() {
    // Asks about the scanner opened last, so it has to run after one device's vInitializeScanner
    // and before the next one's.
    const std::vector<uint16_t> sources = OfferedSources();
    if (sources.empty()) {
        return "scanner";
    }
    Capabilities caps;
    if (ReadCapabilities(sources.front(), caps) != 1) {
        return "scanner";
    }
    caps.defaults.sourceFlags = sources.front();
    vDefaultAttribute(&caps.defaults);
    // When the defaults cannot be read, the base is 0 and the text simply leaves the resolution
    // out.
    const uint32_t base = caps.defaults.result == 1 ? caps.defaults.resolution : 0;
    std::string text = (base ? std::to_string(base) + " dpi " : std::string()) +
                       (caps.block.imageModeMask == 15 ? "colour " : "grey ");
    for (size_t i = 0; i < sources.size(); ++i) {
        // Commas separate the units, with "and" before the last: three sources give "flatbed,
        // transparency unit and film unit".
        text += (i == 0                    ? ""
                 : i + 1 == sources.size() ? " and "
                                           : ", ") +
                std::string(SourceUnitName(sources[i]));
    }
    if (caps.block.bilevelResolutionX > base && base != 0) {
        text += ", line art up to " + std::to_string(caps.block.bilevelResolutionX) + " dpi";
    }
    return text;
}

// Lists the simulated profiles first, then the devices found. Each is opened in order to describe
// it, so afterwards the driver is on the last one tried, and a caller that wants to go on has to
// open its own.
int ListDevices() {
    for (int p = 1; p < PATHMUX_PROFILE_COUNT; ++p) {
        const char *name = PathmuxProfileName(p);
        if (!name) {
            continue;
        }
        InitializeBlock init{};
        init.deviceWordA = static_cast<uint16_t>(p);
        vInitializeScanner(&init);
        const std::string model = init.result == 1 ? DescribeModel() : std::string("scanner");
        std::printf("sim:%-12s simulated %s%s\n", name, model.c_str(), p == 1 ? " (default)" : "");
    }
    // The SCSI generic nodes that answer INQUIRY as a scanner of this family.
    std::vector<PathmuxScannerEntry> found(16);
    // A count above the vector's size means that not all entries fitted, so the vector grows and
    // the call is made again. The second answer can differ from the first, so the final size is
    // clamped to what the vector holds; that also turns a negative count into 0.
    int count = PathmuxListScanners(found.data(), static_cast<uint32_t>(found.size()));
    if (count > static_cast<int>(found.size())) {
        found.resize(static_cast<size_t>(count));
        count = PathmuxListScanners(found.data(), static_cast<uint32_t>(found.size()));
    }
    found.resize(static_cast<size_t>(std::clamp(count, 0, static_cast<int>(found.size()))));
    for (const PathmuxScannerEntry &e : found) {
        InitializeBlock init{};
        init.deviceWordA = e.deviceWordA;
        // An entry without a device word can be reached only by its path, which has to be selected
        // before vInitializeScanner. One that cannot be selected is left out of the list.
        if (e.deviceWordA == 0 && PathmuxSelectScsiGeneric(e.path) != 0) {
            continue;
        }
        vInitializeScanner(&init);
        if (init.result == 1) {
            std::printf("%-16s %s, firmware %s\n", e.path, DescribeModel().c_str(),
                        Revision(init.firmwareRevision).c_str());
        }
    }
    return kExitOk;
}

// Prints the fixed exit codes from their constants, then one line for each driver result except 1,
// which is success.
void PrintExitCodes() {
    std::printf("%3d  success\n%3d  other failure\n%3d  usage\n%3d  output file cannot be written\n"
                "%3d  not offered by the scanner\n%3d  transport status\n%3d  interrupted\n",
                kExitOk, kExitFailure, kExitUsage, kExitOutput, kExitUnsupported, kExitTransportStatus,
                kExitCancelled);
// ORVAND_RESULT_CODES expands this once per result with its name, value and message. The exit code
// is the base plus the result's index in the list, not the result's own value, and #name prints
// the symbol as spelled there.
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
    // A scanner without multi-sampling fails this call. The fields of samples are then not used,
    // and a maximum of 1 is shown.
    const bool multiSample = samples.result == 1;

    // The depths a scan may ask for: the scanner's 10, 12 or 14 bits come in
    // 16-bit samples.
    const Offer offer = OfferOf(caps);
    std::vector<uint32_t> depths = {1, 8};
    if (offer.sixteenBits) {
        depths.push_back(16);
    }
    // For a film source with several positions this runs a short scan, so asking for information
    // can set the scanner to work.
    const std::vector<int32_t> frames = ProbeFrames(sourceFlag, caps);
    std::vector<std::string> modes;
    if (c.imageModeMask == 15) {
        modes.push_back("color");
    }
    modes.push_back("gray");
    modes.push_back("lineart");
    modes.push_back("halftone");
    std::vector<uint32_t> resolutions;
    for (uint16_t r : caps.resolutions) {
        // minResolution is at least 10, so this also drops the empty slots and keeps the list in
        // line with the printed range.
        if (r >= offer.minResolution && r <= offer.maxResolution) {
            resolutions.push_back(r);
        }
    }
    const uint32_t base = caps.defaults.resolution;
    const ScanSettings &def = caps.defaults;
    const char *attached = init.attachedSource == 1024  ? "flatbed"
                           : init.attachedSource == 512 ? "transparency"
                           : init.attachedSource == 256 ? "film"
                                                        : "none";
    // Serves numbers and strings alike. The branch is chosen at compile time, since std::to_string
    // does not take a string; quote makes the result fit a JSON array.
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
    // Twelve entries match the indexes 0 to 11 that --halftone-pattern takes. The two numbers come
    // from the top two groups of four bits: 0x8400 would print as 8x4.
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
            "  \"resolutionRange\": [%u, %u],\n  \"defaultResolution\": %u,\n"
            "  \"resolutions\": [%s],\n  \"halftonePatterns\": [%s],\n  \"lenses\": %u,\n"
            "  \"framePositions\": %u,\n  \"frames\": [%s],\n  \"multiSampling\": %s,\n  \"maxSamples\": "
            "%u,\n"
            "  \"capabilityFlags\": %u,\n  \"defaults\": {\"mode\": \"%s\", \"depth\": %u, "
            "\"resolution\": %u, \"left\": 0, \"top\": 0, \"width\": %.1f, \"height\": %.1f}\n}\n",
            o.device.c_str(), Revision(init.firmwareRevision).c_str(), attached, SourceName(sourceFlag), base,
            c.bilevelResolutionX, MilsToMm(c.widthMils), MilsToMm(c.lengthMils),
            join(modes, ", ", true).c_str(), join(depths, ", ", false).c_str(), offer.minResolution,
            offer.maxResolution, DefaultResolution(offer), join(resolutions, ", ", false).c_str(),
            join(patterns, ", ", true).c_str(), c.lensCount, offer.framePositions,
            join(frames, ", ", false).c_str(), multiSample ? "true" : "false",
            multiSample ? samples.sampleLinesMaximum : 1u, c.capabilityFlags,
            def.imageMode == 14 ? "color" : "gray", def.bitsPerSample, DefaultResolution(offer),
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
    std::printf("Depths:              %s bits", join(depths, ", ", false).c_str());
    if (offer.sixteenBits) {
        std::printf(" (16-bit samples hold %u significant bits)", SignificantBits(c.depthMask));
    }
    std::printf("\nResolutions:         %u..%u dpi (above %u dpi the driver scales)\n", offer.minResolution,
                offer.maxResolution, base);
    std::printf("Halftone patterns:   %s (0..11)\n", join(patterns, " ", false).c_str());
    std::printf("Lenses:              %u\n", c.lensCount);
    if (offer.framePositions > 0) {
        std::printf("Film frames:         %s hold pictures (%u positions)\n", FrameRanges(frames).c_str(),
                    offer.framePositions);
    } else {
        std::printf("Film frames:         none\n");
    }
    if (multiSample) {
        std::printf("Multi-sampling:      up to %u lines (now %u)\n", samples.sampleLinesMaximum,
                    samples.sampleLines);
    } else {
        std::printf("Multi-sampling:      no\n");
    }
    std::printf("Defaults:            %s, %u bits, %u dpi, %.1f x %.1f mm\n",
                def.imageMode == 14 ? "color" : "gray", def.bitsPerSample, DefaultResolution(offer),
                MilsToMm(def.lineWidth), MilsToMm(def.lineCount));
    return kExitOk;
}

// --- All options --------------------------------------------------------------

void PrintVersion() {
    std::printf("orvand-scan %s\n", ORVAND_VERSION);
}

int PrintAllOptions(const Options &o, const InitializeBlock &init) {
    const uint16_t sourceFlag = SourceFlag(o, init);
    Capabilities caps;
    if (int rc = QueryCapabilities(sourceFlag, caps); rc != kExitOk) {
        return rc;
    }
    const Offer offer = OfferOf(caps);
    SampleLinesBlock samples{};
    vGetSampleLines(&samples);
    // The sources are probed one by one, so the list shows only those that answer, in the form
    // flatbed|film.
    const std::vector<uint16_t> sources = OfferedSources();
    std::string sourceList;
    for (uint16_t flag : sources) {
        if (!sourceList.empty()) {
            sourceList += '|';
        }
        sourceList += SourceName(flag);
    }
    std::string depths = offer.sixteenBits ? "1|8|16" : "1|8";
    // Writes limits and default in one form: 0 to 10 with a default of 5 gives "0..10 [5]".
    auto range = [](IntRange r, int32_t now) {
        return std::to_string(r.min) + ".." + std::to_string(r.max) + " [" + std::to_string(now) + "]";
    };
    const double width = MilsToMm(offer.bedWidthMils), length = MilsToMm(offer.bedLengthMils);
    std::printf("All options specific to device `%s':\n", o.device.c_str());
    std::printf("  Scan mode:\n");
    std::printf("    --mode %s [%s]\n        Scan mode.\n",
                offer.colour ? "color|gray|lineart|halftone" : "gray|lineart|halftone",
                offer.colour ? "color" : "gray");
    std::printf("    --depth %s [8]\n        Bits per sample; 1 for lineart and halftone.\n", depths.c_str());
    std::printf("    --resolution %u..%udpi [%u]\n        Resolution; above %u dpi the driver scales.\n",
                offer.minResolution, offer.maxResolution, DefaultResolution(offer), caps.defaults.resolution);
    std::printf("    --source %s [%s]\n        Scan source.\n", sourceList.c_str(), SourceName(sourceFlag));
    std::printf("    --halftone-pattern 0..11|FILE [5]\n        Halftone pattern for --mode halftone.\n");
    if (samples.result == 1) {
        std::printf("    --samples 1..%u [%u]\n        Lines sampled and averaged per line.\n",
                    samples.sampleLinesMaximum, samples.sampleLines);
    } else {
        std::printf("    --samples 1 [1]\n        Multi-sampling: not offered.\n");
    }
    if (offer.framePositions > 0) {
        // Only frames that the probe scan finds are printed here, not the number of positions, so
        // this option list can set the film unit to work.
        const std::vector<int32_t> frames = ProbeFrames(sourceFlag, caps);
        std::printf("    --frames %s [inactive]\n        Film frames to scan (frames with pictures).\n",
                    FrameRanges(frames).c_str());
        std::printf("    --focus auto|%d..%d [auto]\n        Film focus.\n", kFocusRange.min,
                    kFocusRange.max);
    }
    std::printf("  Geometry:\n");
    std::printf("    -l 0..%.1fmm [0]\n        Left edge of the area.\n", width);
    std::printf("    -t 0..%.1fmm [0]\n        Top edge of the area.\n", length);
    std::printf("    -x 0..%.1fmm [%.1f]\n        Width of the area.\n", width, width);
    std::printf("    -y 0..%.1fmm [%.1f]\n        Height of the area.\n", length, length);
    std::printf("  Enhancement:\n");
    std::printf("    --brightness %s\n", range(kBrightnessRange, 0).c_str());
    std::printf("    --contrast %s\n", range(kContrastRange, 0).c_str());
    std::printf("    --balance %s\n        Percent added per channel.\n", range(kBalanceRange, 0).c_str());
    std::printf("    --shadow %s\n", range(kLevelRange, 0).c_str());
    std::printf("    --midtone %s\n", range(kLevelRange, 128).c_str());
    std::printf("    --highlight %s\n", range(kLevelRange, 255).c_str());
    std::printf("    --gamma VALUE|FILE [inactive]\n        Tone curve.\n");
    std::printf("  Device controls (without a scan):\n");
    std::printf("    --lamps 1|2|1,2|none\n    --lamp-off-time 0..1000000s\n    --lamp-status\n");
    if (offer.framePositions > 0) {
        std::printf("    --eject\n    --scroll 0..255\n    --holder-status\n");
    }
    std::printf("    --paper-sensor\n");
    return kExitOk;
}

// --- Device controls --------------------------------------------------------

int RunDeviceControls(const Options &o) {
    // The controls run in a fixed order, lamps first, whatever the order on the command line, and
    // the first failure ends the run before the later ones. The lamp setting is read before it is
    // written, because lamps and time go out together: giving one option has to carry the other
    // value over.
    if (!o.lamps.empty() || o.lampOffTime) {
        LampBlock now{};
        vGetLampStatus(&now);
        if (now.result != 1) {
            return Fail("cannot read the lamps", now.result);
        }
        LampBlock set{};
        // Keeps the two lamp bits and bit 15, which the status print calls the timer. With 0x8001
        // read, --lamps 2 gives 0x8002.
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
        // Bit 14 of the word just read tells which field holds the time; --lamp-status below
        // chooses in the same way.
        set.lampOffTime = o.lampOffTime ? *o.lampOffTime
                                        : ((now.lampWord & 0x4000u) ? now.secondLampTime : now.lampOffTime);
        vSetLampStatus(&set);
        if (set.result != 1) {
            return Fail("the scanner did not take the lamp setting", set.result);
        }
        if (!o.lamps.empty()) {
            std::printf("lamps switched: lamp 1 %s, lamp 2 %s\n", (word & 1u) ? "on" : "off",
                        (word & 2u) ? "on" : "off");
        }
        if (o.lampOffTime) {
            std::printf("lamp-off time set: %d s\n", *o.lampOffTime);
        }
    }
    if (o.lampStatus) {
        LampBlock lamp{};
        vGetLampStatus(&lamp);
        if (lamp.result != 1) {
            return Fail("cannot read the lamps", lamp.result);
        }
        const int32_t seconds = (lamp.lampWord & 0x4000u) ? lamp.secondLampTime : lamp.lampOffTime;
        std::printf("lamp 1: %s\nlamp 2: %s\nlamp-off time: %d s\nlamp timer: %s\n",
                    (lamp.lampWord & 1u) ? "on" : "off", (lamp.lampWord & 2u) ? "on" : "off", seconds,
                    (lamp.lampWord & 0x8000u) ? "on" : "off");
    }
    // Why a film command failed, in the user's terms.
    auto filmFailure = [](const char *what) {
        // The holder is asked about only after a film command has failed. A successful answer
        // without the film unit's flag explains the failure; if this call fails too, the text says
        // nothing about the holder.
        HolderStatusBlock holder{};
        vAPSHolderStatus(&holder);
        const bool none = holder.result == 1 && holder.holderFlag != ORVAND_SOURCE_FLAG_6;
        return std::string("cannot ") + what + (none ? ": no film holder is attached" : "");
    };
    if (o.eject) {
        ParamBlock eject{};
        vAPSFilmEject(&eject);
        if (eject.result != 1) {
            return Fail(filmFailure("eject the film"), eject.result);
        }
        std::printf("film ejected\n");
    }
    if (o.scroll) {
        FilmScrollBlock scroll{};
        scroll.scrollAmount = static_cast<uint16_t>(*o.scroll);
        vAPSFilmScroll(&scroll);
        if (scroll.result != 1) {
            return Fail(filmFailure("move the film"), scroll.result);
        }
        std::printf("film moved by %u\n", *o.scroll);
    }
    if (o.holderStatus) {
        HolderStatusBlock holder{};
        vAPSHolderStatus(&holder);
        if (holder.result != 1) {
            return Fail("cannot read the film holder", holder.result);
        }
        std::printf("holder: %s\n", holder.holderFlag == 0 ? "none" : SourceName(holder.holderFlag));
    }
    if (o.paperSensor) {
        // One integer carries several answers: 200 means a scan is running and a negative value
        // that nothing answered. Otherwise the low nine bits are the poll number and the bits
        // above them an event byte.
        const int v = vPaperReady();
        if (v == 200) {
            std::printf("paper sensor: a scan is in progress\n");
        } else if (v < 0) {
            std::printf("paper sensor: the scanner did not answer\n");
            return kExitFailure;
        } else {
            // 2865 is 5 * 512 + 305: the low nine bits give 305, which is above 300 and so stands
            // for sensor 2 with poll 5, and the event byte is 0x05.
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
    // Up to the exit for -n the steps only read from the driver, so a refused option leaves
    // multi-sampling, focus and film as they were. After that come samples, focus and the start,
    // then the frame loop.
    const uint16_t sourceFlag = SourceFlag(o, init);
    // The capability read comes first: it also tells the driver whether this
    // device multi-samples.
    Capabilities caps;
    if (int rc = QueryCapabilities(sourceFlag, caps); rc != kExitOk) {
        return rc;
    }
    const Offer offer = OfferOf(caps);
    if (o.samples) {
        SampleLinesBlock now{};
        vGetSampleLines(&now);
        // --samples 1 is accepted even where this call fails, since a scanner without
        // multi-sampling does just that.
        if (now.result != 1 && *o.samples > 1) {
            return Fail("this scanner does not multi-sample: --samples takes only 1", now.result);
        }
        if (now.result == 1 && *o.samples > now.sampleLinesMaximum) {
            return Unsupported("--samples " + std::to_string(*o.samples) + ": this scanner samples 1 to " +
                               std::to_string(now.sampleLinesMaximum) + " lines");
        }
    }
    ScanPlan plan;
    if (int rc = BuildSettings(o, caps, sourceFlag, plan); rc != kExitOk) {
        return rc;
    }

    FileFormat format = FileFormat::Pnm;
    if (int rc = ChooseFormat(o, format); rc != kExitOk) {
        return rc;
    }
    const bool film = !o.frames.empty();
    std::vector<int32_t> frameNumbers; // as the film counts them, from 1
    if (film) {
        if (offer.framePositions == 0) {
            return Unsupported(std::string("--frames: the ") + SourceUnitName(sourceFlag) +
                               " has no film frames");
        }
        ParseFrameList(o.frames, frameNumbers);
        for (int32_t n : frameNumbers) {
            // The cast turns a negative number into a very large one, so this test refuses it as
            // well.
            if (static_cast<uint32_t>(n) > offer.framePositions) {
                return Unsupported("--frames: there is no frame " + std::to_string(n) +
                                   "; the film holder has frames 1 to " +
                                   std::to_string(offer.framePositions));
            }
            plan.frames.push_back(n - 1); // the driver counts frame positions from 0
        }
        // The mark that ends the driver's list: frames 2 and 3 become {1, 2, -1}. frameNumbers
        // keeps the film's own counting for names and messages.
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
    // IsStreamOutput is also true for "-", so this covers standard output along with devices and
    // FIFOs.
    if (format == FileFormat::Tiff && IsStreamOutput(o.output)) {
        return Usage("TIFF needs -o with the name of a regular file");
    }
    if (o.output == "-" && isatty(STDOUT_FILENO)) {
        return Usage("not writing image data to a terminal: give -o FILE or redirect the output");
    }
    if (o.dontScan) {
        // Everything is checked but what only the scan itself can find.
        if (o.output != "-" && !IsStreamOutput(o.output)) {
            // A rename needs write access to the directory, not to the old file, so the directory
            // is what gets tested.
            const size_t slash = o.output.find_last_of('/');
            const std::string dir = slash == std::string::npos ? "."
                                    : slash == 0               ? "/"
                                                               : o.output.substr(0, slash);
            if (access(dir.c_str(), W_OK) != 0) {
                std::fprintf(stderr, "orvand-scan: cannot write in %s: %s\n", dir.c_str(),
                             std::strerror(errno));
                return kExitOutput;
            }
        }
        const ScanSettings &s = plan.settings;
        std::printf(
            "options accepted: %s, %u bits, %u dpi, %.1f x %.1f mm at %.1f, %.1f mm (%u x %u pixels)%s%s; "
            "writing %s to %s; not scanning (-n)\n",
            plan.page.bits == 1       ? (s.binarisation == 1 ? "lineart" : "halftone")
            : plan.page.channels == 3 ? "color"
                                      : "gray",
            plan.page.bits, s.resolution, MilsToMm(plan.areaWidthMils), MilsToMm(plan.areaLengthMils),
            MilsToMm(s.areaLeft), MilsToMm(s.areaTop), MilsToPixels(plan.areaWidthMils, s.resolution),
            MilsToPixels(plan.areaLengthMils, s.resolution), film ? ", frames " : "",
            film ? FrameRanges(frameNumbers).c_str() : "", FormatExtension(format),
            o.output == "-" ? "standard output" : o.output.c_str());
        return kExitOk;
    }
    // Done for 1 as well, which lowers a higher setting still in force. A failure counts only when
    // more than one line was asked for.
    if (o.samples) {
        SampleLinesBlock samples{};
        samples.sampleLines = static_cast<uint16_t>(*o.samples);
        vSetSampleLines(&samples);
        if (samples.result != 1 && *o.samples > 1) {
            return Fail("cannot set multi-sampling", samples.result);
        }
    }
    if (!o.focus.empty()) {
        FilmFocusBlock focus{};
        focus.autoFocus = o.focus == "auto" ? 1 : 0;
        focus.focusPosition = o.focus == "auto" ? 0 : std::stoi(o.focus);
        vAPSFilmFocus(&focus);
        if (focus.result != 1) {
            return Fail("cannot set the focus", focus.result);
        }
    }

    FilmScanSettings filmSettings{};
    ScanSettings *settings = &plan.settings;
    if (film) {
        // The film call takes a struct of its own, so the finished settings are copied over; later
        // changes to plan.settings would not reach it. From here on settings points at whichever
        // struct was started, and the results are read through it.
        std::memcpy(&filmSettings, &plan.settings, sizeof plan.settings);
        filmSettings.frameList = plan.frames.data();
        settings = reinterpret_cast<ScanSettings *>(&filmSettings);
        vAPSScannerStartScan(&filmSettings);
    } else {
        vScannerStartScan(&plan.settings);
    }
    // A frame the film lacks: name the frames there are.
    auto noSuchFrame = [&](int32_t frame, uint32_t result) {
        // ProbeFrames starts a scan of its own, so the failed one has to be released first.
        ParamBlock abort{};
        vScannerAbortScan(&abort);
        const std::vector<int32_t> present = ProbeFrames(sourceFlag, caps);
        return Fail("frame " + std::to_string(frame) + " holds no picture; the film's pictures are frames " +
                        FrameRanges(present),
                    result);
    };
    if (settings->result != 1) {
        // For film, this code at the start means that the first frame of the list is missing;
        // later frames are checked when their first block is fetched.
        if (film && Code(settings->result) == ORVAND_RESULT_TOO_MANY_WINDOWS) {
            return noSuchFrame(frameNumbers.front(), settings->result);
        }
        return Fail("the scanner refused to start the scan", settings->result);
    }

    const bool progressOn = o.progress.value_or(isatty(STDERR_FILENO) != 0);
    Progress progress(progressOn);
    ScanStats stats;
    // Read after the start call has returned, so its duration is in neither the wall time nor the
    // CPU time.
    const double wallStart = WallSeconds(), cpuStart = ProcessSeconds();
    OutputFile out;
    std::vector<int32_t> written_frames; // frames whose files are complete
    std::vector<uint8_t> buffer;
    uint32_t blockLines = 0;
    // Says what became of the frames when a film scan ends early.
    auto reportFrames = [&]() {
        // With a single frame there is nothing to add to the error already printed.
        if (!film || frameNumbers.size() < 2) {
            return;
        }
        if (filePerFrame) {
            std::fprintf(stderr, "orvand-scan: frames written: %s\n", FrameRanges(written_frames).c_str());
        } else if (!written_frames.empty()) {
            std::fprintf(stderr,
                         "orvand-scan: frames %s were complete, but a multi-page file is written only whole: "
                         "%s was not written\n",
                         FrameRanges(written_frames).c_str(), o.output.c_str());
        }
    };
    // The bar's line is ended first, so the message stands on a line of its own, and the error is
    // printed before Abandon destroys the writer it comes from. The code for an output error
    // replaces the one CancelScan returns.
    auto writeFailed = [&]() {
        progress.Finish();
        std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out.Name().c_str(),
                     out.writer ? out.writer->Error().c_str() : "");
        out.Abandon();
        CancelScan("cannot write the image");
        reportFrames();
        return kExitOutput;
    };

    // A plain scan goes through this once, with frame number 0. The loop can also end through the
    // goto below, when the driver has no more frames.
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
            // Works out the layout, opens a file if one is due and begins the page. It prints its
            // own errors, but stopping the scanner is left to the caller.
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
                // At 7650 bytes a line a block is 1048576 / 7650 = 137 lines; a page with fewer
                // lines makes the block that short.
                buffer.assign(static_cast<size_t>(blockLines) * plan.page.lineBytes, 0);
            } else if (static_cast<size_t>(blockLines) * plan.page.lineBytes > buffer.size()) {
                buffer.assign(static_cast<size_t>(blockLines) * plan.page.lineBytes, 0);
            }
            // A multi-page file is opened with the first frame and kept open; with a file per
            // frame, each page opens a new one.
            if (!out.writer || filePerFrame) {
                // A single frame keeps the name as given, unless the name has a frame field to be
                // filled in.
                const std::string path = filePerFrame && (frameNumbers.size() > 1 || HasFrameField(o.output))
                                             ? FrameFileName(o.output, frameNumber)
                                             : o.output;
                std::string error;
                if (!out.Open(format, path, o.encoder, error)) {
                    std::fprintf(stderr, "orvand-scan: %s\n", error.c_str());
                    return kExitOutput;
                }
            }
            if (!out.writer->BeginPage(plan.page)) {
                std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out.Name().c_str(),
                             out.writer->Error().c_str());
                out.Abandon();
                return kExitOutput;
            }
            pageOpen = true;
            progress.Start(film ? "frame " + std::to_string(frameNumber) : std::string("scan"),
                           plan.page.lines);
            return kExitOk;
        };
        // The start call has already given the first frame's size, so its file is opened before
        // any data is fetched and a path that cannot be written shows up at once.
        if (firstFrame) {
            if (int rc = openPage(); rc != kExitOk) {
                CancelScan("cannot write the image");
                return rc;
            }
        }

        // Deliver the frame block by block.
        for (;;) {
            // Polled once per block, so an interrupt takes effect after the block in hand has been
            // fetched and passed on.
            if (gCancel) {
                progress.Finish();
                out.Abandon();
                const int rc = CancelScan("interrupted");
                // Between frames no file has been opened for the coming one, and out still carries
                // the last frame's name. For a device or standard output part of the image may
                // already be out, which is why the text says "completely" there.
                const std::string name = !pageOpen && filePerFrame ? std::string("the next frame")
                                         : o.output == "-"         ? std::string("standard output")
                                         : filePerFrame            ? out.Name()
                                                                   : o.output;
                std::fprintf(stderr, "orvand-scan: %s was not written%s\n", name.c_str(),
                             IsStreamOutput(o.output) ? " completely"
                                                      : "; an existing file of that name is unchanged");
                reportFrames();
                return rc;
            }
            if (buffer.empty()) {
                buffer.assign(1 << 20, 0);
                blockLines = 1;
            }
            // Bytes that the driver leaves untouched then go out white and not as a repeat of the
            // block before.
            FillBlank(buffer, plan.page.bits);
            GetImageBlock get{};
            get.buffer = buffer.data();
            // The last block is cut to what is left: 3300 lines at 137 a block make 24 full blocks
            // and one of 12. Before the page is open its length is not known, so a full block is
            // asked for.
            get.linesRequested = pageOpen ? std::min(blockLines, plan.page.lines - written) : blockLines;
            // The two readings enclose nothing but the driver call, so the writer's work is not
            // counted as the driver's.
            const double t0 = ThreadSeconds();
            vScannerGetImage(&get);
            stats.driverSeconds += ThreadSeconds() - t0;
            if (get.result != 1) {
                // Before a later frame has begun, this code is the normal end of the list, and the
                // frames already complete are kept. On the first frame or in the middle of a page
                // the same code is a failure.
                if (!firstFrame && !pageOpen && Code(get.result) == ORVAND_RESULT_NO_SCAN_IN_PROGRESS) {
                    // The frame list ended with the last frame delivered.
                    goto done;
                }
                progress.Finish();
                out.Abandon();
                // Only before the page is open does this code mean a missing frame; once lines
                // have come in, it is reported as a failed read.
                if (!pageOpen && Code(get.result) == ORVAND_RESULT_TOO_MANY_WINDOWS) {
                    const int rc = noSuchFrame(frameNumber, get.result);
                    reportFrames();
                    return rc;
                }
                const int rc = Fail(
                    pageOpen ? "the scan failed while reading the image; nothing was written to " + out.Name()
                             : "the scanner could not start frame " + std::to_string(frameNumber),
                    get.result);
                ParamBlock abort{};
                vScannerAbortScan(&abort);
                reportFrames();
                return rc;
            }
            if (get.linesDelivered == 0xFFFFFFFFu) {
                // The driver ends the frame list at a frame the film lacks:
                // the frames asked for are not all there.
                out.Abandon();
                ParamBlock abort{};
                vScannerAbortScan(&abort);
                const std::vector<int32_t> present = ProbeFrames(sourceFlag, caps);
                std::fprintf(stderr,
                             "orvand-scan: frame %d holds no picture; the film's pictures are frames %s\n",
                             frameNumber, FrameRanges(present).c_str());
                reportFrames();
                return kExitUnsupported;
            }
            // A later frame gets its layout and its file here, once its first block has come in.
            if (!pageOpen) {
                if (int rc = openPage(); rc != kExitOk) {
                    CancelScan("cannot write the image");
                    reportFrames();
                    return rc;
                }
            }
            const uint32_t delivered = get.linesDelivered;
            // The page was announced with a fixed number of lines, so surplus lines are dropped.
            // written thus never passes plan.page.lines, which keeps the subtraction from
            // wrapping.
            const uint32_t lines = std::min(delivered, plan.page.lines - written);
            const double e0 = ThreadSeconds();
            for (uint32_t i = 0; i < lines; ++i) {
                if (!out.writer->WriteLine(buffer.data() + static_cast<size_t>(i) * plan.page.lineBytes)) {
                    return writeFailed();
                }
            }
            stats.encoderSeconds += ThreadSeconds() - e0;
            stats.bytes += static_cast<uint64_t>(lines) * plan.page.lineBytes;
            written += lines;
            progress.Show(written);
            // Either side can end the page: the driver has nothing left, or the page is full. In
            // the first case written may still be short of the page's lines.
            if (get.linesRemaining == 0 || written >= plan.page.lines) {
                break;
            }
        }
        // A page the driver ended early is completed with white lines.
        FillBlank(buffer, plan.page.bits);
        // If the driver stops after 3200 of 3300 lines, 100 white ones follow, because BeginPage
        // was told 3300. The whole buffer is white here, so its first line serves for each of
        // them.
        for (; written < plan.page.lines; ++written) {
            out.writer->WriteLine(buffer.data());
        }
        progress.Finish();
        const double e0 = ThreadSeconds();
        if (!out.writer->EndPage()) {
            return writeFailed();
        }
        // Each frame's file gets its name as soon as it is complete, so a later failure or
        // interrupt does not take it away.
        if (filePerFrame) {
            std::string error;
            if (!out.Finish(error)) {
                std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out.Name().c_str(), error.c_str());
                CancelScan("cannot write the image");
                reportFrames();
                return kExitOutput;
            }
        }
        stats.encoderSeconds += ThreadSeconds() - e0;
        if (film && o.output != "-" && filePerFrame) {
            std::fprintf(stderr, "orvand-scan: frame %d: %s\n", frameNumber, out.Name().c_str());
        }
        // Recorded only after the page, and with a file per frame its rename too, has succeeded;
        // reportFrames depends on that.
        written_frames.push_back(frameNumber);
    }
done:
    // True for a plain scan and for a multi-page file; with a file per frame, Finish has already
    // emptied the writer. If the list ended early, the file is completed with the pages it has.
    if (out.writer) {
        const double e0 = ThreadSeconds();
        std::string error;
        if (!out.Finish(error)) {
            std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out.Name().c_str(), error.c_str());
            return kExitOutput;
        }
        stats.encoderSeconds += ThreadSeconds() - e0;
    }
    if (film) {
        // The list may end before its last entry (a frame the holder lacks):
        // release the scan in every case.
        ParamBlock abort{};
        vScannerAbortScan(&abort);
    }
    if (o.stats) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // If nothing was delivered this is 0, and the rates below print as 0 instead of dividing
        // by it.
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
