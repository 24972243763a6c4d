// Scanning through the front-end core: the request built from the options,
// the frame SANE sees, and the core's lines handed out by sane_read.
//
// The core hands lines out in SANE's format (LineFormat::Spread16): 8-bit
// samples and bi-level lines (1 is black, leftmost pixel in the top bit) as
// the driver delivers them, bi-level lines cut to the bytes their pixels need,
// 16-bit samples in host byte order spread over the whole 16-bit range.
#include "debug_log.h"
#include "handle.h"

#include <algorithm>
#include <cstring>

namespace orvand::sane {
namespace {

using namespace orvand::frontend;

// Bytes of one driver block: small enough that a cancel is served soon.
constexpr uint32_t kBlockBytes = 256 * 1024;

bool IsBinary(const std::string &m) {
    return m == "Lineart" || m == "Halftone";
}

// The names the core uses in its messages: SANE's option names.
const FieldNames kNames = [] {
    FieldNames n;
    n.resolution = "resolution";
    n.left = "tl-x";
    n.top = "tl-y";
    n.width = "br-x";
    n.height = "br-y";
    n.frames = "frame";
    n.samples = "multi-sample";
    n.halftonePattern = "halftone-pattern";
    n.gamma = "gamma";
    n.threshold = "threshold";
    return n;
}();

// The core's request of the option values.
ScanRequest RequestOf(const Handle &h) {
    const Values &v = h.values;
    const SourceInfo &src = h.Source();
    const Offer &offer = src.offer;
    const bool binary = IsBinary(v.mode);
    ScanRequest r;
    r.source = offer.source;
    r.mode = v.mode == "Color"     ? Mode::Colour
             : v.mode == "Gray"    ? Mode::Grey
             : v.mode == "Lineart" ? Mode::LineArt
                                   : Mode::Halftone;
    r.depth = binary ? 1u : static_cast<uint32_t>(v.depth);
    r.resolution = static_cast<uint32_t>(v.resolution);
    r.SetCorners(SANE_UNFIX(v.tlX), SANE_UNFIX(v.tlY), SANE_UNFIX(v.brX), SANE_UNFIX(v.brY));
    r.brightness = Triple{v.brightness, v.brightness, v.brightness};
    r.contrast = Triple{v.contrast, v.contrast, v.contrast};
    if (v.mode == "Lineart") {
        r.threshold = v.threshold;
    }
    if (v.mode == "Halftone") {
        const auto it = std::find(offer.patternNames.begin(), offer.patternNames.end(), v.halftone);
        r.halftonePattern = static_cast<uint32_t>(it - offer.patternNames.begin());
    }
    if (!binary) {
        if (v.shadow != 0) {
            r.shadow = Triple{v.shadow, v.shadow, v.shadow};
        }
        if (v.midtone != 128) {
            r.midtone = Triple{v.midtone, v.midtone, v.midtone};
        }
        if (v.highlight != 255) {
            r.highlight = Triple{v.highlight, v.highlight, v.highlight};
        }
        if (v.customGamma && v.depth == 8) {
            const bool colour = v.mode == "Color";
            for (size_t c = 0; c < (colour ? 3u : 1u); ++c) {
                const auto &table = v.gammaVectors[colour ? 1 + c : 0];
                r.tone.entries.insert(r.tone.entries.end(), table.begin(), table.end());
            }
            r.tone.origin = "the gamma vectors";
        } else if (v.gamma != SANE_FIX(1.0)) {
            r.tone.gamma = SANE_UNFIX(v.gamma);
        }
    }
    if (offer.source == Source::Film) {
        // Film frames count from 1 as marked on the film.
        for (int32_t f = h.scan.nextFrame; f <= v.lastFrame; ++f) {
            r.frames.push_back(f);
        }
        r.autoFocus = v.autoFocus != SANE_FALSE;
        r.focus = v.focus;
    }
    if (h.multiSample) {
        r.samples = static_cast<uint32_t>(v.samples);
    }
    if (h.lampOffered) {
        r.lampOffTime = v.lampOffTime;
    }
    return r;
}

void ParametersOf(const FrameGeometry &g, SANE_Parameters &p) {
    p.format = g.channels == 3 ? SANE_FRAME_RGB : SANE_FRAME_GRAY;
    p.last_frame = SANE_TRUE;
    p.bytes_per_line = static_cast<SANE_Int>(g.lineBytes);
    p.pixels_per_line = static_cast<SANE_Int>(g.pixels);
    p.lines = static_cast<SANE_Int>(g.lines);
    p.depth = static_cast<SANE_Int>(g.bits);
}

// A frame has begun: reads hand out its lines.
SANE_Status BeginFrame(Handle &h) {
    Scan &scan = h.scan;
    FrameGeometry frame;
    if (!scan.session.NextFrame(frame)) {
        const Error error = scan.session.error();
        AbortScan(h);
        scan.nextFrame = h.values.frame;
        if (!error) {
            Debug(3, "the frame list has ended: the batch ends");
            return SANE_STATUS_NO_DOCS;
        }
        return SaneStatusFor(error);
    }
    scan.frame = frame;
    scan.currentFrame = frame.frameNumber;
    scan.span = LineSpan{};
    scan.spanPos = 0;
    scan.reading = true;
    if (scan.plan.film) {
        Debug(4, "frame %d", frame.frameNumber);
    }
    return SANE_STATUS_GOOD;
}

} // namespace

SANE_Status SaneStatusFor(const Error &error) {
    if (error.result != 1) {
        Debug(1, "%s: %s (%d)", error.message.c_str(),
              OrvandResultMessage(static_cast<int32_t>(error.result)), ResultCode(error.result));
    } else {
        Debug(1, "%s", error.message.c_str());
    }
    switch (frontend::StatusFor(error)) {
    case Status::Good:
        return SANE_STATUS_GOOD;
    case Status::Cancelled:
        return SANE_STATUS_CANCELLED;
    case Status::DeviceBusy:
        return SANE_STATUS_DEVICE_BUSY;
    case Status::Invalid:
        return SANE_STATUS_INVAL;
    case Status::EndOfFile:
        return SANE_STATUS_EOF;
    case Status::Jammed:
        return SANE_STATUS_JAMMED;
    case Status::NoDocuments:
        return SANE_STATUS_NO_DOCS;
    case Status::NoMemory:
        return SANE_STATUS_NO_MEM;
    case Status::AccessDenied:
        return SANE_STATUS_ACCESS_DENIED;
    case Status::IoError:
        break;
    }
    return SANE_STATUS_IO_ERROR;
}

SANE_Status EstimateParameters(const Handle &h, SANE_Parameters &p) {
    const Scan &scan = h.scan;
    if (scan.reading || scan.parked) {
        ParametersOf(scan.frame, p);
        return SANE_STATUS_GOOD;
    }
    // Before a scan: the size the options describe, as the core plans it.
    ScanRequest request = RequestOf(h);
    request.tone = ToneCurve{};
    ScanPlan plan;
    FrameGeometry g;
    if (CheckRequest(h.Source().offer, request, Fit::Adjust, plan, kNames)) {
        g = FrameGeometry{};
        g.channels = h.values.mode == "Color" ? 3 : 1;
        g.bits = IsBinary(h.values.mode) ? 1 : static_cast<uint32_t>(h.values.depth);
    } else {
        g = plan.expected;
    }
    ParametersOf(g, p);
    return SANE_STATUS_GOOD;
}

void AbortScan(Handle &h) {
    Scan &scan = h.scan;
    if (scan.session.Active()) {
        Debug(4, "scan aborted");
    }
    scan.session.End();
    scan.parked = scan.reading = false;
    scan.span = LineSpan{};
    scan.spanPos = 0;
}

void ServiceCancel(Handle &h) {
    Scan &scan = h.scan;
    if (!h.cancelRequested) {
        return;
    }
    h.cancelRequested = 0;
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
    const bool film = h.Source().offer.source == Source::Film;
    if (film && scan.parked && scan.optionsGeneration == h.optionsGeneration &&
        scan.nextFrame <= v.lastFrame) {
        // The next frame of the film scan already running.
        scan.parked = false;
        return BeginFrame(h);
    }
    AbortScan(h);
    if (film && scan.nextFrame > v.lastFrame) {
        scan.nextFrame = v.frame;
        return SANE_STATUS_NO_DOCS;
    }
    ScanRequest request = RequestOf(h);
    if (Error e = CheckRequest(h.Source().offer, request, Fit::Adjust, scan.plan, kNames)) {
        return SaneStatusFor(e);
    }
    SessionOptions options;
    options.format = LineFormat::Spread16;
    options.blockBytes = kBlockBytes;
    options.nameMissingFrames = false;
    if (Error e = scan.session.Start(scan.plan, options)) {
        scan.nextFrame = v.frame;
        return SaneStatusFor(e);
    }
    scan.optionsGeneration = h.optionsGeneration;
    const FrameGeometry &g = scan.session.geometry();
    Debug(4, "scan started: %u x %u pixels, %u bits, %u channel(s)", g.pixels, g.lines, g.bits, g.channels);
    // A film frame's first block comes now, so that a frame missing on the film is told here.
    return BeginFrame(h);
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
    const size_t lineBytes = scan.frame.lineBytes;
    while (scan.spanPos == static_cast<size_t>(scan.span.lines) * lineBytes) {
        if (!scan.session.NextLines(scan.span)) {
            scan.spanPos = 0;
            if (scan.session.Failed()) {
                const Error error = scan.session.error();
                AbortScan(h);
                scan.nextFrame = h.values.frame;
                if (h.cancelRequested) {
                    // The read failed because sane_cancel cut the scanner's answer short.
                    ServiceCancel(h);
                    scan.cancelled = true;
                    return SANE_STATUS_CANCELLED;
                }
                const SANE_Status status = SaneStatusFor(error);
                return status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status;
            }
            scan.reading = false;
            if (scan.plan.film) {
                scan.parked = scan.session.Active();
                scan.nextFrame = scan.currentFrame + 1;
            }
            Debug(4, "end of frame");
            return SANE_STATUS_EOF;
        }
        scan.spanPos = 0;
    }
    const size_t n = std::min(static_cast<size_t>(maxLength), scan.span.lines * lineBytes - scan.spanPos);
    std::memcpy(data, scan.span.data + scan.spanPos, n);
    scan.spanPos += n;
    *length = static_cast<SANE_Int>(n);
    return SANE_STATUS_GOOD;
}

} // namespace orvand::sane
