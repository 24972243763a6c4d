// Loading the calibration parameters from the device information page.
#include <gtest/gtest.h>

#include "calibration/parameters.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// SetUp builds one valid page and leaves the load to the tests, so a test can change single bytes
// first. Multi-byte fields lie big-endian in the page.
class CalibrationParametersTest : public DriverTest {
  protected:
    DeviceInfoBytes page{};
    void SetUp() override {
        DriverTest::SetUp();
        page[0] = 0x83;  // colour sensor, tagged lines
        page[19] = 0xFF; // calibrationOffsetY -100
        page[20] = 0xFF;
        page[21] = 0xFF;
        page[22] = 0x9C;
        // The type sits in the upper six bits and largeTransfer below it: 0xC5 >> 2 = 49.
        page[29] = 0xC5; // calibrationType 49, largeTransfer
        page[30] = 0x01; // targets 0x0123, 0x0456, 0x0789
        page[31] = 0x23;
        page[32] = 0x04;
        page[33] = 0x56;
        page[34] = 0x07;
        page[35] = 0x89;
    }
};

TEST_F(CalibrationParametersTest, LoadsEveryParameter) {
    // Any non-null address serves as a marker. Without it, the null checks at the end would pass
    // even if the load left the pointers alone.
    gDriver.calibration.reference.darkBuffer = reinterpret_cast<std::uint8_t *>(this);
    gDriver.calibration.reference.whiteBuffer = reinterpret_cast<std::uint8_t *>(this);
    EXPECT_EQ(LoadCalibrationParameters(page), 1);
    const CalibrationParameters &p = gDriver.calibration.parameters;
    EXPECT_EQ(p.calibrationType, 49u);
    EXPECT_EQ(p.channelTarget[0], 0x0123);
    EXPECT_EQ(p.channelTarget[1], 0x0456);
    EXPECT_EQ(p.channelTarget[2], 0x0789);
    EXPECT_EQ(p.calibrationOffsetY, -100);
    EXPECT_EQ(p.whiteLineCount, 66);
    EXPECT_EQ(p.whiteShift, 6);
    EXPECT_EQ(p.darkLineCount, 64);
    EXPECT_EQ(p.darkShift, 6);
    EXPECT_EQ(p.whiteWindowLength, 264);
    // Byte 0 is 0x83, so the format comes out as 3 with the top bit left off.
    EXPECT_EQ(p.colourLineFormat, 3u);
    EXPECT_FALSE(p.softwareBalance);
    EXPECT_EQ(gDriver.calibration.reference.darkBuffer, nullptr);
    EXPECT_EQ(gDriver.calibration.reference.whiteBuffer, nullptr);
}

TEST_F(CalibrationParametersTest, PositiveOffsetCountsAsZero) {
    const struct {
        std::uint8_t bytes[4];
        std::int32_t expected;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x64}, 0},   {{0x00, 0x00, 0x00, 0x05}, 0},         {{0x00, 0x00, 0x00, 0x00}, 0},
        {{0xFF, 0xFF, 0xFF, 0xF6}, -10}, {{0x80, 0x00, 0x00, 0x00}, INT32_MIN},
    };
    // Bytes 19 to 22 form one signed number: 0xFFFFFFF6 is -10 and stays, 0x00000064 is 100 and
    // becomes 0, and INT32_MIN passes through unchanged.
    for (const auto &c : cases) {
        std::copy(c.bytes, c.bytes + 4, page.begin() + 19);
        LoadCalibrationParameters(page);
        EXPECT_EQ(gDriver.calibration.parameters.calibrationOffsetY, c.expected);
    }
}

// More than one sample line, or bit 0x02 of byte 47, is enough by itself. 0xFD sets all the other
// bits and must leave the balance off.
TEST_F(CalibrationParametersTest, SoftwareBalanceFromSampleLinesOrPageBit) {
    const struct {
        std::uint16_t sampleLines;
        std::uint8_t byte47;
        bool expected;
    } cases[] = {
        {4, 0x00, true},  {4, 0x02, true},  {1, 0x02, true},
        {1, 0x00, false}, {1, 0xFD, false}, {2, 0x00, true},
    };
    for (const auto &c : cases) {
        // The load itself reads the line count, so it has to be set before the call.
        gDriver.setup.values.sampleLines = c.sampleLines;
        page[47] = c.byte47;
        LoadCalibrationParameters(page);
        EXPECT_EQ(gDriver.calibration.parameters.softwareBalance, c.expected)
            << c.sampleLines << " lines, byte 47 " << int(c.byte47);
    }
}

// No page is loaded here, so these are the values a fresh driver starts with; -2 matches neither
// colour flag, 0 or 1.
TEST_F(CalibrationParametersTest, LoadTimeValues) {
    EXPECT_EQ(gDriver.calibration.sequence.lastCalibratedColour, -2);
    EXPECT_EQ(gDriver.calibration.parameters.calibrationType, 0u);
    EXPECT_EQ(gDriver.calibration.reference.whiteBuffer, nullptr);
}

} // namespace
} // namespace orvand::test
