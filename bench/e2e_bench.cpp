// Whole pages through the driver and the simulated scanner: CPU time per
// megabyte of delivered image, split between the driver and the scanner.
//
// The benchmark stands in for the transport's ExecuteCommand (a program's own
// definition is found before the shared library's) and forwards every
// command to the real one, timing it: what the scanner spends is the time
// inside ExecuteCommand, the driver's is the rest of vScannerGetImage.
#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <ctime>
#include <vector>

namespace {

using ExecuteFn = uint32_t (*)(const CommandHeader *, const DataBuffer *, const DataBuffer *);

double gScannerSeconds = 0;

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

ExecuteFn RealExecute() {
    static const auto fn = reinterpret_cast<ExecuteFn>(dlsym(RTLD_NEXT, "ExecuteCommand"));
    return fn;
}

} // namespace

extern "C" uint32_t ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                   const DataBuffer *dataOut) {
    const double t0 = CpuSeconds();
    const uint32_t status = RealExecute()(header, dataIn, dataOut);
    gScannerSeconds += CpuSeconds() - t0;
    return status;
}

namespace {

// A4 (210 x 297 mm) in thousandths of an inch.
constexpr uint16_t kA4Width = 8268, kA4Length = 11693;

void ScanPage(benchmark::State &state, uint16_t resolution, uint16_t imageMode) {
    InitializeBlock init{};
    init.deviceWordA = PATHMUX_PROFILE_FLATBED600;
    vInitializeScanner(&init);
    if (init.result != 1 || RealExecute() == nullptr) {
        state.SkipWithError("no simulated scanner");
        return;
    }
    double driver = 0, scanner = 0, megabytes = 0;
    for (auto _ : state) {
        ScanSettings s{};
        s.sourceFlags = 0x80;
        vDefaultAttribute(&s);
        s.imageMode = imageMode;
        s.bitsPerSample = 8;
        s.resolution = resolution;
        s.areaLeft = 0;
        s.areaTop = 0;
        s.areaRight = kA4Width - 1;
        s.areaBottom = kA4Length - 1;
        vScannerStartScan(&s);
        if (s.result != 1) {
            state.SkipWithError("start failed");
            return;
        }
        const uint32_t lineBytes = s.lineWidth * (imageMode == 14 ? 3u : 1u);
        const uint32_t block = std::max(1u, (1u << 20) / lineBytes);
        std::vector<uint8_t> buffer(size_t{block} * lineBytes);
        uint64_t bytes = 0;
        gScannerSeconds = 0;
        const double t0 = CpuSeconds();
        for (;;) {
            GetImageBlock get{};
            get.buffer = buffer.data();
            get.linesRequested = block;
            vScannerGetImage(&get);
            if (get.result != 1) {
                state.SkipWithError("read failed");
                return;
            }
            bytes += uint64_t{get.linesDelivered} * lineBytes;
            benchmark::DoNotOptimize(buffer.data());
            if (get.linesRemaining == 0) {
                break;
            }
        }
        const double total = CpuSeconds() - t0;
        driver += total - gScannerSeconds;
        scanner += gScannerSeconds;
        megabytes += static_cast<double>(bytes) / (1024.0 * 1024.0);
    }
    state.counters["MB"] = megabytes / static_cast<double>(state.iterations());
    state.counters["driver_ms_per_MB"] = driver * 1000.0 / megabytes;
    state.counters["scanner_ms_per_MB"] = scanner * 1000.0 / megabytes;
}

// 600 dpi: the scanner's own resolution, lines go straight to the host.
void BM_A4Colour600(benchmark::State &state) {
    ScanPage(state, 600, 14);
}
// 500 dpi: the scanner scans at 500 dpi itself.
void BM_A4Colour500(benchmark::State &state) {
    ScanPage(state, 500, 14);
}
// 1200 dpi: beyond the optics, the driver interpolates (a page four times larger).
void BM_A4Colour1200(benchmark::State &state) {
    ScanPage(state, 1200, 14);
}

BENCHMARK(BM_A4Colour600)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_A4Colour500)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_A4Colour1200)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
