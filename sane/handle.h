// The state of one open device: what the driver reported about it, the option
// descriptors and values the front end sees, and the scan in progress.
//
// The driver keeps one scanner and one scan per process, so the backend opens
// one device at a time; a second sane_open answers SANE_STATUS_DEVICE_BUSY.
#pragma once

#include "orvand/orvand.h"
#include "sane_api.h"

#include <array>
#include <atomic>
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

// What the driver reports for one scan source that is present.
struct SourceInfo {
    uint16_t flag = 0; // 0x80 flatbed, 0x40 transparency, 0x20 film
    CapabilityBlock caps{};
    ScanSettings defaults{};
    std::vector<SANE_Word> resolutions; // word list: [0] = count
    std::vector<uint16_t> patterns = std::vector<uint16_t>(13);
};

// The option values, in the units the front end sees.
struct Values {
    std::string mode, source, halftone;
    SANE_Word depth = 8, resolution = 0, preview = SANE_FALSE;
    SANE_Fixed tlX = 0, tlY = 0, brX = 0, brY = 0;
    SANE_Word brightness = 0, contrast = 0;
    SANE_Fixed gamma = SANE_FIX(1.0);
    SANE_Word customGamma = SANE_FALSE;
    std::array<std::array<SANE_Word, 256>, 4> gammaVectors{}; // grey, red, green, blue
    SANE_Word shadow = 0, midtone = 128, highlight = 255;
    SANE_Word samples = 1, autoFocus = SANE_TRUE, focus = 0;
    SANE_Word frame = 1, lastFrame = 1, lampOffTime = 0;
};

// One frame as the front end receives it, and how the driver's lines map to it.
struct Layout {
    uint32_t pixels = 0, lines = 0, channels = 1, depth = 8;
    uint32_t driverLineBytes = 0; // one line as vScannerGetImage writes it
    uint32_t lineBytes = 0;       // one line as sane_read hands it out
    uint32_t significantBits = 8; // 16-bit scans: the bits the scanner fills
};

struct Scan {
    bool open = false;              // the driver holds a scan (single or film)
    bool film = false;              // a frame list scan
    bool reading = false;           // between sane_start and EOF/cancel of a frame
    bool frameDone = false;         // the driver delivered the whole frame
    bool parked = false;            // film scan kept between frames after EOF
    bool cancelled = false;         // the frame was cancelled: reads answer SANE_STATUS_CANCELLED
    uint64_t optionsGeneration = 0; // options the open scan was started with
    FilmScanSettings settings{};    // the film variant; a single scan uses its head
    std::vector<int32_t> frameList;
    std::vector<uint16_t> levels = std::vector<uint16_t>(9);
    std::vector<uint8_t> tone;
    uint32_t areaWidthMils = 0;
    Layout layout;
    uint32_t linesFetched = 0;  // driver lines of the frame received
    std::vector<uint8_t> raw;   // one block from the driver
    std::vector<uint8_t> ready; // converted lines not yet handed out
    size_t readyPos = 0;
    uint32_t blockLines = 0;
    bool firstBlockFetched = false; // a later film frame: its first block came with sane_start
    int32_t nextFrame = 1;          // film numbering (from 1)
    int32_t currentFrame = 0;
};

struct Handle {
    std::string name;
    InitializeBlock init{};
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
    SANE_Range xRange{}, yRange{}, brightnessRange{}, gammaRange{}, vectorRange{}, levelRange{},
        samplesRange{}, focusRange{}, frameRange{}, lampRange{};

    Scan scan;
    // Set by sane_cancel (from any thread or a signal handler); the next call
    // on the scanning thread aborts the scan.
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
SANE_Status StatusForResult(uint32_t result, const char *what);

// Unit conversions shared by the options and the scan.
uint32_t MmToMils(double mm);
uint32_t MilsToPixels(uint32_t mils, uint32_t resolution);
inline int16_t ResultCode(uint32_t result) {
    return static_cast<int16_t>(static_cast<uint16_t>(result & 0xFFFFu));
}

} // namespace orvand::sane
