/*
 * Drives the command functions against a transport that records what it is sent, and checks the
 * bytes, wait limits, data phases, retries and result codes that come out. A table of operations
 * runs through one parameterized test, and a second table feeds final statuses to a fixed command.
 * The remaining tests queue replies first, run commands, then read back the recorded commands and
 * the recorded sleeps. The functions patch descriptors held in gDriver, so a call can leave
 * changed bytes for the next one; the load-time table test therefore needs a driver state that
 * earlier tests have not touched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "command/commands.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

using test::Bytes;
using test::Direction;
using test::DriverTest;
using test::Hex;

// A buffer large enough for every operation's data phase.
std::vector<std::uint8_t> &Buffer() {
    // The longest transfer in the table is 0x020304 (131844) bytes against 0x30000 (196608) here,
    // so a longer case needs a bigger buffer. The static keeps one address for the whole run,
    // which the address checks rely on.
    static std::vector<std::uint8_t> buffer(0x30000, 0);
    return buffer;
}

// One row per call: run makes the call, and the other fields say what the transport must have
// seen. length counts for the row's direction, and rows with Direction::None use 0.
struct OperationCase {
    const char *name;
    std::function<ResultCode()> run;
    const char *cdb;
    std::uint16_t waitLimit;
    Direction direction;
    std::uint32_t length;
};

class CommandOperationTest : public DriverTest, public ::testing::WithParamInterface<OperationCase> {};

// Runs one table row and compares the single recorded command with it field by field.
TEST_P(CommandOperationTest, SendsItsCdbHeaderAndDataPhase) {
    const OperationCase &c = GetParam();
    // Set for each row, but visible only in the ReadDeviceInfo rows: their byte 4 is 02, and the
    // high byte 01 appears nowhere in the CDB.
    gDriver.interface.controls.lensIndex = 0x0102; // only the low byte travels
    EXPECT_EQ(c.run(), 1);
    // An assertion rather than an expectation, because Last() below needs a recorded command to
    // refer to.
    ASSERT_EQ(transport().CommandCount(), 1u);
    const test::RecordedCommand &sent = transport().Last();
    // The row's text goes to bytes and back, so both sides of the comparison have the format Hex
    // produces.
    EXPECT_EQ(sent.CdbHex(), Hex(Bytes(c.cdb)));
    EXPECT_EQ(sent.cdbLength, sent.cdb.size());
    EXPECT_EQ(sent.waitLimit, c.waitLimit);
    EXPECT_EQ(sent.direction, c.direction);
    // The row has one length, so the opposite direction must be 0. A read of 37 bytes gives in 37
    // and out 0, and a command without data gives 0 for both.
    const std::uint32_t in = c.direction == Direction::In ? c.length : 0;
    const std::uint32_t out = c.direction == Direction::Out ? c.length : 0;
    EXPECT_EQ(sent.dataInLength, in);
    EXPECT_EQ(sent.dataOutLength, out);
    // A buffer of length 0 carries no address; otherwise the caller's buffer.
    EXPECT_EQ(sent.dataInAddress, in ? Buffer().data() : nullptr);
    EXPECT_EQ(sent.dataOutAddress, out ? Buffer().data() : nullptr);
    // A command that succeeds at once must not enter the busy wait.
    EXPECT_TRUE(sleeps().empty());
}

std::uint8_t *Buf() {
    return Buffer().data();
}

// In the ten-byte transfers byte 0 is 28 for In and 2A for Out, and bytes 6 to 8 hold the length
// with the high byte first: 0x020304 becomes 02 03 04. Gamma joins the low bytes of its two
// qualifiers in byte 5, so 0x10 with 0x02 gives 12, and 0x101 with 0x220 gives 21.
const OperationCase kOperationCases[] = {
    {"TestUnitReadyLimit1", [] { return TestUnitReady(1); }, "00 00 00 00 00 00", 1, Direction::None, 0},
    {"TestUnitReadyLimit30", [] { return TestUnitReady(30); }, "00 00 00 00 00 00", 30, Direction::None, 0},
    {"Inquiry", [] { return Inquiry(Buf()); }, "12 00 00 00 25 00", 1, Direction::In, 37},
    {"SetWindow", [] { return SetWindow(Buf()); }, "24 00 00 00 00 00 00 00 45 00", 30, Direction::Out, 69},
    {"ReadImageDataCancel", [] { return ReadImageData(nullptr, 0); }, "28 00 00 00 00 00 00 00 00 00", 240,
     Direction::None, 0},
    {"ReadImageData24Bit", [] { return ReadImageData(Buf(), 0x00012345); }, "28 00 00 00 00 00 01 23 45 00",
     240, Direction::In, 0x12345},
    {"ReadShading", [] { return TransferShading(CommandDirection::In, 0x05, Buf(), 0x1234); },
     "28 00 01 00 00 05 00 12 34 00", 30, Direction::In, 0x1234},
    {"SendShading", [] { return TransferShading(CommandDirection::Out, 0x81, Buf(), 0x020304); },
     "2A 00 01 00 00 81 02 03 04 00", 30, Direction::Out, 0x020304},
    {"SendHalftone", [] { return TransferHalftone(Buf(), 65); }, "2A 00 02 00 00 80 00 00 41 00", 30,
     Direction::Out, 65},
    {"SendHalftoneLong", [] { return TransferHalftone(Buf(), 0x0102); }, "2A 00 02 00 00 80 00 01 02 00", 30,
     Direction::Out, 0x0102},
    {"SendGamma", [] { return TransferGamma(CommandDirection::Out, 0x10, 0x02, Buf(), 0x020000); },
     "2A 00 03 00 00 12 02 00 00 00", 30, Direction::Out, 0x020000},
    {"ReadGammaLowBytesOfQualifiers",
     [] { return TransferGamma(CommandDirection::In, 0x101, 0x220, Buf(), 512); },
     "28 00 03 00 00 21 00 02 00 00", 30, Direction::In, 512},
    {"ReadScanGeometry26", [] { return ReadScanGeometry(Buf(), 26); }, "28 00 80 00 00 00 00 00 1A 00", 30,
     Direction::In, 26},
    {"ReadScanGeometry16", [] { return ReadScanGeometry(Buf(), 16); }, "28 00 80 00 00 00 00 00 10 00", 30,
     Direction::In, 16},
    {"ReadModePage", [] { return TransferModePage(CommandDirection::In, Buf(), 12); },
     "28 00 81 00 00 00 00 00 0C 00", 60, Direction::In, 12},
    {"SendModePage", [] { return TransferModePage(CommandDirection::Out, Buf(), 12); },
     "2A 00 81 00 00 00 00 00 0C 00", 60, Direction::Out, 12},
    {"ReadDeviceInfo", [] { return ReadDeviceInfo(5, Buf()); }, "28 00 82 00 02 05 00 00 30 00", 30,
     Direction::In, 48},
    {"ReadDeviceInfoNoSource", [] { return ReadDeviceInfo(0, Buf()); }, "28 00 82 00 02 00 00 00 30 00", 30,
     Direction::In, 48},
    {"StartScan", [] { return StartScan(); }, "28 00 83 00 00 00 00 00 00 00", 120, Direction::None, 0},
};

// GoogleTest builds the test names from this string, so each row's name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Operations, CommandOperationTest, ::testing::ValuesIn(kOperationCases),
                         [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

class CommandTest : public DriverTest {};

// Calls of one operation share a descriptor, so each call has to rewrite all the bytes that vary.
// Here the mode page goes out with 2A first, and the read after it must put 28 back.
TEST_F(CommandTest, PatchedBytesStayForTheNextCallOfTheSameOperation) {
    std::uint8_t page[12] = {};
    ASSERT_EQ(TransferModePage(CommandDirection::Out, page, 12), 1);
    ASSERT_EQ(TransferModePage(CommandDirection::In, page, 12), 1);
    ASSERT_EQ(TestUnitReady(9), 1);
    ASSERT_EQ(ReadImageData(Buf(), 0x020B0C), 1);
    EXPECT_EQ(transport().CdbsHex(), (std::vector<std::string>{
                                         "2A 00 81 00 00 00 00 00 0C 00",
                                         "28 00 81 00 00 00 00 00 0C 00",
                                         "00 00 00 00 00 00",
                                         "28 00 00 00 00 00 02 0B 0C 00",
                                     }));
    // The limit is 1 at load time, so the 9 passed above has been stored in the shared descriptor
    // and not just used for that call.
    EXPECT_EQ(gDriver.command.descriptors.testUnitReady.waitLimit, 9);
    // The cancel rewrites the length bytes to zero.
    ASSERT_EQ(ReadImageData(nullptr, 0), 1);
    // Without the rewrite, bytes 6 to 8 would still ask for the 0x020B0C bytes of the previous
    // read.
    EXPECT_EQ(transport().Last().CdbHex(), "28 00 00 00 00 00 00 00 00 00");
}

TEST_F(CommandTest, DataInLandsInTheCallersBufferAndDataOutIsSentAsGiven) {
    std::uint8_t inquiry[37] = {};
    // The queued reply has five bytes although the command asks for 37, so the check below covers
    // just those five.
    transport().Good(Bytes("06 00 02 02 1F"));
    ASSERT_EQ(Inquiry(inquiry), 1);
    EXPECT_EQ(Hex(inquiry, 5), "06 00 02 02 1F");

    std::uint8_t window[69];
    // The largest value is 68 * 3 = 204, which fits a byte, so all 69 bytes differ and a shifted
    // or shortened copy shows up.
    for (std::size_t i = 0; i < sizeof window; ++i)
        window[i] = static_cast<std::uint8_t>(i * 3);
    ASSERT_EQ(SetWindow(window), 1);
    EXPECT_EQ(Hex(transport().Last().dataOut), Hex(window, sizeof window));
}

// Two busy replies and one good one make three commands with a 2000 ms sleep after each busy one.
TEST_F(CommandTest, BusyIsRetriedAfterTwoSecondsWithTheSameCommand) {
    transport().Busy(2).Good();
    std::uint8_t page[12] = {};
    EXPECT_EQ(TransferModePage(CommandDirection::In, page, 12), 1);
    ASSERT_EQ(transport().CommandCount(), 3u);
    // A retry must repeat the CDB, the length and the caller's address, or the data of the attempt
    // that succeeds would land elsewhere.
    for (const auto &c : transport().Commands()) {
        EXPECT_EQ(c.CdbHex(), "28 00 81 00 00 00 00 00 0C 00");
        EXPECT_EQ(c.dataInLength, 12u);
        EXPECT_EQ(c.dataInAddress, page);
    }
    EXPECT_EQ(sleeps(), (std::vector<std::uint32_t>{2000, 2000}));
}

// The limit counts retries, not attempts: the first command plus kBusyRetryLimit repeats are sent,
// and the last of them may still succeed.
TEST_F(CommandTest, BusyThatEndsOnTheLastRetryStillSucceeds) {
    transport().Busy(static_cast<int>(kBusyRetryLimit)).Good();
    EXPECT_EQ(StartScan(), 1);
    EXPECT_EQ(transport().CommandCount(), kBusyRetryLimit + 1);
    EXPECT_EQ(sleeps().size(), kBusyRetryLimit);
}

TEST_F(CommandTest, DeviceThatStaysBusyIsGivenUpWithTheBusyStatus) {
    // A handler answers each command with busy, so the loop can end only through its own limit.
    transport().SetHandler([](const test::RecordedCommand &, std::uint8_t *) { return 3u; });
    // Busy has no driver code of its own; the raw status 3 comes back once the retries are used
    // up.
    EXPECT_EQ(TestUnitReady(1), 3);
    EXPECT_EQ(transport().CommandCount(), kBusyRetryLimit + 1);
    // One sleep fewer than commands: after the last attempt the function returns without waiting
    // again.
    ASSERT_EQ(sleeps().size(), kBusyRetryLimit);
    // With 2000 ms a sleep, the five-minute minimum of 300000 ms needs a kBusyRetryLimit of at
    // least 150.
    std::uint64_t waited = 0;
    for (std::uint32_t ms : sleeps()) {
        EXPECT_EQ(ms, 2000u);
        waited += ms;
    }
    // Several minutes of waiting before giving up.
    EXPECT_GE(waited, 5u * 60u * 1000u);
}

// Pairs the 32-bit status from the transport with the signed code the caller gets.
struct StatusCase {
    std::uint32_t status;
    ResultCode code;
};

class StatusMappingTest : public DriverTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusMappingTest, FinalStatusBecomesTheResultCode) {
    transport().Status(GetParam().status);
    // This call has no data phase, so the queued status alone decides the result.
    EXPECT_EQ(ReadImageData(nullptr, 0), GetParam().code);
    EXPECT_EQ(transport().CommandCount(), 1u); // no sense fetched, no retry
    EXPECT_TRUE(sleeps().empty());
}

// 0 becomes 1, 2 becomes -1004 and 24 becomes -501; the other statuses pass through unchanged. The
// upper half is dropped before the mapping, so 0x00010000 counts as 0 and gives 1, while 0xFFFF
// read as a signed 16-bit value is -1. Status 3 has no row because it starts the retry loop.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusMappingTest,
                         ::testing::Values(StatusCase{0, 1}, StatusCase{2, -1004}, StatusCase{24, -501},
                                           StatusCase{4, 4}, StatusCase{7, 7}, StatusCase{23, 23},
                                           StatusCase{25, 25}, StatusCase{0x7FFF, 0x7FFF},
                                           // only the low 16 bits are the status
                                           StatusCase{0x00010000, 1}, StatusCase{0xABCD0002, -1004},
                                           StatusCase{0x0000FFFF, -1}));

// ExecuteDescriptor sends the descriptor once and hands back the low 16 bits of the status: busy
// comes back as 3 at once, and 0x00050001 comes back as 1.
TEST_F(CommandTest, DirectExecutionRunsOnceWithoutRetryOrMapping) {
    std::uint8_t page[12] = {};
    transport().Busy(1);
    EXPECT_EQ(ExecuteDescriptor(gDriver.command.descriptors.holderStatusRead, CommandDirection::In, page, 10),
              3);
    transport().Status(0x00050001);
    EXPECT_EQ(ExecuteDescriptor(gDriver.command.descriptors.sensorRead, CommandDirection::In, page, 9), 1);
    // Two calls and two commands show that the busy one was not repeated.
    ASSERT_EQ(transport().CommandCount(), 2u);
    EXPECT_EQ(transport().Command(0).CdbHex(), "28 00 81 00 00 00 00 00 0A 00");
    EXPECT_EQ(transport().Command(0).waitLimit, 60);
    EXPECT_EQ(transport().Command(0).dataInLength, 10u);
    EXPECT_EQ(transport().Command(1).CdbHex(), "28 00 81 00 00 00 00 00 09 00");
    EXPECT_EQ(transport().Command(1).waitLimit, 1);
    EXPECT_EQ(transport().Command(1).dataInLength, 9u);
    EXPECT_TRUE(sleeps().empty());
}

// Pins the bytes and limits that the patching functions start from. Fields a call fills in are not
// yet final here: the halftone length is 0x0101 until a call replaces it.
TEST_F(CommandTest, LoadTimeTableHoldsTheDescriptorsAsGiven) {
    const CommandDescriptors &d = gDriver.command.descriptors;
    // The descriptor is held by reference, so the loop reads the driver's own entry.
    struct Row {
        const CommandDescriptor &descriptor;
        std::uint16_t waitLimit;
        const char *cdb;
    };
    const Row rows[] = {
        {d.testUnitReady, 1, "00 00 00 00 00 00"},
        {d.requestSense, 1, "03 00 00 00 0E 00"},
        {d.inquiry, 1, "12 00 00 00 25 00"},
        {d.setWindow, 30, "24 00 00 00 00 00 00 00 45 00"},
        {d.readImageData, 240, "28 00 00 00 00 00 00 00 00 00"},
        {d.transferShading, 30, "28 00 01 00 00 00 00 00 00 00"},
        {d.transferHalftone, 30, "28 00 02 00 00 00 00 01 01 00"},
        {d.transferGamma, 30, "28 00 03 00 00 00 00 00 00 00"},
        {d.readScanGeometry, 30, "28 00 80 00 00 00 00 00 10 00"},
        {d.transferModePage, 60, "28 00 81 00 00 00 00 00 0C 00"},
        {d.readDeviceInfo, 30, "28 00 82 00 00 00 00 00 30 00"},
        {d.startScan, 120, "28 00 83 00 00 00 00 00 00 00"},
        {d.holderStatusRead, 60, "28 00 81 00 00 00 00 00 0A 00"},
        {d.sensorRead, 1, "28 00 81 00 00 00 00 00 09 00"},
    };
    for (const Row &row : rows) {
        // The CDB text tells the rows apart in a failure message, since the loop runs the same
        // checks for each.
        SCOPED_TRACE(row.cdb);
        EXPECT_EQ(row.descriptor.waitLimit, row.waitLimit);
        // Hex stops at cdbLength, so this also catches a wrong length, such as 10 for a six-byte
        // command.
        EXPECT_EQ(Hex(row.descriptor.cdb.data(), row.descriptor.cdbLength), row.cdb);
    }
}

} // namespace
} // namespace orvand
