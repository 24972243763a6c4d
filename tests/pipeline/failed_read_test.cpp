// Reads that fail in the middle of a frame: whatever the path, every line the
// host is told about is the scanner's next line, lines that were read are not
// lost, and the read that failed is asked for again by the next call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver_state.h"
#include "orvand/orvand.h"
#include "pipeline/scan_simulation.h"

namespace orvand::test {
namespace {

constexpr std::uint32_t kPhaseError = 0x0000FDA8u; // -600 from the read, zero-extended

// Lines of `bytes` bytes whose byte i of line k is k * 16 + i (mod 256).
ByteVector Lines(std::uint32_t lines, std::uint32_t bytes) {
    ByteVector out(std::size_t{lines} * bytes);
    for (std::uint32_t k = 0; k < lines; ++k)
        for (std::uint32_t i = 0; i < bytes; ++i)
            out[std::size_t{k} * bytes + i] = static_cast<std::uint8_t>(k * 16 + i);
    return out;
}

// A frame delivered in blocks of `blockLines`; a failing call is answered by
// calling again. Every failure must leave the block's counts as they were.
struct Delivery {
    ByteVector image;
    std::uint32_t failures = 0;
    std::vector<std::uint32_t> delivered; // linesDelivered of every successful call
};

Delivery DeliverThroughFailures(std::uint32_t blockLines, std::uint32_t lineBytes) {
    Delivery out;
    ImageCall call;
    for (int guard = 0; guard < 10000; ++guard) {
        ByteVector buffer(std::size_t{blockLines} * lineBytes, 0xEE);
        call.block.linesDelivered = 0xAAAA;
        call.block.linesRemaining = 0xBBBB;
        call.Call(buffer.data(), blockLines);
        if (call.block.result != 1) {
            EXPECT_EQ(+call.block.result, kPhaseError);
            EXPECT_EQ(+call.block.linesDelivered, 0xAAAAu);
            EXPECT_EQ(+call.block.linesRemaining, 0xBBBBu);
            ++out.failures;
            continue;
        }
        const std::uint32_t n = call.block.linesDelivered;
        out.delivered.push_back(n);
        out.image.insert(out.image.end(), buffer.begin(), buffer.begin() + std::size_t{n} * lineBytes);
        if (call.block.linesRemaining == 0)
            break;
    }
    return out;
}

class FailedReadTest : public PipelineTest {};

TEST_F(FailedReadTest, DirectBlockOfSeveralReadsReportsTheLinesThatArrived) {
    FrameLayout f;
    f.kind = 1;
    f.scanPixels = f.outPixels = 43690; // 131070-byte lines: 128 fit one 24-bit length
    f.totalLines = f.outLines = 130;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(130, 131070);
    scanner.readFailures[1] = {0x4A, 0x00}; // the block's second read, -600

    ImageCall call;
    ByteVector buffer(std::size_t{130} * 131070, 0xEE);
    EXPECT_EQ(call.Call(buffer.data(), 130), 1);
    EXPECT_EQ(+call.block.result, 1u);
    EXPECT_EQ(+call.block.linesDelivered, 128u);
    EXPECT_EQ(+call.block.linesRemaining, 2u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 128 * 131070, scanner.image.begin()));

    // The failed read is asked for again and lands at the start of the next block.
    EXPECT_EQ(call.Call(buffer.data(), 130), 1);
    EXPECT_EQ(+call.block.linesDelivered, 2u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + 2 * 131070, scanner.image.begin() + 128 * 131070));
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{128 * 131070, 2 * 131070, 2 * 131070}));
}

TEST_F(FailedReadTest, MultiSampledRunKeepsTheRawLinesReadBeforeTheFailure) {
    // 64 KB lines: two raw lines per read. Raw line i of group k holds 10k + 2i
    // everywhere, so averaged line k holds 10k + 1.
    constexpr std::uint32_t kBytes = 65536, kGroups = 12, kCount = 2;
    FrameLayout f;
    f.scanPixels = f.outPixels = kBytes;
    f.sampleLines = kCount;
    f.totalLines = kGroups * kCount;
    f.outLines = kGroups;
    f.method = 0;
    ArmFrame(f);
    for (std::uint32_t k = 0; k < kGroups; ++k)
        for (std::uint32_t i = 0; i < kCount; ++i)
            scanner.image.insert(scanner.image.end(), kBytes, static_cast<std::uint8_t>(10 * k + 2 * i));
    ByteVector expect;
    for (std::uint32_t k = 0; k < kGroups; ++k)
        expect.insert(expect.end(), kBytes, static_cast<std::uint8_t>(10 * k + 1));

    // The first block plans 8 groups and reads them; the second block takes the
    // 4 ready lines and starts the next refill, whose second read fails.
    scanner.readFailures[9] = {0x4A, 0x00};
    ImageCall call;
    ByteVector buffer(std::size_t{6} * kBytes, 0xEE);
    ByteVector got;
    call.Call(buffer.data(), 4);
    ASSERT_EQ(+call.block.linesDelivered, 4u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + 4 * kBytes);
    EXPECT_EQ(call.Call(buffer.data(), 6), 1);
    EXPECT_EQ(+call.block.linesDelivered, 4u) << "the lines averaged before the failure";
    EXPECT_EQ(+call.block.linesRemaining, 4u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + 4 * kBytes);
    EXPECT_EQ(call.Call(buffer.data(), 6), 1);
    EXPECT_EQ(+call.block.linesDelivered, 4u);
    EXPECT_EQ(+call.block.linesRemaining, 0u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + 4 * kBytes);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(scanner.sent, scanner.image.size()) << "every raw line read once";
}

// Tagged colour (red two lines ahead of green, green two ahead of blue) with
// the store's second read failing once.
TEST_F(FailedReadTest, TaggedColourNeitherRepeatsNorLosesALine) {
    constexpr std::uint32_t kLines = 12, kPixels = 4, kSkew = 2;
    FrameLayout f;
    f.kind = 1;
    f.colourFormat = 3;
    f.scanPixels = f.outPixels = kPixels;
    f.totalLines = f.outLines = kLines;
    f.lineSpacing = kSkew;
    f.method = 0;
    ArmFrame(f);
    auto sample = [](std::uint32_t c, std::uint32_t line, std::uint32_t x) {
        return static_cast<std::uint8_t>(c * 80 + line * 4 + x);
    };
    const std::uint8_t tags[3] = {'R', 'G', 'B'};
    for (std::uint32_t t = 0; t < kLines + 2 * kSkew; ++t)
        for (std::uint32_t c = 0; c < 3; ++c) {
            if (t < c * kSkew || t - c * kSkew >= kLines)
                continue;
            scanner.image.push_back(tags[c]);
            scanner.image.push_back(0x00);
            for (std::uint32_t x = 0; x < kPixels; ++x)
                scanner.image.push_back(sample(c, t - c * kSkew, x));
        }
    ByteVector expect;
    for (std::uint32_t k = 0; k < kLines; ++k)
        for (std::uint32_t x = 0; x < kPixels; ++x)
            for (std::uint32_t c = 0; c < 3; ++c)
                expect.push_back(sample(c, k, x));

    scanner.readFailures[1] = {0x4A, 0x00};
    const Delivery d = DeliverThroughFailures(5, kPixels * 3);
    EXPECT_EQ(d.image, expect);
    EXPECT_EQ(scanner.imageReads.size(), 3u) << "the failed read asked for again";
    EXPECT_EQ(scanner.sent, scanner.image.size());
}

// Store path, blocks of 60 lines from a store of 64: the second read fails
// after the first four lines of the block were produced.
struct StoreFailureCase {
    const char *name;
    std::uint32_t kind;
    bool driverBinarises;
};

class StoreFailureTest : public PipelineTest, public ::testing::WithParamInterface<StoreFailureCase> {};

TEST_P(StoreFailureTest, LinesProducedBeforeAFailedRefillAreReported) {
    constexpr std::uint32_t kLines = 600;
    FrameLayout f;
    f.kind = GetParam().kind;
    f.driverBinarises = GetParam().driverBinarises;
    f.totalLines = f.outLines = kLines;
    f.method = 0;
    std::uint32_t outBytes = 0;
    if (f.kind == 2 && !f.driverBinarises) {
        // Packed by the scanner: one scanner line more than output lines needs the store.
        f.scanPixels = 64;
        f.totalLines = kLines + 1;
        outBytes = 8;
    } else {
        f.scanPixels = f.outPixels = 8;
        f.scanLineBytes = 10; // two bytes beyond the pixels: not the host's lines
        outBytes = f.driverBinarises ? 1 : 8;
    }
    ArmFrame(f);
    const std::uint32_t lineBytes = gDriver.setup.pipeline.scanLineBytes;
    scanner.image = Lines(f.totalLines, lineBytes);
    scanner.readFailures[1] = {0x4A, 0x00};

    // What the same frame gives when no read fails.
    const ByteVector image = scanner.image;
    const Delivery failed = DeliverThroughFailures(60, outBytes);
    ReleaseScanBuffers();
    gDriver = DriverState{};
    scanner = SimulatedScanner{};
    scanner.Attach();
    ArmFrame(f);
    scanner.image = image;
    const Delivery clean = DeliverThroughFailures(60, outBytes);

    ASSERT_EQ(clean.failures, 0u);
    ASSERT_EQ(clean.image.size(), std::size_t{kLines} * outBytes);
    // The lines before the failed refill go out with result 1; the next call
    // reads again and goes on from there.
    EXPECT_EQ(failed.failures, 0u);
    EXPECT_EQ(failed.image, clean.image);
    EXPECT_LT(failed.delivered.at(1), 60u) << "the block ends at the failed refill";
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreFailureTest,
                         ::testing::Values(StoreFailureCase{"grey", 3, false},
                                           StoreFailureCase{"driver_binarised", 2, true},
                                           StoreFailureCase{"scanner_packed", 2, false}),
                         [](const ::testing::TestParamInfo<StoreFailureCase> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(FailedReadTest, FailureBeforeAnyLineLeavesTheCountsAndIsRetried) {
    FrameLayout f;
    f.scanPixels = 8;
    f.outPixels = 8;
    f.scanLineBytes = 10;
    f.totalLines = f.outLines = 20;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(20, 10);
    scanner.readFailures[0] = {0x4A, 0x00};
    const Delivery d = DeliverThroughFailures(8, 8);
    EXPECT_EQ(d.failures, 1u);
    ByteVector expect;
    for (std::uint32_t k = 0; k < 20; ++k)
        expect.insert(expect.end(), scanner.image.begin() + k * 10, scanner.image.begin() + k * 10 + 8);
    EXPECT_EQ(d.image, expect);
}

} // namespace
} // namespace orvand::test
