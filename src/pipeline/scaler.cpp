#include "pipeline/scaler.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "driver_state.h"

namespace orvand {

// Samples above 8 bits are little-endian 16-bit values; they are read and
// written through the host's own 16-bit type.
static_assert(std::endian::native == std::endian::little, "16-bit samples are stored low byte first");

namespace {

ScalerState &Scaler() {
    return gDriver.pipeline.scaler;
}

// Destination sizes above this are outside the scaler's arithmetic: every
// product of a difference and a weight must stay within 32 bits.
constexpr std::uint32_t kMaxDestination = 65535;

// The factors of one blend of weight w over m.
template <class T, BlendFall F>
ScaleColumn BlendFactors(std::uint32_t prev, std::uint32_t cur, std::uint32_t w, std::uint32_t m) {
    ScaleColumn column{prev, cur, 0, 0};
    if (w >= m) {
        // The later sample itself: d = 0 yields it for every line.
        column.prevPixel = cur;
        return column;
    }
    column.riseFactor = RiseFactor<T>(w, m);
    column.fallFactor = F == BlendFall::TowardSmaller ? FloorFactor<T>(w, m) : column.riseFactor;
    return column;
}

template <class T> inline std::uint32_t Load(const std::uint8_t *base, std::size_t index) {
    T v;
    std::memcpy(&v, base + index * sizeof(T), sizeof(T));
    return v;
}

template <class T> inline void Store(std::uint8_t *base, std::size_t index, std::uint32_t v) {
    const T t = static_cast<T>(v);
    std::memcpy(base + index * sizeof(T), &t, sizeof(T));
}

// ---------------------------------------------------------------------------
// Line routines, chosen per frame.
// ---------------------------------------------------------------------------

// One blend of a whole line: out[s] from prev[s] and cur[s] for n samples.
template <class T, BlendFall F>
void BlendSamples(std::uint8_t *out, const std::uint8_t *prev, const std::uint8_t *cur, std::uint32_t n,
                  std::uint32_t rise, std::uint32_t fall) {
    if constexpr (sizeof(T) == 1) {
        const auto riseHigh = static_cast<std::uint16_t>(rise >> 16);
        const auto riseLow = static_cast<std::uint16_t>(rise);
        const auto fallHigh = static_cast<std::uint16_t>(fall >> 16);
        const auto fallLow = static_cast<std::uint16_t>(fall);
        for (std::uint32_t s = 0; s < n; ++s) {
            out[s] = BlendByte<F>(prev[s], cur[s], riseHigh, riseLow, fallHigh, fallLow);
        }
    } else {
        for (std::uint32_t s = 0; s < n; ++s) {
            Store<T>(out, s, BlendSample<T, F>(Load<T>(prev, s), Load<T>(cur, s), rise, fall));
        }
    }
}

// Byte frames keep each destination sample's factors split for BlendByte: in
// the place of the n 32-bit factors, the n high halves and then the n low ones.
struct SplitFactors {
    std::uint16_t *high;
    std::uint16_t *low;
};

SplitFactors Split(std::uint32_t *factors, std::size_t n) {
    auto *high = reinterpret_cast<std::uint16_t *>(factors);
    return {high, high + n};
}

// Vertical blend of n samples with weight w of m (w < m).
template <class T, BlendFall F>
void BlendLine(std::uint8_t *out, const std::uint8_t *prev, const std::uint8_t *cur, std::uint32_t n,
               std::uint32_t w, std::uint32_t m) {
    const ScaleColumn f = BlendFactors<T, F>(0, 1, w, m);
    if (f.prevPixel == f.curPixel) {
        std::memcpy(out, cur, static_cast<std::size_t>(n) * sizeof(T));
        return;
    }
    BlendSamples<T, F>(out, prev, cur, n, f.riseFactor, f.fallFactor);
}

// The line before the first line of a frame. Colour: a copy. Grey: every pixel
// extrapolated from the first line and the next one.
void ColourEdgeLine(std::uint8_t *edge, const std::uint8_t *first, const std::uint8_t *) {
    std::memcpy(edge, first, Scaler().setup.srcBytesPerLine);
}

template <class T>
void GreyEdgeLine(std::uint8_t *edge, const std::uint8_t *first, const std::uint8_t *next) {
    const std::uint32_t pixels = std::min(Scaler().setup.srcPixels, Scaler().lineSamples);
    for (std::uint32_t x = 0; x < pixels; ++x) {
        Store<T>(edge, x, ExtrapolateEdge(Load<T>(first, x), Load<T>(next, x)));
    }
}

// Equal widths: the line is copied, as far as both lines reach.
void CopyLine(std::uint8_t *dst, const std::uint8_t *src) {
    const ScalerState &s = Scaler();
    std::memcpy(dst, src, s.lineCopyBytes);
    std::memset(dst + s.lineCopyBytes, 0, s.setup.dstBytesPerLine - s.lineCopyBytes);
}

// A source line without a pixel gives a destination line of zeros.
void ZeroLine(std::uint8_t *dst, const std::uint8_t *) {
    std::memset(dst, 0, Scaler().setup.dstBytesPerLine);
}

// The horizontal routines. Each destination pixel j blends, channel by channel,
// the pixels columns[j].prevPixel and columns[j].curPixel of the source line
// with the column's factors; the first edgeColumns pixels blend from the
// extrapolated value before the first pixel toward pixel 0.
template <class T, unsigned C, BlendFall F> void BlendColumns(std::uint8_t *dst, const std::uint8_t *src) {
    const ScalerState &s = Scaler();
    const ScaleColumn *columns = s.columns;
    const std::uint32_t edgeColumns = s.edgeColumns;
    const std::uint32_t pixels = s.planDstPixels;
    T *prev = reinterpret_cast<T *>(s.gatherPrev);
    T *cur = reinterpret_cast<T *>(s.gatherCur);
    constexpr std::size_t kPixelBytes = sizeof(T) * C;
    // First the two neighbours of every output sample side by side, then one
    // blend over the whole line with each sample's own factors.
    if (edgeColumns > 0) {
        // A line of one pixel has no second pixel: the first stands in for it.
        const unsigned second = s.planSrcPixels > 1 ? C : 0;
        T edge[C];
        T first[C];
        for (unsigned ch = 0; ch < C; ++ch) {
            first[ch] = static_cast<T>(Load<T>(src, ch));
            edge[ch] = static_cast<T>(ExtrapolateEdge(first[ch], Load<T>(src, second + ch)));
        }
        for (std::uint32_t j = 0; j < edgeColumns; ++j) {
            std::memcpy(prev + std::size_t{j} * C, edge, kPixelBytes);
            std::memcpy(cur + std::size_t{j} * C, first, kPixelBytes);
        }
    }
    std::uint32_t j = edgeColumns;
    if constexpr (kPixelBytes == 3) {
        // Three-byte pixels as four-byte words; the next pixel overwrites the fourth byte.
        for (; j < s.wordColumns; ++j) {
            std::memcpy(prev + std::size_t{j} * C, src + columns[j].prevPixel * kPixelBytes, 4);
            std::memcpy(cur + std::size_t{j} * C, src + columns[j].curPixel * kPixelBytes, 4);
        }
    }
    for (; j < pixels; ++j) {
        std::memcpy(prev + std::size_t{j} * C, src + columns[j].prevPixel * kPixelBytes, kPixelBytes);
        std::memcpy(cur + std::size_t{j} * C, src + columns[j].curPixel * kPixelBytes, kPixelBytes);
    }
    const std::uint32_t samples = pixels * C;
    if constexpr (sizeof(T) == 1) {
        const SplitFactors rise = Split(s.sampleRise, samples), fall = Split(s.sampleFall, samples);
        for (std::uint32_t i = 0; i < samples; ++i) {
            dst[i] = BlendByte<F>(prev[i], cur[i], rise.high[i], rise.low[i], fall.high[i], fall.low[i]);
        }
    } else {
        const std::uint32_t *rise = s.sampleRise;
        const std::uint32_t *fall = s.sampleFall;
        for (std::uint32_t i = 0; i < samples; ++i) {
            Store<T>(dst, i, BlendSample<T, F>(prev[i], cur[i], rise[i], fall[i]));
        }
    }
}

// Whole pixels kept or dropped.
template <class T, unsigned C> void KeepColumns(std::uint8_t *dst, const std::uint8_t *src) {
    const ScalerState &s = Scaler();
    const ScaleColumn *columns = s.columns;
    const std::uint32_t pixels = s.planDstPixels;
    constexpr std::size_t kPixelBytes = sizeof(T) * C;
    for (std::uint32_t j = 0; j < pixels; ++j) {
        std::memcpy(dst + j * kPixelBytes, src + columns[j].curPixel * kPixelBytes, kPixelBytes);
    }
}

// ---------------------------------------------------------------------------
// Per-frame plans of the horizontal routines: the arithmetic of each routine
// run once over the line, recording for every destination pixel which source
// pixels it comes from and with which weight. S source pixels, D destination
// pixels; every index stays below S.
// ---------------------------------------------------------------------------

struct PlanWriter {
    ScaleColumn *columns;
    std::uint32_t limit;
    std::uint32_t count = 0;
    void Add(const ScaleColumn &column) {
        if (count < limit) {
            columns[count++] = column;
        }
    }
    // Pads a short plan with the last pixel (only for sizes whose accumulators
    // would wrap).
    void Finish(std::uint32_t lastPixel) {
        while (count < limit) {
            columns[count++] = ScaleColumn{lastPixel, lastPixel, 0, 0};
        }
    }
};

// InterpolatingScaler, enlarging: output j lies at source position
// (j + 1) * S / D - 1, position -1 being the extrapolated edge.
template <class T>
std::uint32_t PlanInterpolatingEnlarge(ScaleColumn *columns, std::uint32_t S, std::uint32_t D) {
    PlanWriter plan{columns, D};
    std::uint32_t i = 0;
    std::uint32_t prev = 0;
    bool prevIsEdge = true;
    std::uint32_t edgeColumns = 0;
    std::uint32_t acc = S;
    for (std::uint32_t j = 0; j + 1 < D; ++j) {
        if (acc > D) {
            acc -= D;
            prev = i;
            prevIsEdge = false;
            if (i + 1 < S) {
                ++i;
            }
        }
        // While the previous sample is the edge, the column blends from it (its
        // source pixels are not read), unless it falls exactly on pixel 0.
        if (prevIsEdge && acc < D) {
            ++edgeColumns;
        }
        plan.Add(BlendFactors<T, BlendFall::TowardEarlier>(prev, i, acc, D));
        acc += S;
    }
    plan.Add(ScaleColumn{S - 1, S - 1, 0, 0});
    plan.Finish(S - 1);
    return edgeColumns;
}

// InterpolatingScaler, reducing: the same positions; no edge value is needed.
template <class T>
std::uint32_t PlanInterpolatingReduce(ScaleColumn *columns, std::uint32_t S, std::uint32_t D) {
    PlanWriter plan{columns, D};
    std::uint32_t b = S;
    std::uint32_t a = D;
    for (std::uint32_t i = 0; i < S && plan.count < D; ++i) {
        if (b <= a) {
            const std::uint32_t w = D - a + b;
            plan.Add(BlendFactors<T, BlendFall::TowardEarlier>(i > 0 ? i - 1 : 0, i, i > 0 ? w : D, D));
            b += S;
        }
        a += D;
    }
    plan.Finish(S - 1);
    return 0;
}

// InsertingScaler, enlarging: every source pixel preceded by its share of the
// D - S inserted blends, the shares adding up to D - S.
template <class T>
std::uint32_t PlanInsertingEnlarge(ScaleColumn *columns, std::uint32_t S, std::uint32_t D) {
    PlanWriter plan{columns, D};
    std::uint32_t r = 0;
    std::uint32_t edgeColumns = 0;
    for (std::uint32_t i = 0; i < S && plan.count < D; ++i) {
        const std::uint32_t t = D - S + r;
        const std::uint32_t n = t / S;
        r = t % S;
        for (std::uint32_t k = 1; k <= n; ++k) {
            plan.Add(BlendFactors<T, BlendFall::TowardSmaller>(i > 0 ? i - 1 : 0, i, k, n + 1));
        }
        if (i == 0) {
            edgeColumns = std::min(n, D);
        }
        plan.Add(ScaleColumn{i, i, 0, 0});
    }
    plan.Finish(S - 1);
    return edgeColumns;
}

// InsertingScaler, reducing: exactly D pixels kept, the first one dropped.
template <class T> std::uint32_t PlanInsertingReduce(ScaleColumn *columns, std::uint32_t S, std::uint32_t D) {
    PlanWriter plan{columns, D};
    std::uint32_t a = D;
    for (std::uint32_t i = 0; i < S && plan.count < D; ++i) {
        if (a >= S) {
            a -= S;
        }
        if (a < D) {
            plan.Add(ScaleColumn{i, i, 0, 0});
        }
        a += D;
    }
    plan.Finish(S - 1);
    return 0;
}

// ---------------------------------------------------------------------------
// The families.
// ---------------------------------------------------------------------------

using PlanRoutine = std::uint32_t (*)(ScaleColumn *columns, std::uint32_t S, std::uint32_t D);

struct HorizontalChoice {
    HorizontalRoutine routine;
    PlanRoutine plan;
};

// Index: [colour][16-bit][enlarge].
using HorizontalTable = HorizontalChoice[2][2][2];

std::uint8_t *LineAt(const LineRun &run, std::uint32_t index, std::uint32_t lineBytes) {
    return run.first + static_cast<std::size_t>(index) * lineBytes;
}

// The line after the current one for a grey edge; a run of one line (or a
// frame of one line) has none, and the current line stands in for it.
const std::uint8_t *EdgeNeighbour(const LineRun &src, const std::uint8_t *current) {
    const ScalerState &s = Scaler();
    return src.lines > 1 && s.setup.srcLines > 1 ? current + s.setup.srcBytesPerLine : current;
}

struct InterpolatingScaler {
    static constexpr HorizontalTable kHorizontal = {
        {{{&BlendColumns<std::uint8_t, 1, BlendFall::TowardEarlier>, &PlanInterpolatingReduce<std::uint8_t>},
          {&BlendColumns<std::uint8_t, 1, BlendFall::TowardEarlier>,
           &PlanInterpolatingEnlarge<std::uint8_t>}},
         {{&BlendColumns<std::uint16_t, 1, BlendFall::TowardEarlier>,
           &PlanInterpolatingReduce<std::uint16_t>},
          {&BlendColumns<std::uint16_t, 1, BlendFall::TowardEarlier>,
           &PlanInterpolatingEnlarge<std::uint16_t>}}},
        {{{&BlendColumns<std::uint8_t, 3, BlendFall::TowardEarlier>, &PlanInterpolatingReduce<std::uint8_t>},
          {&BlendColumns<std::uint8_t, 3, BlendFall::TowardEarlier>,
           &PlanInterpolatingEnlarge<std::uint8_t>}},
         {{&BlendColumns<std::uint16_t, 3, BlendFall::TowardEarlier>,
           &PlanInterpolatingReduce<std::uint16_t>},
          {&BlendColumns<std::uint16_t, 3, BlendFall::TowardEarlier>,
           &PlanInterpolatingEnlarge<std::uint16_t>}}}};

    // The next destination line from the current source line: a blend of the
    // previous line and cur at the running position. Answers 0 when the next
    // destination line needs the next source line, 1 when cur serves again.
    static std::uint32_t InterpolateLine(const std::uint8_t *cur) {
        ScalerState &s = Scaler();
        const std::uint32_t D = s.setup.dstLines;
        if (s.stepAcc >= D) {
            std::memcpy(s.workLine, cur, s.lineSampleBytes);
        } else {
            s.blendLine(s.workLine, s.prevLine, cur, s.lineSamples, s.stepAcc, D);
        }
        s.stepAcc += s.setup.srcLines;
        s.outAcc -= 1;
        if (s.stepAcc > D) {
            s.stepAcc -= D;
            std::memcpy(s.prevLine, cur, s.setup.srcBytesPerLine);
            return 0;
        }
        return 1;
    }

    static std::int32_t Enlarge(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
        ScalerState &s = Scaler();
        const std::uint32_t srcBytes = s.setup.srcBytesPerLine;
        const std::uint8_t *cur = src.first;
        if (s.srcLinesLeft == s.setup.srcLines) {
            s.edgeLine(s.prevLine, cur, EdgeNeighbour(src, cur));
        }
        if (s.outAcc == 1) {
            s.lineRoutine(dst.first, cur);
            consumed = 1;
            produced = 1;
            s.outAcc = 0;
            return 0;
        }
        std::uint32_t r = 1;
        while (produced < dst.lines) {
            r = InterpolateLine(cur);
            s.lineRoutine(LineAt(dst, produced, s.setup.dstBytesPerLine), s.workLine);
            ++produced;
            if (r == 0 && s.srcLinesLeft > 1) {
                ++consumed;
                --s.srcLinesLeft;
                if (consumed == src.lines) {
                    break;
                }
                cur += srcBytes;
            }
        }
        return r == 1 ? -1 : 0;
    }

    // Lines are scaled horizontally first and blended at the destination width.
    static std::int32_t Reduce(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
        ScalerState &s = Scaler();
        const std::uint32_t S = s.setup.srcLines;
        const std::uint32_t D = s.setup.dstLines;
        const std::uint8_t *cur = src.first;
        for (;;) {
            bool scaled = false;
            if (s.stepAcc <= s.outAcc) {
                const std::uint32_t w = s.stepAcc + D - s.outAcc;
                s.lineRoutine(s.workLine, cur);
                scaled = true;
                std::uint8_t *out = LineAt(dst, produced, s.setup.dstBytesPerLine);
                if (w >= D) {
                    std::memcpy(out, s.workLine, s.dstLineSampleBytes);
                } else {
                    s.blendLine(out, s.prevLine, s.workLine, s.dstLineSamples, w, D);
                }
                ++produced;
                s.stepAcc += S;
            }
            s.outAcc += D;
            if (s.stepAcc <= s.outAcc) {
                // The same horizontal step again: reuse the line just scaled.
                if (scaled) {
                    std::memcpy(s.prevLine, s.workLine, s.dstLineSampleBytes);
                } else {
                    s.lineRoutine(s.prevLine, cur);
                }
            }
            ++consumed;
            if (consumed == src.lines || produced == dst.lines) {
                break;
            }
            cur += s.setup.srcBytesPerLine;
        }
        return 0;
    }
};

struct InsertingScaler {
    static constexpr HorizontalTable kHorizontal = {
        {{{&KeepColumns<std::uint8_t, 1>, &PlanInsertingReduce<std::uint8_t>},
          {&BlendColumns<std::uint8_t, 1, BlendFall::TowardSmaller>, &PlanInsertingEnlarge<std::uint8_t>}},
         {{&KeepColumns<std::uint16_t, 1>, &PlanInsertingReduce<std::uint16_t>},
          {&BlendColumns<std::uint16_t, 1, BlendFall::TowardSmaller>, &PlanInsertingEnlarge<std::uint16_t>}}},
        {{{&KeepColumns<std::uint8_t, 3>, &PlanInsertingReduce<std::uint8_t>},
          {&BlendColumns<std::uint8_t, 3, BlendFall::TowardSmaller>, &PlanInsertingEnlarge<std::uint8_t>}},
         {{&KeepColumns<std::uint16_t, 3>, &PlanInsertingReduce<std::uint16_t>},
          {&BlendColumns<std::uint16_t, 3, BlendFall::TowardSmaller>,
           &PlanInsertingEnlarge<std::uint16_t>}}}};

    // The next destination line from cur: one of the blends inserted before cur
    // (answer 1: cur serves again) or cur itself (answer 0).
    static std::uint32_t InsertLine(const std::uint8_t *cur, const std::uint8_t *next) {
        ScalerState &s = Scaler();
        if (s.gapLeft == -1) {
            const std::uint32_t S = std::max(s.setup.srcLines, 1u);
            const std::uint32_t t = s.extraLines + s.lineAcc;
            const std::uint32_t n = t / S;
            s.lineAcc = t % S;
            s.gapLeft = static_cast<std::int32_t>(n);
            s.prevWeight = n;
            s.curWeight = 1;
            s.weightSum = n + 1;
            if (s.firstLine) {
                s.firstLine = 0;
                s.edgeLine(s.prevLine, cur, next);
            }
        }
        s.gapLeft -= 1;
        if (s.prevWeight > 0) {
            s.blendLine(s.workLine, s.prevLine, cur, s.lineSamples, s.curWeight, s.weightSum);
            s.curWeight += 1;
            s.prevWeight -= 1;
            return 1;
        }
        std::memcpy(s.workLine, cur, s.setup.srcBytesPerLine);
        std::memcpy(s.prevLine, cur, s.setup.srcBytesPerLine);
        return 0;
    }

    static std::int32_t Enlarge(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
        ScalerState &s = Scaler();
        const std::uint32_t srcBytes = s.setup.srcBytesPerLine;
        const std::uint8_t *cur = src.first;
        std::uint32_t r = 1;
        while (produced < dst.lines) {
            r = InsertLine(cur, EdgeNeighbour(src, cur));
            s.lineRoutine(LineAt(dst, produced, s.setup.dstBytesPerLine), s.workLine);
            ++produced;
            if (r == 0) {
                ++consumed;
                if (consumed == src.lines) {
                    break;
                }
                cur += srcBytes;
            }
        }
        return r == 1 ? -1 : 0;
    }

    // Exactly D of the S source lines remain, the first one dropped.
    static std::int32_t Reduce(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
        ScalerState &s = Scaler();
        const std::uint32_t S = s.setup.srcLines;
        const std::uint32_t D = s.setup.dstLines;
        const std::uint8_t *cur = src.first;
        for (;;) {
            if (s.lineAcc >= S) {
                s.lineAcc -= S;
            }
            if (s.lineAcc < D) {
                s.lineRoutine(LineAt(dst, produced, s.setup.dstBytesPerLine), cur);
                ++produced;
            }
            s.lineAcc += D;
            ++consumed;
            if (consumed == src.lines || produced == dst.lines) {
                break;
            }
            cur += s.setup.srcBytesPerLine;
        }
        return 0;
    }
};

// Equal line counts (both families): every source line gives one destination line.
std::int32_t PairLines(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
    const ScalerState &s = Scaler();
    const std::uint32_t n = std::min(src.lines, dst.lines);
    for (std::uint32_t i = 0; i < n; ++i) {
        s.lineRoutine(LineAt(dst, i, s.setup.dstBytesPerLine), LineAt(src, i, s.setup.srcBytesPerLine));
    }
    consumed = n;
    produced = n;
    return 0;
}

template <class T> void ChooseDepthRoutines(ScalerState &s, bool inserting) {
    s.blendLine =
        inserting ? &BlendLine<T, BlendFall::TowardSmaller> : &BlendLine<T, BlendFall::TowardEarlier>;
    s.edgeLine = s.setup.colour ? &ColourEdgeLine : &GreyEdgeLine<T>;
}

// One page range for the plan of a frame: the columns, the factors of every
// destination sample, and the two gathered neighbour lines.
bool TakePlan(ScalerState &s, std::uint32_t channels, std::uint32_t sampleBytes) {
    const std::size_t pixels = s.planDstPixels;
    const std::size_t samples = pixels * channels;
    const std::size_t columnBytes = pixels * sizeof(ScaleColumn);
    const std::size_t factorBytes = samples * sizeof(std::uint32_t);
    const std::size_t gatherBytes = (samples * sampleBytes + 15) & ~std::size_t{15};
    auto *base = static_cast<std::uint8_t *>(AllocPages(columnBytes + 2 * factorBytes + 2 * gatherBytes));
    if (base == nullptr) {
        return false;
    }
    s.columns = reinterpret_cast<ScaleColumn *>(base);
    s.sampleRise = reinterpret_cast<std::uint32_t *>(base + columnBytes);
    s.sampleFall = reinterpret_cast<std::uint32_t *>(base + columnBytes + factorBytes);
    s.gatherPrev = base + columnBytes + 2 * factorBytes;
    s.gatherCur = s.gatherPrev + gatherBytes;
    return true;
}

void ExpandFactors(ScalerState &s, std::uint32_t channels, bool bytes) {
    if (bytes) {
        const std::size_t samples = std::size_t{s.planDstPixels} * channels;
        const SplitFactors rise = Split(s.sampleRise, samples), fall = Split(s.sampleFall, samples);
        for (std::size_t i = 0; i < samples; ++i) {
            const ScaleColumn &column = s.columns[i / channels];
            rise.high[i] = static_cast<std::uint16_t>(column.riseFactor >> 16);
            rise.low[i] = static_cast<std::uint16_t>(column.riseFactor);
            fall.high[i] = static_cast<std::uint16_t>(column.fallFactor >> 16);
            fall.low[i] = static_cast<std::uint16_t>(column.fallFactor);
        }
        return;
    }
    for (std::uint32_t j = 0; j < s.planDstPixels; ++j) {
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            s.sampleRise[j * channels + ch] = s.columns[j].riseFactor;
            s.sampleFall[j * channels + ch] = s.columns[j].fallFactor;
        }
    }
}

// The columns from the first on whose 4-byte reads of 3-byte pixels stay within
// the source line and whose 4-byte writes stay within the gathered lines (all
// but the last column).
std::uint32_t WordColumns(const ScalerState &s, std::uint32_t pixelBytes) {
    if (pixelBytes != 3) {
        return 0;
    }
    const std::uint32_t limit = s.setup.srcBytesPerLine >= 4 ? (s.setup.srcBytesPerLine - 1) / 3 : 0;
    std::uint32_t j = 0;
    while (j + 1 < s.planDstPixels && s.columns[j].prevPixel < limit && s.columns[j].curPixel < limit) {
        ++j;
    }
    return j;
}

void ClearRoutines(ScalerState &s) {
    s.verticalRoutine = nullptr;
    s.horizontalRoutine = nullptr;
    s.lineRoutine = nullptr;
    s.blendLine = nullptr;
    s.edgeLine = nullptr;
    s.configured = false;
}

} // namespace

std::uint32_t ExtrapolateEdge(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t twice = 2 * a;
    if (twice <= b) {
        return 0;
    }
    return std::min<std::uint32_t>(twice - b, Scaler().maxValue);
}

void ReleaseScaler() {
    ScalerState &s = Scaler();
    if (s.bufferHandle != kNoGlobal) {
        UnlockGlobal(s.bufferHandle);
        FreeGlobal(&s.bufferHandle);
    }
    s.prevLine = nullptr;
    s.workLine = nullptr;
    FreePages(&s.columns);
    s.sampleRise = nullptr;
    s.sampleFall = nullptr;
    s.gatherPrev = nullptr;
    s.gatherCur = nullptr;
    s.edgeColumns = 0;
    s.wordColumns = 0;
    ClearRoutines(s);
}

bool ConfigureScaler(const ScaleSetup &setup) {
    ScalerState &s = Scaler();
    // A frame starts from nothing: whatever the previous frame still holds goes.
    ReleaseScaler();
    s.setup = setup;
    const std::uint32_t S = setup.srcLines;
    const std::uint32_t D = setup.dstLines;
    const bool inserting = setup.method != 1;
    if (!inserting) {
        s.outAcc = D;
        s.stepAcc = S;
        s.srcLinesLeft = S;
    } else {
        s.lineAcc = D < S ? D : 0;
        s.extraLines = D - S;
        s.gapLeft = -1;
        s.firstLine = 1;
    }
    s.prevWeight = 0;
    s.curWeight = 0;
    s.weightSum = 0;

    const bool wide = setup.bitsPerSample > 8;
    const std::uint32_t sampleBytes = wide ? 2 : 1;
    const std::uint32_t channels = setup.colour ? 3 : 1;
    const std::uint32_t pixelBytes = sampleBytes * channels;
    s.maxValue = wide && setup.bitsPerSample < 16
                     ? static_cast<std::uint16_t>((1u << setup.bitsPerSample) - 1)
                 : wide ? std::uint16_t{0xFFFF}
                        : std::uint16_t{255};
    if (setup.dstPixels > kMaxDestination || D > kMaxDestination) {
        return false;
    }

    // The routines never reach beyond the lines they are given: a line gives up
    // at most the pixels its bytes hold.
    s.planSrcPixels = std::min(setup.srcPixels, setup.srcBytesPerLine / pixelBytes);
    s.planDstPixels = std::min(setup.dstPixels, setup.dstBytesPerLine / pixelBytes);
    s.lineCopyBytes = std::min(setup.srcBytesPerLine, setup.dstBytesPerLine);
    s.lineSamples = setup.srcBytesPerLine / sampleBytes;
    s.lineSampleBytes = s.lineSamples * sampleBytes;
    s.dstLineSamples = s.planDstPixels * channels;
    s.dstLineSampleBytes = s.dstLineSamples * sampleBytes;

    if (wide) {
        ChooseDepthRoutines<std::uint16_t>(s, inserting);
    } else {
        ChooseDepthRoutines<std::uint8_t>(s, inserting);
    }

    if (S == D) {
        s.verticalRoutine = &PairLines;
    } else if (inserting) {
        s.verticalRoutine = D > S ? &InsertingScaler::Enlarge : &InsertingScaler::Reduce;
    } else {
        s.verticalRoutine = D > S ? &InterpolatingScaler::Enlarge : &InterpolatingScaler::Reduce;
    }

    const bool widthsAgree = setup.dstPixels == setup.srcPixels && s.planDstPixels == s.planSrcPixels;
    if (widthsAgree) {
        s.lineRoutine = &CopyLine;
    } else if (s.planSrcPixels == 0) {
        s.lineRoutine = &ZeroLine;
    } else {
        const bool enlarge = s.planDstPixels > s.planSrcPixels;
        const HorizontalChoice &choice =
            (inserting ? InsertingScaler::kHorizontal
                       : InterpolatingScaler::kHorizontal)[channels == 3][wide][enlarge];
        if (s.planDstPixels > 0) {
            if (!TakePlan(s, channels, sampleBytes)) {
                ReleaseScaler();
                return false;
            }
            s.edgeColumns = choice.plan(s.columns, s.planSrcPixels, s.planDstPixels);
            ExpandFactors(s, channels, !wide);
            s.wordColumns = WordColumns(s, pixelBytes);
        }
        s.horizontalRoutine = choice.routine;
        s.lineRoutine = choice.routine;
    }

    if (S != D) {
        // Two lines, each as long as the longer of a source and a destination line.
        const std::size_t half = std::max<std::size_t>({setup.srcBytesPerLine, setup.dstBytesPerLine, 1});
        if (half > SIZE_MAX / 2) {
            ReleaseScaler();
            return false;
        }
        s.bufferHandle = AllocGlobal(2 * half);
        if (s.bufferHandle == kNoGlobal) {
            ReleaseScaler();
            return false;
        }
        auto *buffer = static_cast<std::uint8_t *>(LockGlobal(s.bufferHandle));
        if (buffer == nullptr) {
            FreeGlobal(&s.bufferHandle);
            ReleaseScaler();
            return false;
        }
        s.prevLine = buffer;
        s.workLine = buffer + half;
    }
    s.configured = true;
    return true;
}

std::int32_t ScaleBlock(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
    consumed = 0;
    produced = 0;
    const ScalerState &s = Scaler();
    if (s.verticalRoutine == nullptr) {
        // No frame set up (or its buffers are gone): the lines are passed over.
        consumed = src.lines;
        return 0;
    }
    if (dst.first == nullptr || dst.lines == 0) {
        return -1;
    }
    if (src.first == nullptr || src.lines == 0) {
        return 0;
    }
    return s.verticalRoutine(dst, src, consumed, produced);
}

void ScaleLine(std::uint8_t *dst, const std::uint8_t *src) {
    const ScalerState &s = Scaler();
    if (s.lineRoutine != nullptr) {
        s.lineRoutine(dst, src);
    }
}

} // namespace orvand
