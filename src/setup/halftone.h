// Bi-level output: the built-in halftone patterns, the pattern sent to a scanner
// that halftones itself, and the driver's own binariser for a scanner that sends
// 8-bit grey. The binariser is chosen once per scan and each output line goes
// through the chosen routine (fixed threshold or ordered dither).
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"

namespace orvand {

struct ScanSettings;

// Turns one line of 8-bit grey samples into packed bits (first pixel in bit 7):
// destination receives (pixelCount + 7) / 8 bytes; nothing for a count of 0 or less.
using BinariseRoutine = void (*)(std::uint8_t *destination, const std::uint8_t *source,
                                 std::int32_t pixelCount);

inline constexpr int kBuiltInPatternCount = 12;
// Largest host pattern side: a pattern sent to the scanner is assembled in a
// 128-byte buffer (side byte plus side squared), one the driver dithers with is
// copied into the 256-byte userMatrixCopy.
inline constexpr std::uint16_t kMaxSentPatternSide = 11;
inline constexpr std::uint16_t kMaxDitherPatternSide = 16;
inline constexpr std::size_t kPatternBufferSize = 128;
using PatternBuffer = std::array<std::uint8_t, kPatternBufferSize>;

// A built-in pattern: its side and its side x side thresholds, row by row.
struct BuiltInPattern {
    std::uint8_t side;
    const std::uint8_t *thresholds;
};

// The twelve built-in patterns, index 0 to 11.
extern const std::array<BuiltInPattern, kBuiltInPatternCount> kBuiltInPatterns;
// The pattern descriptors in index order: width in the high nibble and height in
// the low nibble of the high byte, the index in the low byte.
extern const std::array<std::uint16_t, kBuiltInPatternCount> kPatternDescriptors;

// Pattern rows expanded over one chunk of a line, so that the line routines
// read one threshold per pixel without wrapping columns. A chunk is a whole
// number of pattern periods and of output bytes, at least kBinariserChunk pixels.
inline constexpr unsigned kBinariserChunk = 256;
inline constexpr unsigned kMaxBinariserChunk = 256 + 120; // period lcm(side, 8) is at most 120
struct BinariserTables {
    std::uint32_t chunk = kBinariserChunk;
    // thresholds[r][i]: the threshold of pattern row r at column i % side.
    std::uint8_t thresholds[kMaxDitherPatternSide][kMaxBinariserChunk] = {};
    // cuts[r][i]: with a level table that never falls, the samples below this value
    // are exactly those whose level lies below thresholds[r][i]; with one that never
    // rises, exactly those whose level does not (cutFlip 1).
    std::uint8_t cuts[kMaxDitherPatternSide][kMaxBinariserChunk] = {};
    std::uint8_t cutFlip = 0;
};

// The driver's binariser; persists until the next bi-level start.
struct BinariserState {
    std::array<std::uint8_t, 256> levelTable{};     // grey sample -> level compared with the thresholds
    BinariseRoutine routine = nullptr;              // DitherLine or ThresholdLine (or a fast form of it)
    const std::uint8_t *ditherMatrix = nullptr;     // a built-in pattern or userMatrixCopy
    std::uint16_t ditherSize = 0;                   // side of the selected pattern
    std::uint16_t ditherRow = 0;                    // pattern row of the next line
    std::uint8_t invertMask = 0;                    // XORed into every output byte
    std::array<std::uint8_t, 256> userMatrixCopy{}; // the host pattern the driver dithers with
    BinariserTables tables;
};

// The halftone step of a start: builds the level table, chooses the driver's
// binariser, and sends the pattern when the scanner halftones. Answers true on
// success; stores the code of the transfer, or of a refusal (-706 for a host
// pattern larger than its buffer or a built-in index outside 0..11 that the
// scanner would receive), in the block's result; leaves result alone otherwise.
bool LoadHalftone(ScanSettings &settings);

// Chooses the routine and the pattern. polarity 1 is normal, anything else
// inverts the output. index 0..11 selects a built-in pattern and writes side and
// thresholds into `patternBuffer` (when given); otherwise a host pattern with a
// non-zero size (at most 16) is copied and dithered with; otherwise the fixed
// threshold is used. Resets the pattern row.
void SelectBinariser(std::int32_t polarity, const std::uint8_t *levelTable, std::int32_t index,
                     std::uint8_t *patternBuffer, const std::uint8_t *hostPattern, std::uint16_t size);

// The two routines, as specified per pixel (plain forms).
void DitherLine(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount);
void ThresholdLine(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount);

// Runs the selected routine over one output line; nothing when none is selected.
void Binarise(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount);

} // namespace orvand
