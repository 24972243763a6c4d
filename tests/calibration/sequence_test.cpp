// The calibration sequence as the scanner sees it: every command, its CDB and the data
// sent, for the dark-and-white and white-only forms, the skip test, the cancelled
// reference scans and every failure.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "calibration/calibration.h"
#include "calibration/parameters.h"
#include "calibration/shading_reference.h"
#include "driver_state.h"
#include "platform/memory.h"
#include "platform/sleep.h"
#include "setup/settings.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// --- Commands as bytes -------------------------------------------------------------

const std::string kReadMode = "28 00 81 00 00 00 00 00 0C 00";
// Bytes 6 to 8 of these CDBs hold the transfer length: 0x0C for the 12-byte mode page, 0x45 for
// the 69-byte window, 0x10 for the 16-byte geometry.
const std::string kSendMode = "2A 00 81 00 00 00 00 00 0C 00";
const std::string kSetWindow = "24 00 00 00 00 00 00 00 45 00";
const std::string kReadGeometry = "28 00 80 00 00 00 00 00 10 00";
const std::string kStart = "28 00 83 00 00 00 00 00 00 00";
// The same bytes as an image read of length zero, so a cancel differs from ReadImage only in its
// length.
const std::string kCancel = "28 00 00 00 00 00 00 00 00 00";

// Big-endian, as the CDBs need it: 64 lines of 240 bytes are 15360, which gives 00 3C 00. Bits
// above the 24th are dropped, so callers must stay below 0x1000000.
std::string Length24(std::uint32_t n) {
    return Hex(ByteVector{std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
}
std::string ReadImage(std::uint32_t length) {
    return "28 00 00 00 00 00 " + Length24(length) + " 00";
}
// The qualifier goes into byte 5 and tells the tables apart; bit 0x02 marks the dark one.
std::string SendShading(std::uint8_t qualifier, std::uint32_t length) {
    return "2A 00 01 00 00 " + Hex(ByteVector{qualifier}) + " " + Length24(length) + " 00";
}

// Packs three big-endian 32-bit numbers and leaves the last four bytes zero. A line count of zero
// does not stop the sequence: the buffer tests leave it out and still get past this reply.
ByteVector Geometry(std::uint32_t pixels, std::uint32_t lineBytes, std::uint32_t lines = 0) {
    ByteVector g(16, 0);
    for (int i = 0; i < 4; ++i) {
        g[static_cast<std::size_t>(i)] = std::uint8_t(pixels >> (24 - 8 * i));
        g[static_cast<std::size_t>(4 + i)] = std::uint8_t(lineBytes >> (24 - 8 * i));
        g[static_cast<std::size_t>(8 + i)] = std::uint8_t(lines >> (24 - 8 * i));
    }
    return g;
}

// The calibration window: the neutral template with the fields of one pass.
struct WindowFields {
    std::uint8_t frame = 0;
    std::uint16_t resolutionX = 0, resolutionY = 0;
    // Signed, because the calibration offset may be negative; -100 goes out as FF FF FF 9C.
    std::int32_t top = 0;
    std::uint32_t width = 0, length = 0;
    std::uint8_t composition = 0, bits = 0, channelBalance = 0, lens = 0, source = 0;
    std::uint8_t groupBalance[3] = {0, 0, 0};
};

// Lays down the constant bytes first and then the fields of the pass, so the order of the two
// halves matters where they could meet. The result is compared whole, which also catches a stray
// byte outside the named fields.
ByteVector Window(const WindowFields &f) {
    ByteVector w(69, 0);
    w[7] = 0x3D;
    w[30] = w[31] = w[32] = 0x80;
    w[49] = 0x80;
    w[50] = 0xFF;
    // Three groups of six bytes, the last ending at byte 68. Offset 2 of each group is left zero
    // here and takes that channel's balance below: bytes 53, 59 and 65.
    for (std::size_t g : {51u, 57u, 63u}) {
        w[g] = 0x80;
        w[g + 1] = 0x80;
        w[g + 4] = 0x80;
        w[g + 5] = 0xFF;
    }
    // Writes the lowest `bytes` bytes of v, highest first: a resolution of 600 becomes 02 58.
    auto be = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            w[at + static_cast<std::size_t>(i)] = std::uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    w[9] = f.frame;
    be(10, f.resolutionX, 2);
    be(12, f.resolutionY, 2);
    be(18, static_cast<std::uint32_t>(f.top), 4);
    be(22, f.width, 4);
    be(26, f.length, 4);
    w[33] = f.composition;
    w[34] = f.bits;
    w[35] = f.channelBalance;
    w[38] = f.lens;
    w[39] = f.source;
    w[53] = f.groupBalance[0];
    w[59] = f.groupBalance[1];
    w[65] = f.groupBalance[2];
    return w;
}

// Builds the expected page from the cached one: the control byte replaces byte 0, and the mask
// 0xD7 clears bits 0x08 and 0x20 of byte 5. With the fixture's cache, 0x3A becomes 0x12.
ByteVector ModeWith(const ByteVector &cache, std::uint8_t control) {
    ByteVector m = cache;
    m[0] = control;
    m[5] = static_cast<std::uint8_t>(m[5] & 0xD7);
    return m;
}

// --- The device and the scan ------------------------------------------------------

struct Device {
    // The entry count gives the sample depth: 16384 is 2 to the 14th, so 14 bits. One test fills
    // the first two fields by position, so their order must stay.
    std::uint32_t toneEntries = 16384;
    std::uint8_t calibrationType = 49;
    std::uint8_t format = 1;
    // Three different values, so that a swapped or repeated channel shows in the white table.
    std::uint16_t targets[3] = {230, 240, 250};
    std::int32_t offsetY = -100;
    bool pageSoftwareBalance = false;
};

// Each wait adds two entries, the count and then the milliseconds, so a size of 2 means one wait.
std::vector<std::uint32_t> gSleepsAt; // command count at each wait
void SleepAfterCommands(std::uint32_t milliseconds) {
    gSleepsAt.push_back(static_cast<std::uint32_t>(Transport().CommandCount()));
    gSleepsAt.push_back(milliseconds);
}

// Drives the calibration against a scripted transport: UseDevice loads the parameters, Script
// queues the answers, and the Expect helpers compare the commands recorded. Loop tests call SetUp
// again for each case, so whatever a case may change has to be set there.
class CalibrationSequenceTest : public DriverTest {
  protected:
    ScanSettings settings{};
    // Byte 5 has both bits set that a calibration clears, so the clearing is visible. The 4 in
    // byte 6 keeps the skip test from holding unless a test changes it.
    ByteVector cache = Bytes("C3 10 00 00 8F 3A 04 00 03 00 00 00");

    void SetUp() override {
        DriverTest::SetUp();
        gSleepsAt.clear();
        // The recorder replaces the real sleep, so the 1000 ms wait costs no time and its place
        // among the commands can be checked.
        SetSleepFunction(&SleepAfterCommands);
        // The member initialiser runs once per test, while loop tests come through here
        // repeatedly. Clearing the settings also resets the result, which some tests expect to
        // stay 0.
        std::memset(static_cast<void *>(&settings), 0, sizeof settings);
        settings.imageMode = 14;
        settings.sourceFlags = 0x20;
        std::copy(cache.begin(), cache.end(), gDriver.command.modePageCache.bytes.begin());
        ScanValues &v = gDriver.setup.values;
        v.colourScan = true;
        v.baseResolution = 600;
        v.bedWidthPixels = 5100;
        v.wordToneTables = true;
    }

    // Encodes the device as an information page and loads it through the real parser, so the
    // parameters follow its rules, such as a positive offset becoming 0. The load also empties
    // both reference buffer pointers. Call it after SetUp, which starts the driver state afresh.
    void UseDevice(const Device &d) {
        DeviceInfoBytes page{};
        page[0] = d.format;
        for (int i = 0; i < 4; ++i)
            page[static_cast<std::size_t>(19 + i)] =
                std::uint8_t(static_cast<std::uint32_t>(d.offsetY) >> (24 - 8 * i));
        // Type 49 becomes 0xC4, so the low two bits stay clear. Types up to 63 fit in the byte.
        page[29] = static_cast<std::uint8_t>(d.calibrationType << 2);
        for (int c = 0; c < 3; ++c) {
            page[static_cast<std::size_t>(30 + 2 * c)] = std::uint8_t(d.targets[c] >> 8);
            page[static_cast<std::size_t>(31 + 2 * c)] = std::uint8_t(d.targets[c]);
        }
        page[47] = d.pageSoftwareBalance ? 0x02 : 0x00;
        // A failed assertion leaves this helper but not the test that called it.
        ASSERT_EQ(LoadCalibrationParameters(page), 1);
        gDriver.setup.values.deviceToneEntries = d.toneEntries;
    }

    void SetBalance(std::int32_t r, std::int32_t g, std::int32_t b) {
        settings.balance[0] = r;
        settings.balance[1] = g;
        settings.balance[2] = b;
    }

    std::uint32_t Result() const { return settings.result; }

    // Equal lists prove the order and that no extra command was sent; the check on pending replies
    // shows that the script was used up.
    void ExpectConversation(const std::vector<Exchange> &conversation) {
        EXPECT_EQ(Transport().CdbsHex(), ExpectedCdbs(conversation));
        EXPECT_EQ(Transport().PendingReplies(), 0u);
    }

    // The index counts commands from 0 within the recorded conversation, so it matches the
    // position in the scripted list.
    void ExpectSent(std::size_t index, const ByteVector &data) {
        ASSERT_LT(index, Transport().CommandCount());
        EXPECT_EQ(Hex(Transport().Command(index).dataOut), Hex(data)) << "command " << index;
    }

    void ExpectBuffersReleased() {
        EXPECT_EQ(gDriver.calibration.reference.darkBuffer, nullptr);
        EXPECT_EQ(gDriver.calibration.reference.whiteBuffer, nullptr);
    }
};

// Status 0 is success, with no sense data. The failure tests use 2 for a plain failure and 1 for a
// check condition that carries sense.
ScriptedReply Ok(ByteVector data = {}) {
    return {0, std::move(data), std::nullopt, true};
}

// --- Dark and white on a 14-bit pixel-interleaved device ---------------------------

struct DarkWhiteScan {
    RawLines dark, white;
    ByteVector darkBytes, whiteBytes;
    std::uint32_t pixels = 40;
    std::uint32_t darkLineBytes = 240;
    // The spare bytes make stride and sample width differ, so code that steps by pixels instead of
    // by line bytes would read shifted samples.
    std::uint32_t whiteLineBytes = 246; // six spare bytes per white line
};

// A line takes two bytes per sample: 3 channels of 40 pixels give 240 bytes for dark and 246 for
// white, one channel gives 80 and 86.
DarkWhiteScan MakeDarkWhite(std::uint32_t channels) {
    DarkWhiteScan s;
    s.darkLineBytes = 2 * channels * s.pixels;
    s.whiteLineBytes = s.darkLineBytes + 6;
    // The fixed seed makes the data repeatable. Dark and white draw from one generator, so
    // swapping the two calls would change both sets.
    std::mt19937 rng(77);
    s.dark = RandomLines(rng, 64, channels, s.pixels, 900);
    // 16383 is the highest 14-bit sample, while the dark lines stay at 900 or below.
    s.white = RandomLines(rng, 66, channels, s.pixels, 16383);
    s.darkBytes = InterleavedBytes(s.dark, s.darkLineBytes);
    s.whiteBytes = InterleavedBytes(s.white, s.whiteLineBytes);
    return s;
}

// The full exchange of fifteen commands: 0 to 8 are the dark pass with its table, 9 to 14 the
// white pass. Tests replace replies and cut the list by index (3 and 10 geometry, 5 and 12 mode
// page, 8 and 14 tables), so a new step means changing them too.
std::vector<Exchange> DarkWhiteConversation(const DarkWhiteScan &s, std::uint32_t channels,
                                            std::uint8_t qualifierBase) {
    // Bit 5 of byte 0 is clear, so the pass is not cancelled. The page differs from the fixture's
    // cache, so the mode pages sent later show that these answers do not end up in the cache.
    const ByteVector scratchMode = Bytes("02 00 00 00 00 00 01 00 00 00 00 00");
    return {
        {kReadMode, Ok(scratchMode)},
        {kSendMode, Ok()},
        {kSetWindow, Ok()},
        {kReadGeometry, Ok(Geometry(s.pixels, s.darkLineBytes, 64))},
        {kStart, Ok()},
        {kReadMode, Ok(scratchMode)},
        {ReadImage(64 * s.darkLineBytes), Ok(s.darkBytes)},
        {kSendMode, Ok()},
        {SendShading(static_cast<std::uint8_t>(qualifierBase | 0x02), s.pixels * channels * 2), Ok()},
        {kSetWindow, Ok()},
        {kReadGeometry, Ok(Geometry(s.pixels, s.whiteLineBytes, 66))},
        {kStart, Ok()},
        {kReadMode, Ok(scratchMode)},
        {ReadImage(66 * s.whiteLineBytes), Ok(s.whiteBytes)},
        {SendShading(qualifierBase, s.pixels * channels * 2), Ok()},
    };
}

TEST_F(CalibrationSequenceTest, DarkAndWhiteOn14BitInterleavedColour) {
    Device d; // type 49: the page's targets, dark and white
    UseDevice(d);
    settings.optionFlags = 0x0080; // trimmed white mean; window byte 39 bit 3
    // Halving drops the fraction towards zero: -7 gives -3 (0xFD), 7 gives 3 and 10 gives 5.
    SetBalance(-7, 7, 10);         // sent halved in the dark window (the scanner balances)
    // Wider than a byte on purpose: the window carries the low byte, 0x03. The lens index below is
    // cut to 0x02 in the same way.
    gDriver.setup.scan.currentFrame = 0x103;
    gDriver.setup.values.lensIndex = 0x102; // the lens of the scan, fixed at its start

    const DarkWhiteScan s = MakeDarkWhite(3);
    const auto conversation = DarkWhiteConversation(s, 3, 0x61);
    Script(conversation);

    EXPECT_EQ(RunCalibration(settings), 1);
    EXPECT_EQ(Result(), 0x00000001u);
    ExpectConversation(conversation);

    WindowFields dark;
    dark.frame = 0x03;
    dark.resolutionX = dark.resolutionY = 600;
    dark.top = -100;
    dark.width = 5100;
    dark.length = 64;
    dark.composition = 5;
    dark.bits = 14;
    dark.lens = 0x02;
    // 0x26 comes from source flag 0x20, 0x08 from option 0x0080, and 0x40 marks the dark pass; the
    // white window lacks that last part.
    dark.source = 0x6E; // 0x26 + 0x08 + 0x40
    dark.groupBalance[0] = 0xFD;
    dark.groupBalance[1] = 0x03;
    dark.groupBalance[2] = 0x05;
    WindowFields white = dark;
    // The window is 264 lines long but 66 are read, so the vertical resolution drops to a quarter
    // of the base.
    white.resolutionY = 150; // 66 x 600 / 264
    white.length = 264;
    white.source = 0x2E;
    // The balance goes out with the dark window and is not repeated in the white one.
    white.groupBalance[0] = white.groupBalance[1] = white.groupBalance[2] = 0;

    // The control byte depends on the pass: 0x18 for dark, 0x0E for white after dark, and 0x0A
    // when white is the sole pass.
    ExpectSent(1, ModeWith(cache, 0x18));
    ExpectSent(2, Window(dark));
    ExpectSent(7, ModeWith(cache, 0x0E));
    const std::uint16_t targets[3] = {230, 240, 250};
    // The scanner applies the balance on this device, so the white table is computed with neutral
    // percentages in spite of the balance set above.
    const std::uint16_t percent[3] = {100, 100, 100};
    ExpectSent(8, RefDarkTable(s.dark, true));
    ExpectSent(9, Window(white));
    ExpectSent(14, RefWhiteTable(s.white, 14, true, targets, percent));

    // Directions and lengths of the reads; the waits of each command.
    const auto &cmds = Transport().Commands();
    EXPECT_EQ(cmds[0].dataInLength, 12u);
    EXPECT_EQ(cmds[3].dataInLength, 16u);
    EXPECT_EQ(cmds[6].dataInLength, 64 * s.darkLineBytes);
    EXPECT_EQ(cmds[13].dataInLength, 66 * s.whiteLineBytes);
    EXPECT_EQ(cmds[4].direction, Direction::None);
    EXPECT_EQ(cmds[8].direction, Direction::Out);
    // The limits go by kind of command: 60 for mode pages, 30 for window, geometry and tables, 120
    // for a start and 240 for an image read.
    const std::uint16_t waits[] = {60, 60, 30, 30, 120, 60, 240, 60, 30, 30, 30, 120, 60, 240, 30};
    for (std::size_t i = 0; i < cmds.size(); ++i)
        EXPECT_EQ(cmds[i].waitLimit, waits[i]) << "command " << i;

    // One wait of 1000 ms, after the mode page read that follows the dark start.
    EXPECT_EQ(gSleepsAt, (std::vector<std::uint32_t>{6, 1000}));
    // The cache keeps the last control byte, the film requests cleared.
    EXPECT_EQ(Hex(gDriver.command.modePageCache.bytes.data(), 12), Hex(ModeWith(cache, 0x0E)));
    // This scan did not ask for reuse, so the marker stays at -2 and no later scan can skip its
    // calibration on the strength of this one.
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, -2);
    EXPECT_FALSE(gDriver.calibration.sequence.darkPass);
    ExpectBuffersReleased();
}

// A calibration meant for reuse covers all three channels, so composition 5, qualifier 0x61 and
// three-channel lines are expected although the scan has one channel.
TEST_F(CalibrationSequenceTest, ReusedCalibrationOfAOneChannelScanCoversThreeChannels) {
    Device d;
    d.calibrationType = 33; // fixed targets of 256
    UseDevice(d);
    gDriver.setup.values.colourScan = false;
    gDriver.setup.values.reuseCalibration = true;
    settings.imageMode = 4;
    settings.sourceFlags = 0x82;
    // Image mode 4 picks green: 9 halved is 4. The group bytes stay zero because they belong to
    // colour scans.
    SetBalance(-7, 9, 3); // one channel: byte 35 from green

    const DarkWhiteScan s = MakeDarkWhite(3);
    const auto conversation = DarkWhiteConversation(s, 3, 0x61);
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    ExpectConversation(conversation);

    const ByteVector &darkWindow = Transport().Command(2).dataOut;
    EXPECT_EQ(darkWindow[33], 5);
    EXPECT_EQ(darkWindow[35], 0x04);
    EXPECT_EQ(darkWindow[39], 0x64); // 0x24 + 0x40
    EXPECT_EQ(darkWindow[53], 0);
    const std::uint16_t targets[3] = {256, 256, 256};
    const std::uint16_t percent[3] = {100, 100, 100};
    ExpectSent(14, RefWhiteTable(s.white, 14, false, targets, percent));
    // The marker records the colour flag of the scan, 0, and not the three channels that were
    // calibrated.
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, 0);
}

TEST_F(CalibrationSequenceTest, OneChannelDarkAndWhiteUsesGreenTargetAndOnePlane) {
    Device d;
    UseDevice(d);
    gDriver.setup.values.colourScan = false;
    settings.imageMode = 1;
    settings.sourceFlags = 0x40;
    // Image mode 1 picks red: -9 halved towards zero is -4, sent as 0xFC. The two values of 100
    // would show if another channel were used.
    SetBalance(-9, 100, 100); // grey: byte 35 from red

    const DarkWhiteScan s = MakeDarkWhite(1);
    const auto conversation = DarkWhiteConversation(s, 1, 0x21);
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    ExpectConversation(conversation);
    const ByteVector &darkWindow = Transport().Command(2).dataOut;
    EXPECT_EQ(darkWindow[33], 2);
    EXPECT_EQ(darkWindow[35], 0xFC);
    EXPECT_EQ(darkWindow[39], 0x65);
    // The page's green target, 240, stands in all three places, since a one-channel white table is
    // scaled to green.
    const std::uint16_t targets[3] = {240, 240, 240};
    const std::uint16_t percent[3] = {100, 100, 100};
    ExpectSent(8, RefDarkTable(s.dark, true));
    ExpectSent(14, RefWhiteTable(s.white, 14, false, targets, percent));
}

// --- White only on a 12-bit tagged device -------------------------------------------

struct TaggedScan {
    RawLines white;
    ByteVector bytes;
    std::uint32_t pixels = 30;
    // Three segments a line, each with a 2-byte tag and 30 samples of two bytes: 3 x 62 = 186
    // bytes.
    std::uint32_t lineBytes = 3 * (2 + 2 * 30);
};

// Only three-channel lines carry tags. One-channel lines hold bare samples, 60 bytes for 30
// pixels, even when the device's format is tagged.
TaggedScan MakeTagged(std::uint32_t channels) {
    TaggedScan s;
    std::mt19937 rng(99);
    s.white = RandomLines(rng, 66, channels, s.pixels, 4095);
    if (channels == 3) {
        // The segment order changes between lines, so samples have to be sorted by their tags and
        // not by position.
        s.bytes = TaggedBytes(s.white, s.lineBytes, {{2, 0, 1}, {0, 1, 2}, {1, 0, 2}});
    } else {
        s.lineBytes = 2 * s.pixels;
        s.bytes = InterleavedBytes(s.white, s.lineBytes);
    }
    return s;
}

// The white-only form has seven commands and starts by sending the mode page, without the read
// that opens the dark form. Index 4 is the mode page read that may report a cancel, and index 6
// the table.
std::vector<Exchange> WhiteOnlyConversation(const TaggedScan &s, std::uint32_t channels,
                                            std::uint8_t qualifier) {
    return {
        {kSendMode, Ok()},
        {kSetWindow, Ok()},
        {kReadGeometry, Ok(Geometry(s.pixels, s.lineBytes, 66))},
        {kStart, Ok()},
        {kReadMode, Ok(Bytes("02 00 00 00 00 00 01 00 00 00 00 00"))},
        {ReadImage(66 * s.lineBytes), Ok(s.bytes)},
        {SendShading(qualifier, s.pixels * channels * 2), Ok()},
    };
}

TEST_F(CalibrationSequenceTest, WhiteOnlyOn12BitTaggedColour) {
    Device d;
    d.toneEntries = 4096;
    d.calibrationType = 17; // the page's targets, white only
    d.format = 3;
    d.offsetY = 100;              // a positive offset counts as 0
    d.pageSoftwareBalance = true; // the driver balances: percentages in the gains, none in the window
    UseDevice(d);
    // The previous scan's pipeline was interleaved; this device's page says tagged.
    gDriver.setup.pipeline.colourFormat = 1;
    settings.sourceFlags = 0x40;
    settings.optionFlags = 0x0100;
    // Added to 100 these give 110, 100 and 80 percent. The window must carry no balance, or it
    // would be applied twice.
    SetBalance(10, 0, -20);

    const TaggedScan s = MakeTagged(3);
    const auto conversation = WhiteOnlyConversation(s, 3, 0x61);
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    EXPECT_EQ(Result(), 0x00000001u);
    ExpectConversation(conversation);

    WindowFields white;
    white.resolutionX = 600;
    white.resolutionY = 150;
    white.top = 0;
    white.width = 5100;
    white.length = 264;
    white.composition = 5;
    white.bits = 12;
    // 0x25 comes from source flag 0x40 and 0x10 from option 0x0100.
    white.source = 0x35; // 0x25 + 0x10
    ExpectSent(0, ModeWith(cache, 0x0A));
    ExpectSent(1, Window(white));
    const std::uint16_t percent[3] = {110, 100, 80};
    EXPECT_EQ(gDriver.calibration.sequence.balancePercent[0], 110);
    EXPECT_EQ(gDriver.calibration.sequence.balancePercent[2], 80);
    ExpectSent(6, RefWhiteTable(s.white, 12, false, d.targets, percent));
    // The 1000 ms wait belongs to the dark pass, so this form has none.
    EXPECT_TRUE(gSleepsAt.empty());
    ExpectBuffersReleased();
}

TEST_F(CalibrationSequenceTest, WhiteOnlyOneChannelTaggedDeviceReadsWholeLines) {
    Device d;
    d.toneEntries = 1024;
    d.calibrationType = 5; // fixed targets
    d.format = 3;
    UseDevice(d);
    gDriver.setup.values.colourScan = false;
    settings.imageMode = 8;
    // The lines are untagged although the format is 3, which shows that the tagged layout is used
    // for colour alone.
    const TaggedScan s = MakeTagged(1);
    const auto conversation = WhiteOnlyConversation(s, 1, 0x21);
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    ExpectConversation(conversation);
    EXPECT_EQ(Transport().Command(1).dataOut[33], 2);
    EXPECT_EQ(Transport().Command(1).dataOut[34], 10);
    EXPECT_EQ(Transport().Command(1).dataOut[35], 0); // white pass: no balance byte
    const std::uint16_t targets[3] = {256, 256, 256};
    const std::uint16_t percent[3] = {100, 100, 100};
    // 1024 tone entries mean 10 bits, and type 5 replaces the page's targets with 256.
    ExpectSent(6, RefWhiteTable(s.white, 10, false, targets, percent));
}

// --- Failures, command by command -----------------------------------------------------

struct FailureCase {
    std::size_t failAt;
};

// Fails one command per round and cuts the script right after it, so a command sent past the
// failure would break the comparison of CDBs.
TEST_F(CalibrationSequenceTest, DarkAndWhiteStopsAtEveryFailingCommand) {
    const DarkWhiteScan s = MakeDarkWhite(3);
    const auto full = DarkWhiteConversation(s, 3, 0x61);
    for (std::size_t failAt = 0; failAt < full.size(); ++failAt) {
        // A fresh state for each round: the previous one has changed the cached mode page, the
        // result and the recorded commands.
        SetUp();
        UseDevice(Device{});
        auto conversation = full;
        // Status 2 without sense gives 0xFC14, which is -1004 in 16 bits, zero-extended both in
        // the answer and in the result.
        conversation[failAt].reply = {2, {}, std::nullopt, true};
        conversation.resize(failAt + 1);
        Script(conversation);
        EXPECT_EQ(static_cast<std::uint32_t>(RunCalibration(settings)), 0x0000FC14u) << "failing " << failAt;
        EXPECT_EQ(Result(), 0x0000FC14u) << "failing " << failAt;
        EXPECT_EQ(Transport().CdbsHex(), ExpectedCdbs(conversation)) << "failing " << failAt;
        // The wait comes after six commands, so a failure of command 5 still happens before it and
        // a failure of command 6 after it.
        EXPECT_EQ(gSleepsAt.size(), failAt >= 6 ? 2u : 0u) << "failing " << failAt;
        ExpectBuffersReleased();
    }
}

TEST_F(CalibrationSequenceTest, WhiteOnlyStopsAtEveryFailingCommand) {
    const TaggedScan s = MakeTagged(3);
    const auto full = WhiteOnlyConversation(s, 3, 0x61);
    for (std::size_t failAt = 0; failAt < full.size(); ++failAt) {
        SetUp();
        Device d;
        d.toneEntries = 4096;
        d.calibrationType = 21;
        d.format = 3;
        UseDevice(d);
        auto conversation = full;
        // A check condition mapped by the sense step: 3Ah/00h, medium not present.
        conversation[failAt].reply = {1, {}, FixedSense(0x3A, 0x00), true};
        conversation.resize(failAt + 1);
        Script(conversation);
        // 0xFD40 is -704 in 16 bits. A code that comes from sense data is zero-extended, unlike
        // the same code when the window fails by itself in the next test.
        EXPECT_EQ(static_cast<std::uint32_t>(RunCalibration(settings)), 0x0000FD40u) << "failing " << failAt;
        EXPECT_EQ(Result(), 0x0000FD40u);
        // The REQUEST SENSE follows the failing command; nothing after it.
        auto expected = ExpectedCdbs(conversation);
        // REQUEST SENSE asks for 0x0E, or 14, bytes. The transport records it as a command, but
        // the script has no entry for it, so it is added by hand.
        expected.push_back("03 00 00 00 0E 00");
        EXPECT_EQ(Transport().CdbsHex(), expected) << "failing " << failAt;
        ExpectBuffersReleased();
    }
}

TEST_F(CalibrationSequenceTest, NoSourceFailsTheWindowWithSignExtendedCode) {
    UseDevice(Device{});
    // None of the source bits 0x20, 0x40 and 0x80 is set. The mode page has already gone out by
    // the time this is noticed, but the window command is not sent.
    settings.sourceFlags = 0x0002;
    Script({{kReadMode, Ok(Bytes("00 00 00 00 00 00 00 00 00 00 00 00"))}, {kSendMode, Ok()}});
    EXPECT_EQ(static_cast<std::uint32_t>(RunCalibration(settings)), 0xFFFFFD40u);
    EXPECT_EQ(Result(), 0xFFFFFD40u);
    EXPECT_EQ(Transport().CdbsHex(), (std::vector<std::string>{kReadMode, kSendMode}));
}

// --- Cancelled reference scans -----------------------------------------------------------

TEST_F(CalibrationSequenceTest, CancelledDarkPassSendsNoTable) {
    UseDevice(Device{});
    const DarkWhiteScan s = MakeDarkWhite(3);
    auto conversation = DarkWhiteConversation(s, 3, 0x61);
    conversation[5].reply = Ok(Bytes("22 00 00 00 00 00 00 00 00 00 00 00")); // bit 5: stopped
    // Keeps commands 0 to 5, up to the mode page that reports the stop; neither image nor table
    // may follow.
    conversation.resize(6);
    conversation.push_back({kCancel, {2, {}, std::nullopt, true}}); // its answer does not matter
    Script(conversation);
    // A cancelled reference scan counts as success, and the white pass is left out as well.
    EXPECT_EQ(RunCalibration(settings), 1);
    EXPECT_EQ(Result(), 0x00000001u);
    ExpectConversation(conversation);
    EXPECT_EQ(Transport().Last().dataInLength, 0u);
    EXPECT_EQ(Transport().Last().dataInAddress, nullptr);
    // The stop is noticed before the wait, so a cancelled dark pass does not spend the second.
    EXPECT_TRUE(gSleepsAt.empty());
    ExpectBuffersReleased();
}

TEST_F(CalibrationSequenceTest, CancelledWhitePassKeepsTheDarkTable) {
    UseDevice(Device{});
    const DarkWhiteScan s = MakeDarkWhite(3);
    auto conversation = DarkWhiteConversation(s, 3, 0x61);
    // Index 12 is the mode page of the white pass. The dark table went out at index 8 and stays in
    // the scanner.
    conversation[12].reply = Ok(Bytes("20 00 00 00 00 00 00 00 00 00 00 00"));
    conversation.resize(13);
    conversation.push_back({kCancel, {2, {}, std::nullopt, true}});
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    ExpectConversation(conversation);
    ExpectSent(8, RefDarkTable(s.dark, true));
    ExpectBuffersReleased();
}

TEST_F(CalibrationSequenceTest, CancelledWhiteOnlyPassSendsNoTable) {
    Device d;
    d.calibrationType = 1;
    UseDevice(d);
    // Type 1 on the default device means untagged 14-bit lines, so this scan is built here: six
    // bytes a pixel, 180 a line.
    const TaggedScan s = [] {
        TaggedScan t;
        std::mt19937 rng(5);
        t.white = RandomLines(rng, 66, 3, t.pixels, 16383);
        t.lineBytes = 6 * t.pixels;
        t.bytes = InterleavedBytes(t.white, t.lineBytes);
        return t;
    }();
    auto conversation = WhiteOnlyConversation(s, 3, 0x61);
    // Bit 5 counts even with all other bits set. The cancel command succeeds this time, with the
    // same outcome as when it fails.
    conversation[4].reply = Ok(Bytes("FF 00 00 00 00 00 00 00 00 00 00 00"));
    conversation.resize(5);
    conversation.push_back({kCancel, Ok()});
    Script(conversation);
    EXPECT_EQ(RunCalibration(settings), 1);
    ExpectConversation(conversation);
    ExpectBuffersReleased();
}

// --- Reference data that does not fit -------------------------------------------------

TEST_F(CalibrationSequenceTest, GeometryTooSmallForItsPixelsIsRefusedBeforeAnyRead) {
    struct Case {
        const char *name;
        std::uint32_t pixels, lineBytes;
    };
    // A 3-channel line of 40 pixels needs 240 bytes, so 239 is one short. The last case passes
    // that check, but 64 lines of 262146 bytes make 16777344, more than the 24-bit length field
    // holds; one pixel less would fit.
    const Case cases[] = {
        {"line shorter than its samples", 40, 239},
        {"no line bytes", 40, 0},
        {"no pixels", 0, 240},
        {"pass longer than one transfer", 43691, 262146},
    };
    for (const auto &c : cases) {
        SetUp();
        UseDevice(Device{});
        Script({{kReadMode, Ok(Bytes("00 00 00 00 00 00 00 00 00 00 00 00"))},
                {kSendMode, Ok()},
                {kSetWindow, Ok()},
                {kReadGeometry, Ok(Geometry(c.pixels, c.lineBytes))}});
        EXPECT_EQ(static_cast<std::uint32_t>(RunCalibration(settings)), 0xFFFFFD3Eu) << c.name; // -706
        // Four commands mean that the check runs on the geometry reply, before the scan is
        // started.
        EXPECT_EQ(Transport().CommandCount(), 4u) << c.name;
        ExpectBuffersReleased();
    }
}

TEST_F(CalibrationSequenceTest, TaggedLinesWithoutEveryColourFailWithoutSendingTheTable) {
    Device d;
    d.toneEntries = 4096;
    d.calibrationType = 17;
    d.format = 3;
    UseDevice(d);
    TaggedScan s = MakeTagged(3);
    // Changing the first tag of the line leaves the colour of that segment without samples, while
    // the line keeps its length.
    s.bytes[10 * s.lineBytes] = 'G'; // line 10 carries two green segments and no blue... or red
    auto conversation = WhiteOnlyConversation(s, 3, 0x61);
    // The image is still read in full; the fault shows during the averaging, so only the table
    // command drops out.
    conversation.pop_back();
    Script(conversation);
    EXPECT_EQ(static_cast<std::uint32_t>(RunCalibration(settings)), 0xFFFFFDA6u); // -602
    ExpectConversation(conversation);
    ExpectBuffersReleased();
}

// While alive, no page range larger than `maxBytes` can be had.
class PageRangeLimit {
  public:
    explicit PageRangeLimit(std::size_t maxBytes) { SetPageRangeLimit(maxBytes); }
    ~PageRangeLimit() { SetPageRangeLimit(kNoPageRangeLimit); }
    PageRangeLimit(const PageRangeLimit &) = delete;
    PageRangeLimit &operator=(const PageRangeLimit &) = delete;
};

TEST_F(CalibrationSequenceTest, BufferThatCannotBeObtainedStoresOutOfMemoryZeroExtended) {
    // 42366 pixels: 67 lines of 254196 bytes (the most one transfer carries), far beyond 4 MB.
    constexpr std::uint32_t kPixels = 42366;
    constexpr std::uint32_t kLineBytes = 6 * kPixels;
    struct Case {
        const char *name;
        bool dark;
        std::vector<Exchange> conversation;
    };
    const DarkWhiteScan s = MakeDarkWhite(3);
    auto darkWhite = DarkWhiteConversation(s, 3, 0x61);
    // The dark pass keeps its small geometry and gets its buffer; the white geometry is too large.
    // The list ends there because the white buffer is obtained before the start command.
    darkWhite[10].reply = Ok(Geometry(kPixels, kLineBytes));
    darkWhite.resize(11);
    auto darkFails = DarkWhiteConversation(s, 3, 0x61);
    // Unlike the white buffer, the dark one is obtained after the start and the mode page read, so
    // six commands are expected.
    darkFails[3].reply = Ok(Geometry(kPixels, kLineBytes));
    darkFails.resize(6);
    auto whiteOnly = std::vector<Exchange>{
        {kSendMode, Ok()}, {kSetWindow, Ok()}, {kReadGeometry, Ok(Geometry(kPixels, kLineBytes))}};
    const Case cases[] = {{"dark buffer", true, darkFails},
                          {"white buffer after dark table", true, darkWhite},
                          {"white-only buffer", false, whiteOnly}};
    for (const auto &c : cases) {
        SetUp();
        Device d;
        d.calibrationType = c.dark ? 49 : 17;
        UseDevice(d);
        Script(c.conversation);
        int answer;
        {
            // The scope ends before the checks, so the limit covers the calibration alone.
            PageRangeLimit limit(4u << 20);
            answer = RunCalibration(settings);
        }
        // -1007 in 16 bits, zero-extended like the failures of commands. The dark table may
        // already be in the scanner, yet both buffers have to be gone.
        EXPECT_EQ(static_cast<std::uint32_t>(answer), 0x0000FC11u) << c.name;
        EXPECT_EQ(Result(), 0x0000FC11u) << c.name;
        ExpectConversation(c.conversation);
        ExpectBuffersReleased();
    }
}

// --- The skip test and the choice of form -------------------------------------------------

TEST_F(CalibrationSequenceTest, SkipTestNeedsEveryCondition) {
    struct Case {
        const char *name;
        bool reuse;
        std::uint8_t byte5, byte6;
        std::int32_t lastColour;
        bool skipped;
    };
    // The first two rows show which bits count: bit 0x02 of byte 5 and the low three bits of byte
    // 6, which must equal 1. Each later row breaks one condition; the last colour must equal the
    // scan's flag, here 1.
    const Case cases[] = {
        {"all hold", true, 0x02, 0x01, 1, true},
        {"all hold, other bits set", true, 0xFF, 0xF9, 1, true},
        {"no reuse", false, 0x02, 0x01, 1, false},
        {"sensor bit clear", true, 0xFD, 0x01, 1, false},
        {"source 4", true, 0x02, 0x04, 1, false},
        {"other colour", true, 0x02, 0x01, 0, false},
        {"never calibrated for reuse", true, 0x02, 0x01, -2, false},
    };
    for (const auto &c : cases) {
        SetUp();
        UseDevice(Device{});
        gDriver.setup.values.reuseCalibration = c.reuse;
        gDriver.command.modePageCache.bytes[5] = c.byte5;
        gDriver.command.modePageCache.bytes[6] = c.byte6;
        gDriver.calibration.sequence.lastCalibratedColour = c.lastColour;
        // With the first command failing, the command count tells the outcome: 0 for a skipped
        // calibration, 1 for one that was begun.
        Transport().Status(2); // a calibration stops at its first command
        const int answer = RunCalibration(settings);
        if (c.skipped) {
            EXPECT_EQ(answer, 1) << c.name;
            EXPECT_EQ(Transport().CommandCount(), 0u) << c.name;
            EXPECT_EQ(Result(), 0u) << c.name; // nothing written
        } else {
            EXPECT_EQ(Transport().CommandCount(), 1u) << c.name;
        }
    }
}

TEST_F(CalibrationSequenceTest, ReuseIsCalibratedOnceThenSkipped) {
    UseDevice(Device{});
    gDriver.command.modePageCache.bytes[5] = 0x02;
    gDriver.command.modePageCache.bytes[6] = 0x01;
    // Runs one scan's calibration and returns how many commands it sent, 0 when it was skipped.
    // The reset clears the count from the run before.
    auto run = [&](bool reuse) {
        gDriver.setup.values.reuseCalibration = reuse;
        Transport().Reset();
        Transport().Status(2);
        RunCalibration(settings);
        // Each calibration writes the control byte into the cache; the scanner's
        // answer restores the bits of the skip test for the next scan.
        gDriver.command.modePageCache.bytes[5] = 0x02;
        return Transport().CommandCount();
    };
    EXPECT_EQ(run(false), 1u);
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, -2);
    EXPECT_EQ(run(false), 1u);
    EXPECT_EQ(run(true), 1u); // the previous calibration was not made for reuse
    // The marker is set although the run failed at its first command, so it records what was
    // attempted and not what succeeded.
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, 1);
    EXPECT_EQ(run(true), 0u);
    gDriver.setup.values.colourScan = false;
    // The marker still says colour, so a one-channel scan cannot use that calibration.
    EXPECT_EQ(run(true), 1u);
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, 0);
}

TEST_F(CalibrationSequenceTest, TypeChoosesFormAndTargets) {
    struct Case {
        std::uint8_t type;
        bool dark;
        bool fixed;
    };
    // In these types bit 0x20 goes with the dark pass and bit 0x10 with the page's targets: 33 is
    // 0x21, dark with fixed targets, and 17 is 0x11, white only with the page's.
    const Case cases[] = {{1, false, true}, {5, false, true}, {17, false, false}, {21, false, false},
                          {33, true, true}, {37, true, true}, {49, true, false},  {53, true, false}};
    for (const auto &c : cases) {
        SetUp();
        Device d;
        d.calibrationType = c.type;
        UseDevice(d);
        Transport().Status(2);
        RunCalibration(settings);
        ASSERT_EQ(Transport().CommandCount(), 1u);
        // The first command gives the form away: the dark form opens by reading the mode page, the
        // white-only form by sending it.
        EXPECT_EQ(Transport().Command(0).CdbHex(), c.dark ? kReadMode : kSendMode) << int(c.type);
        const std::uint16_t *t = gDriver.calibration.parameters.channelTarget;
        // UseDevice has loaded 230, 240 and 250, so a fixed type must overwrite them with 256
        // during the run.
        if (c.fixed)
            EXPECT_TRUE(t[0] == 256 && t[1] == 256 && t[2] == 256) << int(c.type);
        else
            EXPECT_TRUE(t[0] == 230 && t[1] == 240 && t[2] == 250) << int(c.type);
    }
}

TEST_F(CalibrationSequenceTest, UnknownTypeOrDepthSendsNothingButUpdatesTheRun) {
    struct Case {
        std::uint8_t type;
        std::uint32_t entries;
    };
    // The first five rows have types without a form; the last two have known types, but 256 tone
    // entries mean 8 bits, for which there is no calibration.
    const Case cases[] = {{0, 16384}, {2, 16384}, {16, 4096}, {48, 1024}, {63, 16384}, {49, 256}, {1, 256}};
    for (const auto &c : cases) {
        SetUp();
        Device d;
        d.calibrationType = c.type;
        d.toneEntries = c.entries;
        d.pageSoftwareBalance = true;
        UseDevice(d);
        gDriver.setup.values.reuseCalibration = true;
        settings.optionFlags = 0x0080;
        SetBalance(5, 6, 7);
        // The answer is 0 although no error code is stored, so a caller cannot tell the reason
        // from the result.
        EXPECT_EQ(RunCalibration(settings), 0) << int(c.type) << "/" << c.entries;
        EXPECT_EQ(Transport().CommandCount(), 0u);
        EXPECT_EQ(Result(), 0u);
        // The state of the run is updated before the type is looked at, hence the new marker and
        // percentages without a single command.
        const CalibrationSequence &seq = gDriver.calibration.sequence;
        EXPECT_TRUE(seq.trimmedWhite);
        EXPECT_TRUE(seq.colourCalibration);
        EXPECT_EQ(seq.lastCalibratedColour, 1);
        EXPECT_EQ(seq.balancePercent[0], 105);
        EXPECT_EQ(seq.balancePercent[2], 107);
        EXPECT_EQ(gDriver.calibration.parameters.channelTarget[0], 230); // untouched
    }
}

TEST_F(CalibrationSequenceTest, BalancePercentages) {
    struct Case {
        bool software;
        bool colour;
        std::uint16_t imageMode;
        std::int32_t balance[3];
        std::uint16_t expected[3];
    };
    // Each percentage is 100 plus the balance, kept in 16 bits: 0x10000 + 5 wraps to 105, and -101
    // gives -1, stored as 0xFFFF. A one-channel scan copies one channel's value to all three: red
    // for modes 1 and 2, green for 4, blue for 8 and 3.
    const Case cases[] = {
        {false, true, 14, {10, 0, -20}, {100, 100, 100}},
        {true, true, 14, {10, 0, -20}, {110, 100, 80}},
        {true, true, 14, {0x10000 + 5, -100, -101}, {105, 0, 0xFFFF}},
        {true, false, 1, {10, 20, 30}, {110, 110, 110}},
        {true, false, 2, {10, 20, 30}, {110, 110, 110}},
        {true, false, 4, {10, 20, 30}, {120, 120, 120}},
        {true, false, 8, {10, 20, 30}, {130, 130, 130}},
        {true, false, 3, {10, 20, 30}, {130, 130, 130}},
    };
    for (const auto &c : cases) {
        SetUp();
        Device d;
        d.calibrationType = 0; // only the run's bookkeeping
        d.pageSoftwareBalance = c.software;
        UseDevice(d);
        gDriver.setup.values.colourScan = c.colour;
        settings.imageMode = c.imageMode;
        SetBalance(c.balance[0], c.balance[1], c.balance[2]);
        RunCalibration(settings);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(gDriver.calibration.sequence.balancePercent[k], c.expected[k])
                << "mode " << c.imageMode;
    }
}

TEST_F(CalibrationSequenceTest, TrimmedWhiteFromOptionBits) {
    const struct {
        std::uint16_t options;
        bool trimmed;
    } cases[] = {{0x0000, false}, {0x0080, true}, {0x0180, false}, {0x0100, false}, {0xFE7F, false}};
    // Bit 0x0080 must be set and 0x0100 clear. SetUp is not repeated here, so a false after a true
    // shows that each run sets the flag anew.
    for (const auto &c : cases) {
        UseDevice(Device{0, 0}); // unknown type: nothing is sent
        settings.optionFlags = c.options;
        RunCalibration(settings);
        EXPECT_EQ(gDriver.calibration.sequence.trimmedWhite, c.trimmed) << c.options;
    }
}

// --- Window bytes by themselves ---------------------------------------------------------

TEST_F(CalibrationSequenceTest, WindowSourceByteAndResolutions) {
    struct Case {
        std::uint16_t sourceFlags, optionFlags;
        bool dark;
        std::uint32_t base;
        std::uint8_t byte39;
        std::uint16_t yResolution;
    };
    // When several source bits are set, 0x20 goes before 0x40 and 0x40 before 0x80, so 0xE0 gives
    // 0x26 and 0xC0 gives 0x25. Options 0x0180 add 0x08 alone, although the white mean is not
    // trimmed then. White rows have a quarter of the base resolution.
    const Case cases[] = {
        {0x20, 0x0080, true, 600, 0x6E, 600},   {0xE0, 0x0000, false, 600, 0x26, 150},
        {0x40, 0x0180, false, 300, 0x2D, 75},   {0x80, 0x0100, true, 1200, 0x74, 1200},
        {0x80, 0x0000, false, 1000, 0x24, 250}, {0xC0, 0x0000, false, 4800, 0x25, 1200},
    };
    for (const auto &c : cases) {
        SetUp();
        UseDevice(Device{});
        gDriver.setup.values.baseResolution = c.base;
        settings.sourceFlags = c.sourceFlags;
        settings.optionFlags = c.optionFlags;
        // The window is sent directly, so the test sets the pass flag that RunCalibration would
        // otherwise manage.
        gDriver.calibration.sequence.darkPass = c.dark;
        EXPECT_EQ(SetCalibrationWindow(settings, c.dark ? ReferencePass::dark : ReferencePass::white), 1);
        const ByteVector &w = Transport().Last().dataOut;
        ASSERT_EQ(w.size(), 69u);
        EXPECT_EQ(w[39], c.byte39) << c.sourceFlags << "/" << c.optionFlags;
        EXPECT_EQ((w[12] << 8) | w[13], c.yResolution);
        EXPECT_EQ((w[26] << 24) | (w[27] << 16) | (w[28] << 8) | w[29], c.dark ? 64 : 264);
    }
}

TEST_F(CalibrationSequenceTest, WindowBitsPerSampleByDepth) {
    // An entry count other than the three known ones falls back to 8 bits, 0 included.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {
        {16384, 14}, {4096, 12}, {1024, 10}, {256, 8}, {0, 8}};
    for (auto [entries, bits] : cases) {
        gDriver.setup.values.deviceToneEntries = entries;
        ASSERT_EQ(SetCalibrationWindow(settings, ReferencePass::white), 1);
        EXPECT_EQ(Transport().Last().dataOut[34], bits) << entries;
    }
}

TEST_F(CalibrationSequenceTest, BalanceBytesOnlyInTheScannerBalancedDarkWindow) {
    UseDevice(Device{});
    // -1 halves to 0 and not to -1, which tells a division towards zero from a right shift.
    SetBalance(-7, 7, -1);
    gDriver.calibration.sequence.darkPass = true;
    SetCalibrationWindow(settings, ReferencePass::dark);
    ByteVector w = Transport().Last().dataOut;
    EXPECT_EQ(Hex(ByteVector{w[35], w[53], w[59], w[65]}), "00 FD 03 00");
    // The settings stay the same; turning on the driver's own balance is enough to empty the
    // bytes.
    gDriver.calibration.parameters.softwareBalance = true;
    SetCalibrationWindow(settings, ReferencePass::dark);
    w = Transport().Last().dataOut;
    EXPECT_EQ(Hex(ByteVector{w[35], w[53], w[59], w[65]}), "00 00 00 00");
    gDriver.calibration.parameters.softwareBalance = false;
    gDriver.calibration.sequence.darkPass = false;
    // The white window has no balance even when the scanner does the balancing.
    SetCalibrationWindow(settings, ReferencePass::white);
    w = Transport().Last().dataOut;
    EXPECT_EQ(Hex(ByteVector{w[35], w[53], w[59], w[65]}), "00 00 00 00");
}

TEST_F(CalibrationSequenceTest, SetCalibrationModeKeepsTheCacheChange) {
    EXPECT_EQ(SetCalibrationMode(settings, 0x18), 1);
    EXPECT_EQ(Transport().Last().CdbHex(), kSendMode);
    ExpectSent(0, ModeWith(cache, 0x18));
    // The new control byte is kept in the driver's cache too, so later mode pages start from it.
    EXPECT_EQ(Hex(gDriver.command.modePageCache.bytes.data(), 12), Hex(ModeWith(cache, 0x18)));
    Transport().Status(7);
    EXPECT_EQ(SetCalibrationMode(settings, 0x0A), 0);
    // Status 7 is stored as it is, and the function answers 0; RunCalibration, by contrast,
    // answers with the error code.
    EXPECT_EQ(Result(), 7u);
}

TEST_F(CalibrationSequenceTest, ShadingQualifiers) {
    const struct {
        bool colour, dark;
        std::uint8_t qualifier;
    } cases[] = {{true, false, 0x61}, {true, true, 0x63}, {false, false, 0x21}, {false, true, 0x23}};
    std::uint8_t table[64] = {};
    for (const auto &c : cases) {
        gDriver.calibration.sequence.colourCalibration = c.colour;
        gDriver.calibration.reference.refPixels = 5;
        gDriver.calibration.reference.darkBuffer = table;
        gDriver.calibration.reference.whiteBuffer = table;
        EXPECT_EQ(SendShadingTable(settings, c.dark ? ReferencePass::dark : ReferencePass::white), 1);
        // Two bytes a sample: 5 pixels take 10 bytes for one channel and 30 for three, well within
        // the 64 bytes of the table.
        EXPECT_EQ(Transport().Last().CdbHex(), SendShading(c.qualifier, c.colour ? 30 : 10));
    }
    // The table lives on this function's stack, so the driver must not keep its address after the
    // test returns.
    gDriver.calibration.reference.darkBuffer = nullptr;
    gDriver.calibration.reference.whiteBuffer = nullptr;
}

} // namespace
} // namespace orvand::test
