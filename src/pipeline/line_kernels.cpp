// The per-sample loops of line acquisition: multi-sample averaging through the
// kept tone table, colour plane realignment and the interleaving of tagged
// segments, for 8- and 16-bit samples. Chosen once per frame.
#include "pipeline/line_kernels.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "driver_state.h"

namespace orvand {
namespace {

// Samples are bytes, or 16-bit values stored low byte first.
template <class Sample> std::uint32_t LoadSample(const std::uint8_t *p);
template <> std::uint32_t LoadSample<std::uint8_t>(const std::uint8_t *p) {
    return *p;
}
template <> std::uint32_t LoadSample<std::uint16_t>(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
}
template <class Sample> void StoreSample(std::uint8_t *p, std::uint32_t value);
template <> void StoreSample<std::uint8_t>(std::uint8_t *p, std::uint32_t value) {
    *p = static_cast<std::uint8_t>(value);
}
template <> void StoreSample<std::uint16_t>(std::uint8_t *p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}

// kSumLanes neighbouring samples of a raw line as one value, and their sums:
// the sums over a group's lines are vector additions (little-endian hosts).
constexpr std::uint32_t kSumLanes = 16;
template <class Sample> struct SampleLanes;
template <> struct SampleLanes<std::uint8_t> {
    typedef std::uint8_t Type __attribute__((vector_size(kSumLanes)));
};
template <> struct SampleLanes<std::uint16_t> {
    typedef std::uint16_t Type __attribute__((vector_size(2 * kSumLanes)));
};
typedef std::uint32_t SumLanes __attribute__((vector_size(4 * kSumLanes)));

// Averages `groups` groups of sampleCount raw lines into the averaged lines from
// `firstLine` on. 8-bit samples index the tone table at sum * 256 / N and take the
// high byte of the entry; 16-bit samples index it at sum / N and take the entry.
// Without a kept table the average itself is the result.
template <class Sample, std::uint32_t Channels, bool WithTable>
void AverageGroups(std::uint32_t groups, std::uint32_t firstLine) {
    const SampleStoreState &samples = gDriver.pipeline.samples;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const std::uint16_t *table = gDriver.setup.tone.sampleToneTable;
    const std::uint32_t count = samples.sampleCount;
    const std::size_t lineBytes = pipe.scanLineBytes;
    const std::uint32_t values = pipe.scanPixels * Channels;
    constexpr bool kByteSamples = sizeof(Sample) == 1;
    const auto finish = [&](std::uint8_t *out, std::uint32_t v, std::uint32_t sum) {
        const std::uint32_t index = kByteSamples ? sum * 256u / count : sum / count;
        std::uint32_t result = index;
        if constexpr (WithTable) {
            result = table[(v % Channels) * kSampleToneEntries + index];
        }
        StoreSample<Sample>(out + std::size_t{v} * sizeof(Sample), kByteSamples ? result >> 8 : result);
    };

    for (std::uint32_t k = 0; k < groups; ++k) {
        const std::uint8_t *raw = samples.sampleRaw + std::size_t{k} * count * lineBytes;
        std::uint8_t *out = samples.sampleStore + std::size_t{firstLine + k} * lineBytes;
        std::uint32_t v = 0;
        if constexpr (std::endian::native == std::endian::little) {
            for (; values - v >= kSumLanes; v += kSumLanes) {
                SumLanes sum = {};
                for (std::uint32_t i = 0; i < count; ++i) {
                    typename SampleLanes<Sample>::Type lanes;
                    std::memcpy(&lanes, raw + i * lineBytes + std::size_t{v} * sizeof(Sample), sizeof lanes);
                    sum += __builtin_convertvector(lanes, SumLanes);
                }
                for (std::uint32_t l = 0; l < kSumLanes; ++l) {
                    finish(out, v + l, sum[l]);
                }
            }
        }
        for (; v < values; ++v) {
            const std::size_t at = std::size_t{v} * sizeof(Sample);
            std::uint32_t sum = 0;
            for (std::uint32_t i = 0; i < count; ++i) {
                sum += LoadSample<Sample>(raw + i * lineBytes + at);
            }
            finish(out, v, sum);
        }
    }
}

// Grey and bi-level: the averaged line as it is.
void EmitWholeLine(std::uint8_t *target) {
    const SampleStoreState &samples = gDriver.pipeline.samples;
    const std::size_t lineBytes = gDriver.setup.pipeline.scanLineBytes;
    std::memcpy(target, samples.sampleStore + samples.sampleFirst * lineBytes, lineBytes);
}

// Colour: each channel from its own averaged line, offset by the plane's skew.
template <class Sample> void EmitAlignedLine(std::uint8_t *target) {
    const SampleStoreState &samples = gDriver.pipeline.samples;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const std::size_t lineBytes = pipe.scanLineBytes;
    const std::uint8_t *planes[3] = {
        samples.sampleStore + (samples.sampleFirst + pipe.redOffset) * lineBytes,
        samples.sampleStore + (samples.sampleFirst + pipe.greenOffset) * lineBytes,
        samples.sampleStore + (samples.sampleFirst + pipe.blueOffset) * lineBytes,
    };
    const std::size_t pixels = pipe.scanPixels;
    for (std::size_t x = 0; x < pixels; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
            const std::size_t at = (x * 3 + c) * sizeof(Sample);
            std::memcpy(target + at, planes[c] + at, sizeof(Sample));
        }
    }
}

template <class Sample>
void InterleaveSegments(std::uint8_t *line, const std::uint8_t *red, const std::uint8_t *green,
                        const std::uint8_t *blue, std::uint32_t pixels) {
    for (std::size_t x = 0; x < pixels; ++x) {
        std::uint8_t *pixel = line + x * 3 * sizeof(Sample);
        std::memcpy(pixel, red + x * sizeof(Sample), sizeof(Sample));
        std::memcpy(pixel + sizeof(Sample), green + x * sizeof(Sample), sizeof(Sample));
        std::memcpy(pixel + 2 * sizeof(Sample), blue + x * sizeof(Sample), sizeof(Sample));
    }
}

template <class Sample> AverageRoutine AverageFor(bool colour, bool withTable) {
    if (colour) {
        return withTable ? &AverageGroups<Sample, 3, true> : &AverageGroups<Sample, 3, false>;
    }
    return withTable ? &AverageGroups<Sample, 1, true> : &AverageGroups<Sample, 1, false>;
}

} // namespace

AverageRoutine AverageRoutineFor(bool wide, bool colour, bool withTable) {
    return wide ? AverageFor<std::uint16_t>(colour, withTable) : AverageFor<std::uint8_t>(colour, withTable);
}

EmitRoutine EmitRoutineFor(bool wide, bool colour) {
    return !colour ? &EmitWholeLine : wide ? &EmitAlignedLine<std::uint16_t> : &EmitAlignedLine<std::uint8_t>;
}

InterleaveRoutine InterleaveRoutineFor(bool wide) {
    return wide ? &InterleaveSegments<std::uint16_t> : &InterleaveSegments<std::uint8_t>;
}

} // namespace orvand
