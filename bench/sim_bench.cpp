// Image data rate of the simulated scanner, through the transport's
// ExecuteCommand as the driver calls it. Needs only libpathmux32 and Google
// Benchmark (link: pathmux32 benchmark::benchmark_main).
#include "orvand/pathmux32.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

uint32_t Command(const std::vector<uint8_t> &cdb, uint8_t *in, uint32_t inLength, const uint8_t *out,
                 uint32_t outLength) {
    CommandHeader h{240, static_cast<uint16_t>(cdb.size()), cdb.data()};
    DataBuffer din{inLength, in};
    DataBuffer dout{outLength, const_cast<uint8_t *>(out)};
    return ExecuteCommand(&h, &din, &dout) & 0xFFFF;
}

std::vector<uint8_t> Cdb10(uint8_t op, uint8_t type, uint32_t length) {
    return {op,
            0,
            type,
            0,
            0,
            0,
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}

struct Case {
    int profile;
    uint16_t resolution;
    uint32_t width, length; // base pixels
    uint8_t composition, bits, source, sampleLines;
    // Every scan a window one base line lower than the one before (within
    // the top 20), so that no row comes from the simulator's cache: the cost
    // of rendering the page itself.
    bool fresh = false;
};

void Put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Sets the window and returns the bytes of the whole scan (0 on failure).
uint64_t Prepare(const Case &c, uint32_t top = 0) {
    uint8_t list[69] = {};
    list[7] = 61;
    list[10] = list[12] = static_cast<uint8_t>(c.resolution >> 8);
    list[11] = list[13] = static_cast<uint8_t>(c.resolution);
    Put32(list + 18, top);
    Put32(list + 22, c.width);
    Put32(list + 26, c.length);
    list[30] = list[31] = list[32] = 0x80;
    list[33] = c.composition;
    list[34] = c.bits;
    list[36] = 0x80;
    list[39] = c.source;
    list[44] = c.sampleLines;
    list[49] = 0x80;
    list[50] = 0xFF;
    for (int g = 51; g < 69; g += 6) {
        list[g] = list[g + 1] = list[g + 4] = 0x80;
        list[g + 5] = 0xFF;
    }
    if (Command({0x24, 0, 0, 0, 0, 0, 0, 0, 69, 0}, nullptr, 0, list, sizeof list) != 0) {
        return 0;
    }
    uint8_t g[26];
    if (Command(Cdb10(0x28, 0x80, 26), g, 26, nullptr, 0) != 0) {
        return 0;
    }
    const uint64_t bpl = static_cast<uint64_t>(g[4]) << 24 | g[5] << 16 | g[6] << 8 | g[7];
    const uint64_t lines = static_cast<uint64_t>(g[8]) << 24 | g[9] << 16 | g[10] << 8 | g[11];
    return bpl * lines;
}

// One iteration: start the scan and read all of it in 1 MB commands.
void ScanRate(benchmark::State &state, Case c) {
    if (PathmuxSelectSimulator(c.profile, 0) != 0) {
        state.SkipWithError("no simulator");
        return;
    }
    const uint64_t total = Prepare(c);
    if (total == 0) {
        state.SkipWithError("window refused");
        return;
    }
    std::vector<uint8_t> buffer(1 << 20);
    uint32_t top = 0;
    for (auto _ : state) {
        if (c.fresh && Prepare(c, top = (top + 1) % 20) != total) {
            state.SkipWithError("window refused");
            break;
        }
        if (Command(Cdb10(0x28, 0x83, 0), nullptr, 0, nullptr, 0) != 0) {
            state.SkipWithError("start refused");
            break;
        }
        uint64_t left = total;
        while (left != 0) {
            const auto n = static_cast<uint32_t>(left < buffer.size() ? left : buffer.size());
            if (Command(Cdb10(0x28, 0x00, n), buffer.data(), n, nullptr, 0) != 0) {
                state.SkipWithError("read failed");
                return;
            }
            left -= n;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    PathmuxClose();
}

// Full-width strips: 1 inch of the bed, scanned again and again.
BENCHMARK_CAPTURE(ScanRate, flatbed600_colour16, Case{1, 600, 5100, 600, 5, 14, 4, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_colour8, Case{1, 600, 5100, 600, 5, 8, 4, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_colour8_300dpi, Case{1, 300, 5100, 600, 5, 8, 4, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_colour8_150dpi, Case{1, 150, 5100, 600, 5, 8, 4, 0})
    ->Unit(benchmark::kMillisecond);
// Rendering included: the whole page, every row drawn afresh.
BENCHMARK_CAPTURE(ScanRate, flatbed600_page_colour8_fresh, Case{1, 600, 5100, 7000, 5, 8, 4, 0, true})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_page_colour8_300dpi_fresh, Case{1, 300, 5100, 7000, 5, 8, 4, 0, true})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_page_colour8_150dpi_fresh, Case{1, 150, 5100, 7000, 5, 8, 4, 0, true})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, flatbed600_grey8, Case{1, 600, 5100, 600, 2, 8, 4, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, tagged300_colour8, Case{2, 300, 2550, 300, 5, 8, 4, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, film_multisample4, Case{4, 2400, 2856, 800, 5, 14, 6, 4})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScanRate, lineart_threshold1200, Case{5, 1200, 5100, 600, 0, 1, 4, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
