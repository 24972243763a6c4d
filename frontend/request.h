// A scan request in the front ends' terms, checked against an offer and
// turned into the driver's settings block.
//
// The check has two manners. Refuse (orvand-scan's): a value the scanner
// cannot take is refused with a plain message naming what it offers. Adjust
// (SANE's and the network server's convention): a value outside a range is
// clamped to it (a resolution too: every one within the range scans), and
// each such change is reported as an Adjustment ("inexact");
// what cannot be adjusted (a mode the scanner lacks, an empty area, a frame
// the holder has not) is refused in both manners.
#pragma once

#include "frontend/errors.h"
#include "frontend/offer.h"
#include "frontend/tone.h"
#include "orvand/orvand.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvand::frontend {

// A per-channel value: red, green, blue (grey scans use the first).
using Triple = std::array<int32_t, 3>;

// What a front end asks for. Unset values take the offer's defaults.
struct ScanRequest {
    std::optional<Source> source; // unset: the attached source
    std::optional<Mode> mode;     // unset: colour where offered (line art for depth 1)
    std::optional<uint32_t> depth;
    std::optional<uint32_t> resolution; // dpi, the same across and down
    // The area in millimetres from the bed's top-left corner. Unset width and
    // height reach to the bed's edge.
    std::optional<double> left, top, width, height;
    // Film frames as numbered on the film (from 1), scanned in this order;
    // empty for a flatbed or transparency scan, or a film scan of the holder's
    // current frame.
    std::vector<int32_t> frames;
    // Tone controls (ranges in offer.h).
    std::optional<Triple> brightness, contrast, balance;
    std::optional<Triple> shadow, midtone, highlight;
    ToneCurve tone;
    // Halftone: a built-in pattern 0..11, or a square user pattern of
    // side x side thresholds 0..255 (row by row).
    std::optional<uint32_t> halftonePattern;
    std::vector<uint8_t> userPattern;
    uint32_t userPatternSide = 0;
    // Line art: levels (0..255, on an 8-bit grey scan's scale) below the
    // threshold scan black, the rest white. Unset: the fixed kFixedThreshold.
    std::optional<int32_t> threshold;
    bool preview = false;          // a quick look; changes no other setting
    bool reuseCalibration = false; // keep the last shading calibration
    // Device settings that go with the scan.
    std::optional<uint32_t> samples;    // multi-sampling lines
    std::optional<int32_t> focus;       // film focus position; unset: leave as is
    bool autoFocus = false;             // film: focus automatically (focus ignored)
    std::optional<int32_t> lampOffTime; // seconds

    // Sets the area from corners in millimetres (SANE's tl/br options): the
    // width is br-x - tl-x, so equal corners give an empty area, refused.
    void SetCorners(double tlX, double tlY, double brX, double brY);
};

// How a front end names each value in its messages ("--resolution", "-x";
// SANE's "resolution", "br-x"). The defaults are orvand-scan's.
struct FieldNames {
    const char *resolution = "--resolution";
    const char *left = "-l", *top = "-t", *width = "-x", *height = "-y";
    const char *frames = "--frames";
    const char *samples = "--samples";
    const char *halftonePattern = "--halftone-pattern";
    const char *gamma = "--gamma";
    const char *threshold = "--threshold";
    const char *focus = "--focus";
};

enum class Fit { Refuse, Adjust };

// One value the check changed (Fit::Adjust): which, and a note such as
// "--resolution 100: using 102 dpi".
struct Adjustment {
    enum class Field {
        Resolution,
        Left,
        Top,
        Width,
        Height,
        Samples,
        Focus,
        LampOffTime,
        Level,
        Tone,
        Threshold
    } field;
    std::string note;
};

// The area as the driver takes it: mils from the top-left corner.
struct MilsArea {
    uint32_t left = 0, top = 0, width = 0, length = 0;
};

// One frame as the driver delivers it (the writers and SANE take the same).
// Lines: bi-level 1 bit a pixel, first pixel in bit 7, 1 = black; 8-bit
// samples bytes; 16-bit samples little-endian on a scale of significantBits
// bits (LineFormat::Driver) or host order spread over 16 bits
// (LineFormat::Spread16).
struct FrameGeometry {
    uint32_t pixels = 0, lines = 0;
    uint32_t channels = 1;        // 1 grey or bi-level, 3 colour (R, G, B per pixel)
    uint32_t bits = 8;            // 1, 8 or 16 per sample
    uint32_t significantBits = 8; // 16-bit samples: bits the scanner fills
    uint32_t resolution = 0;      // dpi
    uint32_t lineBytes = 0;       // bytes of one handed-out line
    int32_t frameNumber = 0;      // film frame as numbered on the film; 0 otherwise
};

// A checked request: the settings block and everything it points into. Not
// copyable (the block points into its own vectors); moving keeps it valid.
struct ScanPlan {
    ScanPlan() = default;
    ScanPlan(const ScanPlan &) = delete;
    ScanPlan &operator=(const ScanPlan &) = delete;
    ScanPlan(ScanPlan &&) = default;
    ScanPlan &operator=(ScanPlan &&) = default;

    // The film variant holds the single scan's block as its head.
    FilmScanSettings settings{};
    ScanSettings &Settings() { return *reinterpret_cast<ScanSettings *>(&settings); }
    const ScanSettings &Settings() const { return *reinterpret_cast<const ScanSettings *>(&settings); }
    bool film = false;                 // started with vAPSScannerStartScan and a frame list
    std::vector<int32_t> frameNumbers; // from 1
    std::vector<int32_t> frameList;    // the driver's: positions from 0, ended by -1
    std::vector<uint16_t> levels = std::vector<uint16_t>(9);
    std::vector<uint8_t> tone, userPattern;
    Mode mode = Mode::Colour;
    MilsArea area;
    FrameGeometry expected; // the frame's size before the scan (the driver may differ by rounding)
    std::optional<uint32_t> samples;
    std::optional<int32_t> focus;
    bool autoFocus = false;
    std::optional<int32_t> lampOffTime;
    std::vector<Adjustment> adjustments;
    // What the session keeps of the offer: to name the frames a film holds.
    Source source = Source::Flatbed;
    uint32_t framePositions = 0;
    ScanSettings offerDefaults{};
};

// Checks `request` against `offer` and builds `plan`. With Fit::Adjust the
// adjusted values are written back into `request` (so the front end shows
// them) and listed in plan.adjustments. Returns the first refusal: Usage for a
// malformed value (an empty or inverted area, a depth that contradicts the
// mode), Unsupported for what the scanner lacks (a mode, a depth, a resolution
// or frame outside what it has, with Fit::Refuse).
Error CheckRequest(const Offer &offer, ScanRequest &request, Fit fit, ScanPlan &plan,
                   const FieldNames &names = FieldNames{});

// `value` clamped to [min, max] and, with a step, rounded to the nearest
// min + k * step (ties go up, never beyond max).
int64_t FitToRange(int64_t value, int64_t min, int64_t max, int64_t step);

// The listed resolution nearest to `dpi` (ties go up); a value outside the
// list is clamped to its ends.
uint32_t NearestResolution(const ResolutionOffer &offer, uint32_t dpi);

} // namespace orvand::frontend
