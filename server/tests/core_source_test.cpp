// The scan source over the front-end core, against the simulated grey
// flatbed: every page is exactly the size the client computes for its job
// (round(units * resolution / 300)), whatever the driver's rounding gives,
// and its PNG holds exactly those rows.
#include "core_source.h"
#include "writers/deflate_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace orvand::serve {
namespace {

uint32_t Big32(const std::string &s, size_t at) {
    return uint32_t{static_cast<uint8_t>(s[at])} << 24 | uint32_t{static_cast<uint8_t>(s[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(s[at + 2])} << 8 | static_cast<uint8_t>(s[at + 3]);
}

TEST(CoreSource, EveryPageIsTheSizeTheClientComputes) {
    std::string error;
    const auto source = OpenCoreSource("sim:grey8", error);
    ASSERT_NE(source, nullptr) << error;
    int pages = 0;
    for (const uint32_t resolution : source->Offer().resolutions) {
        for (uint32_t at = 0; at < 36; ++at) {
            const uint32_t units = 30 + at % 12, top = at / 12 * 7 + 1;
            SCOPED_TRACE(std::to_string(units) + " units from " + std::to_string(top) + " at " +
                         std::to_string(resolution) + " dpi");
            JobRequest job;
            job.mode = ColorMode::Grayscale8;
            job.resolution = resolution;
            job.region = {top, top, units + 3, units};
            job.format = DocumentFormat::Png;
            ASSERT_TRUE(source->Check(job, error)) << error;
            const auto page = source->Start(job, error);
            ASSERT_NE(page, nullptr) << error;
            std::string png;
            while (page->Next(png)) {
            }
            ASSERT_FALSE(page->Failed()) << page->Error();
            const uint32_t width = UnitsToPixels(units + 3, resolution),
                           height = UnitsToPixels(units, resolution);
            EXPECT_EQ(page->Width(), width);
            EXPECT_EQ(page->Height(), height);
            EXPECT_EQ(page->LinesDone(), height);
            ASSERT_GT(png.size(), 24u);
            EXPECT_EQ(Big32(png, 16), width);
            EXPECT_EQ(Big32(png, 20), height);
            EXPECT_EQ(deflate_check::Fault(png), "") << "the image data holds the header's rows";
            ++pages;
        }
    }
    EXPECT_GT(pages, 40);
}

} // namespace
} // namespace orvand::serve
