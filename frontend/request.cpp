// A scan request checked against the offer and turned into the settings block.
#include "frontend/request.h"

#include "frontend/units.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvand::frontend {
namespace {

// A very large value is cut to the buffer's size by snprintf, not written past it.
std::string Mm(double mm) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
}

// Mode and depth, from the request over the defaults.
Error ChooseMode(const Offer &offer, const ScanRequest &r, Mode &mode, uint32_t &depth) {
    // Without a mode, a depth of 1 means line art and any other colour, or grey where colour is
    // not offered. Without a depth, bi-level modes take 1 and the others 8. Contradictions within
    // the request are tested before the offer's limits, so they come back as Usage and not as
    // Unsupported.
    const bool colourOffered = offer.Offers(Mode::Colour);
    mode = r.mode.value_or(r.depth == 1u ? Mode::LineArt : colourOffered ? Mode::Colour : Mode::Grey);
    depth = r.depth.value_or(IsBilevel(mode) ? 1u : 8u);
    if (IsBilevel(mode) && depth != 1) {
        return Error::Usage("line art and halftone scans have a depth of 1, not " + std::to_string(depth));
    }
    if (!IsBilevel(mode) && depth == 1) {
        return Error::Usage(std::string(mode == Mode::Colour ? "colour" : "grey") + " scans have 8" +
                            (offer.OffersDepth(16) ? " or 16" : "") +
                            " bits per sample; a depth of 1 is --mode lineart or halftone");
    }
    if (mode == Mode::Colour && !colourOffered) {
        return Error::Unsupported("this scanner scans in grey only; modes: " + offer.ModeList());
    }
    if (!offer.OffersDepth(depth)) {
        return Error::Unsupported("this scanner does not offer " + std::to_string(depth) +
                                  " bits per sample; depths: " + offer.DepthList());
    }
    return {};
}

// The area in mils. An area beyond the bed is refused (Fit::Refuse) or
// clipped to it (Fit::Adjust); an empty one is refused either way.
Error ChooseArea(const Offer &offer, ScanRequest &r, Fit fit, const FieldNames &names, ScanPlan &plan) {
    // The edges refer to the request's own fields, so a value moved here changes r as well. Single
    // values are checked first, then the starting point, then start and size together.
    const uint32_t bedWidth = offer.bedWidthMils, bedLength = offer.bedLengthMils;
    const double bedWidthMm = MilsToMm(bedWidth), bedLengthMm = MilsToMm(bedLength);
    const std::string bed = "the bed is " + Mm(bedWidthMm) + " x " + Mm(bedLengthMm) + " mm";
    struct Edge {
        const char *name;
        std::optional<double> &value;
        double max;
        bool extent; // width, height: above 0
        Adjustment::Field field;
    } edges[] = {{names.left, r.left, bedWidthMm, false, Adjustment::Field::Left},
                 {names.top, r.top, bedLengthMm, false, Adjustment::Field::Top},
                 {names.width, r.width, bedWidthMm, true, Adjustment::Field::Width},
                 {names.height, r.height, bedLengthMm, true, Adjustment::Field::Height}};
    // The bed's size is printed to a tenth of a millimetre: what is printed is taken.
    const uint32_t slack = 2;
    for (Edge &e : edges) {
        if (!e.value) {
            continue;
        }
        const double v = *e.value;
        const bool malformed = !std::isfinite(v) || v < 0 || (e.extent && v <= 0) || v > 1e6;
        // With Fit::Adjust a slightly negative left or top goes on to be clamped below, but a
        // width or height of 0 or less, or a value that is not finite, is refused: there is no
        // area to fit.
        if (malformed && (fit == Fit::Refuse || e.extent || !std::isfinite(v))) {
            if (fit == Fit::Adjust) {
                return Error::Usage("the scan area is empty: " + std::string(e.name) + " " + Mm(v));
            }
            return Error::Usage(std::string(e.name) + " " + Mm(v) + ": expected " +
                                (e.extent ? "above 0" : "0") + " to " + Mm(e.max) + " mm (" + bed + ")");
        }
        // Rounding to a tenth is off by up to 0.05 mm, about 1.97 mils, so 2 mils beyond the bed
        // still pass. A bed of 8460 mils is 214.884 mm and prints as 214.9, which is about 8460.6
        // mils when typed back in.
        if (MmToMils(v) > MmToMils(e.max) + slack || v < 0) {
            if (fit == Fit::Refuse) {
                return Error::Usage(std::string(e.name) + " " + Mm(v) + ": expected " +
                                    (e.extent ? "above 0" : "0") + " to " + Mm(e.max) + " mm (" + bed + ")");
            }
            e.value = std::clamp(v, 0.0, e.max);
            plan.adjustments.push_back(
                {e.field, std::string(e.name) + " " + Mm(v) + ": using " + Mm(*e.value) + " mm"});
        }
    }
    const uint32_t left = MmToMils(r.left.value_or(0)), top = MmToMils(r.top.value_or(0));
    // Refused under either fit. It must come before the subtractions below, which are unsigned and
    // would wrap round for a start beyond the bed.
    if (left >= bedWidth || top >= bedLength) {
        return Error::Usage("the scan area starts outside the bed (" + bed + ")");
    }
    // A size left out runs to the far edge of the bed; one too small for a whole mil becomes 1.
    uint32_t width = r.width ? std::max(1u, MmToMils(*r.width)) : bedWidth - left;
    uint32_t length = r.height ? std::max(1u, MmToMils(*r.height)) : bedLength - top;
    if (width > bedWidth - left + slack || length > bedLength - top + slack) {
        if (fit == Fit::Refuse) {
            return Error::Usage("the scan area reaches beyond the bed (" + bed + "): " + names.left +
                                " plus " + names.width + " may be at most " + Mm(bedWidthMm) + " mm, " +
                                names.top + " plus " + names.height + " at most " + Mm(bedLengthMm) + " mm");
        }
        // Each axis is tested again by itself, since one may reach beyond the bed while the other
        // fits. The clipped size goes back into the request.
        if (width > bedWidth - left + slack) {
            plan.adjustments.push_back(
                {Adjustment::Field::Width, std::string(names.width) + ": clipped to the bed"});
            r.width = MilsToMm(bedWidth - left);
        }
        if (length > bedLength - top + slack) {
            plan.adjustments.push_back(
                {Adjustment::Field::Height, std::string(names.height) + ": clipped to the bed"});
            r.height = MilsToMm(bedLength - top);
        }
    }
    // Within the rounding of the printed size: the edge of the bed.
    plan.area = MilsArea{left, top, std::min(width, bedWidth - left), std::min(length, bedLength - top)};
    return {};
}

} // namespace

// Corners in the wrong order give a width or height of 0 or less, which ChooseArea refuses under
// either fit.
void ScanRequest::SetCorners(double tlX, double tlY, double brX, double brY) {
    left = tlX;
    top = tlY;
    width = brX - tlX;
    height = brY - tlY;
}

// Steps count from min and a tie goes up: 25 in 10 to 100 by 10 has 20 below it, is 5 from both
// and gives 30. A step past max is not taken, so 25 in 0 to 25 by 10 gives 20. With a step of 0
// the value is just clamped. min must not exceed max.
int64_t FitToRange(int64_t value, int64_t min, int64_t max, int64_t step) {
    value = std::clamp(value, min, max);
    if (step > 0) {
        const int64_t below = min + (value - min) / step * step;
        value = value - below >= step - (value - below) && below + step <= max ? below + step : below;
    }
    return value;
}

// lower_bound finds the first listed value that is not below dpi, so the list must be ascending. A
// tie goes up: 450 is 150 from both 300 and 600 and gives 600. Values beyond the list give its
// nearer end, and an empty list gives dpi back.
uint32_t NearestResolution(const ResolutionOffer &offer, uint32_t dpi) {
    const std::vector<uint32_t> &l = offer.listed;
    if (l.empty()) {
        return dpi;
    }
    const auto above = std::lower_bound(l.begin(), l.end(), dpi);
    if (above == l.end()) {
        return l.back();
    }
    if (above == l.begin() || *above == dpi) {
        return *above;
    }
    const uint32_t below = *(above - 1);
    return dpi - below < *above - dpi ? below : *above;
}

// Stops at the first error and then leaves plan partly filled. With Fit::Adjust, values moved into
// range are written back to r and noted in plan.adjustments, while contradictions and features the
// scanner lacks are refused under either fit. The settings point into plan's own buffers for
// pattern, levels, tone table and frames, so plan must stay alive and those buffers unchanged
// while the settings are in use.
Error CheckRequest(const Offer &offer, ScanRequest &r, Fit fit, ScanPlan &plan, const FieldNames &names) {
    plan = ScanPlan{};
    // Multi-sampling first: it is a property of the device, not of the scan.
    if (r.samples) {
        if (!offer.multiSample && *r.samples > 1) {
            // Built directly and not through Error::Driver, so the text stays as written here. The
            // kind makes ExitCodeFor use the driver's own answer to the sample lines query.
            return Error{ErrorKind::Driver,
                         "this scanner does not multi-sample: " + std::string(names.samples) +
                             " takes only 1",
                         offer.sampleLinesResult};
        }
        if (offer.multiSample && (*r.samples < 1 || *r.samples > offer.maxSamples)) {
            if (fit == Fit::Refuse) {
                return Error::Unsupported(std::string(names.samples) + " " + std::to_string(*r.samples) +
                                          ": this scanner samples 1 to " + std::to_string(offer.maxSamples) +
                                          " lines");
            }
            r.samples = std::clamp<uint32_t>(*r.samples, 1, offer.maxSamples);
            plan.adjustments.push_back(
                {Adjustment::Field::Samples, std::string(names.samples) + ": clamped"});
        }
    }
    Mode mode{};
    uint32_t depth = 8;
    if (Error e = ChooseMode(offer, r, mode, depth)) {
        return e;
    }
    plan.mode = mode;
    plan.source = offer.source;
    plan.framePositions = offer.capability.frameCount;
    plan.offerDefaults = offer.defaults;
    ScanSettings &s = plan.Settings();
    // Starts from the scanner's defaults, so a field that is not set below keeps its default
    // value.
    s = offer.defaults;
    const bool colour = mode == Mode::Colour;
    s.imageMode = colour ? 14 : 1;
    s.bitsPerSample = static_cast<uint16_t>(depth);
    s.sourceFlags =
        static_cast<uint16_t>(static_cast<uint16_t>(offer.source) | (r.reuseCalibration ? 0x02 : 0));
    // Stays 1 for all modes but halftone, which takes 2 with a built-in pattern and 4 with one
    // from the request.
    s.binarisation = 1;
    s.userPatternSize = 0;
    s.userPattern = nullptr;
    if (mode == Mode::Halftone) {
        s.binarisation = 2;
        s.patternIndex = static_cast<uint16_t>(offer.defaultPattern);
        if (!r.userPattern.empty()) {
            const uint32_t side = r.userPatternSide;
            // The product is computed as size_t, so it is not cut to 32 bits where size_t is
            // wider. A pattern from the request takes precedence over a built-in index given with
            // it.
            if (side == 0 || r.userPattern.size() != static_cast<size_t>(side) * side) {
                return Error::Usage(std::string(names.halftonePattern) +
                                    ": a pattern holds side x side thresholds");
            }
            plan.userPattern = r.userPattern;
            s.binarisation = 4;
            s.userPatternSize = static_cast<uint16_t>(side);
            s.userPattern = plan.userPattern.data();
        } else if (r.halftonePattern) {
            if (*r.halftonePattern > 11) {
                return Error::Usage(std::string(names.halftonePattern) + ": built-in patterns are 0 to 11");
            }
            s.patternIndex = static_cast<uint16_t>(*r.halftonePattern);
        }
    } else if (r.halftonePattern || !r.userPattern.empty()) {
        return Error::Usage(std::string(names.halftonePattern) + " needs --mode halftone");
    }
    if (r.threshold) {
        if (mode != Mode::LineArt) {
            return Error::Usage(std::string(names.threshold) + " needs --mode lineart");
        }
        const int32_t t = *r.threshold;
        if (t < kThresholdMin || t > kThresholdMax) {
            const std::string range = std::to_string(kThresholdMin) + " to " + std::to_string(kThresholdMax);
            if (fit == Fit::Refuse) {
                return Error::Usage(std::string(names.threshold) + " " + std::to_string(t) + ": expected " +
                                    range + " (grey levels below it scan black)");
            }
            r.threshold = std::clamp(t, kThresholdMin, kThresholdMax);
            plan.adjustments.push_back({Adjustment::Field::Threshold, std::string(names.threshold) + " " +
                                                                          std::to_string(t) + ": using " +
                                                                          std::to_string(*r.threshold)});
        }
    }

    // Resolution: the offer's range; the driver scales above the optical one.
    const ResolutionOffer &ro = offer.resolutions;
    uint32_t resolution = r.resolution.value_or(ro.preferred);
    if (fit == Fit::Adjust) {
        // The driver scans every resolution of the range exactly: only one
        // outside it is moved, to its nearer end.
        const uint32_t fitted = std::clamp(resolution, ro.min, ro.max);
        if (fitted != resolution) {
            plan.adjustments.push_back({Adjustment::Field::Resolution,
                                        std::string(names.resolution) + " " + std::to_string(resolution) +
                                            ": using " + std::to_string(fitted) + " dpi"});
            resolution = fitted;
            r.resolution = fitted;
        }
    } else if (resolution < ro.min || resolution > ro.max) {
        return Error::Unsupported(std::string(names.resolution) + " " + std::to_string(resolution) +
                                  ": this scanner scans at " + std::to_string(ro.min) + " to " +
                                  std::to_string(ro.max) + " dpi");
    }

    if (Error e = ChooseArea(offer, r, fit, names, plan)) {
        return e;
    }
    // At least one of the scanner's pixels and one output pixel each way.
    const uint32_t base = offer.defaults.resolution, scanned = std::min(resolution, base);
    auto pixels = [&](uint32_t mils) {
        return std::min(MilsToPixels(mils, resolution), base == 0 ? 0 : mils * base / 1000 * scanned / base);
    };
    if (base == 0 || pixels(plan.area.width) == 0 || pixels(plan.area.length) == 0) {
        const double least = base == 0 ? 0 : 25.4 * std::max(1000.0 / scanned, 1000.0 / base) / 1000.0;
        // Adding 0.05 makes the printed tenth round upward. At 200 dpi on a finer sensor the least
        // is 25.4 * 5 / 1000 = 0.127 mm, which would print as 0.1; with the addition it prints as
        // 0.2.
        return Error::Usage("the scan area is too small: at " + std::to_string(resolution) +
                            " dpi it needs at least " + Mm(least + 0.05) + " mm each way");
    }
    const MilsArea &a = plan.area;
    // Right and bottom are the last mils inside the area: a left of 0 and a width of 8500 give an
    // areaRight of 8499.
    s.areaLeft = static_cast<uint16_t>(a.left);
    s.areaTop = static_cast<uint16_t>(a.top);
    s.areaRight = static_cast<uint16_t>(a.left + a.width - 1);
    s.areaBottom = static_cast<uint16_t>(a.top + a.length - 1);
    s.resolution = static_cast<uint16_t>(resolution);

    // Tone controls: the window takes the low byte of brightness and contrast.
    for (int c = 0; c < 3; ++c) {
        // A control that was not given is set to 0, whatever the default settings held.
        s.brightness[c] = r.brightness ? (*r.brightness)[c] : 0;
        s.contrast[c] = r.contrast ? (*r.contrast)[c] : 0;
        s.balance[c] = r.balance ? (*r.balance)[c] : 0;
    }
    uint16_t flags = 0;
    s.levelPoints = nullptr;
    if (r.shadow || r.midtone || r.highlight) {
        const Triple none{0, 0, 0};
        for (size_t c = 0; c < 3; ++c) {
            // Shadow takes places 0 to 2, midtone 3 to 5 and highlight 6 to 8, each value held to
            // a byte. A group that was not given is stored as 0 with its flag left clear: shadow
            // and highlight alone give 1 | 4 = 5.
            plan.levels[c] = static_cast<uint16_t>(std::clamp(r.shadow.value_or(none)[c], 0, 255));
            plan.levels[3 + c] = static_cast<uint16_t>(std::clamp(r.midtone.value_or(none)[c], 0, 255));
            plan.levels[6 + c] = static_cast<uint16_t>(std::clamp(r.highlight.value_or(none)[c], 0, 255));
        }
        flags |= static_cast<uint16_t>((r.shadow ? 1 : 0) | (r.midtone ? 2 : 0) | (r.highlight ? 4 : 0));
        s.levelPoints = plan.levels.data();
    }
    s.toneTable = nullptr;
    s.toneTableSize = 0;
    if (!r.tone.empty()) {
        if (Error e = BuildToneTable(r.tone, depth, offer.significantBits, colour ? 3 : 1, names.gamma,
                                     plan.tone, s.toneTableSize)) {
            return e;
        }
        s.toneTable = plan.tone.data();
        flags |= 0x0008;
    }
    // A threshold is a tone table: the scanner applies the tables it is sent
    // before its fixed threshold, and the driver's binarisation reads its grey
    // levels through the host's table. The fixed level alone needs none (the
    // scan stays as without the option); with a curve the step follows it.
    if (r.threshold && (*r.threshold != static_cast<int32_t>(kFixedThreshold) || !plan.tone.empty())) {
        // Must follow the curve, since it is handed the table built above. The pointer is taken
        // again afterwards because the vector may have moved its data.
        ApplyThreshold(static_cast<uint32_t>(*r.threshold), plan.tone);
        s.toneTableSize = 0;
        s.toneTable = plan.tone.data();
        flags |= 0x0008;
    }
    s.optionFlags = flags;

    // Film frames as numbered on the film; the driver counts positions from 0.
    if (!r.frames.empty()) {
        if (offer.framePositions == 0) {
            return Error::Unsupported(std::string(names.frames) + ": the " + SourceUnitName(offer.source) +
                                      " has no film frames");
        }
        for (int32_t n : r.frames) {
            // The signed test comes first, so a negative number is caught before the cast would
            // turn it into a large unsigned one.
            if (n < 1 || static_cast<uint32_t>(n) > offer.framePositions) {
                return Error::Unsupported(std::string(names.frames) + ": there is no frame " +
                                          std::to_string(n) + "; the film holder has frames 1 to " +
                                          std::to_string(offer.framePositions));
            }
            plan.frameList.push_back(n - 1);
        }
        // The closing -1 marks the end of the list: frames 2 and 5 become 1, 4, -1.
        plan.frameList.push_back(-1);
        plan.frameNumbers = r.frames;
        plan.film = true;
        // Taken after the last push_back, since a growing vector may move its data and leave an
        // earlier pointer dangling.
        plan.settings.frameList = plan.frameList.data();
    }

    // Device settings that go with the scan. Only the film unit focuses.
    if ((r.focus || r.autoFocus) && !offer.focusControl) {
        return Error::Unsupported(std::string(names.focus) + ": the " + SourceUnitName(offer.source) +
                                  " does not focus; only the film unit does");
    }
    plan.samples = r.samples;
    plan.focus = r.focus;
    plan.autoFocus = r.autoFocus;
    plan.lampOffTime = r.lampOffTime;

    // Worked out from the values as checked and adjusted above, so it has to come after them; the
    // line size in turn needs the final pixel count.
    FrameGeometry &g = plan.expected;
    g.channels = colour ? 3 : 1;
    g.bits = depth;
    // The scanner's own bit count applies to 16-bit samples; at a depth of 1 or 8 all bits are
    // significant.
    g.significantBits = depth == 16 ? offer.significantBits : depth;
    g.resolution = resolution;
    // Bi-level lines the scanner makes are its own: its counts, not the driver's rounding.
    g.pixels = depth == 1 ? DeliveredPixels(offer, mode, a.width, resolution, true)
                          : MilsToPixels(a.width, resolution) & 0xFFFFu;
    g.lines = depth == 1 ? DeliveredPixels(offer, mode, a.length, resolution, false)
                         : MilsToPixels(a.length, resolution) & 0xFFFFu;
    g.lineBytes = LineBytes(g.pixels, g.channels, g.bits);
    // 0 stands for a scan without film frames. front() has an element to read because film is set
    // just for a request that names frames.
    g.frameNumber = plan.film ? plan.frameNumbers.front() : 0;
    return {};
}

} // namespace orvand::frontend
