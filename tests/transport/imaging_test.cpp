// The simulated scanner's image data in every delivery form, compared with
// the reference rendering of the same area.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace simtest;

namespace {

struct Scan {
    uint32_t pixels = 0, bytesPerLine = 0, totalLines = 0;
    uint16_t offsets[3] = {};
    Bytes data;
};

Scan ScanWindow(const WindowFields &w) {
    Scan s;
    if (SetWindow(w) != 0) {
        ADD_FAILURE() << "window refused";
        return s;
    }
    const Bytes g = Geometry();
    s.pixels = Be32(&g[0]);
    s.bytesPerLine = Be32(&g[4]);
    s.totalLines = Be32(&g[8]);
    for (int c = 0; c < 3; ++c) {
        s.offsets[c] = Be16(&g[16 + 2 * c]);
    }
    s.data.resize(static_cast<size_t>(s.bytesPerLine) * s.totalLines);
    EXPECT_EQ(Start(), 0u);
    EXPECT_EQ(ReadImage(s.data), 0u);
    return s;
}

uint32_t Sample16(const Bytes &b, size_t k) {
    return static_cast<uint32_t>(b[2 * k] | b[2 * k + 1] << 8);
}

// Compares samples with an expectation; reports the mean absolute
// difference and the share of samples further apart than tolerance.
struct Diff {
    double mean = 0;
    double outside = 0;
};
template <typename Got, typename Want> Diff Compare(size_t n, Got got, Want want, uint32_t tolerance) {
    double sum = 0;
    size_t outside = 0;
    for (size_t k = 0; k < n; ++k) {
        const uint32_t d =
            static_cast<uint32_t>(std::abs(static_cast<int64_t>(got(k)) - static_cast<int64_t>(want(k))));
        sum += d;
        outside += d > tolerance ? 1 : 0;
    }
    return {sum / static_cast<double>(n), static_cast<double>(outside) / static_cast<double>(n)};
}

// A window over an area in base pixels, at one resolution both ways.
WindowFields Area(uint16_t dpi, uint32_t left, int32_t top, uint32_t width, uint32_t length,
                  uint8_t bits = 8) {
    return {
        .xRes = dpi, .yRes = dpi, .left = left, .top = top, .width = width, .length = length, .bits = bits};
}

// A test on one simulated unit (seed 0), closed at the end.
template <int Profile> class Unit : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(PathmuxSelectSimulator(Profile, 0), 0); }
    void TearDown() override { PathmuxClose(); }
};
using Tagged = Unit<PATHMUX_PROFILE_TAGGED300>;
using Mirrored = Unit<PATHMUX_PROFILE_MIRRORED10>;
using Grey8 = Unit<PATHMUX_PROFILE_GREY8>;

class Flatbed : public Unit<PATHMUX_PROFILE_FLATBED600> {
  protected:
    static Calibration Cal() { return {.target = 240 * 64, .offsetY = -120}; }
    // 2 x 1 inch over the colour patches and the page margin, 150 dpi.
    static WindowFields Patches(uint8_t bits) { return Area(150, 240, 240, 1200, 600, bits); }
};

TEST_F(Flatbed, CalibratedColourMatchesTheReference) {
    ASSERT_TRUE(Calibrate(Cal()));
    const WindowFields w = Patches(8);
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.pixels, 300u);
    ASSERT_EQ(s.totalLines, 150u);
    const Bytes ref = Reference(0, 600, w, 300, 150, 3, 16);
    ASSERT_FALSE(ref.empty());
    const Diff d = Compare(
        s.data.size(), [&](size_t k) { return s.data[k]; },
        [&](size_t k) { return Sample16(ref, k) * 240 / 65536; }, 2);
    EXPECT_LT(d.mean, 0.6);
    EXPECT_LT(d.outside, 0.002);
}

TEST_F(Flatbed, WithoutCalibrationTheSensorShows) {
    const WindowFields w = Patches(8);
    Bytes mode = ModePage();
    mode[0] = 0x06; // shading on, but no tables were sent
    ASSERT_EQ(WriteModePage(mode), 0u);
    const Scan raw = ScanWindow(w);
    const Bytes ref = Reference(0, 600, w, 300, 150, 3, 16);
    const Diff d = Compare(
        raw.data.size(), [&](size_t k) { return raw.data[k]; },
        [&](size_t k) { return Sample16(ref, k) * 240 / 65536; }, 2);
    EXPECT_GT(d.mean, 2.0) << "dark offset and white non-uniformity are visible";
    EXPECT_GT(d.outside, 0.3);
}

TEST_F(Flatbed, FourteenBitSamplesIn16BitContainers) {
    ASSERT_TRUE(Calibrate(Cal()));
    const WindowFields w = Patches(14);
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.bytesPerLine, 300u * 6);
    const Bytes ref = Reference(0, 600, w, 300, 150, 3, 16);
    uint32_t top = 0;
    const size_t n = s.data.size() / 2;
    for (size_t k = 0; k < n; ++k) {
        top = std::max(top, Sample16(s.data, k));
    }
    EXPECT_LE(top, 16383u);
    const Diff d = Compare(
        n, [&](size_t k) { return Sample16(s.data, k); },
        [&](size_t k) { return Sample16(ref, k) * (240 * 64) / 65536; }, 60);
    EXPECT_LT(d.mean, 16.0);
    EXPECT_LT(d.outside, 0.01);
}

TEST_F(Flatbed, ToneTablesAndWindowControlsAreApplied) {
    ASSERT_TRUE(Calibrate(Cal()));
    WindowFields w = Patches(8);
    w.composition = 2; // grey: the green channel
    const Bytes ref = Reference(0, 600, w, 300, 150, 1, 16);
    auto expected = [&](size_t k) { return Sample16(ref, k) * 240 / 65536; };
    // An inverting green table.
    Bytes table(32768);
    for (uint32_t v = 0; v < 16384; ++v) {
        table[2 * v] = static_cast<uint8_t>(16383 - v);
        table[2 * v + 1] = static_cast<uint8_t>((16383 - v) >> 8);
    }
    ASSERT_EQ(Send(0x03, table, 0, 0x21), 0u);
    Scan s = ScanWindow(w);
    Diff d = Compare(
        s.data.size(), [&](size_t k) { return s.data[k]; }, [&](size_t k) { return 255 - expected(k); }, 2);
    EXPECT_LT(d.mean, 0.8);
    // Identity again, and the window's brightness raised by 32 levels.
    for (uint32_t v = 0; v < 16384; ++v) {
        table[2 * v] = static_cast<uint8_t>(v);
        table[2 * v + 1] = static_cast<uint8_t>(v >> 8);
    }
    ASSERT_EQ(Send(0x03, table, 0, 0x21), 0u);
    Bytes list = WindowList(w);
    list[30] = 0x80 + 32;
    ASSERT_EQ(SetWindowList(list), 0u);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(ReadImage(s.data), 0u);
    d = Compare(
        s.data.size(), [&](size_t k) { return s.data[k]; },
        [&](size_t k) { return std::min<uint32_t>(expected(k) + 32, 255); }, 2);
    EXPECT_LT(d.mean, 0.8);
}

TEST_F(Flatbed, ColourWindowGroupsSetBalanceAndLevelsPerChannel) {
    ASSERT_TRUE(Calibrate(Cal()));
    const WindowFields w = Patches(8);
    const Bytes ref = Reference(0, 600, w, 300, 150, 3, 16);
    Bytes list = WindowList(w);
    list[51 + 2] = 10;   // red balance +20 % (sent halved)
    list[57 + 3] = 64;   // green shadow
    list[57 + 5] = 191;  // green highlight
    list[63 + 1] = 0x40; // blue contrast halved
    ASSERT_EQ(SetWindowList(list), 0u);
    ASSERT_EQ(Start(), 0u);
    Bytes data(size_t{300} * 150 * 3);
    ASSERT_EQ(ReadImage(data), 0u);
    auto level = [&](size_t k) { return static_cast<int64_t>(Sample16(ref, k)) * 240 / 65536; };
    auto expect = [&](size_t k) -> uint32_t {
        const int64_t v = level(k);
        switch (k % 3) {
        case 0:
            return static_cast<uint32_t>(std::min<int64_t>(v * 120 / 100, 255));
        case 1: // [64, 191] stretched over [0, 255] around the midtone 128
            return static_cast<uint32_t>(
                std::clamp<int64_t>(v < 128 ? (v - 64) * 128 / 64 : 128 + (v - 128) * 127 / 64, 0, 255));
        default:
            return static_cast<uint32_t>(std::clamp<int64_t>((v - 128) / 2 + 128, 0, 255));
        }
    };
    const Diff d = Compare(
        data.size(), [&](size_t k) { return data[k]; }, expect, 3);
    EXPECT_LT(d.mean, 1.2);
    EXPECT_LT(d.outside, 0.01);
}

TEST_F(Flatbed, LampOffGivesTheDarkLevel) {
    ASSERT_TRUE(Calibrate(Cal()));
    Bytes mode = ModePage();
    mode[0] = 0x04; // shading on, both lamps off
    ASSERT_EQ(WriteModePage(mode), 0u);
    const Scan s = ScanWindow(Patches(8));
    EXPECT_EQ(*std::max_element(s.data.begin(), s.data.end()), 0);
}

TEST_F(Flatbed, TheSameSeedGivesTheSameBytes) {
    const Scan a = ScanWindow(Patches(14));
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0);
    const Scan b = ScanWindow(Patches(14));
    EXPECT_EQ(a.data, b.data);
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 77), 0);
    const Scan c = ScanWindow(Patches(14));
    EXPECT_NE(a.data, c.data);
}

// Selecting a simulator that is open powers it on afresh in place. What it
// keeps (rendered rows, noise, sensor, buffers) must not show: after another
// profile, after rows rendered for another seed with tone tables downloaded,
// and with the sensor first covered only to the right, a window scans as on
// a new simulator. Raw (uncalibrated) lines show the sensor element by
// element and the noise.
TEST(Reopen, ASimulatorSelectedAgainScansLikeANewOne) {
    struct Case {
        int profile;
        uint32_t seed;
        WindowFields window;
    };
    WindowFields grey = Area(150, 0, 240, 2400, 600);
    grey.composition = 2;
    const Case cases[] = {
        {PATHMUX_PROFILE_FLATBED600, 0, Area(150, 0, 240, 2400, 600)},        // colour, patches
        {PATHMUX_PROFILE_FLATBED600, 9, Area(300, 600, 6400, 1200, 600, 14)}, // 14 bits, landscape
        {PATHMUX_PROFILE_TAGGED300, 5, Area(150, 0, 120, 1200, 300)},         // tagged segments
        {PATHMUX_PROFILE_MIRRORED10, 3, Area(100, 0, 0, 2000, 400)},          // mirrored
        {PATHMUX_PROFILE_GREY8, 0, grey},                                     // grey
        {PATHMUX_PROFILE_FLATBED600, 2, Area(150, 0, 240, 2400, 8)}, // two lines: all still held after a scan
    };
    Bytes inverting(32768);
    for (uint32_t v = 0; v < 16384; ++v) {
        inverting[2 * v] = static_cast<uint8_t>(16383 - v);
        inverting[2 * v + 1] = static_cast<uint8_t>((16383 - v) >> 8);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile * 1000 + c.seed);
        PathmuxClose();
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed), 0);
        const Bytes fresh = ScanWindow(c.window).data;
        ASSERT_FALSE(fresh.empty());

        const int other =
            c.profile == PATHMUX_PROFILE_GREY8 ? PATHMUX_PROFILE_LINEART : PATHMUX_PROFILE_GREY8;
        ASSERT_EQ(PathmuxSelectSimulator(other, c.seed), 0);
        ScanWindow(grey);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed + 1), 0);
        for (const uint8_t table : {uint8_t{0x01}, uint8_t{0x21}, uint8_t{0x41}}) {
            ASSERT_EQ(Send(0x03, inverting, 0, table), 0u);
        }
        EXPECT_NE(ScanWindow(c.window).data, fresh);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed), 0);
        EXPECT_EQ(ScanWindow(c.window).data, fresh);

        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed + 1), 0);
        ScanWindow(c.window);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed), 0);
        WindowFields right = c.window;
        right.left += c.window.width / 2;
        right.width -= c.window.width / 2;
        ScanWindow(right);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, c.seed), 0);
        EXPECT_EQ(ScanWindow(c.window).data, fresh);
    }
    PathmuxClose();
}

// The rows kept for a later scan belong to the film as it stood: after a
// scroll the same window shows the film moved on, as a new simulator scrolled
// the same way shows it. Scans are compared at the same scan number (the
// noise follows it).
TEST(Reopen, ARescanAfterAFilmScrollShowsTheScrolledFilm) {
    WindowFields w = Area(600, 0, 0, 400, 400);
    w.source = 6;
    w.frame = 2;
    WindowFields elsewhere = w;
    elsewhere.frame = 3;
    const auto scroll = [](uint8_t steps) {
        Bytes page = ModePage();
        page[5] = 0x20;
        page[11] = steps;
        ASSERT_EQ(WriteModePage(page), 0u);
    };
    // The window scanned, the film scrolled, the window again.
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FILM, 0), 0);
    ScanWindow(w);
    scroll(5);
    const Bytes rescan = ScanWindow(w).data;
    // Another window first: nothing of this one is kept.
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FILM, 0), 0);
    ScanWindow(elsewhere);
    scroll(5);
    const Bytes scrolled = ScanWindow(w).data;
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FILM, 0), 0);
    ScanWindow(elsewhere);
    const Bytes unscrolled = ScanWindow(w).data;
    ASSERT_FALSE(rescan.empty());
    EXPECT_NE(scrolled, unscrolled) << "the scroll moves the film";
    EXPECT_EQ(rescan, scrolled);
    PathmuxClose();
}

// The noise table kept from one power-on to the next belongs to its seed and
// amplitude: a profile of another amplitude selected with the same seed makes
// its own, and the first profile selected again scans as it did.
TEST(Reopen, NoiseOfAnotherAmplitudeIsNotReused) {
    WindowFields grey = Area(150, 0, 240, 2400, 600);
    grey.composition = 2;
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 4), 0);
    const Bytes fresh = ScanWindow(grey).data;
    ASSERT_FALSE(fresh.empty());
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 5), 0);
    ScanWindow(grey);
    // The line-art unit's sensor is noisier (amplitude 6 against 2).
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_LINEART, 4), 0);
    ScanWindow(grey);
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 4), 0);
    EXPECT_EQ(ScanWindow(grey).data, fresh);
    PathmuxClose();
}

// The line pairs of 50 to 1200 per inch (groups 0.75 inch wide every 0.8
// inch from the left margin; vertical lines from 4.4 inch down, horizontal
// ones from 5.4 to 5.9 inch). A pixel sees the mean over its area: lines
// finer than two pixels a pair average to grey, each pixel within the ripple
// its box leaves; coarser groups keep their full contrast.
TEST_F(Flatbed, LinePairsFinerThanThePixelsAverageToGrey) {
    ASSERT_TRUE(Calibrate(Cal()));
    const double paper = 61500 * 240 / 65536.0; // calibrated green levels
    const double ink = 2600 * 240 / 65536.0;
    const uint32_t linesPerInch[9] = {50, 100, 150, 200, 300, 400, 600, 800, 1200};
    const uint16_t resolutions[] = {150, 300, 600};
    for (const uint16_t r : resolutions) {
        SCOPED_TRACE(r);
        WindowFields w;
        w.composition = 2;
        w.xRes = w.yRes = r;
        w.left = 300;
        w.top = 2640;
        w.width = 4320;
        w.length = 900;
        const Scan s = ScanWindow(w);
        ASSERT_EQ(s.pixels, 4320u * r / 600);
        ASSERT_EQ(s.totalLines, 900u * r / 600);
        for (uint32_t g = 0; g < 9; ++g) {
            for (const bool horizontal : {false, true}) {
                SCOPED_TRACE(::testing::Message() << linesPerInch[g] << " lines per inch"
                                                  << (horizontal ? ", horizontal" : ", vertical"));
                // The group's pixels less one at each edge.
                const uint32_t x0 = g * 4 * r / 5 + 1;
                const uint32_t x1 = g * 4 * r / 5 + 3 * r / 4 - 1;
                const uint32_t y0 = horizontal ? r + 1 : 1;
                const uint32_t y1 = horizontal ? 3 * r / 2 - 1 : r - 1;
                double least = 1, most = 0, sum = 0;
                size_t count = 0, outside = 0;
                // A pixel over lines of pitch p pixels: whole pairs and a rest
                // q = 1 mod p, whose share of ink strays from 1/2 by at most
                // min(q, p - q) / 2.
                const double pixelsPerPair = static_cast<double>(r) / linesPerInch[g];
                const double rest = std::fmod(1.0, pixelsPerPair);
                const double ripple = std::min(rest, pixelsPerPair - rest) / 2 + 0.03; // plus noise
                for (uint32_t y = y0; y < y1; ++y) {
                    for (uint32_t x = x0; x < x1; ++x) {
                        const double share = (paper - s.data[size_t{y} * s.bytesPerLine + x]) / (paper - ink);
                        least = std::min(least, share);
                        most = std::max(most, share);
                        sum += share;
                        ++count;
                        outside += std::abs(share - 0.5) > ripple ? 1 : 0;
                    }
                }
                if (pixelsPerPair >= 2) {
                    EXPECT_GT(most, 0.9) << "the lines resolve";
                    EXPECT_LT(least, 0.1) << "so do the gaps";
                } else {
                    EXPECT_EQ(outside, 0u) << "least " << least << ", most " << most;
                    EXPECT_NEAR(sum / static_cast<double>(count), 0.5, 0.03);
                }
            }
        }
    }
}

// A pixel is the mean of the cells it covers: at 150 dpi the mean of the
// 4 x 4 pixels of 600 dpi (1/600 inch cells on the test page), at 600 dpi
// the mean of 4 x 4 pixels of 2400 dpi on film. Across every band of the
// page and a whole film frame.
TEST(Reference, PixelsAreTheMeanOfTheCellsTheyCover) {
    struct Case {
        uint32_t document, coarse, fine, originX, originY, pixels, lines;
    };
    const Case cases[] = {
        {0, 150, 600, 1500000, 0, 60, 1650},     // 0.4 inch, the page's whole height
        {0, 150, 600, 0, 5150000, 1275, 75},     // both kinds of line pairs, the whole width
        {1 + 3, 600, 2400, 0, 0, 300, 170},      // film frame 3 and its number
        {0, 200, 600, 500000, 5300000, 200, 60}, // 3 x 3 cells
        {0, 10, 600, 0, 4000000, 85, 3},         // the lowest resolution: 60 x 60 cells
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.document * 10000 + c.coarse);
        const uint32_t k = c.fine > c.coarse ? c.fine / c.coarse : 1;
        PathmuxReferenceRequest r{c.document, c.originX, c.originY, c.coarse, c.coarse,
                                  c.pixels,   c.lines,   3,         16};
        std::vector<uint16_t> coarse(size_t{3} * c.pixels * c.lines);
        ASSERT_EQ(PathmuxRenderReference(&r, coarse.data(), static_cast<uint32_t>(coarse.size() * 2)), 0);
        r.xResolution = r.yResolution = c.coarse * k;
        r.pixels = c.pixels * k;
        r.lines = c.lines * k;
        std::vector<uint16_t> fine(size_t{3} * r.pixels * r.lines);
        ASSERT_EQ(PathmuxRenderReference(&r, fine.data(), static_cast<uint32_t>(fine.size() * 2)), 0);
        size_t wrong = 0;
        for (uint32_t y = 0; y < c.lines; ++y) {
            for (uint32_t x = 0; x < c.pixels; ++x) {
                for (uint32_t ch = 0; ch < 3; ++ch) {
                    uint32_t sum = 0;
                    for (uint32_t v = 0; v < k; ++v) {
                        for (uint32_t u = 0; u < k; ++u) {
                            sum += fine[3 * ((size_t{y} * k + v) * r.pixels + x * k + u) + ch];
                        }
                    }
                    const uint32_t mean = (sum + k * k / 2) / (k * k);
                    wrong += coarse[3 * (size_t{y} * c.pixels + x) + ch] != mean ? 1 : 0;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A request whose byte count wraps around 64 bits is refused, not rendered
// into a buffer of the wrapped size: 2147549185 x 4294836226 pixels of three
// 16-bit samples come to 12 bytes modulo 2^64.
TEST(Reference, SizesThatWrapAroundAreRefused) {
    struct Case {
        uint32_t pixels, lines;
        uint16_t channels, bits;
        uint32_t outLength;
    };
    const Case cases[] = {
        {2147549185u, 4294836226u, 3, 16, 12},
        {4294967295u, 4294967295u, 3, 16, 64},
        {65536, 65536, 1, 8, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pixels);
        const PathmuxReferenceRequest r{0, 0, 0, 600, 600, c.pixels, c.lines, c.channels, c.bits};
        std::vector<uint8_t> out(64, 0xA5);
        EXPECT_EQ(PathmuxRenderReference(&r, out.data(), c.outLength), -1);
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xA5), 64);
    }
}

// Requests at the edges of the resolution and size ranges render what they
// ask for and end: a resolution near 2^32 is one cell a pixel (not none, which
// divided by zero), and no pixels over four billion lines is nothing to do
// (it used to step through every line).
TEST(Reference, ExtremeResolutionsAndEmptyRequestsEnd) {
    std::vector<uint16_t> out(3 * 4, 0xA5A5);
    const PathmuxReferenceRequest huge{0, 0, 5, 1, 0xFFFFFFFFu, 4, 1, 3, 16};
    EXPECT_EQ(PathmuxRenderReference(&huge, out.data(), 24), 0);
    const PathmuxReferenceRequest none{0, 0, 0, 600, 600, 0, 0xFFFFFFFFu, 3, 16};
    EXPECT_EQ(PathmuxRenderReference(&none, out.data(), 0), 0);
}

TEST_F(Tagged, SegmentsAreSkewedShuffledAndReassembleToTheImage) {
    // Reference lines come as tagged segments too.
    ASSERT_TRUE(Calibrate(
        {.base = 300, .bedWidth = 2550, .nativeBits = 12, .target = 3600, .dark = false, .tagged = true}));
    const WindowFields w = Area(300, 150, 150, 300, 300);
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.bytesPerLine, 3u * 302);
    ASSERT_EQ(s.totalLines, 300u);
    const uint32_t seg = s.bytesPerLine / 3;
    std::vector<size_t> lists[3];
    bool shuffled = false;
    for (uint32_t t = 0; t < s.totalLines; ++t) {
        int order[3];
        for (uint32_t k = 0; k < 3; ++k) {
            const size_t at = static_cast<size_t>(t) * s.bytesPerLine + k * seg;
            const uint8_t tag = s.data[at];
            const int ch = tag == 'R' ? 0 : tag == 'G' ? 1 : tag == 'B' ? 2 : -1;
            ASSERT_GE(ch, 0) << "line " << t;
            EXPECT_EQ(s.data[at + 1], static_cast<uint8_t>(lists[ch].size())) << "image line in byte 1";
            lists[ch].push_back(at + 2);
            order[k] = ch;
        }
        if (t == 0) {
            EXPECT_EQ(order[0] + order[1] + order[2], 0) << "the first line holds red only: the skew";
        }
        shuffled = shuffled || order[0] > order[1] || order[1] > order[2];
    }
    EXPECT_TRUE(shuffled);
    for (const auto &l : lists) {
        ASSERT_EQ(l.size(), 300u);
    }
    const Bytes ref = Reference(0, 300, w, 300, 300, 3, 16);
    const Diff d = Compare(
        size_t{300} * 300 * 3,
        [&](size_t k) {
            const size_t line = k / 900, px = (k % 900) / 3, ch = k % 3;
            return s.data[lists[ch][line] + px];
        },
        [&](size_t k) { return Sample16(ref, k) * 3600 / 65536 / 16; }, 2);
    EXPECT_LT(d.mean, 0.6);
    EXPECT_LT(d.outside, 0.002);
}

TEST_F(Tagged, DamagedTagFault) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_DAMAGED_TAG;
    f.lines = 7;
    f.value = 0x00;
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    const Scan s = ScanWindow(Area(300, 0, 0, 30, 30));
    const uint32_t seg = s.bytesPerLine / 3;
    for (uint32_t k = 0; k < 3 * s.totalLines; ++k) {
        const uint8_t tag = s.data[static_cast<size_t>(k) * seg];
        if (k == 7) {
            EXPECT_EQ(tag, 0x00);
        } else {
            EXPECT_TRUE(tag == 'R' || tag == 'G' || tag == 'B') << k;
        }
    }
}

TEST_F(Tagged, GreyLinesCarryNoTags) {
    WindowFields w = Area(300, 0, 0, 30, 30);
    w.composition = 2;
    const Scan s = ScanWindow(w);
    EXPECT_EQ(s.bytesPerLine, 30u);
}

TEST_F(Mirrored, LinesRunFromTheFarEdge) {
    ASSERT_TRUE(Calibrate({.base = 400, .bedWidth = 3400, .nativeBits = 10, .target = 1000, .offsetY = -60}));
    WindowFields w = Area(200, 400, 200, 800, 400, 14); // one inch from the far edge
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.pixels, 400u);
    WindowFields physical = w;
    physical.left = 3400 - 400 - 800;
    const Bytes ref = Reference(0, 400, physical, 400, 200, 3, 16);
    const size_t n = size_t{400} * 200 * 3;
    auto want = [&](size_t k) { return Sample16(ref, k) * 1000 / 65536; };
    auto mirrored = [&](size_t k) {
        const size_t line = k / 1200, px = (k % 1200) / 3, ch = k % 3;
        return Sample16(s.data, line * 1200 + (399 - px) * 3 + ch);
    };
    const Diff d = Compare(n, mirrored, want, 6);
    EXPECT_LT(d.mean, 2.0);
    EXPECT_LT(d.outside, 0.005);
    const Diff unmirrored = Compare(
        n, [&](size_t k) { return Sample16(s.data, k); }, want, 6);
    EXPECT_GT(unmirrored.mean, 10 * d.mean);
    uint32_t top = 0;
    for (size_t k = 0; k < n; ++k) {
        top = std::max(top, Sample16(s.data, k));
    }
    EXPECT_LE(top, 1023u) << "10-bit levels in 16-bit containers";
    // The unit's own depth names the same form.
    w.bits = 10;
    const Scan same = ScanWindow(w);
    EXPECT_EQ(same.bytesPerLine, s.bytesPerLine);
}

// A plain test: the transport suites' film tests share the suite name.
TEST(Film, MultiSampledGroupsAverageAndAlign) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FILM, 0), 0);
    ASSERT_TRUE(Calibrate({.base = 2400, .bedWidth = 2856, .target = 228 * 64, .source = 6}));
    // Frame 4 of the holder (source 6), each line sampled four times.
    WindowFields w = Area(600, 400, 200, 1200, 800, 14);
    w.frame = 4;
    w.source = 6;
    w.sampleLines = 4;
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.pixels, 300u);
    const uint32_t m = s.offsets[2];
    ASSERT_EQ(s.offsets[0], 0);
    ASSERT_EQ(s.offsets[1], 3);
    ASSERT_EQ(m, 6u);
    ASSERT_EQ(s.totalLines, (200 + m) * 4);
    const Bytes ref = Reference(1 + 4, 2400, w, 300, 200, 3, 16);
    auto want = [&](size_t k) { return Sample16(ref, k) * (228 * 64) / 65536; };
    const size_t n = size_t{300} * 200 * 3;
    // Line j: each colour from its own group, j + offset, averaged over 4.
    auto averaged = [&](size_t k) {
        const size_t line = k / 900, px = (k % 900) / 3, ch = k % 3;
        const size_t group = line + s.offsets[ch];
        uint32_t sum = 0;
        for (size_t r = 0; r < 4; ++r) {
            sum += Sample16(s.data, (group * 4 + r) * 900 + px * 3 + ch);
        }
        return sum / 4;
    };
    auto single = [&](size_t k) {
        const size_t line = k / 900, px = (k % 900) / 3, ch = k % 3;
        return Sample16(s.data, (line + s.offsets[ch]) * 4 * 900 + px * 3 + ch);
    };
    auto unaligned = [&](size_t k) {
        const size_t line = k / 900, px = (k % 900) / 3, ch = k % 3;
        return Sample16(s.data, line * 4 * 900 + px * 3 + ch);
    };
    const Diff avg = Compare(n, averaged, want, 60);
    const Diff one = Compare(n, single, want, 60);
    const Diff off = Compare(n, unaligned, want, 60);
    EXPECT_LT(avg.mean, 14.0);
    EXPECT_LT(avg.mean, 0.75 * one.mean) << "averaging lowers the noise";
    EXPECT_GT(off.mean, 2 * avg.mean) << "the planes need their offsets";
    PathmuxClose();
}

class LineArt : public Unit<PATHMUX_PROFILE_LINEART> {
  protected:
    void SetUp() override {
        Unit::SetUp();
        ASSERT_TRUE(Calibrate({.bedWidth = 5100,
                               .nativeBits = 12,
                               .target = 3620,
                               .dark = false,
                               .three = false,
                               .offsetY = -100}));
        w_ = Area(1200, 300, 3660, 600, 300, 1); // the text band
        w_.composition = 0;
    }
    double BitErrors(const Scan &s, const uint8_t *pattern) {
        const Bytes ref = Reference(0, 600, w_, s.pixels, s.totalLines, 1, 16);
        size_t wrong = 0;
        for (uint32_t j = 0; j < s.totalLines; ++j) {
            for (uint32_t i = 0; i < s.pixels; ++i) {
                const uint32_t level = Sample16(ref, size_t{j} * s.pixels + i) * 3620 / 65536 / 16;
                const uint32_t limit =
                    pattern == nullptr ? 128 : pattern[1 + (j % pattern[0]) * pattern[0] + i % pattern[0]];
                const bool dark = level < limit;
                const bool got = (s.data[size_t{j} * s.bytesPerLine + i / 8] >> (7 - i % 8)) & 1;
                wrong += dark != got ? 1 : 0;
            }
        }
        return static_cast<double>(wrong) / (double{1} * s.pixels * s.totalLines);
    }
    WindowFields w_;
};

TEST_F(LineArt, ThresholdsItselfAboveItsBaseResolution) {
    const Scan s = ScanWindow(w_);
    ASSERT_EQ(s.pixels, 1200u);
    ASSERT_EQ(s.bytesPerLine, 150u);
    EXPECT_LT(BitErrors(s, nullptr), 0.002);
    size_t ink = 0;
    for (uint8_t b : s.data) {
        ink += static_cast<size_t>(__builtin_popcount(b));
    }
    EXPECT_GT(ink, s.data.size() / 4) << "the text band has strokes";
}

TEST_F(LineArt, HalftonesWithTheDownloadedPattern) {
    const Bytes pattern{2, 44, 212, 156, 100};
    ASSERT_EQ(Send(0x02, pattern, 0, 0x80), 0u);
    w_.composition = 1;
    w_.top = 4920; // the ramps: every level
    const Scan s = ScanWindow(w_);
    EXPECT_LT(BitErrors(s, pattern.data()), 0.01);
}

TEST_F(Grey8, CalibratesItself) {
    WindowFields w = Area(100, 150, 2460, 900, 600); // ramps and line pairs
    w.composition = 2;
    const Scan s = ScanWindow(w);
    ASSERT_EQ(s.pixels, 300u);
    const Bytes ref = Reference(0, 300, w, 300, 200, 1, 16);
    const Diff d = Compare(
        s.data.size(), [&](size_t k) { return s.data[k]; },
        [&](size_t k) { return Sample16(ref, k) * 250 / 65536; }, 3);
    EXPECT_LT(d.mean, 1.5);
    EXPECT_LT(d.outside, 0.01);
}

} // namespace
