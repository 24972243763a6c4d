// Resolution scaling: turns the scanner's lines (the source) into lines of the
// width and count the host asked for (the destination), horizontally within a
// line and vertically across lines, line-incrementally from block to block.
//
// Two families: the InterpolatingScaler places every output sample at an evenly
// stepped source position and blends the two neighbours linearly; the
// InsertingScaler enlarges by inserting evenly weighted blends between
// neighbours and reduces by dropping samples. The routines of a frame (family,
// colour, depth, direction) are chosen once by ConfigureScaler and called
// through references. Samples are bytes (8 bits or fewer) or little-endian
// 16-bit values; colour pixels are red, green, blue interleaved.
#pragma once

#include <cstdint>

#include "platform/memory.h"

namespace orvand {

// The frame as ConfigurePipeline describes it to the scaler.
struct ScaleSetup {
    std::uint16_t method = 0;          // 1: InterpolatingScaler; anything else: InsertingScaler
    std::uint16_t colour = 0;          // nonzero: three interleaved samples per pixel
    std::uint16_t bitsPerSample = 0;   // above 8: 16-bit samples, low byte first
    std::uint32_t srcPixels = 0;       // pixels per source line
    std::uint32_t srcLines = 0;        // source lines in the frame
    std::uint32_t srcBytesPerLine = 0; // distance between source lines; span of a vertical blend
    std::uint32_t dstPixels = 0;       // pixels per destination line
    std::uint32_t dstLines = 0;        // destination lines in the frame
    std::uint32_t dstBytesPerLine = 0; // distance between destination lines; bytes of an equal-width copy
};

// A run of lines handed to ScaleBlock: the first line and how many follow it.
struct LineRun {
    std::uint8_t *first = nullptr;
    std::uint32_t lines = 0;
};

// The family's vertical step (ScaleBlock's implementation).
using VerticalRoutine = std::int32_t (*)(LineRun dst, LineRun src, std::uint32_t &consumed,
                                         std::uint32_t &produced);
// One of the family's eight horizontal routines: one source line to one destination line.
using HorizontalRoutine = void (*)(std::uint8_t *dst, const std::uint8_t *src);
// A vertical blend of n samples: out from prev and cur with weight w of m (w < m
// blends; w = m gives cur).
using LineBlendRoutine = void (*)(std::uint8_t *out, const std::uint8_t *prev, const std::uint8_t *cur,
                                  std::uint32_t n, std::uint32_t w, std::uint32_t m);
// The line before the first line of a frame, from the first line and the next.
using EdgeLineRoutine = void (*)(std::uint8_t *edge, const std::uint8_t *first, const std::uint8_t *next);

// ---------------------------------------------------------------------------
// Exact blends without a division per sample.
//
// Both families blend two neighbours p (earlier) and c (later) as
//   c > p:  p + floor(d * w / m)
//   c <= p: p - floor(d * w / m)          (InterpolatingScaler)
//           p - ceil(d * w / m)           (InsertingScaler: floor((p*(m-w) + c*w) / m))
// with d = |c - p|, 0 <= w < m and m <= 65535 fixed for a whole line or column.
// The quotient is taken as (d * F) >> K with F = ceil(w * 2^K / m), and the
// ceiling as (d * G + 2^K - 1) >> K with G = floor(w * 2^K / m). Both are exact
// for every d up to the largest sample value V when V * m <= 2^K: the error of
// d * F / 2^K against d * w / m is below d / 2^K <= 1 / m, smaller than the gap
// between d * w / m and the next integer. K is 24 for bytes (255 * 65535 < 2^24,
// so d * F stays below 2^32) and 32 for 16-bit samples (64-bit products).
// w = m (the later sample itself) is never given to these formulas.
// ---------------------------------------------------------------------------

template <class T> struct ScaleDepth;
template <> struct ScaleDepth<std::uint8_t> {
    static constexpr unsigned kShift = 24;
    static std::uint32_t Quotient(std::uint32_t d, std::uint32_t factor, std::uint32_t bias) {
        return (d * factor + bias) >> kShift;
    }
};
template <> struct ScaleDepth<std::uint16_t> {
    static constexpr unsigned kShift = 32;
    static std::uint32_t Quotient(std::uint32_t d, std::uint32_t factor, std::uint32_t bias) {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(d) * factor + bias) >> kShift);
    }
};

template <class T> inline std::uint32_t RiseFactor(std::uint32_t w, std::uint32_t m) {
    const std::uint64_t scaled = static_cast<std::uint64_t>(w) << ScaleDepth<T>::kShift;
    return static_cast<std::uint32_t>((scaled + m - 1) / m);
}

template <class T> inline std::uint32_t FloorFactor(std::uint32_t w, std::uint32_t m) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(w) << ScaleDepth<T>::kShift) / m);
}

// The rounding of falling blends: toward the earlier sample (Interpolating) or
// toward the smaller one (Inserting).
enum class BlendFall { TowardEarlier, TowardSmaller };

template <BlendFall F, class T> constexpr std::uint32_t BlendFallBias() {
    return F == BlendFall::TowardSmaller
               ? static_cast<std::uint32_t>((std::uint64_t{1} << ScaleDepth<T>::kShift) - 1)
               : 0u;
}

// Written without branches: image data is noisy, and a mispredicted
// comparison per sample would cost more than the blend. `falling` is all ones
// when c <= p; (x ^ falling) - falling negates x exactly then.
template <class T, BlendFall F>
inline std::uint32_t BlendSample(std::uint32_t p, std::uint32_t c, std::uint32_t rise, std::uint32_t fall) {
    const std::uint32_t falling = 0u - static_cast<std::uint32_t>(c <= p);
    const std::uint32_t d = ((c - p) ^ falling) - falling;
    const std::uint32_t factor = rise ^ ((rise ^ fall) & falling);
    const std::uint32_t q = ScaleDepth<T>::Quotient(d, factor, BlendFallBias<F, T>() & falling);
    return p + ((q ^ falling) - falling);
}

// The same blend of bytes in 16-bit arithmetic, so that a vector register holds
// eight of them (SSE2 has no 32-bit product). A factor below 2^24 is split
// into high = factor >> 16 and low = factor & 0xFFFF; for d <= 255,
//   (d * factor + bias) >> 16 = d * high + ((d * low + (bias & 0xFFFF)) >> 16) + (bias >> 16)
// never exceeds 65535, and its top byte is the quotient above.
template <BlendFall F>
inline std::uint8_t BlendByte(std::uint16_t p, std::uint16_t c, std::uint16_t riseHigh, std::uint16_t riseLow,
                              std::uint16_t fallHigh, std::uint16_t fallLow) {
    const auto falling = static_cast<std::uint16_t>(0u - static_cast<std::uint16_t>(c <= p));
    const auto d = static_cast<std::uint16_t>(((c - p) ^ falling) - falling);
    const auto high = static_cast<std::uint16_t>(riseHigh ^ ((riseHigh ^ fallHigh) & falling));
    const auto low = static_cast<std::uint16_t>(riseLow ^ ((riseLow ^ fallLow) & falling));
    const auto product = static_cast<std::uint32_t>(d) * low;
    auto sum = static_cast<std::uint16_t>(d * high + static_cast<std::uint16_t>(product >> 16));
    if constexpr (F == BlendFall::TowardSmaller) {
        // bias 2^24 - 1: 255 in the high half, and a carry when the low product is not 0.
        const auto carry = static_cast<std::uint16_t>(static_cast<std::uint16_t>(product) != 0);
        sum = static_cast<std::uint16_t>(sum + ((255 + carry) & falling));
    }
    const auto q = static_cast<std::uint16_t>(sum >> 8);
    return static_cast<std::uint8_t>(p + ((q ^ falling) - falling));
}

// One output sample of a horizontal routine, the same for every line of a frame:
// the sample offsets of its two neighbours within a channel (in pixels), and the
// fixed-point factors of its blend (as above).
struct ScaleColumn {
    std::uint32_t prevPixel = 0;
    std::uint32_t curPixel = 0;
    std::uint32_t riseFactor = 0;
    std::uint32_t fallFactor = 0;
};

struct ScalerState {
    ScaleSetup setup;
    VerticalRoutine verticalRoutine = nullptr;
    HorizontalRoutine horizontalRoutine = nullptr; // null when the widths agree
    GlobalHandle bufferHandle = kNoGlobal;         // movable memory of the two line buffers
    std::uint8_t *prevLine = nullptr;              // first half of the buffer: the previous line
    std::uint8_t *workLine = nullptr;              // second half: the working line
    std::uint16_t maxValue = 0;                    // largest sample value of the frame's depth

    // InterpolatingScaler.
    std::uint32_t outAcc = 0;
    std::uint32_t stepAcc = 0;
    std::uint32_t srcLinesLeft = 0;

    // InsertingScaler.
    std::uint32_t lineAcc = 0;
    std::uint32_t extraLines = 0;
    std::int32_t gapLeft = -1;
    std::uint16_t firstLine = 0;
    std::uint32_t prevWeight = 0;
    std::uint32_t curWeight = 0;
    std::uint32_t weightSum = 0;

    // Routines of the frame besides the two above: the step for one line (the
    // horizontal routine, or a copy when the widths agree), the vertical blend of
    // the frame's depth and family, and the edge line of its colour and depth.
    HorizontalRoutine lineRoutine = nullptr;
    LineBlendRoutine blendLine = nullptr;
    EdgeLineRoutine edgeLine = nullptr;

    // Per-frame plan of the horizontal routine: one entry per destination pixel,
    // in a page range; the first edgeColumns entries blend from the extrapolated
    // edge value toward pixel 0 instead of from a source pixel.
    ScaleColumn *columns = nullptr;
    std::uint32_t *sampleRise = nullptr; // the columns' factors, once per channel of every pixel
    std::uint32_t *sampleFall = nullptr;
    std::uint8_t *gatherPrev = nullptr; // the two neighbours of every destination sample
    std::uint8_t *gatherCur = nullptr;
    std::uint32_t edgeColumns = 0;
    std::uint32_t wordColumns = 0;        // columns up to here gather 3-byte pixels as 4-byte words
    std::uint32_t planSrcPixels = 0;      // source pixels the routine reads (as far as a source line holds)
    std::uint32_t planDstPixels = 0;      // destination pixels it writes (as far as a destination line holds)
    std::uint32_t lineCopyBytes = 0;      // equal widths: bytes copied per line
    std::uint32_t lineSamples = 0;        // samples of a source line blended vertically
    std::uint32_t lineSampleBytes = 0;    // their bytes
    std::uint32_t dstLineSamples = 0;     // samples of a destination line blended vertically
    std::uint32_t dstLineSampleBytes = 0; // their bytes
    bool configured = false;              // a frame is set up and its buffers held
};

// Sets the scaler up for a frame. False when its buffers cannot be had (or the
// frame is larger than the scaler's arithmetic allows); nothing is held then.
bool ConfigureScaler(const ScaleSetup &setup);

// Frees the line buffers and the frame's plan when held; nothing otherwise.
void ReleaseScaler();

// Scales from the front of `src` into the front of `dst`: `consumed` source
// lines used up, `produced` destination lines written. Answers -1 when the
// source line now current is still needed for the next destination line (the
// caller presents it again first), else 0. Both runs hold at least one line.
std::int32_t ScaleBlock(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced);

// The horizontal step for one line (a copy when the widths agree).
void ScaleLine(std::uint8_t *dst, const std::uint8_t *src);

// The sample before the first, from the first two: clamp(2a - b, 0, maxValue).
std::uint32_t ExtrapolateEdge(std::uint32_t a, std::uint32_t b);

} // namespace orvand
