// Pipeline configuration from the scan geometry the scanner reports after the window:
// the source side follows the scanner's lines, the destination side the host's area
// at the requested resolution.
#include "setup/pipeline_config.h"

#include "base/result.h"
#include "command/commands.h"
#include "command/pages.h"
#include "driver_state.h"
#include "pipeline/scaler.h"
#include "setup/settings.h"

namespace orvand {
namespace {

// Widths and line counts of a frame are 16-bit in the host's blocks.
constexpr std::uint32_t kMaxCount = 0xFFFF;

std::uint32_t Smaller(std::uint32_t a, std::uint32_t b) {
    return a < b ? a : b;
}

// Lines the scanner will deliver, and with multi-sampling the grouping of sampled
// lines and the line offsets of the colour planes.
void SetLineCounts(PipelineValues &p, ScanGeometryView page, std::uint16_t sampleLines) {
    const std::uint32_t totalLines = scan_geometry::totalLines(page);
    if (sampleLines > 1) {
        p.sampledLinesLeft = totalLines / sampleLines;
        p.redOffset = scan_geometry::redLineOffset(page);
        p.greenOffset = scan_geometry::greenLineOffset(page);
        p.blueOffset = scan_geometry::blueLineOffset(page);
        std::uint16_t largest = p.redOffset > p.greenOffset ? p.redOffset : p.greenOffset;
        largest = largest > p.blueOffset ? largest : p.blueOffset;
        p.maxColourOffset = largest;
        // A plane offset beyond the sampled lines leaves no complete line.
        p.scanLinesLeft = p.sampledLinesLeft > largest ? p.sampledLinesLeft - largest : 0;
    } else {
        p.scanLinesLeft = totalLines;
        p.sampledLinesLeft = 0;
        p.redOffset = p.greenOffset = p.blueOffset = 0;
    }
}

// Image bytes of one scanner line: a tagged colour line carries 6 tag bytes beyond
// its samples; every other line is samples only.
std::uint32_t ScanDataBytes(std::uint32_t bytesPerLine, std::uint32_t colourFormat,
                            std::uint32_t pipelineKind) {
    if (colourFormat == kTaggedColour && pipelineKind == kColourPipeline) {
        return bytesPerLine > kTaggedLineExtraBytes ? bytesPerLine - kTaggedLineExtraBytes : 0;
    }
    return bytesPerLine;
}

// 0 selects the inserting scaler, 1 the interpolating one. Signed comparisons.
std::uint16_t ScaleMethod(const ScanValues &v, std::uint32_t outPixels, std::uint32_t scanPixels) {
    if (static_cast<std::int32_t>(v.requestedResolution) > static_cast<std::int32_t>(v.baseResolution)) {
        return (v.biLevel && v.lineArt) ? 0 : 1;
    }
    const std::int32_t difference =
        static_cast<std::int32_t>(outPixels) - static_cast<std::int32_t>(scanPixels);
    return (difference >= -1 && difference <= 1) ? 0 : 1;
}

} // namespace

bool ConfigurePipeline(ScanSettings &settings) {
    ScanGeometryBytes geometry{};
    const ResultCode read =
        ReadScanGeometry(geometry.data(), static_cast<std::uint8_t>(kScanGeometryPageSize));
    StoreStepResult(&settings, read);
    if (read != kSuccess) {
        return false;
    }
    const ScanGeometryView page{geometry};

    const ScanValues &v = gDriver.setup.values;
    PipelineValues &p = gDriver.setup.pipeline;
    const bool wideSamples = v.bitsPerSample > 8;
    const std::uint32_t requested = v.requestedResolution;
    const std::uint32_t areaWidth = static_cast<std::uint32_t>(settings.areaRight) - settings.areaLeft + 1u;
    const std::uint32_t areaHeight = static_cast<std::uint32_t>(settings.areaBottom) - settings.areaTop + 1u;

    const std::uint32_t pixelsPerLine = scan_geometry::pixelsPerLine(page);
    const std::uint32_t bytesPerLine = scan_geometry::bytesPerLine(page);
    p.scanPixels = pixelsPerLine;
    p.linePixels = pixelsPerLine;
    p.scanLineBytes = bytesPerLine;
    SetLineCounts(p, page, gDriver.setup.values.sampleLines);

    // Pixels the line can hold; without horizontal scaling exactly the host's width,
    // as far as the line holds it.
    std::uint32_t linePixels = v.colourScan ? bytesPerLine / 3 : bytesPerLine;
    if (wideSamples) {
        linePixels >>= 1;
    }
    p.scanPixels = Smaller(pixelsPerLine, linePixels);
    if (v.scanResolutionX == requested) {
        p.scanPixels = Smaller(linePixels, MilsToPixels(areaWidth, requested));
    }

    p.pipelineKind = v.colourScan ? kColourPipeline : (v.biLevel ? kBiLevelPipeline : kGreyPipeline);
    p.colourFormat = device_info::colourLineFormat(DeviceInfoView{gDriver.setup.start.deviceInfoPage});
    p.scanDataBytes = ScanDataBytes(bytesPerLine, p.colourFormat, p.pipelineKind);
    p.bitsPerSample = v.bitsPerSample;

    // Whole counts: cut to 16 bits they would describe an image the host did not
    // ask for (65544 pixels would become 8, 65536 lines none at all). A frame
    // beyond 16-bit counts is refused below.
    p.outPixels = MilsToPixels(areaWidth, requested);
    p.outLinesLeft = MilsToPixels(areaHeight, requested);

    std::uint32_t lineWidth;
    // Pixels of the output lines that the driver makes itself (scaled, or turned
    // into bits); the scanner's packed lines are passed on as they come.
    std::uint32_t madePixels = p.outPixels;
    if (!v.biLevel) {
        p.outLineBytes = p.outPixels * (v.colourScan ? 3u : 1u) * (wideSamples ? 2u : 1u);
        lineWidth = p.outPixels;
    } else if (v.driverBinarises) {
        p.outLineBytes = (p.outPixels + 7u) / 8u;
        lineWidth = p.outLineBytes;
    } else {
        // The scanner packs the bits: its lines are the output lines.
        p.outLineBytes = p.scanDataBytes;
        lineWidth = p.outLineBytes;
        p.outLinesLeft = Smaller(p.outLinesLeft, p.scanLinesLeft);
        madePixels = Smaller(p.outPixels, kMaxCount);
    }
    // A line the host cannot be told the width of (none, or more than the
    // block's 16-bit field holds) would not fit the buffer it sizes from that
    // width: such a frame is refused. So is one whose lines exceed the block's
    // 16-bit count, or whose made lines have more pixels than the scaler's
    // 16-bit widths hold.
    if (lineWidth == 0 || lineWidth > kMaxCount || madePixels > kMaxCount || p.outLinesLeft > kMaxCount) {
        StoreOwnResult(&settings, rc::PARAMETER_VALUE_INVALID);
        return false;
    }
    settings.lineWidth = static_cast<std::uint16_t>(lineWidth);
    settings.lineCount = static_cast<std::uint16_t>(p.outLinesLeft);

    ScaleSetup setup;
    setup.method = ScaleMethod(v, p.outPixels, p.scanPixels);
    setup.colour = v.colourScan ? 1 : 0;
    setup.bitsPerSample = static_cast<std::uint16_t>(v.bitsPerSample);
    setup.srcPixels = p.scanPixels;
    setup.srcLines = p.scanLinesLeft;
    setup.srcBytesPerLine = p.scanDataBytes;
    setup.dstPixels = madePixels; // (packed lines are never scaled)
    setup.dstLines = p.outLinesLeft;
    // The driver's binariser takes one 8-bit sample per pixel from the scaler.
    setup.dstBytesPerLine = v.driverBinarises ? p.outPixels : p.outLineBytes;

    // The scaler must never run without its line buffers.
    if (!ConfigureScaler(setup)) {
        StoreOwnResult(&settings, rc::OUT_OF_MEMORY);
        return false;
    }
    return true;
}

} // namespace orvand
