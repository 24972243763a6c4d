// Reads that fail in the middle of a frame. A failed read may have moved the
// scanner on by the bytes it did send, so it is never sent again: the lines of
// the reads that completed before it go out with result 1, every later call of
// the frame answers the read's code without a command, and nothing the host is
// told about is any other line than the scanner's next. A read the scanner
// answered busy did not run and is asked for again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "command/commands.h"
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

// A frame delivered in blocks of `blockLines` until the first failing call,
// which is then called again: the failure must stay, with the block's counts
// untouched and no further command sent.
struct Delivery {
    ByteVector image;
    std::uint32_t failure = 0;            // result of the failing call, 0: none
    std::vector<std::uint32_t> delivered; // linesDelivered of every successful call
    bool complete = false;                // linesRemaining reached 0
};

Delivery DeliverUntilFailure(std::uint32_t blockLines, std::uint32_t lineBytes) {
    Delivery out;
    ImageCall call;
    for (int guard = 0; guard < 10000; ++guard) {
        ByteVector buffer(std::size_t{blockLines} * lineBytes, 0xEE);
        call.block.linesDelivered = 0xAAAA;
        call.block.linesRemaining = 0xBBBB;
        call.Call(buffer.data(), blockLines);
        if (call.block.result != 1) {
            out.failure = call.block.result;
            EXPECT_EQ(+call.block.linesDelivered, 0xAAAAu);
            EXPECT_EQ(+call.block.linesRemaining, 0xBBBBu);
            const std::size_t commands = Transport().CommandCount();
            for (int again = 0; again < 2; ++again) {
                call.Call(buffer.data(), blockLines);
                EXPECT_EQ(+call.block.result, out.failure) << "every later call of the frame";
                EXPECT_EQ(+call.block.linesDelivered, 0xAAAAu);
            }
            EXPECT_EQ(Transport().CommandCount(), commands) << "the failed read is not sent again";
            EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0xEE; }));
            return out;
        }
        const std::uint32_t n = call.block.linesDelivered;
        out.delivered.push_back(n);
        out.image.insert(out.image.end(), buffer.begin(), buffer.begin() + std::size_t{n} * lineBytes);
        if (call.block.linesRemaining == 0) {
            out.complete = true;
            return out;
        }
    }
    return out;
}

// `part` is where `whole` begins.
bool IsPrefix(const ByteVector &part, const ByteVector &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

class FailedReadTest : public PipelineTest {};

TEST_F(FailedReadTest, DirectBlockOfSeveralReadsReportsTheLinesThatArrivedThenTheFailure) {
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

    // The failed read may have taken lines with it: the frame ends with its code.
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(call.Call(buffer.data(), 130), static_cast<int>(static_cast<std::int16_t>(kPhaseError)));
        EXPECT_EQ(+call.block.result, kPhaseError);
        EXPECT_EQ(+call.block.linesDelivered, 128u) << "left as the last success wrote it";
    }
    EXPECT_EQ(scanner.imageReads, (std::vector<std::uint32_t>{128 * 131070, 2 * 131070}));
}

TEST_F(FailedReadTest, MultiSampledRunDeliversTheLinesAveragedBeforeTheFailure) {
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
    const Delivery d = DeliverUntilFailure(4, kBytes);
    EXPECT_EQ(d.failure, kPhaseError);
    EXPECT_EQ(d.delivered, (std::vector<std::uint32_t>{4, 4}));
    EXPECT_TRUE(IsPrefix(d.image, expect));
    EXPECT_EQ(scanner.imageReads.size(), 10u) << "the failed read is not sent again";
}

// Tagged colour (red two lines ahead of green, green two ahead of blue) with
// the store's second read failing.
TEST_F(FailedReadTest, TaggedColourDeliversOnlyTheLinesBeforeTheFailure) {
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
    const Delivery d = DeliverUntilFailure(5, kPixels * 3);
    EXPECT_EQ(d.failure, kPhaseError);
    EXPECT_FALSE(d.image.empty()) << "the colour lines of the first read";
    EXPECT_TRUE(IsPrefix(d.image, expect)) << "no line misassigned";
    EXPECT_EQ(scanner.imageReads.size(), 2u) << "the failed read is not sent again";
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
    const Delivery failed = DeliverUntilFailure(60, outBytes);
    ReleaseScanBuffers();
    gDriver = DriverState{};
    scanner = SimulatedScanner{};
    scanner.Attach();
    ArmFrame(f);
    scanner.image = image;
    const Delivery clean = DeliverUntilFailure(60, outBytes);

    ASSERT_EQ(clean.failure, 0u);
    ASSERT_TRUE(clean.complete);
    ASSERT_EQ(clean.image.size(), std::size_t{kLines} * outBytes);
    // The lines before the failed refill go out with result 1, then the failure.
    EXPECT_EQ(failed.failure, kPhaseError);
    EXPECT_TRUE(IsPrefix(failed.image, clean.image));
    ASSERT_EQ(failed.delivered.size(), 2u);
    EXPECT_EQ(failed.delivered[0], 60u);
    EXPECT_GT(failed.delivered[1], 0u) << "the lines produced before the failed refill";
    EXPECT_LT(failed.delivered[1], 60u) << "the block ends at the failed refill";
}

INSTANTIATE_TEST_SUITE_P(Paths, StoreFailureTest,
                         ::testing::Values(StoreFailureCase{"grey", 3, false},
                                           StoreFailureCase{"driver_binarised", 2, true},
                                           StoreFailureCase{"scanner_packed", 2, false}),
                         [](const ::testing::TestParamInfo<StoreFailureCase> &p) {
                             return std::string(p.param.name);
                         });

// A refill of the store that takes several reads, of which a later one fails,
// at the start of a block: the lines of the reads that completed go out with
// result 1 before the failure. Multi-sampled lines fill the store in two runs
// of the sample store, two reads each; the scanner's packed lines of 5.3 MB fit
// two to a read.
struct MultiReadCase {
    const char *name;
    std::uint32_t kind;
    bool driverBinarises;
    bool scaled;
    std::size_t failingRead;
    std::vector<std::uint32_t> delivered; // linesDelivered of the blocks before the failure
};

void PrintTo(const MultiReadCase &c, std::ostream *os) {
    *os << c.name;
}

class MultiReadRefillTest : public PipelineTest, public ::testing::WithParamInterface<MultiReadCase> {};

TEST_P(MultiReadRefillTest, LinesOfTheCompletedReadsGoOutBeforeTheFailure) {
    const MultiReadCase &c = GetParam();
    FrameLayout f;
    f.kind = c.kind;
    f.driverBinarises = c.driverBinarises;
    f.method = 0;
    std::uint32_t outBytes = 0;
    if (c.kind == 2 && !c.driverBinarises) {
        // Scanner-packed: one scanner line more than output lines needs the store.
        f.scanLineBytes = 0x555556;
        f.scanPixels = f.outPixels = f.scanLineBytes * 8;
        f.totalLines = 5;
        f.outLines = 4;
        outBytes = f.scanLineBytes;
    } else {
        // 32 KB lines, four raw lines a read: 4 groups of 2 a sample-store run
        // (two reads), a store of 8 lines.
        f.scanPixels = c.kind == 1 ? 10922 : 32768;
        f.outPixels = c.scaled ? f.scanPixels / 2 : f.scanPixels;
        f.sampleLines = 2;
        f.outLines = 12;
        f.totalLines = 24;
        const std::uint32_t channels = c.kind == 1 ? 3 : 1;
        outBytes = c.driverBinarises ? (f.outPixels + 7) / 8 : f.outPixels * channels;
    }
    ArmFrame(f);
    const std::uint32_t lineBytes = gDriver.setup.pipeline.scanLineBytes;
    ByteVector image(std::size_t{f.totalLines} * lineBytes);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i / lineBytes * 37 + i % 251);

    scanner.image = image;
    scanner.readFailures[c.failingRead] = {0x4A, 0x00};
    const Delivery failed = DeliverUntilFailure(1, outBytes);
    const std::size_t failedReads = scanner.imageReads.size();
    ReleaseScanBuffers();
    gDriver = DriverState{};
    scanner = SimulatedScanner{};
    scanner.Attach();
    ArmFrame(f);
    scanner.image = image;
    const Delivery clean = DeliverUntilFailure(1, outBytes);

    ASSERT_EQ(clean.failure, 0u);
    ASSERT_TRUE(clean.complete);
    EXPECT_EQ(failed.failure, kPhaseError);
    EXPECT_EQ(failed.delivered, c.delivered);
    EXPECT_TRUE(IsPrefix(failed.image, clean.image)) << "the scanner's lines, in order";
    EXPECT_EQ(failedReads, c.failingRead + 1) << "the failed read is not sent again";
}

INSTANTIATE_TEST_SUITE_P(Paths, MultiReadRefillTest,
                         ::testing::Values(MultiReadCase{"grey_scaled", 3, false, true, 3, {1, 1, 1, 1}},
                                           MultiReadCase{"colour_scaled", 1, false, true, 3, {1, 1, 1, 1}},
                                           MultiReadCase{"driver_binarised", 2, true, false, 3, {1, 1, 1, 1}},
                                           // The first packed line is the one the frame drops.
                                           MultiReadCase{"scanner_packed", 2, false, false, 1, {1}}),
                         [](const ::testing::TestParamInfo<MultiReadCase> &p) {
                             return std::string(p.param.name);
                         });

TEST_F(FailedReadTest, FailureBeforeAnyLineLeavesTheCountsAndStays) {
    FrameLayout f;
    f.scanPixels = 8;
    f.outPixels = 8;
    f.scanLineBytes = 10;
    f.totalLines = f.outLines = 20;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(20, 10);
    scanner.readFailures[0] = {0x4A, 0x00};
    const Delivery d = DeliverUntilFailure(8, 8);
    EXPECT_EQ(d.failure, kPhaseError);
    EXPECT_TRUE(d.image.empty());
    EXPECT_EQ(scanner.imageReads.size(), 1u);
}

// A scanner that stays busy past the retries did not run the read: the next
// call asks for the same lines again and the frame goes on whole.
TEST_F(FailedReadTest, AReadLeftBusyIsAskedForAgain) {
    FrameLayout f;
    f.scanPixels = f.outPixels = 8;
    f.totalLines = f.outLines = 12;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(12, 8);
    for (std::size_t i = 1; i <= 1 + kBusyRetryLimit; ++i)
        scanner.readStatuses[i] = 3;
    ImageCall call;
    ByteVector got;
    ByteVector buffer(std::size_t{4} * 8, 0xEE);
    EXPECT_EQ(call.Call(buffer.data(), 4), 1);
    got.insert(got.end(), buffer.begin(), buffer.end());
    EXPECT_EQ(call.Call(buffer.data(), 4), 3) << "busy after every retry";
    EXPECT_EQ(+call.block.result, 3u);
    while (call.Call(buffer.data(), 4) == 1) {
        got.insert(got.end(), buffer.begin(), buffer.begin() + std::size_t{call.block.linesDelivered} * 8);
        if (call.block.linesRemaining == 0)
            break;
    }
    EXPECT_EQ(got, scanner.image);
}

} // namespace
} // namespace orvand::test

namespace orvand::test {
namespace {

// The scanner ends an image read with a check condition that would count as
// success for a command without data: no additional information, NO SENSE or
// RECOVERED ERROR, with or without ILI and a residue. The read did not bring
// what was asked, so the frame goes on with none of its bytes: the block ends
// with the lines before it, then the read's failure stays.
struct ReadSenseCase {
    const char *name;
    std::uint8_t keyByte; // sense byte 2: key, ILI 0x20
    std::uint32_t residue;
};

class ReadSenseFailureTest : public PipelineTest, public ::testing::WithParamInterface<ReadSenseCase> {};

TEST_P(ReadSenseFailureTest, TheReadFailsAndNoLineIsShifted) {
    constexpr std::uint32_t kIncomplete = 0x0000FC14u; // -1004 from the read, zero-extended
    FrameLayout f;
    f.scanPixels = f.outPixels = 8;
    f.scanLineBytes = 10; // through the store: 8 lines a read
    f.totalLines = f.outLines = 20;
    f.method = 0;
    ArmFrame(f);
    scanner.image = Lines(20, 10);
    ByteVector sense = FixedSense(0x00, 0x00, GetParam().keyByte);
    sense[3] = static_cast<std::uint8_t>(GetParam().residue >> 24);
    sense[4] = static_cast<std::uint8_t>(GetParam().residue >> 16);
    sense[5] = static_cast<std::uint8_t>(GetParam().residue >> 8);
    sense[6] = static_cast<std::uint8_t>(GetParam().residue);
    scanner.readSenses[1] = sense;

    const Delivery d = DeliverUntilFailure(8, 8);
    EXPECT_EQ(d.failure, kIncomplete);
    EXPECT_EQ(d.delivered, (std::vector<std::uint32_t>{8}));
    EXPECT_EQ(d.image, Lines(8, 8)) << "the first read's lines, each cut to its 8 pixels";
    ASSERT_EQ(scanner.imageReads.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Senses, ReadSenseFailureTest,
                         ::testing::Values(ReadSenseCase{"no_sense", 0x00, 0},
                                           ReadSenseCase{"no_sense_ili", 0x20, 16},
                                           ReadSenseCase{"recovered_error", 0x01, 0}),
                         [](const ::testing::TestParamInfo<ReadSenseCase> &p) {
                             return std::string(p.param.name);
                         });

} // namespace
} // namespace orvand::test
