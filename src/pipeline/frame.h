// What the pipeline needs to know about the frame being delivered, worked out
// once at its first block, and the choice of the frame's routines from it.
#pragma once

#include <cstdint>

namespace orvand {

struct FrameShape {
    bool colour = false;               // three samples per pixel
    bool tagged = false;               // colour as tagged line-sequential segments
    bool packed = false;               // bi-level bits packed by the scanner
    bool direct = false;               // lines go straight into the host's buffer
    std::uint32_t sampleBytes = 1;     // 2 for samples of more than 8 bits
    std::uint32_t segmentBytes = 0;    // tagged: bytes of one segment, header included
    std::uint32_t segmentPixels = 0;   // tagged: pixels interleaved from each segment
    std::uint32_t colourLineBytes = 0; // tagged: size of colourLine
};

// Describes the frame from the pipeline values and checks that its lines can be
// read, averaged, reassembled and scaled without leaving them. False when not.
bool DescribeFrame(FrameShape &shape);

// Chooses the acquisition routines (averaging, emitting, interleaving) of the frame.
void SelectAcquireRoutines(const FrameShape &shape);

// Chooses how delivery serves the frame's blocks.
void SelectDeliveryRoutine(const FrameShape &shape);

} // namespace orvand
