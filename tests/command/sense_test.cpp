#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "command/commands.h"
#include "command/sense.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

using test::DriverTest;
using test::FixedSense;
using test::Hex;

constexpr const char *kRequestSenseCdb = "03 00 00 00 0E 00";

struct SenseCase {
    std::uint8_t asc;
    std::uint8_t ascq;
    ResultCode code;
};

class SenseTableTest : public DriverTest, public ::testing::WithParamInterface<SenseCase> {};

// A command ending in a check condition is answered by REQUEST SENSE and the
// pair's code, through the command step.
TEST_P(SenseTableTest, CheckConditionMapsTheSensePair) {
    const SenseCase &c = GetParam();
    transport().CheckCondition(c.asc, c.ascq);
    EXPECT_EQ(TestUnitReady(1), c.code);
    ASSERT_EQ(transport().CommandCount(), 2u);
    const test::RecordedCommand &sense = transport().Command(1);
    EXPECT_EQ(sense.CdbHex(), kRequestSenseCdb);
    EXPECT_EQ(sense.waitLimit, 1);
    EXPECT_EQ(sense.direction, test::Direction::In);
    EXPECT_EQ(sense.dataInLength, 14u);
    EXPECT_EQ(Hex(gDriver.command.sense.senseData.data(), kSenseLength), Hex(FixedSense(c.asc, c.ascq)));
    EXPECT_EQ(SenseCodeFor(c.asc, c.ascq), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SenseTableTest,
    ::testing::Values(
        // diagnostic failure: the lowest set qualifier bit of 0..5 decides
        SenseCase{0x40, 0x01, -200}, SenseCase{0x40, 0x03, -200}, SenseCase{0x40, 0x02, -201},
        SenseCase{0x40, 0x06, -201}, SenseCase{0x40, 0x04, -202}, SenseCase{0x40, 0x08, -203},
        SenseCase{0x40, 0x10, -208}, SenseCase{0x40, 0x30, -208}, SenseCase{0x40, 0x20, -205},
        SenseCase{0x40, 0xE0, -205}, SenseCase{0x40, 0xC0, -3}, SenseCase{0x40, 0x40, -3},
        SenseCase{0x40, 0x00, -3}, SenseCase{0x40, 0xFF, -200},
        // the pair table
        SenseCase{0x00, 0x00, 1}, SenseCase{0x00, 0x05, -305}, SenseCase{0x03, 0x00, -707},
        SenseCase{0x1A, 0x00, -705}, SenseCase{0x20, 0x00, -100}, SenseCase{0x24, 0x00, -100},
        SenseCase{0x25, 0x00, -703}, SenseCase{0x26, 0x00, -701}, SenseCase{0x26, 0x02, -706},
        SenseCase{0x2C, 0x00, -601}, SenseCase{0x2C, 0x01, -708}, SenseCase{0x2C, 0x02, -700},
        SenseCase{0x3A, 0x00, -704}, SenseCase{0x3D, 0x00, -1}, SenseCase{0x49, 0x00, -702},
        SenseCase{0x4A, 0x00, -600}, SenseCase{0x4B, 0x00, -602}, SenseCase{0x53, 0x00, -206},
        SenseCase{0x54, 0x00, -710}, SenseCase{0x55, 0x00, -8000}, SenseCase{0x60, 0x00, -204},
        SenseCase{0x80, 0x00, -709}));

struct UnlistedCase {
    std::uint8_t asc;
    std::uint8_t ascq;
    std::uint8_t key;
    ResultCode code;
};

class UnlistedSenseTest : public DriverTest, public ::testing::WithParamInterface<UnlistedCase> {};

// A pair the table does not hold (both bytes must match) names no code. Under
// NO SENSE or RECOVERED ERROR the command ran and counts as success; under any
// other key it did not run, and a read must not pass its untouched buffer off
// as the device's data.
TEST_P(UnlistedSenseTest, CountsAsSuccessOnlyWhenTheKeySaysTheCommandRan) {
    const UnlistedCase &c = GetParam();
    transport().CheckConditionWithSense(FixedSense(c.asc, c.ascq, c.key));
    EXPECT_EQ(TestUnitReady(1), c.code);
    EXPECT_EQ(SenseCodeFor(c.asc, c.ascq), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, UnlistedSenseTest,
    ::testing::Values(UnlistedCase{0x04, 0x01, 0x2, -1004}, UnlistedCase{0x2C, 0x03, 0x5, -1004},
                      UnlistedCase{0x3A, 0x01, 0x2, -1004}, UnlistedCase{0x26, 0x01, 0x5, -1004},
                      UnlistedCase{0x80, 0x01, 0x4, -1004}, UnlistedCase{0xFF, 0xFF, 0xB, -1004},
                      UnlistedCase{0x04, 0x01, 0x0, 1}, UnlistedCase{0x00, 0x04, 0x0, 1},
                      UnlistedCase{0x80, 0x01, 0x1, 1}));

class SenseTest : public DriverTest {};

TEST_F(SenseTest, OnlyBytesTwelveAndThirteenDecide) {
    std::array<std::uint8_t, kSenseLength> sense{};
    sense.fill(0xFF);
    sense[12] = 0x2C;
    sense[13] = 0x01;
    EXPECT_EQ(InterpretSense(sense), -708);
}

TEST_F(SenseTest, FailingRequestSenseGivesItsOwnCode) {
    transport().CheckConditionWithoutSense().Status(2);
    EXPECT_EQ(StartScan(), -1004);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{"28 00 83 00 00 00 00 00 00 00", kRequestSenseCdb}));
}

TEST_F(SenseTest, BusyRequestSenseIsWaitedOut) {
    transport().CheckConditionWithoutSense().Busy(1).Good(FixedSense(0x3A, 0x00));
    EXPECT_EQ(StartScan(), -704);
    EXPECT_EQ(transport().CdbsHex(), (std::vector<std::string>{"28 00 83 00 00 00 00 00 00 00",
                                                               kRequestSenseCdb, kRequestSenseCdb}));
    EXPECT_EQ(sleeps(), (std::vector<std::uint32_t>{2000}));
}

TEST_F(SenseTest, NestedCheckConditionMapsTheInnerSense) {
    // The first REQUEST SENSE ends in a check condition itself; the second
    // one's sense decides the code of the whole chain.
    transport().CheckConditionWithoutSense().CheckCondition(0x60, 0x00);
    EXPECT_EQ(TestUnitReady(1), -204);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{"00 00 00 00 00 00", kRequestSenseCdb, kRequestSenseCdb}));
    EXPECT_EQ(gDriver.command.sense.nestedSense, 0u);
}

TEST_F(SenseTest, EndlessCheckConditionsAreGivenUp) {
    transport().SetHandler([](const test::RecordedCommand &, std::uint8_t *) { return 1u; });
    EXPECT_EQ(TestUnitReady(1), kSenseChainFailure);
    EXPECT_EQ(kSenseChainFailure, -1004);
    ASSERT_EQ(transport().CommandCount(), 1u + kMaxNestedSense);
    for (std::size_t i = 1; i < transport().CommandCount(); ++i)
        EXPECT_EQ(transport().Command(i).CdbHex(), kRequestSenseCdb);
    EXPECT_EQ(gDriver.command.sense.nestedSense, 0u);

    // The bound is per chain: the next command is served normally.
    transport().SetHandler(nullptr);
    transport().CheckCondition(0x2C, 0x01);
    EXPECT_EQ(TestUnitReady(1), -708);
}

TEST_F(SenseTest, KeptSenseIsCopiedAndOverwrittenByEveryRequestSense) {
    std::uint8_t copy[kSenseLength];
    std::fill(std::begin(copy), std::end(copy), std::uint8_t{0xAA});
    CopyLastSense(copy);
    EXPECT_EQ(Hex(copy, kSenseLength), Hex(std::vector<std::uint8_t>(kSenseLength, 0))); // zero at load

    const test::ByteVector sense = test::Bytes("70 00 06 00 00 00 00 06 00 00 00 00 3A 00");
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(TestUnitReady(1), -704);
    CopyLastSense(copy);
    EXPECT_EQ(Hex(copy, kSenseLength), Hex(sense));

    // A REQUEST SENSE that fails still leaves what the transport wrote.
    transport().CheckConditionWithoutSense().Reply({2, test::Bytes("71 00 02"), std::nullopt, true});
    EXPECT_EQ(TestUnitReady(1), -1004);
    std::array<std::uint8_t, kSenseLength> viaSpan{};
    CopyLastSense(viaSpan);
    EXPECT_EQ(Hex(viaSpan.data(), kSenseLength), "71 00 02 00 00 00 00 00 00 00 00 00 00 00");
}

} // namespace
} // namespace orvand
