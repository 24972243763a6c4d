// What a scanner offers for one source, read once from the driver's
// capability and default-settings answers: the front ends build their option
// lists, ranges and help texts from this and nothing else.
#pragma once

#include "frontend/errors.h"
#include "frontend/scanner.h"
#include "orvand/orvand.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orvand::frontend {

enum class Mode { Colour, Grey, LineArt, Halftone };
// "color", "gray", "lineart", "halftone" (orvand-scan's words).
const char *ModeWord(Mode mode);
bool ModeFromWord(const std::string &word, Mode &mode);
inline bool IsBilevel(Mode mode) {
    return mode == Mode::LineArt || mode == Mode::Halftone;
}

// The lowest resolution a scan window may ask for: scanners refuse less, while
// the capability list starts at a hundredth of the optical resolution.
inline constexpr uint32_t kLowestWindowResolution = 10;

// The tone controls' ranges: the window carries brightness and contrast as a
// signed byte, the balance halved in one; levels are bytes.
struct IntRange {
    int32_t min, max;
};
inline constexpr IntRange kBrightnessRange{-127, 127};
inline constexpr IntRange kContrastRange{-127, 127};
inline constexpr IntRange kBalanceRange{-100, 100};
inline constexpr IntRange kLevelRange{0, 255};
inline constexpr IntRange kFocusRange{-100, 100};
inline constexpr IntRange kLampOffTimeRange{0, 65535};

// Resolutions. `listed` is what the scanner lists, ascending; when those
// values are evenly spaced `step` is their spacing (else 0), so a front end
// may offer the range [listed.front(), listed.back()] in steps of `step`
// instead of the list. A request may take any value in [min, max]: the driver
// scales above the optical resolution, and min is at least
// kLowestWindowResolution.
struct ResolutionOffer {
    uint32_t min = 0, max = 0, step = 0;
    uint32_t optical = 0;   // the sensor's own resolution (the default settings')
    uint32_t bilevel = 0;   // line art made by the scanner, up to this
    uint32_t preferred = 0; // for a new scan: 300 dpi within [min, max], else the nearest end
    std::vector<uint32_t> listed;
    // Whether `dpi` is one the scanner lists.
    bool Lists(uint32_t dpi) const;
};

// One source's offer.
struct Offer {
    Source source = Source::Flatbed;
    std::vector<Mode> modes;      // colour first where offered, then grey, line art, halftone
    std::vector<uint32_t> depths; // 1, 8 and 16 where offered
    uint32_t significantBits = 8; // of a 16-bit sample: 10, 12 or 14
    ResolutionOffer resolutions;
    // The bed (or film area): mils as the driver counts, millimetres for users.
    uint32_t bedWidthMils = 0, bedLengthMils = 0;
    double bedWidthMm() const;
    double bedLengthMm() const;
    // The bed in pixels at a resolution.
    uint32_t BedWidthPixels(uint32_t resolution) const;
    uint32_t BedLengthPixels(uint32_t resolution) const;
    uint32_t framePositions = 0; // film holder positions, numbered 1..n; 0 without frames
    // Halftone patterns 0..11 by their packed size word, and their names:
    // "4x4", with a letter where several share a size ("8x8a", "8x8b").
    std::array<uint16_t, 12> patterns{};
    std::vector<std::string> patternNames;
    uint32_t defaultPattern = 5;
    uint32_t lensCount = 0;
    bool multiSample = false;       // vGetSampleLines answers
    uint32_t sampleLinesResult = 1; // its result when it does not
    uint32_t maxSamples = 1, samples = 1;
    bool lampControl = false;  // vGetLampStatus answers
    int32_t lampOffTime = 0;   // seconds, as the lamps report it now
    bool focusControl = false; // the film unit focuses (film source)
    // Bi-level scans the scanner makes itself (its device information page):
    // their lines are the scanner's, whose pixel and line counts truncate the
    // window's device pixels where the driver rounds the area. base 0: the page
    // could not be read, and the driver's own rounding is all that is known.
    struct ScannerBilevel {
        bool thresholds = false, halftones = false;
        uint32_t upTo = 0; // dpi, across
        uint32_t base = 0, bedWidthPixels = 0, bedLengthPixels = 0;
    } scannerBilevel;
    uint32_t capabilityFlags = 0;
    // The scanner's own answers, for what the fields above do not carry.
    CapabilityBlock capability{};
    ScanSettings defaults{};

    bool Offers(Mode mode) const;
    bool OffersDepth(uint32_t depth) const;
    // "color, gray, lineart, halftone"; "1, 8 or 16".
    std::string ModeList() const;
    std::string DepthList() const;
};

// Output pixels of a bi-level scan of `extentMils` (already within the bed)
// at `resolution`, as it will be delivered: for line art or halftone that the
// scanner makes itself (`mode`, within its range) the scanner's own count,
// which is at most the driver's rounded one; otherwise the driver's. `across`
// picks the axis (the bed's width or length in device pixels).
uint32_t DeliveredPixels(const Offer &offer, Mode mode, uint32_t extentMils, uint32_t resolution,
                         bool across);

// Reads the offer of `source` from the open scanner. Unsupported when the
// scanner has no such unit (the message names the sources it has), Driver when
// a read fails.
Error ReadOffer(const Scanner &scanner, Source source, Offer &offer);

// The film frames that hold pictures, numbered from 1, found by scanning a
// small patch of each position (the capability tells only the positions).
// Empty without frames or when the probe fails; stops early when `cancel`
// becomes true.
std::vector<int32_t> ProbeFrames(const Offer &offer, const std::atomic<bool> *cancel = nullptr);
// The same from what a scan plan keeps of the offer.
std::vector<int32_t> ProbeFrames(Source source, uint32_t framePositions, const ScanSettings &defaults,
                                 const std::atomic<bool> *cancel = nullptr);

// Frame numbers as ranges: "1-3, 5"; "none" when empty.
std::string FrameRanges(const std::vector<int32_t> &frames);

} // namespace orvand::frontend
