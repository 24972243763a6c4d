// Whole-frame resolution scaling: an A4 page scanned at 600 dpi (5100 x 7020
// pixels) brought to 500 dpi (4250 x 5850) and to 720 dpi (6120 x 8424), with
// both families, as 8-bit colour and as 16-bit grey. Frames are fed the way
// image delivery feeds them: colour one source line per call, grey in runs of
// up to 64 lines, into a destination that holds the whole output frame.
//
// Counters: out_pixels (destination pixels per second) and in_pixels (source
// pixels per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "pipeline/scaler.h"

namespace orvand {
namespace {

constexpr std::uint32_t kPageWidth = 5100;
constexpr std::uint32_t kPageHeight = 7020;
constexpr std::uint32_t kScanResolution = 600;

std::vector<std::uint8_t> PageData(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    std::uint32_t x = 0x12345678u;
    for (auto &b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

void ScaleFrame(benchmark::State &state, std::uint16_t method, bool colour, std::uint32_t resolution) {
    const std::uint32_t pixelBytes = colour ? 3u : 2u;
    ScaleSetup setup;
    setup.method = method;
    setup.colour = colour ? 1 : 0;
    setup.bitsPerSample = colour ? 8 : 16;
    setup.srcPixels = kPageWidth;
    setup.srcLines = kPageHeight;
    setup.srcBytesPerLine = kPageWidth * pixelBytes;
    setup.dstPixels = kPageWidth * resolution / kScanResolution;
    setup.dstLines = kPageHeight * resolution / kScanResolution;
    setup.dstBytesPerLine = setup.dstPixels * pixelBytes;

    const std::vector<std::uint8_t> src = PageData(std::size_t{setup.srcLines} * setup.srcBytesPerLine);
    std::vector<std::uint8_t> dst(std::size_t{setup.dstLines} * setup.dstBytesPerLine);
    const std::uint32_t runLines = colour ? 1 : 64;

    for (auto _ : state) {
        if (!ConfigureScaler(setup)) {
            state.SkipWithError("ConfigureScaler failed");
            break;
        }
        std::uint32_t srcPos = 0, dstPos = 0;
        while (dstPos < setup.dstLines && srcPos < setup.srcLines) {
            const std::uint32_t srcCount = std::min(runLines, setup.srcLines - srcPos);
            std::uint32_t consumed = 0, produced = 0;
            ScaleBlock(
                LineRun{dst.data() + std::size_t{dstPos} * setup.dstBytesPerLine, setup.dstLines - dstPos},
                LineRun{const_cast<std::uint8_t *>(src.data()) + std::size_t{srcPos} * setup.srcBytesPerLine,
                        srcCount},
                consumed, produced);
            srcPos += consumed;
            dstPos += produced;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        ReleaseScaler();
    }
    const double outPixels = static_cast<double>(setup.dstPixels) * setup.dstLines;
    const double inPixels = static_cast<double>(setup.srcPixels) * setup.srcLines;
    state.counters["out_pixels"] = benchmark::Counter(
        outPixels, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
    state.counters["in_pixels"] = benchmark::Counter(inPixels, benchmark::Counter::kIsIterationInvariantRate,
                                                     benchmark::Counter::kIs1000);
}

#define ORVAND_SCALE_BENCH(name, method, colour, resolution)                                                 \
    BENCHMARK_CAPTURE(ScaleFrame, name, method, colour, resolution)                                          \
        ->Unit(benchmark::kMillisecond)                                                                      \
        ->MinTime(1.0)

ORVAND_SCALE_BENCH(interpolating_colour8_to500, 1, true, 500);
ORVAND_SCALE_BENCH(interpolating_colour8_to720, 1, true, 720);
ORVAND_SCALE_BENCH(inserting_colour8_to500, 0, true, 500);
ORVAND_SCALE_BENCH(inserting_colour8_to720, 0, true, 720);
ORVAND_SCALE_BENCH(interpolating_grey16_to500, 1, false, 500);
ORVAND_SCALE_BENCH(interpolating_grey16_to720, 1, false, 720);
ORVAND_SCALE_BENCH(inserting_grey16_to500, 0, false, 500);
ORVAND_SCALE_BENCH(inserting_grey16_to720, 0, false, 720);

} // namespace
} // namespace orvand
