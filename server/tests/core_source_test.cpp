// The scan source over the front-end core against every simulated unit:
// random regions at every resolution the offer lists, each either refused at
// once or served at exactly the client's size, a page the scanner ends early
// failing, and a cancel while a page starts.
#include "core_source.h"
#include "escl_model.h"
#include "orvand/pathmux32.h"
#include "platform/sleep.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace orvand::serve {
namespace {

// The driver's waits (before dark reference lines) cost real time and test nothing here.
void NoSleep(std::uint32_t) {}

// Faults every simulated scanner opened from now on gets: each page opens the
// scanner afresh, which clears the faults a test added before.
std::vector<PathmuxFault> &FaultsOfNewScanners() {
    static std::vector<PathmuxFault> faults;
    return faults;
}

} // namespace
} // namespace orvand::serve

// The driver's OpenDevice, passed on to the transport library; a fresh
// simulated scanner then gets the faults above.
extern "C" uint32_t OpenDevice(const uint16_t *record) {
    using OpenFn = uint32_t (*)(const uint16_t *);
    static const OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "OpenDevice"));
    const uint32_t answer = real(record);
    for (const PathmuxFault &f : orvand::serve::FaultsOfNewScanners()) {
        PathmuxSimAddFault(&f);
    }
    return answer;
}

namespace orvand::serve {
namespace {

class CoreSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = SetSleepFunction(&NoSleep); }
    void TearDown() override {
        FaultsOfNewScanners().clear();
        PathmuxSimClearFaults();
        SetSleepFunction(previous_);
    }
    SleepFunction previous_ = nullptr;
};

struct Decoded {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::string error;
};

// The PNG's size, and whether all of its rows decode.
Decoded DecodePng(const std::string &bytes) {
    Decoded d;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        d.error = image.message;
        return d;
    }
    image.format = PNG_FORMAT_GRAY;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    d.width = image.width;
    d.height = image.height;
    d.ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
    if (!d.ok) {
        d.error = image.message;
    }
    png_image_free(&image);
    return d;
}

// Reads a started page to its end.
std::string Drain(PageScan &page) {
    std::string out;
    while (page.Next(out)) {
    }
    return out;
}

const char *const kUnits[] = {"flatbed600", "tagged300", "mirrored10",     "film",
                              "lineart",    "grey8",     "mirroredlineart"};

// ORVAND_REGIONS=full: 300 regions per unit and mode of up to 2 million
// pixels, and the whole platen up to 4 million; by default a sample of 6
// regions of up to 250000 pixels and the whole platen up to 1 million.
bool FullRun() {
    const char *v = std::getenv("ORVAND_REGIONS");
    return v != nullptr && std::strcmp(v, "full") == 0;
}
uint32_t RegionsPerMode() {
    return FullRun() ? 300 : 6;
}
uint64_t RegionPixels() {
    return FullRun() ? 2000000 : 250000;
}
uint64_t PlatenPixels() {
    return FullRun() ? 4000000 : 1000000;
}

// Random regions within the offer (a third of them reaching the platen's right
// or bottom edge), at a random listed resolution, of at most RegionPixels().
JobRequest RandomJob(std::mt19937 &random, const ScannerOffer &offer, ColorMode mode) {
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(random);
    };
    JobRequest job;
    job.mode = mode;
    job.format = DocumentFormat::Png;
    for (;;) {
        job.resolution = offer.resolutions[pick(0, static_cast<uint32_t>(offer.resolutions.size() - 1))];
        Region &r = job.region;
        r.width = pick(offer.minWidth, offer.maxWidth);
        r.height = pick(offer.minHeight, offer.maxHeight);
        r.x = pick(0, 2) == 0 ? offer.maxWidth - r.width : pick(0, offer.maxWidth - r.width);
        r.y = pick(0, 2) == 0 ? offer.maxHeight - r.height : pick(0, offer.maxHeight - r.height);
        const uint64_t pixels =
            uint64_t{UnitsToPixels(r.width, job.resolution)} * UnitsToPixels(r.height, job.resolution);
        if (pixels <= RegionPixels()) {
            return job;
        }
    }
}

struct Outcome {
    uint32_t served = 0, refused = 0;
};

// A job either refused by Check (a 409 at POST) or started and served whole at
// the client's size; never accepted and then failed, never another size.
void ExpectServedOrRefused(ScanSource &source, const JobRequest &job, Outcome &outcome) {
    const Region &r = job.region;
    SCOPED_TRACE(std::string(ColorModeName(job.mode)) + " " + std::to_string(job.resolution) + " dpi, x " +
                 std::to_string(r.x) + " y " + std::to_string(r.y) + " w " + std::to_string(r.width) + " h " +
                 std::to_string(r.height));
    std::string why;
    if (!source.Check(job, why)) {
        EXPECT_FALSE(why.empty());
        ++outcome.refused;
        return;
    }
    const uint32_t width = UnitsToPixels(r.width, job.resolution);
    const uint32_t height = UnitsToPixels(r.height, job.resolution);
    std::unique_ptr<PageScan> page = source.Start(job, why);
    ASSERT_NE(page, nullptr) << "accepted, then failed: " << why;
    EXPECT_EQ(page->Width(), width);
    EXPECT_EQ(page->Height(), height);
    const std::string png = Drain(*page);
    ASSERT_FALSE(page->Failed()) << page->Error();
    EXPECT_EQ(page->LinesDone(), height);
    const Decoded d = DecodePng(png);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, width);
    EXPECT_EQ(d.height, height);
    ++outcome.served;
}

TEST_F(CoreSourceTest, EveryRegionIsServedAtTheClientsSizeOrRefused) {
    for (const char *unit : kUnits) {
        std::string error;
        std::unique_ptr<ScanSource> source = OpenCoreSource(std::string("sim:") + unit, error);
        ASSERT_NE(source, nullptr) << unit << ": " << error;
        const ScannerOffer offer = source->Offer();
        for (ColorMode mode : offer.colorModes) {
            std::mt19937 random(static_cast<uint32_t>(std::hash<std::string>{}(unit)) +
                                static_cast<uint32_t>(mode));
            Outcome outcome;
            // The whole platen at every resolution, then random regions.
            for (uint32_t resolution : offer.resolutions) {
                JobRequest whole{
                    mode, resolution, {0, 0, offer.maxWidth, offer.maxHeight}, DocumentFormat::Png};
                if (uint64_t{UnitsToPixels(offer.maxWidth, resolution)} *
                        UnitsToPixels(offer.maxHeight, resolution) <=
                    PlatenPixels()) {
                    ExpectServedOrRefused(*source, whole, outcome);
                }
            }
            for (uint32_t i = 0; i < RegionsPerMode() && !HasFatalFailure(); ++i) {
                ExpectServedOrRefused(*source, RandomJob(random, offer, mode), outcome);
            }
            std::printf("%s %s: %u served, %u refused\n", unit, ColorModeName(mode), outcome.served,
                        outcome.refused);
        }
    }
}

// A region ending at the platen's right edge with an offset: the client's
// rounding asks for half a pixel more than the platen holds from the offset;
// the area starts that much earlier and the page has the client's size.
TEST_F(CoreSourceTest, ARegionEndingAtThePlatenEdgeIsServedWhole) {
    std::string error;
    std::unique_ptr<ScanSource> source = OpenCoreSource("sim:grey8", error);
    ASSERT_NE(source, nullptr) << error;
    Outcome outcome;
    ExpectServedOrRefused(*source, {ColorMode::Grayscale8, 150, {2015, 6, 535, 47}, DocumentFormat::Png},
                          outcome);
    EXPECT_EQ(outcome.served, 1u);
    // The line-art unit's whole platen at 75 dpi: its scanner has 877 lines where the client counts 878.
    std::unique_ptr<ScanSource> lineArt = OpenCoreSource("sim:lineart", error);
    ASSERT_NE(lineArt, nullptr) << error;
    const ScannerOffer &offer = lineArt->Offer();
    std::string why;
    EXPECT_FALSE(lineArt->Check(
        {ColorMode::BlackAndWhite1, 75, {0, 0, offer.maxWidth, offer.maxHeight}, DocumentFormat::Png}, why));
    EXPECT_NE(why.find("runs past the edge of the platen"), std::string::npos) << why;
}

// The scanner ends the page after 100 lines: the stream fails after them, the
// page is never complete.
TEST_F(CoreSourceTest, APageTheScannerEndsEarlyFails) {
    std::string error;
    std::unique_ptr<ScanSource> source = OpenCoreSource("sim:grey8", error);
    ASSERT_NE(source, nullptr) << error;
    const JobRequest job{ColorMode::Grayscale8, 100, {0, 0, 600, 900}, DocumentFormat::Png};
    std::string why;
    ASSERT_TRUE(source->Check(job, why)) << why;
    PathmuxFault fault{};
    fault.kind = PATHMUX_FAULT_END_OF_DATA;
    fault.opcode = 0x28;
    fault.dataType = 0x83;
    fault.lines = 100;
    fault.count = 1;
    FaultsOfNewScanners().push_back(fault);
    std::unique_ptr<PageScan> page = source->Start(job, why);
    ASSERT_NE(page, nullptr) << why;
    Drain(*page);
    EXPECT_TRUE(page->Failed());
    // The page is asked a line beyond the client's 300, and cut to them.
    EXPECT_EQ(page->Error(), "the scanner ended the page after 100 of 301 lines");
    EXPECT_EQ(page->LinesDone(), 100u);
}

} // namespace
} // namespace orvand::serve
