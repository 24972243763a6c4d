// Line acquisition: single reads, the multi-sample run (chunks, averaging
// through the kept table, plane alignment), end of data, mirroring, and the
// indexing and reassembly of tagged colour segments.
#include <gtest/gtest.h>

#include <utility>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_state.h"
#include "pipeline/acquire.h"
#include "pipeline/line_store.h"
#include "pipeline/scan_simulation.h"
#include "platform/memory.h"

namespace orvand::test {
namespace {

class AcquireTest : public PipelineTest {
  protected:
    // Plans the frame and points a direct-path run at `buffer`.
    void Plan(std::uint32_t request, ByteVector *buffer = nullptr, std::uint32_t blockLines = 0) {
        // A failed ASSERT leaves just this helper and the calling test goes on, so look at the
        // first reported failure. Delivery is pointed at the buffer after the planning; without a
        // buffer the helper leaves the delivery fields alone.
        ASSERT_TRUE(PlanScanBuffers(request));
        if (buffer != nullptr) {
            gDriver.pipeline.delivery.hostWrite = buffer->data();
            gDriver.pipeline.delivery.blockLines = blockLines;
        }
    }

    static std::uint16_t *Table(std::uint32_t planes,
                                std::uint32_t (*entry)(std::uint32_t plane, std::uint32_t i)) {
        // One block of 65536 entries per plane, the planes one after another, so entry i of plane
        // c is at c * 65536 + i. Every 16-bit index is covered and a lookup needs no range check.
        auto *table = AllocPagesOf<std::uint16_t>(std::size_t{planes} * 65536);
        for (std::uint32_t c = 0; c < planes; ++c)
            for (std::uint32_t i = 0; i < 65536; ++i)
                table[c * 65536 + i] = static_cast<std::uint16_t>(entry(c, i));
        return table;
    }
};

// A single pixel scanned N times and delivered once. The expected value is the delivered sample,
// one byte for 8 bits and a 16-bit word above that.
struct AverageCase {
    const char *name;
    std::int32_t bits;
    std::vector<std::uint32_t> raw; // the N samples of one pixel
    bool inverted;                  // table entry i holds 65535 - i; else identity; none when `noTable`
    bool noTable;
    std::uint32_t expect;
};

class AverageTest : public AcquireTest, public ::testing::WithParamInterface<AverageCase> {};

TEST_P(AverageTest, OnePixel) {
    const AverageCase &c = GetParam();
    const std::uint32_t count = static_cast<std::uint32_t>(c.raw.size());
    FrameLayout f;
    f.bitsPerSample = c.bits;
    f.scanPixels = f.outPixels = 1;
    // N sample lines and N lines in total make exactly one averaged line, matching outLines.
    f.sampleLines = static_cast<std::uint16_t>(count);
    f.totalLines = count;
    f.outLines = 1;
    ArmFrame(f);
    // Without this step the tone table stays as ArmFrame left it, and the case checks the bare
    // average.
    if (!c.noTable)
        gDriver.setup.tone.sampleToneTable =
            c.inverted ? Table(1, [](std::uint32_t, std::uint32_t i) { return 65535 - i; })
                       : Table(1, [](std::uint32_t, std::uint32_t i) { return i; });
    for (std::uint32_t v : c.raw) {
        // Samples wider than 8 bits travel low byte first: 1000 is sent as E8 03.
        scanner.image.push_back(static_cast<std::uint8_t>(v));
        if (c.bits > 8)
            scanner.image.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    // Two bytes are enough for either width. The EE filling makes a byte that was never written
    // stand out.
    ByteVector out(2, 0xEE);
    Plan(1, &out, 1);
    ASSERT_EQ(AcquireLines(), kSuccess);
    const std::uint32_t got = c.bits > 8 ? std::uint32_t{out[0]} | (std::uint32_t{out[1]} << 8) : out[0];
    EXPECT_EQ(got, c.expect);
    // The N samples of the line arrive in one read, so three 16-bit samples ask for 6 bytes once.
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{count * (c.bits > 8 ? 2u : 1u)}));
}

// Byte samples index the table with the average scaled by 256, which keeps the fraction: the
// inverted case looks up 2816, finds 62719 and delivers its high byte, 244. Word samples use the
// truncated average itself: 304 / 3 = 101, and 2003 / 2 = 1001. Without a table 401 / 2 is cut to
// 200.
INSTANTIATE_TEST_SUITE_P(Samples, AverageTest,
                         ::testing::Values(
                             // sum 44: index 44 * 256 / 4 = 11 * 256; the entry's high byte.
                             AverageCase{"Byte4Identity", 8, {10, 11, 11, 12}, false, false, 11},
                             AverageCase{
                                 "Byte4Inverted", 8, {10, 11, 11, 12}, true, false, (65535 - 11 * 256) >> 8},
                             // sum 31 over 3: index 31 * 256 / 3 = 2645, high byte 10.
                             AverageCase{"Byte3Truncates", 8, {10, 10, 11}, false, false, 10},
                             AverageCase{"Word3Identity", 16, {100, 101, 103}, false, false, 101},
                             AverageCase{"Word2Inverted", 14, {1000, 1003}, true, false, 65535 - 1001},
                             AverageCase{"NoTableKeepsTheAverage", 8, {200, 201}, false, true, 200}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(AcquireTest, ColourPlanesAreRealignedAcrossRefills) {
    // Averaged line k carries k in every sample; offsets 0, 8, 16. The small store
    // (20 lines) forces refills that move the ready lines to the front.
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = 2;
    f.sampleLines = 2;
    f.totalLines = 60; // 30 averaged lines, 14 aligned ones
    f.offsets[0] = 0;
    f.offsets[1] = 8;
    f.offsets[2] = 16;
    f.outLines = 14;
    ArmFrame(f);
    gDriver.setup.tone.sampleToneTable = Table(3, [](std::uint32_t, std::uint32_t i) { return i; });
    // One averaged line is two sample lines of 2 pixels with 3 bytes each, 12 bytes that share the
    // value k.
    for (std::uint32_t k = 0; k < 30; ++k)
        scanner.image.insert(scanner.image.end(), 2 * 6, static_cast<std::uint8_t>(k));

    ByteVector out(6);
    Plan(1, &out, 1);
    // The refills depend on this size. A store that held all 30 averaged lines would pass the loop
    // below without ever moving a line.
    ASSERT_EQ(gDriver.pipeline.samples.sampleStoreLines, 20u);
    for (std::uint32_t j = 0; j < 14; ++j) {
        SCOPED_TRACE(j);
        ASSERT_EQ(AcquireLines(), kSuccess);
        // Output line j takes red from averaged line j, green from j + 8 and blue from j + 16, so
        // the three values show directly which lines were combined.
        const auto r = static_cast<std::uint8_t>(j), g = static_cast<std::uint8_t>(j + 8),
                   b = static_cast<std::uint8_t>(j + 16);
        EXPECT_EQ(out, (ByteVector{r, g, b, r, g, b}));
        // Blue lies 16 lines on, hence 16 + 1 = 17 lines for the first output, but a whole store
        // is filled at once: 20 * 12 = 240 bytes.
        if (j == 0) { // the first line needs 17 averaged lines; the store reads 20 groups
            EXPECT_EQ(scanner.sent, std::size_t{20} * 2 * 6);
        }
    }
    EXPECT_EQ(scanner.sent, scanner.image.size());
    EXPECT_EQ(gDriver.setup.pipeline.scanLinesLeft, 0u);
}

// The expected reads are given in lines; the test turns them into bytes.
struct ChunkCase {
    std::uint32_t lineBytes;
    std::vector<std::uint32_t> linesPerRead;
};

class SampleChunkTest : public AcquireTest, public ::testing::WithParamInterface<ChunkCase> {};

// The limit is 131072 bytes. Four lines of 32768 fill it exactly, four of 32769 would pass it by
// 4, so three are read. A line of 200000 is longer than the limit by itself and is still read
// whole, one at a time.
TEST_P(SampleChunkTest, ReadsWholeLinesOfAtMost128KB) {
    const ChunkCase &c = GetParam();
    FrameLayout f;
    f.scanPixels = f.outPixels = c.lineBytes;
    // Two sample lines make one output line. With three lines to a read such a pair is split
    // between two reads, so the averaging has to carry on across the boundary.
    f.sampleLines = 2;
    f.totalLines = 20;
    f.outLines = 10;
    ArmFrame(f);
    scanner.image = ByteVector(std::size_t{20} * c.lineBytes, 7);
    ByteVector out(std::size_t{10} * c.lineBytes);
    Plan(10, &out, 10);
    ASSERT_EQ(AcquireLines(), kSuccess);
    std::vector<std::uint32_t> expect;
    for (std::uint32_t lines : c.linesPerRead)
        expect.push_back(lines * c.lineBytes);
    EXPECT_EQ(scanner.imageReads, expect);
    // Equal samples average to themselves, so a line that was skipped or mixed with foreign bytes
    // would show as something other than 7.
    EXPECT_EQ(out, ByteVector(out.size(), 7));
}

INSTANTIATE_TEST_SUITE_P(LineSizes, SampleChunkTest,
                         ::testing::Values(ChunkCase{32768, {4, 4, 4, 4, 4}},
                                           ChunkCase{32769, {3, 3, 3, 3, 3, 3, 2}},
                                           ChunkCase{200000, std::vector<std::uint32_t>(20, 1)}));

// The sense data names the bytes the ended read delivered (bytes 8..11); only
// whole lines of them count, so a line the data ends in is dropped.
class EndOfDataTest : public AcquireTest,
                      public ::testing::WithParamInterface<std::pair<std::size_t, std::uint32_t>> {};

TEST_P(EndOfDataTest, KeepsTheWholeLinesTheSenseDataAccountsFor) {
    FrameLayout f;
    f.scanPixels = 100;
    // One pixel wider than the scanned line. No host buffer is given either, and the result is
    // counted in the line store.
    f.outPixels = 101;
    f.totalLines = f.outLines = 20;
    ArmFrame(f);
    scanner.image = ByteVector(2000, 1);
    scanner.endOfDataAt = GetParam().first;
    Plan(10);
    ASSERT_EQ(AcquireLines(), kSuccess);
    const std::uint32_t lines = GetParam().second;
    EXPECT_EQ(gDriver.pipeline.store.linesAvailable, lines);
    // The end of data cancels the lines still outstanding: 20 were planned, at most 3 arrived, and
    // none may be asked for afterwards.
    EXPECT_EQ(gDriver.setup.pipeline.scanLinesLeft, 0u);
    EXPECT_EQ(gDriver.setup.scan.endOfData, 1);
    // A call after the end succeeds without sending a command, and leaves the lines already in the
    // store as they are.
    const std::size_t commands = transport().CommandCount();
    ASSERT_EQ(AcquireLines(), kSuccess);
    EXPECT_EQ(transport().CommandCount(), commands);
    EXPECT_EQ(gDriver.pipeline.store.linesAvailable, lines);
}

// Bytes delivered -> whole lines of 100 bytes: three lines, two and a half,
// one byte short of three.
INSTANTIATE_TEST_SUITE_P(Ends, EndOfDataTest,
                         ::testing::Values(std::make_pair(std::size_t{300}, 3u),
                                           std::make_pair(std::size_t{250}, 2u),
                                           std::make_pair(std::size_t{299}, 2u)));

TEST_F(AcquireTest, FailedReadReturnsItsCode) {
    FrameLayout f;
    f.outPixels = 9;
    ArmFrame(f);
    scanner.readFailures[0] = {0x60, 0x00};
    Plan(4);
    // The code for the sense pair comes back unchanged, and endOfData stays 0, so a failed read
    // can't be taken for the normal end of a page.
    EXPECT_EQ(AcquireLines(), -204);
    EXPECT_EQ(gDriver.setup.scan.endOfData, 0);
}

// Line and expected result are hex texts, each one whole line as it is transferred.
struct MirrorCase {
    const char *name;
    std::uint32_t kind;
    bool driverBinarises;
    bool mirrored;
    std::uint32_t pixels;
    const char *line;
    const char *expect;
};

class MirrorRunTest : public AcquireTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorRunTest, EachRunOnce) {
    const MirrorCase &c = GetParam();
    FrameLayout f;
    f.kind = c.kind;
    f.driverBinarises = c.driverBinarises;
    f.mirrored = c.mirrored;
    f.scanPixels = f.outPixels = c.pixels;
    f.totalLines = 2;
    f.outLines = 2;
    ArmFrame(f);
    const ByteVector line = Bytes(c.line);
    // The same line is queued twice, so both runs must give the same result. Mirroring a line a
    // second time would turn it back to its original order.
    scanner.image = line;
    scanner.image.insert(scanner.image.end(), line.begin(), line.end());
    const std::size_t bytes = line.size();
    // Cleared before planning, so that lineStore is null below unless this plan set it.
    gDriver.pipeline.store = LineStoreState{};
    ByteVector out(2 * bytes);
    Plan(1, &out, 1);
    // Where the line lands depends on the plan: in the line store if there is one, otherwise
    // straight in the host buffer.
    std::uint8_t *target = gDriver.pipeline.store.lineStore ? gDriver.pipeline.store.lineStore : out.data();
    // Limits a run to one line, so the two queued lines need two calls.
    gDriver.pipeline.store.storeLines = 1;
    ASSERT_EQ(AcquireLines(), kSuccess);
    EXPECT_EQ(ByteVector(target, target + bytes), Bytes(c.expect));
    // Nothing in this test delivers lines, so the host pointer is moved on by hand. A plan with a
    // line store starts again at its front, and target stays put.
    gDriver.pipeline.delivery.hostWrite = out.data() + bytes;
    if (gDriver.pipeline.store.lineStore == nullptr)
        target = out.data() + bytes;
    ASSERT_EQ(AcquireLines(), kSuccess);
    EXPECT_EQ(ByteVector(target, target + bytes), Bytes(c.expect)) << "the next run is mirrored once too";
}

// What is reversed depends on the kind. Packed bits reverse within the byte too, so 01 becomes 80.
// Colour swaps whole pixels and keeps red, green and blue in order inside each: 01 02 03 04 05 06
// becomes 04 05 06 01 02 03.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MirrorRunTest,
    ::testing::Values(MirrorCase{"NotMirrored", 3, false, false, 3, "01 02 03", "01 02 03"},
                      MirrorCase{"Grey", 3, false, true, 3, "01 02 03", "03 02 01"},
                      // The driver's binariser gets 8-bit grey: bytes reverse, bits stay.
                      MirrorCase{"DriverBinarisedGrey", 2, true, true, 3, "01 02 03", "03 02 01"},
                      MirrorCase{"PackedBits", 2, false, true, 8, "01", "80"},
                      MirrorCase{"Colour", 1, false, true, 2, "01 02 03 04 05 06", "04 05 06 01 02 03"}),
    [](const auto &param) { return std::string(param.param.name); });

// Tagged colour: segments of 2 header bytes and 2 one-byte samples, 12-byte lines.
class TaggedTest : public AcquireTest {
  protected:
    void SetUp() override {
        AcquireTest::SetUp();
        FrameLayout f;
        f.kind = 1;
        f.colourFormat = 3;
        f.scanPixels = f.outPixels = 2;
        f.totalLines = f.outLines = 4;
        ArmFrame(f);
        // The plan comes first and storeLines is lowered after it. The tests change that field
        // again when they need room for more lines.
        Plan(2);
        gDriver.pipeline.store.storeLines = 2; // runs of two transferred lines
    }
    // The two samples are value and value + 1, so the pixels of a segment can be told apart after
    // reassembly.
    static ByteVector Segment(char tag, std::uint8_t value) {
        return ByteVector{static_cast<std::uint8_t>(tag), 0x00, value, static_cast<std::uint8_t>(value + 1)};
    }
    // Appends to what is already queued, so a test can add the next transfer between two calls.
    void Queue(std::initializer_list<ByteVector> segments) {
        for (const ByteVector &s : segments)
            scanner.image.insert(scanner.image.end(), s.begin(), s.end());
    }
    ByteVector StoreBytes(std::size_t from, std::size_t count) const {
        const std::uint8_t *p = gDriver.pipeline.store.lineStore + from;
        return ByteVector(p, p + count);
    }
};

TEST_F(TaggedTest, LeftoverSegmentsMoveToTheFrontAndTheNextReadFollowsThem) {
    Queue({Segment('R', 10), Segment('R', 20), Segment('G', 50), Segment('R', 30), Segment('G', 60),
           Segment('B', 90)});
    ASSERT_EQ(AcquireLines(), kSuccess);
    const LineStoreState &store = gDriver.pipeline.store;
    // The counts come from the tags: reds in slots 0, 1 and 3, greens in 2 and 4, blue in 5. A
    // line needs one of each, so the smallest count, 1, is the number of lines available.
    EXPECT_EQ(store.redCount, 3);
    EXPECT_EQ(store.greenCount, 2);
    EXPECT_EQ(store.blueCount, 1);
    EXPECT_EQ(store.linesAvailable, 1u);
    // An index points past the 2 header bytes to the first sample. The third red is in slot 3, so
    // its index is 3 * 4 + 2 = 14.
    EXPECT_EQ(store.redIndex[0], 2u);
    EXPECT_EQ(store.redIndex[2], 14u);

    NextColourLine();
    // The first red (10), green (50) and blue (90) are woven together pixel by pixel: 0A 32 5A,
    // then each value plus one.
    EXPECT_EQ(ByteVector(store.colourLine, store.colourLine + 6), Bytes("0A 32 5A 0B 33 5B"));
    // The call that used up the last complete line also moved the leftovers. Two reds and a green
    // are 3 * 4 = 12 bytes, exactly one line.
    EXPECT_EQ(store.keptLines, 1u);
    EXPECT_EQ(StoreBytes(0, 12), Bytes("52 00 14 15 52 00 1E 1F 47 00 3C 3D"));

    // Together with the kept reds 20 and 30 and green 60 this gives three segments of each colour,
    // hence three lines from a read of two.
    Queue({Segment('B', 100), Segment('R', 40), Segment('G', 70), Segment('B', 110), Segment('G', 80),
           Segment('B', 120)});
    gDriver.pipeline.store.storeLines = 3; // room for the kept line and two more
    ASSERT_EQ(AcquireLines(), kSuccess);
    EXPECT_EQ(scanner.imageTargets.back(), store.lineStore + 12) << "after the kept line";
    EXPECT_EQ(scanner.imageReads.back(), 24u);
    EXPECT_EQ(store.linesAvailable, 3u);
    const char *expect[] = {"14 3C 64 15 3D 65", "1E 46 6E 1F 47 6F", "28 50 78 29 51 79"};
    for (const char *line : expect) {
        NextColourLine();
        EXPECT_EQ(ByteVector(store.colourLine, store.colourLine + 6), Bytes(line));
    }
    EXPECT_EQ(store.linesAvailable, 0u);
    // Every segment has been used, so the next read may start at the front of the store again.
    EXPECT_EQ(store.keptLines, 0u);
}

TEST_F(TaggedTest, CarryOverNeverOverwritesASegmentNotYetCopied) {
    // After line 0 the leftovers are green 1 (slot 1), red 1 (slot 4), red 2 (slot 5):
    // copying the reds first to slots 0 and 1 would destroy green 1.
    Queue({Segment('G', 50), Segment('G', 60), Segment('R', 10), Segment('B', 90), Segment('R', 20),
           Segment('R', 30)});
    ASSERT_EQ(AcquireLines(), kSuccess);
    NextColourLine();
    EXPECT_EQ(ByteVector(gDriver.pipeline.store.colourLine, gDriver.pipeline.store.colourLine + 6),
              Bytes("0A 32 5A 0B 33 5B"));
    // The reds come first even though the green arrived before them. The result is the same as in
    // the test above, where the segments arrived in another order.
    EXPECT_EQ(StoreBytes(0, 12), Bytes("52 00 14 15 52 00 1E 1F 47 00 3C 3D"));
}

TEST_F(TaggedTest, UnknownTagEndsTheWalk) {
    // The walk stops at the zero tag in slot 4. The green behind it is not counted, which leaves
    // two reds, one green, one blue and so one complete line.
    Queue({Segment('R', 10), Segment('G', 50), Segment('B', 90), Segment('R', 20), Segment('\0', 0),
           Segment('G', 60)});
    ASSERT_EQ(AcquireLines(), kSuccess);
    EXPECT_EQ(gDriver.pipeline.store.redCount, 2);
    EXPECT_EQ(gDriver.pipeline.store.greenCount, 1);
    EXPECT_EQ(gDriver.pipeline.store.linesAvailable, 1u);
}

TEST_F(TaggedTest, NoCompleteLineKeepsEverySegmentForTheNextRead) {
    Queue({Segment('R', 10), Segment('R', 20), Segment('G', 50), Segment('R', 30), Segment('G', 60),
           Segment('R', 40)});
    // There is room for four lines, but scanLinesLeft holds this read to two, leaving the other
    // half of the store for the second read.
    gDriver.pipeline.store.storeLines = 4;
    gDriver.setup.pipeline.scanLinesLeft = 2;
    ASSERT_EQ(AcquireLines(), kSuccess);
    // Without a blue no line is complete, yet the call succeeds; the six segments stay where they
    // are, as two lines' worth of bytes.
    EXPECT_EQ(gDriver.pipeline.store.linesAvailable, 0u);
    gDriver.setup.pipeline.scanLinesLeft = 2;
    Queue({Segment('B', 90), Segment('B', 100), Segment('G', 70), Segment('B', 110), Segment('R', 50),
           Segment('B', 120)});
    ASSERT_EQ(AcquireLines(), kSuccess);
    // The second read goes behind the 24 bytes kept from the first, so no waiting segment is
    // overwritten.
    EXPECT_EQ(scanner.imageTargets.back(), gDriver.pipeline.store.lineStore + 2 * 12);
    // Over both reads there are five reds, three greens and four blues, and the greens set the
    // limit.
    EXPECT_EQ(gDriver.pipeline.store.linesAvailable, 3u);
    NextColourLine();
    // The line joins red 10 and green 50 from the first read with blue 90 from the second.
    EXPECT_EQ(ByteVector(gDriver.pipeline.store.colourLine, gDriver.pipeline.store.colourLine + 6),
              Bytes("0A 32 5A 0B 33 5B"));
}

} // namespace
} // namespace orvand::test
