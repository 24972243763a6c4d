// Mirroring a block of lines of an A4 page at 600 dpi (5100 pixels), in place,
// for every line kind, against memcpy of the same bytes into a second block.
// Every block is the whole lines that fit in 1 MiB, so that every kind and its
// memcpy work on the same amount of memory. bytes_per_second of each pair
// gives the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/mirror.h"

namespace orvand {
namespace {

constexpr std::uint32_t kPixels = 5100;
constexpr std::size_t kBlockBytes = 1u << 20;

struct Layout {
    std::uint32_t kind;
    std::int32_t bits;
    std::uint32_t lineBytes;
};

Layout LayoutOf(std::int64_t which) {
    switch (which) {
    case 0:
        return {0, 1, (kPixels + 7) / 8};
    case 1:
        return {1, 8, kPixels};
    case 2:
        return {1, 16, 2 * kPixels};
    case 3:
        return {2, 8, 3 * (2 + kPixels)};
    case 4:
        return {2, 16, 3 * (2 + 2 * kPixels)};
    case 5:
        return {3, 8, 3 * kPixels};
    default:
        return {3, 16, 6 * kPixels};
    }
}

std::uint32_t LinesOf(const Layout &layout) {
    return static_cast<std::uint32_t>(kBlockBytes / layout.lineBytes);
}

const char *const kNames[] = {"one_bit",           "grey8",   "grey16",  "line_sequential8",
                              "line_sequential16", "colour8", "colour16"};

std::vector<std::uint8_t> Block(std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return data;
}

void Mirror(benchmark::State &state) {
    const Layout layout = LayoutOf(state.range(0));
    std::vector<std::uint8_t> block = Block(std::size_t{layout.lineBytes} * LinesOf(layout));
    for (auto _ : state) {
        MirrorLines(layout.kind, layout.bits, kPixels, layout.lineBytes, LinesOf(layout), block.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
}

void Memcpy(benchmark::State &state) {
    const Layout layout = LayoutOf(state.range(0));
    const std::vector<std::uint8_t> block = Block(std::size_t{layout.lineBytes} * LinesOf(layout));
    std::vector<std::uint8_t> copy(block.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), block.data(), block.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block.size()));
}

BENCHMARK(Mirror)->DenseRange(0, 6);
BENCHMARK(Memcpy)->DenseRange(0, 6);

} // namespace
} // namespace orvand
