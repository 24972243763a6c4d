// The calibration subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include <cstdint>

namespace orvand {

// Routine slots filled before every calibration (SelectShadingRoutines).
// A table routine reads the raw lines of its reference buffer and writes its table
// into line 0 of that buffer; it answers false when the lines do not have the shape
// that the chosen routine expects (tagged segments missing or repeated).
using ShadingRoutine = bool (*)();
// Reduces a column of `count` samples to one mean; `shift` is the pass's divisor exponent.
// The column may be reordered.
using ColumnMean = std::uint16_t (*)(std::uint16_t *column, std::uint32_t count, std::uint32_t shift);
// The same reduction for kMeanLanes neighbouring columns at once: rows[k][lane] is
// sample k of column `lane`; means[lane] receives the lane's mean.
inline constexpr std::uint32_t kMeanLanes = 16;
using LaneRow = std::uint16_t[kMeanLanes];
using LaneMean = void (*)(const LaneRow *rows, std::uint32_t count, std::uint32_t shift,
                          std::uint16_t *means);

// Parameters loaded from the device information page of the scan's source and lens
// (LoadCalibrationParameters), with the fixed line counts and shifts.
struct CalibrationParameters {
    std::uint32_t calibrationType = 0;
    std::uint16_t channelTarget[3] = {0, 0, 0}; // red, green, blue white targets
    std::int32_t calibrationOffsetY = 0;        // zero or negative
    std::int32_t whiteLineCount = 0;            // 66 once loaded
    std::int32_t whiteShift = 0;                // 6
    std::int32_t darkLineCount = 0;             // 64
    std::int32_t darkShift = 0;                 // 6
    std::int32_t whiteWindowLength = 0;         // 264, in baseResolution pixels
    bool softwareBalance = false;               // the driver applies the balance values itself
    // colourLineFormat of the page the scan's preparation read (1 interleaved, 3 tagged);
    // the shading routines are chosen from it, not from an earlier scan's pipeline.
    std::uint32_t colourLineFormat = 0;
};

// What one run of the calibration sequence decides and leaves for the next one.
struct CalibrationSequence {
    std::int32_t lastCalibratedColour = -2; // colourScan of the last reusable calibration, else -2
    std::uint16_t balancePercent[3] = {0, 0, 0};
    bool colourCalibration = false; // three channels calibrated
    bool darkPass = false;          // the window being set is the dark reference's
    bool trimmedWhite = false;      // 14-bit white mean drops the extremes instead of the median window
};

// Geometry read back after each calibration window, and the two reference buffers.
// Each buffer is (line count + 1) lines of refLineBytes: line 0 receives the table,
// the raw lines follow from darkLines / whiteLines.
struct ReferenceLines {
    std::uint32_t refPixels = 0;
    std::uint32_t refLineBytes = 0;
    std::uint32_t segmentBytes = 0;
    std::uint8_t *darkBuffer = nullptr;
    std::uint8_t *whiteBuffer = nullptr;
    std::uint8_t *darkLines = nullptr;
    std::uint8_t *whiteLines = nullptr;
};

// Per-channel gain scales and the routines chosen for the device's depth and line format.
struct ShadingSelection {
    std::uint16_t gainTarget[3] = {0, 0, 0};
    std::uint32_t meanCeiling[3] = {0, 0, 0};
    std::uint32_t gainNumerator[3] = {0, 0, 0};
    ShadingRoutine whiteGainRoutine = nullptr;
    ShadingRoutine darkLevelRoutine = nullptr;
    ColumnMean whiteMean = nullptr;
    ColumnMean darkMean = nullptr;
    LaneMean whiteLaneMean = nullptr; // whiteMean over kMeanLanes columns
    LaneMean darkLaneMean = nullptr;  // darkMean over kMeanLanes columns
    bool taggedLines = false;         // reference lines come as tagged colour segments
};

// Scratch of the table routines: one column of samples and the segment lists of
// tagged reference lines (start of the samples of each segment, in the order met).
inline constexpr std::uint32_t kMaxReferenceLines = 128;
inline constexpr std::uint32_t kMaxMedianComparators = 1471; // odd-even merge sort of 128
struct ShadingWork {
    std::uint16_t sampleColumn[kMaxReferenceLines] = {};
    LaneRow sampleRows[kMaxReferenceLines] = {}; // kMeanLanes columns side by side
    const std::uint8_t *redSegments[kMaxReferenceLines] = {};
    const std::uint8_t *greenSegments[kMaxReferenceLines] = {};
    const std::uint8_t *blueSegments[kMaxReferenceLines] = {};
    // The comparators medianFirst .. medianComparators - 1 of medianLow/medianHigh select
    // the middle of a column of medianNetworkLines samples (0: none built yet).
    std::uint8_t medianLow[kMaxMedianComparators] = {};
    std::uint8_t medianHigh[kMaxMedianComparators] = {};
    std::uint32_t medianFirst = 0;
    std::uint32_t medianComparators = 0;
    std::uint32_t medianNetworkLines = 0;
    std::uint32_t redCount = 0;
    std::uint32_t greenCount = 0;
    std::uint32_t blueCount = 0;
};

struct CalibrationState {
    CalibrationParameters parameters;
    CalibrationSequence sequence;
    ReferenceLines reference;
    ShadingSelection shading;
    ShadingWork work;
};

} // namespace orvand
