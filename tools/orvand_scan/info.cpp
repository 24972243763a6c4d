// --info and -A: what the scanner offers, readable, as JSON, or option by
// option in the manner of scanimage.
#include "frontend/controls.h"
#include "frontend/offer.h"
#include "frontend/units.h"
#include "orvand_scan/commands.h"
#include "orvand_scan/report.h"

#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

namespace orvand::cli {

// Describes an opened scanner in two ways: PrintInfo as a table or a JSON object, PrintAllOptions
// as a list of command-line options with ranges and defaults. Both pick the source with
// ChosenSource, fill an Offer for it with ReadOffer and ask ReadSampleLines about multi-sampling;
// a failed ReadOffer is the only error either returns, and it comes before anything is printed.
// PrintInfo gathers its lists first, so that the JSON and the readable form show the same values.
// Nothing is kept between calls.
int PrintInfo(const Options &o, const Scanner &scanner) {
    const Source source = ChosenSource(o, scanner);
    Offer offer;
    if (Error e = ReadOffer(scanner, source, offer)) {
        return Report(e);
    }
    const CapabilityBlock &c = offer.capability;
    // Both start at 1, a single sample per line; a false result is shown as "not offered" rather
    // than treated as an error.
    uint32_t samplesNow = 1, samplesMax = 1;
    const bool multiSample = ReadSampleLines(samplesNow, samplesMax);

    // The depths a scan may ask for: the scanner's 10, 12 or 14 bits come in
    // 16-bit samples.
    const std::vector<uint32_t> &depths = offer.depths;
    const std::vector<int32_t> frames = ProbeFrames(offer);
    std::vector<std::string> modes;
    for (Mode m : offer.modes) {
        modes.emplace_back(ModeWord(m));
    }
    const ResolutionOffer &ro = offer.resolutions;
    std::vector<uint32_t> resolutions;
    // The listed resolutions may reach outside the usable range, so those below min or above max
    // are left out; both ends are kept.
    for (uint32_t r : ro.listed) {
        if (r >= ro.min && r <= ro.max) {
            resolutions.push_back(r);
        }
    }
    // The resolution in the defaults serves as the optical one, above which the driver scales. The
    // resolution shown as the default is ro.preferred, a separate value.
    const uint32_t base = offer.defaults.resolution;
    const ScanSettings &def = offer.defaults;
    const InitializeBlock &init = scanner.Init();
    // Compared as whole values, not as bit flags: a combination such as 1024 + 512 would print
    // "none".
    const char *attached = init.attachedSource == 1024  ? "flatbed"
                           : init.attachedSource == 512 ? "transparency"
                           : init.attachedSource == 256 ? "film"
                                                        : "none";
    // Joins strings or numbers with one lambda. The branch must be if constexpr, because
    // std::to_string does not compile for a std::string. quote affects strings only and escapes
    // nothing inside them, which suffices for mode words and pattern sizes. An empty list gives an
    // empty string, so the JSON still reads [].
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
        // The size sits in the top byte, four bits for each number: 0x8400 gives 8 and 4, printed
        // as "8x4". The low byte is ignored.
        const uint16_t p = offer.patterns[static_cast<size_t>(i)];
        patterns.push_back(std::to_string(p >> 12) + "x" + std::to_string((p >> 8) & 15));
    }

    if (o.json) {
        std::string device;
        // The device name is made fit for a JSON string: quotes and backslashes get a backslash in
        // front, and control characters are dropped. The cast to unsigned char matters where char
        // is signed, since the bytes of a UTF-8 letter would otherwise compare as negative and be
        // lost.
        for (char ch : scanner.Name()) {
            if (ch == '"' || ch == '\\') {
                device += '\\';
            }
            if (static_cast<unsigned char>(ch) >= 0x20) {
                device += ch;
            }
        }
        // The arguments must stay in the order of the keys in the format string. Left and top are
        // literal zeros in the text and take no argument, and the resolution inside "defaults" is
        // ro.preferred, the same number as "defaultResolution".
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
            device.c_str(), scanner.Revision().c_str(), attached, SourceWord(source), base,
            c.bilevelResolutionX, MilsToMm(c.widthMils), MilsToMm(c.lengthMils),
            join(modes, ", ", true).c_str(), join(depths, ", ", false).c_str(), ro.min, ro.max, ro.preferred,
            join(resolutions, ", ", false).c_str(), join(patterns, ", ", true).c_str(), c.lensCount,
            offer.framePositions, join(frames, ", ", false).c_str(), multiSample ? "true" : "false",
            multiSample ? samplesMax : 1u, c.capabilityFlags, def.imageMode == 14 ? "color" : "gray",
            def.bitsPerSample, ro.preferred, MilsToMm(def.lineWidth), MilsToMm(def.lineCount));
        // Returning here keeps the readable table out of the JSON output.
        return kExitOk;
    }
    std::printf("Device:              %s\n", scanner.Name().c_str());
    std::printf("Firmware revision:   %s\n", scanner.Revision().c_str());
    std::printf("Attached source:     %s\n", attached);
    std::printf("Described source:    %s\n", SourceWord(source));
    std::printf("Optical resolution:  %u dpi\n", base);
    std::printf("Bi-level by scanner: up to %u dpi\n", c.bilevelResolutionX);
    std::printf("Bed:                 %.1f x %.1f mm\n", MilsToMm(c.widthMils), MilsToMm(c.lengthMils));
    std::printf("Modes:               %s\n", join(modes, ", ", false).c_str());
    // The line is left open so that the note on significant bits can follow; the newline that ends
    // it opens the "Resolutions" text below.
    std::printf("Depths:              %s bits", join(depths, ", ", false).c_str());
    if (offer.OffersDepth(16)) {
        std::printf(" (16-bit samples hold %u significant bits)", offer.significantBits);
    }
    std::printf("\nResolutions:         %u..%u dpi (above %u dpi the driver scales)\n", ro.min, ro.max, base);
    std::printf("Halftone patterns:   %s (0..11)\n", join(patterns, " ", false).c_str());
    std::printf("Lenses:              %u\n", c.lensCount);
    if (offer.framePositions > 0) {
        std::printf("Film frames:         %s hold pictures (%u positions)\n", FrameRanges(frames).c_str(),
                    offer.framePositions);
    } else {
        std::printf("Film frames:         none\n");
    }
    if (multiSample) {
        std::printf("Multi-sampling:      up to %u lines (now %u)\n", samplesMax, samplesNow);
    } else {
        std::printf("Multi-sampling:      no\n");
    }
    std::printf("Defaults:            %s, %u bits, %u dpi, %.1f x %.1f mm\n",
                def.imageMode == 14 ? "color" : "gray", def.bitsPerSample, ro.preferred,
                MilsToMm(def.lineWidth), MilsToMm(def.lineCount));
    return kExitOk;
}

// Mixes values read from the scanner with fixed text. Ranges and defaults written out in the
// strings, such as 0..11 and [5] for the halftone pattern, do not follow the code that parses or
// applies them, so a change there has to be repeated here.
int PrintAllOptions(const Options &o, const Scanner &scanner) {
    const Source source = ChosenSource(o, scanner);
    Offer offer;
    if (Error e = ReadOffer(scanner, source, offer)) {
        return Report(e);
    }
    uint32_t samplesNow = 1, samplesMax = 1;
    const bool multiSample = ReadSampleLines(samplesNow, samplesMax);
    std::string sourceList;
    for (Source s : scanner.Sources()) {
        if (!sourceList.empty()) {
            sourceList += '|';
        }
        sourceList += SourceWord(s);
    }
    // Decides both the list of modes and the default in brackets: color when offered, otherwise
    // gray.
    const bool colour = offer.Offers(Mode::Colour);
    const ResolutionOffer &ro = offer.resolutions;
    // Depths 1 and 8 are listed whatever the offer holds; only 16 depends on it.
    std::string depths = offer.OffersDepth(16) ? "1|8|16" : "1|8";
    // Builds "min..max [now]": a range of 0 to 255 with 128 gives "0..255 [128]".
    auto range = [](IntRange r, int32_t now) {
        return std::to_string(r.min) + ".." + std::to_string(r.max) + " [" + std::to_string(now) + "]";
    };
    const double width = offer.bedWidthMm(), length = offer.bedLengthMm();
    std::printf("All options specific to device `%s':\n", scanner.Name().c_str());
    std::printf("  Scan mode:\n");
    std::printf("    --mode %s [%s]\n        Scan mode.\n",
                colour ? "color|gray|lineart|halftone" : "gray|lineart|halftone", colour ? "color" : "gray");
    std::printf("    --depth %s [8]\n        Bits per sample; 1 for lineart and halftone.\n", depths.c_str());
    // The bracket holds the preferred resolution, while the last argument is the one above which
    // the driver scales.
    std::printf("    --resolution %u..%udpi [%u]\n        Resolution; above %u dpi the driver scales.\n",
                ro.min, ro.max, ro.preferred, offer.defaults.resolution);
    std::printf("    --source %s [%s]\n        Scan source.\n", sourceList.c_str(), SourceWord(source));
    std::printf("    --halftone-pattern 0..11|FILE [5]\n        Halftone pattern for --mode halftone.\n");
    std::printf("    --threshold %d..%d [%u]\n        Grey level below which --mode lineart scans black.\n",
                frontend::kThresholdMin, frontend::kThresholdMax, frontend::kFixedThreshold);
    if (multiSample) {
        std::printf("    --samples 1..%u [%u]\n        Lines sampled and averaged per line.\n", samplesMax,
                    samplesNow);
    } else {
        std::printf("    --samples 1 [1]\n        Multi-sampling: not offered.\n");
    }
    // Frames are probed only when the source has frame positions; the focus option appears under
    // the same condition.
    if (offer.framePositions > 0) {
        const std::vector<int32_t> frames = ProbeFrames(offer);
        std::printf("    --frames %s [inactive]\n        Film frames to scan (frames with pictures).\n",
                    FrameRanges(frames).c_str());
        std::printf("    --focus auto|%d..%d [auto]\n        Film focus.\n", kFocusRange.min,
                    kFocusRange.max);
    }
    // The bed size serves as the upper limit of all four values and, for -x and -y, as the default
    // too, so the defaults describe the whole bed.
    std::printf("  Geometry:\n");
    std::printf("    -l 0..%.1fmm [0]\n        Left edge of the area.\n", width);
    std::printf("    -t 0..%.1fmm [0]\n        Top edge of the area.\n", length);
    std::printf("    -x 0..%.1fmm [%.1f]\n        Width of the area.\n", width, width);
    std::printf("    -y 0..%.1fmm [%.1f]\n        Height of the area.\n", length, length);
    std::printf("  Enhancement:\n");
    // The second argument is the neutral setting, given here as a literal and not read from the
    // offer: 0 for the first four, 128 for the midtone and 255 for the highlight.
    std::printf("    --brightness %s\n", range(kBrightnessRange, 0).c_str());
    std::printf("    --contrast %s\n", range(kContrastRange, 0).c_str());
    std::printf("    --balance %s\n        Percent added per channel.\n", range(kBalanceRange, 0).c_str());
    std::printf("    --shadow %s\n", range(kLevelRange, 0).c_str());
    std::printf("    --midtone %s\n", range(kLevelRange, 128).c_str());
    std::printf("    --highlight %s\n", range(kLevelRange, 255).c_str());
    std::printf("    --gamma VALUE|FILE [inactive]\n        Tone curve.\n");
    std::printf("  Device controls (without a scan):\n");
    std::printf("    --lamps 1|2|1,2|none\n    --lamp-off-time 0..1000000s\n    --lamp-status\n");
    // Eject, scroll and holder status are listed only for a source with frame positions; the lamp
    // and paper sensor controls are listed for every source.
    if (offer.framePositions > 0) {
        std::printf("    --eject\n    --scroll 0..255\n    --holder-status\n");
    }
    std::printf("    --paper-sensor\n");
    return kExitOk;
}

} // namespace orvand::cli
