// The simulated scanner's command log and its short data-in fault.
#include "sim_client.h"

#include <gtest/gtest.h>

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

} // namespace
