// Planning of the line store and the multi-sample store, their budgets, the
// choice of the direct path, the refusal of unusable geometry and the release
// of everything a scan holds.
#include <gtest/gtest.h>

#include <cstdint>

#include "driver_state.h"
#include "pipeline/line_store.h"
#include "pipeline/scan_simulation.h"
#include "platform/memory.h"

namespace orvand::test {
namespace {

// The tests describe a frame in a FrameLayout, let ArmFrame turn it into driver state, call
// PlanScanBuffers with the lines of one request, and read the outcome from gDriver.pipeline. That
// state has two parts: the line store, whose null pointer after a successful plan means the direct
// path, and the multi-sample store. The order is arm, plan, inspect, release, and a test that
// plans more than once releases the old buffers and arms again before the next plan. Expected
// sizes are worked out by hand from budget, request, frame length and colour offsets.
class LineStoreTest : public PipelineTest {};

// One frame and the store size it must give. lineSpacing counts lines at baseResolution and is
// scaled to the scan: 8 lines at 600 dpi scanned at 300 are a skew of 4. For colour,
// baseResolution also selects the budget. request is the argument of PlanScanBuffers and
// storeLines the expected result.
struct BudgetCase {
    const char *name;
    std::uint32_t kind;
    std::uint32_t lineBytes;
    std::uint32_t baseResolution;
    std::uint8_t lineSpacing;
    std::uint32_t scanResolution;
    bool deviceFlag29;
    std::uint32_t frameLines;
    std::uint32_t request;
    std::uint32_t storeLines;
};

class StoreBudgetTest : public PipelineTest, public ::testing::WithParamInterface<BudgetCase> {};

// Checks the size and also the starting state: the read pointer stands at the beginning of the
// store and no line is available, since planning reserves memory but reads nothing from the
// scanner.
TEST_P(StoreBudgetTest, StoreLines) {
    const BudgetCase &c = GetParam();
    FrameLayout f;
    f.kind = c.kind;
    f.scanPixels = c.kind == 1 ? c.lineBytes / 3 : c.lineBytes;
    // Set explicitly because the pixel count is rounded down for colour: 8192 / 3 gives 2730
    // pixels, which fill only 8190 bytes, while the budget arithmetic needs the full 8192.
    f.scanLineBytes = c.lineBytes;
    f.outPixels = f.scanPixels + 2; // scaled: a store is needed
    f.totalLines = f.outLines = c.frameLines;
    f.baseResolution = c.baseResolution;
    f.scanResolutionX = c.scanResolution;
    f.lineSpacing = c.lineSpacing;
    f.deviceFlag29 = c.deviceFlag29;
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(c.request));
    const LineStoreState &store = gDriver.pipeline.store;
    ASSERT_NE(store.lineStore, nullptr);
    EXPECT_EQ(store.storeLines, c.storeLines);
    EXPECT_EQ(store.readPointer, store.lineStore);
    EXPECT_EQ(store.linesAvailable, 0u);
}

// The line count is rounded up to a multiple of 8 only where the budget allows it. A frame of 100
// lines gets 104, more than it has, but 4194 lines of 1000 bytes stay as they are, because 4200
// would need 4200000 of 4194304 bytes. In the last case the budget gives 34 lines, the skew
// minimum raises that to 35, and no rounding to 40 follows.
INSTANTIATE_TEST_SUITE_P(
    Budgets, StoreBudgetTest,
    ::testing::Values(
        // 2 MB colour at 600 dpi and more: 256 lines of 8192 bytes; the request caps them.
        BudgetCase{"ColourRequest64", 1, 8192, 600, 8, 300, false, 1000, 64, 64},
        // The colour skew minimum 2 * 4 + 3 = 11, rounded up to 16.
        BudgetCase{"ColourRequest5", 1, 8192, 600, 8, 300, false, 1000, 5, 16},
        BudgetCase{"ColourBudgetCaps", 1, 8192, 600, 8, 300, false, 1000, 1000, 256},
        // 1 MB below 600 dpi.
        BudgetCase{"ColourLowResolution", 1, 8192, 300, 8, 300, false, 1000, 1000, 128},
        // 512 KB grey: 524 lines of 1000 bytes; rounding up to 528 would pass the budget.
        BudgetCase{"GreyBudgetNotPassedByRounding", 3, 1000, 300, 0, 300, false, 2000, 2000, 524},
        BudgetCase{"GreySmallRequest", 3, 1000, 300, 0, 300, false, 2000, 1, 8},
        // 4 MB with the large-transfer flag: the request does not cap; the frame does.
        BudgetCase{"LargeTransfer", 3, 1000, 300, 8, 300, true, 5000, 1, 4194},
        BudgetCase{"LargeTransferShortFrame", 3, 1000, 300, 8, 300, true, 100, 1, 104},
        // The skew minimum wins over the budget: 2 * 16 + 3 = 35 lines of 61200 bytes.
        BudgetCase{"SkewMinimumBeyondBudget", 1, 61200, 1200, 16, 1200, false, 1000, 64, 35}),
    [](const auto &param) { return std::string(param.param.name); });

// Memory of one frame: the store stays within its budget unless the colour-skew
// minimum alone needs more, and the multi-sample raw area within 4 MB unless the
// alignment minimum needs more; whatever the line size.
TEST_F(LineStoreTest, FrameMemoryStaysWithinTheBudgets) {
    // The line sizes run from one colour pixel to lines so long that the minimums exceed the
    // budgets. At 393210 bytes, 11 skew lines take 4325310 bytes against a colour budget of
    // 2097152, and four groups of four raw lines take 6291360 against 4194304. Both sides of each
    // limit are therefore met.
    for (std::uint32_t kind : {1u, 3u}) {
        for (std::uint32_t lineBytes : {3u, 999u, 4096u, 65535u, 131070u, 393210u}) {
            for (bool flag29 : {false, true}) {
                for (std::uint16_t samples : {std::uint16_t{1}, std::uint16_t{4}}) {
                    SCOPED_TRACE(testing::Message()
                                 << kind << " " << lineBytes << " " << flag29 << " " << samples);
                    // Starts each combination from a fresh state, so that nothing set up for the
                    // previous one can influence the plan.
                    gDriver = DriverState{};
                    FrameLayout f;
                    f.kind = kind;
                    f.scanPixels = kind == 1 ? lineBytes / 3 : lineBytes;
                    f.scanLineBytes = lineBytes;
                    f.outPixels = f.scanPixels / 2 + 1;
                    f.sampleLines = samples;
                    // totalLines counts raw lines, so it grows with the samples per line while the
                    // output stays at 3000 lines.
                    f.totalLines = 3000 * samples;
                    f.outLines = 3000;
                    f.deviceFlag29 = flag29;
                    f.baseResolution = 600;
                    f.scanResolutionX = 600;
                    f.lineSpacing = 4;
                    f.driverBinarises = false;
                    ArmFrame(f);
                    // The request is far above the 3000 lines of the frame, so it cannot be what
                    // keeps the store small.
                    ASSERT_TRUE(PlanScanBuffers(60000));
                    const std::uint64_t budget = flag29 ? 0x400000 : kind == 1 ? 0x200000 : 0x80000;
                    // With a spacing of 4 and equal resolutions the skew minimum is 2 * 4 + 3 = 11
                    // lines. With the flag set the bound allows for two lines only, which even at
                    // the longest line is 786420 bytes and thus below the 4 MB budget.
                    const std::uint64_t skewLines = flag29 ? 2 : 2 * 4 + 3;
                    const LineStoreState &store = gDriver.pipeline.store;
                    EXPECT_LE(store.storeBytes, std::max<std::uint64_t>(budget, skewLines * lineBytes));
                    const SampleStoreState &s = gDriver.pipeline.samples;
                    if (samples > 1) {
                        // The raw area holds `samples` scanner lines for each line of the sample
                        // store. The product is formed in 64 bits so that it cannot wrap.
                        const std::uint64_t raw = std::uint64_t{s.sampleStoreLines} * samples * lineBytes;
                        EXPECT_LE(raw, std::max<std::uint64_t>(0x400000, 4ull * samples * lineBytes));
                    }
                    // The buffers must be released before the next pass: resetting gDriver there
                    // overwrites the only pointers to the stores, and the blocks would be lost.
                    ReleaseScaler();
                    ReleaseScanBuffers();
                }
            }
        }
    }
}

// The unchanged FrameLayout is the baseline for the StoreNeed table below: it needs no store, so a
// store in one of those cases is due to the change that case makes.
TEST_F(LineStoreTest, MatchingGreyFrameTakesTheDirectPath) {
    FrameLayout f;
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(4));
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
}

// `change` is a plain function pointer, so the lambdas in the table must not capture anything.
// `store` tells whether the plan must allocate a line store.
struct StoreNeed {
    const char *name;
    void (*change)(FrameLayout &);
    bool store;
};

class StoreNeedTest : public PipelineTest, public ::testing::WithParamInterface<StoreNeed> {};

TEST_P(StoreNeedTest, DirectOrStore) {
    FrameLayout f;
    GetParam().change(f);
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(4));
    EXPECT_EQ(gDriver.pipeline.store.lineStore != nullptr, GetParam().store);
}

INSTANTIATE_TEST_SUITE_P(
    Conditions, StoreNeedTest,
    ::testing::Values(StoreNeed{"Tagged", [](FrameLayout &f) { f.kind = 1, f.colourFormat = 3; }, true},
                      StoreNeed{"Interleaved", [](FrameLayout &f) { f.kind = 1; }, false},
                      StoreNeed{"BeyondDevice", [](FrameLayout &f) { f.scaleBeyondDevice = true; }, true},
                      StoreNeed{"DriverBinarises",
                                [](FrameLayout &f) {
                                    // Pixel and line counts still match here, but the driver has
                                    // to turn the scanner's samples into packed bits, so the lines
                                    // cannot go straight into the host's buffer.
                                    f.kind = 2;
                                    f.driverBinarises = true;
                                },
                                true},
                      StoreNeed{"OtherWidth", [](FrameLayout &f) { f.outPixels = 9; }, true},
                      StoreNeed{"OtherLineCount", [](FrameLayout &f) { f.outLines = 7; }, true},
                      // Packed lines the scanner made: the host takes them whatever the pixel count.
                      StoreNeed{"PackedOtherPixelCount",
                                [](FrameLayout &f) {
                                    // At one bit per pixel, 16 and 15 pixels both take 2 bytes, so
                                    // the scanner's line already has the length of the host's.
                                    f.kind = 2;
                                    f.scanPixels = 16;
                                    f.outPixels = 15;
                                },
                                false},
                      // A line longer than the output line must not be read into the host's buffer.
                      StoreNeed{"PaddedScannerLine", [](FrameLayout &f) { f.scanLineBytes = 10; }, true}),
    [](const auto &param) { return std::string(param.param.name); });

// Tagged colour needs a colour line and three index lists behind the stored lines; lines binarised
// by the driver need one extra line instead. All of it lies in the one block that starts at
// lineStore.
TEST_F(LineStoreTest, LayoutOfBinariseLineColourLineAndIndexLists) {
    FrameLayout f;
    f.kind = 1;
    f.colourFormat = 3;
    f.scanPixels = f.outPixels = 5; // 3 * (2 + 5) + 6 = 21-byte lines
    f.lineSpacing = 2;
    ArmFrame(f);
    ASSERT_EQ(gDriver.setup.pipeline.scanLineBytes, 21u);
    ASSERT_TRUE(PlanScanBuffers(4));
    const LineStoreState &store = gDriver.pipeline.store;
    ASSERT_EQ(store.storeLines, 8u); // max(4, 2 * 2 + 3) = 7, rounded up
    EXPECT_EQ(store.binariseLine, nullptr);
    // The colour line follows the 8 stored lines directly, at byte 168, and takes 5 pixels of 3
    // bytes.
    EXPECT_EQ(store.colourLine, store.lineStore + 8 * 21);
    const auto lists = reinterpret_cast<std::uintptr_t>(store.redIndex);
    EXPECT_EQ(lists % 4, 0u);
    // At least, not exactly, the end of the colour line: bytes may be skipped there to bring the
    // index lists to a multiple of 4.
    EXPECT_GE(lists, reinterpret_cast<std::uintptr_t>(store.colourLine + 15));
    // Each list has an entry for every stored line and 2 * 2 more for the skew, 12 in all, and the
    // three lists follow one another without gaps.
    EXPECT_EQ(store.indexEntries, 8u + 2 * 2);
    EXPECT_EQ(store.greenIndex, store.redIndex + 12);
    EXPECT_EQ(store.blueIndex, store.redIndex + 24);
    EXPECT_LE(reinterpret_cast<std::uint8_t *>(store.blueIndex + 12), store.lineStore + store.storeBytes);

    ReleaseScanBuffers();
    FrameLayout b;
    b.kind = 2;
    b.driverBinarises = true;
    b.scanPixels = b.outPixels = 101;
    b.outLines = 6;
    ArmFrame(b);
    ASSERT_TRUE(PlanScanBuffers(4));
    EXPECT_EQ(gDriver.pipeline.store.binariseLine,
              gDriver.pipeline.store.lineStore + std::size_t{gDriver.pipeline.store.storeLines} * 101);
    // The binarise line is as long as one scanner line, 101 bytes, and nothing comes after it.
    EXPECT_EQ(gDriver.pipeline.store.storeBytes, std::size_t{gDriver.pipeline.store.storeLines} * 101 + 101);
}

// Plans one geometry with three request sizes. The second and third offsets are 8 and 16, and the
// largest of them sets both the lines lost from the frame and the minimum size of the store.
TEST_F(LineStoreTest, MultiSampleStoreHoldsWhatAlignmentNeeds) {
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = 333; // 999-byte lines
    f.sampleLines = 4;
    f.totalLines = 1000; // 250 sampled lines, offsets up to 16: 234 lines
    f.offsets[0] = 0;
    f.offsets[1] = 8;
    f.offsets[2] = 16;
    f.outLines = 234;
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(10)); // min(4 MB / 3996, 250, 16 + 20) = 36 = 2 * 16 + 4
    const SampleStoreState &s = gDriver.pipeline.samples;
    EXPECT_EQ(s.sampleStoreLines, 36u);
    // The raw lines start right behind the 36 averaged lines of 999 bytes, in the same block.
    EXPECT_EQ(s.sampleRaw, s.sampleStore + 36 * 999);
    EXPECT_EQ(s.sampleCount, 4u);
    EXPECT_EQ(s.sampleFirst, 0u);
    EXPECT_EQ(s.sampleReady, 0u);

    // ReleaseScanBuffers also ends the scan, so the frame is armed again before it is planned with
    // another request.
    ReleaseScanBuffers();
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(1)); // min(.., 16 + 2) raised to 2 * 16 + 4
    EXPECT_EQ(gDriver.pipeline.samples.sampleStoreLines, 36u);
    ReleaseScanBuffers();
    ArmFrame(f);
    ASSERT_TRUE(PlanScanBuffers(100)); // min(1049, 250, 216) = 216
    EXPECT_EQ(gDriver.pipeline.samples.sampleStoreLines, 216u);
}

// The floor of the multi-sample store around a frame of 2 x offset + 4 lines: below
// it the store holds offset + 4 lines, from it on 2 x offset + 4. A request for one
// line leaves min(4 MB / 3996, sampled lines, 16 + 2) = 18 before the floor.
TEST_F(LineStoreTest, MultiSampleStoreFloorTurnsAtTwiceTheOffsetPlusFour) {
    // With an offset of 16 the floor is 20 lines for frames of 34 and 35 lines, and 36 lines for
    // frames of 36 and 37. The 18 lines left by the request are below both, so the result shows
    // the floor itself.
    const struct {
        std::uint32_t frameLines, storeLines;
    } cases[] = {
        {2 * 16 + 2, 16 + 4}, {2 * 16 + 3, 16 + 4}, {2 * 16 + 4, 2 * 16 + 4}, {2 * 16 + 5, 2 * 16 + 4}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frameLines);
        FrameLayout f;
        f.kind = 1;
        f.scanPixels = f.outPixels = 333; // 999-byte lines
        f.sampleLines = 4;
        // The offset costs 16 sampled lines, so they are added here: for 34 frame lines, 4 * 50 =
        // 200 raw lines are armed. The assertion on scanLinesLeft confirms that 34 remain.
        f.totalLines = 4 * (c.frameLines + 16);
        // The largest offset is in the first entry here and in the last one in the test above; the
        // floor must depend on its size, not on its place.
        f.offsets[0] = 16;
        f.offsets[1] = 8;
        f.offsets[2] = 0;
        f.outLines = c.frameLines;
        ArmFrame(f);
        ASSERT_EQ(gDriver.setup.pipeline.scanLinesLeft, c.frameLines);
        ASSERT_TRUE(PlanScanBuffers(1));
        const SampleStoreState &s = gDriver.pipeline.samples;
        EXPECT_EQ(s.sampleStoreLines, c.storeLines);
        EXPECT_EQ(s.sampleRaw, s.sampleStore + std::size_t{c.storeLines} * 999);
        ReleaseScanBuffers();
    }
}

struct Refusal {
    const char *name;
    void (*change)(FrameLayout &);
};

class UnusableGeometryTest : public PipelineTest, public ::testing::WithParamInterface<Refusal> {};

// A refused plan must leave neither store behind. The output width of 9 asks for scaling, so the
// frame would need a store if its geometry were usable.
TEST_P(UnusableGeometryTest, PlanningFails) {
    FrameLayout f;
    f.outPixels = 9;
    GetParam().change(f);
    ArmFrame(f);
    EXPECT_FALSE(PlanScanBuffers(4));
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
    EXPECT_EQ(gDriver.pipeline.samples.sampleStore, nullptr);
}

// 0x1000000 bytes is one more than the 24-bit length of a read can express. The 20 pixels on 19
// bytes miss a fitting line by a single byte.
INSTANTIATE_TEST_SUITE_P(
    Geometry, UnusableGeometryTest,
    ::testing::Values(Refusal{"NoLineBytes", [](FrameLayout &f) { f.scanPixels = 0; }},
                      Refusal{"LineBeyondOneRead", [](FrameLayout &f) { f.scanLineBytes = 0x1000000; }},
                      Refusal{"PixelsBeyondTheLine",
                              [](FrameLayout &f) { f.scanPixels = 20, f.scanLineBytes = 19; }},
                      Refusal{"TaggedLineTooShort",
                              [](FrameLayout &f) {
                                  // Three two-byte tags take 6 of the 8 bytes and leave 2 for
                                  // three colours, while a single pixel already needs 9.
                                  f.kind = 1;
                                  f.colourFormat = 3;
                                  f.scanLineBytes = 8;
                              }},
                      Refusal{"MultiSampledTaggedColour",
                              [](FrameLayout &f) {
                                  // Sixteen raw lines taken in pairs make 8 sampled lines, so the
                                  // line count divides evenly and the combination of tags and
                                  // averaging is what gets refused.
                                  f.kind = 1;
                                  f.colourFormat = 3;
                                  f.sampleLines = 2;
                                  f.totalLines = 16;
                              }},
                      Refusal{"MultiSampledPackedBits",
                              [](FrameLayout &f) {
                                  // driverBinarises stays off, so the scanner would send packed
                                  // bits, and those hold no sample values to average.
                                  f.kind = 2;
                                  f.sampleLines = 2;
                                  f.totalLines = 16;
                              }}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(LineStoreTest, SampleCombinationCheck) {
    struct Row {
        std::uint32_t samples;
        bool colour;
        std::uint32_t format;
        bool biLevel;
        bool driverBinarises;
        ResultCode expect;
    };
    // A single sample passes with any format. With several samples, colour passes in format 1 but
    // not in 2 or 3, and bi-level passes only when the driver binarises. The format does not count
    // without colour, as the row with format 3 and no colour shows.
    const Row rows[] = {
        {1, true, 3, false, false, kSuccess}, {4, true, 1, false, false, kSuccess},
        {4, true, 3, false, false, -1010},    {4, false, 3, false, false, kSuccess},
        {4, false, 1, true, false, -1010},    {4, false, 1, true, true, kSuccess},
        {1, false, 1, true, false, kSuccess}, {2, true, 2, false, false, -1010},
    };
    for (const Row &r : rows)
        EXPECT_EQ(CheckSampleCombination(r.samples, r.colour, r.format, r.biLevel, r.driverBinarises),
                  r.expect)
            << r.samples << " " << r.colour << " " << r.format << " " << r.biLevel << " "
            << r.driverBinarises;
}

// Releases in two stages, first the end of one frame and then the end of the scan, and finally
// once more with nothing left to free.
TEST_F(LineStoreTest, ReleaseFreesEverythingAndEndsTheScan) {
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = 4;
    f.outPixels = 8;
    f.totalLines = 8;
    f.outLines = 16; // vertical scaling: the scaler holds its line buffers
    f.sampleLines = 2;
    f.totalLines = 16;
    ArmFrame(f);
    // The test allocates the averaging table itself and hands it to the driver state; from then on
    // the release of the scan has to free it.
    gDriver.setup.tone.sampleToneTable = AllocPagesOf<std::uint16_t>(3 * 65536);
    ASSERT_TRUE(PlanScanBuffers(4));
    ASSERT_NE(gDriver.pipeline.samples.sampleStore, nullptr);
    // Blocks must really be held at this point, otherwise the equal count after the release would
    // prove nothing.
    ASSERT_GT(LiveGlobalBlocks(), liveGlobals_);
    // Cleared so that the 1 expected below can only come from ReleaseScanBuffers.
    gDriver.setup.scan.framePending = 0;

    // The end of a frame with another to come keeps the averaging table.
    ReleaseFrameBuffers(true);
    EXPECT_NE(gDriver.setup.tone.sampleToneTable, nullptr);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    // ReleaseFrameBuffers has already cleared this, so it is set again to show that
    // ReleaseScanBuffers clears it too.
    gDriver.setup.scan.scanActive = 1;

    ReleaseScanBuffers();
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
    EXPECT_EQ(gDriver.pipeline.store.readPointer, nullptr);
    EXPECT_EQ(gDriver.pipeline.samples.sampleStore, nullptr);
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(LiveGlobalBlocks(), liveGlobals_);

    // A repeated release must change nothing: the store state is compared as a whole with this
    // copy, and the two scan flags keep the values the first release gave them.
    const DriverState before = gDriver;
    ReleaseScanBuffers();
    EXPECT_EQ(std::memcmp(&before.pipeline.store, &gDriver.pipeline.store, sizeof before.pipeline.store), 0);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
}

} // namespace
} // namespace orvand::test
