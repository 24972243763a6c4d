// The scan start: the prepare step, the scan mode, and whole starts through the two
// exports, asserted command by command and byte by byte against a scripted scanner,
// with every way a start can end early.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver_state.h"
#include "platform/memory.h"
#include "setup/pipeline_config.h"
#include "setup/start.h"
#include "setup/start_fixture.h"

namespace orvand::test {
namespace {

// Runs the driver's start path against a scripted scanner and checks what was sent, what came back
// in the caller's block and what is left in gDriver. Each test sets the device's answers and the
// host's settings first, because a start reads the device information and the mode page before it
// decides anything else. The driver state is global, so loops that start more than once call
// TearDown and SetUp between rounds. PrepareTest and ScanModeTest reuse this fixture to drive one
// step by itself through a View of the block.
class StartTest : public DriverTest {
  protected:
    ScriptedScanner scanner;

    void SetUp() override {
        DriverTest::SetUp();
        scanner = ScriptedScanner{};
        scanner.Install();
        // As initialisation leaves it after a mode page with automatic focus.
        gDriver.interface.focus.autoFocusFlag = 1;
    }
    void TearDown() override {
        ReleaseSampleToneTable();
        DriverTest::TearDown();
    }
};

// The fullest conversation, on which several later tests depend: they cut it short or fail it at a
// known index, so adding or removing a command there moves their numbers as well.
TEST_F(StartTest, ColourWithDarkAndWhiteCalibrationOnFourteenBitDevice) {
    ColourScan scan;
    scan.Arrange(scanner);
    ::ScanSettings block = scan.block;

    ExpectStarted(vScannerStartScan, block, ColourScan::Conversation());

    EXPECT_EQ(sleeps(), std::vector<std::uint32_t>{1000});

    const ScanValues &v = gDriver.setup.values;
    EXPECT_TRUE(v.colourScan);
    EXPECT_TRUE(v.calibrationInEffect);
    EXPECT_EQ(v.deviceToneEntries, 16384u);
    EXPECT_EQ(v.bedWidthMils, 8500u);
    EXPECT_EQ(v.bedLengthMils, 11700u);
    EXPECT_EQ(v.scanResolutionX, 300u);
    EXPECT_FALSE(v.scaleBeyondDevice);
    const ScanState &s = gDriver.setup.scan;
    EXPECT_EQ(s.scanActive, 1);
    EXPECT_EQ(s.endOfData, 0);
    EXPECT_EQ(s.frameStarted, 1);
    // A plain start has no frame list, so both the cursor and the saved settings stay null; a film
    // start fills both.
    EXPECT_EQ(s.frameCursor, nullptr);
    EXPECT_EQ(s.currentFrame, 0);
    EXPECT_EQ(s.savedSettings, nullptr);
    const PipelineValues &p = gDriver.setup.pipeline;
    EXPECT_EQ(p.scanPixels, 300u);
    // 300 pixels at 6 bytes each, three channels of two bytes, give the 1800.
    EXPECT_EQ(p.outLineBytes, 1800u);
    EXPECT_EQ(p.outLinesLeft, 300u);
    // The cache keeps the scan's mode.
    EXPECT_EQ(Hex(ToBytes(gDriver.command.modePageCache.bytes)), "4E 00 05 00 0F 02 04 00 03 10 AB 00");
}

// Every command of the colour start, failing in turn: the start ends there with the
// command's code, nothing after it is sent, and the caller's block holds the code.
TEST_F(StartTest, ColourStartEndsAtTheFirstFailingCommand) {
    const auto conversation = ColourScan::Conversation();
    // The start command is the last of the conversation, and its failure is the one case that
    // leaves the scan marked active.
    const std::size_t startCommand = conversation.size() - 1;
    for (std::size_t failing = 0; failing < conversation.size(); ++failing) {
        SCOPED_TRACE("failing command " + std::to_string(failing) + ": " + conversation[failing].cdb);
        // A fresh driver and scanner for each round, so the scripted index counts from the first
        // command of this start and no state of the failed one carries over.
        TearDown();
        SetUp();

        const int answer = FailColourStartAt(failing, scanner);

        // The outcome depends on where the failure falls. A failed start command returns the code
        // with the scan left active, a failed calibration command returns the code with no scan,
        // and the others return 0. A non-zero return is therefore no proof of success; the starts
        // that succeed return 1.
        if (failing == startCommand) {
            EXPECT_EQ(answer, 0xFC14);
            EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
        } else if (failing >= kColourCalibrationFirst && failing <= kColourCalibrationLast) {
            EXPECT_EQ(answer, 0x0000FC14);
            EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
            EXPECT_EQ(gDriver.setup.scan.frameStarted, 0);
        } else {
            EXPECT_EQ(answer, 0);
            EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
        }
    }
}

// A unit attention in the middle of the start: before the start has sent
// anything (its two reads) the command is sent again and the start goes on;
// from calibration's first command on, the scanner has lost what this start
// sent, so the start fails with the reset (-1011) and sends nothing more. The
// failed start leaves no settings behind: the next command's unit attention
// is sent again.
TEST_F(StartTest, UnitAttentionInTheMiddleOfTheStartEndsIt) {
    const auto conversation = ColourScan::Conversation();
    const ByteVector attention = FixedSense(0x29, 0x00, 0x06);
    struct Case {
        std::size_t at;
        bool resent;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{3, false}, Case{4, false},
                         Case{17, false}, Case{19, false}, Case{21, false}}) {
        SCOPED_TRACE("unit attention at command " + std::to_string(c.at) + ": " + conversation[c.at].cdb);
        TearDown();
        SetUp();
        ColourScan scan;
        scan.Arrange(scanner);
        scanner.senses[c.at] = attention;
        ::ScanSettings block = scan.block;

        const int answer = vScannerStartScan(&block);

        std::vector<std::string> want = CdbsOf(conversation, c.at + 1);
        want.push_back("03 00 00 00 0E 00");
        if (c.resent) {
            const std::vector<std::string> rest = CdbsOf(conversation, conversation.size());
            want.insert(want.end(), rest.begin() + static_cast<std::ptrdiff_t>(c.at), rest.end());
            EXPECT_EQ(answer, 1);
            EXPECT_EQ(+block.result, 1u);
        } else {
            EXPECT_EQ(+block.result, 0x0000FC0Du);
            EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
            EXPECT_FALSE(gDriver.command.scanSettingsSent);
        }
        EXPECT_EQ(Transport().CdbsHex(), want);
    }
}

// A count set for an earlier device that multi-samples does not reach a
// device that does not: its scan is the one it would be with 1.
TEST_F(StartTest, SampleCountOfAnEarlierDeviceIsNotSentToOneWithoutMultiSampling) {
    ColourScan scan;
    scan.Arrange(scanner);
    gDriver.interface.controls.sampleLines = 4;
    ::ScanSettings block = scan.block;

    ExpectStarted(vScannerStartScan, block, ColourScan::Conversation());

    EXPECT_EQ(gDriver.setup.values.sampleLines, 1u);
    EXPECT_EQ(gDriver.pipeline.samples.sampleStore, nullptr);
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
    EXPECT_EQ(gDriver.interface.controls.sampleLines, 4u) << "the host's setting itself stays";
}

TEST_F(StartTest, FailingStartEndsTheEarlierScan) {
    // A start that reaches the scanner ends the open scan on both sides, even
    // when it fails: the scanner is told first with the cancelling read.
    ColourScan scan;
    scan.Arrange(scanner);
    gDriver.setup.scan.scanActive = 1;
    gDriver.setup.scan.framePending = 0;
    // The scan mode send is command 17 of the colour conversation when counted from 0. The
    // cancelling read in front of it moves it to 18.
    scanner.failures[18] = 7; // the scan mode send, after the cancel
    ::ScanSettings block = scan.block;
    EXPECT_EQ(vScannerStartScan(&block), 0);
    // Scripted code 7 reaches the block unchanged, while code 2 on a mode send becomes 0xFC14. The
    // unary plus makes a temporary, so the assertion's reference parameter does not bind to the
    // block's own field.
    EXPECT_EQ(+block.result, 0x00000007u);
    ASSERT_GE(Transport().CommandCount(), 2u);
    // A READ(10) with a transfer length of zero: it moves no data, which the zero dataInLength
    // confirms.
    EXPECT_EQ(Transport().Command(0).CdbHex(), "28 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Transport().Command(0).dataInLength, 0u);
    EXPECT_EQ(Transport().Command(1).CdbHex(), "28 00 82 00 00 04 00 00 30 00")
        << "then the start's own first command";
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    // It was set to 0 above, so the 1 shows that ending the earlier scan wrote it.
    EXPECT_EQ(gDriver.setup.scan.framePending, 1);
    EXPECT_EQ(gDriver.setup.scan.frameStarted, 1);

    // A start refused before any command leaves an open scan alone.
    gDriver.setup.scan.scanActive = 1;
    block = scan.block;
    // This source flag is refused when it stands alone, before the device information is read, so
    // the cancelling read is not sent either.
    block.sourceFlags = 0x0002;
    EXPECT_EQ(vScannerStartScan(&block), 0);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1);
}

TEST_F(StartTest, NullBlocksAreIgnored) {
    // An open scan is set up first, to show that the null check comes before the step that would
    // end it.
    gDriver.setup.scan.scanActive = 1;
    EXPECT_EQ(vScannerStartScan(nullptr), 0);
    EXPECT_EQ(vAPSScannerStartScan(nullptr), 0);
    EXPECT_EQ(Transport().CommandCount(), 0u);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 1) << "nothing changes";
}

// ---------------------------------------------------------------------------
// One channel with white-only calibration on a 12-bit tagged device.
// ---------------------------------------------------------------------------
TEST_F(StartTest, OneChannelWithWhiteOnlyCalibrationOnTwelveBitTaggedDevice) {
    // The byte at info.byte29 carries the calibration type above its two low bits, hence the shift
    // by 2; bit 0 is a separate flag that ends up in deviceFlag29.
    DeviceInfo info;
    info.format = 3;
    info.deviceDepth = 0x10; // 12 bits, 4096 tone entries
    info.byte29 = 17 << 2;   // white only, page targets
    info.baseResolution = 300;
    info.bedWidth = 2550;
    info.bedLength = 3510;
    info.featureFlags = 0x00;
    scanner.deviceInfo = info.Bytes();
    scanner.modePage = Bytes("02 00 00 00 05 00 05 00 00 00 00 00");
    scanner.geometries = {Geometry(10, 20, 264), Geometry(300, 300, 150)};
    gDriver.interface.focus.autoFocusFlag = 0;
    gDriver.interface.focus.focusPosition = -100;
    // The minutes and the timer flag share byte 4 of the mode page: 30 is 0x1E, and the flag adds
    // 0x80, which gives the 0x9E in both mode sends below.
    gDriver.interface.controls.lampOffMinutes = 30;
    gDriver.interface.controls.lampTimerFlag = true;

    // Nine points in groups of three, one per channel. Green is channel 1, so its shadow sits at
    // index 1 and its highlight at index 7. In the scan window they become 0A and FA, with 82
    // (130) midway between them.
    const std::uint16_t levels[9] = {0, 10, 0, 0, 0, 0, 0, 250, 0};
    ::ScanSettings block = PlainSettings();
    block.imageMode = 4; // green
    block.sourceFlags = 0x40;
    block.bitsPerSample = 8;
    block.resolution = 150;
    // At the base resolution of 300 this area is 600 pixels wide, 02 58 in the scan window. At the
    // requested 150 dpi that makes the 300 pixels of the geometry and of lineWidth.
    block.areaRight = 1999;
    // Window values are centred on 0x80: brightness -20 becomes 0x6C and contrast 10 becomes 0x8A.
    // Only index 1 is set, because a one-channel scan takes the entry of its own channel.
    block.brightness[1] = -20;
    block.contrast[1] = 10;
    block.balance[1] = 7;
    block.optionFlags = 0x0105; // shadow and highlight points, option bit 8
    block.levelPoints = levels;
    // Taken before the call, so the comparison at the end can show that only the output fields of
    // the caller's block changed.
    const ::ScanSettings before = block;

    const int answer = vScannerStartScan(&block);

    // The two windows differ by purpose. Calibration covers the full bed width, 09 F6 or 2550
    // pixels, at 300 by 75 dpi with 12 bits and neutral brightness and contrast. The scan uses the
    // host's area, 150 dpi, 8 bits and the host's adjustments. Of the 264 lines the calibration
    // geometry reports, 66 lines of 20 bytes are read.
    ExpectConversation({
        {ReadDeviceInfoCdb(5), ""},
        {kReadMode, ""},
        // White-only calibration: lamp 2 on, no dark pass, no wait.
        {kSendMode, "0A 00 00 00 9E 00 05 00 00 00 00 00"},
        {kSetWindow,
         "00 00 00 00 00 00 00 3D 00 00 01 2C 00 4B 00 00 00 00 00 00 00 00 00 00 09 F6 00 00 01 08 "
         "80 80 80 02 0C 00 00 00 00 35 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 00 00 "
         "80 FF 80 80 00 00 80 FF"},
        {kReadGeometry16, ""},
        {kStartScan, ""},
        {kReadMode, ""},
        {ReadImageCdb(66 * 20), ""},
        {SendShadingCdb(0x21, 20), Hex(ByteVector(20, 0xFF))},
        // The scan: calibration bit, mode bit 3, focus position -100.
        {kSendMode, "0E 00 00 00 9E 00 05 00 03 9C 00 00"},
        {SendGammaCdb(0x21), IdentityHex(4096, 16384)},
        {kSetWindow,
         "00 00 00 00 00 00 00 3D 00 00 00 96 00 96 00 00 00 00 00 00 00 00 00 00 02 58 00 00 01 2C "
         "6C 80 8A 02 08 03 80 00 00 15 00 00 00 00 00 00 00 00 0A 82 FA 80 80 00 00 80 FF 80 80 00 00 "
         "80 FF 80 80 00 00 80 FF"},
        {kReadGeometry26, ""},
        {kStartScan, ""},
    });
    // The dark and white calibration of the colour start waits 1000 once; with white only there is
    // no wait.
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_EQ(+block.lineWidth, 300);
    EXPECT_EQ(+block.lineCount, 150);
    EXPECT_TRUE(SameOutsideOutputs(&block, &before, sizeof block));
    EXPECT_EQ(gDriver.setup.pipeline.scanDataBytes, 300u); // one channel: no tags
    EXPECT_EQ(gDriver.setup.pipeline.colourFormat, 3u);
}

// ---------------------------------------------------------------------------
// Bi-level that the driver binarises; devices without a calibration the driver knows.
// ---------------------------------------------------------------------------
TEST_F(StartTest, BiLevelThatTheDriverBinarisesWithoutKnownCalibration) {
    // Type 0 is no known calibration; depth 256 with a known type has no routines
    // and counts the same: nothing is sent for calibration and the scan runs without it.
    for (std::uint8_t byte29 : {std::uint8_t{0}, std::uint8_t{(49 << 2) | 1}}) {
        SCOPED_TRACE(byte29);
        // The round before ended with an open scan. Without the reset this start would begin with
        // a cancelling read and the expected conversation would not match.
        TearDown();
        SetUp();
        DeviceInfo info;
        info.deviceDepth = 0x00; // 256 tone entries
        info.byte29 = byte29;
        info.featureFlags = 0x01; // the device only thresholds
        scanner.deviceInfo = info.Bytes();
        scanner.modePage = Bytes("02 00 00 00 0F 00 04 00 00 00 00 00");
        scanner.geometries = {Geometry(101, 101, 100)};
        std::vector<std::uint8_t> hostTable(256, 0x10);

        ::ScanSettings block = PlainSettings();
        block.bitsPerSample = 1;
        block.binarisation = 2; // built-in halftone: the device cannot
        block.patternIndex = 3;
        block.areaRight = 336; // 101 pixels at 300 dpi
        block.areaBottom = 332;
        // With bit 5 set, the control byte is 42: 0x40 for automatic focus and 0x02, without 0x08.
        // The calibration bit 0x04 is missing as well, since no calibration took place.
        block.optionFlags = 0x0028; // host tone tables; no mode bit 3 from bit 5
        block.toneTable = hostTable.data();

        const int answer = vScannerStartScan(&block);

        ExpectConversation({
            {ReadDeviceInfoCdb(4), ""},
            {kReadMode, ""},
            {kSendMode, "42 00 00 00 0F 00 04 00 03 00 00 00"},
            // The host's table is the binariser's; the scanner gets identity.
            {SendGammaCdb(0x21), IdentityHex(256, 16384)},
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 00 01 2C 01 2C 00 00 00 00 00 00 00 00 00 00 00 CA 00 00 00 C7 "
             "80 80 80 02 08 00 80 00 00 04 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 00 "
             "00 80 FF 80 80 00 00 80 FF"},
            {kReadGeometry26, ""},
            {kStartScan, ""},
        });
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(+block.result, 0x00000001u);
        // 101 pixels at one bit each need 12.6 bytes, rounded up to 13.
        EXPECT_EQ(+block.lineWidth, 13);
        EXPECT_EQ(+block.lineCount, 100);
        EXPECT_TRUE(gDriver.setup.values.driverBinarises);
        EXPECT_FALSE(gDriver.setup.values.calibrationInEffect);
        // The scaler still delivers one grey byte per pixel, 101 for the line, because packing to
        // bits comes after it.
        EXPECT_EQ(gDriver.pipeline.scaler.setup.dstBytesPerLine, 101u);
    }
}

// ---------------------------------------------------------------------------
// Film: a frame list, the host's block in place.
// ---------------------------------------------------------------------------
TEST_F(StartTest, FilmStartWithFrameList) {
    FilmStart film;
    film.Arrange(scanner);
    // The list ends at -1, so it holds two frames; the start takes the first.
    const std::int32_t frames[] = {3, 7, -1};
    ::FilmScanSettings block = film.Block(frames);

    ExpectStarted(vAPSScannerStartScan, block, FilmStart::Conversation());

    EXPECT_EQ(+block.frameList, frames);
    const ScanState &s = gDriver.setup.scan;
    // The cursor is the host's own pointer and not a copy, and savedSettings likewise points at
    // the host's block. Both must therefore stay alive and in place for as long as the driver may
    // use them.
    EXPECT_EQ(s.frameCursor, frames);
    EXPECT_EQ(s.currentFrame, 3);
    EXPECT_EQ(s.frameStarted, 1);
    EXPECT_EQ(s.scanActive, 1);
    EXPECT_EQ(static_cast<const void *>(s.savedSettings), static_cast<const void *>(&block));
}

TEST_F(StartTest, FilmStartWithoutFrameListSendsNothing) {
    ::FilmScanSettings block;
    const ::ScanSettings plain = PlainSettings();
    // The film block begins with the layout of the plain one, so the plain settings are copied
    // over its front and the frame list is set separately.
    std::memcpy(static_cast<void *>(&block), &plain, sizeof plain);
    block.frameList = nullptr;
    const ::FilmScanSettings before = block;

    EXPECT_EQ(vAPSScannerStartScan(&block), 0);

    EXPECT_EQ(+block.result, 0xFFFFFED2u); // -302
    EXPECT_EQ(Transport().CommandCount(), 0u);
    EXPECT_TRUE(SameOutsideOutputs(&block, &before, sizeof block));
    // The missing list is found before the driver takes hold of the block, so no pointer to it is
    // left behind.
    EXPECT_EQ(gDriver.setup.scan.savedSettings, nullptr);
}

// ---------------------------------------------------------------------------
// Multi-sampling with software balance.
// ---------------------------------------------------------------------------
TEST_F(StartTest, MultiSamplingWithSoftwareBalance) {
    DeviceInfo info;
    info.byte29 = 53 << 2; // dark and white, page targets
    info.byte47 = 0x08;    // multi-sampling
    scanner.deviceInfo = info.Bytes();
    scanner.modePage = Bytes("02 00 00 00 0F 00 04 00 00 00 00 00");
    // 4 sampled lines per line, planes 0, 4 and 8 lines apart.
    scanner.geometries = {Geometry(2, 12, 64), Geometry(2, 12, 264), Geometry(100, 300, 4 * 108, 0, 4, 8)};
    gDriver.interface.controls.sampleLines = 4;

    ::ScanSettings block = PlainSettings();
    block.imageMode = 14;
    block.balance[0] = 10;
    block.balance[2] = -20;
    block.areaRight = 332; // 100 pixels
    block.areaBottom = 332;

    const int answer = vScannerStartScan(&block);

    const auto &c = Transport().Commands();
    ASSERT_EQ(c.size(), 24u);
    // Balance goes to the gains and tables, never into a window.
    EXPECT_EQ(c[4].CdbHex(), kSetWindow);
    EXPECT_EQ(Hex(c[4].dataOut).substr(35 * 3, 2), "00");
    EXPECT_EQ(c[4].dataOut[53], 0);
    EXPECT_EQ(c[4].dataOut[65], 0);
    EXPECT_EQ(c[21].CdbHex(), kSetWindow);
    EXPECT_EQ(c[21].dataOut[44], 4); // sample lines
    EXPECT_EQ(c[21].dataOut[53], 0);
    EXPECT_EQ(c[21].dataOut[65], 0);
    // The scanner gets identity tables; the curve with the balance is kept.
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(c[18 + k].CdbHex(), SendGammaCdb(static_cast<std::uint8_t>(0x01 + 0x20 * k)));
        EXPECT_EQ(Hex(c[18 + k].dataOut), IdentityHex(16384, 16384)) << k;
    }
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_TRUE(gDriver.calibration.parameters.softwareBalance);
    const std::uint16_t *kept = gDriver.setup.tone.sampleToneTable;
    ASSERT_NE(kept, nullptr);
    for (std::uint32_t j = 0; j < 65536; j += 997) {
        EXPECT_EQ(kept[j], std::min<std::uint32_t>(110 * j / 100, 65535)) << j;
        EXPECT_EQ(kept[65536 + j], j) << j;
        EXPECT_EQ(kept[2 * 65536 + j], 80 * j / 100) << j;
    }
    EXPECT_EQ(kept[65535], 65535);
    const PipelineValues &p = gDriver.setup.pipeline;
    EXPECT_EQ(p.sampledLinesLeft, 108u);
    EXPECT_EQ(p.maxColourOffset, 8);
    EXPECT_EQ(p.scanLinesLeft, 100u);
    EXPECT_EQ(+block.lineCount, 100);
}

TEST_F(StartTest, MultiSamplingOfTaggedColourIsRefusedBeforeTheScannerIsProgrammed) {
    DeviceInfo info;
    info.format = 3;
    info.byte47 = 0x08; // multi-sampling
    scanner.deviceInfo = info.Bytes();
    gDriver.interface.controls.sampleLines = 2;
    ::ScanSettings block = PlainSettings();
    block.imageMode = 14;

    EXPECT_EQ(vScannerStartScan(&block), 0);

    EXPECT_EQ(Transport().CdbsHex(), std::vector<std::string>{ReadDeviceInfoCdb(4)});
    EXPECT_EQ(+block.result, 0xFFFFFC0Eu); // -1010
}

// ---------------------------------------------------------------------------
// Refusals and failures of the driver's own checks.
// ---------------------------------------------------------------------------
TEST_F(StartTest, RefusalsBeforeOrRightAfterTheDeviceInformation) {
    // The reset also gives each refusal a driver without an open scan, so the inactive state
    // checked afterwards is not left over from another case.
    for (const StartRefusal &c : StartRefusals()) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ExpectRefusedStart(c, scanner);
        EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
    }
}

TEST_F(StartTest, UnscannableDepthIsRefusedByTheWindow) {
    ColourScan scan;
    scan.Arrange(scanner);
    ::ScanSettings block = scan.block;
    // The prepare step, calibration and tone tables accept 12 bits, so the refusal comes late,
    // when the scanner has already taken 21 commands.
    block.bitsPerSample = 12;

    EXPECT_EQ(vScannerStartScan(&block), 0);

    const auto conversation = ColourScan::Conversation();
    // Everything up to the tone tables; the window is never sent.
    EXPECT_EQ(Transport().CdbsHex(), CdbsOf(conversation, 21));
    EXPECT_EQ(+block.result, 0xFFFFFEC8u); // -312
}

TEST_F(StartTest, ToneTablesWithoutMemoryEndTheStart) {
    ColourScan scan;
    scan.Arrange(scanner);
    // Once the scan mode is sent, no further page range can be had.
    std::unique_ptr<AddressSpaceCap> cap;
    scanner.failures.clear();
    auto handler = [&](const RecordedCommand &c) {
        // Calibration sends mode pages too. The first byte 4E picks out the scan's own page, so
        // calibration still gets its memory and the tone tables are the first to go without.
        if (c.CdbHex() == kSendMode && c.dataOut.at(0) == 0x4E)
            cap = std::make_unique<AddressSpaceCap>();
    };
    scanner.observer = handler;
    ::ScanSettings block = scan.block;

    const int answer = vScannerStartScan(&block);
    // Noted before the cap is lifted, and the cap is lifted before the assertions, since these may
    // need memory themselves.
    const bool capped = cap && cap->active();
    cap.reset();

    // If the cap never took hold, the checks below would say nothing about running out of memory.
    ASSERT_TRUE(capped);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(+block.result, 0xFFFFFC11u); // -1007
    EXPECT_EQ(Transport().CdbsHex(), CdbsOf(ColourScan::Conversation(), 18));
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
}

TEST_F(StartTest, ScalerWithoutBuffersEndsTheStart) {
    ColourScan scan;
    scan.Arrange(scanner);
    // The scaler needs buffers only when the scanner's size differs from the size asked for; 299
    // lines against 300 is enough to force that.
    scanner.geometries.back() = Geometry(300, 1800, 299); // one line short: vertical scaling
    std::vector<GlobalHandle> held;
    // Takes handles until the allocator refuses one, so the scaler's own request fails. The limit
    // of 4096 only keeps the loop finite.
    for (GlobalHandle h; held.size() < 4096 && (h = AllocGlobal(16)) != kNoGlobal;)
        held.push_back(h);
    ::ScanSettings block = scan.block;

    const int answer = vScannerStartScan(&block);
    for (GlobalHandle &h : held)
        FreeGlobal(&h);

    EXPECT_EQ(answer, 0);
    EXPECT_EQ(+block.result, 0xFFFFFC11u);
    EXPECT_EQ(Transport().CdbsHex(), CdbsOf(ColourScan::Conversation(), 23)); // no start command
    // The output size is already in the block when the buffers are refused, so a filled size does
    // not mean that the scan started.
    EXPECT_EQ(+block.lineWidth, 300);
    EXPECT_EQ(+block.lineCount, 300);
    EXPECT_EQ(gDriver.setup.scan.scanActive, 0);
}

// ---------------------------------------------------------------------------
// The prepare step's decisions.
// ---------------------------------------------------------------------------
class PrepareTest : public StartTest {
  protected:
    // Only the device information is set here. A test that cares about the mode page or the
    // interface controls has to set them before calling this.
    bool Prepare(const DeviceInfo &info, ::ScanSettings &block) {
        scanner.deviceInfo = info.Bytes();
        return PrepareScan(View(block));
    }
};

TEST_F(PrepareTest, SourceOrderAndDeviceValues) {
    DeviceInfo info;
    info.colourLineGap = 8;
    info.frameCount = 6;
    info.byte29 = 0x01;
    info.farEdge = true;
    info.baseResolution = 300;
    info.bedWidth = 256;
    info.bedLength = 255;
    info.deviceDepth = 0x06;
    ::ScanSettings block = PlainSettings();
    // Several source bits together. The plain block asks for source 4 and 0x40 alone for source 5,
    // but this mix settles on 6. The bit 0x0002, refused when alone, does no harm beside the
    // others.
    block.sourceFlags = 0x00E2;
    // A page of ones makes each bit the driver clears visible, and the zero in byte 4 shows what
    // it writes there: 127 minutes as 7F, without the 0x80 of the timer flag.
    scanner.modePage = Bytes("FF FF FF FF 00 FF FF FF FF FF FF FF");
    gDriver.interface.controls.lampOffMinutes = 127;

    ASSERT_TRUE(Prepare(info, block));

    EXPECT_EQ(Transport().CdbsHex(), (std::vector<std::string>{ReadDeviceInfoCdb(6), kReadMode}));
    EXPECT_EQ(+block.result, 0x00000001u);
    const ScanValues &v = gDriver.setup.values;
    EXPECT_TRUE(v.reuseCalibration);
    EXPECT_EQ(v.lineSpacing, 8);
    EXPECT_EQ(v.frameLimit, 6);
    EXPECT_TRUE(v.deviceFlag29);
    EXPECT_EQ(v.baseResolution, 300u);
    EXPECT_EQ(v.bedWidthMils, 853u);  // 256 x 1000 / 300, truncated
    EXPECT_EQ(v.bedLengthMils, 850u); // 255 x 1000 / 300
    EXPECT_EQ(v.deviceToneEntries, 1024u);
    EXPECT_TRUE(v.mirroredX);
    EXPECT_TRUE(v.wordToneTables);
    // The calibration type here is 0, for which a whole start ends with this value false. The
    // prepare step only assumes calibration; the later step takes it back when it has no routine
    // for the device.
    EXPECT_TRUE(v.calibrationInEffect);
    EXPECT_EQ(v.requestedResolution, 300u);
    EXPECT_EQ(v.bitsPerSample, 8);
    // Lamp time select cleared, the lamp-off time written with the timer flag clear.
    EXPECT_EQ(Hex(ToBytes(gDriver.command.modePageCache.bytes)), "FF EF FF FF 7F FF FF FF FF FF FF FF");
}

TEST_F(PrepareTest, BiLevelDecisionsAndResolutions) {
    // The numbers describe the request and the device; the four flags and the two scan resolutions
    // are the expected results.
    struct Case {
        const char *what;
        std::uint16_t bits, binarisation, requested, bilevelX, bilevelY, base;
        std::uint8_t featureFlags, byte17;
        bool biLevel, lineArt, driverBinarises, scaleBeyond;
        std::uint32_t scanX, scanY;
    };
    // A threshold needs feature flag 0x01 and a halftone needs 0x02 with bit 0x80 of byte 17;
    // otherwise the driver binarises. The limits count per axis: for 800 dpi, a device with 900 by
    // 600 still binarises and scans at 900 by 600, while 600 by 900 leaves it to the driver at 600
    // by 800. Grey ignores the bi-level limits and is held to the base resolution, so 1200 becomes
    // 600.
    const Case cases[] = {
        {"threshold beyond the device's line art", 1, 1, 900, 600, 600, 600, 0x01, 0, true, true, true, true,
         600, 600},
        {"threshold the device makes", 1, 1, 600, 600, 600, 600, 0x01, 0, true, true, false, false, 600, 600},
        {"threshold without the device's line art", 1, 1, 300, 600, 600, 600, 0x00, 0, true, true, true,
         false, 300, 300},
        {"X beyond, Y within", 1, 1, 800, 900, 600, 600, 0x01, 0, true, true, false, true, 900, 600},
        {"X beyond only", 1, 1, 800, 600, 900, 600, 0x01, 0, true, true, true, true, 600, 800},
        {"halftone the device makes", 1, 2, 600, 600, 600, 600, 0x02, 0x80, true, false, false, false, 600,
         600},
        {"halftone without byte 17", 1, 4, 600, 600, 600, 600, 0x02, 0x00, true, false, true, false, 600,
         600},
        {"grey beyond the base resolution", 8, 1, 1200, 2400, 2400, 600, 0x01, 0, false, false, false, true,
         600, 600},
        {"grey within", 16, 1, 600, 100, 100, 600, 0x00, 0, false, false, false, false, 600, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        DeviceInfo info;
        info.bilevelX = c.bilevelX;
        info.bilevelY = c.bilevelY;
        info.baseResolution = c.base;
        info.featureFlags = c.featureFlags;
        info.byte17 = c.byte17;
        ::ScanSettings block = PlainSettings();
        block.bitsPerSample = c.bits;
        block.binarisation = c.binarisation;
        block.resolution = c.requested;

        ASSERT_TRUE(Prepare(info, block));

        const ScanValues &v = gDriver.setup.values;
        EXPECT_EQ(v.biLevel, c.biLevel);
        EXPECT_EQ(v.lineArt, c.lineArt);
        EXPECT_EQ(v.driverBinarises, c.driverBinarises);
        EXPECT_EQ(v.scaleBeyondDevice, c.scaleBeyond);
        EXPECT_EQ(v.scanResolutionX, c.scanX);
        EXPECT_EQ(v.scanResolutionY, c.scanY);
    }
}

TEST_F(PrepareTest, FailedReadsLeaveTheirCode) {
    // Index 0 is the device information and 1 the mode page. The command count shows that nothing
    // is sent after the one that failed.
    for (std::size_t failing : {0u, 1u}) {
        TearDown();
        SetUp();
        scanner.failures[failing] = 24;
        ::ScanSettings block = PlainSettings();
        EXPECT_FALSE(Prepare(DeviceInfo{}, block));
        // A failed command leaves its code in the low 16 bits with zeros above, so -501 reads as
        // 0000FE0B. The driver's own refusals fill all 32 bits, as in FFFFFED2 for -302.
        EXPECT_EQ(+block.result, 0x0000FE0Bu); // -501
        EXPECT_EQ(Transport().CommandCount(), failing + 1);
    }
}

// ---------------------------------------------------------------------------
// The scan mode.
// ---------------------------------------------------------------------------
class ScanModeTest : public StartTest {
  protected:
    ::ScanSettings block = PlainSettings();

    void SetUp() override {
        StartTest::SetUp();
        // The mode step reads no page from the scanner but builds on this cached one. The odd
        // values show what is kept and what is replaced: 0x81 does not survive in byte 0, FF in
        // byte 5 becomes D7, and 22 in byte 9 stays as long as focus is automatic.
        gDriver.command.modePageCache.bytes = {0x81, 0x00, 0x00, 0x00, 0x0F, 0xFF,
                                               0x04, 0x00, 0x00, 0x22, 0x00, 0x00};
    }
    std::string SendMode() {
        // Clearing the record and installing the scanner again makes each send command 0, so one
        // test can call this repeatedly while driver state carries over.
        Transport().Reset();
        scanner.Install();
        EXPECT_TRUE(SetScanMode(View(block)));
        EXPECT_EQ(Transport().CdbsHex(), std::vector<std::string>{kSendMode});
        return Transport().CommandCount() ? Hex(Transport().Command(0).dataOut) : "";
    }
};

TEST_F(ScanModeTest, ControlByteFromCalibrationFocusAndOptions) {
    ScanValues &v = gDriver.setup.values;
    v.colourScan = true;
    v.calibrationInEffect = true;
    // 4E is 0x40 for automatic focus, 0x08, 0x04 for calibration and 0x02. The steps below build
    // on one another, and each changes only what it names.
    EXPECT_EQ(SendMode(), "4E 00 00 00 0F D7 04 00 03 22 00 00");

    block.optionFlags = 0x0020;
    // Option bit 5 takes away 0x08, so 4E becomes 46.
    EXPECT_EQ(SendMode(), "46 00 00 00 0F D7 04 00 03 22 00 00");

    v.deviceFlag29 = true;
    block.optionFlags = 0x00A0;
    // With the device flag and option bit 7 both set, 0x08 comes back although bit 5 is still on;
    // a bi-level scan then loses it again.
    EXPECT_EQ(SendMode(), "4E 00 00 00 0F D7 04 00 03 22 00 00");
    v.biLevel = true;
    EXPECT_EQ(SendMode(), "46 00 00 00 0F D7 04 00 03 22 00 00");

    v.calibrationInEffect = false;
    gDriver.interface.focus.autoFocusFlag = 0;
    gDriver.interface.focus.focusPosition = -100;
    // Without calibration and automatic focus only 0x02 is left, and the fixed focus position -100
    // goes into byte 9 as 9C in place of the cached 22.
    EXPECT_EQ(SendMode(), "02 00 00 00 0F D7 04 00 03 9C 00 00");
    EXPECT_EQ(+block.result, 0x00000001u);
}

TEST_F(ScanModeTest, AnotherFrameFollows) {
    gDriver.setup.values.frameLimit = 40;
    // Removes 0x08, so the control byte is 42 and, with another frame to come, 52.
    block.optionFlags = 0x0020;
    struct Case {
        std::vector<std::int32_t> list;
        std::size_t current;
        std::uint8_t control;
    } cases[] = {
        {{3, 7, -1}, 0, 0x52},  {{3, 7, -1}, 1, 0x42},  {{3, 0, -1}, 0, 0x42},
        {{3, 40, -1}, 0, 0x52}, {{3, 41, -1}, 0, 0x42}, {{3, 1, -1}, 0, 0x52},
    };
    for (const auto &c : cases) {
        // The cursor stands on the current frame, and the 0x10 bit tells of the entry after it.
        // That entry counts from 1 up to the frame limit: 1, 7 and 40 set the bit, while 0, 41 and
        // the end marker -1 do not.
        gDriver.setup.scan.frameCursor = c.list.data() + c.current;
        EXPECT_EQ(SendMode().substr(0, 2), Hex(&c.control, 1)) << c.list[1] << " at " << c.current;
    }
    // A plain scan has no list and so no following frame; the null cursor must not be followed.
    gDriver.setup.scan.frameCursor = nullptr;
    EXPECT_EQ(SendMode().substr(0, 2), "42");
}

TEST_F(ScanModeTest, EndOfListIsNotReadBeyond) {
    // A list whose current entry is its end marker, at the very end of readable memory.
    const long page = sysconf(_SC_PAGESIZE);
    void *map = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *bytes = static_cast<std::uint8_t *>(map);
    // The second page cannot be read. With the current entry in the last four bytes before it, a
    // look at the next entry stops the test with a fault instead of passing on chance data.
    ASSERT_EQ(mprotect(bytes + page, static_cast<std::size_t>(page), PROT_NONE), 0);
    auto *last = reinterpret_cast<std::int32_t *>(bytes + page) - 1;
    gDriver.setup.values.frameLimit = 40;
    gDriver.setup.scan.frameCursor = last;

    // The end marker; an entry past the holder's frames; the list's 40th entry,
    // after which a list without a marker has no more.
    const struct {
        std::int32_t entry;
        std::uint32_t entriesLeft;
    } cases[] = {{-1, UINT32_MAX}, {40, UINT32_MAX}, {5, 0}};
    for (const auto &c : cases) {
        *last = c.entry;
        gDriver.setup.scan.frameEntriesLeft = c.entriesLeft;
        // Option bit 5 is not set here, so the byte without a following frame is 4A and not 42; 5A
        // would mean that another frame was announced.
        EXPECT_EQ(SendMode().substr(0, 2), "4A") << c.entry;
    }
    munmap(map, static_cast<std::size_t>(2 * page));
}

TEST_F(ScanModeTest, FailedSendLeavesItsCode) {
    Transport().Reset();
    // The record was reset, so index 0 is the mode send itself. Its failure must come back both as
    // false and as the code in the block.
    scanner.failures[0] = 2;
    scanner.Install();
    EXPECT_FALSE(SetScanMode(View(block)));
    EXPECT_EQ(+block.result, 0x0000FC14u);
}

} // namespace
} // namespace orvand::test
