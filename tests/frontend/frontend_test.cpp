// The front-end core through its interface, against the simulated scanner:
// the offer of every profile, every refusal, the SANE-style adjustments, a
// session per mode and source (byte for byte against the driver's own
// delivery), cancel at every stage and a failure mid-frame.
#include "e2e/e2e_support.h"
#include "frontend/offer.h"
#include "frontend/request.h"
#include "frontend/scanner.h"
#include "frontend/session.h"
#include "frontend/units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orvand::frontend {
namespace {

// Exercises the front end against simulated devices, from reading an offer to draining a session.
// The helpers form the common path: OfferOf opens a device and reads what one source offers,
// PlanOf turns a request into a checked plan, and RunSession starts that plan and collects its
// frames and lines. A session is given a plan but no Scanner, and the one inside OfferOf has
// already gone out of scope when the scan runs. NextFrame has to come before NextLines for each
// frame. Simulator faults are added without naming a device, so the tests that add them also clear
// them.
Offer OfferOf(const std::string &device, std::optional<Source> source = std::nullopt) {
    Scanner scanner;
    // An Error tests true when something failed, so EXPECT_FALSE means success here. The ASSERT
    // macros return without a value and cannot be used in a helper that returns an Offer.
    EXPECT_FALSE(scanner.Open(device)) << device;
    Offer offer;
    // Without an explicit source the attached one is read, so "sim:film" yields the film offer and
    // "sim" the flatbed one.
    EXPECT_FALSE(ReadOffer(scanner, source.value_or(scanner.Attached()), offer)) << device;
    return offer;
}

// Every line of every frame of a session, as handed out.
struct Delivered {
    // The two vectors run in step: data[i] holds the lines of frames[i] back to back, each
    // lineBytes long.
    std::vector<FrameGeometry> frames;
    std::vector<std::vector<uint8_t>> data;
};

// Drains a session completely. NextFrame returns false at the end of the scan and also after a
// failure, so callers check session.Failed() to tell the two apart.
Delivered RunSession(Session &session, const ScanPlan &plan, LineFormat format = LineFormat::Driver) {
    SessionOptions options;
    options.format = format;
    options.blockBytes = 64 * 1024;
    Delivered d;
    EXPECT_FALSE(session.Start(plan, options)) << session.error().message;
    FrameGeometry g;
    while (session.NextFrame(g)) {
        d.frames.push_back(g);
        d.data.emplace_back();
        LineSpan span;
        uint32_t expectedFirst = 0;
        while (session.NextLines(span)) {
            EXPECT_EQ(span.firstLine, expectedFirst);
            expectedFirst += span.lines;
            // The bytes are copied out before the next call, so the result does not depend on how
            // long a span stays valid.
            d.data.back().insert(d.data.back().end(), span.data,
                                 span.data + static_cast<size_t>(span.lines) * g.lineBytes);
        }
        // The frame must be complete, which is why the test that expects a failure mid-frame has a
        // reading loop of its own.
        EXPECT_EQ(expectedFirst, g.lines);
    }
    return d;
}

// The request is taken by value because CheckRequest may write fitted values back into it; the
// caller's copy stays as it was. The default, Fit::Refuse, turns a request that does not fit into
// a failed expectation.
ScanPlan PlanOf(const Offer &offer, ScanRequest request, Fit fit = Fit::Refuse) {
    ScanPlan plan;
    const Error e = CheckRequest(offer, request, fit, plan);
    EXPECT_FALSE(e) << e.message;
    return plan;
}

// --- The offer ------------------------------------------------------------------

TEST(FrontendOffer, EveryProfileOffersWhatItsCapabilitiesSay) {
    // Here min and max bound the window resolution, first is the lowest listed value not below
    // min, step is the gap between the first two listed values, and count covers the listed values
    // from min up. For the first row, even steps of 6 from 12 to 1200 would make 199 values; the
    // count of 149 shows that the gaps widen.
    const struct {
        const char *device;
        bool colour, sixteen;
        double bedWidthMm, bedLengthMm;
        uint32_t min, max, first, step, count, frames, maxSamples;
    } kCases[] = {
        {"sim:flatbed600", true, true, 215.9, 297.2, 10, 1200, 12, 6, 149, 0, 1},
        {"sim:tagged300", true, true, 215.9, 297.2, 10, 600, 12, 3, 147, 0, 1},
        {"sim:mirrored10", true, true, 215.9, 297.2, 10, 800, 12, 4, 148, 0, 1},
        {"sim:film", true, true, 30.2, 16.8, 24, 4800, 24, 24, 150, 40, 32},
        {"sim:lineart", false, true, 215.9, 297.2, 10, 1200, 12, 6, 149, 0, 1},
        {"sim:grey8", false, false, 215.9, 297.2, 10, 600, 12, 3, 147, 0, 1},
        {"sim:mirroredlineart", false, true, 215.9, 297.2, 10, 1200, 12, 6, 149, 0, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.device);
        const Offer o = OfferOf(c.device);
        EXPECT_EQ(o.Offers(Mode::Colour), c.colour);
        EXPECT_TRUE(o.Offers(Mode::Grey) && o.Offers(Mode::LineArt) && o.Offers(Mode::Halftone));
        EXPECT_EQ(o.OffersDepth(16), c.sixteen);
        EXPECT_EQ(o.ModeList(), c.colour ? "color, gray, lineart, halftone" : "gray, lineart, halftone");
        // The offer keeps the bed in thousandths of an inch while the table rounds to a tenth of a
        // millimetre, so half a tenth is allowed.
        EXPECT_NEAR(o.bedWidthMm(), c.bedWidthMm, 0.05);
        EXPECT_NEAR(o.bedLengthMm(), c.bedLengthMm, 0.05);
        EXPECT_EQ(o.resolutions.min, c.min);
        EXPECT_EQ(o.resolutions.max, c.max);
        EXPECT_EQ(o.resolutions.preferred, 300u);
        // The listed values below the lowest window resolution are kept in
        // the list; the simulator's lists are not evenly spaced (no step).
        const std::vector<uint32_t> &l = o.resolutions.listed;
        ASSERT_FALSE(l.empty());
        EXPECT_EQ(o.resolutions.step, 0u);
        // The binary search needs the list in ascending order. With a minimum of 10 and a list
        // starting 6, 12, it lands on 12.
        EXPECT_EQ(*std::lower_bound(l.begin(), l.end(), c.min), c.first);
        EXPECT_EQ(l[1] - l[0], c.step);
        EXPECT_EQ(l.back(), c.max);
        EXPECT_EQ(std::count_if(l.begin(), l.end(), [&](uint32_t r) { return r >= c.min; }),
                  static_cast<long>(c.count));
        EXPECT_EQ(o.framePositions, c.frames);
        EXPECT_EQ(o.maxSamples, c.maxSamples);
        EXPECT_EQ(o.BedWidthPixels(100), MilsToPixels(o.bedWidthMils, 100));
        ASSERT_EQ(o.patternNames.size(), 12u);
    }
    EXPECT_EQ(OfferOf("sim:flatbed600").patternNames[5], "5x5a");
    EXPECT_EQ(OfferOf("sim:mirrored10").significantBits, 10u);
}

// Whether the scanner makes bi-level lines itself, up to which resolution, and
// the base resolution and bed its counts follow, from its own page.
TEST(FrontendOffer, TheScannersOwnBilevelScansAreReadFromIt) {
    const struct {
        const char *device;
        bool thresholds, halftones;
        uint32_t upTo, base, bedWidth, bedLength;
    } kCases[] = {
        {"sim:flatbed600", true, false, 600, 600, 5100, 7020},
        {"sim:tagged300", false, false, 300, 300, 2550, 3510},
        {"sim:film", false, false, 2400, 2400, 2856, 1584},
        {"sim:lineart", true, true, 1200, 600, 5100, 7020},
        {"sim:grey8", false, false, 300, 300, 2550, 3510},
        {"sim:mirroredlineart", true, true, 1200, 600, 5100, 7020},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.device);
        const Offer::ScannerBilevel b = OfferOf(c.device).scannerBilevel;
        EXPECT_EQ(b.thresholds, c.thresholds);
        EXPECT_EQ(b.halftones, c.halftones);
        EXPECT_EQ(b.upTo, c.upTo);
        EXPECT_EQ(b.base, c.base);
        EXPECT_EQ(b.bedWidthPixels, c.bedWidth);
        EXPECT_EQ(b.bedLengthPixels, c.bedLength);
    }
}

// The size a bi-level scan is delivered at: the scanner's own count (device
// pixels truncated, within the bed, scaled down truncating) where it makes
// the lines, else the driver's rounding of the area.
TEST(FrontendOffer, BilevelScansTheScannerMakesAreDeliveredAtItsOwnCount) {
    Offer o;
    o.scannerBilevel = {true, false, 1200, 600, 5100, 7020};
    Offer halftoning = o;
    halftoning.scannerBilevel.thresholds = false;
    halftoning.scannerBilevel.halftones = true;
    Offer unread = o;
    unread.scannerBilevel.base = 0;
    const struct {
        const Offer *offer;
        Mode mode;
        uint32_t mils, resolution;
        bool across;
        uint32_t pixels;
    } kCases[] = {
        {&o, Mode::LineArt, 8500, 75, true, 637},   // the driver rounds 637.5 to 638
        {&o, Mode::LineArt, 11700, 75, false, 877}, // 877.5: 878
        {&o, Mode::LineArt, 3937, 150, true, 590},  // 2362 device pixels: 590.5
        {&o, Mode::LineArt, 1000, 300, true, 300},  // exact: both agree
        {&o, Mode::LineArt, 8500, 1200, true, 10200},
        {&o, Mode::LineArt, 8500, 1201, true, 10209}, // beyond its line art: the driver's
        {&o, Mode::Halftone, 8500, 75, true, 638},    // it does not halftone
        {&halftoning, Mode::Halftone, 8500, 75, true, 637},
        {&halftoning, Mode::LineArt, 8500, 75, true, 638},
        {&o, Mode::Grey, 8500, 75, true, 638},
        {&unread, Mode::LineArt, 8500, 75, true, 638},
        // An extent beyond the bed counts the bed's pixels only.
        {&o, Mode::LineArt, 8600, 75, true, 637},
        {&o, Mode::LineArt, 11800, 75, false, 877},
        {&o, Mode::LineArt, 11800, 75, true, 637},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::to_string(c.mils) + " mils at " + std::to_string(c.resolution));
        EXPECT_EQ(DeliveredPixels(*c.offer, c.mode, c.mils, c.resolution, c.across), c.pixels);
    }
}

TEST(FrontendOffer, AMissingUnitIsRefusedNamingTheSourcesThereAre) {
    Scanner scanner;
    ASSERT_FALSE(scanner.Open("sim"));
    EXPECT_EQ(scanner.Sources(), std::vector<Source>{Source::Flatbed});
    Offer offer;
    const Error e = ReadOffer(scanner, Source::Film, offer);
    EXPECT_EQ(e.kind, ErrorKind::Unsupported);
    EXPECT_EQ(e.message, "this scanner has no film unit; sources: flatbed");
    // ResultCode gives the signed driver code, which can be compared with the named constant
    // directly.
    EXPECT_EQ(ResultCode(e.result), ORVAND_RESULT_MEDIUM_NOT_PRESENT);
    EXPECT_EQ(ExitCodeFor(e), kExitUnsupported);
    // The kind decides before the driver result does: the same result on its own maps to
    // NoDocuments, as the last test shows, but an Unsupported error is reported as Invalid.
    EXPECT_EQ(StatusFor(e), Status::Invalid);
}

// A name is a profile with an optional seed, or a bare profile number. The seed has to fit 16
// bits, so 65535 is accepted and 65536 refused. The same Scanner can open a device after a refused
// name.
TEST(FrontendScanner, NamesAreOpenedOrRefused) {
    Scanner s;
    EXPECT_FALSE(s.Open("sim:film:65535"));
    EXPECT_EQ(s.Attached(), Source::Film);
    EXPECT_EQ(s.Open("sim:film:65536").message,
              "device sim:film:65536: the seed is a number from 0 to 65535");
    EXPECT_EQ(s.Open("nosuch").message, "unknown device nosuch");
    EXPECT_EQ(s.Open("nosuch").kind, ErrorKind::Usage);
    EXPECT_FALSE(s.Open("6"));
    EXPECT_EQ(s.Model(), "300 dpi grey flatbed");
}

// --- Refusals -------------------------------------------------------------------

TEST(FrontendRequest, EveryRefusalIsToldPlainly) {
    // The table below keeps pointers to these offers, so they have to live as long as it does.
    const Offer flatbed = OfferOf("sim"), grey = OfferOf("sim:grey8"), film = OfferOf("sim:film");
    const struct {
        const Offer *offer;
        ScanRequest request;
        ErrorKind kind;
        const char *message;
    } kCases[] = {
        {&grey,
         {.mode = Mode::Colour},
         ErrorKind::Unsupported,
         "this scanner scans in grey only; modes: gray, lineart, halftone"},
        {&grey,
         {.depth = 16},
         ErrorKind::Unsupported,
         "this scanner does not offer 16 bits per sample; depths: 1 or 8"},
        {&flatbed,
         {.mode = Mode::LineArt, .depth = 8},
         ErrorKind::Usage,
         "line art and halftone scans have a depth of 1, not 8"},
        {&flatbed,
         {.mode = Mode::Grey, .depth = 1},
         ErrorKind::Usage,
         "grey scans have 8 or 16 bits per sample; a depth of 1 is --mode lineart or halftone"},
        {&flatbed,
         {.resolution = 1201},
         ErrorKind::Unsupported,
         "--resolution 1201: this scanner scans at 10 to 1200 dpi"},
        {&flatbed,
         {.resolution = 9},
         ErrorKind::Unsupported,
         "--resolution 9: this scanner scans at 10 to 1200 dpi"},
        {&flatbed,
         {.left = 216.5},
         ErrorKind::Usage,
         "-l 216.5: expected 0 to 215.9 mm (the bed is 215.9 x 297.2 mm)"},
        {&flatbed,
         {.width = 0},
         ErrorKind::Usage,
         "-x 0.0: expected above 0 to 215.9 mm (the bed is 215.9 x 297.2 mm)"},
        {&flatbed,
         {.left = 100, .width = 150},
         ErrorKind::Usage,
         "the scan area reaches beyond the bed (the bed is 215.9 x 297.2 mm): -l plus -x may be at most "
         "215.9 mm, -t "
         "plus -y at most 297.2 mm"},
        {&flatbed,
         {.width = 0.01, .height = 0.01},
         ErrorKind::Usage,
         "the scan area is too small: at 300 dpi it needs at least 0.1 mm each way"},
        {&flatbed, {.frames = {1}}, ErrorKind::Unsupported, "--frames: the flatbed has no film frames"},
        {&film,
         {.frames = {41}},
         ErrorKind::Unsupported,
         "--frames: there is no frame 41; the film holder has frames 1 to 40"},
        {&film,
         {.frames = {0}},
         ErrorKind::Unsupported,
         "--frames: there is no frame 0; the film holder has frames 1 to 40"},
        {&flatbed,
         {.mode = Mode::Halftone, .halftonePattern = 12},
         ErrorKind::Usage,
         "--halftone-pattern: built-in patterns are 0 to 11"},
        {&flatbed,
         {.mode = Mode::Grey, .halftonePattern = 1},
         ErrorKind::Usage,
         "--halftone-pattern needs --mode halftone"},
        {&film, {.samples = 33}, ErrorKind::Unsupported, "--samples 33: this scanner samples 1 to 32 lines"},
        {&flatbed,
         {.samples = 2},
         ErrorKind::Driver,
         "this scanner does not multi-sample: --samples takes only 1"},
    };
    // Some rows pass one rule to reach a later one. A left edge of 100 mm and a width of 150 mm
    // each fit the bed, but their sum of 250 mm does not. A width of 0.01 mm is above zero, yet
    // covers about 0.12 of a pixel at 300 dpi.
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.message);
        // CheckRequest takes the request by mutable reference, and the table is const, so each row
        // is copied first.
        ScanRequest r = c.request;
        ScanPlan plan;
        const Error e = CheckRequest(*c.offer, r, Fit::Refuse, plan);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.message);
    }
    // The last frame position and a single-frame list are scanned.
    ScanRequest last{.frames = {40}};
    ScanPlan plan;
    EXPECT_FALSE(CheckRequest(film, last, Fit::Refuse, plan));
    // Frames are numbered from 1 in a request and from 0 in the driver's list, which ends with -1:
    // frame 40 becomes position 39.
    EXPECT_EQ(plan.frameList, (std::vector<int32_t>{39, -1}));
    // The settings block points into the plan's own vector, so the list has to stay in place while
    // the settings are used.
    EXPECT_EQ(+plan.settings.frameList, plan.frameList.data()); // a packed field, by value
}

// Adjusting keeps every resolution of the range as asked (the driver scans
// each exactly) and moves one outside it to the nearer end: never below the
// lowest a window takes.
TEST(FrontendRequest, AdjustClampsAndRoundsAndSaysSo) {
    const Offer flatbed = OfferOf("sim");
    const struct {
        uint32_t asked, used;
    } kResolutions[] = {{100, 100}, {75, 75}, {72, 72}, {99, 99}, {98, 98},     {5000, 1200},
                        {1, 10},    {9, 10},  {10, 10}, {11, 11}, {1200, 1200}, {1201, 1200}};
    for (const auto &c : kResolutions) {
        SCOPED_TRACE(c.asked);
        ScanRequest r{.resolution = c.asked};
        ScanPlan plan;
        ASSERT_FALSE(CheckRequest(flatbed, r, Fit::Adjust, plan));
        EXPECT_EQ(plan.Settings().resolution, c.used);
        EXPECT_EQ(r.resolution, c.used);
        EXPECT_EQ(plan.adjustments.size(), c.asked == c.used ? 0u : 1u);
    }
    // "The whole width": -x 1000 is clipped to the bed.
    ScanRequest wide{.resolution = 5000, .left = 10, .width = 1000};
    ScanPlan plan;
    ASSERT_FALSE(CheckRequest(flatbed, wide, Fit::Adjust, plan));
    EXPECT_EQ(plan.area.left + plan.area.width, flatbed.bedWidthMils);
    ASSERT_GE(plan.adjustments.size(), 2u);
    EXPECT_EQ(plan.adjustments.front().field, Adjustment::Field::Resolution);
    EXPECT_EQ(plan.adjustments.front().note, "--resolution 5000: using 1200 dpi");
    EXPECT_EQ(plan.adjustments.back().field, Adjustment::Field::Width);
    // An empty area is refused in both manners.
    for (Fit fit : {Fit::Refuse, Fit::Adjust}) {
        for (uint32_t dpi : {600u, 1200u}) {
            ScanRequest empty{.resolution = dpi};
            empty.SetCorners(10, 10, 10, 50);
            EXPECT_EQ(CheckRequest(flatbed, empty, fit, plan).kind, ErrorKind::Usage);
            empty.SetCorners(10, 10, 50, 10);
            EXPECT_EQ(CheckRequest(flatbed, empty, fit, plan).kind, ErrorKind::Usage);
        }
    }
    const struct {
        int64_t value, min, max, step, fitted;
    } kRanges[] = {{5, 0, 10, 0, 5},    {-3, 0, 10, 0, 0},    {11, 0, 10, 0, 10},       {7, 6, 1200, 6, 6},
                   {9, 6, 1200, 6, 12}, {10, 6, 1200, 6, 12}, {1201, 6, 1200, 6, 1200}, {13, 0, 14, 4, 12}};
    for (const auto &c : kRanges) {
        EXPECT_EQ(FitToRange(c.value, c.min, c.max, c.step), c.fitted) << c.value;
    }
}

TEST(FrontendRequest, TheSettingsBlockCarriesTheRequest) {
    const Offer flatbed = OfferOf("sim");
    ScanRequest r{
        .mode = Mode::Halftone, .resolution = 150, .left = 25.4, .top = 50.8, .width = 25.4, .height = 12.7};
    r.halftonePattern = 3;
    r.brightness = Triple{1, 2, 3};
    r.highlight = Triple{300, 200, 100};
    ScanPlan plan = PlanOf(flatbed, r);
    const ScanSettings &s = plan.Settings();
    // Halftone shares image mode 1 and a depth of 1 with line art; the binarisation value of 2
    // sets it apart.
    EXPECT_EQ(+s.imageMode, 1);
    EXPECT_EQ(+s.bitsPerSample, 1);
    EXPECT_EQ(+s.binarisation, 2);
    EXPECT_EQ(+s.patternIndex, 3);
    EXPECT_EQ(+s.resolution, 150);
    EXPECT_EQ(+s.areaLeft, 1000);
    EXPECT_EQ(+s.areaTop, 2000);
    // The right and bottom edges are inclusive. A left of 25.4 mm is 1000 thousandths of an inch
    // and the width another 1000, so the last column is 1999; likewise 2000 plus 500 ends at 2499.
    EXPECT_EQ(+s.areaRight, 1999);
    EXPECT_EQ(+s.areaBottom, 2499);
    EXPECT_EQ(+s.brightness[2], 3);
    EXPECT_EQ(+s.optionFlags, 4);
    ASSERT_EQ(+s.levelPoints, plan.levels.data());
    // The highlights fill the last three entries, and 300 is capped at 255 while 200 and 100 pass
    // unchanged.
    EXPECT_EQ(plan.levels, (std::vector<uint16_t>{0, 0, 0, 0, 0, 0, 255, 200, 100}));
    // One inch at 150 dpi is 150 pixels and half an inch 75 lines. At one bit a pixel, 150 bits
    // round up to 19 bytes a line.
    EXPECT_EQ(plan.expected.pixels, 150u);
    EXPECT_EQ(plan.expected.lines, 75u);
    EXPECT_EQ(plan.expected.lineBytes, 19u);
}

// A line-art threshold is a tone table (one entry per 8-bit grey level):
// below it 0, the level just below it 127, from it on 255; the fixed level
// alone sends none. Out of range or outside line art it is refused, or
// clamped and said (Fit::Adjust).
TEST(FrontendRequest, AThresholdIsAStepTable) {
    const Offer flatbed = OfferOf("sim");
    const struct {
        int32_t threshold;
        size_t zeros; // entries 0 before the 127 (none for a threshold of 0)
    } kSteps[] = {{1, 0}, {2, 1}, {60, 59}, {129, 128}, {200, 199}, {255, 254}};
    for (const auto &c : kSteps) {
        SCOPED_TRACE(c.threshold);
        ScanRequest r{.mode = Mode::LineArt};
        r.threshold = c.threshold;
        ScanPlan plan = PlanOf(flatbed, r);
        const ScanSettings &s = plan.Settings();
        std::vector<uint8_t> want(c.zeros, 0);
        want.push_back(127);
        want.resize(256, 255);
        EXPECT_EQ(plan.tone, want);
        ASSERT_EQ(s.toneTable, plan.tone.data());
        EXPECT_EQ(+s.toneTableSize, 0);
        EXPECT_EQ(+s.optionFlags, 8);
        EXPECT_EQ(+s.binarisation, 1);
    }
    {
        ScanRequest r{.mode = Mode::LineArt};
        r.threshold = 0;
        ScanPlan plan = PlanOf(flatbed, r);
        EXPECT_EQ(plan.tone, std::vector<uint8_t>(256, 255));
        EXPECT_EQ(+plan.Settings().optionFlags, 8);
    }
    // The fixed level, and no threshold, send no table: the scan of before.
    for (std::optional<int32_t> t : {std::optional<int32_t>{}, std::optional<int32_t>{128}}) {
        ScanRequest r{.mode = Mode::LineArt};
        r.threshold = t;
        ScanPlan plan = PlanOf(flatbed, r);
        EXPECT_TRUE(plan.tone.empty());
        EXPECT_EQ(plan.Settings().toneTable, nullptr);
        EXPECT_EQ(+plan.Settings().optionFlags, 0);
    }
    // With a curve the step follows the curve: entries 250..255 of a curve
    // that inverts are 5..0, below 128, so they scan black.
    {
        ScanRequest r{.mode = Mode::LineArt};
        r.threshold = 128;
        for (long i = 0; i < 256; ++i) {
            r.tone.entries.push_back(255 - i);
        }
        ScanPlan plan = PlanOf(flatbed, r);
        std::vector<uint8_t> want(128, 255);
        want.push_back(127);
        want.resize(256, 0);
        EXPECT_EQ(plan.tone, want);
        EXPECT_EQ(+plan.Settings().optionFlags, 8);
    }
    const struct {
        Mode mode;
        int32_t threshold;
        const char *message;
    } kRefused[] = {
        {Mode::LineArt, 256, "--threshold 256: expected 0 to 255 (grey levels below it scan black)"},
        {Mode::LineArt, -1, "--threshold -1: expected 0 to 255 (grey levels below it scan black)"},
        {Mode::Grey, 100, "--threshold needs --mode lineart"},
        {Mode::Halftone, 100, "--threshold needs --mode lineart"},
        {Mode::Colour, 100, "--threshold needs --mode lineart"},
    };
    for (const auto &c : kRefused) {
        ScanRequest r{.mode = c.mode};
        r.threshold = c.threshold;
        ScanPlan plan;
        const Error e = CheckRequest(flatbed, r, Fit::Refuse, plan);
        EXPECT_EQ(e.kind, ErrorKind::Usage) << c.message;
        EXPECT_EQ(e.message, c.message);
    }
    const struct {
        int32_t asked, used;
        const char *note;
    } kClamped[] = {{300, 255, "threshold 300: using 255"}, {-5, 0, "threshold -5: using 0"}};
    FieldNames names;
    names.threshold = "threshold";
    for (const auto &c : kClamped) {
        ScanRequest r{.mode = Mode::LineArt};
        r.threshold = c.asked;
        ScanPlan plan;
        ASSERT_FALSE(CheckRequest(flatbed, r, Fit::Adjust, plan, names));
        EXPECT_EQ(r.threshold, c.used);
        ASSERT_EQ(plan.adjustments.size(), 1u);
        EXPECT_EQ(plan.adjustments[0].field, Adjustment::Field::Threshold);
        EXPECT_EQ(plan.adjustments[0].note, c.note);
        EXPECT_EQ(
            plan.tone, c.used == 0 ? std::vector<uint8_t>(256, 255) : [] {
                std::vector<uint8_t> v(254, 0);
                v.push_back(127);
                v.push_back(255);
                return v;
            }());
    }
}

// --- Sessions -------------------------------------------------------------------

// A threshold scans as a threshold must: the line-art image of an area is the
// grey scan of that area (same resolution, a freshly opened scanner each, so
// the same sensor noise) with every level below the threshold black (a unit
// that binarises itself may deliver fewer pixels and lines). On units
// that binarise themselves (the line-art unit, as made and mirrored) and
// where the driver does (the units without a threshold of their own).
TEST(FrontendSession, AThresholdBinarisesTheGreyScanAtIt) {
    const struct {
        const char *device;
        uint32_t resolution;
        bool scannerBinarises;
    } kUnits[] = {{"sim:lineart", 300, true},
                  {"sim:lineart", 150, true},
                  {"sim:mirroredlineart", 300, true},
                  {"sim:tagged300", 150, false},
                  {"sim:grey8", 100, false}};
    auto scan = [](const char *device, ScanRequest r, FrameGeometry &g) {
        Scanner scanner;
        EXPECT_FALSE(scanner.Open(device));
        Offer offer;
        EXPECT_FALSE(ReadOffer(scanner, scanner.Attached(), offer));
        const ScanPlan plan = PlanOf(offer, r);
        Session session;
        Delivered d = RunSession(session, plan);
        EXPECT_FALSE(session.Failed()) << session.error().message;
        EXPECT_EQ(d.frames.size(), 1u);
        g = d.frames.empty() ? FrameGeometry{} : d.frames[0];
        return d.data.empty() ? std::vector<uint8_t>{} : d.data[0];
    };
    for (const auto &u : kUnits) {
        SCOPED_TRACE(std::string(u.device) + " " + std::to_string(u.resolution));
        // 1.6 in: whole bytes of pixels at each resolution, so every unit delivers the same width.
        ScanRequest area{.resolution = u.resolution, .left = 20, .top = 30, .width = 40.64, .height = 25};
        ScanRequest grey = area;
        grey.mode = Mode::Grey;
        grey.depth = 8;
        FrameGeometry gg;
        const std::vector<uint8_t> levels = scan(u.device, grey, gg);
        ASSERT_EQ(levels.size(), static_cast<size_t>(gg.pixels) * gg.lines);
        // The chart holds both sides of every threshold tried.
        const auto [darkest, lightest] = std::minmax_element(levels.begin(), levels.end());
        ASSERT_LT(*darkest, 40);
        ASSERT_GT(*lightest, 205);
        // Thresholds at levels the scan holds and just above them (a cut one
        // level off shows), the ends, and the fixed level.
        std::vector<uint8_t> present(levels.begin(), levels.end());
        std::sort(present.begin(), present.end());
        present.erase(std::unique(present.begin(), present.end()), present.end());
        std::vector<std::optional<int32_t>> thresholds = {std::nullopt, 128, 0, 255};
        for (size_t i : {size_t{0}, present.size() / 3, present.size() / 2, present.size() - 1}) {
            thresholds.push_back(present[i]);
            thresholds.push_back(present[i] + 1);
        }
        std::vector<uint8_t> plain;
        for (std::optional<int32_t> t : thresholds) {
            if (t > 255) {
                continue;
            }
            SCOPED_TRACE(t ? std::to_string(*t) : "unset");
            ScanRequest r = area;
            r.mode = Mode::LineArt;
            r.threshold = t;
            FrameGeometry g;
            const std::vector<uint8_t> got = scan(u.device, r, g);
            // A scanner that binarises itself may cut its lines to whole bytes.
            if (u.scannerBinarises) {
                ASSERT_LE(g.pixels, gg.pixels);
                ASSERT_GE(g.pixels, gg.pixels / 8 * 8);
                ASSERT_LE(g.lines, gg.lines);
                ASSERT_GE(g.lines + 2, gg.lines);
            } else {
                ASSERT_EQ(g.pixels, gg.pixels);
                ASSERT_EQ(g.lines, gg.lines);
            }
            ASSERT_EQ(g.lineBytes, (g.pixels + 7) / 8);
            const uint32_t cut = static_cast<uint32_t>(t.value_or(128));
            std::vector<uint8_t> want(static_cast<size_t>(g.lineBytes) * g.lines, 0);
            for (uint32_t y = 0; y < g.lines; ++y) {
                for (uint32_t x = 0; x < g.pixels; ++x) {
                    if (levels[static_cast<size_t>(y) * gg.pixels + x] < cut) {
                        want[static_cast<size_t>(y) * g.lineBytes + x / 8] |=
                            static_cast<uint8_t>(0x80u >> (x % 8));
                    }
                }
            }
            EXPECT_TRUE(got == want);
            if (!t) {
                plain = got;
            } else if (*t == 128) {
                EXPECT_TRUE(got == plain) << "the fixed level is the scan without a threshold";
            } else if (*t == 0 || *t == 255) {
                EXPECT_FALSE(got == plain);
            }
        }
    }
}

// A session hands out exactly what the driver delivers, per mode and source.
TEST(FrontendSession, EveryModeAndSourceMatchesTheDriversDelivery) {
    // Each row describes the same scan twice: as raw driver values for the direct scan and as a
    // mode for the front end. Film frames are given as the front end numbers them.
    const struct {
        int profile;
        uint16_t imageMode, bits, binarisation, source;
        Mode mode;
        std::vector<int32_t> frames;
    } kCases[] = {
        {PATHMUX_PROFILE_FLATBED600, 14, 8, 1, 0x80, Mode::Colour, {}},
        {PATHMUX_PROFILE_FLATBED600, 1, 16, 1, 0x80, Mode::Grey, {}},
        {PATHMUX_PROFILE_GREY8, 1, 8, 1, 0x80, Mode::Grey, {}},
        {PATHMUX_PROFILE_LINEART, 1, 1, 1, 0x80, Mode::LineArt, {}},
        {PATHMUX_PROFILE_TAGGED300, 1, 1, 2, 0x80, Mode::Halftone, {}},
        {PATHMUX_PROFILE_FILM, 14, 8, 1, 0x20, Mode::Colour, {2, 3}},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.profile);
        e2e::ScanRequest direct;
        direct.profile = c.profile;
        direct.imageMode = c.imageMode;
        direct.bits = c.bits;
        direct.binarisation = c.binarisation;
        direct.source = c.source;
        direct.resolution = 100;
        direct.width = c.source == 0x20 ? 400 : 1000;
        direct.height = c.source == 0x20 ? 300 : 500;
        std::vector<int32_t> positions;
        for (int32_t f : c.frames) {
            // The direct scan takes driver positions, so frames 2 and 3 become 1 and 2.
            positions.push_back(f - 1);
        }
        const e2e::ScanResult reference = e2e::Scan(direct, positions);
        ASSERT_EQ(reference.startResult, 1u);

        Scanner scanner;
        ASSERT_FALSE(scanner.Open(std::to_string(c.profile)));
        Offer offer;
        ASSERT_FALSE(ReadOffer(scanner, static_cast<Source>(c.source), offer));
        // The direct scan measures in thousandths of an inch and the request in millimetres: 1000
        // becomes 25.4 mm. Both have to describe the same area for the bytes to match.
        ScanRequest r{.mode = c.mode,
                      .depth = c.bits,
                      .resolution = 100,
                      .width = 25.4 * direct.width / 1000,
                      .height = 25.4 * direct.height / 1000,
                      .frames = c.frames};
        const ScanPlan plan = PlanOf(offer, r);
        Session session;
        const Delivered d = RunSession(session, plan);
        EXPECT_FALSE(session.Failed()) << session.error().message;
        EXPECT_FALSE(session.Active());
        ASSERT_EQ(d.frames.size(), reference.frames.size());
        for (size_t f = 0; f < d.frames.size(); ++f) {
            const e2e::Image &want = reference.frames[f];
            // For one-bit scans the driver's block gives the line width in bytes, while the
            // session reports pixels, so the widths are compared for the deeper modes and
            // lineBytes covers the rest.
            if (c.bits != 1) {
                EXPECT_EQ(d.frames[f].pixels, want.width);
            }
            EXPECT_EQ(d.frames[f].lines, want.lines);
            EXPECT_EQ(d.frames[f].lineBytes, want.lineBytes);
            // A scan without a frame list reports frame number 0.
            EXPECT_EQ(d.frames[f].frameNumber, c.frames.empty() ? 0 : c.frames[f]);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole images.
            EXPECT_TRUE(d.data[f] == want.data) << "frame " << f;
        }
        // The progress count runs over the whole session, so it has to equal the bytes of the
        // frames added together.
        EXPECT_EQ(session.progress().bytes, [&] {
            uint64_t n = 0;
            for (const auto &v : d.data) {
                n += v.size();
            }
            return n;
        }());
    }
}

// Covers the two things the Spread16 format does to a driver line: filling 16-bit samples to their
// full scale and trimming one-bit lines to the bytes their pixels need.
TEST(FrontendSession, SaneLinesAreSpreadAndCut) {
    const Offer offer = OfferOf("sim:mirrored10");
    ScanPlan plan =
        PlanOf(offer, {.mode = Mode::Grey, .depth = 16, .resolution = 50, .width = 10, .height = 5});
    // Samples on the 10-bit scale come out spread: each repeats its top bits.
    Session a;
    const Delivered spread = RunSession(a, plan, LineFormat::Spread16);
    ASSERT_EQ(spread.data.size(), 1u);
    uint32_t distinct = 0;
    for (size_t i = 0; i + 1 < spread.data[0].size(); i += 2) {
        uint16_t out = 0;
        std::memcpy(&out, &spread.data[0][i], 2);
        // The upper ten bits are the sample itself. Repeating its top bits below turns 0x3FF into
        // 0xFFFF, where a plain shift would stop at 0xFFC0.
        ASSERT_EQ(out, SpreadSample(out >> 6, 10)) << i;
        // Counts samples with something in the low six bits. An image of zeros would pass the
        // comparison above without showing that anything was spread.
        distinct += (out & 0x3F) != 0 ? 1 : 0;
    }
    EXPECT_GT(distinct, 0u);
    // Bi-level lines: the driver's may be longer than the pixels need.
    const Offer art = OfferOf("sim:lineart");
    ScanPlan lines = PlanOf(art, {.mode = Mode::LineArt, .resolution = 100, .width = 10, .height = 5});
    Session c;
    const Delivered cut = RunSession(c, lines, LineFormat::Spread16);
    // At 100 dpi, 10 mm is about 39 pixels, which need 5 bytes however long the driver's own line
    // is.
    EXPECT_EQ(cut.frames[0].lineBytes, (cut.frames[0].pixels + 7) / 8);
}

// Cancel at every stage leaves the driver ready: the next scan is whole and equal.
TEST(FrontendSession, CancelAtEveryStageEndsCleanly) {
    const Offer film = OfferOf("sim:film");
    ScanPlan plan = PlanOf(film, {.mode = Mode::Grey, .resolution = 200, .frames = {1, 2, 3}});
    Session clean;
    // An uninterrupted scan sets the frame count and sizes that each scan after a cancel has to
    // reach again.
    const Delivered whole = RunSession(clean, plan);
    ASSERT_EQ(whole.frames.size(), 3u);
    enum Stage { BeforeStart, BeforeFirstLine, MidFrame, BetweenFrames };
    for (Stage stage : {BeforeStart, BeforeFirstLine, MidFrame, BetweenFrames}) {
        SCOPED_TRACE(stage);
        Session session;
        SessionOptions options;
        // The block is small so that a frame takes several reads. Even the full film area, about
        // 238 by 132 pixels at 200 dpi, would fit one 64 KiB block and leave no middle to cancel
        // in.
        options.blockBytes = 4096;
        if (stage == BeforeStart) {
            // A cancel asked for before the scan is remembered, so Start itself returns Cancelled.
            session.Cancel();
            EXPECT_EQ(session.Start(plan, options).kind, ErrorKind::Cancelled);
        } else {
            ASSERT_FALSE(session.Start(plan, options));
            FrameGeometry g;
            if (stage == BeforeFirstLine) {
                session.Cancel();
                EXPECT_FALSE(session.NextFrame(g));
            } else {
                ASSERT_TRUE(session.NextFrame(g));
                LineSpan span;
                ASSERT_TRUE(session.NextLines(span));
                if (stage == BetweenFrames) {
                    while (session.NextLines(span)) {
                    }
                    // NextLines also returns false on failure, so this makes sure the loop stopped
                    // at the end of the frame, with two more frames still to come.
                    ASSERT_FALSE(session.Failed());
                    session.Cancel();
                    EXPECT_FALSE(session.NextFrame(g));
                } else {
                    session.Cancel();
                    EXPECT_FALSE(session.NextLines(span));
                }
            }
        }
        EXPECT_EQ(session.error().kind, ErrorKind::Cancelled);
        EXPECT_EQ(ExitCodeFor(session.error()), kExitCancelled);
        EXPECT_FALSE(session.Active());
        LineSpan span;
        EXPECT_FALSE(session.NextLines(span));
        // The request to cancel outlives the scan it ended. It has to be withdrawn before the
        // session is used again, since Start honours an earlier one.
        session.ClearCancel();
        const Delivered again = RunSession(session, plan);
        EXPECT_FALSE(session.Failed()) << session.error().message;
        ASSERT_EQ(again.frames.size(), whole.frames.size());
        for (size_t f = 0; f < again.frames.size(); ++f) {
            EXPECT_EQ(again.frames[f].frameNumber, whole.frames[f].frameNumber);
            EXPECT_EQ(again.data[f].size(), whole.data[f].size());
        }
    }
}

// The CDBs the simulated scanner got from command `from` on.
std::vector<std::vector<uint8_t>> CommandsSince(uint32_t from) {
    PathmuxSimStatus status{};
    EXPECT_EQ(PathmuxSimGetStatus(&status), 0);
    std::vector<std::vector<uint8_t>> out;
    for (uint32_t i = from; i < status.commands; ++i) {
        std::vector<uint8_t> cdb(10, 0);
        const int length = PathmuxSimGetCommand(i, cdb.data());
        EXPECT_GT(length, 0);
        cdb.resize(static_cast<size_t>(std::max(length, 0)));
        out.push_back(cdb);
    }
    return out;
}

uint32_t CommandCount() {
    PathmuxSimStatus status{};
    EXPECT_EQ(PathmuxSimGetStatus(&status), 0);
    return status.commands;
}

// A cancel or a failure ends the scan in the scanner too, at once: the
// scanner gets its cancelling READ (transfer length 0) before anything else,
// and the driver then holds no scan, so a read answers "no scan in progress"
// without a command.
TEST(FrontendSession, ACancelOrAFailureEndsTheScanInTheScanner) {
    const std::vector<uint8_t> kCancellingRead{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    enum Stage { MidFrame, BetweenFrames, FailedRead };
    const struct {
        const char *device;
        Stage stage;
    } kCases[] = {{"sim:grey8", MidFrame},
                  {"sim:film", MidFrame},
                  {"sim:film", BetweenFrames},
                  {"sim:film", FailedRead}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.device) + " stage " + std::to_string(c.stage));
        const Offer offer = OfferOf(c.device);
        const bool film = offer.framePositions != 0;
        ScanPlan plan =
            PlanOf(offer, film ? ScanRequest{.mode = Mode::Grey, .resolution = 200, .frames = {1, 2}}
                               : ScanRequest{.mode = Mode::Grey, .resolution = 100, .height = 25.4});
        Session session;
        SessionOptions options;
        options.blockBytes = 4096;
        ASSERT_FALSE(session.Start(plan, options));
        FrameGeometry g;
        ASSERT_TRUE(session.NextFrame(g));
        LineSpan span;
        ASSERT_TRUE(session.NextLines(span));
        if (c.stage == BetweenFrames) {
            while (session.NextLines(span)) {
            }
            ASSERT_FALSE(session.Failed());
        }
        if (c.stage == FailedRead) {
            PathmuxFault f{};
            f.kind = PATHMUX_FAULT_CHECK_CONDITION;
            f.opcode = 0x28;
            f.dataType = 0x00;
            f.asc = 0x4B; // data phase error
            f.count = 1;
            ASSERT_GE(PathmuxSimAddFault(&f), 0);
        }
        const uint32_t before = CommandCount();
        if (c.stage == FailedRead) {
            while (session.NextLines(span)) {
            }
            PathmuxSimClearFaults();
            EXPECT_EQ(session.error().kind, ErrorKind::Driver);
        } else {
            session.Cancel();
            EXPECT_FALSE(c.stage == BetweenFrames ? session.NextFrame(g) : session.NextLines(span));
            EXPECT_EQ(session.error().kind, ErrorKind::Cancelled);
        }
        EXPECT_FALSE(session.Active());
        std::vector<std::vector<uint8_t>> sent = CommandsSince(before);
        if (c.stage == FailedRead) {
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front()[0], 0x28) << "the failed read";
            sent.erase(sent.begin());
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.front(), (std::vector<uint8_t>{0x03, 0, 0, 0, 14, 0})) << "its sense";
            sent.erase(sent.begin());
        }
        EXPECT_EQ(sent, std::vector<std::vector<uint8_t>>{kCancellingRead});
        std::vector<uint8_t> buffer(static_cast<size_t>(g.lines) * g.lineBytes);
        GetImageBlock get{};
        get.buffer = buffer.data();
        get.linesRequested = 1;
        const uint32_t after = CommandCount();
        vScannerGetImage(&get);
        EXPECT_EQ(ResultCode(get.result), ORVAND_RESULT_NO_SCAN_IN_PROGRESS);
        EXPECT_EQ(CommandCount(), after) << "nothing sent for a scan the driver no longer holds";
    }
}

// A failure mid-frame is reported once, ends the scan, and the next one is whole.
TEST(FrontendSession, AFailureMidFrameIsReportedOnceAndEndsClean) {
    // A fresh scanner with a data phase error on its second image read.
    Scanner scanner;
    ASSERT_FALSE(scanner.Open("sim:grey8"));
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_CHECK_CONDITION;
    f.opcode = 0x28;
    // The data type narrows the fault to image data, because other reads share the opcode.
    f.dataType = 0x00; // image data
    f.asc = 0x4B;      // data phase error
    // One matching read passes and the next one fails, so the session has already handed out lines
    // when the error arrives.
    f.skip = 1;
    f.count = 1;
    ASSERT_GE(PathmuxSimAddFault(&f), 0);
    Offer grey;
    ASSERT_FALSE(ReadOffer(scanner, Source::Flatbed, grey));
    ScanPlan plan = PlanOf(grey, {.mode = Mode::Grey, .resolution = 100, .width = 25.4, .height = 25.4});
    Session session;
    SessionOptions options;
    // The frame has 100 lines of 100 bytes, so it needs at least seven blocks and the second read
    // falls well inside it.
    options.blockBytes = 16 * 100; // 16 lines a block
    ASSERT_FALSE(session.Start(plan, options));
    FrameGeometry g;
    ASSERT_TRUE(session.NextFrame(g));
    LineSpan span;
    uint32_t lines = 0;
    while (session.NextLines(span)) {
        lines += span.lines;
    }
    EXPECT_GT(lines, 0u);
    EXPECT_LT(lines, g.lines);
    EXPECT_EQ(session.error().kind, ErrorKind::Driver);
    EXPECT_EQ(session.error().message, "the scan failed while reading the image");
    // The error is copied before the calls below, which must return false and leave its result
    // unchanged.
    const Error first = session.error();
    EXPECT_FALSE(session.NextLines(span));
    EXPECT_FALSE(session.NextFrame(g));
    EXPECT_EQ(session.error().result, first.result);
    EXPECT_FALSE(session.Active());
    PathmuxSimClearFaults();
    // The same session is started again without ClearCancel, since a failure is not a cancel.
    const Delivered again = RunSession(session, plan);
    EXPECT_FALSE(session.Failed()) << session.error().message;
    ASSERT_EQ(again.data.size(), 1u);
    EXPECT_EQ(again.data[0].size(), static_cast<size_t>(g.lines) * g.lineBytes);
}

// A frame the scanner ends early: its lines are handed out as they came, then
// the scan fails naming the lines received; nothing is invented. Only a
// caller that asks for the announced size gets the rest as white lines.
TEST(FrontendSession, AFrameEndedEarlyFailsAfterItsLinesUnlessPaddingIsAsked) {
    for (const bool pad : {false, true}) {
        for (Mode mode : {Mode::Grey, Mode::LineArt}) {
            SCOPED_TRACE(std::string(pad ? "padded " : "") + (mode == Mode::Grey ? "grey" : "line art"));
            const Offer grey = OfferOf("sim:grey8");
            ScanPlan plan = PlanOf(
                grey, {.mode = mode, .resolution = 100, .left = 50, .top = 100, .width = 50, .height = 50});
            // The clean frame, then the same frame ended by the scanner after 30 lines.
            Session clean;
            const Delivered whole = RunSession(clean, plan);
            ASSERT_EQ(whole.data.size(), 1u);
            OfferOf("sim:grey8"); // opened afresh: the same noise as the clean scan
            PathmuxFault f{};
            f.kind = PATHMUX_FAULT_END_OF_DATA;
            f.opcode = 0x28;
            f.dataType = 0x83;
            f.lines = 30;
            ASSERT_GE(PathmuxSimAddFault(&f), 0);
            Session session;
            SessionOptions options;
            options.blockBytes = 64 * 1024;
            options.padShortFrames = pad;
            ASSERT_FALSE(session.Start(plan, options));
            FrameGeometry g;
            ASSERT_TRUE(session.NextFrame(g));
            std::vector<uint8_t> data;
            LineSpan span;
            while (session.NextLines(span)) {
                data.insert(data.end(), span.data, span.data + static_cast<size_t>(span.lines) * g.lineBytes);
            }
            PathmuxSimClearFaults();
            const size_t real = static_cast<size_t>(30) * g.lineBytes;
            ASSERT_GE(data.size(), real);
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(real),
                                   whole.data[0].begin()))
                << "the lines that came are the scanner's";
            if (pad) {
                EXPECT_FALSE(session.Failed()) << session.error().message;
                ASSERT_EQ(data.size(), static_cast<size_t>(g.lines) * g.lineBytes);
                const uint8_t white = mode == Mode::LineArt ? 0x00 : 0xFF;
                EXPECT_TRUE(std::all_of(data.begin() + static_cast<std::ptrdiff_t>(real), data.end(),
                                        [&](uint8_t b) { return b == white; }));
            } else {
                EXPECT_EQ(data.size(), real) << "no line beyond the scanner's";
                EXPECT_EQ(session.error().kind, ErrorKind::Driver);
                EXPECT_EQ(session.error().message,
                          "the scanner ended the page after 30 of " + std::to_string(g.lines) + " lines");
                EXPECT_EQ(session.error().result, 0x0000FECFu); // -305, end of data
                EXPECT_EQ(StatusFor(session.error()), Status::IoError);
                EXPECT_NE(ExitCodeFor(session.error()), kExitOk);
                EXPECT_FALSE(session.Active());
                EXPECT_FALSE(session.NextLines(span));
                EXPECT_FALSE(session.NextFrame(g));
            }
        }
    }
}

// Driver results arrive as 16-bit values, with 1 for success and negative codes in two's
// complement: -704 arrives as 0xFD40. An error's kind outranks its result, so NoFrame is a failure
// even though it carries result 1.
TEST(FrontendErrors, ResultsMapToExitCodesAndStatuses) {
    EXPECT_EQ(ExitCodeForResult(1), kExitOk);
    EXPECT_EQ(ExitCodeForResult(3), kExitTransportStatus);
    EXPECT_EQ(ExitCodeForResult(static_cast<uint16_t>(-30000)), kExitFailure);
    EXPECT_EQ(StatusForResult(static_cast<uint16_t>(ORVAND_RESULT_MEDIUM_NOT_PRESENT)), Status::NoDocuments);
    EXPECT_EQ(StatusForResult(static_cast<uint16_t>(ORVAND_RESULT_MEDIA_LOAD_EJECT_FAILED)), Status::Jammed);
    EXPECT_EQ(StatusForResult(3), Status::DeviceBusy);
    EXPECT_EQ(StatusFor(Error{ErrorKind::NoFrame, "x", 1}), Status::NoDocuments);
    EXPECT_EQ(ExitCodeFor(Error{ErrorKind::NoFrame, "x", 1}), kExitUnsupported);
    EXPECT_EQ(DriverText(static_cast<uint16_t>(ORVAND_RESULT_MEDIUM_NOT_PRESENT)),
              "medium not present, or no scan source selected, -704 MEDIUM_NOT_PRESENT");
}

// The connection's own failures: each its exit code, its status for SANE and
// the server, and words that say what to do, in both encodings of a result.
TEST(FrontendErrors, ConnectionFailuresHaveTheirStatusExitCodeAndWords) {
    struct Case {
        int16_t code;
        int exitCode;
        Status status;
        const char *said; // with the device /dev/sg3
        const char *unnamed;
    };
    const Case cases[] = {
        {ORVAND_RESULT_DEVICE_IN_USE, 50, Status::DeviceBusy, "/dev/sg3 is in use by another program",
         "the scanner is in use by another program"},
        {ORVAND_RESULT_ACCESS_DENIED, 51, Status::AccessDenied,
         "permission denied on /dev/sg3: the members of the group scanner",
         "permission denied on the scanner's device node"},
        {ORVAND_RESULT_NO_SUCH_DEVICE, 52, Status::IoError, "/dev/sg3 is no SCSI generic node",
         "the scanner's node is no SCSI generic node"},
        {ORVAND_RESULT_DEVICE_DISCONNECTED, 53, Status::IoError, "/dev/sg3 was disconnected",
         "the scanner was disconnected"},
        {ORVAND_RESULT_COMMAND_TIMEOUT, 54, Status::IoError,
         "/dev/sg3 did not answer within the command's time", "the scanner did not answer"},
        {ORVAND_RESULT_TRANSFER_TOO_LARGE, 55, Status::IoError, "the host adapter of /dev/sg3 moves less",
         "the host adapter of the scanner"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        for (const uint32_t result : {static_cast<uint32_t>(static_cast<uint16_t>(c.code)),
                                      static_cast<uint32_t>(static_cast<int32_t>(c.code))}) {
            EXPECT_EQ(ExitCodeForResult(result), c.exitCode);
            EXPECT_EQ(StatusForResult(result), c.status);
            EXPECT_EQ(ConnectionMessage(result, "/dev/sg3").rfind(c.said, 0), 0u)
                << ConnectionMessage(result, "/dev/sg3");
            EXPECT_EQ(ConnectionMessage(result, "").rfind(c.unnamed, 0), 0u) << ConnectionMessage(result, "");
            const Error e = Error::Driver("cannot open the scanner /dev/sg3", result, "/dev/sg3");
            EXPECT_EQ(e.message, ConnectionMessage(result, "/dev/sg3"));
            EXPECT_EQ(Error::Driver("the scan failed", result).message, ConnectionMessage(result, ""));
            EXPECT_EQ(StatusFor(e), c.status);
        }
    }
    const std::string denied =
        ConnectionMessage(static_cast<uint16_t>(ORVAND_RESULT_ACCESS_DENIED), "/dev/sg3");
    EXPECT_NE(denied.find("sudo adduser $USER scanner"), std::string::npos);
    EXPECT_NE(denied.find("/usr/lib/udev/rules.d/60-orvand.rules"), std::string::npos);
    // Any other result keeps the caller's words.
    EXPECT_EQ(ConnectionMessage(static_cast<uint16_t>(ORVAND_RESULT_TRANSPORT_FAILURE), "/dev/sg3"), "");
    EXPECT_EQ(ConnectionMessage(1, "/dev/sg3"), "");
    EXPECT_EQ(Error::Driver("the scan failed", 0xFC14u).message, "the scan failed");
    EXPECT_EQ(StatusForResult(0xFC14u), Status::IoError);
}

} // namespace
} // namespace orvand::frontend
