// A start call while a scan is still open, and the sample-line count changed
// between a start and its image calls: the open scan ends with the start, the
// new scan's first frame is set up from scratch, and a scan keeps the count it
// was started with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_state.h"
#include "orvand/orvand.h"
#include "pipeline/scan_simulation.h"
#include "setup/start_fixture.h"

namespace orvand::test {
namespace {

constexpr std::uint32_t kRefused = 0xFFFFFC15u; // -1003 sign-extended

class RestartTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        DeviceInfo info;
        info.frameCount = 8;
        info.byte47 = 0x08; // multi-sampling offered
        device.deviceInfo = info.Bytes();
        // Every image byte of scanner line k of the n-th start is n * 100 + k; the
        // line count starts again with every start command.
        device.image = [this](std::uint8_t *in, std::uint32_t n) {
            for (std::uint32_t i = 0; i < n; ++i)
                in[i] = static_cast<std::uint8_t>(starts * 100 + (sent + i) / lineBytes);
            sent += n;
        };
        device.observer = [this](const RecordedCommand &c) {
            if (c.CdbHex() == kStartScan) {
                ++starts;
                sent = 0;
            }
            if (c.Opcode() == 0x24) {
                windowFrames.push_back(c.dataOut.at(9));
                if (failNextWindow) {
                    failNextWindow = false;
                    device.failures[device.seen] = 2;
                }
            }
        };
        device.Install();
    }
    void TearDown() override {
        ParamBlock abort{};
        vScannerAbortScan(&abort);
        Transport().SetHandler(nullptr);
        DriverTest::TearDown();
    }

    // The scanner line `line` of start `start` as the host receives it.
    ByteVector Line(std::uint32_t start, std::uint32_t line, std::uint32_t bytes) const {
        return ByteVector(bytes, static_cast<std::uint8_t>(start * 100 + line));
    }

    static void SetSampleLines(std::uint16_t count) {
        SampleLinesBlock block{};
        block.sampleLines = count;
        vSetSampleLines(&block);
        ASSERT_EQ(+block.result, 1u);
    }

    ScriptedScanner device;
    std::uint32_t starts = 0;
    std::uint32_t lineBytes = 302;
    std::size_t sent = 0;
    std::vector<std::uint8_t> windowFrames;
    bool failNextWindow = false;
};

// 8-bit grey, 300 x 300 pixels; the scanner's lines carry two bytes more than the
// host's, so the frame goes through the line store.
::ScanSettings StoreSettings(std::uint16_t top = 0) {
    ::ScanSettings s = PlainSettings();
    s.areaTop = top;
    s.areaBottom = static_cast<std::uint16_t>(top + 999);
    return s;
}

TEST_F(RestartTest, SameGeometryStartedAgainDeliversTheNewScanFromItsFirstLine) {
    device.geometries = {Geometry(300, 302, 300)};
    ::ScanSettings first = StoreSettings();
    ASSERT_EQ(vScannerStartScan(&first), 1);
    ImageCall call;
    ByteVector buffer(std::size_t{4} * 300);
    call.Call(buffer.data(), 4); // the store holds 8 lines: 4 stay unconsumed
    ASSERT_EQ(+call.block.linesDelivered, 4u);
    ASSERT_NE(gDriver.pipeline.store.lineStore, nullptr);

    ::ScanSettings second = StoreSettings(100);
    ASSERT_EQ(vScannerStartScan(&second), 1);
    const ByteVector image = DeliverFrame(64, 300);
    ASSERT_EQ(image.size(), std::size_t{300} * 300);
    for (std::uint32_t k : {0u, 1u, 4u, 150u, 299u})
        EXPECT_EQ(ByteVector(image.begin() + k * 300, image.begin() + (k + 1) * 300), Line(2, k, 300)) << k;
}

TEST_F(RestartTest, FilmListStartedOverAnOpenScanDeliversEachFrameOnce) {
    device.geometries = {Geometry(300, 302, 300)};
    ::ScanSettings plain = StoreSettings();
    ASSERT_EQ(vScannerStartScan(&plain), 1);
    ImageCall call;
    ByteVector buffer(std::size_t{4} * 300);
    call.Call(buffer.data(), 4);
    ASSERT_EQ(+call.block.linesDelivered, 4u);

    std::int32_t frames[] = {2, 5, -1};
    ::FilmScanSettings film{};
    std::memcpy(static_cast<void *>(&film), &plain, sizeof plain);
    film.frameList = frames;
    windowFrames.clear();
    ASSERT_EQ(vAPSScannerStartScan(&film), 1);
    ASSERT_EQ(starts, 2u);

    const ByteVector frame2 = DeliverFrame(64, 300);
    ASSERT_EQ(frame2.size(), std::size_t{300} * 300);
    EXPECT_EQ(ByteVector(frame2.begin(), frame2.begin() + 300), Line(2, 0, 300));
    EXPECT_EQ(ByteVector(frame2.end() - 300, frame2.end()), Line(2, 299, 300));
    const ByteVector frame5 = DeliverFrame(64, 300);
    ASSERT_EQ(frame5.size(), std::size_t{300} * 300);
    EXPECT_EQ(ByteVector(frame5.begin(), frame5.begin() + 300), Line(3, 0, 300));
    EXPECT_EQ(windowFrames, (std::vector<std::uint8_t>{2, 5})) << "each frame's window once";
    EXPECT_EQ(starts, 3u);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, kRefused) << "the list ends after frame 5";
}

// A colour frame averaged through its three-plane table is open when a grey
// start fails after its tone step (which kept a one-plane table).
TEST_F(RestartTest, FailedStartAfterItsToneStepEndsTheOpenScan) {
    SetSampleLines(4);
    device.geometries = {Geometry(100, 300, 4 * 108, 0, 4, 8)};
    ::ScanSettings colour = PlainSettings();
    colour.imageMode = 14;
    colour.areaRight = 332; // 100 pixels
    colour.areaBottom = 332;
    lineBytes = 300;
    ASSERT_EQ(vScannerStartScan(&colour), 1);
    ImageCall call;
    ByteVector buffer(std::size_t{4} * 300);
    call.Call(buffer.data(), 4);
    ASSERT_EQ(+call.block.result, 1u);

    ::ScanSettings grey = PlainSettings();
    failNextWindow = true;
    EXPECT_EQ(vScannerStartScan(&grey), 0);
    EXPECT_FALSE(failNextWindow);

    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, kRefused) << "the colour scan ended with the new start";
}

TEST_F(RestartTest, InitialisingAgainEndsTheOpenScan) {
    device.geometries = {Geometry(300, 302, 300)};
    ::ScanSettings first = StoreSettings();
    ASSERT_EQ(vScannerStartScan(&first), 1);
    ImageCall call;
    ByteVector buffer(std::size_t{4} * 300);
    call.Call(buffer.data(), 4);
    ASSERT_EQ(+call.block.linesDelivered, 4u);
    ASSERT_NE(gDriver.pipeline.store.lineStore, nullptr);

    InitializeBlock init{};
    vInitializeScanner(&init);
    EXPECT_EQ(gDriver.pipeline.store.lineStore, nullptr);
    call.Call(buffer.data(), 4);
    EXPECT_EQ(+call.block.result, kRefused) << "the scan of the earlier device went on";
}

// The count set after the start applies from the next start on.
TEST_F(RestartTest, SampleLinesSetDuringAScanApplyFromTheNextStart) {
    // Started without multi-sampling: the frame comes straight from the scanner.
    device.geometries = {Geometry(300, 300, 300)};
    lineBytes = 300;
    ::ScanSettings plain = PlainSettings();
    ASSERT_EQ(vScannerStartScan(&plain), 1);
    SetSampleLines(4);
    ByteVector image = DeliverFrame(64, 300);
    ASSERT_EQ(image.size(), std::size_t{300} * 300);
    for (std::uint32_t k : {0u, 1u, 150u, 299u})
        EXPECT_EQ(ByteVector(image.begin() + k * 300, image.begin() + (k + 1) * 300), Line(1, k, 300)) << k;

    // Started with 4 sampled lines per line: each group of raw lines averages to its
    // first line's value plus 1 (raw lines of a group hold k, k + 1, k + 2, k + 3).
    device.geometries = {Geometry(300, 300, 4 * 300)};
    ::ScanSettings sampled = PlainSettings();
    ASSERT_EQ(vScannerStartScan(&sampled), 1);
    ASSERT_EQ(windowFrames.size(), 2u);
    SetSampleLines(1);
    image = DeliverFrame(64, 300);
    ASSERT_EQ(image.size(), std::size_t{300} * 300);
    for (std::uint32_t k : {0u, 1u, 63u, 64u, 299u})
        EXPECT_EQ(image[std::size_t{k} * 300 + 7], static_cast<std::uint8_t>(200 + 4 * k + 1)) << k;
}

} // namespace
} // namespace orvand::test
