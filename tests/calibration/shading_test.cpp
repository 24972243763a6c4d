// Reference statistics: the three means, the gain and dark level routines of every
// depth and line format, segment collection and the routine choice, each compared
// with the plain formulas of shading_reference.h.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "calibration/shading.h"
#include "calibration/shading_reference.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// --- Means -------------------------------------------------------------------

Column Repeat(std::initializer_list<std::pair<std::uint16_t, int>> runs) {
    // Runs are appended in the order given, so the column is sorted only if the list is.
    Column c;
    for (auto [value, times] : runs)
        c.insert(c.end(), static_cast<std::size_t>(times), value);
    return c;
}

struct MeanCase {
    const char *name;
    Column column;
    std::uint16_t expected;
};

TEST(MedianWindowMean, KnownColumns) {
    Column even(66, 100);
    std::fill(even.begin() + 33, even.end(), 103); // middle samples 100 and 103: m = 101, window (95, 106)
    // The expected values follow from the window. In the two-sided case the median 500 gives (475,
    // 525), leaving sixty samples of 500. For 65000 the bounds are 61750 and 68250, the upper one
    // beyond 16 bits. The odd column has median 200 and averages 199, 200 and 201.
    const MeanCase cases[] = {
        {"all equal 1000", Column(66, 1000), 1000},
        {"all equal 10 falls back", Column(66, 10), 10},
        {"even median 101", even, static_cast<std::uint16_t>((33 * 100 + 33 * 103) / 66)},
        {"one far outlier", Repeat({{2000, 65}, {4000, 1}}), 2000},
        {"outliers both sides", Repeat({{1, 2}, {500, 60}, {9000, 4}}), 500},
        // The upper bound keeps its full width near the top of the 16-bit range: two low
        // outliers stay outside the window instead of entering a trimmed mean.
        {"high median keeps window", Repeat({{60000, 2}, {65000, 64}}), 65000},
        {"odd count", Column{7, 200, 201, 199, 5000}, 200},
    };
    for (const auto &c : cases) {
        // The routine gets a mutable pointer, so it works on a copy and the reference below still
        // sees the original column.
        Column work = c.column;
        EXPECT_EQ(MedianWindowMean(work.data(), static_cast<std::uint32_t>(work.size()), 6), c.expected)
            << c.name;
        // The reference is held to the same literal values, so an error shared by both
        // implementations cannot hide here as it could in the comparison tests.
        EXPECT_EQ(RefMedianWindowMean(c.column), c.expected) << c.name;
    }
}

TEST(MedianWindowMean, ExhaustiveSmallColumnsMatchReference) {
    // Every column of four samples over values chosen around the window edges.
    const std::uint16_t values[16] = {0,   1,   19,  20,  21,  94,   95,    96,
                                      100, 101, 104, 105, 106, 1000, 65534, 65535};
    // Each of the four hexadecimal digits of `code` picks one of the 16 values, so 65536 codes
    // cover every ordered column. Small columns also pin down the fallback divisor: four ones have
    // the window (0, 1), and the result must be 2 / 2 = 1, whereas dividing by 2^2 would give 0.
    for (std::uint32_t code = 0; code < 65536; ++code) {
        Column col(4);
        for (int i = 0; i < 4; ++i)
            col[static_cast<std::size_t>(i)] = values[(code >> (4 * i)) & 15];
        Column work = col;
        ASSERT_EQ(MedianWindowMean(work.data(), 4, 2), RefMedianWindowMean(col))
            << Hex(reinterpret_cast<const std::uint8_t *>(col.data()), 8);
    }
}

TEST(Means, RandomColumnsMatchReference) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 3000; ++round) {
        // Rounds alternate between the full 16-bit range and the 14-bit range. The 66 lines suit
        // the trimmed mean at shift 6, which drops two samples and divides by 64.
        const RawLines raw = RandomLines(rng, 66, 1, 1, round % 2 ? 16383 : 65535);
        const Column col = raw.ColumnOf(0, 0);
        Column work = col;
        ASSERT_EQ(MedianWindowMean(work.data(), 66, 6), RefMedianWindowMean(col));
        // The copy is renewed before the next routine, since the previous call may have reordered
        // it.
        work = col;
        ASSERT_EQ(TrimmedMean(work.data(), 66, 6), RefTrimmedMean(col, 6));
        // The plain mean drops nothing, so it gets just the first 64 samples to match the divisor
        // of shift 6.
        Column dark(col.begin(), col.begin() + 64);
        work = dark;
        ASSERT_EQ(PlainMean(work.data(), 64, 6), RefPlainMean(dark, 6));
    }
}

class LaneMeans : public DriverTest {};

TEST_F(LaneMeans, EqualTheColumnFormsLaneByLane) {
    // Every count from 1 to 128 (the network is rebuilt whenever the count changes), with
    // columns of every kind side by side: noisy levels, outliers, ties, the 16-bit extremes.
    std::mt19937 rng(1616);
    std::uniform_int_distribution<int> pick(0, 4);
    std::uniform_int_distribution<std::uint32_t> any(0, 65535);
    for (std::uint32_t count = 1; count <= kMaxReferenceLines; ++count) {
        for (int round = 0; round < 6; ++round) {
            LaneRow rows[kMaxReferenceLines];
            // The kind is drawn per lane, so unlike columns lie next to each other and a value
            // leaking from one lane into another shows up as a mismatch. Kinds 0 and 4 are
            // constant, 1 is pure noise, 2 is a narrow band above half the level, and 3 replaces
            // every seventh line with a random value.
            for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
                const int kind = pick(rng);
                const std::uint32_t level = kind == 4 ? 65535 : any(rng);
                for (std::uint32_t k = 0; k < count; ++k) {
                    std::uint32_t v = level;
                    if (kind == 1)
                        v = any(rng);
                    else if (kind == 2)
                        v = std::min<std::uint32_t>(65535, level / 2 + any(rng) % (level / 8 + 1));
                    else if (kind == 3)
                        v = k % 7 == 0 ? any(rng) : level;
                    // Rows are indexed by line first and lane second, so one column runs down the
                    // rows at a fixed `l`.
                    rows[k][l] = static_cast<std::uint16_t>(v);
                }
            }
            std::uint16_t median[kMeanLanes], trimmed[kMeanLanes], plain[kMeanLanes];
            // All three calls read the same rows one after another, so a lane routine that changed
            // its input would upset the later results and the columns gathered below. The shift
            // stays 6 for every count, so the trimmed and plain results are often not real
            // averages; what counts is that they equal the column forms.
            MedianWindowMeanLanes(rows, count, 6, median);
            TrimmedMeanLanes(rows, count, 6, trimmed);
            PlainMeanLanes(rows, count, 6, plain);
            for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
                Column col(count);
                for (std::uint32_t k = 0; k < count; ++k)
                    col[k] = rows[k][l];
                Column work = col;
                ASSERT_EQ(median[l], MedianWindowMean(work.data(), count, 6))
                    << "count " << count << " lane " << l;
                // The reference fallback divides by count - 2 and so has no usable result for one
                // or two samples. Those counts are checked only against the driver's own column
                // form.
                if (count >= 3) {
                    ASSERT_EQ(median[l], RefMedianWindowMean(col)) << "count " << count << " lane " << l;
                }
                work = col;
                ASSERT_EQ(trimmed[l], TrimmedMean(work.data(), count, 6)) << "count " << count;
                work = col;
                ASSERT_EQ(plain[l], PlainMean(work.data(), count, 6)) << "count " << count;
            }
        }
    }
}

TEST(Means, PlainAndTrimmedKnownColumns) {
    // Trimming removes the 1 and the 60000, leaving 64 * 300 / 64 = 300.
    Column col = Repeat({{1, 1}, {300, 64}, {60000, 1}});
    EXPECT_EQ(TrimmedMean(col.data(), 66, 6), 300); // the 64 middle samples
    Column dark(64, 300);
    EXPECT_EQ(PlainMean(dark.data(), 64, 6), 300);
    Column top(64, 65535);
    EXPECT_EQ(PlainMean(top.data(), 64, 6), 65535); // the sum needs more than 16 bits
}

// --- Calibration state for the routines ----------------------------------------

struct RoutineSetup {
    // The entry count stands for the depth: 16384 is 14 bits, 4096 is 12 and 1024 is 10. Format 3
    // selects the tagged line routines, but only at 12 and 10 bits. The three targets differ, so
    // mixing up channels changes the expected table.
    std::uint32_t entries = 16384;
    bool colour = true;
    std::uint32_t format = 1;
    bool trimmed = false;
    std::uint16_t targets[3] = {230, 240, 250};
    std::uint16_t percent[3] = {100, 100, 100};
};

// Fills in the calibration state first and selects last, because the selection is derived from
// these fields. It also resets the line counts, so a test that needs others must set them after
// this call. A failed assertion here ends only this helper; the calling test goes on.
void Install(const RoutineSetup &s) {
    gDriver.setup.values.deviceToneEntries = s.entries;
    CalibrationState &cal = gDriver.calibration;
    cal.parameters.whiteLineCount = 66;
    cal.parameters.whiteShift = 6;
    cal.parameters.darkLineCount = 64;
    cal.parameters.darkShift = 6;
    cal.parameters.colourLineFormat = s.format;
    std::copy(s.targets, s.targets + 3, cal.parameters.channelTarget);
    cal.sequence.colourCalibration = s.colour;
    cal.sequence.trimmedWhite = s.trimmed;
    std::copy(s.percent, s.percent + 3, cal.sequence.balancePercent);
    ASSERT_TRUE(SelectShadingRoutines());
}

// A reference buffer: line 0 zero, then the raw lines.
struct Buffer {
    std::vector<std::uint8_t> bytes;
    std::uint32_t lineBytes;
    Buffer(const std::vector<std::uint8_t> &rawBytes, std::uint32_t lb) : lineBytes(lb) {
        bytes.assign(lb, 0);
        bytes.insert(bytes.end(), rawBytes.begin(), rawBytes.end());
    }
    // Returns a copy of the first `length` bytes, which must not exceed the size of the whole
    // buffer.
    std::vector<std::uint8_t> Line0(std::size_t length) const {
        return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length)};
    }
};

// Call this after Install, because the segment size depends on the colour flag set there. In
// colour a segment is a third of the line, rounded down; with one channel it is the whole line.
void UseGeometry(std::uint32_t pixels, std::uint32_t lineBytes) {
    ReferenceLines &r = gDriver.calibration.reference;
    r.refPixels = pixels;
    r.refLineBytes = lineBytes;
    r.segmentBytes = gDriver.calibration.sequence.colourCalibration ? lineBytes / 3 : lineBytes;
}

// The table goes to the start of the buffer, and the raw lines begin one line length further on.
void UseWhite(Buffer &b) {
    gDriver.calibration.reference.whiteBuffer = b.bytes.data();
    gDriver.calibration.reference.whiteLines = b.bytes.data() + b.lineBytes;
}
// White and dark have separate pointers, so a test may aim both at one buffer as long as it runs
// the routines one after the other.
void UseDark(Buffer &b) {
    gDriver.calibration.reference.darkBuffer = b.bytes.data();
    gDriver.calibration.reference.darkLines = b.bytes.data() + b.lineBytes;
}

class ShadingRoutines : public DriverTest {};

// --- Gains over every 16-bit mean ------------------------------------------------

TEST_F(ShadingRoutines, GainsOfEveryMeanMatchReference) {
    // One channel, 65536 pixels, pixel j's column holding j four times: the white mean of
    // pixel j is j, so line 0 lists the gain of every possible mean.
    constexpr std::uint32_t kPixels = 65536;
    constexpr std::uint32_t kLineBytes = kPixels * 2;
    std::vector<std::uint8_t> raw(4 * std::size_t{kLineBytes});
    // Four equal samples give a mean of exactly j on both paths. From 20 upwards the window holds
    // all four; below that the fallback gives (4j - 2j) / 2 = j.
    for (std::uint32_t k = 0; k < 4; ++k)
        for (std::uint32_t j = 0; j < kPixels; ++j)
            PutLe16(&raw[k * std::size_t{kLineBytes} + 2 * j], static_cast<std::uint16_t>(j));
    Buffer buffer(raw, kLineBytes);

    struct DepthCase {
        int depth;
        std::uint32_t entries;
    };
    const DepthCase depths[] = {{14, 16384}, {12, 4096}, {10, 1024}};
    // The targets sit around the limits. At 14 bits, 127 gives 8T = 65024, which a mean can reach,
    // 128 gives 65536, which none can, and 1024 wraps to T = 0. Percentages 0 and 100 leave the
    // gain alone, while those above 100 scale and clamp it.
    const std::uint16_t targets[] = {0, 1, 100, 127, 128, 230, 256, 1023, 1024, 4095};
    const std::uint16_t percents[] = {0, 100, 101, 110, 250};
    for (const auto &d : depths) {
        for (std::uint16_t target : targets) {
            for (std::uint16_t percent : percents) {
                if (d.depth == 14 && percent != 100 && percent != 110)
                    continue; // 14-bit gains ignore the percentage; two values prove it
                RoutineSetup s;
                s.entries = d.entries;
                s.colour = false;
                s.targets[1] = target; // one channel: the green target
                // With one channel the percentage comes from index 0 although the target comes
                // from index 1.
                s.percent[0] = percent;
                Install(s);
                // This must follow Install, which sets 66 lines; the buffer holds only four.
                gDriver.calibration.parameters.whiteLineCount = 4;
                UseGeometry(kPixels, kLineBytes);
                UseWhite(buffer);
                std::memset(buffer.bytes.data(), 0, kLineBytes);
                ASSERT_TRUE(gDriver.calibration.shading.whiteGainRoutine());
                for (std::uint32_t a = 0; a < kPixels; ++a) {
                    const std::uint16_t got =
                        static_cast<std::uint16_t>(buffer.bytes[2 * a] | (buffer.bytes[2 * a + 1] << 8));
                    ASSERT_EQ(got, RefGain(d.depth, a, target, percent))
                        << "depth " << d.depth << " target " << target << " percent " << percent << " mean "
                        << a;
                }
            }
        }
    }
}

TEST(GainReference, KnownValues) {
    // 14 bits, target 230: T = 14720.
    EXPECT_EQ(RefGain(14, 14720, 230, 100), 0xFFFF);
    // The first mean above T leaves the upper limit and gives 65531 after rounding down.
    EXPECT_EQ(RefGain(14, 14721, 230, 100), 14720u * 65536 / 14721);
    // For target 230 the lower limit would start at 8T = 117760, beyond any 16-bit mean, so even
    // the largest mean is divided and gives 14720.
    EXPECT_EQ(RefGain(14, 65535, 230, 100), 14720u * 65536 / 65535);
    EXPECT_EQ(RefGain(14, 51199, 100, 100), 6400u * 65536 / 51199);
    EXPECT_EQ(RefGain(14, 51200, 100, 100), 0x2000); // target below 128: 8T = 51200 is reachable
    // 12 bits, P = 110 and 100.
    const std::uint32_t g = 256u * 65536 / 3000;
    // Scaling works on the gain already rounded down: g is 5592, and 5592 * 110 / 100 gives 6151.
    EXPECT_EQ(RefGain(12, 3000, 256, 110), g * 110 / 100);
    EXPECT_EQ(RefGain(12, 3000, 256, 100), g);
    // 10 bits, target 256.
    EXPECT_EQ(RefGain(10, 100, 256, 100), 256u * 4096 / 100);
    // At 100 percent the same mean gives 10485, above the 12-bit maximum. One percent more brings
    // in the limit, so the result drops to 4095.
    EXPECT_EQ(RefGain(10, 100, 256, 101), 4095);
    // 16 * 16 equals the target, so this is the largest mean that still gets the upper limit.
    EXPECT_EQ(RefGain(10, 16, 256, 100), 4095);
    // 2048 is 8 * 256, the first mean at the lower limit; the division would give 512 as well.
    EXPECT_EQ(RefGain(10, 2048, 256, 100), 512);
    EXPECT_EQ(RefGain(10, 5000, 256, 100), 512);
}

// --- Whole routines over random reference lines ---------------------------------------

struct RoutineCase {
    const char *name;
    RoutineSetup setup;
    std::uint32_t pixels;
    std::uint32_t spareBytes; // line bytes beyond the samples
    // Picks the reference formula and must agree with the entry count in `setup`; nothing derives
    // one from the other.
    int depth;
    std::uint32_t maxValue;
};

class RoutinesOverRandomLines : public DriverTest, public ::testing::WithParamInterface<RoutineCase> {};

// Four different colour orders, one per line in rotation, so a routine that assumed a fixed
// segment order would mix up channels.
std::vector<std::array<int, 3>> MixedOrders() {
    return {{2, 0, 1}, {0, 1, 2}, {1, 2, 0}, {2, 1, 0}};
}

TEST_P(RoutinesOverRandomLines, TablesMatchReference) {
    const RoutineCase &rc = GetParam();
    Install(rc.setup);
    // At 14 bits the format field has no effect, so the test data must be interleaved even when
    // format 3 is set.
    const bool tagged = rc.setup.format == 3 && rc.setup.entries != 16384;
    const std::uint32_t channels = rc.setup.colour ? 3 : 1;
    // A tagged segment needs two bytes ahead of its samples: 90 pixels take 3 * (2 + 180) = 546
    // bytes. One-channel lines have no tags, even in the tagged format.
    const std::uint32_t lineBytes =
        (tagged && channels == 3 ? 3 * (2 + 2 * rc.pixels) : 2 * channels * rc.pixels) + rc.spareBytes;
    // The seed comes from the case itself, so its data do not depend on which other cases run.
    std::mt19937 rng(rc.pixels * 31 + rc.spareBytes);

    for (int pass = 0; pass < 2; ++pass) {
        const bool white = pass == 0;
        // Two more lines for white than for dark, matching the counts Install sets and the divisor
        // of 64 in the trimmed and plain means.
        const std::uint32_t lines = white ? 66 : 64;
        const RawLines raw = RandomLines(rng, lines, channels, rc.pixels, rc.maxValue);
        const auto bytes = tagged && channels == 3 ? TaggedBytes(raw, lineBytes, MixedOrders())
                                                   : InterleavedBytes(raw, lineBytes);
        Buffer buffer(bytes, lineBytes);
        UseGeometry(rc.pixels, lineBytes);
        std::vector<std::uint8_t> expected;
        if (white) {
            UseWhite(buffer);
            ASSERT_TRUE(gDriver.calibration.shading.whiteGainRoutine());
            std::uint16_t targets[3];
            // With one channel the driver uses the green target, so the reference table must be
            // given that one too.
            for (int c = 0; c < 3; ++c)
                targets[c] = rc.setup.colour ? rc.setup.targets[c] : rc.setup.targets[1];
            expected = RefWhiteTable(raw, rc.depth, rc.setup.trimmed, targets, rc.setup.percent);
        } else {
            UseDark(buffer);
            ASSERT_TRUE(gDriver.calibration.shading.darkLevelRoutine());
            // Dark levels are words at 14 bits and single bytes at 12 and 10, so the expected
            // table is half as long at the lower depths.
            expected = RefDarkTable(raw, rc.depth == 14);
        }
        // Only the table's own length is compared here. Hex text on both sides makes a failure
        // show the differing bytes.
        EXPECT_EQ(Hex(buffer.Line0(expected.size())), Hex(expected))
            << rc.name << (white ? " white" : " dark");
        // The rest of line 0 stays as obtained (zero): at 12 and 10 bits the second half
        // of the dark range that is sent.
        for (std::size_t i = expected.size(); i < lineBytes; ++i)
            ASSERT_EQ(buffer.bytes[i], 0) << rc.name << " line 0 byte " << i;
        // The raw lines are read, never written.
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), buffer.bytes.begin() + lineBytes)) << rc.name;
    }
}

// Keeps the default targets 230, 240 and 250. Percentages of 100 leave the gains unscaled, so a
// case passes others only to exercise scaling.
RoutineSetup Depth(std::uint32_t entries, bool colour, std::uint32_t format, bool trimmed = false,
                   std::array<std::uint16_t, 3> percent = {100, 100, 100}) {
    RoutineSetup s;
    s.entries = entries;
    s.colour = colour;
    s.format = format;
    s.trimmed = trimmed;
    std::copy(percent.begin(), percent.end(), s.percent);
    return s;
}

// The cases cover each depth in colour and grey and, at 12 and 10 bits, tagged lines. Spare bytes
// test the step from line to line: the padded tagged case has 255-byte lines and 85-byte segments,
// each with three unused bytes. Sample limits above the nominal depth reach means that lower ones
// would not.
INSTANTIATE_TEST_SUITE_P(
    AllRoutines, RoutinesOverRandomLines,
    ::testing::Values(
        RoutineCase{"14-bit colour median", Depth(16384, true, 1), 97, 0, 14, 16383},
        RoutineCase{"14-bit colour trimmed", Depth(16384, true, 1, true), 97, 4, 14, 16383},
        RoutineCase{"14-bit grey", Depth(16384, false, 1), 61, 2, 14, 65535},
        RoutineCase{"14-bit ignores tagged format", Depth(16384, true, 3), 33, 0, 14, 16383},
        RoutineCase{"12-bit colour", Depth(4096, true, 1, false, {110, 100, 90}), 80, 0, 12, 4095},
        RoutineCase{"12-bit grey percent", Depth(4096, false, 1, false, {150, 150, 150}), 80, 6, 12, 65535},
        RoutineCase{"10-bit colour", Depth(1024, true, 1, false, {101, 250, 0}), 70, 0, 10, 1023},
        RoutineCase{"10-bit grey", Depth(1024, false, 1), 70, 0, 10, 4095},
        RoutineCase{"12-bit tagged colour", Depth(4096, true, 3, false, {120, 100, 100}), 90, 0, 12, 4095},
        RoutineCase{"12-bit tagged padded", Depth(4096, true, 3), 40, 9, 12, 65535},
        RoutineCase{"12-bit tagged grey", Depth(4096, false, 3), 50, 0, 12, 4095},
        RoutineCase{"10-bit tagged colour", Depth(1024, true, 3, false, {100, 130, 100}), 64, 3, 10, 1023}),
    [](const ::testing::TestParamInfo<RoutineCase> &param) {
        // Test names may hold only letters, digits and underscores, so "14-bit grey" becomes
        // "14_bit_grey". Case names must still differ after this replacement.
        std::string n = param.param.name;
        for (char &ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST_F(ShadingRoutines, DarkMeanOf300IsStoredAsByte44) {
    Install(Depth(4096, false, 1));
    RawLines raw{64, 1, 2, std::vector<std::uint16_t>(128, 300)};
    Buffer buffer(InterleavedBytes(raw, 4), 4);
    UseGeometry(2, 4);
    UseDark(buffer);
    ASSERT_TRUE(gDriver.calibration.shading.darkLevelRoutine());
    EXPECT_EQ(Hex(buffer.Line0(4)), "2C 2C 00 00");
}

TEST_F(ShadingRoutines, RoutinesRefuseLinesTooShortForTheirPixels) {
    struct Case {
        const char *name;
        RoutineSetup setup;
        std::uint32_t pixels, lineBytes;
    };
    const Case cases[] = {
        {"interleaved colour", Depth(16384, true, 1), 10, 59},
        {"interleaved grey", Depth(4096, false, 1), 10, 19},
        {"tagged segment", Depth(4096, true, 3), 10, 3 * 22 - 1},
        {"no pixels", Depth(1024, true, 1), 0, 60},
    };
    for (const auto &c : cases) {
        Install(c.setup);
        std::vector<std::uint8_t> raw(66 * std::size_t{c.lineBytes}, 0x11);
        Buffer buffer(raw, c.lineBytes);
        UseGeometry(c.pixels, c.lineBytes);
        UseWhite(buffer);
        UseDark(buffer);
        EXPECT_FALSE(ReferenceGeometryFits()) << c.name;
        EXPECT_FALSE(gDriver.calibration.shading.whiteGainRoutine()) << c.name;
        EXPECT_FALSE(gDriver.calibration.shading.darkLevelRoutine()) << c.name;
        EXPECT_TRUE(std::all_of(buffer.bytes.begin(), buffer.bytes.begin() + c.lineBytes, [](std::uint8_t b) {
            return b == 0;
        })) << c.name;
    }
}

// --- Segments ---------------------------------------------------------------------

class Segments : public DriverTest {
  protected:
    // `tags` gives the tag of each segment in order; segments of 8 bytes.
    std::vector<std::uint8_t> Lines(const std::string &tags) {
        // Only the first byte of each segment is set. Three segments make a line of 24 bytes, so
        // the number of tags must be three times the line count passed to CollectSegments.
        std::vector<std::uint8_t> bytes(tags.size() * 8, 0);
        for (std::size_t i = 0; i < tags.size(); ++i)
            bytes[i * 8] = static_cast<std::uint8_t>(tags[i]);
        gDriver.calibration.sequence.colourCalibration = true;
        gDriver.calibration.reference.refLineBytes = 24;
        gDriver.calibration.reference.segmentBytes = 8;
        return bytes;
    }
};

TEST_F(Segments, SortsByTagInLineOrder) {
    // The three lines read BRG, RGB and GBR, so each colour turns up once per line at changing
    // places.
    auto bytes = Lines("BRGRGBGBR");
    ASSERT_TRUE(CollectSegments(3, bytes.data()));
    const ShadingWork &w = gDriver.calibration.work;
    const std::uint8_t *b = bytes.data();
    EXPECT_EQ(w.redCount, 3u);
    EXPECT_EQ(w.greenCount, 3u);
    EXPECT_EQ(w.blueCount, 3u);
    const std::uint8_t *red[] = {b + 8 + 2, b + 24 + 2, b + 64 + 2};
    const std::uint8_t *green[] = {b + 16 + 2, b + 32 + 2, b + 48 + 2};
    const std::uint8_t *blue[] = {b + 0 + 2, b + 40 + 2, b + 56 + 2};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(w.redSegments[i], red[i]);
        EXPECT_EQ(w.greenSegments[i], green[i]);
        EXPECT_EQ(w.blueSegments[i], blue[i]);
    }
}

TEST_F(Segments, AnyOtherTagCountsAsBlue) {
    // The x and the question mark both go to blue, giving two of each colour for two lines, so the
    // collection still succeeds.
    auto bytes = Lines("RGxGR?");
    EXPECT_TRUE(CollectSegments(2, bytes.data()));
    EXPECT_EQ(gDriver.calibration.work.blueCount, 2u);
}

TEST_F(Segments, RefusesAColourMetTooOftenOrTooRarely) {
    // Success needs each colour exactly once per line in total. RGBRGR has three reds and one
    // blue, and in RxBRGB the unknown tag makes a third blue while green is one short.
    for (const char *tags : {"RGBRGR", "RGBRGG", "GGGBBB", "RRRRRR", "RxBRGB"}) {
        auto bytes = Lines(tags);
        EXPECT_FALSE(CollectSegments(2, bytes.data())) << tags;
        const ShadingWork &w = gDriver.calibration.work;
        // Even on failure no count may pass the number of lines asked for, so surplus segments
        // must not be stored.
        EXPECT_LE(w.redCount, 2u) << tags;
        EXPECT_LE(w.greenCount, 2u) << tags;
        EXPECT_LE(w.blueCount, 2u) << tags;
    }
}

TEST_F(Segments, NeverWritesPastTheLists) {
    // 128 lines all tagged red: the red list fills to 128 and stops; the guard
    // words after the lists stay as they were.
    auto bytes = Lines(std::string(3 * 128, 'R'));
    ShadingWork &w = gDriver.calibration.work;
    // The address of `w` serves only as a recognisable marker. No segment is tagged green, so the
    // first green entry must still hold it after the call.
    w.greenSegments[0] = reinterpret_cast<const std::uint8_t *>(&w);
    EXPECT_FALSE(CollectSegments(128, bytes.data()));
    // With three reds per line the list is already full within the 43rd line, long before the data
    // end.
    EXPECT_EQ(w.redCount, 128u);
    EXPECT_EQ(w.greenSegments[0], reinterpret_cast<const std::uint8_t *>(&w));
    // One line more than the lists can hold must be refused. The bytes cover just 128 lines, so
    // the call must not depend on reading the last one.
    EXPECT_FALSE(CollectSegments(129, bytes.data()));
}

TEST_F(Segments, OneChannelTakesWholeLines) {
    gDriver.calibration.sequence.colourCalibration = false;
    gDriver.calibration.reference.refLineBytes = 10;
    // Every byte looks like a green tag, which shows that tags are not examined with one channel:
    // all lines go into the red list.
    std::vector<std::uint8_t> bytes(40, 'G');
    ASSERT_TRUE(CollectSegments(4, bytes.data()));
    const ShadingWork &w = gDriver.calibration.work;
    EXPECT_EQ(w.redCount, 4u);
    // The pointers are the line starts themselves, without the two-byte step over a tag, and lie
    // refLineBytes apart.
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(w.redSegments[k], bytes.data() + 10 * k);
}

TEST_F(ShadingRoutines, TaggedRoutinesFailOnMalformedTags) {
    Install(Depth(4096, true, 3));
    // Four pixels give segments of 2 + 8 = 10 bytes and lines of 30.
    const std::uint32_t pixels = 4, lineBytes = 3 * (2 + 2 * pixels);
    std::mt19937 rng(1);
    const RawLines raw = RandomLines(rng, 66, 3, pixels, 4095);
    auto bytes = TaggedBytes(raw, lineBytes, MixedOrders());
    bytes[5 * lineBytes + 10] = 'R'; // line 5: its second segment becomes a second red
    Buffer buffer(bytes, lineBytes);
    UseGeometry(pixels, lineBytes);
    UseWhite(buffer);
    EXPECT_FALSE(gDriver.calibration.shading.whiteGainRoutine());
}

// --- Routine choice ----------------------------------------------------------------

TEST_F(ShadingRoutines, SelectionByDepthAndFormat) {
    struct Case {
        std::uint32_t entries;
        std::uint32_t format;
        bool trimmed;
        ShadingRoutine white, dark;
        ColumnMean whiteMean;
        std::uint32_t t, h, n; // for target 230
    };
    // The trimmed flag counts only at 14 bits: the 12-bit row sets it and still expects the median
    // form. Format 3 likewise changes the routines only at 12 and 10 bits. For target 230, T is
    // 230 * 64 = 14720 at 14 bits and 230 itself below. The ceiling is 8T at 14 and 10 bits and
    // 32T at 12.
    const Case cases[] = {
        {16384, 1, false, WhiteGains14, DarkLevelWords, MedianWindowMean, 14720, 117760, 14720u << 16},
        {16384, 3, true, WhiteGains14, DarkLevelWords, TrimmedMean, 14720, 117760, 14720u << 16},
        {4096, 1, true, WhiteGains12, DarkLevelBytes, MedianWindowMean, 230, 7360, 230u << 16},
        {4096, 3, false, TaggedWhiteGains12, TaggedDarkLevelBytes, MedianWindowMean, 230, 7360, 230u << 16},
        {1024, 1, false, WhiteGains10, DarkLevelBytes, MedianWindowMean, 230, 1840, 230u << 12},
        {1024, 3, false, TaggedWhiteGains10, TaggedDarkLevelBytes, MedianWindowMean, 230, 1840, 230u << 12},
    };
    for (const auto &c : cases) {
        RoutineSetup s = Depth(c.entries, true, c.format, c.trimmed);
        s.targets[0] = 230;
        s.targets[1] = 1;
        s.targets[2] = 1024; // x 64 leaves 0 in 16 bits at 14 bits
        Install(s);
        const ShadingSelection &sel = gDriver.calibration.shading;
        EXPECT_EQ(sel.whiteGainRoutine, c.white) << c.entries << "/" << c.format;
        EXPECT_EQ(sel.darkLevelRoutine, c.dark) << c.entries << "/" << c.format;
        EXPECT_EQ(sel.whiteMean, c.whiteMean) << c.entries << "/" << c.format;
        EXPECT_EQ(sel.darkMean, &PlainMean);
        EXPECT_EQ(sel.darkLaneMean, &PlainMeanLanes);
        // The lane form must be the partner of the chosen column form, or means would depend on
        // which of the two processes a pixel.
        EXPECT_EQ(sel.whiteLaneMean,
                  c.whiteMean == &TrimmedMean ? &TrimmedMeanLanes : &MedianWindowMeanLanes);
        // Only channel 0 has the target 230 that the table's numbers were worked out for.
        EXPECT_EQ(sel.gainTarget[0], c.t);
        EXPECT_EQ(sel.meanCeiling[0], c.h);
        EXPECT_EQ(sel.gainNumerator[0], c.n);
        // A target of 1024 is kept whole at 12 and 10 bits, so the zero results apply to the
        // 14-bit rows alone.
        if (c.entries == 16384) {
            EXPECT_EQ(sel.gainTarget[2], 0);
            EXPECT_EQ(sel.gainNumerator[2], 0u);
        }
    }
}

TEST_F(ShadingRoutines, OneChannelUsesTheGreenTargetEverywhere) {
    RoutineSetup s = Depth(4096, false, 1);
    // The red and blue targets are decoys that must not show up in any entry; all three must hold
    // 300, with a ceiling of 300 * 32 = 9600.
    s.targets[0] = 10;
    s.targets[1] = 300;
    s.targets[2] = 20;
    Install(s);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(gDriver.calibration.shading.gainTarget[c], 300);
        EXPECT_EQ(gDriver.calibration.shading.meanCeiling[c], 300u * 32);
    }
}

TEST_F(ShadingRoutines, FormatComesFromThisScansDevicePageNotTheLastPipeline) {
    // The pipeline still holds the previous scan's tagged format; the page says interleaved.
    gDriver.setup.pipeline.colourFormat = 3;
    Install(Depth(4096, true, 1));
    EXPECT_EQ(gDriver.calibration.shading.whiteGainRoutine, &WhiteGains12);
    // The two sources now disagree the other way round, so always choosing the same format could
    // not satisfy both halves of the test.
    gDriver.setup.pipeline.colourFormat = 1;
    Install(Depth(1024, true, 3));
    EXPECT_EQ(gDriver.calibration.shading.whiteGainRoutine, &TaggedWhiteGains10);
}

TEST_F(ShadingRoutines, DepthWithoutRoutinesInstallsNothing) {
    // The fields are set by hand because Install asserts that the selection succeeds, and here it
    // must fail.
    gDriver.setup.values.deviceToneEntries = 256;
    gDriver.calibration.sequence.colourCalibration = true;
    EXPECT_FALSE(SelectShadingRoutines());
    // A refused depth must leave both pointers null, so a caller has no routine of another depth
    // to run by mistake.
    EXPECT_EQ(gDriver.calibration.shading.whiteGainRoutine, nullptr);
    EXPECT_EQ(gDriver.calibration.shading.darkLevelRoutine, nullptr);
}

} // namespace
} // namespace orvand::test
