#include "calibration/shading.h"

#include <algorithm>
#include <cstring>

#include "driver_state.h"

namespace orvand {

namespace {

constexpr std::uint8_t kTagRed = 'R';
constexpr std::uint8_t kTagGreen = 'G';
// Samples of a tagged segment follow its tag byte and one more byte.
constexpr std::uint32_t kSegmentHeaderBytes = 2;

inline std::uint16_t LoadLe16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline void StoreLe16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t ChannelCount() {
    return gDriver.calibration.sequence.colourCalibration ? 3u : 1u;
}

// Where the samples of one channel lie: the first sample of each raw line and the
// distance between neighbouring pixels. Built once per channel, so the per-pixel loops
// below are the same for interleaved and tagged lines.
struct ChannelLines {
    const std::uint8_t *line[kMaxReferenceLines];
    std::uint32_t pixelStride;
};

// Pixel-interleaved lines: pixel j of channel c at 2 x (c + channels x j).
struct InterleavedLines {
    static bool Prepare(std::uint32_t, const std::uint8_t *) { return true; }
    static void Channel(ChannelLines &out, std::uint32_t c, std::uint32_t lineCount,
                        const std::uint8_t *rawLines) {
        const std::uint32_t lineBytes = gDriver.calibration.reference.refLineBytes;
        out.pixelStride = 2 * ChannelCount();
        for (std::uint32_t k = 0; k < lineCount; ++k) {
            out.line[k] = rawLines + static_cast<std::size_t>(k) * lineBytes + 2 * c;
        }
    }
};

// Tagged line-sequential lines: the segment lists give each channel's lines.
struct TaggedLines {
    static bool Prepare(std::uint32_t lineCount, const std::uint8_t *rawLines) {
        return CollectSegments(lineCount, rawLines);
    }
    static void Channel(ChannelLines &out, std::uint32_t c, std::uint32_t lineCount, const std::uint8_t *) {
        const ShadingWork &w = gDriver.calibration.work;
        const std::uint8_t *const *list = c == 0 ? w.redSegments : c == 1 ? w.greenSegments : w.blueSegments;
        out.pixelStride = 2;
        std::copy(list, list + lineCount, out.line);
    }
};

// The gain of one white mean a for channel constants T, H, N and percentage P.
// Depth 14 ignores P; 12 and 10 scale by P when it exceeds 100, within their limits.
template <int Depth> struct GainScale;

template <> struct GainScale<14> {
    static std::uint16_t Gain(std::uint32_t a, std::uint32_t t, std::uint32_t h, std::uint32_t n,
                              std::uint32_t) {
        if (a <= t) {
            return 0xFFFF;
        }
        if (a >= h) {
            return 0x2000;
        }
        return static_cast<std::uint16_t>(n / a);
    }
};

template <std::uint32_t Highest, std::uint32_t Lowest>
inline std::uint16_t ApplyPercent(std::uint32_t g, std::uint32_t p) {
    if (p <= 100) {
        return static_cast<std::uint16_t>(g);
    }
    const std::uint32_t scaled = (g & 0xFFFF) * p;
    if (scaled >= Highest * 100) {
        return static_cast<std::uint16_t>(Highest);
    }
    if (scaled <= Lowest * 100) {
        return static_cast<std::uint16_t>(Lowest);
    }
    return static_cast<std::uint16_t>(scaled / 100);
}

template <> struct GainScale<12> {
    static std::uint16_t Gain(std::uint32_t a, std::uint32_t t, std::uint32_t h, std::uint32_t n,
                              std::uint32_t p) {
        std::uint32_t g;
        if (a <= t) {
            g = 0xFFFF;
        } else if (a >= h) {
            g = 0x0800;
        } else {
            g = n / a;
        }
        return ApplyPercent<0xFFFF, 0x0800>(g, p);
    }
};

template <> struct GainScale<10> {
    static std::uint16_t Gain(std::uint32_t a, std::uint32_t t, std::uint32_t h, std::uint32_t n,
                              std::uint32_t p) {
        std::uint32_t g;
        if (16 * a <= t) {
            g = 0x0FFF;
        } else if (a >= h) {
            g = 0x0200;
        } else {
            g = n / a;
        }
        return ApplyPercent<0x0FFF, 0x0200>(g, p);
    }
};

// Fills the column of pixel j from every line of one channel.
inline void GatherColumn(std::uint16_t *column, const ChannelLines &lines, std::uint32_t lineCount,
                         std::uint32_t j) {
    const std::size_t offset = static_cast<std::size_t>(j) * lines.pixelStride;
    for (std::uint32_t k = 0; k < lineCount; ++k) {
        column[k] = LoadLe16(lines.line[k] + offset);
    }
}

// Fills the columns of pixels j .. j + kMeanLanes - 1 side by side.
inline void GatherRows(LaneRow *rows, const ChannelLines &lines, std::uint32_t lineCount, std::uint32_t j) {
    const std::size_t stride = lines.pixelStride;
    for (std::uint32_t k = 0; k < lineCount; ++k) {
        const std::uint8_t *p = lines.line[k] + j * stride;
        for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
            rows[k][l] = LoadLe16(p + l * stride);
        }
    }
}

// Hands store(j, mean) the mean of every pixel of one channel: whole groups of
// kMeanLanes pixels through the lane form of the mean, the last few one by one.
template <class Store>
void ReduceChannel(const ChannelLines &lines, std::uint32_t lineCount, std::uint32_t shift,
                   std::uint32_t pixels, LaneMean laneMean, ColumnMean columnMean, Store store) {
    ShadingWork &w = gDriver.calibration.work;
    std::uint16_t means[kMeanLanes];
    std::uint32_t j = 0;
    for (; pixels - j >= kMeanLanes; j += kMeanLanes) {
        GatherRows(w.sampleRows, lines, lineCount, j);
        laneMean(w.sampleRows, lineCount, shift, means);
        for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
            store(j + l, means[l]);
        }
    }
    for (; j < pixels; ++j) {
        GatherColumn(w.sampleColumn, lines, lineCount, j);
        store(j, columnMean(w.sampleColumn, lineCount, shift));
    }
}

template <int Depth, class Source> bool WhiteGains() {
    CalibrationState &cal = gDriver.calibration;
    const ReferenceLines &ref = cal.reference;
    const std::uint32_t lineCount = static_cast<std::uint32_t>(cal.parameters.whiteLineCount);
    const std::uint32_t shift = static_cast<std::uint32_t>(cal.parameters.whiteShift);
    if (lineCount > kMaxReferenceLines || !ReferenceGeometryFits()) {
        return false;
    }
    if (!Source::Prepare(lineCount, ref.whiteLines)) {
        return false;
    }
    const std::uint32_t channels = ChannelCount();
    const std::uint32_t pixels = ref.refPixels;
    ChannelLines lines;
    for (std::uint32_t c = 0; c < channels; ++c) {
        Source::Channel(lines, c, lineCount, ref.whiteLines);
        const std::uint32_t t = cal.shading.gainTarget[c];
        const std::uint32_t h = cal.shading.meanCeiling[c];
        const std::uint32_t n = cal.shading.gainNumerator[c];
        const std::uint32_t p = cal.sequence.balancePercent[c];
        std::uint8_t *table = ref.whiteBuffer + static_cast<std::size_t>(c) * pixels * 2;
        ReduceChannel(lines, lineCount, shift, pixels, cal.shading.whiteLaneMean, cal.shading.whiteMean,
                      [&](std::uint32_t j, std::uint32_t a) {
                          StoreLe16(table + 2 * static_cast<std::size_t>(j),
                                    GainScale<Depth>::Gain(a, t, h, n, p));
                      });
    }
    return true;
}

// Dark levels as 16-bit words (Word) or as their low bytes, planes packed.
template <bool Word, class Source> bool DarkLevels() {
    CalibrationState &cal = gDriver.calibration;
    const ReferenceLines &ref = cal.reference;
    const std::uint32_t lineCount = static_cast<std::uint32_t>(cal.parameters.darkLineCount);
    const std::uint32_t shift = static_cast<std::uint32_t>(cal.parameters.darkShift);
    if (lineCount > kMaxReferenceLines || !ReferenceGeometryFits()) {
        return false;
    }
    if (!Source::Prepare(lineCount, ref.darkLines)) {
        return false;
    }
    const std::uint32_t channels = ChannelCount();
    const std::uint32_t pixels = ref.refPixels;
    constexpr std::size_t kEntryBytes = Word ? 2 : 1;
    ChannelLines lines;
    for (std::uint32_t c = 0; c < channels; ++c) {
        Source::Channel(lines, c, lineCount, ref.darkLines);
        std::uint8_t *table = ref.darkBuffer + static_cast<std::size_t>(c) * pixels * kEntryBytes;
        ReduceChannel(lines, lineCount, shift, pixels, cal.shading.darkLaneMean, cal.shading.darkMean,
                      [&](std::uint32_t j, std::uint16_t d) {
                          if constexpr (Word) {
                              StoreLe16(table + 2 * static_cast<std::size_t>(j), d);
                          } else {
                              table[j] = static_cast<std::uint8_t>(d);
                          }
                      });
    }
    return true;
}

// Selection network for the middle of a column of n samples: Batcher's odd-even
// merge sort of n slots, cut down to the comparators that the middle slot(s) depend
// on, leaves there the same values as a full sort. Built for the pass's line count
// and kept until another count is met.
void BuildMedianNetwork(ShadingWork &w, std::uint32_t n) {
    std::uint32_t size = 0;
    std::uint32_t width = 1;
    while (width < n) {
        width <<= 1;
    }
    // Comparators reaching beyond n are left out: those slots would hold maxima.
    for (std::uint32_t p = 1; p < width; p <<= 1) {
        for (std::uint32_t k = p; k >= 1; k >>= 1) {
            for (std::uint32_t j = k % p; j + k < n; j += 2 * k) {
                for (std::uint32_t i = 0; i < k && i + j + k < n; ++i) {
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p)) {
                        w.medianLow[size] = static_cast<std::uint8_t>(i + j);
                        w.medianHigh[size] = static_cast<std::uint8_t>(i + j + k);
                        ++size;
                    }
                }
            }
        }
    }
    // From the last comparator back, keep those whose outputs are still needed.
    bool needed[kMaxReferenceLines] = {};
    needed[n / 2] = true;
    if (n % 2 == 0) {
        needed[n / 2 - 1] = true;
    }
    std::uint32_t kept = size;
    for (std::uint32_t c = size; c-- > 0;) {
        if (needed[w.medianLow[c]] || needed[w.medianHigh[c]]) {
            needed[w.medianLow[c]] = needed[w.medianHigh[c]] = true;
            --kept;
            w.medianLow[kept] = w.medianLow[c];
            w.medianHigh[kept] = w.medianHigh[c];
        }
    }
    w.medianFirst = kept;
    w.medianComparators = size;
    w.medianNetworkLines = n;
}

// Samples are compared as signed 16-bit values with the top bit flipped, which keeps
// their order.
constexpr std::uint16_t kOrderFlip = 0x8000;

// kMeanLanes samples side by side as one value: each step of the lane median is a
// few vector operations, and a checked build tests each row access once.
typedef std::int16_t Lanes16 __attribute__((vector_size(2 * kMeanLanes)));
typedef std::uint16_t ULanes16 __attribute__((vector_size(2 * kMeanLanes)));
typedef std::uint32_t Lanes32 __attribute__((vector_size(4 * kMeanLanes)));
static_assert(sizeof(Lanes16) == sizeof(LaneRow));

} // namespace

bool ReferenceGeometryFits() {
    const CalibrationState &cal = gDriver.calibration;
    const std::uint64_t pixels = cal.reference.refPixels;
    const std::uint64_t lineBytes = cal.reference.refLineBytes;
    const std::uint64_t channels = ChannelCount();
    if (pixels == 0 || lineBytes == 0) {
        return false;
    }
    if (cal.shading.taggedLines && channels == 3) {
        return cal.reference.segmentBytes >= kSegmentHeaderBytes + 2 * pixels;
    }
    return lineBytes >= 2 * channels * pixels;
}

bool SelectShadingRoutines() {
    CalibrationState &cal = gDriver.calibration;
    ShadingSelection &s = cal.shading;
    const std::uint32_t entries = gDriver.setup.values.deviceToneEntries;
    const bool tagged = cal.parameters.colourLineFormat == device_info::kLineSequentialTagged;

    std::uint16_t targets[3];
    for (int c = 0; c < 3; ++c) {
        targets[c] = cal.sequence.colourCalibration ? cal.parameters.channelTarget[c]
                                                    : cal.parameters.channelTarget[1];
    }

    std::uint32_t ceilingShift;
    std::uint32_t numeratorShift;
    switch (entries) {
    case 16384:
        ceilingShift = 3;
        numeratorShift = 16;
        s.whiteGainRoutine = WhiteGains14;
        s.darkLevelRoutine = DarkLevelWords;
        s.whiteMean = cal.sequence.trimmedWhite ? TrimmedMean : MedianWindowMean;
        s.whiteLaneMean = cal.sequence.trimmedWhite ? TrimmedMeanLanes : MedianWindowMeanLanes;
        s.taggedLines = false;
        break;
    case 4096:
        ceilingShift = 5;
        numeratorShift = 16;
        s.whiteGainRoutine = tagged ? TaggedWhiteGains12 : WhiteGains12;
        s.darkLevelRoutine = tagged ? TaggedDarkLevelBytes : DarkLevelBytes;
        s.whiteMean = MedianWindowMean;
        s.whiteLaneMean = MedianWindowMeanLanes;
        s.taggedLines = tagged;
        break;
    case 1024:
        ceilingShift = 3;
        numeratorShift = 12;
        s.whiteGainRoutine = tagged ? TaggedWhiteGains10 : WhiteGains10;
        s.darkLevelRoutine = tagged ? TaggedDarkLevelBytes : DarkLevelBytes;
        s.whiteMean = MedianWindowMean;
        s.whiteLaneMean = MedianWindowMeanLanes;
        s.taggedLines = tagged;
        break;
    default:
        return false;
    }
    s.darkMean = PlainMean;
    s.darkLaneMean = PlainMeanLanes;
    for (int c = 0; c < 3; ++c) {
        const std::uint16_t target =
            entries == 16384 ? static_cast<std::uint16_t>(targets[c] << 6) : targets[c];
        s.gainTarget[c] = target;
        s.meanCeiling[c] = std::uint32_t{target} << ceilingShift;
        s.gainNumerator[c] = std::uint32_t{target} << numeratorShift;
    }
    return true;
}

std::uint16_t PlainMean(std::uint16_t *column, std::uint32_t count, std::uint32_t shift) {
    std::uint32_t sum = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        sum += column[k];
    }
    return static_cast<std::uint16_t>(sum >> shift);
}

std::uint16_t TrimmedMean(std::uint16_t *column, std::uint32_t count, std::uint32_t shift) {
    std::uint32_t sum = 0;
    std::uint32_t lo = 0xFFFF;
    std::uint32_t hi = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t s = column[k];
        sum += s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
    }
    if (count == 0) {
        return 0;
    }
    return static_cast<std::uint16_t>((sum - lo - hi) >> shift);
}

// The mean of the samples strictly within 95 % and 105 % of the column's median.
// Only the one or two middle samples are needed, so the column is partitioned
// around its middle rather than fully sorted.
std::uint16_t MedianWindowMean(std::uint16_t *column, std::uint32_t count, std::uint32_t) {
    if (count == 0) {
        return 0;
    }
    const std::uint32_t half = count / 2;
    std::nth_element(column, column + half, column + count);
    std::uint32_t median = column[half];
    if (count % 2 == 0) {
        const std::uint32_t below = *std::max_element(column, column + half);
        median = (below + median) / 2;
    }
    const std::uint32_t lower = 95 * median / 100;
    const std::uint32_t upper = 105 * median / 100;
    std::uint32_t sum = 0;
    std::uint32_t lo = 0xFFFF;
    std::uint32_t hi = 0;
    std::uint32_t inSum = 0;
    std::uint32_t inCount = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t s = column[k];
        sum += s;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
        const bool inside = lower < s && s < upper;
        inSum += inside ? s : 0;
        inCount += inside ? 1 : 0;
    }
    if (inCount != 0) {
        return static_cast<std::uint16_t>(inSum / inCount);
    }
    if (count <= 2) {
        return static_cast<std::uint16_t>(sum / count);
    }
    return static_cast<std::uint16_t>((sum - hi - lo) / (count - 2));
}

void PlainMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t shift, std::uint16_t *means) {
    std::uint32_t sum[kMeanLanes] = {};
    for (std::uint32_t k = 0; k < count; ++k) {
        for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
            sum[l] += rows[k][l];
        }
    }
    for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
        means[l] = static_cast<std::uint16_t>(sum[l] >> shift);
    }
}

void TrimmedMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t shift, std::uint16_t *means) {
    std::uint32_t sum[kMeanLanes] = {};
    std::uint32_t lo[kMeanLanes];
    std::uint32_t hi[kMeanLanes] = {};
    for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
        lo[l] = 0xFFFF;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
            const std::uint32_t s = rows[k][l];
            sum[l] += s;
            lo[l] = std::min(lo[l], s);
            hi[l] = std::max(hi[l], s);
        }
    }
    for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
        means[l] =
            count == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>((sum[l] - lo[l] - hi[l]) >> shift);
    }
}

void MedianWindowMeanLanes(const LaneRow *rows, std::uint32_t count, std::uint32_t, std::uint16_t *means) {
    if (count == 0 || count > kMaxReferenceLines) {
        std::fill(means, means + kMeanLanes, std::uint16_t{0});
        return;
    }
    ShadingWork &w = gDriver.calibration.work;
    if (w.medianNetworkLines != count) {
        BuildMedianNetwork(w, count);
    }
    // The columns in comparable form, sorted towards their middle by the network:
    // a comparator is one minimum and one maximum over all lanes of two rows.
    Lanes16 slots[kMaxReferenceLines];
    for (std::uint32_t k = 0; k < count; ++k) {
        Lanes16 row;
        std::memcpy(&row, rows[k], sizeof row);
        slots[k] = row ^ static_cast<std::int16_t>(kOrderFlip);
    }
    for (std::uint32_t c = w.medianFirst; c < w.medianComparators; ++c) {
        const Lanes16 x = slots[w.medianLow[c]];
        const Lanes16 y = slots[w.medianHigh[c]];
        const Lanes16 less = x < y; // all ones where x is the smaller
        slots[w.medianLow[c]] = (x & less) | (y & ~less);
        slots[w.medianHigh[c]] = (y & less) | (x & ~less);
    }
    const std::uint32_t upperSlot = count / 2;
    const std::uint32_t lowerSlot = count % 2 ? upperSlot : upperSlot - 1;
    const Lanes32 below = __builtin_convertvector(
        __builtin_convertvector(slots[lowerSlot] ^ static_cast<std::int16_t>(kOrderFlip), ULanes16), Lanes32);
    const Lanes32 above = __builtin_convertvector(
        __builtin_convertvector(slots[upperSlot] ^ static_cast<std::int16_t>(kOrderFlip), ULanes16), Lanes32);
    const Lanes32 median = (below + above) / 2;
    const Lanes32 lower = 95 * median / 100;
    const Lanes32 upper = 105 * median / 100;
    Lanes32 sum = {}, inSum = {}, inCount = {}, hi = {};
    Lanes32 lo = sum + 0xFFFFu;
    for (std::uint32_t k = 0; k < count; ++k) {
        ULanes16 row;
        std::memcpy(&row, rows[k], sizeof row);
        const Lanes32 s = __builtin_convertvector(row, Lanes32);
        sum += s;
        // Comparisons give all ones where they hold.
        const Lanes32 smaller = static_cast<Lanes32>(s < lo);
        const Lanes32 larger = static_cast<Lanes32>(s > hi);
        lo = (s & smaller) | (lo & ~smaller);
        hi = (s & larger) | (hi & ~larger);
        const Lanes32 inside = static_cast<Lanes32>((lower < s) & (s < upper));
        inSum += s & inside;
        inCount -= inside;
    }
    for (std::uint32_t l = 0; l < kMeanLanes; ++l) {
        if (inCount[l] != 0) {
            means[l] = static_cast<std::uint16_t>(inSum[l] / inCount[l]);
        } else if (count <= 2) {
            means[l] = static_cast<std::uint16_t>(sum[l] / count);
        } else {
            means[l] = static_cast<std::uint16_t>((sum[l] - hi[l] - lo[l]) / (count - 2));
        }
    }
}

bool WhiteGains14() {
    return WhiteGains<14, InterleavedLines>();
}
bool WhiteGains12() {
    return WhiteGains<12, InterleavedLines>();
}
bool WhiteGains10() {
    return WhiteGains<10, InterleavedLines>();
}
bool TaggedWhiteGains12() {
    return WhiteGains<12, TaggedLines>();
}
bool TaggedWhiteGains10() {
    return WhiteGains<10, TaggedLines>();
}
bool DarkLevelWords() {
    return DarkLevels<true, InterleavedLines>();
}
bool DarkLevelBytes() {
    return DarkLevels<false, InterleavedLines>();
}
bool TaggedDarkLevelBytes() {
    return DarkLevels<false, TaggedLines>();
}

bool CollectSegments(std::uint32_t lineCount, const std::uint8_t *rawLines) {
    CalibrationState &cal = gDriver.calibration;
    ShadingWork &w = cal.work;
    w.redCount = w.greenCount = w.blueCount = 0;
    if (lineCount > kMaxReferenceLines) {
        return false;
    }
    if (!cal.sequence.colourCalibration) {
        // One channel: every raw line is one untagged segment.
        const std::uint32_t lineBytes = cal.reference.refLineBytes;
        for (std::uint32_t k = 0; k < lineCount; ++k) {
            w.redSegments[k] = rawLines + static_cast<std::size_t>(k) * lineBytes;
        }
        w.redCount = lineCount;
        return true;
    }
    const std::uint32_t segmentBytes = cal.reference.segmentBytes;
    const std::uint8_t *segment = rawLines;
    for (std::uint32_t i = 0; i < 3 * lineCount; ++i, segment += segmentBytes) {
        const std::uint8_t tag = segment[0];
        const std::uint8_t **list;
        std::uint32_t *n;
        if (tag == kTagRed) {
            list = w.redSegments;
            n = &w.redCount;
        } else if (tag == kTagGreen) {
            list = w.greenSegments;
            n = &w.greenCount;
        } else {
            list = w.blueSegments;
            n = &w.blueCount;
        }
        // A colour met more often than there are lines means a malformed reference scan.
        if (*n == lineCount) {
            return false;
        }
        list[(*n)++] = segment + kSegmentHeaderBytes;
    }
    // 3 x lineCount segments with none over lineCount: every colour has exactly lineCount.
    return true;
}

} // namespace orvand
