// Pipeline configuration: from the scan geometry the scanner reports to the
// pipeline values, the host's line width and count, and the scaler's set-up.
#include <gtest/gtest.h>

#include <vector>

#include "driver_state.h"
#include "platform/memory.h"
#include "setup/pipeline_config.h"
#include "setup/start_fixture.h"

namespace orvand::test {
namespace {

struct PipelineCase {
    const char *name;
    // Scan.
    bool colour = false, biLevel = false, lineArt = false, driverBinarises = false;
    std::int32_t bits = 8;
    std::uint32_t requested = 300, base = 600, scanX = 300;
    std::uint8_t format = 1;
    std::uint16_t sampleLines = 1;
    std::uint16_t width = 333, height = 333; // thousandths of an inch
    // Geometry.
    std::uint32_t ppl = 0, bpl = 0, total = 0;
    std::uint16_t offsets[3] = {0, 0, 0};
    // Expected.
    std::uint32_t scanPixels, scanDataBytes, scanLinesLeft, sampledLinesLeft;
    std::uint16_t maxColourOffset;
    std::uint32_t pipelineKind, outPixels, outLineBytes, outLinesLeft;
    std::uint16_t lineWidth, lineCount, method;
    std::uint32_t dstBytesPerLine;
};

void PrintTo(const PipelineCase &c, std::ostream *os) {
    *os << c.name;
}

const PipelineCase kCases[] = {
    // 4 thousandths at 300 dpi round to 1 pixel, 5 to 2 (half up).
    {.name = "RoundingHalfUp",
     .width = 4,
     .height = 5,
     .ppl = 1,
     .bpl = 1,
     .total = 2,
     .scanPixels = 1,
     .scanDataBytes = 1,
     .scanLinesLeft = 2,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 3,
     .outPixels = 1,
     .outLineBytes = 1,
     .outLinesLeft = 2,
     .lineWidth = 1,
     .lineCount = 2,
     .method = 0,
     .dstBytesPerLine = 1},
    {.name = "SixteenBitColour",
     .colour = true,
     .bits = 16,
     .ppl = 100,
     .bpl = 600,
     .total = 100,
     .scanPixels = 100,
     .scanDataBytes = 600,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 1,
     .outPixels = 100,
     .outLineBytes = 600,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 600},
    // The binariser takes one 8-bit sample per pixel from the scaler.
    {.name = "DriverBinarises101Pixels",
     .biLevel = true,
     .lineArt = false,
     .driverBinarises = true,
     .bits = 1,
     .width = 337,
     .ppl = 101,
     .bpl = 101,
     .total = 100,
     .scanPixels = 101,
     .scanDataBytes = 101,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 2,
     .outPixels = 101,
     .outLineBytes = 13,
     .outLinesLeft = 100,
     .lineWidth = 13,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 101},
    // Tagged colour beyond the device's resolution: d = 306 / 3 = 102, tags dropped.
    {.name = "TaggedColourScaledUp",
     .colour = true,
     .requested = 1200,
     .scanX = 600,
     .format = 3,
     .width = 85,
     .height = 85,
     .ppl = 110,
     .bpl = 306,
     .total = 51,
     .scanPixels = 102,
     .scanDataBytes = 300,
     .scanLinesLeft = 51,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 1,
     .outPixels = 102,
     .outLineBytes = 306,
     .outLinesLeft = 102,
     .lineWidth = 102,
     .lineCount = 102,
     .method = 1,
     .dstBytesPerLine = 306},
    {.name = "TaggedColourAtDeviceResolution",
     .colour = true,
     .format = 3,
     .ppl = 102,
     .bpl = 306,
     .total = 100,
     .scanPixels = 100,
     .scanDataBytes = 300,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 1,
     .outPixels = 100,
     .outLineBytes = 300,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 300},
    {.name = "MultiSampling",
     .colour = true,
     .sampleLines = 4,
     .ppl = 100,
     .bpl = 300,
     .total = 1000,
     .offsets = {0, 8, 16},
     .scanPixels = 100,
     .scanDataBytes = 300,
     .scanLinesLeft = 234,
     .sampledLinesLeft = 250,
     .maxColourOffset = 16,
     .pipelineKind = 1,
     .outPixels = 100,
     .outLineBytes = 300,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 300},
    // Plane offsets beyond the sampled lines leave no line (not a wrapped count).
    {.name = "MultiSamplingOffsetsBeyondLines",
     .colour = true,
     .sampleLines = 4,
     .ppl = 100,
     .bpl = 300,
     .total = 40,
     .offsets = {16, 8, 0},
     .scanPixels = 100,
     .scanDataBytes = 300,
     .scanLinesLeft = 0,
     .sampledLinesLeft = 10,
     .maxColourOffset = 16,
     .pipelineKind = 1,
     .outPixels = 100,
     .outLineBytes = 300,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 300},
    {.name = "LineOnePixelShortKeepsInserting",
     .ppl = 100,
     .bpl = 99,
     .total = 100,
     .scanPixels = 99,
     .scanDataBytes = 99,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 3,
     .outPixels = 100,
     .outLineBytes = 100,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 100},
    {.name = "LineThreePixelsShortInterpolates",
     .ppl = 100,
     .bpl = 97,
     .total = 100,
     .scanPixels = 97,
     .scanDataBytes = 97,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 3,
     .outPixels = 100,
     .outLineBytes = 100,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 1,
     .dstBytesPerLine = 100},
    // Beyond the device: a threshold scan inserts, a halftone scan interpolates.
    {.name = "Threshold900On600",
     .biLevel = true,
     .lineArt = true,
     .driverBinarises = true,
     .bits = 1,
     .requested = 900,
     .scanX = 600,
     .width = 999,
     .height = 100,
     .ppl = 600,
     .bpl = 600,
     .total = 60,
     .scanPixels = 600,
     .scanDataBytes = 600,
     .scanLinesLeft = 60,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 2,
     .outPixels = 899,
     .outLineBytes = 113,
     .outLinesLeft = 90,
     .lineWidth = 113,
     .lineCount = 90,
     .method = 0,
     .dstBytesPerLine = 899},
    {.name = "Halftone900On600",
     .biLevel = true,
     .lineArt = false,
     .driverBinarises = true,
     .bits = 1,
     .requested = 900,
     .scanX = 600,
     .width = 999,
     .height = 100,
     .ppl = 600,
     .bpl = 600,
     .total = 60,
     .scanPixels = 600,
     .scanDataBytes = 600,
     .scanLinesLeft = 60,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 2,
     .outPixels = 899,
     .outLineBytes = 113,
     .outLinesLeft = 90,
     .lineWidth = 113,
     .lineCount = 90,
     .method = 1,
     .dstBytesPerLine = 899},
    // The scanner packs the bits: its lines are the output, cut to the lines it has.
    {.name = "ScannerBinarisesFewerLines",
     .biLevel = true,
     .lineArt = true,
     .bits = 1,
     .width = 2667,
     .ppl = 800,
     .bpl = 100,
     .total = 80,
     .scanPixels = 100,
     .scanDataBytes = 100,
     .scanLinesLeft = 80,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 2,
     .outPixels = 800,
     .outLineBytes = 100,
     .outLinesLeft = 80,
     .lineWidth = 100,
     .lineCount = 80,
     .method = 1,
     .dstBytesPerLine = 100},
    // A line format other than 1 or 3: the line's bytes, never an earlier scan's value.
    {.name = "UnknownColourFormat",
     .colour = true,
     .format = 2,
     .ppl = 100,
     .bpl = 300,
     .total = 100,
     .scanPixels = 100,
     .scanDataBytes = 300,
     .scanLinesLeft = 100,
     .sampledLinesLeft = 0,
     .maxColourOffset = 0,
     .pipelineKind = 1,
     .outPixels = 100,
     .outLineBytes = 300,
     .outLinesLeft = 100,
     .lineWidth = 100,
     .lineCount = 100,
     .method = 0,
     .dstBytesPerLine = 300},
};

class PipelineConfigTest : public DriverTest {
  protected:
    ::ScanSettings block = PlainSettings();

    void Arrange(const PipelineCase &c) {
        ScanValues &v = gDriver.setup.values;
        v.colourScan = c.colour;
        v.biLevel = c.biLevel;
        v.lineArt = c.lineArt;
        v.driverBinarises = c.driverBinarises;
        v.bitsPerSample = c.bits;
        v.requestedResolution = c.requested;
        v.baseResolution = c.base;
        v.scanResolutionX = c.scanX;
        gDriver.setup.start.deviceInfoPage[0] = c.format;
        gDriver.setup.values.sampleLines = c.sampleLines;
        block.areaLeft = 100;
        block.areaRight = static_cast<std::uint16_t>(100 + c.width - 1);
        block.areaTop = 50;
        block.areaBottom = static_cast<std::uint16_t>(50 + c.height - 1);
        block.result = 0xDEADBEEF;
        // What an earlier scan left.
        gDriver.setup.pipeline.scanDataBytes = 12345;
        gDriver.setup.pipeline.maxColourOffset = 77;
    }
};

class PipelineCases : public PipelineConfigTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipelineCases, ValuesLinesAndScaler) {
    const PipelineCase &c = GetParam();
    Arrange(c);
    transport().Good(Geometry(c.ppl, c.bpl, c.total, c.offsets[0], c.offsets[1], c.offsets[2]));

    ASSERT_TRUE(ConfigurePipeline(View(block)));

    ASSERT_EQ(transport().CommandCount(), 1u);
    EXPECT_EQ(transport().Command(0).CdbHex(), kReadGeometry26);
    EXPECT_EQ(transport().Command(0).dataInLength, 26u);
    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_EQ(+block.lineWidth, c.lineWidth);
    EXPECT_EQ(+block.lineCount, c.lineCount);

    const PipelineValues &p = gDriver.setup.pipeline;
    EXPECT_EQ(p.scanLineBytes, c.bpl);
    EXPECT_EQ(p.scanPixels, c.scanPixels);
    EXPECT_EQ(p.scanDataBytes, c.scanDataBytes);
    EXPECT_EQ(p.scanLinesLeft, c.scanLinesLeft);
    EXPECT_EQ(p.sampledLinesLeft, c.sampledLinesLeft);
    const bool sampling = c.sampleLines > 1;
    EXPECT_EQ(p.redOffset, sampling ? c.offsets[0] : 0);
    EXPECT_EQ(p.greenOffset, sampling ? c.offsets[1] : 0);
    EXPECT_EQ(p.blueOffset, sampling ? c.offsets[2] : 0);
    EXPECT_EQ(p.maxColourOffset, sampling ? c.maxColourOffset : 77); // kept without multi-sampling
    EXPECT_EQ(p.pipelineKind, c.pipelineKind);
    EXPECT_EQ(p.colourFormat, c.format);
    EXPECT_EQ(p.bitsPerSample, c.bits);
    EXPECT_EQ(p.outPixels, c.outPixels);
    EXPECT_EQ(p.outLineBytes, c.outLineBytes);
    EXPECT_EQ(p.outLinesLeft, c.outLinesLeft);

    const ScaleSetup &s = gDriver.pipeline.scaler.setup;
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.colour, c.colour ? 1 : 0);
    EXPECT_EQ(s.bitsPerSample, c.bits);
    EXPECT_EQ(s.srcPixels, c.scanPixels);
    EXPECT_EQ(s.srcLines, c.scanLinesLeft);
    EXPECT_EQ(s.srcBytesPerLine, c.scanDataBytes);
    EXPECT_EQ(s.dstPixels, c.outPixels);
    EXPECT_EQ(s.dstLines, c.outLinesLeft);
    EXPECT_EQ(s.dstBytesPerLine, c.dstBytesPerLine);
}

INSTANTIATE_TEST_SUITE_P(Geometry, PipelineCases, ::testing::ValuesIn(kCases),
                         [](const auto &testInfo) { return std::string(testInfo.param.name); });

TEST_F(PipelineConfigTest, FailedGeometryReadChangesNothingButResult) {
    Arrange(kCases[1]);
    block.lineWidth = 0x1234;
    block.lineCount = 0x5678;
    const PipelineValues before = gDriver.setup.pipeline;
    transport().Status(2);

    EXPECT_FALSE(ConfigurePipeline(View(block)));

    EXPECT_EQ(+block.result, 0x0000FC14u);
    EXPECT_EQ(+block.lineWidth, 0x1234);
    EXPECT_EQ(+block.lineCount, 0x5678);
    EXPECT_EQ(0, std::memcmp(&before, &gDriver.setup.pipeline, sizeof before));
    EXPECT_EQ(transport().CommandCount(), 1u);
}

TEST_F(PipelineConfigTest, ScalerWithoutBuffersFailsTheStep) {
    // A vertical change needs the scaler's two line buffers; with the movable
    // memory used up it cannot have them.
    Arrange(kCases[0]);
    std::vector<GlobalHandle> held;
    for (GlobalHandle h; held.size() < 4096 && (h = AllocGlobal(16)) != kNoGlobal;)
        held.push_back(h);
    transport().Good(Geometry(1, 1, 7)); // 7 scanner lines for 2 output lines

    const bool configured = ConfigurePipeline(View(block));
    for (GlobalHandle &h : held)
        FreeGlobal(&h);

    EXPECT_FALSE(configured);
    EXPECT_EQ(+block.result, 0xFFFFFC11u); // -1007, detected by the driver
    EXPECT_EQ(transport().CommandCount(), 1u);
    EXPECT_EQ(+block.lineWidth, 1); // written before the scaler was asked
    EXPECT_EQ(+block.lineCount, 2);
}

} // namespace
} // namespace orvand::test
