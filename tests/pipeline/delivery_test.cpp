// Whole scans through vScannerGetImage against the scripted scanner: the direct
// and store paths, scaling, tagged colour, mirroring, multi-sampling, the
// driver's binariser, end of data, film frame lists and their re-arming.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "command/commands.h"
#include "driver_state.h"
#include "orvand/orvand.h"
#include "pipeline/scan_simulation.h"
#include "pipeline/start_then_deliver.h"
#include "setup/settings.h"
#include "setup/start_fixture.h"

namespace orvand::test {
namespace {

constexpr std::uint32_t kRefused = 0xFFFFFC15u;   // -1003 sign-extended
constexpr std::uint32_t kNoMemory = 0xFFFFFC11u;  // -1007 sign-extended
constexpr std::uint32_t kEndOfList = 0xFFFFFFFFu; // linesDelivered of an exhausted list

// Lines of `bytes` bytes whose byte i of line k is k * 16 + i (mod 256).
ByteVector Lines(std::uint32_t lines, std::uint32_t bytes, std::uint32_t seed = 0) {
    ByteVector out(std::size_t{lines} * bytes);
    for (std::uint32_t k = 0; k < lines; ++k)
        for (std::uint32_t i = 0; i < bytes; ++i)
            out[std::size_t{k} * bytes + i] = static_cast<std::uint8_t>(seed + k * 16 + i);
    return out;
}

ByteVector Slice(const ByteVector &v, std::size_t line, std::size_t lineBytes, std::size_t count = 1) {
    return ByteVector(v.begin() + line * lineBytes, v.begin() + (line + count) * lineBytes);
}

class DeliveryTest : public PipelineTest {};

TEST_F(DeliveryTest, DirectPathReadsEachBlockStraightIntoTheHostBuffer) {
    FrameLayout f;
    f.totalLines = f.outLines = 10;
    ArmFrame(f);
    scanner.image = Lines(10, 8);

    ImageCall call;
    ByteVector buffer(4 * 8);
    const std::uint32_t expectRemaining[] = {6, 2, 0};
    const std::uint32_t expectDelivered[] = {4, 4, 2};
    ByteVector got;
    for (int i = 0; i < 3; ++i) {
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        EXPECT_EQ(call.Call(buffer.data(), 4), 1);
        EXPECT_EQ(+call.block.result, 1u);
        EXPECT_EQ(+call.block.linesDelivered, expectDelivered[i]);
        EXPECT_EQ(+call.block.linesRemaining, expectRemaining[i]);
        EXPECT_EQ(scanner.imageTargets.back(), buffer.data()) << "read lands in the host's buffer";
        got.insert(got.end(), buffer.begin(), buffer.begin() + expectDelivered[i] * 8);
    }
    EXPECT_EQ(got, scanner.image);
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{32, 32, 16}));
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
    // A single scan ends with its last block.
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(call.Call(buffer.data(), 4), static_cast<int>(rc::NO_SCAN_IN_PROGRESS));
    EXPECT_EQ(+call.block.result, kRefused);
    EXPECT_EQ(LiveGlobalBlocks(), liveGlobals_);
}

TEST_F(DeliveryTest, ZeroLineRequestOnTheDirectPathSendsNothing) {
    FrameLayout f;
    ArmFrame(f);
    scanner.image = Lines(8, 8);
    ImageCall call;
    ByteVector buffer(8 * 8);
    call.Call(buffer.data(), 0);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 0u);
    EXPECT_EQ(+call.block.linesRemaining, 8u);
    EXPECT_EQ(transport().CommandCount(), 0u) << "a read of length 0 would cancel the scan";
    call.Call(buffer.data(), 8);
    EXPECT_EQ(+call.block.linesDelivered, 8u);
    EXPECT_EQ(buffer, scanner.image);
}

TEST_F(DeliveryTest, DirectBlockBeyondOneTransferLengthIsReadInWholeLines) {
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = 43690; // 131070-byte lines: 128 fit one 24-bit length
    f.totalLines = f.outLines = 130;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(130, 131070);
    ImageCall call;
    ByteVector buffer(std::size_t{130} * 131070);
    call.Call(buffer.data(), 130);
    EXPECT_EQ(+call.block.linesDelivered, 130u);
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{128 * 131070, 2 * 131070}));
    EXPECT_EQ(buffer, scanner.image);
}

TEST_F(DeliveryTest, VerticalReductionKeepsEvenlySpreadLinesWhateverTheBlockSize) {
    for (std::uint32_t block : {1u, 3u, 4u}) {
        SCOPED_TRACE(block);
        gDriver = DriverState{};
        scanner = SimulatedScanner{};
        scanner.Attach();
        FrameLayout f;
        f.scanPixels = f.outPixels = 4;
        f.totalLines = 6;
        f.outLines = 4;
        f.method = 0; // drops the first of every spread of lines: keeps 1, 2, 4, 5
        ArmFrame(f);
        scanner.image = Lines(6, 4);
        ByteVector expect;
        for (int k : {1, 2, 4, 5}) {
            const ByteVector line = Slice(scanner.image, k, 4);
            expect.insert(expect.end(), line.begin(), line.end());
        }
        EXPECT_EQ(DeliverFrame(block, 4), expect);
        EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
        ReleaseScaler();
    }
}

TEST_F(DeliveryTest, ColourEnlargementFedOneLineAtATime) {
    // Two colour lines of 10 and 20 become four: line 0 twice, the midpoint, line 1.
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = 2;
    f.totalLines = 2;
    f.outLines = 4;
    f.method = 1;
    ArmFrame(f);
    scanner.image = ByteVector(6, 10);
    scanner.image.insert(scanner.image.end(), 6, 20);
    ByteVector expect;
    for (int v : {10, 10, 15, 20})
        expect.insert(expect.end(), 6, static_cast<std::uint8_t>(v));
    EXPECT_EQ(DeliverFrame(1, 6), expect);
}

TEST_F(DeliveryTest, HorizontalEnlargementThroughTheStore) {
    FrameLayout f;
    f.scanPixels = 2;
    f.outPixels = 4;
    f.totalLines = f.outLines = 2;
    f.method = 1;
    ArmFrame(f);
    scanner.image = Bytes("0A 14 0A 14");
    EXPECT_EQ(DeliverFrame(2, 4), Bytes("05 0A 0F 14 05 0A 0F 14"));
    EXPECT_EQ(scanner.imageReads.size(), 1u);
}

// Tagged line-sequential colour: red runs `skew` lines ahead of green and green
// ahead of blue; within a transferred line the segments come in a shifting order.
struct TaggedCase {
    bool mirrored;
    std::uint32_t block;
};

class TaggedColourTest : public PipelineTest, public ::testing::WithParamInterface<TaggedCase> {};

TEST_P(TaggedColourTest, SegmentsAreReassembledAcrossReadsAndCarryOvers) {
    constexpr std::uint32_t kLines = 12, kPixels = 4, kSkew = 2;
    constexpr std::uint32_t kSegment = 2 + kPixels;
    FrameLayout f;
    f.kind = 1;
    f.colourFormat = 3;
    f.scanPixels = f.outPixels = kPixels;
    f.totalLines = f.outLines = kLines;
    f.lineSpacing = kSkew;
    f.mirrored = GetParam().mirrored;
    f.method = 0;
    ArmFrame(f);

    auto sample = [](std::uint8_t tag, std::uint32_t line, std::uint32_t x) {
        return static_cast<std::uint8_t>((tag == 'R' ? 0 : tag == 'G' ? 80 : 160) + line * 4 + x);
    };
    std::vector<ByteVector> segments;
    for (std::uint32_t t = 0; t < kLines + 2 * kSkew; ++t) {
        std::vector<ByteVector> step;
        const std::uint8_t tags[3] = {'R', 'G', 'B'};
        for (std::uint32_t c = 0; c < 3; ++c) {
            if (t < c * kSkew || t - c * kSkew >= kLines)
                continue;
            ByteVector s{tags[c], 0x00};
            for (std::uint32_t x = 0; x < kPixels; ++x)
                s.push_back(sample(tags[c], t - c * kSkew, f.mirrored ? kPixels - 1 - x : x));
            step.push_back(s);
        }
        std::rotate(step.begin(), step.begin() + (t % step.size()), step.end());
        segments.insert(segments.end(), step.begin(), step.end());
    }
    for (const ByteVector &s : segments)
        scanner.image.insert(scanner.image.end(), s.begin(), s.end());
    ASSERT_EQ(scanner.image.size(), std::size_t{kLines} * 3 * kSegment);

    ByteVector expect;
    for (std::uint32_t k = 0; k < kLines; ++k)
        for (std::uint32_t x = 0; x < kPixels; ++x)
            for (std::uint8_t tag : {'R', 'G', 'B'})
                expect.push_back(sample(tag, k, x));
    EXPECT_EQ(DeliverFrame(GetParam().block, kPixels * 3), expect);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(scanner.sent, scanner.image.size());
}

INSTANTIATE_TEST_SUITE_P(BlocksAndMirroring, TaggedColourTest,
                         ::testing::Values(TaggedCase{false, 5}, TaggedCase{false, 1}, TaggedCase{false, 12},
                                           TaggedCase{true, 5}));

TEST_F(DeliveryTest, MirroredGreyLinesArriveLeftToRight) {
    FrameLayout f;
    f.scanPixels = f.outPixels = 4;
    f.totalLines = f.outLines = 2;
    f.mirrored = true;
    ArmFrame(f);
    scanner.image = Bytes("01 02 03 04 05 06 07 08");
    EXPECT_EQ(DeliverFrame(2, 4), Bytes("04 03 02 01 08 07 06 05"));
}

// Lines the scanner packs and sends right to left, in 13 bytes: each comes
// back with pixel p the scanner's pixel (width - 1 - p). 104 pixels fill the
// bytes: every byte changes place and bit order. 100 pixels end in scanner
// order in four padding bits, which stay at the end, as zeros; mirrored byte
// by byte, every pixel would be its neighbour four places away.
struct PackedMirrorCase {
    const char *name;
    std::uint32_t pixels;
    const char *delivered;
};

class PackedMirrorTest : public DeliveryTest, public ::testing::WithParamInterface<PackedMirrorCase> {};

TEST_P(PackedMirrorTest, LinesComeLeftToRight) {
    FrameLayout f;
    f.kind = 2;
    f.scanPixels = 13; // a packed line's pixel count is taken from its bytes
    f.scanLineBytes = 13;
    f.linePixels = GetParam().pixels;
    f.outPixels = GetParam().pixels;
    f.totalLines = f.outLines = 2;
    f.mirrored = true;
    ArmFrame(f);
    scanner.image = Bytes("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D "
                          "80 00 00 00 00 00 00 00 00 00 00 00 F0");
    EXPECT_EQ(DeliverFrame(2, 13), Bytes(GetParam().delivered));
}

INSTANTIATE_TEST_SUITE_P(Widths, PackedMirrorTest,
                         ::testing::Values(PackedMirrorCase{"Whole", 104,
                                                            "B0 30 D0 50 90 10 E0 60 A0 20 C0 40 80 "
                                                            "0F 00 00 00 00 00 00 00 00 00 00 00 01"},
                                           PackedMirrorCase{"Padded", 100,
                                                            "03 0D 05 09 01 0E 06 0A 02 0C 04 08 00 "
                                                            "F0 00 00 00 00 00 00 00 00 00 00 00 10"}),
                         [](const auto &param) { return std::string(param.param.name); });

TEST_F(DeliveryTest, MultiSampledColourIsAveragedMappedAndRealigned) {
    // Two raw lines per line; planes offset by 0, 1 and 2 averaged lines. The kept
    // table adds the plane number to the level so the plane of each lookup shows.
    // Seven pixels: 21 samples, summed sixteen side by side and five one by one.
    constexpr std::uint32_t kPixels = 7, kSampled = 8, kCount = 2;
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = kPixels;
    f.sampleLines = kCount;
    f.totalLines = kSampled * kCount;
    f.offsets[0] = 0;
    f.offsets[1] = 1;
    f.offsets[2] = 2;
    f.outLines = kSampled - 2;
    f.method = 0;
    ArmFrame(f);
    auto *table = AllocPagesOf<std::uint16_t>(3 * 65536);
    for (std::uint32_t c = 0; c < 3; ++c)
        for (std::uint32_t i = 0; i < 65536; ++i)
            table[c * 65536 + i] = static_cast<std::uint16_t>(std::min(i + c * 256, 65535u));
    gDriver.setup.tone.sampleToneTable = table;

    // Raw line i of group k: sample (x, c) = 20k + 5x + 3c + 2i; the group averages to 20k + 5x + 3c + 1.
    for (std::uint32_t k = 0; k < kSampled; ++k)
        for (std::uint32_t i = 0; i < kCount; ++i)
            for (std::uint32_t x = 0; x < kPixels; ++x)
                for (std::uint32_t c = 0; c < 3; ++c)
                    scanner.image.push_back(static_cast<std::uint8_t>(20 * k + 5 * x + 3 * c + 2 * i));
    ByteVector expect;
    for (std::uint32_t j = 0; j < kSampled - 2; ++j)
        for (std::uint32_t x = 0; x < kPixels; ++x)
            for (std::uint32_t c = 0; c < 3; ++c)
                expect.push_back(static_cast<std::uint8_t>(20 * (j + c) + 5 * x + 3 * c + 1 + c));
    EXPECT_EQ(DeliverFrame(4, kPixels * 3), expect);
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr) << "the end of a single scan releases the table";
}

TEST_F(DeliveryTest, DriverBinarisesAfterVerticalReduction) {
    // Ten-pixel grey lines, six of them reduced to four (lines 1, 2, 4, 5 kept),
    // thresholded to two bytes each. Lines that are dropped write nothing.
    FrameLayout f;
    f.kind = 2;
    f.driverBinarises = true;
    f.scanPixels = f.outPixels = 10;
    f.totalLines = 6;
    f.outLines = 4;
    f.method = 0;
    ArmFrame(f);
    for (std::uint32_t k = 0; k < 6; ++k)
        for (std::uint32_t x = 0; x < 10; ++x)
            scanner.image.push_back((x + k) % 3 == 0 ? 0x10 : 0xF0);
    auto packed = [](std::uint32_t k) {
        std::uint32_t bits = 0;
        for (std::uint32_t x = 0; x < 10; ++x)
            bits |= ((x + k) % 3 == 0 ? 1u : 0u) << (15 - x);
        return ByteVector{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    };
    ImageCall call;
    ByteVector buffer(6 * 2, 0xEE);
    call.Call(buffer.data(), 6);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    ByteVector expect;
    for (std::uint32_t k : {1u, 2u, 4u, 5u}) {
        const ByteVector b = packed(k);
        expect.insert(expect.end(), b.begin(), b.end());
    }
    expect.insert(expect.end(), 4, 0xEE);
    EXPECT_EQ(buffer, expect);
}

TEST_F(DeliveryTest, ScannerPackedBiLevelThroughTheStoreStaysPacked) {
    // More scanner lines than output lines: whole packed lines are kept or dropped.
    FrameLayout f;
    f.kind = 2;
    f.scanPixels = f.outPixels = 16;
    f.totalLines = 6;
    f.outLines = 4;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(6, 2);
    ASSERT_EQ(gDriver.setup.pipeline.outLineBytes, 2u);
    ByteVector expect;
    for (int k : {1, 2, 4, 5}) {
        const ByteVector line = Slice(scanner.image, k, 2);
        expect.insert(expect.end(), line.begin(), line.end());
    }
    EXPECT_EQ(DeliverFrame(3, 2), expect);
}

// After the scanner's end of data no call claims a line it did not write: the
// lines in the store go out, and the block that takes the last of them ends
// the frame (linesRemaining 0, shorter than announced).
TEST_F(DeliveryTest, EndOfDataMidFrameDeliversWhatArrivedThenEndsTheFrame) {
    FrameLayout f;
    f.scanPixels = 4;
    f.outPixels = 8; // scaled: through the store
    f.totalLines = f.outLines = 10;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(10, 4);
    scanner.endOfDataAt = 6 * 4;

    ImageCall call;
    ByteVector buffer(4 * 8, 0xEE);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    EXPECT_EQ(+call.block.linesRemaining, 6u);
    EXPECT_EQ(gDriver.setup.scan.endOfData, 1);
    // The two lines still in the store go out, and nothing is claimed beyond them.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 2u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    EXPECT_EQ(ByteVector(buffer.begin() + 2 * 8, buffer.end()), ByteVector(2 * 8, 0xEE));
    const std::size_t reads = scanner.imageReads.size();
    EXPECT_EQ(gDriver.setup.scan.endOfData, 0);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0) << "a single scan ends with its short frame";
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);

    std::fill(buffer.begin(), buffer.end(), 0xEE);
    call.block.linesRemaining = 10;
    EXPECT_EQ(call.Call(buffer.data(), 25), static_cast<int>(rc::NO_SCAN_IN_PROGRESS));
    EXPECT_EQ(+call.block.result, kRefused);
    EXPECT_EQ(buffer, ByteVector(4 * 8, 0xEE));
    EXPECT_EQ(scanner.imageReads.size(), reads);
}

// End of data while the scaler still holds a line it would interpolate from
// (twice as many output lines as scanner lines): no further line can come, so
// the block the source ran dry in ends the frame; no call answers no lines
// with lines still to come.
TEST_F(DeliveryTest, EndOfDataWhileTheScalerHoldsALineEndsTheFrame) {
    for (const std::uint16_t method : {std::uint16_t{0}, std::uint16_t{1}}) {
        SCOPED_TRACE("scaler method " + std::to_string(method));
        TearDown();
        SetUp();
        FrameLayout f;
        f.scanPixels = 4;
        f.outPixels = 8;
        f.totalLines = 10;
        f.outLines = 20;
        f.method = method;
        ArmFrame(f);
        scanner.image = Lines(10, 4);
        scanner.endOfDataAt = 6 * 4;

        ImageCall call;
        ByteVector buffer(8 * 8, 0xEE);
        std::uint32_t got = 0;
        bool ended = false;
        for (int i = 0; i < 6 && !ended; ++i) {
            call.Call(buffer.data(), 8);
            ASSERT_EQ(+call.block.result, 1u);
            got += call.block.linesDelivered;
            ended = call.block.linesRemaining == 0;
            EXPECT_TRUE(call.block.linesDelivered == 8u || ended)
                << "call " << i << ": " << call.block.linesDelivered << " lines, "
                << call.block.linesRemaining << " to come";
        }
        EXPECT_TRUE(ended);
        EXPECT_LT(got, 20u);
        EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    }
}

// The scanner's last lines exactly fill a block, and nothing is held after
// them (packed lines, one scanner line more than output lines, the first
// dropped): that block already ends the frame (linesRemaining 0), not a later
// call.
TEST_F(DeliveryTest, EndOfDataWhoseLastLinesFillABlockEndsTheFrameWithIt) {
    FrameLayout f;
    f.kind = 2;
    f.scanPixels = f.outPixels = 16;
    f.totalLines = 11;
    f.outLines = 10;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(11, 2);
    scanner.endOfDataAt = 9 * 2;

    ImageCall call;
    ByteVector buffer(4 * 2, 0xEE);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    EXPECT_EQ(+call.block.linesRemaining, 6u);
    EXPECT_EQ(buffer, Slice(scanner.image, 1, 2, 4));
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    EXPECT_EQ(buffer, Slice(scanner.image, 5, 2, 4));
    EXPECT_EQ(+call.block.linesRemaining, 0u) << "the block with the scanner's last line ends the frame";
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
}

// The end of data is found only by the call after the block that took the
// last line: that call answers no lines and none remaining, and ends the frame.
TEST_F(DeliveryTest, EndOfDataFoundAfterAFullBlockAnswersNoLinesAndEndsTheFrame) {
    FrameLayout f;
    f.totalLines = f.outLines = 10;
    ArmFrame(f);
    scanner.image = Lines(10, 8);
    scanner.endOfDataAt = 4 * 8;

    ImageCall call;
    ByteVector buffer(4 * 8, 0xEE);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    EXPECT_EQ(+call.block.linesRemaining, 6u);
    EXPECT_EQ(buffer, Slice(scanner.image, 0, 8, 4));
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 0u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{32, 32}));
}

TEST_F(DeliveryTest, NullBufferMidFrameKeepsTheFrame) {
    FrameLayout f;
    f.scanPixels = 4;
    f.outPixels = 8;
    f.totalLines = f.outLines = 10;
    f.method = 1;
    ArmFrame(f);
    scanner.image = Lines(10, 4);
    const ByteVector whole = DeliverFrame(10, 8);
    ASSERT_EQ(whole.size(), 80u);

    ArmFrame(f);
    scanner = SimulatedScanner{};
    scanner.Attach();
    scanner.image = Lines(10, 4);
    ImageCall call;
    ByteVector first(3 * 8);
    call.Call(first.data(), 3);
    ASSERT_EQ(+call.block.linesDelivered, 3u);

    call.block.linesDelivered = 0x12345678;
    EXPECT_EQ(call.Call(nullptr, 3), static_cast<int>(rc::NO_SCAN_IN_PROGRESS));
    EXPECT_EQ(+call.block.result, kRefused);
    EXPECT_EQ(+call.block.linesDelivered, 0x12345678u);
    EXPECT_EQ(gDriver.setup.scan.framePending, 0);

    ByteVector rest(7 * 8);
    call.Call(rest.data(), 7);
    EXPECT_EQ(+call.block.linesDelivered, 7u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, whole);
    EXPECT_EQ(scanner.imageReads.size(), 2u) << "no second plan, no lost lines";
}

TEST_F(DeliveryTest, ReadFailureMidBlockLeavesCountsAlone) {
    FrameLayout f;
    f.scanPixels = 4;
    f.outPixels = 8;
    f.totalLines = f.outLines = 20;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(20, 4);
    scanner.readFailures[1] = {0x4A, 0x00}; // command phase error, -600
    scanner.readFailures[2] = {0x4A, 0x00};
    ImageCall call;
    ByteVector buffer(12 * 8);
    call.Call(buffer.data(), 4); // plans a store of 8 lines: the next block needs a second read
    ASSERT_EQ(+call.block.linesDelivered, 4u);
    // The block's first 4 lines come from the store; the refill fails after them.
    call.Call(buffer.data(), 12);
    ASSERT_EQ(+call.block.result, 1u);
    ASSERT_EQ(+call.block.linesDelivered, 4u);
    ASSERT_EQ(+call.block.linesRemaining, 12u);
    // Nothing produced before the failure: the call fails and counts nothing.
    call.block.linesDelivered = 0xAAAA;
    call.block.linesRemaining = 0xBBBB;
    EXPECT_EQ(call.Call(buffer.data(), 12), static_cast<int>(rc::COMMAND_PHASE_ERROR));
    EXPECT_EQ(+call.block.result, 0x0000FDA8u);
    EXPECT_EQ(+call.block.linesDelivered, 0xAAAAu);
    EXPECT_EQ(+call.block.linesRemaining, 0xBBBBu);
    EXPECT_EQ(gDriver.setup.pipeline.outLinesLeft, 12u);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
}

TEST_F(DeliveryTest, PlanningFailureAnswersMinus1007AndKeepsTheFrameDue) {
    FrameLayout f;
    ArmFrame(f);
    gDriver.setup.pipeline.scanLineBytes = 0; // no line size the stores could use
    ImageCall call;
    ByteVector buffer(8);
    call.Call(buffer.data(), 1);
    EXPECT_EQ(+call.block.result, kNoMemory);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(transport().CommandCount(), 0u);
}

TEST_F(DeliveryTest, InactiveScanAndEmptyFrameList) {
    ImageCall call;
    ByteVector buffer(8);
    gDriver.setup.scan.framePending = 0;
    call.Call(buffer.data(), 1);
    EXPECT_EQ(+call.block.result, kRefused);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);

    FrameLayout f;
    f.frameLimit = 0; // a single scan needs frame 0 below the limit
    ArmFrame(f);
    call.Call(buffer.data(), 1);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, kEndOfList);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
}

// Film frame lists: the first frame comes from the start call, later frames are
// re-armed from the host's block.
class FilmListTest : public PipelineTest {
  protected:
    void Arm(std::vector<std::int32_t> list, std::uint16_t sampleLines = 1) {
        frames_ = std::move(list);
        FrameLayout f;
        f.frameLimit = 8;
        f.sampleLines = sampleLines;
        f.totalLines = 8 * sampleLines;
        f.outLines = 8;
        ArmFrame(f);
        std::memset(&block_, 0, sizeof block_);
        block_.sourceFlags = 0x80;
        block_.imageMode = kImageModeGrey;
        block_.bitsPerSample = 8;
        block_.resolution = 300;
        block_.areaRight = 26; // 27 thousandths at 300 dpi: 8 pixels
        block_.areaBottom = 26;
        block_.frameList = frames_.data();
        gDriver.setup.scan.frameCursor = frames_.data();
        gDriver.setup.scan.currentFrame = frames_[0];
        gDriver.setup.scan.savedSettings = &DriverView(block_);
        gDriver.setup.values.requestedResolution = 300;
        gDriver.setup.start.deviceInfoPage[0] = 1; // pixel-interleaved colour lines
        scanner.SetGeometry(8, 8, 8 * sampleLines);
    }

    std::vector<std::int32_t> frames_;
    FilmScanSettings block_{};
};

TEST_F(FilmListTest, ListOf2And5EndsTheScanAfterFrame5) {
    Arm({2, 5, -1});
    scanner.image = Lines(8, 8, 0);
    const ByteVector second = Lines(8, 8, 100);
    scanner.image.insert(scanner.image.end(), second.begin(), second.end());

    EXPECT_EQ(DeliverFrame(8, 8), Slice(scanner.image, 0, 8, 8));
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
    EXPECT_EQ(gDriver.setup.scan.currentFrame, 5);
    EXPECT_EQ(transport().CommandCount(), 1u) << "frame 2 was started by the start call";

    EXPECT_EQ(DeliverFrame(3, 8), second);
    // Re-arm of frame 5: mode page, window for frame 5, geometry, start, then image reads.
    const auto &c = transport().Commands();
    ASSERT_GE(c.size(), 5u);
    EXPECT_EQ(c[1].Opcode(), 0x2A);
    EXPECT_EQ(c[1].cdb[2], 0x81);
    EXPECT_EQ(c[2].Opcode(), 0x24);
    ASSERT_EQ(c[2].dataOut.size(), 69u);
    EXPECT_EQ(c[2].dataOut[9], 5);
    EXPECT_EQ(c[3].CdbHex(), "28 00 80 00 00 00 00 00 1A 00");
    EXPECT_EQ(c[4].CdbHex(), "28 00 83 00 00 00 00 00 00 00");
    EXPECT_EQ(block_.lineCount, 8);

    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    ImageCall call;
    ByteVector buffer(8);
    call.Call(buffer.data(), 1);
    EXPECT_EQ(+call.block.result, kRefused);
}

// End of data in the first frame of a list ends that frame short; the next
// call arms the following frame and scans it for real: no frame is made of
// lines the scanner did not send.
TEST_F(FilmListTest, EndOfDataInAFrameEndsItAndTheNextFrameIsScanned) {
    Arm({2, 5, -1});
    scanner.image = Lines(3, 8, 0);
    const ByteVector second = Lines(8, 8, 100);
    scanner.image.insert(scanner.image.end(), second.begin(), second.end());
    scanner.endOfDataAt = 3 * 8;

    ImageCall call;
    ByteVector buffer(8 * 8, 0xEE);
    call.Call(buffer.data(), 8);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 3u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    EXPECT_EQ(Slice(buffer, 0, 8, 3), Slice(scanner.image, 0, 8, 3));
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(gDriver.setup.scan.currentFrame, 5);

    scanner.endOfDataAt = std::numeric_limits<std::size_t>::max();
    const std::size_t before = transport().CommandCount();
    EXPECT_EQ(DeliverFrame(8, 8), second);
    const auto &c = transport().Commands();
    ASSERT_GE(c.size(), before + 5);
    EXPECT_EQ(c[before].Opcode(), 0x2A);
    EXPECT_EQ(c[before + 1].Opcode(), 0x24);
    EXPECT_EQ(c[before + 1].dataOut[9], 5);
    EXPECT_EQ(c[before + 2].CdbHex(), "28 00 80 00 00 00 00 00 1A 00");
    EXPECT_EQ(c[before + 3].CdbHex(), "28 00 83 00 00 00 00 00 00 00");
    EXPECT_EQ(c[before + 4].CdbHex(), "28 00 00 00 00 00 00 00 40 00");
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
}

// The lens is fixed at the start like the sample-line count: a lens chosen
// between two frames does not reach the frames of the batch already started.
TEST_F(FilmListTest, ALensChosenBetweenFramesWaitsForTheNextStart) {
    Arm({2, 5, -1});
    gDriver.setup.values.lensIndex = 0; // the lens of the start
    gDriver.interface.controls.driverLensCount = 2;
    scanner.image = Lines(16, 8);
    DeliverFrame(8, 8);
    LensBlock lens{};
    lens.lensIndex = 1;
    ASSERT_EQ(vScannerMutiLens(&lens), 1);
    ASSERT_EQ(gDriver.interface.controls.lensIndex, 1);
    DeliverFrame(8, 8);
    const auto &c = transport().Commands();
    ASSERT_GE(c.size(), 3u);
    ASSERT_EQ(c[2].Opcode(), 0x24);
    EXPECT_EQ(c[2].dataOut[9], 5);
    EXPECT_EQ(c[2].dataOut[38], 0) << "frame 5 through the lens of the start";
}

TEST_F(FilmListTest, ListRunningPastTheFrameLimitAnswersEndOfListAgainAndAgain) {
    Arm({2, 9});
    scanner.image = Lines(8, 8);
    DeliverFrame(8, 8);
    const std::size_t sent = transport().CommandCount();
    ImageCall call;
    ByteVector buffer(8);
    for (int i = 0; i < 2; ++i) {
        call.Call(buffer.data(), 1);
        EXPECT_EQ(+call.block.result, 1u);
        EXPECT_EQ(+call.block.linesDelivered, kEndOfList);
        EXPECT_EQ(+call.block.linesRemaining, 0u);
    }
    EXPECT_EQ(transport().CommandCount(), sent);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
}

TEST_F(FilmListTest, TooManyWindowsAtReArmEndsTheListAndIsTriedAgain) {
    Arm({2, 5, -1});
    scanner.image = Lines(8, 8);
    DeliverFrame(8, 8);
    scanner.windowFailures = {{0x2C, 0x01}, {0x2C, 0x01}};
    ImageCall call;
    ByteVector buffer(8);
    for (int i = 0; i < 2; ++i) {
        const std::size_t before = transport().CommandCount();
        call.Call(buffer.data(), 1);
        EXPECT_EQ(+call.block.result, 1u);
        EXPECT_EQ(+call.block.linesDelivered, kEndOfList);
        EXPECT_EQ(+call.block.linesRemaining, 0u);
        EXPECT_EQ(transport().Command(before).Opcode(), 0x2A) << "each call repeats the re-arm";
        EXPECT_EQ(transport().Command(before + 1).Opcode(), 0x24);
    }
}

TEST_F(FilmListTest, StartFailureAtReArmKeepsTheFrameDue) {
    Arm({2, 5, -1});
    scanner.image = Lines(16, 8);
    DeliverFrame(8, 8);
    scanner.startFailures = {{0x4A, 0x00}};
    ImageCall call;
    ByteVector buffer(8 * 8);
    block_.result = 0;
    call.Call(buffer.data(), 8);
    EXPECT_EQ(+call.block.result, 0x0000FDA8u);
    EXPECT_EQ(+block_.result, 0x0000FDA8u) << "the film block holds the start's code too";
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(gDriver.setup.scan.currentFrame, 5);
    call.Call(buffer.data(), 8);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+block_.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 8u);
    EXPECT_EQ(buffer, Slice(scanner.image, 8, 8, 8));
}

// A later frame that starts and then fails its first read: the film block
// holds 1 (every set-up step and the start went through), the call the read's
// code, so a host tells a frame that did not start from a read that failed.
TEST_F(FilmListTest, AReadFailingInAReArmedFrameLeavesTheFilmBlockAtOne) {
    Arm({2, 5, -1});
    scanner.image = Lines(16, 8);
    DeliverFrame(8, 8);
    scanner.readFailures[scanner.imageReads.size()] = {0x4A, 0x00};
    block_.result = 0;
    ImageCall call;
    ByteVector buffer(8 * 8);
    call.Call(buffer.data(), 8);
    EXPECT_EQ(+call.block.result, 0x0000FDA8u);
    EXPECT_EQ(+block_.result, 1u);
    EXPECT_EQ(gDriver.setup.scan.framePending, 0) << "the frame was set up";
}

TEST_F(FilmListTest, MultiSamplingKeepsItsTableForLaterFrames) {
    Arm({2, 5, -1}, 2);
    auto *table = AllocPagesOf<std::uint16_t>(65536);
    for (std::uint32_t i = 0; i < 65536; ++i)
        table[i] = static_cast<std::uint16_t>(65535 - i); // inverts the level
    gDriver.setup.tone.sampleToneTable = table;
    scanner.image = ByteVector(2 * 16 * 8, 0x40); // every average is 0x40
    const ByteVector inverted(8 * 8, 0xBF);

    EXPECT_EQ(DeliverFrame(8, 8), inverted);
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, table);
    EXPECT_EQ(DeliverFrame(8, 8), inverted) << "frame 5 averages through the same table";
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
}

TEST_F(DeliveryTest, AbortMidScanReleasesEverything) {
    FrameLayout f;
    f.scanPixels = 4; // scaled: a line store and scaler buffers
    f.outPixels = 8;
    f.totalLines = f.outLines = 10;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(10, 4);
    ImageCall call;
    ByteVector buffer(3 * 8);
    call.Call(buffer.data(), 3);
    ASSERT_NE(gDriver.pipeline.store.lineStore, nullptr);

    ParamBlock abort{};
    vScannerAbortScan(&abort);
    EXPECT_EQ(scanner.cancels, 1u);
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(LiveGlobalBlocks(), liveGlobals_);
    call.Call(buffer.data(), 3);
    EXPECT_EQ(+call.block.result, kRefused);
}

TEST_F(DeliveryTest, StartReplacingAnOpenFrameGetsFreshStores) {
    FrameLayout f;
    f.scanPixels = 4;
    f.outPixels = 8;
    f.totalLines = f.outLines = 10;
    ArmFrame(f);
    scanner.image = Lines(10, 4);
    ImageCall call;
    ByteVector buffer(16 * 24);
    call.Call(buffer.data(), 2);
    ASSERT_EQ(gDriver.setup.scan.framePending, 0);

    // A new scan with longer lines starts while the old frame is open.
    f.scanPixels = 20;
    f.outPixels = 24;
    f.totalLines = f.outLines = 16;
    const std::int32_t framePending = gDriver.setup.scan.framePending;
    ArmFrame(f);
    gDriver.setup.scan.framePending = framePending;
    scanner.image = Lines(16, 20);
    scanner.sent = 0;
    call.Call(buffer.data(), 16);
    EXPECT_EQ(+call.block.linesDelivered, 16u);
    EXPECT_EQ(scanner.imageReads.back(), 16u * 20u) << "read into a store planned for the new lines";
}

// The real start sequence followed by delivery, against the start suites' scanner.
class StartThenDeliverTest : public DriverTest {
  protected:
    void TearDown() override {
        ParamBlock abort{};
        vScannerAbortScan(&abort);
        Transport().SetHandler(nullptr);
        DriverTest::TearDown();
    }
    ScriptedScanner device;
};

TEST_F(StartThenDeliverTest, PlainGreyScanEndToEnd) {
    PlainGreyScanEndToEnd(device);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    ExpectNoScanOpen();
}

TEST_F(StartThenDeliverTest, FilmListEndToEnd) {
    FilmListEndToEnd(device, [] { EXPECT_EQ(gDriver.setup.scan.currentFrame, 5); });
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    ExpectNoScanOpen();
}

// Once a scan's last frame has gone out, the scanner holds no settings a reset
// could lose: a unit attention (a power cycle after the scan) is a condition
// again, and the command is sent once more instead of failing with -1011.
TEST_F(StartThenDeliverTest, AUnitAttentionAfterTheLastFrameSendsTheCommandAgain) {
    for (const bool film : {false, true}) {
        SCOPED_TRACE(film ? "film list" : "single scan");
        if (film) {
            FilmListEndToEnd(device);
        } else {
            PlainGreyScanEndToEnd(device);
        }
        ASSERT_EQ(gDriver.setup.scan.scanActive, 0);
        transport().CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6));
        const std::size_t before = transport().CommandCount();
        EXPECT_EQ(TestUnitReady(1), 1);
        const std::vector<std::string> all = transport().CdbsHex();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  (std::vector<std::string>{"00 00 00 00 00 00", "03 00 00 00 0E 00", "00 00 00 00 00 00"}));
    }
}

} // namespace
} // namespace orvand::test
