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

// The paper margin above the first patches: a uniform white target across the bed.
ScanRequest WhiteStrip(int profile) {
    ScanRequest r;
    r.profile = profile;
    r.resolution = 100;
    r.left = 0;
    r.top = 0;
    r.width = 8000;
    r.height = 200;
    return r;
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

TEST(ColourForms, TaggedLineSequentialEqualsPixelInterleaved) {
    ScanRequest r;
    r.left = 500;
    r.top = 400;
    r.width = 2000;
    r.height = 1500;
    r.profile = PATHMUX_PROFILE_FLATBED600;
    const ScanResult interleaved = Scan(r);
    r.profile = PATHMUX_PROFILE_TAGGED300;
    const ScanResult tagged = Scan(r);
    ASSERT_EQ(interleaved.frames.size(), 1u);
    ASSERT_EQ(tagged.frames.size(), 1u);
    ASSERT_EQ(tagged.frames[0].width, interleaved.frames[0].width);
    ASSERT_EQ(tagged.frames[0].lines, interleaved.frames[0].lines);
    const double psnr = PsnrBetween(tagged.frames[0], TargetLevel8(PATHMUX_PROFILE_TAGGED300),
                                    interleaved.frames[0], TargetLevel8(PATHMUX_PROFILE_FLATBED600));
    std::printf("tagged vs interleaved: PSNR %.1f dB\n", psnr);
    EXPECT_GE(psnr, 42.0);
}

TEST(ColourForms, MirroredUnitEqualsUnmirroredUnit) {
    // An area off the bed's centre, so that a wrong origin shows.
    ScanRequest r;
    r.left = 1200;
    r.top = 400;
    r.width = 3000;
    r.height = 1200;
    r.profile = PATHMUX_PROFILE_FLATBED600;
    const ScanResult straight = Scan(r);
    r.profile = PATHMUX_PROFILE_MIRRORED10;
    const ScanResult mirrored = Scan(r);
    ASSERT_EQ(straight.frames.size(), 1u);
    ASSERT_EQ(mirrored.frames.size(), 1u);
    ASSERT_EQ(mirrored.frames[0].width, straight.frames[0].width);
    const double psnr = PsnrBetween(mirrored.frames[0], TargetLevel8(PATHMUX_PROFILE_MIRRORED10),
                                    straight.frames[0], TargetLevel8(PATHMUX_PROFILE_FLATBED600));
    std::printf("mirrored vs unmirrored: PSNR %.1f dB\n", psnr);
    EXPECT_GE(psnr, 40.0);
}

// Noise of a multi-sampled 16-bit film scan: the RMS difference from the
// reference render, on the 14-bit scale.
double Noise(uint16_t samples) {
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_FILM;
    r.source = 0x20;
    r.bits = 16;
    r.resolution = 300;
    r.left = 100;
    r.top = 100;
    r.width = 400;
    r.height = 300;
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

// Fraction of pixels whose bit differs from the reference thresholded at the
// middle of the 8-bit scale (1 = darker than the threshold).
double ThresholdMismatch(const Image &image, const std::vector<uint16_t> &ref, uint32_t target) {
    size_t wrong = 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            const bool dark = ref[size_t{y} * image.width + x] * target / 65536 < 128;
            wrong += image.Bit(x, y) != dark;
        }
    }
    return double(wrong) / (double(image.width) * image.lines);
}

// Mean error of the black fraction of 10 x 10 cells against 1 - level / 255.
double DitherError(const Image &image, const std::vector<uint16_t> &ref, uint32_t target) {
    double error = 0;
    int cells = 0;
    for (uint32_t cy = 0; cy + 10 <= image.lines; cy += 10) {
        for (uint32_t cx = 0; cx + 10 <= image.width; cx += 10) {
            double black = 0, level = 0;
            for (uint32_t y = cy; y < cy + 10; ++y) {
                for (uint32_t x = cx; x < cx + 10; ++x) {
                    black += image.Bit(x, y);
                    level += ref[size_t{y} * image.width + x] * double(target) / 65536.0;
                }
            }
            error += std::fabs(black / 100.0 - (1.0 - level / 100.0 / 255.0));
            ++cells;
        }
    }
    return cells ? error / cells : 1.0;
}

struct BiLevelCase {
    const char *name;
    int profile;
    uint16_t binarisation;
    uint16_t resolution;
    double bound;
};

class BiLevel : public ::testing::TestWithParam<BiLevelCase> {};

TEST_P(BiLevel, MatchesTheThresholdedOrDitheredReference) {
    const BiLevelCase &c = GetParam();
    ScanRequest r;
    r.profile = c.profile;
    r.imageMode = 1;
    r.bits = 1;
    r.binarisation = c.binarisation;
    r.resolution = c.resolution;
    r.left = 500;
    r.top = 400;
    r.width = 2000;
    r.height = 2500; // patches and the top of the ramps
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
// packed lines right to left); the grey unit sends grey
// that the driver turns into bits; the flatbed thresholds itself only up to
// 600 dpi.
INSTANTIATE_TEST_SUITE_P(Modes, BiLevel,
                         ::testing::Values(BiLevelCase{"lineart_threshold", 5, 1, 100, 0.02},
                                           BiLevelCase{"grey8_threshold_driver", 6, 1, 100, 0.02},
                                           BiLevelCase{"flatbed_threshold_900_driver", 1, 1, 900, 0.03},
                                           BiLevelCase{"lineart_halftone", 5, 2, 100, 0.08},
                                           BiLevelCase{"mirroredlineart_threshold", 7, 1, 100, 0.02},
                                           BiLevelCase{"mirroredlineart_halftone", 7, 2, 100, 0.08},
                                           BiLevelCase{"grey8_dither_driver", 6, 2, 100, 0.08}),
                         [](const ::testing::TestParamInfo<BiLevelCase> &p) {
                             return std::string(p.param.name);
                         });

TEST(Film, EachFrameHasItsOwnContent) {
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_FILM;
    r.source = 0x20;
    r.resolution = 300;
    r.left = 0;
    r.top = 0;
    r.width = 1000;
    r.height = 600;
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
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_FILM;
    r.source = 0x20;
    r.resolution = 150;
    r.width = 400;
    r.height = 300;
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
