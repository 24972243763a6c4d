// The simulated scanner's command log, its faults of the data-in phase and of
// the image data, and the conditions it starts with after a power-on.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <utility>

using namespace simtest;

namespace {

class SimFaults : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0); }
    void TearDown() override { PathmuxClose(); }
};

TEST_F(SimFaults, TheLogHoldsEveryCommandsCdbInOrder) {
    Bytes in(37);
    ASSERT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &in), 0u);
    ASSERT_EQ(Command({0x00, 0, 0, 0, 0, 0}), 0u);
    Bytes page(12);
    ASSERT_EQ(Read(0x81, page), 0u);
    uint8_t cdb[10];
    ASSERT_EQ(PathmuxSimGetCommand(0, cdb), 6);
    EXPECT_EQ(Bytes(cdb, cdb + 10), (Bytes{0x12, 0, 0, 0, 37, 0, 0, 0, 0, 0}));
    ASSERT_EQ(PathmuxSimGetCommand(1, cdb), 6);
    EXPECT_EQ(cdb[0], 0x00);
    ASSERT_EQ(PathmuxSimGetCommand(2, cdb), 10);
    EXPECT_EQ(Bytes(cdb, cdb + 10), (Bytes{0x28, 0, 0x81, 0, 0, 0, 0, 0, 12, 0}));
    EXPECT_EQ(PathmuxSimGetCommand(3, cdb), -1) << "not sent yet";
    EXPECT_EQ(PathmuxSimGetCommand(0, nullptr), -1);
    // Only the last 1024 are kept.
    for (int i = 0; i < 1024; ++i) {
        Command({0x00, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(PathmuxSimGetCommand(2, cdb), -1);
    EXPECT_EQ(PathmuxSimGetCommand(3, cdb), 6);
    PathmuxClose();
    EXPECT_EQ(PathmuxSimGetCommand(3, cdb), -1) << "no simulator";
}

PathmuxFault Short(uint8_t opcode, uint32_t bytes) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_SHORT_DATA;
    f.opcode = opcode;
    f.dataType = 0xFF;
    f.count = 1;
    f.lines = bytes;
    return f;
}

TEST_F(SimFaults, AShortReadFailsWithStatusTwoAndItsTailIsZeroed) {
    Bytes whole(12);
    ASSERT_EQ(Read(0x81, whole), 0u);
    PathmuxFault f = Short(0x28, 5);
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    Bytes page(12, 0xEE);
    EXPECT_EQ(Read(0x81, page), 2u);
    EXPECT_EQ(Bytes(page.begin(), page.begin() + 7), Bytes(whole.begin(), whole.begin() + 7));
    EXPECT_EQ(Bytes(page.begin() + 7, page.end()), Bytes(5, 0));
    // Fired once: the next read is whole.
    EXPECT_EQ(Read(0x81, page), 0u);
    EXPECT_EQ(page, whole);
}

TEST_F(SimFaults, AShortInquiryKeepsItsGoodStatus) {
    PathmuxFault f = Short(0x12, 0); // 0: one byte short
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    Bytes in(37, 0xEE);
    EXPECT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &in), 0u);
    EXPECT_EQ(in[0], 6);
    EXPECT_EQ(in[36], 0) << "the byte that did not come is zeroed";
}

TEST_F(SimFaults, AShortDataFaultCountsCommandsWithoutDataInAlike) {
    PathmuxFault f = Short(0xFF, 100);
    f.skip = 1; // passes the first command, fires on the second
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    Bytes page(12, 0xEE);
    EXPECT_EQ(Command({0x00, 0, 0, 0, 0, 0}), 0u);
    EXPECT_EQ(Read(0x81, page), 2u);
    EXPECT_EQ(page, Bytes(12, 0)) << "nothing came";
}

// A transfer that breaks off: the READ fails with status 2, its tail is
// zeroed, and the scanner has moved on by just the bytes that arrived, so the
// next READ goes on from there (a READ sent again would not get the lost bytes).
TEST_F(SimFaults, ABrokenTransferMovesTheScannerOnByWhatArrived) {
    WindowFields w;
    w.width = 50;
    w.length = 20;
    // Each on a fresh scanner, so that both streams carry the same noise.
    const auto scanBytes = [&](uint32_t first, uint32_t rest, bool broken) {
        EXPECT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0);
        EXPECT_EQ(SetWindow(w), 0u);
        EXPECT_EQ(Start(), 0u);
        if (broken) {
            PathmuxFault f = Short(0x28, 40);
            f.kind = PATHMUX_FAULT_BROKEN_TRANSFER;
            f.dataType = 0x00;
            EXPECT_EQ(PathmuxSimAddFault(&f), 0);
        }
        Bytes a(first, 0xEE), b(rest, 0xEE);
        const uint32_t statusA = ReadImage(a);
        PathmuxSimClearFaults();
        EXPECT_EQ(ReadImage(b), 0u);
        Cancel();
        a.insert(a.end(), b.begin(), b.end());
        return std::make_pair(statusA, a);
    };
    const auto [wholeStatus, whole] = scanBytes(100, 60, false);
    ASSERT_EQ(wholeStatus, 0u);
    const auto [brokenStatus, broken] = scanBytes(100, 100, true);
    EXPECT_EQ(brokenStatus, 2u);
    EXPECT_EQ(Bytes(broken.begin(), broken.begin() + 60), Bytes(whole.begin(), whole.begin() + 60));
    EXPECT_EQ(Bytes(broken.begin() + 60, broken.begin() + 100), Bytes(40, 0))
        << "the bytes that did not come";
    EXPECT_EQ(Bytes(broken.begin() + 100, broken.end()), Bytes(whole.begin() + 60, whole.end()))
        << "the next read goes on from the last byte that arrived";
}

// Image data may end at any byte of a line: the READ ends with end of data,
// its sense naming the bytes it did transfer.
TEST_F(SimFaults, ImageDataCanEndInTheMiddleOfALine) {
    WindowFields w;
    w.width = 50; // 25 pixels at 300 dpi of 600: 75 bytes a line
    w.length = 20;
    ASSERT_EQ(SetWindow(w), 0u);
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_END_OF_DATA_BYTES;
    f.opcode = 0xFF;
    f.dataType = 0xFF;
    f.lines = 187; // two lines and a half
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    ASSERT_EQ(Start(), 0u);
    const uint32_t lineBytes = Be32(Geometry().data() + 4);
    ASSERT_EQ(lineBytes * 5, 375u);
    Bytes in(lineBytes * 4, 0xEE);
    ASSERT_EQ(ReadImage(in), 1u);
    const Sense s = RequestSense();
    EXPECT_EQ(s.asc, 0x00);
    EXPECT_EQ(s.ascq, 0x05);
    EXPECT_EQ(s.transferred, 187u);
    EXPECT_EQ(in[187], 0xEE) << "nothing beyond the end is written";
}

// After a power-on the film unit answers its first command with UNIT
// ATTENTION, power on or reset, and does not run it; a warm-up answers NOT
// READY, becoming ready, as often as set. INQUIRY and REQUEST SENSE are
// answered throughout. The flatbed starts settled unless told otherwise.
TEST(SimPowerOn, ReportsTheResetOnceThenWarmsUp) {
    struct Case {
        int profile;
        int32_t attention;
        uint32_t warmUp;
        bool expectAttention;
    };
    for (const Case &c :
         {Case{PATHMUX_PROFILE_FILM, -1, 2, true}, Case{PATHMUX_PROFILE_FLATBED600, -1, 0, false},
          Case{PATHMUX_PROFILE_FLATBED600, 1, 1, true}, Case{PATHMUX_PROFILE_FILM, 0, 0, false}}) {
        SCOPED_TRACE(c.profile);
        PathmuxSimSetPowerOn(c.attention, c.warmUp);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, 0), 0);
        Bytes inquiry(37);
        EXPECT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &inquiry), 0u);
        if (c.expectAttention) {
            ASSERT_EQ(Command({0x00, 0, 0, 0, 0, 0}), 1u);
            const Sense s = RequestSense();
            EXPECT_EQ(s.key, 0x6);
            EXPECT_EQ(s.asc, 0x29);
            EXPECT_EQ(s.ascq, 0x00);
        }
        for (uint32_t i = 0; i < c.warmUp; ++i) {
            ASSERT_EQ(Command({0x00, 0, 0, 0, 0, 0}), 1u);
            const Sense s = RequestSense();
            EXPECT_EQ(s.key, 0x2);
            EXPECT_EQ(s.asc, 0x04);
            EXPECT_EQ(s.ascq, 0x01);
        }
        EXPECT_EQ(Command({0x00, 0, 0, 0, 0, 0}), 0u);
        PathmuxClose();
    }
    PathmuxSimSetPowerOn(0, 0);
}

} // namespace
