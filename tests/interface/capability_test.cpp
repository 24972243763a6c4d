// vScannerCapability and vDefaultAttribute: the blocks field by field (the
// header's layout gives the offsets of both address widths), the commands in
// order, the value tables and lists, and the failure table.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include "block_test_util.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// Runs vScannerCapability and vDefaultAttribute against a scripted transport and checks what they
// leave in the caller's block, the host's tables and the driver state. A test queues the device's
// answers in the order the driver asks for them, marks a block, calls the export and compares.
// Expected blocks start as a copy taken before the call; WithRanges, WithFixedTail and Reported
// then add the stages in which the driver fills it, so an early stop is described by leaving
// stages out. HostTables holds the arrays the driver writes through pointers, each prefilled with
// its own value so that untouched entries show.
struct HostTables {
    std::array<std::int32_t, 256> value1;
    std::array<std::int32_t, 256> value2;
    std::array<std::int32_t, 256> value3;
    std::array<std::uint16_t, 150> resolutions;
    // One entry longer than the list the driver writes: entries 0 to 11 are filled, and entry 12
    // must still hold 0x5555 afterwards, which shows that the driver stops in time.
    std::array<std::uint16_t, 13> patterns;
    HostTables() {
        value1.fill(0x11111111);
        value2.fill(0x22222222);
        value3.fill(0x33333333);
        resolutions.fill(0x4444);
        patterns.fill(0x5555);
    }
};

// Builds the input block: marker bytes everywhere except the two flag words and the five pointers.
// The block only points into *tables, so the tables must outlive the call under test. A null
// tables argument gives five null pointers, which the driver must skip.
CapabilityBlock CapBlock(std::uint16_t sourceFlags, std::uint16_t flagsIn, HostTables *tables) {
    CapabilityBlock block = MarkedBlock<CapabilityBlock>();
    block.sourceFlags = sourceFlags;
    block.capabilityFlags = flagsIn;
    block.valueTable1 = tables ? tables->value1.data() : nullptr;
    block.valueTable2 = tables ? tables->value2.data() : nullptr;
    block.valueTable3 = tables ? tables->value3.data() : nullptr;
    block.resolutionList = tables ? tables->resolutions.data() : nullptr;
    block.patternList = tables ? tables->patterns.data() : nullptr;
    return block;
}

// Steps 3 and 4 for the default page: base 300, bed 255 x 297, features 14h.
CapabilityBlock WithRanges(CapabilityBlock block, const DeviceInfoFields &info) {
    block.fixed38 = 7;
    block.bilevelResolutionX = info.bilevelResolutionX;
    // Bit 7 of byte 0 decides between the two masks: 0x81, the default, gives 15, while 0x01 gives
    // 1.
    block.imageModeMask = (info.byte0 & 0x80) ? 15 : 1;
    block.fixed62 = 129;
    // Holds only while featureFlags stays at 14h. DeviceFieldsReported sets FFh and expects
    // 0x8A89, so that test checks its fields one by one instead of using this helper.
    block.depthMask = 0x0089;
    // Multiplies before dividing, in 32 bits, so no precision is lost early: 297 * 1000 / 300 =
    // 990. The quotient is then cut to 16 bits. A base resolution of 0 would divide by zero here,
    // so such a page must not be passed to this helper.
    block.lengthMils = static_cast<std::uint16_t>(info.bedLength * 1000u / info.baseResolution);
    block.widthMils = static_cast<std::uint16_t>(info.bedWidth * 1000u / info.baseResolution);
    // Counts of 0 and 1 are both reported as 1; only a larger count passes through. The frame
    // count below likewise turns 0 into 1.
    block.lensCount = info.lensCount > 1 ? info.lensCount : 1;
    block.frameCount = info.frameCount == 0 ? 1 : info.frameCount;
    return block;
}

// Fields that are the same whatever the device answers, but are written only when the call
// succeeds. After a failed mode page read or a refused source they still hold the marker, which is
// why this stage is kept apart from WithRanges.
CapabilityBlock WithFixedTail(CapabilityBlock block) {
    block.fixed10 = 1;
    block.fixed12 = 1;
    block.fixed44 = 8;
    block.fixed46 = 0;
    block.fixed48 = 1000;
    block.fixed54 = 8;
    block.fixed56 = 31;
    block.fixed58 = 2;
    return block;
}

// A letter-size bed at 300 dpi: 850 x 990 thousandths of an inch.
DeviceInfoFields Letter(std::uint8_t lensCount = 1) {
    // Members not named here keep the defaults of DeviceInfoFields, so the bi-level resolutions
    // stay at 600 x 1200 and the feature flags at 14h.
    return {.bedWidth = 255, .bedLength = 297, .baseResolution = 300, .lensCount = lensCount};
}

// The fields every call that reads the device writes last: source, flags and result.
CapabilityBlock Reported(CapabilityBlock block, std::uint16_t sourceFlags, std::uint16_t capabilityFlags,
                         std::uint32_t result) {
    block.sourceFlags = sourceFlags;
    block.capabilityFlags = capabilityFlags;
    block.result = result;
    return block;
}

// The block of a successful call: ranges, fixed tail, the source and flags reported.
CapabilityBlock Answered(const CapabilityBlock &before, const DeviceInfoFields &info,
                         std::uint16_t sourceFlags, std::uint16_t capabilityFlags) {
    return Reported(WithFixedTail(WithRanges(before, info)), sourceFlags, capabilityFlags, 0x00000001);
}

class CapabilityTest : public DriverTest {};

// Only bits 5 to 7 of sourceFlags name a source. 0x001F and 0xFF02 have other bits set but none of
// these, so they are handled like 0. The call still succeeds, and the two flag words keep the
// values passed in.
TEST_F(CapabilityTest, WithoutASourceAnswersTheFixedRangesAndSendsNothing) {
    for (const std::uint16_t flags : {std::uint16_t{0x0000}, std::uint16_t{0x001F}, std::uint16_t{0xFF02}}) {
        CapabilityBlock block = CapBlock(flags, 0x8000, nullptr);
        CapabilityBlock expected = block;
        vScannerCapability(&block);
        expected.depthMask = 0x8081;
        expected.lengthMils = 1496;
        expected.widthMils = 1181;
        expected.baseResolution = 4000;
        expected.result = 0x00000001;
        EXPECT_TRUE(SameBytes(block, expected)) << flags;
    }
    // The transport is not reset inside the loop, so this one count covers all three calls.
    EXPECT_EQ(transport().CommandCount(), 0u);
}

// The source asked for and the source reported are separate things: 0xE0 makes the driver query
// source 4, but byte 6 of the mode page is 05, so the block comes back with 0x40.
TEST_F(CapabilityTest, PlainFormReportsRangesTablesAndTheAttachedSource) {
    const DeviceInfoFields info = Letter();
    transport().Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 05"));
    HostTables tables;
    CapabilityBlock block = CapBlock(0xE0, 0x0000, &tables);
    // Taken before the call because the expected block must carry over the pointers and every
    // marker byte the driver leaves alone.
    const CapabilityBlock before = block;

    vScannerCapability(&block);

    // Stops the test on a mismatch, since the lines below index the recorded commands.
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{DeviceInfoCdb(4), kCdbReadModePage}));
    EXPECT_EQ(transport().Command(0).dataInLength, 48u);
    EXPECT_EQ(transport().Command(0).waitLimit, 30);
    EXPECT_EQ(transport().Command(1).dataInLength, 12u);
    // The mode page must be read into a buffer other than the cache itself.
    EXPECT_NE(transport().Command(1).dataInAddress,
              static_cast<const void *>(gDriver.command.modePageCache.bytes.data()));

    CapabilityBlock expected = Answered(before, info, 0x40, 0x098D);
    // WithRanges has already computed these two fields; the literals replace its results, so the
    // conversion is checked against worked numbers and not against a copy of the same formula.
    expected.lengthMils = 990;
    expected.widthMils = 850;
    EXPECT_TRUE(SameBytes(block, expected));

    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(tables.value1[i], i - 128) << i;
        ASSERT_EQ(tables.value2[i], i - 128) << i;
        ASSERT_EQ(tables.value3[i], 2 * i) << i;
    }
    // The first 100 entries climb in steps of base / 100, here 3, up to 300. The other 50 continue
    // from the base in steps of 6, up to 600.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(tables.resolutions[i], 3 * (i + 1)) << i;
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(tables.resolutions[100 + i], 300 + 6 * (i + 1)) << i;
    EXPECT_EQ(tables.patterns,
              (std::array<std::uint16_t, 13>{0x8800, 0x8801, 0x8802, 0x8803, 0x6604, 0x5505, 0x5506, 0x4407,
                                             0x4408, 0x4409, 0x330A, 0x220B, 0x5555}));
    // Follows bit 3 of byte 47 of the device information page, which is 0 here. The extended form
    // test sets that byte to 0x08 and expects 1.
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, 0);
}

TEST_F(CapabilityTest, SourceBitsChooseTheHighestFirst) {
    // 0x80 selects source 4, 0x40 source 5 and 0x20 source 6, and the highest bit set wins: 0x60
    // holds both 0x40 and 0x20 and gives 5. In 0x42 the low bit is ignored.
    const std::pair<std::uint16_t, std::uint8_t> cases[] = {{0xE0, 4}, {0x60, 5}, {0x20, 6}, {0x42, 5}};
    for (const auto &[flags, source] : cases) {
        transport().Reset();
        transport().Good(Letter().Bytes()).Good(ModePage("00 00 00 00 00 00 04"));
        CapabilityBlock block = CapBlock(flags, 0, nullptr);
        vScannerCapability(&block);
        EXPECT_EQ(transport().Command(0).CdbHex(), DeviceInfoCdb(source)) << flags;
        // The same for every request, because it comes from byte 6 of the mode page (04 gives
        // 0x80) and not from the bits passed in.
        EXPECT_EQ(Val(block.sourceFlags), 0x80);
    }
}

TEST_F(CapabilityTest, ExtendedFormQueriesTheAuxSettingAndSendsItSwitchedOn) {
    DeviceInfoFields info = Letter();
    info.auxByte18 = 0x10;
    info.lensCount = 3;
    info.frameCount = 6;
    info.byte47 = 0x08;
    const ByteVector page = ModePage("7E 11 05 33 44 2A 06 77 88 99 AA BB");
    transport().Good(info.Bytes()).Good(page).Good();
    HostTables tables;
    CapabilityBlock block = CapBlock(0x20, 0x8000, &tables);
    // 0xFFFF asks for the current setting instead of giving one. The driver takes byte 2 of the
    // page, 05, sets bit 7, sends 85 back and reports 0x85 in this field.
    block.auxRequest = 0xFFFF;
    const CapabilityBlock before = block;

    vScannerCapability(&block);

    ASSERT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{DeviceInfoCdb(6), kCdbReadModePage, kCdbSendModePage}));
    // Compared with the page read, byte 0 becomes 01, byte 2 gains bit 7 and byte 5 loses the bits
    // of 0x28 (2A becomes 02). The other bytes must go back as they were read.
    EXPECT_EQ(Hex(transport().Command(2).dataOut), "01 11 85 33 44 02 06 77 88 99 AA BB");

    // The extended form also reports the base and vertical bi-level resolutions.
    CapabilityBlock expected = Answered(before, info, 0x20, 0x8F8D);
    expected.lengthMils = 990;
    expected.widthMils = 850;
    expected.baseResolution = 300;
    expected.bilevelResolutionY = 1200;
    expected.auxRequest = 0x85;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, 1);
}

// A page is sent only if the caller sets 0x8000 and the device has bit 0x10 in byte 18. The last
// two rows each lack one of these and must end after the two reads, with the request word
// unchanged.
TEST_F(CapabilityTest, AuxRequestsAndWhenThePageIsSent) {
    struct Case {
        const char *name;
        std::uint16_t flagsIn;
        std::uint8_t aux18;
        std::uint16_t request;
        const char *sent; // null: nothing sent
        std::uint16_t requestOut;
        std::uint16_t flagsOut;
    };
    // Worked from the page 3C 00 C5 00 00 FF 04. Request 0 keeps byte 0 and turns C5 into 05,
    // clearing the top two bits. Request 0x1234 sets byte 0 to 01 and byte 2 to B4, which is the
    // low byte 34 with bit 7 added. In both, byte 5 goes from FF to D7.
    const Case cases[] = {
        {"switch off", 0x8000, 0x10, 0x0000, "3C 00 05 00 00 D7 04 00 00 00 00 00", 0x0000, 0x8B8D},
        {"set a value", 0x8000, 0x10, 0x1234, "01 00 B4 00 00 D7 04 00 00 00 00 00", 0x1234, 0x8B8D},
        {"plain form", 0x0000, 0x10, 0x1234, nullptr, 0x1234, 0x0B8D},
        {"aux not available", 0x8000, 0x00, 0x1234, nullptr, 0x1234, 0x898D},
    };
    for (const Case &c : cases) {
        transport().Reset();
        DeviceInfoFields info = Letter();
        info.auxByte18 = c.aux18;
        transport().Good(info.Bytes()).Good(ModePage("3C 00 C5 00 00 FF 04"));
        CapabilityBlock block = CapBlock(0x80, c.flagsIn, nullptr);
        block.auxRequest = c.request;
        vScannerCapability(&block);
        EXPECT_EQ(Val(block.result), 0x00000001u) << c.name;
        EXPECT_EQ(Val(block.auxRequest), c.requestOut) << c.name;
        EXPECT_EQ(Val(block.capabilityFlags), c.flagsOut) << c.name;
        if (c.sent == nullptr) {
            EXPECT_EQ(transport().CommandCount(), 2u) << c.name;
        } else {
            // Stops here if the send is missing, because Command(2) is read next.
            ASSERT_EQ(transport().CommandCount(), 3u) << c.name;
            EXPECT_EQ(transport().Command(2).CdbHex(), kCdbSendModePage) << c.name;
            EXPECT_EQ(Hex(transport().Command(2).dataOut), c.sent) << c.name;
        }
    }
}

// The third command, the send, fails, yet the call reports success and still writes the fixed
// tail. Only the two reads before it can make the call fail.
TEST_F(CapabilityTest, AFailedAuxSendLeavesNoTrace) {
    DeviceInfoFields info = Letter();
    info.auxByte18 = 0x10;
    transport().Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 04")).Status(2);
    CapabilityBlock block = CapBlock(0x80, 0x8000, nullptr);
    block.auxRequest = 7;
    vScannerCapability(&block);
    EXPECT_EQ(transport().CommandCount(), 3u);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(Val(block.sourceFlags), 0x80);
    EXPECT_EQ(Val(block.fixed58), 2);
}

// A second way to get flag 0x0200: byte 18 is 0 here, and bit 1 of byte 29 alone turns 0x098D into
// 0x0B8D. In the plain form nothing is sent for it.
TEST_F(CapabilityTest, Byte29Bit1ReportsTheAuxCapabilityFlag) {
    DeviceInfoFields info = Letter();
    info.byte29 = 0x02;
    transport().Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 06"));
    CapabilityBlock block = CapBlock(0x80, 0, nullptr);
    vScannerCapability(&block);
    EXPECT_EQ(Val(block.capabilityFlags), 0x0B8D);
    EXPECT_EQ(transport().CommandCount(), 2u);
}

TEST_F(CapabilityTest, FailureTable) {
    // What the call leaves: result alone, or the ranges of steps 3 and 4 with the
    // fields named here (a field left at 0xEEEE is not written).
    struct Case {
        const char *name;
        DeviceInfoFields info;
        // A plain function pointer, so the lambdas in the table cannot capture; the row's device
        // information is handed in as an argument instead.
        void (*script)(FakeTransport &, const DeviceInfoFields &);
        std::uint16_t flagsIn;
        bool ranges;
        std::uint16_t baseResolution, bilevelResolutionY, sourceFlags, capabilityFlags;
        std::uint32_t result;
        std::int32_t multiSampleSupport; // -1: not known until the device information is read
    };
    // The rows follow the order of the call. A failed first read changes only the result. A failed
    // mode page read comes after the ranges, the lens bit 0x0400 and the extended resolutions. An
    // unattached source is found after most flags are set, but 0x0008 is still missing: 0x0985,
    // not 0x098D.
    const Case cases[] = {
        {"device information read fails", Letter(),
         [](FakeTransport &t, const DeviceInfoFields &) { t.CheckCondition(0x25, 0x00); }, 0x8000, false,
         0xEEEE, 0xEEEE, 0x80, 0x8000, 0x0000FD41, -1},
        {"mode page read fails", Letter(2),
         [](FakeTransport &t, const DeviceInfoFields &info) { t.Good(info.Bytes()).Status(24); }, 0x8000,
         true, 300, 1200, 0x80, 0x8400, 0x0000FE0B, 0},
        // -704 after steps 3 to 10, sourceFlags 0, no tables.
        {"nothing attached", Letter(),
         [](FakeTransport &t, const DeviceInfoFields &info) {
             t.Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 00"));
         },
         0x0000, true, 0xEEEE, 0xEEEE, 0, 0x0985, 0xFFFFFD40, 0},
    };
    const HostTables untouched;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transport().Reset();
        c.script(transport(), c.info);
        HostTables tables;
        CapabilityBlock block = CapBlock(0x80, c.flagsIn, &tables);
        CapabilityBlock expected = Reported(c.ranges ? WithRanges(block, c.info) : block, c.sourceFlags,
                                            c.capabilityFlags, c.result);
        // Where a row says 0xEEEE, this stores the marker over the marker, so the field is still
        // expected to be untouched.
        expected.baseResolution = c.baseResolution;
        expected.bilevelResolutionY = c.bilevelResolutionY;
        vScannerCapability(&block);
        EXPECT_TRUE(SameBytes(block, expected));
        EXPECT_EQ(tables.value1, untouched.value1);
        EXPECT_EQ(tables.value2, untouched.value2);
        EXPECT_EQ(tables.value3, untouched.value3);
        EXPECT_EQ(tables.resolutions, untouched.resolutions);
        EXPECT_EQ(tables.patterns, untouched.patterns);
        EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, c.multiSampleSupport);
    }
}

// Byte 6 of the mode page must be 04, 05 or 06 to be accepted in these tests. Other codes end with
// -704 and a cleared source word, and fixed10 keeping its marker shows that the fixed tail was not
// reached.
TEST_F(CapabilityTest, OtherAttachedCodesAreRefusedToo) {
    for (const char *page : {"00 00 00 00 00 00 01", "00 00 00 00 00 00 03", "00 00 00 00 00 00 07"}) {
        transport().Reset();
        transport().Good(Letter().Bytes()).Good(ModePage(page));
        CapabilityBlock block = CapBlock(0x80, 0, nullptr);
        vScannerCapability(&block);
        EXPECT_EQ(Val(block.result), 0xFFFFFD40u) << page;
        EXPECT_EQ(Val(block.sourceFlags), 0) << page;
        EXPECT_EQ(Val(block.fixed10), 0xEEEE) << page;
    }
}

// A null value table is skipped like a null list; the others are filled.
TEST_F(CapabilityTest, NullTablesAreSkipped) {
    HostTables tables;
    const HostTables untouched;
    transport().Good(Letter().Bytes()).Good(ModePage("00 00 00 00 00 00 04"));
    CapabilityBlock block = CapBlock(0x80, 0, &tables);
    // Only the pointers are cleared; the arrays behind them still exist and are compared with a
    // fresh set below.
    block.valueTable2 = nullptr;
    block.resolutionList = nullptr;
    vScannerCapability(&block);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(tables.value1[0], -128);
    EXPECT_EQ(tables.value1[255], 127);
    EXPECT_EQ(tables.value2, untouched.value2);
    EXPECT_EQ(tables.value3[255], 510);
    EXPECT_EQ(tables.resolutions, untouched.resolutions);
    EXPECT_EQ(tables.patterns[11], 0x220B);

    // With all five pointers null the call must still succeed and run through to the fixed tail.
    transport().Reset();
    transport().Good(Letter().Bytes()).Good(ModePage("00 00 00 00 00 00 04"));
    block = CapBlock(0x80, 0, nullptr);
    vScannerCapability(&block);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(Val(block.fixed58), 2);
}

TEST_F(CapabilityTest, ResolutionListSteps) {
    // The step is base / 100 rounded down, and the upper part uses twice that rounded step, not
    // base / 50. Base 250 gives step 2, so entry 99 is 200 and entry 100 is 250 + 4 = 254. Base 99
    // gives step 0, so the list is 0 and then 99 throughout. Near the top of the range the sums
    // wrap at 16 bits: 65535 + 1310 is stored as 1309.
    const struct {
        std::uint16_t base;
        std::uint16_t first, at99, at100, last;
    } cases[] = {
        {300, 3, 300, 306, 600},
        {250, 2, 200, 254, 450},
        {99, 0, 0, 99, 99},
        {65535, 655, 65500, static_cast<std::uint16_t>(65535 + 1310),
         static_cast<std::uint16_t>(65535 + 65500)},
    };
    for (const auto &c : cases) {
        transport().Reset();
        DeviceInfoFields info = Letter();
        info.baseResolution = c.base;
        transport().Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 04"));
        HostTables tables;
        CapabilityBlock block = CapBlock(0x80, 0, &tables);
        vScannerCapability(&block);
        EXPECT_EQ(tables.resolutions[0], c.first) << c.base;
        EXPECT_EQ(tables.resolutions[99], c.at99) << c.base;
        EXPECT_EQ(tables.resolutions[100], c.at100) << c.base;
        EXPECT_EQ(tables.resolutions[149], c.last) << c.base;
    }
}

// The refusal, -706, comes after the first read and before the ranges, so only the result changes
// and no mode page is requested. The multi-sample flag is nevertheless 1, which shows that it is
// stored before the base resolution is checked.
TEST_F(CapabilityTest, ZeroBaseResolutionIsRefusedBeforeAnyConversion) {
    DeviceInfoFields info = Letter();
    info.baseResolution = 0;
    info.byte47 = 0x08;
    transport().Good(info.Bytes());
    HostTables tables;
    CapabilityBlock block = CapBlock(0x80, 0x8000, &tables);
    CapabilityBlock expected = block;
    vScannerCapability(&block);
    expected.result = 0xFFFFFD3E;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(transport().CommandCount(), 1u);
    EXPECT_EQ(gDriver.interface.controls.multiSampleSupport, 1);
}

// No colour sensor, every feature, no lens and five frames.
TEST_F(CapabilityTest, DeviceFieldsReported) {
    // Values chosen to take the other branch of each rule: bit 7 of byte 0 clear, a lens count of
    // 0 that is reported as 1, and a nonzero frame count that is passed through.
    const DeviceInfoFields info{.byte0 = 0x01,
                                .bedWidth = 255,
                                .bedLength = 297,
                                .featureFlags = 0xFF,
                                .lensCount = 0,
                                .frameCount = 5};
    transport().Good(info.Bytes()).Good(ModePage("00 00 00 00 00 00 04"));
    CapabilityBlock block = CapBlock(0x80, 0, nullptr);
    vScannerCapability(&block);
    // imageModeMask, depthMask, lensCount, frameCount, bilevelResolutionX.
    EXPECT_EQ(std::make_tuple(Val(block.imageModeMask), Val(block.depthMask), Val(block.lensCount),
                              Val(block.frameCount), Val(block.bilevelResolutionX)),
              std::make_tuple(1, 0x8A89, 1, 5, 600));
}

// ---------------------------------------------------------------------------

::ScanSettings SettingsBlock(std::uint16_t sourceFlags) {
    ::ScanSettings block = MarkedBlock<::ScanSettings>();
    block.sourceFlags = sourceFlags;
    return block;
}

class DefaultAttributeTest : public DriverTest {};

// One read is enough: unlike the capability call, no mode page is requested, and sourceFlags keeps
// the 0xE0 passed in. The area's right and bottom edges are inclusive, so 850 x 990 ends at 849
// and 989.
TEST_F(DefaultAttributeTest, FillsTheWholeBedAtTheBaseResolution) {
    transport().Good(Letter().Bytes());
    ::ScanSettings block = SettingsBlock(0xE0);
    ::ScanSettings expected = block;

    vDefaultAttribute(&block);

    EXPECT_EQ(transport().CdbsHex(), (std::vector<std::string>{DeviceInfoCdb(4)}));
    expected.result = 0x00000001;
    expected.lineWidth = 850;
    expected.lineCount = 990;
    // Colour, 8 bits, threshold, pattern 5, 300 dpi, the whole letter bed.
    SetScanFields(expected, {14, 8, 1, 5, 300, 0, 0, 849, 989});
    // The fields only vDefaultAttribute writes.
    expected.defaultField76 = 0;
    expected.defaultField78 = 0;
    expected.defaultField82 = 8;
    expected.defaultField84 = 1;
    expected.defaultField86 = 2;
    EXPECT_TRUE(SameBytes(block, expected));
}

// Sizes are cut to 16 bits without an error. 65535 * 1000 / 1 = 65535000 is stored as 64536, with
// the right edge at 64535. An empty length gives 0 lines, and its bottom edge, 0 - 1, wraps to
// 0xFFFF.
TEST_F(DefaultAttributeTest, GreyOnlySensorAndWideBed) {
    DeviceInfoFields info = Letter();
    info.byte0 = 0x00;
    info.bedWidth = 65535;
    info.bedLength = 0;
    info.baseResolution = 1;
    transport().Good(info.Bytes());
    ::ScanSettings block = SettingsBlock(0x20);
    vDefaultAttribute(&block);
    EXPECT_EQ(transport().Command(0).CdbHex(), DeviceInfoCdb(6));
    EXPECT_EQ(Val(block.imageMode), 1);
    EXPECT_EQ(Val(block.lineWidth), static_cast<std::uint16_t>(65535000u));
    EXPECT_EQ(Val(block.areaRight), static_cast<std::uint16_t>(65535000u - 1));
    EXPECT_EQ(Val(block.lineCount), 0);
    EXPECT_EQ(Val(block.areaBottom), 0xFFFF);
    EXPECT_EQ(Val(block.resolution), 1);
}

// Here a missing source is an error, whereas vScannerCapability answers it with fixed ranges. The
// result is compared as a full 32-bit word: no source gives 0xFFFFFD40 and an absent medium
// 0x0000FD40, which differ only in the upper half.
TEST_F(DefaultAttributeTest, FailureTable) {
    const struct {
        const char *name;
        std::uint16_t sourceFlags;
        void (*script)(FakeTransport &);
        std::size_t commands;
        std::uint32_t result;
    } cases[] = {
        {"no source", 0x0002, [](FakeTransport &) {}, 0, 0xFFFFFD40},
        {"read fails", 0x0040, [](FakeTransport &t) { t.Status(2); }, 1, 0x0000FC14},
        {"medium not present", 0x0040, [](FakeTransport &t) { t.CheckCondition(0x3A, 0x00); }, 2, 0x0000FD40},
        {"zero base resolution", 0x0040,
         [](FakeTransport &t) {
             DeviceInfoFields info = Letter();
             info.baseResolution = 0;
             t.Good(info.Bytes());
         },
         1, 0xFFFFFD3E},
    };
    for (const auto &c : cases) {
        transport().Reset();
        c.script(transport());
        ::ScanSettings block = SettingsBlock(c.sourceFlags);
        ::ScanSettings expected = block;
        vDefaultAttribute(&block);
        // The result is the one field a failed call may change.
        expected.result = c.result;
        EXPECT_TRUE(SameBytes(block, expected)) << c.name;
        EXPECT_EQ(transport().CommandCount(), c.commands) << c.name;
    }
}

} // namespace
} // namespace orvand::test
