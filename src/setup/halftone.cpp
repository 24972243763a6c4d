#include "setup/halftone.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "command/commands.h"
#include "driver_state.h"
#include "setup/settings.h"

namespace orvand {

namespace {

// The built-in threshold matrices, row by row.
constexpr std::uint8_t kPattern0[64] = {
    98,  77,  49,  105, 154, 175, 203, 144, 46,  28,  32,  84,  210, 228, 224, 168, //
    70,  39,  35,  56,  182, 217, 221, 196, 119, 42,  63,  91,  130, 214, 189, 161, //
    158, 179, 207, 151, 102, 81,  53,  112, 210, 228, 224, 172, 46,  28,  32,  88,  //
    186, 217, 221, 200, 74,  39,  35,  60,  137, 214, 193, 165, 126, 42,  67,  95};
constexpr std::uint8_t kPattern1[64] = {
    18,  32,  21,  35,  25,  39,  28,  42,  46,  60,  49,  63,  53,  67,  56,  70,  //
    74,  88,  77,  91,  81,  95,  84,  98,  102, 116, 105, 119, 109, 123, 112, 126, //
    130, 144, 133, 147, 137, 151, 140, 154, 158, 172, 161, 175, 165, 179, 168, 182, //
    186, 200, 189, 203, 193, 207, 196, 210, 214, 228, 217, 231, 221, 235, 224, 238};
constexpr std::uint8_t kPattern2[64] = {
    18, 46, 74, 102, 130, 158, 186, 214, 21, 49, 77, 105, 133, 161, 189, 217, //
    25, 53, 81, 109, 137, 165, 193, 221, 28, 56, 84, 112, 140, 168, 196, 224, //
    32, 60, 88, 116, 144, 172, 200, 228, 35, 63, 91, 119, 147, 175, 203, 231, //
    39, 67, 95, 123, 151, 179, 207, 235, 42, 70, 98, 126, 154, 182, 210, 238};
constexpr std::uint8_t kPattern3[64] = {
    21, 130, 49, 158, 28, 137, 56, 165, 186, 77,  214, 105, 193, 84,  221, 112, //
    63, 172, 35, 144, 70, 179, 42, 151, 228, 119, 200, 91,  235, 126, 207, 98,  //
    28, 137, 56, 165, 21, 130, 49, 158, 193, 84,  221, 112, 186, 77,  214, 105, //
    70, 179, 42, 151, 63, 172, 35, 144, 235, 126, 207, 98,  228, 119, 200, 91};
constexpr std::uint8_t kPattern4[36] = {36,  44,  52,  132, 228, 220, 28,  20,  68,  148, 236, 212, //
                                        116, 100, 84,  164, 180, 196, 140, 228, 220, 36,  44,  60,  //
                                        156, 236, 212, 28,  20,  76,  172, 188, 204, 124, 108, 92};
constexpr std::uint8_t kPattern5[25] = {236, 101, 110, 119, 128, 227, 91,  29,  38,  137, 218, 83, 20,
                                        47,  146, 209, 74,  65,  56,  155, 200, 191, 182, 173, 164};
constexpr std::uint8_t kPattern6[25] = {227, 191, 119, 155, 236, 146, 83,  56,  91,  200, 110, 47, 20,
                                        29,  128, 182, 74,  38,  65,  164, 218, 137, 101, 173, 209};
constexpr std::uint8_t kPattern7[16] = {107, 121, 135, 149, 93,  23,  37,  163,
                                        79,  65,  51,  177, 233, 219, 205, 191};
constexpr std::uint8_t kPattern8[16] = {149, 135, 107, 65,  121, 93,  51,  191,
                                        79,  37,  177, 219, 23,  163, 205, 233};
constexpr std::uint8_t kPattern9[16] = {219, 163, 107, 233, 93,  37, 51,  177,
                                        149, 23,  65,  121, 205, 79, 135, 191};
constexpr std::uint8_t kPattern10[9] = {40, 150, 84, 216, 128, 172, 106, 194, 62};
constexpr std::uint8_t kPattern11[4] = {44, 212, 156, 100};

constexpr std::uint8_t kThresholdLevel = 128;

} // namespace

const std::array<BuiltInPattern, kBuiltInPatternCount> kBuiltInPatterns{{
    {8, kPattern0},
    {8, kPattern1},
    {8, kPattern2},
    {8, kPattern3},
    {6, kPattern4},
    {5, kPattern5},
    {5, kPattern6},
    {4, kPattern7},
    {4, kPattern8},
    {4, kPattern9},
    {3, kPattern10},
    {2, kPattern11},
}};

const std::array<std::uint16_t, kBuiltInPatternCount> kPatternDescriptors = [] {
    std::array<std::uint16_t, kBuiltInPatternCount> descriptors{};
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        const unsigned side = kBuiltInPatterns[i].side;
        descriptors[i] = static_cast<std::uint16_t>((side << 12) | (side << 8) | i);
    }
    return descriptors;
}();

// ---------------------------------------------------------------------------
// The line routines.
//
// A line is done in chunks of one expanded pattern row (kChunk pixels or a little
// more, always a whole number of pattern periods and of output bytes, so every
// chunk starts at pattern column 0 and on a byte boundary). Stage one turns the
// chunk's samples into 0/1 flags against the expanded row; stage two packs eight
// flags into one byte. With a level table that never falls, "level < threshold"
// equals "sample < cut" for a per-threshold cut; with one that never rises, it
// equals "not sample < cut". Stage one then needs no table look-up (the direct
// form); otherwise the samples go through the level table.
// ---------------------------------------------------------------------------
namespace {

BinariserState &Binariser() {
    return gDriver.setup.binariser;
}

// Packs eight 0/1 flags (the first in bit 7) into one byte.
inline std::uint8_t PackEight(const std::uint8_t *flags) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t word;
        std::memcpy(&word, flags, sizeof word);
        // Flag j sits at bit 8j; the product gathers it at bit 63 - j.
        return static_cast<std::uint8_t>((word * 0x8040201008040201ull) >> 56);
    } else {
        unsigned byte = 0;
        for (int j = 0; j < 8; ++j) {
            byte = (byte << 1) | flags[j];
        }
        return static_cast<std::uint8_t>(byte);
    }
}

template <bool kDirect>
void FlagChunk(std::uint8_t *flags, const std::uint8_t *source, const std::uint8_t *row, std::uint32_t count,
               const std::uint8_t *levels) {
    if constexpr (kDirect) {
        const std::uint8_t flip = Binariser().tables.cutFlip;
        for (std::uint32_t i = 0; i < count; ++i) {
            flags[i] = static_cast<std::uint8_t>((source[i] < row[i] ? 1 : 0) ^ flip);
        }
    } else {
        // The look-ups first, eight samples per load, then a compare loop the
        // compiler can vectorise.
        std::uint32_t i = 0;
        for (; std::endian::native == std::endian::little && i + 8 <= count; i += 8) {
            std::uint64_t samples;
            std::memcpy(&samples, source + i, sizeof samples);
            for (unsigned j = 0; j < 8; ++j) {
                flags[i + j] = levels[(samples >> (8 * j)) & 0xFFu];
            }
        }
        for (; i < count; ++i) {
            flags[i] = levels[source[i]];
        }
        for (std::uint32_t k = 0; k < count; ++k) {
            flags[k] = flags[k] < row[k] ? 1 : 0;
        }
    }
}

template <bool kDirect>
void PackLine(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount,
              const std::uint8_t *row) {
    if (pixelCount <= 0) {
        return;
    }
    const BinariserState &b = Binariser();
    const std::uint32_t chunk = b.tables.chunk;
    const std::uint8_t invert = b.invertMask;
    const std::uint8_t *levels = b.levelTable.data();
    alignas(16) std::uint8_t flags[kMaxBinariserChunk + 8];

    std::uint32_t left = static_cast<std::uint32_t>(pixelCount);
    while (left > 0) {
        const std::uint32_t count = std::min(left, chunk);
        FlagChunk<kDirect>(flags, source, row, count, levels);
        const std::uint32_t whole = count / 8;
        for (std::uint32_t k = 0; k < whole; ++k) {
            destination[k] = static_cast<std::uint8_t>(PackEight(flags + 8 * k) ^ invert);
        }
        const std::uint32_t rest = count % 8;
        if (rest != 0) {
            std::memset(flags + count, 0, 8);
            destination[whole] = static_cast<std::uint8_t>(PackEight(flags + 8 * whole) ^ invert);
        }
        source += count;
        destination += whole;
        left -= count;
    }
}

// The expanded row a line compares against: cuts in the direct form, else thresholds.
template <bool kDirect> const std::uint8_t *ExpandedRow(const BinariserTables &t, unsigned row) {
    return kDirect ? t.cuts[row] : t.thresholds[row];
}

template <bool kDirect>
void DitherLineOf(std::uint8_t *destination, const std::uint8_t *source, std::int32_t n) {
    BinariserState &b = Binariser();
    PackLine<kDirect>(destination, source, n, ExpandedRow<kDirect>(b.tables, b.ditherRow));
    if (++b.ditherRow >= b.ditherSize) {
        b.ditherRow = 0;
    }
}

template <bool kDirect>
void ThresholdLineOf(std::uint8_t *destination, const std::uint8_t *source, std::int32_t n) {
    PackLine<kDirect>(destination, source, n, ExpandedRow<kDirect>(Binariser().tables, 0));
}

// The number of samples whose level lies below the threshold under a level table
// that never falls (they are the samples below it), or the number whose level does
// not under one that never rises (the samples below it are the light ones).
unsigned CutOf(const std::array<std::uint8_t, 256> &levels, std::uint8_t threshold, bool falling) {
    if (falling) {
        return static_cast<unsigned>(
            std::upper_bound(levels.begin(), levels.end(), threshold,
                             [](std::uint8_t t, std::uint8_t level) { return level < t; }) -
            levels.begin());
    }
    return static_cast<unsigned>(std::lower_bound(levels.begin(), levels.end(), threshold) - levels.begin());
}

// Expands the thresholds of each pattern row (side x side matrix; a single row of
// 128 for the fixed threshold) over one chunk and decides between the direct and
// the looked-up form. Answers true for the direct form.
bool PrepareRows(BinariserState &b, const std::uint8_t *matrix, unsigned side) {
    BinariserTables &t = b.tables;
    const unsigned period = std::lcm(side, 8u);
    t.chunk = period * ((kBinariserChunk + period - 1) / period);
    const bool rising = std::is_sorted(b.levelTable.begin(), b.levelTable.end());
    const bool falling = !rising && std::is_sorted(b.levelTable.rbegin(), b.levelTable.rend());
    t.cutFlip = falling ? 1 : 0;
    bool direct = rising || falling;
    const unsigned rows = matrix ? side : 1u;
    for (unsigned r = 0; r < rows; ++r) {
        for (unsigned i = 0; i < t.chunk; ++i) {
            const std::uint8_t threshold = matrix ? matrix[r * side + i % side] : kThresholdLevel;
            t.thresholds[r][i] = threshold;
            if (direct) {
                // A cut of 256 (every sample on one side) does not fit a byte.
                const unsigned cut = CutOf(b.levelTable, threshold, falling);
                direct = cut < 256;
                t.cuts[r][i] = static_cast<std::uint8_t>(cut);
            }
        }
    }
    return direct;
}

// Refuses a scan whose halftone would not fit its buffer (or has no pattern to send).
constexpr ResultCode kPatternRefused = rc::PARAMETER_VALUE_INVALID;

} // namespace

void DitherLine(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount) {
    DitherLineOf<false>(destination, source, pixelCount);
}

void ThresholdLine(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount) {
    ThresholdLineOf<false>(destination, source, pixelCount);
}

void SelectBinariser(std::int32_t polarity, const std::uint8_t *levelTable, std::int32_t index,
                     std::uint8_t *patternBuffer, const std::uint8_t *hostPattern, std::uint16_t size) {
    BinariserState &b = Binariser();
    b.invertMask = polarity == 1 ? 0x00 : 0xFF;
    b.ditherRow = 0;
    if (levelTable == nullptr) {
        std::iota(b.levelTable.begin(), b.levelTable.end(), std::uint8_t{0});
    } else if (levelTable != b.levelTable.data()) {
        std::memcpy(b.levelTable.data(), levelTable, b.levelTable.size());
    }

    if (index >= 0 && index < kBuiltInPatternCount) {
        const BuiltInPattern &pattern = kBuiltInPatterns[static_cast<std::size_t>(index)];
        const unsigned side = pattern.side;
        b.ditherMatrix = pattern.thresholds;
        if (patternBuffer != nullptr) {
            patternBuffer[0] = pattern.side;
            std::memcpy(patternBuffer + 1, pattern.thresholds, side * side);
        }
        b.ditherSize = pattern.side;
        b.routine = PrepareRows(b, b.ditherMatrix, side) ? DitherLineOf<true> : DitherLineOf<false>;
        return;
    }
    // A host pattern larger than the copy is never taken (the halftone step refuses
    // it before it gets here); the fixed threshold is used instead.
    if (hostPattern != nullptr && size != 0 && size <= kMaxDitherPatternSide) {
        std::memcpy(b.userMatrixCopy.data(), hostPattern, std::size_t{size} * size);
        b.ditherMatrix = b.userMatrixCopy.data();
        b.ditherSize = size;
        b.routine = PrepareRows(b, b.ditherMatrix, size) ? DitherLineOf<true> : DitherLineOf<false>;
        return;
    }
    b.ditherSize = size;
    b.routine = PrepareRows(b, nullptr, 1) ? ThresholdLineOf<true> : ThresholdLineOf<false>;
}

void Binarise(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount) {
    const BinariseRoutine routine = Binariser().routine;
    if (routine != nullptr) {
        routine(destination, source, pixelCount);
    }
}

bool LoadHalftone(ScanSettings &settings) {
    const ScanValues &v = gDriver.setup.values;
    if (!v.biLevel) {
        return true;
    }
    BinariserState &b = Binariser();

    // Level table: the first host tone table sampled at the code's stride, or identity.
    const std::uint16_t options = settings.optionFlags;
    const auto *hostTable = static_cast<const std::uint8_t *>(settings.toneTable);
    if ((options & kOptionHostTones) && hostTable != nullptr) {
        const std::uint16_t code = settings.toneTableSize;
        const std::size_t stride = code == 4 ? 4 : code == 16 ? 16 : 1;
        for (std::size_t i = 0; i < b.levelTable.size(); ++i) {
            b.levelTable[i] = hostTable[i * stride];
        }
    } else {
        std::iota(b.levelTable.begin(), b.levelTable.end(), std::uint8_t{0});
    }

    const std::uint16_t method = settings.binarisation;
    const std::uint16_t size = settings.userPatternSize;
    const std::uint8_t *hostPattern = settings.userPattern;
    PatternBuffer pattern{};
    if ((method & (kBinariseBuiltIn | kBinariseHostPattern)) == 0) {
        SelectBinariser(1, b.levelTable.data(), -1, nullptr, nullptr, 0);
        return true;
    }
    if (method & kBinariseHostPattern) {
        if (v.driverBinarises) {
            if (size > kMaxDitherPatternSide) {
                StoreOwnResult(&settings, kPatternRefused);
                return false;
            }
            SelectBinariser(1, b.levelTable.data(), -1, nullptr, hostPattern, size);
            return true;
        }
        if (size > kMaxSentPatternSide || (size != 0 && hostPattern == nullptr)) {
            StoreOwnResult(&settings, kPatternRefused);
            return false;
        }
        pattern[0] = static_cast<std::uint8_t>(size);
        if (size != 0) {
            std::memcpy(pattern.data() + 1, hostPattern, std::size_t{size} * size);
        }
    } else {
        const std::uint16_t index = settings.patternIndex;
        if (!v.driverBinarises && index >= kBuiltInPatternCount) {
            StoreOwnResult(&settings, kPatternRefused);
            return false;
        }
        SelectBinariser(1, b.levelTable.data(), index, pattern.data(), nullptr, 0);
        if (v.driverBinarises) {
            return true;
        }
    }
    const unsigned side = pattern[0];
    const ResultCode code = TransferHalftone(pattern.data(), static_cast<std::uint16_t>(side * side + 1));
    StoreStepResult(&settings, code);
    return code == kSuccess;
}

} // namespace orvand
