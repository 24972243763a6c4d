// The scaler against a plain model of its arithmetic (ordinary division, one
// sample at a time, the state machine as described), over randomised and
// exhaustive small frames of both families, both directions, both depths,
// grey and colour; plus the documented cases byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "driver_state.h"
#include "pipeline/scaler.h"
#include "platform/memory.h"
#include "support/driver_test.h"

namespace orvand {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// The model.
// ---------------------------------------------------------------------------

std::uint32_t Interp(std::uint32_t p, std::uint32_t c, std::uint32_t w, std::uint32_t d) {
    // Moves from the earlier sample p toward the later one c by w / d. The operands are unsigned,
    // so the difference is taken in the direction that stays positive, and the division truncates
    // the change rather than the result: both rising and falling blends round toward p. From 20 to
    // 10 by 1 / 4 gives 20 - 10 / 4 = 18, where truncating 17.5 would give 17.
    return c > p ? p + (c - p) * w / d : p - (p - c) * w / d;
}

// Holds the vertical position of one frame between ScaleBlock calls; nothing rewinds it, so
// another frame needs a new object. ScaleBlock picks a routine from the method and line counts,
// ScaleLine splits a line into channels, and Horizontal resamples one channel. Enlarging blends
// lines at source width and scales the result, while the interpolating reduction scales first and
// blends at destination width. The order matters because each step truncates.
class ModelScaler {
  public:
    explicit ModelScaler(const ScaleSetup &setup) : s_(setup) {
        wide_ = s_.bitsPerSample > 8;
        channels_ = s_.colour ? 3 : 1;
        // Depths between 9 and 15 bits clamp to their own range although they occupy two bytes,
        // 4095 for 12 bits. Depths of 8 bits or fewer use the full byte.
        maxValue_ = wide_ ? (s_.bitsPerSample >= 16 ? 0xFFFFu : (1u << s_.bitsPerSample) - 1) : 255u;
        // The buffers hold source lines when enlarging and already scaled destination lines when
        // reducing, so they are sized for the longer of the two.
        const std::size_t half = std::max(s_.srcBytesPerLine, s_.dstBytesPerLine);
        prevLine_.assign(half, 0);
        workLine_.assign(half, 0);
        if (s_.method == 1) {
            // Both directions of the interpolating family start from these values but read them
            // differently. Enlarging counts the output lines still owed in outAcc_ and uses
            // stepAcc_ as the blend weight out of dstLines. Reducing puts both on one scale, with
            // source lines dstLines apart and output lines srcLines apart: outAcc_ is the current
            // source line's position and stepAcc_ the next output line's.
            outAcc_ = s_.dstLines;
            stepAcc_ = s_.srcLines;
            srcLinesLeft_ = s_.srcLines;
        } else {
            // A reduction starts its drop counter at dstLines; an enlargement starts with no
            // remainder to carry.
            lineAcc_ = s_.dstLines < s_.srcLines ? s_.dstLines : 0;
            // Wraps around for a reduction, which does no harm because InsertLine, its one reader,
            // runs only when lines are added.
            extraLines_ = s_.dstLines - s_.srcLines;
            gapLeft_ = -1;
            firstLine_ = true;
        }
    }

    std::uint32_t Edge(std::uint32_t a, std::uint32_t b) const {
        // Continues the slope from b through a one step outward to get a neighbour before the
        // first sample. The signed 64-bit value lets the result go below zero or above the depth
        // before it is clamped: for bytes, 250 and 200 give 300, stored as 255, and 10 and 200
        // give -180, stored as 0.
        const std::int64_t v = 2 * std::int64_t{a} - b;
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, maxValue_));
    }

    std::uint32_t Get(const std::uint8_t *line, std::size_t i) const {
        return wide_ ? static_cast<std::uint32_t>(line[2 * i] | line[2 * i + 1] << 8) : line[i];
    }
    void Put(std::uint8_t *line, std::size_t i, std::uint32_t v) const {
        if (wide_) {
            line[2 * i] = static_cast<std::uint8_t>(v);
            line[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        } else {
            line[i] = static_cast<std::uint8_t>(v);
        }
    }

    // One channel of one line, as described for each family and direction.
    std::vector<std::uint32_t> Horizontal(const std::vector<std::uint32_t> &src) const {
        // Equal widths do not reach this point because ScaleLine copies them, so both branches
        // without D > S are true reductions. The interpolating one depends on that: b starts at S,
        // above a at D, so nothing is output at i = 0, where src[i - 1] would lie before the line.
        const std::uint32_t S = s_.srcPixels, D = s_.dstPixels;
        std::vector<std::uint32_t> out;
        // A line of one pixel has no second sample, so the pixel stands in for it and the edge
        // value becomes the pixel itself.
        const auto second = [&] { return S > 1 ? src[1] : src[0]; };
        if (s_.method == 1 && D > S) {
            // acc is the weight of cur out of D, and prev starts as the extrapolated edge. For
            // {10, 20} to 4 pixels the edge is 0: weight 2 gives 5, weight 4 gives 10 itself, then
            // acc 6 wraps to 2 with the pair moved on to 10 and 20, giving 15. The last pixel, 20,
            // is appended after the loop.
            std::uint32_t prev = Edge(src[0], second()), cur = src[0], i = 0, acc = S;
            for (std::uint32_t j = 0; j + 1 < D; ++j) {
                // The comparison is strict so that acc == D still outputs cur unchanged; the pair
                // moves on one output later.
                if (acc > D) {
                    acc -= D;
                    i = std::min(i + 1, S - 1);
                    prev = cur;
                    cur = src[i];
                }
                out.push_back(acc == D ? cur : Interp(prev, cur, acc, D));
                acc += S;
            }
            // The last output position coincides with the last source pixel, so it is copied
            // without a blend.
            out.push_back(src[S - 1]);
        } else if (s_.method == 1) {
            // Source pixel i lies at a = (i + 1) * D and the next output at b, a multiple of S; an
            // output is due once its position is reached. Six pixels to 4: at i = 1, a = 8 and b =
            // 6, so w = 4 - 8 + 6 = 2 and the result lies halfway between pixels 0 and 1. At i = 2
            // both are 12, so w = D and pixel 2 is copied.
            std::uint32_t b = S, a = D;
            for (std::uint32_t i = 0; i < S; ++i) {
                if (b <= a) {
                    const std::uint32_t w = D - a + b;
                    out.push_back(w == D ? src[i] : Interp(src[i - 1], src[i], w, D));
                    b += S;
                }
                a += D;
            }
        } else if (D > S) {
            std::uint32_t prev = Edge(src[0], second()), r = 0;
            for (std::uint32_t i = 0; i < S; ++i) {
                // The D - S extra pixels are spread over the S gaps, and the remainder is carried
                // so that the total comes out exact. For 3 to 5 the gaps receive 0, 1 and 1
                // pixels, as the sums 2, 4 and 3 are divided by 3. Each gap lies before its source
                // pixel, the first one between the edge value and pixel 0.
                const std::uint32_t n = (D - S + r) / S;
                r = (D - S + r) % S;
                for (std::uint32_t k = 1; k <= n; ++k)
                    out.push_back((prev * (n + 1 - k) + src[i] * k) / (n + 1));
                out.push_back(src[i]);
                prev = src[i];
            }
        } else {
            // Keeps a pixel when the counter, reduced by S on overflow, is below D. Six to 4: the
            // counter reads 4, 2, 0, 4, 2, 0, so pixels 0 and 3 are dropped and 1, 2, 4 and 5
            // stay.
            std::uint32_t a = D;
            for (std::uint32_t i = 0; i < S; ++i) {
                if (a >= S)
                    a -= S;
                if (a < D)
                    out.push_back(src[i]);
                a += D;
            }
        }
        // Guards the model itself: the accumulators must end on exactly D pixels, since ScaleLine
        // writes as many as it is given.
        EXPECT_EQ(out.size(), D);
        return out;
    }

    void ScaleLine(std::uint8_t *dst, const std::uint8_t *src) const {
        if (s_.dstPixels == s_.srcPixels) {
            // Copies a destination line's length, padding included, so the source line must be at
            // least that long. With different widths the padding of the destination is left as it
            // was.
            std::memcpy(dst, src, s_.dstBytesPerLine);
            return;
        }
        for (std::uint32_t ch = 0; ch < channels_; ++ch) {
            std::vector<std::uint32_t> in;
            for (std::uint32_t i = 0; i < s_.srcPixels; ++i)
                in.push_back(Get(src, std::size_t{i} * channels_ + ch));
            const auto out = Horizontal(in);
            for (std::uint32_t j = 0; j < out.size(); ++j)
                Put(dst, std::size_t{j} * channels_ + ch, out[j]);
        }
    }

    // Counts padding as samples too, because an equal-width copy of a blended line carries the
    // padding along. With two-byte samples an odd last byte is left out.
    std::uint32_t SrcSamples() const { return wide_ ? s_.srcBytesPerLine / 2 : s_.srcBytesPerLine; }

    void BuildEdgeLine(const std::uint8_t *cur, const std::uint8_t *next) {
        // Colour frames are not extrapolated. The first line becomes its own predecessor, so the
        // outputs ahead of it simply repeat it.
        if (s_.colour) {
            std::memcpy(prevLine_.data(), cur, s_.srcBytesPerLine);
            return;
        }
        for (std::uint32_t x = 0; x < s_.srcPixels; ++x)
            Put(prevLine_.data(), x, Edge(Get(cur, x), Get(next, x)));
    }

    // Produces one output line and returns 0 when cur is used up, 1 when the next output still
    // needs it. With 2 lines to 4, weight 2 gives a halfway line and returns 1; weight 4 gives cur
    // itself, the step to 6 exceeds 4, and cur becomes the previous line with weight 2 left over.
    std::uint32_t InterpolateLine(const std::uint8_t *cur) {
        const std::uint32_t D = s_.dstLines;
        for (std::uint32_t i = 0; i < SrcSamples(); ++i)
            Put(workLine_.data(), i,
                stepAcc_ == D ? Get(cur, i) : Interp(Get(prevLine_.data(), i), Get(cur, i), stepAcc_, D));
        stepAcc_ += s_.srcLines;
        outAcc_ -= 1;
        if (stepAcc_ > D) {
            stepAcc_ -= D;
            std::memcpy(prevLine_.data(), cur, s_.srcBytesPerLine);
            return 0;
        }
        return 1;
    }

    // Emits the blends of a gap one per call and then the source line that closes it, with the
    // same arithmetic as the inserting branch of Horizontal. It returns 0 when that source line
    // has been emitted. All progress lives in members, so a gap can be split over several
    // ScaleBlock calls.
    std::uint32_t InsertLine(const std::uint8_t *cur, const std::uint8_t *next) {
        // gapLeft_ starts at the number of blends n and drops by one per call. The n blends and
        // the closing line make n + 1 calls, which bring it back to -1 just as the next source
        // line is due. With n = 0 the source line is emitted at once.
        if (gapLeft_ == -1) {
            const std::uint32_t t = extraLines_ + lineAcc_;
            const std::uint32_t n = t / s_.srcLines;
            lineAcc_ = t % s_.srcLines;
            gapLeft_ = static_cast<std::int32_t>(n);
            prevWeight_ = n;
            curWeight_ = 1;
            weightSum_ = n + 1;
            // The edge line is built once, on the first call, when cur is still the first line of
            // the frame; later gaps use the copy of the preceding source line.
            if (firstLine_) {
                firstLine_ = false;
                BuildEdgeLine(cur, next);
            }
        }
        gapLeft_ -= 1;
        if (prevWeight_ > 0) {
            // The weights start at n to 1 and shift by one per line, their sum staying n + 1. With
            // n = 2 the previous and current lines are weighted 2 to 1, then 1 to 2. The
            // truncation covers the whole sum, so a falling blend may end one lower than Interp
            // would give.
            for (std::uint32_t i = 0; i < SrcSamples(); ++i)
                Put(workLine_.data(), i,
                    (Get(prevLine_.data(), i) * prevWeight_ + Get(cur, i) * curWeight_) / weightSum_);
            curWeight_ += 1;
            prevWeight_ -= 1;
            return 1;
        }
        std::memcpy(workLine_.data(), cur, s_.srcBytesPerLine);
        std::memcpy(prevLine_.data(), cur, s_.srcBytesPerLine);
        return 0;
    }

    // Scales as much as the two runs allow and reports the lines used and written; the caller
    // advances by those counts. A result of -1 means the last output came from a source line that
    // is still needed and must be presented again, 0 that no such line is pending. Both runs need
    // at least one line, because the reduction loops run their body before testing the counts.
    std::int32_t ScaleBlock(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
        consumed = produced = 0;
        const std::uint32_t S = s_.srcLines, D = s_.dstLines;
        const auto srcLine = [&](std::uint32_t i) { return src.first + std::size_t{i} * s_.srcBytesPerLine; };
        const auto dstLine = [&](std::uint32_t i) { return dst.first + std::size_t{i} * s_.dstBytesPerLine; };
        // The neighbour of a grey edge: the current line itself when the run
        // (or the frame) has no second line.
        const auto next = [&](const std::uint8_t *cur) {
            // Extrapolation needs a second line inside this run. Without one the current line is
            // used twice, and since 2a - a = a the edge equals that line.
            return src.lines > 1 && S > 1 ? cur + s_.srcBytesPerLine : cur;
        };
        if (S == D) {
            const std::uint32_t n = std::min(src.lines, dst.lines);
            for (std::uint32_t i = 0; i < n; ++i)
                ScaleLine(dstLine(i), srcLine(i));
            consumed = produced = n;
            return 0;
        }
        const std::uint8_t *cur = src.first;
        // srcLinesLeft_ still equals S until a source line has been consumed, so calls that stop
        // within the first line rebuild the edge from the run they are given.
        if (s_.method == 1 && D > S) {
            if (srcLinesLeft_ == S)
                BuildEdgeLine(cur, next(cur));
            // A call that starts with one output line left copies the source line directly and
            // counts it as consumed. If the last output is reached inside the loop below instead,
            // the last source line is not counted, because of the srcLinesLeft_ > 1 test.
            if (outAcc_ == 1) {
                ScaleLine(dstLine(0), cur);
                consumed = produced = 1;
                outAcc_ = 0;
                return 0;
            }
            std::uint32_t r = 1;
            while (produced < dst.lines) {
                r = InterpolateLine(cur);
                ScaleLine(dstLine(produced), workLine_.data());
                ++produced;
                if (r == 0 && srcLinesLeft_ > 1) {
                    ++consumed;
                    --srcLinesLeft_;
                    if (consumed == src.lines)
                        break;
                    cur = srcLine(consumed);
                }
            }
            // r keeps the answer of the last InterpolateLine call.
            return r == 1 ? -1 : 0;
        }
        if (s_.method == 1) {
            do {
                // The vertical counterpart of the interpolating reduction in Horizontal. The
                // current line is scaled into workLine_ and blended with prevLine_, which is
                // already at destination width. Nothing is output for the first source line, as
                // stepAcc_ starts above outAcc_, so prevLine_ has been filled before its first
                // use.
                if (stepAcc_ <= outAcc_) {
                    const std::uint32_t w = stepAcc_ + D - outAcc_;
                    ScaleLine(workLine_.data(), cur);
                    for (std::uint32_t i = 0; i < s_.dstPixels * channels_; ++i)
                        Put(dstLine(produced), i,
                            w == D ? Get(workLine_.data(), i)
                                   : Interp(Get(prevLine_.data(), i), Get(workLine_.data(), i), w, D));
                    ++produced;
                    stepAcc_ += S;
                }
                outAcc_ += D;
                if (stepAcc_ <= outAcc_)
                    ScaleLine(prevLine_.data(), cur);
                ++consumed;
                cur = srcLine(consumed);
            } while (consumed < src.lines && produced < dst.lines);
            return 0;
        }
        if (D > S) {
            std::uint32_t r = 1;
            while (produced < dst.lines) {
                r = InsertLine(cur, next(cur));
                ScaleLine(dstLine(produced), workLine_.data());
                ++produced;
                if (r == 0) {
                    ++consumed;
                    if (consumed == src.lines)
                        break;
                    cur = srcLine(consumed);
                }
            }
            return r == 1 ? -1 : 0;
        }
        do {
            // The same drop rule as for pixels; lineAcc_ carries over between calls, so the choice
            // of lines does not depend on how the source is cut into runs.
            if (lineAcc_ >= S)
                lineAcc_ -= S;
            if (lineAcc_ < D) {
                ScaleLine(dstLine(produced), cur);
                ++produced;
            }
            lineAcc_ += D;
            ++consumed;
            cur = srcLine(consumed);
        } while (consumed < src.lines && produced < dst.lines);
        return 0;
    }

  private:
    ScaleSetup s_;
    bool wide_ = false;
    std::uint32_t channels_ = 1;
    std::uint32_t maxValue_ = 255;
    Bytes prevLine_, workLine_;
    std::uint32_t outAcc_ = 0, stepAcc_ = 0, srcLinesLeft_ = 0;
    std::uint32_t lineAcc_ = 0, extraLines_ = 0;
    std::int32_t gapLeft_ = -1;
    bool firstLine_ = false;
    std::uint32_t prevWeight_ = 0, curWeight_ = 0, weightSum_ = 0;
};

// ---------------------------------------------------------------------------
// Harness: the same frame fed to the driver's scaler and to the model in the
// same runs; every call's counts and result and all output bytes must agree.
// ---------------------------------------------------------------------------

struct CallRecord {
    // Compared as a whole, so a frame must agree not just in its bytes but in how many lines each
    // call took and gave.
    std::uint32_t consumed, produced;
    std::int32_t result;
    bool operator==(const CallRecord &) const = default;
};

struct FrameOutput {
    Bytes dst;
    std::vector<CallRecord> calls;
};

// How the caller hands out lines: `oneLine` presents a single source line per
// call (as colour delivery does); otherwise runs of random length. The
// destination room is random as well.
template <class Scale>
FrameOutput FeedFrame(const ScaleSetup &setup, const Bytes &src, bool oneLine, std::uint32_t seed,
                      Scale scale) {
    // Driver and model receive the same runs because the lengths come from the same seed and from
    // the positions reached so far. A call with different counts therefore changes what follows,
    // and the recorded calls show where the two first part.
    FrameOutput out;
    // The fill makes bytes that one side writes and the other leaves alone show up as a
    // difference.
    out.dst.assign(std::size_t{setup.dstLines} * setup.dstBytesPerLine, 0xA5);
    std::mt19937 rng(seed);
    std::uint32_t srcPos = 0, dstPos = 0;
    // Ends when either side is used up, since some frames finish with source lines left over. The
    // guard turns a scaler that reports no progress into a failure instead of an endless loop.
    for (int guard = 0; dstPos < setup.dstLines && srcPos < setup.srcLines; ++guard) {
        if (guard > 100000) {
            ADD_FAILURE() << "frame does not progress";
            break;
        }
        const std::uint32_t srcLeft = setup.srcLines - srcPos, dstLeft = setup.dstLines - dstPos;
        const std::uint32_t srcCount =
            oneLine ? 1 : std::uniform_int_distribution<std::uint32_t>(1, srcLeft)(rng);
        const std::uint32_t dstCount = std::uniform_int_distribution<std::uint32_t>(1, dstLeft)(rng);
        // Lines live in their own exactly sized buffers so that any read past
        // the run is caught by the sanitizers.
        Bytes srcRun(src.begin() + static_cast<std::ptrdiff_t>(srcPos) * setup.srcBytesPerLine,
                     src.begin() + static_cast<std::ptrdiff_t>(srcPos + srcCount) * setup.srcBytesPerLine);
        // Copied out of the frame rather than started blank, so bytes the scaler leaves untouched
        // keep the fill value when the run is copied back.
        Bytes dstRun(out.dst.begin() + static_cast<std::ptrdiff_t>(dstPos) * setup.dstBytesPerLine,
                     out.dst.begin() +
                         static_cast<std::ptrdiff_t>(dstPos + dstCount) * setup.dstBytesPerLine);
        CallRecord call{};
        call.result = scale(LineRun{dstRun.data(), dstCount}, LineRun{srcRun.data(), srcCount}, call.consumed,
                            call.produced);
        std::copy(dstRun.begin(), dstRun.end(),
                  out.dst.begin() + static_cast<std::ptrdiff_t>(dstPos) * setup.dstBytesPerLine);
        out.calls.push_back(call);
        // Checked before the positions advance: counts beyond the runs would carry them past the
        // frame and make the remaining line counts wrap.
        if (call.consumed > srcCount || call.produced > dstCount) {
            ADD_FAILURE() << "counts beyond the runs";
            break;
        }
        srcPos += call.consumed;
        dstPos += call.produced;
    }
    return out;
}

// The driver's scaler keeps its state in a global, so the frame is bracketed by configure and
// release; the model gets a fresh object instead.
FrameOutput DriverFrame(const ScaleSetup &setup, const Bytes &src, bool oneLine, std::uint32_t seed) {
    EXPECT_TRUE(ConfigureScaler(setup));
    FrameOutput out = FeedFrame(setup, src, oneLine, seed, &ScaleBlock);
    ReleaseScaler();
    return out;
}

FrameOutput ModelFrame(const ScaleSetup &setup, const Bytes &src, bool oneLine, std::uint32_t seed) {
    ModelScaler model(setup);
    return FeedFrame(setup, src, oneLine, seed,
                     [&](LineRun dst, LineRun run, std::uint32_t &consumed, std::uint32_t &produced) {
                         return model.ScaleBlock(dst, run, consumed, produced);
                     });
}

// Random samples, biased toward the ends of the range so that edge clamping and
// large differences are exercised.
Bytes RandomLines(std::mt19937 &rng, std::size_t bytes, bool wide, std::uint32_t maxValue) {
    Bytes data(bytes);
    std::uniform_int_distribution<std::uint32_t> pick(0, 9), any(0, 0xFFFF);
    const auto sample = [&] {
        // One sample in ten is forced to zero and one in ten to the maximum; the rest are reduced
        // to the depth, so 12-bit samples do not exceed 4095.
        const std::uint32_t k = pick(rng);
        return k == 0 ? 0u : k == 1 ? maxValue : any(rng) % (maxValue + 1);
    };
    for (std::size_t i = 0; i < bytes; i += wide ? 2 : 1) {
        const std::uint32_t v = sample();
        data[i] = static_cast<std::uint8_t>(v);
        if (wide && i + 1 < bytes)
            data[i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return data;
}

class ScalerTest : public test::DriverTest {
  protected:
    void TearDown() override {
        // Several tests end with the scaler still configured; its buffer is given back before the
        // base fixture is torn down.
        ReleaseScaler();
        DriverTest::TearDown();
    }
};

// (method, colour, bits per sample)
class ScalerModelTest : public ScalerTest,
                        public ::testing::WithParamInterface<std::tuple<std::uint16_t, bool, std::uint16_t>> {
  protected:
    ScaleSetup MakeSetup(std::uint32_t srcPixels, std::uint32_t srcLines, std::uint32_t dstPixels,
                         std::uint32_t dstLines, std::uint32_t srcPad, std::uint32_t dstPad) const {
        const auto [method, colour, bits] = GetParam();
        const std::uint32_t pixelBytes = (colour ? 3u : 1u) * (bits > 8 ? 2u : 1u);
        ScaleSetup s;
        s.method = method;
        s.colour = colour ? 1 : 0;
        s.bitsPerSample = bits;
        s.srcPixels = srcPixels;
        s.srcLines = srcLines;
        s.srcBytesPerLine = srcPixels * pixelBytes + srcPad;
        s.dstPixels = dstPixels;
        s.dstLines = dstLines;
        s.dstBytesPerLine = dstPixels * pixelBytes + dstPad;
        return s;
    }
    bool Wide() const { return std::get<2>(GetParam()) > 8; }
    std::uint32_t MaxValue() const {
        const std::uint16_t bits = std::get<2>(GetParam());
        return bits > 8 ? (bits >= 16 ? 0xFFFFu : (1u << bits) - 1) : 255u;
    }
};

// Every pair of widths from 1 to 16 pixels, one line each: the horizontal
// routines alone.
TEST_P(ScalerModelTest, EveryWidthPairUpToSixteenMatchesTheModel) {
    std::mt19937 rng(7);
    for (std::uint32_t S = 1; S <= 16; ++S) {
        for (std::uint32_t D = 1; D <= 16; ++D) {
            // One line in and one out takes the equal-line-count path, so no vertical blending can
            // hide or cause a difference.
            const ScaleSetup setup = MakeSetup(S, 1, D, 1, 0, 0);
            const Bytes src = RandomLines(rng, setup.srcBytesPerLine, Wide(), MaxValue());
            const FrameOutput got = DriverFrame(setup, src, false, 1);
            const FrameOutput want = ModelFrame(setup, src, false, 1);
            ASSERT_EQ(got.dst, want.dst) << "S=" << S << " D=" << D;
        }
    }
}

// Whole frames with every combination of directions, random sizes, padding
// bytes after the samples and random run lengths.
TEST_P(ScalerModelTest, RandomFramesMatchTheModelCallByCall) {
    std::mt19937 rng(1234 + std::get<0>(GetParam()) * 7 + std::get<2>(GetParam()));
    std::uniform_int_distribution<std::uint32_t> size(1, 23), pad(0, 3), seed;
    for (int frame = 0; frame < 150; ++frame) {
        const std::uint32_t srcPad = pad(rng);
        // The destination padding must not exceed the source padding: with equal widths a whole
        // destination line is copied from the source line, and a longer one would read past its
        // end.
        const std::uint32_t dstPad = std::uniform_int_distribution<std::uint32_t>(0, srcPad)(rng);
        const ScaleSetup setup = MakeSetup(size(rng), size(rng), size(rng), size(rng), srcPad, dstPad);
        const Bytes src =
            RandomLines(rng, std::size_t{setup.srcLines} * setup.srcBytesPerLine, Wide(), MaxValue());
        for (const bool oneLine : {false, true}) {
            const std::uint32_t feed = seed(rng);
            const FrameOutput got = DriverFrame(setup, src, oneLine, feed);
            const FrameOutput want = ModelFrame(setup, src, oneLine, feed);
            // Counts are compared before bytes, because a diverging call shifts everything written
            // after it and the byte difference would only be a consequence.
            ASSERT_EQ(got.calls, want.calls)
                << "frame " << frame << ": " << setup.srcPixels << "x" << setup.srcLines << " -> "
                << setup.dstPixels << "x" << setup.dstLines;
            ASSERT_EQ(got.dst, want.dst)
                << "frame " << frame << ": " << setup.srcPixels << "x" << setup.srcLines << " -> "
                << setup.dstPixels << "x" << setup.dstLines;
        }
    }
}

// Every pair of line counts from 1 to 9, through both ways of feeding.
TEST_P(ScalerModelTest, EveryLineCountPairUpToNineMatchesTheModel) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> width(1, 7), seed;
    for (std::uint32_t S = 1; S <= 9; ++S) {
        for (std::uint32_t D = 1; D <= 9; ++D) {
            const ScaleSetup setup = MakeSetup(width(rng), S, width(rng), D, 0, 0);
            const Bytes src =
                RandomLines(rng, std::size_t{setup.srcLines} * setup.srcBytesPerLine, Wide(), MaxValue());
            for (const bool oneLine : {false, true}) {
                const std::uint32_t feed = seed(rng);
                const FrameOutput got = DriverFrame(setup, src, oneLine, feed);
                const FrameOutput want = ModelFrame(setup, src, oneLine, feed);
                ASSERT_EQ(got.calls, want.calls) << "S=" << S << " D=" << D;
                ASSERT_EQ(got.dst, want.dst) << "S=" << S << " D=" << D;
            }
        }
    }
}

// Lines of real widths (A4 at 600 dpi to 500 and 720 dpi, and odd ratios), so
// that long runs of column positions and weights are covered.
TEST_P(ScalerModelTest, LongLinesMatchTheModel) {
    std::mt19937 rng(99);
    const std::uint32_t pairs[][2] = {{5100, 4250}, {5100, 6120}, {4999, 5003},
                                      {6000, 1},    {1, 700},     {3, 6553}};
    for (const auto &pair : pairs) {
        // Three lines to five add vertical blending to the long rows.
        const ScaleSetup setup = MakeSetup(pair[0], 3, pair[1], 5, 0, 0);
        const Bytes src =
            RandomLines(rng, std::size_t{setup.srcLines} * setup.srcBytesPerLine, Wide(), MaxValue());
        const FrameOutput got = DriverFrame(setup, src, false, 5);
        const FrameOutput want = ModelFrame(setup, src, false, 5);
        ASSERT_EQ(got.calls, want.calls) << pair[0] << " -> " << pair[1];
        ASSERT_EQ(got.dst, want.dst) << pair[0] << " -> " << pair[1];
    }
}

INSTANTIATE_TEST_SUITE_P(FamiliesColoursDepths, ScalerModelTest,
                         ::testing::Combine(::testing::Values<std::uint16_t>(1, 0), ::testing::Bool(),
                                            ::testing::Values<std::uint16_t>(8, 12, 16)),
                         [](const auto &param) {
                             // Yields names such as InterpolatingGrey12bit; the test framework
                             // wants them unique and free of punctuation.
                             return std::string(std::get<0>(param.param) == 1 ? "Interpolating"
                                                                              : "Inserting") +
                                    (std::get<1>(param.param) ? "Colour" : "Grey") +
                                    std::to_string(std::get<2>(param.param)) + "bit";
                         });

// ---------------------------------------------------------------------------
// The fixed-point quotients: exact over the whole operand range in use.
// ---------------------------------------------------------------------------

template <class T> void ExpectQuotientsExact(std::uint32_t m, std::uint32_t w) {
    // For a difference d the rise factor with no bias must give d * w / m rounded down, and the
    // floor factor with the bias the same quotient rounded up. Subtracting the rounded-up change
    // makes a falling blend round down as a whole: from 20 to 10 by 1 / 4 the change 2.5 becomes 3
    // and the result 17.
    const std::uint32_t rise = RiseFactor<T>(w, m);
    const std::uint32_t floor = FloorFactor<T>(w, m);
    const std::uint32_t bias = BlendFallBias<BlendFall::TowardSmaller, T>();
    const std::uint32_t top = sizeof(T) == 1 ? 255u : 65535u;
    for (std::uint32_t d = 0; d <= top; ++d) {
        const std::uint64_t product = std::uint64_t{d} * w;
        const auto quotient = static_cast<std::uint32_t>(product / m);
        const auto ceiling = static_cast<std::uint32_t>((product + m - 1) / m);
        if (ScaleDepth<T>::Quotient(d, rise, 0) != quotient ||
            ScaleDepth<T>::Quotient(d, floor, bias) != ceiling) {
            // Stops at the first mismatch so that one bad factor does not report thousands of
            // differences.
            ADD_FAILURE() << "m=" << m << " w=" << w << " d=" << d;
            return;
        }
    }
}

TEST(ScalerArithmetic, ByteQuotientsAreExactForEveryDifferenceAndWeight) {
    // Weights stay below m because a full weight is handled as a plain copy of the sample and
    // needs no factor.
    for (std::uint32_t m = 1; m <= 300; ++m)
        for (std::uint32_t w = 0; w < m; ++w)
            ExpectQuotientsExact<std::uint8_t>(m, w);
    for (const std::uint32_t m : {5100u, 8424u, 65521u, 65535u})
        for (std::uint32_t w = 0; w < m; ++w)
            ExpectQuotientsExact<std::uint8_t>(m, w);
}

TEST(ScalerArithmetic, SixteenBitQuotientsAreExactForEveryDifference) {
    for (std::uint32_t m = 1; m <= 24; ++m)
        for (std::uint32_t w = 0; w < m; ++w)
            ExpectQuotientsExact<std::uint16_t>(m, w);
    std::mt19937 rng(3);
    for (const std::uint32_t m : {6120u, 7020u, 65521u, 65535u}) {
        // With 65536 differences per weight, the large divisors are sampled: both ends of the
        // weight range, the middle, a third and 40 random weights.
        std::vector<std::uint32_t> weights = {0, 1, 2, m / 2, m / 3, m - 2, m - 1};
        for (int k = 0; k < 40; ++k)
            weights.push_back(std::uniform_int_distribution<std::uint32_t>(0, m - 1)(rng));
        for (const std::uint32_t w : weights)
            ExpectQuotientsExact<std::uint16_t>(m, w);
    }
}

// Both the 32-bit blend and the 16-bit one of bytes (factors split in halves).
TEST(ScalerArithmetic, BlendsMatchBothRoundingsForEveryPairOfBytes) {
    // (w, m): small and large divisors, the largest factor halves (w = m - 1), w = 0.
    const std::pair<std::uint32_t, std::uint32_t> weights[] = {
        {1, 4}, {3, 7},         {2, 5},     {4999, 5003}, {1, 65535},
        {0, 9}, {65534, 65535}, {255, 256}, {5, 6},       {32767, 65535}};
    for (const auto &[w, m] : weights) {
        // Rounding toward the earlier sample uses the rise factor for both directions; rounding
        // toward the smaller result needs the floor factor for falling pairs. The interpolating
        // family corresponds to the first, the inserting family to the second.
        const std::uint32_t rise = RiseFactor<std::uint8_t>(w, m);
        const std::uint32_t floor = FloorFactor<std::uint8_t>(w, m);
        const auto riseHigh = static_cast<std::uint16_t>(rise >> 16);
        const auto riseLow = static_cast<std::uint16_t>(rise);
        const auto floorHigh = static_cast<std::uint16_t>(floor >> 16);
        const auto floorLow = static_cast<std::uint16_t>(floor);
        // The counters are 16 bits wide because a byte counter could not reach 256 and the loop
        // would not end.
        for (std::uint16_t p = 0; p < 256; ++p) {
            for (std::uint16_t c = 0; c < 256; ++c) {
                const std::uint32_t earlier = Interp(p, c, w, m), smaller = (p * (m - w) + c * w) / m;
                ASSERT_EQ((BlendSample<std::uint8_t, BlendFall::TowardEarlier>(p, c, rise, rise)), earlier);
                ASSERT_EQ((BlendSample<std::uint8_t, BlendFall::TowardSmaller>(p, c, rise, floor)), smaller);
                ASSERT_EQ(BlendByte<BlendFall::TowardEarlier>(p, c, riseHigh, riseLow, riseHigh, riseLow),
                          earlier)
                    << p << " " << c << " " << w << "/" << m;
                ASSERT_EQ(BlendByte<BlendFall::TowardSmaller>(p, c, riseHigh, riseLow, floorHigh, floorLow),
                          smaller)
                    << p << " " << c << " " << w << "/" << m;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Documented cases, byte for byte.
// ---------------------------------------------------------------------------

ScaleSetup LineSetup(std::uint16_t method, std::uint16_t colour, std::uint16_t bits, std::uint32_t srcPixels,
                     std::uint32_t dstPixels, std::uint32_t srcLines = 1, std::uint32_t dstLines = 1) {
    const std::uint32_t pixelBytes = (colour ? 3u : 1u) * (bits > 8 ? 2u : 1u);
    ScaleSetup s;
    s.method = method;
    s.colour = colour;
    s.bitsPerSample = bits;
    s.srcPixels = srcPixels;
    s.srcLines = srcLines;
    s.srcBytesPerLine = srcPixels * pixelBytes;
    s.dstPixels = dstPixels;
    s.dstLines = dstLines;
    s.dstBytesPerLine = dstPixels * pixelBytes;
    return s;
}

// Runs the horizontal step alone, without the line counts of ScaleBlock. The scaler is left
// configured for the next call or the fixture to release, and the fill exposes destination bytes
// that were not written.
Bytes ScaleOneLine(const ScaleSetup &setup, const Bytes &src) {
    EXPECT_TRUE(ConfigureScaler(setup));
    Bytes dst(setup.dstBytesPerLine, 0xEE);
    ScaleLine(dst.data(), src.data());
    return dst;
}

TEST_F(ScalerTest, BothFamiliesEnlargeTenTwentyToFourPixels) {
    EXPECT_EQ(ScaleOneLine(LineSetup(1, 0, 8, 2, 4), {10, 20}), (Bytes{5, 10, 15, 20}));
    EXPECT_EQ(ScaleOneLine(LineSetup(0, 0, 8, 2, 4), {10, 20}), (Bytes{5, 10, 15, 20}));
}

TEST_F(ScalerTest, SixPixelsReduceToFour) {
    const Bytes src{0, 10, 20, 30, 40, 50};
    // Positions 0.5, 2, 3.5 and 5.
    EXPECT_EQ(ScaleOneLine(LineSetup(1, 0, 8, 6, 4), src), (Bytes{5, 20, 35, 50}));
    // Pixels 1, 2, 4 and 5 kept.
    EXPECT_EQ(ScaleOneLine(LineSetup(0, 0, 8, 6, 4), src), (Bytes{10, 20, 40, 50}));
}

TEST_F(ScalerTest, EdgeValuesClampToTheDepth) {
    ASSERT_TRUE(ConfigureScaler(LineSetup(1, 0, 8, 2, 4)));
    // The limit follows the depth configured last, hence the new setup before each group. Twice
    // the first sample minus the second gives 300 here, and 7000 for the clamped 12-bit case
    // below.
    EXPECT_EQ(ExtrapolateEdge(250, 200), 255u);
    EXPECT_EQ(ExtrapolateEdge(10, 200), 0u);
    EXPECT_EQ(ExtrapolateEdge(10, 20), 0u);
    ASSERT_TRUE(ConfigureScaler(LineSetup(1, 0, 12, 2, 4)));
    EXPECT_EQ(ExtrapolateEdge(4000, 1000), 4095u);
    EXPECT_EQ(ExtrapolateEdge(3000, 2000), 4000u);
    ASSERT_TRUE(ConfigureScaler(LineSetup(1, 0, 16, 2, 4)));
    EXPECT_EQ(ExtrapolateEdge(65000, 1000), 65535u);
    // The edge value reaches the line: a 12-bit line 4000, 1000 enlarged to 4
    // starts from 4095 (clamped) and blends toward 4000.
    EXPECT_EQ(
        ScaleOneLine(LineSetup(1, 0, 12, 2, 4), {0xA0, 0x0F, 0xE8, 0x03}),
        (Bytes{0xD0, 0x0F /* 4048 = 4095 - (95 * 2) / 4 */, 0xA0, 0x0F, 0xC4, 0x09 /* 2500 */, 0xE8, 0x03}));
}

TEST_F(ScalerTest, FallingBlendsTruncateTowardTheEarlierSample) {
    const std::uint32_t f = RiseFactor<std::uint8_t>(1, 4);
    // Both directions move by 10 / 4 = 2: falling from 20 gives 18, rising from 10 gives 12.
    EXPECT_EQ((BlendSample<std::uint8_t, BlendFall::TowardEarlier>(20, 10, f, f)), 18u);
    EXPECT_EQ((BlendSample<std::uint8_t, BlendFall::TowardEarlier>(10, 20, f, f)), 12u);
}

TEST_F(ScalerTest, SixteenBitColourChannelsKeepTheirOwnNeighbours) {
    // Two pixels: (1000, 60000, 7) and (3000, 0, 7), little-endian samples.
    const Bytes src{0xE8, 0x03, 0x60, 0xEA, 0x07, 0x00, 0xB8, 0x0B, 0x00, 0x00, 0x07, 0x00};
    // The neighbour of a colour sample is three samples away. The channels rise, fall and stay
    // constant, so mixing them up would change the expected values.
    const Bytes got = ScaleOneLine(LineSetup(1, 1, 16, 2, 4), src);
    const auto sample = [&](std::size_t pixel, std::size_t ch) {
        return got[(pixel * 3 + ch) * 2] | got[(pixel * 3 + ch) * 2 + 1] << 8;
    };
    // Edges: red clamp(2000 - 3000) = 0; green clamp(120000 - 0) = 65535; blue 7.
    EXPECT_EQ(sample(0, 0), 500);   // Interp(0, 1000, 2, 4)
    EXPECT_EQ(sample(0, 1), 62768); // Interp(65535, 60000, 2, 4) = 65535 - 5535 / 2
    EXPECT_EQ(sample(0, 2), 7);
    // Pixel 1 has the full weight of 4 out of 4 and is therefore source pixel 0 unchanged; pixel 3
    // is in the same way source pixel 1.
    EXPECT_EQ(sample(1, 0), 1000);
    EXPECT_EQ(sample(1, 1), 60000);
    EXPECT_EQ(sample(2, 0), 2000);  // Interp(1000, 3000, 2, 4)
    EXPECT_EQ(sample(2, 1), 30000); // Interp(60000, 0, 2, 4)
    EXPECT_EQ(sample(3, 0), 3000);
    EXPECT_EQ(sample(3, 1), 0);
    EXPECT_EQ(sample(3, 2), 7);
}

TEST_F(ScalerTest, ColourFrameOfTwoLinesEnlargesToFourOneLinePerCall) {
    const ScaleSetup setup = LineSetup(1, 1, 8, 1, 1, 2, 4);
    ASSERT_TRUE(ConfigureScaler(setup));
    Bytes line0{10, 100, 200}, line1{20, 50, 200};
    Bytes dst(4 * 3, 0);
    // Starts from values that cannot be right, so the call has to set both counts itself.
    std::uint32_t consumed = 9, produced = 9;
    // The first line is its own predecessor in colour, so its halfway blend and its copy are the
    // same. The call then stops after two lines despite room for four, because its one source line
    // is used up.
    EXPECT_EQ(ScaleBlock({dst.data(), 4}, {line0.data(), 1}, consumed, produced), 0);
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(ScaleBlock({dst.data() + 6, 2}, {line1.data(), 1}, consumed, produced), 0);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(dst, (Bytes{10, 100, 200, 10, 100, 200, 15, 75, 200, 20, 50, 200}));
}

TEST_F(ScalerTest, EqualSizesCopyLinesWithoutBuffers) {
    const std::size_t liveBefore = LiveGlobalBlocks();
    ScaleSetup setup = LineSetup(1, 0, 8, 4, 4, 3, 3);
    setup.srcBytesPerLine = 6; // lines 6 bytes apart in the source, 5 in the destination
    setup.dstBytesPerLine = 5;
    ASSERT_TRUE(ConfigureScaler(setup));
    EXPECT_EQ(gDriver.pipeline.scaler.bufferHandle, kNoGlobal);
    EXPECT_EQ(gDriver.pipeline.scaler.horizontalRoutine, nullptr);
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore);
    Bytes src{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    Bytes dst(10, 0);
    std::uint32_t consumed = 0, produced = 0;
    // The shorter run decides: room for two lines leaves the third source line unconsumed. Five
    // bytes of each 6-byte line are copied, which includes the first byte after the four pixels.
    EXPECT_EQ(ScaleBlock({dst.data(), 2}, {src.data(), 3}, consumed, produced), 0);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(produced, 2u);
    EXPECT_EQ(dst, (Bytes{1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
}

TEST_F(ScalerTest, LineBuffersAreHeldOnlyWhenLineCountsDiffer) {
    const std::size_t liveBefore = LiveGlobalBlocks();
    ScaleSetup widthsOnly = LineSetup(0, 0, 8, 10, 20, 5, 5);
    // Different widths alone need no line memory, as a line is scaled straight from source to
    // destination.
    ASSERT_TRUE(ConfigureScaler(widthsOnly));
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore);
    ScaleSetup both = LineSetup(1, 1, 16, 10, 20, 5, 9);
    ASSERT_TRUE(ConfigureScaler(both));
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore + 1);
    const ScalerState &s = gDriver.pipeline.scaler;
    // One block holds both lines. Ten and 20 pixels of 6 bytes make 60 and 120, and each half
    // takes the larger size.
    EXPECT_EQ(s.workLine - s.prevLine, 120); // max(60, 120) bytes per half
    // A new frame gives up the old buffer before it takes its own.
    ASSERT_TRUE(ConfigureScaler(both));
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore + 1);
    ReleaseScaler();
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore);
    // A second release with nothing held must leave the block count alone.
    ReleaseScaler();
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore);
}

TEST_F(ScalerTest, ConfigurationFailsAndHoldsNothingWithoutMovableMemory) {
    // Take every movable block there is.
    std::vector<GlobalHandle> taken;
    for (GlobalHandle h; (h = AllocGlobal(16)) != kNoGlobal;)
        taken.push_back(h);
    const ScaleSetup setup = LineSetup(1, 0, 8, 4, 6, 4, 6);
    EXPECT_FALSE(ConfigureScaler(setup));
    const ScalerState &s = gDriver.pipeline.scaler;
    EXPECT_EQ(s.bufferHandle, kNoGlobal);
    EXPECT_EQ(s.prevLine, nullptr);
    EXPECT_EQ(s.columns, nullptr);
    // The scaler then never runs: nothing is written and the lines are passed over.
    Bytes src(16, 9), dst(24, 0);
    std::uint32_t consumed = 0, produced = 7;
    // The source lines are still reported as consumed, so a caller that advances by the counts
    // gets through the frame instead of presenting the same lines forever.
    EXPECT_EQ(ScaleBlock({dst.data(), 6}, {src.data(), 4}, consumed, produced), 0);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(dst, Bytes(24, 0));
    // With the blocks returned the same setup must succeed, which shows that the earlier failure
    // left nothing behind that prevents it.
    for (GlobalHandle &h : taken)
        FreeGlobal(&h);
    EXPECT_TRUE(ConfigureScaler(setup));
}

TEST_F(ScalerTest, DestinationsBeyondSixteenBitSizesAreRefused) {
    // The limit holds for width and line count separately; 65535 is the largest value accepted for
    // either.
    EXPECT_FALSE(ConfigureScaler(LineSetup(1, 0, 8, 10, 65536)));
    EXPECT_FALSE(ConfigureScaler(LineSetup(1, 0, 8, 10, 10, 5, 65536)));
    EXPECT_TRUE(ConfigureScaler(LineSetup(1, 0, 8, 10, 65535, 5, 65535)));
}

// A grey frame of one line (or a first call with one line) has no second line
// for the edge value: the first line stands in for it, so every output line is
// that line, and nothing beyond the run is read.
TEST_F(ScalerTest, SingleLineGreyFramesUseTheLineItselfForTheEdge) {
    for (const std::uint16_t method : {std::uint16_t{1}, std::uint16_t{0}}) {
        for (const std::uint16_t bits : {std::uint16_t{8}, std::uint16_t{16}}) {
            // The edge equals the line, so both sides of a blend are equal and its weights do not
            // matter. The same check can therefore serve both methods and both depths.
            const ScaleSetup setup = LineSetup(method, 0, bits, 4, 4, 1, 3);
            ASSERT_TRUE(ConfigureScaler(setup));
            Bytes line(setup.srcBytesPerLine);
            for (std::size_t i = 0; i < line.size(); ++i)
                line[i] = static_cast<std::uint8_t>(200 - 40 * i);
            Bytes dst(3 * setup.dstBytesPerLine, 0);
            std::uint32_t consumed = 0, produced = 0;
            std::uint32_t written = 0;
            // A call may stop before the frame is full, so the line is offered again with the room
            // that is left; three calls are the limit, which keeps a stalled scaler from looping.
            for (int call = 0; call < 3 && written < 3; ++call) {
                ScaleBlock({dst.data() + written * setup.dstBytesPerLine, 3 - written}, {line.data(), 1},
                           consumed, produced);
                written += produced;
            }
            EXPECT_EQ(written, 3u);
            for (std::uint32_t j = 0; j < 3; ++j)
                EXPECT_TRUE(std::equal(line.begin(), line.end(), dst.begin() + j * setup.dstBytesPerLine))
                    << "method " << method << " bits " << bits << " line " << j;
        }
    }
}

// A line that holds fewer pixels than the frame claims is scaled as far as it
// goes; nothing beyond it is read or written.
TEST_F(ScalerTest, LinesShorterThanTheirPixelCountStayInBounds) {
    ScaleSetup claimed = LineSetup(1, 0, 8, 10, 12, 1, 1);
    // Six bytes hold six 8-bit pixels, not the ten claimed, so the result must equal that of an
    // honest 6 to 12 setup.
    claimed.srcBytesPerLine = 6;
    Bytes src{10, 20, 30, 40, 50, 60};
    const Bytes got = ScaleOneLine(claimed, src);
    const Bytes held = ScaleOneLine(LineSetup(1, 0, 8, 6, 12), src);
    EXPECT_EQ(got, held);
    // Scanner-packed bi-level lines: pixel counts differ but the bytes agree, so
    // the packed bytes are copied.
    ScaleSetup packed = LineSetup(0, 0, 1, 100, 101, 1, 1);
    packed.srcBytesPerLine = 13;
    packed.dstBytesPerLine = 13;
    Bytes bits(13);
    for (std::size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<std::uint8_t>(0x11 * i);
    EXPECT_EQ(ScaleOneLine(packed, bits), bits);
}

TEST_F(ScalerTest, EmptyRunsWriteNothing) {
    ASSERT_TRUE(ConfigureScaler(LineSetup(0, 0, 8, 4, 4, 4, 2)));
    Bytes src(16, 1);
    std::uint32_t consumed = 5, produced = 5;
    // With no room the result is -1, meaning the source is still needed, and both counts are reset
    // to 0 from their starting 5. The null destination shows that it is not touched. This case is
    // checked by hand because the model's reduction loops expect runs that are not empty.
    EXPECT_EQ(ScaleBlock({nullptr, 0}, {src.data(), 4}, consumed, produced), -1);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
}

} // namespace
} // namespace orvand
