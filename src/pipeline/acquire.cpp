// Line acquisition: each run of scanner lines is read into its final place
// (the host's buffer on the direct path, the line store otherwise). With
// multi-sampling the raw lines are read in chunks into the multi-sample store,
// averaged per group, mapped through the kept tone table and, for colour,
// realigned plane by plane. Tagged colour segments are indexed by tag after
// every read and reassembled into pixel-interleaved lines one at a time.
#include "pipeline/acquire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "command/commands.h"
#include "command/read_split.h"
#include "command/sense.h"
#include "driver_state.h"
#include "pipeline/frame.h"
#include "pipeline/line_kernels.h"
#include "pipeline/mirror.h"

namespace orvand {
namespace {

// Multi-sample reads are split into whole lines of at most this many bytes.
constexpr std::uint32_t kSampleChunkBytes = 131072;
// Bytes 8..11 of the sense data tell how many bytes the ended read delivered.
constexpr std::size_t kSenseInformation = 8;

constexpr std::uint8_t kRedTag = 0x52;   // 'R'
constexpr std::uint8_t kGreenTag = 0x47; // 'G'
constexpr std::uint8_t kBlueTag = 0x42;  // 'B'
// Samples follow the tag byte and one more header byte.
constexpr std::uint32_t kSegmentHeader = 2;

// Reads `lines` lines into `target` with as few commands as the 24-bit transfer
// length and the adapter's largest transfer allow (read_split.h). On end of
// data `received` holds the lines that came before it.
ResultCode ReadLines(std::uint8_t *target, std::uint32_t lines, std::uint32_t &received) {
    const std::uint32_t lineBytes = gDriver.setup.pipeline.scanLineBytes;
    const std::uint32_t perRead = LinesPerRead(lineBytes, kMaxReadLength);
    received = 0;
    if (perRead == 0) {
        return rc::TRANSFER_TOO_LARGE; // a line longer than one command carries
    }
    while (received < lines) {
        const std::uint32_t now = std::min(perRead, lines - received);
        const ResultCode code = ReadImageData(target + std::size_t{received} * lineBytes, now * lineBytes);
        if (code == rc::END_OF_DATA) {
            // The ended read delivered the bytes its sense data names.
            std::array<std::uint8_t, kSenseLength> sense{};
            CopyLastSense(sense);
            const std::uint32_t bytes = static_cast<std::uint32_t>(
                (sense[kSenseInformation] << 24) | (sense[kSenseInformation + 1] << 16) |
                (sense[kSenseInformation + 2] << 8) | sense[kSenseInformation + 3]);
            received += std::min(bytes / lineBytes, now);
            return code;
        }
        if (code != kSuccess) {
            return code;
        }
        received += now;
    }
    return kSuccess;
}

// Reads `groups` groups of raw lines into the raw area in commands of whole lines,
// at most 128 KB each (one line when a line is longer) and no more than the
// adapter takes (read_split.h). Raw lines an earlier, failed attempt already
// read stay and are not asked for again.
ResultCode ReadRawGroups(std::uint32_t groups) {
    SampleStoreState &samples = gDriver.pipeline.samples;
    const std::uint32_t lineBytes = gDriver.setup.pipeline.scanLineBytes;
    const std::uint32_t chunkLines = LinesPerRead(lineBytes, kSampleChunkBytes);
    if (chunkLines == 0) {
        return rc::TRANSFER_TOO_LARGE;
    }
    const std::uint32_t lines = groups * samples.sampleCount;
    while (samples.rawLinesRead < lines) {
        const std::uint32_t done = samples.rawLinesRead;
        const std::uint32_t now = std::min(chunkLines, lines - done);
        const ResultCode code =
            ReadImageData(samples.sampleRaw + std::size_t{done} * lineBytes, now * lineBytes);
        if (code != kSuccess) {
            return code;
        }
        samples.rawLinesRead += now;
    }
    return kSuccess;
}

// Produces `lines` averaged (and, for colour, aligned) lines at `target`; `done`
// counts the lines written. A failed read ends the run with its code; the refill
// it interrupted is taken up again by the next run. When the sampled lines run
// out first, the run ends like one the scanner ended.
ResultCode MultiSampleRun(std::uint8_t *target, std::uint32_t lines, std::uint32_t &done) {
    SampleStoreState &samples = gDriver.pipeline.samples;
    PipelineValues &pipe = gDriver.setup.pipeline;
    const AcquireState &routines = gDriver.pipeline.acquire;
    const std::size_t lineBytes = pipe.scanLineBytes;
    const std::uint32_t offset = pipe.maxColourOffset;
    done = 0;
    while (done < lines) {
        if (samples.sampleReady <= offset) {
            if (samples.refillGroups == 0) {
                // Keep the ready lines: move them to the front of the averaged area.
                if (samples.sampleReady > 0 && samples.sampleFirst > 0) {
                    std::memmove(samples.sampleStore, samples.sampleStore + samples.sampleFirst * lineBytes,
                                 samples.sampleReady * lineBytes);
                }
                samples.sampleFirst = 0;
                samples.refillGroups =
                    std::min(samples.sampleStoreLines - samples.sampleReady, pipe.sampledLinesLeft);
                samples.rawLinesRead = 0;
                if (samples.refillGroups == 0) {
                    // Nothing is left to read: no line can be made from what is held.
                    return rc::END_OF_DATA;
                }
            }
            const std::uint32_t groups = samples.refillGroups;
            const ResultCode code = ReadRawGroups(groups);
            if (code != kSuccess) {
                return code;
            }
            routines.average(groups, samples.sampleReady);
            pipe.sampledLinesLeft -= groups;
            samples.sampleReady += groups;
            samples.refillGroups = 0;
            samples.rawLinesRead = 0;
        }
        while (samples.sampleReady > offset && done < lines) {
            routines.emit(target + done * lineBytes);
            ++done;
            ++samples.sampleFirst;
            --samples.sampleReady;
        }
    }
    return kSuccess;
}

std::uint32_t MirrorKindOf(const FrameShape &shape) {
    if (shape.colour) {
        return static_cast<std::uint32_t>(shape.tagged ||
                                                  gDriver.setup.pipeline.colourFormat != kInterleavedColour
                                              ? MirrorKind::LineSequential
                                              : MirrorKind::PixelInterleaved);
    }
    // The driver's binariser gets 8-bit grey from the scanner: only packed lines are bits.
    return static_cast<std::uint32_t>(shape.packed ? MirrorKind::OneBit : MirrorKind::Grey);
}

// The list entry `i` of the leftover segments in the order they go to the front of
// the store: the red ones, then the green ones, then the blue ones.
std::uint32_t &LeftoverEntry(std::uint32_t i) {
    LineStoreState &store = gDriver.pipeline.store;
    if (i < store.redCount) {
        return store.redIndex[store.redPosition + i];
    }
    i -= store.redCount;
    if (i < store.greenCount) {
        return store.greenIndex[store.greenPosition + i];
    }
    i -= store.greenCount;
    return store.blueIndex[store.bluePosition + i];
}

// Carries the segments that have no partners yet to the front of the store, red
// first, then green, then blue, each colour in list order, so that the next read
// lands after them. The segments are permuted in place by swaps: slot i receives
// its segment from wherever that segment has been moved by the swaps before, so no
// segment is overwritten before it has been placed.
void CarryOverSegments() {
    LineStoreState &store = gDriver.pipeline.store;
    const std::uint32_t segmentBytes = gDriver.setup.pipeline.scanLineBytes / 3u;
    const std::uint32_t total = std::uint32_t{store.redCount} + store.greenCount + store.blueCount;
    store.keptLines = total / 3u;
    // Entries become segment slots; after step i entry i tells where the segment
    // that was in slot i went.
    for (std::uint32_t i = 0; i < total; ++i) {
        LeftoverEntry(i) = (LeftoverEntry(i) - kSegmentHeader) / segmentBytes;
    }
    for (std::uint32_t i = 0; i < total; ++i) {
        std::uint32_t slot = LeftoverEntry(i);
        while (slot < i) {
            slot = LeftoverEntry(slot);
        }
        if (slot != i) {
            std::uint8_t *to = store.lineStore + std::size_t{i} * segmentBytes;
            std::swap_ranges(to, to + segmentBytes, store.lineStore + std::size_t{slot} * segmentBytes);
        }
        LeftoverEntry(i) = slot;
    }
    store.redCount = store.greenCount = store.blueCount = 0;
    store.redPosition = store.greenPosition = store.bluePosition = 0;
}

} // namespace

void SelectAcquireRoutines(const FrameShape &shape) {
    AcquireState &routines = gDriver.pipeline.acquire;
    const bool wide = shape.sampleBytes == 2;
    const bool withTable = gDriver.setup.tone.sampleToneTable != nullptr;
    routines.average = AverageRoutineFor(wide, shape.colour, withTable);
    routines.emit = EmitRoutineFor(wide, shape.colour);
    routines.interleave = InterleaveRoutineFor(wide);
    routines.interleavePixels = shape.segmentPixels;
    routines.mirrorKind = MirrorKindOf(shape);
    // Packed lines hold eight pixels in every byte (scanPixels counts their
    // bytes); the last byte of a width that is not a multiple of 8 ends in
    // padding bits, which the mirror must keep at the end.
    const PipelineValues &pipe = gDriver.setup.pipeline;
    routines.mirrorPixels =
        shape.packed ? std::min(pipe.linePixels, pipe.scanDataBytes * 8u) : pipe.scanPixels;
    routines.tagged = shape.tagged;
}

ResultCode AcquireLines() {
    PipelineValues &pipe = gDriver.setup.pipeline;
    ScanState &scan = gDriver.setup.scan;
    LineStoreState &store = gDriver.pipeline.store;
    const AcquireState &routines = gDriver.pipeline.acquire;
    if (scan.readFailure != kSuccess) {
        return scan.readFailure;
    }
    if (pipe.scanLinesLeft == 0 || scan.endOfData != 0) {
        return kSuccess;
    }

    std::uint32_t lines = 0;
    std::uint8_t *target = nullptr;
    if (store.lineStore == nullptr) {
        lines = std::min(gDriver.pipeline.delivery.blockLines, pipe.scanLinesLeft);
        target = gDriver.pipeline.delivery.hostWrite;
    } else {
        // Segments still waiting for partners stay in the store.
        if (routines.tagged && store.redCount + store.greenCount + store.blueCount != 0) {
            CarryOverSegments();
        }
        lines = std::min(store.storeLines - store.keptLines, pipe.scanLinesLeft);
        target = store.lineStore + std::size_t{store.keptLines} * pipe.scanLineBytes;
    }
    pipe.scanLinesLeft -= lines;
    store.linesAvailable = lines;

    std::uint32_t received = 0;
    ResultCode code = kSuccess;
    if (lines != 0) { // a read of length 0 would cancel the scan
        code = gDriver.pipeline.samples.sampleStore == nullptr ? ReadLines(target, lines, received)
                                                               : MultiSampleRun(target, lines, received);
    }
    received = std::min(received, lines);
    if (code == rc::END_OF_DATA) {
        // The run holds the lines that arrived; the frame's acquisition is over.
        store.linesAvailable = received;
        pipe.scanLinesLeft = 0;
        scan.endOfData = 1;
    } else if (code != kSuccess) {
        // The lines of the reads that completed before the failure count like a
        // shorter run. A busy scanner did not run the read, so the lines not
        // received are asked for again by the next run. Any other failure may
        // have come after the scanner sent part of the data: sent again, the
        // read would hand over the lines after the lost ones as if they were
        // the next, so the frame ends with this code instead.
        store.linesAvailable = received;
        if (code == static_cast<ResultCode>(kStatusBusy)) {
            pipe.scanLinesLeft += lines - received;
        } else {
            scan.readFailure = code;
        }
    }

    if (gDriver.setup.values.mirroredX && store.linesAvailable != 0) {
        MirrorLines(routines.mirrorKind, pipe.bitsPerSample, routines.mirrorPixels, pipe.scanLineBytes,
                    store.linesAvailable, target);
    }
    // Lines are taken from the start of the store, where the run landed.
    store.readPointer = store.lineStore;
    store.linesAvailable += store.keptLines;
    if (routines.tagged) {
        IndexTaggedLines();
    }
    return code == rc::END_OF_DATA ? kSuccess : code;
}

ResultCode IndexTaggedLines() {
    LineStoreState &store = gDriver.pipeline.store;
    const std::uint32_t segmentBytes = gDriver.setup.pipeline.scanLineBytes / 3u;
    store.redCount = store.greenCount = store.blueCount = 0;
    const std::uint32_t segments = 3u * store.linesAvailable;
    for (std::uint32_t i = 0; i < segments; ++i) {
        const std::uint32_t at = i * segmentBytes;
        std::uint32_t *list = nullptr;
        std::uint16_t *count = nullptr;
        switch (store.lineStore[at]) {
        case kRedTag:
            list = store.redIndex;
            count = &store.redCount;
            break;
        case kGreenTag:
            list = store.greenIndex;
            count = &store.greenCount;
            break;
        case kBlueTag:
            list = store.blueIndex;
            count = &store.blueCount;
            break;
        default:
            break;
        }
        // Any other tag ends the walk; so does a colour whose list is full.
        if (list == nullptr || *count >= store.indexEntries) {
            break;
        }
        list[(*count)++] = at + kSegmentHeader;
    }
    store.linesAvailable = std::min({store.redCount, store.greenCount, store.blueCount});
    store.redPosition = store.greenPosition = store.bluePosition = 0;
    return kSuccess;
}

void NextColourLine() {
    LineStoreState &store = gDriver.pipeline.store;
    const AcquireState &routines = gDriver.pipeline.acquire;
    if (!routines.tagged) {
        store.colourLine = store.readPointer;
        return;
    }
    if (store.redCount == 0 || store.greenCount == 0 || store.blueCount == 0) {
        store.linesAvailable = 0;
        return;
    }
    const std::uint32_t red = store.redIndex[store.redPosition++];
    const std::uint32_t green = store.greenIndex[store.greenPosition++];
    const std::uint32_t blue = store.blueIndex[store.bluePosition++];
    --store.redCount;
    --store.greenCount;
    --store.blueCount;
    --store.linesAvailable;
    routines.interleave(store.colourLine, store.lineStore + red, store.lineStore + green,
                        store.lineStore + blue, routines.interleavePixels);
    if (store.redCount == 0 || store.greenCount == 0 || store.blueCount == 0) {
        CarryOverSegments();
    }
}

} // namespace orvand
