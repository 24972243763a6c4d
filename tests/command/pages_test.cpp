// Vendor page accessors: every field at its byte offset, big-endian, and the
// writers touching only their own bits.
#include "command/pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace orvand {
namespace {

// A page whose byte i holds i, so each field's value names the bytes it came from.
template <std::size_t N> std::array<std::uint8_t, N> IndexedPage() {
    // The values wrap after 255, so they identify their bytes only while N is at most 256.
    std::array<std::uint8_t, N> page{};
    std::iota(page.begin(), page.end(), std::uint8_t{0});
    return page;
}

// With the indexed page an expected value spells out its own offsets: baseResolution is 0x0B0C
// because it takes byte 11 as the high half and byte 12 as the low half. Swapped bytes would read
// 0x0C0B.
TEST(DeviceInfoPage, MultiByteFieldsAreBigEndianAtTheirOffsets) {
    const DeviceInfoBytes p = IndexedPage<kDeviceInfoPageSize>();
    EXPECT_EQ(device_info::colourLineGap(p), 0x02);
    EXPECT_EQ(device_info::bilevelResolutionX(p), 0x0304);
    EXPECT_EQ(device_info::bilevelResolutionY(p), 0x0506);
    EXPECT_EQ(device_info::bedWidth(p), 0x0708);
    EXPECT_EQ(device_info::bedLength(p), 0x090A);
    EXPECT_EQ(device_info::baseResolution(p), 0x0B0C);
    EXPECT_EQ(device_info::featureFlags(p), 0x0D);
    EXPECT_EQ(device_info::deviceDepth(p), 0x10);
    // The raw reader returns the four bytes from 19 on as they are. calibrationOffsetY would turn
    // this positive value into 0.
    EXPECT_EQ(device_info::calibrationOffsetYRaw(p), 0x13141516);
    EXPECT_EQ(device_info::lensCount(p), 27);
    // Byte 29 is shared: its two low bits are the largeTransfer and auxCapabilityBit flags, so the
    // type starts at bit 2 and 29 gives 7.
    EXPECT_EQ(device_info::calibrationType(p), 29 >> 2);
    EXPECT_EQ(device_info::shadingTarget0(p), 0x1E1F);
    EXPECT_EQ(device_info::shadingTarget1(p), 0x2021);
    EXPECT_EQ(device_info::shadingTarget2(p), 0x2223);
    // The targets have indexes 0 to 2; an index past them must yield 0 and not the bytes that
    // follow.
    EXPECT_EQ(device_info::shadingTarget(p, 3), 0);
    EXPECT_EQ(device_info::frameCount(p), 46);
}

TEST(DeviceInfoPage, FlagBitsReadOnlyTheirOwnBit) {
    // The reader is a plain function pointer, so one loop can run all the flags; byte and bit say
    // where the flag must live.
    struct Case {
        std::size_t byte;
        std::uint8_t bit;
        bool (*read)(DeviceInfoView);
    };
    const Case cases[] = {
        {0, 0x80, device_info::colourSensor},         {1, 0x01, device_info::xFromFarEdge},
        {13, 0x01, device_info::deviceThresholds},    {13, 0x08, device_info::threeChannelColour},
        {18, 0x10, device_info::auxSettingAvailable}, {29, 0x01, device_info::largeTransfer},
        {29, 0x02, device_info::auxCapabilityBit},    {47, 0x02, device_info::softwareBalance},
        {47, 0x08, device_info::multiSampleSupport},
    };
    for (const Case &c : cases) {
        // First pattern: the flag's bit alone is set, which fails a reader that looks at another
        // byte or bit.
        DeviceInfoBytes p{};
        p[c.byte] = c.bit;
        EXPECT_TRUE(c.read(p)) << "byte " << c.byte;
        // Second pattern: the whole page is set except that one bit, which fails a reader whose
        // mask is too wide. For bit 0x80 the byte becomes 0x7F.
        p.fill(0xFF);
        p[c.byte] = static_cast<std::uint8_t>(~c.bit);
        EXPECT_FALSE(c.read(p)) << "byte " << c.byte;
    }
}

// The upper five bits must not matter: 0x83 & 7 is 3 and 0xF9 & 7 is 1. Bit 7 of this byte is the
// separate colourSensor flag.
TEST(DeviceInfoPage, ColourLineFormatIsTheLowThreeBits) {
    DeviceInfoBytes p{};
    p[0] = 0x83;
    EXPECT_EQ(device_info::colourLineFormat(p), device_info::kLineSequentialTagged);
    p[0] = 0xF9;
    EXPECT_EQ(device_info::colourLineFormat(p), device_info::kPixelInterleaved);
}

// Bit 0x02 of byte 13 and bit 0x80 of byte 17 are both required, and each is tried without the
// other.
TEST(DeviceInfoPage, DeviceHalftonesNeedsBothBits) {
    DeviceInfoBytes p{};
    p[13] = 0x02;
    EXPECT_FALSE(device_info::deviceHalftones(p));
    p[17] = 0x80;
    EXPECT_TRUE(device_info::deviceHalftones(p));
    // 0xFD sets the whole byte except bit 0x02, so the neighbouring flags cannot stand in for it.
    p[13] = 0xFD;
    EXPECT_FALSE(device_info::deviceHalftones(p));
}

// The rows fit a choice made from the top down: a bit of 0x48 gives 16384, otherwise 0x10 gives
// 4096, otherwise a bit of 0x06 gives 1024, and the rest give 256. 0x18 has both 0x10 and 0x08 and
// takes the larger size; 0xA1 has none of these bits and gets 256.
TEST(DeviceInfoPage, ToneEntriesFromDeviceDepth) {
    const std::pair<std::uint8_t, std::uint32_t> cases[] = {
        {0x48, 16384}, {0x40, 16384}, {0x08, 16384}, {0x10, 4096}, {0x18, 16384}, {0x16, 4096},
        {0x06, 1024},  {0x02, 1024},  {0x04, 1024},  {0x00, 256},  {0x01, 256},   {0xA1, 256},
    };
    for (const auto &[depth, entries] : cases) {
        DeviceInfoBytes p{};
        p[16] = depth;
        // The braces convert the byte to int, so a failure prints a number and not a character.
        EXPECT_EQ(device_info::deviceToneEntries(p), entries) << "depth " << int{depth};
    }
}

// The four bytes form a signed big-endian number, and values above zero are replaced by 0. FF FF
// FF F6 is -10 and stays; 7F FF FF FF is the largest positive value and becomes 0; 80 00 00 00 is
// the lowest negative one and must survive unclamped.
TEST(DeviceInfoPage, CalibrationOffsetPositiveCountsAsZero) {
    const std::pair<std::array<std::uint8_t, 4>, std::int32_t> cases[] = {
        {{0x00, 0x00, 0x00, 0x05}, 0},         {{0xFF, 0xFF, 0xFF, 0xF6}, -10}, {{0x00, 0x00, 0x00, 0x00}, 0},
        {{0x80, 0x00, 0x00, 0x00}, INT32_MIN}, {{0x7F, 0xFF, 0xFF, 0xFF}, 0},
    };
    for (const auto &[bytes, used] : cases) {
        DeviceInfoBytes p{};
        std::copy(bytes.begin(), bytes.end(), p.begin() + 19);
        EXPECT_EQ(device_info::calibrationOffsetY(p), used);
    }
}

// Bit 0 of the mask is set even for flags 0. Flag 0x04 adds 0x0080, 0x10 adds 0x0008, 0x20 adds
// 0x0200, 0x40 adds 0x0800 and 0x80 adds 0x8000, so 0x14 gives 0x0089. Flags 0x01, 0x02 and 0x08
// add nothing, as the 0x0B row shows.
TEST(DeviceInfoPage, DepthMaskFromFeatureFlags) {
    const std::pair<std::uint8_t, std::uint16_t> cases[] = {
        {0x14, 0x0089}, {0x00, 0x0001}, {0xFF, 0x8A89}, {0x10, 0x0009},
        {0x20, 0x0201}, {0x40, 0x0801}, {0x80, 0x8001}, {0x0B, 0x0001},
    };
    for (const auto &[flags, mask] : cases) {
        DeviceInfoBytes p{};
        p[13] = flags;
        EXPECT_EQ(device_info::DepthMask(p), mask) << "flags " << int{flags};
    }
}

// Mils are pixels * 1000 / baseResolution in whole numbers: 255 * 1000 / 300 is 850 and 297 * 1000
// / 300 is 990. The product needs more than 16 bits, but the result is cut to 16, so 65535 pixels
// at resolution 1 end up as 64536.
TEST(DeviceInfoPage, BedSizeInMilsTruncates) {
    DeviceInfoBytes p{};
    p[11] = 0x01; // baseResolution 300
    p[12] = 0x2C;
    p[8] = 255;
    p[9] = 0x01; // bedLength 297
    p[10] = 0x29;
    EXPECT_EQ(device_info::bedWidthMils(p), 850);
    EXPECT_EQ(device_info::bedLengthMils(p), 990);
    p[8] = 0; // bedWidth 256
    p[7] = 1;
    // 256000 / 300 is 853.33, and the fraction is dropped.
    EXPECT_EQ(device_info::bedWidthMils(p), 853);
    // 65535 pixels at 1 dpi is 65535000 mils: the stored value is its low 16 bits.
    EXPECT_EQ(device_info::MilsFromPixels(65535, 1), static_cast<std::uint16_t>(65535000u));
}

TEST(DeviceInfoPage, ZeroBaseResolutionIsRefusedAndNeverDivides) {
    DeviceInfoBytes p{};
    // A width other than zero makes the later 0 meaningful: it must come from the guard on the
    // divisor and not from an empty bed.
    p[8] = 200;
    EXPECT_EQ(CheckDeviceInfo(p), kUnusableDeviceInfo);
    EXPECT_EQ(kUnusableDeviceInfo, -706);
    EXPECT_EQ(device_info::bedWidthMils(p), 0);
    p[12] = 1;
    EXPECT_EQ(CheckDeviceInfo(p), 1);
    // The resolution is now 0xFF00, so a check that looked at the low byte alone would refuse it.
    p[11] = 0xFF;
    p[12] = 0;
    EXPECT_EQ(CheckDeviceInfo(p), 1);
}

TEST(ModePage, ReadersTakeTheirBits) {
    // Several bytes carry more than one field. In byte 2, 0xC5 holds two flag bits above the value
    // 5; in byte 4, 0xFF is the timer flag above the seven-bit time 0x7F; in byte 6, the low three
    // bits of 0xFD give source 5.
    ModePageBytes p{0x7F, 0x10, 0xC5, 0x00, 0xFF, 0x2A, 0xFD, 0x03, 0x03, 0x9C, 0x00, 0x42};
    EXPECT_TRUE(mode_page::lamp1(p));
    EXPECT_TRUE(mode_page::lamp2(p));
    EXPECT_TRUE(mode_page::controlBit5(p));
    EXPECT_TRUE(mode_page::autoFocus(p));
    EXPECT_TRUE(mode_page::lampTimeSelect(p));
    EXPECT_EQ(mode_page::auxSettingValue(p), 0x05);
    EXPECT_TRUE(mode_page::auxSettingEnabled(p));
    EXPECT_TRUE(mode_page::auxSensorBit(p));
    EXPECT_EQ(mode_page::lampTime(p), 0x7F);
    EXPECT_TRUE(mode_page::lampTimerFlag(p));
    EXPECT_TRUE(mode_page::sensorBit(p));
    EXPECT_TRUE(mode_page::ejectRequest(p));
    EXPECT_TRUE(mode_page::scrollRequest(p));
    EXPECT_EQ(mode_page::sourceCode(p), 5);
    EXPECT_EQ(mode_page::eventByte(p), 3);
    EXPECT_EQ(mode_page::controlByte8(p), 3);
    // The byte is signed: 0x9C is 156, and 156 - 256 is -100.
    EXPECT_EQ(mode_page::focusPosition(p), -100);
    EXPECT_EQ(mode_page::scrollAmount(p), 0x42);

    // The opposite page: the tested flags are clear while neighbouring bits are set. 0xEF lacks
    // just the lampTimeSelect bit, 0xD5 is the complement of the 0x2A above, and 0xF8 leaves
    // source 0.
    const ModePageBytes q{0x80, 0xEF, 0x00, 0xFF, 0x00, 0xD5, 0xF8, 0, 0, 0x7F, 0, 0};
    EXPECT_FALSE(mode_page::lamp1(q) || mode_page::lamp2(q) || mode_page::autoFocus(q));
    EXPECT_FALSE(mode_page::lampTimeSelect(q));
    EXPECT_FALSE(mode_page::sensorBit(q) || mode_page::ejectRequest(q) || mode_page::scrollRequest(q));
    EXPECT_EQ(mode_page::sourceCode(q), 0);
    EXPECT_EQ(mode_page::focusPosition(q), 127);
}

// Each writer, applied to an all-zero and an all-one page, changes exactly the expected bytes.
TEST(ModePage, WritersChangeOnlyTheirBits) {
    // byte is the one position a writer may change, and the last two fields are its value after
    // writing to a page of zeros and a page of ones.
    struct Case {
        const char *name;
        // Lambdas without captures convert to this pointer, so each row fixes the argument it
        // passes to its writer.
        void (*write)(ModePageSpan);
        std::size_t byte;
        std::uint8_t fromZero;
        std::uint8_t fromOnes;
    };
    // lampTime 0x85 shows why both starts matter: bit 7 belongs to the timer flag, so zeros give
    // 0x05 and ones keep the flag and give 0x85. Clearing the film requests removes eject 0x08 and
    // scroll 0x20 together, which turns 0xFF into 0xD7.
    const Case cases[] = {
        {"lamp1 on", [](ModePageSpan p) { mode_page::setLamp1(p, true); }, 0, 0x01, 0xFF},
        {"lamp2 off", [](ModePageSpan p) { mode_page::setLamp2(p, false); }, 0, 0x00, 0xFD},
        {"autoFocus on", [](ModePageSpan p) { mode_page::setAutoFocus(p, true); }, 0, 0x40, 0xFF},
        {"lampTimeSelect off", [](ModePageSpan p) { mode_page::setLampTimeSelect(p, false); }, 1, 0x00, 0xEF},
        {"lampTimeSelect on", [](ModePageSpan p) { mode_page::setLampTimeSelect(p, true); }, 1, 0x10, 0xFF},
        {"aux off", [](ModePageSpan p) { mode_page::clearAuxSetting(p); }, 2, 0x00, 0x3F},
        {"lampTime 0x85", [](ModePageSpan p) { mode_page::setLampTime(p, 0x85); }, 4, 0x05, 0x85},
        {"timer on", [](ModePageSpan p) { mode_page::setLampTimerFlag(p, true); }, 4, 0x80, 0xFF},
        {"timer off", [](ModePageSpan p) { mode_page::setLampTimerFlag(p, false); }, 4, 0x00, 0x7F},
        {"eject on", [](ModePageSpan p) { mode_page::setEjectRequest(p, true); }, 5, 0x08, 0xFF},
        {"eject off", [](ModePageSpan p) { mode_page::setEjectRequest(p, false); }, 5, 0x00, 0xF7},
        {"scroll off", [](ModePageSpan p) { mode_page::setScrollRequest(p, false); }, 5, 0x00, 0xDF},
        {"requests off", [](ModePageSpan p) { mode_page::clearFilmRequests(p); }, 5, 0x00, 0xD7},
        {"focus -100", [](ModePageSpan p) { mode_page::setFocusPosition(p, -100); }, 9, 0x9C, 0x9C},
        {"scroll 7", [](ModePageSpan p) { mode_page::setScrollAmount(p, 7); }, 11, 0x07, 0x07},
        {"event 0", [](ModePageSpan p) { mode_page::setEventByte(p, 0); }, 7, 0x00, 0x00},
        {"byte 8", [](ModePageSpan p) { mode_page::setControlByte8(p, 3); }, 8, 0x03, 0x03},
    };
    for (const Case &c : cases) {
        // Starting from zeros exposes bits set by mistake, and starting from ones exposes bits
        // cleared by mistake.
        for (const std::uint8_t start : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            ModePageBytes page;
            page.fill(start);
            c.write(page);
            ModePageBytes expected;
            expected.fill(start);
            expected[c.byte] = start == 0 ? c.fromZero : c.fromOnes;
            // Whole pages are compared, so a write to a neighbouring byte fails as well.
            EXPECT_EQ(page, expected) << c.name << " from " << int{start};
        }
    }
}

TEST(ScanGeometryPage, FieldsAreBigEndianAtTheirOffsets) {
    const ScanGeometryBytes full = IndexedPage<kScanGeometryPageSize>();
    EXPECT_EQ(scan_geometry::pixelsPerLine(full), 0x00010203u);
    EXPECT_EQ(scan_geometry::bytesPerLine(full), 0x04050607u);
    EXPECT_EQ(scan_geometry::totalLines(full), 0x08090A0Bu);
    EXPECT_EQ(scan_geometry::redLineOffset(full), 0x1011);
    EXPECT_EQ(scan_geometry::greenLineOffset(full), 0x1213);
    EXPECT_EQ(scan_geometry::blueLineOffset(full), 0x1415);
    EXPECT_EQ(scan_geometry::lineOffset(full, 1), 0x1213);
    // There are three line offsets, and index 3 must give 0 without reading further into the page.
    EXPECT_EQ(scan_geometry::lineOffset(full, 3), 0);

    // The short page goes through the same three readers, whose fields all lie in its first 12
    // bytes.
    const ScanGeometryShortBytes shortPage = IndexedPage<kScanGeometryShortSize>();
    EXPECT_EQ(scan_geometry::pixelsPerLine(shortPage), 0x00010203u);
    EXPECT_EQ(scan_geometry::bytesPerLine(shortPage), 0x04050607u);
    EXPECT_EQ(scan_geometry::totalLines(shortPage), 0x08090A0Bu);

    ScanGeometryBytes high{};
    // A count with its top bit set must stay a large unsigned number.
    high.fill(0xFF);
    EXPECT_EQ(scan_geometry::pixelsPerLine(high), 0xFFFFFFFFu);
}

// The highest of the three host bits wins: 0x80 gives 4, then 0x40 gives 5, then 0x20 gives 6. So
// 0xE0 and 0xA0 both give 4. Other bits are ignored, which is why 0xFF1F gives 0 and 0x0140 gives
// 5.
TEST(SourceSelection, HostBitsAndCodes) {
    const std::pair<std::uint16_t, SourceCode> flags[] = {
        {0xE0, 4}, {0x60, 5}, {0x20, 6}, {0xA0, 4}, {0x02, 0}, {0x00, 0}, {0xFF1F, 0}, {0x0140, 5},
    };
    for (const auto &[f, code] : flags)
        EXPECT_EQ(SourceForFlagsHighFirst(f), code) << f;
    // The way back gives one bit per code, and codes outside 4 to 6 give 0. Flags with several
    // bits therefore do not survive a round trip: 0xE0 becomes 4 and then 0x80.
    const std::pair<SourceCode, std::uint16_t> codes[] = {{4, 0x80}, {5, 0x40}, {6, 0x20},
                                                          {0, 0},    {1, 0},    {7, 0}};
    for (const auto &[code, f] : codes)
        EXPECT_EQ(FlagForSource(code), f) << int{code};
}

} // namespace
} // namespace orvand
