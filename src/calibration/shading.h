// Reference statistics: reduce dark and white reference lines, column by column, to the
// per-pixel dark levels and white gains that the scanner's shading correction takes.
// Samples are 16-bit little-endian; tables are planar (red, green, blue) in line 0 of
// the reference buffer.
#pragma once

#include <cstdint>

#include "calibration/state.h"

namespace orvand {

// Chooses gain scales, means and table routines for the device's depth and line format.
// Needs colourCalibration, trimmedWhite and the channel targets already set. Answers
// false (and installs nothing) for a depth that has no routines (256 tone entries).
bool SelectShadingRoutines();

// The reference geometry read back for the current pass holds refPixels samples of
// every channel within each raw line (or segment), so the routines stay inside it.
bool ReferenceGeometryFits();

// Column means. All arithmetic is unsigned 32-bit; the result is a 16-bit value.
std::uint16_t PlainMean(std::uint16_t *column, std::uint32_t count, std::uint32_t shift);
std::uint16_t TrimmedMean(std::uint16_t *column, std::uint32_t count, std::uint32_t shift);
std::uint16_t MedianWindowMean(std::uint16_t *column, std::uint32_t count, std::uint32_t shift);

// The same means over kMeanLanes columns side by side, equal lane by lane to the
// column forms above (at most kMaxReferenceLines samples per column).
void PlainMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t shift, std::uint16_t *means);
void TrimmedMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t shift, std::uint16_t *means);
void MedianWindowMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t shift,
                           std::uint16_t *means);

// White gain routines: whiteLines -> line 0 of whiteBuffer.
bool WhiteGains14();
bool WhiteGains12();
bool WhiteGains10();
bool TaggedWhiteGains12();
bool TaggedWhiteGains10();

// Dark level routines: darkLines -> line 0 of darkBuffer.
bool DarkLevelWords();
bool DarkLevelBytes();
bool TaggedDarkLevelBytes();

// Sorts the segments of `lineCount` tagged raw lines into the three segment lists.
// Answers false when the segments do not give each colour exactly `lineCount` times
// (three channels), or when the count exceeds the lists; no list is overrun.
bool CollectSegments(std::uint32_t lineCount, const std::uint8_t *rawLines);

} // namespace orvand
