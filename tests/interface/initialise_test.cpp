// vInitializeScanner and the process notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "block_test_util.h"
#include "driver_state.h"
#include "platform/lifecycle.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// 37 INQUIRY bytes of a SCSI-2 scanner with the given product revision.
ByteVector InquiryAnswer(const char revision[4], std::uint8_t type = 0x06, std::uint8_t version = 0x02,
                         std::uint8_t format = 0x02) {
    // Bytes that are not set below stay spaces (0x20). The size must stay 37, because the INQUIRY
    // command asks for 25h = 37 bytes.
    ByteVector inquiry(37, 0x20);
    inquiry[0] = type;
    inquiry[1] = 0x00;
    inquiry[2] = version;
    inquiry[3] = format;
    // The additional length counts the bytes that follow byte 4, so 5 + 32 gives the 37 bytes of
    // the answer.
    inquiry[4] = 32;
    // The revision fills bytes 32 to 35 without a terminator, and byte 36 stays a space. The
    // argument must have four readable bytes; a revision of four zero bytes works because memcpy
    // does not stop at a zero.
    std::memcpy(&inquiry[32], revision, 4);
    return inquiry;
}

InitializeBlock InitBlock() {
    // The marker fill has to come before the two device words, or it would overwrite them. A field
    // the call leaves alone then reads as EE bytes and can be told from one that was set to zero.
    InitializeBlock block = MarkedBlock<InitializeBlock>();
    block.deviceWordA = 0x1234;
    block.deviceWordB = 0xABCD;
    return block;
}

// The block after steps 5 and 6: revision and the fixed table sizes.
InitializeBlock WithFixedValues(InitializeBlock block, std::uint16_t revision) {
    // Works on a copy and leaves attachedSource and result to the caller: the mode page step can
    // still fail after these values are written, and then attachedSource must keep its marker.
    block.blockKind = 18;
    block.firmwareRevision = revision;
    block.firstRampEntries = 256;
    block.secondRampEntries = 256;
    block.thirdRampEntries = 256;
    block.resolutionListEntries = 150;
    block.patternListEntries = 13;
    return block;
}

// Adds nothing to DriverTest; the class of its own gives these tests their own suite name.
class InitializeTest : public DriverTest {};

// The three answers are queued in the order the commands go out: test unit ready, INQUIRY, mode
// page. In the page, byte 0 (40h) gives the auto focus flag, byte 6 (0Dh) the attached source 512,
// and byte 9 (9Ch, signed) the focus position -100.
TEST_F(InitializeTest, IdentifiesTheScannerAndReportsItsProperties) {
    transport().Good().Good(InquiryAnswer("1.20")).Good(ModePage("40 00 00 00 00 00 0D 00 00 9C"));
    InitializeBlock block = InitBlock();
    // Copied before the call, so the expected block can be built from the untouched markers and
    // not from what the driver wrote.
    const InitializeBlock before = block;

    vInitializeScanner(&block);

    ASSERT_EQ(transport().Opens().size(), 1u);
    // deviceWordB is expected ahead of deviceWordA. InitBlock gives them different values so that
    // a swap would show.
    EXPECT_EQ(transport().Opens()[0], (std::array<std::uint16_t, 4>{7, 0xABCD, 0x1234, 1}));
    ASSERT_EQ(transport().CommandCount(), 3u);
    const RecordedCommand &tur = transport().Command(0);
    EXPECT_EQ(tur.CdbHex(), kCdbTestUnitReady);
    EXPECT_EQ(tur.waitLimit, 1);
    EXPECT_EQ(tur.direction, Direction::None);
    const RecordedCommand &inquiry = transport().Command(1);
    EXPECT_EQ(inquiry.CdbHex(), kCdbInquiry);
    EXPECT_EQ(inquiry.dataInLength, 37u);
    EXPECT_EQ(inquiry.waitLimit, 1);
    const RecordedCommand &mode = transport().Command(2);
    EXPECT_EQ(mode.CdbHex(), kCdbReadModePage);
    EXPECT_EQ(mode.dataInLength, 12u);
    // The mode page read carries a longer wait limit than the two commands before it, so each
    // limit is checked separately.
    EXPECT_EQ(mode.waitLimit, 60);
    // The page went into a buffer of the call, not the cache.
    EXPECT_NE(mode.dataInAddress, static_cast<const void *>(gDriver.command.modePageCache.bytes.data()));
    EXPECT_EQ(gDriver.command.modePageCache.bytes, ModePageBytes{});

    // Starts from the marked block and sets just the fields a successful call fills. A stray write
    // to any other byte then fails the comparison and is listed with its offset.
    InitializeBlock expected = WithFixedValues(before, 276);
    expected.attachedSource = 512;
    expected.result = 0x00000001;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, 0x40);
    EXPECT_EQ(gDriver.interface.focus.focusPosition, -100);
}

// The value is the digit in byte 32 times 256, plus the digit in byte 34 times 10, plus the digit
// in byte 35. "1.20" gives 256 + 20 + 0 = 276. 'A' lies 17 above '0', so "A.00" gives 17 * 256 =
// 4352. Four zero bytes count as -48 in the first two places and 0 in the last, and the sum -12768
// is kept modulo 65536.
TEST_F(InitializeTest, FirmwareRevisionFromTheProductRevision) {
    const struct {
        const char *revision;
        std::uint16_t value;
    } cases[] = {
        {"1.20", 276},
        {"1.05", 261},
        {"2.0A", 512},
        {"0.99", 99},
        {"1x2 ", 276},  // byte 33 is not looked at; a non-digit last byte counts 0
        {"A.00", 4352}, // bytes 32 and 34 are used without a check
        {"\0\0\0\0", static_cast<std::uint16_t>(-48 * 256 - 480)},
    };
    for (const auto &c : cases) {
        // The fixture is set up once per test, not once per loop pass, so the driver state and the
        // scripted answers have to be reset by hand for each case.
        gDriver = DriverState{};
        transport().Reset();
        transport().Good().Good(InquiryAnswer(c.revision)).Good(ModePage("00"));
        InitializeBlock block = InitBlock();
        vInitializeScanner(&block);
        EXPECT_EQ(Val(block.firmwareRevision), c.value)
            << Hex(reinterpret_cast<const std::uint8_t *>(c.revision), 4);
        EXPECT_EQ(Val(block.result), 0x00000001u);
    }
}

// The cases agree with the low three bits of byte 6 choosing the source: 4 gives 1024, 5 gives
// 512, 6 gives 256, and 0, 1 and 7 give 0. So 0Dh counts as 5 and FCh as 4. Auto focus is bit 40h
// of byte 0 alone: FFh sets it, BFh does not. Byte 9 is signed and limited to -100 to 100: 7Fh
// (127) becomes 100, 9Bh (-101) becomes -100, and 9Dh stays -99.
TEST_F(InitializeTest, AttachedSourceFocusAndAutoFocusFromTheModePage) {
    const struct {
        const char *page;
        std::uint16_t source;
        std::int32_t autoFocus;
        std::int32_t focus;
    } cases[] = {
        {"00 00 00 00 00 00 04 00 00 00", 1024, 0, 0},   {"FF 00 00 00 00 00 0D 00 00 80", 512, 0x40, -100},
        {"BF 00 00 00 00 00 06 00 00 7F", 256, 0, 100},  {"40 00 00 00 00 00 00 00 00 64", 0, 0x40, 100},
        {"00 00 00 00 00 00 07 00 00 65", 0, 0, 100},    {"00 00 00 00 00 00 01 00 00 9B", 0, 0, -100},
        {"00 00 00 00 00 00 FC 00 00 9D", 1024, 0, -99}, {"00 FF FF FF FF FF 05 FF FF 0A", 512, 0, 10},
    };
    for (const auto &c : cases) {
        gDriver = DriverState{};
        transport().Reset();
        transport().Good().Good(InquiryAnswer("1.00")).Good(ModePage(c.page));
        InitializeBlock block = InitBlock();
        vInitializeScanner(&block);
        EXPECT_EQ(Val(block.attachedSource), c.source) << c.page;
        EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, c.autoFocus) << c.page;
        EXPECT_EQ(gDriver.interface.focus.focusPosition, c.focus) << c.page;
    }
}

// Each answer breaks one of the checked bytes: 0 (twice), 2 or 3. Byte 0 is compared whole, so 86h
// is refused although its low five bits still say scanner.
TEST_F(InitializeTest, RefusesADeviceThatIsNotAScsi2Scanner) {
    const ByteVector answers[] = {
        InquiryAnswer("1.00", 0x86), // scanner type with a non-zero qualifier
        InquiryAnswer("1.00", 0x05),
        InquiryAnswer("1.00", 0x06, 0x03),
        InquiryAnswer("1.00", 0x06, 0x02, 0x01),
    };
    for (const ByteVector &answer : answers) {
        gDriver = DriverState{};
        transport().Reset();
        // Set after the state reset, which would wipe it. Values other than zero show that a
        // refused device leaves the focus state alone.
        gDriver.interface.focus = {0x40, 55};
        transport().Good().Good(answer);
        InitializeBlock block = InitBlock();
        InitializeBlock expected = block;
        vInitializeScanner(&block);
        // The upper half of this result is FFFFh, while the command failures in the next test have
        // 0000h there. The full 32-bit word has to be compared to tell the two forms apart.
        expected.result = 0xFFFFFC12;
        EXPECT_TRUE(SameBytes(block, expected)) << Hex(answer);
        // The refusal comes straight after the INQUIRY, so no mode page read may follow.
        EXPECT_EQ(transport().CommandCount(), 2u);
        EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, 0x40);
        EXPECT_EQ(gDriver.interface.focus.focusPosition, 55);
    }
}

TEST_F(InitializeTest, FailingStepsLeaveTheFieldsOfTheFailureTable) {
    struct Case {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture. Each one queues
        // the answers up to and including the failing one.
        void (*script)(FakeTransport &);
        std::vector<std::string> cdbs;
        std::uint32_t result;
        bool fixedValuesWritten;
    };
    const Case cases[] = {
        {"test unit ready, status 2",
         [](FakeTransport &t) { t.Status(2); },
         {kCdbTestUnitReady},
         0x0000FC14,
         false},
        {"test unit ready, status 24",
         [](FakeTransport &t) { t.Status(24); },
         {kCdbTestUnitReady},
         0x0000FE0B,
         false},
        {"inquiry, medium not present",
         [](FakeTransport &t) { t.Good().CheckCondition(0x3A, 0x00); },
         {kCdbTestUnitReady, kCdbInquiry, kCdbRequestSense},
         0x0000FD40,
         false},
        {"mode page, status 7",
         [](FakeTransport &t) { t.Good().Good(InquiryAnswer("1.20")).Status(7); },
         {kCdbTestUnitReady, kCdbInquiry, kCdbReadModePage},
         0x00000007,
         true},
        {"mode page, diagnostic failure",
         [](FakeTransport &t) { t.Good().Good(InquiryAnswer("1.20")).CheckCondition(0x40, 0x01); },
         {kCdbTestUnitReady, kCdbInquiry, kCdbReadModePage, kCdbRequestSense},
         0x0000FF38,
         true},
    };
    for (const Case &c : cases) {
        gDriver = DriverState{};
        transport().Reset();
        gDriver.interface.focus = {0x40, -7};
        c.script(transport());
        InitializeBlock block = InitBlock();
        // The fixed values appear once the INQUIRY has been accepted, with 276 from the "1.20"
        // those two scripts answer. attachedSource keeps its marker in all five cases, since it
        // depends on the mode page that was not obtained.
        InitializeBlock expected = c.fixedValuesWritten ? WithFixedValues(block, 276) : block;
        vInitializeScanner(&block);
        expected.result = c.result;
        EXPECT_TRUE(SameBytes(block, expected)) << c.name;
        // Nothing is sent after the failing command except REQUEST SENSE, and that follows a check
        // condition alone: statuses 2, 24 and 7 send none.
        EXPECT_EQ(transport().CdbsHex(), c.cdbs) << c.name;
        EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, 0x40) << c.name;
        EXPECT_EQ(gDriver.interface.focus.focusPosition, -7) << c.name;
    }
}

// Two busy answers cost two more test unit ready commands, three in all, with no REQUEST SENSE
// between them.
TEST_F(InitializeTest, BusyTestUnitReadyIsWaitedOut) {
    transport().Busy(2).Good().Good(InquiryAnswer("1.20")).Good(ModePage("00"));
    InitializeBlock block = InitBlock();
    vInitializeScanner(&block);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{kCdbTestUnitReady, kCdbTestUnitReady, kCdbTestUnitReady, kCdbInquiry,
                                        kCdbReadModePage}));
}

// The first command after a power-on or reset meets a unit attention, then a
// cold lamp answers NOT READY, becoming ready: the test unit ready is sent
// again, the warm-up waited out with the platform sleep, and the scanner is
// identified.
TEST_F(InitializeTest, AScannerJustPoweredOnIsWaitedForAndIdentified) {
    transport()
        .CheckConditionWithSense(FixedSense(0x29, 0x00, 0x6))
        .CheckConditionWithSense(FixedSense(0x04, 0x01, 0x2))
        .CheckConditionWithSense(FixedSense(0x04, 0x01, 0x2))
        .Good()
        .Good(InquiryAnswer("1.20"))
        .Good(ModePage("00"));
    InitializeBlock block = InitBlock();
    vInitializeScanner(&block);
    EXPECT_EQ(Val(block.result), 0x00000001u);
    EXPECT_EQ(transport().CdbsHex(),
              (std::vector<std::string>{kCdbTestUnitReady, kCdbRequestSense, kCdbTestUnitReady,
                                        kCdbRequestSense, kCdbTestUnitReady, kCdbRequestSense,
                                        kCdbTestUnitReady, kCdbInquiry, kCdbReadModePage}));
    // Three check conditions but two sleeps: the unit attention is retried at once, and each of
    // the two becoming-ready answers waits 2000.
    EXPECT_EQ(sleeps(), (std::vector<std::uint32_t>{2000, 2000}));
    EXPECT_EQ(block.firmwareRevision, 276);
}

// A check condition is a failure unless its sense says the command ran: an
// ILLEGAL REQUEST with 00h/00h or with a pair the table does not hold, and a
// REQUEST SENSE whose answer broke off (left as zeros), all fail the call.
TEST_F(InitializeTest, ACheckConditionWithoutAReassuringSenseFails) {
    const ByteVector cases[] = {FixedSense(0x00, 0x00, 0x5), FixedSense(0x2C, 0x03, 0x5), ByteVector(14, 0)};
    for (const ByteVector &sense : cases) {
        transport().Reset();
        transport().CheckConditionWithSense(sense);
        InitializeBlock block = InitBlock();
        vInitializeScanner(&block);
        // The same result word as for a test unit ready that ends with status 2.
        EXPECT_EQ(Val(block.result), 0x0000FC14u) << Hex(sense);
        EXPECT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbTestUnitReady, kCdbRequestSense}))
            << "no INQUIRY after a failed test unit ready";
    }
}

// The sample-line count and the support value belong to the device: the one
// opened now starts from the values of a fresh load (and is asked again); the
// lamp values and the cached page stay.
TEST_F(InitializeTest, RepeatedCallOverwritesFocusAndStartsTheDeviceSampleCountAfresh) {
    DeviceControlState &controls = gDriver.interface.controls;
    controls.lampOffMinutes = 3;
    controls.lampTimerFlag = true;
    controls.sampleLines = 4;
    controls.multiSampleSupport = 1;
    gDriver.interface.focus = {1, 50};
    gDriver.command.modePageCache.bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

    // F6h is -10 as a signed byte, and byte 0 without bit 40h clears the flag that was set to 1
    // above.
    transport().Good().Good(InquiryAnswer("1.20")).Good(ModePage("00 00 00 00 00 00 05 00 00 F6"));
    InitializeBlock block = InitBlock();
    vInitializeScanner(&block);

    EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, 0);
    EXPECT_EQ(gDriver.interface.focus.focusPosition, -10);
    EXPECT_EQ(controls.lampOffMinutes, 3);
    EXPECT_TRUE(controls.lampTimerFlag);
    EXPECT_EQ(controls.sampleLines, 1);
    EXPECT_EQ(controls.multiSampleSupport, -1);
    EXPECT_EQ(controls.sampleLinesMax, 32);
    EXPECT_EQ(controls.lensIndex, 0);
    // The page just read differs from these bytes, so equality shows that the call did not pass it
    // through the cache.
    EXPECT_EQ(gDriver.command.modePageCache.bytes, (ModePageBytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST_F(InitializeTest, AttachStartsFromTheLoadTimeValues) {
    gDriver.interface.controls.sampleLines = 9;
    gDriver.interface.controls.multiSampleSupport = 0;
    gDriver.interface.controls.lampOffMinutes = 0;
    gDriver.interface.holder.holderAbsent = false;
    gDriver.interface.holder.eventSequence = 42;
    gDriver.interface.focus.focusPosition = 12;
    gDriver.command.modePageCache.bytes.fill(0x55);
    // The load-time pair is 0 and 1, so both are set to the opposite to make the reset visible.
    gDriver.setup.scan.scanActive = 1;
    gDriver.setup.scan.framePending = 0;

    ProcessAttach();

    const DeviceControlState &controls = gDriver.interface.controls;
    EXPECT_EQ(controls.sampleLines, 1);
    EXPECT_EQ(controls.sampleLinesMax, 32);
    EXPECT_EQ(controls.multiSampleSupport, -1);
    EXPECT_EQ(controls.lampOffMinutes, 15);
    EXPECT_EQ(controls.driverLensCount, 1);
    EXPECT_EQ(controls.lensIndex, 0);
    EXPECT_TRUE(gDriver.interface.holder.holderAbsent);
    EXPECT_EQ(gDriver.interface.holder.eventSequence, 0);
    EXPECT_EQ(gDriver.interface.focus.focusPosition, 0);
    EXPECT_EQ(gDriver.command.modePageCache.bytes, ModePageBytes{});
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    // Attaching changes memory only; the device is first addressed by a later call.
    EXPECT_EQ(transport().CommandCount(), 0u);
}

// Detach has to return the scan state to its idle pair even with a scan open, and the abort is not
// sent to the device.
TEST_F(InitializeTest, DetachEndsAnOpenScanWithoutSendingAnything) {
    gDriver.setup.scan.scanActive = 1;
    gDriver.setup.scan.framePending = 0;
    ProcessDetach();
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(transport().CommandCount(), 0u);
}

} // namespace
} // namespace orvand::test
