// The driver's view of the host's scan settings block, the per-scan values and
// the scan and frame state as loaded, and the small readings of the block that
// the set-up steps share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_state.h"
#include "setup/settings.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

// Packed block fields are compared as values (no reference to an unaligned field).
template <class T> T Value(T v) {
    return v;
}

class SettingsTest : public test::DriverTest {};

// Offsets of the block for this build: the 32-bit layout, with every field after
// an address field moved by 4 bytes per widened address field before it.
constexpr std::size_t kWiden = sizeof(void *) - 4;
// An address field keeps its own start and moves only what follows it, hence the strict
// comparisons. With 8-byte addresses 62 stays 62, 66 becomes 70, 90 becomes 94, 96 becomes 104 and
// 104 becomes 116; with 4-byte addresses each offset comes back unchanged.
constexpr std::size_t At(std::size_t offset32) {
    return offset32 + (offset32 > 62 ? kWiden : 0) + (offset32 > 90 ? kWiden : 0) +
           (offset32 > 96 ? kWiden : 0);
}

// Low byte first, whatever the order of the machine, and one byte at a time, so the offset needs
// no alignment: 0xBEEF at 0 gives EF, BE.
void Put16(std::vector<std::uint8_t> &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Stores the pointer itself, 4 or 8 bytes wide, not what it points to.
void PutAddress(std::vector<std::uint8_t> &b, std::size_t at, const void *p) {
    std::memcpy(&b[at], &p, sizeof p);
}

// The block is built from raw bytes at literal offsets rather than through the struct's members,
// so a field that moves or changes width fails here even if the driver and the struct still agree
// with each other.
TEST_F(SettingsTest, ViewReadsTheHostsBytesAtTheirOffsets) {
    // The 0xEE filler keeps bytes that no Put call writes from reading as a plausible zero.
    std::vector<std::uint8_t> raw(sizeof(::FilmScanSettings) + 8, 0xEE);
    const std::uint16_t levels[9] = {};
    const std::uint8_t pattern[4] = {};
    const std::uint8_t tones[256] = {};
    const std::int32_t frames[2] = {3, -1};
    Put16(raw, 0, 0xBEEF);
    Put32(raw, 2, 0xFFFFFD40);
    // Three groups of three signed 32-bit values, 12 bytes a group: contrast from 14, brightness
    // from 26, balance from 38, ending where the 16-bit fields start at 50. The values differ by
    // group and by channel, so a wrong group or index shows: brightness 1 is 21, balance 2 is -32.
    for (int c = 0; c < 3; ++c) {
        Put32(raw, 14 + 4 * static_cast<std::size_t>(c), static_cast<std::uint32_t>(-10 - c));
        Put32(raw, 26 + 4 * static_cast<std::size_t>(c), static_cast<std::uint32_t>(20 + c));
        Put32(raw, 38 + 4 * static_cast<std::size_t>(c), static_cast<std::uint32_t>(-30 - c));
    }
    Put16(raw, 50, 4);
    Put16(raw, 52, 0x00E2);
    Put16(raw, 54, 14);
    Put16(raw, 56, 2);
    Put16(raw, 58, 11);
    Put16(raw, 60, 3);
    PutAddress(raw, 62, pattern);
    // From here on the fields lie behind at least one address, so their offsets go through At.
    Put16(raw, At(66), 1200);
    Put16(raw, At(68), 100);
    Put16(raw, At(70), 200);
    Put16(raw, At(72), 300);
    Put16(raw, At(74), 400);
    Put16(raw, At(88), 0x0185);
    PutAddress(raw, At(90), levels);
    Put16(raw, At(94), 64);
    PutAddress(raw, At(96), tones);
    PutAddress(raw, At(104), frames);

    ::FilmScanSettings film;
    std::memcpy(&film, raw.data(), sizeof film);
    const ScanSettings &s = DriverView(film);
    EXPECT_EQ(SettingsResult(s), -704);
    EXPECT_EQ(Value(s.contrast[0]), -10);
    EXPECT_EQ(SettingsContrast(s, 2), -12);
    EXPECT_EQ(SettingsBrightness(s, 1), 21);
    EXPECT_EQ(SettingsBalance(s, 2), -32);
    EXPECT_EQ(SettingsImageMode(s), 4);
    EXPECT_EQ(SettingsSourceFlags(s), 0x00E2);
    EXPECT_EQ(SettingsBitsPerSample(s), 14);
    EXPECT_EQ(Value(s.binarisation), 2);
    EXPECT_EQ(Value(s.patternIndex), 11);
    EXPECT_EQ(Value(s.userPatternSize), 3);
    EXPECT_EQ(Value(s.userPattern), pattern);
    EXPECT_EQ(Value(s.resolution), 1200);
    EXPECT_EQ(Value(s.areaLeft), 100);
    EXPECT_EQ(Value(s.areaTop), 200);
    EXPECT_EQ(Value(s.areaRight), 300);
    EXPECT_EQ(Value(s.areaBottom), 400);
    EXPECT_EQ(SettingsOptionFlags(s), 0x0185);
    EXPECT_EQ(Value(s.levelPoints), levels);
    EXPECT_EQ(Value(s.toneTableSize), 64);
    EXPECT_EQ(Value(s.toneTable), tones);
    EXPECT_EQ(Value(film.frameList), frames);
    // The view is the host's block itself, not a copy: what the driver stores through it reaches
    // the host.
    EXPECT_EQ(static_cast<const void *>(&s), static_cast<const void *>(&film));
}

TEST_F(SettingsTest, ResultIsStoredByItsOriginAndTheHeaderIsLeftAlone) {
    ::ScanSettings block{};
    // These two fields lie on either side of the result, so a store that is too wide or misplaced
    // changes one of them.
    block.hostField0 = 0x1234;
    block.hostField6 = 0x89ABCDEF;
    ScanSettings &s = DriverView(block);

    // An own result keeps its sign over all 32 bits, a step result only its low 16. The step store
    // comes second on purpose: it must clear the upper half that the own result left as FFFF,
    // giving 0x0000FD40.
    SettingsStoreOwnResult(s, -704);
    EXPECT_EQ(Value(block.result), 0xFFFFFD40u);
    SettingsStoreStepResult(s, -704);
    EXPECT_EQ(Value(block.result), 0x0000FD40u);
    SettingsStoreStepResult(s, 1);
    EXPECT_EQ(Value(block.result), 0x00000001u);
    SettingsStoreStepResult(s, 7);
    EXPECT_EQ(SettingsResult(s), 7);
    EXPECT_EQ(Value(block.hostField0), 0x1234);
    EXPECT_EQ(Value(block.hostField6), 0x89ABCDEFu);
}

TEST_F(SettingsTest, LoadTimeState) {
    // Made non-zero first, so that the checks below prove the assignment resets the state.
    gDriver.setup.scan.scanActive = 1;
    gDriver.setup.values.baseResolution = 600;
    gDriver = DriverState{};
    const ScanState &scan = gDriver.setup.scan;
    EXPECT_EQ(scan.scanActive, 0);
    // The exception among these scan fields: it starts at 1, not 0.
    EXPECT_EQ(scan.framePending, 1);
    EXPECT_EQ(scan.frameStarted, 0);
    EXPECT_EQ(scan.endOfData, 0);
    EXPECT_EQ(scan.frameCursor, nullptr);
    EXPECT_EQ(scan.currentFrame, 0);
    EXPECT_EQ(scan.savedSettings, nullptr);

    // Every per-scan value is zero. Compared member by member: the padding of
    // a copied record is unspecified (clang on arm64 leaves it as it was).
    const ScanValues zero{};
    EXPECT_TRUE(gDriver.setup.values == zero);
    const ScanValues &v = gDriver.setup.values;
    EXPECT_FALSE(v.colourScan || v.reuseCalibration || v.deviceFlag29 || v.wordToneTables || v.mirroredX ||
                 v.calibrationInEffect || v.biLevel || v.lineArt || v.driverBinarises || v.scaleBeyondDevice);
    EXPECT_EQ(v.lineSpacing + v.frameLimit + v.baseResolution + v.maxResolutionX + v.maxResolutionY +
                  v.bedWidthPixels + v.bedLengthPixels + v.bedWidthMils + v.bedLengthMils +
                  v.requestedResolution + v.deviceToneEntries + v.scanResolutionX + v.scanResolutionY,
              0u);
    EXPECT_EQ(v.bitsPerSample, 0);

    const BinariserState &b = gDriver.setup.binariser;
    EXPECT_EQ(b.routine, nullptr);
    EXPECT_EQ(b.ditherMatrix, nullptr);
    EXPECT_EQ(b.ditherSize, 0);
    EXPECT_EQ(b.ditherRow, 0);
    EXPECT_EQ(b.invertMask, 0);
}

TEST(ScanSourceCodeTest, LowestSourceBitWins) {
    struct Case {
        std::uint16_t flags;
        std::uint8_t code;
    };
    // Only 0x20, 0x40 and 0x80 count, giving 6, 5 and 4. 0x00E0 has all three and 0x20 decides;
    // 0xFF1F has every other bit and still gives 0.
    for (const Case &c :
         {Case{0x00E0, 6}, Case{0x0020, 6}, Case{0x00C0, 5}, Case{0x0040, 5}, Case{0x0080, 4},
          Case{0x0082, 4}, Case{0x0002, 0}, Case{0x0000, 0}, Case{0xFF1F, 0}, Case{0xFFFF, 6}})
        EXPECT_EQ(ScanSourceCode(c.flags), c.code) << std::hex << c.flags;
}

TEST(SettingsChannelTest, ImageModeSelectsTheChannel) {
    struct Case {
        std::uint16_t mode;
        int channel;
    };
    // The mode is matched as a whole, not bit by bit: 4 and 8 alone select green and blue, while
    // their combination 12, like 0, falls back to red.
    for (const Case &c : {Case{1, kRed}, Case{2, kRed}, Case{4, kGreen}, Case{8, kBlue}, Case{14, kRed},
                          Case{0, kRed}, Case{3, kRed}, Case{12, kRed}})
        EXPECT_EQ(SettingsChannel(c.mode), c.channel) << c.mode;
}

TEST(LevelsOfChannelTest, EntriesOfTheChannelAndDefaults) {
    ::ScanSettings block{};
    ScanSettings &s = DriverView(block);
    // Three shadows, then three midtones, then three highlights, each in channel order. Green
    // takes entries 1, 4 and 7. The upper bytes are set to show that only the low byte counts:
    // 0x105 gives 5.
    const std::uint16_t points[9] = {1, 2, 3, 0x104, 0x105, 0x106, 0x2F7, 0x2F8, 0x2F9};

    // The zeroed block has no level table and no options, so the defaults must come without
    // reading the table.
    ChannelLevels none = LevelsOfChannel(s, kBlue);
    EXPECT_EQ(none.shadow, 0);
    EXPECT_EQ(none.midtone, 0x80);
    EXPECT_EQ(none.highlight, 0xFF);

    s.levelPoints = points;
    s.optionFlags = kOptionShadow | kOptionMidtone | kOptionHighlight;
    const ChannelLevels green = LevelsOfChannel(s, kGreen);
    EXPECT_EQ(green.shadow, 2);
    EXPECT_EQ(green.midtone, 5);
    EXPECT_EQ(green.highlight, 0xF8);

    // Without the midtone option the midtone is the rounded mean of the shadow and highlight in
    // effect: (3 + 249 + 1) / 2 = 126, not the table's 0x106.
    s.optionFlags = kOptionShadow | kOptionHighlight;
    const ChannelLevels blue = LevelsOfChannel(s, kBlue);
    EXPECT_EQ(blue.midtone, (3 + 0xF9 + 1) / 2);

    // The table is still attached, but with no option set its entries are ignored. The option
    // flags decide, not the pointer.
    s.optionFlags = 0;
    const ChannelLevels red = LevelsOfChannel(s, kRed);
    EXPECT_EQ(red.shadow, 0);
    EXPECT_EQ(red.midtone, 128);
    EXPECT_EQ(red.highlight, 0xFF);
}

TEST(FrameListTest, NegativeEntryEndsTheList) {
    const std::int32_t list[] = {3, 7, -1, 9};
    std::vector<std::int32_t> frames;
    // The loop has no other bound, so a list must hold a negative entry. The 9 behind it must not
    // be collected.
    for (const std::int32_t *p = list; !IsFrameListEnd(*p); ++p)
        frames.push_back(*p);
    EXPECT_EQ(frames, (std::vector<std::int32_t>{3, 7}));
    // Zero is an ordinary entry; the smallest 32-bit value, written as a difference because its
    // literal does not fit an int, ends the list as -1 does.
    EXPECT_FALSE(IsFrameListEnd(0));
    EXPECT_TRUE(IsFrameListEnd(-2147483647 - 1));
}

} // namespace
} // namespace orvand
