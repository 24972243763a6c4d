// Cases of the start and delivery suites run against the i686 Orvand.dll,
// with the scripted transport standing in for Pathmux32.dll (ordinals 2 and
// 3): the same scanner scripts and conversations, asserted through what a
// host sees (commands, blocks, answers, the waits passed to Sleep, memory
// given back). Every test loads a fresh DLL, whose driver state is then as
// loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver_dll.h"
#include "pipeline/start_then_deliver.h"
#include "scripted_transport.h"

namespace orvand::test {
namespace {

std::vector<std::uint32_t> SleepsOfTheDll() {
    std::vector<std::uint32_t> out(pe32_sleeps(nullptr, 0));
    pe32_sleeps(out.data(), out.size());
    return out;
}

class DllScriptTest : public ::testing::Test {
  protected:
    ScriptedScanner scanner;

    void SetUp() override { Reload(); }
    void TearDown() override {
        pe32::UnloadDriver();
        EXPECT_EQ(pe32_live_allocations(), 0u) << "page ranges or global blocks left behind";
        Transport().Reset();
    }
    // A fresh driver and an empty script.
    void Reload() {
        pe32::UnloadDriver();
        Transport().Reset();
        pe32_clear_sleeps();
        std::string error;
        ASSERT_TRUE(pe32::LoadDriver(pe32::kScriptedTransport, pe32::kScriptedTransportCalls, &error))
            << error;
        scanner = ScriptedScanner{};
        scanner.Install();
    }
};

TEST_F(DllScriptTest, ColourWithDarkAndWhiteCalibrationOnFourteenBitDevice) {
    ColourScan scan;
    scan.Arrange(scanner);
    ::ScanSettings block = scan.block;

    ExpectStarted(vScannerStartScan, block, ColourScan::Conversation());

    EXPECT_EQ(SleepsOfTheDll(), std::vector<std::uint32_t>{1000}) << "the dark pass waits through Sleep";
}

// Every command of the colour start failing in turn; what the export answers
// depends on the step (calibration returns the code, the start command the
// code as 16 bits, the steps before calibration 0).
TEST_F(DllScriptTest, ColourStartEndsAtTheFirstFailingCommand) {
    const auto conversation = ColourScan::Conversation();
    for (std::size_t failing = 0; failing < conversation.size(); ++failing) {
        SCOPED_TRACE("failing command " + std::to_string(failing) + ": " + conversation[failing].cdb);
        Reload();
        const bool calibrating = failing >= kColourCalibrationFirst && failing <= kColourCalibrationLast;
        const bool starting = failing == conversation.size() - 1;
        EXPECT_EQ(FailColourStartAt(failing, scanner), calibrating || starting ? 0xFC14 : 0);
    }
}

TEST_F(DllScriptTest, RefusalsBeforeOrRightAfterTheDeviceInformation) {
    for (const StartRefusal &c : StartRefusals()) {
        SCOPED_TRACE(c.what);
        Reload();
        ExpectRefusedStart(c, scanner);
    }
}

TEST_F(DllScriptTest, UnscannableDepthIsRefusedByTheWindow) {
    ColourScan scan;
    scan.Arrange(scanner);
    ::ScanSettings block = scan.block;
    block.bitsPerSample = 12;
    EXPECT_EQ(vScannerStartScan(&block), 0);
    EXPECT_EQ(Transport().CdbsHex(), CdbsOf(ColourScan::Conversation(), 21));
    EXPECT_EQ(+block.result, 0xFFFFFEC8u); // -312
}

TEST_F(DllScriptTest, FilmStartWithFrameList) {
    FilmStart film;
    film.Arrange(scanner);
    const std::int32_t frames[] = {3, 7, -1};
    ::FilmScanSettings block = film.Block(frames);

    ExpectStarted(vAPSScannerStartScan, block, FilmStart::Conversation());

    EXPECT_TRUE(SleepsOfTheDll().empty()) << "no dark pass, no wait";
}

TEST_F(DllScriptTest, NullBlocksAndAFilmStartWithoutFrameListSendNothing) {
    EXPECT_EQ(vScannerStartScan(nullptr), 0);
    EXPECT_EQ(vAPSScannerStartScan(nullptr), 0);
    ::FilmScanSettings block;
    const ::ScanSettings plain = PlainSettings();
    std::memcpy(static_cast<void *>(&block), &plain, sizeof plain);
    block.frameList = nullptr;
    EXPECT_EQ(vAPSScannerStartScan(&block), 0);
    EXPECT_EQ(+block.result, 0xFFFFFED2u); // -302
    EXPECT_EQ(Transport().CommandCount(), 0u);
}

// The start followed by delivery: one inch of 8-bit grey on the direct path,
// then a film list of two frames with the second re-armed.
TEST_F(DllScriptTest, PlainGreyScanEndToEnd) {
    PlainGreyScanEndToEnd(scanner);
    ExpectNoScanOpen();
}

TEST_F(DllScriptTest, FilmListEndToEnd) {
    FilmListEndToEnd(scanner);
    ExpectNoScanOpen();
}

} // namespace
} // namespace orvand::test
