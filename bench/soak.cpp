// A soak: a thousand scans of mixed kinds, sizes and aborts in one process,
// through the exports against the simulated scanner. Every complete image is
// compared with the simulator's reference render (the bounds of the
// end-to-end suite); resident memory is sampled every hundred scans and must
// stay flat after the first hundred; no page range or movable block may
// outlive a scan. Exits 1 on any mismatch, leak or growth.
//
//   cmake --preset bench && cmake --build --preset bench --target orvand_soak
//   build/bench/bench/orvand_soak [scans]        (default 1000)
#include "e2e_support.h"
#include "platform/memory.h"
#include "platform/sleep.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace e2e;

// The driver's waits (a second before every dark reference, two before every
// busy retry) are counted, not sat out: a thousand calibrations would otherwise
// take a quarter of an hour of sleeping.
unsigned long gWaits = 0, gWaitedMs = 0;
void CountSleep(std::uint32_t milliseconds) {
    ++gWaits;
    gWaitedMs += milliseconds;
}

// Resident memory in KiB, from /proc/self/statm.
long ResidentKiB() {
    long size = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

enum class Kind {
    Colour,
    Grey,
    Tagged,
    Mirrored,
    Grey8,
    LineArt,
    Dither,
    Film,
    FilmFrames,
    FilmSampled,
    Abort
};
constexpr Kind kKinds[] = {Kind::Colour,     Kind::Grey,        Kind::Tagged, Kind::Mirrored,
                           Kind::Grey8,      Kind::LineArt,     Kind::Dither, Kind::Film,
                           Kind::FilmFrames, Kind::FilmSampled, Kind::Abort};
const char *const kKindNames[] = {"colour", "grey", "tagged",      "mirrored",     "grey8", "lineart",
                                  "dither", "film", "film-frames", "film-sampled", "abort"};

// The request of scan `n`: the kind cycles, the area moves and changes size.
ScanRequest RequestOf(Kind kind, unsigned n) {
    ScanRequest r;
    r.resolution = 100;
    r.left = static_cast<uint16_t>(500 + (n % 5) * 100);
    r.top = static_cast<uint16_t>(400 + (n % 7) * 100);
    r.width = static_cast<uint16_t>(800 + (n % 4) * 300);
    r.height = static_cast<uint16_t>(600 + (n % 3) * 200);
    r.blockLines = 8 + (n % 5) * 13;
    switch (kind) {
    case Kind::Colour:
    case Kind::Abort:
        r.profile = PATHMUX_PROFILE_FLATBED600;
        break;
    case Kind::Grey:
        r.profile = PATHMUX_PROFILE_FLATBED600;
        r.imageMode = 1;
        break;
    case Kind::Tagged:
        r.profile = PATHMUX_PROFILE_TAGGED300;
        break;
    case Kind::Mirrored:
        r.profile = PATHMUX_PROFILE_MIRRORED10;
        r.imageMode = n % 2 ? 14 : 1;
        break;
    case Kind::Grey8:
        r.profile = PATHMUX_PROFILE_GREY8;
        r.imageMode = 1;
        break;
    case Kind::LineArt:
        r.profile = n % 2 ? PATHMUX_PROFILE_LINEART : PATHMUX_PROFILE_GREY8; // scanner or driver thresholds
        r.imageMode = 1;
        r.bits = 1;
        r.binarisation = 1;
        break;
    case Kind::Dither:
        r.profile = n % 2 ? PATHMUX_PROFILE_LINEART : PATHMUX_PROFILE_GREY8;
        r.imageMode = 1;
        r.bits = 1;
        r.binarisation = 2;
        break;
    case Kind::Film:
    case Kind::FilmFrames:
    case Kind::FilmSampled:
        r.profile = PATHMUX_PROFILE_FILM;
        r.source = 0x20;
        r.resolution = 300;
        r.left = static_cast<uint16_t>(100 + (n % 4) * 50);
        r.top = static_cast<uint16_t>(100 + (n % 3) * 50);
        r.width = static_cast<uint16_t>(300 + (n % 5) * 50);
        r.height = static_cast<uint16_t>(200 + (n % 4) * 50);
        r.samples = kind == Kind::FilmSampled ? static_cast<uint16_t>(2 + 2 * (n % 2)) : 1;
        break;
    }
    return r;
}

// Checks one delivered frame against the reference render; prints and answers
// false on a mismatch.
bool Matches(const ScanRequest &r, const Image &image, int frame, unsigned n, const char *what) {
    const uint32_t pixels = (r.width * uint32_t{r.resolution} + 500) / 1000;
    const uint32_t lines = (r.height * uint32_t{r.resolution} + 500) / 1000;
    const uint32_t width = r.bits == 1 ? pixels : image.width;
    if (width != pixels || image.lines != lines || image.linesWithData != 0) {
        std::printf("scan %u (%s): %u x %u delivered for %u x %u\n", n, what, width, image.lines, pixels,
                    lines);
        return false;
    }
    const std::vector<uint16_t> ref = Reference(r, pixels, lines, image.channels, frame);
    if (ref.empty()) {
        std::printf("scan %u (%s): no reference render\n", n, what);
        return false;
    }
    const uint32_t target = TargetLevel8(r.profile);
    if (r.bits == 1) {
        Image bits = image;
        bits.width = pixels;
        const double error =
            r.binarisation == 1 ? ThresholdMismatch(bits, ref, target) : DitherError(bits, ref, target);
        const double bound = r.binarisation == 1 ? 0.02 : 0.08;
        if (error >= bound) {
            std::printf("scan %u (%s): bi-level error %.4f (bound %.2f)\n", n, what, error, bound);
            return false;
        }
        return true;
    }
    const double minimum = r.profile == PATHMUX_PROFILE_GREY8 ? 40.0 : 45.0;
    const double psnr = PsnrAgainstReference(image, ref, target);
    if (psnr < minimum) {
        std::printf("scan %u (%s): PSNR %.1f dB (at least %.0f)\n", n, what, psnr, minimum);
        return false;
    }
    return true;
}

// Starts a scan, takes one block and aborts. The start must succeed and the
// block must deliver lines.
bool AbortMidScan(const ScanRequest &r, unsigned n) {
    if (OpenProfile(r.profile) != 1) {
        std::printf("scan %u (abort): open failed\n", n);
        return false;
    }
    ScanSettings s{};
    FillSettings(r, s);
    vScannerStartScan(&s);
    if (s.result != 1) {
        std::printf("scan %u (abort): start %08X\n", n, s.result);
        return false;
    }
    std::vector<uint8_t> buffer(size_t{r.blockLines} * s.lineWidth * 3);
    GetImageBlock get{};
    get.buffer = buffer.data();
    get.linesRequested = r.blockLines;
    vScannerGetImage(&get);
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    if (get.result != 1 || get.linesDelivered == 0 || abort.result != 1) {
        std::printf("scan %u (abort): block %08X (%u lines), abort %08X\n", n, get.result, get.linesDelivered,
                    abort.result);
        return false;
    }
    return true;
}

bool RunScan(unsigned n) {
    const Kind kind = kKinds[n % std::size(kKinds)];
    const char *what = kKindNames[n % std::size(kKinds)];
    const ScanRequest r = RequestOf(kind, n);
    if (kind == Kind::Abort) {
        return AbortMidScan(r, n);
    }
    const std::vector<int32_t> frames = kind == Kind::FilmFrames
                                            ? std::vector<int32_t>{static_cast<int32_t>(n % 3), 5}
                                            : std::vector<int32_t>{};
    const ScanResult scan = Scan(r, frames);
    if (r.samples > 1) {
        SampleLinesBlock one{};
        one.sampleLines = 1;
        vSetSampleLines(&one);
    }
    const size_t expected = frames.empty() ? 1 : frames.size();
    if (scan.startResult != 1 || scan.getResult != 1 || scan.frames.size() != expected) {
        std::printf("scan %u (%s): start %08X, delivery %08X, %zu frames\n", n, what, scan.startResult,
                    scan.getResult, scan.frames.size());
        return false;
    }
    bool good = true;
    for (size_t k = 0; k < scan.frames.size(); ++k) {
        const int frame = r.profile == PATHMUX_PROFILE_FILM ? (frames.empty() ? 0 : frames[k]) : -1;
        good = Matches(r, scan.frames[k], frame, n, what) && good;
    }
    return good;
}

} // namespace

int main(int argc, char **argv) {
    const unsigned scans = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000u;
    // Growth allowed after the first hundred scans, which see every kind and size.
    constexpr long kMarginKiB = 2048;
    orvand::SetSleepFunction(&CountSleep);
    const auto start = std::chrono::steady_clock::now();
    unsigned mismatches = 0, leaks = 0;
    long baseline = 0, highest = 0;
    std::printf("start: VmRSS %ld KiB\n", ResidentKiB());
    for (unsigned n = 0; n < scans; ++n) {
        if (!RunScan(n)) {
            ++mismatches;
        }
        if (orvand::LivePageRanges() != 0 || orvand::LiveGlobalBlocks() != 0) {
            std::printf("scan %u: %zu page ranges and %zu movable blocks held after the scan\n", n,
                        orvand::LivePageRanges(), orvand::LiveGlobalBlocks());
            ++leaks;
        }
        if ((n + 1) % 100 == 0) {
            const long rss = ResidentKiB();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("scans %4u: VmRSS %6ld KiB, %.1f s\n", n + 1, rss, seconds);
            std::fflush(stdout);
            if (n + 1 == 100) {
                baseline = rss;
            }
            highest = std::max(highest, rss);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool grew = baseline != 0 && highest > baseline + kMarginKiB;
    std::printf("%u scans in %.1f s (%lu driver waits of %lu ms in all, not slept); %u mismatched or failed, "
                "%u with buffers left; VmRSS after 100 scans %ld KiB, highest %ld KiB%s\n",
                scans, seconds, gWaits, gWaitedMs, mismatches, leaks, baseline, highest,
                grew ? " (grew)" : "");
    return mismatches == 0 && leaks == 0 && !grew ? 0 : 1;
}
