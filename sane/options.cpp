// The option descriptors of an open device and sane_control_option.
#include "debug_log.h"
#include "frontend/units.h"
#include "handle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvand::sane {
namespace {

using frontend::MilsToMm;

// Readable and settable by software: bits 1 and 4 together make 5. SetActive later adds 32 to hide
// an option, so an inactive plain option carries 37.
constexpr SANE_Int kSettable = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

// The mode names serve both as the strings offered to the front end and as the keys the code
// compares v.mode with. The mode list stores these pointers directly, which works because literals
// live as long as the program.
const char *const kColor = "Color";
const char *const kGray = "Gray";
const char *const kLineart = "Lineart";
const char *const kHalftone = "Halftone";

// Starts from a zeroed descriptor without a constraint. A caller that needs one adds it
// afterwards, through UseRange or by setting constraint_type and the matching union member
// together.
SANE_Option_Descriptor Describe(const char *name, const char *title, const char *desc, SANE_Value_Type type,
                                SANE_Unit unit, SANE_Int size, SANE_Int cap) {
    SANE_Option_Descriptor d{};
    d.name = name;
    d.title = title;
    d.desc = desc;
    d.type = type;
    d.unit = unit;
    d.size = size;
    d.cap = cap;
    d.constraint_type = SANE_CONSTRAINT_NONE;
    d.constraint.range = nullptr;
    return d;
}

// A group is only a heading: it has no value, so its size and capabilities are 0, and
// ControlOption turns it away by its type.
SANE_Option_Descriptor Group(const char *title) {
    return Describe("", title, "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 0, 0);
}

// The descriptor keeps a pointer to `range`, not a copy, so the range has to live as long as the
// descriptor. Calling this again rewrites the range in place, and other descriptors that point at
// it see the new limits too. A quant of 0 means that there is no step.
void UseRange(SANE_Option_Descriptor &d, SANE_Range &range, SANE_Word min, SANE_Word max, SANE_Word quant) {
    range = SANE_Range{min, max, quant};
    d.constraint_type = SANE_CONSTRAINT_RANGE;
    d.constraint.range = &range;
}

// Touches only the inactive bit, so the settable and advanced bits survive switching an option off
// and on again.
void SetActive(SANE_Option_Descriptor &d, bool active) {
    d.cap = active ? (d.cap & ~SANE_CAP_INACTIVE) : (d.cap | SANE_CAP_INACTIVE);
}

// The names are the values of the source option and also the key by which Handle::Source finds the
// source again. Each source needs a name of its own, since the lookup stops at the first match.
const char *SourceName(uint16_t flag) {
    switch (flag) {
    case ORVAND_SOURCE_FLAG_5:
        return "Transparency";
    case ORVAND_SOURCE_FLAG_6:
        return "Film";
    default:
        return "Flatbed";
    }
}

// Tells the modes with one bit per pixel. They fix the depth at 1 and switch the tone options off
// in UpdateOptionStates.
bool IsBinary(const std::string &mode) {
    return mode == kLineart || mode == kHalftone;
}

// The offered value nearest to `v`: a range's clamped and rounded to its step,
// a word list's nearest entry (ties go up, as the core rounds resolutions).
SANE_Word Constrain(const SANE_Option_Descriptor &d, SANE_Word v) {
    if (d.constraint_type == SANE_CONSTRAINT_RANGE) {
        const SANE_Range &r = *d.constraint.range;
        return static_cast<SANE_Word>(frontend::FitToRange(v, r.min, r.max, r.quant));
    }
    // In a word list, entry 0 is the count and the values start at entry 1. The search begins with
    // the first value, so the list must hold at least one.
    if (d.constraint_type == SANE_CONSTRAINT_WORD_LIST) {
        const SANE_Word *list = d.constraint.word_list;
        SANE_Word best = list[1];
        for (SANE_Word i = 2; i <= list[0]; ++i) {
            // The subtraction is done in 64 bits because the difference of two extreme 32-bit
            // values would overflow an int.
            const int64_t distance = std::abs(int64_t{list[i]} - v),
                          bestDistance = std::abs(int64_t{best} - v);
            // With depths 8 and 16 on offer, 12 is 4 away from both, and the second test picks 16;
            // 10 is nearer to 8 and stays there. The result doesn't depend on the order of the
            // list.
            if (distance < bestDistance || (distance == bestDistance && list[i] > best)) {
                best = list[i];
            }
        }
        return best;
    }
    return v;
}

// The resolution a new device or source starts with: the core's, as every
// front end starts (300 dpi within the range, else its nearer end).
SANE_Word DefaultResolution(const SourceInfo &s) {
    return static_cast<SANE_Word>(s.offer.resolutions.preferred);
}

// Values that follow the source: resolution, area, mode and frames.
void ResetForSource(Handle &h) {
    // The source is looked up by v.source, so the new name must be stored before this function
    // runs. The constraints still belong to the old source until UpdateOptionStates follows, as it
    // does after both calls.
    const SourceInfo &s = h.Source();
    Values &v = h.values;
    v.resolution = DefaultResolution(s);
    v.tlX = 0;
    v.tlY = 0;
    // The area starts as the whole bed of the source. The same expression gives the range maximum
    // in UpdateOptionStates, so the default edge equals the limit exactly, with no rounding
    // difference.
    v.brX = SANE_FIX(MilsToMm(s.caps.widthMils));
    v.brY = SANE_FIX(MilsToMm(s.caps.lengthMils));
    // Falls back to Gray where the new source has no colour. The change goes one way: returning to
    // a colour source leaves the mode at Gray.
    if (v.mode == kColor && s.caps.imageModeMask != 15) {
        v.mode = kGray;
    }
    // Only 16 needs a check. A depth of 8 is offered for every source, and a depth of 1 belongs to
    // the binary modes, which every source offers as well.
    if (v.depth == 16 && !(s.caps.depthMask & 0x8000u)) {
        v.depth = 8;
    }
    v.frame = 1;
    v.lastFrame = s.lastFrame;
    // The frame counter of the scan has to move with the frame option, or the next film scan would
    // go on from a position in the previous source.
    h.scan.nextFrame = v.frame;
}

} // namespace

// Compares the text of the source option with the name of each source that is present. If none
// matches, the first source answers, so the list must not be empty. The reference points into
// h.sources and is valid only while that vector is not resized.
const SourceInfo &Handle::Source() const {
    for (const SourceInfo &s : sources) {
        if (values.source == SourceName(s.flag)) {
            return s;
        }
    }
    return sources.front();
}

// Fills the fixed part of the descriptors, then the lists, then the default values, and leaves
// everything that depends on the source or mode to ResetForSource and UpdateOptionStates. The
// sources, sample limit and lamp flag must already be in the handle. Run it once per handle,
// because the source and pattern lists are appended to without being cleared. The handle must then
// stay where it is, since descriptors point into its members.
void BuildOptions(Handle &h) {
    auto &d = h.desc;
    Values &v = h.values;
    // Option 0 has only the detect capability, so it can be read but not set. ControlOption
    // answers it with kOptionCount directly, without a field in Values.
    d[kOptCount] = Describe("", "Number of options", "Read-only option that gives the number of options.",
                            SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), SANE_CAP_SOFT_DETECT);

    d[kOptModeGroup] = Group("Scan mode");
    // The size of a string option counts bytes with the terminating zero, so 16 leaves room for 15
    // characters. ControlOption uses this size as the limit when it copies out and when it checks
    // input.
    d[kOptMode] = Describe("mode", "Scan mode",
                           "Color, Gray (one channel), Lineart (black below the threshold) or Halftone (a "
                           "dither pattern).",
                           SANE_TYPE_STRING, SANE_UNIT_NONE, 16, kSettable);
    d[kOptDepth] =
        Describe("depth", "Bit depth",
                 "Bits per sample: 8, or 16 where the scanner offers it (the samples then hold the "
                 "scanner's 10, 12 or 14 bits spread over the 16-bit range).",
                 SANE_TYPE_INT, SANE_UNIT_BIT, sizeof(SANE_Word), kSettable);
    d[kOptResolution] =
        Describe("resolution", "Scan resolution", "Resolution of the image, the same across and down.",
                 SANE_TYPE_INT, SANE_UNIT_DPI, sizeof(SANE_Word), kSettable);
    d[kOptSource] =
        Describe("source", "Scan source", "The scanner's source: flatbed, transparency unit or film holder.",
                 SANE_TYPE_STRING, SANE_UNIT_NONE, 16, kSettable);
    d[kOptPreview] = Describe("preview", "Preview", "Asks for a preview scan; it changes no other setting.",
                              SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);

    d[kOptGeometryGroup] = Group("Geometry");
    d[kOptTlX] = Describe("tl-x", "Top-left x", "Left edge of the scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM,
                          sizeof(SANE_Word), kSettable);
    d[kOptTlY] = Describe("tl-y", "Top-left y", "Top edge of the scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM,
                          sizeof(SANE_Word), kSettable);
    d[kOptBrX] = Describe("br-x", "Bottom-right x", "Right edge of the scan area.", SANE_TYPE_FIXED,
                          SANE_UNIT_MM, sizeof(SANE_Word), kSettable);
    d[kOptBrY] = Describe("br-y", "Bottom-right y", "Bottom edge of the scan area.", SANE_TYPE_FIXED,
                          SANE_UNIT_MM, sizeof(SANE_Word), kSettable);

    d[kOptEnhancementGroup] = Group("Enhancement");
    d[kOptBrightness] = Describe("brightness", "Brightness", "Brightness, -127 (dark) to 127 (light).",
                                 SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    UseRange(d[kOptBrightness], h.brightnessRange, -127, 127, 1);
    d[kOptContrast] = Describe("contrast", "Contrast", "Contrast, -127 (flat) to 127 (steep).", SANE_TYPE_INT,
                               SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    // Contrast shares the brightness range because the limits are the same. Changing one range
    // changes both options.
    d[kOptContrast].constraint_type = SANE_CONSTRAINT_RANGE;
    d[kOptContrast].constraint.range = &h.brightnessRange;
    d[kOptThreshold] = Describe("threshold", "Threshold",
                                "Lineart: gray levels (0 to 255, as a Gray scan gives them) below this one "
                                "scan black, the rest white; 128 is the scanner's own.",
                                SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    UseRange(d[kOptThreshold], h.thresholdRange, frontend::kThresholdMin, frontend::kThresholdMax, 1);
    d[kOptGamma] = Describe("gamma", "Gamma", "Gamma of the tone curve; 1.0 leaves the tones as scanned.",
                            SANE_TYPE_FIXED, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    // The limits are 16.16 fixed-point numbers: 0.1 becomes 6553 and 5.0 becomes 327680. The step
    // of 0 lets any value in between through.
    UseRange(d[kOptGamma], h.gammaRange, SANE_FIX(0.1), SANE_FIX(5.0), 0);
    d[kOptCustomGamma] = Describe("custom-gamma", "Use custom gamma tables",
                                  "Use the gamma tables below instead of the gamma value (8-bit scans).",
                                  SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    // The size is in bytes, not entries: 256 words of 4 bytes make 1024. A front end has to supply
    // a buffer of that size for reading and for writing.
    const SANE_Int vectorSize = 256 * sizeof(SANE_Word);
    d[kOptGammaVector] = Describe("gamma-vector", "Gamma table",
                                  "Tone table of a gray scan: output level for "
                                  "each input level.",
                                  SANE_TYPE_INT, SANE_UNIT_NONE, vectorSize, kSettable);
    d[kOptGammaVectorR] = Describe("gamma-vector-r", "Red gamma table", "Tone table of the red channel.",
                                   SANE_TYPE_INT, SANE_UNIT_NONE, vectorSize, kSettable);
    d[kOptGammaVectorG] = Describe("gamma-vector-g", "Green gamma table", "Tone table of the green channel.",
                                   SANE_TYPE_INT, SANE_UNIT_NONE, vectorSize, kSettable);
    d[kOptGammaVectorB] = Describe("gamma-vector-b", "Blue gamma table", "Tone table of the blue channel.",
                                   SANE_TYPE_INT, SANE_UNIT_NONE, vectorSize, kSettable);
    // Relies on the four table options following one another in the Option enum. All four point at
    // one range, which is simply written with the same limits each time.
    for (int o = kOptGammaVector; o <= kOptGammaVectorB; ++o) {
        UseRange(d[o], h.vectorRange, 0, 255, 1);
    }
    d[kOptShadow] =
        Describe("shadow", "Shadow", "Input level that becomes black (0 leaves the scanner's own).",
                 SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    UseRange(d[kOptShadow], h.levelRange, 0, 255, 1);
    d[kOptMidtone] = Describe("midtone", "Midtone",
                              "Input level that becomes middle gray (128 leaves the "
                              "scanner's own).",
                              SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    d[kOptHighlight] = Describe("highlight", "Highlight",
                                "Input level that becomes white (255 leaves the "
                                "scanner's own).",
                                SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    // Both use the range that was filled for shadow just above, so that call has to come first.
    for (int o : {kOptMidtone, kOptHighlight}) {
        d[o].constraint_type = SANE_CONSTRAINT_RANGE;
        d[o].constraint.range = &h.levelRange;
    }
    d[kOptHalftonePattern] = Describe("halftone-pattern", "Halftone pattern",
                                      "Dither pattern of Halftone scans: its size and its variant.",
                                      SANE_TYPE_STRING, SANE_UNIT_NONE, 16, kSettable);

    d[kOptAdvancedGroup] = Group("Advanced");
    const SANE_Int advanced = kSettable | SANE_CAP_ADVANCED;
    d[kOptMultiSample] =
        Describe("multi-sample", "Multi-sampling", "Lines sampled and averaged for each line of the image.",
                 SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), advanced);
    // The maximum is raised to at least 1, so a reported limit of 0 still gives the valid range 1
    // to 1. A limit of 4 gives 1 to 4.
    UseRange(d[kOptMultiSample], h.samplesRange, 1, std::max<SANE_Word>(1, h.maxSamples), 1);
    d[kOptAutoFocus] = Describe("auto-focus", "Automatic focus", "Let the film unit focus by itself.",
                                SANE_TYPE_BOOL, SANE_UNIT_NONE, sizeof(SANE_Word), advanced);
    d[kOptFocus] = Describe("focus", "Focus position", "Focus of the film unit, -100 to 100.", SANE_TYPE_INT,
                            SANE_UNIT_NONE, sizeof(SANE_Word), advanced);
    UseRange(d[kOptFocus], h.focusRange, -100, 100, 1);
    d[kOptFrame] = Describe("frame", "First frame",
                            "Film frame (numbered as on the film) of the next scan. Each scan takes the next "
                            "frame up to the last frame, so a batch scan writes one image per frame.",
                            SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    // Neither frame option gets its range here, because the limit is the last frame of the chosen
    // source. UpdateOptionStates sets it.
    d[kOptLastFrame] = Describe("last-frame", "Last frame", "Last film frame of a batch scan.", SANE_TYPE_INT,
                                SANE_UNIT_NONE, sizeof(SANE_Word), kSettable);
    d[kOptLampOffTime] = Describe("lamp-off-time", "Lamp-off time",
                                  "Seconds of idleness after which the scanner switches its lamp off.",
                                  SANE_TYPE_INT, SANE_UNIT_NONE, sizeof(SANE_Word), advanced);
    UseRange(d[kOptLampOffTime], h.lampRange, 0, 65535, 1);

    // Constraint lists of what the device offers.
    for (const SourceInfo &s : h.sources) {
        h.sourceList.push_back(SourceName(s.flag));
    }
    // The null pointer ends the list for the front end. The address is taken only after this last
    // push, since a push may move the storage.
    h.sourceList.push_back(nullptr);
    d[kOptSource].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[kOptSource].constraint.string_list = h.sourceList.data();

    // Halftone patterns by their size; patterns of one size are told apart by a letter.
    h.patternNames = h.sources.front().offer.patternNames;
    // These pointers lead into the strings of h.patternNames, so that vector must be complete
    // before the loop and must not change afterwards.
    for (const std::string &n : h.patternNames) {
        h.patternList.push_back(n.c_str());
    }
    h.patternList.push_back(nullptr);
    d[kOptHalftonePattern].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[kOptHalftonePattern].constraint.string_list = h.patternList.data();

    // Defaults: the attached source, colour where the sensor has it.
    const uint16_t attached = h.scanner.Init().attachedSource == 512   ? ORVAND_SOURCE_FLAG_5
                              : h.scanner.Init().attachedSource == 256 ? ORVAND_SOURCE_FLAG_6
                                                                       : ORVAND_SOURCE_FLAG_4;
    // Begins with the first source so that there is a valid choice in any case, then prefers the
    // attached unit if it is among the sources present. An attached unit that isn't listed leaves
    // the first source chosen.
    v.source = SourceName(h.sources.front().flag);
    for (const SourceInfo &s : h.sources) {
        if (s.flag == attached) {
            v.source = SourceName(s.flag);
        }
    }
    // Must come after the source is set, because h.Source() finds the capabilities by v.source.
    v.mode = h.Source().caps.imageModeMask == 15 ? kColor : kGray;
    v.depth = 8;
    // The default is the sixth pattern, so the core has to offer at least six names.
    v.halftone = h.patternNames[5];
    // Every table starts as the identity: entry 200 holds 200. Switching custom gamma on therefore
    // changes no level until the front end writes a table.
    for (auto &table : v.gammaVectors) {
        for (size_t i = 0; i < table.size(); ++i) {
            table[i] = static_cast<SANE_Word>(i);
        }
    }
    // The order matters: the reset needs the source and mode chosen above, and the option states
    // are derived from the values the reset leaves.
    ResetForSource(h);
    UpdateOptionStates(h);
}

// Derives constraints and active flags anew from the current values and source, keeping no memory
// of the previous state. It can run any number of times, and has to run after each change of a
// value it reads. It changes descriptors and their storage but no option value.
void UpdateOptionStates(Handle &h) {
    auto &d = h.desc;
    const Values &v = h.values;
    const SourceInfo &s = h.Source();
    const bool binary = IsBinary(v.mode);
    const bool colour = v.mode == kColor;
    const bool film = s.flag == ORVAND_SOURCE_FLAG_6;

    // Rebuilt from empty on each call. The pointer in the descriptor is set again afterwards
    // because growing the vector may have moved it.
    h.modeList.clear();
    if (s.caps.imageModeMask == 15) {
        h.modeList.push_back(kColor);
    }
    h.modeList.insert(h.modeList.end(), {kGray, kLineart, kHalftone, nullptr});
    d[kOptMode].constraint_type = SANE_CONSTRAINT_STRING_LIST;
    d[kOptMode].constraint.string_list = h.modeList.data();

    h.depthList.clear();
    // Holds the place of the count, which is known only once the depths are in. Gray with 16-bit
    // support ends as 2, 8, 16, and Lineart as 1, 1.
    h.depthList.push_back(0);
    if (binary) {
        h.depthList.push_back(1);
    } else {
        h.depthList.push_back(8);
        if (s.caps.depthMask & 0x8000u) {
            h.depthList.push_back(16);
        }
    }
    h.depthList[0] = static_cast<SANE_Word>(h.depthList.size() - 1);
    d[kOptDepth].constraint_type = SANE_CONSTRAINT_WORD_LIST;
    d[kOptDepth].constraint.word_list = h.depthList.data();
    // With a single depth there is nothing to choose, so the option is switched off in the binary
    // modes.
    SetActive(d[kOptDepth], !binary);

    // A step of 0 marks a source without a usable range, and the scanner's own list is offered
    // instead. Both pointers lead into h.sources, so that vector must not be resized while the
    // device is open.
    if (s.resolutionRange.quant != 0) {
        d[kOptResolution].constraint_type = SANE_CONSTRAINT_RANGE;
        d[kOptResolution].constraint.range = &s.resolutionRange;
    } else {
        d[kOptResolution].constraint_type = SANE_CONSTRAINT_WORD_LIST;
        d[kOptResolution].constraint.word_list = s.resolutions.data();
    }

    // The ranges are rewritten in place for the current source. The bottom-right edges point at
    // the same storage, so opposite edges always share their limits.
    UseRange(d[kOptTlX], h.xRange, 0, SANE_FIX(MilsToMm(s.caps.widthMils)), 0);
    UseRange(d[kOptTlY], h.yRange, 0, SANE_FIX(MilsToMm(s.caps.lengthMils)), 0);
    d[kOptBrX].constraint_type = SANE_CONSTRAINT_RANGE;
    d[kOptBrX].constraint.range = &h.xRange;
    d[kOptBrY].constraint_type = SANE_CONSTRAINT_RANGE;
    d[kOptBrY].constraint.range = &h.yRange;

    // The tables have 256 entries and apply only to 8-bit Color and Gray. At 16 bits v.customGamma
    // keeps its value but has no effect here: the tables go inactive and the plain gamma option
    // comes back.
    const bool customUsable = !binary && v.depth == 8;
    const bool custom = customUsable && v.customGamma;
    SetActive(d[kOptCustomGamma], customUsable);
    SetActive(d[kOptGamma], !binary && !custom);
    // Either the gamma value or tables are active, never both. With custom gamma on, Gray shows
    // the single table and Color shows the three channel tables.
    SetActive(d[kOptGammaVector], custom && !colour);
    SetActive(d[kOptGammaVectorR], custom && colour);
    SetActive(d[kOptGammaVectorG], custom && colour);
    SetActive(d[kOptGammaVectorB], custom && colour);
    SetActive(d[kOptShadow], !binary);
    SetActive(d[kOptMidtone], !binary);
    SetActive(d[kOptHighlight], !binary);
    SetActive(d[kOptHalftonePattern], v.mode == kHalftone);
    SetActive(d[kOptThreshold], v.mode == kLineart);

    SetActive(d[kOptMultiSample], h.multiSample);
    SetActive(d[kOptAutoFocus], film);
    // A manual focus position applies only on film and only while automatic focus is off, which is
    // why changing auto-focus asks the front end to reload the options.
    SetActive(d[kOptFocus], film && !v.autoFocus);
    // First and last frame share this range. Each is limited by the frames of the source, not by
    // the value of the other.
    UseRange(d[kOptFrame], h.frameRange, 1, s.lastFrame, 1);
    d[kOptLastFrame].constraint_type = SANE_CONSTRAINT_RANGE;
    d[kOptLastFrame].constraint.range = &h.frameRange;
    SetActive(d[kOptFrame], film);
    SetActive(d[kOptLastFrame], film);
    SetActive(d[kOptLampOffTime], h.lampOffered);
}

// Reads or writes one option in the buffer of the front end. A write passes all its checks before
// a stored value changes, then stores it, adjusts the values that depend on it and refreshes the
// descriptors. A number may be corrected in the caller's buffer on the way, even if a later check
// refuses it.
SANE_Status ControlOption(Handle &h, SANE_Int option, SANE_Action action, void *value, SANE_Int *info) {
    // Cleared first, so that a refused call reports no reload and no inexact value. The caller may
    // pass null when it doesn't want the flags.
    if (info) {
        *info = 0;
    }
    if (option < 0 || option >= kOptionCount) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Option_Descriptor &d = h.desc[static_cast<size_t>(option)];
    Values &v = h.values;
    if (d.type == SANE_TYPE_GROUP || d.type == SANE_TYPE_BUTTON || !value) {
        return SANE_STATUS_INVAL;
    }
    // Two views of one buffer. The type of the option decides which is used, and the caller must
    // have sized the buffer to d.size.
    SANE_Word *word = static_cast<SANE_Word *>(value);
    char *text = static_cast<char *>(value);

    // Scalar options by index, for reading and writing alike.
    SANE_Word *scalar = nullptr;
    std::string *string = nullptr;
    // Leaves exactly one of `string` and `scalar` set for an option with a single value. The gamma
    // tables reach the default case with both null and are picked up by `vector` below.
    switch (option) {
    case kOptCount:
        if (action != SANE_ACTION_GET_VALUE) {
            return SANE_STATUS_INVAL;
        }
        *word = kOptionCount;
        return SANE_STATUS_GOOD;
    case kOptMode:
        string = &v.mode;
        break;
    case kOptSource:
        string = &v.source;
        break;
    case kOptHalftonePattern:
        string = &v.halftone;
        break;
    case kOptDepth:
        scalar = &v.depth;
        break;
    case kOptResolution:
        scalar = &v.resolution;
        break;
    case kOptPreview:
        scalar = &v.preview;
        break;
    case kOptTlX:
        scalar = &v.tlX;
        break;
    case kOptTlY:
        scalar = &v.tlY;
        break;
    case kOptBrX:
        scalar = &v.brX;
        break;
    case kOptBrY:
        scalar = &v.brY;
        break;
    case kOptBrightness:
        scalar = &v.brightness;
        break;
    case kOptContrast:
        scalar = &v.contrast;
        break;
    case kOptThreshold:
        scalar = &v.threshold;
        break;
    case kOptGamma:
        scalar = &v.gamma;
        break;
    case kOptCustomGamma:
        scalar = &v.customGamma;
        break;
    case kOptShadow:
        scalar = &v.shadow;
        break;
    case kOptMidtone:
        scalar = &v.midtone;
        break;
    case kOptHighlight:
        scalar = &v.highlight;
        break;
    case kOptMultiSample:
        scalar = &v.samples;
        break;
    case kOptAutoFocus:
        scalar = &v.autoFocus;
        break;
    case kOptFocus:
        scalar = &v.focus;
        break;
    case kOptFrame:
        scalar = &v.frame;
        break;
    case kOptLastFrame:
        scalar = &v.lastFrame;
        break;
    case kOptLampOffTime:
        scalar = &v.lampOffTime;
        break;
    default:
        break;
    }
    // The distance from the first table option is the index in gammaVectors: 0 grey, 1 red, 2
    // green, 3 blue. The enum and the array must keep the same order.
    auto *vector = option >= kOptGammaVector && option <= kOptGammaVectorB
                       ? &v.gammaVectors[static_cast<size_t>(option - kOptGammaVector)]
                       : nullptr;

    // Reading comes before the checks for inactive options and for a running frame, so a value can
    // be read at any time.
    if (action == SANE_ACTION_GET_VALUE) {
        if (string) {
            // The copy is cut to the size of the option and is terminated in any case.
            std::snprintf(text, static_cast<size_t>(d.size), "%s", string->c_str());
        } else if (scalar) {
            *word = *scalar;
        } else if (vector) {
            std::memcpy(word, vector->data(), sizeof(SANE_Word) * vector->size());
        }
        return SANE_STATUS_GOOD;
    }
    if (action != SANE_ACTION_SET_VALUE || !SANE_OPTION_IS_SETTABLE(d.cap) || !SANE_OPTION_IS_ACTIVE(d.cap)) {
        Debug(1, "option %s: refused: %s", d.name,
              action != SANE_ACTION_SET_VALUE   ? "it has no automatic value"
              : !SANE_OPTION_IS_SETTABLE(d.cap) ? "it cannot be set"
                                                : "it does not apply now (inactive)");
        return SANE_STATUS_INVAL;
    }
    // Only a frame being read blocks a change. Between film frames, when the scan is parked,
    // options may still be set.
    if (h.scan.reading) {
        Debug(1, "option %s: refused: a frame is being read", d.name);
        return SANE_STATUS_DEVICE_BUSY;
    }

    // Check the new value against the constraint before anything changes. A
    // number the option does not offer is taken as the nearest one it does,
    // written back and reported inexact; a string or truth value it does not
    // offer is refused.
    SANE_Int inexact = 0;
    // Works on the caller's buffer, so the front end gets back the number really used. Brightness
    // 200 becomes 127 and sets the inexact flag, while 100 passes unchanged.
    auto fit = [&](SANE_Word &w) {
        const SANE_Word fitted = Constrain(d, w);
        if (fitted != w) {
            Debug(3, "option %s: %d is not offered; using %d", d.name, w, fitted);
            w = fitted;
            inexact = SANE_INFO_INEXACT;
        }
    };
    if (string) {
        // Looks at no more than d.size bytes, so text without a terminating zero can't lead the
        // search past the buffer. Reaching the full size means that no zero was found.
        const size_t length = strnlen(text, static_cast<size_t>(d.size));
        if (length == static_cast<size_t>(d.size)) {
            Debug(1, "option %s: refused: the value is longer than %d characters", d.name, d.size - 1);
            return SANE_STATUS_INVAL;
        }
        bool found = false;
        // The comparison is exact, including case: "Gray" is accepted and "gray" is refused. Each
        // string option has a list that ends in null, which stops this loop.
        for (const SANE_String_Const *s = d.constraint.string_list; *s; ++s) {
            found = found || std::strcmp(*s, text) == 0;
        }
        if (!found) {
            Debug(1, "option %s: refused: \"%s\" is not offered", d.name, text);
            return SANE_STATUS_INVAL;
        }
    } else if (vector) {
        // Each of the 256 entries is corrected by itself, so one entry of 300 becomes 255 and the
        // others stay as given.
        for (size_t i = 0; i < vector->size(); ++i) {
            fit(word[i]);
        }
    } else if (d.type == SANE_TYPE_BOOL) {
        if (*word != SANE_FALSE && *word != SANE_TRUE) {
            Debug(1, "option %s: refused: %d is neither true (1) nor false (0)", d.name, *word);
            return SANE_STATUS_INVAL;
        }
    } else {
        fit(*word);
        // An edge that meets or passes the opposite one would leave an empty
        // area, which no scan can take: refused now rather than at sane_start.
        const struct {
            int option, other;
            const SANE_Fixed *opposite;
            bool low; // a top-left edge: it must stay below the opposite one
        } kEdges[] = {{kOptTlX, kOptBrX, &v.brX, true},
                      {kOptBrX, kOptTlX, &v.tlX, false},
                      {kOptTlY, kOptBrY, &v.brY, true},
                      {kOptBrY, kOptTlY, &v.tlY, false}};
        // Compares the corrected value with the stored opposite edge, so the order of two calls
        // matters. To move an area from 10-50 mm to 60-90 mm, set the right edge to 90 first; a
        // left edge of 60 would be refused while the right one is still 50.
        for (const auto &e : kEdges) {
            if (option == e.option && (e.low ? *word >= *e.opposite : *word <= *e.opposite)) {
                Debug(1, "option %s: refused: %.2f mm is not %s %s %.2f mm: the scan area would be empty",
                      d.name, SANE_UNFIX(*word), e.low ? "below" : "above",
                      h.desc[static_cast<size_t>(e.other)].name, SANE_UNFIX(*e.opposite));
                return SANE_STATUS_INVAL;
            }
        }
    }

    SANE_Int changed = 0;
    if (string) {
        // Storing the same text again raises no reload flags and, for the source, doesn't reset
        // the area and resolution.
        if (*string != text) {
            *string = text;
            changed = SANE_INFO_RELOAD_PARAMS;
            if (option == kOptMode) {
                // `string` points at v.mode, so this already tests the new mode. Going from Gray
                // at 16 bits to Lineart sets 1, and going back gives 8, not 16. A change between
                // Color and Gray keeps the depth.
                if (IsBinary(v.mode)) {
                    v.depth = 1;
                } else if (v.depth == 1) {
                    v.depth = 8;
                }
                changed |= SANE_INFO_RELOAD_OPTIONS;
            } else if (option == kOptSource) {
                // The new name is already in v.source, so the reset works on the new source. It
                // can change several other options, hence the reload flag.
                ResetForSource(h);
                changed |= SANE_INFO_RELOAD_OPTIONS;
            }
        }
    } else if (vector) {
        std::memcpy(vector->data(), word, sizeof(SANE_Word) * vector->size());
    } else if (scalar && *scalar != *word) {
        *scalar = *word;
        // Reports what the front end has to fetch again. Depth, custom gamma and auto-focus switch
        // other options on or off; resolution and edges change only the image size.
        switch (option) {
        case kOptDepth:
        case kOptCustomGamma:
        case kOptAutoFocus:
            changed = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;
            break;
        case kOptResolution:
        case kOptTlX:
        case kOptTlY:
        case kOptBrX:
        case kOptBrY:
            changed = SANE_INFO_RELOAD_PARAMS;
            break;
        case kOptFrame:
            // A new first frame restarts the film sequence there, whatever frame the last scan had
            // reached.
            h.scan.nextFrame = v.frame;
            break;
        default:
            break;
        }
    }
    // If the next frame is 5 and the last frame is lowered to 3, the sequence has run out of its
    // range and starts again at the first frame.
    if (option == kOptLastFrame && h.scan.nextFrame > v.lastFrame) {
        h.scan.nextFrame = v.frame;
    }
    // Counts every accepted write, even one that leaves the value as it was. An open scan records
    // the count it started with, so a difference shows that options were set since.
    h.optionsGeneration += 1;
    // Must follow all the stores above, since the active flags and constraints are derived from
    // the values. After it, `d` already shows the refreshed descriptor.
    UpdateOptionStates(h);
    if (info) {
        *info = changed | inexact;
    }
    return SANE_STATUS_GOOD;
}

} // namespace orvand::sane
