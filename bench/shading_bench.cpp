// White-gain reduction of one reference pass: three channels of 14-bit samples,
// 5100 pixels (an A4 width at 600 dpi), 66 white lines, reduced to the gain table.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "calibration/shading.h"
#include "driver_state.h"

namespace {

using namespace orvand;

constexpr std::uint32_t kPixels = 5100;
constexpr std::uint32_t kChannels = 3;
constexpr std::uint32_t kLines = 66;
// Samples take two bytes, so a line is 5100 * 3 * 2 = 30600 bytes.
constexpr std::uint32_t kLineBytes = kPixels * kChannels * 2;

// A white pass around a per-pixel level with sensor noise and a few outliers.
std::vector<std::uint8_t> WhitePass() {
    std::vector<std::uint8_t> buffer(std::size_t{kLines + 1} * kLineBytes, 0);
    // The fixed seed gives both benchmarks the same samples, so their times differ only by the
    // routine's work.
    std::mt19937 rng(600);
    std::uniform_int_distribution<int> level(12000, 15500);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::uniform_int_distribution<int> outlier(0, 199);
    std::vector<int> levels(kPixels * kChannels);
    for (int &l : levels)
        l = level(rng);
    for (std::uint32_t k = 0; k < kLines; ++k) {
        std::uint8_t *line = buffer.data() + std::size_t{k + 1} * kLineBytes;
        for (std::uint32_t i = 0; i < kPixels * kChannels; ++i) {
            // About one sample in 200 becomes 3000, far below the lowest level of 12000.
            int v = outlier(rng) == 0 ? 3000 : levels[i] + static_cast<int>(noise(rng));
            // Keeps the sample within 14 bits, 0 to 16383, whatever the noise adds.
            v = v < 0 ? 0 : v > 16383 ? 16383 : v;
            // Low byte first: 12000 (0x2EE0) is stored as E0 2E.
            line[2 * i] = static_cast<std::uint8_t>(v);
            line[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
    }
    return buffer;
}

// Resets the global driver state, then stores raw pointers into the buffer, so the caller must
// keep it alive and unresized while the routine runs.
void Prepare(std::vector<std::uint8_t> &buffer, bool trimmed) {
    gDriver = DriverState{};
    gDriver.setup.values.deviceToneEntries = 16384;
    CalibrationState &cal = gDriver.calibration;
    cal.parameters.whiteLineCount = kLines;
    cal.parameters.whiteShift = 6;
    cal.parameters.darkLineCount = 64;
    cal.parameters.darkShift = 6;
    cal.parameters.colourLineFormat = 1;
    cal.parameters.channelTarget[0] = 230;
    cal.parameters.channelTarget[1] = 230;
    cal.parameters.channelTarget[2] = 230;
    cal.sequence.colourCalibration = true;
    cal.sequence.trimmedWhite = trimmed;
    for (auto &p : cal.sequence.balancePercent)
        p = 100;
    // Comes after the parameters and the trimmed flag are set, and before whiteGainRoutine is
    // called.
    SelectShadingRoutines();
    cal.reference.refPixels = kPixels;
    cal.reference.refLineBytes = kLineBytes;
    // 30600 / 3 = 10200 bytes, one channel's 5100 samples.
    cal.reference.segmentBytes = kLineBytes / 3;
    cal.reference.whiteBuffer = buffer.data();
    cal.reference.whiteLines = buffer.data() + kLineBytes;
}

void WhiteGainReduction(benchmark::State &state, bool trimmed) {
    std::vector<std::uint8_t> buffer = WhitePass();
    Prepare(buffer, trimmed);
    for (auto _ : state) {
        // The buffer is filled once, outside the timed loop, so only the reduction is measured.
        benchmark::DoNotOptimize(gDriver.calibration.shading.whiteGainRoutine());
        benchmark::ClobberMemory();
    }
    // Samples reduced per second.
    state.SetItemsProcessed(state.iterations() * kPixels * kChannels * kLines);
    // 66 * 30600 = 2019600 bytes per iteration; the blank first line is not counted.
    state.SetBytesProcessed(state.iterations() * std::int64_t{kLines} * kLineBytes);
    // gDriver outlives the local buffer, so its pointers are cleared before they would dangle.
    gDriver.calibration.reference.whiteBuffer = nullptr;
    gDriver.calibration.reference.whiteLines = nullptr;
}

void BM_WhiteGains14_MedianWindow(benchmark::State &state) {
    WhiteGainReduction(state, false);
}
void BM_WhiteGains14_Trimmed(benchmark::State &state) {
    WhiteGainReduction(state, true);
}

BENCHMARK(BM_WhiteGains14_MedianWindow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhiteGains14_Trimmed)->Unit(benchmark::kMillisecond);

} // namespace
