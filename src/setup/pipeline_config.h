// Pipeline configuration: once the window is set, the scanner reports what it
// will really deliver (the scan geometry page). ConfigurePipeline turns that into
// the values the image delivery and line acquisition work with (the source side:
// what the scanner sends; the destination side: what the host asked for), tells
// the host the width and count of its output lines and sets up the scaler.
#pragma once

#include <cstdint>

namespace orvand {

struct ScanSettings;

// Pipeline values of the current frame; every ConfigurePipeline replaces them.
struct PipelineValues {
    std::uint32_t scanLineBytes = 0;    // bytes of one scanner line as transferred
    std::uint32_t scanPixels = 0;       // pixels per scanner line that the pipeline uses
    std::uint32_t linePixels = 0;       // pixels per scanner line as the geometry page gives them
    std::uint32_t sampledLinesLeft = 0; // multi-sampling: totalLines / sampleLines; else 0
    std::uint16_t redOffset = 0;        // multi-sampling: line offsets of the colour planes
    std::uint16_t greenOffset = 0;
    std::uint16_t blueOffset = 0;
    std::uint16_t maxColourOffset = 0; // multi-sampling: the largest of the three offsets
    std::uint32_t scanLinesLeft = 0;   // scanner lines still to read
    std::uint32_t pipelineKind = 0;    // kColourPipeline, kBiLevelPipeline or kGreyPipeline
    std::uint32_t colourFormat = 0;    // colourLineFormat of the device: 1 interleaved, 3 tagged
    std::uint32_t scanDataBytes = 0;   // image bytes of one scanner line (tags excluded)
    std::int32_t bitsPerSample = 0;    // the scan's bits per sample
    std::uint32_t outPixels = 0;       // pixels per output line
    std::uint32_t outLineBytes = 0;    // bytes per output line in the host's buffer
    std::uint32_t outLinesLeft = 0;    // output lines of the frame, counted down by delivery
};

inline constexpr std::uint32_t kColourPipeline = 1;
inline constexpr std::uint32_t kBiLevelPipeline = 2;
inline constexpr std::uint32_t kGreyPipeline = 3;

// Colour line formats of the device information page.
inline constexpr std::uint32_t kInterleavedColour = 1;
inline constexpr std::uint32_t kTaggedColour = 3;
// A tagged line carries a 2-byte tag before each of its three colour segments.
inline constexpr std::uint32_t kTaggedLineExtraBytes = 6;

// Reads the 26-byte scan geometry, sets the pipeline values, writes lineWidth and
// lineCount into the block and configures the scaler. Stores its code in the block's
// result and answers true on success. Fails with the geometry read's code, or with
// -1007 when the scaler cannot obtain its line buffers.
bool ConfigurePipeline(ScanSettings &settings);

// Rounds an extent in thousandths of an inch to pixels at `resolution` dpi, half up:
// (extent * resolution + 500) / 1000 in unsigned 32-bit arithmetic.
constexpr std::uint32_t MilsToPixels(std::uint32_t extent, std::uint32_t resolution) {
    return (extent * resolution + 500u) / 1000u;
}

} // namespace orvand
