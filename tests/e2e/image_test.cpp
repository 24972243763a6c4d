// Images delivered through the exports match the simulator's reference render.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace e2e {
namespace {

// Each case describes one scan area, which a parameterised test turns into a scan request, runs
// through the exports and compares with a reference rendered from that same request at the size
// the scan delivered. Delivery and size checks come before the pixel comparison, which passes on a
// minimum PSNR instead of exact equality. A separate 16-bit test does its own error sum, because
// its samples are on a 14-bit scale.
struct ReferenceCase {
    const char *name;
    int profile;
    // The cases here pass 14 for colour and 1 for grey.
    uint16_t imageMode;
    uint16_t resolution;
    // Thousandths of an inch, whatever the resolution: a width of 2000 at 100 dpi gives 200
    // pixels.
    uint16_t left, top, width, height;
    // Inclusive lower bound in dB; the cases scaled beyond the optical resolution use lower bounds
    // (30 to 32).
    double minPsnr;
};

// GoogleTest finds this overload when it prints a parameter, so failures show the case name
// instead of the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const ReferenceCase &c) {
    return os << c.name;
}

class ReferenceImage : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferenceImage, MatchesTheReferenceRender) {
    const ReferenceCase &c = GetParam();
    ScanRequest r;
    r.profile = c.profile;
    r.imageMode = c.imageMode;
    r.resolution = c.resolution;
    r.left = c.left;
    r.top = c.top;
    r.width = c.width;
    r.height = c.height;
    // The film profile scans from its holder (0x20), the other profiles from the main source
    // (0x80).
    r.source = c.profile == PATHMUX_PROFILE_FILM ? 0x20 : 0x80;
    const ScanResult scan = Scan(r);
    ASSERT_EQ(scan.startResult, 1u);
    ASSERT_EQ(scan.getResult, 1u);
    // Must stop the test on failure, since frames[0] is read next.
    ASSERT_EQ(scan.frames.size(), 1u);
    const Image &image = scan.frames[0];
    // The output size is the area at the requested resolution, rounded half up.
    EXPECT_EQ(image.width, (c.width * uint32_t{c.resolution} + 500) / 1000);
    // Widening to uint32_t keeps the product of two 16-bit values from overflowing a signed int.
    EXPECT_EQ(image.lines, (c.height * uint32_t{c.resolution} + 500) / 1000);
    // The last argument picks the film frame: 0 for the film profile, -1 for profiles without
    // frames.
    const std::vector<uint16_t> ref =
        Reference(r, image.width, image.lines, image.channels, c.profile == PATHMUX_PROFILE_FILM ? 0 : -1);
    ASSERT_FALSE(ref.empty());
    const double psnr = PsnrAgainstReference(image, ref, TargetLevel8(c.profile));
    std::printf("%s: PSNR %.1f dB\n", c.name, psnr);
    EXPECT_GE(psnr, c.minPsnr) << c.name;
}

// Direct path at the scanner's own resolutions, and scaled output beyond the
// optical resolution (the driver interpolates).
INSTANTIATE_TEST_SUITE_P(
    Profiles, ReferenceImage,
    ::testing::Values(ReferenceCase{"flatbed600_colour", 1, 14, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"flatbed600_grey", 1, 1, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"tagged300_colour", 2, 14, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"tagged300_grey", 2, 1, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"mirrored10_colour", 3, 14, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"mirrored10_grey", 3, 1, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"film_colour", 4, 14, 300, 100, 100, 600, 400, 45},
                      ReferenceCase{"lineart_grey", 5, 1, 100, 500, 400, 2000, 1500, 45},
                      ReferenceCase{"grey8_grey", 6, 1, 100, 500, 400, 2000, 1500, 40},
                      // The line pairs below the optical resolution: every
                      // pixel the mean over its area.
                      ReferenceCase{"flatbed600_line_pairs_150", 1, 14, 150, 500, 4400, 7500, 1500, 45},
                      ReferenceCase{"tagged300_line_pairs_150", 2, 14, 150, 500, 4400, 7500, 1500, 45},
                      ReferenceCase{"mirrored10_line_pairs_200", 3, 14, 200, 500, 4400, 7500, 1500, 45},
                      ReferenceCase{"flatbed600_scaled_900", 1, 14, 900, 500, 400, 400, 300, 32},
                      ReferenceCase{"grey8_scaled_450", 6, 1, 450, 500, 400, 600, 400, 30},
                      ReferenceCase{"tagged300_scaled_500", 2, 14, 500, 500, 400, 500, 400, 30}),
    [](const ::testing::TestParamInfo<ReferenceCase> &p) { return std::string(p.param.name); });

// 16-bit samples hold the scanner's 14-bit level: a calibrated white lands on
// the white target times 64.
TEST(ReferenceImage16, FourteenBitColourMatchesTheReferenceRender) {
    ScanRequest r;
    r.bits = 16;
    r.left = 500;
    r.top = 400;
    r.width = 1500;
    r.height = 1000;
    const ScanResult scan = Scan(r);
    ASSERT_EQ(scan.startResult, 1u);
    ASSERT_EQ(scan.frames.size(), 1u);
    const Image &image = scan.frames[0];
    // Three channels of two bytes each, with no padding at the line end.
    ASSERT_EQ(image.lineBytes, image.width * 6);
    const std::vector<uint16_t> ref = Reference(r, image.width, image.lines, 3);
    double sum = 0;
    uint32_t top = 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            for (uint32_t c = 0; c < 3; ++c) {
                const uint32_t v = image.Sample(x, y, c);
                top = std::max(top, v);
                // Both sides are brought to the 8-bit scale: a sample of 7680 gives 120, and so
                // does a reference value of 32768 with white at 240.
                const double d = v / 64.0 - ref[(size_t{y} * image.width + x) * 3 + c] * 240.0 / 65536.0;
                sum += d * d;
            }
        }
    }
    // The sum is averaged over every channel sample; the peak is 255 because the differences are
    // in 8-bit levels.
    const double psnr = 10.0 * std::log10(255.0 * 255.0 / (sum / (double(image.width) * image.lines * 3)));
    std::printf("flatbed600 16-bit: PSNR %.1f dB, largest sample %u\n", psnr, top);
    // 45 dB corresponds to an RMS error of about 1.4 levels out of 255.
    EXPECT_GE(psnr, 45.0);
    // 16384 is 2^14, so samples shifted up to fill all 16 bits would fail here.
    EXPECT_LT(top, 16384u);
    // The brightest sample must exceed 13824, nine tenths of the white level 15360.
    EXPECT_GT(top, 240u * 64u * 9u / 10u);
}

} // namespace
} // namespace e2e
