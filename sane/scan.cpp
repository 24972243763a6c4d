// Scanning through the driver: the scan settings built from the options, the
// frame layout SANE sees, and the lines of vScannerGetImage handed out by
// sane_read in SANE's data format.
//
// SANE's format against the driver's: 8-bit samples and bi-level lines (1 is
// black, leftmost pixel in the top bit) are the same; 16-bit samples arrive
// little-endian on the scanner's 10-, 12- or 14-bit scale and leave in host
// byte order spread over the whole 16-bit range; bi-level lines are cut to the
// bytes their pixels need.
#include "debug_log.h"
#include "handle.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvand::sane {
namespace {

// Bytes of one driver block: small enough that a cancel is served soon.
constexpr uint32_t kBlockBytes = 256 * 1024;
constexpr uint32_t kEndOfList = 0xFFFFFFFFu;

bool IsBinary(const std::string &mode) {
    return mode == "Lineart" || mode == "Halftone";
}

uint32_t SignificantBits(uint16_t depthMask) {
    if (depthMask & (1u << 11)) {
        return 12;
    }
    if (depthMask & (1u << 9)) {
        return 10;
    }
    return 14;
}

// A sample of `bits` significant bits spread over 16 bits by repeating its top bits.
uint16_t Spread(uint32_t v, uint32_t bits) {
    const uint32_t max = (1u << bits) - 1;
    v = std::min(v, max);
    uint32_t out = 0;
    for (int shift = 16 - static_cast<int>(bits);; shift -= static_cast<int>(bits)) {
        out |= shift >= 0 ? v << shift : v >> -shift;
        if (shift <= 0) {
            break;
        }
    }
    return static_cast<uint16_t>(out);
}

struct Area {
    uint32_t left = 0, top = 0, width = 0, length = 0; // thousandths of an inch
};

// The scan area of the options, clipped to the bed; false when it is empty.
bool AreaOf(const Handle &h, Area &a) {
    const Values &v = h.values;
    const SourceInfo &s = h.Source();
    const uint32_t bedWidth = s.defaults.lineWidth, bedLength = s.defaults.lineCount;
    if (v.brX <= v.tlX || v.brY <= v.tlY) {
        return false;
    }
    a.left = MmToMils(SANE_UNFIX(v.tlX));
    a.top = MmToMils(SANE_UNFIX(v.tlY));
    if (a.left >= bedWidth || a.top >= bedLength) {
        return false;
    }
    a.width = std::min(std::max(1u, MmToMils(SANE_UNFIX(v.brX) - SANE_UNFIX(v.tlX))), bedWidth - a.left);
    a.length = std::min(std::max(1u, MmToMils(SANE_UNFIX(v.brY) - SANE_UNFIX(v.tlY))), bedLength - a.top);
    return true;
}

void ParametersOf(const Layout &l, SANE_Parameters &p) {
    p.format = l.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.bytes_per_line = static_cast<SANE_Int>(l.lineBytes);
    p.pixels_per_line = static_cast<SANE_Int>(l.pixels);
    p.lines = static_cast<SANE_Int>(l.lines);
    p.depth = static_cast<SANE_Int>(l.depth);
}

// The layout of a started frame from the line width and count the driver wrote.
void LayoutFromSettings(Scan &scan) {
    Layout &l = scan.layout;
    const ScanSettings &s = *reinterpret_cast<const ScanSettings *>(&scan.settings);
    l.lines = s.lineCount;
    if (l.depth == 1) {
        l.driverLineBytes = s.lineWidth;
        l.pixels = std::min(MilsToPixels(scan.areaWidthMils, s.resolution), l.driverLineBytes * 8u);
        l.lineBytes = (l.pixels + 7) / 8;
    } else {
        l.pixels = s.lineWidth;
        l.driverLineBytes = l.pixels * l.channels * (l.depth / 8);
        l.lineBytes = l.driverLineBytes;
    }
    scan.blockLines =
        std::max(1u, std::min(std::max(1u, l.lines), kBlockBytes / std::max(1u, l.driverLineBytes)));
}

// Tone tables for the driver: custom tables (8-bit scans) or a gamma curve.
void BuildTone(const Handle &h, Scan &scan, ScanSettings &s, uint16_t &flags) {
    const Values &v = h.values;
    const bool colour = s.imageMode == 14;
    const uint32_t channels = colour ? 3 : 1;
    scan.tone.clear();
    if (v.customGamma && v.depth == 8) {
        for (uint32_t c = 0; c < channels; ++c) {
            const auto &table = v.gammaVectors[colour ? 1 + c : 0];
            for (SANE_Word entry : table) {
                scan.tone.push_back(static_cast<uint8_t>(entry));
            }
        }
        s.toneTableSize = 0;
    } else if (v.gamma != SANE_FIX(1.0)) {
        const bool wide = v.depth == 16;
        const uint32_t bits = wide ? SignificantBits(h.Source().caps.depthMask) : 8;
        const uint32_t entries = 1u << bits, max = entries - 1;
        const double gamma = SANE_UNFIX(v.gamma);
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < entries; ++i) {
                const auto level =
                    static_cast<uint32_t>(std::pow(static_cast<double>(i) / max, 1.0 / gamma) * max + 0.5);
                if (wide) {
                    const auto sample = static_cast<uint16_t>(level);
                    uint8_t bytes[2];
                    std::memcpy(bytes, &sample, 2);
                    scan.tone.insert(scan.tone.end(), bytes, bytes + 2);
                } else {
                    scan.tone.push_back(static_cast<uint8_t>(level));
                }
            }
        }
        s.toneTableSize = static_cast<uint16_t>(!wide ? 0 : bits == 10 ? 4 : bits == 12 ? 16 : 64);
    } else {
        return;
    }
    s.toneTable = scan.tone.data();
    flags |= 0x0008;
}

// Fills the scan settings from the options over the source's defaults.
SANE_Status BuildSettings(Handle &h, Area &area) {
    const Values &v = h.values;
    const SourceInfo &src = h.Source();
    Scan &scan = h.scan;
    if (!AreaOf(h, area)) {
        Debug(1, "the scan area is empty or lies outside the bed");
        return SANE_STATUS_INVAL;
    }
    scan.settings = FilmScanSettings{};
    ScanSettings &s = *reinterpret_cast<ScanSettings *>(&scan.settings);
    s = src.defaults;
    const bool binary = IsBinary(v.mode);
    s.imageMode = v.mode == "Color" ? 14 : 1;
    s.sourceFlags = src.flag;
    s.bitsPerSample = static_cast<uint16_t>(binary ? 1 : v.depth);
    s.binarisation = 1;
    if (v.mode == "Halftone") {
        s.binarisation = 2;
        const auto it = std::find(h.patternNames.begin(), h.patternNames.end(), v.halftone);
        s.patternIndex = static_cast<uint16_t>(it - h.patternNames.begin());
    }
    s.userPatternSize = 0;
    s.userPattern = nullptr;
    s.resolution = static_cast<uint16_t>(v.resolution);
    s.areaLeft = static_cast<uint16_t>(area.left);
    s.areaTop = static_cast<uint16_t>(area.top);
    s.areaRight = static_cast<uint16_t>(area.left + area.width - 1);
    s.areaBottom = static_cast<uint16_t>(area.top + area.length - 1);
    for (int c = 0; c < 3; ++c) {
        s.brightness[c] = v.brightness;
        s.contrast[c] = v.contrast;
        s.balance[c] = 0;
    }
    uint16_t flags = 0;
    s.levelPoints = nullptr;
    s.toneTable = nullptr;
    s.toneTableSize = 0;
    if (!binary) {
        flags = static_cast<uint16_t>((v.shadow != 0 ? 1 : 0) | (v.midtone != 128 ? 2 : 0) |
                                      (v.highlight != 255 ? 4 : 0));
        if (flags) {
            for (int c = 0; c < 3; ++c) {
                scan.levels[static_cast<size_t>(c)] = static_cast<uint16_t>(v.shadow);
                scan.levels[static_cast<size_t>(3 + c)] = static_cast<uint16_t>(v.midtone);
                scan.levels[static_cast<size_t>(6 + c)] = static_cast<uint16_t>(v.highlight);
            }
            s.levelPoints = scan.levels.data();
        }
        BuildTone(h, scan, s, flags);
    }
    s.optionFlags = flags;

    Layout &l = scan.layout;
    l = Layout{};
    l.channels = s.imageMode == 14 ? 3 : 1;
    l.depth = s.bitsPerSample;
    l.significantBits = l.depth == 16 ? SignificantBits(src.caps.depthMask) : l.depth;
    scan.areaWidthMils = area.width;
    return SANE_STATUS_GOOD;
}

// Device settings that go with a scan: multi-sampling, film focus, lamp time.
SANE_Status ApplyDeviceControls(Handle &h) {
    const Values &v = h.values;
    if (h.multiSample) {
        SampleLinesBlock samples{};
        samples.sampleLines = static_cast<uint16_t>(v.samples);
        vSetSampleLines(&samples);
        if (samples.result != 1) {
            return StatusForResult(samples.result, "setting the multi-sample count");
        }
    }
    if (h.Source().flag == ORVAND_SOURCE_FLAG_6) {
        FilmFocusBlock focus{};
        focus.autoFocus = v.autoFocus ? 1 : 0;
        focus.focusPosition = v.autoFocus ? 0 : v.focus;
        vAPSFilmFocus(&focus);
        if (focus.result != 1) {
            return StatusForResult(focus.result, "setting the focus");
        }
    }
    if (h.lampOffered) {
        LampBlock now{};
        vGetLampStatus(&now);
        const int32_t current = (now.lampWord & 0x4000u) ? now.secondLampTime : now.lampOffTime;
        if (now.result == 1 && current != v.lampOffTime) {
            LampBlock set{};
            set.lampWord = now.lampWord & 0x8003u;
            set.lampOffTime = v.lampOffTime;
            vSetLampStatus(&set);
            if (set.result != 1) {
                return StatusForResult(set.result, "setting the lamp-off time");
            }
        }
    }
    return SANE_STATUS_GOOD;
}

void AppendLines(Scan &scan, const uint8_t *raw, uint32_t lines) {
    const Layout &l = scan.layout;
    const size_t at = scan.ready.size();
    scan.ready.resize(at + static_cast<size_t>(lines) * l.lineBytes);
    uint8_t *out = scan.ready.data() + at;
    for (uint32_t y = 0; y < lines; ++y, raw += l.driverLineBytes, out += l.lineBytes) {
        if (l.depth != 16) {
            std::memcpy(out, raw, l.lineBytes);
            continue;
        }
        for (uint32_t i = 0; i < l.pixels * l.channels; ++i) {
            const uint32_t level = raw[2 * i] | static_cast<uint32_t>(raw[2 * i + 1]) << 8;
            const uint16_t sample = Spread(level, l.significantBits);
            std::memcpy(out + 2 * i, &sample, 2);
        }
    }
}

enum class Fetch { Lines, EndOfList, Failed };

// One block of the frame from the driver into the ready lines.
Fetch FetchBlock(Handle &h, bool firstOfLaterFrame, SANE_Status &status) {
    Scan &scan = h.scan;
    Layout &l = scan.layout;
    scan.raw.assign(static_cast<size_t>(scan.blockLines) * l.driverLineBytes, 0);
    GetImageBlock get{};
    get.buffer = scan.raw.data();
    get.linesRequested =
        firstOfLaterFrame ? scan.blockLines : std::min(scan.blockLines, l.lines - scan.linesFetched);
    vScannerGetImage(&get);
    if (get.result != 1) {
        if (firstOfLaterFrame && ResultCode(get.result) == ORVAND_RESULT_NO_SCAN_IN_PROGRESS) {
            return Fetch::EndOfList; // the scan ended with the last frame of the list
        }
        status = StatusForResult(get.result, "reading the image");
        return Fetch::Failed;
    }
    if (get.linesDelivered == kEndOfList) {
        return Fetch::EndOfList;
    }
    if (firstOfLaterFrame) {
        LayoutFromSettings(scan); // the frames of one scan share their size
    }
    const uint32_t delivered = get.linesDelivered; // a copy: packed fields bind to no reference
    const uint32_t lines = std::min(delivered, l.lines - scan.linesFetched);
    if (scan.ready.size() == scan.readyPos) {
        scan.ready.clear();
        scan.readyPos = 0;
    }
    AppendLines(scan, scan.raw.data(), lines);
    scan.linesFetched += lines;
    Debug(7, "block: %u lines, %u of %u, %u to come", lines, scan.linesFetched, l.lines, get.linesRemaining);
    if (get.linesRemaining == 0 || scan.linesFetched >= l.lines) {
        if (scan.linesFetched < l.lines) {
            // The driver ended the frame early: the lines SANE was promised stay white.
            Debug(2, "the scanner ended the frame after %u of %u lines", scan.linesFetched, l.lines);
            scan.ready.resize(scan.ready.size() +
                                  static_cast<size_t>(l.lines - scan.linesFetched) * l.lineBytes,
                              l.depth == 1 ? 0x00 : 0xFF);
            scan.linesFetched = l.lines;
        }
        scan.frameDone = true;
        if (!scan.film) {
            scan.open = false; // a single scan ends with its last block
        }
    }
    return Fetch::Lines;
}

void BeginFrame(Scan &scan) {
    scan.reading = true;
    scan.frameDone = false;
    scan.linesFetched = 0;
    scan.ready.clear();
    scan.readyPos = 0;
}

} // namespace

uint32_t MmToMils(double mm) {
    return mm <= 0 ? 0u : static_cast<uint32_t>(std::lround(mm * 1000.0 / 25.4));
}

uint32_t MilsToPixels(uint32_t mils, uint32_t resolution) {
    return (mils * resolution + 500) / 1000;
}

SANE_Status StatusForResult(uint32_t result, const char *what) {
    const int16_t code = ResultCode(result);
    Debug(1, "%s: %s (%d)", what, OrvandResultMessage(static_cast<int32_t>(result)), code);
    switch (code) {
    case ORVAND_RESULT_MEDIUM_NOT_PRESENT:
        return SANE_STATUS_NO_DOCS;
    case ORVAND_RESULT_MEDIA_LOAD_EJECT_FAILED:
        return SANE_STATUS_JAMMED;
    case ORVAND_RESULT_OUT_OF_MEMORY:
    case ORVAND_RESULT_SYSTEM_RESOURCE_FAILURE:
        return SANE_STATUS_NO_MEM;
    case ORVAND_RESULT_INVALID_COMMAND:
    case ORVAND_RESULT_INVALID_WINDOW_COMBINATION:
    case ORVAND_RESULT_INVALID_PARAMETER_FIELD:
    case ORVAND_RESULT_PARAMETER_LIST_LENGTH_ERROR:
    case ORVAND_RESULT_PARAMETER_VALUE_INVALID:
    case ORVAND_RESULT_COLOUR_NOT_OFFERED:
    case ORVAND_RESULT_UNSUPPORTED_DEPTH:
    case ORVAND_RESULT_MULTI_SAMPLE_UNSUPPORTED:
        return SANE_STATUS_INVAL;
    case 3: // the transport's busy status
        return SANE_STATUS_DEVICE_BUSY;
    default:
        return SANE_STATUS_IO_ERROR;
    }
}

SANE_Status EstimateParameters(const Handle &h, SANE_Parameters &p) {
    const Scan &scan = h.scan;
    if (scan.reading || scan.parked) {
        ParametersOf(scan.layout, p);
        return SANE_STATUS_GOOD;
    }
    const Values &v = h.values;
    Layout l;
    l.channels = v.mode == "Color" ? 3 : 1;
    l.depth = IsBinary(v.mode) ? 1 : static_cast<uint32_t>(v.depth);
    Area area;
    if (AreaOf(h, area)) {
        const auto resolution = static_cast<uint32_t>(v.resolution);
        l.pixels = MilsToPixels(area.width, resolution) & 0xFFFFu;
        l.lines = MilsToPixels(area.length, resolution) & 0xFFFFu;
    }
    l.lineBytes = l.depth == 1 ? (l.pixels + 7) / 8 : l.pixels * l.channels * (l.depth / 8);
    ParametersOf(l, p);
    return SANE_STATUS_GOOD;
}

void AbortScan(Handle &h) {
    Scan &scan = h.scan;
    if (scan.open) {
        ParamBlock abort{};
        vScannerAbortScan(&abort);
        Debug(4, "scan aborted (result %d)", ResultCode(abort.result));
    }
    scan.open = scan.parked = scan.reading = scan.frameDone = false;
    scan.ready.clear();
    scan.readyPos = 0;
}

void ServiceCancel(Handle &h) {
    if (!h.cancelRequested) {
        return;
    }
    h.cancelRequested = 0;
    Scan &scan = h.scan;
    if (scan.reading) {
        // Cancelled inside a frame: the scan ends and the next batch starts at the first frame again.
        Debug(4, "cancelled during frame");
        AbortScan(h);
        scan.nextFrame = h.values.frame;
        scan.cancelled = true;
    }
}

SANE_Status StartScan(Handle &h) {
    ServiceCancel(h);
    Scan &scan = h.scan;
    scan.cancelled = false;
    if (scan.reading) {
        Debug(2, "sane_start inside a frame: the scan in progress is aborted");
        AbortScan(h);
    }
    const Values &v = h.values;
    const bool film = h.Source().flag == ORVAND_SOURCE_FLAG_6;
    SANE_Status status = SANE_STATUS_GOOD;

    if (film && scan.parked && scan.optionsGeneration == h.optionsGeneration &&
        scan.nextFrame <= v.lastFrame) {
        // The next frame of the film scan already running.
        scan.parked = false;
        BeginFrame(scan);
        scan.currentFrame = scan.nextFrame;
        const Fetch f = FetchBlock(h, true, status);
        if (f == Fetch::Lines) {
            Debug(4, "frame %d", scan.currentFrame);
            return SANE_STATUS_GOOD;
        }
        AbortScan(h);
        scan.nextFrame = v.frame;
        if (f == Fetch::EndOfList) {
            Debug(3, "no frame %d on the film: the batch ends", scan.currentFrame);
            return SANE_STATUS_NO_DOCS;
        }
        return status;
    }
    AbortScan(h);
    if (film && scan.nextFrame > v.lastFrame) {
        scan.nextFrame = v.frame;
        return SANE_STATUS_NO_DOCS;
    }

    Area area;
    if ((status = BuildSettings(h, area)) != SANE_STATUS_GOOD) {
        return status;
    }
    if ((status = ApplyDeviceControls(h)) != SANE_STATUS_GOOD) {
        return status;
    }
    ScanSettings &s = *reinterpret_cast<ScanSettings *>(&scan.settings);
    scan.film = film;
    if (film) {
        // Film frames count from 1 as marked on the film; the scanner's from 0.
        scan.frameList.clear();
        for (int32_t f = scan.nextFrame; f <= v.lastFrame; ++f) {
            scan.frameList.push_back(f - 1);
        }
        scan.frameList.push_back(-1);
        scan.settings.frameList = scan.frameList.data();
        vAPSScannerStartScan(&scan.settings);
    } else {
        vScannerStartScan(&s);
    }
    if (s.result != 1) {
        if (film && ResultCode(s.result) == ORVAND_RESULT_TOO_MANY_WINDOWS) {
            Debug(3, "no frame %d on the film", scan.nextFrame);
            ParamBlock abort{};
            vScannerAbortScan(&abort);
            scan.nextFrame = v.frame;
            return SANE_STATUS_NO_DOCS;
        }
        return StatusForResult(s.result, "starting the scan");
    }
    scan.open = true;
    scan.optionsGeneration = h.optionsGeneration;
    LayoutFromSettings(scan);
    Debug(4, "scan started: %u x %u pixels, %u bits, %u channel(s)", scan.layout.pixels, scan.layout.lines,
          scan.layout.depth, scan.layout.channels);
    if (scan.layout.lines == 0 || scan.layout.pixels == 0) {
        AbortScan(h);
        Debug(1, "the scan area holds no pixels at %d dpi", v.resolution);
        return SANE_STATUS_INVAL;
    }
    BeginFrame(scan);
    scan.currentFrame = scan.nextFrame;
    if (film) {
        // The first block comes now, so that a frame missing on the film is told here.
        const Fetch f = FetchBlock(h, false, status);
        if (f != Fetch::Lines) {
            AbortScan(h);
            scan.nextFrame = v.frame;
            return f == Fetch::EndOfList ? SANE_STATUS_NO_DOCS : status;
        }
    }
    return SANE_STATUS_GOOD;
}

SANE_Status ReadScan(Handle &h, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length) {
    ServiceCancel(h);
    Scan &scan = h.scan;
    if (scan.cancelled) {
        return SANE_STATUS_CANCELLED;
    }
    if (!scan.reading) {
        return SANE_STATUS_INVAL;
    }
    if (scan.readyPos == scan.ready.size()) {
        if (scan.frameDone) {
            scan.reading = false;
            if (scan.film) {
                scan.parked = scan.open;
                scan.nextFrame = scan.currentFrame + 1;
            }
            Debug(4, "end of frame");
            return SANE_STATUS_EOF;
        }
        SANE_Status status = SANE_STATUS_GOOD;
        if (FetchBlock(h, false, status) != Fetch::Lines) {
            AbortScan(h);
            scan.nextFrame = h.values.frame;
            return status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status;
        }
    }
    const size_t n = std::min(static_cast<size_t>(maxLength), scan.ready.size() - scan.readyPos);
    std::memcpy(data, scan.ready.data() + scan.readyPos, n);
    scan.readyPos += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

} // namespace orvand::sane
