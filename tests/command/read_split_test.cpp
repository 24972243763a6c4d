// How reads of lines are cut into commands by the adapter's largest transfer,
// and the command step's refusal of any data phase above it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "command/commands.h"
#include "command/read_split.h"
#include "platform/transport_limit.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

using test::Direction;
using test::DriverTest;

std::uint32_t gLimit = 0;
std::uint32_t Limit() {
    return gLimit;
}

class ReadSplitTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        previous_ = SetLargestTransferQuery(&Limit);
    }
    void TearDown() override {
        SetLargestTransferQuery(previous_);
        DriverTest::TearDown();
    }
    LargestTransferQuery previous_ = nullptr;
};

TEST_F(ReadSplitTest, LinesPerReadHoldToTheChunkTheLengthAndTheAdapter) {
    struct Case {
        std::uint32_t limit, lineBytes, chunk, expected;
    };
    const Case cases[] = {
        {0, 100, kMaxReadLength, kMaxReadLength / 100}, // no adapter limit: the 24-bit length
        {0, 0x1000000, kMaxReadLength, 0},              // a line beyond the 24-bit length
        {122880, 30600, kMaxReadLength, 4},             // 120 KiB, 4 reference lines of the bed
        {65536, 30600, kMaxReadLength, 2},
        {65536, 65536, kMaxReadLength, 1}, // exactly one line
        {65536, 65537, kMaxReadLength, 0}, // a line longer than the adapter moves
        {0, 32768, 131072, 4},             // multi-sample chunk: 128 KB
        {0, 32769, 131072, 3},
        {0, 200000, 131072, 1},    // a line longer than the chunk: one line
        {65536, 32769, 131072, 1}, // the adapter below the chunk
        {65536, 100, 131072, 655},
        {0x2000000, 100, kMaxReadLength, kMaxReadLength / 100}, // an adapter above the 24-bit length
        {0, 0, kMaxReadLength, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.lineBytes << " " << c.chunk);
        gLimit = c.limit;
        EXPECT_EQ(LinesPerRead(c.lineBytes, c.chunk), c.expected);
    }
}

TEST_F(ReadSplitTest, ReadWholeLinesCutsTheReadsAndStopsAtTheFirstFailure) {
    std::vector<std::uint8_t> buffer(10 * 300);
    gLimit = 1000; // three lines of 300 per read
    EXPECT_EQ(ReadWholeLines(buffer.data(), 10, 300), kSuccess);
    ASSERT_EQ(transport().CommandCount(), 4u);
    const std::uint32_t lengths[] = {900, 900, 900, 300};
    for (std::size_t i = 0; i < 4; ++i) {
        const test::RecordedCommand &c = transport().Command(i);
        EXPECT_EQ(c.dataInLength, lengths[i]);
        EXPECT_EQ(c.dataInAddress, buffer.data() + 900 * i);
        EXPECT_EQ(c.cdb[6] << 16 | c.cdb[7] << 8 | c.cdb[8], static_cast<int>(lengths[i]));
        EXPECT_EQ(c.direction, Direction::In);
    }
    transport().Reset();
    transport().Good().Status(7);
    EXPECT_EQ(ReadWholeLines(buffer.data(), 10, 300), 7);
    EXPECT_EQ(transport().CommandCount(), 2u) << "nothing after the failing read";
    transport().Reset();
    EXPECT_EQ(ReadWholeLines(buffer.data(), 3, 1001), rc::TRANSFER_TOO_LARGE);
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(ReadWholeLines(buffer.data(), 0, 1001), kSuccess) << "no lines, nothing to read";
    EXPECT_EQ(transport().CommandCount(), 0u);
}

TEST_F(ReadSplitTest, TheCommandStepSendsNoDataPhaseAboveTheLimit) {
    std::vector<std::uint8_t> buffer(200);
    gLimit = 100;
    EXPECT_EQ(TransferShading(CommandDirection::Out, 0x21, buffer.data(), 101), rc::TRANSFER_TOO_LARGE);
    EXPECT_EQ(TransferGamma(CommandDirection::In, 0, 1, buffer.data(), 101), rc::TRANSFER_TOO_LARGE);
    EXPECT_EQ(ReadImageData(buffer.data(), 101), rc::TRANSFER_TOO_LARGE);
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(TransferShading(CommandDirection::Out, 0x21, buffer.data(), 100), kSuccess);
    EXPECT_EQ(ReadImageData(nullptr, 0), kSuccess) << "the cancel carries no data";
    EXPECT_EQ(TestUnitReady(1), kSuccess);
    EXPECT_EQ(transport().CommandCount(), 3u);
    gLimit = 0;
    EXPECT_EQ(ReadImageData(buffer.data(), 200), kSuccess) << "no limit";
    EXPECT_EQ(transport().CommandCount(), 4u);
}

std::uint32_t Other() {
    return 77;
}

// A query put in place answers until it is replaced; the one replaced is
// handed back, so that a test restores what it found.
TEST_F(ReadSplitTest, TheQueryInPlaceIsHandedBackWhenReplaced) {
    gLimit = 5;
    EXPECT_EQ(TransportLargestTransfer(), 5u);
    const LargestTransferQuery mine = SetLargestTransferQuery(&Other);
    EXPECT_EQ(mine, &Limit);
    EXPECT_EQ(TransportLargestTransfer(), 77u);
    EXPECT_EQ(SetLargestTransferQuery(mine), &Other);
    EXPECT_EQ(TransportLargestTransfer(), 5u);
}

// This program links no transport with the extension: the driver's lookup
// found none, reads are cut by the 24-bit length alone and go out as before.
TEST_F(ReadSplitTest, WithoutTheTransportsCallNothingIsLimited) {
    SetLargestTransferQuery(nullptr);
    EXPECT_EQ(TransportLargestTransfer(), 0u);
    EXPECT_EQ(LinesPerRead(30600, kMaxReadLength), kMaxReadLength / 30600);
    std::vector<std::uint8_t> buffer(0x200000);
    EXPECT_EQ(ReadImageData(buffer.data(), 0x200000), kSuccess);
    EXPECT_EQ(transport().CommandCount(), 1u);
}

} // namespace
} // namespace orvand
