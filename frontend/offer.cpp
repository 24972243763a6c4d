// The offer of one source, from the capability and default-settings answers.
#include "frontend/offer.h"

#include "frontend/units.h"
#include "orvand/pathmux32.h"

#include <algorithm>
#include <cstring>

namespace orvand::frontend {
namespace {

// Indexed by the numeric value of Mode, so the order must follow the enum's.
const char *const kModeWords[] = {"color", "gray", "lineart", "halftone"};

// Halftone patterns by their size; patterns of one size are told apart by a letter.
std::vector<std::string> PatternNames(const std::array<uint16_t, 12> &patterns) {
    // A word holds one side in bits 12 to 15 and the other in bits 8 to 11: 0x8400 gives "8x4".
    // Names keep the order of the words, so a name's index is its pattern number.
    std::vector<std::string> names;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const uint16_t p = patterns[i];
        std::string name = std::to_string(p >> 12) + "x" + std::to_string((p >> 8) & 15);
        int same = 0, total = 0;
        for (size_t k = 0; k < patterns.size(); ++k) {
            // Words with equal high bytes share a size, whatever their low bytes. total counts
            // them all, same those before i: high bytes 0x44, 0x88, 0x88 give "4x4", "8x8a" and
            // "8x8b".
            if ((patterns[k] >> 8) == (p >> 8)) {
                total += 1;
                same += k < i ? 1 : 0;
            }
        }
        if (total > 1) {
            name += static_cast<char>('a' + same);
        }
        names.push_back(name);
    }
    return names;
}

// Zero entries are dropped, then sorting and removing duplicates gives the strictly ascending list
// that Lists and NearestResolution need for their searches. An empty list is replaced by the
// default resolution, so there is a first and last value to read.
ResolutionOffer ResolutionsOf(const std::vector<uint16_t> &list, const CapabilityBlock &caps,
                              const ScanSettings &defaults) {
    ResolutionOffer r;
    for (uint16_t v : list) {
        if (v != 0) {
            r.listed.push_back(v);
        }
    }
    std::sort(r.listed.begin(), r.listed.end());
    r.listed.erase(std::unique(r.listed.begin(), r.listed.end()), r.listed.end());
    r.optical = defaults.resolution;
    r.bilevel = caps.bilevelResolutionX;
    if (r.listed.empty()) {
        r.listed.push_back(defaults.resolution);
    }
    r.min = std::max(r.listed.front(), kLowestWindowResolution);
    // Keeps max at or above min, as std::clamp below requires, even if the listed values all lie
    // under kLowestWindowResolution.
    r.max = std::max(r.listed.back(), r.min);
    // Two values or fewer leave step at 0. Otherwise each gap is compared with the first: 100,
    // 200, 300 gives step 100, while 300, 600, 1200 has gaps of 300 and 600 and gives 0.
    if (r.listed.size() > 2) {
        const uint32_t step = r.listed[1] - r.listed[0];
        bool even = step != 0;
        for (size_t i = 1; i < r.listed.size() && even; ++i) {
            even = r.listed[i] - r.listed[i - 1] == step;
        }
        r.step = even ? step : 0;
    }
    r.preferred = std::clamp<uint32_t>(300, r.min, r.max);
    return r;
}

// The scanner's device information page (READ data type 82h, 48 bytes) for
// `source` through the first lens: whether it thresholds and halftones itself
// (byte 13 bits 0 and 1, halftones also byte 17 bit 7), up to which resolution
// across (bytes 3..4), its bed (7..10) and base resolution (11..12), all
// big-endian. Nothing is kept when the read fails.
Offer::ScannerBilevel ReadScannerBilevel(Source source) {
    // A failed read returns this block as it starts, and its base of 0 tells DeliveredPixels to
    // keep the driver's count.
    Offer::ScannerBilevel b;
    const uint8_t code = source == Source::Flatbed ? 4 : source == Source::Transparency ? 5 : 6;
    // Byte 8 asks for 0x30 = 48 bytes, the size of page; the two must change together. Byte 5
    // carries the code chosen from the source.
    const uint8_t cdb[10] = {0x28, 0x00, 0x82, 0x00, 0x00, code, 0x00, 0x00, 0x30, 0x00};
    uint8_t page[48] = {};
    const CommandHeader header{30, 10, cdb};
    DataBuffer in{sizeof page, page};
    DataBuffer none{0, nullptr};
    const uint32_t status = ExecuteCommand(&header, &in, &none);
    if ((status & 0xFFFFu) != PATHMUX_STATUS_GOOD) {
        return b;
    }
    auto be16 = [&](size_t at) { return static_cast<uint32_t>(page[at] << 8 | page[at + 1]); };
    b.thresholds = (page[13] & 0x01) != 0;
    b.halftones = (page[13] & 0x02) != 0 && (page[17] & 0x80) != 0;
    b.upTo = be16(3);
    b.bedWidthPixels = be16(7);
    b.bedLengthPixels = be16(9);
    b.base = be16(11);
    return b;
}

} // namespace

// The extent is truncated to device pixels first and scaled afterwards. With base 1200, 106 mils
// are 127 device pixels (from 127.2), and at 300 dpi 127 * 300 / 1200 gives 31, where rounding
// 31.8 gives the driver's 32.
uint32_t DeliveredPixels(const Offer &offer, Mode mode, uint32_t extentMils, uint32_t resolution,
                         bool across) {
    const uint32_t driver = MilsToPixels(extentMils, resolution) & 0xFFFFu;
    const Offer::ScannerBilevel &b = offer.scannerBilevel;
    const bool scannerMakes = mode == Mode::LineArt ? b.thresholds : mode == Mode::Halftone && b.halftones;
    // The test for base 0 also keeps the divisions below from dividing by zero.
    if (!scannerMakes || b.base == 0 || resolution > b.upTo) {
        return driver;
    }
    // The window's device pixels (truncated, within the bed), scaled down
    // truncating, as the scanner counts them.
    const uint64_t device = std::min<uint64_t>(uint64_t{extentMils} * b.base / 1000,
                                               across ? b.bedWidthPixels : b.bedLengthPixels);
    return std::min<uint32_t>(driver, static_cast<uint32_t>(device * resolution / b.base));
}

const char *ModeWord(Mode mode) {
    return kModeWords[static_cast<int>(mode)];
}

// Words must match exactly, case included. "colour" and "grey" are accepted too, though ModeWord
// answers "color" and "gray". Without a match mode is left as it was.
bool ModeFromWord(const std::string &word, Mode &mode) {
    for (int i = 0; i < 4; ++i) {
        if (word == kModeWords[i]) {
            mode = static_cast<Mode>(i);
            return true;
        }
    }
    if (word == "colour") {
        mode = Mode::Colour;
        return true;
    }
    if (word == "grey") {
        mode = Mode::Grey;
        return true;
    }
    return false;
}

bool ResolutionOffer::Lists(uint32_t dpi) const {
    return std::binary_search(listed.begin(), listed.end(), dpi);
}

double Offer::bedWidthMm() const {
    return MilsToMm(bedWidthMils);
}
double Offer::bedLengthMm() const {
    return MilsToMm(bedLengthMils);
}
uint32_t Offer::BedWidthPixels(uint32_t resolution) const {
    return MilsToPixels(bedWidthMils, resolution);
}
uint32_t Offer::BedLengthPixels(uint32_t resolution) const {
    return MilsToPixels(bedLengthMils, resolution);
}

bool Offer::Offers(Mode mode) const {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

bool Offer::OffersDepth(uint32_t depth) const {
    return std::find(depths.begin(), depths.end(), depth) != depths.end();
}

std::string Offer::ModeList() const {
    std::string out;
    for (Mode m : modes) {
        out += (out.empty() ? "" : ", ") + std::string(ModeWord(m));
    }
    return out;
}

std::string Offer::DepthList() const {
    return OffersDepth(16) ? "1, 8 or 16" : "1 or 8";
}

// offer is overwritten from the start, so after an error it is partly filled. The capability and
// default settings must be readable; if sample lines, lamp or device page fail, just the features
// that depend on them are switched off.
Error ReadOffer(const Scanner &scanner, Source source, Offer &offer) {
    offer = Offer{};
    offer.source = source;
    std::vector<int32_t> t1(256), t2(256), t3(256);
    std::vector<uint16_t> resolutions(150), patterns(13);
    CapabilityBlock &c = offer.capability;
    auto read = [&]() {
        // The lambda runs twice, and clearing the block keeps answers from one read out of the
        // input of the next.
        c = CapabilityBlock{};
        c.sourceFlags = static_cast<uint16_t>(source);
        c.valueTable1 = t1.data();
        c.valueTable2 = t2.data();
        c.valueTable3 = t3.data();
        c.resolutionList = resolutions.data();
        c.patternList = patterns.data();
        c.capabilityFlags = 0; // the plain form: it leaves the aux setting alone
        vScannerCapability(&c);
        return c.result;
    };
    if (ResultCode(read()) == ORVAND_RESULT_MEDIUM_NOT_PRESENT) {
        // Say what the scanner has instead.
        const uint32_t result = c.result;
        const std::vector<Source> sources = scanner.Sources();
        std::string names;
        for (Source s : sources) {
            names += (names.empty() ? "" : ", ") + std::string(SourceWord(s));
        }
        std::string text = sources.empty() && source == Source::Film
                               ? std::string("the film holder is not attached")
                               : "this scanner has no " + std::string(SourceUnitName(source));
        // The driver's result is kept, but the kind is Unsupported, so ExitCodeFor answers
        // kExitUnsupported and not the result's own code.
        return Error{ErrorKind::Unsupported, text + "; sources: " + (names.empty() ? "none" : names), result};
    }
    if (read() != 1) {
        return Error::Driver("cannot read what the scanner offers", c.result);
    }
    // The block lives on in offer while the vectors end with this function, so the pointers are
    // dropped before they can dangle.
    c.valueTable1 = c.valueTable2 = c.valueTable3 = nullptr;
    c.resolutionList = nullptr;
    c.patternList = nullptr;
    offer.defaults.sourceFlags = static_cast<uint16_t>(source);
    vDefaultAttribute(&offer.defaults);
    if (offer.defaults.result != 1) {
        return Error::Driver("cannot read the scanner's default settings", offer.defaults.result);
    }
    // Colour needs all four low bits and no other bit. The remaining modes are added without a
    // test, after colour.
    const bool colour = c.imageModeMask == 15;
    if (colour) {
        offer.modes.push_back(Mode::Colour);
    }
    offer.modes.insert(offer.modes.end(), {Mode::Grey, Mode::LineArt, Mode::Halftone});
    offer.depths = {1, 8};
    if (c.depthMask & 0x8000u) {
        offer.depths.push_back(16);
    }
    offer.significantBits = SignificantBits(c.depthMask);
    offer.resolutions = ResolutionsOf(resolutions, c, offer.defaults);
    offer.bedWidthMils = offer.defaults.lineWidth;
    offer.bedLengthMils = offer.defaults.lineCount;
    offer.framePositions = c.frameCount > 1 ? c.frameCount : 0;
    std::copy_n(patterns.begin(), 12, offer.patterns.begin());
    offer.patternNames = PatternNames(offer.patterns);
    offer.lensCount = c.lensCount;
    offer.capabilityFlags = c.capabilityFlags;
    // The capability read told the driver whether this device multi-samples.
    SampleLinesBlock samples{};
    vGetSampleLines(&samples);
    offer.multiSample = samples.result == 1;
    offer.sampleLinesResult = samples.result;
    // Stays at 1 or more so that CheckRequest can clamp to the range 1 to maxSamples.
    offer.maxSamples = offer.multiSample ? std::max<uint32_t>(1, samples.sampleLinesMaximum) : 1;
    offer.samples = offer.multiSample ? samples.sampleLines : 1;
    LampBlock lamp{};
    vGetLampStatus(&lamp);
    offer.lampControl = lamp.result == 1;
    offer.lampOffTime =
        offer.lampControl ? ((lamp.lampWord & 0x4000u) ? lamp.secondLampTime : lamp.lampOffTime) : 0;
    offer.focusControl = source == Source::Film;
    offer.scannerBilevel = ReadScannerBilevel(source);
    return {};
}

std::vector<int32_t> ProbeFrames(const Offer &offer, const std::atomic<bool> *cancel) {
    return ProbeFrames(offer.source, offer.capability.frameCount, offer.defaults, cancel);
}

// Runs one coarse scan over all positions and reads the frames in list order; a frame counts as
// present once its last line has arrived.
std::vector<int32_t> ProbeFrames(Source source, uint32_t positions, const ScanSettings &defaults,
                                 const std::atomic<bool> *cancel) {
    std::vector<int32_t> present;
    if (positions <= 1) {
        return present;
    }
    std::vector<int32_t> list;
    for (uint32_t f = 0; f < positions; ++f) {
        list.push_back(static_cast<int32_t>(f));
    }
    list.push_back(-1);
    FilmScanSettings film{};
    // Copies the plain settings over the front of the film settings, which relies on
    // FilmScanSettings beginning with the same layout as ScanSettings. The assignments below must
    // follow it, or the copy would undo them.
    std::memcpy(&film, &defaults, sizeof defaults);
    film.sourceFlags = static_cast<uint16_t>(source);
    film.imageMode = 1;
    film.bitsPerSample = 8;
    // A hundredth of the default resolution, but no less than a window may ask for: 4000 gives 40,
    // while 600 would give 6 and becomes 10.
    film.resolution =
        static_cast<uint16_t>(std::max<uint32_t>(kLowestWindowResolution, defaults.resolution / 100u));
    // Comes to 2000 / resolution in mils, about two pixels each way: at 40 dpi the side is 50
    // mils, and 50 * 40 / 1000 = 2.
    const uint32_t side =
        std::max(1u, 2000u * 1000u / std::max(1u, static_cast<uint32_t>(film.resolution)) / 1000u);
    film.areaLeft = film.areaTop = 0;
    film.areaRight = static_cast<uint16_t>(std::min<uint32_t>(side, defaults.lineWidth) - 1);
    film.areaBottom = static_cast<uint16_t>(std::min<uint32_t>(side, defaults.lineCount) - 1);
    film.levelPoints = nullptr;
    film.toneTable = nullptr;
    film.optionFlags = 0;
    // The settings point into list, so it must stay alive and unchanged while the scan runs.
    film.frameList = list.data();
    vAPSScannerStartScan(&film);
    if (film.result != 1) {
        return present;
    }
    std::vector<uint8_t> buffer(1 << 16);
    for (uint32_t f = 0; f < positions && !(cancel && cancel->load()); ++f) {
        bool done = false;
        while (!done) {
            GetImageBlock get{};
            get.buffer = buffer.data();
            get.linesRequested =
                std::max(1u, static_cast<uint32_t>(buffer.size()) / std::max<uint32_t>(1, film.lineWidth));
            vScannerGetImage(&get);
            if (get.result != 1 || get.linesDelivered == 0xFFFFFFFFu) {
                // Moving f to the end stops the outer loop too and makes the test below skip this
                // frame. If the third position fails, frames 1 and 2 are returned.
                f = positions;
                break;
            }
            done = get.linesRemaining == 0;
        }
        if (f < positions) {
            present.push_back(static_cast<int32_t>(f + 1));
        }
    }
    // Once started, the scan is aborted on each way out: after the last frame, after a failed read
    // and after a cancel.
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    return present;
}

// j moves to the end of a run of consecutive numbers: for 1, 2, 3, 5 it stops at index 2, giving
// "1-3", and the next round starts at index 3 with "5". The numbers are expected in ascending
// order.
std::string FrameRanges(const std::vector<int32_t> &frames) {
    std::string out;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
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

} // namespace orvand::frontend
