// Whole scans through the exports: calibration, colour forms, mirroring,
// multi-sampling, bi-level output and film frames.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace e2e {
namespace {

// Spread of the green column means of an image: (max - min) / mean.
double ColumnSpread(const Image &image) {
    std::vector<double> means(image.width, 0.0);
    const uint32_t c = image.channels == 3 ? 1 : 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            means[x] += image.Sample(x, y, c);
        }
    }
    const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
    double total = 0;
    for (double m : means) {
        total += m;
    }
    return (*hi - *lo) / (total / static_cast<double>(means.size()));
}

// An area in thousandths of an inch at a resolution, from the profile's main source (flag 0x80).
ScanRequest Area(int profile, uint16_t dpi, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    return {.profile = profile,
            .resolution = dpi,
            .left = x,
            .top = y,
            .width = w,
            .height = h,
            .faults = {},
            .imageFaults = {}};
}

// The same from the film unit's holder.
ScanRequest FilmArea(uint16_t dpi, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    ScanRequest r = Area(PATHMUX_PROFILE_FILM, dpi, x, y, w, h);
    r.source = 0x20;
    return r;
}

// The paper margin above the first patches: a uniform white target across the bed.
ScanRequest WhiteStrip(int profile) {
    return Area(profile, 100, 0, 0, 8000, 200);
}

TEST(Calibration, WhiteTargetIsFlatAfterCalibrationAndUnevenWithout) {
    for (int profile : {PATHMUX_PROFILE_FLATBED600, PATHMUX_PROFILE_TAGGED300, PATHMUX_PROFILE_MIRRORED10}) {
        SCOPED_TRACE(profile);
        ScanRequest calibrated = WhiteStrip(profile);
        const ScanResult good = Scan(calibrated);
        ASSERT_EQ(good.startResult, 1u);
        ASSERT_EQ(good.frames.size(), 1u);

        // The scanner flags every reference scan as cancelled: no shading table
        // reaches it and the sensor's own unevenness shows.
        ScanRequest uncalibrated = WhiteStrip(profile);
        PathmuxFault cancel{};
        cancel.kind = PATHMUX_FAULT_CANCEL_REFERENCE;
        cancel.opcode = 0xFF;
        cancel.dataType = 0xFF;
        cancel.value = 3;
        uncalibrated.faults.push_back(cancel);
        const ScanResult raw = Scan(uncalibrated);
        ASSERT_EQ(raw.startResult, 1u);
        ASSERT_EQ(raw.frames.size(), 1u);
        PathmuxSimStatus status{};
        PathmuxSimGetStatus(&status);
        EXPECT_EQ(status.shadingFlags & 2u, 0u) << "no white table without a reference scan";

        const double flat = ColumnSpread(good.frames[0]);
        const double uneven = ColumnSpread(raw.frames[0]);
        std::printf("profile %d: column spread %.4f calibrated, %.4f without\n", profile, flat, uneven);
        EXPECT_LT(flat, 0.03);
        EXPECT_GT(uneven, 2 * flat);
        EXPECT_GT(uneven, 0.03);
    }
}

// Two units that deliver colour in different forms scan the same area: after
// the driver's conversion both give the same image.
struct SameImageCase {
    const char *name;
    int profile; // compared with the pixel-interleaved flatbed
    uint16_t left, top, width, height;
    double minimumPsnr;
};

class ColourForms : public ::testing::TestWithParam<SameImageCase> {};

TEST_P(ColourForms, EqualThePixelInterleavedFlatbed) {
    const SameImageCase &c = GetParam();
    ScanRequest r = Area(PATHMUX_PROFILE_FLATBED600, 100, c.left, c.top, c.width, c.height);
    const ScanResult interleaved = Scan(r);
    r.profile = c.profile;
    const ScanResult other = Scan(r);
    ASSERT_EQ(interleaved.frames.size(), 1u);
    ASSERT_EQ(other.frames.size(), 1u);
    ASSERT_EQ(other.frames[0].width, interleaved.frames[0].width);
    ASSERT_EQ(other.frames[0].lines, interleaved.frames[0].lines);
    const double psnr = PsnrBetween(other.frames[0], TargetLevel8(c.profile), interleaved.frames[0],
                                    TargetLevel8(PATHMUX_PROFILE_FLATBED600));
    std::printf("%s: PSNR %.1f dB\n", c.name, psnr);
    EXPECT_GE(psnr, c.minimumPsnr);
}

// The mirrored unit's area lies off the bed's centre, so that a wrong origin shows.
INSTANTIATE_TEST_SUITE_P(
    SameImage, ColourForms,
    ::testing::Values(SameImageCase{"TaggedLineSequential", PATHMUX_PROFILE_TAGGED300, 500, 400, 2000, 1500,
                                    42.0},
                      SameImageCase{"MirroredUnit", PATHMUX_PROFILE_MIRRORED10, 1200, 400, 3000, 1200, 40.0}),
    [](const ::testing::TestParamInfo<SameImageCase> &p) { return std::string(p.param.name); });

// Noise of a multi-sampled 16-bit film scan: the RMS difference from the
// reference render, on the 14-bit scale.
double Noise(uint16_t samples) {
    ScanRequest r = FilmArea(300, 100, 100, 400, 300);
    r.bits = 16;
    r.samples = samples;
    const ScanResult scan = Scan(r);
    // The count is driver state that outlives the device: back to 1 while the
    // device still takes the request.
    SampleLinesBlock one{};
    one.sampleLines = 1;
    vSetSampleLines(&one);
    if (scan.frames.size() != 1) {
        ADD_FAILURE() << "scan failed: " << scan.startResult;
        return 0;
    }
    const Image &image = scan.frames[0];
    const std::vector<uint16_t> ref = Reference(r, image.width, image.lines, 3, 0);
    double sum = 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                const double d =
                    image.Sample(x, y, c) - ref[(size_t{y} * image.width + x) * 3 + c] * 228.0 * 64 / 65536;
                sum += d * d;
            }
        }
    }
    return std::sqrt(sum / (double(image.width) * image.lines * 3));
}

TEST(MultiSampling, NoiseFallsWithTheSquareRootOfTheSampleCount) {
    const double one = Noise(1);
    const double four = Noise(4);
    const double sixteen = Noise(16);
    std::printf("noise: %.2f (1 sample), %.2f (4), %.2f (16)\n", one, four, sixteen);
    ASSERT_GT(one, 2.0);
    EXPECT_NEAR(one / four, 2.0, 0.5);
    EXPECT_NEAR(one / sixteen, 4.0, 1.2);
}

struct BiLevelCase {
    const char *name;
    int profile;
    uint16_t binarisation;
    uint16_t resolution;
    double bound;
    uint16_t width = 2000; // thousandths of an inch
};

class BiLevel : public ::testing::TestWithParam<BiLevelCase> {};

TEST_P(BiLevel, MatchesTheThresholdedOrDitheredReference) {
    const BiLevelCase &c = GetParam();
    // The patches and the top of the ramps.
    ScanRequest r = Area(c.profile, c.resolution, 500, 400, c.width, 2500);
    r.imageMode = 1;
    r.bits = 1;
    r.binarisation = c.binarisation;
    const ScanResult scan = Scan(r);
    ASSERT_EQ(scan.startResult, 1u) << std::hex << scan.startResult;
    ASSERT_EQ(scan.frames.size(), 1u);
    const Image &image = scan.frames[0];
    const uint32_t pixels = (r.width * uint32_t{r.resolution} + 500) / 1000;
    EXPECT_EQ(image.lineBytes, (pixels + 7) / 8);
    EXPECT_EQ(image.lines, (r.height * uint32_t{r.resolution} + 500) / 1000);
    Image bits = image;
    bits.width = pixels;
    const std::vector<uint16_t> ref = Reference(r, pixels, image.lines, 1);
    const double error = c.binarisation == 1 ? ThresholdMismatch(bits, ref, TargetLevel8(c.profile))
                                             : DitherError(bits, ref, TargetLevel8(c.profile));
    std::printf("%s: error %.4f\n", c.name, error);
    EXPECT_LT(error, c.bound);
}

// The line-art unit thresholds and halftones itself (its mirrored twin sends the
// packed lines right to left, whatever their width); the grey unit sends grey
// that the driver turns into bits; the flatbed thresholds itself only up to
// 600 dpi.
INSTANTIATE_TEST_SUITE_P(
    Modes, BiLevel,
    ::testing::Values(BiLevelCase{"lineart_threshold", 5, 1, 100, 0.02},
                      BiLevelCase{"grey8_threshold_driver", 6, 1, 100, 0.02},
                      BiLevelCase{"flatbed_threshold_900_driver", 1, 1, 900, 0.03},
                      BiLevelCase{"lineart_halftone", 5, 2, 100, 0.08},
                      BiLevelCase{"mirroredlineart_threshold", 7, 1, 100, 0.02},
                      BiLevelCase{"mirroredlineart_halftone", 7, 2, 100, 0.08},
                      // 203 pixels: each packed line ends in five padding bits
                      BiLevelCase{"mirroredlineart_threshold_203", 7, 1, 100, 0.02, 2030},
                      BiLevelCase{"lineart_threshold_203", 5, 1, 100, 0.02, 2030},
                      BiLevelCase{"grey8_dither_driver", 6, 2, 100, 0.08}),
    [](const ::testing::TestParamInfo<BiLevelCase> &p) { return std::string(p.param.name); });

TEST(Film, EachFrameHasItsOwnContent) {
    const ScanRequest r = FilmArea(300, 0, 0, 1000, 600);
    const ScanResult scan = Scan(r, {2, 5});
    ASSERT_EQ(scan.startResult, 1u);
    ASSERT_EQ(scan.getResult, 1u);
    ASSERT_EQ(scan.frames.size(), 2u);
    const int numbers[2] = {2, 5};
    for (int k = 0; k < 2; ++k) {
        const Image &image = scan.frames[k];
        EXPECT_EQ(image.width, 300u);
        EXPECT_EQ(image.lines, 180u);
        const double own =
            PsnrAgainstReference(image, Reference(r, image.width, image.lines, 3, numbers[k]), 228);
        const double other =
            PsnrAgainstReference(image, Reference(r, image.width, image.lines, 3, numbers[1 - k]), 228);
        std::printf("frame %d: PSNR %.1f dB against its own reference, %.1f against frame %d\n", numbers[k],
                    own, other, numbers[1 - k]);
        EXPECT_GE(own, 45.0);
        EXPECT_LT(other, own - 10.0);
    }
    // The list is finished: the scan has ended.
    std::vector<uint8_t> buffer(1 << 16);
    GetImageBlock get{};
    get.buffer = buffer.data();
    get.linesRequested = 1;
    vScannerGetImage(&get);
    EXPECT_EQ(uint32_t{get.result}, 0xFFFFFC15u);
}

TEST(Film, AFrameTheHolderLacksEndsTheList) {
    const ScanRequest r = FilmArea(150, 0, 0, 400, 300);
    // Frames 0..24 hold pictures; the window of frame 30 is refused with
    // too many windows, which ends the list after frame 3.
    const ScanResult scan = Scan(r, {3, 30, 4});
    EXPECT_EQ(scan.startResult, 1u);
    EXPECT_EQ(scan.getResult, 1u);
    EXPECT_EQ(scan.frames.size(), 1u);
    ParamBlock abort{};
    vScannerAbortScan(&abort);
}

} // namespace
} // namespace e2e
