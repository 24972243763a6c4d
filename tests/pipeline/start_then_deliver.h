// Whole scans through the exports against the start suites' scripted scanner:
// the real start sequence followed by delivery, checked as a host sees it.
// Shared by the delivery suite and the suite of the Windows DLL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "pipeline/scan_simulation.h"
#include "setup/start_fixture.h"

namespace orvand::test {

// After the last frame no scan is open: a further block is refused (-1003).
inline void ExpectNoScanOpen() {
    ImageCall call;
    ByteVector buffer(300);
    call.Call(buffer.data(), 1);
    EXPECT_EQ(+call.block.result, 0xFFFFFC15u);
}

// One inch of 8-bit grey at 300 dpi; the scanner reports exactly those lines,
// which come in blocks of 64 on the direct path: one read per block, none of
// length 0.
inline void PlainGreyScanEndToEnd(ScriptedScanner &device) {
    DeviceInfo info;
    info.frameCount = 1; // frame 0 of a single scan must lie below it
    device.deviceInfo = info.Bytes();
    device.geometries = {Geometry(300, 300, 300)};
    std::uint32_t next = 0;
    device.image = [&next](std::uint8_t *in, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i)
            in[i] = static_cast<std::uint8_t>((next + i) / 300 + (next + i) % 300);
        next += n;
    };
    device.Install();
    ::ScanSettings block = PlainSettings();
    ASSERT_EQ(vScannerStartScan(&block), 1);
    ASSERT_EQ(block.lineWidth, 300);
    ASSERT_EQ(block.lineCount, 300);
    const std::size_t started = Transport().CommandCount();

    const ByteVector image = DeliverFrame(64, 300);
    ASSERT_EQ(image.size(), std::size_t{300} * 300);
    for (std::size_t at = 0; at < image.size(); at += 997)
        EXPECT_EQ(image[at], static_cast<std::uint8_t>(at / 300 + at % 300)) << at;
    EXPECT_EQ(image.back(), static_cast<std::uint8_t>(299 + 299));
    EXPECT_EQ(Transport().CommandCount() - started, 5u);
    EXPECT_EQ(Transport().Last().CdbHex(), ReadImageCdb(44 * 300));
    device.image = nullptr;
}

// A film list of frames 2 and 5, each delivered whole; frame 5 is re-armed
// (mode page, its window, geometry, start) when its first block is asked for.
// `betweenFrames` runs once frame 2 is delivered.
inline void FilmListEndToEnd(ScriptedScanner &device, const std::function<void()> &betweenFrames = {}) {
    DeviceInfo info;
    info.frameCount = 8;
    device.deviceInfo = info.Bytes();
    device.geometries = {Geometry(300, 300, 300)};
    device.Install();
    std::int32_t frames[] = {2, 5, -1};
    ::FilmScanSettings block{};
    const ::ScanSettings plain = PlainSettings();
    std::memcpy(static_cast<void *>(&block), &plain, sizeof plain);
    block.frameList = frames;
    ASSERT_EQ(vAPSScannerStartScan(&block), 1);

    EXPECT_EQ(DeliverFrame(300, 300).size(), std::size_t{300} * 300);
    if (betweenFrames)
        betweenFrames();
    const std::size_t before = Transport().CommandCount();
    EXPECT_EQ(DeliverFrame(100, 300).size(), std::size_t{300} * 300);
    EXPECT_EQ(Transport().Command(before).CdbHex(), kSendMode);
    EXPECT_EQ(Transport().Command(before + 1).CdbHex(), kSetWindow);
    EXPECT_EQ(Transport().Command(before + 1).dataOut.at(9), 5);
    EXPECT_EQ(Transport().Command(before + 2).CdbHex(), kReadGeometry26);
    EXPECT_EQ(Transport().Command(before + 3).CdbHex(), kStartScan);
}

} // namespace orvand::test
