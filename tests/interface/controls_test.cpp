// Lamp, sample-line and lens controls: the cached mode page they read and
// send, the support check asked once, and the state a failing command leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_util.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// The tests compare this address with the buffer a recorded command was given. A match shows that
// pages are read into and sent from the cache itself, not a temporary copy.
const void *CacheAddress() {
    return gDriver.command.modePageCache.bytes.data();
}
std::string CacheHex() {
    return Hex(ToVector(gDriver.command.modePageCache.bytes));
}

// The defaults are marker values, so a call that leaves the word or the time alone can be told
// from one that writes zero there. Tests copy the block before the call and then compare its bytes
// with that copy.
LampBlock Lamp(std::uint16_t word = 0xEEEE, std::int32_t seconds = static_cast<std::int32_t>(kMarkerWord)) {
    LampBlock block = MarkedBlock<LampBlock>();
    block.lampWord = word;
    block.lampOffTime = seconds;
    return block;
}

class LampTest : public DriverTest {};

TEST_F(LampTest, GetWithTheTimeSelectedReadsOnce) {
    // Bit 0x10 of byte 1 is already set, so the call needs no select and no second read. In byte
    // 4, 0x8A is the timer bit 0x80 plus 10 minutes.
    transport().Good(ModePage("FF 10 00 00 8A 00 00 00 00 00 00 00"));
    LampBlock block = Lamp();
    LampBlock expected = block;
    vGetLampStatus(&block);

    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbReadModePage}));
    EXPECT_EQ(transport().Command(0).dataInAddress, CacheAddress());
    expected.result = 0x00000001;
    // 0xFF & 3 gives the lamp bits 0x0003, the timer bit of byte 4 gives 0x8000 and the selected
    // time gives 0x4000, together 0xC003. The 10 minutes become 600 seconds in secondLampTime,
    // while lampOffTime keeps its marker.
    expected.lampWord = 0xC003;
    expected.secondLampTime = 600;
    EXPECT_TRUE(SameBytes(block, expected));
}

// With bit 0x10 of byte 1 clear in the first page, the call sets it, sends the page and reads
// again. If the bit comes back set, the time goes to secondLampTime and the word gains 0x4000;
// otherwise the time goes to lampOffTime.
TEST_F(LampTest, GetSelectsTheTimeAndReadsAgain) {
    struct Case {
        const char *name;
        const char *first;
        const char *second;
        std::uint16_t word;
        std::int32_t offTime;    // kMarkerWord: not written
        std::int32_t secondTime; // kMarkerWord: not written
    };
    const std::int32_t untouched = static_cast<std::int32_t>(kMarkerWord);
    // In the first row, 03 and 05 give lamp bits 3 without a timer. The second page then has bit
    // 0x10 and 0x87, so the word is 0x4003 and the time 7 * 60 = 420. The timer bit in 0x87 does
    // not reach the word, because 0x8000 follows the first page.
    const Case cases[] = {
        // The lamp word reflects the first read, the time the last one.
        {"device takes the selection", "03 00 00 00 05", "00 10 00 00 87", 0x4003, untouched, 420},
        {"device ignores it", "81 00 00 00 85", "00 00 00 00 07", 0x8001, 420, untouched},
        {"no lamps, zero time", "00 EF 00 00 00", "FF EF 00 00 00", 0x0000, 0, untouched},
    };
    for (const Case &c : cases) {
        transport().Reset();
        transport().Good(ModePage(c.first)).Good().Good(ModePage(c.second));
        LampBlock block = Lamp();
        LampBlock expected = block;
        vGetLampStatus(&block);

        ASSERT_EQ(transport().CdbsHex(),
                  (std::vector<std::string>{kCdbReadModePage, kCdbSendModePage, kCdbReadModePage}))
            << c.name;
        // The send must carry the first page with just this bit added, so the device gets its
        // other settings back as they were read. In the last row byte 1 goes from 0xEF to 0xFF.
        ByteVector sent = ModePage(c.first);
        sent[1] |= 0x10;
        EXPECT_EQ(transport().Command(1).dataOut, sent) << c.name;
        EXPECT_EQ(transport().Command(1).dataOutAddress, CacheAddress()) << c.name;
        EXPECT_EQ(transport().Command(2).dataInAddress, CacheAddress()) << c.name;
        EXPECT_EQ(CacheHex(), Hex(ModePage(c.second))) << c.name;
        expected.result = 0x00000001;
        expected.lampWord = c.word;
        expected.lampOffTime = c.offTime;
        expected.secondLampTime = c.secondTime;
        EXPECT_TRUE(SameBytes(block, expected)) << c.name;
    }
}

// The word is written after the first read and the times after the last one, so a failure in
// between leaves a new word next to marker times. Nothing is rolled back.
TEST_F(LampTest, GetFailuresLeaveWhatWasWrittenSoFar) {
    struct Case {
        const char *name;
        void (*script)(FakeTransport &);
        std::size_t commands;
        std::uint32_t result;
        std::uint16_t word;
    };
    // A check condition costs one more command to fetch the sense, so "select send" counts three:
    // read, send, sense. The results are negative 16-bit codes widened without their sign:
    // 0x0000FC14 is -1004, 0x0000FD3E is -706 and 0x0000FE0B is -501.
    const Case cases[] = {
        {"first read", [](FakeTransport &t) { t.Status(2); }, 1, 0x0000FC14, 0xEEEE},
        {"select send", [](FakeTransport &t) { t.Good(ModePage("01")).CheckCondition(0x26, 0x02); }, 3,
         0x0000FD3E, 0x0001},
        {"second read", [](FakeTransport &t) { t.Good(ModePage("02")).Good().Status(24); }, 3, 0x0000FE0B,
         0x0002},
    };
    for (const Case &c : cases) {
        transport().Reset();
        c.script(transport());
        LampBlock block = Lamp();
        LampBlock expected = block;
        vGetLampStatus(&block);
        EXPECT_EQ(transport().CommandCount(), c.commands) << c.name;
        expected.result = c.result;
        expected.lampWord = c.word;
        EXPECT_TRUE(SameBytes(block, expected)) << c.name;
    }
}

// Set does no read first; it edits the cache and sends it. On a fresh driver the cache is zero, so
// the bytes it does not set go out as 00. The 600 seconds become 0x0A in byte 4.
TEST_F(LampTest, SetAsTheFirstCallSendsZeroBeyondItsBytes) {
    transport().Good();
    LampBlock block = Lamp(0x0001, 600);
    LampBlock expected = block;
    vSetLampStatus(&block);
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbSendModePage}));
    EXPECT_EQ(Hex(transport().Command(0).dataOut), "01 00 00 00 0A 00 00 00 00 00 00 00");
    EXPECT_EQ(transport().Command(0).dataOutAddress, CacheAddress());
    expected.result = 0x00000001;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(gDriver.interface.controls.lampOffMinutes, 10);
    EXPECT_FALSE(gDriver.interface.controls.lampTimerFlag);
}

TEST_F(LampTest, SetRoundsToTheNearestMinuteUpTo127) {
    // Half a minute rounds up: 29 gives 0 and 30 gives 1, 89 gives 1 and 90 gives 2. The limit of
    // 127 is the largest value below the timer bit, so 7650 seconds, which would round to 128, has
    // to stop there or it would spill into that bit.
    const std::pair<std::int32_t, std::uint8_t> cases[] = {
        {0, 0},      {29, 0},     {30, 1},     {89, 1},        {90, 2},     {7620, 127},
        {7649, 127}, {7650, 127}, {7680, 127}, {1000000, 127}, {-100, 127}, // a negative time counts as a
                                                                            // huge unsigned number of seconds
    };
    for (const auto &[seconds, minutes] : cases) {
        transport().Reset();
        gDriver.command.modePageCache.bytes = {};
        LampBlock block = Lamp(0x0000, seconds);
        vSetLampStatus(&block);
        EXPECT_EQ(transport().Last().dataOut[4], minutes) << seconds;
        EXPECT_EQ(gDriver.interface.controls.lampOffMinutes, minutes) << seconds;
    }
}

// The call replaces the low two bits of byte 0, clears bit 0x10 of byte 1 and rewrites byte 4. In
// the first row FD becomes FF, 1F becomes 0F and FF becomes 82, the timer bit plus 2 minutes.
TEST_F(LampTest, SetChangesOnlyTheLampBytesOfTheCache) {
    const struct {
        const char *name;
        std::uint16_t word;
        std::int32_t seconds;
        const char *sent;
        bool timer;
    } cases[] = {
        {"both lamps and the timer", 0x8003, 120, "FF 0F AA BB 82 CC DD EE 11 22 33 44", true},
        {"lamp 2 only", 0x0002, 60, "FE 0F AA BB 01 CC DD EE 11 22 33 44", false},
        {"no lamps; other bits ignored", 0x7FFC, 0, "FC 0F AA BB 00 CC DD EE 11 22 33 44", false},
    };
    for (const auto &c : cases) {
        transport().Reset();
        gDriver.command.modePageCache.bytes = {0xFD, 0x1F, 0xAA, 0xBB, 0xFF, 0xCC,
                                               0xDD, 0xEE, 0x11, 0x22, 0x33, 0x44};
        // The flag starts at the opposite of the expected value, so a call that did not write it
        // would fail in each row.
        gDriver.interface.controls.lampTimerFlag = !c.timer;
        LampBlock block = Lamp(c.word, c.seconds);
        vSetLampStatus(&block);
        EXPECT_EQ(Hex(transport().Command(0).dataOut), c.sent) << c.name;
        EXPECT_EQ(CacheHex(), c.sent) << c.name;
        EXPECT_EQ(gDriver.interface.controls.lampTimerFlag, c.timer) << c.name;
    }
}

// The cache and the control state are updated before the send and stay that way when it fails:
// word 0x8002 and 300 seconds leave 02 in byte 0 and 0x80 | 5 = 0x85 in byte 4. A later call that
// sends the cache without reading, such as vAPSFilmScroll, would carry these bytes along.
TEST_F(LampTest, AFailedSendLeavesCacheAndStateChanged) {
    transport().Status(2);
    LampBlock block = Lamp(0x8002, 300);
    vSetLampStatus(&block);
    EXPECT_EQ(Val(block.result), 0x0000FC14u);
    EXPECT_EQ(CacheHex(), "02 00 00 00 85 00 00 00 00 00 00 00");
    EXPECT_EQ(gDriver.interface.controls.lampOffMinutes, 5);
    EXPECT_TRUE(gDriver.interface.controls.lampTimerFlag);
}

// ---------------------------------------------------------------------------

SampleLinesBlock Samples(std::uint16_t count = 0xEEEE) {
    SampleLinesBlock block = MarkedBlock<SampleLinesBlock>();
    block.sampleLines = count;
    return block;
}

// Support is bit 0x08 of byte 47. The unsupported page holds the complement 0xF7, so testing
// another bit, or the byte for non-zero, would wrongly report support.
ByteVector SupportPage(bool supported) {
    DeviceInfoFields info;
    info.byte47 = supported ? 0x08 : 0xF7;
    return info.Bytes();
}

class SampleLinesTest : public DriverTest {};

// The answer is kept in multiSampleSupport, so the first call costs one device information read
// and the later ones none. The length of 48 is the least that includes byte 47. Set stores its
// count in the driver, and the next Get returns that 7.
TEST_F(SampleLinesTest, GetAsksTheDeviceOnce) {
    transport().Good(SupportPage(true));
    SampleLinesBlock block = Samples();
    SampleLinesBlock expected = block;
    vGetSampleLines(&block);
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{DeviceInfoCdb(0)}));
    EXPECT_EQ(transport().Command(0).dataInLength, 48u);
    expected.result = 0x00000001;
    expected.sampleLines = 1;
    expected.sampleLinesMaximum = 32;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, 1);

    block = Samples(7);
    vSetSampleLines(&block);
    block = Samples();
    vGetSampleLines(&block);
    EXPECT_EQ(Val(block.sampleLines), 7);
    EXPECT_EQ(transport().CommandCount(), 1u);
}

// The first pass asks through Get and the second finds the stored 0 through Set, hence one command
// in all. 0xFFFFFC0E is -1010 with its sign kept over 32 bits. The 3 in the driver and the 9 in
// the block both stay as they were.
TEST_F(SampleLinesTest, UnsupportedDeviceAnswersMinus1010WithoutAskingAgain) {
    transport().Good(SupportPage(false));
    gDriver.interface.controls.sampleLines = 3;
    for (int call = 0; call < 2; ++call) {
        SampleLinesBlock block = Samples(9);
        SampleLinesBlock expected = block;
        if (call == 0)
            vGetSampleLines(&block);
        else
            vSetSampleLines(&block);
        expected.result = 0xFFFFFC0E;
        EXPECT_TRUE(SameBytes(block, expected)) << call;
    }
    EXPECT_EQ(transport().CommandCount(), 1u);
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, 0);
    EXPECT_EQ(gDriver.interface.controls.sampleLines, 3);
}

// A support value of -1 means the device has not answered yet. A failed read must leave it there,
// since storing 0 would turn one error into a lasting "unsupported". The count is stored after the
// check, so it stays 1 until the second call asks again and takes 4.
TEST_F(SampleLinesTest, AFailedReadLeavesTheSupportUnasked) {
    transport().CheckCondition(0x4B, 0x00).Good(SupportPage(true));
    SampleLinesBlock block = Samples(4);
    SampleLinesBlock expected = block;
    vSetSampleLines(&block);
    expected.result = 0x0000FDA6;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, -1);
    EXPECT_EQ(gDriver.interface.controls.sampleLines, 1);

    block = Samples(4);
    vSetSampleLines(&block);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{DeviceInfoCdb(0), kCdbRequestSense, DeviceInfoCdb(0)}));
    EXPECT_EQ(gDriver.interface.controls.sampleLines, 4);
}

TEST_F(SampleLinesTest, SetClampsTheCount) {
    // Support is preset as known, so the calls below need no device read.
    gDriver.interface.controls.multiSampleSupport = 1;
    // The stored count is held between 1 and 32: 0 is raised to 1, while 33 and 0xFFFF drop to 32.
    // The caller gets no hint of this, as the result is 1 and the block keeps the requested
    // number.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {{0, 1},   {1, 1},   {2, 2},      {31, 31},
                                                             {32, 32}, {33, 32}, {0xFFFF, 32}};
    for (const auto &[requested, stored] : cases) {
        SampleLinesBlock block = Samples(requested);
        SampleLinesBlock expected = block;
        vSetSampleLines(&block);
        expected.result = 0x00000001;
        EXPECT_TRUE(SameBytes(block, expected)) << requested;
        EXPECT_EQ(gDriver.interface.controls.sampleLines, stored) << requested;
    }
    EXPECT_EQ(transport().CommandCount(), 0u);
}

// ---------------------------------------------------------------------------

class LensTest : public DriverTest {};

// With the default lens count even index 0 is refused. The result 0x0000FFFF is -1 in 16 bits, and
// the stored index stays 0.
TEST_F(LensTest, TheOneLensDriverRefusesEveryIndex) {
    for (const std::uint16_t index : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xFFFF}}) {
        LensBlock block = MarkedBlock<LensBlock>();
        block.lensIndex = index;
        LensBlock expected = block;
        vScannerMutiLens(&block);
        expected.result = 0x0000FFFF;
        EXPECT_TRUE(SameBytes(block, expected)) << index;
        EXPECT_EQ(gDriver.interface.controls.lensIndex, 0);
    }
    EXPECT_EQ(transport().CommandCount(), 0u);
}

TEST_F(LensTest, WithSeveralLensesAnIndexBelowTheCountIsTaken) {
    // With a count of 3 the order of the rows matters: 2 is taken, 3 is refused and must leave 2
    // selected, then 0 is taken.
    gDriver.interface.controls.driverLensCount = 3;
    const std::pair<std::uint16_t, std::uint32_t> cases[] = {
        {2, 0x00000001}, {3, 0x0000FFFF}, {0, 0x00000001}};
    std::int32_t selected = 0;
    for (const auto &[index, result] : cases) {
        LensBlock block = MarkedBlock<LensBlock>();
        block.lensIndex = index;
        vScannerMutiLens(&block);
        if (result == 1)
            selected = index;
        EXPECT_EQ(Val(block.result), result) << index;
        EXPECT_EQ(gDriver.interface.controls.lensIndex, selected) << index;
    }

    // The selected lens goes into the device information read.
    gDriver.interface.controls.lensIndex = 2;
    transport().Good(SupportPage(true));
    SampleLinesBlock block = Samples();
    // Support is still unknown here, so this call has to issue the device information read, which
    // then shows lens 2 in its CDB.
    vGetSampleLines(&block);
    EXPECT_EQ(transport().Command(0).CdbHex(), DeviceInfoCdb(0, 2));
}

} // namespace
} // namespace orvand::test
