// The line store and the multi-sample store of one frame, and the delivery
// cursor of the current block.
//
// The line store is one page range: storeLines scanner lines, then, when the
// driver binarises, binariseLine (outPixels 8-bit samples the scaler writes
// for the binariser), then, for tagged line-sequential colour, colourLine (one
// reassembled pixel-interleaved line of scanDataBytes) and the red, green and
// blue segment index lists (u32 offsets of the first sample of each segment).
//
// The multi-sample store is the averaged-line area of sampleStoreLines lines
// followed by the raw area (sampleRaw) of sampleLines * sampleStoreLines lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace orvand {

struct LineStoreState {
    std::uint8_t *lineStore = nullptr;   // null: the frame takes the direct path
    std::size_t storeBytes = 0;          // size of the committed range
    std::uint32_t storeLines = 0;        // capacity in scanner lines
    std::uint8_t *readPointer = nullptr; // first unconsumed scanner line
    std::uint32_t linesAvailable = 0;    // lines (tagged colour: complete colour lines) not yet consumed
    std::uint32_t keptLines = 0;         // tagged colour: lines' worth of segments carried to the front
    std::int32_t scalerHold = 0;         // last ScaleBlock result: -1 while its source line is still needed
    std::uint8_t *binariseLine = nullptr;
    std::uint8_t *colourLine = nullptr;
    std::uint32_t *redIndex = nullptr;
    std::uint32_t *greenIndex = nullptr;
    std::uint32_t *blueIndex = nullptr;
    std::uint32_t indexEntries = 0; // capacity of each index list
    std::uint16_t redCount = 0;     // entries not yet used
    std::uint16_t greenCount = 0;
    std::uint16_t blueCount = 0;
    std::uint16_t redPosition = 0; // next entry to use
    std::uint16_t greenPosition = 0;
    std::uint16_t bluePosition = 0;
};

struct SampleStoreState {
    std::uint8_t *sampleStore = nullptr; // averaged lines first, then sampleRaw
    std::uint8_t *sampleRaw = nullptr;
    std::uint32_t sampleStoreLines = 0;
    std::uint32_t sampleFirst = 0; // first ready averaged line
    std::uint32_t sampleReady = 0; // ready averaged lines
    std::uint32_t sampleCount = 0; // raw lines per averaged line, fixed for the frame
    // A refill a failed read interrupted: its groups, and the raw lines already in
    // sampleRaw. The next refill reads only the rest.
    std::uint32_t refillGroups = 0;
    std::uint32_t rawLinesRead = 0;
};

// The line sizes a frame's stores were planned for.
struct PlannedLines {
    std::uint32_t scanLineBytes = 0;
    std::uint32_t scanDataBytes = 0;
    std::uint32_t scanPixels = 0;
    std::uint32_t outPixels = 0;
    std::uint32_t outLineBytes = 0;
    std::uint32_t pipelineKind = 0;
    std::uint32_t colourFormat = 0;
    std::int32_t bitsPerSample = 0;
    bool operator==(const PlannedLines &) const = default;
};

// Serves the lines of one block from the frame's source; chosen per frame.
using ServeBlockRoutine = ResultCode (*)(std::uint32_t &delivered);

struct DeliveryState {
    std::uint8_t *hostWrite = nullptr; // where the next output line goes
    std::uint32_t blockLines = 0;      // output lines of this call
    ServeBlockRoutine serveBlock = nullptr;
    // Line selection of scanner-packed bi-level lines that go through the store:
    // the frame's source and output line counts and the running accumulator.
    std::uint32_t packedSourceLines = 0;
    std::uint32_t packedOutLines = 0;
    std::uint32_t packedLineAcc = 0;
    PlannedLines planned;
    // Bytes per output line of the frame the start call began: the host sizes
    // its buffer by it, so no later film frame may deliver longer lines.
    std::uint32_t hostLineBytes = 0;
};

// Commits the stores of a frame at its first block. Answers false when a
// store cannot be committed or when the frame's geometry cannot be served
// safely (line sizes the stores and reads cannot hold).
bool PlanScanBuffers(std::uint32_t linesRequested);

// Releases the stores, the kept multi-sampling tone table and the scaler of the
// scan, and ends the scan (scanActive cleared, framePending set). Safe to call
// any number of times.
void ReleaseScanBuffers();

// Releases what one frame holds at its end. With `keepSampleTable` the
// multi-sampling tone table stays for the next frame of a film list.
void ReleaseFrameBuffers(bool keepSampleTable);

// Multi-sampling averages whole pixel-interleaved lines; it has no meaning for
// tagged line-sequential colour or for bi-level data the scanner packs itself.
// Answers 1 when the combination can be scanned, else -1010 (the multi-sampling
// refusal). The start sequence checks it once the per-scan values are known.
ResultCode CheckSampleCombination(std::uint32_t sampleLines, bool colourScan, std::uint32_t colourLineFormat,
                                  bool biLevel, bool driverBinarises);

} // namespace orvand
