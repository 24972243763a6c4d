// Line mirroring against a plain model (item swaps from both ends, bits of a
// byte reversed one by one), and the documented cases byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pipeline/mirror.h"

namespace orvand {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t ModelReverseBits(std::uint8_t v) {
    std::uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
        r = static_cast<std::uint8_t>(r | (((v >> bit) & 1) << (7 - bit)));
    return r;
}

void ModelReverse(std::uint8_t *run, std::size_t n, std::size_t itemBytes) {
    for (std::size_t front = 0, back = n; front + 1 < back; ++front) {
        --back;
        for (std::size_t b = 0; b < itemBytes; ++b)
            std::swap(run[front * itemBytes + b], run[back * itemBytes + b]);
    }
}

// The model of one call, for lines whose samples fit inside them.
void ModelMirror(std::uint32_t kind, std::int32_t bits, std::uint32_t pixels, std::uint32_t lineBytes,
                 std::uint32_t lines, std::uint8_t *first) {
    const std::size_t sample = bits > 8 ? 2 : 1;
    for (std::uint32_t i = 0; i < lines; ++i) {
        std::uint8_t *line = first + std::size_t{i} * lineBytes;
        switch (kind) {
        case 0: {
            // Pixel p is bit 7 - p % 8 of byte p / 8; the bits after the last
            // pixel of the last byte are padding and stay at the end, as zeros.
            const std::size_t b = (pixels + 7) / 8;
            const Bytes old(line, line + b);
            std::fill(line, line + b, std::uint8_t{0});
            for (std::size_t p = 0; p < pixels; ++p) {
                const std::size_t from = pixels - 1 - p;
                if ((old[from / 8] >> (7 - from % 8)) & 1)
                    line[p / 8] = static_cast<std::uint8_t>(line[p / 8] | (0x80 >> (p % 8)));
            }
            break;
        }
        case 1:
            ModelReverse(line, pixels, sample);
            break;
        case 3:
            ModelReverse(line, pixels, 3 * sample);
            break;
        case 2:
            for (std::uint32_t seg = 0; seg < 3; ++seg)
                ModelReverse(first + (std::size_t{i} * 3 + seg) * (lineBytes / 3) + 2, pixels, sample);
            break;
        }
    }
}

TEST(BitReversal, EveryEntryIsItsByteBackToFront) {
    for (unsigned v = 0; v < 256; ++v) {
        const auto byte = static_cast<std::uint8_t>(v);
        EXPECT_EQ(kBitReversal[v], ModelReverseBits(byte)) << v;
        EXPECT_EQ(kBitReversal[kBitReversal[v]], byte) << v;
    }
    EXPECT_EQ(kBitReversal[0xD3], 0xCB);
    EXPECT_EQ(kBitReversal[0x6E], 0x76);
    EXPECT_EQ(kBitReversal[0xFF], 0xFF);
    EXPECT_EQ(kBitReversal[0x01], 0x80);
}

struct MirrorCase {
    std::string name;
    std::uint32_t kind;
    std::int32_t bits;
    std::uint32_t pixels;
    std::uint32_t lineBytes;
    std::uint32_t lines;
    Bytes before;
    Bytes after;
};

class MirrorCaseTest : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorCaseTest, MirrorsInPlace) {
    const MirrorCase &c = GetParam();
    Bytes data = c.before;
    MirrorLines(c.kind, c.bits, c.pixels, c.lineBytes, c.lines, data.data());
    EXPECT_EQ(data, c.after);
}

INSTANTIATE_TEST_SUITE_P(
    DocumentedCases, MirrorCaseTest,
    ::testing::Values(
        MirrorCase{"OneBitEightPixels", 0, 1, 8, 1, 1, {0x01}, {0x80}},
        MirrorCase{"OneBitSixteenPixels", 0, 1, 16, 2, 1, {0x01, 0x03}, {0xC0, 0x80}},
        // The four bits without a pixel stay at the end of the mirrored line:
        // pixels 1010 1011 1100 come back as 0011 1101 0101.
        MirrorCase{"OneBitTwelvePixels", 0, 1, 12, 2, 1, {0xAB, 0xC7}, {0x3D, 0x50}},
        MirrorCase{"OneBitTwoLinesWithPadding",
                   0,
                   1,
                   9,
                   3,
                   2,
                   {0x80, 0x80, 0x77, 0x01, 0x00, 0x66},
                   {0x80, 0x80, 0x77, 0x40, 0x00, 0x66}},
        MirrorCase{"GreyBytes", 1, 8, 3, 3, 1, {1, 2, 3}, {3, 2, 1}},
        MirrorCase{"GreySixteenBit", 1, 16, 2, 4, 1, {0x02, 0x01, 0x04, 0x03}, {0x04, 0x03, 0x02, 0x01}},
        MirrorCase{
            "GreyLinesKeepTheirPadding", 1, 8, 3, 4, 2, {1, 2, 3, 9, 4, 5, 6, 9}, {3, 2, 1, 9, 6, 5, 4, 9}},
        MirrorCase{"ColourBytes", 3, 8, 2, 6, 1, {11, 12, 13, 21, 22, 23}, {21, 22, 23, 11, 12, 13}},
        MirrorCase{"ColourSixteenBitPixelsMoveAsOne",
                   3,
                   14,
                   2,
                   12,
                   1,
                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                   {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6}},
        MirrorCase{"ColourOddPixelCountKeepsTheMiddle",
                   3,
                   8,
                   3,
                   9,
                   1,
                   {1, 1, 1, 2, 2, 2, 3, 3, 3},
                   {3, 3, 3, 2, 2, 2, 1, 1, 1}},
        // Segment header "R" and one byte, then 1 2 3; green and blue segments on their own.
        MirrorCase{"LineSequentialSegments",
                   2,
                   8,
                   3,
                   15,
                   1,
                   {'R', 0, 1, 2, 3, 'G', 0, 4, 5, 6, 'B', 0, 7, 8, 9},
                   {'R', 0, 3, 2, 1, 'G', 0, 6, 5, 4, 'B', 0, 9, 8, 7}},
        MirrorCase{"LineSequentialSixteenBit",
                   2,
                   16,
                   2,
                   18,
                   1,
                   {'R', 7, 1, 2, 3, 4, 'G', 7, 5, 6, 7, 8, 'B', 7, 9, 10, 11, 12},
                   {'R', 7, 3, 4, 1, 2, 'G', 7, 7, 8, 5, 6, 'B', 7, 11, 12, 9, 10}},
        MirrorCase{"OnePixelChangesNothing", 3, 8, 1, 3, 1, {1, 2, 3}, {1, 2, 3}},
        MirrorCase{"NoLinesChangeNothing", 1, 8, 3, 3, 0, {1, 2, 3}, {1, 2, 3}},
        MirrorCase{"UnknownKindChangesNothing", 7, 8, 3, 3, 1, {1, 2, 3}, {1, 2, 3}}),
    [](const auto &param) { return param.param.name; });

// Random blocks of every kind and depth against the model, pixel counts from 0
// to 70 and some long lines, so that the paths that move many bytes at a time,
// their tails and odd middles are all met.
TEST(MirrorLinesModel, RandomBlocksMatchTheModel) {
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> byte(0, 255), pad(0, 5), lineCount(0, 4);
    for (std::uint32_t kind = 0; kind < 4; ++kind) {
        for (const std::int32_t bits : {1, 8, 14, 16}) {
            std::vector<std::uint32_t> counts;
            for (std::uint32_t pixels = 0; pixels <= 70; ++pixels)
                counts.push_back(pixels);
            // One-bit lines reach whole 16-byte steps only from 128 pixels on.
            for (const std::uint32_t pixels : {127u, 128u, 129u, 255u, 256u, 257u, 383u, 511u, 600u, 5100u})
                counts.push_back(pixels);
            for (const std::uint32_t pixels : counts) {
                const std::size_t sample = bits > 8 ? 2 : 1;
                std::size_t lineBytes = 0;
                switch (kind) {
                case 0:
                    lineBytes = (pixels + 7) / 8 + static_cast<std::size_t>(pad(rng));
                    break;
                case 1:
                    lineBytes = pixels * sample + static_cast<std::size_t>(pad(rng));
                    break;
                case 2:
                    lineBytes = 3 * (2 + pixels * sample) + static_cast<std::size_t>(pad(rng));
                    break;
                default:
                    lineBytes = 3 * pixels * sample + static_cast<std::size_t>(pad(rng));
                    break;
                }
                const auto lines = static_cast<std::uint32_t>(lineCount(rng));
                Bytes data(lines * lineBytes + 1);
                for (auto &b : data)
                    b = static_cast<std::uint8_t>(byte(rng));
                Bytes want = data;
                ModelMirror(kind, bits, pixels, static_cast<std::uint32_t>(lineBytes), lines, want.data());
                MirrorLines(kind, bits, pixels, static_cast<std::uint32_t>(lineBytes), lines, data.data());
                ASSERT_EQ(data, want) << "kind " << kind << " bits " << bits << " pixels " << pixels;
                // Mirroring twice gives the block back.
                MirrorLines(kind, bits, pixels, static_cast<std::uint32_t>(lineBytes), lines, data.data());
                ModelMirror(kind, bits, pixels, static_cast<std::uint32_t>(lineBytes), lines, want.data());
                ASSERT_EQ(data, want);
            }
        }
    }
}

// A pixel count larger than the line holds never reaches beyond the line: a
// tagged segment keeps the header of the next one, and the block's last line
// stays inside the block.
TEST(MirrorLinesBounds, PixelCountsBeyondTheLineStayInside) {
    // Segments of 5 bytes: two header bytes and room for 3 samples, 4 claimed.
    Bytes tagged{'R', 0, 1, 2, 3, 'G', 0, 4, 5, 6, 'B', 0, 7, 8, 9};
    MirrorLines(2, 8, 4, 15, 1, tagged.data());
    EXPECT_EQ(tagged, (Bytes{'R', 0, 3, 2, 1, 'G', 0, 6, 5, 4, 'B', 0, 9, 8, 7}));
    Bytes grey{1, 2, 3, 4};
    MirrorLines(1, 16, 3, 4, 1, grey.data());
    EXPECT_EQ(grey, (Bytes{3, 4, 1, 2}));
    Bytes colour{1, 2, 3, 4, 5, 6, 7};
    MirrorLines(3, 8, 3, 7, 1, colour.data());
    EXPECT_EQ(colour, (Bytes{4, 5, 6, 1, 2, 3, 7}));
    Bytes bits{0x01};
    MirrorLines(0, 1, 16, 1, 1, bits.data());
    EXPECT_EQ(bits, (Bytes{0x80}));
}

} // namespace
} // namespace orvand
