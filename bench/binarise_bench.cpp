// Thresholding and dithering of A4 lines at 600 dpi (5100 grey samples per line)
// in bytes of grey per second, beside memcpy of the same bytes. Two line sets: a
// band of 64 lines that stays in the caches, and a whole page of 7020 lines.
// The level table is the identity (the usual case), inverted, or scrambled (host
// tone tables that are not monotonic, which go through the table per sample).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "driver_state.h"
#include "setup/halftone.h"

namespace {

using namespace orvand;

constexpr std::int32_t kWidth = 5100;
constexpr std::size_t kLineBytes = (kWidth + 7) / 8;

struct LineSet {
    std::vector<std::uint8_t> grey;
    std::vector<std::uint8_t> bits;
    std::vector<std::uint8_t> copy;
    std::size_t lines;
    explicit LineSet(std::size_t n) : grey(n * kWidth), bits(n * kLineBytes), copy(n * kWidth), lines(n) {
        std::mt19937 rng(7);
        for (auto &v : grey)
            v = static_cast<std::uint8_t>(rng());
    }
};

LineSet &Set(std::int64_t lines) {
    static LineSet band(64);
    static LineSet page(7020);
    return lines == 64 ? band : page;
}

// 0 identity, 1 scrambled, 2 inverted.
std::array<std::uint8_t, 256> Levels(std::int64_t kind) {
    std::array<std::uint8_t, 256> t{};
    std::iota(t.begin(), t.end(), std::uint8_t{0});
    if (kind == 1)
        std::shuffle(t.begin(), t.end(), std::mt19937(3));
    if (kind == 2)
        std::reverse(t.begin(), t.end());
    return t;
}

void BM_Memcpy(benchmark::State &state) {
    LineSet &set = Set(state.range(0));
    for (auto _ : state) {
        std::memcpy(set.copy.data(), set.grey.data(), set.grey.size());
        benchmark::DoNotOptimize(set.copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(set.grey.size()));
}

// range(0): lines; range(1): pattern (-1 threshold, 0..11 built-in, 16 a 16 x 16
// host pattern); range(2): level table (0 identity, 1 scrambled, 2 inverted).
void BM_Binarise(benchmark::State &state) {
    LineSet &set = Set(state.range(0));
    const auto levels = Levels(state.range(2));
    std::array<std::uint8_t, 256> host{};
    std::iota(host.begin(), host.end(), std::uint8_t{0});
    const std::int64_t pattern = state.range(1);
    if (pattern == 16)
        SelectBinariser(1, levels.data(), -1, nullptr, host.data(), 16);
    else
        SelectBinariser(1, levels.data(), static_cast<std::int32_t>(pattern), nullptr, nullptr, 0);
    for (auto _ : state) {
        for (std::size_t line = 0; line < set.lines; ++line)
            Binarise(set.bits.data() + line * kLineBytes, set.grey.data() + line * kWidth, kWidth);
        benchmark::DoNotOptimize(set.bits.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(set.grey.size()));
}

BENCHMARK(BM_Memcpy)->ArgName("lines")->Arg(64)->Arg(7020);
BENCHMARK(BM_Binarise)
    ->ArgNames({"lines", "pattern", "levels"})
    ->Args({64, -1, 0})
    ->Args({64, 0, 0})
    ->Args({64, 10, 0})
    ->Args({64, 16, 0})
    ->Args({64, -1, 1})
    ->Args({64, 0, 1})
    ->Args({64, 0, 2})
    ->Args({7020, -1, 0})
    ->Args({7020, 0, 0})
    ->Args({7020, 0, 1});

} // namespace
