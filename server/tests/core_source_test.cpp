// The scan source over the front-end core against every simulated unit:
// random regions at every resolution the offer lists, each either refused at
// once or served at exactly the client's size, a page the scanner ends early
// failing, and a cancel while a page starts.
#include "core_source.h"
#include "escl_model.h"
#include "escl_service.h"
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "writers/deflate_check.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <functional>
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

// A step run before command number `at` (counted from 0 by `seen`) reaches
// the transport: a client's request arriving while the driver works.
struct CommandHook {
    uint32_t seen = 0;
    uint32_t at = UINT32_MAX;
    std::function<void()> step;
    bool ran = false;
};
CommandHook &Hook() {
    static CommandHook hook;
    return hook;
}

} // namespace
} // namespace orvand::serve

// The driver's two calls into the transport library, passed on to it: a fresh
// simulated scanner gets the faults above, and the hook runs before its command.
extern "C" uint32_t OpenDevice(const uint16_t *record) {
    using OpenFn = uint32_t (*)(const uint16_t *);
    static const OpenFn real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "OpenDevice"));
    const uint32_t answer = real(record);
    for (const PathmuxFault &f : orvand::serve::FaultsOfNewScanners()) {
        PathmuxSimAddFault(&f);
    }
    return answer;
}

extern "C" uint32_t ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                   const DataBuffer *dataOut) {
    using ExecuteFn = uint32_t (*)(const CommandHeader *, const DataBuffer *, const DataBuffer *);
    static const ExecuteFn real = reinterpret_cast<ExecuteFn>(dlsym(RTLD_NEXT, "ExecuteCommand"));
    orvand::serve::CommandHook &hook = orvand::serve::Hook();
    if (hook.seen++ == hook.at && hook.step) {
        hook.ran = true;
        hook.step();
    }
    return real(header, dataIn, dataOut);
}

namespace orvand::serve {
namespace {

class CoreSourceTest : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = SetSleepFunction(&NoSleep); }
    void TearDown() override {
        Hook() = CommandHook{};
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
// regions of up to 250000 pixels and the whole platen up to 1 million (under
// the sanitizers 2 regions, the whole platen up to 250000).
bool FullRun() {
    const char *v = std::getenv("ORVAND_REGIONS");
    return v != nullptr && std::strcmp(v, "full") == 0;
}
// Under the sanitizers a scan costs several times as much: a smaller sample.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint32_t kSampleRegions = 2;
constexpr uint64_t kSamplePlatenPixels = 250000;
#else
constexpr uint32_t kSampleRegions = 6;
constexpr uint64_t kSamplePlatenPixels = 1000000;
#endif
uint32_t RegionsPerMode() {
    return FullRun() ? 300 : kSampleRegions;
}
uint64_t RegionPixels() {
    return FullRun() ? 2000000 : 250000;
}
uint64_t PlatenPixels() {
    return FullRun() ? 4000000 : kSamplePlatenPixels;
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
            // Grey and colour pages are scaled to the driver's size: every region fits.
            if (mode != ColorMode::BlackAndWhite1) {
                EXPECT_EQ(outcome.refused, 0u) << unit << " " << ColorModeName(mode);
            }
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
    // At 100 dpi its 7020 device lines make exactly the client's 1170.
    Outcome whole;
    ExpectServedOrRefused(
        *lineArt,
        {ColorMode::BlackAndWhite1, 100, {0, 0, offer.maxWidth, offer.maxHeight}, DocumentFormat::Png},
        whole);
    EXPECT_EQ(whole.served, 1u);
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
    // The area is exactly the client's 300 lines: no line beyond them is asked for.
    EXPECT_EQ(page->Error(), "the scanner ended the page after 100 of 300 lines");
    EXPECT_EQ(page->LinesDone(), 100u);
}

// A DELETE at several points of a job through the service and the core: while
// the scanner opens, while it calibrates, at the start command, and after the
// first bytes. Before the first byte the start is interrupted, NextDocument
// ends without an image and the job is Canceled; after it the stream ends with
// an error and the job is Canceled; never Completed. The next job is whole.
TEST_F(CoreSourceTest, DeleteAtEveryPointOfAJobCancelsIt) {
    std::string error;
    std::unique_ptr<ScanSource> source = OpenCoreSource("sim:flatbed600", error);
    ASSERT_NE(source, nullptr) << error;
    std::vector<std::string> log;
    Service service(*source, {}, Service::Clock::now, [&](const std::string &line) { log.push_back(line); });
    const std::string settings =
        "<scan:ScanSettings xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\" "
        "xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"><pwg:ScanRegions><pwg:ScanRegion>"
        "<pwg:XOffset>30</pwg:XOffset><pwg:YOffset>60</pwg:YOffset><pwg:Width>300</pwg:Width>"
        "<pwg:Height>200</pwg:Height></pwg:ScanRegion></pwg:ScanRegions>"
        "<scan:XResolution>100</scan:XResolution><scan:ColorMode>Grayscale8</scan:ColorMode>"
        "<scan:DocumentFormatExt>image/png</scan:DocumentFormatExt></scan:ScanSettings>";
    auto call = [&](const std::string &method, const std::string &path, const std::string &body = {}) {
        Request request;
        request.method = method;
        request.path = path;
        request.host = "127.0.0.1:8090";
        request.body = body;
        request.contentType = "text/xml";
        return service.Handle(request);
    };
    auto newJob = [&] {
        const Reply r = call("POST", "/eSCL/ScanJobs", settings);
        EXPECT_EQ(r.status, 201) << r.body;
        const std::string location = r.Header("Location");
        return location.substr(location.find("/eSCL/"));
    };
    // The state the scanner's status gives the job.
    auto state = [&](const std::string &job) {
        const std::string body = call("GET", "/eSCL/ScannerStatus").body;
        const size_t uri = body.find("<pwg:JobUri>" + job + "</pwg:JobUri>");
        const size_t at = uri == std::string::npos ? uri : body.find("<pwg:JobState>", uri);
        return at == std::string::npos ? std::string()
                                       : body.substr(at + 14, body.find('<', at + 14) - at - 14);
    };
    // Commands of a job before its first byte: open (3), calibration, the scan's set-up and start.
    for (const uint32_t at : {0u, 1u, 8u, 20u}) {
        SCOPED_TRACE("DELETE before command " + std::to_string(at) + " of the job");
        const std::string job = newJob();
        int status = 0;
        Hook() = CommandHook{};
        Hook().at = at;
        Hook().step = [&] { status = call("DELETE", job).status; };
        const Reply r = call("GET", job + "/NextDocument");
        ASSERT_TRUE(Hook().ran) << "the job sent fewer commands";
        Hook() = CommandHook{};
        EXPECT_EQ(status, 200);
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.stream, nullptr);
        EXPECT_EQ(state(job), "Canceled");
        EXPECT_EQ(log.back(), "job " + job.substr(job.rfind('/') + 1) + ": cancelled while starting");
    }
    {
        SCOPED_TRACE("DELETE after the first bytes");
        const std::string job = newJob();
        const Reply r = call("GET", job + "/NextDocument");
        ASSERT_NE(r.stream, nullptr) << r.body;
        std::string bytes;
        ASSERT_EQ(r.stream->Pull(bytes), DocumentStream::Step::More);
        EXPECT_EQ(call("DELETE", job).status, 200);
        DocumentStream::Step step = DocumentStream::Step::More;
        while (step == DocumentStream::Step::More) {
            step = r.stream->Pull(bytes);
        }
        EXPECT_EQ(step, DocumentStream::Step::Error);
        EXPECT_EQ(state(job), "Canceled");
    }
    const std::string last = newJob();
    const Reply whole = call("GET", last + "/NextDocument");
    ASSERT_NE(whole.stream, nullptr) << whole.body;
    std::string png;
    DocumentStream::Step step = DocumentStream::Step::More;
    while (step == DocumentStream::Step::More) {
        step = whole.stream->Pull(png);
    }
    EXPECT_EQ(step, DocumentStream::Step::End);
    EXPECT_EQ(state(last), "Completed");
    const Decoded d = DecodePng(png);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 100u);
    EXPECT_EQ(d.height, 67u);
}

// Every page is exactly the size the client computes for its job
// (round(units * resolution / 300)), and its PNG holds exactly those rows.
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
