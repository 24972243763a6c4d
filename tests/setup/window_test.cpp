// The scan window: whole 69-byte lists for the main kinds of scan, the geometry,
// composition and tone bytes case by case, the refusals before anything is sent,
// and the calibration template.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "driver_state.h"
#include "setup/settings.h"
#include "setup/window.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

// Packed block fields are compared as values (no reference to an unaligned field).
template <class T> T Value(T v) {
    return v;
}

using test::Bytes;
using test::ByteVector;
using test::Direction;
using test::Hex;

// Fixture for the window command. s is the settings block passed to SendWindow and v() the
// driver's derived scan values; a test changes either, then calls Sent for the bytes. At 600 dpi a
// thousandth of an inch is 0.6 pixel, the factor behind most of the expected geometry.
class WindowTest : public test::DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        // A 600 dpi bed of 800 x 1000 thousandths (480 x 600 pixels).
        v().baseResolution = 600;
        v().bedWidthPixels = 480;
        v().bedWidthMils = 800;
        v().bedLengthPixels = 600;
        v().bedLengthMils = 1000;
        v().scanResolutionX = 300;
        v().scanResolutionY = 300;
        v().bitsPerSample = 8;
        s.imageMode = kImageModeGrey;
        s.sourceFlags = 0x80;
        // Right and bottom are inclusive, so 0 to 799 spans 800 thousandths, or 480 pixels: the
        // whole width of the bed.
        s.areaRight = 799;
        s.areaBottom = 999;
        // A marker, so that a result of 1 in Sent is known to have been written by the call.
        s.result = 0x5A5A5A5A;
    }
    static ScanValues &v() { return gDriver.setup.values; }
    static DeviceControlState &controls() { return gDriver.interface.controls; }

    // Sends the window and answers the 69 bytes that went out.
    ByteVector Sent(std::uint8_t frame = 0) {
        // Counted relative to the start, because some tests call Sent several times without
        // resetting the transport.
        const std::size_t before = transport().CommandCount();
        EXPECT_TRUE(SendWindow(s, frame));
        EXPECT_EQ(Value(s.result), 0x00000001u);
        EXPECT_EQ(transport().CommandCount(), before + 1);
        const auto &cmd = transport().Last();
        // SET WINDOW in the SCSI command set. Bytes 6 to 8 hold the transfer length, 0x45 = 69.
        EXPECT_EQ(cmd.CdbHex(), "24 00 00 00 00 00 00 00 45 00");
        EXPECT_EQ(cmd.direction, Direction::Out);
        EXPECT_EQ(cmd.waitLimit, 30);
        EXPECT_EQ(cmd.dataOut.size(), 69u);
        // Returned as a copy, so a list from an earlier call stays valid when another window is
        // sent.
        return cmd.dataOut;
    }
    static std::uint32_t Be32(const ByteVector &list, std::size_t at) {
        // Window fields are big-endian. The bytes are widened to unsigned 32 bits first, because
        // shifting a promoted int by 24 could reach the sign bit.
        return (std::uint32_t{list[at]} << 24) | (std::uint32_t{list[at + 1]} << 16) |
               (std::uint32_t{list[at + 2]} << 8) | list[at + 3];
    }

    ScanSettings s{};
};

// Joins hex fragments written per field group.
std::string List(std::initializer_list<const char *> parts) {
    std::string out;
    for (const char *p : parts) {
        // Separates fragments by one space and adds none at the ends, so the result can be
        // compared with the output of Hex as a string.
        if (!out.empty())
            out += ' ';
        out += p;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Whole lists.
// ---------------------------------------------------------------------------
TEST_F(WindowTest, FullColourScan) {
    v().baseResolution = 600;
    v().bedWidthPixels = 5100;
    v().bedWidthMils = 8500;
    v().bedLengthPixels = 7020;
    v().bedLengthMils = 11700;
    v().colourScan = true;
    s.imageMode = kImageModeColour;
    // Offsets 1000 and 500 become 600 and 300 pixels. The inclusive spans of 2000 and 3000
    // thousandths become 1200 and 1800.
    s.areaLeft = 1000;
    s.areaTop = 500;
    s.areaRight = 2999;
    s.areaBottom = 3499;
    s.optionFlags = kOptionShadow | kOptionMidtone | kOptionHighlight;
    // Three shadows, three midtones, then three highlights, each in the order red, green, blue.
    // Red therefore takes entries 0, 3 and 6: 10, 100 and 200, seen below as 0A 64 C8.
    const std::uint16_t levels[9] = {10, 20, 30, 100, 110, 120, 200, 210, 220};
    s.levelPoints = levels;
    // Brightness and contrast are sent around 0x80, so 5 becomes 0x85 and -20 becomes 0x6C.
    // Balance is sent as half its value: -7 gives -3, or 0xFD, and 100 gives 0x32.
    const std::int32_t brightness[3] = {5, -20, 0};
    const std::int32_t contrast[3] = {-1, 10, 127};
    const std::int32_t balance[3] = {-7, 7, 100};
    for (int c = 0; c < 3; ++c) {
        s.brightness[c] = brightness[c];
        s.contrast[c] = contrast[c];
        s.balance[c] = balance[c];
    }

    // The 8-byte header ends in 0x3D = 61, the length of what follows it. Each colour group reads
    // brightness, contrast, balance, shadow, midtone, highlight.
    EXPECT_EQ(Hex(Sent()), List({"00 00 00 00 00 00 00 3D",       // header
                                 "00 00 01 2C 01 2C",             // window 0, frame 0, 300 x 300 dpi
                                 "00 00 02 58 00 00 01 2C",       // upper left 600, 300
                                 "00 00 04 B0 00 00 07 08",       // 1200 x 1800
                                 "80 80 80 05 08 00 80 00 00 04", // neutral master, colour, 8 bits, source 4
                                 "00 00 00 00 00 00 00 00",       // 40..47
                                 "00 80 FF",                      // master levels neutral
                                 "85 7F FD 0A 64 C8",             // red
                                 "6C 8A 03 14 6E D2",             // green
                                 "80 FF 32 1E 78 DC"}));          // blue
}

TEST_F(WindowTest, OneChannelSixteenBitScanOnGreen) {
    v().baseResolution = 1200;
    v().bedWidthPixels = 10200;
    v().bedWidthMils = 8500;
    v().bedLengthPixels = 14040;
    v().bedLengthMils = 11700;
    v().scanResolutionX = 1200;
    v().scanResolutionY = 1200;
    v().bitsPerSample = 16;
    gDriver.setup.values.lensIndex = 0x102; // the lens of the scan, fixed at its start
    gDriver.setup.values.sampleLines = 4;
    s.imageMode = kImageModeGreen;
    s.sourceFlags = 0x40 | kReuseCalibrationFlag;
    // Both option bits are set on purpose: bit 7 takes precedence in byte 39. Midtone is not
    // requested, so its level is derived from the other two.
    s.optionFlags = kOptionBit7 | kOptionBit8 | kOptionShadow | kOptionHighlight;
    // Only the low byte of a level is used. Green's shadow 0x010A gives 0x0A and its highlight
    // 0x02FA gives 0xFA; the midtone lies halfway, (10 + 250) / 2 = 130 = 0x82.
    const std::uint16_t levels[9] = {0x0101, 0x010A, 3, 4, 5, 6, 7, 0x02FA, 9};
    s.levelPoints = levels;
    // Only the low byte counts here as well: 0x34 + 0x80 = 0xB4. The contrast of -128 lands on
    // 0x00, and the balance of -100 is halved to -50, or 0xCE.
    s.brightness[1] = 0x1234;
    s.contrast[1] = -128;
    s.balance[1] = -100;
    s.brightness[0] = s.contrast[0] = s.balance[0] = 77; // other channels play no part
    s.brightness[2] = s.contrast[2] = s.balance[2] = -77;
    // The bed here has 10200 pixels on 8500 thousandths, a factor of 1.2, so this area covers it
    // completely.
    s.areaRight = 8499;
    s.areaBottom = 11699;

    EXPECT_EQ(Hex(Sent(7)), List({"00 00 00 00 00 00 00 3D", "00 07 04 B0 04 B0",       // frame 7
                                  "00 00 00 00 00 00 00 00", "00 00 27 D8 00 00 36 D8", // 10200 x 14040
                                  "B4 80 00 02 0E CE 80 00 02 0D", // green settings, grey, 14 bits, lens 2
                                  "00 00 00 00 04 00 00 00",       // four sample lines
                                  "0A 82 FA",                      // green levels, midtone halfway
                                  "80 80 00 00 80 FF", "80 80 00 00 80 FF", "80 80 00 00 80 FF"}));
}

TEST_F(WindowTest, BiLevelHalftoneTheScannerMakesOnAnAreaPastTheBed) {
    v().biLevel = true;
    v().bitsPerSample = 1;
    v().scanResolutionX = 600;
    v().scanResolutionY = 300;
    // With software balance on, the balance of 40 set below must not reach the scanner, and byte
    // 35 stays 0.
    gDriver.calibration.parameters.softwareBalance = true;
    s.bitsPerSample = 1;
    // Several source bits are set at once. 0x20 wins and gives source 6; option bit 8 adds 0x10,
    // which makes the 0x16 in byte 39.
    s.sourceFlags = 0xE0;
    s.optionFlags = kOptionBit8;
    s.balance[0] = 40;
    // The area is 900 x 900 thousandths, or 540 x 540 pixels. From the corner at 60, 120 the bed
    // leaves 480 - 60 = 420 across and 600 - 120 = 480 down.
    s.areaLeft = 100;
    s.areaTop = 200;
    s.areaRight = 999;
    s.areaBottom = 1099;

    EXPECT_EQ(Hex(Sent()), List({"00 00 00 00 00 00 00 3D", "00 00 02 58 01 2C",
                                 "00 00 00 3C 00 00 00 78",       // 60, 120
                                 "00 00 01 A4 00 00 01 E0",       // cut to the bed: 420 x 480
                                 "80 80 80 01 01 00 80 00 00 16", // halftone, 1 bit, no balance, source 6
                                 "00 00 00 00 00 00 00 00", "00 80 FF", "80 80 00 00 80 FF",
                                 "80 80 00 00 80 FF", "80 80 00 00 80 FF"}));
}

TEST_F(WindowTest, MirroredScanMeasuresItsLeftEdgeFromTheFarSide) {
    v().mirroredX = true;
    // The scan resolution appears in bytes 10 to 13 alone. Positions and sizes stay in pixels of
    // the 600 dpi base resolution.
    v().scanResolutionX = 150;
    v().scanResolutionY = 150;
    s.imageMode = kImageModeBlue;
    s.areaLeft = 100;
    s.areaRight = 299;
    s.areaBottom = 499;
    // A one-channel scan puts its own channel's settings, here blue's, into the master bytes 30,
    // 32 and 35. The three colour groups at the end stay neutral.
    s.brightness[2] = -20;
    s.contrast[2] = 20;
    s.balance[2] = 7;

    EXPECT_EQ(Hex(Sent()), List({"00 00 00 00 00 00 00 3D", "00 00 00 96 00 96",
                                 "00 00 01 2C 00 00 00 00", // (800 - 1 - 299) x 0.6 = 300
                                 "00 00 00 78 00 00 01 2C", // 200 x 0.6 = 120 wide, 300 long
                                 "6C 80 94 02 08 03 80 00 00 04", "00 00 00 00 00 00 00 00", "00 80 FF",
                                 "80 80 00 00 80 FF", "80 80 00 00 80 FF", "80 80 00 00 80 FF"}));
}

TEST_F(WindowTest, NothingSurvivesFromAnEarlierList) {
    v().colourScan = true;
    s.imageMode = kImageModeColour;
    s.brightness[0] = 9;
    gDriver.setup.values.sampleLines = 8;
    // The first list fills what the second must not show: frame 3 in byte 9, eight sample lines in
    // byte 44 and red brightness 0x89 in byte 51.
    const ByteVector first = Sent(3);
    v().colourScan = false;
    s.imageMode = kImageModeGrey;
    gDriver.setup.values.sampleLines = 1;
    const ByteVector second = Sent(0);
    EXPECT_EQ(second[9], 0);
    EXPECT_EQ(second[44], 0);
    // The same brightness of 9 moves between the two scans: a colour scan carries it in red's
    // group, a grey scan in master byte 30. The red group is back at neutral.
    EXPECT_EQ(second[51], 0x80);
    EXPECT_EQ(second[30], 0x89);
    EXPECT_NE(Hex(first), Hex(second));
}

// ---------------------------------------------------------------------------
// Geometry.
// ---------------------------------------------------------------------------
struct GeometryCase {
    // Used as the suffix of the generated test name, so it must be unique in the list and made of
    // letters, digits or underscores.
    const char *name;
    bool mirrored;
    // Edges in thousandths of an inch, with right and bottom inclusive.
    std::uint16_t left, top, right, bottom;
    // The expected fields in pixels of the base resolution.
    std::uint32_t upperLeftX, upperLeftY, width, length;
};

// Takes the set-up and helpers from WindowTest and adds the case parameter, so each case starts
// from a fresh 600 dpi bed.
class WindowGeometryTest : public WindowTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(WindowGeometryTest, PixelsOfTheBaseResolution) {
    const GeometryCase &c = GetParam();
    v().mirroredX = c.mirrored;
    s.areaLeft = c.left;
    s.areaTop = c.top;
    s.areaRight = c.right;
    s.areaBottom = c.bottom;
    const ByteVector list = Sent();
    // The four fields lie next to each other from byte 14, four bytes apiece.
    EXPECT_EQ(Be32(list, 14), c.upperLeftX);
    EXPECT_EQ(Be32(list, 18), c.upperLeftY);
    EXPECT_EQ(Be32(list, 22), c.width);
    EXPECT_EQ(Be32(list, 26), c.length);
}

// Position and size are truncated separately. In Truncating, left 1 gives 0.6 and so 0, width 2
// gives 1.2 and length 3 gives 1.8, both cut to 1. SinglePointArea shows that a size may come out
// as 0 and still be sent. For mirrored areas with the right edge at 800 or beyond, the start is
// held at 0, and the width is still what remains from the left edge: 700 x 0.6 = 420.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowGeometryTest,
    ::testing::Values(GeometryCase{"WholeBed", false, 0, 0, 799, 999, 0, 0, 480, 600},
                      GeometryCase{"MirroredInside", true, 100, 0, 299, 999, 300, 0, 120, 600},
                      // (800 - 1 - 298) x 0.6 = 300.6 truncates to 300; counting from 800 - 298 or
                      // rounding would give 301. Width 199 x 0.6 = 119.4 truncates to 119.
                      GeometryCase{"MirroredLeftEdgeTruncates", true, 100, 0, 298, 999, 300, 0, 119, 600},
                      GeometryCase{"MirroredRightAtBedEdge", true, 100, 0, 800, 999, 0, 0, 420, 600},
                      GeometryCase{"MirroredRightBeyondBed", true, 100, 0, 5000, 999, 0, 0, 420, 600},
                      GeometryCase{"MirroredWholeBed", true, 0, 0, 799, 999, 0, 0, 480, 600},
                      GeometryCase{"PastTheBedIsCut", false, 100, 0, 999, 999, 60, 0, 420, 600},
                      GeometryCase{"LengthPastTheBedIsCut", false, 0, 400, 799, 4000, 0, 240, 480, 360},
                      GeometryCase{"Truncating", false, 1, 1, 2, 3, 0, 0, 1, 1},
                      GeometryCase{"SinglePointArea", false, 10, 10, 10, 10, 6, 6, 0, 0}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(WindowTest, WidthIsCappedAtTheBedPixels) {
    v().bedWidthPixels = 470; // the bed in pixels is a little narrower than in thousandths
    v().bedLengthPixels = 590;
    // At 0.6 pixel per thousandth the area would come to 480 x 600, so both caps take effect.
    const ByteVector list = Sent();
    EXPECT_EQ(Be32(list, 22), 470u);
    EXPECT_EQ(Be32(list, 26), 590u);
}

TEST_F(WindowTest, ResolutionsAreSentAsTheirLow16Bits) {
    v().scanResolutionX = 0x12345;
    v().scanResolutionY = 4800;
    const ByteVector list = Sent();
    // The upper bits of 0x12345 are dropped, leaving 23 45; 4800 is 0x12C0 and fits.
    EXPECT_EQ(Hex(list.data() + 10, 4), "23 45 12 C0");
}

// ---------------------------------------------------------------------------
// Composition and depth.
// ---------------------------------------------------------------------------
struct DepthCase {
    const char *name;
    // lineArt chooses between threshold and halftone for a bi-level scan, and driverBinarises
    // overrides that choice.
    bool colour, biLevel, lineArt, driverBinarises;
    std::int32_t bits;
    // Expected bytes 33 and 34 of the list.
    std::uint8_t composition, bitsPerPixel;
};

class WindowDepthTest : public WindowTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(WindowDepthTest, CompositionAndBits) {
    const DepthCase &c = GetParam();
    v().colourScan = c.colour;
    v().biLevel = c.biLevel;
    v().lineArt = c.lineArt;
    v().driverBinarises = c.driverBinarises;
    v().bitsPerSample = c.bits;
    const ByteVector list = Sent();
    EXPECT_EQ(list[33], c.composition);
    EXPECT_EQ(list[34], c.bitsPerPixel);
}

// Composition is 0 for thresholds, 1 for halftones, 2 for grey and 5 for colour. A 16-bit scan
// asks the scanner for 14 bits. When the driver makes the bi-level image itself, the scanner is
// asked for 8-bit grey whatever the depth setting, which is why 12 bits pass here although an
// ordinary scan of 12 bits is refused.
INSTANTIATE_TEST_SUITE_P(Cases, WindowDepthTest,
                         ::testing::Values(DepthCase{"Grey8", false, false, false, false, 8, 2, 8},
                                           DepthCase{"Grey2", false, false, false, false, 2, 2, 2},
                                           DepthCase{"Grey14", false, false, false, false, 14, 2, 14},
                                           DepthCase{"Grey16", false, false, false, false, 16, 2, 14},
                                           DepthCase{"Colour16", true, false, false, false, 16, 5, 14},
                                           DepthCase{"Colour8", true, false, false, false, 8, 5, 8},
                                           DepthCase{"ScannerThresholds", false, true, true, false, 1, 0, 1},
                                           DepthCase{"ScannerHalftones", false, true, false, false, 1, 1, 1},
                                           DepthCase{"DriverThresholds", false, true, true, true, 1, 2, 8},
                                           DepthCase{"DriverHalftones", false, true, false, true, 1, 2, 8},
                                           DepthCase{"DriverBinarisesEvenAt12Bits", false, true, false, true,
                                                     12, 2, 8}),
                         [](const auto &tc) { return std::string(tc.param.name); });

// ---------------------------------------------------------------------------
// Refusals: the code in result, nothing sent.
// ---------------------------------------------------------------------------
struct RefusalCase {
    const char *name;
    std::int32_t bits;
    std::uint16_t sourceFlags;
    std::uint16_t left, top, right, bottom;
    std::uint32_t baseResolution;
    // The refusal code as a sign-extended 32-bit value.
    std::uint32_t result;
};

class WindowRefusalTest : public WindowTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WindowRefusalTest, NothingIsSent) {
    const RefusalCase &c = GetParam();
    v().bitsPerSample = c.bits;
    v().baseResolution = c.baseResolution;
    s.sourceFlags = c.sourceFlags;
    s.areaLeft = c.left;
    s.areaTop = c.top;
    s.areaRight = c.right;
    s.areaBottom = c.bottom;
    // The call must fail before the transport is used, so the command count is checked together
    // with the code.
    EXPECT_FALSE(SendWindow(s, 0));
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(Value(s.result), c.result);
}

// The checks run in the order depth, source, area, and the first that fails sets the code; the
// cases with two errors pin that order. A source needs one of the bits 0x20, 0x40 or 0x80, which
// 0x02 lacks. A right edge of 299 against a left of 300 is refused, while equal edges are accepted
// in the geometry cases. A base resolution of 0 shares the code of a bad area.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowRefusalTest,
    ::testing::Values(RefusalCase{"NineBits", 9, 0x80, 0, 0, 799, 999, 600, 0xFFFFFEC8},
                      RefusalCase{"TwelveBits", 12, 0x80, 0, 0, 799, 999, 600, 0xFFFFFEC8},
                      RefusalCase{"ThirteenBits", 13, 0x80, 0, 0, 799, 999, 600, 0xFFFFFEC8},
                      RefusalCase{"NoSource", 8, 0x02, 0, 0, 799, 999, 600, 0xFFFFFD40},
                      RefusalCase{"DepthCheckedBeforeSource", 12, 0x00, 0, 0, 799, 999, 600, 0xFFFFFEC8},
                      RefusalCase{"RightLeftOfLeft", 8, 0x80, 300, 0, 299, 999, 600, 0xFFFFFD3E},
                      RefusalCase{"BottomAboveTop", 8, 0x80, 0, 500, 799, 499, 600, 0xFFFFFD3E},
                      RefusalCase{"SourceCheckedBeforeArea", 8, 0x00, 300, 0, 299, 999, 600, 0xFFFFFD40},
                      RefusalCase{"ZeroBaseResolution", 8, 0x80, 0, 0, 799, 999, 0, 0xFFFFFD3E}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(WindowTest, CommandFailureLeavesItsCodeZeroExtended) {
    transport().CheckCondition(0x2C, 0x01); // too many windows
    EXPECT_FALSE(SendWindow(s, 0));
    // A code from a failed command has its upper half clear, whereas the refusals above fill it
    // with 0xFFFF.
    EXPECT_EQ(Value(s.result), 0x0000FD3Cu);
    transport().Status(2);
    EXPECT_FALSE(SendWindow(s, 0));
    EXPECT_EQ(Value(s.result), 0x0000FC14u);
}

// ---------------------------------------------------------------------------
// Tone bytes, lens, sample lines, byte 39.
// ---------------------------------------------------------------------------
TEST_F(WindowTest, OneChannelTakesItsChannelsSettings) {
    struct Case {
        std::uint16_t mode;
        std::uint8_t brightness, contrast;
    };
    // Each channel gets its own small number, so the byte sent tells which channel was read: 0x82
    // can come from green's 2 and from no other.
    s.brightness[0] = 1;
    s.brightness[1] = 2;
    s.brightness[2] = 3;
    s.contrast[0] = 11;
    s.contrast[1] = 12;
    s.contrast[2] = 13;
    // Grey reads the same settings as red. Mode 3, which is none of the named modes, does so too.
    for (const Case &c :
         {Case{kImageModeGrey, 0x81, 0x8B}, Case{kImageModeRed, 0x81, 0x8B},
          Case{kImageModeGreen, 0x82, 0x8C}, Case{kImageModeBlue, 0x83, 0x8D}, Case{3, 0x81, 0x8B}}) {
        s.imageMode = c.mode;
        const ByteVector list = Sent();
        EXPECT_EQ(list[30], c.brightness) << "mode " << c.mode;
        EXPECT_EQ(list[32], c.contrast) << "mode " << c.mode;
        EXPECT_EQ(Hex(list.data() + 48, 3), "00 80 FF");
    }
}

TEST_F(WindowTest, LevelsOfTheChannel) {
    struct Case {
        std::uint16_t options;
        std::uint16_t shadow, midtone, highlight; // red entries
        const char *bytes;
    };
    // Nine entries in three groups of three. The scan is grey and reads the first of each group,
    // which are entries 0, 3 and 6.
    std::vector<std::uint16_t> points(9);
    // Set once before the loop. The vector is not resized afterwards, so the pointer stays valid
    // while the entries change.
    s.levelPoints = points.data();
    // Option bits 1, 2 and 4 select shadow, midtone and highlight; an unselected shadow is 0 and
    // an unselected highlight 255. An unselected midtone is the middle of the two, rounded up: 0
    // and 255 give 128 and 0 and 1 give 1. With all three bits set, the 77 in the table is used as
    // 0x4D.
    for (const Case &c : {Case{0x0005, 10, 77, 250, "0A 82 FA"}, Case{0x0005, 0, 77, 255, "00 80 FF"},
                          Case{0x0000, 10, 77, 250, "00 80 FF"}, Case{0x0007, 10, 77, 250, "0A 4D FA"},
                          Case{0x0001, 0x1FF, 77, 250, "FF FF FF"}, Case{0x0004, 0, 0, 0, "00 00 00"},
                          Case{0x0004, 0, 0, 1, "00 01 01"}}) {
        points[0] = c.shadow;
        points[3] = c.midtone;
        points[6] = c.highlight;
        s.optionFlags = c.options;
        const ByteVector list = Sent();
        EXPECT_EQ(Hex(list.data() + 48, 3), c.bytes) << "options " << c.options;
    }
}

TEST_F(WindowTest, BalanceIsHalvedTowardZeroUnlessTheDriverAppliesIt) {
    struct Case {
        std::int32_t percent;
        bool software;
        std::uint8_t byte;
    };
    // Division cuts toward zero, so -7 gives -3 (0xFD), where a right shift would give -4 (0xFC),
    // and -1 gives 0. Larger results keep their low byte: 600 / 2 = 300 = 0x12C is sent as 0x2C.
    for (const Case &c : {Case{-7, false, 0xFD}, Case{7, false, 0x03}, Case{-1, false, 0x00},
                          Case{-256, false, 0x80}, Case{600, false, 0x2C}, Case{-7, true, 0x00}}) {
        s.balance[0] = c.percent;
        gDriver.calibration.parameters.softwareBalance = c.software;
        EXPECT_EQ(Sent()[35], c.byte) << c.percent;

        // The same value is checked in a colour scan, where it belongs to red's group at byte 53
        // and the master balance at byte 35 stays 0.
        v().colourScan = true;
        s.imageMode = kImageModeColour;
        const ByteVector colour = Sent();
        EXPECT_EQ(colour[53], c.byte) << c.percent;
        EXPECT_EQ(colour[35], 0);
        // Back to a grey scan, because the next case starts by reading byte 35.
        v().colourScan = false;
        s.imageMode = kImageModeGrey;
    }
}

TEST_F(WindowTest, BrightnessAndContrastUseTheirLowByteAroundTheMiddle) {
    struct Case {
        std::int32_t value;
        std::uint8_t byte;
    };
    // The sum with 0x80 wraps at eight bits, so 128 and -128 both end at 0x00, while 127 reaches
    // 0xFF. 0x7FFFFF00 has a low byte of 0 and counts as neutral.
    for (const Case &c : {Case{-20, 0x6C}, Case{0, 0x80}, Case{127, 0xFF}, Case{-128, 0x00}, Case{128, 0x00},
                          Case{0x7FFFFF00, 0x80}, Case{-1, 0x7F}}) {
        s.brightness[0] = c.value;
        s.contrast[0] = c.value;
        const ByteVector list = Sent();
        EXPECT_EQ(list[30], c.byte) << c.value;
        EXPECT_EQ(list[32], c.byte) << c.value;
    }
}

// A count of one is sent as 0; counts above one are sent as they are.
TEST_F(WindowTest, SampleLinesOnlyAboveOne) {
    for (const auto &[count, byte] :
         std::map<std::uint16_t, std::uint8_t>{{1, 0}, {2, 2}, {4, 4}, {32, 32}}) {
        gDriver.setup.values.sampleLines = count;
        EXPECT_EQ(Sent()[44], byte) << count;
    }
}

TEST_F(WindowTest, SourceAndOptionByte) {
    struct Case {
        std::uint16_t sourceFlags, options;
        std::uint8_t byte;
    };
    // The low bits name the source: 0x20 gives 6, 0x40 gives 5 and 0x80 gives 4, and when several
    // are set the lowest of these flags wins. Option bit 7 adds 0x08 and bit 8 adds 0x10, but not
    // both: 0x0180 yields 0x0C. The last case sets every option except those two and still gets
    // the bare source.
    for (const Case &c : {Case{0x80, 0x0180, 0x0C}, Case{0x80, 0x0100, 0x14}, Case{0x80, 0x0000, 0x04},
                          Case{0x40, 0x0080, 0x0D}, Case{0xE0, 0x0000, 0x06}, Case{0xC2, 0x0000, 0x05},
                          Case{0x20, 0xFE7F, 0x06}}) {
        s.sourceFlags = c.sourceFlags;
        s.optionFlags = c.options;
        EXPECT_EQ(Sent()[39], c.byte) << std::hex << c.sourceFlags << " " << c.options;
    }
}

TEST_F(WindowTest, LensIsTheLowByteOfTheIndex) {
    // 0x1FE does not fit the byte, so the upper part is dropped.
    gDriver.setup.values.lensIndex = 0x1FE;
    EXPECT_EQ(Sent()[38], 0xFE);
}

// ---------------------------------------------------------------------------
// Calibration template.
// ---------------------------------------------------------------------------
TEST(CalibrationWindowTemplateTest, LoadTimeBytes) {
    // Uses the same 69-byte layout as the scan windows, with the header length of 61 and neutral
    // tone bytes already in place. Resolution, position and size are still 0. The depth byte holds
    // 12 bits, a value SendWindow refuses for an ordinary scan.
    EXPECT_EQ(Hex(CalibrationWindowTemplate.data(), CalibrationWindowTemplate.size()),
              List({"00 00 00 00 00 00 00 3D", "00 00 00 00 00 00", "00 00 00 00 00 00 00 00",
                    "00 00 00 00 00 00 00 00", "80 80 80 00 0C 00 00 00 00 00", "00 00 00 00 00 00 00 00",
                    "00 80 FF", "80 80 00 00 80 FF", "80 80 00 00 80 FF", "80 80 00 00 80 FF"}));
}

} // namespace
} // namespace orvand
