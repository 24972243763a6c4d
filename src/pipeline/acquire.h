// Line acquisition: brings the next run of scanner lines into the host's
// buffer (direct path) or the line store, with multi-sample averaging, colour
// plane alignment, mirroring, and the sorting of tagged colour segments.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace orvand {

// Routines chosen per frame for the sample depth and the colour of the scan.
// Averages `groups` groups of raw lines into averaged lines from `firstLine` on.
using AverageRoutine = void (*)(std::uint32_t groups, std::uint32_t firstLine);
// Writes the averaged line sampleFirst (colour: realigned planes) to `target`.
using EmitRoutine = void (*)(std::uint8_t *target);
// Interleaves `pixels` red, green and blue samples into one colour line.
using InterleaveRoutine = void (*)(std::uint8_t *line, const std::uint8_t *red, const std::uint8_t *green,
                                   const std::uint8_t *blue, std::uint32_t pixels);

struct AcquireState {
    AverageRoutine average = nullptr;
    EmitRoutine emit = nullptr;
    InterleaveRoutine interleave = nullptr;
    std::uint32_t interleavePixels = 0; // pixels a segment holds, at most scanPixels
    std::uint32_t mirrorKind = 0;       // line layout for mirroring
    std::uint32_t mirrorPixels = 0;     // pixels a line is mirrored over (packed lines: all their bits)
    bool tagged = false;                // colour comes as tagged line-sequential segments
};

// Reads the next run; 1 on success (end of data included), else the read's code.
// After a failed read linesAvailable counts the lines that did arrive (ready for
// use like a shorter run), and the lines that did not are read by the next run.
ResultCode AcquireLines();

// Sorts the segments of the store by colour tag; answers 1.
ResultCode IndexTaggedLines();

// Makes the next colour source line available at colourLine (linesAvailable
// drops to 0 when no complete line is left).
void NextColourLine();

} // namespace orvand
