// Pipeline configuration: from the scan geometry the scanner reports to the
// pipeline values, the host's line width and count, and the scaler's set-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include <tuple>
#include <vector>

#include "driver_state.h"
#include "platform/memory.h"
#include "setup/pipeline_config.h"
#include "setup/start_fixture.h"

namespace orvand::test {
namespace {

// The scan as the earlier steps left it.
struct ScanCase {
    bool colour = false, biLevel = false, lineArt = false, driverBinarises = false;
    std::int32_t bits = 8;
    std::uint32_t requested = 300, base = 600, scanX = 300;
    std::uint8_t format = 1;
    std::uint16_t sampleLines = 1;
    std::uint16_t width = 333, height = 333; // thousandths of an inch
};

// The scan geometry the scanner reports: pixels and bytes per line, lines, plane offsets.
struct GeometryCase {
    std::uint32_t ppl, bpl, total;
    std::uint16_t offsets[3] = {0, 0, 0};
};

// Expected values on the scanner's side of the pipeline.
struct ScanSide {
    std::uint32_t scanPixels, scanDataBytes, scanLinesLeft, sampledLinesLeft;
    std::uint16_t maxColourOffset;
};

// Expected values on the host's side: the pipeline, the block and the scaler.
struct HostSide {
    std::uint32_t pipelineKind, outPixels, outLineBytes, outLinesLeft;
    std::uint16_t lineWidth, lineCount, method;
    std::uint32_t dstBytesPerLine;
};

struct PipelineCase {
    const char *name;
    ScanCase scan;
    GeometryCase geometry;
    ScanSide scanSide;
    HostSide host;
};

void PrintTo(const PipelineCase &c, std::ostream *os) {
    *os << c.name;
}

// Columns: name, scan; geometry {ppl, bpl, total, offsets}; scanner side {scanPixels, scanDataBytes,
// scanLinesLeft, sampledLinesLeft, maxColourOffset}; host side {pipelineKind, outPixels, outLineBytes,
// outLinesLeft, lineWidth, lineCount, method, dstBytesPerLine}.
// clang-format off
const PipelineCase kCases[] = {
    // 4 thousandths at 300 dpi round to 1 pixel, 5 to 2 (half up).
    {"RoundingHalfUp", {.width = 4, .height = 5},
     {1, 1, 2}, {1, 1, 2, 0, 0}, {3, 1, 1, 2, 1, 2, 0, 1}},
    {"SixteenBitColour", {.colour = true, .bits = 16},
     {100, 600, 100}, {100, 600, 100, 0, 0}, {1, 100, 600, 100, 100, 100, 0, 600}},
    // The binariser takes one 8-bit sample per pixel from the scaler.
    {"DriverBinarises101Pixels", {.biLevel = true, .driverBinarises = true, .bits = 1, .width = 337},
     {101, 101, 100}, {101, 101, 100, 0, 0}, {2, 101, 13, 100, 13, 100, 0, 101}},
    // Tagged colour beyond the device's resolution: d = 306 / 3 = 102, tags dropped.
    {"TaggedColourScaledUp",
     {.colour = true, .requested = 1200, .scanX = 600, .format = 3, .width = 85, .height = 85},
     {110, 306, 51}, {102, 300, 51, 0, 0}, {1, 102, 306, 102, 102, 102, 1, 306}},
    {"TaggedColourAtDeviceResolution", {.colour = true, .format = 3},
     {102, 306, 100}, {100, 300, 100, 0, 0}, {1, 100, 300, 100, 100, 100, 0, 300}},
    {"MultiSampling", {.colour = true, .sampleLines = 4},
     {100, 300, 1000, {0, 8, 16}}, {100, 300, 234, 250, 16}, {1, 100, 300, 100, 100, 100, 0, 300}},
    // Plane offsets beyond the sampled lines leave no line (not a wrapped count).
    {"MultiSamplingOffsetsBeyondLines", {.colour = true, .sampleLines = 4},
     {100, 300, 40, {16, 8, 0}}, {100, 300, 0, 10, 16}, {1, 100, 300, 100, 100, 100, 0, 300}},
    {"LineOnePixelShortKeepsInserting", {},
     {100, 99, 100}, {99, 99, 100, 0, 0}, {3, 100, 100, 100, 100, 100, 0, 100}},
    // Scanned at another resolution the line keeps its own width: one pixel more than the
    // output still inserts (reduces by dropping), two more interpolate.
    {"OutputOnePixelNarrowerKeepsInserting", {.scanX = 600},
     {101, 101, 100}, {101, 101, 100, 0, 0}, {3, 100, 100, 100, 100, 100, 0, 100}},
    {"OutputTwoPixelsNarrowerInterpolates", {.scanX = 600},
     {102, 102, 100}, {102, 102, 100, 0, 0}, {3, 100, 100, 100, 100, 100, 1, 100}},
    {"LineThreePixelsShortInterpolates", {},
     {100, 97, 100}, {97, 97, 100, 0, 0}, {3, 100, 100, 100, 100, 100, 1, 100}},
    // Beyond the device: a threshold scan inserts, a halftone scan interpolates.
    {"Threshold900On600",
     {.biLevel = true, .lineArt = true, .driverBinarises = true, .bits = 1, .requested = 900, .scanX = 600,
      .width = 999, .height = 100},
     {600, 600, 60}, {600, 600, 60, 0, 0}, {2, 899, 113, 90, 113, 90, 0, 899}},
    {"Halftone900On600",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 900, .scanX = 600, .width = 999,
      .height = 100},
     {600, 600, 60}, {600, 600, 60, 0, 0}, {2, 899, 113, 90, 113, 90, 1, 899}},
    // The scanner packs the bits: its lines are the output, cut to the lines it has.
    {"ScannerBinarisesFewerLines", {.biLevel = true, .lineArt = true, .bits = 1, .width = 2667},
     {800, 100, 80}, {100, 100, 80, 0, 0}, {2, 800, 100, 80, 100, 80, 1, 100}},
    // Far beyond the device: 8499 thousandths at 7710 dpi are 65527 pixels, whole
    // (8191 bytes of bits), and 10 thousandths 77 lines.
    {"DriverBinarises65527Pixels",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 7710, .scanX = 600, .width = 8499,
      .height = 10},
     {5099, 5099, 6}, {5099, 5099, 6, 0, 0}, {2, 65527, 8191, 77, 8191, 77, 1, 65527}},
    // The largest counts: 1000 thousandths at 65535 dpi are 65535 pixels and lines.
    {"Grey65535PixelsAnd65535Lines", {.requested = 65535, .scanX = 600, .width = 1000, .height = 1000},
     {600, 600, 600}, {600, 600, 600, 0, 0}, {3, 65535, 65535, 65535, 65535, 65535, 1, 65535}},
    {"DriverBinarises65535Pixels",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 65535, .scanX = 600, .width = 1000,
      .height = 1},
     {600, 600, 1}, {600, 600, 1, 0, 0}, {2, 65535, 8192, 66, 8192, 66, 1, 65535}},
    {"Grey65527Lines", {.requested = 7710, .scanX = 600, .width = 10, .height = 8499},
     {6, 6, 5099}, {6, 6, 5099, 0, 0}, {3, 77, 77, 65527, 77, 65527, 1, 77}},
    // A line format other than 1 or 3: the line's bytes, never an earlier scan's value.
    {"UnknownColourFormat", {.colour = true, .format = 2},
     {100, 300, 100}, {100, 300, 100, 0, 0}, {1, 100, 300, 100, 100, 100, 0, 300}},
};
// clang-format on

// Every field of a record, for comparing whole records with a readable failure.
auto Fields(const PipelineValues &p) {
    return std::tie(p.scanLineBytes, p.scanPixels, p.sampledLinesLeft, p.redOffset, p.greenOffset,
                    p.blueOffset, p.maxColourOffset, p.scanLinesLeft, p.pipelineKind, p.colourFormat,
                    p.scanDataBytes, p.bitsPerSample, p.outPixels, p.outLineBytes, p.outLinesLeft);
}
auto Fields(const ScaleSetup &s) {
    return std::tie(s.method, s.colour, s.bitsPerSample, s.srcPixels, s.srcLines, s.srcBytesPerLine,
                    s.dstPixels, s.dstLines, s.dstBytesPerLine);
}

constexpr std::uint16_t kNoOffsets[3] = {0, 0, 0};

class PipelineConfigTest : public DriverTest {
  protected:
    ::ScanSettings block = PlainSettings();

    void Arrange(const PipelineCase &c) {
        ScanValues &v = gDriver.setup.values;
        v.colourScan = c.scan.colour;
        v.biLevel = c.scan.biLevel;
        v.lineArt = c.scan.lineArt;
        v.driverBinarises = c.scan.driverBinarises;
        v.bitsPerSample = c.scan.bits;
        v.requestedResolution = c.scan.requested;
        v.baseResolution = c.scan.base;
        v.scanResolutionX = c.scan.scanX;
        gDriver.setup.start.deviceInfoPage[0] = c.scan.format;
        gDriver.setup.values.sampleLines = c.scan.sampleLines;
        block.areaLeft = 100;
        block.areaRight = static_cast<std::uint16_t>(100 + c.scan.width - 1);
        block.areaTop = 50;
        block.areaBottom = static_cast<std::uint16_t>(50 + c.scan.height - 1);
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
    transport().Good(Geometry(c.geometry.ppl, c.geometry.bpl, c.geometry.total, c.geometry.offsets[0],
                              c.geometry.offsets[1], c.geometry.offsets[2]));

    ASSERT_TRUE(ConfigurePipeline(View(block)));

    ASSERT_EQ(transport().CommandCount(), 1u);
    EXPECT_EQ(transport().Command(0).CdbHex(), kReadGeometry26);
    EXPECT_EQ(transport().Command(0).dataInLength, 26u);
    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_EQ(+block.lineWidth, c.host.lineWidth);
    EXPECT_EQ(+block.lineCount, c.host.lineCount);

    // Every field of both records, in the order of Fields. Without multi-sampling the
    // offsets stay 0 and maxColourOffset keeps what the earlier scan left.
    const bool sampling = c.scan.sampleLines > 1;
    const std::uint16_t *offsets = sampling ? c.geometry.offsets : kNoOffsets;
    EXPECT_EQ(Fields(gDriver.setup.pipeline),
              std::make_tuple(
                  c.geometry.bpl, c.scanSide.scanPixels, c.scanSide.sampledLinesLeft, offsets[0], offsets[1],
                  offsets[2], sampling ? c.scanSide.maxColourOffset : std::uint16_t{77},
                  c.scanSide.scanLinesLeft, c.host.pipelineKind, c.scan.format, c.scanSide.scanDataBytes,
                  c.scan.bits, c.host.outPixels, c.host.outLineBytes, c.host.outLinesLeft));
    EXPECT_EQ(Fields(gDriver.pipeline.scaler.setup),
              std::make_tuple(c.host.method, c.scan.colour ? 1 : 0, c.scan.bits, c.scanSide.scanPixels,
                              c.scanSide.scanLinesLeft, c.scanSide.scanDataBytes, c.host.outPixels,
                              c.host.outLinesLeft, c.host.dstBytesPerLine));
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

// The host sizes its buffer from the block's 16-bit line width: a scanner
// line of no bytes, or of more than that field holds, cannot be described and
// is refused before the block or the pipeline changes.
TEST_F(PipelineConfigTest, PackedLinesTheBlockCannotDescribeAreRefused) {
    const PipelineCase &c = *std::find_if(std::begin(kCases), std::end(kCases), [](const PipelineCase &k) {
        return std::string_view(k.name) == "ScannerBinarisesFewerLines";
    });
    for (const std::uint32_t bytes : {0u, 0x10000u, 0x12345u}) {
        Arrange(c);
        block.lineWidth = 0x1234;
        transport().Reset();
        transport().Good(Geometry(800, bytes, 100));
        EXPECT_FALSE(ConfigurePipeline(View(block))) << bytes;
        EXPECT_EQ(+block.result, 0xFFFFFD3Eu) << bytes; // -706, detected by the driver
        EXPECT_EQ(+block.lineWidth, 0x1234) << bytes;
    }
}

// Output lines wider, or frames longer, than 16-bit counts hold: cut to 16 bits
// they would be another image (65544 pixels 8, 65536 lines none), so the frame
// is refused before the block changes or the scaler is set up.
struct BeyondCase {
    const char *name;
    ScanCase scan;
    GeometryCase geometry;
};

// clang-format off
const BeyondCase kBeyondCases[] = {
    {"DriverBinarises65536Pixels",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 7711, .scanX = 600, .width = 8499,
      .height = 10}, {5099, 5099, 6}},
    {"DriverBinarises65544Pixels",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 7712, .scanX = 600, .width = 8499,
      .height = 10}, {5099, 5099, 6}},
    {"Grey65544Pixels", {.requested = 7712, .scanX = 600, .width = 8499, .height = 10}, {5099, 5099, 6}},
    {"Colour65544Pixels", {.colour = true, .requested = 7712, .scanX = 600, .width = 8499, .height = 10},
     {5099, 15297, 6}},
    {"Grey65536Lines", {.requested = 7711, .scanX = 600, .width = 10, .height = 8499}, {6, 6, 5099}},
    {"DriverBinarises65544Lines",
     {.biLevel = true, .driverBinarises = true, .bits = 1, .requested = 7712, .scanX = 600, .width = 10,
      .height = 8499}, {6, 6, 5099}},
    // Packed lines are the scanner's: its line count bounds them, and only that.
    {"ScannerBinarises65536Lines",
     {.biLevel = true, .lineArt = true, .bits = 1, .requested = 7711, .scanX = 7711, .width = 10,
      .height = 8499}, {77, 10, 65536}},
};
// clang-format on

TEST_F(PipelineConfigTest, FramesBeyondSixteenBitCountsAreRefused) {
    for (const BeyondCase &c : kBeyondCases) {
        SCOPED_TRACE(c.name);
        Arrange({c.name, c.scan, c.geometry, {}, {}});
        block.lineWidth = 0x1234;
        block.lineCount = 0x5678;
        gDriver.pipeline.scaler.setup = ScaleSetup{};
        transport().Reset();
        transport().Good(Geometry(c.geometry.ppl, c.geometry.bpl, c.geometry.total));

        EXPECT_FALSE(ConfigurePipeline(View(block)));

        EXPECT_EQ(+block.result, 0xFFFFFD3Eu); // -706, detected by the driver
        EXPECT_EQ(+block.lineWidth, 0x1234);
        EXPECT_EQ(+block.lineCount, 0x5678);
        EXPECT_EQ(Fields(gDriver.pipeline.scaler.setup), Fields(ScaleSetup{}));
        EXPECT_EQ(transport().CommandCount(), 1u);
    }
}

// The scanner's packed lines go to the host as they come, whatever the pixel
// count of the area: 65544 pixels in lines of 8193 bytes are accepted, and the
// scaler, which never runs on packed lines, is set up with a width it holds.
TEST_F(PipelineConfigTest, PackedLinesKeepTheScannersWidthBeyondSixteenBitPixels) {
    Arrange({"",
             {.biLevel = true,
              .lineArt = true,
              .bits = 1,
              .requested = 7712,
              .scanX = 7712,
              .width = 8499,
              .height = 10},
             {},
             {},
             {}});
    transport().Good(Geometry(65544, 8193, 70));

    ASSERT_TRUE(ConfigurePipeline(View(block)));

    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_EQ(+block.lineWidth, 8193);
    EXPECT_EQ(+block.lineCount, 70);
    const PipelineValues &p = gDriver.setup.pipeline;
    EXPECT_EQ(std::tie(p.outPixels, p.outLineBytes, p.outLinesLeft), std::make_tuple(65544u, 8193u, 70u));
    EXPECT_EQ(Fields(gDriver.pipeline.scaler.setup),
              std::make_tuple(std::uint16_t{0}, std::uint16_t{0}, std::uint16_t{1}, 8193u, 70u, 8193u, 65535u,
                              70u, 8193u));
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
