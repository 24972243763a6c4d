#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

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
        // the pair table (00h/00h depends on the key: below)
        SenseCase{0x00, 0x05, -305}, SenseCase{0x03, 0x00, -707}, SenseCase{0x1A, 0x00, -705},
        SenseCase{0x20, 0x00, -100}, SenseCase{0x24, 0x00, -100}, SenseCase{0x25, 0x00, -703},
        SenseCase{0x26, 0x00, -701}, SenseCase{0x26, 0x02, -706}, SenseCase{0x2C, 0x00, -601},
        SenseCase{0x2C, 0x01, -708}, SenseCase{0x2C, 0x02, -700}, SenseCase{0x3A, 0x00, -704},
        SenseCase{0x3D, 0x00, -1}, SenseCase{0x49, 0x00, -702}, SenseCase{0x4A, 0x00, -600},
        SenseCase{0x4B, 0x00, -602}, SenseCase{0x53, 0x00, -206}, SenseCase{0x54, 0x00, -710},
        SenseCase{0x55, 0x00, -8000}, SenseCase{0x60, 0x00, -204}, SenseCase{0x80, 0x00, -709}));

struct UnlistedCase {
    std::uint8_t asc;
    std::uint8_t ascq;
    std::uint8_t key;
    ResultCode code;
};

class UnlistedSenseTest : public DriverTest, public ::testing::WithParamInterface<UnlistedCase> {};

// A pair the table does not hold (both bytes must match) names no code, and
// 00h/00h says nothing beyond the key. Under NO SENSE or RECOVERED ERROR the
// command ran and counts as success; under NOT READY (other than becoming
// ready) it fails at once; under any other key it did not run, and a read must
// not pass its untouched buffer off as the device's data.
TEST_P(UnlistedSenseTest, CountsAsSuccessOnlyWhenTheKeySaysTheCommandRan) {
    const UnlistedCase &c = GetParam();
    transport().CheckConditionWithSense(FixedSense(c.asc, c.ascq, c.key));
    EXPECT_EQ(TestUnitReady(1), c.code);
    EXPECT_EQ(transport().CommandCount(), 2u) << "not sent again";
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(SenseCodeFor(c.asc, c.ascq), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, UnlistedSenseTest,
    ::testing::Values(UnlistedCase{0x2C, 0x03, 0x5, -1004}, UnlistedCase{0x3A, 0x01, 0x2, -1012},
                      UnlistedCase{0x04, 0x00, 0x2, -1012}, UnlistedCase{0x26, 0x01, 0x5, -1004},
                      UnlistedCase{0x80, 0x01, 0x4, -1004}, UnlistedCase{0xFF, 0xFF, 0xB, -1004},
                      UnlistedCase{0x04, 0x01, 0x0, 1}, UnlistedCase{0x00, 0x04, 0x0, 1},
                      UnlistedCase{0x80, 0x01, 0x1, 1}, UnlistedCase{0x00, 0x00, 0x0, 1},
                      UnlistedCase{0x00, 0x00, 0x1, 1}, UnlistedCase{0x00, 0x00, 0x5, -1004},
                      UnlistedCase{0x00, 0x00, 0x4, -1004}, UnlistedCase{0x00, 0x00, 0x2, -1012}));

// On a command that reads data, a check condition says the transfer did not
// complete as asked: a sense that counts as success for other commands (no
// additional information, NO SENSE or RECOVERED ERROR, with or without ILI and
// a residue) fails the read; end of data keeps its code, a listed failure its
// own. The same sense on a command without data-in counts as before.
struct ReadSenseCase {
    const char *name;
    std::uint8_t asc, ascq, keyByte; // keyByte: sense byte 2 (key and ILI bit 0x20)
    std::uint32_t residue;           // information field, bytes 3..6
    ResultCode onRead, onStart;
};

class ReadSenseTest : public DriverTest, public ::testing::WithParamInterface<ReadSenseCase> {};

TEST_P(ReadSenseTest, ACheckConditionOnAReadNeverCountsAsItsData) {
    const ReadSenseCase &c = GetParam();
    test::ByteVector sense = FixedSense(c.asc, c.ascq, c.keyByte);
    sense[3] = static_cast<std::uint8_t>(c.residue >> 24);
    sense[4] = static_cast<std::uint8_t>(c.residue >> 16);
    sense[5] = static_cast<std::uint8_t>(c.residue >> 8);
    sense[6] = static_cast<std::uint8_t>(c.residue);
    std::uint8_t buffer[64] = {};
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(ReadImageData(buffer, sizeof buffer), c.onRead);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{"28 00 00 00 00 00 00 00 40 00", kRequestSenseCdb}))
        << "not sent again";
    std::uint8_t info[kDeviceInfoLength] = {};
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(ReadDeviceInfo(4, info), c.onRead);
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(StartScan(), c.onStart);
    const std::uint8_t list[kWindowListLength] = {};
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(SetWindow(list), c.onStart);
    EXPECT_EQ(transport().CommandCount(), 8u);
    EXPECT_TRUE(sleeps().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSenseTest,
    ::testing::Values(ReadSenseCase{"no_sense", 0x00, 0x00, 0x00, 0, -1004, 1},
                      ReadSenseCase{"no_sense_ili_residue", 0x00, 0x00, 0x20, 32, -1004, 1},
                      ReadSenseCase{"recovered_error", 0x00, 0x00, 0x01, 0, -1004, 1},
                      ReadSenseCase{"unlisted_pair_no_sense", 0x04, 0x01, 0x00, 0, -1004, 1},
                      ReadSenseCase{"end_of_data", 0x00, 0x05, 0x40, 32, -305, -305},
                      ReadSenseCase{"listed_failure", 0x4A, 0x00, 0x0B, 0, -600, -600}),
    [](const ::testing::TestParamInfo<ReadSenseCase> &p) { return std::string(p.param.name); });

// Sense data the REQUEST SENSE did not bring whole: not fixed format (a
// buffer left zero, a descriptor-format code) or fewer additional bytes than
// ASC and ASCQ need. Zeros in their place would read as 00h/00h, "no sense".
struct MissingCase {
    const char *name;
    std::uint8_t responseCode;
    std::uint8_t additionalLength;
};

class MissingSenseTest : public DriverTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingSenseTest, IsAFailure) {
    test::ByteVector sense = FixedSense(0x00, 0x00, 0x0);
    sense[0] = GetParam().responseCode;
    sense[7] = GetParam().additionalLength;
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(TestUnitReady(1), -1004);
    EXPECT_EQ(ConditionOf(std::span<const std::uint8_t, kSenseLength>(sense.data(), kSenseLength)),
              SenseCondition::Missing);
}

INSTANTIATE_TEST_SUITE_P(Cases, MissingSenseTest,
                         ::testing::Values(MissingCase{"all_zero", 0x00, 0x00},
                                           MissingCase{"descriptor", 0x72, 6},
                                           MissingCase{"no_ascq", 0x70, 5}, MissingCase{"no_asc", 0x70, 4}),
                         [](const ::testing::TestParamInfo<MissingCase> &p) {
                             return std::string(p.param.name);
                         });

class SenseConditionTest : public DriverTest {};

TEST_F(SenseConditionTest, DeferredAndValidBitSenseIsRead) {
    test::ByteVector sense = FixedSense(0x2C, 0x01);
    sense[0] = 0xF1; // valid bit, deferred error
    transport().CheckConditionWithSense(sense);
    EXPECT_EQ(TestUnitReady(1), -708);
}

// A unit attention (the scanner was reset, or its parameters changed) reports
// a condition, not the command's failure: the command is sent again, up to
// three times in a row, without a wait.
TEST_F(SenseConditionTest, UnitAttentionSendsTheCommandAgain) {
    transport().CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6));
    transport().CheckConditionWithSense(FixedSense(0x2A, 0x01, 0x6));
    EXPECT_EQ(TestUnitReady(1), 1);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{"00 00 00 00 00 00", kRequestSenseCdb, "00 00 00 00 00 00",
                                        kRequestSenseCdb, "00 00 00 00 00 00"}));
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(SenseConditionTest, UnitAttentionFourTimesInARowIsTheAnswer) {
    for (int i = 0; i < 4; ++i)
        transport().CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6));
    transport().Good();
    EXPECT_EQ(TestUnitReady(1), -1011);
    EXPECT_EQ(transport().CommandCount(), 8u) << "the command and three more, each with its sense";
    EXPECT_EQ(transport().PendingReplies(), 1u);
}

// With the scan's window in the scanner, a reset has lost the scan's
// settings: the command is not sent again and the scan fails.
TEST_F(SenseConditionTest, UnitAttentionAfterTheWindowIsTheScannersReset) {
    const std::uint8_t list[kWindowListLength] = {};
    ASSERT_EQ(SetWindow(list), 1);
    transport().CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6));
    EXPECT_EQ(StartScan(), -1011);
    EXPECT_EQ(transport().CommandCount(), 3u);
    // Once the scan is forgotten, the next command is sent again as usual.
    ForgetScanSettings();
    transport().CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6));
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(transport().CommandCount(), 6u);
}

// NOT READY, becoming ready (a cold lamp, the carriage going home) is waited
// out like a busy device, 2000 ms a time, for at most 45 waits (90 s).
TEST_F(SenseConditionTest, BecomingReadyIsWaitedOut) {
    transport().CheckConditionWithSense(FixedSense(0x04, 0x01, 0x2));
    transport().CheckConditionWithSense(FixedSense(0x04, 0x01, 0x2));
    EXPECT_EQ(TestUnitReady(1), 1);
    EXPECT_EQ(transport().CommandCount(), 5u);
    EXPECT_EQ(sleeps(), (std::vector<std::uint32_t>{2000, 2000}));
}

TEST_F(SenseConditionTest, BecomingReadyForMoreThanNinetySecondsIsTheAnswer) {
    std::uint32_t commands = 0;
    transport().SetHandler([&](const test::RecordedCommand &c, std::uint8_t *in) -> std::uint32_t {
        ++commands;
        if (c.Opcode() == 0x03) {
            const test::ByteVector sense = FixedSense(0x04, 0x01, 0x2);
            std::copy(sense.begin(), sense.end(), in);
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(TestUnitReady(1), -1013);
    EXPECT_EQ(commands, 2u * 46u);
    EXPECT_EQ(sleeps(), std::vector<std::uint32_t>(45, 2000));
}

class SenseTest : public DriverTest {};

// A listed pair (other than 00h/00h) keeps its code whatever the key and the
// bytes the driver does not read.
TEST_F(SenseTest, AListedPairDecidesWhateverTheOtherBytes) {
    std::array<std::uint8_t, kSenseLength> sense{};
    sense.fill(0xFF);
    sense[0] = 0xF0;
    sense[12] = 0x2C;
    sense[13] = 0x01;
    EXPECT_EQ(InterpretSense(sense), -708);
    sense[2] = 0x06;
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
