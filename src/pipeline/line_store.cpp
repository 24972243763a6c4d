// Line store planning and release. A frame is served either straight from the
// scanner into the host's buffer (the direct path) or through the line store,
// sized once per frame at its first block against a memory budget; with
// multi-sampling a second store holds the raw and averaged lines.
#include "pipeline/line_store.h"

#include <algorithm>
#include <cstdint>

#include "command/commands.h"
#include "driver_state.h"
#include "pipeline/acquire.h"
#include "pipeline/frame.h"
#include "pipeline/scaler.h"
#include "platform/memory.h"
#include "setup/tone.h"

namespace orvand {
namespace {

// Line-store budgets in bytes.
constexpr std::uint64_t kLargeTransferBudget = 0x400000;
constexpr std::uint64_t kColourBudget = 0x100000;
constexpr std::uint64_t kHighResolutionColourBudget = 0x200000;
constexpr std::uint64_t kGreyBudget = 0x80000;
constexpr std::uint32_t kHighResolution = 600;
// Raw multi-sample data a frame holds at most (the alignment minimum aside).
constexpr std::uint64_t kSampleRawBudget = 0x400000;
// The 24-bit transfer length of one read command.
constexpr std::uint64_t kMaxReadBytes = 0xFFFFFF;
// Line counts of a frame stay below 65536; the largest multiple of 8 below it.
constexpr std::uint64_t kMaxStoreLines = 65528;
// Each tagged line has three entries in the index lists: 12 bytes.
constexpr std::uint64_t kIndexBytesPerLine = 12;

void FreeLineStore() {
    LineStoreState &store = gDriver.pipeline.store;
    FreePages(&store.lineStore);
    store = LineStoreState{};
}

void FreeSampleStore() {
    SampleStoreState &samples = gDriver.pipeline.samples;
    FreePages(&samples.sampleStore);
    samples = SampleStoreState{};
}

std::uint64_t StoreBudget() {
    const ScanValues &values = gDriver.setup.values;
    if (values.deviceFlag29) {
        return kLargeTransferBudget;
    }
    if (gDriver.setup.pipeline.pipelineKind == kColourPipeline) {
        return values.baseResolution < kHighResolution ? kColourBudget : kHighResolutionColourBudget;
    }
    return kGreyBudget;
}

// The multi-sample store: the averaged area of `cap` lines, then the raw area of
// sampleLines * cap lines, all scanLineBytes long.
bool PlanSampleStore(std::uint32_t linesRequested) {
    FreeSampleStore();
    const std::uint32_t count = gDriver.setup.values.sampleLines;
    if (count <= 1) {
        return true;
    }
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const std::uint64_t lineBytes = pipe.scanLineBytes;
    const std::uint64_t offset = pipe.maxColourOffset;

    std::uint64_t cap = kSampleRawBudget / (count * lineBytes);
    cap = std::min<std::uint64_t>(cap, pipe.sampledLinesLeft);
    cap = std::min<std::uint64_t>(cap, offset + 2u * std::uint64_t{linesRequested});
    // Colour alignment needs the lines of the largest offset and a few more.
    if (pipe.scanLinesLeft < 2u * offset + 4u) {
        cap = std::max<std::uint64_t>(cap, offset + 4u);
    } else {
        cap = std::max<std::uint64_t>(cap, 2u * offset + 4u);
    }

    const std::uint64_t bytes = (count + 1u) * cap * lineBytes;
    if (cap > UINT32_MAX || bytes > SIZE_MAX) {
        return false;
    }
    SampleStoreState &samples = gDriver.pipeline.samples;
    samples.sampleStore = static_cast<std::uint8_t *>(AllocPages(static_cast<std::size_t>(bytes)));
    if (samples.sampleStore == nullptr) {
        return false;
    }
    samples.sampleRaw = samples.sampleStore + cap * lineBytes;
    samples.sampleStoreLines = static_cast<std::uint32_t>(cap);
    samples.sampleCount = count;
    return true;
}

// The line store: storeLines scanner lines, then binariseLine, then colourLine and
// the three index lists (on a 4-byte boundary).
bool PlanLineStore(std::uint32_t linesRequested, const FrameShape &shape) {
    const ScanValues &values = gDriver.setup.values;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const std::uint64_t lineBytes = pipe.scanLineBytes;

    const std::uint64_t binariseBytes = values.driverBinarises ? pipe.outPixels : 0u;
    const std::uint64_t colourBytes = shape.tagged ? shape.colourLineBytes : 0u;
    const std::uint64_t listSlack = shape.tagged ? 2u * std::uint64_t{values.lineSpacing} : 0u;
    const std::uint64_t perLine = lineBytes + (shape.tagged ? kIndexBytesPerLine : 0u);
    // (Tagged colour: up to 3 bytes align the lists.)
    const std::uint64_t fixedBytes =
        binariseBytes + colourBytes + (shape.tagged ? kIndexBytesPerLine * listSlack + 3u : 0u);

    // Lines that fit the budget together with the store's other parts.
    const std::uint64_t budget = StoreBudget();
    const std::uint64_t fitLines = budget > fixedBytes ? (budget - fixedBytes) / perLine : 0u;

    std::uint64_t lines = fitLines;
    if (values.deviceFlag29) {
        lines = std::min<std::uint64_t>(lines, pipe.scanLinesLeft);
    } else {
        lines = std::min<std::uint64_t>(lines, linesRequested);
        // The room the colour skew of a three-line sensor needs.
        const std::uint64_t skew =
            std::uint64_t{values.lineSpacing} * values.scanResolutionX / std::max(values.baseResolution, 1u);
        lines = std::max<std::uint64_t>(lines, 2u * skew + 3u);
    }
    // The scaler takes two source lines at the first call of a frame.
    lines = std::clamp<std::uint64_t>(lines, 2u, kMaxStoreLines);
    // A multiple of 8, as far as the budget allows.
    const std::uint64_t rounded = (lines + 7u) / 8u * 8u;
    const std::uint64_t storeLines = std::min(rounded, std::max(lines, fitLines));

    const std::uint64_t listEntries =
        shape.tagged ? std::min<std::uint64_t>(storeLines + listSlack, UINT16_MAX) : 0u;
    const std::uint64_t linesBytes = storeLines * lineBytes;
    const std::uint64_t listOffset = (linesBytes + binariseBytes + colourBytes + 3u) / 4u * 4u;
    const std::uint64_t bytes =
        shape.tagged ? listOffset + 3u * 4u * listEntries : linesBytes + binariseBytes;
    if (bytes > SIZE_MAX) {
        return false;
    }
    LineStoreState &store = gDriver.pipeline.store;
    store.lineStore = static_cast<std::uint8_t *>(AllocPages(static_cast<std::size_t>(bytes)));
    if (store.lineStore == nullptr) {
        return false;
    }
    store.storeBytes = static_cast<std::size_t>(bytes);
    store.storeLines = static_cast<std::uint32_t>(storeLines);
    store.readPointer = store.lineStore;
    if (binariseBytes != 0) {
        store.binariseLine = store.lineStore + linesBytes;
    }
    if (shape.tagged) {
        store.colourLine = store.lineStore + linesBytes + binariseBytes;
        auto *lists = reinterpret_cast<std::uint32_t *>(store.lineStore + listOffset);
        store.redIndex = lists;
        store.greenIndex = lists + listEntries;
        store.blueIndex = lists + 2u * listEntries;
        store.indexEntries = static_cast<std::uint32_t>(listEntries);
    }
    return true;
}

} // namespace

bool DescribeFrame(FrameShape &shape) {
    const ScanValues &values = gDriver.setup.values;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const std::uint64_t lineBytes = pipe.scanLineBytes;
    // Every line must fit one read command.
    if (lineBytes == 0 || lineBytes > kMaxReadBytes) {
        return false;
    }

    shape = FrameShape{};
    shape.colour = pipe.pipelineKind == kColourPipeline;
    shape.tagged = shape.colour && pipe.colourFormat == kTaggedColour;
    shape.packed = pipe.pipelineKind == kBiLevelPipeline && !values.driverBinarises;
    shape.sampleBytes = pipe.bitsPerSample > 8 ? 2u : 1u;
    const std::uint64_t pixelBytes = std::uint64_t{shape.sampleBytes} * (shape.colour ? 3u : 1u);

    if (shape.tagged) {
        // Three segments of a two-byte header and one colour's samples.
        shape.segmentBytes = pipe.scanLineBytes / 3u;
        if (shape.segmentBytes < 2u + shape.sampleBytes || pipe.scanDataBytes > lineBytes) {
            return false;
        }
        shape.segmentPixels = std::min(pipe.scanPixels, (shape.segmentBytes - 2u) / shape.sampleBytes);
        // colourLine holds every pixel the scaler reads from it.
        const std::uint64_t colourBytes =
            std::max<std::uint64_t>(pipe.scanDataBytes, pipe.scanPixels * pixelBytes);
        shape.colourLineBytes = static_cast<std::uint32_t>(colourBytes);
        return true;
    }
    // Lines go to the scaler (and the host) scanLineBytes apart.
    if (pipe.scanDataBytes != lineBytes) {
        return false;
    }
    if (shape.packed) {
        return pipe.outLineBytes <= lineBytes;
    }
    return pipe.scanPixels * pixelBytes <= lineBytes;
}

bool PlanScanBuffers(std::uint32_t linesRequested) {
    const ScanValues &values = gDriver.setup.values;
    const PipelineValues &pipe = gDriver.setup.pipeline;

    // Stores of an earlier plan are not carried into this one.
    FreeLineStore();
    FreeSampleStore();
    if (CheckSampleCombination(values.sampleLines, values.colourScan, pipe.colourFormat, values.biLevel,
                               values.driverBinarises) != kSuccess) {
        return false;
    }

    FrameShape shape{};
    if (!DescribeFrame(shape)) {
        return false;
    }
    if (!PlanSampleStore(linesRequested)) {
        return false;
    }

    // The direct path: the scanner's lines are the host's lines, byte for byte.
    // (Equal line sizes also keep every read inside the host's buffer.)
    shape.direct = !shape.tagged && !values.scaleBeyondDevice && !values.driverBinarises &&
                   pipe.outLineBytes == pipe.scanDataBytes && pipe.outLineBytes == pipe.scanLineBytes &&
                   (values.biLevel || pipe.outPixels == pipe.scanPixels) &&
                   pipe.outLinesLeft == pipe.scanLinesLeft;
    if (!shape.direct && !PlanLineStore(linesRequested, shape)) {
        FreeSampleStore();
        return false;
    }
    SelectAcquireRoutines(shape);
    SelectDeliveryRoutine(shape);
    return true;
}

void ReleaseFrameBuffers(bool keepSampleTable) {
    FreeLineStore();
    FreeSampleStore();
    ScanState &scan = gDriver.setup.scan;
    scan.framePending = 1;
    if (!keepSampleTable) {
        ReleaseSampleToneTable();
    }
    if (scan.scanActive != 0) {
        ReleaseScaler();
        scan.scanActive = 0;
    }
}

void ReleaseScanBuffers() {
    ReleaseFrameBuffers(false);
    ForgetScanSettings();
    gDriver.setup.scan.readFailure = kSuccess;
}

ResultCode CheckSampleCombination(std::uint32_t sampleLines, bool colourScan, std::uint32_t colourLineFormat,
                                  bool biLevel, bool driverBinarises) {
    if (sampleLines <= 1) {
        return kSuccess;
    }
    if (colourScan && colourLineFormat != kInterleavedColour) {
        return rc::MULTI_SAMPLE_UNSUPPORTED;
    }
    if (!colourScan && biLevel && !driverBinarises) {
        return rc::MULTI_SAMPLE_UNSUPPORTED;
    }
    return kSuccess;
}

} // namespace orvand
