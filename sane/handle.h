// The state of one open device: what the driver reported about it, the option
// descriptors and values the front end sees, and the scan in progress.
//
// The driver keeps one scanner and one scan per process, so the backend opens
// one device at a time; a second sane_open answers SANE_STATUS_DEVICE_BUSY.
#pragma once

#include "frontend/offer.h"
#include "frontend/request.h"
#include "frontend/scanner.h"
#include "frontend/session.h"
#include "orvand/orvand.h"
#include "sane_api.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace orvand::sane {

enum Option : int {
    kOptCount = 0,
    kOptModeGroup,
    kOptMode,
    kOptDepth,
    kOptResolution,
    kOptSource,
    kOptPreview,
    kOptGeometryGroup,
    kOptTlX,
    kOptTlY,
    kOptBrX,
    kOptBrY,
    kOptEnhancementGroup,
    kOptBrightness,
    kOptContrast,
    kOptThreshold,
    kOptGamma,
    kOptCustomGamma,
    kOptGammaVector,
    kOptGammaVectorR,
    kOptGammaVectorG,
    kOptGammaVectorB,
    kOptShadow,
    kOptMidtone,
    kOptHighlight,
    kOptHalftonePattern,
    kOptAdvancedGroup,
    kOptMultiSample,
    kOptAutoFocus,
    kOptFocus,
    kOptFrame,
    kOptLastFrame,
    kOptLampOffTime,
    kOptionCount
};

// One scan source that is present: the core's offer, and the fields the
// option code reads, taken from it.
struct SourceInfo {
    frontend::Offer offer;
    uint16_t flag = 0; // 0x80 flatbed, 0x40 transparency, 0x20 film
    CapabilityBlock caps{};
    ScanSettings defaults{};
    // The resolutions offered: the range the driver scans, in steps of 1
    // (the word list, [0] = count, holds what the scanner itself lists).
    SANE_Range resolutionRange{0, 0, 0};
    std::vector<SANE_Word> resolutions;
    // The last film frame offered: the last that holds a picture, as
    // orvand-scan lists them (the holder's positions when none is found).
    SANE_Word lastFrame = 1;
};

// The option values, in the units the front end sees.
struct Values {
    std::string mode, source, halftone;
    SANE_Word depth = 8, resolution = 0, preview = SANE_FALSE;
    SANE_Fixed tlX = 0, tlY = 0, brX = 0, brY = 0;
    SANE_Word brightness = 0, contrast = 0;
    SANE_Word threshold = 128; // Lineart: grey levels below it scan black
    SANE_Fixed gamma = SANE_FIX(1.0);
    SANE_Word customGamma = SANE_FALSE;
    std::array<std::array<SANE_Word, 256>, 4> gammaVectors{}; // grey, red, green, blue
    SANE_Word shadow = 0, midtone = 128, highlight = 255;
    SANE_Word samples = 1, autoFocus = SANE_TRUE, focus = 0;
    SANE_Word frame = 1, lastFrame = 1, lampOffTime = 0;
};

// The scan in progress: the core's plan and session, and where sane_read
// stands in the lines the session handed out.
struct Scan {
    frontend::ScanPlan plan;
    frontend::Session session;
    frontend::FrameGeometry frame; // of the frame being read (or parked after)
    frontend::LineSpan span;
    size_t spanPos = 0;             // bytes of the span already handed out
    bool reading = false;           // between sane_start and EOF/cancel of a frame
    bool parked = false;            // film scan kept between frames after EOF
    bool cancelled = false;         // the frame was cancelled: reads answer SANE_STATUS_CANCELLED
    uint64_t optionsGeneration = 0; // options the open scan was started with
    int32_t nextFrame = 1;          // film numbering (from 1)
    int32_t currentFrame = 0;
};

struct Handle {
    std::string name;
    frontend::Scanner scanner;
    std::vector<SourceInfo> sources;
    bool multiSample = false;
    uint16_t maxSamples = 1;
    bool lampOffered = false;
    std::array<SANE_Option_Descriptor, kOptionCount> desc{};
    Values values;
    uint64_t optionsGeneration = 1;

    // Constraint storage the descriptors point into.
    std::vector<SANE_String_Const> modeList, sourceList, patternList;
    std::vector<std::string> patternNames;
    std::vector<SANE_Word> depthList;
    SANE_Range xRange{}, yRange{}, brightnessRange{}, thresholdRange{}, gammaRange{}, vectorRange{},
        levelRange{}, samplesRange{}, focusRange{}, frameRange{}, lampRange{};

    Scan scan;
    // Set by sane_cancel (from any thread or a signal handler); the next SANE
    // call on the scanning thread serves it and ends the session.
    volatile std::sig_atomic_t cancelRequested = 0;

    const SourceInfo &Source() const;
};

// options.cpp
void BuildOptions(Handle &h);
void UpdateOptionStates(Handle &h); // active/inactive and constraints after a change
SANE_Status ControlOption(Handle &h, SANE_Int option, SANE_Action action, void *value, SANE_Int *info);

// scan.cpp
SANE_Status EstimateParameters(const Handle &h, SANE_Parameters &p);
SANE_Status StartScan(Handle &h);
SANE_Status ReadScan(Handle &h, SANE_Byte *data, SANE_Int maxLength, SANE_Int *length);
void AbortScan(Handle &h);     // ends whatever the driver holds
void ServiceCancel(Handle &h); // runs a requested cancel on the calling thread
// The SANE status of the core's error (logged with its message).
SANE_Status SaneStatusFor(const frontend::Error &error);

} // namespace orvand::sane
