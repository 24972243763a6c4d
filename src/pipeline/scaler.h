// Resolution scaling: turns the scanner's lines (the source) into lines of the
// width and count the host asked for (the destination), horizontally within a
// line and vertically across lines, line-incrementally from block to block.
//
// Two families: the InterpolatingScaler places every output sample at an evenly
// stepped source position and blends the two neighbours linearly; the
// InsertingScaler enlarges by inserting evenly weighted blends between
// neighbours and reduces by dropping samples. The routines of a frame (family,
// colour, depth, direction) are chosen once by ConfigureScaler and called
// through references. Samples are bytes (8 bits or fewer) or little-endian
// 16-bit values; colour pixels are red, green, blue interleaved.
#pragma once

#include <cstdint>

#include "platform/memory.h"

namespace orvand {

// The frame as ConfigurePipeline describes it to the scaler.
struct ScaleSetup {
    std::uint16_t method = 0;          // 1: InterpolatingScaler; anything else: InsertingScaler
    std::uint16_t colour = 0;          // nonzero: three interleaved samples per pixel
    std::uint16_t bitsPerSample = 0;   // above 8: 16-bit samples, low byte first
    std::uint32_t srcPixels = 0;       // pixels per source line
    std::uint32_t srcLines = 0;        // source lines in the frame
    std::uint32_t srcBytesPerLine = 0; // distance between source lines; span of a vertical blend
    std::uint32_t dstPixels = 0;       // pixels per destination line
    std::uint32_t dstLines = 0;        // destination lines in the frame
    std::uint32_t dstBytesPerLine = 0; // distance between destination lines; bytes of an equal-width copy
};

// A run of lines handed to ScaleBlock: the first line and how many follow it.
struct LineRun {
    std::uint8_t *first = nullptr;
    std::uint32_t lines = 0;
};

// The family's vertical step (ScaleBlock's implementation).
using VerticalRoutine = std::int32_t (*)(LineRun dst, LineRun src, std::uint32_t &consumed,
                                         std::uint32_t &produced);
// One of the family's eight horizontal routines: one source line to one destination line.
using HorizontalRoutine = void (*)(std::uint8_t *dst, const std::uint8_t *src);

// One output sample of a horizontal routine, the same for every line of a frame:
// the sample offsets of its two neighbours within a channel (in pixels), and the
// fixed-point factors of its blend (see scaler.cpp).
struct ScaleColumn {
    std::uint32_t prevPixel = 0;
    std::uint32_t curPixel = 0;
    std::uint32_t riseFactor = 0;
    std::uint32_t fallFactor = 0;
};

struct ScalerState {
    ScaleSetup setup;
    VerticalRoutine verticalRoutine = nullptr;
    HorizontalRoutine horizontalRoutine = nullptr; // null when the widths agree
    GlobalHandle bufferHandle = kNoGlobal;         // movable memory of the two line buffers
    std::uint8_t *prevLine = nullptr;              // first half of the buffer: the previous line
    std::uint8_t *workLine = nullptr;              // second half: the working line
    std::uint16_t maxValue = 0;                    // largest sample value of the frame's depth

    // InterpolatingScaler.
    std::uint32_t outAcc = 0;
    std::uint32_t stepAcc = 0;
    std::uint32_t srcLinesLeft = 0;

    // InsertingScaler.
    std::uint32_t lineAcc = 0;
    std::uint32_t extraLines = 0;
    std::int32_t gapLeft = -1;
    std::uint16_t firstLine = 0;
    std::uint32_t prevWeight = 0;
    std::uint32_t curWeight = 0;
    std::uint32_t weightSum = 0;

    // Per-frame plan of the horizontal routine: one entry per destination pixel,
    // in a page range; the first edgeColumns entries blend from the extrapolated
    // edge value instead of a source pixel.
    ScaleColumn *columns = nullptr;
    std::uint32_t edgeColumns = 0;
    std::uint32_t planSrcPixels = 0;  // source pixels the routine reads (what a source line holds)
    std::uint32_t planDstPixels = 0;  // destination pixels it writes (what a destination line holds)
    std::uint32_t lineCopyBytes = 0;  // equal widths: bytes copied per line
    std::uint32_t lineSamples = 0;    // samples of a source line blended vertically
    std::uint32_t dstLineSamples = 0; // samples of a destination line blended vertically
    bool configured = false;          // a frame is set up and its buffers held
};

// Sets the scaler up for a frame. False when its buffers cannot be had (or the
// frame is larger than the scaler's arithmetic allows); nothing is held then.
bool ConfigureScaler(const ScaleSetup &setup);

// Frees the line buffers and the frame's plan when held; nothing otherwise.
void ReleaseScaler();

// Scales from the front of `src` into the front of `dst`: `consumed` source
// lines used up, `produced` destination lines written. Answers -1 when the
// source line now current is still needed for the next destination line (the
// caller presents it again first), else 0. Both runs hold at least one line.
std::int32_t ScaleBlock(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced);

// The horizontal step for one line (a copy when the widths agree).
void ScaleLine(std::uint8_t *dst, const std::uint8_t *src);

// The sample before the first, from the first two: clamp(2a - b, 0, maxValue).
std::uint32_t ExtrapolateEdge(std::uint32_t a, std::uint32_t b);

} // namespace orvand
