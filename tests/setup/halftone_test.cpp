// Halftone step and the driver's binariser: the patterns sent to the scanner
// byte for byte, the level table, the refusals, and the line routines against a
// plain per-pixel reference over randomised lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "driver_state.h"
#include "setup/halftone.h"
#include "setup/settings.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

// Packed block fields are compared as values (no reference to an unaligned field).
template <class T> T Value(T v) {
    return v;
}

using test::Bytes;
using test::ByteVector;
using test::Direction;
using test::Hex;

// ---------------------------------------------------------------------------
// Plain reference: one pixel at a time, exactly as the routines are defined.
// ---------------------------------------------------------------------------
struct ReferenceBinariser {
    // Maps a sample to the level that is compared with the threshold.
    std::array<std::uint8_t, 256> levels{};
    std::vector<std::uint8_t> matrix; // empty: fixed threshold
    unsigned size = 0;
    // Matrix row for the next line. It carries over from one call of Line to the next and stays
    // below size.
    unsigned row = 0;
    std::uint8_t invert = 0;

    void Line(std::uint8_t *dst, const std::uint8_t *src, int n) {
        unsigned byte = 0;
        int bits = 0;
        for (int i = 0; i < n; ++i) {
            const unsigned threshold =
                matrix.empty() ? 128u : matrix[size * row + static_cast<unsigned>(i) % size];
            // Strictly below the threshold is dark and gives a 1; a level equal to the threshold
            // gives a 0. The first pixel ends up in the highest bit of its byte.
            byte = (byte << 1) | (levels[src[i]] < threshold ? 1u : 0u);
            if (++bits == 8) {
                *dst++ = static_cast<std::uint8_t>(byte ^ invert);
                byte = 0;
                bits = 0;
            }
        }
        // The leftover bits move to the high end: three pixels are shifted left by five. The mask
        // is applied after the shift, so with inverted polarity the padding bits become ones.
        if (bits != 0)
            *dst = static_cast<std::uint8_t>((byte << (8 - bits)) ^ invert);
        // The row advances once per line whatever its width, even for an empty one, and wraps
        // after the last row. With a fixed threshold there is no row to advance.
        if (!matrix.empty() && ++row == size)
            row = 0;
    }
};

// Each sample is its own level, so the thresholds can be compared with the samples directly.
std::array<std::uint8_t, 256> Identity() {
    std::array<std::uint8_t, 256> t{};
    std::iota(t.begin(), t.end(), std::uint8_t{0});
    return t;
}

class HalftoneTest : public test::DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        settings.sourceFlags = 0x80;
        settings.bitsPerSample = 1;
        // A value that no test expects from the driver. Finding it again after LoadHalftone proves
        // that the result was left alone.
        settings.result = 0x12345678;
        // Without this flag LoadHalftone succeeds at once and selects nothing, so tests of
        // patterns and tables would have nothing to look at.
        values().biLevel = true;
        values().bitsPerSample = 1;
    }
    // Both accessors return references into the global driver state, so what a test sets here is
    // what LoadHalftone and Binarise work with.
    static ScanValues &values() { return gDriver.setup.values; }
    static BinariserState &binariser() { return gDriver.setup.binariser; }
    ByteVector BinariseLine(const ByteVector &source, int n) {
        // Four guard bytes of 0xA5 follow the line, and the expected strings include them, so a
        // write past the end is seen. Nine pixels need two bytes, which gives six in all. A
        // negative width counts as zero bytes, leaving just the guard.
        ByteVector out(static_cast<std::size_t>(std::max(0, (n + 7) / 8)) + 4, 0xA5);
        Binarise(out.data(), source.data(), n);
        return out;
    }

    // The block handed to LoadHalftone, which also reports its outcome in the result field.
    ScanSettings settings{};
};

// ---------------------------------------------------------------------------
// Built-in patterns sent to the scanner.
// ---------------------------------------------------------------------------
struct BuiltInCase {
    int index;
    std::uint16_t descriptor;
    // The length follows from the side: side 8 gives 1 + 64 = 65 bytes, side 2 gives 1 + 4 = 5.
    const char *sent; // side byte and thresholds, row by row
};

const BuiltInCase kBuiltIns[] = {
    {0, 0x8800,
     "08 62 4D 31 69 9A AF CB 90 2E 1C 20 54 D2 E4 E0 A8 46 27 23 38 B6 D9 DD C4 77 2A 3F 5B 82 D6 BD "
     "A1 9E B3 CF 97 66 51 35 70 D2 E4 E0 AC 2E 1C 20 58 BA D9 DD C8 4A 27 23 3C 89 D6 C1 A5 7E 2A 43 "
     "5F"},
    {1, 0x8801,
     "08 12 20 15 23 19 27 1C 2A 2E 3C 31 3F 35 43 38 46 4A 58 4D 5B 51 5F 54 62 66 74 69 77 6D 7B 70 "
     "7E 82 90 85 93 89 97 8C 9A 9E AC A1 AF A5 B3 A8 B6 BA C8 BD CB C1 CF C4 D2 D6 E4 D9 E7 DD EB E0 "
     "EE"},
    {2, 0x8802,
     "08 12 2E 4A 66 82 9E BA D6 15 31 4D 69 85 A1 BD D9 19 35 51 6D 89 A5 C1 DD 1C 38 54 70 8C A8 C4 "
     "E0 20 3C 58 74 90 AC C8 E4 23 3F 5B 77 93 AF CB E7 27 43 5F 7B 97 B3 CF EB 2A 46 62 7E 9A B6 D2 "
     "EE"},
    {3, 0x8803,
     "08 15 82 31 9E 1C 89 38 A5 BA 4D D6 69 C1 54 DD 70 3F AC 23 90 46 B3 2A 97 E4 77 C8 5B EB 7E CF "
     "62 1C 89 38 A5 15 82 31 9E C1 54 DD 70 BA 4D D6 69 46 B3 2A 97 3F AC 23 90 EB 7E CF 62 E4 77 C8 "
     "5B"},
    {4, 0x6604,
     "06 24 2C 34 84 E4 DC 1C 14 44 94 EC D4 74 64 54 A4 B4 C4 8C E4 DC 24 2C 3C 9C EC D4 1C 14 4C AC "
     "BC CC 7C 6C 5C"},
    {5, 0x5505, "05 EC 65 6E 77 80 E3 5B 1D 26 89 DA 53 14 2F 92 D1 4A 41 38 9B C8 BF B6 AD A4"},
    {6, 0x5506, "05 E3 BF 77 9B EC 92 53 38 5B C8 6E 2F 14 1D 80 B6 4A 26 41 A4 DA 89 65 AD D1"},
    {7, 0x4407, "04 6B 79 87 95 5D 17 25 A3 4F 41 33 B1 E9 DB CD BF"},
    {8, 0x4408, "04 95 87 6B 41 79 5D 33 BF 4F 25 B1 DB 17 A3 CD E9"},
    {9, 0x4409, "04 DB A3 6B E9 5D 25 33 B1 95 17 41 79 CD 4F 87 BF"},
    {10, 0x330A, "03 28 96 54 D8 80 AC 6A C2 3E"},
    {11, 0x220B, "02 2C D4 9C 64"},
};

class BuiltInPatternTest : public HalftoneTest, public ::testing::WithParamInterface<BuiltInCase> {};

TEST_P(BuiltInPatternTest, IsSentByteForByteWithItsLength) {
    const BuiltInCase &c = GetParam();
    settings.binarisation = kBinariseBuiltIn;
    settings.patternIndex = static_cast<std::uint16_t>(c.index);

    ASSERT_TRUE(LoadHalftone(settings));

    const ByteVector expected = Bytes(c.sent);
    ASSERT_EQ(transport().CommandCount(), 1u);
    const auto &cmd = transport().Command(0);
    // The first seven command bytes are fixed, and the next three are built from the data: a zero,
    // the low byte of the length, and a zero. Pattern 0 sends 65 bytes, so the command ends in 00
    // 41 00. One byte is enough because the longest pattern here is those 65 bytes.
    EXPECT_EQ(cmd.CdbHex(), Hex(Bytes("2A 00 02 00 00 80 00 00 00 00").data(), 7) + " " +
                                Hex(ByteVector{0, static_cast<std::uint8_t>(expected.size()), 0}));
    EXPECT_EQ(cmd.direction, Direction::Out);
    EXPECT_EQ(cmd.waitLimit, 30);
    EXPECT_EQ(Hex(cmd.dataOut), Hex(expected));
    // A completed transfer replaces the marker from SetUp with 1.
    EXPECT_EQ(Value(settings.result), 0x00000001u);
    EXPECT_EQ(kPatternDescriptors[static_cast<std::size_t>(c.index)], c.descriptor);
}

TEST_P(BuiltInPatternTest, DriverDithersWithTheSameMatrixAndSendsNothing) {
    const BuiltInCase &c = GetParam();
    values().driverBinarises = true;
    settings.binarisation = kBinariseBuiltIn;
    settings.patternIndex = static_cast<std::uint16_t>(c.index);

    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    // Nothing went to the scanner, so there is no outcome to report and the marker is still there.
    EXPECT_EQ(Value(settings.result), 0x12345678u);

    const ByteVector expected = Bytes(c.sent);
    // The leading byte of the sent form is the side. The driver keeps the side in ditherSize and
    // the thresholds apart from it, hence the comparison from the second byte on.
    const unsigned side = expected[0];
    EXPECT_EQ(binariser().ditherSize, side);
    EXPECT_EQ(binariser().ditherRow, 0);
    EXPECT_EQ(binariser().invertMask, 0);
    ASSERT_NE(binariser().ditherMatrix, nullptr);
    EXPECT_EQ(Hex(binariser().ditherMatrix, side * side), Hex(expected.data() + 1, side * side));
}

INSTANTIATE_TEST_SUITE_P(AllTwelve, BuiltInPatternTest, ::testing::ValuesIn(kBuiltIns));

// Spells out the whole command as a literal, so that a mistake in the way the parameterised test
// builds its expectation cannot hide an error.
TEST_F(HalftoneTest, Pattern11CdbAndDataExactly) {
    settings.binarisation = kBinariseBuiltIn;
    settings.patternIndex = 11;
    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().Last().CdbHex(), "2A 00 02 00 00 80 00 00 05 00");
    EXPECT_EQ(Hex(transport().Last().dataOut), "02 2C D4 9C 64");
}

// ---------------------------------------------------------------------------
// Host patterns and the refusals.
// ---------------------------------------------------------------------------
TEST_F(HalftoneTest, HostPatternIsSentWithItsSideByte) {
    const ByteVector pattern = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    settings.binarisation = kBinariseHostPattern;
    settings.userPatternSize = 3;
    settings.userPattern = pattern.data();

    ASSERT_TRUE(LoadHalftone(settings));
    ASSERT_EQ(transport().CommandCount(), 1u);
    // Nine thresholds and the side byte make ten bytes, 0A in the length.
    EXPECT_EQ(transport().Last().CdbHex(), "2A 00 02 00 00 80 00 00 0A 00");
    EXPECT_EQ(Hex(transport().Last().dataOut), "03 09 08 07 06 05 04 03 02 01");
    EXPECT_EQ(Value(settings.result), 0x00000001u);
}

TEST_F(HalftoneTest, LargestHostPatternThatFitsIsSentWhole) {
    ByteVector pattern(121);
    std::iota(pattern.begin(), pattern.end(), std::uint8_t{1});
    settings.binarisation = kBinariseHostPattern;
    // Side 11 is the limit for a pattern that is sent: 121 thresholds and the side byte make 122,
    // or 7A. Side 12 would need 145 bytes and is among the refused cases below.
    settings.userPatternSize = 11;
    settings.userPattern = pattern.data();

    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().Last().CdbHex(), "2A 00 02 00 00 80 00 00 7A 00");
    ByteVector expected = pattern;
    expected.insert(expected.begin(), std::uint8_t{11});
    EXPECT_EQ(Hex(transport().Last().dataOut), Hex(expected));
}

struct RefusalCase {
    const char *name;
    std::uint16_t binarisation;
    // Decides which limit applies: side 11 when the scanner gets the pattern, side 16 when the
    // driver dithers with it.
    bool driverBinarises;
    std::uint16_t patternIndex;
    std::uint16_t userPatternSize;
    bool nullPattern;
};

class HalftoneRefusalTest : public HalftoneTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HalftoneRefusalTest, RefusesBeforeAnythingIsSent) {
    const RefusalCase &c = GetParam();
    // Large enough for side 17 but not for 255 or 65535. Those cases claim far more than the
    // buffer holds, so the side has to be checked before any threshold is copied.
    std::vector<std::uint8_t> pattern(17 * 17, 0x55);
    values().driverBinarises = c.driverBinarises;
    settings.binarisation = c.binarisation;
    settings.patternIndex = c.patternIndex;
    settings.userPatternSize = c.userPatternSize;
    settings.userPattern = c.nullPattern ? nullptr : pattern.data();

    EXPECT_FALSE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(Value(settings.result), 0xFFFFFD3Eu); // -706, detected by the driver
    EXPECT_EQ(binariser().routine, nullptr);        // nothing chosen either
}

// The cases sit just past each limit and at the far end of the 16-bit range, where a side squared
// or a table index would run furthest out. A missing pattern is refused only on the way to the
// scanner; when the driver binarises, the same lack leads to the fixed threshold, as a later test
// shows. The case name becomes the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(
    Oversized, HalftoneRefusalTest,
    ::testing::Values(RefusalCase{"SentSide12", kBinariseHostPattern, false, 0, 12, false},
                      RefusalCase{"SentSide255", kBinariseHostPattern, false, 0, 255, false},
                      RefusalCase{"SentWithoutPattern", kBinariseHostPattern, false, 0, 3, true},
                      RefusalCase{"DitheredSide17", kBinariseHostPattern, true, 0, 17, false},
                      RefusalCase{"DitheredSide65535", kBinariseHostPattern, true, 0, 65535, false},
                      RefusalCase{"BuiltInIndex12", kBinariseBuiltIn, false, 12, 0, false},
                      RefusalCase{"BuiltInIndex65535", kBinariseBuiltIn, false, 65535, 0, false}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(HalftoneTest, DitheredHostPatternOfSide16IsTaken) {
    std::vector<std::uint8_t> pattern(256);
    std::iota(pattern.begin(), pattern.end(), std::uint8_t{0});
    values().driverBinarises = true;
    settings.binarisation = kBinariseHostPattern;
    settings.userPatternSize = 16;
    settings.userPattern = pattern.data();

    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(binariser().ditherSize, 16);
    // The driver dithers from its own copy, not from the host's buffer. Side 16 gives 256
    // thresholds, the largest matrix accepted here.
    EXPECT_EQ(binariser().ditherMatrix, binariser().userMatrixCopy.data());
    EXPECT_EQ(Hex(binariser().userMatrixCopy.data(), 256), Hex(pattern));
}

TEST_F(HalftoneTest, BuiltInIndexOutOfRangeFallsBackToThresholdWhenTheDriverBinarises) {
    values().driverBinarises = true;
    settings.binarisation = kBinariseBuiltIn;
    // The same index is refused when the pattern would be sent. Here the call succeeds, and the
    // output is that of threshold 128: 127 is dark and 128 light, so the first eight samples
    // alternate to AA, and the ninth, 1, sets the top bit of the next byte.
    settings.patternIndex = 12;
    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    const ByteVector src = {127, 128, 0, 255, 127, 128, 127, 128, 1};
    EXPECT_EQ(Hex(BinariseLine(src, 9)), "AA 80 A5 A5 A5 A5");
}

TEST_F(HalftoneTest, DitheredHostPatternWithoutBufferFallsBackToThreshold) {
    values().driverBinarises = true;
    settings.binarisation = kBinariseHostPattern;
    settings.userPatternSize = 3;
    settings.userPattern = nullptr;
    ASSERT_TRUE(LoadHalftone(settings));
    // Dark and light samples alternate, so threshold 128 gives 10101010, or AA, with no trace of a
    // side of 3.
    const ByteVector src = {0, 200, 0, 200, 0, 200, 0, 200};
    EXPECT_EQ(Hex(BinariseLine(src, 8)), "AA A5 A5 A5 A5");
}

TEST_F(HalftoneTest, FailedTransferLeavesItsCodeZeroExtended) {
    transport().Status(2);
    settings.binarisation = kBinariseBuiltIn;
    settings.patternIndex = 0;
    EXPECT_FALSE(LoadHalftone(settings));
    // A code from a failed command fills only the low 16 bits and the upper half is zero. Refusals
    // found by the driver itself are sign-extended instead, such as 0xFFFFFD3E, so the upper half
    // tells the two apart.
    EXPECT_EQ(Value(settings.result), 0x0000FC14u);
}

TEST_F(HalftoneTest, FixedThresholdSendsNothingAndLeavesResultAlone) {
    settings.binarisation = kBinariseThreshold;
    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(Value(settings.result), 0x12345678u);
    // A routine is chosen even though this test does not ask the driver to binarise.
    EXPECT_NE(binariser().routine, nullptr);
}

TEST_F(HalftoneTest, NotBiLevelChangesNothing) {
    values().biLevel = false;
    // An identity table would put 5 in this entry. Finding 99 afterwards shows that the call
    // returned before it rebuilt the table.
    binariser().levelTable[5] = 99;
    settings.binarisation = kBinariseBuiltIn;
    ASSERT_TRUE(LoadHalftone(settings));
    EXPECT_EQ(transport().CommandCount(), 0u);
    EXPECT_EQ(Value(settings.result), 0x12345678u);
    EXPECT_EQ(binariser().levelTable[5], 99);
    EXPECT_EQ(binariser().routine, nullptr);
}

// ---------------------------------------------------------------------------
// Level table from the host's tone tables.
// ---------------------------------------------------------------------------
struct LevelCase {
    std::uint16_t toneTableSize;
    bool hostTablesFlag;
    bool tablePresent;
    // Distance in bytes between the host entries that are sampled: level i comes from host[i *
    // stride].
    unsigned stride; // 0: identity
};

class LevelTableTest : public HalftoneTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTableTest, SamplesTheFirstHostTable) {
    const LevelCase &c = GetParam();
    std::vector<std::uint8_t> host(65536 * 2);
    // Seven times the index alone would repeat every 256 bytes; the added quotient breaks that up.
    // Entry 1 then tells the strides apart: 7 for stride 1, 28 for stride 4, 112 for stride 16,
    // and 1 for the identity.
    for (std::size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    settings.binarisation = kBinariseThreshold;
    settings.optionFlags = c.hostTablesFlag ? kOptionHostTones : 0;
    settings.toneTableSize = c.toneTableSize;
    settings.toneTable = c.tablePresent ? host.data() : nullptr;

    ASSERT_TRUE(LoadHalftone(settings));
    for (unsigned i = 0; i < 256; ++i) {
        const std::uint8_t expected = c.stride ? host[i * c.stride] : static_cast<std::uint8_t>(i);
        ASSERT_EQ(binariser().levelTable[i], expected) << "entry " << i;
    }
}

// Codes 4 and 16 are used as the stride, while 64, 128 and the odd code 5 read the first 256 bytes
// in sequence. Without the option flag, or without a table, the levels stay the identity.
INSTANTIATE_TEST_SUITE_P(Codes, LevelTableTest,
                         ::testing::Values(LevelCase{4, true, true, 4}, LevelCase{16, true, true, 16},
                                           LevelCase{64, true, true, 1}, LevelCase{128, true, true, 1},
                                           LevelCase{5, true, true, 1}, LevelCase{4, false, true, 0},
                                           LevelCase{4, true, false, 0}));

TEST_F(HalftoneTest, ThresholdThroughHostTablesOfCode4) {
    std::vector<std::uint8_t> host(1024, 0);
    host[4 * 10] = 127; // sample 10 -> level 127: dark
    host[4 * 11] = 128; // sample 11 -> level 128: light
    host[4 * 12] = 200;
    settings.binarisation = kBinariseThreshold;
    settings.optionFlags = kOptionHostTones;
    settings.toneTableSize = 4;
    settings.toneTable = host.data();
    values().driverBinarises = true;
    ASSERT_TRUE(LoadHalftone(settings));
    const ByteVector src = {10, 11, 12, 11, 10, 12, 12, 10};
    // Samples 10 are dark and samples 11 and 12 light, which gives 10001001, or 89. With identity
    // levels all eight samples would be below 128 and the byte would be FF, so the host table must
    // have been used.
    EXPECT_EQ(Hex(BinariseLine(src, 8)), "89 A5 A5 A5 A5");
}

// ---------------------------------------------------------------------------
// Line routines: the defined cases.
// ---------------------------------------------------------------------------
TEST_F(HalftoneTest, Pattern11WalksItsRowsLineByLine) {
    const auto identity = Identity();
    PatternBuffer buffer{};
    // Passing a buffer asks for the form that is sent to the scanner, filled in by the same call
    // that selects the routine.
    SelectBinariser(1, identity.data(), 11, buffer.data(), nullptr, 0);
    EXPECT_EQ(Hex(buffer.data(), 5), "02 2C D4 9C 64");
    const ByteVector src = {50, 50, 50};
    // The thresholds are 44 and 212 in the first row, 156 and 100 in the second. Sample 50 gives 0
    // 1 0, or 40, then 1 1 1, or E0. The third line is back at the first row.
    EXPECT_EQ(Hex(BinariseLine(src, 3)), "40 A5 A5 A5 A5");
    EXPECT_EQ(Hex(BinariseLine(src, 3)), "E0 A5 A5 A5 A5");
    EXPECT_EQ(Hex(BinariseLine(src, 3)), "40 A5 A5 A5 A5");
}

TEST_F(HalftoneTest, LevelEqualToThresholdIsLightInBothRoutines) {
    const auto identity = Identity();
    SelectBinariser(1, identity.data(), -1, nullptr, nullptr, 0);
    // The first pixel equals the threshold and stays 0, the second is one below and becomes 1: 01
    // at the high end is 40.
    EXPECT_EQ(Hex(BinariseLine({128, 127}, 2)), "40 A5 A5 A5 A5");

    const std::uint8_t pattern[4] = {100, 100, 100, 100};
    SelectBinariser(1, identity.data(), -1, nullptr, pattern, 2);
    EXPECT_EQ(Hex(BinariseLine({100, 99}, 2)), "40 A5 A5 A5 A5");
}

TEST_F(HalftoneTest, TenPixelsFillTwoBytesWithTheTailInTheHighBits) {
    const auto identity = Identity();
    SelectBinariser(1, identity.data(), -1, nullptr, nullptr, 0);
    const ByteVector src = {255, 255, 255, 255, 255, 255, 255, 255, 0, 0};
    // Eight light pixels give 00. The two dark ones land in the top bits of the second byte, C0,
    // and the six low bits are padding.
    EXPECT_EQ(Hex(BinariseLine(src, 10)), "00 C0 A5 A5 A5 A5");
}

TEST_F(HalftoneTest, InvertedPolarityFlipsEveryStoredBitIncludingThePadding) {
    const auto identity = Identity();
    SelectBinariser(0, identity.data(), -1, nullptr, nullptr, 0);
    EXPECT_EQ(binariser().invertMask, 0xFF);
    const ByteVector src = {0, 255, 0, 255, 0, 255, 0, 255, 0};
    // With normal polarity this line would be AA 80. Each byte is flipped whole, so the seven
    // padding bits of the second byte come out as ones: 7F.
    EXPECT_EQ(Hex(BinariseLine(src, 9)), "55 7F A5 A5 A5 A5");
}

TEST_F(HalftoneTest, EmptyOrNegativeLineWritesNothingButAdvancesTheRow) {
    const auto identity = Identity();
    // Pattern 10 has side 3, so the row goes 1, 2 and back to 0 over the three empty lines. A
    // caller that passes an empty line still moves the pattern on.
    SelectBinariser(1, identity.data(), 10, nullptr, nullptr, 0);
    EXPECT_EQ(Hex(BinariseLine({1}, 0)), "A5 A5 A5 A5");
    EXPECT_EQ(binariser().ditherRow, 1);
    EXPECT_EQ(Hex(BinariseLine({1}, -5)), "A5 A5 A5 A5");
    EXPECT_EQ(binariser().ditherRow, 2);
    BinariseLine({1}, 0);
    EXPECT_EQ(binariser().ditherRow, 0);
}

TEST_F(HalftoneTest, CopiedHostPatternOutlivesTheHostBuffer) {
    const auto identity = Identity();
    std::vector<std::uint8_t> pattern = {10, 200, 10, 200, 10, 200, 10, 200, 10};
    SelectBinariser(1, identity.data(), -1, nullptr, pattern.data(), 3);
    // If the routine still read the host's buffer, the thresholds would now be zero, no sample
    // could lie below them, and both lines would come out as 00.
    std::fill(pattern.begin(), pattern.end(), std::uint8_t{0});
    const ByteVector src(6, 100);
    EXPECT_EQ(Hex(BinariseLine(src, 6)), "48 A5 A5 A5 A5"); // 0 1 0 0 1 0
    EXPECT_EQ(Hex(BinariseLine(src, 6)), "B4 A5 A5 A5 A5"); // 1 0 1 1 0 1
}

TEST_F(HalftoneTest, NoRoutineSelectedWritesNothing) {
    // With no routine selected, the one byte meant for the line keeps its fill along with the four
    // guard bytes.
    EXPECT_EQ(Hex(BinariseLine({1, 2, 3}, 3)), "A5 A5 A5 A5 A5");
}

// ---------------------------------------------------------------------------
// Line routines against the reference over randomised cases.
// ---------------------------------------------------------------------------
enum class LevelKind {
    Identity,
    Rising,
    RisingShortOfWhite,
    Falling,
    InvertedIdentity,
    FallingAboveBlack,
    Random
};

std::array<std::uint8_t, 256> MakeLevels(LevelKind kind, std::mt19937 &rng) {
    std::array<std::uint8_t, 256> t = Identity();
    std::uniform_int_distribution<int> byte(0, 255);
    switch (kind) {
    case LevelKind::Identity:
        break;
    case LevelKind::Rising:
        for (auto &v : t)
            v = static_cast<std::uint8_t>(byte(rng));
        std::sort(t.begin(), t.end());
        break;
    case LevelKind::RisingShortOfWhite: // every sample dark at high thresholds
        // Levels reach at most 85, so under any higher threshold, including the fixed 128, no
        // sample is light.
        for (auto &v : t)
            v = static_cast<std::uint8_t>(byte(rng) / 3);
        std::sort(t.begin(), t.end());
        break;
    case LevelKind::Falling:
        for (auto &v : t)
            v = static_cast<std::uint8_t>(byte(rng));
        // Sorting through reverse iterators leaves the largest level first.
        std::sort(t.rbegin(), t.rend());
        break;
    case LevelKind::InvertedIdentity:
        std::reverse(t.begin(), t.end());
        break;
    case LevelKind::FallingAboveBlack: // every sample light at low thresholds
        // Levels run from 100 to 185, so a threshold of 100 or less finds no dark sample at all.
        for (auto &v : t)
            v = static_cast<std::uint8_t>(100 + byte(rng) / 3);
        std::sort(t.rbegin(), t.rend());
        break;
    case LevelKind::Random:
        for (auto &v : t)
            v = static_cast<std::uint8_t>(byte(rng));
        break;
    }
    return t;
}

struct RandomCase {
    LevelKind levels;
    int pattern; // 0..11 built-in, -s a random host pattern of side s, 100 fixed threshold
    // 1 stores dark as 1; other values, here 0 and 2, invert the stored bytes.
    std::int32_t polarity;
};

class BinariseEquivalenceTest : public HalftoneTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(BinariseEquivalenceTest, MatchesTheReferenceBitForBit) {
    const RandomCase &c = GetParam();
    // The seed depends only on the case, so a failing case draws the same data when it is run
    // again. Pattern 3 with Rising levels and polarity 1 gives 393 + 7 + 1 = 401. A negative sum
    // simply wraps when it is made unsigned.
    std::mt19937 rng(static_cast<unsigned>(c.pattern * 131 + static_cast<int>(c.levels) * 7 + c.polarity));
    const auto levels = MakeLevels(c.levels, rng);

    ReferenceBinariser ref;
    ref.levels = levels;
    ref.invert = c.polarity == 1 ? 0 : 0xFF;
    std::vector<std::uint8_t> host;
    if (c.pattern >= 0 && c.pattern < 12) {
        const BuiltInPattern &p = kBuiltInPatterns[static_cast<std::size_t>(c.pattern)];
        ref.size = p.side;
        // The reference takes its thresholds from the driver's own table, so this test checks the
        // line routines and not the numbers in it. BuiltInPatternTest compares those with
        // literals.
        ref.matrix.assign(p.thresholds, p.thresholds + p.side * p.side);
        SelectBinariser(c.polarity, levels.data(), c.pattern, nullptr, nullptr, 0);
    } else if (c.pattern < 0) {
        const unsigned side = static_cast<unsigned>(-c.pattern);
        host.resize(side * side);
        for (auto &v : host)
            v = static_cast<std::uint8_t>(rng());
        ref.size = side;
        ref.matrix = host;
        SelectBinariser(c.polarity, levels.data(), -1, nullptr, host.data(),
                        static_cast<std::uint16_t>(side));
    } else {
        // The reference matrix stays empty in this branch, which selects its fixed threshold of
        // 128.
        SelectBinariser(c.polarity, levels.data(), -1, nullptr, nullptr, 0);
    }

    std::uniform_int_distribution<int> width(0, 1100);
    // The forty lines share one selection, so the row counters of both sides must stay in step;
    // even a matrix of side 16 wraps twice.
    for (int line = 0; line < 40; ++line) {
        // The first widths are 1, 8 and 9: a partial byte, exactly one byte, and one pixel over.
        // The later ones are random from 0 to 1100.
        const int n = line < 3 ? (line == 0 ? 1 : 7 + line) : width(rng);
        // One sample more than the width, so that a line of width 0 still has a valid source
        // pointer.
        ByteVector src(static_cast<std::size_t>(n) + 1);
        for (auto &v : src)
            v = static_cast<std::uint8_t>(rng());
        // Same guard as in BinariseLine, so the comparison also catches a write behind the line.
        ByteVector expected(static_cast<std::size_t>((n + 7) / 8) + 4, 0xA5);
        ref.Line(expected.data(), src.data(), n);
        ASSERT_EQ(Hex(BinariseLine(src, n)), Hex(expected)) << "line " << line << " width " << n;
    }
}

std::vector<RandomCase> AllRandomCases() {
    std::vector<RandomCase> cases;
    for (LevelKind kind :
         {LevelKind::Identity, LevelKind::Rising, LevelKind::RisingShortOfWhite, LevelKind::Falling,
          LevelKind::InvertedIdentity, LevelKind::FallingAboveBlack, LevelKind::Random}) {
        for (int p = 0; p < 12; ++p)
            cases.push_back({kind, p, 1});
        // The sides run from a single threshold for the whole image up to the limit of 16, with
        // odd ones whose rows do not line up with the eight pixels of a byte.
        for (int side : {1, 2, 7, 11, 13, 15, 16})
            cases.push_back({kind, -side, 1});
        cases.push_back({kind, 100, 1});
        // Inverted output is tried once for each kind of threshold: fixed, built-in and host
        // pattern. Together with the normal cases that makes 23 for each level shape and 161 in
        // all.
        cases.push_back({kind, 100, 0});
        cases.push_back({kind, 3, 0});
        cases.push_back({kind, -9, 2});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Randomised, BinariseEquivalenceTest, ::testing::ValuesIn(AllRandomCases()));

} // namespace
} // namespace orvand
